/*
 * Gtest cases that drive forms through a fixture with a headless display, a fake clock and queued
 * keyboard and mouse input, and check the results through the form objects, window queries and the
 * backend's record of each top-level window. Two helpers, TDialog and TBusyForm, build forms whose
 * handlers count clicks, menu runs and input that arrives. Keys meant for a modal loop are handed
 * to Script before ShowModal is called, because ShowModal returns only once the dialog has closed.
 * Tests that set Application-wide handlers, message-box hooks, program runners, format settings or
 * environment variables reset them before they end, so that no later case sees them.
 */
#include "platform/gui/forms.h"

#include <algorithm>
#include <filesystem>
#include <memory>

#include "platform/gui/buttons.h"
#include "platform/gui/menus.h"
#include "platform/gui/shellopen.h"
#include "platform/gui/stdctrls.h"
#include "platform/ws/input.h"
#include "support/test_locale.h"
#include "tests/platform/gui/classlibtest.h"

namespace {

// A dialog with an entry field and OK (default) and Cancel (cancel) buttons.
struct TDialog {
  // Raw pointers into the form's children; every test that builds a TDialog ends by deleting form.
  TForm* form;
  TTestEdit* edit;
  TTestButton* ok;
  TTestButton* cancel;
  // Counters that the button handlers raise, so a test can tell a real click from a form that only
  // closed.
  int okClicks = 0;
  int cancelClicks = 0;

  // The click lambdas capture this, so a TDialog must stay at the same address for as long as its
  // buttons can be clicked, which is the whole life of the form.
  explicit TDialog(TComponent* owner) {
    form = new TForm(owner);
    form->SetBorderStyle(bsDialog);
    form->SetBounds(0, 0, 260, 120);
    edit = new TTestEdit(form);
    edit->SetParent(form);
    edit->SetBounds(10, 10, 150, 21);
    ok = new TTestButton(form);
    ok->SetParent(form);
    ok->SetBounds(10, 60, 75, 25);
    // Default makes Enter answer with this button and Cancel makes Escape do so; ModalResult is
    // what ShowModal returns once that button is clicked.
    ok->Default = true;
    ok->ModalResult = mrOk;
    ok->OnClick = [this](TObject*) { ++okClicks; };
    cancel = new TTestButton(form);
    cancel->SetParent(form);
    cancel->SetBounds(100, 60, 75, 25);
    cancel->Cancel = true;
    cancel->ModalResult = mrCancel;
    cancel->OnClick = [this](TObject*) { ++cancelClicks; };
  }
};

class FormsTest : public ClassLibTest {
 protected:
  // These cases look at the forms unit's own message box; the application
  // normally routes its boxes to the message-dialog unit.
  void SetUp() override {
    ClassLibTest::SetUp();
    // A null hook sends message boxes to the forms unit's own TMessageBoxForm, which the exception
    // and mouse cases look for among Screen's forms.
    MessageBoxHook() = nullptr;
  }

  // Alt+letter (Alt held around the letter), queued.
  static void QueueAlt(Word vk) {
    InputKey(VK_MENU, true);
    // The character is the lower-case form of an upper-case letter key: 'F' gives 'F' - 'A' + 'a'
    // = 'f'. The arithmetic only makes sense for 'A' to 'Z'.
    InputKey(vk, true, static_cast<Byte>(vk - 'A' + 'a'));
    InputKey(vk, false);
    InputKey(VK_MENU, false);
  }
  // The same key press as QueueAlt, without Alt, so the letter is typed rather than treated as an
  // accelerator.
  static void QueueKey(Word vk) {
    InputKey(vk, true, static_cast<Byte>(vk - 'A' + 'a'));
    InputKey(vk, false);
  }
};

// A control with an Alt+letter accelerator of its own, as a button's caption
// gives one.
class TAccelControl : public TCustomControl {
 public:
  // The bounds put it below the dialog's buttons and the menu test's top band, so it never lies
  // under a click point those tests use.
  TAccelControl(TComponent* owner, char letter) : TCustomControl(owner), letter_(letter) {
    SetBounds(10, 150, 60, 20);
  }
  int hits = 0;
  void WndProc(TMessage& m) override {
    // OR-ing 0x20 lowers an ASCII capital, e.g. 'H' (0x48) becomes 'h' (0x68), so both cases match
    // letter_. A nonzero Result claims the key, and returning early keeps the base class from
    // seeing it.
    if (m.Msg == CM_DIALOGCHAR && static_cast<char>(m.WParam | 0x20) == letter_) {
      ++hits;
      m.Result = 1;
      return;
    }
    TCustomControl::WndProc(m);
  }

 private:
  char letter_;
};

// One row of the Enter/Escape table: the keys to press, whether the field keeps Enter, the answer
// ShowModal must give and how many clicks each button must get.
struct TModalCase {
  const char* name;
  bool editWantsReturn;
  std::vector<Word> keys;
  TModalResult expected;
  int okClicks;
  int cancelClicks;
};

// Exactly one click on the right button is required in each row, so a row that closes the dialog
// without clicking a button, or clicks twice, fails.
TEST_F(FormsTest, ModalDialogAnswersEnterAndEscape) {
  const TModalCase cases[] = {
      {"Enter in the edit clicks the default button", false, {VK_RETURN}, mrOk, 1, 0},
      {"Escape clicks the cancel button", false, {VK_ESCAPE}, mrCancel, 0, 1},
      {"a field that wants Enter keeps it (and Escape)", true,
       {VK_RETURN, VK_ESCAPE, VK_TAB, VK_ESCAPE}, mrCancel, 0, 1},
      {"Enter on the focused Cancel button is not the default's", false,
       {VK_TAB, VK_TAB, VK_RETURN, VK_SPACE}, mrCancel, 0, 1},
      {"Space on the focused OK button", false, {VK_TAB, VK_SPACE}, mrOk, 1, 0},
  };
  for (const TModalCase& c : cases) {
    SCOPED_TRACE(c.name);
    TDialog d(Application);
    d.edit->WantReturns = c.editWantsReturn;
    std::vector<std::function<void()>> steps;
    // Only Space carries a character (' '); the other keys are sent with 0, as keys that type
    // nothing.
    for (Word k : c.keys) steps.push_back([k] { HeadlessKeyPress(k, k == VK_SPACE ? ' ' : 0); });
    Script(steps);
    EXPECT_EQ(d.form->ShowModal(), c.expected);
    EXPECT_EQ(d.okClicks, c.okClicks);
    EXPECT_EQ(d.cancelClicks, c.cancelClicks);
    // After ShowModal returns, the form must be both hidden and out of modal state before the next
    // row builds a fresh dialog.
    EXPECT_FALSE(d.form->Visible());
    EXPECT_FALSE(d.form->Modal());
    delete d.form;
  }
}

// A dialog whose buttons name no cancel button still closes on Escape, as
// Cancel, without a click on any button; a form shown without ShowModal
// stays.
TEST_F(FormsTest, EscapeClosesADialogWithoutACancelButtonAsCancel) {
  TDialog d(Application);
  // Without a Cancel button, Escape still ends the loop as mrCancel, and the zero total shows that
  // no button handler ran.
  d.cancel->Cancel = false;
  Script({[] { HeadlessKeyPress(VK_ESCAPE); }});
  EXPECT_EQ(d.form->ShowModal(), mrCancel);
  EXPECT_EQ(d.okClicks + d.cancelClicks, 0);
  EXPECT_FALSE(d.form->Visible());

  // The result is reset first so that the modeless check starts from mrNone and not from the
  // earlier mrCancel.
  d.form->SetModalResult(mrNone);
  d.form->Show();
  d.edit->SetFocus();
  HeadlessKeyPress(VK_ESCAPE);
  // Escape in a modeless form must leave it shown with no result set, which proves the closing
  // comes from the modal loop alone.
  Application->ProcessMessages();
  EXPECT_TRUE(d.form->Visible());
  EXPECT_EQ(d.form->ModalResult(), mrNone);
  delete d.form;
}

TEST_F(FormsTest, ModalFormDisablesOtherFormsAndTypesIntoItsField) {
  TForm* mainForm = ShownForm();
  TDialog d(Application);
  bool mainEnabledDuring = true;
  Script({[&] {
            // Read from inside the modal loop, because the main form is enabled again by the time
            // ShowModal returns.
            mainEnabledDuring = IsWindowEnabled(mainForm->Handle());
            HeadlessKeyPress('H', 'h');
          },
          [] { HeadlessKeyPress('I', 'i'); }, [] { HeadlessKeyPress(VK_RETURN); }});
  EXPECT_EQ(d.form->ShowModal(), mrOk);
  EXPECT_FALSE(mainEnabledDuring);
  EXPECT_TRUE(IsWindowEnabled(mainForm->Handle()));
  EXPECT_EQ(d.edit->Typed, "hi");
  // Activation goes back to the form that was active before the dialog came up.
  EXPECT_EQ(GetActiveWindow(), mainForm->Handle());
  // Calling ShowModal on a form that Show has already made visible must throw EInvalidOperation.
  EXPECT_THROW(
      {
        d.form->Show();
        d.form->ShowModal();
      },
      EInvalidOperation);
}

TEST_F(FormsTest, ClickHandlerRunsADialogInsideTheLoop) {
  TForm* mainForm = ShownForm();
  auto* open = new TTestButton(mainForm);
  open->SetParent(mainForm);
  TModalResult answer = mrNone;
  // The dialog is run modally from inside a click handler, so one modal loop is nested in the
  // application's own message handling.
  open->OnClick = [&](TObject*) {
    TDialog d(Application);
    answer = d.form->ShowModal();
    delete d.form;
  };
  Script({[&] { HeadlessClick(mainForm->Handle(), POINT{10, 10}); },
          [] { HeadlessKeyPress(VK_ESCAPE); }});
  // At most 40 messages are handled, so a dialog that never closes fails the test instead of
  // hanging it.
  for (int i = 0; i < 40 && answer == mrNone; ++i) Application->HandleMessage();
  EXPECT_EQ(answer, mrCancel);
  EXPECT_TRUE(IsWindowEnabled(mainForm->Handle()));
  EXPECT_EQ(GetActiveWindow(), mainForm->Handle());
}

// A form with a menu (File > Open, also on Ctrl+O) and a push button,
// counting what runs; and a count of the keyboard and mouse messages that
// reach any of its windows.
struct TBusyForm {
  // form is the test's shown form, and the menu and button are owned by it.
  TForm* form;
  TMainMenu* menu;
  TButton* button;
  std::vector<std::string> menuClicks;
  int buttonClicks = 0;
  int inputReached = 0;

