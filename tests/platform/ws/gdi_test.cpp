/*
 * Checks a GDI-style drawing layer against exact pixel results. The checks cover handle lifetime,
 * shapes, context state, raster operations, brushes, window surfaces and PDF pages. Most tests
 * draw through the public calls onto a Canvas, then read the device pixels straight from the
 * bitmap's DIB. Reading there skips origins and clip, so the mapping code under test cannot hide
 * its own mistakes. CopyTarget also lets a test draw onto a cairo image surface and read its raw
 * words. Several tests draw the same thing by a fast path and by the general raster-operation
 * path, then require both images to match exactly.
 */
#include "platform/ws/gdi.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/ws/fonts.h"
#include "platform/ws/gdipdf.h"

namespace {

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);

// A memory context on a fresh bitmap, white unless said otherwise.
class Canvas {
 public:
  // Keeps the context's previously selected object so the destructor can put it back. The bitmap
  // must be deselected before DeleteObject frees it. The fill goes through FillRect, so a test's
  // expectations start from a bitmap painted by the same code under test.
  explicit Canvas(int w = 16, int h = 16, int bpp = 32, COLORREF fill = kWhite) : w_(w), h_(h) {
    dc_ = CreateCompatibleDC(0);
    bmp_ = CreateBitmap(w, h, 1, static_cast<UINT>(bpp), nullptr);
    old_ = SelectObject(dc_, bmp_);
    Fill(fill);
  }
  // Order matters: deselect, then delete the bitmap, then delete the context.
  ~Canvas() {
    SelectObject(dc_, old_);
    DeleteObject(bmp_);
    DeleteDC(dc_);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  // The rectangle spans the whole bitmap and ignores the context's current origin and clip. After
  // a test has changed these, Fill may therefore touch only part of the bitmap.
  void Fill(COLORREF c) {
    HBRUSH b = CreateSolidBrush(c);
    RECT r{0, 0, w_, h_};
    FillRect(dc_, &r, b);
    DeleteObject(b);
  }
  // Device pixel, whatever the context's origins and clip.
  COLORREF Px(int x, int y) const { return BitmapDib(bmp_)->GetPixel(x, y); }
  // Rows as text: '#' for pixels of colour c, '.' otherwise.
  std::vector<std::string> Mask(COLORREF c) const {
    // Comparing whole vectors of rows lets a failure print the entire picture rather than a single
    // pixel.
    std::vector<std::string> out;
    for (int y = 0; y < h_; ++y) {
      std::string row;
      for (int x = 0; x < w_; ++x) row += Px(x, y) == c ? '#' : '.';
      out.push_back(row);
    }
    return out;
  }
  // Counts exact COLORREF matches, so a colour that rounds by one level is not counted.
  int Count(COLORREF c) const {
    int n = 0;
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) n += Px(x, y) == c ? 1 : 0;
    }
    return n;
  }
  HDC dc() const { return dc_; }
  HBITMAP bitmap() const { return bmp_; }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bmp_;
  HGDIOBJ old_;
};

// A deleted handle must fail every later use: type query, second delete and select all report
// failure. A fresh pen created afterwards must get a different handle value. Made-up handle values
// and a pen passed to DeleteDC must be refused by type and validity checks, and must not crash.
TEST(GdiHandles, StaleHandlesAreRefusedAndNotReused) {
  HPEN pen = CreatePen(PS_SOLID, 1, kRed);
  ASSERT_NE(pen, 0u);
  EXPECT_EQ(GetObjectType(pen), OBJ_PEN);
  EXPECT_EQ(DeleteObject(pen), 1);
  EXPECT_EQ(GetObjectType(pen), 0u);
  EXPECT_EQ(DeleteObject(pen), 0);
  Canvas c;
  EXPECT_EQ(SelectObject(c.dc(), pen), 0u);
  HPEN again = CreatePen(PS_SOLID, 1, kRed);
  EXPECT_NE(again, pen);  // same slot, new generation
  DeleteObject(again);
  EXPECT_EQ(GetPixel(0xDEADBEEF, 0, 0), CLR_INVALID);
  EXPECT_EQ(FillRect(0x12345, nullptr, 0), 0);
  EXPECT_EQ(DeleteDC(pen), 0);
}

// DeleteObject on a stock object reports success but leaves the object alive. A new context starts
// with the white stock brush selected. Deleting a brush that is still selected must not stop
// drawing with it until it is deselected.
TEST(GdiHandles, StockObjectsSurviveDeleteAndObjectsStayUsableWhileSelected) {
  HGDIOBJ white = GetStockObject(WHITE_BRUSH);
  EXPECT_EQ(DeleteObject(white), 1);
  EXPECT_EQ(GetObjectType(white), OBJ_BRUSH);

  Canvas c;
  HBRUSH red = CreateSolidBrush(kRed);
  HGDIOBJ old = SelectObject(c.dc(), red);
  EXPECT_EQ(old, GetStockObject(WHITE_BRUSH));
  DeleteObject(red);  // still selected: keeps drawing
  Rectangle(c.dc(), 2, 2, 8, 8);
  EXPECT_EQ(c.Px(4, 4), kRed);
  SelectObject(c.dc(), old);
}

