/*
 * Checks how windows are invalidated, erased and painted into the top-level window's image: which
 * messages arrive and in what order, how update areas keep their shape, how children are clipped,
 * and what ends up in the pixels. Each test builds windows with the shared fixture, installs
 * per-window handlers through Handlers(), and calls Pump() to run the queued messages before
 * checking the log or the pixels. PaintTest adds Fill, which makes a window erase in a solid
 * colour. Several tests paint once in red and then call Fill again with blue, so any pixel that
 * comes out blue was repainted afterwards.
 */
#include "platform/ws/paint.h"

#include <cairo.h>

#include <functional>
#include <iterator>
#include <string>

#include "platform/ws/fonts.h"
#include "platform/ws/gdi.h"
#include "platform/ws/input.h"
#include "tests/platform/ws/guitest.h"

namespace {

class PaintTest : public GuiTest {
 protected:
  // The brushes are freed only after the base teardown has run, so no erase handler that captured
  // one still refers to it while the windows are being torn down.
  void TearDown() override {
    GuiTest::TearDown();
    for (HBRUSH b : brushes_) DeleteObject(b);
  }
  // Makes `hwnd` erase its background in `color`.
  void Fill(HWND hwnd, COLORREF color) {
    // The brush is kept in brushes_ because the handler holds its own copy of it and outlives this
    // call. Assigning to Handlers()[hwnd] replaces any earlier handler, so calling Fill again
    // changes the colour without leaking the earlier brush.
    HBRUSH brush = CreateSolidBrush(color);
    brushes_.push_back(brush);
    Handlers()[hwnd] = [brush](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
      if (m != WM_ERASEBKGND) return std::nullopt;
      RECT r;
      GetClientRect(h, &r);
      // WM_ERASEBKGND carries the DC to erase in its wParam; returning 1 reports the background as
      // erased, and every other message falls through to the default handling.
      FillRect(static_cast<HDC>(w), &r, brush);
      return 1;
    };
  }
  std::vector<HBRUSH> brushes_;
};

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kGreen = RGB(0, 255, 0);

// An area the display lost (a covering window went away) is shown again from
// the image while the loop only waits: no message is taken meanwhile.
TEST_F(PaintTest, ExposedAreaIsPresentedFromTheIdleWait) {
  HWND top = Top();
  Pump();
  // presents counts how often the image was shown on the display, so exactly one more after the
  // expose means the wait itself showed it.
  Integer before = backend_->TopLevel(top).presents;
  InputExpose(top, Rect(10, 10, 50, 40));
  // Only waiting, with no Peek or Dispatch, proves the expose is served inside the wait and not by
  // taking a message.
  WaitMessage(0);
  EXPECT_EQ(backend_->TopLevel(top).presents, before + 1);
  EXPECT_EQ(backend_->TopLevel(top).lastPresent, Rect(10, 10, 50, 40));
}

TEST_F(PaintTest, PaintComesOnlyWhenNothingElseIsQueued) {
  HWND top = Top();
  Pump();
  Log().clear();
  InvalidateRect(top, nullptr, true);
  PostMessage(top, WM_USER, 0, 0);
  MSG m;
  // WM_USER is returned first although the invalidation came earlier, because a paint is produced
  // only once no posted message is waiting.
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));
  EXPECT_EQ(m.message, WM_USER);
  ASSERT_TRUE(PeekMessage(&m, 0, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(m.message, WM_PAINT);
  // WM_ERASEBKGND is logged after WM_PAINT because the erase is asked for from inside the paint
  // handling; after that the area is valid, so the next peek finds nothing.
  DispatchMessage(&m);
  EXPECT_FALSE(PeekMessage(&m, 0, 0, 0, PM_REMOVE));  // validated by painting
  EXPECT_EQ(Seen(top, {WM_PAINT, WM_ERASEBKGND}), (std::vector<UINT>{WM_PAINT, WM_ERASEBKGND}));
}

TEST_F(PaintTest, UpdateWindowPaintsAtOnceAndOnlyWhenNeeded) {
  HWND top = Top();
  Pump();
  Log().clear();
  // With an empty update area, UpdateWindow sends nothing at all.
  UpdateWindow(top);
  EXPECT_TRUE(Records(top, WM_PAINT).empty());
  RECT r = Rect(5, 5, 20, 20);
  InvalidateRect(top, &r, false);
  RECT u;
  ASSERT_TRUE(GetUpdateRect(top, &u, false));
  EXPECT_EQ(u, r);
  // This time exactly one WM_PAINT arrives synchronously, before any Pump, and it leaves no update
  // area behind.
  UpdateWindow(top);
  EXPECT_EQ(Records(top, WM_PAINT).size(), 1u);
  EXPECT_FALSE(GetUpdateRect(top, &u, false));
  // No erase was asked for.
  EXPECT_TRUE(Records(top, WM_ERASEBKGND).empty());
}

TEST_F(PaintTest, EraseAnswerDecidesFErase) {
  HWND top = Top();
  Pump();
  bool erased = false;
  bool fErase = false;
  Handlers()[top] = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // Returning 0 means the background was not erased, which BeginPaint reports as fErase true;
    // returning 1 makes it false.
    if (m == WM_ERASEBKGND) return erased ? 1 : 0;
    if (m == WM_PAINT) {
      PAINTSTRUCT ps;
      BeginPaint(h, &ps);
      fErase = ps.fErase;
      EndPaint(h, &ps);
      return 0;
    }
    return std::nullopt;
  };
  for (bool e : {false, true}) {
    erased = e;
    InvalidateRect(top, nullptr, true);
    UpdateWindow(top);
    // For e = false the erase reply is 0, so fErase must be true, which is !e.
    EXPECT_EQ(fErase, !e);
  }
}

