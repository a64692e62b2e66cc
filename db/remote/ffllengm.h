// The server side's message processing: serves the requests of remote
// clients from an engine in this process. It decides attaches (a connection
// gets a transport client id), logs the user in through the engine when the
// scrambled channel is checked (the engine alone verifies the password), and
// answers each request body with the engine's result and reply body.
//
// A client may use only the handles the engine gave to it: any other handle
// is refused with 9990, so one client cannot reach another's database or
// cursor by guessing ids. Requests before the log-in are refused with 10036.
//
// Thread-safe. Requests of different clients run at once (on the
// transport's reading threads or the manager's thread pool, see
// TffListeningTransport); those of one client run one after another, so a client
// waiting for a lock holds up only itself. A pool thread waiting for a lock
// does not count against the pool's size (up to SetMaxLockWaiters of them),
// so however many clients wait, the others are served as fast as ever. Passwords are checked apart
// from the pool (see TffLoginChecks), so failed log-ins hold up no one else.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "db/base/fflleng.h"
#include "db/base/ffllthrd.h"
#include "db/remote/ffllengm_login.h"
#include "db/remote/fflllsrv.h"

class TffEngineManager {
 public:
  // `engine` must outlive the manager and be started. At most
  // `maxWaitingLogins` log-ins wait for their password check at once.
  explicit TffEngineManager(TffBaseServerEngine& engine,
                            size_t maxWaitingLogins = TffLoginChecks::kDefaultMaxWaiting);
  TffEngineManager(const TffEngineManager&) = delete;
  TffEngineManager& operator=(const TffEngineManager&) = delete;
  // Stops the transport it serves, then removes every client it added to
  // the engine.
  ~TffEngineManager();

  // Sets the transport's attach, removal and request handlers to this
  // manager's and gives it the manager's thread pool. Call while the
  // transport is stopped; the transport must outlive the manager or be
  // stopped before either goes.
  void Serve(TffListeningTransport& transport);

  TffListeningTransport::AttachResult AddClient(const TffListeningTransport::Attach& attach);
  void RemoveClient(uint32_t clientID);
  TffListeningTransport::Answer Process(const TffQueuedMsg& msg);

  // No wait of a request goes on past its message's expiry or, for a
  // message without one, past this many milliseconds, even when the client
  // asked for a wait without limit: such a request would otherwise hold a
  // server thread for good.
  void SetMaxWait(uint32_t ms) noexcept { maxWaitMs_ = ms; }
  // How many pool threads may wait for locks beyond the pool's own size
  // (log-ins waiting for their check have room of their own on top); past
  // that, a waiting request holds a pool thread like a busy one.
  void SetMaxLockWaiters(Integer n) { pool_.SetMaxWaitingCount(n + Integer(checks_.MaxWaiting())); }
  static constexpr Integer kDefaultMaxLockWaiters = 512;
  static constexpr uint32_t kDefaultMaxWaitMs = 30000;

  // Failed log-ins slow the guessing down, apart for each user name and
  // for each peer (a TCP peer is its address, a local-socket peer its user
  // id), so that one name's failures never hold up another name:
  //  - a name that failed kFreeFailures times in a row, from any peer, is
  //    refused for a time that starts at kFirstBackOffMs and doubles with
  //    each further failure up to kMaxBackOffMs;
  //  - a peer that failed for kPeerFreeNames different names with no log-in
  //    in between (trying names) is refused the same way, for every name.
  // A log-in that succeeds clears its name's and its peer's count. The
  // refusal (ffrcLoginBackOff, its body the seconds left) is immediate and
  // checks no password, so other clients never notice; only a wrong
  // password (or an unknown name) counts as a failure.
  //
  // A log-in that finds MaxWaitingLogins() others waiting for their check,
  // or whose check cannot start before its request expires, is answered
  // ffrcServerBusy without a check and without counting as a failure.
  //
  // Managers serving one engine on several transports count together once
  // joined by ShareLoginFailures: a name backed off over TCP is backed off
  // on the local socket too.
  static constexpr int kFreeFailures = 3;
  static constexpr size_t kPeerFreeNames = 4;
  static constexpr Int64 kFirstBackOffMs = 1000;
  static constexpr Int64 kMaxBackOffMs = 60000;
  size_t MaxWaitingLogins() const noexcept { return checks_.MaxWaiting(); }

  // Counts failed log-ins together with `other` from now on (this
  // manager's own counts are dropped). Call before either serves.
  void ShareLoginFailures(const TffEngineManager& other) { failures_ = other.failures_; }

  // Where the manager reports each log-in (its user name, peer and whether
  // it got in) and the names and peers it starts backing off, never a
  // password; none: not reported. Set before serving.
  std::function<void(const std::string&)> OnLog;

 private:
  // One remote client. Its fields are used only under its own mutex, which
  // a request holds while it runs: requests of one client never overlap.
  struct Client {
    std::mutex mutex;
    std::string address;
    std::string userID;
    uint32_t timeout = 0;
    TffClientID engineClient = 0;  // 0 until logged in
    std::set<DWORD> handles;       // sessions, databases, cursors it was given
    bool removed = false;          // left the manager; takes no more requests
  };
  using Answer = TffListeningTransport::Answer;
  Answer Login(Client& c, const TffQueuedMsg& msg);
  Answer Dispatch(Client& c, const TffQueuedMsg& msg);
  // Cursors, records, BLOBs, SQL and server information: true when the
  // message is one of these and `answer` holds its answer.
  bool DispatchRecords(Client& c, const TffQueuedMsg& msg, Answer& answer);
  // The record of the transport this manager serves (as the engine's last
  // command handler).
  std::vector<uint8_t> TransportStatistics();
  // Tables and indexes: true when `msg` is one of them, with its answer.
  bool DispatchTables(Client& c, const TffQueuedMsg& msg, Answer& answer);

  TffBaseServerEngine& engine_;
  // Guards the map only, never a request: a client's own mutex does that.
  mutable std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<Client>> clients_;  // by transport client id
  uint32_t nextID_ = 1;
  TffListeningTransport* transport_ = nullptr;  // the one Serve was given; not owned
  std::atomic<uint32_t> handled_{0};            // requests processed
  uint32_t maxWaitMs_ = kDefaultMaxWaitMs;

  struct Failures {
    int count = 0;                // failures in a row (for a name)
    std::set<std::string> names;  // names that failed in a row (for a peer)
    int rounds = 0;               // back-offs in a row: each doubles the next
    Int64 until = 0;              // MonotonicMs() before which log-ins are refused
  };
  // The milliseconds left while `peer` or `userID` is backed off, else 0.
  // `byName` tells whether the name's back-off is the longer.
  Int64 BackingOff(const std::string& peer, const std::string& userID, bool& byName);
  // `failed`: a wrong password or unknown name, else a log-in that got in.
  void NoteLogin(const std::string& peer, const std::string& userID, bool failed);
  void Log(const std::string& line) const;
  struct LoginFailures {
    std::mutex mutex;  // guards both maps; never held across a password check
    std::map<std::string, Failures> byPeer, byUser;  // user names in lower case
  };
  // Never null; shared with the managers of the engine's other transports.
  std::shared_ptr<LoginFailures> failures_ = std::make_shared<LoginFailures>();

  // Declared before the pool, so gone after it: no pool worker can still be
  // waiting for a check when the checks' threads end.
  TffLoginChecks checks_;
  TffThreadPool pool_{nullptr};
};
