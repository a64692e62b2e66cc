// The shape the backup and restore dialogs share: a folder field with a
// browse button, the date of the last backup, an action button, Close and
// Help. The settings file's section "Backup" keeps the folder and the date.
#pragma once

#include <functional>
#include <string>

#include "complib/uclbrowsedlg.h"
#include "controls/ovcbase.h"
#include "controls/ovcsf.h"
#include "platform/gui/buttons.h"
#include "platform/gui/extctrls.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"
#include "platform/rtl/inifiles.h"

// Said when a typed folder is not a whole path.
inline constexpr const char* kWholePathWanted =
    "Please type the whole path of the folder, starting with \"/\".";

class TJrFolderDialog : public TForm {
 public:
  TJrFolderDialog(TComponent* owner, TIniFile& ini, std::string programFolder,
                  std::function<void(bool)> setTablesActive);

  // Enables or disables the action button and Close together.
  void EnableButtons(bool on);
  // Whether the user marked the folder as removable media: each disk is
  // then asked for in turn.
  bool RemovableMedia() const;

  TPanel* Panel1;
  TLabel* lblTitle;
  TLabel* lblFolder;
  TLabel* lblLast;
  TLabel* lblDate;
  TOvcSimpleField* osmpFolder;
  TSpeedButton* SpeedButton1;
  TCheckBox* cboxRemovable;
  TButton* btnAction;
  TButton* btnClose;
  TButton* btnHelp;
  TUclBrowseDlg* BrowseDlg;
  TOvcController* OvcController1;

  // The message boxes, replaceable by tests.
  std::function<void(const std::string&)> Say;
  std::function<bool(const std::string&)> Ask;

 protected:
  // The field's text as typed (Windows-1252, blanks trimmed).
  std::string Typed() const;
  // The typed folder as the file system spells it (UTF-8), with a trailing
  // separator; empty when nothing is typed.
  std::string Folder() const;
  // False, after saying so and putting the focus on the field, when the
  // typed folder is not a whole path from the root.
  bool CheckTypedFolder();
  // A path of the file system as the field shows it.
  static std::string ShownFolder(const std::string& onDisk);
  // Whether `folder` (from Folder()) exists; the default backup folder is
  // made when it does not exist yet (any other is for the caller to offer).
  bool PrepareFolder(const std::string& folder);
  // Section "Backup" keeps the typed folder (as the file system spells it)
  // and its removable-media mark.
  void RememberFolder();
  TIniFile& ini_;
  std::string programFolder_;
  std::function<void(bool)> setTablesActive_;

 private:
  void CreateFolderChoice();
  // The folder chooser opens at the typed folder when it exists.
  void BrowseForFolder();
};
