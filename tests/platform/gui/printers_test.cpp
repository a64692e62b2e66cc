/*
 * Tests the printing layer: paper size from page height and locale, parsing of the print system's
 * printer listings, and a TPrinter that draws pages at 600 dpi and writes a PDF either to a named
 * file or to a spool file handed to lp. A fixture swaps in a fake program runner through
 * SetProgramRunner that records every argv, captures what lp would receive and answers lpstat with
 * fixed listings. Each fixture test gets its own temporary folder, which TearDown empties after
 * removing the fake. Tests that need pdftotext or pdfinfo skip or narrow their checks when those
 * programs are absent.
 */
#include "platform/gui/printers.h"

#include "support/test_locale.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/gui/shellopen.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/gdi.h"

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool HaveProgram(const char* name) {
  // Asks the shell whether the program is on the PATH; command -v exits 0 only when it is found.
  return SpawnProgram({"sh", "-c", std::string("command -v ") + name}, TRunMode::Capture).exitCode == 0;
}

// A field of pdfinfo's listing, without the padding.
std::string InfoField(const std::string& listing, const std::string& name) {
  // Returns an empty string when the field is absent. The value runs from the first non-space
  // after the colon to the line break, or to the end of the listing when no break follows.
  const size_t at = listing.find(name + ":");
  if (at == std::string::npos) return "";
  const size_t start = listing.find_first_not_of(' ', at + name.size() + 1);
  const size_t end = listing.find('\n', start);
  return listing.substr(start, end - start);
}

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  TSearchRec sr;
  // Every entry in the folder is listed except the dot entries, in the order FindFirst/FindNext
  // return them.
  if (FindFirst(folder + "/*", faAnyFile, sr) == 0) {
    do {
      if (sr.Name != "." && sr.Name != "..") names.push_back(sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  return names;
}

// Only the exact height 279 mm, which is 11 inches rounded down, selects Letter; 280 and the
// unknown 0 both fall back to A4.
TEST(PaperSize, LetterOnlyForTheLetterHeight) {
  EXPECT_EQ(PaperSizeForHeight(279), TPaperSize::Letter);
  EXPECT_EQ(PaperSizeForHeight(297), TPaperSize::A4);
  EXPECT_EQ(PaperSizeForHeight(0), TPaperSize::A4);
  EXPECT_EQ(PaperSizeForHeight(280), TPaperSize::A4);
}

TEST(PaperSize, FollowsTheLocale) {
  const char* old = getenv("LC_ALL");
  // LC_ALL is saved by value, because the pointer from getenv may be invalidated by the setenv
  // calls below.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(LocalePaperSize(), TPaperSize::A4);
  // A locale that does not exist must also give A4, not an error.
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);
  EXPECT_EQ(LocalePaperSize(), TPaperSize::A4);
  const bool haveUs = ProvideTestLocale("en_US.UTF-8");
  setenv("LC_ALL", "en_US.UTF-8", 1);
  if (haveUs) {
    EXPECT_EQ(LocalePaperSize(), TPaperSize::Letter);
  }
  // The environment is restored before the skip, since GTEST_SKIP returns from the test at once.
  if (saved) setenv("LC_ALL", saved->c_str(), 1); else unsetenv("LC_ALL");
  if (!haveUs) GTEST_SKIP() << "no US locale installed";
}

TEST(PrinterList, ParsesBothListingsAndSkipsTheRest) {
  struct TCase {
    const char* name;
    std::string output;
    std::vector<std::string> names;
  } cases[] = {
      {"-e listing", "Office_Laser\nPDF\nlabel/4x6\n", {"Office_Laser", "PDF", "label/4x6"}},
      {"-p listing",
       "printer Office_Laser is idle.  enabled since Mon 01 Jan 2024\n"
       "\tForm mounted:\n"
       "printer Back-Room disabled since Tue 02 Jan 2024 -\n"
       "\treason unknown\n",
       {"Office_Laser", "Back-Room"}},
      {"CR LF and no final break", "A\r\nB", {"A", "B"}},
      {"duplicates kept once", "A\nB\nA\n", {"A", "B"}},
      {"empty", "", {}},
      {"no printers message", "lpstat: No destinations added.\n", {}},
      {"detail and blank lines", "\n  indented\n\tTab\nP1\n", {"P1"}},
      {"names that are options or oddities", "-x\n--help\n/abs\nq\"uote\na#b\nok\n", {"ok"}},
      {"printer line without a name", "printer \nprinter  \nZ\n", {"Z"}},
      {"control character", std::string("bad\x01name\nfine\n"), {"fine"}},
  };
  // Each case name is printed on failure, so a mismatch shows which listing broke.
  for (const TCase& c : cases) EXPECT_EQ(ParsePrinterList(c.output), c.names) << c.name;
}

TEST(PrinterList, ValidNames) {
  for (const char* ok : {"Office", "HP_LaserJet-4", "label/4x6", "x"}) EXPECT_TRUE(ValidPrinterName(ok)) << ok;
  // Empty names, options, whitespace, absolute paths, quotes, backslashes and commas are all
  // refused, as is a 128-character name.
  for (const char* bad : {"", "-d", "a b", "a\tb", "/x", "a'b", "a\\b", "a,b"})
    EXPECT_FALSE(ValidPrinterName(bad)) << bad;
  EXPECT_FALSE(ValidPrinterName(std::string(128, 'p')));
}

class PrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "printers-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable buffer.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode mode) {
      calls_.push_back(argv);
      TRunResult r;
      if (argv[0] == "lp") {
        // What the print system would receive.
        received_ = ReadFile(argv.back());
        r.started = lpStarts_;
        r.exitCode = lpExit_;
      } else if (argv[0] == "lpstat") {
        r.started = true;
        const bool e = argv[1] == "-e";
        // With lpstatHasE_ false, "lpstat -e" fails so the printer must fall back to "-p".
        r.exitCode = e && !lpstatHasE_ ? 1 : 0;
        r.output = e ? "Office\nLabel\n" : "printer Office is idle.\n\tdetail\nprinter Label is idle.\n";
        // Any mode other than Capture gets exit code 99, so listings only succeed if the printer
        // captures output.
        if (mode != TRunMode::Capture) r.exitCode = 99;
      }
      return r;
    });
  }
  void TearDown() override {
    // The fake runner is cleared before the folder is emptied; only plain entries one level deep
    // are removed.
    SetProgramRunner(nullptr);
    for (const std::string& f : FilesIn(dir_)) std::remove((dir_ + "/" + f).c_str());
    rmdir(dir_.c_str());
  }

  // Three pages, each with a header line.
  void PrintThreePages(TPrinter& p) {
    p.BeginDoc();
    for (int page = 1; page <= 3; ++page) {
      if (page > 1) p.NewPage();
      // PageNumber is 1 after BeginDoc and rises by one with each NewPage.
      EXPECT_EQ(p.PageNumber(), page);
      p.Canvas()->Font()->SetName("Arial");
      // A negative height is a character height in pixels: 12/72 inch × 600 dpi = 100.
      p.Canvas()->Font()->SetHeight(-100);  // 12 points at 600 dpi
      p.Canvas()->Font()->SetStyle(page == 2 ? fsBold : 0);
      p.Canvas()->TextOut(600, 450, "Journal page header " + std::to_string(page));
      p.Canvas()->MoveTo(600, 600);
      // The rule runs from x = 600 to PageWidth − 600, leaving half-inch margins at 600 dpi.
      p.Canvas()->LineTo(p.PageWidth() - 600, 600);
    }
    p.EndDoc();
  }

  std::string dir_;
  std::vector<std::vector<std::string>> calls_;
  std::string received_;
  bool lpStarts_ = true;
  Integer lpExit_ = 0;
  bool lpstatHasE_ = true;
};

