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
//  4. Two renames are not one step, so the pair is made one by a marker: the
//     staged files are flushed to disk, then the marker file is written into
//     the staging folder and flushed. From that moment the restore counts as
//     done: whoever finds the marker (the restore itself, or the next start
//     after a crash or kill) moves what is still staged over the live tables
//     and only then removes the marker. A staging folder without the marker
//     is an expansion that never finished and is thrown away. So a journal
//     opens either with both old tables or with both restored ones.
//
//  5. Restored tables are made writable by their owner: an entry's read-only
//     attribute is meant for user files, and a journal whose tables it kept
//     could no longer save.
//
// Design notes on keeping the last good backup:
//  6. A backup never touches the set it replaces before the new one is whole:
//     the new set is written beside it as "jrbackup.partial.NNN", read back
//     (every segment holds the bytes written to it, by a hash taken while
//     writing), and only then renamed over "jrbackup.NNN"; old segments
//     beyond the new set go last. A failed or cancelled backup removes its
//     partial set and leaves the old one as it was.
//  7. The renames are made one step by a note in the work folder
//     ("temp/backup.pending"): it names the backup folder before the first
//     partial segment is written, and says "commit" once the new set was
//     read back. Whoever finds the note (the backup itself, or the next start
//     after a crash or kill) finishes the renames of a committed set or
//     removes an uncommitted partial one, and only then removes the note. So
//     a backup folder ends with the old set or the new one, never a mix. A
//     new set of one segment over an old set of at most one is renamed into
//     place without the commit step: that one rename is atomic.
//  8. A diskette holds one segment and seldom two sets: when the disk with
//     the old set has no room for the new one beside it, the user is told
//     before anything is deleted and chooses between replacing the old set
//     in place and keeping it.
//
// A backup reports success only when both table files went into the archive.
#pragma once

#include <exception>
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

  // The folder is where the user mounts removable disks in turn: the set is
  // cut into diskette-sized segments and each disk is asked for. Otherwise
  // the folder is an ordinary one and nobody is asked for anything.
  bool RemovableMedia = false;

  // Writes "jrbackup.001" (and further segments) into `folder`. Returns false
  // and sets LastError when the backup was declined or failed; raises when the
  // work folder cannot be made.
  bool Backup(const std::string& folder);

  // Unfinished: committed, but a table could not be moved into place; the
  // tables stay closed and the next start finishes the restore (note 4).
  enum class TRestore { Done, Declined, NoDataFolder, Failed, Unfinished };
  // Restores the tables from the archive in `folder` (note 1-3).
  TRestore Restore(const std::string& folder);

  // The reason of the last failure, for the report to the user.
  std::string LastError;
  // What SetTablesActive(true) raised when Backup or Restore opened the
  // tables again at its end (null: they opened, or were left closed): the
  // caller raises it once it has told how the work itself went.
  std::exception_ptr ReopenFailure;

  // Start-up's part of note 4, before the tables are opened: finishes a
  // committed swap left by an interrupted restore, or throws an unfinished
  // staging folder away. False when a staged table could not be moved, or the
  // folder could not record the tables put back (the marker stays, so the
  // next start tries again).
  static bool FinishSwap(const std::string& programFolder, const std::vector<std::string>& tables);

  // Called after each table is moved into place (tests stop the process
  // there to stand for a crash).
  static std::function<void(const std::string& table)>& SwapSeam();

  // Start-up's clean-up after an interrupted backup or restore, after
  // FinishSwap: finishes or drops a half-replaced backup set (note 7) and
  // removes the archive component's temporary files from the work folder and
  // the staging folder, and an uncommitted staging folder itself.
  static void ClearInterruptedWork(const std::string& programFolder);

 private:
  static std::string SegmentDir(const std::string& folder);
  // Note 7: finishes or drops the backup the note names; false when a
  // segment could not be renamed or removed (the note stays for the next
  // try).
  static bool FinishBackup(const std::string& programFolder);
  // Writes the set of the files in FilesToProcess under `baseName` into
  // `media`; false with LastError when that failed or left a table out.
  bool WriteSet(const std::string& media, const std::string& baseName);
  // Reads the set just written back from its medium; false with LastError
  // when a segment does not hold the bytes written to it.
  bool ReadBack();
  // Note 6: the new set beside the old one in `media`, then in its place.
  bool WriteBesideAndReplace(const std::string& media);
  // Note 8: true when `media` has room for a set of `bytes` of tables next to
  // what it holds, in one segment.
  bool RoomBeside(const std::string& media, Int64 bytes) const;

  std::string TableFile(const std::string& table) const;
  std::string StagingFolder() const;
  // The archive component's work folder, program folder + "temp". Raises
  // Exception when it cannot be made.
  void EnsureTempFolder() const;
  void CheckEntries(const TStringList& entries) const;
  // Flushes the staged tables and writes the marker (note 4). Raises when
  // the restore could not be committed.
  static void CommitStaged(const std::string& staging, const std::vector<std::string>& tables);

  TSegLHA& seg_;
  std::string programFolder_;
  std::vector<std::string> tables_;
};

// The archive's first segment file name.
inline constexpr const char* kBackupFirstSegment = "jrbackup.001";
// Where a restore expands the archive, inside the data folder, and the
// marker that says its files are whole and must replace the tables.
inline constexpr const char* kStagingFolder = "restore.staging";
inline constexpr const char* kSwapMarker = "swap.marker";
// The names of a backup set's segments, and of a new set while it is written
// beside the old one; the note that a backup is replacing a set (note 7),
// in the work folder.
inline constexpr const char* kBackupBaseName = "jrbackup";
inline constexpr const char* kPartialBaseName = "jrbackup.partial";
inline constexpr const char* kBackupNote = "backup.pending";

// A typed folder in the form the dialogs keep: as typed, without trailing
// "/" beyond the root.
std::string NormalizeFolder(std::string text);

}  // namespace jr
