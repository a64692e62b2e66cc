#include "memo_control.h"

namespace {

TEST_F(MemoTest, NewMemoIsOneEmptyParagraph) {
  EXPECT_EQ(memo_->ParagraphCount(), 1);
  EXPECT_EQ(memo_->Text(), "");
  EXPECT_FALSE(memo_->CanUndo());
  EXPECT_EQ(memo_->Version(), "v6.1c Standard edition");
}

TEST_F(MemoTest, HotKeysInsertPageBreakAndTab) {
  Press('P', ssCtrl);
  EXPECT_EQ(Saved(), "\r\n\x10\r\n");
  memo_->Clear();
  Press('T', ssCtrl);
  EXPECT_EQ(Saved(), "\t");
}

TEST_F(MemoTest, TypingGoesThroughTheKeyboard) {
  Type("hello");
  EXPECT_EQ(memo_->Text(), "hello");
  EXPECT_EQ(memo_->SelStart(), 5);
}

}  // namespace
