// The standard dialogs: message boxes in two flavours (MessageDlg with its
// button set, MessageBox with the window system's flags), ShowMessage, an
// input box, the open and save dialogs, a folder chooser and the print
// dialog. All of them are the class library's own modal forms built from the
// standard controls; they list the file system themselves.
//
// Paths go in and out as the bytes on disk (UTF-8), ready for files.h and
// the rest of the system: FileName, InitialDir, the chosen folder, the
// folder chooser's Root, the paths its callback hears and BFFM_SETSELECTION,
// and the PDF file name of the print dialog. What a dialog shows (its lists,
// name edits, folder labels, messages) is text in the program's code page
// (Windows-1252) converted from those bytes, and a name the user types is
// converted back before it is joined to a folder. A name picked from a list
// keeps its own bytes, even where the code page cannot show it.
//
// Keyboard use is that of every dialog: Enter clicks the default button (or
// the focused one), Escape the cancel button, Tab walks the controls.
// GUI thread only.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

// ---- message dialogs ----------------------------------------------------------------------

enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
enum TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel, mbAbort, mbRetry, mbIgnore, mbAll, mbNoToAll,
                  mbYesToAll, mbHelp };

// A set of buttons: MessageDlg("...", mtConfirmation, {mbYes, mbNo}, 0).
class TMsgDlgButtons {
 public:
  TMsgDlgButtons() = default;
  TMsgDlgButtons(std::initializer_list<TMsgDlgBtn> buttons) {
    for (TMsgDlgBtn b : buttons) Include(b);
  }
  bool Contains(TMsgDlgBtn b) const { return (bits_ & Bit(b)) != 0; }
  void Include(TMsgDlgBtn b) { bits_ |= Bit(b); }
  void Exclude(TMsgDlgBtn b) { bits_ &= ~Bit(b); }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const TMsgDlgButtons&) const = default;

 private:
  static uint32_t Bit(TMsgDlgBtn b) { return uint32_t{1} << static_cast<unsigned>(b); }
  uint32_t bits_ = 0;
};

inline const TMsgDlgButtons mbYesNoCancel{mbYes, mbNo, mbCancel};
inline const TMsgDlgButtons mbYesAllNoAllCancel{mbYes, mbYesToAll, mbNo, mbNoToAll, mbCancel};
inline const TMsgDlgButtons mbOKCancel{mbOK, mbCancel};
inline const TMsgDlgButtons mbAbortRetryIgnore{mbAbort, mbRetry, mbIgnore};

constexpr TModalResult mrNoToAll = 9;
constexpr TModalResult mrYesToAll = 10;

// The modal result a button gives (mbHelp gives none: it opens help).
TModalResult ModalResultOf(TMsgDlgBtn button);
// The caption the dialogs give a button ("&Yes", "OK", ...).
std::string ButtonCaption(TMsgDlgBtn button);

// The form of a message dialog: an icon for the type, the message word-wrapped
// beside it and a row of buttons. The default button (Enter) is OK, else Yes,
// else the first; the cancel button (Escape) is Cancel, else No, else OK.
// Help opens the help context without closing.
class TMessageForm : public TForm {
 public:
  TMessageForm(TComponent* owner, const std::string& msg, TMsgDlgType type,
               const TMsgDlgButtons& buttons, const std::string& caption = "");
  // Buttons in their order on the form.
  const std::vector<TButton*>& Buttons() const { return buttons_; }
  TButton* Button(TMsgDlgBtn which) const;
  TLabel* Message() const { return message_; }
  TMsgDlgType DlgType() const { return type_; }
  // Makes the button at `index` the default one (and focuses it).
  void SetDefaultIndex(Integer index);
  // The result Escape gives (mrCancel when no button stands for it).
  TModalResult EscapeResult() const;
  // Escape does nothing where no button stands for it: the caller asked
  // for one of the buttons' answers, and Cancel is none of them.
  void WndProc(TMessage& message) override;

 protected:
  void Paint() override;

