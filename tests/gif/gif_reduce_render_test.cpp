// Colour reduction against hand-computed pixels, and rendering: frame
// placement, transparency masks and conversion of bitmaps into frames.
#include <gtest/gtest.h>

#include "gif/gifreduce.h"
#include "gif_support.h"

namespace {

std::unique_ptr<TBitmap> Bitmap24(Integer w, Integer h, const std::vector<TColor>& pixels) {
  auto dib = std::make_unique<TDib>(w, h, 24);
  for (Integer y = 0; y < h; ++y)
    for (Integer x = 0; x < w; ++x) dib->SetPixel(x, y, pixels[static_cast<size_t>(y * w + x)]);
  auto b = std::make_unique<TBitmap>();
  b->SetHandle(CreateBitmapFromDib(std::move(dib)));
  return b;
}

std::vector<Byte> Indices(TBitmap& b) {
  std::vector<Byte> out;
  TDib* d = b.Dib();
  for (Integer y = 0; y < d->Height(); ++y)
    for (Integer x = 0; x < d->Width(); ++x) out.push_back(static_cast<Byte>(d->GetRawPixel(x, y)));
  return out;
}

std::unique_ptr<TBitmap> Canvas(Integer w, Integer h, TColor fill) {
  auto b = std::make_unique<TBitmap>();
  b->SetHandle(CreateBitmapFromDib(std::make_unique<TDib>(w, h, 32)));
  b->Canvas()->Brush()->SetColor(fill);
  b->Canvas()->FillRect(RECT{0, 0, w, h});
  return b;
}

TColor At(TBitmap& b, Integer x, Integer y) {
  b.Dib()->Flush();
  return b.Dib()->GetPixel(x, y);
}

}  // namespace

TEST(GifReduce, FixedLookups) {
  TNetscapeColorLookup cube;
  struct {
    Byte in, out;
  } cubeCases[] = {{0, 0}, {47, 0}, {48, 51}, {98, 51}, {99, 102}, {200, 153}, {201, 204}, {255, 255}};
  for (auto c : cubeCases) EXPECT_EQ(cube.MatchColor(c.in, 0, 0).Red, c.out) << int(c.in);
  EXPECT_EQ(cube.MatchColor(255, 255, 255).Index, 215);
  EXPECT_EQ(cube.MatchColor(0, 51, 102).Index, 6 * 1 + 2);

  TMonochromeLookup mono;
  EXPECT_EQ(mono.MatchColor(255, 0, 0).Index, 0);  // 77 * 255 = 19635
  EXPECT_EQ(mono.MatchColor(0, 255, 0).Index, 1);  // 150 * 255 = 38250
  EXPECT_EQ(mono.MatchColor(0, 255, 0).Blue, 255);

  TGrayScaleLookup gray;
  EXPECT_EQ(gray.MatchColor(100, 150, 200).Index, (29 * 200 + 150 * 150 + 77 * 100) >> 8);

  // Equal distances go to the lower index, and the first colour of a 5-5-5
  // cell decides for the whole cell.
  TFastColorLookup fast({RGBQUAD{0, 0, 0, 0}, RGBQUAD{0, 0, 10, 0}});
  EXPECT_EQ(fast.MatchColor(5, 0, 0).Index, 0);
  EXPECT_EQ(fast.MatchColor(7, 0, 0).Index, 0);
  EXPECT_EQ(fast.MatchColor(10, 0, 0).Index, 1);
}

TEST(GifReduce, DitherersSpreadTheErrorAsComputedByHand) {
  // 50% grey against black and white: Floyd-Steinberg in alternating rows
  // gives a checkerboard; plain nearest mapping makes everything white.
  auto grey = Bitmap24(3, 2, std::vector<TColor>(6, RGB(128, 128, 128)));
  auto fs = ReduceBitmapColors(*grey, TColorReduction::crMonochrome, dtFloydSteinberg, nullptr, 8);
  EXPECT_EQ(Indices(*fs), (std::vector<Byte>{1, 0, 1, 0, 1, 0}));
  auto nearest = ReduceBitmapColors(*grey, TColorReduction::crMonochrome, dtNearest, nullptr, 8);
  EXPECT_EQ(Indices(*nearest), (std::vector<Byte>(6, 1)));
  // Stucki: 8/42 and 4/42 of the first pixel's error go to the next two.
  auto row = Bitmap24(3, 1, std::vector<TColor>(3, RGB(128, 128, 128)));
  auto stucki = ReduceBitmapColors(*row, TColorReduction::crMonochrome, dtStucki, nullptr, 8);
  EXPECT_EQ(Indices(*stucki), (std::vector<Byte>{1, 0, 1}));
  // Every kind keeps a flat colour that is in the palette as it is.
  for (TDitherKind k : {dtNearest, dtFloydSteinberg, dtStucki, dtSierra, dtJaJuNi, dtSteveArche, dtBurkes}) {
    auto flat = Bitmap24(5, 4, std::vector<TColor>(20, RGB(51, 102, 153)));
    auto out = ReduceBitmapColors(*flat, TColorReduction::crNetscape, k, nullptr, 8);
    EXPECT_EQ(Indices(*out), (std::vector<Byte>(20, 36 * 1 + 6 * 2 + 3))) << int(k);
  }
  // Out-of-range kinds and methods leave the result empty.
  EXPECT_TRUE(ReduceBitmapColors(*grey, TColorReduction::crMonochrome, static_cast<TDitherKind>(9), nullptr, 8)->Empty());
  EXPECT_TRUE(ReduceBitmapColors(*grey, static_cast<TColorReduction>(12), dtNearest, nullptr, 8)->Empty());
}