TEST_F(PrinterTest, ThreePagesWithHeadersComeOutAsAPdf) {
  if (!HaveProgram("pdftotext")) GTEST_SKIP() << "pdftotext is not installed";
  TPrinter p;
  p.SetPaperSize(TPaperSize::A4);
  // The title bytes differ from the bytes expected from pdfinfo below, so this also checks how the
  // title's encoding is converted.
  p.SetTitle("Journal \xE9t\xE9 \x80");
  const std::string pdf = dir_ + "/three.pdf";
  p.SetPdfDestination(pdf);
  PrintThreePages(p);
  EXPECT_FALSE(p.Printing());
  EXPECT_FALSE(p.Aborted());
  // Only the finished PDF may remain: no temporary file is left beside it.
  EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"three.pdf"});  // nothing else left
  struct stat st;
  ASSERT_EQ(stat(pdf.c_str(), &st), 0);
  // The umask can only be read by setting it, so it is set and immediately restored.
  const mode_t mask = umask(022);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0664u & ~mask);  // not the temporary file's 0600, nor writable by all

  TRunResult text = SpawnProgram({"pdftotext", pdf, "-"}, TRunMode::Capture);
  ASSERT_EQ(text.exitCode, 0);
  std::vector<std::string> pages;
  std::string page;
  // pdftotext ends each page with a form feed, so three pages give three pieces; text after the
  // last form feed is dropped.
  for (char c : text.output) {
    if (c == '\f') {
      pages.push_back(page);
      page.clear();
    } else {
      page += c;
    }
  }
  ASSERT_EQ(pages.size(), 3u) << text.output;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(pages[i].find("Journal page header " + std::to_string(i + 1)), std::string::npos) << pages[i];
    // Each page must carry its own header and neither of the others.
    for (int other = 1; other <= 3; ++other) {
      if (other != i + 1) {
        EXPECT_EQ(pages[i].find("header " + std::to_string(other)), std::string::npos) << pages[i];
      }
    }
  }
  if (HaveProgram("pdfinfo")) {
    TRunResult info = SpawnProgram({"pdfinfo", pdf}, TRunMode::Capture);
    EXPECT_EQ(InfoField(info.output, "Pages"), "3") << info.output;
    // A4 in points: 210 mm / 25.4 × 72 = 595.276 and 297 mm gives 841.89.
    EXPECT_NE(info.output.find("595.276 x 841.89 pts"), std::string::npos) << info.output;
    EXPECT_EQ(InfoField(info.output, "Title"), "Journal \xC3\xA9t\xC3\xA9 \xE2\x82\xAC") << info.output;
  }
}

