// Image-data encoders: a frame's pixel indices become GIF image data (the
// minimum code size byte, codes packed into sub-blocks of at most 255 bytes,
// the 0 terminator). TLZWEncoder compresses with a hashed string table;
// TRLEEncoder writes a stream any LZW decoder reads but that only shortens
// runs of one colour.
#pragma once

#include <array>
#include <functional>
#include <memory>

#include "gif/gifimage.h"

// Collects bytes into data sub-blocks on the target stream. The destructor
// writes a partial sub-block.
class TGIFWriter {
 public:
  explicit TGIFWriter(TStream& target) : target_(target) {}
  ~TGIFWriter();
  TGIFWriter(const TGIFWriter&) = delete;
  TGIFWriter& operator=(const TGIFWriter&) = delete;
  void Write(Byte b) {
    buffer_[count_++] = b;
    if (count_ == 256) FlushBlock();
  }

 private:
  void FlushBlock();
  TStream& target_;
  std::array<Byte, 256> buffer_{};  // [0] is the sub-block's length
  Integer count_ = 1;
};

class TGIFEncoder {
 public:
  virtual ~TGIFEncoder() = default;
  // Writes the frame's image data. A pixel not below `colors` raises
  // "Color not in color table" (the sub-blocks written so far stay, the
  // terminator does not follow).
  void EncodeFrame(TStream& stream, Integer bitsPerPixel, Integer colors, const Byte* data,
                   bool interlaced, Integer height, Integer width);

 protected:
  virtual void Output(Integer code);
  virtual void Clear();
  virtual void EmitCodes() = 0;
  // The next pixel of the walk (rows in order or in interlace passes), -1
  // after the last. Checks it against the colour count.
  Integer NextPixel();

  TGIFWriter* writer_ = nullptr;
  Integer colors_ = 0;
  Integer bitsPerPixel_ = 0;
  Integer initialWidth_ = 0, width_ = 0, topCode_ = 0;
  Integer clearCode_ = 0, endCode_ = 0, baseCode_ = 0;
  bool clearFlag_ = false;
  uint32_t bucket_ = 0;
  Integer bucketBits_ = 0;

 private:
  Integer frameWidth_ = 0, frameHeight_ = 0;
  bool interlaced_ = false;
  Integer pass_ = 0, row_ = 0, left_ = 0;
  const Byte* pixel_ = nullptr;
  const Byte* data_ = nullptr;
  bool done_ = false;
};

// Open addressing over 8009 slots; a slot holds key * 4096 + code.
class THashTable {
 public:
  static constexpr Integer kSize = 8009;
  void Reset() { slots_.fill(0xFFFFFFFFu); }
  void Store(uint32_t key, Integer code);
  // -1 when the key is absent.
  Integer Find(uint32_t key) const;

 private:
  static bool Free(uint32_t v) { return v >= 0xFFFFF000u; }
  static Integer Hash(uint32_t key) { return static_cast<Integer>((key ^ (key >> 4)) % kSize); }
  std::array<uint32_t, kSize> slots_{};
};

class TLZWEncoder : public TGIFEncoder {
 protected:
  void Output(Integer code) override;
  void Clear() override;
  void EmitCodes() override;

 private:
  std::unique_ptr<THashTable> table_;
  Integer nextFree_ = 0;
};

class TRLEEncoder : public TGIFEncoder {
 protected:
  void Clear() override;
  void EmitCodes() override;

 private:
  void OutputPlain(Integer code);
  void FlushFromClear(Integer count);
  void FlushClearOrRepeat(Integer count);
  void FlushWithTable(Integer count);
  void FlushRun(Integer count);

  Integer growAt_ = 0, growAtStart_ = 0, clearAt_ = 0, clearAtStart_ = 0;
  Integer codesOut_ = 0, codeRoom_ = 0;
  Integer runTableLength_ = 0, runTableColor_ = 0;
  Integer runPixel_ = -1;
};

// The triangle cost of a run (how many codes it takes from a cleared table)
// and the integer square root it rests on.
Integer TriangleCost(Integer count, Integer n);
Integer IntegerSqrt(Integer x);

// Writes the frame's image data with the image's DataEncoding.
void CompressSubImageData(TGIFSubImage& frame, TStream& stream);