  // Builds a File menu with Open, bound to Ctrl+O, plus a button. It also takes over
  // Application->OnMessage, so each test using it must clear that handler before its TBusyForm
  // goes out of scope.
  explicit TBusyForm(TForm* f) : form(f) {
    menu = new TMainMenu(form);
    auto* file = new TMenuItem(menu);
    file->SetCaption("&File");
    menu->Items()->Add(file);
    auto* open = new TMenuItem(menu);
    open->SetCaption("&Open");
    open->SetShortCut(ShortCut('O', ssCtrl));
    open->OnClick = [this](TObject*) { menuClicks.push_back("&Open"); };
    file->Add(open);
    form->SetMenu(menu);
    button = new TButton(form);
    button->SetParent(form);
    button->SetBounds(10, 10, 75, 25);
    button->OnClick = [this](TObject*) { ++buttonClicks; };
    const HWND h = form->Handle();
    Application->OnMessage = [this, h](MSG& m, bool&) {
      // The ranges cover key messages, client-area mouse messages including the wheel, and
      // non-client mouse messages. Only messages aimed at the form or at one of its child windows
      // are counted.
      const bool input = (m.message >= WM_KEYFIRST && m.message <= WM_KEYLAST) ||
                         (m.message >= WM_MOUSEFIRST && m.message <= WM_MOUSELAST) ||
                         (m.message >= WM_NCMOUSEMOVE && m.message <= WM_NCLBUTTONDBLCLK);
      if (input && (m.hwnd == h || IsChild(h, m.hwnd))) ++inputReached;
    };
  }
  // Points in the form's client coordinates (the menu strip lies above them).
  POINT FileTitle() const { return form->ScreenToClient(menu->Bar()->ClientToScreen(POINT{5, 5})); }
  // The bar's origin has a negative y in client coordinates because the bar lies above the client
  // area. Going down by the bar height, the drop-down frame and half a row lands in the middle of
  // the first item, 20 pixels in from the left.
  POINT OpenRow() const {
    POINT bar = form->ScreenToClient(menu->Bar()->ClientToScreen(POINT{0, 0}));
    return POINT{bar.x + 20, bar.y + menu->BarHeight() + kMenuFrame + MenuItemHeight() / 2};
  }
  // Every way in: the menu strip by mouse (a menu opened by the first click
  // would run Open on the second), the button, the wheel, the short-cut and
  // Alt+F, O.
  void UseEverything() const {
    const HWND h = form->Handle();
    HeadlessClick(h, FileTitle());
    HeadlessClick(h, OpenRow());
    HeadlessClick(h, POINT{20, 20});
    InputMouseWheel(h, POINT{20, 20}, -WHEEL_DELTA);
    InputKey(VK_CONTROL, true);
    InputKey('O', true, 'o');
    InputKey('O', false);
    InputKey(VK_CONTROL, false);
    InputKey(VK_MENU, true);
    InputKey('F', true, 'f');
    InputKey('F', false);
    InputKey(VK_MENU, false);
    InputKey('O', true, 'o');
    InputKey('O', false);
  }
};

TEST_F(FormsTest, ModalFormShutsTheOtherFormsOffFromInput) {
  TBusyForm main(ShownForm(400, 300));
  const HWND mainH = main.form->Handle();
  // Pumping before and after the focus change puts the button in focus before the dialog is built,
  // so keyboard input would reach it if the modal state let it through.
  Pump();
  main.button->SetFocus();
  Pump();
  TDialog d(Application);
  int dialogActivations = 0, activationsAfterClick = 0, activationsAfterFocus = 0;
  bool menuLoopDuring = true;
  HWND activeDuring = 0;
  Script({[&] {
            // The dialog's activation count is read before the blocked form gets any input, as the
            // baseline for the two checks that follow.
            dialogActivations = backend_->TopLevel(d.form->Handle()).activations;
            main.UseEverything();
          },
          [&] {
            // Recorded in the second step, after the first step's input has been handled inside
            // the modal loop: no menu loop may have started, and the dialog must still be the
            // active window.
            menuLoopDuring = MenuLoopActive();
            activeDuring = GetActiveWindow();
            // A click on the blocked form brings the modal one forward, and
            // so does the display giving the blocked form the keyboard.
            activationsAfterClick = backend_->TopLevel(d.form->Handle()).activations;
            // Tells the display that the main window got the keyboard; the modal form must then be
            // activated again.
            InputFocusChanged(mainH, true);
            activationsAfterFocus = backend_->TopLevel(d.form->Handle()).activations;
          },
          [] { HeadlessKeyPress(VK_ESCAPE); }});
  EXPECT_EQ(d.form->ShowModal(), mrCancel);
  // No input message of any kind may have reached the main form or its children while the dialog
  // was up.
  EXPECT_EQ(main.inputReached, 0);
  EXPECT_TRUE(main.menuClicks.empty());
  EXPECT_EQ(main.buttonClicks, 0);
  EXPECT_FALSE(menuLoopDuring);
  EXPECT_EQ(activeDuring, d.form->Handle());
  EXPECT_GT(activationsAfterClick, dialogActivations);
  EXPECT_GT(activationsAfterFocus, activationsAfterClick);
  delete d.form;

  // With the modal form gone, the same input reaches the form again.
  clock_.Advance(1000);
  main.UseEverything();
  Pump();
  // Three entries are the click on the Open row, Ctrl+O and Alt+F, O, as UseEverything sets out;
  // the wheel runs nothing.
  EXPECT_EQ(main.menuClicks, (std::vector<std::string>{"&Open", "&Open", "&Open"}));
  EXPECT_EQ(main.buttonClicks, 1);
  EXPECT_GT(main.inputReached, 0);
  EXPECT_FALSE(MenuLoopActive());
  // The handler captures main by reference, so it must not outlive this test.
  Application->OnMessage = nullptr;
}

TEST_F(FormsTest, InputQueuedForAFormBeforeItsModalFormCameUpIsNotTakenByIt) {
  // A quick user clicks the button that opens a dialog, types Alt+F, O and
  // clicks the button again before the dialog is up: none of that may run
  // the blocked form's menu or open a second dialog; the keys go to the
  // dialog's field instead.
  TBusyForm main(ShownForm(400, 300));
  const HWND mainH = main.form->Handle();
  Pump();
  main.button->SetFocus();
  Pump();
  int opened = 0;
  std::string typedInDialog;
  bool done = false;
  // The dialog's Escape is queued inside the handler, after the input that is already waiting, so
  // that input is handled while the dialog is open.
  main.button->OnClick = [&](TObject*) {
    ++opened;
    TDialog d(Application);
    Script({[] { HeadlessKeyPress(VK_ESCAPE); }});
    d.form->ShowModal();
    typedInDialog += d.edit->Typed;
    delete d.form;
    done = true;
  };
  // Everything up to the second click is queued before any message is handled. The first click
  // opens the dialog, and the rest is then read while the dialog is modal.
  HeadlessClick(mainH, POINT{20, 20});
  InputKey(VK_MENU, true);
  InputKey('F', true, 'f');
  InputKey('F', false);
  InputKey(VK_MENU, false);
  InputKey('O', true, 'o');
  InputKey('O', false);
  clock_.Advance(1000);
  HeadlessClick(mainH, POINT{20, 20});
  // At most 60 messages are handled, so a dialog that never closes ends the test.
  for (int i = 0; i < 60 && !done; ++i) Application->HandleMessage();
  Pump();
  EXPECT_EQ(opened, 1);
  EXPECT_TRUE(main.menuClicks.empty());
  // Alt+F finds no menu in the dialog and types nothing, so only the lone 'o' reaches the dialog's
  // field. The second queued click must not run the handler again.
  EXPECT_EQ(typedInDialog, "o");
  EXPECT_FALSE(MenuLoopActive());
  Application->OnMessage = nullptr;
}

// Push buttons of each kind: a click that opens a modal form leaves no
// pressed button and no hold on the mouse behind it, so controls of the
// modal form take clicks, and the next click on the button is a click again.
TEST_F(FormsTest, ButtonWhoseClickOpensAModalFormIsReleased) {
  // make builds one kind of button on a form, and pressed reads that kind's pressed state through
  // a cast to the type make created.
  struct TCase {
    const char* name;
    std::function<TControl*(TForm*)> make;
    std::function<bool(TControl*)> pressed;
  };
  const TCase cases[] = {
      {"push button", [](TForm* f) { return Make<TButton>(f, RECT{10, 10, 85, 35}); },
       [](TControl* c) { return static_cast<TButton*>(c)->Pressed(); }},
      {"bit button", [](TForm* f) { return Make<TBitBtn>(f, RECT{10, 10, 85, 35}); },
       [](TControl* c) { return static_cast<TBitBtn*>(c)->Pressed(); }},
      {"speed button", [](TForm* f) { return Make<TSpeedButton>(f, RECT{10, 10, 85, 35}); },
       [](TControl* c) { return static_cast<TSpeedButton*>(c)->Pressed(); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* mainForm = ShownForm();
    TControl* button = c.make(mainForm);
    Pump();
    int opened = 0, innerClicks = 0;
    bool pressedDuring = true;
    HWND captureDuring = 0;
    button->OnClick = [&](TObject*) {
      ++opened;
      TDialog d(Application);
      // A small speed button on the dialog, at a point (205, 15) the scripted click falls inside,
      // so a click there only counts if the outer button no longer holds the mouse.
      auto* inner = Make<TSpeedButton>(d.form, RECT{200, 10, 223, 32});
      inner->OnClick = [&](TObject*) { ++innerClicks; };
      Script({[&] {
                // Read from inside the dialog's loop: the outer button must already be up and no
                // window may hold the mouse capture.
                pressedDuring = c.pressed(button);
                captureDuring = GetCapture();
                HeadlessClick(d.form->Handle(), POINT{205, 15});
              },
              [] { HeadlessKeyPress(VK_ESCAPE); }});
      d.form->ShowModal();
      delete d.form;
    };
    ClickAt(button, POINT{5, 5});
    EXPECT_EQ(opened, 1);
    EXPECT_FALSE(pressedDuring);
    EXPECT_EQ(captureDuring, 0u);
    EXPECT_EQ(innerClicks, 1);
    EXPECT_FALSE(c.pressed(button));
    // A second on the fake clock keeps the second click from being read as a double click of the
    // first.
    clock_.Advance(1000);
    Application->OnIdle = nullptr;
    // A second click on the same button must open the dialog again, which shows the button's click
    // state was fully reset.
    ClickAt(button, POINT{5, 5});
    EXPECT_EQ(opened, 2);
    EXPECT_FALSE(c.pressed(button));
    Application->OnIdle = nullptr;
    // Each kind gets its own main form, so a leftover pressed or captured state cannot carry over
    // into the next kind.
    delete mainForm;
    Pump();
  }
}

TEST_F(FormsTest, NestedModalGivesTheFocusBackToTheFormUnderneath) {
  TForm* mainForm = ShownForm();
  // Form A: its edit has the focus; Enter clicks a default button that runs
  // form B modally on top of A, so the focus never leaves the edit on its own.
  TDialog a(Application);
  // OK no longer closes A and no longer answers Enter. Enter in the edit goes to the open button
  // instead.
  a.ok->Default = false;
  a.ok->ModalResult = mrNone;
  auto* open = new TTestButton(a.form);
  open->SetParent(a.form);
  open->SetBounds(180, 10, 60, 25);
  open->Default = true;
  // An accelerator on 'h' in A: if the typed 'h' were handled as a dialog character instead of
  // reaching the focused edit, it would count a hit here.
  auto* accel = new TAccelControl(a.form, 'h');
  accel->SetParent(a.form);
  a.form->SetActiveControl(a.edit);
  TModalResult inner = mrNone;
  bool mainEnabledInside = true;
  open->OnClick = [&](TObject*) {
    TDialog b(Application);
    inner = b.form->ShowModal();
    // Read after B's ShowModal returns but while A is still modal, so the main form must still be
    // disabled.
    mainEnabledInside = IsWindowEnabled(mainForm->Handle());
    delete b.form;
  };
  HWND focusAfter = 0;
  Script({[] { HeadlessKeyPress(VK_RETURN); },  // opens B
          [] { HeadlessKeyPress(VK_ESCAPE); },  // closes B
          [&] {
            // Taken after B has closed; the focus must have gone back to A's edit without anyone
            // calling SetFocus.
            focusAfter = GetFocus();
            HeadlessKeyPress('H', 'h');
          },
          [] { HeadlessKeyPress('I', 'i'); }, [] { HeadlessKeyPress(VK_ESCAPE); }});
  EXPECT_EQ(a.form->ShowModal(), mrCancel);
  EXPECT_EQ(inner, mrCancel);
  // Cleared by B's closing only if the outer modal state was dropped too early.
  EXPECT_FALSE(mainEnabledInside);  // A's own modal state still holds
  EXPECT_EQ(focusAfter, a.edit->Handle());
  EXPECT_EQ(a.edit->Typed, "hi");
  EXPECT_EQ(accel->hits, 0);
  EXPECT_TRUE(IsWindowEnabled(mainForm->Handle()));
  EXPECT_EQ(GetActiveWindow(), mainForm->Handle());
  delete a.form;
}

TEST_F(FormsTest, ShortCutsReachTheFormBeforeTheControl) {
  TForm* f = ShownForm();
  auto* edit = new TTestEdit(f);
  edit->SetParent(f);
  edit->SetFocus();
  Pump();
  std::vector<Word> shortCuts;
  // Only Ctrl+P is claimed. Every other key the form sees here is left unhandled and reaches the
  // focused edit.
  f->OnShortCut = [&](Word key, TShiftState shift, bool& handled) {
    handled = key == 'P' && (shift & ssCtrl);
    if (handled) shortCuts.push_back(key);
  };
  int editDowns = 0;
  edit->OnKeyDown = [&](TObject*, Word&, TShiftState) { ++editDowns; };
  InputKey(VK_CONTROL, true);
  InputKey('P', true, 'p');
  InputKey('P', false);
  InputKey(VK_CONTROL, false);
  Pump();
  EXPECT_EQ(shortCuts, std::vector<Word>{'P'});
  // The Ctrl press itself reaches the edit, but the P that made the short-cut does not, and
  // neither does its character.
  EXPECT_EQ(editDowns, 1);  // only the Ctrl key itself
  EXPECT_EQ(edit->Typed, "");  // and no character from the short-cut
  Key('Q', 'q');
  EXPECT_EQ(editDowns, 2);
  EXPECT_EQ(edit->Typed, "q");
}

TEST_F(FormsTest, MainMenuShowsItsBarAndTakesAltLetters) {
  TForm* f = ShownForm(400, 300);
  auto* band = new TTestEdit(f);
  band->SetParent(f);
  band->SetAlign(alTop);
  auto* accel = new TAccelControl(f, 'h');
  accel->SetParent(f);
  band->SetFocus();
  Pump();
  // Height of the client area before any menu is set. Later checks compare against it to show that
  // setting a menu takes the bar's height from the client area and removing it gives it back.
  const Integer fullHeight = f->ClientHeight();

  std::vector<std::string> clicks;
  // Each item records its own caption when clicked, so the clicks vector shows which item ran, in
  // order.
  auto add = [&](TMainMenu* menu, TMenuItem* parent, const char* caption) {
    auto* item = new TMenuItem(menu);
    item->SetCaption(caption);
    item->OnClick = [&clicks](TObject* s) { clicks.push_back(static_cast<TMenuItem*>(s)->Caption()); };
    parent->Add(item);
    return item;
  };
  auto* menu = new TMainMenu(f);
  TMenuItem* file = add(menu, menu->Items(), "&File");
  // File only opens its submenu, so its click is not recorded.
  file->OnClick = nullptr;
  add(menu, file, "&Open");
  add(menu, file, "E&xit");
  add(menu, menu->Items(), "&Help");  // runs at once when the bar gets Alt+H
  f->SetMenu(menu);
  Pump();
  ASSERT_NE(menu->Bar(), nullptr);
  EXPECT_EQ(menu->Form(), f);
  // The bar sits above the client area: client coordinates start below it.
  EXPECT_EQ(menu->Bar()->Top(), -menu->BarHeight());
  EXPECT_EQ(menu->Bar()->Width(), f->ClientWidth());
  EXPECT_GT(menu->BarHeight(), 10);
  EXPECT_EQ(band->Top(), 0);
  EXPECT_EQ(f->ClientHeight(), fullHeight - menu->BarHeight());

  // Alt+F opens File and O picks Open. After that the menu loop must have ended.
  QueueAlt('F');
  QueueKey('O');
  Pump();
  EXPECT_EQ(clicks, std::vector<std::string>{"&Open"});
  EXPECT_FALSE(MenuLoopActive());
  // A control's own accelerator comes before the bar's.
  QueueAlt('H');
  Pump();
  EXPECT_EQ(accel->hits, 1);
  EXPECT_EQ(clicks.size(), 1u);
  // Without Alt the letter is typed.
  QueueKey('F');
  Pump();
  EXPECT_EQ(band->Typed, "f");
  EXPECT_EQ(clicks.size(), 1u);

  // Another menu takes the bar's place; the first one lets go of the form.
  auto* other = new TMainMenu(f);
  add(other, other->Items(), "&Tools");
  f->SetMenu(other);
  EXPECT_EQ(menu->Form(), nullptr);
  EXPECT_EQ(menu->Bar(), nullptr);
  EXPECT_EQ(other->Form(), f);
  QueueAlt('T');
  // The new menu has no F item, so Alt+F runs nothing and only Tools is added.
  QueueAlt('F');
  Pump();
  EXPECT_EQ(clicks, (std::vector<std::string>{"&Open", "&Tools"}));

  // No menu: the room goes back and Alt+letters reach no bar.
  f->SetMenu(nullptr);
  EXPECT_EQ(other->Form(), nullptr);
  EXPECT_EQ(f->ClientHeight(), fullHeight);
  QueueAlt('T');
  Pump();
  EXPECT_EQ(clicks.size(), 2u);

  // A menu freed while the form shows it takes its bar along.
  f->SetMenu(menu);
  EXPECT_EQ(f->ClientHeight(), fullHeight - menu->BarHeight());
  // Deleting a menu while the form uses it clears the form's Menu, gives the height back and
  // leaves Alt+F with nothing to run.
  delete menu;
  EXPECT_EQ(f->Menu(), nullptr);
  EXPECT_EQ(f->ClientHeight(), fullHeight);
  QueueAlt('F');
  Pump();
  EXPECT_EQ(clicks.size(), 2u);
  // After all the menu changes, no bar window is left over.
  EXPECT_EQ(WindowCount(), 3u);  // the form, the field and the accelerator control
}

TEST_F(FormsTest, CloseQueryCanRefuseAndCloseActionDecides) {
  // Modal: the first Escape is refused, the second closes.
  {
    TDialog d(Application);
    int asked = 0;
    // The pre-increment makes the first query refuse (asked becomes 1, 1 > 1 is false) and the
    // second allow (2 > 1). Both Escapes click Cancel, so cancelClicks reaches 2.
    d.form->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = ++asked > 1; };
    Script({[] { HeadlessKeyPress(VK_ESCAPE); }, [] { HeadlessKeyPress(VK_ESCAPE); }});
    EXPECT_EQ(d.form->ShowModal(), mrCancel);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(d.cancelClicks, 2);
    delete d.form;
  }
  // Modeless: the action of OnClose.
  struct TCase {
    const char* name;
    bool allow;
    TCloseAction action;
    bool visibleAfter;
    bool freed;
    bool minimized;
  };
  const TCase cases[] = {
      {"refused", false, caHide, true, false, false},
      {"caNone", true, caNone, true, false, false},
      {"caHide", true, caHide, false, false, false},
      {"caMinimize", true, caMinimize, true, false, true},
      {"caFree", true, caFree, false, true, false},
  };
  // Shown before the loop and kept for the whole test, so each case's form is never the first form
  // shown.
  TForm* mainForm = ShownForm();
  (void)mainForm;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TForm* f = ShownForm();
    bool destroyed = false;
    f->OnDestroy = [&](TObject*) { destroyed = true; };
    f->OnCloseQuery = [&](TObject*, bool& canClose) { canClose = c.allow; };
    f->OnClose = [&](TObject*, TCloseAction& a) { a = c.action; };
    HWND h = f->Handle();
    // The close button of the display.
    InputCloseRequest(h);
    Pump();
    EXPECT_EQ(destroyed, c.freed);
    // A form left alive is deleted here. A freed one must have taken its window with it, which
    // IsWindow checks.
    if (!c.freed) {
      EXPECT_EQ(f->Visible(), c.visibleAfter);
      EXPECT_EQ(IsIconic(h), c.minimized);
      EXPECT_EQ(f->WindowState() == wsMinimized, c.minimized);
      delete f;
    } else {
      EXPECT_FALSE(IsWindow(h));
    }
  }
}

TEST_F(FormsTest, LifeCycleEventsInOrder) {
  std::vector<std::string> log;
  auto hook = [&log](TForm* f, const std::string& name) {
    f->OnCreate = [&log, name](TObject*) { log.push_back(name + ".create"); };
    f->OnShow = [&log, name](TObject*) { log.push_back(name + ".show"); };
    f->OnHide = [&log, name](TObject*) { log.push_back(name + ".hide"); };
    f->OnActivate = [&log, name](TObject*) { log.push_back(name + ".activate"); };
    f->OnDeactivate = [&log, name](TObject*) { log.push_back(name + ".deactivate"); };
    f->OnDestroy = [&log, name](TObject*) { log.push_back(name + ".destroy"); };
  };
  // Created without showing and without AfterConstruction, so OnCreate can be hooked before it
  // would fire.
  TForm* a = new TForm(Application);
  hook(a, "a");
  a->AfterConstruction();
  a->AfterConstruction();  // once only
  a->Show();
  Pump();
  TForm* b = new TForm(Application);
  hook(b, "b");
  b->Show();  // OnCreate comes at the latest with the first showing
  Pump();
  // Hiding b hands activation back to a, which is why b.deactivate and a.activate follow b.hide in
  // the log.
  b->Hide();
  Pump();
  delete b;
  EXPECT_EQ(log, (std::vector<std::string>{"a.create", "a.show", "a.activate", "b.create",
                                           "b.show", "a.deactivate", "b.activate", "b.hide",
                                           "b.deactivate", "a.activate", "b.destroy"}));
  EXPECT_EQ(Screen->ActiveForm(), a);
  // Deleted before log goes out of scope, because a's handlers write to it.
  delete a;  // its handlers write to `log`
}

TEST_F(FormsTest, CreateFormRunAndMainFormCloseEndTheApplication) {
  TForm* mainForm = nullptr;
  // The first form made by CreateForm becomes the main form, and Application owns it.
  Application->CreateForm(mainForm);
  TForm* second = nullptr;
  Application->CreateForm(second);
  EXPECT_EQ(Application->MainForm(), mainForm);
  EXPECT_EQ(mainForm->Owner(), Application);
  int idle = 0;
  Application->OnIdle = [&](TObject*, bool& done) {
    // done = true tells the loop that idle work is over. The posted WM_NULL wakes the loop for
    // another idle pass.
    done = true;
    // On the second idle pass, a close request goes to the main form, which must end Run.
    if (++idle == 2) InputCloseRequest(mainForm->Handle());
    PostThreadMessage(WM_NULL, 0, 0);
    // A bound for a loop that would otherwise never stop; EXPECT_LT below fails if this bound was
    // what ended it.
    if (idle > 50) Application->Terminate();
  };
  Application->Run();
  EXPECT_TRUE(Application->Terminated());
  EXPECT_LT(idle, 50);
  // Run returned without the main form being hidden.
  EXPECT_TRUE(mainForm->Visible());  // the loop ended, the form is freed with the application
}

TEST_F(FormsTest, DefaultExceptionHandlerShowsTheMessage) {
  Application->SetTitle("Quorvel");
  TForm* f = ShownForm();
  auto* box = Make<TTestBox>(f, RECT{10, 10, 50, 50});
  // The message carries no final period; the box adds one, so "Disk is full" is shown as "Disk is
  // full.".
  box->OnClick = [](TObject*) { throw EInOutError("Disk is full", 112); };
  std::string shownText, shownCaption;
  Script({[&] { HeadlessClick(f->Handle(), POINT{20, 20}); },
          [&] {
            // The second step looks for the box among Screen's forms while it is up, then closes
            // it with Enter.
            for (Integer i = 0; i < Screen->FormCount(); ++i)
              if (auto* mb = dynamic_cast<TMessageBoxForm*>(Screen->Forms(i))) {
                shownText = mb->MessageText();
                shownCaption = mb->Caption();
              }
            HeadlessKeyPress(VK_RETURN);
          }});
  // Handles at most 10 messages, stopping as soon as the box's text has been read.
  for (int i = 0; i < 10 && shownText.empty(); ++i) Application->HandleMessage();
  EXPECT_EQ(shownText, "Disk is full.");
  EXPECT_EQ(shownCaption, "Quorvel");
  Pump();
  // After Enter, no message box form may be left.
  for (Integer i = 0; i < Screen->FormCount(); ++i)
    EXPECT_EQ(dynamic_cast<TMessageBoxForm*>(Screen->Forms(i)), nullptr);

  // With OnException the handler gets it and no box appears; EAbort is silent.
  Application->OnIdle = nullptr;
  std::vector<std::string> caught;
  // Once OnException is set, it receives the exception and no box is shown. The message arrives
  // without the added period.
  Application->OnException = [&](TObject* sender, Exception& e) {
    caught.push_back(e.Message());
    EXPECT_EQ(sender, f);  // the window whose message it was
  };
  clock_.Advance(1000);  // not a double click
  HeadlessClick(f->Handle(), POINT{20, 20});
  Pump();
  box->OnClick = [](TObject*) { throw EAbort("silent"); };
  clock_.Advance(1000);
  HeadlessClick(f->Handle(), POINT{20, 20});
  Pump();
  // Only the first exception is recorded: EAbort never reaches OnException.
  EXPECT_EQ(caught, std::vector<std::string>{"Disk is full"});

  // A message-dialog unit that installs its box is used instead of ours.
  Application->OnException = nullptr;
  std::string hooked;
  // An installed hook replaces the built-in box, and the text it gets carries the added period
  // too.
  MessageBoxHook() = [&](const std::string& text, const std::string&, UINT) {
    hooked = text;
    return IDOK;
  };
  box->OnClick = [](TObject*) { throw Exception("Table not found: jrtbl101"); };
  clock_.Advance(1000);
  HeadlessClick(f->Handle(), POINT{20, 20});
  Pump();
  MessageBoxHook() = nullptr;
  EXPECT_EQ(hooked, "Table not found: jrtbl101.");
}

TEST_F(FormsTest, MessageBoxAnswersByMouse) {
  // A box that is never shown, built only to read where its buttons lie. Index 1 is taken to be
  // Cancel in an OK/Cancel box.
  std::unique_ptr<TMessageBoxForm, TComponentDeleter> probe(
      new TMessageBoxForm(nullptr, "Save changes?", "Quorvel", MB_OKCANCEL));
  ASSERT_EQ(probe->ButtonRects().size(), 2u);
  RECT cancelRect = probe->ButtonRects()[1];
  Script({[&] {
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* mb = dynamic_cast<TMessageBoxForm*>(Screen->Forms(i)); mb && mb->Modal())
        HeadlessClick(mb->Handle(), POINT{cancelRect.left + 5, cancelRect.top + 5});
  }});
  EXPECT_EQ(Application->MessageBox("Save changes?", "Quorvel", MB_OKCANCEL), IDCANCEL);
}

