#include "db/server/ffsrrbld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "support/raw_file.h"
#include "table_ops.h"

namespace {

// An engine on a file layer that can break, with one table "P" of (K, S)
// records keyed on K.
class RebuildTest : public FaultyTableOps {
 protected:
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
      if (k < 0) {
        ASSERT_EQ(k, -ffrcEOF) << "the walk ended early";
        break;
      }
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
    Shutdown();  // still dead: nothing of its shutdown lands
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
      EXPECT_NE(f.rfind("_PACK", 0), 0u) << f << ": the open of the folder removes the pack's copies";
    }
  }
}

// A pack of P dies while the journal of its copy waits; a person moves
// that journal out, and a pack of another table dies with its own copy in
// the folder. The journal put back then writes a copy the first open after
// its pack removed: no save of the folder is in it, and the open counts
// none lost. Before, both copies took the first free name: the journal met
// the later pack's copy, took it for a table saves had written since, and
// was set aside again with its commit told lost.
TEST_F(RebuildTest, AJournalOfACopyPutBackAfterAnotherPacksCopyIsCountedNoLoss) {
  // The complete journals in the folder that write a copy of a pack.
  auto copyJournals = [&] {
    std::vector<std::string> found;
    for (const std::string& f : FilesIn(data_)) {
      if (!f.ends_with(".FF$")) continue;
      for (const TffJournalEntry& e : ffParseJournalFile(RawFileBytes<std::vector<Byte>>(data_ + "/" + f)).journals) {
        if (e.complete && std::any_of(e.records.begin(), e.records.end(), [](const TffJournalRecord& r) {
              return ExtractFileName(r.file).rfind("_PACK", 0) == 0;
            })) {
          found.push_back(f);
          break;
        }
      }
    }
    return found;
  };
  // Packs `table` dying at the first file operation that leaves a journal
  // of its copy complete on disk; false when none does.
  auto packDyingWithItsCopy = [&](const std::string& table) {
    for (int k = 0; k < 400; ++k) {
      faulty_.Reset();
      faulty_.allOps = true;
      faulty_.mode = FaultyFileLayer::Crash;
      faulty_.failAt = k;
      TffRebuildID id = 0;
      if (engine_->TablePack(db_, table, id) == 0) Wait(id);
      const bool crashed = faulty_.crashed;
      Shutdown();
      faulty_.Reset();
      if (!crashed) return false;
      if (!copyJournals().empty()) return true;
      Restart();
    }
    return false;
  };
  MakeTable(50);
  ASSERT_EQ(engine_->TableBuild(db_, true, "Q", false, dict_), 0);
  const TffCursorID q = Open("Q", "ByK");
  ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
  for (Integer k = 1; k <= 20; ++k) ASSERT_EQ(Insert(q, k, "q" + std::to_string(k)), 0);
  ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  ASSERT_EQ(engine_->CursorClose(q), 0);
  ASSERT_TRUE(packDyingWithItsCopy("P")) << "no pack of P left its copy's journal: the fixture shows nothing";
  const std::vector<std::string> first = copyJournals();
  const std::string out = data_ + ".out";
  std::filesystem::create_directories(out);
  for (const std::string& f : first) std::filesystem::rename(data_ + "/" + f, out + "/" + f);
  Restart();
  ASSERT_TRUE(packDyingWithItsCopy("Q")) << "no pack of Q left its copy's journal: the fixture shows nothing";
  for (const std::string& f : first) {
    ASSERT_FALSE(std::filesystem::exists(data_ + "/" + f)) << f << ": the second pack's journal took its name";
    std::filesystem::rename(out + "/" + f, data_ + "/" + f);
  }
  Restart();
  TffRecoveryReport report;
  ASSERT_EQ(engine_->DatabaseRecovery(db_, report), 0);
  EXPECT_EQ(report.lostCommits, 0);
  EXPECT_TRUE(report.keptAside.empty()) << report.keptAside.front();
  EXPECT_EQ(Keys(), Tens(50));
  std::filesystem::remove_all(out);
}

