// quorvel-server: serves a database engine to remote clients over TCP and
// the local socket until SIGTERM or SIGINT, then shuts the engine down; or,
// given a sub-command, sets up the users and aliases of its configuration
// folder while no server runs on it. `quorvel-server --help` tells how.
//
// Every log-in is checked against the configuration's users, and a server
// whose configuration gives no administrator a password does not start:
// anyone who can reach the port could otherwise open any folder the
// server's user can.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/base/fflllog.h"
#include "db/remote/ffllengm.h"
#include "db/remote/fflllsrv.h"
#include "db/remote/ffllwsck.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"
#include "server/admin.h"

namespace {

constexpr const char* kHelp = R"(usage: quorvel-server [OPTIONS]                  serve until SIGTERM or Ctrl+C
       quorvel-server [--config DIR] COMMAND      set up users and aliases, accept a restored table

Serves the database engine to database clients (programs built on the
client library) on this and other machines; the journal keeps to its own
engine. Every log-in needs a user name and password of the server's
configuration; the server does not start until an administrator has a
password. The files it makes are its user's alone (mode 0600).

Options:
  --config DIR   the folder of the server's users and aliases, its own (made
                 with mode 0700; default $XDG_CONFIG_HOME/quorvel-server, else
                 ~/.config/quorvel-server). Never the journal's program folder:
                 the server and a journal never work on one folder at once
                   quorvel-server --config /srv/quorvel
  --address ADDR the address to listen on (default 127.0.0.1: this machine
                 only; 0.0.0.0: every network)
                   quorvel-server --address 192.168.1.10
  --port N       the TCP port (default 25955; 0: any free port); clients
                 name another port in FF2.INI as ServerName=name@host:N
                   quorvel-server --port 26000
  --no-local     no local socket, TCP only (the local socket lives in
                 $XDG_RUNTIME_DIR/quorvel, else in /tmp/quorvel-UID)
                   quorvel-server --no-local
  --max-waiting-logins N
                 at most N log-ins wait for their password check at once;
                 more are answered "server busy" (default 64)
                   quorvel-server --max-waiting-logins 128
  --login-timeout S
                 a connection that has not logged in S seconds after it
                 connected is closed, unless its password is being checked
                 right then (default 30)
                   quorvel-server --login-timeout 10
  --help         this text