TEST_F(FormsTest, PositionCentresOnScreenOrMainForm) {
  TForm* mainForm = nullptr;
  Application->CreateForm(mainForm);
  // SetBounds takes left, top, width and height, while the expected RECTs below hold left, top,
  // right and bottom.
  mainForm->SetBounds(100, 50, 400, 300);
  mainForm->Show();
  Pump();
  struct TCase {
    TPosition position;
    RECT expected;
  };
  const TCase cases[] = {
      {poDesigned, RECT{7, 9, 207, 109}},
      {poScreenCenter, RECT{412, 334, 612, 434}},
      {poMainFormCenter, RECT{200, 150, 400, 250}},
  };
  for (const TCase& c : cases) {
    TForm* f = new TForm(Application);
    f->SetBounds(7, 9, 200, 100);
    f->SetPosition(c.position);
    f->Show();
    Pump();
    EXPECT_EQ(f->BoundsRect(), c.expected) << c.position;
    RECT wr;
    // The window the display holds must agree with the form's own BoundsRect.
    GetWindowRect(f->Handle(), &wr);
    EXPECT_EQ(wr, c.expected);
    delete f;
  }
}

TEST_F(FormsTest, BorderAndStayOnTopRecreateTheWindow) {
  TForm* f = ShownForm();
  auto* edit = new TTestEdit(f);
  edit->SetParent(f);
  edit->SetText("kept");
  // Handles and the window count are taken before the style changes, to show afterwards that the
  // windows were replaced and not added to.
  HWND before = f->Handle();
  HWND editBefore = edit->Handle();
  size_t windows = WindowCount();
  struct TCase {
    TFormBorderStyle border;
    TFormStyle style;
    DWORD styleBits;
    DWORD exBits;
  };
  const TCase cases[] = {
      {bsDialog, fsNormal, WS_CAPTION, WS_EX_DLGMODALFRAME},
      {bsToolWindow, fsNormal, WS_CAPTION, WS_EX_TOOLWINDOW},
      {bsNone, fsStayOnTop, WS_POPUP, WS_EX_TOPMOST},
      {bsSizeable, fsNormal, WS_THICKFRAME, 0},
  };
  // Each border or form style change recreates the form's window. The new one must carry the
  // matching style bits, must be visible and must still parent the edit.
  for (const TCase& c : cases) {
    f->SetBorderStyle(c.border);
    f->SetFormStyle(c.style);
    Pump();
    HWND h = f->Handle();
    EXPECT_EQ(GetWindowLongPtr(h, GWL_STYLE) & c.styleBits, c.styleBits);
    EXPECT_EQ(GetWindowLongPtr(h, GWL_EXSTYLE) & c.exBits, c.exBits);
    // Checked in the backend's record as well, so the topmost flag reaches the display and not
    // only the window's style.
    EXPECT_EQ(backend_->TopLevel(h).info.exStyle & WS_EX_TOPMOST,
              c.style == fsStayOnTop ? WS_EX_TOPMOST : 0u);
    EXPECT_TRUE(IsWindowVisible(h));
    EXPECT_TRUE(IsChild(h, edit->Handle()));
  }
  EXPECT_NE(f->Handle(), before);
  EXPECT_NE(edit->Handle(), editBefore);
  EXPECT_FALSE(IsWindow(before));
  EXPECT_EQ(WindowCount(), windows);
  // The edit's text survives its own window being recreated, both in the object and in the window.
  EXPECT_EQ(edit->Text(), "kept");
  EXPECT_EQ(GetWindowText(edit->Handle()), "kept");
}

