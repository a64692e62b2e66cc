#include "platform/ws/input.h"

#include <functional>

#include "tests/platform/ws/guitest.h"

namespace {

using MouseTest = GuiTest;

POINT PtOf(LPARAM l) {
  return Point(static_cast<SHORT>(LOWORD(static_cast<uint64_t>(l))),
               static_cast<SHORT>(HIWORD(static_cast<uint64_t>(l))));
}

TEST_F(MouseTest, DoubleClicksComeFromTimeAndDistance) {
  HWND top = Top();
  HWND noDbl = CreateWindowEx(0, "RecNoDbl", "", WS_CHILD | WS_VISIBLE, 150, 0, 50, 50, top, 0, 0, 0);
  Pump();
  auto clicks = [&](HWND h) {
    std::vector<UINT> out;
    for (const TRec& r : Log())
      if (r.hwnd == h && (r.msg == WM_LBUTTONDOWN || r.msg == WM_LBUTTONDBLCLK)) out.push_back(r.msg);
    return out;
  };
  Log().clear();
  HeadlessClick(top, Point(10, 10));
  clock_.Advance(100);
  HeadlessClick(top, Point(11, 11));  // close in time and place
  clock_.Advance(100);
  HeadlessClick(top, Point(11, 11));  // a third click starts over
  clock_.Advance(600);
  HeadlessClick(top, Point(11, 11));  // too late
  clock_.Advance(100);
  HeadlessClick(top, Point(30, 11));  // too far
  Pump();
  EXPECT_EQ(clicks(top), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDBLCLK, WM_LBUTTONDOWN,
                                            WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
  Log().clear();
  HeadlessClick(top, Point(160, 10));
  HeadlessClick(top, Point(160, 10));
  Pump();
  EXPECT_EQ(clicks(noDbl), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONDOWN}));
}

TEST_F(MouseTest, ButtonsGoToTheChildUnderThePointerInItsCoordinates) {
  HWND top = Top();
  HWND child = Child(top, Rect(20, 30, 60, 70));
  HWND disabled = Child(top, Rect(100, 0, 150, 50), WS_VISIBLE | WS_DISABLED);
  Pump();
  Log().clear();
  InputMouseButton(top, Point(25, 37), 1, true);
  InputMouseButton(top, Point(25, 37), 1, false);
  InputMouseButton(top, Point(110, 10), 0, true);  // over a disabled child: its parent gets it
  InputMouseButton(top, Point(110, 10), 0, false);
  Pump();
  auto down = Records(child, WM_RBUTTONDOWN);
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(PtOf(down[0].lParam), Point(5, 7));
  EXPECT_EQ(down[0].wParam & MK_RBUTTON, MK_RBUTTON);
  EXPECT_EQ(Records(child, WM_RBUTTONUP).size(), 1u);
  EXPECT_TRUE(Records(disabled, WM_LBUTTONDOWN).empty());
  EXPECT_EQ(Records(top, WM_LBUTTONDOWN).size(), 1u);
}

TEST_F(MouseTest, CaptureTakesEverythingUntilReleased) {
  HWND top = Top();
  HWND a = Child(top, Rect(0, 0, 50, 50));
  HWND b = Child(top, Rect(100, 0, 150, 50));
  Pump();
  SetCapture(a);
  EXPECT_EQ(GetCapture(), a);
  Log().clear();
  InputMouseMove(top, Point(120, 10));
  InputMouseButton(top, Point(120, 10), 0, true);
  Pump();
  EXPECT_TRUE(Records(b, WM_LBUTTONDOWN).empty());
  auto moves = Records(a, WM_MOUSEMOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(PtOf(moves[0].lParam), Point(120, 10));
  ReleaseCapture();
  EXPECT_EQ(Seen(a, {WM_CAPTURECHANGED}), (std::vector<UINT>{WM_CAPTURECHANGED}));
  InputMouseButton(top, Point(120, 10), 0, false);
  Pump();
  EXPECT_EQ(Records(b, WM_LBUTTONUP).size(), 1u);
}

// Mouse input goes where it lands as of when it is taken, after the input
// queued before it was handled, as keys go to the focus the input before
// them set: a press holds the mouse only from its handling to its
// release's. Read all at once from a program that cannot keep up, a click
// behind a press that still waits for its release reaches the window under
// it (and the keys after it the focus it set), and moves behind a press not
// yet handled go to the window the press gives the mouse to.
TEST_F(MouseTest, MouseInputGoesWhereItLandsAsOfWhenItIsTaken) {
  HWND top = Top();
  HWND page = Child(top, Rect(0, 0, 50, 50));
  HWND box = Child(top, Rect(100, 0, 150, 50));
  // A press takes the keyboard and holds the mouse until its release, as a
  // text field does for a drag.
  for (HWND h : {page, box})
    Handlers()[h] = [](HWND w, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (msg == WM_LBUTTONDOWN) {
        SetFocus(w);
        SetCapture(w);
      }
      if (msg == WM_LBUTTONUP && GetCapture() == w) ReleaseCapture();
      return std::nullopt;
    };
  const std::set<UINT> mouseAndKeys{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE, WM_KEYDOWN};
  InputMouseButton(top, Point(10, 10), 0, true);
  Pump();
  ASSERT_EQ(GetCapture(), page);
  Log().clear();
  InputMouseButton(top, Point(10, 10), 0, false);
  InputMouseButton(top, Point(120, 10), 0, true);
  InputMouseButton(top, Point(120, 10), 0, false);
  HeadlessKeyPress('Q', 'q');
  Pump();
  EXPECT_EQ(Seen(page, mouseAndKeys), (std::vector<UINT>{WM_LBUTTONUP}));
  EXPECT_EQ(Seen(box, mouseAndKeys), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_KEYDOWN}));
  auto downs = Records(box, WM_LBUTTONDOWN);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(PtOf(downs[0].lParam), Point(20, 10)) << "in the box's own coordinates";
  EXPECT_EQ(GetCapture(), HWND{0});

  // A drag read before its press is handled: the moves are the page's.
  Log().clear();
  InputMouseButton(top, Point(10, 10), 0, true);
  InputMouseMove(top, Point(120, 20));
  Pump();
  auto moves = Records(page, WM_MOUSEMOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(PtOf(moves[0].lParam), Point(120, 20));
  EXPECT_TRUE(Records(box, WM_MOUSEMOVE).empty());
  InputMouseButton(top, Point(120, 20), 0, false);
  Pump();
  EXPECT_EQ(Records(page, WM_LBUTTONUP).size(), 1u);
  EXPECT_EQ(GetCapture(), HWND{0});
}

