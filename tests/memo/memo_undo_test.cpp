#include "memo_control.h"

namespace {

TEST_F(MemoTest, TypingUndoesAndRedoesAsOneRecord) {
  Type("abc");
  EXPECT_EQ(memo_->UndoCount(), 1);
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "");
  EXPECT_TRUE(memo_->CanRedo());
  memo_->Redo();
  EXPECT_EQ(memo_->Text(), "abc");
  // The hot keys do the same.
  Press('Z', ssCtrl);
  EXPECT_EQ(memo_->Text(), "");
  Press('Z', ssCtrl | ssShift);
  EXPECT_EQ(memo_->Text(), "abc");
}

TEST_F(MemoTest, MovingTheCaretBreaksTheGroup) {
  Type("ab");
  Type(" xyz");
  EXPECT_EQ(memo_->UndoCount(), 1);
  memo_->Clear();
  memo_->ClearUndo();
  Type("ab");
  ClickMemo(POINT{12, 4});  // away, near the start
  clock_.Advance(1000);      // not a double click
  ClickMemo(POINT{250, 150});  // below the text: back at its end
  clock_.Advance(1000);
  Type("c");
  EXPECT_EQ(memo_->Text(), "abc");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "ab");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "");
}

TEST_F(MemoTest, LimitsBoundTheHistory) {
  memo_->SetUndoMaxLevel(1);
  for (const char* s : {"a", "b", "c"}) {
    memo_->SetSelStart(0);
    memo_->SetSelText(s);
  }
  EXPECT_EQ(memo_->UndoCount(), 2);

  memo_->SetUndoMaxLevel(1024);
  memo_->ClearUndo();
  memo_->SetUndoMaxSpace(20);
  memo_->SetText("0123456789");
  memo_->ClearUndo();
  memo_->SelectAll();
  memo_->SetSelTextBuf("x");  // a record of 10 + 13 bytes does not fit
  EXPECT_FALSE(memo_->CanUndo());
  EXPECT_EQ(memo_->UndoBytes(), 0);

  memo_->SetUndoMaxLevel(134217727);
  EXPECT_THROW(memo_->SetUndoMaxLevel(134217728), EListError);
  EXPECT_EQ(memo_->UndoMaxLevel(), 134217727);
  try {
    memo_->SetUndoMaxLevel(134217728);
  } catch (const EListError& e) {
    EXPECT_EQ(e.Message(), "Undo set too high");
  }
}

// With the default space of 65536 bytes a cleared text of up to 65523
// characters comes back; one more and it cannot.
TEST_F(MemoTest, ClearUndoesWithinTheSpaceLimit) {
  for (const Integer n : {65523, 65524}) {
    SCOPED_TRACE(n);
    Load(std::string(static_cast<size_t>(n), 'x'));
    EXPECT_FALSE(memo_->CanUndo());  // a load empties the history
    memo_->Clear();
    EXPECT_EQ(memo_->CanUndo(), n == 65523);
    memo_->Undo();
    EXPECT_EQ(memo_->TextLength(), n == 65523 ? n : 0);
  }
}

TEST_F(MemoTest, LinkedRecordsUndoTogether) {
  memo_->SetStaticFormat(true);
  Type("abc");
  memo_->SelectAll();
  memo_->ToggleBold();
  memo_->ToggleBold();  // takes the pair off again through linked deletions
  EXPECT_EQ(memo_->Text(), "abc");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "\x02" "abc\x02");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "abc");
  memo_->Redo();
  memo_->Redo();
  EXPECT_EQ(memo_->Text(), "abc");
}

}  // namespace
