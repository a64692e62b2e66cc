// Fixture for window-system tests on the headless backend: a recording
// window class, a manual clock and a message pump.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/headless/headless.h"
#include "platform/rtl/clock.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/window.h"

// One message as RecordingProc received it, logged before any handler ran, so messages a handler
// answered are in the log too.
struct TRec {
  HWND hwnd;
  UINT msg;
  WPARAM wParam;
  LPARAM lParam;
};

// Everything the recording windows received, in order.
inline std::vector<TRec>& Log() {
  static std::vector<TRec> log;
  return log;
}

using THandler = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
// Per-window behaviour; a handler answering nothing falls through to DefWindowProc.
inline std::map<HWND, THandler>& Handlers() {
  static std::map<HWND, THandler> h;
  return h;
}

// Window procedure of both classes SetUp registers. Every message is logged first. The window's
// handler then gets a chance to answer, and only a missing or empty handler, or one returning
// nullopt, passes the message to DefWindowProc.
inline LRESULT RecordingProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Log().push_back(TRec{hwnd, msg, wParam, lParam});
  auto it = Handlers().find(hwnd);
  if (it != Handlers().end() && it->second) {
    // Calling through the map entry directly would destroy the running function object if it
    // assigns a new handler to its own window.
    THandler h = it->second;  // the handler may replace itself
    if (auto r = h(hwnd, msg, wParam, lParam)) return *r;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

class GuiTest : public ::testing::Test {
 protected:
  // The two classes share RecordingProc and differ only in style, "Rec" with CS_DBLCLKS and
  // "RecNoDbl" without. The log and handlers are cleared last, so nothing from earlier tests
  // remains.
  void SetUp() override {
    clock_.SetNow(100000);
    backend_ = InstallHeadlessBackend();
    ASSERT_NE(backend_, nullptr);
    WNDCLASS wc;
    wc.lpszClassName = "Rec";
    wc.lpfnWndProc = RecordingProc;
    wc.style = CS_DBLCLKS;
    ASSERT_TRUE(RegisterClass(wc));
    wc.lpszClassName = "RecNoDbl";
    wc.style = 0;
    ASSERT_TRUE(RegisterClass(wc));
    Log().clear();
    Handlers().clear();
  }

  // Destroys every top-level window, then pumps so the messages destruction queued are handled
  // before the count is checked.
  void TearDown() override {
    for (HWND h : GetChildWindows(0)) DestroyWindow(h);
    Pump();
    EXPECT_EQ(WindowCount(), 0u);
    UnregisterClass("Rec");
    UnregisterClass("RecNoDbl");
    UnregisterClass("Brush");
    Handlers().clear();
    Log().clear();
    EXPECT_TRUE(UninstallDisplayBackend());
  }

  // Owner is passed as the parent argument, so a nonzero owner makes an owned top-level window at
  // 100,100.
  HWND Top(Integer w = 200, Integer h = 100, DWORD style = WS_OVERLAPPED | WS_VISIBLE,
           DWORD exStyle = 0, HWND owner = 0, const char* cls = "Rec") {
    return CreateWindowEx(exStyle, cls, "top", style, 100, 100, w, h, owner, 0, 0, 0);
  }
  // The RECT becomes position and size, and id travels as the HMENU argument, the control id.
  HWND Child(HWND parent, RECT r, DWORD style = WS_VISIBLE, Integer id = 0,
             const char* text = "", const char* cls = "Rec") {
    return CreateWindowEx(0, cls, text, WS_CHILD | style, r.left, r.top, r.Width(), r.Height(),
                          parent, static_cast<HMENU>(id), 0, 0);
  }

  // Handles everything queued, the way an application loop does.
  static void Pump() {
    MSG m;
    // The guard caps one pump at 10000 messages, so a handler that keeps posting cannot hang the
    // test. WM_QUIT ends the pump after it has been removed.
    for (int guard = 0; guard < 10000 && PeekMessage(&m, 0, 0, 0, PM_REMOVE); ++guard) {
      if (m.message == WM_QUIT) break;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }

  // The messages of `hwnd` (0: any) out of `wanted`, in order.
  static std::vector<UINT> Seen(HWND hwnd, std::set<UINT> wanted) {
    std::vector<UINT> out;
    for (const TRec& r : Log())
      if ((!hwnd || r.hwnd == hwnd) && wanted.count(r.msg)) out.push_back(r.msg);
    return out;
  }
  // Like Seen but keeps whole records of one message, so tests can read wParam and lParam. A zero
  // hwnd matches every window.
  static std::vector<TRec> Records(HWND hwnd, UINT msg) {
    std::vector<TRec> out;
    for (const TRec& r : Log())
      if ((!hwnd || r.hwnd == hwnd) && r.msg == msg) out.push_back(r);
    return out;
  }

  TManualClock clock_;
  // Declared after clock_, so by member order it is built from an already-constructed clock and
  // destroyed before it.
  TClockSourceGuard clockGuard_{clock_};
  THeadlessBackend* backend_ = nullptr;
};
