// A test's server in another process. By the time a test starts one, its
// process has threads, and a child that only forked would inherit their
// locks in whatever state they were in and could hang on them: so the
// server is this test program started afresh with a filter to one child
// test, which reads what to serve from an environment variable and skips
// when the variable is not set.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "db/remote/ffllengm.h"

// Starts this program again with `variable`=`spec(w)` in its environment,
// where w is the write end of a pipe on which the server sends its port, and
// `filter` as its gtest filter. `pid` is the child's (or -1 when it could not
// fork). False when the port did not arrive within two minutes (a server
// hashes its password and builds its tables first, slow on a loaded machine).
inline bool StartServerChild(const char* variable, const std::function<std::string(int)>& spec, const char* filter,
                             pid_t& pid, uint16_t& port) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(variable) + "=" + spec(fds[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", name = "test_db_remote", filterArg = std::string("--gtest_filter=") + filter;
  char* argv[] = {name.data(), filterArg.data(), nullptr};
  pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    // A test that dies without its tear-down takes its server with it: a
    // server left running would hold the test's output open for good.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  pollfd ready{fds[0], POLLIN, 0};
  const bool started = poll(&ready, 1, 120000) == 1 && read(fds[0], &port, sizeof port) == ssize_t(sizeof port);
  close(fds[0]);
  return started;
}

// A child of this program started afresh (as the server above) that talks
// with the test through two pipes: lines it reports, bytes it is sent.
struct ChildProcess {
  pid_t pid = -1;
  int toChild = -1;    // the test writes here
  int fromChild = -1;  // and reads the child's lines here
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (toChild >= 0) close(toChild);
    if (fromChild >= 0) close(fromChild);
  }
  // One line the child reported, without its end; false when none came
  // within `ms`.
  bool ReadLine(std::string& line, int ms) {
    line.clear();
    for (;;) {
      pollfd ready{fromChild, POLLIN, 0};
      char c;
      if (poll(&ready, 1, ms) != 1 || read(fromChild, &c, 1) != 1) return false;
      if (c == '\n') return true;
      line += c;
    }
  }
  bool Send(char c) { return write(toChild, &c, 1) == 1; }
};

// Starts this program again with `variable`=`spec(in, out)` in its
// environment and `filter` as its gtest filter; the child reads what the
// test sends on `in` and reports on `out`.
inline bool StartChildProcess(const char* variable, const std::function<std::string(int in, int out)>& spec,
                              const char* filter, ChildProcess& child) {
  int down[2], up[2];
  if (pipe(down) != 0) return false;
  if (pipe(up) != 0) {
    close(down[0]);
    close(down[1]);
    return false;
  }
  // The test's own ends stay out of every child.
  fcntl(down[1], F_SETFD, FD_CLOEXEC);
  fcntl(up[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(variable) + "=" + spec(down[0], up[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", name = "test_db_remote", filterArg = std::string("--gtest_filter=") + filter;
  char* argv[] = {name.data(), filterArg.data(), nullptr};
  child.pid = fork();
  if (child.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  close(down[0]);
  close(up[1]);
  child.toChild = down[1];
  child.fromChild = up[0];
  return child.pid > 0;
}

// Kills and reaps the server child, if one was started.
inline void StopServerChild(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = 0;
}

// In the child: the '|'-separated parts of `variable`'s value; empty when
// the variable is not set (the child test then skips).
inline std::vector<std::string> ServerChildSpec(const char* variable) {
  const char* spec = std::getenv(variable);
  std::vector<std::string> part;
  if (!spec) return part;
  const std::string s(spec);
  for (size_t at = 0;;) {
    const size_t bar = s.find('|', at);
    part.push_back(s.substr(at, bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  return part;
}

// In the child: serves `engine` through `listener` (set up by the caller
// but for its port, which is chosen free), sends the port to `pipeOut` and
// serves until killed. Returns only when it could not serve: 8 when the
// listener did not start, 9 when the port could not be sent.
inline int ServeOnFreePort(TffBaseServerEngine& engine, TffListeningTransport& listener, int pipeOut) {
  listener.SetPort(0);
  TffEngineManager manager(engine);
  manager.Serve(listener);
  if (listener.Start() != 0) return 8;
  const uint16_t port = listener.Port();
  if (write(pipeOut, &port, sizeof port) != sizeof port) return 9;
  for (;;) pause();
}
