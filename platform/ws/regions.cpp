/*
 * Implements regions as banded span lists and the HRGN calls that wrap them. The constructors
 * (rectangle, ellipse, polygon) scan rows and feed AppendBand, which drops empty bands and merges
 * a band into the one above when they touch and hold identical spans; this keeps one form per
 * pixel set, so equality and Complexity can compare band lists directly. Combine cuts both regions
 * at every band edge, combines each slice's spans with CombineSpans, and appends the results in y
 * order. The handle calls look up the shared RegionObj in the GDI registry, change its region in
 * place, and report ERROR or 0 for a stale handle.
 */
#include "platform/ws/regions.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "platform/ws/gdiobjects.h"

namespace {

using Spans = std::vector<TRegion::Span>;

// Boolean combination of two sorted span lists by sweeping their edges.
Spans CombineSpans(const Spans& a, const Spans& b, int mode) {
  // Every span edge of both inputs becomes a cut point; between two neighbouring cut points,
  // membership in each input cannot change.
  std::vector<Integer> xs;
  xs.reserve((a.size() + b.size()) * 2);
  for (const auto& s : a) {
    xs.push_back(s.left);
    xs.push_back(s.right);
  }
  for (const auto& s : b) {
    xs.push_back(s.left);
    xs.push_back(s.right);
  }
  std::sort(xs.begin(), xs.end());
  xs.erase(std::unique(xs.begin(), xs.end()), xs.end());
  // Finds the first span whose right edge lies beyond x. Spans are half-open, so x is inside only
  // when that span also starts at or before x.
  auto inside = [](const Spans& spans, Integer x) {
    auto it = std::upper_bound(spans.begin(), spans.end(), x,
                               [](Integer v, const TRegion::Span& s) { return v < s.right; });
    return it != spans.end() && it->left <= x;
  };
  Spans out;
  // Each elementary interval [xs[i], xs[i+1]) is tested at its left end. For example, with
  // a={[0,4)}, b={[2,6)} and RGN_DIFF, the cuts are 0,2,4,6: [0,2) is in a only and is kept, [2,4)
  // is in both and dropped, [4,6) is not in a. The result is {[0,2)}.
  for (size_t i = 0; i + 1 < xs.size(); ++i) {
    const Integer x = xs[i];
    const bool ia = inside(a, x);
    const bool ib = inside(b, x);
    bool in = false;
    switch (mode) {
      case RGN_AND: in = ia && ib; break;
      case RGN_OR: in = ia || ib; break;
      case RGN_XOR: in = ia != ib; break;
      case RGN_DIFF: in = ia && !ib; break;
      // An unrecognised mode yields a unchanged.
      default: in = ia; break;
    }
    if (!in) continue;
    // Touching pieces are joined so spans stay maximal, which the canonical form needs.
    if (!out.empty() && out.back().right == x) {
      out.back().right = xs[i + 1];
    } else {
      out.push_back({x, xs[i + 1]});
    }
  }
  return out;
}

// Answers the band whose half-open [top, bottom) holds y, or nullptr when y falls in a gap or
// outside.
const Spans* SpansAt(const std::vector<TRegion::Band>& bands, Integer y) {
  auto it = std::upper_bound(bands.begin(), bands.end(), y,
                             [](Integer v, const TRegion::Band& b) { return v < b.bottom; });
  if (it != bands.end() && it->top <= y) return &it->spans;
  return nullptr;
}

}  // namespace

TRegion::TRegion(const RECT& r) {
  if (!r.IsEmpty()) bands_.push_back({r.top, r.bottom, {{r.left, r.right}}});
}

// Empty bands are never stored, so Box can use front() and back() of any band's spans.
void TRegion::AppendBand(Integer top, Integer bottom, std::vector<Span> spans) {
  if (spans.empty() || top >= bottom) return;
  // Merges only when the new band starts exactly where the last one ends; a gap in y keeps the
  // bands separate.
  if (!bands_.empty() && bands_.back().bottom == top && bands_.back().spans == spans) {
    bands_.back().bottom = bottom;
    return;
  }
  bands_.push_back({top, bottom, std::move(spans)});
}

TRegion TRegion::Ellipse(const RECT& r0) {
  RECT r = r0;
  // Swapped corners are normalised first, so the result does not depend on corner order.
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  TRegion out;
  if (r.IsEmpty()) return out;
  const double cx = (r.left + r.right) / 2.0;
  const double cy = (r.top + r.bottom) / 2.0;
  const double rx = (r.right - r.left) / 2.0;
  const double ry = (r.bottom - r.top) / 2.0;
  for (Integer y = r.top; y < r.bottom; ++y) {
    // Each row is sampled at its centre y + 0.5, scaled so the ellipse becomes the unit circle; q
    // <= 0 means the row centre lies on or outside it.
    const double dy = (y + 0.5 - cy) / ry;
    const double q = 1.0 - dy * dy;
    if (q <= 0) continue;
    const double dx = rx * std::sqrt(q);
    // Pixel x is inside when its centre x + 0.5 lies within cx +- dx.
    const auto left = static_cast<Integer>(std::ceil(cx - dx - 0.5));
    // Example for r = {0,0,4,4}: row 0 gives dx of about 1.32, left = ceil(0.18) = 1 and right =
    // floor(2.82) + 1 = 3, so [1,3). Row 1 gives [0,4).
    const auto right = static_cast<Integer>(std::floor(cx + dx - 0.5)) + 1;
    if (left < right) out.AppendBand(y, y + 1, {{left, right}});
  }
  return out;
}

