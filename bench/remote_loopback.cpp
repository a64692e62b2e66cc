// Requests per second through the remote transport over the loopback, beside
// the same work done in-process and beside SQLite in-process, in one run:
//   bench_remote_loopback --benchmark_counters_tabular=true
// "RecordGet" is a 13-byte request answered with a 1000-byte record; "page
// save" sends a 24,525-byte page (two frames on TCP) and gets an empty reply.
// The server side is a listening transport whose handler answers at once, so
// the figures are the transport's cost, not an engine's.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "db/remote/fflllgcy.h"
#include "db/remote/fflllsrv.h"

namespace {

TffListeningTransport::Answer Handle(const TffQueuedMsg& m) {
  TffListeningTransport::Answer a;
  if (m.msgID == ffnmRecordGet) a.data.assign(1000, 0x5A);
  return a;
}

struct Loopback {
  TffListeningTransport server;
  TffLegacyTransport client;
  uint32_t id = 0;
  std::string dir;
  explicit Loopback(TffProtocolType type) {
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    server.SetProtocol(type);
    server.SetPort(0);
    server.SetLocalPath(dir + "/sock");
    server.OnAddClient = [](const TffListeningTransport::Attach&) {
      TffListeningTransport::AttachResult r;
      r.clientID = 1;
      return r;
    };
    server.OnRequest = Handle;
    if (server.Start() != 0) throw std::runtime_error("listen");
    client.SetProtocol(type);
    client.SetServerName("127.0.0.1");
    client.SetPort(server.Port());
    client.SetLocalPath(dir + "/sock");
    client.Start();
    if (client.EstablishConnection("bench", 0, 5000, id) != 0) throw std::runtime_error("connect");
  }
  ~Loopback() {
    client.Stop();
    server.Stop();
    std::string cmd = "rm -rf '" + dir + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
};

void Remote(benchmark::State& state, TffProtocolType type, int32_t msgID, size_t bodySize) {
  Loopback lb(type);
  std::vector<uint8_t> body(bodySize, 1);
  for (auto _ : state) {
    auto r = lb.client.Request(lb.id, msgID, 5000, body);
    if (r.error != 0) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void InProcess(benchmark::State& state, int32_t msgID, size_t bodySize) {
  TffQueuedMsg m;
  m.msgID = msgID;
  for (auto _ : state) {
    m.data.assign(bodySize, 1);
    auto a = Handle(m);
    benchmark::DoNotOptimize(a.data.data());
  }
  state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Sqlite(benchmark::State& state, bool save) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE pages(id INTEGER PRIMARY KEY, page BLOB)", nullptr, nullptr, nullptr);
  std::vector<uint8_t> page(save ? 24525 : 1000, 7);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO pages(id, page) VALUES(1, ?)", -1, &ins, nullptr);
  sqlite3_bind_blob(ins, 1, page.data(), int(page.size()), SQLITE_STATIC);
  sqlite3_step(ins);
  sqlite3_finalize(ins);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, save ? "UPDATE pages SET page = ? WHERE id = 1" : "SELECT page FROM pages WHERE id = 1", -1,
                     &st, nullptr);
  for (auto _ : state) {
    if (save) sqlite3_bind_blob(st, 1, page.data(), int(page.size()), SQLITE_STATIC);
    sqlite3_step(st);
    if (!save) benchmark::DoNotOptimize(sqlite3_column_blob(st, 0));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["req/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

constexpr size_t kRecordGetBody = 13;
constexpr size_t kPageSaveBody = 20 + 24525;

BENCHMARK_CAPTURE(Remote, RecordGet_TCP, ptTCPIP, ffnmRecordGet, kRecordGetBody)->UseRealTime();
BENCHMARK_CAPTURE(Remote, RecordGet_LocalSocket, ptSingleUser, ffnmRecordGet, kRecordGetBody)->UseRealTime();
BENCHMARK_CAPTURE(InProcess, RecordGet, ffnmRecordGet, kRecordGetBody);
BENCHMARK_CAPTURE(Sqlite, RecordGet, false);
BENCHMARK_CAPTURE(Remote, PageSave_TCP, ptTCPIP, ffnmBLOBWrite, kPageSaveBody)->UseRealTime();
BENCHMARK_CAPTURE(Remote, PageSave_LocalSocket, ptSingleUser, ffnmBLOBWrite, kPageSaveBody)->UseRealTime();
BENCHMARK_CAPTURE(InProcess, PageSave, ffnmBLOBWrite, kPageSaveBody);
BENCHMARK_CAPTURE(Sqlite, PageSave, true);

}  // namespace
