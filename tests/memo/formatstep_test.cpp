// Background formatting in paced steps, without a window.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "memo_fixture.h"
#include "platform/rtl/clock.h"

namespace {

std::string RandomText(std::mt19937& rng, int paragraphs) {
  static const char* const words[] = {"a", "bb", "word", "longer", "\t", "x", "paragraphs", "averyveryverylongword", "  "};
  std::string text;
  for (int p = 0; p < paragraphs; ++p) {
    if (p > 0) text += "\r\n";
    const int n = static_cast<int>(rng() % 30);
    for (int w = 0; w < n; ++w) {
      if (w > 0) text += ' ';
      text += words[rng() % std::size(words)];
    }
  }
  return text;
}

class FormatStepTest : public testing::Test {
 protected:
  void SetUp() override {
    memo.Widths.SetMetrics(&metrics);
    memo.ClientWidth = 230;
    fresh.Widths.SetMetrics(&metrics);
  }
  // Every paragraph's lines and first line equal a full wrap of the same text
  // from scratch.
  void ExpectSameAsFullWrap() {
    fresh.SetText(memo.GetText());
    for (Integer i = 0; i < fresh.Paragraphs.Count(); ++i) {
      Integer first = 0, last = 0;
      FormatParagraphLines(fresh, true, i, memo.ClientWidth, true, first, last);
    }
    const TParagraphsList& a = memo.Paragraphs;
    const TParagraphsList& b = fresh.Paragraphs;
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(a));
    ASSERT_EQ(a.Count(), b.Count());
    ASSERT_EQ(a.TotalLines, b.TotalLines);
    for (Integer i = 0; i < a.Count(); ++i) {
      ASSERT_TRUE(a.Par(i).Flags & pfLayoutOk) << "paragraph " << i;
      ASSERT_EQ(a.Par(i).FirstLine, b.Par(i).FirstLine) << "paragraph " << i;
      ASSERT_EQ(a.Par(i).LineCount(), b.Par(i).LineCount()) << "paragraph " << i;
      for (Integer k = 0; k < a.Par(i).LineCount(); ++k)
        ASSERT_EQ(a.Par(i).GetLine(k), b.Par(i).GetLine(k)) << "paragraph " << i << " line " << k;
    }
  }
  FixedMetrics metrics{10, 5};
  TManualClock clock;
  TClockSourceGuard guard{clock};
  TRtMemoModel memo;
  TRtMemoModel fresh;
};

TEST_F(FormatStepTest, StepsInTextOrderToTheSameLinesAsAFullWrap) {
  std::mt19937 rng(7);
  memo.SetText(RandomText(rng, 150));
  int progress = 0;
  memo.OnProgress = [&](TParagraphsList&) { ++progress; };
  ASSERT_TRUE(memo.FormatPending());
  int steps = 0;
  for (;;) {
    const Integer firstBefore = memo.Paragraphs.FirstToScan;
    const auto r = memo.FormatStep(0, 7);
    ++steps;
    ASSERT_LE(steps, 22);
    if (r.Done) {
      EXPECT_EQ(r.LaidOut, 150 - 21 * 7);
      break;
    }
    EXPECT_EQ(r.LaidOut, 7);
    EXPECT_EQ(memo.Paragraphs.FirstToScan, firstBefore + 7);
    // The lines laid out so far are already counted.
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(memo.Paragraphs));
  }
  EXPECT_EQ(steps, 22);
  EXPECT_EQ(progress, 1);  // the clock stood still: only the closing call
  EXPECT_FALSE(memo.FormatPending());
  EXPECT_EQ(memo.Paragraphs.FirstToScan, memo.Paragraphs.Count());
  EXPECT_EQ(memo.Paragraphs.LastToScan, -1);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAsFullWrap());
  // Nothing left: the next step says so at once.
  const auto idle = memo.FormatStep();
  EXPECT_TRUE(idle.Done);
  EXPECT_EQ(idle.LaidOut, 0);
  EXPECT_EQ(progress, 1);
}

