#include "app/jrchangepassdlg.h"

#include "app/jrdlgpassword.h"
#include "app/jrhelp.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/sysutils.h"

TfmChangePassworddlg::TfmChangePassworddlg(TComponent* owner) : TForm(owner) {
  SetName("fmChangePassworddlg");
  SetCaption("Change Password");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetBounds(Left(), Top(), 384, 116);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(1900);

  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetCaption("Enter Old Password");
  Label1->SetBounds(12, 12, 110, 13);
  osmplPassOld = MakePasswordField(this, 130, 8, 236);
  osmplPassOld->SetHint("Enter Your Old Password");
  osmplPassOld->SetHelpContext(30);

  Label2 = new TLabel(this);
  Label2->SetParent(this);
  Label2->SetCaption("Enter New Password");
  Label2->SetBounds(12, 40, 110, 13);
  osmplPassNew = MakePasswordField(this, 130, 36, 236);
  osmplPassNew->SetHint("Enter Your New Password");
  osmplPassNew->SetHelpContext(30);

  // Enter in a field moves on like Tab; the dialog closes only from OK.
  auto enter = [](TObject* sender, char& key) { jr::EnterMovesFocus(sender, key); };
  osmplPassOld->OnKeyPress = enter;
  osmplPassNew->OnKeyPress = enter;

  btnOK = new TButton(this);
  btnOK->SetParent(this);
  btnOK->SetCaption("&OK");
  btnOK->SetModalResult(mrOk);
  btnOK->SetBounds(130, 70, 75, 25);

  btnCancel = new TButton(this);
  btnCancel->SetParent(this);
  btnCancel->SetCaption("&Cancel");
  btnCancel->SetCancel(true);
  btnCancel->SetModalResult(mrCancel);
  btnCancel->SetBounds(211, 70, 75, 25);

  btnHelp = new TButton(this);
  btnHelp->SetParent(this);
  btnHelp->SetCaption("&Help");
  btnHelp->SetBounds(292, 70, 75, 25);
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(30); };

  SetActiveControl(osmplPassOld);
}

bool TfmChangePassworddlg::ChangePassword(jr::TJournalPassword& password) {
  if (ShowModal() != mrOk) return false;
  switch (password.Change(Trim(osmplPassOld->GetValueString()), Trim(osmplPassNew->GetValueString()))) {
    case jr::TJournalPassword::TChange::Changed:
      return true;
    case jr::TJournalPassword::TChange::WrongOld:
      ShowMessage("Improper Password Entered");
      return false;
    case jr::TJournalPassword::TChange::EmptyNew:
      return false;
  }
  return false;
}
