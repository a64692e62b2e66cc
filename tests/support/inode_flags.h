// The inode flags chattr sets (immutable, append-only), for tests of files
// that no user may remove, root included. Setting them needs root and a
// file system that keeps them (ext4, xfs, btrfs; not tmpfs or overlayfs).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>

// Sets (`on`) or clears `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) on the file
// or folder `path`; false when the file system or the user cannot.
inline bool SetInodeFlag(const std::string& path, unsigned flag, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | flag : flags & ~flag;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// A flag set for one scope: cleared again however the scope ends, so that
// the test's folder can be removed.
class ScopedInodeFlag {
 public:
  ScopedInodeFlag(std::string path, unsigned flag) : path_(std::move(path)), flag_(flag) {
    set_ = SetInodeFlag(path_, flag_, true);
  }
  ~ScopedInodeFlag() { Clear(); }
  ScopedInodeFlag(const ScopedInodeFlag&) = delete;
  ScopedInodeFlag& operator=(const ScopedInodeFlag&) = delete;
  // Whether the flag could be set.
  bool Set() const { return set_; }
  void Clear() {
    if (set_) set_ = !SetInodeFlag(path_, flag_, false);
  }

 private:
  std::string path_;
  unsigned flag_;
  bool set_ = false;
};
