// Panels, bevels, images, shapes and timers.
#pragma once

#include <memory>
#include <string>

#include "platform/gui/stdctrls.h"

// Draws a 3-D frame `width` pixels wide just inside `rect` (top and left in
// `topColor`, bottom and right in `bottomColor`) and shrinks `rect` by it.
void Frame3D(TCanvas* canvas, RECT& rect, TColor topColor, TColor bottomColor, Integer width);

enum TPanelBevel { bvNone, bvLowered, bvRaised, bvSpace };

// A container with an optional caption and two bevels around a border.
class TCustomPanel : public TCustomControl {
 public:
  explicit TCustomPanel(TComponent* owner);

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);
  TPanelBevel BevelInner() const { return bevelInner_; }
  void SetBevelInner(TPanelBevel value);
  TPanelBevel BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(TPanelBevel value);
  Integer BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(Integer value);
  // Space between the bevels.
  Integer BorderWidth() const { return borderWidth_; }
  void SetBorderWidth(Integer value);
  // bsSingle draws a dark line around everything.
  TFormBorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(TFormBorderStyle value);
  // The area left for aligned children inside the frame.
  RECT InnerRect();

 protected:
  void Paint() override;
  void AlignControls(TControl* control, RECT& rect) override;

 private:
  void Changed();
  TAlignment alignment_ = taCenter;
  TPanelBevel bevelInner_ = bvNone;
  TPanelBevel bevelOuter_ = bvRaised;
  Integer bevelWidth_ = 1;
  Integer borderWidth_ = 0;
  TFormBorderStyle borderStyle_ = bsNone;
};

class TPanel : public TCustomPanel {
 public:
  using TCustomPanel::TCustomPanel;
};

enum TBevelStyle { bsLowered, bsRaised };
enum TBevelShape { bsBox, bsFrame, bsTopLine, bsBottomLine, bsLeftLine, bsRightLine, bsSpacer };

class TBevel : public TGraphicControl {
 public:
  explicit TBevel(TComponent* owner);
  TBevelShape Shape() const { return shape_; }
  void SetShape(TBevelShape value);
  TBevelStyle Style() const { return style_; }
  void SetStyle(TBevelStyle value);

 protected:
  void Paint() override;

 private:
  TBevelShape shape_ = bsBox;
  TBevelStyle style_ = bsLowered;
};

// Shows a picture: at its own size in the top-left corner, centred, or
// stretched to the control.
class TImage : public TGraphicControl {
 public:
  explicit TImage(TComponent* owner);
  ~TImage() override;

  TPicture* Picture() { return picture_.get(); }
  void SetPicture(TPicture* picture) { picture_->Assign(picture); }
  // The canvas of the picture's bitmap (the picture becomes a bitmap of the
  // control's size when it holds nothing).
  TCanvas* Canvas();
  bool Stretch() const { return stretch_; }
  void SetStretch(bool value);
  bool Center() const { return center_; }
  void SetCenter(bool value);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool value);
  // Sizes the control to the picture.
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool value);
  // Where the picture is drawn, in client coordinates.
  RECT DestRect();

 protected:
  void Paint() override;

 private:
  void PictureChanged();
  std::unique_ptr<TPicture> picture_;
  bool stretch_ = false;
  bool center_ = false;
  bool transparent_ = false;
  bool autoSize_ = false;
};

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

class TShape : public TGraphicControl {
 public:
  explicit TShape(TComponent* owner);
  ~TShape() override;
  TShapeType Shape() const { return shape_; }
  void SetShape(TShapeType value);
  TPen* Pen() { return pen_.get(); }
  TBrush* Brush() { return brush_.get(); }

 protected:
  void Paint() override;

 private:
  TShapeType shape_ = stRectangle;
  std::unique_ptr<TPen> pen_;
  std::unique_ptr<TBrush> brush_;
};

// Fires OnTimer every Interval ms on the GUI thread while Enabled and
// Interval > 0 (the window system's timer messages).
class TTimer : public TComponent {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  UINT Interval() const { return interval_; }
  void SetInterval(UINT value);
  // Whether a window-system timer runs now.
  bool Running() const { return running_; }

  TNotifyEvent OnTimer;

 protected:
  virtual void Timer();

 private:
  static LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void UpdateTimer();
  HWND window_ = 0;
  bool enabled_ = true;
  UINT interval_ = 1000;
  bool running_ = false;
};
