// The component library's base component, its global application object,
// the shared timer pool, the settings control, and the path helpers they use.
//
// The application object exists once per process (UclApplication()). It
// records whether another copy of the program is running: the first copy
// holds an advisory lock on a file in $XDG_RUNTIME_DIR named after the
// upper-cased program name, for as long as it runs; a later copy finds the
// lock taken. The lock is never waited on.
//
// Path prefixes: ppWindows and ppSystem stand for the user's configuration
// folder ($XDG_CONFIG_HOME/quorvel, else ~/.config/quorvel), ppProgram for the
// program folder, ppFixed for none (the name is used as it is).
//
// GUI thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gui/forms.h"
#include "platform/rtl/classes.h"

// Placeholder of the published "About" property; it has no behaviour.
struct TUclAboutVar {};

// Base of the library's components: a change event that stays quiet while an
// update is in progress.
class TUclCustomComponent : public TComponent {
 public:
  explicit TUclCustomComponent(TComponent* owner) : TComponent(owner) {}

  TUclAboutVar About;
  TNotifyEvent OnChange;

  // Calls OnChange unless an update is in progress.
  virtual void Changed();
  void BeginUpdate() { updating_ = true; }
  // Ends the update; with `notify` calls Changed at once.
  void EndUpdate(bool notify);
  bool Updating() const { return updating_; }
  // True from construction on (the library's "created" mark).
  bool Created() const { return created_; }

 private:
  bool updating_ = false;
  bool created_ = true;
};

enum TUclPathPrefix { ppWindows, ppSystem, ppProgram, ppFixed };

// The folder for `prefix`, with or without a trailing "/"; "" for ppFixed.
std::string UclPathPrefix(TUclPathPrefix prefix, bool trailingDelimiter = true);
// The user's configuration folder for the program (see above), with "/".
std::string UclConfigFolder();

// A source size fitted into `target` by the smaller scale factor, placed at
// the target's top-left corner. An empty source gives an empty rectangle there.
RECT UclProportionalFit(Integer sourceWidth, Integer sourceHeight, const RECT& target);

// ---- timer pool ----------------------------------------------------------------------

using TUclTimerPoolEvent = std::function<void(TObject* Sender, Word Ident, Integer Counter)>;

// One pooled timer. Fires on every Divisor-th tick of the pool.
struct TUclTimerEntry {
  bool Enabled = true;
  Word Ident = 0;
  Integer Divisor = 1;   // > 0
  Integer Count = 0;     // firings so far (wraps to 0 past the maximum)
  Integer MaxCount = 0;  // firing stops once Count reaches it; 0 = no limit
  // Own handler, called with the target; takes precedence over the target's callback.
  std::function<void(TComponent* target)> Handler;
  TComponent* Target = nullptr;
  TUclTimerPoolEvent TargetCallback;
};

class TUclTimerPool : public TUclCustomComponent {
 public:
  explicit TUclTimerPool(TComponent* owner);
  ~TUclTimerPool() override;

  // 1 to 65535 ms. Changes only while loading or designing.
  Word MinInterval() const { return minInterval_; }
  void SetMinInterval(Word value);
  TUclTimerPoolEvent OnTimer;

  std::vector<TUclTimerEntry>& Entries() { return entries_; }
  Integer ActiveCount() const;
  // Starts or stops the platform timer; starting with no enabled entry
  // leaves the pool inactive. Raises EOutOfResources "Not enough timers
  // available" when the window system refuses the timer.
  void SetActive(bool active);
  bool Active() const { return active_; }
  // Ticks are skipped while set.
  bool UpdateFlag = false;
  Integer TickCounter() const { return tick_; }
  // The hidden window whose timer messages drive the pool (0 before the first start).
  HWND WindowHandle() const { return window_; }

 private:
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void Tick();

  Word minInterval_ = 1000;
  std::vector<TUclTimerEntry> entries_;
  HWND window_ = 0;
  Integer tick_ = 1;  // 1..2147483647, then wraps to 0
  bool active_ = false;
  bool inTick_ = false;
};

class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};

// ---- settings control -------------------------------------------------------------------

enum TUclIniTarget { itIniFile, itRegistry, itAuto };
enum TUclRegRootKey { rpClassesRoot, rpCurrentUser, rpLocalMachine, rpUsers, rpCurrentConfig, rpDynData };

class TUclIniCtrl : public TUclCustomComponent {
 public:
  explicit TUclIniCtrl(TComponent* owner) : TUclCustomComponent(owner) {}

