// The main window over a journal kept in memory: first start, the password
// at Open, and pages moving between dates, driven by key presses and clicks.
#include "app/jrmain.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <utility>

#include "app/jrbackup.h"
#include "app/jrdlgpassword.h"
#include "app/jreditor.h"
#include "app/jreditormemo.h"
#include "controls/ovcclock.h"
#include "framework/stdate.h"
#include "jrformtest.h"
#include "platform/gui/extctrls.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"
#include "platform/ws/caret.h"
#include "platform/ws/paint.h"
#include "transitions/formcont.h"

namespace {

// The two tables as plain maps: records by id, dates looked up in id order.
struct MemoryJournal : jr::TJournalData {
  struct Store : jr::TPasswordStore {
    std::optional<std::string> Stored() override { return value; }
    void Replace(const std::string& v) override { value = v; }
    std::optional<std::string> value;
  };
  struct Row {
    jr::TPageRecord page;
    std::string text;
  };
  void SetTablesActive(bool on) override { active = on; }
  bool FindPageByDate(int32_t day, jr::TPageRecord& page, std::string& text) override {
    for (auto& [id, row] : rows)
      if (row.page.DayNumber == day) {
        page = row.page;
        text = row.text;
        return true;
      }
    return false;
  }
  void SavePage(jr::TPageRecord& page, const std::string& text) override {
    if (failSaves > 0) {
      --failSaves;
      throw Exception("Disk full");
    }
    if (page.Id < 0) page.Id = nextId++;
    rows[page.Id] = {page, text};
  }
  void PackTables() override { ++packs; }
  jr::TPasswordStore& Passwords() override { return store; }
  std::string TakeOpenLoss() override { return std::exchange(loss, ""); }
  std::vector<std::string> SetAsideFiles() override { return aside; }
  std::string SetAsidePages() override { return aside.empty() ? "" : " PAGES OF THEM."; }
  int RecordsOf(int32_t day) const {
    int n = 0;
    for (auto& [id, row] : rows) n += row.page.DayNumber == day;
    return n;
  }

  Store store;
  std::map<int32_t, Row> rows;
  int32_t nextId = 1;
  bool active = false;
  int packs = 0;
  int failSaves = 0;  // saves still to fail as on a full disk
  std::string loss;                // what the open left out, for the person
  std::vector<std::string> aside;  // files of saves set aside
};

class MainWindowTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    TIniFile ini(dir_ / "jrconfig.ini");
    ini.WriteInteger("Main", "BlendMilliseconds", 0);
    ini.WriteBool("Main", "Sound", false);
  }
  // A main window whose data is `journal_` (kept across windows).
  TfmMain* NewMain() {
    auto* m = new TfmMain(Application, dir_.Path(), [this](const std::string&, const std::string&) {
      struct View : jr::TJournalData {
        MemoryJournal& j;
        explicit View(MemoryJournal& jj) : j(jj) {}
        void SetTablesActive(bool on) override { j.SetTablesActive(on); }
        bool FindPageByDate(int32_t d, jr::TPageRecord& p, std::string& t) override {
          return j.FindPageByDate(d, p, t);
        }
        void SavePage(jr::TPageRecord& p, const std::string& t) override { j.SavePage(p, t); }
        void PackTables() override { j.PackTables(); }
        jr::TPasswordStore& Passwords() override { return j.store; }
        std::string TakeOpenLoss() override { return j.TakeOpenLoss(); }
        std::vector<std::string> SetAsideFiles() override { return j.SetAsideFiles(); }
        std::string SetAsidePages() override { return j.SetAsidePages(); }
      };
      return std::make_unique<View>(journal_);
    });
    m->Say = [this](const std::string& t) { said_.push_back(t); };
    m->Ask = [](const std::string&) { return true; };
    return m;
  }
  // Opens the journal with `password` typed into the password dialog.
  void Open(TfmMain* m, const std::string& password) {
    Script({[&] { Type(password); }, [&] { Key(VK_RETURN); }});
    // From the keyboard: a click's button-up would go to the dialog the
    // click opened, leaving the button pressed for the next click.
    m->btnOpen->SetFocus();
    Key(VK_SPACE);
    Application->OnIdle = nullptr;
  }
  // The main window shown over a journal whose password is "secret".
  TfmMain* ShownMain() {
    jr::TJournalPassword(journal_.store, "KESTRO").Set("secret");
    TfmMain* m = NewMain();
    m->FormCreate();
    m->Show();
    Pump();
    return m;
  }
  // The same, opened with that password.
  TfmMain* OpenedMain() {
    TfmMain* m = ShownMain();
    Open(m, "secret");
    return m;
  }
  // A menu command as the menu runs it.
  static void ClickMenu(TMenuItem* item) { item->Click(); }
  std::string PageText(TfmMain* m) { return jr::SavePageText(m->Editor()->RtMemo); }

  TTempDir dir_;
  MemoryJournal journal_;
  std::vector<std::string> said_;
};

