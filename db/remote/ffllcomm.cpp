/*
 * Implements the request a caller waits on, the queue that gathers incoming messages, and the log
 * lines that describe both. A TffRequest gets a nonzero id and collects its reply under its mutex:
 * StartReply runs first, then AddToReply until ReplyComplete. Signal wakes a caller blocked in
 * WaitForReply. Fail, or a timed-out wait, sets an error code and clears the reply data.
 * TffDataMessageQueue keeps unfinished messages in a list keyed by message, client and request id,
 * sums the totals they announced, and moves each one to a complete deque once its last byte
 * arrives. Pop splits a container at the head into its parts before returning anything.
 */
#include "db/remote/ffllcomm.h"

#include <algorithm>
#include <cassert>
#include <cstdio>


// Starts at 1. fetch_add wraps from the largest uint32_t back to 0, a value the constructor skips.
std::atomic<uint32_t> TffRequest::nextID_{1};

TffRequest::TffRequest(uint32_t clientID, TffReplyMode mode, uint32_t timeout, std::span<const uint8_t> data,
                       int32_t msgID)
    : requestID_([] {
        // 0 never names a request: replies from a container carry it.
        uint32_t id = nextID_.fetch_add(1);
        // After a wrap, the first fetch_add yields 0 and the second yields 1, so id 1 is used
        // instead.
        return id == 0 ? nextID_.fetch_add(1) : id;
      }()),
      clientID_(clientID),
      mode_(mode),
      timeout_(timeout),
      msgID_(msgID),
      data_(data.begin(), data.end()) {}

bool TffRequest::StartReply(int32_t replyMsgID, int32_t errorCode, std::span<const uint8_t> part, int32_t total) {
  // Checked before the lock, so a refused frame changes nothing. For example, a total of 10 with a
  // 12-byte first part fails.
  if (total < 0 || total > ffcMaxMessageTotal || size_t(total) < part.size()) return false;
  std::lock_guard lock(mutex_);
  replyMsgID_ = replyMsgID;
  errorCode_ = errorCode;
  replyTotal_ = total;
  // assign discards whatever an earlier start held, so a repeated first frame restarts the reply.
  reply_.assign(part.begin(), part.end());
  return true;
}

bool TffRequest::AddToReply(std::span<const uint8_t> part) {
  std::lock_guard lock(mutex_);
  // -1 means no reply has started. Converting it to size_t below would give a huge count.
  if (replyTotal_ < 0) return false;
  // Cannot underflow, because reply_ never exceeds replyTotal_. With a total of 100, 90 bytes held
  // and a 25-byte part, missing is 10, and 15 bytes are dropped.
  const size_t missing = size_t(replyTotal_) - reply_.size();
  const size_t take = std::min(missing, part.size());
  reply_.insert(reply_.end(), part.begin(), part.begin() + take);
  assert(reply_.size() <= size_t(replyTotal_));
  return true;
}

bool TffRequest::ReplyComplete() const {
  std::lock_guard lock(mutex_);
  // A reply whose total is 0 is complete as soon as it starts.
  return replyTotal_ >= 0 && reply_.size() == size_t(replyTotal_);
}

void TffRequest::Fail(int32_t errorCode) {
  std::lock_guard lock(mutex_);
  errorCode_ = errorCode;
  // The caller still reads a reply id, its own message id. A replyTotal_ of 0 makes ReplyComplete
  // true.
  replyMsgID_ = msgID_;
  reply_.clear();
  replyTotal_ = 0;
}

void TffRequest::Signal() {
  {
    std::lock_guard lock(mutex_);
    // A second call returns here. Notifying after the lock is released lets the woken waiter take
    // mutex_ at once.
    if (signalled_) return;
    signalled_ = true;
  }
  cv_.notify_all();
}

bool TffRequest::Signalled() const {
  std::lock_guard lock(mutex_);
  return signalled_;
}

