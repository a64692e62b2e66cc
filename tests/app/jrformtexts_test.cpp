// Every caption of the journal's forms and message boxes shows whole at the
// default font, and the main window keeps a size at which nothing overlaps.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/jrabout.h"
#include "app/jrbackup.h"
#include "app/jrchangepassdlg.h"
#include "app/jrdlgpassword.h"
#include "app/jreditor.h"
#include "app/jrlha.h"
#include "app/jrmain.h"
#include "app/jroptions.h"
#include "app/jrpacktables.h"
#include "app/jrprogress.h"
#include "app/jrrestore.h"
#include "controls/ovcclock.h"
#include "controls/ovcurl.h"
#include "jrformtest.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "transitions/formcont.h"

namespace {

// A journal with a password and no pages.
struct EmptyJournal : jr::TJournalData {
  struct Store : jr::TPasswordStore {
    std::optional<std::string> Stored() override { return value; }
    void Replace(const std::string& v) override { value = v; }
    std::optional<std::string> value;
  };
  void SetTablesActive(bool) override {}
  bool FindPageByDate(int32_t, jr::TPageRecord&, std::string&) override { return false; }
  void SavePage(jr::TPageRecord&, const std::string&) override {}
  void PackTables() override {}
  jr::TPasswordStore& Passwords() override { return store; }
  Store store;
};

// The Alt+letter keys that more than one visible control of `root` claims:
// the first in tab order would take every press, leaving the others out of
// reach from the keyboard.
std::vector<std::string> SharedAccelerators(TWinControl* root) {
  std::map<char, std::vector<std::string>> claims;
  std::vector<TWinControl*> parents{root};
  while (!parents.empty()) {
    TWinControl* p = parents.back();
    parents.pop_back();
    for (Integer i = 0; i < p->ControlCount(); ++i) {
      TControl* c = p->Controls(i);
      if (!c->Visible()) continue;
      if (auto* w = dynamic_cast<TWinControl*>(c)) parents.push_back(w);
      const std::string caption = c->Caption();
      for (size_t at = caption.find('&'); at != std::string::npos && at + 1 < caption.size();
           at = caption.find('&', at + 2)) {
        if (caption[at + 1] == '&') continue;
        claims[char(std::tolower(static_cast<unsigned char>(caption[at + 1])))].push_back(caption);
        break;
      }
    }
  }
  std::vector<std::string> shared;
  for (const auto& [key, captions] : claims) {
    if (captions.size() < 2) continue;
    std::string line = std::string("Alt+") + key + ":";
    for (const std::string& c : captions) line += " \"" + c + "\"";
    shared.push_back(line);
  }
  return shared;
}

class FormTextsTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    TIniFile ini(dir_ / "jrconfig.ini");
    ini.WriteInteger("Main", "BlendMilliseconds", 0);
    ini.WriteBool("Main", "Sound", false);
  }
  TfmMain* ShownMain() {
    auto* m = new TfmMain(Application, dir_.Path(), [](const std::string&, const std::string&) {
      auto j = std::make_unique<EmptyJournal>();
      jr::TJournalPassword(j->store, "KESTRO").Set("secret");
      return j;
    });
    m->Say = [](const std::string&) {};
    m->FormCreate();
    m->Show();
    Pump();
    return m;
  }
  TTempDir dir_;
};

