/*
 * Loads the visual-styles library at most once per binding and hooks owner-form window procedures
 * through a fixed pool of 32 procedure functions. The first query tries the load, then caches the
 * outcome and every looked-up entry; releasing resets the binding, so the next query tries again.
 * A hook takes the first free slot in gSlots and installs that slot's function from gProcs as the
 * window procedure. Dispatch routes each message by slot back to the component's virtual
 * MessageHandler, which by default forwards it to the saved previous procedure. The theme manager
 * is one such component, created on first request.
 */
#include "complib/uclthemes.h"

#include <memory>
#include <utility>

#include "platform/rtl/dynlib.h"
#include "platform/ws/message.h"

// ---- theme library binding ------------------------------------------------------------------

namespace {

struct TThemeBinding {
  bool Tried = false;
  bool Loaded = false;
  TLibHandle Module = nullptr;
  // One entry per name in kUclThemeFunctions, in the same order; a name the library lacks leaves
  // its entry null.
  std::array<void*, kUclThemeFunctions.size()> Entries{};
};

TThemeBinding& Binding() {
  static TThemeBinding binding;
  return binding;
}

}  // namespace

bool UclLoadThemeLibrary() {
  TThemeBinding& b = Binding();
  if (b.Tried) return b.Loaded;
  // Set on the first attempt whether or not the load succeeds, so a missing library is not looked
  // for again.
  b.Tried = true;
  b.Module = LoadLibrary("UxTheme.dll");
  b.Loaded = b.Module != nullptr;
  if (b.Loaded)
    for (std::size_t i = 0; i < kUclThemeFunctions.size(); ++i)
      b.Entries[i] = GetProcAddress(b.Module, kUclThemeFunctions[i]);
  return b.Loaded;
}

void UclReleaseThemeLibrary() {
  TThemeBinding& b = Binding();
  if (b.Module != nullptr) FreeLibrary(b.Module);
  // Also clears Tried, so the next query loads the library again.
  b = TThemeBinding{};
}

// Loads on demand rather than only reporting the current state.
bool UclThemeLibraryLoaded() { return UclLoadThemeLibrary(); }

void* UclThemeFunction(std::size_t index) {
  if (!UclLoadThemeLibrary() || index >= kUclThemeFunctions.size()) return nullptr;
  return Binding().Entries[index];
}

bool UclThemeActive() {
  using TIsThemeActive = int (*)();
  // Index 25 of kUclThemeFunctions is IsThemeActive.
  auto f = reinterpret_cast<TIsThemeActive>(UclThemeFunction(25));
  return f != nullptr && f() != 0;
}

void UclSetThemeAppProperties(DWORD flags) {
  using TSetProps = void (*)(DWORD);
  // Index 10 of kUclThemeFunctions is SetThemeAppProperties.
  if (auto f = reinterpret_cast<TSetProps>(UclThemeFunction(10))) f(flags);
}

// ---- window-procedure hook --------------------------------------------------------------------

namespace {

// Procedure instances: a window procedure is a plain function, so each hook
// takes one of a fixed set of functions that know their slot number.
constexpr int kSlots = 32;
std::array<TUclWndProcComponent*, kSlots> gSlots{};

}  // namespace

template <int N>
struct TUclProcSlot {
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    return TUclWndProcComponent::Dispatch(N, hwnd, msg, wParam, lParam);
  }
};

namespace {

template <int... N>
constexpr std::array<WNDPROC, sizeof...(N)> MakeProcs(std::integer_sequence<int, N...>) {
  // Each N is a separate instantiation, so gProcs[i] is a plain function with slot i built into
  // it.
  return {&TUclProcSlot<N>::Proc...};
}
const std::array<WNDPROC, kSlots> gProcs = MakeProcs(std::make_integer_sequence<int, kSlots>{});

}  // namespace

TUclWndProcComponent::TUclWndProcComponent(TComponent* owner) : TUclCustomComponent(owner) {}

TUclWndProcComponent::~TUclWndProcComponent() { Unhook(); }

LRESULT TUclWndProcComponent::Dispatch(int slot, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TUclWndProcComponent* c = gSlots[static_cast<std::size_t>(slot)];
  // A message that arrives for a slot already freed goes to the default window procedure.
  if (c == nullptr) return DefWindowProc(hwnd, msg, wParam, lParam);
  return c->MessageHandler(hwnd, msg, wParam, lParam);
}