// A bitmap already selected into the Canvas context cannot also be selected into a second memory
// context, so SelectObject returns 0. GetObject must return the full structure size and echo back
// the creation parameters.
TEST(GdiHandles, BitmapLivesInOneMemoryContextAtATime) {
  Canvas a;
  HDC other = CreateCompatibleDC(0);
  EXPECT_EQ(SelectObject(other, a.bitmap()), 0u);
  DeleteDC(other);
  LOGPEN lp;
  HPEN pen = CreatePen(PS_DASH, 3, kBlue);
  EXPECT_EQ(GetObject(pen, sizeof lp, &lp), static_cast<int>(sizeof lp));
  EXPECT_EQ(lp.lopnStyle, static_cast<UINT>(PS_DASH));
  EXPECT_EQ(lp.lopnWidth.x, 3);
  EXPECT_EQ(lp.lopnColor, kBlue);
  DeleteObject(pen);
  BITMAP bm;
  EXPECT_EQ(GetObject(a.bitmap(), sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 16);
  EXPECT_EQ(bm.bmBitsPixel, 32);
}

// A COLORREF carrying SYSCOLOR_FLAG resolves through GetSysColor, both in ColorToRGB and when a
// brush is made from it. A plain RGB value passes through unchanged.
TEST(GdiColors, SystemColoursResolve) {
  EXPECT_EQ(ColorToRGB(SYSCOLOR_FLAG | COLOR_WINDOW), GetSysColor(COLOR_WINDOW));
  EXPECT_EQ(ColorToRGB(kRed), kRed);
  Canvas c;
  HBRUSH b = CreateSolidBrush(SYSCOLOR_FLAG | COLOR_BTNSHADOW);
  RECT r{0, 0, 2, 2};
  FillRect(c.dc(), &r, b);
  EXPECT_EQ(c.Px(1, 1), GetSysColor(COLOR_BTNSHADOW));
  DeleteObject(b);
  // A system colour index + 1 stands for a brush.
  FillRect(c.dc(), &r, static_cast<HBRUSH>(COLOR_HIGHLIGHT + 1));
  EXPECT_EQ(c.Px(0, 0), GetSysColor(COLOR_HIGHLIGHT));
}

// The rect {2,1,5,3} covers columns 2..4 and rows 1..2. That is 3 by 2 pixels; the right and
// bottom edges stay unpainted.
TEST(GdiShapes, FillRectCoversRightAndBottomExclusive) {
  Canvas c(8, 8);
  HBRUSH b = CreateSolidBrush(kRed);
  RECT r{2, 1, 5, 3};
  FillRect(c.dc(), &r, b);
  DeleteObject(b);
  const std::vector<std::string> want = {"........", "..###...", "..###...", "........",
                                         "........", "........", "........", "........"};
  EXPECT_EQ(c.Mask(kRed), want);
}

// With a 1-pixel pen the outline is drawn on columns 1..5 and rows 1..4, the last column and row
// inside the exclusive bounds. The brush fills only the interior, columns 2..4 and rows 2..3.
TEST(GdiShapes, RectangleOutlinesWithPenAndFillsWithBrush) {
  Canvas c(8, 8);
  HPEN pen = CreatePen(PS_SOLID, 1, kBlue);
  HBRUSH brush = CreateSolidBrush(kRed);
  HGDIOBJ op = SelectObject(c.dc(), pen);
  HGDIOBJ ob = SelectObject(c.dc(), brush);
  Rectangle(c.dc(), 1, 1, 6, 5);
  const std::vector<std::string> outline = {"........", ".#####..", ".#...#..", ".#...#..",
                                            ".#####..", "........", "........", "........"};
  const std::vector<std::string> inside = {"........", "........", "..###...", "..###...",
                                           "........", "........", "........", "........"};
  EXPECT_EQ(c.Mask(kBlue), outline);
  EXPECT_EQ(c.Mask(kRed), inside);
  // Without a pen the filled area is one pixel smaller at right and bottom.
  c.Fill(kWhite);
  SelectObject(c.dc(), GetStockObject(NULL_PEN));
  Rectangle(c.dc(), 1, 1, 6, 5);
  // With NULL_PEN the fill spans columns 1..4 and rows 1..3. That gives 4 * 3 = 12 red pixels, and
  // column 5 stays white.
  EXPECT_EQ(c.Count(kRed), 4 * 3);
  EXPECT_EQ(c.Px(1, 1), kRed);
  EXPECT_EQ(c.Px(5, 1), kWhite);
  SelectObject(c.dc(), op);
  SelectObject(c.dc(), ob);
  DeleteObject(pen);
  DeleteObject(brush);
}

TEST(GdiShapes, LinesLeaveOutTheirLastPoint) {
  Canvas c(8, 8);
  // The first segment draws row 1 from x 1 to 5. The second starts at (6,1) and draws column 6
  // down to row 3. The third draws (6,4), (5,5) and (4,6) and stops short of (3,7). The current
  // position still ends at the final point.
  MoveToEx(c.dc(), 1, 1, nullptr);
  LineTo(c.dc(), 6, 1);
  LineTo(c.dc(), 6, 4);
  LineTo(c.dc(), 3, 7);
  POINT p;
  GetCurrentPositionEx(c.dc(), &p);
  EXPECT_EQ(p, Point(3, 7));
  // Each segment starts on the point the previous one left out.
  const std::vector<std::string> want = {"........", ".######.", "......#.", "......#.",
                                         "......#.", ".....#..", "....#...", "........"};
  EXPECT_EQ(c.Mask(kBlack), want);
}

// In this implementation PS_DOT runs three pixels on and three off. Row 0 uses TRANSPARENT, so its
// gaps keep the white fill. Row 1 uses OPAQUE, so its gaps take the red background colour. Pixel
// 12 is the line's excluded end point on both rows: it stays white on row 0 and is not red on row
// 1.
TEST(GdiShapes, DashedPenGapsFollowTheBackgroundMode) {
  Canvas c(40, 2);
  HPEN pen = CreatePen(PS_DOT, 1, kBlack);
  SelectObject(c.dc(), pen);
  SetBkColor(c.dc(), kRed);
  SetBkMode(c.dc(), TRANSPARENT);
  MoveToEx(c.dc(), 0, 0, nullptr);
  LineTo(c.dc(), 12, 0);
  SetBkMode(c.dc(), OPAQUE);
  MoveToEx(c.dc(), 0, 1, nullptr);
  LineTo(c.dc(), 12, 1);
  EXPECT_EQ(c.Mask(kBlack)[0].substr(0, 13), "###...###....");
  EXPECT_EQ(c.Mask(kWhite)[0].substr(0, 13), "...###...####");
  EXPECT_EQ(c.Mask(kRed)[1].substr(0, 13), "...###...###.");
  SelectObject(c.dc(), GetStockObject(BLACK_PEN));
  DeleteObject(pen);
}

TEST(GdiShapes, EllipseAndPolygonFillInsideTheirBounds) {
  Canvas c(20, 20);
  SelectObject(c.dc(), GetStockObject(BLACK_BRUSH));
  SelectObject(c.dc(), GetStockObject(NULL_PEN));
  Ellipse(c.dc(), 2, 2, 18, 12);
  EXPECT_EQ(c.Px(10, 7), kBlack);
  EXPECT_EQ(c.Px(2, 2), kWhite);
  EXPECT_EQ(c.Px(17, 11), kWhite);
  // No pixel may fall outside the bounding box. Together with the corner checks, this confirms
  // that the right and bottom bounds are exclusive for filled shapes with no pen.
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      if (x < 2 || x >= 18 || y < 2 || y >= 12) {
        ASSERT_EQ(c.Px(x, y), kWhite) << x << "," << y;
      }
    }
  }
  const int area = c.Count(kBlack);
  // The semi-axes are 8 and 5, so the ideal area is about 3.14159 * 8 * 5 ≈ 125.7. A tolerance of
  // 16 allows for rasterisation on the edge.
  EXPECT_NEAR(area, 3.14159 * 8 * 5, 16);
  // Left-right symmetry.
  for (int y = 2; y < 12; ++y) {
    for (int x = 2; x < 10; ++x) ASSERT_EQ(c.Px(x, y), c.Px(19 - x, y));
  }
  c.Fill(kWhite);
  // The triangle's legs are both 10 pixels long, giving an ideal area of 10 * 10 / 2 = 50. Pixel
  // (11,11) lies past the hypotenuse.
  const POINT tri[] = {{2, 2}, {12, 2}, {2, 12}};
  Polygon(c.dc(), tri, 3);
  EXPECT_EQ(c.Px(3, 3), kBlack);
  EXPECT_EQ(c.Px(11, 11), kWhite);
  EXPECT_NEAR(c.Count(kBlack), 50, 10);
}

