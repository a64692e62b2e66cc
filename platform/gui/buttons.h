// Buttons with pictures: the bit button (a push button with a glyph and
// stock kinds) and the speed button (a windowless tool button that can stay
// down, alone or as one of a group).
#pragma once

#include <memory>
#include <string>

#include "platform/gui/stdctrls.h"

enum TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

// The glyph and caption of a button, laid out and drawn in one place for
// both button classes. A glyph may hold NumGlyphs images side by side: up,
// disabled, down, (stays) down. Its bottom-left pixel is the transparent
// colour.
class TButtonGlyph {
 public:
  TButtonGlyph();
  TBitmap* Glyph() { return glyph_.get(); }
  Integer NumGlyphs() const { return numGlyphs_; }
  void SetNumGlyphs(Integer value) { numGlyphs_ = std::clamp(value, 1, 4); }
  // Image `index` (0 up, 1 disabled, 2 down, 3 stays down; the first one
  // when the glyph has fewer).
  void Draw(TCanvas* canvas, const RECT& client, const std::string& caption, TButtonLayout layout,
            Integer margin, Integer spacing, Integer index, bool enabled, TColor textColor);
  TNotifyEvent OnChange;

 private:
  std::unique_ptr<TBitmap> glyph_;
  Integer numGlyphs_ = 1;
};

enum TBitBtnKind { bkCustom, bkOK, bkCancel, bkHelp, bkYes, bkNo, bkClose, bkAbort, bkRetry,
                   bkIgnore, bkAll };

class TBitBtn : public TButton {
 public:
  explicit TBitBtn(TComponent* owner);

  TBitmap* Glyph() { return glyph_.Glyph(); }
  void SetGlyph(TBitmap* bitmap);
  Integer NumGlyphs() const { return glyph_.NumGlyphs(); }
  void SetNumGlyphs(Integer value);
  // A stock kind sets the caption, modal result and default/cancel role;
  // bkClose closes the form, bkHelp shows the help topic of HelpContext.
  TBitBtnKind Kind() const { return kind_; }
  void SetKind(TBitBtnKind value);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout value);
  // -1: glyph and caption centred together.
  Integer Margin() const { return margin_; }
  void SetMargin(Integer value);
  Integer Spacing() const { return spacing_; }
  void SetSpacing(Integer value);

  void Click() override;

 protected:
  void DrawContent(TCanvas* canvas, RECT r, bool pressed) override;

 private:
  TButtonGlyph glyph_;
  TBitBtnKind kind_ = bkCustom;
  TButtonLayout layout_ = blGlyphLeft;
  Integer margin_ = -1;
  Integer spacing_ = 4;
};

class TSpeedButton : public TGraphicControl {
 public:
  explicit TSpeedButton(TComponent* owner);

  // Buttons of one parent with the same non-zero GroupIndex: at most one is
  // down; clicking one puts it down and the others up. A button of a group
  // of its own (a unique index) toggles when AllowAllUp.
  Integer GroupIndex() const { return groupIndex_; }
  void SetGroupIndex(Integer value);
  // A down button of the group may be clicked up, leaving none down.
  bool AllowAllUp() const { return allowAllUp_; }
  void SetAllowAllUp(bool value);
  bool Down() const { return down_; }
  void SetDown(bool value);
  // No edge except while pressed or down, or a raised one while the mouse
  // is over the (enabled) button.
  bool Flat() const { return flat_; }
  void SetFlat(bool value);
  TBitmap* Glyph() { return glyph_.Glyph(); }
  void SetGlyph(TBitmap* bitmap);
  Integer NumGlyphs() const { return glyph_.NumGlyphs(); }
  void SetNumGlyphs(Integer value);
  TButtonLayout Layout() const { return layout_; }
  void SetLayout(TButtonLayout value);
  Integer Margin() const { return margin_; }
  void SetMargin(Integer value);
  Integer Spacing() const { return spacing_; }
  void SetSpacing(Integer value);
  // Drawn pressed now (mouse held on it, or down).
  bool Pressed() const { return pressed_ || down_; }
  // The mouse is over the button now.
  bool MouseInControl() const { return mouseInControl_; }

  void WndProc(TMessage& message) override;

 protected:
  void Paint() override;
  void MouseDown(TMouseButton button, TShiftState shift, Integer x, Integer y) override;
  void MouseMove(TShiftState shift, Integer x, Integer y) override;
  void MouseUp(TMouseButton button, TShiftState shift, Integer x, Integer y) override;

 private:
  void UpdateGroup();
  TButtonGlyph glyph_;
  Integer groupIndex_ = 0;
  bool allowAllUp_ = false;
  bool down_ = false;
  bool flat_ = false;
  bool pressed_ = false;
  bool dragging_ = false;
  bool mouseInControl_ = false;
  TButtonLayout layout_ = blGlyphLeft;
  Integer margin_ = -1;
  Integer spacing_ = 4;
};
