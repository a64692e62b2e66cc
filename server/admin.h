// The server program's administration: the lock that keeps one program at
// a time on a configuration folder, and the sub-commands that set up users
// and aliases there while no server runs on it.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

// An exclusive hold on a configuration folder for as long as it lives: the
// server holds it while serving, a sub-command while it changes the
// tables, so that a change never races a running server's own writes (it
// would also go unseen until the next start). Not copyable.
class TServerFolderLock {
 public:
  // Creates the folder (mode 0700) when it is missing.
  // The lock file is `quorvel-server.lock` in it.
  explicit TServerFolderLock(const std::string& folder);
  ~TServerFolderLock();
  TServerFolderLock(const TServerFolderLock&) = delete;
  TServerFolderLock& operator=(const TServerFolderLock&) = delete;
  // False when another program holds the folder or it cannot be locked;
  // Error() then says why in one line.
  bool Held() const noexcept { return fd_ >= 0; }
  const std::string& Error() const noexcept { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Reads a password: from the terminal without echo (asked twice) when
// standard input is one, else one line of standard input. False, with a
// line on `err`, when none came, the two differ or it is empty.
bool ReadNewPassword(const std::string& user, std::ostream& err, std::string& password);

// Runs one sub-command ("user add NAME [--admin] [--read-only]", "user
// passwd NAME", "user remove NAME", "alias add NAME FOLDER", "alias remove
// NAME", "alias list") on the configuration folder `config` (empty: the
// engine's default), with the folder already locked by the caller. Writes
// what it did or why it failed to `out` and `err`; returns the program's
// exit code (0 done, 1 refused or failed, 2 not understood).
int RunAdminCommand(const std::string& config, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

// True when `args` (what follows the options) starts a sub-command.
bool IsAdminCommand(const std::vector<std::string>& args);
