// Commits of several threads on one folder that share their journals' flush:
// each answers done only once its journal is durable, a failed flush fails
// every commit that waited for it, and a crash at any operation keeps every
// commit that answered done, whole, and no other half.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "commit_model.h"
#include "db/storage/ffsrjrnl.h"

namespace {

// The faulty file layer made safe for several threads (the engine flushes
// beside its writes), counting the flushes of journal files. A journal flush
// can be held until more journal writes have arrived, so that a
// group forms whatever the machine's load.
class SharedLayer : public TffFileSystemWrapper {
 public:
  // What it does not take through the faulty layer goes to the platform's
  // file system, as the faulty layer's own target.
  explicit SharedLayer(FaultyFileLayer& inner) : TffFileSystemWrapper(ffDefaultFileSystem()), inner_(inner) {}

  std::atomic<int> journalFlushes{0};
  std::atomic<int> journalWrites{0};
  // The next journal flush waits (bounded) until `n` journal writes from now
  // on have been made.
  void HoldNextFlushFor(int n) {
    std::lock_guard<std::mutex> l(holdM_);
    holdUntil_ = journalWrites + n;
  }
  bool heldTooLong = false;
  // The held flush fails as a disk that lost its writes.
  bool failHeld = false;

  bool Crashed() {
    std::lock_guard<std::mutex> l(m_);
    return inner_.crashed;
  }

  TffFileHandle Open(const char* name, bool rw, Byte share, bool wt, bool create) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.Open(name, rw, share, wt, create);
  }
  void Close(PffFileInfo fi) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.Close(fi);
  }
  void Flush(PffFileInfo fi) override {
    if (IsJournal(fi)) {
      ++journalFlushes;
      if (Hold() && std::exchange(failHeld, false)) ffRaiseServer(fferrFlushFailed, {fi->fiName, 5, "Input/output error"});
    }
    std::lock_guard<std::mutex> l(m_);
    inner_.Flush(fi);
  }
  TffInt64 GetPos(PffFileInfo fi) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.GetPos(fi);
  }
  void SetPos(PffFileInfo fi, const TffInt64& pos) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.SetPos(fi, pos);
  }
  TffInt64 SetPosToEnd(PffFileInfo fi) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.SetPosToEnd(fi);
  }
  DWORD Read(PffFileInfo fi, DWORD n, void* b) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.Read(fi, n, b);
  }
  DWORD Write(PffFileInfo fi, DWORD n, const void* b) override {
    DWORD r = 0;
    {
      std::lock_guard<std::mutex> l(m_);
      r = inner_.Write(fi, n, b);
    }
    if (IsJournal(fi)) {
      std::lock_guard<std::mutex> l(holdM_);
      ++journalWrites;
      held_.notify_all();
    }
    return r;
  }
  void SetEOF(PffFileInfo fi, const TffInt64& pos) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.SetEOF(fi, pos);
  }
  void Delete(std::string_view name) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.Delete(name);
  }
  void Rename(std::string_view o, std::string_view n) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.Rename(o, n);
  }
  bool Exists(std::string_view name) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.Exists(name);
  }
  void SyncFolder(std::string_view folder) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.SyncFolder(folder);
  }
  bool HasRoomKB(std::string_view folder, Int64 kb) override {
    std::lock_guard<std::mutex> l(m_);
    return inner_.HasRoomKB(folder, kb);
  }
  void Allocate(PffFileInfo fi, UInt64 bytes) override {
    std::lock_guard<std::mutex> l(m_);
    inner_.Allocate(fi, bytes);
  }

 private:
  static bool IsJournal(PffFileInfo fi) { return fi->fiName.ends_with(".FF$"); }
  // True for the flush that was held.
  bool Hold() {
    std::unique_lock<std::mutex> l(holdM_);
    if (holdUntil_ <= 0) return false;
    const int want = std::exchange(holdUntil_, 0);
    if (!held_.wait_for(l, std::chrono::seconds(20), [&] { return journalWrites >= want; })) heldTooLong = true;
    return true;
  }

  FaultyFileLayer& inner_;
  std::mutex m_;
  std::mutex holdM_;
  std::condition_variable held_;
  int holdUntil_ = 0;
};

// What happened to one transaction of the run.
struct Outcome {
  bool done = false;         // its commit answered done
  bool beforeCrash = false;  // ... before the disk "died"
  bool failed = false;       // its commit answered an error
};

// Keys of transaction `i` of thread `th`: a pair, both or neither stored.
constexpr DWORD kPerThread = 1000;
DWORD KeyA(int th, int i) { return DWORD(th + 1) * kPerThread + DWORD(i); }
DWORD KeyB(int th, int i) { return KeyA(th, i) + kPerThread / 2; }

class GroupCommitTest : public StorageDir {
 protected:
  // One commit, so that the folder has a journal file the next commits'
  // journals follow in.
  static void Warm(ModelEngine& e) {
    TffTransaction t(*e.tm, 99, false);
    e.ti.tirTrans = t.get();
    e.Insert(1, "warm");
    t.Commit();
    e.CommitBLOBs();
    e.ti.tirTrans = nullptr;
  }