// A write that fails anywhere in a pack, the checkpoint before its swap
// included: the pack answers the failure and leaves the table as it was, or
// succeeds; either way no journal left complete on disk names the table's
// files once another file has their name, so the next start never writes
// blocks of the old file into the new one.
TEST_F(RebuildTest, AFailedWriteInAPackLeavesTheOldTableOrAnswersDone) {
  MakeTable(50);
  faulty_.Reset();
  faulty_.allOps = true;
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TablePack(db_, "P", id), 0);
  Wait(id);
  const int ops = faulty_.ops;
  auto journalsNamingP = [&] {
    std::vector<std::string> found;
    for (const std::string& f : FilesIn(data_)) {
      if (f.size() < 4 || f.substr(f.size() - 4) != ".FF$") continue;
      const auto bytes = RawFileBytes<std::vector<Byte>>(data_ + "/" + f);
      for (const TffJournalEntry& e : ffParseJournalFile(bytes).journals) {
        for (const TffJournalRecord& r : e.records) {
          if (e.complete && ExtractFileName(r.file).rfind("P.", 0) == 0) found.push_back(f + " names " + r.file);
        }
      }
    }
    return found;
  };
  int failed = 0;
  for (int k = 0; k < ops; ++k) {
    SCOPED_TRACE("failure at operation " + std::to_string(k) + " of " + std::to_string(ops));
    faulty_.Reset();
    MakeTable(50);
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Fail;
    faulty_.failAt = k;
    TffResult result = engine_->TablePack(db_, "P", id);
    if (result == 0) result = Wait(id).rsErrorCode;
    failed += result != 0 ? 1 : 0;
    faulty_.Reset();
    if (result == 0) {
      const auto named = journalsNamingP();
      EXPECT_TRUE(named.empty()) << "the pack answered done, and " << named.front();
    }
    EXPECT_EQ(Keys(), Tens(50));
    Restart();
    EXPECT_EQ(Keys(), Tens(50));
    for (const char* ext : {"FF2"}) {
      const auto bytes = RawFileBytes<std::vector<Byte>>(data_ + "/P." + ext);
      ASSERT_GE(bytes.size(), 32u);
      EXPECT_EQ(bytes.size(), size_t(ffGetDW(bytes.data(), ffhdr::UsedBlocks)) * ffGetDW(bytes.data(), ffhdr::BlockSize));
    }
  }
  EXPECT_GT(failed, 0);
}