TEST_F(MainWindowTest, FirstStartAsksForThePasswordAndRecordsThePaths) {
  // A clock face that will not load leaves the clock's own face.
  ForceDirectories(dir_ / "ClockFace");
  {
    TFileStream bad(dir_ / "ClockFace/clock5.bmp", fmCreate);
    bad.WriteBuffer("not a bitmap", 12);
  }
  TfmMain* m = NewMain();
  // The first password is typed twice.
  Script({[&] { Type("secret"); }, [&] { Key(VK_RETURN); }, [&] { Type("SECRET"); },
          [&] { Key(VK_RETURN); }});
  m->FormCreate();
  Application->OnIdle = nullptr;
  ASSERT_TRUE(journal_.store.value);
  EXPECT_EQ(journal_.store.value->find("SECRET"), std::string::npos);
  EXPECT_TRUE(journal_.active);
  EXPECT_TRUE(DirectoryExists(dir_ / "Data"));
  TIniFile ini(dir_ / "jrconfig.ini");
  EXPECT_EQ(ini.ReadString("Main", "Exe Path", ""), dir_.Path() + "/");
  EXPECT_EQ(ini.ReadString("Main", "Data Path", ""), dir_ / "Data");
  EXPECT_FALSE(ini.ReadString("Main", "ClockFilePath", "").empty());
  // Another reader of ini files finds the same keys.
  const std::string py = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); "
                         "c.optionxform=str; c.read(sys.argv[1]); m=c['Main']; "
                         "sys.exit(0 if m['Exe Path'] and m['Data Path'] and m['ClockFilePath'] else 1)\" '" +
                         (dir_ / "jrconfig.ini") + "'";
  EXPECT_EQ(std::system(py.c_str()), 0);
  EXPECT_EQ(m->pnlDate->Caption().rfind("Today is ", 0), 0u);
  EXPECT_FALSE(m->btnNext->Enabled());
  EXPECT_TRUE(m->btnOpen->Enabled());
  delete m;
}

TEST_F(MainWindowTest, CancelAtFirstStartClosesTheWindow) {
  TfmMain* m = NewMain();
  Script({[&] { Key(VK_ESCAPE); }});
  m->FormCreate();
  Application->OnIdle = nullptr;
  EXPECT_FALSE(journal_.store.value);
  bool closed = false;
  m->OnClose = [&](TObject*, TCloseAction& a) {
    closed = true;
    a = caHide;
  };
  m->FormShow();
  EXPECT_TRUE(closed);
  delete m;
}

// What the tables' open left out is told before anything else. Tables
// without a password beside saves set aside are not a new journal: no new
// password is asked for, the person is told why, and the window closes. A
// first start with nothing set aside asks for the password as before, with
// the note for a journal brought from another computer.
TEST_F(MainWindowTest, AStartTellsWhatTheOpenLeftOutBeforeAnythingElse) {
  const std::string aside = "/j/Data/8.FF$.foreign";
  struct Case {
    const char* name;
    bool password;  // the tables hold one
    std::string loss;
    std::vector<std::string> aside;
    // What is told (each piece in one window), "" for nothing.
    std::vector<std::string> told;
    bool asksNewPassword;
  };
  const std::vector<Case> cases = {
      {"set aside now, no password", false, "LOSS", {aside}, {"LOSS", "does not begin a new journal"}, false},
      {"set aside before, no password", false, "", {aside},
       {"8.FF$.foreign", "PAGES OF THEM.", "does not begin a new journal"}, false},
      {"lost saves, password kept", true, "LOSS", {aside}, {"LOSS"}, false},
      {"nothing left out, first start", false, "", {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal_ = MemoryJournal{};
    if (c.password) jr::TJournalPassword(journal_.store, "KESTRO").Set("secret");
    journal_.loss = c.loss;
    journal_.aside = c.aside;
    TfmMain* m = NewMain();
    std::vector<std::string> told;
    std::string asked;  // the note of the new-password dialog that came up
    m->TellOpenLoss = [&](const std::string& t) {
      EXPECT_EQ(asked, "") << "told after the password was asked for";
      told.push_back(t);
    };
    Script({[&] {
      if (auto* d = Modal<TdlgPassword>()) asked = d->lblNewComputer->Visible() ? d->lblNewComputer->Caption() : "-";
      Key(VK_ESCAPE);
    }});
    m->FormCreate();
    Application->OnIdle = nullptr;
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty());
    } else {
      ASSERT_EQ(told.size(), 1u) << "one window";
      for (const std::string& piece : c.told) EXPECT_NE(told[0].find(piece), std::string::npos) << told[0];
    }
    EXPECT_EQ(asked, c.asksNewPassword ? kNewComputerNote : "");
    bool closed = false;
    m->OnClose = [&](TObject*, TCloseAction& a) {
      closed = true;
      a = caHide;
    };
    m->FormShow();
    EXPECT_EQ(closed, !c.password);
    delete m;
  }
}