  // `threads` threads each run `commits` transactions of two inserts on the
  // one table, as the server runs them: the table's lock held from the
  // start to the end of the commit, the answer awaited after it.
  std::vector<std::vector<Outcome>> Run(ModelEngine& e, SharedLayer& layer, int threads, int commits) {
    std::vector<std::vector<Outcome>> out(size_t(threads), std::vector<Outcome>{size_t(commits)});
    std::mutex tableLock;
    std::vector<std::thread> ts;
    for (int th = 0; th < threads; ++th) {
      ts.emplace_back([&, th] {
        for (int i = 0; i < commits; ++i) {
          Outcome& o = out[size_t(th)][size_t(i)];
          TffDurableTicket ticket;
          bool committed = false;
          {
            std::lock_guard<std::mutex> l(tableLock);
            TffSrTransaction* t = nullptr;
            try {
              e.tm->StartTransaction(th + 1, false, t, false, false);
            } catch (const Exception&) {
              o.failed = true;
              continue;
            }
            e.ti.tirTrans = t;
            bool still = false;
            try {
              if (!e.ModelTable::Insert(KeyA(th, i), ModelPage(KeyA(th, i), 0, 700 + 50 * size_t(i))) ||
                  !e.ModelTable::Insert(KeyB(th, i), ModelPage(KeyB(th, i), 0, 300)))
                throw Exception("key refused");
              e.tm->Commit(t->TransactionID(), still, ticket);
              e.CommitBLOBs();
              committed = true;
            } catch (const Exception&) {
              e.tm->Rollback(t->TransactionID(), still);
              e.RollbackBLOBs();
              o.failed = true;
            }
            e.ti.tirTrans = nullptr;
          }
          if (!committed) continue;
          try {
            e.bm->WaitDurable(ticket);
            o.done = true;
            o.beforeCrash = !layer.Crashed();
          } catch (const Exception&) {
            o.failed = true;
          }
        }
      });
    }
    for (std::thread& t : ts) t.join();
    return out;
  }

  // Checks the reopened table against the outcomes: every transaction whole
  // or absent, each that answered done before the crash present, each that
  // answered an error absent; records, index and header agreeing.
  void CheckAfterReopen(const std::vector<std::vector<Outcome>>& out, const std::string& where) {
    ModelEngine e(dir_, nullptr);
    const TableModel got = e.Contents();
    for (size_t th = 0; th < out.size(); ++th) {
      for (size_t i = 0; i < out[th].size(); ++i) {
        const Outcome& o = out[th][i];
        const DWORD a = KeyA(int(th), int(i)), b = KeyB(int(th), int(i));
        const bool hasA = got.count(a) != 0, hasB = got.count(b) != 0;
        EXPECT_EQ(hasA, hasB) << "transaction " << a << " half applied" << where;
        if (o.done && o.beforeCrash) {
          EXPECT_TRUE(hasA) << "transaction " << a << " answered done, lost" << where;
        }
        if (o.failed) {
          EXPECT_FALSE(hasA) << "transaction " << a << " answered a failure, stored" << where;
        }
        if (hasA) {
          EXPECT_EQ(got.at(a), ModelPage(a, 0, 700 + 50 * i)) << where;
          EXPECT_EQ(got.at(b), ModelPage(b, 0, 300)) << where;
        }
      }
    }
  }

  FaultyFileLayer inner_;
};

TEST_F(GroupCommitTest, CommitsThatArriveTogetherShareAFlushAndAllSurviveAReopen) {
  CreateModelTable(dir_);
  SharedLayer layer(inner_);
  constexpr int kThreads = 8, kCommits = 12;
  std::vector<std::vector<Outcome>> out;
  int flushes = 0;
  {
    ModelEngine e(dir_, &layer);
    Warm(e);
    layer.journalFlushes = 0;
    // The first flush waits for the journals of all eight.
    layer.HoldNextFlushFor(kThreads);
    out = Run(e, layer, kThreads, kCommits);
    flushes = layer.journalFlushes;
  }
  EXPECT_FALSE(layer.heldTooLong);
  int done = 0;
  for (auto& th : out)
    for (Outcome& o : th) done += o.done ? 1 : 0;
  EXPECT_EQ(done, kThreads * kCommits);
  // Fewer flushes than commits: the seven that wrote their journals while
  // the first one's flush was under way shared the next.
  EXPECT_LE(flushes, kThreads * kCommits - (kThreads - 2));
  CheckAfterReopen(out, "");
}

TEST_F(GroupCommitTest, ALoneCommitIsDurableWhenItAnswersAndWaitsForNoOne) {
  CreateModelTable(dir_);
  SharedLayer layer(inner_);
  std::vector<std::vector<Outcome>> out;
  {
    ModelEngine e(dir_, &layer);
    out = Run(e, layer, 1, 5);
    // Power lost right after the answers: unflushed writes are undone.
    inner_.loseUnflushed = true;
  }
  for (Outcome& o : out[0]) EXPECT_TRUE(o.done);
  CheckAfterReopen(out, "");
}