HWND TUclWndProcComponent::TargetWindow() const {
  auto* form = dynamic_cast<TWinControl*>(Owner());
  if (form == nullptr || !form->HandleAllocated()) return 0;
  return form->Handle();
}

bool TUclWndProcComponent::Hook() {
  const HWND target = TargetWindow();
  if (target == 0 || Hooked() || !ShouldHook()) return false;
  if (ComponentState().Contains(csDesigning) && !EnabledAtDesignTime) return false;
  destroying_ = false;
  int slot = -1;
  for (int i = 0; i < kSlots; ++i)
    if (gSlots[static_cast<std::size_t>(i)] == nullptr) {
      slot = i;
      break;
    }
  // All 32 slots are held by live hooks.
  if (slot < 0) throw EOutOfResources("Not enough window procedure instances");
  gSlots[static_cast<std::size_t>(slot)] = this;
  slot_ = slot;
  target_ = target;
  previous_ = reinterpret_cast<WNDPROC>(GetWindowLongPtr(target, GWLP_WNDPROC));
  // A zero return when no previous procedure could be read counts as failure, and the slot is
  // released again.
  if (SetWindowLongPtr(target, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(gProcs[static_cast<std::size_t>(slot)])) == 0 &&
      previous_ == nullptr) {
    Unhook();
    return false;
  }
  return true;
}

void TUclWndProcComponent::Unhook() {
  if (slot_ >= 0) {
    // Only put the old procedure back while ours is the one installed: a
    // later subclass keeps calling us through its own saved pointer.
    if (target_ != 0 && IsWindow(target_) && previous_ != nullptr &&
        reinterpret_cast<WNDPROC>(GetWindowLongPtr(target_, GWLP_WNDPROC)) ==
            gProcs[static_cast<std::size_t>(slot_)])
      SetWindowLongPtr(target_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(previous_));
    gSlots[static_cast<std::size_t>(slot_)] = nullptr;
  }
  slot_ = -1;
  target_ = 0;
  previous_ = nullptr;
  Silent = false;
  destroying_ = false;
}

LRESULT TUclWndProcComponent::CallPrevious(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return CallWindowProc(previous_, hwnd, msg, wParam, lParam);
}

LRESULT TUclWndProcComponent::MessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // Once WM_DESTROY has been seen, every later message goes straight to the saved procedure.
  if (destroying_) return CallWindowProc(previous_, hwnd, msg, wParam, lParam);
  if (msg == WM_DESTROY) {
    destroying_ = true;
    // Copied first: Unhook clears previous_, and the destroy message must still reach the old
    // procedure.
    WNDPROC previous = previous_;
    if (mdiKind_ == 1) Unhook();
    return CallWindowProc(previous, hwnd, msg, wParam, lParam);
  }
  return CallPrevious(hwnd, msg, wParam, lParam);
}

void TUclWndProcComponent::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  if (value)
    Loaded();
  else
    Unhook();
}

void TUclWndProcComponent::Loaded() {
  TUclCustomComponent::Loaded();
  if (enabled_ && !Hooked() &&
      (!ComponentState().Contains(csDesigning) || EnabledAtDesignTime))
    Hook();
}

LRESULT TUclXPThemeManager::MessageHandler(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_CREATE) UclApplication()->ResetThemes();
  // Switching themes off and on makes the application apply the new theme; nothing happens while
  // themes are inactive.
  if (msg == WM_THEMECHANGED && UclApplication()->ThemesActive()) {
    UclApplication()->SetThemesEnabled(false);
    UclApplication()->SetThemesEnabled(true);
  }
  return TUclWndProcComponent::MessageHandler(hwnd, msg, wParam, lParam);
}

namespace {

std::unique_ptr<TUclXPThemeManager>& GlobalThemeManager() {
  static std::unique_ptr<TUclXPThemeManager> manager;
  return manager;
}

}  // namespace

TUclXPThemeManager* UclThemeManager() {
  auto& m = GlobalThemeManager();
  // Created with no owner; UclFreeThemeManager destroys it, and its destructor unhooks.
  if (!m) m = std::make_unique<TUclXPThemeManager>(nullptr);
  return m.get();
}

void UclFreeThemeManager() { GlobalThemeManager().reset(); }
