#include "db/remote/fflllsrv.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t kLastMessageMs = 30000;
constexpr uint32_t kKeepAliveMs = 5000;
constexpr int kKeepAliveRetries = 5;
// An unfinished message without a time-out of its own waits this long.
constexpr uint32_t kDefaultAssemblyMs = 30000;
constexpr uint32_t kMaxAssemblyMs = 300000;
constexpr int32_t kNotRecognized = 153;
constexpr int32_t kNoAddClientHandler = 15448;
// Connections gone since the heaps were last trimmed that make the next
// keep-alive tick trim them.
constexpr size_t kTrimAfterConnections = 256;

}  // namespace

TffListeningTransport::~TffListeningTransport() { Stop(); }

size_t TffListeningTransport::MaxFrame() const noexcept {
  return protocol_ == ptSingleUser ? ffcMaxSingleUserFrame : ffcMaxSocketFrame;
}

size_t TffListeningTransport::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& [id, c] : connections_) n += c->queuedBytes;
  return n;
}

size_t TffListeningTransport::ConnectionCount() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

size_t TffListeningTransport::PreLoginConnectionCount() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (auto& [address, count] : preLoginByAddress_) n += count;
  return n;
}

size_t TffListeningTransport::ReaderCount() {
  // Half the cores: more threads waiting on the one epoll contend for its
  // lock on every event and cost more than the pool hand-offs they would
  // spare (measured with eight clients on eight cores). At least two, so
  // that one always reads while another serves.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

bool TffListeningTransport::Register(int fd, uint64_t tag, uint32_t events) {
  epoll_event e{};
  e.events = events;
  e.data.u64 = tag;
  return epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &e) == 0;
}

int32_t TffListeningTransport::Start() {
  if (!readers_.empty()) return 0;
  if (protocol_ == ptIPXSPX) return ffrcNotSupported;
  startError_ = 0;
  if (protocol_ == ptSingleUser) {
    const std::string path = localPath_.empty() ? ffSingleUserPath() : localPath_;
    if (!path.empty()) listener_ = ffLocalListen(path, localLock_);
    if (listener_.Valid()) boundLocalPath_ = path;
  } else {
    listener_ = ffTcpListen(address_, port_);
    if (listener_.Valid()) boundPort_ = ffLocalPort(listener_.Get());
    // On the loopback only this machine can connect; telling the network
    // that a server is here would serve no one.
    const bool loopback = address_.empty() || address_.rfind("127.", 0) == 0 || address_ == "localhost";
    if (listener_.Valid() && respond_ && !loopback) {
      discovery_ = ffUdpBind(address_ == "0.0.0.0" ? "" : address_, discoveryPort_);
      if (discovery_.Valid()) boundDiscoveryPort_ = ffLocalPort(discovery_.Get());
    }
  }
  if (!listener_.Valid()) {
    startError_ = errno;
    return ffrcProtocolStart;
  }
  epoll_ = TffSocket(epoll_create1(EPOLL_CLOEXEC));
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // The listener and the discovery socket are one-shot like connections:
  // one thread at a time accepts or answers.
  const bool ok = epoll_.Valid() && wakeFd_ >= 0 && Register(wakeFd_, kWakeTag, EPOLLIN) &&
                  Register(listener_.Get(), kListenerTag, EPOLLIN | EPOLLONESHOT) &&
                  (!discovery_.Valid() || Register(discovery_.Get(), kDiscoveryTag, EPOLLIN | EPOLLONESHOT));
  if (!ok) {
    startError_ = errno;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    epoll_.Close();
    CloseListener();
    discovery_.Close();
    boundDiscoveryPort_ = 0;
    return ffrcProtocolStart;
  }
  stopping_ = false;
  nextTick_ = (Clock::now() + milliseconds(kKeepAliveMs)).time_since_epoch().count();
  // Before the first thread: see readerCount_.
  readerCount_ = ReaderCount();
  readers_.reserve(readerCount_);
  for (size_t i = 0; i < readerCount_; ++i) readers_.emplace_back([this] { ThreadMain(); });
  return 0;
}

void TffListeningTransport::CloseListener() {
  // The local socket's path goes while its lock is still held: a listener
  // that takes the lock after it finds the path free, and its own socket
  // is never removed by this one.
  if (localLock_.Valid() && !boundLocalPath_.empty()) ::unlink(boundLocalPath_.c_str());
  listener_.Close();
  localLock_.Close();
  boundLocalPath_.clear();
}

