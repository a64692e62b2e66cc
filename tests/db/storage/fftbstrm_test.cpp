/*
 * Tests the chained-block stream that ffWriteStream and ffReadStream keep in a table file, and the
 * data dictionary stored through it. The fixture makes a table of 4096-byte blocks and wraps both
 * calls around a memory stream. Each test then writes strings and reads them back between Start
 * and Commit or Rollback, checking block headers, the free list, error codes and a reopen.
 */
#include "db/storage/fftbstrm.h"

#include <gtest/gtest.h>

#include "db/storage/fftbdict.h"
#include "table_fixture.h"

namespace {

class StreamTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    MakeTable("t", 4096, 20);
    Open();
  }
  // A first of 0 starts a new stream, and ffWriteStream sets first to the stream's first block;
  // any other value rewrites that stream in place.
  DWORD Write(const std::string& s, DWORD first = 0) {
    TMemoryStream m;
    m.WriteBuffer(s.data(), Integer(s.size()));
    ffWriteStream(fi_, &ti_, first, ffc_SigDictStream, first == 0, m);
    return first;
  }
  // The string is sized from what ffReadStream filled, and ReadBuffer is skipped for an empty
  // stream.
  std::string Read(DWORD first) {
    TMemoryStream m;
    ffReadStream(fi_, &ti_, first, m);
    std::string s(size_t(m.Size()), '\0');
    m.SetPosition(0);
    if (!s.empty()) m.ReadBuffer(s.data(), Integer(s.size()));
    return s;
  }
};

// 4064 bytes exactly fill one block after its 32-byte header (4096 - 32). One byte more spills
// into a second block, whose length field at 24 is 0 and whose field at 28 still names the first
// block.
TEST_F(StreamTest, BlockLayoutAndSizesAroundTheBlockBoundary) {
  Start();
  const std::string one(4064, 'a');
  const DWORD f1 = Write(one);
  EXPECT_EQ(HeaderDW(ffhdr::UsedBlocks), 2u);
  auto b = BlockCopy(f1);
  EXPECT_EQ(ffGetDW(b.data(), 0), 0x48534646u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 4), "FFSH");
  EXPECT_EQ(ffGetDW(b.data(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 8), f1);
  EXPECT_EQ(ffGetDW(b.data(), 12), 0u);
  EXPECT_EQ(ffGetDW(b.data(), 16), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 20), 4), "DICT");
  EXPECT_EQ(ffGetDW(b.data(), 24), 4064u);
  EXPECT_EQ(ffGetDW(b.data(), 28), f1);
  EXPECT_EQ(Read(f1), one);

  const std::string two = std::string(4064, 'b') + "c";
  const DWORD f2 = Write(two);
  auto first = BlockCopy(f2);
  // Offset 16 links to the next block, and in a chained stream's first block offset 4 holds the
  // same value.
  const DWORD second = ffGetDW(first.data(), 16);
  EXPECT_EQ(ffGetDW(first.data(), 4), second);
  auto s = BlockCopy(second);
  EXPECT_EQ(ffGetDW(s.data(), 24), 0u);
  EXPECT_EQ(ffGetDW(s.data(), 28), f2);
  EXPECT_EQ(s[32], 'c');
  EXPECT_EQ(s[33], 0);
  EXPECT_EQ(Read(f2), two);

  const DWORD empty = Write("");
  EXPECT_EQ(ffGetDW(BlockCopy(empty).data(), 24), 0u);
  EXPECT_EQ(Read(empty), "");
  Commit();
  Reopen();
  Start();
  EXPECT_EQ(Read(f2), two);
  Commit();
}

// 5000 bytes take two blocks. Shrinking the stream to one block frees the second once, so a
// further rewrite leaves the free count at 1.
TEST_F(StreamTest, RewritingFreesTheTailOnce) {
  Start();
  const DWORD f = Write(std::string(5000, 'x'));
  const DWORD second = ffGetDW(BlockCopy(f).data(), 16);
  Write("short", f);
  auto b = BlockCopy(f);
  EXPECT_EQ(ffGetDW(b.data(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 16), 0xFFFFFFFFu);
  EXPECT_EQ(HeaderDW(ffhdr::FreeBlocks), 1u);
  EXPECT_EQ(HeaderDW(ffhdr::FirstFreeBlock), second);
  Write("again", f);
  EXPECT_EQ(HeaderDW(ffhdr::FreeBlocks), 1u);
  EXPECT_EQ(Read(f), "again");
  Commit();
}

// A looping chain or an impossible length raises 64, while a block that starts no stream (99 or 0)
// raises 33. Rollback drops the damaged blocks.
TEST_F(StreamTest, CorruptChainsAreRefused) {
  Start();
  const DWORD f = Write(std::string(9000, 'x'));  // three blocks
  const DWORD second = ffGetDW(BlockCopy(f).data(), 16);
  {
    // The second block points back at itself.
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, second, &ti_, true, rel);
    ffPutDW(b, 16, second);
    rel(b);
  }
  EXPECT_EQ(CodeOf([&] { Read(f); }), 64);
  EXPECT_EQ(CodeOf([&] { Read(99); }), 33);
  EXPECT_EQ(CodeOf([&] { Read(0); }), 33);
  {
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, f, &ti_, true, rel);
    ffPutDW(b, 24, 0xFFFFFF00u);  // a length no chain of this file can hold
    rel(b);
  }
  EXPECT_EQ(CodeOf([&] { Read(f); }), 64);
  Rollback();
}

// Reading before any dictionary is written raises 329. A dictionary read back refuses new fields
// (328) until ClearReadOnly, though indexes may still be added.
TEST_F(StreamTest, DictionaryLivesInTheFile) {
  TffServerDataDict d(4096);
  d.AddField("ID", "", fftInt32, 0, 0, false, nullptr);
  d.AddField("Text", "", fftShortString, 40, 0, false, nullptr);
  Start();
  EXPECT_EQ(CodeOf([&] {
              TffServerDataDict r(4096);
              r.ReadFromFile(fi_, &ti_);
            }),
            329);
  d.WriteToFile(fi_, &ti_);
  const DWORD first = HeaderDW(ffhdr::DictBlock);
  EXPECT_NE(first, 0u);
  d.AddField("More", "", fftInt16, 0, 0, false, nullptr);
  d.WriteToFile(fi_, &ti_);
  EXPECT_EQ(HeaderDW(ffhdr::DictBlock), first) << "rewritten in place";
  Commit();
  Reopen();
  Start();
  TffServerDataDict r(4096);
  r.ReadFromFile(fi_, &ti_);
  EXPECT_EQ(r.FieldCount(), 3);
  EXPECT_TRUE(r.IsReadOnly());
  EXPECT_EQ(CodeOf([&] { r.AddField("X", "", fftInt8, 0, 0, false, nullptr); }), 328);
  TffFieldList fl{};
  TffFieldIHList hl{};
  r.AddIndex("ByID", "", 0, 1, fl, hl, false, true, false);  // allowed on an open table
  r.ClearReadOnly();
  r.AddField("X", "", fftInt8, 0, 0, false, nullptr);
  EXPECT_EQ(r.FieldCount(), 4);
  Commit();
}

}  // namespace
