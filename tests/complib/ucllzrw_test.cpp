// The block compressor and the compressed block stream: byte layouts written
// by hand, round trips over the block boundaries, and damaged blocks.
#include <gtest/gtest.h>

#include <random>

#include "complib/ucllzrw.h"

namespace {

std::vector<Byte> Random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<Byte> v(n);
  for (Byte& b : v) b = static_cast<Byte>(rng());
  return v;
}

std::vector<Byte> Text(std::size_t n) {
  const std::string words = "the journal page of today was written in the rain ";
  std::vector<Byte> v;
  for (std::size_t i = 0; v.size() < n; ++i) v.push_back(static_cast<Byte>(words[(i * 7 + i / 50) % words.size()]));
  return v;
}

std::vector<Byte> Decompress(const std::vector<Byte>& block, Integer capacity = LzrwMaxBlock) {
  std::vector<Byte> out(static_cast<std::size_t>(capacity));
  Integer n = LzrwDecompress(block.data(), static_cast<Integer>(block.size()), out.data(), capacity);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

TEST(Lzrw, BlockLayouts) {
  // A run of 20: one run item behind the control word 0x8000.
  EXPECT_EQ(LzrwCompress(std::vector<Byte>(20, 0x41)),
            (std::vector<Byte>{0x40, 0x80, 0x00, 0x00, 0x00, 0x04, 0x41}));
  // "abcabcabcx": three literals, a copy of distance 3 and length 6, a literal.
  const std::vector<Byte> abc = {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c', 'x'};
  EXPECT_EQ(LzrwCompress(abc), (std::vector<Byte>{0x40, 0x10, 0x00, 'a', 'b', 'c', 0x00, 0x33, 'x'}));
  std::vector<Byte> longer;
  for (int i = 0; i < 6; ++i) longer.insert(longer.end(), {'a', 'b', 'c', 'd'});
  const std::vector<Byte> packed = LzrwCompress(longer);
  // literals a b c d, then one copy of distance 4 and length 18, then 2 more.
  ASSERT_GE(packed.size(), 9u);
  EXPECT_EQ(packed[0], 0x40);
  EXPECT_EQ(packed[1] >> 4, 0x0);       // four literal bits first
  EXPECT_EQ(packed[1] & 0x08, 0x08);    // then a copy
  EXPECT_EQ(packed[7], 0x00);           // distance 4: 0x004 high 8 bits
  EXPECT_EQ(packed[8], 0x4F);           // low 4 bits of distance, length 18 - 3
  EXPECT_EQ(Decompress(packed), longer);
  // Incompressible bytes are stored: n + 1 bytes starting 0x80.
  const std::vector<Byte> noise = Random(100, 3);
  const std::vector<Byte> stored = LzrwCompress(noise);
  ASSERT_EQ(stored.size(), 101u);
  EXPECT_EQ(stored[0], 0x80);
  EXPECT_EQ(Decompress(stored), noise);
}

TEST(Lzrw, RoundTripsAtEverySizeThatMatters) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 15u, 16u, 17u, 4095u, 4096u, 4111u, 32781u, 65535u}) {
    SCOPED_TRACE(n);
    for (const std::vector<Byte>& data :
         {Text(n), Random(n, static_cast<unsigned>(n)), std::vector<Byte>(n, 7)}) {
      std::vector<Byte> dest(n + LzrwOverrun + 1, 0xEE);
      const Integer size = LzrwCompress(data.data(), dest.data(), static_cast<Integer>(n));
      EXPECT_LE(size, static_cast<Integer>(n) + 1);
      dest.resize(static_cast<std::size_t>(size));
      EXPECT_EQ(Decompress(dest), data);
    }
  }
}

