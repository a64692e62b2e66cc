/*
 * Implements the control tree over the window system: TControl for windowless controls and
 * TWinControl for controls with a window, bound to their HWND through a registry that
 * ControlWndProc uses to send each message to the control's WndProc. A windowed control forwards
 * mouse messages to the windowless child under the pointer or holding the mouse, tracks the
 * control under the pointer to send paired CM_MOUSEENTER and CM_MOUSELEAVE, and paints its
 * windowless children into its own device context. A drag runs from BeginDrag to FinishDrag in
 * g_drag, and DragMessage sees each message before the control does. Size constraints, anchors and
 * alignment all end in SetBounds, and destructors and RemoveControl clear the globals
 * g_captureControl, g_mouseControl and g_drag when the control they name goes.
 */
#include "platform/gui/controls.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <set>
#include <unordered_map>

#include "platform/ws/message.h"
#include "platform/ws/paint.h"

namespace {

const char kControlClass[] = "QuorvelControl";

// Entries are added when a window is made (in ControlWndProc or CreateWindowHandle) and removed on
// WM_NCDESTROY, DestroyHandle or destruction of the control.
std::unordered_map<HWND, TWinControl*>& Registry() {
  static std::unordered_map<HWND, TWinControl*> registry;
  return registry;
}

// The control whose window is being made: the window procedure binds the
// first messages of a new window to it.
thread_local TWinControl* g_creating = nullptr;
// The graphic control that owns the mouse between a button press and release.
TControl* g_captureControl = nullptr;
// The control under the mouse (told CM_MOUSEENTER, not yet CM_MOUSELEAVE).
TControl* g_mouseControl = nullptr;

// The halves are read as signed 16-bit values, so points left of or above the window, which arrive
// while it holds the mouse, come out negative: a low word of 0xFFFF gives x = -1.
POINT PointOf(LPARAM l) {
  return POINT{static_cast<int16_t>(LOWORD(static_cast<uint64_t>(l))),
               static_cast<int16_t>(HIWORD(static_cast<uint64_t>(l)))};
}

// The reverse of PointOf; coordinates outside the 16-bit range lose their high bits.
LPARAM PointParam(POINT p) {
  return MAKELONG(static_cast<Word>(static_cast<int16_t>(p.x)),
                  static_cast<Word>(static_cast<int16_t>(p.y)));
}

// The mouse message carries no Alt flag, so Alt is read from the key state.
TShiftState MouseShift(WPARAM w) {
  TShiftState s = 0;
  if (w & MK_SHIFT) s |= ssShift;
  if (w & MK_CONTROL) s |= ssCtrl;
  if (w & MK_LBUTTON) s |= ssLeft;
  if (w & MK_RBUTTON) s |= ssRight;
  if (w & MK_MBUTTON) s |= ssMiddle;
  if (GetKeyState(VK_MENU) < 0) s |= ssAlt;
  return s;
}

bool IsMouseMessage(UINT msg) { return msg >= WM_MOUSEFIRST && msg <= WM_MBUTTONDBLCLK; }

bool IsWinControl(const TControl* c) { return dynamic_cast<const TWinControl*>(c) != nullptr; }

// True when `c` is `root` or lies inside it.
bool Within(TControl* c, const TControl* root) {
  for (; c; c = c->Parent())
    if (c == root) return true;
  return false;
}

// The windowed control whose window shows `c`: itself or its nearest parent.
TControl* WindowOf(TControl* c) {
  while (c && !IsWinControl(c)) c = c->Parent();
  return c;
}

// Moves the mouse to `c`: the old control is told it was left before the new
// one is told it was entered. The new state is set first, so a handler that
// looks (or moves the mouse again) sees where the pointer is now.
void SetMouseControl(TControl* c) {
  // The new state is checked again before the enter because the leave handler may itself have
  // moved the mouse elsewhere; the enter is then skipped.
  if (c == g_mouseControl) return;
  TControl* old = g_mouseControl;
  g_mouseControl = c;
  if (old) {
    TMessage m{CM_MOUSELEAVE, 0, reinterpret_cast<LPARAM>(old), 0};
    old->WndProc(m);
  }
  if (c && g_mouseControl == c) {
    TMessage m{CM_MOUSEENTER, 0, reinterpret_cast<LPARAM>(c), 0};
    c->WndProc(m);
  }
}

// A class is registered once per name; later calls with another style keep the first registration.
void EnsureClass(const std::string& name, UINT style) {
  WNDCLASS existing;
  if (GetClassInfo(name, &existing)) return;
  WNDCLASS wc;
  wc.lpszClassName = name;
  wc.lpfnWndProc = ControlWndProc;
  wc.style = style;
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  RegisterClass(wc);
}

// Runs `paint` on `canvas` lent the device context `dc`, set up with the
// control's font and colour; the canvas lets go of `dc` afterwards, also when
// painting throws.
template <typename PaintFn>
void PaintWithCanvas(TControlCanvas& canvas, HDC dc, TFont* font, TColor color, PaintFn paint) {
  // Any device context the canvas got for itself is released first, so lending `dc` does not leak
  // it.
  canvas.FreeHandle();
  canvas.SetHandle(dc);
  canvas.Font()->Assign(font);
  canvas.Brush()->SetColor(color);
  try {
    paint();
  } catch (...) {
    // The canvas must let go of `dc` before the exception leaves, since the caller ends the paint
    // that owns it.
    canvas.SetHandle(0);
    throw;
  }
  canvas.SetHandle(0);
}

}  // namespace

// Every use of a hook checks it is set before calling it.
TControlHooks& ControlHooks() {
  static TControlHooks hooks;
  return hooks;
}

TControl* MouseControl() { return g_mouseControl; }

// crDefault and unlisted cursors give 0; crNone registers a hidden cursor shape under a fixed
// name.
HCURSOR CursorHandle(TCursor cursor) {
  switch (cursor) {
    case crArrow: return LoadCursor(0, IDC_ARROW);
    case crCross: return LoadCursor(0, IDC_CROSS);
    case crIBeam: return LoadCursor(0, IDC_IBEAM);
    case crSizeNESW: return LoadCursor(0, IDC_SIZENESW);
    case crSizeNS: return LoadCursor(0, IDC_SIZENS);
    case crSizeNWSE: return LoadCursor(0, IDC_SIZENWSE);
    case crSizeWE: return LoadCursor(0, IDC_SIZEWE);
    case crUpArrow: return LoadCursor(0, IDC_UPARROW);
    case crHourGlass: return LoadCursor(0, IDC_WAIT);
    case crDrag: return LoadCursorByName("DRAG");
    case crNoDrop: return LoadCursorByName("NODROP");
    case crNo: return LoadCursor(0, IDC_NO);
    case crAppStart: return LoadCursor(0, IDC_APPSTARTING);
    case crHelp: return LoadCursor(0, IDC_HELP);
    case crHandPoint: return LoadCursor(0, IDC_HAND);
    case crSizeAll: return LoadCursor(0, IDC_SIZEALL);
    case crNone: return RegisterCursor("QUORVEL_NONE", TCursorShape::Hidden);
    default: return 0;
  }
}

// Shift and Ctrl come from the current key state, Alt from a bit of the key message's data.
TShiftState KeyDataToShiftState(LPARAM keyData) {
  TShiftState s = 0;
  if (GetKeyState(VK_SHIFT) < 0) s |= ssShift;
  if (GetKeyState(VK_CONTROL) < 0) s |= ssCtrl;
  if (keyData & KF_ALTDOWN_BIT) s |= ssAlt;
  return s;
}

TShiftState KeyboardStateToShiftState() {
  TShiftState s = 0;
  if (GetKeyState(VK_SHIFT) < 0) s |= ssShift;
  if (GetKeyState(VK_CONTROL) < 0) s |= ssCtrl;
  if (GetKeyState(VK_MENU) < 0) s |= ssAlt;
  if (GetKeyState(VK_LBUTTON) < 0) s |= ssLeft;
  if (GetKeyState(VK_RBUTTON) < 0) s |= ssRight;
  if (GetKeyState(VK_MBUTTON) < 0) s |= ssMiddle;
  return s;
}

TWinControl* FindControl(HWND hwnd) {
  if (!hwnd) return nullptr;
  auto it = Registry().find(hwnd);
  return it == Registry().end() ? nullptr : it->second;
}

// Climbs through child windows only and stops at the first window without WS_CHILD, so a popup
// window is not credited to the control that owns it.
TWinControl* FindOwningControl(HWND hwnd) {
  while (hwnd) {
    if (TWinControl* c = FindControl(hwnd)) return c;
    if (!(GetWindowLongPtr(hwnd, GWL_STYLE) & WS_CHILD)) break;
    hwnd = GetAncestor(hwnd, GA_PARENT);
  }
  return nullptr;
}

// The first messages of a new window arrive inside CreateWindowEx, before its handle is known:
// they bind the window to g_creating, which is cleared so only that one window binds. DragMessage
// then gets the first look at each message.
LRESULT ControlWndProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  TWinControl* control = FindControl(hwnd);
  if (!control && g_creating) {
    control = g_creating;
    g_creating = nullptr;
    control->handle_ = hwnd;
    Registry()[hwnd] = control;
  }
  if (!control) return DefWindowProc(hwnd, msg, wParam, lParam);
  TMessage m{msg, wParam, lParam, 0};
  try {
    if (!TControl::DragMessage(hwnd, m)) control->WndProc(m);
  } catch (...) {
    // The exception stops here and never leaves the window procedure; the result is whatever
    // m.Result held when it was thrown.
    if (ControlHooks().handleException) ControlHooks().handleException(control);
  }
  return m.Result;
}

// ---- dragging ------------------------------------------------------------------------------

