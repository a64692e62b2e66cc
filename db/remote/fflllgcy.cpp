#include "db/remote/fflllgcy.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "db/base/ffllexcp.h"
#include "db/remote/ffclcfg.h"
#include "platform/ws/message.h"
#include "platform/ws/winmsg.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Tries of an attach whose connection the server closed before answering.
constexpr int kAttachRetries = 8;

// A length-prefixed text in a fixed field of `size` bytes.
void PutShortString(uint8_t* out, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memset(out, 0, size);
  out[0] = uint8_t(n);
  std::memcpy(out + 1, text.data(), n);
}

}  // namespace

TffLegacyTransport::TffLegacyTransport() = default;

namespace {
constexpr UINT kConnectionLostMessage = 5105;
constexpr UINT kQueryEndSession = 17;
constexpr char kWindowClass[] = "TffLegacyTransportEvents";
}  // namespace

TffLegacyTransport::~TffLegacyTransport() {
  Stop();
  // Events still queued for the window go with it.
  if (window_) DestroyWindow(window_);
}

bool TffLegacyTransport::DeliverEventsHere() {
  if (window_) return true;
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASS wc;
    wc.lpszClassName = kWindowClass;
    wc.lpfnWndProc = &TffLegacyTransport::WindowProc;
    RegisterClass(wc);
  });
  window_ = CreateWindowEx(0, kWindowClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  if (!window_) return false;
  SetWindowLongPtr(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  return true;
}

LRESULT TffLegacyTransport::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<TffLegacyTransport*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
  if (msg == kConnectionLostMessage && self) {
    self->ConnectionLostEvent(uint32_t(wParam));
    return 0;
  }
  // The session may end while a transport exists.
  if (msg == kQueryEndSession) return 1;
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

void TffLegacyTransport::ConnectionLostEvent(uint32_t clientID) {
  if (OnConnectionLost) OnConnectionLost(clientID);
}

void TffLegacyTransport::SetProtocol(TffProtocolType type) {
  protocol_ = type;
  if (type == ptSingleUser) serverName_ = "Local";
}

TffProtocolType TffLegacyTransport::Kind() const {
  if (protocol_ != ptRegistry) return protocol_;
  if (Started()) return kind_;
  TffProtocolClass protocol = nullptr;
  std::string name;
  ffReadClientProtocol(protocol, name);
  return ffProtocolKindFromName(name);
}

void TffLegacyTransport::SetServerName(const std::string& name) { serverName_ = name.substr(0, 63); }

std::string TffLegacyTransport::ServerAddress() const {
  const auto at = serverName_.find('@');
  return at == std::string::npos ? serverName_ : serverName_.substr(at + 1);
}

size_t TffLegacyTransport::MaxFrame() const noexcept {
  return kind_ == ptSingleUser ? ffcMaxSingleUserFrame : ffcMaxSocketFrame;
}

std::string TffLegacyTransport::LastErrorText(int32_t code) {
  switch (code) {
    case ffrcNotSupported: return "Protocol not supported: IPX/SPX cannot be used on this system.";
    case ffrcProtocolStart: return "Could not start protocol.";
    default: return "";
  }
}

int32_t TffLegacyTransport::Start() {
  if (Started()) return 0;
  kind_ = Kind();
  if (kind_ == ptIPXSPX) return ffrcNotSupported;
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = 0;
  if (wakeFd_ < 0 || epollFd_ < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &wake) != 0) {
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
    wakeFd_ = epollFd_ = -1;
    return ffrcProtocolStart;
  }
  stopping_ = false;
  nextTick_ = Clock::now() + milliseconds(keepAliveMs_.load());
  readBuffer_.resize(MaxFrame());
  thread_ = std::thread([this] { ThreadMain(); });
  return 0;
}

void TffLegacyTransport::Stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  Wake();
  thread_.join();
  std::lock_guard lock(mutex_);
  // Nobody will answer what is still queued or waiting.
  for (auto& r : sendFifo_) {
    r->Fail(ffrcConnectionLost);
    r->Signal();
  }
  for (auto& [id, r] : waiting_) {
    r->Fail(ffrcConnectionLost);
    r->Signal();
  }
  sendFifo_.clear();
  waiting_.clear();
  // A caller may be waiting in poll on one of them, holding it open.
  for (auto& [id, c] : connections_) ::shutdown(c->socket.Get(), SHUT_RDWR);
  connections_.clear();
  ::close(epollFd_);
  epollFd_ = -1;
  ::close(wakeFd_);
  wakeFd_ = -1;
}