TEST(Lzrw, DamagedBlocksAreRefusedNotOverrun) {
  const std::vector<Byte> good = LzrwCompress(Text(3000));
  struct Case {
    const char* name;
    std::vector<Byte> block;
    Integer capacity;
  };
  const std::vector<Case> cases = {
      {"copy before the start", {0x40, 0x80, 0x00, 0x01, 0x00}, 100},
      {"run past the buffer", {0x40, 0x80, 0x00, 0x00, 0x0F, 0xFF, 0x41}, 100},
      {"unknown kind", {0x41, 0x00}, 100},
      {"empty", {}, 100},
      {"stored too long", {0x80, 1, 2, 3}, 2},
      {"block ends inside a copy", {0x40, 0x80, 0x00, 0x12}, 100},
      {"block ends inside a run", {0x40, 0x80, 0x00, 0x00, 0x00, 0x01}, 100},
      {"whole block into a short buffer", good, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Byte> out(static_cast<std::size_t>(c.capacity));
    EXPECT_THROW(LzrwDecompress(c.block.data(), static_cast<Integer>(c.block.size()), out.data(),
                                c.capacity),
                 EReadError);
  }
}

TEST(LzrwStream, BlocksRoundTripAndEmptyIsTheTotalAlone) {
  TStringStream empty(""), out;
  WriteCompressedBlocks(empty, out, 0);
  EXPECT_EQ(out.DataString(), std::string(4, '\0'));

  const std::vector<Byte> text = Text(100000);
  TStringStream src(std::string(text.begin(), text.end())), packed;
  UclWriteByte(packed, 0x5A);  // the stream need not start at 0
  WriteCompressedBlocks(src, packed, static_cast<Integer>(text.size()));
  UclWriteByte(packed, 0xA5);
  packed.Seek(1, soBeginning);
  const Integer total = UclReadInteger(packed);
  EXPECT_EQ(total + 4 + 2, static_cast<Integer>(packed.Size()));
  packed.Seek(1, soBeginning);
  TStringStream back;
  ReadCompressedBlocks(packed, back);
  EXPECT_TRUE(back.DataString() == std::string(text.begin(), text.end()));
  EXPECT_EQ(UclReadByte(packed), 0xA5);

  // A stream that ends early raises the stream's read error.
  TStringStream cut(packed.DataString().substr(1, 40));
  TStringStream sink;
  EXPECT_THROW(ReadCompressedBlocks(cut, sink), EReadError);
}

// Block sizes that disagree with the total, up to the largest a stream can
// give: refused as corrupt, never summed (the count would overflow).
TEST(LzrwStream, BlockSizesBeyondTheTotalAreRefused) {
  struct Case {
    const char* name;
    Integer total, size;
  };
  const Case cases[] = {
      {"largest size", 10, 0x7FFFFFFF},
      {"largest total and size", 0x7FFFFFFF, 0x7FFFFFFF},
      {"size past the total", 8, 100},
      {"total shorter than a size field", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TStringStream s;
    UclWriteInteger(s, c.total);
    UclWriteInteger(s, c.size);
    // A stored block as long as the size's low 16 bits say, so that only the
    // size check can stop the read.
    std::string block(static_cast<std::size_t>(c.size & 0xFFFF), '\0');
    if (!block.empty()) block[0] = static_cast<char>(0x80);
    s.WriteBuffer(block.data(), static_cast<Integer>(block.size()));
    s.Seek(0, soBeginning);
    TStringStream sink;
    EXPECT_THROW(ReadCompressedBlocks(s, sink), EReadError);
  }
}

TEST(UclTypedStreams, StringListsAndShortStringsReadBack) {
  TStringList list;
  list.SetText("first line\nsecond\n\nfourth after an empty one");
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    TStringStream s;
    UclWriteShortString(s, std::string(300, 'x'));
    UclWriteStringList(s, list, compressed);
    UclWriteInteger(s, -2);
    s.Seek(0, soBeginning);
    EXPECT_EQ(UclReadShortString(s), std::string(255, 'x'));
    TStringList back;
    UclReadStringList(s, back, compressed);
    EXPECT_TRUE(back.Equals(list));
    EXPECT_EQ(UclReadInteger(s), -2);
  }
}