TEST(GdiShapes, PolylineAndRoundRect) {
  Canvas c(12, 12);
  const POINT pts[] = {{0, 0}, {5, 0}, {5, 5}};
  // As with LineTo, the final vertex (5,5) is not drawn, while (5,4), just before it, is drawn.
  Polyline(c.dc(), pts, 3);
  EXPECT_EQ(c.Px(4, 0), kBlack);
  EXPECT_EQ(c.Px(5, 4), kBlack);
  EXPECT_EQ(c.Px(5, 5), kWhite);
  c.Fill(kWhite);
  SelectObject(c.dc(), GetStockObject(BLACK_BRUSH));
  // The 6 by 6 corner ellipses cut away the pixel at (0,0), while the middle of the top edge stays
  // filled.
  RoundRect(c.dc(), 0, 0, 12, 12, 6, 6);
  EXPECT_EQ(c.Px(0, 0), kWhite);
  EXPECT_EQ(c.Px(6, 6), kBlack);
  EXPECT_EQ(c.Px(6, 0), kBlack);
  SelectObject(c.dc(), GetStockObject(WHITE_BRUSH));
}

TEST(GdiShapes, SetPixelInvertAndFocusRectAreExact) {
  Canvas c(10, 10);
  // SetPixel returns the colour it actually stored. Reading column 10 of a 10-wide canvas is out
  // of range and gives CLR_INVALID.
  EXPECT_EQ(SetPixel(c.dc(), 3, 4, kRed), kRed);
  EXPECT_EQ(c.Px(3, 4), kRed);
  EXPECT_EQ(GetPixel(c.dc(), 10, 0), CLR_INVALID);
  RECT r{2, 2, 6, 6};
  // Inversion complements each channel: red (255,0,0) becomes (0,255,255) and white becomes black.
  // Column 6 and row 6 lie on the exclusive edges and stay white. A second inversion restores the
  // original values.
  InvertRect(c.dc(), &r);
  EXPECT_EQ(c.Px(3, 4), RGB(0, 255, 255));
  EXPECT_EQ(c.Px(2, 2), kBlack);
  EXPECT_EQ(c.Px(6, 6), kWhite);
  InvertRect(c.dc(), &r);
  EXPECT_EQ(c.Px(3, 4), kRed);
  RECT f{1, 1, 9, 9};
  // The focus rectangle is a dotted outline of alternating pixels. Row 1 has every other pixel
  // from x 1 to 7, and rows 4 and 5 show single dots on the right and left edges. It is drawn by
  // inversion, so a second identical call erases it completely.
  DrawFocusRect(c.dc(), &f);
  const auto rows = c.Mask(kBlack);
  EXPECT_EQ(rows[1], ".#.#.#.#..");
  EXPECT_EQ(rows[4], "........#.");
  EXPECT_EQ(rows[5], ".#........");
  DrawFocusRect(c.dc(), &f);
  EXPECT_EQ(c.Count(kBlack), 0);
}

