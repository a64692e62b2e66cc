/*
 * Holds every window and class in one shared state behind S().lock, and builds the window calls on
 * it: classes, creation and destruction, default message handling, window data, the tree, show
 * state and geometry. Methods take the lock, read or change a TWnd, then drop the lock before
 * sending a message or calling the display backend. Afterwards they look the window up again,
 * since a procedure may destroy it in between. A child's rect is in its parent's client
 * coordinates and a top-level rect is on the screen; RecalcClient derives each client rect, in
 * window coordinates, from style, menu strip and shown scroll bars.
 */
#include "platform/ws/window.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/ws/backend.h"
#include "platform/ws/broadcast.h"
#include "platform/ws/caret.h"
#include "platform/ws/gdi.h"
#include "platform/ws/paint.h"
#include "platform/ws/scrollbar.h"
#include "platform/ws/wsinternal.h"

namespace ws {

// One TState for the process, built on first use and shared by every call here.
TState& S() {
  static TState state;
  return state;
}

// Gives nullptr for a handle never made or already freed; callers hold S().lock while they use the
// pointer and fetch it again after any unlock.
TWnd* W(HWND hwnd) { return S().windows.Find(hwnd); }

// An empty overlap comes back as the all-zero RECT: {0,0,10,10} with {20,20,30,30} gives left 20
// and right 10, which is empty, so the answer is {}.
RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
         std::min(a.bottom, b.bottom)};
  if (r.IsEmpty()) return RECT{};
  return r;
}

