/*
 * Draws and lays out the simple controls: framed panels, bevel lines, picture views, geometric
 * shapes, and timers built on a hidden window. Frame3D is the common drawing step. It paints rings
 * just inside a rectangle and shrinks the rectangle as it goes. The panel repeats the same insets
 * in InnerRect so that aligned children fit inside what Paint draws. TImage and TShape repaint
 * through change callbacks on the picture, pen and brush they own. Each TTimer owns a hidden
 * window, and a process-wide map from window handle to timer sends WM_TIMER back to the right
 * object.
 */
#include "platform/gui/extctrls.h"

#include <algorithm>
#include <unordered_map>

#include "platform/ws/message.h"
#include "platform/ws/paint.h"

namespace {

// Positive d moves every edge inward and negative d moves it outward. For example, {0,0,10,10}
// with d=2 becomes {2,2,8,8}.
RECT Inflated(RECT r, Integer d) { return RECT{r.left + d, r.top + d, r.right - d, r.bottom - d}; }

}  // namespace

// Each pass draws one ring and then shrinks rect by one pixel, so the caller gets back the area
// left inside the frame. For example, {0,0,4,4} with width 3 draws rings at 0 and 1, then stops on
// the third pass with rect at {2,2,2,2}.
void Frame3D(TCanvas* canvas, RECT& rect, TColor topColor, TColor bottomColor, Integer width) {
  canvas->Pen()->SetWidth(1);
  for (Integer i = 0; i < width; ++i) {
    // The last pixel row and column belong to the rectangle's inside.
    Integer l = rect.left, t = rect.top, r = rect.right - 1, b = rect.bottom - 1;
    // The rectangle has no pixel left. rect keeps the shrinking done by earlier passes.
    if (r < l || b < t) return;
    canvas->Pen()->SetColor(topColor);
    canvas->Polyline({POINT{l, b}, POINT{l, t}, POINT{r, t}});
    canvas->Pen()->SetColor(bottomColor);
    // The bottom line ends at l-1 because Polyline leaves out its final point, so the corner pixel
    // at (l,b) is still covered.
    canvas->Polyline({POINT{r, t}, POINT{r, b}, POINT{l - 1, b}});
    rect = Inflated(rect, 1);
  }
}

// ---- TCustomPanel -----------------------------------------------------------------

TCustomPanel::TCustomPanel(TComponent* owner) : TCustomControl(owner) {
  SetControlStyle(ControlStyle() | csAcceptsControls | csSetCaption | csOpaque);
  SetParentColor(false);
  SetColor(clBtnFace);
  SetBounds(0, 0, 185, 41);
}

// Bevel, border and style changes move InnerRect, so children are realigned before the repaint.
void TCustomPanel::Changed() {
  Realign();
  Invalidate();
}

// Alignment only positions the caption, so a repaint is enough and children are not realigned.
void TCustomPanel::SetAlignment(TAlignment value) {
  if (value == alignment_) return;
  alignment_ = value;
  Invalidate();
}

void TCustomPanel::SetBevelInner(TPanelBevel value) {
  if (value == bevelInner_) return;
  bevelInner_ = value;
  Changed();
}

void TCustomPanel::SetBevelOuter(TPanelBevel value) {
  if (value == bevelOuter_) return;
  bevelOuter_ = value;
  Changed();
}

void TCustomPanel::SetBevelWidth(Integer value) {
  // Bevel width is at least 1, so a zero or negative value is stored as 1.
  value = std::max(1, value);
  if (value == bevelWidth_) return;
  bevelWidth_ = value;
  Changed();
}

void TCustomPanel::SetBorderWidth(Integer value) {
  value = std::max(0, value);
  if (value == borderWidth_) return;
  borderWidth_ = value;
  Changed();
}

void TCustomPanel::SetBorderStyle(TFormBorderStyle value) {
  if (value == borderStyle_) return;
  borderStyle_ = value;
  Changed();
}

// Adds the same insets that Paint draws: single border line, outer bevel, border width and inner
// bevel. bvSpace counts as a bevel here. Example: border 2, bsSingle, raised outer bevel, no inner
// bevel, width 1 gives d=4, so {0,0,185,41} becomes {4,4,181,37}.
RECT TCustomPanel::InnerRect() {
  RECT r = ClientRect();
  Integer d = borderWidth_;
  if (borderStyle_ == bsSingle) d += 1;
  if (bevelOuter_ != bvNone) d += bevelWidth_;
  if (bevelInner_ != bvNone) d += bevelWidth_;
  return Inflated(r, d);
}

