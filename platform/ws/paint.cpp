/*
 * Keeps each window's pending update area and turns it into drawing on the top-level window's
 * backing image. Invalidation adds an area to a window, its visible children and any overlapping
 * siblings above it, and wakes the queue of the window's thread. BeginPaint and GetDC hand out
 * contexts on the backing image, recorded in a map so that EndPaint or ReleaseDC can queue exactly
 * that area for presentation. FlushPresents later hands the queued areas to the display backend,
 * and only on the backend's thread. PaintWindowTo sends a window tree's paint messages into a
 * caller's context, and scrolling moves pixels inside the backing image and invalidates what the
 * move uncovered.
 */
#include "platform/ws/paint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "platform/ws/backend.h"
#include "platform/ws/gdi.h"
#include "platform/ws/regions.h"
#include "platform/ws/wsinternal.h"

namespace ws {

namespace {

// Describes a context handed out here: the window it draws for, the top-level window whose backing
// it draws into, the area in surface coordinates to present on release, and whether BeginPaint
// made it.
struct TDcInfo {
  HWND hwnd = 0;
  HWND top = 0;
  RECT area;  // surface coordinates
  bool paint = false;
};

// Built on first use; every use shown here holds S().lock.
std::map<HDC, TDcInfo>& Dcs() {
  static std::map<HDC, TDcInfo> dcs;
  return dcs;
}

// Per top-level window, the bounding box in surface coordinates of everything drawn since the last
// FlushPresents.
std::map<HWND, RECT>& PendingPresents() {
  static std::map<HWND, RECT> pending;
  return pending;
}

// While a window tree is painted into a foreign context, BeginPaint and GetDC
// of the window being painted answer that context.
struct TRedirect {
  HWND hwnd = 0;
  HDC hdc = 0;
};
// Per thread, because the redirect only lasts through PaintWindowTo's synchronous SendMessage
// calls; PaintWindowTo saves and restores it, so nested calls unwind correctly.
thread_local TRedirect t_redirect;

// Siblings listed before `w` in the parent's children, in list order; these are the ones above it.
// A top-level window or a missing parent gives an empty list.
std::vector<HWND> HigherSiblings(TWnd& w) {
  std::vector<HWND> out;
  if (!w.IsChild()) return out;
  TWnd* p = W(w.parent);
  if (!p) return out;
  for (HWND s : p->children) {
    if (s == w.handle) break;
    out.push_back(s);
  }
  return out;
}

// The part of `area` inside `r`; a rectangle is cut without the general
// region machinery, since nearly every area is one.
TRegion Clipped(const TRegion& area, const RECT& r) {
  if (area.Complexity() == SIMPLEREGION) return TRegion(Intersect(area.Box(), r));
  return area.Intersect(r);
}

// `area` in client coordinates; nullptr means the whole client area.
void InvalidateOne(HWND hwnd, const TRegion* area, bool erase, bool children, bool siblings) {
  TWnd* w = W(hwnd);
  // A hidden or dying window gathers no update area, and its children are not visited either.
  if (!w || w->destroying || !(w->style & WS_VISIBLE)) return;
  RECT client = ClientRectOf(*w);
  TRegion whole;
  if (!area) {
    whole = TRegion(client);
    area = &whole;
  }
  RECT box = area->Box();
  // An area that reaches past the client rectangle touches the frame. For example, with a 100x50
  // client area, a box of {-2,0,10,10} sets ncPending.
  if (box.left < 0 || box.top < 0 || box.right > client.right || box.bottom > client.bottom)
    w->ncPending = true;
  // The stored update area is always in client coordinates and inside the client rectangle.
  TRegion r = Clipped(*area, client);
  if (!r.IsEmpty()) {
    w->update = w->update.IsEmpty() ? r : TRegion::Combine(w->update, r, RGN_OR);
    if (erase) w->erasePending = true;
    // Wakes the owning thread's loop so that its retrieval can produce the WM_PAINT.
    WakeQueue(QueueOf(w->thread));
  }
  if (children) {
    for (HWND c : w->children) {
      TWnd* cw = W(c);
      if (!cw || !(cw->style & WS_VISIBLE)) continue;
      if (!area->Intersects(cw->rect)) continue;
      TRegion inChild = Clipped(*area, cw->rect);
      // Child rects are in the parent's client coordinates, and `client` is the client area's
      // place inside that rect. For example, with rect.left 10 and client.left 2, parent x=15
      // becomes child x=3.
      inChild.Offset(-(cw->rect.left + cw->client.left), -(cw->rect.top + cw->client.top));
      // Siblings are off in the recursion because this loop already visits every child.
      InvalidateOne(c, &inChild, erase, true, false);
    }
  }
  if (siblings && w->IsChild()) {
    // The window paints over siblings above it that overlap.
    TRegion inParent = r.IsEmpty() ? TRegion(client) : r;
    inParent.Offset(w->rect.left + w->client.left, w->rect.top + w->client.top);
    for (HWND s : HigherSiblings(*w)) {
      TWnd* sw = W(s);
      if (!sw || !(sw->style & WS_VISIBLE)) continue;
      if (!inParent.Intersects(sw->rect)) continue;
      TRegion inSib = Clipped(inParent, sw->rect);
      inSib.Offset(-(sw->rect.left + sw->client.left), -(sw->rect.top + sw->client.top));
      InvalidateOne(s, &inSib, erase, true, false);
    }
  }
}

// Takes `area` (client coordinates; nullptr = all) out of the update area.
void ValidateOne(TWnd& w, const TRegion* area) {
  // An area is taken away by RGN_DIFF, and nullptr clears everything. Erasing stays pending while
  // any update area is left.
  if (area && !w.update.IsEmpty()) w.update = TRegion::Combine(w.update, *area, RGN_DIFF);
  else if (!area) w.update = TRegion();
  if (w.update.IsEmpty()) w.erasePending = false;
}

// Depth-first search of visible, non-dying windows. A parent is checked before its children, and
// children are checked from the last in the list to the first. A window qualifies only inside the
// subtree of `filter`, which `inFilter` tracks once reached.
HWND FindPaintIn(HWND h, HWND filter, bool inFilter) {
  TWnd* w = W(h);
  if (!w || !(w->style & WS_VISIBLE) || w->destroying) return 0;
  if (!inFilter && h == filter) inFilter = true;
  if (inFilter && !w->update.IsEmpty()) return h;
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    HWND f = FindPaintIn(*it, filter, inFilter);
    if (f) return f;
  }
  return 0;
}

// `surfaceClip` is in top-level surface coordinates, and the context gets it in client
// coordinates. For example, origin (8,30) and clip {8,30,108,80} give {0,0,100,50}.
HDC MakeSurfaceDc(HWND hwnd, const RECT& surfaceClip, bool paint) {
  HWND top = TopLevelOf(hwnd);
  TWnd* t = W(top);
  if (!t) return 0;
  EnsureBacking(*t);
  POINT origin = ClientOriginInTop(hwnd);
  RECT clip = Offset(surfaceClip, -origin.x, -origin.y);
  HDC dc = CreateSurfaceDC(t->backing, origin, clip);
  if (dc) Dcs()[dc] = TDcInfo{hwnd, top, surfaceClip, paint};
  return dc;
}

// Queues the recorded area for presentation before deleting the context. Handles that are not
// recorded are ignored.
void ReleaseSurfaceDc(HDC dc) {
  auto it = Dcs().find(dc);
  if (it == Dcs().end()) return;
  PresentArea(it->second.top, it->second.area);
  Dcs().erase(it);
  DeleteDC(dc);
}

}  // namespace

