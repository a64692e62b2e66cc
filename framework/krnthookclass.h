// Watching a windowed control's messages: one hook per (manager, control),
// kept in a program-wide list.
//
// A hook sees every message that reaches the control's window before the
// control's own procedure does (BeforeMessage, which may take it) and after
// (AfterMessage). The window system's per-window hooks carry it, so hooks on
// one window chain and unchain in any order without disturbing each other
// or the window's own procedure.
//
// When the control's window is re-created (a property only a new window can
// take, such as a form's border style), the hook drops the old window and
// asks the hook list, through the list's hidden window, to hook the new one
// once the message loop runs again (message KRN_RELOADHOOK).
//
// Everything here runs on the GUI thread.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/gui/controls.h"
#include "platform/ws/broadcast.h"

// Posted to the hook list's window: "the window of hook number wParam was
// re-created; hook the new one".
constexpr UINT KRN_RELOADHOOK = 45558;

using TKRNHookMessageEvent = std::function<void(TMessage& Msg, bool& Handled)>;

class TKRNHookClass : public TPersistent {
 public:
  // REQUIRES: called through TKRNHookList::Add, which owns the hook.
  TKRNHookClass(TComponent* manager, TWinControl* control, bool useClientHandle, Integer id);
  ~TKRNHookClass() override;  // unhooks
  TKRNHookClass(const TKRNHookClass&) = delete;
  TKRNHookClass& operator=(const TKRNHookClass&) = delete;

  // Called after the control's procedure answered (not when BeforeMessage
  // took the message); may change Msg.Result, which becomes the answer.
  TKRNHookMessageEvent AfterMessage;
  TNotifyEvent OnReloadHook;
  // Called first; setting Handled takes the message with Msg.Result as the
  // answer, and the control's procedure never sees it.
  TKRNHookMessageEvent BeforeMessage;
  TNotifyEvent BeforeReload;

  // Installs the hook on the control's window (made when needed). Nothing
  // without a control or a manager, or when already installed.
  void Hook();
  // Takes the hook off its window; the control's procedure stays as it was.
  void Unhook();
  // Unhook, then hook the control's current window.
  void Rehook();
  // BeforeReload, Hook, OnReloadHook; nothing once the manager is going.
  void Reload();

  TWinControl* Control() const { return control_; }
  TComponent* Manager() const { return manager_; }
  bool UseClientHandle() const { return useClientHandle_; }
  // The window the hook is installed on; 0 while none.
  HWND HookedWindow() const { return window_; }
  Integer Id() const { return id_; }

 private:
  friend class TKRNHookList;
  HWND FindHandle();
  bool Before(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void After(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result);
  void WindowDestroyed();
  // Called inside a catch handler when BeforeMessage or AfterMessage raised.
  void FailedInEvent();

  // A message between Before and After; `taken` when BeforeMessage took it.
  struct Frame {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
    bool taken;
    bool recreating;  // WM_DESTROY of a window that is being re-created
  };

  TComponent* manager_;   // nullptr once the manager has gone
  TWinControl* control_;  // nullptr once the control has gone
  bool useClientHandle_;
  Integer id_;            // unique in the program, never reused
  // Invariant: window_ != 0 exactly when hookId_ != 0 (installed).
  HWND window_ = 0;
  Integer hookId_ = 0;
  std::vector<Frame> frames_;  // messages in progress, innermost last
};

// The program-wide list of hooks, with a hidden window of its own that
// re-installs hooks whose windows were re-created.
class TKRNHookList {
 public:
  TKRNHookList() = default;
  ~TKRNHookList();  // frees every hook, last first
  TKRNHookList(const TKRNHookList&) = delete;
  TKRNHookList& operator=(const TKRNHookList&) = delete;

  // Creates a hook of `manager` on `control` (not yet installed) and keeps
  // it; the list owns it.
  TKRNHookClass* Add(TComponent* manager, TWinControl* control, bool useClientHandle);
  // Unhooks and frees every hook of `manager`, last first.
  void RemoveManager(TComponent* manager);
  // Forgets `control` in every hook on it (the control is going); those
  // hooks stay in the list but do nothing.
  void ControlRemoved(TWinControl* control);

  Integer Count() const { return static_cast<Integer>(hooks_.size()); }
  TKRNHookClass* Items(Integer index) const { return hooks_.at(static_cast<size_t>(index)).get(); }
  // The hook with that number, or nullptr.
  TKRNHookClass* Find(Integer id) const;

  // The hidden window, made when missing (also after the window system
  // dropped it).
  HWND Window();
  // Asks for hook `id` to be reloaded once the queued messages are handled.
  void PostReload(Integer id);

 private:
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void ReloadHook(Integer id);
  void RetryPending();

  std::vector<std::unique_ptr<TKRNHookClass>> hooks_;  // in creation order
  std::vector<Integer> pending_;  // hooks waiting for their control's new window
  HWND window_ = 0;
  Integer nextId_ = 1;
};

// The program's hook list, made on first use and freed at exit.
TKRNHookList& KRNHookList();
