/*
 * Ties one running manager component to the main form. It copies settings into the global
 * Application, hooks the owner window's messages, and drives a tray icon, autostart, file
 * associations and the instance channel. The constructor builds these parts and the hook; Loaded
 * applies them once properties are read, marks the run as under way in the parameter store and
 * starts the termination-signal watcher. The main-window hook sees activation, close and size
 * messages, and TrayWindowProc handles session, power, device, tray-click and forwarded-instance
 * messages. The "Illegal Abort" flag is set to 1 at start and set to 0 on each orderly way out.
 */
#include "framework/krntappmanager.h"

#include <fstream>
#include <iterator>

#include "framework/krntermsignals.h"
#include "platform/rtl/files.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"
#include "platform/ws/window.h"

namespace {

// The manager that exists now (outside design mode); at most one.
TKRNAppManager* g_manager = nullptr;

// The key of the flag in the parameter store: 1 while a run is under way, 0 once it ended through
// a close, destruction or removal of the store.
constexpr char kIllegalAbort[] = "Illegal Abort";

// True when there is no Application or it is being destroyed; the session-end handler relies on a
// false answer to dereference Application.
bool ApplicationGoing() {
  return Application == nullptr || Application->ComponentState().Contains(csDestroying);
}

}  // namespace

TKRNAppManager* TKRNAppManager::Instance() { return g_manager; }

TKRNAppManager::TKRNAppManager(TComponent* owner)
    : TKRNSystemComponent(owner), icon_(std::make_unique<TIcon>()) {
  // Only instances made outside design mode set g_manager, so a form open in the designer does not
  // block the running one. A second running manager throws before any part is made.
  if (g_manager != nullptr)
    throw EKRNDuplicateError(
        "You can have only one TKRNAppManager component in each project and it must reside on "
        "the mainform.");
  // The hint fields start from the Application's current values, so a read before any setter gives
  // what is in force; without an Application, the fixed defaults are used.
  hintColor_ = Application ? Application->HintColor() : clInfoBk;
  hintPause_ = Application ? Application->HintPause() : 500;
  hintHidePause_ = Application ? Application->HintHidePause() : 2500;
  hintShortPause_ = Application ? Application->HintShortPause() : 50;
  showHint_ = Application ? Application->ShowHint() : true;
  hintShortCuts_ = Application ? Application->HintShortCuts() : true;
  if (owner) {
    if (owner->ComponentState().Contains(csDesigning)) SetDesigning(true);
    ownerControl_ = dynamic_cast<TWinControl*>(owner);
  }
  if (ownerControl_ && ownerControl_ != owner) ownerControl_->FreeNotification(this);

  // The timer is made disabled with a 200 ms tick; FlashMainWindow runs on each tick.
  flashTimer_.reset(new TTimer(nullptr));
  flashTimer_->SetEnabled(false);
  flashTimer_->SetInterval(200);
  flashTimer_->OnTimer = [this](TObject* sender) { FlashMainWindow(sender); };

  trayIcon_ = std::make_unique<TKRNTrayIcon>(this);
  // A change to the icon updates the tray entry before the user's handler runs.
  icon_->OnChange = [this](TObject*) {
    trayIcon_->Modify();
    if (OnIconChange) OnIconChange(this);
  };
  autoStart_ = std::make_unique<TKRNAutoStart>();
  instances_ = std::make_unique<TKRNInstance>(this);
  associations_ = std::make_unique<TKRNAssociations>(this);

  if (ownerControl_) {
    // The hook's callbacks run before and after the form's own handling: activation, close and
    // visibility before, size reports after.
    hook_ = KRNHookList().Add(this, ownerControl_, true);
    hook_->BeforeMessage = [this](TMessage& m, bool& handled) { MainWindowHook(m, handled); };
    hook_->AfterMessage = [this](TMessage& m, bool& handled) { MainWindowHandled(m, handled); };
    // A re-made window was shown before the hook came back to it.
    hook_->OnReloadHook = [this](TObject*) {
      if (!Designing()) ApplyTaskbarStyle();
    };
  }
  // counted_ records that this object took g_manager, so only this object clears it in the
  // destructor.
  if (!Designing()) {
    g_manager = this;
    counted_ = true;
  }
}

