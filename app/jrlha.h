// The archive progress form: runs one backup or restore of the two tables
// through the segmented archive component, showing what is being written or
// read, and lets the user cancel. The steps themselves are TTableArchiver's.
#pragma once

#include <exception>
#include <functional>
#include <string>

#include "app/jrtablearchive.h"
#include "archive/seglha.h"
#include "controls/ovcmeter.h"
#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"

namespace jr {
// Said when a restore is done: the restored tables bring the password they
// were backed up with, and the one set before no longer opens them.
inline constexpr const char* kTablesRestored =
    "Tables Restored! Your journal now opens with the backup's password: the one it had when the backup was "
    "made. The password used before the restore no longer opens it.";
}  // namespace jr

class Tfmlha : public TForm {
 public:
  // `setTablesActive` closes (false) and opens (true) the journal's tables.
  Tfmlha(TComponent* owner, std::string programFolder, std::function<void(bool)> setTablesActive);

  // The folder is on removable media: each disk is asked for in turn.
  bool RemovableMedia = false;

  // Writes the archive into `folder`; true on success (both tables in it).
  // What opening the tables again raised is left in ReopenFailure, for the
  // caller to raise once it has told how the backup went.
  bool BackupTables(const std::string& folder);
  std::exception_ptr ReopenFailure;
  // Restores the tables from the archive in `folder`; true when the
  // expansion was attempted. Reports the outcome to the user, then raises
  // what opening the tables again raised.
  bool RestoreTables(const std::string& folder);

  TLabel* Label1;
  TLabel* Label2;
  TOvcMeter* OvcMeter1;
  TButton* BitBtn1;
  TSegLHA* SegLHA1;

  // The message boxes, replaceable by tests; the defaults are the standard
  // boxes.
  std::function<void(const std::string&)> Say;
  std::function<bool(const std::string&)> Ask;

 private:
  void SegLHA1ShowProgress(Integer& percent);
  void SegLHA1SegPrompt(const std::string& segName, Word segNumber);
  void SegLHA1AfterProcessed(const std::string& first, const std::string& second,
                             TCompLHAProcessMode mode);

  std::string programFolder_;
  std::function<void(bool)> setTablesActive_;
  std::string folder_;
  bool diskette_ = false;  // RemovableMedia while a backup or restore runs
  bool restoring_ = false;
};
