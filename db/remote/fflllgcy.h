// The transport a remote engine talks through. One thread does the socket
// work: it waits (epoll) on its connections, on a wake signal for queued
// requests and on the keep-alive timer, connects, sends what is queued,
// matches reply frames to the requests awaiting them and keeps idle
// connections alive. A caller whose request has nothing queued before it
// writes the request itself (under the same lock) and then reads the
// connection itself until its reply is in, the thread not watching that
// connection meanwhile: handing each reply from the thread to the caller
// would cost a thread wake-up on every round trip. Callers block on their
// own request only; whoever reads delivers every reply it finds.
//
// This is the sending side (a client). Requests are shared between the
// caller and the thread (TffRequestPtr), so a caller that times out can leave
// and a late reply is dropped with the request it answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "db/remote/ffllcomm.h"
#include "db/remote/ffllprot.h"
#include "db/remote/ffllwsck.h"
#include "platform/ws/window.h"

class TffLegacyTransport {
 public:
  TffLegacyTransport();
  TffLegacyTransport(const TffLegacyTransport&) = delete;
  TffLegacyTransport& operator=(const TffLegacyTransport&) = delete;
  ~TffLegacyTransport();

  // Settings; change them only while stopped.
  // ptSingleUser also sets the server name to "Local". ptRegistry carries
  // the protocol the client configuration file names ("FF2.INI").
  void SetProtocol(TffProtocolType type);
  TffProtocolType Protocol() const noexcept { return protocol_; }
  // The protocol carried: Protocol(), or for ptRegistry the configuration
  // file's, read when the transport starts (and when asked while stopped).
  // A configuration path too long to use raises EffClientException.
  TffProtocolType Kind() const;
  // "name@address" or an address alone (kept to 63 characters); the
  // address may end in ":port" (1 to 65535), which then takes the place of
  // SetPort's for TCP.
  void SetServerName(const std::string& name);
  const std::string& ServerName() const noexcept { return serverName_; }
  // The address part of the server name (the whole name without an at sign).
  std::string ServerAddress() const;
  void SetPort(uint16_t port) { port_ = port; }
  // Where the single-user socket lives; empty: the per-user default.
  void SetLocalPath(const std::string& path) { localPath_ = path; }

  // Called with the client id when a connection to the server is lost. It
  // runs through `dispatcher`, which puts the call on the thread that made
  // the transport (the window system's posted messages); without one it runs
  // on the transport thread. The dispatcher must not wait for that thread:
  // it may be the one stopping this transport.
  std::function<void(uint32_t clientID)> OnConnectionLost;
  std::function<void(std::function<void()>)> dispatcher;

  // Makes lost-connection events run on the calling thread: they are posted
  // (window message 5105) to a hidden window made here and run when this
  // thread's message loop dispatches them. Call it on the thread that runs
  // the loop and made the transport, before Start; the window goes with the
  // transport. False when no window could be made.
  bool DeliverEventsHere();

  // Where logged lines go, and which (none by default). Set while stopped.
  TffTransportLog eventLog;
  TffTransportLogOptions eventLogOptions = 0;

  // Starts the thread, fixing Kind(). Returns 0, ffrcNotSupported for a protocol this build
  // cannot carry (the text says "protocol not supported"), or
  // ffrcProtocolStart.
  int32_t Start();
  void Stop();
  bool Started() const noexcept { return thread_.joinable(); }
  static std::string LastErrorText(int32_t code);

  // The connection handshake: connect, attach the user, check the scrambled
  // channel. The check carries `password` (scrambled, not encrypted) for the
  // server's engine to verify. Returns 0 and the client id, or a result code
  // as the server answered (10036 only when it says the user or password is
  // wrong; 295, 296 and its others), 292 when the connection was lost, 288
  // when no answer came in time. A refusal's words (what the user can do)
  // are noted for the client's error (ffNoteResultText). A connection the
  // server closed before answering the attach is tried again, a few times
  // within the time-out.
  int32_t EstablishConnection(const std::string& userName, uint32_t passwordHash, uint32_t timeoutMs,
                              uint32_t& clientID, const std::string& password = "");
  void TerminateConnection(uint32_t clientID);
  bool IsConnected() const;

  struct Reply {
    int32_t error = 0;
    int32_t msgID = 0;
    std::vector<uint8_t> data;
  };
  // Sends a request and waits up to timeout + 500 ms (0: without limit).
  // A connection that is gone gives 292, no reply in time 288.
  Reply Request(uint32_t clientID, int32_t msgID, uint32_t timeoutMs, std::span<const uint8_t> data);
  // Sends without a reply; waits until it is sent (mode Post&Wait).
  int32_t Post(uint32_t clientID, int32_t msgID, uint32_t timeoutMs, std::span<const uint8_t> data);

