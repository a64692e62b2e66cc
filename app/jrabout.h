// The about box: product name, version, the legal note and the maker's
// links.
#pragma once

#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TOvcURL;

class TfmAbout : public TForm {
 public:
  explicit TfmAbout(TComponent* owner);
  TLabel* ProductName;
  TLabel* Version;
  TLabel* Warning;
  TOvcURL* WebLink;
  TOvcURL* MailLink;
  TButton* OKButton;
};
