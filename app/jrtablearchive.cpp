#include "app/jrtablearchive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>

#include "app/jrsettings.h"
#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// Note 5: the table's owner may read and write it, whatever the archive
// entry's attribute said. Raises when the mode cannot be set.
void MakeWritable(const std::string& file) {
  const std::string real = ResolvePathCase(file);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0 ||
      ::chmod(real.c_str(), (st.st_mode & 07777) | S_IRUSR | S_IWUSR) != 0)
    throw EInOutError("Cannot make " + file + " writable: " + OSErrorText(errno), errno);
}

// Opens the tables again when the work ends, however it ends. What the
// open raises is kept in `failed`, for the caller to raise once the work's
// own outcome is told: a destructor may not raise it.
class TReopen {
 public:
  TReopen(const std::function<void(bool)>& set, std::exception_ptr& failed) : set_(set), failed_(failed) {
    if (set_) set_(false);
  }
  // Leaves the tables closed: what is on disk must not be opened.
  void Dismiss() { dismissed_ = true; }
  ~TReopen() {
    if (!set_ || dismissed_) return;
    try {
      set_(true);
    } catch (...) {
      failed_ = std::current_exception();
    }
  }
  TReopen(const TReopen&) = delete;
  TReopen& operator=(const TReopen&) = delete;

 private:
  const std::function<void(bool)>& set_;
  std::exception_ptr& failed_;
  bool dismissed_ = false;
};

// Replaces `to` by `from` in one step (rename over the target), so a reader
// sees the old table or the new one, never a part of either.
bool ReplaceFile(const std::string& from, const std::string& to) {
  const std::string src = ResolvePathCase(from);
  const std::string dst = FileExists(to) ? ResolvePathCase(to) : to;
  return std::rename(src.c_str(), dst.c_str()) == 0;
}

// Segment `n` of the set named `base` ("jrbackup.001").
std::string SegmentFile(const std::string& base, Word n) {
  std::string number = std::to_string(n);
  while (number.size() < 3) number.insert(number.begin(), '0');
  return base + "." + number;
}

std::string BackupNotePath(const std::string& programFolder) {
  return programFolder + "temp/" + kBackupNote;
}

// Removes the segments of the set `base` in `media`; false when one stays.
bool RemoveSegments(const std::string& media, const std::string& base) {
  bool all = true;
  for (Word n = 1; FileExists(media + SegmentFile(base, n)); ++n)
    if (!DeleteFile(media + SegmentFile(base, n))) all = false;
  return all;
}

// The names of the plain files in `folder` that match `mask`.
std::vector<std::string> FilesIn(const std::string& folder, const std::string& mask) {
  std::vector<std::string> names;
  TSearchRec sr;
  for (Integer rc = FindFirst(folder + "/" + mask, faAnyFile & ~faDirectory, sr); rc == 0; rc = FindNext(sr))
    if ((sr.Attr & faDirectory) == 0) names.push_back(sr.Name);
  FindClose(sr);
  return names;
}

// Removes what an interrupted archive operation left in `folder`: the
// component's temporary files ("LHA" + random + ".tmp").
void RemoveWorkFiles(const std::string& folder) {
  for (const std::string& n : FilesIn(folder, "LHA*.tmp")) DeleteFile(folder + "/" + n);
}

