#include "platform/ws/input.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "platform/rtl/clock.h"
#include "platform/ws/backend.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/wsinternal.h"

namespace ws {

namespace {

// To `hwnd`'s thread; hwnd 0 queues the message to no window on the
// calling thread. Keys go with hwnd 0 to the thread of the window that
// holds the keyboard: their window is settled as they are taken
// (RouteQueuedMessage).
// Answers the message as queued (valid while the lock is held), null when
// its window is gone.
MSG* QueueInput(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, Byte ch = 0,
                bool chFromDisplay = false, std::thread::id keyThread = {},
                bool altAlone = false) {
  TWnd* w = hwnd ? W(hwnd) : nullptr;
  if (hwnd && !w) return nullptr;
  MSG m;
  m.displayInput = true;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  m.pt = S().cursorPos;
  m.keyChar = ch;
  m.keyCharFromDisplay = chFromDisplay;
  m.inputSerial = ++S().inputSerial;
  m.altAlone = altAlone;
  TQueue& q = QueueOf(w                            ? w->thread
                      : keyThread != std::thread::id{} ? keyThread
                                                       : std::this_thread::get_id());
  // Moves are merged: only the latest position of a run of moves matters.
  if (msg == WM_MOUSEMOVE && !q.posted.empty() && q.posted.back().message == WM_MOUSEMOVE &&
      q.posted.back().hwnd == hwnd) {
    q.posted.back() = m;
  } else {
    q.posted.push_back(m);
  }
  WakeQueue(q);
  return &q.posted.back();
}

WPARAM MouseKeyFlags() {
  WPARAM f = 0;
  const Byte* k = S().asyncKeyState;
  if (k[VK_LBUTTON] & 0x80) f |= MK_LBUTTON;
  if (k[VK_RBUTTON] & 0x80) f |= MK_RBUTTON;
  if (k[VK_MBUTTON] & 0x80) f |= MK_MBUTTON;
  if (k[VK_SHIFT] & 0x80) f |= MK_SHIFT;
  if (k[VK_CONTROL] & 0x80) f |= MK_CONTROL;
  return f;
}

LPARAM PackPoint(POINT p) {
  return MAKELONG(static_cast<Word>(static_cast<SHORT>(p.x)), static_cast<Word>(static_cast<SHORT>(p.y)));
}

void SetKey(Byte* state, Word vk, bool down, bool toggle) {
  if (vk > 255) return;
  if (down) {
    if (toggle) state[vk] ^= 1;
    state[vk] |= 0x80;
  } else {
    state[vk] &= static_cast<Byte>(~0x80);
  }
}

// The generic modifier follows its left and right keys.
Word GenericKey(Word vk) {
  switch (vk) {
    case VK_LSHIFT: case VK_RSHIFT: return VK_SHIFT;
    case VK_LCONTROL: case VK_RCONTROL: return VK_CONTROL;
    case VK_LMENU: case VK_RMENU: return VK_MENU;
    default: return vk;
  }
}

}  // namespace

void UpdateKeyStateFromMessage(const MSG& m) {
  Byte* k = S().keyState;
  switch (m.message) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      Word vk = static_cast<Word>(m.wParam);
      bool repeat = (m.lParam & KF_REPEAT_BIT) != 0;
      SetKey(k, vk, true, !repeat);
      break;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP:
      SetKey(k, static_cast<Word>(m.wParam), false, false);
      break;
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: SetKey(k, VK_LBUTTON, true, true); break;
    case WM_LBUTTONUP: SetKey(k, VK_LBUTTON, false, false); break;
    case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK: SetKey(k, VK_RBUTTON, true, true); break;
    case WM_RBUTTONUP: SetKey(k, VK_RBUTTON, false, false); break;
    case WM_MBUTTONDOWN: case WM_MBUTTONDBLCLK: SetKey(k, VK_MBUTTON, true, true); break;
    case WM_MBUTTONUP: SetKey(k, VK_MBUTTON, false, false); break;
    default: break;
  }
}

void ForgetWindowInput(HWND hwnd) {
  if (S().focus == hwnd) S().focus = 0;
  if (S().active == hwnd) S().active = 0;
  if (S().capture == hwnd) S().capture = 0;
  if (S().mouseWindow == hwnd) S().mouseWindow = 0;
  if (S().trackLeave == hwnd) S().trackLeave = 0;
  if (S().lastClickWnd == hwnd) S().lastClickWnd = 0;
  S().windows.ForEach([&](HWND, TWnd& w) {
    if (w.lastFocus == hwnd) w.lastFocus = 0;
  });
}

TDisplayBackend* BackendIfAny() { return S().backend.get(); }

bool IsInputMessage(UINT msg) {
  return (msg >= WM_KEYFIRST && msg <= WM_KEYLAST) || (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST) ||
         (msg >= WM_NCMOUSEMOVE && msg <= WM_NCLBUTTONDBLCLK);
}

