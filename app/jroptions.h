// The options dialog: sound, clock, colours, name and favourite web site of
// section "Main" of the settings file, and the way to the change-password
// dialog. Closed by OK or the close box, its values are applied to the main
// window and written to the settings file; Escape closes it with nothing
// applied or written.
#pragma once

#include <functional>
#include <string>

#include "app/jrpasswordcheck.h"
#include "controls/ovcbase.h"
#include "controls/ovcclrcb.h"
#include "controls/ovcflcbx.h"
#include "controls/ovcsf.h"
#include "platform/gui/buttons.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"
#include "platform/rtl/inifiles.h"

// What the dialog hands to the main window when it closes.
struct TOptionsApplied {
  bool ShowClock = true;
  std::string LinkAddress;  // with a scheme
  bool Sound = true;
  TColor PanelColor = clBlue;
  TColor ClockColor = clBlue;
  TColor TextColor = clWhite;
  // Full path of the chosen clock face, "" when none was chosen.
  std::string ClockFaceFile;
};

class TfmOptions : public TForm {
 public:
  // `ini` is the main window's settings file and must outlive the dialog;
  // `clockFaceFolder` the folder the clock-face picker lists; `password` the
  // journal password (null: the change button does nothing).
  TfmOptions(TComponent* owner, TIniFile& ini, std::string programFolder,
             std::string clockFaceFolder, jr::TJournalPassword* password);

  // Receives the values when the dialog closes.
  std::function<void(const TOptionsApplied&)> OnApply;

  TLabel* Label1;
  TOvcSimpleField* osmpWebsite;
  TLabel* Label2;
  TButton* SpeedButton1;  // change password
  TLabel* Label3;
  TOvcSimpleField* osmpName;
  TLabel* Label4;
  TOvcColorComboBox* oColorClock;
  TLabel* Label5;
  TOvcColorComboBox* ocolorPanel;
  TLabel* Label6;
  TOvcColorComboBox* oColorText;
  TLabel* Label7;
  TButton* SpeedButton2;  // default colours
  TLabel* Label8;
  TOvcFileComboBox* cbFile;
  TLabel* Label9;
  TOvcSimpleField* osmpSound;
  TButton* SpeedButton3;  // wave file
  TCheckBox* cboxSound;
  TCheckBox* cboxClock;
  TButton* btnOK;
  TButton* BitBtn1;
  TOpenDialog* OpenDialog1;
  TOvcController* OvcController1;

  void SpeedButton1Click();
  void SpeedButton2Click();
  void SpeedButton3Click();

  void WndProc(TMessage& m) override;

 private:
  void FormCreate();
  void FormClose();

  TIniFile& ini_;
  std::string programFolder_;
  std::string clockFaceFolder_;
  jr::TJournalPassword* password_;
  // Set by Escape: the close applies and writes nothing.
  bool cancelled_ = false;
};
