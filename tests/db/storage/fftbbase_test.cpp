#include "db/storage/fftbbase.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>

#include "db/storage/ffsrjrnl.h"
#include "db/storage/fftbcryp.h"
#include "table_fixture.h"

namespace {

// One folder with a buffer manager, transaction manager and an open table.
class TableTest : public OpenTableDir {
 protected:
  TffSrTransaction* Start(bool failSafe = false, intptr_t db = 1) {
    TffSrTransaction* t = nullptr;
    tm_->StartTransaction(db, failSafe, t, false, false);
    ti_.tirTrans = t;
    ti_.tirLockMgr = lm_.get();
    return t;
  }
  bool Commit(TffSrTransaction* t) {
    bool still = false;
    EXPECT_EQ(tm_->Commit(t->TransactionID(), still), 0);
    return still;
  }
  void Write(DWORD block, Byte value) {
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, block, &ti_, true, rel);
    std::memset(b + 16, value, size_t(fi_->fiBlockSize - 16));
    rel(b);
  }
  Byte Read(DWORD block, TffSrTransaction* t = nullptr) {
    TffTransInfo ti{t, lm_.get()};
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, block, &ti, false, rel);
    const Byte v = b[100];
    rel(b);
    return v;
  }
};

}  // namespace

TEST_F(TableTest, FreeChainReusesNewestFirstAndMarksDead) {
  WriteTable("t.FF2", 4096, 10);
  Open();
  TffSrTransaction* t = Start();
  TffReleaseMethod hr, br;
  PffBlock h = ReadTableBlock(fi_, 0, &ti_, true, hr);
  for (DWORD n : {5u, 9u}) {
    PffBlock b = ReadTableBlock(fi_, n, &ti_, true, br);
    FreeTableBlock(fi_, h, b);
    EXPECT_EQ(ffGetDW(b, 0), ffc_SigFreeBlock);
    br(b);
  }
  EXPECT_EQ(ffGetDW(h, ffhdr::FreeBlocks), 2u);
  EXPECT_EQ(ffGetDW(h, ffhdr::FirstFreeBlock), 9u);
  hr(h);
  DWORD got[3];
  for (DWORD& g : got) {
    PffBlock b = AllocateTableBlock(fi_, &ti_, br);
    g = ffGetDW(b, ffhdr::ThisBlock);
    br(b);
  }
  EXPECT_EQ(got[0], 9u);
  EXPECT_EQ(got[1], 5u);
  EXPECT_EQ(got[2], 10u);  // chain empty: the old used-block count
  EXPECT_EQ(t->trNewSpace, 4);
  Commit(t);
  Close();
  auto bytes = ReadAll("t.FF2");
  EXPECT_EQ(ffGetDW(bytes.data(), ffhdr::UsedBlocks), 11u);
  EXPECT_EQ(ffGetDW(bytes.data(), ffhdr::FreeBlocks), 0u);
  EXPECT_EQ(bytes.size(), 11u * 4096);
}

TEST_F(TableTest, AllocationStopsAtTheFileLimitAndACorruptChainIsRefused) {
  WriteTable("t.FF2", 4096, 3);
  Open();
  fi_->fiMaxBlocks = 3;
  TffSrTransaction* t = Start();
  TffReleaseMethod r;
  try {
    AllocateTableBlock(fi_, &ti_, r);
    ADD_FAILURE();
  } catch (const EffException& e) {
    EXPECT_EQ(e.ErrorCode(), 184);
  }
  PffBlock h = ReadTableBlock(fi_, 0, &ti_, true, r);
  ffPutDW(h, ffhdr::FreeBlocks, 1);
  ffPutDW(h, ffhdr::FirstFreeBlock, 77);
  r(h);
  try {
    AllocateTableBlock(fi_, &ti_, r);
    ADD_FAILURE();
  } catch (const EffException& e) {
    EXPECT_EQ(e.ErrorCode(), 33);
  }
  bool still;
  tm_->Rollback(t->TransactionID(), still);
}

TEST_F(TableTest, NestedLevelsMergeOnCommitAndRollbackRestores) {
  WriteTable("t.FF2", 4096, 4, 0x11);
  Open();
  TffSrTransaction* t = Start();
  Write(1, 0x22);
  EXPECT_EQ(Start(), t);
  EXPECT_EQ(t->Depth(), 1);
  Write(1, 0x33);
  Write(2, 0x44);
  EXPECT_EQ(Read(1, t), 0x33);
  EXPECT_EQ(Read(1), 0x11);  // outside the transaction: the committed image
  EXPECT_TRUE(Commit(t));     // nested: nothing written
  EXPECT_EQ(t->Depth(), 0);
  EXPECT_EQ(ReadAll("t.FF2")[4096 + 100], 0x11);
  EXPECT_EQ(Read(1, t), 0x33);
  Start();
  Write(1, 0x55);
  bool still;
  tm_->Rollback(t->TransactionID(), still);  // drops the inner level only
  EXPECT_TRUE(still);
  EXPECT_EQ(Read(1, t), 0x33);
  tm_->Rollback(t->TransactionID(), still);
  EXPECT_FALSE(still);
  EXPECT_EQ(Read(1), 0x11);
  EXPECT_EQ(Read(2), 0x11);
  EXPECT_EQ(tm_->Count(), 0);
}

