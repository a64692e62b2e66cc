#include <gtest/gtest.h>

#include <map>
#include <random>

#include "memo_fixture.h"

namespace {

using P = std::vector<std::string>;

// Replaces [from, to) of the memo's text by `text`; returns the end position.
Integer Replace(TRtMemoModel& memo, Integer from, Integer to, const std::string& text,
                bool preserve = false, bool discard = false, TReplaceResult* result = nullptr) {
  TRtNavigator a(&memo), b(&memo);
  a.SetPosition(from);
  b.SetPosition(to);
  const TReplaceResult r = InsertTextIntoParagraphs(memo.Paragraphs, text, a, b, preserve, discard);
  if (result) *result = r;
  return b.Position();
}

TEST(Replace, BreakInsideATwoCharacterParagraph) {
  TRtMemoModel memo;
  memo.SetText("ab");
  EXPECT_EQ(Replace(memo, 1, 1, "x\r\ny"), 5);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"ax", "yb"}));
  ExpectConsistent(memo.Paragraphs);
  EXPECT_EQ(memo.Paragraphs.Changed, 1);
}

TEST(Replace, LoneLineFeedStaysInsideTheParagraph) {
  TRtMemoModel memo;
  memo.SetText("ab");
  Replace(memo, 1, 1, "\n");
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"a\nb"}));
  Replace(memo, 0, 0, "x\ry");  // a lone CR does break
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"x", "ya\nb"}));
}

TEST(Replace, WholeTextByNothingLeavesOneEmptyParagraph) {
  TRtMemoModel memo;
  memo.SetText("one\r\ntwo\r\nthree");
  TReplaceResult r;
  Replace(memo, 0, memo.Paragraphs.TotalLength, "", false, false, &r);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{""}));
  EXPECT_EQ(r.LengthDelta, -15);
  EXPECT_EQ(r.LineDelta, -2);
  ExpectConsistent(memo.Paragraphs);
}

TEST(Replace, StylePreservationRestoresDeletedCodes) {
  TRtMemoModel memo;
  memo.Paragraphs.StaticFormat = true;
  memo.SetText("a\x02" "bc\x02" "d");
  // Delete the bold-on code: a 2 after the edit keeps "bc" bold-off->on as before.
  Replace(memo, 1, 2, "", true);
  EXPECT_EQ(ParTexts(memo.Paragraphs)[0], "a\x02" "bc\x02" "d");
  Replace(memo, 1, 2, "", false);
  EXPECT_EQ(ParTexts(memo.Paragraphs)[0], "abc\x02" "d");
  // Restoring codes come in the order underline, italic, bold.
  memo.SetText("x\x02\x01\x15y");
  Replace(memo, 1, 4, "", true);
  EXPECT_EQ(ParTexts(memo.Paragraphs)[0], "x\x15\x01\x02y");
}

TEST(Replace, DiscardTrailingBlanksBeforeABreak) {
  TRtMemoModel memo;
  memo.SetText("word  ");
  const Integer end = Replace(memo, 6, 6, "\r\n", false, true);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"word", ""}));
  EXPECT_EQ(end, 6);
  memo.SetText("ab  cd");
  Replace(memo, 4, 4, "x \r\ny \t", false, true);  // last piece keeps blanks: more text follows
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"ab  x", "y \tcd"}));
}

TEST(Replace, RunsMoveWithTheText) {
  TRtMemoModel memo;
  memo.SetText("abcdef");
  TRtAttributes red;
  red.Flags = rafCarries;
  red.Color = 255;
  TRtNavigator nav(&memo);
  nav.SetPosition(3);
  nav.InsertRun(red);
  TReplaceResult r;
  Replace(memo, 1, 1, "XY", false, false, &r);
  EXPECT_FALSE(r.RunsTouched);
  EXPECT_EQ(memo.Paragraphs.Par(0).Run(0).Start, 5);
  Replace(memo, 4, 6, "", false, false, &r);  // removes the run's start
  EXPECT_TRUE(r.RunsTouched);
  EXPECT_EQ(memo.Paragraphs.Par(0).RunCount(), 0);

  // Splitting inside a run: the new paragraph carries the run's attributes.
  memo.SetText("abcdef");
  nav.Invalidate();
  nav.SetPosition(2);
  nav.InsertRun(red);
  Replace(memo, 4, 4, "\r\n");
  const TParagraphsList& l = memo.Paragraphs;
  EXPECT_EQ(l.Par(0).RunCount(), 1);
  EXPECT_EQ(l.Par(1).RunCount(), 0);
  EXPECT_EQ(l.Par(1).Attributes().Color, 255);
}

