/*
 * Tests the keyword and start/stop key lists, and the passes that turn their matches into
 * attribute runs on paragraphs. RunView reduces each run to its start, value and carries flag, so
 * a whole run list compares in one EXPECT_EQ and prints through PrintTo. KeywordPassTest lays out
 * every paragraph at width 1000 with 10-pixel characters, which runs the keyword pass as part of
 * layout. StartStopTest calls ApplyStartStopPass directly and then drives FormatStep to carry open
 * regions into later paragraphs.
 */
#include <gtest/gtest.h>

#include "memo_fixture.h"

namespace {

struct RunView {
  Integer start;
  Integer value;
  bool carries;
  friend bool operator==(const RunView&, const RunView&) = default;
};
// Copies each run's start offset, value and carries flag in order; a paragraph without runs gives
// an empty vector.
std::vector<RunView> Runs(const TParagraph& p) {
  std::vector<RunView> out;
  for (Integer i = 0; i < p.RunCount(); ++i)
    out.push_back({p.Run(i).Start, p.Run(i).Attrs.Value, p.Run(i).Attrs.Carries()});
  return out;
}
// googletest finds this by argument-dependent lookup and uses it to print RunView values in
// failure messages.
void PrintTo(const RunView& r, std::ostream* os) { *os << "{" << r.start << "," << r.value << "," << r.carries << "}"; }

using R = std::vector<RunView>;

TEST(KeywordList, RefreshKeepsComparisonFormsAndLongest) {
  TKeywordList list;
  list.AddKeyword("Begin", 0, 1, 10, 0, 255, clNoColor);
  list.AddKeyword("end", koCaseSensitive, 0, 11, 0, clNoColor, clNoColor);
  // A keyword without koCaseSensitive compares in upper case; "end" keeps its own case.
  // LongestLength is 5, from "Begin".
  EXPECT_EQ(list.Keyword(0).Compare, "BEGIN");
  EXPECT_EQ(list.Keyword(1).Compare, "end");
  EXPECT_EQ(list.LongestLength(), 5);
  EXPECT_TRUE(list.AnyCaseInsensitive());
  list.BeginUpdate();
  // Inserted by text alone, so after the refresh its Color1 is clNoColor.
  list.Insert(0, "procedure");
  EXPECT_EQ(list.LongestLength(), 5);  // no refresh while updating
  list.EndUpdate();
  EXPECT_EQ(list.LongestLength(), 9);
  EXPECT_EQ(list.Keyword(0).Color1, clNoColor);
  // Only "end" is left, and it is case-sensitive, so AnyCaseInsensitive turns false. An index past
  // the end throws.
  list.Delete(0);
  list.Delete(0);
  EXPECT_FALSE(list.AnyCaseInsensitive());
  EXPECT_THROW(list.Delete(5), EStringListError);

  TKeywordList copy;
  // Assign copies whole keyword records, so the value 11 comes along.
  copy.Assign(&list);
  EXPECT_EQ(copy.Count(), 1);
  EXPECT_EQ(copy.Keyword(0).Value, 11);
}

TEST(KeywordList, UpperCaseModes) {
  TKeywordList list;
  list.AddKeyword("\xe9t\xe9", 0, 0, 1, 0, clNoColor, clNoColor);  // Windows-1252 e acute
  // By default the accented letter is upper-cased too (0xE9 to 0xC9). pmuAscii changes only a to
  // z. pmuUserDefined calls pmUserUpperCase for each character.
  EXPECT_EQ(list.Keyword(0).Compare, "\xc9T\xc9");
  list.SetUpperCaseMode(pmuAscii);
  EXPECT_EQ(list.Keyword(0).Compare, "\xe9T\xe9");
  pmUserUpperCase = [](char c) { return c == 't' ? 'X' : c; };
  list.SetUpperCaseMode(pmuUserDefined);
  EXPECT_EQ(list.Keyword(0).Compare, "\xe9X\xe9");
  // Reset so that no later test runs with this hook.
  pmUserUpperCase = nullptr;
}

TEST(KeywordList, TextForm) {
  TKeywordList list;
  list.AddKeywordText("while=3,1,42,-2,255,65280");
  list.AddKeywordText("bare");
  // The written form has the six given numbers plus two trailing zero fields. A bare text gets
  // value 0 and no colour.
  EXPECT_EQ(list.KeywordToText(0), "while=3,1,42,-2,255,65280,0,0");
  EXPECT_EQ(list.Keyword(1).Color1, clNoColor);
  EXPECT_EQ(list.Keyword(1).Value, 0);
}

TEST(StartStopKeyList, AddChainsAndTextForm) {
  TStartStopKeyList keys;
  keys.Add("(*", "*)", false, 0, 0, 5, 0, clNoColor, clNoColor);
  keys.AddKeyText("{|}=2,1,6,0,255,536870911,1,7,8");
  keys.AddKeyText("(*|x=0,0,9,0,0,0,0");
  keys.AddKeyText("rem=0,0,3,0,0,0,1");
  EXPECT_EQ(keys.Count(), 4);
  // "(*|x" has the same start as key 0, so it chains to key 0. "{" starts no other key, so its
  // Chain is -1.
  EXPECT_EQ(keys.Key(2).Chain, 0);
  EXPECT_EQ(keys.Key(1).Chain, -1);
  EXPECT_TRUE(keys.Key(1).EndsAtParagraph);
  // "rem" has no "|", so its stop text is empty. LongestStart is 3 from "rem"; LongestStop is 2.
  EXPECT_EQ(keys.Key(3).Stop, "");
  EXPECT_EQ(keys.LongestStart(), 3);
  EXPECT_EQ(keys.LongestStop(), 2);
  EXPECT_EQ(keys.KeyToText(1), "{|}=2,1,6,0,255,536870911,1,7,8");
  keys.UpdateBoundaries(DefaultSeparators());
  EXPECT_FALSE(keys.Key(1).BeforeStart);  // "{" is a separator
  EXPECT_TRUE(keys.Key(2).BeforeStart == false);  // no whole-word option
  keys.Clear();
  EXPECT_EQ(keys.Count(), 0);
  // Clear also resets the longest lengths.
  EXPECT_EQ(keys.LongestStart(), 0);
}

class KeywordPassTest : public testing::Test {
 protected:
  void SetUp() override {
    memo.Widths.SetMetrics(&metrics);
    // With this set, layout in Format also runs the keyword pass.
    memo.ApplyKeyWords = true;
  }
  void Format() {
    for (Integer i = 0; i < memo.Paragraphs.Count(); ++i) {
      Integer first = 0, last = 0;
      // At 1000 pixels there is room for 100 characters, so each paragraph here fits on one line.
      FormatParagraphLines(memo, true, i, 1000, true, first, last);
    }
  }
  FixedMetrics metrics{10, 5};
  TRtMemoModel memo;
};

TEST_F(KeywordPassTest, MarksMatchesWithRunsAndRestoresAfter) {
  memo.Keywords.AddKeyword("if", koWholeWords, fsBoldBit, 1, 0, 255, clNoColor);
  memo.Keywords.AddKeyword("then", 0, 0, 2, 0, clNoColor, clNoColor);
  memo.Keywords.AddKeyword("off", 0, 0, 0, 0, clNoColor, clNoColor);  // value 0: never applied
  memo.SetText("if x THEN y; gift if\r\noff then");
  Format();
  // "gift" holds "if" but not as a whole word; "THEN" matches without case.
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), (R{{0, 1, true}, {2, 0, false}, {5, 2, true}, {9, 0, false}, {18, 1, true}, {20, 0, false}}));
  EXPECT_EQ(Runs(memo.Paragraphs.Par(1)), (R{{4, 2, true}}));
  EXPECT_TRUE(memo.Paragraphs.Par(0).Flags & pfKeywords);
  // Bold keyword text is wider: "if" 2 x 15.
  EXPECT_EQ(memo.Paragraphs.Par(0).GetLine(0).NarrowWidth, 20 * 10 + 2 * 2 * 5);
  // Running the pass again changes nothing.
  memo.Paragraphs.InvalidateLayout();
  // Clearing pfKeywords and the layout makes the pass run again over paragraphs that already hold
  // its runs.
  for (Integer i = 0; i < memo.Paragraphs.Count(); ++i) memo.Paragraphs.Par(i).Flags &= static_cast<Byte>(~pfKeywords);
  Format();
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), (R{{0, 1, true}, {2, 0, false}, {5, 2, true}, {9, 0, false}, {18, 1, true}, {20, 0, false}}));
}

