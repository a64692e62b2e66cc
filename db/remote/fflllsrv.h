// The listening side of the legacy transport: accepts clients, decides their
// attach through OnAddClient, gathers request frames into messages and hands
// each complete one to OnRequest, whose answer goes back as reply frames.
//
// Everything a client sends is checked before use: a frame that cannot be
// framed, an attach of any size but 72 bytes, or a frame carrying another
// client's id ends the connection; a message may announce at most
// ffcMaxMessageTotal bytes, and unfinished messages are dropped when their
// time-out runs out. On the local socket only processes of the same user are
// accepted.
//
// Before its log-in (until its channel check is answered 0) a peer holds
// little, since anyone who reaches the port is one:
//  - a message may announce at most kMaxPreLoginMessage bytes (the attach
//    is 72, the channel check carries the password), and the unfinished
//    messages of one connection at most as many together;
//  - the unfinished messages of every connection not logged in announce
//    at most PreLoginLimits::heldBytes together;
//  - one address has at most PreLoginLimits::connectionsPerAddress
//    connections not logged in;
//  - its connection is not read while kMaxPreLoginQueuedReplyBytes of
//    replies or kMaxPreLoginPendingRequests requests wait;
//  - its connection is closed once PreLoginLimits::timeoutMs have passed
//    since its accept, unless a request of it (its log-in's password
//    check, say) is being served right then: the time-out is checked at
//    each keep-alive tick, so it takes effect up to kKeepAliveMs late.
// A connection that would pass a cap is closed; one more connection than
// the per-address cap or MaxConnections() allows is let in, and a
// connection not logged in (of its address, or of all) closed in its
// stead, so that any number of peers that never log in keep no client that
// logs in at once out: the stalest of those that never sent a whole
// request (silent and slow peers) goes first, then the stalest of those
// that attached and sent nothing since; one whose log-in request is whole
// (waiting or being checked) never goes for a newcomer. When none may go,
// the newcomer is closed at its accept. Each cause is logged once per
// address and interval (fftpLogRefusals), the repeats counted and told at
// the interval's end. Logged-in connections keep the limits above.
//
// Whatever a connection holds (its unfinished frame, messages, replies,
// the client the attach made) goes with it, and goes back to the system:
// its unfinished frame was in pages of its own (TffPageBuffer), a large
// message's room was taken whole (mapped apart), and the heaps its records
// were freed into are trimmed after many connections went, or at the next
// tick after a logged-in one went (Tick).
//
// Connections are read by several threads waiting on one epoll, which
// gives each event to one of them and a connection to one at a time, so
// that the reading of one thread does not cap the requests of all clients
// together; the listener and the discovery socket are served the same way.
//
// With a thread pool, the requests of one connection run one after another,
// in arrival order, so its replies keep their order; those of different
// connections at once. The reading thread that received a request runs it
// itself, once it has left the connection to the others, as long as
// another reading thread is left to read: handing every request to a pool
// thread would cost a thread wake-up on each round trip. When every other
// reading thread is running a request, it goes to the pool, so a request
// that waits (for a lock, say) never stops the reading of the others.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/base/ffllthrd.h"
#include "db/remote/ffllcomm.h"
#include "db/remote/ffllprot.h"
#include "db/remote/ffllwsck.h"

class TffListeningTransport {
 public:
  TffListeningTransport() = default;
  TffListeningTransport(const TffListeningTransport&) = delete;
  TffListeningTransport& operator=(const TffListeningTransport&) = delete;
  ~TffListeningTransport();

