/*
 * Tests how the memo scrolls: wheel steps, a scroll unit that keeps scroll bar positions in 16-bit
 * range, immediate and animated ScrollTo, Page Down and Ctrl+End, and horizontal scrolling when
 * the caret passes the right edge. ManyLines builds n one-character paragraphs. Wheel sends a
 * wheel event at a fixed point inside the memo and pumps messages so it is handled before the
 * checks.
 */
#include "memo_control.h"
#include "platform/ws/scrollbar.h"

namespace {

std::string ManyLines(Integer n) {
  std::string s;
  s.reserve(static_cast<size_t>(n) * 3);
  // No break comes before the first "x", so the result has n paragraphs and no trailing empty one;
  // three bytes each covers the CRLF plus "x".
  for (Integer i = 0; i < n; ++i) s += i ? "\r\nx" : "x";
  return s;
}

class MemoScrollTest : public MemoTest {
 protected:
  void Wheel(Integer delta) {
    // The point (50, 50) in the memo is converted to form coordinates, because the input is sent
    // to the form's window.
    const POINT c = form_->ScreenToClient(memo_->ClientToScreen(POINT{50, 50}));
    InputMouseWheel(form_->Handle(), c, delta);
    Pump();
  }
};

TEST_F(MemoScrollTest, WheelMovesWholeNotchesOfThreeLines) {
  memo_->SetMouseWheelFactor(3);
  Load(ManyLines(200));
  memo_->ScrollToLine(20);
  EXPECT_EQ(memo_->TopLine(), 20);
  // One notch of 120 at factor 3 moves three lines, 20 to 17; two half notches of -60 each move
  // 1.5 lines, 17 to 18 and then 18 to 20, because the half line left over from the first is kept.
  Wheel(120);
  EXPECT_EQ(memo_->TopLine(), 17);
  Wheel(-60);
  EXPECT_EQ(memo_->TopLine(), 18);  // one and a half lines: one now, the rest kept
  Wheel(-60);
  EXPECT_EQ(memo_->TopLine(), 20);
  Wheel(-120);
  EXPECT_EQ(memo_->TopLine(), 23);
}

TEST_F(MemoScrollTest, ScrollUnitKeepsPositionsBelow32768) {
  memo_->SetLineHeight(20);
  Load(ManyLines(100000));
  EXPECT_EQ(memo_->LineCount(), 100000);
  // 100000 lines of 20 pixels make 2,000,000 pixels; 2,000,000 / 62 is 32258, below 32768.
  EXPECT_EQ(memo_->VScrollUnit(), 62);
  SCROLLINFO si;
  si.fMask = SIF_RANGE;
  ASSERT_TRUE(GetScrollInfo(memo_->Handle(), SB_VERT, &si));
  EXPECT_EQ(si.nMax, 32258);
  // The thumb position times the unit is the pixel offset.
  memo_->Perform(WM_VSCROLL, static_cast<WPARAM>(SB_THUMBTRACK | (1000 << 16)), 0);
  EXPECT_EQ(memo_->TopPixel(), 62000);
}

TEST_F(MemoScrollTest, ScrollTimeZeroScrollsInOneStep) {
  Load(ManyLines(200));
  Integer vscrolls = 0;
  memo_->OnVScroll = [&](TObject*) { ++vscrolls; };
  for (const Integer time : {0, 300}) {
    SCOPED_TRACE(time);
    memo_->ScrollTo(0, 0, 0);
    vscrolls = 0;
    const Int64 before = MonotonicMs();
    memo_->ScrollTo(50 * memo_->LineHeight(), 0, time);
    EXPECT_EQ(memo_->TopLine(), 50);
    EXPECT_EQ(vscrolls, 1);
    // An animated scroll takes time (the test clock moves as it waits).
    if (time == 0) {
      EXPECT_EQ(MonotonicMs(), before);
    } else {
      EXPECT_GT(MonotonicMs(), before);
    }
  }
}

TEST_F(MemoScrollTest, PageDownMovesTheCaretAndTheView) {
  Load(ManyLines(200));
  const Integer V = memo_->VisibleLines();
  Press(VK_NEXT);
  // Page Down from the top moves both the caret line and the top line by V - 1.
  EXPECT_EQ(memo_->CurrentLine(), V - 1);
  EXPECT_EQ(memo_->TopLine(), V - 1);
  Press(VK_END, ssCtrl);
  EXPECT_EQ(memo_->CurrentLine(), 199);
  const POINT caret = memo_->CaretPoint();
  EXPECT_GE(caret.y, 0);
  // After Ctrl+End the caret's whole line lies inside the client area.
  EXPECT_LT(caret.y + memo_->LineHeight(), memo_->ClientHeight() + 1);
}

TEST_F(MemoScrollTest, CaretBeyondTheRightEdgeScrollsFiveSpaces) {
  memo_->SetWordWrap(false);
  memo_->SetScrollBars(ssBoth);
  Load(std::string(200, 'm'));
  memo_->SetSelStart(0);
  const Integer w5 = 5 * memo_->SpaceWidth();
  // Walk right until the view moves, then check it moved by whole steps.
  for (Integer i = 0; i < 200 && memo_->LeftPixel() == 0; ++i) Press(VK_RIGHT);
  EXPECT_GT(memo_->LeftPixel(), 0);
  EXPECT_EQ(memo_->LeftPixel() % w5, 0);
  EXPECT_LT(memo_->CaretPoint().x, memo_->ClientWidth());
}

}  // namespace
