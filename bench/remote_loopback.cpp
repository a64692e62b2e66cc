// The remote road over the loopback, beside the floor the machine sets, in
// one run:
//   bench_remote_loopback --benchmark_counters_tabular=true
// "Raw" is a ping-pong of the same sizes between two plain sockets, one
// thread each side, over TCP and over the local socket kind the transport
// uses. "RecordGet" reads a 1000-byte record through a remote engine from a
// server engine in this process, served as quorvel-server serves it (the
// listening transport, the engine manager and its thread pool); "PageSave"
// writes a 24,525-byte BLOB (two frames on TCP). Each reports its median and
// 99th percentile round trip in microseconds. "Clients" runs RecordGet from
// 1 and from 8 remote engines at once, each with its own transport and
// connection, and reports the requests per second of all together and the
// processor time (of this process: clients and server) per request, which
// bounds what more clients can reach on this machine's cores;
// "ClientsRatio" alternates rounds of 1 and 8 clients and reports the
// median ratio of the two rates (the goal: at least 4).
//
// "Processes" does the same with each client a process of its own, as
// client programs are: RecordGet ("Get") and small durable saves ("Save":
// one transaction inserting one record and committing it, each client into
// a table of its own; "SaveOneTable": all into one) from one client and
// from eight, alternating, over TCP and the local socket; "x8_vs_1" is the
// median ratio (goals on a quiet machine: at least 4 for Get, 3 for Save),
// "load" the machine's load average when it ended. "LockWaiters" times a
// reader while 40 clients wait for a record lock (goal: worst under 100 ms).
// "ReadersBesideSavers" compares four savers' rate alone and with a
// read-only reader in transactions beside each (see there).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/remote/fflllgcy.h"
#include "db/remote/fflllsrv.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/sysutils.h"

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

using Clock = std::chrono::steady_clock;

// Wire sizes of the two requests and their replies (32-byte header each).
constexpr size_t kGetRequest = 32 + 9;
constexpr size_t kGetReply = 32 + 1000;
constexpr size_t kPageBytes = 24525;
constexpr size_t kSaveRequest = 32 + 20 + kPageBytes;
constexpr size_t kSaveReply = 32;

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

double Since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// ---- the floor: a plain ping-pong ----

