// The backup dialog: writes both tables into "jrbackup.001" in a chosen
// folder and remembers the folder and the day of the last good backup.
#pragma once

#include "app/jrfolderdialog.h"

class TfmBackup : public TJrFolderDialog {
 public:
  TfmBackup(TComponent* owner, TIniFile& ini, std::string programFolder,
            std::function<void(bool)> setTablesActive);
  void btnBackupClick();
  TButton* btnBackup;
};
