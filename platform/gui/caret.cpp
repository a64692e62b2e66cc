/*
 * Keeps one caret per GUI thread and draws it by XOR-inverting its rectangle in the top-level
 * window's backing surface, so erasing is the same inversion repeated on the recorded rectangle.
 * The public caret calls take the global lock, change the thread's TCaret and then call Sync,
 * which compares what the state asks for with what is on screen (drawn, drawnRect, drawnTop) and
 * inverts the old place, the new place or both. Paint code brackets each paint with
 * CaretHideForPaint and CaretRestoreAfterPaint so the caret is off while pixels are repainted, and
 * the message loop uses CaretNextBlink and CaretBlinkIfDue to flip blinkOn on schedule. A new
 * caret starts with hideCount 1, so it stays invisible until the first ShowCaret.
 */
#include "platform/gui/caret.h"

#include "platform/gui/wsinternal.h"
#include "platform/rtl/clock.h"

namespace ws {

namespace {

// Paint cycles running per top-level window: the caret stays off meanwhile.
std::map<HWND, Integer>& Suspended() {
  // Counts nest: two paints running in one top-level window give 2, and the entry is erased once
  // the count falls back to zero.
  static std::map<HWND, Integer> s;
  return s;
}

// A TCaret reset by DestroyCaret or CaretForget stays in the map with hwnd 0 and counts as no
// caret here.
TCaret* MyCaret() {
  auto it = S().carets.find(std::this_thread::get_id());
  if (it == S().carets.end() || !it->second.hwnd) return nullptr;
  return &it->second;
}

// XOR is its own inverse, so inverting the same rectangle with the same mask twice restores the
// pixels; Sync relies on this to erase the caret.
void Invert(HWND top, const RECT& r, bool gray) {
  TWnd* t = W(top);
  if (!t || r.IsEmpty()) return;
  EnsureBacking(*t);
  // Cairo must be flushed before its pixels are touched directly and marked dirty afterwards, or
  // its own drawing and these writes fall out of step.
  cairo_surface_flush(t->backing);
  unsigned char* data = cairo_image_surface_get_data(t->backing);
  Integer stride = cairo_image_surface_get_stride(t->backing);
  Integer w = cairo_image_surface_get_width(t->backing);
  Integer h = cairo_image_surface_get_height(t->backing);
  uint32_t mask = gray ? 0x00808080u : 0x00FFFFFFu;
  // Clipped to the surface: a rectangle {-2, 0, 3, 10} on a surface 100 wide inverts columns 0 to
  // 2 only.
  for (Integer y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (Integer x = std::max(0, r.left); x < std::min(w, r.right); ++x) row[x] ^= mask;
  }
  cairo_surface_mark_dirty(t->backing);
  PresentArea(top, r);
}

// Brings the image in line with what the caret state asks for.
void Sync(TCaret& c) {
  bool want = false;
  RECT rect{};
  HWND top = 0;
  // The caret is wanted only while its window exists and shows, nobody has hidden it, and the
  // blink is in its on phase.
  if (c.hwnd && W(c.hwnd) && c.hideCount == 0 && c.blinkOn && IsShowing(c.hwnd)) {
    top = TopLevelOf(c.hwnd);
    // While that top-level window is painting, want stays false, so a drawn caret is erased and
    // not redrawn until the paint ends.
    if (Suspended()[top] == 0) {
      POINT o = ClientOriginInTop(c.hwnd);
      // The caret rectangle moved from client to top-level coordinates and cut to the visible
      // client area: pos (5, 3), size 1 x 16 and origin (10, 40) give {15, 43, 16, 59} before the
      // cut.
      rect = Intersect(RECT{c.pos.x + o.x, c.pos.y + o.y, c.pos.x + o.x + c.width,
                            c.pos.y + o.y + c.height},
                       VisibleClientInTop(c.hwnd));
      want = !rect.IsEmpty();
    }
  }
  // The old inversion must be undone before the new one is made; any change of place or window
  // counts as a move, since the XOR image can only be erased where it was drawn.
  if (c.drawn && (!want || top != c.drawnTop || !(rect == c.drawnRect))) {
    Invert(c.drawnTop, c.drawnRect, c.bitmap == 1);
    c.drawn = false;
  }
  if (want && !c.drawn) {
    Invert(top, rect, c.bitmap == 1);
    c.drawn = true;
    c.drawnRect = rect;
    c.drawnTop = top;
  }
}

// Moving or showing the caret makes it solid at once and pushes the next toggle a full blink
// period away.
void RestartBlink(TCaret& c) {
  c.blinkOn = true;
  c.nextBlink = MonotonicMs() + S().caretBlinkTime;
}

}  // namespace

// The count is raised before syncing so Sync sees the suspension and erases every caret drawn in
// this top-level window, whichever thread owns it.
void CaretHideForPaint(HWND hwnd) {
  HWND top = TopLevelOf(hwnd);
  ++Suspended()[top];
  for (auto& [tid, c] : S().carets)
    if (c.drawn && c.drawnTop == top) Sync(c);
}

// A restore without a matching hide does nothing; when the count reaches zero, carets whose window
// lies in this top-level window are drawn again over the fresh pixels.
void CaretRestoreAfterPaint(HWND hwnd) {
  HWND top = TopLevelOf(hwnd);
  auto it = Suspended().find(top);
  if (it == Suspended().end()) return;
  if (--it->second <= 0) Suspended().erase(it);
  for (auto& [tid, c] : S().carets)
    if (c.hwnd && TopLevelOf(c.hwnd) == top) Sync(c);
}

// Resets every caret that belongs to the window or is drawn in it. A caret drawn in another window
// is un-inverted first; one drawn in `hwnd` itself is not, since that window's surface goes with
// it.
void CaretForget(HWND hwnd) {
  for (auto& [tid, c] : S().carets) {
    if (c.hwnd == hwnd || c.drawnTop == hwnd) {
      if (c.drawn && c.drawnTop != hwnd) Invert(c.drawnTop, c.drawnRect, c.bitmap == 1);
      c = TCaret{};
    }
  }
  Suspended().erase(hwnd);
}

// -1 means no blink timer is needed: no caret, a hidden caret, or a blink time of 0 or of the
// all-ones value.
Int64 CaretNextBlink(std::thread::id thread) {
  auto it = S().carets.find(thread);
  if (it == S().carets.end() || !it->second.hwnd || it->second.hideCount != 0) return -1;
  if (S().caretBlinkTime == 0 || S().caretBlinkTime == 0xFFFFFFFFu) return -1;
  return it->second.nextBlink;
}

// The next toggle is counted from `now`, not from the due time, so a late wake-up does not cause a
// burst of quick toggles.
void CaretBlinkIfDue(std::thread::id thread, Int64 now) {
  Int64 next = CaretNextBlink(thread);
  if (next < 0 || now < next) return;
  TCaret& c = S().carets[thread];
  c.blinkOn = !c.blinkOn;
  c.nextBlink = now + S().caretBlinkTime;
  Sync(c);
}

}  // namespace ws