bool TffRequest::WaitForReply(uint32_t ms) {
  std::unique_lock lock(mutex_);
  if (ms == 0) {
    cv_.wait(lock, [&] { return signalled_; });
    return true;
  }
  // The predicate covers spurious wakeups and a Signal that came before the wait began.
  if (cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return signalled_; })) return true;
  // The lock is still held here. This sets the same outcome fields as Fail and sets aborted_ for
  // Aborted(), but leaves replyTotal_ as it was.
  errorCode_ = ffrcTimeout;
  replyMsgID_ = msgID_;
  reply_.clear();
  aborted_ = true;
  return false;
}

int32_t TffRequest::ErrorCode() const {
  std::lock_guard lock(mutex_);
  return errorCode_;
}

int32_t TffRequest::ReplyMsgID() const {
  std::lock_guard lock(mutex_);
  return replyMsgID_;
}

std::vector<uint8_t> TffRequest::TakeReply() {
  std::lock_guard lock(mutex_);
  // Moves the buffer out, so the reply can be taken only once.
  return std::move(reply_);
}

bool TffDataMessageQueue::AddMsg(int32_t msgID, uint32_t clientID, int32_t total, std::span<const uint8_t> part,
                                 int32_t errorCode, uint32_t timeout, uint32_t requestID, Clock::time_point now) {
  // A refused total keeps nothing and leaves an unfinished message with the same key in place.
  if (!TotalAcceptable(total, part.size())) return false;
  TffQueuedMsg msg;
  msg.msgID = msgID;
  msg.clientID = clientID;
  msg.requestID = requestID;
  msg.arrival = now;
  // A timeout of 0 gives expiry == arrival, so the next PurgeExpired drops the message.
  msg.expiry = now + std::chrono::milliseconds(timeout);
  msg.errorCode = errorCode;
  // The whole message's room at once: grown part by part, a large one
  // would leave the copies it outgrew in the heap, kept there by the
  // allocator after the client went (mid-message, say). Room this large is
  // mapped apart and given back whole when freed, and its pages are taken
  // only as the parts arrive.
  msg.data.reserve(size_t(total));
  // Copied outside the lock, so the allocation does not hold mutex_.
  msg.data.assign(part.begin(), part.end());
  std::lock_guard lock(mutex_);
  // Only unfinished entries are replaced. Forget keeps incompleteBytes_ in step.
  for (auto it = incomplete_.begin(); it != incomplete_.end();) {
    const TffQueuedMsg& i = it->msg;
    it = i.msgID == msgID && i.clientID == clientID && i.requestID == requestID ? Forget(it) : std::next(it);
  }
  // A total equal to the first part's length, including 0 with an empty part, completes at once.
  if (msg.data.size() == size_t(total)) {
    complete_.push_back(std::move(msg));
    return true;
  }
  incomplete_.push_back(Incomplete{std::move(msg), size_t(total)});
  // Counts the announced total, not bytes received: a 1 KB first part of a 10 MB message adds 10
  // MB.
  incompleteBytes_ += size_t(total);
  return false;
}

std::list<TffDataMessageQueue::Incomplete>::iterator TffDataMessageQueue::Forget(
    std::list<Incomplete>::iterator it) {
  assert(incompleteBytes_ >= it->total);
  incompleteBytes_ -= it->total;
  return incomplete_.erase(it);
}

bool TffDataMessageQueue::AppendMsg(int32_t msgID, uint32_t clientID, std::span<const uint8_t> part,
                                    uint32_t requestID) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(incomplete_.begin(), incomplete_.end(), [&](const Incomplete& i) {
    return i.msg.msgID == msgID && i.msg.clientID == clientID && i.msg.requestID == requestID;
  });
  if (it == incomplete_.end()) return false;
  // The invariant size < total rules out underflow. With a total of 50, 40 bytes held and a
  // 20-byte part, 10 bytes are taken.
  const size_t take = std::min(part.size(), it->total - it->msg.data.size());
  it->msg.data.insert(it->msg.data.end(), part.begin(), part.begin() + take);
  assert(it->msg.data.size() <= it->total);
  if (it->msg.data.size() < it->total) return false;
  // Moved out before Forget erases the entry and subtracts its total.
  complete_.push_back(std::move(it->msg));
  Forget(it);
  return true;
}

