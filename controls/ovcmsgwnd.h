// A hidden window that takes messages for an object that is not a control
// (the timer pool's timer, the controller's posted notices). The window is
// made on first use and made again when the window system has destroyed it
// (a test tearing down every window, say).
#pragma once

#include <functional>

#include "platform/gui/controls.h"

class TOvcMessageWindow {
 public:
  // `handler` answers true when it took the message; the rest go to the
  // window system's default processing. An exception escaping the handler
  // goes to the application's exception handler, never out of the window
  // procedure.
  explicit TOvcMessageWindow(std::function<bool(TMessage&)> handler);
  ~TOvcMessageWindow();
  TOvcMessageWindow(const TOvcMessageWindow&) = delete;
  TOvcMessageWindow& operator=(const TOvcMessageWindow&) = delete;

  // The window, made when missing.
  HWND Handle();
  bool HandleAllocated() const;
  // Destroys the window (pending messages and timers go with it).
  void Release();

 private:
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  std::function<bool(TMessage&)> handler_;
  HWND handle_ = 0;
};

// Reports the exception being handled (call inside a catch block) to the
// application, or drops it when there is none.
void OvcHandleException(TObject* sender);
