// A windowless progress bar: a used and an unused part, each a plain colour
// or a bitmap, an optional 3D border and an optional centred percent text.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "platform/gui/forms.h"
#include "platform/gui/graphics.h"

enum TMeterOrientation { moHorizontal, moVertical };

using TOvcOwnerDrawMeterEvent = std::function<void(TObject* Sender, TCanvas* Canvas, const RECT& Rect)>;

// How the inner extent `a` splits at `percent` (already clamped to
// 0..100): a used part of 2 pixels or less is dropped, and a part that is
// neither empty nor full keeps a one-pixel gap and at least 2 unused pixels.
struct TMeterParts {
  Integer used;
  Integer unused;
};
TMeterParts MeterParts(Integer a, Integer percent);

class TOvcCustomMeter : public TOvcGraphicControl {
 public:
  explicit TOvcCustomMeter(TComponent* owner);
  ~TOvcCustomMeter() override;

  // Stored as given; drawing and the text use it clamped to 0..100.
  Integer Percent() const { return percent_; }
  void SetPercent(Integer value);
  // "%d%%" of the clamped percent.
  const std::string& PercentText() const { return percentText_; }
  bool ShowPercent() const { return showPercent_; }
  void SetShowPercent(bool value);
  bool InvertPercent() const { return invertPercent_; }
  void SetInvertPercent(bool value);
  TMeterOrientation Orientation() const { return orientation_; }
  // Swaps width and height (not while loading, nor with a used image).
  void SetOrientation(TMeterOrientation value);
  TColor UsedColor() const { return usedColor_; }
  void SetUsedColor(TColor value);
  TColor UnusedColor() const { return unusedColor_; }
  void SetUnusedColor(TColor value);
  // Copies the bitmap (nullptr empties it).
  TBitmap* UsedImage() { return usedImage_.get(); }
  void SetUsedImage(TBitmap* value);
  TBitmap* UnusedImage() { return unusedImage_.get(); }
  void SetUnusedImage(TBitmap* value);
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  bool Ctl3D() const { return ctl3D_; }
  void SetCtl3D(bool value);

  TOvcOwnerDrawMeterEvent OnOwnerDraw;

  // Draws the whole meter into `canvas` at (0, 0).
  void PaintMeter(TCanvas* canvas);

 protected:
  void Paint() override;

 private:
  void ImageSet(TBitmap* image);

  Integer percent_ = 33;
  std::string percentText_ = "33%";
  bool showPercent_ = false;
  bool invertPercent_ = true;
  TMeterOrientation orientation_ = moHorizontal;
  TColor usedColor_ = clLime;
  TColor unusedColor_ = clWindow;
  std::unique_ptr<TBitmap> usedImage_;
  std::unique_ptr<TBitmap> unusedImage_;
  TFormBorderStyle borderStyle_ = bsSingle;
  bool ctl3D_ = true;
  std::unique_ptr<TBitmap> buffer_;
  std::unique_ptr<TBitmap> textBuffer_;  // the inverted percent text  // the off-screen picture, at the control's size
};

class TOvcMeter : public TOvcCustomMeter {
 public:
  using TOvcCustomMeter::TOvcCustomMeter;
};