 private:
  TMsgDlgType type_;
  TLabel* message_ = nullptr;
  std::vector<TButton*> buttons_;
  std::vector<TMsgDlgBtn> kinds_;
  RECT iconRect_{};
};

// Builds (does not show) a message dialog owned by the application; the
// caller frees it.
TMessageForm* CreateMessageDialog(const std::string& msg, TMsgDlgType type,
                                  const TMsgDlgButtons& buttons);
// Shows a message dialog centred on the screen and answers the modal result
// of the button used (mrCancel when it is closed otherwise). The caption is
// the type's ("Warning", "Error", "Information", "Confirm") or, for mtCustom,
// the application's title. `helpCtx` is the help context of the Help button.
TModalResult MessageDlg(const std::string& msg, TMsgDlgType type, const TMsgDlgButtons& buttons,
                        Integer helpCtx);
// The same with the dialog's top-left corner at (x, y); -1 centres.
TModalResult MessageDlgPos(const std::string& msg, TMsgDlgType type,
                           const TMsgDlgButtons& buttons, Integer helpCtx, Integer x, Integer y);
// The message with an OK button, titled with the application's title.
void ShowMessage(const std::string& msg);
// The short alarm sound.
void Beep();

// ---- MessageBox -----------------------------------------------------------------------------

// Button sets (MB_OK, MB_OKCANCEL in forms.h).
constexpr UINT MB_ABORTRETRYIGNORE = 0x02;
constexpr UINT MB_YESNOCANCEL = 0x03;
constexpr UINT MB_YESNO = 0x04;
constexpr UINT MB_RETRYCANCEL = 0x05;
constexpr UINT MB_TYPEMASK = 0x0F;
// Icons (MB_ICONSTOP / MB_ICONERROR in forms.h).
constexpr UINT MB_ICONHAND = MB_ICONSTOP;
constexpr UINT MB_ICONQUESTION = 0x20;
constexpr UINT MB_ICONEXCLAMATION = 0x30;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x40;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0xF0;
// The default button (the first unless one of these).
constexpr UINT MB_DEFBUTTON1 = 0x000;
constexpr UINT MB_DEFBUTTON2 = 0x100;
constexpr UINT MB_DEFBUTTON3 = 0x200;
constexpr UINT MB_DEFMASK = 0xF00;

constexpr Integer IDABORT = 3;
constexpr Integer IDRETRY = 4;
constexpr Integer IDIGNORE = 5;
constexpr Integer IDYES = 6;
constexpr Integer IDNO = 7;

// Builds (does not show) the form MessageBox shows; the caller frees it.
TMessageForm* CreateMessageBox(const std::string& text, const std::string& caption, UINT flags);
// A modal message box; answers IDOK, IDCANCEL, IDYES, IDNO, IDABORT, IDRETRY
// or IDIGNORE. Escape answers Cancel where there is one, else No, else OK
// for a lone OK button. An empty caption is "Error", as the window system has it.
Integer MessageBox(const std::string& text, const std::string& caption, UINT flags);

// ---- input box ------------------------------------------------------------------------------

// The input box's form: the prompt, an edit holding the value, OK and Cancel.
class TInputForm : public TForm {
 public:
  TInputForm(TComponent* owner, const std::string& caption, const std::string& prompt,
             const std::string& value);
  TEdit* Edit() const { return edit_; }
  TLabel* Prompt() const { return prompt_; }

 private:
  TLabel* prompt_ = nullptr;
  TEdit* edit_ = nullptr;
};

// Asks for a text; true with `value` replaced when OK was chosen.
bool InputQuery(const std::string& caption, const std::string& prompt, std::string& value);
// The text entered, or `defaultValue` when cancelled.
std::string InputBox(const std::string& caption, const std::string& prompt,
                     const std::string& defaultValue);

// ---- open and save dialogs --------------------------------------------------------------

enum TOpenOption {
  ofReadOnly,          // in and out: the "Open as read-only" box
  ofOverwritePrompt,   // save: asks before an existing file is replaced
  ofHideReadOnly,      // no "Open as read-only" box
  ofNoChangeDir,       // accepted; the dialogs never change the current folder
  ofPathMustExist,     // the folder of the name must exist
  ofFileMustExist,     // open: the file must exist
};