bool SendAll(int fd, const uint8_t* p, size_t n) {
  while (n) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool RecvAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

struct RawPair {
  int client = -1;
  std::thread server;
  ~RawPair() {
    ::shutdown(client, SHUT_RDWR);
    ::close(client);
    if (server.joinable()) server.join();
  }
};

void RawServe(int listener, size_t request, size_t reply) {
  const int fd = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<uint8_t> in(request), out(reply, 0x5A);
  while (RecvAll(fd, in.data(), in.size()) && SendAll(fd, out.data(), out.size())) {
  }
  ::close(fd);
}

std::unique_ptr<RawPair> RawConnect(bool tcp, size_t request, size_t reply) {
  auto pair = std::make_unique<RawPair>();
  int listener;
  if (tcp) {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
      throw std::runtime_error("listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    pair->server = std::thread(RawServe, listener, request, reply);
    pair->client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(pair->client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    int one = 1;
    setsockopt(pair->client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  } else {
    // The kind the single-user protocol uses, so the floor is its own.
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) throw std::runtime_error("socketpair");
    pair->client = fds[0];
    pair->server = std::thread([fd = fds[1], request, reply] {
      std::vector<uint8_t> in(request), out(reply, 0x5A);
      while (::recv(fd, in.data(), in.size(), 0) > 0 && SendAll(fd, out.data(), out.size())) {
      }
      ::close(fd);
    });
  }
  return pair;
}

void Raw(benchmark::State& state, bool tcp, size_t request, size_t reply) {
  auto pair = RawConnect(tcp, request, reply);
  std::vector<uint8_t> out(request, 1), in(reply);
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = SendAll(pair->client, out.data(), out.size()) &&
                    (tcp ? RecvAll(pair->client, in.data(), in.size()) : ::recv(pair->client, in.data(), in.size(), 0) > 0);
    if (!ok) state.SkipWithError("ping-pong failed");
    us.push_back(Since(t0));
  }
  Report(state, us);
}

// ---- the remote road ----

// The table "P": 995 bytes "A", integer "I" with its unique index, BLOB "M".
std::unique_ptr<TffDataDictionary> PDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("A", "", fftByteArray, 995, 0, false, nullptr);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("M", "", fftBLOB, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 1;
  d->AddIndex("ByI", "", 0, 1, f, h, false, true, true);
  return d;
}

constexpr int kOwnTables = 8;
std::string OwnTable(int i) { return "S" + std::to_string(i); }

// A server engine with one table "P" (995 bytes "A", integer "I" with its
// unique index, BLOB "M"; one record) and tables "S0" to "S7" like it, in a
// temporary folder, served over TCP and the local socket. With `users`,
// every log-in is checked: "writer" may read and write, "reader" only read
// (passwords as their names).
struct Server {
  std::string root;
  std::unique_ptr<TffServerEngine> engine;
  TffListeningTransport tcp, local;
  std::unique_ptr<TffEngineManager> tcpManager, localManager;
  explicit Server(bool users = false) {
    char tmpl[] = "/tmp/quorvel-bench-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    root = tmpl;
    ForceDirectories(root + "/cfg");
    ForceDirectories(root + "/data");
    engine = std::make_unique<TffServerEngine>(nullptr);
    engine->SetConfigDir(root + "/cfg");
    engine->SetLoginRequired(users);
    engine->Startup();
    if (users &&
        (engine->AddUser("writer", "", "", "writer", ffurRead | ffurInsert | ffurUpdate | ffurDelete) != 0 ||
         engine->AddUser("reader", "", "", "reader", ffurRead) != 0))
      throw std::runtime_error("users");
    const auto dict = PDict();
    TffDataDictionary& d = *dict;
    TffClientID id = 0;
    DWORD hash = 0;
    TffDatabaseID db = 0;
    TffCursorID cur = 0;
    std::vector<uint8_t> rec(size_t(d.GetRecordLength()));
    d.InitRecord(rec.data());
    int32_t one = 1;
    d.SetRecordField(1, rec.data(), &one);
    (void)hash;
    if (engine->ClientAddTrusted(id, "", 5000) != 0 ||
        engine->DatabaseOpenNoAlias(id, root + "/data", omReadWrite, smShared, 5000, db) != 0 ||
        engine->TableBuild(db, false, "P", false, d) != 0 ||
        engine->TableOpen(db, "P", false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr) != 0 ||
        engine->RecordInsert(cur, ffsltNone, rec.data()) != 0)
      throw std::runtime_error("table");
    // A table of its own for each saving client, as each user's journal is.
    for (int i = 0; i < kOwnTables; ++i) {
      const std::string name = OwnTable(i);
      if (engine->TableBuild(db, false, name, false, d) != 0 ||
          engine->TableOpen(db, name, false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr) != 0 ||
          engine->RecordInsert(cur, ffsltNone, rec.data()) != 0)
        throw std::runtime_error("table");
    }
    // Users other than administrators open folders by their aliases only.
    if (users && engine->DatabaseAddAlias("Bench", root + "/data", false, id) != 0) throw std::runtime_error("alias");
    engine->ClientRemove(id);
    tcp.SetProtocol(ptTCPIP);
    tcp.SetPort(0);
    local.SetProtocol(ptSingleUser);
    local.SetLocalPath(root + "/sock");
    tcpManager = std::make_unique<TffEngineManager>(*engine);
    tcpManager->Serve(tcp);
    localManager = std::make_unique<TffEngineManager>(*engine);
    localManager->Serve(local);
    if (tcp.Start() != 0 || local.Start() != 0) throw std::runtime_error("listen");
  }
  ~Server() {
    localManager.reset();
    tcpManager.reset();
    engine->Shutdown();
    engine.reset();
    const std::string cmd = "rm -rf '" + root + "'";
    [[maybe_unused]] int rc = std::system(cmd.c_str());
  }
};

Server& TheServer() {
  static Server s;
  return s;
}

Server& TheUsersServer() {
  static Server s(true);
  return s;
}

// One client program: its own transport, connection and remote engine, with
// the table open and on its record.
struct Client {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  TffInt64 blob{};
  std::vector<uint8_t> rec = std::vector<uint8_t>(4096);
  explicit Client(bool tcp, const std::string& table = "P", DWORD timeout = 5000, const std::string& user = "") {
    Server& s = user.empty() ? TheServer() : TheUsersServer();
    transport.SetProtocol(tcp ? ptTCPIP : ptSingleUser);
    transport.SetServerName("127.0.0.1");
    transport.SetPort(s.tcp.Port());
    transport.SetLocalPath(s.root + "/sock");
    if (transport.Start() != 0) throw std::runtime_error("transport");
    engine.SetTransport(&transport);
    DWORD hash = 0;
    const TffOpenMode mode = user == "reader" ? omReadOnly : omReadWrite;
    if (engine.ClientAdd(client, "", user.empty() ? "Admin" : user, user, timeout, hash) != 0 ||
        (user.empty() ? engine.DatabaseOpenNoAlias(client, s.root + "/data", mode, smShared, timeout, db)
                      : engine.DatabaseOpen(client, "Bench", mode, smShared, timeout, db)) != 0 ||
        engine.TableOpen(db, table, false, "ByI", 0, mode, smShared, timeout, cursor, nullptr) != 0 ||
        engine.CursorSetToBegin(cursor) != 0 || engine.RecordGetNext(cursor, ffsltNone, rec.data()) != 0)
      throw std::runtime_error("client");
  }
  ~Client() {
    if (client) engine.ClientRemove(client);
    transport.Stop();
  }
};

void RecordGet(benchmark::State& state, bool tcp) {
  Client c(tcp);
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (c.engine.RecordGet(c.cursor, ffsltNone, c.rec.data()) != 0) state.SkipWithError("RecordGet failed");
    us.push_back(Since(t0));
  }
  Report(state, us);
}

void PageSave(benchmark::State& state, bool tcp) {
  Client c(tcp);
  if (c.engine.BLOBCreate(c.cursor, c.blob) != 0) {
    state.SkipWithError("BLOBCreate failed");
    return;
  }
  std::vector<uint8_t> page(kPageBytes, 'p');
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (c.engine.BLOBWrite(c.cursor, c.blob, 0, DWORD(page.size()), page.data()) != 0)
      state.SkipWithError("BLOBWrite failed");
    us.push_back(Since(t0));
  }
  Report(state, us);
}

