/*
 * Tests printing a memo through TRtMemoPrinter by sending the output to a PDF file and reading it
 * back as text with pdftotext -layout. The fixture skips each test when pdftotext cannot be found.
 * It points the printer at a temporary PDF named after the process id and attaches a printer at 12
 * point with a line spacing of 1.0. PrintPdf prints and splits the text into pages at form feeds.
 * TearDown releases the printer before it deletes the PDF and its text file.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "memo/rtmprint.h"
#include "memo_control.h"
#include "platform/gui/printers.h"
#include "platform/gui/shellopen.h"

namespace {

bool HavePdfToText() {
  // "command -v" run through sh exits with 0 only when pdftotext can be found on the PATH.
  return SpawnProgram({"sh", "-c", "command -v pdftotext"}, TRunMode::Capture).exitCode == 0;
}

// Pages of a PDF as pdftotext -layout reads them.
std::vector<std::string> PdfPages(const std::string& pdf) {
  // The text file sits beside the PDF under the same name plus ".txt", so TearDown's removal of
  // pdf_ + ".txt" deletes it.
  const std::string txt = pdf + ".txt";
  SpawnProgram({"pdftotext", "-layout", pdf, txt}, TRunMode::Wait);
  std::ifstream in(txt, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // The list starts with one page so that text before the first form feed has a page to go into;
  // each '\f' opens a new one, e.g. "a\fb\f" gives "a", "b" and "".
  std::vector<std::string> pages(1);
  for (char c : ss.str()) {
    if (c == '\f')
      pages.emplace_back();
    else
      pages.back() += c;
  }
  // A trailing form feed leaves a last page holding only spaces and line breaks; it is dropped,
  // but never the only page, so a blank print still gives one entry.
  if (pages.size() > 1 && pages.back().find_first_not_of(" \r\n") == std::string::npos) pages.pop_back();
  return pages;
}

class MemoPrintTest : public MemoTest {
 protected:
  void SetUp() override {
    MemoTest::SetUp();
    // MemoTest::SetUp has already run when the skip happens, so the base fixture is fully set up
    // either way.
    if (!HavePdfToText()) GTEST_SKIP() << "pdftotext is not installed";
    // The process id in the name keeps test processes that run at the same time from writing the
    // same PDF.
    pdf_ = (std::filesystem::temp_directory_path() / ("memo_print_" + std::to_string(::getpid()) + ".pdf")).string();
    Printer().SetPdfDestination(pdf_);
    memo_->Font()->SetSize(12);
    printer_ = std::make_unique<TRtMemoPrinter>(nullptr);
    printer_->SetMemoToPrint(memo_);
    // One line per inch keeps pages short whatever the paper.
    printer_->SetLineSpacing(1.0f);
  }
  void TearDown() override {
    // The printer is destroyed first, while the memo it prints from still exists, and only then
    // are its files removed and the base fixture torn down.
    printer_.reset();
    std::filesystem::remove(pdf_);
    std::filesystem::remove(pdf_ + ".txt");
    MemoTest::TearDown();
  }
  // "line 1", "line 2", ... as n paragraphs.
  static std::string Numbered(Integer n) {
    std::string s;
    for (Integer i = 1; i <= n; ++i) s += (i > 1 ? "\r\n" : "") + std::string("line ") + std::to_string(i);
    return s;
  }
  std::vector<std::string> PrintPdf() {
    // Each call writes over the same PDF, so a test may print several times and reads only the
    // latest output.
    printer_->Print();
    return PdfPages(pdf_);
  }

  std::string pdf_;
  std::unique_ptr<TRtMemoPrinter> printer_;
};

TEST_F(MemoPrintTest, ExactlyAPageOfLinesPrintsOnePage) {
  const Integer L = printer_->LinesPerPage();
  ASSERT_GT(L, 2);
  // L lines must fit on one page with "line L" on it; L + 1 lines must spill exactly "line L+1"
  // onto a second page.
  for (const Integer lines : {L, L + 1}) {
    SCOPED_TRACE(lines);
    memo_->SetText(Numbered(lines));
    const auto pages = PrintPdf();
    const size_t want = lines == L ? 1 : 2;
    EXPECT_EQ(printer_->PageCount(), static_cast<Integer>(want));
    ASSERT_EQ(pages.size(), want);
    EXPECT_NE(pages[0].find("line " + std::to_string(L)), std::string::npos);
    if (want == 2) {
      EXPECT_NE(pages[1].find("line " + std::to_string(L + 1)), std::string::npos);
    }
  }
}

TEST_F(MemoPrintTest, HeaderReplacesTheFirstPageMarkOnly) {
  const Integer L = printer_->LinesPerPage();
  memo_->SetText(Numbered(L + 1));
  // Only the first "{p}" is replaced by the page number; the second stays as written, so page 1
  // reads "1/{p}".
  printer_->Header = "{p}/{p}";
  auto pages = PrintPdf();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find("1/{p}"), std::string::npos) << pages[0];
  EXPECT_NE(pages[1].find("2/{p}"), std::string::npos) << pages[1];

  printer_->Header = "Page {p}";
  // The first page is numbered 5 and the next 6.
  printer_->StartingPageNumber = 5;
  pages = PrintPdf();
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_NE(pages[0].find("Page 5"), std::string::npos);
  EXPECT_NE(pages[1].find("Page 6"), std::string::npos);
}

TEST_F(MemoPrintTest, OnlyAFormFeedStartsANewPage) {
  const Integer L = printer_->LinesPerPage();
  ASSERT_GT(L, 3);
  struct Case {
    char mark;
    size_t pages;
  };
  // 0x0C is a form feed and breaks the page; 0x10 is another control character and must not.
  for (const Case c : {Case{'\x0C', 2}, Case{'\x10', 1}}) {
    SCOPED_TRACE(static_cast<int>(c.mark));
    // The mark starts the third line: a form feed puts it on page 2.
    std::string text = Numbered(3);
    text.insert(text.find("line 3"), 1, c.mark);
    memo_->SetText(text);
    const auto pages = PrintPdf();
    ASSERT_EQ(pages.size(), c.pages);
    EXPECT_NE(pages.back().find("line 3"), std::string::npos);
    EXPECT_EQ(pages[0].find("line 3") != std::string::npos, c.pages == 1);
  }
  // A break that already falls on a page start adds no empty page.
  memo_->SetText("\x0C" "first");
  EXPECT_EQ(printer_->PageCount(), 1);
}

TEST_F(MemoPrintTest, LineNumbersStandBeforeTheLines) {
  memo_->SetText("alpha\r\nbeta");
  printer_->LineNumbers = true;
  const auto pages = PrintPdf();
  ASSERT_EQ(pages.size(), 1u);
  // Each paragraph is prefixed with its number counted from 1, a colon and a space.
  EXPECT_NE(pages[0].find("1: alpha"), std::string::npos) << pages[0];
  EXPECT_NE(pages[0].find("2: beta"), std::string::npos) << pages[0];
}

TEST_F(MemoPrintTest, ZeroLineSpacingStillSeparatesLines) {
  memo_->SetText("alpha\r\nbeta");
  // This overrides the 1.0 set in SetUp; "beta" must still come after a line break that follows
  // "alpha".
  printer_->SetLineSpacing(0.0f);
  const auto pages = PrintPdf();
  ASSERT_EQ(pages.size(), 1u);
  const size_t a = pages[0].find("alpha"), b = pages[0].find("beta");
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_NE(pages[0].find('\n', a), std::string::npos);
  EXPECT_LT(pages[0].find('\n', a), b) << "the lines print over each other";
}

}  // namespace

namespace {

// Only the paper changes: the next print lays the text out again.
TEST_F(MemoPrintTest, OtherPaperLaysOutAgain) {
  memo_->SetText("x");
  // The paper is saved and restored so that the shared printer setting does not leak into later
  // tests.
  const TPaperSize was = Printer().PaperSize();
  Printer().SetPaperSize(TPaperSize::A4);
  const Integer a4 = printer_->LinesPerPage();
  Printer().SetPaperSize(TPaperSize::Letter);
  const Integer letter = printer_->LinesPerPage();
  Printer().SetPaperSize(was);
  // Only whole lines count: 11.69 - 1.5 = 10.19 gives 10 on A4, and 11 - 1.5 = 9.5 gives 9 on
  // Letter.
  EXPECT_EQ(a4, 10);      // 11.69 in less 1.5 in of margins, one line an inch
  EXPECT_EQ(letter, 9);   // 11 in less 1.5 in
}

}  // namespace