// The caller holds S().lock. Overlapping higher siblings are always invalidated too.
void InvalidateLocked(HWND hwnd, const RECT* rect, bool erase, bool children) {
  if (!rect) {
    InvalidateOne(hwnd, nullptr, erase, children, true);
    return;
  }
  TRegion area(*rect);
  InvalidateOne(hwnd, &area, erase, children, true);
}

void InvalidateRegionLocked(HWND hwnd, const TRegion& area, bool erase, bool children) {
  InvalidateOne(hwnd, &area, erase, children, true);
}

void InvalidateWholeLocked(HWND hwnd) {
  TWnd* w = W(hwnd);
  if (!w) return;
  w->ncPending = true;
  // Erase is set and children are included, so the whole visible tree repaints.
  InvalidateOne(hwnd, nullptr, true, true, true);
  // The menu strip lies above the client area, out of the reach of the
  // client's invalidation; a fresh image is blank there as everywhere else.
  if (!w->IsChild() && w->band) InvalidateOne(w->band, nullptr, true, true, false);
}

// The size is at least 1x1. A surface of matching size is kept. Otherwise a new one replaces it,
// the old contents are lost, and every pixel is filled with 0xFFFFFFFF, opaque white in ARGB32.
// Cairo requires the flush before writing pixels directly and mark_dirty after.
void EnsureBacking(TWnd& top) {
  Integer w = std::max(1, top.rect.Width()), h = std::max(1, top.rect.Height());
  if (top.backing && cairo_image_surface_get_width(top.backing) == w &&
      cairo_image_surface_get_height(top.backing) == h)
    return;
  if (top.backing) cairo_surface_destroy(top.backing);
  top.backing = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_surface_flush(top.backing);
  unsigned char* data = cairo_image_surface_get_data(top.backing);
  Integer stride = cairo_image_surface_get_stride(top.backing);
  for (Integer y = 0; y < h; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    std::fill(row, row + w, 0xFFFFFFFFu);
  }
  cairo_surface_mark_dirty(top.backing);
}