// An empty side adds nothing, so the union of {} and {5,5,9,9} stays {5,5,9,9} instead of
// stretching to the origin.
RECT Union(const RECT& a, const RECT& b) {
  if (a.IsEmpty()) return b;
  if (b.IsEmpty()) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

RECT Offset(const RECT& r, Integer dx, Integer dy) {
  return RECT{r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
}

// Half-open: the right and bottom edges are outside, so (10,5) is not in {0,0,10,10}.
bool PtIn(const RECT& r, POINT p) {
  return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

// Climbs parents while the window is a child; if a parent handle no longer resolves, the last
// window reached is the answer. An unknown handle gives 0.
HWND TopLevelOf(HWND hwnd) {
  TWnd* w = W(hwnd);
  while (w && w->IsChild()) {
    TWnd* p = W(w->parent);
    if (!p) break;
    w = p;
  }
  return w ? w->handle : 0;
}

// Sums, from the window up to its top-level window, each client offset and each child's rect
// origin, which is in its parent's client coordinates. Example: a child at rect.left 10 with
// client.left 2, inside a top-level whose client.left is 0 and client.top 20 (a menu strip), gets
// x = 2 + 10 + 0 = 12 and y = its client.top + rect.top + 20.
POINT ClientOriginInTop(HWND hwnd) {
  POINT o{0, 0};
  TWnd* w = W(hwnd);
  if (!w) return o;
  o.x = w->client.left;
  o.y = w->client.top;
  while (w && w->IsChild()) {
    o.x += w->rect.left;
    o.y += w->rect.top;
    TWnd* p = W(w->parent);
    if (!p) break;
    o.x += p->client.left;
    o.y += p->client.top;
    w = p;
  }
  // The image of a top-level window covers its whole rectangle, so its own
  // client offset (the menu strip) stays in.
  return o;
}

// Adds the top-level window's position, since only a top-level rect is in screen coordinates.
POINT ClientOriginOnScreen(HWND hwnd) {
  POINT o = ClientOriginInTop(hwnd);
  TWnd* top = W(TopLevelOf(hwnd));
  if (top) {
    o.x += top->rect.left;
    o.y += top->rect.top;
  }
  return o;
}

// True only when the window and each ancestor have WS_VISIBLE, none is being destroyed and the
// top-level window is not minimised; an unknown handle or a broken parent chain gives false.
bool IsShowing(HWND hwnd) {
  TWnd* w = W(hwnd);
  while (w) {
    if (!(w->style & WS_VISIBLE) || w->destroying) return false;
    if (!w->IsChild()) return !w->iconic;
    w = W(w->parent);
  }
  return false;
}

// The client area in its own coordinates, with its origin at 0,0.
RECT ClientRectOf(const TWnd& w) { return RECT{0, 0, w.client.Width(), w.client.Height()}; }

// Empty when the window is not showing; otherwise its client area in its top-level window's image
// coordinates, cut down by each ancestor's room.
RECT VisibleClientInTop(HWND hwnd) {
  if (!IsShowing(hwnd)) return RECT{};
  TWnd* w = W(hwnd);
  POINT o = ClientOriginInTop(hwnd);
  RECT vis = Offset(ClientRectOf(*w), o.x, o.y);
  // Clip by each ancestor's client area and by the window's own rectangle.
  TWnd* c = w;
  while (c && c->IsChild()) {
    TWnd* p = W(c->parent);
    if (!p) break;
    POINT po = ClientOriginInTop(p->handle);
    // The menu strip's window lies outside its parent's client area, within
    // the parent's image.
    RECT room = p->band == c->handle
                    ? Offset(RECT{0, 0, p->rect.Width(), p->rect.Height()}, -p->client.left,
                             -p->client.top)
                    : ClientRectOf(*p);
    // room is in the parent's client coordinates, and shifting it by the parent's origin puts it
    // in the same frame as vis. For the menu strip, room is the parent's whole rectangle moved
    // back by the client offset, so with a 20-high strip its top is -20.
    vis = Intersect(vis, Offset(room, po.x, po.y));
    c = p;
  }
  return vis;
}

namespace {

// Caps a top-level side at kMaxTopLevelSide and reports the cut on stderr; sides at or under the
// cap pass unchanged.
Integer ClampTopLevelSide(Integer side, const char* what) {
  if (side <= kMaxTopLevelSide) return side;
  std::fprintf(stderr, "quorvel: window %s %d is more than a window can hold; using %d\n", what,
               static_cast<int>(side), static_cast<int>(kMaxTopLevelSide));
  return kMaxTopLevelSide;
}

}  // namespace

// Frame widths apply to children only: thick frame 4, dialog frame without border 3, border 1,
// then client edge +2 and static edge +1. Example: a 100x50 child with WS_BORDER and
// WS_EX_CLIENTEDGE has edge 3 and client {3,3,97,47}; with its vertical bar shown, right becomes
// 81.
void RecalcClient(TWnd& w) {
  Integer width = w.rect.Width(), height = w.rect.Height();
  Integer edge = 0;
  if (w.IsChild()) {
    if (w.style & WS_THICKFRAME)
      edge += 4;
    else if ((w.style & WS_DLGFRAME) && !(w.style & WS_BORDER))
      edge += 3;
    else if (w.style & WS_BORDER)
      edge += 1;
    if (w.exStyle & WS_EX_CLIENTEDGE) edge += 2;
    if (w.exStyle & WS_EX_STATICEDGE) edge += 1;
  }
  // The max keeps the client from turning inside out: a 4-wide child with edge 3 gets right =
  // max(3, 1) = 3, an empty client.
  RECT c{edge, edge, std::max(edge, width - edge), std::max(edge, height - edge)};
  // A top-level window has no frame here; its menu strip's height moves the client top down, never
  // past the bottom.
  if (!w.IsChild() && w.band)
    if (TWnd* b = W(w.band)) c.top = std::min(c.bottom, b->rect.Height());
  // Each shown scroll bar takes its width from the client, again never below empty.
  if (w.vbar.shown) c.right = std::max(c.left, c.right - GetSystemMetrics(SM_CXVSCROLL));
  if (w.hbar.shown) c.bottom = std::max(c.top, c.bottom - GetSystemMetrics(SM_CYHSCROLL));
  w.client = c;
}

// Copies what the display needs while the lock is held, so the backend can be called after the
// lock is dropped.
TTopLevelInfo TopLevelInfoOf(const TWnd& w) {
  TTopLevelInfo info;
  info.screenRect = w.rect;
  info.clientOffset = POINT{w.client.left, w.client.top};
  info.style = w.style;
  info.exStyle = w.exStyle;
  info.owner = w.owner;
  info.title = w.text;
  return info;
}

namespace {

// Class and property names are stored as upper-case keys, so "Button" and "BUTTON" are one key;
// the unsigned char cast keeps bytes above 127 in toupper's domain.
std::string Upper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return r;
}

// A child uses its parent's children; a top-level window, or a child whose parent no longer
// resolves, uses the top-level list.
std::vector<HWND>& SiblingList(TWnd& w) {
  if (w.IsChild()) {
    TWnd* p = W(w.parent);
    if (p) return p->children;
  }
  return S().topLevels;
}

// Only top-level windows count as stay-on-top.
bool IsTopmost(HWND h) {
  TWnd* w = W(h);
  return w && !w->IsChild() && (w->exStyle & WS_EX_TOPMOST);
}

// Puts `w` into its sibling list at the place `insertAfter` asks for.
void PlaceInZOrder(TWnd& w, HWND insertAfter) {
  // The window is taken out first, so placing it again moves it rather than adding it twice, and
  // the count of stay-on-top windows below leaves it out.
  std::vector<HWND>& list = SiblingList(w);
  list.erase(std::remove(list.begin(), list.end(), w.handle), list.end());
  size_t pos = 0;
  if (insertAfter == HWND_BOTTOM) {
    pos = list.size();
  } else if (insertAfter == HWND_TOP || insertAfter == HWND_TOPMOST ||
             insertAfter == HWND_NOTOPMOST) {
    pos = 0;
  } else {
    auto it = std::find(list.begin(), list.end(), insertAfter);
    // The front of the list is the top. An insertAfter missing from the list puts the window at
    // the front; a found one puts it just below that window.
    pos = it == list.end() ? 0 : static_cast<size_t>(it - list.begin()) + 1;
  }
  // Top-level windows: stay-on-top windows always above the others.
  if (!w.IsChild()) {
    size_t firstNormal = 0;
    while (firstNormal < list.size() && IsTopmost(list[firstNormal])) ++firstNormal;
    // Example: list [T (topmost), A, B]. A normal window placed at HWND_TOP gets pos 0 and
    // firstNormal 1, so it lands at index 1, below T. A topmost window asked to go below A is
    // pulled up from 2 to 1.
    if (w.exStyle & WS_EX_TOPMOST)
      pos = std::min(pos, firstNormal);
    else
      pos = std::max(pos, firstNormal);
  }
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(std::min(pos, list.size())), w.handle);
}

// Reads client size, show state and client origin (in parent or screen coordinates) under the
// lock, then sends WM_SIZE before WM_MOVE without it; each coordinate is packed into 16 bits.
void SendSizeMove(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return;
  WPARAM kind = w->iconic ? SIZE_MINIMIZED : w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED;
  LPARAM size = MAKELONG(static_cast<Word>(w->client.Width()), static_cast<Word>(w->client.Height()));
  POINT o{w->rect.left + w->client.left, w->rect.top + w->client.top};
  g.unlock();
  SendMessage(hwnd, WM_SIZE, kind, size);
  SendMessage(hwnd, WM_MOVE, 0, MAKELONG(static_cast<Word>(o.x), static_cast<Word>(o.y)));
}

// Pre-order: the window comes before its descendants; the caller holds the lock.
void CollectSubtree(HWND h, std::vector<HWND>& out) {
  TWnd* w = W(h);
  if (!w) return;
  out.push_back(h);
  for (HWND c : w->children) CollectSubtree(c, out);
}

// Top-down: a window hears WM_DESTROY before its children. The child list is copied under the lock
// and walked without it, so a procedure that changes the tree does not upset the loop.
void SendDestroyTree(HWND h) {
  SendMessage(h, WM_DESTROY, 0, 0);
  std::vector<HWND> kids;
  {
    Guard g(S().lock);
    if (TWnd* w = W(h)) kids = w->children;
  }
  for (HWND c : kids) SendDestroyTree(c);
}

// Bottom-up, the reverse of SendDestroyTree: children are freed, and get WM_NCDESTROY, before
// their parent. Then timers, caret, input state, queued messages, the sibling entry, the backing
// surface and the table entry go, and the display drops a top-level window after the lock is
// released.
void FreeTree(HWND h) {
  std::vector<HWND> kids;
  {
    Guard g(S().lock);
    if (TWnd* w = W(h)) kids = w->children;
  }
  for (HWND c : kids) FreeTree(c);
  SendMessage(h, WM_NCDESTROY, 0, 0);
  TDisplayBackend* backend = nullptr;
  bool top = false;
  {
    Guard g(S().lock);
    TWnd* w = W(h);
    // A window already gone after WM_NCDESTROY is not touched again.
    if (!w) return;
    top = !w->IsChild();
    RemoveWindowTimers(h);
    CaretForget(h);
    ForgetWindowInput(h);
    PurgeMessagesFor(h);
    std::vector<HWND>& list = SiblingList(*w);
    list.erase(std::remove(list.begin(), list.end(), h), list.end());
    if (w->backing) {
      cairo_surface_destroy(w->backing);
      w->backing = nullptr;
    }
    S().windows.Remove(h);
    backend = top ? BackendIfAny() : nullptr;
  }
  if (backend) backend->DestroyTopLevel(h);
}

// CW_USEDEFAULT takes the fallback; any other value stays.
Integer DefaultPos(Integer v, Integer fallback) { return v == CW_USEDEFAULT ? fallback : v; }

}  // namespace

// Without hooks, the procedure (or DefWindowProc when there is none) runs directly. With hooks,
// the ids are copied and hookCalls counted, so RemoveWindowHook only marks hooks while a call
// runs. Before-hooks run newest first until one takes the message, and the procedure runs only if
// none did. After-hooks then all run oldest first and see the final result.
LRESULT CallProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  WNDPROC proc = w->proc;
  if (w->hooks.empty()) {
    g.unlock();
    return proc ? proc(hwnd, msg, wParam, lParam) : DefWindowProc(hwnd, msg, wParam, lParam);
  }
  std::vector<Integer> ids;
  for (const THook& h : w->hooks) ids.push_back(h.id);
  ++w->hookCalls;
  g.unlock();

  // Each hook is looked up again by id under the lock, so one removed or marked during the call is
  // skipped, and a destroyed window ends the lookups.
  auto findHook = [&](Integer id) -> THook* {
    TWnd* ww = W(hwnd);
    if (!ww) return nullptr;
    for (THook& h : ww->hooks)
      if (h.id == id && !h.removed) return &h;
    return nullptr;
  };

  LRESULT result = 0;
  bool taken = false;
  for (auto it = ids.rbegin(); it != ids.rend() && !taken; ++it) {
    TWindowHookBefore before;
    {
      Guard g2(S().lock);
      if (THook* h = findHook(*it)) before = h->before;
    }
    if (before) taken = before(hwnd, msg, wParam, lParam, result);
  }
  // The procedure is read again here, as it may have changed while the hooks ran, and it is not
  // run if the window is gone.
  if (!taken) {
    Guard g2(S().lock);
    TWnd* ww = W(hwnd);
    WNDPROC p = ww ? ww->proc : nullptr;
    bool alive = ww != nullptr;
    g2.unlock();
    if (alive) result = p ? p(hwnd, msg, wParam, lParam) : DefWindowProc(hwnd, msg, wParam, lParam);
  }
  for (Integer id : ids) {
    TWindowHookAfter after;
    {
      Guard g2(S().lock);
      if (THook* h = findHook(id)) after = h->after;
    }
    if (after) after(hwnd, msg, wParam, lParam, result);
  }
  // Only the call that brings hookCalls back to 0 erases the hooks marked removed; nested calls
  // leave them for it.
  Guard g3(S().lock);
  if (TWnd* ww = W(hwnd)) {
    if (--ww->hookCalls == 0)
      ww->hooks.erase(std::remove_if(ww->hooks.begin(), ww->hooks.end(),
                                     [](const THook& h) { return h.removed; }),
                      ww->hooks.end());
  }
  return result;
}

}  // namespace ws

using namespace ws;

namespace {
// Declared ahead because ShowWindow and SetWindowPos call it before its definition.
void FitMenuBar(HWND top);
}  // namespace

// ---- Classes --------------------------------------------------------------------

bool RegisterClass(const WNDCLASS& wc) {
  // A class needs a name and a procedure; a second class with the same name in any letter case
  // fails.
  if (wc.lpszClassName.empty() || !wc.lpfnWndProc) return false;
  Guard g(S().lock);
  std::string key = Upper(wc.lpszClassName);
  if (S().classes.count(key)) return false;
  S().classes[key] = TClass{wc};
  return true;
}