TEST_F(FormsTest, WindowStateFollowsTheWindow) {
  TForm* f = ShownForm();
  f->SetWindowState(wsMinimized);
  Pump();
  EXPECT_TRUE(IsIconic(f->Handle()));
  EXPECT_TRUE(backend_->TopLevel(f->Handle()).minimized);
  f->SetWindowState(wsNormal);
  Pump();
  EXPECT_FALSE(IsIconic(f->Handle()));
  // A maximize done through the window and not through the property must still show up in
  // WindowState.
  SendMessage(f->Handle(), WM_SYSCOMMAND, SC_MAXIMIZE, 0);
  Pump();
  EXPECT_EQ(f->WindowState(), wsMaximized);
}

TEST_F(FormsTest, FormHostedInsideAnotherControl) {
  TForm* host = ShownForm(400, 300);
  auto* hostEdit = new TTestEdit(host);
  hostEdit->SetParent(host);
  auto* panel = new TCustomControl(host);
  panel->SetParent(host);
  panel->SetBounds(0, 40, 400, 260);
  // Keeps Tab from stopping on the panel, so it moves straight from the host's field to the hosted
  // form's field.
  panel->SetTabStop(false);

  TForm* inner = new TForm(host);
  bool shown = false;
  inner->OnShow = [&](TObject*) { shown = true; };
  inner->SetParent(panel);
  inner->SetBorderStyle(bsNone);
  // alClient fills the 400x260 panel, so the inner form sits at (0, 0, 400, 260) in panel
  // coordinates.
  inner->SetAlign(alClient);
  auto* innerEdit = new TTestEdit(inner);
  innerEdit->SetParent(inner);
  innerEdit->SetBounds(5, 5, 100, 21);
  inner->Show();
  Pump();

  EXPECT_TRUE(shown);
  EXPECT_TRUE(GetWindowLongPtr(inner->Handle(), GWL_STYLE) & WS_CHILD);
  EXPECT_TRUE(IsChild(host->Handle(), inner->Handle()));
  EXPECT_EQ(inner->BoundsRect(), (RECT{0, 0, 400, 260}));
  // The field inside the hosted form reports the host as its parent form, and the host's
  // ActiveControl follows focus into the hosted form.
  EXPECT_EQ(GetParentForm(innerEdit), host);
  // Tab runs from the host's field into the hosted form's.
  hostEdit->SetFocus();
  Pump();
  Key(VK_TAB);
  EXPECT_EQ(GetFocus(), innerEdit->Handle());
  EXPECT_EQ(host->ActiveControl(), innerEdit);
  delete inner;
  // Deleting the hosted form clears the host's ActiveControl, which would otherwise point at the
  // freed field.
  EXPECT_EQ(host->ActiveControl(), nullptr);
}

