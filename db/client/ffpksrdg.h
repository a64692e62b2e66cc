// The dialog a session shows to let the user pick one of several servers
// found. It closes only with OK: there is no cancel and no border icon.
#pragma once

#include "platform/gui/buttons.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TFFPickServerDlg : public TForm {
 public:
  explicit TFFPickServerDlg(TComponent* owner);

  TBevel* Bevel1;
  TLabel* Label1;
  TComboBox* CBNames;
  TBitBtn* OKBtn;
};
