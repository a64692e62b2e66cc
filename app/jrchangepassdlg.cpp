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
  SetBounds(Left(), Top(), 384, 144);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(1900);

  // The labels size themselves to their texts; the fields start right of
  // the longest.
  constexpr int kFieldLeft = 150;
  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetBounds(12, 12, 130, 13);
  Label1->SetCaption("Enter Old Password");
  osmplPassOld = MakePasswordField(this, kFieldLeft, 8, 216);
  osmplPassOld->SetHint("Enter Your Old Password");
  osmplPassOld->SetHelpContext(30);

  Label2 = new TLabel(this);
  Label2->SetParent(this);
  Label2->SetBounds(12, 40, 130, 13);
  Label2->SetCaption("Enter New Password");
  osmplPassNew = MakePasswordField(this, kFieldLeft, 36, 216);
  osmplPassNew->SetHint("Enter Your New Password");
  osmplPassNew->SetHelpContext(30);

  Label3 = new TLabel(this);
  Label3->SetParent(this);
  Label3->SetBounds(12, 68, 130, 13);
  Label3->SetCaption("Confirm New Password");
  osmplPassAgain = MakePasswordField(this, kFieldLeft, 64, 216);
  osmplPassAgain->SetHint("Enter Your New Password again");
  osmplPassAgain->SetHelpContext(30);

  btnOK = new TButton(this);
  btnOK->SetParent(this);
  btnOK->SetCaption("&OK");
  // Enter in the old and the new password goes on to the next field, so a
  // half-filled dialog is not taken for a finished one; Enter in the
  // confirmation, or a click, is OK.
  btnOK->SetDefault(true);
  btnOK->OnClick = [this](TObject*) {
    if (!jr::EnterGoesOn(this, {osmplPassOld, osmplPassNew})) SetModalResult(mrOk);
  };
  btnOK->SetBounds(130, 98, 75, 25);

  btnCancel = new TButton(this);
  btnCancel->SetParent(this);
  btnCancel->SetCaption("&Cancel");
  btnCancel->SetCancel(true);
  btnCancel->SetModalResult(mrCancel);
  btnCancel->SetBounds(211, 98, 75, 25);

  btnHelp = new TButton(this);
  btnHelp->SetParent(this);
  btnHelp->SetCaption("&Help");
  btnHelp->SetBounds(292, 98, 75, 25);
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(30); };

  SetActiveControl(osmplPassOld);
}

bool TfmChangePassworddlg::ChangePassword(jr::TJournalPassword& password) {
  if (ShowModal() != mrOk) return false;
  const std::string typedOld = Trim(osmplPassOld->GetValueString());
  const std::string typedNew = Trim(osmplPassNew->GetValueString());
  if (jr::NormalPassword(typedNew) != jr::NormalPassword(Trim(osmplPassAgain->GetValueString()))) {
    // A wrong old password is said first, as when the two agree.
    ShowMessage(password.Check(typedOld) ? kPasswordsDiffer : "Improper Password Entered");
    return false;
  }
  switch (password.Change(typedOld, typedNew)) {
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
