/*
 * Keeps one caret per thread in the window system's shared state, keyed by thread id, and draws it
 * by XOR-ing pixels straight into the backing image of the caret window's top-level window. The
 * API functions take S().lock, change the thread's TCaret record, then call Sync. Sync works out
 * where the caret should be and undraws or redraws it to match. Undraw replays Invert with the
 * recorded rectangle and origin, since inverting twice restores the image. Paint cycles are
 * bracketed by CaretHideForPaint and CaretRestoreAfterPaint, which nest per top-level window.
 * Blinking is driven from outside through CaretNextBlink and CaretBlinkIfDue with monotonic
 * milliseconds.
 */
#include "platform/ws/caret.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/rtl/clock.h"
#include "platform/ws/bitmaps.h"
#include "platform/ws/gdi.h"
#include "platform/ws/wsinternal.h"

namespace ws {

namespace {

// Paint cycles running per top-level window: the caret stays off meanwhile.
std::map<HWND, Integer>& Suspended() {
  // Keyed by top-level window. Counts nest; an entry is erased when its count falls to 0 or the
  // window is forgotten.
  static std::map<HWND, Integer> s;
  return s;
}

// DestroyCaret leaves a blank record (hwnd 0) rather than erasing the entry, so a thread without
// an entry and a thread with a reset entry both answer null here.
TCaret* MyCaret() {
  auto it = S().carets.find(std::this_thread::get_id());
  if (it == S().carets.end() || !it->second.hwnd) return nullptr;
  return &it->second;
}

// Flips the caret's pixels inside `r` (top-level client coordinates), the
// caret's top-left corner being at `origin`: a solid caret inverts them all,
// a gray one half of each colour, a bitmap caret XORs the bitmap's colours,
// so only its set pixels change. Doing it twice restores the image.
void Invert(HWND top, const RECT& r, POINT origin, const TCaret& c) {
  TWnd* t = W(top);
  if (!t || r.IsEmpty()) return;
  EnsureBacking(*t);
  // Flushing before touching the raw data and marking it dirty afterwards keeps cairo's view of
  // the surface in step with the direct pixel writes.
  cairo_surface_flush(t->backing);
  unsigned char* data = cairo_image_surface_get_data(t->backing);
  Integer stride = cairo_image_surface_get_stride(t->backing);
  Integer w = cairo_image_surface_get_width(t->backing);
  Integer h = cairo_image_surface_get_height(t->backing);
  const bool shaped = !c.shape.empty();
  // Only the 24 colour bits are flipped and the alpha byte is left alone. Solid turns 0x00FFFFFF
  // into 0x00000000. Gray flips the top bit of each channel, turning 0x00FFFFFF into 0x007F7F7F.
  uint32_t mask = c.bitmap == 1 ? 0x00808080u : 0x00FFFFFFu;
  for (Integer y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (Integer x = std::max(0, r.left); x < std::min(w, r.right); ++x) {
      // `r` may be a clipped part of the caret, so bitmap indices are taken relative to `origin`,
      // not to `r`. A bitmap pixel of 0 leaves the image pixel as it is.
      if (shaped) {
        Integer sx = x - origin.x, sy = y - origin.y;
        if (sx < 0 || sy < 0 || sx >= c.width || sy >= c.height) continue;
        mask = c.shape[static_cast<size_t>(sy) * static_cast<size_t>(c.width) + static_cast<size_t>(sx)];
      }
      row[x] ^= mask;
    }
  }
  cairo_surface_mark_dirty(t->backing);
  PresentArea(top, r);
}

// Takes the caret off the image when it is on it.
void Undraw(TCaret& c) {
  if (!c.drawn) return;
  // Uses the recorded top-level window, rectangle and origin, not the current state, so after a
  // move or resize it erases exactly what was drawn.
  Invert(c.drawnTop, c.drawnRect, c.drawnOrigin, c);
  c.drawn = false;
}

// Brings the image in line with what the caret state asks for.
void Sync(TCaret& c) {
  bool want = false;
  RECT rect{};
  POINT origin{};
  HWND top = 0;
  // The caret is wanted only for a live window, a show count of 0, the on phase of the blink, and
  // a window that is showing.
  if (c.hwnd && W(c.hwnd) && c.hideCount == 0 && c.blinkOn && IsShowing(c.hwnd)) {
    top = TopLevelOf(c.hwnd);
    // An absent entry reads as 0 (operator[] adds it with that count).
    if (Suspended()[top] == 0) {
      POINT o = ClientOriginInTop(c.hwnd);
      origin = POINT{c.pos.x + o.x, c.pos.y + o.y};
      // Clipped to the visible client area in top-level coordinates; when it is fully hidden,
      // nothing is drawn.
      rect = Intersect(RECT{origin.x, origin.y, origin.x + c.width, origin.y + c.height},
                       VisibleClientInTop(c.hwnd));
      want = !rect.IsEmpty();
    }
  }
  // Any change of window, rectangle or origin removes the old image before the new one is
  // inverted. An unchanged caret is left alone, so repeated Syncs do not flicker.
  if (c.drawn && (!want || top != c.drawnTop || !(rect == c.drawnRect) ||
                  origin.x != c.drawnOrigin.x || origin.y != c.drawnOrigin.y))
    Undraw(c);
  if (want && !c.drawn) {
    Invert(top, rect, origin, c);
    c.drawn = true;
    c.drawnRect = rect;
    c.drawnOrigin = origin;
    c.drawnTop = top;
  }
}

void RestartBlink(TCaret& c) {
  c.blinkOn = true;
  // Moving or showing the caret puts it in the on phase and postpones the next toggle by a full
  // blink period.
  c.nextBlink = MonotonicMs() + S().caretBlinkTime;
}

}  // namespace

void CaretHideForPaint(HWND hwnd) {
  HWND top = TopLevelOf(hwnd);
  // The count goes up before Sync so that Sync sees the window suspended and takes the caret off.
  ++Suspended()[top];
  for (auto& [tid, c] : S().carets)
    if (c.drawn && c.drawnTop == top) Sync(c);
}

void CaretRestoreAfterPaint(HWND hwnd) {
  HWND top = TopLevelOf(hwnd);
  auto it = Suspended().find(top);
  if (it == Suspended().end()) return;
  // A restore without a matching hide returns early above. When nested paints all finish, the
  // entry is erased.
  if (--it->second <= 0) Suspended().erase(it);
  for (auto& [tid, c] : S().carets)
    if (c.hwnd && TopLevelOf(c.hwnd) == top) Sync(c);
}

void CaretForget(HWND hwnd) {
  for (auto& [tid, c] : S().carets) {
    if (c.hwnd == hwnd || c.drawnTop == hwnd) {
      // When the forgotten window is the top-level window the caret was drawn in, its pixels are
      // not inverted back; the record is reset either way.
      if (c.drawnTop != hwnd) Undraw(c);
      c = TCaret{};
    }
  }
  Suspended().erase(hwnd);
}

Int64 CaretNextBlink(std::thread::id thread) {
  auto it = S().carets.find(thread);
  // -1 means nothing to schedule: no caret, a hidden one, or blinking turned off by a blink time
  // of 0 or 0xFFFFFFFF.
  if (it == S().carets.end() || !it->second.hwnd || it->second.hideCount != 0) return -1;
  if (S().caretBlinkTime == 0 || S().caretBlinkTime == 0xFFFFFFFFu) return -1;
  return it->second.nextBlink;
}

void CaretBlinkIfDue(std::thread::id thread, Int64 now) {
  Int64 next = CaretNextBlink(thread);
  if (next < 0 || now < next) return;
  // CaretNextBlink has just confirmed the entry exists, so operator[] adds nothing here.
  TCaret& c = S().carets[thread];
  c.blinkOn = !c.blinkOn;
  // The next toggle counts from `now`, not from the missed deadline, so a late call toggles once
  // instead of catching up.
  c.nextBlink = now + S().caretBlinkTime;
  Sync(c);
}

}  // namespace ws

