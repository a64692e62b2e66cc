/*
 * Cross-fades the working bitmap from the source image to the destination image over a run of
 * timed steps. Initialize picks the step count from the Fast flag and the pixel format, and seeds
 * the working bitmap with the source image. Each Step then rebuilds the working pixels from the
 * untouched source and destination at the current position, so steps can be skipped without drift.
 * Fast runs mix bytes or 15/16-bit channels arithmetically. Other runs copy destination pixels
 * through a dither pattern that grows with the position.
 */
#include "transitions/teblend.h"

#include <cstring>
#include <utility>
#include <vector>

#include "transitions/terender.h"

const std::array<std::array<Byte, 2>, 64> kTEDitherOrder = {{
    {4, 4}, {0, 0}, {4, 0}, {0, 4}, {6, 6}, {2, 2}, {6, 2}, {2, 6}, {6, 4}, {2, 0}, {6, 0},
    {2, 4}, {4, 6}, {0, 2}, {4, 2}, {0, 6}, {5, 7}, {1, 3}, {5, 3}, {1, 7}, {7, 5}, {3, 1},
    {7, 1}, {3, 5}, {7, 7}, {3, 3}, {7, 3}, {3, 7}, {5, 5}, {1, 1}, {5, 1}, {1, 5}, {5, 4},
    {1, 0}, {5, 0}, {1, 4}, {7, 6}, {3, 2}, {7, 2}, {3, 6}, {7, 4}, {3, 0}, {7, 0}, {3, 4},
    {5, 6}, {1, 2}, {5, 2}, {1, 6}, {6, 7}, {2, 3}, {6, 3}, {2, 7}, {4, 5}, {0, 1}, {4, 1},
    {0, 5}, {4, 7}, {0, 3}, {4, 3}, {0, 7}, {6, 5}, {2, 1}, {6, 1}, {2, 5},
}};

TTEPattern TEDitherPattern(Integer count) {
  TTEPattern p{};
  // Counts above 64 stop at the full table, so every bit ends up set. Zero or negative counts
  // leave the pattern empty.
  for (Integer i = 0; i < count && i < 64; ++i)
    TEPatternSet(p, kTEDitherOrder[static_cast<size_t>(i)][0],
                 kTEDitherOrder[static_cast<size_t>(i)][1]);
  return p;
}

void TECopyThroughPattern(TBitmap* dst, TBitmap* src, const TTEPattern& pattern) {
  TDib* d = dst->Dib();
  TDib* s = src->Dib();
  if (!d || !s || d->BitsPerPixel() != s->BitsPerPixel()) return;
  const Integer w = std::min(d->Width(), s->Width());
  const Integer h = std::min(d->Height(), s->Height());
  const Integer bpp = d->BitsPerPixel();
  for (Integer y = 0; y < h; ++y) {
    const Byte* sr = s->ScanLine(y);
    Byte* dr = d->ScanLine(y);
    // The pattern repeats every 8 rows and 8 columns from the top-left corner. A row byte of zero
    // means nothing is copied on that row.
    const Byte rowBits = pattern[static_cast<size_t>(y & 7)];
    if (rowBits == 0) continue;
    if (bpp >= 8) {
      // A 15-bit pixel occupies 16 bits, so the byte width is 15→2, 16→2, 24→3 and 32→4.
      const size_t bytes = static_cast<size_t>(bpp == 15 ? 16 : bpp) / 8;
      for (Integer x = 0; x < w; ++x)
        if ((rowBits >> (x & 7)) & 1)
          std::memcpy(dr + static_cast<size_t>(x) * bytes, sr + static_cast<size_t>(x) * bytes,
                      bytes);
    } else {
      // Below 8 bits several pixels share one byte, so each pixel goes through GetPixel/SetPixel
      // instead of memcpy.
      for (Integer x = 0; x < w; ++x) {
        if (!((rowBits >> (x & 7)) & 1)) continue;
        d->SetPixel(x, y, s->GetPixel(x, y));
      }
    }
  }
}

void TEBlendBytes(Byte* out, const Byte* o, const Byte* n, size_t count, Integer level) {
  for (size_t i = 0; i < count; ++i) {
    // Example: old 200, new 100, level 128 gives diff -100 and -12800 >> 8 = -50, so the result is
    // 150.
    const int diff = static_cast<int>(n[i]) - static_cast<int>(o[i]);
    // >> on a negative product floors, as the arithmetic asks.
    out[i] = static_cast<Byte>(o[i] + ((diff * level) >> 8));
  }
}

