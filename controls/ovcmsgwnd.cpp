/*
 * Maps each hidden window's handle to its TOvcMessageWindow in one process-wide map, so the single
 * static window procedure can route messages to that object's handler. Handle registers the window
 * class once and creates a zero-size popup; Release removes the map entry before destroying the
 * window.
 */
#include "controls/ovcmsgwnd.h"

#include <map>

#include "platform/gui/forms.h"
#include "platform/ws/message.h"

namespace {

constexpr const char* kClassName = "TOvcMessageWindow";

std::map<HWND, TOvcMessageWindow*>& Windows() {
  static std::map<HWND, TOvcMessageWindow*> windows;
  return windows;
}

}  // namespace

void OvcHandleException(TObject* sender) {
  if (Application != nullptr) {
    Application->HandleException(sender);
  } else if (ControlHooks().handleException) {
    ControlHooks().handleException(sender);
  }
}

TOvcMessageWindow::TOvcMessageWindow(std::function<bool(TMessage&)> handler)
    : handler_(std::move(handler)) {}

TOvcMessageWindow::~TOvcMessageWindow() { Release(); }

bool TOvcMessageWindow::HandleAllocated() const { return handle_ != 0 && IsWindow(handle_); }

HWND TOvcMessageWindow::Handle() {
  if (HandleAllocated()) return handle_;
  // A stale handle, whose window the system already destroyed, leaves the map before a new window
  // replaces it.
  if (handle_ != 0) Windows().erase(handle_);
  WNDCLASS existing;
  if (!GetClassInfo(kClassName, &existing)) {
    WNDCLASS wc;
    wc.lpszClassName = kClassName;
    wc.lpfnWndProc = &TOvcMessageWindow::Proc;
    RegisterClass(wc);
  }
  handle_ = CreateWindowEx(0, kClassName, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  if (handle_ != 0) Windows()[handle_] = this;
  return handle_;
}

void TOvcMessageWindow::Release() {
  if (handle_ == 0) return;
  Windows().erase(handle_);
  if (IsWindow(handle_)) DestroyWindow(handle_);
  handle_ = 0;
}

LRESULT TOvcMessageWindow::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto it = Windows().find(hwnd);
  if (it != Windows().end() && it->second->handler_) {
    TMessage m{msg, wParam, lParam, 0};
    try {
      // Only a handler answering true has its Result returned; otherwise, or for an unmapped
      // handle, default processing runs.
      if (it->second->handler_(m)) return m.Result;
    } catch (...) {
      OvcHandleException(nullptr);
      return 0;
    }
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}