void TffDataMessageQueue::PushComplete(TffQueuedMsg msg) {
  std::lock_guard lock(mutex_);
  complete_.push_back(std::move(msg));
}

std::optional<TffQueuedMsg> TffDataMessageQueue::Pop() {
  std::lock_guard lock(mutex_);
  // The loop also splits a part that is itself a container and skips containers that yield no
  // parts.
  while (!complete_.empty() && complete_.front().msgID == ffnmMultiPartMessage) {
    TffQueuedMsg container = std::move(complete_.front());
    complete_.pop_front();
    auto subs = ffSplitContainer(container.data);
    // Pushing in reverse keeps the parts' order ahead of older messages: A, B, C are pushed as C,
    // B, A and read as A, B, C.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
      TffQueuedMsg m;
      m.msgID = it->msgID;
      m.clientID = container.clientID;
      m.requestID = 0;
      m.arrival = container.arrival;
      m.expiry = container.expiry;
      m.errorCode = it->errorCode;
      m.asStream = it->asStream;
      m.data = std::move(it->data);
      complete_.push_front(std::move(m));
    }
  }
  if (complete_.empty()) return std::nullopt;
  TffQueuedMsg msg = std::move(complete_.front());
  complete_.pop_front();
  return msg;
}

size_t TffDataMessageQueue::PurgeExpired(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  size_t purged = 0;
  for (auto it = incomplete_.begin(); it != incomplete_.end();) {
    // An entry whose expiry equals now is dropped.
    if (it->msg.expiry > now) {
      ++it;
      continue;
    }
    it = Forget(it);
    ++purged;
  }
  return purged;
}

size_t TffDataMessageQueue::Count() const {
  std::lock_guard lock(mutex_);
  return complete_.size();
}

size_t TffDataMessageQueue::IncompleteCount() const {
  std::lock_guard lock(mutex_);
  return incomplete_.size();
}

size_t TffDataMessageQueue::IncompleteBytes() const {
  std::lock_guard lock(mutex_);
  return incompleteBytes_;
}

namespace {

// Hex lines of 16 bytes; the log-in bodies are left out.
void AppendDump(std::vector<std::string>& lines, int32_t msgID, std::span<const uint8_t> data) {
  lines.push_back("Data");
  // For log-in messages the body is replaced by a note. An empty body adds nothing after "Data".
  if (msgID == ffnmAttachServer || msgID == ffnmCheckSecureComms) {
    if (!data.empty()) lines.push_back("  (log-in data not shown)");
    return;
  }
  for (size_t at = 0; at < data.size(); at += 16) {
    std::string line = "  ";
    // Two hex digits, a space and the terminator.
    char hex[4];
    for (size_t i = at; i < std::min(data.size(), at + 16); ++i) {
      std::snprintf(hex, sizeof hex, "%02X ", data[i]);
      line += hex;
    }
    lines.push_back(line);
  }
}

}  // namespace

std::vector<std::string> ffLogRequestLines(TffReplyMode mode, uint32_t requestID, uint32_t clientID, int32_t msgID,
                                           std::span<const uint8_t> data, uint32_t timeout) {
  char head[160];
  // snprintf truncates anything longer than the 160-byte head.
  std::snprintf(head, sizeof head, "%s: %u, Clnt %u, Msg %d, Len %zu, Tmout %u", ffReplyModeLabel(mode), requestID,
                clientID, msgID, data.size(), timeout);
  std::vector<std::string> lines{head};
  AppendDump(lines, msgID, data);
  return lines;
}

std::vector<std::string> ffLogReplyLines(uint32_t requestID, uint32_t clientID, int32_t msgID,
                                         std::span<const uint8_t> data, int32_t error) {
  char head[160];
  std::snprintf(head, sizeof head, "Reply: %u, Clnt %u, Msg %d, Len %zu, Err %d", requestID, clientID, msgID,
                data.size(), error);
  std::vector<std::string> lines{head};
  AppendDump(lines, msgID, data);
  return lines;
}
