/*
 * Grows an 8 x 8 reveal pattern step by step and copies the destination image onto the working
 * bitmap through it, so the new image appears in one of thirteen geometric styles. Initialize
 * fixes the style, which is explicit, reversed or drawn at random, and takes the step count from
 * that style. Each Step adds the pieces of every position passed since the last step to the
 * pattern, which is kept for the run, and then recopies the destination through the whole pattern.
 * The random style survives Finalize only between the passes of a two-pass run.
 */
#include "transitions/tefuse.h"

#include "platform/rtl/clock.h"

const std::array<std::array<Byte, 2>, 64> kTESpiralOrder = {{
    {4, 3}, {4, 4}, {3, 4}, {3, 3}, {3, 2}, {4, 2}, {5, 2}, {5, 3}, {5, 4}, {5, 5}, {4, 5},
    {3, 5}, {2, 5}, {2, 4}, {2, 3}, {2, 2}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {6, 2},
    {6, 3}, {6, 4}, {6, 5}, {6, 6}, {5, 6}, {4, 6}, {3, 6}, {2, 6}, {1, 6}, {1, 5}, {1, 4},
    {1, 3}, {1, 2}, {1, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {7, 1},
    {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7}, {6, 7}, {5, 7}, {4, 7}, {3, 7}, {2, 7},
    {1, 7}, {0, 7}, {0, 6}, {0, 5}, {0, 4}, {0, 3}, {0, 2}, {0, 1}, {0, 0},
}};

namespace {

// A straight or 45-degree line from (x0, y0) towards (x1, y1), the last point
// left out.
void Line(TTEPattern& p, Integer x0, Integer y0, Integer x1, Integer y1) {
  // Each of dx and dy is -1, 0 or 1. The length is the larger axis distance, which suits only
  // straight or 45-degree lines.
  Integer dx = (x1 > x0) - (x1 < x0);
  Integer dy = (y1 > y0) - (y1 < y0);
  Integer len = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
  // Points outside 0..7 are silently dropped by TEPatternSet, so callers may start or end lines
  // off the grid.
  for (Integer k = 0; k < len; ++k) TEPatternSet(p, x0 + k * dx, y0 + k * dy);
}

void CornerL(TTEPattern& p, Integer i) {
  if (i == 1) {
    TEPatternSet(p, 0, 0);
    return;
  }
  // Example i = 3: column 2, rows 0..1, then row 2 from column 2 back to column 0.
  Line(p, i - 1, 0, i - 1, i - 1);
  Line(p, i - 1, i - 1, -1, i - 1);
}

void Diagonals(TTEPattern& p, Integer i) {
  // Together the two lines set the cells where x - y equals i modulo 8. Steps 1..8 therefore cover
  // the grid once.
  Line(p, i - 8, 0, i, 8);
  Line(p, i, 0, i + 8, 8);
}

void AntiDiagonals(TTEPattern& p, Integer i) {
  // Together the two lines set the cells where x + y equals i - 1 modulo 8. Steps 1..8 cover the
  // grid.
  Line(p, i + 7, 0, i - 1, 8);
  Line(p, i - 1, 0, i - 9, 8);
}

}  // namespace

Integer TEFuseSteps(Integer style) { return (style == 1 || style == 8 || style == 9) ? 64 : 8; }

Integer TEFuseReversedStyle(Integer style) {
  if (style < 2 || style > 13) return style;
  // Style 1 and values outside 2..13 have no mirror and stay as they are.
  return (style % 2 == 0) ? style + 1 : style - 1;
}

void TEFuseDrawStep(TTEPattern& p, Integer style, Integer i, Integer n) {
  if (i < 1 || i > n) return;
  auto entry = [](const std::array<std::array<Byte, 2>, 64>& order, Integer k) {
    return order[static_cast<size_t>(k - 1)];
  };
  switch (style) {
    case 1: {
      auto e = entry(kTEDitherOrder, i);
      TEPatternSet(p, e[0], e[1]);
      break;
    }
    case 2: Line(p, 0, i - 1, 8, i - 1); break;
    // Example n = 8, i = 1: row 7, so the rows fill from the bottom.
    case 3: Line(p, 0, n - i, 8, n - i); break;
    case 4: Line(p, i - 1, 0, i - 1, 8); break;
    case 5: Line(p, n - i, 0, n - i, 8); break;
    case 6: CornerL(p, i); break;
    case 7: CornerL(p, n - i + 1); break;
    case 8: {
      auto e = entry(kTESpiralOrder, i);
      TEPatternSet(p, e[0], e[1]);
      break;
    }
    case 9: {
      auto e = entry(kTESpiralOrder, n - i + 1);
      TEPatternSet(p, e[0], e[1]);
      break;
    }
    case 10: Diagonals(p, i); break;
    case 11: Diagonals(p, n - i + 1); break;
    case 12: AntiDiagonals(p, i); break;
    case 13: AntiDiagonals(p, n - i + 1); break;
    default: break;
  }
}

void TFuseTransition::Assign(TPersistent* source) {
  TTimedTransitionEffect::Assign(source);
  if (auto* f = dynamic_cast<TFuseTransition*>(source)) style_ = f->style_;
}

Integer TFuseTransition::StyleToUse() const {
  // An explicit style wins. Otherwise the style drawn for this run is used, then mapped to its
  // mirror when reversed.
  Integer s = style_ != 0 ? style_ : randomStyle_;
  return ReversedToUse() ? TEFuseReversedStyle(s) : s;
}

void TFuseTransition::Initialize(TTETransitionData& data, Integer& steps) {
  TTimedTransitionEffect::Initialize(data, steps);
  random_.Seed(static_cast<uint32_t>(MonotonicMs()));
  // A random style is drawn only when none is kept, so a second pass reuses the first pass's
  // style.
  if (style_ == 0 && randomStyle_ == 0) randomStyle_ = 1 + random_.Next(kStyles);
  pattern_ = TTEPattern{};
  steps = TEFuseSteps(StyleToUse());
  if (data.Bitmap && data.SrcBmp && data.Bitmap != data.SrcBmp)
    data.Bitmap->Canvas()->Draw(0, 0, data.SrcBmp);
}

void TFuseTransition::Finalize(TTETransitionData& data) {
  // The random style holds for both passes of a two-pass run.
  bool twoPasses = PassesToUse() == 2;
  // The random style is kept only after an animated first pass of a two-pass run.
  if (!twoPasses || InSecondPass() || !AnimateFirstPass()) randomStyle_ = 0;
  TTimedTransitionEffect::Finalize(data);
}

void TFuseTransition::Step(TTETransitionData& data, Integer position, Integer previous,
                           Integer steps, Integer delta) {
  TTimedTransitionEffect::Step(data, position, previous, steps, delta);
  Integer style = StyleToUse();
  // Every position passed since the last step is drawn, so skipped frames still add their pieces.
  // Drawing a cell twice is harmless because setting is an OR.
  for (Integer i = position - delta + 1; i <= position; ++i)
    TEFuseDrawStep(pattern_, style, i, steps);
  if (data.Bitmap && data.DstBmp) TECopyThroughPattern(data.Bitmap, data.DstBmp, pattern_);
  DirtyRect = RECT{0, 0, data.Width, data.Height};
}