TEST_F(PaintTest, ChildrenPaintAfterTheirParentIntoTheTopLevelImage) {
  HWND top = Top(100, 80);
  HWND child = Child(top, Rect(10, 10, 50, 40));
  Fill(top, kRed);
  Fill(child, kBlue);
  InvalidateRect(top, nullptr, true);
  Log().clear();
  Pump();
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kRed);
  EXPECT_EQ(GetWindowPixel(top, Point(20, 20)), kBlue);
  EXPECT_EQ(GetWindowPixel(child, Point(0, 0)), kBlue);
  EXPECT_EQ(GetWindowPixel(child, Point(39, 29)), kBlue);
  // Right and bottom edges are exclusive: the child covers 10..49 by 10..39, so (50, 40) belongs
  // to the parent and stays red.
  EXPECT_EQ(GetWindowPixel(top, Point(50, 40)), kRed);
  std::vector<HWND> painted;
  for (const TRec& r : Log())
    if (r.msg == WM_PAINT) painted.push_back(r.hwnd);
  EXPECT_EQ(painted, (std::vector<HWND>{top, child}));
  // A child cannot draw outside its own area even when it tries.
  Handlers()[child] = [](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_PAINT) return std::nullopt;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    HBRUSH b = CreateSolidBrush(kGreen);
    RECT all = Rect(-100, -100, 200, 200);
    FillRect(dc, &all, b);
    DeleteObject(b);
    EndPaint(h, &ps);
    return 0;
  };
  InvalidateRect(child, nullptr, false);
  UpdateWindow(child);
  // The child fills far beyond its bounds, but only its own area turns green. (55, 20) lies just
  // right of the child's edge at 50 and keeps the parent's red.
  EXPECT_EQ(GetWindowPixel(top, Point(20, 20)), kGreen);
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kRed);
  EXPECT_EQ(GetWindowPixel(top, Point(55, 20)), kRed);
}

TEST_F(PaintTest, InvalidatingTheParentRepaintsTheChildrenItCovers) {
  HWND top = Top(100, 80);
  HWND under = Child(top, Rect(10, 10, 30, 30));
  HWND away = Child(top, Rect(60, 10, 80, 30));
  Pump();
  Log().clear();
  RECT r = Rect(0, 0, 40, 40);
  // The rectangle 0..40 covers the child at 10..30 but not the one at 60..80, so only the first
  // gets its own WM_PAINT.
  InvalidateRect(top, &r, true);
  Pump();
  EXPECT_EQ(Records(under, WM_PAINT).size(), 1u);
  EXPECT_TRUE(Records(away, WM_PAINT).empty());
}

