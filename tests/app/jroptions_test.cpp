// The options dialog: what it shows without settings, what it writes and
// hands to the main window however it is closed.
#include "app/jroptions.h"

#include <memory>

#include "app/jrsettings.h"
#include "jrformtest.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

class OptionsTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    jr::PrepareProgramFolder(dir_.Path());
    ini_ = std::make_unique<TIniFile>(dir_ / "jrconfig.ini");
  }
  std::unique_ptr<TfmOptions, TComponentDeleter> NewDialog() {
    std::unique_ptr<TfmOptions, TComponentDeleter> dlg(
        new TfmOptions(Application, *ini_, dir_.Path(), dir_ / "ClockFace/", nullptr));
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
  Script({[&] { dlg->Close(); }});
  dlg->ShowModal();
  EXPECT_EQ(applies_, 1);
  EXPECT_EQ(applied_.PanelColor, clBlue);
  EXPECT_EQ(applied_.ClockColor, clBlue);
  EXPECT_EQ(applied_.TextColor, clWhite);
  EXPECT_EQ(applied_.LinkAddress, "http://www.example.org");
  TIniFile check(dir_ / "jrconfig.ini");
  EXPECT_TRUE(check.ReadBool("Main", "Sound", false));
  EXPECT_TRUE(check.ReadBool("Main", "Clock", false));
  EXPECT_EQ(check.ReadInteger("Main", "PanelColor", -1), 12);
  EXPECT_EQ(check.ReadString("Main", "Name", ""), "My Name is");
}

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
              EXPECT_NE(dlg->ActiveControl(), dlg->osmpWebsite) << c.typed;
              EXPECT_EQ(applies_, 0) << c.typed;
              ClickAt(dlg->btnOK, POINT{5, 5});
            }});
    applies_ = 0;
    dlg->ShowModal();
    EXPECT_EQ(applied_.LinkAddress, c.address) << c.typed;
    TIniFile check(dir_ / "jrconfig.ini");
    EXPECT_EQ(check.ReadString("Main", "Web", ""), c.typed);
  }
}

}  // namespace
