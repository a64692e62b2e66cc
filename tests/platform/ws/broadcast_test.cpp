/*
 * Tests broadcasting to top-level windows, using the GuiTest fixture's window helpers and its log
 * of received messages. Log().clear() runs just before each broadcast, so the records hold only
 * that round. SendToTopLevelWindows returns false when any window answers zero.
 * BroadcastDisplayChange packs the screen size into the message.
 */
#include "platform/ws/broadcast.h"

#include "tests/platform/ws/guitest.h"

namespace {

using BroadcastTest = GuiTest;

TEST_F(BroadcastTest, EveryTopLevelWindowIsAskedAndOneNoRefuses) {
  HWND a = Top();
  HWND child = Child(a, Rect(0, 0, 10, 10));
  // Both top-level windows must get the query, while the child gets none.
  HWND b = Top(200, 100, WS_POPUP);  // hidden windows hear broadcasts too
  Pump();
  Log().clear();
  // With default handling no window answers zero, so the broadcast reports true and passes lParam
  // through unchanged.
  EXPECT_TRUE(SendToTopLevelWindows(WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF));
  EXPECT_EQ(Records(a, WM_QUERYENDSESSION).size(), 1u);
  EXPECT_EQ(Records(b, WM_QUERYENDSESSION).size(), 1u);
  EXPECT_TRUE(Records(child, WM_QUERYENDSESSION).empty());
  EXPECT_EQ(Records(b, WM_QUERYENDSESSION)[0].lParam, ENDSESSION_LOGOFF);

  // Returning zero from WM_QUERYENDSESSION is how b refuses; for any other message the lambda
  // returns nullopt and default handling takes over.
  Handlers()[b] = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_QUERYENDSESSION) return 0;
    return std::nullopt;
  };
  Log().clear();
  EXPECT_FALSE(SendToTopLevelWindows(WM_QUERYENDSESSION, 0, 0));
  // The refusal does not keep the others from being asked.
  EXPECT_EQ(Records(a, WM_QUERYENDSESSION).size(), 1u);
}

TEST_F(BroadcastTest, AWindowDestroyedDuringTheRoundIsNotAskedNorCounted) {
  HWND first = Top();
  HWND second = Top();
  Pump();
  // Whichever is asked first destroys the other.
  Handlers()[first] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_QUERYENDSESSION && IsWindow(second)) DestroyWindow(second);
    return std::nullopt;
  };
  Handlers()[second] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_QUERYENDSESSION && IsWindow(first)) DestroyWindow(first);
    return std::nullopt;
  };
  Log().clear();
  EXPECT_TRUE(SendToTopLevelWindows(WM_QUERYENDSESSION, 0, 0));
  // Only one query is recorded: whichever window is asked first destroys the other before its turn
  // comes. The refusal count still yields true.
  EXPECT_EQ(Records(0, WM_QUERYENDSESSION).size(), 1u);
}

TEST_F(BroadcastTest, DisplayChangeCarriesDepthAndSize) {
  HWND a = Top();
  Pump();
  Log().clear();
  BroadcastDisplayChange(1920, 1200);
  auto r = Records(a, WM_DISPLAYCHANGE);
  ASSERT_EQ(r.size(), 1u);
  // wParam carries a depth of 32, and lParam packs the width in its low word and the height in its
  // high word.
  EXPECT_EQ(r[0].wParam, 32u);
  EXPECT_EQ(LOWORD(r[0].lParam), 1920);
  EXPECT_EQ(HIWORD(r[0].lParam), 1200);
}

}  // namespace