// A pack or a restructure (adding a field: records 4 bytes longer) with a
// file operation failing, for every operation of it, once or from there on:
// one that answers a failure has changed nothing, now and after a restart,
// and one that answers done has put the new table in place, now (the open
// finishes a swap left half done) and after a restart. A user told "failed"
// who tries again must not get the change twice. Where a failure could not
// take the swap back (the disk failing on), the swap is done. (A pack swaps
// as a restructure does: it fails once per operation only.)
TEST_F(RebuildTest, APackOrRestructureAnsweringAFailureLeavesTheTableAsItWas) {
  TffDataDictionary wider(4096);
  wider.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  wider.AddField("S", "", fftShortString, 10, 0, false, nullptr);
  wider.AddField("N", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  wider.AddIndex("ByK", "", 0, 1, f, h, false, true, false);
  TStringList map;
  map.Add("K");
  map.Add("S");
  const DWORD oldLength = DWORD(dict_.GetRecordLength());
  ASSERT_EQ(DWORD(wider.GetRecordLength()), oldLength + 4);
  auto run = [&](bool restructure) {
    TffRebuildID id = 0;
    TffResult r = restructure ? engine_->TableRestructure(db_, "P", wider, &map, id) : engine_->TablePack(db_, "P", id);
    if (r == 0) r = Wait(id).rsErrorCode;
    return r;
  };
  // The data file's identity (a swap puts another file under its name) and
  // the record length its header gives.
  auto dataFile = [&] {
    struct stat st {};
    EXPECT_EQ(::stat((data_ + "/P.FF2").c_str(), &st), 0);
    std::ifstream in(data_ + "/P.FF2", std::ios::binary);
    std::vector<Byte> head(64);
    in.read(reinterpret_cast<char*>(head.data()), std::streamsize(head.size()));
    return std::make_pair(UInt64(st.st_ino), ffGetDW(head.data(), ffhdr::RecordLength));
  };
  // K of every record, read into room for either record length.
  auto keys = [&] {
    std::vector<Integer> ks;
    const TffCursorID c = Open("P", "ByK");
    std::vector<Byte> rec(256);
    while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
      Integer k = 0;
      std::memcpy(&k, rec.data() + dict_.GetFieldOffset(0), 4);
      ks.push_back(k);
    }
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return ks;
  };
  struct Case {
    const char* what;
    bool restructure;
    bool failAll;  // every operation from the failing one on fails
  };
  const Case cases[] = {{"restructure, one failure", true, false},
                        {"restructure, failing from there on", true, true},
                        {"pack, one failure", false, false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    faulty_.Reset();
    MakeTable(50);
    faulty_.allOps = true;
    ASSERT_EQ(run(cs.restructure), 0);
    const int ops = faulty_.ops;
    int answeredDone = 0, answeredFailed = 0;
    for (int k = 0; k < ops; ++k) {
      SCOPED_TRACE("failure at operation " + std::to_string(k) + " of " + std::to_string(ops));
      faulty_.Reset();
      MakeTable(50);
      const auto before = dataFile();
      ASSERT_EQ(before.second, oldLength);
      faulty_.allOps = true;
      faulty_.mode = FaultyFileLayer::Fail;
      faulty_.failAll = cs.failAll;
      faulty_.failAt = k;
      const TffResult result = run(cs.restructure);
      const std::string failedOp = faulty_.failed ? faulty_.opLog.at(size_t(k)) : "none";
      faulty_.Reset();
      const bool done = result == 0;
      ++(done ? answeredDone : answeredFailed);
      for (const bool restarted : {false, true}) {
        // An engine whose disk kept failing is started again before it is
        // trusted with the table.
        if (!restarted && cs.failAll) continue;
        SCOPED_TRACE(std::string(restarted ? "after a restart" : "at once") + ", answer " + std::to_string(result) +
                     ", failed: " + failedOp);
        if (restarted) Restart();
        ASSERT_EQ(keys(), Tens(50));
        const auto now = dataFile();
        EXPECT_EQ(now.first != before.first, done) << "the data file was swapped";
        if (cs.restructure) {
          EXPECT_EQ(now.second, done ? oldLength + 4 : oldLength);
        }
        EXPECT_FALSE(FileExists(data_ + "/P.SWP")) << "the open finished or the failure withdrew the swap";
      }
    }
    EXPECT_GT(answeredDone, 0);
    EXPECT_GT(answeredFailed, 0);
  }
}

// A client polls a status until it reads finished: one whose job has no
// thread (it never ran, or ended without a result) reads finished, failed.
TEST_F(RebuildTest, AStatusWithoutARunningJobReadsFinishedAndFailed) {
  const DWORD id = engine_->RebuildList().AddRebuild(0, 10)->RebuildID();
  bool present = false;
  TffRebuildStatus st{};
  ASSERT_EQ(engine_->RebuildGetStatus(id, clients_.front(), present, st), 0);
  EXPECT_TRUE(present);
  EXPECT_TRUE(st.rsFinished);
  EXPECT_EQ(st.rsErrorCode, ffrcRebuildLost);
  ASSERT_EQ(engine_->RebuildGetStatus(id, clients_.front(), present, st), 0);
  EXPECT_FALSE(present) << "read once, as every finished status";
  // A running job's status is not touched.
  MakeTable(300);
  TffRebuildID job = 0;
  ASSERT_EQ(engine_->TablePack(db_, "P", job), 0);
  EXPECT_EQ(Wait(job).rsErrorCode, 0);
}

TEST_F(RebuildTest, TheFirstOpenOfAFolderRemovesOnlyTheRebuildsCopies) {
  MakeTable(30);
  const std::vector<std::string> copies{"_PACK3.FF2", "_PACKSV1.FF2", "_REST12.FF2", "_PACK7.IX1"};
  const std::vector<std::string> others{"_PACK.FF2", "_PACKX1.FF2", "my_PACK1.FF2", "_pack2.FF2", "_REST4"};
  for (const std::string& f : copies) WriteText(data_ + "/" + f, "copy");
  for (const std::string& f : others) WriteText(data_ + "/" + f, "other");
  // A swap a stop cut short: its new table is a copy, which becomes P.
  ASSERT_EQ(engine_->TableRename(db_, "P", "_PACK9"), 0);
  std::string intent = "_PACK9\n_PACKSV9\n";
  for (const std::string& e : ffsrTableExtensions(dict_)) intent += e + "\n";
  WriteText(data_ + "/P.SWP", intent);
  Restart();
  std::vector<std::string> left = FilesIn(data_);
  for (const std::string& f : copies) EXPECT_EQ(std::count(left.begin(), left.end(), f), 0) << f;
  for (const std::string& f : others) EXPECT_EQ(std::count(left.begin(), left.end(), f), 1) << f;
  EXPECT_EQ(std::count(left.begin(), left.end(), "_PACK9.FF2"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "P.SWP"), 0);
  EXPECT_EQ(Keys(), Tens(30)) << "the interrupted swap was finished first";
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

// The count's cursor goes on the job's thread while its client waits to
// open the table exclusively.
TEST_F(RebuildTest, AnExclusiveOpenDuringABackgroundCountWaitsForIt) {
  MakeTable(100);
  for (int i = 0; i < 20; ++i) {
    const TffCursorID c = Open("P", "ByK");
    TffRebuildID id = 0;
    ASSERT_EQ(engine_->TableGetRecCountAsync(c, id), 0);
    ASSERT_EQ(engine_->CursorClose(c), 0);
    TffCursorID x = 0;
    ASSERT_EQ(engine_->TableOpen(db_, "P", false, "ByK", 0, omReadWrite, smExclusive, 5000, x, nullptr), 0) << i;
    ASSERT_EQ(engine_->CursorClose(x), 0);
    EXPECT_EQ(Wait(id).rsRecsRead, 10);
  }
}

TEST_F(RebuildTest, RestructureWithoutAFieldMapIsRefused) {
  MakeTable(20);
  TffRebuildID id = 0;
  EXPECT_EQ(engine_->TableRestructure(db_, "P", dict_, nullptr, id), ffrcInvalidRestructure);
  EXPECT_EQ(id, TffRebuildID(-1));
  EXPECT_EQ(Keys(), Tens(20));
}

}  // namespace

namespace {

TEST_F(RebuildTest, RestructureMapsEveryRecordToTheNewDictionary) {
  MakeTable(50);
  // A longer S, a new required field and a memo filled from S.
  TffDataDictionary nd(4096);
  nd.AddField("K", "", fftInt32, 0, 0, true, nullptr);
  nd.AddField("S", "", fftShortString, 20, 0, false, nullptr);
  nd.AddField("N", "", fftInt16, 0, 0, true, nullptr);
  nd.AddField("Memo", "", fftBLOBMemo, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  nd.AddIndex("ByK", "", 0, 1, f, h, false, true, false);
  TStringList map;
  map.Add("K");
  map.Add("S");
  map.Add("Memo=S");
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TableRestructure(db_, "P", nd, &map, id), 0);
  const TffRebuildStatus st = Wait(id);
  ASSERT_EQ(st.rsErrorCode, 0) << st.rsRecsRead << " " << st.rsRecsWritten;
  EXPECT_EQ(st.rsRecsWritten, 5);
  TffCursorID c = 0;
  ASSERT_EQ(engine_->TableOpen(db_, "P", false, "ByK", 0, omReadOnly, smShared, 5000, c, nullptr), 0);
  nd.BindIndexHelpers();
  std::vector<Byte> rec(size_t(nd.GetRecordLength()));
  std::vector<Integer> ks;
  while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
    Integer k = 0;
    nd.GetRecordField(0, rec.data(), &k);
    ks.push_back(k);
    EXPECT_FALSE(nd.IsRecordFieldNull(2, rec.data())) << "required: present";
    TffInt64 nr{};
    ASSERT_FALSE(nd.GetRecordField(3, rec.data(), &nr));
    std::string text(32, '\0');
    DWORD got = 0;
    ASSERT_EQ(engine_->BLOBRead(c, nr, 0, 32, text.data(), got), 0);
    text.resize(got);
    EXPECT_EQ(text, "s" + std::to_string(k)) << "the memo holds S's text";
  }
  EXPECT_EQ(ks, Tens(50));
  EXPECT_EQ(engine_->CursorClose(c), 0);
  for (const std::string& file : FilesIn(data_)) EXPECT_NE(file.rfind("_REST", 0), 0u) << file;

  // A line naming an unknown field fails the start.
  TStringList bad;
  bad.Add("K=Nope");
  EXPECT_EQ(engine_->TableRestructure(db_, "P", nd, &bad, id), ffrcInvalidFieldName);
  EXPECT_EQ(id, TffRebuildID(-1));
}

}  // namespace