void PresentArea(HWND top, const RECT& area) {
  if (area.IsEmpty()) return;
  auto& p = PendingPresents();
  auto it = p.find(top);
  if (it == p.end())
    p[top] = area;
  else
    it->second = Union(it->second, area);
}

void FlushPresents() {
  std::map<HWND, RECT> todo;
  TDisplayBackend* backend;
  {
    Guard g(S().lock);
    // The display is driven from its own thread only.
    if (std::this_thread::get_id() != S().backendThread) return;
    // The set is swapped out under the lock so that new presents can queue while the backend runs
    // unlocked. Surfaces are flushed so the backend reads finished pixels.
    todo.swap(PendingPresents());
    backend = BackendIfAny();
    for (auto& [h, r] : todo)
      if (TWnd* t = W(h); t && t->backing) cairo_surface_flush(t->backing);
  }
  // Without a backend, the areas already taken are dropped.
  if (!backend) return;
  for (auto& [h, r] : todo) backend->Present(h, r);
}

// A filter of 0 starts every search inside the filter, so any pending window of the thread counts.
bool AnyPaintPending(std::thread::id thread) { return FindPaintWindow(thread, 0) != 0; }

HWND FindPaintWindow(std::thread::id thread, HWND filter) {
  for (HWND t : S().topLevels) {
    TWnd* w = W(t);
    // Minimized windows are never reported for painting.
    if (!w || w->thread != thread || w->iconic) continue;
    HWND f = FindPaintIn(t, filter, filter == 0);
    if (f) return f;
  }
  return 0;
}

}  // namespace ws

using namespace ws;

bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase) {
  Guard g(S().lock);
  if (!W(hwnd)) return false;
  // False only for an unknown handle. Children are always included.
  InvalidateLocked(hwnd, rect, erase, true);
  return true;
}

