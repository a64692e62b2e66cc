// The main window: the date panel with the clock and the favourite link, the
// button band, the menu, and the form container that hosts the page editor.
// Every user action is a handler here or in a dialog it opens; all of them
// run on the one user-interface thread.
//
// States: no page open (no editor), page open (editor shown), page hidden
// (editor present, memo invisible). Whenever an editor exists its page is
// saved before the editor goes (tools, exit, termination), visible or not.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/jrfolderlock.h"
#include "app/jrpagerecord.h"
#include "app/jrpasswordcheck.h"
#include "app/jrsettings.h"
#include "db/storage/ffsrfhld.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/menus.h"
#include "platform/gui/stdctrls.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/inifiles.h"

class TfmEditor;
class TOvcClock;
class TOvcURL;
class TOvcController;
class TOvcCalendarDialog;
class TFormContainer;
class TBlendTransition;
class TPrintDialog;
class TKRNAppManager;
class TfmAbout;

// Builds and opens the journal's data for the program folder (`pageKey`
// reads the scrambled pages of older tables); raises when the tables cannot
// be opened.
using TJournalDataFactory = std::function<std::unique_ptr<jr::TJournalData>(
    const std::string& programFolder, const std::string& pageKey)>;

class TfmMain : public TForm {
 public:
  // `programFolder` holds the settings file and the data; `makeData` builds
  // the data form at start-up.
  TfmMain(TComponent* owner, std::string programFolder, TJournalDataFactory makeData);
  // The program's main window (TApplication::CreateForm): the program
  // folder of this run and DefaultDataFactory(); start-up runs as the form's
  // OnCreate. One window runs per program folder: when one runs already,
  // it is asked to come forward and this program ends here, before the
  // folder is touched (the application manager's instance limit).
  explicit TfmMain(TComponent* owner);
  ~TfmMain() override;

  // The data factory the program's main window uses; set before it is made.
  static TJournalDataFactory& DefaultDataFactory();

  // Start-up: settings, panels, clock, data, and the first-run password.
  // Raises jr::EJournalInUse, having read and changed nothing of the
  // folder, when another process has the folder's journal open.
  void FormCreate();
  // Closes at once when no password was set (first run cancelled), or the
  // person chose to stop when told of saves a step brings back.
  void FormShow();

  void UpdateButtons(bool pageOpen);
  // Tells what the last opens of the tables could not bring back, if
  // anything.
  void TellWhatTheOpenLeftOut();
  // Tells `loss` (nothing when empty); where `stepBringsBack`, asks instead
  // whether to go on without those saves. False: the person chose to stop.
  bool TellOpenLossGoesOn(const std::string& loss, bool stepBringsBack);
  // When the last open of the tables waits for the person's answer (saves
  // a step brings back wait), asks whether to go on without them; true
  // (tables open) when he chose to, or nothing waited. False: he chose to stop, and nothing was written.
  bool AskedGoesOn();
  void CloseEditor();
  // Saves the open page, hidden or not; a no-op without an editor.
  void SavePageIfAny();

  void btnOpenClick();
  void btnHideClick();
  void btnShowClick();
  void btnPriorClick() { MoveDays(-1); }
  void btnNextClick() { MoveDays(+1); }
  void btnSelectClick();
  void btnExitClick() { Close(); }
  void PrintCurrentPage1Click();
  void ProgramOptions1Click();
  void Backup1Click();
  void Restore1Click();
  void PackTables1Click();
  void About1Click();

  // The message boxes, replaceable by tests; the defaults are the standard
  // boxes.
  std::function<void(const std::string&)> Say;
  std::function<bool(const std::string&)> Ask;
  // What the tables' open could not bring back, told before anything else;
  // the default is a warning box titled jr::kOpenLossCaption.
  std::function<void(const std::string&)> TellOpenLoss;
  // The same, when a step of the person's brings saves back: asks whether
  // to go on without them (true); the default is a Yes/No box titled
  // jr::kOpenLossCaption whose default answer, No, stops the program.
  std::function<bool(const std::string&)> AskGoOnWithoutSaves;
  // That the journal's folder is on a drive that keeps no file permissions
  // (app/jrfoldermodes.h), told once for the folder before the password;
  // the default is a warning box titled jr::kNoPermissionsCaption.
  std::function<void(const std::string&)> TellNoPermissions;
  // The calendar's choice for Select Day; the default runs the dialog.
  std::function<bool(TDateTime&)> PickDate;

  TPanel* pnlDate;
  TOvcClock* OvcClock1;
  TLabel* Label1;
  TOvcURL* OvcURL1;
  TPanel* pnlButtons;
  TFormContainer* fmContainer;
  TOvcController* OvcController1;
  TOvcCalendarDialog* calenderdlg;
  TPrintDialog* PrintDialog1;
  TKRNAppManager* KRNAppManager1;
  TButton* btnOpen;
  TButton* btnHide;
  TButton* btnShow;
  TButton* btnPrior;
  TButton* btnNext;
  TButton* btnSelect;
  TButton* btnHelp;
  TButton* btnExit;
  TMainMenu* MainMenu1;
  TMenuItem* OpenQuorvel2;
  TMenuItem* Exit1;
  TMenuItem* HideQuorvel1;
  TMenuItem* ShowQuorvel1;
  TMenuItem* PrintCurrentPage1;
  TMenuItem* ProgramOptions1;
  TMenuItem* Backup1;
  TMenuItem* Restore1;
  TMenuItem* PackTables1;
  TMenuItem* About1;

  TfmEditor* Editor() const { return editor_; }
  jr::TJournalData* Data() const { return data_.get(); }
  jr::TJournalPassword* Password() const { return password_.get(); }
  TIniFile& Settings() { return *ini_; }
  bool SoundOn() const { return sound_; }
  const std::string& UserName() const { return userName_; }

 private:
  void BuildControls();
  // The smallest size at which the date, the link, the clock and the
  // button band still stand apart becomes the window's minimum.
  void HoldMinimumSize();
  void BuildMenu();
  // Asks for the password; true when the typed one is right. A wrong one is
  // said without echoing it.
  bool AskAndCheckPassword();
  void MoveDays(int delta);
  // Finds the page of the editor's date, or prepares a new one (default or
  // carried-over formatting), and shows it.
  void LoadPage(bool carryOver);
  void ApplyColors(TColor panel, TColor clock, TColor text);
  void LoadClockFace(const std::string& file);
  void OnStartTransition();
  void FormClose();

  std::string programFolder_;
  TJournalDataFactory makeData_;
  // Held from the start of FormCreate; declared before the data, so it is
  // let go only after the tables have closed.
  std::unique_ptr<jr::TJournalFolderLock> folderLock_;
  // The program and data folders held against a database server's engine
  // (or another program's) from the start of FormCreate, as the journal's
  // own engine holds them while it works: the restore and install steps
  // before the tables open touch them too. Let go after the tables close.
  std::unique_ptr<TffFolderHold> programHold_, dataHold_;
  std::unique_ptr<TIniFile> ini_;
  std::unique_ptr<jr::TJournalData> data_;
  std::unique_ptr<jr::TJournalPassword> password_;
  std::unique_ptr<TBlendTransition> blend_;
  TfmEditor* editor_ = nullptr;
  TfmAbout* about_ = nullptr;
  jr::TPageRecord page_;
  std::string soundFile_;
  std::string userName_;
  bool sound_ = true;
  int blendMs_ = 3000;
  bool closed_ = false;
  // The person chose to stop at the telling of saves a step brings back:
  // the window closes as it shows, before any password or page.
  bool stopAtShow_ = false;
};