void TffLegacyTransport::Wake() {
  const uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

bool TffLegacyTransport::IsConnected() const {
  std::lock_guard lock(mutex_);
  return Started() && !connections_.empty();
}

size_t TffLegacyTransport::WaitingCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

TffLegacyTransport::Reply TffLegacyTransport::Submit(const TffRequestPtr& r, uint32_t waitMs) {
  Reply reply;
  if (!Started()) {
    reply.error = 1286;
    reply.msgID = r->MsgID();
    return reply;
  }
  bool wake = true;
  std::shared_ptr<Connection> own;  // the connection this caller reads its reply from
  const auto start = Clock::now();
  {
    std::lock_guard lock(mutex_);
    // The caller sends its own request when nothing queued must go first:
    // handing it to the transport thread would cost a thread wake-up on
    // every round trip, and on a busy machine each wake-up may wait for a
    // processor. Connecting blocks, so it stays on the transport thread.
    auto it = sendFifo_.empty() && r->MsgID() != ffnmCallServer ? connections_.find(r->ClientID())
                                                                 : connections_.end();
    if (it != connections_.end()) {
      // Taken before the request goes, so the thread is not woken by its
      // reply.
      if (r->Mode() == ffrmReq) {
        own = it->second;
        ++own->callersReading;
        Watch(*own);
      }
      wake = !SendRequest(r, true);
      // A request not wholly sent is finished by the thread, which must
      // then watch for its reply too.
      if (wake && own) {
        --own->callersReading;
        if (Current(own)) Watch(*own);
        own.reset();
      }
    } else {
      sendFifo_.push_back(r);
    }
  }
  if (wake) Wake();
  if (own) ReadOwnReply(r, own, waitMs);
  uint32_t left = waitMs;
  if (waitMs != 0) {
    const auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    // At least a millisecond: no limit is 0.
    left = uint32_t(std::clamp<long long>(waitMs - spent, 1, waitMs));
  }
  if (!r->WaitForReply(left)) Withdraw(r);
  reply.error = r->ErrorCode();
  reply.msgID = r->ReplyMsgID();
  reply.data = r->TakeReply();
  return reply;
}

void TffLegacyTransport::Watch(Connection& c) {
  const uint32_t want =
      (c.callersReading > 0 ? 0u : uint32_t(EPOLLIN)) | (c.sendQueue.empty() ? 0u : uint32_t(EPOLLOUT));
  if (want == c.events) return;
  epoll_event e{};
  e.events = want;
  e.data.u64 = c.serial;
  if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, c.socket.Get(), &e) == 0) c.events = want;
}

bool TffLegacyTransport::Current(const std::shared_ptr<Connection>& c) const {
  auto it = connections_.find(c->id);
  return it != connections_.end() && it->second == c;
}