bool InvalidateRgn(HWND hwnd, HRGN rgn, bool erase) {
  // A null region means the whole client area.
  if (!rgn) return InvalidateRect(hwnd, nullptr, erase);
  Guard g(S().lock);
  if (!W(hwnd)) return false;
  const TRegion* area = RegionOf(rgn);
  if (!area) return false;
  InvalidateRegionLocked(hwnd, *area, erase, true);
  return true;
}

bool ValidateRect(HWND hwnd, const RECT* rect) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  if (!rect) {
    ValidateOne(*w, nullptr);
  } else {
    TRegion area(*rect);
    ValidateOne(*w, &area);
  }
  return true;
}

bool ValidateRgn(HWND hwnd, HRGN rgn) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  if (!rgn) {
    ValidateOne(*w, nullptr);
    return true;
  }
  const TRegion* area = RegionOf(rgn);
  if (!area) return false;
  ValidateOne(*w, area);
  return true;
}

bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase) {
  bool has;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    has = !w->update.IsEmpty();
    // Only the bounding box is reported. It is an empty rect when nothing is pending, and `erase`
    // has no effect.
    if (rect) *rect = has ? w->update.Box() : RECT{};
  }
  (void)erase;
  return has;
}

int GetUpdateRgn(HWND hwnd, HRGN rgn, bool erase) {
  (void)erase;
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return ERROR;
  // Copies the whole update area into `rgn` and answers the result of SetRgnRegion.
  return SetRgnRegion(rgn, w->update);
}

bool UpdateWindow(HWND hwnd) {
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    if (w->update.IsEmpty() || !IsShowing(hwnd)) return true;
  }
  SendMessage(hwnd, WM_PAINT, 0, 0);
  // On the backend thread, the painted area reaches the display right away.
  FlushPresents();
  return true;
}

bool RedrawWindow(HWND hwnd, const RECT* rect, HRGN rgn, UINT flags) {
  std::vector<HWND> toUpdate;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    // The rectangle wins over the region; neither means the whole client area.
    std::optional<TRegion> given;
    if (rect) {
      given = TRegion(*rect);
    } else if (rgn) {
      const TRegion* r = RegionOf(rgn);
      if (!r) return false;
      given = *r;
    }
    const TRegion* area = given ? &*given : nullptr;
    if (flags & RDW_INVALIDATE) {
      InvalidateOne(hwnd, area, (flags & RDW_ERASE) != 0, !(flags & RDW_NOCHILDREN), true);
      if (flags & RDW_FRAME) w->ncPending = true;
    }
    if (flags & RDW_VALIDATE) ValidateOne(*w, area);
    if (flags & RDW_UPDATENOW) {
      std::vector<HWND> stack{hwnd};
      while (!stack.empty()) {
        HWND h = stack.back();
        stack.pop_back();
        toUpdate.push_back(h);
        // With RDW_ALLCHILDREN, or with an invalidation that includes children, every descendant
        // is collected. UpdateWindow skips the ones with nothing pending.
        if ((flags & RDW_ALLCHILDREN) || (flags & RDW_INVALIDATE && !(flags & RDW_NOCHILDREN)))
          if (TWnd* c = W(h))
            for (auto it = c->children.begin(); it != c->children.end(); ++it) stack.push_back(*it);
      }
    }
  }
  // Runs after the lock is released, because UpdateWindow takes it itself and sends messages.
  for (HWND h : toUpdate) UpdateWindow(h);
  return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return 0;
  *ps = PAINTSTRUCT{};
  // A redirected paint gets the caller's context and the whole client rectangle, and leaves the
  // window's update area untouched.
  if (t_redirect.hwnd == hwnd && t_redirect.hdc) {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    ps->hdc = t_redirect.hdc;
    ps->rcPaint = ClientRectOf(*w);
    return ps->hdc;
  }
  bool nc = false;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    nc = w->ncPending;
    w->ncPending = false;
  }
  // Sent while the lock is not held, so the procedure can paint the frame before the client area
  // is taken.
  if (nc) SendMessage(hwnd, WM_NCPAINT, 1, 0);
  HDC dc = 0;
  bool erase = false;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    TRegion update;
    // The update area is taken and cleared before drawing, so invalidations made during the paint
    // remain pending.
    update = std::move(w->update);
    w->update = TRegion();
    erase = w->erasePending;
    w->erasePending = false;
    if (!IsShowing(hwnd)) return 0;
    POINT origin = ClientOriginInTop(hwnd);
    RECT box = update.Box();
    // Both sides are in surface coordinates: the visible part of the client area cut to the box of
    // the update area.
    RECT clip = Intersect(VisibleClientInTop(hwnd), Offset(box, origin.x, origin.y));
    // The caret is hidden so painting cannot draw over it. EndPaint brings it back, or the failure
    // path right below does.
    CaretHideForPaint(hwnd);
    dc = MakeSurfaceDc(hwnd, clip, true);
    if (!dc) {
      CaretRestoreAfterPaint(hwnd);
      return 0;
    }
    // Only the update area itself may be drawn on. The context is already
    // bounded by its box, which is all of a rectangular area (the usual
    // case, left without a clip region since each drawing call pays for
    // one); any other shape becomes the clip region. The context's device
    // coordinates are the window's client coordinates.
    if (update.Complexity() == COMPLEXREGION) {
      HRGN rgn = CreateRgnFromRegion(update);
      SelectClipRgn(dc, rgn);
      DeleteObject(rgn);
    }
    ps->hdc = dc;
    // `box` is in client coordinates, matching the context's device coordinates.
    ps->rcPaint = box;
  }
  // Sent after the lock is released. fErase stays true when the procedure answered 0, meaning it
  // left the background unerased.
  if (erase) ps->fErase = SendMessage(hwnd, WM_ERASEBKGND, dc, 0) == 0;
  return dc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps || !ps->hdc) return false;
  // A redirected context belongs to PaintWindowTo's caller, so nothing is released here.
  if (t_redirect.hwnd == hwnd && t_redirect.hdc == ps->hdc) return true;
  Guard g(S().lock);
  ReleaseSurfaceDc(ps->hdc);
  CaretRestoreAfterPaint(hwnd);
  return true;
}

