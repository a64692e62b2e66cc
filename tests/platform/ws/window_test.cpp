/*
 * Drives the window system against a headless display. The GuiTest fixture creates windows through
 * Top and Child and records every message in a log read back through Log, Records and Seen. It
 * keeps a per-window Handlers map whose answers are returned instead of the recording procedure's.
 * It offers Input calls that act as the display would, and backend_ shows what the display was
 * told. The tests cover handle checks, size limits, the menu strip, message order, z-order and
 * coordinates, styles, subclassing and hooks, activation, minimising and restoring with owned
 * dialogs, focus and the clipboard.
 */
#include "platform/ws/window.h"

#include "tests/platform/ws/guitest.h"

namespace {

using WindowTest = GuiTest;

TEST_F(WindowTest, StaleAndUnknownHandlesAreRefused) {
  HWND a = Top();
  ASSERT_NE(a, 0u);
  ASSERT_TRUE(DestroyWindow(a));
  HWND b = Top();  // may reuse the slot
  ASSERT_NE(b, 0u);
  // Even if b reuses a's slot, the two handles differ, so every later call through a is refused
  // rather than reaching b.
  EXPECT_NE(a, b);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(DestroyWindow(a));
  EXPECT_EQ(SendMessage(a, WM_USER, 0, 0), 0);
  EXPECT_FALSE(PostMessage(a, WM_USER, 0, 0));
  EXPECT_FALSE(SetWindowText(a, "x"));
  EXPECT_FALSE(InvalidateRect(a, nullptr, true));
  EXPECT_EQ(GetParent(a), 0u);
  // Zero, all ones and an arbitrary value are each refused by both IsWindow and GetWindowRect.
  for (HWND bad : {HWND{0}, HWND{0xFFFFFFFFu}, HWND{12345}}) {
    EXPECT_FALSE(IsWindow(bad)) << bad;
    RECT r;
    EXPECT_FALSE(GetWindowRect(bad, &r)) << bad;
  }
  EXPECT_TRUE(IsWindow(b));
}

// A top-level window's image takes width x height x 4 bytes: sizes no memory
// holds are clamped, however the size is asked for, and the window still paints.
TEST_F(WindowTest, HugeTopLevelSizesAreClamped) {
  // Both sides of 100000 are cut to kMaxTopLevelSide. A later SetWindowPos is cut the same way on
  // width only, because its height of 300 already fits.
  HWND top = Top(100000, 100000);
  ASSERT_NE(top, 0u);
  RECT r;
  ASSERT_TRUE(GetWindowRect(top, &r));
  EXPECT_EQ(r.Width(), kMaxTopLevelSide);
  EXPECT_EQ(r.Height(), kMaxTopLevelSide);
  ASSERT_TRUE(SetWindowPos(top, 0, 0, 0, 20000, 300, SWP_NOMOVE | SWP_NOZORDER));
  ASSERT_TRUE(GetWindowRect(top, &r));
  EXPECT_EQ(r.Width(), kMaxTopLevelSide);
  EXPECT_EQ(r.Height(), 300);
  // Children have no image of their own: their size stands.
  HWND child = Child(top, Rect(0, 0, 50000, 20));
  ASSERT_TRUE(GetWindowRect(child, &r));
  EXPECT_EQ(r.Width(), 50000);
  // The clamped window still gets at least one WM_PAINT.
  InvalidateRect(top, nullptr, true);
  Pump();
  EXPECT_TRUE(Seen(top, {WM_PAINT}).size() >= 1u);
}

// A menu strip takes the top of the window outside the client area: client
// coordinates start below it, clicks on it reach the strip's window, it
// follows the window's width and gives its room back when it goes.
TEST_F(WindowTest, MenuStripSitsAboveTheClientArea) {
  HWND top = Top(300, 200);
  HWND bar = Child(top, Rect(0, 0, 10, 20));
  HWND content = Child(top, Rect(0, 0, 300, 50));
  HWND stranger = Top(50, 50);
  EXPECT_FALSE(SetMenuBarWindow(top, stranger)) << "not a child of the window";
  EXPECT_FALSE(SetMenuBarWindow(bar, 0)) << "not a top-level window";
  // The 20-pixel bar becomes the strip, so the client height drops from 200 to 180. The strip is
  // stretched across the window's full 300-pixel width at its top edge.
  ASSERT_TRUE(SetMenuBarWindow(top, bar));
  RECT client, barRect, win;
  ASSERT_TRUE(GetClientRect(top, &client));
  EXPECT_EQ(client.Height(), 180);
  ASSERT_TRUE(GetWindowRect(top, &win));
  ASSERT_TRUE(GetWindowRect(bar, &barRect));
  EXPECT_EQ(barRect, Rect(win.left, win.top, win.left + 300, win.top + 20));
  POINT origin{0, 0};
  ClientToScreen(top, &origin);
  EXPECT_EQ(origin.y, win.top + 20);
  // Client y = -10 lies in the strip above the client area, so it hits bar. y = 10 lies in the
  // client area, where content is hit.
  EXPECT_EQ(ChildWindowFromPoint(top, Point(5, -10)), bar);
  EXPECT_EQ(ChildWindowFromPoint(top, Point(5, 10)), content);
  Log().clear();
  HeadlessClick(top, Point(5, -10));
  Pump();
  EXPECT_EQ(Records(bar, WM_LBUTTONDOWN).size(), 1u);
  EXPECT_TRUE(Records(content, WM_LBUTTONDOWN).empty());
  // The strip follows every width change: a resize to 400, the 1024-wide headless screen when
  // maximised, and 400 again after restore.
  ASSERT_TRUE(SetWindowPos(top, 0, 0, 0, 400, 200, SWP_NOMOVE | SWP_NOZORDER));
  ASSERT_TRUE(GetWindowRect(bar, &barRect));
  EXPECT_EQ(barRect.Width(), 400);
  ShowWindow(top, SW_MAXIMIZE);
  ASSERT_TRUE(GetWindowRect(bar, &barRect));
  EXPECT_EQ(barRect.Width(), 1024) << "the headless screen's width";
  ShowWindow(top, SW_RESTORE);
  ASSERT_TRUE(GetWindowRect(bar, &barRect));
  EXPECT_EQ(barRect.Width(), 400);
  // With the strip destroyed, its 20 pixels return to the client area.
  DestroyWindow(bar);
  ASSERT_TRUE(GetClientRect(top, &client));
  EXPECT_EQ(client.Height(), 200);
}

TEST_F(WindowTest, CreationAndDestructionMessageOrder) {
  HWND top = Top();
  HWND child = Child(top, Rect(0, 0, 10, 10));
  HWND grand = Child(child, Rect(0, 0, 5, 5));
  // A new child gets WM_NCCREATE and WM_CREATE, then WM_SIZE and WM_MOVE, in that order.
  EXPECT_EQ(Seen(child, {WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}),
            (std::vector<UINT>{WM_NCCREATE, WM_CREATE, WM_SIZE, WM_MOVE}));
  Log().clear();
  DestroyWindow(top);
  std::vector<std::pair<HWND, UINT>> order;
  for (const TRec& r : Log())
    if (r.msg == WM_DESTROY || r.msg == WM_NCDESTROY) order.push_back({r.hwnd, r.msg});
  // WM_DESTROY travels down the tree, parent first. WM_NCDESTROY comes back up, children first, so
  // the top window's last message follows all of its descendants'.
  std::vector<std::pair<HWND, UINT>> expected = {
      {top, WM_DESTROY},      {child, WM_DESTROY},  {grand, WM_DESTROY},
      {grand, WM_NCDESTROY},  {child, WM_NCDESTROY}, {top, WM_NCDESTROY}};
  EXPECT_EQ(order, expected);
  EXPECT_FALSE(IsWindow(child));
  EXPECT_FALSE(IsWindow(grand));
}

TEST_F(WindowTest, CreateFailsWhenTheProcedureRefuses) {
  // Refused through a class whose procedure answers -1 to WM_CREATE.
  WNDCLASS wc;
  wc.lpszClassName = "Refuse";
  wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    return m == WM_CREATE ? -1 : DefWindowProc(h, m, w, l);
  };
  ASSERT_TRUE(RegisterClass(wc));
  // A second class under the same name is refused.
  EXPECT_FALSE(RegisterClass(wc));  // taken
  // Class names match regardless of case, so "refuse" finds "Refuse". The -1 answer to WM_CREATE
  // makes creation fail and leaves no window behind.
  EXPECT_EQ(CreateWindowEx(0, "refuse", "", 0, 0, 0, 10, 10, 0, 0, 0, 0), 0u);
  EXPECT_EQ(WindowCount(), 0u);
  EXPECT_EQ(CreateWindowEx(0, "NoSuchClass", "", 0, 0, 0, 10, 10, 0, 0, 0, 0), 0u);
  // A WS_CHILD window with no parent is refused.
  EXPECT_EQ(CreateWindowEx(0, "Rec", "", WS_CHILD, 0, 0, 10, 10, 0, 0, 0, 0), 0u);  // no parent
  UnregisterClass("Refuse");
}

