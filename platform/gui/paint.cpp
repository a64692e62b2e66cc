/*
 * Keeps the painting state of a window system whose windows draw into one off-screen cairo image
 * per top-level window. Invalidation merges areas into a single update rectangle per window and
 * wakes the owner's queue. BeginPaint/GetDC hand out contexts clipped to the visible part of that
 * image, registered in a map. Releasing a context queues its area for presenting, and
 * FlushPresents later pushes the queued areas to the display backend. A thread-local redirect lets
 * PaintWindowTo render a window tree into a caller's context through the usual paint messages.
 */
#include "platform/gui/paint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "platform/gui/backend.h"
#include "platform/gui/gdi.h"
#include "platform/gui/regions.h"
#include "platform/gui/wsinternal.h"

namespace ws {

namespace {

// Bookkeeping for each context MakeSurfaceDc creates; `area` is the clip in top-level client
// coordinates, later queued for presenting.
struct TDcInfo {
  HWND hwnd = 0;
  HWND top = 0;
  RECT area;  // surface coordinates
  bool paint = false;
};

std::map<HDC, TDcInfo>& Dcs() {
  static std::map<HDC, TDcInfo> dcs;
  return dcs;
}

// Per top-level window, the bounding rectangle of everything drawn since the last FlushPresents.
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
thread_local TRedirect t_redirect;

// Siblings listed before `w` in the parent's children list, which are the ones above it:
// PaintWindowTo paints children in reverse, so earlier entries land on top.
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

// Caller holds the lock. A rectangle reaching outside the client area also marks the frame; e.g. a
// parent passing {10,10,40,40} to a child whose rect starts at 10 with a 2-pixel client offset
// gives {-2,-2,28,28}, so the child's frame repaints too.
void InvalidateOne(HWND hwnd, const RECT* rect, bool erase, bool children, bool siblings) {
  TWnd* w = W(hwnd);
  if (!w || w->destroying || !(w->style & WS_VISIBLE)) return;
  RECT client = ClientRectOf(*w);
  RECT r = rect ? Intersect(*rect, client) : client;
  if (rect && (rect->left < 0 || rect->top < 0 || rect->right > client.right ||
               rect->bottom > client.bottom))
    w->ncPending = true;
  if (!r.IsEmpty()) {
    // The update area stays one rectangle, so a second invalidation grows it to the bounding box
    // of both.
    w->update = w->hasUpdate ? Union(w->update, r) : r;
    w->hasUpdate = true;
    if (erase) w->erasePending = true;
    WakeQueue(QueueOf(w->thread));
  }
  if (children) {
    // Children are tested against the caller's unclipped rectangle, moved from parent client
    // coordinates into each child's client coordinates.
    RECT area = rect ? *rect : client;
    for (HWND c : w->children) {
      TWnd* cw = W(c);
      if (!cw || !(cw->style & WS_VISIBLE)) continue;
      RECT ir = Intersect(area, cw->rect);
      if (ir.IsEmpty()) continue;
      RECT inChild = Offset(ir, -(cw->rect.left + cw->client.left), -(cw->rect.top + cw->client.top));
      InvalidateOne(c, &inChild, erase, true, false);
    }
  }
  if (siblings && w->IsChild()) {
    // The window paints over siblings above it that overlap.
    RECT inParent = Offset(r.IsEmpty() ? client : r, w->rect.left + w->client.left,
                           w->rect.top + w->client.top);
    for (HWND s : HigherSiblings(*w)) {
      TWnd* sw = W(s);
      if (!sw || !(sw->style & WS_VISIBLE)) continue;
      RECT ir = Intersect(inParent, sw->rect);
      if (ir.IsEmpty()) continue;
      RECT inSib = Offset(ir, -(sw->rect.left + sw->client.left), -(sw->rect.top + sw->client.top));
      InvalidateOne(s, &inSib, erase, true, false);
    }
  }
}

// Depth first, parent before children, and children from the last entry to the first, so lower
// windows are found before those drawn over them. Only windows at or below `filter` qualify once
// it is met.
HWND FindPaintIn(HWND h, HWND filter, bool inFilter) {
  TWnd* w = W(h);
  if (!w || !(w->style & WS_VISIBLE) || w->destroying) return 0;
  if (!inFilter && h == filter) inFilter = true;
  if (inFilter && w->hasUpdate) return h;
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it) {
    HWND f = FindPaintIn(*it, filter, inFilter);
    if (f) return f;
  }
  return 0;
}

// `surfaceClip` is in top-level client coordinates; the context gets it converted to the window's
// own client coordinates, with `origin` mapping its drawing into the shared image.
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

// A context missing from the map is ignored; otherwise its area is queued for presenting before
// the context is deleted.
void ReleaseSurfaceDc(HDC dc) {
  auto it = Dcs().find(dc);
  if (it == Dcs().end()) return;
  PresentArea(it->second.top, it->second.area);
  Dcs().erase(it);
  DeleteDC(dc);
}

}  // namespace

