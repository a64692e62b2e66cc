// libFuzzer target for what a peer's bytes reach first: the stream reader that
// cuts frames (keep-alives, lengths), the unscrambling, the gathering of
// request frames into messages and the splitting of reply containers, and
// the reply side of a waiting request. The first byte picks how the stream is
// cut into reads. Memory may never grow past what was fed plus the frame
// maximum; a crash or a sanitizer report is a finding.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_remoteframes -max_total_time=180 <corpus dir> fuzz/corpus/remoteframes
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "db/remote/ffllcomm.h"
#include "db/remote/ffllprot.h"
#include "db/remote/ffnetmsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Low bits: the read size; top bit: whether frames are unscrambled.
  const size_t chunk = size_t(data[0] & 0x7F) * 193 + 1;
  const bool scrambled = data[0] & 0x80;
  std::span<const uint8_t> stream(data + 1, size - 1);
  const auto pad = ffMakePad(int32_t(size));
  TffFrameReader reader(ffcMaxSocketFrame);
  TffDataMessageQueue queue;
  auto request = std::make_shared<TffRequest>(7, ffrmReq, 0, std::span<const uint8_t>{}, ffnmRecordGet);
  size_t received = 0;
  TffFrameReader::Events events{nullptr, [&](std::span<uint8_t> frame) {
                                  if (frame.size() < ffcMsgHeaderSize || frame.size() > ffcMaxSocketFrame) abort();
                                  if (scrambled) ffScramble(pad, frame);
                                  const TffMsgHeader h = ffDecodeHeader(frame.data());
                                  auto part = frame.subspan(ffcMsgHeaderSize);
                                  if (h.msgType == ffmtReply) {
                                    if (h.firstPart) request->StartReply(h.msgID, h.errorCode, part, h.totalLen);
                                    else request->AddToReply(part);
                                  } else if (h.firstPart) {
                                    queue.AddMsg(h.msgID, h.clientID, h.totalLen, part, h.errorCode,
                                                 h.timeout % 2000, h.requestID);
                                  } else {
                                    queue.AppendMsg(h.msgID, h.clientID, part, h.requestID);
                                  }
                                  received += part.size();
                                }};
  while (!stream.empty()) {
    const size_t n = std::min(chunk, stream.size());
    if (!reader.Feed(stream.first(n), events)) break;
    if (reader.Held() > ffcMaxSocketFrame) abort();
    stream = stream.subspan(n);
  }
  size_t held = 0;
  while (auto m = queue.Pop()) held += m->data.size();
  if (held > received) abort();
  queue.PurgeExpired(TffDataMessageQueue::Clock::now() + std::chrono::hours(1));
  if (queue.IncompleteCount() != 0) abort();
  request->ReplyComplete();
  if (request->TakeReply().size() > received) abort();
  return 0;
}
