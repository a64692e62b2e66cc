// Telling from a test that another thread has got as far as blocking: the
// orders a lock promises can only be checked once every contender waits in
// it, and how long a thread takes to get there on a busy machine is unknown.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

// The kernel's id of the calling thread.
inline pid_t ThisThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether a thread of this process is asleep in the kernel, as one waiting
// for a lock or an event is; false once it has ended.
inline bool ThreadSleeps(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the command name, which is in brackets and may hold
  // spaces of its own.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  return text[close + 2] == 'S';
}
