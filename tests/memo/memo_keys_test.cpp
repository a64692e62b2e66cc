#include "memo_control.h"
#include "platform/gui/clipbrd.h"
#include "platform/gui/menus.h"

namespace {

TEST_F(MemoTest, NewMemoIsOneEmptyParagraph) {
  EXPECT_EQ(memo_->ParagraphCount(), 1);
  EXPECT_EQ(memo_->Text(), "");
  EXPECT_FALSE(memo_->CanUndo());
  EXPECT_EQ(memo_->Version(), "v6.1c Standard edition");
  memo_->SetLineHeight(70000);
  EXPECT_EQ(memo_->LineHeight(), 65535);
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
  Press(VK_BACK);
  Press(VK_LEFT);
  Press(VK_DELETE);
  EXPECT_EQ(memo_->Text(), "hel");
  Press(VK_RETURN, 0, '\r');
  EXPECT_EQ(memo_->Text(), "hel\r\n");
}

// The character a hot key also makes (Ctrl+I is a tab) is not typed.
TEST_F(MemoTest, StyleHotKeysTypeNothingElse) {
  for (const bool staticFormat : {false, true}) {
    SCOPED_TRACE(staticFormat);
    memo_->SetStaticFormat(staticFormat);
    memo_->Clear();
    Press('I', ssCtrl);
    Press('B', ssCtrl);
    EXPECT_EQ(memo_->Text(), staticFormat ? "\x01\x02\x02\x01" : "");
  }
}

TEST_F(MemoTest, BoldToggleWrapsTheSelectionAndKeepsItSelected) {
  memo_->SetStaticFormat(true);
  Type("abc");
  Press(VK_HOME, ssShift);
  Press('B', ssCtrl);
  EXPECT_EQ(memo_->Text(), "\x02" "abc\x02");
  EXPECT_EQ(memo_->SelText(), "\x02" "abc\x02");
  // A second toggle takes the pair off again; "abc" stays selected.
  Press('B', ssCtrl);
  EXPECT_EQ(memo_->Text(), "abc");
  EXPECT_EQ(memo_->SelText(), "abc");
}

// Without a selection the toggle leaves the caret between its two codes;
// toggling again there takes the pair away: all four codes go.
TEST_F(MemoTest, BoldToggleTwiceAtTheCaretLeavesNoCodes) {
  memo_->SetStaticFormat(true);
  Type("xy");
  Press(VK_LEFT);
  Press('B', ssCtrl);
  EXPECT_EQ(memo_->Text(), "x\x02\x02y");
  EXPECT_EQ(memo_->SelStart(), 2);
  Press('B', ssCtrl);
  EXPECT_EQ(memo_->Text(), "xy");
  EXPECT_EQ(memo_->SelStart(), 1);
}

TEST_F(MemoTest, AutoIndentCopiesTheLeadingBlanks) {
  memo_->SetOptions(memo_->Options() | Opt(pmoAutoIndent));
  Load("\t\tfoo");
  Press(VK_END, ssCtrl);
  Press(VK_RETURN, 0, '\r');
  EXPECT_EQ(memo_->Text(), "\t\tfoo\r\n\t\t");
}

TEST_F(MemoTest, ShiftDeleteWithoutSelectionOnlySelects) {
  Load("ab\r\ncd");
  memo_->SetSelStart(4);  // start of "cd"
  Press(VK_DELETE, ssShift);
  EXPECT_EQ(memo_->Text(), "ab\r\ncd");
  EXPECT_EQ(memo_->SelText(), "\r\n");
  memo_->SetSelStart(5);
  Press(VK_DELETE, ssShift);
  EXPECT_EQ(memo_->SelText(), "c");
}

TEST_F(MemoTest, ArrowsAndShiftSelect) {
  Load("one two\r\nthree");
  Press(VK_RIGHT, ssCtrl);
  EXPECT_EQ(memo_->SelStart(), 4);
  Press(VK_RIGHT, ssShift);
  Press(VK_RIGHT, ssShift);
  EXPECT_EQ(memo_->SelText(), "tw");
  Press(VK_DOWN);
  EXPECT_EQ(memo_->CurrentParagraph(), 1);
  Press(VK_LEFT, ssCtrl);
  EXPECT_EQ(memo_->SelStart(), 9);
  Press(VK_LEFT);  // over the paragraph break in one step
  EXPECT_EQ(memo_->SelStart(), 7);
  Press(VK_END, ssCtrl | ssShift);
  EXPECT_EQ(memo_->SelText(), "\r\nthree");
}

// Up and Down go one display line at a time from anywhere on a line,
// including the end of a wrapped line, where End leaves the caret.
TEST_F(MemoTest, UpAndDownMoveOneWrappedLineFromTheLineEnd) {
  memo_->SetWordWrap(true);
  std::string text;
  for (int i = 0; i < 60; ++i) text += "word" + std::to_string(i) + " ";
  Load(text);
  ASSERT_GT(memo_->LineCount(), 6);
  Press(VK_END);
  ASSERT_EQ(memo_->CurrentLine(), 0);
  for (Integer line = 1; line <= 4; ++line) {
    Press(VK_DOWN);
    EXPECT_EQ(memo_->CurrentLine(), line);
  }
  for (Integer line = 3; line >= 0; --line) {
    Press(VK_UP);
    EXPECT_EQ(memo_->CurrentLine(), line);
  }
  // Down from a line's end stops at the next line's end, before its blank.
  Press(VK_DOWN);
  EXPECT_EQ(text[static_cast<size_t>(memo_->SelStart())], ' ');
}

TEST_F(MemoTest, ReadOnlyRefusesEveryEdit) {
  Load("text");
  memo_->SelectAll();
  memo_->CopyToClipboard();
  memo_->SetReadOnly(true);
  Type("x");
  Press(VK_DELETE);
  Press('X', ssCtrl, 24);
  Press('V', ssCtrl, 22);
  memo_->CutToClipboard();
  memo_->PasteFromClipboard();
  memo_->SetSelStart(0);
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "text");
  TPopupMenu* menu = memo_->PrepareDefaultMenu();
  ASSERT_NE(menu, nullptr);
  memo_->SelectAll();
  menu = memo_->PrepareDefaultMenu();
  EXPECT_FALSE(menu->Items()->Items(0)->Enabled());  // Undo
  EXPECT_FALSE(menu->Items()->Items(3)->Enabled());  // Cut
  EXPECT_TRUE(menu->Items()->Items(4)->Enabled());   // Copy
  EXPECT_FALSE(menu->Items()->Items(5)->Enabled());  // Paste
}

