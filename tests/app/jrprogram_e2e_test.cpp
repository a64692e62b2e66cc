// The real program on a private X server with a window manager, driven with
// xdotool as a user would (jrprogram_drive.py): what was typed, its size and
// bold type and the printed PDF are then read back from the tables and the
// file. A
// screenshot of every step is kept under the build folder's artefacts.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/jrtable.h"
#include "controls/ovcbase.h"
#include "framework/stdate.h"
#include "framework/stdatest.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

#if defined(QUORVEL_PROGRAM) && defined(QUORVEL_DRIVER) && defined(QUORVEL_ARTEFACTS)

bool Succeeds(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// What the driver needs and the build machine may lack; empty when all is there.
std::string MissingTools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "xdotool", "openbox", "setxkbmap", "xprop", "xwininfo",
                           "pdftotext", "pdffonts", "pdftoppm"})
    if (!Succeeds(std::string("command -v ") + tool)) missing += std::string(" ") + tool;
  if (!Succeeds("/usr/bin/python3 -c 'import PIL.ImageGrab'")) missing += " python3-pil";
  return missing;
}

std::string Quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Output(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// A fresh program folder: no blend and no sound, so typing starts as soon as
// the page is up; the user's name goes into printed headers.
class ProgramUnderX : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = MissingTools();
    if (!missing.empty()) GTEST_SKIP() << "tools missing:" << missing;
    std::ofstream(home_ / "jrconfig.ini")
        << "[Main]\nBlendMilliseconds=0\nSound=0\nName=Road Tester\n";
  }

  // Runs the driver; its stderr names the step that failed.
  int Drive(const std::vector<std::string>& args) {
    std::string cmd = "/usr/bin/python3 " + Quoted(QUORVEL_DRIVER);
    for (const std::string& a : args) cmd += " " + Quoted(a);
    return std::system(cmd.c_str());
  }

  struct Page {
    bool found = false;
    jr::TPageRecord record;
    std::string text;
  };

  // The stored pages of `days` (day numbers), read with the journal's own
  // tables and `password` after the program has ended.
  std::vector<Page> StoredPages(const std::string& password, const std::vector<int32_t>& days) {
    std::vector<Page> pages(days.size());
    ::setenv("QUORVEL_HOME", home_.Path().c_str(), 1);
    InstallHeadlessBackend();
    InitApplication();
    {
      auto data =
          OpenTableJournal(home_.Path(), "TIMBU", [](const TffJournalCase&) { return true; });
      EXPECT_TRUE(jr::TJournalPassword(data->Passwords(), "KESTRO").Check(password));
      for (size_t i = 0; i < days.size(); ++i)
        pages[i].found = data->FindPageByDate(days[i], pages[i].record, pages[i].text);
    }
    DoneApplication();
    FreeDefaultController();
    UninstallDisplayBackend();
    ::unsetenv("QUORVEL_HOME");
    return pages;
  }

  static std::string Shots(const char* road) { return std::string(QUORVEL_ARTEFACTS) + "/" + road; }

  TTempDir home_;
};

TEST_F(ProgramUnderX, PasswordTypeBoldNextBackPrintExitAndStartAgain) {
  const std::string text = "Dear diary: typed under X, 100% sure & <quoted> \"words\"!";
  const std::string pdf = home_ / "page.pdf";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"road", QUORVEL_PROGRAM, home_.Path(), Shots("road"), "us", "secret", text,
                   "the next day", pdf}),
            0)
      << "screenshots in " << Shots("road");

  const std::vector<Page> pages = StoredPages("secret", {today, today + 1});
  ASSERT_TRUE(pages[0].found);
  EXPECT_NE(pages[0].text.find(text), std::string::npos) << pages[0].text;
  EXPECT_TRUE(pages[0].record.Bold);
  EXPECT_FALSE(pages[0].record.Italic);
  EXPECT_EQ(pages[0].record.SizeIndex, 3) << "size 14 was picked";
  ASSERT_TRUE(pages[1].found);
  EXPECT_NE(pages[1].text.find("the next day"), std::string::npos) << pages[1].text;
  EXPECT_TRUE(pages[1].record.Bold) << "a new page keeps the formatting of the page before";
  EXPECT_EQ(pages[1].record.SizeIndex, 3) << "a new page keeps the size of the page before";

  // The PDF was printed after coming back: the page as it was, in bold.
  const std::string printed = Output("pdftotext -layout " + Quoted(pdf) + " -");
  EXPECT_NE(printed.find("Road Tester " + FormatDayNumber("www, nnn dd, yyyy", today, false)),
            std::string::npos)
      << printed;
  EXPECT_NE(printed.find("Page 1"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Page 2"), std::string::npos) << printed;
  EXPECT_NE(printed.find("Dear diary: typed under X"), std::string::npos) << printed;
  EXPECT_NE(Output("pdffonts " + Quoted(pdf)).find("Bold"), std::string::npos);
}

// Keys arrive as the layout makes them: on a German keyboard z and y swap
// places, the umlauts and sharp s have keys of their own, and @, euro, braces,
// brackets, backslash, tilde and bar need AltGr.
TEST_F(ProgramUnderX, GermanKeyboardTypesWhatItShows) {
  const std::string text = "Zwei Yaks: zy ZY \xC3\xA4\xC3\xB6\xC3\xBC "
                           "\xC3\x84\xC3\x96\xC3\x9C \xC3\x9F "
                           "@ \xE2\x82\xAC \xC2\xB5 {[]} \\ ~ | \xC2\xB0 \xC2\xA7";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"typing", QUORVEL_PROGRAM, home_.Path(), Shots("german-keyboard"), "de",
                   "Zypresse\xC3\xA4", text}),
            0)
      << "screenshots in " << Shots("german-keyboard");

  const std::vector<Page> pages = StoredPages("Zypresse\xE4", {today});
  ASSERT_TRUE(pages[0].found);
  // Pages hold Windows-1252 text.
  EXPECT_EQ(pages[0].text, Utf8ToAnsi(text));
}

// While the modal pack dialog is up, clicks on the main window's menu bar
// open no menu (so Pack Tables cannot be chosen a second time) and bring the
// dialog forward; once it is closed the bar works again. Nothing is packed.
TEST_F(ProgramUnderX, ModalDialogKeepsTheMenuBarOutOfReach) {
  ASSERT_EQ(Drive({"modal", QUORVEL_PROGRAM, home_.Path(), Shots("modal"), "us", "secret", ""}), 0)
      << "screenshots in " << Shots("modal");
}

// A pack after an edit ends; a kill after saving leaves journals, and the
// next start recovers them without a question.
TEST_F(ProgramUnderX, PackAfterAnEditEndsAndAStartAfterAKillAsksNothing) {
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"pack", QUORVEL_PROGRAM, home_.Path(), Shots("pack-and-kill"), "us", "secret",
                   "packed page", "saved before the kill"}),
            0)
      << "screenshots in " << Shots("pack-and-kill");
  const std::vector<Page> pages = StoredPages("secret", {today, today + 1});
  ASSERT_TRUE(pages[0].found);
  EXPECT_NE(pages[0].text.find("packed page"), std::string::npos) << pages[0].text;
  ASSERT_TRUE(pages[1].found);
  EXPECT_NE(pages[1].text.find("saved before the kill"), std::string::npos) << pages[1].text;
}

#else
TEST(ProgramUnderX, NeedsTheProgram) { GTEST_SKIP() << "program or driver path not known"; }
#endif

}  // namespace
