/*
 * Builds rectangular, elliptic and polygonal regions, either as TRegion values or through HRGN
 * handles, then combines, offsets and probes them. Each result's area, bounding box, complexity
 * code and per-pixel membership are compared with values worked out by hand. Picture and Area
 * reduce a region to a 20 x 20 character grid and a pixel count, so symmetry and size can be
 * checked without knowing how the region stores its rectangles. The last test runs the same
 * combining through a device context's clip region.
 */
#include "platform/ws/regions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ws/gdi.h"

namespace {

// The region as rows of '#' over a 20 x 20 grid.
std::vector<std::string> Picture(const TRegion& r) {
  // Rows are indexed [y][x], so pic[y][x] is the pixel at (x, y). Pixels outside 0..19 on either
  // axis are never sampled.
  std::vector<std::string> out;
  for (int y = 0; y < 20; ++y) {
    std::string row;
    for (int x = 0; x < 20; ++x) row += r.Contains(x, y) ? '#' : '.';
    out.push_back(row);
  }
  return out;
}

int Area(const TRegion& r) {
  // Sums the rectangles' areas. The expected counts assume the rectangles are disjoint, since a
  // pixel covered twice would be counted twice.
  int n = 0;
  for (const RECT& rc : r.Rects()) n += rc.Width() * rc.Height();
  return n;
}

// One row per combine mode: the expected return code, pixel count and bounding box, and a
// predicate that says for each pixel whether it belongs to the result.
struct CombineCase {
  const char* name;
  int mode;
  int area;
  int complexity;
  RECT box;
  bool (*inside)(int x, int y);
};

// A covers x and y in 2..9, which is 8 x 8 = 64 pixels. B covers 6..13. They overlap on 6..9 in
// both axes, a 4 x 4 = 16-pixel square.
bool InA(int x, int y) { return x >= 2 && x < 10 && y >= 2 && y < 10; }
bool InB(int x, int y) { return x >= 6 && x < 14 && y >= 6 && y < 14; }

// AND keeps the 16-pixel overlap. OR gives 64 + 64 - 16 = 112. XOR drops the overlap, 112 - 16 =
// 96. DIFF gives 64 - 16 = 48. COPY gives A alone. Only AND and COPY leave a single rectangle, so
// only they report SIMPLEREGION.
const CombineCase kCombine[] = {
    {"AND", RGN_AND, 16, SIMPLEREGION, {6, 6, 10, 10}, [](int x, int y) { return InA(x, y) && InB(x, y); }},
    {"OR", RGN_OR, 112, COMPLEXREGION, {2, 2, 14, 14}, [](int x, int y) { return InA(x, y) || InB(x, y); }},
    {"XOR", RGN_XOR, 96, COMPLEXREGION, {2, 2, 14, 14}, [](int x, int y) { return InA(x, y) != InB(x, y); }},
    {"DIFF", RGN_DIFF, 48, COMPLEXREGION, {2, 2, 10, 10}, [](int x, int y) { return InA(x, y) && !InB(x, y); }},
    {"COPY", RGN_COPY, 64, SIMPLEREGION, {2, 2, 10, 10}, InA},
};

TEST(Regions, CombineModes) {
  for (const CombineCase& c : kCombine) {
    SCOPED_TRACE(c.name);
    // Fresh handles are made on each pass, because the in-place combine below overwrites a.
    HRGN a = CreateRectRgn(2, 2, 10, 10);
    HRGN b = CreateRectRgn(6, 6, 14, 14);
    HRGN out = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(CombineRgn(out, a, b, c.mode), c.complexity);
    const TRegion* r = RegionOf(out);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(Area(*r), c.area);
    RECT box;
    EXPECT_EQ(GetRgnBox(out, &box), c.complexity);
    EXPECT_EQ(box, c.box);
    // Every pixel of the grid is checked against the predicate, so one extra or missing pixel near
    // either square fails the case.
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) ASSERT_EQ(PtInRegion(out, x, y) != 0, c.inside(x, y)) << x << "," << y;
    }
    // The destination may be one of the sources.
    EXPECT_EQ(CombineRgn(a, a, b, c.mode), c.complexity);
    // Writing into a source while reading it must give exactly the result written into the
    // separate destination.
    EXPECT_EQ(EqualRgn(a, out), 1);
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(out);
  }
}

