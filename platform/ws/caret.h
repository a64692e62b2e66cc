// The caret: one per thread, owned by a window, drawn by the window system by
// inverting its rectangle in the backing image (a bitmap caret: XOR-ing the
// bitmap's colours onto it, so only its set pixels change), blinking on a timer.
// Show/hide calls are counted: a new caret is hidden (count 1); ShowCaret
// lowers the count and the caret shows at 0. It is taken off the image while
// its window paints or scrolls and put back afterwards.
#pragma once

#include "platform/ws/window.h"

// `bitmap`: 0 solid, 1 gray, otherwise a bitmap: its size replaces width and
// height and its pixels are copied, so it may be deleted afterwards (false for
// a stale bitmap). Replaces the thread's caret.
bool CreateCaret(HWND hwnd, HBITMAP bitmap, Integer width, Integer height);
bool DestroyCaret();
bool SetCaretPos(Integer x, Integer y);
bool GetCaretPos(POINT* pt);
bool ShowCaret(HWND hwnd);  // hwnd 0: the caret's own window
bool HideCaret(HWND hwnd);
UINT GetCaretBlinkTime();
bool SetCaretBlinkTime(UINT ms);
// For tests: whether the caret is on the image now, and its window.
bool IsCaretDrawn();
HWND GetCaretWindow();
