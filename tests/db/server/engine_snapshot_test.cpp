// A read-only user's transaction reads the committed state of its first
// read, in the engine: where that state can no longer be had, a read is
// refused with words of its own that say to start again, never answered
// with another state; and what was kept for it goes when it ends.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "engine_fixture.h"
#include "table_env.h"

namespace {

constexpr TffResult kSnapshotLost = 10261;

class SnapshotEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    TffServerEngine& e = StartWithLogins();
    ASSERT_EQ(e.AddUser("reader", "", "", "r", ffurRead), 0);
    ASSERT_EQ(e.AddUser("boss", "", "", "b", ffurAll), 0);
    reader_ = LoginAs("reader", "r");
    boss_ = LoginAs("boss", "b");
    ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, boss_), 0);
    rdb_ = OpenDatabase(reader_);
    bdb_ = OpenDatabase(boss_);
    dict_->BindIndexHelpers();
    for (const char* table : {"T", "U"}) {
      ASSERT_EQ(e.TableBuild(bdb_, false, table, false, *dict_), 0);
      const TffCursorID c = OpenTable(bdb_, table);
      KSRecord rec(*dict_);
      ASSERT_EQ(e.RecordInsert(c, ffsltNone, rec.K(1).S("one").data()), 0);
      ASSERT_EQ(e.CursorClose(c), 0);
    }
  }
  TffClientID LoginAs(const std::string& user, const std::string& password) {
    TffClientID id = 0;
    DWORD hash = 0;
    EXPECT_EQ(engine_->ClientAdd(id, "test", user, password, 5000, hash), 0);
    return id;
  }
  TffDatabaseID OpenDatabase(TffClientID client) {
    TffDatabaseID d = 0;
    EXPECT_EQ(engine_->DatabaseOpen(client, "Data", omReadWrite, smShared, 5000, d), 0);
    return d;
  }
  TffCursorID OpenTable(TffDatabaseID db, const char* table) {
    TffCursorID c = 0;
    EXPECT_EQ(engine_->TableOpen(db, table, false, "ByK", 0, omReadWrite, smShared, 5000, c, nullptr), 0);
    return c;
  }
  // The first record's S, or the error's code in words.
  std::string First(TffCursorID c) {
    KSRecord rec(*dict_);
    if (TffResult rc = engine_->CursorSetToBegin(c)) return "error " + std::to_string(rc);
    if (TffResult rc = engine_->RecordGetNext(c, ffsltNone, rec.data())) return "error " + std::to_string(rc);
    Byte s[11] = {};
    dict_->GetRecordField(1, rec.data(), s);
    return std::string(reinterpret_cast<const char*>(s + 1), s[0]);
  }
  // The boss saves `s` as the first record's S of `table`, by itself.
  void Save(const char* table, const std::string& s) {
    const TffCursorID c = OpenTable(bdb_, table);
    KSRecord rec(*dict_);
    ASSERT_EQ(engine_->CursorSetToBegin(c), 0);
    ASSERT_EQ(engine_->RecordGetNext(c, TffLockType(2), rec.data()), 0);
    ASSERT_EQ(engine_->RecordModify(c, rec.S(s).data(), true), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
  }

  // Waits (bounded) for the boss's rebuild job `id`, which answered
  // `started`. `id` by reference: read after the call that starts the job
  // and sets it, whichever argument is evaluated first.
  void WaitForRebuild(TffResult started, const TffRebuildID& id) {
    ASSERT_EQ(started, 0);
    for (int i = 0;; ++i) {
      ASSERT_LT(i, 6000) << "the rebuild did not finish";
      bool present = false;
      TffRebuildStatus st;
      ASSERT_EQ(engine_->RebuildGetStatus(id, boss_, present, st), 0);
      if (!present || st.rsFinished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::unique_ptr<TffDataDictionary> dict_ = KSDict();
  TffClientID reader_ = 0, boss_ = 0;
  TffDatabaseID rdb_ = 0, bdb_ = 0;
};

// A snapshot that cannot be served: the images it needs went past the
// bound kept for snapshots, or its table left the engine after a save and
// came back. The read is refused, saying so and naming the table's file,
// never the folder; the reader's next transaction reads the save.
TEST_F(SnapshotEngineTest, ASnapshotReadThatCannotBeServedIsRefused) {
  const struct {
    const char* name;
    const char* table;  // the table the reader reads after the save
    std::function<void()> save;
  } cases[] = {
      {"past the bound", "T",
       [&] {
         engine_->BufferManager().SetMaxSnapshotBytesForTests(0);
         Save("T", "uno");
       }},
      {"a table saved and closed after the first read", "U",
       [&] {
         engine_->BufferManager().SetMaxSnapshotBytesForTests(Int64(64) << 20);
         Save("U", "uno");
         engine_->TableList().RemoveUnusedTables();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TffCursorID rt = OpenTable(rdb_, "T");
    ASSERT_EQ(engine_->TransactionStart(rdb_, false), 0);
    ASSERT_EQ(First(rt).rfind("error", 0), std::string::npos) << First(rt);
    c.save();
    // The first read of the table (its open, for one not open), in its
    // cursor; another open is closed again.
    TffCursorID other = 0;
    auto read = [&]() -> std::string {
      if (c.table == std::string("T")) return First(rt);
      if (other == 0) {
        if (TffResult r = engine_->TableOpen(rdb_, c.table, false, "ByK", 0, omReadWrite, smShared, 5000, other,
                                             nullptr))
          return "error " + std::to_string(r);
      }
      return First(other);
    };
    EXPECT_EQ(read(), "error " + std::to_string(kSnapshotLost));
    const std::string said = ffTakeResultText(kSnapshotLost);
    EXPECT_NE(said.find(std::string(c.table) + ".FF2"), std::string::npos) << said;
    EXPECT_NE(said.find("Start the transaction again."), std::string::npos) << said;
    EXPECT_EQ(said.find(data_), std::string::npos) << said;
    EXPECT_EQ(engine_->TransactionRollback(rdb_), 0);
    ASSERT_EQ(engine_->TransactionStart(rdb_, false), 0);
    EXPECT_EQ(read(), "uno");
    EXPECT_EQ(engine_->TransactionCommit(rdb_), 0);
    EXPECT_EQ(engine_->CursorClose(rt), 0);
    if (other != 0) {
      EXPECT_EQ(engine_->CursorClose(other), 0);
    }
    EXPECT_EQ(engine_->BufferManager().SnapshotBytes(), 0);
  }
}

// Saves after a read-only transaction's first read are kept from it for
// as long as it lasts, a save after each read, and what was kept goes
// with it, whether it commits, rolls back or its client goes.
TEST_F(SnapshotEngineTest, WhatIsKeptForASnapshotGoesWithItsTransaction) {
  const struct {
    const char* name;
    std::function<void(TffClientID&, TffDatabaseID)> end;
  } ends[] = {
      {"commit", [&](TffClientID&, TffDatabaseID db) { EXPECT_EQ(engine_->TransactionCommit(db), 0); }},
      {"rollback", [&](TffClientID&, TffDatabaseID db) { EXPECT_EQ(engine_->TransactionRollback(db), 0); }},
      {"the client goes",
       [&](TffClientID& client, TffDatabaseID) {
         EXPECT_EQ(engine_->ClientRemove(client), 0);
         client = 0;
       }},
  };
  int saved = 0;
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    TffClientID client = LoginAs("reader", "r");
    const TffDatabaseID db = OpenDatabase(client);
    const TffCursorID c = OpenTable(db, "T");
    const std::string before = First(c);
    ASSERT_EQ(engine_->TransactionStart(db, false), 0);
    EXPECT_EQ(First(c), before);
    for (int i = 0; i < 3; ++i) {
      Save("T", "s" + std::to_string(++saved));
      EXPECT_EQ(First(c), before);
    }
    EXPECT_GT(engine_->BufferManager().SnapshotBytes(), 0);
    end.end(client, db);
    EXPECT_EQ(engine_->BufferManager().SnapshotBytes(), 0);
    if (client != 0) {
      EXPECT_EQ(First(c), "s" + std::to_string(saved));
      EXPECT_EQ(engine_->ClientRemove(client), 0);
    }
  }
}

// The table a read-only transaction reads is packed or replaced after its
// first read (of another table): its first read of that table answers the
// table as the transaction's first read found it, or refuses with 10261;
// never the table's later state, nor another table's.
TEST_F(SnapshotEngineTest, ATablePackedOrReplacedUnderASnapshotIsReadAsItWasOrRefused) {
  // The boss's pack of T, waited for (bounded).
  auto pack = [&] {
    TffRebuildID id = 0;
    WaitForRebuild(engine_->TablePack(bdb_, "T", id), id);
  };
  const struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"saved, then packed",
       [&] {
         Save("T", "two");
         pack();
       }},
      {"packed, then saved",
       [&] {
         pack();
         Save("T", "two");
       }},
      {"another table renamed into its name",
       [&] {
         ASSERT_EQ(engine_->TableRename(bdb_, "T", "X"), 0);
         ASSERT_EQ(engine_->TableRename(bdb_, "U", "T"), 0);
       }},
      {"built anew over it",
       [&] {
         ASSERT_EQ(engine_->TableBuild(bdb_, true, "T", false, *dict_), 0);
         const TffCursorID c = OpenTable(bdb_, "T");
         KSRecord rec(*dict_);
         ASSERT_EQ(engine_->RecordInsert(c, ffsltNone, rec.K(1).S("two").data()), 0);
         ASSERT_EQ(engine_->CursorClose(c), 0);
       }},
  };
  Save("U", "uuu");
  ASSERT_EQ(engine_->TableBuild(bdb_, false, "V", false, *dict_), 0);
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    Save("T", "one");
    const TffCursorID rv = OpenTable(rdb_, "V");
    ASSERT_EQ(engine_->TransactionStart(rdb_, false), 0);
    ASSERT_EQ(First(rv), "error " + std::to_string(ffrcEOF));
    c.change();
    if (HasFatalFailure()) return;
    TffCursorID rt = 0;
    std::string read;
    if (TffResult r = engine_->TableOpen(rdb_, "T", false, "ByK", 0, omReadWrite, smShared, 5000, rt, nullptr))
      read = "error " + std::to_string(r);
    else
      read = First(rt);
    EXPECT_TRUE(read == "one" || read == "error " + std::to_string(kSnapshotLost)) << read;
    EXPECT_EQ(engine_->TransactionRollback(rdb_), 0);
    if (rt != 0) {
      EXPECT_EQ(engine_->CursorClose(rt), 0);
    }
    EXPECT_EQ(engine_->CursorClose(rv), 0);
    // The tables as they were for the next change.
    if (std::string(c.name) == "another table renamed into its name") {
      ASSERT_EQ(engine_->TableRename(bdb_, "T", "U"), 0);
      ASSERT_EQ(engine_->TableRename(bdb_, "X", "T"), 0);
    }
  }
}

}  // namespace