TEST_F(FormsTest, KeyPreviewSeesKeysFirst) {
  TForm* f = ShownForm();
  auto* edit = new TTestEdit(f);
  edit->SetParent(f);
  edit->SetFocus();
  Pump();
  std::vector<std::string> log;
  f->OnKeyDown = [&](TObject*, Word& key, TShiftState) {
    log.push_back("form.down." + std::to_string(key));
    // Setting key to 0 in the preview eats X: the edit sees no down and no character.
    if (key == 'X') key = 0;
  };
  f->OnKeyPress = [&](TObject*, char& key) {
    log.push_back(std::string("form.press.") + key);
    if (key == '\r') key = 0;  // a form that moves on with Enter swallows it
  };
  edit->OnKeyDown = [&](TObject*, Word& key, TShiftState) {
    log.push_back("edit.down." + std::to_string(key));
  };
  Key('A', 'a');
  EXPECT_EQ(log, std::vector<std::string>{"edit.down.65"});  // no preview yet
  EXPECT_EQ(edit->Typed, "a");
  log.clear();
  f->SetKeyPreview(true);
  Key('B', 'b');
  Key('X', 'x');
  Key(VK_RETURN);
  // With preview on, the form sees each key before the edit. For X the form's down is the only
  // entry. Enter reaches both downs, and the form's press then eats '\r', so nothing is typed for
  // it.
  EXPECT_EQ(log, (std::vector<std::string>{"form.down.66", "edit.down.66", "form.press.b",
                                           "form.down.88", "form.down.13", "edit.down.13",
                                           "form.press.\r"}));
  EXPECT_EQ(edit->Typed, "ab");
}

