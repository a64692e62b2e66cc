// The folder's record as a clean open and a clean close leave it: the open
// records every table as its data file holds it, whatever else lies in the
// folder, and a power cut after a clean close never turns the tables as
// that close left them into a refusal at the next open.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrfrec.h"
#include "db/storage/ffsrlock.h"
#include "storage_fixture.h"

namespace {

using Recorded = std::map<std::string, TffRecordedState, std::less<>>;

class FolderRecordOpenCloseTest : public StorageDir {
 protected:
  // The folder taken up by a new buffer and transaction manager on faulty_.
  void OpenFolder() {
    bm_ = std::make_unique<TffBufferManager>(dir_, 1, &faulty_);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
  }
  // A clean close of the folder.
  void CloseFolder() {
    tm_.reset();
    lm_.reset();
    bm_.reset();
  }
  void TearDown() override {
    CloseFolder();
    StorageDir::TearDown();
  }

  // A table's data file of one block whose header holds the state (lsn, id).
  static std::string TableBytes(DWORD lsn, UInt64 id) {
    std::string bytes = TableFileBytes(4096, 1, 10, ffcNewBlockFill, lsn);
    ffSetHeaderState(reinterpret_cast<Byte*>(bytes.data()), id, 0, true);
    return bytes;
  }
  void PutTable(const std::string& name, DWORD lsn, UInt64 id) { WriteFileAtomically(Path(name), TableBytes(lsn, id)); }
  // The same, written as the engine's own work writes a table file while
  // the folder is open: through its file system, flushed; with `byRename`,
  // built under another name and put in place of `name`, as a pack's swap
  // or a table's rename does.
  void ChangeTable(const std::string& name, DWORD lsn, UInt64 id, bool byRename) {
    const std::string bytes = TableBytes(lsn, id);
    const std::string file = Path(byRename ? "built.tmp" : name);
    TffFileInfoPtr fi = ffNewFileInfo(file, ExtractFileExt(file).substr(1), nullptr, &faulty_);
    ffOpenFile(fi.get(), true, ffcShareExclusive, false, byRename);
    ffWriteFileAt(fi.get(), TffInt64{}, DWORD(bytes.size()), bytes.data());
    ffFlushFile(fi.get());
    fi.reset();
    if (byRename) {
      faulty_.Delete(Path(name));
      faulty_.Rename(file, Path(name));
      faulty_.SyncFolder(dir_);
    }
  }

  // The record FFSTRAN.CFG holds now, table by table; none when it holds
  // none that checks out.
  std::optional<Recorded> RecordOnDisk() {
    const std::vector<Byte> cfg = ReadAll("FFSTRAN.CFG");
    if (cfg.size() <= size_t(ffcFolderRecordAt)) return std::nullopt;
    const auto record = ffParseFolderRecord(cfg.data() + ffcFolderRecordAt, cfg.size() - ffcFolderRecordAt);
    if (!record) return std::nullopt;
    return record->tables;
  }

  // The process ends here as a power cut ends it: what was written and not
  // flushed never reached the disk.
  void PowerCut() {
    faulty_.allOps = true;
    faulty_.mode = FaultyFileLayer::Crash;
    faulty_.failAt = faulty_.ops;
    faulty_.Delete(Path("nothing"));  // the operation it dies in
    ASSERT_TRUE(faulty_.crashed);
    faulty_.Reset();
  }

  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffLockManager> lm_;
  std::unique_ptr<TffSrTransactionMgr> tm_;
};

// What the open records is read from the same headers as a scan of the
// folder reads them: stamped tables with their states, and nothing for a
// table of an earlier build, a file too short for a header or one that is
// not a table at all.
TEST_F(FolderRecordOpenCloseTest, TheOpenRecordsEveryTableAsItsDataFileHoldsIt) {
  PutTable("a.FF2", 17, 0x1111);
  PutTable("Mixed.FF2", 40, 0x2222);
  WriteTable("early.FF2", 4096, 1, 0x11, 30);  // no stamp: an earlier build's
  WriteBytes("short.FF2", std::vector<Byte>(100, 0x33));
  WriteBytes("text.FF2", std::vector<Byte>(4096, 'x'));
  OpenFolder();
  const Recorded expected{{"Mixed", {40, 0x2222}}, {"a", {17, 0x1111}}};
  const std::optional<Recorded> written = RecordOnDisk();
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, expected);
  // And as a scan of its own makes it.
  EXPECT_EQ(ffRecordOfDisk(faulty_, dir_, {}, {}).tables, expected);
}