void TffLegacyTransport::ReadOwnReply(const TffRequestPtr& r, const std::shared_ptr<Connection>& c,
                                      uint32_t waitMs) {
  const auto deadline = Clock::now() + milliseconds(waitMs);
  bool broken = false;
  // The socket stays open while `c` is held; a connection that is lost,
  // ended or stopped meanwhile is shut down, which ends the poll.
  while (!r->Signalled()) {
    int ms = -1;
    if (waitMs != 0) {
      ms = int(std::max<long long>(0, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count()));
      if (ms == 0) break;
    }
    pollfd p{c->socket.Get(), POLLIN, 0};
    const int n = ::poll(&p, 1, ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    std::lock_guard lock(mutex_);
    if (!Current(c)) break;
    if (!ReadFrom(*c, true)) {
      broken = true;
      break;
    }
  }
  {
    std::lock_guard lock(mutex_);
    --c->callersReading;
    if (Current(c)) Watch(*c);
  }
  // The loss is reported from the thread alone.
  if (broken) Wake();
}

void TffLegacyTransport::Withdraw(const TffRequestPtr& r) {
  std::lock_guard lock(mutex_);
  std::erase(sendFifo_, r);
  waiting_.erase(r->RequestID());
}

TffLegacyTransport::Reply TffLegacyTransport::Request(uint32_t clientID, int32_t msgID, uint32_t timeoutMs,
                                                      std::span<const uint8_t> data) {
  auto r = std::make_shared<TffRequest>(clientID, ffrmReq, timeoutMs, data, msgID);
  return Submit(r, timeoutMs == 0 ? 0 : timeoutMs + 500);
}

int32_t TffLegacyTransport::Post(uint32_t clientID, int32_t msgID, uint32_t timeoutMs,
                                 std::span<const uint8_t> data) {
  auto r = std::make_shared<TffRequest>(clientID, ffrmPostAndWait, timeoutMs, data, msgID);
  return Submit(r, timeoutMs).error;
}

int32_t TffLegacyTransport::Attach(const std::string& userName, uint32_t timeoutMs, uint32_t& connID, Reply& att) {
  uint8_t address[32];
  PutShortString(address, sizeof address, ServerAddress());
  Reply conn = Request(0, ffnmCallServer, timeoutMs, address);
  if (conn.error != 0) return conn.error;
  if (conn.data.size() < 4) return ffrcReplyMismatch;
  connID = ffGetU32(conn.data.data());
  uint8_t attach[ffcAttachRequestSize];
  PutShortString(attach, 32, userName);
  PutShortString(attach + 32, 32, userName);
  ffPutU32(attach + 64, timeoutMs);
  ffPutU32(attach + 68, uint32_t(ffcClientVersion));
  att = Request(connID, ffnmAttachServer, timeoutMs, attach);
  if (att.error == 0 && (att.msgID != ffnmAttachServer || att.data.size() < ffcAttachReplySize))
    att.error = ffrcReplyMismatch;
  if (att.error != 0) TerminateConnection(connID);
  return att.error;
}

int32_t TffLegacyTransport::EstablishConnection(const std::string& userName, uint32_t passwordHash,
                                                uint32_t timeoutMs, uint32_t& clientID,
                                                const std::string& password) {
  if (!Started()) return 1286;
  if (kind_ != ptSingleUser && serverName_.empty()) return 1289;
  // A server closes a connection that has not yet sent its log-in for a
  // newer one of its address when peers there crowd it (see the listening
  // transport): a connection closed before its attach is answered is tried
  // again, a few times within the time-out. Nothing of the password has
  // been sent then, so no failed log-in can be counted twice.
  const auto deadline = Clock::now() + milliseconds(timeoutMs);
  uint32_t connID = 0;
  Reply att;
  int32_t rc = Attach(userName, timeoutMs, connID, att);
  for (int retry = 0; rc == ffrcConnectionLost && retry < kAttachRetries; ++retry) {
    if (timeoutMs != 0 && Clock::now() >= deadline) break;
    std::this_thread::sleep_for(milliseconds(retry));
    rc = Attach(userName, timeoutMs, connID, att);
  }
  if (rc != 0) {
    if (rc == ffrcConnectionLost || rc == ffrcTimeout || rc == ffrcBadLogin)
      ffNoteResultText(rc, ffLoginRefusalWords(rc, att.data));
    return rc;
  }
  const uint8_t* p = att.data.data();
  const uint32_t newID = ffGetU32(p);
  int32_t seed = int32_t(ffGetU32(p + 8));
  if (p[24]) seed ^= int32_t(passwordHash);
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(connID);
    if (it == connections_.end()) {
      ffNoteResultText(ffrcConnectionLost, ffcLostLoginWords);
      return ffrcConnectionLost;
    }
    auto c = std::move(it->second);
    connections_.erase(it);
    c->id = newID;
    c->pad = ffMakePad(seed);
    connections_[newID] = std::move(c);
    lastMessageMs_ = std::max<uint32_t>(ffGetU32(p + 12), 1);
    keepAliveMs_ = std::max<uint32_t>(ffGetU32(p + 16), 1);
    keepAliveRetries_ = int(ffGetU32(p + 20));
    nextTick_ = Clock::now() + milliseconds(keepAliveMs_.load());
  }
  Wake();

  Reply check = Request(newID, ffnmCheckSecureComms, timeoutMs,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()), password.size()));
  if (check.error != 0) {
    TerminateConnection(newID);
    // Only the server's own answer says the password was wrong: a lost
    // connection, a time-out, a busy server and a backed-off log-in keep
    // their codes, so a right password is never shown as wrong. The one
    // exception is a server that seeded the channel with the password's
    // hash (secure): it cannot read a check scrambled with a wrong one and
    // hangs up, which is how such a server says the password is wrong.
    if (check.error == ffrcConnectionLost && p[24]) check.error = ffrcBadLogin;
    ffNoteResultText(check.error, ffLoginRefusalWords(check.error, check.data));
    if (check.error == ffrcLoginBackOff)
      ffNoteLoginBackOff(check.data.size() >= 4 ? ffGetU32(check.data.data()) : 0);
    return check.error;
  }
  clientID = newID;
  return 0;
}