namespace {

// Tables with a user-keyed index "Desc" (K descending, through routines in
// a library the engine loads) beside "ByK".
class UserKeyRebuildTest : public RebuildTest {
 protected:
  static std::unique_ptr<TffDataDictionary> UserDict(Integer keyLength = 4) {
    auto d = KSDict();
    d->AddUserIndex("Desc", "", 0, keyLength, true, true, false);
    return d;
  }
  void LendKeys(const std::string& table, Integer index) {
    engine_->Configuration().AddKeyProc(data_, table, index, QUORVEL_TEST_KEYPROCS, "DescendingKey",
                                        "DescendingCompare");
  }
  // The K values through an index.
  std::vector<Integer> KeysBy(const std::string& index, const TffDataDictionary& d) {
    TffCursorID c = 0;
    EXPECT_EQ(engine_->TableOpen(db_, "U", false, index, 0, omReadOnly, smShared, 5000, c, nullptr), 0);
    std::vector<Byte> rec(size_t(d.GetRecordLength()));
    std::vector<Integer> ks;
    while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
      Integer k = 0;
      d.GetRecordField(0, rec.data(), &k);
      ks.push_back(k);
    }
    EXPECT_EQ(engine_->CursorClose(c), 0);
    return ks;
  }
};

TEST_F(UserKeyRebuildTest, RestructureAndPackKeepTheRecordsAndTheUserKeyedIndex) {
  auto d = UserDict();
  LendKeys("U", 3);
  ASSERT_EQ(engine_->TableBuild(db_, false, "U", false, *d), 0);
  const TffCursorID c = Open("U");
  for (Integer k : {2, 5, 1, 4, 3}) ASSERT_EQ(Insert(c, k, "s" + std::to_string(k)), 0);
  ASSERT_EQ(engine_->CursorClose(c), 0);
  const std::vector<Integer> descending{5, 4, 3, 2, 1};
  ASSERT_EQ(KeysBy("Desc", *d), descending);

  // A new field at the end; the indexes stay.
  auto nd = UserDict();
  nd->AddField("N", "", fftInt32, 0, 0, false, nullptr);
  nd->BindIndexHelpers();
  TStringList map;
  map.Add("K");
  map.Add("S");
  TffRebuildID id = 0;
  ASSERT_EQ(engine_->TableRestructure(db_, "U", *nd, &map, id), 0);
  EXPECT_EQ(Wait(id).rsErrorCode, 0);
  EXPECT_EQ(KeysBy("Desc", *nd), descending);
  EXPECT_EQ(KeysBy("ByK", *nd), (std::vector<Integer>{1, 2, 3, 4, 5}));
  ASSERT_EQ(engine_->TablePack(db_, "U", id), 0);
  EXPECT_EQ(Wait(id).rsErrorCode, 0);
  EXPECT_EQ(KeysBy("Desc", *nd), descending);
  EXPECT_EQ(engine_->Configuration().KeyProcList().Count(), 1) << "the copies' entries are gone again";
  for (const std::string& file : FilesIn(data_)) {
    EXPECT_NE(file.rfind("_REST", 0), 0u) << file;
    EXPECT_NE(file.rfind("_PACK", 0), 0u) << file;
  }
}