bool InputBlocked(HWND hwnd) {
  TWnd* top = W(TopLevelOf(hwnd));
  return top && (top->style & WS_DISABLED);
}

bool RedirectBlockedInput(MSG& m) {
  if (!m.inputSerial || !IsInputMessage(m.message) || !InputBlocked(m.hwnd)) return true;
  bool key = m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST;
  HWND focus = S().focus;
  if (!key || !focus || InputBlocked(focus)) return false;
  m.hwnd = focus;
  return true;
}

bool RouteQueuedMouse(MSG& m);

bool RouteQueuedMessage(MSG& m, std::thread::id thread) {
  // Dropped, it still lets go of the key in the key state.
  if (m.displayInput && m.letGoElsewhere) return false;
  const bool stroke = m.message == WM_KEYDOWN || m.message == WM_KEYUP ||
                      m.message == WM_SYSKEYDOWN || m.message == WM_SYSKEYUP;
  if (m.displayInput && m.displayTop && !RouteQueuedMouse(m)) return false;
  if (m.displayInput && stroke) {
    HWND target = S().focus ? S().focus : S().active;
    TWnd* t = W(target);
    if (!t || t->destroying || t->thread != thread) target = 0;
    m.hwnd = target;
    // A key let go with nowhere to go is let go all the same: taken to no
    // window, it still lets go of the key in the key state.
    if (!target) return m.message == WM_KEYUP || m.message == WM_SYSKEYUP;
  }
  return RedirectBlockedInput(m);
}

}  // namespace ws

using namespace ws;

SHORT GetKeyState(Integer vk) {
  Guard g(S().lock);
  if (vk < 0 || vk > 255) return 0;
  Byte b = S().keyState[vk];
  return static_cast<SHORT>(((b & 0x80) ? 0x8000 : 0) | (b & 1));
}

SHORT GetAsyncKeyState(Integer vk) {
  Guard g(S().lock);
  if (vk < 0 || vk > 255) return 0;
  return static_cast<SHORT>((S().asyncKeyState[vk] & 0x80) ? 0x8000 : 0);
}

// ---- Focus and activation ----------------------------------------------------------

HWND SetFocus(HWND hwnd) {
  HWND old;
  {
    Guard g(S().lock);
    old = S().focus;
    if (hwnd) {
      TWnd* w = W(hwnd);
      if (!w || w->destroying) return 0;
      // A disabled window or one inside a disabled parent cannot have focus.
      for (TWnd* c = w; c; c = c->IsChild() ? W(c->parent) : nullptr)
        if (c->style & WS_DISABLED) return 0;
    }
    if (old == hwnd) return old;
  }
  if (hwnd) {
    HWND top = GetAncestor(hwnd, GA_ROOT);
    if (top && GetActiveWindow() != top) {
      SetActiveWindow(top);
      // Activation may have moved the focus already.
      Guard g(S().lock);
      if (S().focus == hwnd) return old;
      old = S().focus;
    }
  }
  {
    Guard g(S().lock);
    S().focus = hwnd;
    if (hwnd) {
      HWND top = TopLevelOf(hwnd);
      if (TWnd* t = W(top)) t->lastFocus = hwnd;
    }
  }
  if (old && IsWindow(old)) SendMessage(old, WM_KILLFOCUS, hwnd, 0);
  {
    Guard g(S().lock);
    // A handler of WM_KILLFOCUS may have moved the focus elsewhere.
    if (S().focus != hwnd) return old;
  }
  if (hwnd) SendMessage(hwnd, WM_SETFOCUS, old, 0);
  return old;
}

HWND GetFocus() {
  Guard g(S().lock);
  return S().focus;
}

