/*
 * Tests the memo control with the clipboard. A column-block copy puts the row text and a
 * registered block-type mark on the clipboard, and it pastes back as a block only while block
 * selection is on. Other tests cover style codes, cutting, and line feeds in pasted text.
 */
#include "memo_control.h"
#include "platform/gui/clipbrd.h"
#include "platform/ws/clipboard.h"

namespace {

// The copy puts "\x02" under this format; the paste looks for it to tell a block.
UINT BlockMark() { return RegisterClipboardFormat("IDE Block Type"); }

TEST_F(MemoTest, ColumnBlockCopiesRowsAndPastesAsABlock) {
  memo_->SetWordWrap(false);
  memo_->SetOptions(memo_->Options() | Opt(pmoBlockSelection));
  Load("abcdef\r\nab\r\nabcdef");
  memo_->SelectColumnBlock(1, 0, 2, 3);
  // The short middle row "ab" gives only "b".
  EXPECT_EQ(memo_->SelText(), "bc\r\nb\r\nbc\r\n");
  memo_->CopyToClipboard();
  EXPECT_EQ(Clipboard().AsText(), "bc\r\nb\r\nbc\r\n");
  ASSERT_TRUE(Clipboard().HasFormat(BlockMark()));
  EXPECT_EQ(Clipboard().GetAsHandle(BlockMark()), "\x02");

  // Pasted at the start of the second row: one row per paragraph, the last
  // one appended.
  memo_->CaretToParagraph(1);
  memo_->PasteFromClipboard();
  EXPECT_EQ(memo_->Text(), "abcdef\r\nbcab\r\nbabcdef\r\nbc");

  // Without block selection the same clipboard pastes as a stream.
  Load("xy");
  memo_->SetOptions(memo_->Options() & ~Opt(pmoBlockSelection));
  memo_->SetSelStart(1);
  memo_->PasteFromClipboard();
  EXPECT_EQ(memo_->Text(), "xbc\r\nb\r\nbc\r\ny");
}

TEST_F(MemoTest, PlainClipboardDropsStyleCodes) {
  memo_->SetStaticFormat(true);
  Load("\x02" "abc\x02");
  memo_->SelectAll();
  memo_->CopyToClipboard();
  EXPECT_EQ(Clipboard().AsText(), "\x02" "abc\x02");
  memo_->SetOptions(memo_->Options() | Opt(pmoPlainClipboard));
  memo_->CopyToClipboard();
  // With pmoPlainClipboard the "\x02" codes are left out of the copy.
  EXPECT_EQ(Clipboard().AsText(), "abc");
}

TEST_F(MemoTest, CutWithoutSelectionChangesNothing) {
  Clipboard().SetAsText("keep");
  Load("text");
  memo_->SetSelStart(2);
  memo_->CutToClipboard();
  // 24 is the character Ctrl+X produces.
  Press('X', ssCtrl, 24);
  EXPECT_EQ(memo_->Text(), "text");
  EXPECT_EQ(Clipboard().AsText(), "keep");
  // With a selection: copied and gone, undone in one step.
  memo_->SetSelLength(2);
  Press('X', ssCtrl, 24);
  EXPECT_EQ(memo_->Text(), "te");
  EXPECT_EQ(Clipboard().AsText(), "xt");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "text");
}

TEST_F(MemoTest, PastedLineFeedsBreakParagraphs) {
  Clipboard().SetAsText("one\ntwo");
  Press('V', ssCtrl, 22);
  EXPECT_EQ(memo_->ParagraphCount(), 2);
  EXPECT_EQ(Saved(), "one\r\ntwo");
}

}  // namespace
