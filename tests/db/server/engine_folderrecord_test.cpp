// The folder keeps its own record of its tables: what people restore, copy
// and open is compared with it before anything is written. A table put back
// from a backup, a twin folder's table, a mark from a later state and a
// read-only open of a folder whose journals wait are each refused with
// words that name the files, and nothing changes until a person acts; a
// table restored on purpose is accepted by one call and opens from then on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <unistd.h>

#include "table_state_fixture.h"

namespace {

class FolderRecordTest : public TableStateTest {
 protected:
  // Commits generations `from` to `to` on `folder` in a child process that
  // then ends without closing anything: its journals wait, as after a kill.
  // With `table` of 0 or more, each commit writes that table alone.
  void CommitAndDie(const std::string& folder, Integer from, Integer to, int table = -1) {
    DieAfter(folder, false, from, to, table);
  }
  // Builds the tables in `folder` and commits generations 1 to `gens`, then
  // ends as after a kill: no checkpoint ever wrote the tables' headers.
  void BuildAndDie(const std::string& folder, Integer gens) { DieAfter(folder, true, 1, gens, -1); }
  void DieAfter(const std::string& folder, bool build, Integer from, Integer to, int table) {
    engine_.reset();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      cfg_ = root_ + "/cfg-child";
      ForceDirectories(cfg_);
      if (OpenFolder(folder) != 0) _exit(2);
      if (build) {
        BuildTables();
        if (::testing::Test::HasFatalFailure()) _exit(4);
      } else if (OpenCursors() != 0) {
        _exit(2);
      }
      for (Integer g = from; g <= to; ++g) {
        if (table < 0 ? Commit(g) != 0 : RewriteFirstRecords({table}, g) != 0) _exit(3);
      }
      _exit(0);
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status)) << "the committing process did not end within two minutes";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The generation record `id` of table `t` holds in the open folder.
  Integer GenOf(int t, Integer id) {
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    const TffCursorID c = cursors_[size_t(t)];
    EXPECT_EQ(engine_->CursorSwitchToIndex(c, "ByID", 0, false), 0);
    EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
    for (;;) {
      if (engine_->RecordGetNext(c, ffsltNone, rec.data()) != 0) return -1;
      Integer found = 0, gen = 0;
      dict_->GetRecordField(0, rec.data(), &found);
      dict_->GetRecordField(1, rec.data(), &gen);
      if (found == id) return gen;
    }
  }

  // Opens `folder`, reads every table whole, and answers the generation of
  // record `id` of table `t`; -1 when anything was refused or wrong.
  Integer OpenAndGen(const std::string& folder, int t, Integer id, std::string& what) {
    if (TffResult r = OpenFolder(folder)) {
      what = "folder open answered " + std::to_string(r);
      engine_.reset();
      return -1;
    }
    if (ReadAll(what) != Outcome::Exact) {
      engine_.reset();
      return -1;
    }
    const Integer found = GenOf(t, id);
    engine_.reset();
    return found;
  }

  // A record the commit of generation `gen` wrote in every table (Commit).
  static Integer LastOf(Integer gen) { return gen % kRecords + 1; }

  // Every file of `folder` with its bytes, journals and FFSTRAN.CFG too.
  static std::map<std::string, std::vector<Byte>> AllFiles(const std::string& folder) {
    std::map<std::string, std::vector<Byte>> files;
    for (const std::string& name : FilesIn(folder)) files[name] = FileBytes(folder + "/" + name);
    return files;
  }

  // Puts `files` (AllFiles of the folder as it was) back into `folder`, and
  // removes every file of it they do not name.
  static void PutBack(const std::string& folder, const std::map<std::string, std::vector<Byte>>& files) {
    for (const std::string& name : FilesIn(folder)) {
      if (files.count(name) == 0) std::remove((folder + "/" + name).c_str());
    }
    for (const auto& [name, bytes] : files) PutFileBytes(folder + "/" + name, bytes);
  }

  // Opens `folder` and answers the words of its refusal; empty when it opened.
  std::string RefusalOf(const std::string& folder) {
    const TffResult r = OpenFolder(folder);
    engine_.reset();
    return r != 0 ? ffTakeResultText(r) : std::string();
  }