class TOpenOptions {
 public:
  TOpenOptions() = default;
  TOpenOptions(std::initializer_list<TOpenOption> options) {
    for (TOpenOption o : options) Include(o);
  }
  bool Contains(TOpenOption o) const { return (bits_ & Bit(o)) != 0; }
  void Include(TOpenOption o) { bits_ |= Bit(o); }
  void Exclude(TOpenOption o) { bits_ &= ~Bit(o); }
  bool operator==(const TOpenOptions&) const = default;

 private:
  static uint32_t Bit(TOpenOption o) { return uint32_t{1} << static_cast<unsigned>(o); }
  uint32_t bits_ = 0;
};

// One entry of a filter string "Wave File|*.wav|All files|*.*": a description
// and its masks (several separated by ';').
struct TFileFilter {
  std::string Description;
  std::vector<std::string> Masks;
};
// The entries of a filter string; a description without a mask is dropped.
std::vector<TFileFilter> ParseFilter(const std::string& filter);
// True when `name` matches one of the masks ("*.*" matches every name).
bool MatchesAnyMask(const std::string& name, const std::vector<std::string>& masks);

class TFileDialogForm;

class TOpenDialog : public TComponent {
 public:
  explicit TOpenDialog(TComponent* owner);
  ~TOpenDialog() override;

  // Shows the dialog; true when a file was chosen (FileName holds its full
  // path, FilterIndex the filter in use).
  virtual bool Execute();

  const std::string& FileName() const { return fileName_; }
  void SetFileName(const std::string& value) { fileName_ = value; }
  const std::string& Filter() const { return filter_; }
  void SetFilter(const std::string& value) { filter_ = value; }
  // 1 for the first filter.
  Integer FilterIndex() const { return filterIndex_; }
  void SetFilterIndex(Integer value) { filterIndex_ = value; }
  // The folder listed first; empty: the folder of FileName, else the current one.
  const std::string& InitialDir() const { return initialDir_; }
  void SetInitialDir(const std::string& value) { initialDir_ = value; }
  // Added (with a dot) to a name typed without an extension.
  const std::string& DefaultExt() const { return defaultExt_; }
  void SetDefaultExt(const std::string& value) { defaultExt_ = value; }
  // Empty: "Open" / "Save As".
  const std::string& Title() const { return title_; }
  void SetTitle(const std::string& value) { title_ = value; }
  TOpenOptions Options() const { return options_; }
  void SetOptions(TOpenOptions value) { options_ = value; }
  // The open dialog form while Execute runs (tests), else nullptr.
  TFileDialogForm* Form() const { return form_; }

 protected:
  virtual bool IsSave() const { return false; }
  std::string fileName_;
  std::string filter_;
  Integer filterIndex_ = 1;
  std::string initialDir_;
  std::string defaultExt_;
  std::string title_;
  TOpenOptions options_{ofHideReadOnly};
  TFileDialogForm* form_ = nullptr;

 private:
  friend class TFileDialogForm;
};

class TSaveDialog : public TOpenDialog {
 public:
  using TOpenDialog::TOpenDialog;

 protected:
  bool IsSave() const override { return true; }
};

// The form of the open and save dialogs: the folder shown, an up-folder
// button, the list of subfolders, the list of files that match the filter,
// the name edit, the filter choice, and OK / Cancel.
class TFileDialogForm : public TForm {
 public:
  TFileDialogForm(TComponent* owner, TOpenDialog& dialog);

  const std::string& Folder() const { return folder_; }
  // Lists `folder` (false, listing nothing new, when it is not a folder).
  bool ChangeFolder(const std::string& folder);
  void GoUp();
  // What OK does: a folder name opens the folder, a mask filters the list,
  // a file name is checked against the options and taken.
  void Accept();
  // The full path chosen (valid after the form closed with mrOk).
  const std::string& Chosen() const { return chosen_; }
  Integer ChosenFilterIndex() const { return filterBox_->ItemIndex() + 1; }