  // Settings; change them only while stopped.
  void SetProtocol(TffProtocolType type) { protocol_ = type; }
  // The address to listen on; empty: the loopback address.
  void SetAddress(const std::string& address) { address_ = address; }
  // 0 lets the system choose (Port() tells which).
  void SetPort(uint16_t port) { port_ = port; }
  void SetLocalPath(const std::string& path) { localPath_ = path; }
  // Answer server-name queries; only a listener beyond the loopback does.
  void SetRespondToBroadcasts(bool on) { respond_ = on; }
  void SetServerName(const std::string& name) { serverName_ = name.substr(0, 31); }
  void SetDiscoveryPort(uint16_t port) { discoveryPort_ = port; }
  // Where requests run when no reading thread is free to run them, and
  // client removals always; none: on the reading threads. Not owned; it
  // must outlive the transport's next Stop.
  void SetThreadPool(TffThreadPool* pool) { pool_ = pool; }
  // The port the discovery socket got (0 when it has none).
  uint16_t DiscoveryPort() const noexcept { return boundDiscoveryPort_; }

  // What connections not logged in may hold together (see above). Set
  // while stopped, as the connections in all below.
  struct PreLoginLimits {
    size_t connectionsPerAddress = 64;  // as many as wait for password checks by default
    size_t heldBytes = 4 << 20;
    // How long after its accept a connection may take to log in.
    uint32_t timeoutMs = kDefaultLogInTimeoutMs;
  };
  static constexpr uint32_t kDefaultLogInTimeoutMs = 30000;
  void SetPreLoginLimits(const PreLoginLimits& limits) { preLoginLimits_ = limits; }
  static constexpr size_t kMaxPreLoginMessage = ffcMaxPasswordBytes;
  static constexpr size_t kMaxPreLoginQueuedReplyBytes = 16384;
  static constexpr size_t kMaxPreLoginPendingRequests = 4;
  // Connections in all, logged in or not; one more is let in only in the
  // stead of the stalest connection not logged in (see above). Each takes a
  // descriptor.
  void SetMaxConnections(size_t n) { maxConnections_ = n; }
  size_t MaxConnections() const noexcept { return maxConnections_; }
  static constexpr size_t kDefaultMaxConnections = 4096;
  // The totals the unfinished messages of connections not logged in
  // announced, summed (what the heldBytes cap bounds).
  size_t PreLoginHeldBytes() const noexcept { return preLoginHeld_; }
  // Connections not logged in.
  size_t PreLoginConnectionCount() const;
  // How long the repeats of a refusal's cause from one address are counted
  // before they are told (see above). Set while stopped.
  void SetRefusalLogInterval(std::chrono::milliseconds interval) { refusalLogInterval_ = interval; }
  static constexpr std::chrono::milliseconds kDefaultRefusalLogInterval{300000};

  struct Attach {
    std::string userID;
    uint32_t timeout = 0;
    uint32_t clientVersion = 0;
    // The peer's address without its port; "uid N" on the local socket,
    // N the peer process's user id.
    std::string address;
  };
  struct AttachResult {
    int32_t error = 0;
    uint32_t clientID = 0;
    uint32_t serverVersion = 0;
    bool secure = false;
    uint32_t passwordHash = 0;  // mixed into the seed when secure
  };
  // Decides an attach; without it every attach is refused (15448).
  std::function<AttachResult(const Attach&)> OnAddClient;
  // A client left, hung up or was lost; called once per attached client.
  std::function<void(uint32_t clientID)> OnRemoveClient;
  struct Answer {
    int32_t error = 0;
    std::vector<uint8_t> data;
  };
  // Serves one complete request: with a thread pool on the reading thread
  // that received it or on the pool (see above), else on that reading
  // thread alone. Without it every request is answered with 153.
  std::function<Answer(const TffQueuedMsg&)> OnRequest;

  // Where logged lines go, and which (none by default). Set while stopped.
  TffTransportLog eventLog;
  TffTransportLogOptions eventLogOptions = 0;