// Windows already made keep their class fields, which CreateWindowEx copies into each window.
bool UnregisterClass(const std::string& className) {
  Guard g(S().lock);
  return S().classes.erase(Upper(className)) > 0;
}

// out may be null to test only that the class exists.
bool GetClassInfo(const std::string& className, WNDCLASS* out) {
  Guard g(S().lock);
  auto it = S().classes.find(Upper(className));
  if (it == S().classes.end()) return false;
  if (out) *out = it->second.wc;
  return true;
}

// The name as the class registered it, not as the caller spelled it.
std::string GetClassName(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w ? w->className : std::string();
}

// ---- Creation and destruction ------------------------------------------------------

HWND CreateWindowEx(DWORD exStyle, const std::string& className, const std::string& text,
                    DWORD style, Integer x, Integer y, Integer width, Integer height,
                    HWND parent, HMENU menuOrId, HINSTANCE instance, LONG_PTR param) {
  Guard g(S().lock);
  // Fails with 0 for an unknown class, a child without a live parent, or a top-level window given
  // an owner handle that does not resolve.
  auto cit = S().classes.find(Upper(className));
  if (cit == S().classes.end()) return 0;
  if ((style & WS_CHILD) && !W(parent)) return 0;
  if (!(style & WS_CHILD) && parent && !W(parent)) return 0;
  auto w = std::make_unique<TWnd>();
  const WNDCLASS& wc = cit->second.wc;
  w->className = wc.lpszClassName;
  w->classStyle = wc.style;
  w->classCursor = wc.hCursor;
  w->classBrush = wc.hbrBackground;
  w->proc = wc.lpfnWndProc;
  w->thread = std::this_thread::get_id();
  // WS_VISIBLE is held back until WM_CREATE has passed, then applied through ShowWindow at the
  // end.
  w->style = style & ~WS_VISIBLE;
  w->exStyle = exStyle;
  w->text = text;
  w->instance = instance;
  // Each window takes the next value of the shared createSeq counter.
  w->createSeq = ++S().createSeq;
  if (style & WS_CHILD) {
    w->parent = parent;
    // A child's id comes from the menu-or-id argument; a top-level window keeps that argument only
    // in CREATESTRUCT.
    w->id = static_cast<Integer>(menuOrId);
  } else {
    // The owner of a top-level window is always a top-level window.
    w->owner = parent ? TopLevelOf(parent) : 0;
  }
  // Defaults: a top-level window at 100,100, a child at 0,0, and a size of 640 by 480; negative
  // sizes become 0, and top-level sides are capped.
  x = DefaultPos(x, (style & WS_CHILD) ? 0 : 100);
  y = DefaultPos(y, (style & WS_CHILD) ? 0 : 100);
  width = std::max(0, DefaultPos(width, 640));
  height = std::max(0, DefaultPos(height, 480));
  if (!(style & WS_CHILD)) {
    width = ClampTopLevelSide(width, "width");
    height = ClampTopLevelSide(height, "height");
  }
  w->rect = RECT{x, y, x + width, y + height};
  RecalcClient(*w);
  TWnd* raw = w.get();
  HWND h = S().windows.Add(std::move(w));
  if (!h) return 0;
  raw->handle = h;
  // New windows go to the top of their siblings, or just under the stay-on-top windows for a
  // normal top-level window.
  PlaceInZOrder(*raw, HWND_TOP);
  bool top = !raw->IsChild();
  TTopLevelInfo info = TopLevelInfoOf(*raw);
  g.unlock();

  // Windows of other threads (hidden message windows of worker threads) never
  // reach the display, which is driven from one thread.
  TDisplayBackend& backend = DisplayBackend();
  bool onDisplayThread;
  {
    Guard g2(S().lock);
    onDisplayThread = std::this_thread::get_id() == S().backendThread;
  }
  // The display window is made before WM_NCCREATE, so calls from the procedure's create handling
  // find it.
  if (top && onDisplayThread) backend.CreateTopLevel(h, info);

  CREATESTRUCT cs;
  cs.lpCreateParams = param;
  cs.hInstance = instance;
  cs.hMenu = menuOrId;
  cs.hwndParent = parent;
  cs.x = x;
  cs.y = y;
  cs.cx = width;
  cs.cy = height;
  cs.style = style;
  cs.lpszName = text;
  cs.lpszClass = className;
  cs.dwExStyle = exStyle;
  // cs lives on this stack frame, so the pointer in lParam is good only during the two sends.
  LPARAM csp = reinterpret_cast<LPARAM>(&cs);
  // WM_NCCREATE answering 0 or WM_CREATE answering -1 undoes the window, and the call answers 0.
  if (SendMessage(h, WM_NCCREATE, 0, csp) == 0 || SendMessage(h, WM_CREATE, 0, csp) == -1) {
    DestroyWindow(h);
    return 0;
  }
  // The procedure may destroy the window during any of these messages, so it is checked after each
  // one.
  if (!IsWindow(h)) return 0;
  SendSizeMove(h);
  if (!IsWindow(h)) return 0;
  if (style & WS_VISIBLE) {
    // WS_MINIMIZE or WS_MAXIMIZE in the style choose the first show command; WS_MINIMIZE wins when
    // both are set.
    Integer cmd = (style & WS_MINIMIZE) ? SW_SHOWMINIMIZED
                  : (style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED
                                          : SW_SHOW;
    ShowWindow(h, cmd);
  }
  return IsWindow(h) ? h : 0;
}

bool DestroyWindow(HWND hwnd) {
  HWND bandOf = 0;  // the window whose menu strip this one is
  std::vector<HWND> owned;
  std::vector<HWND> subtree;
  HWND parentToRepaint = 0;
  RECT oldRect{};
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w || w->destroying) return false;
    // Setting destroying first makes a nested DestroyWindow on the same window answer false, and
    // keeps the window out of the activation and point searches during teardown.
    w->destroying = true;
    w->modalEnded = true;
    // Owned top-level windows are collected here and destroyed first, each through this same call.
    S().windows.ForEach([&](HWND h, TWnd& o) {
      if (!o.IsChild() && o.owner == hwnd && !o.destroying) owned.push_back(h);
    });
    // A visible child leaves a hole in its parent; its old rect is kept so that area can be
    // repainted at the end.
    if (w->IsChild() && (w->style & WS_VISIBLE)) {
      parentToRepaint = w->parent;
      oldRect = w->rect;
    }
    // A menu strip being destroyed is first detached from its top-level window, which gives that
    // window's client area back its height.
    if (w->IsChild())
      if (TWnd* p = W(w->parent); p && p->band == hwnd) bandOf = w->parent;
    CollectSubtree(hwnd, subtree);
  }
  for (HWND o : owned) DestroyWindow(o);
  if (bandOf) SetMenuBarWindow(bandOf, 0);
  // Focus, activation and capture leave the windows before they go.
  {
    Guard g(S().lock);
    // Focus and capture are moved off when they sit anywhere in the subtree, not only on this
    // window.
    bool focusInside = std::find(subtree.begin(), subtree.end(), S().focus) != subtree.end();
    bool captureInside = std::find(subtree.begin(), subtree.end(), S().capture) != subtree.end();
    HWND active = S().active;
    g.unlock();
    if (captureInside) ReleaseCapture();
    if (focusInside) SetFocus(0);
    if (active == hwnd) {
      // Activate the owner, else the next visible top-level window.
      HWND next = 0;
      {
        Guard g2(S().lock);
        TWnd* w = W(hwnd);
        if (w && w->owner && IsShowing(w->owner)) next = w->owner;
        if (!next)
          for (HWND t : S().topLevels)
            if (t != hwnd && IsShowing(t) && !W(t)->destroying) {
              next = t;
              break;
            }
      }
      SetActiveWindow(next);
    }
  }
  {
    Guard g(S().lock);
    if (TWnd* w = W(hwnd)) {
      // A visible top-level window is hidden on the display before any WM_DESTROY is sent.
      if (!w->IsChild() && (w->style & WS_VISIBLE)) {
        w->style &= ~WS_VISIBLE;
        g.unlock();
        DisplayBackend().ShowTopLevel(hwnd, false, false);
      }
    }
  }
  // The whole subtree hears WM_DESTROY while every window still exists; only then is anything
  // freed.
  SendDestroyTree(hwnd);
  FreeTree(hwnd);
  if (parentToRepaint) {
    Guard g(S().lock);
    InvalidateLocked(parentToRepaint, &oldRect, true, true);
  }
  Guard g(S().lock);
  WakeQueue(MyQueue());
  return true;
}

