// Binding of the platform's visual-styles library, loaded at run time so the
// program runs where it is missing (on this platform it always is: the
// binding then reports "not loaded" and every entry is null), and a reusable
// component that hooks the window procedure of its owner form on the window
// system's subclassing chain without disturbing other hooks.
//
// GUI thread only.
#pragma once

#include <array>
#include <string>

#include "complib/uclclass.h"
#include "platform/ws/window.h"

// The functions looked up in the visual-styles library, by name.
inline constexpr std::array<const char*, 31> kUclThemeFunctions = {
    "DrawThemeEdge", "DrawThemeBackground", "DrawThemeParentBackground", "DrawThemeText",
    "DrawThemeIcon", "OpenThemeData", "CloseThemeData", "IsThemeBackgroundPartiallyTransparent",
    "GetThemeBackgroundContentRect", "SetWindowTheme", "SetThemeAppProperties",
    "IsThemePartDefined", "GetThemeColor", "GetThemeMetric", "GetThemeString", "GetThemeBool",
    "GetThemeInt", "GetThemeEnumValue", "GetThemePosition", "GetThemeFont", "GetThemeRect",
    "GetThemeFilename", "GetThemeSysColor", "GetThemeSysColorBrush", "GetThemeSysBool",
    "IsThemeActive", "IsAppThemed", "GetWindowTheme", "EnableThemeDialogTexture",
    "IsThemeDialogTextureEnabled", "EnableTheming"};

// Loads the library once (later calls return at once); true when loaded.
bool UclLoadThemeLibrary();
// Releases the library and clears every entry.
void UclReleaseThemeLibrary();
bool UclThemeLibraryLoaded();
// The entry for kUclThemeFunctions[index]; null when the library or the function is missing.
void* UclThemeFunction(std::size_t index);
// The library's IsThemeActive, false when unbound.
bool UclThemeActive();
// The library's SetThemeAppProperties (flags 3 allows themed non-client
// areas and controls, 0 nothing); does nothing when unbound.
void UclSetThemeAppProperties(DWORD flags);

// A component that subclasses the window procedure of its owner form.
class TUclWndProcComponent : public TUclCustomComponent {
 public:
  explicit TUclWndProcComponent(TComponent* owner);
  ~TUclWndProcComponent() override;

  bool Enabled() const { return enabled_; }
  // Enabling hooks at once (outside design time unless EnabledAtDesignTime).
  void SetEnabled(bool value);
  bool EnabledAtDesignTime = false;
  bool Silent = false;
  bool HandleApplication = false;
  bool HandleMDIFrame = false;
  // 0 none, 1 MDI child, 2 MDI frame (from the owner form's style; always 0 here).
  Byte MDIKind() const { return mdiKind_; }

  // Installs the hook; true when hooked. Nothing happens (false) without a
  // target window, when already hooked, or at design time unless enabled there.
  bool Hook();
  // Puts the previous procedure back and frees the procedure slot.
  void Unhook();
  bool Hooked() const { return slot_ >= 0; }
  // The owner form's window, 0 without owner or handle.
  HWND TargetWindow() const;
  void Loaded() override;

 protected:
  // Handles one message of the hooked window; the base passes it on.
  virtual LRESULT MessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  // Whether to hook at all (true by default).
  virtual bool ShouldHook() const { return true; }
  // Calls the procedure the hook replaced.
  LRESULT CallPrevious(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

 private:
  template <int N>
  friend struct TUclProcSlot;
  static LRESULT Dispatch(int slot, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

  bool enabled_ = true;
  Byte mdiKind_ = 0;
  bool destroying_ = false;
  HWND target_ = 0;
  WNDPROC previous_ = nullptr;
  int slot_ = -1;  // index of the procedure instance in use, -1 when not hooked
};

// The hidden theme manager: reacts to the theme-changed message by switching
// themes off and on so that every form repaints themed.
class TUclXPThemeManager : public TUclWndProcComponent {
 public:
  using TUclWndProcComponent::TUclWndProcComponent;

 protected:
  LRESULT MessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) override;
};

// The process's theme manager (no owner), created on first use.
TUclXPThemeManager* UclThemeManager();
void UclFreeThemeManager();