// The new dictionary's user-keyed indexes must take routines the table has.
TEST_F(UserKeyRebuildTest, ARestructureWhoseUserKeysFindNoRoutinesIsRefused) {
  auto d = UserDict();
  LendKeys("U", 3);
  ASSERT_EQ(engine_->TableBuild(db_, false, "U", false, *d), 0);
  const TffCursorID c = Open("U");
  ASSERT_EQ(Insert(c, 1, "one"), 0);
  ASSERT_EQ(engine_->CursorClose(c), 0);
  auto longer = UserDict(8);
  auto onPlain = KSDict();  // "ByS" (index 2) becomes user-keyed
  onPlain->RemoveIndex(2);
  onPlain->AddUserIndex("ByS", "", 0, 4, true, true, false);
  auto extra = UserDict();  // a second user-keyed index, new
  extra->AddUserIndex("More", "", 0, 4, true, true, false);
  TStringList map;
  map.Add("K");
  map.Add("S");
  const struct {
    const char* what;
    const TffDataDictionary& dict;
  } cases[] = {
      {"another key length", *longer},
      {"an index that has no user key in the table", *onPlain},
      {"a new user-keyed index on a table with records", *extra},
  };
  for (const auto& k : cases) {
    TffRebuildID id = 0;
    EXPECT_EQ(engine_->TableRestructure(db_, "U", k.dict, &map, id), ffrcInvalidRestructure) << k.what;
    EXPECT_EQ(id, TffRebuildID(-1)) << k.what;
  }
  EXPECT_EQ(KeysBy("Desc", *d), (std::vector<Integer>{1}));
}

}  // namespace