void TffLegacyTransport::TerminateConnection(uint32_t clientID) {
  {
    std::lock_guard lock(mutex_);
    auto it = connections_.find(clientID);
    if (it == connections_.end()) return;
    // A caller reading its reply may still hold the socket open; shutting
    // it down ends that caller's poll and tells the server now.
    ::shutdown(it->second->socket.Get(), SHUT_RDWR);
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->socket.Get(), nullptr);
    connections_.erase(it);
  }
  Wake();
}

// ---- transport thread ----

void TffLegacyTransport::ThreadMain() {
  std::vector<epoll_event> events(16);
  while (!stopping_) {
    int timeoutMs;
    {
      std::lock_guard lock(mutex_);
      // Connections a caller found broken are reported from here.
      std::vector<uint32_t> broken;
      for (auto& [id, c] : connections_) {
        if (c->broken) broken.push_back(id);
        else Watch(*c);
      }
      for (uint32_t id : broken) Lose(id, true);
      timeoutMs = int(std::max<long long>(
          0, std::chrono::duration_cast<milliseconds>(nextTick_ - Clock::now()).count() + 1));
    }
    const int n = ::epoll_wait(epollFd_, events.data(), int(events.size()), timeoutMs);
    std::unique_lock lock(mutex_);
    for (int i = 0; i < n; ++i) {
      const uint64_t serial = events[size_t(i)].data.u64;
      const uint32_t got = events[size_t(i)].events;
      if (serial == 0) {
        uint64_t count;
        [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
        continue;
      }
      // Looked up for each event: reporting a loss lets go of the lock.
      auto it = std::find_if(connections_.begin(), connections_.end(),
                             [&](const auto& e) { return e.second->serial == serial; });
      if (it == connections_.end()) continue;
      const uint32_t id = it->first;
      Connection& c = *it->second;
      if (got & EPOLLOUT) {
        if (!Flush(c)) {
          Lose(id, true);
          continue;
        }
      }
      // A hang-up is reported even while callers read the connection; the
      // thread reads it then too (reading is under the lock, whoever does it).
      if (got & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadFrom(c);
    }
    // Requests queued by callers go out in order, one pass each.
    while (!sendFifo_.empty() && !stopping_) {
      TffRequestPtr r = std::move(sendFifo_.front());
      sendFifo_.pop_front();
      if (r->Aborted()) continue;
      SendRequest(r, false);
    }
    if (Clock::now() >= nextTick_) KeepAliveTick();
  }
}

void TffLegacyTransport::Connect(const TffRequestPtr& r) {
  // The address field is a length byte and up to 31 characters.
  std::string address;
  const auto& d = r->Data();
  if (!d.empty()) address.assign(reinterpret_cast<const char*>(d.data()) + 1, std::min<size_t>(d[0], d.size() - 1));
  TffSocket s;
  if (kind_ == ptSingleUser) {
    std::string path = localPath_.empty() ? ffSingleUserPath() : localPath_;
    s = ffLocalConnect(path, r->Timeout());
  } else {
    // A server on a port of its own is named "host:port"; a port that is
    // not a number from 1 to 65535 names no server.
    uint16_t port = port_;
    bool named = true;
    if (const auto colon = address.rfind(':'); colon != std::string::npos) {
      const std::string digits = address.substr(colon + 1);
      const bool number = !digits.empty() && digits.size() <= 5 &&
                          digits.find_first_not_of("0123456789") == std::string::npos;
      const long value = number ? std::stol(digits) : 0;
      named = value >= 1 && value <= 65535;
      port = uint16_t(value);
      address.resize(colon);
    }
    if (named) s = ffTcpConnect(address, port, r->Timeout());
  }
  if (!s.Valid()) {
    r->Fail(ffrcCannotConnect);
    r->Signal();
    return;
  }
  auto c = std::make_shared<Connection>(MaxFrame());
  c->socket = std::move(s);
  c->serial = nextSerial_++;
  c->id = nextConnID_++;
  c->pad = ffMakePad(ffNewSeed());
  c->lastMessage = Clock::now();
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.u64 = c->serial;
  if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, c->socket.Get(), &e) != 0) {
    r->Fail(ffrcCannotConnect);
    r->Signal();
    return;
  }
  c->events = EPOLLIN;
  const uint32_t id = c->id;
  connections_[id] = std::move(c);
  std::vector<uint8_t> reply(4);
  ffPutU32(reply.data(), id);
  r->StartReply(ffnmCallServer, 0, reply, 4);
  r->Signal();
}