// Caller holds the lock; unlike RedrawWindow with RDW_NOCHILDREN, this always reaches children and
// higher siblings.
void InvalidateLocked(HWND hwnd, const RECT* rect, bool erase, bool children) {
  InvalidateOne(hwnd, rect, erase, children, true);
}

// The image is at least 1x1 even for an empty client area, and is recreated only when the size
// changes. A new image starts opaque white, so any earlier content is lost on resize.
void EnsureBacking(TWnd& top) {
  Integer w = std::max(1, top.client.Width()), h = std::max(1, top.client.Height());
  if (top.backing && cairo_image_surface_get_width(top.backing) == w &&
      cairo_image_surface_get_height(top.backing) == h)
    return;
  if (top.backing) cairo_surface_destroy(top.backing);
  top.backing = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Direct pixel access needs cairo flushed first and marked dirty afterwards, or cairo's cached
  // drawing and the memory would disagree.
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

// Called from another thread, this returns without touching the queue, so those areas wait for the
// backend thread's next call.
void FlushPresents() {
  std::map<HWND, RECT> todo;
  TDisplayBackend* backend;
  {
    Guard g(S().lock);
    // The display is driven from its own thread only.
    if (std::this_thread::get_id() != S().backendThread) return;
    // Taking the queue under the lock and presenting outside it keeps the backend from running
    // while the lock is held.
    todo.swap(PendingPresents());
    backend = BackendIfAny();
    for (auto& [h, r] : todo)
      if (TWnd* t = W(h); t && t->backing) cairo_surface_flush(t->backing);
  }
  if (!backend) return;
  for (auto& [h, r] : todo) backend->Present(h, r);
}

bool AnyPaintPending(std::thread::id thread) { return FindPaintWindow(thread, 0) != 0; }

HWND FindPaintWindow(std::thread::id thread, HWND filter) {
  for (HWND t : S().topLevels) {
    TWnd* w = W(t);
    if (!w || w->thread != thread || w->iconic) continue;
    HWND f = FindPaintIn(t, filter, filter == 0);
    if (f) return f;
  }
  return 0;
}

}  // namespace ws

using namespace ws;

// False only for an unknown window; the lock is held across the whole invalidation.
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase) {
  Guard g(S().lock);
  if (!W(hwnd)) return false;
  InvalidateLocked(hwnd, rect, erase, true);
  return true;
}

// A region counts only by its bounding box; an empty region invalidates nothing and the answer is
// just whether the window exists.
bool InvalidateRgn(HWND hwnd, HRGN rgn, bool erase) {
  if (!rgn) return InvalidateRect(hwnd, nullptr, erase);
  RECT box;
  if (GetRgnBox(rgn, &box) == 0) return IsWindow(hwnd);
  return InvalidateRect(hwnd, &box, erase);
}

bool ValidateRect(HWND hwnd, const RECT* rect) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return false;
  if (!rect) {
    w->hasUpdate = false;
    w->erasePending = false;
    return true;
  }
  // The update area is kept as one rectangle: validating a part only removes
  // it when it covers a whole side.
  if (!w->hasUpdate) return true;
  RECT u = w->update;
  RECT r = *rect;
  if (r.left <= u.left && r.right >= u.right) {
    if (r.top <= u.top && r.bottom > u.top) u.top = std::min(u.bottom, r.bottom);
    if (r.bottom >= u.bottom && r.top < u.bottom) u.bottom = std::max(u.top, r.top);
  }
  if (r.top <= u.top && r.bottom >= u.bottom) {
    if (r.left <= u.left && r.right > u.left) u.left = std::min(u.right, r.right);
    if (r.right >= u.right && r.left < u.right) u.right = std::max(u.left, r.left);
  }
  w->update = u;
  if (u.IsEmpty()) {
    w->hasUpdate = false;
    w->erasePending = false;
  }
  return true;
}

bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase) {
  bool has;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    has = w->hasUpdate;
    // `erase` is not used; with no update pending the rectangle comes back zeroed.
    if (rect) *rect = has ? w->update : RECT{};
  }
  (void)erase;
  return has;
}

bool UpdateWindow(HWND hwnd) {
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    // Nothing is sent when the window has no update or is not showing.
    if (!w->hasUpdate || !IsShowing(hwnd)) return true;
  }
  // Sent after the lock is released, since the paint handler calls BeginPaint, which takes the
  // lock again.
  SendMessage(hwnd, WM_PAINT, 0, 0);
  FlushPresents();
  return true;
}

bool RedrawWindow(HWND hwnd, const RECT* rect, HRGN rgn, UINT flags) {
  RECT box;
  if (!rect && rgn && GetRgnBox(rgn, &box) != 0) rect = &box;
  std::vector<HWND> toUpdate;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return false;
    if (flags & RDW_INVALIDATE) {
      // Invalidating here also reaches higher siblings, unless RDW_NOCHILDREN excludes children.
      InvalidateOne(hwnd, rect, (flags & RDW_ERASE) != 0, !(flags & RDW_NOCHILDREN), true);
      if (flags & RDW_FRAME) w->ncPending = true;
    }
    if (flags & RDW_VALIDATE) {
      // ValidateRect takes the lock itself, so it is let go around the call.
      g.unlock();
      ValidateRect(hwnd, rect);
      g.lock();
    }
    if (flags & RDW_UPDATENOW) {
      // Collects the window and, when children are included, all descendants; they are updated
      // after the lock is released, parents before their children.
      std::vector<HWND> stack{hwnd};
      while (!stack.empty()) {
        HWND h = stack.back();
        stack.pop_back();
        toUpdate.push_back(h);
        if ((flags & RDW_ALLCHILDREN) || (flags & RDW_INVALIDATE && !(flags & RDW_NOCHILDREN)))
          if (TWnd* c = W(h))
            for (auto it = c->children.begin(); it != c->children.end(); ++it) stack.push_back(*it);
      }
    }
  }
  for (HWND h : toUpdate) UpdateWindow(h);
  return true;
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  if (!ps) return 0;
  *ps = PAINTSTRUCT{};
  // Redirected painting hands back the foreign context with the whole client as paint area and
  // leaves the update state as it is.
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
  // The frame is painted first, outside the lock, consuming the pending flag.
  if (nc) SendMessage(hwnd, WM_NCPAINT, 1, 0);
  HDC dc = 0;
  bool erase = false;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    RECT update = w->hasUpdate ? w->update : RECT{};
    erase = w->erasePending;
    // The update is taken even when the window is not showing; it then returns 0 with the area
    // dropped.
    w->hasUpdate = false;
    w->erasePending = false;
    if (!IsShowing(hwnd)) return 0;
    POINT origin = ClientOriginInTop(hwnd);
    RECT clip = Intersect(VisibleClientInTop(hwnd), Offset(update, origin.x, origin.y));
    // The caret stays hidden until EndPaint restores it, so every successful BeginPaint needs its
    // EndPaint; a failed context restores it at once.
    CaretHideForPaint(hwnd);
    dc = MakeSurfaceDc(hwnd, clip, true);
    if (!dc) {
      CaretRestoreAfterPaint(hwnd);
      return 0;
    }
    ps->hdc = dc;
    ps->rcPaint = update;
  }
  // fErase tells the painter the background still needs erasing: true when the WM_ERASEBKGND
  // handler answered 0.
  if (erase) ps->fErase = SendMessage(hwnd, WM_ERASEBKGND, dc, 0) == 0;
  return dc;
}

bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps) {
  if (!ps || !ps->hdc) return false;
  // A redirected context belongs to the PaintWindowTo caller and is not released here.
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
  // Unlike BeginPaint, this clips to the whole visible client area and leaves the update area
  // alone; ReleaseDC undoes the caret hiding.
  HDC dc = MakeSurfaceDc(hwnd, VisibleClientInTop(hwnd), false);
  if (!dc) CaretRestoreAfterPaint(hwnd);
  return dc;
}