TEST_F(FormsTest, HintsAppearAfterThePause) {
  TForm* f = ShownForm();
  auto* box = new TTestBox(f);
  box->SetParent(f);
  box->SetBounds(50, 50, 40, 40);
  // The part before '|' is the hint window's caption ("Today") and the part after it is
  // Application->Hint ("Shows today's page").
  box->SetHint("Today|Shows today's page");
  box->SetShowHint(true);
  auto* plain = new TTestBox(f);
  plain->SetParent(f);
  plain->SetBounds(150, 50, 40, 40);
  int hintChanges = 0;
  Application->OnHint = [&](TObject*) { ++hintChanges; };
  Application->SetHintPause(500);

  InputMouseMove(f->Handle(), POINT{60, 60});
  Pump();
  // Application->Hint changes at once when the mouse arrives, long before the hint window shows.
  EXPECT_EQ(Application->Hint(), "Shows today's page");
  EXPECT_EQ(hintChanges, 1);
  EXPECT_TRUE(Application->HintWindow() == nullptr || !Application->HintWindow()->Shown());
  // The window shows only after the full 500 ms pause: at 499 ms it is still hidden, and at 501 ms
  // it is up.
  clock_.Advance(499);
  Pump();
  EXPECT_TRUE(Application->HintWindow() == nullptr || !Application->HintWindow()->Shown());
  clock_.Advance(2);
  Pump();
  ASSERT_NE(Application->HintWindow(), nullptr);
  EXPECT_TRUE(Application->HintWindow()->Shown());
  EXPECT_EQ(Application->HintWindow()->Caption(), "Today");
  EXPECT_EQ(GetActiveWindow(), f->Handle());  // the hint takes no activation
  // A click hides it; leaving for a control without a hint clears the text.
  HeadlessClick(f->Handle(), POINT{60, 60});
  Pump();
  EXPECT_FALSE(Application->HintWindow()->Shown());
  // The second box has no hint, so moving onto it empties Application->Hint, and the hint window
  // stays hidden.
  InputMouseMove(f->Handle(), POINT{160, 60});
  Pump();
  EXPECT_EQ(Application->Hint(), "");
  clock_.Advance(1000);
  Pump();
  EXPECT_FALSE(Application->HintWindow()->Shown());
}

