// The files of a table carried between states and copies, through the
// engine: one file of a table restored from a tar beside newer ones, a file
// of a twin folder at the same LSN, files of earlier builds (no stamps), and
// folders copied by tar, rsync and cp while a writer commits. The engine
// opens a consistent state of each table or answers an error; it never
// hands out a record, an index order or a BLOB of another state as right.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/server/ffsrbtbl.h"
#include "db/storage/ffsrbase.h"
#include "engine_fixture.h"

namespace {

// T0 keeps everything in its data file; T1 and T2 keep their indexes and
// BLOBs in files of their own.
constexpr int kTables = 3;
constexpr Integer kRecords = 12;
const char* const kExts[] = {"FF2", "IXF", "BLB"};

std::string TableName(int t) { return "T" + std::to_string(t); }

// The BLOB of record `id` at generation `gen`: its length and bytes follow
// from both, so a BLOB of another state never passes for this one.
std::string Body(Integer id, Integer gen) {
  const size_t n = size_t(1000 + (id * 7919 + gen * 104729) % 200000);
  std::string s(n, '\0');
  for (size_t j = 0; j < n; ++j) s[j] = char((size_t(id) * 31 + size_t(gen) * 17 + j * 13) % 251);
  return s;
}

Integer SumOf(const std::string& s) {
  DWORD sum = 2166136261u;
  for (char c : s) sum = (sum ^ Byte(c)) * 16777619u;
  return Integer(sum & 0x7FFFFFFF);
}

std::vector<Byte> FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<Byte>(std::istreambuf_iterator<char>(in), {});
}

