// Client-side stand-ins for server objects. A client proxy owns one
// connection through the transport and turns each operation into one
// request through its request writer; the session, database and cursor
// proxies hold the server's handles for theirs.
//
// Replies are checked before use: a reply with another message id or too few
// bytes gives 10760; data is copied only up to what the caller asked for and
// the field holds. After the connection is lost every request answers 292.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "db/base/fflleng.h"
#include "db/remote/ffclbody.h"
#include "db/remote/fflllgcy.h"
#include "db/storage/fflldict.h"

class TffProxyClient {
 public:
  // Connects and attaches `userName`. Returns 0 and the proxy, or the code.
  static TffResult Create(TffLegacyTransport& transport, const std::string& userName, const std::string& password,
                          uint32_t passwordHash, uint32_t timeout, std::unique_ptr<TffProxyClient>& out);
  TffProxyClient(const TffProxyClient&) = delete;
  TffProxyClient& operator=(const TffProxyClient&) = delete;
  // Hangs up, unless the connection is gone already.
  ~TffProxyClient();

  // Sends one request and takes its answer. `reply` receives the answer's
  // data when it succeeded; a refusal's data are its words, noted for the
  // client's error on this thread (ffNoteResultText, at most 8 KB).
  // Returns the answer's error code, 292 once the connection is lost,
  // 10756 when no answer came, 10760 for an answer to another message.
  TffResult Request(int32_t msgID, uint32_t timeout, std::span<const uint8_t> body, std::vector<uint8_t>& reply);
  TffResult Request(int32_t msgID, std::span<const uint8_t> body, std::vector<uint8_t>& reply) {
    return Request(msgID, timeout_, body, reply);
  }
  // The same for a body built here: one with a name or path too long for
  // its field is not sent, and answers its refusal (TffBody::Refusal).
  TffResult Request(int32_t msgID, uint32_t timeout, const TffBody& body, std::vector<uint8_t>& reply) {
    reply.clear();
    if (body.Refusal() != 0) return body.Refusal();
    return Request(msgID, timeout, body.Span(), reply);
  }
  TffResult Request(int32_t msgID, const TffBody& body, std::vector<uint8_t>& reply) {
    return Request(msgID, timeout_, body, reply);
  }
  // Sends without waiting for an answer.
  TffResult Post(int32_t msgID, std::span<const uint8_t> body);

  uint32_t ServerID() const noexcept { return serverID_; }
  uint32_t Timeout() const noexcept { return timeout_; }
  void SetTimeoutValue(uint32_t t) noexcept { timeout_ = t; }
  void ForceClose() noexcept { forceClosed_ = true; }
  bool ForceClosed() const noexcept { return forceClosed_; }

 private:
  TffProxyClient(TffLegacyTransport& transport, uint32_t serverID, uint32_t timeout)
      : transport_(transport), serverID_(serverID), timeout_(timeout) {}
  TffLegacyTransport& transport_;
  const uint32_t serverID_;
  uint32_t timeout_;
  std::atomic<bool> forceClosed_{false};
  TffDataMessageQueue replies_;
};

struct TffProxySession {
  uint32_t serverHandle = 0;
  DWORD client = 0;  // the engine handle of the owning client
  uint32_t timeout = 0;
};

struct TffProxyDatabase {
  uint32_t serverHandle = 0;
  DWORD client = 0;
  uint32_t timeout = 0;
};

struct TffProxyCursor {
  uint32_t serverHandle = 0;
  DWORD client = 0;
  DWORD database = 0;
  std::string tableName;
  std::unique_ptr<TffDataDictionary> dictionary;
  int32_t indexID = 0;
  std::string indexName;
  uint32_t recordLength = 0;
  bool answerSet = false;
  uint32_t timeout = 0;

  uint32_t BookmarkSize() const;
  // The key length of the current index when the key is given directly,
  // else the record length.
  uint32_t KeyLength(bool directKey) const;
};

// Reply readers, kept apart so they can be fed arbitrary bytes.
// The record of a get: at least `recordLength` bytes, of which exactly that
// many are copied (0 when `buffer` is null).
TffResult ffReadRecordReply(std::span<const uint8_t> reply, uint32_t recordLength, uint8_t* buffer);
// A BLOB read: bytes read (4), then the bytes. The count is clamped to what
// was asked for; fewer bytes than it names gives 10760.
TffResult ffReadBLOBReply(std::span<const uint8_t> reply, uint32_t asked, void* buffer, DWORD& bytesRead);
// A record batch: count read, error code, then the records. `buffer` holds
// `wanted` records; a count past that or past the bytes present gives 10760.
TffResult ffReadRecordBatchReply(std::span<const uint8_t> reply, uint32_t recordLength, uint32_t wanted,
                                 uint8_t* buffer, int32_t& count, int32_t& batchError);
// A table open: cursor handle, the dictionary's stream form, index number.
TffResult ffReadTableOpenReply(std::span<const uint8_t> reply, uint32_t& cursor, TffDataDictionary& dict,
                               int32_t& indexID);
// A dictionary in its stream form at the front of `in`'s rest; the reader
// moves past it. False when the bytes are no dictionary.
bool ffReadDictionary(TffReplyReader& in, TffDataDictionary& dict);
// A refused batch: more records than one reply can carry (9500).
inline constexpr TffResult ffrcRowFetchLimit = 9500;
bool ffBatchTooLarge(uint32_t unitLength, uint32_t count) noexcept;

// Cursors, records, BLOBs, SQL and server information.
struct TffProxySQLStmt {
  uint32_t serverHandle = 0;
  DWORD client = 0;    // the engine handle of the owning client
  DWORD database = 0;  // and of the database it was made for
};
// The server's statistics record and a transport's.
inline constexpr size_t ffcServerStatisticsSize = 328;
inline constexpr size_t ffcTransportStatisticsSize = 368;
// The codes of an insert or delete batch: one 4-byte code per record.
// Fewer than `count` codes gives 10760 and leaves `codes` all zero; else
// the first non-zero code is the result.
TffResult ffReadBatchCodesReply(std::span<const uint8_t> reply, uint32_t count, std::vector<TffResult>& codes);
// A statement's result: the cursor handle (0: no result set), then, when
// there is one, the dictionary's stream form.
TffResult ffReadResultSetReply(std::span<const uint8_t> reply, uint32_t& cursor, TffDataDictionary& dict);
