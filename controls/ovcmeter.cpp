/*
 * Draws the meter. MeterParts splits the inner length into used and unused pixels, PaintMeter
 * draws the frame, both parts and the percent text onto any canvas, and Paint sends that through
 * an off-screen bitmap kept at the control's size. Each setter returns early on an unchanged
 * value, stores it and invalidates so the next paint shows it. SetPercent also rebuilds the cached
 * text and repaints at once. The image setters keep their own copies of the caller's bitmaps, and
 * at design time a non-empty image resizes the control around it.
 */
#include "controls/ovcmeter.h"

#include <cassert>
#include <cmath>

#include "platform/rtl/sysutils.h"

namespace {

Integer Clamp100(Integer v) { return v < 0 ? 0 : (v > 100 ? 100 : v); }

// Under the default rounding mode, halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
Integer RoundHalfEven(double v) { return static_cast<Integer>(std::nearbyint(v)); }

}  // namespace

TMeterParts MeterParts(Integer a, Integer percent) {
  // A zero or negative extent has nothing to split.
  if (a <= 0) return {0, 0};
  // Widened to 64 bits so a large extent times the percent cannot overflow before the division;
  // for a = 100 at 33 percent, used is 33 and unused is 66.
  Integer used = static_cast<Integer>(static_cast<Int64>(a) * percent / 100);
  TMeterParts p{};
  if (used <= 2) {
    p = {0, a};
  } else if (used >= a) {
    p = {a, 0};
  } else {
    // Keeps the one-pixel gap and two unused pixels: with a = 10 at 90 percent, used 9 becomes 7
    // and unused is 2, covering 9 of the 10 pixels.
    if (used > a - 3) used = a - 3;
    p = {used, a - used - 1};
  }
  assert(p.used >= 0 && p.unused >= 0 && p.used + p.unused <= a);
  return p;
}

TOvcCustomMeter::TOvcCustomMeter(TComponent* owner) : TOvcGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csOpaque);
  SetBounds(Left(), Top(), 200, 24);
}

TOvcCustomMeter::~TOvcCustomMeter() = default;

void TOvcCustomMeter::SetPercent(Integer value) {
  if (value == percent_) return;
  percent_ = value;
  // The text uses the clamped value, so 150 shows "100%" while Percent() still reports 150; Update
  // repaints at once instead of waiting for the next paint message.
  percentText_ = std::to_string(Clamp100(value)) + "%";
  Invalidate();
  Update();
}

void TOvcCustomMeter::SetShowPercent(bool value) {
  if (value == showPercent_) return;
  showPercent_ = value;
  Invalidate();
}

void TOvcCustomMeter::SetInvertPercent(bool value) {
  if (value == invertPercent_) return;
  invertPercent_ = value;
  // The flag only changes how the percent text is drawn, so nothing is redrawn while the text is
  // hidden.
  if (showPercent_) Invalidate();
}

void TOvcCustomMeter::SetOrientation(TMeterOrientation value) {
  if (value == orientation_) return;
  orientation_ = value;
  // Swapping width and height keeps the bar's shape when it turns; during loading the stored
  // bounds already match, and a non-empty used image keeps its size.
  if (!ComponentState().Contains(csLoading) && (!usedImage_ || usedImage_->Empty()))
    SetBounds(Left(), Top(), Height(), Width());
  Invalidate();
}

void TOvcCustomMeter::SetUsedColor(TColor value) {
  if (value == usedColor_) return;
  usedColor_ = value;
  Invalidate();
}

void TOvcCustomMeter::SetUnusedColor(TColor value) {
  if (value == unusedColor_) return;
  unusedColor_ = value;
  Invalidate();
}