TEST_F(KeywordPassTest, EarlierKeywordsWinAndMatchesNeverOverlap) {
  memo.Keywords.AddKeyword("abc", 0, 0, 1, 0, clNoColor, clNoColor);
  memo.Keywords.AddKeyword("bcd", 0, 0, 2, 0, clNoColor, clNoColor);
  memo.Keywords.AddKeyword("cde", koCaseSensitive, 0, 3, 0, clNoColor, clNoColor);
  memo.SetText("abcde bcd CDE cde");
  Format();
  // "abc" takes 0 to 3, so "bcd" inside "abcde" is not matched. "CDE" fails the case-sensitive
  // key. "cde" at 14 reaches the end, so no closing run follows.
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), (R{{0, 1, true}, {3, 0, false}, {6, 2, true}, {9, 0, false}, {14, 3, true}}));
}

TEST_F(KeywordPassTest, ProtectedRunsAreSkipped) {
  memo.Keywords.AddKeyword("key", 0, 0, 1, 0, clNoColor, clNoColor);
  memo.SetText("key key key");
  TRtNavigator s(&memo), e(&memo);
  s.SetPosition(4);
  e.SetPosition(7);
  TRtAttributes prot;
  prot.Value = 9;
  prot.Flags = rafProtected;
  SetRangeAttributes(memo, s, e, prot, true, true);
  Format();
  // The protected middle "key" keeps value 9; only the two unprotected copies get keyword runs.
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), (R{{0, 1, true}, {3, 0, false}, {4, 9, true}, {7, 0, false}, {8, 1, true}}));
}