// Narrows the proposed area to the part that also lies inside the frame, so children aligned by
// the base class never cover the bevels.
void TCustomPanel::AlignControls(TControl* control, RECT& rect) {
  RECT inner = InnerRect();
  rect.left = std::max(rect.left, inner.left);
  rect.top = std::max(rect.top, inner.top);
  rect.right = std::min(rect.right, inner.right);
  rect.bottom = std::min(rect.bottom, inner.bottom);
  TCustomControl::AlignControls(control, rect);
}

void TCustomPanel::Paint() {
  TCanvas* c = Canvas();
  RECT r = ClientRect();
  c->Brush()->SetStyle(bsSolid);
  c->Brush()->SetColor(Color());
  c->FillRect(r);
  // A single border is a one-pixel ring in the window-frame colour, drawn outside both bevels.
  if (borderStyle_ == bsSingle) Frame3D(c, r, clWindowFrame, clWindowFrame, 1);
  // bvSpace only reserves bevelWidth_ pixels without drawing, which keeps Paint and InnerRect in
  // step. Lowered and raised bevels swap the highlight and shadow colours.
  auto bevel = [&](TPanelBevel b) {
    if (b == bvNone) return;
    if (b == bvSpace) {
      r = Inflated(r, bevelWidth_);
      return;
    }
    TColor top = b == bvLowered ? clBtnShadow : clBtnHighlight;
    TColor bottom = b == bvLowered ? clBtnHighlight : clBtnShadow;
    Frame3D(c, r, top, bottom, bevelWidth_);
  };
  bevel(bevelOuter_);
  // The border width is an undrawn gap between the outer and inner bevel.
  r = Inflated(r, borderWidth_);
  bevel(bevelInner_);
  std::string cap = Caption();
  // After both bevels, r is the inner area, and the caption is centred vertically within it.
  if (cap.empty()) return;
  UINT format = DT_SINGLELINE | DT_VCENTER | DT_EXPANDTABS;
  if (alignment_ == taCenter) format |= DT_CENTER;
  if (alignment_ == taRightJustify) format |= DT_RIGHT;
  c->TextExtent("");  // selects the font
  HDC dc = c->Handle();
  // A transparent background lets the face colour filled above show behind the text. The mode and
  // colour are restored afterwards.
  int oldMode = SetBkMode(dc, TRANSPARENT);
  // A disabled panel draws its caption in the gray-text colour instead of the font colour.
  COLORREF oldColor = SetTextColor(dc, ColorToRGB(Enabled() ? Font()->Color() : clGrayText));
  ::DrawText(dc, cap.data(), static_cast<int>(cap.size()), &r, format);
  SetTextColor(dc, oldColor);
  SetBkMode(dc, oldMode);
}

// ---- TBevel ---------------------------------------------------------------------------

TBevel::TBevel(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 50, 50); }

void TBevel::SetShape(TBevelShape value) {
  if (value == shape_) return;
  shape_ = value;
  Invalidate();
}

void TBevel::SetStyle(TBevelStyle value) {
  if (value == style_) return;
  style_ = value;
  Invalidate();
}

void TBevel::Paint() {
  TCanvas* c = Canvas();
  TColor c1 = style_ == bsLowered ? clBtnShadow : clBtnHighlight;
  TColor c2 = style_ == bsLowered ? clBtnHighlight : clBtnShadow;
  RECT r = ClientRect();
  // ClientRect starts at 0,0, so right and bottom are the width and height.
  Integer w = r.right, h = r.bottom;
  c->Pen()->SetWidth(1);
  auto line = [&](TColor color, Integer x1, Integer y1, Integer x2, Integer y2) {
    c->Pen()->SetColor(color);
    c->MoveTo(x1, y1);
    c->LineTo(x2, y2);
  };
  switch (shape_) {
    case bsBox:
      Frame3D(c, r, c1, c2, 1);
      break;
    case bsFrame: {
      // Two rings offset by one pixel, the first in c1 and the second in c2, so each colour shows
      // on all four sides.
      RECT outer{0, 0, w - 1, h - 1};
      RECT inner{1, 1, w, h};
      Frame3D(c, outer, c1, c1, 1);
      Frame3D(c, inner, c2, c2, 1);
      break;
    }
    case bsTopLine:
      // LineTo leaves out its end point, so ending at w covers columns 0 through w-1. Each line
      // shape is two adjacent one-pixel lines.
      line(c1, 0, 0, w, 0);
      line(c2, 0, 1, w, 1);
      break;
    case bsBottomLine:
      line(c1, 0, h - 2, w, h - 2);
      line(c2, 0, h - 1, w, h - 1);
      break;
    case bsLeftLine:
      line(c1, 0, 0, 0, h);
      line(c2, 1, 0, 1, h);
      break;
    case bsRightLine:
      line(c1, w - 2, 0, w - 2, h);
      line(c2, w - 1, 0, w - 1, h);
      break;
    case bsSpacer:
      break;
  }
}

