// The options dialog: what it shows without settings, what it writes and
// hands to the main window however it is closed.
#include "app/jroptions.h"

#include <algorithm>
#include <memory>

#include "app/jrchangepassdlg.h"
#include "app/jrsettings.h"
#include "jrformtest.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// Each test gets its own temporary program folder and ini file. NewDialog opens the dialog on that
// ini, so applies_ counts how many times the dialog handed settings to the main window, and
// applied_ keeps the last settings handed over.
class OptionsTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    jr::PrepareProgramFolder(dir_.Path());
    ini_ = std::make_unique<TIniFile>(dir_ / "jrconfig.ini");
  }
  std::unique_ptr<TfmOptions, TComponentDeleter> NewDialog() {
    // The last argument is the journal password. Dialogs made here get none, unlike the one in the
    // focus test, which passes a password.
    std::unique_ptr<TfmOptions, TComponentDeleter> dlg(
        new TfmOptions(Application, *ini_, dir_.Path(), dir_ / "ClockFace/", nullptr));
    // Every dialog made here reports to the same counter, so a test that makes several dialogs
    // must reset applies_ itself.
    dlg->OnApply = [this](const TOptionsApplied& a) {
      applied_ = a;
      ++applies_;
    };
    return dlg;
  }

  TTempDir dir_;
  std::unique_ptr<TIniFile> ini_;
  TOptionsApplied applied_;
  int applies_ = 0;
};

// With an empty ini, the shown indices 12, 12 and 18 are what the close box hands over as clBlue,
// clBlue and clWhite. Closing also writes them, so PanelColor reads back as 12 rather than the
// fallback -1.
TEST_F(OptionsTest, WithoutSettingsTheDefaultsAreShownAndTheCloseBoxSavesThem) {
  auto dlg = NewDialog();
  EXPECT_TRUE(dlg->cboxSound->Checked());
  EXPECT_TRUE(dlg->cboxClock->Checked());
  EXPECT_EQ(dlg->oColorClock->ItemIndex(), 12);
  EXPECT_EQ(dlg->ocolorPanel->ItemIndex(), 12);
  EXPECT_EQ(dlg->oColorText->ItemIndex(), 18);
  EXPECT_EQ(dlg->osmpName->GetValueString(), "My Name is");
  EXPECT_EQ(dlg->osmpSound->GetValueString(), "") << "no sound file shipped here";
  EXPECT_EQ(CrampedLabels(dlg.get()), std::vector<std::string>{});
  // The steps are given before ShowModal and run once its modal loop is up, so Close is called
  // from inside the open dialog.
  Script({[&] { dlg->Close(); }});
  dlg->ShowModal();
  EXPECT_EQ(applies_, 1);
  EXPECT_EQ(applied_.PanelColor, clBlue);
  EXPECT_EQ(applied_.ClockColor, clBlue);
  EXPECT_EQ(applied_.TextColor, clWhite);
  EXPECT_EQ(applied_.LinkAddress, "http://www.example.org");
  // A second TIniFile reads the file from disk, so the check sees what the dialog actually wrote.
  TIniFile check(dir_ / "jrconfig.ini");
  EXPECT_TRUE(check.ReadBool("Main", "Sound", false));
  EXPECT_TRUE(check.ReadBool("Main", "Clock", false));
  EXPECT_EQ(check.ReadInteger("Main", "PanelColor", -1), 12);
  EXPECT_EQ(check.ReadString("Main", "Name", ""), "My Name is");
}

