/*
 * Tests selection and editing through the memo's public interface. It covers how SetSelLength
 * clamps and keeps the caret, how replacing text moves separate navigators, how the paragraph list
 * grows, how column blocks behave, how update locks batch OnChange, loading empty text, immediate
 * and background layout, break kind detection and the static format. It also covers keyword
 * attributes on typed text and edits made through the Lines view. Each test loads text through the
 * fixture and checks Text, the selection or the events it counted.
 */
#include "memo_control.h"

namespace {

TEST_F(MemoTest, SelLengthKeepsTheCaretWhereItIs) {
  Load("abcdefgh");
  struct Case {
    Integer start, length;
    Integer selStart, selLength;
    std::string text;
  };
  const Case cases[] = {
      {3, -5, 3, -3, "abc"},  // clamped at the text start; caret at 3
      {3, 2, 3, 2, "de"},
      {6, 10, 6, 2, "gh"},    // clamped at the text end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    memo_->SetSelStart(c.start);
    memo_->SetSelLength(c.length);
    EXPECT_EQ(memo_->SelStart(), c.selStart);
    EXPECT_EQ(memo_->SelLength(), c.selLength);
    EXPECT_EQ(memo_->SelText(), c.text);
  }
}

TEST_F(MemoTest, ReplaceMovesTheNavigatorsAround) {
  Load("one two three");
  // The three navigators sit inside "two" (5), inside "three" (10) and inside "one" (1).
  TRtNavigator inside(&memo_->Model()), after(&memo_->Model()), before(&memo_->Model());
  inside.SetPosition(5);
  after.SetPosition(10);
  before.SetPosition(1);
  memo_->SetSelStart(4);
  memo_->SetSelLength(3);  // "two"
  // Three characters are replaced by four, so later positions move by one, 10 to 11, and the caret
  // ends after the new text at 4 + 4 = 8.
  memo_->SetSelTextBuf("2\r\n2");
  EXPECT_EQ(memo_->Text(), "one 2\r\n2 three");
  EXPECT_EQ(inside.Position(), 4);  // to the start of the new text
  EXPECT_EQ(after.Position(), 10 + 1);
  EXPECT_EQ(before.Position(), 1);
  EXPECT_EQ(memo_->SelStart(), 8);
  EXPECT_EQ(memo_->SelLength(), 0);
}

TEST_F(MemoTest, SettingALaterParagraphAppendsEmptyOnes) {
  Load("a\r\nb\r\nc");
  memo_->SetSelStart(0);
  // With 3 paragraphs, index 10 makes paragraphs 3 to 9 empty and puts "k" in 10, 11 in all; the
  // caret at 0 stays.
  memo_->SetParagraphText(10, "k");
  ASSERT_EQ(memo_->ParagraphCount(), 11);
  for (Integer i = 3; i < 10; ++i) EXPECT_EQ(memo_->ParagraphText(i), "") << i;
  EXPECT_EQ(memo_->ParagraphText(10), "k");
  EXPECT_EQ(memo_->SelStart(), 0);
  // Before the caret's paragraph the caret moves with the change.
  memo_->CaretToParagraph(2);
  // Paragraph 0 grows from "a" to "alpha", and the caret follows the start of paragraph 2 by those
  // four characters.
  memo_->SetParagraphText(0, "alpha");
  EXPECT_EQ(memo_->SelStart(), memo_->Paragraphs().Par(2).Start);
}

TEST_F(MemoTest, ColumnBlockOverShortParagraphsGivesEmptyRows) {
  memo_->SetWordWrap(false);
  Load("abcdef\r\na\r\n\r\nabcdef");
  memo_->SelectColumnBlock(2, 0, 3, 4);
  // Every row ends with CRLF, the last one too; the short paragraphs "a" and "" give empty rows.
  EXPECT_EQ(memo_->SelText(), "cd\r\n\r\n\r\ncd\r\n");
  // Typing replaces the block's rows, then inserts at its start.
  memo_->SetSelTextBuf("");
  // Only the two long rows lose "cd"; the short ones are left as they were.
  EXPECT_EQ(memo_->Text(), "abef\r\na\r\n\r\nabef");
  // With word wrap there are no column blocks.
  memo_->SetWordWrap(true);
  memo_->SelectColumnBlock(0, 0, 1, 1);
  EXPECT_FALSE(memo_->ColumnBlock());
}

TEST_F(MemoTest, EditsInsideAnUpdateFireOneChange) {
  Integer changes = 0;
  memo_->OnChange = [&](TObject*) { ++changes; };
  memo_->BeginUpdate();
  for (int i = 0; i < 10; ++i) memo_->SetSelText("x");
  EXPECT_EQ(changes, 0);
  memo_->EndUpdate();
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(memo_->Text(), "xxxxxxxxxx");
  // An extra EndUpdate leaves the lock at 0, not below it, so the next edit fires OnChange at
  // once.
  memo_->EndUpdate();  // without BeginUpdate
  EXPECT_EQ(memo_->UpdateLock(), 0);
  memo_->SetSelText("y");
  EXPECT_EQ(changes, 2);
}

TEST_F(MemoTest, LoadingAnEmptyStreamReportsAnEmptyText) {
  Integer changes = 0;
  Integer parseFrom = -1, parseTo = -1;
  memo_->OnChange = [&](TObject*) { ++changes; };
  memo_->OnParse = [&](TObject*, Integer a, Integer b) {
    parseFrom = a;
    parseTo = b;
  };
  Load("");
  // Even an empty load leaves one paragraph; OnParse reports the range 0 to 0, one change fires,
  // and there is nothing to undo.
  EXPECT_EQ(memo_->ParagraphCount(), 1);
  EXPECT_EQ(parseFrom, 0);
  EXPECT_EQ(parseTo, 0);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(memo_->CanUndo());
  memo_->Undo();  // nothing to undo after a load
  EXPECT_EQ(memo_->Text(), "");
}

TEST_F(MemoTest, ImmediateModeLaysOutEverythingOnLoad) {
  std::string text;
  for (int i = 0; i < 500; ++i) text += "a line of the memo that wraps in a narrow window, since it is longer than the window is wide\r\n";
  Load(text);
  for (Integer i = 0; i < memo_->ParagraphCount(); ++i)
    ASSERT_TRUE(memo_->Paragraphs().Par(i).Flags & pfLayoutOk) << i;
  EXPECT_GT(memo_->LineCount(), memo_->ParagraphCount());
  EXPECT_TRUE(memo_->FormatStep());
}

TEST_F(MemoTest, BackgroundModeFinishesInTimerSlices) {
  memo_->SetUpdateMode(umBackground);
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "a line of the memo that wraps in a narrow window, since it is longer than the window is wide\r\n";
  Integer progress = 0;
  memo_->OnProgress = [&](TObject*) { ++progress; };
  Load(text);
  // Each round moves the test clock by 30 ms and pumps so the layout timer can run, up to 2000
  // rounds or until nothing is pending.
  for (int i = 0; i < 2000 && memo_->Model().FormatPending(); ++i) {
    clock_.Advance(30);
    Pump();
  }
  EXPECT_FALSE(memo_->Model().FormatPending());
  EXPECT_GT(progress, 0);
  EXPECT_NO_THROW(memo_->CheckConsistency());
  // The trailing CRLF makes 3001 paragraphs, and wrapping must add lines beyond that.
  EXPECT_GT(memo_->LineCount(), 3001);
}

TEST_F(MemoTest, AutoLineBreakTakesTheBreakKindFromTheLoad) {
  memo_->SetOptions(memo_->Options() | Opt(pmoAutoLineBreak));
  Load("a\nb\n");
  // LF-only input sets the break kind to pbLF, and saving keeps LF.
  EXPECT_EQ(memo_->LineBreak(), pbLF);
  EXPECT_EQ(Saved(), "a\nb\n");
}

TEST_F(MemoTest, StaticFormatSwitchRoundTripsTheText) {
  Load("x\x02y\x02\x02z");
  memo_->SetStaticFormat(true);  // the save cleans the redundant pair
  // Both marks between "y" and "z" go, leaving only the mark before "y".
  EXPECT_EQ(memo_->Text(), "x\x02yz");
}

}  // namespace