void TffListeningTransport::Stop() {
  if (readers_.empty()) return;
  stopping_ = true;
  // The signal stays set: every thread that waits again finds it.
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
  for (auto& t : readers_) t.join();
  std::vector<std::shared_ptr<Connection>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, c] : connections_) all.push_back(c);
  }
  for (auto& c : all) Drop(c);
  {
    // Requests still running end by their own deadlines; the removals
    // queued above follow them.
    std::unique_lock lock(runningMutex_);
    runningDone_.wait(lock, [&] { return running_ == 0; });
  }
  CloseListener();
  discovery_.Close();
  boundDiscoveryPort_ = 0;
  // No pool job is left to re-arm a connection.
  epoll_.Close();
  ::close(wakeFd_);
  wakeFd_ = -1;
  readers_.clear();
  readerCount_ = 0;
  TellRefusalCounts(true);
  // Every connection was dropped and settled.
  assert(preLoginHeld_ == 0);
  assert(preLoginByAddress_.empty());
  assert(refusalCounts_.empty());
}

void TffListeningTransport::ThreadMain() {
  std::vector<uint8_t> buffer(MaxFrame());  // one frame's room
  while (!stopping_) {
    const auto now = Clock::now().time_since_epoch().count();
    auto due = nextTick_.load();
    if (now >= due && nextTick_.compare_exchange_strong(due, now + milliseconds(kKeepAliveMs) / Clock::duration(1)))
      Tick();
    const auto wait = std::chrono::duration_cast<milliseconds>(Clock::duration(nextTick_.load() - now)).count() + 1;
    // One event at a time: a thread that runs a request leaves the rest to
    // the others.
    epoll_event e{};
    const int n = ::epoll_wait(epoll_.Get(), &e, 1, int(std::clamp<long long>(wait, 0, kKeepAliveMs)));
    if (stopping_) break;
    if (n != 1) continue;
    if (e.data.u64 == kWakeTag) continue;
    if (e.data.u64 == kListenerTag || e.data.u64 == kDiscoveryTag) {
      const bool listener = e.data.u64 == kListenerTag;
      if (listener) Accept();
      else AnswerQuery();
      epoll_event again{};
      again.events = EPOLLIN | EPOLLONESHOT;
      again.data.u64 = e.data.u64;
      epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, listener ? listener_.Get() : discovery_.Get(), &again);
      continue;
    }
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(e.data.u64);
      if (it != connections_.end()) c = it->second;
    }
    if (!c) continue;
    if (HandleEvent(c, e.events, buffer)) RunOrSchedule(c);
  }
  // Passed on, in case the others wait without having seen it.
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool TffListeningTransport::HandleEvent(const std::shared_ptr<Connection>& c, uint32_t events,
                                        std::vector<uint8_t>& buffer) {
  bool broken = false;
  {
    std::lock_guard lock(c->mutex);
    // Re-armed by another thread while one still handled it: that one
    // re-arms it again when done, and anything unread shows up then.
    if (c->handling || c->gone) return false;
    c->handling = true;
    if (events & EPOLLOUT) broken = !Flush(*c);
  }
  bool claimed = false;
  if (!broken && (events & (EPOLLIN | EPOLLHUP | EPOLLERR))) broken = !ReadFrom(c, buffer, claimed);
  if (broken) Drop(c);
  std::lock_guard lock(c->mutex);
  c->handling = false;
  Rearm(*c);
  // Claimed requests are run even when the connection went: its removal
  // follows them.
  return claimed;
}

bool TffListeningTransport::Throttled(const Connection& c) noexcept {
  if (c.loggedIn) return c.queuedBytes >= kMaxQueuedReplyBytes || c.pending >= kMaxPendingRequests;
  return c.queuedBytes >= kMaxPreLoginQueuedReplyBytes || c.pending >= kMaxPreLoginPendingRequests;
}

uint32_t TffListeningTransport::Want(const Connection& c) const {
  // Replies pile up for a client that does not read them, or its requests
  // for the pool: its requests are not read until they have drained.
  const bool in = !Throttled(c);
  return (in ? uint32_t(EPOLLIN) : 0u) | (c.sendQueue.empty() ? 0u : uint32_t(EPOLLOUT)) | uint32_t(EPOLLONESHOT);
}