void TOvcCustomMeter::ImageSet(TBitmap* image) {
  if (ComponentState().Contains(csDesigning) && !image->Empty()) {
    // A single border takes 2 pixels per side in 3D (two nested frames) and 1 otherwise, so the
    // control becomes the image plus 4 or 2.
    const Integer extra = borderStyle_ == bsSingle ? (ctl3D_ ? 4 : 2) : 0;
    SetBounds(Left(), Top(), image->Width() + extra, image->Height() + extra);
    // Set directly rather than through SetOrientation so the bounds just set are not swapped
    // again.
    if (Height() > Width()) orientation_ = moVertical;
  }
  Invalidate();
}

void TOvcCustomMeter::SetUsedImage(TBitmap* value) {
  // The bitmap is created on first use; a null value replaces it with a new empty one, which
  // painting treats the same as no image.
  if (!usedImage_) usedImage_ = std::make_unique<TBitmap>();
  if (value) {
    usedImage_->Assign(value);
  } else {
    usedImage_ = std::make_unique<TBitmap>();
  }
  ImageSet(usedImage_.get());
}

void TOvcCustomMeter::SetUnusedImage(TBitmap* value) {
  if (!unusedImage_) unusedImage_ = std::make_unique<TBitmap>();
  if (value) {
    unusedImage_->Assign(value);
  } else {
    unusedImage_ = std::make_unique<TBitmap>();
  }
  ImageSet(unusedImage_.get());
}

void TOvcCustomMeter::SetBorderStyle(TFormBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  Invalidate();
}

void TOvcCustomMeter::SetCtl3D(bool value) {
  if (value == ctl3D_) return;
  ctl3D_ = value;
  Invalidate();
}