void PutFileBytes(const std::string& path, const std::vector<Byte>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// What an open and a full read of a folder's tables gave.
enum class Outcome { Exact, Refused, Wrong };

class TableStateTest : public EngineTest {
 protected:
  // Fields ID, Gen, Len, Sum and the BLOB Body; indexes ByID (unique) and
  // ByGen (with duplicates).
  static std::unique_ptr<TffDataDictionary> Dict(bool ownFiles) {
    auto d = std::make_unique<TffDataDictionary>(4096);
    Integer indexFile = 0;
    if (ownFiles) {
      indexFile = d->AddFile("index", "IXF", 4096, ftIndexFile);
      d->AddFile("blobs", "BLB", 4096, ftBLOBFile);
    }
    d->AddField("ID", "", fftInt32, 0, 0, true, nullptr);
    d->AddField("Gen", "", fftInt32, 0, 0, false, nullptr);
    d->AddField("Len", "", fftInt32, 0, 0, false, nullptr);
    d->AddField("Sum", "", fftInt32, 0, 0, false, nullptr);
    d->AddField("Body", "", fftBLOB, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    d->AddIndex("ByID", "", indexFile, 1, f, h, false, true, false);
    f[0] = 1;
    d->AddIndex("ByGen", "", indexFile, 1, f, h, true, true, false);
    d->BindIndexHelpers();
    return d;
  }

  // A started engine with `folder` open as db_ (a read-only engine with
  // the folder and its tables open for reading when `readOnly`).
  TffResult OpenFolder(const std::string& folder, bool readOnly = false) {
    cursors_.clear();
    Start(readOnly);
    mode_ = readOnly ? omReadOnly : omReadWrite;
    client_ = Login();
    TffSessionID s = 0;
    EXPECT_EQ(engine_->SessionAdd(client_, 0, s), 0);
    return engine_->DatabaseOpenNoAlias(client_, folder, mode_, smShared, 0, db_);
  }

  void BuildTables() {
    for (int t = 0; t < kTables; ++t) {
      ASSERT_EQ(engine_->TableBuild(db_, true, TableName(t), false, *Dict(t != 0)), 0);
    }
    ASSERT_EQ(OpenCursors(), 0);
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    for (int t = 0; t < kTables; ++t) {
      for (Integer id = 1; id <= kRecords; ++id) ASSERT_EQ(Write(t, id, 0, true), 0);
    }
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
  }

  TffResult OpenCursors() {
    cursors_.assign(kTables, 0);
    for (int t = 0; t < kTables; ++t) {
      const TffResult r = engine_->TableOpen(db_, TableName(t), false, "ByID", 0, mode_, smShared, 0,
                                             cursors_[size_t(t)], nullptr);
      if (r != 0) return r;
    }
    return 0;
  }

  // Record `id` of table `t` at generation `gen`, inserted or rewritten
  // (the cursor positioned on it).
  TffResult Write(int t, Integer id, Integer gen, bool insert) {
    const TffCursorID c = cursors_[size_t(t)];
    const std::string body = Body(id, gen);
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    TffInt64 nr{};
    if (insert) {
      if (TffResult r = engine_->BLOBCreate(c, nr)) return r;
    } else {
      if (TffResult r = engine_->RecordGet(c, ffsltNone, rec.data())) return r;
      dict_->GetRecordField(4, rec.data(), &nr);
      if (TffResult r = engine_->BLOBTruncate(c, nr, 0)) return r;
    }
    if (TffResult r = engine_->BLOBWrite(c, nr, 0, DWORD(body.size()), body.data())) return r;
    dict_->InitRecord(rec.data());
    const Integer len = Integer(body.size()), sum = SumOf(body);
    dict_->SetRecordField(0, rec.data(), &id);
    dict_->SetRecordField(1, rec.data(), &gen);
    dict_->SetRecordField(2, rec.data(), &len);
    dict_->SetRecordField(3, rec.data(), &sum);
    dict_->SetRecordField(4, rec.data(), &nr);
    return insert ? engine_->RecordInsert(c, ffsltNone, rec.data()) : engine_->RecordModify(c, rec.data(), false);
  }

  // One transaction over every table: records gen % kRecords + 1 and the
  // one half the table after it take generation `gen` in each.
  TffResult Commit(Integer gen) {
    if (TffResult r = engine_->TransactionStart(db_, false)) return r;
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int k = 0; k < 2 * kTables; ++k) {
      const int t = k % kTables;
      const Integer id = (gen + k / kTables * kRecords / 2) % kRecords + 1;
      const TffCursorID c = cursors_[size_t(t)];
      TffResult r = engine_->CursorSetToBegin(c);
      Integer found = 0;
      while (r == 0 && found != id) {
        r = engine_->RecordGetNext(c, ffsltNone, rec.data());
        if (r == 0) dict_->GetRecordField(0, rec.data(), &found);
      }
      if (r == 0) r = Write(t, id, gen, false);
      if (r != 0) {
        engine_->TransactionRollback(db_);
        return r;
      }
    }
    return engine_->TransactionCommit(db_);
  }

  // Every table of the open folder read whole, through both indexes and
  // every BLOB. `what` says why on Refused and Wrong.
  Outcome ReadAll(std::string& what) {
    if (TffResult r = OpenCursors()) {
      what = "table open answered " + std::to_string(r);
      return Outcome::Refused;
    }
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t = 0; t < kTables; ++t) {
      const TffCursorID c = cursors_[size_t(t)];
      std::map<Integer, Integer> byID;  // id -> gen
      for (const char* index : {"ByID", "ByGen"}) {
        const std::string where = TableName(t) + " by " + index;
        if (TffResult r = engine_->CursorSwitchToIndex(c, index, 0, false)) {
          what = where + ": switch answered " + std::to_string(r);
          return Outcome::Refused;
        }
        if (TffResult r = engine_->CursorSetToBegin(c)) {
          what = where + ": set to begin answered " + std::to_string(r);
          return Outcome::Refused;
        }
        Integer last = -1, count = 0;
        for (;;) {
          const TffResult r = engine_->RecordGetNext(c, ffsltNone, rec.data());
          if (r == ffrcEOF) break;
          if (r != 0) {
            what = where + ": read answered " + std::to_string(r);
            return Outcome::Refused;
          }
          Integer id = 0, gen = 0, len = 0, sum = 0;
          TffInt64 nr{};
          dict_->GetRecordField(0, rec.data(), &id);
          dict_->GetRecordField(1, rec.data(), &gen);
          dict_->GetRecordField(2, rec.data(), &len);
          dict_->GetRecordField(3, rec.data(), &sum);
          dict_->GetRecordField(4, rec.data(), &nr);
          const Integer key = std::string(index) == "ByID" ? id : gen;
          if (key < last || (key == last && std::string(index) == "ByID")) {
            what = where + ": out of order at " + std::to_string(id);
            return Outcome::Wrong;
          }
          last = key;
          ++count;
          const std::string want = Body(id, gen);
          if (len != Integer(want.size()) || sum != SumOf(want)) {
            what = where + ": record " + std::to_string(id) + " does not match its generation";
            return Outcome::Wrong;
          }
          std::string body(want.size(), '\0');
          DWORD got = 0;
          if (TffResult rb = engine_->BLOBRead(c, nr, 0, DWORD(body.size()), body.data(), got)) {
            what = where + ": BLOB of " + std::to_string(id) + " answered " + std::to_string(rb);
            return Outcome::Refused;
          }
          if (got != DWORD(want.size()) || body != want) {
            what = where + ": BLOB of " + std::to_string(id) + " is of another state";
            return Outcome::Wrong;
          }
          if (std::string(index) == "ByID") byID[id] = gen;
          else if (byID.count(id) == 0 || byID[id] != gen) {
            what = where + ": record " + std::to_string(id) + " differs between the indexes";
            return Outcome::Wrong;
          }
        }
        // The table files alone may be from before the first checkpoint:
        // the empty table as built.
        if (count != kRecords && count != 0) {
          what = where + ": " + std::to_string(count) + " records";
          return Outcome::Wrong;
        }
      }
    }
    return Outcome::Exact;
  }

  // Opens `folder` with a fresh engine and reads every table.
  Outcome OpenAndRead(const std::string& folder, std::string& what) {
    if (TffResult r = OpenFolder(folder)) {
      what = "folder open answered " + std::to_string(r);
      engine_.reset();
      return Outcome::Refused;
    }
    const Outcome o = ReadAll(what);
    engine_.reset();
    return o;
  }

  std::string TableFile(const std::string& folder, int t, const char* ext) {
    return folder + "/" + TableName(t) + "." + ext;
  }

  std::map<std::string, std::vector<Byte>> TableFiles(const std::string& folder) {
    std::map<std::string, std::vector<Byte>> files;
    for (int t = 0; t < kTables; ++t) {
      for (const char* ext : kExts) {
        if (FileExists(TableFile(folder, t, ext))) files[TableFile(folder, t, ext)] = FileBytes(TableFile(folder, t, ext));
      }
    }
    return files;
  }

  // Builds the tables in data_ and commits `gens` generations, then closes.
  void MakeFolder(Integer gens) {
    ASSERT_EQ(OpenFolder(data_), 0);
    BuildTables();
    for (Integer g = 1; g <= gens; ++g) ASSERT_EQ(Commit(g), 0);
    engine_.reset();
  }
  void CommitOn(const std::string& folder, Integer from, Integer to) {
    ASSERT_EQ(OpenFolder(folder), 0);
    ASSERT_EQ(OpenCursors(), 0);
    for (Integer g = from; g <= to; ++g) ASSERT_EQ(Commit(g), 0);
    engine_.reset();
  }

  // The table files of `folder`, each with its path.
  std::vector<std::string> TableFilePaths(const std::string& folder) {
    std::vector<std::string> paths;
    for (int t = 0; t < kTables; ++t) {
      for (const char* ext : kExts) {
        if (FileExists(TableFile(folder, t, ext))) paths.push_back(TableFile(folder, t, ext));
      }
    }
    return paths;
  }

  // Every table file of `folder` without a state stamp: the bytes past the
  // replaced LSN hold the fill byte, as files of earlier builds do.
  void AsAnEarlierBuildLeftIt(const std::string& folder) {
    for (const std::string& path : TableFilePaths(folder)) {
      std::vector<Byte> bytes = FileBytes(path);
      std::memset(bytes.data() + ffhdr::StateId, ffcNewBlockFill, ffhdr::StateCheck + 4 - ffhdr::StateId);
      PutFileBytes(path, bytes);
    }
  }

  // Every used block of the table file `path` after its header takes an
  // LSN above the header's, in place (an engine that has the file open
  // reads it): what a copy read while a commit wrote those blocks holds.
  static void PlantAfterHeader(const std::string& path) {
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    Byte head[ffcHeaderRecordSize];
    ASSERT_TRUE(f.read(reinterpret_cast<char*>(head), sizeof head)) << path;
    ASSERT_EQ(ffGetDW(head, ffhdr::Encrypted), 0u) << path;
    const DWORD lsn = ffGetDW(head, ffhdr::LSN) + 1;
    for (DWORD n = 1; n < ffGetDW(head, ffhdr::UsedBlocks); ++n) {
      Byte b[4];
      ffPutDW(b, 0, lsn);
      f.seekp(std::streamoff(UInt64(n) * ffGetDW(head, ffhdr::BlockSize) + ffhdr::LSN));
      ASSERT_TRUE(f.write(reinterpret_cast<const char*>(b), 4)) << path;
    }
  }

  static TffHeaderState HeaderState(const std::string& path) { return ffHeaderState(FileBytes(path).data()); }

  // One transaction over table `t` alone: record 1 takes generation `gen`.
  void CommitOneTable(const std::string& folder, int t, Integer gen) {
    ASSERT_EQ(OpenFolder(folder), 0);
    ASSERT_EQ(OpenCursors(), 0);
    ASSERT_EQ(engine_->TransactionStart(db_, false), 0);
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    ASSERT_EQ(engine_->CursorSetToBegin(cursors_[size_t(t)]), 0);
    ASSERT_EQ(engine_->RecordGetNext(cursors_[size_t(t)], ffsltNone, rec.data()), 0);
    ASSERT_EQ(Write(t, 1, gen, false), 0);
    ASSERT_EQ(engine_->TransactionCommit(db_), 0);
    engine_.reset();
  }

  std::unique_ptr<TffDataDictionary> dict_ = Dict(false);  // the record layout, the same in every table
  TffClientID client_ = 0;
  TffOpenMode mode_ = omReadWrite;
  TffDatabaseID db_ = 0;
  std::vector<TffCursorID> cursors_;
};

