/*
 * Checks the message queue on the headless backend through the GuiTest fixture. It covers the
 * order of sent, posted, quit, paint and timer messages, peek filters, registered names, posting
 * and sending across threads, nested modal loops, timers and Synchronize. Tests read what windows
 * received from the log RecordingProc fills, and drain the queue with Pump or their own
 * PeekMessage/GetMessage loop. Time moves only through clock_.Advance, so a timer becomes due
 * exactly when advanced time reaches its period.
 */
#include "platform/ws/message.h"

#include <atomic>
#include <thread>

#include "platform/rtl/threads.h"
#include "tests/platform/ws/guitest.h"

namespace {

using MessageTest = GuiTest;

TEST_F(MessageTest, SentMessagesRunAtOncePostedOnesInOrder) {
  HWND top = Top();
  Pump();
  Log().clear();
  PostMessage(top, WM_USER + 1, 0, 0);
  PostMessage(top, WM_USER + 2, 0, 0);
  // SendMessage runs the procedure before returning, so only WM_USER + 3 is logged while both
  // posts still wait in the queue.
  SendMessage(top, WM_USER + 3, 0, 0);
  EXPECT_EQ(Seen(top, {WM_USER + 1, WM_USER + 2, WM_USER + 3}), (std::vector<UINT>{WM_USER + 3}));
  Pump();
  EXPECT_EQ(Seen(top, {WM_USER + 1, WM_USER + 2, WM_USER + 3}),
            (std::vector<UINT>{WM_USER + 3, WM_USER + 1, WM_USER + 2}));
}

TEST_F(MessageTest, PeekFiltersAndNoRemove) {
  HWND top = Top();
  HWND child = Child(top, Rect(0, 0, 10, 10));
  HWND other = Top();
  Pump();
  PostMessage(other, WM_USER + 1, 0, 0);
  PostMessage(child, WM_USER + 2, 0, 0);
  PostMessage(top, WM_APP, 0, 0);
  MSG m;
  // A window filter takes the window and its children.
  ASSERT_TRUE(PeekMessage(&m, top, 0, 0, PM_NOREMOVE));
  // Posted order is other, child, top. The top filter skips other's message and finds child's
  // first.
  EXPECT_EQ(m.message, WM_USER + 2u);
  ASSERT_TRUE(PeekMessage(&m, top, 0, 0, PM_NOREMOVE));  // still there
  EXPECT_EQ(m.hwnd, child);
  // A message range picks WM_APP out of the middle of the queue and leaves the other two in their
  // order.
  ASSERT_TRUE(PeekMessage(&m, 0, WM_APP, WM_APP, PM_REMOVE));
  EXPECT_EQ(m.hwnd, top);
  EXPECT_FALSE(PeekMessage(&m, 0, WM_APP, WM_APP, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 1u);
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER + 2u);
  EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
}

TEST_F(MessageTest, MessagesOfADestroyedWindowAreDropped) {
  HWND top = Top();
  Pump();
  PostMessage(top, WM_USER, 0, 0);
  // Destroying the window also takes its posted WM_USER out of the queue.
  DestroyWindow(top);
  MSG m;
  EXPECT_FALSE(PeekMessage(&m, 0, WM_USER, WM_USER, PM_REMOVE));
}

TEST_F(MessageTest, OrderIsPostedThenQuitThenPaintThenTimer) {
  HWND top = Top();
  Pump();
  SetTimer(top, 1, 10, nullptr);
  // Advancing exactly one period makes the timer due, so paint, timer, a posted message and quit
  // are all pending together.
  clock_.Advance(10);
  InvalidateRect(top, nullptr, false);
  PostMessage(top, WM_USER, 0, 0);
  PostQuitMessage(3);
  std::vector<UINT> order;
  MSG m;
  while (PeekMessage(&m, 0, 0, 0, PM_REMOVE) && order.size() < 10) {
    order.push_back(m.message);
    if (m.message == WM_QUIT) {
      EXPECT_EQ(m.wParam, 3u);
      continue;
    }
    DispatchMessage(&m);
    // Stops at the timer. The size check caps the loop if paint or timer kept coming back.
    if (m.message == WM_TIMER) break;
  }
  EXPECT_EQ(order, (std::vector<UINT>{WM_USER, WM_QUIT, WM_PAINT, WM_TIMER}));
  KillTimer(top, 1);
}

TEST_F(MessageTest, GetMessageAnswersFalseForQuit) {
  PostQuitMessage(9);
  MSG m;
  // GetMessage answers false for WM_QUIT but still fills the MSG with the exit code.
  EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
  EXPECT_EQ(m.message, WM_QUIT);
  EXPECT_EQ(m.wParam, 9u);
}

TEST_F(MessageTest, RegisteredMessagesByName) {
  UINT a = RegisterWindowMessage("QuorvelTestMsg");
  UINT b = RegisterWindowMessage("quorveltestmsg");
  UINT c = RegisterWindowMessage("QuorvelOtherMsg");
  EXPECT_GE(a, WM_REGISTERED_FIRST);
  // Names match regardless of case, while a different name gets another value.
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(RegisterWindowMessage(""), 0u);
}

TEST_F(MessageTest, PostFromAnotherThreadWakesGetMessage) {
  HWND top = Top();
  Pump();
  std::thread t([&] {
    // The delay lets the main thread block in GetMessage first, so the post has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    PostMessage(top, WM_USER + 9, 42, 0);
  });
  MSG m;
  ASSERT_TRUE(GetMessage(&m, 0, WM_USER + 9, WM_USER + 9));
  EXPECT_EQ(m.wParam, 42u);
  t.join();
}

TEST_F(MessageTest, SendToAnotherThreadRunsThereAndMayCallBack) {
  HWND mine = Top();
  Handlers()[mine] = [](HWND, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
    if (m == WM_USER + 1) return static_cast<LRESULT>(w + 1);
    return std::nullopt;
  };
  Pump();
  std::atomic<HWND> theirs{0};
  std::atomic<bool> ranOnWorker{false};
  std::thread worker([&] {
    WNDCLASS wc;
    wc.lpszClassName = "Worker";
    wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
      if (m == WM_USER) {
        // Calls back into the sending thread while it waits.
        HWND back = static_cast<HWND>(GetWindowLongPtr(h, GWLP_USERDATA));
        // Traced: main sends 20, and this procedure sends 40 back to mine, whose handler answers
        // 41. That is only possible if the sending thread handles incoming sends while it waits.
        return SendMessage(back, WM_USER + 1, w * 2, 0);
      }
      if (m == WM_DESTROY) PostQuitMessage(0);
      return DefWindowProc(h, m, w, l);
    };
    RegisterClass(wc);
    HWND h = CreateWindowEx(0, "Worker", "", WS_POPUP, 0, 0, 10, 10, 0, 0, 0, 0);
    SetWindowLongPtr(h, GWLP_USERDATA, mine);
    // Published only after the back-pointer is stored, so the main thread never sends before
    // GWLP_USERDATA is set.
    theirs = h;
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) {
      // The posted message reaches the loop of the thread that created the window.
      if (m.message == WM_USER + 5) ranOnWorker = true;
      DispatchMessage(&m);
    }
  });
  while (!theirs) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(SendMessage(theirs, WM_USER, 20, 0), 41);
  PostMessage(theirs, WM_USER + 5, 0, 0);
  PostMessage(theirs, WM_CLOSE, 0, 0);
  // The test expects WM_CLOSE's default handling to destroy the window, whose WM_DESTROY posts the
  // quit that ends the worker's loop.
  worker.join();
  EXPECT_TRUE(ranOnWorker);
  EXPECT_FALSE(IsWindow(theirs));
  UnregisterClass("Worker");
}

