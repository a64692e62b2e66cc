#include "db/server/ffsrrbld.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "db/storage/ffsrbase.h"
#include "table_ops.h"

namespace {

// An engine on a file layer that can break, with one table "P" of (K, S)
// records keyed on K.
class RebuildTest : public TableOps {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Restart();
  }
  // A new engine over the same folders (as after a crash and a restart).
  void Restart() {
    for (TffClientID c : clients_)
      if (engine_) engine_->ClientRemove(c);
    clients_.clear();
    engine_.reset();
    engine_ = std::make_unique<TffServerEngine>(nullptr, &faulty_);
    engine_->SetConfigDir(cfg_);
    engine_->Startup();
    db_ = Connect();
  }
  // `total` records K = 1..total, all but every tenth deleted again.
  void MakeTable(Integer total) {
    ASSERT_EQ(engine_->TableBuild(db_, true, "P", false, dict_), 0);
    const TffCursorID c = Open("P", "ByK");
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    for (Integer k = 1; k <= total; ++k) ASSERT_EQ(Insert(c, k, "s" + std::to_string(k)), 0);
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    ASSERT_EQ(engine_->CursorSetToBegin(c), 0);
    for (;;) {
      const Integer k = Next(c);
      if (k < 0) break;
      if (k % 10 != 0) {
        ASSERT_EQ(engine_->RecordDelete(c, nullptr), 0);
      }
    }
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }
  // Waits for the job's finished status.
  TffRebuildStatus Wait(TffRebuildID id) {
    TffRebuildStatus st;
    for (int i = 0; i < 2000; ++i) {
      bool present = false;
      EXPECT_EQ(engine_->RebuildGetStatus(id, clients_.front(), present, st), 0);
      if (!present || st.rsFinished) return st;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the rebuild did not finish";
    return st;
  }
  // The K values through the "ByK" index, and the count of the table.
  std::vector<Integer> Keys() {
    const TffCursorID c = Open("P", "ByK");
    std::vector<Integer> ks;
    for (;;) {
      const Integer k = Next(c);
      if (k < 0) break;
      ks.push_back(k);
    }
    EXPECT_EQ(Count(c), Integer(ks.size()));
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return ks;
  }
  static std::vector<Integer> Tens(Integer total) {
    std::vector<Integer> v;
    for (Integer k = 10; k <= total; k += 10) v.push_back(k);
    return v;
  }
  UInt64 SizeOf(const std::string& file) { return UInt64(FileSizeOf(data_ + "/" + file)); }
  static Int64 FileSizeOf(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fclose(f);
    return n;
  }

  FaultyFileLayer faulty_;
};

TEST_F(RebuildTest, PackKeepsTheLiveRecordsAndShrinksTheFile) {
  MakeTable(1000);
  WriteText(data_ + "/_PACK1.FF2", "stale");
  const UInt64 before = SizeOf("P.FF2");
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TablePack(db_, "P", id), 0);
  const TffRebuildStatus st = Wait(id);
  EXPECT_EQ(st.rsErrorCode, 0);
  EXPECT_EQ(st.rsRecsRead, 100);
  EXPECT_EQ(st.rsRecsWritten, 100);
  EXPECT_EQ(st.rsPercentDone, 100);
  EXPECT_LT(SizeOf("P.FF2"), before);
  EXPECT_EQ(Keys(), Tens(1000));
  std::vector<std::string> leftovers;
  for (const std::string& f : FilesIn(data_))
    if (f.rfind("_PACK", 0) == 0 && f != "_PACK1.FF2") leftovers.push_back(f);
  EXPECT_TRUE(leftovers.empty()) << leftovers.front();
  EXPECT_EQ(FileSizeOf(data_ + "/_PACK1.FF2"), 5) << "the stale file is someone else's: left alone";
}

TEST_F(RebuildTest, ACrashAnywhereInThePackLeavesTheOldOrTheNewTable) {
  MakeTable(50);
  // A first run counts the changing file operations of a pack.
  faulty_.Reset();
  faulty_.allOps = true;
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TablePack(db_, "P", id), 0);
  Wait(id);
  const int ops = faulty_.ops;
  ASSERT_GT(ops, 5);
  for (int k = 0; k < ops; ++k) {
    SCOPED_TRACE("crash at operation " + std::to_string(k) + " of " + std::to_string(ops));
    faulty_.Reset();
    MakeTable(50);
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = k;
    // A crash while the job is being set up fails the start itself.
    if (engine_->TablePack(db_, "P", id) == 0) Wait(id);
    faulty_.Reset();
    Restart();
    const std::vector<Integer> ks = Keys();
    const std::vector<Integer> old = [] {
      std::vector<Integer> v;
      for (Integer x = 10; x <= 50; x += 10) v.push_back(x);
      return v;
    }();
    // Either way the live records are the same five; the table must open
    // whole and agree with its index.
    EXPECT_EQ(ks, old);
    for (const std::string& f : FilesIn(data_)) {
      EXPECT_NE(f, "P.SWP") << "the swap was finished by the open";
    }
  }
}

TEST_F(RebuildTest, ReindexRebuildsAnIndexAndAFailureLeavesTheOldOne) {
  MakeTable(200);
  for (Integer index : {1, 0}) {
    TffRebuildID id = 0;
    ASSERT_EQ(engine_->TableReindex(db_, "P", "", index, id), 0);
    const TffRebuildStatus st = Wait(id);
    EXPECT_EQ(st.rsErrorCode, 0) << index;
    EXPECT_EQ(st.rsRecsRead, 20);
    EXPECT_EQ(Keys(), Tens(200));
  }
  // The commit of the rebuilt index fails: the old index stays whole.
  faulty_.Reset();
  faulty_.mode = FaultyFileLayer::Fail;
  faulty_.failAt = 0;
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TableReindex(db_, "P", "ByK", 0, id), 0);
  const TffRebuildStatus st = Wait(id);
  EXPECT_NE(st.rsErrorCode, 0);
  faulty_.Reset();
  EXPECT_EQ(Keys(), Tens(200));
}

TEST_F(RebuildTest, RecordCountInTheBackground) {
  MakeTable(100);
  const TffCursorID c = Open("P", "ByK");
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TableGetRecCountAsync(c, id), 0);
  const TffRebuildStatus st = Wait(id);
  EXPECT_EQ(st.rsErrorCode, 0);
  EXPECT_EQ(st.rsRecsRead, 10);
}

TEST_F(RebuildTest, RestructureWithoutAFieldMapIsRefused) {
  MakeTable(20);
  TffRebuildID id = 0;
  EXPECT_EQ(engine_->TableRestructure(db_, "P", dict_, nullptr, id), ffrcInvalidRestructure);
  EXPECT_EQ(id, TffRebuildID(-1));
  EXPECT_EQ(Keys(), Tens(20));
}

}  // namespace