using namespace ws;

bool CreateCaret(HWND hwnd, HBITMAP bitmap, Integer width, Integer height) {
  // The bitmap is read before taking the window system's lock: the graphics
  // layer has locks of its own.
  std::vector<uint32_t> shape;
  // Handles 0 and 1 mean solid and gray; anything larger is looked up as a bitmap.
  if (bitmap > 1) {
    const TDib* dib = BitmapDib(bitmap);
    if (!dib || dib->Width() <= 0 || dib->Height() <= 0) return false;
    width = dib->Width();
    height = dib->Height();
    shape.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (Integer y = 0; y < height; ++y)
      for (Integer x = 0; x < width; ++x) {
        COLORREF c = dib->GetPixel(x, y);
        // Stored as 0x00RRGGBB, the layout of the backing image's pixels, so Invert can XOR each
        // value directly. Black bitmap pixels change nothing.
        shape[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
            (static_cast<uint32_t>(GetRValue(c)) << 16) | (static_cast<uint32_t>(GetGValue(c)) << 8) |
            GetBValue(c);
      }
  }
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  // Only the thread that owns the window may give it a caret.
  if (!w || w->thread != std::this_thread::get_id()) return false;
  TCaret& c = S().carets[std::this_thread::get_id()];
  // The old caret must leave the image before its record is overwritten, or its inverted pixels
  // would stay.
  Undraw(c);
  c = TCaret{};
  c.hwnd = hwnd;
  c.bitmap = bitmap;
  c.width = width > 0 ? width : 1;
  c.height = height > 0 ? height : 1;
  c.shape = std::move(shape);
  c.hideCount = 1;
  RestartBlink(c);
  return true;
}

bool DestroyCaret() {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c) return false;
  Undraw(*c);
  *c = TCaret{};
  return true;
}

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

bool ShowCaret(HWND hwnd) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c || (hwnd && c->hwnd != hwnd)) return false;
  // The count stops at 0, so extra ShowCaret calls do not bank shows against later hides.
  if (c->hideCount > 0) --c->hideCount;
  RestartBlink(*c);
  Sync(*c);
  // Once the count reaches 0, CaretNextBlink no longer answers -1, so the thread's queue is woken
  // to see the new blink deadline.
  WakeQueue(MyQueue());
  return true;
}

bool HideCaret(HWND hwnd) {
  Guard g(S().lock);
  TCaret* c = MyCaret();
  if (!c || (hwnd && c->hwnd != hwnd)) return false;
  // Unbounded: each HideCaret needs its own ShowCaret before the caret returns.
  ++c->hideCount;
  Sync(*c);
  return true;
}

UINT GetCaretBlinkTime() {
  Guard g(S().lock);
  return S().caretBlinkTime;
}

bool SetCaretBlinkTime(UINT ms) {
  Guard g(S().lock);
  // Takes effect for later scheduling only; an already planned nextBlink keeps its time. 0 or
  // 0xFFFFFFFF stops blinking.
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
