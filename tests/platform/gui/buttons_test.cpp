/*
 * Exercises speed buttons, push buttons and bit buttons on shown forms through the ClassLibTest
 * fixture, driving them with synthetic mouse and keyboard input and then checking their state,
 * their events and the pixels they paint. Controls are built with Make, input goes through ClickAt
 * or the Input* calls, and Pump delivers the queued messages before anything is checked.
 * Table-driven tests build a fresh form for each case and delete it at the end, so no state
 * carries from one case into the next. Pixels and TRecordingSpeedButton let the hover tests
 * compare how a button looks, and the order of its enter and leave messages, before and after each
 * move.
 */
#include "platform/gui/buttons.h"

#include <functional>
#include <string>
#include <vector>

#include "platform/ws/input.h"
#include "tests/platform/gui/classlibtest.h"

namespace {

// Adds nothing to the fixture; the tests below share its headless setup, clock and helpers.
class ButtonsTest : public ClassLibTest {};

// Three buttons of one group, one of another group and a lone one.
struct TToolbar {
  TSpeedButton* a;
  TSpeedButton* b;
  TSpeedButton* c;
  TSpeedButton* other;
  TSpeedButton* plain;
  std::string clicks;
};

// Each case clicks buttons by letter ('a', 'b', 'c' in group 1, 'o' in group 2, 'p' with no group)
// and compares the buttons left down, collected in the fixed order a, b, c, o, p; so b and o down
// reads "bo".
TEST_F(ButtonsTest, SpeedButtonGroup) {
  struct TCase {
    const char* name;
    bool allowAllUp;
    std::vector<char> clicks;  // buttons clicked by mouse, in order
    std::string down;          // buttons down afterwards
  };
  const TCase cases[] = {
      {"one button goes down", false, {'a'}, "a"},
      {"the next one takes over", false, {'a', 'b'}, "b"},
      {"clicking the down one keeps it down", false, {'a', 'a'}, "a"},
      {"all up allowed", true, {'a', 'a'}, ""},
      {"all up allowed, then another", true, {'a', 'a', 'c'}, "c"},
      {"another group is untouched", false, {'o', 'a', 'b'}, "bo"},
      {"a plain button never stays down", false, {'p', 'p'}, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    TToolbar t;
    t.a = Make<TSpeedButton>(f, RECT{0, 0, 23, 22});
    t.b = Make<TSpeedButton>(f, RECT{25, 0, 48, 22});
    t.c = Make<TSpeedButton>(f, RECT{50, 0, 73, 22});
    t.other = Make<TSpeedButton>(f, RECT{80, 0, 103, 22});
    t.plain = Make<TSpeedButton>(f, RECT{110, 0, 133, 22});
    // a, b and c share group index 1, other gets 2, and plain is never given one.
    for (TSpeedButton* s : {t.a, t.b, t.c}) s->SetGroupIndex(1);
    t.other->SetGroupIndex(2);
    t.a->SetAllowAllUp(c.allowAllUp);  // shared by the whole group
    // Reading the flag back through c shows that setting it on a reached the other members of
    // group 1.
    EXPECT_EQ(t.c->AllowAllUp(), c.allowAllUp);
    std::string clicked;
    t.a->OnClick = [&](TObject*) { clicked += 'a'; };
    t.b->OnClick = [&](TObject*) { clicked += 'b'; };
    t.c->OnClick = [&](TObject*) { clicked += 'c'; };
    t.other->OnClick = [&](TObject*) { clicked += 'o'; };
    t.plain->OnClick = [&](TObject*) { clicked += 'p'; };
    for (char k : c.clicks) {
      // Any letter other than a, b, c or o falls through to plain.
      TSpeedButton* s = k == 'a' ? t.a : k == 'b' ? t.b : k == 'c' ? t.c : k == 'o' ? t.other : t.plain;
      // (5,5) lies inside every 23x22 button, so each click lands on the button it names.
      ClickAt(s, POINT{5, 5});
    }
    // Clicks on a button that is already down, or on a plain one, still fire OnClick, so the log
    // must equal the click sequence exactly.
    EXPECT_EQ(clicked, std::string(c.clicks.begin(), c.clicks.end())) << "every click is told";
    std::string down;
    if (t.a->Down()) down += 'a';
    if (t.b->Down()) down += 'b';
    if (t.c->Down()) down += 'c';
    if (t.other->Down()) down += 'o';
    if (t.plain->Down()) down += 'p';
    EXPECT_EQ(down, c.down);
    // Deleting the form frees its buttons; Pump then drains messages left for the destroyed
    // windows before the next case builds a new form.
    delete f;
    Pump();
  }
}

TEST_F(ButtonsTest, SpeedButtonDownInCodeAndMouseLeaving) {
  TForm* f = ShownForm();
  auto* bold = Make<TSpeedButton>(f, RECT{0, 0, 23, 22});
  auto* italic = Make<TSpeedButton>(f, RECT{25, 0, 48, 22});
  bold->SetGroupIndex(1);
  bold->SetAllowAllUp(true);
  italic->SetGroupIndex(2);
  italic->SetAllowAllUp(true);
  int clicks = 0;
  bold->OnClick = [&](TObject*) { ++clicks; };
  bold->SetDown(true);
  italic->SetDown(true);
  EXPECT_TRUE(bold->Down());
  EXPECT_TRUE(italic->Down()) << "groups of their own are independent";
  EXPECT_EQ(clicks, 0) << "setting Down in code is no click";
  bold->SetDown(false);
  EXPECT_FALSE(bold->Down());
  // Pressed, then released outside: no click, no change.
  POINT inside = f->ScreenToClient(bold->ClientToScreen(POINT{5, 5}));
  POINT outside{150, 100};
  InputMouseButton(f->Handle(), inside, 0, true);
  Pump();
  // Moving off while the button is still held clears Pressed, so the release outside is no click
  // and Down stays false.
  EXPECT_TRUE(bold->Pressed());
  InputMouseMove(f->Handle(), outside);
  Pump();
  EXPECT_FALSE(bold->Pressed());
  InputMouseButton(f->Handle(), outside, 0, false);
  Pump();
  EXPECT_EQ(clicks, 0);
  EXPECT_FALSE(bold->Down());
  // A button without a group cannot be put down.
  auto* plain = Make<TSpeedButton>(f, RECT{50, 0, 73, 22});
  // plain never got a group index, so SetDown(true) leaves it up.
  plain->SetDown(true);
  EXPECT_FALSE(plain->Down());
  // Its accelerator clicks it.
  plain->SetCaption("&B");
  int plainClicks = 0;
  plain->OnClick = [&](TObject*) { ++plainClicks; };
  // Alt is held around the B key, whose key-down carries the character 'b', matching the &
  // accelerator in the caption "&B".
  InputKey(VK_MENU, true);
  InputKey('B', true, 'b');
  InputKey('B', false);
  InputKey(VK_MENU, false);
  Pump();
  EXPECT_EQ(plainClicks, 1);
}

TEST_F(ButtonsTest, EveryQuickClickIsAClick) {
  // Three quick clicks in one place: the window system makes the second one
  // a double click, which a button takes as a press like any other.
  struct TCase {
    const char* name;
    // Builds the button under test on the given form, so one loop body serves all three kinds.
    std::function<TControl*(TForm*)> make;
  };
  const TCase cases[] = {
      {"push button", [](TForm* f) { return Make<TButton>(f, RECT{10, 10, 85, 35}); }},
      {"bit button", [](TForm* f) { return Make<TBitBtn>(f, RECT{10, 10, 85, 35}); }},
      {"speed button", [](TForm* f) { return Make<TSpeedButton>(f, RECT{10, 10, 85, 35}); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    TControl* button = c.make(f);
    Pump();
    int clicks = 0, doubles = 0;
    button->OnClick = [&](TObject*) { ++clicks; };
    // Counts WM_LBUTTONDBLCLK as the application sees it; the handled flag is left alone, so the
    // message still reaches the button.
    Application->OnMessage = [&](MSG& m, bool&) { doubles += m.message == WM_LBUTTONDBLCLK; };
    for (int i = 0; i < 3; ++i) {
      // Only 50 apart on the manual clock, the clicks fall close enough in time and place for the
      // window system to make the second a double click, the one counted in doubles.
      clock_.Advance(50);
      ClickAt(button, POINT{5, 5});
    }
    // Cleared before clicks and doubles, captured by reference, go out of scope at the end of the
    // iteration.
    Application->OnMessage = nullptr;
    EXPECT_EQ(doubles, 1);
    EXPECT_EQ(clicks, 3);
    delete f;
  }
}

TEST_F(ButtonsTest, BitBtnKindsAndGlyph) {
  TForm* f = ShownForm();
  auto* ok = Make<TBitBtn>(f, RECT{10, 10, 85, 35});
  ok->SetKind(bkOK);
  EXPECT_EQ(ok->Caption(), "OK");
  EXPECT_EQ(ok->ModalResult(), mrOk);
  EXPECT_TRUE(ok->Default());
  auto* cancel = Make<TBitBtn>(f, RECT{100, 10, 175, 35});
  cancel->SetKind(bkCancel);
  EXPECT_EQ(cancel->ModalResult(), mrCancel);
  EXPECT_TRUE(cancel->Cancel());
  auto* help = Make<TBitBtn>(f, RECT{190, 10, 265, 35});
  help->SetKind(bkHelp);
  EXPECT_EQ(help->Caption(), "&Help");
  EXPECT_EQ(help->ModalResult(), mrNone);
  // Escape with focus on the cancel button clicks it, and that click writes mrCancel into the
  // form's ModalResult.
  cancel->SetFocus();
  Pump();
  Key(VK_ESCAPE);
  EXPECT_EQ(f->ModalResult(), mrCancel);

  // A glyph is drawn with its bottom-left colour left out.
  auto* glyphBtn = Make<TBitBtn>(f, RECT{10, 50, 60, 90});
  // A 16x16 bitmap, fuchsia all over with a red square from 4 to 12; its bottom-left pixel is
  // fuchsia, so fuchsia is the colour left out when the glyph is drawn.
  TBitmap g;
  g.SetSize(16, 16);
  g.Canvas()->Brush()->SetColor(clFuchsia);
  g.Canvas()->FillRect(RECT{0, 0, 16, 16});
  g.Canvas()->Brush()->SetColor(clRed);
  g.Canvas()->FillRect(RECT{4, 4, 12, 12});
  glyphBtn->SetGlyph(&g);
  EXPECT_EQ(glyphBtn->NumGlyphs(), 1);
  f->Repaint();
  Pump();
  // No caption: the glyph is centred, 17..33 across and 12..28 down.
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{10 + 25, 50 + 20}), ColorToRGB(clRed));
  // (18,13) is glyph pixel (1,1), fuchsia in the bitmap, so the button face shows through there.
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{10 + 18, 50 + 13}), ColorToRGB(clBtnFace));
}

