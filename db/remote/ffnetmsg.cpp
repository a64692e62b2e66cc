#include "db/remote/ffnetmsg.h"

#include <algorithm>
#include <cassert>
#include <cstring>

const char* ffReplyModeLabel(TffReplyMode mode) noexcept {
  switch (mode) {
    case ffrmReq: return "Req";
    case ffrmPost: return "Post";
    case ffrmPostAndWait: return "Post&Wait";
  }
  return "Req";
}

void ffEncodeHeader(const TffMsgHeader& h, uint8_t* out) noexcept {
  ffPutU32(out + 0, uint32_t(h.msgID));
  ffPutU32(out + 4, uint32_t(h.msgLen));
  ffPutU32(out + 8, uint32_t(h.totalLen));
  ffPutU32(out + 12, h.clientID);
  ffPutU32(out + 16, h.requestID);
  ffPutU32(out + 20, uint32_t(h.errorCode));
  ffPutU32(out + 24, h.timeout);
  out[28] = h.firstPart;
  out[29] = h.lastPart;
  out[30] = 0;
  out[31] = h.msgType;
}

TffMsgHeader ffDecodeHeader(const uint8_t* in) noexcept {
  TffMsgHeader h;
  h.msgID = int32_t(ffGetU32(in + 0));
  h.msgLen = int32_t(ffGetU32(in + 4));
  h.totalLen = int32_t(ffGetU32(in + 8));
  h.clientID = ffGetU32(in + 12);
  h.requestID = ffGetU32(in + 16);
  h.errorCode = int32_t(ffGetU32(in + 20));
  h.timeout = ffGetU32(in + 24);
  h.firstPart = in[28];
  h.lastPart = in[29];
  h.msgType = in[31];
  return h;
}

int32_t ffSendMessage(TffMsgHeader header, std::span<const uint8_t> data, size_t maxFrame,
                      const TffFrameSink& send) {
  assert(maxFrame > ffcMsgHeaderSize);
  const size_t partMax = maxFrame - ffcMsgHeaderSize;
  std::vector<uint8_t> frame(std::min(maxFrame, ffcMsgHeaderSize + data.size()));
  header.totalLen = int32_t(data.size());
  header.firstPart = 1;
  size_t offset = 0;
  for (;;) {
    const size_t remaining = data.size() - offset;
    const size_t part = std::min(remaining, partMax);
    header.msgLen = int32_t(part + ffcMsgHeaderSize);
    header.lastPart = part == remaining ? 1 : 0;
    ffEncodeHeader(header, frame.data());
    if (part > 0) std::memcpy(frame.data() + ffcMsgHeaderSize, data.data() + offset, part);
    const int32_t result = send(std::span<const uint8_t>(frame.data(), ffcMsgHeaderSize + part));
    if (result != 0 || header.lastPart) return result;
    offset += part;
    header.firstPart = 0;
  }
}

std::vector<TffSubReply> ffSplitContainer(std::span<const uint8_t> data) {
  constexpr size_t kSubHeader = 12;
  std::vector<TffSubReply> out;
  size_t offset = 0;
  while (offset < data.size()) {
    const size_t remaining = data.size() - offset;
    if (remaining < kSubHeader) break;
    const uint8_t* p = data.data() + offset;
    const uint32_t length = ffGetU32(p + 4);
    // A length below the sub-header would never advance the walk.
    if (length < kSubHeader || length > remaining) break;
    TffSubReply sub;
    sub.msgID = int32_t(ffGetU32(p));
    sub.errorCode = int16_t(uint16_t(p[8] | p[9] << 8));
    sub.asStream = p[10] != 0;
    sub.data.assign(p + kSubHeader, p + length);
    const bool stop = out.empty() && sub.errorCode != 0;
    out.push_back(std::move(sub));
    if (stop) break;
    offset += length;
  }
  return out;
}

namespace {
thread_local uint32_t lastLoginBackOff = 0;
}  // namespace

void ffNoteLoginBackOff(uint32_t seconds) noexcept { lastLoginBackOff = seconds; }
uint32_t ffLastLoginBackOff() noexcept { return lastLoginBackOff; }

std::string ffBackOffWords(uint32_t seconds, bool byName) {
  return std::string("too many failed log-ins ") + (byName ? "for this name" : "from this address") + ": wait " +
         std::to_string(seconds) + " s";
}

std::vector<uint8_t> ffBackOffBody(uint32_t seconds, bool byName) {
  std::vector<uint8_t> body(4);
  ffPutU32(body.data(), seconds);
  const std::string words = ffBackOffWords(seconds, byName);
  body.insert(body.end(), words.begin(), words.end());
  return body;
}

std::string ffLoginRefusalWords(int32_t code, std::span<const uint8_t> body) {
  // Words past this are cut: a refusal of a log-in is a line.
  constexpr size_t kMaxWords = 1024;
  if (code == ffrcLoginBackOff) {
    // A server that sent only the seconds is worded here by its name's
    // rule, the one a user meets first.
    if (body.size() > 4) body = body.subspan(4);
    else return ffBackOffWords(body.size() == 4 ? ffGetU32(body.data()) : 0, true);
  }
  if (!body.empty()) {
    body = body.first(std::min(body.size(), kMaxWords));
    return std::string(body.begin(), body.end());
  }
  switch (code) {
    case ffrcBadLogin: return ffcBadLoginWords;
    case ffrcConnectionLost: return ffcLostLoginWords;
    case ffrcTimeout: return "the server did not answer the log-in in time: try again";
    default: return {};
  }
}
