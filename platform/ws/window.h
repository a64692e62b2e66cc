// Windows: classes, creation and destruction, the window tree (parent, owner,
// z-order), styles, bounds, visibility, enabled state, text, properties,
// window procedures, subclassing and per-window message hooks.
//
// Handles come from a registry: every function refuses a handle that is 0,
// unknown or stale (it returns 0/false/an empty value and does nothing).
// All functions may be called from any thread; window procedures run on the
// thread that created the window (SendMessage marshals, see message.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/ws/winmsg.h"
#include "platform/ws/wintypes.h"

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
  // Not part of the message as windows see it: the character the display
  // reported with a key-down (Windows-1252, 0 when none), whether the display
  // decided it (then 0 means the key makes no character, rather than "ask the
  // US layout"), and the number of the input event, which TranslateMessage
  // and the consumed-key check use.
  Byte keyChar = 0;
  bool keyCharFromDisplay = false;
  DWORD inputSerial = 0;
  // Input the display fed in, still waiting in the queue: it is taken after
  // every posted message, and a key's window (hwnd 0 until then) is the
  // focus as of when it is taken. Cleared once the message is taken.
  bool displayInput = false;
  // For the mouse: the top-level window the display reported it on and
  // the point there, in that window's client coordinates as it happened;
  // the window it goes to is settled again as it is taken (the capture
  // then, else the window under that point), wherever the window moved
  // meanwhile.
  HWND displayTop = 0;
  POINT displayPt;
  // A release of Alt that was pressed and let go alone: in the display's
  // order nothing came between (no other key, no click, nothing the
  // display took for itself). DefWindowProc opens the menu bar on it.
  bool altAlone = false;
  // A key-up the display saw while another program held the keyboard
  // (InputKeyLetGoElsewhere): taken to no window, it only lets go of the
  // key in the key state.
  bool letGoElsewhere = false;
};

struct WNDCLASS {
  UINT style = 0;
  WNDPROC lpfnWndProc = nullptr;
  HINSTANCE hInstance = 0;
  HCURSOR hCursor = 0;
  HBRUSH hbrBackground = 0;
  std::string lpszClassName;
};

struct CREATESTRUCT {
  LONG_PTR lpCreateParams = 0;
  HINSTANCE hInstance = 0;
  HMENU hMenu = 0;
  HWND hwndParent = 0;
  Integer cy = 0;
  Integer cx = 0;
  Integer y = 0;
  Integer x = 0;
  DWORD style = 0;
  std::string lpszName;
  std::string lpszClass;
  DWORD dwExStyle = 0;
};

// Position used for "let the system choose" in CreateWindowEx.
constexpr Integer CW_USEDEFAULT = static_cast<Integer>(0x80000000u);

// The largest width or height of a top-level window: its backing image is
// width x height x 4 bytes, and beyond this it would not fit in memory (or
// in the graphics library's limits). Larger sizes are clamped, with a line
// on stderr saying so.
constexpr Integer kMaxTopLevelSide = 8192;

// ---- Classes -----------------------------------------------------------------
// Registers a class; false when the name is taken or the procedure missing.
// Class names compare case-insensitively.
bool RegisterClass(const WNDCLASS& wc);
bool UnregisterClass(const std::string& className);
bool GetClassInfo(const std::string& className, WNDCLASS* out);
std::string GetClassName(HWND hwnd);

// ---- Creation and destruction -------------------------------------------------
// Sends WM_NCCREATE (0 answer: creation fails), WM_NCCALCSIZE, WM_CREATE (-1
// answer: creation fails and the window is destroyed), WM_SIZE and WM_MOVE.
// A window with WS_CHILD needs a parent; without WS_CHILD `parent` is its owner.
// `menuOrId` is the child id for child windows.
HWND CreateWindowEx(DWORD exStyle, const std::string& className, const std::string& text,
                    DWORD style, Integer x, Integer y, Integer width, Integer height,
                    HWND parent, HMENU menuOrId, HINSTANCE instance, LONG_PTR param);
// Destroys the window, its owned windows and its children: WM_DESTROY goes to
// the window before its children, WM_NCDESTROY after them. Focus, capture,
// timers, the caret and pending messages of the window go with it.
bool DestroyWindow(HWND hwnd);
bool IsWindow(HWND hwnd);
// Number of live windows (tests use it to see that nothing stays behind).
size_t WindowCount();

// ---- Procedures, subclassing and hooks ---------------------------------------------
// The default answers: WM_CLOSE destroys, WM_SYSCOMMAND closes, minimises and
// restores, Alt+F4 asks to close, and Alt let go alone (MSG::altAlone)
// sends WM_SYSCOMMAND(SC_KEYMENU, 0) to the top-level window.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Calls `proc` with the message (the way a subclass calls the procedure it
// replaced). A null `proc` calls DefWindowProc.
LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

LONG_PTR GetWindowLongPtr(HWND hwnd, Integer index);
// Returns the previous value. GWLP_WNDPROC takes a WNDPROC cast to LONG_PTR
// (subclassing); GWL_STYLE/GWL_EXSTYLE send WM_STYLECHANGING/WM_STYLECHANGED.
LONG_PTR SetWindowLongPtr(HWND hwnd, Integer index, LONG_PTR value);

