#include "platform/ws/caret.h"

#include "platform/ws/bitmaps.h"
#include "platform/ws/gdi.h"
#include "tests/platform/ws/guitest.h"

namespace {

class CaretTest : public GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    top = Top(100, 60);
    SetFocus(top);
    Pump();  // painted white
  }
  HWND top = 0;
};

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kBlack = RGB(0, 0, 0);

TEST_F(CaretTest, ShowAndHideAreCounted) {
  ASSERT_TRUE(CreateCaret(top, 0, 2, 10));
  SetCaretPos(5, 5);
  EXPECT_FALSE(IsCaretDrawn());  // a new caret is hidden
  ShowCaret(top);
  EXPECT_TRUE(IsCaretDrawn());
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kBlack);
  EXPECT_EQ(GetWindowPixel(top, Point(6, 14)), kBlack);
  EXPECT_EQ(GetWindowPixel(top, Point(7, 5)), kWhite);
  HideCaret(top);
  HideCaret(top);
  EXPECT_FALSE(IsCaretDrawn());
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kWhite);
  ShowCaret(top);
  EXPECT_FALSE(IsCaretDrawn());
  ShowCaret(top);
  EXPECT_TRUE(IsCaretDrawn());
  SetCaretPos(20, 20);
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kWhite);
  EXPECT_EQ(GetWindowPixel(top, Point(20, 20)), kBlack);
  POINT p;
  ASSERT_TRUE(GetCaretPos(&p));
  EXPECT_EQ(p, Point(20, 20));
  DestroyCaret();
  EXPECT_EQ(GetWindowPixel(top, Point(20, 20)), kWhite);
  EXPECT_FALSE(ShowCaret(top));
}

TEST_F(CaretTest, HiddenWhilePaintingAndBackAfterwards) {
  CreateCaret(top, 0, 2, 10);
  SetCaretPos(5, 5);
  ShowCaret(top);
  bool drawnInside = true;
  COLORREF pixelInside = 0;
  Handlers()[top] = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_PAINT) return std::nullopt;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    drawnInside = IsCaretDrawn();
    pixelInside = GetPixel(dc, 5, 5);
    EndPaint(h, &ps);
    return 0;
  };
  InvalidateRect(top, nullptr, false);
  UpdateWindow(top);
  EXPECT_FALSE(drawnInside);
  EXPECT_EQ(pixelInside, kWhite);  // the window sees its own pixels, not the caret
  EXPECT_TRUE(IsCaretDrawn());
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kBlack);
}

TEST_F(CaretTest, PaintingOverTheCaretLeavesNoTrace) {
  CreateCaret(top, 0, 2, 10);
  SetCaretPos(5, 5);
  ShowCaret(top);
  HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
  Handlers()[top] = [&](HWND h, UINT m, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (m != WM_PAINT) return std::nullopt;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT r = Rect(0, 0, 100, 60);
    FillRect(dc, &r, red);
    EndPaint(h, &ps);
    return 0;
  };
  InvalidateRect(top, nullptr, false);
  UpdateWindow(top);
  HideCaret(top);
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), RGB(255, 0, 0));
  DeleteObject(red);
}

TEST_F(CaretTest, HiddenWhileScrolling) {
  CreateCaret(top, 0, 2, 10);
  SetCaretPos(5, 5);
  ShowCaret(top);
  ScrollWindow(top, 0, 10, nullptr, nullptr);
  // The caret's inversion did not travel with the pixels.
  EXPECT_EQ(GetWindowPixel(top, Point(5, 15)), kWhite);
  EXPECT_EQ(GetWindowPixel(top, Point(5, 5)), kBlack);
}

TEST_F(CaretTest, BlinksOnTheClock) {
  SetCaretBlinkTime(500);
  CreateCaret(top, 0, 2, 10);
  ShowCaret(top);
  EXPECT_TRUE(IsCaretDrawn());
  clock_.Advance(499);
  Pump();
  EXPECT_TRUE(IsCaretDrawn());
  clock_.Advance(1);
  Pump();
  EXPECT_FALSE(IsCaretDrawn());
  clock_.Advance(500);
  Pump();
  EXPECT_TRUE(IsCaretDrawn());
  clock_.Advance(500);
  Pump();
  EXPECT_FALSE(IsCaretDrawn());
  SetCaretPos(1, 1);  // moving shows it again at once
  EXPECT_TRUE(IsCaretDrawn());
  SetCaretBlinkTime(530);
}

