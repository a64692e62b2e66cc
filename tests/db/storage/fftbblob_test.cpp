/*
 * Tests the table file's BLOB storage by creating, writing, reading, truncating and deleting
 * BLOBs, then checking both the API results and the raw bytes of table blocks. Every test runs
 * inside Start() and ends with CommitAll() or RollbackAll(), which close both the table
 * transaction and the BLOB resource manager. BLOBTest uses the current file version. OldBLOBTest
 * overrides Version() to exercise the older layout, including a BLOB whose segments are assembled
 * by hand.
 */
#include "db/storage/fftbblob.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "table_fixture.h"

namespace {

class BLOBTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    // A 4096-byte block size underlies every offset below: block N starts at N*4096, and the first
    // segment in a block sits 28 bytes in.
    MakeTable("t", 4096, 20, Version());
    Open();
  }
  virtual Integer Version() const { return ffcVersionNumber; }
  TffBaseBLOBEngine& Engine() { return TffBaseBLOBEngine::GetEngine(fi_); }
  void Write(const TffInt64& nr, DWORD offset, const std::string& s) {
    Engine().Write(fi_, &ti_, s.data(), DWORD(s.size()), offset, nr);
  }
  // The buffer is sized to count and then shrunk to the bytes actually returned, so a read past
  // the end yields a shorter or empty string. A nonzero engine result fails the test.
  std::string Read(const TffInt64& nr, DWORD offset, DWORD count) {
    std::string s(count, '\0');
    DWORD got = 0;
    EXPECT_EQ(Engine().Read(fi_, &ti_, got, s.data(), nullptr, nullptr, nr, count, offset), 0);
    s.resize(got);
    return s;
  }
  Integer Length(const TffInt64& nr) { return ffGetBLOBLength(fi_, &ti_, nr, nullptr, nullptr); }
  // The table transaction is committed before the BLOB manager's own commit.
  void CommitAll() {
    Commit();
    TffBaseBLOBResourceMgr::GetMgr(fi_).Commit();
  }
  void RollbackAll() {
    Rollback();
    TffBaseBLOBResourceMgr::GetMgr(fi_).Rollback();
  }
  // Assembles a little-endian 64-bit value from two DWORDs, e.g. bytes at off and off+4.
  UInt64 Q(const std::vector<Byte>& b, int off) {
    return UInt64(ffGetDW(b.data(), off)) | UInt64(ffGetDW(b.data(), off + 4)) << 32;
  }
  // Deterministic lowercase text: the same n and seed always give the same string, so later reads
  // can be compared against a regenerated copy.
  static std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (auto& c : s) c = char('a' + rng() % 26);
    return s;
  }
};

TEST_F(BLOBTest, NewBLOBHeaderAndTheRestOfItsBlockByteByByte) {
  Start();
  const TffInt64 nr = ffAddBLOB(fi_, &ti_);
  // The BLOB number is the file offset of its header segment: block 1 (4096) plus 28.
  EXPECT_EQ(nr.Value(), 4096u + 28);
  EXPECT_EQ(HeaderDW(ffhdr::BLOBCount), 1u);
  auto b = BlockCopy(1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 4), "FFBH");
  EXPECT_EQ(ffGetDW(b.data(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 8), 1u);
  EXPECT_EQ(ffGetDW(b.data(), 12), 0u);
  EXPECT_EQ(b[28], 'H');
  // Segment size is a little-endian 16-bit value at offset 2 of the segment.
  EXPECT_EQ(b[30] | b[31] << 8, 64);
  EXPECT_EQ(ffGetDW(b.data(), 28 + 4), 0u);
  EXPECT_EQ(ffGetDW(b.data(), 28 + 8), 0u);
  EXPECT_EQ(ffGetDW(b.data(), 28 + 12), 0xFFFFFFFFu);
  const int d = 28 + 64;
  EXPECT_EQ(b[d], 'D');
  // 3968 is the remainder of the block after the 64-byte header segment, and it is recorded as one
  // free segment that FirstDelBLOB and LastDelBLOB point to.
  EXPECT_EQ(b[d + 2] | b[d + 3] << 8, 3968);
  EXPECT_EQ(Q(b, d + 4), ~UInt64(0));
  EXPECT_EQ(Q(b, d + 12), ~UInt64(0));
  // Past its 20-byte segment header, the free space must be all zero.
  for (int i = d + 20; i < d + 3968; ++i) ASSERT_EQ(b[size_t(i)], 0);
  EXPECT_EQ(HeaderDW(ffhdr::FirstDelBLOB), 4096u + d);
  EXPECT_EQ(HeaderDW(ffhdr::LastDelBLOB), 4096u + d);
  CommitAll();
}

