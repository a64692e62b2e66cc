// Fixture for the memo control tests: a memo on a shown form of the
// headless display, focused, driven by real key and mouse messages.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "memo/rtmemoctl.h"
#include "platform/gui/classlibtest.h"
#include "platform/rtl/streams.h"
#include "platform/ws/input.h"

class MemoTest : public ClassLibTest {
 protected:
  void SetUp() override {
    ClassLibTest::SetUp();
    form_ = ShownForm(420, 320);
    memo_ = Make<TRtMemo>(form_, RECT{10, 10, 310, 210});
    memo_->SetUpdateMode(umImmediate);
    memo_->SetScrollTime(0);
    memo_->SetFocus();
    Pump();
  }

  // A key pressed with the given shift keys held.
  static void Press(Word vk, TShiftState shift = 0, Byte ch = 0) {
    if (shift & ssCtrl) InputKey(VK_CONTROL, true);
    if (shift & ssShift) InputKey(VK_SHIFT, true);
    if (shift & ssAlt) InputKey(VK_MENU, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    if (shift & ssAlt) InputKey(VK_MENU, false);
    if (shift & ssShift) InputKey(VK_SHIFT, false);
    if (shift & ssCtrl) InputKey(VK_CONTROL, false);
    Pump();
  }
  // Types printable text key by key.
  static void Type(const std::string& s) {
    for (char c : s) {
      const Byte b = static_cast<Byte>(c);
      const Word vk = (b >= 'a' && b <= 'z') ? static_cast<Word>(b - 32) : static_cast<Word>(b);
      InputKeyChar(vk, true, b);
      InputKeyChar(vk, false, 0);
    }
    Pump();
  }
  std::string Saved() {
    TStringStream s;
    memo_->SaveToStream(s);
    return s.DataString();
  }
  void Load(const std::string& text) {
    TStringStream s(text);
    memo_->LoadFromStream(s);
    Pump();
  }
  // A click at a point of the memo's client area.
  void ClickMemo(POINT p, Integer button = 0) {
    const POINT c = form_->ScreenToClient(memo_->ClientToScreen(p));
    HeadlessClick(form_->Handle(), c, button);
    Pump();
  }

  TForm* form_ = nullptr;
  TRtMemo* memo_ = nullptr;
};