  TLabel* FolderLabel() const { return folderLabel_; }
  TButton* UpButton() const { return upButton_; }
  TListBox* FolderList() const { return folderList_; }
  TListBox* FileList() const { return fileList_; }
  TEdit* NameEdit() const { return nameEdit_; }
  TComboBox* FilterBox() const { return filterBox_; }
  TCheckBox* ReadOnlyBox() const { return readOnlyBox_; }
  TButton* OkButton() const { return okButton_; }
  TButton* CancelButton() const { return cancelButton_; }

 private:
  void Refill();
  std::vector<std::string> CurrentMasks() const;
  void OpenFolderItem();
  // True, with the name on disk, when `text` is a name the dialog shows
  // for one on disk (a list item, or the name it was given).
  bool KnownName(const std::string& text, std::string& onDisk) const;

  TOpenDialog& dialog_;
  std::vector<TFileFilter> filters_;
  std::vector<std::string> typedMasks_;
  std::string folder_;
  std::string chosen_;
  // The names on disk behind the items of the two lists, and behind the
  // name the dialog was given.
  std::vector<std::string> folderNames_;
  std::vector<std::string> fileNames_;
  std::string givenName_;
  TLabel* folderLabel_ = nullptr;
  TButton* upButton_ = nullptr;
  TLabel* foldersCaption_ = nullptr;
  TListBox* folderList_ = nullptr;
  TLabel* filesCaption_ = nullptr;
  TListBox* fileList_ = nullptr;
  TLabel* nameCaption_ = nullptr;
  TEdit* nameEdit_ = nullptr;
  TLabel* filterCaption_ = nullptr;
  TComboBox* filterBox_ = nullptr;
  TCheckBox* readOnlyBox_ = nullptr;
  TButton* okButton_ = nullptr;
  TButton* cancelButton_ = nullptr;
};

// ---- folder chooser ---------------------------------------------------------------------

// Flags of TBrowseInfo.
constexpr UINT BIF_RETURNONLYFSDIRS = 0x0001;
constexpr UINT BIF_DONTGOBELOWDOMAIN = 0x0002;
constexpr UINT BIF_STATUSTEXT = 0x0004;
constexpr UINT BIF_RETURNFSANCESTORS = 0x0008;
constexpr UINT BIF_EDITBOX = 0x0010;
constexpr UINT BIF_VALIDATE = 0x0020;
// With the edit box: a typed path that is no folder is offered to be made
// ("... does not exist. Make it?"); made, it is the folder chosen.
constexpr UINT BIF_NEWDIALOGSTYLE = 0x0040;
constexpr UINT BIF_BROWSEFORCOMPUTER = 0x1000;
constexpr UINT BIF_BROWSEFORPRINTER = 0x2000;
constexpr UINT BIF_BROWSEINCLUDEFILES = 0x4000;

// Events the chooser reports to its callback.
constexpr UINT BFFM_INITIALIZED = 1;     // the dialog is shown; `path` is empty
constexpr UINT BFFM_SELCHANGED = 2;      // `path`: the folder now selected (bytes on disk)
constexpr UINT BFFM_VALIDATEFAILED = 3;  // `path`: the typed text that is no folder, as typed
// Messages to the dialog's window while it is open (SendMessage).
constexpr UINT BFFM_SETSTATUSTEXT = WM_USER + 100;  // lParam: const char* text (shown as it is)
constexpr UINT BFFM_ENABLEOK = WM_USER + 101;       // lParam: non-zero enables OK
constexpr UINT BFFM_SETSELECTION = WM_USER + 102;   // lParam: const char* folder path

// The callback: the dialog's window, the event and its path. The answer
// matters for BFFM_VALIDATEFAILED only: non-zero keeps the dialog open,
// zero closes it with nothing chosen.
using TBrowseCallback = std::function<Integer(HWND dialog, UINT event, const std::string& path)>;