TEST_F(BLOBTest, SmallBLOBSegmentsInTheNewerLayout) {
  Start();
  const TffInt64 nr = ffAddBLOB(fi_, &ti_);
  const std::string data = Pattern(100, 1);
  Write(nr, 0, data);
  auto b = BlockCopy(1);
  // Header at 28, lookup at 92 (64 bytes), content at 156 (128 bytes).
  EXPECT_EQ(ffGetDW(b.data(), 28 + 4), 100u);
  EXPECT_EQ(ffGetDW(b.data(), 28 + 8), 1u);
  // The header now points at the lookup segment, and the segment count is 1.
  EXPECT_EQ(Q(b, 28 + 12), 4096u + 92);
  EXPECT_EQ(b[92], 'L');
  EXPECT_EQ(b[94] | b[95] << 8, 64);
  EXPECT_EQ(Q(b, 92 + 4), nr.Value());
  EXPECT_EQ(ffGetDW(b.data(), 92 + 12), 0xFFFFFFFFu);
  EXPECT_EQ(Q(b, 92 + 20), 4096u + 156);
  EXPECT_EQ(ffGetDW(b.data(), 92 + 28), 100u);
  EXPECT_EQ(b[156], 'C');
  // 100 data bytes plus the 20-byte segment header make 120, stored as a 128-byte segment.
  EXPECT_EQ(b[158] | b[159] << 8, 128);
  EXPECT_EQ(Q(b, 156 + 4), nr.Value());
  EXPECT_EQ(ffGetDW(b.data(), 156 + 12), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data() + 176), 100), data);
  EXPECT_EQ(b[284], 'D');
  // The free tail shrinks by 64 + 64 + 128 = 256 bytes.
  EXPECT_EQ(b[286] | b[287] << 8, 4032 - 256);
  EXPECT_EQ(Read(nr, 0, 1000), data);
  EXPECT_EQ(Read(nr, 90, 1000), data.substr(90));
  EXPECT_EQ(Read(nr, 100, 10), "");
  std::string list(200, '\0');
  TMemoryStream m;
  ffListBLOBSegments(fi_, &ti_, nr, m);
  list.resize(size_t(m.Size()));
  m.SetPosition(0);
  m.ReadBuffer(list.data(), Integer(list.size()));
  // 4124 and 4252 are the header and content offsets (4096+28, 4096+156). The listing ends with a
  // NUL byte.
  EXPECT_EQ(list, std::string("Segment list for BLOB 0:4124 \r\nSegment 1, 0:4252, Len 100\r\n") + '\0');
  CommitAll();
}

TEST_F(BLOBTest, NumbersAndOffsetsAreChecked) {
  Start();
  const TffInt64 nr = ffAddBLOB(fi_, &ti_);
  // Zero, a misaligned offset and an offset inside the block header are all rejected with the same
  // code.
  for (UInt64 bad : {UInt64(0), UInt64(4096 + 93), UInt64(4096 + 16)}) {
    EXPECT_EQ(CodeOf([&] { Length(TffInt64::From(bad)); }), 49) << bad;
  }
  EXPECT_EQ(CodeOf([&] { Length(TffInt64::From(9 * 4096 + 28)); }), 33);
  Write(nr, 0, "abc");
  Write(nr, 3, "def");
  EXPECT_EQ(Read(nr, 0, 10), "abcdef");
  // Length is 6, so writing at 7 would leave a gap.
  EXPECT_EQ(CodeOf([&] { Write(nr, 7, "x"); }), 53);
  EXPECT_EQ(CodeOf([&] { Engine().Write(fi_, &ti_, "x", 1, 0x7FFFFFFF, nr); }), 115);
  // Truncating beyond the current length (6) is also refused.
  EXPECT_EQ(CodeOf([&] { Engine().Truncate(fi_, &ti_, 7, nr); }), 52);
  // A content segment where a header should be.
  const TffInt64 content = TffInt64::From(4096u + 156);
  EXPECT_EQ(CodeOf([&] { Length(content); }), 51);
  ffDeleteBLOB(fi_, &ti_, nr);
  // After deletion, both lookup and a second delete report the same code.
  EXPECT_EQ(CodeOf([&] { Length(nr); }), 48);
  EXPECT_EQ(CodeOf([&] { ffDeleteBLOB(fi_, &ti_, nr); }), 48);
  EXPECT_EQ(HeaderDW(ffhdr::BLOBCount), 0u);
  RollbackAll();
}

