/*
 * Tests the fuse and wipe transitions at two levels: the helpers that draw fuse patterns, pair
 * reversed styles and compute wipe steps, revealed rects and noise masks, and whole transitions
 * run on the fixture's panel. A TTEPattern is eight bytes, one per row of an 8x8 tile, with bit x
 * standing for column x, as the cases show. The recording subclasses call the base Step first and
 * then report, so probes see each frame after it is drawn. Running tests prepare on the red panel,
 * turn it blue, execute, and expect blue at the end.
 */
#include <set>

#include "transitions/tefuse.h"
#include "transitions/tewipe.h"
#include "transtest.h"

namespace {

// Draws steps 1 through upTo of a style with n total steps into an empty pattern, giving the tile
// as it stands after step upTo. An upTo of 0 returns all zeros.
TTEPattern Steps(Integer style, Integer upTo, Integer n) {
  TTEPattern p{};
  for (Integer i = 1; i <= upTo; ++i) TEFuseDrawStep(p, style, i, n);
  return p;
}

}  // namespace

// After the first-step cases, every style 1 to 13 must fill the tile on its last step but not on
// the step before it, so the final step is always needed.
TEST(FusePattern, EachStyleDrawsItsShapeAndEndsFull) {
  struct Case {
    Integer style, upTo;
    TTEPattern want;
  } cases[] = {
      {1, 1, {0, 0, 0, 0, 0x10, 0, 0, 0}},              // dither entry 1: (4, 4)
      {2, 1, {0xFF, 0, 0, 0, 0, 0, 0, 0}},              // row 0
      {3, 1, {0, 0, 0, 0, 0, 0, 0, 0xFF}},              // row n - 1
      {4, 2, {3, 3, 3, 3, 3, 3, 3, 3}},                 // columns 0 and 1
      {5, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}},
      {6, 3, {0x07, 0x07, 0x07, 0, 0, 0, 0, 0}},        // L shapes 1-3 fill a 3 x 3 corner
      {7, 1, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF}},  // the largest L first
      {8, 2, {0, 0, 0, 0x10, 0x10, 0, 0, 0}},           // spiral (4,3), (4,4)
      {9, 1, {0x01, 0, 0, 0, 0, 0, 0, 0}},              // spiral entry 64, (0, 0)
      {10, 1, {0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x01}},
      {12, 1, {0x01, 0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Steps(c.style, c.upTo, TEFuseSteps(c.style)), c.want) << "style " << c.style;
  const TTEPattern full{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (Integer style = 1; style <= 13; ++style) {
    Integer n = TEFuseSteps(style);
    EXPECT_EQ(Steps(style, n, n), full) << "style " << style;
    EXPECT_NE(Steps(style, n - 1, n), full) << "style " << style;
  }
  // Style 7 ends at pixel (0, 0); one step of style 6 is one L.
  TTEPattern last{};
  // One step drawn alone shows only that step's pixels, not those of earlier steps.
  TEFuseDrawStep(last, 7, 8, 8);
  EXPECT_EQ(last, (TTEPattern{1, 0, 0, 0, 0, 0, 0, 0}));
  TTEPattern ell{};
  TEFuseDrawStep(ell, 6, 3, 8);
  EXPECT_EQ(ell, (TTEPattern{0x04, 0x04, 0x07, 0, 0, 0, 0, 0}));
}

// Style 1 is its own reverse, while 2/3 and 12/13 swap. SetStyle with 14 falls back to style 1.
// Style 8 takes 64 steps, one per pixel of the tile, and style 6 takes 8.
TEST(FusePattern, StylesPairUpWhenReversedAndOutOfRangeIsIgnored) {
  EXPECT_EQ(TEFuseReversedStyle(1), 1);
  EXPECT_EQ(TEFuseReversedStyle(2), 3);
  EXPECT_EQ(TEFuseReversedStyle(3), 2);
  EXPECT_EQ(TEFuseReversedStyle(12), 13);
  EXPECT_EQ(TEFuseReversedStyle(13), 12);
  TFuseTransition fuse(nullptr);
  fuse.SetStyle(14);
  EXPECT_EQ(fuse.Style(), 1);
  fuse.SetStyle(6);
  fuse.SetReversed(true);
  EXPECT_EQ(fuse.StyleToUse(), 7);
  EXPECT_EQ(TEFuseSteps(8), 64);
  EXPECT_EQ(TEFuseSteps(6), 8);
}

namespace {

class TRecordingFuse : public TFuseTransition {
 public:
  using TFuseTransition::TFuseTransition;
  std::vector<Integer> styles;
  std::function<void(TTETransitionData&, Integer)> onStep;

 protected:
  // Records StyleToUse for every frame, so tests can count frames and see which style each frame
  // drew.
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override {
    TFuseTransition::Step(data, position, previous, steps, delta);
    styles.push_back(StyleToUse());
    if (onStep) onStep(data, position);
  }
};

class TRecordingWipe : public TWipeTransition {
 public:
  using TWipeTransition::TWipeTransition;
  std::function<void(TTETransitionData&, Integer)> onStep;

 protected:
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override {
    TWipeTransition::Step(data, position, previous, steps, delta);
    if (onStep) onStep(data, position);
  }
};

}  // namespace

// Style 2 reveals whole rows from the top of each 8-row tile, and the tile repeats across the
// panel. At position 3, rows 0 to 2 and rows 8 to 10 are new.
TEST_F(TransTest, FuseFramesShowTheNewImageThroughThePattern) {
  TRecordingFuse fuse(nullptr);
  fuse.SetStyle(2);
  bool checked = false;
  fuse.onStep = [&](TTETransitionData& d, Integer p) {
    if (p != 3) return;
    checked = true;
    TCanvas* c = d.Bitmap->Canvas();
    EXPECT_EQ(c->Pixel(5, 1), clBlue);   // rows 0-2 of every 8 are new
    EXPECT_EQ(c->Pixel(5, 5), clRed);
    EXPECT_EQ(c->Pixel(40, 10), clBlue);  // row 10 is row 2 of the pattern
    EXPECT_EQ(c->Pixel(40, 11), clRed);
  };
  ASSERT_TRUE(fuse.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  fuse.Execute();
  EXPECT_TRUE(checked);
  EXPECT_EQ(fuse.styles.size(), 7u);  // positions 1-7 of 8
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
}

// Style 0 picks a style at random. Every recorded frame of both passes must show one and the same
// style within 1 to 13.
TEST_F(TransTest, RandomFuseStyleHoldsForBothPasses) {
  TRecordingFuse fuse(nullptr);
  fuse.SetStyle(0);
  fuse.SetPassSetting(teTwoPasses);
  ASSERT_TRUE(fuse.Prepare(panel_, panel_->ClientRect()));
  panel_->SetColor(clBlue);
  fuse.Execute();
  std::set<Integer> distinct(fuse.styles.begin(), fuse.styles.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_GE(*distinct.begin(), 1);
  EXPECT_LE(*distinct.begin(), 13);
  EXPECT_EQ(PanelPixel(5, 5), clBlue);
}

// Assign copies timing, escape and pass options between wipes, and the band width as well, which
// still reads 7 after wipe2 changes direction. A fuse takes the common settings but keeps tedNone
// as its direction.
TEST_F(TransTest, AssignCopiesTheSettingsEachClassKnows) {
  TWipeTransition wipe(nullptr);
  wipe.SetDirection(tedUpLeft);
  wipe.SetBandWidth(7);
  wipe.SetMilliseconds(1234);
  wipe.SetAbortOnEscape(true);
  wipe.Pass2Options()->DistributedTime = true;
  TWipeTransition wipe2(nullptr);
  wipe2.Assign(&wipe);
  EXPECT_EQ(wipe2.Direction(), tedUpLeft);
  EXPECT_EQ(wipe2.Milliseconds(), 1234);
  EXPECT_TRUE(wipe2.AbortOnEscape());
  EXPECT_TRUE(wipe2.Pass2Options()->DistributedTime);
  wipe2.SetDirection(tedRight);
  EXPECT_EQ(wipe2.BandWidth(), 7);
  // A fuse takes the common settings, but no direction it does not accept.
  TFuseTransition fuse(nullptr);
  fuse.Assign(&wipe);
  EXPECT_EQ(fuse.Direction(), tedNone);
  EXPECT_EQ(fuse.Milliseconds(), 1234);
  TFuseTransition fuse2(nullptr);
  fuse.SetStyle(9);
  fuse2.Assign(&fuse);
  EXPECT_EQ(fuse2.Style(), 9);
  EXPECT_EQ(fuse2.Description(), "Fuse");
  EXPECT_EQ(wipe2.EditorName(), "TWipeTransitionEditor");
}

// Geometry on a 40x20 area, with a band of 10 only for the straight directions. Rightwards gives
// 40 + 10 = 50 steps, and position 25 reveals columns 0 to 15 because the band trails by 10.
// Downwards gives 20 + 10 = 30 steps, and at position 5 no row is revealed yet.
TEST(WipeGeometry, StepsAndRevealedAreas) {
  const Integer w = 40, h = 20, b = 10;
  struct Case {
    TTEEffectDirection d;
    Integer steps;
    Integer position;
    RECT revealed;
  } cases[] = {
      {tedRight, 50, 25, {0, 0, 15, 20}},
      {tedLeft, 50, 25, {25, 0, 40, 20}},
      {tedDown, 30, 5, {0, 0, 40, 0}},     // the band is still coming in
      {tedUp, 30, 20, {0, 10, 40, 20}},
      {tedDownRight, 60, 30, {0, 0, 20, 10}},
      {tedDownLeft, 40, 20, {20, 0, 40, 10}},
      {tedUpRight, 40, 10, {0, 15, 10, 20}},
      {tedUpLeft, 40, 40, {0, 0, 40, 20}},
      {tedIn, 20, 10, {10, 5, 30, 15}},    // the part still old
      {tedOut, 20, 10, {10, 5, 30, 15}},
  };
  for (const Case& c : cases) {
    Integer band = (c.d >= tedRight && c.d <= tedUp) ? b : 0;
    EXPECT_EQ(TEWipeSteps(c.d, w, h, band), c.steps) << c.d;
    EXPECT_EQ(TEWipeRevealed(c.d, w, h, band, c.position, c.steps), c.revealed) << c.d;
  }
}

TEST(WipeNoise, FixedSeedGivesTheSameBandEveryTime) {
  // Random numbers below 100 from seed 1642000: 86 75 22 97 10 18 40 39.
  // Band 4 rightwards: columns allow up to 100, 75, 50, 25.
  TTEMask m = TEWipeNoise(4, 10, 3, tedRight);
  // Rightwards, the mask is as wide as the band.
  ASSERT_EQ(m.Width, 4);
  ASSERT_EQ(m.Height, 78);
  EXPECT_EQ((std::vector<bool>{m.At(0, 0), m.At(1, 0), m.At(2, 0), m.At(3, 0)}),
            (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ((std::vector<bool>{m.At(0, 1), m.At(1, 1), m.At(2, 1), m.At(3, 1)}),
            (std::vector<bool>{true, true, true, false}));
  // The same arguments build an identical mask again.
  EXPECT_EQ(TEWipeNoise(4, 10, 3, tedRight), m);
  TTEMask down = TEWipeNoise(6, 10, 3, tedDown);
  EXPECT_EQ(down.Width, 85);
  EXPECT_EQ(down.Height, 6);
  // Leftwards the soft side is reversed: the first column shows the new
  // image least.
  TTEMask left = TEWipeNoise(50, 10, 200, tedLeft);
  Integer first = 0, lastCol = 0;
  for (Integer y = 0; y < left.Height; ++y) {
    first += left.At(0, y);
    lastCol += left.At(49, y);
  }
  EXPECT_LT(first, 20);
  EXPECT_GT(lastCol, 200);
}

// Defaults are rightward with a band of 50, and tedNone is refused. A diagonal zeroes the band and
// needs neither a work bitmap nor the old image. Reversed leftward runs rightward.
TEST_F(TransTest, WipeBandOnlyOnStraightDirections) {
  TWipeTransition a(nullptr), b(nullptr);
  EXPECT_EQ(a.Direction(), tedRight);
  EXPECT_EQ(a.BandWidth(), 50);
  a.SetDirection(tedNone);
  EXPECT_EQ(a.Direction(), tedRight);
  a.SetDirection(tedDownRight);
  EXPECT_EQ(a.BandWidth(), 0);
  EXPECT_FALSE(a.NeedsWorkBitmap());
  EXPECT_FALSE(a.NeedsOldImage());
  a.SetDirection(tedLeft);
  a.SetReversed(true);
  EXPECT_EQ(a.DirectionToUse(), tedRight);

  // Two wipes of one size and direction build the same noise.
  for (TWipeTransition* w : {&a, &b}) {
    w->SetReversed(false);
    w->SetDirection(tedDown);
    w->SetBandWidth(8);
    ASSERT_TRUE(w->Prepare(panel_, panel_->ClientRect()));
    w->Execute();
  }
  ASSERT_NE(a.Noise(), nullptr);
  EXPECT_EQ(*a.Noise(), *b.Noise());
}

// Each case checks one frame at position at, sampling one pixel that must already be new and one
// that must still be old.
TEST_F(TransTest, WipeFramesUncoverTheNewImage) {
  struct Case {
    TTEEffectDirection d;
    Integer band;
    Integer at;
    POINT isNew, isOld;
  } cases[] = {
      {tedRight, 0, 20, {19, 5}, {20, 5}},
      {tedLeft, 0, 20, {44, 5}, {43, 5}},
      {tedDown, 8, 20, {30, 11}, {30, 20}},   // rows 0-11 new, the band 12-19, old below
      {tedUp, 8, 20, {30, 20}, {30, 11}},     // rows 20-31 new, the band 12-19, old above
      {tedLeft, 10, 30, {44, 5}, {23, 5}},    // columns 44-63 new, the band 34-43
      {tedDownRight, 0, 48, {31, 15}, {33, 17}},
      {tedOut, 0, 16, {32, 16}, {1, 1}},
  };
  for (const Case& c : cases) {
    panel_->SetColor(clRed);
    Pump();
    TRecordingWipe wipe(nullptr);
    wipe.SetDirection(c.d);
    wipe.SetBandWidth(c.band);
    bool seen = false;
    wipe.onStep = [&](TTETransitionData& d, Integer p) {
      if (p != c.at) return;
      seen = true;
      TCanvas* canvas = d.Canvas();
      EXPECT_EQ(canvas->Pixel(c.isNew.x, c.isNew.y), clBlue) << c.d;
      EXPECT_EQ(canvas->Pixel(c.isOld.x, c.isOld.y), clRed) << c.d;
    };
    ASSERT_TRUE(wipe.Prepare(panel_, panel_->ClientRect()));
    panel_->SetColor(clBlue);
    wipe.Execute();
    EXPECT_TRUE(seen) << c.d;
    EXPECT_EQ(PanelPixel(2, 2), clBlue) << c.d;
  }
}
