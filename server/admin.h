// The server program's administration: the lock that keeps one program at
// a time on a configuration folder, and the sub-commands that set up users
// and aliases there while no server runs on it.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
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

class TffServerEngine;

// The server's own configuration folder when none is given:
// $XDG_CONFIG_HOME/quorvel-server, else ~/.config/quorvel-server. Never the
// journal's program folder: the two programs never share a folder.
std::string DefaultConfigFolder();

// One line saying how to give the server an administrator with a password:
// the password of an existing administrator, else a new administrator.
std::string NoAdministratorAdvice(TffServerEngine& engine, const std::string& config);

// Takes the group's and others' bits off the regular files of the server's
// user directly in `folder`: the users table holds password hashes, and
// tables made before were readable by everyone in a folder open to others.
void MakeConfigFilesPrivate(const std::string& folder);

// Runs one sub-command ("user add [--admin] [--read-only] NAME", "user
// passwd NAME", "user remove NAME", "user list", "alias add NAME FOLDER",
// "alias remove NAME", "alias list"; "--" ends a command's options) on the
// configuration folder `config`. The caller holds the folder's lock for
// every command but the lists (IsReadOnlyCommand), which only read and
// run beside a server. Writes what it did or why it failed to `out` and
// `err`; returns the program's exit code (0 done, 1 refused or failed, 2
// not understood). Raises EffFolderInUse when another program's engine
// holds the folder.
int RunAdminCommand(const std::string& config, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err);

// `text` (a name, a folder, a log line) as the server prints it: control
// characters, which older configurations and clients' names may hold, and
// the backslash as \xNN, so that one entry is always one line and nothing
// reaches a terminal as a command.
std::string Printable(std::string_view text);

// True when `args` (what follows the options) starts a sub-command.
bool IsAdminCommand(const std::vector<std::string>& args);
// True for the sub-commands that only read the configuration.
bool IsReadOnlyCommand(const std::vector<std::string>& args);