using namespace ws;

// Only the thread that owns the window may make a caret for it. An existing caret of the thread is
// erased and replaced; a width or height of zero or less becomes 1.
bool CreateCaret(HWND hwnd, HBITMAP bitmap, Integer width, Integer height) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || w->thread != std::this_thread::get_id()) return false;
  TCaret& c = S().carets[std::this_thread::get_id()];
  if (c.drawn) Invert(c.drawnTop, c.drawnRect, c.bitmap == 1);
  c = TCaret{};
  c.hwnd = hwnd;
  c.bitmap = bitmap;
  c.width = width > 0 ? width : 1;
  c.height = height > 0 ? height : 1;
  c.hideCount = 1;
  RestartBlink(c);
  return true;
}

// Erases the caret if drawn and resets the thread's state; false when the thread has no caret.
bool DestroyCaret() {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c) return false;
  if (c->drawn) Invert(c->drawnTop, c->drawnRect, c->bitmap == 1);
  *c = TCaret{};
  return true;
}

// Restarting the blink shows the caret solid at its new place right away.
bool SetCaretPos(Integer x, Integer y) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c) return false;
  c->pos = POINT{x, y};
  RestartBlink(*c);
  Sync(*c);
  return true;
}

bool GetCaretPos(POINT* pt) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c || !pt) return false;
  *pt = c->pos;
  return true;
}

// hwnd 0 matches any caret; otherwise it must be the caret's window. Hides nest: two HideCaret
// calls need two ShowCaret calls before it shows. The queue is woken so the message loop
// recomputes when the next blink is due.
bool ShowCaret(HWND hwnd) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c || (hwnd && c->hwnd != hwnd)) return false;
  if (c->hideCount > 0) --c->hideCount;
  RestartBlink(*c);
  Sync(*c);
  WakeQueue(MyQueue());
  return true;
}

// No upper bound on the count; each call needs its own ShowCaret.
bool HideCaret(HWND hwnd) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c || (hwnd && c->hwnd != hwnd)) return false;
  ++c->hideCount;
  Sync(*c);
  return true;
}

UINT GetCaretBlinkTime() {
  Guard g(S().lock);
  return S().caretBlinkTime;
}

// Nothing is redrawn here; the new time applies from the next restart or toggle.
bool SetCaretBlinkTime(UINT ms) {
  Guard g(S().lock);
  S().caretBlinkTime = ms;
  return true;
}

bool IsCaretDrawn() {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  return c && c->drawn;
}

HWND GetCaretWindow() {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  return c ? c->hwnd : 0;
}
