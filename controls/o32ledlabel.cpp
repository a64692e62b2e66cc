/*
 * Turns a caption into one glyph mask per LED cell and paints the cells as filled polygons.
 * LedGlyphMask maps a character to a 16-bit mask or the colon marker. LedLayout walks the caption,
 * wrapping rows and merging a point or comma into the cell before it, and returns Columns x Rows
 * masks whenever both are positive. Paint renders through PaintLed into a kept off-screen bitmap
 * and copies it; PaintLed fills the background and has DrawGlyph draw each cell, scaling the unit
 * coordinates in kSegments by Size - 1 pixels. Every setter invalidates, and the three geometry
 * setters resize the control through SetLayout.
 */
#include "controls/o32ledlabel.h"

#include <array>
#include <cassert>

namespace {

using Shape = std::array<POINT, 6>;

// Segments 1..18 in units from the cell's top-left corner; shorter shapes
// repeat their last point.
const std::array<Shape, 18> kSegments = {{
    {{{2, 2}, {3, 1}, {11, 1}, {12, 2}, {11, 3}, {3, 3}}},
    {{{2, 3}, {3, 4}, {3, 12}, {2, 13}, {1, 12}, {1, 4}}},
    {{{3, 3}, {6, 9}, {6, 13}, {3, 7}, {3, 3}, {3, 3}}},
    {{{7, 3}, {8, 4}, {8, 12}, {7, 13}, {6, 12}, {6, 4}}},
    {{{11, 3}, {11, 7}, {8, 13}, {8, 9}, {11, 3}, {11, 3}}},
    {{{12, 3}, {13, 4}, {13, 12}, {12, 13}, {11, 12}, {11, 4}}},
    {{{2, 14}, {3, 13}, {6, 13}, {7, 14}, {6, 15}, {3, 15}}},
    {{{7, 14}, {8, 13}, {11, 13}, {12, 14}, {11, 15}, {8, 15}}},
    {{{2, 15}, {3, 16}, {3, 24}, {2, 25}, {1, 24}, {1, 16}}},
    {{{6, 15}, {6, 19}, {3, 25}, {3, 21}, {6, 15}, {6, 15}}},
    {{{7, 15}, {8, 16}, {8, 24}, {7, 25}, {6, 24}, {6, 16}}},
    {{{8, 15}, {11, 21}, {11, 25}, {8, 19}, {8, 15}, {8, 15}}},
    {{{12, 15}, {13, 16}, {13, 24}, {12, 25}, {11, 24}, {11, 16}}},
    {{{2, 26}, {3, 25}, {11, 25}, {12, 26}, {11, 27}, {3, 27}}},
    {{{14, 25}, {16, 25}, {16, 27}, {14, 27}, {14, 25}, {14, 25}}},
    {{{14, 25}, {16, 25}, {16, 27}, {13, 30}, {14, 27}, {14, 25}}},
    {{{5, 7}, {9, 7}, {9, 10}, {5, 10}, {5, 7}, {5, 7}}},
    {{{5, 20}, {9, 20}, {9, 23}, {5, 23}, {5, 20}, {5, 20}}},
}};

// The point and comma masks are the two lowest bits, tested in DrawGlyph at i = 14 and 15 (0x8000
// >> 14 = 0x0002); the colon's all-ones value is checked before any bit is read.
constexpr Word kColon = 0xFFFF;
constexpr Word kPoint = 0x0002;
constexpr Word kComma = 0x0001;

// Characters drawn with their glyph; every other character except CR and LF still gets a cell from
// LedLayout, but a blank one.
bool TakesCell(unsigned char c) {
  return (c >= '*' && c <= ':') || c == '<' || c == '>' || (c >= 'A' && c <= 'Z') || c == '\\' ||
         (c >= 'a' && c <= 'z');
}

}  // namespace

