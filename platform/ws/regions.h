// Regions: sets of device pixels, as values (TRegion) and behind handles (HRGN).
//
// A region is kept as horizontal bands, each a sorted list of disjoint
// half-open x spans; bands are disjoint, sorted by y, and neighbouring bands
// with the same spans are merged, so two equal pixel sets have equal forms.
#pragma once

#include <vector>

#include "platform/ws/wintypes.h"

// Region complexity codes returned by the region calls.
constexpr int ERROR = 0;
constexpr int NULLREGION = 1;
constexpr int SIMPLEREGION = 2;
constexpr int COMPLEXREGION = 3;

// CombineRgn modes.
constexpr int RGN_AND = 1;
constexpr int RGN_OR = 2;
constexpr int RGN_XOR = 3;
constexpr int RGN_DIFF = 4;
constexpr int RGN_COPY = 5;

// Polygon fill modes.
constexpr int ALTERNATE = 1;
constexpr int WINDING = 2;

class TRegion {
 public:
  struct Span {
    Integer left;
    Integer right;
    friend bool operator==(const Span&, const Span&) = default;
  };
  struct Band {
    Integer top;
    Integer bottom;
    std::vector<Span> spans;
    friend bool operator==(const Band&, const Band&) = default;
  };

  TRegion() = default;
  explicit TRegion(const RECT& r);

  // The pixels whose centres lie inside the ellipse inscribed in r.
  static TRegion Ellipse(const RECT& r);
  // The pixels whose centres lie inside the polygon, by the fill mode.
  static TRegion Polygon(const POINT* points, int count, int fillMode);
  static TRegion Combine(const TRegion& a, const TRegion& b, int mode);

  bool IsEmpty() const { return bands_.empty(); }
  // NULLREGION, SIMPLEREGION (one rectangle) or COMPLEXREGION.
  int Complexity() const;
  RECT Box() const;
  bool Contains(Integer x, Integer y) const;
  bool Intersects(const RECT& r) const;
  void Offset(Integer dx, Integer dy);
  // The region as disjoint rectangles, top to bottom, left to right.
  std::vector<RECT> Rects() const;
  const std::vector<Band>& Bands() const { return bands_; }
  TRegion Intersect(const RECT& r) const { return Combine(*this, TRegion(r), RGN_AND); }

  friend bool operator==(const TRegion&, const TRegion&) = default;

 private:
  void AppendBand(Integer top, Integer bottom, std::vector<Span> spans);

  std::vector<Band> bands_;
};

HRGN CreateRectRgn(int left, int top, int right, int bottom);
HRGN CreateRectRgnIndirect(const RECT* r);
HRGN CreateEllipticRgn(int left, int top, int right, int bottom);
HRGN CreateEllipticRgnIndirect(const RECT* r);
HRGN CreatePolygonRgn(const POINT* points, int count, int fillMode);
// Makes an existing region the given rectangle.
BOOL SetRectRgn(HRGN rgn, int left, int top, int right, int bottom);
// dest := src1 <mode> src2 (src2 unused for RGN_COPY); dest may be a source.
// Returns the complexity of the result, ERROR for a stale handle.
int CombineRgn(HRGN dest, HRGN src1, HRGN src2, int mode);
int OffsetRgn(HRGN rgn, int dx, int dy);
BOOL PtInRegion(HRGN rgn, int x, int y);
BOOL RectInRegion(HRGN rgn, const RECT* r);
BOOL EqualRgn(HRGN a, HRGN b);
int GetRgnBox(HRGN rgn, RECT* box);

// The region value behind a handle, or nullptr for a stale handle.
const TRegion* RegionOf(HRGN rgn);
// A new region handle holding `region`.
HRGN CreateRgnFromRegion(const TRegion& region);
// Makes an existing region `region`; answers its complexity, ERROR for a
// stale handle.
int SetRgnRegion(HRGN rgn, const TRegion& region);
