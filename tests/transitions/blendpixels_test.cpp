/*
 * Checks the pixel arithmetic behind the blend transition with no window: blending of true-colour
 * bytes, blending of 5-6-5 and 5-5-5 words channel by channel, the ordered 8 x 8 dither patterns
 * used on palette screens, copying through a pattern, and the share of equal words in two buffers.
 * Each test feeds small hand-made buffers and compares the result with values worked out in its
 * comments.
 */
#include <gtest/gtest.h>

#include <vector>

#include "transitions/teblend.h"

TEST(BlendPixels, TrueColourBytesAtEachLevel) {
  // (0, 255, 128) against (255, 0, 128): old + floor((new - old) * level / 256).
  const Byte oldPx[3] = {0, 255, 128};
  const Byte newPx[3] = {255, 0, 128};
  struct Case {
    Integer level;
    Byte want[3];
  } cases[] = {
      {0, {0, 255, 128}},   {1, {0, 254, 128}},   {64, {63, 191, 128}},
      {128, {127, 127, 128}}, {254, {253, 1, 128}}, {255, {254, 0, 128}},
  };
  for (const Case& c : cases) {
    Byte out[3];
    TEBlendBytes(out, oldPx, newPx, 3, c.level);
    EXPECT_EQ(std::vector<Byte>(out, out + 3), std::vector<Byte>(c.want, c.want + 3))
        << "level " << c.level;
  }
}

TEST(BlendPixels, EqualImagesStayTheSameAtEveryLevel) {
  std::vector<Byte> a = {1, 2, 3, 250, 99, 0, 255, 77};
  std::vector<Byte> out(a.size());
  for (Integer level = 0; level < 256; ++level) {
    TEBlendBytes(out.data(), a.data(), a.data(), a.size(), level);
    ASSERT_EQ(out, a) << level;
  }
  std::vector<uint16_t> h = {0x1234, 0x7FFF, 0};
  std::vector<uint16_t> hout(h.size());
  // The high-colour blend also takes level 256, and equal words stay unchanged all the way to it.
  for (Integer level = 0; level <= 256; level += 8) {
    TEBlendHighColor(hout.data(), h.data(), h.data(), h.size(), level, true);
    ASSERT_EQ(hout, h) << level;
  }
}

TEST(BlendPixels, HighColourChannels) {
  // Black to white. 5-6-5 at level 128: blue 15, green 31, red 15; at 248
  // the images exchange roles with level 8: 31 + floor(-31 * 8 / 256) = 30,
  // green 63 + floor(-63 * 8 / 256) = 61. 5-5-5 at 128: 15 in each channel.
  struct Case {
    uint16_t oldPx, newPx;
    Integer level;
    bool rgb565;
    uint16_t want;
  } cases[] = {
      {0x0000, 0xFFFF, 128, true, 15 | (31 << 5) | (15 << 11)},
      {0x0000, 0xFFFF, 248, true, 30 | (61 << 5) | (30 << 11)},
      {0x0000, 0x7FFF, 128, false, 15 | (15 << 5) | (15 << 10)},
      {0x0000, 0x001F, 8, false, 0},                // floor(31 * 8 / 256) = 0
      {0x001F, 0x0000, 8, false, 30},               // 31 + floor(-0.97) = 30
      {0x0000, 0x001F, 136, false, 16},             // exchanged, level 120
      {0x7C00, 0x001F, 0, false, 0x7C00},           // level 0 keeps the old pixel
  };
  for (const Case& c : cases) {
    uint16_t out = 0;
    TEBlendHighColor(&out, &c.oldPx, &c.newPx, 1, c.level, c.rgb565);
    EXPECT_EQ(out, c.want) << std::hex << c.oldPx << "->" << c.newPx << std::dec << " at "
                           << c.level;
  }
}

TEST(BlendPixels, DitherPatternGrowsInTheOrderedSequence) {
  // Pattern 0 has no dots set; each further entry adds one dot in a fixed order until 64 fill all
  // eight rows. Each row is a byte with bit x for column x, so the first dot, (4, 4), is 0x10 in
  // row 4.
  EXPECT_EQ(TEDitherPattern(0), TTEPattern{});
  TTEPattern one = TEDitherPattern(1);
  EXPECT_TRUE(TEPatternBlack(one, 4, 4));
  EXPECT_EQ(one, (TTEPattern{0, 0, 0, 0, 0x10, 0, 0, 0}));
  EXPECT_EQ(TEDitherPattern(4), (TTEPattern{0x11, 0, 0, 0, 0x11, 0, 0, 0}));
  // Entry 64, (2, 5), is the only one missing after 63 entries.
  TTEPattern p63 = TEDitherPattern(63);
  EXPECT_FALSE(TEPatternBlack(p63, 2, 5));
  EXPECT_EQ(p63[5], 0xFF & ~(1 << 2));
  EXPECT_EQ(TEDitherPattern(64), (TTEPattern{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST(BlendPixels, PaletteFramesCopyTheNewImageThroughThePattern) {
  TBitmap work, next;
  for (TBitmap* b : {&work, &next}) {
    b->SetSize(10, 9);
    b->SetPixelFormat(pf8bit);
  }
  for (Integer y = 0; y < 9; ++y) {
    std::fill(work.ScanLine(y), work.ScanLine(y) + 10, Byte{3});
    std::fill(next.ScanLine(y), next.ScanLine(y) + 10, Byte{7});
  }
  // The pattern repeats every 8 pixels, so in a 10 x 9 image its dots fall at (4, 4) and at (0,
  // 0), (8, 0), (0, 8) and (8, 8).
  TECopyThroughPattern(&work, &next, TEDitherPattern(2));  // (4,4) and (0,0)
  for (Integer y = 0; y < 9; ++y)
    for (Integer x = 0; x < 10; ++x) {
      bool black = (x % 8 == 4 && y % 8 == 4) || (x % 8 == 0 && y % 8 == 0);
      EXPECT_EQ(work.ScanLine(y)[x], black ? 7 : 3) << x << "," << y;
    }
}

TEST(BlendPixels, SamePercentageCountsEqualWords) {
  std::vector<Byte> a(16, 0), b(16, 0);
  b[5] = 1;
  // Words are 4 bytes: byte 5 spoils the second of four words, leaving 75; with 3 bytes there is
  // no whole word to compare and the result is 0.
  EXPECT_EQ(TESamePercentage(a.data(), b.data(), 16), 75);
  EXPECT_EQ(TESamePercentage(a.data(), b.data(), 3), 0);
  EXPECT_EQ(TESamePercentage(a.data(), a.data(), 16), 100);
}
