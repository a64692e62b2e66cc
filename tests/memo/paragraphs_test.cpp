#include <gtest/gtest.h>

#include <cstring>

#include "memo_fixture.h"

namespace {

TEST(DynArray2, IndexOutsideCountRaises) {
  TDynArray2 a(8, 8, 4096);
  const int64_t v = 42;
  a.Add(&v);
  int64_t got = 0;
  a.Get(0, &got);
  EXPECT_EQ(got, 42);
  for (Integer bad : {-1, 1, 100}) {
    try {
      a.ItemAddress(bad);
      FAIL() << bad;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "List index out of bounds");
    }
  }
}

TEST(DynArray2, BlocksFollowCapacity) {
  TDynArray2 a(17, 18, 1820);
  a.SetCount(1820);
  EXPECT_EQ(a.BlockCount(), 1);
  a.SetCount(1821);
  EXPECT_EQ(a.BlockCount(), 2);
  EXPECT_EQ(a.Capacity(), 3640);
  a.SetCount(0);
  a.SetCapacity(0);
  EXPECT_EQ(a.BlockCount(), 1);
  a.SetCount(-5);
  EXPECT_EQ(a.Count(), 0);
}

TEST(DynArray2, RecordsSurviveGrowthAndMoves) {
  TDynArray2 a(4, 4, 8);  // tiny blocks: many block boundaries
  for (Integer i = 0; i < 50; ++i) a.Add(&i);
  void* addr10 = a.ItemAddress(10);
  for (Integer i = 50; i < 200; ++i) a.Add(&i);
  EXPECT_EQ(a.ItemAddress(10), addr10);  // growth never moves records
  a.InsertRecords(5, 3);
  Integer v = 0;
  a.Get(8, &v);
  EXPECT_EQ(v, 5);
  a.DeleteRecords(5, 3);
  for (Integer i = 0; i < 200; ++i) {
    a.Get(i, &v);
    ASSERT_EQ(v, i);
  }
}

TEST(ParagraphsList, ShiftsWalkAcrossBlocks) {
  TParagraphsList list;
  const Integer n = list.RecordsPerBlock() * 2 + 5;
  for (Integer i = 0; i < n; ++i) {
    TParagraph p;
    p.Start = i;
    p.FirstLine = i;
    list.Add(&p);
  }
  list.ShiftBoth(3, 100, 7);
  list.ShiftStarts(n, 1000);  // from count: nothing
  for (Integer i = 0; i < n; ++i) {
    ASSERT_EQ(list.Par(i).Start, i < 3 ? i : i + 100);
    ASSERT_EQ(list.Par(i).FirstLine, i < 3 ? i : i + 7);
  }
}

TEST(ParagraphsList, ClearKeepsOneBlockAndNoChunk) {
  TRtMemoModel memo;
  memo.SetText(std::string(100000, 'x') + "\r\nabc");
  memo.Paragraphs.AddChunk(16);
  memo.Paragraphs.Clear();
  EXPECT_EQ(memo.Paragraphs.Count(), 0);
  EXPECT_EQ(memo.Paragraphs.BlockCount(), 1);
  EXPECT_EQ(memo.Paragraphs.ChunkCount(), 0);
  EXPECT_EQ(memo.Paragraphs.TotalLength, 0);
  EXPECT_EQ(memo.Paragraphs.LastToScan, -1);
}

TEST(Paragraph, CompactUpTo65534Characters) {
  struct Case {
    Integer length;
    bool extended;
  };
  for (const Case c : {Case{0, false}, Case{65534, false}, Case{65535, true}, Case{200000, true}}) {
    TRtMemoModel memo;
    memo.SetText(std::string(static_cast<size_t>(c.length), 'a'));
    const TParagraph& p = memo.Paragraphs.Par(0);
    EXPECT_EQ(p.HasExtra(), c.extended) << c.length;
    EXPECT_EQ(p.Length(), c.length);
    EXPECT_EQ(p.GetFirstLine().End, c.length);
  }
}