// A commit's sealed journal holds the blocks the file has already; the
// checkpoint writes them, each once however many commits changed it,
// blocks 1 and 2 after the others and the header last of all.
TEST_F(TableTest, CheckpointWritesTheHeaderLastAndStampsLSN) {
  WriteTable("t.FF2", 4096, 8);
  Open();
  TffSrTransaction* t = Start();
  for (DWORD b : {0u, 1u, 2u, 7u}) Write(b, 0x66);
  FaultyFileLayer& layer = faulty_;
  layer.Reset();  // count from here
  Commit(t);
  t = Start();
  const DWORD lsn = t->trLSN;
  for (DWORD b : {7u, 1u}) Write(b, 0x67);
  Commit(t);
  auto tableWrites = [&] {
    std::vector<UInt64> order;
    for (const auto& [name, pos] : layer.log) {
      if (name == fi_->fiName) order.push_back(pos / 4096);
    }
    return order;
  };
  EXPECT_EQ(tableWrites(), (std::vector<UInt64>{}));  // only the journals
  EXPECT_EQ(Read(7), 0x67);
  bm_->SyncFile(fi_);
  EXPECT_EQ(tableWrites(), (std::vector<UInt64>{7, 1, 2, 0}));
  auto bytes = ReadAll("t.FF2");
  EXPECT_EQ(bytes[7 * 4096 + 100], 0x67);
  EXPECT_EQ(bytes[2 * 4096 + 100], 0x66);
  EXPECT_EQ(ffGetDW(bytes.data(), ffhdr::LSN), lsn);
  EXPECT_EQ(ffGetDW(bytes.data() + 7 * 4096, ffhdr::LSN), lsn);
}

// Blocks only the sealed journals hold are never dropped from the cache,
// however small it is (a read would bring back the older block on disk),
// and they take no more than a share of it: the checkpoint comes sooner.
TEST_F(TableTest, UnwrittenBlocksStayCachedAndTakeABoundedShare) {
  constexpr DWORD kBlocks = 300, kPerCommit = 20;
  WriteTable("t.FF2", 4096, kBlocks + 1);
  Open();
  bm_->SetMaxRAMBytesForTests(8 * 4096);
  for (DWORD b = 1; b <= kBlocks; b += kPerCommit) {
    TffSrTransaction* t = Start();
    for (DWORD k = b; k < b + kPerCommit; ++k) Write(k, Byte(k));
    Commit(t);
  }
  EXPECT_LT(bm_->PageCount(), Integer(kBlocks / 2));
  for (DWORD b = 1; b <= kBlocks; ++b) ASSERT_EQ(Read(b), Byte(b)) << "block " << b;
  Close();
  Open();
  for (DWORD b = 1; b <= kBlocks; ++b) ASSERT_EQ(Read(b), Byte(b)) << "block " << b << " after the close";
}

