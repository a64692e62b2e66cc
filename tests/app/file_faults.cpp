/*
 * Replaces six C library file calls for the whole test program. Each wrapper below looks up the
 * next definition of its own name once, with dlsym(RTLD_NEXT), and keeps it. It then asks FailThis
 * whether this call is the one to fail: if so it returns -1 with errno set, otherwise it passes
 * its arguments on unchanged. Arm sets the shared atomic state and Disarm stops the counting, so
 * only calls made between the two are counted. The name given to Arm is kept as a pointer, not
 * copied, and must stay valid while armed.
 */
#include "file_faults.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> failed{false};
std::atomic<int> counted{0};
std::atomic<int> failAt{0};
std::atomic<int> failError{0};
std::atomic<const char*> onlyName{nullptr};

// True when this operation is the one to fail; errno is then set.
bool FailThis(const char* name) {
  if (!armed.load()) return false;
  const char* only = onlyName.load();
  if (only != nullptr && std::strcmp(only, name) != 0) return false;
  // Only matching calls advance the count, and they keep advancing it after the failure, so only
  // one call fails per Arm. With Arm(2, ENOSPC, "pwrite") the first pwrite counts 1 and passes,
  // the second counts 2 and fails, and later ones count on and pass. With failAt 0 the first count
  // is already 1, so no call fails.
  if (++counted != failAt.load()) return false;
  failed = true;
  errno = failError.load();
  return true;
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

namespace file_faults {

void Arm(int at, int error, const char* only) {
  onlyName = only;
  counted = 0;
  failed = false;
  failAt = at;
  failError = error;
  // Set last, so a call that sees armed also sees the count, target and name stored above.
  armed = true;
}

int Disarm() {
  armed = false;
  return counted.load();
}

bool Failed() { return failed.load(); }

}  // namespace file_faults

extern "C" {

int open(const char* path, int flags, ...) {
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  mode_t mode = 0;
  // The mode argument is there only when these flags need one, so it is read only then. O_TMPFILE
  // is compared whole because its value includes another flag's bit.
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, unsigned));
    va_end(ap);
  }
  if (FailThis("open")) return -1;
  return next(path, flags, mode);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (FailThis("pwrite")) return -1;
  return next(fd, buf, count, offset);
}

int ftruncate(int fd, off_t length) noexcept {
  static const auto next = Next<int (*)(int, off_t)>("ftruncate");
  if (FailThis("ftruncate")) return -1;
  return next(fd, length);
}

int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  if (FailThis("fdatasync")) return -1;
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  if (FailThis("rename")) return -1;
  return next(from, to);
}

int unlink(const char* path) noexcept {
  static const auto next = Next<int (*)(const char*)>("unlink");
  if (FailThis("unlink")) return -1;
  return next(path);
}

}  // extern "C"
