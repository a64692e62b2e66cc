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

#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "controls/ovcbase.h"
#include "framework/stdate.h"
#include "framework/stdatest.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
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
    return StoredPagesIn(home_.Path(), password, days);
  }
  std::vector<Page> StoredPagesIn(const std::string& home, const std::string& password,
                                  const std::vector<int32_t>& days) {
    std::vector<Page> pages(days.size());
    ::setenv("QUORVEL_HOME", home.c_str(), 1);
    InstallHeadlessBackend();
    InitApplication();
    {
      auto data = OpenTableJournal(home, "TIMBU");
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

// Dead keys compose through the input method as in other X programs: an
// accent key, then the letter, types the accented letter.
TEST_F(ProgramUnderX, DeadKeysComposeUnderEveryLayout) {
  struct Case {
    const char* layout;
    const char* keys;
    const char* typed;  // UTF-8
  };
  const Case cases[] = {
      {"de", "dead_acute e dead_circumflex a dead_grave o", "\xC3\xA9\xC3\xA2\xC3\xB2"},
      {"us(intl)", "dead_acute e dead_circumflex a dead_grave o dead_diaeresis u",
       "\xC3\xA9\xC3\xA2\xC3\xB2\xC3\xBC"},
      {"fr", "dead_circumflex e dead_diaeresis i dead_circumflex O", "\xC3\xAA\xC3\xAF\xC3\x94"},
  };
  const int32_t today = StDate::CurrentDayNumber();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    TTempDir home;
    std::ofstream(home / "jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
    const std::string shots = Shots((std::string("dead-keys-") + c.layout).c_str());
    ASSERT_EQ(Drive({"keys", QUORVEL_PROGRAM, home.Path(), shots, c.layout, "Akzent", c.keys}), 0)
        << "screenshots in " << shots;
    const std::vector<Page> pages = StoredPagesIn(home.Path(), "Akzent", {today});
    ASSERT_TRUE(pages[0].found);
    EXPECT_EQ(pages[0].text, Utf8ToAnsi(c.typed));
  }
}

// A backup to a typed folder writes the archive there, with no disk prompt,
// and another LHA tool finds both tables in it.
TEST_F(ProgramUnderX, BackupToATypedFolder) {
  if (!Succeeds("command -v lha")) GTEST_SKIP() << "lha missing";
  const std::string folder = home_ / "x/y/bk1";
  ASSERT_TRUE(ForceDirectories(folder));
  ASSERT_EQ(Drive({"backup", QUORVEL_PROGRAM, home_.Path(), Shots("backup"), "us", "secret",
                   folder + "/"}),
            0)
      << "screenshots in " << Shots("backup");

  EXPECT_EQ(TIniFile(home_ / "jrconfig.ini").ReadString("Backup", "BPath", ""), folder);
  // The set's data archive, behind the segment and set headers and the
  // catalogue, is a plain LHA archive.
  const std::string seg = Output("cat " + Quoted(folder + "/jrbackup.001"));
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(seg[at + static_cast<size_t>(i)]);
    return v;
  };
  const size_t scn = 6 + 17;
  ASSERT_GT(seg.size(), scn + 8);
  ASSERT_EQ(seg.substr(0, 4) + seg.substr(6, 4) + seg.substr(scn, 4), "SSIDSSETSSCN");
  const size_t arc = scn + 8 + u32(scn + 4);
  ASSERT_GT(seg.size(), arc + 8);
  ASSERT_EQ(seg.substr(arc, 4), "SARC");
  TTempDir out;
  std::ofstream(out / "data.lzh", std::ios::binary) << seg.substr(arc + 8, u32(arc + 4));
  // The tool checks each entry's CRC as it expands it. The live tables
  // have moved on since (the program opened them again), so sizes are
  // compared, not bytes: a table file only grows by whole blocks.
  ASSERT_EQ(std::system(("cd " + Quoted(out.Path()) + " && lha xq data.lzh >/dev/null 2>&1").c_str()), 0);
  auto size = [](const std::string& file) {
    return static_cast<long long>(std::ifstream(file, std::ios::binary | std::ios::ate).tellg());
  };
  for (const char* table : {"jrtbl101", "jrtbl102"}) {
    const long long restored = size(ResolvePathCase(out / (std::string(table) + ".FF2")));
    EXPECT_GT(restored, 0) << table;
    EXPECT_LE(restored, size(ResolvePathCase(jr::TableFile(home_.Path(), table)))) << table;
  }
}

// Escape closes a dialog as Cancel (the backup dialog, the options), and
// Enter in the last field of the change-password dialog presses OK, all on
// a French keyboard: the new password opens the journal afterwards.
TEST_F(ProgramUnderX, EscapeAndEnterAnswerTheDialogs) {
  ASSERT_EQ(Drive({"dialogkeys", QUORVEL_PROGRAM, home_.Path(), Shots("dialog-keys"), "fr", "secret",
                   "nouveau"}),
            0)
      << "screenshots in " << Shots("dialog-keys");
  StoredPages("nouveau", {});
}

// A writer who starts typing the moment the password is taken, while the
// page fades in, finds every word on the page and the Font box as it was.
TEST_F(ProgramUnderX, KeysTypedWhileThePageOpensReachThePage) {
  std::ofstream(home_ / "jrconfig.ini") << "[Main]\nBlendMilliseconds=3000\nSound=0\n";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"typeahead", QUORVEL_PROGRAM, home_.Path(), Shots("typeahead"), "fr",
                   "secret", "XX", "YY"}),
            0)
      << "screenshots in " << Shots("typeahead");
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].text, "XXYY");
}