TEST(GifReduce, QuantizerKeepsFewColoursExactly) {
  // 236 distinct colours fit the system-colour palette's free entries.
  std::vector<TColor> pixels;
  for (int i = 0; i < 236; ++i) pixels.push_back(RGB(static_cast<Byte>(i), static_cast<Byte>(255 - i), 7));
  auto src = Bitmap24(236, 1, pixels);
  auto out = ReduceBitmapColors(*src, TColorReduction::crQuantizeSystem, dtNearest, nullptr, 8);
  const auto& pal = out->Dib()->Palette();
  ASSERT_EQ(pal.size(), 256u);
  std::set<TColor> found;
  for (int i = 10; i < 246; ++i) found.insert(QuadColor(pal[i]));
  for (TColor c : pixels) EXPECT_TRUE(found.count(c)) << c;

  // Fewer colours than asked for: each is found once.
  auto four = Bitmap24(4, 1, {clRed, clLime, clRed, clBlue});
  auto q = ReduceBitmapColors(*four, TColorReduction::crQuantize, dtNearest, nullptr, 3);
  auto ind = Indices(*q);
  EXPECT_EQ(ind[0], ind[2]);
  EXPECT_NE(ind[0], ind[1]);
  EXPECT_EQ(QuadColor(q->Dib()->Palette()[ind[3]]), clBlue);
}

TEST(GifRender, FramePlacementScalesWithTheTarget) {
  TGIFImage image;
  image.PaintOptions &= static_cast<TGIFDrawOptions>(~dfDither);
  image.GlobalColorMap().Add(clRed);
  image.Header().Width = 20;
  image.Header().Height = 20;
  giftest::AddFrame(image, 5, 5, 10, 10, std::vector<Byte>(100, 0));
  auto target = Canvas(40, 40, clWhite);
  image.Frame(0)->Draw(target->Canvas(), RECT{0, 0, 40, 40}, false, false);
  EXPECT_EQ(At(*target, 9, 9), clWhite);
  EXPECT_EQ(At(*target, 10, 10), clRed);
  EXPECT_EQ(At(*target, 29, 29), clRed);
  EXPECT_EQ(At(*target, 30, 30), clWhite);

  // Tiled: unscaled copies every image width.
  auto tiled = Canvas(40, 40, clWhite);
  image.Frame(0)->Draw(tiled->Canvas(), RECT{0, 0, 40, 40}, false, true);
  EXPECT_EQ(At(*tiled, 5, 5), clRed);
  EXPECT_EQ(At(*tiled, 15, 15), clWhite);
  EXPECT_EQ(At(*tiled, 25, 25), clRed);
}

TEST(GifRender, TransparencyMasks) {
  TGIFImage image;
  image.PaintOptions &= static_cast<TGIFDrawOptions>(~dfDither);
  giftest::MakeFrame(image, 2, 2, {clRed, clBlue, clLime}, {0, 1, 1, 0});
  TGIFSubImage* f = image.Frame(0);
  // The transparent index is not used: no mask, drawn opaque.
  giftest::AddControl(f, 0, 0, 2);
  EXPECT_FALSE(f->HasMask());
  auto opaque = Canvas(2, 2, clWhite);
  f->Draw(opaque->Canvas(), RECT{0, 0, 2, 2}, true, false);
  EXPECT_EQ(At(*opaque, 1, 0), clBlue);

  // Index 1 transparent: those pixels keep what was under them.
  f->GraphicControlExtension()->SetTransparentColorIndex(1);
  f->DropBitmap();
  EXPECT_TRUE(f->HasMask());
  auto under = Canvas(4, 4, clWhite);
  f->Draw(under->Canvas(), RECT{0, 0, 4, 4}, true, false);
  EXPECT_EQ(At(*under, 0, 0), clRed);
  EXPECT_EQ(At(*under, 3, 0), clWhite);
  EXPECT_EQ(At(*under, 0, 3), clWhite);
  EXPECT_EQ(At(*under, 3, 3), clRed);
  // Without transparent drawing the mask is ignored.
  auto plain = Canvas(2, 2, clWhite);
  f->Draw(plain->Canvas(), RECT{0, 0, 2, 2}, false, false);
  EXPECT_EQ(At(*plain, 1, 0), clBlue);
}