namespace {

// What the words of a refused snapshot read say of its cause.
const char* const kReplacedWords = "the table was replaced since then";
const char* const kBoundWords = "went past what the server keeps";

}  // namespace

// A snapshot refused its table says why: the table was replaced (by any
// change that puts another file under its name, or by a close after saves
// it did not see), or the images kept for snapshots went past their bound.
TEST_F(SnapshotEngineTest, ARefusedSnapshotReadNamesItsCause) {
  const struct {
    const char* name;
    bool heldOpen;  // the reader's first read is of T, through a cursor kept open
    std::function<void()> change;
    const char* words;
  } cases[] = {
      {"reindexed", false,
       [&] {
         TffRebuildID id = 0;
         WaitForRebuild(engine_->TableReindex(bdb_, "T", "ByK", 0, id), id);
       },
       kReplacedWords},
      {"renamed", false,
       [&] {
         ASSERT_EQ(engine_->TableRename(bdb_, "T", "X"), 0);
         ASSERT_EQ(engine_->TableRename(bdb_, "U", "T"), 0);
       },
       kReplacedWords},
      {"packed", false,
       [&] {
         TffRebuildID id = 0;
         WaitForRebuild(engine_->TablePack(bdb_, "T", id), id);
       },
       kReplacedWords},
      {"emptied", false, [&] { ASSERT_EQ(engine_->TableEmpty(bdb_, 0, "T"), 0); }, kReplacedWords},
      {"rebuilt", false, [&] { ASSERT_EQ(engine_->TableBuild(bdb_, true, "T", false, *dict_), 0); },
       kReplacedWords},
      {"saved and closed", false,
       [&] {
         Save("T", "two");
         engine_->TableList().RemoveUnusedTables();
       },
       kReplacedWords},
      {"bound passed", true,
       [&] {
         engine_->BufferManager().SetMaxSnapshotBytesForTests(0);
         Save("T", "two");
       },
       kBoundWords},
  };
  ASSERT_EQ(engine_->TableBuild(bdb_, false, "V", false, *dict_), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->BufferManager().SetMaxSnapshotBytesForTests(Int64(64) << 20);
    const TffCursorID first = OpenTable(rdb_, c.heldOpen ? "T" : "V");
    ASSERT_EQ(engine_->TransactionStart(rdb_, false), 0);
    First(first);
    c.change();
    if (HasFatalFailure()) return;
    TffCursorID rt = c.heldOpen ? first : 0;
    std::string read;
    if (rt == 0) {
      if (TffResult r = engine_->TableOpen(rdb_, "T", false, "ByK", 0, omReadWrite, smShared, 5000, rt, nullptr))
        read = "error " + std::to_string(r);
    }
    if (read.empty()) read = First(rt);
    EXPECT_EQ(read, "error " + std::to_string(kSnapshotLost));
    const std::string said = ffTakeResultText(kSnapshotLost);
    EXPECT_NE(said.find(c.words), std::string::npos) << said;
    EXPECT_NE(said.find("Start the transaction again."), std::string::npos) << said;
    EXPECT_EQ(engine_->TransactionRollback(rdb_), 0);
    if (rt != 0 && rt != first) {
      EXPECT_EQ(engine_->CursorClose(rt), 0);
    }
    EXPECT_EQ(engine_->CursorClose(first), 0);
    if (std::string(c.name) == "renamed") {
      ASSERT_EQ(engine_->TableRename(bdb_, "T", "U"), 0);
      ASSERT_EQ(engine_->TableRename(bdb_, "X", "T"), 0);
    }
    // T as it was for the next case: one record.
    ASSERT_EQ(engine_->TableBuild(bdb_, true, "T", false, *dict_), 0);
    const TffCursorID c2 = OpenTable(bdb_, "T");
    KSRecord rec(*dict_);
    ASSERT_EQ(engine_->RecordInsert(c2, ffsltNone, rec.K(1).S("one").data()), 0);
    ASSERT_EQ(engine_->CursorClose(c2), 0);
  }
}
