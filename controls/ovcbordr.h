// Border lines drawn over a control's edges, one description per edge.
#pragma once

#include <memory>

#include "platform/gui/graphics.h"

enum TOvcBorderStyle { bpsSolid, bpsDash, bpsDot, bpsDashDot, bpsDashDotDot };

class TOvcBorder : public TPersistent {
 public:
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  TOvcBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TOvcBorderStyle value);
  TColor PenColor() const { return penColor_; }
  void SetPenColor(TColor value);
  TPenStyle PenStyle() const { return penStyle_; }
  void SetPenStyle(TPenStyle value);
  // Values of 0 or less are ignored.
  Integer PenWidth() const { return penWidth_; }
  void SetPenWidth(Integer value);
  void Assign(TPersistent* source) override;
  // "Enabled", "BorderStyle", "PenColor", "PenStyle", "PenWidth", each
  // while it is not its default.
  void DefineProperties(TFiler& filer) override;
  // Draws the line from (x1, y1) to (x2, y2) when enabled.
  void Draw(TCanvas* canvas, Integer x1, Integer y1, Integer x2, Integer y2) const;

  TNotifyEvent OnChange;

 private:
  void Changed();
  bool enabled_ = false;
  TOvcBorderStyle borderStyle_ = bpsSolid;
  TColor penColor_ = clBlack;
  TPenStyle penStyle_ = psSolid;
  Integer penWidth_ = 2;  // > 0
};

class TOvcBorders : public TPersistent {
 public:
  TOvcBorders();
  TOvcBorder* LeftBorder() { return left_.get(); }
  TOvcBorder* RightBorder() { return right_.get(); }
  TOvcBorder* TopBorder() { return top_.get(); }
  TOvcBorder* BottomBorder() { return bottom_.get(); }
  // Copies all four.
  void Assign(TPersistent* source) override;
  // "LeftBorder.", "RightBorder.", "TopBorder.", "BottomBorder." and each
  // edge's properties.
  void DefineProperties(TFiler& filer) override;
  bool AnyEnabled() const;
  // Draws the enabled edges along the inside of `r`.
  void Draw(TCanvas* canvas, const RECT& r) const;

  // Any change of any edge.
  TNotifyEvent OnChange;

 private:
  std::unique_ptr<TOvcBorder> left_, right_, top_, bottom_;
};