namespace {

// The drag that runs: one at a time, on the GUI thread.
struct TDragRun {
  unsigned id = 0;          // tells this drag from a later one after a handler ran
  TControl* source = nullptr;
  HWND window = 0;          // the window holding the mouse for the drag
  bool ownCapture = false;  // the drag took the mouse, so it gives it back
  POINT start{};            // screen point where the drag was begun
  // Pixels the mouse must move from `start` before a pending drag starts.
  Integer threshold = 0;
  bool started = false;     // moved by the threshold (or begun at once)
  bool ending = false;      // being finished: its handlers run, it takes no input
  TControl* target = nullptr;  // told dsDragEnter and not yet dsDragLeave
  bool accepted = false;       // the target's last answer
  POINT pos{};                 // the last screen point
};
// Invariant: source is a live control while the drag is not ending; target
// is live or nullptr (a control that goes clears both).
std::unique_ptr<TDragRun> g_drag;
unsigned g_dragCount = 0;

// A handler may end the drag or end it and begin another; the id comparison catches both.
bool DragAlive(unsigned id) { return g_drag && g_drag->id == id && !g_drag->ending; }

// The deepest enabled control under a screen point, nullptr when none of ours.
TControl* FindDragTarget(POINT screen) {
  // From the top window under the point, ControlAtPos descends into windowed children too, down to
  // the deepest control; a disabled result is no target.
  TWinControl* window = FindOwningControl(WindowFromPoint(screen));
  if (!window) return nullptr;
  TControl* c = window;
  while (auto* w = dynamic_cast<TWinControl*>(c)) {
    TControl* child = w->ControlAtPos(w->ScreenToClient(screen), false, true);
    if (!child) break;
    c = child;
  }
  return c->Enabled() ? c : nullptr;
}

void ShowDragCursor() {
  // A source that leaves its drag cursor at crDefault shows the arrow.
  TCursor c = g_drag->accepted ? g_drag->source->DragCursor() : crNoDrop;
  ::SetCursor(CursorHandle(c == crDefault ? crArrow : c));
}

// Moves the drag to a screen point: the control left is told so, the control
// under the point is asked whether it takes the drop.
void DragTo(POINT screen) {
  // Dock drags have no target. On a change of target, the state is cleared before the control left
  // is told, so its handler sees no target; the control entered gets dsDragEnter, the same control
  // dsDragMove.
  TDragRun& run = *g_drag;
  const unsigned id = run.id;
  run.pos = screen;
  TControl* over = run.source->DragKind() == dkDock ? nullptr : FindDragTarget(screen);
  TDragState state = dsDragMove;
  if (over != run.target) {
    TControl* left = run.target;
    run.target = nullptr;
    run.accepted = false;
    if (left) {
      bool ignored = false;
      POINT p = left->ScreenToClient(screen);
      left->DragOver(run.source, p.x, p.y, dsDragLeave, ignored);
      if (!DragAlive(id)) return;
      // The control left may have freed the one entered.
      over = FindDragTarget(screen);
    }
    g_drag->target = over;
    state = dsDragEnter;
  }
  bool accept = false;
  if (over) {
    POINT p = over->ScreenToClient(screen);
    over->DragOver(g_drag->source, p.x, p.y, state, accept);
    if (!DragAlive(id)) return;
  }
  // The answer counts only if the target is still the control asked, since the handler may have
  // moved the drag again.
  g_drag->accepted = accept && g_drag->target == over && over;
  ShowDragCursor();
}

// Drops a drag that waits for the threshold; the press goes on as usual.
void DropPendingDrag() {
  // Taking ownership first leaves g_drag empty, so the WM_CAPTURECHANGED caused by ReleaseCapture
  // passes DragMessage untouched.
  std::unique_ptr<TDragRun> run = std::move(g_drag);
  if (run->ownCapture && GetCapture() == run->window) ReleaseCapture();
}

}  // namespace

// The drag goes from waiting for the threshold to running.
void TControl::StartDrag(POINT screen) {
  // Each control told to let go may run handlers that end the drag, so it is checked after every
  // step.
  TDragRun& run = *g_drag;
  const unsigned id = run.id;
  run.started = true;
  // The press is over for the control that had it: no click follows. The
  // window keeps the mouse for the drag, which gives it back at the end.
  if (g_captureControl) {
    TControl* held = g_captureControl;
    g_captureControl = nullptr;
    // CM_MOUSERELEASED clears the pressed and clicked state, so the coming release makes no click.
    held->Perform(CM_MOUSERELEASED, 0, 0);
  }
  if (!DragAlive(id)) return;
  if (TControl* w = WindowOf(g_drag->source); w && w != g_drag->source)
    w->Perform(CM_MOUSERELEASED, 0, 0);
  if (!DragAlive(id)) return;
  g_drag->source->Perform(CM_MOUSERELEASED, 0, 0);
  if (!DragAlive(id)) return;
  // A handler may have moved the mouse capture; the drag takes it back and marks it as its own to
  // release.
  if (GetCapture() != g_drag->window) SetCapture(g_drag->window);
  g_drag->ownCapture = true;
  // OnStartDrag runs only for dkDrag sources.
  if (g_drag->source->DragKind() == dkDrag) g_drag->source->DoStartDrag();
  if (!DragAlive(id)) return;
  DragTo(screen);
}

// Ends a started drag: the target is told it was left, takes the drop when
// `drop` and it accepted, and the source hears how it ended.
void TControl::FinishDrag(bool drop) {
  // However a handler leaves, the drag is over afterwards.
  struct TEnd {
    // The drag is reset on normal return and when a handler throws.
    ~TEnd() { g_drag.reset(); }
  } end;
  TDragRun& run = *g_drag;
  // Once ending, DragAlive is false and DragMessage passes every message on, including the
  // WM_CAPTURECHANGED that ReleaseCapture may cause next.
  run.ending = true;
  g_captureControl = nullptr;
  if (GetCapture() == run.window) ReleaseCapture();
  ::SetCursor(CursorHandle(crArrow));
  const bool accepted = drop && run.accepted;
  const bool dock = run.source->DragKind() == dkDock;
  const POINT screen = run.pos;
  // Controls that go while these run are cleared from `run`.
  if (run.target) {
    bool ignored = false;
    POINT p = run.target->ScreenToClient(screen);
    run.target->DragOver(run.source, p.x, p.y, dsDragLeave, ignored);
  }
  // Only an accepted drop has a taker; its point is in the taker's client coordinates, otherwise
  // in screen coordinates.
  TControl* taker = accepted ? run.target : nullptr;
  POINT at = taker ? taker->ScreenToClient(screen) : screen;
  if (taker) taker->DragDrop(run.source, at.x, at.y);
  // A source destroyed during the handlers has been set to null; dock drags get no end event.
  if (run.source && !dock) run.source->DoEndDrag(accepted ? run.target : nullptr, at.x, at.y);
}

TControl* DragControl() { return g_drag && !g_drag->ending ? g_drag->source : nullptr; }

// One drag at a time, and only for a control with a windowed ancestor that has a window. A
// negative threshold takes the system's drag distance. When that window already holds the mouse (a
// press captured it), ownCapture stays false and the drag leaves that capture alone.
void TControl::BeginDrag(bool immediate, Integer threshold) {
  if (g_drag) return;
  auto* window = dynamic_cast<TWinControl*>(WindowOf(this));
  if (!window || !window->HandleAllocated()) return;
  auto run = std::make_unique<TDragRun>();
  run->id = ++g_dragCount;
  run->source = this;
  run->window = window->Handle();
  GetCursorPos(&run->start);
  run->pos = run->start;
  run->threshold = threshold >= 0 ? threshold : GetSystemMetrics(SM_CXDRAG);
  run->ownCapture = GetCapture() != run->window;
  if (run->ownCapture) SetCapture(run->window);
  g_drag = std::move(run);
  if (immediate) StartDrag(g_drag->start);
}

// Only the source ends its own drag. A started drag first catches up with the pointer so the drop
// lands where it is now; a pending one is just dropped.
void TControl::EndDrag(bool drop) {
  if (!g_drag || g_drag->source != this || g_drag->ending) return;
  if (g_drag->started) {
    POINT p;
    GetCursorPos(&p);
    const unsigned id = g_drag->id;
    if (drop && (p.x != g_drag->pos.x || p.y != g_drag->pos.y)) DragTo(p);
    if (DragAlive(id)) FinishDrag(drop);
  } else {
    DropPendingDrag();
  }
}

bool TControl::Dragging() const { return g_drag && g_drag->source == this && !g_drag->ending; }

// With no handler nothing is accepted; with one, accept starts true and the handler may refuse.
void TControl::DragOver(TObject* source, Integer x, Integer y, TDragState state, bool& accept) {
  accept = false;
  if (!OnDragOver) return;
  accept = true;
  OnDragOver(this, source, x, y, state, accept);
}

void TControl::DragDrop(TObject* source, Integer x, Integer y) {
  if (OnDragDrop) OnDragDrop(this, source, x, y);
}

void TControl::DoStartDrag() {
  if (OnStartDrag) OnStartDrag(this);
}

void TControl::DoEndDrag(TObject* target, Integer x, Integer y) {
  if (OnEndDrag) OnEndDrag(this, target, x, y);
}