TEST(GdiShapes, DrawEdgeLayersAndAdjusts) {
  Canvas c(10, 10);
  RECT r{0, 0, 10, 10};
  // EDGE_RAISED draws two 1-pixel layers. The outer layer is light at top and left and dark shadow
  // at bottom and right. The inner layer is highlight and shadow. BF_MIDDLE fills the rest with
  // the face colour, and BF_ADJUST shrinks the rect by the two layers on every side, from
  // {0,0,10,10} to {2,2,8,8}.
  DrawEdge(c.dc(), &r, EDGE_RAISED, BF_RECT | BF_ADJUST | BF_MIDDLE);
  EXPECT_EQ(r, Rect(2, 2, 8, 8));
  EXPECT_EQ(c.Px(0, 0), GetSysColor(COLOR_3DLIGHT));
  EXPECT_EQ(c.Px(9, 9), GetSysColor(COLOR_3DDKSHADOW));
  EXPECT_EQ(c.Px(0, 9), GetSysColor(COLOR_3DDKSHADOW));  // bottom-left corner belongs to the bottom
  EXPECT_EQ(c.Px(1, 1), GetSysColor(COLOR_BTNHIGHLIGHT));
  EXPECT_EQ(c.Px(8, 8), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(c.Px(5, 5), GetSysColor(COLOR_BTNFACE));
  RECT s{0, 0, 10, 10};
  c.Fill(kWhite);
  // A sunken edge puts shadow on the outer top row and dark shadow on the inner row. BF_TOP alone
  // leaves the other sides unpainted.
  DrawEdge(c.dc(), &s, EDGE_SUNKEN, BF_TOP);
  EXPECT_EQ(c.Px(5, 0), GetSysColor(COLOR_BTNSHADOW));
  EXPECT_EQ(c.Px(5, 1), GetSysColor(COLOR_3DDKSHADOW));
  EXPECT_EQ(c.Px(5, 9), kWhite);
}

TEST(GdiState, OriginsClipAndSaveRestore) {
  Canvas c(10, 10);
  HBRUSH red = CreateSolidBrush(kRed);
  const int level = SaveDC(c.dc());
  // A device point equals the logical point minus the window origin plus the viewport origin.
  // Logical (0,0) therefore maps to (0 - 1 + 4, 0 - 0 + 4) = (3,4). The 3 by 3 clip covers device
  // columns 3..5 and rows 4..6, which is 9 pixels.
  SetViewportOrgEx(c.dc(), 4, 4, nullptr);
  SetWindowOrgEx(c.dc(), 1, 0, nullptr);
  IntersectClipRect(c.dc(), 0, 0, 3, 3);  // logical: device 3..6 x 4..7
  RECT box;
  EXPECT_EQ(GetClipBox(c.dc(), &box), SIMPLEREGION);
  EXPECT_EQ(box, Rect(0, 0, 3, 3));
  RECT r{-10, -10, 20, 20};
  FillRect(c.dc(), &r, red);
  EXPECT_EQ(c.Count(kRed), 9);
  EXPECT_EQ(c.Px(3, 4), kRed);
  EXPECT_EQ(c.Px(5, 6), kRed);
  POINT p{0, 0};
  LPtoDP(c.dc(), &p, 1);
  EXPECT_EQ(p, Point(3, 4));
  // ExcludeClipRect removes only logical (1,1) from the clip. PtVisible works in logical
  // coordinates, like the clip box.
  ExcludeClipRect(c.dc(), 1, 1, 2, 2);
  EXPECT_EQ(PtVisible(c.dc(), 1, 1), 0);
  EXPECT_EQ(PtVisible(c.dc(), 0, 0), 1);
  // Restoring to the saved level drops the origins and the clip together. The oversized fill then
  // covers all 100 pixels. After that the save stack is empty, so a relative restore fails.
  EXPECT_EQ(RestoreDC(c.dc(), level), 1);
  c.Fill(kWhite);
  FillRect(c.dc(), &r, red);
  EXPECT_EQ(c.Count(kRed), 100);
  EXPECT_EQ(RestoreDC(c.dc(), -1), 0);  // nothing saved any more
  DeleteObject(red);
}

TEST(GdiState, ClipRegionFromAnEllipse) {
  Canvas c(20, 20);
  HRGN rgn = CreateEllipticRgn(0, 0, 20, 20);
  EXPECT_EQ(SelectClipRgn(c.dc(), rgn), COMPLEXREGION);
  HBRUSH red = CreateSolidBrush(kRed);
  RECT all{0, 0, 20, 20};
  FillRect(c.dc(), &all, red);
  for (int y = 0; y < 20; ++y) {
    // Each pixel must be red exactly when the region contains it, so the clip follows the region's
    // own rasterisation pixel for pixel.
    for (int x = 0; x < 20; ++x) ASSERT_EQ(c.Px(x, y) == kRed, PtInRegion(rgn, x, y) != 0) << x << "," << y;
  }
  // A null region removes the clip. GetPixel then reads through the context again and sees the
  // untouched white corner.
  SelectClipRgn(c.dc(), 0);
  EXPECT_EQ(GetPixel(c.dc(), 0, 0), kWhite);
  DeleteObject(rgn);
  DeleteObject(red);
}

// ---- raster operations ----

struct RopCase {
  // Label passed to SCOPED_TRACE so a failure names the operation.
  const char* name;
  DWORD rop;
  // Reference result from pattern, source and destination colours. Only the low 24 bits are
  // compared.
  uint32_t (*expect)(uint32_t p, uint32_t s, uint32_t d);
};

// The two codes given as numbers are described by their names and their lambdas. Each lambda is
// the bitwise formula the raster operation must apply on every colour bit.
const RopCase kRops[] = {
    {"SRCCOPY", SRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return s; }},
    {"SRCAND", SRCAND, [](uint32_t, uint32_t s, uint32_t d) { return s & d; }},
    {"SRCPAINT", SRCPAINT, [](uint32_t, uint32_t s, uint32_t d) { return s | d; }},
    {"SRCINVERT", SRCINVERT, [](uint32_t, uint32_t s, uint32_t d) { return s ^ d; }},
    {"SRCERASE", SRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return s & ~d; }},
    {"DSTINVERT", DSTINVERT, [](uint32_t, uint32_t, uint32_t d) { return ~d; }},
    {"NOTSRCCOPY", NOTSRCCOPY, [](uint32_t, uint32_t s, uint32_t) { return ~s; }},
    {"NOTSRCERASE", NOTSRCERASE, [](uint32_t, uint32_t s, uint32_t d) { return ~(s | d); }},
    {"D_AND_NOT_S", 0x00220326, [](uint32_t, uint32_t s, uint32_t d) { return d & ~s; }},
    {"PATTERN_SELECT", 0x00AC0744, [](uint32_t p, uint32_t s, uint32_t d) { return (p & d) | (~p & s); }},
    {"MERGECOPY", MERGECOPY, [](uint32_t p, uint32_t s, uint32_t) { return p & s; }},
    {"MERGEPAINT", MERGEPAINT, [](uint32_t, uint32_t s, uint32_t d) { return ~s | d; }},
    {"PATCOPY", PATCOPY, [](uint32_t p, uint32_t, uint32_t) { return p; }},
    {"PATINVERT", PATINVERT, [](uint32_t p, uint32_t, uint32_t d) { return p ^ d; }},
    {"PATPAINT", PATPAINT, [](uint32_t p, uint32_t s, uint32_t d) { return p | ~s | d; }},
    {"BLACKNESS", BLACKNESS, [](uint32_t, uint32_t, uint32_t) { return 0u; }},
    {"WHITENESS", WHITENESS, [](uint32_t, uint32_t, uint32_t) { return 0xFFFFFFu; }},
};

// Source, destination and pattern each vary per pixel so that every bit
// combination occurs.
COLORREF SrcAt(int x, int y) { return RGB(static_cast<Byte>(x * 37), static_cast<Byte>(y * 53), 0xA5); }
// The multipliers spread the channel values, and the fixed channels hold mixed bits. Pattern,
// source and destination bits therefore meet in every combination somewhere in the 8 by 8 grid.
COLORREF DstAt(int x, int y) { return RGB(0x3C, static_cast<Byte>(x * 71 + y), static_cast<Byte>(y * 29)); }
// A checkerboard: pixels where x + y is odd are black.
bool PatBlack(int x, int y) { return ((x ^ y) & 1) != 0; }

TEST(GdiRop, EveryRasterOperationOnPixelData) {
  for (const RopCase& rc : kRops) {
    SCOPED_TRACE(rc.name);
    Canvas src(8, 8), dst(8, 8);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        SetPixel(src.dc(), x, y, SrcAt(x, y));
        SetPixel(dst.dc(), x, y, DstAt(x, y));
      }
    }
    // A 1-bit pattern bitmap, so the brush goes through the monochrome expansion described at the
    // expected-value step.
    Canvas pat(8, 8, 1);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) SetPixel(pat.dc(), x, y, PatBlack(x, y) ? kBlack : kWhite);
    }
    HBRUSH brush = CreatePatternBrush(pat.bitmap());
    HGDIOBJ old = SelectObject(dst.dc(), brush);
    // Only columns and rows 1..6 are blitted. The one-pixel border must keep the destination
    // values, which checks that the operation writes nothing outside the target rect.
    ASSERT_EQ(BitBlt(dst.dc(), 1, 1, 6, 6, src.dc(), 1, 1, rc.rop), 1);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) {
        const uint32_t d = DstAt(x, y);
        uint32_t want = d;
        if (x >= 1 && x < 7 && y >= 1 && y < 7) {
          // A monochrome pattern draws 0 bits in the text colour (black) and 1
          // bits in the background colour (white).
          const uint32_t p = PatBlack(x, y) ? 0 : 0xFFFFFF;
          want = rc.expect(p, SrcAt(x, y), d) & 0xFFFFFF;
        }
        ASSERT_EQ(dst.Px(x, y), want) << x << "," << y;
      }
    }
    SelectObject(dst.dc(), old);
    DeleteObject(brush);
  }
}

