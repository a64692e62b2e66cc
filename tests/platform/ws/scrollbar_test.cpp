/*
 * Exercises the vertical scroll bar of a top-level window. The fixture opens a 200 x 100 window
 * with WS_VSCROLL. SetRange sets range, page and position in one SetScrollInfo call and keeps the
 * clamped position it returns. Scrolls reduces the message log to the (code, position) pairs of
 * each WM_VSCROLL. The tests check when the bar appears and how it narrows the client area, how
 * positions are clamped, which codes clicks on the arrows, track and thumb send, and that
 * ShowScrollBar forces the bar.
 */
#include "platform/ws/scrollbar.h"

#include "tests/platform/ws/guitest.h"

namespace {

class ScrollBarTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    top = Top(200, 100, WS_OVERLAPPED | WS_VISIBLE | WS_VSCROLL);
    // Handles the creation messages, so each test starts from a quiet log.
    Pump();
  }
  // The minimum is always 0. lastPos receives SetScrollInfo's return value, which is the position
  // after clamping.
  void SetRange(Integer max, UINT page, Integer pos) {
    SCROLLINFO si;
    si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
    si.nMin = 0;
    si.nMax = max;
    si.nPage = page;
    si.nPos = pos;
    lastPos = SetScrollInfo(top, SB_VERT, &si, true);
  }
  std::vector<std::pair<Word, Word>> Scrolls() {
    std::vector<std::pair<Word, Word>> out;
    // The low word is the scroll code and the high word the thumb position. The expected position
    // is 0 for the line and page codes.
    for (const TRec& r : Records(top, WM_VSCROLL)) out.push_back({LOWORD(r.wParam), HIWORD(r.wParam)});
    return out;
  }
  HWND top = 0;
  Integer lastPos = 0;
};

TEST_F(ScrollBarTest, ShownAsTheRangeNeedsAndClientFollows) {
  RECT r;
  GetClientRect(top, &r);
  EXPECT_EQ(r.right, 200);
  EXPECT_FALSE(IsScrollBarShown(top, SB_VERT));
  Log().clear();
  SetRange(99, 10, 95);
  // With max 99 and page 10, the greatest position is 99 - 10 + 1 = 90, so the requested 95 is
  // pulled back.
  EXPECT_EQ(lastPos, 90);  // max - page + 1
  EXPECT_TRUE(IsScrollBarShown(top, SB_VERT));
  GetClientRect(top, &r);
  // The shown bar takes 16 pixels: 200 - 16 = 184. Exactly one WM_SIZE reports the new width.
  EXPECT_EQ(r.right, 184);
  auto sizes = Records(top, WM_SIZE);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(LOWORD(sizes[0].lParam), 184);
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(top, SB_VERT, &si));
  EXPECT_EQ(si.nMin, 0);
  EXPECT_EQ(si.nMax, 99);
  EXPECT_EQ(si.nPage, 10u);
  EXPECT_EQ(si.nPos, 90);
  // With no drag under way, the track position equals the position.
  EXPECT_EQ(si.nTrackPos, 90);
  SetRange(99, 100, 0);  // a page holds everything: hidden again
  EXPECT_FALSE(IsScrollBarShown(top, SB_VERT));
  GetClientRect(top, &r);
  EXPECT_EQ(r.right, 200);
  // Out-of-range positions are pulled in.
  SetRange(50, 0, -5);
  EXPECT_EQ(lastPos, 0);
  SetRange(50, 0, 500);
  EXPECT_EQ(lastPos, 50);
  // Returns the previous position, the clamped 50, and then applies the new one.
  EXPECT_EQ(SetScrollPos(top, SB_VERT, 10, true), 50);
  EXPECT_EQ(GetScrollPos(top, SB_VERT), 10);
}

TEST_F(ScrollBarTest, ArrowsAndTrackSendLineAndPageCodes) {
  SetRange(99, 10, 0);
  Pump();
  Log().clear();
  // Bar at x 184..200; arrows 0..16 and 84..100; thumb near the top.
  HeadlessClick(top, Point(190, 90));
  Pump();
  // y = 90 falls on the lower arrow (84..100). The click gives one SB_LINEDOWN, and the release
  // gives SB_ENDSCROLL.
  EXPECT_EQ(Scrolls(), (std::vector<std::pair<Word, Word>>{{SB_LINEDOWN, 0}, {SB_ENDSCROLL, 0}}));
  Log().clear();
  clock_.Advance(1000);
  // y = 5 falls on the upper arrow, giving SB_LINEUP. y = 60 lies in the track below the thumb,
  // giving SB_PAGEDOWN.
  HeadlessClick(top, Point(190, 5));
  clock_.Advance(1000);
  HeadlessClick(top, Point(190, 60));
  Pump();
  EXPECT_EQ(Scrolls(), (std::vector<std::pair<Word, Word>>{
                           {SB_LINEUP, 0}, {SB_ENDSCROLL, 0}, {SB_PAGEDOWN, 0}, {SB_ENDSCROLL, 0}}));
  // The client area itself gets nothing of these clicks.
  EXPECT_TRUE(Records(top, WM_LBUTTONDOWN).empty());
}

TEST_F(ScrollBarTest, ThumbDragTracksAndEndsWithThumbPosition) {
  SetRange(99, 10, 0);
  Pump();
  Log().clear();
  SCROLLINFO during;
  // Captures what the bar reports while SB_THUMBTRACK is being handled. Returning nullopt leaves
  // the message to the recording procedure.
  Handlers()[top] = [&](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_VSCROLL && LOWORD(w) == SB_THUMBTRACK) {
      during.fMask = SIF_TRACKPOS | SIF_POS;
      GetScrollInfo(h, SB_VERT, &during);
    }
    return std::nullopt;
  };
  InputMouseButton(top, Point(190, 18), 0, true);  // on the thumb
  Pump();
  // A 30-pixel drag gives one SB_THUMBTRACK with a nonzero position. The release repeats that
  // position in SB_THUMBPOSITION, then sends SB_ENDSCROLL and drops the mouse capture.
  InputMouseMove(top, Point(190, 48));
  Pump();
  InputMouseButton(top, Point(190, 48), 0, false);
  Pump();
  auto s = Scrolls();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first, SB_THUMBTRACK);
  EXPECT_GT(s[0].second, 0);
  EXPECT_EQ(during.nTrackPos, s[0].second);
  EXPECT_EQ(during.nPos, 0);  // the position itself is the window's to set
  EXPECT_EQ(s[1], (std::pair<Word, Word>{SB_THUMBPOSITION, s[0].second}));
  EXPECT_EQ(s[2].first, SB_ENDSCROLL);
  EXPECT_EQ(GetCapture(), 0u);
}

TEST_F(ScrollBarTest, ShowScrollBarForcesTheBar) {
  ShowScrollBar(top, SB_VERT, true);
  EXPECT_TRUE(IsScrollBarShown(top, SB_VERT));
  ShowScrollBar(top, SB_VERT, false);
  EXPECT_FALSE(IsScrollBarShown(top, SB_VERT));
  // The handle names no window, so the call fails.
  EXPECT_FALSE(ShowScrollBar(0x1234, SB_VERT, true));
}

}  // namespace