TEST_F(WindowTest, TreeZOrderAndCoordinates) {
  HWND top = Top(300, 200);
  // The last argument is the control ID, read back through GetDlgItem and GetDlgCtrlID.
  HWND a = Child(top, Rect(10, 20, 110, 120), WS_VISIBLE, 1);
  HWND b = Child(top, Rect(50, 60, 150, 160), WS_VISIBLE, 2);
  HWND inner = Child(b, Rect(5, 5, 25, 25), WS_VISIBLE, 3);
  EXPECT_EQ(GetParent(a), top);
  EXPECT_TRUE(IsChild(top, inner));
  EXPECT_FALSE(IsChild(a, inner));
  EXPECT_EQ(GetAncestor(inner, GA_ROOT), top);
  EXPECT_EQ(GetDlgItem(top, 2), b);
  EXPECT_EQ(GetDlgCtrlID(inner), 3);
  // Newest on top.
  EXPECT_EQ(GetWindow(top, GW_CHILD), b);
  EXPECT_EQ(GetWindow(b, GW_HWNDNEXT), a);
  // HWND_TOP raises a above b, which leaves b last.
  SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetWindow(top, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDLAST), b);
  // Where b and a overlap, a (now on top) is hit.
  EXPECT_EQ(ChildWindowFromPoint(top, Point(60, 70)), a);
  // (140, 150) lies only in b.
  EXPECT_EQ(ChildWindowFromPoint(top, Point(140, 150)), b);
  EXPECT_EQ(ChildWindowFromPoint(top, Point(60, 70)), a);
  POINT p{1, 2};
  ASSERT_TRUE(ClientToScreen(inner, &p));
  // The top window sits at screen (100, 100). Adding b's offset (50, 60), inner's (5, 5) and the
  // point (1, 2) gives (156, 167).
  EXPECT_EQ(p, Point(100 + 50 + 5 + 1, 100 + 60 + 5 + 2));
  ASSERT_TRUE(ScreenToClient(a, &p));
  // a's client origin is at (110, 120) on screen, so the same point is (46, 47) in a's
  // coordinates.
  EXPECT_EQ(p, Point(156 - 110, 167 - 120));
  // a, raised above b, covers that spot.
  EXPECT_EQ(WindowFromPoint(Point(100 + 50 + 5 + 1, 100 + 60 + 5 + 2)), a);
  EXPECT_EQ(WindowFromPoint(Point(100 + 140, 100 + 150)), b);
  // (50, 50) lies above and to the left of the top window, so no window is hit.
  EXPECT_EQ(WindowFromPoint(Point(50, 50)), 0u);
  RECT r;
  GetWindowRect(inner, &r);
  // inner's 20 x 20 rectangle starts at 100 + 50 + 5 = 155 and 100 + 60 + 5 = 165.
  EXPECT_EQ(r, Rect(155, 165, 175, 185));
  // Reparenting moves the subtree.
  EXPECT_EQ(SetParent(inner, a), b);
  EXPECT_TRUE(IsChild(a, inner));
  // Making a the child of its own descendant is refused and returns 0.
  EXPECT_EQ(SetParent(a, inner), 0u);  // no cycles
}

