// What every transport shares: the request a caller waits on, and the queue
// in which incoming messages are gathered until complete.
//
// Both hold data whose sizes come from the peer. Neither allocates by an
// announced size: buffers grow with the bytes that actually arrive, and a
// message may never announce more than ffcMaxMessageTotal.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "db/remote/ffnetmsg.h"

// What a transport writes to its event log. Nothing by default: a body dump
// is only for tracing a fault, and the bodies that carry a user's log-in
// (the attach and the channel check) are never dumped. Refusals: the
// connections a listener turns away or closes before their log-in for
// holding too much (once per address, cause and interval, then counted).
enum : uint8_t { fftpLogErrors = 1, fftpLogRequests = 2, fftpLogReplies = 4, fftpLogRefusals = 8 };
using TffTransportLogOptions = uint8_t;
using TffTransportLog = std::function<void(const std::string&)>;

// "Req: 12, Clnt 7, Msg 2048, Len 13, Tmout 5000" and a "Data" dump.
std::vector<std::string> ffLogRequestLines(TffReplyMode mode, uint32_t requestID, uint32_t clientID, int32_t msgID,
                                           std::span<const uint8_t> data, uint32_t timeout);
// "Reply: 12, Clnt 7, Msg 2048, Len 1000, Err 0" and a "Data" dump.
std::vector<std::string> ffLogReplyLines(uint32_t requestID, uint32_t clientID, int32_t msgID,
                                         std::span<const uint8_t> data, int32_t error);

// Largest whole message (summed over its frames) either side accepts.
inline constexpr int32_t ffcMaxMessageTotal = 64 * 1024 * 1024;

// One request in flight. Shared by the caller and the transport thread through
// std::shared_ptr: a caller that gives up (time-out) marks it aborted and
// drops its reference, so a late reply finds a live object and is discarded
// with it. Thread-safe.
class TffRequest {
 public:
  TffRequest(uint32_t clientID, TffReplyMode mode, uint32_t timeout, std::span<const uint8_t> data,
             int32_t msgID);
  TffRequest(const TffRequest&) = delete;
  TffRequest& operator=(const TffRequest&) = delete;

  uint32_t RequestID() const noexcept { return requestID_; }
  uint32_t ClientID() const noexcept { return clientID_; }
  int32_t MsgID() const noexcept { return msgID_; }
  TffReplyMode Mode() const noexcept { return mode_; }
  uint32_t Timeout() const noexcept { return timeout_; }
  const std::vector<uint8_t>& Data() const noexcept { return data_; }

  // Transport side. The first frame of a reply: false (and the request is
  // left untouched) when the announced total is negative, over the cap or
  // smaller than the first part.
  bool StartReply(int32_t replyMsgID, int32_t errorCode, std::span<const uint8_t> part, int32_t total);
  // Appends at most the bytes still missing; false when no reply was started.
  bool AddToReply(std::span<const uint8_t> part);
  // True when every announced byte has arrived.
  bool ReplyComplete() const;
  // Ends the request without reply data (send failure, lost connection).
  void Fail(int32_t errorCode);
  // Wakes the waiting caller; only the first call counts.
  void Signal();

  // Caller side. Waits up to `ms` (0: without limit). On a time-out the
  // request is marked aborted with 288, its reply id set to its own id.
  bool WaitForReply(uint32_t ms);
  bool Aborted() const noexcept { return aborted_.load(); }
  // Whether Signal was called; does not wait.
  bool Signalled() const;

  // The outcome, valid after the wait returned.
  int32_t ErrorCode() const;
  int32_t ReplyMsgID() const;
  std::vector<uint8_t> TakeReply();

 private:
  static std::atomic<uint32_t> nextID_;
  const uint32_t requestID_;
  const uint32_t clientID_;
  const TffReplyMode mode_;
  const uint32_t timeout_;
  const int32_t msgID_;
  const std::vector<uint8_t> data_;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<bool> aborted_{false};
  // Invariant: replyTotal_ == -1 until a reply starts; then 0 <= reply_.size() <= replyTotal_.
  int32_t replyTotal_ = -1;
  int32_t replyMsgID_ = -1;
  int32_t errorCode_ = 0;
  std::vector<uint8_t> reply_;
  bool signalled_ = false;
};
using TffRequestPtr = std::shared_ptr<TffRequest>;

// A message gathered from frames, or taken from a reply container.
struct TffQueuedMsg {
  int32_t msgID = 0;
  uint32_t clientID = 0;
  uint32_t requestID = 0;
  std::chrono::steady_clock::time_point arrival;
  std::chrono::steady_clock::time_point expiry;
  int32_t errorCode = 0;
  bool asStream = false;
  std::vector<uint8_t> data;
};

// Incoming messages: incomplete ones keyed by (message id, client id,
// request id) until every announced byte is in, complete ones in arrival
// order. Thread-safe.
class TffDataMessageQueue {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts a message with its first part. Returns true when it is already
  // complete (then it is queued for Pop). Refuses (false, nothing kept) a
  // total that is negative, over the cap or below the first part's length.
  // A new start with the key of an unfinished message replaces it.
  bool AddMsg(int32_t msgID, uint32_t clientID, int32_t total, std::span<const uint8_t> part,
              int32_t errorCode, uint32_t timeout, uint32_t requestID, Clock::time_point now = Clock::now());
  // Whether a message may announce `total` bytes with a first part of
  // `partSize`: not negative, not over the cap, not below the first part.
  static bool TotalAcceptable(int32_t total, size_t partSize) noexcept {
    return total >= 0 && total <= ffcMaxMessageTotal && size_t(total) >= partSize;
  }
  // Continues a started message with at most its missing bytes; true when it
  // completed. A part for no started message is ignored.
  bool AppendMsg(int32_t msgID, uint32_t clientID, std::span<const uint8_t> part, uint32_t requestID);
  // Queues a message that is complete already (a reply handed over whole).
  void PushComplete(TffQueuedMsg msg);
  // The oldest complete message; a container at the head is first split into
  // its replies, in order.
  std::optional<TffQueuedMsg> Pop();
  // Drops unfinished messages whose time-out expired; returns how many.
  size_t PurgeExpired(Clock::time_point now = Clock::now());
  size_t Count() const;
  size_t IncompleteCount() const;
  // The totals the unfinished messages announced, summed: what they may
  // still grow to, whatever has arrived of them.
  size_t IncompleteBytes() const;
  bool IsEmpty() const { return Count() == 0; }

 private:
  struct Incomplete {
    TffQueuedMsg msg;
    size_t total = 0;  // invariant: msg.data.size() < total
  };
  // Drops the unfinished message at `it`; needs mutex_.
  std::list<Incomplete>::iterator Forget(std::list<Incomplete>::iterator it);
  mutable std::mutex mutex_;
  std::list<Incomplete> incomplete_;
  // Invariant: the sum of incomplete_'s totals.
  size_t incompleteBytes_ = 0;
  std::deque<TffQueuedMsg> complete_;
};
