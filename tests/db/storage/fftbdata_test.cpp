/*
 * Drives record storage in table data blocks through the TableFileTest fixture: adding, deleting,
 * reading, updating and walking records. Results are checked against raw block bytes, header
 * counters and an ordered model. Deleted slots form a chain whose head is kept in the file header,
 * and adding reuses the newest entry of that chain first. TffRecordScan holds one block between
 * steps and must show changes made between steps as a fresh ffGetNextRecord would. A second group
 * builds a table with a dictionary, an index and a BLOB, damages its file at random and requires
 * each operation to work or raise a database error.
 */
#include "db/storage/fftbdata.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "db/storage/fftbblob.h"
#include "db/storage/fftbdict.h"
#include "db/storage/fftbindx.h"
#include "table_fixture.h"

namespace {

class RecordTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    MakeTable("t", 4096, kRecLen);
    Open();
  }
  // The first slot starts at byte 32: 32 + 40 * 100 = 4032 fits in 4096, while a 41st slot would
  // end at 4132.
  static constexpr DWORD kRecLen = 99;  // slot 100: 40 records per block
  std::vector<Byte> Rec(Byte v) { return std::vector<Byte>(kRecLen, v); }
  // The returned reference is a file offset: block number times 4096 plus the slot's byte offset.
  UInt64 Add(Byte v) { return ffAddRecord(fi_, &ti_, Rec(v).data()).Value(); }
};

TEST_F(RecordTest, FirstRecordsAndTheDeletedChainByteByByte) {
  Start();
  const UInt64 r1 = Add(0x11);
  EXPECT_EQ(r1, 1u * 4096 + 32) << "the first data block is block 1 in a fresh file";
  const UInt64 r2 = Add(0x22);
  // Slots are 100 bytes: a flag byte, then the 99 record bytes, as bytes 32 and 33 show.
  EXPECT_EQ(r2, r1 + 100);
  EXPECT_EQ(HeaderDW(ffhdr::RecordCount), 2u);
  // 40 slots less the 2 in use gives 38: a new data block is formatted with all its slots on the
  // deleted chain.
  EXPECT_EQ(HeaderDW(ffhdr::DelRecCount), 38u);
  EXPECT_EQ(HeaderDW(ffhdr::FirstDataBlock), 1u);
  EXPECT_EQ(HeaderDW(ffhdr::LastDataBlock), 1u);

  // Offset 16 holds the slot count 40 and offset 20 the record length 99. Offset 24 is the link
  // that the looping-chain case rewrites; it is all ones in the only block.
  auto b = BlockCopy(1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 4), "FFDH");
  EXPECT_EQ(ffGetDW(b.data(), 4), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 8), 1u);
  EXPECT_EQ(ffGetDW(b.data(), 12), 0u);
  EXPECT_EQ(ffGetDW(b.data(), 16), 40u);
  EXPECT_EQ(ffGetDW(b.data(), 20), 99u);
  EXPECT_EQ(ffGetDW(b.data(), 24), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 28), 0xFFFFFFFFu);
  // Flag byte 0 marks a live slot; byte 132 is the flag of slot 1.
  EXPECT_EQ(b[32], 0);
  EXPECT_EQ(b[33], 0x11);
  EXPECT_EQ(b[132], 0);
  // Slot 2 heads the free chain and links to slot 3; the last slot ends it.
  EXPECT_EQ(HeaderDW(ffhdr::FirstDelRecord), 4096u + 232);
  // Flag 0xFF marks a deleted slot. The next eight bytes link to the next free slot, low half at
  // flag + 1 and high half at flag + 5; all ones in both halves ends the chain.
  EXPECT_EQ(b[232], 0xFF);
  EXPECT_EQ(ffGetDW(b.data(), 233), 4096u + 332);
  EXPECT_EQ(ffGetDW(b.data(), 237), 0u);
  // 32 + 39 * 100 = 3932 is the flag byte of the last slot, number 39.
  EXPECT_EQ(ffGetDW(b.data(), 32 + 39 * 100 + 1), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(b.data(), 32 + 39 * 100 + 5), 0xFFFFFFFFu);

  // Deleting pushes the slot onto the front of the chain, so it links to the former head at slot
  // 2.
  ffDeleteRecord(fi_, &ti_, TffInt64::From(r2));
  b = BlockCopy(1);
  EXPECT_EQ(b[132], 0xFF);
  EXPECT_EQ(ffGetDW(b.data(), 133), 4096u + 232) << "links to the old head";
  // 132 + 1 flag byte + 8 link bytes = 141, so zeroing runs from 141 up to the next slot's flag at
  // 232.
  for (int i = 141; i < 232; ++i) ASSERT_EQ(b[size_t(i)], 0) << "record bytes behind the link are zeroed";
  EXPECT_EQ(HeaderDW(ffhdr::FirstDelRecord), r2);
  EXPECT_EQ(HeaderDW(ffhdr::RecordCount), 1u);
  EXPECT_EQ(HeaderDW(ffhdr::DelRecCount), 39u);
  EXPECT_EQ(Add(0x33), r2) << "last deleted, first reused";
  Commit();
}