bool IsWindow(HWND hwnd) {
  Guard g(S().lock);
  return W(hwnd) != nullptr;
}

size_t WindowCount() {
  Guard g(S().lock);
  return S().windows.Count();
}

// ---- Procedures ----------------------------------------------------------------------

LRESULT CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // A null procedure falls back to DefWindowProc instead of being called.
  if (!proc) return DefWindowProc(hwnd, msg, wParam, lParam);
  return proc(hwnd, msg, wParam, lParam);
}

namespace {

// Each 16-bit half is sign-extended through SHORT, so a low word of 0xFFFF gives x = -1 for points
// left of the screen origin.
POINT PointFromLParam(LPARAM l) {
  return POINT{static_cast<SHORT>(LOWORD(static_cast<uint64_t>(l))),
               static_cast<SHORT>(HIWORD(static_cast<uint64_t>(l)))};
}

// Moves the screen point into window coordinates by subtracting the client origin on screen and
// adding back the client offset. Outside the window rectangle is HTNOWHERE and inside the client
// is HTCLIENT. Otherwise any code ScrollBarHitTest finds is answered, else HTBORDER.
LRESULT DefHitTest(HWND hwnd, LPARAM lParam) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return HTNOWHERE;
  POINT p = PointFromLParam(lParam);
  POINT org = ClientOriginOnScreen(hwnd);
  // Into window coordinates.
  POINT inWin{p.x - org.x + w->client.left, p.y - org.y + w->client.top};
  RECT wr{0, 0, w->rect.Width(), w->rect.Height()};
  if (!PtIn(wr, inWin)) return HTNOWHERE;
  if (PtIn(w->client, inWin)) return HTCLIENT;
  LRESULT sb = ScrollBarHitTest(*w, inWin);
  if (sb != HTNOWHERE) return sb;
  return HTBORDER;
}

void DefPrint(HWND hwnd, HDC hdc, LPARAM flags) {
  // PRF_CHECKVISIBLE skips a window that is not visible; the background erase comes before the
  // client print.
  if ((flags & PRF_CHECKVISIBLE) && !IsWindowVisible(hwnd)) return;
  if (flags & (PRF_CLIENT | PRF_ERASEBKGND)) {
    if (flags & PRF_ERASEBKGND) SendMessage(hwnd, WM_ERASEBKGND, hdc, 0);
    if (flags & PRF_CLIENT) SendMessage(hwnd, WM_PRINTCLIENT, hdc, flags);
  }
  if (flags & PRF_CHILDREN) {
    std::vector<HWND> kids = GetChildWindows(hwnd);
    // Children are printed from the bottom of the z-order up, so higher siblings draw over lower
    // ones. Each child gets the DC with its viewport moved to the child's client origin in parent
    // client coordinates and clipped to its client size, and the DC state is restored after each
    // child.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      if (!IsWindowVisible(*it)) continue;
      RECT r;
      {
        Guard g(S().lock);
        TWnd* c = W(*it);
        if (!c) continue;
        r = c->rect;
        r = Offset(c->client, r.left, r.top);
      }
      int saved = SaveDC(hdc);
      POINT org{};
      GetViewportOrgEx(hdc, &org);
      SetViewportOrgEx(hdc, org.x + r.left, org.y + r.top, nullptr);
      IntersectClipRect(hdc, 0, 0, r.Width(), r.Height());
      SendMessage(*it, WM_PRINT, hdc, flags);
      RestoreDC(hdc, saved);
    }
  }
}

}  // namespace

LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    // WM_NCCREATE must answer nonzero for creation to go on; WM_QUERYENDSESSION agrees to end the
    // session.
    case WM_NCCREATE:
    case WM_QUERYENDSESSION:
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits of a system command are masked off before matching, so SC_CLOSE | 3
      // still closes the window.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessage(hwnd, WM_CLOSE, 0, 0);
          break;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          ShowWindow(hwnd, SW_MAXIMIZE);
          break;
        case SC_RESTORE:
          ShowWindow(hwnd, SW_RESTORE);
          break;
        default:
          break;
      }
      return 0;
    case WM_SYSKEYDOWN:
      // Alt+F4 posts SC_CLOSE to the top-level window rather than sending it, so the close runs
      // after the key message is done.
      if (wParam == VK_F4 && (lParam & KF_ALTDOWN_BIT)) {
        HWND top = GetAncestor(hwnd, GA_ROOT);
        if (top) PostMessage(top, WM_SYSCOMMAND, SC_CLOSE, 0);
      }
      return 0;
    case WM_SYSKEYUP: {
      // Alt pressed and let go alone: the window's menu bar (lParam 0, no
      // letter). Sent, so that the menu is up before the next key is read.
      bool alone = false;
      {
        Guard g(S().lock);
        alone = MyQueue().dispatchingAltAlone;
      }
      if (wParam == VK_MENU && alone)
        if (HWND top = GetAncestor(hwnd, GA_ROOT)) SendMessage(top, WM_SYSCOMMAND, SC_KEYMENU, 0);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH brush = 0;
      RECT rc;
      {
        Guard g(S().lock);
        TWnd* w = W(hwnd);
        if (!w) return 0;
        brush = w->classBrush;
        rc = ClientRectOf(*w);
      }
      // Nothing is painted without a class brush or a DC, and 0 is answered then.
      if (!brush || !wParam) return 0;
      FillRect(static_cast<HDC>(wParam), &rc, brush);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      if (BeginPaint(hwnd, &ps)) EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_NCPAINT: {
      Guard g(S().lock);
      DrawNonClient(hwnd);
      return 0;
    }
    case WM_SETTEXT: {
      const char* text = reinterpret_cast<const char*>(lParam);
      TDisplayBackend* backend = nullptr;
      TTopLevelInfo info;
      {
        Guard g(S().lock);
        TWnd* w = W(hwnd);
        if (!w) return 0;
        // A null text stores an empty title; a top-level title goes to the display after the lock
        // is released.
        w->text = text ? text : "";
        if (!w->IsChild()) {
          backend = BackendIfAny();
          info = TopLevelInfoOf(*w);
        }
      }
      if (backend) backend->UpdateTopLevel(hwnd, info);
      return 1;
    }
    case WM_GETTEXT: {
      Guard g(S().lock);
      TWnd* w = W(hwnd);
      char* buf = reinterpret_cast<char*>(lParam);
      // wParam is the buffer size counting the terminator: text "Hello" with wParam 4 copies "Hel"
      // and answers 3; wParam 0 writes nothing.
      if (!w || !buf || wParam == 0) return 0;
      size_t n = std::min<size_t>(w->text.size(), wParam - 1);
      std::copy_n(w->text.data(), n, buf);
      buf[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: {
      Guard g(S().lock);
      TWnd* w = W(hwnd);
      return w ? static_cast<LRESULT>(w->text.size()) : 0;
    }
    case WM_NCHITTEST:
      return DefHitTest(hwnd, lParam);
    case WM_SETCURSOR: {
      HWND parent = 0;
      HCURSOR cursor = 0;
      {
        Guard g(S().lock);
        TWnd* w = W(hwnd);
        if (!w) return 0;
        if (w->IsChild()) parent = w->parent;
        cursor = w->classCursor;
      }
      // The parent gets the first say, and a nonzero answer from it ends the search. In the client
      // area the class cursor is set, or 0 is answered when the class has none; elsewhere the
      // arrow is set.
      if (parent && SendMessage(parent, WM_SETCURSOR, wParam, lParam)) return 1;
      if (LOWORD(static_cast<uint64_t>(lParam)) == HTCLIENT) {
        if (cursor) {
          SetCursor(cursor);
          return 1;
        }
        return 0;
      }
      SetCursor(LoadCursor(0, IDC_ARROW));
      return 0;
    }
    case WM_MOUSEACTIVATE: {
      HWND parent = GetAncestor(hwnd, GA_PARENT);
      // A child asks its parent first, and a nonzero answer from the parent is passed up
      // unchanged; otherwise the answer is MA_ACTIVATE.
      if (parent && GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) {
        LRESULT r = SendMessage(parent, WM_MOUSEACTIVATE, wParam, lParam);
        if (r) return r;
      }
      return MA_ACTIVATE;
    }
    case WM_MOUSEWHEEL:
    case WM_CONTEXTMENU: {
      // A child passes wheel and context-menu messages to its parent; a top-level window drops
      // them.
      if (GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD) {
        HWND parent = GetAncestor(hwnd, GA_PARENT);
        if (parent) return SendMessage(parent, msg, wParam, lParam);
      }
      return 0;
    }
    // Turns a finished move or resize into WM_MOVE then WM_SIZE; SetWindowPos adds SWP_NOMOVE and
    // SWP_NOSIZE when nothing changed, so unchanged parts send nothing.
    case WM_WINDOWPOSCHANGED: {
      const WINDOWPOS* wp = reinterpret_cast<const WINDOWPOS*>(lParam);
      if (!wp) return 0;
      Guard g(S().lock);
      TWnd* w = W(hwnd);
      if (!w) return 0;
      LPARAM size =
          MAKELONG(static_cast<Word>(w->client.Width()), static_cast<Word>(w->client.Height()));
      WPARAM kind = w->iconic ? SIZE_MINIMIZED : w->zoomed ? SIZE_MAXIMIZED : SIZE_RESTORED;
      POINT o{w->rect.left + w->client.left, w->rect.top + w->client.top};
      g.unlock();
      if (!(wp->flags & SWP_NOMOVE))
        SendMessage(hwnd, WM_MOVE, 0, MAKELONG(static_cast<Word>(o.x), static_cast<Word>(o.y)));
      if (!(wp->flags & SWP_NOSIZE)) SendMessage(hwnd, WM_SIZE, kind, size);
      return 0;
    }
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONDBLCLK:
      // Only presses on a scroll bar's hit codes are handled; other non-client presses do nothing.
      if (wParam == static_cast<WPARAM>(HTVSCROLL) || wParam == static_cast<WPARAM>(HTHSCROLL))
        ScrollBarMouse(hwnd, msg, static_cast<LRESULT>(wParam), PointFromLParam(lParam));
      return 0;
    case WM_CANCELMODE:
      if (GetCapture() == hwnd) ReleaseCapture();
      return 0;
    case WM_PRINT:
      DefPrint(hwnd, static_cast<HDC>(wParam), lParam);
      return 0;
    default:
      return 0;
  }
}

// GWLP_HWNDPARENT answers the parent of a child and the owner of a top-level window; an unknown
// index or window gives 0.
LONG_PTR GetWindowLongPtr(HWND hwnd, Integer index) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<LONG_PTR>(w->proc);
    case GWLP_HINSTANCE:
      return w->instance;
    case GWLP_HWNDPARENT:
      return w->IsChild() ? w->parent : w->owner;
    case GWL_STYLE:
      return static_cast<LONG_PTR>(w->style);
    case GWL_EXSTYLE:
      return static_cast<LONG_PTR>(w->exStyle);
    case GWLP_USERDATA:
      return w->userData;
    case GWLP_ID:
      return w->id;
    default:
      return 0;
  }
}