HWND SetActiveWindow(HWND hwnd) {
  HWND old;
  HWND restoreFocus = 0;
  {
    Guard g(S().lock);
    if (hwnd) {
      hwnd = TopLevelOf(hwnd);
      TWnd* w = W(hwnd);
      if (!w || w->destroying) return 0;
    }
    old = S().active;
    if (old == hwnd) return old;
    S().active = hwnd;
    if (hwnd) {
      TWnd* w = W(hwnd);
      restoreFocus = (w->lastFocus && W(w->lastFocus)) ? w->lastFocus : hwnd;
    }
  }
  if (old && IsWindow(old)) {
    SendMessage(old, WM_NCACTIVATE, 0, 0);
    SendMessage(old, WM_ACTIVATE, WA_INACTIVE, hwnd);
    HWND f = GetFocus();
    if (f && (f == old || IsChild(old, f))) {
      Guard g(S().lock);
      if (TWnd* o = W(old)) o->lastFocus = f;
    }
  }
  if (hwnd) {
    {
      Guard g(S().lock);
      // Raise it (with the windows it owns kept above it by their own activation).
      TWnd* w = W(hwnd);
      if (w) {
        auto& list = S().topLevels;
        list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
        size_t pos = 0;
        if (!(w->exStyle & WS_EX_TOPMOST))
          while (pos < list.size() && W(list[pos]) && (W(list[pos])->exStyle & WS_EX_TOPMOST)) ++pos;
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(pos), hwnd);
        // Windows it owns stay above it (a dialog never falls behind its form).
        std::vector<HWND> owned;
        for (HWND t : list)
          if (t != hwnd && W(t) && W(t)->owner == hwnd) owned.push_back(t);
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
          TWnd* o = W(*it);
          if ((o->exStyle & WS_EX_TOPMOST) && !(w->exStyle & WS_EX_TOPMOST)) continue;
          list.erase(std::remove(list.begin(), list.end(), *it), list.end());
          auto at = std::find(list.begin(), list.end(), hwnd);
          list.insert(at, *it);
        }
      }
    }
    DisplayBackend().ActivateTopLevel(hwnd);
    SendMessage(hwnd, WM_NCACTIVATE, 1, 0);
    SendMessage(hwnd, WM_ACTIVATE, WA_ACTIVE, old);
    HWND f = GetFocus();
    if (GetActiveWindow() == hwnd && !(f == hwnd || IsChild(hwnd, f))) {
      if (!SetFocus(restoreFocus) && GetFocus() != restoreFocus) SetFocus(hwnd);
    }
  } else {
    HWND f = GetFocus();
    if (f) SetFocus(0);
  }
  return old;
}

HWND GetActiveWindow() {
  Guard g(S().lock);
  return S().active;
}

bool ApplicationActive() {
  Guard g(S().lock);
  return S().active != 0 && !S().focusAway;
}

bool SetForegroundWindow(HWND hwnd) {
  if (!IsWindow(hwnd)) return false;
  SetActiveWindow(hwnd);
  // The program's active window may lie under other programs' windows, which
  // its own activation knows nothing of: the display is asked each time.
  HWND top = GetAncestor(hwnd, GA_ROOT);
  if (top && GetActiveWindow() == top) DisplayBackend().BringTopLevelForward(top);
  return true;
}

HWND GetForegroundWindow() { return GetActiveWindow(); }

// ---- Dialog navigation -------------------------------------------------------------

namespace {

void CollectTabOrder(HWND h, std::vector<HWND>& out) {
  TWnd* w = W(h);
  if (!w) return;
  // Children in creation order (the order controls were placed in).
  std::vector<HWND> kids = w->children;
  std::sort(kids.begin(), kids.end(),
            [](HWND a, HWND b) { return W(a)->createSeq < W(b)->createSeq; });
  for (HWND c : kids) {
    out.push_back(c);
    CollectTabOrder(c, out);
  }
}

bool CanTabTo(HWND h) {
  TWnd* w = W(h);
  return w && (w->style & WS_TABSTOP) && !(w->style & WS_DISABLED) && IsShowing(h);
}

char Mnemonic(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
  }
  return 0;
}

}  // namespace

HWND GetNextDlgTabItem(HWND dlg, HWND current, bool previous) {
  Guard g(S().lock);
  if (!W(dlg)) return 0;
  std::vector<HWND> order;
  CollectTabOrder(dlg, order);
  if (order.empty()) return 0;
  if (previous) std::reverse(order.begin(), order.end());
  auto it = std::find(order.begin(), order.end(), current);
  size_t start = it == order.end() ? order.size() - 1 : static_cast<size_t>(it - order.begin());
  for (size_t i = 1; i <= order.size(); ++i) {
    HWND c = order[(start + i) % order.size()];
    if (CanTabTo(c)) return c;
  }
  return 0;
}