TEST(Regions, EqualPixelSetsHaveEqualForms) {
  // Two different splittings of the same 10 x 10 square. Equality holds only if both unions reduce
  // to the same form, which is a single rectangle.
  const TRegion left(RECT{0, 0, 5, 10});
  const TRegion right(RECT{5, 0, 10, 10});
  const TRegion top(RECT{0, 0, 10, 4});
  const TRegion bottom(RECT{0, 4, 10, 10});
  const TRegion a = TRegion::Combine(left, right, RGN_OR);
  const TRegion b = TRegion::Combine(top, bottom, RGN_OR);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Complexity(), SIMPLEREGION);
  EXPECT_EQ(TRegion::Combine(a, TRegion(RECT{0, 0, 10, 10}), RGN_DIFF).Complexity(), NULLREGION);
  // A zero-width rectangle (left == right == 3) holds no pixels.
  EXPECT_TRUE(TRegion(RECT{3, 3, 3, 9}).IsEmpty());
}

TEST(Regions, EllipseIsSymmetricAndInsideItsBox) {
  // The box is 16 wide and 10 tall, so the semi-axes are 8 and 5.
  const TRegion e = TRegion::Ellipse(RECT{2, 4, 18, 14});
  EXPECT_EQ(e.Box(), Rect(2, 4, 18, 14));
  const auto pic = Picture(e);
  for (int y = 4; y < 14; ++y) {
    for (int x = 0; x < 20; ++x) {
      // The box spans columns 2..17, so column x mirrors column 19 - x. Rows 4..13 pair y with 17
      // - y.
      ASSERT_EQ(pic[y][x], pic[y][19 - x]) << x << "," << y;
      ASSERT_EQ(pic[y][x], pic[17 - y][x]) << x << "," << y;
    }
  }
  // The box's corner pixel lies outside the curve. Pixel (10, 9) lies at the centre.
  EXPECT_FALSE(e.Contains(2, 4));
  EXPECT_TRUE(e.Contains(10, 9));
  // The expected area is pi x 8 x 5, about 125.7, with up to 8 pixels of slack for rasterising.
  EXPECT_NEAR(Area(e), 3.14159 * 8 * 5, 8);
  EXPECT_TRUE(TRegion::Ellipse(RECT{5, 5, 5, 10}).IsEmpty());
}

TEST(Regions, PolygonFillModes) {
  // A five-pointed star: its centre is outside by alternate filling and
  // inside by winding.
  const POINT star[] = {{10, 0}, {16, 19}, {0, 7}, {20, 7}, {4, 19}};
  const TRegion alt = TRegion::Polygon(star, 5, ALTERNATE);
  const TRegion wind = TRegion::Polygon(star, 5, WINDING);
  // The inner pentagon is crossed twice by the star's edges. Alternate filling leaves it empty,
  // while winding fills it, which also makes the winding area strictly larger. Pixel (10, 4) lies
  // in the top point, covered once, so both modes contain it.
  EXPECT_FALSE(alt.Contains(10, 10));
  EXPECT_TRUE(wind.Contains(10, 10));
  EXPECT_TRUE(alt.Contains(10, 4));
  EXPECT_GT(Area(wind), Area(alt));
  // A right triangle covers the pixels whose centres lie inside.
  const POINT tri[] = {{0, 0}, {10, 0}, {0, 10}};
  HRGN t = CreatePolygonRgn(tri, 3, ALTERNATE);
  // A pixel (x, y) has its centre at (x + 0.5, y + 0.5), which is inside when x + y < 9. Counting
  // the pairs with x + y from 0 to 8 gives 1 + 2 + ... + 9 = 45, half a pixel row short of the
  // continuous area of 50.
  EXPECT_EQ(Area(*RegionOf(t)), 45);
  // For (0, 8), x + y = 8, so the pixel is inside. For (1, 8) and (0, 9), x + y = 9, which puts
  // the centre on the hypotenuse.
  EXPECT_EQ(PtInRegion(t, 0, 8), 1);
  EXPECT_EQ(PtInRegion(t, 1, 8), 0);  // centre on the edge: outside
  EXPECT_EQ(PtInRegion(t, 0, 9), 0);
  DeleteObject(t);
  // Two points enclose no area, so the polygon is empty.
  EXPECT_TRUE(TRegion::Polygon(tri, 2, ALTERNATE).IsEmpty());
}

