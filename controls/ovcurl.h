// A label that opens a web address or a file with the desktop's opener when
// clicked, underlines its text and lights up while the mouse is over it.
#pragma once

#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/stdctrls.h"

// The platform's "no colour" value; the colour setters take it as the
// font's colour.
inline constexpr TColor OvcClNone = 0x1FFFFFFF;

class TOvcURL : public TCustomLabel {
 public:
  explicit TOvcURL(TComponent* owner);
  ~TOvcURL() override;

  // Caption (the control's text) is what the label shows; while it is
  // empty the label shows the URL.
  const std::string& URL() const { return url_; }
  void SetURL(const std::string& value);
  // The text on screen: Caption, else the URL.
  std::string ShownText() { return GetLabelText(); }
  // OvcClNone stands for the font's colour now. Either setter forgets the
  // colour saved for the mouse leaving.
  TColor HighlightColor() const { return highlightColor_; }
  void SetHighlightColor(TColor value);
  TColor VisitedColor() const { return visitedColor_; }
  void SetVisitedColor(TColor value);
  bool UseVisitedColor() const { return useVisitedColor_; }
  void SetUseVisitedColor(bool value) { useVisitedColor_ = value; }
  // The font's underline.
  bool UnderlineURL();
  void SetUnderlineURL(bool value);
  std::string About() const { return OvcVersion; }
  void SetAbout(const std::string&) {}

  // Whether the hover timer runs (the mouse was last seen over the label).
  bool Hovering() const { return timer_ != nullptr; }

  // Opens the URL (a shell failure beeps), then OnClick.
  void Click() override;
  void Loaded() override;

 protected:
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  std::string GetLabelText() override;

 private:
  void HoverTick();

  // No colour saved: the mouse is not over the label, or left it with
  // nothing to go back to.
  static constexpr TColor kNoSavedColor = 0x2000000;

  std::string url_;
  TColor highlightColor_ = clRed;
  TColor visitedColor_ = clPurple;
  bool useVisitedColor_ = false;
  TColor savedColor_ = kNoSavedColor;
  // Exists only while the mouse is over the label.
  std::unique_ptr<TTimer> timer_;
};