// True when the drag used the message and the control must not see it.
bool TControl::DragMessage(HWND hwnd, TMessage& m) {
  if (!g_drag || g_drag->ending) return false;
  TDragRun& run = *g_drag;
  auto screenPoint = [&] {
    POINT p = PointOf(m.LParam);
    ::ClientToScreen(hwnd, &p);
    return p;
  };
  switch (m.Msg) {
    case WM_MOUSEMOVE: {
      POINT p = screenPoint();
      if (run.started) {
        DragTo(p);
        return true;
      }
      // Both axes must stay within the threshold to keep waiting: threshold 4, start (100, 100), a
      // move to (103, 97) waits, one to (104, 100) starts.
      if (std::abs(p.x - run.start.x) < run.threshold && std::abs(p.y - run.start.y) < run.threshold)
        return false;
      StartDrag(p);
      return true;
    }
    case WM_LBUTTONUP: {
      if (!run.started) {
        // A press and release without the move is a click: the release goes
        // on to the control, and the drag gives the mouse back after it.
        const bool own = run.ownCapture;
        // The drag is gone before the release is delivered, so the control handles a plain click;
        // the window then gives back the mouse the drag took.
        g_drag.reset();
        if (own) {
          TMessage up = m;
          if (TWinControl* c = FindControl(hwnd)) c->WndProc(up);
          m.Result = up.Result;
          if (GetCapture() == hwnd) ReleaseCapture();
          return true;
        }
        // The drag did not take the mouse, so the release goes on by the usual path.
        return false;
      }
      POINT p = screenPoint();
      const unsigned id = run.id;
      if (p.x != run.pos.x || p.y != run.pos.y) DragTo(p);
      if (DragAlive(id)) FinishDrag(true);
      return true;
    }
    // A right press during a started drag cancels it; while pending it is an ordinary press.
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      if (!run.started) return false;
      FinishDrag(false);
      return true;
    // Other buttons are swallowed while a drag runs and pass on while it waits.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
    case WM_MBUTTONUP:
    case WM_RBUTTONUP:
      return run.started;
    // EndDrag drops a pending drag or cancels a started one.
    case WM_KEYDOWN:
      if (m.WParam != VK_ESCAPE) return false;
      run.source->EndDrag(false);
      return true;
    // Returning 1 keeps the window from setting its own cursor over the drag cursor.
    case WM_SETCURSOR:
      if (!run.started) return false;
      ShowDragCursor();
      m.Result = 1;
      return true;
    case WM_CAPTURECHANGED:
      // Another window took the mouse (a menu, a modal form): the drag is off.
      if (hwnd == run.window && GetCapture() != run.window) {
        if (run.started)
          FinishDrag(false);
        else
          DropPendingDrag();
      }
      return false;
    default:
      return false;
  }
}

// ---- TControl ---------------------------------------------------------------------

// ---- TSizeConstraints ---------------------------------------------------------------

void TSizeConstraints::SetMinWidth(Integer v) {
  // Negative values become 0 (no limit for a maximum); a minimum above the maximum lifts it: max
  // 50 then SetMinWidth(80) gives max 80.
  v = std::max(v, 0);
  if (v == minWidth_) return;
  minWidth_ = v;
  if (maxWidth_ > 0 && maxWidth_ < v) maxWidth_ = v;
  Changed();
}

void TSizeConstraints::SetMinHeight(Integer v) {
  v = std::max(v, 0);
  if (v == minHeight_) return;
  minHeight_ = v;
  if (maxHeight_ > 0 && maxHeight_ < v) maxHeight_ = v;
  Changed();
}

// A maximum below the minimum lowers it; 0 removes the maximum and leaves the minimum.
void TSizeConstraints::SetMaxWidth(Integer v) {
  v = std::max(v, 0);
  if (v == maxWidth_) return;
  maxWidth_ = v;
  if (v > 0 && minWidth_ > v) minWidth_ = v;
  Changed();
}

void TSizeConstraints::SetMaxHeight(Integer v) {
  v = std::max(v, 0);
  if (v == maxHeight_) return;
  maxHeight_ = v;
  if (v > 0 && minHeight_ > v) minHeight_ = v;
  Changed();
}

// The maximum is applied before the minimum, so the minimum would win a conflict; the setters keep
// them from conflicting.
void TSizeConstraints::Constrain(Integer& width, Integer& height) const {
  assert(maxWidth_ == 0 || maxWidth_ >= minWidth_);
  assert(maxHeight_ == 0 || maxHeight_ >= minHeight_);
  if (maxWidth_ > 0) width = std::min(width, maxWidth_);
  if (maxHeight_ > 0) height = std::min(height, maxHeight_);
  width = std::max(width, minWidth_);
  height = std::max(height, minHeight_);
}

void TSizeConstraints::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TSizeConstraints*>(source);
  if (!other) {
    TPersistent::Assign(source);
    return;
  }
  minWidth_ = other->minWidth_;
  minHeight_ = other->minHeight_;
  maxWidth_ = other->maxWidth_;
  maxHeight_ = other->maxHeight_;
  Changed();
}

// Reapplies the current bounds, which SetBounds constrains.
void TSizeConstraints::Changed() {
  if (control_)
    control_->SetBounds(control_->Left(), control_->Top(), control_->Width(), control_->Height());
  if (OnChange) OnChange(this);
}

// ---- TControl ---------------------------------------------------------------------

TControl::TControl(TComponent* owner)
    : TComponent(owner),
      font_(std::make_unique<TFont>()),
      constraints_(std::make_unique<TSizeConstraints>(this)) {
  // A font change not made by HandleParentFont means the control no longer follows its parent's
  // font.
  font_->OnChange = [this](TObject*) {
    if (!updatingFromParent_) parentFont_ = false;
    FontChanged();
  };
}

// A target that goes is dropped from the drag. A source going during FinishDrag is set to null so
// no end event reaches it; otherwise the whole drag goes with it. The mouse control is cleared
// without a leave message.
TControl::~TControl() {
  actionLink_.reset();
  if (g_drag) {
    if (g_drag->target == this) {
      g_drag->target = nullptr;
      g_drag->accepted = false;
    }
    if (g_drag->source == this) {
      if (g_drag->ending) {
        g_drag->source = nullptr;
      } else {
        // The drag goes with its control; the mouse is given back unless the
        // window holding it is this control's own, which is going anyway.
        HWND w = g_drag->window;
        bool release = g_drag->ownCapture;
        g_drag.reset();
        if (release && GetCapture() == w && FindControl(w) != this) ReleaseCapture();
      }
    }
  }
  if (ControlHooks().controlDestroying) ControlHooks().controlDestroying(this);
  if (g_captureControl == this) g_captureControl = nullptr;
  // Half destroyed: no longer told anything.
  if (g_mouseControl == this) g_mouseControl = nullptr;
  // Without removing the notice the menu would later notify a destroyed control.
  if (popupMenu_) popupMenu_->RemoveFreeNotification(this);
  popupMenu_ = nullptr;
  if (parent_) parent_->RemoveControl(this);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent == this) throw EInvalidOperation("A control cannot have itself as its parent");
  if (parent_) parent_->RemoveControl(this);
  if (parent) parent->InsertControl(this);
  UpdateAnchorRules();
}

// Constrained, then negatives clamped. The old and the new area are both invalidated on the
// parent. Moves not made by ApplyAnchors become the new anchor base; Resize runs only when the
// size changed, while the parent is asked to lay out on any change.
void TControl::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  constraints_->Constrain(width, height);
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  bool sized = width != width_ || height != height_;
  InvalidateControl(visible_, false);
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  InvalidateControl(visible_, false);
  if (!anchoring_) UpdateAnchorRules();
  if (sized) Resize();
  RequestAlign();
}

void TControl::SetAnchors(TAnchors anchors) {
  anchors_ = anchors;
  UpdateAnchorRules();
}

// Records the bounds and the parent's client size as the base that ApplyAnchors measures from; -1
// means no base yet.
void TControl::UpdateAnchorRules() {
  anchorBounds_ = BoundsRect();
  anchorParentW_ = anchorParentH_ = -1;
  if (!parent_) return;
  // A parent without a size yet has nothing to measure from; the rules are
  // taken again once it has one.
  RECT r = parent_->ClientRect();
  if (r.right <= 0 && r.bottom <= 0) return;
  anchorParentW_ = r.right;
  anchorParentH_ = r.bottom;
}

void TControl::ApplyAnchors(Integer parentWidth, Integer parentHeight) {
  // Aligned controls and the default left and top anchors do not move with the parent.
  if (align_ != alNone || anchors_ == (akLeft | akTop)) return;
  if (anchorParentW_ < 0 || anchorParentH_ < 0) {
    UpdateAnchorRules();
    return;
  }
  // Measured from the rules each time, so shrinking and growing back again
  // returns the control exactly to where it was.
  auto axis = [](bool nearEdge, bool farEdge, Integer pos, Integer size, Integer oldParent,
                 Integer newParent, Integer& outPos, Integer& outSize) {
    const Integer delta = newParent - oldParent;
    outPos = pos;
    outSize = size;
    // Both edges stretch by the parent's change, the far edge only moves, and neither keeps the
    // centre at the same share of the parent: pos 10, size 20 in a parent 100 wide that grows to
    // 200 gives centre2 40, 40 * 200 / 100 = 80, (80 - 20) / 2 = 30, centre 40.
    if (nearEdge && farEdge) {
      outSize = size + delta;
    } else if (farEdge) {
      outPos = pos + delta;
    } else if (!nearEdge && oldParent > 0) {
      const int64_t centre2 = 2 * static_cast<int64_t>(pos) + size;  // twice the centre
      outPos = static_cast<Integer>((centre2 * newParent / oldParent - size) / 2);
    }
  };
  Integer l, t, w, h;
  axis(anchors_ & akLeft, anchors_ & akRight, anchorBounds_.left, anchorBounds_.Width(),
       anchorParentW_, parentWidth, l, w);
  axis(anchors_ & akTop, anchors_ & akBottom, anchorBounds_.top, anchorBounds_.Height(),
       anchorParentH_, parentHeight, t, h);
  // The flag is reset also when SetBounds throws; while it is set, SetBounds keeps the anchor
  // base.
  struct TGuard {
    bool& flag;
    ~TGuard() { flag = false; }
  } guard{anchoring_};
  anchoring_ = true;
  SetBounds(l, t, w, h);
}

