// Helpers shared by the memo engine tests: a fixed-width font and a checker
// of the paragraph store's invariants.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memo/rtmemo.h"

// Every character is `width` pixels wide; bold adds `boldExtra`. Measuring
// fails when `fail` is set.
class FixedMetrics : public TRtTextMetrics {
 public:
  explicit FixedMetrics(Integer width = 10, Integer boldExtra = 0) : width_(width), boldExtra_(boldExtra) {}
  bool MeasureFont(Byte fontStyle, std::array<Integer, 256>& advances) override {
    ++calls;
    if (fail) return false;
    advances.fill(width_ + ((fontStyle & fsBoldBit) ? boldExtra_ : 0));
    return true;
  }
  bool fail = false;
  int calls = 0;

 private:
  Integer width_;
  Integer boldExtra_;
};

inline std::vector<std::string> ParTexts(const TParagraphsList& list) {
  std::vector<std::string> out;
  for (Integer i = 0; i < list.Count(); ++i) out.emplace_back(list.Par(i).View());
  return out;
}

// Start offsets, first lines and totals agree with the texts and line counts;
// line records of each paragraph tile it.
inline void ExpectConsistent(const TParagraphsList& list) {
  Integer start = 0;
  Integer line = 0;
  for (Integer i = 0; i < list.Count(); ++i) {
    const TParagraph& p = list.Par(i);
    ASSERT_EQ(p.Start, start) << "paragraph " << i;
    ASSERT_EQ(p.FirstLine, line) << "paragraph " << i;
    const Integer n = p.LineCount();
    ASSERT_EQ(p.GetLine(0).Start, 0) << "paragraph " << i;
    for (Integer k = 0; k + 1 < n; ++k)
      ASSERT_EQ(p.GetLine(k).End, p.GetLine(k + 1).Start) << "paragraph " << i << " line " << k;
    ASSERT_EQ(p.GetLine(n - 1).End, p.Length()) << "paragraph " << i;
    start += p.Length() + 2;
    line += n;
  }
  ASSERT_EQ(list.TotalLength, start - 2);
  ASSERT_EQ(list.TotalLines, line);
}
