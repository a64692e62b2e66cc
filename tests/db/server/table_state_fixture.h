// Tables carried between states and copies of their folder, through the
// engine: three tables whose every record and BLOB says which generation
// of a commit it belongs to, so that a read tells a consistent state from
// one mixed of several.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/server/ffsrbtbl.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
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

// Waits for the child `pid` for two minutes at most, then kills it: what
// waitpid gave for it, or false when it had to be killed.
inline bool WaitForChild(pid_t pid, int& status) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return true;
    if (done < 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return false;
}

// How often `text` holds `words`.
inline size_t Count(const std::string& text, const std::string& words) {
  size_t n = 0;
  for (size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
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

  // One transaction in which record 1 of each table of `tables` takes
  // generation `gen`; rolled back when a step fails.
  TffResult RewriteFirstRecords(const std::vector<int>& tables, Integer gen) {
    if (TffResult r = engine_->TransactionStart(db_, false)) return r;
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t : tables) {
      TffResult r = engine_->CursorSetToBegin(cursors_[size_t(t)]);
      if (r == 0) r = engine_->RecordGetNext(cursors_[size_t(t)], ffsltNone, rec.data());
      if (r == 0) r = Write(t, 1, gen, false);
      if (r != 0) {
        engine_->TransactionRollback(db_);
        return r;
      }
    }
    return engine_->TransactionCommit(db_);
  }

  // Record `id` of table `t` takes generation `gen`, inside the caller's
  // transaction (the cursor of `t` left on it).
  TffResult RewriteRecord(int t, Integer id, Integer gen) {
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    const TffCursorID c = cursors_[size_t(t)];
    TffResult r = engine_->CursorSetToBegin(c);
    Integer found = 0;
    while (r == 0 && found != id) {
      r = engine_->RecordGetNext(c, ffsltNone, rec.data());
      if (r == 0) dict_->GetRecordField(0, rec.data(), &found);
    }
    return r == 0 ? Write(t, id, gen, false) : r;
  }

  // One transaction over every table: records gen % kRecords + 1 and the
  // one half the table after it take generation `gen` in each.
  TffResult Commit(Integer gen) {
    if (TffResult r = engine_->TransactionStart(db_, false)) return r;
    for (int k = 0; k < 2 * kTables; ++k) {
      const int t = k % kTables;
      const Integer id = (gen + k / kTables * kRecords / 2) % kRecords + 1;
      if (TffResult r = RewriteRecord(t, id, gen)) {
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
            // With the words a client in this process shows for it.
            what = where + ": read answered " + std::to_string(r) + ": " + ffTakeResultText(r);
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
            what = where + ": BLOB of " + std::to_string(id) + " answered " + std::to_string(rb) + ": " +
                   ffTakeResultText(rb);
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

  // The files of the folder whose names end in `suffix` (set aside).
  std::vector<std::string> SetAside(const std::string& suffix) {
    std::vector<std::string> names;
    for (const std::string& name : FilesIn(data_)) {
      if (name.find(suffix) != std::string::npos) names.push_back(data_ + "/" + name);
    }
    return names;
  }

  // Opens the folder, reads every table whole and answers the newest
  // generation the tables hold, the same in each (-1: they are empty); none
  // when anything was refused or wrong (`outcome` and `what` say which).
  // The open's recovery report goes to `report` when it is given.
  std::optional<Integer> OpenAndHeld(std::string& what, Outcome& outcome, TffRecoveryReport* report = nullptr) {
    if (TffResult r = OpenFolder(data_)) {
      what = "folder open answered " + std::to_string(r) + ": " + ffTakeResultText(r);
      engine_.reset();
      outcome = Outcome::Refused;
      return std::nullopt;
    }
    if (report != nullptr) {
      EXPECT_EQ(engine_->DatabaseRecovery(db_, *report), 0);
    }
    outcome = ReadAll(what);
    Integer held = -1;
    std::vector<Byte> rec(size_t(dict_->GetRecordLength()));
    for (int t = 0; t < kTables && outcome == Outcome::Exact; ++t) {
      const TffCursorID c = cursors_[size_t(t)];
      Integer newest = -1;
      EXPECT_EQ(engine_->CursorSetToBegin(c), 0);
      while (engine_->RecordGetNext(c, ffsltNone, rec.data()) == 0) {
        Integer gen = 0;
        dict_->GetRecordField(1, rec.data(), &gen);
        newest = std::max(newest, gen);
      }
      if (t > 0 && newest != held) {
        what = TableName(t) + " holds generation " + std::to_string(newest) + ", " + TableName(0) + " " +
               std::to_string(held);
        outcome = Outcome::Wrong;
      }
      held = newest;
    }
    engine_.reset();
    if (outcome != Outcome::Exact) return std::nullopt;
    return held;
  }
  std::optional<Integer> OpenAndHeld(std::string& what) {
    Outcome o = Outcome::Exact;
    return OpenAndHeld(what, o);
  }

  // The journal files waiting in the folder, in the order of the commits
  // they hold (their names do not say it: files are reused). A file whose
  // journals the checkpoint mark covers holds nothing the tables lack.
  std::vector<std::string> WaitingJournals() {
    const std::optional<TffCheckpointMark> mark = ffReadCheckpointMark(ffDefaultFileSystem(), data_);
    std::vector<std::pair<DWORD, std::string>> found;
    for (const std::string& name : FilesIn(data_)) {
      if (ExtractFileExt(name) != std::string(".") + ffcJournalExt) continue;
      const TffJournalFile f = ffParseJournalFile(FileBytes(data_ + "/" + name));
      if (f.kind != TffJournalFile::Journals || !f.journals.front().complete) continue;
      const TffJournalEntry& e = f.journals.back();
      if (mark && mark->chained && e.chain != mark->id) continue;
      found.emplace_back(f.journals.front().number, data_ + "/" + name);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (const auto& [number, name] : found) names.push_back(name);
    return names;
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

  // Runs `work` in a child process with the folder open, its cursors too,
  // that then ends without closing anything: what it committed waits in
  // journals, as after a kill. `work` answers 0, or the child's exit code.
  void CommitInAChildThatDies(const std::function<int()>& work) {
    engine_.reset();
    const pid_t child = fork();
    if (child < 0) ADD_FAILURE() << "fork";
    if (child == 0) {
      cfg_ = root_ + "/cfg-child";
      ForceDirectories(cfg_);
      if (OpenFolder(data_) != 0 || OpenCursors() != 0) _exit(2);
      _exit(work());
    }
    int status = 0;
    ASSERT_TRUE(WaitForChild(child, status)) << "the committing process did not end within two minutes";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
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

}  // namespace
