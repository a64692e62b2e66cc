// The server killed while several users save: the scenario shared by the
// remote tests (a few kills) and bench/server_kill_stress (many).
//
// Saver processes each loop "start a transaction; insert (client, seq);
// insert (client, -seq); commit" over TCP against the quorvel-server
// program and tell the driver every seq whose commit answered 0; logger
// processes log in and out all the while. The driver kills the server with
// SIGKILL at a random moment and starts it again at once on the same folder
// and port; the users reconnect and go on. Once every saver is saving
// again, the driver pauses them, walks the table by every index and checks
// it against what was acknowledged: each acknowledged transaction exactly
// once, both records or neither, no record nobody tried to save, every walk
// to its end without an error. Then the savers go on until the next kill.
//
// Free of any test framework: the driver returns what it found and callers
// decide how to report it. Every wait is bounded and says what it waited
// for when it gives up.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"
#include "db/server/ffsrbtbl.h"
#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"

namespace killrun {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

inline constexpr char kPassword[] = "s3cret";
inline constexpr char kTable[] = "Pairs";
// Index 0 is the table's own order; the other two are the ones a user
// makes. Neither refuses a duplicate, so one that a fault made is seen.
inline constexpr Integer kIndexCount = 3;
// How long one request may take on a machine busy with other work.
inline constexpr DWORD kRequestMs = 20000;

// Client (32-bit) and Seq (32-bit); indexes "ByClient" (client, seq) and
// "BySeq" (seq).
inline std::unique_ptr<TffDataDictionary> PairDictionary() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("Client", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("Seq", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 0;
  f[1] = 1;
  d->AddIndex("ByClient", "", 0, 2, f, h, true, true, true);
  f[0] = 1;
  d->AddIndex("BySeq", "", 0, 1, f, h, true, true, true);
  return d;
}

inline std::vector<uint8_t> PairRecord(const TffDataDictionary& d, int32_t client, int32_t seq) {
  std::vector<uint8_t> rec(size_t(d.GetRecordLength()));
  d.InitRecord(rec.data());
  d.SetRecordField(0, rec.data(), &client);
  d.SetRecordField(1, rec.data(), &seq);
  return rec;
}

// The folders of one run below `root`: the server's configuration, its
// program folder and the data folder holding the table.
struct Folders {
  std::string root;
  std::string Config() const { return root + "/cfg"; }
  std::string Home() const { return root + "/home"; }
  std::string Data() const { return root + "/data"; }
};

// Makes the folders, a secure configuration whose "Admin" has kPassword,
// and the empty table. Runs an engine in this process (QUORVEL_HOME points
// to the run's home meanwhile). An empty text on success.
inline std::string Prepare(const Folders& f) {
  for (const std::string& dir : {f.Config(), f.Home(), f.Data()})
    if (!ForceDirectories(dir)) return "cannot make " + dir;
  const std::string script = f.Home() + "/server.sc";
  if (FILE* s = std::fopen(script.c_str(), "wb")) {
    std::fputs("UseLogin=yes\n", s);
    std::fclose(s);
  } else {
    return "cannot write " + script;
  }
  const char* old = std::getenv("QUORVEL_HOME");
  const std::string oldHome = old ? old : "";
  ::setenv("QUORVEL_HOME", f.Home().c_str(), 1);
  std::string error;
  {
    TffServerEngine e(nullptr);
    e.SetConfigDir(f.Config());
    e.SetScriptFile(script);
    e.Startup();
    TffClientID id = 0;
    DWORD hash = 0;
    TffDatabaseID db = 0;
    auto d = PairDictionary();
    if (e.SetUserPassword(TffServerEngine::AdminUserID(), kPassword) != 0) error = "cannot set the password";
    else if (e.ClientAdd(id, "", "Admin", kPassword, 60000, hash) != 0) error = "cannot log in to prepare";
    else if (e.DatabaseOpenNoAlias(id, f.Data(), omReadWrite, smShared, 60000, db) != 0) error = "cannot open the data";
    else if (e.TableBuild(db, false, kTable, false, *d) != 0) error = "cannot build the table";
    if (id) e.ClientRemove(id);
    e.Shutdown();
  }
  if (old) ::setenv("QUORVEL_HOME", oldHome.c_str(), 1);
  else ::unsetenv("QUORVEL_HOME");
  return error;
}

// ---- processes ----

// A child process that the driver talks with through two pipes: one-byte
// commands to it, lines from it.
struct Child {
  pid_t pid = -1;
  int toChild = -1;
  int fromChild = -1;
  std::string pending;  // bytes of a line not yet complete
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { Stop(); }
  void Stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (toChild >= 0) ::close(toChild);
    if (fromChild >= 0) ::close(fromChild);
    toChild = fromChild = -1;
  }
  bool Send(char c) const { return ::write(toChild, &c, 1) == 1; }
};

// Starts `argv[0]` with `argv` and `env` added to this process's
// environment; `build(in, out)` gives the variable that tells the child the
// descriptors it reads commands from and writes lines to. The child's
// standard output goes to /dev/null; it dies with this process.
inline bool StartChild(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                       const std::function<std::string(int in, int out)>& build, Child& child) {
  int down[2], up[2];
  if (::pipe(down) != 0) return false;
  if (::pipe(up) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return false;
  }
  // The driver's own ends stay out of every child.
  ::fcntl(down[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(up[0], F_SETFD, FD_CLOEXEC);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  env.push_back(build(down[0], up[1]));
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
  for (auto& a : argCopy) args.push_back(a.data());
  args.push_back(nullptr);
  child.pid = ::fork();
  if (child.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  ::close(down[0]);
  ::close(up[1]);
  if (child.pid < 0) {
    ::close(down[1]);
    ::close(up[0]);
    return false;
  }
  child.toChild = down[1];
  child.fromChild = up[0];
  return true;
}

// The server program on the run's folders. Port 0 lets the system choose;
// `port` is then the one it listens on.
class ServerProcess {
 public:
  ServerProcess(std::string program, Folders folders) : program_(std::move(program)), folders_(std::move(folders)) {}
  ~ServerProcess() { Kill(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts it and waits up to `waitMs` for its "listening on" line. An
  // empty text on success, else what went wrong.
  std::string Start(uint16_t& port, int waitMs) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe for the server";
    std::vector<std::string> args = {program_, "--config", folders_.Config(), "--port", std::to_string(port),
                                     "--no-local"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home = "QUORVEL_HOME=" + folders_.Home();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("QUORVEL_HOME=", 0) != 0) env.emplace_back(*e);
    env.push_back(home);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return "cannot fork the server";
    }
    std::string line;
    const auto until = Clock::now() + milliseconds(waitMs);
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      pollfd p{out[0], POLLIN, 0};
      char ch;
      if (left <= 0 || ::poll(&p, 1, int(left)) != 1 || ::read(out[0], &ch, 1) != 1) break;
      line += ch;
    }
    ::close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("listening on ", 0) != 0 || colon == std::string::npos) {
      Kill();
      return "the server did not report listening within " + std::to_string(waitMs) + " ms (it said \"" + line +
             "\")";
    }
    port = uint16_t(std::stoi(line.substr(colon + 1)));
    return "";
  }
  // SIGKILL, and waits until it is gone: a new server must not open the
  // folder while the old one can still write to it.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string program_;
  Folders folders_;
  pid_t pid_ = -1;
};

// ---- the client processes ----

// One remote client: its own transport, connection and remote engine.
struct RemoteUser {
  TffLegacyTransport transport;
  TFFRemoteServerEngine engine{nullptr};
  TffClientID client = 0;
  explicit RemoteUser(uint16_t port) {
    transport.SetProtocol(ptTCPIP);
    transport.SetServerName("server@127.0.0.1");
    transport.SetPort(port);
    transport.Start();
    engine.SetTransport(&transport);
  }
  ~RemoteUser() {
    LogOut();
    transport.Stop();
  }
  RemoteUser(const RemoteUser&) = delete;
  RemoteUser& operator=(const RemoteUser&) = delete;
  TffResult LogIn(DWORD timeout = kRequestMs) {
    DWORD hash = 0;
    return engine.ClientAdd(client, "", "Admin", kPassword, timeout, hash);
  }
  // Over a lost connection nothing is sent; the proxy's entries go.
  void LogOut() {
    if (client) engine.ClientRemove(client);
    client = 0;
  }
};

namespace detail {

inline void Say(int out, const std::string& line) {
  const std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(out, l.data(), l.size());
}

// A command from the driver within `ms` (0: only one already there), or 0.
inline char Command(int in, int ms) {
  pollfd p{in, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, ms) == 1) {
    if (::read(in, &c, 1) != 1) return 'q';  // the driver is gone
  }
  return c;
}

}  // namespace detail

// A saver's whole life: reports "C" once connected with the table open,
// "A <seq>" for each commit that answered 0 and "E <seq> <code>" for each
// transaction that failed, which may or may not have been stored. A 'p'
// from the driver makes it log out and report "P", then wait for 'g' (go
// on) or 'q' (end). A seq is never used twice and a failed transaction is
// never sent again.
inline int SaverMain(uint16_t port, const std::string& data, int32_t clientNo, int in, int out) {
  auto d = PairDictionary();
  RemoteUser user(port);
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  bool connected = false;
  int32_t seq = 0;
  auto pause = [&] {
    user.LogOut();
    connected = false;
    detail::Say(out, "P");
    for (;;) {
      const char c = detail::Command(in, 1000);
      if (c == 'g') return true;
      if (c == 'q') return false;
    }
  };
  for (;;) {
    const char c = detail::Command(in, 0);
    if (c == 'q') return 0;
    if (c == 'p' && !pause()) return 0;
    if (!connected) {
      const bool ok = user.LogIn() == 0 &&
                      user.engine.DatabaseOpenNoAlias(user.client, data, omReadWrite, smShared, kRequestMs, db) == 0 &&
                      user.engine.TableOpen(db, kTable, false, "ByClient", 0, omReadWrite, smShared, kRequestMs,
                                            cursor, nullptr) == 0;
      if (!ok) {
        user.LogOut();
        // The server may be starting: try again soon, unless told otherwise.
        const char c2 = detail::Command(in, 100);
        if (c2 == 'q') return 0;
        if (c2 == 'p' && !pause()) return 0;
        continue;
      }
      connected = true;
      detail::Say(out, "C");
    }
    ++seq;
    const auto a = PairRecord(*d, clientNo, seq), b = PairRecord(*d, clientNo, -seq);
    TffResult rc = user.engine.TransactionStart(db, false);
    if (rc == 0) rc = user.engine.RecordInsert(cursor, ffsltNone, a.data());
    if (rc == 0) rc = user.engine.RecordInsert(cursor, ffsltNone, b.data());
    if (rc == 0) rc = user.engine.TransactionCommit(db);
    if (rc == 0) {
      detail::Say(out, "A " + std::to_string(seq));
      continue;
    }
    detail::Say(out, "E " + std::to_string(seq) + " " + std::to_string(rc));
    // Logging out rolls back on a server that still has the transaction.
    user.LogOut();
    connected = false;
  }
}

// A logger's whole life: logs in and out without end, until 'q' or the
// driver is gone.
inline int LoggerMain(uint16_t port, int in) {
  std::minstd_rand random(uint32_t(::getpid()));
  for (;;) {
    {
      RemoteUser user(port);
      for (int i = 0; i < 20; ++i) {
        if (user.LogIn(5000) == 0) user.LogOut();
        // A pause between log-ins leaves the savers, who log in after each
        // restart, a turn at the server's few password checks.
        if (detail::Command(in, 50 + int(random() % 250)) == 'q') return 0;
      }
    }
  }
}

// ---- the driver ----

struct Options {
  std::string serverProgram;
  Folders folders;
  int savers = 8;
  int loggers = 5;
  int kills = 8;
  bool killServer = true;  // false: only the checks, as often
  bool snapshots = false;  // keep a copy of the data folder as each kill left it
  int minRunMs = 1000;  // how long the users work between kills
  int maxRunMs = 4000;
  uint32_t seed = 1;
  // Starts saver `index` (from 1) or logger `index` (from 1) on `port`.
  std::function<bool(bool saver, int index, uint16_t port, Child&)> startChild;
  // A line of progress, when set.
  std::function<void(const std::string&)> progress;
};

struct Result {
  int kills = 0;
  int faultyKills = 0;     // kills after which the check found something
  long acknowledged = 0;   // commits answered 0 over the whole run
  long failed = 0;         // transactions that answered an error
  long lost = 0;           // acknowledged records not found
  long duplicated = 0;     // records found more than once
  long halfApplied = 0;    // transactions with one record of the two
  long unexpected = 0;     // records of transactions nobody tried
  long walkErrors = 0;     // walks that ended in an error
  std::vector<std::string> faults;  // what went wrong, first few of each kind
  std::string error;       // the run could not go on (not a finding)
};

namespace detail {

struct SaverState {
  // Commits that answered 0, each with the phase it came in: 2k - 1 before
  // kill k, 2k after the restart that followed it.
  std::map<int32_t, int> acked;
  std::set<int32_t> failed;  // transactions whose outcome is unknown
  bool connected = false;
  bool paused = false;
};

// The key of a record: client and seq.
using Key = std::pair<int32_t, int32_t>;

// Reads the table by index `index` from the server at `port`; `error` says
// what stopped the walk early.
inline bool Walk(TffBaseServerEngine& engine, TffClientID client, const std::string& data, Integer index,
                 std::map<Key, int>& found, Integer& count, std::string& error) {
  auto d = PairDictionary();
  TffDatabaseID db = 0;
  TffCursorID cursor = 0;
  TffResult rc = engine.DatabaseOpenNoAlias(client, data, omReadOnly, smShared, kRequestMs, db);
  if (rc == 0) rc = engine.TableOpen(db, kTable, false, "", index, omReadOnly, smShared, kRequestMs, cursor, nullptr);
  if (rc != 0) {
    error = "cannot open the table by index " + std::to_string(index) + ": " + std::to_string(rc);
    return false;
  }
  rc = engine.TableGetRecCount(cursor, count);
  if (rc == 0) rc = engine.CursorSetToBegin(cursor);
  const Integer length = d->GetRecordLength();
  const Integer batch = 65500 / length;
  std::vector<uint8_t> buf(size_t(length) * size_t(batch));
  long read = 0;
  while (rc == 0) {
    Integer n = 0;
    TffResult batchError = 0;
    rc = engine.RecordGetBatch(cursor, batch, length, buf.data(), n, batchError);
    if (rc != 0) break;
    for (Integer i = 0; i < n; ++i) {
      int32_t client = 0, seq = 0;
      const uint8_t* rec = buf.data() + size_t(i) * size_t(length);
      d->GetRecordField(0, rec, &client);
      d->GetRecordField(1, rec, &seq);
      ++found[{client, seq}];
    }
    read += n;
    if (batchError == ffrcEOF) break;
    rc = batchError;
  }
  engine.CursorClose(cursor);
  engine.DatabaseClose(db);
  if (rc != 0) {
    error = "the walk by index " + std::to_string(index) + " stopped after " + std::to_string(read) +
            " records with " + std::to_string(rc);
    return false;
  }
  return true;
}

// Walks the table by every index through `engine` (logged in as
// `client`) and holds what it finds to what the savers were told; findings
// go into `result` under `label`. True when it is all as it should be.
inline bool CheckTable(TffBaseServerEngine& engine, TffClientID client, const std::string& data,
                       const std::vector<SaverState>& state, const std::string& label, Result& result) {
  auto fault = [&](const std::string& s) {
    if (result.faults.size() < 40) result.faults.push_back(s);
  };
    bool clean = true;
  std::map<Key, int> first;
  for (Integer index = 0; index < kIndexCount; ++index) {
    std::map<Key, int> found;
    Integer count = 0;
    std::string error;
    if (!Walk(engine, client, data, index, found, count, error)) {
      ++result.walkErrors;
      fault(label + ": " + error);
      clean = false;
      continue;
    }
    long records = 0;
    for (auto& [k, n] : found) records += n;
    if (records != count) {
      fault(label + ": index " + std::to_string(index) + " walks " +
            std::to_string(records) + " records of " + std::to_string(count));
      clean = false;
    }
    if (index == 0) first = found;
    else if (found != first) {
      fault(label + ": index " + std::to_string(index) +
            " shows other records than the table's order");
      clean = false;
    }
  }
  for (auto& [k, n] : first) {
    const auto [who, seq] = k;
    const int32_t s = seq < 0 ? -seq : seq;
    if (n > 1) {
      result.duplicated += n - 1;
      fault(label + ": record (" + std::to_string(who) + ", " + std::to_string(seq) +
            ") stored " + std::to_string(n) + " times");
      clean = false;
    }
    const bool known = who >= 1 && who <= int32_t(state.size()) &&
                       (state[size_t(who - 1)].acked.count(s) || state[size_t(who - 1)].failed.count(s));
    if (!known) {
      ++result.unexpected;
      fault(label + ": record (" + std::to_string(who) + ", " + std::to_string(seq) +
            ") that nobody saved");
      clean = false;
    }
    if (seq > 0 && !first.count({who, -seq})) {
      ++result.halfApplied;
      fault(label + ": transaction (" + std::to_string(who) + ", " +
            std::to_string(seq) + ") half applied");
      clean = false;
    }
    if (seq < 0 && !first.count({who, -seq})) {
      ++result.halfApplied;
      fault(label + ": transaction (" + std::to_string(who) + ", " +
            std::to_string(-seq) + ") half applied");
      clean = false;
    }
  }
  for (size_t i = 0; i < state.size(); ++i) {
    for (const auto& [s, phase] : state[i].acked) {
      for (int32_t v : {s, -s}) {
        if (first.count({int32_t(i + 1), v})) continue;
        ++result.lost;
        fault(label + ": acknowledged record (" + std::to_string(i + 1) + ", " +
              std::to_string(v) + ") missing, acknowledged by " + (phase % 2 ? "the killed server" : "the restarted one") + " of kill " +
              std::to_string((phase + 1) / 2));
        clean = false;
      }
    }
  }
  return clean;
}

}  // namespace detail

// What an engine in this process finds in the data folder `data` (a copy
// of one a kill left, say): it recovers the folder's journals on opening it,
// walks every index and holds the table to `state` as Run does. Uses a
// configuration folder of its own below `scratch`.
inline bool CheckInProcess(const std::string& data, const std::string& scratch,
                           const std::vector<detail::SaverState>& state, Result& result) {
  ForceDirectories(scratch + "/cfg");
  TffServerEngine e(nullptr);
  e.SetConfigDir(scratch + "/cfg");
  e.Startup();
  TffClientID id = 0;
  DWORD hash = 0;
  if (e.ClientAdd(id, "", "", "", 60000, hash) != 0) {
    result.error = "no log-in to the engine in this process";
    return false;
  }
  const bool clean = detail::CheckTable(e, id, data, state, "in this process", result);
  e.ClientRemove(id);
  e.Shutdown();
  return clean;
}

// The whole scenario. Findings are counted in the result; `error` is set
// only when the run itself could not go on (a server that would not start,
// a child that went silent).
inline Result Run(const Options& o) {
  Result result;
  auto say = [&](const std::string& s) {
    if (o.progress) o.progress(s);
  };
  if (std::string e = Prepare(o.folders); !e.empty()) {
    result.error = e;
    return result;
  }
  ServerProcess server(o.serverProgram, o.folders);
  uint16_t port = 0;
  if (std::string e = server.Start(port, 120000); !e.empty()) {
    result.error = e;
    return result;
  }
  std::vector<std::unique_ptr<Child>> savers, loggers;
  int phase = 1;  // what an acknowledgement read now belongs to (SaverState)
  std::vector<detail::SaverState> state(size_t(o.savers));
  for (int i = 1; i <= o.savers; ++i) {
    savers.push_back(std::make_unique<Child>());
    if (!o.startChild(true, i, port, *savers.back())) {
      result.error = "cannot start saver " + std::to_string(i);
      return result;
    }
  }
  for (int i = 1; i <= o.loggers; ++i) {
    loggers.push_back(std::make_unique<Child>());
    if (!o.startChild(false, i, port, *loggers.back())) {
      result.error = "cannot start logger " + std::to_string(i);
      return result;
    }
  }
  auto stopAll = [&] {
    for (auto& c : savers) c->Send('q');
    for (auto& c : loggers) c->Send('q');
    for (auto& c : savers) c->Stop();
    for (auto& c : loggers) c->Stop();
  };

  // Takes in the savers' lines until `until` or until `done()` holds;
  // false when a saver ended (its pipe closed).
  auto pump = [&](Clock::time_point until, const std::function<bool()>& done) {
    for (;;) {
      if (done && done()) return true;
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      std::vector<pollfd> fds;
      for (auto& c : savers) fds.push_back(pollfd{c->fromChild, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), int(std::min<long long>(left, 200))) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          result.error = "saver " + std::to_string(i + 1) + " ended";
          return false;
        }
        Child& c = *savers[i];
        c.pending.append(buf, size_t(n));
        for (size_t nl; (nl = c.pending.find('\n')) != std::string::npos;) {
          const std::string line = c.pending.substr(0, nl);
          c.pending.erase(0, nl + 1);
          detail::SaverState& s = state[i];
          if (line == "C") {
            s.connected = true;
          } else if (line == "P") {
            s.paused = true;
            s.connected = false;
          } else if (line.rfind("A ", 0) == 0) {
            s.acked.emplace(std::stoi(line.substr(2)), phase);
            ++result.acknowledged;
          } else if (line.rfind("E ", 0) == 0) {
            s.failed.insert(std::stoi(line.substr(2)));
            s.connected = false;
            ++result.failed;
          }
        }
      }
    }
  };
  auto all = [&](bool detail::SaverState::*flag) {
    return [&, flag] {
      return std::all_of(state.begin(), state.end(), [&](const detail::SaverState& s) { return s.*flag; });
    };
  };

  // The table as the restarted server shows it, against what was told.
  auto check = [&](int kill) -> bool {
    RemoteUser user(port);
    // Log-ins beyond the few the server checks at once are told to try
    // again (the loggers keep it busy).
    const auto until = Clock::now() + std::chrono::seconds(120);
    TffResult rc = -1;
    while ((rc = user.LogIn()) != 0 && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
    if (rc != 0) {
      result.error = "the checker could not log in to the restarted server: " + std::to_string(rc);
      return false;
    }
    return detail::CheckTable(user.engine, user.client, o.folders.Data(), state, "check " + std::to_string(kill),
                              result);
  };

  std::minstd_rand random(o.seed);
  if (!pump(Clock::now() + std::chrono::seconds(120), all(&detail::SaverState::connected))) {
    stopAll();
    return result;
  }
  if (!all(&detail::SaverState::connected)()) {
    result.error = "not every saver connected within 120 s";
    stopAll();
    return result;
  }
  // Kills the server, starts it again at once on the same port, where the
  // users find it (they reconnect as soon as it listens, and their log-ins
  // and first opens of the folder race with its start), and waits until
  // every saver saves again.
  auto killAndRestart = [&](int kill) {
    server.Kill();
    ++result.kills;
    phase = 2 * kill;
    if (o.snapshots) {
      // The folder as the kill left it, before a recovery changes it.
      namespace fs = std::filesystem;
      std::error_code ec;
      const std::string snap = o.folders.root + "/killed-" + std::to_string(kill);
      fs::copy(o.folders.Data(), snap, fs::copy_options::recursive, ec);
      fs::remove_all(o.folders.root + "/killed-" + std::to_string(kill - 2), ec);
    }
    std::string e;
    for (int attempt = 0; attempt < 20; ++attempt) {
      uint16_t again = port;
      e = server.Start(again, 120000);
      if (e.empty()) break;
      std::this_thread::sleep_for(milliseconds(250));
    }
    if (!e.empty()) {
      result.error = "kill " + std::to_string(kill) + ": " + e;
      return false;
    }
    for (auto& s : state) s.connected = false;
    if (!pump(Clock::now() + std::chrono::seconds(120), all(&detail::SaverState::connected))) return false;
    if (!all(&detail::SaverState::connected)()) {
      result.error = "not every saver logged in again within 120 s of restart " + std::to_string(kill);
      return false;
    }
    return pump(Clock::now() + milliseconds(o.minRunMs / 2), nullptr);
  };
  for (int kill = 1; kill <= o.kills; ++kill) {
    phase = 2 * kill - 1;
    const int runMs = o.minRunMs + int(random() % uint32_t(std::max(1, o.maxRunMs - o.minRunMs + 1)));
    if (!pump(Clock::now() + milliseconds(runMs), nullptr)) break;
    // Without kills only the checks run, with the server running on: what
    // a fault looks like without a kill.
    if (o.killServer && !killAndRestart(kill)) break;
    // The savers pause for the check: a walk meeting commits in progress
    // would see transactions in part. Everything they were told before they
    // paused is what the check holds the table to.
    for (auto& s : state) s.paused = false;
    for (auto& c : savers) c->Send('p');
    if (!pump(Clock::now() + std::chrono::seconds(120), all(&detail::SaverState::paused))) break;
    if (!all(&detail::SaverState::paused)()) {
      result.error = "not every saver paused within 120 s for check " + std::to_string(kill);
      break;
    }
    const bool clean = check(kill);
    if (!result.error.empty()) break;
    if (!clean) ++result.faultyKills;
    if (!clean && o.snapshots && o.killServer) {
      // Whether the folder as the kill left it recovers whole in this
      // process: tells a fault of the recovery from one of the restarted
      // server's work. What came after the kill may or may not be there.
      std::vector<detail::SaverState> before = state;
      for (auto& b : before) {
        for (auto it = b.acked.begin(); it != b.acked.end();) {
          if (it->second >= 2 * kill) {
            b.failed.insert(it->first);
            it = b.acked.erase(it);
          } else {
            ++it;
          }
        }
      }
      namespace fs = std::filesystem;
      std::error_code ec;
      const std::string copy = o.folders.root + "/inspect-" + std::to_string(kill);
      fs::copy(o.folders.root + "/killed-" + std::to_string(kill), copy + "/data", fs::copy_options::recursive, ec);
      Result inspected;
      const bool whole = CheckInProcess(copy + "/data", copy, before, inspected);
      say("kill " + std::to_string(kill) + " recovered in this process: " + (whole ? "whole" : "FAULTS") +
          inspected.error);
      for (const auto& f : inspected.faults) say("  " + f);
    }
    // Later checks would find the same damage again, and its traces fade.
    if (!clean) break;
    say("check " + std::to_string(kill) + ": " + std::to_string(result.acknowledged) + " acknowledged, " +
        (clean ? "clean" : "FAULTS"));
    for (auto& s : state) s.connected = false;
    for (auto& c : savers) c->Send('g');
    // The next kill comes while every saver is saving again.
    if (!pump(Clock::now() + std::chrono::seconds(120), all(&detail::SaverState::connected))) break;
    if (!all(&detail::SaverState::connected)()) {
      result.error = "not every saver logged in again within 120 s after check " + std::to_string(kill);
      break;
    }
  }
  stopAll();
  return result;
}

}  // namespace killrun