TEST_F(PrinterTest, PagesMeasureInPixelsAt600Dpi) {
  TPrinter p;
  struct TCase {
    TPaperSize paper;
    Integer width, height;
  } cases[] = {{TPaperSize::A4, 4961, 7016}, {TPaperSize::Letter, 5100, 6600}};
  for (const TCase& c : cases) {
    p.SetPaperSize(c.paper);
    EXPECT_EQ(p.PageWidth(), c.width);
    EXPECT_EQ(p.PageHeight(), c.height);
    // The same before a document starts (for layout) and on its pages.
    for (int printing = 0; printing < 2; ++printing) {
      if (printing) {
        p.SetPdfDestination(dir_ + "/m.pdf");
        p.BeginDoc();
      }
      // On the first pass no document is open, so this checks the device context used for layout;
      // on the second it is the page's.
      HDC dc = p.Handle();
      ASSERT_NE(dc, 0u);
      EXPECT_EQ(GetDeviceCaps(dc, PHYSICALWIDTH), c.width);
      EXPECT_EQ(GetDeviceCaps(dc, PHYSICALHEIGHT), c.height);
      EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 600);
      EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSY), 600);
      p.Canvas()->Font()->SetHeight(-600);  // an inch
      const Integer h = p.Canvas()->TextHeight("A");
      // The measured height includes leading, hence the range around 600 instead of an exact
      // value.
      EXPECT_GT(h, 550);
      EXPECT_LT(h, 800);
      // Abort ends the document without producing a file, so the next paper size can be set.
      if (printing) p.Abort();
    }
  }
}

