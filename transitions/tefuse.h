// The fuse effect: the new image shows through an 8 x 8 pattern, repeated
// over the area, that grows step by step in one of thirteen styles (dither,
// rows, columns, corner L shapes, spiral, diagonals).
#pragma once

#include "transitions/teblend.h"

// Draws into `pattern` (black = the new image shows) what step `i` (1-based)
// of `n` adds in `style` (1-13). Lines include their first point and exclude
// their last.
void TEFuseDrawStep(TTEPattern& pattern, Integer style, Integer i, Integer n);
// The number of steps of a style: 64 for the pixel-by-pixel ones, else 8.
Integer TEFuseSteps(Integer style);
// Styles 2/3, 4/5, ... 12/13 exchange when the effect runs reversed.
Integer TEFuseReversedStyle(Integer style);
// (x, y) of the spiral order, entries 1 to 64 (index 0..63).
extern const std::array<std::array<Byte, 2>, 64> kTESpiralOrder;

class TFuseTransition : public TTimedTransitionEffect {
 public:
  explicit TFuseTransition(TComponent* owner) : TTimedTransitionEffect(owner) {}
  void Assign(TPersistent* source) override;
  std::string Description() const override { return "Fuse"; }
  std::string EditorName() const override { return "TFuseTransitionEditor"; }
  bool MayCaptureOldImageByPainting() const override { return false; }
  bool NeedsWorkBitmap() const override { return true; }
  bool WorksInPlace() const override { return true; }

  Word Style() const { return style_; }
  // 0 picks a style at random per run; values above 13 are ignored.
  void SetStyle(Word value) {
    if (value <= 13) style_ = value;
  }
  // The style the current (or last) run draws.
  Integer StyleToUse() const;
  static constexpr Integer kStyles = 13;

 protected:
  void Initialize(TTETransitionData& data, Integer& steps) override;
  void Finalize(TTETransitionData& data) override;
  void Step(TTETransitionData& data, Integer position, Integer previous, Integer steps,
            Integer delta) override;

 private:
  Word style_ = 1;
  // The style drawn at random for the current run; 0 when none. Kept for
  // both passes of a two-pass run.
  Integer randomStyle_ = 0;
  TTEPattern pattern_{};
  TTERandom random_;
};