TEST_F(KeywordPassTest, RangeAttributesAcrossParagraphs) {
  memo.SetText("abc\r\ndef\r\nghi");
  TRtNavigator s(&memo), e(&memo);
  s.SetPosition(1);
  // "abc\r\n" is 0 to 4 and "def\r\n" is 5 to 9, so 10 is "g" and 11 comes right after it.
  e.SetPosition(11);  // inside "ghi"
  TRtAttributes a;
  a.Value = 4;
  SetRangeAttributes(memo, s, e, a, true, true);
  const TParagraphsList& l = memo.Paragraphs;
  // Paragraph 0 opens the run at 1 and leaves it open. Paragraphs 1 and 2 start with it through
  // one shared record, and paragraph 2 closes it at offset 1.
  EXPECT_EQ(Runs(l.Par(0)), (R{{1, 4, true}}));
  EXPECT_EQ(l.Par(1).Attributes().Value, 4);
  EXPECT_EQ(l.Par(2).Attributes().Value, 4);
  EXPECT_EQ(l.Par(1).AttributesRecord(), l.Par(2).AttributesRecord());  // one shared record
  EXPECT_EQ(l.Par(1).AttributesRecord().use_count(), 2);
  EXPECT_EQ(Runs(l.Par(2)), (R{{1, 0, false}}));
  // Clearing the middle returns it to what was in force before.
  s.SetPosition(5);
  e.SetPosition(8);
  SetRangeAttributes(memo, s, e, a, true, false);
  TRtNavigator probe(&memo);
  probe.SetPosition(6);
  // Offset 6 is inside "def". It reads 4, the value still carried in from paragraph 0's open run.
  EXPECT_EQ(probe.CurrentAttributes().Value, 4);
}

class CountingHighlighter : public TRtHighlighter {
 public:
  using TRtHighlighter::TRtHighlighter;
  void Scan(TRtNavigator& s, TRtNavigator& e, Integer count) override {
    ++scans;
    // Records the range each Scan call gets and its count argument.
    lastRange = e.Position() - s.Position();
    lastCount = count;
  }
  int scans = 0;
  Integer lastRange = -1;
  Integer lastCount = -1;
};

TEST_F(KeywordPassTest, HighlighterScanHookAndDetach) {
  memo.ApplyKeyWords = false;
  auto* h = new CountingHighlighter(nullptr);
  memo.SetHighlighter(h);
  memo.SetText("hello\r\nworld!");
  Format();
  EXPECT_EQ(h->scans, 2);
  // The last call covered "world!", 6 characters, and there were 2 calls: the highlighter is
  // called once per paragraph.
  EXPECT_EQ(h->lastRange, 6);
  EXPECT_EQ(h->lastCount, 0);
  // Freeing the highlighter detaches it: afterwards the memo reports none.
  delete h;
  EXPECT_EQ(memo.Highlighter(), nullptr);
}

}  // namespace