// One file of a table (its data, index or BLOB file) restored from a tar
// taken at a clean close, beside the table's newer files: the open refuses
// the table, names every file and the one behind, and changes no file. The
// newer file put back, the table reads exactly.
TEST_F(TableStateTest, OneFileOfATableRestoredAloneIsRefusedByName) {
  MakeFolder(10);
  const std::string tarball = root_ + "/backup.tar";
  ASSERT_EQ(system(("tar -cf '" + tarball + "' -C '" + data_ + "' T1.FF2 T1.IXF T1.BLB").c_str()), 0);
  CommitOn(data_, 11, 20);
  const auto current = TableFiles(data_);
  for (const char* ext : kExts) {
    const std::string file = "T1." + std::string(ext);
    SCOPED_TRACE(file);
    ASSERT_EQ(system(("tar -xf '" + tarball + "' -C '" + data_ + "' " + file).c_str()), 0);
    const auto restored = TableFiles(data_);
    ASSERT_NE(restored, current);
    // T1 opened first: with its data file restored, T0's open refuses
    // too, as T1's data file lacks T0's last commit.
    ASSERT_EQ(OpenFolder(data_), 0);
    TffCursorID t1 = 0;
    EXPECT_EQ(engine_->TableOpen(db_, TableName(1), false, "ByID", 0, omReadWrite, smShared, 0, t1, nullptr), 8961);
    // The same words for a client in this process, in place of the code's
    // general text.
    const std::string said = ffTakeResultText(8961);
    EXPECT_NE(said.find("behind the others: " + TableFile(data_, 1, ext)), std::string::npos) << said;
    engine_.reset();
    const std::string log = log_.All();
    for (const char* e : kExts) EXPECT_NE(log.find(TableFile(data_, 1, e)), std::string::npos) << log;
    EXPECT_NE(log.find("behind the others: " + TableFile(data_, 1, ext)), std::string::npos) << log;
    std::string what;
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Refused) << what;
    EXPECT_EQ(TableFiles(data_), restored) << "the refused open changed a file";
    PutFileBytes(data_ + "/" + file, current.at(data_ + "/" + file));
    EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  }
}

