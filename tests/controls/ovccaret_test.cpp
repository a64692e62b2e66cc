/*
 * Checks the caret objects and a few small option classes on their own. A caret pair switches
 * between an insert caret and an overwrite caret, and a single caret wraps one shared caret. Both
 * work out the caret's size and offset inside a character cell from its shape and alignment.
 * Linking a pair to a control with a window creates the platform caret, and unlinking removes it.
 * Border, colour and user data sets are checked for their defaults, change events and copying.
 */
#include "controls/ovcbordr.h"
#include "controls/ovccaret.h"
#include "controls/ovccolor.h"
#include "controls/ovctest.h"
#include "controls/ovcuser.h"
#include "platform/ws/caret.h"

namespace {

// The insert caret is a 2-pixel vertical line as tall as the cell; overwrite mode switches to a
// block as wide as the 8-pixel cell.
TEST(OvcCaret, PairStartsWithLineForInsertAndBlockForOverwrite) {
  TOvcCaretPair pair(nullptr);
  pair.SetCellHeight(16);
  pair.SetCellWidth(8);
  EXPECT_EQ(pair.InsCaret()->Shape(), csVertLine);
  EXPECT_EQ(pair.Width(), 2);
  EXPECT_EQ(pair.Height(), 16);
  pair.SetInsertMode(false);
  EXPECT_EQ(pair.Caret(), pair.OvrCaret());
  EXPECT_EQ(pair.Width(), 8);
  EXPECT_EQ(pair.Height(), 16);
}

// With a 10 by 15 cell, a half block is 15/2 = 7 high, and at the bottom it starts at 15 - 7 = 8.
// A right-aligned line starts at 10 - 2 = 8 and a bottom line at 15 - 2 = 13. A centred 2 by 10
// custom caret sits at (10 - 2)/2 = 4, (15 - 10)/2 = 2.
TEST(OvcCaret, GeometryFollowsShapeAndAlignment) {
  const struct {
    TOvcCaretShape shape;
    TOvcCaretAlign align;  // applied after the shape
    Integer w, h;
    POINT offset;
  } cases[] = {
      {csHalfBlock, caBottom, 10, 7, {0, 8}},  // 15-pixel cell: 7 high at the bottom
      {csVertLine, caLeft, 2, 15, {0, 0}},
      {csVertLine, caRight, 2, 15, {8, 0}},
      {csHorzLine, caBottom, 10, 2, {0, 13}},
      {csHorzLine, caTop, 10, 2, {0, 0}},
      {csCustom, caCenter, 2, 10, {4, 2}},  // custom keeps the caret's own 2 x 10
  };
  for (const auto& c : cases) {
    TOvcSingleCaret single(nullptr);
    single.SetCellHeight(15);
    single.SetCellWidth(10);
    single.Caret()->SetShape(c.shape);
    single.Caret()->SetAlign(c.align);
    EXPECT_EQ(single.Width(), c.w) << c.shape << "/" << c.align;
    EXPECT_EQ(single.Height(), c.h) << c.shape << "/" << c.align;
    EXPECT_EQ(single.Offset().x, c.offset.x) << c.shape << "/" << c.align;
    EXPECT_EQ(single.Offset().y, c.offset.y) << c.shape << "/" << c.align;
  }
}

// Zero or negative sizes leave the caret at 2 by 10, and a zero cell width leaves the cell width
// at 10. A shape change on the shared caret changes the width both users report, and the caret
// stays alive while they hold it.
TEST(OvcCaret, InvalidSizesAreIgnoredAndSharedCaretTellsEveryUser) {
  auto caret = std::make_shared<TOvcCaret>();
  caret->SetCaretWidth(0);
  caret->SetCaretHeight(-3);
  EXPECT_EQ(caret->CaretWidth(), 2);
  EXPECT_EQ(caret->CaretHeight(), 10);
  TOvcSingleCaret a(nullptr), b(nullptr);
  a.SetCaret(caret);
  b.SetCaret(caret);
  a.SetCellWidth(0);
  EXPECT_EQ(a.CellWidth(), 10);
  caret->SetShape(csBlock);
  EXPECT_EQ(a.Width(), 10);
  EXPECT_EQ(b.Width(), 10);
  std::weak_ptr<TOvcCaret> weak = caret;
  caret.reset();
  EXPECT_FALSE(weak.expired());  // still used by a and b
}

using CaretWindowTest = OvcWindowTest;

// Link needs a control with a window. It applies the blink time and position set beforehand to the
// platform caret. An off x position keeps the platform caret where it was, and Unlink puts the old
// blink time back and leaves no caret window.
TEST_F(CaretWindowTest, LinkCreatesPlatformCaretAndRestoresBlinkTime) {
  TForm* form = ShownForm();
  TTestEdit orphan(nullptr);
  TOvcCaretPair refused(&orphan);
  refused.Link();  // no window: refused
  EXPECT_FALSE(refused.Linked());
  auto* field = Make<TTestEdit>(form, RECT{10, 10, 110, 31});
  TOvcCaretPair caret(field);
  field->HandleNeeded();
  const UINT blink = GetCaretBlinkTime();
  caret.InsCaret()->SetBlinkTime(static_cast<Word>(blink + 100));
  caret.SetPosition(20, 3);
  caret.Show();
  caret.Link();
  EXPECT_TRUE(caret.Linked());
  EXPECT_EQ(GetCaretWindow(), field->Handle());
  EXPECT_EQ(GetCaretBlinkTime(), blink + 100);
  POINT p;
  GetCaretPos(&p);
  EXPECT_EQ(p.x, 20);
  EXPECT_EQ(p.y, 3);
  caret.SetPosition(-1, 5);  // off: stays where it was
  GetCaretPos(&p);
  EXPECT_EQ(p.x, 20);
  EXPECT_EQ(caret.Position().x, OvcCaretOff);
  caret.Unlink();
  EXPECT_EQ(GetCaretBlinkTime(), blink);
  EXPECT_EQ(GetCaretWindow(), HWND(0));
}

// Borders start disabled with a 2-pixel black pen. A pen width of 0 fires no change, enabling one
// border fires one, and Assign copies each border's enabled flag.
TEST(OvcBorders, DefaultsChangesAndAssign) {
  TOvcBorders borders;
  Integer changes = 0;
  borders.OnChange = [&](TObject*) { ++changes; };
  EXPECT_FALSE(borders.AnyEnabled());
  EXPECT_EQ(borders.LeftBorder()->PenWidth(), 2);
  EXPECT_EQ(borders.LeftBorder()->PenColor(), clBlack);
  borders.LeftBorder()->SetPenWidth(0);
  EXPECT_EQ(changes, 0);
  borders.TopBorder()->SetEnabled(true);
  EXPECT_EQ(changes, 1);
  TOvcBorders copy;
  copy.Assign(&borders);
  EXPECT_TRUE(copy.TopBorder()->Enabled());
  EXPECT_FALSE(copy.LeftBorder()->Enabled());
}

// Any colour setter clears UseDefault, even when it sets the default value again, and turning
// UseDefault on restores both default colours. Each of the four setter calls fires one change.
TEST(OvcColors, UseDefaultFollowsSetters) {
  TOvcColors colors(clWindow, clWindowText);
  Integer changes = 0;
  colors.OnChange = [&](TObject*) { ++changes; };
  EXPECT_TRUE(colors.UseDefault());
  colors.SetTextColor(clRed);
  EXPECT_FALSE(colors.UseDefault());
  colors.SetTextColor(clWindowText);  // back to the default: UseDefault stays off
  EXPECT_FALSE(colors.UseDefault());
  colors.SetBackColor(clYellow);
  colors.SetUseDefault(true);
  EXPECT_EQ(colors.BackColor(), clWindow);
  EXPECT_EQ(colors.TextColor(), clWindowText);
  EXPECT_EQ(changes, 4);
}

// A new user data set has character sets that leave out character 0 (255 members for '8'), its own
// substitute character for each digit, and no case forcing. '9' is out of range and throws.
TEST(OvcUserData, StartsOpenWithOwnSubstitutes) {
  TOvcUserData data;
  EXPECT_FALSE(data.UserCharSet('1').test(0));
  EXPECT_TRUE(data.UserCharSet('1').test(255));
  EXPECT_EQ(data.UserCharSet('8').count(), 255u);
  EXPECT_EQ(static_cast<Byte>(data.SubstChar('1')), 241);
  EXPECT_EQ(static_cast<Byte>(data.SubstChar('8')), 248);
  EXPECT_EQ(data.ForceCase('3'), mcNoChange);
  EXPECT_THROW(data.SubstChar('9'), ERangeError);
}

}  // namespace
