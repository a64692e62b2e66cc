// Several clients on one server in another process: a client waiting for a
// lock, or guessing passwords, holds up only itself. Each client is a remote
// engine with a transport and connection of its own, as a client program
// would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/server/engine_fixture.h"
#include "db/server/ffsrbcur.h"
#include "server_child.h"
#include "tests/support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

std::unique_ptr<TffDataDictionary> Dict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("I", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 0;
  d->AddIndex("ByI", "", 0, 1, f, h, false, true, true);
  return d;
}

// A secure server: "Admin" with password "s3cret", tables "A" and "B" in
// the data folder, each with one record. An open one (no log-in: any
// password does) when `secure` is false.
int Serve(const std::string& root, int pipeOut, bool secure) {
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/cfg");
  FILE* f = fopen((root + "/home/server.sc").c_str(), "wb");
  if (!f) return 3;
  fputs(secure ? "UseLogin=yes\n" : "UseLogin=0\n", f);
  fclose(f);
  e.SetScriptFile(root + "/home/server.sc");
  e.Startup();
  if (e.SetUserPassword(TffServerEngine::AdminUserID(), "s3cret") != 0) return 2;
  TffClientID id = 0;
  DWORD hash = 0;
  TffDatabaseID db = 0;
  TffCursorID cur = 0;
  auto d = Dict();
  std::vector<uint8_t> rec(size_t(d->GetRecordLength()));
  d->InitRecord(rec.data());
  int32_t one = 1;
  d->SetRecordField(0, rec.data(), &one);
  if (e.ClientAdd(id, "", "Admin", "s3cret", 5000, hash) != 0 ||
      e.DatabaseOpenNoAlias(id, root + "/data", omReadWrite, smShared, 5000, db) != 0 ||
      e.TableBuild(db, false, "A", false, *d) != 0 || e.TableBuild(db, false, "B", false, *d) != 0)
    return 4;
  for (const char* table : {"A", "B"})
    if (e.TableOpen(db, table, false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr) != 0 ||
        e.RecordInsert(cur, ffsltNone, rec.data()) != 0)
      return 4;
  e.ClientRemove(id);
  TffListeningTransport listener;
  return ServeOnFreePort(e, listener, pipeOut);
}

TEST(RemoteConcurrencyServerChild, Serve) {
  const auto part = ServerChildSpec("QUORVEL_CONCURRENCY_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the concurrency tests' server";
  ASSERT_TRUE(part.size() == 2u || (part.size() == 3u && part[2] == "open"));
  _exit(Serve(part[0], std::stoi(part[1]), part.size() == 2u));
}

// One client program: its own transport, connection and remote engine.
struct Client {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  explicit Client(uint16_t port) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("server@127.0.0.1");
    transport.SetPort(port);
    EXPECT_EQ(transport.Start(), 0);
    engine.SetTransport(&transport);
  }
  ~Client() {
    if (client) engine.ClientRemove(client);
    transport.Stop();
  }
  // Each log-in hashes the password on the server, which takes seconds when
  // many tests share the processors.
  TffResult LogIn(const char* password, DWORD timeout = 10000) {
    DWORD hash = 0;
    return engine.ClientAdd(client, "", "Admin", password, timeout, hash);
  }
  // Logs in and opens `table` with `timeout` as its own and its database's.
  void Open(const std::string& folder, const char* table, DWORD timeout, DWORD logInTimeout = 10000) {
    ASSERT_EQ(LogIn("s3cret", logInTimeout), 0);
    ASSERT_EQ(engine.DatabaseOpenNoAlias(client, folder, omReadWrite, smShared, timeout, db), 0);
    ASSERT_EQ(engine.TableOpen(db, table, false, "ByI", 0, omReadWrite, smShared, timeout, cursor, nullptr), 0);
  }
  // The longest of `n` record reads of the cursor's first record, 20 ms apart.
  double SlowestRead(int n) {
    std::vector<uint8_t> rec(4096);
    double worst = 0;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      EXPECT_EQ(engine.CursorSetToBegin(cursor), 0);
      EXPECT_EQ(engine.RecordGetNext(cursor, ffsltNone, rec.data()), 0);
      worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return worst;
  }
};

class RemoteConcurrencyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StartServerChild(
        "QUORVEL_CONCURRENCY_CHILD", [&](int w) { return root_ + "|" + std::to_string(w) + (secure_ ? "" : "|open"); },
        "RemoteConcurrencyServerChild.*", server_, port_));
  }
  bool secure_ = true;
  void TearDown() override {
    StopServerChild(server_);
    EngineTest::TearDown();
  }
  pid_t server_ = 0;
  uint16_t port_ = 0;
};