// The text shows at the size picked, after Next and Prior and after a new
// start alike (the driver measures it on the screen).
TEST_F(ProgramUnderX, ThePickedSizeIsTheSizeShownAfterNextAndANewStart) {
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"size", QUORVEL_PROGRAM, home_.Path(), Shots("size"), "us", "secret",
                   "HgHgHgHg HgHgHgHg"}),
            0)
      << "screenshots in " << Shots("size");
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].record.SizeIndex, 3) << "size 14 was picked";
}

// A copied program folder works on its own tables, and goes on working when
// the original is moved away; the original keeps its page.
TEST_F(ProgramUnderX, ACopiedProgramFolderWorksOnItsOwnTables) {
  TTempDir parent;
  const std::string original = parent / "journal";
  const std::string copied = parent / "journal copy";
  ASSERT_TRUE(ForceDirectories(original));
  std::ofstream(original + "/jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"copy", QUORVEL_PROGRAM, original, Shots("copy"), "us", "secret",
                   "the original page", copied}),
            0)
      << "screenshots in " << Shots("copy");
  const std::vector<Page> kept = StoredPagesIn(original + ".moved", "secret", {today});
  ASSERT_TRUE(kept[0].found);
  EXPECT_EQ(kept[0].text, "the original page") << "the copy wrote into the original";
  const std::vector<Page> changed = StoredPagesIn(copied, "secret", {today});
  ASSERT_TRUE(changed[0].found);
  // Typed after the page's text, where the caret waits.
  EXPECT_EQ(changed[0].text, "the original page (copy)");
}

// A folder with accented letters typed into the Backup and the Restore
// dialog is the folder of that name: the backup is written there and
// restored from there. On a French keyboard the letters have keys of their
// own; on a US one the typing tool gives a spare key each letter for the
// moment, as on-screen keyboards do.
TEST_F(ProgramUnderX, BackupToAndRestoreFromAFolderWithAccentedLetters) {
  for (const char* layout : {"fr", "us"}) {
    SCOPED_TRACE(layout);
    TTempDir home;
    std::ofstream(home / "jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
    const std::string folder = home / "Journal \xC3\xA9t\xC3\xA9 2026/Sauvegarde \xC3\xA0 part";
    ASSERT_TRUE(ForceDirectories(folder));
    const std::string shots = Shots((std::string("accents-") + layout).c_str());
    ASSERT_EQ(Drive({"accents", QUORVEL_PROGRAM, home.Path(), shots, layout, "secret", folder}), 0)
        << "screenshots in " << shots;
    EXPECT_TRUE(FileExists(folder + "/jrbackup.001"));
    EXPECT_EQ(TIniFile(home / "jrconfig.ini").ReadString("Backup", "BPath", ""), folder);
    // The restored journal opens with its password.
    StoredPagesIn(home.Path(), "secret", {});
  }
}

// Minimised and restored as a taskbar does it, the main window comes back
// whole (its menu bar as before, and answering Alt+O), and with the
// password dialog up the dialog comes back with it and takes the password.
TEST_F(ProgramUnderX, AMinimisedWindowComesBackWholeWithItsDialog) {
  ASSERT_EQ(Drive({"restore", QUORVEL_PROGRAM, home_.Path(), Shots("restore"), "us", "secret", ""}),
            0)
      << "screenshots in " << Shots("restore");
}

// Starting the program again while the journal is open brings the open
// window forward and ends at once: no message, no window of its own, and
// nothing of the folder touched, so the pages stay as they were typed.
TEST_F(ProgramUnderX, ASecondStartBringsTheOpenJournalForward) {
  const std::string text = "Written before the second start.";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"second", QUORVEL_PROGRAM, home_.Path(), Shots("second-start"), "us", "secret", text}), 0)
      << "screenshots in " << Shots("second-start");
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].text, text);
}

