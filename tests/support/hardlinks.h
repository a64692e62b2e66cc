// The kernel's fs.protected_hardlinks, which is the whole machine's: a test
// that has another user link a file he may not write turns it off only
// around that link, and back at once. Tests run side by side in processes
// of their own, so each holds a machine-wide lock from turning it off to
// turning it back: without it, one test's "back" lands between another's
// "off" and its link, and the value it restores may be the other's "off".
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

class ProtectedHardlinks {
 public:
  ProtectedHardlinks() = default;
  ~ProtectedHardlinks() {
    if (lock_ >= 0) Back();
  }
  ProtectedHardlinks(const ProtectedHardlinks&) = delete;
  ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
  // False when the setting cannot be read and written here (a container
  // without root, a read-only /proc): the test is skipped then.
  bool Usable() {
    if (!Hold()) return false;
    const std::string now = Read();
    const bool usable = !now.empty() && Set(now);
    Release();
    return usable;
  }
  // Off until Back (or the end of the object), holding the lock meanwhile.
  bool Off() {
    if (!Hold()) return false;
    was_ = Read();
    return !was_.empty() && Set("0");
  }
  bool Back() {
    const bool ok = was_.empty() || Set(was_);
    Release();
    return ok;
  }
  static constexpr const char* kSetting = "/proc/sys/fs/protected_hardlinks";

 private:
  static constexpr const char* kLockFile = "/tmp/quorvel-protected-hardlinks.lock";
  // Each holder keeps it for one link() call; a minute means a holder died
  // without its process ending, and the test fails rather than wait on.
  bool Hold() {
    if (lock_ >= 0) return true;
    const int fd = ::open(kLockFile, O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() > until) {
        ::close(fd);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lock_ = fd;
    return true;
  }
  void Release() {
    if (lock_ < 0) return;
    ::close(lock_);  // lets go of the lock
    lock_ = -1;
  }
  static std::string Read() {
    std::string value;
    if (FILE* f = std::fopen(kSetting, "r")) {
      char line[16] = {};
      if (std::fgets(line, sizeof line, f)) value = line;
      std::fclose(f);
    }
    return value;
  }
  static bool Set(const std::string& value) {
    FILE* f = std::fopen(kSetting, "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
  }
  std::string was_;
  int lock_ = -1;
};
