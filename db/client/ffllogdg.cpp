/*
 * Builds the log-on form in code and checks it before it closes. The constructor lays out the two
 * edits, their labels and the OK and Cancel buttons. DoShow moves the focus past a user name that
 * is already set. The OK handler closes with mrOk only when both texts are given.
 */
#include "db/client/ffllogdg.h"

#include "platform/gui/dialogs.h"

TFFLoginDialog::TFFLoginDialog(TComponent* owner) : TForm(owner) {
  SetBorderStyle(bsDialog);
  SetFormStyle(fsStayOnTop);
  SetPosition(poScreenCenter);
  SetCaption("FF Server Log On");
  SetClientWidth(332);
  SetClientHeight(73);

  edtUserName = new TEdit(this);
  edtUserName->SetParent(this);
  edtUserName->SetBounds(84, 8, 153, 21);
  edtUserName->SetTabOrder(0);
  edtUserName->SetMaxLength(ffcMaxLoginText);

  edtPassword = new TEdit(this);
  edtPassword->SetParent(this);
  edtPassword->SetBounds(84, 40, 153, 21);
  edtPassword->SetTabOrder(1);
  edtPassword->SetPasswordChar('*');
  edtPassword->SetMaxLength(ffcMaxLoginText);

  lblUserName = new TLabel(this);
  lblUserName->SetParent(this);
  lblUserName->SetBounds(8, 12, 70, 13);
  lblUserName->SetCaption("&User name: ");
  // The ampersand in each label caption marks an accelerator key, and FocusControl sends that
  // key's focus to the edit beside the label.
  lblUserName->SetFocusControl(edtUserName);

  lblPassword = new TLabel(this);
  lblPassword->SetParent(this);
  lblPassword->SetBounds(8, 44, 70, 13);
  lblPassword->SetCaption("&Password: ");
  lblPassword->SetFocusControl(edtPassword);

  btnOK = new TButton(this);
  btnOK->SetParent(this);
  btnOK->SetBounds(248, 8, 75, 25);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  btnOK->SetTabOrder(2);
  btnOK->OnClick = [this](TObject* sender) { btnOKClick(sender); };

  btnCancel = new TButton(this);
  btnCancel->SetParent(this);
  btnCancel->SetBounds(248, 40, 75, 25);
  btnCancel->SetCaption("Cancel");
  btnCancel->SetCancel(true);
  // Cancel closes the dialog through its modal result alone. OK has no modal result and goes
  // through btnOKClick, so an empty text can never close the dialog with OK.
  btnCancel->SetModalResult(mrCancel);
  btnCancel->SetTabOrder(3);

  SetActiveControl(edtUserName);
}

void TFFLoginDialog::DoShow() {
  // When a user name was set before showing, such as through SetUserName, only the password is
  // left to type.
  if (!edtUserName->Text().empty()) SetActiveControl(edtPassword);
  TForm::DoShow();
}

void TFFLoginDialog::btnOKClick(TObject*) {
  if (edtUserName->Text().empty()) {
    SetActiveControl(edtUserName);
    Beep();
  } else if (edtPassword->Text().empty()) {
    SetActiveControl(edtPassword);
    Beep();
  } else {
    SetModalResult(mrOk);
  }
}
