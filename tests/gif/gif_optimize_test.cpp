// Frame optimisation: cropping, merging with the previous frame, cleanup of
// blocks without effect, and colour tables sorted by use.
#include <gtest/gtest.h>

#include "gif_support.h"

namespace {

std::vector<TColor> Colors(int n) {
  std::vector<TColor> c;
  for (int i = 0; i < n; ++i) c.push_back(RGB(static_cast<Byte>(i), static_cast<Byte>(i * 3), 9));
  return c;
}

void AddLoop(TGIFSubImage* f) {
  auto loop = std::make_unique<TGIFAppExtNSLoop>(f);
  loop->Loops = 2;
  f->AddExtension(std::move(loop));
}

template <class T>
int CountOf(TGIFSubImage* f) {
  int n = 0;
  for (auto& e : f->Extensions()) n += dynamic_cast<T*>(e.get()) != nullptr;
  return n;
}

}  // namespace

TEST(GifOptimize, CropCutsTransparentBordersAndDropsEmptiedFrames) {
  TGIFImage image;
  // 9 is transparent; the opaque part is the 2 x 2 square at (1, 1).
  giftest::MakeFrame(image, 4, 4, Colors(10), {9, 9, 9, 9,  //
                                               9, 1, 2, 9,  //
                                               9, 3, 9, 9,  //
                                               9, 9, 9, 9});
  giftest::AddControl(image.Frame(0), 7, 1, 9);
  TGIFSubImage* f = image.Frame(0);
  f->CropTransparentBorder();
  EXPECT_EQ(f->Left(), 1);
  EXPECT_EQ(f->Top(), 1);
  EXPECT_EQ(f->Width(), 2);
  EXPECT_EQ(f->Height(), 2);
  EXPECT_EQ(f->Data(), (std::vector<Byte>{1, 2, 3, 9}));

  // A wholly transparent frame goes, its delay moving to its predecessor.
  giftest::AddControl(giftest::AddFrame(image, 0, 0, 4, 4, std::vector<Byte>(16, 9)), 5, 1, 9);
  image.OptimizeFrames(opCrop, TColorReduction::crNone, dtNearest, 8);
  ASSERT_EQ(image.Count(), 1);
  EXPECT_EQ(image.Frame(0)->GraphicControlExtension()->Delay(), 12);
}

TEST(GifOptimize, MergeMakesRepeatedPixelsTransparent) {
  TGIFImage image;
  giftest::MakeFrame(image, 3, 1, Colors(4), {0, 1, 2});
  giftest::AddControl(image.Frame(0), 0, 1);
  giftest::AddFrame(image, 0, 0, 3, 1, {0, 3, 2});
  image.Frame(1)->MergeWithPrevious(image.Frame(0));
  TGIFSubImage* f = image.Frame(1);
  ASSERT_TRUE(f->Transparent());
  Byte t = f->GraphicControlExtension()->TransparentColorIndex();
  EXPECT_EQ(t, 4);  // black was added to the table
  EXPECT_EQ(f->Data(), (std::vector<Byte>{4, 3, 4}));

  // Another frame's transparent index is reused only when this frame does
  // not draw with it.
  TGIFImage reuse;
  giftest::MakeFrame(reuse, 3, 1, Colors(8), {0, 1, 2});
  giftest::AddControl(reuse.Frame(0), 0, 1);
  giftest::AddFrame(reuse, 0, 0, 3, 1, {0, 7, 2});                       // uses 7
  giftest::AddControl(giftest::AddFrame(reuse, 0, 0, 1, 1, {5}), 0, 1, 7);  // 7 transparent
  reuse.Frame(1)->MergeWithPrevious(reuse.Frame(0));
  EXPECT_EQ(reuse.Frame(1)->Data()[1], 7);  // its own colour stays
  EXPECT_NE(reuse.Frame(1)->GraphicControlExtension()->TransparentColorIndex(), 7);
  TGIFImage reuse2;
  giftest::MakeFrame(reuse2, 3, 1, Colors(8), {0, 1, 2});
  giftest::AddControl(reuse2.Frame(0), 0, 1);
  giftest::AddFrame(reuse2, 0, 0, 3, 1, {0, 6, 2});
  giftest::AddControl(giftest::AddFrame(reuse2, 0, 0, 1, 1, {5}), 0, 1, 7);
  reuse2.Frame(1)->MergeWithPrevious(reuse2.Frame(0));
  EXPECT_EQ(reuse2.Frame(1)->GraphicControlExtension()->TransparentColorIndex(), 7);
  EXPECT_EQ(reuse2.GlobalColorMap().Count(), 8);

  // A full global table with no local one leaves the frame as it is.
  TGIFImage full;
  giftest::MakeFrame(full, 2, 1, Colors(256), {0, 1});
  giftest::AddFrame(full, 0, 0, 2, 1, {0, 1});
  full.Frame(1)->MergeWithPrevious(full.Frame(0));
  EXPECT_FALSE(full.Frame(1)->Transparent());
  EXPECT_EQ(full.Frame(1)->Data(), (std::vector<Byte>{0, 1}));

  // A previous frame that restores what was under it is no base to merge on.
  TGIFImage restoring;
  giftest::MakeFrame(restoring, 2, 1, Colors(4), {0, 1});
  giftest::AddControl(restoring.Frame(0), 0, 2);
  giftest::AddFrame(restoring, 0, 0, 2, 1, {0, 1});
  restoring.Frame(1)->MergeWithPrevious(restoring.Frame(0));
  EXPECT_FALSE(restoring.Frame(1)->Transparent());
}