void TOvcCustomMeter::PaintMeter(TCanvas* canvas) {
  RECT r{0, 0, Width(), Height()};
  // Draws a one-pixel frame just inside r, then shrinks r by one on every side so a second call
  // nests inside the first; the last LineTo runs to left - 1 because a line's end point is not
  // drawn.
  auto frame = [&](TColor topLeft, TColor bottomRight) {
    canvas->Pen()->SetStyle(psSolid);
    canvas->Pen()->SetWidth(1);
    canvas->Pen()->SetColor(topLeft);
    canvas->MoveTo(r.left, r.bottom - 1);
    canvas->LineTo(r.left, r.top);
    canvas->LineTo(r.right - 1, r.top);
    canvas->Pen()->SetColor(bottomRight);
    canvas->LineTo(r.right - 1, r.bottom - 1);
    canvas->LineTo(r.left - 1, r.bottom - 1);
    r = RECT{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
  };
  if (borderStyle_ == bsSingle) {
    if (ctl3D_) {
      frame(clBtnShadow, clBtnHighlight);
      frame(clBlack, clBtnHighlight);
    } else {
      frame(clBlack, clBlack);
    }
  }
  // Edges are exclusive: the parts end where the frame begins, so a full
  // bar never covers the frame.
  const Integer w = r.right - r.left;
  const Integer h = r.bottom - r.top;
  const Integer percent = Clamp100(percent_);
  const bool vertical = orientation_ == moVertical;
  const Integer a = vertical ? h : w;
  const TMeterParts parts = MeterParts(a, percent);
  const bool hasUsedImage = usedImage_ && !usedImage_->Empty();
  const bool hasUnusedImage = unusedImage_ && !unusedImage_->Empty();
  if (w > 0 && h > 0) {
    if (!vertical) {
      // An unused image is stretched over the whole inner area and the used part is painted over
      // it; without one, only the area right of the used part is filled.
      if (hasUnusedImage) {
        canvas->StretchDraw(r, unusedImage_.get());
      } else {
        canvas->Brush()->SetColor(unusedColor_);
        canvas->FillRect(RECT{r.left + parts.used, r.top, r.right, r.bottom});
      }
      if (parts.used > 0) {
        const RECT usedRect{r.left, r.top, r.left + parts.used, r.bottom};
        if (hasUsedImage) {
          // The used part shows the matching left share of the image: 33 pixels of a 100-pixel
          // extent take the left 66 columns of a 200-pixel-wide image.
          const Integer iw = RoundHalfEven(static_cast<double>(parts.used) * usedImage_->Width() / a);
          canvas->CopyRect(usedRect, usedImage_->Canvas(), RECT{0, 0, iw, usedImage_->Height()});
        } else {
          canvas->Brush()->SetColor(usedColor_);
          canvas->FillRect(usedRect);
        }
      }
    } else {
      // Vertical bars fill from the bottom; the used image or colour covers the base and the
      // unused part is then drawn over it from the top.
      if (hasUsedImage) {
        canvas->StretchDraw(r, usedImage_.get());
      } else {
        canvas->Brush()->SetColor(usedColor_);
        canvas->FillRect(RECT{r.left, r.bottom - parts.used, r.right, r.bottom});
        canvas->Brush()->SetColor(unusedColor_);
        canvas->FillRect(RECT{r.left, r.top, r.right, r.bottom - parts.used});
      }
      if (parts.unused > 0) {
        const RECT unusedRect{r.left, r.top, r.right, r.top + parts.unused};
        if (hasUnusedImage) {
          // For an image 50 high with 40 unused pixels of a = 100, this gives 20 rows less one, so
          // the top 19 rows; at least one row is always copied.
          Integer ih = RoundHalfEven(static_cast<double>(unusedImage_->Height()) * parts.unused / a) - 1;
          if (ih < 1) ih = 1;
          canvas->CopyRect(unusedRect, unusedImage_->Canvas(), RECT{0, 0, unusedImage_->Width(), ih});
        } else {
          canvas->Brush()->SetColor(unusedColor_);
          canvas->FillRect(unusedRect);
        }
      }
    }
  }
  if (showPercent_) {
    canvas->SetFont(Font());
    const SIZE ext = canvas->TextExtent(percentText_);
    const Integer x = r.left + (w - ext.cx) / 2;
    const Integer y = r.top + (h - ext.cy) / 2;
    if (invertPercent_) {
      // White on black, combined by exclusive or: the text shows inverted
      // over both parts.
      if (!textBuffer_) textBuffer_ = std::make_unique<TBitmap>();
      if (textBuffer_->Width() != Width() || textBuffer_->Height() != Height()) textBuffer_->SetSize(Width(), Height());
      TBitmap& text = *textBuffer_;
      text.Canvas()->Brush()->SetColor(clBlack);
      text.Canvas()->FillRect(RECT{0, 0, Width(), Height()});
      text.Canvas()->SetFont(Font());
      text.Canvas()->Font()->SetColor(clWhite);
      text.Canvas()->Brush()->SetStyle(bsClear);
      text.Canvas()->TextOut(x, y, percentText_);
      // The canvas's copy mode is saved and put back so later copies onto it are not inverted.
      const DWORD mode = canvas->CopyMode();
      canvas->SetCopyMode(SRCINVERT);
      canvas->CopyRect(RECT{0, 0, Width(), Height()}, text.Canvas(), RECT{0, 0, Width(), Height()});
      canvas->SetCopyMode(mode);
    } else {
      // A clear brush leaves the bar visible behind the glyphs; solid is set back for later fills.
      canvas->Brush()->SetStyle(bsClear);
      canvas->TextOut(x, y, percentText_);
      canvas->Brush()->SetStyle(bsSolid);
    }
  } else if (OnOwnerDraw) {
    OnOwnerDraw(this, canvas, RECT{0, 0, Width(), Height()});
  }
}

void TOvcCustomMeter::Paint() {
  // A zero-sized control cannot size the buffer, so nothing is drawn.
  if (Width() <= 0 || Height() <= 0) return;
  // Kept between paints: making a bitmap costs far more than a paint.
  if (!buffer_) buffer_ = std::make_unique<TBitmap>();
  if (buffer_->Width() != Width() || buffer_->Height() != Height()) buffer_->SetSize(Width(), Height());
  PaintMeter(buffer_->Canvas());
  // Drawing into the buffer first and copying it in one step means the screen only ever receives
  // the finished picture.
  Canvas()->Draw(0, 0, buffer_.get());
}