bool IsDialogMessage(HWND dlg, MSG* msg) {
  if (!msg || !IsWindow(dlg)) return false;
  if (msg->hwnd != dlg && !IsChild(dlg, msg->hwnd)) return false;
  HWND focus = GetFocus();
  LRESULT code = focus ? SendMessage(focus, WM_GETDLGCODE, msg->wParam,
                                     reinterpret_cast<LPARAM>(msg))
                       : 0;
  if (msg->message == WM_KEYDOWN && msg->wParam == VK_TAB) {
    if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) return false;
    bool back = GetKeyState(VK_SHIFT) < 0;
    HWND next = GetNextDlgTabItem(dlg, focus, back);
    if (next) SetFocus(next);
    ConsumeKeyMessage(msg);
    return true;
  }
  bool sysChar = msg->message == WM_SYSCHAR;
  bool plainChar = msg->message == WM_CHAR && !(code & (DLGC_WANTCHARS | DLGC_WANTALLKEYS));
  if ((sysChar || plainChar) && msg->wParam > 32) {
    char want = static_cast<char>(std::toupper(static_cast<int>(msg->wParam & 0xFF)));
    HWND target = 0;
    bool isStatic = false;
    {
      Guard g(S().lock);
      std::vector<HWND> order;
      CollectTabOrder(dlg, order);
      for (size_t i = 0; i < order.size() && !target; ++i) {
        TWnd* w = W(order[i]);
        if (!w || !IsShowing(order[i]) || Mnemonic(w->text) != want) continue;
        target = order[i];
      }
    }
    if (!target) return sysChar;  // an Alt+letter nobody owns is used up
    LRESULT tcode = SendMessage(target, WM_GETDLGCODE, 0, 0);
    isStatic = (tcode & DLGC_STATIC) != 0;
    if (isStatic) target = GetNextDlgTabItem(dlg, target, false);
    if (!target || !IsWindowEnabled(target)) return true;
    SetFocus(target);
    if (!isStatic && (tcode & (DLGC_BUTTON | DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)))
      SendMessage(target, BM_CLICK, 0, 0);
    return true;
  }
  return false;
}

// ---- Mouse -------------------------------------------------------------------------

HWND SetCapture(HWND hwnd) {
  HWND old;
  TDisplayBackend* backend = nullptr;
  HWND top = 0;
  {
    Guard g(S().lock);
    if (hwnd && !W(hwnd)) return 0;
    old = S().capture;
    S().capture = hwnd;
    backend = BackendIfAny();
    top = hwnd ? TopLevelOf(hwnd) : 0;
  }
  if (old && old != hwnd) SendMessage(old, WM_CAPTURECHANGED, 0, hwnd);
  if (backend && top) backend->GrabPointer(top, true);
  return old;
}

bool ReleaseCapture() {
  HWND old;
  TDisplayBackend* backend = nullptr;
  HWND top = 0;
  {
    Guard g(S().lock);
    old = S().capture;
    S().capture = 0;
    backend = BackendIfAny();
    top = old ? TopLevelOf(old) : 0;
  }
  if (old) SendMessage(old, WM_CAPTURECHANGED, 0, 0);
  if (backend && top) backend->GrabPointer(top, false);
  return true;
}

HWND GetCapture() {
  Guard g(S().lock);
  return S().capture;
}

bool GetCursorPos(POINT* pt) {
  Guard g(S().lock);
  if (!pt) return false;
  *pt = S().cursorPos;
  return true;
}

bool SetCursorPos(Integer x, Integer y) {
  Guard g(S().lock);
  S().cursorPos = POINT{x, y};
  return true;
}

bool TrackMouseLeave(HWND hwnd) {
  Guard g(S().lock);
  if (!W(hwnd)) return false;
  S().trackLeave = hwnd;
  return true;
}

UINT GetDoubleClickTime() {
  Guard g(S().lock);
  return S().doubleClickTime;
}

bool SetDoubleClickTime(UINT ms) {
  Guard g(S().lock);
  S().doubleClickTime = ms ? ms : 500;
  return true;
}

// ---- Cursors -------------------------------------------------------------------------