TEST_F(FormsTest, TheHintOfAControlTiedToAnActionNamesItsShortCutWhenAsked) {
  TForm* f = ShownForm();
  auto* action = new TCustomAction(f);
  action->SetHint("Save|Writes the page");
  action->SetShortCut(ShortCut('S', ssCtrl));
  auto* tied = new TTestBox(f);
  tied->SetParent(f);
  tied->SetBounds(50, 50, 40, 40);
  tied->SetShowHint(true);
  tied->SetAction(action);
  auto* plain = new TTestBox(f);
  plain->SetParent(f);
  plain->SetBounds(150, 50, 40, 40);
  plain->SetShowHint(true);
  plain->SetHint("Plain");
  Application->SetHintPause(10);
  // The hint shown after resting on a control, "" when none.
  auto hintOver = [&](POINT p) -> std::string {
    InputMouseMove(f->Handle(), POINT{5, 5});
    Pump();
    InputMouseMove(f->Handle(), p);
    Pump();
    clock_.Advance(11);
    Pump();
    THintWindow* w = Application->HintWindow();
    return w && w->Shown() ? w->Caption() : "";
  };
  struct TCase {
    const char* name;
    bool shortCuts;
    TShortCut shortCut;
    POINT at;
    const char* shown;
  } cases[] = {
      {"with short-cuts", true, ShortCut('S', ssCtrl), POINT{60, 60}, "Save (Ctrl+S)"},
      {"without short-cuts", false, ShortCut('S', ssCtrl), POINT{60, 60}, "Save"},
      {"an action without one", true, scNone, POINT{60, 60}, "Save"},
      {"a control without an action", true, ShortCut('S', ssCtrl), POINT{160, 60}, "Plain"},
  };
  for (const TCase& c : cases) {
    Application->SetHintShortCuts(c.shortCuts);
    action->SetShortCut(c.shortCut);
    EXPECT_EQ(hintOver(c.at), c.shown) << c.name;
    EXPECT_EQ(Application->Hint(), c.at.x == 60 ? "Writes the page" : "Plain") << c.name;
  }
}

TEST_F(FormsTest, WhileAHintShowsTheNextControlsFollowsAfterTheShortPause) {
  TForm* f = ShownForm();
  for (Integer i = 0; i < 3; ++i) {
    auto* box = new TTestBox(f);
    box->SetParent(f);
    box->SetBounds(50 + 50 * i, 50, 40, 40);
    box->SetHint(std::string(1, static_cast<char>('A' + i)));
    box->SetShowHint(true);
  }
  Application->SetHintPause(500);
  Application->SetHintShortPause(50);
  // Box i's centre is at x 60 + 50*i, so boxes 0, 1 and 2 are entered at x 60, 110 and 160.
  auto moveTo = [&](Integer box) {
    InputMouseMove(f->Handle(), POINT{60 + 50 * box, 60});
    Pump();
  };
  // Waits `ms` and answers the hint shown then ("" for none).
  auto after = [&](Integer ms) -> std::string {
    clock_.Advance(ms);
    Pump();
    THintWindow* w = Application->HintWindow();
    return w && w->Shown() ? w->Caption() : "";
  };
  moveTo(0);
  EXPECT_EQ(after(499), "");
  // The first hint needs the full 500 ms. B then needs only the 50 ms short pause, since A was
  // showing when the mouse moved on.
  EXPECT_EQ(after(2), "A");
  moveTo(1);
  EXPECT_EQ(after(49), "");
  EXPECT_EQ(after(2), "B");
  // Leaving C after 20 ms, before its hint came up, still lets B come up after the short pause (51
  // ms).
  moveTo(2);  // moving on before it shows keeps the short pause
  EXPECT_EQ(after(20), "");
  moveTo(1);
  EXPECT_EQ(after(51), "B");
  // A click ends the hint: the next one waits the full pause again.
  HeadlessClick(f->Handle(), POINT{110, 60});
  Pump();
  moveTo(2);
  EXPECT_EQ(after(51), "");
  EXPECT_EQ(after(450), "C");
  // A short pause of zero shows the next hint with no wait at all.
  Application->SetHintShortPause(0);
  moveTo(0);
  EXPECT_EQ(after(0), "A");
}

TEST_F(FormsTest, HelpIsAStandInThatOpensAnExistingFile) {
  std::vector<std::vector<std::string>> started;
  // Every program start is recorded instead of run. The runner that was in place is kept and
  // restored before the test ends.
  TProgramRunner previous = SetProgramRunner([&](const std::vector<std::string>& argv, TRunMode) {
    started.push_back(argv);
    return TRunResult{true, 0, ""};
  });
  // With no help file set, or with one that does not exist, HelpContext reports failure and starts
  // nothing.
  EXPECT_FALSE(Application->HelpContext(10));  // no help file
  Application->SetHelpFile("/nonexistent/Quorvel.hlp");
  EXPECT_FALSE(Application->HelpContext(10));
  EXPECT_TRUE(started.empty());
  // A real file is written under the test temp directory so that the existence check passes.
  std::string file = testing::TempDir() + "classlib_help.hlp";
  { std::FILE* fp = std::fopen(file.c_str(), "w"); std::fputs("help", fp); std::fclose(fp); }
  Application->SetHelpFile(file);
  TForm* f = ShownForm();
  auto* edit = new TTestEdit(f);
  edit->SetParent(f);
  f->SetHelpContext(77);
  edit->SetFocus();
  Pump();
  // F1 in the field asks for the form's help context, and exactly one program start is expected,
  // with the help file as its last argument.
  Key(VK_F1);  // the form names the topic for its field
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].back(), file);
  SetProgramRunner(previous);
  std::remove(file.c_str());
}

TEST_F(FormsTest, ScreenReportsItsMetricsFormsAndFonts) {
  // These are the headless display's fixed metrics, which the centring figures in the position
  // test also depend on.
  EXPECT_EQ(Screen->Width(), 1024);
  EXPECT_EQ(Screen->Height(), 768);
  EXPECT_EQ(Screen->WorkAreaRect(), (RECT{0, 0, 1024, 768}));
  EXPECT_EQ(Screen->PixelsPerInch(), 96);
  TForm* a = ShownForm();
  TForm* b = ShownForm();
  EXPECT_EQ(Screen->FormCount(), 2);
  EXPECT_EQ(Screen->ActiveForm(), b);
  // Index 0 holds the form shown last, which is also the active one.
  EXPECT_EQ(Screen->Forms(0), b);
  SetActiveWindow(a->Handle());
  Pump();
  EXPECT_EQ(Screen->ActiveForm(), a);
  delete b;
  EXPECT_EQ(Screen->FormCount(), 1);
  TStrings* fonts = Screen->Fonts();
  EXPECT_GE(fonts->IndexOf("Arial"), 0);
  EXPECT_GE(fonts->IndexOf("MS Sans Serif"), 0);
  EXPECT_GT(fonts->Count(), 4);
  Screen->SetCursor(crHourGlass);
  InputMouseMove(a->Handle(), POINT{10, 10});
  Pump();
  // The screen cursor reaches the window the mouse is over, and the backend records it as the wait
  // shape.
  EXPECT_EQ(backend_->TopLevel(a->Handle()).cursor, TCursorShape::Wait);
  Screen->SetCursor(crDefault);
}