TEST_F(RecordTest, BadReferencesAndDeletedRecords) {
  Start();
  const UInt64 r1 = Add(1);
  Byte buf[kRecLen];
  // r1 + 1 is not on a slot boundary. References into block 0 or past the file's end give 33;
  // misaligned references and 0 give 36.
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(r1 + 1), buf); }), 36);
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(32), buf); }), 33);
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(9 * 4096 + 32), buf); }), 33);
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(0), buf); }), 36);
  // A well-formed reference past the block's slots.
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(4096 + 32 + 40 * 100), buf); }), 36);
  // Once deleted, the slot refuses a second delete, a read and an update alike with 35.
  ffDeleteRecord(fi_, &ti_, TffInt64::From(r1));
  EXPECT_EQ(CodeOf([&] { ffDeleteRecord(fi_, &ti_, TffInt64::From(r1)); }), 35);
  EXPECT_EQ(CodeOf([&] { ffReadRecord(fi_, &ti_, TffInt64::From(r1), buf); }), 35);
  EXPECT_EQ(CodeOf([&] { ffUpdateRecord(fi_, &ti_, TffInt64::From(r1), buf); }), 35);
  // Block 1 is a data block, so reading it as a stream gives 64.
  EXPECT_EQ(CodeOf([&] { ffReadStream(fi_, &ti_, 1, *std::make_unique<TMemoryStream>()); }), 64)
      << "a data block is no stream block";
  Rollback();
}

TEST_F(RecordTest, WalksInPhysicalOrderAcrossBlocksAgainstAModel) {
  Start();
  // Reference 0 starts a walk at the beginning; 0 returned means no record, here because the table
  // is empty.
  EXPECT_EQ(ffGetNextRecord(fi_, &ti_, TffInt64{}, nullptr).Value(), 0u);
  std::map<UInt64, Byte> model;
  // A fixed seed makes the deleted picks the same on every run.
  std::mt19937 rng(7);
  for (int i = 0; i < 150; ++i) {
    const Byte v = Byte(i);
    model[Add(v)] = v;
  }
  // 150 records at 40 per block fill blocks 1 to 3 and put 30 in block 4.
  EXPECT_EQ(HeaderDW(ffhdr::LastDataBlock), 4u);
  for (int i = 0; i < 60; ++i) {
    auto it = std::next(model.begin(), long(rng() % model.size()));
    ffDeleteRecord(fi_, &ti_, TffInt64::From(it->first));
    model.erase(it);
  }
  Commit();
  Reopen();
  Start();
  std::vector<Byte> buf(kRecLen);
  // Forward.
  UInt64 r = 0;
  // References are file offsets, so the map's key order is the physical order the walk must
  // follow; reference 0 starts the walk and a returned 0 ends it.
  auto it = model.begin();
  while ((r = ffGetNextRecord(fi_, &ti_, TffInt64::From(r), buf.data()).Value()) != 0) {
    ASSERT_NE(it, model.end());
    EXPECT_EQ(r, it->first);
    EXPECT_EQ(buf[0], it->second);
    ++it;
  }
  EXPECT_EQ(it, model.end());
  // Backward.
  auto rit = model.rbegin();
  // r is 0 after the forward loop, so the backward walk starts from the end.
  while ((r = ffGetPriorRecord(fi_, &ti_, TffInt64::From(r), buf.data()).Value()) != 0) {
    ASSERT_NE(rit, model.rend());
    EXPECT_EQ(r, rit->first);
    ++rit;
  }
  EXPECT_EQ(rit, model.rend());
  TffRecordInfo info;
  ffGetRecordInfo(fi_, &ti_, info);
  EXPECT_EQ(info.riRecCount, Integer(model.size()));
  // 4 blocks of 40 slots give 160 slots; every slot not in the model is on the deleted chain.
  EXPECT_EQ(info.riDelRecCount, 160 - Integer(model.size()));
  EXPECT_EQ(info.riRecsPerBlock, 40);
  // Update keeps the reference.
  const UInt64 first = model.begin()->first;
  // An update rewrites the slot in place, so the same reference reads back the new bytes.
  ffUpdateRecord(fi_, &ti_, TffInt64::From(first), Rec(0xEE).data());
  ffReadRecord(fi_, &ti_, TffInt64::From(first), buf.data());
  EXPECT_EQ(buf[98], 0xEE);
  Commit();
}

