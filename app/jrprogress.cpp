/*
 * Builds the fixed-size, always-on-top packing progress window in code: a label above a meter
 * whose percent the caller sets.
 */
#include "app/jrprogress.h"

#include <algorithm>

TfmProgress::TfmProgress(TComponent* owner) : TForm(owner) {
  SetName("fmProgress");
  SetCaption("Packing Tables");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetFormStyle(fsStayOnTop);
  SetBounds(Left(), Top(), 300, 90);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);
  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetCaption("Please Wait.....");
  Label1->SetBounds(12, 8, 270, 13);
  ProgressBar1 = new TOvcMeter(this);
  ProgressBar1->SetParent(this);
  ProgressBar1->SetBounds(12, 28, 270, 20);
}

void TfmProgress::SetPercent(int percent) {
  // Out-of-range input is clamped before it is kept, so Percent() reads back 100 after
  // SetPercent(150).
  position_ = std::clamp(percent, 0, 100);
  ProgressBar1->SetPercent(position_);
  // Repainting here shows the new value during a long operation.
  Repaint();
}