namespace {

struct TStd {
  UINT id;
  TCursorShape shape;
  const char* name;
};
const TStd kStd[] = {
    {IDC_ARROW, TCursorShape::Arrow, "ARROW"},     {IDC_IBEAM, TCursorShape::IBeam, "IBEAM"},
    {IDC_WAIT, TCursorShape::Wait, "WAIT"},        {IDC_CROSS, TCursorShape::Cross, "CROSS"},
    {IDC_UPARROW, TCursorShape::UpArrow, "UPARROW"},
    {IDC_SIZENWSE, TCursorShape::SizeNWSE, "SIZENWSE"},
    {IDC_SIZENESW, TCursorShape::SizeNESW, "SIZENESW"},
    {IDC_SIZEWE, TCursorShape::SizeWE, "SIZEWE"},  {IDC_SIZENS, TCursorShape::SizeNS, "SIZENS"},
    {IDC_SIZEALL, TCursorShape::SizeAll, "SIZEALL"}, {IDC_NO, TCursorShape::No, "NO"},
    {IDC_HAND, TCursorShape::Hand, "HAND"},
    {IDC_APPSTARTING, TCursorShape::AppStarting, "APPSTARTING"},
    {IDC_HELP, TCursorShape::Help, "HELP"},
};

void EnsureCursors() {
  if (!S().standardCursors.empty()) return;
  for (const TStd& s : kStd) {
    HCURSOR h = S().cursors.Add(std::make_unique<TCursor>(TCursor{s.name, s.shape}));
    S().standardCursors[s.id] = h;
    S().namedCursors[s.name] = h;
  }
  const std::pair<const char*, TCursorShape> drag[] = {{"DRAG", TCursorShape::Drag},
                                                       {"DRAGCOPY", TCursorShape::DragCopy},
                                                       {"MULTIDRAG", TCursorShape::MultiDrag},
                                                       {"NODROP", TCursorShape::NoDrop}};
  for (auto& [name, shape] : drag)
    S().namedCursors[name] = S().cursors.Add(std::make_unique<TCursor>(TCursor{name, shape}));
}

std::string UpperName(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

}  // namespace

HCURSOR LoadCursor(HINSTANCE instance, UINT id) {
  (void)instance;
  Guard g(S().lock);
  EnsureCursors();
  auto it = S().standardCursors.find(id);
  return it == S().standardCursors.end() ? 0 : it->second;
}

HCURSOR LoadCursorByName(const std::string& name) {
  Guard g(S().lock);
  EnsureCursors();
  auto it = S().namedCursors.find(UpperName(name));
  return it == S().namedCursors.end() ? 0 : it->second;
}

HCURSOR RegisterCursor(const std::string& name, TCursorShape shape) {
  Guard g(S().lock);
  EnsureCursors();
  std::string key = UpperName(name);
  auto it = S().namedCursors.find(key);
  if (it != S().namedCursors.end()) {
    if (TCursor* c = S().cursors.Find(it->second)) c->shape = shape;
    return it->second;
  }
  HCURSOR h = S().cursors.Add(std::make_unique<TCursor>(TCursor{key, shape}));
  S().namedCursors[key] = h;
  return h;
}

HCURSOR SetCursor(HCURSOR cursor) {
  HCURSOR old;
  TDisplayBackend* backend;
  HWND top = 0;
  TCursorShape shape = TCursorShape::Hidden;
  {
    Guard g(S().lock);
    old = S().currentCursor;
    if (cursor && !S().cursors.Find(cursor)) return old;
    S().currentCursor = cursor;
    if (old == cursor) return old;
    if (TCursor* c = S().cursors.Find(cursor)) shape = c->shape;
    backend = BackendIfAny();
    HWND over = S().capture ? S().capture : S().mouseWindow;
    top = over ? TopLevelOf(over) : S().active;
  }
  if (backend && top) backend->SetCursorShape(top, shape);
  return old;
}

HCURSOR GetCursor() {
  Guard g(S().lock);
  return S().currentCursor;
}

TCursorShape CursorShapeOf(HCURSOR cursor) {
  Guard g(S().lock);
  TCursor* c = S().cursors.Find(cursor);
  return c ? c->shape : TCursorShape::Hidden;
}

// ---- Input from the display ----------------------------------------------------------

namespace {

void QueueKey(Word vk, bool down, Byte ch, bool chFromDisplay, bool repeat,
              bool elsewhere = false) {
  // Only a release can have happened elsewhere.
  assert(!elsewhere || !down);
  Guard g(S().lock);
  Byte* async = S().asyncKeyState;
  bool wasDown = vk < 256 && (async[vk] & 0x80);
  SetKey(async, vk, down, false);
  Word generic = GenericKey(vk);
  if (generic != vk) SetKey(async, generic, down, false);
  vk = generic;
  // The key's window is not chosen now but as it is taken: the keys queued
  // before it may move the focus (Return going on to the next field, a
  // dialog opening or closing, a click on a button that shows another
  // page), and it goes where they leave it, as if typed slowly. Even with
  // no window holding the keyboard now (a dialog gone, the next not yet
  // active) it waits for the next one.
  HWND holder = S().focus ? S().focus : S().active;
  std::thread::id thread = W(holder) ? W(holder)->thread : std::this_thread::get_id();
  bool alt = (async[VK_MENU] & 0x80) != 0;
  bool ctrl = (async[VK_CONTROL] & 0x80) != 0;
  // Alt (without Ctrl) and F10 make system keys; with Ctrl held (AltGr is
  // Ctrl+Alt) even the Alt key itself is an ordinary one.
  bool sys = (alt && !ctrl) || vk == VK_F10 || (vk == VK_MENU && !ctrl);
  UINT msg = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  // Alt alone, pressed and let go, opens the menu bar; any other key
  // pressed meanwhile made it part of a combination (Alt+letter).
  bool altAlone = false;
  if (elsewhere)
    S().altAlone = false;
  else if (down && !repeat && !wasDown)
    S().altAlone = vk == VK_MENU && sys;
  else if (!down && vk == VK_MENU)
    altAlone = std::exchange(S().altAlone, false) && sys;
  LPARAM l = 1;  // repeat count
  if (alt) l |= KF_ALTDOWN_BIT;
  if (down && (repeat || wasDown)) l |= KF_REPEAT_BIT;
  if (!down) l |= KF_REPEAT_BIT | KF_UP_BIT;
  switch (vk) {
    case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END: case VK_PRIOR: case VK_NEXT:
    case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: case VK_DIVIDE:
      l |= KF_EXTENDED_BIT;
      break;
    default:
      break;
  }
  MSG* queued = QueueInput(0, msg, vk, l, down ? ch : 0, down && chFromDisplay, thread, altAlone);
  if (queued) queued->letGoElsewhere = elsewhere;
}

}  // namespace

void InputKey(Word vk, bool down, Byte ch, bool repeat) { QueueKey(vk, down, ch, false, repeat); }

void InputKeyChar(Word vk, bool down, Byte ch, bool repeat) { QueueKey(vk, down, ch, true, repeat); }

void InputKeyLetGoElsewhere(Word vk) { QueueKey(vk, false, 0, false, false, true); }

namespace {

// The window that gets a mouse message at a top-level client point, and the
// point in its client coordinates. Disabled windows pass nothing on.
HWND MouseTarget(HWND top, POINT pt, POINT* clientPt, bool* nonClient) {
  *nonClient = false;
  TWnd* t = W(top);
  if (!t) return 0;
  POINT screen{pt.x + t->rect.left + t->client.left, pt.y + t->rect.top + t->client.top};
  HWND target = S().capture;
  if (!target) {
    target = ChildWindowFromPoint(top, pt);
    if (!target) target = top;
    // Skip disabled windows: they do not take mouse input.
    for (TWnd* w = W(target); w && (w->style & WS_DISABLED); w = W(target)) {
      if (!w->IsChild()) return 0;
      target = w->parent;
    }
  }
  if (InputBlocked(target)) return 0;
  POINT o = ClientOriginOnScreen(target);
  *clientPt = POINT{screen.x - o.x, screen.y - o.y};
  TWnd* w = W(target);
  if (w && !S().capture && !PtIn(ClientRectOf(*w), *clientPt)) *nonClient = true;
  return target;
}

// A click on a window whose input is shut off, or the display giving it the
// keyboard, brings forward the window that holds the input instead: the
// active window, or else the front-most one that takes input (no lock held).
void RaiseInputHolder(HWND blocked) {
  HWND holder = 0;
  {
    Guard g(S().lock);
    TWnd* b = W(blocked);
    if (!b) return;
    auto takesInput = [&](HWND h) {
      TWnd* w = W(h);
      return w && h != blocked && !w->IsChild() && !w->destroying && w->thread == b->thread &&
             !(w->style & WS_DISABLED) && IsShowing(h);
    };
    if (takesInput(S().active)) {
      holder = S().active;
    } else {
      for (HWND t : S().topLevels) {
        // Drop-downs and hints never hold the input.
        const DWORD popupKind = WS_EX_TOOLWINDOW | WS_EX_TOPMOST;
        if (takesInput(t) && (W(t)->exStyle & popupKind) != popupKind) {
          holder = t;
          break;
        }
      }
    }
    if (!holder) {
      // A dialog of this window left minimised on its own (a taskbar can do
      // that): it comes back rather than leave its owner dead.
      for (HWND t : S().topLevels) {
        TWnd* w = W(t);
        if (!w || !w->iconic || !(w->style & WS_VISIBLE) || w->destroying ||
            (w->style & WS_DISABLED))
          continue;
        for (TWnd* o = W(w->owner); o; o = W(o->owner))
          if (o->handle == blocked) {
            holder = t;
            break;
          }
        if (holder) break;
      }
    }
  }
  if (!holder) return;
  if (IsIconic(holder)) ShowWindow(holder, SW_SHOWNOACTIVATE);
  // Already active: the display still has to raise it and give it the keys.
  if (SetActiveWindow(holder) == holder) DisplayBackend().ActivateTopLevel(holder);
}

}  // namespace

namespace ws {

// The click or move goes where it lands as of now, after the input before
// it was handled: that input may have taken the mouse (a press on the page
// holds it until its release) or let it go. Settled as the message was
// read, a click behind a press still waiting for its release would go to
// the pressed window, and the keys after the click would not follow it.
// The point stays where it landed in its window: rebuilt from the screen,
// a click taken after the window moved would land on a neighbour.
bool RouteQueuedMouse(MSG& m) {
  TWnd* t = W(m.displayTop);
  if (!t || t->destroying) return false;
  POINT client;
  bool nonClient = false;
  HWND target = MouseTarget(m.displayTop, m.displayPt, &client, &nonClient);
  if (!target) return false;
  // On a window's frame (its scroll bars) it stays as it was read: only
  // a window's own area takes client messages.
  if (target == m.hwnd || nonClient) return true;
  m.hwnd = target;
  m.lParam = PackPoint(client);
  // A double click is two clicks on one window.
  if (m.message == WM_LBUTTONDBLCLK) m.message = WM_LBUTTONDOWN;
  if (m.message == WM_RBUTTONDBLCLK) m.message = WM_RBUTTONDOWN;
  if (m.message == WM_MBUTTONDBLCLK) m.message = WM_MBUTTONDOWN;
  return true;
}

}  // namespace ws

namespace {

void SendSetCursor(HWND target, UINT mouseMsg, LRESULT hit) {
  // Hit testing and the cursor are the window's business; they are asked at
  // once when the message is queued (the class library only answers them).
  Guard g(S().lock);
  TWnd* w = W(target);
  if (!w) return;
  std::thread::id th = w->thread;
  if (th != std::this_thread::get_id()) return;
  g.unlock();
  SendMessage(target, WM_SETCURSOR, target, MAKELONG(static_cast<Word>(hit), static_cast<Word>(mouseMsg)));
}

}  // namespace

void InputMouseButton(HWND topLevel, POINT pt, Integer button, bool down) {
  HWND target;
  UINT msg;
  LPARAM l;
  WPARAM flags;
  bool nonClient;
  LRESULT hit = HTCLIENT;
  {
    Guard g(S().lock);
    TWnd* t = W(topLevel);
    if (!t || button < 0 || button > 2) return;
    POINT client;
    target = MouseTarget(topLevel, pt, &client, &nonClient);
    S().cursorPos = POINT{pt.x + t->rect.left + t->client.left, pt.y + t->rect.top + t->client.top};
    static const Word kVk[] = {VK_LBUTTON, VK_RBUTTON, VK_MBUTTON};
    SetKey(S().asyncKeyState, kVk[button], down, false);
    // Alt+click: Alt is not let go alone.
    if (down) S().altAlone = false;
    if (!target) {
      if (down && InputBlocked(topLevel)) {
        g.unlock();
        RaiseInputHolder(topLevel);
      }
      return;
    }
    static const UINT kDown[] = {WM_LBUTTONDOWN, WM_RBUTTONDOWN, WM_MBUTTONDOWN};
    static const UINT kUp[] = {WM_LBUTTONUP, WM_RBUTTONUP, WM_MBUTTONUP};
    static const UINT kDbl[] = {WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK, WM_MBUTTONDBLCLK};
    msg = down ? kDown[button] : kUp[button];
    if (down) {
      DWORD now = GetTickCount();
      POINT sp = S().cursorPos;
      bool dbl = !S().lastWasDouble && S().lastClickWnd == target &&
                 S().lastClickButton == button &&
                 now - S().lastClickTime <= S().doubleClickTime &&
                 std::abs(sp.x - S().lastClickPt.x) <= GetSystemMetrics(SM_CXDOUBLECLK) / 2 &&
                 std::abs(sp.y - S().lastClickPt.y) <= GetSystemMetrics(SM_CYDOUBLECLK) / 2 &&
                 (W(target)->classStyle & CS_DBLCLKS);
      if (dbl) msg = kDbl[button];
      S().lastWasDouble = dbl;
      S().lastClickWnd = target;
      S().lastClickButton = button;
      S().lastClickTime = now;
      S().lastClickPt = sp;
    }
    flags = MouseKeyFlags();
    if (nonClient) {
      POINT sp = S().cursorPos;
      l = PackPoint(sp);
    } else {
      l = PackPoint(client);
    }
  }
  if (!down && button == 0 && ScrollBarTracking(target)) {
    POINT sp;
    GetCursorPos(&sp);
    ScrollBarMouse(target, WM_LBUTTONUP, HTNOWHERE, sp);
    return;
  }
  if (nonClient) {
    hit = SendMessage(target, WM_NCHITTEST, 0, l);
    UINT ncMsg = msg == WM_LBUTTONDOWN   ? WM_NCLBUTTONDOWN
                 : msg == WM_LBUTTONUP   ? WM_NCLBUTTONUP
                 : msg == WM_LBUTTONDBLCLK ? WM_NCLBUTTONDBLCLK
                                          : 0;
    if (!ncMsg) return;
    Guard g(S().lock);
    QueueInput(target, ncMsg, static_cast<WPARAM>(hit), l);
    return;
  }
  if (down) {
    // A click activates the top-level window unless it asks otherwise.
    HWND top = GetAncestor(target, GA_ROOT);
    if (top && GetActiveWindow() != top) {
      LRESULT ma = SendMessage(target, WM_MOUSEACTIVATE, top, MAKELONG(static_cast<Word>(hit), static_cast<Word>(msg)));
      if (ma == MA_ACTIVATE || ma == MA_ACTIVATEANDEAT) SetActiveWindow(top);
      if (ma == MA_ACTIVATEANDEAT || ma == MA_NOACTIVATEANDEAT) return;
    }
    SendSetCursor(target, msg, hit);
  }
  Guard g(S().lock);
  if (MSG* queued = QueueInput(target, msg, flags, l)) {
    queued->displayTop = topLevel;
    queued->displayPt = pt;
  }
}

void InputMouseMove(HWND topLevel, POINT pt) {
  HWND target;
  LPARAM l;
  WPARAM flags;
  bool nonClient;
  {
    Guard g(S().lock);
    TWnd* t = W(topLevel);
    if (!t) return;
    POINT client;
    S().cursorPos = POINT{pt.x + t->rect.left + t->client.left, pt.y + t->rect.top + t->client.top};
    target = MouseTarget(topLevel, pt, &client, &nonClient);
    S().mouseWindow = target;
    if (S().trackLeave && S().trackLeave != target) {
      QueueInput(S().trackLeave, WM_MOUSELEAVE, 0, 0);
      S().trackLeave = 0;
    }
    if (!target) return;
    flags = MouseKeyFlags();
    l = nonClient ? PackPoint(S().cursorPos) : PackPoint(client);
  }
  if (ScrollBarTracking(target)) {
    POINT sp;
    GetCursorPos(&sp);
    ScrollBarMouse(target, WM_MOUSEMOVE, HTNOWHERE, sp);
    return;
  }
  LRESULT hit = HTCLIENT;
  if (nonClient) hit = SendMessage(target, WM_NCHITTEST, 0, l);
  SendSetCursor(target, WM_MOUSEMOVE, hit);
  Guard g(S().lock);
  MSG* queued = QueueInput(target, nonClient ? WM_NCMOUSEMOVE : WM_MOUSEMOVE,
                           nonClient ? static_cast<WPARAM>(hit) : flags, l);
  if (queued && !nonClient) {
    queued->displayTop = topLevel;
    queued->displayPt = pt;
  }
}

void InputMouseWheel(HWND topLevel, POINT pt, Integer delta) {
  Guard g(S().lock);
  TWnd* t = W(topLevel);
  if (!t) return;
  S().cursorPos = POINT{pt.x + t->rect.left + t->client.left, pt.y + t->rect.top + t->client.top};
  // The wheel goes to the focus, as keys do; not while the pointer is over a
  // window that takes no input.
  if (InputBlocked(topLevel)) return;
  HWND target = S().focus ? S().focus : topLevel;
  if (InputBlocked(target)) return;
  WPARAM w = MouseKeyFlags() | (static_cast<WPARAM>(static_cast<Word>(static_cast<SHORT>(delta))) << 16);
  QueueInput(target, WM_MOUSEWHEEL, w, PackPoint(S().cursorPos));
}

void InputWindowMoved(HWND topLevel, const RECT& screenRect) {
  {
    Guard g(S().lock);
    TWnd* t = W(topLevel);
    if (!t || t->IsChild() || t->rect == screenRect) return;
  }
  SetWindowPos(topLevel, 0, screenRect.left, screenRect.top, screenRect.Width(),
               screenRect.Height(), SWP_NOZORDER | SWP_NOACTIVATE);
}

void InputExpose(HWND topLevel, const RECT& area) {
  Guard g(S().lock);
  TWnd* t = W(topLevel);
  if (!t) return;
  PresentArea(topLevel, area);
  WakeQueue(QueueOf(t->thread));
}

void InputFocusChanged(HWND topLevel, bool gained) {
  if (!IsWindow(topLevel)) return;
  // The keyboard given to a window that is no longer shown is news of the
  // past: the display's report was on its way while keys typed ahead
  // closed the window. Taken for the user's doing, it would pull the focus
  // back from where those keys put it.
  if (gained && !IsWindowVisible(topLevel)) return;
  {
    Guard g(S().lock);
    S().focusAway = !gained;
    // Whichever way the keyboard moved, an Alt held over it was not let go
    // alone here.
    S().altAlone = false;
  }
  if (gained) {
    if (!IsWindowEnabled(topLevel))
      RaiseInputHolder(topLevel);
    else if (GetActiveWindow() != topLevel)
      SetActiveWindow(topLevel);
  } else {
    // Keys stop arriving: forget what was held down.
    Guard g(S().lock);
    std::fill(std::begin(S().asyncKeyState), std::end(S().asyncKeyState), 0);
  }
}

void InputTakenByDisplay() {
  Guard g(S().lock);
  S().altAlone = false;
}

void InputCloseRequest(HWND topLevel) { PostMessage(topLevel, WM_SYSCOMMAND, SC_CLOSE, 0); }

void InputSettingsChanged() { PostMessage(0, WM_SETTINGCHANGE, 0, 0); }

void InputMinimized(HWND topLevel, bool minimized) {
  bool was = IsIconic(topLevel);
  if (was == minimized) return;
  PostMessage(topLevel, WM_SYSCOMMAND, minimized ? SC_MINIMIZE : SC_RESTORE, 0);
}