TEST_F(FormatStepTest, EditsBetweenStepsAreLaidOutToo) {
  for (unsigned seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    memo.SetText(RandomText(rng, 60));
    static const char* const inserts[] = {"x", " word ", "\r\n", "a\r\nb\r\n", "averyveryverylongwordindeed", ""};
    for (int round = 0; round < 40; ++round) {
      const auto r = memo.FormatStep(0, 1 + static_cast<Integer>(rng() % 9));
      const Integer total = memo.Paragraphs.TotalLength;
      const Integer from = static_cast<Integer>(rng() % static_cast<unsigned>(total + 1));
      const Integer to = std::min(total, from + static_cast<Integer>(rng() % 40));
      memo.ReplaceText(from, rng() % 2 ? from : to, inserts[rng() % std::size(inserts)]);
      // An edit after the work was done brings it back.
      EXPECT_TRUE(memo.FormatPending()) << "round " << round << (r.Done ? " after done" : "");
    }
    for (int guard = 0; guard < 1000 && !memo.FormatStep(0, 5).Done; ++guard) {
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSameAsFullWrap());
  }
}

// Each paragraph costs 10 ms of the test clock.
class SlowHighlighter : public TRtHighlighter {
 public:
  SlowHighlighter(TManualClock& clock) : TRtHighlighter(nullptr), clock_(clock) {}
  void Scan(TRtNavigator&, TRtNavigator&, Integer) override { clock_.Advance(10); }

 private:
  TManualClock& clock_;
};

TEST_F(FormatStepTest, TimeBudgetLockAndProgress) {
  SlowHighlighter slow(clock);
  memo.SetHighlighter(&slow);
  memo.SetText("one\r\ntwo\r\nthree\r\nfour\r\nfive\r\nsix\r\nseven");
  memo.ProgressInterval = 15;
  int progress = 0;
  memo.OnProgress = [&](TParagraphsList&) { ++progress; };

  memo.BeginUpdate();
  const auto locked = memo.FormatStep();
  EXPECT_EQ(locked.LaidOut, 0);
  EXPECT_FALSE(locked.Done);
  EXPECT_TRUE(memo.FormatPending());
  memo.EndUpdate();

  // Checked before each paragraph: 0, 10 and 20 ms are within 25 ms.
  auto r = memo.FormatStep(25);
  EXPECT_EQ(r.LaidOut, 3);
  EXPECT_FALSE(r.Done);
  EXPECT_EQ(progress, 1);  // 30 ms since the last call
  // A budget already spent still lays out one paragraph.
  r = memo.FormatStep(1);
  EXPECT_EQ(r.LaidOut, 1);
  EXPECT_EQ(progress, 1);  // only 10 ms since
  r = memo.FormatStep(25);
  EXPECT_EQ(r.LaidOut, 3);
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(progress, 2);
  memo.SetHighlighter(nullptr);
}

TEST_F(FormatStepTest, OpenRegionIsCarriedOnStepByStep) {
  memo.ApplyStartStopKeys = true;
  memo.StartStopKeys.Add("(*", "*)", false, 0, 0, 7, 0, clNoColor, clNoColor);
  memo.SetText("a\r\nb (* c\r\nd\r\ne *) f\r\ng");
  while (!memo.FormatStep(0, 1).Done) {
  }
  const TParagraphsList& l = memo.Paragraphs;
  EXPECT_FALSE(l.Par(1).Attributes().Carries());
  EXPECT_EQ(l.Par(2).Attributes().Value, 7);
  EXPECT_EQ(l.Par(3).Attributes().Value, 7);
  EXPECT_FALSE(l.Par(4).Attributes().Carries());
  // Closing the region early: the pass over the edited paragraph hands the
  // change on, and the following steps take the later paragraphs out again.
  memo.ReplaceText(l.Par(1).Start + 6, l.Par(1).Start + 6, " *)");
  ApplyStartStopPass(memo, 1, 1);
  ASSERT_TRUE(memo.FormatPending());
  while (!memo.FormatStep(0, 1).Done) {
  }
  EXPECT_FALSE(l.Par(2).Attributes().Carries());
  EXPECT_FALSE(l.Par(3).Attributes().Carries());
  // "e *) f" no longer closes anything.
  EXPECT_EQ(l.Par(3).RunCount(), 0);
  ASSERT_NO_FATAL_FAILURE(ExpectSameAsFullWrap());
}

}  // namespace