namespace {

class StartStopTest : public testing::Test {
 protected:
  void SetUp() override {
    memo.ApplyStartStopKeys = true;
    memo.StartStopKeys.Add("(*", "*)", false, 0, 0, 7, 0, clNoColor, clNoColor);
    memo.StartStopKeys.Add("rem", "", true, koWholeWords, 0, 8, 0, clNoColor, clNoColor);
  }
  TRtMemoModel memo;
};

TEST_F(StartStopTest, RegionsOpenAndCloseWithinAParagraph) {
  memo.SetText("a (* b *) c REM x");
  // The "(*" region runs from 2 to 9, just past "*)". The "rem" region starts at 12 and runs to
  // the paragraph's end, so it needs no closing run.
  EXPECT_TRUE(ApplyStartStopPass(memo, 0, 0));
  // "REM" matches without case and as a whole word; its region ends with the paragraph.
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), (R{{2, 7, true}, {9, 0, false}, {12, 8, true}}));
  EXPECT_TRUE(memo.Paragraphs.Par(0).Flags & pfKeysMarked);
  memo.SetText("premium");
  ApplyStartStopPass(memo, 0, 0);
  // Inside "premium", "rem" is not a whole word, so no region opens.
  EXPECT_EQ(memo.Paragraphs.Par(0).RunCount(), 0);
}

TEST_F(StartStopTest, OpenRegionContinuesIntoLaterParagraphs) {
  memo.SetText("x (* y\r\nmiddle\r\nz *) w\r\nafter");
  ApplyStartStopPass(memo, 0, 0);
  const TParagraphsList& l = memo.Paragraphs;
  // The pass hands the open region to the next paragraph only; the
  // background formatter carries it on from there.
  EXPECT_EQ(l.Par(1).Attributes().Value, 7);
  EXPECT_FALSE(l.Par(1).Flags & pfKeysMarked);
  EXPECT_FALSE(l.Par(2).Attributes().Carries());
  // The scan window covers paragraph 1, so the next FormatStep starts there.
  EXPECT_LE(l.FirstToScan, 1);
  EXPECT_GE(l.LastToScan, 1);
  for (int guard = 0; guard < 10 && !memo.FormatStep(0, 1).Done; ++guard) {
  }
  EXPECT_FALSE(memo.FormatPending());
  EXPECT_EQ(Runs(l.Par(0)), (R{{2, 7, true}}));
  EXPECT_EQ(l.Par(1).Attributes().Value, 7);
  EXPECT_EQ(l.Par(2).Attributes().Value, 7);
  // "z *) w" closes the region at 4, right after "*)".
  EXPECT_EQ(Runs(l.Par(2)), (R{{4, 0, false}}));
  EXPECT_FALSE(l.Par(3).Attributes().Carries());
  TRtNavigator nav(&memo);
  nav.SetPosition(l.Par(1).Start + 2);
  EXPECT_EQ(nav.CurrentAttributes().Value, 7);

  // Closing the region early takes the later paragraphs out of it again.
  memo.ReplaceText(l.Par(0).Start + 6, l.Par(0).Start + 6, " *)");
  ApplyStartStopPass(memo, 0, 0);
  EXPECT_FALSE(l.Par(1).Attributes().Carries());
  EXPECT_FALSE(l.Par(1).Flags & pfLayoutOk);
}

TEST_F(StartStopTest, RepeatedPassesAreStable) {
  memo.SetText("(* a *) (* b\r\nc *)");
  // The same two paragraphs are passed twice; the second pass must leave the runs exactly as the
  // first.
  ApplyStartStopPass(memo, 0, 1);
  const auto first = Runs(memo.Paragraphs.Par(0));
  const auto second = Runs(memo.Paragraphs.Par(1));
  ApplyStartStopPass(memo, 0, 1);
  EXPECT_EQ(Runs(memo.Paragraphs.Par(0)), first);
  EXPECT_EQ(Runs(memo.Paragraphs.Par(1)), second);
}

}  // namespace
