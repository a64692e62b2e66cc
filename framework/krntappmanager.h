// The application manager: the non-visual component on the main window that
// configures the application object (title, help file, hints, date
// formats), watches the main window's messages, carries the desktop
// services of krnappservices.h, keeps an abnormal-end marker in a data
// store, and turns the end of the session into the program's normal close.
//
// Only one manager may exist at a time. Set its properties, then call
// Loaded() once (the form does it after its own properties are set); Loaded
// hooks the owner form's window, runs the instance check, reads and sets the
// abnormal-end marker, hands the application events over and starts
// watching for the end of the session.
//
// End of the session: SIGTERM (what the desktop sends every program at
// log-out or shut-down) and SIGHUP (the session's terminal went away: a
// log-off) reach the hidden window as a session end, as does an end-session
// query sent to it. The query may be refused by OnEndWindows; otherwise
// OnSessionEnd runs, or by default the main form is closed exactly as the
// user's close would (its OnCloseQuery and OnClose run, so open work is
// saved).
//
// OnTaskbar false keeps the main window out of the desktop's taskbar and
// pager; it is applied again whenever the main window is activated, shown or
// moved, so a re-made window keeps it. The flash timer asks the desktop for
// the user's attention on the main window while the program is inactive,
// and stops (the call withdrawn) once it is active again.
// What this desktop does not have is kept as properties that do nothing
// further: the service registration and the application icon. The system's
// broadcasts (broadcast.h: the session's end, low memory, display, power and
// media changes) reach the hidden window like every top-level window, and
// TrayWindowProc turns them into events; nothing tells a running program
// that the user changed.
// The flash timer is a class-library timer, whose ticks arrive on the GUI
// thread as a sleeping thread's synchronised calls would; nothing enables it.
// Everything runs on the GUI thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "framework/krnappservices.h"
#include "framework/krnsystemclass.h"
#include "framework/krnthookclass.h"
#include "framework/krntstoredata.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/ws/broadcast.h"

class TKRNTerminationSignals;

// Posted to the hidden window when a termination signal arrived; lParam
// ENDSESSION_LOGOFF for a hang-up.
constexpr UINT KRN_SESSIONSIGNAL = WM_USER + 2;
// Posted to the hidden window when a later copy of the program asks this one
// to come forward (the instance limit).
constexpr UINT KRN_INSTANCEFORWARD = WM_USER + 3;

// "You can have only one TKRNAppManager component in each project and it
// must reside on the mainform."
class EKRNDuplicateError : public Exception {
 public:
  using Exception::Exception;
};

using TKRNStartParamEvent = std::function<void(TObject* Sender, Integer Pos, const std::string& Param)>;
using TKRNInstanceEvent = std::function<void(TObject* Sender, Integer NoOfInstances)>;
using TKRNEndWindowsEvent = std::function<void(TObject* Sender, bool& EndWindows)>;
using TKRNSysMemLowEvent = std::function<void(TObject* Sender, Integer CompactRatio)>;
using TKRNDisplayChangeEvent = std::function<void(TObject* Sender, Integer BitPerPixel,
                                                  Integer ScreenWidth, Integer ScreenHeight)>;
using TKRNDriveEvent = std::function<void(TObject* Sender, char Drive)>;

class TKRNAppManager : public TKRNSystemComponent {
 public:
  // Raises EKRNDuplicateError when another manager exists.
  explicit TKRNAppManager(TComponent* owner);
  ~TKRNAppManager() override;

  void Loaded() override;
  void Notification(TComponent* component, TOperation operation) override;

