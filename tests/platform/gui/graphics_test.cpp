/*
 * Checks that fonts turn point sizes into pixel heights at a given resolution, that canvases draw
 * as expected on bitmaps, and that bitmaps resize, copy and draw with a transparent colour. It
 * also checks that pictures pick the graphic class for a file from its extension. Extension lookup
 * goes through a registry that tests can add to and remove from.
 */
#include "platform/gui/graphics.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/rtl/streams.h"

namespace {

TEST(GraphicsClassesTest, FontSizeAndHeightAndChangeNotice) {
  struct TCase {
    Integer points;
    Integer height;
  };
  // The height is the negated, rounded value of points × 96 / 72 at the default resolution, for
  // example 14 points gives 18.67, so -19.
  const TCase cases[] = {{8, -11}, {9, -12}, {10, -13}, {12, -16}, {14, -19}, {24, -32}};
  for (const TCase& c : cases) {
    TFont f;
    f.SetSize(c.points);
    EXPECT_EQ(f.Height(), c.height) << c.points;
    EXPECT_EQ(f.Size(), c.points);
  }
  TFont f;
  int changes = 0;
  f.OnChange = [&](TObject*) { ++changes; };
  f.SetName("Arial");
  // Setting the same name again raises no change notice, so three setters give a count of three.
  f.SetName("Arial");
  f.SetStyle(fsBold | fsItalic);
  f.SetColor(clRed);
  EXPECT_EQ(changes, 3);
  TFont copy;
  copy.Assign(&f);
  EXPECT_TRUE(copy.SameAs(f));
  EXPECT_NE(copy.Handle(), 0u);
}

TEST(GraphicsClassesTest, FontResolutionKeepsThePointSize) {
  TFont screen;
  screen.SetSize(12);
  TFont printer;
  printer.SetPixelsPerInch(600);
  // At 600 pixels per inch the default 8 points is 8 × 600 / 72 = 66.67, giving -67. 12 points
  // gives exactly 100.
  EXPECT_EQ(printer.Size(), 8);  // the default size, at the new resolution
  EXPECT_EQ(printer.Height(), -67);
  printer.SetSize(12);
  EXPECT_EQ(printer.Height(), -100);
  // Assigning carries the point size across resolutions, both ways.
  printer.SetSize(20);
  // The screen font's 12 points become -100 at the printer's 600 pixels per inch, and the printer
  // keeps its own resolution.
  printer.Assign(&screen);
  EXPECT_EQ(printer.Height(), -100);
  EXPECT_EQ(printer.PixelsPerInch(), 600);
  screen.SetSize(9);
  screen.Assign(&printer);
  // Going the other way, the printer's 12 points become 12 × 96 / 72 = 16 pixels at the screen's
  // 96.
  EXPECT_EQ(screen.Height(), -16);
  EXPECT_EQ(screen.PixelsPerInch(), 96);
  // A font of the same resolution is copied as it is.
  TFont other;
  other.SetHeight(-15);
  screen.Assign(&other);
  EXPECT_EQ(screen.Height(), -15);
  // Nonsense resolutions are ignored.
  printer.SetPixelsPerInch(0);
  EXPECT_EQ(printer.PixelsPerInch(), 600);
}

TEST(GraphicsClassesTest, CanvasDrawsOnABitmap) {
  TBitmap b;
  b.SetSize(60, 40);
  TCanvas* c = b.Canvas();
  c->Brush()->SetColor(clYellow);
  c->FillRect(RECT{0, 0, 60, 40});
  c->Pen()->SetColor(clBlue);
  c->Brush()->SetColor(clLime);
  c->Rectangle(10, 10, 30, 30);
  EXPECT_EQ(c->Pixel(0, 0), clYellow);
  EXPECT_EQ(c->Pixel(10, 10), clBlue);   // outline
  EXPECT_EQ(c->Pixel(29, 29), clBlue);
  EXPECT_EQ(c->Pixel(20, 20), clLime);   // inside
  EXPECT_EQ(c->Pixel(30, 30), clYellow);  // right/bottom exclusive
  c->Pen()->SetColor(clRed);
  c->MoveTo(0, 35);
  c->LineTo(60, 35);
  EXPECT_EQ(c->Pixel(40, 35), clRed);
  // After LineTo, the pen position is the line's end point.
  EXPECT_EQ(c->PenPos(), (POINT{60, 35}));
  // Text: black pixels inside its extent and nowhere else.
  TBitmap t;
  t.SetSize(100, 30);
  t.Canvas()->Brush()->SetColor(clWhite);
  t.Canvas()->FillRect(RECT{0, 0, 100, 30});
  t.Canvas()->Font()->SetColor(clBlack);
  SIZE ext = t.Canvas()->TextExtent("Hello");
  EXPECT_GT(ext.cx, 10);
  EXPECT_GT(ext.cy, 5);
  t.Canvas()->TextOut(2, 2, "Hello");
  int inside = 0, outside = 0;
  for (Integer y = 0; y < 30; ++y)
    for (Integer x = 0; x < 100; ++x) {
      if (t.Canvas()->Pixel(x, y) == clWhite) continue;
      // A pixel counts as inside when it lies in the rectangle of the TextExtent size placed at
      // the TextOut origin (2, 2).
      bool in = x >= 2 && x < 2 + ext.cx && y >= 2 && y < 2 + ext.cy;
      (in ? inside : outside)++;
    }
  EXPECT_GT(inside, 10);
  EXPECT_EQ(outside, 0);
}

TEST(GraphicsClassesTest, BitmapResizeCopyAndTransparentDraw) {
  TBitmap a;
  a.SetSize(4, 4);
  a.Canvas()->SetPixel(1, 1, clRed);
  // Resizing keeps the pixels that still fit, and the newly added area is white.
  a.SetSize(6, 3);
  EXPECT_EQ(a.Canvas()->Pixel(1, 1), clRed);
  EXPECT_EQ(a.Canvas()->Pixel(5, 2), clWhite);
  TBitmap b;
  b.Assign(&a);
  b.Canvas()->SetPixel(1, 1, clBlue);
  EXPECT_EQ(a.Canvas()->Pixel(1, 1), clRed);  // a copy, not shared
  EXPECT_EQ(b.PixelFormat(), pf32bit);

  // Transparent: the bottom-left colour is left out.
  TBitmap sprite;
  sprite.SetSize(3, 3);
  sprite.Canvas()->Brush()->SetColor(clFuchsia);
  sprite.Canvas()->FillRect(RECT{0, 0, 3, 3});
  sprite.Canvas()->SetPixel(1, 1, clGreen);
  sprite.SetTransparent(true);
  // The bottom-left pixel of the sprite is fuchsia, the fill colour, so that colour becomes the
  // transparent one.
  EXPECT_EQ(sprite.TransparentColor(), clFuchsia);
  TBitmap dest;
  dest.SetSize(5, 5);
  dest.Canvas()->Brush()->SetColor(clNavy);
  dest.Canvas()->FillRect(RECT{0, 0, 5, 5});
  dest.Canvas()->Draw(1, 1, &sprite);
  // Destination (1, 1) takes sprite pixel (0, 0), which is fuchsia, so the navy underneath stays.
  // Destination (2, 2) takes the green centre.
  EXPECT_EQ(dest.Canvas()->Pixel(1, 1), clNavy);
  EXPECT_EQ(dest.Canvas()->Pixel(2, 2), clGreen);
  a.SetSize(0, 0);
  EXPECT_TRUE(a.Empty());
  // A bitmap sized 0 × 0 is empty and has no rows to give.
  EXPECT_THROW(a.ScanLine(0), EInvalidGraphicOperation);
}

// A graphic with a fixed 7 × 5 size whose only effect is counting LoadFromStream calls in a
// counter shared by all instances.
class TTestGraphic : public TGraphic {
 public:
  static int loads;
  bool Empty() const override { return false; }
  Integer Width() const override { return 7; }
  Integer Height() const override { return 5; }
  void SetWidth(Integer) override {}
  void SetHeight(Integer) override {}
  void Draw(TCanvas*, const RECT&) override {}
  void LoadFromStream(TStream&) override { ++loads; }
  void SaveToStream(TStream&) override {}
};
int TTestGraphic::loads = 0;

TEST(GraphicsClassesTest, PictureFindsTheGraphicClassByExtension) {
  std::string dir = testing::TempDir();
  // A bitmap through the built-in BMP class, any case of the extension.
  TBitmap b;
  b.SetSize(3, 2);
  b.Canvas()->SetPixel(2, 1, clMaroon);
  // The upper-case extension checks that the lookup ignores case.
  std::string bmp = dir + "classlib_pic.BMP";
  b.SaveToFile(bmp);
  TPicture p;
  int changes = 0;
  p.OnChange = [&](TObject*) { ++changes; };
  p.LoadFromFile(bmp);
  ASSERT_NE(dynamic_cast<TBitmap*>(p.Graphic()), nullptr);
  EXPECT_EQ(p.Width(), 3);
  EXPECT_EQ(p.Bitmap()->Canvas()->Pixel(2, 1), clMaroon);
  // Loading raises at least one change notice.
  EXPECT_GE(changes, 1);

  // A registered class (as the GIF codec registers itself).
  TPicture::RegisterFileFormat("xyz", "Test pictures",
                               [] { return std::unique_ptr<TGraphic>(new TTestGraphic); });
  std::string xyz = dir + "classlib_pic.Xyz";
  { std::FILE* f = std::fopen(xyz.c_str(), "wb"); std::fputs("x", f); std::fclose(f); }
  p.LoadFromFile(xyz);
  EXPECT_NE(dynamic_cast<TTestGraphic*>(p.Graphic()), nullptr);
  EXPECT_EQ(TTestGraphic::loads, 1);
  // The width comes from the registered class, not from the one-byte file.
  EXPECT_EQ(p.Width(), 7);
  EXPECT_NE(TPicture::GraphicFilter().find("Test pictures (*.xyz)|*.xyz"), std::string::npos);
  // Unregistering with a leading dot and upper case still removes the "xyz" entry.
  TPicture::UnregisterFileFormat(".XYZ");
  EXPECT_FALSE(TPicture::IsFileFormatRegistered("xyz"));
  try {
    p.LoadFromFile(xyz);
    FAIL() << "an unknown extension loads nothing";
  } catch (const EInvalidGraphic& e) {
    // Once unregistered, the extension is unknown and loading raises with its name in lower case
    // and with a dot.
    EXPECT_EQ(e.Message(), "Unknown picture file extension (.xyz)");
  }
  // A damaged file raises and keeps the old graphic.
  std::string bad = dir + "classlib_bad.bmp";
  { std::FILE* f = std::fopen(bad.c_str(), "wb"); std::fputs("BMjunk", f); std::fclose(f); }
  // The file starts like a bitmap but its content cannot be read.
  EXPECT_THROW(p.LoadFromFile(bad), EInvalidGraphic);
  // The failed load leaves the test graphic from the earlier load in place.
  EXPECT_NE(dynamic_cast<TTestGraphic*>(p.Graphic()), nullptr);
  // Asking for a bitmap replaces another graphic by an empty one.
  EXPECT_TRUE(p.Bitmap()->Empty());
  std::remove(bmp.c_str());
  std::remove(xyz.c_str());
  std::remove(bad.c_str());
}

}  // namespace