TEST_F(RecordTest, ABlockOfDeletedSlotsIsScannedToTheEnd) {
  Start();
  std::vector<UInt64> refs;
  for (int i = 0; i < 3; ++i) refs.push_back(Add(Byte(i)));
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[0]));
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[1]));
  // Slots 0 and 1 are deleted, so the walk must pass over them inside the block to reach the third
  // record.
  EXPECT_EQ(ffGetNextRecord(fi_, &ti_, TffInt64{}, nullptr).Value(), refs[2]);
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[2]));
  // With every slot deleted the walk scans the block to its end and reports 0 in both directions.
  EXPECT_EQ(ffGetNextRecord(fi_, &ti_, TffInt64{}, nullptr).Value(), 0u);
  std::vector<Byte> buf(kRecLen);
  EXPECT_EQ(ffGetPriorRecord(fi_, &ti_, TffInt64{}, buf.data()).Value(), 0u);
  Rollback();
}

TEST_F(RecordTest, ALoopingBlockChainEnds) {
  Start();
  std::vector<UInt64> refs;
  // Block 1 takes refs 0 to 39 and block 2 takes refs[40]. After the deletes, block 1 holds only
  // refs[0] and block 2 holds no live record.
  for (int i = 0; i < 41; ++i) refs.push_back(Add(1));  // two data blocks
  for (int i = 1; i < 41; ++i) ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[size_t(i)]));
  {
    TffReleaseMethod rel;
    // The release method that ReadTableBlock fills in gives the block back after the poke.
    PffBlock b = ReadTableBlock(fi_, 2, &ti_, true, rel);
    ffPutDW(b, 24, 1);  // block 2 leads back to block 1
    rel(b);
  }
  const Integer code = CodeOf([&] {
    UInt64 r = 0;
    for (int i = 0; i < 10; ++i) r = ffGetNextRecord(fi_, &ti_, TffInt64::From(r), nullptr).Value();
  });
  // The walk goes 1, 2, back to 1 and must stop with 37 within the ten steps rather than circle.
  EXPECT_EQ(code, 37);
  Rollback();
}

// A scan holds its block between steps; what happens to the table in
// between must show exactly as a fresh ffGetNextRecord would show it.
class RecordScanTest : public RecordTest {
 protected:
  // 45 committed records, two data blocks; record i holds the byte i.
  std::vector<UInt64> Fill() {
    // Block 1 takes records 0 to 39 and block 2 takes 40 to 44.
    Start();
    std::vector<UInt64> refs;
    for (int i = 0; i < 45; ++i) refs.push_back(Add(Byte(i)));
    Commit();
    return refs;
  }
  // The rest of a scan as (reference, first byte) pairs.
  static std::vector<std::pair<UInt64, Byte>> Rest(TffRecordScan& scan) {
    // Collects steps until Next returns 0, the end of the scan.
    std::vector<std::pair<UInt64, Byte>> out;
    Byte buf[kRecLen];
    for (UInt64 r; (r = scan.Next(buf).Value()) != 0;) out.emplace_back(r, buf[0]);
    return out;
  }
};