TEST_F(WindowTest, BordersAndStylesShapeTheClientArea) {
  HWND top = Top(300, 200);
  HWND c = CreateWindowEx(WS_EX_CLIENTEDGE, "Rec", "", WS_CHILD | WS_BORDER | WS_VISIBLE, 0, 0,
                          100, 50, top, 0, 0, 0);
  RECT r;
  GetClientRect(c, &r);
  // WS_BORDER takes 1 pixel on each side and WS_EX_CLIENTEDGE 2 more: 100 - 2 x 3 = 94 and 50 - 6
  // = 44.
  EXPECT_EQ(r, Rect(0, 0, 94, 44));
  Log().clear();
  SetWindowLongPtr(c, GWL_EXSTYLE, 0);
  GetClientRect(c, &r);
  // With the extended style cleared, only the 1-pixel border remains: 98 x 48. The change is
  // announced by WM_STYLECHANGING and then WM_STYLECHANGED.
  EXPECT_EQ(r, Rect(0, 0, 98, 48));
  EXPECT_EQ(Seen(c, {WM_STYLECHANGING, WM_STYLECHANGED}),
            (std::vector<UINT>{WM_STYLECHANGING, WM_STYLECHANGED}));
}

TEST_F(WindowTest, MoveSendsWindowPosAndSize) {
  HWND top = Top();
  HWND c = Child(top, Rect(0, 0, 10, 10));
  Log().clear();
  MoveWindow(c, 5, 6, 30, 40, true);
  // A move sends the position-change pair first, then WM_MOVE and WM_SIZE.
  EXPECT_EQ(Seen(c, {WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}),
            (std::vector<UINT>{WM_WINDOWPOSCHANGING, WM_WINDOWPOSCHANGED, WM_MOVE, WM_SIZE}));
  auto sizes = Records(c, WM_SIZE);
  ASSERT_EQ(sizes.size(), 1u);
  // The single WM_SIZE packs the new client width and height into the low and high words.
  EXPECT_EQ(LOWORD(sizes[0].lParam), 30);
  EXPECT_EQ(HIWORD(sizes[0].lParam), 40);
}

