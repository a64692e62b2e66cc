/*
 * A small progress window around the segmented archiver component. It wires the component's
 * prompts, progress and per-file events to its labels and meter, then hands the component to a
 * table archiver for a backup or restore of the password and journal tables. BackupTables and
 * RestoreTables set the folder, the restoring flag and the removable-media flag before showing the
 * window, because the prompt handler reads them while the archive runs. Messages and questions go
 * through Say and Ask, so tests can replace them.
 */
#include "app/jrlha.h"

#include "app/jrsettings.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/files.h"

Tfmlha::Tfmlha(TComponent* owner, std::string programFolder,
               std::function<void(bool)> setTablesActive)
    : TForm(owner),
      programFolder_(IncludeTrailingPathDelimiter(programFolder)),
      setTablesActive_(std::move(setTablesActive)) {
  SetName("fmlha");
  SetBorderStyle(bsToolWindow);
  SetPosition(poScreenCenter);
  SetBounds(Left(), Top(), 360, 140);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  Label1 = new TLabel(this);
  Label1->SetParent(this);
  Label1->SetCaption("Please Wait ...............................");
  Label1->SetBounds(12, 8, 330, 16);
  Label1->Font()->SetStyle(fsBold);
  Label2 = new TLabel(this);
  Label2->SetParent(this);
  Label2->SetCaption("Compressing Tables");
  Label2->SetBounds(12, 30, 330, 13);
  OvcMeter1 = new TOvcMeter(this);
  OvcMeter1->SetParent(this);
  OvcMeter1->SetBounds(12, 50, 330, 20);
  OvcMeter1->SetShowPercent(true);
  BitBtn1 = new TButton(this);
  BitBtn1->SetParent(this);
  BitBtn1->SetCaption("&Cancel");
  BitBtn1->SetBounds(140, 80, 75, 25);
  // Backup and Restore are called directly from this window's methods, so this click is only
  // handled inside the message processing of the progress handler; the flag is the whole hand-off.
  BitBtn1->OnClick = [this](TObject*) {
    // The component checks the request at its next refill.
    SegLHA1->Aborted = true;
    Application->ProcessMessages();
  };

  SegLHA1 = new TSegLHA(this);
  SegLHA1->ArchiveType = caLHARC;
  SegLHA1->CompressionMethod = colh5;
  SegLHA1->SetSegBaseName("jrbackup");
  SegLHA1->SetSegDir("a:\\");
  SegLHA1->SetSegSize(1440000);
  SegLHA1->SetTempArchivePath(programFolder_ + "temp");
  for (const char* m : {"Please confirm", "Compress %s as %s?", "Expand %s to %s?",
                        "Delete %s from the archive?", "Verify archive integrity of %s?"})
    SegLHA1->ConfirmMessages().Add(m);
  for (const char* m :
       {"Insert Blank Formatted Diskette # ", "Incorrect Diskette Inserted!", "Segment directory:",
        "Not enough Free space available", "Operation cancelled", "Unable to open selected segment.",
        "Unable to open scan file.", "Unable to open archive file.",
        "Unable to locate selected segment file.", "Correct and press OK or Cancel to Abort.",
        "Segment ID Header invalid", "Segment Set Header invalid", "Segment Scan Header invalid",
        "Segment Archive Header invalid"})
    SegLHA1->SegMessages().Add(m);
  SegLHA1->OnShowProgress = [this](Integer& p) { SegLHA1ShowProgress(p); };
  // The prompt's editable text argument is ignored; only the segment name and number reach the
  // handler.
  SegLHA1->OnSegPrompt = [this](std::string&, const std::string& name, Word n) {
    SegLHA1SegPrompt(name, n);
  };
  SegLHA1->OnAfterProcessed = [this](const std::string& a, const std::string& b, Integer,
                                     TCompLHAProcessMode mode) { SegLHA1AfterProcessed(a, b, mode); };

  Say = [](const std::string& text) { ShowMessage(text); };
  Ask = [](const std::string& text) {
    return MessageDlg(text, mtConfirmation, {mbYes, mbNo}, 0) == mrYes;
  };
}