// Follows the parent while parentBiDiMode_ is set.
TBiDiMode TControl::BiDiMode() const {
  if (parentBiDiMode_ && parent_) return parent_->BiDiMode();
  return biDiMode_;
}

void TControl::SetBiDiMode(TBiDiMode mode) {
  biDiMode_ = mode;
  parentBiDiMode_ = false;
}

void TControl::SetParentBiDiMode(bool value) {
  if (value == parentBiDiMode_) return;
  // Leaving the parent's mode keeps it as the control's own.
  if (!value) biDiMode_ = BiDiMode();
  parentBiDiMode_ = value;
}

RECT TControl::ClientRect() { return RECT{0, 0, width_, height_}; }

// The client size is set through the outer size: width 120 with client width 100 and
// SetClientWidth(150) gives width 170.
void TControl::SetClientWidth(Integer v) { SetWidth(width_ - ClientWidth() + v); }
void TControl::SetClientHeight(Integer v) { SetHeight(height_ - ClientHeight() + v); }

// A windowed control with a window asks the window system; a windowless one adds its offset to the
// parent's origin; a parentless control without a window uses its own left and top.
POINT TControl::ClientOrigin() {
  if (auto* w = dynamic_cast<TWinControl*>(this)) {
    if (!parent_ && !w->HandleAllocated()) return POINT{left_, top_};
    POINT p{0, 0};
    ::ClientToScreen(w->Handle(), &p);
    return p;
  }
  if (!parent_) return POINT{left_, top_};
  POINT p = parent_->ClientOrigin();
  return POINT{p.x + left_, p.y + top_};
}

POINT TControl::ClientToScreen(POINT p) {
  POINT o = ClientOrigin();
  return POINT{p.x + o.x, p.y + o.y};
}

POINT TControl::ScreenToClient(POINT p) {
  POINT o = ClientOrigin();
  return POINT{p.x - o.x, p.y - o.y};
}

void TControl::SetAlign(TAlign align) {
  if (align == align_) return;
  align_ = align;
  if (parent_) parent_->AlignControl(this);
}

void TControl::RequestAlign() {
  if (!parent_) return;
  // An aligned control is laid out again; an unaligned one reports the change so the parent can
  // react.
  if (align_ != alNone)
    parent_->AlignControl(this);
  else
    parent_->UnalignedChildChanged(this);
}

// Invalidating with true repaints the area also when hiding, since visible_ is still set at that
// point.
void TControl::SetVisible(bool visible) {
  if (visible == visible_) return;
  VisibleChanging();
  InvalidateControl(true, false);
  visible_ = visible;
  Perform(CM_VISIBLECHANGED, visible ? 1 : 0, 0);
  // A hidden control is no longer under the mouse (a hover look would
  // otherwise come back with it).
  if (!visible && Within(g_mouseControl, this)) SetMouseControl(nullptr);
  RequestAlign();
}

void TControl::Show() { SetVisible(true); }

void TControl::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Perform(CM_ENABLEDCHANGED, 0, 0);
}

// Setting the same colour still stops following the parent's.
void TControl::SetColor(TColor color) {
  if (color == color_) {
    parentColor_ = false;
    return;
  }
  color_ = color;
  parentColor_ = false;
  Perform(CM_COLORCHANGED, 0, 0);
}

void TControl::SetParentColor(bool value) {
  if (value == parentColor_) return;
  parentColor_ = value;
  if (value) HandleParentColor();
}

void TControl::HandleParentColor() {
  // No message when the colour already matches.
  if (!parentColor_ || !parent_) return;
  if (color_ == parent_->Color()) return;
  color_ = parent_->Color();
  Perform(CM_COLORCHANGED, 0, 0);
}

void TControl::SetParentFont(bool value) {
  if (value == parentFont_) return;
  parentFont_ = value;
  if (value) HandleParentFont();
}

void TControl::HandleParentFont() {
  if (!parentFont_ || !parent_) return;
  // The flag keeps the font's change handler from clearing parentFont_; it is reset before an
  // exception leaves.
  updatingFromParent_ = true;
  try {
    font_->Assign(parent_->Font());
  } catch (...) {
    updatingFromParent_ = false;
    throw;
  }
  updatingFromParent_ = false;
}

void TControl::FontChanged() { Perform(CM_FONTCHANGED, 0, 0); }

void TControl::SetText(const std::string& text) {
  // Compared with GetText, so a control that keeps its text elsewhere is compared with that.
  if (text == GetText()) return;
  text_ = text;
  TextChanged();
}

std::string TControl::GetText() { return text_; }

void TControl::TextChanged() { Perform(CM_TEXTCHANGED, 0, 0); }

void TControl::SetShowHint(bool value) {
  showHint_ = value;
  parentShowHint_ = false;
}

void TControl::SetParentShowHint(bool value) { parentShowHint_ = value; }

// Follows the parent while parentShowHint_ is set.
bool TControl::ShowHint() const {
  if (parentShowHint_ && parent_) return parent_->ShowHint();
  return showHint_;
}

void TControl::SetPopupMenu(TComponent* menu) {
  if (menu == popupMenu_) return;
  if (popupMenu_) popupMenu_->RemoveFreeNotification(this);
  popupMenu_ = menu;
  if (menu) menu->FreeNotification(this);
}

void TControl::SetCursor(TCursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  Perform(CM_CURSORCHANGED, 0, 0);
}

// A freed menu is dropped so the pointer is not used afterwards.
void TControl::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  if (operation == opRemove && component == popupMenu_) popupMenu_ = nullptr;
}

// Enter and leave never reach WndProc from here: SetMouseControl delivers them. While another
// control holds the mouse, no other control can be entered.
LRESULT TControl::Perform(UINT msg, WPARAM wParam, LPARAM lParam) {
  // Entering and leaving are changes of the one control under the mouse:
  // whoever performs them, each control hears of each change once and in
  // pairs, and none but the control holding the mouse is entered while one
  // does.
  if (msg == CM_MOUSEENTER) {
    if (g_mouseControl != this && (!g_captureControl || g_captureControl == this))
      SetMouseControl(this);
    return 0;
  }
  if (msg == CM_MOUSELEAVE) {
    if (g_mouseControl == this) SetMouseControl(nullptr);
    return 0;
  }
  TMessage m{msg, wParam, lParam, 0};
  WndProc(m);
  return m.Result;
}

void TControl::WndProc(TMessage& m) {
  if (IsMouseMessage(m.Msg)) {
    // An automatic drag begins pending on a left press; the press then goes on as usual.
    if ((m.Msg == WM_LBUTTONDOWN || m.Msg == WM_LBUTTONDBLCLK) && dragMode_ == dmAutomatic &&
        !g_drag)
      BeginDrag(false);
    HandleMouse(m);
    return;
  }
  switch (m.Msg) {
    case CM_VISIBLECHANGED:
    case CM_ENABLEDCHANGED:
    case CM_COLORCHANGED:
    case CM_FONTCHANGED:
    case CM_TEXTCHANGED:
      Invalidate();
      return;
    case CM_PARENTFONTCHANGED:
      HandleParentFont();
      return;
    case CM_PARENTCOLORCHANGED:
      HandleParentColor();
      return;
    case CM_MOUSERELEASED:
      // The press is over without a release here: no click will follow.
      controlState_ &= ~(csLButtonDown | csClicked);
      return;
    default:
      DefaultHandler(m);
  }
}

void TControl::DefaultHandler(TMessage&) {}

void TControl::HandleMouse(TMessage& m) {
  POINT p = PointOf(m.LParam);
  TShiftState shift = MouseShift(m.WParam);
  switch (m.Msg) {
    case WM_MOUSEMOVE:
      MouseMove(shift, p.x, p.y);
      break;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (m.Msg == WM_LBUTTONDBLCLK) {
        // Without csDoubleClicks a double click counts as a plain press, which can click.
        if (!(controlStyle_ & csDoubleClicks)) {
          m.Msg = WM_LBUTTONDOWN;
        } else {
          shift |= ssDouble;
        }
      }
      // A double click ends in no click of its own.
      if ((controlStyle_ & csClickEvents) && !(shift & ssDouble)) controlState_ |= csClicked;
      controlState_ |= csLButtonDown;
      if (shift & ssDouble) DblClick();
      MouseDown(mbLeft, shift, p.x, p.y);
      break;
    case WM_LBUTTONUP: {
      controlState_ &= ~csLButtonDown;
      // Only a release inside the client area clicks: in a control 80 wide a release at x = 80
      // does not.
      if (controlState_ & csClicked) {
        controlState_ &= ~csClicked;
        RECT r = ClientRect();
        if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) Click();
      }
      MouseUp(mbLeft, shift, p.x, p.y);
      break;
    }
    case WM_RBUTTONDOWN:
    case WM_RBUTTONDBLCLK:
      MouseDown(mbRight, shift | (m.Msg == WM_RBUTTONDBLCLK ? ssDouble : 0), p.x, p.y);
      break;
    case WM_RBUTTONUP:
      MouseUp(mbRight, shift, p.x, p.y);
      // The popup menu follows the right button's release.
      DoContextPopup(p);
      break;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONDBLCLK:
      MouseDown(mbMiddle, shift | (m.Msg == WM_MBUTTONDBLCLK ? ssDouble : 0), p.x, p.y);
      break;
    case WM_MBUTTONUP:
      MouseUp(mbMiddle, shift, p.x, p.y);
      break;
    default:
      break;
  }
  DefaultHandler(m);
}