HDC GetDC(HWND hwnd) {
  if (hwnd && t_redirect.hwnd == hwnd && t_redirect.hdc) return t_redirect.hdc;
  Guard g(S().lock);
  if (!W(hwnd)) return 0;
  CaretHideForPaint(hwnd);
  // Covers the whole visible client area rather than an update area, and does not touch the update
  // area.
  HDC dc = MakeSurfaceDc(hwnd, VisibleClientInTop(hwnd), false);
  if (!dc) CaretRestoreAfterPaint(hwnd);
  return dc;
}

Integer ReleaseDC(HWND hwnd, HDC hdc) {
  if (hwnd && t_redirect.hwnd == hwnd && t_redirect.hdc == hdc) return 1;
  Guard g(S().lock);
  // Answers 0 for a context not handed out here.
  if (!Dcs().count(hdc)) return 0;
  ReleaseSurfaceDc(hdc);
  CaretRestoreAfterPaint(hwnd);
  return 1;
}

bool PaintWindowTo(HWND hwnd, HDC hdc, POINT offset, bool children) {
  RECT client;
  std::vector<HWND> kids;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w || !hdc) return false;
    client = ClientRectOf(*w);
    // The child list is copied under the lock because the lock is released while the window
    // paints.
    kids = w->children;
  }
  int saved = SaveDC(hdc);
  POINT org{};
  GetViewportOrgEx(hdc, &org);
  SetViewportOrgEx(hdc, org.x + offset.x, org.y + offset.y, nullptr);
  IntersectClipRect(hdc, 0, 0, client.right, client.bottom);
  TRedirect savedRedirect = t_redirect;
  t_redirect = TRedirect{hwnd, hdc};
  // Both messages carry the caller's context, and the redirect makes BeginPaint and GetDC inside
  // them answer it.
  SendMessage(hwnd, WM_ERASEBKGND, hdc, 0);
  SendMessage(hwnd, WM_PAINT, hdc, 0);
  t_redirect = savedRedirect;
  RestoreDC(hdc, saved);
  if (children) {
    // Children are painted from the last in the list to the first, so the ones earlier in the
    // list, which are higher, end up on top.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      POINT childOffset;
      {
        Guard g(S().lock);
        TWnd* c = W(*it);
        if (!c || !(c->style & WS_VISIBLE)) continue;
        // Offsets are absolute from the context's original origin. For example, a parent offset of
        // 10, child rect.left 5 and client.left 1 give 16.
        childOffset = POINT{offset.x + c->rect.left + c->client.left,
                            offset.y + c->rect.top + c->client.top};
      }
      // The child is clipped to the parent's client area.
      int s2 = SaveDC(hdc);
      POINT o2{};
      GetViewportOrgEx(hdc, &o2);
      SetViewportOrgEx(hdc, o2.x + offset.x, o2.y + offset.y, nullptr);
      IntersectClipRect(hdc, 0, 0, client.right, client.bottom);
      // The parent's client rectangle is intersected at the parent's origin, then the origin is
      // restored because the child's own call adds its full offset.
      SetViewportOrgEx(hdc, o2.x, o2.y, nullptr);
      PaintWindowTo(*it, hdc, childOffset, true);
      RestoreDC(hdc, s2);
    }
  }
  return true;
}

