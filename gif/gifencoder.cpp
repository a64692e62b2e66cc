/*
 * Turns a frame's palette indices into GIF image data. EncodeFrame writes the minimum code size,
 * sets up the clear, end and first free codes, and opens a TGIFWriter on the stream. The
 * subclass's EmitCodes then pulls pixels through NextPixel and passes codes to Output, which packs
 * them low bit first into bytes for the writer. TLZWEncoder looks strings up in a THashTable of
 * (prefix, pixel) keys. TRLEEncoder keeps no table but tracks what a decoder's table would hold,
 * so it can send run codes the decoder has already built. The end code flushes the last bits, the
 * writer's destructor flushes the last sub-block, and a 0 byte closes the data.
 */
#include "gif/gifencoder.h"

#include <cassert>

#include "gif/gifstream.h"

// ---- writer ----

void TGIFWriter::FlushBlock() {
  // count_ includes the length slot, so a full buffer of 256 carries 255 data bytes.
  buffer_[0] = static_cast<Byte>(count_ - 1);
  target_.WriteBuffer(buffer_.data(), count_);
  count_ = 1;
}

TGIFWriter::~TGIFWriter() {
  // Only bytes past the length slot are pending, so an empty sub-block is never written.
  if (count_ > 1) {
    try {
      FlushBlock();
    } catch (...) {
      // A failing target already raised from the write that filled it.
    }
  }
}

// ---- base encoder ----

void TGIFEncoder::EncodeFrame(TStream& stream, Integer bitsPerPixel, Integer colors,
                              const Byte* data, bool interlaced, Integer height, Integer width) {
  colors_ = colors;
  // GIF decoders need a minimum code size of at least 2, so 1-bit frames are coded as 2-bit ones.
  bitsPerPixel_ = std::max(2, bitsPerPixel);
  // Codes start one bit wider than a pixel: for 2 bits, width 3, clear 4, end 5, first free code 6
  // and top code 7.
  initialWidth_ = bitsPerPixel_ + 1;
  gifio::WriteByte(stream, static_cast<Byte>(bitsPerPixel_));
  width_ = initialWidth_;
  topCode_ = (1 << width_) - 1;
  clearCode_ = 1 << bitsPerPixel_;
  endCode_ = clearCode_ + 1;
  baseCode_ = clearCode_ + 2;
  bucket_ = 0;
  bucketBits_ = 0;
  clearFlag_ = false;
  frameWidth_ = width;
  frameHeight_ = height;
  interlaced_ = interlaced;
  // left_ counts the pixels until the walk must jump: one row for an interlaced frame, the whole
  // frame otherwise.
  left_ = interlaced ? width : width * height;
  row_ = 0;
  pass_ = 0;
  data_ = pixel_ = data;
  done_ = false;
  {
    // writer_ points at this local writer only while it lives, and is reset on the throw path too;
    // the writer's destructor writes the last partial sub-block either way.
    TGIFWriter writer(stream);
    writer_ = &writer;
    try {
      // Without pixels only the end code goes out.
      if (data && width > 0 && height > 0) EmitCodes();
      Output(endCode_);
    } catch (...) {
      writer_ = nullptr;
      throw;
    }
    writer_ = nullptr;
  }
  // Zero-length sub-block that ends the image data.
  gifio::WriteByte(stream, 0);
}

