/*
 * Starts other programs from an argument vector through posix_spawnp, and deals with the child in
 * one of three ways. It can reap it on a detached thread, wait for its exit status, or read its
 * standard output from a pipe and then wait. RunProgram sends every start through one runner,
 * guarded by a mutex, that SetProgramRunner can swap. With no runner installed it uses
 * SpawnProgram. ShellOpen converts the target to UTF-8 and hands it to xdg-open, detached.
 */
#include "platform/gui/shellopen.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/rtl/codepage.h"

extern char** environ;

namespace {

// Output beyond this is read and dropped: the programs we ask answer with a
// few lines, and a runaway one must not fill the memory.
constexpr size_t kMaxCapture = 1 << 20;

std::mutex& RunnerLock() {
  static std::mutex m;
  return m;
}

TProgramRunner& Runner() {
  static TProgramRunner r;
  return r;
}

// Retries when a signal interrupts the wait. Gives -1 both when waitpid fails and when the child
// did not exit normally.
Integer WaitExit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The environment with the locale forced to C, for output we parse.
std::vector<std::string> CLocaleEnvironment() {
  std::vector<std::string> env;
  // Every LC_ALL and LANGUAGE entry is dropped, so the LC_ALL=C appended last is the only one the
  // child sees.
  for (char** e = environ; e && *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("LC_ALL=") || v.starts_with("LANGUAGE=")) continue;
    env.emplace_back(v);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// posix_spawn wants a null-terminated array of writable char pointers. These point into `strings`,
// which must outlive the array and must not be resized meanwhile.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  p.reserve(strings.size() + 1);
  for (std::string& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

TRunResult SpawnProgram(const std::vector<std::string>& argv, TRunMode mode) {
  TRunResult result;
  if (argv.empty() || argv[0].empty()) return result;

  int out[2] = {-1, -1};
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 below gives it descriptor 1 without
  // that flag.
  if (mode == TRunMode::Capture && pipe2(out, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out[1] >= 0) posix_spawn_file_actions_adddup2(&actions, out[1], 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // A program that ignores a broken pipe would pass that on to the child.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = argv;
  std::vector<char*> argp = Pointers(args);
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (mode == TRunMode::Capture) {
    env = CLocaleEnvironment();
    envp = Pointers(env);
  }

  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, &attr, argp.data(),
                              mode == TRunMode::Capture ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent's write end is closed before reading; otherwise read would never see end of file
  // once the child exits.
  if (out[1] >= 0) close(out[1]);
  if (rc != 0) {
    if (out[0] >= 0) close(out[0]);
    return result;
  }
  result.started = true;

  switch (mode) {
    case TRunMode::Detach:
      // Reaped in the background so that no zombie stays behind; the opener
      // may run as long as the program it started.
      std::thread([pid] { WaitExit(pid); }).detach();
      result.exitCode = 0;
      break;
    case TRunMode::Wait:
      result.exitCode = WaitExit(pid);
      break;
    case TRunMode::Capture: {
      char buf[4096];
      for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past kMaxCapture the output is still read but not kept, so the child never blocks on a
        // full pipe. With 1 MiB already kept, room is 0 and every further block is dropped.
        const size_t room = kMaxCapture - std::min(kMaxCapture, result.output.size());
        result.output.append(buf, std::min(room, static_cast<size_t>(n)));
      }
      close(out[0]);
      result.exitCode = WaitExit(pid);
      break;
    }
  }
  return result;
}

TRunResult RunProgram(const std::vector<std::string>& argv, TRunMode mode) {
  if (argv.empty()) return TRunResult{};
  // The runner is copied under the lock and called outside it, so a slow runner, or one that calls
  // SetProgramRunner itself, neither holds nor deadlocks the mutex.
  TProgramRunner runner;
  {
    std::lock_guard<std::mutex> l(RunnerLock());
    runner = Runner();
  }
  return runner ? runner(argv, mode) : SpawnProgram(argv, mode);
}

TProgramRunner SetProgramRunner(TProgramRunner runner) {
  std::lock_guard<std::mutex> l(RunnerLock());
  return std::exchange(Runner(), std::move(runner));
}

bool ShellOpen(const std::string& target) {
  if (target.empty() || target[0] == '-') return false;
  return RunProgram({"xdg-open", AnsiToUtf8(target)}, TRunMode::Detach).started;
}