TEST_F(PaintTest, HiddenWindowsDoNotPaint) {
  HWND top = Top(100, 80, WS_OVERLAPPED);  // not visible
  Pump();
  InvalidateRect(top, nullptr, true);
  Pump();
  EXPECT_TRUE(Records(top, WM_PAINT).empty());
  // The invalidation made while the window was hidden stays pending and is painted once it is
  // shown.
  ShowWindow(top, SW_SHOW);
  Pump();
  EXPECT_EQ(Records(top, WM_PAINT).size(), 1u);
}

TEST_F(PaintTest, PaintWindowToDrawsTheTreeIntoAnyContextAtAnOffset) {
  HWND top = Top(40, 30, WS_OVERLAPPED);  // hidden windows can be captured too
  HWND child = Child(top, Rect(10, 5, 20, 15));
  Fill(top, kRed);
  Fill(child, kBlue);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 60, 50);
  HDC dc = CreateSurfaceDC(s, Point(0, 0), Rect(0, 0, 60, 50));
  ASSERT_NE(dc, 0u);
  HBRUSH white = CreateSolidBrush(RGB(255, 255, 255));
  RECT all = Rect(0, 0, 60, 50);
  FillRect(dc, &all, white);
  DeleteObject(white);
  // At offset (5, 7), top-level pixel (x, y) lands at (x + 5, y + 7). (6, 8) is top (1, 1), which
  // is red. The child's first pixel (10, 5) lands at (15, 12) and its last, (19, 14), at (24, 21).
  // (45, 17) lies past the window's width of 40 and keeps the white fill.
  ASSERT_TRUE(PaintWindowTo(top, dc, Point(5, 7), true));
  EXPECT_EQ(GetPixel(dc, 2, 2), RGB(255, 255, 255));
  EXPECT_EQ(GetPixel(dc, 6, 8), kRed);
  EXPECT_EQ(GetPixel(dc, 5 + 10, 7 + 5), kBlue);
  EXPECT_EQ(GetPixel(dc, 5 + 19, 7 + 14), kBlue);
  EXPECT_EQ(GetPixel(dc, 5 + 20, 7 + 15), kRed);
  EXPECT_EQ(GetPixel(dc, 5 + 40, 7 + 10), RGB(255, 255, 255));
  DeleteDC(dc);
  cairo_surface_destroy(s);
}

TEST_F(PaintTest, ScrollWindowMovesPixelsAndInvalidatesTheUncoveredStrip) {
  HWND top = Top(50, 50);
  Fill(top, kRed);
  Pump();
  HDC dc = GetDC(top);
  SetPixel(dc, 10, 10, kBlue);
  ReleaseDC(top, dc);
  // Scrolling down 5 moves the blue pixel from (10, 10) to (10, 15) and leaves the top 5 rows,
  // 0..50 by 0..5, to be repainted.
  ScrollWindow(top, 0, 5, nullptr, nullptr);
  EXPECT_EQ(GetWindowPixel(top, Point(10, 15)), kBlue);
  RECT u;
  ASSERT_TRUE(GetUpdateRect(top, &u, false));
  EXPECT_EQ(u, Rect(0, 0, 50, 5));
  // Scrolling left 3 adds the strip 47..50 by 0..50. The update rectangle is the bounding box of
  // that strip and the earlier top strip, which is the whole 50 x 50 client area.
  ScrollWindow(top, -3, 0, nullptr, nullptr);
  EXPECT_EQ(GetWindowPixel(top, Point(7, 15)), kBlue);
  ASSERT_TRUE(GetUpdateRect(top, &u, false));
  EXPECT_EQ(u, Rect(0, 0, 50, 50));  // the box of both strips
  ValidateRect(top, nullptr);
  // Scrolling both ways uncovers an L, not its box.
  HRGN uncovered = CreateRectRgn(0, 0, 0, 0);
  // Moving by (4, 6) uncovers the top 6 rows and the left 4 columns. Those two strips form an L,
  // so the region is complex. (3, 30) lies in the column strip, (30, 5) in the row strip, and (4,
  // 6) in neither.
  EXPECT_EQ(ScrollWindowEx(top, 4, 6, nullptr, nullptr, uncovered, &u, SW_INVALIDATE), COMPLEXREGION);
  EXPECT_EQ(u, Rect(0, 0, 50, 50));
  EXPECT_TRUE(PtInRegion(uncovered, 3, 30));
  EXPECT_TRUE(PtInRegion(uncovered, 30, 5));
  EXPECT_FALSE(PtInRegion(uncovered, 4, 6));
  HRGN update = CreateRectRgn(0, 0, 0, 0);
  // SW_INVALIDATE makes the uncovered L the window's update region, exactly as returned.
  GetUpdateRgn(top, update, false);
  EXPECT_TRUE(EqualRgn(update, uncovered));
  DeleteObject(uncovered);
  DeleteObject(update);
}

