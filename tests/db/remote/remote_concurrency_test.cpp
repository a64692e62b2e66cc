// Several clients on one server in another process: a client waiting for a
// lock, or guessing passwords, holds up only itself. Each client is a remote
// engine with a transport and connection of its own, as a client program
// would have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/remote/ffllengm.h"
#include "db/server/engine_fixture.h"
#include "db/server/ffsrbcur.h"
#include "server_child.h"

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
// the data folder, "B" with one record.
int Serve(const std::string& root, int pipeOut) {
  TffServerEngine e(nullptr);
  e.SetConfigDir(root + "/cfg");
  FILE* f = fopen((root + "/home/server.sc").c_str(), "wb");
  if (!f) return 3;
  fputs("UseLogin=yes\n", f);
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
      e.TableBuild(db, false, "A", false, *d) != 0 || e.TableBuild(db, false, "B", false, *d) != 0 ||
      e.TableOpen(db, "B", false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr) != 0 ||
      e.RecordInsert(cur, ffsltNone, rec.data()) != 0)
    return 4;
  e.ClientRemove(id);
  TffListeningTransport listener;
  return ServeOnFreePort(e, listener, pipeOut);
}

TEST(RemoteConcurrencyServerChild, Serve) {
  const auto part = ServerChildSpec("QUORVEL_CONCURRENCY_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the concurrency tests' server";
  ASSERT_EQ(part.size(), 2u);
  _exit(Serve(part[0], std::stoi(part[1])));
}

// One client program: its own transport, connection and remote engine.
struct Client {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  explicit Client(uint16_t port) {
    transport.SetServerName("server@127.0.0.1");
    transport.SetPort(port);
    EXPECT_EQ(transport.Start(), 0);
    engine.SetTransport(&transport);
  }
  ~Client() {
    if (client) engine.ClientRemove(client);
    transport.Stop();
  }
  TffResult LogIn(const char* password) {
    DWORD hash = 0;
    return engine.ClientAdd(client, "", "Admin", password, 10000, hash);
  }
  // Logs in and opens `table` with `timeout` as its own and its database's.
  void Open(const std::string& folder, const char* table, DWORD timeout) {
    ASSERT_EQ(LogIn("s3cret"), 0);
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
        "QUORVEL_CONCURRENCY_CHILD", [&](int w) { return root_ + "|" + std::to_string(w); },
        "RemoteConcurrencyServerChild.*", server_, port_));
  }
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

}  // namespace