void TEBlendHighColor(uint16_t* out, const uint16_t* o, const uint16_t* n, size_t count,
                      Integer level, bool rgb565) {
  // Example: level 256 swaps the operands and gives l = 0, so every channel keeps the new pixel
  // exactly. Level 128 keeps the old pixel as the base with l = 128.
  const bool swap = level > 128;
  const int l = swap ? 256 - level : level;
  // (shift, mask) of blue, green, red.
  const int greenMask = rgb565 ? 0x3F : 0x1F;
  const int redShift = rgb565 ? 11 : 10;
  auto mix = [l](int a, int b) { return a + (((b - a) * l) >> 8); };
  for (size_t i = 0; i < count; ++i) {
    int a = o[i], b = n[i];
    // Equal pixels are copied unchanged, which skips the three channel mixes.
    if (a == b) {
      out[i] = static_cast<uint16_t>(a);
      continue;
    }
    if (swap) std::swap(a, b);
    int blue = mix(a & 0x1F, b & 0x1F);
    int green = mix((a >> 5) & greenMask, (b >> 5) & greenMask);
    int red = mix((a >> redShift) & 0x1F, (b >> redShift) & 0x1F);
    out[i] = static_cast<uint16_t>(blue | (green << 5) | (red << redShift));
  }
}

Integer TESamePercentage(const Byte* a, const Byte* b, size_t bytes) {
  // Trailing bytes beyond a multiple of 4 are not compared. Example: 10 bytes give 2 words, and 1
  // equal word gives 50.
  const size_t words = bytes / 4;
  if (words == 0) return 0;
  size_t same = 0;
  for (size_t i = 0; i < words; ++i)
    if (std::memcmp(a + i * 4, b + i * 4, 4) == 0) ++same;
  return static_cast<Integer>(same * 100 / words);
}

void TBlendTransition::Initialize(TTETransitionData& data, Integer& steps) {
  TTimedTransitionEffect::Initialize(data, steps);
  if (data.Fast) {
    const bool high = data.PixelFormat == pf15bit || data.PixelFormat == pf16bit;
    // With 32 high-colour steps, Step scales the position by 8, so levels run 8..256. With 255
    // steps the position is the byte level directly.
    steps = high ? 32 : 255;
    samePercentage_ = 0;
    if (high && data.SrcBmp && data.DstBmp && data.SrcBmp->Dib() && data.DstBmp->Dib())
      samePercentage_ = TESamePercentage(data.SrcBmp->Dib()->Bits(), data.DstBmp->Dib()->Bits(),
                                         std::min(data.SrcBmp->Dib()->ImageSize(),
                                                  data.DstBmp->Dib()->ImageSize()));
  } else {
    pattern_ = TTEPattern{};
    // One step per dither entry, so position p shows the first p entries.
    steps = 64;
  }
  // The working bitmap starts as the old image. The dithered copies then lay the new image over
  // it.
  if (data.Bitmap && data.SrcBmp && data.Bitmap != data.SrcBmp)
    data.Bitmap->Canvas()->Draw(0, 0, data.SrcBmp);
}

void TBlendTransition::Finalize(TTETransitionData& data) {
  pattern_ = TTEPattern{};
  TTimedTransitionEffect::Finalize(data);
}

void TBlendTransition::Step(TTETransitionData& data, Integer position, Integer previous,
                            Integer steps, Integer delta) {
  TTimedTransitionEffect::Step(data, position, previous, steps, delta);
  TBitmap* work = data.Bitmap;
  if (!work || !data.SrcBmp || !data.DstBmp) return;
  TDib* w = work->Dib();
  TDib* o = data.SrcBmp->Dib();
  TDib* n = data.DstBmp->Dib();
  // The source, destination and working bitmaps must match in image size and depth, otherwise the
  // step draws nothing.
  if (!w || !o || !n || w->ImageSize() != o->ImageSize() || w->ImageSize() != n->ImageSize() ||
      w->BitsPerPixel() != n->BitsPerPixel() || w->BitsPerPixel() != o->BitsPerPixel())
    return;
  if (!data.Fast) {
    // The pattern is rebuilt from the position each step. Because the copies accumulate on the
    // working bitmap, a jump of several positions still shows all of their entries.
    pattern_ = TEDitherPattern(position);
    TECopyThroughPattern(work, data.DstBmp, pattern_);
  } else if (w->BitsPerPixel() == 15 || w->BitsPerPixel() == 16) {
    // Palette-free high-colour screens do not occur on our displays; the
    // copies keep the pixel routine on plain 16-bit arrays.
    const size_t count = w->ImageSize() / 2;
    std::vector<uint16_t> ov(count), nv(count), wv(count);
    std::memcpy(ov.data(), o->Bits(), count * 2);
    std::memcpy(nv.data(), n->Bits(), count * 2);
    TEBlendHighColor(wv.data(), ov.data(), nv.data(), count, position * 8,
                     w->BitsPerPixel() == 16);
    std::memcpy(w->Bits(), wv.data(), count * 2);
  } else {
    const Byte* ob = o->Bits();
    const Byte* nb = n->Bits();
    TEBlendBytes(w->Bits(), ob, nb, w->ImageSize(), position);
  }
  // The whole area is reported as changed on every step that draws.
  DirtyRect = RECT{0, 0, data.Width, data.Height};
}