LONG_PTR SetWindowLongPtr(HWND hwnd, Integer index, LONG_PTR value) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  LONG_PTR old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      old = reinterpret_cast<LONG_PTR>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      return old;
    case GWLP_HINSTANCE:
      old = w->instance;
      w->instance = static_cast<HINSTANCE>(value);
      return old;
    case GWLP_HWNDPARENT:
      // A child's parent cannot change here, and the current parent is answered. A top-level owner
      // is set to the top-level window of the given handle, so being owned by a child means being
      // owned by its top-level window.
      if (w->IsChild()) return w->parent;
      old = w->owner;
      w->owner = value ? TopLevelOf(static_cast<HWND>(value)) : 0;
      return old;
    case GWLP_USERDATA:
      old = w->userData;
      w->userData = value;
      return old;
    case GWLP_ID:
      old = w->id;
      w->id = static_cast<Integer>(value);
      return old;
    case GWL_STYLE:
    case GWL_EXSTYLE: {
      DWORD& field = index == GWL_STYLE ? w->style : w->exStyle;
      old = static_cast<LONG_PTR>(field);
      DWORD newValue = static_cast<DWORD>(value);
      g.unlock();
      // WM_STYLECHANGING is sent without the lock, before anything changes; the new value goes by
      // value, so the procedure sees it but cannot alter what is stored.
      SendMessage(hwnd, WM_STYLECHANGING, static_cast<WPARAM>(index), newValue);
      g.lock();
      // The window is fetched again; if the procedure destroyed it, the old value is answered and
      // nothing is stored.
      w = W(hwnd);
      if (!w) return old;
      DWORD& f2 = index == GWL_STYLE ? w->style : w->exStyle;
      f2 = newValue;
      // A new style can change the frame width and so the client area; the display hears the new
      // style before WM_STYLECHANGED is sent.
      RecalcClient(*w);
      TDisplayBackend* backend = w->IsChild() ? nullptr : BackendIfAny();
      TTopLevelInfo info = TopLevelInfoOf(*w);
      g.unlock();
      if (backend) backend->UpdateTopLevel(hwnd, info);
      SendMessage(hwnd, WM_STYLECHANGED, static_cast<WPARAM>(index), newValue);
      return old;
    }
    default:
      return 0;
  }
}

Integer AddWindowHook(HWND hwnd, TWindowHookBefore before, TWindowHookAfter after) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  THook h;
  // Ids come from one counter shared by all windows. Hooks are appended, so the newest is last and
  // its before-part runs first in CallProc.
  h.id = S().nextHookId++;
  h.before = std::move(before);
  h.after = std::move(after);
  w->hooks.push_back(std::move(h));
  return w->hooks.back().id;
}

bool RemoveWindowHook(HWND hwnd, Integer hookId) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  for (auto it = w->hooks.begin(); it != w->hooks.end(); ++it) {
    // A hook already marked removed counts as gone, so removing it a second time answers false.
    if (it->id != hookId || it->removed) continue;
    if (w->hookCalls > 0) {
      it->removed = true;  // erased when the running calls are done
    } else {
      w->hooks.erase(it);
    }
    return true;
  }
  return false;
}

bool SetProp(HWND hwnd, const std::string& name, LONG_PTR value) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  // Names are case-insensitive, and setting an existing name overwrites its value.
  w->props[Upper(name)] = value;
  return true;
}

LONG_PTR GetProp(HWND hwnd, const std::string& name) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  auto it = w->props.find(Upper(name));
  // A stored value of 0 cannot be told apart from a missing property.
  return it == w->props.end() ? 0 : it->second;
}

LONG_PTR RemoveProp(HWND hwnd, const std::string& name) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  auto it = w->props.find(Upper(name));
  if (it == w->props.end()) return 0;
  LONG_PTR v = it->second;
  w->props.erase(it);
  return v;
}

// ---- Tree ------------------------------------------------------------------------------

HWND GetParent(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  // Same as GWLP_HWNDPARENT: the parent for a child, the owner for a top-level window.
  return w->IsChild() ? w->parent : w->owner;
}

HWND SetParent(HWND hwnd, HWND newParent) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  // Fails with 0 for an unknown window or new parent, or when the new parent lies in the window's
  // own subtree. For a window A with child B, SetParent(A, B) walks up from B, meets A and fails.
  // 0 is also the answer for a window that had no parent.
  if (!w || (newParent && !W(newParent))) return 0;
  // A window cannot become a child of its own descendant.
  for (HWND p = newParent; p; p = W(p) && W(p)->IsChild() ? W(p)->parent : 0)
    if (p == hwnd) return 0;
  HWND old = w->IsChild() ? w->parent : 0;
  RECT oldRect = w->rect;
  bool wasVisible = (w->style & WS_VISIBLE) != 0;
  std::vector<HWND>& list = SiblingList(*w);
  list.erase(std::remove(list.begin(), list.end(), hwnd), list.end());
  if (w->backing) {
    cairo_surface_destroy(w->backing);
    w->backing = nullptr;
  }
  bool wasTop = !w->IsChild();
  // Becoming a child clears WS_POPUP and the owner, while 0 makes a top-level window; either way
  // the rect numbers stay and are now read in the new frame.
  if (newParent) {
    w->style = (w->style | WS_CHILD) & ~WS_POPUP;
    w->parent = newParent;
    w->owner = 0;
  } else {
    w->style &= ~WS_CHILD;
    w->parent = 0;
  }
  RecalcClient(*w);
  PlaceInZOrder(*w, HWND_TOP);
  // The old parent repaints where a visible window was; the window itself is repainted whole.
  if (old && wasVisible) InvalidateLocked(old, &oldRect, true, true);
  InvalidateLocked(hwnd, nullptr, true, true);
  bool nowTop = !w->IsChild();
  TTopLevelInfo info = TopLevelInfoOf(*w);
  bool visible = (w->style & WS_VISIBLE) != 0;
  g.unlock();
  // A window that left the top level loses its display window; one that reached it gets a new
  // display window, shown if visible.
  if (wasTop && !nowTop) DisplayBackend().DestroyTopLevel(hwnd);
  if (!wasTop && nowTop) {
    DisplayBackend().CreateTopLevel(hwnd, info);
    if (visible) DisplayBackend().ShowTopLevel(hwnd, true, false);
  }
  return old;
}