void TffLegacyTransport::Log(const std::vector<std::string>& lines) const {
  if (!eventLog) return;
  for (const auto& l : lines) eventLog(l);
}

bool TffLegacyTransport::SendRequest(const TffRequestPtr& r, bool caller) {
  if (eventLogOptions & fftpLogRequests)
    Log(ffLogRequestLines(r->Mode(), r->RequestID(), r->ClientID(), r->MsgID(), r->Data(), r->Timeout()));
  if (r->MsgID() == ffnmCallServer) {
    assert(!caller);
    // Connecting blocks this thread for up to the caller's time-out; the
    // connection does not exist yet, so nothing else waits on it.
    mutex_.unlock();
    struct Relock {
      std::mutex& m;
      ~Relock() { m.lock(); }
    } relock{mutex_};
    Connect(r);
    return true;
  }
  auto it = connections_.find(r->ClientID());
  if (it == connections_.end()) {
    r->Fail(ffrcConnectionLost);
    r->Signal();
    return true;
  }
  Connection& c = *it->second;
  TffMsgHeader h;
  h.msgID = r->MsgID();
  h.clientID = r->ClientID();
  h.requestID = r->RequestID();
  h.timeout = r->Timeout();
  h.msgType = ffmtRequest;
  // Entered before the first frame goes, so a quick reply finds it.
  if (r->Mode() == ffrmReq) waiting_[r->RequestID()] = r;
  const int32_t rc = ffSendMessage(h, r->Data(), MaxFrame(), [&](std::span<const uint8_t> f) {
    return SendFrame(c, f);
  });
  if (rc != 0) {
    waiting_.erase(r->RequestID());
    const uint32_t id = c.id;
    r->Fail(rc);
    r->Signal();
    // The loss is reported from the transport thread alone: its poll sees
    // the broken socket once woken.
    if (caller) return false;
    Lose(id, true);
    return true;
  }
  if (r->Mode() != ffrmReq) r->Signal();
  // What did not fit into the socket goes out on the thread's write event.
  return c.sendQueue.empty();
}

int32_t TffLegacyTransport::SendFrame(Connection& c, std::span<const uint8_t> frame) {
  std::vector<uint8_t> copy(frame.begin(), frame.end());
  ffScramble(c.pad, copy);
  c.sendQueue.push_back(std::move(copy));
  return Flush(c) ? 0 : int32_t(ffrcConnectionLost);
}

bool TffLegacyTransport::Flush(Connection& c) {
  while (!c.sendQueue.empty()) {
    auto& head = c.sendQueue.front();
    const ssize_t n = ::send(c.socket.Get(), head.data() + c.sentOffset, head.size() - c.sentOffset, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;  // the rest goes on a write event
      if (errno == EINTR) continue;
      return false;
    }
    c.sentOffset += size_t(n);
    if (c.sentOffset == head.size()) {
      c.sendQueue.pop_front();
      c.sentOffset = 0;
    }
  }
  return true;
}

