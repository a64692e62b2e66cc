// The password dialogs driven by key presses, as a user fills them in.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/jrchangepassdlg.h"
#include "app/jrdlgpassword.h"
#include "jrformtest.h"

namespace {

// Keeps the password table in memory. Stored reports whatever Replace last wrote and is empty
// until the first Set. Unlock is not overridden, so these dialog tests never look at the data key.
class MemoryStore : public jr::TPasswordStore {
 public:
  std::optional<std::string> Stored() override { return value; }
  void Replace(const std::string& v) override { value = v; }
  std::optional<std::string> value;
};

using PasswordDialogTest = JrFormTest;

// Each case types one text, then closes with Return or Escape. A 41-character typing reads back as
// 40 characters. Escape refuses but still reads the typed text back. An empty or all-blank typing
// is refused and reads back as empty.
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
    // The steps run in order while AskPassword holds the dialog up, so the typing lands before the
    // closing key.
    Script({[&] { Type(c.typed); }, [&] { Key(c.closeKey); }});
    EXPECT_EQ(dlg->AskPassword(), c.accepted) << c.typed;
    EXPECT_EQ(dlg->Password(), c.read) << c.typed;
  }
}

// A new password is typed twice: one typo must not set a password nobody
// knows. The dialog stays up after a mismatch, with both fields emptied.
TEST_F(PasswordDialogTest, NewPasswordMustBeTypedTheSameTwice) {
  struct Case {
    std::vector<std::string> tries;  // first and second typing, per try
    Word closeKey;
    bool accepted;
    int mismatches;
    std::string read;
  };
  // Tries come in pairs. In the second case, "secret"/"secrte" mismatch and give one message, and
  // then "other"/"other" is accepted. A second typing that differs only in case still matches.
  const Case cases[] = {
      {{"secret", "SeCrEt"}, VK_RETURN, true, 0, "secret"},
      {{"secret", "secrte", "other", "other"}, VK_RETURN, true, 1, "other"},
      {{"secret", ""}, VK_RETURN, false, 1, ""},
      {{"secret", "secret"}, VK_ESCAPE, false, 0, "secret"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<TdlgPassword, TComponentDeleter> dlg(new TdlgPassword(Application));
    std::vector<std::string> messages;
    std::vector<std::function<void()>> steps;
    for (size_t i = 0; i < c.tries.size(); i += 2) {
      steps.push_back([&, i] { Type(c.tries[i]); });
      steps.push_back([] { Key(VK_RETURN); });  // on to the second field
      steps.push_back([&, i] { Type(c.tries[i + 1]); });
      // Only the last pair ends with the case's close key. Earlier pairs press Return, which
      // raises the mismatch message.
      const bool last = i + 2 >= c.tries.size();
      steps.push_back([&, last] { Key(last ? c.closeKey : VK_RETURN); });
      // The mismatch message is taken before the next pair is typed into the emptied fields.
      if (!last) steps.push_back([&] { messages.push_back(TakeMessage()); });
    }
    // An empty second field is a mismatch too: the dialog is still up.
    steps.push_back([&] {
      // A message form is up here only when the last pair did not match. An example is {"secret",
      // ""}, whose empty second field counts as the one mismatch.
      if (Modal<TMessageForm>()) messages.push_back(TakeMessage());
    });
    // Escape then closes a dialog still left waiting. That is why an empty second field ends
    // refused and reads back as empty.
    steps.push_back([] { Key(VK_ESCAPE); });
    Script(steps);
    EXPECT_EQ(dlg->AskNewPassword(), c.accepted) << c.tries[0];
    Application->OnIdle = nullptr;
    EXPECT_EQ(static_cast<int>(messages.size()), c.mismatches) << c.tries[0];
    for (const std::string& m : messages) EXPECT_EQ(m, kPasswordsDiffer);
    EXPECT_EQ(dlg->Password(), c.read) << c.tries[0];
  }
}

TEST_F(PasswordDialogTest, ChangeNeedsTheRightOldPasswordAndTheNewOneTwice) {
  struct Case {
    const char* oldTyped;
    const char* newTyped;
    const char* againTyped;
    Word closeKey;
    bool changed;
    const char* message;
    const char* opensAfter;
  };
  // The old password is judged before the two new typings. So a wrong old password reports
  // "Improper Password Entered" even when the confirmation also differs. An empty new password
  // gives no message and changes nothing.
  const Case cases[] = {
      {"FiRsT", "second", "SECOND", VK_RETURN, true, "", "SECOND"},
      {"wrong", "second", "second", VK_RETURN, false, "Improper Password Entered", "first"},
      {"wrong", "second", "secnod", VK_RETURN, false, "Improper Password Entered", "first"},
      {"first", "second", "secnod", VK_RETURN, false, kPasswordsDiffer, "first"},
      {"first", "second", "", VK_RETURN, false, kPasswordsDiffer, "first"},
      {"first", "", "", VK_RETURN, false, "", "first"},
      {"first", "second", "second", VK_ESCAPE, false, "", "first"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    jr::TJournalPassword pw(store, "KESTRO");
    ASSERT_TRUE(pw.Set("first"));
    std::unique_ptr<TfmChangePassworddlg, TComponentDeleter> dlg(new TfmChangePassworddlg(Application));
    std::string message;
    // Enter in the old and the new password moves to the next field;
    // Enter in the confirmation presses OK.
    Script({[&] { Type(c.oldTyped); },
            [&] { Key(VK_RETURN); },
            [&] { Type(c.newTyped); },
            [&] { Key(VK_RETURN); },
            [&] { Type(c.againTyped); },
            [&] { Key(c.closeKey); },
            [&] { message = TakeMessage(); }});
    // Old typings differ from "first" only in case. This shows the old password is matched
    // ignoring case, as the checker does.
    EXPECT_EQ(dlg->ChangePassword(pw), c.changed) << c.oldTyped << " -> " << c.newTyped;
    EXPECT_EQ(message, c.message) << c.oldTyped << " -> " << c.newTyped;
    // Every refused case must leave "first" opening the journal.
    EXPECT_TRUE(pw.Check(c.opensAfter)) << c.oldTyped << " -> " << c.newTyped;
  }
}

TEST_F(PasswordDialogTest, TextsShowWhole) {
  std::unique_ptr<TfmChangePassworddlg, TComponentDeleter> change(new TfmChangePassworddlg(Application));
  EXPECT_EQ(CrampedLabels(change.get()), std::vector<std::string>{});
  std::unique_ptr<TdlgPassword, TComponentDeleter> ask(new TdlgPassword(Application));
  // The sentinel makes the comparison fail if the scripted step never ran.
  std::vector<std::string> cramped{"not looked at"};
  Script({[&] {
    // The labels are measured while AskNewPassword shows the dialog. Escape then cancels it, hence
    // the false result below.
    cramped = CrampedLabels(ask.get());
    Key(VK_ESCAPE);
  }});
  EXPECT_FALSE(ask->AskNewPassword());
  Application->OnIdle = nullptr;
  EXPECT_EQ(cramped, std::vector<std::string>{});
}

}  // namespace