TEST_F(GroupCommitTest, AFailedGroupFlushAnswersItsErrorToEveryCommitThatWaitedForIt) {
  CreateModelTable(dir_);
  SharedLayer layer(inner_);
  constexpr int kThreads = 6;
  std::vector<std::vector<Outcome>> out;
  {
    ModelEngine e(dir_, &layer);
    Warm(e);
    // The first journal flush waits for the others' journals and then fails.
    layer.HoldNextFlushFor(kThreads);
    layer.failHeld = true;
    out = Run(e, layer, kThreads, 1);
    EXPECT_FALSE(layer.failHeld) << "no flush failed";
    // The tables the failed commits were cached in are refused until the
    // next start.
    TffTransaction t(*e.tm, 99, false);
    e.ti.tirTrans = t.get();
    EXPECT_THROW(e.ModelTable::Insert(9, "after"), EffException);
    e.ti.tirTrans = nullptr;
  }
  EXPECT_FALSE(layer.heldTooLong);
  int failed = 0;
  for (auto& th : out) failed += th[0].failed ? 1 : 0;
  EXPECT_EQ(failed, kThreads) << "each commit of the group answers the failed flush";
  // Sealed journals let go for the next start to replay: the folder's
  // checkpoint mark is withdrawn, and that recovery compares LSNs.
  EXPECT_FALSE(ffReadCheckpointMark(ffDefaultFileSystem(), dir_).has_value());
  inner_.Reset();
  CheckAfterReopen(out, "");
  EXPECT_TRUE(ffReadCheckpointMark(ffDefaultFileSystem(), dir_).has_value()) << "the open after recovery marks again";
}

TEST_F(GroupCommitTest, ACrashAtAnyOperationKeepsEveryAnsweredCommitAndNoHalfOne) {
  constexpr int kThreads = 4, kCommits = 3;
  // The operations of one run without faults (their number varies a little
  // with how the threads meet).
  int n = 0;
  {
    CreateModelTable(dir_);
    SharedLayer layer(inner_);
    ModelEngine e(dir_, &layer);
    Warm(e);
    inner_.Reset();
    inner_.allOps = true;
    Run(e, layer, kThreads, kCommits);
    n = inner_.ops;
  }
  ASSERT_GE(n, kThreads * kCommits);
  int crashes = 0;
  for (int k = 0; k < n + 4; ++k) {
    for (const bool loseUnflushed : {false, true}) {
      const std::string where = " (crash at operation " + std::to_string(k) +
                                (loseUnflushed ? ", unflushed writes lost)" : ")");
      const std::string cmd = "rm -rf '" + dir_ + "'/*";
      (void)!system(cmd.c_str());
      inner_.Reset();
      CreateModelTable(dir_);
      SharedLayer layer(inner_);
      std::vector<std::vector<Outcome>> out;
      {
        ModelEngine e(dir_, &layer);
        Warm(e);
        inner_.Reset();
        inner_.allOps = true;
        inner_.mode = FaultyFileLayer::Crash;
        inner_.failAt = k;
        inner_.loseUnflushed = loseUnflushed;
        out = Run(e, layer, kThreads, kCommits);
        crashes += inner_.crashed ? 1 : 0;
      }  // the process is gone: its cache with it
      inner_.Reset();
      ASSERT_NO_FATAL_FAILURE(CheckAfterReopen(out, where));
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(crashes, n);
}

TEST_F(GroupCommitTest, AFailureAtAnyOperationIsAnsweredTruthfully) {
  constexpr int kThreads = 4, kCommits = 3;
  int n = 0;
  {
    CreateModelTable(dir_);
    SharedLayer layer(inner_);
    ModelEngine e(dir_, &layer);
    Warm(e);
    inner_.Reset();
    inner_.allOps = true;
    Run(e, layer, kThreads, kCommits);
    n = inner_.ops;
  }
  int failures = 0;
  for (int k = 0; k < n + 4; ++k) {
    const std::string where = " (failure at operation " + std::to_string(k) + ")";
    const std::string cmd = "rm -rf '" + dir_ + "'/*";
    (void)!system(cmd.c_str());
    inner_.Reset();
    CreateModelTable(dir_);
    SharedLayer layer(inner_);
    std::vector<std::vector<Outcome>> out;
    {
      ModelEngine e(dir_, &layer);
      Warm(e);
      inner_.Reset();
      inner_.allOps = true;
      inner_.mode = FaultyFileLayer::Fail;
      inner_.failAt = k;
      out = Run(e, layer, kThreads, kCommits);
      for (auto& th : out)
        for (Outcome& o : th) {
          o.beforeCrash = true;
          failures += o.failed ? 1 : 0;
        }
    }
    inner_.Reset();
    ASSERT_NO_FATAL_FAILURE(CheckAfterReopen(out, where));
    if (HasFailure()) return;
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