TEST_F(BLOBTest, WriteReadTruncateAroundSegmentBoundariesAgainstAModel) {
  Start();
  const TffInt64 nr = ffAddBLOB(fi_, &ti_);
  std::string model;
  std::mt19937 rng(5);
  // 4012 is the data capacity of one full 4032-byte content segment after its 20-byte header.
  const DWORD cap = 4032 - 20;
  const std::vector<DWORD> sizes = {1, 63, 64, 100, cap - 1, cap, cap + 1, 2 * cap, 3 * cap + 7, 20000, 50000};
  for (DWORD n : sizes) {
    // Overwrite part and append.
    const DWORD at = model.empty() ? 0 : DWORD(rng() % (model.size() + 1));
    const std::string chunk = Pattern(n, n);
    Write(nr, at, chunk);
    if (at + chunk.size() > model.size()) model.resize(at + chunk.size());
    model.replace(at, chunk.size(), chunk);
    ASSERT_EQ(Length(nr), Integer(model.size()));
    ASSERT_EQ(Read(nr, 0, DWORD(model.size())), model);
    // Reads starting just before, at and after segment boundaries check that data joins correctly
    // across segments.
    for (DWORD off : {cap - 1, cap, cap + 1, 2 * cap}) {
      if (off < model.size()) {
        ASSERT_EQ(Read(nr, off, 300), model.substr(off, 300)) << off;
      }
    }
  }
  // Each cut is followed by a 3000-byte append, so truncation in the middle of a segment must
  // leave it writable from the new end.
  for (DWORD keep : {40000u, 3 * cap + 1, 2 * cap, cap + 1, cap, 5u}) {
    Engine().Truncate(fi_, &ti_, keep, nr);
    model.resize(keep);
    ASSERT_EQ(Length(nr), Integer(keep));
    ASSERT_EQ(Read(nr, 0, 100000), model);
    const std::string more = Pattern(3000, keep);
    Write(nr, keep, more);  // grows again from the cut
    model += more;
    ASSERT_EQ(Read(nr, 0, 100000), model);
  }
  Engine().Truncate(fi_, &ti_, 0, nr);
  EXPECT_EQ(Length(nr), 0);
  TMemoryStream m;
  ffListBLOBSegments(fi_, &ti_, nr, m);
  // sizeof counts the trailing NUL, matching the NUL that ends listings.
  EXPECT_EQ(m.Size(), Int64(sizeof("BLOB has been truncated to length zero.")));
  CommitAll();
  Reopen();
  Start();
  EXPECT_EQ(Length(nr), 0);
  // Only after reopening is the zero-length BLOB released by ffFreeEmptyBLOB.
  EXPECT_TRUE(ffFreeEmptyBLOB(fi_, &ti_, nr));
  CommitAll();
}

