// Log-ins that arrive all at once at the server program: every client with
// the right password gets in, on an idle machine and on one where every
// core has several busy processes beside the server. The bounds are
// generous: this checks that no right password is refused, not how fast.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/server/engine_fixture.h"
#include "server_child.h"
#include "server_program.h"

namespace {

constexpr int kClients = 32;
constexpr int kBusyPerCore = 8;
constexpr DWORD kLoginTimeoutMs = 120000;

// One client process: connects, says "ready", logs in when the test sends
// a byte, and says the log-in's result.
TEST(LoginCrowdChild, Run) {
  const std::vector<std::string> part = ServerChildSpec("QUORVEL_LOGIN_CROWD_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as a client of the log-in crowd test";
  ASSERT_EQ(part.size(), 3u);
  const int in = std::stoi(part[1]), out = std::stoi(part[2]);
  auto say = [&](const std::string& s) {
    const std::string line = s + "\n";
    [[maybe_unused]] const ssize_t n = write(out, line.data(), line.size());
  };
  TffLegacyTransport transport;
  transport.SetProtocol(ptTCPIP);
  transport.SetServerName("server@127.0.0.1");
  transport.SetPort(uint16_t(std::stoi(part[0])));
  if (transport.Start() != 0) {
    say("no transport");
    _exit(1);
  }
  TFFRemoteServerEngine engine(nullptr);
  engine.SetTransport(&transport);
  say("ready");
  char go = 0;
  if (read(in, &go, 1) != 1) _exit(1);
  TffClientID client = 0;
  DWORD hash = 0;
  const TffResult rc = engine.ClientAdd(client, "", "crowd", "crowd-pass", kLoginTimeoutMs, hash);
  say(std::to_string(rc));
  transport.Stop();
  _exit(0);
}

// Processes that only spin, at the normal priority, until killed.
class BusyProcesses {
 public:
  explicit BusyProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (unsigned long n = 0;; ++n) asm volatile("" : : "r"(n));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t p : pids_) kill(p, SIGKILL);
    for (pid_t p : pids_) waitpid(p, nullptr, 0);
  }
  BusyProcesses(const BusyProcesses&) = delete;
  BusyProcesses& operator=(const BusyProcesses&) = delete;
  size_t Count() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

class LoginCrowdTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LoginCrowdTest, EveryClientWithTheRightPasswordGetsIn) {
  const auto admin = RunServerProgram({"--config", cfg_, "user", "passwd", "Admin"}, "adm1n-pass\n");
  ASSERT_EQ(admin.status, 0) << admin.err;
  const auto crowd = RunServerProgram({"--config", cfg_, "user", "add", "crowd"}, "crowd-pass\n");
  ASSERT_EQ(crowd.status, 0) << crowd.err;
  ServerProcess server;
  const uint16_t port = server.Start({"--config", cfg_, "--port", "0", "--no-local"});
  ASSERT_NE(port, 0);

  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<ChildProcess>();
    ASSERT_TRUE(StartChildProcess(
        "QUORVEL_LOGIN_CROWD_CHILD",
        [&](int in, int out) { return std::to_string(port) + "|" + std::to_string(in) + "|" + std::to_string(out); },
        "LoginCrowdChild.*", *c));
    clients.push_back(std::move(c));
  }
  using Clock = std::chrono::steady_clock;
  // Milliseconds left until `until`, at least 1.
  auto left = [](Clock::time_point until) {
    return int(std::max<long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count(), 1));
  };
  std::string line;
  const auto started = Clock::now() + std::chrono::seconds(90);
  for (auto& c : clients) {
    ASSERT_TRUE(c->ReadLine(line, left(started))) << "the clients did not start within 90 s";
    ASSERT_EQ(line, "ready");
  }
  const bool busy = GetParam();
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const BusyProcesses load(busy ? kBusyPerCore * cores : 0);
  // All at once.
  for (auto& c : clients) ASSERT_TRUE(c->Send('g'));
  int in = 0;
  const auto answered = Clock::now() + std::chrono::milliseconds(kLoginTimeoutMs + 20000);
  for (auto& c : clients) {
    ASSERT_TRUE(c->ReadLine(line, left(answered))) << "a client did not answer within its log-in's time-out";
    EXPECT_EQ(line, "0") << "a log-in with the right password was refused";
    in += line == "0";
  }
  EXPECT_EQ(in, kClients);
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Machine, LoginCrowdTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Busy" : "Idle"; });

}  // namespace