TEST_F(PaintTest, DistantInvalidRectanglesPaintOnlyThemselves) {
  // Invalidated with and without erasing: the erase brush and the paint
  // handler's own filling of rcPaint (the box of both) are both held to the
  // two rectangles by the clip.
  for (bool erase : {true, false}) {
    SCOPED_TRACE(erase ? "erased" : "painted");
    HWND top = Top(120, 80);
    Fill(top, kRed);
    Pump();
    ASSERT_EQ(GetWindowPixel(top, Point(60, 40)), kRed);
    RECT paintRect{};
    HBRUSH blue = CreateSolidBrush(kBlue);
    brushes_.push_back(blue);
    // erase and paintRect are captured by reference so that the handler sees this pass's mode and
    // can report rcPaint back. The blue brush is captured by value and is freed by the fixture's
    // teardown.
    Handlers()[top] = [&, blue](HWND h, UINT m, WPARAM w, LPARAM) -> std::optional<LRESULT> {
      if (m == WM_ERASEBKGND) {
        RECT all;
        GetClientRect(h, &all);
        FillRect(static_cast<HDC>(w), &all, blue);
        return 1;
      }
      if (m != WM_PAINT) return std::nullopt;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      paintRect = ps.rcPaint;
      if (!erase) FillRect(dc, &ps.rcPaint, blue);
      EndPaint(h, &ps);
      return 0;
    };
    RECT a = Rect(5, 5, 15, 15), b = Rect(90, 50, 110, 70);
    InvalidateRect(top, &a, erase);
    InvalidateRect(top, &b, erase);
    RECT box;
    ASSERT_TRUE(GetUpdateRect(top, &box, false));
    // The bounding box of (5, 5, 15, 15) and (90, 50, 110, 70) is (5, 5, 110, 70), yet the region
    // holds only the two rectangles, so the point (60, 40) between them is left out.
    EXPECT_EQ(box, Rect(5, 5, 110, 70));
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetUpdateRgn(top, rgn, false), COMPLEXREGION);
    EXPECT_TRUE(PtInRegion(rgn, 5, 5));
    EXPECT_TRUE(PtInRegion(rgn, 109, 69));
    EXPECT_FALSE(PtInRegion(rgn, 60, 40));
    DeleteObject(rgn);
    Pump();
    // rcPaint is the whole bounding box, but the clip confines both the erase and the handler's
    // fill to the two rectangles.
    EXPECT_EQ(paintRect, box);
    EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kBlue);
    EXPECT_EQ(GetWindowPixel(top, Point(14, 14)), kBlue);
    EXPECT_EQ(GetWindowPixel(top, Point(90, 50)), kBlue);
    EXPECT_EQ(GetWindowPixel(top, Point(109, 69)), kBlue);
    EXPECT_EQ(GetWindowPixel(top, Point(60, 40)), kRed);  // between them
    EXPECT_EQ(GetWindowPixel(top, Point(15, 15)), kRed);
    EXPECT_EQ(GetWindowPixel(top, Point(89, 50)), kRed);
    // (14, 69) lies inside the bounding box but in neither rectangle, so it keeps its red.
    EXPECT_EQ(GetWindowPixel(top, Point(14, 69)), kRed);  // inside the box only
    EXPECT_FALSE(GetUpdateRect(top, &box, false));
    DestroyWindow(top);
    Pump();
  }
}

