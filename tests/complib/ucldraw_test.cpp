// Bitmap drawing modes: every layout with every transfer on a 2 × 2 bitmap
// drawn into an 8 × 8 canvas, pixel by pixel against hand-computed results.
#include <gtest/gtest.h>

#include "complib/ucldraw.h"
#include "platform/gui/classlibtest.h"

namespace {

constexpr TColor kGrey = static_cast<TColor>(0x808080);
constexpr TColor kRed = static_cast<TColor>(0x0000FF);
constexpr TColor kGreen = static_cast<TColor>(0x00FF00);
constexpr TColor kBlue = static_cast<TColor>(0xFF0000);
constexpr TColor kWhite = static_cast<TColor>(0xFFFFFF);
constexpr TColor kBlack = static_cast<TColor>(0x000000);

// red green
// white blue   (bottom-left white: the bitmap's transparent colour)
void MakeSource(TBitmap& b) {
  b.SetPixelFormat(pf24bit);
  b.SetSize(2, 2);
  b.Canvas()->SetPixel(0, 0, kRed);
  b.Canvas()->SetPixel(1, 0, kGreen);
  b.Canvas()->SetPixel(0, 1, kWhite);
  b.Canvas()->SetPixel(1, 1, kBlue);
}

struct Layout {
  const char* name;
  Word flags;
  RECT target;     // where the bitmap lands (for tiles: the first tile)
  bool tiled;
};

// The destination (1,1)-(7,5): 6 wide, 4 high.
const RECT kDest{1, 1, 7, 5};
const Layout kLayouts[] = {
    {"natural", 0, RECT{1, 1, 3, 3}, false},
    {"centre", ucdCenter, RECT{3, 2, 5, 4}, false},
    {"stretch", ucdStretch, RECT{1, 1, 7, 5}, false},
    {"keep height", ucdStretch | ucdKeepHeight, RECT{1, 1, 5, 5}, false},
    {"keep width", ucdStretch | ucdKeepWidth, RECT{1, 1, 7, 7}, false},
    {"proportional", ucdStretch | ucdProportional, RECT{1, 1, 5, 5}, false},
    {"tile", ucdTile, RECT{1, 1, 3, 3}, true},
};

struct Transfer {
  const char* name;
  Word flags;
};
const Transfer kTransfers[] = {{"copy", 0},
                               {"colour", ucdTransparent},
                               {"brush copy", ucdBrushCopy},
                               {"mask", ucdMasked}};

// The source pixel that lands at (x, y), or false when none does.
bool SourceAt(const Layout& l, Integer x, Integer y, Integer& sx, Integer& sy) {
  const Integer tw = l.target.right - l.target.left, th = l.target.bottom - l.target.top;
  if (l.tiled) {
    // 4 columns × 3 rows of 2 × 2 tiles from (1, 1): up to (9, 7).
    if (x < 1 || y < 1 || x >= 9 || y >= 7) return false;
    sx = (x - 1) % 2;
    sy = (y - 1) % 2;
    return true;
  }
  if (x < l.target.left || y < l.target.top || x >= l.target.right || y >= l.target.bottom) return false;
  sx = (x - l.target.left) * 2 / tw;
  sy = (y - l.target.top) * 2 / th;
  return true;
}

}  // namespace

class UclDrawTest : public ClassLibTest {};

TEST_F(UclDrawTest, EveryLayoutWithEveryTransfer) {
  TBitmap source;
  MakeSource(source);
  // Mask: white keeps the destination (the white pixel), black takes the image.
  TBitmap mask;
  mask.SetPixelFormat(pf24bit);
  mask.SetSize(2, 2);
  mask.Canvas()->Brush()->SetColor(kBlack);
  mask.Canvas()->FillRect(RECT{0, 0, 2, 2});
  mask.Canvas()->SetPixel(0, 1, kWhite);
  const TColor pixels[2][2] = {{kRed, kGreen}, {kWhite, kBlue}};  // [y][x]

  for (const Layout& l : kLayouts) {
    for (const Transfer& t : kTransfers) {
      SCOPED_TRACE(std::string(l.name) + " / " + t.name);
      TBitmap canvas;
      canvas.SetPixelFormat(pf24bit);
      canvas.SetSize(8, 8);
      canvas.Canvas()->Brush()->SetColor(kGrey);
      canvas.Canvas()->FillRect(RECT{0, 0, 8, 8});
      RECT covered{};
      UclDrawBitmap(canvas.Canvas(), kDest, &source, covered, kWhite, static_cast<Word>(l.flags | t.flags),
                    &mask);
      EXPECT_EQ(covered, l.tiled ? kDest : l.target);
      for (Integer y = 0; y < 8; ++y)
        for (Integer x = 0; x < 8; ++x) {
          TColor expected = kGrey;
          Integer sx = 0, sy = 0;
          if (SourceAt(l, x, y, sx, sy)) {
            const TColor p = pixels[sy][sx];
            // Copy takes every pixel; the three transparent transfers leave
            // the white one out, except that the mask ORs the image (white) in.
            if (t.flags == 0 || p != kWhite)
              expected = p;
            else if (t.flags == ucdMasked)
              expected = kWhite;
          }
          EXPECT_EQ(canvas.Canvas()->Pixel(x, y), expected) << "at " << x << "," << y;
        }
    }
  }
}

TEST_F(UclDrawTest, EmptyDestinationClipAndFill) {
  TBitmap source;
  MakeSource(source);
  TBitmap canvas;
  canvas.SetPixelFormat(pf24bit);
  canvas.SetSize(8, 8);
  RECT covered{9, 9, 9, 9};
  UclDrawBitmap(canvas.Canvas(), RECT{4, 4, 4, 8}, &source, covered, kWhite, 0);
  EXPECT_EQ(covered.Width() * covered.Height(), 0);

  // Tiling a 10 × 10 bitmap into 25 × 25 draws 3 × 3 tiles; the clip keeps
  // them inside the destination.
  TBitmap tile;
  UclFillBitmap(&tile, RECT{0, 0, 10, 10}, kBlue);
  EXPECT_EQ(tile.Width(), 10);
  TBitmap big;
  big.SetPixelFormat(pf24bit);
  UclFillBitmap(&big, RECT{0, 0, 40, 40}, kGrey);
  UclDrawBitmap(big.Canvas(), RECT{0, 0, 25, 25}, &tile, covered, kWhite, ucdTile | ucdClip);
  EXPECT_EQ(covered, (RECT{0, 0, 25, 25}));
  EXPECT_EQ(big.Canvas()->Pixel(24, 24), kBlue);
  EXPECT_EQ(big.Canvas()->Pixel(25, 25), kGrey);
  EXPECT_EQ(big.Canvas()->Pixel(29, 5), kGrey);
  // Stretch keeping the width: 50 × 20 into 100 wide gives 100 × 40.
  TBitmap wide;
  UclFillBitmap(&wide, RECT{0, 0, 50, 20}, kRed);
  UclDrawBitmap(big.Canvas(), RECT{0, 0, 100, 10}, &wide, covered, kWhite, ucdStretch | ucdKeepWidth);
  EXPECT_EQ(covered, (RECT{0, 0, 100, 40}));
}
