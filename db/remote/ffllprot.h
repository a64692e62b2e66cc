// Protocol-level pieces shared by every medium: the protocol kinds and their
// ports, the per-connection scrambling pad, and the reader that cuts a byte
// stream into frames.
//
// The pad only scrambles frame contents; it is not encryption. Anyone who
// sees the attach reply of an insecure server can undo it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "db/remote/ffllpage.h"

// The protocol a transport speaks; ptRegistry takes it (and the server
// name) from the client configuration file when the transport starts.
enum TffProtocolType : uint8_t { ptSingleUser = 0, ptTCPIP = 1, ptIPXSPX = 2, ptRegistry = 3 };

inline constexpr uint16_t ffcDefaultTCPPort = 25955;
inline constexpr uint16_t ffcDefaultUDPServerPort = 25955;
inline constexpr uint16_t ffcDefaultUDPClientPort = 25956;

// "TCP/IP (FF)", "IPX/SPX (FF)", "Single User (FF)".
std::string ffProtocolName(TffProtocolType type);

using TffScramblePad = std::array<uint8_t, 256>;

// The pad of a seed; signed remainders, so a seed with the top bit set gives
// the same pad on both sides.
TffScramblePad ffMakePad(int32_t seed) noexcept;
// A fresh non-zero seed for a new connection, from the system's random source
// (a tick count would let a listener on the wire guess it).
int32_t ffNewSeed();
// XORs frame bytes 8.. with the pad, in place. Frames of 8 bytes or fewer and
// the attach frame (which travels before both sides share a seed) stay clear.
// The same call unscrambles.
void ffScramble(const TffScramblePad& pad, std::span<uint8_t> frame) noexcept;

// Cuts a received byte stream into frames. Holds at most one maximum-size
// frame, in pages of its own (TffPageBuffer): nothing before a byte of an
// unfinished frame arrives, and given back to the system as it goes. A frame announcing fewer than 32 or more than the maximum bytes can
// never be re-synchronised with, so the stream is refused and the caller
// drops the connection.
class TffFrameReader {
 public:
  explicit TffFrameReader(size_t maxFrame) : maxFrame_(maxFrame), buffer_(maxFrame) {}

  struct Events {
    std::function<void()> keepAlive;
    std::function<void(std::span<uint8_t> frame)> frame;
  };
  // Takes `bytes` and delivers every whole frame and keep-alive in order.
  // Returns false once the stream is refused (`Error()` says why); later
  // calls then deliver nothing.
  bool Feed(std::span<const uint8_t> bytes, const Events& events);
  size_t Held() const noexcept { return buffer_.Size(); }
  // Whether it holds room for a frame (taken at the first byte it keeps).
  bool HoldsRoom() const noexcept { return buffer_.Mapped(); }
  const std::string& Error() const noexcept { return error_; }

 private:
  bool Extract(const Events& events);
  const size_t maxFrame_;
  // Its capacity is maxFrame_.
  TffPageBuffer buffer_;
  std::string error_;
};