double ProcessCpuUs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e6 + double(u.ru_utime.tv_usec) +
         double(u.ru_stime.tv_usec);
}

// What a round of RecordGet from several clients at once did.
struct Round {
  double requests = 0, seconds = 0, cpuUs = 0;
};

// RecordGet from every client in `clients` at once for `duration`.
Round RunRound(std::vector<std::unique_ptr<Client>>& clients, std::chrono::milliseconds duration) {
  const double cpu0 = ProcessCpuUs();
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (auto& c : clients)
    threads.emplace_back([&, cl = c.get()] {
      long mine = 0;
      while (!stop) {
        if (cl->engine.RecordGet(cl->cursor, ffsltNone, cl->rec.data()) == 0) ++mine;
      }
      done += mine;
    });
  std::this_thread::sleep_for(duration);
  stop = true;
  for (auto& t : threads) t.join();
  return Round{double(done), Since(t0) / 1e6, ProcessCpuUs() - cpu0};
}

// RecordGet from `n` clients at once for about a second; the iteration is
// the whole run, its counter the requests per second of all together.
void Clients(benchmark::State& state, bool tcp) {
  const int n = int(state.range(0));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(tcp));
  double total = 0, seconds = 0, cpu = 0;
  for (auto _ : state) {
    const Round r = RunRound(clients, std::chrono::seconds(1));
    total += r.requests;
    seconds += r.seconds;
    cpu += r.cpuUs;
  }
  state.counters["req/s"] = total / seconds;
  state.counters["cpu_us/req"] = total > 0 ? cpu / total : 0;
}

