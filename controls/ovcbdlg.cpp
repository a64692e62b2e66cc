/*
 * Copies dialog placement settings from one placement object to another and applies a dialog
 * component's caption, font, border, stay-on-top state and bounds to a run-time form.
 * DoFormPlacement reads the placement object the component owns; for the two centred positions it
 * replaces the stored Top and Left with values worked out from the screen size.
 */
#include "controls/ovcbdlg.h"

void TOvcDialogPlacement::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcDialogPlacement*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  Position = other->Position;
  Top = other->Top;
  Left = other->Left;
  Height = other->Height;
  Width = other->Width;
}

TOvcBaseDialog::TOvcBaseDialog(TComponent* owner)
    : TOvcComponent(owner),
      font_(std::make_unique<TFont>()),
      icon_(std::make_unique<TIcon>()),
      placement_(std::make_unique<TOvcDialogPlacement>()) {}

TOvcBaseDialog::~TOvcBaseDialog() = default;

void TOvcBaseDialog::DoFormPlacement(TForm* form) {
  form->SetCaption(caption_);
  form->SetFont(font_.get());
  form->SetBorderStyle((options_ & DlgOption(doSizeable)) ? bsSizeable : bsDialog);
  // A dialog opened while a stay-on-top form is active takes the same style, so that form cannot
  // cover it.
  if (Screen != nullptr && Screen->ActiveForm() != nullptr &&
      Screen->ActiveForm()->FormStyle() == fsStayOnTop)
    form->SetFormStyle(fsStayOnTop);
  form->SetPosition(poDesigned);
  const Integer h = placement_->Height, w = placement_->Width;
  Integer top = placement_->Top, left = placement_->Left;
  // Worked example: on a 1024 by 768 screen with the default 400 by 250 size, freeH is 518, so top
  // is 259 for mpCenter and 172 for mpCenterTop, and left is 312 for both.
  if (placement_->Position != mpCustom && Screen != nullptr) {
    const Integer freeH = Screen->Height() - h;
    top = placement_->Position == mpCenter ? freeH / 2 : freeH / 3;
    left = (Screen->Width() - w) / 2;
  }
  form->SetBounds(left, top, w, h);
}
