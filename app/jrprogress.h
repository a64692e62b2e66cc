// The small progress window shown while the tables are packed.
#pragma once

#include "controls/ovcmeter.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TfmProgress : public TForm {
 public:
  explicit TfmProgress(TComponent* owner);
  // Shows `percent` (0 to 100, clamped) and repaints at once.
  void SetPercent(int percent);
  int Percent() const { return position_; }

  TLabel* Label1;
  TOvcMeter* ProgressBar1;

 private:
  int position_ = 0;
};