TEST(Paragraph, FirstLineStaysCompactOnlyWhenItCan) {
  TParagraph p;
  p.SetLength(10);
  p.SetFirstLine(TLineRecord{0, 10, 70, 80, 0, 10, 0, 0});
  EXPECT_FALSE(p.HasExtra());
  EXPECT_EQ(p.GetFirstLine().WideWidth, 70);  // compact keeps one width
  p.SetFirstLine(TLineRecord{0, 10, 70000, 70000, 0, 10, 0, 0});  // width beyond 16 bits
  EXPECT_TRUE(p.HasExtra());
  EXPECT_EQ(p.GetFirstLine().NarrowWidth, 70000);
  p.Release();

  TParagraph q;
  q.SetLength(10);
  q.SetFirstLine(TLineRecord{0, 10, 5, 5, 0, 10, fsBoldBit, 0});  // a start style needs the extra record
  EXPECT_TRUE(q.HasExtra());
  EXPECT_EQ(q.StartStyle(), fsBoldBit);
  q.Release();
}

TEST(Paragraph, AttributeRecordsAreCountedAndShared) {
  TParagraph a, b;
  TRtAttrRecord plain{1, TRtAttributes{}};
  a.SetAttributes(&plain, true);  // a record without attributes means the default
  EXPECT_FALSE(a.HasExtra());
  EXPECT_EQ(a.Attributes(), DefaultAttrRecord());

  TRtAttributes bold;
  bold.Flags = rafCarries;
  bold.Style = fsBoldBit;
  TRtAttrRecord src{1, bold};
  a.SetAttributes(&src, true);
  TRtAttrRecord* copy = a.Attributes();
  EXPECT_NE(copy, &src);
  EXPECT_EQ(copy->RefCount, 1);
  b.SetAttributes(copy, false);
  EXPECT_EQ(copy->RefCount, 2);
  a.SetAttributes(nullptr, false);
  EXPECT_EQ(a.Attributes(), DefaultAttrRecord());
  EXPECT_EQ(copy->RefCount, 1);
  a.Release();
  b.Release();  // frees the copy (LeakSanitizer watches)
}

TEST(Paragraph, LineAndRunCounts) {
  TParagraph p;
  p.SetLength(5);
  p.SetLineCount(1);
  p.SetRunCount(0);
  EXPECT_FALSE(p.HasExtra());
  p.SetLineCount(3);
  EXPECT_TRUE(p.HasExtra());
  EXPECT_EQ(p.LineCount(), 3);
  TLinesList view(&p);
  EXPECT_EQ(view.Count(), 3);
  EXPECT_THROW(view.Line(3), ERangeError);
  EXPECT_THROW(view.Line(-1), ERangeError);
  view.SetCount(0);
  EXPECT_EQ(view.Count(), 1);
  p.Release();

  TParagraph q;
  q.SetLength(4);
  TLinesList compact(&q);
  EXPECT_EQ(compact.Line(0), (TLineRecord{0, 4, 0, 0, 0, 4, 0, 0}));
}

TEST(ParagraphsList, NoteEditWidensTheReformatWindow) {
  TRtMemoModel memo;
  memo.SetText("a\r\nb\r\nc\r\nd");
  TParagraphsList& l = memo.Paragraphs;
  l.LastTouched = -1;
  l.LastKnownFormatted = 3;
  l.NoteEdit(2, 0, 2);
  EXPECT_EQ(l.FirstToReformat, 2);
  EXPECT_EQ(l.FirstLineAffected, 2);
  EXPECT_EQ(l.LastTouched, 2);
  EXPECT_EQ(l.LastKnownFormatted, 1);
  l.NoteEdit(1, 0, 1);
  EXPECT_EQ(l.FirstToReformat, 1);
  EXPECT_EQ(l.LastTouched, 2);
  l.NoteEdit(3, 0, 3);
  EXPECT_EQ(l.FirstToReformat, 1);
  EXPECT_EQ(l.LastTouched, 3);
}

}  // namespace