struct AfterTheOpen {
  const char* name;
  DWORD lsn;  // the state a.FF2 is given while the folder is open (it was at 100)
  UInt64 id;
  bool byRename;  // renamed over a.FF2 rather than written in place
};

class PowerCutAfterACleanClose : public FolderRecordOpenCloseTest,
                                 public ::testing::WithParamInterface<AfterTheOpen> {};

// While the folder is open, a.FF2 changes as the engine's own work changes a
// table file (a pack swaps in one ahead of it; a rename puts another table,
// behind it or of another history, under its name). The clean close records
// it; a power cut then may take back what was not flushed, and still the
// next open takes the table as the close left it.
TEST_P(PowerCutAfterACleanClose, TheNextOpenTakesTheTablesAsTheCloseLeftThem) {
  const AfterTheOpen c = GetParam();
  PutTable("a.FF2", 100, 0xA0);
  PutTable("b.FF2", 90, 0xB0);
  faulty_.loseUnflushed = true;
  OpenFolder();
  ASSERT_EQ(RecordOnDisk().value_or(Recorded{}).count("a"), 1u);
  ChangeTable("a.FF2", c.lsn, c.id, c.byRename);
  CloseFolder();
  PowerCut();
  OpenFolder();
  EXPECT_TRUE(tm_->Recovery().recordMisfits.empty())
      << ffRecordMisfitText(dir_, tm_->Recovery().recordMisfits, false);
  EXPECT_EQ(tm_->RecordRefusal("a"), "");
  EXPECT_EQ(tm_->RecordRefusal("b"), "");
}