TRegion TRegion::Polygon(const POINT* pts, int count, int fillMode) {
  TRegion out;
  // With fewer than three points there is no area, so the region is empty.
  if (pts == nullptr || count < 3) return out;
  Integer top = pts[0].y, bottom = pts[0].y;
  for (int i = 1; i < count; ++i) {
    top = std::min(top, pts[i].y);
    bottom = std::max(bottom, pts[i].y);
  }
  struct Cross {
    double x;
    int dir;
  };
  std::vector<Cross> cross;
  for (Integer y = top; y < bottom; ++y) {
    const double sy = y + 0.5;
    cross.clear();
    for (int i = 0; i < count; ++i) {
      const POINT& p = pts[i];
      const POINT& q = pts[(i + 1) % count];
      // Horizontal edges never cross a row centre line and are skipped.
      if (p.y == q.y) continue;
      const bool down = p.y < q.y;
      const double y0 = down ? p.y : q.y;
      const double y1 = down ? q.y : p.y;
      // The half-open test counts a vertex shared by two edges only once per scan line.
      if (sy < y0 || sy >= y1) continue;
      const double x = p.x + (sy - p.y) * static_cast<double>(q.x - p.x) / (q.y - p.y);
      // dir is +1 for an edge going down and -1 for one going up; their running sum is the winding
      // number.
      cross.push_back({x, down ? 1 : -1});
    }
    std::sort(cross.begin(), cross.end(), [](const Cross& a, const Cross& b) { return a.x < b.x; });
    Spans spans;
    int winding = 0;
    for (size_t i = 0; i + 1 < cross.size(); ++i) {
      winding += cross[i].dir;
      // The interval between crossings i and i+1 is inside when the winding number is non-zero
      // (WINDING) or, for ALTERNATE, when i is even.
      const bool in = fillMode == WINDING ? winding != 0 : (i % 2) == 0;
      if (!in) continue;
      // A pixel belongs to the span when its centre x + 0.5 lies at or after the left crossing and
      // before the right one.
      const auto left = static_cast<Integer>(std::ceil(cross[i].x - 0.5));
      const auto right = static_cast<Integer>(std::ceil(cross[i + 1].x - 0.5));
      if (left >= right) continue;
      // Consecutive inside intervals that touch are joined, keeping the spans of a row disjoint
      // and sorted.
      if (!spans.empty() && spans.back().right >= left) {
        spans.back().right = std::max(spans.back().right, right);
      } else {
        spans.push_back({left, right});
      }
    }
    out.AppendBand(y, y + 1, std::move(spans));
  }
  return out;
}