// Two backups in one session, each to a folder typed over the one the field
// offers (the second over the folder the first remembered, with BackSpace
// used on the way): both archives are made, and the second folder is the
// one remembered.
TEST_F(ProgramUnderX, TwoBackupsInOneSessionToTwoTypedFolders) {
  const std::string first = home_ / "backups/first";
  const std::string second = home_ / "backups/second";
  ASSERT_TRUE(ForceDirectories(first));
  ASSERT_TRUE(ForceDirectories(second));
  ASSERT_EQ(Drive({"twobackups", QUORVEL_PROGRAM, home_.Path(), Shots("two-backups"), "us",
                   "secret", first, second}),
            0)
      << "screenshots in " << Shots("two-backups");
  EXPECT_TRUE(FileExists(first + "/jrbackup.001"));
  EXPECT_TRUE(FileExists(second + "/jrbackup.001"));
  EXPECT_EQ(TIniFile(home_ / "jrconfig.ini").ReadString("Backup", "BPath", ""), second);
}

// Every menu opens from the keyboard, with the journal closed and with the
// page open: Alt and the menu's letter, F10 and the arrows; Escape closes
// it; an item's letter runs it; the page has the keys again afterwards.
TEST_F(ProgramUnderX, AltLetterAndF10OpenEveryMenu) {
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"menukeys", QUORVEL_PROGRAM, home_.Path(), Shots("menu-keys"), "us", "secret",
                   "typed after the menus"}),
            0)
      << "screenshots in " << Shots("menu-keys");
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].text, "typed after the menus");
}

