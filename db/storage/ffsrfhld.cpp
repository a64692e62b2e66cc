#include "db/storage/ffsrfhld.h"

#include "platform/rtl/files.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <map>
#include <mutex>
#include <utility>

namespace {

// The storage error that the result-code conversion turns into "File is
// locked."
constexpr Integer kFolderInUseError = 189;

struct Entry {
  int fd = -1;     // the locked descriptor of the folder
  unsigned count = 0;  // holds of this process on it; > 0 while listed
};

// The folders this process holds. A child made by fork is another process:
// it starts with none (its copies of the descriptors are closed), so that
// it never keeps its parent's folders held after the parent lets go of
// them, and holds left over in its copied memory let go of nothing.
struct Registry {
  std::mutex mutex;
  std::map<std::pair<unsigned long long, unsigned long long>, Entry> held;
  unsigned generation = 0;

  Registry() {
    pthread_atfork([] { Get().mutex.lock(); }, [] { Get().mutex.unlock(); },
                   [] {
                     Registry& r = Get();
                     for (auto& [key, entry] : r.held) ::close(entry.fd);
                     r.held.clear();
                     ++r.generation;
                     r.mutex.unlock();
                   });
  }
  static Registry& Get() {
    // Lives to the end of the process: holds of static engines let go
    // during exit.
    static Registry* registry = new Registry;
    return *registry;
  }
};

}  // namespace

EffFolderInUse::EffFolderInUse(const std::string& folder)
    : EffServerException("\"" + folder +
                             "\" is in use by another program (a Quorvel journal or database server); "
                             "close that program first, or choose another folder",
                         kFolderInUseError),
      folder_(folder) {}

TffFolderHold::TffFolderHold(const std::string& folder) {
  const int fd = OpenFolderFd(folder);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const std::pair<unsigned long long, unsigned long long> key{st.st_dev, st.st_ino};
  Registry& r = Registry::Get();
  std::lock_guard g(r.mutex);
  auto it = r.held.find(key);
  if (it != r.held.end()) {
    ::close(fd);
    ++it->second.count;
  } else {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      if (err == EWOULDBLOCK) throw EffFolderInUse(folder);
      return;  // a file system without locks: as before there were any
    }
    r.held.emplace(key, Entry{fd, 1});
  }
  dev_ = key.first;
  ino_ = key.second;
  generation_ = r.generation;
  held_ = true;
}

TffFolderHold::~TffFolderHold() {
  if (!held_) return;
  Registry& r = Registry::Get();
  std::lock_guard g(r.mutex);
  if (generation_ != r.generation) return;  // taken by the parent of this process
  auto it = r.held.find({dev_, ino_});
  assert(it != r.held.end() && it->second.count > 0);
  if (it == r.held.end()) return;
  if (--it->second.count == 0) {
    ::close(it->second.fd);  // lets go of the lock
    r.held.erase(it);
  }
}
