/*
 * Sets up the restore variant of the shared folder dialog and runs a restore when its action
 * button is clicked. The click checks the typed folder and requires the archive's first segment
 * unless the folder is on removable media. It then hands the folder to a Tfmlha object with the
 * dialog's Say and Ask callbacks, keeping the buttons disabled while it runs.
 */
#include "app/jrrestore.h"

#include <memory>

#include "app/jrhelp.h"
#include "app/jrlha.h"
#include "app/jrtablearchive.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

TfmRestore::TfmRestore(TComponent* owner, TIniFile& ini, std::string programFolder,
                       std::function<void(bool)> setTablesActive)
    : TJrFolderDialog(owner, ini, std::move(programFolder), std::move(setTablesActive)) {
  SetName("fmRestore");
  SetCaption("Restore Data");
  lblTitle->SetCaption("Restore Quorvel Data");
  lblFolder->SetCaption("Restore From:");
  osmpFolder->SetHint("Enter the Path where your backup file resides. Do not enter the file name.");
  SpeedButton1->SetHint("Allows you to visually Select Path and File");
  // btnRestore is the base dialog's action button under another name, not a new control.
  btnRestore = btnAction;
  btnRestore->SetCaption("&Restore");
  btnRestore->SetHint("Restore Backup");
  btnRestore->OnClick = [this](TObject*) { btnRestoreClick(); };
  btnClose->SetHint("Close Restoring Data");
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(45); };
}

void TfmRestore::btnRestoreClick() {
  if (Trim(osmpFolder->GetValueString()).empty()) {
    Beep();
    Say("You must enter the path where the backup file resides");
    return;
  }
  if (!CheckTypedFolder()) return;
  const std::string folder = Folder();
  const bool diskette = RemovableMedia();
  if (!diskette && !FileExists(folder + jr::kBackupFirstSegment)) {
    Say("Backup file does not exist.");
    osmpFolder->SetFocus();
    return;
  }
  EnableButtons(false);
  bool attempted = false;
  try {
    std::unique_ptr<Tfmlha, TComponentDeleter> lha(new Tfmlha(this, programFolder_, setTablesActive_));
    lha->Say = Say;
    lha->Ask = Ask;
    lha->RemovableMedia = diskette;
    attempted = lha->RestoreTables(folder);
  } catch (...) {
    EnableButtons(true);
    throw;
  }
  EnableButtons(true);
  // Pending messages are processed only when a restore was actually attempted.
  if (attempted) Application->ProcessMessages();
}