// A start after a kill that cannot bring back the saves left in the
// journal's files says so before anything else, in the first window that
// comes up; it never offers the first-start password for a journal whose
// saves were set aside. Journals handed to another user (whose window's
// default answer, Return, stops the program, so that its commands still
// bring every save back), a damaged journal, and a table the engine
// refuses after a clean exit.
TEST_F(ProgramUnderX, AStartThatCannotBringBackSavesSaysSoFirst) {
  struct Case {
    const char* how;
    const char* title;  // of the first window
  };
  for (const Case& c : {Case{"foreign", "Quorvel: Saves Not Brought Back"},
                        Case{"damaged", "Quorvel: Saves Not Brought Back"}, Case{"refused", "Quorvel"}}) {
    SCOPED_TRACE(c.how);
    const std::string home = home_ / c.how;
    ForceDirectories(home);
    std::ofstream(home + "/jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
    const std::string shots = Shots((std::string("telling-") + c.how).c_str());
    EXPECT_EQ(Drive({"telling", QUORVEL_PROGRAM, home, shots, "us", "secret", c.how, c.title}), 0)
        << "screenshots in " << shots;
  }
}

// Another account's journals after a kill, and a person who starts the
// program again and again before typing the window's commands, answering
// each start's question with Return under a German layout: every start
// asks the same before writing anything, and once the files are given
// back as the commands do, every save is there.
TEST_F(ProgramUnderX, EveryStartAsksAgainUntilTheWindowsCommandsAreTyped) {
  const int32_t today = StDate::CurrentDayNumber();
  const std::string home = home_ / "again";
  ForceDirectories(home);
  std::ofstream(home + "/jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
  const std::string shots = Shots("telling-again");
  ASSERT_EQ(Drive({"telling", QUORVEL_PROGRAM, home, shots, "de", "secret", "foreign-again",
                   "Quorvel: Saves Not Brought Back"}),
            0)
      << "screenshots in " << shots;
  const std::vector<Page> pages = StoredPagesIn(home, "secret", {today, today + 1, today + 2, today + 3, today + 4});
  for (size_t i = 0; i < pages.size(); ++i) {
    ASSERT_TRUE(pages[i].found) << "day " << i;
    EXPECT_EQ(pages[i].text, "page " + std::to_string(i)) << "day " << i;
  }
}

// Another account's journals in a shared folder with the sticky bit, where
// this account may not rename them, and a person who answers Yes (go on
// without them) by keys alone under a German layout: a window says at once
// that they could not be set aside, and no later start asks again.
TEST_F(ProgramUnderX, AGiveUpThatCannotBeCarriedOutIsToldAtOnceAndNotAskedAgain) {
  const std::string home = home_ / "sticky";
  ForceDirectories(home);
  std::ofstream(home + "/jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
  const std::string shots = Shots("telling-sticky");
  EXPECT_EQ(Drive({"giveup", QUORVEL_PROGRAM, home, shots, "de", "secret", "Quorvel: Saves Not Brought Back"}), 0)
      << "screenshots in " << shots;
}

// A day of the journal by keys alone: the page's colour from its toolbar
// shown at once, the next day from the date dialog, the change-password
// dialog reached by Tab, a backup to a folder made on the way, and the
// Open button answering the keys after it.
TEST_F(ProgramUnderX, TheJournalByKeysAlone) {
  const int32_t today = StDate::CurrentDayNumber();
  const std::string folder = home_ / "backups/new folder";
  ASSERT_EQ(Drive({"keyboard", QUORVEL_PROGRAM, home_.Path(), Shots("keyboard"), "us", "secret",
                   folder}),
            0)
      << "screenshots in " << Shots("keyboard");
  EXPECT_TRUE(FileExists(folder + "/jrbackup.001"));
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].text, "today more");
  EXPECT_GE(pages[0].record.EditorColorIndex, 0) << "the page colour picked by keys is stored";
}

// A password with letters off the keyboard's layout, set under one layout,
// opens the journal (Open, then Show) under each layout switched to while the
// program runs, typed the same way: the typing tool gives a spare key each
// letter the layout lacks for the moment, and a capital given so arrives as
// its small letter.
TEST_F(ProgramUnderX, APasswordWithLettersOffTheLayoutOpensUnderEveryLayout) {
  struct Case {
    const char* layout;    // at the first start
    const char* password;  // UTF-8
  };
  const Case cases[] = {
      {"us", "P\xC3\xA4ssw\xC3\xB6rd1"},
      {"de", "Cl\xC3\xA9 \xC3\x96l 7"},
      {"fr", "\xC3\x89t\xC3\xA9 \xC3\x9C 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    TTempDir home;
    std::ofstream(home / "jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
    const std::string shots = Shots((std::string("password-layouts-") + c.layout).c_str());
    ASSERT_EQ(Drive({"layouts", QUORVEL_PROGRAM, home.Path(), shots, c.layout, c.password,
                     "us fr de"}),
              0)
        << "screenshots in " << shots;
    StoredPagesIn(home.Path(), Utf8ToAnsi(c.password), {});
  }
}

// Another program's window covers the journal and holds the keys; a second
// start brings the journal forward as the active window, and with a modal
// dialog up the dialog, above the journal: through the window manager, and
// without one.
TEST_F(ProgramUnderX, ASecondStartBringsTheCoveredJournalAndItsDialogForward) {
  if (!Succeeds("command -v xmessage")) GTEST_SKIP() << "xmessage missing";
  for (const char* road : {"forward", "forward-unmanaged"}) {
    SCOPED_TRACE(road);
    TTempDir home;
    std::ofstream(home / "jrconfig.ini") << "[Main]\nBlendMilliseconds=0\nSound=0\n";
    ASSERT_EQ(Drive({road, QUORVEL_PROGRAM, home.Path(), Shots(road), "us", "secret", ""}), 0)
        << "screenshots in " << Shots(road);
  }
}

// With the Select Page Date dialog up, a click on the journal's taskbar
// entry minimises the journal, the dialog with it, as without a dialog; the
// next click brings both back. The taskbar's requests are made as a taskbar
// makes them (no taskbar program runs).
TEST_F(ProgramUnderX, ATaskbarClickMinimisesTheJournalWithItsDateDialogUp) {
  ASSERT_EQ(Drive({"taskbar", QUORVEL_PROGRAM, home_.Path(), Shots("taskbar"), "us", "secret", ""}),
            0)
      << "screenshots in " << Shots("taskbar");
}

// The first password and its confirmation typed in one burst (as a
// password manager's auto-type sends them) while the program cannot keep
// up: it is stopped until every key is sent, so each waits behind the ones
// before it. Return goes on to the second field and the keys after it
// follow, so the two match and the journal starts, every time.
TEST_F(ProgramUnderX, TheFirstPasswordTypedTwiceInOneBurstIsSet) {
  ASSERT_EQ(Drive({"burst", QUORVEL_PROGRAM, home_.Path(), Shots("burst"), "us", "secret", "3",
                   "stopped"}),
            0)
      << "screenshots in " << Shots("burst");
  for (int n = 1; n <= 3; ++n) {
    const std::string folder = std::string("start-0") + char('0' + n);
    StoredPagesIn(home_ / folder, "secret", {});
  }
}

// Every letter the Pack Tables Utility underlines works (Alt+P packs, its
// backup first), and Alt pressed and let go alone marks the first menu
// title, from which the arrows, Down and Return go on; Alt taken with
// another key, AltGr, a click or Alt+Tab marks nothing. On a German
// keyboard, which has AltGr.
TEST_F(ProgramUnderX, UnderlinedLettersAndAltAlone) {
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"letters", QUORVEL_PROGRAM, home_.Path(), Shots("letters"), "de", "secret",
                   "typed after the letters"}),
            0)
      << "screenshots in " << Shots("letters");
  const std::vector<Page> pages = StoredPages("secret", {today});
  ASSERT_TRUE(pages[0].found);
  EXPECT_EQ(pages[0].text, "typed after the letters");
}

