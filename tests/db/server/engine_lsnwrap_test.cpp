// Commits of a server whose 32-bit LSN counter runs past its end and starts
// again from small numbers: whatever point a crash or a power loss strikes
// at, the next start gives back every commit that answered done, once, with
// records, indexes and BLOBs in agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/server/ffsrbtbl.h"
#include "table_ops.h"

namespace {

// The LSN the folder's counter is set to: the wrap comes after 30 commits.
constexpr DWORD kNearTheEnd = 0xFFFFFFFFu - 30;
constexpr int kCommits = 60;

// What a record holds: its string and its BLOB's bytes (empty: no BLOB).
struct Row {
  std::string s;
  std::string blob;
  bool operator==(const Row&) const = default;
};
void PrintTo(const Row& r, std::ostream* os) { *os << "{" << r.s << ", " << r.blob.size() << " bytes}"; }
using Rows = std::map<Integer, Row>;

class LSNWrapTest : public FaultyTableOps {
 protected:
  // "W": an integer key K (unique index "ByK"), a string S (index "ByS",
  // not unique) and a BLOB M.
  void SetUp() override {
    FaultyTableOps::SetUp();
    w_.AddField("K", "", fftInt32, 0, 0, true, nullptr);
    w_.AddField("S", "", fftShortString, 10, 0, false, nullptr);
    w_.AddField("M", "", fftBLOB, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    f[0] = 0;
    w_.AddIndex("ByK", "", 0, 1, f, h, false, true, false);
    f[0] = 1;
    w_.AddIndex("ByS", "", 0, 1, f, h, false, true, false);
    ASSERT_EQ(engine_->TableBuild(db_, false, "W", false, w_), 0);
    // A few records from before, with the folder's LSNs as they come.
    for (Integer k = 1; k <= 5; ++k) ASSERT_NO_FATAL_FAILURE(Commit(k));
    // The counter is kept in the folder's configuration, which a clean
    // close saves: the next start takes its LSNs from there.
    Shutdown();
    SetCounterNearTheEnd();
    // The folder as every case starts from.
    pristine_ = root_ + "/pristine";
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + pristine_ + "'").c_str()), 0);
    before_ = committed_;
    Restart();
  }
  void SetCounterNearTheEnd() {
    const std::string name = data_ + "/FFSTRAN.CFG";
    std::ifstream in(name, std::ios::binary);
    std::string cfg((std::istreambuf_iterator<char>(in)), {});
    in.close();
    ASSERT_GE(cfg.size(), 12u);
    ffPutDW(reinterpret_cast<Byte*>(cfg.data()), 0, kNearTheEnd);
    WriteFileAtomically(name, cfg);
  }
  // Back to the folder SetUp left, the engine started on it.
  void Fresh() {
    Shutdown();
    faulty_.Reset();
    ASSERT_EQ(system(("rm -rf '" + data_ + "' && cp -a '" + pristine_ + "' '" + data_ + "'").c_str()), 0);
    committed_ = before_;
    Restart();
  }

  // Commits record `k` as Commit does, on a file layer that may die on the
  // way; true when it answered done.
  bool TryCommit(Integer k) {
    const Row row = RowOf(k);
    TffCursorID c = 0;
    if (engine_->TableOpen(db_, "W", false, "ByK", 0, omReadWrite, smShared, 5000, c, nullptr) != 0) return false;
    bool done = false;
    if (engine_->TransactionStart(db_, false) == 0) {
      std::vector<Byte> rec(size_t(w_.GetRecordLength()));
      w_.InitRecord(rec.data());
      w_.SetRecordField(0, rec.data(), &k);
      Byte s[11] = {};
      s[0] = Byte(row.s.size());
      std::memcpy(s + 1, row.s.data(), row.s.size());
      w_.SetRecordField(1, rec.data(), s);
      bool ok = true;
      if (!row.blob.empty()) {
        TffInt64 blob;
        ok = engine_->BLOBCreate(c, blob) == 0 &&
             engine_->BLOBWrite(c, blob, 0, DWORD(row.blob.size()), row.blob.data()) == 0;
        w_.SetRecordField(2, rec.data(), &blob);
      }
      ok = ok && engine_->RecordInsert(c, ffsltNone, rec.data()) == 0;
      if (ok) done = engine_->TransactionCommit(db_) == 0;
      else engine_->TransactionRollback(db_);
    }
    engine_->CursorClose(c);
    return done;
  }

  // The record for commit `i`: every third with a BLOB, of sizes that
  // take one block or several.
  static Row RowOf(Integer i) {
    Row r;
    r.s = "s" + std::to_string(i % 7) + "-" + std::to_string(i);
    if (i % 3 == 0) {
      r.blob.assign(size_t(300 + (i * 977) % 9000), '\0');
      for (size_t n = 0; n < r.blob.size(); ++n) r.blob[n] = char('a' + (i * 5 + Integer(n)) % 26);
    }
    return r;
  }

  // Commits the insert of record `k` in a transaction of its own.
  void Commit(Integer k) {
    const Row row = RowOf(k);
    const TffCursorID c = Open("W", "ByK");
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    std::vector<Byte> rec(size_t(w_.GetRecordLength()));
    w_.InitRecord(rec.data());
    w_.SetRecordField(0, rec.data(), &k);
    Byte s[11] = {};
    s[0] = Byte(row.s.size());
    std::memcpy(s + 1, row.s.data(), row.s.size());
    w_.SetRecordField(1, rec.data(), s);
    if (!row.blob.empty()) {
      TffInt64 blob;
      ASSERT_EQ(engine_->BLOBCreate(c, blob), 0);
      ASSERT_EQ(engine_->BLOBWrite(c, blob, 0, DWORD(row.blob.size()), row.blob.data()), 0);
      w_.SetRecordField(2, rec.data(), &blob);
    }
    ASSERT_EQ(engine_->RecordInsert(c, ffsltNone, rec.data()), 0);
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
    committed_[k] = row;
  }

  // The table walked by `index`: each record with its BLOB; a failed read
  // fails the test with its code.
  Rows Walk(const std::string& index, std::vector<Integer>& order) {
    Rows rows;
    const TffCursorID c = Open("W", index);
    std::vector<Byte> rec(size_t(w_.GetRecordLength()));
    TffResult r = 0;
    while ((r = engine_->RecordGetNext(c, ffsltNone, rec.data())) == 0) {
      Integer k = 0;
      w_.GetRecordField(0, rec.data(), &k);
      Row row;
      Byte s[11] = {};
      w_.GetRecordField(1, rec.data(), s);
      row.s.assign(reinterpret_cast<char*>(s + 1), s[0]);
      TffInt64 blob;
      if (!w_.GetRecordField(2, rec.data(), &blob)) {
        DWORD length = 0;
        EXPECT_EQ(engine_->BLOBGetLength(c, blob, length), 0) << "BLOB of " << k;
        row.blob.assign(length, '\0');
        DWORD got = 0;
        EXPECT_EQ(engine_->BLOBRead(c, blob, 0, length, row.blob.data(), got), 0) << "BLOB of " << k;
        EXPECT_EQ(got, length);
      }
      EXPECT_EQ(rows.count(k), 0u) << "record " << k << " twice by " << index;
      rows[k] = row;
      order.push_back(k);
    }
    EXPECT_EQ(r, ffrcEOF) << "walking by " << index;
    EXPECT_EQ(Count(c), Integer(rows.size()));
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return rows;
  }

  // After a restart: exactly the committed records, by either index.
  void ExpectCommitted() {
    std::vector<Integer> byK, byS;
    EXPECT_EQ(Walk("ByK", byK), committed_);
    EXPECT_EQ(Walk("ByS", byS), committed_);
    EXPECT_TRUE(std::is_sorted(byK.begin(), byK.end()));
  }

  // The process dies after what it has done: nothing more reaches the
  // disk, and with `powerLoss` its writes not flushed are lost as well.
  void Crash(bool powerLoss) {
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.loseUnflushed = powerLoss;
    faulty_.failAt = faulty_.ops;
    Shutdown();
    faulty_.Reset();
  }

  // The folder's next LSN as its configuration holds it after a clean close.
  DWORD SavedNextLSN() {
    std::vector<Byte> cfg(12, 0);
    FILE* f = fopen((data_ + "/FFSTRAN.CFG").c_str(), "rb");
    if (f == nullptr) return 0;
    const size_t got = fread(cfg.data(), 1, cfg.size(), f);
    fclose(f);
    return got == cfg.size() ? ffGetDW(cfg.data(), 0) : 0;
  }

  std::string pristine_;
  Rows before_;
  std::unique_ptr<TffDataDictionary> ownW_ = std::make_unique<TffDataDictionary>(4096);
  TffDataDictionary& w_ = *ownW_;
  Rows committed_;
};

