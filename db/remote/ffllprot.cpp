/*
 * Builds each connection's scramble pad from a seed, draws fresh seeds from getrandom, and XORs
 * frames with the pad. TffFrameReader::Feed copies incoming bytes into its page buffer in chunks
 * that fit, and Extract then delivers keep-alives and whole frames, keeping only an unfinished
 * tail. An invalid length sets error_, which stops every later Feed.
 */
#include "db/remote/ffllprot.h"

#include <sys/random.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <stdexcept>

#include "db/remote/ffnetmsg.h"

std::string ffProtocolName(TffProtocolType type) {
  switch (type) {
    case ptTCPIP: return "TCP/IP (FF)";
    case ptIPXSPX: return "IPX/SPX (FF)";
    case ptSingleUser: return "Single User (FF)";
    case ptRegistry: break;
  }
  return "";
}

TffScramblePad ffMakePad(int32_t seed) noexcept {
  constexpr int32_t kModulus = 259200;
  TffScramblePad pad{};
  // |x| < 259200, so x * 7141 + 54773 stays inside 32 bits.
  int32_t x = seed % kModulus;
  for (auto& b : pad) {
    x = (x * 7141 + 54773) % kModulus;
    // Scales x from 0..259199 to a byte: x = 129600 gives 129600*256/259200 = 128.
    b = uint8_t((x * 256) / kModulus);
  }
  return pad;
}

int32_t ffNewSeed() {
  uint32_t seed = 0;
  for (;;) {
    const ssize_t n = getrandom(&seed, sizeof seed, 0);
    if (n == ssize_t(sizeof seed)) break;
    if (n < 0 && errno != EINTR) throw std::runtime_error("no random source for the connection seed");
  }
  // 0 stands for "no seed yet".
  return seed == 0 ? int32_t(0x5A17C0DE) : int32_t(seed);
}

void ffScramble(const TffScramblePad& pad, std::span<uint8_t> frame) noexcept {
  if (frame.size() <= 8) return;
  if (int32_t(ffGetU32(frame.data())) == ffnmAttachServer) return;
  // The pad index wraps every 256 bytes: frame byte 8 and frame byte 264 both use pad[0].
  for (size_t i = 8; i < frame.size(); ++i) frame[i] ^= pad[(i - 8) & 0xFF];
}

bool TffFrameReader::Feed(std::span<const uint8_t> bytes, const Events& events) {
  while (!bytes.empty()) {
    if (!error_.empty()) return false;
    // Takes only the room left, so Append's precondition holds: with maxFrame_ 65536 and 100 held,
    // 65436 of 70000 are taken, and the rest follow once Extract frees room.
    const size_t take = std::min(bytes.size(), maxFrame_ - buffer_.Size());
    buffer_.Append(bytes.first(take));
    bytes = bytes.subspan(take);
    if (!Extract(events)) return false;
  }
  return error_.empty();
}

bool TffFrameReader::Extract(const Events& events) {
  size_t pos = 0;
  for (;;) {
    const size_t held = buffer_.Size() - pos;
    if (held < ffcKeepAliveSize) break;
    uint8_t* p = buffer_.Data() + pos;
    if (int32_t(ffGetU32(p)) == ffnmKeepAlive) {
      pos += ffcKeepAliveSize;
      if (events.keepAlive) events.keepAlive();
      continue;
    }
    if (held < 8) break;
    const int32_t len = int32_t(ffGetU32(p + 4));
    if (len < int32_t(ffcMsgHeaderSize) || size_t(len) > maxFrame_) {
      error_ = "Message size " + std::to_string(len) + (len < 0 || size_t(len) > maxFrame_ ? " too large." : " too small.");
      buffer_.Consume(buffer_.Size());
      return false;
    }
    if (held < size_t(len)) break;
    // The span points into the buffer, whose bytes the Consume below moves, so it is valid only
    // during the callback.
    if (events.frame) events.frame(std::span<uint8_t>(p, size_t(len)));
    pos += size_t(len);
  }
  buffer_.Consume(pos);
  assert(buffer_.Size() <= maxFrame_);
  return true;
}