std::vector<HWND> GetChildWindows(HWND parent) {
  Guard g(S().lock);
  // Answers a copy; a parent of 0 gives the top-level windows from the top down.
  if (!parent) return S().topLevels;
  TWnd* w = W(parent);
  return w ? w->children : std::vector<HWND>{};
}

HWND GetWindow(HWND hwnd, UINT relation) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  if (relation == GW_OWNER) return w->IsChild() ? 0 : w->owner;
  if (relation == GW_CHILD) return w->children.empty() ? 0 : w->children.front();
  // Sibling relations follow the list from the top: GW_HWNDNEXT is the window just below,
  // GW_HWNDPREV the one just above, and each is 0 at the ends.
  std::vector<HWND>& list = SiblingList(*w);
  auto it = std::find(list.begin(), list.end(), hwnd);
  switch (relation) {
    case GW_HWNDFIRST:
      return list.empty() ? 0 : list.front();
    case GW_HWNDLAST:
      return list.empty() ? 0 : list.back();
    case GW_HWNDNEXT:
      return (it == list.end() || it + 1 == list.end()) ? 0 : *(it + 1);
    case GW_HWNDPREV:
      return (it == list.end() || it == list.begin()) ? 0 : *(it - 1);
    default:
      return 0;
  }
}

HWND GetAncestor(HWND hwnd, UINT flags) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  switch (flags) {
    case GA_PARENT:
      return w->IsChild() ? w->parent : 0;
    case GA_ROOT:
      return TopLevelOf(hwnd);
    // Follows owners from the top-level window until one has no owner.
    case GA_ROOTOWNER: {
      HWND h = TopLevelOf(hwnd);
      while (W(h) && W(h)->owner) h = W(h)->owner;
      return h;
    }
    default:
      return 0;
  }
}

HWND GetTopWindow(HWND parent) {
  Guard g(S().lock);
  if (!parent) return S().topLevels.empty() ? 0 : S().topLevels.front();
  TWnd* w = W(parent);
  return (w && !w->children.empty()) ? w->children.front() : 0;
}

bool IsChild(HWND parent, HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  // True for any descendant but not for the window itself; the walk stops at the top level, so an
  // owned window is never a child of its owner.
  while (w && w->IsChild()) {
    if (w->parent == parent) return true;
    w = W(w->parent);
  }
  return false;
}

HWND GetDlgItem(HWND dlg, Integer id) {
  Guard g(S().lock);
  TWnd* w = W(dlg);
  if (!w) return 0;
  // Searches only direct children, from the top of the z-order, and answers the first with the id.
  for (HWND c : w->children)
    if (W(c) && W(c)->id == id) return c;
  return 0;
}

Integer GetDlgCtrlID(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return (w && w->IsChild()) ? w->id : 0;
}

// ---- State -------------------------------------------------------------------------------

namespace {

// The windows a restored window owns come back with it, whoever
// minimised them (a window manager takes dialogs down with their owner, a
// taskbar may take one alone): a modal dialog left minimised would leave its
// owner shown but taking no input. The one that holds the input (the owner
// is disabled for it) is activated; the others are only shown.
void RestoreOwnedWindows(HWND owner) {
  std::vector<HWND> owned;
  bool ownerEnabled = true;
  {
    Guard g(S().lock);
    TWnd* o = W(owner);
    if (!o) return;
    ownerEnabled = !(o->style & WS_DISABLED);
    for (HWND t : S().topLevels)
      if (TWnd* w = W(t); w && w->owner == owner && !w->destroying && (w->style & WS_VISIBLE))
        owned.push_back(t);
  }
  // With the owner disabled, the holder is the last enabled window among those found, in top-level
  // order.
  HWND holder = 0;
  for (HWND h : owned) {
    if (IsIconic(h)) ShowWindow(h, SW_SHOWNOACTIVATE);
    if (!ownerEnabled && IsWindowEnabled(h)) holder = h;
  }
  // Already active: the display still has to raise it and give it the keys.
  if (holder && SetActiveWindow(holder) == holder) DisplayBackend().ActivateTopLevel(holder);
}

}  // namespace

bool ShowWindow(HWND hwnd, Integer cmd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  // Answers whether the window was visible before; SW_HIDE on a hidden window answers false and
  // sends nothing.
  if (!w || w->destroying) return false;
  bool wasVisible = (w->style & WS_VISIBLE) != 0;
  bool top = !w->IsChild();
  if (cmd == SW_HIDE) {
    if (!wasVisible) return false;
    g.unlock();
    // WM_SHOWWINDOW goes out while the window still has WS_VISIBLE, and the window is fetched
    // again after it.
    SendMessage(hwnd, WM_SHOWWINDOW, 0, 0);
    g.lock();
    w = W(hwnd);
    if (!w) return true;
    // Focus and activation leave a window that disappears.
    bool focusInside = S().focus == hwnd || ::IsChild(hwnd, S().focus);
    HWND parent = w->IsChild() ? w->parent : 0;
    RECT oldRect = w->rect;
    w->style &= ~WS_VISIBLE;
    HWND owner = w->owner;
    bool wasActive = S().active == hwnd;
    g.unlock();
    // Focus moves to the parent, or to none for a top-level window, whose parent here is 0.
    if (focusInside) SetFocus(parent);
    if (top) {
      DisplayBackend().ShowTopLevel(hwnd, false, false);
      if (wasActive) {
        HWND next = 0;
        {
          Guard g2(S().lock);
          // The owner is preferred, then the first showing top-level window from the top.
          if (owner && IsShowing(owner)) next = owner;
          if (!next)
            for (HWND t : S().topLevels)
              if (t != hwnd && IsShowing(t)) {
                next = t;
                break;
              }
        }
        SetActiveWindow(next);
      }
    } else if (parent) {
      Guard g2(S().lock);
      InvalidateLocked(parent, &oldRect, true, true);
    }
    return true;
  }

  // SW_SHOWNOACTIVATE only clears the minimised state, so a window maximised before it was
  // minimised comes back maximised.
  bool minimize = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED || cmd == SW_SHOWMINNOACTIVE;
  bool maximize = cmd == SW_MAXIMIZE;
  bool restore = cmd == SW_RESTORE || cmd == SW_SHOWNORMAL;
  // Back as it was before it was minimised, maximised or not.
  bool unminimize = cmd == SW_SHOWNOACTIVATE;
  // activate names the commands that may activate a top-level window; activation still waits until
  // the window is not minimised, so SW_SHOWMINIMIZED ends up not activating.
  bool activate = top && (cmd == SW_SHOW || cmd == SW_SHOWNORMAL || cmd == SW_RESTORE ||
                          cmd == SW_MAXIMIZE || cmd == SW_SHOWMINIMIZED);
  bool sizeChanged = false;
  bool restoredFromIcon = false;
  // Minimised and maximised states belong to top-level windows; a child only gains WS_VISIBLE.
  if (top) {
    bool wasIconic = w->iconic, wasZoomed = w->zoomed;
    if (minimize) w->iconic = true;
    if (unminimize) w->iconic = false;
    if (maximize) {
      w->iconic = false;
      w->zoomed = true;
    }
    if (restore) {
      w->iconic = false;
      w->zoomed = false;
    }
    sizeChanged = wasIconic != w->iconic || wasZoomed != w->zoomed;
    restoredFromIcon = wasIconic && !w->iconic;
    // Maximised: the whole screen; restored: the rectangle it had before.
    if (!wasZoomed && w->zoomed) {
      w->restoreRect = w->rect;
      // Without a display the screen is taken as 1024 by 768. restoreRect is saved only on the
      // change into the maximised state, so maximising twice keeps the first rectangle.
      SIZE screen = BackendIfAny() ? BackendIfAny()->ScreenSize() : SIZE{1024, 768};
      w->rect = RECT{0, 0, screen.cx, screen.cy};
      RecalcClient(*w);
    } else if (wasZoomed && !w->zoomed && !w->restoreRect.IsEmpty()) {
      w->rect = w->restoreRect;
      RecalcClient(*w);
    }
    // A state change drops the backing surface, whose size may no longer match.
    if (sizeChanged && w->backing) {
      cairo_surface_destroy(w->backing);
      w->backing = nullptr;
    }
  }
  w->style |= WS_VISIBLE;
  bool iconic = w->iconic;
  g.unlock();
  // WM_SHOWWINDOW 1 is sent only on a change from hidden to shown; a window destroyed by it
  // answers its old visibility.
  if (!wasVisible) SendMessage(hwnd, WM_SHOWWINDOW, 1, 0);
  {
    Guard g2(S().lock);
    if (!W(hwnd)) return wasVisible;
    InvalidateWholeLocked(hwnd);
  }
  // After a state change, the order is: display show, display move, WM_SIZE and WM_MOVE, menu
  // strip refit, activation, then the owned windows brought back when leaving the minimised state.
  if (top) DisplayBackend().ShowTopLevel(hwnd, true, iconic);
  if (sizeChanged && top) {
    TTopLevelInfo info;
    {
      Guard g2(S().lock);
      if (TWnd* ww = W(hwnd)) info = TopLevelInfoOf(*ww);
    }
    DisplayBackend().MoveTopLevel(hwnd, info.screenRect);
  }
  if (sizeChanged) SendSizeMove(hwnd);
  if (sizeChanged && top) FitMenuBar(hwnd);
  if (activate && !iconic) SetActiveWindow(hwnd);
  if (top && restoredFromIcon) RestoreOwnedWindows(hwnd);
  return wasVisible;
}

