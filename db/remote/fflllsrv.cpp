#include "db/remote/fflllsrv.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

size_t TffListeningTransport::ReaderCount() {
  // Half the cores leaves the other half to the pool that serves the
  // requests; at least two, so that the spreading is always in use.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 2, 8);
}

int32_t TffListeningTransport::Start() {
  if (!readers_.empty()) return 0;
  if (protocol_ == ptIPXSPX) return ffrcNotSupported;
  if (protocol_ == ptSingleUser) {
    const std::string path = localPath_.empty() ? ffSingleUserPath() : localPath_;
    listener_ = ffLocalListen(path);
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
  if (!listener_.Valid()) return ffrcProtocolStart;
  const size_t count = ReaderCount();
  for (size_t i = 0; i < count; ++i) {
    auto r = std::make_unique<Reader>();
    r->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    r->nextTick = Clock::now() + milliseconds(kKeepAliveMs);
    r->buffer.resize(MaxFrame());
    const bool ok = r->wakeFd >= 0;
    readers_.push_back(std::move(r));
    if (!ok) {
      for (auto& made : readers_)
        if (made->wakeFd >= 0) ::close(made->wakeFd);
      readers_.clear();
      listener_.Close();
      discovery_.Close();
      return ffrcProtocolStart;
    }
  }
  stopping_ = false;
  // Every reader exists before any thread starts: Accept hands connections
  // to all of them.
  for (size_t i = 0; i < count; ++i) readers_[i]->thread = std::thread([this, i] { ThreadMain(i); });
  return 0;
}

void TffListeningTransport::Wake(size_t r) {
  const uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(readers_[r]->wakeFd, &one, sizeof one);
}

void TffListeningTransport::Stop() {
  if (readers_.empty()) return;
  stopping_ = true;
  for (size_t i = 0; i < readers_.size(); ++i) Wake(i);
  for (auto& r : readers_) r->thread.join();
  std::vector<uint32_t> ids;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_) ids.push_back(id);
  }
  for (uint32_t id : ids) Drop(id);
  {
    // Requests still running end by their own deadlines; the removals
    // queued above follow them.
    std::unique_lock lock(runningMutex_);
    runningDone_.wait(lock, [&] { return running_ == 0; });
  }
  listener_.Close();
  discovery_.Close();
  boundDiscoveryPort_ = 0;
  // No pool job is left to wake a reader.
  for (auto& r : readers_) ::close(r->wakeFd);
  readers_.clear();
}

void TffListeningTransport::ThreadMain(size_t r) {
  Reader& reader = *readers_[r];
  // Only the first reader watches the listener and the discovery socket; a
  // negative descriptor is one poll skips.
  const int listener = r == 0 ? listener_.Get() : -1;
  const int discovery = r == 0 ? discovery_.Get() : -1;
  std::vector<pollfd> fds;
  std::vector<uint32_t> ids;
  while (!stopping_) {
    fds.assign({pollfd{reader.wakeFd, POLLIN, 0}, pollfd{listener, POLLIN, 0}, pollfd{discovery, POLLIN, 0}});
    ids.assign(3, 0);
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, c] : connections_) {
        if (c->readerIndex != r) continue;
        // Replies pile up for a client that does not read them, or its
        // requests for the pool: stop taking its requests until they have
        // drained.
        const short in = c->queuedBytes < kMaxQueuedReplyBytes && c->pending < kMaxPendingRequests ? POLLIN : 0;
        bool out;
        {
          std::lock_guard connectionLock(c->mutex);
          out = !c->sendQueue.empty();
        }
        fds.push_back(pollfd{c->socket.Get(), short(in | (out ? POLLOUT : 0)), 0});
        ids.push_back(id);
      }
    }
    const auto wait = std::chrono::duration_cast<milliseconds>(reader.nextTick - Clock::now()).count() + 1;
    ::poll(fds.data(), fds.size(), int(std::max<long long>(wait, 0)));
    if (stopping_) break;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      [[maybe_unused]] auto n = ::read(reader.wakeFd, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) Accept();
    if (fds[2].revents & POLLIN) AnswerQuery();
    for (size_t i = 3; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      std::shared_ptr<Connection> c;
      {
        std::lock_guard lock(mutex_);
        auto it = connections_.find(ids[i]);
        if (it != connections_.end() && it->second->readerIndex == r && it->second->socket.Get() == fds[i].fd)
          c = it->second;
      }
      if (!c) continue;
      if (fds[i].revents & POLLOUT) {
        bool ok;
        {
          std::lock_guard lock(c->mutex);
          ok = Flush(*c);
        }
        if (!ok) {
          Drop(ids[i]);
          continue;
        }
      }
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadFrom(reader, ids[i]);
    }
    if (Clock::now() >= reader.nextTick) Tick(r);
  }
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
    c->address = protocol_ == ptSingleUser ? "local" : ffPeerAddress(s.Get());
    c->socket = std::move(s);
    c->id = nextID_++;
    c->seed = ffNewSeed();
    c->pad = ffMakePad(c->seed);
    c->lastMessage = Clock::now();
    c->readerIndex = nextReader_++ % readers_.size();
    const size_t reader = c->readerIndex;
    {
      std::lock_guard lock(mutex_);
      connections_[c->id] = std::move(c);
    }
    // Its reader may be asleep in a poll that does not watch it yet.
    if (reader != 0) Wake(reader);
  }
}

