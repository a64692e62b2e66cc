// The standard scroll bars of a window (WS_HSCROLL / WS_VSCROLL).
//
// A bar is shown while its range needs it (max - min + 1 > page, or the range
// is not empty when the page is 0) and hidden otherwise, unless
// SIF_DISABLENOSCROLL keeps it shown; showing or hiding changes the client
// area (WM_SIZE follows). Clicks on a bar send WM_HSCROLL/WM_VSCROLL with the
// line, page and thumb codes, then SB_ENDSCROLL.
#pragma once

#include "platform/ws/window.h"

// Sets the parts named by fMask; the position is kept within
// [min, max - max(page - 1, 0)]. Answers the new position.
Integer SetScrollInfo(HWND hwnd, Integer bar, const SCROLLINFO* info, bool redraw);
bool GetScrollInfo(HWND hwnd, Integer bar, SCROLLINFO* info);
Integer SetScrollPos(HWND hwnd, Integer bar, Integer pos, bool redraw);
Integer GetScrollPos(HWND hwnd, Integer bar);
bool SetScrollRange(HWND hwnd, Integer bar, Integer minPos, Integer maxPos, bool redraw);
bool GetScrollRange(HWND hwnd, Integer bar, Integer* minPos, Integer* maxPos);
bool ShowScrollBar(HWND hwnd, Integer bar, bool show);
// Whether the bar is shown now.
bool IsScrollBarShown(HWND hwnd, Integer bar);