Word LedGlyphMask(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  // Folds lower case to upper case by the ASCII gap of 32.
  if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 32);
  static const Word kDigits[] = {0xCCCC, 0x1020, 0x8784, 0x870C, 0x4708,
                                 0xC30C, 0xC38C, 0x8408, 0xC78C, 0xC70C};
  static const Word kLetters[] = {0xC788, 0x952C, 0xC084, 0x942C, 0xC384, 0xC380, 0xC18C,
                                  0x4788, 0x9024, 0x048C, 0x4A90, 0x4084, 0x6C88, 0x6498,
                                  0xC48C, 0xC780, 0xC49E, 0xC790, 0xC214, 0x9020, 0x448C,
                                  0x48C0, 0x44D8, 0x2850, 0x2820, 0x8844};
  if (c >= '0' && c <= '9') return kDigits[c - '0'];
  if (c >= 'A' && c <= 'Z') return kLetters[c - 'A'];
  switch (c) {
    case '*': return 0x3B70;
    case '+': return 0x1320;
    case ',': return kComma;
    case '-': return 0x0300;
    case '.': return kPoint;
    case '/': return 0x0840;
    case ':': return kColon;
    case '<': return 0x0810;
    case '>': return 0x2040;
    case '\\': return 0x2010;
    default: return 0;
  }
}

std::vector<Word> LedLayout(const std::string& caption, Integer columns, Integer rows) {
  std::vector<Word> cells;
  if (columns <= 0 || rows <= 0) return cells;
  const size_t total = static_cast<size_t>(columns) * static_cast<size_t>(rows);
  std::string text = caption;
  // A leading point or comma gets a blank cell to join, so ",5" lays out as a comma cell followed
  // by a 5 cell.
  if (!text.empty() && (text[0] == ',' || text[0] == '.')) text.insert(text.begin(), ' ');
  Integer row = 1;
  Integer col = 0;  // cells used in the current row
  auto fillRow = [&] {
    while (col < columns) {
      cells.push_back(0);
      ++col;
    }
  };
  auto newRow = [&] {
    fillRow();
    ++row;
    col = 0;
  };
  char prev = 0;
  for (char ch : text) {
    // Once all rows are used, the rest of the caption is dropped.
    if (row > rows) break;
    const unsigned char c = static_cast<unsigned char>(ch);
    // LF is ignored and CR alone ends a row, so a CR LF pair breaks exactly one line.
    if (c == '\n') continue;
    if (c == '\r') {
      newRow();
      prev = ch;
      continue;
    }
    // Example with 3 columns and 1 row: "1.5" gives cell 0 = mask of 1 | kPoint, cell 1 = mask of
    // 5, cell 2 = 0. A mark that follows another mark, or starts a row, takes its own cell
    // instead.
    const bool mark = ch == '.' || ch == ',';
    if (mark && col > 0 && prev != '.' && prev != ',') {
      // A point or comma joins the cell before it.
      cells.back() = static_cast<Word>(cells.back() | LedGlyphMask(ch));
      prev = ch;
      continue;
    }
    // A full row opens the next one before the character is placed.
    if (col == columns) {
      newRow();
      if (row > rows) break;
    }
    cells.push_back(TakesCell(c) ? LedGlyphMask(ch) : 0);
    ++col;
    prev = ch;
  }
  // Pads the last row; resize then adds any untouched rows as blank cells.
  if (row <= rows) fillRow();
  cells.resize(total, 0);
  return cells;
}

TO32CustomLEDLabel::TO32CustomLEDLabel(TComponent* owner) : TGraphicControl(owner) {
  SetControlStyle(ControlStyle() | csOpaque);
  SetBounds(Left(), Top(), 75, 30);
}

TO32CustomLEDLabel::~TO32CustomLEDLabel() = default;

void TO32CustomLEDLabel::SetBgColor(TColor value) {
  if (value == bgColor_) return;
  bgColor_ = value;
  Invalidate();
}

void TO32CustomLEDLabel::SetOffColor(TColor value) {
  if (value == offColor_) return;
  offColor_ = value;
  Invalidate();
}

