/*
 * Implements a device-independent bitmap held in two forms: the stored bytes in file layout
 * (bottom line first, rows padded to four bytes) and, for every depth but 32, a working copy of
 * one 0xRRGGBB word per pixel. `sync_` records which form is newer. Accessors that hand out the
 * stored bytes flush pending working edits and mark the stored bytes newer, while WorkPixels does
 * the reverse, so each side is converted only when it is next used. BMP files are read, including
 * RLE and bit-field variants, and written; PNG is written and read through cairo.
 */
#include "platform/ws/bitmaps.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace {

// Caps that hold for every bitmap: no side above 32768, and neither the stored bytes nor the
// working copy above 256 MiB.
constexpr Integer kMaxSide = 32768;
constexpr size_t kMaxImageBytes = 256u * 1024 * 1024;
const char kInvalidBitmap[] = "Bitmap image is not valid";

bool ValidBpp(Integer bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 15 || bpp == 16 || bpp == 24 || bpp == 32;
}

// 15-bit pixels occupy 16 bits in storage.
Integer StorageBits(Integer bpp) { return bpp == 15 ? 16 : bpp; }

// Widens a 5- or 6-bit channel to 8 bits by repeating its high bits, so the extremes stay exact:
// Expand5(31) = 248 | 7 = 255, Expand6(63) = 252 | 3 = 255.
uint32_t Expand5(uint32_t v) { return (v << 3) | (v >> 2); }
uint32_t Expand6(uint32_t v) { return (v << 2) | (v >> 4); }

// Packs a palette entry as 0xRRGGBB, the form DecodeAt returns.
uint32_t QuadPixel(const RGBQUAD& q) {
  return (static_cast<uint32_t>(q.rgbRed) << 16) | (static_cast<uint32_t>(q.rgbGreen) << 8) |
         q.rgbBlue;
}

// Little-endian reads and writes, as BMP files use.
uint16_t Rd16(const Byte* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Rd32(const Byte* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void Wr16(std::vector<Byte>& v, uint32_t x) {
  v.push_back(static_cast<Byte>(x));
  v.push_back(static_cast<Byte>(x >> 8));
}
void Wr32(std::vector<Byte>& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<Byte>(x >> (8 * i)));
}

[[noreturn]] void Invalid() { throw EInvalidGraphic(kInvalidBitmap); }

}  // namespace

// Rows are padded to a multiple of 32 bits; 3 pixels at 24 bpp are 72 bits, so (72 + 31) / 32 = 3
// words, or 12 bytes. The 64-bit product keeps a side of 32768 at 32 bpp from overflowing.
Integer TDib::LineBytes(Integer width, Integer bitsPerPixel) {
  const int64_t bits = static_cast<int64_t>(width) * StorageBits(bitsPerPixel);
  return static_cast<Integer>(((bits + 31) / 32) * 4);
}

// Zeroed stored bytes mean palette index 0 for depths up to 8, which is why those depths decode
// into the working copy at once; for 15, 16 and 24 bpp zero bytes decode to zero, so the zeroed
// working copy already agrees.
TDib::TDib(Integer width, Integer height, Integer bitsPerPixel)
    : width_(width), height_(height), bpp_(bitsPerPixel) {
  if (!ValidBpp(bitsPerPixel)) throw EInvalidGraphic("Unsupported bitmap format");
  if (width < 0 || height < 0 || width > kMaxSide || height > kMaxSide) {
    throw EInvalidGraphic("Invalid image dimensions");
  }
  stride_ = LineBytes(width, bitsPerPixel);
  const size_t bytes = static_cast<size_t>(stride_) * static_cast<size_t>(height);
  // At 32 bpp no separate working copy is kept, since WorkPixels hands out the stored bytes
  // themselves.
  const size_t work = bpp_ == 32 ? 0 : static_cast<size_t>(width) * height * 4;
  if (bytes > kMaxImageBytes || work > kMaxImageBytes) throw EInvalidGraphic("Invalid image dimensions");
  native_.assign(bytes, 0);
  if (bpp_ != 32) work_.assign(static_cast<size_t>(width) * height, 0);
  palette_ = DefaultPalette(bpp_);
  if (bpp_ <= 8) NativeToWork();
}

