// A windowless label that shows its caption as a grid of sixteen-segment
// LED cells: lit segments in one colour, unlit ones in another, on a
// background. The clock uses one as its digital display.
#pragma once

#include <memory>
#include <string>

#include "controls/ovcbase.h"
#include "platform/gui/graphics.h"

// Colour of unlit segments at creation (red 74, green 78, blue 16).
inline constexpr TColor OvcLedOffColor = 1068618;

// One cell is this many units wide and high; a unit is Size - 1 pixels.
inline constexpr Integer LedCellUnitsX = 17;
inline constexpr Integer LedCellUnitsY = 30;

// The glyph mask of a character: the highest bit is segment 1, the lowest
// segment 16; 0xFFFF stands for the colon (segments 17 and 18 only). Lower
// case takes the upper-case glyph; characters without a glyph give 0.
Word LedGlyphMask(char c);

// What a text lays out to: per cell, the mask drawn there (row by row,
// Columns x Rows cells, blank cells 0). Exposed so the layout can be checked
// without reading pixels.
std::vector<Word> LedLayout(const std::string& text, Integer columns, Integer rows);

class TO32CustomLEDLabel : public TGraphicControl {
 public:
  explicit TO32CustomLEDLabel(TComponent* owner);
  ~TO32CustomLEDLabel() override;

  TColor BgColor() const { return bgColor_; }
  void SetBgColor(TColor value);
  TColor OffColor() const { return offColor_; }
  void SetOffColor(TColor value);
  TColor OnColor() const { return onColor_; }
  void SetOnColor(TColor value);
  Integer Columns() const { return columns_; }
  void SetColumns(Integer value);
  Integer Rows() const { return rows_; }
  void SetRows(Integer value);
  // Only the low 7 bits count, and sizes below 2 are taken as 2: one unit of
  // the geometry is Size - 1 pixels, so a smaller size would leave no cell.
  Byte Size() const { return size_; }
  void SetSize(Byte value);
  // Stores the three and sizes the control to Columns x 17 (Size - 1) by
  // Rows x 30 (Size - 1) pixels.
  void SetLayout(Integer rows, Integer columns, Byte size);

  // Draws the label into `canvas` at (0, 0) (what Paint copies on screen).
  void PaintLed(TCanvas* canvas);

 protected:
  void Paint() override;
  void TextChanged() override;

 private:
  void DrawGlyph(TCanvas* canvas, Integer x, Integer y, Word mask);

  TColor bgColor_ = clBlack;
  TColor offColor_ = OvcLedOffColor;
  TColor onColor_ = clYellow;
  Integer columns_ = 10;
  Integer rows_ = 1;
  Byte size_ = 2;  // 2..127
  std::unique_ptr<TBitmap> buffer_;  // the off-screen picture, at the control's size
};

// The clock's digital display: the LED label as it stands.
class TOvcLEDClockDisplay : public TO32CustomLEDLabel {
 public:
  using TO32CustomLEDLabel::TO32CustomLEDLabel;
};