TEST_F(CaretTest, GoesWithItsWindow) {
  HWND child = Child(top, Rect(10, 10, 40, 40));
  Pump();
  CreateCaret(child, 1, 3, 3);  // gray
  ShowCaret(child);
  EXPECT_EQ(GetWindowPixel(top, Point(10, 10)), RGB(0x7F, 0x7F, 0x7F));
  DestroyWindow(child);
  EXPECT_EQ(GetCaretWindow(), 0u);
  EXPECT_FALSE(IsCaretDrawn());
}

TEST_F(CaretTest, BitmapCaretInvertsOnlyTheBitmapsSetPixels) {
  // A non-uniform background shows that pixels are XOR-ed, not painted over.
  HDC dc = GetDC(top);
  for (Integer y = 0; y < 30; ++y)
    for (Integer x = 0; x < 30; ++x)
      SetPixel(dc, x, y, RGB(static_cast<Byte>(x * 7), static_cast<Byte>(y * 5), 0x56));
  ReleaseDC(top, dc);
  auto before = [](Integer x, Integer y) {
    return RGB(static_cast<Byte>(x * 7), static_cast<Byte>(y * 5), 0x56);
  };
  // An L two pixels wide: a 4 x 6 monochrome bitmap, set (white) in the two
  // left columns and the two bottom rows.
  constexpr Integer kW = 4, kH = 6;
  auto inL = [](Integer x, Integer y) { return x < 2 || y >= kH - 2; };
  HBITMAP bmp = CreateBitmap(kW, kH, 1, 1, nullptr);
  ASSERT_NE(bmp, 0u);
  for (Integer y = 0; y < kH; ++y)
    for (Integer x = 0; x < kW; ++x)
      if (inL(x, y)) BitmapDib(bmp)->SetPixel(x, y, kWhite);
  // The size comes from the bitmap, and the caret keeps its own copy.
  ASSERT_TRUE(CreateCaret(top, bmp, 1, 1));
  DeleteObject(bmp);
  SetCaretPos(10, 12);
  ShowCaret(top);
  ASSERT_TRUE(IsCaretDrawn());
  auto expectShown = [&](POINT at, bool shown) {
    for (Integer y = at.y - 1; y <= at.y + kH; ++y)
      for (Integer x = at.x - 1; x <= at.x + kW; ++x) {
        const bool flipped = shown && x >= at.x && y >= at.y && x < at.x + kW && y < at.y + kH &&
                             inL(x - at.x, y - at.y);
        EXPECT_EQ(GetWindowPixel(top, Point(x, y)), flipped ? before(x, y) ^ 0xFFFFFF : before(x, y))
            << "at (" << x << ", " << y << ")" << (shown ? " shown" : " hidden");
      }
  };
  expectShown(Point(10, 12), true);
  HideCaret(top);
  expectShown(Point(10, 12), false);
  ShowCaret(top);
  SetCaretPos(3, 4);  // moving takes it off the old place
  expectShown(Point(10, 12), false);
  expectShown(Point(3, 4), true);
  // Around painting it comes off and goes back in the same shape.
  InvalidateRect(top, nullptr, false);
  UpdateWindow(top);
  expectShown(Point(3, 4), true);
  DestroyCaret();
  expectShown(Point(3, 4), false);

  // A colour bitmap XORs its colours: black leaves the pixel alone.
  HBITMAP colour = CreateBitmap(2, 1, 1, 32, nullptr);
  BitmapDib(colour)->SetPixel(1, 0, RGB(0xFF, 0, 0));
  ASSERT_TRUE(CreateCaret(top, colour, 2, 1));
  SetCaretPos(20, 20);
  ShowCaret(top);
  EXPECT_EQ(GetWindowPixel(top, Point(20, 20)), before(20, 20));
  EXPECT_EQ(GetWindowPixel(top, Point(21, 20)), before(21, 20) ^ RGB(0xFF, 0, 0));
  DestroyCaret();
  EXPECT_EQ(GetWindowPixel(top, Point(21, 20)), before(21, 20));
  DeleteObject(colour);
  // A bitmap that no longer exists makes no caret.
  EXPECT_FALSE(CreateCaret(top, colour, 2, 1));
}

}  // namespace
