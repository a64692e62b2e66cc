#include "app/jrdlgpassword.h"

#include "app/jrhelp.h"
#include "app/jrpasswordcheck.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/sysutils.h"

TOvcSimpleField* MakePasswordField(TWinControl* parent, int left, int top, int width) {
  auto* f = new TOvcSimpleField(parent);
  f->SetParent(parent);
  f->SetBounds(left, top, width, 21);
  f->SetDataType(sftString);
  f->SetPictureMask('X');
  f->SetMaxLength(40);
  f->SetOptions(EfOpt(efoCaretToEnd) | EfOpt(efoPasswordMode) | EfOpt(efoTrimBlanks));
  f->SetTabStop(true);
  return f;
}

TdlgPassword::TdlgPassword(TComponent* owner) : TForm(owner) {
  SetName("dlgPassword");
  SetCaption("Quorvel Password");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetBounds(Left(), Top(), 384, 107);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEntryOptions(EFOption(efoAutoSelect) | EFOption(efoBeepOnError) |
                                  EFOption(efoInsertPushes));
  OvcController1->SetEpoch(1900);

  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetCaption("Enter Password for your Quorvel");
  Label1->SetBounds(12, 10, 220, 13);

  osmplPass = MakePasswordField(this, 12, 28, 354);
  osmplPass->SetHelpContext(1);

  Label2 = new TLabel(this);
  Label2->SetParent(this);
  Label2->SetBounds(12, 58, 220, 13);
  Label2->SetCaption("Enter the same Password again");
  Label2->SetVisible(false);
  osmplPassAgain = MakePasswordField(this, 12, 76, 354);
  osmplPassAgain->SetHelpContext(1);
  osmplPassAgain->SetVisible(false);

  lblNewComputer = new TLabel(this);
  lblNewComputer->SetParent(this);
  lblNewComputer->SetBounds(12, 106, 354, 42);
  // As many lines as the note takes at the font in use (AskNewPassword
  // puts the buttons below them).
  lblNewComputer->SetWordWrap(true);
  lblNewComputer->SetAutoSize(true);
  lblNewComputer->SetCaption(kNewComputerNote);
  lblNewComputer->SetVisible(false);

  btnOK = new TButton(this);
  btnOK->SetParent(this);
  btnOK->SetCaption("&OK");
  btnOK->SetDefault(true);
  // OK closes only when a new password was typed the same twice.
  btnOK->SetModalResult(mrNone);
  btnOK->OnClick = [this](TObject*) { btnOKClick(); };
  btnOK->SetHint("Click to accept Password");
  btnOK->SetBounds(130, 60, 75, 25);

  btnCancel = new TButton(this);
  btnCancel->SetParent(this);
  btnCancel->SetCaption("&Cancel");
  btnCancel->SetCancel(true);
  btnCancel->SetModalResult(mrCancel);
  btnCancel->SetHint("Cancels Entering Password");
  btnCancel->SetBounds(211, 60, 75, 25);

  btnHelp = new TButton(this);
  btnHelp->SetParent(this);
  btnHelp->SetCaption("&Help");
  btnHelp->SetHint("Enables Help for Entering Password");
  btnHelp->SetBounds(292, 60, 75, 25);
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(1); };

  SetActiveControl(osmplPass);
}

bool TdlgPassword::AskPassword() { return ShowModal() == mrOk && !Password().empty(); }

bool TdlgPassword::AskNewPassword() {
  if (!confirming_) {
    confirming_ = true;
    // The second field, and below it the note for a journal moved from
    // another computer; the buttons below the note.
    Label2->SetVisible(true);
    osmplPassAgain->SetVisible(true);
    lblNewComputer->SetVisible(true);
    const int shift = lblNewComputer->Top() + lblNewComputer->Height() + 10 - btnOK->Top();
    for (TControl* b : {static_cast<TControl*>(btnOK), static_cast<TControl*>(btnCancel),
                        static_cast<TControl*>(btnHelp)})
      b->SetTop(b->Top() + shift);
    SetClientHeight(ClientHeight() + shift);
  }
  return AskPassword();
}

void TdlgPassword::btnOKClick() {
  // Enter in the first field (which reaches OK, the default button) goes on
  // to the second; Enter there, or a click on OK, checks the two.
  if (confirming_ && jr::EnterGoesOn(this, {osmplPass})) return;
  // The journal's password is not case-sensitive, so neither is the check.
  if (confirming_ && jr::NormalPassword(Password()) !=
                         jr::NormalPassword(Trim(osmplPassAgain->GetValueString()))) {
    ShowMessage(kPasswordsDiffer);
    osmplPass->SetValueString("");
    osmplPassAgain->SetValueString("");
    if (osmplPass->CanFocus()) osmplPass->SetFocus();
    return;
  }
  SetModalResult(mrOk);
}

std::string TdlgPassword::Password() { return Trim(osmplPass->GetValueString()); }
