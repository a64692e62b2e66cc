/*
 * Describes one border line per control edge and draws each enabled edge as a single pen line.
 * Every setter that really changes a value raises OnChange. The four-edge container hooks each
 * edge's OnChange and re-raises it as its own, so an owner needs only one handler for all four
 * edges. Assigning copies every value and then raises a change notice.
 */
#include "controls/ovcbordr.h"

void TOvcBorder::Changed() {
  if (OnChange) OnChange(this);
}

void TOvcBorder::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  Changed();
}

void TOvcBorder::SetBorderStyle(TOvcBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  Changed();
}

void TOvcBorder::SetPenColor(TColor value) {
  if (value == penColor_) return;
  penColor_ = value;
  Changed();
}

void TOvcBorder::SetPenStyle(TPenStyle value) {
  if (value == penStyle_) return;
  penStyle_ = value;
  Changed();
}

void TOvcBorder::SetPenWidth(Integer value) {
  // Zero and negative widths are dropped, which keeps penWidth_ above zero for the half-width
  // offsets TOvcBorders::Draw works out.
  if (value <= 0 || value == penWidth_) return;
  penWidth_ = value;
  Changed();
}

void TOvcBorder::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcBorder*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Fields are written directly rather than through the setters, so Changed fires once even when
  // several values differ, and it also fires when none differ.
  enabled_ = other->enabled_;
  borderStyle_ = other->borderStyle_;
  penColor_ = other->penColor_;
  penStyle_ = other->penStyle_;
  penWidth_ = other->penWidth_;
  Changed();
}

void TOvcBorder::Draw(TCanvas* canvas, Integer x1, Integer y1, Integer x2, Integer y2) const {
  if (!enabled_) return;
  canvas->Pen()->SetColor(penColor_);
  canvas->Pen()->SetWidth(penWidth_);
  canvas->Pen()->SetStyle(penStyle_);
  canvas->MoveTo(x1, y1);
  canvas->LineTo(x2, y2);
}

TOvcBorders::TOvcBorders()
    : left_(std::make_unique<TOvcBorder>()),
      right_(std::make_unique<TOvcBorder>()),
      top_(std::make_unique<TOvcBorder>()),
      bottom_(std::make_unique<TOvcBorder>()) {
  // Each edge's handler captures the container, which owns the edges through unique_ptr, so no
  // handler can outlive its container.
  for (TOvcBorder* b : {left_.get(), right_.get(), top_.get(), bottom_.get()})
    b->OnChange = [this](TObject*) {
      if (OnChange) OnChange(this);
    };
}

void TOvcBorders::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcBorders*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  // Each edge's Assign fires its own OnChange, so one Assign on the container can raise the
  // container's OnChange four times.
  left_->Assign(other->left_.get());
  right_->Assign(other->right_.get());
  top_->Assign(other->top_.get());
  bottom_->Assign(other->bottom_.get());
}

bool TOvcBorders::AnyEnabled() const {
  return left_->Enabled() || right_->Enabled() || top_->Enabled() || bottom_->Enabled();
}

void TOvcBorders::Draw(TCanvas* canvas, const RECT& r) const {
  // Each line is centred on its edge's inner pixels, so the whole pen width
  // shows inside the control.
  auto half = [](const TOvcBorder& b) { return b.PenWidth() / 2; };
  // Worked example: for r = {0, 0, 100, 50} and pen width 3 on each side, half is 1, so the left
  // line runs at x = 1 and covers pixels 0 to 2, and the right line runs at x = 98 and covers 97
  // to 99.
  left_->Draw(canvas, r.left + half(*left_), r.top, r.left + half(*left_), r.bottom);
  right_->Draw(canvas, r.right - 1 - half(*right_), r.top, r.right - 1 - half(*right_), r.bottom);
  top_->Draw(canvas, r.left, r.top + half(*top_), r.right, r.top + half(*top_));
  bottom_->Draw(canvas, r.left, r.bottom - 1 - half(*bottom_), r.right, r.bottom - 1 - half(*bottom_));
}
