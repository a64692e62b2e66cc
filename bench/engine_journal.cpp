// The journal's work through the engine interface, beside SQLite doing the
// same in one run: a table of 3,650 date-keyed pages with a 4 KB BLOB each;
// the page switch (find a date through the index and read its BLOB), the
// page save (insert or update one page with its BLOB in one durable
// transaction) and a pack of the table.
//
// SQLite runs with prepared statements and synchronous=FULL, in its default
// rollback-journal mode. Each benchmark reports our time per operation,
// SQLite's and the ratio ours / SQLite (below 1 means faster).
// Files live in a fresh folder under $TMPDIR (else /tmp).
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
#include <thread>
#include <vector>

#include "db/server/ffsreng.h"
#include "db/storage/fflldict.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/files.h"

#include "engine_files.h"
#include "storage_files.h"

namespace {

using Clock = std::chrono::steady_clock;
// One page per day, dates kFirstDate to kFirstDate + 3649.
constexpr int kPages = 3650;
constexpr Integer kFirstDate = 146097;  // 1 January 2000

// Cycles the letters 'a' to 'z' starting at offset i % 26, so Page(1) begins "bcd" and Page(i)
// equals Page(i + 26); only the length matters to the byte counts compared below.
std::string Page(int i, size_t size = 4096) {
  std::string s(size, '\0');
  for (size_t j = 0; j < s.size(); ++j) s[j] = char('a' + (i + j) % 26);
  return s;
}

// The journal's table through the engine interface.
struct Ours {
  // Each side gets a fresh folder of its own, removed by the destructor.
  std::string dir = MakeBenchFolder("qvengine");
  std::unique_ptr<TffServerEngine> engine;
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cur = 0;
  TffDataDictionary dict{4096};

