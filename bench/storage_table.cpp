// The table engine beside SQLite doing the same work, in one run: insert
// records of a date key and a 2 KB BLOB one durable transaction each, insert
// 1,000 more in one transaction, rewrite BLOBs in place one durable
// transaction each, look up random dates through the index, and scan every
// record reading its date (through a scan that holds its current block, and
// once more with one ffGetNextRecord call per record).
//
// Ours commits atomically through its journal. SQLite runs twice, both with
// synchronous=FULL and prepared statements: journal_mode=DELETE (a rollback
// journal per transaction) and journal_mode=WAL. SQLite's lookups run inside
// one read transaction. Each benchmark reports our time, each SQLite time and
// the ratios ours / SQLite (below 1 means faster).
//
// QV_BENCH_RECORDS sets the count of single inserts (default 3000); the
// in-place updates rewrite the first 1,000 of them. Files live in a fresh
// folder under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/storage/fftbblob.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"
#include "db/storage/ffsrlock.h"
#include "platform/rtl/files.h"

#include "storage_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// A set, non-empty value goes through atoi and is raised to at least 1, so "0", "-5" or "abc" all
// give 1. An unset or empty variable gives 3000.
int Records() {
  const char* n = std::getenv("QV_BENCH_RECORDS");
  return n && *n ? std::max(1, std::atoi(n)) : 3000;
}

// Our table: a date (fftStDate) and a BLOB field, an index on the date.
struct Ours {
  // This folder holds pages.FF2 and is handed to the buffer and transaction managers as their
  // directory.
  std::string dir;
  std::unique_ptr<TffBufferManager> bm;
  std::unique_ptr<TffLockManager> lm;
  std::unique_ptr<TffSrTransactionMgr> tm;
  std::unique_ptr<TffDataDictionary> dict;
  // This is allocated against bm in the constructor and must be removed from bm and freed before
  // bm goes, which the destructor does first.
  PffFileInfo fi = nullptr;
  TffKeyIndexData kid;
  // This is the one write context reused by every transaction. Start sets tirTrans and Commit
  // clears it again.
  TffTransInfo ti;