TEST_F(MessageTest, ModalLoopsNestAndDisableTheirOwners) {
  HWND main = Top();
  HWND dlg1 = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, main);
  HWND dlg2 = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, dlg1);
  Pump();
  struct {
    bool mainEnabledInOuter = true;
    bool mainEnabledInInner = true;
    bool dlg1EnabledInInner = true;
    Integer depthInInner = 0;
    Integer innerCode = 0;
  } seen;
  Handlers()[dlg1] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER + 1) return std::nullopt;
    seen.mainEnabledInOuter = IsWindowEnabled(main);
    seen.innerCode = RunModalLoop(dlg2);
    EndModalLoop(dlg1, 11);
    return 0;
  };
  Handlers()[dlg2] = [&](HWND, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_USER + 2) return std::nullopt;
    seen.mainEnabledInInner = IsWindowEnabled(main);
    seen.dlg1EnabledInInner = IsWindowEnabled(dlg1);
    seen.depthInInner = ModalLoopDepth();
    EndModalLoop(dlg2, 22);
    return 0;
  };
  // Both messages are queued before the outer loop starts. The outer loop handles dlg1's, which
  // runs the inner loop for dlg2, which ends with 22. Only then does dlg1 end the outer loop with
  // 11.
  PostMessage(dlg1, WM_USER + 1, 0, 0);
  PostMessage(dlg2, WM_USER + 2, 0, 0);
  EXPECT_EQ(RunModalLoop(dlg1), 11);
  EXPECT_FALSE(seen.mainEnabledInOuter);
  EXPECT_FALSE(seen.mainEnabledInInner);
  EXPECT_FALSE(seen.dlg1EnabledInInner);
  EXPECT_EQ(seen.depthInInner, 2);
  EXPECT_EQ(seen.innerCode, 22);
  EXPECT_TRUE(IsWindowEnabled(main));
  EXPECT_TRUE(IsWindowEnabled(dlg1));
  EXPECT_EQ(ModalLoopDepth(), 0);
}

