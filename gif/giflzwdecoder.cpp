// The LZW decoder of GIF image data.
//
// Hostile data is expected here: every code is below 4096 (the width never
// passes 12 bits), table walks are bounded by the stack's size, and running
// out of data or meeting a bad minimum code size leaves the remaining pixels
// at the fill value.
#include <array>
#include <cassert>

#include "gif/gifreader.h"
#include "gif/gifstream.h"

namespace {

constexpr Integer kTableSize = 4096;
// The longest string a table can hold, plus the extra code a not-yet-defined
// code pushes.
constexpr Integer kStackSize = kTableSize + 1;

class TCodeReader {
 public:
  TCodeReader(TStream& s, const std::function<void(const std::string&)>& warn)
      : s_(s), warn_(warn) {}

  // The next code of `width` bits, least significant bit first, or -1 when
  // the data has ended. Refills as often as needed, so sub-blocks of any
  // length (even 1 byte) give whole codes.
  Integer Read(Integer width) {
    while (bits_ < width) {
      if (pos_ < len_) {
        acc_ |= static_cast<uint32_t>(block_[pos_++]) << bits_;
        bits_ += 8;
        continue;
      }
      if (ended_ || !NextBlock()) return -1;
    }
    Integer code = static_cast<Integer>(acc_ & ((1u << width) - 1));
    acc_ >>= width;
    bits_ -= width;
    return code;
  }
  bool Ended() const { return ended_; }
  void SetEnded() { ended_ = true; }

 private:
  bool NextBlock() {
    Integer size = gifio::ReadByte(s_);
    if (size <= 0) {
      if (size < 0) warn_(gifmsg::kPrematureEnd);
      ended_ = true;
      return false;
    }
    Int64 left = s_.Size() - s_.Position();
    if (size > left) {
      warn_(gifmsg::kPrematureEnd);
      size = static_cast<Integer>(std::max<Int64>(left, 0));
    }
    len_ = size > 0 ? s_.Read(block_.data(), size) : 0;
    pos_ = 0;
    if (len_ <= 0) {
      ended_ = true;
      return false;
    }
    return true;
  }

  TStream& s_;
  const std::function<void(const std::string&)>& warn_;
  std::array<Byte, 256> block_{};
  Integer pos_ = 0, len_ = 0;
  uint32_t acc_ = 0;
  Integer bits_ = 0;
  bool ended_ = false;
};

// Invariant: every table index and code handled is below kTableSize; sp_ is
// at most kStackSize.
class TLZWDecoder {
 public:
  TLZWDecoder(TCodeReader& reader, Integer minCodeSize)
      : in_(reader), minSize_(minCodeSize), clear_(1 << minCodeSize), end_(clear_ + 1) {}

  // Fills up to n pixels; answers how many, and in `status` what stopped it early:
  // -1 when the data ran out, -2 at the end code (0 when all were filled).
  Integer Fill(Byte* out, Integer n, Integer& status) {
    Integer i = 0;
    status = 0;
    while (i < n) {
      if (sp_ == 0) {
        Integer v = DecodeNextCode();
        if (v < 0) {
          status = v;
          return i;
        }
        out[i++] = static_cast<Byte>(v);
        continue;
      }
      // The rest of the current string, last pushed first.
      Integer k = std::min(sp_, n - i);
      for (Integer j = 0; j < k; ++j) out[i++] = stack_[--sp_];
    }
    return i;
  }
  // Whether the end code (or the data's end) was met.
  bool Finished() const { return finished_; }

 private:
  void ResetTable() {
    for (Integer i = 0; i < kTableSize; ++i) {
      prefix_[i] = 0;
      suffix_[i] = i < clear_ ? static_cast<Byte>(i) : 0;
    }
    width_ = minSize_ + 1;
    limit_ = 2 * clear_;
    nextFree_ = clear_ + 2;
    sp_ = 0;
  }

  void Push(Byte value) {
    if (sp_ >= kStackSize) throw GIFException(gifmsg::kCircularTable);
    stack_[sp_++] = value;
  }