Integer TGIFEncoder::NextPixel() {
  if (done_) return -1;
  Integer p = *pixel_++;
  if (p >= colors_) throw GIFException(gifmsg::kColorNotInTable);
  // Still inside the current row (or frame): no jump needed.
  if (--left_ > 0) return p;
  if (!interlaced_) {
    done_ = true;
    return p;
  }
  left_ = frameWidth_;
  // Passes take rows 0, 8, 16..., then 4, 12..., then 2, 6..., then 1, 3, 5.... The loop also
  // skips passes whose first row is past the bottom; for height 1, rows 4, 2 and 1 are all out, so
  // the walk ends after row 0.
  static const Integer kStart[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
  row_ += kStep[pass_];
  while (row_ >= frameHeight_) {
    if (++pass_ > 3) {
      done_ = true;
      return p;
    }
    row_ = kStart[pass_];
  }
  // Moves to the start of the row the passes name next.
  pixel_ = data_ + static_cast<size_t>(row_) * static_cast<size_t>(frameWidth_);
  return p;
}

void TGIFEncoder::Output(Integer code) {
  // The new code goes above the pending bits, and only those low bits are kept. Example: with 5
  // bits pending and a 3-bit code, the code fills bits 5 to 7 and one byte goes out.
  if (bucketBits_ > 0)
    bucket_ = (bucket_ & ((1u << bucketBits_) - 1)) | (static_cast<uint32_t>(code) << bucketBits_);
  else
    bucket_ = static_cast<uint32_t>(code);
  bucketBits_ += width_;
  while (bucketBits_ > 7) {
    writer_->Write(static_cast<Byte>(bucket_ & 0xFF));
    bucket_ >>= 8;
    bucketBits_ -= 8;
  }
  // The end code also flushes the last partial byte, with its unused high bits zero.
  if (code == endCode_) {
    while (bucketBits_ > 0) {
      writer_->Write(static_cast<Byte>(bucket_ & 0xFF));
      bucket_ >>= 8;
      bucketBits_ = std::max(0, bucketBits_ - 8);
    }
  }
}

void TGIFEncoder::Clear() {
  // clearFlag_ lets TLZWEncoder::Output, reached through the virtual call, reset the width after
  // the clear code is written at the old width.
  clearFlag_ = true;
  Output(clearCode_);
}

// ---- hash table ----
// Linear probing: any probe that always reaches a free slot gives the same
// codes, and this one cannot circle short of a free slot the way a
// stride-based probe can.

void THashTable::Store(uint32_t key, Integer code) {
  // Probes downward from the hash, wrapping from 0 to the top. Find walks the same way and stops
  // at the first free slot, which holds because entries are removed only all at once by Reset.
  Integer h = Hash(key);
  while (!Free(slots_[h])) h = h == 0 ? kSize - 1 : h - 1;
  // Prefixes are at most 4094, so a used slot stays below 0xFFFFF000 and never reads as free.
  slots_[h] = (key << 12) | static_cast<uint32_t>(code & 4095);
}

Integer THashTable::Find(uint32_t key) const {
  Integer h = Hash(key);
  for (;;) {
    uint32_t v = slots_[h];
    if (Free(v)) return -1;
    if ((v >> 12) == key) return static_cast<Integer>(v & 4095);
    h = h == 0 ? kSize - 1 : h - 1;
  }
}

// ---- LZW ----

void TLZWEncoder::Output(Integer code) {
  TGIFEncoder::Output(code);
  // The check sees nextFree_ before EmitCodes adds the entry for this code. Example with 8-bit
  // pixels: width 9 and top 511 until nextFree_ passes 511, then width 10 and top 1023.
  if (nextFree_ > topCode_ || clearFlag_) {
    if (clearFlag_) {
      width_ = initialWidth_;
      topCode_ = (1 << width_) - 1;
      clearFlag_ = false;
    } else {
      ++width_;
      // At 12 bits the top becomes 4096, which nextFree_ (at most 4095) never passes, so the width
      // stays 12 until a clear.
      topCode_ = width_ >= 12 ? 4096 : (1 << width_) - 1;
      if (width_ > 12) width_ = 12;
    }
  }
}

void TLZWEncoder::Clear() {
  TGIFEncoder::Clear();
  table_->Reset();
  // First code free after the clear and end codes.
  nextFree_ = clearCode_ + 2;
}

void TLZWEncoder::EmitCodes() {
  // Made once and reused for later frames; Clear resets it.
  if (!table_) table_ = std::make_unique<THashTable>();
  // The data starts with a clear code.
  Clear();
  // EmitCodes runs only with at least one pixel, so prefix starts as a real index.
  Integer prefix = NextPixel();
  for (Integer pixel = NextPixel(); pixel >= 0; pixel = NextPixel()) {
    // Keys stay below 2^20: the prefix is a code below 4096.
    uint32_t key = (static_cast<uint32_t>(prefix) << 8) | static_cast<uint32_t>(pixel);
    Integer code = table_->Find(key);
    if (code >= 0) {
      prefix = code;
      continue;
    }
    // No longer match: sends the code for the longest known string and starts again from this
    // pixel.
    Output(prefix);
    prefix = pixel;
    // With 4095 codes in use the table is full, so a clear replaces the new entry.
    if (nextFree_ > 4094) {
      Clear();
    } else {
      table_->Store(key, nextFree_);
      ++nextFree_;
    }
  }
  // The last pending string.
  Output(prefix);
}

// ---- run-length ----

Integer IntegerSqrt(Integer x) {
  if (x < 2) return x;
  Integer r = 1, v = x;
  // Starts from a power of two, doubling once for each factor of 4 in x, then takes Newton steps
  // until one lands on r or r + 1. TriangleCost steps from the result to the exact value, so it
  // only needs to be close.
  r *= 2;
  while ((v /= 4) >= 4) r *= 2;
  for (;;) {
    Integer next = (r + x / r) / 2;
    if (next == r || next == r + 1) return r;
    r = next;
  }
}

// After a clear, runs of one colour can be sent with lengths 1, 2, 3 and so on, one code each, up
// to n. A full triangle of n(n+1)/2 pixels costs n codes. A remainder costs the smallest k with
// k(k+1)/2 >= count; for example, 10 pixels with a large n give k 4 (1+2+3+4).
Integer TriangleCost(Integer count, Integer n) {
  Integer cost = 0;
  const Integer full = n * (n + 1) / 2;
  while (count >= full) {
    count -= full;
    cost += n;
  }
  if (count > 0) {
    Integer k = IntegerSqrt(count);
    while (k > 0 && k * (k + 1) >= 2 * count) --k;
    while (k * (k + 1) < 2 * count) ++k;
    cost += k;
  }
  return cost;
}

void TRLEEncoder::Clear() {
  // Restarts the model of the decoder's table along with the clear.
  growAt_ = growAtStart_;
  clearAt_ = clearAtStart_;
  codesOut_ = 0;
  runTableLength_ = 0;
  TGIFEncoder::Clear();
  // Output wrote the clear code at the old width; only now does the width go back.
  width_ = initialWidth_;
}

void TRLEEncoder::OutputPlain(Integer code) {
  // Any code after a clear ends the cleared state that FlushRun tests.
  clearFlag_ = false;
  Output(code);
  ++codesOut_;
  // After k codes since a clear, the decoder's next free code is clearCode_ + 1 + k. It first
  // reaches 2 * clearCode_, and widens, at k = clearCode_ - 1 (growAtStart_); each later step
  // comes 2^width codes on.
  if (codesOut_ == growAt_) {
    growAt_ += 1 << width_;
    ++width_;
  }
  if (codesOut_ == clearAt_) Clear();
}

void TRLEEncoder::FlushFromClear(Integer count) {
  // While the run is built, the clear waits until the table runs out of room rather than at the
  // usual point.
  clearAt_ = codeRoom_;
  runTableColor_ = runPixel_;
  Integer n = 1;
  while (count > 0) {
    if (n == 1) {
      runTableLength_ = 1;
      OutputPlain(runPixel_);
      count -= 1;
    } else if (count >= n) {
      // Each such code is the entry the decoder is about to build, previous run plus one pixel, so
      // runs grow by one. A remainder shorter than n uses a known code, and the decoder's new
      // entry lengthens the longest run by one.
      runTableLength_ = n;
      OutputPlain(baseCode_ + n - 2);
      count -= n;
    } else {
      ++runTableLength_;
      OutputPlain(count == 1 ? runPixel_ : baseCode_ + count - 2);
      break;
    }
    // A clear inside OutputPlain zeroes codesOut_, and the lengths restart at 1.
    n = codesOut_ == 0 ? 1 : n + 1;
  }
  clearAt_ = clearAtStart_;
  // Clears now if the run took the count past the usual clear point.
  if (codesOut_ >= clearAt_) Clear();
}

void TRLEEncoder::FlushClearOrRepeat(Integer count) {
  // Compares a clear plus the triangle's codes against one literal per pixel. For 10 pixels, 1 + 4
  // = 5 codes beat 10.
  if (1 + TriangleCost(count, codeRoom_) < count) {
    Clear();
    FlushFromClear(count);
  } else {
    for (Integer i = 0; i < count; ++i) OutputPlain(runPixel_);
  }
}

void TRLEEncoder::FlushWithTable(Integer count) {
  // The table holds runs of this colour up to runTableLength_, so the longest is repeated and one
  // code covers the rest. Example: length 5 and 12 pixels give 2 repeats and one 2-pixel code.
  Integer repeats = count / runTableLength_;
  Integer leftover = count % runTableLength_;
  Integer extra = leftover > 0 ? 1 : 0;
  // Past the room left in the table, the repeats stop there and the rest is costed as a clear plus
  // a triangle.
  if (codesOut_ + repeats + extra > codeRoom_) {
    repeats = codeRoom_ - codesOut_;
    leftover = count - repeats * runTableLength_;
    extra = 1 + TriangleCost(leftover, codeRoom_);
  }
  // Rebuilding from a clear wins when it takes fewer codes.
  if (1 + TriangleCost(count, codeRoom_) < repeats + extra) {
    Clear();
    FlushFromClear(count);
    return;
  }
  clearAt_ = codeRoom_;
  for (Integer i = 0; i < repeats; ++i) OutputPlain(baseCode_ + runTableLength_ - 2);
  if (leftover > 0) {
    // A clear during the repeats leaves the rest to start from a cleared table.
    if (clearFlag_)
      FlushFromClear(leftover);
    else if (leftover == 1)
      OutputPlain(runPixel_);
    else
      OutputPlain(baseCode_ + leftover - 2);
  }
  clearAt_ = clearAtStart_;
  if (codesOut_ >= clearAt_) Clear();
}

void TRLEEncoder::FlushRun(Integer count) {
  if (count == 1)
    OutputPlain(runPixel_);
  else if (clearFlag_)
    FlushFromClear(count);
  else if (runTableLength_ > 1 && runTableColor_ == runPixel_)
    FlushWithTable(count);
  else
    FlushClearOrRepeat(count);
}

void TRLEEncoder::EmitCodes() {
  // With more than 3 bits, the usual clear comes one code before the first width step, so plain
  // codes keep the initial width.
  growAtStart_ = clearCode_ - 1;
  clearAtStart_ = bitsPerPixel_ <= 3 ? 9 : clearCode_ - 2;
  // Codes left from baseCode_ up to 4095.
  codeRoom_ = 4095 - baseCode_;
  Clear();
  // No index is -1, so the first pixel starts a run.
  runPixel_ = -1;
  Integer runLength = 0;
  for (Integer pixel = NextPixel(); pixel >= 0; pixel = NextPixel()) {
    if (runLength > 0 && pixel != runPixel_) {
      FlushRun(runLength);
      runLength = 0;
    }
    if (pixel == runPixel_ && runLength > 0) {
      ++runLength;
    } else {
      runPixel_ = pixel;
      runLength = 1;
    }
  }
  if (runLength > 0) FlushRun(runLength);
}

// ---- frame entry ----

void CompressSubImageData(TGIFSubImage& frame, TStream& stream) {
  Integer bits, colors;
  // Without a local table, colours are bounded only by 2^bits of the image's widest table, global
  // or local.
  if (!frame.ColorMap().Empty()) {
    bits = frame.ColorMap().BitsPerPixel();
    colors = frame.ColorMap().Count();
  } else {
    bits = frame.Image()->BitsPerPixel();
    colors = 1 << bits;
  }
  std::unique_ptr<TGIFEncoder> encoder;
  if (frame.Image()->DataEncoding == ccRLE)
    encoder = std::make_unique<TRLEEncoder>();
  else
    encoder = std::make_unique<TLZWEncoder>();
  // Empty data passes null, which writes only the end code.
  encoder->EncodeFrame(stream, bits, colors, frame.Data().empty() ? nullptr : frame.Data().data(),
                       frame.Interlaced(), frame.Height(), frame.Width());
}