TEST_F(WindowTest, TextPropsAndUserData) {
  HWND top = Top();
  EXPECT_TRUE(SetWindowText(top, "Quorvel"));
  EXPECT_EQ(GetWindowText(top), "Quorvel");
  EXPECT_EQ(SendMessage(top, WM_GETTEXTLENGTH, 0, 0), 7);
  char buf[4];
  // A 4-byte buffer holds 3 characters and the terminator, so 3 characters are copied and counted.
  EXPECT_EQ(SendMessage(top, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf)), 3);
  EXPECT_STREQ(buf, "Quo");
  // The title is also passed on to the display's record of the window.
  EXPECT_EQ(backend_->TopLevel(top).info.title, "Quorvel");
  SetProp(top, "Owner", 42);
  // Property names match regardless of case. After removal the lookup returns 0.
  EXPECT_EQ(GetProp(top, "OWNER"), 42);
  EXPECT_EQ(RemoveProp(top, "owner"), 42);
  EXPECT_EQ(GetProp(top, "owner"), 0);
  SetWindowLongPtr(top, GWLP_USERDATA, 7);
  EXPECT_EQ(GetWindowLongPtr(top, GWLP_USERDATA), 7);
}

// ---- Subclassing and hooks -------------------------------------------------------

WNDPROC g_previous = nullptr;
// Each WM_USER that reaches SubclassProc adds one entry. g_previous is the procedure it chains to.
std::vector<std::string> g_calls;

LRESULT SubclassProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER) {
    g_calls.push_back("subclass");
    // Adds 100 to the previous procedure's answer, so the result shows that both procedures ran.
    // Every other message passes through unchanged.
    return CallWindowProc(g_previous, h, m, w, l) + 100;
  }
  return CallWindowProc(g_previous, h, m, w, l);
}

TEST_F(WindowTest, SubclassingChainsToThePreviousProcedure) {
  HWND top = Top();
  Handlers()[top] = [](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) return 1;
    return std::nullopt;
  };
  g_calls.clear();
  g_previous = reinterpret_cast<WNDPROC>(
      SetWindowLongPtr(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&SubclassProc)));
  // The replaced procedure is the fixture's RecordingProc. Its handler answers 1, so the chain
  // returns 1 + 100 = 101.
  EXPECT_EQ(g_previous, &RecordingProc);
  EXPECT_EQ(SendMessage(top, WM_USER, 0, 0), 101);
  EXPECT_EQ(g_calls.size(), 1u);
  // Restoring the saved procedure ends the subclassing, and the answer is 1 again.
  SetWindowLongPtr(top, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_previous));
  EXPECT_EQ(SendMessage(top, WM_USER, 0, 0), 1);
  EXPECT_EQ(GetWindowLongPtr(top, GWLP_WNDPROC), reinterpret_cast<LONG_PTR>(&RecordingProc));
}

