// The server program run as its users run it: a sub-command with its
// standard input, or the server itself until it is stopped; and a remote
// engine logged in to it. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"

struct ProgramRun {
  int status = -1;  // the exit code; -1 when it did not end in time or was killed
  std::string out, err;
};

namespace server_program {

inline std::vector<char*> Argv(const std::string& program, std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Waits up to `ms` for `pid` to end; its exit code, or -1 (killed then).
inline int Reap(pid_t pid, int ms) {
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace server_program

// Runs `quorvel-server args...` with `input` on its standard input (a pipe,
// not a terminal) and `env` added to its environment; waits up to
// `timeoutMs` for it to end.
inline ProgramRun RunServerProgram(std::vector<std::string> args, const std::string& input,
                                   const std::vector<std::string>& env = {}, int timeoutMs = 120000) {
  ProgramRun run;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return run;
  const std::string program = QUORVEL_SERVER_PROGRAM;
  std::vector<char*> argv = server_program::Argv(program, args);
  std::vector<std::string> envs = env;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (auto& e : envs) putenv(e.data());
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) {
    [[maybe_unused]] const ssize_t n = write(in[1], input.data(), input.size());
  }
  close(in[1]);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || poll(p, 2, int(left.count())) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[512];
      const ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        p[i].fd = -1;
        --open;
      } else {
        (i == 0 ? run.out : run.err).append(buf, size_t(n));
      }
    }
  }
  close(out[0]);
  close(err[0]);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  run.status = server_program::Reap(pid, int(std::max<long>(left.count(), 1000)));
  return run;
}

// The server program serving until Stop (or the end of the test).
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts `quorvel-server args...` (with `env` added to its environment);
  // the port it listens on, or 0 when it did not say within two minutes
  // (it hashes nothing but may recover its tables first, slow on a busy
  // machine).
  // Its standard error goes to `errFile` when one is given. `inChild`, when
  // given, runs in the child before the program starts (to set up what the
  // program should find); when it answers false the child ends with 125.
  uint16_t Start(std::vector<std::string> args, const std::vector<std::string>& env = {},
                 const std::string& errFile = "", const std::function<bool()>& inChild = {}) {
    int out[2];
    if (pipe(out) != 0) return 0;
    const std::string program = QUORVEL_SERVER_PROGRAM;
    std::vector<char*> argv = server_program::Argv(program, args);
    std::vector<std::string> envs = env;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (!errFile.empty()) {
        const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (err < 0) _exit(126);
        dup2(err, 2);
      }
      for (auto& e : envs) putenv(e.data());
      if (inChild && !inChild()) _exit(125);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char ch;
    while (line.find('\n') == std::string::npos && poll(&p, 1, 120000) == 1 && read(out[0], &ch, 1) == 1) line += ch;
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) return 0;
    return uint16_t(std::stoi(line.substr(colon + 1)));
  }
  // SIGTERM, then its exit code (-1 when it did not end within 30 s).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    const int rc = server_program::Reap(pid_, 30000);
    pid_ = 0;
    return rc;
  }
  pid_t Pid() const noexcept { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A remote engine logging in over TCP on the loopback; `rc` is the log-in's
// result. The transport stops with it.
struct RemoteLogin {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  TffResult rc = -1;
  RemoteLogin(uint16_t port, const std::string& user, const std::string& password, DWORD timeoutMs = 60000) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("server@127.0.0.1");
    transport.SetPort(port);
    if (transport.Start() != 0) return;
    engine.SetTransport(&transport);
    DWORD hash = 0;
    rc = engine.ClientAdd(client, "", user, password, timeoutMs, hash);
  }
  ~RemoteLogin() { transport.Stop(); }
  RemoteLogin(const RemoteLogin&) = delete;
  RemoteLogin& operator=(const RemoteLogin&) = delete;
};