// Removes every transaction journal in `folder`; false when one stays.
bool RemoveJournals(const std::string& folder) {
  const std::vector<std::string> names = FilesIn(folder, std::string("*.") + ffcJournalExt);
  if (names.empty()) return true;
  for (const std::string& n : names) {
    if (!DeleteFile(folder + "/" + n)) return false;
  }
  SyncFolder(folder);
  return true;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

TTableArchiver::TTableArchiver(TSegLHA& seg, std::string programFolder,
                               std::vector<std::string> tables)
    : seg_(seg), programFolder_(IncludeTrailingPathDelimiter(programFolder)), tables_(std::move(tables)) {}

// The archive component's folder for a typed one: absolute, so that nothing
// typed ("a:/x") is taken for a drive of another system.
std::string TTableArchiver::SegmentDir(const std::string& folder) {
  return IncludeTrailingPathDelimiter(ExpandFileName(NormalizePathDelims(folder)));
}

std::string TTableArchiver::TableFile(const std::string& table) const {
  return jr::TableFile(programFolder_, table);
}

std::string TTableArchiver::StagingFolder() const {
  return DataFolder(programFolder_) + "/" + kStagingFolder;
}

void TTableArchiver::EnsureTempFolder() const {
  const std::string temp = programFolder_ + "temp";
  if (!DirectoryExists(temp) && !ForceDirectories(temp))
    throw Exception("Unable to create temp folder for backup");
}

bool TTableArchiver::Backup(const std::string& folder) {
  LastError.clear();
  ReopenFailure = nullptr;
  EnsureTempFolder();
  const bool diskette = RemovableMedia;
  const std::string segDir = SegmentDir(folder);
  const std::string media = seg_.SegmentFolder(segDir);

  TReopen reopen(SetTablesActive, ReopenFailure);
  if (!FinishBackup(programFolder_)) {
    LastError = "An earlier backup into " + media + " is not finished; start Quorvel again";
    return false;
  }
  const bool replacing = FileExists(media + kBackupFirstSegment);
  if (replacing) {
    if (Confirm && !Confirm("Backup file already exists.  Do you want to overwrite it?")) {
      LastError = "declined";
      return false;
    }
  }
  seg_.SetSegSize(diskette ? 1440000 : 100000000);
  seg_.SetSegDir(segDir);
  seg_.FilesToProcess().Clear();
  Int64 bytes = 0;
  for (const std::string& t : tables_) {
    const std::string file = TableFile(t);
    if (!FileExists(file)) {
      LastError = "Table file missing: " + file;
      return false;
    }
    TSearchRec sr;
    if (FindFirst(file, faAnyFile, sr) == 0) bytes += sr.Size;
    FindClose(sr);
    seg_.FilesToProcess().Add(ResolvePathCase(file));
  }
  if (!diskette) return WriteBesideAndReplace(media);
  if (!replacing) return WriteSet(media, kBackupBaseName);
  if (RoomBeside(media, bytes)) return WriteBesideAndReplace(media);
  if (Confirm &&
      !Confirm("The disk cannot hold the new backup beside the old one.  Do you want to delete "
               "the old backup and write the new one in its place?")) {
    LastError = "declined";
    return false;
  }
  for (Word n = 1; FileExists(media + SegmentFile(kBackupBaseName, n)); ++n) {
    if (!DeleteFile(media + SegmentFile(kBackupBaseName, n))) {
      LastError = "Unable to delete " + media + SegmentFile(kBackupBaseName, n);
      return false;
    }
  }
  return WriteSet(media, kBackupBaseName);
}

bool TTableArchiver::RoomBeside(const std::string& media, Int64 bytes) const {
  // The tables' own size bounds the set (an entry that does not pack is
  // stored), plus room for headers and the catalogue.
  const Int64 need = bytes + 65536;
  const Int64 free = DiskFree(media);
  return free >= need && need <= seg_.SegSize();
}

bool TTableArchiver::WriteSet(const std::string& media, const std::string& baseName) {
  seg_.SetSegBaseName(baseName);
  seg_.ArchiveName = media + SegmentFile(baseName, 1);
  bool ok = true;
  try {
    seg_.Compress();
  } catch (const Exception& e) {
    LastError = e.Message();
    ok = false;
  }
  seg_.SetSegBaseName(kBackupBaseName);
  // Both tables must be in the set: a file that could not be read is skipped
  // by the component, and a backup without it is no backup.
  if (ok && seg_.FilesProcessed().Count() != static_cast<Integer>(tables_.size())) {
    LastError = "Not every table was written to the backup";
    ok = false;
  }
  return ok;
}

bool TTableArchiver::ReadBack() {
  try {
    seg_.CheckWrittenSegments();
  } catch (const Exception& e) {
    LastError = "The new backup does not read back: " + e.Message();
    return false;
  }
  return true;
}

bool TTableArchiver::WriteBesideAndReplace(const std::string& media) {
  const std::string note = BackupNotePath(programFolder_);
  // Note 7: the note exists before the first partial segment. It need not
  // survive a power loss: the partial set it names is then clutter beside a
  // whole old set, and the next backup to that folder removes it first.
  try {
    WriteFileAtomically(note, "writing\n" + media + "\n", TWriteDurability::KillSafe);
  } catch (const Exception& e) {
    LastError = e.Message();
    return false;
  }
  bool ok = RemoveSegments(media, kPartialBaseName);
  if (!ok) LastError = "Unable to remove an unfinished backup from " + media;
  ok = ok && WriteSet(media, kPartialBaseName) && ReadBack();
  Word count = 0;
  while (ok && FileExists(media + SegmentFile(kPartialBaseName, static_cast<Word>(count + 1)))) ++count;
  if (ok && count == 1 && !FileExists(media + SegmentFile(kBackupBaseName, 2))) {
    // A set of one segment replacing at most one: a single rename is the
    // whole step, and no commit note is needed to make it one.
    if (ReplaceFile(media + SegmentFile(kPartialBaseName, 1), media + SegmentFile(kBackupBaseName, 1))) {
      SyncFolder(media);
      DeleteFile(note);
      return true;
    }
    LastError = "The new backup could not replace the old one in " + media;
    ok = false;
  }
  if (ok) {
    SyncFolder(media);
    try {
      WriteFileAtomically(note, "commit\n" + media + "\n" + std::to_string(count) + "\n");
    } catch (const Exception& e) {
      LastError = e.Message();
      ok = false;
    }
  }
  if (!ok) {
    // Not committed: the partial set goes, the old one was never touched.
    if (RemoveSegments(media, kPartialBaseName)) DeleteFile(note);
    return false;
  }
  if (!FinishBackup(programFolder_)) {
    LastError = "The new backup could not replace the old one in " + media +
                "; Quorvel finishes it when it starts again";
    return false;
  }
  return true;
}

bool TTableArchiver::FinishBackup(const std::string& programFolder) {
  const std::string note = BackupNotePath(IncludeTrailingPathDelimiter(programFolder));
  if (!FileExists(note)) return true;
  TStringList lines;
  try {
    lines.LoadFromFile(note);
  } catch (const Exception&) {
    return false;
  }
  bool done = true;
  if (lines.Count() >= 3 && lines.Strings(0) == "commit") {
    const std::string media = lines.Strings(1);
    const Integer count = StrToIntDef(lines.Strings(2), 0);
    // Segment by segment the new set takes the old names; a partial segment
    // that is gone was moved before an interruption.
    for (Integer n = 1; n <= count && done; ++n) {
      const std::string partial = media + SegmentFile(kPartialBaseName, static_cast<Word>(n));
      if (FileExists(partial) &&
          !ReplaceFile(partial, media + SegmentFile(kBackupBaseName, static_cast<Word>(n))))
        done = false;
    }
    for (Integer n = count + 1; done && FileExists(media + SegmentFile(kBackupBaseName, static_cast<Word>(n))); ++n)
      done = DeleteFile(media + SegmentFile(kBackupBaseName, static_cast<Word>(n)));
    SyncFolder(media);
  } else if (lines.Count() >= 2) {
    done = RemoveSegments(lines.Strings(1), kPartialBaseName);
  }
  if (done) DeleteFile(note);
  return done;
}

void TTableArchiver::ClearInterruptedWork(const std::string& programFolder) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  // A backup that could not be finished keeps its note for the next start;
  // its old set is whole in the meantime.
  FinishBackup(folder);
  RemoveStaleTempFiles(BackupNotePath(folder));
  RemoveWorkFiles(folder + "temp");
  const std::string staging = DataFolder(folder) + "/" + kStagingFolder;
  if (!DirectoryExists(staging)) return;
  RemoveWorkFiles(staging);
  // A kill while the marker was being written leaves its temporary file;
  // without the marker the swap never began.
  RemoveStaleTempFiles(staging + "/" + kSwapMarker);
  if (!FileExists(staging + "/" + kSwapMarker)) RemoveDir(staging);
}

