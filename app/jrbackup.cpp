#include "app/jrbackup.h"

#include <cerrno>
#include <memory>

#include "app/jrhelp.h"
#include "app/jrlha.h"
#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "framework/stdate.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

TfmBackup::TfmBackup(TComponent* owner, TIniFile& ini, std::string programFolder,
                     std::function<void(bool)> setTablesActive)
    : TJrFolderDialog(owner, ini, std::move(programFolder), std::move(setTablesActive)) {
  SetName("fmBackup");
  SetCaption("Backup Data");
  lblTitle->SetCaption("Backup Quorvel");
  lblFolder->SetCaption("Backup to:");
  osmpFolder->SetHint("Do not enter File Name. Enter the Path Name only.");
  // Slashes and a stray ";" are tidied when the field is left.
  osmpFolder->OnExit = [this](TObject*) {
    osmpFolder->SetValueString(jr::NormalizeFolder(Trim(osmpFolder->GetValueString())));
  };
  SpeedButton1->SetHint("Allows you to visually Select Path");
  btnBackup = btnAction;
  btnBackup->SetCaption("&Backup");
  btnBackup->SetHint("Backup Data");
  btnBackup->OnClick = [this](TObject*) { btnBackupClick(); };
  btnClose->SetHint("Close Backing Up Data");
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(44); };
}

void TfmBackup::btnBackupClick() {
  if (!CheckTypedFolder()) return;
  const std::string folder = Folder();
  if (folder.empty()) {
    Say("Path does not exist");
    osmpFolder->SetFocus();
    return;
  }
  if (!PrepareFolder(folder)) {
    // A folder typed that is not there yet: made when the user says so
    // (No goes back to the field to correct a typing error).
    const std::string shown = ExcludeTrailingPathDelimiter(Typed());
    if (!Ask(shown + " does not exist. Make it?")) {
      osmpFolder->SetFocus();
      return;
    }
    const bool made = ForceDirectories(folder);
    const int err = errno;
    if (!made || !DirectoryExists(folder)) {
      Say(shown + " could not be made: " + OSErrorText(err));
      osmpFolder->SetFocus();
      return;
    }
  }
  EnableButtons(false);
  Screen->SetCursor(crHourGlass);
  bool ok = false;
  std::exception_ptr reopenFailure;
  try {
    std::unique_ptr<Tfmlha, TComponentDeleter> lha(new Tfmlha(this, programFolder_, setTablesActive_));
    lha->Say = Say;
    lha->Ask = Ask;
    lha->RemovableMedia = RemovableMedia();
    ok = lha->BackupTables(folder);
    reopenFailure = lha->ReopenFailure;
  } catch (...) {
    EnableButtons(true);
    Screen->SetCursor(crDefault);
    throw;
  }
  if (ok) {
    RememberFolder();
    ini_.WriteInteger(jr::kBackup, "BDate", StDate::CurrentDayNumber());
  }
  EnableButtons(true);
  Screen->SetCursor(crDefault);
  if (ok) Say("Backup is complete");
  // The backup is made either way; the tables that did not open again are
  // told after it.
  if (reopenFailure) std::rethrow_exception(reopenFailure);
}
