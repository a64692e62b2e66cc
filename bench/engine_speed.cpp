// Two figures of the engine interface beside SQLite in one run, in
// alternating rounds so that a busy machine weighs on both sides alike:
//
//  - DurableInsert2K: one record with a 2 KB BLOB per durable transaction
//    (BLOBCreate, BLOBWrite, RecordInsert, commit) against an INSERT of the
//    same row by a prepared statement in SQLite's WAL mode with
//    synchronous=FULL. Our side counts the flushes (file and folder syncs),
//    the writes its file system sees and the bytes its journals take per
//    commit.
//  - CursorNext: reading the next record of a 20,000-record table through a
//    cursor on its key index, against sqlite3_step (and reading the row's
//    three columns) inside a read transaction; both sides read from cache,
//    timed by the thread's processor time.
//
// Counters: ours and SQLite's microseconds per operation, and "ours/sqlite",
// the median of the rounds' ratios (below 1: we are faster), which a
// neighbour's burst of work in one round moves least. Files live in a fresh folder under $TMPDIR (else
// /tmp); on a RAM-backed folder the durable figures say nothing about a disk.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/server/ffsreng.h"
#include "db/storage/fffile.h"
#include "db/storage/fflldict.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/files.h"

#include "engine_files.h"
#include "storage_files.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 11;
constexpr int kInsertsPerRound = 50;
constexpr int kScanRecords = 20000;
constexpr size_t kBlobSize = 2048;

void RemoveFolder(const std::string& dir) {
  const std::string cmd = "rm -rf '" + dir + "'";
  (void)!system(cmd.c_str());
}

std::string Blob(int i) {
  std::string s(kBlobSize, '\0');
  for (size_t j = 0; j < s.size(); ++j) s[j] = char('a' + (size_t(i) * 7 + j) % 26);
  return s;
}

// Counts what reaches the disk: flushes of files and folders, and writes.
class CountingFileSystem : public TffFileSystemWrapper {
 public:
  CountingFileSystem() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  void Flush(PffFileInfo fi) override {
    ++syncs;
    target_.Flush(fi);
  }
  void SyncFolder(std::string_view folder) override {
    ++syncs;
    target_.SyncFolder(folder);
  }
  DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) override {
    ++writes;
    if (fi->fiName.ends_with(std::string(".") + ffcJournalExt)) journalBytes += count;
    return target_.Write(fi, count, buffer);
  }
  std::atomic<long> syncs{0};
  std::atomic<long> writes{0};
  std::atomic<long> journalBytes{0};
};

struct Ours {
  std::string dir = MakeBenchFolder("qvspeed");
  CountingFileSystem fs;
  std::unique_ptr<TffServerEngine> engine;
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID pages = 0, rows = 0;
  TffDataDictionary pagesDict{4096};
  TffDataDictionary rowsDict{4096};
  std::vector<Byte> rec;

  Ours() {
    engine = StartBenchEngine(dir, client, db, &fs);
    TffFieldList f{};
    TffFieldIHList h{};
    pagesDict.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
    pagesDict.AddField("Text", "", fftBLOB, 0, 0, false, nullptr);
    pagesDict.AddIndex("ByID", "", 0, 1, f, h, false, true, false);
    pagesDict.BindIndexHelpers();
    Check(engine->TableBuild(db, true, "Pages", false, pagesDict), "TableBuild");
    rowsDict.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
    rowsDict.AddField("Name", "", fftNullString, 31, 0, false, nullptr);
    rowsDict.AddField("Value", "", fftInt32, 0, 0, false, nullptr);
    rowsDict.AddIndex("ByID", "", 0, 1, f, h, false, true, false);
    rowsDict.BindIndexHelpers();
    Check(engine->TableBuild(db, true, "Rows", false, rowsDict), "TableBuild");
    Check(engine->TableOpen(db, "Pages", false, "ByID", 0, omReadWrite, smShared, 0, pages, nullptr), "TableOpen");
    Check(engine->TableOpen(db, "Rows", false, "ByID", 0, omReadWrite, smShared, 0, rows, nullptr), "TableOpen");
    std::vector<Byte> r(size_t(rowsDict.GetRecordLength()));
    Check(engine->TransactionStart(db, false), "TransactionStart");
    for (Integer i = 0; i < kScanRecords; ++i) {
      rowsDict.InitRecord(r.data());
      const std::string name = "row " + std::to_string(i);
      rowsDict.SetRecordField(0, r.data(), &i);
      rowsDict.SetRecordField(1, r.data(), name.c_str());
      const Integer v = i * 3;
      rowsDict.SetRecordField(2, r.data(), &v);
      Check(engine->RecordInsert(rows, ffsltNone, r.data()), "RecordInsert");
    }
    Check(engine->TransactionCommit(db), "fill commit");
    rec.resize(size_t(std::max(pagesDict.GetRecordLength(), rowsDict.GetRecordLength())));
  }
  ~Ours() {
    engine->CursorClose(pages);
    engine->CursorClose(rows);
    engine->ClientRemove(client);
    engine.reset();
    RemoveFolder(dir);
  }
  void Insert(Integer id, const std::string& blob) {
    Check(engine->TransactionStart(db, false), "TransactionStart");
    TffInt64 nr{};
    Check(engine->BLOBCreate(pages, nr), "BLOBCreate");
    Check(engine->BLOBWrite(pages, nr, 0, DWORD(blob.size()), blob.data()), "BLOBWrite");
    pagesDict.InitRecord(rec.data());
    pagesDict.SetRecordField(0, rec.data(), &id);
    pagesDict.SetRecordField(1, rec.data(), &nr);
    Check(engine->RecordInsert(pages, ffsltNone, rec.data()), "RecordInsert");
    Check(engine->TransactionCommit(db), "TransactionCommit");
  }
  // Reads every record in key order; returns the sum of the values read.
  long long Scan() {
    Check(engine->CursorSetToBegin(rows), "CursorSetToBegin");
    long long sum = 0;
    Integer v = 0;
    while (engine->RecordGetNext(rows, ffsltNone, rec.data()) == 0) {
      rowsDict.GetRecordField(2, rec.data(), &v);
      sum += v;
    }
    return sum;
  }
};

