// The pack dialog: compacts both tables, after a backup into the program's
// "temp" folder when asked.
#pragma once

#include <functional>
#include <string>

#include "app/jrpagerecord.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

class TfmPackTables : public TForm {
 public:
  TfmPackTables(TComponent* owner, std::string programFolder, jr::TJournalData& data);
  void btnPackClick();

  TPanel* Panel1;
  TLabel* lblTitle;
  TCheckBox* cboxBackup;
  TButton* btnPack;
  TButton* btnClose;
  TButton* btnHelp;

  std::function<void(const std::string&)> Say;
  std::function<bool(const std::string&)> Ask;

 private:
  std::string programFolder_;
  jr::TJournalData& data_;
};