  // Returns 0, ffrcNotSupported (IPX/SPX) or ffrcProtocolStart; then
  // StartError() holds the errno of what failed (EADDRINUSE: another
  // listener has the port or the local socket).
  int32_t Start();
  int StartError() const noexcept { return startError_; }
  void Stop();
  uint16_t Port() const noexcept { return boundPort_; }
  TffProtocolType Protocol() const noexcept { return protocol_; }
  const std::string& Address() const noexcept { return address_; }
  const std::string& LocalPath() const noexcept { return localPath_; }
  // Where the local socket listens while started; empty otherwise.
  const std::string& ListeningPath() const noexcept { return boundLocalPath_; }
  size_t ConnectionCount() const;
  // Reply bytes waiting to go out, summed over the connections.
  size_t QueuedBytes() const;
  // A client that does not read its replies is not read from while this
  // many reply bytes wait for it.
  static constexpr size_t kMaxQueuedReplyBytes = 1 << 20;
  // Nor while this many of its requests wait for the pool.
  static constexpr size_t kMaxPendingRequests = 64;

 private:
  // One client's connection. The reading thread handling its event (one at
  // a time: `handling`) alone reads from it and changes id (at the attach,
  // before any request of it runs, under mutex_), attached, the frame
  // reader and the message queue; pool threads hold it by shared_ptr while
  // they serve it, so a dropped connection lives until its last request is
  // done, its socket open (and so its descriptor not reused) until then.
  struct Connection {
    TffSocket socket;
    uint64_t serial = 0;  // its key in connections_ and the epoll; never reused
    std::string address;  // the peer's, for Attach
    std::chrono::steady_clock::time_point accepted{};  // set before it is listed, then only read
    // Set once, at the attach; read by whichever thread drops it.
    std::atomic<uint32_t> id{0};
    std::atomic<bool> attached{false};
    // Set once, when its channel check is answered 0 (on the thread that
    // served it); from then on the pre-login caps are not its.
    std::atomic<bool> loggedIn{false};
    // Counted in preLoginByAddress_; guarded by the transport's mutex_.
    bool countedPreLogin = false;
    TffScramblePad pad{};
    int32_t seed = 0;
    TffFrameReader reader;
    // Messages being gathered from its frames.
    TffDataMessageQueue queue;
    // Also used by the keep-alive tick, on whichever reading thread.
    std::atomic<int> unanswered{0};
    std::atomic<bool> keepAliveDue{false};
    std::atomic<std::chrono::steady_clock::rep> lastMessage{0};

    // Guards everything below: replies are queued and sent from the pool
    // threads as well as from the reading threads.
    std::mutex mutex;
    std::deque<std::vector<uint8_t>> sendQueue;
    size_t sentOffset = 0;
    // Requests waiting to run; `busy` while a thread (a reading thread or a
    // pool thread) serves them, at most one at a time, which keeps them in
    // order.
    std::deque<TffQueuedMsg> work;
    bool busy = false;
    // Its attach, whole, is being decided: the first step of its log-in,
    // which keeps its place as its password check does (StalestPreLogin).
    bool attaching = false;
    bool gone = false;         // dropped: waiting requests are thrown away
    // Its share of preLoginHeld_. Invariant: at least queue.IncompleteBytes()
    // while it is neither logged in nor gone, else 0 once settled.
    size_t charged = 0;
    bool removalDue = false;   // OnRemoveClient still to run on the pool
    // A reading thread handles its event: the epoll does not watch it
    // (one-shot), and whoever else would re-arm it leaves that to that
    // thread, which re-arms it when done.
    bool handling = false;
    // The sum of sendQueue's sizes and work's length; read without the lock
    // to decide whether to read from the connection.
    std::atomic<size_t> queuedBytes{0};
    std::atomic<size_t> pending{0};
    explicit Connection(size_t maxFrame) : reader(maxFrame) {}
  };

  static size_t ReaderCount();