TEST_F(ButtonsTest, BitBtnCloseKindClosesTheForm) {
  TForm* f = ShownForm();
  auto* close = Make<TBitBtn>(f, RECT{10, 10, 85, 35});
  // With bkClose a click still fires OnClick once, and the form is no longer visible afterwards.
  close->SetKind(bkClose);
  int clicks = 0;
  close->OnClick = [&](TObject*) { ++clicks; };
  ClickAt(close, POINT{10, 10});
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(f->Visible());
}

// A speed button that writes "+id"/"-id" as the mouse enters and leaves it.
class TRecordingSpeedButton : public TSpeedButton {
 public:
  using TSpeedButton::TSpeedButton;
  // Null by default, so the button records nothing until a test points it at a string.
  std::string* log = nullptr;
  char id = '?';
  void WndProc(TMessage& m) override {
    if (log && m.Msg == CM_MOUSEENTER) *log += std::string("+") + id;
    if (log && m.Msg == CM_MOUSELEAVE) *log += std::string("-") + id;
    // Every message is passed on after recording, so the button's own hover handling still runs.
    TSpeedButton::WndProc(m);
  }
};

// The pixels of `c` as its form shows them.
std::vector<COLORREF> Pixels(TControl* c) {
  // Pixels are read from the top-level window, so the control's origin is mapped into that
  // window's client coordinates first.
  TWinControl* top = c->TopParent();
  POINT o = top->ScreenToClient(c->ClientToScreen(POINT{0, 0}));
  std::vector<COLORREF> out;
  // Row by row, so two results compare equal only if every pixel matches at the same position.
  for (Integer y = 0; y < c->Height(); ++y)
    for (Integer x = 0; x < c->Width(); ++x)
      out.push_back(GetWindowPixel(top->Handle(), POINT{o.x + x, o.y + y}));
  return out;
}

