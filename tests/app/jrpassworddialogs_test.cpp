// The password dialogs driven by key presses, as a user fills them in.
#include <memory>

#include "app/jrchangepassdlg.h"
#include "app/jrdlgpassword.h"
#include "jrformtest.h"

namespace {

class MemoryStore : public jr::TPasswordStore {
 public:
  std::optional<std::string> Stored() override { return value; }
  void Replace(const std::string& v) override { value = v; }
  std::optional<std::string> value;
};

using PasswordDialogTest = JrFormTest;

TEST_F(PasswordDialogTest, TypedPasswordIsReadBackAndCappedAtForty) {
  struct Case {
    std::string typed;
    Word closeKey;
    bool accepted;
    std::string read;
  };
  const Case cases[] = {
      {"secret", VK_RETURN, true, "secret"},
      {std::string(41, 'k'), VK_RETURN, true, std::string(40, 'k')},
      {"secret", VK_ESCAPE, false, "secret"},
      {"", VK_RETURN, false, ""},
      {"   ", VK_RETURN, false, ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TdlgPassword, TComponentDeleter> dlg(new TdlgPassword(Application));
    EXPECT_EQ(dlg->Caption(), "Quorvel Password");
    Script({[&] { Type(c.typed); }, [&] { Key(c.closeKey); }});
    EXPECT_EQ(dlg->AskPassword(), c.accepted) << c.typed;
    EXPECT_EQ(dlg->Password(), c.read) << c.typed;
  }
}

TEST_F(PasswordDialogTest, ChangeNeedsTheRightOldPassword) {
  struct Case {
    const char* oldTyped;
    const char* newTyped;
    Word closeKey;
    bool changed;
    const char* message;
    const char* opensAfter;
  };
  const Case cases[] = {
      {"FiRsT", "second", VK_RETURN, true, "", "SECOND"},
      {"wrong", "second", VK_RETURN, false, "Improper Password Entered", "first"},
      {"first", "", VK_RETURN, false, "", "first"},
      {"first", "second", VK_ESCAPE, false, "", "first"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    jr::TJournalPassword pw(store, "KESTRO");
    ASSERT_TRUE(pw.Set("first"));
    std::unique_ptr<TfmChangePassworddlg, TComponentDeleter> dlg(new TfmChangePassworddlg(Application));
    std::string message;
    // Enter in the old field moves to the new one; Enter there moves to OK,
    // and Enter on OK closes.
    Script({[&] { Type(c.oldTyped); },
            [&] { Key(VK_RETURN); },
            [&] { Type(c.newTyped); },
            [&] {
              if (c.closeKey == VK_RETURN) Key(VK_RETURN);
            },
            [&] { Key(c.closeKey); },
            [&] { message = TakeMessage(); }});
    EXPECT_EQ(dlg->ChangePassword(pw), c.changed) << c.oldTyped << " -> " << c.newTyped;
    EXPECT_EQ(message, c.message) << c.oldTyped << " -> " << c.newTyped;
    EXPECT_TRUE(pw.Check(c.opensAfter)) << c.oldTyped << " -> " << c.newTyped;
  }
}

}  // namespace
