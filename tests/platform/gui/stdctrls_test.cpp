/*
 * Drives the standard controls through the headless input layer of ClassLibTest. Each test builds
 * a shown form, adds controls with Make, feeds synthetic key and mouse events, and calls Pump to
 * deliver them. It then checks focus, text, selection, fired events, list geometry and painted
 * pixels. Table-driven tests build and delete a fresh form for each case, pumping after the delete
 * so no state carries into the next case. clock_.Advance separates clicks that must not be paired
 * as a double click.
 */
#include "platform/gui/stdctrls.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/gui/clipbrd.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/graphics.h"
#include "platform/ws/input.h"
#include "platform/ws/scrollbar.h"
#include "tests/platform/gui/classlibtest.h"

namespace {

class StdCtrlsTest : public ClassLibTest {
 protected:
  // Holds Alt (VK_MENU) around one key press, sending the character with the key-down, then pumps
  // so the accelerator is handled before the caller checks.
  static void AltKey(Word vk, Byte ch) {
    InputKey(VK_MENU, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    InputKey(VK_MENU, false);
    Pump();
  }
  // Same shape as AltKey with Control held, for the Ctrl+letter editing shortcuts.
  static void CtrlKey(Word vk, Byte ch) {
    InputKey(VK_CONTROL, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    InputKey(VK_CONTROL, false);
    Pump();
  }
  static void Type(const std::string& s) {
    for (char c : s) {
      Byte ch = static_cast<Byte>(c);
      // A lower-case letter maps to its upper-case virtual key while the character keeps its case;
      // any other character uses its byte as the key code.
      Word vk = (c >= 'a' && c <= 'z') ? static_cast<Word>(c - 'a' + 'A') : static_cast<Word>(ch);
      HeadlessKeyPress(vk, ch);
    }
    Pump();
  }
};

// ---- labels -------------------------------------------------------------------------

TEST_F(StdCtrlsTest, LabelAcceleratorFocusesItsControl) {
  struct TCase {
    const char* name;
    const char* caption;
    bool showAccel;
    bool targetEnabled;
    Word vk;
    Byte ch;
    bool alt;
    bool movesFocus;
  };
  // Focus starts on first. movesFocus is true only when an Alt key matches the single-& letter of
  // a shown caption and the target is enabled.
  const TCase cases[] = {
      {"Alt+letter", "&Name", true, true, 'N', 'n', true, true},
      {"letter in the middle", "Your na&me", true, true, 'M', 'm', true, true},
      {"another letter", "&Name", true, true, 'X', 'x', true, false},
      {"a doubled ampersand is no accelerator", "A&&B", true, true, 'B', 'b', true, false},
      {"accelerators switched off", "&Name", false, true, 'N', 'n', true, false},
      {"disabled target", "&Name", true, false, 'N', 'n', true, false},
      // The focused edit wants its characters: a plain letter is typed.
      {"plain letter in an edit", "&Name", true, true, 'N', 'n', false, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    auto* first = Make<TEdit>(f, RECT{10, 10, 110, 31});
    auto* label = Make<TLabel>(f, RECT{10, 40, 60, 55});
    auto* target = Make<TEdit>(f, RECT{70, 40, 170, 61});
    label->SetCaption(c.caption);
    label->SetShowAccelChar(c.showAccel);
    label->SetFocusControl(target);
    target->SetEnabled(c.targetEnabled);
    first->SetFocus();
    Pump();
    ASSERT_TRUE(first->Focused());
    if (c.alt)
      AltKey(c.vk, c.ch);
    else
      Key(c.vk, c.ch);
    // Focus either moves to target or stays on first; no other outcome passes.
    EXPECT_EQ(target->Focused(), c.movesFocus);
    EXPECT_EQ(first->Focused(), !c.movesFocus);
    // Deleting the form and pumping lets queued messages finish before the next case builds its
    // own form.
    delete f;
    Pump();
  }
}

TEST_F(StdCtrlsTest, LabelAutoSizeFollowsTextAndDropsItsFocusControl) {
  TForm* f = ShownForm();
  auto* label = Make<TLabel>(f, RECT{10, 10, 20, 20});
  label->SetCaption("Short");
  // The label starts 10 wide, and AutoSize, on at this point, has grown it to fit the caption.
  Integer shortWidth = label->Width();
  EXPECT_GT(shortWidth, 10);
  EXPECT_GT(label->Height(), 5);
  label->SetCaption("A much longer caption");
  EXPECT_GT(label->Width(), shortWidth);
  // Word wrap keeps the width and grows the height.
  label->SetWordWrap(true);
  // With wrapping on, the width of 40 is kept as the limit, so a longer caption wraps into more
  // lines instead.
  label->SetWidth(40);
  Integer oneLine = label->Height();
  label->SetCaption("A much longer caption that wraps");
  EXPECT_EQ(label->Width(), 40);
  EXPECT_GT(label->Height(), oneLine);
  // Without AutoSize nothing moves.
  label->SetAutoSize(false);
  label->SetBounds(10, 10, 30, 12);
  label->SetCaption("x");
  EXPECT_EQ(label->Width(), 30);
  EXPECT_EQ(label->Height(), 12);
  // The focus control going leaves no dangling reference behind.
  auto* edit = Make<TEdit>(f, RECT{10, 40, 100, 61});
  label->SetFocusControl(edit);
  delete edit;
  // Deleting the edit must clear the label's FocusControl.
  EXPECT_EQ(label->FocusControl(), nullptr);
  label->SetCaption("&Go");
  AltKey('G', 'g');  // nothing to focus, nothing breaks
}

// ---- buttons ------------------------------------------------------------------------

TEST_F(StdCtrlsTest, ButtonKeysAndModalResult) {
  struct TCase {
    const char* name;
    std::vector<Word> keys;  // after the edit has the focus
    int okClicks;
    int cancelClicks;
    TModalResult result;
  };
  // Keys start with the edit focused. The tab order is edit, OK, Cancel, so one Tab reaches OK and
  // two reach Cancel.
  const TCase cases[] = {
      {"Enter clicks the default button", {VK_RETURN}, 1, 0, mrOk},
      {"Escape clicks the cancel button", {VK_ESCAPE}, 0, 1, mrCancel},
      {"Space on the focused button", {VK_TAB, VK_SPACE}, 1, 0, mrOk},
      {"Enter on the focused cancel button", {VK_TAB, VK_TAB, VK_RETURN}, 0, 1, mrCancel},
      {"other keys do nothing", {VK_TAB, 'A'}, 0, 0, mrNone},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    auto* edit = Make<TEdit>(f, RECT{10, 10, 110, 31});
    auto* ok = Make<TButton>(f, RECT{10, 60, 85, 85});
    auto* cancel = Make<TButton>(f, RECT{100, 60, 175, 85});
    ok->SetCaption("OK");
    ok->SetDefault(true);
    ok->SetModalResult(mrOk);
    cancel->SetCaption("Cancel");
    cancel->SetCancel(true);
    cancel->SetModalResult(mrCancel);
    int okClicks = 0, cancelClicks = 0;
    ok->OnClick = [&](TObject*) { ++okClicks; };
    cancel->OnClick = [&](TObject*) { ++cancelClicks; };
    edit->SetFocus();
    Pump();
    // Space and 'A' carry their characters; the other keys send none.
    for (Word k : c.keys) Key(k, k == VK_SPACE ? ' ' : (k == 'A' ? 'a' : 0));
    EXPECT_EQ(okClicks, c.okClicks);
    EXPECT_EQ(cancelClicks, c.cancelClicks);
    // A button's click sets the form's ModalResult to its own; mrNone shows that no button ran.
    EXPECT_EQ(f->ModalResult(), c.result);
    delete f;
    Pump();
  }
}

TEST_F(StdCtrlsTest, ButtonMouseClickAndAccelerator) {
  TForm* f = ShownForm();
  auto* edit = Make<TEdit>(f, RECT{10, 10, 110, 31});
  auto* b = Make<TButton>(f, RECT{10, 60, 85, 85});
  b->SetCaption("&Open");
  int clicks = 0;
  b->OnClick = [&](TObject*) { ++clicks; };
  edit->SetFocus();
  Pump();
  AltKey('O', 'o');
  EXPECT_EQ(clicks, 1);
  // A mouse click also clicks the button and moves focus to it; Pressed is false again after the
  // release.
  ClickAt(b, POINT{10, 10});
  EXPECT_EQ(clicks, 2);
  EXPECT_TRUE(b->Focused());
  EXPECT_FALSE(b->Pressed());
  // Pressed, dragged off and released outside: no click.
  POINT inside = f->ScreenToClient(b->ClientToScreen(POINT{10, 10}));
  POINT outside = f->ScreenToClient(b->ClientToScreen(POINT{200, 10}));
  InputMouseButton(f->Handle(), inside, 0, true);
  Pump();
  EXPECT_TRUE(b->Pressed());
  InputMouseMove(f->Handle(), outside);
  Pump();
  // Moving off the button while the mouse button is held shows the button unpressed.
  EXPECT_FALSE(b->Pressed());
  InputMouseButton(f->Handle(), outside, 0, false);
  Pump();
  EXPECT_EQ(clicks, 2);
  // A disabled button takes no accelerator.
  b->SetEnabled(false);
  AltKey('O', 'o');
  EXPECT_EQ(clicks, 2);
}

TEST_F(StdCtrlsTest, AButtonRunsItsActionAndLetsGoWhenItsDragStarts) {
  TForm* f = ShownForm();
  auto* action = new TCustomAction(f);
  action->SetCaption("&Save");
  int runs = 0;
  action->OnExecute = [&](TObject*) { ++runs; };
  auto* b = Make<TButton>(f, RECT{10, 60, 85, 85});
  b->SetAction(action);
  // The button takes its caption, accelerator included, from the action.
  EXPECT_EQ(b->Caption(), "&Save");
  AltKey('S', 's');
  EXPECT_EQ(runs, 1);
  ClickAt(b, POINT{10, 10});
  EXPECT_EQ(runs, 2);
  // Dragged by the mouse: the button shows unpressed and does not click.
  b->SetDragMode(dmAutomatic);
  // Advancing the clock keeps this press from pairing with the previous click as a double click.
  clock_.Advance(1000);
  POINT inside = f->ScreenToClient(b->ClientToScreen(POINT{10, 10}));
  InputMouseButton(f->Handle(), inside, 0, true);
  Pump();
  EXPECT_TRUE(b->Pressed());
  // With dmAutomatic, a 10-pixel move starts a drag, which drops the pressed look; the release
  // then ends the drag without running the action.
  InputMouseMove(f->Handle(), POINT{inside.x + 10, inside.y});
  Pump();
  EXPECT_TRUE(b->Dragging());
  EXPECT_FALSE(b->Pressed());
  InputMouseButton(f->Handle(), POINT{inside.x + 10, inside.y}, 0, false);
  Pump();
  EXPECT_FALSE(b->Dragging());
  EXPECT_EQ(runs, 2);
}

// ---- check boxes and radio buttons --------------------------------------------------

TEST_F(StdCtrlsTest, CheckBoxToggles) {
  TForm* f = ShownForm();
  auto* cb = Make<TCheckBox>(f, RECT{10, 10, 110, 27});
  cb->SetCaption("&Sound");
  int clicks = 0;
  cb->OnClick = [&](TObject*) { ++clicks; };
  auto* edit = Make<TEdit>(f, RECT{10, 40, 110, 61});

  cb->SetFocus();
  Pump();
  Key(VK_SPACE, ' ');
  EXPECT_TRUE(cb->Checked());
  Key(VK_SPACE, ' ');
  EXPECT_FALSE(cb->Checked());
  // Each Space toggles the box and fires OnClick once.
  EXPECT_EQ(clicks, 2);

  ClickAt(cb, POINT{5, 8});
  EXPECT_TRUE(cb->Checked());
  EXPECT_EQ(clicks, 3);

  // The accelerator focuses and toggles.
  edit->SetFocus();
  Pump();
  AltKey('S', 's');
  EXPECT_TRUE(cb->Focused());
  // From checked, the accelerator toggles to unchecked, the fourth click.
  EXPECT_FALSE(cb->Checked());
  EXPECT_EQ(clicks, 4);

  // Setting the state in code tells OnClick only when it changes.
  cb->SetChecked(true);
  cb->SetChecked(true);
  // Only the first of the two calls changes the state, so clicks rises by one.
  EXPECT_EQ(clicks, 5);

  // AllowGrayed cycles through three states.
  cb->SetChecked(false);
  cb->SetAllowGrayed(true);
  // With AllowGrayed, Space cycles unchecked, grayed, checked, then back to unchecked.
  Key(VK_SPACE, ' ');
  EXPECT_EQ(cb->State(), cbGrayed);
  Key(VK_SPACE, ' ');
  EXPECT_EQ(cb->State(), cbChecked);
  Key(VK_SPACE, ' ');
  EXPECT_EQ(cb->State(), cbUnchecked);
}

TEST_F(StdCtrlsTest, RadioButtonsAreExclusiveWithinTheirParent) {
  TForm* f = ShownForm(400, 300);
  auto* a = Make<TRadioButton>(f, RECT{10, 10, 110, 27});
  auto* b = Make<TRadioButton>(f, RECT{10, 30, 110, 47});
  auto* c = Make<TRadioButton>(f, RECT{10, 50, 110, 67});
  auto* group = Make<TGroupBox>(f, RECT{150, 10, 350, 110});
  // x and y sit in the group box, a different parent, so they form their own group.
  auto* x = Make<TRadioButton>(group, RECT{10, 20, 110, 37});
  auto* y = Make<TRadioButton>(group, RECT{10, 40, 110, 57});
  a->SetCaption("A");
  b->SetCaption("B");
  c->SetCaption("C");
  x->SetCaption("X");
  y->SetCaption("Y");

  a->SetChecked(true);
  x->SetChecked(true);
  ClickAt(b, POINT{5, 8});
  EXPECT_FALSE(a->Checked());
  EXPECT_TRUE(b->Checked());
  EXPECT_FALSE(c->Checked());
  EXPECT_TRUE(x->Checked()) << "another parent is another group";

  // Clicking the checked one leaves it checked.
  ClickAt(b, POINT{5, 8});
  EXPECT_TRUE(b->Checked());

  // Arrows move the focus and the check within the group, wrapping round.
  Key(VK_DOWN);
  EXPECT_TRUE(c->Focused());
  EXPECT_TRUE(c->Checked());
  EXPECT_FALSE(b->Checked());
  Key(VK_DOWN);
  EXPECT_TRUE(a->Focused());
  EXPECT_TRUE(a->Checked());
  // Up from a wraps round to c; x in the other group is untouched.
  Key(VK_UP);
  EXPECT_TRUE(c->Checked());
  EXPECT_TRUE(x->Checked());

  // Checking y clears only x, its sibling in the group box.
  y->SetChecked(true);
  EXPECT_FALSE(x->Checked());
  EXPECT_TRUE(c->Checked());
}

TEST_F(StdCtrlsTest, GroupBoxAcceleratorFocusesItsFirstControlAndHoldsItsChildren) {
  TForm* f = ShownForm(400, 300);
  auto* outside = Make<TEdit>(f, RECT{10, 10, 110, 31});
  auto* group = Make<TGroupBox>(f, RECT{10, 50, 210, 150});
  group->SetCaption("&Options");
  auto* inside = Make<TCheckBox>(group, RECT{10, 20, 110, 37});
  auto* filler = Make<TPanel>(group, RECT{0, 0, 10, 10});
  // alClient fills the group's client area; a Top above 2 shows that the caption strip is kept out
  // of it.
  filler->SetAlign(alClient);
  EXPECT_GT(filler->Top(), 2) << "aligned children stay below the caption";
  outside->SetFocus();
  Pump();
  AltKey('O', 'o');
  // The accelerator moves the focus to the group's first child that can take it, the check box,
  // without toggling it.
  EXPECT_TRUE(inside->Focused());
  EXPECT_FALSE(inside->Checked()) << "the group's accelerator only focuses";
}

// ---- edit ---------------------------------------------------------------------------

TEST_F(StdCtrlsTest, EditTypingSelectionAndLimits) {
  TForm* f = ShownForm();
  auto* e = Make<TEdit>(f, RECT{10, 10, 210, 31});
  int changes = 0;
  e->OnChange = [&](TObject*) { ++changes; };
  e->SetFocus();
  Pump();

  Type("hello");
  EXPECT_EQ(e->Text(), "hello");
  EXPECT_EQ(e->SelStart(), 5);
  // OnChange fires once per typed character.
  EXPECT_EQ(changes, 5);
  // VK_BACK carries character 8.
  Key(VK_BACK, 8);
  EXPECT_EQ(e->Text(), "hell");
  Key(VK_HOME);
  Key(VK_DELETE);
  EXPECT_EQ(e->Text(), "ell");

  // Shift+arrows select; typing replaces the selection.
  Key(VK_END);
  // End puts the caret at 3 in "ell"; two Shift+Left select from 1 to 3.
  ShiftKey(VK_LEFT);
  ShiftKey(VK_LEFT);
  EXPECT_EQ(e->SelStart(), 1);
  EXPECT_EQ(e->SelLength(), 2);
  EXPECT_EQ(e->SelText(), "ll");
  Type("x");
  EXPECT_EQ(e->Text(), "ex");
  // Backspace removes a selection, not a character more.
  e->SetSelStart(0);
  e->SetSelLength(2);
  Key(VK_BACK, 8);
  EXPECT_EQ(e->Text(), "");

  // MaxLength stops typing but not code.
  e->SetMaxLength(3);
  // Only three of the four characters fit.
  Type("abcd");
  EXPECT_EQ(e->Text(), "abc");
  e->SetText("longer text");
  EXPECT_EQ(e->Text(), "longer text");
  // SetText also puts the caret at 0.
  EXPECT_EQ(e->SelStart(), 0);

  // ReadOnly keeps the text, and the caret still moves.
  e->SetReadOnly(true);
  Key(VK_END);
  Type("z");
  Key(VK_BACK, 8);
  EXPECT_EQ(e->Text(), "longer text");
  // End moved the caret to 11, the length of "longer text", even though typing and Backspace
  // changed nothing.
  EXPECT_EQ(e->SelStart(), 11);
}

TEST_F(StdCtrlsTest, EditPasswordAndClipboard) {
  TForm* f = ShownForm();
  auto* e = Make<TEdit>(f, RECT{10, 10, 210, 31});
  e->SetFocus();
  Pump();
  Type("secret");
  e->SetPasswordChar('*');
  EXPECT_EQ(e->Text(), "secret");
  // DisplayText shows one password character per character while Text keeps the real value.
  EXPECT_EQ(e->DisplayText(), "******");

  // A password is never copied out.
  Clipboard().SetAsText("before");
  e->SelectAll();
  CtrlKey('C', 'c');
  // Cut on a password edit must neither copy nor delete anything.
  CtrlKey('X', 'x');
  EXPECT_EQ(Clipboard().AsText(), "before");
  EXPECT_EQ(e->Text(), "secret");

  e->SetPasswordChar(0);
  // Ctrl+A selects the whole text, wherever the caret is.
  e->SetSelStart(2);
  e->SetSelLength(0);
  CtrlKey('A', 'a');
  EXPECT_EQ(e->SelStart(), 0);
  EXPECT_EQ(e->SelLength(), 6);
  EXPECT_EQ(e->Text(), "secret");
  e->SetSelStart(0);
  e->SetSelLength(3);
  CtrlKey('C', 'c');
  EXPECT_EQ(Clipboard().AsText(), "sec");
  CtrlKey('X', 'x');
  // Cut removes the selected "sec", leaving "ret".
  EXPECT_EQ(e->Text(), "ret");
  Key(VK_END);
  // Pasting takes one line, and MaxLength cuts it.
  Clipboard().SetAsText("abc\r\nnext");
  CtrlKey('V', 'v');
  EXPECT_EQ(e->Text(), "retabc");
  e->SetMaxLength(7);
  CtrlKey('V', 'v');
  // MaxLength 7 leaves room for one of the three pasted characters: "retabc" plus "a".
  EXPECT_EQ(e->Text(), "retabca");
}

TEST_F(StdCtrlsTest, EditMouseSelectsAndAutoSelectOnTab) {
  TForm* f = ShownForm();
  auto* first = Make<TEdit>(f, RECT{10, 10, 210, 31});
  auto* e = Make<TEdit>(f, RECT{10, 40, 210, 61});
  e->SetText("one two");
  first->SetFocus();
  Pump();
  Key(VK_TAB);
  EXPECT_TRUE(e->Focused());
  EXPECT_EQ(e->SelLength(), 7) << "AutoSelect on entry by keyboard";
  // A click at the far right puts the caret at the end.
  ClickAt(e, POINT{190, 10});
  EXPECT_EQ(e->SelStart(), 7);
  EXPECT_EQ(e->SelLength(), 0);
  EXPECT_GT(e->CaretPoint().x, 10);
}

// A click finds the character under the mouse: the caret goes to the nearer
// edge of the character clicked, in a short text and (scrolled to its end)
// in one of 100,000 characters, where measuring every prefix took seconds.
TEST_F(StdCtrlsTest, EditClickFindsTheNearestCaretPosition) {
  TForm* f = ShownForm(400, 200);
  auto* e = Make<TEdit>(f, RECT{10, 40, 390, 61});
  e->SetText("iiWWmi.");
  e->SetFocus();
  Pump();
  Key(VK_HOME);
  // The caret's x at position 0 is the x where the text starts.
  Integer origin = e->CaretPoint().x;
  TBitmap probe;
  probe.SetSize(4, 4);
  // A bitmap canvas with the edit's font measures prefixes the same way the edit draws them.
  probe.Canvas()->Font()->Assign(e->Font());
  // edge(n) is the x of the caret boundary after n characters.
  auto edge = [&](size_t n) { return origin + probe.Canvas()->TextWidth(e->Text().substr(0, n)); };
  for (size_t i = 0; i < e->Text().size(); ++i) {
    Integer left = edge(i), right = edge(i + 1);
    struct {
      Integer x;
      size_t want;
    } clicks[] = {{left, i}, {right - 1, i + 1}, {(left + right) / 2 - 1, i}};
    for (const auto& c : clicks) {
      // Skips any point that falls outside the character, which can happen for very narrow
      // characters.
      if (c.x < left || c.x >= right) continue;
      clock_.Advance(1000);  // a single click each, not a double click
      ClickAt(e, POINT{c.x, 10});
      EXPECT_EQ(e->SelStart(), static_cast<Integer>(c.want)) << "character " << i << " x " << c.x;
    }
  }
  std::string big;
  // 100,000 characters cycling through the 5-character pattern. End scrolls to the end, so a click
  // at x=200 must land within the last 1000 characters and within one W width of the click.
  for (int i = 0; i < 100000; ++i) big.push_back("iWm x"[i % 5]);
  e->SetText(big);
  Key(VK_END);
  clock_.Advance(1000);
  ClickAt(e, POINT{200, 10});
  Integer at = e->SelStart();
  EXPECT_GT(at, 99000);
  EXPECT_LT(at, 100000);
  EXPECT_LE(std::abs(e->CaretPoint().x - 200), probe.Canvas()->TextWidth("W"));
}

// Selecting with the mouse offers the text as the display's selection (not a
// password's); a middle click pastes it where it was pressed.
TEST_F(StdCtrlsTest, EditSelectionIsOfferedAndMiddleClickPastesIt) {
  TForm* f = ShownForm(400, 200);
  auto* from = Make<TEdit>(f, RECT{10, 10, 390, 31});
  auto* to = Make<TEdit>(f, RECT{10, 40, 390, 61});
  auto* secret = Make<TEdit>(f, RECT{10, 70, 390, 91});
  from->SetText("copy me");
  to->SetText("ab");
  secret->SetText("hidden");
  secret->SetPasswordChar('*');
  Pump();
  // Drags across e with the left button from x0 to x1 in e's coordinates; advancing the clock
  // first keeps every press a single click.
  auto drag = [&](TEdit* e, Integer x0, Integer x1) {
    clock_.Advance(1000);
    POINT a = f->ScreenToClient(e->ClientToScreen(POINT{x0, 10}));
    POINT b = f->ScreenToClient(e->ClientToScreen(POINT{x1, 10}));
    InputMouseMove(f->Handle(), a);
    InputMouseButton(f->Handle(), a, 0, true);
    InputMouseMove(f->Handle(), b);
    InputMouseButton(f->Handle(), b, 0, false);
    Pump();
  };
  drag(from, 1, 300);
  std::string sel;
  // GetSelectionText reads the text most recently offered to the display as its selection.
  ASSERT_TRUE(GetSelectionText(&sel));
  EXPECT_EQ(sel, "copy me");
  drag(secret, 1, 300);
  ASSERT_TRUE(GetSelectionText(&sel));
  EXPECT_EQ(sel, "copy me") << "a password is never offered";
  // Middle click at the end of "ab".
  clock_.Advance(1000);
  POINT end = f->ScreenToClient(to->ClientToScreen(POINT{300, 10}));
  // Button 2 is the middle button; the paste goes at the press point, the end of "ab".
  InputMouseButton(f->Handle(), end, 2, true);
  InputMouseButton(f->Handle(), end, 2, false);
  Pump();
  EXPECT_EQ(to->Text(), "abcopy me");
  // A read-only edit ignores the middle-click paste.
  to->SetReadOnly(true);
  InputMouseButton(f->Handle(), end, 2, true);
  InputMouseButton(f->Handle(), end, 2, false);
  Pump();
  EXPECT_EQ(to->Text(), "abcopy me");
}

// ---- list box -----------------------------------------------------------------------

TEST_F(StdCtrlsTest, ListBoxFilledBeforeItIsShownHasItsScrollBar) {
  // The form is shown only after the items are added, so the list box gets its handle with all 30
  // items already in place.
  auto* f = new TForm(Application);
  f->SetBounds(100, 100, 300, 200);
  auto* lb = Make<TListBox>(f, RECT{10, 10, 150, 60});
  for (int i = 0; i < 30; ++i) lb->Items()->Add("item " + std::to_string(i));
  ASSERT_FALSE(lb->HandleAllocated());
  f->Show();
  Pump();
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE;
  ASSERT_TRUE(GetScrollInfo(lb->Handle(), SB_VERT, &si));
  // 30 items give a range of 0 to 29, and a page smaller than 30 means the bar is needed.
  EXPECT_EQ(si.nMax, 29);
  EXPECT_LT(si.nPage, 30u);
  RECT client;
  ASSERT_TRUE(GetClientRect(lb->Handle(), &client));
  // The vertical bar's width comes out of the client area.
  EXPECT_LE(client.Width(), lb->Width() - GetSystemMetrics(SM_CXVSCROLL)) << "the bar takes its room";
}

TEST_F(StdCtrlsTest, ListBoxArrowsAndLetters) {
  TForm* f = ShownForm();
  auto* lb = Make<TListBox>(f, RECT{10, 10, 150, 60});
  for (const char* s : {"Apple", "Banana", "Cherry", "Blueberry", "Date", "Elder", "Fig"})
    lb->Items()->Add(s);
  int clicks = 0;
  lb->OnClick = [&](TObject*) { ++clicks; };
  lb->SetFocus();
  Pump();
  // With nothing selected yet, the first Down selects item 0.
  Key(VK_DOWN);
  EXPECT_EQ(lb->ItemIndex(), 0);
  Key(VK_DOWN);
  EXPECT_EQ(lb->ItemIndex(), 1);
  Key(VK_END);
  EXPECT_EQ(lb->ItemIndex(), 6);
  EXPECT_GT(lb->TopIndex(), 0) << "the selection is scrolled into view";
  Key(VK_DOWN);
  EXPECT_EQ(lb->ItemIndex(), 6);
  // Letters cycle through the items starting with them: B finds Banana (1), then Blueberry (3).
  Key('B', 'b');
  EXPECT_EQ(lb->ItemIndex(), 1);
  Key('B', 'b');
  EXPECT_EQ(lb->ItemIndex(), 3);
  Key(VK_HOME);
  EXPECT_EQ(lb->ItemIndex(), 0);
  EXPECT_EQ(lb->TopIndex(), 0);
  // Six of the seven keys changed the index and each fired OnClick; the Down at the end left the
  // index at 6 and fired nothing.
  EXPECT_EQ(clicks, 6);
  // A click picks the item under the mouse.
  RECT r = lb->ItemRect(1);
  ClickAt(lb, POINT{r.left + 5, r.top + 2});
  EXPECT_EQ(lb->ItemIndex(), 1);
  EXPECT_EQ(clicks, 7);
  // A click on the selected item tells it again (not a double click).
  clock_.Advance(2000);
  ClickAt(lb, POINT{r.left + 5, r.top + 2});
  EXPECT_EQ(clicks, 8);
  // Deleting items keeps the index in range.
  lb->Items()->Clear();
  EXPECT_EQ(lb->ItemIndex(), -1);
}

// ---- combo box ----------------------------------------------------------------------

struct TComboLog {
  std::vector<std::string> events;
  // Records the combo events in order; each change entry carries the text at that moment, so a
  // case sees both that it changed and what it became.
  void Attach(TComboBox* cb) {
    cb->OnChange = [this, cb](TObject*) { events.push_back("change:" + cb->Text()); };
    cb->OnClick = [this](TObject*) { events.push_back("click"); };
    cb->OnDropDown = [this](TObject*) { events.push_back("dropdown"); };
    cb->OnCloseUp = [this](TObject*) { events.push_back("closeup"); };
  }
};

TEST_F(StdCtrlsTest, ComboBoxChoosesByKeyboard) {
  struct TCase {
    const char* name;
    TComboBoxStyle style;
    std::vector<std::pair<Word, bool>> keys;  // key, with Alt
    Integer index;
    std::vector<std::string> events;
  };
  // Items are Eight, Ten, Twelve, Fourteen, with Ten (1) selected first. When closed, Down moves
  // and reports at once. When the list is open, Down only highlights, and Enter commits with one
  // change and click before closeup, while Escape keeps the index and fires no change. A letter
  // goes to the next item starting with it, wrapping from Twelve back to Ten.
  const TCase cases[] = {
      {"Down selects the next item at once", csDropDownList, {{VK_DOWN, false}, {VK_DOWN, false}}, 3,
       {"change:Twelve", "click", "change:Fourteen", "click"}},
      {"Alt+Down, Down, Enter", csDropDownList,
       {{VK_DOWN, true}, {VK_DOWN, false}, {VK_DOWN, false}, {VK_RETURN, false}}, 3,
       {"dropdown", "change:Fourteen", "click", "closeup"}},
      {"F4 then Escape keeps the item", csDropDownList,
       {{VK_F4, false}, {VK_DOWN, false}, {VK_ESCAPE, false}}, 1, {"dropdown", "closeup"}},
      {"a letter picks the next item starting with it", csDropDownList, {{'T', false}, {'T', false}}, 1,
       {"change:Twelve", "click", "change:Ten", "click"}},
      {"editable style takes arrows too", csDropDown, {{VK_UP, false}}, 0, {"change:Eight", "click"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    auto* first = Make<TEdit>(f, RECT{10, 100, 100, 121});
    auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
    cb->SetStyle(c.style);
    for (const char* s : {"Eight", "Ten", "Twelve", "Fourteen"}) cb->Items()->Add(s);
    cb->SetItemIndex(1);
    EXPECT_EQ(cb->Text(), "Ten");
    TComboLog log;
    log.Attach(cb);
    first->SetFocus();
    Pump();
    Key(VK_TAB);
    ASSERT_TRUE(cb->Focused());
    for (auto [k, alt] : c.keys) {
      // Letter keys carry their lower-case character; arrows and function keys carry none.
      Byte ch = (k >= 'A' && k <= 'Z') ? static_cast<Byte>(k - 'A' + 'a') : 0;
      if (alt)
        AltKey(k, ch);
      else
        Key(k, ch);
      if (k == VK_DOWN && alt) {
        EXPECT_TRUE(cb->DroppedDown());
      }
    }
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), c.index);
    EXPECT_EQ(cb->Text(), cb->Items()->Strings(c.index));
    EXPECT_EQ(log.events, c.events);
    EXPECT_EQ(f->ModalResult(), mrNone) << "Enter and Escape stay with an open list";
    delete f;
    Pump();
  }
}

TEST_F(StdCtrlsTest, ComboBoxOpenListTakesEnterFromTheDefaultButton) {
  TForm* f = ShownForm();
  auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
  cb->SetStyle(csDropDownList);
  cb->Items()->Add("One");
  cb->Items()->Add("Two");
  auto* ok = Make<TButton>(f, RECT{10, 60, 85, 85});
  ok->SetDefault(true);
  ok->SetModalResult(mrOk);
  cb->SetFocus();
  Pump();
  // Alt+Down opens the list with nothing chosen, Down highlights One, and the first Enter chooses
  // it and closes the list without reaching the default button.
  AltKey(VK_DOWN, 0);
  Key(VK_DOWN);
  Key(VK_RETURN);
  EXPECT_EQ(cb->ItemIndex(), 0);
  EXPECT_EQ(f->ModalResult(), mrNone);
  Key(VK_RETURN);  // closed now: the default button takes it
  EXPECT_EQ(f->ModalResult(), mrOk);
}

// An open list moves its highlight with Home, End, Page Up and Page Down,
// whether the box has an edit part or not, and Enter chooses the row.
TEST_F(StdCtrlsTest, ComboBoxOpenListTakesThePagingKeys) {
  for (TComboBoxStyle style : {csDropDown, csDropDownList}) {
    SCOPED_TRACE(style == csDropDown ? "editable" : "list only");
    TForm* f = ShownForm();
    auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
    cb->SetStyle(style);
    // Five visible rows make a page. From row 0, Page Down moves 4 to row 4, then to 8; Page Up
    // from 11 moves 4 to 7.
    cb->SetDropDownCount(5);
    for (int i = 0; i < 12; ++i) cb->Items()->Add("Item " + std::to_string(i));
    cb->SetItemIndex(6);
    cb->SetFocus();
    Pump();
    AltKey(VK_DOWN, 0);
    ASSERT_TRUE(cb->DroppedDown());
    const struct {
      Word key;
      Integer row;
    } steps[] = {{VK_HOME, 0}, {VK_NEXT, 4}, {VK_NEXT, 8}, {VK_END, 11}, {VK_PRIOR, 7}, {VK_HOME, 0}, {VK_END, 11}};
    for (const auto& s : steps) {
      Key(s.key);
      EXPECT_EQ(cb->ListIndex(), s.row) << "key " << s.key;
      EXPECT_TRUE(cb->DroppedDown());
    }
    Key(VK_RETURN);
    EXPECT_FALSE(cb->DroppedDown());
    EXPECT_EQ(cb->ItemIndex(), 11);
    delete f;
    Pump();
  }
}

// A box narrower than its items opens a list wide enough for the widest
// item beside the scroll bar.
TEST_F(StdCtrlsTest, ComboBoxListIsWideEnoughForItsItemsAndScrollBar) {
  TForm* f = ShownForm(400, 300);
  auto* cb = Make<TComboBox>(f, RECT{10, 10, 50, 31});
  cb->SetStyle(csDropDown);
  cb->SetDropDownCount(4);
  for (const char* s : {"8", "10", "12", "14", "16", "18", "2400"}) cb->Items()->Add(s);
  cb->SetFocus();
  Pump();
  cb->SetDroppedDown(true);
  Pump();
  ASSERT_TRUE(cb->DroppedDown());
  RECT cr;
  GetClientRect(cb->ListHandle(), &cr);
  // The widest item plus 4 pixels of margin must fit in the client area.
  const Integer need = cb->Canvas()->TextWidth("2400") + 4;
  EXPECT_GE(cr.Width(), need) << "the client area left of the scroll bar";
  RECT wr;
  GetWindowRect(cb->ListHandle(), &wr);
  EXPECT_GE(wr.Width(), cr.Width() + GetSystemMetrics(SM_CXVSCROLL));
  delete f;
  Pump();
}

TEST_F(StdCtrlsTest, ComboBoxOwnerDrawnVariableItemsAndDropDownSize) {
  TForm* f = ShownForm(400, 300);
  auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
  cb->SetStyle(csOwnerDrawVariable);
  cb->SetDropDownCount(3);
  cb->SetDroppedWidth(220);
  TObject tag;
  // Every item carries the same object, so OnDrawItem can check that Objects comes through.
  for (const char* s : {"a", "b", "c", "d", "e"}) cb->Items()->AddObject(s, &tag);
  std::vector<Integer> measured;
  cb->OnMeasureItem = [&](TWinControl*, Integer index, Integer& h) {
    measured.push_back(index);
    // Row heights are 10, 15, 20, 25 and 30 for items 0 to 4.
    h = 10 + index * 5;
  };
  std::vector<std::pair<Integer, TOwnerDrawState>> drawn;
  cb->OnDrawItem = [&](TWinControl* control, Integer index, RECT r, TOwnerDrawState state) {
    drawn.push_back({index, state});
    auto* combo = static_cast<TComboBox*>(control);
    EXPECT_EQ(combo->Items()->Objects(index), &tag);
    combo->Canvas()->FillRect(r);
  };
  cb->SetItemIndex(0);
  cb->SetFocus();
  Pump();
  cb->SetDroppedDown(true);
  Pump();
  ASSERT_TRUE(cb->DroppedDown());
  HWND list = cb->ListHandle();
  ASSERT_NE(list, HWND{0});
  RECT wr;
  GetWindowRect(list, &wr);
  // DroppedWidth sets the list's outer width.
  EXPECT_EQ(wr.Width(), 220);
  // Three rows: 10 + 15 + 20 plus the border.
  RECT cr;
  GetClientRect(list, &cr);
  EXPECT_EQ(cr.Height(), 45);
  EXPECT_FALSE(measured.empty());
  bool listDrawn = false;
  for (auto [i, st] : drawn)
    if (i == 0 && (st & odSelected) && !(st & odComboBoxEdit)) listDrawn = true;
  EXPECT_TRUE(listDrawn);

  // A click on the second row of the list chooses it and closes the list.
  POINT inList{20, 12};
  HeadlessClick(list, inList);
  Pump();
  EXPECT_FALSE(cb->DroppedDown());
  EXPECT_EQ(cb->ItemIndex(), 1);
  EXPECT_TRUE(cb->Focused()) << "the list never takes the focus";
  drawn.clear();
  cb->Repaint();
  Pump();
  bool editDrawn = false;
  for (auto [i, st] : drawn)
    if (i == 1 && (st & odComboBoxEdit)) editDrawn = true;
  EXPECT_TRUE(editDrawn);
}

TEST_F(StdCtrlsTest, ComboBoxListByMouse) {
  TForm* f = ShownForm(400, 300);
  auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
  cb->SetStyle(csDropDownList);
  for (const char* s : {"One", "Two", "Three"}) cb->Items()->Add(s);
  TComboLog log;
  log.Attach(cb);
  // The row height is used to place the mouse, with the list taken to start at the combo's bottom
  // edge, y=31.
  Integer rowH = cb->ItemHeightOf(0);
  // The row centres of the list, in the form's client coordinates.
  auto row = [&](Integer i) { return POINT{60, 31 + i * rowH + rowH / 2}; };

  // A click on the combo opens it; a click elsewhere closes it and is used up.
  int formClicks = 0;
  f->OnClick = [&](TObject*) { ++formClicks; };
  HeadlessClick(f->Handle(), POINT{60, 20});
  Pump();
  EXPECT_TRUE(cb->DroppedDown());
  // The outside click closes the list and is used up: the form's OnClick never fires and the index
  // stays -1.
  HeadlessClick(f->Handle(), POINT{300, 250});
  Pump();
  EXPECT_FALSE(cb->DroppedDown());
  EXPECT_EQ(formClicks, 0);
  EXPECT_EQ(cb->ItemIndex(), -1);

  // Open again, move over the third row (highlight), click the second.
  HeadlessClick(f->Handle(), POINT{60, 20});
  Pump();
  ASSERT_TRUE(cb->DroppedDown());
  InputMouseMove(f->Handle(), row(2));
  Pump();
  EXPECT_EQ(cb->ListIndex(), 2);
  HeadlessClick(f->Handle(), row(1));
  Pump();
  EXPECT_FALSE(cb->DroppedDown());
  EXPECT_EQ(cb->ItemIndex(), 1);

  // Press on the button, drag down into the list and let go on a row.
  POINT button{140, 20};
  // A press on the drop-down button opens the list; the release over a row chooses it and frees
  // the mouse capture.
  InputMouseButton(f->Handle(), button, 0, true);
  Pump();
  EXPECT_TRUE(cb->DroppedDown());
  InputMouseMove(f->Handle(), row(0));
  Pump();
  InputMouseButton(f->Handle(), row(0), 0, false);
  Pump();
  EXPECT_FALSE(cb->DroppedDown());
  EXPECT_EQ(cb->ItemIndex(), 0);
  EXPECT_EQ(GetCapture(), HWND{0}) << "the mouse is free again";
  EXPECT_EQ(log.events, (std::vector<std::string>{"dropdown", "closeup", "dropdown", "change:Two",
                                                  "click", "closeup", "dropdown", "change:One",
                                                  "click", "closeup"}));
}

TEST_F(StdCtrlsTest, ComboBoxEditableTextAndClosingOnFocusLoss) {
  TForm* f = ShownForm();
  auto* cb = Make<TComboBox>(f, RECT{10, 10, 150, 31});
  auto* other = Make<TEdit>(f, RECT{10, 60, 100, 81});
  for (const char* s : {"Arial", "Courier"}) cb->Items()->Add(s);
  TComboLog log;
  log.Attach(cb);
  cb->SetFocus();
  Pump();
  Type("Cou");
  EXPECT_EQ(cb->Text(), "Cou");
  // "Cou" matches no item exactly, so there is no index.
  EXPECT_EQ(cb->ItemIndex(), -1);
  Type("rier");
  EXPECT_EQ(cb->ItemIndex(), 1) << "typing an item's text finds it";
  Key(VK_BACK, 8);
  EXPECT_EQ(cb->Text(), "Courie");
  cb->SetDroppedDown(true);
  Pump();
  EXPECT_TRUE(cb->DroppedDown());
  other->SetFocus();
  Pump();
  // Moving the focus away closes the list and fires closeup.
  EXPECT_FALSE(cb->DroppedDown());
  EXPECT_EQ(log.events.back(), "closeup");
  // A drop-down list combo shows only its items.
  cb->SetStyle(csDropDownList);
  // In list-only style, text matching no item clears both the text and the index.
  cb->SetText("Nothing like it");
  EXPECT_EQ(cb->ItemIndex(), -1);
  EXPECT_EQ(cb->Text(), "");
  cb->SetText("Arial");
  EXPECT_EQ(cb->ItemIndex(), 0);
}

// A picture of a form with the standard controls, to look at.
TEST_F(StdCtrlsTest, SampleFormPaints) {
  TForm* f = ShownForm(320, 240);
  f->SetColor(clBtnFace);
  auto* label = Make<TLabel>(f, RECT{10, 12, 60, 27});
  label->SetCaption("&Name:");
  auto* edit = Make<TEdit>(f, RECT{70, 10, 230, 31});
  edit->SetText("Quorvel");
  label->SetFocusControl(edit);
  auto* cb = Make<TCheckBox>(f, RECT{10, 40, 150, 57});
  cb->SetCaption("&Check me");
  cb->SetChecked(true);
  auto* r1 = Make<TRadioButton>(f, RECT{160, 40, 300, 57});
  r1->SetCaption("Radio");
  r1->SetChecked(true);
  auto* combo = Make<TComboBox>(f, RECT{10, 65, 150, 86});
  combo->Items()->Add("Item");
  combo->SetItemIndex(0);
  auto* list = Make<TListBox>(f, RECT{160, 65, 300, 130});
  list->Items()->Add("First");
  list->Items()->Add("Second");
  list->SetItemIndex(1);
  auto* group = Make<TGroupBox>(f, RECT{10, 140, 150, 200});
  group->SetCaption("Group");
  auto* ok = Make<TButton>(f, RECT{160, 200, 235, 225});
  ok->SetCaption("OK");
  ok->SetDefault(true);
  edit->SetFocus();
  f->Repaint();
  Pump();
  // The edit is a white well, the button face grey, the selected list item highlighted.
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{200, 20}), ColorToRGB(clWindow));
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{165, 205}), ColorToRGB(clBtnFace));
  RECT item = list->ItemRect(1);
  // ItemRect is in list coordinates, so the list's left of 160 and top of 65 are added.
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{160 + item.right - 3, 65 + item.top + 1}),
            ColorToRGB(clHighlight));
  std::error_code ec;
  std::filesystem::create_directories("artefacts", ec);
  // The picture is saved only when the artefacts folder could be made; the test does not fail
  // otherwise.
  if (!ec) {
    SaveWindowPng(f->Handle(), "artefacts/stdctrls_sample_form.png");
  }
}

}  // namespace