  // Why a peer was turned away before its log-in.
  enum Refusal : uint8_t {
    kTooManyConnections,  // all logged in or logging in: the newcomer goes
    kTooManyFromAddress,  // the stalest of the address went
    kAddressLoggingIn,    // all of the address's are logging in: the newcomer goes
    kMessageTooLarge,
    kConnectionHoldsTooMuch,
    kAllHoldTooMuch,
    kStalestOfAll,  // at MaxConnections(): the stalest not logged in went
    kLogInTimedOut,
    kRefusalCount
  };
  // Logs the refusal, or counts it when its cause was logged for `address`
  // in the current interval (fftpLogRefusals).
  void NoteRefusal(const std::string& address, Refusal why);
  // What a line says of a refusal after "closed a connection from ADDR ".
  std::string RefusalWords(Refusal why) const;
  // Tells the counts of the intervals that ended (all of them when
  // `everything`) and forgets the causes that did not repeat.
  void TellRefusalCounts(bool everything);
  // Starts a message of a connection not logged in, under its caps; the
  // refusal when it would pass one (the connection must go).
  std::optional<Refusal> AddPreLoginMessage(Connection& c, const TffMsgHeader& h, std::span<const uint8_t> part,
                                            uint32_t timeout, bool& complete);
  // Gives back what `c` holds no more of its share of preLoginHeld_; the
  // second needs c.mutex.
  void Settle(Connection& c);
  void SettleLocked(Connection& c);
  // The connection's channel check was answered 0.
  void NoteLogIn(Connection& c);
  // No longer counted among its address's connections not logged in; needs mutex_.
  void UncountPreLogin(Connection& c);
  // The connection not logged in, of `address` (of any when empty), that
  // makes room for a newcomer (see above); null when every such one is
  // logging in. Needs mutex_ (and takes the connections' mutexes after it).
  std::shared_ptr<Connection> StalestPreLogin(const std::string& address) const;
  // Whether its replies or requests waiting stop the reading of `c`.
  static bool Throttled(const Connection& c) noexcept;

  void ThreadMain();
  // One event of connection `c`; true when its requests are this thread's
  // to run (it claimed them).
  bool HandleEvent(const std::shared_ptr<Connection>& c, uint32_t events, std::vector<uint8_t>& buffer);
  void Accept();
  // False when the connection must go; `claimed` set when this thread
  // claimed the connection's requests.
  bool ReadFrom(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& buffer, bool& claimed);
  // False when the connection must go.
  bool HandleFrame(const std::shared_ptr<Connection>& c, std::span<uint8_t> frame, bool& claimed);
  // False when the connection must go.
  bool Serve(const std::shared_ptr<Connection>& c, TffQueuedMsg msg, bool& claimed);
  // Runs a claimed connection's requests on this reading thread when
  // another is left to read, else on the pool.
  void RunOrSchedule(const std::shared_ptr<Connection>& c);
  // What the epoll must watch of `c` now; needs c.mutex.
  uint32_t Want(const Connection& c) const;
  // Re-arms the epoll for `c` unless a reading thread handles it or it is
  // gone; needs c.mutex.
  void Rearm(Connection& c);
  // Registers a socket that is not a connection (data: its tag).
  bool Register(int fd, uint64_t tag, uint32_t events);
  // The answer to one request from OnRequest; notes the log-in of `c` when
  // its channel check is answered 0.
  Answer Answer1(Connection& c, const TffQueuedMsg& msg);
  // Queues the reply's frames and sends what it can; false when some wait
  // for the socket to take them.
  bool SendReply(Connection& c, int32_t msgID, uint32_t requestID, int32_t error, std::span<const uint8_t> data);
  // Sends what it can without blocking; needs c.mutex. False when the
  // connection broke.
  bool Flush(Connection& c);
  // True when no thread serves the connection yet: it is marked busy and
  // the caller must run or Schedule it, after letting go of c.mutex, since
  // a woken pool thread takes that mutex first thing. Needs c.mutex.
  bool Claim(Connection& c);
  // Hands a claimed connection to a pool thread.
  void Schedule(const std::shared_ptr<Connection>& c);
  // A serving thread's work: the connection's waiting requests, then its
  // removal when due.
  void RunConnection(const std::shared_ptr<Connection>& c);
  void Drop(const std::shared_ptr<Connection>& c);
  // Takes `c` out of connections_ and its address's count; false when it
  // was out already. Needs mutex_. Then, without mutex_, Release(c).
  bool Unlist(Connection& c);
  // The rest of a drop, once `c` is unlisted.
  void Release(const std::shared_ptr<Connection>& c);
  // Keep-alives and purging of every connection.
  void Tick();
  void AnswerQuery();
  // Closes the listener, and for the local socket removes its path and
  // lets go of its lock.
  void CloseListener();
  size_t MaxFrame() const noexcept;