namespace {

// Typing completes a keyword: the edited paragraph is scanned again.
TEST_F(MemoTest, TypedKeywordGetsItsAttributes) {
  memo_->Keywords().AddKeyword("blue", 0, 0, 7, 0, 0xFF0000, clNoColor);
  memo_->SetApplyKeyWords(true);
  // True only when the attributes at pos carry the value 7 given to "blue".
  const auto carriesAt = [this](Integer pos) {
    TRtNavigator n(&memo_->Model());
    n.SetPosition(pos);
    const TRtAttributes a = n.CurrentAttributes();
    return a.Carries() && a.Value == 7;
  };
  Type("a blu");
  // "blu" is not yet the keyword; once "e sky" is typed, position 3 in "blue" carries it and
  // position 8 in "sky" does not.
  EXPECT_FALSE(carriesAt(3));
  Type("e sky");
  EXPECT_TRUE(carriesAt(3));
  EXPECT_FALSE(carriesAt(8));
  memo_->SetSelStart(5);
  Press(VK_BACK);  // "a ble sky"
  EXPECT_FALSE(carriesAt(3));
}

}  // namespace

namespace {

// Changes made through the Lines view reach the control: laid out, shown
// and reported.
TEST_F(MemoTest, LinesViewEditsShowInTheControl) {
  Integer changes = 0;
  memo_->OnChange = [&](TObject*) { ++changes; };
  Type("typed");
  // Each Add appends a paragraph with no trailing break, giving three lines in all.
  memo_->Lines()->Add("second");
  memo_->Lines()->Add("third");
  EXPECT_EQ(memo_->Text(), "typed\r\nsecond\r\nthird");
  EXPECT_EQ(memo_->LineCount(), 3);
  EXPECT_GE(changes, 3);
  EXPECT_NO_THROW(memo_->CheckConsistency());
  TStringList other;
  other.Add("fresh");
  // Assign replaces the whole text, which then ends with CRLF; it leaves nothing to undo and puts
  // the caret at 0.
  memo_->Lines()->Assign(&other);
  EXPECT_EQ(memo_->Text(), "fresh\r\n");
  EXPECT_FALSE(memo_->CanUndo());
  EXPECT_EQ(memo_->SelStart(), 0);
  // With the caret at 0, typing puts the character before "fresh".
  Type("x");
  EXPECT_EQ(memo_->Text(), "xfresh\r\n");
}

}  // namespace
