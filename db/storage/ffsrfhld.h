// A process's hold on a folder against the engines of other processes.
//
// Each engine keeps a folder's blocks in its own cache and replays the
// folder's journals when it first opens it, so a second process's engine on
// the same folder would replay journals the first is still writing and
// overwrite its blocks. The journal and the database server both reach
// their folders through the engine, so the engine holds every folder it
// writes: its configuration folder while it lives, and each database folder
// while it is open. Whichever process comes first keeps the folder; the
// other is refused with a sentence that names it.
//
// The hold is an exclusive flock on the folder itself (no file is made in
// it), so the system lets go of it when its process ends however it ends:
// a dead process never blocks. Within one process the engines share one
// hold per folder, counted, so that several engines and tables of one
// program work on a folder together as before.
#pragma once

#include <string>

#include "db/base/ffllexcp.h"

// Another process holds the folder. The message names it.
class EffFolderInUse : public EffServerException {
 public:
  explicit EffFolderInUse(const std::string& folder);
  const std::string& Folder() const noexcept { return folder_; }

 private:
  std::string folder_;
};

class TffFolderHold {
 public:
  // Holds `folder` for this process; raises EffFolderInUse when another
  // process holds it. A folder that cannot be opened (missing, no access)
  // or whose file system keeps no locks is not held: there the engine's
  // own opens answer as before.
  explicit TffFolderHold(const std::string& folder);
  ~TffFolderHold();
  TffFolderHold(const TffFolderHold&) = delete;
  TffFolderHold& operator=(const TffFolderHold&) = delete;

  bool Held() const noexcept { return held_; }

 private:
  // The folder's identity on disk (device, inode): every path to one folder
  // (links, "..", another case) names one hold.
  unsigned long long dev_ = 0, ino_ = 0;
  unsigned generation_ = 0;  // the registry's generation when taken
  bool held_ = false;
};

// The result code an engine operation answers for a folder held by another
// process ("File is locked.").
inline constexpr Integer ffrcFolderInUse = 10245;
