#include "db/storage/fftbbase.h"

#include <gmock/gmock.h>

#include "storage_fixture.h"

namespace {

// One folder with a buffer manager, transaction manager and an open table.
class TableTest : public StorageDir {
 protected:
  void Open(const std::string& name = "t") {
    bm_ = std::make_unique<TffBufferManager>(dir_, 1);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
    fi_ = ffAllocFileInfo(Path(name), "FF2", bm_.get());
    ffOpenFile(fi_, true, ffcShareAll, false, false);
    TffTransInfo ti;
    TffReleaseMethod rel;
    PffBlock h = bm_->AddFile(fi_, &ti, false, rel);
    rel(h);
  }
  void Close() {
    if (fi_) {
      bm_->RemoveFile(fi_);
      ffFreeFileInfo(fi_);
    }
    tm_.reset();
    lm_.reset();
    bm_.reset();
  }
  void TearDown() override {
    Close();
    StorageDir::TearDown();
  }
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

  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffLockManager> lm_;
  std::unique_ptr<TffSrTransactionMgr> tm_;
  PffFileInfo fi_ = nullptr;
  TffTransInfo ti_;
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

TEST_F(TableTest, CommitWritesOtherBlocksBeforeTheFirstThreeAndStampsLSN) {
  WriteTable("t.FF2", 4096, 8);
  Open();
  TffSrTransaction* t = Start();
  const DWORD lsn = t->trLSN;
  for (DWORD b : {0u, 1u, 2u, 7u}) Write(b, 0x66);
  FaultyFileLayer layer;
  layer.Install();
  Commit(t);
  std::vector<UInt64> order;
  for (const auto& [name, pos] : layer.log) order.push_back(pos / 4096);
  EXPECT_EQ(order, (std::vector<UInt64>{7, 0, 1, 2}));
  auto bytes = ReadAll("t.FF2");
  EXPECT_EQ(ffGetDW(bytes.data(), ffhdr::LSN), lsn);
  EXPECT_EQ(ffGetDW(bytes.data() + 7 * 4096, ffhdr::LSN), lsn);
}

TEST_F(TableTest, CommitChecksRoomBeforeWriting) {
  WriteTable("t.FF2", 4096, 2);
  Open();
  TffSrTransaction* t = Start();
  Write(1, 0x22);
  t->trNewSpace = 0x7FFFFFFF;  // more KB than any disk has
  FaultyFileLayer layer;
  layer.Install();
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
      FaultyFileLayer layer;
      layer.mode = mode;
      layer.failAt = failAt;
      layer.Install();
      bool still;
      try {
        tm_->Commit(t->TransactionID(), still);
      } catch (const EffException&) {
        tm_->Rollback(t->TransactionID(), still);
      }
      ffInstallWin32FileOps();
      Close();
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

TEST_F(TableTest, FailSafeCommitWritesCompleteJournalThenRemovesIt) {
  WriteTable("t.FF2", 4096, 8);
  Open();
  TffSrTransaction* t = Start(true);
  const std::string journal = Path(IntToStr(Int64(t->TransactionID())) + ".FF$");
  EXPECT_TRUE(FileExists(journal));
  for (DWORD b : {1u, 2u, 5u}) Write(b, 0x33);
  // Stop just before the first table block: the journal is all there is.
  FaultyFileLayer layer;
  layer.Install();
  Commit(t);
  EXPECT_FALSE(FileExists(journal));
  size_t journalWrites = 0;
  for (const auto& [name, pos] : layer.log) journalWrites += name == journal;
  EXPECT_EQ(journalWrites, 13u);  // six records of header and image, then the state
}

TEST_F(TableTest, FailSafeJournalHoldsBeforeAndAfterImagesWhenTablesFail) {
  WriteTable("t.FF2", 4096, 8, 0x11);
  Open();
  TffSrTransaction* t = Start(true);
  const std::string journal = Path(IntToStr(Int64(t->TransactionID())) + ".FF$");
  for (DWORD b : {1u, 2u, 5u}) Write(b, 0x33);
  FaultyFileLayer layer;
  layer.mode = FaultyFileLayer::Fail;
  layer.failAt = 13;  // the first table block
  layer.Install();
  bool still;
  EXPECT_THROW(tm_->Commit(t->TransactionID(), still), EffException);
  ffInstallWin32FileOps();
  const std::string name = ExtractFileName(journal);
  auto j = ReadAll(name);
  ASSERT_EQ(j.size(), 8u + 6 * (276 + 4096));
  EXPECT_EQ(ffGetDW(j.data(), 0), ffc_SigJournalHeader);
  EXPECT_EQ(ffGetDW(j.data(), 4), 1u);
  const Byte* r0 = j.data() + 8;
  EXPECT_EQ(ffGetDW(r0, 0), ffc_SigJournalRecord);
  EXPECT_EQ(ffGetDW(r0, 12), 1u);  // before image first
  EXPECT_EQ(r0[276 + 100], 0x11);
  const Byte* r1 = r0 + 276 + 4096;
  EXPECT_EQ(ffGetDW(r1, 12), 0u);
  EXPECT_EQ(r1[276 + 100], 0x33);
  tm_->Rollback(t->TransactionID(), still);
  EXPECT_FALSE(FileExists(journal));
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
  ASSERT_EQ(cfg.size(), 12u);
  EXPECT_EQ(ffGetDW(cfg.data(), 0), 42u);
}

TEST_F(TableTest, InMemoryPagesSpillToTemporaryStorageAndReadBack) {
  bm_ = std::make_unique<TffBufferManager>(dir_, 1);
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