TKRNAppManager::~TKRNAppManager() {
  // The manager goes with the main window on the program's normal way out
  // (the window may close without a close message, as a close from the
  // program's own menu does): the run ended properly.
  if (paramStore_ && !Designing()) {
    // A failed write is passed to the Application's exception handler instead of leaving the
    // destructor.
    try {
      paramStore_->WriteInteger(kIllegalAbort, 0);
    } catch (...) {
      if (Application) Application->HandleException(this);
    }
  }
  // The signal watcher was made with the tray icon's window, so it is released before the tray
  // icon, which goes last.
  signals_.reset();
  flashTimer_.reset();
  KRNHookList().RemoveManager(this);
  hook_ = nullptr;
  if (counted_) g_manager = nullptr;
  associations_.reset();
  instances_.reset();
  autoStart_.reset();
  trayIcon_.reset();
}

// ---- properties --------------------------------------------------------------------

void TKRNAppManager::SetApplicationTitle(const std::string& value) {
  applicationTitle_ = value;
  // An empty title leaves the Application's title unchanged, although the field keeps the empty
  // value.
  if (!value.empty() && Application) Application->SetTitle(value);
}

void TKRNAppManager::SetHelpFile(const std::string& value) {
  helpFile_ = value;
  if (Application) Application->SetHelpFile(value);
}

void TKRNAppManager::SetIcon(TIcon* icon) { icon_->Assign(icon); }

void TKRNAppManager::SetHintColor(TColor value) {
  hintColor_ = value;
  if (Application) Application->SetHintColor(value);
}

void TKRNAppManager::SetHintPause(Integer value) {
  hintPause_ = value;
  if (Application) Application->SetHintPause(value);
}

void TKRNAppManager::SetHintHidePause(Integer value) {
  hintHidePause_ = value;
  if (Application) Application->SetHintHidePause(value);
}

void TKRNAppManager::SetHintShortPause(Integer value) {
  hintShortPause_ = value;
  if (Application) Application->SetHintShortPause(value);
}

void TKRNAppManager::SetHintShortCuts(bool value) {
  hintShortCuts_ = value;
  if (Application) Application->SetHintShortCuts(value);
}

void TKRNAppManager::SetUpdateFormatSettings(bool value) {
  updateFormatSettings_ = value;
  if (Application) Application->SetUpdateFormatSettings(value);
}

void TKRNAppManager::SetUpdateMetricSettings(bool value) {
  updateMetricSettings_ = value;
  if (Application) Application->SetUpdateMetricSettings(value);
}

void TKRNAppManager::SetShowHint(bool value) {
  showHint_ = value;
  if (Application) Application->SetShowHint(value);
}

void TKRNAppManager::SetShowMainForm(bool value) {
  showMainForm_ = value;
  if (Application) Application->SetShowMainForm(value);
}

void TKRNAppManager::SetSysCenturyWindow(Word value) {
  // Only 0 to 99 are taken; a larger value is ignored and the global setting stays.
  if (value < 100) FormatSettings.TwoDigitYearCenturyWindow = value;
}

void TKRNAppManager::SetOnTaskbar(bool value) {
  onTaskbar_ = value;
  ApplyTaskbarStyle();
}

void TKRNAppManager::SetFlashInterval(Integer value) {
  flashInterval_ = value;
  // Zero or a negative value is stored, but the timer keeps its previous interval (200 ms at
  // first).
  if (value > 0) flashTimer_->SetInterval(static_cast<UINT>(value));
}

void TKRNAppManager::SetAsService95(bool value) {
  // The desktop keeps no list of service processes to register with.
  asService95_ = value;
}

void TKRNAppManager::SetParamStore(TKRNStoreData* store) {
  // The same store given again does nothing. The old store is unregistered before the new one is
  // registered, so a removal notice comes only from the store in use.
  if (store == paramStore_) return;
  if (paramStore_) paramStore_->RemoveFreeNotification(this);
  paramStore_ = store;
  if (store) store->FreeNotification(this);
}

// ---- life cycle ---------------------------------------------------------------------

void TKRNAppManager::Loaded() {
  TKRNSystemComponent::Loaded();
  // The hook goes on the owner form's window now that the form's properties
  // are set (the window is made here when it was not yet).
  if (!Designing() && hook_) hook_->Rehook();
  // The instance check also runs in design mode when a maximum is set; everything after it is for
  // the running program only.
  if (instances_->Max() != 0) instances_->Check();
  if (Designing()) return;
  if (associations_->ApplyOnRun()) associations_->ApplyAssociations();
  IllegalAbortCheck();
  autoStart_->Apply(autoStart_->AutoStart());
  trayIcon_->SetActive(trayIcon_->Active());
  ApplyTaskbarStyle();
  if (Application) {
    // A handler is passed on only when it is set, so an empty one does not clear a handler the
    // Application already has.
    if (OnHint) Application->OnHint = OnHint;
    if (OnActivate) Application->OnActivate = OnActivate;
    if (OnDeactivate) Application->OnDeactivate = OnDeactivate;
    if (OnException) Application->OnException = OnException;
    if (OnMessage) Application->OnMessage = OnMessage;
    if (OnHelp) Application->OnHelp = OnHelp;
    if (OnIdle) Application->OnIdle = OnIdle;
  }
  // The watcher is made once, for the tray window; its KRN_SESSIONSIGNAL reaches TrayWindowProc,
  // which calls EndSession.
  if (!signals_ && trayIcon_->Window())
    signals_ = std::make_unique<TKRNTerminationSignals>(trayIcon_->Window(), KRN_SESSIONSIGNAL);
}

