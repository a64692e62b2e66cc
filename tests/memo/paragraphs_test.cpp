#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "memo_fixture.h"

namespace {

TEST(DynArray2, IndexOutsideCountRaises) {
  TDynArray2<int64_t> a(4096);
  a.Add(42);
  EXPECT_EQ(a.Item(0), 42);
  for (Integer bad : {-1, 1, 100}) {
    try {
      a.Item(bad);
      FAIL() << bad;
    } catch (const ERangeError& e) {
      EXPECT_STREQ(e.what(), "List index out of bounds");
    }
  }
}

TEST(DynArray2, BlocksFollowCapacity) {
  TDynArray2<std::array<Byte, 17>> a(1820);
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
  TDynArray2<Integer> a(8);  // tiny blocks: many block boundaries
  for (Integer i = 0; i < 50; ++i) a.Add(i);
  const Integer* addr10 = &a.Item(10);
  for (Integer i = 50; i < 200; ++i) a.Add(i);
  EXPECT_EQ(&a.Item(10), addr10);  // growth never moves records
  a.InsertRecords(5, 3);
  EXPECT_EQ(a.Item(8), 5);
  EXPECT_EQ(a.Item(6), 0);  // opened records are default ones
  a.DeleteRecords(5, 3);
  for (Integer i = 0; i < 200; ++i) ASSERT_EQ(a.Item(i), i);
}

// Records that own memory move when records are inserted or deleted before
// them and release it when they leave the array (LeakSanitizer watches).
TEST(DynArray2, OwningRecordsMoveAndRelease) {
  TDynArray2<std::string> a(4);
  for (int i = 0; i < 10; ++i) a.Add(std::string(100, static_cast<char>('a' + i)));
  a.InsertRecords(2, 5);
  EXPECT_EQ(a.Item(7), std::string(100, 'c'));
  EXPECT_TRUE(a.Item(2).empty());
  a.DeleteRecords(0, 9);
  ASSERT_EQ(a.Count(), 6);
  EXPECT_EQ(a.Item(0), std::string(100, 'e'));
  a.SetCount(1);
  a.SetCount(6);
  EXPECT_TRUE(a.Item(5).empty());  // what left the count was reset
  a.SetCapacity(0);
  EXPECT_EQ(a.Count(), 4);
}

TEST(ParagraphsList, ShiftsWalkAcrossBlocks) {
  TParagraphsList list;
  const Integer n = list.RecordsPerBlock() * 2 + 5;
  for (Integer i = 0; i < n; ++i) {
    TParagraph p;
    p.Start = i;
    p.FirstLine = i;
    list.Add(std::move(p));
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
  memo.Paragraphs.AddChunk(TTextChunk(16));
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
  p.SetOwnText("0123456789");
  p.SetFirstLine(TLineRecord{0, 10, 70, 80, 0, 10, 0, 0});
  EXPECT_FALSE(p.HasExtra());
  EXPECT_EQ(p.GetFirstLine().WideWidth, 70);  // compact keeps one width
  p.SetFirstLine(TLineRecord{0, 10, 70000, 70000, 0, 10, 0, 0});  // width beyond 16 bits
  EXPECT_TRUE(p.HasExtra());
  EXPECT_EQ(p.GetFirstLine().NarrowWidth, 70000);

  TParagraph q;
  q.SetOwnText("0123456789");
  q.SetFirstLine(TLineRecord{0, 10, 5, 5, 0, 10, fsBoldBit, 0});  // a start style needs the extra record
  EXPECT_TRUE(q.HasExtra());
  EXPECT_EQ(q.StartStyle(), fsBoldBit);
}

TEST(Paragraph, AttributeRecordsAreCountedAndShared) {
  TParagraph a, b;
  a.SetAttributes(TRtAttributes{});  // attributes that carry nothing mean the default
  EXPECT_FALSE(a.HasExtra());
  EXPECT_EQ(a.AttributesRecord(), nullptr);
  EXPECT_EQ(a.Attributes(), DefaultAttributes());

  TRtAttributes bold;
  bold.Flags = rafCarries;
  bold.Style = fsBoldBit;
  a.SetAttributes(bold);
  const TRtAttrRef copy = a.AttributesRecord();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, bold);
  EXPECT_EQ(copy.use_count(), 2);  // a and the local reference
  b.ShareAttributes(copy);
  EXPECT_EQ(copy.use_count(), 3);
  a.ShareAttributes(nullptr);
  EXPECT_EQ(a.AttributesRecord(), nullptr);
  EXPECT_EQ(copy.use_count(), 2);
  {
    TParagraph moved = std::move(b);  // a move hands the record on, it does not count it again
    EXPECT_EQ(copy.use_count(), 2);
  }
  EXPECT_EQ(copy.use_count(), 1);  // gone with the paragraph
}

TEST(Paragraph, LineAndRunCounts) {
  TParagraph p;
  p.SetOwnText("abcde");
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

  TParagraph q;
  q.SetOwnText("abcd");
  TLinesList compact(&q);
  EXPECT_EQ(compact.Line(0), (TLineRecord{0, 4, 0, 0, 0, 4, 0, 0}));
}

// Own text grows with room to spare and keeps its buffer while it is not far
// too large; shared text is copied on the first edit only.
TEST(Paragraph, OwnTextGrowthRules) {
  const std::string chunk = "shared text in a chunk";
  TParagraph p;
  p.SetSharedText(chunk.data(), 6);
  EXPECT_FALSE(p.OwnsText());
  EXPECT_EQ(p.View(), "shared");
  p.ReplaceChars(6, 6, "!");
  EXPECT_TRUE(p.OwnsText());
  EXPECT_EQ(p.View(), "shared!");
  EXPECT_EQ(chunk, "shared text in a chunk");  // the chunk is never written

  p.SetOwnText(std::string(6400, 'a'));
  EXPECT_GE(p.TextCapacity(), 6400 + 100);  // a sixty-fourth of room
  const char* buffer = p.Chars();
  p.ReplaceChars(0, 0, std::string(50, 'b'));
  EXPECT_EQ(p.Chars(), buffer);  // typing within the room keeps the buffer
  EXPECT_EQ(p.Length(), 6450);
  p.ReplaceChars(0, 6000, "");
  EXPECT_LT(p.TextCapacity(), 1000);  // far too large: a new buffer
  EXPECT_EQ(p.View(), std::string(450, 'a'));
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
