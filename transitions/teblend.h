// The alpha-blend effect: a cross-fade from the old image to the new one.
// True-colour frames mix every colour byte; 15- and 16-bit frames mix 5- and
// 6-bit channels; palette screens lay the new image through a growing 8 x 8
// ordered dither. The pixel routines are plain loops, exposed for tests.
#pragma once

#include <array>
#include <cstddef>

#include "transitions/terender.h"
#include "transitions/tetimed.h"

// The 8 x 8 ordered dither order, (x, y) for entries 1 to 64 (index 0..63).
extern const std::array<std::array<Byte, 2>, 64> kTEDitherOrder;
// An 8 x 8 monochrome pattern: bit x of row y set = black (the new image shows).
using TTEPattern = std::array<Byte, 8>;
inline bool TEPatternBlack(const TTEPattern& p, Integer x, Integer y) {
  return (p[static_cast<size_t>(y & 7)] >> (x & 7)) & 1;
}
inline void TEPatternSet(TTEPattern& p, Integer x, Integer y) {
  if (x >= 0 && x < 8 && y >= 0 && y < 8) p[static_cast<size_t>(y)] |= Byte(1u << x);
}
// The pattern with the first `count` entries of the dither order black.
TTEPattern TEDitherPattern(Integer count);
// Copies the pixels of `src` onto `dst` where the pattern, repeated from the
// bitmaps' top-left corner, is black (the raster operation 0xAC0744 with a
// pattern brush). Both bitmaps have the same size and format.
void TECopyThroughPattern(TBitmap* dst, TBitmap* src, const TTEPattern& pattern);

// Each byte: old + floor((new - old) * level / 256), level 0..255.
void TEBlendBytes(Byte* out, const Byte* oldBytes, const Byte* newBytes, size_t count,
                  Integer level);
// 15/16-bit pixels, level 0..256: per channel old + floor((new - old) * level / 256);
// above 128 the images exchange roles and the level becomes 256 - level.
void TEBlendHighColor(uint16_t* out, const uint16_t* oldPx, const uint16_t* newPx, size_t count,
                      Integer level, bool rgb565);
// Share (0-100) of equal 32-bit words between two images of `bytes` bytes;
// 0 below 4 bytes.
Integer TESamePercentage(const Byte* a, const Byte* b, size_t bytes);

class TBlendTransition : public TTimedTransitionEffect {
 public:
  explicit TBlendTransition(TComponent* owner) : TTimedTransitionEffect(owner) {}
  std::string Description() const override { return "Alpha blend"; }
  bool MayCaptureOldImageByPainting() const override { return false; }
  bool NeedsWorkBitmap() const override { return true; }
  bool WorksInPlace() const override { return TEScreenBitsPerPixel() <= 8; }
  Integer SamePercentage() const { return samePercentage_; }

 protected:
  void Initialize(TTETransitionData& data, Integer& steps) override;
  void Finalize(TTETransitionData& data) override;
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override;

 private:
  TTEPattern pattern_{};
  Integer samePercentage_ = 0;
};