// A three-operand code is defined as the result byte of its operation on these pattern, source and
// destination bytes. Feeding all 256 codes through ApplyRop3 therefore checks every fast path and
// the generic evaluator against one table.
TEST(GdiRop, FastPathsAgreeWithTheTruthTable) {
  const uint32_t p = 0xF0F0F0, s = 0xCCCCCC, d = 0xAAAAAA;
  for (int code = 0; code < 256; ++code) {
    // With the canonical operands the result byte is the operation code.
    ASSERT_EQ(ApplyRop3(static_cast<Byte>(code), p, s, d) & 0xFF, static_cast<uint32_t>(code)) << code;
  }
}

TEST(GdiRop, PlainCopiesLeaveWhatTheSourceOrTheClipDoesNotCover) {
  Canvas src(6, 4), dst(8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      if (x < 6 && y < 4) SetPixel(src.dc(), x, y, SrcAt(x, y));
      SetPixel(dst.dc(), x, y, DstAt(x, y));
    }
  // Exclusion is in logical units, and this context has no origins, so device column 5 is clipped.
  ExcludeClipRect(dst.dc(), 5, 0, 6, 8);  // column 5 is clipped away
  // Source columns -1..4 and rows 1..6: column -1 and rows 4..6 lie outside it.
  ASSERT_EQ(BitBlt(dst.dc(), 2, 2, 6, 6, src.dc(), -1, 1, SRCCOPY), 1);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // The source offset is (-1 - 2, 1 - 2) = (-3, -1). Target x 2 would read source column -1,
      // which lies outside the image and leaves the destination value. Source rows 4..6 lie past
      // the 4-row image. Because y ≥ 2, sy is always at least 1.
      const int sx = x - 3, sy = y - 1;
      const bool copied = x >= 2 && y >= 2 && x != 5 && sx >= 0 && sx < 6 && sy < 4;
      ASSERT_EQ(dst.Px(x, y), copied ? SrcAt(sx, sy) : DstAt(x, y)) << x << "," << y;
    }
}

// A drawing target for copies: a memory context on a bitmap of the given
// depth, or a window surface seen through an origin and a clip.
class CopyTarget {
 public:
  // The size leaves room on every side of the surface's origin (3,2) and its 21 by 14 clip, so
  // copies and fills can cross the clip edges.
  static constexpr int kW = 26, kH = 18;
  CopyTarget(bool surface, int bpp, COLORREF (*fill)(int, int)) : surface_(surface) {
    if (surface) {
      // Cairo needs a flush before its pixel memory is written directly and a mark_dirty
      // afterwards. Without them, cairo could work from stale pixel data. The alpha byte is forced
      // to 0xFF so every word holds an opaque RGB24 pixel.
      s_ = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kW, kH);
      cairo_surface_flush(s_);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) Raw(x, y) = 0xFF000000u | Pixel(fill(x, y));
      cairo_surface_mark_dirty(s_);
      // Gives the window surface an origin and clip that differ from a memory context's. The same
      // copy then also tests translation and clipping against the surface.
      dc_ = CreateSurfaceDC(s_, Point(3, 2), Rect(0, 0, 21, 14));
    } else {
      dc_ = CreateCompatibleDC(0);
      bmp_ = CreateBitmap(kW, kH, 1, static_cast<UINT>(bpp), nullptr);
      old_ = SelectObject(dc_, bmp_);
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) SetPixel(dc_, x, y, fill(x, y));
    }
  }
  // For a surface, the context is deleted before the surface is destroyed, because the context
  // refers to it.
  ~CopyTarget() {
    if (surface_) {
      DeleteDC(dc_);
      cairo_surface_destroy(s_);
    } else {
      SelectObject(dc_, old_);
      DeleteObject(bmp_);
      DeleteDC(dc_);
    }
  }
  CopyTarget(const CopyTarget&) = delete;
  CopyTarget& operator=(const CopyTarget&) = delete;
  HDC dc() const { return dc_; }
  // Every pixel of the backing image, alpha included for surfaces.
  std::vector<uint32_t> Pixels() const {
    std::vector<uint32_t> out;
    if (surface_) cairo_surface_flush(s_);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) out.push_back(surface_ ? Raw(x, y) : BitmapDib(bmp_)->GetPixel(x, y));
    return out;
  }

 private:
  // Reorders a COLORREF into cairo's 0x00RRGGBB word layout.
  static uint32_t Pixel(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }
  // Rows are addressed through the stride because cairo may pad each row beyond the image width
  // times four bytes.
  uint32_t& Raw(int x, int y) const {
    return reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s_) + y * cairo_image_surface_get_stride(s_))[x];
  }
  bool surface_;
  cairo_surface_t* s_ = nullptr;
  HDC dc_ = 0;
  HBITMAP bmp_ = 0;
  HGDIOBJ old_ = 0;
};