// Flushing the source first puts any pending working edits into its stored bytes, so the copy
// never inherits a newer working copy; only the "stored bytes are newer" state is carried over.
TDib::TDib(const TDib& other)
    : width_(other.width_),
      height_(other.height_),
      bpp_(other.bpp_),
      stride_(other.stride_),
      palette_(other.palette_) {
  other.Flush();
  native_ = other.native_;
  work_ = other.work_;
  sync_ = other.sync_ == Sync::NativeNewer ? Sync::NativeNewer : Sync::Same;
}

// 1 bpp gets black then white. 4 bpp gets the 16 VGA colours, and 8 bpp adds a 6 x 6 x 6 cube in
// steps of 51 (216 entries, 232 in all) plus 24 greys from 8 to 238 to reach 256.
std::vector<RGBQUAD> TDib::DefaultPalette(Integer bpp) {
  std::vector<RGBQUAD> pal;
  if (bpp == 1) {
    pal = {RgbQuad(RGB(0, 0, 0)), RgbQuad(RGB(255, 255, 255))};
  } else if (bpp == 4 || bpp == 8) {
    static const COLORREF kVga[16] = {
        RGB(0, 0, 0),       RGB(128, 0, 0),   RGB(0, 128, 0),   RGB(128, 128, 0),
        RGB(0, 0, 128),     RGB(128, 0, 128), RGB(0, 128, 128), RGB(128, 128, 128),
        RGB(192, 192, 192), RGB(255, 0, 0),   RGB(0, 255, 0),   RGB(255, 255, 0),
        RGB(0, 0, 255),     RGB(255, 0, 255), RGB(0, 255, 255), RGB(255, 255, 255)};
    for (COLORREF c : kVga) pal.push_back(RgbQuad(c));
    if (bpp == 8) {
      for (int r = 0; r < 6; ++r) {
        for (int g = 0; g < 6; ++g) {
          for (int b = 0; b < 6; ++b) {
            pal.push_back(RgbQuad(RGB(static_cast<Byte>(r * 51), static_cast<Byte>(g * 51),
                                      static_cast<Byte>(b * 51))));
          }
        }
      }
      for (int i = 0; pal.size() < 256; ++i) {
        const auto v = static_cast<Byte>(8 + i * 10);
        pal.push_back(RgbQuad(RGB(v, v, v)));
      }
    }
  }
  return pal;
}

void TDib::SetPalette(const std::vector<RGBQUAD>& palette) {
  // Palettes mean nothing above 8 bpp and are ignored there.
  if (bpp_ > 8) return;
  // Pending working edits are encoded against the old palette before it is replaced.
  Flush();
  palette_ = palette;
  // The table is cut to 1 << bpp entries and an empty one falls back to the default. The stored
  // indices now mean new colours, so the working copy must be rebuilt; indices beyond a short
  // table decode as black.
  if (palette_.size() > (1u << bpp_)) palette_.resize(1u << bpp_);
  if (palette_.empty()) palette_ = DefaultPalette(bpp_);
  sync_ = Sync::NativeNewer;
}

bool TDib::IsMonochrome() const {
  // True only for the exact two-entry black-then-white table.
  return bpp_ == 1 && palette_.size() == 2 && QuadPixel(palette_[0]) == 0 &&
         QuadPixel(palette_[1]) == 0xFFFFFF;
}

Byte* TDib::ScanLine(Integer row) {
  if (row < 0 || row >= height_) throw EInvalidGraphicOperation("Scan line index out of range");
  Flush();
  if (bpp_ != 32) sync_ = Sync::NativeNewer;
  return native_.data() + static_cast<size_t>(height_ - 1 - row) * stride_;
}

