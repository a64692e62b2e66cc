/*
 * Tests the panel, bevel, shape, image and timer controls. Each test builds controls on a shown
 * form from the fixture and sets their properties. It then checks geometry directly, or repaints,
 * pumps messages and samples window pixels against ColorToRGB of the expected colour. The timer
 * test instead advances the fixture's clock_ and pumps, so ticks depend only on simulated time.
 */
#include "platform/gui/extctrls.h"

#include <memory>

#include "tests/platform/gui/classlibtest.h"

namespace {

class ExtCtrlsTest : public ClassLibTest {
 protected:
  static COLORREF At(TForm* f, POINT p) { return GetWindowPixel(f->Handle(), p); }
  // Whether any pixel of the form's area `r` differs from `background`.
  static bool Drawn(TForm* f, RECT r, TColor background) {
    // Scans rows top to bottom−1 and columns left to right−1, stopping at the first pixel that
    // differs; an empty rectangle yields false.
    for (Integer y = r.top; y < r.bottom; ++y)
      for (Integer x = r.left; x < r.right; ++x)
        if (At(f, POINT{x, y}) != ColorToRGB(background)) return true;
    return false;
  }
};

TEST_F(ExtCtrlsTest, PanelFrameLeavesRoomForAlignedChildren) {
  struct TCase {
    const char* name;
    TPanelBevel outer, inner;
    Integer bevelWidth, borderWidth;
    TFormBorderStyle border;
    Integer inset;
  };
  // Each inset is the expected frame thickness, e.g. raised and lowered bevels of width 2 plus
  // border width 3 give 2+2+3 = 7, leaving a child of 200−14 by 100−14.
  const TCase cases[] = {
      {"raised outer bevel", bvRaised, bvNone, 1, 0, bsNone, 1},
      {"no bevels", bvNone, bvNone, 1, 0, bsNone, 0},
      {"both bevels and a border", bvRaised, bvLowered, 2, 3, bsNone, 7},
      {"single line and a spacer", bvSpace, bvNone, 1, 0, bsSingle, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    auto* p = Make<TPanel>(f, RECT{10, 10, 210, 110});
    p->SetBevelOuter(c.outer);
    p->SetBevelInner(c.inner);
    p->SetBevelWidth(c.bevelWidth);
    p->SetBorderWidth(c.borderWidth);
    p->SetBorderStyle(c.border);
    // The child's initial rectangle does not matter once alClient makes it fill the panel's client
    // area inside the frame.
    auto* child = Make<TPanel>(p, RECT{50, 50, 60, 60});
    child->SetAlign(alClient);
    EXPECT_EQ(child->Left(), c.inset);
    EXPECT_EQ(child->Top(), c.inset);
    EXPECT_EQ(child->Width(), 200 - 2 * c.inset);
    EXPECT_EQ(child->Height(), 100 - 2 * c.inset);
    // Each case gets a fresh form, so one case's settings cannot leak into the next.
    delete f;
    Pump();
  }
}

TEST_F(ExtCtrlsTest, PanelPaintsBevelsAndAlignsItsCaption) {
  TForm* f = ShownForm(400, 200);
  auto* raised = Make<TPanel>(f, RECT{10, 10, 190, 60});
  raised->SetColor(clBlue);
  raised->SetCaption("Left");
  raised->SetAlignment(taLeftJustify);
  auto* lowered = Make<TPanel>(f, RECT{200, 10, 390, 60});
  lowered->SetBevelOuter(bvLowered);
  lowered->SetCaption("Right");
  lowered->SetAlignment(taRightJustify);
  f->Repaint();
  Pump();
  // Raised bevels put the highlight at the top-left and the shadow at the bottom-right, and
  // lowered bevels swap them; (189,59) is the last pixel inside 10..190 by 10..60.
  EXPECT_EQ(At(f, POINT{10, 10}), ColorToRGB(clBtnHighlight));
  EXPECT_EQ(At(f, POINT{189, 59}), ColorToRGB(clBtnShadow));
  EXPECT_EQ(At(f, POINT{100, 50}), ColorToRGB(clBlue));
  EXPECT_EQ(At(f, POINT{200, 10}), ColorToRGB(clBtnShadow));
  EXPECT_EQ(At(f, POINT{389, 59}), ColorToRGB(clBtnHighlight));
  // Left caption: text in the left half only; right caption: right half only.
  EXPECT_TRUE(Drawn(f, RECT{12, 20, 100, 50}, clBlue));
  EXPECT_FALSE(Drawn(f, RECT{100, 20, 188, 50}, clBlue));
  // The lowered panel has no colour set, so its background is compared against clBtnFace.
  EXPECT_FALSE(Drawn(f, RECT{202, 20, 290, 50}, clBtnFace));
  EXPECT_TRUE(Drawn(f, RECT{290, 20, 388, 50}, clBtnFace));
}

TEST_F(ExtCtrlsTest, BevelShapeAndShapeDraw) {
  TForm* f = ShownForm(300, 200);
  f->SetColor(clBtnFace);
  auto* line = Make<TBevel>(f, RECT{10, 10, 110, 20});
  line->SetShape(bsTopLine);
  auto* box = Make<TBevel>(f, RECT{10, 30, 110, 80});
  box->SetStyle(bsRaised);
  auto* circle = Make<TShape>(f, RECT{150, 10, 250, 60});
  circle->SetShape(stCircle);
  circle->Brush()->SetColor(clRed);
  circle->Pen()->SetColor(clBlack);
  f->Repaint();
  Pump();
  // A top line is a shadow row over a highlight row, and the rest of the bevel shows the form
  // colour.
  EXPECT_EQ(At(f, POINT{50, 10}), ColorToRGB(clBtnShadow));
  EXPECT_EQ(At(f, POINT{50, 11}), ColorToRGB(clBtnHighlight));
  EXPECT_EQ(At(f, POINT{50, 15}), ColorToRGB(clBtnFace));
  EXPECT_EQ(At(f, POINT{10, 30}), ColorToRGB(clBtnHighlight));
  EXPECT_EQ(At(f, POINT{109, 79}), ColorToRGB(clBtnShadow));
  // A circle of diameter 50 centred in the 100-wide box.
  EXPECT_EQ(At(f, POINT{200, 35}), ColorToRGB(clRed));
  // The circle's centre is (200,35) with radius 25, so it spans x 175..225 and x=160 falls outside
  // it.
  EXPECT_EQ(At(f, POINT{160, 35}), ColorToRGB(clBtnFace));
  // Changing the brush repaints.
  circle->Brush()->SetColor(clLime);
  Pump();
  EXPECT_EQ(At(f, POINT{200, 35}), ColorToRGB(clLime));
}

TEST_F(ExtCtrlsTest, ImagePlacesItsPicture) {
  TForm* f = ShownForm(300, 200);
  auto* img = Make<TImage>(f, RECT{10, 10, 110, 90});
  TBitmap bmp;
  bmp.SetSize(20, 10);
  bmp.Canvas()->Brush()->SetColor(clRed);
  bmp.Canvas()->FillRect(RECT{0, 0, 20, 10});
  img->Picture()->SetGraphic(&bmp);
  // With neither centring nor stretching, the picture sits at the top-left at its natural 20 by
  // 10.
  EXPECT_EQ(img->DestRect(), (RECT{0, 0, 20, 10}));
  img->SetCenter(true);
  // Centring gives (100−20)/2 = 40 and (80−10)/2 = 35.
  EXPECT_EQ(img->DestRect(), (RECT{40, 35, 60, 45}));
  img->SetStretch(true);
  EXPECT_EQ(img->DestRect(), (RECT{0, 0, 100, 80}));
  f->Repaint();
  Pump();
  // Form point (100,80) is image-local (90,70), inside the stretched picture.
  EXPECT_EQ(At(f, POINT{100, 80}), ColorToRGB(clRed));
  img->SetAutoSize(true);
  EXPECT_EQ(img->Width(), 20);
  EXPECT_EQ(img->Height(), 10);
  // The canvas of an empty image is a bitmap of the control's size.
  auto* blank = Make<TImage>(f, RECT{150, 10, 190, 40});
  // Reading a pixel makes the image create its canvas.
  blank->Canvas()->Pixel(0, 0);
  EXPECT_EQ(blank->Picture()->Width(), 40);
  EXPECT_EQ(blank->Picture()->Height(), 30);
}

TEST_F(ExtCtrlsTest, TimerFiresWhileEnabled) {
  auto timer = std::make_unique<TTimer>(nullptr);
  int ticks = 0;
  timer->OnTimer = [&](TObject*) { ++ticks; };
  timer->SetInterval(100);
  EXPECT_TRUE(timer->Running());
  // A tick needs a full interval plus a pump: 99 ms gives none, 100 ms gives one, 200 ms gives
  // two.
  clock_.Advance(99);
  Pump();
  EXPECT_EQ(ticks, 0);
  clock_.Advance(1);
  Pump();
  EXPECT_EQ(ticks, 1);
  clock_.Advance(100);
  Pump();
  EXPECT_EQ(ticks, 2);
  timer->SetEnabled(false);
  EXPECT_FALSE(timer->Running());
  clock_.Advance(500);
  Pump();
  EXPECT_EQ(ticks, 2);
  timer->SetEnabled(true);
  timer->SetInterval(0);
  EXPECT_FALSE(timer->Running()) << "an interval of 0 stops it";
  clock_.Advance(500);
  Pump();
  EXPECT_EQ(ticks, 2);
  // A timer owned by a form goes with it.
  TForm* f = ShownForm();
  // Deleting the owning form must take this timer with it, so no ticks follow, although 100 ms
  // would cover two 50 ms intervals.
  auto* owned = new TTimer(f);
  owned->SetInterval(50);
  owned->OnTimer = [&](TObject*) { ++ticks; };
  delete f;
  clock_.Advance(100);
  Pump();
  EXPECT_EQ(ticks, 2);
}

}  // namespace
