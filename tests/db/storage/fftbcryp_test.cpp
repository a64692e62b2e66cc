/*
 * Checks the two block pads that code table blocks. Encoding an all-zero block leaves exactly the
 * pad bytes, so the result can be compared with ffBlockPadByte directly. The start point in the
 * pad comes from bits 12 to 19 of the position argument. Coding twice restores a block.
 * ffInitBlockPads refuses constants out of bounds, and a refused call leaves the bytes that
 * default initialisation gives.
 */
#include "db/storage/fftbcryp.h"

#include <gtest/gtest.h>

#include <vector>

TEST(BlockPads, StartOffsetFollowsBits12To19AndWraps) {
  std::vector<Byte> zero(4096, 0);
  // Bits 12-19 zero: the pad is used from its start.
  auto a = zero;
  // 0x100000 sets only bit 20, so bits 12 to 19 are all zero while the position itself is not.
  ffEncodeBlock1(a.data(), 4096, 0x100000);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(a[size_t(i)], ffBlockPadByte(1, i)) << i;
  // At 0x1000 the pad starts 16 bytes before its end and wraps after them.
  auto b = zero;
  // 0x1000 has the value 1 in bits 12 to 19; byte 0 takes pad index 4080, byte 16 wraps to pad
  // index 0.
  ffEncodeBlock2(b.data(), 4096, 0x1000);
  for (int i = 0; i < 16; ++i) ASSERT_EQ(b[size_t(i)], ffBlockPadByte(2, 4080 + i));
  for (int i = 16; i < 4096; ++i) ASSERT_EQ(b[size_t(i)], ffBlockPadByte(2, i - 16));
}

TEST(BlockPads, CodingTwiceRestoresAndPadsDiffer) {
  std::vector<Byte> block(8192);
  for (size_t i = 0; i < block.size(); ++i) block[i] = Byte(i * 7);
  auto coded = block;
  ffEncodeBlock1(coded.data(), 8192, 0x2000);
  EXPECT_NE(coded, block);
  ffDecodeBlock1(coded.data(), 8192, 0x2000);
  EXPECT_EQ(coded, block);
  int same = 0;
  for (int i = 0; i < 4096; ++i) same += ffBlockPadByte(1, i) == ffBlockPadByte(2, i);
  EXPECT_LT(same, 200);
}

TEST(BlockPads, ConstantsOutsideTheirBoundsAreRefused) {
  TffBlockPadSettings s = ffDefaultBlockPadSettings();
  s.G[2].Modulus = 1 << 20;
  EXPECT_THROW(ffInitBlockPads(s), Exception);
  s = ffDefaultBlockPadSettings();
  s.G[0].Multiplier = 0;
  EXPECT_THROW(ffInitBlockPads(s), Exception);
  const Byte before = ffBlockPadByte(1, 5);
  ffInitBlockPads();
  EXPECT_EQ(ffBlockPadByte(1, 5), before);
}
