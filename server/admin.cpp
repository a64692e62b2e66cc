#include "server/admin.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "db/server/ffsreng.h"

namespace {

constexpr const char* kLockFile = "quorvel-server.lock";

// Forgets a secret's bytes before its memory goes back.
void Wipe(std::string& s) {
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

bool ReadLine(std::string& line) {
  line.clear();
  if (!std::getline(std::cin, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// One line from the terminal with its echo off; the echo comes back even
// when reading fails.
bool ReadHidden(const std::string& prompt, std::string& line) {
  std::cerr << prompt << std::flush;
  termios before{};
  const bool tty = tcgetattr(STDIN_FILENO, &before) == 0;
  if (tty) {
    termios quiet = before;
    quiet.c_lflag &= tcflag_t(~ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(line);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  std::cerr << '\n';
  return ok;
}

std::string ResultText(TffResult rc, const std::string& user) {
  switch (rc) {
    case ffrcUnknownUser: return "no user \"" + user + "\"";
    case ffrcNameNotUnique: return "user \"" + user + "\" exists already";
    default: return "the user table could not be written (error " + std::to_string(rc) + ")";
  }
}

// The engine over the configuration folder, started for one sub-command
// and shut down after it.
class ConfigEngine {
 public:
  explicit ConfigEngine(const std::string& config) : engine_(nullptr) {
    if (!config.empty()) engine_.SetConfigDir(config);
    engine_.Startup();
  }
  ~ConfigEngine() { engine_.Shutdown(); }
  ConfigEngine(const ConfigEngine&) = delete;
  ConfigEngine& operator=(const ConfigEngine&) = delete;
  TffServerEngine& operator*() { return engine_; }
  TffServerEngine* operator->() { return &engine_; }

 private:
  TffServerEngine engine_;
};

int UserCommand(const std::string& config, const std::vector<std::string>& a, std::ostream& out,
                std::ostream& err) {
  if (a.size() < 3) return 2;
  const std::string& verb = a[1];
  const std::string& name = a[2];
  if (name.empty() || name.size() > 31) {
    err << "quorvel-server: a user name has 1 to 31 characters\n";
    return 1;
  }
  if (verb == "add") {
    bool admin = false, readOnly = false;
    for (size_t i = 3; i < a.size(); ++i) {
      if (a[i] == "--admin") admin = true;
      else if (a[i] == "--read-only") readOnly = true;
      else return 2;
    }
    if (admin && readOnly) {
      err << "quorvel-server: a user is either --admin or --read-only\n";
      return 1;
    }
    const Byte rights = admin ? ffurAll : readOnly ? ffurRead : Byte(ffurRead | ffurInsert | ffurUpdate | ffurDelete);
    ConfigEngine engine(config);
    {
      std::lock_guard g(engine->Configuration().Padlock());
      if (engine->Configuration().UserList().Exists(name)) {
        err << "quorvel-server: " << ResultText(ffrcNameNotUnique, name) << "\n";
        return 1;
      }
    }
    std::string password;
    if (!ReadNewPassword(name, err, password)) return 1;
    const TffResult rc = engine->AddUser(name, "", "", password, rights);
    Wipe(password);
    if (rc != 0) {
      err << "quorvel-server: " << ResultText(rc, name) << "\n";
      return 1;
    }
    out << "added user \"" << name << "\"" << (admin ? " (administrator)" : readOnly ? " (read only)" : "") << "\n";
    return 0;
  }
  if (a.size() != 3) return 2;
  if (verb == "passwd") {
    ConfigEngine engine(config);
    {
      std::lock_guard g(engine->Configuration().Padlock());
      if (!engine->Configuration().UserList().Exists(name)) {
        err << "quorvel-server: " << ResultText(ffrcUnknownUser, name) << "\n";
        return 1;
      }
    }
    std::string password;
    if (!ReadNewPassword(name, err, password)) return 1;
    const TffResult rc = engine->SetUserPassword(name, password);
    Wipe(password);
    if (rc != 0) {
      err << "quorvel-server: " << ResultText(rc, name) << "\n";
      return 1;
    }
    out << "set the password of \"" << name << "\"\n";
    return 0;
  }
  if (verb == "remove") {
    ConfigEngine engine(config);
    if (const TffResult rc = engine->RemoveUser(name)) {
      err << "quorvel-server: " << ResultText(rc, name) << "\n";
      return 1;
    }
    out << "removed user \"" << name << "\"\n";
    if (!engine->HasAdministratorPassword())
      err << "quorvel-server: no administrator has a password now; the server will not start until one has\n";
    return 0;
  }
  return 2;
}

// A folder the server may serve under an alias: an existing folder of the
// server's own user, so that an alias never hands out what the user who
// runs the server could not otherwise reach, or another user's files.
bool CheckAliasFolder(const std::string& folder, std::string& full, std::ostream& err) {
  std::error_code ec;
  full = std::filesystem::canonical(folder, ec).string();
  struct stat st {};
  if (ec || ::stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    err << "quorvel-server: \"" << folder << "\" is no existing folder\n";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    err << "quorvel-server: \"" << full << "\" does not belong to the server's user (uid " << ::geteuid()
        << "); give it to that user first\n";
    return false;
  }
  if (full.size() > 219) {
    err << "quorvel-server: the folder's path is longer than 219 characters\n";
    return false;
  }
  return true;
}

int AliasCommand(const std::string& config, const std::vector<std::string>& a, std::ostream& out,
                 std::ostream& err) {
  if (a.size() == 2 && a[1] == "list") {
    ConfigEngine engine(config);
    TffAliasList& aliases = engine->Configuration().AliasList();
    aliases.BeginRead();
    const std::vector<TffAliasItem> items = aliases.Items();
    aliases.EndRead();
    for (const TffAliasItem& item : items) out << item.Name << "\t" << item.Path << "\n";
    return 0;
  }
  if (a.size() < 3) return 2;
  const std::string& verb = a[1];
  const std::string& name = a[2];
  if (name.empty() || name.size() > 31) {
    err << "quorvel-server: an alias name has 1 to 31 characters\n";
    return 1;
  }
  if (verb == "add" && a.size() == 4) {
    std::string full;
    if (!CheckAliasFolder(a[3], full, err)) return 1;
    ConfigEngine engine(config);
    TffAliasList& aliases = engine->Configuration().AliasList();
    aliases.BeginWrite();
    const bool added = aliases.Insert({name, full, false});
    aliases.EndWrite();
    if (!added) {
      err << "quorvel-server: alias \"" << name << "\" exists already\n";
      return 1;
    }
    if (const TffResult rc = engine->WriteAliases()) {
      err << "quorvel-server: the alias table could not be written (error " << rc << ")\n";
      return 1;
    }
    out << "added alias \"" << name << "\" for " << full << "\n";
    return 0;
  }
  if (verb == "remove" && a.size() == 3) {
    ConfigEngine engine(config);
    TffAliasList& aliases = engine->Configuration().AliasList();
    aliases.BeginWrite();
    const bool removed = aliases.Delete(name);
    aliases.EndWrite();
    if (!removed) {
      err << "quorvel-server: no alias \"" << name << "\"\n";
      return 1;
    }
    if (const TffResult rc = engine->WriteAliases()) {
      err << "quorvel-server: the alias table could not be written (error " << rc << ")\n";
      return 1;
    }
    out << "removed alias \"" << name << "\"\n";
    return 0;
  }
  return 2;
}

}  // namespace

TServerFolderLock::TServerFolderLock(const std::string& folder) {
  // A folder made here holds the users' password hashes: others may not
  // read it. One that exists keeps the mode its owner gave it.
  std::error_code ec;
  if (std::filesystem::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  const std::string path = (std::filesystem::path(folder) / kLockFile).string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? "a server (or another quorvel-server command) is running on " + folder +
                                        "; stop it first"
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
}

TServerFolderLock::~TServerFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // lets go of the lock
}

bool ReadNewPassword(const std::string& user, std::ostream& err, std::string& password) {
  password.clear();
  if (::isatty(STDIN_FILENO)) {
    std::string again;
    if (!ReadHidden("Password for " + user + ": ", password) || !ReadHidden("Again: ", again)) {
      err << "quorvel-server: no password given\n";
      Wipe(password);
      return false;
    }
    const bool same = again == password;
    Wipe(again);
    if (!same) {
      err << "quorvel-server: the two passwords differ\n";
      Wipe(password);
      return false;
    }
  } else if (!ReadLine(password)) {
    err << "quorvel-server: no password on standard input\n";
    return false;
  }
  if (password.empty()) {
    err << "quorvel-server: the password is empty\n";
    return false;
  }
  return true;
}

bool IsAdminCommand(const std::vector<std::string>& args) {
  return !args.empty() && (args[0] == "user" || args[0] == "alias");
}

int RunAdminCommand(const std::string& config, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  if (args.size() >= 2 && args[0] == "user") return UserCommand(config, args, out, err);
  if (args.size() >= 2 && args[0] == "alias") return AliasCommand(config, args, out, err);
  return 2;
}