// Words typed on a page shown by Open, Prior, Next or a date chosen go on
// after the page's text.
TEST_F(ProgramUnderX, TypingGoesOnAfterThePagesText) {
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"caret", QUORVEL_PROGRAM, home_.Path(), Shots("caret"), "us", "secret", ""}), 0)
      << "screenshots in " << Shots("caret");
  const std::vector<Page> pages = StoredPages("secret", {today, today + 1});
  ASSERT_TRUE(pages[0].found);
  ASSERT_TRUE(pages[1].found);
  EXPECT_EQ(pages[0].text, "day1 text.+prior+chosen+open");
  EXPECT_EQ(pages[1].text, "day2 text.+next");
}

// A click on the Font box and the keys typed right after it reach the box,
// however far behind the program is (stopped while they are sent, behind
// a press on the page it has taken but whose release still waits, beside
// two busy loops per core): the pages keep their words.
TEST_F(ProgramUnderX, AClickComesBeforeTheKeysTypedAfterIt) {
  const int tries = 3;
  const std::string text = "Words on the page.";
  const int32_t today = StDate::CurrentDayNumber();
  ASSERT_EQ(Drive({"clickburst", QUORVEL_PROGRAM, home_.Path(), Shots("click-burst"), "us", "secret",
                   text, std::to_string(tries)}),
            0)
      << "screenshots in " << Shots("click-burst");
  std::vector<int32_t> days;
  for (int i = 0; i < tries; ++i) days.push_back(today + i);
  const std::vector<Page> pages = StoredPages("secret", days);
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i + 1));
    ASSERT_TRUE(pages[static_cast<size_t>(i)].found);
    EXPECT_EQ(pages[static_cast<size_t>(i)].text, text);
  }
}

#else
TEST(ProgramUnderX, NeedsTheProgram) { GTEST_SKIP() << "program or driver path not known"; }
#endif

}  // namespace
