#include "db/remote/ffclprxy.h"

#include <algorithm>
#include <cstring>

#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

TffResult TffProxyClient::Create(TffLegacyTransport& transport, const std::string& userName,
                                 const std::string& password, uint32_t passwordHash, uint32_t timeout,
                                 std::unique_ptr<TffProxyClient>& out) {
  uint32_t id = 0;
  // A name longer than the field is no user's (cut, it could be another's).
  if (userName.size() > ffcNameField - 1) {
    ffNoteResultText(ffrcBadLogin, ffcBadLoginWords);
    return ffrcBadLogin;
  }
  // No server reads a longer log-in: refused here, in words, rather than
  // cut off by the server as a message too large before the log-in.
  if (password.size() > ffcMaxPasswordBytes) {
    ffNoteResultText(ffrcBadLogin, "password too long: a password has at most " +
                                       std::to_string(ffcMaxPasswordBytes) + " bytes");
    return ffrcBadLogin;
  }
  const TffResult rc = transport.EstablishConnection(userName, passwordHash, timeout, id, password);
  if (rc != 0) return rc;
  out.reset(new TffProxyClient(transport, id, timeout));
  return 0;
}

TffProxyClient::~TffProxyClient() {
  if (!forceClosed_) transport_.TerminateConnection(serverID_);
}

namespace {
// Words past this are cut: enough for a refusal listing a folder's journals.
constexpr size_t kMaxRefusalWords = 8192;
}  // namespace

TffResult TffProxyClient::Request(int32_t msgID, uint32_t timeout, std::span<const uint8_t> body,
                                  std::vector<uint8_t>& reply) {
  reply.clear();
  // A lost connection must not let a write look as if it was stored.
  if (forceClosed_) return ffrcConnectionLost;
  auto r = transport_.Request(serverID_, msgID, timeout, body);
  TffQueuedMsg msg;
  msg.msgID = r.msgID;
  msg.clientID = serverID_;
  msg.errorCode = r.error;
  msg.data = std::move(r.data);
  replies_.PushComplete(std::move(msg));
  // A container answer expands into its replies: ours is the one with our id.
  std::optional<TffQueuedMsg> answer;
  while (auto m = replies_.Pop()) {
    if (!answer || (answer->msgID != msgID && m->msgID == msgID)) answer = std::move(m);
  }
  if (!answer) return ffrcNotApplicable;
  if (answer->msgID != msgID) return ffrcReplyMismatch;
  if (answer->errorCode != 0) {
    // A refusal's body is its words: for the client's error, which shows
    // them in place of the code's general text; never a reply to read.
    if (!answer->data.empty()) {
      const size_t n = std::min(answer->data.size(), kMaxRefusalWords);
      ffNoteResultText(answer->errorCode, std::string(answer->data.begin(), answer->data.begin() + ptrdiff_t(n)));
    }
    return answer->errorCode;
  }
  reply = std::move(answer->data);
  return 0;
}

TffResult TffProxyClient::Post(int32_t msgID, std::span<const uint8_t> body) {
  if (forceClosed_) return ffrcConnectionLost;
  return transport_.Post(serverID_, msgID, timeout_, body);
}

uint32_t TffProxyCursor::BookmarkSize() const {
  if (answerSet || !dictionary) return 24;
  return uint32_t(dictionary->GetIndexKeyLength(indexID)) + 24;
}

uint32_t TffProxyCursor::KeyLength(bool directKey) const {
  if (directKey && dictionary) return uint32_t(dictionary->GetIndexKeyLength(indexID));
  return recordLength;
}

TffResult ffReadRecordReply(std::span<const uint8_t> reply, uint32_t recordLength, uint8_t* buffer) {
  if (!buffer) return 0;
  if (reply.size() < recordLength) return ffrcReplyMismatch;
  std::memcpy(buffer, reply.data(), recordLength);
  return 0;
}

TffResult ffReadBLOBReply(std::span<const uint8_t> reply, uint32_t asked, void* buffer, DWORD& bytesRead) {
  bytesRead = 0;
  TffReplyReader in(reply);
  const uint32_t count = in.U32();
  if (!in.Ok() || count > in.Left()) return ffrcReplyMismatch;
  bytesRead = std::min(count, asked);
  if (buffer && bytesRead) in.Bytes(buffer, bytesRead);
  return 0;
}

bool ffBatchTooLarge(uint32_t unitLength, uint32_t count) noexcept {
  return unitLength == 0 || 65500 / unitLength < count;
}

TffResult ffReadRecordBatchReply(std::span<const uint8_t> reply, uint32_t recordLength, uint32_t wanted,
                                 uint8_t* buffer, int32_t& count, int32_t& batchError) {
  count = 0;
  batchError = 0;
  TffReplyReader in(reply);
  const int32_t n = int32_t(in.U32());
  const int32_t err = int32_t(in.U32());
  if (!in.Ok() || n < 0 || uint32_t(n) > wanted || uint64_t(n) * recordLength > in.Left()) return ffrcReplyMismatch;
  if (buffer) in.Bytes(buffer, size_t(n) * recordLength);
  count = n;
  batchError = err;
  return 0;
}

bool ffReadDictionary(TffReplyReader& in, TffDataDictionary& dict) {
  const auto rest = in.Rest();
  TMemoryStream stream;
  stream.Write(rest.data(), Integer(rest.size()));
  stream.SetPosition(0);
  try {
    dict.ReadFromStream(stream);
  } catch (const Exception&) {
    return false;
  }
  return in.Bytes(nullptr, size_t(stream.Position()));
}

TffResult ffReadTableOpenReply(std::span<const uint8_t> reply, uint32_t& cursor, TffDataDictionary& dict,
                               int32_t& indexID) {
  TffReplyReader in(reply);
  cursor = in.U32();
  if (!in.Ok() || !ffReadDictionary(in, dict)) return ffrcReplyMismatch;
  indexID = int32_t(in.U32());
  if (!in.Ok()) return ffrcReplyMismatch;
  if (indexID < 0 || indexID >= dict.IndexCount()) return ffrcReplyMismatch;
  return 0;
}