void TTableArchiver::CheckEntries(const TStringList& entries) const {
  std::vector<std::string> want;
  for (const std::string& t : tables_) want.push_back(Lower(t + std::string(kTableExt)));
  std::vector<std::string> got;
  for (Integer i = 0; i < entries.Count(); ++i) got.push_back(Lower(entries.Strings(i)));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  if (got != want) throw Exception("The backup does not hold the journal's tables");
}

TTableArchiver::TRestore TTableArchiver::Restore(const std::string& folder) {
  LastError.clear();
  ReopenFailure = nullptr;
  const std::string data = DataFolder(programFolder_);
  if (!DirectoryExists(data)) return TRestore::NoDataFolder;
  if (Confirm && !Confirm("All existing data will be overwritten.  Do you want to continue?"))
    return TRestore::Declined;

  EnsureTempFolder();
  const std::string staging = StagingFolder();
  auto clearStaging = [&] {
    for (const std::string& t : tables_) DeleteFile(staging + "/" + t + std::string(kTableExt));
    RemoveWorkFiles(staging);
    RemoveDir(staging);
  };
  if (FileExists(staging + "/" + kSwapMarker)) {
    // A committed restore that start-up could not finish owns the folder.
    LastError = "An earlier restore is not finished; start Quorvel again";
    return TRestore::Failed;
  }
  clearStaging();
  if (!ForceDirectories(staging)) {
    LastError = "Unable to create " + staging;
    return TRestore::Failed;
  }
  try {
    seg_.FilesToProcess().Clear();
    seg_.SetSegDir(SegmentDir(folder));
    seg_.SetSegBaseName("jrbackup");
    seg_.SetTargetPath(staging);
    // The entry list is checked before a byte is expanded.
    seg_.OnSegExpand = [this](const std::string&, std::string&, TStringList& files) {
      CheckEntries(files);
    };
    seg_.Expand();
    seg_.OnSegExpand = nullptr;
  } catch (const Exception& e) {
    seg_.OnSegExpand = nullptr;
    LastError = e.Message();
    clearStaging();
    return TRestore::Failed;
  }
  for (const std::string& t : tables_) {
    if (!FileExists(staging + "/" + t + std::string(kTableExt))) {
      LastError = "Data Files not found.";
      clearStaging();
      return TRestore::Failed;
    }
  }
  {
    // Swap only with the tables closed.
    TReopen reopen(SetTablesActive, ReopenFailure);
    try {
      CommitStaged(staging, tables_);
    } catch (const Exception& e) {
      // Not committed: the live tables are untouched.
      LastError = e.Message();
      clearStaging();
      return TRestore::Failed;
    }
    if (!FinishSwap(programFolder_, tables_)) {
      // One table may be restored and the other not: only the next start,
      // which finishes the swap first, may open them.
      reopen.Dismiss();
      LastError = "Unable to replace the tables in " + data;
      return TRestore::Unfinished;
    }
  }
  return TRestore::Done;
}

