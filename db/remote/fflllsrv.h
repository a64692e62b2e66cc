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
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  // The port the discovery socket got (0 when it has none).
  uint16_t DiscoveryPort() const noexcept { return boundDiscoveryPort_; }

  struct Attach {
    std::string userID;
    uint32_t timeout = 0;
    uint32_t clientVersion = 0;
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
  // Serves one complete request. Runs on the transport thread. Without it
  // every request is answered with 153.
  std::function<Answer(const TffQueuedMsg&)> OnRequest;

  // Where logged lines go, and which (none by default). Set while stopped.
  TffTransportLog eventLog;
  TffTransportLogOptions eventLogOptions = 0;

  // Returns 0, ffrcNotSupported (IPX/SPX) or ffrcProtocolStart.
  int32_t Start();
  void Stop();
  uint16_t Port() const noexcept { return boundPort_; }
  TffProtocolType Protocol() const noexcept { return protocol_; }
  const std::string& Address() const noexcept { return address_; }
  const std::string& LocalPath() const noexcept { return localPath_; }
  size_t ConnectionCount() const;
  // Reply bytes waiting to go out, summed over the connections.
  size_t QueuedBytes() const;
  // A client that does not read its replies is not read from while this
  // many reply bytes wait for it.
  static constexpr size_t kMaxQueuedReplyBytes = 1 << 20;

 private:
  struct Connection {
    TffSocket socket;
    uint32_t id = 0;
    bool attached = false;
    TffScramblePad pad{};
    int32_t seed = 0;
    TffFrameReader reader;
    std::deque<std::vector<uint8_t>> sendQueue;
    size_t sentOffset = 0;
    // The sum of sendQueue's sizes; read by QueuedBytes from other threads.
    std::atomic<size_t> queuedBytes{0};
    int unanswered = 0;
    bool keepAliveDue = false;
    std::chrono::steady_clock::time_point lastMessage;
    explicit Connection(size_t maxFrame) : reader(maxFrame) {}
  };

  void ThreadMain();
  void Accept();
  void ReadFrom(uint32_t id);
  // False when the connection must go.
  bool HandleFrame(Connection& c, std::span<uint8_t> frame);
  // False when the connection must go.
  bool Serve(Connection& c, TffQueuedMsg msg);
  void SendReply(Connection& c, int32_t msgID, uint32_t requestID, int32_t error, std::span<const uint8_t> data);
  bool Flush(Connection& c);
  void Drop(uint32_t id);
  void Tick();
  void AnswerQuery();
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
  TffSocket discovery_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wakeFd_ = -1;

  mutable std::mutex mutex_;  // guards connections_ for ConnectionCount
  std::map<uint32_t, std::unique_ptr<Connection>> connections_;
  uint32_t nextID_ = 0x40000000;
  TffDataMessageQueue queue_;
  std::chrono::steady_clock::time_point nextTick_;
};