TEST_F(PrinterTest, PointSizesAreAtThePrintersResolution) {
  TPrinter p;
  TFont* font = p.Canvas()->Font();
  EXPECT_EQ(font->PixelsPerInch(), 600);
  font->SetName("Arial");
  font->SetSize(12);
  // 12 points at 600 dpi: 12 × 600 / 72 = 100 pixels, negative for a character height.
  EXPECT_EQ(font->Height(), -100);
  // The text is about 12/72 inch high on the page, as on paper: about six
  // times the height of the same size on the screen.
  const Integer h = p.Canvas()->TextHeight("Hg");
  EXPECT_GE(h, 100);
  EXPECT_LT(h, 140);
  TBitmap screen;
  screen.SetSize(1, 1);
  screen.Canvas()->Font()->SetName("Arial");
  screen.Canvas()->Font()->SetSize(12);
  const Integer hs = screen.Canvas()->TextHeight("Hg");
  // The ratio should be near 600/96 = 6.25; the 0.8 tolerance allows for hinting at the small
  // screen size.
  EXPECT_NEAR(static_cast<double>(h) / hs, 600.0 / 96.0, 0.8);
  // A screen font handed to the printer keeps its size.
  font->Assign(screen.Canvas()->Font());
  EXPECT_EQ(font->Height(), -100);
  EXPECT_EQ(p.Canvas()->TextHeight("Hg"), h);
}

TEST_F(PrinterTest, LetterPaperReachesThePdf) {
  if (!HaveProgram("pdfinfo")) GTEST_SKIP() << "pdfinfo is not installed";
  TPrinter p;
  p.SetPaperSize(TPaperSize::Letter);
  p.SetPdfDestination(dir_ + "/letter.pdf");
  p.BeginDoc();
  p.Canvas()->TextOut(100, 100, "x");
  p.EndDoc();
  TRunResult info = SpawnProgram({"pdfinfo", dir_ + "/letter.pdf"}, TRunMode::Capture);
  // Letter in points is 8.5 × 72 by 11 × 72.
  EXPECT_NE(info.output.find("612 x 792 pts"), std::string::npos) << info.output;
}

TEST_F(PrinterTest, StateErrors) {
  TPrinter p;
  EXPECT_FALSE(p.Printing());
  EXPECT_THROW(p.NewPage(), EPrinter);
  EXPECT_THROW(p.EndDoc(), EPrinter);
  p.Abort();  // nothing to abort
  EXPECT_FALSE(p.Aborted());
  // The default destination is a PDF file, and BeginDoc refuses while no file name is set.
  EXPECT_THROW(p.BeginDoc(), EPrinter);  // "Save as PDF" without a name
  p.SetPdfDestination(dir_ + "/missing-folder/x.pdf");
  EXPECT_THROW(p.BeginDoc(), EPrinter);
  p.SetPdfDestination(dir_ + "/x.pdf");
  p.BeginDoc();
  EXPECT_TRUE(p.Printing());
  EXPECT_THROW(p.BeginDoc(), EPrinter);
  // The paper size cannot change while a document is open, whichever size is current.
  EXPECT_THROW(p.SetPaperSize(p.PaperSize() == TPaperSize::A4 ? TPaperSize::Letter : TPaperSize::A4),
               EPrinter);
  p.EndDoc();
  EXPECT_TRUE(FileExists(dir_ + "/x.pdf"));
  EXPECT_THROW(p.SetPrinterDestination("-x"), EPrinter);
  EXPECT_THROW(p.SetPrinterDestination("two words"), EPrinter);
  // Rejected printer names leave the earlier PDF destination unchanged.
  EXPECT_EQ(p.Destination(), TPrintDestination::Pdf);
}