  void CopyFolder(const std::string& from, const std::string& to) {
    ASSERT_EQ(system(("rm -rf '" + to + "' && cp -a '" + from + "' '" + to + "'").c_str()), 0);
  }
  void CopyTable(const std::string& from, const std::string& to, int t) {
    for (const char* ext : kExts) {
      if (FileExists(TableFile(from, t, ext))) PutFileBytes(TableFile(to, t, ext), FileBytes(TableFile(from, t, ext)));
    }
  }

  // Opens table `t` of `folder` and answers the result, with the words a
  // client in this process shows for a refusal.
  TffResult OpenTable(const std::string& folder, int t, std::string& words) {
    if (TffResult r = OpenFolder(folder)) {
      words = ffTakeResultText(r);
      engine_.reset();
      return r;
    }
    TffCursorID c = 0;
    const TffResult r = engine_->TableOpen(db_, TableName(t), false, "ByID", 0, omReadWrite, smShared, 0, c, nullptr);
    // What a client in this process is told, not only the engine's log.
    words = r != 0 ? ffTakeResultText(r) : std::string();
    engine_.reset();
    return r;
  }

  // How a table is written anew after a save: a rebuild's copy swapped in
  // (pack, restructure to the same layout), a table built anew under its
  // name (an empty without a cursor), or in place through a commit (a
  // reindex, an empty inside a save).
  enum class Rebuild { Pack, Restructure, EmptiedAnew, Reindex, EmptiedInASave };
  void RebuildTable(const std::string& folder, int t, Rebuild how) {
    ASSERT_EQ(OpenFolder(folder), 0);
    TffRebuildID id = 0;
    TffResult r = 0;
    switch (how) {
      case Rebuild::Pack: r = engine_->TablePack(db_, TableName(t), id); break;
      case Rebuild::Restructure: {
        TStringList map;
        for (const char* f : {"ID", "Gen", "Len", "Sum", "Body"}) map.Add(f);
        r = engine_->TableRestructure(db_, TableName(t), *Dict(t != 0), &map, id);
        break;
      }
      case Rebuild::Reindex: r = engine_->TableReindex(db_, TableName(t), "ByGen", 0, id); break;
      case Rebuild::EmptiedAnew: r = engine_->TableEmpty(db_, 0, TableName(t)); break;
      case Rebuild::EmptiedInASave: {
        TffCursorID c = 0;
        r = engine_->TableOpen(db_, TableName(t), false, "ByID", 0, omReadWrite, smExclusive, 0, c, nullptr);
        if (r == 0) r = engine_->TableEmpty(db_, c, TableName(t));
        break;
      }
    }
    ASSERT_EQ(r, 0) << ffTakeResultText(r);
    if (how == Rebuild::Pack || how == Rebuild::Restructure || how == Rebuild::Reindex) {
      // Bounded, and done at once when the job is.
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      for (;;) {
        bool present = false;
        TffRebuildStatus st;
        ASSERT_EQ(engine_->RebuildGetStatus(id, client_, present, st), 0);
        if (!present) break;
        if (st.rsFinished) {
          ASSERT_EQ(st.rsErrorCode, 0);
          break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the rebuild did not finish within two minutes";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    engine_.reset();
  }
};

// One table's files put back from a copy taken at a clean close, after
// later commits and a clean close: refused with the same words whether or
// not the tables it was saved with were saved again since (before, it
// opened silently once they were), changing no file; the table accepted by
// the engine's call opens from then on, as it is.
TEST_F(FolderRecordTest, ATableRestoredIntoACleanFolderIsRefusedUntilAccepted) {
  for (bool othersSavedAgain : {false, true}) {
    SCOPED_TRACE(othersSavedAgain ? "the other tables saved again alone" : "no save since");
    MakeFolder(20);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOn(data_, 21, 22);
    if (othersSavedAgain) {
      CommitOneTable(data_, 0, 23);
      CommitOneTable(data_, 2, 24);
    }
    CopyTable(backup, data_, 1);
    const auto restored = TableFiles(data_);
    std::string words;
    EXPECT_EQ(OpenTable(data_, 1, words), 8963);
    EXPECT_NE(words.find(TableFile(data_, 1, "FF2") + " holds LSN"), std::string::npos) << words;
    EXPECT_NE(words.find("behind the LSN"), std::string::npos) << words;
    EXPECT_NE(words.find("table accept"), std::string::npos) << words;
    // A table saved alone since is served as it is; one whose last save
    // wrote the restored table too is refused beside it.
    EXPECT_EQ(OpenTable(data_, 0, words), othersSavedAgain ? 0 : 8963) << words;
    EXPECT_EQ(TableFiles(data_), restored) << "a refused open changed a table file";
    // A refusal lasts across opens and clean closes.
    EXPECT_EQ(OpenTable(data_, 1, words), 8963);
    Start();
    EXPECT_EQ(engine_->AcceptRestoredTable(data_, "t1"), 0);
    engine_.reset();
    // Accepted, the folder is the restored table's state with the others.
    std::string what;
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
    CommitOn(data_, 30, 31);
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// The platform's file system, but every read of FFSTRAN.CFG that reaches
// past byte `from` fails as a disk's read error (EIO) does.
class ControlFileReadError : public TffFileSystemWrapper {
 public:
  explicit ControlFileReadError(UInt64 from) : TffFileSystemWrapper(ffDefaultFileSystem()), from_(from) {}
  DWORD Read(PffFileInfo fi, DWORD n, void* buf) override {
    if (ExtractFileName(fi->fiName) == ffcTransConfigName && target_.GetPos(fi).Value() + n > from_) {
      throw EffFileError(fferrReadFailed, {fi->fiName, EIO, "Input/output error"}, EIO);
    }
    return target_.Read(fi, n, buf);
  }

 private:
  UInt64 from_;
};

// A table put back from an earlier copy after a save that wrote it alone is
// refused; an open while FFSTRAN.CFG cannot be read (a read error past its
// first 64 bytes, or on all of them) is refused too, with words that name
// the file, and once the read error is gone the table is refused as
// before. Before, the open with the read error served the old table and
// recorded it as the folder's: the acknowledged save was gone for every
// later open, and nobody was asked.
TEST_F(FolderRecordTest, AReadErrorOnFFSTRANCFGNeverMakesARestoredTableTheFolders) {
  for (UInt64 from : {UInt64(64), UInt64(0)}) {
    SCOPED_TRACE(from == 0 ? "every byte unreadable" : "unreadable past byte 64");
    MakeFolder(5);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOneTable(data_, 0, 6);
    CopyTable(backup, data_, 0);
    std::string words;
    ASSERT_EQ(OpenTable(data_, 0, words), 8963) << words;
    {
      ControlFileReadError fs(from);
      engineFS_ = &fs;
      const TffResult r = OpenTable(data_, 0, words);
      engineFS_ = nullptr;
      EXPECT_NE(r, 0) << "the restored table was served";
      EXPECT_NE(words.find(data_ + "/" + ffcTransConfigName + " ("), std::string::npos) << words;
      EXPECT_NE(words.find("cannot be read"), std::string::npos) << words;
    }
    EXPECT_EQ(OpenTable(data_, 0, words), 8963) << "the restored table became the folder's: " << words;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// A table accepted while the engine has its folder open (the other tables
// in use) opens at once, and stays accepted after the folder closes.
TEST_F(FolderRecordTest, ATableIsAcceptedWhileItsFolderIsOpen) {
  MakeFolder(5);
  const std::string backup = root_ + "/backup";
  CopyFolder(data_, backup);
  CommitOn(data_, 6, 8);
  CopyTable(backup, data_, 2);
  ASSERT_EQ(OpenFolder(data_), 0);
  TffCursorID c0 = 0, c2 = 0;
  EXPECT_EQ(engine_->TableOpen(db_, TableName(2), false, "ByID", 0, omReadWrite, smShared, 0, c2, nullptr), 8963);
  EXPECT_EQ(engine_->AcceptRestoredTable(data_, TableName(2)), 0);
  EXPECT_EQ(engine_->TableOpen(db_, TableName(2), false, "ByID", 0, omReadWrite, smShared, 0, c2, nullptr), 0);
  // The table last saved with it takes it as the folder's state too.
  EXPECT_EQ(engine_->TableOpen(db_, TableName(0), false, "ByID", 0, omReadWrite, smShared, 0, c0, nullptr), 0);
  engine_.reset();
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  // A name the folder has no table of accepts nothing.
  Start();
  EXPECT_NE(engine_->AcceptRestoredTable(data_, "T9"), 0);
}

// A table accepted while the engine has it open, saved since its header
// last reached the disk (the save's blocks wait in the cache for the
// folder's checkpoint): the acceptance takes the state the engine serves,
// in the table's header and the folder's record, and it stands after the
// close. Before, the acceptance read the older header on disk: shared, it
// stamped that state, which the checkpoint then wrote over; exclusive, it
// compared the cached state with the disk's and refused the table.
TEST_F(FolderRecordTest, ATableSavedWhileOpenIsAcceptedInTheStateItServes) {
  for (const TffShareMode share : {smShared, smExclusive}) {
    SCOPED_TRACE(share == smShared ? "open shared" : "open for the engine alone");
    MakeFolder(3);
    ASSERT_EQ(OpenFolder(data_), 0);
    cursors_.assign(kTables, 0);
    for (int t = 0; t < kTables; ++t) {
      ASSERT_EQ(engine_->TableOpen(db_, TableName(t), false, "ByID", 0, omReadWrite, share, 0, cursors_[size_t(t)],
                                   nullptr),
                0);
    }
    const std::string file = TableFile(data_, 1, "FF2");
    const TffHeaderState onDisk = HeaderState(file);
    ASSERT_EQ(Commit(4), 0);
    ASSERT_EQ(HeaderState(file).lsn, onDisk.lsn) << "the save reached the disk: the fixture shows nothing";
    EXPECT_EQ(engine_->AcceptRestoredTable(data_, TableName(1)), 0);
    engine_.reset();
    const std::vector<Byte> head = FileBytes(file);
    const TffHeaderState served = ffHeaderState(head.data());
    EXPECT_NE(served.lsn, onDisk.lsn);
    EXPECT_TRUE(ffHeaderAcceptedThrough(head.data()).has_value()) << "the state served carries no acceptance";
    const std::optional<TffFolderRecord> record = ffReadFolderRecord(ffDefaultFileSystem(), data_);
    ASSERT_TRUE(record.has_value());
    const auto entry = record->tables.find(TableName(1));
    ASSERT_NE(entry, record->tables.end());
    EXPECT_EQ(entry->second.lsn, served.lsn);
    EXPECT_TRUE(entry->second.accepted) << "the folder's record does not hold the state served accepted";
    std::string what;
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// A table put back with the backup's FFSTRAN.CFG and accepted stays
// accepted whatever becomes of FFSTRAN.CFG: set aside as a link in a team
// folder and put back, or put back from the backup once more, with the
// table accepted while the folder was closed or open. Before, the
// acceptance lived in FFSTRAN.CFG alone: the file put back, the table was
// refused again as not belonging with the table saved after it. Put back
// again (from the backup, or the copy taken once it was accepted, when a
// later save wrote it), the table is refused as before.
TEST_F(FolderRecordTest, AnAcceptanceLastsUntilTheTableIsRestoredAgain) {
  struct Case {
    const char* name;
    bool linked;     // FFSTRAN.CFG linked in a team folder, set aside and put back
    bool whileOpen;  // accepted while the engine has the folder open
  };
  for (const Case& c : {Case{"the backup's put back again, accepted with the folder closed", false, false},
                        Case{"the backup's put back again, accepted with the folder open", false, true},
                        Case{"set aside as a link, accepted with the folder closed", true, false}}) {
    SCOPED_TRACE(c.name);
    const std::string cfg = data_ + "/" + ffcTransConfigName;
    MakeFolder(5);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOn(data_, 6, 8);
    CopyTable(backup, data_, 1);
    PutFileBytes(cfg, FileBytes(backup + "/" + ffcTransConfigName));
    std::string words;
    ASSERT_EQ(OpenTable(data_, 1, words), 8963) << words;
    ASSERT_NE(words.find("does not belong with"), std::string::npos) << words;

    // A member links FFSTRAN.CFG elsewhere: the folder's opens set it aside
    // (refused until T1 is accepted).
    const std::string link = root_ + "/cfg-link";
    if (c.linked) {
      ASSERT_EQ(chmod(data_.c_str(), 0770), 0);
      ASSERT_EQ(::link(cfg.c_str(), link.c_str()), 0);
    }
    if (c.whileOpen) {
      ASSERT_EQ(OpenFolder(data_), 0);
    } else {
      Start();
    }
    ASSERT_EQ(engine_->AcceptRestoredTable(data_, TableName(1)), 0);
    engine_.reset();
    ASSERT_EQ(OpenTable(data_, 1, words), 0) << words;
    ASSERT_EQ(OpenTable(data_, 0, words), 0) << words;

    // FFSTRAN.CFG as it was before the acceptance put back: the link's
    // file, the extra link removed, or the backup's.
    if (c.linked) {
      std::remove((cfg + ffcForeignSuffix).c_str());
      ASSERT_EQ(std::rename(link.c_str(), cfg.c_str()), 0);
    } else {
      PutFileBytes(cfg, FileBytes(backup + "/" + ffcTransConfigName));
    }
    std::string what;
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
    EXPECT_EQ(OpenTable(data_, 1, words), 0) << words;

    // Restored again from the backup, the table is refused as before.
    const std::string copy = root_ + "/accepted";
    CopyFolder(data_, copy);
    CopyTable(backup, data_, 1);
    EXPECT_EQ(OpenTable(data_, 1, words), 8963) << words;
    // So is the accepted table put back with its FFSTRAN.CFG once a later
    // save wrote it with the others.
    CopyTable(copy, data_, 1);
    CommitOn(data_, 9, 10);
    CopyTable(copy, data_, 1);
    PutFileBytes(cfg, FileBytes(copy + "/" + ffcTransConfigName));
    EXPECT_EQ(OpenTable(data_, 1, words), 8963) << words;
    EXPECT_NE(words.find("does not belong with"), std::string::npos) << words;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' '" + copy + "' && mkdir '" + data_ + "'").c_str()),
              0);
  }
}

// Two copies of one closed folder go on separately; the twin's table put
// into the other after it closed cleanly is refused, whether the twin made
// fewer commits (behind) or as many (the same LSN, another history).
TEST_F(FolderRecordTest, ATwinsTableAtACleanCloseIsRefused) {
  struct Case {
    const char* name;
    Integer twinCommits;
    const char* words;
  };
  for (const Case& c : {Case{"fewer commits", 2, "behind the LSN"}, Case{"as many", 5, "of another history"}}) {
    SCOPED_TRACE(c.name);
    MakeFolder(5);
    const std::string twin = root_ + "/twin";
    CopyFolder(data_, twin);
    CommitOn(data_, 6, 10);
    CommitOn(twin, 106, 105 + c.twinCommits);
    CopyTable(twin, data_, 1);
    std::string words;
    EXPECT_EQ(OpenTable(data_, 1, words), 8963);
    EXPECT_NE(words.find(c.words), std::string::npos) << words;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + twin + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// A copy taken while journals waited, given the FFSTRAN.CFG its original
// wrote when it recovered: before, the copy's journals were removed as
// already in the tables on the mark's word alone, and every table lost
// commits with no word. Now the open is refused naming the mark, changing
// no file, and either way out the words name gives back every commit.
TEST_F(FolderRecordTest, ALaterMarkNeverRemovesJournalsItsTablesLack) {
  for (bool moveMarkAway : {false, true}) {
    SCOPED_TRACE(moveMarkAway ? "FFSTRAN.CFG moved away" : "its own FFSTRAN.CFG put back");
    MakeFolder(3);
    CommitAndDie(data_, 4, 40);
    const std::string copy = root_ + "/copy";
    CopyFolder(data_, copy);
    const std::vector<Byte> ownMark = FileBytes(copy + "/FFSTRAN.CFG");
    std::string what;
    ASSERT_EQ(OpenAndGen(data_, 0, LastOf(40), what), 40) << what;
    PutFileBytes(copy + "/FFSTRAN.CFG", FileBytes(data_ + "/FFSTRAN.CFG"));
    const auto before = AllFiles(copy);
    EXPECT_NE(OpenFolder(copy), 0);
    engine_.reset();
    EXPECT_NE(log_.All().find(copy + "/FFSTRAN.CFG is ahead of the tables"), std::string::npos) << log_.All();
    EXPECT_EQ(AllFiles(copy), before) << "the refused open changed a file";
    if (moveMarkAway) {
      ASSERT_EQ(std::rename((copy + "/FFSTRAN.CFG").c_str(), (root_ + "/FFSTRAN.CFG").c_str()), 0);
    } else {
      PutFileBytes(copy + "/FFSTRAN.CFG", ownMark);
    }
    EXPECT_EQ(OpenAndGen(copy, 0, LastOf(40), what), 40) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + copy + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// Restores into a folder whose journals wait: refused before anything is
// written (no journal replayed, removed or set aside, no table cut), so
// putting back the right files still brings back every commit.
TEST_F(FolderRecordTest, ARestoreIntoACrashedFolderIsRefusedBeforeAnyWrite) {
  struct Case {
    const char* name;
    bool withMark;   // FFSTRAN.CFG from the backup too
    int writer;      // the table the waiting commits write (-1: all)
  };
  for (const Case& c : {Case{"a table the journals do not write", false, 0},
                        Case{"a table and FFSTRAN.CFG from the backup", true, 0},
                        Case{"FFSTRAN.CFG and every table's files", true, -1}}) {
    SCOPED_TRACE(c.name);
    MakeFolder(10);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOn(data_, 11, 15);
    CommitAndDie(data_, 16, 30, c.writer);
    const auto crashed = AllFiles(data_);
    CopyTable(backup, data_, 1);
    if (c.writer < 0) CopyTable(backup, data_, 2);
    if (c.withMark) PutFileBytes(data_ + "/FFSTRAN.CFG", FileBytes(backup + "/FFSTRAN.CFG"));
    // A restored file longer than its header says is not cut either.
    {
      std::vector<Byte> longer = FileBytes(TableFile(data_, 1, "FF2"));
      longer.resize(longer.size() + 8192, 0);
      PutFileBytes(TableFile(data_, 1, "FF2"), longer);
    }
    const auto restored = AllFiles(data_);
    std::string what;
    EXPECT_EQ(OpenAndGen(data_, 0, 1, what), -1);
    EXPECT_EQ(AllFiles(data_), restored) << "the refused open changed a file";
    for (const auto& [name, bytes] : crashed) PutFileBytes(data_ + "/" + name, bytes);
    for (const auto& [name, bytes] : restored) {
      if (!crashed.count(name)) std::remove((data_ + "/" + name).c_str());
    }
    // The last commit wrote record 1 of the one table, or LastOf(30) of each.
    EXPECT_EQ(OpenAndGen(data_, 0, c.writer < 0 ? LastOf(30) : 1, what), 30) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// T1 and FFSTRAN.CFG put back from a backup while journals wait that write
// T0 alone, where only saves of T1's own wrote it since the backup: table
// and record agree, and no other table names a save of T1. The waiting
// journals, numbered past every number the backup's FFSTRAN.CFG allowed,
// tell the record older: refused, naming it and a journal, and nothing
// changes (before, T1 was served without its save); the folder's own files
// put back, every save is there.
TEST_F(FolderRecordTest, ARecordFromABackupIsToldOlderByTheJournalsThatWait) {
  MakeFolder(10);
  const std::string backup = root_ + "/backup";
  CopyFolder(data_, backup);
  CommitOneTable(data_, 1, 11);
  CommitAndDie(data_, 12, 14, 0);
  const auto crashed = AllFiles(data_);
  CopyTable(backup, data_, 1);
  PutFileBytes(data_ + "/FFSTRAN.CFG", FileBytes(backup + "/FFSTRAN.CFG"));
  const auto restored = AllFiles(data_);
  const std::string words = RefusalOf(data_);
  EXPECT_NE(words.find(data_ + "/FFSTRAN.CFG is older than its journals"), std::string::npos) << words;
  EXPECT_NE(words.find(".FF$"), std::string::npos) << words;
  EXPECT_EQ(AllFiles(data_), restored) << "the refused open changed a file";
  PutBack(data_, crashed);
  std::string what;
  EXPECT_EQ(OpenAndGen(data_, 1, 1, what), 11) << what;
  EXPECT_EQ(OpenAndGen(data_, 0, 1, what), 14) << what;
}

// A table put back from a backup, with or without the backup's FFSTRAN.CFG,
// into a clean folder where another table's data file runs past the blocks
// its header counts (what a save cut short leaves): every table's open is
// refused, and no table file changes, that tail included (before, the
// folder's open cut it first); the replaced files put back, the folder
// opens as it was.
TEST_F(FolderRecordTest, ARestoreRefusedAtTheTablesOpensCutsNoTableFile) {
  for (bool withMark : {false, true}) {
    SCOPED_TRACE(withMark ? "with the backup's FFSTRAN.CFG" : "the table alone");
    MakeFolder(10);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOn(data_, 11, 15);
    {
      std::vector<Byte> longer = FileBytes(TableFile(data_, 0, "FF2"));
      longer.resize(longer.size() + 8192, 0);
      PutFileBytes(TableFile(data_, 0, "FF2"), longer);
    }
    const auto before = AllFiles(data_);
    CopyTable(backup, data_, 1);
    if (withMark) PutFileBytes(data_ + "/FFSTRAN.CFG", FileBytes(backup + "/FFSTRAN.CFG"));
    const auto restored = TableFiles(data_);
    std::string what;
    EXPECT_EQ(OpenAndGen(data_, 0, LastOf(15), what), -1) << "a table behind a later save was served";
    EXPECT_TRUE(TableFiles(data_) == restored) << "a refused open changed a table file";
    for (const auto& [name, bytes] : before) {
      if ((withMark && name == "FFSTRAN.CFG") || name.rfind("T1.", 0) == 0) PutFileBytes(data_ + "/" + name, bytes);
    }
    EXPECT_EQ(OpenAndGen(data_, 1, LastOf(15), what), 15) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// A read-only engine finding journals of acknowledged commits that its
// tables lack refuses the folder, saying to open it once for writing,
// instead of serving the older state; once recovered it serves every
// commit.
TEST_F(FolderRecordTest, AReadOnlyOpenNeverServesAStateOlderThanAcknowledged) {
  MakeFolder(3);
  CommitAndDie(data_, 4, 43);
  const auto waiting = AllFiles(data_);
  const TffResult refused = OpenFolder(data_, true);
  EXPECT_NE(refused, 0);
  engine_.reset();
  const std::string words = ffTakeResultText(refused);
  EXPECT_NE(words.find("Open it once for writing"), std::string::npos) << words;
  EXPECT_EQ(AllFiles(data_), waiting);
  std::string what;
  ASSERT_EQ(OpenAndGen(data_, 0, LastOf(43), what), 43) << what;
  ASSERT_EQ(OpenFolder(data_, true), 0);
  ASSERT_EQ(OpenCursors(), 0);
  EXPECT_EQ(GenOf(0, LastOf(43)), 43);
}

// A copy of a folder taken while journals waited for the tables' first
// checkpoint (their headers as their build left them), given the table
// files of a later backup of that folder: before, the journals were written
// over the later table and it answered 8962 at its first read ("replayed,
// lost 0"); with the backup's FFSTRAN.CFG too, every journal was replayed
// and removed before the table was refused. Now the open is refused before
// anything is written, naming every table file put in, and the copy's own
// files put back give every commit.
TEST_F(FolderRecordTest, ALaterTableIsRefusedWhereJournalsWaitForTheFirstCheckpoint) {
  struct Case {
    const char* name;
    std::vector<int> tables;  // put in from the later backup
    bool withRecord;          // with the backup's FFSTRAN.CFG
  };
  // T0 keeps its indexes and BLOBs in its data file; T1 has files of its own.
  for (const Case& c : {Case{"one table", {0}, false}, Case{"one table and FFSTRAN.CFG", {0}, true},
                        Case{"two tables", {0, 1}, false}}) {
    SCOPED_TRACE(c.name);
    BuildAndDie(data_, 6);
    const std::string copy = root_ + "/copy";
    CopyFolder(data_, copy);
    // T0's header is at the LSN its build gave it, 1: no checkpoint wrote it.
    ASSERT_EQ(HeaderState(TableFile(copy, 0, "FF2")).lsn, 1u);
    const auto crashed = AllFiles(copy);
    // The original recovers and goes on: the later backup.
    CommitOn(data_, 7, 11);
    for (int t : c.tables) CopyTable(data_, copy, t);
    if (c.withRecord) PutFileBytes(copy + "/FFSTRAN.CFG", FileBytes(data_ + "/FFSTRAN.CFG"));
    const auto restored = AllFiles(copy);
    const std::string words = RefusalOf(copy);
    EXPECT_FALSE(words.empty()) << "the copy opened";
    for (int t : c.tables) EXPECT_NE(words.find(TableFile(copy, t, "FF2")), std::string::npos) << words;
    EXPECT_EQ(words.find(TableFile(copy, 2, "FF2")), std::string::npos) << words;
    EXPECT_EQ(AllFiles(copy), restored) << "the refused open changed a file";
    PutBack(copy, crashed);
    std::string what;
    EXPECT_EQ(OpenAndGen(copy, 2, LastOf(6), what), 6) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + copy + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// Tables put back from an older backup into a folder whose journals wait,
// whether the journals write them or not: one refusal names every one of
// them (before, it named the first, and the next open named the other).
TEST_F(FolderRecordTest, ARefusalNamesEveryRestoredTable) {
  struct Case {
    const char* name;
    int writer;  // the table the waiting commits write (-1: all)
  };
  for (const Case& c : {Case{"the journals write both", -1}, Case{"the journals write one of them", 1}}) {
    SCOPED_TRACE(c.name);
    MakeFolder(10);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    CommitOn(data_, 11, 15);
    CommitAndDie(data_, 16, 30, c.writer);
    const auto crashed = AllFiles(data_);
    CopyTable(backup, data_, 1);
    CopyTable(backup, data_, 2);
    const auto restored = AllFiles(data_);
    const std::string words = RefusalOf(data_);
    EXPECT_NE(words.find(TableFile(data_, 1, "FF2")), std::string::npos) << words;
    EXPECT_NE(words.find(TableFile(data_, 2, "FF2")), std::string::npos) << words;
    EXPECT_EQ(AllFiles(data_), restored) << "the refused open changed a file";
    PutBack(data_, crashed);
    std::string what;
    EXPECT_EQ(OpenAndGen(data_, 1, c.writer < 0 ? LastOf(30) : 1, what), 30) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

// A table put back together with the backup's FFSTRAN.CFG into a folder
// closed cleanly after later saves: the record is the backup's and agrees
// with the table, so only the other tables can tell. One that a later save
// wrote together with the others is refused, also when their own last
// saves wrote them alone (before, it was served as the backup's beside
// those saves, with no word) or they were written anew since in any way a
// table is (before, a pack's or restructure's copy swapped in, or a table
// built anew empty under its name, kept nothing of that save), and opens
// once accepted; one that no later save wrote is served as it is.
TEST_F(FolderRecordTest, ATableRestoredWithTheBackupsRecordIsRefusedWhereALaterSaveWroteIt) {
  struct Case {
    const char* name;
    bool savedWithOthers;  // a save after the backup wrote it with the others
    std::optional<Rebuild> then;  // how the others were written next; saves of each alone when none
    TffResult open;        // what its open answers
  };
  for (const Case& c : {Case{"saved with the others, then they alone", true, std::nullopt, 8963},
                        Case{"only the others saved since", false, std::nullopt, 0},
                        Case{"saved with the others, then they were packed", true, Rebuild::Pack, 8963},
                        Case{"saved with the others, then they were restructured", true, Rebuild::Restructure, 8963},
                        Case{"saved with the others, then they were emptied anew", true, Rebuild::EmptiedAnew, 8963},
                        Case{"saved with the others, then they were reindexed", true, Rebuild::Reindex, 8963},
                        Case{"saved with the others, then they were emptied in a save", true, Rebuild::EmptiedInASave,
                             8963}}) {
    SCOPED_TRACE(c.name);
    MakeFolder(10);
    const std::string backup = root_ + "/backup";
    CopyFolder(data_, backup);
    if (c.savedWithOthers) CommitOn(data_, 11, 11);
    for (int t : {0, 2}) {
      if (c.then) {
        RebuildTable(data_, t, *c.then);
      } else {
        CommitOneTable(data_, t, 12 + t / 2);
      }
    }
    CopyTable(backup, data_, 1);
    PutFileBytes(data_ + "/FFSTRAN.CFG", FileBytes(backup + "/FFSTRAN.CFG"));
    const auto restored = TableFiles(data_);
    std::string words;
    EXPECT_EQ(OpenTable(data_, 1, words), c.open) << words;
    if (c.open != 0) {
      EXPECT_NE(words.find(TableFile(data_, 1, "FF2")), std::string::npos) << words;
      EXPECT_EQ(TableFiles(data_), restored) << "a refused open changed a table file";
      Start();
      EXPECT_EQ(engine_->AcceptRestoredTable(data_, TableName(1)), 0);
      engine_.reset();
    }
    // Served, every table whole, the restored one as the backup holds it.
    std::string what;
    EXPECT_EQ(OpenAndGen(data_, 1, LastOf(10), what), 10) << what;
    ASSERT_EQ(system(("rm -rf '" + data_ + "' '" + backup + "' && mkdir '" + data_ + "'").c_str()), 0);
  }
}

}  // namespace