TEST(GdiRop, PlainCopiesMatchTheGeneralRasterOperation) {
  // A plain copy may take a shortcut; a masked copy whose foreground and
  // background operations are both a copy always goes pixel by pixel. The
  // two must leave every target pixel the same.
  struct Kind {
    const char* name;
    bool srcSurface, dstSurface;
    int srcBpp;
    bool sameContext;
  };
  const Kind kinds[] = {
      {"bitmap to bitmap", false, false, 32, false}, {"24-bit bitmap to bitmap", false, false, 24, false},
      {"bitmap to window", false, true, 32, false},  {"window to bitmap", true, false, 32, false},
      {"window to window", true, true, 32, false},   {"within a bitmap", false, false, 32, true},
      {"within a window", true, true, 32, true},
  };
  struct Geometry {
    const char* name;
    int x, y, w, h, sx, sy;
    bool excludeColumns;  // two clipped-away bands split the target rows
    POINT dstViewport, srcWindowOrg;
  };
  const Geometry geometries[] = {
      {"inside", 2, 3, 10, 6, 1, 1, false, {0, 0}, {0, 0}},
      {"source before its image", 1, 2, 12, 7, -3, -2, false, {0, 0}, {0, 0}},
      {"source past its image", 5, 5, 18, 12, 9, 7, false, {0, 0}, {0, 0}},
      {"target past its bounds", -4, -3, 40, 30, 0, 0, false, {0, 0}, {0, 0}},
      {"clipped bands", 0, 1, 24, 12, 2, 0, true, {0, 0}, {0, 0}},
      {"origins", 2, 1, 14, 9, 1, 2, true, {3, -2}, {2, 1}},
      {"overlap forward", 4, 3, 12, 8, 2, 1, false, {0, 0}, {0, 0}},
      {"overlap backward", 1, 1, 12, 8, 3, 4, false, {0, 0}, {0, 0}},
  };
  // A 1-bit mask of all ones, 64 by 64. This is larger than the largest geometry of 40 by 30, so
  // every target pixel has a mask bit.
  std::vector<Byte> ones(64 * 64 / 8, 0xFF);
  HBITMAP allFore = CreateBitmap(64, 64, 1, 1, ones.data());
  // The upper byte adds a second SRCCOPY code next to the foreground one. The mask's value then
  // never changes the result, only the route MaskBlt takes.
  const DWORD maskedCopy = 0xCC000000u | SRCCOPY;
  for (const Kind& k : kinds) {
    for (const Geometry& g : geometries) {
      SCOPED_TRACE(testing::Message() << k.name << ", " << g.name);
      std::vector<uint32_t> results[2];
      for (int run = 0; run < 2; ++run) {
        CopyTarget dst(k.dstSurface, 32, DstAt);
        CopyTarget other(k.srcSurface, k.srcBpp, SrcAt);
        // For the within-context kinds the source is the destination itself, so the overlap
        // geometries also test the copy direction.
        const CopyTarget& src = k.sameContext ? dst : other;
        if (g.excludeColumns) {
          ExcludeClipRect(dst.dc(), 6, -10, 8, 40);
          ExcludeClipRect(dst.dc(), 13, 4, 14, 7);
        }
        SetViewportOrgEx(dst.dc(), g.dstViewport.x, g.dstViewport.y, nullptr);
        // The source's window origin is left unchanged when the source is the destination.
        // Changing it would also shift the target.
        if (!k.sameContext) SetWindowOrgEx(src.dc(), g.srcWindowOrg.x, g.srcWindowOrg.y, nullptr);
        if (run == 0) {
          ASSERT_EQ(BitBlt(dst.dc(), g.x, g.y, g.w, g.h, src.dc(), g.sx, g.sy, SRCCOPY), 1);
        } else {
          ASSERT_EQ(MaskBlt(dst.dc(), g.x, g.y, g.w, g.h, src.dc(), g.sx, g.sy, allFore, 0, 0, maskedCopy), 1);
        }
        results[run] = dst.Pixels();
        if (run == 0) {
          // A copy that changed nothing would make the two runs match without testing anything, so
          // the first run must differ from a fresh target.
          EXPECT_NE(results[0], CopyTarget(k.dstSurface, 32, DstAt).Pixels()) << "nothing copied";
        }
      }
      EXPECT_EQ(results[0], results[1]);
    }
  }
  DeleteObject(allFore);
}

TEST(GdiShapes, SolidFillsMatchAPatternCopy) {
  // A solid fill may set pixels directly; a pattern copy with the same brush
  // goes through the raster-operation loop. Both must leave every pixel the
  // same, opaque on windows, through clips and origins.
  struct Case {
    const char* name;
    bool surface;
    int bpp;
    RECT r;
    bool clip;
    POINT viewport;
  };
  // The rects reach past the target edges, and the clip cases cut two bands. The fast fill must
  // therefore clip and translate exactly as the pattern loop does.
  const Case cases[] = {
      {"bitmap", false, 32, {2, 3, 15, 9}, false, {0, 0}},
      {"24-bit bitmap, clipped", false, 24, {-3, -2, 30, 11}, true, {0, 0}},
      {"bitmap with an origin", false, 32, {1, 1, 9, 14}, true, {4, -3}},
      {"window", true, 32, {-2, 1, 40, 8}, false, {0, 0}},
      {"window, clipped, with an origin", true, 32, {0, 0, 17, 13}, true, {2, 3}},
  };
  const COLORREF color = RGB(0x2B, 0xC4, 0x71);
  HBRUSH solidBrush = CreateSolidBrush(color);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint32_t> results[2];
    for (int run = 0; run < 2; ++run) {
      CopyTarget t(c.surface, c.bpp, DstAt);
      if (c.clip) {
        ExcludeClipRect(t.dc(), 5, -10, 7, 40);
        ExcludeClipRect(t.dc(), 10, 4, 12, 6);
      }
      SetViewportOrgEx(t.dc(), c.viewport.x, c.viewport.y, nullptr);
      if (run == 0) {
        ASSERT_EQ(FillRect(t.dc(), &c.r, solidBrush), 1);
      } else {
        HGDIOBJ old = SelectObject(t.dc(), solidBrush);
        ASSERT_EQ(PatBlt(t.dc(), c.r.left, c.r.top, c.r.right - c.r.left, c.r.bottom - c.r.top, PATCOPY), 1);
        SelectObject(t.dc(), old);
      }
      results[run] = t.Pixels();
    }
    EXPECT_EQ(results[0], results[1]);
    // On a surface the fill must write opaque words, so the alpha 0xFF is included in the value
    // searched for. A bitmap read returns the COLORREF itself.
    EXPECT_NE(std::count(results[0].begin(), results[0].end(), c.surface ? 0xFF2BC471u : color), 0);
  }
  DeleteObject(solidBrush);
}

TEST(GdiRop, PatBltAndOverlappingCopy) {
  Canvas c(10, 1);
  for (int x = 0; x < 10; ++x) SetPixel(c.dc(), x, 0, RGB(static_cast<Byte>(x), 0, 0));
  // Source and target overlap in the same row. The copy must read the source pixels before writing
  // them, or shifted values would be copied again, repeating one value along the row. Each target
  // x ends up holding x - 2.
  BitBlt(c.dc(), 2, 0, 6, 1, c.dc(), 0, 0, SRCCOPY);  // shift right by 2 in place
  for (int x = 2; x < 8; ++x) EXPECT_EQ(c.Px(x, 0), RGB(static_cast<Byte>(x - 2), 0, 0));
  HBRUSH b = CreateSolidBrush(kBlue);
  SelectObject(c.dc(), b);
  PatBlt(c.dc(), 0, 0, 3, 1, PATCOPY);
  EXPECT_EQ(c.Px(2, 0), kBlue);
  // DSTINVERT complements blue (0,0,255) into (255,255,0) without using the brush.
  PatBlt(c.dc(), 0, 0, 1, 1, DSTINVERT);
  EXPECT_EQ(c.Px(0, 0), RGB(255, 255, 0));
  // PatBlt accepts only operations that use no source, so SRCCOPY is refused with 0.
  EXPECT_EQ(PatBlt(c.dc(), 0, 0, 1, 1, SRCCOPY), 0);  // needs a source
  SelectObject(c.dc(), GetStockObject(WHITE_BRUSH));
  DeleteObject(b);
}