const Byte* TDib::ScanLine(Integer row) const {
  if (row < 0 || row >= height_) throw EInvalidGraphicOperation("Scan line index out of range");
  Flush();
  return native_.data() + static_cast<size_t>(height_ - 1 - row) * stride_;
}

Byte* TDib::Bits() {
  Flush();
  if (bpp_ != 32) sync_ = Sync::NativeNewer;
  return native_.data();
}

const Byte* TDib::Bits() const {
  Flush();
  return native_.data();
}

// Returns 0xRRGGBB. 1 bpp reads the most significant bit first and 4 bpp the high nibble first, an
// index beyond the palette reads as black, 24 bpp is stored blue first, and 32 bpp drops the top
// byte.
uint32_t TDib::DecodeAt(const Byte* line, Integer x) const {
  switch (bpp_) {
    case 1: {
      const unsigned idx = (line[x >> 3] >> (7 - (x & 7))) & 1;
      return idx < palette_.size() ? QuadPixel(palette_[idx]) : 0;
    }
    case 4: {
      const unsigned idx = (line[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
      return idx < palette_.size() ? QuadPixel(palette_[idx]) : 0;
    }
    case 8: {
      const unsigned idx = line[x];
      return idx < palette_.size() ? QuadPixel(palette_[idx]) : 0;
    }
    case 15: {
      const uint32_t v = Rd16(line + 2 * x);
      return (Expand5((v >> 10) & 31) << 16) | (Expand5((v >> 5) & 31) << 8) | Expand5(v & 31);
    }
    case 16: {
      const uint32_t v = Rd16(line + 2 * x);
      return (Expand5((v >> 11) & 31) << 16) | (Expand6((v >> 5) & 63) << 8) | Expand5(v & 31);
    }
    case 24: {
      const Byte* p = line + 3 * x;
      return (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
    }
    default:
      return Rd32(line + 4 * x) & 0xFFFFFF;
  }
}

// Picks the palette entry with the smallest squared RGB distance; ties go to the lowest index, an
// exact match stops the search, and an empty palette gives 0. Results are memoised per pixel in
// `cache`, so one cache must serve a single palette only.
int TDib::Nearest(uint32_t pixel, NearestCache& cache) const {
  auto it = cache.find(pixel);
  if (it != cache.end()) return it->second;
  int best = 0;
  int64_t bestDist = std::numeric_limits<int64_t>::max();
  const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  for (size_t i = 0; i < palette_.size(); ++i) {
    const int dr = palette_[i].rgbRed - r, dg = palette_[i].rgbGreen - g, db = palette_[i].rgbBlue - b;
    const int64_t d = dr * dr + dg * dg + db * db;
    if (d < bestDist) {
      bestDist = d;
      best = static_cast<int>(i);
      if (d == 0) break;
    }
  }
  cache.emplace(pixel, best);
  return best;
}

// Writes one pixel in the stored format. Indexed depths go through Nearest, and at 1 bpp any
// non-zero index sets the bit. 15 bpp keeps the top 5 bits of each channel and 16 bpp a 5-6-5
// split, so low bits are lost.
void TDib::EncodeAt(Byte* line, Integer x, uint32_t pixel, NearestCache& cache) const {
  const uint32_t r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  switch (bpp_) {
    case 1: {
      const Byte mask = static_cast<Byte>(0x80 >> (x & 7));
      if (Nearest(pixel, cache) != 0) {
        line[x >> 3] |= mask;
      } else {
        line[x >> 3] &= static_cast<Byte>(~mask);
      }
      break;
    }
    case 4: {
      const auto idx = static_cast<Byte>(Nearest(pixel, cache));
      Byte& cell = line[x >> 1];
      cell = (x & 1) ? static_cast<Byte>((cell & 0xF0) | idx) : static_cast<Byte>((cell & 0x0F) | (idx << 4));
      break;
    }
    case 8:
      line[x] = static_cast<Byte>(Nearest(pixel, cache));
      break;
    case 15: {
      const uint32_t v = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
      line[2 * x] = static_cast<Byte>(v);
      line[2 * x + 1] = static_cast<Byte>(v >> 8);
      break;
    }
    case 16: {
      const uint32_t v = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
      line[2 * x] = static_cast<Byte>(v);
      line[2 * x + 1] = static_cast<Byte>(v >> 8);
      break;
    }
    case 24:
      line[3 * x] = static_cast<Byte>(b);
      line[3 * x + 1] = static_cast<Byte>(g);
      line[3 * x + 2] = static_cast<Byte>(r);
      break;
    default:
      std::memcpy(line + 4 * x, &pixel, 4);
      break;
  }
}

// Stored line i becomes working row i, so the working copy is bottom-up as well.
void TDib::NativeToWork() const {
  if (bpp_ == 32) return;
  for (Integer line = 0; line < height_; ++line) {
    const Byte* src = native_.data() + static_cast<size_t>(line) * stride_;
    uint32_t* dst = work_.data() + static_cast<size_t>(line) * width_;
    for (Integer x = 0; x < width_; ++x) dst[x] = DecodeAt(src, x);
  }
}

// One cache serves the whole image, so each distinct colour is matched against the palette only
// once.
void TDib::WorkToNative() const {
  if (bpp_ == 32) return;
  NearestCache cache;
  for (Integer line = 0; line < height_; ++line) {
    Byte* dst = native_.data() + static_cast<size_t>(line) * stride_;
    const uint32_t* src = work_.data() + static_cast<size_t>(line) * width_;
    for (Integer x = 0; x < width_; ++x) EncodeAt(dst, x, src[x] & 0xFFFFFF, cache);
  }
}

// The read-back leaves the working copy holding only what the format keeps. At 16 bpp a red of 10
// becomes 10 >> 3 = 1 and then Expand5(1) = 8.
void TDib::Flush() const {
  if (sync_ != Sync::WorkNewer) return;
  WorkToNative();
  // Read back so that the working copy holds only colours the format can keep.
  NativeToWork();
  sync_ = Sync::Same;
}

// At 32 bpp the stored bytes are returned directly and `sync_` is left alone, since there is
// nothing to keep in step.
uint32_t* TDib::WorkPixels(bool forWrite) {
  if (sync_ == Sync::NativeNewer) {
    NativeToWork();
    sync_ = Sync::Same;
  }
  if (forWrite && bpp_ != 32) sync_ = Sync::WorkNewer;
  if (bpp_ == 32) return reinterpret_cast<uint32_t*>(native_.data());
  return work_.data();
}

COLORREF TDib::GetPixel(Integer x, Integer y) const {
  // Coordinates outside the bitmap give 0xFFFFFFFF. The const ScanLine flushes first, so pending
  // working edits are seen.
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0xFFFFFFFF;
  return PixelToColor(DecodeAt(ScanLine(y), x));
}

// The stored value as is: the palette index, the 16-bit word or the full 32-bit word including its
// top byte; only 24 bpp comes back decoded as 0xRRGGBB.
uint32_t TDib::GetRawPixel(Integer x, Integer y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0xFFFFFFFF;
  const Byte* line = ScanLine(y);
  switch (bpp_) {
    case 1: return (line[x >> 3] >> (7 - (x & 7))) & 1;
    case 4: return (line[x >> 1] >> ((x & 1) ? 0 : 4)) & 0xF;
    case 8: return line[x];
    case 15:
    case 16: return Rd16(line + 2 * x);
    case 24: return DecodeAt(line, x);
    default: return Rd32(line + 4 * x);
  }
}

// The writable ScanLine flushes and marks the stored bytes newer, so this single write is not lost
// to a later flush.
void TDib::SetPixel(Integer x, Integer y, COLORREF color) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return;
  NearestCache cache;
  EncodeAt(ScanLine(y), x, ColorToPixel(color), cache);
}

// Both bitmaps store bottom-up with equal sizes, so line i maps to line i; each pixel is decoded
// from this format and encoded into the target's, with one cache for the target palette. The
// target's constructor already filled its working copy, so it is marked stale to have it rebuilt
// from the converted bytes.
std::unique_ptr<TDib> TDib::Convert(Integer bitsPerPixel, const std::vector<RGBQUAD>* palette) const {
  auto out = std::make_unique<TDib>(width_, height_, bitsPerPixel);
  if (palette != nullptr && bitsPerPixel <= 8) out->SetPalette(*palette);
  Flush();
  NearestCache cache;
  for (Integer line = 0; line < height_; ++line) {
    const Byte* src = native_.data() + static_cast<size_t>(line) * stride_;
    Byte* dst = out->native_.data() + static_cast<size_t>(line) * out->stride_;
    for (Integer x = 0; x < width_; ++x) out->EncodeAt(dst, x, DecodeAt(src, x), cache);
  }
  out->sync_ = Sync::NativeNewer;
  return out;
}

// ---- BMP files ----

namespace {

struct RleCursor {
  TDib& dib;
  Integer x = 0;
  Integer line = 0;  // stored line, 0 = bottom
  void Put(uint32_t index) {
    if (x >= dib.Width() || line >= dib.Height()) Invalid();
    Byte* row = dib.Bits() + static_cast<size_t>(line) * dib.Stride();
    if (dib.BitsPerPixel() == 8) {
      row[x] = static_cast<Byte>(index);
    } else {
      Byte& cell = row[x >> 1];
      cell = (x & 1) ? static_cast<Byte>((cell & 0xF0) | (index & 0xF))
                     : static_cast<Byte>((cell & 0x0F) | ((index & 0xF) << 4));
    }
    ++x;
  }
};

// Each pair is either a run of `count` copies of `value` (alternating high and low nibble for
// RLE4) or an escape: 0/0 ends the line, 0/1 ends the bitmap, 0/2 moves by the next two bytes, and
// 0/n gives n literal pixels. Data that runs out before the end marker throws from `need`.
void DecodeRle(TDib& dib, const Byte* p, size_t n, bool rle4) {
  RleCursor c{dib};
  size_t i = 0;
  auto need = [&](size_t k) {
    if (n - i < k) Invalid();
  };
  for (;;) {
    need(2);
    const Byte count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {
      for (int k = 0; k < count; ++k) {
        c.Put(rle4 ? ((k & 1) ? (value & 0xF) : (value >> 4)) : value);
      }
      continue;
    }
    if (value == 0) {  // end of line
      c.x = 0;
      ++c.line;
    } else if (value == 1) {  // end of bitmap
      return;
    } else if (value == 2) {  // delta
      need(2);
      c.x += p[i];
      c.line += p[i + 1];
      i += 2;
    } else {  // absolute run of `value` pixels, padded to a word
      // Literal runs are padded to 16 bits; 5 RLE4 pixels take 3 bytes plus one pad byte, and 4
      // RLE8 pixels take 4 bytes and none.
      const size_t bytes = rle4 ? (value + 1u) / 2 : value;
      need(bytes);
      for (int k = 0; k < value; ++k) {
        c.Put(rle4 ? ((k & 1) ? (p[i + k / 2] & 0xF) : (p[i + k / 2] >> 4)) : p[i + k]);
      }
      i += bytes;
      if (bytes & 1) {
        need(1);
        ++i;
      }
    }
  }
}

// Gives 32 for an empty mask; Field returns early before that can matter.
int LowestBit(uint32_t m) {
  int s = 0;
  while (s < 32 && !(m & (1u << s))) ++s;
  return s;
}
int BitCount(uint32_t m) {
  int c = 0;
  for (; m; m &= m - 1) ++c;
  return c;
}
// Scales the channel under `mask` to 8 bits. Wider masks keep their top 8 bits, and narrower ones
// repeat their bits: a 5-bit value of 22 grows to 726 over 10 bits, then 726 >> 2 = 181.
uint32_t Field(uint32_t v, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = LowestBit(mask);
  const int bits = BitCount(mask);
  uint32_t x = (v & mask) >> shift;
  if (bits >= 8) return x >> (bits - 8);
  // Scale up by repeating the high bits.
  uint32_t out = 0;
  int have = 0;
  while (have < 8) {
    out = (out << bits) | x;
    have += bits;
  }
  return out >> (have - 8);
}

}  // namespace

// Accepts the 12-byte core header or any header of at least 40 bytes, uncompressed, RLE8, RLE4 or
// bit-field data, and bottom-up or top-down rows. Every malformed case throws EInvalidGraphic, and
// the result's stored bytes are always in bottom-up order.
std::unique_ptr<TDib> TDib::LoadBmp(const Byte* data, size_t size) {
  // 14 bytes of file header plus at least the 12-byte core header.
  if (data == nullptr || size < 14 + 12 || data[0] != 'B' || data[1] != 'M') Invalid();
  const uint32_t bitsOffset = Rd32(data + 10);
  const Byte* h = data + 14;
  const uint32_t headerSize = Rd32(h);
  if (headerSize != 12 && headerSize < 40) Invalid();
  if (headerSize > size - 14) Invalid();
  int64_t width = 0, height = 0;
  uint32_t planes = 0, bitCount = 0, compression = 0, clrUsed = 0;
  uint32_t masks[3] = {0, 0, 0};
  size_t paletteEntrySize = 4;
  if (headerSize == 12) {
    width = Rd16(h + 4);
    // The core header holds an unsigned width and a signed height.
    height = static_cast<int16_t>(Rd16(h + 6));
    planes = Rd16(h + 8);
    bitCount = Rd16(h + 10);
    paletteEntrySize = 3;
  } else {
    width = static_cast<int32_t>(Rd32(h + 4));
    height = static_cast<int32_t>(Rd32(h + 8));
    planes = Rd16(h + 12);
    bitCount = Rd16(h + 14);
    compression = Rd32(h + 16);
    clrUsed = Rd32(h + 32);
  }
  // A negative height marks rows stored top line first.
  const bool topDown = height < 0;
  if (topDown) height = -height;
  if (planes != 1 || width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) Invalid();
  size_t afterHeader = 14 + headerSize;
  if (compression == 3) {  // bit fields: masks in the V4/V5 header or after the info header
    if (bitCount != 16 && bitCount != 32) Invalid();
    // A 40-byte header is followed by the three masks, which then also push the palette and data
    // back; larger headers carry the masks inside themselves at this same offset.
    const Byte* m = h + 40;
    if (headerSize == 40) {
      if (size < afterHeader + 12) Invalid();
      afterHeader += 12;
    }
    for (int i = 0; i < 3; ++i) masks[i] = Rd32(m + 4 * i);
  } else if (compression == 1) {
    if (bitCount != 8) Invalid();
  } else if (compression == 2) {
    if (bitCount != 4) Invalid();
  } else if (compression != 0) {
    Invalid();
  }
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 &&
      bitCount != 32) {
    Invalid();
  }
  // RLE data must run bottom-up.
  if (topDown && (compression == 1 || compression == 2)) Invalid();

  Integer format = static_cast<Integer>(bitCount);
  bool generic = false;  // bit fields other than the two 16-bit layouts and 8-8-8
  // Plain 16-bit data is 5-5-5 (format 15), and masks of 5-6-5 give format 16. Any other 16-bit
  // masks are decoded into 24 bpp, while 32-bit data with masks other than 8-8-8 stays at 32 bpp
  // but is decoded pixel by pixel.
  if (bitCount == 16) {
    format = 15;
    if (compression == 3) {
      if (masks[0] == 0xF800 && masks[1] == 0x7E0 && masks[2] == 0x1F) {
        format = 16;
      } else if (!(masks[0] == 0x7C00 && masks[1] == 0x3E0 && masks[2] == 0x1F)) {
        generic = true;
        format = 24;
      }
    }
  } else if (bitCount == 32 && compression == 3 &&
             !(masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF)) {
    generic = true;
  }

  auto dib = std::make_unique<TDib>(static_cast<Integer>(width), static_cast<Integer>(height), format);
  if (bitCount <= 8) {
    // A zero colour count means the full table. The core header uses 3-byte entries, the others 4;
    // entries are copied in file order.
    size_t count = clrUsed != 0 ? clrUsed : (1u << bitCount);
    if (count > (1u << bitCount)) Invalid();
    if (afterHeader > size || count * paletteEntrySize > size - afterHeader) Invalid();
    std::vector<RGBQUAD> pal(count);
    for (size_t i = 0; i < count; ++i) {
      const Byte* e = data + afterHeader + i * paletteEntrySize;
      pal[i] = RGBQUAD{e[0], e[1], e[2], 0};
    }
    // Pixel values beyond a short table read as black.
    while (pal.size() < (1u << bitCount)) pal.push_back(RGBQUAD{});
    dib->palette_ = pal;
  }
  if (bitsOffset >= size) Invalid();
  const Byte* bits = data + bitsOffset;
  const size_t avail = size - bitsOffset;
  if (compression == 1 || compression == 2) {
    DecodeRle(*dib, bits, avail, compression == 2);
    dib->sync_ = Sync::NativeNewer;
    return dib;
  }
  // The file's stride uses the bit count found in the file, which for formats kept as is equals
  // the bitmap's own stride; the min only bounds the copy.
  const size_t fileStride = static_cast<size_t>(LineBytes(static_cast<Integer>(width), static_cast<Integer>(bitCount)));
  if (fileStride * static_cast<size_t>(height) > avail) Invalid();
  for (int64_t line = 0; line < height; ++line) {
    const Byte* src = bits + static_cast<size_t>(line) * fileStride;
    // Top-down files are flipped here, so the bitmap's stored lines always start at the bottom.
    const int64_t stored = topDown ? height - 1 - line : line;
    Byte* dst = dib->native_.data() + static_cast<size_t>(stored) * dib->stride_;
    if (!generic) {
      std::memcpy(dst, src, std::min(fileStride, static_cast<size_t>(dib->stride_)));
      continue;
    }
    // The target is 24 or 32 bpp here, and EncodeAt consults no palette for those, so the cache
    // stays empty.
    NearestCache unused;
    for (Integer x = 0; x < width; ++x) {
      const uint32_t v = bitCount == 16 ? Rd16(src + 2 * x) : Rd32(src + 4 * x);
      const uint32_t px = (Field(v, masks[0]) << 16) | (Field(v, masks[1]) << 8) | Field(v, masks[2]);
      dib->EncodeAt(dst, x, px, unused);
    }
  }
  // The working copy was built from zeros in the constructor and must be rebuilt from the loaded
  // bytes.
  dib->sync_ = Sync::NativeNewer;
  return dib;
}

std::unique_ptr<TDib> TDib::LoadBmpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw EInvalidGraphic("Cannot open file " + path);
  std::vector<Byte> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return LoadBmp(bytes.data(), bytes.size());
}

