/*
 * Checks the meter control. MeterParts splits an inner extent into used and unused lengths. The
 * fixture paints a 200 by 24 meter onto a bitmap and reads one pixel row to find where the lime
 * bar starts and stops. The tests cover out-of-range percents, vertical orientation, the inverted
 * percent text, the owner-draw hook and comparison with saved pictures.
 */
#include "controls/ovcmeter.h"
#include "controls/ovctest.h"

namespace {

TEST(MeterParts, SplitsTheExtent) {
  // Each case gives the extent, the percent and the expected lengths. Where both parts are
  // non-empty they sum to one less than the extent, so a one-pixel gap separates them: 196 at 50%
  // gives 98 + 97 = 195.
  const struct {
    Integer a, percent, used, unused;
  } cases[] = {
      {196, 100, 196, 0}, {196, 0, 0, 196},  {196, 1, 0, 196},  // 1 px is dropped
      {196, 99, 193, 2},  {196, 50, 98, 97}, {3, 100, 3, 0},    {0, 50, 0, 0},
  };
  for (const auto& c : cases) {
    const TMeterParts p = MeterParts(c.a, c.percent);
    EXPECT_EQ(p.used, c.used) << c.a << " " << c.percent;
    EXPECT_EQ(p.unused, c.unused) << c.a << " " << c.percent;
  }
}

class MeterTest : public OvcWindowTest {
 protected:
  void SetUp() override {
    OvcWindowTest::SetUp();
    form_ = ShownForm();
    meter_ = new TOvcMeter(form_);
    meter_->SetParent(form_);
  }
  // The meter's pixel row through its middle.
  std::vector<TColor> Row() {
    TBitmap image;
    image.SetSize(meter_->Width(), meter_->Height());
    meter_->PaintMeter(image.Canvas());
    std::vector<TColor> row;
    // Sampling at y = 12 relies on the default height of 24 that PercentIsKeptButDrawnClamped
    // asserts.
    for (Integer x = 0; x < meter_->Width(); ++x) row.push_back(image.Canvas()->Pixel(x, 12));
    return row;
  }
  TForm* form_ = nullptr;
  TOvcMeter* meter_ = nullptr;
};

TEST_F(MeterTest, PercentIsKeptButDrawnClamped) {
  // The pixel checks assume these defaults: a 2-pixel frame on each side leaves an inner extent of
  // 200 - 2 * 2 = 196, from x = 2 to x = 197.
  ASSERT_EQ(meter_->Width(), 200);
  ASSERT_EQ(meter_->Height(), 24);
  EXPECT_EQ(meter_->PercentText(), "33%");
  // Percent keeps 150 as it was set, while the text and the bar are drawn as 100.
  meter_->SetPercent(150);
  EXPECT_EQ(meter_->Percent(), 150);
  EXPECT_EQ(meter_->PercentText(), "100%");
  // A full bar ends where the 3D frame (2 px each side) begins.
  std::vector<TColor> row = Row();
  EXPECT_EQ(row[2], clLime);
  EXPECT_EQ(row[197], clLime);
  EXPECT_NE(row[198], clLime);
  EXPECT_NE(row[199], clLime);

  // A value below zero is kept the same way and drawn as 0, so no column of the row is lime.
  meter_->SetPercent(-5);
  EXPECT_EQ(meter_->Percent(), -5);
  EXPECT_EQ(meter_->PercentText(), "0%");
  row = Row();
  for (Integer x = 0; x < 200; ++x) EXPECT_NE(row[x], clLime) << x;
}

TEST_F(MeterTest, SmallAndNearlyFullBars) {
  meter_->SetPercent(1);
  std::vector<TColor> row = Row();
  // 1% of 196 yields no used pixel (see the MeterParts case), so even the first inner column stays
  // unlit.
  EXPECT_NE(row[2], clLime);
  meter_->SetPercent(99);
  row = Row();
  // Inner extent 196: 193 used, the gap and 2 unused pixels.
  EXPECT_EQ(row[194], clLime);
  // The 193 used pixels run from x = 2 to x = 194, so x = 195 is the gap.
  EXPECT_NE(row[195], clLime);
  EXPECT_NE(row[197], clLime);
}

TEST_F(MeterTest, VerticalSwapsTheSize) {
  // Changing orientation swaps width and height, so column 12 runs down the middle and the bar
  // spans y = 2..197.
  meter_->SetOrientation(moVertical);
  EXPECT_EQ(meter_->Width(), 24);
  EXPECT_EQ(meter_->Height(), 200);
  meter_->SetPercent(100);
  TBitmap image;
  image.SetSize(24, 200);
  meter_->PaintMeter(image.Canvas());
  EXPECT_EQ(image.Canvas()->Pixel(12, 2), clLime);
  EXPECT_EQ(image.Canvas()->Pixel(12, 197), clLime);
  EXPECT_NE(image.Canvas()->Pixel(12, 198), clLime);
  // A used image keeps the size as it is.
  TBitmap used;
  used.SetSize(10, 10);
  meter_->SetUsedImage(&used);
  meter_->SetOrientation(moHorizontal);
  EXPECT_EQ(meter_->Width(), 24);
}

TEST_F(MeterTest, InvertedTextFlipsThePixelsUnderIt) {
  meter_->SetPercent(50);
  // plain is the 50% row without text, and shown is the same row with the percent text drawn over
  // it.
  std::vector<TColor> plain = Row();
  meter_->SetShowPercent(true);
  std::vector<TColor> shown = Row();
  Integer flipped = 0;
  for (Integer x = 0; x < 200; ++x)
    if (shown[x] != plain[x]) {
      // The text is gray-levelled at its edges; xor keeps the three
      // channels flipped alike.
      const TColor d = shown[x] ^ plain[x];
      // d must have equal low, middle and high bytes.
      EXPECT_EQ(d & 0xFF, (d >> 8) & 0xFF) << x;
      EXPECT_EQ(d & 0xFF, (d >> 16) & 0xFF) << x;
      ++flipped;
    }
  // At least one column must differ, which shows the text really crosses the sampled row.
  EXPECT_GT(flipped, 0);
  // Without the text an owner-draw handler gets the canvas.
  meter_->SetShowPercent(false);
  RECT seen{};
  meter_->OnOwnerDraw = [&](TObject*, TCanvas*, const RECT& r) { seen = r; };
  Row();
  // With no text shown, the handler receives the whole 200 by 24 client area.
  EXPECT_EQ(seen.right, 200);
  EXPECT_EQ(seen.bottom, 24);
}

}  // namespace

namespace {

TEST_F(MeterTest, PaintsLikeTheSavedPictures) {
  // The first picture has 62% with inverted text. The second turns off inversion and the 3D frame
  // and goes vertical, which swaps the size to the 24 by 200 of the second bitmap.
  meter_->SetPercent(62);
  meter_->SetShowPercent(true);
  TBitmap image;
  image.SetSize(200, 24);
  meter_->PaintMeter(image.Canvas());
  ExpectLikeGolden(image, "meter_inverted.png");
  meter_->SetInvertPercent(false);
  meter_->SetCtl3D(false);
  meter_->SetOrientation(moVertical);
  TBitmap vertical;
  vertical.SetSize(24, 200);
  meter_->PaintMeter(vertical.Canvas());
  ExpectLikeGolden(vertical, "meter_vertical_flat.png");
}

}  // namespace