TEST(GdiRop, MonochromeConversionsUseContextColours) {
  Canvas mono(4, 1, 1);
  // The mono canvas starts white from its constructor fill, so only pixel 1 holds a 0 bit.
  SetPixel(mono.dc(), 1, 0, kBlack);
  SetPixel(mono.dc(), 0, 0, kWhite);
  Canvas color(4, 1);
  SetTextColor(color.dc(), kRed);
  SetBkColor(color.dc(), kBlue);
  BitBlt(color.dc(), 0, 0, 4, 1, mono.dc(), 0, 0, SRCCOPY);
  EXPECT_EQ(color.Px(0, 0), kBlue);  // 1 bits: background colour
  EXPECT_EQ(color.Px(1, 0), kRed);   // 0 bits: text colour

  // Colour to monochrome: the source's background colour becomes white.
  Canvas src(4, 1);
  SetPixel(src.dc(), 2, 0, kRed);
  // With the background colour red, only the red pixel maps to white. The white pixels do not
  // match the background colour, so they become black.
  SetBkColor(src.dc(), kRed);
  BitBlt(mono.dc(), 0, 0, 4, 1, src.dc(), 0, 0, SRCCOPY);
  EXPECT_EQ(mono.Px(2, 0), kWhite);
  EXPECT_EQ(mono.Px(0, 0), kBlack);
}

TEST(GdiRop, TransparencyByMaskAndByColourKey) {
  // A sprite with a red key colour drawn over a blue background in the three
  // ways the drawing modes use.
  Canvas sprite(4, 4, 32, kRed);
  SetPixel(sprite.dc(), 1, 1, RGB(0, 255, 0));
  SetPixel(sprite.dc(), 2, 2, kBlack);
  auto check = [&](const Canvas& out) {
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        COLORREF want = kBlue;
        if (x == 1 && y == 1) want = RGB(0, 255, 0);
        if (x == 2 && y == 2) want = kBlack;
        ASSERT_EQ(out.Px(x, y), want) << x << "," << y;
      }
    }
  };
  {
    Canvas out(4, 4, 32, kBlue);
    // The key-colour path skips every source pixel equal to red.
    TransparentBlt(out.dc(), 0, 0, 4, 4, sprite.dc(), 0, 0, 4, 4, kRed);
    check(out);
  }
  {
    // Mask: 1 where transparent. Image with black where transparent.
    HBITMAP maskBmp = CreateMaskBitmap(sprite.bitmap(), kRed);
    HDC maskDc = CreateCompatibleDC(0);
    HGDIOBJ old = SelectObject(maskDc, maskBmp);
    Canvas image(4, 4);
    BitBlt(image.dc(), 0, 0, 4, 4, sprite.dc(), 0, 0, SRCCOPY);
    BitBlt(image.dc(), 0, 0, 4, 4, maskDc, 0, 0, 0x00220326);  // image AND NOT mask
    Canvas out(4, 4, 32, kBlue);
    BitBlt(out.dc(), 0, 0, 4, 4, maskDc, 0, 0, SRCAND);
    BitBlt(out.dc(), 0, 0, 4, 4, image.dc(), 0, 0, SRCPAINT);
    check(out);
    SelectObject(maskDc, old);
    DeleteDC(maskDc);
    // MaskBlt: copy where the mask is 0 (opaque), keep the destination elsewhere.
    Canvas out2(4, 4, 32, kBlue);
    // Mask bits of 1, the transparent pixels, keep the destination. Bits of 0 take the source. The
    // mask comes from CreateMaskBitmap.
    MaskBlt(out2.dc(), 0, 0, 4, 4, sprite.dc(), 0, 0, maskBmp, 0, 0, 0xCCAA0020);
    check(out2);
    DeleteObject(maskBmp);
  }
}

TEST(GdiRop, StretchScalesAndMirrors) {
  Canvas src(2, 2);
  SetPixel(src.dc(), 0, 0, kRed);
  SetPixel(src.dc(), 1, 1, kBlue);
  Canvas out(4, 4);
  // Doubling maps each source pixel to a 2 by 2 block.
  StretchBlt(out.dc(), 0, 0, 4, 4, src.dc(), 0, 0, 2, 2, SRCCOPY);
  EXPECT_EQ(out.Mask(kRed), (std::vector<std::string>{"##..", "##..", "....", "...."}));
  EXPECT_EQ(out.Mask(kBlue), (std::vector<std::string>{"....", "....", "..##", "..##"}));
  out.Fill(kWhite);
  StretchBlt(out.dc(), 4, 0, -4, 4, src.dc(), 0, 0, 2, 2, SRCCOPY);  // mirrored left-right
  EXPECT_EQ(out.Mask(kRed), (std::vector<std::string>{"..##", "..##", "....", "...."}));
  out.Fill(kWhite);
  // Shrinking 2 by 2 into 1 by 1 writes a single pixel, leaving 15 of the 16 white.
  StretchBlt(out.dc(), 0, 0, 1, 1, src.dc(), 0, 0, 2, 2, SRCCOPY);
  EXPECT_EQ(out.Count(kWhite), 15);
}

TEST(GdiRop, PaletteBitmapsKeepTheirFormat) {
  // An 8-bit bitmap, so drawing must map colours to table indices rather than store RGB.
  Canvas c(4, 4, 8);
  HBRUSH b = CreateSolidBrush(RGB(250, 5, 5));  // nearest table entry: pure red
  RECT r{0, 0, 2, 2};
  FillRect(c.dc(), &r, b);
  DeleteObject(b);
  EXPECT_EQ(c.Px(0, 0), kRed);
  TDib* dib = BitmapDib(c.bitmap());
  ASSERT_NE(dib, nullptr);
  EXPECT_EQ(dib->GetRawPixel(1, 1), 9u);  // index of red in the default table
  // Lines written directly are seen by the next drawing.
  dib->ScanLine(3)[3] = 12;  // blue
  EXPECT_EQ(c.Px(3, 3), kBlue);
}

TEST(GdiBrush, PatternAndHatchBrushesAlignToTheBrushOrigin) {
  Canvas pat(2, 2, 1);
  // The constructor left the rest white, so only (0,0) of the tile is a 0 bit. Tiled, 0 bits fall
  // at even x on even rows.
  SetPixel(pat.dc(), 0, 0, kBlack);  // a 2 x 2 tile repeated into the 8 x 8 pattern
  HBRUSH brush = CreatePatternBrush(pat.bitmap());
  Canvas c(8, 4);
  SetTextColor(c.dc(), kRed);  // 0 bits of a monochrome pattern
  RECT r{0, 0, 8, 4};
  FillRect(c.dc(), &r, brush);
  EXPECT_EQ(c.Mask(kRed), (std::vector<std::string>{"#.#.#.#.", "........", "#.#.#.#.", "........"}));
  // Moving the brush origin one pixel right shifts the tile, so the dots move to odd columns.
  SetBrushOrgEx(c.dc(), 1, 0, nullptr);
  FillRect(c.dc(), &r, brush);
  EXPECT_EQ(c.Mask(kRed)[0], ".#.#.#.#");
  DeleteObject(brush);
  HBRUSH hatch = CreateHatchBrush(HS_HORIZONTAL, kBlue);
  Canvas h(8, 16);
  RECT hr{0, 0, 8, 16};
  FillRect(h.dc(), &hr, hatch);
  // The horizontal hatch has one line per 8-row tile, on its last row. A 16-row fill draws rows 7
  // and 15, 8 pixels each, for 16 in total.
  EXPECT_EQ(h.Count(kBlue), 16);  // rows 7 and 15
  EXPECT_EQ(h.Px(3, 7), kBlue);
  DeleteObject(hatch);
}

