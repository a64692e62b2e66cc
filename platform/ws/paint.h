// Painting: the update area of each window, WM_PAINT and WM_ERASEBKGND, and
// device contexts on a top-level window's backing image.
//
// Only top-level windows have a backing image (ARGB32, client size, owned by
// the window system); a child paints into its top-level window's image through
// a device context whose origin is the child's client origin and whose clip is
// the child's visible client area. After EndPaint the changed area is shown
// by the display backend.
#pragma once

#include "platform/ws/regions.h"
#include "platform/ws/window.h"

struct PAINTSTRUCT {
  HDC hdc = 0;
  bool fErase = false;  // the background still needs erasing
  RECT rcPaint;         // client coordinates
};

// Adds `rect` (client coordinates; nullptr = whole client area) to the update
// area; `erase` asks for WM_ERASEBKGND at BeginPaint. Overlapping children
// and higher siblings are invalidated with it, since the parent paints over them.
//
// The update area is a region: distant invalid rectangles stay apart, and
// validating part of it can leave any shape.
bool InvalidateRect(HWND hwnd, const RECT* rect, bool erase);
// The same for a region (client coordinates; 0 = whole client area).
bool InvalidateRgn(HWND hwnd, HRGN rgn, bool erase);
// Takes `rect` / `rgn` (nullptr / 0: everything) out of the update area.
bool ValidateRect(HWND hwnd, const RECT* rect);
bool ValidateRgn(HWND hwnd, HRGN rgn);
// The bounding box of the update area; false when empty.
bool GetUpdateRect(HWND hwnd, RECT* rect, bool erase);
// Copies the update area into `rgn`; answers its complexity (NULLREGION when
// there is nothing to paint), ERROR for a stale handle.
int GetUpdateRgn(HWND hwnd, HRGN rgn, bool erase);
// Sends WM_PAINT at once when the update area is not empty.
bool UpdateWindow(HWND hwnd);
bool RedrawWindow(HWND hwnd, const RECT* rect, HRGN rgn, UINT flags);

// Hides the caret of the window, sends WM_ERASEBKGND when the update area asks
// for it (a non-zero answer means erased), validates and answers a device
// context that draws only inside the update area (a clip region when the
// area is not one rectangle); rcPaint is its bounding box.
// 0 for a window that is not showing.
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
// Releases the context, shows the changed area and the caret again.
bool EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// A device context on the window's client area (the visible part), outside
// the paint cycle; ReleaseDC shows what was drawn.
HDC GetDC(HWND hwnd);
Integer ReleaseDC(HWND hwnd, HDC hdc);

// Paints the window (erase + paint, WM_PAINT carrying `hdc`) and, with
// `children`, its visible children from the bottom of the z-order up, into
// any device context; the window's client origin lands at `offset` of hdc.
// Windows that are hidden or off screen are painted too.
bool PaintWindowTo(HWND hwnd, HDC hdc, POINT offset, bool children);

// Scrolls the client area (or `scrollRect` of it) by (dx, dy) inside the
// backing image and invalidates what was uncovered; the caret is hidden while
// it happens. With SW_SCROLLCHILDREN the children move too. The uncovered
// area goes to `updateRgn` and its box to `updateRect` when given; answers
// its complexity (0 for a stale window).
Integer ScrollWindowEx(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect,
                       const RECT* clipRect, HRGN updateRgn, RECT* updateRect, UINT flags);
bool ScrollWindow(HWND hwnd, Integer dx, Integer dy, const RECT* scrollRect, const RECT* clipRect);

// The backing image of a top-level window: pixels as 0xAARRGGBB, rows of
// `stride` bytes. For tests and backends; nullptr for other windows.
struct TBackingImage {
  uint32_t* pixels = nullptr;
  Integer width = 0;
  Integer height = 0;
  Integer stride = 0;
};
TBackingImage GetBackingImage(HWND topLevel);
// The colour at a client point of any window (its top-level's image), as
// COLORREF; 0xFFFFFFFF when outside.
COLORREF GetWindowPixel(HWND hwnd, POINT clientPt);
