/*
 * Holds shared library support. Components report changes through OnChange unless an update is in
 * progress. Path and fit helpers are provided. A timer pool drives many logical timers from one
 * hidden window's single system timer by dividing its tick. The settings control has setters that
 * normalise their values, and an application object holds a per-program lock file, the log-file
 * name and theme switching. The application object is created on first use by UclApplication and
 * destroyed by UclFinalize, between freeing the theme manager and releasing the theme library.
 */
#include "complib/uclclass.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "complib/uclthemes.h"
#include "platform/gui/controls.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/ws/gdi.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/window.h"

// ---- base component -------------------------------------------------------------------------

void TUclCustomComponent::Changed() {
  if (!updating_ && OnChange) OnChange(this);
}

// updating_ is a plain flag, cleared outright here; notify fires one OnChange for the whole
// update.
void TUclCustomComponent::EndUpdate(bool notify) {
  updating_ = false;
  if (notify) Changed();
}

// ---- paths ------------------------------------------------------------------------------------

std::string UclConfigFolder() {
  // A non-empty XDG_CONFIG_HOME is used as given, even if relative. With HOME also unset the base
  // becomes "/.config". The result always ends with a delimiter.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg != nullptr && *xdg != '\0') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::string(home != nullptr ? home : "") + "/.config";
  }
  return IncludeTrailingPathDelimiter(base) + "quorvel/";
}

std::string UclPathPrefix(TUclPathPrefix prefix, bool trailingDelimiter) {
  std::string folder;
  switch (prefix) {
    case ppWindows:
    case ppSystem:
      folder = UclConfigFolder();
      break;
    case ppProgram:
      folder = ProgramFolder();
      break;
    // ppFixed yields "" whatever trailingDelimiter asks for.
    case ppFixed:
      return {};
  }
  return trailingDelimiter ? IncludeTrailingPathDelimiter(folder) : ExcludeTrailingPathDelimiter(folder);
}

RECT UclProportionalFit(Integer sourceWidth, Integer sourceHeight, const RECT& target) {
  const Integer tw = target.right - target.left;
  const Integer th = target.bottom - target.top;
  // A non-positive source size gives an empty rect at target's top-left.
  if (sourceWidth <= 0 || sourceHeight <= 0) return RECT{target.left, target.top, target.left, target.top};
  // The smaller ratio keeps the aspect and fits both sides, anchored top-left. E.g. 400 × 200 into
  // 100 × 100: scale 0.25 gives {left, top, left+100, top+50}.
  const double scale = std::min(static_cast<double>(tw) / sourceWidth,
                                static_cast<double>(th) / sourceHeight);
  const Integer w = static_cast<Integer>(std::lround(sourceWidth * scale));
  const Integer h = static_cast<Integer>(std::lround(sourceHeight * scale));
  return RECT{target.left, target.top, target.left + w, target.top + h};
}

// ---- timer pool ---------------------------------------------------------------------------------

namespace {

const char kPoolClass[] = "TUclTimerPoolWindow";
const char kPoolProp[] = "UclTimerPool";

}  // namespace

TUclTimerPool::TUclTimerPool(TComponent* owner) : TUclCustomComponent(owner) {}

TUclTimerPool::~TUclTimerPool() {
  if (window_ != 0) {
    KillTimer(window_, 1);
    DestroyWindow(window_);
  }
  while (!entries_.empty()) entries_.pop_back();
}

// Zero is ignored, and other values are taken only while loading or designing; at run time the
// call does nothing.
void TUclTimerPool::SetMinInterval(Word value) {
  if (value == 0) return;
  if (ComponentState().Contains(csLoading) || ComponentState().Contains(csDesigning))
    minInterval_ = value;
}

Integer TUclTimerPool::ActiveCount() const {
  Integer n = 0;
  for (const TUclTimerEntry& e : entries_)
    if (e.Enabled) ++n;
  return n;
}