// Writes a 40-byte info header with a positive height, so the stored bytes go out unchanged. Only
// 16 bpp uses bit fields, with 5-6-5 masks; 15 bpp is written as plain 16-bit data. With a
// 256-entry palette the pixels start at 14 + 40 + 1024 = 1078.
std::vector<Byte> TDib::SaveBmp() const {
  Flush();
  const bool bitfields = bpp_ == 16;
  const uint32_t palBytes = static_cast<uint32_t>(palette_.size() * 4) + (bitfields ? 12 : 0);
  const uint32_t offset = 14 + 40 + palBytes;
  std::vector<Byte> out;
  out.reserve(offset + native_.size());
  out.push_back('B');
  out.push_back('M');
  Wr32(out, offset + static_cast<uint32_t>(native_.size()));
  Wr32(out, 0);
  Wr32(out, offset);
  Wr32(out, 40);
  Wr32(out, static_cast<uint32_t>(width_));
  Wr32(out, static_cast<uint32_t>(height_));
  Wr16(out, 1);
  Wr16(out, static_cast<uint32_t>(StorageBits(bpp_)));
  Wr32(out, bitfields ? 3 : 0);
  Wr32(out, static_cast<uint32_t>(native_.size()));
  Wr32(out, 2835);  // 72 dpi in pixels per metre
  Wr32(out, 2835);
  // The colour count is the palette size, which is zero above 8 bpp.
  Wr32(out, static_cast<uint32_t>(palette_.size()));
  Wr32(out, 0);
  if (bitfields) {
    Wr32(out, 0xF800);
    Wr32(out, 0x7E0);
    Wr32(out, 0x1F);
  }
  for (const auto& q : palette_) {
    out.push_back(q.rgbBlue);
    out.push_back(q.rgbGreen);
    out.push_back(q.rgbRed);
    out.push_back(0);
  }
  out.insert(out.end(), native_.begin(), native_.end());
  return out;
}