// Stored indices 3, 20 and 0 are shown first; the panel list at 20 proves it. SpeedButton2 then
// resets all three colours to 12, 12 and 18, and OK writes those over the stored ones.
TEST_F(OptionsTest, RestoreDefaultColorsThenOkStoresTheDefaults) {
  ini_->WriteInteger("Main", "ClockColor", 3);
  ini_->WriteInteger("Main", "PanelColor", 20);
  ini_->WriteInteger("Main", "TextColor", 0);
  auto dlg = NewDialog();
  EXPECT_EQ(dlg->ocolorPanel->ItemIndex(), 20);
  Script({[&] { ClickAt(dlg->SpeedButton2, POINT{5, 5}); }, [&] { ClickAt(dlg->btnOK, POINT{5, 5}); }});
  dlg->ShowModal();
  TIniFile check(dir_ / "jrconfig.ini");
  EXPECT_EQ(check.ReadInteger("Main", "ClockColor", -1), 12);
  EXPECT_EQ(check.ReadInteger("Main", "PanelColor", -1), 12);
  EXPECT_EQ(check.ReadInteger("Main", "TextColor", -1), 18);
  EXPECT_EQ(applied_.TextColor, clWhite);
}

TEST_F(OptionsTest, TypedWebSiteIsStoredAsTypedAndLinkedWithOneScheme) {
  struct Case {
    const char* typed;
    const char* address;
  };
  const Case cases[] = {{"https://x.org", "https://x.org"},
                        {"http://y.org", "http://y.org"},
                        {"z.org", "http://z.org"}};
  for (const Case& c : cases) {
    auto dlg = NewDialog();
    Script({[&] {
              dlg->osmpWebsite->SetValueString("");
              dlg->osmpWebsite->SetFocus();
              Type(c.typed);
            },
            [&] { Key(VK_RETURN); },  // Enter moves on, the dialog stays
            [&] {
              // Enter has moved the focus off the web field, but nothing has been applied yet; the
              // dialog is still open.
              EXPECT_NE(dlg->ActiveControl(), dlg->osmpWebsite) << c.typed;
              EXPECT_EQ(applies_, 0) << c.typed;
              ClickAt(dlg->btnOK, POINT{5, 5});
            }});
    // The counter is reset before each case's ShowModal, so the check inside the script sees only
    // this dialog's applies.
    applies_ = 0;
    dlg->ShowModal();
    EXPECT_EQ(applied_.LinkAddress, c.address) << c.typed;
    TIniFile check(dir_ / "jrconfig.ini");
    EXPECT_EQ(check.ReadString("Main", "Web", ""), c.typed);
  }
}

