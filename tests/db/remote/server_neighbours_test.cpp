// Servers of one user side by side, run as their users run them: a second
// server never takes the first one's local socket or port, a socket left
// by a killed server is taken over, and guessing a name is slowed down
// whichever way the guesses and the log-in arrive. Every wait is bounded.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"
#include "db/server/engine_fixture.h"
#include "server_program.h"
#include "support/raw_file.h"
#include "support/scoped_env.h"

namespace {

constexpr TffResult kBackOff = 296;

// A remote engine logging in on the local socket at `path`; `rc` is the
// log-in's result.
struct LocalLogin {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffResult rc = -1;
  LocalLogin(const std::string& path, const std::string& user, const std::string& password) {
    transport.SetProtocol(ptSingleUser);
    transport.SetLocalPath(path);
    if (transport.Start() != 0) return;
    engine.SetTransport(&transport);
    DWORD hash = 0;
    rc = engine.ClientAdd(client, "", user, password, 60000, hash);
  }
  ~LocalLogin() { transport.Stop(); }
  LocalLogin(const LocalLogin&) = delete;
  LocalLogin& operator=(const LocalLogin&) = delete;
};

// Each test has a runtime folder of its own, so its servers' local socket
// is its own too.
class ServerNeighboursTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    runtime_ = root_ + "/run";
    ASSERT_EQ(mkdir(runtime_.c_str(), 0700), 0);
    runtimeEnv_.emplace("XDG_RUNTIME_DIR", runtime_);
  }
  void TearDown() override {
    runtimeEnv_.reset();
    EngineTest::TearDown();
  }
  // A configuration folder `name` whose administrator's password is `password`.
  std::string Config(const std::string& name, const std::string& password) {
    const std::string dir = root_ + "/" + name;
    const ProgramRun r = RunServerProgram({"--config", dir, "user", "passwd", "Admin"}, password + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return dir;
  }
  std::string Socket() const { return runtime_ + "/quorvel/single-user"; }

  std::string runtime_;
  std::optional<ScopedEnv> runtimeEnv_;
};

// A second server of the user is refused, naming the socket (or the port)
// it would have taken, and the first one's clients still reach the first.
TEST_F(ServerNeighboursTest, ASecondServerIsRefusedAndTheFirstKeepsItsSocketAndPort) {
  const std::string a = Config("a", "pass-of-a"), b = Config("b", "pass-of-b");
  ServerProcess first;
  const uint16_t port = first.Start({"--config", a, "--port", "0"}, {}, root_ + "/a.err");
  ASSERT_NE(port, 0);
  EXPECT_NE(RawFileBytes(root_ + "/a.err").find("listening on the local socket " + Socket()), std::string::npos)
      << RawFileBytes(root_ + "/a.err");

  const ProgramRun second = RunServerProgram({"--config", b, "--port", "0"}, "");
  EXPECT_EQ(second.status, 1) << second.out << second.err;
  EXPECT_EQ(second.out.find("listening"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("already listens on the local socket " + Socket()), std::string::npos) << second.err;
  const ProgramRun samePort = RunServerProgram({"--config", b, "--port", std::to_string(port), "--no-local"}, "");
  EXPECT_EQ(samePort.status, 1) << samePort.out << samePort.err;
  EXPECT_NE(samePort.err.find("port " + std::to_string(port)), std::string::npos) << samePort.err;

  EXPECT_EQ(LocalLogin(Socket(), "Admin", "pass-of-a").rc, 0);
  EXPECT_EQ(LocalLogin(Socket(), "Admin", "pass-of-b").rc, 10036);
  EXPECT_EQ(RemoteLogin(port, "Admin", "pass-of-a").rc, 0);
  EXPECT_EQ(first.Stop(), 0);
}

// A killed server leaves its socket behind; the next server takes the path
// over, and one that stops cleanly leaves nothing there.
TEST_F(ServerNeighboursTest, TheSocketOfAKilledServerIsTakenOver) {
  const std::string a = Config("a", "pass-of-a"), b = Config("b", "pass-of-b");
  {
    ServerProcess killed;
    ASSERT_NE(killed.Start({"--config", a, "--port", "0"}), 0);
    ASSERT_EQ(kill(killed.Pid(), SIGKILL), 0);
    killed.Stop();
  }
  struct stat st {};
  ASSERT_EQ(lstat(Socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ServerProcess next;
  ASSERT_NE(next.Start({"--config", b, "--port", "0"}), 0);
  EXPECT_EQ(LocalLogin(Socket(), "Admin", "pass-of-b").rc, 0);
  EXPECT_EQ(next.Stop(), 0);
  EXPECT_NE(lstat(Socket().c_str(), &st), 0);
}

// Wrong passwords for a name over one transport back the name off on the
// other too. The first back-off lasts a second: a check that comes too
// late finds it over and logs in, and the round is tried again.
TEST_F(ServerNeighboursTest, ANameBackedOffOverOneTransportIsBackedOffOnTheOther) {
  const std::string cfg = Config("cfg", "adm1n-pass");
  for (const char* user : {"bob", "carol"}) {
    const ProgramRun r =
        RunServerProgram({"--config", cfg, "user", "add", user}, std::string(user) + "-pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  ServerProcess server;
  const std::string errFile = root_ + "/server.err";
  const uint16_t port = server.Start({"--config", cfg, "--port", "0"}, {}, errFile);
  ASSERT_NE(port, 0);
  auto login = [&](bool local, const std::string& user, const std::string& password) {
    return local ? LocalLogin(Socket(), user, password).rc : RemoteLogin(port, user, password).rc;
  };
  struct Case {
    const char* user;
    bool guessLocally;
  };
  for (const Case c : {Case{"bob", false}, Case{"carol", true}}) {
    SCOPED_TRACE(c.user);
    const std::string right = std::string(c.user) + "-pass";
    bool held = false;
    for (int round = 0; round < 5 && !held; ++round) {
      TffResult rc = 0;
      for (int i = 0; i < 10 && rc != kBackOff; ++i) {
        rc = login(c.guessLocally, c.user, "guess-123");
        ASSERT_TRUE(rc == 10036 || rc == kBackOff) << rc;
      }
      ASSERT_EQ(rc, kBackOff);
      const TffResult other = login(!c.guessLocally, c.user, right);
      ASSERT_TRUE(other == kBackOff || other == 0) << other;
      held = other == kBackOff;
    }
    EXPECT_TRUE(held) << "the right password got in the other way while the name was backed off";
  }
  EXPECT_EQ(server.Stop(), 0);
  // Each log-in was logged with its peer, and no password.
  const std::string log = RawFileBytes(errFile);
  EXPECT_NE(log.find("log-in of \"bob\" from 127.0.0.1 refused"), std::string::npos) << log;
  EXPECT_NE(log.find("log-in of \"carol\" from uid " + std::to_string(getuid()) + " refused"), std::string::npos)
      << log;
  for (const char* password : {"guess-123", "bob-pass", "carol-pass", "adm1n-pass"})
    EXPECT_EQ(log.find(password), std::string::npos) << password;
}

}  // namespace
