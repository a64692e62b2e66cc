// A fresh table file (header block only) opened through a buffer manager and
// transaction manager, for the record, stream, index and BLOB tests.
#pragma once

#include <memory>
#include <string>

#include "db/storage/fftbbase.h"
#include "db/storage/ffsrlock.h"
#include "storage_fixture.h"

// StorageDir plus a buffer manager, lock manager and transaction manager over
// the folder and one table file opened through them.
class OpenTableDir : public StorageDir {
 protected:
  // Every engine file operation goes through faulty_, so a test can arm it before or after
  // opening. The transaction manager keeps pointers to the buffer and lock managers, so both are
  // made first.
  void Open(const std::string& name = "t") {
    bm_ = std::make_unique<TffBufferManager>(dir_, 1, &faulty_);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
    AddFileRecord(name);
  }
  // Opens the table file `name` under a new record (fi_) of the buffer manager.
  void AddFileRecord(const std::string& name) {
    // Opens the table with all sharing allowed and reads its header in through AddFile. The header
    // block is released at once, so no block stays held between calls.
    fi_ = ffAllocFileInfo(Path(name), "FF2", bm_.get());
    ffOpenFile(fi_, true, ffcShareAll, false, false);
    TffTransInfo ti;
    TffReleaseMethod rel;
    PffBlock h = bm_->AddFile(fi_, &ti, false, rel);
    rel(h);
  }
  // The file leaves the buffer manager before its record is freed. The managers are then destroyed
  // in the reverse order of their making: the transaction manager first, since it points at the
  // other two.
  void Close() {
    if (fi_) {
      bm_->RemoveFile(fi_);
      ffFreeFileInfo(fi_);
    }
    tm_.reset();
    lm_.reset();
    bm_.reset();
  }
  // The buffer manager must let go of the table file before StorageDir::TearDown removes the
  // folder and resets faulty_.
  void TearDown() override {
    Close();
    StorageDir::TearDown();
  }

  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffLockManager> lm_;
  std::unique_ptr<TffSrTransactionMgr> tm_;
  PffFileInfo fi_ = nullptr;
  TffTransInfo ti_;
};

class TableFileTest : public OpenTableDir {
 protected:
  // A header as a table build writes it: no data blocks, no free blocks.
  void MakeTable(const std::string& name, DWORD bs, DWORD recLen, Integer version = ffcVersionNumber) {
    // Uses the engine's named offsets, unlike NewHeaderBlock's literal ones. Example: bs 4096 and
    // recLen 100 give RecsPerBlock (4096 - 32) / 101 = 40.
    std::vector<Byte> h(bs, ffcNewBlockFill);
    ffPutDW(h.data(), ffhdr::Signature, ffc_SigHeaderBlock);
    ffPutDW(h.data(), ffhdr::NextBlock, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::ThisBlock, 0);
    ffPutDW(h.data(), ffhdr::LSN, 0);
    ffPutDW(h.data(), ffhdr::BlockSize, bs);
    ffPutDW(h.data(), ffhdr::Encrypted, 0);
    ffPutDW(h.data(), ffhdr::Log2BlockSize, ffCalcLog2BlockSize(Integer(bs)));
    ffPutDW(h.data(), ffhdr::UsedBlocks, 1);
    ffPutDW(h.data(), ffhdr::FreeBlocks, 0);
    ffPutDW(h.data(), ffhdr::FirstFreeBlock, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::RecordCount, 0);
    ffPutDW(h.data(), ffhdr::DelRecCount, 0);
    ffPutDW(h.data(), ffhdr::FirstDelRecord, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::RecordLength, recLen);
    ffPutDW(h.data(), ffhdr::RecLenPlusTrailer, recLen + 1);
    ffPutDW(h.data(), ffhdr::RecsPerBlock, (bs - 32) / (recLen + 1));
    ffPutDW(h.data(), ffhdr::FirstDataBlock, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::LastDataBlock, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::BLOBCount, 0);
    ffPutDW(h.data(), ffhdr::FirstDelBLOB, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::LastDelBLOB, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::AutoInc, 0);
    ffPutDW(h.data(), ffhdr::IndexCount, 1);
    ffPutDW(h.data(), ffhdr::HasSeqIndex, 1);
    ffPutDW(h.data(), ffhdr::IndexHeader, 0xFFFFFFFF);
    ffPutDW(h.data(), ffhdr::FieldCount, 1);
    ffPutDW(h.data(), ffhdr::DictBlock, 0);
    ffPutDW(h.data(), ffhdr::FFVersion, DWORD(version));
    WriteFileAtomically(Path(name + ".FF2"), std::string(reinterpret_cast<char*>(h.data()), h.size()));
  }
  // A pending transaction is rolled back before the managers go.
  void Close() {
    if (ti_.tirTrans) Rollback();
    OpenTableDir::Close();
  }
  void Reopen(const std::string& name = "t") {
    Close();
    Open(name);
  }
  // Close is not virtual, so OpenTableDir::TearDown would call the base Close. This override makes
  // teardown use the rolling-back one.
  void TearDown() override {
    Close();
    StorageDir::TearDown();
  }
  // ti_ carries the transaction and lock manager into later reads and writes.
  void Start() {
    TffSrTransaction* t = nullptr;
    tm_->StartTransaction(1, false, t, false, false);
    ti_.tirTrans = t;
    ti_.tirLockMgr = lm_.get();
  }
  // ti_.tirTrans is cleared only when `still` reports the transaction over. A failed ASSERT
  // returns early and leaves it set, so Close rolls it back.
  void Commit() {
    bool still = false;
    ASSERT_EQ(tm_->Commit(ti_.tirTrans->TransactionID(), still), 0);
    if (!still) ti_.tirTrans = nullptr;
  }
  void Rollback() {
    bool still = false;
    tm_->Rollback(ti_.tirTrans->TransactionID(), still);
    if (!still) ti_.tirTrans = nullptr;
  }
  // Reads block 0 under the current transaction, if any, and releases it before returning the
  // DWORD at byte offset `off`.
  DWORD HeaderDW(int off) {
    TffReleaseMethod rel;
    TffTransInfo ti{ti_.tirTrans, lm_.get()};
    PffBlock h = ReadTableBlock(fi_, 0, &ti, false, rel);
    const DWORD v = ffGetDW(h, off);
    rel(h);
    return v;
  }
  // A copy of block `n` as the current transaction sees it.
  std::vector<Byte> BlockCopy(DWORD n) {
    TffReleaseMethod rel;
    TffTransInfo ti{ti_.tirTrans, lm_.get()};
    PffBlock b = ReadTableBlock(fi_, n, &ti, false, rel);
    std::vector<Byte> v(b, b + fi_->fiBlockSize);
    rel(b);
    return v;
  }
  // Returns 0 when f finishes, or the error code of the EffException it raised. Any other
  // exception passes through.
  static Integer CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EffException& e) {
      return e.ErrorCode();
    }
    return 0;
  }
};