TEST_F(RecordScanTest, SeesTheTransactionsOwnChangesBetweenSteps) {
  const auto refs = Fill();
  Start();
  TffRecordScan scan(fi_, &ti_);
  Byte buf[kRecLen];
  // The first step holds block 1 as committed, before this transaction changed anything.
  ASSERT_EQ(scan.Next(buf).Value(), refs[0]);
  // The held images are the committed ones; these changes make copies.
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[1]));
  // refs[1] was deleted after the scan stood on refs[0], so the next step skips it and lands on
  // the updated refs[2].
  ffUpdateRecord(fi_, &ti_, TffInt64::From(refs[2]), Rec(0xEE).data());
  ASSERT_EQ(scan.Next(buf).Value(), refs[2]);
  EXPECT_EQ(buf[0], 0xEE);
  // Now the scan holds the copy itself: changes in place and a reused slot.
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[3]));
  // refs[39] is now the chain's head, so the Add just below takes its slot back; refs[3] stays
  // deleted and drops out of the expected list.
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[39]));
  EXPECT_EQ(Add(0x77), refs[39]);
  ffUpdateRecord(fi_, &ti_, TffInt64::From(refs[4]), Rec(0xDD).data());
  // Deleting 40 to 43 leaves refs[44] as the only live record in block 2.
  for (int i = 40; i < 44; ++i) ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[size_t(i)]));
  std::vector<std::pair<UInt64, Byte>> want{{refs[4], 0xDD}};
  for (int i = 5; i < 39; ++i) want.emplace_back(refs[size_t(i)], Byte(i));
  want.emplace_back(refs[39], 0x77);
  want.emplace_back(refs[44], 44);
  EXPECT_EQ(Rest(scan), want);
  // After its end a scan starts over, and backward it mirrors the walk.
  EXPECT_EQ(scan.Next(nullptr).Value(), refs[0]);
  // A zero position makes Prior start from the last record.
  scan.SetPosition(TffInt64{});
  EXPECT_EQ(scan.Prior(buf).Value(), refs[44]);
  EXPECT_EQ(scan.Prior(buf).Value(), refs[39]);
  EXPECT_EQ(buf[0], 0x77);
  Rollback();
}

TEST_F(RecordScanTest, SurvivesARollbackAndAnotherTransactionsCommit) {
  const auto refs = Fill();
  Start();
  ffUpdateRecord(fi_, &ti_, TffInt64::From(refs[1]), Rec(0xEE).data());
  {
    TffRecordScan scan(fi_, &ti_);
    ASSERT_EQ(scan.Next(nullptr).Value(), refs[0]);  // holds the copy
    // Rollback frees the transaction's copy of block 1 while the scan still holds it; the next
    // step must reread it.
    Rollback();                                      // which is freed here
    Byte buf[kRecLen];
    ASSERT_EQ(scan.Next(buf).Value(), refs[1]);
    EXPECT_EQ(buf[0], 1) << "the rolled-back change is gone";
  }
  // A reader outside any transaction, and a writer committing between steps:
  // the committed image the reader holds is replaced and freed.
  TffTransInfo read{nullptr, lm_.get()};
  TffRecordScan scan(fi_, &read);
  ASSERT_EQ(scan.Next(nullptr).Value(), refs[0]);
  Start();
  ffUpdateRecord(fi_, &ti_, TffInt64::From(refs[1]), Rec(0xAB).data());
  ffDeleteRecord(fi_, &ti_, TffInt64::From(refs[2]));
  Byte buf[kRecLen];
  ASSERT_EQ(scan.Next(buf).Value(), refs[1]);
  // The writer has not committed, so the reader still sees the committed byte 1.
  EXPECT_EQ(buf[0], 1) << "not committed yet";
  Commit();
  // The committed delete of refs[2] is visible at the next step, which moves from refs[1] to
  // refs[3].
  ASSERT_EQ(scan.Next(buf).Value(), refs[3]) << "the committed delete";
  scan.SetPosition(TffInt64::From(refs[0]));
  ASSERT_EQ(scan.Next(buf).Value(), refs[1]);
  EXPECT_EQ(buf[0], 0xAB);
  // refs[3] to refs[44] remain: 42 records.
  EXPECT_EQ(Rest(scan).size(), 42u);
}