// A tool that closes the tables and opens them again (Backup, Restore,
// Pack) tells, once its dialog has closed, what that open left out.
TEST_F(MainWindowTest, WhatAToolsReopenLeftOutIsTold) {
  TfmMain* m = ShownMain();
  std::vector<std::string> told;
  m->TellOpenLoss = [&](const std::string& t) { told.push_back(t); };
  for (auto click : {&TfmMain::Backup1Click, &TfmMain::Restore1Click, &TfmMain::PackTables1Click}) {
    journal_.loss = "LATER";
    Script({[] { Key(VK_ESCAPE); }});
    (m->*click)();
    Application->OnIdle = nullptr;
  }
  EXPECT_EQ(told, (std::vector<std::string>{"LATER", "LATER", "LATER"}));
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, WrongPasswordIsRefusedWithoutEchoAndAnyCaseOpens) {
  TfmMain* m = ShownMain();
  Open(m, "nope");
  EXPECT_EQ(m->Editor(), nullptr);
  EXPECT_EQ(said_, std::vector<std::string>{"Incorrect password."});
  Open(m, "SeCrEt");
  ASSERT_NE(m->Editor(), nullptr) << said_.size() << " " << said_.back();
  EXPECT_TRUE(m->btnNext->Enabled());
  EXPECT_FALSE(m->btnOpen->Enabled());
  EXPECT_EQ(m->Editor()->PageDate, StDate::CurrentDayNumber());
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, PagesKeepTheirTextAndOneRecordPerDate) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  const int32_t today = m->Editor()->PageDate;
  m->Editor()->Memo()->SetFocus();
  Type("first page");
  const std::string first = PageText(m);
  ClickAt(m->btnNext, POINT{5, 5});
  EXPECT_EQ(m->Editor()->PageDate, today + 1);
  Type("second");
  const std::string second = PageText(m);
  ClickAt(m->btnPrior, POINT{5, 5});
  EXPECT_EQ(PageText(m), first);
  m->Editor()->Memo()->SetFocus();
  Key(VK_END);
  Type(" edited");
  const std::string edited = PageText(m);
  ClickAt(m->btnNext, POINT{5, 5});
  EXPECT_EQ(PageText(m), second);
  ClickAt(m->btnPrior, POINT{5, 5});
  EXPECT_EQ(PageText(m), edited);
  EXPECT_EQ(journal_.RecordsOf(today), 1);
  EXPECT_EQ(journal_.RecordsOf(today + 1), 1);

  // A hidden page is saved when a tool removes the editor.
  m->Editor()->Memo()->SetFocus();
  Type(" hidden");
  const std::string hidden = PageText(m);
  ClickAt(m->btnHide, POINT{5, 5});
  EXPECT_TRUE(m->btnShow->Enabled());
  Script({[&] {
    auto* b = Modal<TfmBackup>();
    ASSERT_NE(b, nullptr);
    ClickAt(b->btnClose, POINT{5, 5});
  }});
  ClickMenu(m->Backup1);
  Application->OnIdle = nullptr;
  EXPECT_EQ(m->Editor(), nullptr);
  EXPECT_FALSE(m->btnShow->Enabled()) << "nothing left to show";
  std::string stored;
  jr::TPageRecord p;
  ASSERT_TRUE(journal_.FindPageByDate(today, p, stored));
  EXPECT_EQ(stored, hidden);
  EXPECT_EQ(journal_.RecordsOf(today), 1);
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, LongBoldRedPageComesBackWholeAndNewPagesCarryItsFormatting) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  TfmEditor* e = m->Editor();
  ClickAt(e->SpeedButton1, POINT{5, 5});
  e->oColorText->SetSelectedColor(clRed);
  e->Memo()->SetFocus();
  std::string words;
  for (int i = 0; words.size() < 5000; ++i) words += "word" + std::to_string(i % 97) + " ";
  words.resize(5000);
  Type(words);
  const std::string page = PageText(m);
  ASSERT_NE(page.find(words.substr(0, 200)), std::string::npos);
  ClickAt(m->btnNext, POINT{5, 5});
  // A new date keeps the formatting of the page shown before.
  EXPECT_TRUE(e->SpeedButton1->Down());
  EXPECT_EQ(e->oColorText->SelectedColor(), clRed);
  EXPECT_EQ(PageText(m).find("word"), std::string::npos) << "the new date starts empty";
  ClickAt(m->btnPrior, POINT{5, 5});
  EXPECT_EQ(PageText(m), page);
  EXPECT_TRUE(e->SpeedButton1->Down());
  EXPECT_EQ(e->oColorText->SelectedColor(), clRed);
  EXPECT_EQ(e->Memo()->Font()->Style() & fsBold, fsBold);
  m->Close();
  delete m;
}

