// Moving the two table files into and out of the segmented backup archive:
// the work of the archive progress form without its window, so that the
// dialogs and the tests drive the same steps.
//
// Design notes on keeping the journal whole across a restore:
//  1. The archive's entry list is checked before anything is written: it must
//     name exactly the two tables, bare (no folder), each once. Anything else
//     (a "..", a "/", a third file) restores nothing.
//  2. The entries are expanded into a staging folder inside the data folder,
//     never over the live tables, so a failed or cancelled expansion leaves
//     the journal as it was.
//  3. Only when both staged files exist are the tables closed and the staged
//     files renamed over the live ones (same file system: each rename is
//     atomic). The tables are opened again in every case.
//
// A backup reports success only when both table files went into the archive.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "archive/seglha.h"

namespace jr {

class TTableArchiver {
 public:
  // `seg` is the archive component (owned by the caller); `programFolder` the
  // journal's folder; `tables` the bare table names in archive order.
  TTableArchiver(TSegLHA& seg, std::string programFolder, std::vector<std::string> tables);

  // Closes (false) or opens (true) the journal's tables.
  std::function<void(bool)> SetTablesActive;
  // Asks a yes/no question; true for yes. Unset means yes.
  std::function<bool(const std::string&)> Confirm;

  // True for a folder on the diskette drive ("A:" in any case).
  static bool IsDisketteFolder(const std::string& folder);

  // Writes "jrbackup.001" (and further segments) into `folder`. Returns false
  // and sets LastError when the backup was declined or failed; raises when the
  // work folder cannot be made.
  bool Backup(const std::string& folder);

  enum class TRestore { Done, Declined, NoDataFolder, Failed };
  // Restores the tables from the archive in `folder` (note 1-3).
  TRestore Restore(const std::string& folder);

  // The reason of the last failure, for the report to the user.
  std::string LastError;

 private:
  std::string TableFile(const std::string& table) const;
  std::string StagingFolder() const;
  // The archive component's work folder, program folder + "temp". Raises
  // Exception when it cannot be made.
  void EnsureTempFolder() const;
  void CheckEntries(const TStringList& entries) const;

  TSegLHA& seg_;
  std::string programFolder_;
  std::vector<std::string> tables_;
};

// The archive's first segment file name.
inline constexpr const char* kBackupFirstSegment = "jrbackup.001";

// A typed folder in the form the dialogs keep: "\" as separator, ":" for a
// ";" typed by mistake, and no trailing "\" beyond a three-character root.
std::string NormalizeFolder(std::string text);

}  // namespace jr
