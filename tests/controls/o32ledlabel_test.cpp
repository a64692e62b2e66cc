#include "controls/o32ledlabel.h"
#include "controls/ovctest.h"

namespace {

class LedTest : public OvcWindowTest {
 protected:
  TO32CustomLEDLabel* MakeLed(const std::string& text, Integer columns, Byte size) {
    form_ = ShownForm();
    auto* led = new TO32CustomLEDLabel(form_);
    led->SetParent(form_);
    led->SetLayout(1, columns, size);
    led->SetCaption(text);
    return led;
  }
  // The label's pixels.
  static TColor At(TO32CustomLEDLabel* led, TBitmap& image, Integer x, Integer y) {
    if (image.Empty()) {
      image.SetSize(led->Width(), led->Height());
      led->PaintLed(image.Canvas());
    }
    return image.Canvas()->Pixel(x, y);
  }
  TForm* form_ = nullptr;
};

TEST_F(LedTest, LayoutSizesTheControlAndClampsTheScale) {
  const struct {
    Byte size;
    Integer columns, rows;
    Integer width, height;
  } cases[] = {
      {2, 8, 1, 136, 30},
      {3, 5, 2, 170, 120},
      {0, 8, 1, 136, 30},    // a size below 2 would leave no cell at all
      {1, 8, 1, 136, 30},
      {130, 1, 1, 17, 30},   // only the low 7 bits count: 130 is 2
  };
  TForm* form = ShownForm();
  for (const auto& c : cases) {
    TO32CustomLEDLabel led(form);
    led.SetLayout(c.rows, c.columns, c.size);
    EXPECT_GE(led.Size(), 2) << int(c.size);
    EXPECT_EQ(led.Width(), c.width) << int(c.size);
    EXPECT_EQ(led.Height(), c.height) << int(c.size);
  }
}

TEST_F(LedTest, TextLaysOutIntoCells) {
  const struct {
    const char* text;
    Integer columns, rows;
    std::vector<Word> cells;
  } cases[] = {
      {"12.5", 4, 1, {0x1020, 0x8786, 0xC30C, 0}},  // the point joins the "2"
      {"10:30", 5, 1, {0x1020, 0xCCCC, 0xFFFF, 0x870C, 0xCCCC}},
      {".5", 3, 1, {0x0002, 0xC30C, 0}},              // a blank is put in front
      {"1..", 3, 1, {0x1022, 0x0002, 0}},             // a second point stands alone
      {"a\r\nb", 2, 2, {0xC788, 0, 0x952C, 0}},       // CR starts a row, LF is ignored
      {"ABC", 2, 2, {0xC788, 0x952C, 0xC084, 0}},     // a full row wraps
      {"ABCDE", 2, 1, {0xC788, 0x952C}},              // what does not fit is dropped
      {"A?B", 3, 1, {0xC788, 0, 0x952C}},             // no glyph: a blank cell
  };
  for (const auto& c : cases) EXPECT_EQ(LedLayout(c.text, c.columns, c.rows), c.cells) << c.text;
}

TEST_F(LedTest, UnlitSegmentsAreDimExceptPointAndComma) {
  // Size 4: one unit is 3 pixels; cells start at x = Size.
  auto* led = MakeLed("10:30", 5, 4);
  TBitmap image;
  const Integer cell = 17 * 3;
  auto seg1 = [&](Integer c) { return At(led, image, 4 + c * cell + 7 * 3, 2 * 3); };
  auto colonDot = [&](Integer c) { return At(led, image, 4 + c * cell + 7 * 3, 8 * 3 + 1); };
  auto point = [&](Integer c) { return At(led, image, 4 + c * cell + 15 * 3, 26 * 3); };
  EXPECT_EQ(seg1(1), clYellow);          // "0" lights its top
  EXPECT_EQ(seg1(0), OvcLedOffColor);    // "1" leaves it dim
  EXPECT_EQ(point(0), clBlack);          // an unlit point is not drawn
  EXPECT_EQ(colonDot(2), clYellow);      // the colon lights its dots
  EXPECT_EQ(seg1(2), clBlack);           // and nothing else, not even dim
}

}  // namespace
