// A text and background colour pair with defaults: UseDefault holds while
// both colours are their defaults as set, and setting it restores them.
#pragma once

#include "platform/gui/graphics.h"

class TOvcColors : public TPersistent {
 public:
  TOvcColors(TColor defaultBack, TColor defaultText);
  TColor BackColor() const { return back_; }
  TColor TextColor() const { return text_; }
  // A value other than the default clears UseDefault.
  void SetBackColor(TColor value);
  void SetTextColor(TColor value);
  bool UseDefault() const { return useDefault_; }
  // True restores both defaults.
  void SetUseDefault(bool value);
  TColor DefaultBackColor() const { return defaultBack_; }
  TColor DefaultTextColor() const { return defaultText_; }
  void Assign(TPersistent* source) override;
  // "BackColor" and "TextColor", while they are not the defaults; UseDefault
  // is not written.
  void DefineProperties(TFiler& filer) override;

  TNotifyEvent OnChange;

 private:
  void Changed();
  TColor defaultBack_, defaultText_;
  TColor back_, text_;
  bool useDefault_ = true;
};
