// The server program as users start it: it serves remote clients until
// SIGTERM and then ends cleanly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"
#include "db/server/engine_fixture.h"

namespace {

class ServerProgramTest : public EngineTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    EngineTest::TearDown();
  }
  // Starts the program; the port it listens on, or 0.
  uint16_t Start() {
    int out[2];
    if (pipe(out) != 0) return 0;
    std::string program = QUORVEL_SERVER_PROGRAM, config = cfg_;
    std::string a1 = "--config", a3 = "--port", a4 = "0", a5 = "--no-local";
    char* argv[] = {program.data(), a1.data(), config.data(), a3.data(), a4.data(), a5.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execv(program.c_str(), argv);
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char ch;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 30000) == 1 && read(out[0], &ch, 1) == 1) line += ch;
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return 0;
    return uint16_t(std::stoi(line.substr(colon + 1)));
  }
  pid_t pid_ = 0;
};

TEST_F(ServerProgramTest, ServesClientsUntilSigtermThenEndsCleanly) {
  const uint16_t port = Start();
  ASSERT_NE(port, 0);
  {
    TffLegacyTransport transport;
    transport.SetServerName("server@127.0.0.1");
    transport.SetPort(port);
    ASSERT_EQ(transport.Start(), 0);
    TFFRemoteServerEngine remote(nullptr);
    remote.SetTransport(&transport);
    TffClientID client = 0;
    DWORD hash = 0;
    ASSERT_EQ(remote.ClientAdd(client, "", "Admin", "", 5000, hash), 0);
    TffDatabaseID db = 0;
    EXPECT_EQ(remote.DatabaseOpenNoAlias(client, data_, omReadWrite, smShared, 5000, db), 0);
    TffSystemTime t;
    EXPECT_EQ(remote.GetServerSystemTime(t), 0);
    // The program ends with a client still logged in.
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    int status = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    pid_ = 0;
    transport.Stop();
  }
}

}  // namespace