TEST_F(MemoTest, CheckConsistencyFindsABrokenStore) {
  Load("a\r\nb");
  EXPECT_NO_THROW(memo_->CheckConsistency());
  memo_->Paragraphs().Par(1).Start += 1;
  try {
    memo_->CheckConsistency();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Error 2 in v6.1c Standard edition");
  }
  memo_->Paragraphs().Par(1).Start -= 1;
}

}  // namespace

namespace {

// A key handler may free the memo (the page closes); nothing of it is
// touched afterwards.
TEST_F(MemoTest, KeyHandlerMayFreeTheMemo) {
  memo_->OnKeyDown = [this](TObject*, Word& key, TShiftState) {
    if (key == VK_ESCAPE) {
      // The handler itself goes with the memo: nothing of it is used after.
      TRtMemo* m = memo_;
      memo_ = nullptr;
      delete m;
    }
  };
  Press(VK_ESCAPE);
  EXPECT_EQ(memo_, nullptr);
  Pump();
}

struct HookLog : TRtMemoListener {
  std::vector<std::pair<Integer, UINT>> seen;
  void MemoNotify(TRtMemo& memo, Integer mask) override { seen.emplace_back(mask, memo.CurrentMessage().Msg); }
};

TEST_F(MemoTest, MessageHooksHearEachMessageBeforeAndAfter) {
  HookLog hook;
  memo_->AddMessageHook(&hook);
  memo_->Perform(WM_COPY, 0, 0);
  memo_->RemoveMessageHook(&hook);
  ASSERT_EQ(hook.seen.size(), 2u);
  EXPECT_EQ(hook.seen[0], (std::pair<Integer, UINT>{nmBeforeMessage, WM_COPY}));
  EXPECT_EQ(hook.seen[1], (std::pair<Integer, UINT>{nmAfterMessage, WM_COPY}));
}

}  // namespace

namespace {

TEST_F(MemoTest, InsertKeyTogglesOverwrite) {
  Integer styleChanges = 0;
  Load("abcd");
  memo_->OnStyleChange = [&](TObject*) { ++styleChanges; };
  Press(VK_INSERT);
  EXPECT_TRUE(memo_->Overwrite());
  EXPECT_GE(styleChanges, 1);
  Type("XY");
  EXPECT_EQ(memo_->Text(), "XYcd");
  Press(VK_END);
  Type("Z");  // at the paragraph end overwriting appends
  EXPECT_EQ(memo_->Text(), "XYcdZ");
  Press(VK_INSERT);
  EXPECT_FALSE(memo_->Overwrite());
  Press(VK_HOME);
  Type("_");
  EXPECT_EQ(memo_->Text(), "_XYcdZ");
}

TEST_F(MemoTest, SpaceAtTheEndCanStayVirtual) {
  memo_->SetWordWrap(false);
  memo_->SetOptions(memo_->Options() | Opt(pmoDiscardTrailingSpaces) | Opt(pmoKeepColumnPos));
  Load("ab");
  Press(VK_END);
  Type(" ");
  EXPECT_EQ(memo_->Text(), "ab");
  EXPECT_EQ(memo_->VirtualColumns(), 1);
  EXPECT_EQ(memo_->CaretColumn(), 3);
}

}  // namespace

namespace {

// Persistent blocks: the caret moves on its own and typing happens at the
// caret, the block staying where it is (moved along by the edit).
TEST_F(MemoTest, PersistentBlockStaysWhileTheCaretMoves) {
  memo_->SetOptions(memo_->Options() | Opt(pmoPersistentBlocks) | Opt(pmoNoOverwriteBlocks));
  Load("one two three\r\nfour");
  memo_->SetSelStart(4);
  memo_->SetSelLength(3);  // "two"
  for (const Word k : {VK_LEFT, VK_RIGHT, VK_HOME, VK_END, VK_DOWN, VK_UP}) {
    Press(k);
    EXPECT_EQ(memo_->SelText(), "two") << k;
  }
  Press(VK_HOME);
  Type("X");
  EXPECT_EQ(memo_->Text(), "Xone two three\r\nfour");
  EXPECT_EQ(memo_->SelText(), "two");
  EXPECT_EQ(memo_->SelStart(), 1);
}

}  // namespace