void TDib::SaveBmpFile(const std::string& path) const {
  const auto bytes = SaveBmp();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write covers both a failed open and a failed write.
  if (!out) throw EInvalidGraphic("Cannot write file " + path);
}

// The cairo RGB24 surface is filled top line first, so stored lines are read in reverse; each
// 0xRRGGBB word is stored as one native 32-bit pixel.
void TDib::SavePng(const std::string& path) const {
  Flush();
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width_, height_);
  // Cairo requires a flush before its pixel data is touched directly and mark_dirty after the
  // writes.
  cairo_surface_flush(s);
  Byte* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (Integer y = 0; y < height_; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    const Byte* src = native_.data() + static_cast<size_t>(height_ - 1 - y) * stride_;
    for (Integer x = 0; x < width_; ++x) row[x] = DecodeAt(src, x);
  }
  cairo_surface_mark_dirty(s);
  const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) throw EInvalidGraphic("Cannot write file " + path);
}

// Turns cairo's premultiplied ARGB32 into straight alpha with rounding and a cap of 255; fully
// transparent pixels become 0. With alpha 128 and a channel of 64: (16320 + 64) / 128 = 128.
std::vector<uint32_t> StraightPixels(const Byte* data, int stride, Integer size) {
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(size) * size);
  for (Integer y = 0; y < size; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (Integer x = 0; x < size; ++x) {
      const uint32_t p = row[x];
      const uint32_t a = p >> 24;
      auto channel = [&](int shift) -> uint32_t {
        const uint32_t c = (p >> shift) & 0xFF;
        return a == 0 ? 0 : std::min<uint32_t>(255, (c * 255 + a / 2) / a);
      };
      out.push_back((a << 24) | (channel(16) << 16) | (channel(8) << 8) | channel(0));
    }
  }
  return out;
}

// Scales the whole PNG onto a size x size square, ignoring its aspect ratio, and returns
// straight-alpha ARGB words top line first. It returns an empty result when size is not positive
// or the file cannot be read; the source surface is destroyed on both paths.
std::vector<uint32_t> ReadPngScaled(const std::string& path, Integer size) {
  if (size <= 0) return {};
  cairo_surface_t* png = cairo_image_surface_create_from_png(path.c_str());
  const bool ok = cairo_surface_status(png) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(png) > 0 &&
                  cairo_image_surface_get_height(png) > 0;
  std::vector<uint32_t> out;
  if (ok) {
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, static_cast<double>(size) / cairo_image_surface_get_width(png),
                static_cast<double>(size) / cairo_image_surface_get_height(png));
    cairo_set_source_surface(cr, png, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    out = StraightPixels(cairo_image_surface_get_data(target), cairo_image_surface_get_stride(target), size);
    cairo_surface_destroy(target);
  }
  cairo_surface_destroy(png);
  return out;
}
