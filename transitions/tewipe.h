// The wipe effect: the new image is uncovered from an edge, a corner, the
// border or the centre; a straight wipe may carry a soft band of random dots
// along its edge.
#pragma once

#include <vector>

#include "transitions/tetimed.h"

// A monochrome mask, row-major; true = black (the new image shows).
struct TTEMask {
  Integer Width = 0;
  Integer Height = 0;
  std::vector<bool> Black;
  bool At(Integer x, Integer y) const {
    return Black[static_cast<size_t>(y) * static_cast<size_t>(Width) + static_cast<size_t>(x)];
  }
  friend bool operator==(const TTEMask&, const TTEMask&) = default;
};

// The band noise of a straight wipe of band width `band` over an area of
// `width` x `height`: B columns by H + 75 rows for horizontal wipes, W + 75
// columns by B rows for vertical ones, from the generator seeded with
// 1642000. Column (or row) c, k = c * 100 / B: black when a number below 100
// is at most 100 - k (rightwards, downwards) or k (leftwards, upwards), a
// threshold of 0 counting as 1.
TTEMask TEWipeNoise(Integer band, Integer width, Integer height, TTEEffectDirection direction);
// Steps of a wipe in `direction` over width x height with band width `band`.
Integer TEWipeSteps(TTEEffectDirection direction, Integer width, Integer height, Integer band);
// The rectangle of the area that shows the new image at `position` of
// `steps` (for tedIn: the part still old), excluding the band.
RECT TEWipeRevealed(TTEEffectDirection direction, Integer width, Integer height, Integer band,
                    Integer position, Integer steps);

class TWipeTransition : public TTimedTransitionEffect {
 public:
  explicit TWipeTransition(TComponent* owner);
  void Assign(TPersistent* source) override;
  std::string Description() const override { return "Wipe"; }
  std::string EditorName() const override { return "TWipeTransitionEditor"; }
  bool MayCaptureOldImageByPainting() const override { return false; }
  bool NeedsOldImage() const override { return BandWidth() > 0; }
  bool NeedsWorkBitmap() const override { return BandWidth() > 0; }

  // The stored width only while the effective direction is a straight one.
  Integer BandWidth() const;
  void SetBandWidth(Integer value) { bandWidth_ = value < 0 ? 0 : value; }
  const TTEMask* Noise() const { return noise_.Width ? &noise_ : nullptr; }

 protected:
  void Initialize(TTETransitionData& data, Integer& steps) override;
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override;

 private:
  void CopyNew(TTETransitionData& data, const RECT& r);
  void ComposeBand(TTETransitionData& data, const RECT& band, Integer offset);

  Integer bandWidth_ = 50;
  // Kept from run to run; rebuilt when its size or direction changes.
  TTEMask noise_;
  TTEEffectDirection noiseDirection_ = tedNone;
  RECT revealed_{};
  TTERandom offsets_;
};
