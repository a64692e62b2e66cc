// The display behind the window system. Only top-level windows reach it; it
// shows their backing images and feeds input back through input.h.
//
// One backend is installed per process, before the first window is created
// (otherwise a display-less one is made on first use). The window system
// calls the backend on the thread that owns the window in question, and
// WaitEvents/Wake as described there.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ws/input.h"
#include "platform/ws/tray.h"
#include "platform/ws/window.h"

struct TTopLevelInfo {
  RECT screenRect;        // the window's rectangle on the screen: what its image covers
  POINT clientOffset;     // where the client area starts in it (below a menu strip)
  DWORD style = 0;
  DWORD exStyle = 0;
  HWND owner = 0;         // transient-for
  std::string title;      // Windows-1252
};

class TDisplayBackend {
 public:
  virtual ~TDisplayBackend() = default;
  TDisplayBackend() = default;
  TDisplayBackend(const TDisplayBackend&) = delete;
  TDisplayBackend& operator=(const TDisplayBackend&) = delete;

  virtual std::string Name() const = 0;
  virtual void CreateTopLevel(HWND hwnd, const TTopLevelInfo& info) = 0;
  virtual void DestroyTopLevel(HWND hwnd) = 0;
  // Shown or hidden; `minimized` for an iconic window.
  virtual void ShowTopLevel(HWND hwnd, bool visible, bool minimized) = 0;
  virtual void MoveTopLevel(HWND hwnd, const RECT& screenRect) = 0;
  // Title, styles (border kind, stay-on-top) or owner changed.
  virtual void UpdateTopLevel(HWND hwnd, const TTopLevelInfo& info) = 0;
  virtual void ActivateTopLevel(HWND hwnd) = 0;
  // The person asked for the window (SetForegroundWindow: the program
  // started again, a tray click): it comes in front of other programs'
  // windows and takes the keys, through the window manager where one runs,
  // whether or not the program already counts it as active. Displays
  // without other programs activate it.
  virtual void BringTopLevelForward(HWND hwnd) { ActivateTopLevel(hwnd); }
  // The window's icon (SetWindowIcon); displays that show none ignore it.
  virtual void SetTopLevelIcon(HWND, const TWindowIconImage&) {}
  // The window's entry in the taskbar and pager (SetWindowTaskbarEntry) and
  // its call for attention (SetWindowAttention); displays without them
  // ignore these.
  virtual void SetTopLevelTaskbarEntry(HWND, bool) {}
  virtual void SetTopLevelAttention(HWND, bool) {}
  // The desktop's tray (notification area): one icon per owner window,
  // whose clicks the display posts to the owner as `callback` messages
  // (tray.h). Displays without a tray answer false and keep no icon.
  virtual bool TrayAvailable() { return false; }
  virtual bool TrayAdd(HWND, const TTrayIcon&) { return false; }
  virtual bool TrayModify(HWND, const TTrayIcon&) { return false; }
  virtual bool TrayDelete(HWND) { return false; }
  // The backing image changed within `area` (image coordinates: the window
  // rectangle's top-left is 0,0).
  virtual void Present(HWND hwnd, const RECT& area) = 0;
  virtual void SetCursorShape(HWND hwnd, TCursorShape shape) = 0;
  virtual void GrabPointer(HWND hwnd, bool grab) = 0;

  // Feeds pending display events into the window system and waits up to
  // `timeoutMs` (negative: no limit; 0: no wait) for more, or until Wake.
  // Called only by the thread that installed the backend.
  virtual void WaitEvents(Int64 timeoutMs) = 0;
  // From any thread: makes a WaitEvents in progress return soon.
  virtual void Wake() = 0;

  virtual SIZE ScreenSize() const = 0;
  // Text of the clipboard (Windows-1252); false when none.
  virtual bool SetClipboardText(const std::string& text) = 0;
  virtual bool GetClipboardText(std::string* text) = 0;
  // The selection a display keeps beside the clipboard (select to copy,
  // middle click to paste); displays without one answer false.
  virtual bool SetSelectionText(const std::string&) { return false; }
  virtual bool GetSelectionText(std::string*) { return false; }
  virtual void Beep() {}
};

// WaitEvents and Wake for a backend with no event source of its own: a wait
// ends at the next Wake (or one that came before it) or when time is up.
class TWakeSignal {
 public:
  // A negative time waits for a Wake; zero does not wait.
  void Wait(Int64 timeoutMs);
  void Wake();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// Installs the backend; the calling thread becomes the one whose waits go
// through it. Replacing a backend while windows exist is refused (false).
bool InstallDisplayBackend(std::unique_ptr<TDisplayBackend> backend);
// Removes it when no windows are left (tests); false otherwise.
bool UninstallDisplayBackend();
// The installed backend; a display-less one is installed on first use.
TDisplayBackend& DisplayBackend();
// The clipboard text through the backend.
bool SetClipboardText(const std::string& text);
bool GetClipboardText(std::string* text);
// The display's selection text (Windows-1252); false when there is none or
// the display keeps no such selection.
bool SetSelectionText(const std::string& text);
bool GetSelectionText(std::string* text);
void MessageBeep(UINT type);
