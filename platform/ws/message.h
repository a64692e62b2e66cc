// Message queues and loops: one queue per thread that owns windows (made on
// first use), posted and sent messages, retrieval with filters, translation of
// keys into characters, dispatch, registered message numbers, quit, modal
// loops and timers.
//
// Retrieval order: sent messages (handled inside the call, never returned),
// posted and input messages in arrival order, then the quit request, then a
// WM_PAINT for a window with a pending update area, then due WM_TIMERs.
#pragma once

#include <functional>
#include <string>

#include "platform/ws/window.h"

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

// From any thread. Wakes the loop of the window's thread. hwnd 0 posts to the
// calling thread's queue. False for a refused handle.
bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Posts to the queue of the current thread (with no window).
bool PostThreadMessage(UINT msg, WPARAM wParam, LPARAM lParam);
// Calls the window's procedure on the calling thread, or, for a window of
// another thread, queues the call there and waits for its answer while
// handling messages sent to the calling thread. 0 for a refused handle or a
// window destroyed before it answered.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// True while the current thread handles a message sent from another thread.
bool InSendMessage();

// Waits for a message for `hwnd` (0: any window of this thread, and thread
// messages) in [filterMin, filterMax] (both 0: all). Answers false for WM_QUIT.
bool GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// Like GetMessage without waiting; PM_REMOVE takes the message off the queue,
// PM_NOREMOVE leaves it (a WM_PAINT or WM_TIMER is then produced again).
bool PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags);
// Takes the first posted or input message of the current thread's queue for
// which `match` answers true out of the queue, leaving every other message in
// its place (a loop that polls for one key must not lose the others).
// Answers whether one was taken; it goes to *msg when msg is given. `match`
// runs with the window system locked: it may only look at the message.
bool RemoveQueuedMessage(MSG* msg, const std::function<bool(const MSG&)>& match);
// Blocks until a message of any kind is available (or `timeoutMs` passes;
// negative: no limit). Answers whether one is.
bool WaitMessage(Int64 timeoutMs = -1);
// Makes WM_CHAR (or WM_SYSCHAR with Alt) from a key-down, put first in the
// queue; nothing for a key-down that was consumed (ConsumeKeyMessage) or that
// makes no character. Answers whether a character was made.
bool TranslateMessage(const MSG* msg);
// Calls the procedure of msg->hwnd (WM_TIMER with a callback calls the
// callback instead) and answers its result.
LRESULT DispatchMessage(const MSG* msg);
// Marks the key-down being handled as consumed: its character message is
// taken back out of the queue, or never made when TranslateMessage comes after.
void ConsumeKeyMessage(const MSG* keyDown);
// Marks the key-down currently being dispatched on this thread as consumed.
void ConsumeCurrentKeyMessage();

// The same name (case-insensitive) always gives the same number, from
// WM_REGISTERED_FIRST on; 0 for an empty name.
UINT RegisterWindowMessage(const std::string& name);

// Asks the current thread's loop to end: GetMessage answers WM_QUIT once the
// posted messages are gone.
void PostQuitMessage(Integer exitCode);

// Runs a loop for `hwnd` until EndModalLoop(hwnd), WM_QUIT (which is posted
// again for the outer loop) or the window's destruction. The window's owner
// chain is disabled for the duration and enabled again afterwards; loops nest.
// Answers the code given to EndModalLoop (0 otherwise).
Integer RunModalLoop(HWND hwnd);
void EndModalLoop(HWND hwnd, Integer code);
// Depth of nested modal loops on this thread.
Integer ModalLoopDepth();

// Timers. With hwnd, `id` names the timer (set again: restarted); without,
// a new id is made and answered. 0 when refused. A callback, when given, is
// called by DispatchMessage instead of the window procedure. Interval at least 1 ms.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT intervalMs, TIMERPROC proc);
bool KillTimer(HWND hwnd, UINT_PTR id);