  // ---- the application object
  const std::string& ApplicationTitle() const { return applicationTitle_; }
  // A non-empty title becomes the application's.
  void SetApplicationTitle(const std::string& value);
  const std::string& HelpFile() const { return helpFile_; }
  void SetHelpFile(const std::string& value);
  TIcon* Icon() const { return icon_.get(); }
  void SetIcon(TIcon* icon);  // copies; OnIconChange
  TColor HintColor() const { return hintColor_; }
  void SetHintColor(TColor value);
  Integer HintPause() const { return hintPause_; }
  void SetHintPause(Integer value);
  Integer HintHidePause() const { return hintHidePause_; }
  void SetHintHidePause(Integer value);
  Integer HintShortPause() const { return hintShortPause_; }
  void SetHintShortPause(Integer value);
  // Passed to the application (TApplication::HintShortCuts).
  bool HintShortCuts() const { return hintShortCuts_; }
  void SetHintShortCuts(bool value);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool value);
  bool ShowMainForm() const { return showMainForm_; }
  void SetShowMainForm(bool value);
  // Passed to the application: whether a change of the desktop's settings
  // reaches the format settings and the fonts (TApplication::SettingsChanged).
  bool UpdateFormatSettings() const { return updateFormatSettings_; }
  void SetUpdateFormatSettings(bool value);
  bool UpdateMetricSettings() const { return updateMetricSettings_; }
  void SetUpdateMetricSettings(bool value);

  // ---- the class library's date settings (FormatSettings), set at once
  const std::string& SysShortDateFormat() const { return FormatSettings.ShortDateFormat; }
  void SetSysShortDateFormat(const std::string& value) { FormatSettings.ShortDateFormat = value; }
  const std::string& SysLongDateFormat() const { return FormatSettings.LongDateFormat; }
  void SetSysLongDateFormat(const std::string& value) { FormatSettings.LongDateFormat = value; }
  Word SysCenturyWindow() const { return FormatSettings.TwoDigitYearCenturyWindow; }
  // Values of 100 and above are refused (the old window stays).
  void SetSysCenturyWindow(Word value);

  // ---- the desktop
  bool OnTaskbar() const { return onTaskbar_; }
  void SetOnTaskbar(bool value);
  Integer FlashInterval() const { return flashInterval_; }
  void SetFlashInterval(Integer value);
  bool AsService95() const { return asService95_; }
  void SetAsService95(bool value);
  TKRNStoreData* ParamStore() const { return paramStore_; }
  // Watched: the reference is cleared when the store goes.
  void SetParamStore(TKRNStoreData* store);
  TKRNTrayIcon* TrayIcon() const { return trayIcon_.get(); }
  TKRNInstance* Instances() const { return instances_.get(); }
  TKRNAutoStart* AutoStart() const { return autoStart_.get(); }
  TKRNAssociations* Associations() const { return associations_.get(); }

  // The owner form's hook (nullptr without a windowed owner) and the flash
  // timer (never enabled by the manager itself).
  TKRNHookClass* Hook() const { return hook_; }
  TTimer* FlashTimer() const { return flashTimer_.get(); }

  // ---- application events, handed to the application object at Loaded
  TNotifyEvent OnHint;
  TNotifyEvent OnActivate;
  TNotifyEvent OnDeactivate;
  TExceptionEvent OnException;
  TMessageEvent OnMessage;
  THelpEvent OnHelp;
  TIdleEvent OnIdle;

  // ---- the manager's own events
  TNotifyEvent OnMinimize;
  TNotifyEvent OnRestore;
  // At the main window's first activation, for every command-line
  // parameter: 0 the program's path, then the arguments.
  TKRNStartParamEvent OnStartParam;
  // At Loaded, when the marker says the last run ended without its main
  // window being closed (a close message, or the manager freed with it).
  TNotifyEvent OnIllegalAbort;
  TNotifyEvent OnTrayClick;
  TNotifyEvent OnTrayDblClick;
  TNotifyEvent OnTrayRightClick;
  TKRNInstanceEvent OnMaxInstance;
  TKRNInstanceEvent OnNewInstance;
  TKRNFileOpenEvent OnFileOpen;
  TKRNDDEMacroEvent OnDDEMacro;
  TNotifyEvent OnDDEOpen;
  TNotifyEvent OnDDEClose;
  // The session is ending: set EndWindows false to refuse.
  TKRNEndWindowsEvent OnEndWindows;
  TNotifyEvent OnUserLogoff;
  TNotifyEvent OnUserChanged;
  TKRNSysMemLowEvent OnSysMemLow;
  TKRNDisplayChangeEvent OnDisplayChange;
  TNotifyEvent OnAPMSuspend;
  TNotifyEvent OnAPMStandBy;
  TNotifyEvent OnAPMResume;
  TNotifyEvent OnAPMBatteryLow;
  TKRNDriveEvent OnCDInsert;
  TKRNDriveEvent OnCDRemove;
  TNotifyEvent OnIconChange;
  // The session ends and the query was not refused: the program's close
  // path. Unassigned, the main form is closed.
  TNotifyEvent OnSessionEnd;

  // The hidden window's procedure (the tray icon's window).
  LRESULT TrayWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // The main window's hook (BeforeMessage of Hook()); exceptions go to the
  // application's exception handling.
  void MainWindowHook(TMessage& msg, bool& handled);
  // After the main window handled a message (AfterMessage of the hook): its
  // minimizing and restoring become the tray icon's ApplicationMinimized and
  // ApplicationRestored, the application's minimize and restore.
  void MainWindowHandled(TMessage& msg, bool& handled);
  // The flash timer's event: the main window asks for attention while the
  // program is inactive; once it is active, the call ends and the timer stops.
  void FlashMainWindow(TObject* sender);
  // The session ends (logoff: by the user logging off): asks OnUserLogoff
  // and OnEndWindows, then, unless refused, runs the close path. Answers
  // whether the end was accepted.
  bool EndSession(bool logoff);
  // The main window restored (and, with bringToFront, raised) from the tray.
  void RestoreApplication(bool bringToFront);
  // Another copy asked this one to come forward: the main window is raised
  // (shown again when it was hidden into the tray, restored first when it
  // was minimized with a dialog up), and the window the user worked in last
  // (a dialog over the main window, else the main window) is restored when
  // minimized, else brought in front of other programs' windows
  // (SetForegroundWindow). A main window not shown yet stays so.
  void ComeForward();
  // The requests later copies sent (TKRNInstance::TakeRequests), in order:
  // each comes forward when asked to, then its files go to OnFileOpen.
  void AnswerLaterCopies();

  // The manager that exists now, or nullptr.
  static TKRNAppManager* Instance();
  // The command line: the program's path, then the arguments.
  static std::vector<std::string> CommandLine();

 private:
  bool Designing() const { return ComponentState().Contains(csDesigning); }
  // The main window's taskbar entry as OnTaskbar says (always in design mode).
  void ApplyTaskbarStyle();
  // The owner form's window, else the main form's; 0 while neither has one.
  HWND MainWindow() const;
  void IllegalAbortCheck();

  std::string applicationTitle_;
  std::string helpFile_;
  std::unique_ptr<TIcon> icon_;  // never null
  TColor hintColor_;
  Integer hintPause_;
  Integer hintHidePause_;
  Integer hintShortPause_;
  bool hintShortCuts_ = true;
  bool showHint_;
  bool showMainForm_ = true;
  bool updateFormatSettings_ = true;
  bool updateMetricSettings_ = true;
  bool onTaskbar_ = true;
  Integer flashInterval_ = 500;
  bool asService95_ = false;
  TKRNStoreData* paramStore_ = nullptr;  // watched through free notification

  TWinControl* ownerControl_ = nullptr;  // the owner when windowed
  bool firstActivation_ = true;
  HWND flashing_ = 0;  // the window asking for attention, 0 when none
  std::unique_ptr<TTimer, TComponentDeleter> flashTimer_;
  TKRNHookClass* hook_ = nullptr;  // owned by KRNHookList()
  std::unique_ptr<TKRNTrayIcon> trayIcon_;
  std::unique_ptr<TKRNAutoStart> autoStart_;
  std::unique_ptr<TKRNInstance> instances_;
  std::unique_ptr<TKRNAssociations> associations_;
  std::unique_ptr<TKRNTerminationSignals> signals_;
  bool counted_ = false;  // this manager holds the program's one place
  bool answeringCopies_ = false;  // inside AnswerLaterCopies
};
