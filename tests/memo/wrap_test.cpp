#include <gtest/gtest.h>

#include "memo_fixture.h"

namespace {

class WrapTest : public testing::Test {
 protected:
  void SetUp() override {
    memo.Widths.SetMetrics(&metrics);
    memo.ClientWidth = 1000;
  }
  // Line ends of paragraph 0 after wrapping at `width`.
  std::vector<Integer> Ends(const std::string& text, Integer width) {
    memo.SetText(text);
    Integer first = 0, last = 0;
    FormatParagraphLines(memo, true, 0, width, true, first, last);
    return LineEnds(0);
  }
  std::vector<Integer> LineEnds(Integer par) {
    std::vector<Integer> ends;
    const TParagraph& p = memo.Paragraphs.Par(par);
    for (Integer k = 0; k < p.LineCount(); ++k) ends.push_back(p.GetLine(k).End);
    return ends;
  }
  FixedMetrics metrics{10, 5};
  TRtMemoModel memo;
};

using E = std::vector<Integer>;

TEST_F(WrapTest, BreakPositionsAtSeveralWidths) {
  struct Case {
    std::string text;
    Integer width;
    E ends;
  };
  const Case cases[] = {
      {"", 100, {0}},
      {"short", 100, {5}},
      {"aaa bbb ccc", 1000, {11}},
      {"aaa bbb ccc", 70, {8, 11}},      // "aaa bbb" is exactly 70
      {"aaa bbb ccc", 60, {4, 8, 11}},   // blanks after a word hang on its line
      {"aaa bbb ccc", 80, {8, 11}},      // "aaa bbb " is 80
      {"aaa   bbb", 50, {6, 9}},         // all three blanks hang
      {"      ", 30, {6}},               // blanks only: one line holding them all
      {"abcdefghij", 35, {3, 6, 9, 10}}, // a long word is cut
      {"ab abcdefghij", 35, {3, 6, 9, 12, 13}},
      {"x", 5, {1}},                     // a character wider than W still makes a line
      {"abc", 1, {1, 2, 3}},
      {"a\tb", 45, {2, 3}},              // tab to 80 > 45: the tab hangs, b wraps
  };
  memo.TabStops = 8;
  for (const Case& c : cases) EXPECT_EQ(Ends(c.text, c.width), c.ends) << testing::PrintToString(c.text) << " " << c.width;
}

TEST_F(WrapTest, LineRecordFields) {
  memo.SetText("aa bb\tcc dd ee");
  memo.TabStops = 2;  // 20 pixels
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 100, true, first, last);
  const TParagraph& p = memo.Paragraphs.Par(0);
  ASSERT_EQ(p.LineCount(), 2);
  const TLineRecord l0 = p.GetLine(0);
  // "aa bb" 50, tab to 60, "cc" 80, " " 90, "dd" would end at 110.
  EXPECT_EQ(l0, (TLineRecord{0, 9, 80, 90, 0, 5, 0, 0}));
  const TLineRecord l1 = p.GetLine(1);
  EXPECT_EQ(l1, (TLineRecord{9, 14, 50, 50, 0, 14, 0, 0}));
  EXPECT_EQ(memo.WidestLine, 80);
}

TEST_F(WrapTest, StyleChangesWidenCharacters) {
  memo.Paragraphs.StaticFormat = true;
  // Bold characters are 15 pixels; codes take none. A code after a blank
  // belongs to the blanks, so the break falls after it.
  EXPECT_EQ(Ends("aa \x02" "bbb\x02 cc", 60), (E{4, 9, 11}));
  const TParagraph& p = memo.Paragraphs.Par(0);
  EXPECT_EQ(p.GetLine(1).Style, fsBoldBit);
  EXPECT_EQ(p.GetLine(1).NarrowWidth, 45);
  EXPECT_EQ(p.GetLine(2).Style, 0);
  // The space after bold text is a bold space (15).
  EXPECT_EQ(Ends("\x02" "aaaa bb", 104), (E{6, 8}));
  EXPECT_EQ(Ends("\x02" "aaaa bb", 105), (E{8}));
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(0).Style, 0);
}

// A word longer than the line is cut where the width runs out, also where
// its font changes inside it (bold is 15 pixels, plain 10).
TEST_F(WrapTest, LongWordCutAcrossFontChanges) {
  memo.Paragraphs.StaticFormat = true;
  EXPECT_EQ(Ends("aaaa\x02" "bbbb\x02" "aaaa", 40), (E{5, 7, 11, 14}));
  const TParagraph& p = memo.Paragraphs.Par(0);
  EXPECT_EQ(p.GetLine(1).Style, fsBoldBit);
  EXPECT_EQ(p.GetLine(1).NarrowWidth, 30);
  EXPECT_EQ(p.GetLine(2).NarrowWidth, 40);  // two bold, then the code, then one plain
  EXPECT_EQ(p.GetLine(3).Style, 0);

  memo.Paragraphs.StaticFormat = false;
  memo.SetText("aaaaaaaaaa");
  TRtNavigator nav(&memo);
  nav.SetPosition(3);
  TRtAttributes bold;
  bold.Flags = rafCarries;
  bold.Style = fsBoldBit;
  nav.InsertRun(bold);
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 45, true, first, last);
  EXPECT_EQ(LineEnds(0), (E{4, 7, 10}));
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(0).NarrowWidth, 45);
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(1).Run, 1);
}