TEST_F(BLOBTest, FreedSegmentsAreReusedOnlyAfterCommit) {
  Start();
  const TffInt64 a = ffAddBLOB(fi_, &ti_);
  Write(a, 0, Pattern(10000, 1));
  CommitAll();
  const DWORD used = HeaderDW(ffhdr::UsedBlocks);
  Start();
  ffDeleteBLOB(fi_, &ti_, a);
  // A rolled-back delete must leave the committed data readable.
  RollbackAll();
  Start();
  EXPECT_EQ(Read(a, 0, 10000), Pattern(10000, 1)) << "rolled back";
  const size_t availBefore = TffBaseBLOBResourceMgr::GetMgr(fi_).AvailableCount();
  ffDeleteBLOB(fi_, &ti_, a);
  CommitAll();
  // Segments freed by a committed delete join the manager's available pool.
  EXPECT_GT(TffBaseBLOBResourceMgr::GetMgr(fi_).AvailableCount(), availBefore);
  Start();
  const TffInt64 b = ffAddBLOB(fi_, &ti_);
  Write(b, 0, Pattern(9000, 2));
  // The 9000-byte BLOB fits in the space the 10000-byte one released, so no block is added.
  EXPECT_EQ(HeaderDW(ffhdr::UsedBlocks), used) << "space of the deleted BLOB reused";
  EXPECT_EQ(Read(b, 0, 9000), Pattern(9000, 2));
  TMemoryStream mem, disk;
  // Lists free segments first from memory (true) and then from disk (false).
  TffBaseBLOBResourceMgr::GetMgr(fi_).ListFreeSegments(fi_, &ti_, true, mem);
  TffBaseBLOBResourceMgr::GetMgr(fi_).ListFreeSegments(fi_, &ti_, false, disk);
  EXPECT_GT(mem.Size(), 20);
  EXPECT_GT(disk.Size(), 1);
  CommitAll();
}

TEST_F(BLOBTest, FileBLOBsReadOnlyInsideTheFolder) {
  {
    std::ofstream(Path("notes.txt")) << "outside world";
  }
  std::ofstream("/tmp/qv_outside_blob.txt") << "secret";
  Start();
  const TffInt64 inside = ffAddFileBLOB(fi_, &ti_, "notes.txt");
  // 13 is the length of "outside world", and reading from 8 returns its last word.
  EXPECT_EQ(Length(inside), 13);
  EXPECT_EQ(Read(inside, 8, 100), "world");
  std::string name;
  EXPECT_TRUE(ffGetFileBLOBName(fi_, &ti_, inside, name));
  EXPECT_EQ(name, "notes.txt");
  // File BLOBs cannot be written.
  EXPECT_EQ(CodeOf([&] { Write(inside, 0, "x"); }), 54);
  // An absolute path, a parent-relative path and a missing name are all accepted when added, but
  // reading them fails and delivers no bytes.
  for (const char* bad : {"/tmp/qv_outside_blob.txt", "../qv_outside_blob.txt", "missing.txt"}) {
    const TffInt64 out = ffAddFileBLOB(fi_, &ti_, bad);
    std::string buf(10, '\0');
    DWORD got = 0;
    EXPECT_EQ(Engine().Read(fi_, &ti_, got, buf.data(), nullptr, nullptr, out, 10, 0), DBIERR_FF_FileBLOBOpen) << bad;
    EXPECT_EQ(got, 0u);
  }
  CommitAll();
  std::remove("/tmp/qv_outside_blob.txt");
}

class OldBLOBTest : public BLOBTest {
 protected:
  Integer Version() const override { return 21000; }
};

TEST_F(OldBLOBTest, WriteReadTruncateInTheOlderLayout) {
  Start();
  const TffInt64 nr = ffAddBLOB(fi_, &ti_);
  std::string model;
  const DWORD cap = 4032 - 20;
  // Each chunk is appended, so the BLOB grows across many segments, ending at over 200 KB.
  for (DWORD n : {10u, cap - 10, 25u, 3 * cap, 700u * 1u, 200000u}) {
    const std::string chunk = Pattern(n, n);
    Write(nr, DWORD(model.size()), chunk);
    model += chunk;
    ASSERT_EQ(Read(nr, 0, DWORD(model.size())), model);
    ASSERT_EQ(Length(nr), Integer(model.size()));
  }
  Write(nr, 5, "OVERWRITE");
  model.replace(5, 9, "OVERWRITE");
  EXPECT_EQ(Read(nr, 0, DWORD(model.size())), model);
  for (DWORD keep : {100000u, 2 * cap, cap + 3, 7u}) {
    Engine().Truncate(fi_, &ti_, keep, nr);
    model.resize(keep);
    ASSERT_EQ(Read(nr, 0, 300000), model);
  }
  CommitAll();
}