bool IsWindowVisible(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  // Unlike IsShowing, a minimised window or one being destroyed still counts as visible here.
  while (w) {
    if (!(w->style & WS_VISIBLE)) return false;
    if (!w->IsChild()) return true;
    w = W(w->parent);
  }
  return false;
}

bool EnableWindow(HWND hwnd, bool enable) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  bool wasDisabled = (w->style & WS_DISABLED) != 0;
  // When nothing changes, the old state is answered at once and no WM_ENABLE is sent.
  if (wasDisabled == !enable) return wasDisabled;
  if (enable)
    w->style &= ~WS_DISABLED;
  else
    w->style |= WS_DISABLED;
  // Disabling takes focus away from the window and its descendants (to none) and releases its
  // capture.
  bool focusInside = !enable && (S().focus == hwnd || ::IsChild(hwnd, S().focus));
  bool captured = !enable && S().capture == hwnd;
  g.unlock();
  if (focusInside) SetFocus(0);
  if (captured) ReleaseCapture();
  SendMessage(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
  return wasDisabled;
}

bool IsWindowEnabled(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w && !(w->style & WS_DISABLED);
}

bool IsIconic(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w && w->iconic;
}

bool IsZoomed(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w && w->zoomed;
}

bool SetWindowText(HWND hwnd, const std::string& text) {
  if (!IsWindow(hwnd)) return false;
  // Goes through WM_SETTEXT so the procedure sees the change; true only when the procedure answers
  // nonzero.
  return SendMessage(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
}

bool SetWindowIcon(HWND hwnd, const TWindowIconImage& icon) {
  // The pixel count must equal width times height, so a 16 by 16 icon needs 256 entries. Off the
  // display thread the call answers true, but the display is not told.
  if (icon.width < 0 || icon.height < 0 ||
      icon.argb.size() != static_cast<size_t>(icon.width) * static_cast<size_t>(icon.height))
    return false;
  TDisplayBackend* backend = nullptr;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w || w->IsChild()) return false;
    // Only the display's own thread talks to it (as at creation).
    if (std::this_thread::get_id() == S().backendThread) backend = BackendIfAny();
  }
  if (backend) backend->SetTopLevelIcon(hwnd, icon);
  return true;
}

namespace {

// The display for a top-level window, when the caller is the display's own
// thread (nullptr otherwise); false for a child window or a refused handle.
bool TopLevelDisplay(HWND hwnd, TDisplayBackend** backend) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || w->IsChild()) return false;
  *backend = std::this_thread::get_id() == S().backendThread ? BackendIfAny() : nullptr;
  return true;
}

}  // namespace

bool SetWindowTaskbarEntry(HWND hwnd, bool shown) {
  TDisplayBackend* backend = nullptr;
  // As with SetWindowIcon, true off the display thread though nothing reaches the display.
  if (!TopLevelDisplay(hwnd, &backend)) return false;
  if (backend) backend->SetTopLevelTaskbarEntry(hwnd, shown);
  return true;
}

bool SetWindowAttention(HWND hwnd, bool demand) {
  TDisplayBackend* backend = nullptr;
  if (!TopLevelDisplay(hwnd, &backend)) return false;
  if (backend) backend->SetTopLevelAttention(hwnd, demand);
  return true;
}

std::string GetWindowText(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w ? w->text : std::string();
}

Integer GetWindowTextLength(HWND hwnd) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  return w ? static_cast<Integer>(w->text.size()) : 0;
}

// ---- Geometry -------------------------------------------------------------------------------

bool GetWindowRect(HWND hwnd, RECT* rect) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || !rect) return false;
  // Rebuilt from the client origin on screen minus the client offset, so a child's rect also comes
  // back in screen coordinates.
  POINT o = ClientOriginOnScreen(hwnd);
  *rect = Offset(RECT{0, 0, w->rect.Width(), w->rect.Height()}, o.x - w->client.left,
                 o.y - w->client.top);
  return true;
}

bool GetClientRect(HWND hwnd, RECT* rect) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || !rect) return false;
  *rect = ClientRectOf(*w);
  return true;
}

