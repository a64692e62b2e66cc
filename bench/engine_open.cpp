// A clean open of a folder of ten tables through the engine interface: a
// fresh engine opens the folder and each table on its key index and reads
// its first record, then closes them all. Half the tables keep their index
// and BLOBs in files of their own, so that every file of every table is
// opened and its header read. Each table holds 200 records with a BLOB of
// 1 KB, written by one commit per table before the timing; in
// "OfOneCommit" a last commit then rewrites the first record of every
// table, so that each table's header names the nine others, whose headers
// each open then reads too.
//
// In BM_OpenAfterAKill the process that filled the folder made
// kWaitingCommits such last commits and was killed before it closed
// anything: each round opens a fresh copy of that folder (copied outside the
// timing), so that every open replays the journals left waiting.
//
// Counters: microseconds per open of the ten tables (the median of the
// rounds, which a neighbour's burst of work in one round moves least), and
// per clean open of the whole folder ("us/folder"): a fresh engine starts,
// opens the folder (its start-up check and record among it), opens the ten
// tables as above, and closes them, the folder and itself.
// Files live in a fresh folder under $TMPDIR (else /tmp); the operating
// system's cache holds them, so the figure is the engine's own work.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/server/ffsreng.h"
#include "db/storage/fflldict.h"
#include "platform/rtl/files.h"

#include "engine_files.h"
#include "storage_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTables = 10;
constexpr int kRecords = 200;
constexpr int kRounds = 41;
constexpr int kWaitingCommits = 20;

std::string TableName(int i) { return "T" + std::to_string(i); }

struct Folder {
  std::string dir = MakeBenchFolder("qvopen");

  std::unique_ptr<TffServerEngine> Start(TffClientID& client, TffDatabaseID& db) {
    return StartBenchEngine(dir, client, db);
  }