// A file closed after its checkpoint failed gets its unwritten blocks in a
// last try; when that fails too, opening it again in this run is refused
// (the disk holds older blocks), and the next start recovers them.
TEST_F(TableTest, AFileClosedAfterAFailedCheckpointIsWrittenOrRefusedUntilTheNextStart) {
  const struct {
    const char* what;
    bool failAll;
  } cases[] = {{"one write fails", false}, {"every write fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTable("t.FF2", 4096, 8);
    Open();
    TffSrTransaction* t = Start();
    Write(3, 0x77);
    Commit(t);
    faulty_.Reset();
    faulty_.mode = FaultyFileLayer::Fail;
    faulty_.failAt = 0;
    faulty_.failAll = c.failAll;
    bm_->RemoveFile(fi_);
    ffCloseFile(fi_);
    ffFreeFileInfo(fi_);
    faulty_.Reset();
    fi_ = ffAllocFileInfo(Path("t"), "FF2", bm_.get());
    ffOpenFile(fi_, true, ffcShareAll, false, false);
    Integer code = 0;
    try {
      TffTransInfo ti;
      TffReleaseMethod rel;
      PffBlock h = bm_->AddFile(fi_, &ti, false, rel);
      rel(h);
      EXPECT_EQ(Read(3), 0x77);
    } catch (const EffException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.failAll ? fferrReadFailed : 0);
    Close();
    Open();  // the next start: its recovery replays the sealed journal
    EXPECT_EQ(Read(3), 0x77);
    Close();
  }
}

TEST_F(TableTest, CommitChecksRoomBeforeWriting) {
  WriteTable("t.FF2", 4096, 2);
  Open();
  TffSrTransaction* t = Start();
  Write(1, 0x22);
  t->trNewSpace = 0x7FFFFFFF;  // more KB than any disk has
  FaultyFileLayer& layer = faulty_;
  layer.Reset();  // count from here
  bool still;
  try {
    tm_->Commit(t->TransactionID(), still);
    ADD_FAILURE();
  } catch (const EffException& e) {
    EXPECT_EQ(e.ErrorCode(), 199);
  }
  EXPECT_EQ(layer.writes, 0);
  tm_->Rollback(t->TransactionID(), still);
  EXPECT_EQ(Read(1), 0x11);
}

// Every write of a commit fails or stops in turn: afterwards each block holds
// its old or its new content and the file opens again.
TEST_F(TableTest, CrashAtEveryWriteLeavesOldOrNewBlocks) {
  for (auto mode : {FaultyFileLayer::Fail, FaultyFileLayer::Stop}) {
    for (int failAt = 0; failAt < 6; ++failAt) {
      WriteTable("t.FF2", 4096, 8, 0x11);
      Open();
      TffSrTransaction* t = Start();
      for (DWORD b : {1u, 3u, 5u, 6u}) Write(b, 0x77);
      FaultyFileLayer& layer = faulty_;
      layer.Reset();
      layer.mode = mode;
      layer.failAt = failAt;
      bool still;
      try {
        tm_->Commit(t->TransactionID(), still);
      } catch (const EffException&) {
        tm_->Rollback(t->TransactionID(), still);
      }
      Close();
      layer.Reset();
      auto bytes = ReadAll("t.FF2");
      for (DWORD b = 1; b < 8; ++b) {
        const Byte* p = bytes.data() + b * 4096;
        const Byte v = p[16];
        for (int i = 16; i < 4096; ++i) ASSERT_EQ(p[i], v) << "torn block " << b;
        if (b == 1 || b == 3 || b == 5 || b == 6) ASSERT_TRUE(v == 0x11 || v == 0x77);
        else ASSERT_EQ(v, 0x11);
      }
      Open();  // the header still checks out
      EXPECT_EQ(fi_->fiUsedBlocks, 8u);
      Close();
    }
  }
}

// The journal is written whole in one write and stays complete until the
// folder's checkpoint has flushed the table; closing the table runs one and
// flushes the mark, and closing the folder removes the journal.
TEST_F(TableTest, FailSafeCommitSealsItsJournalUntilTheTableIsFlushed) {
  WriteTable("t.FF2", 4096, 8);
  Open();
  TffSrTransaction* t = Start(true);
  const std::string journal = Path(IntToStr(Int64(t->TransactionID())) + ".FF$");
  EXPECT_TRUE(FileExists(journal));
  for (DWORD b : {1u, 2u, 5u}) Write(b, 0x33);
  FaultyFileLayer& layer = faulty_;
  layer.Reset();  // count from here
  Commit(t);
  std::vector<UInt64> journalWrites;
  for (const auto& [name, pos] : layer.log) {
    if (name == journal) journalWrites.push_back(pos);
  }
  EXPECT_EQ(journalWrites, (std::vector<UInt64>{0}));  // records and state together
  auto state = [&] {
    std::ifstream in(journal, std::ios::binary);  // no share lock: the engine holds the file
    Byte h[8] = {};
    in.read(reinterpret_cast<char*>(h), 8);
    return ffGetDW(h, 4);
  };
  EXPECT_GT(state(), 1u);  // complete, with its seed
  layer.Reset();
  layer.allOps = true;
  bm_->RemoveFile(fi_);
  // The mark of done is flushed before the file goes: a closed file may be
  // swapped for another of its name, which a journal back from a crash
  // would write into. Between the table's flush and the mark of done, the
  // folder's checkpoint mark.
  const std::string table = "write " + fi_->fiName;
  // The mark goes into a new FFSTRAN.CFG renamed over the old (rule 29).
  const std::string config = Path(ffcTransConfigNewName);
  EXPECT_EQ(layer.opLog,
            (std::vector<std::string>{table, table, table, table, "flush " + fi_->fiName, "write " + config,
                                      "flush " + config, "rename over " + config, "sync folder " + dir_,
                                      "write " + journal, "flush " + journal}));
  EXPECT_EQ(state(), 0u);
  Close();
  EXPECT_FALSE(FileExists(journal));
}

// A crash at the first table block leaves the complete journal: before and
// after image of each of the three blocks (the header among them, so no
// extra header image), and the next open finishes the commit from it.
TEST_F(TableTest, FailSafeJournalHoldsBeforeAndAfterImagesAndIsReplayedAtOpen) {
  WriteTable("t.FF2", 4096, 8, 0x11);
  Open();
  TffSrTransaction* t = Start(true);
  const std::string journal = Path(IntToStr(Int64(t->TransactionID())) + ".FF$");
  for (DWORD b : {2u, 5u}) Write(b, 0x33);
  TffReleaseMethod rel;
  PffBlock h = ReadTableBlock(fi_, 0, &ti_, true, rel);
  ffPutDW(h, ffhdr::AutoInc, 7);
  rel(h);
  faulty_.Reset();
  faulty_.mode = FaultyFileLayer::Crash;
  faulty_.failAt = 1;  // the first table block
  Commit(t);
  Close();
  faulty_.Reset();
  const std::string name = ExtractFileName(journal);
  auto j = ReadAll(name);
  // The file header, the link into the folder's chain of journals (with
  // its chain id), then the records.
  ASSERT_EQ(j.size(), 8u + 20 + 6 * (276 + 4096));
  EXPECT_EQ(ffGetDW(j.data(), 0), ffc_SigJournalHeader);
  EXPECT_GT(ffGetDW(j.data(), 4), 1u);
  EXPECT_EQ(ffGetDW(j.data(), 8), ffc_SigJournalChainLink);
  const Byte* r0 = j.data() + 8 + 20;
  // The table by its name in the folder.
  EXPECT_STREQ(reinterpret_cast<const char*>(r0 + 16), "t.FF2");
  EXPECT_EQ(ffGetDW(r0, 0), ffc_SigJournalRecord);
  EXPECT_EQ(ffGetDW(r0, 4), 5u);   // blocks above 2 first
  EXPECT_EQ(ffGetDW(r0, 12), 1u);  // before image first
  EXPECT_EQ(r0[276 + 100], 0x11);
  const Byte* r1 = r0 + 276 + 4096;
  EXPECT_EQ(ffGetDW(r1, 12), 0u);
  EXPECT_EQ(r1[276 + 100], 0x33);
  EXPECT_EQ(ReadAll("t.FF2")[5 * 4096 + 100], 0x11);  // no table block was written
  Open();
  EXPECT_FALSE(FileExists(journal));
  EXPECT_EQ(tm_->Recovery().replayed.size(), 1u);
  for (DWORD b : {2u, 5u}) EXPECT_EQ(Read(b), 0x33);
  EXPECT_EQ(Read(1), 0x11);
  EXPECT_EQ(ffGetDW(ReadAll("t.FF2").data(), ffhdr::AutoInc), 7u);
}

TEST_F(TableTest, LSNsComeFromTheFolderFilesWhenThereIsNoConfiguration) {
  WriteTable("a.FF2", 4096, 1, 0, 17);
  WriteTable("b.ff2", 4096, 1, 0, 40);
  Open("a");
  EXPECT_EQ(tm_->NextLSN(), 41u);
  TffSrTransaction* t = Start();
  EXPECT_EQ(t->trLSN, 41u);
  Commit(t);
  Close();
  auto cfg = ReadAll("FFSTRAN.CFG");
  // The next LSN and the rebase time, then the checkpoint mark of older
  // builds (as none) and the one of chain ids, and from byte 64 the
  // folder's record of its tables (none stamped here: files of an earlier
  // build).
  ASSERT_GT(cfg.size(), 64u);
  EXPECT_EQ(ffGetDW(cfg.data(), 0), 42u);
  EXPECT_TRUE(ffReadCheckpointMark(ffDefaultFileSystem(), dir_).has_value());
  const auto record = ffParseFolderRecord(cfg.data() + 64, cfg.size() - 64);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->tables.empty());
}