TEST(GdiHandles, ObjectsMadeOnManyThreadsGetDistinctHandles) {
  std::vector<std::thread> threads;
  std::vector<std::vector<HBRUSH>> made(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &made] {
      // Each thread keeps the brushes made at even i and deletes the odd ones at once. Slots are
      // freed and reused while other threads allocate. That leaves 250 live handles per thread,
      // 1000 in all, and each must be distinct and still deletable.
      for (int i = 0; i < 500; ++i) {
        HBRUSH b = CreateSolidBrush(RGB(static_cast<Byte>(i), 0, static_cast<Byte>(t)));
        made[static_cast<size_t>(t)].push_back(b);
        if (i % 2) {
          DeleteObject(b);
          made[static_cast<size_t>(t)].pop_back();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<HBRUSH> all;
  for (const auto& v : made) all.insert(v.begin(), v.end());
  EXPECT_EQ(all.size(), 4u * 250u);
  for (HBRUSH b : all) EXPECT_EQ(DeleteObject(b), 1);
}

// ---- surfaces ----

TEST(GdiSurface, DrawsAtTheOriginWithinTheClip) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 20, 20);
  // Logical (0,0) sits at surface pixel (5,6), and the 4 by 4 clip limits drawing to surface
  // pixels 5..8 by 6..9.
  HDC dc = CreateSurfaceDC(s, Point(5, 6), Rect(0, 0, 4, 4));
  ASSERT_NE(dc, 0u);
  HBRUSH red = CreateSolidBrush(kRed);
  RECT r{-5, -5, 10, 10};
  FillRect(dc, &r, red);
  EXPECT_EQ(GetPixel(dc, 0, 0), kRed);
  // Logical x 4 lies outside the clip, so reading it fails even though the surface is larger.
  EXPECT_EQ(GetPixel(dc, 4, 0), CLR_INVALID);
  SetPixel(dc, 3, 3, kBlue);
  // Deleting the context before flushing the surface lets all drawing reach the pixel memory
  // before it is read below.
  DeleteDC(dc);
  cairo_surface_flush(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  auto at = [&](int x, int y) { return *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF; };
  // Cairo creates image surfaces cleared to zero. Pixels outside the clip therefore stay 0, like
  // (9,6) right of it and (4,6) left of the origin.
  EXPECT_EQ(at(5, 6), 0xFF0000u);
  EXPECT_EQ(at(8, 9), 0x0000FFu);
  EXPECT_EQ(at(9, 6), 0u);
  EXPECT_EQ(at(4, 6), 0u);
  int red_count = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) red_count += at(x, y) == 0xFF0000u;
  }
  // The clip holds 16 pixels, all filled red. SetPixel then turned logical (3,3), surface (8,9),
  // blue, leaving 15.
  EXPECT_EQ(red_count, 15);
  DeleteObject(red);
  cairo_surface_destroy(s);
  // A null surface yields no context.
  EXPECT_EQ(CreateSurfaceDC(nullptr, Point(0, 0), Rect(0, 0, 1, 1)), 0u);
}

// ---- PDF pages ----

TEST(GdiPdf, PagesHoldTextAndShapes) {
  // The process id in the file name keeps concurrent test runs from sharing one output file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("gdi_pdf_" + std::to_string(::getpid()) + ".pdf")).string();
  {
    TPdfDocument doc(path, 595, 842, 300);
    for (int page = 1; page <= 2; ++page) {
      HDC dc = doc.StartPage();
      ASSERT_NE(dc, 0u);
      EXPECT_EQ(GetDeviceCaps(dc, LOGPIXELSX), 300);
      // A 595-point page width at 300 dpi is 595 / 72 * 300 ≈ 2479.2 device pixels, truncated to
      // 2479.
      EXPECT_EQ(GetDeviceCaps(dc, HORZRES), 2479);
      EXPECT_EQ(GetDeviceCaps(dc, TECHNOLOGY), DT_RASPRINTER);
      HFONT f = CreateFont(-50, 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
      HGDIOBJ old = SelectObject(dc, f);
      const std::string text = "Journal page " + std::to_string(page);
      TextOut(dc, 300, 300, text.c_str(), static_cast<int>(text.size()));
      Rectangle(dc, 200, 200, 1000, 500);
      Canvas pic(4, 4, 32, kRed);
      StretchBlt(dc, 300, 600, 400, 400, pic.dc(), 0, 0, 4, 4, SRCCOPY);
      // Pages are output only, so reading a pixel back gives CLR_INVALID.
      EXPECT_EQ(GetPixel(dc, 0, 0), CLR_INVALID);
      SelectObject(dc, old);
      DeleteObject(f);
      doc.EndPage();
    }
    // Close happens inside the block, before the file is read below, so the output is complete
    // when its header is checked.
    EXPECT_EQ(doc.PageCount(), 2);
    doc.Close();
  }
  std::ifstream in(path, std::ios::binary);
  std::string head(5, '\0');
  in.read(head.data(), 5);
  EXPECT_EQ(head, "%PDF-");
  // The text check runs only when pdftotext is installed; otherwise just the file header is
  // checked.
  if (std::system("command -v pdftotext > /dev/null 2>&1") == 0) {
    const std::string txt = path + ".txt";
    ASSERT_EQ(std::system(("pdftotext '" + path + "' '" + txt + "'").c_str()), 0);
    std::ifstream t(txt);
    const std::string content((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
    EXPECT_NE(content.find("Journal page 1"), std::string::npos);
    EXPECT_NE(content.find("Journal page 2"), std::string::npos);
    std::remove(txt.c_str());
  }
  std::remove(path.c_str());
}

TEST(GdiPdf, UnwritablePathRaises) {
  // An unwritable path must raise EInOutError from the constructor rather than fail later on a
  // page.
  EXPECT_THROW(TPdfDocument("/nonexistent-dir/x.pdf", 100, 100), EInOutError);
}

}  // namespace