// Two copies of one closed folder each commit as many times (twins at one
// LSN, other generations): an index file of one put into the other is of
// another history, and is refused. Files whose headers carry no stamp
// (written by an earlier build) open as they always did.
TEST_F(TableStateTest, ATwinsFileIsRefusedAndUnstampedFilesOpenAsBefore) {
  MakeFolder(5);
  const std::string twin = root_ + "/twin";
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + twin + "'").c_str()), 0);
  CommitOn(data_, 6, 9);
  CommitOn(twin, 106, 109);
  const std::vector<Byte> own = FileBytes(TableFile(data_, 1, "IXF"));
  const std::vector<Byte> theirs = FileBytes(TableFile(twin, 1, "IXF"));
  ASSERT_EQ(ffGetDW(own.data(), ffhdr::LSN), ffGetDW(theirs.data(), ffhdr::LSN));
  PutFileBytes(TableFile(data_, 1, "IXF"), theirs);
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Refused) << what;
  EXPECT_NE(log_.All().find("different copies of the folder"), std::string::npos) << log_.All();
  PutFileBytes(TableFile(data_, 1, "IXF"), own);
  AsAnEarlierBuildLeftIt(data_);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  CommitOn(data_, 10, 12);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// A table of an earlier build (no stamps) whose blocks all hold LSNs no
