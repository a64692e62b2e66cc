/*
 * Tests the navigator, a cursor over a memo model's paragraphs that turns a flat text position
 * into paragraph, offset, wrapped line, column, pixel x and style run, and moves by words, lines,
 * points and runs. The fixture gives every character a fixed width of 10 pixels, so pixel results
 * can be worked by hand. Line, column and x queries read line records, so a test first runs Wrap
 * to build them. Most cases call Invalidate before SetPosition because a navigator keeps what it
 * has resolved, and only forward moves inside a paragraph reuse that state.
 */
#include <gtest/gtest.h>

#include "memo_fixture.h"

namespace {

// Each test gets a fresh model whose widths come from the fixed metrics, with a 1000 pixel client
// width so unwrapped text stays on one line.
class NavigatorTest : public testing::Test {
 protected:
  void SetUp() override {
    memo.Widths.SetMetrics(&metrics);
    memo.ClientWidth = 1000;
  }
  // Wraps every paragraph at `width` pixels.
  void Wrap(Integer width) {
    for (Integer i = 0; i < memo.Paragraphs.Count(); ++i) {
      Integer first = 0, last = 0;
      // Recomputes every line of paragraph i from scratch; first and last receive the range of
      // lines that changed and are ignored here.
      FormatParagraphLines(memo, true, i, width, true, first, last);
    }
  }
  FixedMetrics metrics{10};
  TRtMemoModel memo;
};

TEST_F(NavigatorTest, ResolvesPositionsIncludingInsideABreak) {
  memo.SetText("abc\r\n\r\nxy");
  TRtNavigator nav(&memo);
  struct Case {
    Integer pos;
    Integer par;
    Integer offset;
    char ch;
  };
  // Each break takes two positions in its paragraph. For example, 3 is the CR at offset 3 and 4 is
  // the LF at offset 4, both in paragraph 0. The end of the text (9) also reads as a CR even
  // though no break follows it.
  for (const Case c : {Case{0, 0, 0, 'a'}, Case{3, 0, 3, 13}, Case{4, 0, 4, 10}, Case{5, 1, 0, 13},
                       Case{6, 1, 1, 10}, Case{7, 2, 0, 'x'}, Case{9, 2, 2, 13}}) {
    nav.Invalidate();
    nav.SetPosition(c.pos);
    EXPECT_EQ(nav.ParagraphIndex(), c.par) << c.pos;
    EXPECT_EQ(nav.Offset(), c.offset) << c.pos;
    EXPECT_EQ(nav.Char(), c.ch) << c.pos;
  }
  // Moving forward inside the paragraph keeps it resolved.
  nav.Invalidate();
  nav.SetPosition(0);
  nav.ParagraphIndex();
  nav.SetPosition(2);
  EXPECT_EQ(nav.Offset(), 2);
}

TEST_F(NavigatorTest, FindsParagraphsInALongText) {
  std::string text;
  // This builds 5000 paragraphs of 0 to 6 characters plus an empty last one. Each paragraph's CR
  // position must resolve to that paragraph and not to the next one.
  for (int i = 0; i < 5000; ++i) text += std::string(static_cast<size_t>(i % 7), 'x') + "\r\n";
  memo.SetText(text);
  TRtNavigator nav(&memo);
  const TParagraphsList& l = memo.Paragraphs;
  for (Integer i = 0; i < l.Count(); i += 37) {
    nav.Invalidate();
    nav.SetPosition(l.Par(i).Start + l.Par(i).Length());
    ASSERT_EQ(nav.ParagraphIndex(), i);
  }
}

TEST_F(NavigatorTest, WordMoves) {
  memo.SetText("one two,  three\r\n  four");
  TRtNavigator nav(&memo);
  const TCharSet seps = memo.Separators;
  struct Case {
    const char* move;
    Integer from;
    Integer to;
  };
  // In "one two,  three\r\n  four" the comma acts as a separator, so WordEnd from 5 stops at 7. A
  // right move from the CR at 15 lands on the next paragraph's start (17), then skips the blanks
  // to 19. A left move from 19 crosses the break back to "three" at 10.
  const Case cases[] = {
      {"right", 0, 4},  {"right", 4, 10}, {"right", 1, 4},  {"right", 15, 17}, {"right", 17, 19},
      {"left", 10, 4},  {"left", 12, 10}, {"left", 4, 0},   {"left", 19, 10},  {"left", 0, 0},
      {"end", 5, 7},    {"end", 7, 7},    {"start", 13, 10}, {"start", 10, 10},
  };
  for (const Case& c : cases) {
    nav.Invalidate();
    nav.SetPosition(c.from);
    const std::string m = c.move;
    if (m == "right") nav.WordRight(seps);
    if (m == "left") nav.WordLeft(seps);
    if (m == "end") nav.WordEnd(seps);
    if (m == "start") nav.WordStart(seps);
    EXPECT_EQ(nav.Position(), c.to) << c.move << " from " << c.from;
  }
}

TEST_F(NavigatorTest, CopyTextWritesBreaks) {
  memo.SetText("ab\r\ncd\r\nef");
  TRtNavigator nav(&memo);
  nav.SetPosition(1);
  // Breaks are copied as two characters, and a count past the text's end stops at the end.
  EXPECT_EQ(nav.CopyText(7), "b\r\ncd\r\n");
  EXPECT_EQ(nav.CopyText(100), "b\r\ncd\r\nef");
  nav.Invalidate();
  // A copy that starts between CR and LF begins with the lone LF.
  nav.SetPosition(3);  // between CR and LF
  EXPECT_EQ(nav.CopyText(2), "\nc");
}

TEST_F(NavigatorTest, LinesAndDisplayLines) {
  memo.SetText("aaaa bbbb cccc\r\ndd");
  // With 10 pixel characters the lines are "aaaa " 0-5, "bbbb " 5-10, "cccc" 10-14 and "dd" 16-18,
  // which gives 4 display lines.
  Wrap(50);  // five characters per line
  ASSERT_EQ(memo.Paragraphs.TotalLines, 4);
  TRtNavigator nav(&memo);
  struct Case {
    Integer pos;
    Integer line;
    Integer global;
    Integer column;
  };
  // A wrap point belongs to the line that starts there.
  for (const Case c : {Case{0, 0, 0, 0}, Case{4, 0, 0, 4}, Case{5, 1, 1, 0}, Case{12, 2, 2, 2},
                       Case{14, 2, 2, 4}, Case{17, 0, 3, 1}}) {
    nav.Invalidate();
    nav.SetPosition(c.pos);
    EXPECT_EQ(nav.LineIndex(), c.line) << c.pos;
    EXPECT_EQ(nav.GlobalLine(), c.global) << c.pos;
    EXPECT_EQ(nav.Column(), c.column) << c.pos;
  }
  // A display line past the last one clamps to the start of the last line (16).
  for (const auto& [line, pos] : std::vector<std::pair<Integer, Integer>>{{0, 0}, {1, 5}, {2, 10}, {3, 16}, {99, 16}}) {
    nav.GoToDisplayLine(line);
    EXPECT_EQ(nav.Position(), pos) << line;
  }
  nav.GoToDisplayLine(1);
  nav.SetColumn(99);
  EXPECT_EQ(nav.Position(), 10);  // clamped to the line's end
  // Advancing the offset keeps a known line index right.
  nav.GoToParagraph(0);
  nav.LineIndex();
  nav.SetPosition(11);
  EXPECT_EQ(nav.LineIndex(), 2);
  nav.SetOffset(5);
  EXPECT_EQ(nav.LineIndex(), 0);  // set offset: a wrap point stays on the line that ends there
}

TEST_F(NavigatorTest, ColumnFromX) {
  memo.SetText("ab\tc");
  // a covers pixels 0-10, b covers 10-20, the tab covers 20-40 and c covers 40-50.
  memo.TabStops = 4;  // 40 pixels
  Wrap(1000);
  TRtNavigator nav(&memo);
  struct Case {
    Integer x;
    Integer column;
  };
  // XToColumn rounds to the nearer character edge. In the tab, 29 falls before the midpoint at 30
  // and gives column 2, while 30 gives column 3. Past the text, x clamps to the end (4).
  for (const Case c : {Case{0, 0}, Case{4, 0}, Case{5, 1}, Case{14, 1}, Case{15, 2}, Case{29, 2},
                       Case{30, 3}, Case{44, 3}, Case{46, 4}, Case{500, 4}}) {
    nav.GoToParagraph(0);
    nav.XToColumn(c.x);
    EXPECT_EQ(nav.Offset(), c.column) << c.x;
  }
  nav.GoToParagraph(0);
  nav.SetOffset(3);
  EXPECT_EQ(nav.ColumnToX(), 40);
  EXPECT_EQ(nav.CharWidth(), 10);
  nav.SetOffset(2);
  EXPECT_EQ(nav.CharWidth(), 20);  // the tab
  // With -50 the same tab now reaches 50 pixels instead of 40.
  memo.TabStops = -50;
  nav.SetOffset(3);
  EXPECT_EQ(nav.ColumnToX(), 50);
}

TEST_F(NavigatorTest, AlignmentMovesTheLineOrigin) {
  memo.SetText("abcd");
  memo.WordWrap = false;
  memo.LeftMargin = 5;
  memo.RightMargin = 15;
  memo.ClientWidth = 120;
  Wrap(120);
  TRtNavigator nav(&memo);
  struct Case {
    TAlignment align;
    Integer x;
  };
  // The text is 40 pixels wide and the usable band runs from 5 to 105. Right alignment gives 120 -
  // 15 - 40 = 65. Centring gives 5 + (100 - 40) / 2 = 35.
  for (const Case c : {Case{taLeftJustify, 5}, Case{taRightJustify, 65}, Case{taCenter, 35}}) {
    memo.Alignment = c.align;
    nav.GoToParagraph(0);
    EXPECT_EQ(nav.ColumnToX(), c.x);
  }
}

TEST_F(NavigatorTest, JustifiedSpacesShareTheSlack) {
  memo.SetText("a b c dddddddddd");
  memo.Justified = true;
  memo.ClientWidth = 100;
  Wrap(100);  // first line "a b c " (narrow 50), 2 stretchable spaces, slack 50
  TRtNavigator nav(&memo);
  // Each of the two spaces takes 25 of the 50 pixel slack. Offset 2 is at 10 + 10 + 25 = 45, and
  // offset 4 is at 45 + 10 + 35 = 90.
  ASSERT_EQ(memo.Paragraphs.Par(0).GetLine(0).JustSpaces, 2);
  nav.GoToParagraph(0);
  nav.SetOffset(2);
  EXPECT_EQ(nav.ColumnToX(), 45);
  nav.SetOffset(4);
  EXPECT_EQ(nav.ColumnToX(), 90);
}

TEST_F(NavigatorTest, PointAndPosition) {
  memo.SetText("abc\r\ndef");
  memo.LineHeight = 16;
  Wrap(1000);
  TRtNavigator nav(&memo);
  nav.PointToPosition(12, 20);
  EXPECT_EQ(nav.Position(), 6);
  const POINT pt = nav.PositionToPoint();
  EXPECT_EQ(pt.x, 10);
  EXPECT_EQ(pt.y, 16);
  // A point below the last line resolves to the end of the text.
  nav.PointToPosition(0, 500);
  EXPECT_EQ(nav.Position(), 8);
}

TEST_F(NavigatorTest, RunsAndStyles) {
  memo.Paragraphs.StaticFormat = true;
  memo.SetText("a\x02" "bc\r\nde");
  TRtNavigator nav(&memo);
  nav.SetPosition(3);
  // Position 3 follows the code at 1, so it is bold. Position 1, the code itself, still has the
  // style in force before it.
  EXPECT_EQ(nav.Style(), fsBoldBit);
  nav.Invalidate();
  nav.SetPosition(1);
  EXPECT_EQ(nav.Style(), 0);

  TRtAttributes a;
  a.Flags = rafCarries;
  a.Value = 7;
  nav.InsertRun(a);
  EXPECT_EQ(nav.RunIndex(), 1);
  EXPECT_EQ(nav.CurrentAttributes().Value, 7);
  nav.Invalidate();
  nav.SetPosition(2);
  nav.SkipRunsHere();
  EXPECT_EQ(nav.RunIndex(), 1);
  nav.Invalidate();
  nav.SetPosition(8);
  // From 'e' in paragraph 1, the search crosses back into paragraph 0 and finds the run inserted
  // at 1. A second search finds no earlier run.
  EXPECT_TRUE(nav.PrevRunStart(0));
  EXPECT_EQ(nav.Position(), 1);
  EXPECT_FALSE(nav.PrevRunStart(0));
  EXPECT_TRUE(nav.NextRunStart(100) == false);
  nav.Invalidate();
  nav.SetPosition(0);
  EXPECT_TRUE(nav.NextRunStart(100));
  EXPECT_EQ(nav.Position(), 1);

  nav.Invalidate();
  nav.SetPosition(2);
  try {
    // No run starts at position 2, so DeleteRun raises.
    nav.DeleteRun();
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Internal RtMemo error");
  }
  nav.Invalidate();
  nav.SetPosition(1);
  nav.DeleteRun();
  EXPECT_EQ(memo.Paragraphs.Par(0).RunCount(), 0);
}

TEST_F(NavigatorTest, NavigatorsAreListedByTheirMemo) {
  bool destroyed = false;
  {
    TRtNavigator a(&memo);
    // A navigator built from the paragraph list alone is not listed by the memo; only a is.
    TRtNavigator scratch(nullptr, &memo.Paragraphs);
    EXPECT_EQ(memo.Navigators().size(), 1u);
    a.OnDestroy = [&](TRtNavigator&) { destroyed = true; };
  }
  // Leaving the scope fires OnDestroy and takes a off the memo's list.
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(memo.Navigators().empty());
}

}  // namespace