namespace {

TEST_F(RebuildTest, AnEngineThatStopsJoinsItsRebuildsFirst) {
  MakeTable(2000);
  TffRebuildID pack = 0, reindex = 0;
  ASSERT_EQ(engine_->TablePack(db_, "P", pack), 0);
  // The engine goes at once: its jobs are stopped and joined, not left
  // running on freed objects, and the table stays whole.
  Restart();
  {
    const auto ks = Keys();
    const auto want = Tens(2000);
    EXPECT_EQ(ks.size(), want.size());
    for (size_t i = 0; i < std::min(ks.size(), want.size()); ++i)
      if (ks[i] != want[i]) {
        ADD_FAILURE() << "at " << i << ": " << ks[i] << " vs " << want[i];
        break;
      }
  }
  ASSERT_EQ(engine_->TableReindex(db_, "P", "ByK", 0, reindex), 0);
  Restart();
  EXPECT_EQ(Keys(), Tens(2000));
}

}  // namespace

namespace {

// An operation that opens the table while a reindex holds it waits for the
// job to end, whoever's padlock the job's teardown takes.
TEST_F(RebuildTest, OperationsThatOpenTheTableDuringAReindexWaitForIt) {
  TffIndexDescriptor byS;
  byS.idName = "ByS2";
  byS.idCount = 1;
  byS.idFields[0] = 1;
  byS.idKeyLen = 12;
  byS.idDups = true;
  byS.idAscend = true;
  const std::vector<std::pair<const char*, std::function<TffResult()>>> cases{
      {"open",
       [&] {
         TffCursorID c = 0;
         const TffResult r = engine_->TableOpen(db_, "P", false, "ByK", 0, omReadWrite, smShared, 5000, c, nullptr);
         if (r == 0) {
           EXPECT_EQ(engine_->CursorClose(c), 0);
         }
         return r;
       }},
      {"add an index", [&] { return engine_->TableAddIndex(db_, 0, "P", byS); }},
      {"drop it", [&] { return engine_->TableDropIndex(db_, 0, "P", "ByS2", 0); }},
  };
  MakeTable(3000);
  for (const auto& [what, run] : cases) {
    TffRebuildID id = 0;
    ASSERT_EQ(engine_->TableReindex(db_, "P", "ByK", 0, id), 0) << what;
    EXPECT_EQ(run(), 0) << what;
    EXPECT_EQ(Wait(id).rsErrorCode, 0) << what;
    EXPECT_EQ(Keys(), Tens(3000)) << what;
  }
}

}  // namespace