Commands (the lists also while a server runs on the folder, the others
only while none does; passwords are read from the terminal without echo, or
as one line of standard input; "--" ends a command's options):
  user add [--admin] [--read-only] NAME
                 adds a user (the name may not start with '-'): --admin may
                 do everything, open any folder but the configuration folder
                 by its path and change aliases; --read-only may only read;
                 others read and write the folders of aliases
                   quorvel-server --config /srv/quorvel user add alice
  user passwd NAME
                 sets a user's password (the built-in administrator is Admin)
                   quorvel-server --config /srv/quorvel user passwd Admin
  user remove NAME
                 removes a user, but never the last administrator with a
                 password
                   quorvel-server --config /srv/quorvel user remove alice
  user list      one line per user: its name, a tab, its rights (and "no
                 password" after another tab for a user without one)
                   quorvel-server --config /srv/quorvel user list
  alias add NAME FOLDER
                 serves FOLDER (an existing folder of the server's user,
                 outside the configuration folder) as the database NAME,
                 pinned to that folder: one put in its place is refused;
                 warns of folders other users may write to
                   quorvel-server --config /srv/quorvel alias add Shared /srv/shared
  alias remove NAME
                   quorvel-server --config /srv/quorvel alias remove Shared
  alias list     one line per alias: its name, a tab, its folder
                   quorvel-server --config /srv/quorvel alias list
  table accept ALIAS TABLE
                 keeps a table whose files were put back from a backup on
                 purpose: its folder records their state from now on, and
                 the table opens again (the server must be stopped)
                   quorvel-server --config /srv/quorvel table accept Shared Pages
)";

int Usage() {
  std::fprintf(stderr, "usage: quorvel-server [--config DIR] [--address ADDR] [--port N] [--no-local] "
                       "[--max-waiting-logins N] [--login-timeout S] [COMMAND]; quorvel-server --help tells more\n");
  return 2;
}

bool ParseNumber(const char* text, long low, long high, long& value) {
  char* end = nullptr;
  value = std::strtol(text, &end, 10);
  return *text && !*end && value >= low && value <= high;
}

// One line of the server's log on the standard error, with the time.
void LogLine(const std::string& line) {
  char when[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s quorvel-server: %s\n", when, line.c_str());
}

// The engine's errors as lines of the server's log: a table it cannot open,
// write or make says so with the file and the reason (a folder the service
// may not write, for one), where the client only gets a result code. Their
// texts may hold names a client sent: escaped, so that none forges a line.
class TServerLog : public TffBaseLog {
 public:
  TServerLog() : TffBaseLog(nullptr) {}
  void WriteString(const std::string& s) override { LogLine(Printable(s)); }
  void WriteStringFmt(const std::string& fmt, const TffArgs& args) override { WriteString(Format(fmt, args)); }
  void WriteStrings(const std::vector<std::string>& lines) override {
    for (const std::string& line : lines) WriteString(line);
  }
};

// Descriptors the server uses beside its connections: table files, the
// configuration, the log.
constexpr rlim_t kOtherDescriptors = 1024;

// Lets the server use as many descriptors as `need`, raising its soft limit
// to its hard one when it is lower; returns the limit in force.
rlim_t RaiseDescriptorLimit(rlim_t need) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return need;
  if (limit.rlim_cur >= need || limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  const rlim_t soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_max : soft;
}

}  // namespace

int main(int argc, char** argv) {
  // The configuration's tables hold the users' password hashes, and the
  // served folders other users' data: nothing the server makes is for
  // anyone but its own user.
  ::umask(077);
  std::string config, address;
  long port = ffcDefaultTCPPort, maxWaiting = long(TffLoginChecks::kDefaultMaxWaiting),
       loginTimeout = long(TffListeningTransport::kDefaultLogInTimeoutMs / 1000);
  bool local = true;
  std::vector<std::string> command;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (!command.empty() || arg == "user" || arg == "alias" || arg == "table") {
      command.push_back(arg);
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "--config" && hasValue) {
      config = argv[++i];
    } else if (arg == "--address" && hasValue) {
      address = argv[++i];
    } else if (arg == "--port" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 65535, port)) return Usage();
    } else if (arg == "--max-waiting-logins" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 100000, maxWaiting)) return Usage();
    } else if (arg == "--login-timeout" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 86400, loginTimeout)) return Usage();
    } else if (arg == "--no-local") {
      local = false;
    } else {
      return Usage();
    }
  }
  const std::string folder = config.empty() ? DefaultConfigFolder() : config;
  if (folder.size() > 219) {
    std::fprintf(stderr, "quorvel-server: the configuration folder's path is longer than 219 characters\n");
    return 1;
  }
  if (!command.empty() && !IsAdminCommand(command)) return Usage();
  // The lists only read, beside a running server: they take no lock.
  std::optional<TServerFolderLock> lock;
  if (command.empty() || !IsReadOnlyCommand(command)) {
    lock.emplace(folder);
    if (!lock->Held()) {
      std::fprintf(stderr, "quorvel-server: %s\n", lock->Error().c_str());
      return 1;
    }
    MakeConfigFilesPrivate(folder);
  }
  if (!command.empty()) {
    try {
      const int rc = RunAdminCommand(folder, command, std::cout, std::cerr);
      return rc == 2 ? Usage() : rc;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quorvel-server: %s\n", e.what());
      return 1;
    }
  }

  // The signals are taken by sigwait below; every thread made from here on
  // inherits the mask, so none of them is interrupted by one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before the engine, so that it outlives the engine's last line.
  TServerLog log;
  TffServerEngine engine(nullptr);
  engine.SetEventLog(&log);
  engine.SetConfigDir(folder);
  engine.SetLoginRequired(true);
  engine.OnNotice = LogLine;
  try {
    engine.Startup();
  } catch (const std::exception& e) {
    // A journal (or another program's engine) works on the folder.
    std::fprintf(stderr, "quorvel-server: %s\n", e.what());
    return 1;
  }
  if (!engine.HasAdministratorPassword()) {
    std::fprintf(stderr, "quorvel-server: %s\n", NoAdministratorAdvice(engine, folder).c_str());
    engine.Shutdown();
    return 1;
  }

  TffListeningTransport tcp, socket;
  tcp.SetProtocol(ptTCPIP);
  tcp.SetAddress(address);
  tcp.SetPort(uint16_t(port));
  socket.SetProtocol(ptSingleUser);
  // Each connection takes a descriptor: as many as the transports may
  // have, and room for the tables beside them. Where the system allows
  // fewer, the transports take fewer connections, so that an accept never
  // fails for want of one.
  const rlim_t transports = local ? 2 : 1;
  const rlim_t need = transports * TffListeningTransport::kDefaultMaxConnections + kOtherDescriptors;
  if (const rlim_t have = RaiseDescriptorLimit(need); have < need) {
    const rlim_t left = have > kOtherDescriptors ? have - kOtherDescriptors : 0;
    const size_t each = size_t(std::max<rlim_t>(left / transports, 16));
    tcp.SetMaxConnections(each);
    socket.SetMaxConnections(each);
    LogLine("the descriptor limit is " + std::to_string(have) + ", below the " + std::to_string(need) +
            " the server needs: it takes at most " + std::to_string(each) + " connections per transport");
  }
  TffListeningTransport::PreLoginLimits preLogin;
  preLogin.timeoutMs = uint32_t(loginTimeout) * 1000;
  // Peers turned away before their log-in, once per address, cause and interval, then counted.
  for (TffListeningTransport* t : {&tcp, &socket}) {
    t->SetPreLoginLimits(preLogin);
    t->eventLog = LogLine;
    t->eventLogOptions = fftpLogRefusals;
  }
  // One manager per transport: each has its own clients and thread pool.
  auto tcpManager = std::make_unique<TffEngineManager>(engine, size_t(maxWaiting));
  tcpManager->OnLog = LogLine;
  tcpManager->Serve(tcp);
  std::unique_ptr<TffEngineManager> socketManager;
  if (local) {
    socketManager = std::make_unique<TffEngineManager>(engine, size_t(maxWaiting));
    socketManager->OnLog = LogLine;
    // A name or peer backed off on one transport is backed off on both.
    socketManager->ShareLoginFailures(*tcpManager);
    socketManager->Serve(socket);
  }
  const std::string host = address.empty() ? "127.0.0.1" : address;
  if (tcp.Start() != 0) {
    if (tcp.StartError() == EADDRINUSE)
      std::fprintf(stderr, "quorvel-server: another program already listens on %s port %ld\n", host.c_str(), port);
    else
      std::fprintf(stderr, "quorvel-server: cannot listen on %s port %ld: %s\n", host.c_str(), port,
                   std::strerror(tcp.StartError()));
    return 1;
  }
  if (local) {
    if (socket.Start() != 0) {
      const std::string folder = ffSingleUserFolder();
      const std::string path = folder + "/" + ffcSingleUserSocketName;
      const int err = socket.StartError();
      if (err == EADDRINUSE)
        std::fprintf(stderr,
                     "quorvel-server: another server already listens on the local socket %s; stop it, or pass "
                     "--no-local to serve TCP only\n",
                     path.c_str());
      else if (err == EPERM)
        std::fprintf(stderr,
                     "quorvel-server: cannot open the local socket in %s: the folder is not this user's alone "
                     "(another owner, or others may enter it); pass --no-local to serve TCP only\n",
                     folder.c_str());
      else
        std::fprintf(stderr, "quorvel-server: cannot open the local socket %s: %s; pass --no-local to serve TCP only\n",
                     path.c_str(), std::strerror(err));
      return 1;
    }
    LogLine("listening on the local socket " + socket.ListeningPath());
  }
  std::printf("listening on %s:%u\n", host.c_str(), unsigned(tcp.Port()));
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop, &signal);
  // The managers stop their transports (waiting for requests in progress)
  // and log their clients out before the engine goes down.
  socketManager.reset();
  tcpManager.reset();
  engine.Shutdown();
  return 0;
}