void TKRNAppManager::IllegalAbortCheck() {
  if (!paramStore_) return;
  // A 1 left by the last run means it did not end by a path that clears the flag. The event fires
  // only when this is the sole copy, because a copy still running would itself have left 1.
  if (paramStore_->ReadInteger(kIllegalAbort, 0) == 1 && instances_->CountInstances() == 1 &&
      OnIllegalAbort)
    OnIllegalAbort(this);
  paramStore_->WriteInteger(kIllegalAbort, 1);
}

void TKRNAppManager::Notification(TComponent* component, TOperation operation) {
  TKRNSystemComponent::Notification(component, operation);
  if (operation != opRemove) return;
  if (component == paramStore_) {
    // Told while the store still has its owner, it is whole (its
    // destructor leaves its owner first); told later, through a link to
    // another owner, its parts are gone and it cannot be written.
    if (!Designing() && paramStore_->Owner() != nullptr)
      paramStore_->WriteInteger(kIllegalAbort, 0);
    // The pointer is cleared in every case, so neither the destructor nor WM_CLOSE touches a store
    // that is going away.
    paramStore_ = nullptr;
  }
  // A popup menu being freed is detached from the tray icon.
  if (trayIcon_ && component == trayIcon_->PopupMenu()) trayIcon_->SetPopupMenu(nullptr);
  if (component == ownerControl_) {
    // The hook list forgets the control before the pointer is dropped, so no hook calls back into
    // a freed control.
    KRNHookList().ControlRemoved(ownerControl_);
    ownerControl_ = nullptr;
  }
}

// ---- the main window ----------------------------------------------------------------

