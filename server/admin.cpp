/*
 * Implements the administration sub-commands on a configuration folder, the exclusive lock that
 * guards it, and helpers for passwords, default paths, file modes and printable text.
 * RunAdminCommand hands a command to UserCommand, AliasCommand or TableCommand by its first word.
 * Each of these splits its words with SplitArguments and opens a ConfigEngine: read-only for the
 * two lists, started otherwise. It then changes or reads the user or alias list under that list's
 * lock and writes the change back through the engine. New passwords come from ReadNewPassword and
 * are wiped with Wipe right after the engine takes them.
 */
#include "server/admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "db/remote/fflllsrv.h"
#include "db/server/ffsrafld.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"

namespace {

// Only the flock on this file is the hold; its contents are never read or written.
constexpr const char* kLockFile = "quorvel-server.lock";

// Forgets a secret's bytes before its memory goes back.
void Wipe(std::string& s) {
  // Overwrites every character first, since clear alone only sets the size to zero and need not
  // erase the buffer's bytes.
  std::fill(s.begin(), s.end(), '\0');
  s.clear();
}

// Drops one trailing '\r', so a CRLF line piped in does not keep it in a password. False at end of
// input; an empty line gives true and an empty string.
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
  // tcgetattr fails when standard input is no terminal; the echo is then left as it is.
  const bool tty = tcgetattr(STDIN_FILENO, &before) == 0;
  if (tty) {
    termios quiet = before;
    quiet.c_lflag &= tcflag_t(~ECHO);
    // TCSAFLUSH also discards input typed before the echo went off.
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  const bool ok = ReadLine(line);
  if (tty) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
  // The Enter key was not echoed, so this ends the prompt's line.
  std::cerr << '\n';
  return ok;
}

// Two codes get their own wording; any other code is shown as its number, e.g. ffrcUnknownUser for
// "bob" gives: no user "bob".
std::string ResultText(TffResult rc, const std::string& user) {
  switch (rc) {
    case ffrcUnknownUser: return "no user \"" + user + "\"";
    case ffrcNameNotUnique: return "user \"" + user + "\" exists already";
    default: return "the user table could not be written (error " + std::to_string(rc) + ")";
  }
}

// The engine over the configuration folder for one sub-command. One that
// changes the folder is started (its journals recovered) and shut down
// after it; one that only reads is pinned read-only and never started, so
// that it writes, replays and holds nothing while a server runs there.
class ConfigEngine {
 public:
  // started_ is set only after Startup returns, so the destructor shuts down only an engine that
  // was started; a read-only one just loads the configuration.
  ConfigEngine(const std::string& config, bool readOnly) : engine_(nullptr) {
    engine_.SetConfigDir(config);
    if (readOnly) {
      engine_.SetIsReadOnly(true);
      engine_.LoadConfiguration();
    } else {
      engine_.Startup();
      started_ = true;
    }
  }
  ~ConfigEngine() {
    if (started_) engine_.Shutdown();
  }
  ConfigEngine(const ConfigEngine&) = delete;
  ConfigEngine& operator=(const ConfigEngine&) = delete;
  // Pointer-like access to the engine, which lives exactly as long as this object.
  TffServerEngine& operator*() { return engine_; }
  TffServerEngine* operator->() { return &engine_; }