TEST(GifOptimize, CleanupDropsBlocksWithoutEffect) {
  // One frame: a control extension that is neither transparent nor waits
  // for input goes whatever its delay and disposal.
  TGIFImage single;
  giftest::MakeFrame(single, 1, 1, Colors(2), {0});
  giftest::AddControl(single.Frame(0), 50, 2);
  single.OptimizeFrames(opCleanup, TColorReduction::crNone, dtNearest, 8);
  EXPECT_EQ(single.Frame(0)->GraphicControlExtension(), nullptr);

  TGIFImage image;
  giftest::MakeFrame(image, 2, 2, Colors(4), {0, 1, 2, 3});
  AddLoop(image.Frame(0));
  giftest::AddControl(image.Frame(0), 10, 1);
  TGIFSubImage* f1 = giftest::AddFrame(image, 0, 0, 2, 2, {3, 2, 1, 0});
  AddLoop(f1);
  auto comment = std::make_unique<TGIFCommentExtension>(f1);
  comment->Text = {"x"};
  f1->AddExtension(std::move(comment));
  giftest::AddControl(f1, 0, 1);  // no effect: goes
  image.OptimizeFrames(opCleanup, TColorReduction::crNone, dtNearest, 8);
  ASSERT_EQ(image.Count(), 2);
  EXPECT_EQ(CountOf<TGIFAppExtNSLoop>(image.Frame(0)), 1);
  EXPECT_EQ(CountOf<TGIFGraphicControlExtension>(image.Frame(0)), 1);  // has a delay
  EXPECT_TRUE(image.Frame(1)->Extensions().empty());

  // Without cleanup, reducing to a given palette is refused.
  try {
    image.OptimizeFrames(opReduceColors, TColorReduction::crPalette, dtNearest, 8);
    ADD_FAILURE() << "accepted";
  } catch (const GIFException& e) {
    EXPECT_STREQ(e.what(), "Invalid reduction method");
  }

  // An image without frames is left alone and reports nothing.
  TGIFImage empty;
  int reports = 0;
  empty.OnProgress = [&](TObject*, TProgressStage, Byte, bool, const RECT&, const std::string&) { ++reports; };
  empty.OptimizeFrames(opCrop | opMerge | opCleanup | opColorMap, TColorReduction::crNone, dtNearest, 8);
  EXPECT_EQ(reports, 0);
}

TEST(GifOptimize, RestoringDisposalIsDroppedOnlyUnderAnOpaqueSuccessorThatCoversIt) {
  struct Case {
    const char* what;
    Integer nextLeft, nextTop, nextW, nextH;
    Byte disposalAfter;
  } cases[] = {
      {"successor covers the frame", 0, 0, 4, 4, 0},
      {"successor lies inside the frame", 1, 1, 2, 2, 2},
      {"no overlap", 4, 0, 2, 2, 2},
  };
  for (const Case& c : cases) {
    TGIFImage image;
    giftest::MakeFrame(image, 4, 4, Colors(4), std::vector<Byte>(16, 1));
    giftest::AddControl(image.Frame(0), 10, 2);
    giftest::AddFrame(image, c.nextLeft, c.nextTop, c.nextW, c.nextH,
                      std::vector<Byte>(static_cast<size_t>(c.nextW * c.nextH), 2));
    image.OptimizeFrames(opCleanup, TColorReduction::crNone, dtNearest, 8);
    EXPECT_EQ(image.Frame(0)->GraphicControlExtension()->Disposal(), c.disposalAfter) << c.what;
  }
}

TEST(GifOptimize, AllOptionsKeepWhatTheAnimationShows) {
  // Two frames that differ in one pixel: after optimising and a round trip
  // through the stream, composing the frames gives the same pictures.
  TGIFImage image;
  std::vector<Byte> a(8 * 8, 1), b = a;
  b[27] = 2;
  giftest::MakeFrame(image, 8, 8, Colors(4), a);
  giftest::AddControl(image.Frame(0), 10, 1);
  giftest::AddControl(giftest::AddFrame(image, 0, 0, 8, 8, b), 10, 1);
  image.OptimizeFrames(opCrop | opMerge | opCleanup | opColorMap, TColorReduction::crNone, dtNearest, 8);
  TGIFImage back;
  giftest::Load(back, giftest::Save(image));
  ASSERT_EQ(back.Count(), 2);
  TGIFSubImage* f = back.Frame(1);
  EXPECT_EQ(f->Width(), 1);
  EXPECT_EQ(f->Height(), 1);
  EXPECT_EQ(f->Left(), 3);
  EXPECT_EQ(f->Top(), 3);
  EXPECT_EQ(back.GlobalColorMap().ColorAt(f->Data()[0]), Colors(4)[2]);
  EXPECT_EQ(back.GlobalColorMap().ColorAt(back.Frame(0)->Data()[0]), Colors(4)[1]);
}
