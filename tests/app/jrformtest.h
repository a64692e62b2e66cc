// Fixture for the journal's forms on the headless display: typing through
// real key messages and finding the modal form that is up.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "controls/ovcbase.h"
#include "platform/gui/buttons.h"
#include "platform/gui/graphics.h"
#include "platform/gui/classlibtest.h"
#include "platform/gui/dialogs.h"
#include "platform/gui/stdctrls.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "support/scoped_env.h"

class JrFormTest : public ClassLibTest {
 protected:
  void TearDown() override {
    // The controls keep an application-wide controller; it goes with the
    // application of each case.
    FreeDefaultController();
    ClassLibTest::TearDown();
  }
  // Types `text` as key presses (letters, digits, blanks).
  static void Type(const std::string& text) {
    TypeAhead(text);
    Pump();
  }
  // Queues the key presses of `text` (letters, digits, blanks; "\r" is
  // Return, "\t" Tab) without handling any: keys typed ahead of a busy
  // program.
  static void TypeAhead(const std::string& text) {
    for (char c : text) {
      if (c == '\r' || c == '\t') {
        HeadlessKeyPress(c == '\r' ? VK_RETURN : VK_TAB);
        continue;
      }
      Word vk = static_cast<Word>(std::toupper(static_cast<unsigned char>(c)));
      if (!std::isalnum(static_cast<unsigned char>(c))) {
        // Punctuation on its US-layout key: an ASCII code would name another
        // key ('.' is VK_DELETE).
        switch (c) {
          case ' ': vk = VK_SPACE; break;
          case '.': vk = 0xBE; break;
          case ',': vk = 0xBC; break;
          case '/': vk = 0xBF; break;
          case ':': case ';': vk = 0xBA; break;
          case '-': vk = 0xBD; break;
          default: vk = 0xDE; break;
        }
      }
      HeadlessKeyPress(vk, static_cast<Byte>(c));
    }
  }
  // The modal form of class T that is up, or null.
  template <class T>
  static T* Modal() {
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<T*>(Screen->Forms(i)); f && f->Modal()) return f;
    return nullptr;
  }
  // The labels in `root` whose text is cut off (sized narrower than the
  // text) or runs into a control beside it, one line each; empty when every
  // text shows whole.
  static std::vector<std::string> CrampedLabels(TWinControl* root) {
    std::vector<std::string> found;
    for (Integer i = 0; i < root->ControlCount(); ++i) {
      TControl* c = root->Controls(i);
      if (!c->Visible()) continue;
      if (auto* w = dynamic_cast<TWinControl*>(c)) {
        for (std::string& f : CrampedLabels(w)) found.push_back(std::move(f));
        continue;
      }
      auto* l = dynamic_cast<TCustomLabel*>(c);
      if (!l || !l->AutoSize() || l->WordWrap() || l->Caption().empty()) continue;
      // What the text needs: the label sized to it, then put back.
      const RECT placed = l->BoundsRect();
      l->SetAutoSize(false);
      l->SetAutoSize(true);
      const Integer need = l->Width();
      l->SetBoundsRect(placed);
      const std::string name = "\"" + l->Caption() + "\"";
      if (need > placed.Width())
        found.push_back(name + " needs " + std::to_string(need) + " pixels, has " +
                        std::to_string(placed.Width()));
      const RECT text{placed.left, placed.top, placed.left + need, placed.bottom};
      for (Integer k = 0; k < root->ControlCount(); ++k) {
        TControl* other = root->Controls(k);
        const RECT o = other->BoundsRect();
        if (other == c || !other->Visible()) continue;
        if (text.left < o.right && o.left < text.right && text.top < o.bottom && o.top < text.bottom)
          found.push_back(name + " runs into " + other->Name() + " \"" + other->Caption() + "\"");
      }
    }
    return found;
  }
  // The labels CrampedLabels finds, and the buttons and check boxes whose
  // caption is wider than the room their face leaves it, one line each.
  // Glyphs are not looked at: the journal's buttons show text alone.
  static std::vector<std::string> ClippedTexts(TWinControl* root) {
    std::vector<std::string> found = CrampedLabels(root);
    auto textWidth = [](TFont* font, std::string caption) {
      std::erase(caption, '&');
      TBitmap scratch;
      scratch.SetSize(1, 1);
      scratch.Canvas()->Font()->Assign(font);
      return scratch.Canvas()->TextWidth(caption);
    };
    std::vector<TControl*> all;
    std::vector<TWinControl*> parents{root};
    while (!parents.empty()) {
      TWinControl* p = parents.back();
      parents.pop_back();
      for (Integer i = 0; i < p->ControlCount(); ++i) {
        TControl* c = p->Controls(i);
        if (!c->Visible()) continue;
        all.push_back(c);
        if (auto* w = dynamic_cast<TWinControl*>(c)) parents.push_back(w);
      }
    }
    for (TControl* c : all) {
      // The room each kind leaves its caption: a push button's bevel and
      // default frame, a speed button's bevel, a check mark and its gap.
      Integer room = -1;
      TFont* font = nullptr;
      if (auto* b = dynamic_cast<TButton*>(c)) {
        room = b->Width() - 8;
        font = b->Font();
      } else if (auto* sb = dynamic_cast<TSpeedButton*>(c)) {
        room = sb->Width() - 6;
        font = sb->Font();
      } else if (auto* cb = dynamic_cast<TCustomCheckBox*>(c)) {
        room = cb->Width() - 13 - 4;
        font = cb->Font();
      } else if (auto* l = dynamic_cast<TCustomLabel*>(c); l && !l->AutoSize() && !l->WordWrap()) {
        room = l->Width();
        font = l->Font();
      }
      if (!font || c->Caption().empty()) continue;
      const Integer need = textWidth(font, c->Caption());
      if (need > room)
        found.push_back(c->Name() + " \"" + c->Caption() + "\" needs " + std::to_string(need) +
                        " pixels, has " + std::to_string(room));
    }
    return found;
  }
  // The text of the message box that is up ("" when none); closes it with
  // Enter.
  static std::string TakeMessage() {
    auto* m = Modal<TMessageForm>();
    if (!m) return "";
    std::string text = m->Message()->Caption();
    Key(VK_RETURN);
    return text;
  }
};

// A form test whose program folder (and so the client's settings file,
// which lives there too) is the fresh folder `dir_` while the test runs.
class JrProgramFolderFormTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    home_.emplace("QUORVEL_HOME", dir_.Path());
  }
  void TearDown() override {
    JrFormTest::TearDown();
    home_.reset();
  }
  TTempDir dir_;

 private:
  std::optional<ScopedEnv> home_;
};