  // The steps must run in this order. The dictionary gives the record length for the header block,
  // the header file must exist before ffOpenFile, and the index header is built inside a
  // transaction.
  explicit Ours(const std::string& folder) : dir(folder) {
    dict = std::make_unique<TffDataDictionary>(4096);
    dict->AddField("Date", "", fftStDate, 0, 0, true, nullptr);
    dict->AddField("Page", "", fftBLOBMemo, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    dict->AddIndex("DateIndex", "", 0, 1, f, h, false, true, false);
    dict->BindIndexHelpers();
    // NewTableHeader derives the records per block from this length. For a 12-byte record, (4096 -
    // 32) / 13 = 312 records.
    const DWORD recLen = DWORD(dict->GetRecordLength());
    std::vector<Byte> hd = NewTableHeader(recLen);
    Byte* p = hd.data();
    // The path written here must match the name and extension passed to ffAllocFileInfo below.
    WriteFileAtomically(dir + "/pages.FF2", std::string(reinterpret_cast<char*>(p), hd.size()));
    bm = std::make_unique<TffBufferManager>(dir, 16);
    bm->SetMaxRAM(64);
    lm = std::make_unique<TffLockManager>();
    tm = std::make_unique<TffSrTransactionMgr>(bm.get(), false, dir, lm.get());
    fi = ffAllocFileInfo(dir + "/pages", "FF2", bm.get());
    ffOpenFile(fi, true, ffcShareAll, false, false);
    ti.tirLockMgr = lm.get();
    kid.kidFI = fi;
    // The index number used here and in cdIndex must match the date index added below. Key() sizes
    // its buffers from cdKeyLen.
    kid.kidIndex = 1;
    kid.kidCompare = ffKeyCompareComposite;
    kid.kidCompareData.cdDict = dict.get();
    kid.kidCompareData.cdIndex = 1;
    kid.kidCompareData.cdKeyLen = dict->GetIndexKeyLength(1);
    // ffCreateIndexHeader and ffAddIndexToHeader take &ti, so a transaction must already be open.
    Start();
    ffCreateIndexHeader(fi, &ti);
    // Index 0 is the sequential index with 8-byte keys. Index 1 is the date index, with the key
    // length the dictionary reports.
    ffAddIndexToHeader(fi, &ti, 0, true, false, 8);
    ffAddIndexToHeader(fi, &ti, 1, false, false, dict->GetIndexKeyLength(1));
    Commit();
  }
  // The file is detached and freed while bm still exists. tm, lm and bm are then dropped before
  // dict, which is destroyed last as a member.
  ~Ours() {
    bm->RemoveFile(fi);
    ffFreeFileInfo(fi);
    tm.reset();
    lm.reset();
    bm.reset();
  }
  void Start() {
    TffSrTransaction* t = nullptr;
    tm->StartTransaction(1, false, t, false, false);
    ti.tirTrans = t;
  }
  // The transaction is committed by its own ID, and the still flag is ignored. The file's BLOB
  // resource manager is committed afterwards.
  void Commit() {
    bool still = false;
    tm->Commit(ti.tirTrans->TransactionID(), still);
    ti.tirTrans = nullptr;
    TffBaseBLOBResourceMgr::GetMgr(fi).Commit();
  }
  // ffInitKey runs before the memcpy so that it cannot overwrite the date. The 4-byte date goes in
  // at offset 0 in host byte order, and field 0 is then marked not null.
  std::vector<Byte> Key(Integer date) {
    std::vector<Byte> k(size_t(kid.kidCompareData.cdKeyLen));
    ffInitKey(k.data(), Integer(k.size()), 1);
    std::memcpy(k.data(), &date, 4);
    ffSetKeyFieldNotNull(k.data(), Integer(k.size()), 1, 0);
    return k;
  }
  void Insert(Integer date, const std::string& page) {
    Start();
    InsertIn(date, page);
    Commit();
  }
  // Inside the transaction already started.
  void InsertIn(Integer date, const std::string& page) {
    // The BLOB is allocated and written first so that its reference can be stored in field 1. The
    // record must exist before its key, because the key points at the reference ffAddRecord
    // returns.
    const TffInt64 blob = ffAddBLOB(fi, &ti);
    TffBaseBLOBEngine::GetEngine(fi).Write(fi, &ti, page.data(), DWORD(page.size()), 0, blob);
    std::vector<Byte> rec(size_t(dict->GetRecordLength()));
    dict->InitRecord(rec.data());
    dict->SetRecordField(0, rec.data(), &date);
    dict->SetRecordField(1, rec.data(), &blob);
    const TffInt64 ref = ffAddRecord(fi, &ti, rec.data());
    ffInsertKey(kid, ref, &ti, Key(date).data());
  }
  // The record of a date through the index; false when absent.
  bool Lookup(Integer date, std::vector<Byte>& rec) {
    // Reads run with no transaction, carrying only the lock manager. rec is resized only when the
    // key is found.
    TffTransInfo read{nullptr, lm.get()};
    TffKeyPath path;
    TffInt64 ref{};
    auto k = Key(date);
    if (!ffFindKey(kid, ref, &read, skaEqual, path, k.data())) return false;
    rec.resize(size_t(dict->GetRecordLength()));
    ffReadRecord(fi, &read, ref, rec.data());
    return true;
  }
  // Only the BLOB's bytes are rewritten, at offset 0, using the reference read from the record's
  // field 1. The record and the index stay as they are. The lookup runs outside the write
  // transaction.
  void Update(Integer date, const std::string& page) {
    std::vector<Byte> rec;
    if (!Lookup(date, rec)) throw std::runtime_error("missing record");
    TffInt64 blob;
    std::memcpy(&blob, rec.data() + dict->GetFieldOffset(1), 8);
    Start();
    TffBaseBLOBEngine::GetEngine(fi).Write(fi, &ti, page.data(), DWORD(page.size()), 0, blob);
    Commit();
  }
  // Through a scan that keeps its current block held; the sum of the dates.
  Int64 Scan() {
    TffTransInfo read{nullptr, lm.get()};
    std::vector<Byte> rec(size_t(dict->GetRecordLength()));
    // Next returns the reference of the record it read, and a zero reference ends the loop.
    TffRecordScan scan(fi, &read);
    Int64 sum = 0;
    while (scan.Next(rec.data()).Value() != 0) sum += Date(rec);
    return sum;
  }
  // One ffGetNextRecord call per record, each fetching its blocks anew.
  Int64 ScanByCall() {
    TffTransInfo read{nullptr, lm.get()};
    std::vector<Byte> rec(size_t(dict->GetRecordLength()));
    Int64 sum = 0;
    // Passing 0 starts from the first record. Each call then takes the previous reference and
    // returns the next, with 0 at the end.
    UInt64 r = 0;
    while ((r = ffGetNextRecord(fi, &read, TffInt64::From(r), rec.data()).Value()) != 0) sum += Date(rec);
    return sum;
  }
  Integer Date(const std::vector<Byte>& rec) const {
    Integer d;
    std::memcpy(&d, rec.data() + dict->GetFieldOffset(0), 4);
    return d;
  }
};

// Statements are prepared once and reused through bind, step and reset. The file name includes the
// journal mode, so the DELETE and WAL runs never share a database.
struct Lite {
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* upd = nullptr;
  sqlite3_stmt* scan = nullptr;
  Lite(const std::string& dir, const char* journalMode) {
    const std::string file = dir + "/pages-" + journalMode + ".sqlite";
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec((std::string("PRAGMA journal_mode=") + journalMode).c_str());
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE pages(date INTEGER NOT NULL, page BLOB)");
    // Because the index is unique, a repeated date makes Insert throw. This is why the batch dates
    // are kept apart from the single inserts.
    Exec("CREATE UNIQUE INDEX date_index ON pages(date)");
    sqlite3_prepare_v2(db, "INSERT INTO pages(date, page) VALUES(?, ?)", -1, &ins, nullptr);
    // Lookup reads column 1, the date, to confirm the match.
    sqlite3_prepare_v2(db, "SELECT rowid, date FROM pages WHERE date = ?", -1, &sel, nullptr);
    sqlite3_prepare_v2(db, "UPDATE pages SET page = ? WHERE date = ?", -1, &upd, nullptr);
    sqlite3_prepare_v2(db, "SELECT date FROM pages", -1, &scan, nullptr);
  }
  ~Lite() {
    for (auto* s : {ins, sel, upd, scan}) sqlite3_finalize(s);
    sqlite3_close(db);
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  void Insert(Integer date, const std::string& page) {
    sqlite3_bind_int(ins, 1, date);
    // SQLITE_STATIC means the bytes are not copied, so page must stay alive until the step below,
    // and both happen within this call. Each later call rebinds before stepping.
    sqlite3_bind_blob(ins, 2, page.data(), int(page.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(ins);
  }
  bool Lookup(Integer date) {
    sqlite3_bind_int(sel, 1, date);
    const bool found = sqlite3_step(sel) == SQLITE_ROW && sqlite3_column_int(sel, 1) == date;
    sqlite3_reset(sel);
    return found;
  }
  void Update(Integer date, const std::string& page) {
    sqlite3_bind_blob(upd, 1, page.data(), int(page.size()), SQLITE_STATIC);
    sqlite3_bind_int(upd, 2, date);
    if (sqlite3_step(upd) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(upd);
  }
  // The reset lets the same statement scan again in the next iteration.
  Int64 Scan() {
    Int64 sum = 0;
    while (sqlite3_step(scan) == SQLITE_ROW) sum += sqlite3_column_int(scan, 0);
    sqlite3_reset(scan);
    return sum;
  }
};

// Members initialize in declaration order, so dir is set before the three engines that take it.
struct World {
  std::string dir = MakeBenchFolder("qvtable");
  Ours ours{dir};
  Lite del{dir, "DELETE"};
  Lite wal{dir, "WAL"};
  // BM_InsertDurable fills this. The update, lookup and scan benchmarks read it, so they rely on
  // running after it.
  std::vector<Integer> dates;
  ~World() {
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
};

// A single World is created on first use and shared by every benchmark. Each benchmark therefore
// sees the records left by the ones before it.
World& TheWorld() {
  static World w;
  return w;
}

// Page(i) cycles through the letters starting at 'a' + i % 26. Page(i + 7) differs from Page(i) at
// every byte, so each update really changes the data.
std::string Page(int i) {
  std::string s(2048, '\0');
  for (size_t j = 0; j < s.size(); ++j) s[j] = char('a' + (i + j) % 26);
  return s;
}

template <typename F>
double Seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Only our time becomes the iteration time. The counters give microseconds per operation; for
// example, 1.5 s over 3000 ops is 500 µs. A ratio below 1 means ours was faster.
void Report(benchmark::State& state, double o, double d, double l, double perOps) {
  state.SetIterationTime(o);
  state.counters["ours_us_per_op"] = o / perOps * 1e6;
  state.counters["delete_us_per_op"] = d / perOps * 1e6;
  state.counters["wal_us_per_op"] = l / perOps * 1e6;
  state.counters["ours/delete"] = o / d;
  state.counters["ours/wal"] = o / l;
}

// Runs `ours` and `lite` (once per SQLite journal mode) and reports.
template <typename O, typename L>
void Compare(benchmark::State& state, O&& ours, L&& lite, double perOps) {
  World& w = TheWorld();
  // Each iteration overwrites the counters set by the one before.
  for (auto _ : state) {
    const double o = Seconds(ours);
    const double d = Seconds([&] { lite(w.del); });
    const double l = Seconds([&] { lite(w.wal); });
    Report(state, o, d, l, perOps);
  }
}

// Operations 0 to n-1 of the three engines taken turn about in runs of 20,
// so that a disk the machine shares slows all three alike.
template <typename O, typename L>
void CompareInterleaved(benchmark::State& state, int n, O&& ours, L&& lite) {
  World& w = TheWorld();
  for (auto _ : state) {
    double o = 0, d = 0, l = 0;
    // For n = 45 the runs cover 0–19, 20–39 and 40–44, because std::min caps the last one.
    for (int from = 0; from < n; from += 20) {
      const int to = std::min(n, from + 20);
      o += Seconds([&] { for (int i = from; i < to; ++i) ours(i); });
      d += Seconds([&] { for (int i = from; i < to; ++i) lite(w.del, i); });
      l += Seconds([&] { for (int i = from; i < to; ++i) lite(w.wal, i); });
    }
    Report(state, o, d, l, n);
  }
}

void BM_InsertDurable(benchmark::State& state) {
  World& w = TheWorld();
  const int n = Records();
  w.dates.clear();
  for (int i = 0; i < n; ++i) w.dates.push_back(146097 + i);  // from 1 January 2000
  CompareInterleaved(
      state, n, [&](int i) { w.ours.Insert(w.dates[size_t(i)], Page(i)); },
      [&](Lite& l, int i) { l.Insert(w.dates[size_t(i)], Page(i)); });
}

void BM_Insert1000InOneTransaction(benchmark::State& state) {
  World& w = TheWorld();
  // These dates start 1,000,000 past the single-insert dates, so the unique index sees no
  // duplicates while Records() stays at or below 1,000,000.
  const Integer first = 146097 + 1000000;
  Compare(
      state,
      [&] {
        w.ours.Start();
        for (int i = 0; i < 1000; ++i) w.ours.InsertIn(first + i, Page(i));
        w.ours.Commit();
      },
      [&](Lite& l) {
        l.Exec("BEGIN");
        for (int i = 0; i < 1000; ++i) l.Insert(first + i, Page(i));
        l.Exec("COMMIT");
      },
      1000);
}

void BM_UpdateInPlaceDurable(benchmark::State& state) {
  World& w = TheWorld();
  // At most the first 1,000 dates are rewritten, and fewer if fewer were inserted.
  const int n = int(std::min<size_t>(1000, w.dates.size()));
  CompareInterleaved(
      state, n, [&](int i) { w.ours.Update(w.dates[size_t(i)], Page(i + 7)); },
      [&](Lite& l, int i) { l.Update(w.dates[size_t(i)], Page(i + 7)); });
}

void BM_Lookup(benchmark::State& state) {
  World& w = TheWorld();
  // The fixed seed gives the same probes on each run. Every probe is drawn from the inserted
  // dates, so each one should be found.
  std::mt19937 rng(42);
  std::vector<Integer> probe;
  for (int i = 0; i < Records(); ++i) probe.push_back(w.dates[rng() % w.dates.size()]);
  int found = 0;
  std::vector<Byte> rec;
  Compare(
      state, [&] { for (Integer d : probe) found += w.ours.Lookup(d, rec) ? 1 : 0; },
      [&](Lite& l) {
        l.Exec("BEGIN");
        for (Integer d : probe) found += l.Lookup(d) ? 1 : 0;
        l.Exec("COMMIT");
      },
      double(probe.size()));
  // found adds up hits from all three engines over every iteration. For example, 3000 probes × 3
  // engines × 3 iterations must equal 27,000.
  if (found != 3 * int(probe.size()) * int(state.iterations())) state.SkipWithError("a date was not found");
}

void BM_Scan(benchmark::State& state) {
  World& w = TheWorld();
  Int64 a = 0, b = 0;
  // The count includes the 1,000 batch records. b ends up holding the WAL run's sum, because that
  // run comes last.
  Compare(state, [&] { a = w.ours.Scan(); }, [&](Lite& l) { b = l.Scan(); }, double(w.dates.size() + 1000));
  if (a != b) state.SkipWithError("the scans disagree");
}

void BM_ScanByCall(benchmark::State& state) {
  World& w = TheWorld();
  Int64 a = 0, b = 0;
  Compare(state, [&] { a = w.ours.ScanByCall(); }, [&](Lite& l) { b = l.Scan(); }, double(w.dates.size() + 1000));
  if (a != b) state.SkipWithError("the scans disagree");
}

}  // namespace

// A second iteration would insert the same dates again and make SQLite's unique index throw. The
// write benchmarks therefore run once, while the read-only ones below run three times.
BENCHMARK(BM_InsertDurable)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert1000InOneTransaction)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateInPlaceDurable)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lookup)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scan)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanByCall)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