TEST_F(TableTest, InMemoryPagesSpillToTemporaryStorageAndReadBack) {
  bm_ = std::make_unique<TffBufferManager>(dir_, 1, &faulty_);
  lm_ = std::make_unique<TffLockManager>();
  tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
  fi_ = ffAllocFileInfo(Path("mem"), "FF2", bm_.get());
  fi_->fiAttributes = fffaTemporary;
  fi_->fiBlockSize = 4096;
  fi_->fiBlockSizeK = 4;
  ffOpenFile(fi_, true, ffcShareAll, false, false);
  TffSrTransaction* t = Start();
  TffReleaseMethod r;
  for (DWORD n = 1; n <= 20; ++n) {
    PffBlock b = bm_->AddBlock(fi_, &ti_, n, r);
    std::memset(b + 16, Byte(n), 4096 - 16);
    r(b);
  }
  Commit(t);
  bm_->SetMaxRAMBytesForTests(4 * 4096);
  auto* store = static_cast<TffTempStorageMM*>(bm_->TempStore());
  EXPECT_GT(store->UsedCount(), 10u);
  EXPECT_LE(bm_->GetRAMUsedBytes(), 4 * 4096);
  for (DWORD n = 1; n <= 20; ++n) EXPECT_EQ(Read(n), Byte(n));
}

TEST(TempStorage, SizesSlotsAndFullness) {
  TffTempStorageMM s("/tmp", 65536, 1 << 20);
  EXPECT_EQ(s.BlockCount(), 16u);
  EXPECT_EQ(s.BitmapSize(), 2u);
  TffTempStorageMM r("/tmp", 65536, 600000);
  EXPECT_EQ(r.Size(), 0x100000u);
  TffTempStorageMM small("/tmp", 65536, 0x80000);
  std::vector<Byte> block(65536, 9), back(65536);
  for (int i = 0; i < 8; ++i) small.WriteBlock(block.data());
  EXPECT_TRUE(small.IsFull());
  try {
    small.WriteBlock(block.data());
    ADD_FAILURE();
  } catch (const EffException& e) {
    EXPECT_EQ(e.ErrorCode(), 257);
    EXPECT_THAT(e.Message(), ::testing::HasSubstr("reaching 0 MB"));
  }
  small.ReadBlock(3, back.data());
  EXPECT_EQ(back, block);
  EXPECT_EQ(small.WriteBlock(block.data()), 3u);
  const std::string name = small.FileName();
  EXPECT_TRUE(FileExists(name));
}

