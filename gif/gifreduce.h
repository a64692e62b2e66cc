// Colour reduction: fixed and optimised palettes, colour lookups, the error
// diffusion ditherers and the octree quantizer, and ReduceBitmapColors, which
// turns any bitmap into an 8-bit one of at most 256 colours.
//
// Palettes here are DIB colour tables (std::vector<RGBQUAD>); the display is
// 32 bits, so there are no palette handles to realise.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "gif/gifimage.h"

using TGIFPalette = std::vector<RGBQUAD>;

// ((width * bits + alignment - 1) with the low bits of alignment cleared) / 8.
Integer ScanLineBytes(Integer width, Integer bitsPerPixel, Integer alignment);

TGIFPalette CreateCubePalette();         // 216: index r*36 + g*6 + b = (51r, 51g, 51b)
TGIFPalette CreateGrayPalette256();      // (i, i, i)
TGIFPalette CreateMonochromePalette();   // black, white
TGIFPalette CreateSystemGrayPalette();   // 0, 128, 192, 255 grey
TGIFPalette CreateSystemPalette20();     // the window system's 20 static colours
TGIFPalette CreateScreenHalftonePalette();
// The octree palette of a 24-bit DIB: `colors` entries from index 0, or with
// `systemColors` 256 entries with the system's 20 at 0-9 and 246-255 and
// 236 quantized colours between.
TGIFPalette BuildOctreePalette(const TDib& source24, Integer colors, Integer colorBits,
                               bool systemColors);

struct TLookupResult {
  Integer Index;
  Byte Red, Green, Blue;
};

class TColorLookup {
 public:
  virtual ~TColorLookup() = default;
  virtual TLookupResult MatchColor(Byte red, Byte green, Byte blue) = 0;
  Integer Colors() const { return colors_; }

 protected:
  Integer colors_ = 0;
};

// Nearest entry by |dr| + |dg| + |db| (the first of equals wins), cached per
// 5-5-5 cell: every colour of a cell answers what its first colour got.
class TFastColorLookup : public TColorLookup {
 public:
  explicit TFastColorLookup(const TGIFPalette& palette);
  TLookupResult MatchColor(Byte red, Byte green, Byte blue) override;

 private:
  TGIFPalette entries_;
  std::vector<int16_t> cache_;  // 32768 cells, -1 = not yet known
};

class TNetscapeColorLookup : public TColorLookup {
 public:
  TNetscapeColorLookup() { colors_ = 216; }
  TLookupResult MatchColor(Byte red, Byte green, Byte blue) override;
};

class TGrayScaleLookup : public TColorLookup {
 public:
  TGrayScaleLookup() { colors_ = 256; }
  TLookupResult MatchColor(Byte red, Byte green, Byte blue) override;
};

class TMonochromeLookup : public TColorLookup {
 public:
  TMonochromeLookup() { colors_ = 2; }
  TLookupResult MatchColor(Byte red, Byte green, Byte blue) override;
};

// Maps the pixels of a row one by one; rows alternate direction (the first
// left to right). Column() is the next column to map; EndRow reverses.
class TDitherEngine {
 public:
  TDitherEngine(Integer width, TColorLookup& lookup) : lookup_(lookup), width_(width) {}
  virtual ~TDitherEngine() = default;
  virtual TLookupResult MapPixel(Byte red, Byte green, Byte blue);
  virtual void EndRow();
  Integer Column() const { return column_; }
  Integer Direction() const { return direction_; }
  // Moves the column on without mapping (a pixel left as it is).
  virtual void Skip() { column_ += direction_; }

 protected:
  TColorLookup& lookup_;
  Integer width_;
  Integer direction_ = 1;
  Integer column_ = 0;
};

// Floyd-Steinberg in sixteenths with one error row and running values.
class TFloydSteinbergDitherer : public TDitherEngine {
 public:
  TFloydSteinbergDitherer(Integer width, TColorLookup& lookup);
  TLookupResult MapPixel(Byte red, Byte green, Byte blue) override;
  void EndRow() override;
  void Skip() override;

 private:
  struct TChannel {
    std::vector<Integer> Row;  // index = column + 1
    Integer Carry = 0, BelowBehind = 0, Below = 0;
  };
  Integer Correct(TChannel& c, Byte input) const;
  void Spread(TChannel& c, Integer error);
  std::array<TChannel, 3> channels_;
};

// Error diffusion with a kernel over several rows (the Stucki, Sierra,
// JaJuNi, Burkes and SteveArche kernels).
class TKernelDitherer : public TDitherEngine {
 public:
  struct TTap {
    Integer Row, Offset, Weight;
  };
  TKernelDitherer(Integer width, TColorLookup& lookup, Integer divisor, Integer rows, Integer pad,
                  std::vector<TTap> taps);
  TLookupResult MapPixel(Byte red, Byte green, Byte blue) override;
  void EndRow() override;
  void Skip() override;

 private:
  Integer divisor_, pad_;
  std::vector<TTap> taps_;
  // [channel][row] of width + 2 * pad entries; index = column + pad.
  std::array<std::vector<std::vector<Integer>>, 3> rows_;
};

std::unique_ptr<TDitherEngine> CreateDitherer(TDitherKind kind, Integer width,
                                              TColorLookup& lookup);

// A new 8-bit bitmap of the source's size (24-bit for crNone) whose pixels
// are the source's colours reduced by `method` and `dither`. `palette` is
// used by crPalette. Raises "Invalid image dimensions" for an empty source.
// A method or dither kind out of range, or a lookup without colours, gives
// an empty bitmap.
std::unique_ptr<TBitmap> ReduceBitmapColors(TBitmap& source, TColorReduction method,
                                            TDitherKind dither, const TGIFPalette* palette,
                                            Integer quantizeBits);
