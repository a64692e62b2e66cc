// Shared state of the window system (private to platform/ws).
//
// One recursive mutex guards everything here. It is never held while a window
// procedure, hook, timer callback or backend call runs: code collects what it
// needs under the lock, lets go, then calls out.
#pragma once

#include <cairo.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ws/backend.h"
#include "platform/ws/handles.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"
#include "platform/ws/regions.h"
#include "platform/ws/window.h"

class TDisplayBackend;

namespace ws {

struct THook {
  Integer id = 0;
  TWindowHookBefore before;
  TWindowHookAfter after;
  bool removed = false;
};

struct TScrollBar {
  Integer min = 0;
  Integer max = 0;
  UINT page = 0;
  Integer pos = 0;
  Integer trackPos = 0;
  bool shown = false;
  bool keepShown = false;  // SIF_DISABLENOSCROLL
  bool tracking = false;
};

struct TWnd {
  HWND handle = 0;
  std::string className;
  UINT classStyle = 0;
  HCURSOR classCursor = 0;
  HBRUSH classBrush = 0;
  WNDPROC proc = nullptr;
  std::thread::id thread;
  HWND parent = 0;  // for children
  HWND owner = 0;   // for top-level windows
  std::vector<HWND> children;  // z-order, front() is the top
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect;        // window rectangle: parent client coordinates (top-level: screen)
  RECT client;      // client rectangle relative to the window rectangle's top-left
  // Top-level: the child shown in the strip above the client area (a menu
  // bar), 0 for none. Its rectangle lies above client y = 0, so the client
  // area starts below it; the image covers the whole window rectangle.
  HWND band = 0;
  std::string text;
  Integer id = 0;
  LONG_PTR userData = 0;
  HINSTANCE instance = 0;
  std::map<std::string, LONG_PTR> props;
  std::vector<THook> hooks;
  Integer hookCalls = 0;  // hook calls running; removal waits for 0 to erase
  TRegion update;         // client coordinates; empty: nothing to paint
  bool erasePending = false;
  bool ncPending = false;
  TScrollBar hbar;
  TScrollBar vbar;
  cairo_surface_t* backing = nullptr;  // top-level windows only
  bool destroying = false;
  bool iconic = false;
  bool zoomed = false;
  RECT restoreRect;     // window rectangle before maximising
  HWND lastFocus = 0;   // top-level: the focus it had when it was last active
  uint64_t createSeq = 0;
  Integer modalDepth = 0;  // >0 while a modal loop runs for this window
  bool modalEnded = false;
  Integer modalCode = 0;
  bool IsChild() const { return (style & WS_CHILD) != 0; }
};

struct TClass {
  WNDCLASS wc;
};

struct TSentCall {
  HWND hwnd = 0;
  UINT msg = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  bool done = false;
};

struct TTimer {
  HWND hwnd = 0;
  UINT_PTR id = 0;
  UINT interval = 0;
  Int64 due = 0;
  TIMERPROC proc = nullptr;
};

struct TQueue {
  std::thread::id thread;
  std::condition_variable_any cv;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<TSentCall>> sent;
  bool quit = false;
  Integer quitCode = 0;
  std::vector<TTimer> timers;
  UINT_PTR nextTimerId = 0x7F00;
  Integer inSend = 0;
  Integer modalDepth = 0;
  DWORD dispatchingKeySerial = 0;  // key-down being dispatched
  bool dispatchingAltAlone = false;  // the release being dispatched is MSG::altAlone
  DWORD consumedKeySerial = 0;
};

struct TCursor {
  std::string name;
  TCursorShape shape = TCursorShape::Arrow;
};

struct TCaret {
  HWND hwnd = 0;
  HBITMAP bitmap = 0;
  Integer width = 0;
  Integer height = 0;
  // A bitmap caret's pixels as XOR masks for the backing image (0x00RRGGBB),
  // rows top down, width x height; copied at creation so the application may
  // free the bitmap. Empty for solid and gray carets.
  std::vector<uint32_t> shape;
  POINT pos;
  Integer hideCount = 1;
  bool blinkOn = true;  // phase of the blink
  bool drawn = false;   // inverted on the backing image now
  RECT drawnRect;       // top-level client coordinates of the drawn caret
  POINT drawnOrigin;    // where the caret's top-left corner was, same coordinates
  HWND drawnTop = 0;
  Int64 nextBlink = 0;
};

struct TState {
  std::recursive_mutex lock;
  THandleTable<TWnd> windows;
  std::map<std::string, TClass> classes;  // key: upper-cased name
  std::map<std::thread::id, std::unique_ptr<TQueue>> queues;
  std::vector<HWND> topLevels;  // z-order, front() is the top
  std::map<std::string, UINT> registeredMessages;
  UINT nextRegistered = WM_REGISTERED_FIRST;
  uint64_t createSeq = 0;
  Integer nextHookId = 1;