struct TBrowseInfo {
  // The window the dialog belongs to (0: none).
  HWND Owner = 0;
  // The top of the tree; empty: the root of the file system.
  std::string Root;
  // The text above the tree.
  std::string Title;
  UINT Flags = BIF_RETURNONLYFSDIRS;
  TBrowseCallback Callback;
  // Out: the last name of the chosen folder, as text to show (the
  // program's code page); the path itself is BrowseForFolder's `folder`.
  std::string DisplayName;
};

class TFolderBrowserForm;

// Runs the folder chooser; true with `folder` set to the chosen folder's path
// when a folder was chosen.
bool BrowseForFolder(TBrowseInfo& info, std::string& folder);

// The chooser's form: the title, a status line, the folder tree as an
// indented list (the path from the top down to the open folder, then the
// open folder's subfolders), an optional edit for a typed name, and OK /
// Cancel. A double click or Right opens a folder, Left or Backspace goes to
// the parent.
class TFolderBrowserForm : public TForm {
 public:
  TFolderBrowserForm(TComponent* owner, TBrowseInfo& info);

  const std::string& Selected() const { return selected_; }
  // Selects `path` (opening the folders down to it); false when it is not a
  // folder under the top.
  bool SelectFolder(const std::string& path);
  const std::string& StatusText() const;
  void Accept();
  const std::string& Chosen() const { return chosen_; }

  TLabel* TitleLabel() const { return title_; }
  TLabel* StatusLabel() const { return status_; }
  TListBox* Tree() const { return tree_; }
  TEdit* NameEdit() const { return edit_; }
  TButton* OkButton() const { return okButton_; }
  TButton* CancelButton() const { return cancelButton_; }

  void WndProc(TMessage& message) override;

 private:
  void Refill(const std::string& open);
  void SelectionChanged();
  void ReportSelection();
  void TreeKey(Word& key);

  TBrowseInfo& info_;
  std::string root_;
  std::string open_;
  std::string selected_;
  std::string chosen_;
  std::vector<std::string> paths_;  // path of each tree item
  TLabel* title_ = nullptr;
  TLabel* status_ = nullptr;
  TListBox* tree_ = nullptr;
  TEdit* edit_ = nullptr;
  TButton* okButton_ = nullptr;
  TButton* cancelButton_ = nullptr;
  std::string statusText_;
  // The callback hears of selections only once it has heard BFFM_INITIALIZED.
  bool initialized_ = false;
  std::string reported_;
};

// ---- print dialog -----------------------------------------------------------------------

class TPrintDialogForm;

// Offers "Save as PDF" with a file name and each printer of the print system;
// OK sets the printer's destination (printers.h).
class TPrintDialog : public TComponent {
 public:
  explicit TPrintDialog(TComponent* owner);
  bool Execute();
  Integer HelpContext() const { return helpContext_; }
  void SetHelpContext(Integer value) { helpContext_ = value; }
  TPrintDialogForm* Form() const { return form_; }

 private:
  Integer helpContext_ = 0;
  TPrintDialogForm* form_ = nullptr;
};

class TPrintDialogForm : public TForm {
 public:
  explicit TPrintDialogForm(TComponent* owner);
  // Checks the choice and sets the destination; false (and the form stays)
  // when "Save as PDF" has no file name.
  bool Accept();

  // "Save as PDF" first, then the printers.
  TListBox* Destinations() const { return list_; }
  TEdit* FileEdit() const { return fileEdit_; }
  TButton* BrowseButton() const { return browse_; }
  TButton* OkButton() const { return okButton_; }
  TButton* CancelButton() const { return cancelButton_; }

 private:
  void DestinationChanged();
  void BrowseFile();
  // The PDF path the file edit stands for, as bytes on disk.
  std::string PdfPathOnDisk() const;

  TListBox* list_ = nullptr;
  TLabel* fileCaption_ = nullptr;
  TEdit* fileEdit_ = nullptr;
  TButton* browse_ = nullptr;
  TButton* okButton_ = nullptr;
  TButton* cancelButton_ = nullptr;
  // The path last given or chosen, shown in the file edit until it is edited.
  std::string pdfPath_;
};
