// One running journal per program folder. The tables' engine keeps a
// folder's blocks in its own cache and recovers the folder's journals when it
// starts, so a second engine on a folder that one already uses would replay
// journals the first is still writing. The main window takes this lock
// before anything of the folder is read or changed, and keeps it until the
// tables are closed.
#pragma once

#include <string>

#include "platform/rtl/sysutils.h"

namespace jr {

// The journal of this folder runs in another process.
class EJournalInUse : public Exception {
 public:
  using Exception::Exception;
};

// The lock file in the program folder.
inline constexpr const char* kFolderLockFile = "quorvel.lock";

class TJournalFolderLock {
 public:
  // Takes the lock on `programFolder` without waiting. Raises EJournalInUse,
  // with a message for the user, when another process holds it. A folder in
  // which the lock file cannot be made (read-only) holds nothing and the
  // start goes on: the tables could not be written there either.
  explicit TJournalFolderLock(const std::string& programFolder);
  ~TJournalFolderLock();
  TJournalFolderLock(const TJournalFolderLock&) = delete;
  TJournalFolderLock& operator=(const TJournalFolderLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the locked descriptor; -1 when nothing is held
};

// The folder as the file system names it (symbolic links resolved), so that
// every path to one folder names one journal; `folder` itself when it
// cannot be resolved.
std::string CanonicalFolder(const std::string& folder);

}  // namespace jr
