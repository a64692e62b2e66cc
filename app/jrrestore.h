// The restore dialog: brings both tables back from the backup archive in a
// chosen folder (staged, so a bad backup leaves the journal as it was).
#pragma once

#include "app/jrfolderdialog.h"

class TfmRestore : public TJrFolderDialog {
 public:
  TfmRestore(TComponent* owner, TIniFile& ini, std::string programFolder,
             std::function<void(bool)> setTablesActive);
  void btnRestoreClick();
  TButton* btnRestore;
};