void TffListeningTransport::Rearm(Connection& c) {
  if (c.handling || c.gone) return;
  epoll_event e{};
  e.events = Want(c);
  e.data.u64 = c.serial;
  epoll_ctl(epoll_.Get(), EPOLL_CTL_MOD, c.socket.Get(), &e);
}

void TffListeningTransport::AnswerQuery() {
  for (;;) {
    uint8_t buf[128];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(discovery_.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    if (n != 4 || int32_t(ffGetU32(buf)) != ffnmRequestServerName) continue;
    uint8_t answer[68] = {};
    ffPutU32(answer, uint32_t(ffnmServerNameReply));
    answer[4] = uint8_t(serverName_.size());
    std::copy(serverName_.begin(), serverName_.end(), answer + 5);
    const std::string where = address_.empty() ? "127.0.0.1" : address_;
    answer[36] = uint8_t(std::min<size_t>(where.size(), 31));
    std::copy(where.begin(), where.begin() + answer[36], answer + 37);
    ::sendto(discovery_.Get(), answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

void TffListeningTransport::Accept() {
  for (;;) {
    TffSocket s(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!s.Valid()) return;
    // Anyone on the machine can reach the local socket's path; only our own
    // user may stand in as the partner.
    if (protocol_ == ptSingleUser && !ffPeerIsSameUser(s.Get())) continue;
    auto c = std::make_shared<Connection>(MaxFrame());
    c->address = protocol_ == ptSingleUser ? "uid " + std::to_string(ffPeerUid(s.Get())) : ffPeerAddress(s.Get());
    c->socket = std::move(s);
    c->serial = nextSerial_++;
    c->id = nextID_++;
    c->seed = ffNewSeed();
    c->pad = ffMakePad(c->seed);
    c->accepted = Clock::now();
    c->lastMessage = c->accepted.time_since_epoch().count();
    const int fd = c->socket.Get();
    const uint64_t serial = c->serial;
    std::optional<Refusal> refused;
    std::shared_ptr<Connection> stalest;
    {
      // Counted as it is let in, so that a peer connecting faster than it
      // logs in meets its cap. At a cap a connection not logged in makes
      // room: a peer that opened connections and never logged in has had
      // longer than the newcomer to do so, and a client that logs in at
      // once is never kept out by such peers. Taken out under the same
      // lock, so that no count passes its cap even for a moment.
      std::lock_guard lock(mutex_);
      const auto it = preLoginByAddress_.find(c->address);
      if (it != preLoginByAddress_.end() && it->second >= preLoginLimits_.connectionsPerAddress) {
        stalest = StalestPreLogin(c->address);
        refused = stalest ? kTooManyFromAddress : kAddressLoggingIn;
      } else if (connections_.size() >= maxConnections_) {
        stalest = StalestPreLogin("");
        refused = stalest ? kStalestOfAll : kTooManyConnections;
      }
      if (stalest) Unlist(*stalest);
      if (!refused || stalest) {
        ++preLoginByAddress_[c->address];
        c->countedPreLogin = true;
        connections_[serial] = c;
      }
    }
    if (stalest) {
      Release(stalest);
      NoteRefusal(stalest->address, *refused);
    } else if (refused) {
      // Every connection that could make room has logged in or is logging
      // in: the newcomer is closed (as `c` goes) before a byte of it is
      // read, and the peer sees it end.
      NoteRefusal(c->address, *refused);
      continue;
    }
    // Watched only once it can be found.
    if (!Register(fd, serial, EPOLLIN | EPOLLONESHOT)) {
      std::lock_guard lock(mutex_);
      UncountPreLogin(*c);
      connections_.erase(serial);
    }
  }
}

bool TffListeningTransport::ReadFrom(const std::shared_ptr<Connection>& c, std::vector<uint8_t>& buf,
                                     bool& claimed) {
  for (;;) {
    const ssize_t n = ::recv(c->socket.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    bool keep = true;
    const bool ok = c->reader.Feed(std::span<const uint8_t>(buf.data(), size_t(n)),
                                   TffFrameReader::Events{[&] {
                                                            c->unanswered = 0;
                                                            c->keepAliveDue = true;
                                                            c->lastMessage = Clock::now().time_since_epoch().count();
                                                          },
                                                          [&](std::span<uint8_t> f) {
                                                            if (!keep) return;
                                                            c->unanswered = 0;
                                                            c->lastMessage = Clock::now().time_since_epoch().count();
                                                            ffScramble(c->pad, f);
                                                            keep = HandleFrame(c, f, claimed);
                                                          }});
    // A frame that cannot be framed leaves the stream out of step for good.
    if (!ok || !keep) return false;
    if (Throttled(*c)) return true;
    // A stream read that did not fill the buffer took all there was; the
    // epoll tells of more, which spares a read that would only find nothing.
    if (protocol_ != ptSingleUser && size_t(n) < buf.size()) return true;
  }
}

bool TffListeningTransport::HandleFrame(const std::shared_ptr<Connection>& cp, std::span<uint8_t> frame,
                                        bool& claimed) {
  Connection& c = *cp;
  const TffMsgHeader h = ffDecodeHeader(frame.data());
  auto part = std::span<const uint8_t>(frame).subspan(ffcMsgHeaderSize);
  if (h.msgID == ffnmAttachServer) {
    // An attach is one frame of exactly its size, once per connection.
    if (c.attached || !h.firstPart || !h.lastPart || h.totalLen != int32_t(ffcAttachRequestSize) ||
        part.size() != ffcAttachRequestSize)
      return false;
    TffQueuedMsg msg;
    msg.msgID = h.msgID;
    msg.clientID = c.id;
    msg.requestID = h.requestID;
    msg.data.assign(part.begin(), part.end());
    return Serve(cp, std::move(msg), claimed);
  }
  // Only the client this connection was given may speak on it.
  if (!c.attached || h.clientID != c.id) return false;
  const uint32_t timeout = h.timeout == 0 ? kDefaultAssemblyMs : std::min(h.timeout, kMaxAssemblyMs);
  bool complete;
  if (h.firstPart) {
    // A total that cannot be trusted is not a message.
    if (!TffDataMessageQueue::TotalAcceptable(h.totalLen, part.size())) return false;
    if (!c.loggedIn) {
      if (const auto refused = AddPreLoginMessage(c, h, part, timeout, complete)) {
        NoteRefusal(c.address, *refused);
        return false;
      }
    } else {
      complete = c.queue.AddMsg(h.msgID, c.id, h.totalLen, part, 0, timeout, h.requestID);
    }
  } else {
    // Before its log-in a peer's only messages are those it started: a part
    // of none is no client's, and its connection would be left to idle.
    if (!c.loggedIn && c.queue.IncompleteCount() == 0) return false;
    complete = c.queue.AppendMsg(h.msgID, c.id, part, h.requestID);
  }
  if (complete) {
    while (auto m = c.queue.Pop())
      if (!Serve(cp, std::move(*m), claimed)) return false;
  }
  return true;
}

bool TffListeningTransport::Serve(const std::shared_ptr<Connection>& cp, TffQueuedMsg msg, bool& claimed) {
  Connection& c = *cp;
  if ((eventLogOptions & fftpLogRequests) && eventLog)
    for (const auto& l : ffLogRequestLines(ffrmReq, msg.requestID, msg.clientID, msg.msgID, msg.data, 0)) eventLog(l);
  if (msg.msgID == ffnmAttachServer) {
    Attach a;
    const uint8_t* p = msg.data.data();
    // A user name longer than its field is nobody's: refused as one, never
    // cut to another user's name.
    if (p[32] > 31) {
      const std::string words = ffcBadLoginWords;
      SendReply(c, msg.msgID, msg.requestID, ffrcBadLogin,
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(words.data()), words.size()));
      return true;
    }
    a.userID.assign(reinterpret_cast<const char*>(p + 33), p[32]);
    a.timeout = ffGetU32(p + 64);
    a.clientVersion = ffGetU32(p + 68);
    a.address = c.address;
    {
      std::lock_guard lock(c.mutex);
      c.attaching = true;
    }
    // Until it is attached (or refused): a newcomer takes another's place.
    struct Decided {
      Connection& c;
      ~Decided() {
        std::lock_guard lock(c.mutex);
        c.attaching = false;
      }
    } decided{c};
    AttachResult r;
    if (!OnAddClient) {
      r.error = kNoAddClientHandler;
    } else {
      r = OnAddClient(a);
      std::lock_guard lock(mutex_);
      if (r.error == 0 && r.clientID != c.id)
        for (auto& [serial, other] : connections_)
          if (other->id == r.clientID) r.error = ffrcBadLogin;
    }
    if (r.error != 0) {
      SendReply(c, msg.msgID, msg.requestID, r.error, {});
      return true;
    }
    std::vector<uint8_t> reply(ffcAttachReplySize);
    ffPutU32(reply.data(), r.clientID);
    ffPutU32(reply.data() + 4, r.serverVersion);
    ffPutU32(reply.data() + 8, uint32_t(c.seed) ^ (r.secure ? r.passwordHash : 0));
    ffPutU32(reply.data() + 12, kLastMessageMs);
    ffPutU32(reply.data() + 16, kKeepAliveMs);
    ffPutU32(reply.data() + 20, uint32_t(kKeepAliveRetries));
    reply[24] = r.secure;
    SendReply(c, msg.msgID, msg.requestID, 0, reply);
    {
      // A drop unlists the connection under mutex_ before it looks at
      // `attached`: listed here, its drop sees the client and removes it;
      // dropped meanwhile, it did not, and the client is removed here.
      std::lock_guard lock(mutex_);
      if (connections_.count(c.serial)) {
        c.id = r.clientID;
        c.attached = true;
        return true;
      }
    }
    if (OnRemoveClient) OnRemoveClient(r.clientID);
    return false;
  }
  // The client leaves; the caller drops the connection.
  if (msg.msgID == ffnmDetachServer) return false;
  if (pool_) {
    std::lock_guard lock(c.mutex);
    c.work.push_back(std::move(msg));
    ++c.pending;
    if (Claim(c)) claimed = true;
    return true;
  }
  // Busy while it is served, as a pool's serving thread marks it: a log-in
  // being checked keeps its place (StalestPreLogin).
  {
    std::lock_guard lock(c.mutex);
    c.busy = true;
  }
  const Answer answer = Answer1(c, msg);
  {
    std::lock_guard lock(c.mutex);
    c.busy = false;
  }
  SendReply(c, msg.msgID, msg.requestID, answer.error, answer.data);
  return true;
}

TffListeningTransport::Answer TffListeningTransport::Answer1(Connection& c, const TffQueuedMsg& msg) {
  Answer answer;
  if (OnRequest) answer = OnRequest(msg);
  else if (msg.msgID != ffnmCheckSecureComms) answer.error = kNotRecognized;
  // Before its reply goes out: the client sends nothing larger until it has
  // the reply.
  if (msg.msgID == ffnmCheckSecureComms && answer.error == 0 && !c.loggedIn) NoteLogIn(c);
  return answer;
}

std::optional<TffListeningTransport::Refusal> TffListeningTransport::AddPreLoginMessage(
    Connection& c, const TffMsgHeader& h, std::span<const uint8_t> part, uint32_t timeout, bool& complete) {
  const size_t total = size_t(h.totalLen);
  if (total > kMaxPreLoginMessage) return kMessageTooLarge;
  std::lock_guard lock(c.mutex);
  // A connection dropped meanwhile was settled: it takes no new share, and
  // its message would never be served.
  complete = false;
  if (c.gone) return std::nullopt;
  // A message whole in its first part is held by no unfinished one; its
  // request waits among at most kMaxPreLoginPendingRequests. A log-in noted
  // meanwhile settled the connection already (it sets loggedIn first).
  const size_t share = part.size() < total && !c.loggedIn ? total : 0;
  if (c.charged + share > kMaxPreLoginMessage) return kConnectionHoldsTooMuch;
  // Taken before it is held, so that the sum never passes the cap, not
  // even for a moment between two connections.
  if (preLoginHeld_.fetch_add(share) + share > preLoginLimits_.heldBytes) {
    preLoginHeld_ -= share;
    return kAllHoldTooMuch;
  }
  c.charged += share;
  complete = c.queue.AddMsg(h.msgID, c.id, h.totalLen, part, 0, timeout, h.requestID);
  // It may have replaced an unfinished message of the same key.
  SettleLocked(c);
  return std::nullopt;
}

void TffListeningTransport::Settle(Connection& c) {
  std::lock_guard lock(c.mutex);
  SettleLocked(c);
}

void TffListeningTransport::SettleLocked(Connection& c) {
  const size_t held = c.loggedIn || c.gone ? 0 : c.queue.IncompleteBytes();
  // Shares are taken before messages are held, never after (see
  // AddPreLoginMessage), so what is held never passes the share.
  assert(held <= c.charged);
  preLoginHeld_ -= c.charged - held;
  c.charged = held;
}

void TffListeningTransport::UncountPreLogin(Connection& c) {
  if (!c.countedPreLogin) return;
  c.countedPreLogin = false;
  auto it = preLoginByAddress_.find(c.address);
  assert(it != preLoginByAddress_.end() && it->second > 0);
  if (--it->second == 0) preLoginByAddress_.erase(it);
}

void TffListeningTransport::NoteLogIn(Connection& c) {
  {
    std::lock_guard lock(mutex_);
    UncountPreLogin(c);
  }
  c.loggedIn = true;
  Settle(c);
}

void TffListeningTransport::NoteRefusal(const std::string& address, Refusal why) {
  {
    std::lock_guard lock(mutex_);
    std::pair<std::string, Refusal> key{address, why};
    // Every new address past the cap would grow the counts for good: they
    // are counted together until the intervals of the others end.
    if (refusalCounts_.size() >= kMaxRefusedPeers && !refusalCounts_.count(key)) key.first.clear();
    const auto [it, first] = refusalCounts_.try_emplace(key, RefusalCount{Clock::now(), 0});
    // Those of other addresses are all told by the count.
    if (!first || key.first.empty()) {
      ++it->second.repeats;
      return;
    }
  }
  if (!(eventLogOptions & fftpLogRefusals) || !eventLog) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(refusalLogInterval_).count();
  eventLog("closed a connection from " + address + " " + RefusalWords(why) +
           "; more from this address for the same cause are counted, and told every " + std::to_string(seconds) +
           " s");
}

void TffListeningTransport::TellRefusalCounts(bool everything) {
  const auto now = Clock::now();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    for (auto it = refusalCounts_.begin(); it != refusalCounts_.end();) {
      RefusalCount& n = it->second;
      if (!everything && now - n.since < refusalLogInterval_) {
        ++it;
        continue;
      }
      const auto& [address, why] = it->first;
      if (n.repeats > 0) {
        const auto ms = std::chrono::duration_cast<milliseconds>(now - n.since).count();
        lines.push_back("closed " + std::to_string(n.repeats) + " more connection" + (n.repeats == 1 ? "" : "s") +
                        (address.empty() ? " from other addresses" : " from " + address) + " in the last " +
                        std::to_string((ms + 999) / 1000) + " s " + RefusalWords(why));
      }
      // A cause that repeated is counted on for another interval; one that
      // did not is forgotten, and written again when it comes back.
      if (n.repeats == 0 || everything) {
        it = refusalCounts_.erase(it);
      } else {
        n = RefusalCount{now, 0};
        ++it;
      }
    }
  }
  if (!(eventLogOptions & fftpLogRefusals) || !eventLog) return;
  for (const std::string& line : lines) eventLog(line);
}

std::string TffListeningTransport::RefusalWords(Refusal why) const {
  const std::string n = std::to_string(kMaxPreLoginMessage);
  switch (why) {
    case kTooManyConnections:
      return "at once: the server has " + std::to_string(maxConnections_) +
             " connections, its most, all logged in or logging in";
    case kTooManyFromAddress:
      return "that had not logged in, the stalest of its address, for a newer one: " +
             std::to_string(preLoginLimits_.connectionsPerAddress) +
             " of its connections were not logged in, the most one address may have";
    case kAddressLoggingIn:
      return "at once: " + std::to_string(preLoginLimits_.connectionsPerAddress) +
             " of its address's connections were logging in, the most one address may have";
    case kStalestOfAll:
      return "that had not logged in, the stalest of all, for a newer one: the server had " +
             std::to_string(maxConnections_) + " connections, its most";
    case kLogInTimedOut:
      return "that had not logged in " + std::to_string(preLoginLimits_.timeoutMs) + " ms after it connected";
    case kMessageTooLarge: return "that announced a message of more than " + n + " bytes before its log-in";
    case kConnectionHoldsTooMuch: return "whose unfinished messages before its log-in would pass " + n + " bytes";
    case kAllHoldTooMuch:
      return "before its log-in: the unfinished messages of connections not logged in would pass " +
             std::to_string(preLoginLimits_.heldBytes) + " bytes in all";
    case kRefusalCount: break;
  }
  return {};
}

bool TffListeningTransport::Claim(Connection& c) {
  if (c.busy) return false;
  c.busy = true;
  ++running_;
  return true;
}

void TffListeningTransport::Schedule(const std::shared_ptr<Connection>& c) {
  pool_->ProcessRequest(0, [this, c](intptr_t) { RunConnection(c); });
}

void TffListeningTransport::RunOrSchedule(const std::shared_ptr<Connection>& c) {
  // One reading thread is always left out, so some thread always reads.
  if (inline_.fetch_add(1) + 1 < readerCount_) {
    RunConnection(c);
    --inline_;
    return;
  }
  --inline_;
  Schedule(c);
}

void TffListeningTransport::RunConnection(const std::shared_ptr<Connection>& c) {
  for (;;) {
    TffQueuedMsg msg;
    bool remove = false;
    {
      std::lock_guard lock(c->mutex);
      if (c->gone) {
        c->pending -= c->work.size();
        c->work.clear();
      }
      if (!c->work.empty()) {
        // The connection was not read while its requests piled up; taking
        // one lets it be read again.
        const bool throttled = Throttled(*c);
        msg = std::move(c->work.front());
        c->work.pop_front();
        --c->pending;
        if (throttled) Rearm(*c);
      } else if (c->removalDue) {
        c->removalDue = false;
        remove = true;
      } else {
        c->busy = false;
        break;
      }
    }
    if (remove) {
      OnRemoveClient(c->id);
      trimDue_ = true;
      continue;
    }
    Answer answer;
    try {
      answer = Answer1(*c, msg);
    } catch (const std::exception& e) {
      // The client is told, and the connection goes on serving.
      answer = Answer{ffrcTransportError, {}};
      if ((eventLogOptions & fftpLogErrors) && eventLog) eventLog(std::string("Request failed: ") + e.what());
    }
    SendReply(*c, msg.msgID, msg.requestID, answer.error, answer.data);
  }
  // Stop checks the count under the mutex before it sleeps, so taking the
  // mutex here means the notification cannot fall between its check and
  // its sleep.
  if (--running_ == 0) {
    std::lock_guard lock(runningMutex_);
    runningDone_.notify_all();
  }
}

bool TffListeningTransport::SendReply(Connection& c, int32_t msgID, uint32_t requestID, int32_t error,
                                      std::span<const uint8_t> data) {
  if ((eventLogOptions & fftpLogReplies) && eventLog)
    for (const auto& l : ffLogReplyLines(requestID, c.id, msgID, data, error)) eventLog(l);
  TffMsgHeader h;
  h.msgID = msgID;
  h.clientID = c.id;
  h.requestID = requestID;
  h.errorCode = error;
  h.msgType = ffmtReply;
  std::lock_guard lock(c.mutex);
  ffSendMessage(h, data, MaxFrame(), [&](std::span<const uint8_t> f) {
    std::vector<uint8_t> copy(f.begin(), f.end());
    ffScramble(c.pad, copy);
    c.queuedBytes += copy.size();
    c.sendQueue.push_back(std::move(copy));
    return 0;
  });
  // The attach reply goes out under the connection's first seed; later
  // frames, both ways, use the same one. A broken connection is found and
  // dropped by a reading thread.
  Flush(c);
  // What the socket did not take goes out when the epoll says it can.
  if (c.sendQueue.empty()) return true;
  Rearm(c);
  return false;
}

bool TffListeningTransport::Flush(Connection& c) {
  while (!c.sendQueue.empty()) {
    auto& head = c.sendQueue.front();
    const ssize_t n = ::send(c.socket.Get(), head.data() + c.sentOffset, head.size() - c.sentOffset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EINTR) continue;
      return false;
    }
    c.sentOffset += size_t(n);
    if (c.sentOffset == head.size()) {
      c.queuedBytes -= head.size();
      c.sendQueue.pop_front();
      c.sentOffset = 0;
    }
  }
  return true;
}

std::shared_ptr<TffListeningTransport::Connection> TffListeningTransport::StalestPreLogin(
    const std::string& address) const {
  // Serials grow with each accept: the first found was accepted first. A
  // peer that never sent a whole request (silent, or a byte now and then)
  // has shown nothing; one that attached has, and is passed over while such
  // a one is left; one whose log-in request is whole (a request of it
  // waits or runs: its password check, say) is never taken, so that a
  // client logging in is not cut off by a crowd connecting meanwhile.
  // A whole attach waiting unread counts as sent: a client's connection is
  // accepted with its attach in, and a burst of newcomers may come before a
  // reading thread gets to it. One a reading thread handles is passed over
  // too: what it read is out of the socket and not yet marked (an attach
  // about to be decided, a password check about to be queued), and a crowd
  // reconnecting from the same address would close a client just then.
  std::shared_ptr<Connection> attached;
  for (const auto& [serial, c] : connections_) {
    if (!c->countedPreLogin || (!address.empty() && c->address != address)) continue;
    std::lock_guard connectionLock(c->mutex);
    if (c->busy || c->attaching || c->handling || !c->work.empty()) continue;
    int unread = 0;
    const bool spoke = c->attached || (ioctl(c->socket.Get(), FIONREAD, &unread) == 0 &&
                                       size_t(unread) >= ffcMsgHeaderSize + ffcAttachRequestSize);
    if (!spoke) return c;
    if (!attached) attached = c;
  }
  return attached;
}

bool TffListeningTransport::Unlist(Connection& c) {
  auto it = connections_.find(c.serial);
  if (it == connections_.end()) return false;
  connections_.erase(it);
  UncountPreLogin(c);
  return true;
}

void TffListeningTransport::Drop(const std::shared_ptr<Connection>& c) {
  {
    std::lock_guard lock(mutex_);
    if (!Unlist(*c)) return;
  }
  Release(c);
}

void TffListeningTransport::Release(const std::shared_ptr<Connection>& c) {
  // Its descriptor stays open while a thread still holds it: the epoll
  // must forget it now.
  epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, c->socket.Get(), nullptr);
  ++goneSinceTrim_;
  // A logged-in client held more than a peer before its log-in does (its
  // messages, its records in the engine): the next tick gives it back.
  if (c->loggedIn) trimDue_ = true;
  if ((eventLogOptions & fftpLogErrors) && eventLog) eventLog("Connection dropped, Clnt " + std::to_string(c->id));
  if (!pool_) {
    {
      std::lock_guard lock(c->mutex);
      c->gone = true;
    }
    Settle(*c);
    if (c->attached && OnRemoveClient) {
      OnRemoveClient(c->id);
      trimDue_ = true;
    }
    return;
  }
  // The removal waits for the request being served, which may wait for a
  // lock: it runs on the pool, after that request, never on this thread.
  bool hand = false;
  {
    std::lock_guard lock(c->mutex);
    c->gone = true;
    if (c->attached && OnRemoveClient) {
      c->removalDue = true;
      hand = Claim(*c);
    }
  }
  Settle(*c);
  if (hand) Schedule(c);
}

void TffListeningTransport::Tick() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> all, lost, late;
  {
    std::lock_guard lock(mutex_);
    for (auto& [serial, c] : connections_) all.push_back(c);
  }
  for (auto& c : all) {
    if (c->queue.PurgeExpired(now) != 0) Settle(*c);
    // A log-in being checked is not cut short: only a connection that
    // waits for nothing of the server's has taken too long (one being read
    // or served, on a reading thread or the pool, does not).
    if (!c->loggedIn && now - c->accepted >= milliseconds(preLoginLimits_.timeoutMs)) {
      std::lock_guard connectionLock(c->mutex);
      if (!c->busy && !c->handling && c->work.empty()) {
        late.push_back(c);
        continue;
      }
    }
    if (c->unanswered >= kKeepAliveRetries) {
      lost.push_back(c);
      continue;
    }
    const auto last = Clock::time_point(Clock::duration(c->lastMessage.load()));
    if (c->keepAliveDue || now - last >= milliseconds(kLastMessageMs)) {
      c->keepAliveDue = false;
      std::lock_guard connectionLock(c->mutex);
      c->sendQueue.push_back({0x0A, 0, 0, 0});
      c->queuedBytes += 4;
      ++c->unanswered;
      if (!Flush(*c)) lost.push_back(c);
      else if (!c->sendQueue.empty()) Rearm(*c);
    }
  }
  for (auto& c : lost) Drop(c);
  for (auto& c : late) {
    Drop(c);
    NoteRefusal(c->address, kLogInTimedOut);
  }
  TellRefusalCounts(false);
  // The records of connections that came and went by the thousand (peers
  // that never log in, say) are freed into the heaps of the threads that
  // made them, and a heap gives pages back to the system only from its
  // top: what is free anywhere in them is given back here, so that rounds
  // of such peers leave the server no larger than one round did. (Their
  // unfinished frames were in pages of their own: TffPageBuffer.)
  // So is what a logged-in client held (a message cut off half way, the
  // records of the tables it had open), at the first tick after it went.
  if (goneSinceTrim_ >= kTrimAfterConnections || trimDue_.exchange(false)) {
    goneSinceTrim_ = 0;
    malloc_trim(0);
  }
}
