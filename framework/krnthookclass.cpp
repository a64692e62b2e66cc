#include "framework/krnthookclass.h"

#include <cassert>

#include "platform/gui/forms.h"
#include "platform/ws/message.h"

namespace {

constexpr char kHookListClass[] = "KRNHookListWindow";
// The timer that retries reloads waiting for their control's new window. A
// timer rather than a re-posted message: a message that posts itself again
// would keep the message loop from ever running dry.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryMs = 50;

bool Going(const TComponent* c) { return c->ComponentState().Contains(csDestroying); }

bool ApplicationGoing() { return Application == nullptr || Going(Application); }

}  // namespace

// ---- TKRNHookClass -------------------------------------------------------------

TKRNHookClass::TKRNHookClass(TComponent* manager, TWinControl* control, bool useClientHandle,
                             Integer id)
    : manager_(manager), control_(control), useClientHandle_(useClientHandle), id_(id) {}

TKRNHookClass::~TKRNHookClass() { Unhook(); }

HWND TKRNHookClass::FindHandle() {
  // Forms here have no separate client window, so the client handle and the
  // window handle are one.
  if (!control_ || Going(control_)) return 0;
  return control_->Handle();
}

void TKRNHookClass::Hook() {
  if (hookId_ != 0 || !control_ || !manager_) return;
  HWND h = FindHandle();
  if (!h) return;
  hookId_ = AddWindowHook(
      h,
      [this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        return Before(hwnd, msg, wParam, lParam, result);
      },
      [this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
        After(hwnd, msg, wParam, lParam, result);
      });
  window_ = hookId_ != 0 ? h : 0;
  assert((window_ != 0) == (hookId_ != 0));
}

void TKRNHookClass::Unhook() {
  if (hookId_ != 0) RemoveWindowHook(window_, hookId_);
  hookId_ = 0;
  window_ = 0;
  // The window system calls no After of a removed hook.
  frames_.clear();
  assert(window_ == 0 && hookId_ == 0);
}

void TKRNHookClass::Rehook() {
  Unhook();
  Hook();
}

void TKRNHookClass::Reload() {
  if (!manager_ || Going(manager_)) return;
  if (BeforeReload) BeforeReload(this);
  Hook();
  if (OnReloadHook) OnReloadHook(this);
}

bool TKRNHookClass::Before(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  if (msg == WM_QUERYENDSESSION) {
    result = 1;
    return true;
  }
  try {
    if (!control_ || !manager_) {
      Unhook();
      return false;
    }
    if (msg == WM_DESTROY && !Going(control_)) {
      // The window is being re-created: let it go, then follow the new one.
      frames_.push_back({msg, wParam, lParam, false, true});
      return false;
    }
    TMessage m{msg, wParam, lParam, 0};
    bool handled = false;
    if (BeforeMessage) BeforeMessage(m, handled);
    if (handled) result = m.Result;
    // Unhooked from inside the event: no After will come for this message.
    if (hookId_ != 0) frames_.push_back({msg, wParam, lParam, handled, false});
    return handled;
  } catch (...) {
    FailedInEvent();
    return false;
  }
}

void TKRNHookClass::After(HWND, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  // A message another hook took before this one's Before ran has no frame.
  if (frames_.empty()) return;
  const Frame f = frames_.back();
  if (f.msg != msg || f.wParam != wParam || f.lParam != lParam) return;
  frames_.pop_back();
  try {
    if (f.recreating) {
      WindowDestroyed();
      return;
    }
    if (f.taken || !AfterMessage) return;
    TMessage m{msg, wParam, lParam, result};
    bool handled = false;
    AfterMessage(m, handled);
    result = m.Result;
  } catch (...) {
    FailedInEvent();
  }
}

void TKRNHookClass::FailedInEvent() {
  // A failing hook comes off its window so that it cannot fail again on
  // every message; the window's own procedure still answers. The error goes
  // to the application's handler like that of any other message handler.
  Unhook();
  if (Application) Application->HandleException(this);
}

void TKRNHookClass::WindowDestroyed() {
  Unhook();
  if (!ApplicationGoing()) KRNHookList().PostReload(id_);
}

// ---- TKRNHookList ----------------------------------------------------------------

TKRNHookList::~TKRNHookList() {
  // At exit the window system may already be gone: forget the windows
  // instead of unhooking from them.
  while (!hooks_.empty()) {
    hooks_.back()->hookId_ = 0;
    hooks_.back()->window_ = 0;
    hooks_.pop_back();
  }
}

TKRNHookClass* TKRNHookList::Add(TComponent* manager, TWinControl* control,
                                 bool useClientHandle) {
  hooks_.push_back(std::make_unique<TKRNHookClass>(manager, control, useClientHandle, nextId_++));
  return hooks_.back().get();
}

void TKRNHookList::RemoveManager(TComponent* manager) {
  for (size_t i = hooks_.size(); i-- > 0;)
    if (hooks_[i]->manager_ == manager) hooks_.erase(hooks_.begin() + static_cast<long>(i));
}

void TKRNHookList::ControlRemoved(TWinControl* control) {
  for (auto& h : hooks_)
    if (h->control_ == control) {
      h->Unhook();
      h->control_ = nullptr;
    }
}

TKRNHookClass* TKRNHookList::Find(Integer id) const {
  for (const auto& h : hooks_)
    if (h->id_ == id) return h.get();
  return nullptr;
}

HWND TKRNHookList::Window() {
  if (window_ != 0 && IsWindow(window_)) return window_;
  WNDCLASS wc;
  wc.lpfnWndProc = &TKRNHookList::WindowProc;
  wc.lpszClassName = kHookListClass;
  RegisterClass(wc);  // false when an earlier window registered it
  window_ = CreateWindowEx(0, kHookListClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  return window_;
}

void TKRNHookList::PostReload(Integer id) {
  PostMessage(Window(), KRN_RELOADHOOK, static_cast<WPARAM>(id), 0);
}

void TKRNHookList::ReloadHook(Integer id) {
  TKRNHookClass* h = Find(id);
  if (!h || !h->control_ || Going(h->control_)) return;
  if (h->control_->HandleAllocated()) {
    h->Reload();
  } else {
    pending_.push_back(id);
    SetTimer(Window(), kRetryTimer, kRetryMs, nullptr);
  }
}

void TKRNHookList::RetryPending() {
  KillTimer(window_, kRetryTimer);
  std::vector<Integer> ids;
  ids.swap(pending_);
  for (Integer id : ids) ReloadHook(id);
}

LRESULT TKRNHookList::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      return 1;
    case KRN_RELOADHOOK:
      try {
        KRNHookList().ReloadHook(static_cast<Integer>(wParam));
      } catch (...) {
        if (Application) Application->HandleException(nullptr);
      }
      return 0;
    case WM_TIMER:
      if (wParam == kRetryTimer) {
        try {
          KRNHookList().RetryPending();
        } catch (...) {
          if (Application) Application->HandleException(nullptr);
        }
        return 0;
      }
      break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

TKRNHookList& KRNHookList() {
  static TKRNHookList list;
  return list;
}