TEST(GifRender, BitmapsBecomeFrames) {
  // True colour without reduction collects an exact table...
  auto few = Bitmap24(3, 1, {clRed, clLime, clRed});
  TGIFImage image;
  image.ReductionMethod = TColorReduction::crNone;
  image.Assign(few.get());
  ASSERT_EQ(image.Count(), 1);
  EXPECT_EQ(image.Frame(0)->ColorMap().Count(), 2);
  EXPECT_EQ(image.Frame(0)->Data(), (std::vector<Byte>{0, 1, 0}));
  // ...and refuses a 257th colour.
  std::vector<TColor> many;
  for (int i = 0; i < 300; ++i) many.push_back(RGB(static_cast<Byte>(i), static_cast<Byte>(i / 256), 0));
  auto big = Bitmap24(300, 1, many);
  try {
    image.Assign(big.get());
    ADD_FAILURE() << "assigned";
  } catch (const GIFException& e) {
    EXPECT_STREQ(e.what(), "Color table overflow");
  }
  // The cube reduction maps each colour to its cube entry.
  TGIFImage cube;
  cube.Assign(few.get());
  EXPECT_EQ(cube.Frame(0)->ColorMap().ColorAt(cube.Frame(0)->Data()[0]), clRed);
  EXPECT_EQ(cube.Frame(0)->ColorMap().ColorAt(cube.Frame(0)->Data()[1]), clLime);

  // A transparent bitmap's transparent colour becomes the frame's mask.
  auto t = Bitmap24(2, 2, {clRed, clLime, clLime, clBlue});
  t->SetTransparent(true);
  t->SetTransparentColor(clLime);
  TGIFImage masked;
  masked.ReductionMethod = TColorReduction::crNone;
  masked.Assign(t.get());
  TGIFSubImage* f = masked.Frame(0);
  ASSERT_TRUE(f->Transparent());
  Byte ti = f->GraphicControlExtension()->TransparentColorIndex();
  EXPECT_EQ(f->Data()[1], ti);
  EXPECT_EQ(f->Data()[2], ti);
  EXPECT_NE(f->Data()[0], ti);

  // Back to a bitmap through the image's composite.
  TBitmap back;
  image.Assign(few.get());
  image.PaintOptions &= static_cast<TGIFDrawOptions>(~dfDither);
  back.Assign(&image);
  EXPECT_EQ(At(back, 0, 0), clRed);
  EXPECT_EQ(At(back, 1, 0), clLime);
}

TEST(GifRender, MaskWithoutAFreeIndexIsSkipped) {
  // 256 colours leave no index for transparency: the mask is not applied,
  // and no pixel is pointed at an entry that does not exist.
  std::vector<TColor> all;
  for (int i = 0; i < 256; ++i) all.push_back(RGB(static_cast<Byte>(i), 0, 0));
  auto src = Bitmap24(256, 1, all);
  src->SetTransparent(true);
  src->SetTransparentColor(RGB(5, 0, 0));
  TGIFImage image;
  image.ReductionMethod = TColorReduction::crNone;
  image.Assign(src.get());
  TGIFSubImage* f = image.Frame(0);
  EXPECT_FALSE(f->Transparent());
  EXPECT_EQ(f->ColorMap().Count(), 256);
  for (int x = 0; x < 256; ++x) ASSERT_EQ(f->ColorMap().ColorAt(f->Data()[x]), all[x]) << x;
}

TEST(GifRender, DitheredFramesUseTheCubeAndKeepTheirMask) {
  TGIFImage image;
  image.PaintOptions = static_cast<TGIFDrawOptions>((image.PaintOptions | dfDither) & ~dfAutoDither);
  giftest::MakeFrame(image, 3, 1, {clRed, clLime, RGB(51, 102, 153)}, {0, 1, 2});
  giftest::AddControl(image.Frame(0), 0, 0, 1);
  TBitmap* b = image.Frame(0)->Bitmap();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Dib()->Palette().size(), 256u);
  EXPECT_EQ(b->Dib()->GetRawPixel(0, 0), 36u * 5);                 // red in the cube
  EXPECT_EQ(b->Dib()->GetRawPixel(2, 0), 36u * 1 + 6 * 2 + 3);     // an exact cube colour
  auto under = Canvas(3, 1, clWhite);
  image.Frame(0)->Draw(under->Canvas(), RECT{0, 0, 3, 1}, true, false);
  EXPECT_EQ(At(*under, 0, 0), clRed);
  EXPECT_EQ(At(*under, 1, 0), clWhite);  // transparent: the background shows
  EXPECT_EQ(At(*under, 2, 0), RGB(51, 102, 153));
}