Integer ReleaseDC(HWND hwnd, HDC hdc) {
  if (hwnd && t_redirect.hwnd == hwnd && t_redirect.hdc == hdc) return 1;
  Guard g(S().lock);
  // 0 for a context that did not come from GetDC or BeginPaint.
  if (!Dcs().count(hdc)) return 0;
  ReleaseSurfaceDc(hdc);
  CaretRestoreAfterPaint(hwnd);
  return 1;
}

// Window state is copied under the lock and the painting runs without it, because the messages
// re-enter this code. Offsets are always measured from the viewport origin the caller set, not
// stacked.
bool PaintWindowTo(HWND hwnd, HDC hdc, POINT offset, bool children) {
  RECT client;
  std::vector<HWND> kids;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w || !hdc) return false;
    client = ClientRectOf(*w);
    kids = w->children;
  }
  int saved = SaveDC(hdc);
  POINT org{};
  GetViewportOrgEx(hdc, &org);
  SetViewportOrgEx(hdc, org.x + offset.x, org.y + offset.y, nullptr);
  IntersectClipRect(hdc, 0, 0, client.right, client.bottom);
  TRedirect savedRedirect = t_redirect;
  // The window's BeginPaint and GetDC now answer `hdc`; the previous redirect is put back
  // afterwards so nested calls restore their parent's redirect.
  t_redirect = TRedirect{hwnd, hdc};
  SendMessage(hwnd, WM_ERASEBKGND, hdc, 0);
  SendMessage(hwnd, WM_PAINT, hdc, 0);
  t_redirect = savedRedirect;
  RestoreDC(hdc, saved);
  if (children) {
    // Reverse order paints earlier children last, so they end on top, matching the z-order used
    // elsewhere.
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
      POINT childOffset;
      {
        Guard g(S().lock);
        TWnd* c = W(*it);
        if (!c || !(c->style & WS_VISIBLE)) continue;
        // E.g. offset {5,5} and a child at rect.left 10 with a 2-pixel client offset gives
        // childOffset.x = 17.
        childOffset = POINT{offset.x + c->rect.left + c->client.left,
                            offset.y + c->rect.top + c->client.top};
      }
      // The child is clipped to the parent's client area.
      int s2 = SaveDC(hdc);
      POINT o2{};
      GetViewportOrgEx(hdc, &o2);
      // The parent's client clip is set at the parent's offset and the origin reset, so the
      // recursive call can apply the child's full offset from the original origin.
      SetViewportOrgEx(hdc, o2.x + offset.x, o2.y + offset.y, nullptr);
      IntersectClipRect(hdc, 0, 0, client.right, client.bottom);
      SetViewportOrgEx(hdc, o2.x, o2.y, nullptr);
      PaintWindowTo(*it, hdc, childOffset, true);
      RestoreDC(hdc, s2);
    }
  }
  return true;
}

