/*
 * Tests the string-list views over a memo model: TRtParaStrings gives one item per paragraph,
 * TRtLinesStrings one item per display line after wrapping, and each view reads and edits the memo
 * it was built on. The cases check counting, editing, saving, assigning between views and plain
 * string lists, loading the Strings property with continued items, and how the memo's own loading
 * picks its line-break kind.
 */
#include <gtest/gtest.h>

#include "memo_fixture.h"
#include "platform/rtl/streams.h"

namespace {

using P = std::vector<std::string>;

TEST(ParaStrings, CountIgnoresAnEmptyLastParagraph) {
  TRtMemoModel memo;
  TRtParaStrings para(&memo);
  EXPECT_EQ(para.Count(), 0);
  // The trailing break leaves an empty last paragraph, which Count leaves out, so this reads 1 and
  // not 2.
  memo.SetText("x\r\n");
  EXPECT_EQ(para.Count(), 1);
  memo.Clear();
  EXPECT_EQ(para.Add("first"), 0);
  EXPECT_EQ(para.Count(), 1);
  EXPECT_EQ(memo.GetText(), "first\r\n");  // the text keeps ending with a break
  EXPECT_EQ(para.Add("second"), 1);
  EXPECT_EQ(memo.GetText(), "first\r\nsecond\r\n");
}

TEST(ParaStrings, EditsGoThroughTheReplaceOperation) {
  TRtMemoModel memo;
  TRtParaStrings para(&memo);
  memo.SetText("one\r\ntwo\r\nthree");
  para.SetStrings(1, "TWO");
  para.Insert(0, "zero");
  // An index past the end appends, so "four" lands after "three".
  para.Insert(99, "four");
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"zero", "one", "TWO", "three", "four"}));
  para.Delete(1);
  para.Delete(3);  // the last one: the break before it stays
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"zero", "TWO", "three", ""}));
  EXPECT_EQ(para.Strings(1), "TWO");
  EXPECT_THROW(para.Strings(9), EStringListError);
  ExpectConsistent(memo.Paragraphs);
  // Five edits were made, yet Changed reads 1, so it is checked as a flag here, not a count of
  // edits.
  EXPECT_EQ(memo.Paragraphs.Changed, 1);
}

TEST(LinesStrings, DisplayLinesAfterWrapping) {
  TRtMemoModel memo;
  FixedMetrics metrics(10);
  memo.Widths.SetMetrics(&metrics);
  memo.SetText("aaaa bbbb\r\ncc");
  Integer first = 0, last = 0;
  // With characters 10 pixels wide, "aaaa " fills the 50 exactly and "bbbb" starts the second
  // display line; paragraph 1 gives the third.
  FormatParagraphLines(memo, true, 0, 50, true, first, last);
  TRtLinesStrings lines(&memo);
  ASSERT_EQ(lines.Count(), 3);
  EXPECT_EQ(lines.Strings(0), "aaaa ");
  EXPECT_EQ(lines.Strings(1), "bbbb");
  EXPECT_EQ(lines.Strings(2), "cc");
  lines.SetStrings(1, "BB");
  EXPECT_EQ(memo.GetText(), "aaaa BB\r\ncc");
  lines.Insert(1, "new");
  EXPECT_EQ(memo.GetText(), "aaaa new\r\nBB\r\ncc");
}

TEST(LinesStrings, DeleteTakesTheBreakAtAParagraphEnd) {
  TRtMemoModel memo;
  TRtLinesStrings lines(&memo);
  memo.SetText("one\r\ntwo\r\nthree");
  lines.Delete(1);
  EXPECT_EQ(memo.GetText(), "one\r\nthree");
  // Deleting "three", now at index 1, leaves the break after "one", which is why Count still reads
  // 1 below.
  lines.Delete(1);
  EXPECT_EQ(memo.GetText(), "one\r\n");
  EXPECT_EQ(lines.Count(), 1);
  lines.Delete(5);  // beyond the count: nothing
  EXPECT_EQ(lines.Add("x"), 1);
}

// The strings view ignores LineBreak and DiscardTrailing, while the memo's own save uses LF and
// drops the two trailing blanks after "a".
TEST(MemoStrings, SaveWritesCrLfWhateverTheLineBreak) {
  TRtMemoModel memo;
  memo.LineBreak = pbLF;
  memo.DiscardTrailing = true;
  memo.SetText("a  \r\nb");
  TRtLinesStrings lines(&memo);
  TStringStream out;
  lines.SaveToStream(out);
  EXPECT_EQ(out.DataString(), "a  \r\nb");
  TStringStream raw;
  memo.SaveToStream(raw);
  EXPECT_EQ(raw.DataString(), "a\nb");
}

TEST(MemoStrings, AssignAndTextForms) {
  TRtMemoModel a, b;
  a.SetText("x\r\ny");
  TRtParaStrings pa(&a);
  TRtLinesStrings lb(&b);
  lb.Assign(&pa);
  EXPECT_EQ(b.GetText(), "x\r\ny");
  TStringList list;
  list.Add("p");
  list.Add("q");
  lb.Assign(&list);
  EXPECT_EQ(b.GetText(), "p\r\nq\r\n");
  lb.SetTextStr("whole\r\nnew");
  EXPECT_EQ(lb.GetTextStr(), "whole\r\nnew");
  lb.Clear();
  EXPECT_EQ(b.GetText(), "");
}

TEST(MemoStrings, StringsPropertyJoinsContinuedItems) {
  TRtMemoModel memo;
  TRtLinesStrings lines(&memo);
  // An item ending in "\x05" is joined to the next one, and the wide item becomes a single byte
  // per character.
  lines.LoadStringsProperty({std::string("first half\x05"), std::string(" second half"),
                             std::u16string(u"wide \u00e9"), std::string("")});
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"first half second half", "wide \xe9", ""}));
  EXPECT_EQ(lines.StringsProperty(), (P{"first half second half", "wide \xe9", ""}));
  memo.Clear();
  EXPECT_TRUE(lines.StringsProperty().empty());
}

TEST(MemoModel, LoadKeepsTheBreakKindOnlyWhenAsked) {
  TRtMemoModel memo;
  TStringStream in("a\nb");
  memo.LoadFromStream(in);
  // Without AutoLineBreak a LF-only stream still leaves LineBreak at pbCRLF.
  EXPECT_EQ(memo.LineBreak, pbCRLF);
  memo.AutoLineBreak = true;
  TStringStream again("a\nb");
  memo.LoadFromStream(again);
  EXPECT_EQ(memo.LineBreak, pbLF);
  EXPECT_EQ(ParTexts(memo.Paragraphs), (P{"a", "b"}));
}

}  // namespace