// The goal's figure itself: rounds of one client and of eight alternate,
// so that a machine busy with other work weighs on both alike; "x8_vs_1" is
// the median of the rounds' ratios of requests per second (eight clients
// to one), beside each side's median rate and processor time per request.
void ClientsRatio(benchmark::State& state, bool tcp) {
  std::vector<std::unique_ptr<Client>> one, eight;
  one.push_back(std::make_unique<Client>(tcp));
  for (int i = 0; i < 8; ++i) eight.push_back(std::make_unique<Client>(tcp));
  std::vector<double> ratios, rate1, rate8, cpu1, cpu8;
  for (auto _ : state) {
    const Round a = RunRound(one, std::chrono::milliseconds(500));
    const Round b = RunRound(eight, std::chrono::milliseconds(500));
    if (a.requests == 0 || b.requests == 0) {
      state.SkipWithError("no request answered");
      return;
    }
    rate1.push_back(a.requests / a.seconds);
    rate8.push_back(b.requests / b.seconds);
    cpu1.push_back(a.cpuUs / a.requests);
    cpu8.push_back(b.cpuUs / b.requests);
    ratios.push_back(rate8.back() / rate1.back());
  }
  state.counters["x8_vs_1"] = Median(ratios);
  state.counters["req/s_1"] = Median(rate1);
  state.counters["req/s_8"] = Median(rate8);
  state.counters["cpu_us/req_1"] = Median(cpu1);
  state.counters["cpu_us/req_8"] = Median(cpu8);
}