TEST(Regions, OffsetAndHandles) {
  HRGN r = CreateEllipticRgn(0, 0, 10, 10);
  RECT box;
  // An ellipse is not one rectangle, so it reports COMPLEXREGION. Moving by (5, -2) turns the box
  // 0..10 into (5, -2, 15, 8), with its centre at (10, 3).
  EXPECT_EQ(OffsetRgn(r, 5, -2), COMPLEXREGION);
  GetRgnBox(r, &box);
  EXPECT_EQ(box, Rect(5, -2, 15, 8));
  EXPECT_EQ(PtInRegion(r, 10, 3), 1);
  const RECT probe{0, 0, 5, 5};
  // The probe ends at x = 5, exclusive, which is where the moved box begins, so the two do not
  // overlap.
  EXPECT_EQ(RectInRegion(r, &probe), 0);
  SetRectRgn(r, 1, 1, 3, 3);
  EXPECT_EQ(GetRgnBox(r, &box), SIMPLEREGION);
  DeleteObject(r);
  // Once deleted, the handle is refused: box, offset and combine return ERROR, and the point test
  // returns 0.
  EXPECT_EQ(GetRgnBox(r, &box), ERROR);
  EXPECT_EQ(OffsetRgn(r, 1, 1), ERROR);
  EXPECT_EQ(CombineRgn(r, r, r, RGN_OR), ERROR);
  EXPECT_EQ(PtInRegion(r, 1, 1), 0);
  HRGN a = CreateRectRgn(0, 0, 1, 1);
  // A mode outside the combine constants is refused with ERROR, even on a live handle.
  EXPECT_EQ(CombineRgn(a, a, a, 9), ERROR);
  DeleteObject(a);
}

TEST(Regions, ClipCombinesWithTheContextClip) {
  HDC dc = CreateCompatibleDC(0);
  // A 10 x 10, 32-bit bitmap gives the context a surface for its clip to apply to.
  HBITMAP bmp = CreateBitmap(10, 10, 1, 32, nullptr);
  HGDIOBJ old = SelectObject(dc, bmp);
  HRGN a = CreateRectRgn(0, 0, 6, 6);
  HRGN b = CreateRectRgn(4, 4, 10, 10);
  SelectClipRgn(dc, a);
  // The clip becomes the union of 0..6 and 4..10, which is two overlapping squares and so complex.
  // (8, 8) lies in b only, and (8, 1) lies in neither square.
  EXPECT_EQ(ExtSelectClipRgn(dc, b, RGN_OR), COMPLEXREGION);
  EXPECT_EQ(PtVisible(dc, 8, 8), 1);
  EXPECT_EQ(PtVisible(dc, 8, 1), 0);
  // Removing b from the clip leaves a minus b, so (8, 8) becomes hidden while (1, 1) stays
  // visible.
  ExtSelectClipRgn(dc, b, RGN_DIFF);
  EXPECT_EQ(PtVisible(dc, 8, 8), 0);
  EXPECT_EQ(PtVisible(dc, 1, 1), 1);
  HRGN got = CreateRectRgn(0, 0, 0, 0);
  // Returns 1 and copies the clip into got. After the clip is removed it returns 0.
  EXPECT_EQ(GetClipRgn(dc, got), 1);
  EXPECT_EQ(PtInRegion(got, 1, 1), 1);
  SelectClipRgn(dc, 0);
  EXPECT_EQ(GetClipRgn(dc, got), 0);
  // The original object goes back into the context before bmp is deleted, so the context never
  // holds a deleted bitmap.
  SelectObject(dc, old);
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(a), static_cast<HGDIOBJ>(b), static_cast<HGDIOBJ>(got),
                    static_cast<HGDIOBJ>(bmp)}) {
    DeleteObject(o);
  }
  DeleteDC(dc);
}

}  // namespace