TEST(TableFiles, NamesKeepForeignExtensions) {
  auto n = ffTableFileNames("/d", "jr.ff2", {"IX1"});
  EXPECT_EQ(n, (std::vector<std::string>{"/d/jr.FF2", "/d/jr.IX1"}));
  n = ffTableFileNames("/d", "jr.dat", {});
  EXPECT_EQ(n, (std::vector<std::string>{"/d/jr.dat.FF2"}));
}

// ---- The header block of a new file ------------------------------------------------

TEST_F(TableTest, NewHeaderIsByteExactAndReadBackAtEveryBlockSize) {
  // Block 0 of a 4096-byte file, record length 99, two indexes, seven fields.
  const Byte head4k[128] = {
      0x46, 0x46, 0x02, 0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  //
      0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0xFF, 0x46, 0x46, 0x46, 0x46, 0x63, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00,  //
      0x28, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  //
      0xFF, 0xFF, 0xFF, 0xFF, 0x46, 0x46, 0x46, 0x46, 0xFF, 0xFF, 0xFF, 0xFF, 0x46, 0x46, 0x46, 0x46,  //
      0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,  //
      0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x34, 0x53, 0x00, 0x00, 0x46, 0x46, 0x46, 0x46,  //
  };
  struct Case {
    DWORD bs;
    Byte size[4];  // bytes 16..19
    Byte log2;     // byte 24
    Byte perBlock[4];  // bytes 64..67: (bs - 32) div 100
  } cases[] = {
      {4096, {0x00, 0x10, 0, 0}, 12, {40, 0, 0, 0}},     {8192, {0x00, 0x20, 0, 0}, 13, {81, 0, 0, 0}},
      {16384, {0x00, 0x40, 0, 0}, 14, {163, 0, 0, 0}},   {32768, {0x00, 0x80, 0, 0}, 15, {0x47, 0x01, 0, 0}},
      {65536, {0x00, 0x00, 1, 0}, 16, {0x8F, 0x02, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bs);
    const std::vector<Byte> h = NewHeaderBlock(c.bs, 99, 2, 7, false);
    ASSERT_EQ(h.size(), c.bs);
    std::vector<Byte> want(c.bs, 0x46);
    std::memcpy(want.data(), head4k, sizeof head4k);
    std::memcpy(want.data() + 16, c.size, 4);
    want[24] = c.log2;
    std::memcpy(want.data() + 64, c.perBlock, 4);
    ASSERT_EQ(h, want);

    WriteBytes("n.FF2", h);
    Open("n");
    EXPECT_EQ(fi_->fiBlockSize, Integer(c.bs));
    EXPECT_EQ(fi_->fiBlockSizeK, Integer(c.bs / 1024));
    EXPECT_EQ(fi_->fiLog2BlockSize, DWORD(c.log2));
    EXPECT_EQ(fi_->fiUsedBlocks, 1u);
    EXPECT_EQ(fi_->fiRecordLength, 99);
    EXPECT_EQ(fi_->fiRecLenPlusTrailer, 100);
    EXPECT_EQ(fi_->fiFFVersion, 21300);
    EXPECT_FALSE(fi_->fiEncrypted);
    EXPECT_EQ(fi_->fiMaxSegSize, Integer((c.bs - 48) / 64 * 64));
    EXPECT_GT(fi_->fiMaxBlocks, 1);
    {
      TffReleaseMethod rel;
      PffBlock b = ReadTableBlock(fi_, 0, &ti_, false, rel);
      EXPECT_EQ(std::vector<Byte>(b, b + c.bs), h);  // the whole block, never decoded
      rel(b);
    }
    // The first block added is block 1; only the LSN and the used-block
    // count of the header change, and the header names the one it replaced
    // (LSN 0) and carries a state stamp of its own (a header without one
    // replaced, its blocks all of this LSN round: a file built before
    // stamps counts as of an unknown round); the unwritten high halves keep
    // the fill.
    TffSrTransaction* t = Start();
    TffReleaseMethod rel;
    PffBlock b = AllocateTableBlock(fi_, &ti_, rel);
    EXPECT_EQ(ffGetDW(b, ffhdr::ThisBlock), 1u);
    rel(b);
    const DWORD lsn = t->trLSN;
    Commit(t);
    Close();
    const auto bytes = ReadAll("n.FF2");
    ASSERT_EQ(bytes.size(), 2u * c.bs);
    std::vector<Byte> after = want;
    ffPutDW(after.data(), 12, lsn);
    ffPutDW(after.data(), 28, 2);
    ffSetHeaderReplacedLSN(after.data(), 0);
    const TffHeaderState state = ffHeaderState(bytes.data());
    EXPECT_TRUE(state.stamped);
    EXPECT_EQ(state.replacedId, 0u);
    EXPECT_FALSE(state.oneRound);
    ffSetHeaderState(after.data(), state.id, 0, false);
    EXPECT_EQ(std::vector<Byte>(bytes.begin(), bytes.begin() + c.bs), after);
  }
}

TEST_F(TableTest, ScrambledFileKeepsItsHeaderPlainAndReadsBlocksBack) {
  WriteBytes("s.FF2", NewHeaderBlock(8192, 20, 1, 2, true));
  Open("s");
  EXPECT_TRUE(fi_->fiEncrypted);
  TffSrTransaction* t = Start();
  TffReleaseMethod rel;
  for (int i = 0; i < 2; ++i) {
    PffBlock b = AllocateTableBlock(fi_, &ti_, rel);
    std::memset(b + 16, 0x22, 8192 - 16);
    rel(b);
  }
  Commit(t);
  Close();
  const auto bytes = ReadAll("s.FF2");
  ASSERT_EQ(bytes.size(), 3u * 8192);
  EXPECT_EQ(ffGetDW(bytes.data(), 0), ffc_SigHeaderBlock);
  EXPECT_EQ(ffGetDW(bytes.data(), ffhdr::UsedBlocks), 3u);
  for (DWORD n : {1u, 2u}) {
    const Byte* p = bytes.data() + n * 8192;
    EXPECT_NE(ffGetDW(p, ffhdr::ThisBlock), n) << "block " << n << " is stored plain";
    EXPECT_NE(std::count(p + 16, p + 8192, 0x22), 8192 - 16);
  }
  Open("s");
  for (DWORD n : {1u, 2u}) {
    TffReleaseMethod r;
    PffBlock b = ReadTableBlock(fi_, n, &ti_, false, r);
    EXPECT_EQ(ffGetDW(b, ffhdr::ThisBlock), n);
    EXPECT_EQ(std::count(b + 16, b + 8192, 0x22), 8192 - 16);
    r(b);
  }
}

// ---- Files of earlier builds: is every block of one LSN round? --------------------

namespace {

// 300 blocks of 4096 bytes: more than one read of the whole-file check.
constexpr DWORD kRoundBlocks = 300;
constexpr DWORD kRoundLSN = 5000;

// A file as an earlier build leaves it: its header carries no state stamp,
// and it and every block hold kRoundLSN; blocks after block 0 scrambled
// with pad 1 when `encrypted`.
std::vector<Byte> EarlierBuildFile(bool encrypted) {
  const std::string s = TableFileBytes(4096, kRoundBlocks, 10, 0x11, kRoundLSN);
  std::vector<Byte> f(s.begin(), s.end());
  EXPECT_FALSE(ffHeaderState(f.data()).stamped);
  if (encrypted) {
    ffPutDW(f.data(), ffhdr::Encrypted, 1);
    for (DWORD n = 1; n < kRoundBlocks; ++n) ffEncodeBlock1(f.data() + size_t(n) * 4096, 4096, n * 4096);
  }
  return f;
}

class RoundTest : public TableTest {
 protected:
  // Gives block `n` of `name` (on disk, in place: an open handle sees it)
  // the LSN `lsn`.
  void SetBlockLSN(const std::string& name, DWORD n, DWORD lsn, bool encrypted) {
    TFileHandle f(Path(name), TFileAccess::ReadWrite, TFileShare::DenyNone);
    Byte head[16];
    f.ReadAt(UInt64(n) * 4096, head, 16);
    if (encrypted) ffDecodeBlock1(head, 16, n * 4096);
    ffPutDW(head, ffhdr::LSN, lsn);
    if (encrypted) ffEncodeBlock1(head, 16, n * 4096);
    f.WriteAt(UInt64(n) * 4096, head, 16);
  }
  // The code reading block `n` (not cached) raises, and its message.
  Integer ReadCode(DWORD n, std::string* message = nullptr) {
    try {
      Read(n);
    } catch (const EffException& e) {
      if (message) *message = e.what();
      return e.ErrorCode();
    }
    return 0;
  }
  // Adds the file again under a new record of the same buffer manager.
  void Readd(const std::string& name) {
    bm_->RemoveFile(fi_);
    ffFreeFileInfo(fi_);
    AddFileRecord(name);
  }
};

}  // namespace

// A file of an earlier build whose used blocks are all at or below its
// header's LSN is checked from then on: a block a later commit wrote
// (planted after the open's check, as a copy taken during a commit holds
// it) is refused, naming the file. Blocks past the used ones do not count.
// A file with a block above its header (a rebase's leftover) is read as
// before, wherever that block is.
TEST_F(RoundTest, AnEarlierBuildsFileIsCheckedWhenAllItsBlocksAreAtOrBelowItsHeader) {
  struct Case {
    const char* what;
    bool encrypted;
    DWORD aboveAtOpen;  // a block above the header before the open; 0: none
    bool pastTheUsed;   // a block above the header past the used ones
    bool checked;
  } cases[] = {
      {"plain", false, 0, false, true},
      {"scrambled", true, 0, false, true},
      {"a block past the used ones above the header", false, 0, true, true},
      {"block 1 above the header", false, 1, false, false},
      {"the last block above the header", true, kRoundBlocks - 1, false, false},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "r" + std::to_string(k++);
    std::vector<Byte> f = EarlierBuildFile(c.encrypted);
    if (c.pastTheUsed) {
      f.resize(f.size() + 4096, 0x11);
      ffPutDW(f.data() + f.size() - 4096, ffhdr::LSN, kRoundLSN + 7);
    }
    WriteBytes(name + ".FF2", f);
    if (c.aboveAtOpen) SetBlockLSN(name + ".FF2", c.aboveAtOpen, kRoundLSN + 7, c.encrypted);
    Open(name);
    bm_->LearnRound(fi_);
    EXPECT_EQ(fi_->fiOneRound, c.checked);
    SetBlockLSN(name + ".FF2", 150, kRoundLSN + 1, c.encrypted);
    std::string message;
    EXPECT_EQ(ReadCode(150, &message), c.checked ? ffcErrBlockAfterHeader : 0);
    if (c.checked) {
      EXPECT_THAT(message, ::testing::HasSubstr(Path(name + ".FF2"))) << message;
    }
    EXPECT_EQ(ReadCode(2), 0);
    Close();
  }
}

// A file found with a block above its header is not read whole again while
// the buffer manager lives, even when opened again with that block put
// right; the next buffer manager (the next start) checks it again.
TEST_F(RoundTest, AFileFoundOfTwoRoundsIsNotReadWholeAgainUntilTheNextStart) {
  WriteBytes("t.FF2", EarlierBuildFile(false));
  SetBlockLSN("t.FF2", 40, kRoundLSN + 7, false);
  Open();
  bm_->LearnRound(fi_);
  EXPECT_FALSE(fi_->fiOneRound);
  SetBlockLSN("t.FF2", 40, kRoundLSN, false);
  Readd("t");
  bm_->LearnRound(fi_);
  EXPECT_FALSE(fi_->fiOneRound);
  Close();
  Open();
  bm_->LearnRound(fi_);
  EXPECT_TRUE(fi_->fiOneRound);
}

// The first commit that writes the header of a file found of one round
// says so on disk (the next open reads nothing whole); a commit after an
// LSN rebase writes a header below the blocks of the round before, says
// it is not of one round, and stops the check in the cache too: those
// blocks are read as before.
TEST_F(RoundTest, TheNextCommitStoresTheRoundAndACommitAfterARebaseDropsIt) {
  WriteBytes("t.FF2", EarlierBuildFile(false));
  Open();
  bm_->LearnRound(fi_);
  ASSERT_TRUE(fi_->fiOneRound);
  TffSrTransaction* t = Start();
  TffReleaseMethod rel;
  PffBlock b = AllocateTableBlock(fi_, &ti_, rel);  // the header is written
  rel(b);
  Commit(t);
  bm_->SyncFile(fi_);
  TffHeaderState state = ffHeaderState(ReadAll("t.FF2").data());
  EXPECT_TRUE(state.stamped);
  EXPECT_TRUE(state.oneRound);
  EXPECT_GT(state.lsn, kRoundLSN);

  tm_->SetNextLSNForTests(50);  // as a rebase leaves it
  t = Start();
  b = AllocateTableBlock(fi_, &ti_, rel);
  rel(b);
  Commit(t);
  bm_->SyncFile(fi_);
  state = ffHeaderState(ReadAll("t.FF2").data());
  EXPECT_LT(state.lsn, kRoundLSN);
  EXPECT_FALSE(state.oneRound);
  EXPECT_FALSE(fi_->fiOneRound);
  EXPECT_EQ(ReadCode(9), 0) << "a block of the round before the rebase was refused";
}

// ---- Values read from the file are checked before use ------------------------------

TEST_F(TableTest, CorruptFreeChainsAndBlockCountsAreRefused) {
  struct Case {
    const char* what;
    DWORD freeCount, head;
    DWORD freeBlockSig, freeBlockNext;  // written into block `head` when head < 4
    DWORD usedBlocks;
    Integer code;
  } cases[] = {
      {"chain ends early", 1, 0xFFFFFFFF, 0, 0, 4, 33},
      {"head is the header", 1, 0, 0, 0, 4, 33},
      {"head past the end", 2, 9, 0, 0, 4, 33},
      {"head is in use", 1, 2, 0x48444646, 0xFFFFFFFF, 4, 32},
      {"head names itself", 2, 3, ffc_SigFreeBlock, 3, 4, 32},
      {"more blocks claimed than the file has", 0, 0xFFFFFFFF, 0, 0, 9, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTable("t.FF2", 4096, 4);
    {
      TFileHandle f(Path("t.FF2"), TFileAccess::ReadWrite, TFileShare::DenyNone);
      Byte v[4];
      auto put = [&](UInt64 pos, DWORD x) {
        ffPutDW(v, 0, x);
        f.WriteAt(pos, v, 4);
      };
      put(ffhdr::FreeBlocks, c.freeCount);
      put(ffhdr::FirstFreeBlock, c.head);
      put(ffhdr::UsedBlocks, c.usedBlocks);
      if (c.head > 0 && c.head < 4 && c.freeBlockSig) {
        put(UInt64(c.head) * 4096 + ffhdr::Signature, c.freeBlockSig);
        put(UInt64(c.head) * 4096 + ffhdr::NextBlock, c.freeBlockNext);
      }
    }
    Open();
    TffSrTransaction* t = Start();
    Integer code = -1;
    try {
      if (c.freeCount == 0) {
        Read(7, t);  // a block the header claims but the file lacks
      } else {
        TffReleaseMethod r;
        PffBlock b = AllocateTableBlock(fi_, &ti_, r);
        r(b);
        // A block handed out once must not come back from the same chain.
        b = AllocateTableBlock(fi_, &ti_, r);
        r(b);
      }
    } catch (const EffException& e) {
      code = e.ErrorCode();
    }
    EXPECT_EQ(code, c.code);
    bool still;
    tm_->Rollback(t->TransactionID(), still);
    Close();
  }
}

// ---- The transaction manager's LSNs and configuration ---------------------------

TEST_F(TableTest, LSNRebaseRestartsNumbersAndResetsCachedBlocks) {
  WriteTable("t.FF2", 4096, 4, 0x11, 50);
  Open();
  Read(3);  // cached, held by no transaction
  tm_->SetNextLSNForTests(0xFFFFFFFF);
  TffSrTransaction* t = Start();
  EXPECT_EQ(t->trLSN, 2u);
  EXPECT_EQ(tm_->NextLSN(), 3u);
  EXPECT_EQ(tm_->OldestActiveLSN(), 2u);
  EXPECT_GT(tm_->RebaseTime(), 0.0);
  EXPECT_EQ(bm_->GetBlockLSN(fi_, 3), 1u);
  Write(1, 0x22);
  Commit(t);
  bm_->SyncFile(fi_);
  EXPECT_EQ(ffGetDW(ReadAll("t.FF2").data() + 4096, ffhdr::LSN), 2u);
  const double rebased = tm_->RebaseTime();
  Close();
  Open();  // the rebase time is kept with the next LSN
  EXPECT_EQ(tm_->NextLSN(), 3u);
  EXPECT_DOUBLE_EQ(tm_->RebaseTime(), rebased);
}

TEST_F(TableTest, LSNRebaseShiftsLiveTransactionsByTheOldest) {
  WriteTable("t.FF2", 4096, 4, 0x11, 50);
  Open();
  tm_->SetNextLSNForTests(100);
  TffSrTransaction* older = Start(false, 1);
  Write(1, 0x22);  // held by the older transaction
  Read(2);
  tm_->SetNextLSNForTests(0xFFFFFFFF);
  TffSrTransaction* newer = Start(false, 2);
  EXPECT_EQ(older->trLSN, 2u);                 // 100 - (100 - 2)
  EXPECT_EQ(newer->trLSN, 0xFFFFFFFFu - 98u);  // shifted by the same amount
  EXPECT_EQ(tm_->NextLSN(), newer->trLSN + 1);
  EXPECT_EQ(tm_->OldestActiveLSN(), 2u);
  EXPECT_EQ(bm_->GetBlockLSN(fi_, 2), 1u);
  EXPECT_EQ(bm_->GetBlockLSN(fi_, 1), 2u);  // a held block reports its holder's new LSN
  bool still;
  EXPECT_EQ(tm_->Commit(older->TransactionID(), still), 0);
  bm_->SyncFile(fi_);
  EXPECT_EQ(ffGetDW(ReadAll("t.FF2").data() + 4096, ffhdr::LSN), 2u);
  EXPECT_EQ(tm_->OldestActiveLSN(), newer->trLSN);
  tm_->Rollback(newer->TransactionID(), still);
}

namespace {

time_t LocalTime(int y, int mo, int d, int h, int mi) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return mktime(&t);
}

void SetModified(const std::string& path, time_t when) {
  struct timespec ts[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

}  // namespace

// The configuration is trusted unless a table file's packed date-time stamp
// is more than 1000 above its own; then the next LSN comes from the tables.
TEST_F(TableTest, ConfigurationOlderThanATableFileIsRebuiltFromTheTables) {
  struct Case {
    const char* what;
    size_t cfgSize;
    time_t table, cfg;
    DWORD next;
  } cases[] = {
      {"newer", 12, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 15, 13, 40), 500},
      {"31 minutes older: stamp 992 below", 12, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 15, 12, 9), 500},
      {"32 minutes older: stamp 1024 below", 12, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 15, 12, 8), 41},
      {"a day older", 12, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 14, 12, 40), 41},
      {"older across the year whose stamp sets the top bit", 12, LocalTime(2044, 1, 1, 1, 0),
       LocalTime(2043, 12, 31, 23, 0), 41},
      {"empty", 0, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 15, 13, 40), 41},
      {"too short to read", 4, LocalTime(2020, 6, 15, 12, 40), LocalTime(2020, 6, 15, 13, 40), 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTable("a.FF2", 4096, 1, 0, 17);
    WriteTable("b.FF2", 4096, 1, 0, 40);
    std::vector<Byte> cfg(12, 0);
    ffPutDW(cfg.data(), 0, 500);
    cfg.resize(c.cfgSize);
    WriteBytes("FFSTRAN.CFG", cfg);
    SetModified(Path("a.FF2"), c.table);
    SetModified(Path("b.FF2"), c.table);
    SetModified(Path("FFSTRAN.CFG"), c.cfg);
    Open("a");
    EXPECT_EQ(tm_->NextLSN(), c.next);
    Close();
    const auto saved = ReadAll("FFSTRAN.CFG");
    ASSERT_GT(saved.size(), 64u);  // with the checkpoint marks and the record
    EXPECT_EQ(ffGetDW(saved.data(), 0), c.next);
    EXPECT_TRUE(ffReadCheckpointMark(ffDefaultFileSystem(), dir_).has_value());
  }
}