TEST(Replace, InPlaceEditMovesWrappedLines) {
  TRtMemoModel memo;
  FixedMetrics metrics(10);
  memo.Widths.SetMetrics(&metrics);
  memo.SetText("aaa bbb ccc ddd");
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 45, true, first, last);  // 4 chars per line
  ASSERT_EQ(memo.Paragraphs.Par(0).LineCount(), 4);
  Replace(memo, 9, 9, "XX");  // inside "ccc" on line 2
  const TParagraph& p = memo.Paragraphs.Par(0);
  EXPECT_EQ(p.GetLine(2).End, 14);
  EXPECT_EQ(p.GetLine(3).Start, 14);
  EXPECT_EQ(p.GetLine(3).End, 17);
  EXPECT_EQ(memo.Paragraphs.InPlacePatch, 1);
  ExpectConsistent(memo.Paragraphs);
}

std::string Dump(const std::vector<TLineRecord>& lines) {
  std::string s;
  for (const auto& l : lines) s += "[" + std::to_string(l.Start) + "," + std::to_string(l.End) + " w" + std::to_string(l.NarrowWidth) + "/" + std::to_string(l.WideWidth) + "]";
  return s;
}
std::string Dump(const TParagraph& p) {
  std::vector<TLineRecord> v;
  for (Integer k = 0; k < p.LineCount(); ++k) v.push_back(p.GetLine(k));
  return Dump(v);
}

// Letters and digits without a blank, as a pasted encoded block looks: one
// word many lines long.
std::string UnbrokenText(size_t size, unsigned seed) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

// Random edits against a string model: text, offsets, line numbers and (with
// style codes) the style in force at every paragraph start stay right. The
// text starts as `initial`.
void RandomEdits(bool staticFormat, bool wrap, unsigned seed, const std::string& initial = {}, int steps = 3000) {
  std::mt19937 rng(seed);
  TRtMemoModel memo;
  FixedMetrics metrics(7, 3);
  if (wrap) memo.Widths.SetMetrics(&metrics);
  memo.Paragraphs.StaticFormat = staticFormat;
  memo.SetText(initial);
  std::string model = initial;
  const std::vector<std::string> alphabet =
      staticFormat ? std::vector<std::string>{"a", "b", " ", "\t", "\r\n", "\n", "\x02", "\x01", "xyz w "}
                   : std::vector<std::string>{"a", "b", " ", "\t", "\r\n", "\n", "long words here "};
  std::uniform_int_distribution<int> pickPiece(0, static_cast<int>(alphabet.size()) - 1);
  std::uniform_int_distribution<int> pieces(0, 6);
  // Positions never fall between the CR and LF of a break.
  const auto randomPos = [&](Integer from) {
    for (;;) {
      std::uniform_int_distribution<Integer> d(from, static_cast<Integer>(model.size()));
      const Integer p = d(rng);
      if (p > 0 && p < static_cast<Integer>(model.size()) && model[static_cast<size_t>(p - 1)] == '\r') continue;
      return p;
    }
  };
  Integer wrapped = 0;
  for (int step = 0; step < steps; ++step) {
    const Integer from = randomPos(0);
    Integer to = from;
    if (rng() % 3 != 0) {
      to = randomPos(from);
      if (to - from > 40) to = from;  // keep most edits small
      if (rng() % 50 == 0) to = randomPos(from);  // now and then a big one
    }
    std::string text;
    const int n = rng() % 4 == 0 ? 0 : pieces(rng);
    for (int i = 0; i < n; ++i) text += alphabet[static_cast<size_t>(pickPiece(rng))];

    const std::string removed = model.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
    std::string inserted = text;
    if (staticFormat) {
      const Byte toggled = ApplyStyleCodes(ApplyStyleCodes(0, text.data(), static_cast<Integer>(text.size())),
                                           removed.data(), static_cast<Integer>(removed.size()));
      inserted += RestoringStyleCodes(toggled);
    }
    const Integer end = Replace(memo, from, to, text, staticFormat);
    model.replace(static_cast<size_t>(from), static_cast<size_t>(to - from), inserted);
    ASSERT_EQ(end, from + static_cast<Integer>(inserted.size())) << "step " << step;

    if (wrap) {
      const Integer width = 40 + static_cast<Integer>(seed * 23 % 120);  // old breaks only count at the same width
      TParagraphsList& l = memo.Paragraphs;
      std::map<Integer, std::vector<TLineRecord>> pre;
      for (Integer i = 0; i < l.Count(); ++i) {
        if (l.Par(i).Flags & pfLayoutOk) continue;
        // Recompute from the line that held the edit.
        Integer first = i == l.FirstToReformat ? l.FirstLineAffected - l.Par(i).FirstLine : 0;
        Integer last = 0;
        for (Integer k = 0; k < l.Par(i).LineCount(); ++k) pre[i].push_back(l.Par(i).GetLine(k));
        FormatParagraphLines(memo, true, i, width, false, first, last);
      }
      // The incremental result equals wrapping from scratch.
      for (Integer i = 0; i < l.Count(); ++i) {
        const Integer first0 = i == l.FirstToReformat ? l.FirstLineAffected - l.Par(i).FirstLine : 0;
        std::vector<TLineRecord> before;
        for (Integer k = 0; k < l.Par(i).LineCount(); ++k) before.push_back(l.Par(i).GetLine(k));
        Integer first = 0, last = 0;
        FormatParagraphLines(memo, true, i, width, true, first, last);
        for (Integer k = 0; k < l.Par(i).LineCount() && k < static_cast<Integer>(before.size()); ++k) {
          ASSERT_EQ(l.Par(i).GetLine(k).End, before[static_cast<size_t>(k)].End)
              << "step " << step << " paragraph " << i << " line " << k << " text "
              << testing::PrintToString(std::string(l.Par(i).View())) << " from " << first0 << "\n"
              << Dump(pre[i]) << "\n" << Dump(before) << "\n" << Dump(l.Par(i));
        }
        ASSERT_EQ(l.Par(i).LineCount(), static_cast<Integer>(before.size())) << "step " << step;
      }
      wrapped = std::max(wrapped, l.TotalLines - l.Count());
      l.LastTouched = -1;
    }
    ASSERT_EQ(memo.GetText(), model) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(ExpectConsistent(memo.Paragraphs)) << "step " << step;
    if (staticFormat) {
      Byte style = 0;
      Integer pos = 0;
      for (Integer i = 0; i < memo.Paragraphs.Count(); ++i) {
        const TParagraph& p = memo.Paragraphs.Par(i);
        if (p.Start != pos) break;
        style = ApplyStyleCodes(0, model.data(), p.Start);
        ASSERT_EQ(p.StartStyle(), style) << "step " << step << " paragraph " << i;
        pos = p.Start + p.Length() + 2;
      }
    }
  }
  if (wrap) {
    EXPECT_GT(wrapped, 2);
  }
}