// higher than their headers' is checked from its open on: a block newer
// than its file's header, as a copy read during a commit holds it, is
// refused naming the file, in the session that found the table so (by a
// read-only engine too) and, once a commit has written its headers (they
// say so on disk), in a copy of the folder.
TEST_F(TableStateTest, AnEarlierBuildsTableIsCheckedForBlocksNewerThanItsHeader) {
  MakeFolder(3);
  AsAnEarlierBuildLeftIt(data_);
  const std::string blobs = TableFile(data_, 2, "BLB");
  const std::vector<Byte> before = FileBytes(blobs);
  std::string what;
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only engine" : "engine");
    ASSERT_EQ(OpenFolder(data_, readOnly), 0);
    ASSERT_EQ(OpenCursors(), 0);
    PlantAfterHeader(blobs);
    EXPECT_EQ(ReadAll(what), Outcome::Refused) << what;
    EXPECT_NE(ffTakeResultText(8962).find(blobs), std::string::npos) << "not said to a client: " << what;
    // A read-only engine logs nothing.
    if (!readOnly) {
      EXPECT_NE(log_.All().find(blobs), std::string::npos) << log_.All();
    }
    engine_.reset();
    PutFileBytes(blobs, before);
  }

  CommitOn(data_, 4, 4);
  for (const std::string& path : TableFilePaths(data_)) {
    EXPECT_TRUE(HeaderState(path).oneRound) << path;
  }
  const std::string copy = root_ + "/copy";
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + copy + "'").c_str()), 0);
  PlantAfterHeader(TableFile(copy, 1, "IXF"));
  EXPECT_EQ(OpenAndRead(copy, what), Outcome::Refused) << what;
  EXPECT_NE(log_.All().find(TableFile(copy, 1, "IXF")), std::string::npos) << log_.All();
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// A file of an earlier build with a block above its header at the open
// (what an LSN rebase leaves in a block no commit wrote since) opens and
// reads as before, and the next commit's header does not say it is of one
// round; the table's other files are judged each on its own.
TEST_F(TableStateTest, AnEarlierBuildsFileWithABlockAboveItsHeaderIsReadAsBefore) {
  MakeFolder(3);
  AsAnEarlierBuildLeftIt(data_);
  PlantAfterHeader(TableFile(data_, 1, "BLB"));
  std::string what;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  CommitOn(data_, 4, 4);
  EXPECT_FALSE(HeaderState(TableFile(data_, 1, "BLB")).oneRound);
  EXPECT_TRUE(HeaderState(TableFile(data_, 1, "IXF")).oneRound);
  EXPECT_TRUE(HeaderState(TableFile(data_, 1, "FF2")).oneRound);
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
}