  Integer DecodeNextCode() {
    // Decoding starts as after a clear code.
    Integer code = started_ ? in_.Read(width_) : clear_;
    started_ = true;
    if (code < 0) return Stop(-1);
    if (code == clear_) {
      ResetTable();
      do code = in_.Read(width_); while (code == clear_);
      if (code < 0) return Stop(-1);
      // An end code straight after a clear ends the image, it is no pixel.
      if (code == end_) return Stop(-2);
      if (code > end_) return Stop(-1);  // no entry defined yet: corrupt
      first_ = old_ = code;
      return code;
    }
    if (code == end_) return Stop(-2);
    Integer incoming = code;
    if (code >= nextFree_) {
      Push(static_cast<Byte>(first_));
      code = old_;
    }
    while (code >= clear_) {
      Push(suffix_[code]);
      if (prefix_[code] == code) throw GIFException(gifmsg::kCircularTable);
      code = prefix_[code];
    }
    first_ = suffix_[code];
    Push(static_cast<Byte>(first_));
    if (nextFree_ < kTableSize) {
      prefix_[nextFree_] = static_cast<Word>(old_);
      suffix_[nextFree_] = static_cast<Byte>(first_);
      ++nextFree_;
      if (nextFree_ >= limit_ && limit_ < kTableSize) {
        limit_ *= 2;
        ++width_;
      }
    }
    old_ = incoming;
    assert(width_ <= 12 && sp_ > 0);
    return stack_[--sp_];
  }

  Integer Stop(Integer result) {
    finished_ = true;
    return result;
  }

  TCodeReader& in_;
  const Integer minSize_, clear_, end_;
  Integer width_ = 0, limit_ = 0, nextFree_ = 0;
  Integer first_ = 0, old_ = 0;
  bool started_ = false;
  bool finished_ = false;
  std::array<Word, kTableSize> prefix_{};
  std::array<Byte, kTableSize> suffix_{};
  std::array<Byte, kStackSize> stack_{};
  Integer sp_ = 0;
};

}  // namespace

void DecodeLZWImageData(TStream& s, std::vector<Byte>& pixels, Integer width, Integer height,
                        bool interlaced, Byte fill,
                        const std::function<void(const std::string&)>& warn) {
  std::fill(pixels.begin(), pixels.end(), fill);
  Integer minSize = gifio::ReadByte(s);
  if (minSize < 0) {
    warn(gifmsg::kPrematureEnd);
    return;
  }
  // Sizes of 12 and more would index past the 4096-entry tables.
  if (minSize < 1 || minSize > 11) {
    warn(gifmsg::kInvalidData);
    gifio::SkipSubBlocks(s);
    return;
  }
  TCodeReader reader(s, warn);
  auto decoder = std::make_unique<TLZWDecoder>(reader, minSize);
  bool stopped = false;
  auto fillRow = [&](Integer row) {
    Byte* out = pixels.data() + static_cast<size_t>(row) * static_cast<size_t>(width);
    Integer v;
    Integer got = decoder->Fill(out, width, v);
    if (got == width) return;
    // The rest keeps the fill value it was given above.
    if (v == -1 && !reader.Ended()) warn(gifmsg::kInvalidData);
    if (v == -1 && reader.Ended()) warn(gifmsg::kBitUnderrun);
    if (v == -2) warn(gifmsg::kPrematureEnd);
    stopped = true;
  };
  if (width > 0 && height > 0) {
    if (!interlaced) {
      for (Integer y = 0; y < height && !stopped; ++y) fillRow(y);
    } else {
      static const Integer kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4 && !stopped; ++pass)
        for (Integer y = kStart[pass]; y < height && !stopped; y += kStep[pass]) fillRow(y);
    }
  }
  // Whatever follows the last pixel up to the block terminator belongs to
  // this frame; leave the stream at the next block.
  if (!reader.Ended()) gifio::SkipSubBlocks(s);
}