 private:
  TffServerEngine engine_;
  bool started_ = false;
};

// A sub-command's words after its verb: the options (words starting with
// '-') and the other words in order. "--" ends the options: every word
// after it is taken as it is. False when an option is not one of `known`.
bool SplitArguments(const std::vector<std::string>& a, size_t from, const std::vector<std::string>& known,
                    std::vector<std::string>& options, std::vector<std::string>& words) {
  // Example: a = {"user","add","--admin","--","-x"}, from 2, known {"--admin"}: options
  // {"--admin"}, words {"-x"}. A lone "-" counts as an option. Results are appended, not cleared.
  bool optionsEnded = false;
  for (size_t i = from; i < a.size(); ++i) {
    if (!optionsEnded && a[i] == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && !a[i].empty() && a[i][0] == '-') {
      if (std::find(known.begin(), known.end(), a[i]) == known.end()) return false;
      options.push_back(a[i]);
    } else {
      words.push_back(a[i]);
    }
  }
  return true;
}

bool Has(const std::vector<std::string>& options, const char* option) {
  return std::find(options.begin(), options.end(), option) != options.end();
}

int UserCommand(const std::string& config, const std::vector<std::string>& a, std::ostream& out,
                std::ostream& err) {
  // RunAdminCommand calls this only with at least two words, so a[1] exists.
  const std::string& verb = a[1];
  if (verb == "list") {
    if (a.size() != 2) return 2;
    ConfigEngine engine(config, true);
    // The padlock is held for the whole loop, so the list cannot change while it is printed.
    std::lock_guard g(engine->Configuration().Padlock());
    const TffUserList& users = engine->Configuration().UserList();
    for (Integer i = 0; i < users.Count(); ++i) {
      const TffUserItem& u = users.Item(i);
      out << Printable(u.UserID) << "\t" << ffRightsText(u.Rights) << (u.PasswordHash.empty() ? "\tno password" : "")
          << "\n";
    }
    return 0;
  }
  std::vector<std::string> options, words;
  // Only "add" knows options; any option given to passwd or remove fails. Each of these verbs
  // takes exactly one name.
  if (!SplitArguments(a, 2, verb == "add" ? std::vector<std::string>{"--admin", "--read-only"}
                                          : std::vector<std::string>{},
                      options, words) ||
      words.size() != 1) {
    return 2;
  }
  const std::string& name = words[0];
  // Checked for every verb before the engine is opened, so a bad name never starts it.
  if (name.empty() || name.size() > 31) {
    err << "quorvel-server: a user name has 1 to 31 characters\n";
    return 1;
  }
  if (verb == "add") {
    // Such a name is an option forgotten its name ("user add --admin"), or
    // one that every later command would take for an option.
    if (name[0] == '-') {
      err << "quorvel-server: a user name may not start with '-'\n";
      return 1;
    }
    if (ffHasControlChar(name)) {
      err << "quorvel-server: a user name may not hold control characters (such as a newline or a tab)\n";
      return 1;
    }
    const bool admin = Has(options, "--admin"), readOnly = Has(options, "--read-only");
    if (admin && readOnly) {
      err << "quorvel-server: a user is either --admin or --read-only\n";
      return 1;
    }
    // Neither option gives read, insert, update and delete, but not ffurAll.
    const Byte rights = admin ? ffurAll : readOnly ? ffurRead : Byte(ffurRead | ffurInsert | ffurUpdate | ffurDelete);
    ConfigEngine engine(config, false);
    {
      // The name is checked before the password prompt, so a duplicate is refused without asking.
      // The block releases the padlock before the prompt and before AddUser.
      std::lock_guard g(engine->Configuration().Padlock());
      if (engine->Configuration().UserList().Exists(name)) {
        err << "quorvel-server: " << ResultText(ffrcNameNotUnique, name) << "\n";
        return 1;
      }
    }
    std::string password;
    if (!ReadNewPassword(name, err, password)) return 1;
    const TffResult rc = engine->AddUser(name, "", "", password, rights);
    // Wiped whatever AddUser returned, before the result is looked at.
    Wipe(password);
    if (rc != 0) {
      err << "quorvel-server: " << ResultText(rc, name) << "\n";
      return 1;
    }
    out << "added user \"" << name << "\"" << (admin ? " (administrator)" : readOnly ? " (read only)" : "") << "\n";
    return 0;
  }
  if (verb == "passwd") {
    ConfigEngine engine(config, false);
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
    ConfigEngine engine(config, false);
    // ffrcNoRights is reported as removing the last administrator with a password.
    if (const TffResult rc = engine->RemoveUser(name)) {
      if (rc == ffrcNoRights) {
        err << "quorvel-server: \"" << name << "\" is the last administrator with a password; give another "
            << "administrator a password first (quorvel-server --config " << config << " user add NAME --admin)\n";
      } else {
        err << "quorvel-server: " << ResultText(rc, name) << "\n";
      }
      return 1;
    }
    out << "removed user \"" << name << "\"\n";
    // The removal stands and the exit code stays 0; the advice only follows on the error stream.
    if (!engine->HasAdministratorPassword())
      err << "quorvel-server: " << NoAdministratorAdvice(*engine, config) << "\n";
    return 0;
  }
  return 2;
}

int AliasCommand(const std::string& config, const std::vector<std::string>& a, std::ostream& out,
                 std::ostream& err) {
  // The items are copied under the read lock, and the lock is released before any output is
  // written.
  if (a.size() == 2 && a[1] == "list") {
    ConfigEngine engine(config, true);
    TffAliasList& aliases = engine->Configuration().AliasList();
    aliases.BeginRead();
    const std::vector<TffAliasItem> items = aliases.Items();
    aliases.EndRead();
    for (const TffAliasItem& item : items)
      out << Printable(item.Name) << "\t" << Printable(item.Path) << "\n";
    return 0;
  }
  const std::string& verb = a[1];
  std::vector<std::string> options, words;
  // words.empty() guards words[0]. The word count each verb needs is checked below; any other
  // count falls through to 2.
  if (!SplitArguments(a, 2, {}, options, words) || words.empty()) return 2;
  const std::string& name = words[0];
  if (name.empty() || name.size() > 31) {
    err << "quorvel-server: an alias name has 1 to 31 characters\n";
    return 1;
  }
  if (verb == "add" && words.size() == 2) {
    if (ffHasControlChar(name)) {
      err << "quorvel-server: an alias name may not hold control characters (such as a newline or a tab)\n";
      return 1;
    }
    ConfigEngine engine(config, false);
    TffAliasList& aliases = engine->Configuration().AliasList();
    aliases.BeginRead();
    // The read lock is released before the folder check; Insert's own false below still catches a
    // name that appeared in between.
    const bool exists = aliases.Exists(name);
    aliases.EndRead();
    if (exists) {
      err << "quorvel-server: alias \"" << name << "\" exists already\n";
      return 1;
    }
    // The folder checked and returned here (check.folder), not the typed words[1], is what the
    // alias stores.
    const TffAliasFolderCheck check = ffCheckAliasFolder(words[1], config);
    if (check.result != 0) {
      err << "quorvel-server: " << check.message << "\n";
      return 1;
    }
    const std::string& full = check.folder;
    aliases.BeginWrite();
    const bool added = aliases.Insert({name, full, false, check.id});
    aliases.EndWrite();
    if (!added) {
      err << "quorvel-server: alias \"" << name << "\" exists already\n";
      return 1;
    }
    // The list was changed in memory first; a failed write still makes the command exit with 1.
    if (const TffResult rc = engine->WriteAliases()) {
      err << "quorvel-server: the alias table could not be written (error " << rc << ")\n";
      return 1;
    }
    out << "added alias \"" << name << "\" for " << full << "\n";
    // Warnings come only after success and do not change the exit code 0.
    for (const std::string& warning : ffAliasFolderWarnings(full))
      err << "quorvel-server: warning: " << warning << "\n";
    return 0;
  }
  if (verb == "remove" && words.size() == 1) {
    ConfigEngine engine(config, false);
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
  // read it, from its making on. Its mode given afterwards by its path
  // would fall on whatever one who may write the folder above had put
  // under that name by then (a link to any folder, which root would make
  // his own's private). One that exists keeps the mode its owner gave it.
  std::error_code ec;
  const std::filesystem::path made(ExcludeTrailingPathDelimiter(folder));
  // Errors of both calls are ignored: the open below fails and reports a folder that still is not
  // there.
  if (made.has_parent_path()) std::filesystem::create_directories(made.parent_path(), ec);
  ::mkdir(made.c_str(), 0700);
  const std::string path = (std::filesystem::path(folder) / kLockFile).string();
  // O_NOFOLLOW makes the open fail when a symbolic link stands in the lock file's place, rather
  // than creating or locking the link's target.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error_ = "cannot open " + path + ": " + std::strerror(errno);
    return;
  }
  // LOCK_NB fails at once instead of waiting; EWOULDBLOCK means another open of the file holds the
  // lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error_ = errno == EWOULDBLOCK ? "a server (or another quorvel-server command) is running on " + folder +
                                        "; stop it first"
                                  : "cannot lock " + path + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  // fd_ is set only here, so Held() is false after any failure above.
  fd_ = fd;
}

TServerFolderLock::~TServerFolderLock() {
  if (fd_ >= 0) ::close(fd_);  // lets go of the lock
}

bool ReadNewPassword(const std::string& user, std::ostream& err, std::string& password) {
  password.clear();
  // Only a terminal is asked twice; standard input that is no terminal gives one line without
  // confirmation.
  if (::isatty(STDIN_FILENO)) {
    std::string again;
    if (!ReadHidden("Password for " + user + ": ", password) || !ReadHidden("Again: ", again)) {
      err << "quorvel-server: no password given\n";
      Wipe(password);
      return false;
    }
    // Compared before `again` is wiped; `password` is wiped on every refusal that follows.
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
  // A client sends it before its log-in, when no message may be longer.
  if (password.size() > TffListeningTransport::kMaxPreLoginMessage) {
    err << "quorvel-server: the password is longer than " << TffListeningTransport::kMaxPreLoginMessage
        << " bytes\n";
    Wipe(password);
    return false;
  }
  return true;
}

std::string DefaultConfigFolder() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute $XDG_CONFIG_HOME counts, as the base directory rules
  // say: a relative one would move with the current folder.
  const std::string base = config && *config == '/' ? std::string(config)
                                                     : IncludeTrailingPathDelimiter(HomeFolder()) + ".config";
  return IncludeTrailingPathDelimiter(base) + "quorvel-server";
}

std::string NoAdministratorAdvice(TffServerEngine& engine, const std::string& config) {
  // Names the first administrator the engine lists when there are any.
  const std::vector<std::string> admins = engine.Administrators();
  if (admins.empty()) {
    return "no user is an administrator; make one with: quorvel-server --config " + config +
           " user add NAME --admin";
  }
  return "no administrator has a password; set one with: quorvel-server --config " + config + " user passwd " +
         admins.front();
}

void MakeConfigFilesPrivate(const std::string& folder) {
  // O_DIRECTORY makes a path that is not a folder fail; a missing folder returns quietly.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  DIR* d = ::fdopendir(dir);
  if (!d) {
    ::close(dir);
    return;
  }
  // "." and ".." are folders, so the S_ISREG test skips them.
  while (const dirent* e = ::readdir(d)) {
    // Opened without following a link, so that a link planted in the
    // folder never makes another file private (or ours).
    const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Only files of the effective user with group or other bits; e.g. 0644 becomes 0600 and 0755
    // becomes 0700. The mask also drops the setuid, setgid and sticky bits.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
      ::fchmod(fd, st.st_mode & 0700);
    ::close(fd);
  }
  ::closedir(d);  // closes `dir` too
}

std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Example: a tab becomes "\x09" and a backslash "\x5c". Escaping the backslash too means that
    // printed text like "\x09" cannot pass for an escaped tab.
    if (c == '\\' || ffHasControlChar(std::string_view(&c, 1))) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// "table accept ALIAS TABLE": the table's files, put back from a backup on
// purpose, are taken as the state of the alias's folder from now on.
int TableCommand(const std::string& config, const std::vector<std::string>& a, std::ostream& out,
                 std::ostream& err) {
  std::vector<std::string> options, words;
  // RunAdminCommand guarantees a[1]; only "accept" with exactly an alias and a table name is
  // understood.
  if (a[1] != "accept" || !SplitArguments(a, 2, {}, options, words) || words.size() != 2) return 2;
  const std::string& alias = words[0];
  const std::string& table = words[1];
  ConfigEngine engine(config, false);
  TffAliasList& aliases = engine->Configuration().AliasList();
  aliases.BeginRead();
  const TffAliasItem* item = aliases.Find(alias);
  // The path is copied while the read lock is held, because item points into the list. An empty
  // path is reported as a missing alias.
  const std::string folder = item ? item->Path : std::string();
  aliases.EndRead();
  if (folder.empty()) {
    err << "quorvel-server: no alias \"" << Printable(alias) << "\"\n";
    return 1;
  }
  if (const TffResult rc = engine->AcceptRestoredTable(folder, table)) {
    const std::string words = ffTakeResultText(rc);
    // The engine's text for the code when it has one, else the number; escaped, since it may hold
    // the table's name.
    err << "quorvel-server: " << Printable(words.empty() ? "error " + std::to_string(rc) : words) << "\n";
    return 1;
  }
  out << "accepted table \"" << Printable(table) << "\" of alias \"" << Printable(alias)
      << "\" as it is now: its folder records this state from now on\n";
  return 0;
}

bool IsReadOnlyCommand(const std::vector<std::string>& args) {
  // Exactly two words: "user list" with anything after it is not read-only and takes the lock.
  return args.size() == 2 && (args[0] == "user" || args[0] == "alias") && args[1] == "list";
}

bool IsAdminCommand(const std::vector<std::string>& args) {
  // Only the first word is checked; RunAdminCommand and the commands judge the rest.
  return !args.empty() && (args[0] == "user" || args[0] == "alias" || args[0] == "table");
}

int RunAdminCommand(const std::string& config, const std::vector<std::string>& args, std::ostream& out,
                    std::ostream& err) {
  // Each command needs a verb in args[1]; a single word gives 2, which main turns into the usage
  // line.
  if (args.size() >= 2 && args[0] == "user") return UserCommand(config, args, out, err);
  if (args.size() >= 2 && args[0] == "alias") return AliasCommand(config, args, out, err);
  if (args.size() >= 2 && args[0] == "table") return TableCommand(config, args, out, err);
  return 2;
}
