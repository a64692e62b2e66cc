/*
 * Keeps the horizontal and vertical scroll bar state of each window, draws bars and borders into
 * the top-level backing image, and turns non-client mouse input into WM_HSCROLL and WM_VSCROLL.
 * Geometry derives the arrow, track and thumb rectangles from the client rectangle and the bar's
 * range, page and position; drawing, hit testing and thumb dragging all rely on it. A thumb drag
 * lives in the file-wide g_track from button down to button up, with mouse capture on the window.
 * SetScrollInfo and ShowScrollBar settle visibility; a change resizes the client area, drops the
 * backing surface, invalidates, and sends WM_SIZE with the lock released.
 */
#include "platform/ws/scrollbar.h"

#include <algorithm>

#include "platform/ws/message.h"
#include "platform/ws/wsinternal.h"

namespace ws {

namespace {

TScrollBar* Bar(TWnd& w, Integer bar) {
  if (bar == SB_HORZ) return &w.hbar;
  if (bar == SB_VERT) return &w.vbar;
  return nullptr;
}

// A bar is needed when the range holds more positions than one page, or when page is 0. For
// example, min 0, max 99, page 100 gives range 100, which is not above 100, so no bar is needed.
bool Needs(const TScrollBar& b) {
  Integer range = b.max - b.min + 1;
  if (b.max <= b.min) return false;
  return b.page == 0 || static_cast<Int64>(range) > static_cast<Int64>(b.page);
}

Integer MaxPos(const TScrollBar& b) {
  // The highest position that still shows a full last page: min 0, max 99, page 10 gives 90. When
  // the page exceeds the range, the result is clamped to min.
  Integer m = b.max - std::max<Integer>(static_cast<Integer>(b.page) - 1, 0);
  return std::max(m, b.min);
}

// Geometry of a bar in window coordinates (the window rectangle's top-left is 0,0).
struct TBarGeom {
  RECT bar;
  RECT arrow1;
  RECT arrow2;
  RECT thumb;
  // trackStart is in window coordinates; trackLen is the space between the arrows, and thumbLen
  // stays 0 when there is no thumb.
  Integer trackStart = 0;  // along the bar's axis
  Integer trackLen = 0;
  Integer thumbLen = 0;
};

TBarGeom Geometry(const TWnd& w, Integer which) {
  TBarGeom g;
  const TScrollBar& b = which == SB_VERT ? w.vbar : w.hbar;
  Integer sz = GetSystemMetrics(SM_CXVSCROLL);
  bool vert = which == SB_VERT;
  // The vertical bar sits right of the client area, the horizontal one below it; both use
  // SM_CXVSCROLL as thickness.
  if (vert)
    g.bar = RECT{w.client.right, w.client.top, w.client.right + sz, w.client.bottom};
  else
    g.bar = RECT{w.client.left, w.client.bottom, w.client.right, w.client.bottom + sz};
  Integer len = vert ? g.bar.Height() : g.bar.Width();
  // On a short bar the arrows shrink to half its length each, leaving no track.
  Integer arrow = std::min(sz, len / 2);
  if (vert) {
    g.arrow1 = RECT{g.bar.left, g.bar.top, g.bar.right, g.bar.top + arrow};
    g.arrow2 = RECT{g.bar.left, g.bar.bottom - arrow, g.bar.right, g.bar.bottom};
  } else {
    g.arrow1 = RECT{g.bar.left, g.bar.top, g.bar.left + arrow, g.bar.bottom};
    g.arrow2 = RECT{g.bar.right - arrow, g.bar.top, g.bar.right, g.bar.bottom};
  }
  g.trackStart = (vert ? g.bar.top : g.bar.left) + arrow;
  g.trackLen = std::max(0, len - 2 * arrow);
  Int64 range = static_cast<Int64>(b.max) - b.min + 1;
  // An empty range or no track leaves the thumb as an empty rectangle, which the drawing and
  // paging code test for.
  if (range <= 0 || g.trackLen <= 0) return g;
  Integer thumbLen = b.page ? static_cast<Integer>(static_cast<Int64>(g.trackLen) * b.page / range)
                            : sz;
  // The thumb is at least 8 pixels unless the track itself is shorter. Example: track 200, page
  // 10, range 100 gives a thumb of 20.
  thumbLen = std::clamp(thumbLen, std::min(8, g.trackLen), g.trackLen);
  g.thumbLen = thumbLen;
  Integer span = MaxPos(b) - b.min;
  Integer pos = b.tracking ? b.trackPos : b.pos;
  // Continuing the example, max 99 gives MaxPos 90 and span 90; pos 45 puts the thumb 180 * 45 /
  // 90 = 90 pixels into the track.
  Integer off = span > 0 ? static_cast<Integer>(static_cast<Int64>(g.trackLen - thumbLen) *
                                                (pos - b.min) / span)
                         : 0;
  if (vert)
    g.thumb = RECT{g.bar.left, g.trackStart + off, g.bar.right, g.trackStart + off + thumbLen};
  else
    g.thumb = RECT{g.trackStart + off, g.bar.top, g.trackStart + off + thumbLen, g.bar.bottom};
  return g;
}

// Writes raw 32-bit pixels clipped to the surface; callers flush the surface before and mark it
// dirty after.
void FillRectPx(cairo_surface_t* s, const RECT& r, uint32_t argb) {
  unsigned char* data = cairo_image_surface_get_data(s);
  Integer stride = cairo_image_surface_get_stride(s);
  Integer w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  for (Integer y = std::max(0, r.top); y < std::min(h, r.bottom); ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (Integer x = std::max(0, r.left); x < std::min(w, r.right); ++x) row[x] = argb;
  }
}

void Frame(cairo_surface_t* s, const RECT& r, uint32_t light, uint32_t dark) {
  FillRectPx(s, RECT{r.left, r.top, r.right, r.top + 1}, light);
  FillRectPx(s, RECT{r.left, r.top, r.left + 1, r.bottom}, light);
  FillRectPx(s, RECT{r.left, r.bottom - 1, r.right, r.bottom}, dark);
  FillRectPx(s, RECT{r.right - 1, r.top, r.right, r.bottom}, dark);
}

constexpr uint32_t kFace = 0xFFF0F0F0u;
constexpr uint32_t kTrack = 0xFFE0E0E0u;
constexpr uint32_t kLight = 0xFFFFFFFFu;
constexpr uint32_t kShadow = 0xFFA0A0A0u;
constexpr uint32_t kDark = 0xFF696969u;

void DrawBar(cairo_surface_t* s, const TWnd& w, Integer which, POINT winOrigin) {
  TBarGeom g = Geometry(w, which);
  auto at = [&](const RECT& r) { return Offset(r, winOrigin.x, winOrigin.y); };
  FillRectPx(s, at(g.bar), kTrack);
  for (const RECT* r : {&g.arrow1, &g.arrow2}) {
    FillRectPx(s, at(*r), kFace);
    Frame(s, at(*r), kLight, kShadow);
  }
  if (!g.thumb.IsEmpty()) {
    FillRectPx(s, at(g.thumb), kFace);
    Frame(s, at(g.thumb), kLight, kShadow);
  }
}

// The inverse of Geometry's thumb offset. grabOffset keeps the grabbed point of the thumb under
// the pointer; in the example above, an offset of 90 pixels maps back to 45.
Integer PosFromPixel(const TWnd& w, Integer which, Integer pixel, Integer grabOffset) {
  const TScrollBar& b = which == SB_VERT ? w.vbar : w.hbar;
  TBarGeom g = Geometry(w, which);
  Integer free = g.trackLen - g.thumbLen;
  if (free <= 0) return b.min;
  Integer off = std::clamp(pixel - grabOffset - g.trackStart, 0, free);
  return b.min + static_cast<Integer>(static_cast<Int64>(MaxPos(b) - b.min) * off / free);
}

struct TTrack {
  HWND hwnd = 0;
  Integer which = SB_VERT;
  Integer grabOffset = 0;
};
// Only one drag at a time is tracked across all windows; hwnd 0 means none.
TTrack g_track;

}  // namespace

void DrawNonClient(HWND hwnd) {
  TWnd* w = W(hwnd);
  if (!w || !IsShowing(hwnd)) return;
  HWND top = TopLevelOf(hwnd);
  TWnd* t = W(top);
  EnsureBacking(*t);
  // Cairo requires a flush before direct pixel access and mark_dirty after it.
  cairo_surface_flush(t->backing);
  POINT co = ClientOriginInTop(hwnd);
  // The window rectangle's origin, in top-level image coordinates, is the client origin minus the
  // client's offset inside the window.
  POINT winOrigin{co.x - w->client.left, co.y - w->client.top};
  RECT whole = Offset(RECT{0, 0, w->rect.Width(), w->rect.Height()}, winOrigin.x, winOrigin.y);
  // Borders: a dark line for WS_BORDER, a sunken pair for the client edge.
  if (w->IsChild()) {
    RECT r = whole;
    if (w->style & WS_BORDER) {
      Frame(t->backing, r, kDark, kDark);
      r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    }
    if (w->exStyle & WS_EX_CLIENTEDGE) {
      Frame(t->backing, r, kShadow, kLight);
      r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
      Frame(t->backing, r, kDark, kFace);
    }
  }
  if (w->vbar.shown) DrawBar(t->backing, *w, SB_VERT, winOrigin);
  if (w->hbar.shown) DrawBar(t->backing, *w, SB_HORZ, winOrigin);
  // The square where both bars meet belongs to neither bar and is filled separately.
  if (w->vbar.shown && w->hbar.shown) {
    Integer sz = GetSystemMetrics(SM_CXVSCROLL);
    FillRectPx(t->backing,
               Offset(RECT{w->client.right, w->client.bottom, w->client.right + sz,
                           w->client.bottom + sz},
                      winOrigin.x, winOrigin.y),
               kFace);
  }
  cairo_surface_mark_dirty(t->backing);
  PresentArea(top, whole);
}

LRESULT ScrollBarHitTest(TWnd& w, POINT p) {
  if (w.vbar.shown && PtIn(Geometry(w, SB_VERT).bar, p)) return HTVSCROLL;
  if (w.hbar.shown && PtIn(Geometry(w, SB_HORZ).bar, p)) return HTHSCROLL;
  return HTNOWHERE;
}

bool ScrollBarTracking(HWND hwnd) { return g_track.hwnd == hwnd && hwnd != 0; }

void ScrollBarMouse(HWND hwnd, UINT msg, LRESULT hit, POINT screenPt) {
  // These defaults hold for a button press; during a drag they are replaced from g_track, since
  // move and release messages carry no scroll bar hit code.
  Integer which = hit == HTVSCROLL ? SB_VERT : SB_HORZ;
  UINT scrollMsg = which == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
  Word code = SB_ENDSCROLL;
  Integer thumbPos = 0;
  bool send = false;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return;
    TScrollBar* b = Bar(*w, which);
    POINT co = ClientOriginOnScreen(hwnd);
    // Converts the screen point to window coordinates, the frame Geometry uses.
    POINT p{screenPt.x - co.x + w->client.left, screenPt.y - co.y + w->client.top};
    Integer along = which == SB_VERT ? p.y : p.x;
    TBarGeom geo = Geometry(*w, which);
    if (msg == WM_NCLBUTTONDOWN || msg == WM_NCLBUTTONDBLCLK) {
      if (PtIn(geo.arrow1, p)) {
        code = SB_LINEUP;
        send = true;
      } else if (PtIn(geo.arrow2, p)) {
        code = SB_LINEDOWN;
        send = true;
      } else if (PtIn(geo.thumb, p)) {
        // A press on the thumb only starts the drag: it records the grab offset along the axis and
        // captures the mouse, sending nothing.
        b->tracking = true;
        b->trackPos = b->pos;
        g_track = TTrack{hwnd, which, along - (which == SB_VERT ? geo.thumb.top : geo.thumb.left)};
        S().capture = hwnd;
        return;
      } else if (!geo.thumb.IsEmpty()) {
        Integer thumbStart = which == SB_VERT ? geo.thumb.top : geo.thumb.left;
        code = along < thumbStart ? SB_PAGEUP : SB_PAGEDOWN;
        send = true;
      }
    } else if (msg == WM_MOUSEMOVE && ScrollBarTracking(hwnd)) {
      Integer pos = PosFromPixel(*w, g_track.which, along, g_track.grabOffset);
      which = g_track.which;
      scrollMsg = which == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
      b = Bar(*w, which);
      // Moves that do not change the position send nothing.
      if (pos == b->trackPos) return;
      b->trackPos = pos;
      code = SB_THUMBTRACK;
      thumbPos = pos;
      send = true;
      // The thumb is redrawn at trackPos at once, before the application answers.
      w->ncPending = true;
      DrawNonClient(hwnd);
    } else if (msg == WM_LBUTTONUP && ScrollBarTracking(hwnd)) {
      which = g_track.which;
      scrollMsg = which == SB_VERT ? WM_VSCROLL : WM_HSCROLL;
      b = Bar(*w, which);
      thumbPos = b->trackPos;
      b->tracking = false;
      g_track = TTrack{};
      if (S().capture == hwnd) S().capture = 0;
      // The release reports trackPos; pos itself is not changed here, so the bar only keeps the
      // position if the handler sets it.
      code = SB_THUMBPOSITION;
      send = true;
    }
  }
  if (!send) return;
  // The position is carried in 16 bits, so values outside that range are truncated.
  SendMessage(hwnd, scrollMsg, MAKELONG(code, static_cast<Word>(thumbPos)), 0);
  // Every code except SB_THUMBTRACK is followed by SB_ENDSCROLL.
  if (code != SB_THUMBTRACK) SendMessage(hwnd, scrollMsg, SB_ENDSCROLL, 0);
}

}  // namespace ws