// ---- TImage ---------------------------------------------------------------------------

TImage::TImage(TComponent* owner) : TGraphicControl(owner), picture_(std::make_unique<TPicture>()) {
  // Any change to the picture, including one made through Canvas(), goes through PictureChanged to
  // resize and repaint.
  picture_->OnChange = [this](TObject*) { PictureChanged(); };
  SetBounds(0, 0, 105, 105);
}

// Clears the callback so that a change notification raised while picture_ is destroyed after this
// body does not call back into this object.
TImage::~TImage() { picture_->OnChange = nullptr; }

TCanvas* TImage::Canvas() {
  // An empty picture is turned into a bitmap the size of the control, at least 1x1, so there is
  // always something to draw on.
  if (!picture_->Graphic() || picture_->Graphic()->Empty()) {
    TBitmap* b = picture_->Bitmap();
    b->SetSize(std::max(1, Width()), std::max(1, Height()));
  }
  // A picture that holds another kind of graphic cannot be drawn on through this canvas.
  if (!dynamic_cast<TBitmap*>(picture_->Graphic()))
    throw EInvalidOperation("Can only modify an image if it contains a bitmap");
  return picture_->Bitmap()->Canvas();
}

void TImage::PictureChanged() {
  // Auto-size keeps the control's position and only applies when the picture has a positive width
  // and height.
  if (autoSize_ && picture_->Width() > 0 && picture_->Height() > 0)
    SetBounds(Left(), Top(), picture_->Width(), picture_->Height());
  // The transparent flag is pushed to the graphic on every change, so a newly assigned graphic
  // picks it up.
  if (TGraphic* g = picture_->Graphic()) g->SetTransparent(transparent_);
  Invalidate();
}

void TImage::SetStretch(bool value) {
  if (value == stretch_) return;
  stretch_ = value;
  Invalidate();
}

void TImage::SetCenter(bool value) {
  if (value == center_) return;
  center_ = value;
  Invalidate();
}

void TImage::SetTransparent(bool value) {
  if (value == transparent_) return;
  transparent_ = value;
  // Runs PictureChanged so the new flag reaches the current graphic at once.
  PictureChanged();
}

void TImage::SetAutoSize(bool value) {
  if (value == autoSize_) return;
  autoSize_ = value;
  PictureChanged();
}

// Stretch wins over Center. Example: a 100x80 control with a 40x30 picture centred gives
// {30,25,70,55}. A picture larger than the control gets negative offsets and is cropped equally on
// both sides.
RECT TImage::DestRect() {
  Integer w = picture_->Width(), h = picture_->Height();
  if (stretch_) return ClientRect();
  if (center_) {
    Integer x = (Width() - w) / 2, y = (Height() - h) / 2;
    return RECT{x, y, x + w, y + h};
  }
  return RECT{0, 0, w, h};
}

void TImage::Paint() {
  TGraphic* g = picture_->Graphic();
  if (!g || g->Empty()) return;
  // Qualified on purpose: TImage::Canvas returns the picture's own bitmap canvas and could create
  // a bitmap.
  TGraphicControl::Canvas()->StretchDraw(DestRect(), g);
}

// ---- TShape ---------------------------------------------------------------------------

TShape::TShape(TComponent* owner)
    : TGraphicControl(owner), pen_(std::make_unique<TPen>()), brush_(std::make_unique<TBrush>()) {
  pen_->OnChange = [this](TObject*) { Invalidate(); };
  brush_->OnChange = [this](TObject*) { Invalidate(); };
  SetBounds(0, 0, 65, 65);
}

