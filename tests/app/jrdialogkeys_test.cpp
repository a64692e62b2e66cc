// The editing keys of the journal's dialog fields, the first time a dialog
// is shown and every time after: a dialog closed from the keyboard (Alt and
// its button's letter, as fast as a typing tool sends them) leaves nothing
// behind that changes what the next dialog's keys mean.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/jrbackup.h"
#include "app/jrchangepassdlg.h"
#include "app/jrdlgpassword.h"
#include "app/jroptions.h"
#include "app/jrrestore.h"
#include "app/jrsettings.h"
#include "jrformtest.h"
#include "platform/rtl/inifiles.h"

namespace {

class DialogKeysTest : public JrProgramFolderFormTest {
 protected:
  void SetUp() override {
    JrProgramFolderFormTest::SetUp();
    jr::PrepareProgramFolder(dir_.Path());
    ini_ = std::make_unique<TIniFile>(dir_ / "jrconfig.ini");
  }

  // Queues `vk` pressed with `modifiers` held, all at once and without
  // handling any of it, as a typing tool's key events arrive together.
  static void Chord(const std::vector<Word>& modifiers, Word vk, Byte ch = 0) {
    for (Word m : modifiers) InputKey(m, true);
    InputKey(vk, true, ch);
    InputKey(vk, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) InputKey(*m, false);
  }
  static void Do(const std::vector<Word>& modifiers, Word vk) {
    Chord(modifiers, vk);
    Pump();
  }

  // The field's text after each step of an edit a user makes over a
  // remembered value: the whole text replaced, a letter rubbed out, the
  // first deleted, then all copied, deleted and pasted back twice.
  static std::vector<std::string> EditSteps(TOvcSimpleField* field) {
    std::vector<std::string> seen;
    field->SetValueString("remembered");
    field->SetFocus();
    Pump();
    auto note = [&] { seen.push_back(field->GetValueString()); };
    Do({}, VK_END);
    Do({VK_SHIFT}, VK_HOME);
    Type("abc");
    note();
    Do({}, VK_BACK);
    note();
    Do({}, VK_HOME);
    Do({}, VK_DELETE);
    note();
    Do({VK_CONTROL}, 'A');
    Do({VK_CONTROL}, 'C');
    Do({}, VK_DELETE);
    note();
    Do({VK_CONTROL}, 'V');
    Do({VK_CONTROL}, 'A');
    Do({VK_CONTROL}, 'X');
    note();
    Do({VK_CONTROL}, 'V');
    Do({VK_CONTROL}, 'V');
    note();
    return seen;
  }

  std::unique_ptr<TIniFile> ini_;
};

TEST_F(DialogKeysTest, FieldsTakeTheEditingKeysEveryTimeTheDialogIsShown) {
  // One dialog of each kind with an edit field: how it is made and shown,
  // the field, and the letter of the button that closes it.
  struct Kind {
    const char* name;
    std::function<TForm*()> make;
    std::function<void(TForm*)> show;
    std::function<TOvcSimpleField*(TForm*)> field;
    Word closeLetter;
    // A password field copies its mask characters, never the password.
    bool password;
  };
  auto modal = [](TForm* f) { f->ShowModal(); };
  auto noTables = [](bool) {};
  const Kind kinds[] = {
      {"backup", [&] { return new TfmBackup(Application, *ini_, dir_.Path(), noTables); }, modal,
       [](TForm* f) { return static_cast<TfmBackup*>(f)->osmpFolder; }, 'C', false},
      {"restore", [&] { return new TfmRestore(Application, *ini_, dir_.Path(), noTables); }, modal,
       [](TForm* f) { return static_cast<TfmRestore*>(f)->osmpFolder; }, 'C', false},
      {"password", [] { return new TdlgPassword(Application); },
       [](TForm* f) { static_cast<TdlgPassword*>(f)->AskPassword(); },
       [](TForm* f) { return static_cast<TdlgPassword*>(f)->osmplPass; }, 'C', true},
      {"change password", [] { return new TfmChangePassworddlg(Application); }, modal,
       [](TForm* f) { return static_cast<TfmChangePassworddlg*>(f)->osmplPassOld; }, 'C',
       true},
      {"options",
       [&] { return new TfmOptions(Application, *ini_, dir_.Path(), dir_ / "ClockFace/", nullptr); },
       modal, [](TForm* f) { return static_cast<TfmOptions*>(f)->osmpName; }, 'O', false},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.name);
    const std::vector<std::string> expected{"abc", "ab", "b", "", "", k.password ? "**" : "bb"};
    for (int shown = 1; shown <= 3; ++shown) {
      SCOPED_TRACE("shown " + std::to_string(shown));
      std::unique_ptr<TForm, TComponentDeleter> dlg(k.make());
      std::vector<std::string> seen;
      Script({[&] { seen = EditSteps(k.field(dlg.get())); },
              // Closed by its button's letter with Alt, the key releases
              // still queued behind the press that closes it.
              [&] { Chord({VK_MENU}, k.closeLetter, static_cast<Byte>(k.closeLetter + 'a' - 'A')); }});
      k.show(dlg.get());
      Application->OnIdle = nullptr;
      EXPECT_FALSE(dlg->Visible());
      EXPECT_EQ(seen, expected);
    }
  }
}

}  // namespace