  // Requests sent but not yet answered (for tests of withdrawal).
  size_t WaitingCount() const;

 private:
  // Held by shared_ptr: a caller reading its reply keeps the socket open
  // while it waits in poll without the lock, so the descriptor cannot be
  // closed and given to another file under it.
  struct Connection {
    TffSocket socket;
    uint64_t serial = 0;  // never reused: tells the thread's events apart from a gone connection's
    uint32_t id = 0;
    uint32_t events = 0;  // what the thread's epoll watches
    int callersReading = 0;  // callers reading their replies; the thread does not watch for input meanwhile
    bool broken = false;  // a caller found the stream ended or out of step; the thread reports it
    TffScramblePad pad{};
    TffFrameReader reader;
    std::deque<std::vector<uint8_t>> sendQueue;
    size_t sentOffset = 0;  // invariant: < sendQueue.front().size() when the queue is not empty
    int unanswered = 0;
    bool keepAliveDue = false;
    std::chrono::steady_clock::time_point lastMessage;
    explicit Connection(size_t maxFrame) : reader(maxFrame) {}
  };

  // Connects and attaches `userName`: 0, the connection's id and the
  // attach's answer, or the code it failed with (the connection closed).
  int32_t Attach(const std::string& userName, uint32_t timeoutMs, uint32_t& connID, Reply& att);
  void ThreadMain();
  void Wake();
  // Makes the thread's epoll watch what the connection needs now: input
  // unless callers read it, output while frames wait. Needs mutex_.
  void Watch(Connection& c);
  // Whether `c` is still one of connections_. Needs mutex_.
  bool Current(const std::shared_ptr<Connection>& c) const;
  // The caller's side: reads `c` until `r` is answered or `waitMs` (0: no
  // limit) has passed, then lets the thread watch it again.
  void ReadOwnReply(const TffRequestPtr& r, const std::shared_ptr<Connection>& c, uint32_t waitMs);
  // Sends under mutex_, from the transport thread or (`caller`) from the
  // thread making the request. False when the thread must be woken to
  // finish: bytes left to write, or a broken connection to report.
  bool SendRequest(const TffRequestPtr& r, bool caller);
  void Connect(const TffRequestPtr& r);
  int32_t SendFrame(Connection& c, std::span<const uint8_t> frame);
  bool Flush(Connection& c);
  // Reads what there is and delivers the replies in it; needs mutex_.
  // From a caller (`caller`) a stream that ended or broke is marked broken
  // for the thread to report, and false returned.
  bool ReadFrom(Connection& c, bool caller = false);
  void HandleFrame(Connection& c, std::span<uint8_t> frame);
  void KeepAliveTick();
  // Fails every request of the connection with 292 and reports the loss.
  void Lose(uint32_t connID, bool report);
  Reply Submit(const TffRequestPtr& r, uint32_t waitMs);
  void Withdraw(const TffRequestPtr& r);
  size_t MaxFrame() const noexcept;
  void Log(const std::vector<std::string>& lines) const;

  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void ConnectionLostEvent(uint32_t clientID);

  HWND window_ = 0;  // the hidden event window, when DeliverEventsHere made one
  // By default the protocol (and the server name, see the client
  // component) comes from the client configuration file.
  TffProtocolType protocol_ = ptRegistry;
  TffProtocolType kind_ = ptTCPIP;  // never ptRegistry; fixed by Start
  std::string serverName_;
  uint16_t port_ = ffcDefaultTCPPort;
  std::string localPath_;

  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;
  int epollFd_ = -1;  // the wake signal (data 0) and every connection (its serial)
  std::vector<uint8_t> readBuffer_;  // one frame's room; used under mutex_ by whoever reads

  // Guards the send FIFO, the waiting table and the connections. The thread
  // holds it for all its work except the wait in poll, so a caller that
  // re-keys a connection after the attach never races a send or receive.
  mutable std::mutex mutex_;
  std::deque<TffRequestPtr> sendFifo_;
  std::map<uint32_t, TffRequestPtr> waiting_;  // by request id
  std::map<uint32_t, std::shared_ptr<Connection>> connections_;  // by connection id
  uint32_t nextConnID_ = 0x10000;
  uint64_t nextSerial_ = 1;

  // Keep-alive settings the server gave at the attach.
  std::atomic<uint32_t> keepAliveMs_{5000};
  std::atomic<uint32_t> lastMessageMs_{30000};
  std::atomic<int> keepAliveRetries_{5};
  std::chrono::steady_clock::time_point nextTick_;

};
