/*
 * Checks capturing a control into a bitmap by painting it, both against a copy of the screen and
 * when a render window or another form covers the area. It also checks the class registry that
 * decides how each control class is painted, and the helpers for pixel formats and row sizes.
 */
#include "transitions/terender.h"
#include "transtest.h"

namespace {

// A subclass with no registration of its own, used to test lookup by inheritance.
class TOddPanel : public TPanel {
 public:
  using TPanel::TPanel;
};

}  // namespace

// Painting the panel into a bitmap must match a screen copy at every third pixel, yellow child
// included.
TEST_F(TransTest, CaptureByPaintingMatchesTheScreenAndLeavesRenderWindowsOut) {
  auto* inner = Make<TPanel>(panel_, RECT{4, 4, 20, 14});
  inner->SetBevelOuter(bvNone);
  inner->SetColor(clYellow);
  Pump();
  form_->Invalidate();
  Pump();
  RECT area{0, 0, 64, 32};
  auto painted = TECaptureByPainting(panel_, area, true, pf32bit);
  POINT o = panel_->ClientToScreen(POINT{0, 0});
  auto copied = TECaptureFromScreen(panel_->Handle(), RECT{o.x, o.y, o.x + 64, o.y + 32}, pf32bit);
  ASSERT_EQ(painted->Width(), 64);
  for (Integer y = 0; y < 32; y += 3)
    for (Integer x = 0; x < 64; x += 3)
      ASSERT_EQ(Px(painted.get(), x, y), Px(copied.get(), x, y)) << x << "," << y;
  EXPECT_EQ(Px(painted.get(), 5, 5), clYellow);
  EXPECT_EQ(Px(painted.get(), 30, 20), clRed);

  // A prepared effect's render window sits on top of the panel; a capture
  // still shows the panel.
  TFlickerFreeTransition ff(nullptr);
  ASSERT_TRUE(ff.Prepare(panel_, panel_->ClientRect()));
  ASSERT_NE(ff.RenderWindow(), nullptr);
  panel_->SetColor(clBlue);
  Pump();
  auto under = TECaptureByPainting(panel_, area, true, pf32bit);
  EXPECT_EQ(Px(under.get(), 30, 20), clBlue);
  // The render window keeps the frozen image on the screen meanwhile.
  EXPECT_EQ(PanelPixel(30, 20), clRed);
  ff.Execute();
  EXPECT_EQ(PanelPixel(30, 20), clBlue);
}

// Even with another form over the test form, painting still yields the panel's red. A null control
// yields no bitmap.
TEST_F(TransTest, CaptureOfAHiddenOrCoveredAreaIsPainted) {
  TForm* cover = ShownForm(400, 300);  // over the whole test form
  cover->SetBounds(50, 50, 400, 300);
  Pump();
  EXPECT_TRUE(TEAreaObscured(panel_, RECT{}));
  auto img = TECaptureByPainting(panel_, RECT{0, 0, 10, 10}, true, pf32bit);
  EXPECT_EQ(Px(img.get(), 2, 2), clRed);
  // Window coordinates reach outside the client area.
  auto whole = TECaptureByPainting(form_, RECT{10, 10, 20, 20}, true, pf24bit);
  EXPECT_EQ(whole->PixelFormat(), pf24bit);
  EXPECT_EQ(Px(whole.get(), 5, 5), clRed);
  EXPECT_EQ(TECaptureByPainting(nullptr, RECT{0, 0, 4, 4}, true, pf32bit), nullptr);
}

// A later registration for TCustomPanel, a base of the odd panel, wins the lookup. Its routine is
// called once per capture and draws only into the capture.
TEST_F(TransTest, LaterRegistrationMatchedByInheritanceWinsAndRoutinesPaint) {
  auto* odd = Make<TOddPanel>(form_, RECT{100, 50, 140, 80});
  Pump();
  TTENonClientMode nc;
  TTEClientMode cl;
  TEResolveModes(odd->Handle(), nc, cl);
  EXPECT_EQ(cl, tecErasePaint);  // from TWinControl
  int calls = 0;
  TERegisterControlClass<TCustomPanel>(
      "TCustomPanel", tencNone, tecRoutine, 0, [&](HWND, HDC dc) {
        ++calls;
        RECT r{0, 0, 40, 30};
        HBRUSH b = CreateSolidBrush(clGreen);
        FillRect(dc, &r, b);
        DeleteObject(b);
      });
  const TTERegControl* e = TELookupControl(odd->Handle());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ClassName, "TCustomPanel");
  auto img = TECaptureByPainting(odd, RECT{0, 0, 40, 30}, true, pf32bit);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Px(img.get(), 20, 15), clGreen);
  // The screen is untouched and painting goes to the screen again afterwards.
  EXPECT_NE(GetWindowPixel(odd->Handle(), POINT{20, 15}), clGreen);
  HDC dc = GetDC(odd->Handle());
  RECT r{0, 0, 5, 5};
  HBRUSH b = CreateSolidBrush(clAqua);
  FillRect(dc, &r, b);
  DeleteObject(b);
  ReleaseDC(odd->Handle(), dc);
  EXPECT_EQ(GetWindowPixel(odd->Handle(), POINT{2, 2}), clAqua);
  // Undo the registration for the other cases.
  TERegisterControlClass<TCustomPanel>("TCustomPanel", tencPrint, tecErasePaint);
}

// 16 bits map to the 15-bit format unless is565 is set, and an unknown count gives 24-bit. Row
// sizes round up to the alignment given in bits. 10 pixels at 24 bits is 30 bytes, rounded to 32.
// 10 pixels at 8 bits is 10 bytes, rounded to 12. 10 pixels at 1 bit is 2 bytes. 3 pixels at 15
// bits is 6 bytes, rounded to 8.
TEST(RenderHelpers, PixelFormatsAndRowSizes) {
  struct Case {
    Integer bits;
    bool is565;
    TPixelFormat want;
  } cases[] = {{1, true, pf1bit},   {4, true, pf4bit},  {8, true, pf8bit},   {15, true, pf15bit},
               {16, true, pf16bit}, {16, false, pf15bit}, {24, true, pf24bit}, {32, true, pf32bit},
               {2, true, pf24bit}};
  for (const Case& c : cases) EXPECT_EQ(TEPixelFormatOfBits(c.bits, c.is565), c.want) << c.bits;
  EXPECT_EQ(TEBytesPerScanline(10, pf24bit, 32), 32);
  EXPECT_EQ(TEBytesPerScanline(10, pf8bit, 32), 12);
  EXPECT_EQ(TEBytesPerScanline(10, pf1bit, 8), 2);
  EXPECT_EQ(TEBytesPerScanline(3, pf15bit, 32), 8);
  EXPECT_EQ(TEScreenPixelFormat(), pf32bit);
}
