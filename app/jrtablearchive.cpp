#include "app/jrtablearchive.h"

#include <algorithm>
#include <cstdio>

#include "app/jrsettings.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// Opens the tables again when the work ends, however it ends.
class TReopen {
 public:
  explicit TReopen(const std::function<void(bool)>& set) : set_(set) {
    if (set_) set_(false);
  }
  // Leaves the tables closed: what is on disk must not be opened.
  void Dismiss() { dismissed_ = true; }
  ~TReopen() {
    if (!set_ || dismissed_) return;
    try {
      set_(true);
    } catch (...) {
      // The caller sees the tables closed and reports it on its next use.
    }
  }
  TReopen(const TReopen&) = delete;
  TReopen& operator=(const TReopen&) = delete;

 private:
  const std::function<void(bool)>& set_;
  bool dismissed_ = false;
};

// Replaces `to` by `from` in one step (rename over the target), so a reader
// sees the old table or the new one, never a part of either.
bool ReplaceFile(const std::string& from, const std::string& to) {
  const std::string src = ResolvePathCase(from);
  const std::string dst = FileExists(to) ? ResolvePathCase(to) : to;
  return std::rename(src.c_str(), dst.c_str()) == 0;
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
  EnsureTempFolder();
  const std::string dir = IncludeTrailingPathDelimiter(NormalizePathDelims(folder));
  const std::string archive = dir + kBackupFirstSegment;

  TReopen reopen(SetTablesActive);
  if (FileExists(archive)) {
    if (Confirm && !Confirm("Backup file already exists.  Do you want to overwrite it?")) {
      LastError = "declined";
      return false;
    }
    if (!DeleteFile(archive)) {
      LastError = "Unable to delete " + archive;
      return false;
    }
  }
  seg_.SetSegSize(RemovableMedia ? 1440000 : 100000000);
  seg_.SetSegDir(SegmentDir(folder));
  seg_.ArchiveName = archive;
  seg_.FilesToProcess().Clear();
  for (const std::string& t : tables_) {
    const std::string file = TableFile(t);
    if (!FileExists(file)) {
      LastError = "Table file missing: " + file;
      return false;
    }
    seg_.FilesToProcess().Add(ResolvePathCase(file));
  }
  try {
    seg_.Compress();
  } catch (const Exception& e) {
    LastError = e.Message();
    return false;
  }
  // Both tables must be in the set: a file that could not be read is skipped
  // by the component, and a backup without it is no backup.
  if (seg_.FilesProcessed().Count() != static_cast<Integer>(tables_.size())) {
    LastError = "Not every table was written to the backup";
    return false;
  }
  return true;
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
  const std::string data = DataFolder(programFolder_);
  if (!DirectoryExists(data)) return TRestore::NoDataFolder;
  if (Confirm && !Confirm("All existing data will be overwritten.  Do you want to continue?"))
    return TRestore::Declined;

  EnsureTempFolder();
  const std::string staging = StagingFolder();
  auto clearStaging = [&] {
    for (const std::string& t : tables_) DeleteFile(staging + "/" + t + std::string(kTableExt));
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
    TReopen reopen(SetTablesActive);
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
    TFileHandle f(staging + "/" + t + std::string(kTableExt), TFileAccess::Read, TFileShare::DenyNone);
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
    DeleteFile(staging + "/" + kSwapMarker);
  }
  for (const std::string& t : tables) DeleteFile(staging + "/" + t + std::string(kTableExt));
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