std::vector<std::string> TKRNAppManager::CommandLine() {
  std::vector<std::string> params;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Each argument in /proc/self/cmdline ends with a NUL. For example, "prog\0-x\0" gives {"prog",
  // "-x"}: after the last NUL, start equals the size, so no empty entry is added.
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    params.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  // An empty or unreadable file still yields one entry, so index 0 always exists; it holds the
  // program path in place of argv[0] as given.
  if (params.empty()) params.emplace_back();
  params[0] = ProgramPath();
  return params;
}

void TKRNAppManager::MainWindowHook(TMessage& msg, bool&) {
  if (Designing()) return;
  try {
    switch (msg.Msg) {
      case WM_ACTIVATE:
        ApplyTaskbarStyle();
        // There is no separate application window whose deactivation would
        // mark the first real activation: the main window's first one counts.
        if (firstActivation_ && LOWORD(msg.WParam) != WA_INACTIVE) {
          // The flag is cleared before the handler runs, so a handler that activates a window
          // again does not repeat the parameters.
          firstActivation_ = false;
          if (OnStartParam) {
            std::vector<std::string> params = CommandLine();
            for (size_t i = 0; i < params.size(); ++i)
              OnStartParam(this, static_cast<Integer>(i), params[i]);
          }
        }
        break;
      case WM_CLOSE:
        // The flag is set to 0 as soon as a close is asked for, before the form decides whether to
        // close.
        if (paramStore_) paramStore_->WriteInteger(kIllegalAbort, 0);
        break;
      case WM_SHOWWINDOW:
      case WM_WINDOWPOSCHANGED:
        ApplyTaskbarStyle();
        break;
    }
  } catch (...) {
    // Exceptions go to the Application's handler so that none leaves the message dispatch; without
    // an Application, they are dropped.
    if (Application) Application->HandleException(this);
  }
}

void TKRNAppManager::MainWindowHandled(TMessage& msg, bool&) {
  if (Designing() || msg.Msg != WM_SIZE) return;
  if (msg.WParam != SIZE_MINIMIZED && msg.WParam != SIZE_RESTORED && msg.WParam != SIZE_MAXIMIZED)
    return;
  // Every size report comes here; only a change of the minimized state counts.
  bool minimized = msg.WParam == SIZE_MINIMIZED;
  // For example, a restored window resized again reports SIZE_RESTORED while Minimized() is
  // already false, and returns here.
  if (minimized == trayIcon_->Minimized()) return;
  try {
    if (minimized) trayIcon_->ApplicationMinimized();
    else trayIcon_->ApplicationRestored();
  } catch (...) {
    if (Application) Application->HandleException(this);
  }
}

HWND TKRNAppManager::MainWindow() const {
  // The owner window is used once it has a handle, otherwise the Application's main form; the
  // result is 0 when neither has a handle, and callers then do nothing.
  if (ownerControl_ && ownerControl_->HandleAllocated()) return ownerControl_->Handle();
  TForm* main = Application ? Application->MainForm() : nullptr;
  return main && main->HandleAllocated() ? main->Handle() : 0;
}

void TKRNAppManager::ApplyTaskbarStyle() {
  // In design mode, the window always keeps its taskbar entry.
  if (HWND h = MainWindow()) SetWindowTaskbarEntry(h, onTaskbar_ || Designing());
}

void TKRNAppManager::FlashMainWindow(TObject*) {
  // While the program is inactive, each tick asks for attention on the current main window and
  // remembers that window. Once the program is active, the request on the remembered window is
  // withdrawn if the window still exists, and the timer stops.
  if (ApplicationActive()) {
    if (flashing_ && IsWindow(flashing_)) SetWindowAttention(flashing_, false);
    flashing_ = 0;
    flashTimer_->SetEnabled(false);
  } else if (HWND h = MainWindow()) {
    // The desktop keeps the entry flashing until the call is withdrawn.
    SetWindowAttention(h, true);
    flashing_ = h;
  }
}

void TKRNAppManager::RestoreApplication(bool bringToFront) {
  TForm* main = Application ? Application->MainForm() : nullptr;
  if (!main) return;
  if (main->WindowState() == wsMinimized) main->SetWindowState(wsNormal);
  main->Show();
  if (bringToFront) {
    // Raising and focusing happen only when asked: a tray single click restores the window without
    // taking focus.
    BringWindowToTop(main->Handle());
    SetForegroundWindow(main->Handle());
  }
}

void TKRNAppManager::ComeForward() {
  TForm* main = Application ? Application->MainForm() : nullptr;
  if (!main) return;
  // The active form, such as an open dialog, is handled last, so it ends up above the main window.
  TForm* popup = Screen && Screen->ActiveForm() ? Screen->ActiveForm() : main;
  // Back from the tray; a main window that was never shown (its start-up
  // still asks something in a dialog) is not shown before its time.
  if (!main->Visible() && trayIcon_->TrayWanted() && trayIcon_->Minimized()) RestoreApplication(false);
  // A minimised window comes back first, with its dialogs: a window manager
  // asked for a dialog alone restores the dialog alone, over nothing.
  if (popup != main && main->Visible() && main->WindowState() == wsMinimized)
    main->SetWindowState(wsNormal);
  BringWindowToTop(main->Handle());
  // A minimized dialog is only restored; otherwise it is raised and given focus.
  if (popup->WindowState() == wsMinimized) {
    popup->SetWindowState(wsNormal);
  } else {
    BringWindowToTop(popup->Handle());
    SetForegroundWindow(popup->Handle());
  }
}

void TKRNAppManager::AnswerLaterCopies() {
  // A handler that runs a modal loop lets the next request's message in:
  // the loop below takes that request after this one, keeping the order.
  if (answeringCopies_) return;
  // Done resets the flag on every exit, including the exception rethrown below.
  answeringCopies_ = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{answeringCopies_};
  // TakeRequests is called again after each batch, so requests queued while the handlers ran are
  // served before this returns.
  for (std::vector<TKRNInstanceRequest> batch = instances_->TakeRequests(); !batch.empty();
       batch = instances_->TakeRequests()) {
    for (const TKRNInstanceRequest& request : batch) {
      try {
        if (request.ComeForward) ComeForward();
        associations_->OpenFiles(request.Files);
      } catch (...) {
        // One file that fails to open does not drop the next copy's.
        if (!Application) throw;
        Application->HandleException(this);
      }
    }
  }
}

// ---- the end of the session ----------------------------------------------------------

bool TKRNAppManager::EndSession(bool logoff) {
  // Both messages go through the tray window when it exists, otherwise straight to TrayWindowProc
  // with no window. The second message carries whether the first was accepted.
  LPARAM how = logoff ? ENDSESSION_LOGOFF : 0;
  HWND w = trayIcon_->Window();
  bool accepted = w ? SendMessage(w, WM_QUERYENDSESSION, 0, how) != 0
                    : TrayWindowProc(0, WM_QUERYENDSESSION, 0, how) != 0;
  if (w) SendMessage(w, WM_ENDSESSION, accepted ? 1 : 0, how);
  else TrayWindowProc(0, WM_ENDSESSION, accepted ? 1 : 0, how);
  return accepted;
}

LRESULT TKRNAppManager::TrayWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION: {
      // The default answer is to agree; OnEndWindows may set end to false to refuse.
      bool end = true;
      if (lParam & ENDSESSION_LOGOFF)
        if (OnUserLogoff) OnUserLogoff(this);
      if (OnEndWindows) OnEndWindows(this, end);
      return end ? 1 : 0;
    }
    case WM_ENDSESSION:
      // Only an accepted end acts. OnSessionEnd, when set, replaces the default: closing the main
      // form, or terminating when there is none.
      if (wParam != 0 && !ApplicationGoing()) {
        if (OnSessionEnd) {
          OnSessionEnd(this);
        } else if (TForm* main = Application->MainForm()) {
          main->Close();
        } else {
          Application->Terminate();
        }
      }
      return 0;
    case KRN_SESSIONSIGNAL:
      // SIGHUP counts as a log-off; any other signal is a plain session end.
      EndSession(wParam == SIGHUP);
      return 0;
    case KRN_INSTANCEFORWARD:
      AnswerLaterCopies();
      return 0;
    case WM_COMPACTING:
      if (OnSysMemLow) OnSysMemLow(this, static_cast<Integer>(wParam));
      return 0;
    case WM_USERCHANGED:
      if (OnUserChanged) OnUserChanged(this);
      return 0;
    case WM_DISPLAYCHANGE:
      if (OnDisplayChange)
        OnDisplayChange(this, static_cast<Integer>(wParam), LOWORD(lParam), HIWORD(lParam));
      return 0;
    case WM_POWERBROADCAST:
      switch (wParam) {
        case PBT_APMSUSPEND:
          if (OnAPMSuspend) OnAPMSuspend(this);
          break;
        case PBT_APMSTANDBY:
          if (OnAPMStandBy) OnAPMStandBy(this);
          break;
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMESTANDBY:
        case PBT_APMRESUMEAUTOMATIC:
          if (OnAPMResume) OnAPMResume(this);
          break;
        case PBT_APMBATTERYLOW:
          if (OnAPMBatteryLow) OnAPMBatteryLow(this);
          break;
      }
      return 1;
    case WM_DEVICECHANGE:
      if ((wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE) && lParam != 0) {
        const auto* v = reinterpret_cast<const DEV_BROADCAST_VOLUME*>(lParam);
        if (v->dbcv_devicetype == DBT_DEVTYP_VOLUME && (v->dbcv_flags & DBTF_MEDIA) &&
            v->dbcv_unitmask != 0) {
          // The lowest set bit gives the drive letter. For example, mask 0x4 has two clear bits
          // below it, which gives 'C'. The loop ends because a zero mask was ruled out above.
          char drive = 'A';
          for (DWORD mask = v->dbcv_unitmask; !(mask & 1); mask >>= 1) ++drive;
          // An arrival picks OnCDInsert and a completed removal picks OnCDRemove; only the lowest
          // drive in the mask is reported.
          const TKRNDriveEvent& event = wParam == DBT_DEVICEARRIVAL ? OnCDInsert : OnCDRemove;
          if (event) event(this, drive);
        }
      }
      return 1;
    case KRN_TRAYCALLBACK:
      switch (lParam) {
        case WM_LBUTTONUP:
          // The tray icon's AppRestore setting decides which click restores the window: a single
          // click restores it without focus, and a double click also brings it to the front. The
          // user's handler runs in either case.
          if (trayIcon_->AppRestore() == OnSingleClick) RestoreApplication(false);
          if (OnTrayClick) OnTrayClick(this);
          break;
        case WM_LBUTTONDBLCLK:
          if (trayIcon_->AppRestore() == OnDoubleClick) RestoreApplication(true);
          if (OnTrayDblClick) OnTrayDblClick(this);
          break;
        case WM_RBUTTONUP:
          trayIcon_->RightClick();
          break;
      }
      return 0;
  }
  // Any other message goes to the default procedure; with no window there is nothing to pass it
  // to, so the answer is 0.
  return hwnd ? DefWindowProc(hwnd, msg, wParam, lParam) : 0;
}