TEST_F(LSNWrapTest, CommitsAcrossTheWrapSurviveACleanClose) {
  for (Integer k = 100; k < 100 + kCommits; ++k) ASSERT_NO_FATAL_FAILURE(Commit(k));
  Shutdown();
  // The counter started again from small numbers.
  EXPECT_LT(SavedNextLSN(), 1000u);
  Restart();
  ExpectCommitted();
}

TEST_F(LSNWrapTest, CommitsAcrossTheWrapSurviveACrash) {
  for (Integer k = 100; k < 100 + kCommits; ++k) ASSERT_NO_FATAL_FAILURE(Commit(k));
  Crash(false);
  Restart();
  ExpectCommitted();
}

// Kills before and after the wrap: the counter a start takes is never the
// one from before the rebase while the blocks carry LSNs from after it, so
// no LSN is handed out twice, and with the folder's mark damaged (recovery
// then compares LSNs) every commit is still there.
TEST_F(LSNWrapTest, TheCounterNeverGoesBackAfterARebaseAndKills) {
  Integer k = 100;
  for (int i = 0; i < 20; ++i) ASSERT_NO_FATAL_FAILURE(Commit(k++));
  Crash(false);
  Restart();
  for (int i = 0; i < 40; ++i) ASSERT_NO_FATAL_FAILURE(Commit(k++));  // the wrap after 10
  Crash(false);
  Restart();
  ASSERT_NO_FATAL_FAILURE(Commit(k++));
  Shutdown();
  EXPECT_LT(SavedNextLSN(), 1000u) << "the counter went back to before the rebase";
  Restart();
  for (int i = 0; i < 30; ++i) ASSERT_NO_FATAL_FAILURE(Commit(k++));
  Crash(false);
  {
    // One byte of the mark damaged: recovery compares LSNs.
    std::fstream f(data_ + "/FFSTRAN.CFG", std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(ffcChainMarkAt + 8);
    char c = 0;
    f.get(c);
    f.seekp(ffcChainMarkAt + 8);
    f.put(char(c ^ 0x40));
  }
  Restart();
  ExpectCommitted();
  Shutdown();
  EXPECT_LT(SavedNextLSN(), 1000u);
}

// A crash or a power loss at any file operation of the commits across
// the wrap and of the close after them, with a cache large enough to leave the checkpoint to the close
// and one so small that checkpoints come every few commits, before and
// after the rebase: the commits that answered done are there, once, and of
// the one the crash cut short, all or nothing.
TEST_F(LSNWrapTest, EveryCommitThatAnsweredIsThereAfterACrashAtAnyPoint) {
  struct Case {
    const char* what;
    bool powerLoss;   // writes not flushed are lost, marks of done among them
    bool smallCache;  // checkpoints every few commits
  };
  const Case cases[] = {{"kill", false, false},
                        {"power loss", true, false},
                        {"kill, small cache", false, true},
                        {"power loss, small cache", true, true}};
  // Each case tries every fourth operation, from its own first one: the
  // four together try every operation. The wrap comes after 30 LSNs.
  constexpr Integer kCommitsHere = 40;
  constexpr int kStride = 4;
  int first = 0;
  for (const Case& cs : cases) {
    int crashes = 0;
    for (int at = first++;; at += kStride) {
      SCOPED_TRACE(std::string(cs.what) + ", dying at operation " + std::to_string(at));
      ASSERT_NO_FATAL_FAILURE(Fresh());
      if (cs.smallCache) engine_->BufferManager().SetMaxRAMBytesForTests(64 * 1024);
      faulty_.Reset();
      faulty_.allOps = true;
      faulty_.mode = FaultyFileLayer::Crash;
      faulty_.loseUnflushed = cs.powerLoss;
      faulty_.failAt = at;
      Integer cut = 0;  // the commit the crash struck in
      for (Integer k = 100; k < 100 + kCommitsHere; ++k) {
        const bool done = TryCommit(k);
        if (faulty_.crashed) {
          cut = k;
          break;
        }
        ASSERT_TRUE(done) << "commit " << k;
        committed_[k] = RowOf(k);
      }
      Shutdown();  // the clean close, or what a dead process leaves
      const bool crashed = faulty_.crashed;  // in the commits or in the close
      faulty_.Reset();
      Restart();
      std::vector<Integer> byK, byS;
      Rows got = Walk("ByK", byK);
      EXPECT_EQ(Walk("ByS", byS), got);
      if (cut != 0 && got.count(cut) != 0) {
        EXPECT_EQ(got[cut], RowOf(cut)) << "the commit the crash cut short";
        got.erase(cut);
      }
      EXPECT_EQ(got, committed_);
      if (HasFailure()) return;
      if (!crashed) break;  // past the last operation of the commits and the close
      ++crashes;
    }
    EXPECT_GT(crashes, kCommitsHere / kStride) << cs.what;
    // The run without a crash went through the wrap.
    EXPECT_LT(SavedNextLSN(), 1000u) << cs.what;
  }
}

}  // namespace