TEST_F(WindowTest, HookChainOrderTakingAndAfterResults) {
  HWND top = Top();
  std::vector<std::string> calls;
  Handlers()[top] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER) {
      calls.push_back("proc");
      return 5;
    }
    return std::nullopt;
  };
  // The newer hook's before-function runs first and its after-function runs last, which nests hook
  // 2 around hook 1. The procedure answers 5, and after1 adds 10, giving 15.
  Integer h1 = AddWindowHook(
      top,
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m == WM_USER) calls.push_back("before1");
        return false;
      },
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT& r) {
        if (m == WM_USER) {
          calls.push_back("after1");
          r += 10;
        }
      });
  Integer h2 = AddWindowHook(
      top,
      [&](HWND, UINT m, WPARAM w, LPARAM, LRESULT& r) {
        if (m != WM_USER) return false;
        calls.push_back("before2");
        if (w == 1) {
          r = 77;
          return true;  // taken: the procedure never sees it
        }
        return false;
      },
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m == WM_USER) calls.push_back("after2");
      });
  ASSERT_GT(h1, 0);
  ASSERT_GT(h2, 0);
  // With wParam 0 no hook takes the message, so every step runs.
  EXPECT_EQ(SendMessage(top, WM_USER, 0, 0), 15);
  EXPECT_EQ(calls, (std::vector<std::string>{"before2", "before1", "proc", "after1", "after2"}));
  calls.clear();
  // With wParam 1, before2 takes the message with 77. before1 and the procedure are skipped, but
  // both after-functions still run: 77 + 10 = 87.
  EXPECT_EQ(SendMessage(top, WM_USER, 1, 0), 87);
  EXPECT_EQ(calls, (std::vector<std::string>{"before2", "after1", "after2"}));
  EXPECT_TRUE(RemoveWindowHook(top, h1));
  // An ID that is already removed is refused.
  EXPECT_FALSE(RemoveWindowHook(top, h1));
  // With both hooks gone, the message reaches only the procedure, and its answer of 5 is returned
  // unchanged.
  EXPECT_TRUE(RemoveWindowHook(top, h2));
  calls.clear();
  EXPECT_EQ(SendMessage(top, WM_USER, 0, 0), 5);
  EXPECT_EQ(calls, (std::vector<std::string>{"proc"}));
}

TEST_F(WindowTest, HookRemovedDuringACallIsNotCalledAgain) {
  HWND top = Top();
  std::vector<std::string> calls;
  Integer h1 = 0, h2 = 0;
  // The IDs are captured by reference, so before2 can remove both hooks once they are assigned.
  h1 = AddWindowHook(
      top,
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m == WM_USER) calls.push_back("before1");
        return false;
      },
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m == WM_USER) calls.push_back("after1");
      });
  h2 = AddWindowHook(
      top,
      [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m != WM_USER) return false;
        calls.push_back("before2");
        RemoveWindowHook(h, h1);  // the older hook goes before its turn
        RemoveWindowHook(h, h2);  // and this one removes itself
        return false;
      },
      [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        if (m == WM_USER) calls.push_back("after2");
      });
  // before2 removes hook 1 before its turn and then itself, so before1 and both after-functions
  // are skipped. The next send finds no hooks.
  SendMessage(top, WM_USER, 0, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"before2"}));
  calls.clear();
  SendMessage(top, WM_USER, 0, 0);
  EXPECT_TRUE(calls.empty());
}

TEST_F(WindowTest, HooksSeeDispatchedMessagesAndTheEnd) {
  HWND top = Top();
  std::vector<UINT> seen;
  AddWindowHook(
      top, [&](HWND, UINT m, WPARAM, LPARAM, LRESULT&) {
        seen.push_back(m);
        return false;
      },
      nullptr);
  PostMessage(top, WM_USER + 3, 0, 0);
  Pump();
  DestroyWindow(top);
  // A posted message reaches the hook once it is dispatched. Destruction passes through the hook,
  // ending with WM_NCDESTROY.
  EXPECT_NE(std::find(seen.begin(), seen.end(), WM_USER + 3), seen.end());
  EXPECT_EQ(seen.back(), WM_NCDESTROY);
}

