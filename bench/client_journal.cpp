// The journal's two page operations through the client components and the
// in-process engine, beside SQLite doing the same through its C API, in one
// run: switching to a page (find a date through the date index and read its
// 4 KB memo) and saving a page (find it, edit, write a new 4 KB memo, post).
// 3,650 pages, 1,000 random dates per operation.
//
// SQLite: a table with an index on the date, prepared statements,
// journal_mode=WAL, synchronous=FULL, one transaction per save (as each of
// our posts and memo writes commits on its own). Counters: "ours_us" and
// "sqlite_us" per operation and "ratio" = ours / SQLite (below 1: faster).
// Files live in a fresh folder under $TMPDIR (else /tmp).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "db/client/ffdb.h"
#include "db/client/ffdbtbl.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"

namespace {

constexpr Integer kPages = 3650;
// Each timed run makes this many operations per engine; PerOp divides the elapsed time by it, so
// the counters are per operation.
constexpr Integer kOps = 1000;
// Page i carries the date kFirstDay + i, so each of the kPages pages has its own date, and a day
// index from 0 to kPages - 1 names exactly one page.
constexpr Integer kFirstDay = 45000;

// The memo is a short header plus 4096 fill characters; for example, Memo(12, 'a') is "day 12\n"
// (7 bytes) followed by 4096 'a's, 4103 bytes in all.
std::string Memo(Integer day, char fill) { return "day " + std::to_string(day) + "\n" + std::string(4096, fill); }

// Uses the steady clock, so differences between two calls never go negative when the wall clock is
// adjusted.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Ours {
  std::string root;
  std::unique_ptr<TffServerEngine> engine;
  std::unique_ptr<TffClient> client;
  std::unique_ptr<TffSession> session;
  std::unique_ptr<TffDatabase> db;
  std::unique_ptr<TffTable> pages;