// Tables of one folder from different moments or copies, with no journal
// waiting. Every commit of the fixture writes T0, T1 and T2 together, so
// T0's header names T1 and T2. T1's files from before the last commits, or
// from a twin copy at the same LSN, refuse T0's open naming both tables
// and files and which is behind, and T1's own open, made first, too: its
// header names only older tables, but the folder's open found T0's naming
// it. T1 written later by itself (open first: T0 reads its header from the
// cache), or deleted, lets T0 open. A refusal changes no byte.
TEST_F(TableStateTest, ATableFromAnotherMomentThanTheTablesOfItsLastCommitIsRefused) {
  struct Case {
    const char* name;
    // Leaves data_ closed, with T1 in the state the case is about.
    std::function<void()> make;
    // T1's open before T0's (its result), or -1: T1 not opened first. The
    // table behind names only later tables; the folder's open found the
    // later one that names it.
    TffResult t1First;
    TffResult want;  // T0's open
    std::vector<std::string> says;  // in the refusal's log line
  };
  const std::string aside = root_ + "/aside";
  auto setT1Aside = [&] {
    ForceDirectories(aside);
    for (const char* ext : kExts) {
      if (FileExists(TableFile(data_, 1, ext))) PutFileBytes(aside + "/T1." + ext, FileBytes(TableFile(data_, 1, ext)));
    }
  };
  auto putT1Back = [&](const std::string& from) {
    for (const char* ext : kExts) {
      if (FileExists(from + "/T1." + ext)) PutFileBytes(TableFile(data_, 1, ext), FileBytes(from + "/T1." + ext));
    }
  };
  auto behind = [&] {
    MakeFolder(5);
    setT1Aside();
    CommitOn(data_, 6, 8);
    putT1Back(aside);
  };
  auto twin = [&] {
    MakeFolder(5);
    const std::string copy = root_ + "/twin";
    ASSERT_EQ(system(("cp -a '" + data_ + "' '" + copy + "'").c_str()), 0);
    CommitOn(data_, 6, 9);
    CommitOn(copy, 106, 109);
    ASSERT_EQ(ffGetDW(FileBytes(TableFile(data_, 1, "FF2")).data(), ffhdr::LSN),
              ffGetDW(FileBytes(TableFile(copy, 1, "FF2")).data(), ffhdr::LSN));
    putT1Back(copy);
  };
  const std::vector<Case> cases = {
      {"T1FromBeforeTheLastCommits", behind, -1, 8963,
       {"Table T0 does not belong with table T1", TableFile(data_, 1, "FF2"), TableFile(data_, 0, "FF2"),
        "from before the commit that wrote"}},
      {"T1FromBeforeOpenedFirst", behind, 8963, 8963,
       {"Table T1 does not belong with table T0", TableFile(data_, 1, "FF2"), TableFile(data_, 0, "FF2"),
        "from before the commit that wrote"}},
      {"T1OfATwinAtTheSameLSN", twin, -1, 8963,
       {"Table T0 does not belong with table T1", TableFile(data_, 1, "FF2"), "another copy of the folder"}},
      {"T1OfATwinOpenedFirst", twin, 8963, 8963,
       {"Table T1 does not belong with table T0", TableFile(data_, 1, "FF2"), "another copy of the folder"}},
      {"T1WrittenLaterByItself", [&] {
         MakeFolder(5);
         CommitOneTable(data_, 1, 50);
       },
       0, 0, {}},
      {"T1Deleted", [&] {
         MakeFolder(5);
         for (const char* ext : kExts) DeleteFile(TableFile(data_, 1, ext));
       },
       -1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)!system(("rm -rf '" + data_ + "' '" + aside + "' '" + root_ + "/twin'").c_str());
    ForceDirectories(data_);
    c.make();
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = TableFiles(data_);
    ASSERT_EQ(OpenFolder(data_), 0);
    TffCursorID t1 = 0, t0 = 0;
    // A client in this process is given the words the log has.
    std::string said;
    if (c.t1First >= 0) {
      EXPECT_EQ(engine_->TableOpen(db_, TableName(1), false, "ByID", 0, omReadWrite, smShared, 0, t1, nullptr),
                c.t1First);
      said = ffTakeResultText(c.t1First);
    }
    EXPECT_EQ(engine_->TableOpen(db_, TableName(0), false, "ByID", 0, omReadWrite, smShared, 0, t0, nullptr), c.want);
    said += ffTakeResultText(c.want);
    const std::string log = log_.All();
    for (const std::string& say : c.says) {
      EXPECT_NE(log.find(say), std::string::npos) << say << " not in: " << log;
      EXPECT_NE(said.find(say), std::string::npos) << say << " not said: " << said;
    }
    // The table T0 names that is not in the folder stops nothing else.
    if (c.want == 0) {
      TffCursorID t2 = 0;
      EXPECT_EQ(engine_->TableOpen(db_, TableName(2), false, "ByID", 0, omReadWrite, smShared, 0, t2, nullptr), 0);
    }
    engine_.reset();
    if (c.want != 0) {
      EXPECT_EQ(TableFiles(data_), before) << "the refused open changed a file";
    }
  }
}