// Reads that take a fraction of a millisecond on an idle server; anything
// near a second means the reader waited for another client.
constexpr double kReadBoundMs = 1000;

TEST_F(RemoteConcurrencyTest, AClientWaitingForALockHoldsUpOnlyItself) {
  Client holder(port_), waiter(port_), reader(port_);
  ASSERT_NO_FATAL_FAILURE(holder.Open(data_, "A", 5000));
  ASSERT_NO_FATAL_FAILURE(waiter.Open(data_, "A", 3000));
  ASSERT_NO_FATAL_FAILURE(reader.Open(data_, "B", 5000));
  ASSERT_EQ(holder.engine.TableLockAcquire(holder.cursor, TffLockType(2)), 0);

  // The waiter can never get the lock: its request ends with its time-out.
  const auto t0 = Clock::now();
  auto wait = std::async(std::launch::async, [&] { return waiter.engine.TableLockAcquire(waiter.cursor, TffLockType(2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LT(reader.SlowestRead(25), kReadBoundMs);
  ASSERT_EQ(wait.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(wait.get(), ffrcFileLocked);  // a table lock that timed out
  const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_GT(waited, 1.0);
  EXPECT_LT(waited, 20.0);

  // Once given back, the lock goes to the next who asks.
  EXPECT_EQ(holder.engine.TableLockRelease(holder.cursor, true), 0);
  EXPECT_EQ(waiter.engine.TableLockAcquire(waiter.cursor, TffLockType(2)), 0);
}

// Many clients at once, so without log-ins: each would hash a password.
class OpenServerConcurrencyTest : public RemoteConcurrencyTest {
 protected:
  void SetUp() override {
    secure_ = false;
    RemoteConcurrencyTest::SetUp();
  }
  // Requests the server has started to serve, this one among them; nothing
  // when it did not answer.
  static std::optional<uint32_t> Started(Client& c) {
    std::vector<Byte> t;
    if (c.engine.GetTransportStatistics(0, 0, t) != 0 || t.size() < 360) return std::nullopt;
    return ffGetU32(t.data() + 356);
  }
};

// More clients wait for a record lock than the server has request threads
// (16), with a time-out far longer than the test: a reader of another table
// still has every read answered while all of them wait, and once the holder
// lets go, each waiter in turn gets the record.
TEST_F(OpenServerConcurrencyTest, ClientsWaitingForARecordOutnumberingTheServersThreadsHoldUpNoReader) {
  constexpr int kWaiters = 40;
  constexpr DWORD kWaiterTimeoutMs = 180000;
  constexpr DWORD kOthersTimeoutMs = 60000;
  const TffLockType write = TffLockType(2);
  Client holder(port_), reader(port_);
  ASSERT_NO_FATAL_FAILURE(holder.Open(data_, "A", kOthersTimeoutMs));
  ASSERT_NO_FATAL_FAILURE(reader.Open(data_, "B", kOthersTimeoutMs));
  std::vector<std::unique_ptr<Client>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::make_unique<Client>(port_));
    ASSERT_NO_FATAL_FAILURE(waiters.back()->Open(data_, "A", kWaiterTimeoutMs, kWaiterTimeoutMs));
    ASSERT_EQ(waiters.back()->engine.CursorSetToBegin(waiters.back()->cursor), 0);
  }
  std::vector<uint8_t> rec(4096);
  ASSERT_EQ(holder.engine.CursorSetToBegin(holder.cursor), 0);
  ASSERT_EQ(holder.engine.RecordGetNext(holder.cursor, write, rec.data()), 0);

  const std::optional<uint32_t> before = Started(holder);
  ASSERT_TRUE(before.has_value());
  std::vector<std::future<TffResult>> waits;
  for (auto& w : waiters)
    waits.push_back(std::async(std::launch::async, [&c = *w] {
      std::vector<uint8_t> mine(4096);
      const TffResult rc = c.engine.RecordGetNext(c.cursor, TffLockType(2), mine.data());
      // Passed on to the next waiter.
      if (rc == 0) {
        EXPECT_EQ(c.engine.RecordRelLock(c.cursor, false), 0);
      }
      return rc;
    }));
  // A failing test ends the waits with the server, rather than wait for
  // their time-outs.
  struct EndWaitsOnFailure {
    pid_t& server;
    ~EndWaitsOnFailure() {
      if (::testing::Test::HasFailure()) StopServerChild(server);
    }
  } endWaits{server_};
  // Every waiter's request has reached the server and waits there: the
  // server has started them all (and the queries asking that).
  uint32_t queries = 1, started = 0;
  bool answered = true;
  const bool allWait = Eventually(
      [&] {
        ++queries;
        const std::optional<uint32_t> now = Started(holder);
        if (!now) return !(answered = false);
        started = *now - *before;
        return started >= uint32_t(kWaiters) + queries - 1;
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }, std::chrono::seconds(60));
  ASSERT_TRUE(answered) << "the server did not answer the holder while the waiters waited";
  ASSERT_TRUE(allWait) << "the server started " << started - (queries - 1) << " of the " << kWaiters
                       << " waiters' requests";

  std::vector<uint8_t> other(4096);
  double slowest = 0;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    ASSERT_EQ(reader.engine.CursorSetToBegin(reader.cursor), 0) << "read " << i;
    ASSERT_EQ(reader.engine.RecordGetNext(reader.cursor, ffsltNone, other.data()), 0) << "read " << i;
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  RecordProperty("reader_slowest_ms", std::to_string(slowest));
  for (size_t i = 0; i < waits.size(); ++i)
    ASSERT_EQ(waits[i].wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "waiter " << i << " stopped waiting with " << waits[i].get() << " before the holder let go";

  ASSERT_EQ(holder.engine.RecordRelLock(holder.cursor, false), 0);
  const auto until = Clock::now() + std::chrono::seconds(150);
  for (size_t i = 0; i < waits.size(); ++i) {
    ASSERT_EQ(waits[i].wait_until(until), std::future_status::ready) << "waiter " << i << " never got the record";
    EXPECT_EQ(waits[i].get(), 0) << "waiter " << i;
  }
}

TEST_F(RemoteConcurrencyTest, FailedLogInsDoNotDelayAnotherClient) {
  Client reader(port_);
  ASSERT_NO_FATAL_FAILURE(reader.Open(data_, "B", 5000));
  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> guessers;
  for (int i = 0; i < 3; ++i) {
    guessers.emplace_back([&] {
      while (!stop) {
        Client guesser(port_);
        if (guesser.LogIn("guess") == ffrcBadLogin) ++refused;
      }
    });
  }
  // Let the guessing get going, so that reads meet it.
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (refused == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double slowest = reader.SlowestRead(40);
  stop = true;
  for (auto& t : guessers) t.join();
  EXPECT_GT(refused.load(), 0);
  EXPECT_LT(slowest, kReadBoundMs);
}

// ---- the same with every client a process of its own ----

// One client program's part, run in a child of its own: "hold" takes table
// A's write lock, "wait" asks for it with a 12 s time-out, "read" reads table
// B's record when told to, "guess" logs in with a wrong password again and
// again. Each reports on its pipe and then waits to be killed.
//
// Many such tests at once on a small machine make every step slow, the
// password hash most: log-ins wait up to a minute, the waiter's lock time-out
// is long enough that a reader held up by it (the fault) cannot be mistaken
// for one that is merely slow.
constexpr DWORD kProcessLogInMs = 60000;
constexpr DWORD kWaiterTimeoutMs = 12000;
constexpr double kProcessReadBoundMs = 4000;
int RunClient(const std::vector<std::string>& part) {
  const std::string& role = part[0];
  const uint16_t port = uint16_t(std::stoi(part[1]));
  const std::string& data = part[2];
  const int in = std::stoi(part[3]), out = std::stoi(part[4]);
  const auto report = [out](const std::string& line) {
    const std::string l = line + "\n";
    return write(out, l.data(), l.size()) == ssize_t(l.size());
  };
  const auto waitForTest = [in] {
    char c;
    while (read(in, &c, 1) < 0 && errno == EINTR) {
    }
  };
  if (role == "guess") {
    // Only the first answer is reported: the pipe is not read while the
    // guessing goes on.
    for (bool first = true;; first = false) {
      Client guesser(port);
      const TffResult rc = guesser.LogIn("guess", kProcessLogInMs);
      if (first && !report("rc " + std::to_string(rc))) return 1;
    }
  }
  Client c(port);
  c.Open(data, role == "read" ? "B" : "A", role == "wait" ? kWaiterTimeoutMs : 5000, kProcessLogInMs);
  if (::testing::Test::HasFailure()) return report("open failed") ? 2 : 2;
  if (role == "hold") {
    report("held " + std::to_string(c.engine.TableLockAcquire(c.cursor, TffLockType(2))));
  } else if (role == "wait") {
    report("asking");
    const auto t0 = Clock::now();
    const TffResult rc = c.engine.TableLockAcquire(c.cursor, TffLockType(2));
    const long ms = long(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    report(std::to_string(rc) + " " + std::to_string(ms));
  } else if (role == "read") {
    report("ready");
    waitForTest();
    report(std::to_string(c.SlowestRead(std::stoi(part[5]))));
  } else {
    return 3;
  }
  waitForTest();
  return 0;
}

TEST(RemoteConcurrencyClientChild, Run) {
  const auto part = ServerChildSpec("QUORVEL_CONCURRENCY_CLIENT");
  if (part.empty()) GTEST_SKIP() << "runs only as a client of the concurrency tests";
  ASSERT_EQ(part.size(), 6u);
  _exit(RunClient(part));
}

class RemoteClientProcessesTest : public RemoteConcurrencyTest {
 protected:
  // Starts a client process in `role`; a reader makes `reads` reads.
  bool StartClient(ChildProcess& child, const std::string& role, int reads = 0) {
    return StartChildProcess(
        "QUORVEL_CONCURRENCY_CLIENT",
        [&](int in, int out) {
          return role + "|" + std::to_string(port_) + "|" + data_ + "|" + std::to_string(in) + "|" +
                 std::to_string(out) + "|" + std::to_string(reads);
        },
        "RemoteConcurrencyClientChild.*", child);
  }
  // Every wait for a child has this time-out: a child starts a fresh
  // program and logs in, which takes long on a loaded machine.
  static constexpr int kChildMs = 120000;
};

TEST_F(RemoteClientProcessesTest, AClientProcessWaitingForALockHoldsUpOnlyItself) {
  ChildProcess holder, reader, waiter;
  std::string line;
  ASSERT_TRUE(StartClient(holder, "hold"));
  ASSERT_TRUE(holder.ReadLine(line, kChildMs));
  ASSERT_EQ(line, "held 0");
  ASSERT_TRUE(StartClient(reader, "read", 25));
  ASSERT_TRUE(reader.ReadLine(line, kChildMs));
  ASSERT_EQ(line, "ready");
  ASSERT_TRUE(StartClient(waiter, "wait"));
  ASSERT_TRUE(waiter.ReadLine(line, kChildMs));
  ASSERT_EQ(line, "asking");
  // The waiter's request reaches the server and waits there; meanwhile the
  // reader's reads keep their pace.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(reader.Send('g'));
  ASSERT_TRUE(reader.ReadLine(line, kChildMs));
  EXPECT_LT(std::stod(line), kProcessReadBoundMs);

  // The lock never comes: the request ends with its time-out's code.
  ASSERT_TRUE(waiter.ReadLine(line, kChildMs));
  int rc = 0;
  long waited = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %ld", &rc, &waited), 2) << line;
  EXPECT_EQ(rc, ffrcFileLocked);
  EXPECT_GT(waited, 5000);
  EXPECT_LT(waited, 60000);
}

TEST_F(RemoteClientProcessesTest, FailedLogInsFromOtherProcessesDoNotDelayAReader) {
  ChildProcess reader, guessers[2];
  std::string line;
  ASSERT_TRUE(StartClient(reader, "read", 40));
  ASSERT_TRUE(reader.ReadLine(line, kChildMs));
  ASSERT_EQ(line, "ready");
  for (size_t i = 0; i < std::size(guessers); ++i) {
    ASSERT_TRUE(StartClient(guessers[i], "guess"));
    // Reads start once each guesser has been refused, so they meet the
    // guessing. Both guess one name: the first guesser's password is
    // checked and refused, and its failures go on while the second starts,
    // so by then the name may be backed off, which answers 296 unchecked.
    ASSERT_TRUE(guessers[i].ReadLine(line, kChildMs));
    const std::string refused = "rc " + std::to_string(ffrcBadLogin);
    if (i == 0) EXPECT_EQ(line, refused);
    else EXPECT_TRUE(line == refused || line == "rc " + std::to_string(ffrcLoginBackOff)) << line;
  }
  ASSERT_TRUE(reader.Send('g'));
  ASSERT_TRUE(reader.ReadLine(line, kChildMs));
  EXPECT_LT(std::stod(line), kProcessReadBoundMs);
  // Both were still guessing when the reads ended.
  for (auto& g : guessers) EXPECT_EQ(waitpid(g.pid, nullptr, WNOHANG), 0);
}

}  // namespace