LRESULT TUclTimerPool::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER) {
    // The pool is found through the window property set in SetActive. Exceptions from Tick go to
    // the application's handler rather than out of the window procedure.
    if (auto* pool = reinterpret_cast<TUclTimerPool*>(GetProp(hwnd, kPoolProp))) {
      try {
        pool->Tick();
      } catch (...) {
        if (Application != nullptr) Application->HandleException(pool);
      }
      return 0;
    }
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// Deactivating stops timer 1 but keeps the window.
void TUclTimerPool::SetActive(bool active) {
  if (ComponentState().Contains(csDesigning)) return;
  if (!active) {
    active_ = false;
    if (window_ != 0) KillTimer(window_, 1);
    return;
  }
  // The window class is registered once per process; each pool creates its own window and tags it
  // with itself.
  if (window_ == 0) {
    WNDCLASS wc;
    if (!GetClassInfo(kPoolClass, &wc)) {
      wc.lpfnWndProc = &TUclTimerPool::WindowProc;
      wc.lpszClassName = kPoolClass;
      RegisterClass(wc);
    }
    window_ = CreateWindowEx(0, kPoolClass, "", 0, 0, 0, 0, 0, 0, 0, 0, 0);
    if (window_ == 0) throw EOutOfResources("Not enough timers available");
    SetProp(window_, kPoolProp, reinterpret_cast<LONG_PTR>(this));
  }
  // Killing first makes a repeated activation restart the timer at minInterval_ and tick 1. With
  // no enabled entry, no timer runs.
  KillTimer(window_, 1);
  if (ActiveCount() == 0) return;
  if (SetTimer(window_, 1, minInterval_, nullptr) == 0) throw EOutOfResources("Not enough timers available");
  tick_ = 1;
  active_ = true;
}

void TUclTimerPool::Tick() {
  // inTick_ stops a handler's nested message loop from re-entering.
  if (inTick_ || UpdateFlag) return;
  inTick_ = true;
  try {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      TUclTimerEntry& e = entries_[i];
      // An entry fires when the pool's tick is a multiple of its Divisor. E.g. minInterval 50 and
      // Divisor 4 fire on ticks 4, 8, … (every 200 ms).
      if (!e.Enabled || e.Divisor <= 0 || tick_ % e.Divisor != 0) continue;
      // The count wraps from 0x7FFFFFFF to 0 instead of overflowing; tick_ wraps the same way.
      e.Count = e.Count == 0x7FFFFFFF ? 0 : e.Count + 1;
      // Reaching MaxCount disables the entry, but it still fires this last time.
      if (e.MaxCount > 0 && e.Count >= e.MaxCount) e.Enabled = false;
      // Copies: a handler may change the entry list.
      const Word ident = e.Ident;
      const Integer count = e.Count;
      // Handler takes precedence; TargetCallback runs only without one and with a Target. OnTimer
      // fires for every firing entry.
      if (e.Handler) {
        auto handler = e.Handler;
        handler(e.Target);
      } else if (e.Target != nullptr && e.TargetCallback) {
        auto callback = e.TargetCallback;
        callback(e.Target, ident, count);
      }
      if (OnTimer) OnTimer(this, ident, count);
    }
  } catch (...) {
    // On a throw the guard is cleared and the tick still advances before rethrowing.
    inTick_ = false;
    tick_ = tick_ == 0x7FFFFFFF ? 0 : tick_ + 1;
    throw;
  }
  tick_ = tick_ == 0x7FFFFFFF ? 0 : tick_ + 1;
  inTick_ = false;
}

// ---- settings control ----------------------------------------------------------------------------

void TUclIniCtrl::SetAlphaCounter(bool value) {
  if (value == alphaCounter_) return;
  alphaCounter_ = value;
  // Turning the alpha counter on caps maxEntries_ at 26; SetMaxEntries then rejects larger values.
  if (value && maxEntries_ > 26) maxEntries_ = 26;
  Changed();
}