// A handler that sets handled keeps the menu from showing. The point (-1, -1), from the keyboard,
// shows the menu at the control's centre.
bool TControl::DoContextPopup(POINT clientPos) {
  bool handled = false;
  if (OnContextPopup) OnContextPopup(this, clientPos, handled);
  if (handled) return true;
  if (!popupMenu_ || !ControlHooks().popupMenu) return false;
  POINT screen = clientPos.x == -1 && clientPos.y == -1
                     ? ClientToScreen(POINT{width_ / 2, height_ / 2})
                     : ClientToScreen(clientPos);
  return ControlHooks().popupMenu(popupMenu_, this, screen);
}

// OnClick takes precedence over the action link.
void TControl::Click() {
  if (OnClick)
    OnClick(this);
  else if (actionLink_)
    actionLink_->Execute();
}
void TControl::DblClick() {
  if (OnDblClick) OnDblClick(this);
}
void TControl::Change() {
  if (OnChange) OnChange(this);
}
void TControl::Resize() {
  if (OnResize) OnResize(this);
}
void TControl::MouseDown(TMouseButton b, TShiftState s, Integer x, Integer y) {
  if (OnMouseDown) OnMouseDown(this, b, s, x, y);
}
void TControl::MouseUp(TMouseButton b, TShiftState s, Integer x, Integer y) {
  if (OnMouseUp) OnMouseUp(this, b, s, x, y);
}
void TControl::MouseMove(TShiftState s, Integer x, Integer y) {
  if (OnMouseMove) OnMouseMove(this, s, x, y);
}

// Only windowless controls whose parent has a window are invalidated here, on the parent; windowed
// controls handle their own.
void TControl::InvalidateControl(bool isVisible, bool) {
  if (!isVisible || !parent_ || IsWinControl(this)) return;
  if (!parent_->HandleAllocated()) return;
  RECT r = BoundsRect();
  InvalidateRect(parent_->Handle(), &r, true);
}

void TControl::Invalidate() { InvalidateControl(visible_, false); }

// A windowless control paints with its parent, so updating means updating the parent.
void TControl::Update() {
  if (parent_) parent_->Update();
}

void TControl::Repaint() {
  Invalidate();
  Update();
}