  // Order matters here: the engine starts with its config folder, the alias is registered, and the
  // client, session and database components are then chained to it by name. After that the table
  // is built through the engine, loaded, and only then switched to the date index.
  explicit Ours(const std::string& dir) : root(dir) {
    ForceDirectories(root + "/home");
    ForceDirectories(root + "/cfg");
    ForceDirectories(root + "/data");
    // Points QUORVEL_HOME at the fresh folder (overwriting any inherited value) before the engine
    // is constructed.
    setenv("QUORVEL_HOME", (root + "/home/").c_str(), 1);
    engine = std::make_unique<TffServerEngine>(nullptr);
    engine->SetConfigDir(root + "/cfg");
    engine->Startup();
    TffClientID id = 0;
    DWORD hash = 0;
    // A throwaway client exists only to register the alias "Quorvel" on the data folder; it is
    // removed at once, so only JRClient stays connected.
    engine->ClientAdd(id, "setup", "", "", 5000, hash);
    engine->DatabaseAddAlias("Quorvel", root + "/data", false, id);
    engine->ClientRemove(id);
    client = std::make_unique<TffClient>(nullptr);
    client->SetClientName("JRClient");
    client->SetServerEngine(engine.get());
    session = std::make_unique<TffSession>(nullptr);
    session->SetSessionName("QuorvelSession");
    session->SetClientName("JRClient");
    db = std::make_unique<TffDatabase>(nullptr);
    db->SetDatabaseName("jrdbnDataBase");
    db->SetSessionName("QuorvelSession");
    db->SetAliasName("Quorvel");
    TffDataDictionary d(4096);
    d.AddField("InternalID", "", fftAutoInc, 0, 0, false, nullptr);
    d.AddField("Date", "", fftStDate, 0, 0, false, nullptr);
    d.AddField("Time", "", fftStTime, 0, 0, false, nullptr);
    d.AddField("Page", "", fftBLOBMemo, 0, 0, false, nullptr);
    for (const char* n : {"Font", "Size"}) d.AddField(n, "", fftInt32, 0, 0, false, nullptr);
    for (const char* n : {"Italic", "Underline", "Bold"}) d.AddField(n, "", fftBoolean, 0, 0, false, nullptr);
    for (const char* n : {"EditorColor", "TextColor"}) d.AddField(n, "", fftInt32, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    d.AddIndex("InternalID", "", 0, 1, f, h, false, true, true);
    // The zero-initialised list made field 0 (InternalID) the key above; setting f[0] to 1 makes
    // DateIndex key on field 1, Date.
    f[0] = 1;
    d.AddIndex("DateIndex", "", 0, 1, f, h, true, true, true);
    engine->TableBuild(db->GetDatabaseID(), false, "jrtbl101", false, d);
    pages = std::make_unique<TffTable>(nullptr);
    pages->SetSessionName("QuorvelSession");
    pages->SetDatabaseName("jrdbnDataBase");
    pages->SetTableName("jrtbl101");
    // Loading happens under InternalID; the switch to DateIndex after the loop is what lets
    // FindKey in Switch and Save search by date.
    pages->SetIndexName("InternalID");
    pages->Open();
    for (Integer i = 0; i < kPages; ++i) {
      pages->Append();
      pages->FieldByName("Date")->SetAsDateTime(kFirstDay + i);
      pages->FieldByName("Page")->SetAsString(Memo(i, 'a'));
      // Font -1 matches the "-1" that the SQLite INSERT writes, so both tables start with equal
      // rows.
      pages->FieldByName("Font")->SetAsInteger(-1);
      pages->Post();
    }
    pages->SetIndexName("DateIndex");
  }
  ~Ours() {
    // Dependents go first: the table, then the database, session and client, and the engine last.
    pages.reset();
    db.reset();
    session.reset();
    client.reset();
    engine.reset();
  }
  size_t Switch(Integer day) {
    // The returned memo length flows into the caller's sink, so reading the memo cannot be
    // optimised away.
    pages->FindKey({TVariant::FromDateTime(kFirstDay + day)});
    return pages->FieldByName("Page")->AsString().size();
  }
  // Each save changes the memo to a new fill character and sets Font to fill % 5, then posts. The
  // post commits on its own, one commit per save.
  void Save(Integer day, char fill) {
    pages->FindKey({TVariant::FromDateTime(kFirstDay + day)});
    pages->Edit();
    pages->FieldByName("Page")->SetAsString(Memo(day, fill));
    pages->FieldByName("Font")->SetAsInteger(fill % 5);
    pages->Post();
  }
};

struct Lite {
  sqlite3* db = nullptr;
  sqlite3_stmt* sel = nullptr;
  sqlite3_stmt* upd = nullptr;
  explicit Lite(const std::string& file) {
    sqlite3_open(file.c_str(), &db);
    // The columns mirror the journal table's fields, and byDate plays the part of DateIndex.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE pages(id INTEGER PRIMARY KEY, date INTEGER, time INTEGER, page BLOB, font INTEGER,"
                 " size INTEGER, italic INTEGER, underline INTEGER, bold INTEGER, editor INTEGER, text INTEGER);"
                 "CREATE INDEX byDate ON pages(date);",
                 nullptr, nullptr, nullptr);
    // The bulk load runs in one explicit transaction; without it, each of the 3,650 inserts would
    // commit separately under synchronous=FULL.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO pages(date, page, font) VALUES(?, ?, -1)", -1, &ins, nullptr);
    for (Integer i = 0; i < kPages; ++i) {
      std::string m = Memo(i, 'a');
      sqlite3_bind_int(ins, 1, kFirstDay + i);
      // SQLITE_TRANSIENT makes SQLite copy the bytes, which is required because m is destroyed at
      // the end of each loop pass.
      sqlite3_bind_blob(ins, 2, m.data(), int(m.size()), SQLITE_TRANSIENT);
      sqlite3_step(ins);
      // The reset readies the statement for the next step; the next pass's binds then replace the
      // old values.
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, "SELECT page FROM pages WHERE date = ? ORDER BY id LIMIT 1", -1, &sel, nullptr);
    // Runs outside any explicit transaction, so each step autocommits: one transaction per save,
    // as in the header.
    sqlite3_prepare_v2(db, "UPDATE pages SET page = ?, font = ? WHERE id = (SELECT id FROM pages WHERE date = ? LIMIT 1)",
                       -1, &upd, nullptr);
  }
  ~Lite() {
    sqlite3_finalize(sel);
    sqlite3_finalize(upd);
    sqlite3_close(db);
  }
  size_t Switch(Integer day) {
    sqlite3_bind_int(sel, 1, kFirstDay + day);
    size_t n = 0;
    // The blob is copied into a string and then measured, so the read does the same copy that
    // AsString does on our side.
    if (sqlite3_step(sel) == SQLITE_ROW) n = std::string(static_cast<const char*>(sqlite3_column_blob(sel, 0)),
                                                         size_t(sqlite3_column_bytes(sel, 0))).size();
    sqlite3_reset(sel);
    return n;
  }
  void Save(Integer day, char fill) {
    std::string m = Memo(day, fill);
    sqlite3_bind_blob(upd, 1, m.data(), int(m.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int(upd, 2, fill % 5);
    sqlite3_bind_int(upd, 3, kFirstDay + day);
    sqlite3_step(upd);
    sqlite3_reset(upd);
  }
};

struct Fixture {
  std::string dir;
  std::unique_ptr<Ours> ours;
  std::unique_ptr<Lite> lite;
  Fixture() {
    const char* tmp = getenv("TMPDIR");
    // Uses TMPDIR only when it is set and non-empty; mkdtemp replaces the XXXXXX in the writable
    // buffer with a unique name.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_bench_client_XXXXXX";
    dir = mkdtemp(tmpl.data());
    ours = std::make_unique<Ours>(dir + "/ours");
    lite = std::make_unique<Lite>(dir + "/lite.db");
  }
  ~Fixture() {
    // Both databases are closed before the folder is deleted, so no files are still open when rm
    // -rf runs.
    ours.reset();
    lite.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
};

Fixture& Shared() {
  // Built on first use and destroyed at exit; both benchmarks share the same two databases, so
  // pages edited by BM_SavePage stay edited for anything run after it.
  static Fixture f;
  return f;
}

template <typename F>
double PerOp(F f) {
  double t0 = Now();
  for (Integer i = 0; i < kOps; ++i) f(i);
  // Turns total seconds into microseconds per call; for example, 0.5 s over 1,000 calls gives 500
  // us.
  return (Now() - t0) / kOps * 1e6;
}

void Report(benchmark::State& state, double ours, double lite) {
  state.counters["ours_us"] = ours;
  state.counters["sqlite_us"] = lite;
  // For example, 12 us ours against 8 us SQLite gives a ratio of 1.5.
  state.counters["ratio"] = ours / lite;
}

void BM_SwitchPage(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    // The fixed seed gives the same 1,000 days on every run, and both engines are fed the
    // identical list.
    std::mt19937 rng(7);
    std::uniform_int_distribution<Integer> day(0, kPages - 1);
    std::vector<Integer> days(kOps);
    for (auto& d : days) d = day(rng);
    size_t sink = 0;
    double ours = PerOp([&](Integer i) { sink += f.ours->Switch(days[size_t(i)]); });
    double lite = PerOp([&](Integer i) { sink += f.lite->Switch(days[size_t(i)]); });
    benchmark::DoNotOptimize(sink);
    Report(state, ours, lite);
  }
}
// One pass is enough: each pass already times 1,000 operations per engine, and the counters carry
// the per-operation figures.
BENCHMARK(BM_SwitchPage)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SavePage(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    std::mt19937 rng(11);
    std::uniform_int_distribution<Integer> day(0, kPages - 1);
    std::vector<Integer> days(kOps);
    for (auto& d : days) d = day(rng);
    // The fill cycles through 'b' to 'u' (i % 20 is 0..19); none is the initial 'a', so every save
    // really changes the memo.
    double ours = PerOp([&](Integer i) { f.ours->Save(days[size_t(i)], char('b' + i % 20)); });
    double lite = PerOp([&](Integer i) { f.lite->Save(days[size_t(i)], char('b' + i % 20)); });
    Report(state, ours, lite);
  }
}
BENCHMARK(BM_SavePage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