void TTableArchiver::CommitStaged(const std::string& staging, const std::vector<std::string>& tables) {
  // The staged bytes reach the disk before the marker says they are
  // whole, and the marker reaches it before the first live table is touched.
  for (const std::string& t : tables) {
    const std::string staged = staging + "/" + t + std::string(kTableExt);
    MakeWritable(staged);
    TFileHandle f(staged, TFileAccess::Read, TFileShare::DenyNone);
    f.Flush();
  }
  WriteFileAtomically(staging + "/" + kSwapMarker, "swap\n");
  SyncFolder(staging);
}

bool TTableArchiver::FinishSwap(const std::string& programFolder,
                                const std::vector<std::string>& tables) {
  const std::string folder = IncludeTrailingPathDelimiter(programFolder);
  const std::string data = DataFolder(folder);
  const std::string staging = data + "/" + kStagingFolder;
  if (!DirectoryExists(staging)) return true;
  const bool committed = FileExists(staging + "/" + kSwapMarker);
  if (committed) {
    // Journals beside the live tables were written for them (a checkpoint
    // that failed at the last close leaves its journals complete), and the
    // next open replays every complete journal: over the restored tables
    // they would write blocks of the replaced ones. They go, durably,
    // before the first table moves.
    if (!RemoveJournals(data)) return false;
    for (const std::string& t : tables) {
      const std::string staged = staging + "/" + t + std::string(kTableExt);
      // A staged file that is gone was moved before an interruption.
      if (!FileExists(staged)) continue;
      if (!ReplaceFile(staged, jr::TableFile(folder, t))) return false;
      if (SwapSeam()) SwapSeam()(t);
    }
    // Both names are in place for good before the marker goes: without
    // the marker, a later start would throw the staging folder away.
    SyncFolder(data);
    SyncFolder(staging);
    // The backup's tables are put back on purpose: the folder records them
    // as its state, or their next open would refuse them as restored.
    // Before the marker goes, so that a start after a kill here accepts
    // them again.
    try {
      std::set<std::string> restored;
      for (const std::string& t : tables) restored.insert(jr::TableFile(folder, t));
      ffRecordTablesAsOnDisk(ffDefaultFileSystem(), data, restored);
    } catch (const Exception&) {
      return false;
    }
    DeleteFile(staging + "/" + kSwapMarker);
  }
  for (const std::string& t : tables) DeleteFile(staging + "/" + t + std::string(kTableExt));
  RemoveStaleTempFiles(staging + "/" + kSwapMarker);
  RemoveDir(staging);
  SyncFolder(data);
  return true;
}

std::function<void(const std::string&)>& TTableArchiver::SwapSeam() {
  static std::function<void(const std::string&)> seam;
  return seam;
}

std::string NormalizeFolder(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace jr