TRegion TRegion::Combine(const TRegion& a, const TRegion& b, int mode) {
  // RGN_COPY ignores b.
  if (mode == RGN_COPY) return a;
  std::vector<Integer> ys;
  for (const auto& band : a.bands_) {
    ys.push_back(band.top);
    ys.push_back(band.bottom);
  }
  for (const auto& band : b.bands_) {
    ys.push_back(band.top);
    ys.push_back(band.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
  TRegion out;
  static const Spans kNone;
  // No band edge of either input lies inside a slice, so looking up both inputs at its top is
  // enough for the whole slice.
  for (size_t i = 0; i + 1 < ys.size(); ++i) {
    const Spans* sa = SpansAt(a.bands_, ys[i]);
    const Spans* sb = SpansAt(b.bands_, ys[i]);
    // Slices outside both inputs are skipped; a slice whose combination is empty is dropped by
    // AppendBand.
    if (sa == nullptr && sb == nullptr) continue;
    out.AppendBand(ys[i], ys[i + 1], CombineSpans(sa ? *sa : kNone, sb ? *sb : kNone, mode));
  }
  return out;
}

int TRegion::Complexity() const {
  if (bands_.empty()) return NULLREGION;
  // One band with one span is a rectangle; because equal bands are merged, a rectangle cannot
  // appear as several bands.
  if (bands_.size() == 1 && bands_[0].spans.size() == 1) return SIMPLEREGION;
  return COMPLEXREGION;
}

RECT TRegion::Box() const {
  if (bands_.empty()) return RECT{};
  // Top and bottom come from the first and last band since bands are sorted by y; each band's
  // first and last span give its x extent.
  RECT r{bands_.front().spans.front().left, bands_.front().top, bands_.front().spans.back().right,
         bands_.back().bottom};
  for (const auto& band : bands_) {
    r.left = std::min(r.left, band.spans.front().left);
    r.right = std::max(r.right, band.spans.back().right);
  }
  return r;
}

bool TRegion::Contains(Integer x, Integer y) const {
  const Spans* spans = SpansAt(bands_, y);
  if (spans == nullptr) return false;
  for (const auto& s : *spans) {
    // Spans are sorted, so x left of a span cannot lie in any later one.
    if (x < s.left) return false;
    if (x < s.right) return true;
  }
  return false;
}

bool TRegion::Intersects(const RECT& r) const {
  if (r.IsEmpty()) return false;
  for (const auto& band : bands_) {
    if (band.bottom <= r.top || band.top >= r.bottom) continue;
    for (const auto& s : band.spans) {
      if (s.right > r.left && s.left < r.right) return true;
    }
  }
  return false;
}

// A translation keeps the order and merge invariants intact.
void TRegion::Offset(Integer dx, Integer dy) {
  for (auto& band : bands_) {
    band.top += dy;
    band.bottom += dy;
    for (auto& s : band.spans) {
      s.left += dx;
      s.right += dx;
    }
  }
}

std::vector<RECT> TRegion::Rects() const {
  std::vector<RECT> out;
  for (const auto& band : bands_) {
    for (const auto& s : band.spans) out.push_back(RECT{s.left, band.top, s.right, band.bottom});
  }
  return out;
}

// ---- handles ----

namespace {

// Wraps the value in a new RegionObj and registers it; the handle names that shared object.
HRGN NewRegion(TRegion region) {
  auto obj = std::make_shared<RegionObj>();
  obj->region = std::move(region);
  return GdiRegistry::Add(obj);
}

std::shared_ptr<RegionObj> Rgn(HRGN h) { return GdiRegistry::Get<RegionObj>(h, OBJ_REGION); }

}  // namespace

HRGN CreateRectRgn(int left, int top, int right, int bottom) {
  // Swapped corners are normalised, so (10,0,0,10) gives the same region as (0,0,10,10).
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  return NewRegion(TRegion(RECT{left, top, right, bottom}));
}

HRGN CreateRectRgnIndirect(const RECT* r) {
  return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : 0;
}

HRGN CreateEllipticRgn(int left, int top, int right, int bottom) {
  return NewRegion(TRegion::Ellipse(RECT{left, top, right, bottom}));
}

HRGN CreateEllipticRgnIndirect(const RECT* r) {
  return r ? CreateEllipticRgn(r->left, r->top, r->right, r->bottom) : 0;
}

HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  // A count of 0 to 2 still creates a handle, holding an empty region.
  if (points == nullptr || count < 0) return 0;
  return NewRegion(TRegion::Polygon(points, count, fillMode));
}

BOOL SetRectRgn(HRGN rgn, int left, int top, int right, int bottom) {
  auto r = Rgn(rgn);
  if (!r) return 0;
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  r->region = TRegion(RECT{left, top, right, bottom});
  return 1;
}

int CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode) {
  auto d = Rgn(dest);
  auto a = Rgn(src1);
  // src2 is looked up only for modes that use it, so with RGN_COPY it may be 0.
  if (!d || !a || mode < RGN_AND || mode > RGN_COPY) return ERROR;
  if (mode == RGN_COPY) {
    d->region = a->region;
  } else {
    auto b = Rgn(src2);
    if (!b) return ERROR;
    // The result is built as a new value before assignment, which is why dest may also be a
    // source.
    d->region = TRegion::Combine(a->region, b->region, mode);
  }
  return d->region.Complexity();
}

int OffsetRgn(HRGN rgn, int dx, int dy) {
  auto r = Rgn(rgn);
  if (!r) return ERROR;
  r->region.Offset(dx, dy);
  return r->region.Complexity();
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
  auto r = Rgn(rgn);
  return r && r->region.Contains(x, y) ? 1 : 0;
}

BOOL RectInRegion(HRGN rgn, const RECT* rect) {
  auto r = Rgn(rgn);
  return r && rect && r->region.Intersects(*rect) ? 1 : 0;
}

BOOL EqualRgn(HRGN a, HRGN b) {
  auto ra = Rgn(a);
  auto rb = Rgn(b);
  if (!ra || !rb) return ERROR;
  // Comparing band lists compares pixel sets, thanks to the canonical form. ERROR is 0, the same
  // answer as unequal.
  return ra->region == rb->region ? 1 : 0;
}

int GetRgnBox(HRGN rgn, RECT* box) {
  auto r = Rgn(rgn);
  if (!r || box == nullptr) return ERROR;
  *box = r->region.Box();
  return r->region.Complexity();
}

// The pointer refers to the region inside the registered object, not to a copy.
const TRegion* RegionOf(HRGN rgn) {
  auto r = Rgn(rgn);
  return r ? &r->region : nullptr;
}

HRGN CreateRgnFromRegion(const TRegion& region) { return NewRegion(region); }

int SetRgnRegion(HRGN rgn, const TRegion& region) {
  auto r = Rgn(rgn);
  if (!r) return ERROR;
  r->region = region;
  return r->region.Complexity();
}