TEST_F(RecordScanTest, HoldsOnlyItsCurrentBlockAndGivesItBackOnEveryPath) {
  const auto refs = Fill();
  auto trimmedPages = [&] {
    // Dropping the RAM limit to 0 leaves only the pages still held; counting them, then restoring
    // the limit, shows what the scan holds.
    bm_->SetMaxRAMBytesForTests(0);
    const Integer n = bm_->PageCount();
    bm_->SetMaxRAM(10);
    return n;
  };
  TffTransInfo read{nullptr, lm_.get()};
  {
    TffRecordScan scan(fi_, &read);
    ASSERT_EQ(scan.Next(nullptr).Value(), refs[0]);
    EXPECT_EQ(trimmedPages(), 2) << "the header and the held block 1 stay";
    // 40 more steps reach refs[40], the first record in block 2.
    for (int i = 1; i <= 40; ++i) ASSERT_EQ(scan.Next(nullptr).Value(), refs[size_t(i)]);
    EXPECT_EQ(trimmedPages(), 2) << "block 1 given back at the block change";
    EXPECT_EQ(Rest(scan).size(), 4u);
    EXPECT_EQ(trimmedPages(), 1) << "everything given back at the end";
    // Starting over holds block 1 again; leaving the scope must give it back.
    ASSERT_EQ(scan.Next(nullptr).Value(), refs[0]);
  }
  EXPECT_EQ(trimmedPages(), 1) << "given back when the scan goes";
  // A damaged chain raises inside a step; nothing stays held.
  Start();
  {
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, 2, &ti_, true, rel);
    // Block 2's back link no longer names block 1, so the step that crosses into block 2 raises
    // 37.
    ffPutDW(b, ffdata::PrevDataBlock, 7);
    rel(b);
  }
  TffRecordScan scan(fi_, &ti_, TffInt64::From(refs[38]));
  ASSERT_EQ(scan.Next(nullptr).Value(), refs[39]);
  EXPECT_EQ(CodeOf([&] { scan.Next(nullptr); }), 37);
  Rollback();
  // After the raise and the rollback only the header page is held.
  EXPECT_EQ(trimmedPages(), 1);
}

TEST_F(RecordTest, AutoIncrementCounter) {
  Start();
  // The counter starts at 0 and each ffNextAutoIncValue returns one more than the last value.
  EXPECT_EQ(ffGetAutoIncValue(fi_, &ti_), 0u);
  EXPECT_EQ(ffNextAutoIncValue(fi_, &ti_), 1u);
  EXPECT_EQ(ffNextAutoIncValue(fi_, &ti_), 2u);
  ffSetAutoIncValue(fi_, &ti_, 100);
  // ffSetAutoIncValue sets the last value given, so the next call returns 101.
  EXPECT_EQ(ffNextAutoIncValue(fi_, &ti_), 101u);
  Rollback();
  Start();
  EXPECT_EQ(ffGetAutoIncValue(fi_, &ti_), 0u) << "rolled back";
  Rollback();
}

}  // namespace