using namespace ws;

namespace {

void ApplyShown(HWND hwnd, TWnd& w, TScrollBar& b, Guard& g) {
  // A bar is shown when it is kept shown or its range needs it.
  bool shown = b.keepShown || Needs(b);
  bool changed = shown != b.shown;
  b.shown = shown;
  // Without a visibility change only the bar is redrawn.
  if (!changed) {
    if (b.shown) {
      w.ncPending = true;
      DrawNonClient(hwnd);
    }
    return;
  }
  RecalcClient(w);
  // The backing image is client-sized, so it is dropped once the client size has changed.
  if (w.backing) {
    cairo_surface_destroy(w.backing);
    w.backing = nullptr;
  }
  w.ncPending = true;
  InvalidateLocked(hwnd, nullptr, true, true);
  LPARAM size = MAKELONG(static_cast<Word>(w.client.Width()), static_cast<Word>(w.client.Height()));
  bool top = !w.IsChild();
  TTopLevelInfo info = TopLevelInfoOf(w);
  // The lock is released around the backend move and WM_SIZE; afterwards the window may be gone,
  // so callers fetch it again before use.
  g.unlock();
  if (top) DisplayBackend().MoveTopLevel(hwnd, info.screenRect);
  SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, size);
  g.lock();
}

}  // namespace