TEST_F(MessageTest, QuitInsideAModalLoopEndsItAndReachesTheOuterLoop) {
  HWND main = Top();
  HWND dlg = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, main);
  Pump();
  PostQuitMessage(5);
  // A quit posted before the loop ends it with 0 and re-enables the owner. The quit stays queued
  // for the outer GetMessage with its code 5.
  EXPECT_EQ(RunModalLoop(dlg), 0);
  EXPECT_TRUE(IsWindowEnabled(main));
  MSG m;
  EXPECT_FALSE(GetMessage(&m, 0, 0, 0));
  EXPECT_EQ(m.wParam, 5u);
}

TEST_F(MessageTest, ModalLoopEndsWhenItsWindowIsDestroyed) {
  HWND main = Top();
  HWND dlg = Top(50, 50, WS_POPUP | WS_VISIBLE, 0, main);
  PostMessage(dlg, WM_CLOSE, 0, 0);
  // WM_CLOSE destroys dlg, and the loop returns 0 once its window is gone.
  EXPECT_EQ(RunModalLoop(dlg), 0);
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_TRUE(IsWindowEnabled(main));
}

// ---- Timers ----------------------------------------------------------------------

TEST_F(MessageTest, WindowTimersFollowTheClockWithoutBursts) {
  HWND top = Top();
  Pump();
  ASSERT_EQ(SetTimer(top, 7, 100, nullptr), 7u);
  auto timers = [&] {
    Log().clear();
    Pump();
    return Records(top, WM_TIMER).size();
  };
  EXPECT_EQ(timers(), 0u);
  // Nothing fires at 99 ms. The 100th millisecond gives exactly one WM_TIMER whose wParam is the
  // id 7.
  clock_.Advance(99);
  EXPECT_EQ(timers(), 0u);
  clock_.Advance(1);
  EXPECT_EQ(timers(), 1u);
  EXPECT_EQ(Records(top, WM_TIMER)[0].wParam, 7u);
  EXPECT_EQ(timers(), 0u);
  clock_.Advance(350);  // three periods late: one message, not three
  EXPECT_EQ(timers(), 1u);
  // Set again: restarted with the new period.
  SetTimer(top, 7, 30, nullptr);
  clock_.Advance(30);
  EXPECT_EQ(timers(), 1u);
  // A second kill answers false because the timer is already gone.
  EXPECT_TRUE(KillTimer(top, 7));
  EXPECT_FALSE(KillTimer(top, 7));
  clock_.Advance(1000);
  EXPECT_EQ(timers(), 0u);
}

// Global because the callback is a plain function pointer and cannot capture test state.
std::vector<UINT_PTR> g_fired;
void TimerCallback(HWND, UINT msg, UINT_PTR id, DWORD) {
  if (msg == WM_TIMER) g_fired.push_back(id);
}

TEST_F(MessageTest, TimerCallbacksRunFromTheLoop) {
  g_fired.clear();
  // Window-less timers passed id 0 get distinct nonzero ids.
  UINT_PTR a = SetTimer(0, 0, 50, &TimerCallback);
  UINT_PTR b = SetTimer(0, 0, 80, &TimerCallback);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);
  clock_.Advance(50);
  Pump();
  EXPECT_EQ(g_fired, (std::vector<UINT_PTR>{a}));
  // At 80 ms b is due, while a, next due at 100, is not.
  clock_.Advance(30);
  Pump();
  EXPECT_EQ(g_fired, (std::vector<UINT_PTR>{a, b}));
  KillTimer(0, a);
  KillTimer(0, b);
}

TEST_F(MessageTest, GetMessageSleepsUntilTheNextTimer) {
  HWND top = Top();
  Pump();
  SetTimer(top, 3, 500, nullptr);
  std::atomic<bool> done{false};
  std::thread mover([&] {
    // Moves the manual clock on until the loop has seen the timer.
    while (!done) {
      // Steps of 50 ms every 2 ms reach the 500 ms timer after ten steps. GetMessage must wake by
      // itself once the clock passes the due time.
      clock_.Advance(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  MSG m;
  ASSERT_TRUE(GetMessage(&m, 0, WM_TIMER, WM_TIMER));
  done = true;
  mover.join();
  EXPECT_EQ(m.wParam, 3u);
  KillTimer(top, 3);
}

}  // namespace

namespace {

TEST_F(MessageTest, WorkerSynchronizeRunsInTheMainLoop) {
  Pump();
  std::atomic<bool> ranOnMain{false};
  std::thread worker([&] {
    // Blocks until the main thread's loop has run the call.
    Synchronize([&] {
      ranOnMain = IsMainThread();
      PostQuitMessage(0);
    });
  });
  MSG m;
  while (GetMessage(&m, 0, 0, 0)) DispatchMessage(&m);
  worker.join();
  EXPECT_TRUE(ranOnMain);
}

}  // namespace