// A table with records, an index, a BLOB and its dictionary, damaged at
// random and walked: every operation either works or raises a database
// error; none may crash or run on without end.
namespace {

class CorruptTableTest : public TableFileTest {
 protected:
  static constexpr DWORD kRecLen = 20;
  void Build() {
    MakeTable("t", 4096, kRecLen);
    Open();
    Start();
    // Field K is a 32-bit integer and field B a BLOB; index 1 takes 8-byte keys without
    // duplicates.
    TffServerDataDict d(4096);
    d.AddField("K", "", fftInt32, 0, 0, false, nullptr);
    d.AddField("B", "", fftBLOB, 0, 0, false, nullptr);
    d.WriteToFile(fi_, &ti_);
    ffCreateIndexHeader(fi_, &ti_);
    ffAddIndexToHeader(fi_, &ti_, 1, false, false, 8);
    Kid();
    for (DWORD i = 0; i < 300; ++i) {
      std::vector<Byte> rec(kRecLen, Byte(i));
      const TffInt64 ref = ffAddRecord(fi_, &ti_, rec.data());
      // Bytes 2 and 3 hold i big-endian, so byte order is number order for all 300 keys.
      Byte key[8] = {0, 0, Byte(i >> 8), Byte(i), 0, 0, 0, 0};
      ffInsertKey(kid_, ref, &ti_, key);
    }
    blob_ = ffAddBLOB(fi_, &ti_);
    std::string data(20000, 'x');
    TffBaseBLOBEngine::GetEngine(fi_).Write(fi_, &ti_, data.data(), DWORD(data.size()), 0, blob_);
    Commit();
    // The BLOB resource manager is committed apart from the table transaction.
    TffBaseBLOBResourceMgr::GetMgr(fi_).Commit();
    Close();
  }
  void Kid() {
    kid_.kidFI = fi_;
    kid_.kidIndex = 1;
    kid_.kidCompare = ffCompareByteKeys;
    kid_.kidCompareData.cdKeyLen = 8;
  }
  // Walks everything; true when some step raised a database error.
  bool Walk() {
    // Only EffException and EReadError count as noticed damage; any other exception escapes and
    // fails the run.
    bool raised = false;
    auto guard = [&](const std::function<void()>& f) {
      try {
        f();
      } catch (const EffException&) {
        raised = true;
      } catch (const EReadError&) {
        raised = true;
      }
    };
    guard([&] {
      TffServerDataDict d(4096);
      d.ReadFromFile(fi_, &ti_);
    });
    guard([&] {
      UInt64 r = 0;
      std::vector<Byte> buf(kRecLen);
      // The 2000-step cap ends a walk that a damaged chain would otherwise keep going.
      for (int i = 0; i < 2000; ++i) {
        r = ffGetNextRecord(fi_, &ti_, TffInt64::From(r), buf.data()).Value();
        if (r == 0) break;
      }
    });
    guard([&] {
      TffKeyPath path;
      ffSetKeyPathToBOF(path);
      TffInt64 ref{};
      Byte key[8] = {};
      for (int i = 0; i < 2000 && ffNextKey(kid_, ref, &ti_, path, key); ++i) {
      }
      Byte k2[8] = {0, 0, 0, 77, 0, 0, 0, 0};
      ffFindKey(kid_, ref, &ti_, skaGreaterEqual, path, k2);
      bool changed;
      Byte k3[8] = {0, 0, 0, 78, 0, 0, 0, 0};
      ffDeleteKey(kid_, &ti_, k3, ref, changed);
      // Inserting also runs on the damaged tree, with an arbitrary reference to block 1, slot 0.
      ffInsertKey(kid_, TffInt64::From(4096 + 32), &ti_, k3);
    });
    guard([&] {
      std::string out(30000, '\0');
      DWORD got = 0;
      TffBaseBLOBEngine::GetEngine(fi_).Read(fi_, &ti_, got, out.data(), nullptr, nullptr, blob_, 30000, 0);
      TffBaseBLOBEngine::GetEngine(fi_).Write(fi_, &ti_, "abc", 3, 100, blob_);
      TffBaseBLOBEngine::GetEngine(fi_).Truncate(fi_, &ti_, 5000, blob_);
    });
    guard([&] {
      std::vector<Byte> rec(kRecLen, 1);
      ffAddRecord(fi_, &ti_, rec.data());
    });
    return raised;
  }
  TffKeyIndexData kid_;
  TffInt64 blob_;
};

TEST_F(CorruptTableTest, RandomDamageNeverCrashes) {
  Build();
  const std::vector<Byte> good = ReadAll("t.FF2");
  const size_t blocks = good.size() / 4096;
  ASSERT_GE(blocks, 8u);
  std::mt19937 rng(99);
  int raised = 0;
  for (int round = 0; round < 150; ++round) {
    std::vector<Byte> bad = good;
    const int hits = 1 + int(rng() % 6);
    for (int h = 0; h < hits; ++h) {
      // Block 0 is never hit, so every round opens a file whose header is intact.
      const size_t block = 1 + rng() % (blocks - 1);
      // Mostly the structural first bytes of a block or segment area.
      const size_t off = (rng() % 3 == 0) ? rng() % 4096 : rng() % 160;
      bad[block * 4096 + off] = Byte(rng());
      // One hit in four also writes an aligned four-byte value below blocks + 3. Such a value
      // reads as a block number that is in range or just past the end.
      if (rng() % 4 == 0) {
        const DWORD v = DWORD(rng() % (blocks + 3));
        std::memcpy(&bad[block * 4096 + (off & ~size_t(3))], &v, 4);
      }
    }
    WriteFileAtomically(Path("t.FF2"), std::string(reinterpret_cast<char*>(bad.data()), bad.size()));
    Open();
    Kid();
    Start();
    if (Walk()) ++raised;
    Rollback();
    Close();
  }
  // More than 10 of the 150 rounds must raise; surviving all of them silently would mean damage
  // goes unnoticed.
  EXPECT_GT(raised, 10) << "damage is noticed";
}

}  // namespace