void TO32CustomLEDLabel::SetOnColor(TColor value) {
  if (value == onColor_) return;
  onColor_ = value;
  Invalidate();
}

void TO32CustomLEDLabel::SetColumns(Integer value) {
  if (value != columns_) SetLayout(rows_, value, size_);
}

void TO32CustomLEDLabel::SetRows(Integer value) {
  if (value != rows_) SetLayout(value, columns_, size_);
}

void TO32CustomLEDLabel::SetSize(Byte value) {
  if (value != size_) SetLayout(rows_, columns_, value);
}

void TO32CustomLEDLabel::SetLayout(Integer rows, Integer columns, Byte size) {
  // Negative counts become 0, which leaves the control zero-sized and the layout empty.
  rows_ = rows < 0 ? 0 : rows;
  columns_ = columns < 0 ? 0 : columns;
  // Example: 130 & 0x7F = 2; a size of 0 or 1 becomes 2.
  Byte s = static_cast<Byte>(size & 0x7F);
  size_ = s < 2 ? 2 : s;
  assert(size_ >= 2 && size_ <= 127);
  const Integer unit = size_ - 1;
  // Example: Size 5 gives a 4-pixel unit, so 10 columns and 1 row make 680 x 120 pixels.
  SetBounds(Left(), Top(), columns_ * LedCellUnitsX * unit, rows_ * LedCellUnitsY * unit);
  Invalidate();
}

void TO32CustomLEDLabel::TextChanged() {
  TGraphicControl::TextChanged();
  Invalidate();
}

void TO32CustomLEDLabel::DrawGlyph(TCanvas* canvas, Integer x, Integer y, Word mask) {
  const Integer unit = size_ - 1;
  auto fill = [&](size_t segment, TColor color) {
    // The background is already filled, so a segment in its colour needs no polygon.
    if (color == bgColor_) return;
    std::vector<POINT> pts;
    pts.reserve(6);
    for (const POINT& p : kSegments[segment]) pts.push_back(POINT{x + p.x * unit, y + p.y * unit});
    canvas->Brush()->SetColor(color);
    canvas->Pen()->SetStyle(psClear);
    canvas->Polygon(pts);
  };
  if (mask == kColon) {
    fill(16, onColor_);
    fill(17, onColor_);
    return;
  }
  // Bit 0x8000 >> i lights kSegments[i], so the highest bit is segment index 0.
  for (size_t i = 0; i < 16; ++i) {
    const bool lit = (mask & (0x8000u >> i)) != 0;
    if (lit) {
      fill(i, onColor_);
    } else if (i < 14) {
      // An unlit point or comma stays background: it belongs to no digit.
      fill(i, offColor_);
    }
  }
}

void TO32CustomLEDLabel::PaintLed(TCanvas* canvas) {
  canvas->Brush()->SetColor(bgColor_);
  canvas->FillRect(RECT{0, 0, Width(), Height()});
  const Integer unit = size_ - 1;
  // With zero columns or rows the list is empty, so the division and modulo below never run with
  // zero columns.
  const std::vector<Word> cells = LedLayout(Caption(), columns_, rows_);
  for (size_t i = 0; i < cells.size(); ++i) {
    const Integer col = static_cast<Integer>(i) % columns_;
    const Integer row = static_cast<Integer>(i) / columns_;
    // Every cell is shifted Size pixels in from the left edge.
    DrawGlyph(canvas, size_ + col * LedCellUnitsX * unit, row * LedCellUnitsY * unit, cells[i]);
  }
}

void TO32CustomLEDLabel::Paint() {
  if (Width() <= 0 || Height() <= 0) return;
  // Kept between paints: making a bitmap costs far more than a paint.
  if (!buffer_) buffer_ = std::make_unique<TBitmap>();
  // The buffer is resized only when the control's size has changed.
  if (buffer_->Width() != Width() || buffer_->Height() != Height()) buffer_->SetSize(Width(), Height());
  PaintLed(buffer_->Canvas());
  Canvas()->Draw(0, 0, buffer_.get());
}
