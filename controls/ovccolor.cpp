/*
 * Keeps a background and a text colour together with their defaults and calls OnChange after each
 * real change. The setters ignore a value equal to the current one, a colour other than its
 * default clears UseDefault, and setting UseDefault to true puts both defaults back.
 */
#include "controls/ovccolor.h"

TOvcColors::TOvcColors(TColor defaultBack, TColor defaultText)
    : defaultBack_(defaultBack), defaultText_(defaultText), back_(defaultBack), text_(defaultText) {}

void TOvcColors::Changed() {
  if (OnChange) OnChange(this);
}

void TOvcColors::SetBackColor(TColor value) {
  if (value == back_) return;
  back_ = value;
  // Setting a colour back to its default leaves UseDefault cleared.
  if (value != defaultBack_) useDefault_ = false;
  Changed();
}

void TOvcColors::SetTextColor(TColor value) {
  if (value == text_) return;
  text_ = value;
  if (value != defaultText_) useDefault_ = false;
  Changed();
}

void TOvcColors::SetUseDefault(bool value) {
  if (value == useDefault_) return;
  useDefault_ = value;
  if (value) {
    back_ = defaultBack_;
    text_ = defaultText_;
  }
  Changed();
}

void TOvcColors::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TOvcColors*>(source);
  if (other == nullptr) {
    TPersistent::Assign(source);
    return;
  }
  back_ = other->back_;
  text_ = other->text_;
  useDefault_ = other->useDefault_;
  // Assign copies all three values and fires OnChange once.
  Changed();
}