TEST_F(WrapTest, RunsChangeTheFont) {
  memo.SetText("aa bb cc");
  TRtNavigator nav(&memo);
  nav.SetPosition(3);
  TRtAttributes bold;
  bold.Flags = rafCarries;
  bold.Style = fsBoldBit;
  nav.InsertRun(bold);
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 55, true, first, last);
  EXPECT_EQ(LineEnds(0), (E{3, 6, 8}));  // bold "bb " is 45 wide; "bb cc" would be 75
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(1).Run, 0);  // the run at the line start is stepped back over
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(2).Run, 1);
}

TEST_F(WrapTest, ColumnWrapAndNegativeTabStops) {
  memo.ColumnWrap = 8;  // eight space widths, whatever the client width
  EXPECT_EQ(Ends("aaaa bbbb cccc", 5000), (E{5, 10, 14}));
  memo.ColumnWrap = -45;
  EXPECT_EQ(Ends("aaaa bbbb cccc", 5000), (E{5, 10, 14}));
  memo.ColumnWrap = 0;
  memo.TabStops = -50;
  memo.SetText("a\tb\tc");
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 1000, true, first, last);
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(0).NarrowWidth, 110);  // tabs at 50 and 100
}

TEST_F(WrapTest, NoWrappingWithoutWordWrapAndLeftAlignment) {
  memo.WordWrap = false;
  EXPECT_EQ(Ends("aaaa bbbb cccc", 30), (E{14}));
  memo.Alignment = taCenter;
  memo.ColumnWrap = 5;
  EXPECT_EQ(Ends("aaaa bbbb cccc", 30), (E{5, 10, 14}));
}

TEST_F(WrapTest, WithoutMeasuringTheParagraphIsOneLine) {
  Ends("aaaa bbbb cccc", 50);
  ASSERT_EQ(memo.Paragraphs.TotalLines, 3);
  Integer first = 2, last = 2;
  const TFormatResult r = FormatParagraphLines(memo, false, 0, 50, true, first, last);
  EXPECT_EQ(r.LineCount, 1);
  EXPECT_EQ(r.LineDelta, -2);
  EXPECT_EQ(memo.Paragraphs.TotalLines, 1);
  EXPECT_EQ(first, 0);
  metrics.fail = true;
  memo.Widths.Invalidate();
  EXPECT_EQ(Ends("aaaa bbbb cccc", 50), (E{14}));
}

TEST_F(WrapTest, TypingRecomputesOnlyUpToTheFirstUnchangedBreak) {
  std::string text;
  for (int i = 0; i < 50; ++i) text += "word ";
  memo.SetText(text);
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 100, true, first, last);  // two words per line
  ASSERT_EQ(memo.Paragraphs.Par(0).LineCount(), 25);
  TRtNavigator a(&memo), b(&memo);
  a.SetPosition(1);
  b.SetPosition(1);
  InsertTextIntoParagraphs(memo.Paragraphs, "xx", a, b, false, false);
  first = 0;
  const TFormatResult r = FormatParagraphLines(memo, true, 0, 100, false, first, last);
  // "wxxord word" no longer fits: every later break moves by one word.
  EXPECT_EQ(r.LineCount, 26);
  first = 0;
  InsertTextIntoParagraphs(memo.Paragraphs, "", a, b, false, false);  // remove it again
  const TFormatResult back = FormatParagraphLines(memo, true, 0, 100, false, first, last);
  EXPECT_EQ(back.LineCount, 25);

  // An edit in a line that keeps its break stops at once.
  a.Invalidate();
  a.SetPosition(50);
  b.Invalidate();
  b.SetPosition(51);
  InsertTextIntoParagraphs(memo.Paragraphs, "y", a, b, false, false);  // replace one character
  first = 5;
  FormatParagraphLines(memo, true, 0, 100, false, first, last);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(last, 5);
  ExpectConsistent(memo.Paragraphs);
}

TEST_F(WrapTest, DeletingAtALineEndPullsTheNextWordUp) {
  memo.SetText("aaa bbbbb cc dd");
  Integer first = 0, last = 0;
  FormatParagraphLines(memo, true, 0, 100, true, first, last);
  ASSERT_EQ(LineEnds(0), (E{10, 15}));
  TRtNavigator a(&memo), b(&memo);
  a.SetPosition(4);
  b.SetPosition(9);
  InsertTextIntoParagraphs(memo.Paragraphs, "", a, b, false, false);  // "aaa  cc dd"
  first = 1;
  FormatParagraphLines(memo, true, 0, 100, false, first, last);
  EXPECT_EQ(LineEnds(0), (E{10}));
  ExpectConsistent(memo.Paragraphs);
}

}  // namespace