Integer SetScrollInfo(HWND hwnd, Integer bar, const SCROLLINFO* info, bool redraw) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || !info) return 0;
  TScrollBar* b = Bar(*w, bar);
  if (!b) return 0;
  // The range is applied first, so the page and position clamps below use the new range.
  if (info->fMask & SIF_RANGE) {
    b->min = info->nMin;
    b->max = info->nMax;
  }
  if (info->fMask & SIF_PAGE) {
    Int64 range = static_cast<Int64>(b->max) - b->min + 1;
    // The page is clamped to [0, number of positions].
    b->page = static_cast<UINT>(std::clamp<Int64>(info->nPage, 0, std::max<Int64>(range, 0)));
  }
  if (info->fMask & SIF_POS) b->pos = info->nPos;
  // pos is clamped even without SIF_POS, so a range or page change can move it: min 0, max 99,
  // page 10 turns pos 95 into 90.
  b->pos = std::clamp(b->pos, b->min, MaxPos(*b));
  // SIF_DISABLENOSCROLL keeps a bar only if it is already shown; it never brings up a hidden one.
  b->keepShown = (info->fMask & SIF_DISABLENOSCROLL) != 0 && b->shown;
  // Read before ApplyShown, which may release the lock.
  Integer pos = b->pos;
  // The bar is redrawn whenever it is shown; `redraw` only mattered for flicker.
  (void)redraw;
  ApplyShown(hwnd, *w, *b, g);
  return pos;
}