void TffListeningTransport::ReadFrom(Reader& reader, uint32_t id) {
  std::vector<uint8_t>& buf = reader.buffer;
  for (;;) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard lock(mutex_);
      auto it = connections_.find(id);
      if (it == connections_.end()) return;
      c = it->second;
    }
    const ssize_t n = ::recv(c->socket.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return Drop(id);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) Drop(id);
      return;
    }
    bool keep = true;
    const bool ok = c->reader.Feed(std::span<const uint8_t>(buf.data(), size_t(n)),
                                   TffFrameReader::Events{[&] {
                                                            c->unanswered = 0;
                                                            c->keepAliveDue = true;
                                                            c->lastMessage = Clock::now();
                                                          },
                                                          [&](std::span<uint8_t> f) {
                                                            if (!keep) return;
                                                            c->unanswered = 0;
                                                            c->lastMessage = Clock::now();
                                                            ffScramble(c->pad, f);
                                                            keep = HandleFrame(c, f);
                                                          }});
    // A frame that cannot be framed leaves the stream out of step for good.
    if (!ok || !keep) return Drop(c->id);
    if (c->queuedBytes >= kMaxQueuedReplyBytes || c->pending >= kMaxPendingRequests) return;
    // A stream read that did not fill the buffer took all there was; poll
    // tells of more, which spares a read that would only find nothing.
    if (protocol_ != ptSingleUser && size_t(n) < buf.size()) return;
  }
}

bool TffListeningTransport::HandleFrame(const std::shared_ptr<Connection>& cp, std::span<uint8_t> frame) {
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
    return Serve(cp, std::move(msg));
  }
  // Only the client this connection was given may speak on it.
  if (!c.attached || h.clientID != c.id) return false;
  const uint32_t timeout = h.timeout == 0 ? kDefaultAssemblyMs : std::min(h.timeout, kMaxAssemblyMs);
  TffDataMessageQueue& queue = readers_[c.readerIndex]->queue;
  bool complete;
  if (h.firstPart) {
    // A total that cannot be trusted is not a message.
    if (!TffDataMessageQueue::TotalAcceptable(h.totalLen, part.size())) return false;
    complete = queue.AddMsg(h.msgID, c.id, h.totalLen, part, 0, timeout, h.requestID);
  } else {
    complete = queue.AppendMsg(h.msgID, c.id, part, h.requestID);
  }
  if (complete) {
    while (auto m = queue.Pop())
      if (!Serve(cp, std::move(*m))) return false;
  }
  return true;
}