TShape::~TShape() {
  pen_->OnChange = nullptr;
  brush_->OnChange = nullptr;
}

void TShape::SetShape(TShapeType value) {
  if (value == shape_) return;
  shape_ = value;
  Invalidate();
}

void TShape::Paint() {
  TCanvas* c = TGraphicControl::Canvas();
  // The shape's own pen and brush are copied onto the control canvas for every paint.
  c->Pen()->Assign(pen_.get());
  c->Brush()->Assign(brush_.get());
  Integer pw = pen_->Width();
  // Insets by half the pen width so a thick outline stays inside the control. Example: pen 3 on
  // 65x65 gives x=y=1, w=h=63, drawing (1,1)-(64,64). With pen 0 the shape covers the whole
  // control.
  Integer x = pw / 2, y = pw / 2;
  Integer w = Width() - pw + 1, h = Height() - pw + 1;
  if (pw == 0) {
    --w;
    --h;
  }
  // Square and circle variants use the shorter side and centre it. Example: w=100, h=40 gives s=40
  // and x moves right by 30.
  if (shape_ == stSquare || shape_ == stRoundSquare || shape_ == stCircle) {
    Integer s = std::min(w, h);
    x += (w - s) / 2;
    y += (h - s) / 2;
    w = h = s;
  }
  switch (shape_) {
    case stRectangle:
    case stSquare:
      c->Rectangle(x, y, x + w, y + h);
      break;
    case stRoundRect:
    case stRoundSquare: {
      // The corner radius is a quarter of the shorter side.
      Integer s = std::min(w, h) / 4;
      c->RoundRect(x, y, x + w, y + h, s, s);
      break;
    }
    case stEllipse:
    case stCircle:
      c->Ellipse(x, y, x + w, y + h);
      break;
  }
}

// ---- TTimer ---------------------------------------------------------------------------

namespace {
// All timers share one window class, which is registered by the first timer created.
const char kTimerClass[] = "QuorvelTimer";
std::unordered_map<HWND, TTimer*>& Timers() {
  // Maps each timer's hidden window to its object so the static window procedure can find the
  // timer.
  static std::unordered_map<HWND, TTimer*> timers;
  return timers;
}
}  // namespace

TTimer::TTimer(TComponent* owner) : TComponent(owner) {
  WNDCLASS existing;
  if (!GetClassInfo(kTimerClass, &existing)) {
    WNDCLASS wc;
    wc.lpszClassName = kTimerClass;
    wc.lpfnWndProc = &TTimer::Proc;
    RegisterClass(wc);
  }
  // A zero-sized popup that is never shown, used only to receive WM_TIMER. If it cannot be
  // created, the timer never runs and running_ stays false.
  window_ = CreateWindowEx(0, kTimerClass, "", WS_POPUP, 0, 0, 0, 0, 0, 0, 0, 0);
  if (window_) Timers()[window_] = this;
  // Starts the timer right away with the default settings, which are enabled and 1000 ms.
  UpdateTimer();
}

TTimer::~TTimer() {
  if (window_) {
    if (running_) KillTimer(window_, 1);
    // The map entry goes before the window, so a late message cannot reach a destroyed timer.
    Timers().erase(window_);
    DestroyWindow(window_);
    window_ = 0;
  }
}

LRESULT TTimer::Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_TIMER) {
    auto it = Timers().find(hwnd);
    if (it != Timers().end()) {
      TTimer* t = it->second;
      try {
        t->Timer();
      } catch (...) {
        // An exception from OnTimer is handed to the installed exception hook, so the message loop
        // keeps running.
        if (ControlHooks().handleException) ControlHooks().handleException(t);
      }
      return 0;
    }
  }
  // Other messages, and windows not in the map, get default handling.
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

void TTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TTimer::SetInterval(UINT value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

// Always stops the old timer and starts again, so a new interval counts from now. An interval of 0
// or a disabled timer leaves it stopped. running_ records whether SetTimer succeeded.
void TTimer::UpdateTimer() {
  if (!window_) return;
  if (running_) KillTimer(window_, 1);
  running_ = false;
  if (enabled_ && interval_ > 0) running_ = SetTimer(window_, 1, interval_, nullptr) != 0;
}

void TTimer::Timer() {
  if (OnTimer) OnTimer(this);
}
