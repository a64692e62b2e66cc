// The log-on dialog a session shows when the engine refuses its client's
// log-in and the application has no handler of its own.
#pragma once

#include <string>

#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

// User names and passwords are short strings of the engine: 31 characters.
inline constexpr Integer ffcMaxLoginText = 31;

class TFFLoginDialog : public TForm {
 public:
  explicit TFFLoginDialog(TComponent* owner);

  std::string UserName() { return edtUserName->Text(); }
  void SetUserName(const std::string& value) { edtUserName->SetText(value); }
  std::string Password() { return edtPassword->Text(); }
  void SetPassword(const std::string& value) { edtPassword->SetText(value); }

  // Closes with OK only when both texts are given; otherwise the empty one
  // gets the focus and the dialog beeps.
  void btnOKClick(TObject* sender);

  TLabel* lblUserName;
  TLabel* lblPassword;
  TEdit* edtUserName;
  TEdit* edtPassword;
  TButton* btnOK;
  TButton* btnCancel;

 protected:
  void DoShow() override;
};