  // Builds table Pages, an Int32 Date field and a BLOB field indexed by ByDate, and leaves cur
  // open on that index for every later call.
  Ours() {
    engine = StartBenchEngine(dir, client, db);
    dict.AddField("Date", "", fftInt32, 0, 0, true, nullptr);
    dict.AddField("Text", "", fftBLOB, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    dict.AddIndex("ByDate", "", 0, 1, f, h, false, true, false);
    dict.BindIndexHelpers();
    Check(engine->TableBuild(db, true, "Pages", false, dict), "TableBuild");
    OpenCursor();
  }
  // The cursor and client go before the engine is destroyed, and the folder is deleted only after
  // the engine has ended.
  ~Ours() {
    engine->CursorClose(cur);
    engine->ClientRemove(client);
    engine.reset();
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  void OpenCursor() {
    Check(engine->TableOpen(db, "Pages", false, "ByDate", 0, omReadWrite, smShared, 0, cur, nullptr), "TableOpen");
  }
  // A key for index 1: initialised, its first four bytes set to the date, and field 0 marked not
  // null; Save and Show both find pages through it.
  std::vector<Byte> Key(Integer date) {
    std::vector<Byte> k(size_t(dict.GetIndexKeyLength(1)));
    ffInitKey(k.data(), Integer(k.size()), 1);
    std::memcpy(k.data(), &date, 4);
    ffSetKeyFieldNotNull(k.data(), Integer(k.size()), 1, 0);
    return k;
  }
  // Inserts or rewrites the page of `date` with its BLOB, in one transaction.
  void Save(Integer date, const std::string& text) {
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    Check(engine->TransactionStart(db, false), "TransactionStart");
    const auto k = Key(date);
    TffInt64 nr{};
    // Any nonzero answer counts as "no page" rather than raising, which makes Save an
    // insert-or-update.
    bool found = engine->RecordGetForKey(cur, true, 0, 0, k.data(), rec.data(), true) == 0;
    // An existing page keeps its BLOB number, cut to zero bytes and rewritten; a new page, or one
    // whose BLOB field is null, gets a fresh BLOB.
    if (found && !dict.IsRecordFieldNull(1, rec.data())) {
      dict.GetRecordField(1, rec.data(), &nr);
      Check(engine->BLOBTruncate(cur, nr, 0), "BLOBTruncate");
    } else {
      Check(engine->BLOBCreate(cur, nr), "BLOBCreate");
    }
    Check(engine->BLOBWrite(cur, nr, 0, DWORD(text.size()), text.data()), "BLOBWrite");
    // Clears the record read by the lookup, then sets the same date and the BLOB number again, so
    // a modify keeps the key.
    dict.InitRecord(rec.data());
    dict.SetRecordField(0, rec.data(), &date);
    dict.SetRecordField(1, rec.data(), &nr);
    if (found)
      Check(engine->RecordModify(cur, rec.data(), true), "RecordModify");
    else
      Check(engine->RecordInsert(cur, ffsltNone, rec.data()), "RecordInsert");
    // The lookup, BLOB write and record write all become durable together in this one commit.
    Check(engine->TransactionCommit(db), "TransactionCommit");
  }
  // Finds the page of `date` and reads its text.
  size_t Show(Integer date, std::string& text) {
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    const auto k = Key(date);
    // A missing date raises; the bytes returned are summed by BM_PageSwitch and checked against
    // SQLite's.
    Check(engine->RecordGetForKey(cur, true, 0, 0, k.data(), rec.data(), true), "RecordGetForKey");
    TffInt64 nr{};
    dict.GetRecordField(1, rec.data(), &nr);
    DWORD len = 0;
    Check(engine->BLOBGetLength(cur, nr, len), "BLOBGetLength");
    text.resize(len);
    DWORD got = 0;
    Check(engine->BLOBRead(cur, nr, 0, len, text.data(), got), "BLOBRead");
    return got;
  }
  void Pack() {
    // The cursor is closed before TablePack and reopened at the end, so later calls still find a
    // valid cur.
    engine->CursorClose(cur);
    TffRebuildID id = 0;
    Check(engine->TablePack(db, "Pages", id), "TablePack");
    // Polls every millisecond until the rebuild is finished or no longer listed, then raises if it
    // reported an error.
    for (;;) {
      bool present = false;
      TffRebuildStatus st;
      Check(engine->RebuildGetStatus(id, client, present, st), "RebuildGetStatus");
      if (!present || st.rsFinished) {
        Check(st.rsErrorCode, "pack");
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    OpenCursor();
  }
};

// The same table in SQLite, with one prepared statement for reads and one for writes.
struct Lite {
  std::string dir = MakeBenchFolder("qvsqlite");
  sqlite3* db = nullptr;
  sqlite3_stmt *get = nullptr, *put = nullptr;
  Lite() {
    if (sqlite3_open((dir + "/pages.db").c_str(), &db) != SQLITE_OK) throw std::runtime_error("sqlite open");
    Exec("PRAGMA synchronous=FULL");
    Exec("CREATE TABLE pages(date INTEGER PRIMARY KEY, text BLOB)");
    sqlite3_prepare_v2(db, "SELECT text FROM pages WHERE date=?", -1, &get, nullptr);
    // INSERT OR REPLACE on the primary key makes Save an upsert, matching Ours::Save.
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO pages(date, text) VALUES(?, ?)", -1, &put, nullptr);
  }
  ~Lite() {
    sqlite3_finalize(get);
    sqlite3_finalize(put);
    sqlite3_close(db);
    const std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
  }
  void Exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  void Save(Integer date, const std::string& text) {
    Exec("BEGIN");
    sqlite3_bind_int(put, 1, date);
    // SQLITE_STATIC lets SQLite use text's bytes without copying them; they stay alive until the
    // step below.
    sqlite3_bind_blob(put, 2, text.data(), int(text.size()), SQLITE_STATIC);
    if (sqlite3_step(put) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    // Reset so the same statement can run on the next call.
    sqlite3_reset(put);
    Exec("COMMIT");
  }
  size_t Show(Integer date, std::string& text) {
    sqlite3_bind_int(get, 1, date);
    if (sqlite3_step(get) != SQLITE_ROW) throw std::runtime_error("page not found");
    const int n = sqlite3_column_bytes(get, 0);
    // The BLOB is copied before the reset, because the column pointer is only valid until then.
    text.assign(static_cast<const char*>(sqlite3_column_blob(get, 0)), size_t(n));
    sqlite3_reset(get);
    return size_t(n);
  }
  // VACUUM rebuilds the database file, the counterpart of TablePack.
  void Pack() { Exec("VACUUM"); }
};

// Fills both sides with the same 3,650 pages of 4,096 bytes, keyed by the same dates.
struct World {
  Ours ours;
  Lite lite;
  World() {
    ours.engine->TransactionStart(ours.db, false);
    lite.Exec("BEGIN");
    for (int i = 0; i < kPages; ++i) {
      // One transaction for the fill on both sides; the measured saves are
      // durable one by one.
      std::vector<Byte> rec(size_t(ours.dict.GetRecordLength()));
      TffInt64 nr{};
      const std::string text = Page(i);
      Check(ours.engine->BLOBCreate(ours.cur, nr), "BLOBCreate");
      Check(ours.engine->BLOBWrite(ours.cur, nr, 0, DWORD(text.size()), text.data()), "BLOBWrite");
      ours.dict.InitRecord(rec.data());
      const Integer date = kFirstDate + i;
      ours.dict.SetRecordField(0, rec.data(), &date);
      ours.dict.SetRecordField(1, rec.data(), &nr);
      Check(ours.engine->RecordInsert(ours.cur, ffsltNone, rec.data()), "RecordInsert");
      sqlite3_bind_int(lite.put, 1, date);
      sqlite3_bind_blob(lite.put, 2, text.data(), int(text.size()), SQLITE_STATIC);
      sqlite3_step(lite.put);
      sqlite3_reset(lite.put);
    }
    Check(ours.engine->TransactionCommit(ours.db), "fill commit");
    lite.Exec("COMMIT");
  }
};

// Built once, on first use, and shared by all three benchmarks, so the pages BM_PageSave adds or
// rewrites are still there for BM_Pack.
World& TheWorld() {
  static World w;
  return w;
}

template <typename F>
double Seconds(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Each iteration runs ours first, then SQLite; only ours' time goes to SetIterationTime. Example:
// perOps 2000 and o = 0.05 s give 25 us per operation.
template <typename O, typename L>
void Compare(benchmark::State& state, O&& ours, L&& lite, double perOps) {
  for (auto _ : state) {
    const double o = Seconds(ours);
    const double l = Seconds(lite);
    state.SetIterationTime(o);
    state.counters["ours_us_per_op"] = o / perOps * 1e6;
    state.counters["sqlite_us_per_op"] = l / perOps * 1e6;
    state.counters["ours/sqlite"] = o / l;
  }
}

void BM_PageSwitch(benchmark::State& state) {
  World& w = TheWorld();
  std::mt19937 rng(7);
  std::vector<Integer> dates;
  // Seed 7 gives the same 2,000 dates each run, all within the filled range, so every lookup finds
  // a page.
  for (int i = 0; i < 2000; ++i) dates.push_back(kFirstDate + Integer(rng() % kPages));
  std::string text;
  size_t a = 0, b = 0;
  Compare(
      state, [&] { for (Integer d : dates) a += w.ours.Show(d, text); },
      [&] { for (Integer d : dates) b += w.lite.Show(d, text); }, double(dates.size()));
  // Each page read returns 4,096 bytes, so over the three iterations both sums should reach 3 ×
  // 2000 × 4096 = 24,576,000.
  if (a != b) state.SkipWithError("the page switches disagree");
}

void BM_PageSave(benchmark::State& state) {
  World& w = TheWorld();
  std::mt19937 rng(11);
  std::vector<Integer> dates;
  // Dates reach 200 past the last filled day, so some saves insert a new page and the rest rewrite
  // one; a date drawn twice is inserted first and then updated.
  for (int i = 0; i < 200; ++i) dates.push_back(kFirstDate + Integer(rng() % (kPages + 200)));
  Compare(
      state, [&] { for (size_t i = 0; i < dates.size(); ++i) w.ours.Save(dates[i], Page(int(i), 4096)); },
      [&] { for (size_t i = 0; i < dates.size(); ++i) w.lite.Save(dates[i], Page(int(i), 4096)); },
      double(dates.size()));
}

void BM_Pack(benchmark::State& state) {
  World& w = TheWorld();
  // One pack per side, so the counters give the whole pack's time.
  Compare(state, [&] { w.ours.Pack(); }, [&] { w.lite.Pack(); }, 1);
}

}  // namespace

// With manual time, the reported time is ours alone; SQLite's time appears only in the counters.
BENCHMARK(BM_PageSwitch)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageSave)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pack)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