// ---- Top-level windows ------------------------------------------------------------

TEST_F(WindowTest, StayOnTopWindowsStayAbove) {
  // The topmost window stays first even though normal is activated after it.
  HWND onTop = Top(100, 100, WS_POPUP | WS_VISIBLE, WS_EX_TOPMOST | WS_EX_TOOLWINDOW);
  HWND normal = Top();
  SetActiveWindow(normal);
  EXPECT_EQ(GetTopWindow(0), onTop);
  EXPECT_EQ(GetWindow(onTop, GW_HWNDNEXT), normal);
  EXPECT_EQ(backend_->TopLevel(onTop).info.exStyle & WS_EX_TOPMOST, WS_EX_TOPMOST);
  // HWND_NOTOPMOST clears the flag, so normal can then be raised above it.
  SetWindowPos(onTop, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  SetWindowPos(normal, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetTopWindow(0), normal);
}

TEST_F(WindowTest, OwnedWindowIsTransientAndGoesWithItsOwner) {
  HWND owner = Top();
  // Top's last argument is the owner. Destroying the owner also destroys the owned window and
  // removes it from the display.
  HWND owned = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, owner);
  EXPECT_EQ(GetWindow(owned, GW_OWNER), owner);
  EXPECT_EQ(backend_->TopLevel(owned).info.owner, owner);
  DestroyWindow(owner);
  EXPECT_FALSE(IsWindow(owned));
  EXPECT_FALSE(backend_->HasTopLevel(owned));
}

TEST_F(WindowTest, ActivationMessagesNameTheOtherWindow) {
  HWND a = Top();
  HWND b = Top();
  SetActiveWindow(a);
  Log().clear();
  SetActiveWindow(b);
  // Each WM_ACTIVATE names the other window in lParam: WA_INACTIVE goes to the window losing
  // activation and WA_ACTIVE to the one gaining it. Focus follows activation.
  auto deact = Records(a, WM_ACTIVATE);
  auto act = Records(b, WM_ACTIVATE);
  ASSERT_EQ(deact.size(), 1u);
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(deact[0].wParam, WA_INACTIVE);
  EXPECT_EQ(static_cast<HWND>(deact[0].lParam), b);
  EXPECT_EQ(act[0].wParam, WA_ACTIVE);
  EXPECT_EQ(static_cast<HWND>(act[0].lParam), a);
  EXPECT_EQ(GetActiveWindow(), b);
  EXPECT_EQ(backend_->LastActivated(), b);
  EXPECT_EQ(GetFocus(), b);
}

// The active window may lie under another program's windows (the display
// took the keys away): asking for it in front reaches the display each time,
// though the window system has nothing to change. A plain activation of the
// active window asks nothing.
TEST_F(WindowTest, ForegroundRequestReachesTheDisplayForTheActiveWindowToo) {
  HWND a = Top();
  HWND b = Top();
  SetActiveWindow(a);
  // The display reports that a lost the keys, but a stays the active window.
  InputFocusChanged(a, false);
  ASSERT_EQ(GetActiveWindow(), a);
  SetActiveWindow(a);
  EXPECT_EQ(backend_->TopLevel(a).broughtForward, 0);
  EXPECT_TRUE(SetForegroundWindow(a));
  EXPECT_EQ(backend_->TopLevel(a).broughtForward, 1);
  EXPECT_TRUE(SetForegroundWindow(b));
  EXPECT_EQ(GetActiveWindow(), b);
  EXPECT_EQ(backend_->TopLevel(b).broughtForward, 1);
  EXPECT_EQ(backend_->LastActivated(), b);
}

TEST_F(WindowTest, CloseButtonClosesThroughWmClose) {
  HWND top = Top();
  bool refuse = true;
  // Answering WM_CLOSE here keeps the window. Once the handler lets the message through, the same
  // close request destroys it.
  Handlers()[top] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_CLOSE && refuse) return 0;  // a window may say no
    return std::nullopt;
  };
  InputCloseRequest(top);
  Pump();
  EXPECT_TRUE(IsWindow(top));
  refuse = false;
  InputCloseRequest(top);
  Pump();
  EXPECT_FALSE(IsWindow(top));
}