bool TffListeningTransport::Serve(const std::shared_ptr<Connection>& cp, TffQueuedMsg msg) {
  Connection& c = *cp;
  if ((eventLogOptions & fftpLogRequests) && eventLog)
    for (const auto& l : ffLogRequestLines(ffrmReq, msg.requestID, msg.clientID, msg.msgID, msg.data, 0)) eventLog(l);
  if (msg.msgID == ffnmAttachServer) {
    Attach a;
    const uint8_t* p = msg.data.data();
    a.userID.assign(reinterpret_cast<const char*>(p + 33), std::min<size_t>(p[32], 31));
    a.timeout = ffGetU32(p + 64);
    a.clientVersion = ffGetU32(p + 68);
    a.address = c.address;
    AttachResult r;
    if (!OnAddClient) {
      r.error = kNoAddClientHandler;
    } else {
      r = OnAddClient(a);
      std::lock_guard lock(mutex_);
      if (r.error == 0 && r.clientID != c.id && connections_.count(r.clientID)) r.error = ffrcBadLogin;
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
    std::lock_guard lock(mutex_);
    auto node = connections_.extract(c.id);
    c.id = r.clientID;
    c.attached = true;
    node.key() = c.id;
    connections_.insert(std::move(node));
    return true;
  }
  // The client leaves; the caller drops the connection.
  if (msg.msgID == ffnmDetachServer) return false;
  if (pool_) {
    bool hand;
    {
      std::lock_guard lock(c.mutex);
      c.work.push_back(std::move(msg));
      ++c.pending;
      hand = Claim(c);
    }
    if (hand) Schedule(cp);
    return true;
  }
  const Answer answer = Answer1(msg);
  SendReply(c, msg.msgID, msg.requestID, answer.error, answer.data);
  return true;
}

TffListeningTransport::Answer TffListeningTransport::Answer1(const TffQueuedMsg& msg) {
  Answer answer;
  if (msg.msgID == ffnmCheckSecureComms && !OnRequest) return answer;
  if (OnRequest) answer = OnRequest(msg);
  else answer.error = kNotRecognized;
  return answer;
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

void TffListeningTransport::RunConnection(const std::shared_ptr<Connection>& c) {
  for (;;) {
    TffQueuedMsg msg;
    bool remove = false;
    // The reading thread stopped reading this client while its requests
    // piled up; it must be woken to read again once one has been taken.
    bool throttled = false;
    {
      std::lock_guard lock(c->mutex);
      if (c->gone) {
        c->pending -= c->work.size();
        c->work.clear();
      }
      if (!c->work.empty()) {
        throttled = c->pending >= kMaxPendingRequests;
        msg = std::move(c->work.front());
        c->work.pop_front();
        --c->pending;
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
      continue;
    }
    Answer answer;
    try {
      answer = Answer1(msg);
    } catch (const std::exception& e) {
      // The client is told, and the connection goes on serving.
      answer = Answer{ffrcTransportError, {}};
      if ((eventLogOptions & fftpLogErrors) && eventLog) eventLog(std::string("Request failed: ") + e.what());
    }
    const bool unsent = !SendReply(*c, msg.msgID, msg.requestID, answer.error, answer.data);
    // Only when the reading thread has something to do: waking it after
    // every reply would put a third thread in the way of each round trip.
    if (throttled || unsent) Wake(c->readerIndex);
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
  // dropped by its reading thread.
  Flush(c);
  return c.sendQueue.empty();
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

void TffListeningTransport::Drop(uint32_t id) {
  std::shared_ptr<Connection> c;
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(id);
    if (it == connections_.end()) return;
    c = std::move(it->second);
    connections_.erase(it);
  }
  if ((eventLogOptions & fftpLogErrors) && eventLog) eventLog("Connection dropped, Clnt " + std::to_string(c->id));
  if (!pool_) {
    if (c->attached && OnRemoveClient) OnRemoveClient(c->id);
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
  if (hand) Schedule(c);
}

void TffListeningTransport::Tick(size_t r) {
  const auto now = Clock::now();
  readers_[r]->nextTick = now + milliseconds(kKeepAliveMs);
  readers_[r]->queue.PurgeExpired(now);
  std::vector<uint32_t> lost;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, c] : connections_) {
      if (c->readerIndex != r) continue;
      if (c->unanswered >= kKeepAliveRetries) {
        lost.push_back(id);
        continue;
      }
      if (c->keepAliveDue || now - c->lastMessage >= milliseconds(kLastMessageMs)) {
        c->keepAliveDue = false;
        std::lock_guard connectionLock(c->mutex);
        c->sendQueue.push_back({0x0A, 0, 0, 0});
        c->queuedBytes += 4;
        ++c->unanswered;
        if (!Flush(*c)) lost.push_back(id);
      }
    }
  }
  for (uint32_t id : lost) Drop(id);
}