Integer ScrollWindowEx(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect,
                       const RECT* clipRect, HRGN updateRgn, RECT* updateRect, UINT flags) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  RECT client = ClientRectOf(*w);
  RECT area = scrollRect ? Intersect(*scrollRect, client) : client;
  RECT clip = clipRect ? Intersect(*clipRect, client) : client;
  // Only the overlap of the scroll rectangle, the clip rectangle and the client area moves.
  RECT scrollable = Intersect(area, clip);
  if (IsShowing(hwnd) && !scrollable.IsEmpty() && (dx || dy)) {
    HWND top = TopLevelOf(hwnd);
    TWnd* t = W(top);
    EnsureBacking(*t);
    CaretHideForPaint(hwnd);
    POINT o = ClientOriginInTop(hwnd);
    RECT vis = VisibleClientInTop(hwnd);
    RECT src = Intersect(Offset(area, o.x, o.y), vis);
    // `src` is the scrolled area in surface coordinates cut to the visible part. `dst` is `src`
    // shifted by (dx,dy) and cut to the clip and the visible part.
    RECT dst = Intersect(Offset(src, dx, dy), Intersect(Offset(clip, o.x, o.y), vis));
    cairo_surface_flush(t->backing);
    unsigned char* data = cairo_image_surface_get_data(t->backing);
    Integer stride = cairo_image_surface_get_stride(t->backing);
    if (!dst.IsEmpty()) {
      Integer wpx = dst.Width();
      // Source and destination overlap, so the rows are copied through a separate buffer first.
      std::vector<uint32_t> buf(static_cast<size_t>(wpx) * static_cast<size_t>(dst.Height()));
      for (Integer y = dst.top; y < dst.bottom; ++y) {
        const uint32_t* row =
            reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y - dy) * stride);
        std::memcpy(&buf[static_cast<size_t>(y - dst.top) * static_cast<size_t>(wpx)],
                    row + (dst.left - dx), static_cast<size_t>(wpx) * 4);
      }
      for (Integer y = dst.top; y < dst.bottom; ++y) {
        uint32_t* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
        std::memcpy(row + dst.left, &buf[static_cast<size_t>(y - dst.top) * static_cast<size_t>(wpx)],
                    static_cast<size_t>(wpx) * 4);
      }
      cairo_surface_mark_dirty(t->backing);
    }
    PresentArea(top, Intersect(Offset(scrollable, o.x, o.y), vis));
    CaretRestoreAfterPaint(hwnd);
  }
  // What the move uncovered needs painting.
  TRegion uncovered;
  if (dx || dy) {
    // A shift as large as the width or height uncovers everything. For example, scrolling
    // {0,0,100,50} by dy=-10 leaves {0,40,100,50} uncovered.
    if (std::abs(dx) >= scrollable.Width() || std::abs(dy) >= scrollable.Height()) {
      uncovered = TRegion(scrollable);
    } else {
      TRegion moved(Offset(scrollable, dx, dy));
      uncovered = TRegion::Combine(TRegion(scrollable), moved, RGN_DIFF);
    }
    // A pending update area moves with the contents.
    if (!w->update.IsEmpty()) {
      TRegion moved = w->update;
      moved.Offset(dx, dy);
      // The old update area is kept, and its shifted copy inside the scrolled part is added.
      w->update = TRegion::Combine(w->update, moved.Intersect(scrollable), RGN_OR);
    }
  }
  if (flags & SW_SCROLLCHILDREN) {
    // Child rects move with the contents, but they are not invalidated here.
    for (HWND c : w->children)
      if (TWnd* cw = W(c)) cw->rect = Offset(cw->rect, dx, dy);
  }
  if ((flags & SW_INVALIDATE) && !uncovered.IsEmpty())
    InvalidateRegionLocked(hwnd, uncovered, (flags & SW_ERASE) != 0, true);
  if (updateRect) *updateRect = uncovered.Box();
  if (updateRgn) SetRgnRegion(updateRgn, uncovered);
  // NULLREGION when nothing was uncovered, including when dx and dy are both 0.
  return uncovered.IsEmpty() ? NULLREGION : uncovered.Complexity();
}

