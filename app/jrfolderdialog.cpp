#include "app/jrfolderdialog.h"

#include <algorithm>

#include "app/jrhelp.h"
#include "app/jrsettings.h"
#include "framework/stdatest.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

TJrFolderDialog::TJrFolderDialog(TComponent* owner, TIniFile& ini, std::string programFolder,
                                 std::function<void(bool)> setTablesActive)
    : TForm(owner),
      ini_(ini),
      programFolder_(IncludeTrailingPathDelimiter(programFolder)),
      setTablesActive_(std::move(setTablesActive)) {
  SetBorderStyle(bsDialog);
  // Over the main window, wherever that is.
  SetPosition(poMainFormCenter);
  SetBounds(Left(), Top(), 420, 190);
  Font()->SetName("MS Sans Serif");
  Font()->SetHeight(-11);

  OvcController1 = new TOvcController(this);
  OvcController1->SetEpoch(2000);

  Panel1 = new TPanel(this);
  Panel1->SetParent(this);
  Panel1->SetBounds(8, 8, 396, 110);
  Panel1->SetBevelOuter(bvLowered);

  lblTitle = new TLabel(this);
  lblTitle->SetParent(Panel1);
  lblTitle->SetBounds(10, 6, 370, 18);
  lblTitle->Font()->SetStyle(fsBold);
  lblFolder = new TLabel(this);
  lblFolder->SetParent(Panel1);
  lblFolder->SetBounds(10, 34, 90, 13);
  osmpFolder = new TOvcSimpleField(this);
  osmpFolder->SetParent(Panel1);
  osmpFolder->SetBounds(100, 30, 280, 21);
  osmpFolder->SetDataType(sftString);
  osmpFolder->SetPictureMask('X');
  osmpFolder->SetMaxLength(200);
  osmpFolder->SetTabStop(true);
  osmpFolder->OnKeyPress = [](TObject* s, char& k) { jr::EnterMovesFocus(s, k); };
  lblLast = new TLabel(this);
  lblLast->SetParent(Panel1);
  lblLast->SetBounds(10, 84, 90, 13);
  lblLast->SetCaption("Last Backup Date:");  // as wide as its text
  lblDate = new TLabel(this);
  lblDate->SetParent(Panel1);
  lblDate->SetCaption("None");
  lblDate->SetBounds(std::max(100, lblLast->Left() + lblLast->Width() + 8), 84, 120, 13);
  const Integer last = ini_.ReadInteger(jr::kBackup, "BDate", -1);
  if (last > 0) lblDate->SetCaption(FormatDayNumber("mm/dd/yyyy", last, false));

  SpeedButton1 = new TSpeedButton(this);
  SpeedButton1->SetParent(Panel1);
  SpeedButton1->SetCaption("&Select Folder");
  SpeedButton1->SetBounds(100, 56, 100, 23);
  BrowseDlg = new TUclBrowseDlg(this);
  // A path may be typed into the chooser too, and a new one made there.
  BrowseDlg->Options.Include(doNewFolder);
  SpeedButton1->OnClick = [this](TObject*) { BrowseForFolder(); };

  btnAction = new TButton(this);
  btnAction->SetParent(this);
  btnAction->SetBounds(160, 128, 75, 25);
  btnClose = new TButton(this);
  btnClose->SetParent(this);
  btnClose->SetCaption("&Close");
  btnClose->SetBounds(244, 128, 75, 25);
  btnClose->OnClick = [this](TObject*) { Close(); };
  btnHelp = new TButton(this);
  btnHelp->SetParent(this);
  btnHelp->SetCaption("&Help");
  btnHelp->SetBounds(328, 128, 75, 25);

  CreateFolderChoice();
  Say = [](const std::string& text) { ShowMessage(text); };
  Ask = [](const std::string& text) {
    return MessageDlg(text, mtConfirmation, {mbYes, mbNo}, 0) == mrYes;
  };
}

void TJrFolderDialog::EnableButtons(bool on) {
  btnAction->SetEnabled(on);
  btnClose->SetEnabled(on);
}

std::string TJrFolderDialog::Typed() const { return Trim(osmpFolder->GetValueString()); }

std::string TJrFolderDialog::Folder() const {
  std::string f = AnsiToUtf8(Typed());
  if (!f.empty() && f.back() != '\\' && f.back() != '/') f += '/';
  return f;
}

bool TJrFolderDialog::CheckTypedFolder() {
  const std::string typed = Typed();
  // A folder that does not start at the root would be taken from wherever
  // the program was started, which the user never sees.
  if (typed.empty() || typed.front() == '/' || typed.front() == '\\') return true;
  Say(kWholePathWanted);
  osmpFolder->SetFocus();
  return false;
}

std::string TJrFolderDialog::ShownFolder(const std::string& onDisk) {
  // A name the field cannot show stays as its bytes; it is then not found,
  // and said so, rather than turned into another folder's name.
  return Utf8ToAnsiExact(onDisk).value_or(onDisk);
}

void TJrFolderDialog::CreateFolderChoice() {
  // Kept as the file system spells it (settings written before were the
  // field's text, which reads back unchanged).
  osmpFolder->SetValueString(ShownFolder(ini_.ReadString(jr::kBackup, "BPath", jr::DefaultBackupFolder())));
  cboxRemovable = new TCheckBox(this);
  cboxRemovable->SetParent(Panel1);
  cboxRemovable->SetCaption("Re&movable media");
  cboxRemovable->SetHint("Check when the folder is where disks are mounted: each disk is asked for in turn");
  cboxRemovable->SetBounds(214, 59, 166, 17);
  cboxRemovable->SetChecked(ini_.ReadBool(jr::kBackup, "BRemovable", false));
}

bool TJrFolderDialog::RemovableMedia() const { return cboxRemovable->Checked(); }

bool TJrFolderDialog::PrepareFolder(const std::string& folder) {
  if (DirectoryExists(folder)) return true;
  // Only the folder the program offers by itself is made without asking: a
  // typed one that is not there may be a typing error.
  if (ExcludeTrailingPathDelimiter(folder) != jr::DefaultBackupFolder()) return false;
  return ForceDirectories(folder) && DirectoryExists(folder);
}

void TJrFolderDialog::RememberFolder() {
  ini_.WriteString(jr::kBackup, "BPath", AnsiToUtf8(Typed()));
  ini_.WriteBool(jr::kBackup, "BRemovable", RemovableMedia());
}

void TJrFolderDialog::BrowseForFolder() {
  const std::string typed = ExcludeTrailingPathDelimiter(Folder());
  if (!typed.empty() && DirectoryExists(typed)) BrowseDlg->SetSelectedFolder(typed);
  if (BrowseDlg->Execute()) osmpFolder->SetValueString(ShownFolder(BrowseDlg->SelectedFolder()));
}
