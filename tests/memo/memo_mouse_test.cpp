#include "memo_control.h"
#include "platform/gui/clipbrd.h"

namespace {

class MemoMouseTest : public MemoTest {
 protected:
  // The client point in the middle of the character at `pos`.
  POINT At(Integer pos) {
    TRtNavigator n(&memo_->Model());
    n.SetPosition(pos);
    const Integer x = n.ColumnToX() + std::max(n.CharWidth() / 2 - 1, 0);
    return POINT{x, n.GlobalLine() * memo_->LineHeight() - memo_->TopPixel() + memo_->LineHeight() / 2};
  }
  POINT ToForm(POINT p) { return form_->ScreenToClient(memo_->ClientToScreen(p)); }
  void Drag(POINT from, POINT to, bool ctrl = false) {
    if (ctrl) InputKey(VK_CONTROL, true);
    InputMouseButton(form_->Handle(), ToForm(from), 0, true);
    InputMouseMove(form_->Handle(), ToForm(POINT{(from.x + to.x) / 2, (from.y + to.y) / 2}));
    InputMouseMove(form_->Handle(), ToForm(to));
    InputMouseButton(form_->Handle(), ToForm(to), 0, false);
    if (ctrl) InputKey(VK_CONTROL, false);
    Pump();
    clock_.Advance(1000);
  }
};

TEST_F(MemoMouseTest, ClickPlacesTheCaretAndShiftClickExtends) {
  Load("hello world");
  ClickMemo(At(4));
  clock_.Advance(1000);
  EXPECT_EQ(memo_->SelStart(), 4);
  const POINT p = At(8);
  InputKey(VK_SHIFT, true);
  ClickMemo(p);
  InputKey(VK_SHIFT, false);
  Pump();
  EXPECT_EQ(memo_->SelText(), "o wo");
}

TEST_F(MemoMouseTest, DragSelectsAndDoubleClickSelectsAWord) {
  Load("hello world");
  Drag(At(0), At(5));
  EXPECT_EQ(memo_->SelText(), "hello");
  ClickMemo(At(8));
  ClickMemo(At(8));
  EXPECT_EQ(memo_->SelText(), "world");
}

TEST_F(MemoMouseTest, AMemoDraggedAsAControlStopsSelectingWhenTheDragStarts) {
  Load("hello world");
  memo_->SetDragMode(dmAutomatic);
  InputMouseButton(form_->Handle(), ToForm(At(0)), 0, true);
  Pump();
  InputMouseMove(form_->Handle(), ToForm(At(5)));
  Pump();
  EXPECT_TRUE(memo_->Dragging());
  InputMouseButton(form_->Handle(), ToForm(At(5)), 0, false);
  Pump();
  EXPECT_FALSE(memo_->Dragging());
  const Integer start = memo_->SelStart(), length = memo_->SelLength();
  // The mouse moving on without a button selects nothing more.
  InputMouseMove(form_->Handle(), ToForm(At(9)));
  Pump();
  EXPECT_EQ(memo_->SelStart(), start);
  EXPECT_EQ(memo_->SelLength(), length);
}

// A click in the left margin selects the display line with its break,
// except on the last paragraph, which has none.
TEST_F(MemoMouseTest, MarginClickSelectsWholeLines) {
  Load("first\r\nsecond");
  for (const auto& [line, want] : {std::pair{0, "first\r\n"}, std::pair{1, "second"}}) {
    SCOPED_TRACE(line);
    ClickMemo(POINT{2, line * memo_->LineHeight() + 2});
    clock_.Advance(1000);
    EXPECT_EQ(memo_->SelText(), want);
  }
}

TEST_F(MemoMouseTest, DragAndDropMovesAndUndoesInOneStep) {
  Load("one two three");
  memo_->SetSelStart(4);
  memo_->SetSelLength(4);  // "two "
  Drag(At(5), At(13));
  EXPECT_EQ(memo_->Text(), "one threetwo ");
  EXPECT_EQ(memo_->SelText(), "two ");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "one two three");

  // With Ctrl the text is copied; Undo takes only the copy away.
  memo_->SetSelStart(0);
  memo_->SetSelLength(3);
  Drag(At(1), At(12), true);
  EXPECT_EQ(memo_->Text(), "one two threonee");
  memo_->Undo();
  EXPECT_EQ(memo_->Text(), "one two three");

  // Dropped inside the selection: only the caret moves.
  memo_->SetSelStart(4);
  memo_->SetSelLength(3);
  Drag(At(5), At(6));
  EXPECT_EQ(memo_->Text(), "one two three");
  EXPECT_EQ(memo_->SelLength(), 0);
}

}  // namespace

namespace {

TEST_F(MemoMouseTest, RightClickShowsTheDefaultMenuUnlessTheTextAsks) {
  Load("some text here");
  memo_->SelectAll();
  // Queued before the menu opens; its loop takes the Escape.
  const auto rightClick = [this](POINT at) {
    const POINT p = ToForm(at);
    InputMouseButton(form_->Handle(), p, 1, true);
    InputMouseButton(form_->Handle(), p, 1, false);
    InputKey(VK_ESCAPE, true);
    InputKey(VK_ESCAPE, false);
    Pump();
  };
  rightClick(At(2));
  ASSERT_NE(memo_->DefaultMenu(), nullptr);
  memo_->DefaultMenuCommand(4);  // "&Copy"
  EXPECT_EQ(Clipboard().AsText(), "some text here");

  // A word whose attributes carry a context number answers the click, and
  // no menu opens (so the Escape queued for it reaches the memo).
  memo_->Keywords().AddKeyword("text", 0, 0, 42, 0, clNoColor, clNoColor);
  memo_->SetApplyKeyWords(true);
  Integer context = 0, from = -1, to = -1;
  memo_->OnContext = [&](TObject*, Integer c, Integer a, Integer b) {
    context = c;
    from = a;
    to = b;
  };
  rightClick(At(6));
  EXPECT_EQ(context, 42);
  EXPECT_EQ(from, 5);
  EXPECT_EQ(to, 9);
}

}  // namespace

namespace {

TEST_F(MemoMouseTest, AltDragAndAltShiftArrowsSelectColumnBlocks) {
  memo_->SetWordWrap(false);
  memo_->SetOptions(memo_->Options() | Opt(pmoBlockSelection));
  Load("abcdef\r\nabcdef\r\nabcdef");
  InputKey(VK_MENU, true);
  Drag(At(1), At(2 * 8 + 3));  // column 1 of the first row to column 3 of the third
  InputKey(VK_MENU, false);
  Pump();
  ASSERT_TRUE(memo_->ColumnBlock());
  EXPECT_EQ(memo_->SelText(), "bc\r\nbc\r\nbc\r\n");

  memo_->SetSelStart(1);
  Press(VK_DOWN, ssAlt | ssShift);
  Press(VK_RIGHT, ssAlt | ssShift);
  ASSERT_TRUE(memo_->ColumnBlock());
  EXPECT_EQ(memo_->SelText(), "b\r\nb\r\n");
}

}  // namespace