TEST(Replace, RandomEditsAgainstAStringModel) { RandomEdits(false, false, 1); }
TEST(Replace, RandomEditsWithStyleCodes) { RandomEdits(true, false, 2); }
TEST(Replace, RandomEditsWithWrapping) { RandomEdits(false, true, 3); }
TEST(Replace, RandomEditsWithStyleCodesAndWrapping) { RandomEdits(true, true, 4); }
// A word many lines long is cut, re-cut after every edit inside it, and the
// incremental cut still equals the one from scratch.
TEST(Replace, RandomEditsInA64KBUnbrokenParagraph) { RandomEdits(false, true, 5, UnbrokenText(64 << 10, 5), 300); }
TEST(Replace, RandomEditsWithStyleCodesInA64KBUnbrokenParagraph) {
  RandomEdits(true, true, 6, UnbrokenText(64 << 10, 6), 300);
}
TEST(Replace, RandomEditsInA1MBUnbrokenParagraph) { RandomEdits(false, true, 7, UnbrokenText(1 << 20, 7), 60); }

TEST(StyleCodes, StripAndColumns) {
  EXPECT_EQ(StripStyleCodes("a\x01" "b\x02\x03\x04\x15" "c"), "abc");
  EXPECT_EQ(StripStyleCodes("plain"), "plain");
  const std::string t = "a\tb\x02" "cd";
  struct Case {
    Integer offset;
    bool staticFormat;
    Integer column;
  };
  for (const Case c : {Case{0, false, 0}, Case{1, false, 1}, Case{2, false, 4}, Case{4, false, 6},
                       Case{4, true, 5}, Case{6, true, 7}, Case{99, true, 7}}) {
    EXPECT_EQ(ColumnOfOffset(t.data(), 6, c.offset, 4, c.staticFormat), c.column) << c.offset;
  }
  Integer reached = 0;
  EXPECT_EQ(OffsetOfColumn(t.data(), 6, 3, 4, false, reached), 2);
  EXPECT_EQ(reached, 4);  // the tab jumps past column 3
  EXPECT_EQ(OffsetOfColumn(t.data(), 6, 50, 4, false, reached), 6);
  EXPECT_EQ(reached, 8);
}

}  // namespace

namespace {

// A NUL byte inside the new text is left out; what follows it is kept, on
// every way into the store.
TEST(Replace, NulByteIsDroppedAndTheRestKept) {
  using namespace std::string_literals;
  TRtMemoModel memo;
  memo.SetText("ab\0cd\r\ne\0"s);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"abcd", "e"}));
  ExpectConsistent(memo.Paragraphs);

  EXPECT_EQ(memo.ReplaceText(1, 1, "x\0y\r\n\0z"s), 6);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"axy", "zbcd", "e"}));
  ExpectConsistent(memo.Paragraphs);

  Replace(memo, 0, 0, "\0\0"s);  // nothing but NULs inserts nothing
  EXPECT_EQ(memo.GetText(), "axy\r\nzbcd\r\ne");
}

}  // namespace
