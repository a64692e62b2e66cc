// Fixture for the class-library tests: a headless display, a manual clock,
// a fresh application object and screen per case, and small controls that
// stand in for the standard ones (a push button with default/cancel roles,
// an entry field that wants characters, a painted box).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/clock.h"
#include "platform/ws/message.h"
#include "platform/ws/paint.h"

// A push button: Space or a click clicks it, a default one takes Enter and a
// cancel one Escape through CM_DIALOGKEY, and a click sets the form's
// ModalResult.
class TTestButton : public TCustomControl {
 public:
  explicit TTestButton(TComponent* owner) : TCustomControl(owner) {
    SetTabStop(true);
    SetBounds(0, 0, 75, 25);
  }
  bool Default = false;
  bool Cancel = false;
  TModalResult ModalResult = mrNone;
  void Click() override {
    TCustomControl::Click();
    if (ModalResult != mrNone)
      if (TForm* f = GetParentForm(this)) f->SetModalResult(ModalResult);
  }
  void WndProc(TMessage& m) override {
    if (m.Msg == CM_DIALOGKEY && Visible() && Enabled() &&
        ((Default && m.WParam == VK_RETURN && !FocusedOtherButton()) ||
         (Cancel && m.WParam == VK_ESCAPE))) {
      Click();
      m.Result = 1;
      return;
    }
    if (m.Msg == WM_KEYUP && m.WParam == VK_SPACE) Click();
    TCustomControl::WndProc(m);
  }

 private:
  bool FocusedOtherButton() {
    TWinControl* f = FindControl(GetFocus());
    return f && f != this && dynamic_cast<TTestButton*>(f) != nullptr;
  }
};

// An entry field: wants characters (and, on request, Enter) and collects
// what is typed.
class TTestEdit : public TCustomControl {
 public:
  explicit TTestEdit(TComponent* owner) : TCustomControl(owner) {
    SetTabStop(true);
    SetColor(clWindow);
    SetBounds(0, 0, 100, 21);
  }
  bool WantReturns = false;
  std::string Typed;
  void WndProc(TMessage& m) override {
    if (m.Msg == WM_GETDLGCODE) {
      m.Result = DLGC_WANTCHARS | DLGC_WANTARROWS | (WantReturns ? DLGC_WANTALLKEYS : 0);
      return;
    }
    TCustomControl::WndProc(m);
  }

 protected:
  void KeyPress(char& key) override {
    TCustomControl::KeyPress(key);
    if (key >= ' ') Typed += key;
  }
};

// A windowless box filled with its colour.
class TTestBox : public TGraphicControl {
 public:
  explicit TTestBox(TComponent* owner) : TGraphicControl(owner) { SetBounds(0, 0, 20, 20); }

 protected:
  void Paint() override {
    Canvas()->Brush()->SetColor(Color());
    Canvas()->FillRect(RECT{0, 0, Width(), Height()});
    TGraphicControl::Paint();
  }
};

class ClassLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetNow(100000);
    backend_ = InstallHeadlessBackend();
    ASSERT_NE(backend_, nullptr);
    InitApplication();
    ASSERT_NE(Application, nullptr);
    ASSERT_NE(Screen, nullptr);
  }

  void TearDown() override {
    DoneApplication();
    for (HWND h : GetChildWindows(0)) DestroyWindow(h);
    MSG m;
    while (PeekMessage(&m, 0, 0, 0, PM_REMOVE)) {
    }
    EXPECT_EQ(WindowCount(), 0u);
    EXPECT_TRUE(UninstallDisplayBackend());
  }

  static void Pump() { Application->ProcessMessages(); }

  // A form owned by the application, shown and active.
  template <class T = TForm>
  T* ShownForm(Integer w = 300, Integer h = 200) {
    T* f = new T(Application);
    f->SetBounds(100, 100, w, h);
    f->Show();
    Pump();
    return f;
  }

  static void Key(Word vk, Byte ch = 0) {
    HeadlessKeyPress(vk, ch);
    Pump();
  }
  static void ShiftKey(Word vk) {
    InputKey(VK_SHIFT, true);
    InputKey(vk, true);
    InputKey(vk, false);
    InputKey(VK_SHIFT, false);
    Pump();
  }

  // A control of class T on `parent` at `r`.
  template <class T>
  static T* Make(TWinControl* parent, RECT r) {
    T* c = new T(parent);
    c->SetParent(parent);
    c->SetBounds(r.left, r.top, r.Width(), r.Height());
    return c;
  }
  // A click at a point of `control` (client coordinates).
  static void ClickAt(TControl* control, POINT p) {
    TWinControl* top = control->TopParent();
    POINT c = top->ScreenToClient(control->ClientToScreen(p));
    HeadlessClick(top->Handle(), c);
    Pump();
  }

  // Runs `steps` from OnIdle, one per idle moment, while a modal loop runs;
  // after the last one (and a safety margin) every modal form is cancelled.
  void Script(std::vector<std::function<void()>> steps) {
    auto index = std::make_shared<size_t>(0);
    auto list = std::make_shared<std::vector<std::function<void()>>>(std::move(steps));
    Application->OnIdle = [index, list](TObject*, bool& done) {
      done = true;
      size_t i = (*index)++;
      if (i < list->size()) {
        (*list)[i]();
      } else if (i > list->size() + 20) {
        ADD_FAILURE() << "the modal loop did not end";
        for (Integer k = 0; k < Screen->FormCount(); ++k)
          if (Screen->Forms(k)->Modal()) Screen->Forms(k)->SetModalResult(mrAbort);
      }
      // Never block: something queued or not, the loop comes back here.
      PostThreadMessage(WM_NULL, 0, 0);
    };
  }

  TManualClock clock_;
  TClockSourceGuard clockGuard_{clock_};
  THeadlessBackend* backend_ = nullptr;
};
