// Device-independent bitmaps: pixel data in one of the formats 1, 4, 8, 15,
// 16, 24 and 32 bits per pixel, rows stored bottom-up (the top row is the last
// line in memory, as in BMP files), each line padded to 4 bytes; colour tables
// for the palette formats; conversion between formats; BMP files.
//
// Pixels of 15/16/24/32-bit lines are little-endian blue-green-red (15: 5-5-5,
// 16: 5-6-5, 32: blue, green, red, unused byte). A device context draws on a
// TDib through a 32-bit working copy kept beside the native lines for every
// format but 32 bits (whose lines are drawn on in place); ScanLine brings the
// native lines up to date with drawing first, and drawing reads them again
// after they were handed out. A row pointer therefore stays valid only until
// the next drawing on the bitmap through a device context.
//
// Not thread-safe: one thread uses a bitmap at a time.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/rtl/sysutils.h"
#include "platform/ws/wintypes.h"

// A bitmap file or bitmap data that cannot be read.
class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

// An operation on a bitmap that its state does not allow (a row out of range).
class EInvalidGraphicOperation : public Exception {
 public:
  using Exception::Exception;
};

struct RGBQUAD {
  Byte rgbBlue = 0;
  Byte rgbGreen = 0;
  Byte rgbRed = 0;
  Byte rgbReserved = 0;
  friend bool operator==(const RGBQUAD&, const RGBQUAD&) = default;
};

struct PALETTEENTRY {
  Byte peRed = 0;
  Byte peGreen = 0;
  Byte peBlue = 0;
  Byte peFlags = 0;
  friend bool operator==(const PALETTEENTRY&, const PALETTEENTRY&) = default;
};

inline RGBQUAD RgbQuad(COLORREF c) {
  return RGBQUAD{GetBValue(c), GetGValue(c), GetRValue(c), 0};
}
inline COLORREF QuadColor(const RGBQUAD& q) { return RGB(q.rgbRed, q.rgbGreen, q.rgbBlue); }

// 0x00RRGGBB working pixels and COLORREF (0x00BBGGRR) into each other.
inline uint32_t ColorToPixel(COLORREF c) {
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
inline COLORREF PixelToColor(uint32_t p) {
  return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
}

class TDib {
 public:
  // A bitmap of the given size and format, all pixels 0 (black with the
  // default colour tables). Raises EInvalidGraphic for a format not in
  // {1, 4, 8, 15, 16, 24, 32}, a negative size or one too large to allocate
  // (more than 32768 pixels a side or 256 MB of lines).
  TDib(Integer width, Integer height, Integer bitsPerPixel);
  TDib(const TDib& other);
  TDib& operator=(const TDib&) = delete;

  Integer Width() const { return width_; }
  Integer Height() const { return height_; }
  Integer BitsPerPixel() const { return bpp_; }
  // Bytes of one stored line (padded to 4 bytes).
  Integer Stride() const { return stride_; }
  static Integer LineBytes(Integer width, Integer bitsPerPixel);

  // The colour table: 2, 16 or 256 entries for the palette formats, none else.
  const std::vector<RGBQUAD>& Palette() const { return palette_; }
  // Replaces the colour table (at most 2^bits entries; pixel values are kept).
  void SetPalette(const std::vector<RGBQUAD>& palette);
  static std::vector<RGBQUAD> DefaultPalette(Integer bitsPerPixel);
  // 1 bit per pixel with black at 0 and white at 1: copies to and from colour
  // bitmaps use the device context's text and background colours.
  bool IsMonochrome() const;

  // Row `row` (0 = top) of the native lines. Raises EInvalidGraphicOperation
  // "Scan line index out of range" outside 0..Height-1.
  Byte* ScanLine(Integer row);
  const Byte* ScanLine(Integer row) const;
  // All native lines, lowest address (the bottom row) first.
  Byte* Bits();
  const Byte* Bits() const;
  size_t ImageSize() const { return native_.size(); }

  // Pixel by colour; outside the bitmap GetPixel answers 0xFFFFFFFF and
  // SetPixel does nothing. Palette formats store the nearest table entry.
  COLORREF GetPixel(Integer x, Integer y) const;
  void SetPixel(Integer x, Integer y, COLORREF color);
  // The palette index (or raw value) stored at (x, y).
  uint32_t GetRawPixel(Integer x, Integer y) const;

  // A copy in another format; a palette format takes `palette` when given,
  // else its default table, and each pixel becomes its nearest entry.
  std::unique_ptr<TDib> Convert(Integer bitsPerPixel, const std::vector<RGBQUAD>* palette = nullptr) const;

  // BMP files: core, info, V4 and V5 headers; uncompressed, RLE4, RLE8 and
  // bit-field data; top-down or bottom-up. A damaged or truncated file raises
  // EInvalidGraphic "Bitmap image is not valid" (never reads out of bounds).
  static std::unique_ptr<TDib> LoadBmp(const Byte* data, size_t size);
  static std::unique_ptr<TDib> LoadBmpFile(const std::string& path);
  // The bitmap as a BMP file with a 40-byte info header (15 bits: 16-bit
  // 5-5-5 lines; 16 bits: 5-6-5 bit fields).
  std::vector<Byte> SaveBmp() const;
  void SaveBmpFile(const std::string& path) const;
  // A PNG file of the pixels (for tests and diagnostics).
  void SavePng(const std::string& path) const;

  // ---- the drawing layer's working copy ----
  // 32-bit 0x00RRGGBB lines, bottom row first, Width()*4 bytes apart, brought
  // up to date with the native lines. ForWrite marks the native lines stale.
  uint32_t* WorkPixels(bool forWrite);
  // Brings the native lines up to date with drawing.
  void Flush() const;

 private:
  using NearestCache = std::unordered_map<uint32_t, int>;
  uint32_t DecodeAt(const Byte* line, Integer x) const;
  void EncodeAt(Byte* line, Integer x, uint32_t pixel, NearestCache& cache) const;
  int Nearest(uint32_t pixel, NearestCache& cache) const;
  void NativeToWork() const;
  void WorkToNative() const;

  Integer width_;
  Integer height_;
  Integer bpp_;
  Integer stride_;
  std::vector<RGBQUAD> palette_;
  mutable std::vector<Byte> native_;
  mutable std::vector<uint32_t> work_;  // empty for 32 bits per pixel
  enum class Sync { Same, NativeNewer, WorkNewer };
  mutable Sync sync_ = Sync::Same;
};

// A square of `size` x `size` pixels as a cairo ARGB32 image keeps them
// (colours premultiplied by alpha, rows `stride` bytes apart), turned into
// 0xAARRGGBB values with straight alpha, top row first: what callers blend.
std::vector<uint32_t> StraightPixels(const Byte* data, int stride, Integer size);

// A PNG file scaled to `size` x `size` pixels as 0xAARRGGBB values with
// straight alpha, top row first; empty when the file cannot be read as PNG.
std::vector<uint32_t> ReadPngScaled(const std::string& path, Integer size);