struct Lite {
  std::string dir = MakeBenchFolder("qvspeedlite");
  sqlite3* db = nullptr;
  sqlite3_stmt *put = nullptr, *scan = nullptr;
  Lite() {
    if (sqlite3_open((dir + "/speed.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE pages(id INTEGER PRIMARY KEY, text BLOB)");
    Exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, name TEXT, value INTEGER)");
    Exec("BEGIN");
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO rows(id, name, value) VALUES(?, ?, ?)", -1, &ins, nullptr);
    for (int i = 0; i < kScanRecords; ++i) {
      const std::string name = "row " + std::to_string(i);
      sqlite3_bind_int(ins, 1, i);
      sqlite3_bind_text(ins, 2, name.c_str(), int(name.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int(ins, 3, i * 3);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    Exec("COMMIT");
    sqlite3_prepare_v2(db, "INSERT INTO pages(id, text) VALUES(?, ?)", -1, &put, nullptr);
    sqlite3_prepare_v2(db, "SELECT id, name, value FROM rows ORDER BY id", -1, &scan, nullptr);
  }
  ~Lite() {
    sqlite3_finalize(put);
    sqlite3_finalize(scan);
    sqlite3_close(db);
    RemoveFolder(dir);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  void Insert(int id, const std::string& blob) {
    sqlite3_bind_int(put, 1, id);
    sqlite3_bind_blob(put, 2, blob.data(), int(blob.size()), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(put);
  }
  long long Scan() {
    Exec("BEGIN");
    long long sum = 0;
    char name[32];
    while (sqlite3_step(scan) == SQLITE_ROW) {
      const unsigned char* n = sqlite3_column_text(scan, 1);
      std::strncpy(name, reinterpret_cast<const char*>(n), sizeof name - 1);
      sum += sqlite3_column_int(scan, 2) + (sqlite3_column_int(scan, 0) & 0) + (name[0] & 0);
    }
    sqlite3_reset(scan);
    Exec("COMMIT");
    return sum;
  }
};

struct World {
  Ours ours;
  Lite lite;
};

World& TheWorld() {
  static World w;
  return w;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The thread's processor time: a scan from cache waits for nothing, and on a
// shared machine its wall time mostly measures the neighbours.
template <typename F>
double CpuSeconds(F&& f) {
  timespec a{}, b{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
  f();
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
  return double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9;
}

template <typename F>
double Seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_DurableInsert2K(benchmark::State& state) {
  World& w = TheWorld();
  static int next = 0;
  for (auto _ : state) {
    double o = 0, l = 0;
    std::vector<double> ratios;
    const long syncs0 = w.ours.fs.syncs, writes0 = w.ours.fs.writes, journal0 = w.ours.fs.journalBytes;
    for (int round = 0; round < kRounds; ++round) {
      const int first = next;
      next += kInsertsPerRound;
      const double ro = Seconds([&] {
        for (int i = first; i < first + kInsertsPerRound; ++i) w.ours.Insert(i, Blob(i));
      });
      const double rl = Seconds([&] {
        for (int i = first; i < first + kInsertsPerRound; ++i) w.lite.Insert(i, Blob(i));
      });
      o += ro;
      l += rl;
      ratios.push_back(ro / rl);
    }
    const double n = double(kRounds * kInsertsPerRound);
    state.SetIterationTime(o);
    state.counters["ours_us"] = o / n * 1e6;
    state.counters["sqlite_wal_us"] = l / n * 1e6;
    state.counters["ours/sqlite"] = Median(ratios);
    state.counters["syncs/commit"] = double(w.ours.fs.syncs - syncs0) / n;
    state.counters["writes/commit"] = double(w.ours.fs.writes - writes0) / n;
    state.counters["journal_bytes/commit"] = double(w.ours.fs.journalBytes - journal0) / n;
  }
}

void BM_CursorNext(benchmark::State& state) {
  World& w = TheWorld();
  // Both sides read everything once so that what follows comes from cache.
  if (w.ours.Scan() != w.lite.Scan()) {
    state.SkipWithError("the scans disagree");
    return;
  }
  for (auto _ : state) {
    double o = 0, l = 0;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      const double ro = CpuSeconds([&] { benchmark::DoNotOptimize(w.ours.Scan()); });
      const double rl = CpuSeconds([&] { benchmark::DoNotOptimize(w.lite.Scan()); });
      o += ro;
      l += rl;
      ratios.push_back(ro / rl);
    }
    const double n = double(kRounds) * kScanRecords;
    state.SetIterationTime(o);
    state.counters["ours_us"] = o / n * 1e6;
    state.counters["sqlite_step_us"] = l / n * 1e6;
    state.counters["ours/sqlite"] = Median(ratios);
  }
}

}  // namespace

BENCHMARK(BM_DurableInsert2K)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CursorNext)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