// Keys typed while the page fades in reach the page, in order, once it is
// there: none goes to a toolbar control, and none replaces the page's text.
TEST_F(MainWindowTest, KeysTypedDuringTheOpeningBlendGoToThePage) {
  TIniFile(dir_ / "jrconfig.ini").WriteInteger("Main", "BlendMilliseconds", 3000);
  jr::TPageRecord stored = jr::DefaultPage(StDate::CurrentDayNumber());
  // Today's page, with its text, as an earlier visit left it.
  journal_.SavePage(stored, "Typed after a click into the page.");
  TfmMain* m = ShownMain();
  // Halfway through the blend (its frames run on the test's clock), the
  // writer types.
  TTimer typist(nullptr);
  typist.SetInterval(1500);
  bool typed = false;
  typist.OnTimer = [&](TObject*) {
    typist.SetEnabled(false);
    ASSERT_NE(m->Editor(), nullptr);
    HeadlessKeyPress('X', 'X');
    HeadlessKeyPress('Y', 'Y');
    typed = true;
  };
  typist.SetEnabled(false);
  Script({[&] { Type("secret"); },
          [&] {
            typist.SetEnabled(true);
            Key(VK_RETURN);
          }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  Pump();
  ASSERT_TRUE(typed) << "the keys were not typed during the blend";
  TfmEditor* e = m->Editor();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->cbFont->Text(), "Arial") << "keys went to the Font box";
  EXPECT_EQ(GetFocus(), e->Memo()->Handle());
  const std::string shown = PageText(m);
  EXPECT_NE(shown.find("XY"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Typed after a click into the page."), std::string::npos) << shown;
  // Typing on goes on after those keys.
  Type("Z");
  EXPECT_NE(PageText(m).find("XYZ"), std::string::npos) << PageText(m);
  m->Close();
  delete m;
}

// Keys typed ahead of a busy program, all queued before the first is
// handled, land where they would have landed typed slowly: across the
// Return that goes on to the second field, through a dialog that opens
// and closes, and behind a click on Next.
TEST_F(MainWindowTest, TheFirstPasswordTypedTwiceInOneBurstIsSet) {
  TfmMain* m = NewMain();
  // Nothing more to do after the burst: a dialog or message still up
  // after that is cancelled (and the test fails below).
  Script({[&] { TypeAhead("secret\rsecret\r"); }});
  m->FormCreate();
  Application->OnIdle = nullptr;
  ASSERT_TRUE(journal_.store.value) << "the password was not set";
  EXPECT_TRUE(jr::TJournalPassword(journal_.store, "KESTRO").Check("SECRET"));
  delete m;
}

TEST_F(MainWindowTest, KeysTypedAheadGoThroughThePasswordDialogOntoThePage) {
  TfmMain* m = ShownMain();
  m->btnOpen->SetFocus();
  Pump();
  Script({});
  // Space clicks Open; the dialog that opens takes the password and
  // Return; the page that then shows takes the rest.
  TypeAhead(" secret\rhello");
  Pump();
  Application->OnIdle = nullptr;
  ASSERT_NE(m->Editor(), nullptr) << "the journal did not open";
  EXPECT_NE(PageText(m).find("hello"), std::string::npos) << PageText(m);
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, KeysTypedBehindAClickOnNextLandOnTheNextPage) {
  // The keys queued together with the click, or arriving once the
  // button's press was handled (it holds the focus until it is let go).
  for (bool pressHandledFirst : {false, true}) {
    SCOPED_TRACE(pressHandledFirst ? "press handled first" : "all queued");
    TfmMain* m = OpenedMain();
    ASSERT_NE(m->Editor(), nullptr);
    const int32_t today = m->Editor()->PageDate;
    m->Editor()->Memo()->SetFocus();
    Type("first");
    HWND top = m->Handle();
    const POINT at = m->ScreenToClient(m->btnNext->ClientToScreen(POINT{5, 5}));
    // Keys gone astray may open a dialog (a letter taken for a button's):
    // it is cancelled, and the test fails below.
    Script({});
    InputMouseButton(top, at, 0, true);
    if (pressHandledFirst) Pump();
    InputMouseButton(top, at, 0, false);
    TypeAhead("words");
    Pump();
    Application->OnIdle = nullptr;
    EXPECT_EQ(m->Editor()->PageDate, today + 1);
    EXPECT_NE(PageText(m).find("words"), std::string::npos) << PageText(m);
    std::string stored;
    jr::TPageRecord p;
    ASSERT_TRUE(journal_.FindPageByDate(today, p, stored));
    EXPECT_EQ(stored.find("words"), std::string::npos) << stored;
    m->Close();
    delete m;
    journal_.rows.clear();
  }
}

// A page that holds text, shown by Open, Prior, Next or a date chosen, is
// written on after its text: the caret waits at its end, in sight on a page
// longer than the window.
TEST_F(MainWindowTest, TypingOnAShownPageGoesOnAfterItsText) {
  const int32_t today = StDate::CurrentDayNumber();
  const int32_t chosen = today + 30;
  std::string longText;
  for (int i = 1; i <= 60; ++i) longText += "Line " + std::to_string(i) + " of the day\r\n";
  longText += "last words.";
  const std::map<int32_t, std::string> stored{{today - 1, "day0 text."},
                                              {today, longText},
                                              {today + 1, "day2 text."},
                                              {chosen, "chosen day text."}};
  struct Way {
    const char* name;
    std::function<void(TfmMain*)> show;
    int32_t day;
  };
  const Way ways[] = {
      {"Open", [](TfmMain*) {}, today},
      {"Next", [](TfmMain* m) { ClickAt(m->btnNext, POINT{5, 5}); }, today + 1},
      {"Prior", [](TfmMain* m) { ClickAt(m->btnPrior, POINT{5, 5}); }, today - 1},
      {"a date chosen",
       [chosen](TfmMain* m) {
         m->PickDate = [chosen](TDateTime& d) {
           d = StDate::DayNumberToDateTime(chosen);
           return true;
         };
         ClickAt(m->btnSelect, POINT{5, 5});
       },
       chosen},
  };
  for (const Way& w : ways) {
    SCOPED_TRACE(w.name);
    journal_.rows.clear();
    for (const auto& [day, text] : stored) {
      jr::TPageRecord page = jr::DefaultPage(day);
      journal_.SavePage(page, text);
    }
    TfmMain* m = OpenedMain();
    ASSERT_NE(m->Editor(), nullptr);
    w.show(m);
    ASSERT_EQ(m->Editor()->PageDate, w.day);
    ASSERT_EQ(GetFocus(), m->Editor()->Memo()->Handle());
    POINT caret{};
    ASSERT_TRUE(GetCaretPos(&caret));
    EXPECT_GE(caret.y, 0);
    EXPECT_LT(caret.y, m->Editor()->Memo()->ClientHeight()) << "the caret is out of sight";
    Type("AFTER");
    EXPECT_EQ(PageText(m), stored.at(w.day) + "AFTER");
    m->Close();
    delete m;
  }
}

// A click on the Font box comes before the keys typed after it, however far
// behind the program is: read all at once behind a press on the page that
// was handled but whose release still waits (the page holds the mouse till
// then), the click still reaches the box, and End, Shift+Home and a font's
// name go there, not over the page's line.
TEST_F(MainWindowTest, KeysTypedBehindAClickOnTheFontBoxGoToTheBox) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  TfmEditor* e = m->Editor();
  HWND top = m->Handle();
  auto at = [&](TControl* c, POINT p) { return m->ScreenToClient(c->ClientToScreen(p)); };
  const POINT onPage = at(e->Memo(), POINT{20, 10});
  InputMouseButton(top, onPage, 0, true);
  Pump();
  Script({});
  InputMouseButton(top, onPage, 0, false);
  TypeAhead("Words on the page.");
  const POINT onBox = at(e->cbFont, POINT{20, 10});
  InputMouseButton(top, onBox, 0, true);
  InputMouseButton(top, onBox, 0, false);
  HeadlessKeyPress(VK_END);
  InputKey(VK_SHIFT, true);
  HeadlessKeyPress(VK_HOME);
  InputKey(VK_SHIFT, false);
  TypeAhead("Courier New");
  Pump();
  Application->OnIdle = nullptr;
  EXPECT_EQ(PageText(m), "Words on the page.");
  EXPECT_EQ(e->cbFont->Text(), "Courier New");
  EXPECT_EQ(GetFocus(), e->cbFont->Handle());
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, PrintedPageCarriesNameDateAndPageNumbers) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  m->PickDate = [](TDateTime& d) {
    d = StDate::DayNumberToDateTime(StDate::DayNumberFromDMY(9, 7, 2003, 1900));
    return true;
  };
  ClickAt(m->btnSelect, POINT{5, 5});
  std::string text;
  for (int i = 1; i <= 150; ++i) text += "Line " + std::to_string(i) + " of a page long enough for three sheets\r\n";
  jr::LoadPageText(m->Editor()->RtMemo, text);
  const std::string pdf = dir_ / "page.pdf";
  Script({[&] {
    auto* f = Modal<TPrintDialogForm>();
    ASSERT_NE(f, nullptr);
    f->Destinations()->SetItemIndex(0);
    f->FileEdit()->SetText(pdf);
    ClickAt(f->OkButton(), POINT{5, 5});
  }});
  m->PrintCurrentPage1Click();
  Application->OnIdle = nullptr;
  ASSERT_TRUE(FileExists(pdf));
  const std::string txt = dir_ / "page.txt";
  ASSERT_EQ(std::system(("pdftotext -layout '" + pdf + "' '" + txt + "'").c_str()), 0);
  TFileStream in(txt, fmOpenRead);
  std::string out(static_cast<size_t>(in.Size()), '\0');
  in.ReadBuffer(out.data(), static_cast<Integer>(out.size()));
  EXPECT_NE(out.find("My Name is Wed, Jul 09, 2003"), std::string::npos);
  for (const char* footer : {"Page 1", "Page 2", "Page 3"}) EXPECT_NE(out.find(footer), std::string::npos) << footer;
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, TerminationRequestClosesAndSavesTheOpenPage) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  const int32_t today = m->Editor()->PageDate;
  m->Editor()->Memo()->SetFocus();
  Type("typed before the signal");
  ASSERT_EQ(journal_.RecordsOf(today), 0);
  ::raise(SIGTERM);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (journal_.RecordsOf(today) == 0 && std::chrono::steady_clock::now() < end) {
    Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string stored;
  jr::TPageRecord p;
  ASSERT_TRUE(journal_.FindPageByDate(today, p, stored));
  EXPECT_NE(stored.find("typed before the signal"), std::string::npos);
  EXPECT_FALSE(journal_.active) << "the tables were closed on the way out";
  delete m;
}

TEST_F(MainWindowTest, AFailedSaveKeepsThePageInTheEditorAndTheWindowOpen) {
  std::vector<std::string> errors;
  Application->OnException = [&](TObject*, Exception& e) { errors.push_back(e.Message()); };
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  const int32_t today = m->Editor()->PageDate;
  m->Editor()->Memo()->SetFocus();
  Type("page of a full disk");
  const std::string typed = PageText(m);

  // Moving to another day: the failure is shown and the page stays.
  journal_.failSaves = 1;
  ClickAt(m->btnNext, POINT{5, 5});
  EXPECT_EQ(errors, std::vector<std::string>{"Disk full"});
  EXPECT_EQ(m->Editor()->PageDate, today);
  EXPECT_EQ(PageText(m), typed);
  EXPECT_EQ(journal_.RecordsOf(today), 0);

  // Closing: the window stays with the page, and a close once the disk is
  // back saves it.
  journal_.failSaves = 1;
  EXPECT_THROW(m->Close(), Exception);
  EXPECT_TRUE(m->Visible());
  ASSERT_NE(m->Editor(), nullptr);
  EXPECT_EQ(PageText(m), typed);
  m->Close();
  std::string stored;
  jr::TPageRecord p;
  ASSERT_TRUE(journal_.FindPageByDate(today, p, stored));
  EXPECT_EQ(stored, typed);
  Application->OnException = nullptr;
  delete m;
}

// The page and the panels follow the window's size: the editor fills what
// the panels leave, its page fills what the toolbar leaves, the clock keeps
// its distance from the right edge, and the date stands off the panel's
// edge.
TEST_F(MainWindowTest, PageAndPanelsFollowTheWindowsSize) {
  TfmMain* m = OpenedMain();
  ASSERT_NE(m->Editor(), nullptr);
  TfmEditor* e = m->Editor();
  for (SIZE size : {SIZE{1000, 700}, SIZE{720, 499}, SIZE{1024, 768}}) {
    m->SetBounds(m->Left(), m->Top(), size.cx, size.cy);
    Pump();
    const RECT client = m->ClientRect();
    EXPECT_EQ(m->pnlDate->Width(), client.right) << size.cx;
    EXPECT_EQ(m->pnlButtons->Left() + m->pnlButtons->Width(), client.right) << size.cx;
    EXPECT_EQ(m->pnlButtons->Top() + m->pnlButtons->Height(), client.bottom) << size.cx;
    EXPECT_EQ(e->BoundsRect(), m->fmContainer->ClientRect()) << size.cx;
    EXPECT_EQ(e->Memo()->Width(), e->ClientWidth()) << size.cx;
    EXPECT_EQ(e->Memo()->Top() + e->Memo()->Height(), e->ClientHeight()) << size.cx;
    EXPECT_EQ(client.right - m->OvcClock1->Left() - m->OvcClock1->Width(), 20) << size.cx;
  }
  // The first column of the date's ink, inside the panel's bevel and left
  // of the link and its label.
  m->pnlDate->Repaint();
  Pump();
  const COLORREF panel = ColorToRGB(m->pnlDate->Color());
  Integer first = -1;
  for (Integer x = 2; x < m->Label1->Left() && first < 0; ++x)
    for (Integer y = 20; y < m->pnlDate->Height() - 20 && first < 0; ++y)
      if (GetWindowPixel(m->pnlDate->Handle(), POINT{x, y}) != panel) first = x;
  EXPECT_GE(first, 6) << "the date runs into the panel's edge";
  EXPECT_EQ(CrampedLabels(e), std::vector<std::string>{});
  m->Close();
  delete m;
}

// Every file under `folder` with its size and a hash of its bytes.
std::map<std::string, std::string> FolderFiles(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) {
      files[e.path().string()] = "folder";
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    files[e.path().string()] =
        std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

// A start on a folder whose journal another process has open (its lock held)
// reads and changes nothing there, not even the settings, and says so in
// one sentence: the running engine's journals are not replayed under it.
TEST_F(MainWindowTest, AStartOnAFolderInUseTouchesNothingAndSaysSo) {
  ForceDirectories(dir_ / "Data");
  ForceDirectories(dir_ / "ClockFace");
  std::ofstream(dir_ / "Data/jrtbl101.FF2", std::ios::binary) << "the running journal's table";
  std::ofstream(dir_ / "Data/jrtbl101.FF$", std::ios::binary) << "a commit being written";
  // Another process's hold on the folder: a lock of another open file.
  jr::TJournalFolderLock running(dir_.Path());
  ASSERT_TRUE(running.Held());
  const auto before = FolderFiles(dir_.Path());
  bool opened = false;
  auto* m = new TfmMain(Application, dir_.Path(), [&](const std::string&, const std::string&) {
    opened = true;
    throw Exception("the tables were opened");
    return std::unique_ptr<jr::TJournalData>();
  });
  try {
    m->FormCreate();
    ADD_FAILURE() << "the start went on";
  } catch (const jr::EJournalInUse& e) {
    EXPECT_EQ(e.Message(), "Your journal is already open in another Quorvel window.");
  } catch (const Exception& e) {
    ADD_FAILURE() << e.Message();
  }
  EXPECT_FALSE(opened);
  EXPECT_EQ(FolderFiles(dir_.Path()), before);
  delete m;
}

// Once the running journal has ended, its folder starts as usual.
TEST_F(MainWindowTest, TheFolderIsFreeAgainOnceTheWindowHasGone) {
  jr::TJournalPassword(journal_.store, "KESTRO").Set("secret");
  TfmMain* m = NewMain();
  m->FormCreate();
  EXPECT_THROW(jr::TJournalFolderLock{dir_.Path()}, jr::EJournalInUse);
  m->Close();
  delete m;
  EXPECT_TRUE(jr::TJournalFolderLock(dir_.Path()).Held());
}

// The menu bar from the keyboard, with the page or a button focused: Alt and
// a menu's letter, F10 and the arrows, or Alt alone and the arrows, open a
// menu; Return or an item's
// letter runs the item; Escape closes the menu and the bar, and keys then
// go where they went before. Alt+O stays the Open button's while it is
// enabled, Options' once it is not.
TEST_F(MainWindowTest, MenusOpenFromTheKeyboard) {
  // A key pressed with Alt; a plain key; F10 and the arrows by name.
  using Keys = std::vector<std::pair<bool, Word>>;
  struct Case {
    const char* name;
    Keys keys;
    // Caption of the dialog the keys open ("" for none) with the journal
    // closed and over the open page; nullptr: not tried that way.
    const char* opened;
    const char* openedOverThePage;
  };
  const Word right = VK_RIGHT, left = VK_LEFT, down = VK_DOWN, ret = VK_RETURN, esc = VK_ESCAPE;
  const Case cases[] = {
      {"Alt+T, B", {{true, 'T'}, {false, 'B'}}, "Backup Data", "Backup Data"},
      {"Alt+T, Down, Return", {{true, 'T'}, {false, down}, {false, ret}}, "Restore Data",
       "Restore Data"},
      {"F10 and right to Tools", {{false, VK_F10}, {false, right}, {false, right}, {false, right},
                                  {false, right}, {false, ret}},
       "Backup Data", "Backup Data"},
      {"F10, left wraps to About", {{false, VK_F10}, {false, left}, {false, ret}}, "About Quorvel",
       "About Quorvel"},
      {"Escape twice closes", {{false, VK_F10}, {false, esc}, {false, esc}}, "", ""},
      {"Alt+letter then Escape twice", {{true, 'F'}, {false, esc}, {false, esc}}, "", ""},
      // O is the Open button's letter as well as the Options menu's: the
      // button's while it is enabled (the journal closed), the menu's over
      // the page, where the button is disabled.
      {"Alt+O", {{true, 'O'}}, "Quorvel Password", nullptr},
      {"Alt+O, Return", {{true, 'O'}, {false, ret}}, nullptr, "Options"},
      // F10 still reaches Options past the button.
      {"F10 and right to Options", {{false, VK_F10}, {false, right}, {false, right},
                                    {false, right}, {false, ret}},
       "Options", "Options"},
      // A and About share A with Actions: the second press marks About,
      // Return runs it.
      {"Alt+A, A, Return", {{true, 'A'}, {false, 'A'}, {false, ret}}, "About Quorvel",
       "About Quorvel"},
      {"Alt+A, Alt+A, Return", {{true, 'A'}, {true, 'A'}, {false, ret}}, "About Quorvel",
       "About Quorvel"},
      {"Alt+A three times, Escape twice", {{true, 'A'}, {true, 'A'}, {true, 'A'}, {false, esc},
                                          {false, esc}},
       "", ""},
      // Alt alone marks the first title, no menu dropped: Down or Return
      // drops the marked one, the arrows move the mark, a title's letter
      // opens that menu, Escape or Alt again leaves the bar.
      {"Alt alone, Down, Return", {{true, 0}, {false, down}, {false, ret}}, "Quorvel Password",
       nullptr},
      {"Alt alone, Right to Tools, Return twice",
       {{true, 0}, {false, right}, {false, right}, {false, right}, {false, right}, {false, ret},
        {false, ret}},
       "Backup Data", "Backup Data"},
      {"Alt alone, Left, Return", {{true, 0}, {false, left}, {false, ret}}, "About Quorvel",
       "About Quorvel"},
      {"Alt alone, T, R", {{true, 0}, {false, 'T'}, {false, 'R'}}, "Restore Data", "Restore Data"},
      {"Alt alone, Escape", {{true, 0}, {false, esc}}, "", ""},
      {"Alt alone twice", {{true, 0}, {true, 0}}, "", ""},
  };
  for (bool overThePage : {false, true}) {
    TfmMain* m = ShownMain();
    for (const Case& c : cases) {
      const char* expected = overThePage ? c.openedOverThePage : c.opened;
      if (!expected) continue;
      SCOPED_TRACE(std::string(c.name) + (overThePage ? " over the page" : ""));
      if (overThePage) {
        // The tools close the page first.
        if (!m->Editor()) Open(m, "secret");
        ASSERT_NE(m->Editor(), nullptr);
        ASSERT_EQ(GetFocus(), m->Editor()->Memo()->Handle());
      } else {
        m->btnOpen->SetFocus();
        Pump();
      }
      std::string opened;
      Script({[&] {
        for (Integer i = 0; i < Screen->FormCount(); ++i)
          if (Screen->Forms(i)->Modal()) opened = Screen->Forms(i)->Caption();
        Key(VK_ESCAPE);
      }});
      // The keys of a case queued together, as a typing tool sends them.
      // (Alt with no key: Alt pressed and let go alone.)
      for (const auto& [alt, vk] : c.keys) {
        if (alt) InputKey(VK_MENU, true);
        const Byte ch = vk >= 'A' && vk <= 'Z' ? static_cast<Byte>(vk - 'A' + 'a') : 0;
        if (vk) HeadlessKeyPress(vk, ch);
        if (alt) InputKey(VK_MENU, false);
      }
      Pump();
      Application->OnIdle = nullptr;
      EXPECT_EQ(opened, expected);
      EXPECT_FALSE(MenuLoopActive());
      if (overThePage && m->Editor()) {
        const std::string before = PageText(m);
        Type("q");
        EXPECT_NE(PageText(m), before) << "the keys no longer reach the page";
      }
    }
    m->Close();
    delete m;
  }
}

// The control that has the keyboard, or null.
TWinControl* Focused() { return FindControl(GetFocus()); }

TEST_F(MainWindowTest, AfterEveryDialogTheFocusIsWhereKeysWork) {
  // Each dialog opened by its keys from the page (true: with Alt), and
  // whether the page is still open when it has closed.
  using Keys = std::vector<std::pair<bool, Word>>;
  struct Case {
    const char* name;
    Keys keys;
    bool pageStaysOpen;
  };
  const Case cases[] = {
      {"backup", {{true, 'T'}, {false, 'B'}}, false},
      {"restore", {{true, 'T'}, {false, 'R'}}, false},
      {"pack", {{true, 'T'}, {false, 'P'}}, false},
      {"options", {{true, 'O'}, {false, 'P'}}, true},
      {"about", {{true, 'A'}, {false, 'A'}, {false, VK_RETURN}}, true},
      {"date", {{true, 'S'}}, true},
      {"print", {{true, 'R'}, {false, 'P'}}, true},
  };
  TfmMain* m = ShownMain();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!m->Editor()) Open(m, "secret");
    ASSERT_NE(m->Editor(), nullptr);
    ASSERT_EQ(Focused(), m->Editor()->Memo());
    std::string up;
    Script({[&] {
      for (Integer i = 0; i < Screen->FormCount(); ++i)
        if (Screen->Forms(i)->Modal()) up = Screen->Forms(i)->Caption();
      Key(VK_ESCAPE);
    }});
    for (const auto& [alt, vk] : c.keys) {
      if (alt) InputKey(VK_MENU, true);
      HeadlessKeyPress(vk, vk >= 'A' && vk <= 'Z' ? static_cast<Byte>(vk - 'A' + 'a') : 0);
      if (alt) InputKey(VK_MENU, false);
    }
    Pump();
    Application->OnIdle = nullptr;
    Pump();
    EXPECT_NE(up, "") << "no dialog came up";
    TWinControl* f = Focused();
    ASSERT_NE(f, nullptr) << "the keyboard went nowhere";
    EXPECT_TRUE(f->CanFocus());
    if (c.pageStaysOpen) {
      EXPECT_EQ(f, m->Editor()->Memo());
    } else {
      EXPECT_EQ(f, m->btnOpen) << typeid(*f).name() << " " << f->Caption();
      // Space on it works at once: the password is asked for.
      bool asked = false;
      Script({[&] {
        asked = Modal<TdlgPassword>() != nullptr;
        Key(VK_ESCAPE);
      }});
      Key(VK_SPACE);
      Application->OnIdle = nullptr;
      EXPECT_TRUE(asked);
    }
  }
  // Hide from the keyboard takes the page away; the keyboard goes to the
  // first button that can take it, Show.
  if (!m->Editor()) Open(m, "secret");
  ASSERT_EQ(Focused(), m->Editor()->Memo());
  InputKey(VK_MENU, true);
  HeadlessKeyPress('H', 'h');
  InputKey(VK_MENU, false);
  Pump();
  // H is Hide's and Help's: the first press gives Hide the focus.
  EXPECT_EQ(Focused(), m->btnHide);
  Key(VK_SPACE);
  EXPECT_FALSE(m->Editor()->Memo()->Visible());
  EXPECT_EQ(Focused(), m->btnShow);
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, TheToolbarIsOneKeyFromThePageAndWorksByKeyboard) {
  TfmMain* m = OpenedMain();
  TfmEditor* e = m->Editor();
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(Focused(), e->Memo());
  // Tab stays a character of the page.
  Type("a");
  Key(VK_TAB);
  EXPECT_NE(PageText(m).find("a\t"), std::string::npos) << PageText(m);
  // Ctrl+Tab and F6 go to the toolbar's first control; Ctrl+Shift+Tab and
  // Shift+F6 from the page to its last; any of them from the toolbar back.
  auto ctrl = [](Word vk, bool shift) {
    InputKey(VK_CONTROL, true);
    if (shift) InputKey(VK_SHIFT, true);
    Key(vk);
    if (shift) InputKey(VK_SHIFT, false);
    InputKey(VK_CONTROL, false);
    Pump();
  };
  ctrl(VK_TAB, false);
  EXPECT_EQ(Focused(), e->cbFont);
  ctrl(VK_TAB, true);
  EXPECT_EQ(Focused(), e->Memo());
  Key(VK_F6);
  EXPECT_EQ(Focused(), e->cbFont);
  Key(VK_F6);
  EXPECT_EQ(Focused(), e->Memo());
  ShiftKey(VK_F6);
  EXPECT_EQ(Focused(), e->oColorText);
  ShiftKey(VK_F6);
  EXPECT_EQ(Focused(), e->Memo());
  // Tab walks the toolbar: font, size, B, I, U, page colour, text colour.
  Key(VK_F6);
  std::vector<TWinControl*> walked{Focused()};
  for (int i = 0; i < 6; ++i) {
    Key(VK_TAB);
    walked.push_back(Focused());
  }
  EXPECT_EQ(walked, (std::vector<TWinControl*>{e->cbFont, e->cbSize, e->SpeedButton1,
                                               e->SpeedButton2, e->SpeedButton3, e->oColorEditor,
                                               e->oColorText}));
  // Each works from the keyboard, and the page shows it at once: the text
  // colour by the arrows, the page colour likewise, bold by Space, the size
  // by the arrows.
  const TColor text = e->Memo()->Font()->Color();
  Key(VK_DOWN);
  EXPECT_NE(e->Memo()->Font()->Color(), text);
  EXPECT_EQ(e->Memo()->Font()->Color(), e->oColorText->SelectedColor());
  ShiftKey(VK_TAB);
  ASSERT_EQ(Focused(), e->oColorEditor);
  Key(VK_DOWN);
  EXPECT_NE(e->Memo()->Color(), clWhite);
  EXPECT_EQ(e->Memo()->Color(), e->oColorEditor->SelectedColor());
  for (int i = 0; i < 3; ++i) ShiftKey(VK_TAB);
  ASSERT_EQ(Focused(), e->SpeedButton1);
  Key(VK_SPACE);
  EXPECT_TRUE(e->SpeedButton1->Down());
  EXPECT_EQ(e->Memo()->Font()->Style() & fsBold, fsBold);
  EXPECT_EQ(Focused(), e->SpeedButton1);
  ShiftKey(VK_TAB);
  ASSERT_EQ(Focused(), e->cbSize);
  const Integer size = e->Memo()->Font()->Size();
  Key(VK_DOWN);
  EXPECT_EQ(e->Memo()->Font()->Size(), size + 2);
  // Back to the page, which keeps all of it, and so does the stored page.
  ctrl(VK_TAB, true);
  EXPECT_EQ(Focused(), e->Memo());
  const TColor page = e->Memo()->Color();
  jr::TPageRecord stored;
  e->CapturePage(stored);
  EXPECT_TRUE(stored.Bold);
  EXPECT_EQ(e->oColorEditor->SelectedColor(), page);
  // A click on B leaves the keyboard in the page.
  ClickAt(e->SpeedButton1, POINT{5, 5});
  EXPECT_FALSE(e->SpeedButton1->Down());
  EXPECT_EQ(Focused(), e->Memo());
  m->Close();
  delete m;
}

TEST_F(MainWindowTest, ALetterSharedByButtonsReachesEachInTurn) {
  TfmMain* m = OpenedMain();
  auto alt = [](char letter) {
    InputKey(VK_MENU, true);
    HeadlessKeyPress(static_cast<Word>(letter - 'a' + 'A'), static_cast<Byte>(letter));
    InputKey(VK_MENU, false);
    Pump();
  };
  // H: Hide, then Help, then Hide again; nothing is clicked.
  alt('h');
  EXPECT_EQ(Focused(), m->btnHide);
  alt('h');
  EXPECT_EQ(Focused(), m->btnHelp);
  alt('h');
  EXPECT_EQ(Focused(), m->btnHide);
  EXPECT_TRUE(m->Editor()->Memo()->Visible());
  // A letter of one button alone still clicks it: Alt+N shows the next day.
  const int32_t day = m->Editor()->PageDate;
  alt('n');
  EXPECT_EQ(m->Editor()->PageDate, day + 1);
  m->Close();
  delete m;
}

}  // namespace