INSTANTIATE_TEST_SUITE_P(, PowerCutAfterACleanClose,
                         ::testing::Values(AfterTheOpen{"Ahead", 120, 0xA1, false},
                                           AfterTheOpen{"Behind", 60, 0xA2, false},
                                           AfterTheOpen{"AnotherHistoryAtItsLSN", 100, 0xA3, false},
                                           AfterTheOpen{"BehindRenamedOverIt", 60, 0xA4, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An open and a clean close of a folder that saves nothing: the open's
// mark and reserve are flushed and their new FFSTRAN.CFG's name synced into
// the folder before any save may stamp past that reserve (rules 19 and 27
// of the commit protocol); the close's file (the counter, the reserve
// brought down) is flushed before its rename (rule 29) and no more, as
// nothing relies on it after the close. Before, the close's file synced the
// folder too, and its record went into a file of its own.
TEST_F(FolderRecordOpenCloseTest, AnOpenAndCloseWithoutSavesSyncTheFolderOnlyForTheOpensMark) {
  class CountingSyncs : public TffFileSystemWrapper {
   public:
    CountingSyncs() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
    void Flush(PffFileInfo fi) override {
      ++flushes;
      target_.Flush(fi);
    }
    void SyncFolder(std::string_view folder) override {
      ++folderSyncs;
      target_.SyncFolder(folder);
    }
    int flushes = 0;
    int folderSyncs = 0;
  } counting;
  PutTable("a.FF2", 100, 0xA0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "the first open" : "an open after a clean close");
    counting.flushes = counting.folderSyncs = 0;
    bm_ = std::make_unique<TffBufferManager>(dir_, 1, &counting);
    lm_ = std::make_unique<TffLockManager>();
    tm_ = std::make_unique<TffSrTransactionMgr>(bm_.get(), false, dir_, lm_.get());
    EXPECT_EQ(counting.flushes, 1);
    EXPECT_EQ(counting.folderSyncs, 1);
    CloseFolder();
    EXPECT_EQ(counting.flushes, 2);
    EXPECT_EQ(counting.folderSyncs, 1);
    ASSERT_EQ(RecordOnDisk().value_or(Recorded{}).count("a"), 1u);
  }
}

// A power cut during a write to a table file: of the write it comes in
// (the `dieAt`th, from 0), only the 512-byte sectors whose bits `landed`
// sets (bit i: the write's i-th sector) reach the disk, each whole, as a
// disk that keeps sectors whole but not their order may leave them; nothing
// after it does.
class SectorTearingFS : public TffFileSystemWrapper {
 public:
  SectorTearingFS(int dieAt, unsigned landed)
      : TffFileSystemWrapper(ffDefaultFileSystem()), dieAt_(dieAt), landed_(landed) {}
  bool died = false;

  DWORD Write(PffFileInfo fi, DWORD n, const void* buf) override {
    if (died) throw Exception("the power is off");
    if (writes_++ != dieAt_) return target_.Write(fi, n, buf);
    died = true;
    const UInt64 from = target_.GetPos(fi).Value();
    const auto* bytes = static_cast<const Byte*>(buf);
    unsigned sector = 0;
    for (UInt64 at = from; at < from + n; ++sector) {
      const UInt64 end = std::min<UInt64>(from + n, (at / 512 + 1) * 512);
      if ((landed_ >> sector) & 1u) {
        target_.SetPos(fi, TffInt64::From(Int64(at)));
        target_.Write(fi, DWORD(end - at), bytes + (at - from));
      }
      at = end;
    }
    throw Exception("the power went off during the write");
  }
  void Flush(PffFileInfo fi) override {
    if (died) throw Exception("the power is off");
    target_.Flush(fi);
  }

 private:
  int writes_ = 0;
  const int dieAt_;
  const unsigned landed_;
};

// A table whose joint commits run past byte 1024 of its header record is
// accepted, and the power goes off during any of the acceptance's writes,
// whatever sectors of it reach the disk: the header keeps its state, its
// list of the commit's tables and joint commits that name the newest of
// those it had (rule 23 of the commit protocol), so a table put back from
// before one of them is still refused; the acceptance is there whole or
// not at all. Before, the stamp and the joint commits that gave way to it
// went in one write over three sectors: the stamp's sector alone, or the
// middle one, left a list that no longer checked out, and the header named
// no joint commit at all.
TEST_F(FolderRecordOpenCloseTest, ATornAcceptanceLeavesTheJointCommitsOfItsTable) {
  std::string table = TableFileBytes(4096, 1, 10, ffcNewBlockFill, 40);
  Byte* h = reinterpret_cast<Byte*>(table.data());
  ffSetHeaderState(h, 0x1234567890ABCDEFull, 7, true);
  ffSetHeaderCommitTables(h, {"ix"});
  // 23 entries of a 32-character name end at byte 1030, past 1024.
  TffJointCommits many;
  for (DWORD i = 0; i < 30; ++i) many[std::string(31, 'N') + char('A' + i)] = 10 + i;
  ffSetHeaderJointCommits(h, many);
  const TffJointCommits joint = ffHeaderJointCommits(h);
  ASSERT_EQ(joint.size(), 23u);
  const std::string path = Path("T.FF2");
  bool died = true;
  for (int dieAt = 0; died; ++dieAt) {
    for (unsigned landed = 0; landed < 8 && died; ++landed) {
      SCOPED_TRACE("the power off in write " + std::to_string(dieAt) + ", sectors landed " + std::to_string(landed));
      WriteFileAtomically(path, table);
      SectorTearingFS fs(dieAt, landed);
      try {
        ffAcceptTableState(fs, dir_, "T");
      } catch (const Exception&) {
        // The power went off: the header is judged as the disk holds it.
      }
      died = fs.died;
      const std::vector<Byte> now = ReadAll("T.FF2");
      const Byte* n = now.data();
      EXPECT_EQ(ffHeaderState(n).id, 0x1234567890ABCDEFull) << "the state changed";
      EXPECT_EQ(ffHeaderCommitTables(n).names, std::vector<std::string>{"ix"});
      const TffJointCommits kept = ffHeaderJointCommits(n);
      EXPECT_GE(kept.size(), 22u) << "the joint commits were lost";
      for (const auto& [name, lsn] : kept) {
        const auto was = joint.find(name);
        EXPECT_TRUE(was != joint.end() && was->second == lsn) << name;
      }
      const std::optional<DWORD> accepted = ffHeaderAcceptedThrough(n);
      if (!died) {
        EXPECT_TRUE(accepted) << "the acceptance was not stamped";
      }
      if (accepted) {
        EXPECT_EQ(*accepted, 40u);
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