// The transports alone: a listening transport on a thread pool whose handler
// answers at once, and a client transport making plain requests.
void Transport(benchmark::State& state, bool tcp, size_t bodySize, size_t replySize) {
  Server& s = TheServer();
  TffThreadPool pool(nullptr);
  TffListeningTransport server;
  server.SetProtocol(tcp ? ptTCPIP : ptSingleUser);
  server.SetPort(0);
  server.SetLocalPath(s.root + "/bare");
  server.SetThreadPool(&pool);
  server.OnAddClient = [](const TffListeningTransport::Attach&) {
    TffListeningTransport::AttachResult r;
    r.clientID = 7;
    return r;
  };
  server.OnRequest = [replySize](const TffQueuedMsg&) {
    TffListeningTransport::Answer a;
    a.data.assign(replySize, 0x5A);
    return a;
  };
  if (server.Start() != 0) throw std::runtime_error("listen");
  TffLegacyTransport client;
  client.SetProtocol(tcp ? ptTCPIP : ptSingleUser);
  client.SetServerName("127.0.0.1");
  client.SetPort(server.Port());
  client.SetLocalPath(s.root + "/bare");
  client.Start();
  uint32_t id = 0;
  if (client.EstablishConnection("bench", 0, 5000, id) != 0) throw std::runtime_error("connect");
  std::vector<uint8_t> body(bodySize, 1);
  std::vector<double> us;
  us.reserve(size_t(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = client.Request(id, ffnmRecordGet, 5000, body);
    if (r.error != 0) state.SkipWithError("request failed");
    us.push_back(Since(t0));
  }
  Report(state, us);
  client.Stop();
  server.Stop();
}

// ---- lock waiters ----

// One client holds the record of "P" locked while 40 others ask for it with
// a time-out longer than the round (more than the server's 16 request
// threads), and a reader of another table reads its record 200 times, 5 ms
// apart: "worst_ms" is the reader's slowest call (the goal: under 100), with
// its median beside it. Once the holder lets go, each waiter in turn takes
// the lock and gives it back.
void LockWaiters(benchmark::State& state, bool tcp) {
  constexpr int kWaiters = 40;
  constexpr DWORD kWaitMs = 120000;
  const TffLockType write = TffLockType(2);
  Client holder(tcp), reader(tcp, OwnTable(0));
  std::vector<std::unique_ptr<Client>> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.push_back(std::make_unique<Client>(tcp, "P", kWaitMs));
  std::vector<double> worst, median;
  for (auto _ : state) {
    if (holder.engine.CursorSetToBegin(holder.cursor) != 0 ||
        holder.engine.RecordGetNext(holder.cursor, write, holder.rec.data()) != 0) {
      state.SkipWithError("the holder did not get the lock");
      return;
    }
    std::atomic<int> failed{0};
    std::vector<std::thread> waits;
    for (auto& w : waiters) {
      waits.emplace_back([&c = *w, &failed, write] {
        if (c.engine.CursorSetToBegin(c.cursor) != 0 || c.engine.RecordGetNext(c.cursor, write, c.rec.data()) != 0 ||
            c.engine.RecordRelLock(c.cursor, false) != 0)
          ++failed;
      });
    }
    // Time for every waiter's request to reach the server and wait there.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<double> ms;
    for (int i = 0; i < 200; ++i) {
      const auto t0 = Clock::now();
      if (reader.engine.CursorSetToBegin(reader.cursor) != 0 ||
          reader.engine.RecordGetNext(reader.cursor, ffsltNone, reader.rec.data()) != 0)
        ++failed;
      ms.push_back(Since(t0) / 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    holder.engine.RecordRelLock(holder.cursor, false);
    for (std::thread& t : waits) t.join();
    if (failed != 0) {
      state.SkipWithError("a waiter or the reader failed");
      return;
    }
    std::sort(ms.begin(), ms.end());
    worst.push_back(ms.back());
    median.push_back(ms[ms.size() / 2]);
  }
  state.counters["worst_ms"] = *std::max_element(worst.begin(), worst.end());
  std::sort(median.begin(), median.end());
  state.counters["median_ms"] = median[median.size() / 2];
}

// ---- readers beside savers ----

// Savers and readers of the same tables, in rounds that alternate so that a
// machine busy with other work weighs on both alike: four writers each
// save (a transaction inserting one record and committing it) into a table
// of their own, "S0" to "S3", for half a second, first alone, then with a
// read-only user beside each, reading that table's first record in
// transactions of five reads a millisecond apart. "saves/s_alone" and "saves/s_readers" are the
// medians of the writers' saves per second, "readers_vs_alone" the median
// ratio of the two (the goal: readers do not slow savers, 1 or near it),
// "reads/s" the readers' median. Run it before and after a change of the
// locking, to compare "saves/s_alone" (the goal: within 1.1x).
void ReadersBesideSavers(benchmark::State& state, bool tcp) {
  constexpr int kPairs = 4;
  constexpr DWORD kWaitMs = 30000;
  // Far above any key a table holds, and new in each run of the benchmark.
  static int32_t key = 1000000;
  std::vector<std::unique_ptr<Client>> writers, readers;
  for (int i = 0; i < kPairs; ++i) {
    writers.push_back(std::make_unique<Client>(tcp, OwnTable(i), kWaitMs, "writer"));
    readers.push_back(std::make_unique<Client>(tcp, OwnTable(i), kWaitMs, "reader"));
  }
  const auto dict = PDict();
  // One round of `duration`: the writers' saves and the readers' reads per
  // second; a negative figure when a request failed.
  auto round = [&](bool withReaders, std::chrono::milliseconds duration) {
    std::atomic<bool> stop{false}, failed{false};
    std::atomic<long> saves{0}, reads{0};
    std::vector<std::thread> threads;
    const auto t0 = Clock::now();
    for (auto& w : writers)
      threads.emplace_back([&, c = w.get()] {
        std::vector<uint8_t> rec(c->rec.size());
        dict->InitRecord(rec.data());
        long mine = 0;
        while (!stop && !failed) {
          int32_t k = ++key;
          dict->SetRecordField(1, rec.data(), &k);
          if (c->engine.TransactionStart(c->db, false) != 0 || c->engine.RecordInsert(c->cursor, ffsltNone, rec.data()) != 0 ||
              c->engine.TransactionCommit(c->db) != 0)
            failed = true;
          else
            ++mine;
        }
        saves += mine;
      });
    if (withReaders)
      for (auto& r : readers)
        threads.emplace_back([&, c = r.get()] {
          long mine = 0;
          while (!stop && !failed) {
            if (c->engine.TransactionStart(c->db, false) != 0) failed = true;
            for (int i = 0; i < 5 && !failed; ++i) {
              if (c->engine.CursorSetToBegin(c->cursor) != 0 ||
                  c->engine.RecordGetNext(c->cursor, ffsltNone, c->rec.data()) != 0)
                failed = true;
              else
                ++mine;
              // A program that shows what it read: the readers cost the
              // machine little, so what they do to the savers is their locks.
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (c->engine.TransactionCommit(c->db) != 0) failed = true;
          }
          reads += mine;
        });
    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : threads) t.join();
    const double seconds = Since(t0) / 1e6;
    return failed ? std::pair<double, double>{-1, -1}
                  : std::pair<double, double>{double(saves) / seconds, double(reads) / seconds};
  };
  std::vector<double> alone, beside, ratios, readRates;
  for (auto _ : state) {
    const auto a = round(false, std::chrono::milliseconds(500));
    const auto b = round(true, std::chrono::milliseconds(500));
    if (a.first <= 0 || b.first < 0) {
      state.SkipWithError("a save or a read failed");
      return;
    }
    alone.push_back(a.first);
    beside.push_back(b.first);
    ratios.push_back(b.first / a.first);
    readRates.push_back(b.second);
  }
  state.counters["saves/s_alone"] = Median(alone);
  state.counters["saves/s_readers"] = Median(beside);
  state.counters["readers_vs_alone"] = Median(ratios);
  state.counters["reads/s"] = Median(readRates);
}

// ---- clients as processes ----

// A client process: this program started again with its spec in
// QUORVEL_BENCH_CLIENT ("get" or "save", "tcp" or "local", port, server
// folder, client number, the pipe it reads from, the pipe it writes to, the
// table it works on). It
// connects, reports "ready", and then for each 'g' it reads works for
// kProcessRoundMs and reports how many operations it completed; it ends at
// the end of its input.
constexpr int kProcessRoundMs = 700;

int RunClientProcess(const std::string& spec) {
  std::vector<std::string> part;
  for (size_t at = 0;;) {
    const size_t bar = spec.find('|', at);
    part.push_back(spec.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  if (part.size() != 8) return 2;
  const bool save = part[0] == "save", tcp = part[1] == "tcp";
  const std::string& root = part[3];
  const int index = std::stoi(part[4]), in = std::stoi(part[5]), out = std::stoi(part[6]);
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine(nullptr);
  transport.SetProtocol(tcp ? ptTCPIP : ptSingleUser);
  transport.SetServerName("127.0.0.1");
  transport.SetPort(uint16_t(std::stoi(part[2])));
  transport.SetLocalPath(root + "/sock");
  if (transport.Start() != 0) return 3;
  engine.SetTransport(&transport);
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  DWORD hash = 0;
  std::vector<uint8_t> rec(4096);
  if (engine.ClientAdd(client, "", "Admin", "", 60000, hash) != 0 ||
      engine.DatabaseOpenNoAlias(client, root + "/data", omReadWrite, smShared, 60000, db) != 0 ||
      engine.TableOpen(db, part[7], false, "ByI", 0, omReadWrite, smShared, 60000, cursor, nullptr) != 0 ||
      engine.CursorSetToBegin(cursor) != 0 || engine.RecordGetNext(cursor, ffsltNone, rec.data()) != 0)
    return 4;
  const auto dict = PDict();
  dict->InitRecord(rec.data());
  int32_t key = (index + 1) * 10000000;
  const auto report = [out](const std::string& line) {
    const std::string l = line + "\n";
    return ::write(out, l.data(), l.size()) == ssize_t(l.size());
  };
  if (!report("ready")) return 5;
  char c;
  while (::read(in, &c, 1) == 1 && c == 'g') {
    long done = 0;
    const auto until = Clock::now() + std::chrono::milliseconds(kProcessRoundMs);
    while (Clock::now() < until) {
      if (save) {
        ++key;
        dict->SetRecordField(1, rec.data(), &key);
        if (engine.TransactionStart(db, false) != 0 || engine.RecordInsert(cursor, ffsltNone, rec.data()) != 0 ||
            engine.TransactionCommit(db) != 0)
          return 6;
      } else if (engine.RecordGet(cursor, ffsltNone, rec.data()) != 0) {
        return 6;
      }
      ++done;
    }
    if (!report(std::to_string(done))) return 5;
  }
  engine.ClientRemove(client);
  transport.Stop();
  return 0;
}

// Diverts a client process before the benchmarks' main runs.
[[maybe_unused]] const bool kIsClientProcess = [] {
  const char* spec = std::getenv("QUORVEL_BENCH_CLIENT");
  if (spec) _exit(RunClientProcess(spec));
  return false;
}();

struct ClientProcess {
  pid_t pid = -1;
  int toChild = -1, fromChild = -1;
  ClientProcess() = default;
  ClientProcess(const ClientProcess&) = delete;
  ClientProcess& operator=(const ClientProcess&) = delete;
  ~ClientProcess() {
    if (toChild >= 0) ::close(toChild);  // its input ends: it leaves
    if (fromChild >= 0) ::close(fromChild);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // One reported line; false when none came within a minute.
  bool ReadLine(std::string& line) {
    line.clear();
    for (;;) {
      pollfd ready{fromChild, POLLIN, 0};
      char c;
      if (::poll(&ready, 1, 60000) != 1 || ::read(fromChild, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line += c;
    }
  }
};

bool StartClientProcess(ClientProcess& child, bool save, bool tcp, int index, const std::string& table) {
  Server& s = TheServer();
  int down[2], up[2];
  if (::pipe(down) != 0) return false;
  if (::pipe(up) != 0) return false;
  fcntl(down[1], F_SETFD, FD_CLOEXEC);
  fcntl(up[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string("QUORVEL_BENCH_CLIENT=") + (save ? "save" : "get") + "|" + (tcp ? "tcp" : "local") + "|" +
                std::to_string(s.tcp.Port()) + "|" + s.root + "|" + std::to_string(index) + "|" +
                std::to_string(down[0]) + "|" + std::to_string(up[1]) + "|" + table);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", name = "bench_remote_loopback";
  char* argv[] = {name.data(), nullptr};
  child.pid = fork();
  if (child.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  child.toChild = down[1];
  child.fromChild = up[0];
  std::string line;
  return child.pid > 0 && child.ReadLine(line) && line == "ready";
}

// One round: every client in [0, n) works for kProcessRoundMs at once; the
// operations per second of all together, or -1 when one failed.
double ProcessRound(std::vector<std::unique_ptr<ClientProcess>>& children, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (::write(children[i]->toChild, "g", 1) != 1) return -1;
  long total = 0;
  for (size_t i = 0; i < n; ++i) {
    std::string line;
    if (!children[i]->ReadLine(line)) return -1;
    total += std::stol(line);
  }
  return double(total) / (kProcessRoundMs / 1000.0);
}

// Savers on one table take turns: a transaction's write holds the table's
// exclusive content lock until its commit, which comes a round trip later.
// Savers on tables of their own (one user's journal each) meet only in the
// folder's journal, whose flushes their commits share.
enum class Tables { one, own };

void Processes(benchmark::State& state, bool save, bool tcp, Tables tables) {
  std::vector<std::unique_ptr<ClientProcess>> children;
  for (int i = 0; i < 8; ++i) {
    children.push_back(std::make_unique<ClientProcess>());
    const std::string table = tables == Tables::own ? OwnTable(i) : "P";
    const int keys = i + (save ? 0 : 100) + (tcp ? 0 : 10) + (tables == Tables::own ? 20 : 0);
    if (!StartClientProcess(*children.back(), save, tcp, keys, table)) {
      state.SkipWithError("a client process did not start");
      return;
    }
  }
  std::vector<double> ratios, rate1, rate8;
  for (auto _ : state) {
    const double a = ProcessRound(children, 1);
    const double b = ProcessRound(children, 8);
    if (a <= 0 || b <= 0) {
      state.SkipWithError("a client process failed");
      return;
    }
    rate1.push_back(a);
    rate8.push_back(b);
    ratios.push_back(b / a);
  }
  double load[1] = {0};
  getloadavg(load, 1);
  state.counters["x8_vs_1"] = Median(ratios);
  state.counters["ops/s_1"] = Median(rate1);
  state.counters["ops/s_8"] = Median(rate8);
  state.counters["load"] = load[0];
}

constexpr int kLatencyRuns = 20000;
constexpr int kSaveRuns = 2000;

BENCHMARK_CAPTURE(Raw, Get_TCP, true, kGetRequest, kGetReply)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(Transport, Get_TCP, true, kGetRequest - 32, kGetReply - 32)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(RecordGet, TCP, true)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(Raw, Get_LocalSocket, false, kGetRequest, kGetReply)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(Transport, Get_LocalSocket, false, kGetRequest - 32, kGetReply - 32)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(RecordGet, LocalSocket, false)->Iterations(kLatencyRuns)->UseRealTime();
BENCHMARK_CAPTURE(Raw, Save_TCP, true, kSaveRequest, kSaveReply)->Iterations(kSaveRuns)->UseRealTime();
BENCHMARK_CAPTURE(PageSave, TCP, true)->Iterations(kSaveRuns)->UseRealTime();
BENCHMARK_CAPTURE(Raw, Save_LocalSocket, false, kSaveRequest, kSaveReply)->Iterations(kSaveRuns)->UseRealTime();
BENCHMARK_CAPTURE(PageSave, LocalSocket, false)->Iterations(kSaveRuns)->UseRealTime();
BENCHMARK_CAPTURE(Clients, TCP, true)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(Clients, LocalSocket, false)->Arg(1)->Arg(8)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(ClientsRatio, TCP, true)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(ClientsRatio, LocalSocket, false)->Iterations(7)->UseRealTime();
BENCHMARK_CAPTURE(ReadersBesideSavers, TCP, true)->Iterations(9)->UseRealTime();
BENCHMARK_CAPTURE(ReadersBesideSavers, LocalSocket, false)->Iterations(9)->UseRealTime();
BENCHMARK_CAPTURE(LockWaiters, TCP, true)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(LockWaiters, LocalSocket, false)->Iterations(3)->UseRealTime();
BENCHMARK_CAPTURE(Processes, Get_TCP, false, true, Tables::one)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(Processes, Get_LocalSocket, false, false, Tables::one)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(Processes, Save_TCP, true, true, Tables::own)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(Processes, Save_LocalSocket, true, false, Tables::own)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(Processes, SaveOneTable_TCP, true, true, Tables::one)->Iterations(5)->UseRealTime();
BENCHMARK_CAPTURE(Processes, SaveOneTable_LocalSocket, true, false, Tables::one)->Iterations(5)->UseRealTime();

}  // namespace