void TUclIniCtrl::SetIniFile(const std::string& value) {
  std::string name = value;
  std::string ext = ExtractFileExt(NormalizePathDelims(name));
  bool blank = true;
  // The extension's dot is skipped, so an empty extension, or a dot with only blanks after it,
  // counts as blank. E.g. "setup" and "setup. " become "setup.INI", and "a.cfg" is kept. An empty
  // name stays empty.
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (ext[i] != ' ') blank = false;
  if (!name.empty() && blank) {
    // A trailing dot or blanks after it are replaced; no extension gets one.
    if (!ext.empty()) name.resize(name.size() - ext.size());
    name += ".INI";
  }
  // Comparing after normalisation avoids a change event for an equivalent name.
  if (name == iniFile_) return;
  iniFile_ = name;
  Changed();
}

void TUclIniCtrl::SetMaxEntries(Byte value) {
  if (alphaCounter_ && value > 26) return;
  if (value == maxEntries_) return;
  maxEntries_ = value;
  Changed();
}

void TUclIniCtrl::SetNetUser(bool value) {
  if (value == netUser_) return;
  netUser_ = value;
  // Turning it off leaves User as it was.
  if (value) User = UclLoggedOnUser();
  Changed();
}

void TUclIniCtrl::SetTarget(TUclIniTarget value) {
  if (value == target_) return;
  target_ = value;
  // itAuto resolves to itRegistry for internal use; target_ keeps itAuto.
  internalTarget_ = value == itAuto ? itRegistry : value;
  Changed();
}

std::string UclLoggedOnUser() {
  char buf[64] = {};
  // One byte is held back so the name is always terminated. The passwd fallback is cut to the same
  // 63 characters.
  if (::getlogin_r(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_name != nullptr)
    return std::string(pw->pw_name).substr(0, 63);
  return "(Unknown)";
}

// ---- application object ------------------------------------------------------------------------

namespace {

// Tries XDG_RUNTIME_DIR, then TMPDIR, then "/tmp/", always with a trailing delimiter.
std::string RuntimeFolder() {
  for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return IncludeTrailingPathDelimiter(v);
  }
  return "/tmp/";
}

std::unique_ptr<TUclApplication>& GlobalApplication() {
  static std::unique_ptr<TUclApplication> app;
  return app;
}

}  // namespace

TUclApplication::TUclApplication(const std::string& programPath)
    : TComponent(nullptr), programPath_(programPath.empty() ? ProgramPath() : programPath) {
  // The mark of a running copy: the upper-cased file name, so that copies
  // started under names differing in case find each other.
  const std::string name = AnsiUpperCase(ExtractFileName(NormalizePathDelims(programPath_)));
  const std::string lockFile = RuntimeFolder() + name + ".lock";
  // O_NOFOLLOW makes the open fail on a symbolic link. If open fails, previousInstance_ stays
  // false and no lock is held.
  instanceLock_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A non-blocking exclusive lock fails if another copy holds it; the descriptor stays open, and
  // so the lock stays held, until the destructor closes it. E.g. "/usr/bin/app" locks "<runtime
  // folder>APP.lock".
  if (instanceLock_ >= 0 && ::flock(instanceLock_, LOCK_EX | LOCK_NB) != 0) {
    previousInstance_ = true;
    ::close(instanceLock_);
    instanceLock_ = -1;
  }

  timerPool_ = std::make_unique<TUclTimerPool>(nullptr);
  // SetMinInterval only takes a value while loading, so the state is set around the call.
  timerPool_->IncludeState(csLoading);
  timerPool_->SetMinInterval(50);
  timerPool_->ExcludeState(csLoading);
  iniCtrl_ = std::make_unique<TUclIniCtrl>(nullptr);
  // An empty name derives the default log name from programPath_, which is already set.
  SetLogFileName("");
  frequency_ = 1000000000;  // the monotonic clock counts nanoseconds
  // The check-box glyph strip has 4 columns and 3 rows of 13-pixel glyphs.
  checkWidth_ = 52 / 4;
  checkHeight_ = 39 / 3;
}

TUclApplication::~TUclApplication() {
  if (instanceLock_ >= 0) ::close(instanceLock_);
}

bool TUclApplication::ThemesAvailable() { return UclThemeLibraryLoaded() && UclThemeActive(); }