TEST_F(PaintTest, ValidatingTheMiddleLeavesARingThatStillPaints) {
  const struct {
    const char* name;
    std::function<void(HWND)> validateMiddle;
  } ways[] = {
      {"ValidateRect", [](HWND h) {
         RECT mid = Rect(20, 20, 50, 50);
         ValidateRect(h, &mid);
       }},
      {"ValidateRgn", [](HWND h) {
         HRGN mid = CreateRectRgn(20, 20, 50, 50);
         ValidateRgn(h, mid);
         DeleteObject(mid);
       }},
      {"RedrawWindow", [](HWND h) {
         HRGN mid = CreateRectRgn(20, 20, 50, 50);
         RedrawWindow(h, nullptr, mid, RDW_VALIDATE);
         DeleteObject(mid);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    HWND top = Top(100, 80);
    Fill(top, kRed);
    Pump();
    // Red was painted first; from here on, only areas that are repainted turn blue.
    Fill(top, kBlue);
    Log().clear();
    RECT r = Rect(10, 10, 60, 60);
    InvalidateRect(top, &r, true);
    // Removing 20..50 from 10..60 by any of the three ways leaves a ring 10 pixels wide. Its
    // bounding box is still the whole invalidated rectangle.
    way.validateMiddle(top);
    RECT box;
    ASSERT_TRUE(GetUpdateRect(top, &box, false));
    EXPECT_EQ(box, r);
    HRGN ring = CreateRectRgn(10, 10, 60, 60);
    HRGN mid = CreateRectRgn(20, 20, 50, 50);
    CombineRgn(ring, ring, mid, RGN_DIFF);
    HRGN got = CreateRectRgn(0, 0, 0, 0);
    EXPECT_EQ(GetUpdateRgn(top, got, false), COMPLEXREGION);
    EXPECT_TRUE(EqualRgn(got, ring));
    for (HRGN h : {ring, mid, got}) DeleteObject(h);
    Pump();
    EXPECT_EQ(Records(top, WM_PAINT).size(), 1u);
    EXPECT_EQ(Records(top, WM_ERASEBKGND).size(), 1u);
    // These points lie on the ring (10..59 outside 20..49), so they are repainted blue.
    for (POINT p : {Point(10, 10), Point(59, 59), Point(19, 35), Point(50, 35), Point(35, 19)})
      EXPECT_EQ(GetWindowPixel(top, p), kBlue) << p.x << "," << p.y;
    // These points are in the validated middle, or just outside the ring at the exclusive edge
    // (60, 60) or at (5, 5), so they keep the red.
    for (POINT p : {Point(20, 20), Point(35, 35), Point(49, 49), Point(60, 60), Point(5, 5)})
      EXPECT_EQ(GetWindowPixel(top, p), kRed) << p.x << "," << p.y;
    DestroyWindow(top);
    Pump();
  }
}

TEST_F(PaintTest, EraseIsAskedForOnlyWhileAnAreaThatWantsItRemains) {
  // Parts of the update area invalidated without erasing keep WM_ERASEBKGND
  // away; validating away every part that asked for it drops the request.
  const struct {
    const char* name;
    std::function<void(HWND)> make;
    bool erases;
  } cases[] = {
      {"two areas without erase", [](HWND h) {
         RECT a = Rect(0, 0, 10, 10), b = Rect(50, 50, 60, 60);
         InvalidateRect(h, &a, false);
         InvalidateRect(h, &b, false);
       }, false},
      {"region without erase", [](HWND h) {
         HRGN e = CreateEllipticRgn(10, 10, 40, 30);
         InvalidateRgn(h, e, false);
         DeleteObject(e);
       }, false},
      {"erase wanted, part validated", [](HWND h) {
         RECT a = Rect(0, 0, 30, 30), part = Rect(0, 0, 10, 30);
         InvalidateRect(h, &a, true);
         // The remaining part, 10..30 by 0..30, still asked for an erase, so WM_ERASEBKGND comes.
         ValidateRect(h, &part);
       }, true},
      {"erase wanted, all validated, then more without", [](HWND h) {
         RECT a = Rect(0, 0, 30, 30), b = Rect(50, 50, 60, 60);
         InvalidateRect(h, &a, true);
         // Validating the whole erase-wanting area drops its erase request, so the later area
         // invalidated without erase paints with no WM_ERASEBKGND.
         ValidateRect(h, &a);
         InvalidateRect(h, &b, false);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HWND top = Top(100, 80);
    Pump();
    Log().clear();
    c.make(top);
    Pump();
    EXPECT_EQ(Records(top, WM_PAINT).size(), 1u);
    EXPECT_EQ(Records(top, WM_ERASEBKGND).size(), c.erases ? 1u : 0u);
    DestroyWindow(top);
    Pump();
  }
}

TEST_F(PaintTest, InvalidateRgnKeepsTheRegionsShape) {
  HWND top = Top(100, 80);
  Fill(top, kRed);
  Pump();
  Fill(top, kBlue);
  HRGN rgn = CreateEllipticRgn(10, 20, 30, 40);
  ASSERT_TRUE(InvalidateRgn(top, rgn, true));
  RECT u;
  ASSERT_TRUE(GetUpdateRect(top, &u, false));
  // The update rectangle is the ellipse's bounding box, while the region keeps the elliptic shape.
  EXPECT_EQ(u, Rect(10, 20, 30, 40));
  HRGN got = CreateRectRgn(0, 0, 0, 0);
  EXPECT_EQ(GetUpdateRgn(top, got, false), COMPLEXREGION);
  EXPECT_TRUE(EqualRgn(got, rgn));
  Pump();
  EXPECT_EQ(GetWindowPixel(top, Point(20, 30)), kBlue);
  // The corner of the bounding box lies outside the ellipse, so it is not repainted and stays red.
  EXPECT_EQ(GetWindowPixel(top, Point(10, 20)), kRed);  // a corner of the box
  EXPECT_EQ(GetUpdateRgn(top, got, false), NULLREGION);
  EXPECT_FALSE(GetUpdateRect(top, &u, false));
  DeleteObject(rgn);
  DeleteObject(got);
}

TEST_F(PaintTest, ChildrenGetTheirPartOfAnInvalidRegion) {
  HWND top = Top(100, 80);
  HWND left = Child(top, Rect(0, 0, 20, 20));
  HWND middle = Child(top, Rect(40, 0, 60, 20));
  HWND right = Child(top, Rect(80, 0, 100, 20));
  Pump();
  // Two rectangles whose box covers the middle child but which do not.
  HRGN rgn = CreateRectRgn(10, 10, 30, 30);
  HRGN far = CreateRectRgn(85, 5, 95, 15);
  // The union's bounding box is (10, 5, 95, 30), which spans the middle child at 40..60, although
  // neither rectangle touches it.
  CombineRgn(rgn, rgn, far, RGN_OR);
  InvalidateRgn(top, rgn, false);
  RECT u;
  ASSERT_TRUE(GetUpdateRect(left, &u, false));
  // The left child, at 0..20, gets the part 10..20 of the first rectangle in its own coordinates.
  EXPECT_EQ(u, Rect(10, 10, 20, 20));
  ASSERT_TRUE(GetUpdateRect(right, &u, false));
  // The right child sits at x = 80, so the rectangle 85..95 by 5..15 becomes 5..15 by 5..15 for
  // it.
  EXPECT_EQ(u, Rect(5, 5, 15, 15));
  EXPECT_FALSE(GetUpdateRect(middle, &u, false));
  Log().clear();
  Pump();
  EXPECT_EQ(Records(left, WM_PAINT).size(), 1u);
  EXPECT_EQ(Records(right, WM_PAINT).size(), 1u);
  EXPECT_TRUE(Records(middle, WM_PAINT).empty());
  DeleteObject(rgn);
  DeleteObject(far);
}

TEST_F(PaintTest, ResizeKeepsTheImageTheClientSize) {
  HWND top = Top(100, 80);
  Pump();
  // Resizing to 150 x 60 with no frame style makes the client area, and therefore the image, 150 x
  // 60.
  SetWindowPos(top, 0, 0, 0, 150, 60, SWP_NOMOVE | SWP_NOZORDER);
  Pump();
  TBackingImage img = GetBackingImage(top);
  EXPECT_EQ(img.width, 150);
  EXPECT_EQ(img.height, 60);
}

TEST_F(PaintTest, DrawingKeepsTheWindowImageOpaque) {
  // Every way of putting pixels into a window leaves them opaque: a pixel
  // without its alpha would be a hole in a picture of the window.
  HFONT font = CreateFont(-14, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0, 0, 0, "Arial");
  HPEN pen = CreatePen(PS_SOLID, 1, kBlue);
  // This 32-bit bitmap, filled blue through mem, is the source for the "copied bitmap" case.
  HBITMAP bmp = CreateBitmap(30, 40, 1, 32, nullptr);
  HDC mem = CreateCompatibleDC(0);
  HGDIOBJ oldBmp = SelectObject(mem, bmp);
  RECT all{0, 0, 30, 40};
  HBRUSH blue = CreateSolidBrush(kBlue);
  FillRect(mem, &all, blue);
  // A two-colour 8 x 8 tile, as the controls use for dotted faces.
  HBITMAP tile = CreateBitmap(8, 8, 1, 1, nullptr);
  HDC tileDc = CreateCompatibleDC(0);
  HGDIOBJ oldTile = SelectObject(tileDc, tile);
  // Alternating pixels, where (x + y) odd is black, give a checkerboard tile, so the pattern brush
  // always draws some pixels that are not white.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) SetPixel(tileDc, x, y, (x + y) % 2 ? RGB(0, 0, 0) : RGB(255, 255, 255));
  SelectObject(tileDc, oldTile);
  DeleteDC(tileDc);
  HBRUSH pattern = CreatePatternBrush(tile);
  struct TCase {
    const char* name;
    std::function<void(HDC dc, Integer x)> draw;
  } const cases[] = {
      {"text", [&](HDC dc, Integer x) {
         SetBkMode(dc, TRANSPARENT);
         SetTextColor(dc, kBlue);
         TextOut(dc, x, 5, "Wg", 2);
       }},
      {"text on its background", [&](HDC dc, Integer x) {
         SetBkMode(dc, OPAQUE);
         SetBkColor(dc, kRed);
         TextOut(dc, x, 5, "Wg", 2);
       }},
      {"pixel", [](HDC dc, Integer x) { SetPixel(dc, x + 3, 3, kRed); }},
      {"line", [](HDC dc, Integer x) {
         MoveToEx(dc, x, 0, nullptr);
         LineTo(dc, x + 25, 35);
       }},
      {"inverting line", [](HDC dc, Integer x) {
         int old = SetROP2(dc, R2_NOT);
         MoveToEx(dc, x, 35, nullptr);
         LineTo(dc, x + 25, 0);
         SetROP2(dc, old);
       }},
      {"inverted rectangle", [](HDC dc, Integer x) {
         RECT r{x + 2, 2, x + 20, 20};
         InvertRect(dc, &r);
       }},
      {"focus rectangle", [](HDC dc, Integer x) {
         RECT r{x + 2, 2, x + 20, 20};
         DrawFocusRect(dc, &r);
       }},
      {"copied bitmap", [&](HDC dc, Integer x) { BitBlt(dc, x, 0, 20, 20, mem, 0, 0, SRCCOPY); }},
      {"raster operation", [](HDC dc, Integer x) { PatBlt(dc, x, 0, 20, 20, DSTINVERT); }},
      {"pattern brush fill", [&](HDC dc, Integer x) {
         // The tile has one bit per pixel; in GDI such a pattern takes its colours from the DC's
         // text and background colours, which is why the text colour is set first.
         SetTextColor(dc, kRed);
         RECT r{x + 2, 2, x + 22, 30};
         FillRect(dc, &r, pattern);
       }},
      {"pattern brush shape", [&](HDC dc, Integer x) {
         HGDIOBJ old = SelectObject(dc, pattern);
         Ellipse(dc, x + 1, 1, x + 28, 38);
         SelectObject(dc, old);
       }},
      {"pattern brush in a clip of two pieces", [&](HDC dc, Integer x) {
         SetTextColor(dc, kRed);
         HRGN a = CreateRectRgn(x + 2, 2, x + 12, 12);
         HRGN b = CreateRectRgn(x + 14, 20, x + 28, 38);
         CombineRgn(a, a, b, RGN_OR);
         SelectClipRgn(dc, a);
         // A non-zero brush origin shifts the tile, so the pattern is laid out from an offset
         // within the two pieces of the clip.
         SetBrushOrgEx(dc, 3, 1, nullptr);
         RECT r{x, 0, x + 30, 40};
         FillRect(dc, &r, pattern);
         SetBrushOrgEx(dc, 0, 0, nullptr);
         SelectClipRgn(dc, 0);
         DeleteObject(a);
         DeleteObject(b);
       }},
      {"hatch brush fill", [&](HDC dc, Integer x) {
         HBRUSH hatch = CreateHatchBrush(HS_DIAGCROSS, kRed);
         RECT r{x + 2, 2, x + 22, 30};
         FillRect(dc, &r, hatch);
         DeleteObject(hatch);
       }},
  };
  const Integer n = static_cast<Integer>(std::size(cases));
  // Each case gets its own 30-pixel-wide column starting at x = 30 * i, 40 pixels high, so a fault
  // in one case shows up in its column only.
  HWND top = Top(30 * n, 40);
  Pump();
  HDC dc = GetDC(top);
  RECT client{0, 0, 30 * n, 40};
  // A white background makes every pixel a case touches count as drawn.
  FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  HGDIOBJ oldFont = SelectObject(dc, font);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  // All cases draw through one DC with the bold font and the blue pen selected, so the text and
  // line cases use them.
  for (Integer i = 0; i < n; ++i) cases[i].draw(dc, 30 * i);
  SelectObject(dc, oldFont);
  SelectObject(dc, oldPen);
  ReleaseDC(top, dc);

  TBackingImage img = GetBackingImage(top);
  ASSERT_NE(img.pixels, nullptr);
  for (Integer i = 0; i < n; ++i) {
    Integer drawn = 0, holes = 0;
    for (Integer y = 0; y < 40; ++y) {
      // stride is in bytes, so the row is found by byte arithmetic before being read as 32-bit
      // pixels.
      const uint32_t* row = reinterpret_cast<const uint32_t*>(
          reinterpret_cast<const unsigned char*>(img.pixels) + static_cast<ptrdiff_t>(y) * img.stride);
      for (Integer x = 30 * i; x < 30 * i + 30; ++x) {
        // The low 24 bits hold the colour; anything other than white means this case drew there.
        drawn += (row[x] & 0xFFFFFF) != 0xFFFFFF;
        // The top byte is alpha; any value other than 0xFF is a pixel that is not fully opaque.
        holes += (row[x] >> 24) != 0xFF;
      }
    }
    EXPECT_GT(drawn, 0) << cases[i].name;
    EXPECT_EQ(holes, 0) << cases[i].name;
  }
  SelectObject(mem, oldBmp);
  DeleteDC(mem);
  DeleteObject(bmp);
  DeleteObject(blue);
  DeleteObject(pattern);
  DeleteObject(tile);
  DeleteObject(pen);
  DeleteObject(font);
}

}  // namespace