TEST_F(FormTextsTest, EveryCaptionOfEveryFormShowsWhole) {
  TfmMain* m = ShownMain();
  EXPECT_EQ(ClippedTexts(m), std::vector<std::string>{}) << "main window";

  TIniFile ini(dir_ / "jrconfig.ini");
  std::vector<std::pair<std::string, std::function<TForm*()>>> forms = {
      {"password", [] { return new TdlgPassword(Application); }},
      {"new password",
       [this] {
         auto* d = new TdlgPassword(Application);
         Script({[] { Key(VK_ESCAPE); }});
         d->AskNewPassword();
         Application->OnIdle = nullptr;
         return d;
       }},
      {"change password", [] { return new TfmChangePassworddlg(Application); }},
      {"options", [&] { return new TfmOptions(Application, ini, dir_.Path(), dir_ / "ClockFace/", nullptr); }},
      {"backup", [&] { return new TfmBackup(Application, ini, dir_.Path(), [](bool) {}); }},
      {"restore", [&] { return new TfmRestore(Application, ini, dir_.Path(), [](bool) {}); }},
      {"progress", [&] { return new Tfmlha(Application, dir_.Path(), [](bool) {}); }},
      {"pack progress", [] { return new TfmProgress(Application); }},
      {"about", [] { return new TfmAbout(Application); }},
  };
  for (auto& [what, make] : forms) {
    std::unique_ptr<TForm, TComponentDeleter> f(make());
    EXPECT_EQ(ClippedTexts(f.get()), std::vector<std::string>{}) << what;
    EXPECT_EQ(SharedAccelerators(f.get()), std::vector<std::string>{}) << what;
  }

  // The message boxes the journal shows, the longest of each kind.
  const std::vector<std::pair<std::string, TMsgDlgButtons>> boxes = {
      {"Backup file already exists.  Do you want to overwrite it?", {mbYes, mbNo}},
      {"All existing data will be overwritten.  Do you want to continue?", {mbYes, mbCancel}},
      {kPasswordsDiffer, {mbOK}},
      {"Path does not exist", {mbOK}},
  };
  for (const auto& [text, buttons] : boxes) {
    std::unique_ptr<TMessageForm, TComponentDeleter> box(CreateMessageDialog(text, mtConfirmation, buttons));
    EXPECT_EQ(ClippedTexts(box.get()), std::vector<std::string>{}) << text;
  }

  // The editor, in the main window.
  Script({[] { Type("secret"); }, [] { Key(VK_RETURN); }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  ASSERT_NE(m->Editor(), nullptr);
  EXPECT_EQ(ClippedTexts(m->Editor()), std::vector<std::string>{}) << "editor";
  m->Close();
  delete m;
}

// Every underlined letter of every window reaches what it names, with Alt
// held: a button is clicked, a check box toggled, the control a label or a
// group box names takes the keyboard; a letter several controls share
// moves the keyboard to each of them in turn and clicks none.
TEST_F(FormTextsTest, EveryUnderlinedLetterReachesItsControl) {
  TfmMain* m = ShownMain();
  TIniFile ini(dir_ / "jrconfig.ini");
  EmptyJournal journal;
  std::vector<std::string> failures;
  size_t pressed = 0;  // letters tried, so that a walk that finds none fails
  // Walks the window `f` shows (its menu bar, if any, has only the letters
  // no control claims).
  auto walk = [&](const std::string& what, TForm* f) {
    std::map<char, std::vector<TControl*>> owners;
    std::vector<TWinControl*> parents{f};
    while (!parents.empty()) {
      TWinControl* p = parents.back();
      parents.pop_back();
      for (Integer i = 0; i < p->ControlCount(); ++i) {
        TControl* c = p->Controls(i);
        auto* w = dynamic_cast<TWinControl*>(c);
        if (w) parents.push_back(w);
        auto* l = dynamic_cast<TCustomLabel*>(c);
        if (l && (!l->ShowAccelChar() || !l->FocusControl())) continue;
        if (!w && !l && !dynamic_cast<TSpeedButton*>(c)) continue;
        const char letter = GetHotkey(c->Caption());
        if (letter && c->Visible() && c->Enabled() && (!w || w->CanFocus())) owners[letter].push_back(c);
      }
    }
    // Clicks are only noted: what the controls do is not this test's.
    std::vector<const TControl*> clicked;
    std::vector<std::pair<TControl*, TNotifyEvent>> actions;
    for (const auto& [letter, cs] : owners)
      for (TControl* c : cs) {
        actions.emplace_back(c, c->OnClick);
        c->OnClick = [&clicked, c](TObject*) { clicked.push_back(c); };
      }
    for (const auto& [letter, cs] : owners) {
      for (size_t press = 0; press < cs.size(); ++press) {
        clicked.clear();
        ++pressed;
        InputKey(VK_MENU, true);
        InputKey(static_cast<Word>(letter), true, static_cast<Byte>(std::tolower(letter)));
        InputKey(static_cast<Word>(letter), false);
        InputKey(VK_MENU, false);
        // Should the menu bar have taken the letter instead, its menu and
        // the bar are left again.
        if (f->Menu()) {
          HeadlessKeyPress(VK_ESCAPE);
          HeadlessKeyPress(VK_ESCAPE);
        }
        Pump();
        f->SetModalResult(mrNone);
        TControl* c = cs[press];
        // Where the keyboard goes for it: the control a label names, a
        // group box's first control, the control itself.
        TWinControl* target = dynamic_cast<TWinControl*>(c);
        if (auto* l = dynamic_cast<TCustomLabel*>(c)) target = l->FocusControl();
        if (auto* g = dynamic_cast<TGroupBox*>(c); g && g->ControlCount() > 0)
          target = dynamic_cast<TWinControl*>(g->Controls(0));
        const bool focused = target && GetFocus() == target->Handle();
        const std::string name = what + ": Alt+" + letter + " (\"" + c->Caption() + "\")";
        if (cs.size() > 1) {
          // Shared: the next of them in tab order takes the keyboard.
          if (!clicked.empty()) failures.push_back(name + " clicked a control it shares");
          if (std::none_of(cs.begin(), cs.end(), [](TControl* o) {
                auto* w = dynamic_cast<TWinControl*>(o);
                return w && GetFocus() == w->Handle();
              }))
            failures.push_back(name + " moved the keyboard to none of the controls that share it");
          continue;
        }
        const bool clicks = dynamic_cast<TButton*>(c) || dynamic_cast<TSpeedButton*>(c);
        const bool reached = clicks ? clicked == std::vector<const TControl*>{c}
                                    : focused && (clicked.empty() || clicked == std::vector<const TControl*>{c});
        if (!reached) failures.push_back(name + " did not reach it");
      }
    }
    for (auto& [c, action] : actions) c->OnClick = action;
  };
  walk("main window", m);

  const std::vector<std::pair<std::string, std::function<TForm*()>>> dialogs = {
      {"password", [] { return new TdlgPassword(Application); }},
      {"change password", [] { return new TfmChangePassworddlg(Application); }},
      {"options", [&] { return new TfmOptions(Application, ini, dir_.Path(), dir_ / "ClockFace/", nullptr); }},
      {"backup", [&] { return new TfmBackup(Application, ini, dir_.Path(), [](bool) {}); }},
      {"restore", [&] { return new TfmRestore(Application, ini, dir_.Path(), [](bool) {}); }},
      {"pack tables", [&] { return new TfmPackTables(Application, dir_.Path(), journal); }},
      {"progress", [&] { return new Tfmlha(Application, dir_.Path(), [](bool) {}); }},
      {"about", [] { return new TfmAbout(Application); }},
  };
  for (const auto& [what, make] : dialogs) {
    std::unique_ptr<TForm, TComponentDeleter> f(make());
    f->Show();
    Pump();
    walk(what, f.get());
  }
  // The questions the journal asks.
  for (const TMsgDlgButtons& buttons : {TMsgDlgButtons{mbYes, mbNo}, TMsgDlgButtons{mbYes, mbCancel}}) {
    std::unique_ptr<TMessageForm, TComponentDeleter> box(
        CreateMessageDialog("Backup file already exists.  Do you want to overwrite it?", mtConfirmation,
                            buttons));
    box->Show();
    Pump();
    walk("question", box.get());
  }

  // The page and its toolbar, in the main window.
  Script({[] { Type("secret"); }, [] { Key(VK_RETURN); }});
  m->btnOpen->SetFocus();
  Key(VK_SPACE);
  Application->OnIdle = nullptr;
  ASSERT_NE(m->Editor(), nullptr);
  walk("main window over the page", m);
  EXPECT_EQ(failures, std::vector<std::string>{});
  // Every window's buttons, check boxes and labelled fields.
  EXPECT_GE(pressed, 35u);
  m->Close();
  delete m;
}

// The first start's note for a journal brought from another computer shows
// whole, in as many lines as it takes, above the dialog's buttons.
TEST_F(FormTextsTest, TheFirstStartsNoteShowsWholeAboveTheButtons) {
  std::unique_ptr<TdlgPassword, TComponentDeleter> d(new TdlgPassword(Application));
  Script({[] { Key(VK_ESCAPE); }});
  d->AskNewPassword();
  Application->OnIdle = nullptr;
  TLabel* note = d->lblNewComputer;
  ASSERT_TRUE(note->Visible());
  // What the text needs at the label's width: the label sized to it, as it
  // measures what it paints, then put back.
  const RECT placed = note->BoundsRect();
  note->SetAutoSize(false);
  note->SetAutoSize(true);
  const Integer need = note->Height();
  note->SetBoundsRect(placed);
  EXPECT_LE(need, note->Height());
  EXPECT_GE(note->Top(), d->osmplPassAgain->Top() + d->osmplPassAgain->Height());
  for (TButton* b : {d->btnOK, d->btnCancel, d->btnHelp}) {
    EXPECT_LE(note->Top() + note->Height(), b->Top()) << b->Caption();
    EXPECT_LE(b->Top() + b->Height(), d->ClientHeight()) << b->Caption();
  }
}

// The main window cannot be made smaller than the size at which its parts
// still stand apart: the date, the link and the clock side by side, and the
// whole button band below the date panel.
TEST_F(FormTextsTest, MainWindowStopsAtASizeWhereNothingOverlaps) {
  TfmMain* m = ShownMain();
  m->pnlDate->SetCaption("Today is Wednesday, September 30, 2026");  // the longest date
  m->SetBounds(m->Left(), m->Top(), 320, 240);
  Pump();
  EXPECT_GT(m->Width(), 320);
  EXPECT_GT(m->Height(), 240);

  const RECT client = m->ClientRect();
  // The button band: every button inside the window.
  for (TButton* b : {m->btnOpen, m->btnHide, m->btnShow, m->btnPrior, m->btnNext, m->btnSelect, m->btnHelp,
                     m->btnExit}) {
    EXPECT_LE(m->pnlButtons->Top() + b->Top() + b->Height(), client.bottom) << b->Caption();
    EXPECT_LE(b->Left() + b->Width(), m->pnlButtons->Width()) << b->Caption();
  }
  // The date panel: the date's text, the link with its label and the clock
  // apart from each other.
  TBitmap scratch;
  scratch.SetSize(1, 1);
  scratch.Canvas()->Font()->Assign(m->pnlDate->Font());
  const Integer dateRight = m->pnlDate->BorderWidth() + scratch.Canvas()->TextWidth(m->pnlDate->Caption());
  scratch.Canvas()->Font()->Assign(m->OvcURL1->Font());
  const Integer linkRight = m->OvcURL1->Left() + scratch.Canvas()->TextWidth(m->OvcURL1->Caption());
  const Integer labelRight = m->Label1->Left() + m->Label1->Width();
  const Integer clock = m->OvcClock1->Left();
  EXPECT_LT(dateRight, clock);
  EXPECT_LT(linkRight, clock);
  EXPECT_LT(labelRight, clock);
  EXPECT_LE(m->OvcClock1->Left() + m->OvcClock1->Width(), m->pnlDate->Width());
  // The date's line does not run into the link's label below it.
  if (dateRight > m->Label1->Left()) {
    const Integer lineH = scratch.Canvas()->TextHeight("Tg");
    EXPECT_LE((m->pnlDate->Height() + lineH) / 2, m->Label1->Top()) << "the date runs into the link's label";
  }
  m->Close();
  delete m;
}

}  // namespace
