// The document model: colour tables, frame bounds and the screen, the
// graphic control extension, versions, the picture registry and the
// clipboard.
#include <gtest/gtest.h>

#include "gif/gifimage.h"
#include "gif_support.h"
#include "platform/gui/clipbrd.h"
#include "platform/headless/headless.h"
#include "platform/ws/backend.h"

namespace {

// Runs f and answers the message of a GIFException it throws, or an empty string when it throws
// none; other exception types propagate to the test.
template <class F>
std::string ErrorOf(F f) {
  try {
    f();
  } catch (const GIFException& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(GifColorMap, AddFindRemoveAndOverflow) {
  TGIFImage image;
  TGIFColorMap& map = image.GlobalColorMap();
  // 256 distinct reds fill the table to its maximum, so the next Add throws rather than growing
  // it.
  for (int i = 0; i < 256; ++i) map.Add(RGB(static_cast<Byte>(i), 0, 0));
  EXPECT_EQ(map.Capacity(), 256);
  EXPECT_EQ(ErrorOf([&] { map.Add(clWhite); }), "Color table overflow");
  map.Clear();
  map.Add(clRed);
  // Capacity does not follow the count down: one entry still reports 16.
  EXPECT_EQ(map.Capacity(), 16);
  map.Add(clBlue);
  // Red is added twice on purpose, at 0 and 2, so the search direction decides which index IndexOf
  // answers.
  map.Add(clRed);
  // Plain tables are searched from the end, sorted ones from the start.
  EXPECT_EQ(map.IndexOf(clRed), 2);
  map.SetOptimized(true);
  EXPECT_EQ(map.IndexOf(clRed), 0);
  EXPECT_EQ(map.IndexOf(clLime), -1);
  // AddUnique answers the index of an existing equal colour instead of appending.
  EXPECT_EQ(map.AddUnique(clBlue), 1);
  map.RemoveEntry(0);
  // Removing red at 0 leaves blue and red at 0 and 1, so index 2 is now out of range.
  EXPECT_EQ(map.Count(), 2);
  EXPECT_EQ(ErrorOf([&] { map.RemoveEntry(2); }), "Invalid color index");

  giftest::TWarnings w;
  w.Attach(image);
  // Blue is entry 0 since red was removed; the warning reaches the sink attached above, while an
  // empty table throws below.
  EXPECT_EQ(map.ColorAt(9), clBlue);  // entry 0 after a warning
  EXPECT_TRUE(w.Has("Invalid color index"));
  map.Clear();
  EXPECT_EQ(ErrorOf([&] { map.ColorAt(0); }), "Color table is empty");

  struct {
    Integer count, bits;
  } bits[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {129, 8}, {256, 8}};
  // The expected bit count is the smallest b with 2^b at least count, and 0 for none: 5 needs 3
  // bits, 129 and 256 need 8.
  for (auto b : bits) EXPECT_EQ(BitsForColorCount(b.count), b.bits) << b.count;
}

TEST(GifColorMap, SortByUseRemapsPixelsAndDropsUnusedEntries) {
  TGIFImage image;
  // Index 2 is used five times and 1 three times, while 0 and 3 are never used.
  giftest::MakeFrame(image, 4, 2, {clRed, clLime, clBlue, clWhite}, {2, 2, 2, 1, 1, 2, 1, 2});
  giftest::AddControl(image.Frame(0), 0, 0, 1);
  EXPECT_TRUE(image.GlobalColorMap().SortByUse());
  EXPECT_TRUE(image.GlobalColorMap().Optimized());
  // Blue (5 uses) then lime (3); red and white are unused and fall off.
  EXPECT_EQ(image.GlobalColorMap().Count(), 2);
  EXPECT_EQ(image.GlobalColorMap().ColorAt(0), clBlue);
  EXPECT_EQ(image.GlobalColorMap().ColorAt(1), clLime);
  // Pixels are remapped with the table, old 2 to 0 and old 1 to 1.
  EXPECT_EQ(image.Frame(0)->Data(), (std::vector<Byte>{0, 0, 0, 1, 1, 0, 1, 0}));
  EXPECT_EQ(image.Frame(0)->GraphicControlExtension()->TransparentColorIndex(), 1);

  // A table already in falling order of use only becomes sorted.
  TGIFImage sorted;
  giftest::MakeFrame(sorted, 3, 1, {clRed, clLime}, {0, 0, 1});
  EXPECT_TRUE(sorted.GlobalColorMap().SortByUse());
  EXPECT_TRUE(sorted.GlobalColorMap().Optimized());
  EXPECT_EQ(sorted.GlobalColorMap().Count(), 2);
  EXPECT_EQ(sorted.Frame(0)->Data(), (std::vector<Byte>{0, 0, 1}));
  // A global table of an image without frames is not sorted.
  TGIFImage none;
  none.GlobalColorMap().Add(clRed);
  none.GlobalColorMap().Add(clLime);
  EXPECT_FALSE(none.GlobalColorMap().SortByUse());
}

TEST(GifModel, EmptyImageBoundsAndScreenGrowth) {
  TGIFImage image;
  EXPECT_TRUE(image.Empty());
  // With no frames the screen size is just the header's.
  image.Header().Width = 30;
  image.Header().Height = 20;
  EXPECT_EQ(image.Width(), 30);
  EXPECT_EQ(image.Height(), 20);

  giftest::TWarnings w;
  w.Attach(image);
  // Growing past a screen that has a size warns; a screen of 0 grows silently.
  giftest::AddFrame(image, 25, 0, 10, 5, {});
  EXPECT_EQ(image.Width(), 35);
  EXPECT_EQ(w.Texts, (std::vector<std::string>{"Image width too small for contained frames",
                                               "Image exceeds Logical Screen size"}));
  TGIFImage fresh;
  giftest::TWarnings w2;
  w2.Attach(fresh);
  giftest::AddFrame(fresh, 2, 3, 10, 5, {});
  // From a 0 x 0 screen the size becomes the frame's far corner: 2 + 10 and 3 + 5.
  EXPECT_EQ(fresh.Width(), 12);
  EXPECT_EQ(fresh.Height(), 8);
  EXPECT_TRUE(w2.Texts.empty());

  // Shrinking below the frames throws: 20 < 35 wide, 4 < 5 high.
  EXPECT_EQ(ErrorOf([&] { image.SetWidth(20); }), "Image width too small for contained frames");
  EXPECT_EQ(ErrorOf([&] { image.SetHeight(4); }), "Image height too small for contained frames");
  TGIFSubImage* f = image.Frame(0);
  EXPECT_EQ(ErrorOf([&] { f->Pixel(10, 0); }), "Invalid pixel coordinates");
  EXPECT_EQ(ErrorOf([&] { f->Pixel(0, -1); }), "Invalid pixel coordinates");
  // (9, 4) is the last pixel of the 10 x 5 frame, and Scanline(4) reads it back.
  f->SetPixel(9, 4, 7);
  EXPECT_EQ(f->Scanline(4)[9], 7);
  EXPECT_EQ(ErrorOf([&] { f->SetBounds(0, 0, 65535, 65535); }), "Invalid image dimensions");
  // A colour table cast to TPersistent is not accepted as something to add.
  EXPECT_EQ(ErrorOf([&] { image.Add(static_cast<TPersistent*>(&image.GlobalColorMap())); }),
            "Object type not supported for operation");
}

TEST(GifModel, GraphicControlExtensionAndVersion) {
  TGIFImage image;
  giftest::MakeFrame(image, 2, 1, std::vector<TColor>(16, clRed), {0, 1});
  // A frame without extensions is version 87a; adding a control extension moves the image to 89a.
  EXPECT_EQ(image.Version(), gv87a);
  TGIFSubImage* f = image.Frame(0);
  giftest::TWarnings w;
  w.Attach(image);
  auto* g = giftest::AddControl(f, 5, 1);
  EXPECT_EQ(image.Version(), gv89a);
  EXPECT_EQ(f->GraphicControlExtension(), g);
  // An index past a 16-entry table is refused with a warning.
  g->SetTransparentColorIndex(255);
  EXPECT_EQ(g->TransparentColorIndex(), 0);
  EXPECT_TRUE(w.Has("Invalid color index"));
  g->SetTransparent(true);
  EXPECT_TRUE(f->Transparent());
  // Dropping the extension leaves the frame opaque and without one.
  f->DeleteExtension(g);
  EXPECT_FALSE(f->Transparent());
  EXPECT_EQ(f->GraphicControlExtension(), nullptr);

  // With no table at all any index is kept.
  TGIFImage bare;
  giftest::AddFrame(bare, 0, 0, 1, 1, {0});
  auto* g2 = giftest::AddControl(bare.Frame(0), 0, 0);
  g2->SetTransparentColorIndex(255);
  EXPECT_EQ(g2->TransparentColorIndex(), 255);
}

TEST(GifModel, SettingsKeepTheirRanges) {
  TGIFImage image;
  EXPECT_EQ(image.QuantizeBits(), 8);
  image.SetQuantizeBits(0);
  // Bit counts out of range are clamped into 1..8 rather than refused.
  EXPECT_EQ(image.QuantizeBits(), 1);
  image.SetQuantizeBits(99);
  EXPECT_EQ(image.QuantizeBits(), 8);
  EXPECT_EQ(image.ReductionMethod, TColorReduction::crNetscape);
  EXPECT_EQ(image.PaintOptions, dfAsync | dfTransparent | dfAnimate | dfLoop | dfDither | dfAutoDither);
  EXPECT_EQ(image.BackdropColor, clNone);
}

TEST(GifModel, PictureRegistryLoadsGifFiles) {
  EXPECT_TRUE(TPicture::IsFileFormatRegistered("GIF"));
  TGIFImage image;
  giftest::MakeFrame(image, 3, 2, {clBlack, clWhite}, {0, 1, 0, 1, 0, 1});
  std::string file = giftest::TempDir() + "/picture.GIF";
  // The upper-case .GIF name still finds the registered GIF loader.
  image.SaveToFile(file);
  TPicture picture;
  picture.LoadFromFile(file);
  auto* loaded = dynamic_cast<TGIFImage*>(picture.Graphic());
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Frame(0)->Data(), image.Frame(0)->Data());
  EXPECT_NE(TPicture::GraphicFilter().find("GIF Image"), std::string::npos);
}

TEST(GifModel, ClipboardCarriesTheGifStream) {
  // The clipboard needs a display backend, so the headless one is installed here and removed at
  // the end.
  ASSERT_NE(InstallHeadlessBackend(), nullptr);
  Clipboard().Clear();
  TGIFImage empty;
  // An image without frames puts nothing on the clipboard.
  empty.SaveToClipboardFormat();
  EXPECT_FALSE(Clipboard().HasFormat(TGIFImage::ClipboardFormat()));

  TGIFImage image;
  giftest::MakeFrame(image, 2, 2, {clRed, clBlue}, {0, 1, 1, 0});
  image.SaveToClipboardFormat();
  EXPECT_EQ(TGIFImage::ClipboardFormat(), RegisterClipboardFormat("GIF Image"));
  EXPECT_TRUE(Clipboard().HasFormat(TGIFImage::ClipboardFormat()));
  TGIFImage back;
  back.LoadFromClipboardFormat(TGIFImage::ClipboardFormat());
  EXPECT_EQ(back.Frame(0)->Data(), image.Frame(0)->Data());
  // Any format other than the registered GIF one is refused.
  EXPECT_EQ(ErrorOf([&] { back.LoadFromClipboardFormat(CF_TEXT); }), "Unsupported clipboard format");
  Clipboard().Clear();
  EXPECT_TRUE(UninstallDisplayBackend());
}