// A hook sees every message that reaches the window's procedure through
// SendMessage or DispatchMessage. `before` runs first (newest hook first); when
// it answers true the message is taken: the procedure is not called and
// `result` is the answer. `after` runs once the procedure has answered (oldest
// hook first) and may change the result. A hook may be removed at any time,
// also from inside a hook call: it is not called again from that moment.
using TWindowHookBefore = std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT& result)>;
using TWindowHookAfter = std::function<void(HWND, UINT, WPARAM, LPARAM, LRESULT& result)>;
// Returns an id (> 0), 0 for a refused handle.
Integer AddWindowHook(HWND hwnd, TWindowHookBefore before, TWindowHookAfter after);
bool RemoveWindowHook(HWND hwnd, Integer hookId);

// Named properties of a window (removed when the window goes).
bool SetProp(HWND hwnd, const std::string& name, LONG_PTR value);
LONG_PTR GetProp(HWND hwnd, const std::string& name);
LONG_PTR RemoveProp(HWND hwnd, const std::string& name);

// ---- Tree ---------------------------------------------------------------------------
HWND GetParent(HWND hwnd);  // the parent of a child, else the owner
// Moves a child under another parent (0 makes it a top-level window owned by
// nobody). Returns the previous parent.
HWND SetParent(HWND hwnd, HWND newParent);
HWND GetWindow(HWND hwnd, UINT relation);
HWND GetAncestor(HWND hwnd, UINT flags);
HWND GetTopWindow(HWND parent);  // 0: the topmost top-level window
bool IsChild(HWND parent, HWND hwnd);
// Children in z-order from the top. With parent 0: the top-level windows.
std::vector<HWND> GetChildWindows(HWND parent);
HWND GetDlgItem(HWND dlg, Integer id);
Integer GetDlgCtrlID(HWND hwnd);

// ---- State ---------------------------------------------------------------------------
bool ShowWindow(HWND hwnd, Integer cmd);  // answers whether it was visible before
bool IsWindowVisible(HWND hwnd);          // itself and every ancestor visible
bool EnableWindow(HWND hwnd, bool enable);  // answers whether it was disabled before
bool IsWindowEnabled(HWND hwnd);
bool IsIconic(HWND hwnd);
bool IsZoomed(HWND hwnd);
bool SetWindowText(HWND hwnd, const std::string& text);
std::string GetWindowText(HWND hwnd);

// The picture the desktop shows for a top-level window (task bar, window
// switcher, title bar): pixels 0xAARRGGBB, rows top first, alpha not
// premultiplied. An empty image removes the icon.
struct TWindowIconImage {
  Integer width = 0;
  Integer height = 0;
  std::vector<uint32_t> argb;  // width * height pixels
};
// Hands the icon of a top-level window to the display; false for a child
// window or a refused handle, or for an image whose pixel count does not
// match its size. The display does not keep it across a window's re-creation.
bool SetWindowIcon(HWND hwnd, const TWindowIconImage& icon);
// Whether a top-level window has an entry in the desktop's taskbar and
// pager (it has one when created). False for a child window or a refused
// handle. Like the icon, it is not kept across a window's re-creation.
bool SetWindowTaskbarEntry(HWND hwnd, bool shown);
// Asks the desktop to draw the user's attention to a top-level window (its
// taskbar entry flashes) or stops asking. False for a child window or a
// refused handle.
bool SetWindowAttention(HWND hwnd, bool demand);
Integer GetWindowTextLength(HWND hwnd);

// ---- Geometry ------------------------------------------------------------------------
// Window rectangle in screen coordinates.
bool GetWindowRect(HWND hwnd, RECT* rect);
// Client rectangle: (0, 0, client width, client height).
bool GetClientRect(HWND hwnd, RECT* rect);
bool SetWindowPos(HWND hwnd, HWND insertAfter, Integer x, Integer y, Integer cx, Integer cy,
                  UINT flags);
bool MoveWindow(HWND hwnd, Integer x, Integer y, Integer width, Integer height, bool repaint);
// Shows `bar`, a child of the top-level window `top`, in a strip above top's
// client area, as wide as the window and as high as the bar is now: the
// client area, and so client coordinates, start below it (the bar sits at
// client y = -height). The strip follows the window's width. 0 removes it.
// False when `top` is not a top-level window or `bar` not its child.
bool SetMenuBarWindow(HWND top, HWND bar);
bool BringWindowToTop(HWND hwnd);
bool ClientToScreen(HWND hwnd, POINT* pt);
bool ScreenToClient(HWND hwnd, POINT* pt);
// Converts points from one window's client coordinates to another's (0 =
// screen). Returns the x offset in the low word and y in the high word.
Integer MapWindowPoints(HWND from, HWND to, POINT* points, UINT count);
// The deepest visible, enabled-or-not child of `parent` containing the client
// point; `parent` itself when no child does, 0 when outside.
HWND ChildWindowFromPoint(HWND parent, POINT clientPt);
// The visible window under a screen point (deepest child).
HWND WindowFromPoint(POINT screenPt);
Integer GetSystemMetrics(Integer index);