TEST_F(PrinterTest, AbortKeepsAnEarlierFileAndLeavesNothing) {
  const std::string pdf = dir_ + "/kept.pdf";
  std::ofstream(pdf) << "earlier";
  // The earlier file's own mode is set so the replacement can be checked to keep it.
  chmod(pdf.c_str(), 0640);
  TPrinter p;
  p.SetPdfDestination(pdf);
  p.BeginDoc();
  p.Canvas()->TextOut(10, 10, "never");
  p.NewPage();
  p.Abort();
  EXPECT_TRUE(p.Aborted());
  EXPECT_FALSE(p.Printing());
  // Abort leaves the earlier contents and removes every temporary file.
  EXPECT_EQ(ReadFile(pdf), "earlier");
  EXPECT_EQ(FilesIn(dir_), std::vector<std::string>{"kept.pdf"});
  // The next document clears the mark and replaces the file when complete.
  p.BeginDoc();
  EXPECT_FALSE(p.Aborted());
  EXPECT_EQ(p.PageNumber(), 1);
  EXPECT_EQ(ReadFile(pdf), "earlier");
  p.EndDoc();
  EXPECT_EQ(ReadFile(pdf).substr(0, 5), "%PDF-");
  // A PDF destination never runs any program.
  EXPECT_TRUE(calls_.empty());
  struct stat st;
  ASSERT_EQ(stat(pdf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the replaced file's mode
}

TEST_F(PrinterTest, APrinterReceivesThePdfThroughLp) {
  TPrinter p;
  p.SetPrinterDestination("Office");
  p.SetTitle("Quorvel \xE9t\xE9");
  EXPECT_EQ(p.Destination(), TPrintDestination::Printer);
  p.BeginDoc();
  p.Canvas()->TextOut(100, 100, "to the printer");
  p.EndDoc();
  ASSERT_EQ(calls_.size(), 1u);
  const std::vector<std::string>& argv = calls_[0];
  // Five fixed arguments plus the spool file's path last.
  ASSERT_EQ(argv.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
            (std::vector<std::string>{"lp", "-d", "Office", "-t", "Quorvel \xC3\xA9t\xC3\xA9"}));
  EXPECT_EQ(argv.back()[0], '/');  // a full path, never taken for an option
  EXPECT_EQ(received_.substr(0, 5), "%PDF-");
  // The spool file is gone once lp has been called.
  EXPECT_FALSE(FileExists(argv.back()));  // the spool copy is the print system's
}

TEST_F(PrinterTest, AFailingLpIsReportedAndLeavesNoFile) {
  TPrinter p;
  p.SetPrinterDestination("Office");
  for (int i = 0; i < 2; ++i) {
    // In the first round lp does not start; in the second it starts and exits with 1. Both must
    // throw and remove the spool file.
    lpStarts_ = i == 1;  // not installed, then refusing
    lpExit_ = 1;
    p.BeginDoc();
    EXPECT_THROW(p.EndDoc(), EPrinter);
    EXPECT_FALSE(p.Printing());
    // Exactly one lp call per round, whose last argument is the spool path checked next.
    ASSERT_EQ(calls_.size(), static_cast<size_t>(i + 1));
    EXPECT_FALSE(FileExists(calls_.back().back()));
  }
}

TEST_F(PrinterTest, ListsThePrintSystemsPrinters) {
  for (bool hasE : {true, false}) {
    lpstatHasE_ = hasE;
    calls_.clear();
    TPrinter p;
    ASSERT_EQ(p.Printers().Count(), 2);
    EXPECT_EQ(p.Printers()[0], "Office");
    EXPECT_EQ(p.Printers()[1], "Label");
    EXPECT_EQ(calls_.front(), (std::vector<std::string>{"lpstat", "-e"}));
    // With "-e" failing, a second call to "lpstat -p" yields the same two names from the printer
    // lines.
    EXPECT_EQ(calls_.size(), hasE ? 1u : 2u);
    if (!hasE) {
      EXPECT_EQ(calls_.back(), (std::vector<std::string>{"lpstat", "-p"}));
    }
    p.Printers();  // read once
    // The list is cached, so a second read runs nothing.
    EXPECT_EQ(calls_.size(), hasE ? 1u : 2u);
  }
  // A default result from a runner that starts nothing must give an empty list, not an error.
  SetProgramRunner([](const std::vector<std::string>&, TRunMode) { return TRunResult{}; });
  TPrinter none;
  EXPECT_EQ(none.Printers().Count(), 0);
}

TEST_F(PrinterTest, FontFamiliesAreListedOnceInOrder) {
  TPrinter p;
  TStrings& fonts = p.Fonts();
  ASSERT_GT(fonts.Count(), 0);
  EXPECT_GE(fonts.IndexOf("Liberation Sans"), 0);
  // Strictly increasing under a case-insensitive comparison means sorted with no duplicates.
  for (Integer i = 1; i < fonts.Count(); ++i) EXPECT_LT(AnsiCompareText(fonts[i - 1], fonts[i]), 0);
}

// Printer() returns the same object on every call.
TEST(PrinterObject, OneForTheProcess) { EXPECT_EQ(&Printer(), &Printer()); }

}  // namespace