bool GetScrollInfo(HWND hwnd, Integer bar, SCROLLINFO* info) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w || !info) return false;
  TScrollBar* b = Bar(*w, bar);
  if (!b) return false;
  if (info->fMask & SIF_RANGE) {
    info->nMin = b->min;
    info->nMax = b->max;
  }
  if (info->fMask & SIF_PAGE) info->nPage = b->page;
  if (info->fMask & SIF_POS) info->nPos = b->pos;
  // Outside a drag the track position equals pos.
  if (info->fMask & SIF_TRACKPOS) info->nTrackPos = b->tracking ? b->trackPos : b->pos;
  return true;
}

Integer SetScrollPos(HWND hwnd, Integer bar, Integer pos, bool redraw) {
  // Reads and writes take the lock separately; the old value is what the call returns.
  Integer old = GetScrollPos(hwnd, bar);
  SCROLLINFO si;
  si.fMask = SIF_POS;
  si.nPos = pos;
  SetScrollInfo(hwnd, bar, &si, redraw);
  return old;
}

Integer GetScrollPos(HWND hwnd, Integer bar) {
  SCROLLINFO si;
  si.fMask = SIF_POS;
  // 0 for a stale window cannot be told apart from position 0.
  return GetScrollInfo(hwnd, bar, &si) ? si.nPos : 0;
}

