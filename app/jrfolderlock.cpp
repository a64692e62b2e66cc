/*
 * Takes an exclusive flock without waiting on a lock file in the program folder, and holds it
 * through the open descriptor for the object's lifetime. The folder helper resolves links, so that
 * each folder gets one lock.
 */
#include "app/jrfolderlock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <memory>

#include "platform/rtl/files.h"

namespace jr {

TJournalFolderLock::TJournalFolderLock(const std::string& programFolder) {
  const std::string path = IncludeTrailingPathDelimiter(programFolder) + kFolderLockFile;
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, and any failed open leaves
  // fd_ at -1.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // errno is read before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) throw EJournalInUse("Your journal is already open in another Quorvel window.");
    return;  // a file system without locks: as without a lock file
  }
  fd_ = fd;
}

TJournalFolderLock::~TJournalFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the lock
}

std::string CanonicalFolder(const std::string& folder) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder.c_str(), nullptr), &::free);
  return resolved ? IncludeTrailingPathDelimiter(resolved.get()) : folder;
}

}  // namespace jr