void TUclApplication::SetThemesEnabled(bool value) {
  // Enabling is refused unless themes are available; disabling is always accepted.
  if (value && !ThemesAvailable()) return;
  if (value == themesEnabled_) return;
  themesEnabled_ = value;
  // At design time or without the theme library only the flag changes.
  if (ComponentState().Contains(csDesigning) || !UclThemeLibraryLoaded()) return;
  if (Application != nullptr && Application->MainForm() != nullptr &&
      Application->MainForm()->HandleAllocated())
    SendMessage(Application->MainForm()->Handle(), WM_THEMECHANGED, 0, 0);
  // When disabling with ThemesOwnControlsOnly, the application properties are left as they were.
  if (value)
    UclSetThemeAppProperties(3);
  else if (!ThemesOwnControlsOnly)
    UclSetThemeAppProperties(0);
  RefreshForms();
}

namespace {

// Depth-first: each windowed child is told after its own children. The control passed in is not
// told here.
void SendThemeChanged(TWinControl* control) {
  for (Integer i = 0; i < control->ControlCount(); ++i) {
    if (auto* child = dynamic_cast<TWinControl*>(control->Controls(i))) {
      SendThemeChanged(child);
      if (child->HandleAllocated()) SendMessage(child->Handle(), WM_THEMECHANGED, 0, 0);
    }
  }
}

}  // namespace

void TUclApplication::RefreshForms() {
  if (Screen == nullptr) return;
  for (Integer i = 0; i < Screen->FormCount(); ++i) {
    TForm* form = Screen->Forms(i);
    // Hidden forms are skipped. The library message reaches the form's controls by broadcast, and
    // the system one reaches windowed descendants, then the form unless ThemesOwnControlsOnly.
    if (!form->Visible()) continue;
    TMessage m{};
    m.Msg = CM_UCLTHEMECHANGED;
    form->Broadcast(m);
    SendThemeChanged(form);
    if (!ThemesOwnControlsOnly && form->HandleAllocated())
      SendMessage(form->Handle(), WM_THEMECHANGED, 0, 0);
  }
}

void TUclApplication::SetLogFileName(const std::string& name) {
  std::string n = name;
  bool blank = true;
  for (char c : n)
    if (c != ' ') blank = false;
  // An empty or all-blank name becomes the program path with ".LOG"; a name without a real
  // extension gets ".LOG" appended.
  if (blank) n = ChangeFileExt(programPath_, ".LOG");
  std::string ext = ExtractFileExt(NormalizePathDelims(n));
  bool extBlank = true;
  for (std::size_t i = 1; i < ext.size(); ++i)
    if (ext[i] != ' ') extBlank = false;
  if (extBlank) {
    if (!ext.empty()) n.resize(n.size() - ext.size());
    n += ".LOG";
  }
  // Any prefix other than ppFixed keeps only the file name and moves it to the prefix folder. E.g.
  // "/opt/x/tool" with ppSystem gives the config folder plus "tool.LOG".
  if (LogPathPrefix != ppFixed) n = UclPathPrefix(LogPathPrefix) + ExtractFileName(NormalizePathDelims(n));
  logFileName_ = n;
}

TUclApplication* UclApplication() {
  auto& app = GlobalApplication();
  if (!app) app = std::make_unique<TUclApplication>();
  return app.get();
}

void UclFinalize() {
  UclFreeThemeManager();
  GlobalApplication().reset();
  UclReleaseThemeLibrary();
}

Integer UclDisplayColorDepth() {
  HDC dc = GetDC(0);
  if (dc == 0) return 0;
  // Depth is planes times bits per pixel, e.g. 1 × 24 = 24; 0 when no screen DC is obtained.
  const Integer depth = GetDeviceCaps(dc, PLANES) * GetDeviceCaps(dc, BITSPIXEL);
  ReleaseDC(0, dc);
  return depth;
}

// Built once, on the first call.
const TUclPlatformInfo& UclPlatformInfo() {
  static const TUclPlatformInfo info;
  return info;
}