TEST_F(OptionsTest, EveryButtonTakesTheFocusAndHasALetterOfItsOwn) {
  // An in-memory password store holding no password at first.
  struct Store : jr::TPasswordStore {
    std::optional<std::string> Stored() override { return value; }
    void Replace(const std::string& v) override { value = v; }
    std::optional<std::string> value;
  } store;
  jr::TJournalPassword password(store, "KESTRO");
  // A non-default clock colour, so the final read of 12 shows that Alt+D restored the default and
  // Alt+O saved it.
  ini_->WriteInteger("Main", "ClockColor", 3);
  std::unique_ptr<TfmOptions, TComponentDeleter> dlg(
      new TfmOptions(Application, *ini_, dir_.Path(), dir_ / "ClockFace/", &password));
  // Holds Alt while pressing the letter, sent with its lowercase character; for example 'D' goes
  // with 'd', since 'D' - 'A' + 'a' is 'd'.
  auto alt = [](Word letter) {
    InputKey(VK_MENU, true);
    HeadlessKeyPress(letter, static_cast<Byte>(letter - 'A' + 'a'));
    InputKey(VK_MENU, false);
  };
  std::vector<TWinControl*> walked;
  std::vector<char> letters;
  bool changeUp = false, waveUp = false;
  Script({[&] {
            // Tab from the first field round the whole dialog.
            dlg->osmpWebsite->SetFocus();
            Pump();
            // Fourteen Tabs record the focus at each stop. The list at 397 gives the expected
            // order, from the web field to the last button.
            for (int i = 0; i < 14; ++i) {
              walked.push_back(FindControl(GetFocus()));
              Key(VK_TAB);
            }
            // Every child that is a TButtonControl adds its hotkey letter. The check boxes count
            // too and give 0.
            for (Integer i = 0; i < dlg->ControlCount(); ++i)
              if (auto* b = dynamic_cast<TButtonControl*>(dlg->Controls(i)))
                letters.push_back(GetHotkey(b->Caption()));
            alt('D');
            Pump();
            alt('C');
          },
          [&] {
            // Modal finds the change-password dialog that Alt+C opened, and Escape closes it
            // before the next step checks where the focus went.
            changeUp = Modal<TfmChangePassworddlg>() != nullptr;
            Key(VK_ESCAPE);
          },
          [&] {
            EXPECT_EQ(FindControl(GetFocus()), dlg->osmpWebsite) << "the focus came back";
            alt('S');
          },
          [&] {
            // Alt+S opened a file dialog; Escape dismisses it.
            waveUp = Modal<TFileDialogForm>() != nullptr;
            Key(VK_ESCAPE);
          },
          [&] { alt('O'); }});
  dlg->ShowModal();
  Application->OnIdle = nullptr;
  const std::vector<TWinControl*> order{
      dlg->osmpWebsite, dlg->SpeedButton1, dlg->osmpName, dlg->oColorClock, dlg->ocolorPanel,
      dlg->oColorText, dlg->SpeedButton2, dlg->cbFile, dlg->osmpSound, dlg->SpeedButton3,
      dlg->cboxSound, dlg->cboxClock, dlg->btnOK, dlg->BitBtn1};
  EXPECT_EQ(walked, order);
  std::vector<char> sorted = letters;
  std::sort(sorted.begin(), sorted.end());
  // After sorting, exactly two zeros are expected, one for each check box. With the zeros erased,
  // adjacent_find on the sorted letters finds any letter used twice.
  EXPECT_EQ(std::count(sorted.begin(), sorted.end(), 0), 2) << "the check boxes alone have none";
  std::erase(sorted, 0);
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a letter twice";
  EXPECT_TRUE(changeUp) << "Alt+C";
  EXPECT_TRUE(waveUp) << "Alt+S";
  // Alt+O closed the dialog without an apply being counted, yet the restored clock colour was
  // still written to the ini.
  EXPECT_EQ(applies_, 0);
  TIniFile check(dir_ / "jrconfig.ini");
  EXPECT_EQ(check.ReadInteger("Main", "ClockColor", -1), 12) << "Alt+D, then Alt+O";
}

// "Ann" plus a typed "e" shows "Anne", and Down moves the text colour away from 2. Escape must
// throw both changes away: ShowModal gives mrCancel, the ini keeps Ann and 2, and Sound is never
// written.
TEST_F(OptionsTest, EscapeKeepsNothingThatWasTyped) {
  ini_->WriteString("Main", "Name", "Ann");
  ini_->WriteInteger("Main", "TextColor", 2);
  auto dlg = NewDialog();
  Script({[&] {
            dlg->osmpName->SetFocus();
            Pump();
            Key(VK_END);
            Type("e");
            dlg->oColorText->SetFocus();
            Pump();
            Key(VK_DOWN);
            // A dropped list takes the first Escape; the second closes.
            InputKey(VK_MENU, true);
            // Alt+Down drops the colour list open, so the first Escape goes to the list.
            Key(VK_DOWN);
            InputKey(VK_MENU, false);
            Pump();
          },
          [&] {
            EXPECT_EQ(dlg->osmpName->GetValueString(), "Anne");
            Key(VK_ESCAPE);
            EXPECT_EQ(dlg->ModalResult(), mrNone) << "the first Escape closes the list only";
            Key(VK_ESCAPE);
          }});
  EXPECT_EQ(dlg->ShowModal(), mrCancel);
  Application->OnIdle = nullptr;
  EXPECT_EQ(applies_, 0);
  TIniFile check(dir_ / "jrconfig.ini");
  EXPECT_EQ(check.ReadString("Main", "Name", ""), "Ann");
  EXPECT_EQ(check.ReadInteger("Main", "TextColor", -1), 2);
  EXPECT_FALSE(check.ValueExists("Main", "Sound"));
}

}  // namespace