TEST_F(OldBLOBTest, ReadsABLOBBuiltByHand) {
  // Block 1: header at 28, lookup at 92, first content segment (full, 4032)
  // would not fit beside them, so contents live in blocks 2 and 3.
  Start();
  TffReleaseMethod r1, r2, r3;
  PffBlock b1 = AllocateTableBlock(fi_, &ti_, r1);
  PffBlock b2 = AllocateTableBlock(fi_, &ti_, r2);
  PffBlock b3 = AllocateTableBlock(fi_, &ti_, r3);
  for (PffBlock b : {b1, b2, b3}) {
    // Blocks get the same signature and 0xFFFFFFFF at offset 4 that a fresh BLOB block carries.
    ffPutDW(b, 0, ffc_SigBLOBBlock);
    ffPutDW(b, 4, 0xFFFFFFFF);
  }
  const DWORD cap = 4012;
  const std::string first = Pattern(cap, 1), second = Pattern(500, 2);
  // Writes a segment header: kind byte, a zero byte, then a little-endian 16-bit size.
  auto seg = [](PffBlock b, int off, char kind, Word size) {
    b[off] = Byte(kind);
    b[off + 1] = 0;
    b[off + 2] = Byte(size);
    b[off + 3] = Byte(size >> 8);
  };
  auto putQ = [](PffBlock b, int off, UInt64 v) {
    ffPutDW(b, off, DWORD(v));
    ffPutDW(b, off + 4, DWORD(v >> 32));
  };
  const UInt64 hdr = 4096 + 28, look = 4096 + 92, c1 = 2 * 4096 + 28, c2 = 3 * 4096 + 28;
  seg(b1, 28, 'H', 64);
  // Header fields: total length 4512, two segments, and the lookup offset.
  ffPutDW(b1, 28 + 4, cap + 500);
  ffPutDW(b1, 28 + 8, 2);
  putQ(b1, 28 + 12, look);
  seg(b1, 92, 'L', 64);
  putQ(b1, 92 + 4, hdr);
  putQ(b1, 92 + 12, ~UInt64(0));
  // Lookup entries start 20 bytes in and take 12 bytes each: an 8-byte segment offset and a 4-byte
  // data length.
  putQ(b1, 92 + 20, c1);
  ffPutDW(b1, 92 + 28, cap);
  putQ(b1, 92 + 32, c2);
  ffPutDW(b1, 92 + 40, 500);
  std::memset(b1 + 92 + 44, 0x46, 12);  // an empty third entry as a new block leaves it
  seg(b2, 28, 'C', 4032);
  putQ(b2, 28 + 4, hdr);
  // Each content segment's next pointer at +12 chains it to the following one. ~0 in block 3 ends
  // the chain, and data begins at +48, i.e. 28 + 20.
  putQ(b2, 28 + 12, c2);
  std::memcpy(b2 + 48, first.data(), cap);
  // 500 bytes plus the 20-byte header make 520, stored as a 576-byte segment.
  seg(b3, 28, 'C', 576);
  putQ(b3, 28 + 4, hdr);
  putQ(b3, 28 + 12, ~UInt64(0));
  std::memcpy(b3 + 48, second.data(), 500);
  // The release methods hand the filled blocks back before any read.
  r1(b1);
  r2(b2);
  r3(b3);
  const TffInt64 nr = TffInt64::From(hdr);
  EXPECT_EQ(Length(nr), Integer(cap + 500));
  EXPECT_EQ(Read(nr, 0, cap + 500), first + second);
  // This read straddles both segments: 3 bytes from the first and 7 from the second.
  EXPECT_EQ(Read(nr, cap - 3, 10), first.substr(cap - 3) + second.substr(0, 7));
  EXPECT_EQ(Read(nr, cap, 5), second.substr(0, 5));
  CommitAll();
}

}  // namespace
