#include "controls/ovcurl.h"

#include "platform/gui/shellopen.h"
#include "platform/ws/backend.h"
#include "platform/ws/input.h"

namespace {

constexpr UINT kHoverMs = 100;
constexpr size_t kMaxUrl = 1023;

}  // namespace

TOvcURL::TOvcURL(TComponent* owner) : TCustomLabel(owner) {
  SetCursor(crHandPoint);
  Font()->SetStyle(static_cast<TFontStyles>(Font()->Style() | fsUnderline));
}

TOvcURL::~TOvcURL() = default;

std::string TOvcURL::GetLabelText() {
  std::string caption = Caption();
  return caption.empty() ? url_ : caption;
}

void TOvcURL::SetURL(const std::string& value) {
  if (value == url_) return;
  url_ = value;
  // Shown while there is no caption: resize and repaint as for a new text.
  if (Caption().empty()) {
    if (AutoSize()) AdjustBounds();
    Invalidate();
  }
}

void TOvcURL::SetHighlightColor(TColor value) {
  highlightColor_ = value == OvcClNone ? Font()->Color() : value;
  savedColor_ = kNoSavedColor;
}

void TOvcURL::SetVisitedColor(TColor value) {
  visitedColor_ = value == OvcClNone ? Font()->Color() : value;
  savedColor_ = kNoSavedColor;
}

bool TOvcURL::UnderlineURL() { return (Font()->Style() & fsUnderline) != 0; }

void TOvcURL::SetUnderlineURL(bool value) {
  const TFontStyles s = Font()->Style();
  Font()->SetStyle(static_cast<TFontStyles>(value ? (s | fsUnderline) : (s & ~fsUnderline)));
}

void TOvcURL::Loaded() {
  TCustomLabel::Loaded();
  savedColor_ = kNoSavedColor;
}

void TOvcURL::Click() {
  if (!url_.empty()) {
    // The opener gets the text as one argument and refuses one that looks
    // like an option; a refusal or a failed start beeps.
    if (!ShellOpen(url_.substr(0, kMaxUrl))) MessageBeep(0);
  }
  TCustomLabel::Click();
  if (useVisitedColor_) savedColor_ = visitedColor_;
}

void TOvcURL::MouseMove(TShiftState shift, Integer x, Integer y) {
  TCustomLabel::MouseMove(shift, x, y);
  if (timer_ || x < 0 || y < 0 || x >= Width() || y >= Height()) return;
  if (savedColor_ == kNoSavedColor) savedColor_ = Font()->Color();
  Font()->SetColor(highlightColor_);
  timer_ = std::make_unique<TTimer>(nullptr);
  timer_->SetInterval(kHoverMs);
  timer_->OnTimer = [this](TObject*) { HoverTick(); };
  timer_->SetEnabled(true);
}

void TOvcURL::HoverTick() {
  POINT p{};
  if (!GetCursorPos(&p)) return;
  p = ScreenToClient(p);
  if (p.x >= 0 && p.y >= 0 && p.x < Width() && p.y < Height()) return;
  Font()->SetColor(savedColor_);
  Invalidate();
  // Last: this runs inside the timer's own event, and neither the timer nor
  // this event touches anything of it after the event returns.
  timer_.reset();
}
