// Keyboard, focus, activation, mouse capture, cursors and the input that
// display backends feed in.
#pragma once

#include <string>

#include "platform/ws/window.h"

// ---- Keyboard state --------------------------------------------------------
// High bit (negative) while the key is down as of the last input message
// taken from the queue; low bit toggles with each press (Caps Lock state).
SHORT GetKeyState(Integer vk);
// The state as the display reports it now.
SHORT GetAsyncKeyState(Integer vk);

// ---- Focus and activation --------------------------------------------------
// Sends WM_KILLFOCUS (wParam = the window gaining focus) to the old focus and
// WM_SETFOCUS (wParam = the window losing it) to the new one, activating its
// top-level window first. A window that is disabled (or inside a disabled
// parent) is refused. 0 removes
// the focus. Answers the previous focus.
HWND SetFocus(HWND hwnd);
HWND GetFocus();
// WM_NCACTIVATE/WM_ACTIVATE(WA_INACTIVE, new) to the old, then (WA_ACTIVE, old)
// to the new top-level window; focus moves into the new one when it had it last.
HWND SetActiveWindow(HWND hwnd);
HWND GetActiveWindow();
// Whether the user works with this program: it has an active window and
// the display has not reported its keyboard focus gone to another program.
bool ApplicationActive();
// Activates the window and has the display bring it in front of every
// other program's windows (TDisplayBackend::BringTopLevelForward), even when
// it is the active window already.
bool SetForegroundWindow(HWND hwnd);
HWND GetForegroundWindow();

// ---- Dialog navigation -------------------------------------------------------
// The next (or previous) visible, enabled WS_TABSTOP window within `dlg`,
// walking the descendants in creation order and wrapping around.
HWND GetNextDlgTabItem(HWND dlg, HWND current, bool previous);
// The keyboard handling of a dialog for a message taken from the queue: Tab and
// Shift+Tab move the focus unless the focused control asks for them
// (WM_GETDLGCODE), Alt+letter (or a letter when the control wants no chars)
// focuses the control whose text carries "&letter" and clicks buttons.
// Answers true when the message was used up.
bool IsDialogMessage(HWND dlg, MSG* msg);

// ---- Mouse -----------------------------------------------------------------
HWND SetCapture(HWND hwnd);
bool ReleaseCapture();
HWND GetCapture();
bool GetCursorPos(POINT* pt);
bool SetCursorPos(Integer x, Integer y);
UINT GetDoubleClickTime();
// Asks for one WM_MOUSELEAVE when the pointer next leaves the window.
bool TrackMouseLeave(HWND hwnd);
bool SetDoubleClickTime(UINT ms);

// ---- Cursors ---------------------------------------------------------------
// Shapes a display can show.
enum class TCursorShape : Byte {
  Arrow, IBeam, Wait, Cross, UpArrow, SizeNWSE, SizeNESW, SizeWE, SizeNS, SizeAll,
  No, Hand, AppStarting, Help, Drag, DragCopy, MultiDrag, NoDrop, Hidden
};
// The handle of a standard cursor (IDC_*), 0 for an unknown id.
HCURSOR LoadCursor(HINSTANCE instance, UINT id);
// A cursor by name ("DRAG", "DRAGCOPY", "MULTIDRAG", "NODROP", or one made
// by RegisterCursor); 0 when unknown.
HCURSOR LoadCursorByName(const std::string& name);
HCURSOR RegisterCursor(const std::string& name, TCursorShape shape);
// Shows the cursor over the window under the pointer; answers the previous one.
HCURSOR SetCursor(HCURSOR cursor);
HCURSOR GetCursor();
TCursorShape CursorShapeOf(HCURSOR cursor);

// ---- Input from the display -------------------------------------------------
// Backends (and tests on the headless backend) feed input through these. They
// queue messages for the thread of the target window; nothing is handled here.
// A key's window is not chosen here: it goes to the focus as of when it is
// taken from the queue, after the input before it was handled, and posted
// messages are taken before queued input (keys typed ahead follow the focus
// the keys and clicks before them set). A click or a move in a window's own
// area likewise goes to the window holding the mouse as of when it is
// taken, else to the window under it then, at the point where it landed in
// the top-level window when it happened (a window moved since changes
// nothing).
// `ch` is the Windows-1252 character the display made for a key-down (0: none;
// TranslateMessage then uses the US layout). Repeated key-downs have `repeat`.
void InputKey(Word vk, bool down, Byte ch = 0, bool repeat = false);
// The same for a display that works characters out itself (its layout, dead
// keys, compose, input method): `ch` is the key-down's character and 0 means
// it makes none, so the US layout is never consulted. Ctrl+key (without Alt)
// still makes its control character.
void InputKeyChar(Word vk, bool down, Byte ch, bool repeat = false);
// A key let go while another program held the keyboard (a window switcher
// brought up by Alt+Tab): its release went there, and is told when the
// keyboard comes back. The key is let go in the key state in its turn,
// after the input queued before it, and no window hears of it, since a
// release acts (Space let go on a button clicks it); Alt so let go opens no
// menu.
void InputKeyLetGoElsewhere(Word vk);
// Button 0 left, 1 right, 2 middle; `pt` in the top-level window's client
// coordinates (negative y: on its menu strip, see TTopLevelInfo).
void InputMouseButton(HWND topLevel, POINT pt, Integer button, bool down);
void InputMouseMove(HWND topLevel, POINT pt);
// `delta` in steps of WHEEL_DELTA (positive: away from the user).
void InputMouseWheel(HWND topLevel, POINT pt, Integer delta);
// The display moved/resized a top-level window (its rectangle, screen
// coordinates).
void InputWindowMoved(HWND topLevel, const RECT& screenRect);
// Part of a top-level window needs showing again (the backing image is intact).
void InputExpose(HWND topLevel, const RECT& area);
void InputFocusChanged(HWND topLevel, bool gained);
// The display used the keys or the pointer for something of its own while
// keys were held (a window manager's Alt+drag or Alt+Tab), or lets go of a
// key whose release will not come (the keyboard went to another window):
// Alt let go after this was used with something, and opens no menu.
void InputTakenByDisplay();
// The close button: WM_SYSCOMMAND(SC_CLOSE) is posted.
void InputCloseRequest(HWND topLevel);
void InputMinimized(HWND topLevel, bool minimized);
// The display's settings (its resources: fonts, dots per inch, themes)
// changed: WM_SETTINGCHANGE is posted to the calling thread's queue (hwnd 0).
void InputSettingsChanged();