bool ScrollWindow(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect, const RECT* clipRect) {
  // Children scroll along only when the whole client area scrolls.
  UINT flags = SW_INVALIDATE | SW_ERASE | (scrollRect ? 0 : SW_SCROLLCHILDREN);
  return ScrollWindowEx(hwnd, dx, dy, scrollRect, clipRect, 0, nullptr, flags) != 0;
}

TBackingImage GetBackingImage(HWND topLevel) {
  Guard g(S().lock);
  TWnd* t = W(topLevel);
  TBackingImage img;
  if (!t || t->IsChild()) return img;
  EnsureBacking(*t);
  cairo_surface_flush(t->backing);
  // Points into the backing surface, which EnsureBacking replaces when the window size changes.
  img.pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(t->backing));
  img.width = cairo_image_surface_get_width(t->backing);
  img.height = cairo_image_surface_get_height(t->backing);
  img.stride = cairo_image_surface_get_stride(t->backing);
  return img;
}

COLORREF GetWindowPixel(HWND hwnd, POINT clientPt) {
  Guard g(S().lock);
  if (!W(hwnd)) return 0xFFFFFFFFu;
  POINT o = ClientOriginInTop(hwnd);
  HWND top = TopLevelOf(hwnd);
  TBackingImage img = GetBackingImage(top);
  // A client point becomes a surface point by adding the client origin inside the top-level
  // window.
  Integer x = clientPt.x + o.x, y = clientPt.y + o.y;
  if (!img.pixels || x < 0 || y < 0 || x >= img.width || y >= img.height) return 0xFFFFFFFFu;
  uint32_t p = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const unsigned char*>(img.pixels) +
                                                  static_cast<ptrdiff_t>(y) * img.stride + x * 4);
  // The ARGB32 word carries red in bits 16 to 23, green in bits 8 to 15 and blue in bits 0 to 7.
  // Alpha is dropped.
  return RGB(static_cast<Byte>((p >> 16) & 0xFF), static_cast<Byte>((p >> 8) & 0xFF),
             static_cast<Byte>(p & 0xFF));
}