Integer ScrollWindowEx(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect,
                       const RECT* clipRect, HRGN updateRgn, RECT* updateRect, UINT flags) {
  (void)updateRgn;
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return 0;
  RECT client = ClientRectOf(*w);
  RECT area = scrollRect ? Intersect(*scrollRect, client) : client;
  RECT clip = clipRect ? Intersect(*clipRect, client) : client;
  // Everything below is in the window's client coordinates; only the part inside both the scroll
  // rectangle and the clip rectangle moves.
  RECT scrollable = Intersect(area, clip);
  RECT uncovered{};
  if (IsShowing(hwnd) && !scrollable.IsEmpty() && (dx || dy)) {
    HWND top = TopLevelOf(hwnd);
    TWnd* t = W(top);
    EnsureBacking(*t);
    CaretHideForPaint(hwnd);
    POINT o = ClientOriginInTop(hwnd);
    RECT vis = VisibleClientInTop(hwnd);
    RECT src = Intersect(Offset(area, o.x, o.y), vis);
    // Source and destination are both cut to the visible client area, so pixels never come from or
    // go over other windows.
    RECT dst = Intersect(Offset(src, dx, dy), Intersect(Offset(clip, o.x, o.y), vis));
    cairo_surface_flush(t->backing);
    unsigned char* data = cairo_image_surface_get_data(t->backing);
    Integer stride = cairo_image_surface_get_stride(t->backing);
    if (!dst.IsEmpty()) {
      Integer wpx = dst.Width();
      // Source and destination may overlap, so the rows are copied out to a buffer before any is
      // written back. Row y of the destination is read from row y - dy.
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
  if (dx || dy) {
    // E.g. scrollable {0,0,100,100} with dy = 10 leaves the strip {0,0,100,10}; adding dx = -5
    // joins {95,0,100,100}, and their bounding box covers the whole area.
    if (std::abs(dx) >= scrollable.Width() || std::abs(dy) >= scrollable.Height()) {
      uncovered = scrollable;
    } else {
      if (dy > 0) uncovered = Union(uncovered, RECT{scrollable.left, scrollable.top, scrollable.right, scrollable.top + dy});
      if (dy < 0) uncovered = Union(uncovered, RECT{scrollable.left, scrollable.bottom + dy, scrollable.right, scrollable.bottom});
      if (dx > 0) uncovered = Union(uncovered, RECT{scrollable.left, scrollable.top, scrollable.left + dx, scrollable.bottom});
      if (dx < 0) uncovered = Union(uncovered, RECT{scrollable.right + dx, scrollable.top, scrollable.right, scrollable.bottom});
    }
    // A pending update area moves with the contents.
    if (w->hasUpdate) {
      RECT moved = Intersect(Offset(w->update, dx, dy), scrollable);
      // The update grows to cover both its old place and the moved one.
      w->update = Union(w->update, moved);
    }
  }
  // Child positions shift by the same amount without any paint message to the children.
  if (flags & SW_SCROLLCHILDREN) {
    for (HWND c : w->children)
      if (TWnd* cw = W(c)) cw->rect = Offset(cw->rect, dx, dy);
  }
  if ((flags & SW_INVALIDATE) && !uncovered.IsEmpty())
    InvalidateLocked(hwnd, &uncovered, (flags & SW_ERASE) != 0, true);
  if (updateRect) *updateRect = uncovered;
  // 1 when nothing was uncovered (including a zero move), otherwise 2; 0 only for an unknown
  // window.
  return uncovered.IsEmpty() ? 1 : 2;
}

bool ScrollWindow(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect, const RECT* clipRect) {
  // Children move only when the whole client area scrolls.
  UINT flags = SW_INVALIDATE | SW_ERASE | (scrollRect ? 0 : SW_SCROLLCHILDREN);
  return ScrollWindowEx(hwnd, dx, dy, scrollRect, clipRect, 0, nullptr, flags) != 0;
}

TBackingImage GetBackingImage(HWND topLevel) {
  Guard g(S().lock);
  TWnd* t = W(topLevel);
  TBackingImage img;
  // Child windows have no image of their own and get an empty result. The pixel pointer stays
  // valid only until EnsureBacking recreates the image on a resize.
  if (!t || t->IsChild()) return img;
  EnsureBacking(*t);
  cairo_surface_flush(t->backing);
  img.pixels = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(t->backing));
  img.width = cairo_image_surface_get_width(t->backing);
  img.height = cairo_image_surface_get_height(t->backing);
  img.stride = cairo_image_surface_get_stride(t->backing);
  return img;
}

COLORREF GetWindowPixel(HWND hwnd, POINT clientPt) {
  Guard g(S().lock);
  // 0xFFFFFFFF for an unknown window or a point outside the image.
  if (!W(hwnd)) return 0xFFFFFFFFu;
  POINT o = ClientOriginInTop(hwnd);
  HWND top = TopLevelOf(hwnd);
  TBackingImage img = GetBackingImage(top);
  Integer x = clientPt.x + o.x, y = clientPt.y + o.y;
  if (!img.pixels || x < 0 || y < 0 || x >= img.width || y >= img.height) return 0xFFFFFFFFu;
  uint32_t p = *reinterpret_cast<const uint32_t*>(reinterpret_cast<const unsigned char*>(img.pixels) +
                                                  static_cast<ptrdiff_t>(y) * img.stride + x * 4);
  // The ARGB32 pixel keeps red in bits 16–23, green in 8–15 and blue in 0–7; alpha is dropped.
  return RGB(static_cast<Byte>((p >> 16) & 0xFF), static_cast<Byte>((p >> 8) & 0xFF),
             static_cast<Byte>(p & 0xFF));
}