// A click waiting in the queue while its window moves (the program busy,
// the user dragging the window by its title) goes to the control it landed
// on, at the point it landed in the window, and so does a release or a
// move the window holding the mouse gets: the window moved 100 px to the
// left puts its neighbour where the click was on the screen. Whether the
// display reports the move or the program makes it in a message posted
// before the click is taken, nothing changes.
TEST_F(MouseTest, AQueuedClickGoesWhereItLandedInTheWindowThoughTheWindowMovedSince) {
  constexpr UINT kMoveWindow = WM_APP + 1;
  struct Case {
    const char* name;
    std::function<void(HWND top)> moveLeft;
  };
  const Case cases[] = {
      {"the display reports the move",
       [](HWND top) {
         RECT r;
         GetWindowRect(top, &r);
         InputWindowMoved(top, Rect(r.left - 100, r.top, r.right - 100, r.bottom));
       }},
      {"a posted message moves the window",
       [](HWND top) { PostMessage(top, kMoveWindow, 0, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HWND top = Top();
    HWND a = Child(top, Rect(0, 0, 50, 50));
    HWND b = Child(top, Rect(100, 0, 150, 50));
    Handlers()[top] = [](HWND w, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (msg != kMoveWindow) return std::nullopt;
      RECT r;
      GetWindowRect(w, &r);
      SetWindowPos(w, 0, r.left - 100, r.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    };
    // A press holds the mouse until its release, as a button does.
    for (HWND h : {a, b})
      Handlers()[h] = [](HWND w, UINT msg, WPARAM, LPARAM) -> std::optional<LRESULT> {
        if (msg == WM_LBUTTONDOWN) SetCapture(w);
        if (msg == WM_LBUTTONUP && GetCapture() == w) ReleaseCapture();
        return std::nullopt;
      };
    const std::set<UINT> mouse{WM_LBUTTONDOWN, WM_LBUTTONUP, WM_MOUSEMOVE};
    Pump();
    Log().clear();
    // A whole click queued, then the window moves before it is taken.
    InputMouseButton(top, Point(20, 20), 0, true);
    InputMouseButton(top, Point(20, 20), 0, false);
    c.moveLeft(top);
    Pump();
    EXPECT_EQ(Seen(a, mouse), (std::vector<UINT>{WM_LBUTTONDOWN, WM_LBUTTONUP}));
    EXPECT_EQ(Seen(b, mouse), std::vector<UINT>{});
    for (const TRec& r : Records(a, WM_LBUTTONDOWN)) EXPECT_EQ(PtOf(r.lParam), Point(20, 20));

    // A drag from A onto B queued and the window moved again before any
    // of it is taken: A holds the mouse from its press on and gets the drag
    // at the points it happened in the window.
    Log().clear();
    InputMouseButton(top, Point(20, 20), 0, true);
    InputMouseMove(top, Point(120, 25));
    InputMouseButton(top, Point(120, 25), 0, false);
    c.moveLeft(top);
    Pump();
    EXPECT_EQ(Seen(a, mouse), (std::vector<UINT>{WM_LBUTTONDOWN, WM_MOUSEMOVE, WM_LBUTTONUP}));
    EXPECT_EQ(Seen(b, mouse), std::vector<UINT>{});
    for (UINT msg : {WM_MOUSEMOVE, WM_LBUTTONUP})
      for (const TRec& r : Records(a, msg)) EXPECT_EQ(PtOf(r.lParam), Point(120, 25));
    EXPECT_EQ(GetCapture(), HWND{0});
    DestroyWindow(top);
    Pump();
  }
}

TEST_F(MouseTest, MovesAreMergedAndSetTheCursor) {
  HWND top = Top();
  WNDCLASS wc;
  wc.lpszClassName = "Text";
  wc.lpfnWndProc = RecordingProc;
  wc.hCursor = LoadCursor(0, IDC_IBEAM);
  ASSERT_TRUE(RegisterClass(wc));
  HWND edit = CreateWindowEx(0, "Text", "", WS_CHILD | WS_VISIBLE, 0, 0, 50, 50, top, 0, 0, 0);
  Pump();
  Log().clear();
  InputMouseMove(top, Point(1, 1));
  InputMouseMove(top, Point(2, 2));
  InputMouseMove(top, Point(3, 3));
  Pump();
  auto moves = Records(edit, WM_MOUSEMOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(PtOf(moves[0].lParam), Point(3, 3));
  EXPECT_FALSE(Records(edit, WM_SETCURSOR).empty());
  EXPECT_EQ(GetCursor(), LoadCursor(0, IDC_IBEAM));
  EXPECT_EQ(backend_->TopLevel(top).cursor, TCursorShape::IBeam);
  InputMouseMove(top, Point(100, 60));  // over the top-level window: no class cursor
  Pump();
  EXPECT_EQ(GetCursor(), LoadCursor(0, IDC_IBEAM));  // unchanged: the class has none
  DestroyWindow(top);
  UnregisterClass("Text");
}

TEST_F(MouseTest, CursorRegistry) {
  EXPECT_EQ(CursorShapeOf(LoadCursor(0, IDC_ARROW)), TCursorShape::Arrow);
  EXPECT_EQ(CursorShapeOf(LoadCursor(0, IDC_HAND)), TCursorShape::Hand);
  EXPECT_EQ(CursorShapeOf(LoadCursor(0, IDC_WAIT)), TCursorShape::Wait);
  EXPECT_EQ(CursorShapeOf(LoadCursorByName("dragcopy")), TCursorShape::DragCopy);
  EXPECT_EQ(LoadCursor(0, 1), 0u);
  EXPECT_EQ(LoadCursorByName("nothing"), 0u);
  HCURSOR mine = RegisterCursor("HotWord", TCursorShape::Hand);
  EXPECT_EQ(LoadCursorByName("HOTWORD"), mine);
  HCURSOR before = SetCursor(mine);
  EXPECT_EQ(GetCursor(), mine);
  SetCursor(before);
  EXPECT_EQ(SetCursor(0xDEAD), before);  // unknown cursors are refused
  EXPECT_EQ(GetCursor(), before);
}

TEST_F(MouseTest, WheelGoesToTheFocusAndBubblesUp) {
  HWND top = Top();
  HWND child = Child(top, Rect(0, 0, 50, 50));
  SetFocus(child);
  Pump();
  Log().clear();
  InputMouseWheel(top, Point(5, 5), -WHEEL_DELTA);
  InputMouseWheel(top, Point(5, 5), WHEEL_DELTA);
  Pump();
  auto wheel = Records(child, WM_MOUSEWHEEL);
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(static_cast<SHORT>(HIWORD(wheel[0].wParam)), -120);
  EXPECT_EQ(static_cast<SHORT>(HIWORD(wheel[1].wParam)), 120);
  EXPECT_EQ(PtOf(wheel[0].lParam), Point(105, 105));  // screen coordinates
  EXPECT_EQ(Records(top, WM_MOUSEWHEEL).size(), 2u);  // passed on by the default handling
}

TEST_F(MouseTest, ClickActivatesTheTopLevelWindow) {
  HWND a = Top();
  HWND b = Top();
  Pump();
  ASSERT_EQ(GetActiveWindow(), b);
  HeadlessClick(a, Point(5, 5));
  EXPECT_EQ(GetActiveWindow(), a);
  Pump();
}

}  // namespace

namespace {

TEST_F(MouseTest, MouseLeaveOnceWhenAsked) {
  HWND top = Top();
  HWND a = Child(top, Rect(0, 0, 50, 50));
  Pump();
  InputMouseMove(top, Point(5, 5));
  Pump();
  ASSERT_TRUE(TrackMouseLeave(a));
  InputMouseMove(top, Point(6, 6));  // still inside
  InputMouseMove(top, Point(80, 80));
  InputMouseMove(top, Point(5, 5));
  InputMouseMove(top, Point(90, 80));  // not asked again
  Pump();
  EXPECT_EQ(Records(a, WM_MOUSELEAVE).size(), 1u);
}

}  // namespace