void Tfmlha::SegLHA1ShowProgress(Integer& percent) {
  OvcMeter1->SetPercent(percent);
  // Processing messages here keeps the window painted and lets a Cancel click through while the
  // archive work holds the caller.
  Application->ProcessMessages();
}

void Tfmlha::SegLHA1SegPrompt(const std::string&, Word segNumber) {
  // Only removable media get a message; the caption tells the direction either way. For example,
  // segment 2 of a restore on removable media says "Insert disk 2".
  if (restoring_) {
    Label2->SetCaption("Restoring from disk");
    if (diskette_) Say("Insert disk " + std::to_string(segNumber));
  } else {
    if (diskette_) Say("Insert disk " + std::to_string(segNumber));
    Label2->SetCaption("Writing to disk");
  }
}

void Tfmlha::SegLHA1AfterProcessed(const std::string& first, const std::string& second,
                                   TCompLHAProcessMode mode) {
  // Other modes keep the previous caption. Repaint draws the new one now rather than at the next
  // message processing.
  if (mode == cmLHACompress) Label2->SetCaption("Compressing " + first + " as " + second);
  else if (mode == cmLHAExpand) Label2->SetCaption("Expanding " + first + " as " + second);
  Label2->Repaint();
}

bool Tfmlha::BackupTables(const std::string& folder) {
  SetCaption("Backup Progress");
  Application->ProcessMessages();
  folder_ = folder;
  restoring_ = false;
  diskette_ = RemovableMedia;
  Show();
  jr::TTableArchiver archiver(*SegLHA1, programFolder_,
                              {std::string(jr::kPasswordTable), std::string(jr::kJournalTable)});
  archiver.SetTablesActive = setTablesActive_;
  archiver.RemovableMedia = RemovableMedia;
  archiver.Confirm = Ask;
  bool ok = false;
  // Hide runs on both the normal and the exception path, so an exception from the archiver does
  // not leave the progress window shown. The error "declined" is the user's own no and is not
  // reported.
  try {
    ok = archiver.Backup(folder);
    if (!ok && archiver.LastError != "declined") Say("Backup Failed! " + archiver.LastError);
    // The reopen failure is handed to the caller only when Backup returns normally.
    ReopenFailure = archiver.ReopenFailure;
  } catch (...) {
    Hide();
    throw;
  }
  Hide();
  return ok;
}

bool Tfmlha::RestoreTables(const std::string& folder) {
  folder_ = folder;
  Label2->SetCaption("Restore Progress");
  diskette_ = RemovableMedia;
  restoring_ = true;
  SetCaption("Quorvel Restore Progress");
  Show();
  jr::TTableArchiver archiver(*SegLHA1, programFolder_,
                              {std::string(jr::kPasswordTable), std::string(jr::kJournalTable)});
  archiver.SetTablesActive = setTablesActive_;
  archiver.RemovableMedia = RemovableMedia;
  // Before the restore question, the first label drops its bold style and shows what is being
  // read.
  archiver.Confirm = [this](const std::string& q) {
    Label1->Font()->SetColor(clBlack);
    Label1->Font()->SetStyle(0);
    Label1->SetCaption("Reading Backup File");
    return Ask(q);
  };
  // Only outcomes after the user agreed count as attempted; NoDataFolder and Declined return
  // false.
  bool attempted = false;
  switch (archiver.Restore(folder)) {
    case jr::TTableArchiver::TRestore::NoDataFolder:
      Say("Alias Path for data files not found");
      break;
    case jr::TTableArchiver::TRestore::Declined:
      break;
    case jr::TTableArchiver::TRestore::Failed:
      attempted = true;
      Say("Restore Failed! " + archiver.LastError);
      break;
    case jr::TTableArchiver::TRestore::Unfinished:
      attempted = true;
      Say("Restore Failed! " + archiver.LastError +
          ". Quorvel ends now and finishes the restore when it starts again.");
      // Terminate only asks the application to end, so the window still hides and the result still
      // returns.
      Application->Terminate();
      break;
    case jr::TTableArchiver::TRestore::Done:
      attempted = true;
      Say(jr::kTablesRestored);
      break;
  }
  Hide();
  // A failure to reopen the tables is rethrown after hiding, whatever the restore's outcome was.
  if (archiver.ReopenFailure) std::rethrow_exception(archiver.ReopenFailure);
  return attempted;
}