  // `commitsOverAll` last commits over every table; with `killed`, made by a
  // child process that ends without closing, its journals left waiting.
  explicit Folder(int commitsOverAll, bool killed = false) : killed_(killed) {
    if (!killed) {
      Fill(commitsOverAll, false);
      return;
    }
    const pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
      try {
        Fill(commitsOverAll, true);
      } catch (const std::exception&) {
        _exit(1);
      }
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      throw std::runtime_error("the killed folder's writer failed");
    }
    Shell("cp -a '" + dir + "/data' '" + dir + "/killed'");
  }

  void Fill(int commitsOverAll, bool killed) {
    TffClientID client = 0;
    TffDatabaseID db = 0;
    std::unique_ptr<TffServerEngine> engine = Start(client, db);
    const std::string blob(1024, 'b');
    for (int t = 0; t < kTables; ++t) {
      TffDataDictionary d(4096);
      TffFieldList f{};
      TffFieldIHList h{};
      Integer indexFile = 0;
      if (t % 2 == 1) {
        indexFile = d.AddFile("index", "IXF", 4096, ftIndexFile);
        d.AddFile("blobs", "BLB", 4096, ftBLOBFile);
      }
      d.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
      d.AddField("Text", "", fftBLOB, 0, 0, false, nullptr);
      d.AddIndex("ByID", "", indexFile, 1, f, h, false, true, false);
      d.BindIndexHelpers();
      Check(engine->TableBuild(db, true, TableName(t), false, d), "TableBuild");
      TffCursorID c = 0;
      Check(engine->TableOpen(db, TableName(t), false, "ByID", 0, omReadWrite, smShared, 0, c, nullptr), "TableOpen");
      std::vector<Byte> rec(size_t(d.GetRecordLength()));
      Check(engine->TransactionStart(db, false), "TransactionStart");
      for (Integer i = 0; i < kRecords; ++i) {
        TffInt64 nr{};
        Check(engine->BLOBCreate(c, nr), "BLOBCreate");
        Check(engine->BLOBWrite(c, nr, 0, DWORD(blob.size()), blob.data()), "BLOBWrite");
        d.InitRecord(rec.data());
        d.SetRecordField(0, rec.data(), &i);
        d.SetRecordField(1, rec.data(), &nr);
        Check(engine->RecordInsert(c, ffsltNone, rec.data()), "RecordInsert");
      }
      Check(engine->TransactionCommit(db), "TransactionCommit");
      if (commitsOverAll > 0) cursors.push_back(c);
      else engine->CursorClose(c);
    }
    std::vector<Byte> rec(4096);
    for (int n = 0; n < commitsOverAll; ++n) {
      Check(engine->TransactionStart(db, false), "TransactionStart");
      for (TffCursorID c : cursors) {
        Check(engine->CursorSetToBegin(c), "CursorSetToBegin");
        Check(engine->RecordGetNext(c, ffsltNone, rec.data()), "RecordGetNext");
        Check(engine->RecordModify(c, rec.data(), false), "RecordModify");
      }
      Check(engine->TransactionCommit(db), "TransactionCommit");
    }
    // Killed: nothing closes, and the commits wait in the journals.
    if (killed) _exit(0);
    for (TffCursorID c : cursors) engine->CursorClose(c);
    engine->ClientRemove(client);
  }
  std::vector<TffCursorID> cursors;
  bool killed_ = false;
  ~Folder() {
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  static void Shell(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) throw std::runtime_error(cmd + " failed");
  }

  struct Times {
    double tables = 0;  // microseconds to open the ten tables and read the first record of each
    double folder = 0;  // microseconds from the engine's start to its end, the tables' open among it
  };
  Times OpenAll() {
    // The killed folder as its writer left it, each time.
    if (killed_) Shell("rm -rf '" + dir + "/data' && cp -a '" + dir + "/killed' '" + dir + "/data'");
    TffClientID client = 0;
    TffDatabaseID db = 0;
    const auto start = Clock::now();
    std::unique_ptr<TffServerEngine> engine = Start(client, db);
    std::vector<Byte> rec(4096);
    std::vector<TffCursorID> cursors;
    const auto t0 = Clock::now();
    for (int t = 0; t < kTables; ++t) {
      TffCursorID c = 0;
      Check(engine->TableOpen(db, TableName(t), false, "ByID", 0, omReadWrite, smShared, 0, c, nullptr), "TableOpen");
      Check(engine->CursorSetToBegin(c), "CursorSetToBegin");
      Check(engine->RecordGetNext(c, ffsltNone, rec.data()), "RecordGetNext");
      cursors.push_back(c);
    }
    Times times;
    times.tables = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    for (TffCursorID c : cursors) engine->CursorClose(c);
    engine->ClientRemove(client);
    engine.reset();
    times.folder = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return times;
  }
};

void Measure(benchmark::State& state, Folder& folder) {
  std::vector<double> rounds;
  std::vector<double> wholes;
  for (auto _ : state) {
    rounds.clear();
    wholes.clear();
    for (int r = 0; r < kRounds; ++r) {
      const Folder::Times t = folder.OpenAll();
      rounds.push_back(t.tables);
      wholes.push_back(t.folder);
    }
    std::sort(rounds.begin(), rounds.end());
    std::sort(wholes.begin(), wholes.end());
    state.SetIterationTime(rounds[rounds.size() / 2] / 1e6);
  }
  state.counters["us/open10"] = rounds[rounds.size() / 2];
  state.counters["us/open10.min"] = rounds.front();
  state.counters["us/folder"] = wholes[wholes.size() / 2];
}

void BM_CleanOpenOfTenTables(benchmark::State& state) {
  Folder folder(state.range(0) != 0 ? 1 : 0);
  Measure(state, folder);
}

void BM_OpenAfterAKill(benchmark::State& state) {
  Folder folder(kWaitingCommits, true);
  Measure(state, folder);
}

}  // namespace

BENCHMARK(BM_CleanOpenOfTenTables)
    ->ArgName("OfOneCommit")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpenAfterAKill)->Iterations(3)->UseManualTime()->Unit(benchmark::kMicrosecond);