bool TffLegacyTransport::ReadFrom(Connection& c, bool caller) {
  const uint32_t id = c.id;
  std::vector<uint8_t>& buf = readBuffer_;
  // Only the thread reports a loss: the handler must not run on a caller.
  auto lose = [&] {
    if (caller) c.broken = true;
    else Lose(id, true);
    return false;
  };
  for (;;) {
    const ssize_t n = ::recv(c.socket.Get(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n == 0) return lose();
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return lose();
      return true;
    }
    bool gone = false;
    const bool ok = c.reader.Feed(std::span<const uint8_t>(buf.data(), size_t(n)),
                                  TffFrameReader::Events{
                                      [&] {
                                        c.unanswered = 0;
                                        c.keepAliveDue = true;
                                        c.lastMessage = Clock::now();
                                      },
                                      [&](std::span<uint8_t> f) {
                                        if (gone) return;
                                        c.unanswered = 0;
                                        c.lastMessage = Clock::now();
                                        ffScramble(c.pad, f);
                                        HandleFrame(c, f);
                                        gone = connections_.find(id) == connections_.end();
                                      }});
    if (gone) return false;
    // A frame that cannot be framed leaves the stream out of step for good.
    if (!ok) return lose();
    // A stream read that did not fill the buffer took all there was; poll
    // tells of more, which spares a read that would only find nothing.
    if (kind_ != ptSingleUser && size_t(n) < buf.size()) return true;
  }
}

void TffLegacyTransport::HandleFrame(Connection& c, std::span<uint8_t> frame) {
  (void)c;
  const TffMsgHeader h = ffDecodeHeader(frame.data());
  // A client serves no requests; anything but a reply is dropped.
  if (h.msgType != ffmtReply) return;
  auto it = waiting_.find(h.requestID);
  if (it == waiting_.end()) return;  // its caller gave up; the frame is dropped
  TffRequestPtr r = it->second;
  auto part = frame.subspan(ffcMsgHeaderSize);
  bool ok = h.firstPart ? r->StartReply(h.msgID, h.errorCode, part, h.totalLen) : r->AddToReply(part);
  if (!h.lastPart && ok) return;
  waiting_.erase(it);
  // A last part before every announced byte arrived cannot be trusted.
  if (!ok || !r->ReplyComplete()) r->Fail(ffrcReplyMismatch);
  if (eventLogOptions & fftpLogReplies) {
    std::vector<uint8_t> data = r->TakeReply();
    Log(ffLogReplyLines(h.requestID, h.clientID, r->ReplyMsgID(), data, r->ErrorCode()));
    r->StartReply(r->ReplyMsgID(), r->ErrorCode(), data, int32_t(data.size()));
  }
  r->Signal();
}

void TffLegacyTransport::Lose(uint32_t connID, bool report) {
  auto it = connections_.find(connID);
  if (it == connections_.end()) return;
  // Ends the poll of a caller reading it; the epoll forgets it now, since
  // such a caller keeps the descriptor open.
  ::shutdown(it->second->socket.Get(), SHUT_RDWR);
  epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->second->socket.Get(), nullptr);
  connections_.erase(it);
  for (auto w = waiting_.begin(); w != waiting_.end();) {
    if (w->second->ClientID() == connID) {
      w->second->Fail(ffrcConnectionLost);
      w->second->Signal();
      w = waiting_.erase(w);
    } else {
      ++w;
    }
  }
  if (eventLogOptions & fftpLogErrors) Log({"Connection lost, Clnt " + std::to_string(connID)});
  if (!report || (!OnConnectionLost && !window_)) return;
  auto call = [cb = OnConnectionLost, connID] { cb(connID); };
  // Never called under the lock: the handler (or the thread the dispatcher
  // hands it to) may well make requests of its own.
  if (window_) {
    PostMessage(window_, kConnectionLostMessage, WPARAM(connID), 0);
    return;
  }
  mutex_.unlock();
  if (dispatcher) dispatcher(call);
  else call();
  mutex_.lock();
}

void TffLegacyTransport::KeepAliveTick() {
  const auto now = Clock::now();
  nextTick_ = now + milliseconds(keepAliveMs_.load());
  std::vector<uint32_t> lost;
  for (auto& [id, c] : connections_) {
    if (c->unanswered >= keepAliveRetries_) {
      lost.push_back(id);
      continue;
    }
    if (c->keepAliveDue || now - c->lastMessage >= milliseconds(lastMessageMs_.load())) {
      static constexpr uint8_t kKeepAlive[4] = {0x0A, 0, 0, 0};
      c->keepAliveDue = false;
      c->sendQueue.emplace_back(std::begin(kKeepAlive), std::end(kKeepAlive));
      ++c->unanswered;
      if (!Flush(*c)) lost.push_back(id);
    }
  }
  for (uint32_t id : lost) Lose(id, true);
}
