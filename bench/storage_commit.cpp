// Table storage: commits of one changed block per second (every commit goes
// through a journal; fail-safe ones make theirs when they start), durable and
// with flushes switched off, and the time to read a block that the buffer
// manager holds and one that it has to read from the file.
//
// The files live in a fresh folder under $TMPDIR (else /tmp); on a RAM-backed
// folder the durable figures say nothing about a disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrlock.h"
#include "db/storage/fftbbase.h"
#include "platform/rtl/files.h"
#include "tests/support/table_file.h"

#include "storage_files.h"

namespace {

constexpr DWORD kBlocks = 64;

// One folder with its buffer manager, lock and transaction managers and one
// open table.
// A file system whose flushes do nothing: commits reach the kernel only.
class NoFlushFileSystem : public TffFileSystemWrapper {
 public:
  NoFlushFileSystem() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  void Flush(PffFileInfo) override {}
  void SyncFolder(std::string_view) override {}
};

class Table {
 public:
  explicit Table(DWORD blockSize, TffFileSystem* fs = nullptr) : dir_(MakeBenchFolder("qvbench")) {
    WriteFileAtomically(dir_ + "/bench.FF2", TableFileBytes(blockSize, kBlocks, 100));
    bm_ = std::make_unique<TffBufferManager>(dir_, 1, fs);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
    fi_ = ffAllocFileInfo(dir_ + "/bench", "FF2", bm_.get());
    ffOpenFile(fi_, true, ffcShareAll, false, false);
    LoadHeader();
  }
  ~Table() {
    bm_->RemoveFile(fi_);
    ffFreeFileInfo(fi_);
    tm_.reset();
    lm_.reset();
    bm_.reset();
    const std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!std::system(cmd.c_str());
  }
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  void LoadHeader() {
    TffTransInfo ti;
    TffReleaseMethod rel;
    PffBlock h = bm_->AddFile(fi_, &ti, false, rel);
    rel(h);
  }

  void CommitOneBlock(bool failSafe, DWORD block, Byte value) {
    TffSrTransaction* t = nullptr;
    tm_->StartTransaction(1, failSafe, t, false, false);
    TffTransInfo ti{t, lm_.get()};
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, block, &ti, true, rel);
    std::memset(b + 16, value, size_t(fi_->fiBlockSize - 16));
    rel(b);
    bool stillActive = false;
    if (tm_->Commit(t->TransactionID(), stillActive) != 0 || stillActive) {
      throw std::runtime_error("commit failed");
    }
  }

  Byte ReadBlock(DWORD block) {
    TffTransInfo ti{nullptr, lm_.get()};
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, block, &ti, false, rel);
    const Byte v = b[fi_->fiBlockSize - 1];
    rel(b);
    return v;
  }

  // Forgets every cached block of the table; the header is read again so that
  // only the data block's read is measured afterwards.
  void DropCache() {
    bm_->RemoveFile(fi_);
    LoadHeader();
  }

  // Asks the kernel to forget the file's pages too (they are clean: every
  // commit ends with fdatasync).
  void DropKernelCache() {
    const int fd = ::open(fi_->fiName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  PffFileInfo File() const { return fi_; }

 private:
  std::string dir_;
  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffLockManager> lm_;
  std::unique_ptr<TffSrTransactionMgr> tm_;
  PffFileInfo fi_ = nullptr;
};

enum CommitMode : int64_t { kFailSafeSynced = 0, kSynced = 1, kNotDurable = 2 };

void BM_CommitOneBlock(benchmark::State& state) {
  const auto mode = static_cast<CommitMode>(state.range(0));
  NoFlushFileSystem noFlush;
  Table table(4096, mode == kNotDurable ? &noFlush : nullptr);
  state.SetLabel(mode == kFailSafeSynced ? "fail-safe, journal made at start"
                 : mode == kSynced       ? "ordinary, journal made at commit"
                                         : "ordinary, flushes switched off");
  Byte value = 0;
  DWORD block = 1;
  for (auto _ : state) {
    table.CommitOneBlock(mode == kFailSafeSynced, block, ++value);
    block = block % (kBlocks - 1) + 1;
  }
  state.counters["commits/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CommitOneBlock)->Arg(kFailSafeSynced)->Arg(kSynced)->Arg(kNotDurable)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ReadBlockCached(benchmark::State& state) {
  Table table(DWORD(state.range(0)));
  for (DWORD b = 1; b < kBlocks; ++b) table.ReadBlock(b);
  DWORD block = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.ReadBlock(block));
    block = block % (kBlocks - 1) + 1;
  }
}
BENCHMARK(BM_ReadBlockCached)->Arg(4096)->Arg(65536);

// The buffer manager's cache is dropped before every read; the kernel's page
// cache still holds the file, or not when the second argument is 1.
void BM_ReadBlockUncached(benchmark::State& state) {
  Table table(DWORD(state.range(0)));
  const bool coldKernel = state.range(1) != 0;
  state.SetLabel(coldKernel ? "not in the kernel's cache either" : "in the kernel's cache");
  DWORD block = 1;
  for (auto _ : state) {
    table.DropCache();
    if (coldKernel) table.DropKernelCache();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(table.ReadBlock(block));
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    block = block % (kBlocks - 1) + 1;
  }
}
BENCHMARK(BM_ReadBlockUncached)
    ->Args({4096, 0})
    ->Args({65536, 0})
    ->Args({4096, 1})
    ->Args({65536, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