// Copies of a folder taken by tar, rsync and cp (the whole folder, or the
// table files alone) while another process commits over every table: each
// copy opens to a consistent state of every table or answers an error;
// none reads a wrong record, index order or BLOB without one.
TEST_F(TableStateTest, CopiesOfARunningFolderAreExactOrRefused) {
  const bool haveRsync = system("rsync --version >/dev/null 2>&1") == 0;
  const std::string ready = root_ + "/ready", stop = root_ + "/stop";
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The writer: its own engine; commits until told to stop (or a minute).
    cfg_ = root_ + "/cfgw";
    ForceDirectories(cfg_);
    if (OpenFolder(data_) != 0) _exit(2);
    BuildTables();
    if (::testing::Test::HasFailure()) _exit(3);
    PutFileBytes(ready, {});
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (Integer g = 1; !FileExists(stop) && std::chrono::steady_clock::now() < end; ++g) {
      if (Commit(g) != 0) _exit(4);
    }
    _exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!FileExists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileExists(ready)) << "the writer did not start";
  const std::string tables = "T0.FF2 T1.FF2 T1.IXF T1.BLB T2.FF2 T2.IXF T2.BLB";
  struct Copy {
    std::string folder, how;
  };
  std::vector<Copy> copies;
  for (int i = 0; i < 60; ++i) {
    const std::string to = root_ + "/copy" + std::to_string(i);
    std::string how, cmd;
    switch (i % 4) {
      case 0:
        how = "tar";
        cmd = "mkdir '" + to + "' && tar -cf - -C '" + data_ + "' . | tar -xf - -C '" + to + "'";
        break;
      case 1:
        how = haveRsync ? "rsync" : "cp";
        cmd = haveRsync ? "rsync -a '" + data_ + "/' '" + to + "/'" : "cp -a '" + data_ + "' '" + to + "'";
        break;
      case 2:
        how = "cp";
        cmd = "cp -a '" + data_ + "' '" + to + "'";
        break;
      default:
        // The table files alone, into the folder as it was when the writer
        // had built it: no journal of the writer's to recover.
        how = "tables";
        cmd = "mkdir '" + to + "' && tar -cf - -C '" + data_ + "' " + tables + " | tar -xf - -C '" + to + "'";
        break;
    }
    // Kept whatever the tool says: it complains of journals removed or
    // changed as it read them, and a person keeps such a copy too.
    (void)!system((cmd + " 2>/dev/null").c_str());
    if (DirectoryExists(to)) copies.push_back({to, how});
    std::this_thread::sleep_for(std::chrono::milliseconds(i % 7 * 3));
  }
  PutFileBytes(stop, {});
  int status = 0;
  for (int i = 0; i < 600 && waitpid(writer, &status, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (waitpid(writer, &status, WNOHANG) == 0) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
    FAIL() << "the writer did not stop";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed: " << status;
  ASSERT_GE(copies.size(), 50u);
  std::map<std::string, std::pair<int, int>> tally;  // how -> exact, refused
  std::map<std::string, int> reasons;                // refusals by their answer
  for (const Copy& c : copies) {
    std::string what;
    const Outcome o = OpenAndRead(c.folder, what);
    EXPECT_NE(o, Outcome::Wrong) << c.how << " copy " << c.folder << ": " << what;
    if (o == Outcome::Exact) ++tally[c.how].first;
    if (o == Outcome::Refused) {
      ++tally[c.how].second;
      ++reasons[what.substr(what.find("answered"))];
    }
  }
  std::string summary;
  for (const auto& [how, n] : tally) {
    summary += how + ": " + std::to_string(n.first) + " exact, " + std::to_string(n.second) + " refused; ";
  }
  for (const auto& [why, n] : reasons) summary += std::to_string(n) + " " + why + "; ";
  RecordProperty("copies", summary);
  std::printf("%s\n", summary.c_str());
}

}  // namespace