TEST_F(ButtonsTest, FlatSpeedButtonsLightUpUnderTheMouse) {
  struct TCase {
    const char* name;
    bool flat;
    bool enabled;
    bool changesWhileHovered;
  };
  const TCase cases[] = {
      {"flat: a raised edge while hovered", true, true, true},
      {"flat but disabled: stays flat", true, false, false},
      {"not flat: always raised", false, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    // The second form sits at x=500, clear of f, so the last step has another window to move into.
    TForm* other = ShownForm(100, 100);
    other->SetBounds(500, 100, 100, 100);
    std::string log;
    auto* a = Make<TRecordingSpeedButton>(f, RECT{10, 10, 33, 32});
    auto* b = Make<TRecordingSpeedButton>(f, RECT{40, 10, 63, 32});
    a->id = 'a';
    b->id = 'b';
    for (TRecordingSpeedButton* s : {a, b}) {
      s->log = &log;
      s->SetFlat(c.flat);
      s->SetEnabled(c.enabled);
    }
    Pump();
    const std::vector<COLORREF> aIdle = Pixels(a), bIdle = Pixels(b);

    // (15,15) lies within a (10..33 across) and (45,15) within b (40..63).
    InputMouseMove(f->Handle(), POINT{15, 15});
    Pump();
    EXPECT_EQ(log, "+a");
    EXPECT_TRUE(a->MouseInControl());
    // Only an enabled flat button changes its look while hovered; in the other two cases the
    // pixels must stay the same.
    EXPECT_EQ(Pixels(a) != aIdle, c.changesWhileHovered);
    const std::vector<COLORREF> aHovered = Pixels(a);

    // From one button straight onto the next: the first is left first.
    InputMouseMove(f->Handle(), POINT{45, 15});
    Pump();
    EXPECT_EQ(log, "+a-a+b");
    EXPECT_FALSE(a->MouseInControl());
    EXPECT_TRUE(b->MouseInControl());
    EXPECT_EQ(Pixels(a), aIdle) << "back to its look before";
    EXPECT_EQ(Pixels(b) != bIdle, c.changesWhileHovered);
    // Both buttons have the same size and settings, so b hovered must match a hovered pixel for
    // pixel.
    EXPECT_EQ(Pixels(b), aHovered) << "both buttons look alike";

    // Leaving the form's window for another window leaves the button.
    InputMouseMove(other->Handle(), POINT{50, 50});
    Pump();
    EXPECT_EQ(log, "+a-a+b-b");
    EXPECT_FALSE(b->MouseInControl());
    EXPECT_EQ(Pixels(b), bIdle);
    // other is deleted before f, and Pump drains both before the next case.
    delete other;
    delete f;
    Pump();
  }
}

TEST_F(ButtonsTest, FlatSpeedButtonPressedAndDraggedOff) {
  TForm* f = ShownForm();
  auto* a = Make<TSpeedButton>(f, RECT{10, 10, 33, 32});
  auto* b = Make<TSpeedButton>(f, RECT{40, 10, 63, 32});
  a->SetFlat(true);
  b->SetFlat(true);
  Pump();
  // a and b are the same size, both flat and neither hovered, so b's idle pixels also serve as a's
  // idle look.
  const std::vector<COLORREF> idle = Pixels(b);
  int clicks = 0;
  a->OnClick = [&](TObject*) { ++clicks; };
  InputMouseMove(f->Handle(), POINT{15, 15});
  InputMouseButton(f->Handle(), POINT{15, 15}, 0, true);
  Pump();
  EXPECT_TRUE(a->Pressed());
  // While a holds the mouse, b does not light up under it.
  InputMouseMove(f->Handle(), POINT{45, 15});
  Pump();
  EXPECT_FALSE(a->Pressed());
  EXPECT_FALSE(a->MouseInControl());
  EXPECT_FALSE(b->MouseInControl());
  EXPECT_EQ(Pixels(b), idle);
  EXPECT_EQ(Pixels(a), idle) << "neither pressed nor hovered: flat again";
  // Released over b: no click, and b is the one under the mouse now.
  InputMouseButton(f->Handle(), POINT{45, 15}, 0, false);
  Pump();
  EXPECT_EQ(clicks, 0);
  EXPECT_TRUE(b->MouseInControl());
  EXPECT_NE(Pixels(b), idle);
  // Onto the form's frame: left.
  InputMouseMove(f->Handle(), POINT{-2, -2});
  Pump();
  EXPECT_FALSE(b->MouseInControl());
  EXPECT_EQ(Pixels(b), idle);
}

}  // namespace
