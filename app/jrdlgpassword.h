// The password dialog: asks for the journal password at the first start (to
// set it) and at Open and Show (to check it). The typed text never leaves
// the dialog except through Password(); the caller compares and forgets it.
#pragma once

#include <string>

#include "controls/ovcbase.h"
#include "controls/ovcsf.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TdlgPassword : public TForm {
 public:
  explicit TdlgPassword(TComponent* owner);

  // Shows the dialog modally; true when it was closed with OK and something
  // was typed.
  bool AskPassword();
  // The same for a password about to be set: it is typed twice, and OK
  // refuses two different texts (with a message; the dialog stays).
  bool AskNewPassword();
  // The typed password with blanks trimmed, as the field keeps it once left
  // (read while the focus is still inside, the field gives the raw text).
  std::string Password();

  TLabel* Label1;
  TOvcSimpleField* osmplPass;
  // Shown only while a new password is asked for.
  TLabel* Label2;
  TOvcSimpleField* osmplPassAgain;
  // Shown only while a new password is asked for: how a journal moved from
  // another computer comes back.
  TLabel* lblNewComputer;
  TButton* btnOK;
  TButton* btnCancel;
  TButton* btnHelp;
  TOvcController* OvcController1;

 private:
  void btnOKClick();
  bool confirming_ = false;
};

// The first start's note for a journal moved from another computer.
inline constexpr const char* kNewComputerNote =
    "Bringing your journal from another computer? Set any password here, then choose Tools > Restore "
    "and your backup: after the restore the backup's password opens your journal.";

// The message shown when a new password and its confirmation differ.
inline constexpr const char* kPasswordsDiffer =
    "The two passwords are not the same. Please type the new password twice.";

// A password field of the journal's dialogs: string, picture "X", at most 40
// characters, typed characters hidden, caret to the end, blanks trimmed.
TOvcSimpleField* MakePasswordField(TWinControl* parent, int left, int top, int width);
