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
// fork). False when the port did not arrive within half a minute.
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
  const bool started = poll(&ready, 1, 30000) == 1 && read(fds[0], &port, sizeof port) == ssize_t(sizeof port);
  close(fds[0]);
  return started;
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