TEST_F(FormsTest, ReleaseFreesTheFormFromTheLoop) {
  TForm* f = ShownForm();
  bool destroyed = false;
  f->OnDestroy = [&](TObject*) { destroyed = true; };
  // Release inside the form's own handler puts off the freeing until the loop runs again, so the
  // handler does not free the form it is running in.
  f->OnClick = [f](TObject*) { f->Release(); };
  HeadlessClick(f->Handle(), POINT{5, 5});
  Pump();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Screen->FormCount(), 0);
}

TEST_F(FormsTest, SampleFormPicture) {
  TForm* f = ShownForm(320, 200);
  f->SetCaption("Sample");
  auto* top = new TTestBox(f);
  top->SetParent(f);
  top->SetAlign(alTop);
  top->SetHeight(30);
  top->SetColor(clNavy);
  auto* edit = new TTestEdit(f);
  edit->SetParent(f);
  edit->SetBounds(20, 50, 150, 21);
  edit->OnPaint = [edit](TObject*) {
    edit->Canvas()->Brush()->SetColor(clWindow);
    edit->Canvas()->FillRect(edit->ClientRect());
    edit->Canvas()->TextOut(3, 3, "Today is Friday");
  };
  auto* ok = new TTestButton(f);
  ok->SetParent(f);
  ok->SetBounds(20, 100, 75, 25);
  ok->OnPaint = [ok](TObject*) {
    RECT r = ok->ClientRect();
    ok->Canvas()->Brush()->SetColor(clBtnFace);
    ok->Canvas()->FillRect(r);
    DrawEdge(ok->Canvas()->Handle(), &r, EDGE_RAISED, BF_RECT);
    ok->Canvas()->Brush()->SetStyle(bsClear);
    DrawText(ok->Canvas()->Handle(), "OK", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  };
  f->Invalidate();
  f->Update();
  Pump();
  // Point (5, 5) lies in the navy top band. Point (300, 180) is uncovered client area, painted in
  // button face.
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{5, 5}), ColorToRGB(clNavy));
  EXPECT_EQ(GetWindowPixel(f->Handle(), POINT{300, 180}), ColorToRGB(clBtnFace));
  std::error_code ec;
  std::filesystem::create_directories("artefacts", ec);
  // Looking at it is optional: a folder that cannot be written is no failure.
  if (ec) return;
  TBitmap picture;
  picture.SetSize(f->Width(), f->Height());
  f->PaintTo(picture.Canvas(), 0, 0);
  // PaintTo must produce the same background pixel in a bitmap.
  EXPECT_EQ(picture.Canvas()->Pixel(300, 180), ColorToRGB(clBtnFace));
  try {
    // Failing to save the picture is ignored, since only the pixel checks decide the test.
    picture.SaveToPng("artefacts/sample_form.png");
  } catch (const Exception&) {
  }
  SaveWindowPng(f->Handle(), "artefacts/sample_window.png");
}

// The form's icon reaches the display as ARGB pixels with its transparent
// colour left out, survives a re-created window, and can be taken away; a
// form inside another has no window of its own to carry one.
TEST_F(FormsTest, IconReachesTheDisplayWithItsTransparentColourLeftOut) {
  TIcon icon;
  icon.Bitmap()->SetSize(4, 3);
  TCanvas* c = icon.Bitmap()->Canvas();
  c->Brush()->SetColor(clFuchsia);
  // Fuchsia fills every pixel and is taken as the transparent colour. Only (1, 1) gets a real
  // colour.
  c->FillRect(RECT{0, 0, 4, 3});
  c->SetPixel(1, 1, RGB(0x12, 0x34, 0x56));
  TForm* f = new TForm(Application);
  // Set before the window exists, so the icon must be applied when the window is made.
  f->SetIcon(&icon);  // before the window exists
  f->Show();
  Pump();
  auto shown = [&] { return backend_->TopLevel(f->Handle()).icon; };
  TWindowIconImage image = shown();
  ASSERT_EQ(image.width, 4);
  ASSERT_EQ(image.height, 3);
  ASSERT_EQ(image.argb.size(), 12u);
  // Row-major ARGB: (1, 1) is index 1*4 + 1 = 5, with full alpha. The other 11 fuchsia pixels come
  // out as 0.
  EXPECT_EQ(image.argb[1 * 4 + 1], 0xFF123456u);
  EXPECT_EQ(image.argb[0], 0u);
  EXPECT_EQ(std::count(image.argb.begin(), image.argb.end(), 0u), 11);

  // After the window is recreated, the backend's record for the new handle still carries all 12
  // pixels.
  f->RecreateWnd();
  Pump();
  EXPECT_EQ(shown().argb.size(), 12u);
  f->SetIcon(nullptr);
  EXPECT_TRUE(shown().argb.empty());

  TForm* inner = new TForm(f);
  inner->SetParent(f);
  inner->SetIcon(&icon);
  inner->Show();
  Pump();
  // A form placed inside another has a child window, so the display refuses an icon for it.
  EXPECT_FALSE(SetWindowIcon(inner->Handle(), image));
  delete f;
}

}  // namespace

TEST_F(FormsTest, InitializeTakesMonthAndDayNamesFromTheLocale) {
  // Skipped where the locale cannot be provided. LC_ALL is set only around Initialize and then
  // restored or unset, and FormatSettings is restored from saved before the checks.
  if (!ProvideTestLocale("de_DE.UTF-8")) GTEST_SKIP() << "cannot build a German locale here";
  const TFormatSettings saved = FormatSettings;
  const char* old = getenv("LC_ALL");
  const std::string oldValue = old ? old : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  Application->Initialize();
  if (old) setenv("LC_ALL", oldValue.c_str(), 1); else unsetenv("LC_ALL");
  const TFormatSettings seen = FormatSettings;
  FormatSettings = saved;
  // Index 2 is the third month. The date format is expected to stay as it was while the names
  // change.
  EXPECT_EQ(seen.LongMonthNames[2], "M\xE4rz");
  EXPECT_EQ(seen.ShortDayNames[0], "So");
  EXPECT_EQ(seen.ShortDateFormat, saved.ShortDateFormat);
}

TEST_F(FormsTest, ASettingsChangeReachesTheFormatsAndTheHintWindowAsAsked) {
  if (!ProvideTestLocale("de_DE.UTF-8")) GTEST_SKIP() << "cannot build a German locale here";
  const TFormatSettings saved = FormatSettings;
  const char* old = getenv("LC_ALL");
  const std::string oldValue = old ? old : "";
  TForm* f = ShownForm();
  auto* box = new TTestBox(f);
  box->SetParent(f);
  box->SetBounds(50, 50, 40, 40);
  box->SetHint("Today");
  box->SetShowHint(true);
  struct Case {
    bool formats, metrics;
  } cases[] = {{true, true}, {false, false}, {true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.formats) + std::to_string(c.metrics));
    FormatSettings = saved;
    Application->SetUpdateFormatSettings(c.formats);
    Application->SetUpdateMetricSettings(c.metrics);
    InputMouseMove(f->Handle(), POINT{60 + (c.metrics ? 1 : 2), 60});
    Pump();
    // One millisecond past the pause, so the hint window exists before the settings change
    // arrives.
    clock_.Advance(Application->HintPause() + 1);
    Pump();
    ASSERT_NE(Application->HintWindow(), nullptr);
    // The locale is set only while the settings change is handled, then put back at once so the
    // rest of the run keeps its own.
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    InputSettingsChanged();
    Pump();
    if (old) setenv("LC_ALL", oldValue.c_str(), 1); else unsetenv("LC_ALL");
    // The names follow the locale only when format updates are on; otherwise the saved names stay.
    EXPECT_EQ(FormatSettings.LongMonthNames[2], c.formats ? "M\xE4rz" : "March");
    EXPECT_EQ(FormatSettings.ShortDateFormat, saved.ShortDateFormat);
    // The hint window goes, to be made again with the current fonts.
    EXPECT_EQ(Application->HintWindow() == nullptr, c.metrics);
    // Moving away and cancelling the hint starts each case with no hint showing.
    InputMouseMove(f->Handle(), POINT{200, 150});
    Pump();
    Application->CancelHint();
  }
  // Put back for the rest of the test run, whatever the last case left behind.
  FormatSettings = saved;
}
