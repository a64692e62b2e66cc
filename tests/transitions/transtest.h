// Fixture for the transition tests: the class-library fixture (headless
// display, manual clock) plus a shown form holding a coloured panel, and a
// reader of the form's backing-image pixels.
#pragma once

#include "platform/gui/classlibtest.h"
#include "platform/gui/extctrls.h"
#include "platform/ws/paint.h"
#include "transitions/transeff.h"

class TransTest : public ClassLibTest {
 protected:
  void SetUp() override {
    ClassLibTest::SetUp();
    form_ = ShownForm(200, 120);
    panel_ = Make<TPanel>(form_, RECT{10, 10, 74, 42});
    panel_->SetBevelOuter(bvNone);
    panel_->SetColor(clRed);
    panel_->SetCaption("");
    Pump();
    panel_->Invalidate();
    panel_->Update();
  }

  // The colour (0x00BBGGRR) the form's window shows at a point of the panel.
  COLORREF PanelPixel(Integer x, Integer y) {
    return GetWindowPixel(panel_->Handle(), POINT{x, y});
  }
  static COLORREF Px(TBitmap* b, Integer x, Integer y) { return b->Canvas()->Pixel(x, y); }

  TForm* form_ = nullptr;
  TPanel* panel_ = nullptr;
};