bool SetScrollRange(HWND hwnd, Integer bar, Integer minPos, Integer maxPos, bool redraw) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  si.nMin = minPos;
  si.nMax = maxPos;
  // The comma operator discards SetScrollInfo's answer (a position that may be 0), so success
  // depends only on IsWindow.
  return IsWindow(hwnd) && (SetScrollInfo(hwnd, bar, &si, redraw), true);
}

bool GetScrollRange(HWND hwnd, Integer bar, Integer* minPos, Integer* maxPos) {
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  if (!GetScrollInfo(hwnd, bar, &si)) return false;
  if (minPos) *minPos = si.nMin;
  if (maxPos) *maxPos = si.nMax;
  return true;
}

bool ShowScrollBar(HWND hwnd, Integer bar, bool show) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  // SB_BOTH handles the horizontal bar, then the vertical one.
  for (Integer which : {SB_HORZ, SB_VERT}) {
    if (bar != which && bar != SB_BOTH) continue;
    TScrollBar* b = Bar(*w, which);
    // Showing pins the bar even when its range does not need it; hiding clears the pin.
    b->keepShown = show;
    if (!show) {
      // Hidden by request even though the range needs it.
      bool was = b->shown;
      b->shown = false;
      if (was) {
        RecalcClient(*w);
        w->ncPending = true;
        InvalidateLocked(hwnd, nullptr, true, true);
        LPARAM size =
            MAKELONG(static_cast<Word>(w->client.Width()), static_cast<Word>(w->client.Height()));
        g.unlock();
        SendMessage(hwnd, WM_SIZE, SIZE_RESTORED, size);
        g.lock();
        // The window is fetched again because WM_SIZE ran without the lock and the window may have
        // gone.
        w = W(hwnd);
        if (!w) return false;
      }
    } else {
      ApplyShown(hwnd, *w, *b, g);
      w = W(hwnd);
      if (!w) return false;
    }
  }
  return true;
}

bool IsScrollBarShown(HWND hwnd, Integer bar) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  TScrollBar* b = Bar(*w, bar);
  return b && b->shown;
}