  bool AlphaCounter() const { return alphaCounter_; }
  // Turning it on lowers MaxEntries to 26 when larger.
  void SetAlphaCounter(bool value);
  bool Common = true;
  const std::string& IniFile() const { return iniFile_; }
  // A name whose extension is empty or blank gets ".INI".
  void SetIniFile(const std::string& value);
  TUclPathPrefix IniPrefix = ppWindows;
  Byte MaxEntries() const { return maxEntries_; }
  // Values above 26 are ignored while AlphaCounter is on.
  void SetMaxEntries(Byte value);
  bool NetUser() const { return netUser_; }
  // Turning it on sets User to the logged-on user's name.
  void SetNetUser(bool value);
  std::string User;
  std::string RegPath;
  TUclRegRootKey RegRoot = rpCurrentUser;
  TUclIniTarget Target() const { return target_; }
  void SetTarget(TUclIniTarget value);
  // The target in use: itAuto counts as itRegistry.
  TUclIniTarget InternalTarget() const { return internalTarget_; }
  bool Encoded = false;

 private:
  bool alphaCounter_ = false;
  std::string iniFile_;
  Byte maxEntries_ = 16;
  bool netUser_ = false;
  TUclIniTarget target_ = itAuto;
  TUclIniTarget internalTarget_ = itRegistry;
};

// The logged-on user's name (at most 63 characters), "(Unknown)" when unknown.
std::string UclLoggedOnUser();

// ---- application object ------------------------------------------------------------------

class TUclApplication : public TComponent {
 public:
  // `programPath` names the program for the single-instance mark (the
  // running executable when empty).
  explicit TUclApplication(const std::string& programPath = "");
  ~TUclApplication() override;

  bool ThemesEnabled() const { return themesEnabled_; }
  // Can become true only while themes are available; sends the theme-changed
  // message and refreshes every visible form.
  void SetThemesEnabled(bool value);
  bool ThemesOwnControlsOnly = false;
  // The theme library is loaded and reports themes active.
  static bool ThemesAvailable();
  // ThemesEnabled and availability together.
  bool ThemesActive() const { return themesEnabled_ && ThemesAvailable(); }
  // ThemesEnabled := availability.
  void ResetThemes() { SetThemesEnabled(ThemesAvailable()); }
  // Sends the theme messages through every visible form.
  void RefreshForms();

  Byte TransitionDelay = 3;
  TColor LastColor = static_cast<TColor>(0x1FFFFFFF);
  Byte Options = 0x36;
  std::string MaskText = "#tdl";
  Byte EditMode = 1;
  bool UpdateFlag = false;
  Cardinal UpdateCounter = 0;

  TUclIniCtrl* IniCtrl() const { return iniCtrl_.get(); }
  TUclTimerPool* TimerPool() const { return timerPool_.get(); }
  bool PreviousInstance() const { return previousInstance_; }

  TUclPathPrefix LogPathPrefix = ppProgram;
  const std::string& LogFileName() const { return logFileName_; }
  // An empty name is the program path with ".LOG"; an empty extension gets
  // ".LOG"; then the prefix folder replaces the name's folder (not for ppFixed).
  void SetLogFileName(const std::string& name);
  Cardinal LogMaxSize = 0xFFFFFFFF;

  Int64 PerformanceFrequency() const { return frequency_; }
  Integer CheckWidth() const { return checkWidth_; }
  Integer CheckHeight() const { return checkHeight_; }

 private:
  std::string programPath_;
  bool themesEnabled_ = true;
  std::unique_ptr<TUclIniCtrl> iniCtrl_;
  std::unique_ptr<TUclTimerPool> timerPool_;
  bool previousInstance_ = false;
  int instanceLock_ = -1;  // descriptor holding the single-instance lock, -1 when none
  std::string logFileName_;
  Int64 frequency_ = 0;
  Integer checkWidth_ = 0;
  Integer checkHeight_ = 0;
};

// The process's application object, created on first use.
TUclApplication* UclApplication();
// Frees it (at shutdown; a later UclApplication() makes a new one).
void UclFinalize();

// Colour depth of the display: planes × bits per pixel.
Integer UclDisplayColorDepth();

// What the library knows of the platform it runs on, computed once. The
// version flags name releases of the system the library was written for and
// are all false here.
struct TUclPlatformInfo {
  bool Win9xMinorAbove9 = false;
  bool Win9xAtLeast490 = false;
  bool DesktopExtensionInstalled = false;
  bool NT50 = false;
  bool NT51 = false;
  Byte ProductType = 0;  // 1 workstation, 2 domain controller, 3 server; 0 unknown
};
const TUclPlatformInfo& UclPlatformInfo();

// The component message broadcast to a form's controls on a theme change.
inline constexpr UINT CM_UCLTHEMECHANGED = 45270;
