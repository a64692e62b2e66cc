// Repainting on the headless backend: a full 800 x 600 window of 40 text
// lines, and a typed key travelling from the input to the painted character.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/headless/headless.h"
#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/input.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"
#include "platform/ws/window.h"

namespace {

// Shared by PageProc and the benchmarks: g_lines holds the 40 painted lines, and g_painted counts
// each WM_PAINT handled, which BM_KeyToPaintedCharacter compares before and after a key.
HFONT g_font = 0;
HBRUSH g_white = 0;
std::string g_lines[40];
Integer g_painted = 0;

LRESULT PageProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  switch (m) {
    // Here w carries the device context, and returning 1 tells the system the background is
    // already erased.
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(h, &r);
      FillRect(static_cast<HDC>(w), &r, g_white);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      HGDIOBJ old = SelectObject(dc, g_font);
      SetBkMode(dc, TRANSPARENT);
      // Each line is 15 pixels tall, so line i covers rows i*15 up to i*15+15, and 40 lines fill
      // the 600-pixel height.
      for (int i = 0; i < 40; ++i) {
        Integer y = i * 15;
        if (y + 15 <= ps.rcPaint.top || y >= ps.rcPaint.bottom) continue;
        TextOut(dc, 4, y, g_lines[i].data(), static_cast<int>(g_lines[i].size()));
      }
      SelectObject(dc, old);
      EndPaint(h, &ps);
      ++g_painted;
      return 0;
    }
    case WM_CHAR: {
      // Clearing past 90 characters stops the last line from growing over a long run of typed
      // keys.
      g_lines[39].push_back(static_cast<char>(w));
      if (g_lines[39].size() > 90) g_lines[39].clear();
      RECT line = Rect(0, 39 * 15, 800, 40 * 15);
      // Passing true asks for an erase, so WM_ERASEBKGND fills the band white before WM_PAINT
      // draws the text.
      InvalidateRect(h, &line, true);
      return 0;
    }
    default:
      return DefWindowProc(h, m, w, l);
  }
}

struct TPage {
  TPage() {
    InstallHeadlessBackend();
    g_font = CreateFont(-12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
    g_white = CreateSolidBrush(RGB(255, 255, 255));
    for (int i = 0; i < 40; ++i)
      g_lines[i] = "Line " + std::to_string(i) + ": the quick brown fox jumps over the lazy dog.";
    WNDCLASS wc;
    wc.lpszClassName = "BenchPage";
    wc.lpfnWndProc = PageProc;
    RegisterClass(wc);
    hwnd = CreateWindowEx(0, "BenchPage", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 800, 600, 0, 0, 0, 0);
    SetFocus(hwnd);
    // Draining the queue here lets the first paint finish before any timed loop begins.
    Pump();
  }
  ~TPage() {
    DestroyWindow(hwnd);
    UnregisterClass("BenchPage");
    DeleteObject(g_font);
    DeleteObject(g_white);
    UninstallDisplayBackend();
  }
  // TranslateMessage turns a key press into the WM_CHAR that PageProc handles.
  static void Pump() {
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  HWND hwnd = 0;
};

void BM_FullRepaint800x600(benchmark::State& state) {
  TPage page;
  for (auto _ : state) {
    InvalidateRect(page.hwnd, nullptr, true);
    // UpdateWindow paints at once, so each iteration covers one full erase and paint.
    UpdateWindow(page.hwnd);
  }
  benchmark::DoNotOptimize(GetWindowPixel(page.hwnd, Point(10, 10)));
}
BENCHMARK(BM_FullRepaint800x600);

void BM_KeyToPaintedCharacter(benchmark::State& state) {
  TPage page;
  for (auto _ : state) {
    Integer before = g_painted;
    // A key down carrying the character 'a', then a key up; the Pump that follows delivers both,
    // and g_painted must have risen.
    InputKey('A', true, 'a');
    InputKey('A', false);
    TPage::Pump();
    if (g_painted == before) state.SkipWithError("the character was not painted");
  }
}
BENCHMARK(BM_KeyToPaintedCharacter);

}  // namespace