  TffProtocolType protocol_ = ptTCPIP;
  std::string address_;
  uint16_t port_ = ffcDefaultTCPPort;
  uint16_t boundPort_ = 0;
  std::string localPath_;
  bool respond_ = true;
  std::string serverName_ = "Quorvel";
  uint16_t discoveryPort_ = ffcDefaultUDPServerPort;
  uint16_t boundDiscoveryPort_ = 0;

  TffSocket listener_;
  // The local socket's lock (see ffLocalListen), held while listener_ is
  // open there; invalid for TCP.
  TffSocket localLock_;
  std::string boundLocalPath_;  // where listener_ listens, for the local socket
  int startError_ = 0;
  TffSocket discovery_;
  TffSocket epoll_;
  int wakeFd_ = -1;  // tells the reading threads to stop
  // Made by Start, emptied by Stop; only the thread that starts and stops
  // the transport touches the vector.
  std::vector<std::thread> readers_;
  // How many reading threads run, read by them (RunOrSchedule): written by
  // Start before it makes the first one and by Stop after the last one
  // ended, so that each thread's start and join order it with their reads
  // and no lock is needed. The vector cannot serve: Start grows it while
  // the first threads already read.
  size_t readerCount_ = 0;
  std::atomic<bool> stopping_{false};
  // Reading threads running requests; at most readerCount_ - 1.
  std::atomic<size_t> inline_{0};
  // When the next keep-alive tick is due (steady clock count); the thread
  // that moves it on runs the tick.
  std::atomic<std::chrono::steady_clock::rep> nextTick_{0};

  // Guards connections_, preLoginByAddress_ and refusalCounts_; taken
  // before a Connection's mutex, never after.
  mutable std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Connection>> connections_;  // by serial
  // Connections not logged in (countedPreLogin), by address. Invariant: no
  // zero counts, each at most preLoginLimits_.connectionsPerAddress.
  std::map<std::string, size_t> preLoginByAddress_;
  // The causes logged in the current interval of each address, with the
  // repeats since. Past kMaxRefusedPeers addresses, those of newer ones
  // are counted together under "" (other addresses). An entry goes when
  // its interval ends without a repeat.
  struct RefusalCount {
    std::chrono::steady_clock::time_point since;  // the interval's start
    uint64_t repeats = 0;
  };
  std::map<std::pair<std::string, Refusal>, RefusalCount> refusalCounts_;
  static constexpr size_t kMaxRefusedPeers = 4096;
  std::chrono::milliseconds refusalLogInterval_ = kDefaultRefusalLogInterval;
  // The sum of the connections' `charged`; at most preLoginLimits_.heldBytes.
  std::atomic<size_t> preLoginHeld_{0};
  PreLoginLimits preLoginLimits_;
  size_t maxConnections_ = kDefaultMaxConnections;
  TffThreadPool* pool_ = nullptr;
  // Connections released since the heaps were last trimmed (Tick).
  std::atomic<size_t> goneSinceTrim_{0};
  // A logged-in client went, or its client was removed, since then: the
  // next tick trims whatever the count.
  std::atomic<bool> trimDue_{false};
  // Pool jobs not yet finished; Stop waits until none is left. The count
  // is changed without the mutex (every request does), which is taken only
  // to tell Stop that it reached zero.
  std::mutex runningMutex_;
  std::condition_variable runningDone_;
  std::atomic<size_t> running_{0};
  // Taken by the thread handling the listener's event (one at a time).
  std::atomic<uint32_t> nextID_{0x40000000};
  std::atomic<uint64_t> nextSerial_{kFirstSerial};
  // Epoll tags below kFirstSerial: the wake signal, the listener, the
  // discovery socket.
  static constexpr uint64_t kWakeTag = 0, kListenerTag = 1, kDiscoveryTag = 2, kFirstSerial = 16;
};
