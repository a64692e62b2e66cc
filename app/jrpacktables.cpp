/*
 * A dialog that compacts the journal's tables, optionally after a backup into the program folder's
 * "temp" subfolder. Say and Ask default to message boxes and are handed on to the backup helper,
 * so a caller can replace both. The tables are switched off around each step that needs them
 * closed and switched on again afterwards.
 */
#include "app/jrpacktables.h"

#include <memory>

#include "app/jrhelp.h"
#include "app/jrlha.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/files.h"

TfmPackTables::TfmPackTables(TComponent* owner, std::string programFolder, jr::TJournalData& data)
    : TForm(owner), programFolder_(IncludeTrailingPathDelimiter(programFolder)), data_(data) {
  SetName("fmPackTables");
  SetCaption("Pack Tables Utility");
  SetBorderStyle(bsDialog);
  SetPosition(poScreenCenter);
  SetBounds(Left(), Top(), 300, 150);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);
  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetBounds(8, 8, 276, 70);
  Panel1->SetBevelOuter(bvLowered);
  lblTitle = new TLabel(this);
  lblTitle->SetParent(Panel1);
  lblTitle->SetCaption("Pack Tables");
  lblTitle->Font()->SetStyle(fsBold);
  lblTitle->SetBounds(10, 8, 200, 16);
  cboxBackup = new TCheckBox(this);
  cboxBackup->SetParent(Panel1);
  cboxBackup->SetCaption("Backup Tables Prior to Packing");
  cboxBackup->SetChecked(true);
  cboxBackup->SetBounds(10, 36, 250, 17);
  btnPack = new TButton(this);
  btnPack->SetParent(this);
  btnPack->SetCaption("&Pack");
  btnPack->SetDefault(true);
  btnPack->SetHint("Pack All Data Tables");
  btnPack->SetBounds(40, 88, 75, 25);
  btnPack->OnClick = [this](TObject*) { btnPackClick(); };
  btnClose = new TButton(this);
  btnClose->SetParent(this);
  btnClose->SetCaption("&Close");
  btnClose->SetHint("Close Packing Tables");
  btnClose->SetBounds(124, 88, 75, 25);
  btnClose->OnClick = [this](TObject*) { Close(); };
  btnHelp = new TButton(this);
  btnHelp->SetParent(this);
  btnHelp->SetCaption("&Help");
  btnHelp->SetBounds(208, 88, 75, 25);
  btnHelp->OnClick = [](TObject*) { jr::ShowHelpTopic(46); };
  Say = [](const std::string& t) { ShowMessage(t); };
  Ask = [](const std::string& t) { return MessageDlg(t, mtConfirmation, {mbYes, mbNo}, 0) == mrYes; };
}

void TfmPackTables::btnPackClick() {
  if (cboxBackup->Checked()) {
    const std::string temp = programFolder_ + "temp";
    // The folder is created on demand. If that fails, the method beeps and throws before any table
    // is touched.
    if (!DirectoryExists(temp) && !ForceDirectories(temp)) {
      Beep();
      throw Exception("Unable to create temp folder for backup.");
    }
    bool ok = false;
    {
      // The helper closes and reopens the tables through this callback. Its block ends before
      // ProcessMessages, so the helper is freed first, also when an exception leaves.
      std::unique_ptr<Tfmlha, TComponentDeleter> lha(
          new Tfmlha(this, programFolder_, [this](bool on) { data_.SetTablesActive(on); }));
      lha->Say = Say;
      lha->Ask = Ask;
      ok = lha->BackupTables(temp + "/");
      // A failure to reopen the tables after the backup is raised here rather than lost.
      if (lha->ReopenFailure) std::rethrow_exception(lha->ReopenFailure);
    }
    Application->ProcessMessages();
    // A failed backup stops the pack, so nothing is packed without the backup that was asked for.
    if (!ok) {
      Say("Problem Backing Up Tables");
      return;
    }
  }
  // The tables are closed for the pack and reopened whether it succeeds or throws; an exception is
  // then passed on unchanged.
  data_.SetTablesActive(false);
  try {
    data_.PackTables();
  } catch (...) {
    data_.SetTablesActive(true);
    throw;
  }
  data_.SetTablesActive(true);
}