  HWND focus = 0;
  HWND active = 0;
  bool focusAway = false;  // the display's keyboard focus went to another program
  HWND capture = 0;
  Byte keyState[256] = {};
  Byte asyncKeyState[256] = {};
  DWORD inputSerial = 0;
  // Alt went down (no Ctrl held: AltGr is no Alt) and, in the order the
  // display reported input, nothing else happened since; set and cleared
  // as input is queued, not as it is taken, since only the display's order
  // says what came between.
  bool altAlone = false;
  POINT cursorPos;
  HWND mouseWindow = 0;  // window under the pointer at the last move
  HWND trackLeave = 0;   // wants WM_MOUSELEAVE when the pointer leaves it
  // Double-click synthesis.
  DWORD lastClickTime = 0;
  POINT lastClickPt;
  HWND lastClickWnd = 0;
  Integer lastClickButton = -1;
  bool lastWasDouble = false;
  UINT doubleClickTime = 500;

  THandleTable<TCursor> cursors;
  std::map<UINT, HCURSOR> standardCursors;
  std::map<std::string, HCURSOR> namedCursors;
  HCURSOR currentCursor = 0;

  std::map<std::thread::id, TCaret> carets;
  UINT caretBlinkTime = 530;

  std::unique_ptr<TDisplayBackend> backend;
  std::thread::id backendThread;
};

TState& S();
using Guard = std::unique_lock<std::recursive_mutex>;

// Window lookup (lock held).
TWnd* W(HWND hwnd);
// The queue of a thread, made on first use (lock held).
TQueue& QueueOf(std::thread::id thread);
TQueue& MyQueue();
void WakeQueue(TQueue& q);

// Calls the window procedure through the hook chain (no lock held).
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Geometry helpers (lock held).
HWND TopLevelOf(HWND hwnd);
// Client origin of `hwnd` in its top-level window's client coordinates.
POINT ClientOriginInTop(HWND hwnd);
// Client origin in screen coordinates.
POINT ClientOriginOnScreen(HWND hwnd);
// The visible part of the window's client area in its top-level's client
// coordinates (clipped by every ancestor); empty when not showing.
RECT VisibleClientInTop(HWND hwnd);
bool IsShowing(HWND hwnd);
void RecalcClient(TWnd& w);
RECT ClientRectOf(const TWnd& w);
RECT Intersect(const RECT& a, const RECT& b);
RECT Union(const RECT& a, const RECT& b);
RECT Offset(const RECT& r, Integer dx, Integer dy);
bool PtIn(const RECT& r, POINT p);

// Painting (lock held).
void InvalidateLocked(HWND hwnd, const RECT* rect, bool erase, bool children);
// The same for an area given as a region (client coordinates).
void InvalidateRegionLocked(HWND hwnd, const TRegion& area, bool erase, bool children);
// All of the window drawn again: its frame, client area and children, and a
// top-level window's menu strip (after its image was made anew).
void InvalidateWholeLocked(HWND hwnd);
void EnsureBacking(TWnd& top);
void PresentArea(HWND top, const RECT& area);  // schedules a present
void FlushPresents();                           // no lock held
bool AnyPaintPending(std::thread::id thread);
HWND FindPaintWindow(std::thread::id thread, HWND filter);
void DrawNonClient(HWND hwnd);  // scroll bars and borders onto the backing image

// Caret (lock held).
void CaretHideForPaint(HWND hwnd);
void CaretRestoreAfterPaint(HWND hwnd);
void CaretForget(HWND hwnd);
Int64 CaretNextBlink(std::thread::id thread);
void CaretBlinkIfDue(std::thread::id thread, Int64 now);

// Timers and input (lock held).
void RemoveWindowTimers(HWND hwnd);
void ForgetWindowInput(HWND hwnd);
void PurgeMessagesFor(HWND hwnd);
void UpdateKeyStateFromMessage(const MSG& m);
// Keyboard and mouse messages (the ones the display makes).
bool IsInputMessage(UINT msg);
// Input to the window is shut off: its top-level window is disabled, as the
// windows under a modal one are. That covers every child, the menu strip too.
bool InputBlocked(HWND hwnd);
// What becomes of an input message queued for a window whose input was shut
// off after it was queued: keys go to the focus when that may take them (the
// user typed ahead into the window that came up), anything else is dropped.
// Answers false when the message is to be dropped.
bool RedirectBlockedInput(MSG& m);
// What a queued message becomes as it is taken from `thread`'s queue (or
// looked at there): a key the display fed in goes to the focus as of now,
// which the handling of the keys before it has set, or to the active window
// when nothing has the focus (so keys typed ahead land where they would
// have landed typed slowly, whatever moved the focus in between); then
// RedirectBlockedInput. Answers false when the message is to be dropped (a
// key press no window of the thread can take). Changes only `m`.
bool RouteQueuedMessage(MSG& m, std::thread::id thread);

// Scroll bars (lock held).
LRESULT ScrollBarHitTest(TWnd& w, POINT clientOfWindowPt);
// Default handling of clicks on a window's scroll bars (no lock held).
void ScrollBarMouse(HWND hwnd, UINT msg, LRESULT hit, POINT screenPt);
bool ScrollBarTracking(HWND hwnd);

// Converts a message call into a send from another thread when needed.
LRESULT SendMessageImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Backend.
TDisplayBackend* BackendIfAny();
TTopLevelInfo TopLevelInfoOf(const TWnd& w);

}  // namespace ws