TEST_F(WindowTest, MinimiseAndRestore) {
  HWND top = Top();
  Pump();
  Log().clear();
  // Minimising ends with a WM_SIZE of SIZE_MINIMIZED, and painting stops while the window is
  // iconic. A restore from the display sends SIZE_RESTORED and paints again.
  ShowWindow(top, SW_MINIMIZE);
  EXPECT_TRUE(IsIconic(top));
  EXPECT_TRUE(backend_->TopLevel(top).minimized);
  auto sizes = Records(top, WM_SIZE);
  ASSERT_FALSE(sizes.empty());
  EXPECT_EQ(sizes.back().wParam, SIZE_MINIMIZED);
  InvalidateRect(top, nullptr, true);
  Pump();
  EXPECT_TRUE(Records(top, WM_PAINT).empty());  // nothing paints while iconic
  InputMinimized(top, false);
  Pump();
  EXPECT_FALSE(IsIconic(top));
  EXPECT_EQ(Records(top, WM_SIZE).back().wParam, SIZE_RESTORED);
  EXPECT_FALSE(Records(top, WM_PAINT).empty());
}

// A fresh image after a restore or a change of height is blank above the
// client area too: the menu strip is painted again with everything else.
TEST_F(WindowTest, EveryWayBackRepaintsTheMenuStrip) {
  struct Case {
    const char* what;
    // Each change leaves the window restored. Both the strip and the window must then receive
    // WM_PAINT.
    std::function<void(HWND)> change;
  };
  const Case cases[] = {
      {"restored by the display", [](HWND top) {
         ShowWindow(top, SW_MINIMIZE);
         Pump();
         InputMinimized(top, false);
       }},
      {"restored by the program", [](HWND top) {
         ShowWindow(top, SW_MINIMIZE);
         Pump();
         ShowWindow(top, SW_RESTORE);
       }},
      {"restored after a maximise", [](HWND top) {
         ShowWindow(top, SW_MAXIMIZE);
         Pump();
         ShowWindow(top, SW_RESTORE);
       }},
      {"only taller", [](HWND top) {
         // A change of height only, from 200 to 260.
         SetWindowPos(top, 0, 0, 0, 300, 260, SWP_NOMOVE | SWP_NOZORDER);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND top = Top(300, 200);
    HWND bar = Child(top, Rect(0, 0, 300, 20));
    ASSERT_TRUE(SetMenuBarWindow(top, bar));
    Pump();
    Log().clear();
    c.change(top);
    Pump();
    EXPECT_FALSE(IsIconic(top));
    EXPECT_FALSE(Records(bar, WM_PAINT).empty()) << "the menu strip stays blank";
    EXPECT_FALSE(Records(top, WM_PAINT).empty());
    DestroyWindow(top);
  }
}

// A dialog minimised with its owner (or alone) comes back when the owner is
// restored, and the one its owner waits for gets the keys; a click on the
// waiting owner brings back a dialog that was minimised alone.
TEST_F(WindowTest, DialogsComeBackWithTheirOwner) {
  struct Case {
    const char* what;
    bool modal;              // the owner is disabled while the dialog is up
    bool ownerMinimised;     // else only the dialog was
    bool restoredByDisplay;  // else by the program
  };
  const Case cases[] = {
      {"modal, owner restored by the display", true, true, true},
      {"modal, owner restored by the program", true, true, false},
      {"modeless, owner restored by the display", false, true, true},
      {"modal, minimised alone, owner clicked", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND owner = Top(300, 200, WS_OVERLAPPED | WS_VISIBLE);
    // The ownership chain is owner, then dialog, then box. In the modal cases owner and dialog are
    // disabled, leaving box to hold the input.
    HWND dialog = Top(100, 80, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, owner);
    HWND box = Top(60, 40, WS_POPUP | WS_CAPTION | WS_VISIBLE, 0, dialog);
    if (c.modal) {
      EnableWindow(owner, false);
      EnableWindow(dialog, false);
    }
    SetActiveWindow(box);
    Pump();
    if (c.ownerMinimised) {
      // As a window manager does it: the owner and its dialogs go together.
      InputMinimized(owner, true);
      InputMinimized(dialog, true);
      InputMinimized(box, true);
    } else {
      InputMinimized(box, true);
    }
    Pump();
    ASSERT_TRUE(IsIconic(box));
    ASSERT_EQ(IsIconic(owner), c.ownerMinimised);
    if (!c.ownerMinimised) {
      // Here only the box was minimised, and a click on the owner must bring it back.
      HeadlessClick(owner, Point(10, 10));
    } else if (c.restoredByDisplay) {
      InputMinimized(owner, false);
    } else {
      ShowWindow(owner, SW_RESTORE);
    }
    Pump();
    EXPECT_FALSE(IsIconic(owner));
    EXPECT_FALSE(IsIconic(dialog));
    EXPECT_FALSE(IsIconic(box));
    EXPECT_FALSE(backend_->TopLevel(box).minimized);
    EXPECT_TRUE(backend_->TopLevel(box).visible);
    // In a modal case the box ends up active. A modeless dialog leaves the owner active.
    if (c.modal) EXPECT_EQ(GetActiveWindow(), box) << "the window that holds the input";
    else EXPECT_EQ(GetActiveWindow(), owner);
    // Destroying the owner also removes the windows it owns before the next case starts.
    DestroyWindow(owner);
    Pump();
  }
}

TEST_F(WindowTest, HidingTheFocusedChildMovesFocusToItsParent) {
  HWND top = Top();
  HWND c = Child(top, Rect(0, 0, 10, 10));
  SetFocus(c);
  ASSERT_EQ(GetFocus(), c);
  // Hiding the focused child passes the focus up to its parent.
  ShowWindow(c, SW_HIDE);
  EXPECT_EQ(GetFocus(), top);
  EXPECT_FALSE(IsWindowVisible(c));
}

}  // namespace

#include "platform/ws/clipboard.h"

namespace {

TEST_F(WindowTest, ClipboardTextAndRegisteredFormats) {
  UINT block = RegisterClipboardFormat("IDE Block Type");
  // Format names match regardless of case, so both calls give the same ID.
  EXPECT_EQ(block, RegisterClipboardFormat("ide block type"));
  ASSERT_TRUE(SetClipboardData(CF_TEXT, "abc\xE9"));
  // Bytes above 127 and embedded zero bytes come back unchanged.
  ASSERT_TRUE(SetClipboardData(block, std::string("\0\1", 2)));
  std::string text, marker;
  ASSERT_TRUE(GetClipboardData(CF_TEXT, &text));
  EXPECT_EQ(text, "abc\xE9");
  ASSERT_TRUE(GetClipboardData(block, &marker));
  EXPECT_EQ(marker, std::string("\0\1", 2));
  // New text replaces the whole clipboard.
  SetClipboardData(CF_TEXT, "x");
  EXPECT_FALSE(IsClipboardFormatAvailable(block));
  // Format 0 is refused.
  EXPECT_FALSE(SetClipboardData(0, "y"));
}

}  // namespace

namespace {

TEST_F(WindowTest, MaximiseFillsTheScreenAndRestoreGivesTheOldRectangle) {
  HWND top = Top(200, 100);
  // Maximising fills the 1024 x 768 headless screen. Restoring returns the earlier rectangle at
  // (100, 100) with the 200 x 100 size, which also matches the display's record.
  ShowWindow(top, SW_MAXIMIZE);
  EXPECT_TRUE(IsZoomed(top));
  RECT r;
  GetWindowRect(top, &r);
  EXPECT_EQ(r, Rect(0, 0, 1024, 768));
  EXPECT_EQ(Records(top, WM_SIZE).back().wParam, SIZE_MAXIMIZED);
  ShowWindow(top, SW_RESTORE);
  GetWindowRect(top, &r);
  EXPECT_EQ(r, Rect(100, 100, 300, 200));
  EXPECT_EQ(backend_->TopLevel(top).info.screenRect, r);
}

TEST_F(WindowTest, OwnedWindowsStayAboveTheirOwnerWhenItIsActivated) {
  HWND owner = Top();
  HWND dialog = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, owner);
  HWND other = Top();
  SetActiveWindow(other);
  // Activating the owner raises its owned dialog above it. GetChildWindows(0) lists top-level
  // windows from the top, giving dialog, owner, other.
  SetActiveWindow(owner);
  std::vector<HWND> z = GetChildWindows(0);
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0], dialog);
  EXPECT_EQ(z[1], owner);
  EXPECT_EQ(z[2], other);
}

}  // namespace
