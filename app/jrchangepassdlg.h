// The change-password dialog of the options: the old password must be right
// before a new, non-empty one replaces it.
#pragma once

#include "app/jrpasswordcheck.h"
#include "controls/ovcbase.h"
#include "controls/ovcsf.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TfmChangePassworddlg : public TForm {
 public:
  explicit TfmChangePassworddlg(TComponent* owner);

  // Shows the dialog; true when the password was changed. A wrong old
  // password says "Improper Password Entered", a new password typed
  // differently the second time says so; neither changes anything. Cancel
  // or an empty new password changes nothing and says nothing.
  bool ChangePassword(jr::TJournalPassword& password);

  TLabel* Label1;
  TLabel* Label2;
  TLabel* Label3;
  TOvcSimpleField* osmplPassOld;
  TOvcSimpleField* osmplPassNew;
  TOvcSimpleField* osmplPassAgain;
  TButton* btnOK;
  TButton* btnCancel;
  TButton* btnHelp;
  TOvcController* OvcController1;
};