bool SetWindowPos(HWND hwnd, HWND insertAfter, Integer x, Integer y, Integer cx, Integer cy,
                  UINT flags) {
  WINDOWPOS wp;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w || w->destroying) return false;
    wp.hwnd = hwnd;
    wp.hwndInsertAfter = insertAfter;
    // Parts held by SWP_NOMOVE or SWP_NOSIZE come from the current rect, and negative sizes become
    // 0.
    wp.x = (flags & SWP_NOMOVE) ? w->rect.left : x;
    wp.y = (flags & SWP_NOMOVE) ? w->rect.top : y;
    wp.cx = (flags & SWP_NOSIZE) ? w->rect.Width() : std::max(0, cx);
    wp.cy = (flags & SWP_NOSIZE) ? w->rect.Height() : std::max(0, cy);
    wp.flags = flags;
  }
  // The procedure gets a pointer to wp and may change it before it is applied.
  SendMessage(hwnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  RECT oldRect = w->rect;
  if (!w->IsChild()) {
    // The window may be gone after the message; top-level sides are capped only after the
    // procedure has had its say.
    wp.cx = ClampTopLevelSide(wp.cx, "width");
    wp.cy = ClampTopLevelSide(wp.cy, "height");
  }
  RECT newRect{wp.x, wp.y, wp.x + std::max(0, wp.cx), wp.y + std::max(0, wp.cy)};
  bool moved = newRect.left != oldRect.left || newRect.top != oldRect.top;
  bool sized = newRect.Width() != oldRect.Width() || newRect.Height() != oldRect.Height();
  // Flags are added for whatever did not change, so the default WM_WINDOWPOSCHANGED skips WM_MOVE
  // or WM_SIZE. Example: a window at {10,20,110,70} moved to 10,20 with its size kept gets both
  // flags and, with SWP_NOZORDER, no repaint.
  if (!moved) wp.flags |= SWP_NOMOVE;
  if (!sized) wp.flags |= SWP_NOSIZE;
  bool top = !w->IsChild();
  if (!(wp.flags & SWP_NOZORDER)) {
    // HWND_TOPMOST and HWND_NOTOPMOST set or clear the stay-on-top bit before placing, so
    // PlaceInZOrder puts the window in the right band.
    if (top && insertAfter == HWND_TOPMOST) w->exStyle |= WS_EX_TOPMOST;
    if (top && insertAfter == HWND_NOTOPMOST) w->exStyle &= ~WS_EX_TOPMOST;
    PlaceInZOrder(*w, insertAfter);
  }
  w->rect = newRect;
  if (wp.flags & SWP_FRAMECHANGED) {
    // SWP_FRAMECHANGED sets ncPending and, for a visible window, forces the repaint below even
    // without a move.
    w->ncPending = true;
  }
  RecalcClient(*w);
  if (sized && w->backing) {
    cairo_surface_destroy(w->backing);
    w->backing = nullptr;
  }
  bool visible = (w->style & WS_VISIBLE) != 0;
  if (visible && !(wp.flags & SWP_NOREDRAW) &&
      (moved || sized || !(wp.flags & SWP_NOZORDER) || (wp.flags & SWP_FRAMECHANGED))) {
    // A child's parent repaints the old rect, which the child may have left.
    if (!top) InvalidateLocked(w->parent, &oldRect, true, true);
    InvalidateWholeLocked(hwnd);
  }
  TTopLevelInfo info = TopLevelInfoOf(*w);
  g.unlock();
  if (top && (moved || sized)) DisplayBackend().MoveTopLevel(hwnd, info.screenRect);
  if (top && !(wp.flags & SWP_NOZORDER)) DisplayBackend().UpdateTopLevel(hwnd, info);
  // Show and hide requests run after the move, through ShowWindow, and WM_WINDOWPOSCHANGED follows
  // them.
  if (wp.flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (wp.flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (wp.flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  SendMessage(hwnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&wp));
  // A resized top-level window stretches its menu strip to the new width.
  if (top && sized) FitMenuBar(hwnd);
  return true;
}

namespace {

// Keeps the menu strip's window as wide as its top-level window.
void FitMenuBar(HWND top) {
  HWND bar = 0;
  Integer width = 0, height = 0;
  {
    Guard g(S().lock);
    TWnd* t = W(top);
    TWnd* b = t ? W(t->band) : nullptr;
    if (!b) return;
    bar = t->band;
    width = t->rect.Width();
    height = b->rect.Height();
    // The strip sits just above the client area, across the whole window: with width 800 and a
    // 20-high strip its rect is {0,-20,800,0} in the top-level client coordinates. When it is
    // already there, nothing is sent.
    if (b->rect == RECT{0, -height, width, 0}) return;
  }
  SetWindowPos(bar, 0, 0, -height, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

// Attaches bar, which must be a child of top, as its menu strip, or detaches the strip with 0; any
// other bar fails. The same bar again answers true and sends nothing.
bool SetMenuBarWindow(HWND top, HWND bar) {
  LPARAM size;
  {
    Guard g(S().lock);
    TWnd* t = W(top);
    if (!t || t->IsChild()) return false;
    if (bar) {
      TWnd* b = W(bar);
      if (!b || !b->IsChild() || b->parent != top) return false;
    }
    if (t->band == bar) return true;
    t->band = bar;
    RecalcClient(*t);
    // A shown window repaints whole, frame included, because its client area moved.
    if (t->style & WS_VISIBLE) {
      t->ncPending = true;
      InvalidateLocked(top, nullptr, true, true);
    }
    size = MAKELONG(static_cast<Word>(t->client.Width()), static_cast<Word>(t->client.Height()));
  }
  FitMenuBar(top);
  // The client area changed size within the same window rectangle.
  SendMessage(top, WM_SIZE, SIZE_RESTORED, size);
  TTopLevelInfo info;
  TDisplayBackend* backend = nullptr;
  {
    Guard g(S().lock);
    TWnd* t = W(top);
    if (!t) return false;
    info = TopLevelInfoOf(*t);
    backend = BackendIfAny();
  }
  if (backend) backend->UpdateTopLevel(top, info);
  return true;
}

bool MoveWindow(HWND hwnd, Integer x, Integer y, Integer width, Integer height, bool repaint) {
  return SetWindowPos(hwnd, 0, x, y, width, height,
                      SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

bool BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

bool ClientToScreen(HWND hwnd, POINT* pt) {
  Guard g(S().lock);
  if (!W(hwnd) || !pt) return false;
  POINT o = ClientOriginOnScreen(hwnd);
  pt->x += o.x;
  pt->y += o.y;
  return true;
}

bool ScreenToClient(HWND hwnd, POINT* pt) {
  Guard g(S().lock);
  if (!W(hwnd) || !pt) return false;
  POINT o = ClientOriginOnScreen(hwnd);
  pt->x -= o.x;
  pt->y -= o.y;
  return true;
}

// A handle of 0 stands for the screen. Example: from a client origin on screen of (100,50) to one
// of (30,10), each point gains (70,40), and the answer packs dx in the low word and dy in the high
// word.
Integer MapWindowPoints(HWND from, HWND to, POINT* points, UINT count) {
  Guard g(S().lock);
  POINT a{0, 0}, b{0, 0};
  if (from) {
    if (!W(from)) return 0;
    a = ClientOriginOnScreen(from);
  }
  if (to) {
    if (!W(to)) return 0;
    b = ClientOriginOnScreen(to);
  }
  Integer dx = a.x - b.x, dy = a.y - b.y;
  for (UINT i = 0; i < count; ++i) {
    points[i].x += dx;
    points[i].y += dy;
  }
  return static_cast<Integer>(MAKELONG(static_cast<Word>(dx), static_cast<Word>(dy)));
}

HWND ChildWindowFromPoint(HWND parent, POINT clientPt) {
  Guard g(S().lock);
  TWnd* w = W(parent);
  if (!w) return 0;
  // clientPt is in the parent's client coordinates, and a point outside the client area answers 0.
  // The menu strip is the exception: it lies above the client at negative y and is tested first.
  if (w->band && clientPt.y < 0) {
    TWnd* b = W(w->band);
    if (b && (b->style & WS_VISIBLE) && PtIn(b->rect, clientPt)) return w->band;
  }
  if (!PtIn(ClientRectOf(*w), clientPt)) return 0;
  // Children are tried from the top of the z-order; hidden ones and those being destroyed are
  // passed over, and a point on a child's frame answers the child itself.
  for (HWND c : w->children) {
    TWnd* cw = W(c);
    if (!cw || !(cw->style & WS_VISIBLE) || cw->destroying) continue;
    if (PtIn(cw->rect, clientPt)) {
      POINT inner{clientPt.x - cw->rect.left - cw->client.left,
                  clientPt.y - cw->rect.top - cw->client.top};
      if (!PtIn(ClientRectOf(*cw), inner)) return c;  // on its frame
      HWND deeper = ChildWindowFromPoint(c, inner);
      return deeper ? deeper : c;
    }
  }
  // Inside the client area but on no child: the parent is the answer.
  return parent;
}

HWND WindowFromPoint(POINT screenPt) {
  Guard g(S().lock);
  // Top-level windows are tried from the top. The first showing one whose rect holds the point is
  // searched, with the point moved into its client coordinates first.
  for (HWND t : S().topLevels) {
    TWnd* w = W(t);
    if (!w || !IsShowing(t)) continue;
    if (!PtIn(w->rect, screenPt)) continue;
    POINT inner{screenPt.x - w->rect.left - w->client.left,
                screenPt.y - w->rect.top - w->client.top};
    HWND c = ChildWindowFromPoint(t, inner);
    return c ? c : t;
  }
  return 0;
}

Integer GetSystemMetrics(Integer index) {
  // All sizes are fixed except the screen, which the display reports. 16 is also the scroll bar
  // width that RecalcClient takes from the client. Unknown indexes give 0.
  switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN: {
      SIZE s = DisplayBackend().ScreenSize();
      return index == SM_CXSCREEN ? s.cx : s.cy;
    }
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVTHUMB:
    case SM_CXHTHUMB:
      return 16;
    case SM_CYCAPTION:
      return 20;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return 3;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK:
      return 4;
    case SM_CXDRAG:
    case SM_CYDRAG:
      return 4;
    case SM_MOUSEWHEELPRESENT:
      return 1;
    default:
      return 0;
  }
}
