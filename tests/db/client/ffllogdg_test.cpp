/*
 * Drives the log-in and server-picking dialogs headlessly: each test queues key presses with
 * Script, then ShowModal consumes them, and the test checks the result code and the texts left in
 * the dialog.
 */
#include "db/client/ffllogdg.h"

#include <gtest/gtest.h>

#include "db/client/ffpksrdg.h"
#include "platform/gui/classlibtest.h"

namespace {

class LoginDialogTest : public ClassLibTest {};

TEST_F(LoginDialogTest, OkNeedsBothTextsAndTheTextsStayShort) {
  // Beeps are counted from here, so only the one rejected Enter is measured.
  Integer beeps = backend_->Beeps();
  TFFLoginDialog dlg(nullptr);
  dlg.SetUserName("journal");
  // The user name is filled, so typing goes to the password; Enter with an
  // empty password keeps the dialog open.
  Script({[] { HeadlessKeyPress(VK_RETURN); }, [] { HeadlessKeyPress('S', 's'); },
          [] { HeadlessKeyPress('3', '3'); }, [] { HeadlessKeyPress(VK_RETURN); }});
  EXPECT_EQ(dlg.ShowModal(), mrOk);
  EXPECT_EQ(dlg.Password(), "s3");
  EXPECT_EQ(backend_->Beeps(), beeps + 1);

  TFFLoginDialog typed(nullptr);
  std::vector<std::function<void()>> steps;
  // 40 presses against a limit the check below shows as 31, so the last 9 are dropped.
  for (int i = 0; i < 40; ++i) steps.push_back([] { HeadlessKeyPress('A', 'a'); });
  steps.push_back([] { HeadlessKeyPress(VK_ESCAPE); });
  Script(steps);
  EXPECT_EQ(typed.ShowModal(), mrCancel);
  EXPECT_EQ(typed.UserName(), std::string(31, 'a'));
}

TEST_F(LoginDialogTest, ServerChoiceTakesTheSelectedName) {
  TFFPickServerDlg dlg(nullptr);
  dlg.CBNames->Items()->Add("alpha");
  dlg.CBNames->Items()->Add("beta");
  dlg.CBNames->SetItemIndex(0);
  // Down moves the selection from index 0 to index 1, so Enter confirms "beta".
  Script({[] { HeadlessKeyPress(VK_DOWN); }, [] { HeadlessKeyPress(VK_RETURN); }});
  EXPECT_EQ(dlg.ShowModal(), mrOk);
  EXPECT_EQ(dlg.CBNames->Text(), "beta");
  EXPECT_EQ(dlg.Caption(), "FF Server Selection");
}

}  // namespace