// A parentless control only raises its window. Inside a parent, the end of controls_ is painted
// last and is found first by ControlAtPos, which scans it in reverse.
void TControl::BringToFront() {
  if (!parent_) {
    if (auto* w = dynamic_cast<TWinControl*>(this); w && w->HandleAllocated())
      SetWindowPos(w->Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
    return;
  }
  auto& list = parent_->controls_;
  list.erase(std::find(list.begin(), list.end(), this));
  list.push_back(this);
  if (auto* w = dynamic_cast<TWinControl*>(this); w && w->HandleAllocated())
    SetWindowPos(w->Handle(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  Invalidate();
}

// The start of controls_ is painted first and found last.
void TControl::SendToBack() {
  if (!parent_) return;
  auto& list = parent_->controls_;
  list.erase(std::find(list.begin(), list.end(), this));
  list.insert(list.begin(), this);
  if (auto* w = dynamic_cast<TWinControl*>(this); w && w->HandleAllocated())
    SetWindowPos(w->Handle(), HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  Invalidate();
}

TWinControl* TControl::TopParent() {
  TControl* c = this;
  while (c->parent_) c = c->parent_;
  // Null when the top of the chain has no window of its own.
  return dynamic_cast<TWinControl*>(c);
}

// Checks visible flags only, not whether windows exist.
bool TControl::Showing() {
  for (TControl* c = this; c; c = c->parent_)
    if (!c->visible_) return false;
  return true;
}

// ---- TWinControl --------------------------------------------------------------------

TWinControl::TWinControl(TComponent* owner) : TControl(owner) {}

TWinControl::~TWinControl() {
  // Children are removed before they are deleted, so none of them reaches back into this
  // half-destroyed parent. The registry entry goes before DestroyWindow, so messages sent during
  // destruction go to DefWindowProc.
  Destroying();
  if (Within(g_mouseControl, this)) g_mouseControl = nullptr;
  // Leave the parent while this is still a TWinControl (its tab list).
  if (Parent()) Parent()->RemoveControl(this);
  while (!controls_.empty()) {
    TControl* c = controls_.back();
    RemoveControl(c);
    delete c;
  }
  if (handle_) {
    HWND h = handle_;
    Registry().erase(h);
    handle_ = 0;
    DestroyWindow(h);
  }
}

HWND TWinControl::Handle() {
  HandleNeeded();
  return handle_;
}

// A child window needs its parent's window, so the parent is made first; making it makes its
// children through tabList_, which may already have made this one.
void TWinControl::HandleNeeded() {
  if (handle_) return;
  if (Parent()) {
    Parent()->HandleNeeded();  // makes ours with it
    if (handle_) return;
  }
  CreateWnd();
  if (!handle_) throw EInvalidOperation("Error creating window");
  // Child windows are made in tab order, so their z-order must be put back afterwards.
  for (TWinControl* c : tabList_) c->HandleNeeded();
  // Windows are made in creation order; restore the z-order of the list.
  for (TControl* c : controls_)
    if (auto* w = dynamic_cast<TWinControl*>(c); w && w->handle_)
      SetWindowPos(w->handle_, HWND_TOP, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOREDRAW);
  Realign();
  UpdateShowing();
}

// A child window is clipped against its siblings; a parentless control becomes a popup owned by
// parentWindow_.
void TWinControl::CreateParams(TCreateParams& p) {
  p.Caption = text_;
  p.X = Left();
  p.Y = Top();
  p.Width = Width();
  p.Height = Height();
  p.WinClassName = kControlClass;
  p.WindowClassStyle = CS_DBLCLKS;
  if (Parent()) {
    p.Style = WS_CHILD | WS_CLIPSIBLINGS;
    if (Visible()) p.Style |= WS_VISIBLE;
    p.WndParent = Parent()->Handle();
  } else {
    p.Style = WS_POPUP;
    p.WndParent = parentWindow_;
  }
  if (csAcceptsControls & ControlStyle()) p.Style |= WS_CLIPCHILDREN;
  if (!Enabled()) p.Style |= WS_DISABLED;
  if (tabStop_) p.Style |= WS_TABSTOP;
}

// g_creating is saved and restored so making a window inside another one's creation keeps the
// outer binding.
void TWinControl::CreateWnd() {
  TCreateParams p;
  CreateParams(p);
  EnsureClass(p.WinClassName, p.WindowClassStyle);
  IncludeControlState(csCreating);
  TWinControl* saved = g_creating;
  g_creating = this;
  try {
    CreateWindowHandle(p);
  } catch (...) {
    g_creating = saved;
    ExcludeControlState(csCreating);
    throw;
  }
  g_creating = saved;
  ExcludeControlState(csCreating);
}

void TWinControl::CreateWindowHandle(const TCreateParams& p) {
  HWND h = CreateWindowEx(p.ExStyle, p.WinClassName, p.Caption, p.Style, p.X, p.Y, p.Width,
                          p.Height, p.WndParent, 0, 0, 0);
  // ControlWndProc may already have bound the window on its first message.
  if (h && !handle_) {
    handle_ = h;
    Registry()[h] = this;
  }
}

void TWinControl::DestroyWnd() {
  if (handle_) DestroyWindow(handle_);
}

// Descendant windows die with this one; the walk over the tab lists clears handles that no longer
// name a window.
void TWinControl::DestroyHandle() {
  if (!handle_) return;
  HWND h = handle_;
  DestroyWnd();
  // WM_NCDESTROY normally clears it; a window already gone leaves it stale.
  if (handle_ == h) {
    Registry().erase(h);
    handle_ = 0;
  }
  std::vector<TWinControl*> stack(tabList_.begin(), tabList_.end());
  while (!stack.empty()) {
    TWinControl* c = stack.back();
    stack.pop_back();
    if (c->handle_ && !IsWindow(c->handle_)) {
      Registry().erase(c->handle_);
      c->handle_ = 0;
    }
    stack.insert(stack.end(), c->tabList_.begin(), c->tabList_.end());
  }
}

// Focus is remembered by control, not by window, and given back if the control can still take it.
void TWinControl::RecreateWnd() {
  if (!handle_) return;
  IncludeControlState(csRecreating);
  bool hadFocus = false;
  HWND f = GetFocus();
  if (f && (f == handle_ || IsChild(handle_, f))) hadFocus = true;
  TWinControl* focusedControl = hadFocus ? FindOwningControl(f) : nullptr;
  try {
    DestroyHandle();
    HandleNeeded();
  } catch (...) {
    ExcludeControlState(csRecreating);
    throw;
  }
  ExcludeControlState(csRecreating);
  if (focusedControl && focusedControl->CanFocus()) ::SetFocus(focusedControl->Handle());
}

// Only a parentless control with a window is recreated for a new owner.
void TWinControl::SetParentWindow(HWND owner) {
  if (owner == parentWindow_) return;
  parentWindow_ = owner;
  if (!Parent() && handle_) RecreateWnd();
}

// The window goes before the move and is made again under a new parent that has one.
void TWinControl::SetParent(TWinControl* parent) {
  if (parent == Parent()) return;
  if (handle_) DestroyHandle();
  TControl::SetParent(parent);
  if (parent && parent->HandleAllocated()) HandleNeeded();
}

// A control already inside, directly or deeper, is ignored. A windowed control joins the end of
// the tab order and gets its window at once if this one has a window. The CM_CONTROLLISTCHANGE
// parameter is 1 for an insert and 0 for a removal.
void TWinControl::InsertControl(TControl* control) {
  if (!control || ContainsControl(control)) return;
  controls_.push_back(control);
  control->parent_ = this;
  if (auto* w = dynamic_cast<TWinControl*>(control)) {
    tabList_.push_back(w);
    if (handle_) w->HandleNeeded();
  }
  control->HandleParentFont();
  control->HandleParentColor();
  if (control->Align() != alNone) AlignControl(control);
  control->Invalidate();
  Perform(CM_CONTROLLISTCHANGE, 1, 0);
}

// The top parent is told first, then the mouse state is cleared, the old area invalidated and any
// window destroyed before the control leaves the list.
void TWinControl::RemoveControl(TControl* control) {
  auto it = std::find(controls_.begin(), controls_.end(), control);
  if (it == controls_.end()) return;
  if (TWinControl* top = TopParent()) top->ControlRemoving(control);
  if (g_captureControl == control) g_captureControl = nullptr;
  if (Within(g_mouseControl, control)) {
    // A control taken out alive is told; one being destroyed is not.
    if (control->ComponentState().Contains(csDestroying))
      g_mouseControl = nullptr;
    else
      SetMouseControl(nullptr);
  }
  control->InvalidateControl(control->Visible(), false);
  if (auto* w = dynamic_cast<TWinControl*>(control)) {
    if (w->handle_) w->DestroyHandle();
    tabList_.erase(std::remove(tabList_.begin(), tabList_.end(), w), tabList_.end());
  }
  controls_.erase(std::find(controls_.begin(), controls_.end(), control));
  control->parent_ = nullptr;
  if (control->Align() != alNone) Realign();
  Perform(CM_CONTROLLISTCHANGE, 0, 0);
}

// True for any descendant, not for this control itself.
bool TWinControl::ContainsControl(TControl* control) const {
  for (TControl* c = control; c; c = c->Parent())
    if (c->Parent() == this) return true;
  return false;
}

void TWinControl::ControlRemoving(TControl*) {}

// Scans in reverse z-order so the topmost control wins; right and bottom edges are outside.
TControl* TWinControl::ControlAtPos(POINT pos, bool allowDisabled, bool allowWinControls) {
  for (auto it = controls_.rbegin(); it != controls_.rend(); ++it) {
    TControl* c = *it;
    if (!allowWinControls && IsWinControl(c)) continue;
    if (!c->Visible() || (!allowDisabled && !c->Enabled())) continue;
    RECT r = c->BoundsRect();
    if (pos.x >= r.left && pos.x < r.right && pos.y >= r.top && pos.y < r.bottom) return c;
  }
  return nullptr;
}

Integer TWinControl::TabOrder() const {
  if (!Parent()) return -1;
  auto& list = Parent()->tabList_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<Integer>(it - list.begin());
}

// An order out of range moves the control last: with 3 siblings, SetTabOrder(7) gives 2.
void TWinControl::SetTabOrder(Integer order) {
  if (!Parent()) return;
  auto& list = Parent()->tabList_;
  Integer cur = TabOrder();
  if (cur < 0) return;
  Integer count = static_cast<Integer>(list.size());
  if (order < 0 || order >= count) order = count - 1;
  if (order == cur) return;
  list.erase(list.begin() + cur);
  list.insert(list.begin() + order, this);
}

void TWinControl::SetTabStop(bool value) {
  if (value == tabStop_) return;
  tabStop_ = value;
  if (handle_) {
    LONG_PTR style = GetWindowLongPtr(handle_, GWL_STYLE);
    SetWindowLongPtr(handle_, GWL_STYLE, value ? (style | WS_TABSTOP) : (style & ~LONG_PTR{WS_TABSTOP}));
  }
}

// Depth first: each control is followed by its own descendants.
void TWinControl::GetTabOrderList(std::vector<TWinControl*>& list) {
  for (TWinControl* c : tabList_) {
    list.push_back(c);
    c->GetTabOrderList(list);
  }
}

TWinControl* TWinControl::FindNextControl(TWinControl* current, bool goForward,
                                          bool checkTabStop, bool checkParent) {
  std::vector<TWinControl*> list;
  GetTabOrderList(list);
  if (list.empty()) return nullptr;
  Integer count = static_cast<Integer>(list.size());
  auto it = std::find(list.begin(), list.end(), current);
  // With `current` not in the list, forward starts at the last index so the first control is
  // checked first, backward starts at 0 so the last is. The loop visits each index once and wraps
  // around.
  Integer start = it == list.end() ? (goForward ? count - 1 : 0) : static_cast<Integer>(it - list.begin());
  Integer i = start;
  do {
    if (goForward) {
      i = (i + 1) % count;
    } else {
      if (i == 0) i = count;
      --i;
    }
    TWinControl* c = list[static_cast<size_t>(i)];
    if (c != current && c->CanFocus() && (!checkTabStop || c->TabStop()) &&
        (!checkParent || c->Parent() == this))
      return c;
  } while (i != start);
  return nullptr;
}

void TWinControl::SelectNext(TWinControl* current, bool goForward, bool checkTabStop) {
  // Without the tab stop test only direct children are taken.
  TWinControl* c = FindNextControl(current, goForward, checkTabStop, !checkTabStop);
  if (c) c->SetFocus();
}

// A tab stop is preferred; failing that, any focusable control.
void TWinControl::SelectFirst() {
  TWinControl* c = FindNextControl(nullptr, true, true, false);
  if (!c) c = FindNextControl(nullptr, true, false, false);
  if (c) c->SetFocus();
}

// Every control up to the top must be visible and enabled; the top itself needs only to be
// enabled, unless it is this control.
bool TWinControl::CanFocus() {
  TWinControl* top = TopParent();
  if (!top) return false;
  for (TControl* c = this; c && c != top; c = c->Parent())
    if (!c->Visible() || !c->Enabled()) return false;
  return top == this ? (Visible() && Enabled()) : top->Enabled();
}

bool TWinControl::Focused() { return handle_ && GetFocus() == handle_; }

void TWinControl::SetFocus() {
  TWinControl* top = TopParent();
  if (top) top->FocusControl(this);
}

void TWinControl::FocusControl(TWinControl* control) {
  // Raises rather than leaving focus where it was.
  if (!control->CanFocus()) throw EInvalidOperation("Cannot focus a disabled or invisible window");
  ::SetFocus(control->Handle());
}

void TWinControl::FocusChanged(TWinControl* control) { control->Perform(CM_ENTER, 0, 0); }

bool TWinControl::IsShortCut(Word, TShiftState) { return false; }

// Only parentless windows are shown or hidden here; child windows follow CM_VISIBLECHANGED.
void TWinControl::UpdateShowing() {
  if (!handle_ || Parent()) return;
  bool shown = IsWindowVisible(handle_);
  if (Visible() && !shown)
    ShowWindow(handle_, SW_SHOW);
  else if (!Visible() && shown)
    ShowWindow(handle_, SW_HIDE);
}

void TWinControl::Invalidate() {
  if (handle_) InvalidateRect(handle_, nullptr, true);
}

void TWinControl::Update() {
  if (handle_) UpdateWindow(handle_);
}

void TWinControl::PaintTo(HDC dc, Integer x, Integer y) {
  PaintWindowTo(Handle(), dc, POINT{x, y}, true);
}

// Layout requested while disabled runs once the count is back to zero.
void TWinControl::EnableAlign() {
  if (alignDisabled_ > 0) --alignDisabled_;
  if (alignDisabled_ == 0 && (ControlState() & csAlignmentNeeded)) Realign();
}

void TWinControl::Realign() { AlignControl(nullptr); }

// While alignment is disabled the request is only remembered.
void TWinControl::AlignControl(TControl* control) {
  if (alignDisabled_ > 0) {
    IncludeControlState(csAlignmentNeeded);
    return;
  }
  ExcludeControlState(csAlignmentNeeded);
  AlignChildren(control);
}

void TWinControl::AlignChildren(TControl* control) {
  RECT r = ClientRect();
  // During the pass, the children's SetBounds calls ask for layout again; these only mark
  // csAlignmentNeeded, which is cleared after this pass has placed them.
  ++alignDisabled_;
  try {
    AlignControls(control, r);
  } catch (...) {
    --alignDisabled_;
    throw;
  }
  --alignDisabled_;
  ExcludeControlState(csAlignmentNeeded);
}

void TWinControl::AlignControls(TControl* control, RECT& rect) {
  // Top first, then bottom, left, right; the client one takes what is left.
  // Within one side the control nearer the edge (by its current position)
  // goes first; the control that asked for the layout wins a tie, so a
  // control dropped at the top edge goes above the one already there.
  auto before = [](TControl* x, TControl* y, TAlign a) {
    switch (a) {
      case alTop: return x->Top() < y->Top();
      case alBottom: return x->Top() + x->Height() > y->Top() + y->Height();
      case alLeft: return x->Left() < y->Left();
      case alRight: return x->Left() + x->Width() > y->Left() + y->Width();
      default: return false;
    }
  };
  {
    // Anchored controls follow the current client size before the aligned ones are placed.
    RECT client = ClientRect();
    for (TControl* c : controls_) c->ApplyAnchors(client.right, client.bottom);
  }
  const TAlign order[] = {alTop, alBottom, alLeft, alRight, alClient};
  for (TAlign a : order) {
    std::vector<TControl*> list;
    // The requesting control goes first only if it is still a visible child.
    if (control && control->Align() == a && control->Visible() &&
        std::find(controls_.begin(), controls_.end(), control) != controls_.end())
      list.push_back(control);
    for (TControl* c : controls_) {
      if (c == control || c->Align() != a || !c->Visible()) continue;
      // Insertion keeps ties in arrival order: with A at top 0, B at 30 and requester C at 30, the
      // list grows [C], [A, C], [A, C, B].
      size_t j = 0;
      while (j < list.size() && !before(c, list[j], a)) ++j;
      list.insert(list.begin() + static_cast<std::ptrdiff_t>(j), c);
    }
    for (TControl* c : list) {
      // The room is measured again for each control, from what the earlier ones left, and never
      // below 0.
      Integer w = std::max(0, rect.right - rect.left);
      Integer h = std::max(0, rect.bottom - rect.top);
      switch (a) {
        case alTop:
          // A top control takes the full width at its own height and pushes the free area down.
          c->SetBounds(rect.left, rect.top, w, c->Height());
          rect.top += c->Height();
          break;
        case alBottom:
          c->SetBounds(rect.left, rect.bottom - c->Height(), w, c->Height());
          rect.bottom -= c->Height();
          break;
        case alLeft:
          c->SetBounds(rect.left, rect.top, c->Width(), h);
          rect.left += c->Width();
          break;
        case alRight:
          c->SetBounds(rect.right - c->Width(), rect.top, c->Width(), h);
          rect.right -= c->Width();
          break;
        case alClient:
          // All client controls get the same remaining area.
          c->SetBounds(rect.left, rect.top, w, h);
          break;
        default:
          break;
      }
    }
  }
}

// Iterates over a copy so handlers may change the list; controls removed meanwhile are skipped,
// and the first non-zero result stops the broadcast.
void TWinControl::Broadcast(TMessage& m) {
  std::vector<TControl*> list = controls_;
  for (TControl* c : list) {
    if (std::find(controls_.begin(), controls_.end(), c) == controls_.end()) continue;
    c->WndProc(m);
    if (m.Result != 0) return;
  }
}

// Without a window the bounds are set directly; with one the window is moved and its real bounds
// read back.
void TWinControl::SetBounds(Integer left, Integer top, Integer width, Integer height) {
  Constraints()->Constrain(width, height);
  width = std::max(width, 0);
  height = std::max(height, 0);
  if (!handle_) {
    bool sized = width != Width() || height != Height();
    TControl::SetBounds(left, top, width, height);
    if (sized) Realign();
    return;
  }
  if (left == Left() && top == Top() && width == Width() && height == Height()) return;
  // The window answers with WM_MOVE/WM_SIZE, which take the new bounds over.
  SetWindowPos(handle_, 0, left, top, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  UpdateBoundsFromWindow();
}

// A child window's rectangle is converted from screen to parent client coordinates. A window sized
// from outside beyond the constraints is resized back within them.
void TWinControl::UpdateBoundsFromWindow() {
  if (!handle_) return;
  RECT r;
  if (!GetWindowRect(handle_, &r)) return;
  if (GetWindowLongPtr(handle_, GWL_STYLE) & WS_CHILD) {
    POINT o{0, 0};
    ::ClientToScreen(GetAncestor(handle_, GA_PARENT), &o);
    r = RECT{r.left - o.x, r.top - o.y, r.right - o.x, r.bottom - o.y};
  }
  Integer w = r.Width(), h = r.Height();
  Constraints()->Constrain(w, h);
  if (w != r.Width() || h != r.Height()) {
    // Resized from outside beyond the limits: the window is held within them.
    SetWindowPos(handle_, 0, 0, 0, w, h, SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    r.right = r.left + w;
    r.bottom = r.top + h;
  }
  if (r.left == Left() && r.top == Top() && r.Width() == Width() && r.Height() == Height()) return;
  bool sized = r.Width() != Width() || r.Height() != Height();
  TControl::SetBounds(r.left, r.top, r.Width(), r.Height());
  if (sized) Realign();
}

// The window's own client area when it has one.
RECT TWinControl::ClientRect() {
  if (handle_) {
    RECT r;
    if (GetClientRect(handle_, &r)) return r;
  }
  return TControl::ClientRect();
}

// The flag and the window are changed together.
void TWinControl::SetEnabled(bool enabled) {
  if (enabled == Enabled()) return;
  TControl::SetEnabled(enabled);
  if (handle_) EnableWindow(handle_, enabled);
}

// Children that follow the parent font hear of the change.
void TWinControl::FontChanged() {
  TControl::FontChanged();
  TMessage m{CM_PARENTFONTCHANGED, 0, 0, 0};
  Broadcast(m);
}

void TWinControl::PaintWindow(HDC) {}

// The window's own content first, then windowless children over it.
void TWinControl::PaintHandler(HDC dc, const RECT*) {
  PaintWindow(dc);
  PaintControls(dc, nullptr);
}

// With `first`, painting starts at that control in list order. Each child is painted with the
// origin moved to its corner and clipping cut to its size, so it draws from (0, 0); the device
// context is restored after each.
void TWinControl::PaintControls(HDC dc, TControl* first) {
  bool started = first == nullptr;
  for (TControl* c : controls_) {
    if (!started) {
      started = c == first;
      if (!started) continue;
    }
    if (IsWinControl(c) || !c->Visible()) continue;
    RECT r = c->BoundsRect();
    if (!RectVisible(dc, &r)) continue;
    int saved = SaveDC(dc);
    POINT org{};
    GetViewportOrgEx(dc, &org);
    SetViewportOrgEx(dc, org.x + r.left, org.y + r.top, nullptr);
    IntersectClipRect(dc, 0, 0, r.Width(), r.Height());
    c->Perform(WM_PAINT, static_cast<WPARAM>(dc), 0);
    RestoreDC(dc, saved);
  }
}

void TWinControl::DoEnter() {
  if (OnEnter) OnEnter(this);
}
void TWinControl::DoExit() {
  if (OnExit) OnExit(this);
}

void TWinControl::KeyDown(Word& key, TShiftState shift) {
  if (OnKeyDown) OnKeyDown(this, key, shift);
}
void TWinControl::KeyUp(Word& key, TShiftState shift) {
  if (OnKeyUp) OnKeyUp(this, key, shift);
}
void TWinControl::KeyPress(char& key) {
  if (OnKeyPress) OnKeyPress(this, key);
}

// A top control with PreviewKeys sees keys first. A handler consumes a key by setting it to 0;
// true means consumed.
bool TWinControl::DoKeyDown(Word& key, TShiftState shift) {
  TWinControl* top = TopParent();
  if (top && top != this && top->PreviewKeys() && top->DoKeyDown(key, shift)) return true;
  if (key == 0) return true;
  KeyDown(key, shift);
  return key == 0;
}

bool TWinControl::DoKeyUp(Word& key, TShiftState shift) {
  TWinControl* top = TopParent();
  if (top && top != this && top->PreviewKeys() && top->DoKeyUp(key, shift)) return true;
  if (key == 0) return true;
  KeyUp(key, shift);
  return key == 0;
}

bool TWinControl::DoKeyPress(char& key) {
  TWinControl* top = TopParent();
  if (top && top != this && top->PreviewKeys() && top->DoKeyPress(key)) return true;
  if (key == 0) return true;
  KeyPress(key);
  return key == 0;
}

void TWinControl::HandleKeyMessage(TMessage& m) {
  TShiftState shift = KeyDataToShiftState(m.LParam);
  switch (m.Msg) {
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN: {
      Word key = static_cast<Word>(m.WParam);
      if (DoKeyDown(key, shift)) {
        // A consumed key-down is also handed to ConsumeCurrentKeyMessage; key-ups and characters
        // are not.
        ConsumeCurrentKeyMessage();
        return;
      }
      // A handler may change the key; the changed value goes on to the default handler.
      m.WParam = key;
      break;
    }
    case WM_KEYUP:
    case WM_SYSKEYUP: {
      Word key = static_cast<Word>(m.WParam);
      if (DoKeyUp(key, shift)) return;
      m.WParam = key;
      break;
    }
    case WM_CHAR: {
      char ch = static_cast<char>(m.WParam);
      if (DoKeyPress(ch)) return;
      m.WParam = static_cast<Byte>(ch);
      break;
    }
    default:
      break;
  }
  DefaultHandler(m);
}

// Result 1 means the key was used as a dialog key, 0 lets it go on. Shortcuts come first, then
// CM_CHILDKEY; tab, arrows, enter and escape go to the top as CM_DIALOGKEY unless the control
// wants them. A system key-down only tries shortcuts.
void TWinControl::HandleDialogKey(TMessage& m) {
  m.Result = 1;
  TWinControl* top = TopParent();
  TShiftState shift = KeyDataToShiftState(m.LParam);
  switch (m.Msg) {
    case CN_KEYDOWN:
    case CN_SYSKEYDOWN: {
      Word key = static_cast<Word>(m.WParam);
      if (top && top->IsShortCut(key, shift)) return;
      if (m.Msg == CN_SYSKEYDOWN) break;
      if (Perform(CM_CHILDKEY, key, 0) != 0) return;
      LRESULT mask = 0;
      switch (key) {
        case VK_TAB: mask = DLGC_WANTTAB; break;
        case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN: mask = DLGC_WANTARROWS; break;
        case VK_RETURN: case VK_ESCAPE: case VK_CANCEL: mask = DLGC_WANTALLKEYS; break;
        default: break;
      }
      if (mask && Perform(CM_WANTSPECIALKEY, key, m.LParam) == 0 &&
          (Perform(WM_GETDLGCODE, 0, 0) & mask) == 0 && top &&
          top->Perform(CM_DIALOGKEY, key, m.LParam) != 0)
        return;
      break;
    }
    case CN_CHAR:
      // Characters go to the dialog only when the control does not want characters.
      if ((Perform(WM_GETDLGCODE, 0, 0) & DLGC_WANTCHARS) == 0 && top &&
          top->Perform(CM_DIALOGCHAR, m.WParam, m.LParam) != 0)
        return;
      break;
    case CN_SYSCHAR:
      if (top && top->Perform(CM_DIALOGCHAR, m.WParam, m.LParam) != 0) return;
      break;
    default:
      break;
  }
  m.Result = 0;
}

// While a windowless control holds the mouse, it is the only control that can be under the
// pointer; any other becomes none.
void TWinControl::TrackMouseControl(POINT p) {
  if (!handle_) return;
  // Told again on each move: the window system forgets after one leave.
  TrackMouseLeave(handle_);
  TControl* over = nullptr;
  RECT r = ClientRect();
  // Moves outside the client area arrive while this window holds the mouse.
  if (p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom) {
    // Disabled children count here, so they still get enter and leave.
    over = ControlAtPos(p, true);
    if (!over) over = this;
  }
  if (g_captureControl && over != g_captureControl) over = nullptr;
  SetMouseControl(over);
}

void TWinControl::MouseLeftWindow() {
  if (g_mouseControl && WindowOf(g_mouseControl) == this) SetMouseControl(nullptr);
}

// A windowless child holding the mouse gets it only if it is a child of this control; with no
// holder, the enabled child under the point does. Messages go to the child in its own coordinates;
// a csCaptureMouse child takes the mouse on a left press.
void TWinControl::WndProc(TMessage& m) {
  if (IsMouseMessage(m.Msg)) {
    POINT p = PointOf(m.LParam);
    // Kept to check afterwards, through the registry, that this control and its window outlived
    // the handlers.
    HWND window = handle_;
    TrackMouseControl(p);
    TControl* target = nullptr;
    if (g_captureControl && g_captureControl->Parent() == this)
      target = g_captureControl;
    else if (!g_captureControl)
      target = ControlAtPos(p, false);
    if (target) {
      if (m.Msg == WM_LBUTTONDOWN || m.Msg == WM_LBUTTONDBLCLK) {
        if (target->ControlStyle() & csCaptureMouse) {
          g_captureControl = target;
          SetCapture(handle_);
        }
      }
      TMessage fwd{m.Msg, m.WParam, PointParam(POINT{p.x - target->Left(), p.y - target->Top()}), 0};
      target->WndProc(fwd);
      if (m.Msg == WM_LBUTTONUP && g_captureControl == target) {
        g_captureControl = nullptr;
        if (GetCapture() == handle_) ReleaseCapture();
      }
      // The release ended a windowless control's hold on the mouse: the
      // control under the pointer may be another one (if this one outlived
      // the handlers).
      if (m.Msg == WM_LBUTTONUP && !g_captureControl && FindControl(window) == this)
        TrackMouseControl(p);
      m.Result = fwd.Result;
      return;
    }
    // A windowed control that captures the mouse keeps it from its left press to the release.
    if ((m.Msg == WM_LBUTTONDOWN || m.Msg == WM_LBUTTONDBLCLK) && (ControlStyle() & csCaptureMouse))
      SetCapture(handle_);
    TControl::WndProc(m);
    if (m.Msg == WM_LBUTTONUP && handle_ && GetCapture() == handle_) ReleaseCapture();
    return;
  }
  switch (m.Msg) {
    case WM_CAPTURECHANGED:
      // Whoever took the mouse, the press that held it here is over: the
      // windowless control that had it and this window both let go.
      if (g_captureControl && WindowOf(g_captureControl) == this) {
        TControl* held = g_captureControl;
        g_captureControl = nullptr;
        held->Perform(CM_MOUSERELEASED, 0, 0);
      }
      Perform(CM_MOUSERELEASED, 0, 0);
      TControl::WndProc(m);
      return;
    case WM_PAINT: {
      // A device context in WParam means painting into it, as from PaintTo or a parent, without
      // BeginPaint.
      if (m.WParam) {
        PaintHandler(static_cast<HDC>(m.WParam), nullptr);
      } else {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(handle_, &ps);
        if (dc) {
          try {
            PaintHandler(dc, &ps.rcPaint);
          } catch (...) {
            EndPaint(handle_, &ps);
            throw;
          }
          EndPaint(handle_, &ps);
        }
      }
      m.Result = 0;
      return;
    }
    case WM_ERASEBKGND: {
      // Without a device context nothing is erased and the result stays 0.
      if (!m.WParam) return;
      HBRUSH brush = CreateSolidBrush(ColorToRGB(Color()));
      RECT r = ClientRect();
      ::FillRect(static_cast<HDC>(m.WParam), &r, brush);
      DeleteObject(brush);
      m.Result = 1;
      return;
    }
    case WM_SETFOCUS:
      // The top control hears of the focus change and sends CM_ENTER.
      if (TWinControl* top = TopParent()) top->FocusChanged(this);
      DefaultHandler(m);
      return;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYUP:
    case WM_CHAR:
      HandleKeyMessage(m);
      return;
    case CN_KEYDOWN:
    case CN_SYSKEYDOWN:
    case CN_CHAR:
    case CN_SYSCHAR:
      HandleDialogKey(m);
      return;
    case CM_DIALOGKEY:
    case CM_DIALOGCHAR:
      Broadcast(m);
      return;
    case CM_ENTER:
      DoEnter();
      return;
    case CM_EXIT:
      DoExit();
      return;
    case CM_COLORCHANGED: {
      Invalidate();
      TMessage pm{CM_PARENTCOLORCHANGED, 0, 0, 0};
      Broadcast(pm);
      return;
    }
    case CM_VISIBLECHANGED:
      // Child windows show without activation; a parentless control without a window gets one when
      // shown.
      if (handle_) {
        if (Parent())
          ShowWindow(handle_, Visible() ? SW_SHOWNA : SW_HIDE);
        else
          UpdateShowing();
      } else if (!Parent() && Visible()) {
        HandleNeeded();
      }
      return;
    case CM_ENABLEDCHANGED:
      Invalidate();
      return;
    case CM_TEXTCHANGED:
      if (handle_) SetWindowText(handle_, text_);
      Invalidate();
      return;
    case WM_SIZE:
    case WM_MOVE:
      DefaultHandler(m);
      UpdateBoundsFromWindow();
      return;
    case WM_SETCURSOR: {
      // Only in this window's client area. The screen cursor hook overrides; otherwise the child
      // under the pointer, then the control's own cursor; crDefault leaves it to the default
      // handler.
      if (static_cast<HWND>(m.WParam) == handle_ &&
          LOWORD(static_cast<uint64_t>(m.LParam)) == static_cast<Word>(HTCLIENT)) {
        TCursor c = ControlHooks().screenCursor ? ControlHooks().screenCursor() : crDefault;
        if (c == crDefault) {
          POINT p;
          GetCursorPos(&p);
          ::ScreenToClient(handle_, &p);
          TControl* under = ControlAtPos(p, false);
          c = under && under->Cursor() != crDefault ? under->Cursor() : Cursor();
        }
        if (c != crDefault) {
          ::SetCursor(CursorHandle(c));
          m.Result = 1;
          return;
        }
      }
      DefaultHandler(m);
      return;
    }
    case WM_MOUSELEAVE:
    case WM_NCMOUSEMOVE:
      MouseLeftWindow();
      DefaultHandler(m);
      return;
    case WM_CONTEXTMENU:
      // -1 marks a keyboard request; right-button releases reach DoContextPopup through
      // HandleMouse instead.
      if (m.LParam == -1) {
        if (DoContextPopup(POINT{-1, -1})) return;
      }
      DefaultHandler(m);
      return;
    case WM_NCDESTROY: {
      // The handle is cleared only after the default handling, which may still need it.
      HWND h = handle_;
      DefaultHandler(m);
      if (h) Registry().erase(h);
      handle_ = 0;
      return;
    }
    default:
      TControl::WndProc(m);
  }
}

void TWinControl::DefaultHandler(TMessage& m) {
  // Without a window the result is left as it was.
  if (handle_) m.Result = DefWindowProc(handle_, m.Msg, m.WParam, m.LParam);
}

// ---- TControlCanvas ---------------------------------------------------------------

void TControlCanvas::CreateHandle() {
  // Offsets are summed up to the windowed ancestor: a control at (10, 5) inside a windowless panel
  // at (20, 30) draws with origin (30, 35) in the ancestor's window.
  TControl* c = control_;
  POINT offset{0, 0};
  while (c && !dynamic_cast<TWinControl*>(c)) {
    offset.x += c->Left();
    offset.y += c->Top();
    c = c->Parent();
  }
  auto* w = dynamic_cast<TWinControl*>(c);
  if (!w) return;
  dcWindow_ = w->Handle();
  dc_ = GetDC(dcWindow_);
  if (!dc_) return;
  SetViewportOrgEx(dc_, offset.x, offset.y, nullptr);
  // A windowless control is clipped to its own size so it cannot paint over its siblings.
  if (c != control_) IntersectClipRect(dc_, 0, 0, control_->Width(), control_->Height());
  SetHandle(dc_);
}

void TControlCanvas::FreeHandle() {
  if (!dc_) return;
  SetHandle(0);
  ReleaseDC(dcWindow_, dc_);
  dc_ = 0;
  dcWindow_ = 0;
}

// ---- TCustomControl / TGraphicControl -----------------------------------------------

TCustomControl::TCustomControl(TComponent* owner)
    : TWinControl(owner), canvas_(std::make_unique<TControlCanvas>(this)) {}

// Releases a device context the canvas may still hold.
TCustomControl::~TCustomControl() { canvas_->FreeHandle(); }

void TCustomControl::Paint() {
  if (OnPaint) OnPaint(this);
}

void TCustomControl::PaintWindow(HDC dc) {
  PaintWithCanvas(*canvas_, dc, Font(), Color(), [this] { Paint(); });
}

TGraphicControl::TGraphicControl(TComponent* owner)
    : TControl(owner), canvas_(std::make_unique<TControlCanvas>(this)) {}

TGraphicControl::~TGraphicControl() { canvas_->FreeHandle(); }

void TGraphicControl::Paint() {
  if (OnPaint) OnPaint(this);
}

// WM_PAINT carries the parent's device context from PaintControls; without one the message goes
// the usual way.
void TGraphicControl::WndProc(TMessage& m) {
  if (m.Msg == WM_PAINT && m.WParam) {
    PaintWithCanvas(*canvas_, static_cast<HDC>(m.WParam), Font(), Color(), [this] { Paint(); });
    return;
  }
  TControl::WndProc(m);
}
