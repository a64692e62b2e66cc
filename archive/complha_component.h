// TCompLHA: the non-visual archive component. It lists, builds, expands and
// verifies one LHA archive file through the header and coder routines of
// complha.h, synchronously on the caller's thread.
//
// Names. Entry names are stored with "\" between folders, as the format has
// them, in the archive's code page (Windows-1252); paths handed to the
// component may use "/" or "\" and are UTF-8, converted only where they meet
// the file system (files.h treats "\" as "/"). A file whose name the code
// page cannot hold is refused (skipped and reported with its name). An entry
// whose name would land outside the target folder (a "\" or "/" root, a drive
// "X:", a ".." folder, or a folder inside the target that is a symbolic link)
// is never written: it is skipped and reported. Expanded
// names that match an existing file in another case replace that file; the
// file's real spelling on disk is kept.
//
// Design notes on keeping files whole:
//  1. An expanded file goes first to a new temporary file ("LHA" prefix,
//     created exclusively) in the target's own folder; the target is replaced
//     by one rename only after the whole entry decoded with a matching CRC.
//     An abort, a decode error or a bad CRC leaves the target as it was.
//  2. A rebuilt archive is written whole into a temporary work file, made
//     durable, and renamed over the old archive in one step; a failure at any
//     point leaves the old archive untouched.
//  3. A new archive that fails half-way is deleted; an appended archive is cut
//     back to its old length.
//
// Failures raise the ECompLHA classes. Files skipped because they cannot be
// read, created, or because their entry name is unsafe, are listed in
// SkippedFiles(); an operation that skipped any raises ECompLHAFilesSkipped
// after finishing everything else (with ExceptionOnFileError set the first
// such file raises at once instead). GUI thread only when Confirm is set (the
// confirmation is a modal message box); otherwise any single thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/complha.h"
#include "platform/rtl/classes.h"

class ECompLHAInsufficientDiskSpace : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class ECompLHACouldNotRenameFile : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class ECompLHABadCRC : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class EcompLHAEncrypted : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
// A file name the archive's code page cannot hold.
class ECompLHAUnholdableName : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
// Raised at the end of an operation that left files out; SkippedFiles() lists them.
class ECompLHAFilesSkipped : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};

enum TCompLHAProcessMode { cmLHACompress, cmLHAExpand, cmLHADelete };

// May change `newFilePath`; an empty name skips the file, "*" ends the operation.
using TCompLHAFilenameCheckEvent =
    std::function<void(const std::string& originalFilePath, std::string& newFilePath,
                       Integer dateTime, TCompLHAProcessMode mode)>;
using TCompLHAAfterProcessedEvent =
    std::function<void(const std::string& originalFilePath, const std::string& newFilePath,
                       Integer dateTime, TCompLHAProcessMode mode)>;

// Part `a` of whole `b` in percent, for 64-bit byte counts (same rule as
// LhaPercentage).
Integer LhaPercentage64(Int64 a, Int64 b);

// The component's mask rule: name and mask are compared ignoring case, base
// and extension separately; "*" or ".*" matches anything, a "*" after the first
// character ends the comparison as a prefix, "?" matches one character.
bool LhaMaskMatch(std::string_view fileName, std::string_view mask);

class TCompLHA : public TComponent {
 public:
  explicit TCompLHA(TComponent* owner);
  ~TCompLHA() override;

  // ---- events ----
  TCompLHAFilenameCheckEvent OnCheckFile;
  TCompLHAAfterProcessedEvent OnAfterProcessed;
  TCompLHAShowProgressEvent OnShowProgress;

  // ---- properties ----
  const std::string& TargetPath() const { return targetPath_; }
  // Appends "\" to a non-empty value that does not end with a separator.
  void SetTargetPath(const std::string& value) { targetPath_ = WithSeparator(value); }
  bool MakeDirectories = false;
  // Kept for callers; expansion always goes through a temporary file (note 1).
  bool SafeMode = false;
  bool VerifyMode = false;
  TCompLHAArchiveType ArchiveType = caLHARC;
  bool AllowDuplicates = false;
  bool StorePath = false;
  bool ForceUpperCase = false;
  bool ExceptionOnFileError = false;
  std::string ArchiveName;
  TCompLHAMethod CompressionMethod = colh0;
  TStrings& FilesToProcess() { return filesToProcess_; }
  void SetFilesToProcess(const TStrings& value) { filesToProcess_.Assign(const_cast<TStrings*>(&value)); }
  TStrings& ConfirmMessages() { return confirmMessages_; }
  void SetConfirmMessages(const TStrings& value) { confirmMessages_.Assign(const_cast<TStrings*>(&value)); }
  bool Confirm = false;
  // Folder of temporary work files; empty means $TMPDIR (else /tmp).
  const std::string& TempArchivePath() const { return tempArchivePath_; }
  void SetTempArchivePath(const std::string& value) { tempArchivePath_ = WithSeparator(value); }
  bool CheckSpaceBeforeExpand = false;
  std::string Password;
  Integer FileInformationIndex = -1;

  // ---- results ----
  TStringList& FileList() { return fileList_; }
  std::vector<TCompLHAFileInfo>& FileInformation() { return fileInformation_; }
  TStringList& FilesProcessed() { return filesProcessed_; }
  // "path: reason" for every file the last operation left out.
  TStringList& SkippedFiles() { return skippedFiles_; }
  Integer CompressionRatio = 0;
  Cardinal ElapsedTicks = 0;
  // Abort request, tested by the coders at every input refill.
  bool Aborted = false;

  // ---- operations ----
  // Lists the archive into FileList/FileInformation; false when it does not exist.
  virtual bool Scan();
  // Adds FilesToProcess (files or masks, "/S" for subfolders) to ArchiveName.
  virtual void Compress();
  // Expands the entries selected by FilesToProcess (all when empty).
  virtual void Expand();
  // Expand with VerifyMode forced on: decodes and checks, writes nothing.
  virtual void Verify();

  // The folder temporary files go to, with a trailing "/".
  std::string TempFolder() const;
  // A stored name for a source path, by StorePath, TargetPath, ForceUpperCase
  // and ArchiveType; "\" separated, without drive or leading separator, in
  // the archive's code page. Raises ECompLHAUnholdableName for a name the
  // code page cannot hold.
  std::string StoredName(const std::string& sourcePath) const;
  // The lines of `masks` with wildcard lines replaced by the files they match.
  static std::vector<std::string> ExpandWildcards(const std::vector<std::string>& masks);
  // True when some line of `selection` has the same folder part as `entryName`
  // (case ignored) and its file part matches as a mask.
  static bool Selected(const std::string& entryName, const TStrings& selection);
  // The output path of an entry under `targetPath`, or "" when the name would
  // land outside it.
  static std::string SafeOutputPath(const std::string& entryName, const std::string& targetPath);

 protected:
  // Runs the expand loop with `selection`; the work of Expand and Verify.
  void ExpandLoop(TStrings& selection);
  // Asks before a file when Confirm is set; may set `name` to "" or "*".
  virtual void ConfirmName(Integer question, const std::string& first, std::string& name);
  void NoteSkipped(const std::string& path, const std::string& reason);
  // Raises ECompLHAFilesSkipped when SkippedFiles is not empty.
  void ReportSkipped() const;

  TCompLHAThreadSafety& Coder() { return *coder_; }

 private:
  static std::string WithSeparator(const std::string& value);
  void WriteEntry(TStream& archive, TStream& source, const std::string& sourcePath,
                  const std::string& storedName, Integer age);
  // Copies the old archive's entries not selected by `replaced` behind the new ones.
  void CopyOldEntries(TStream& work, const std::string& archive, const TStrings& replaced);
  // Runs the coder; raises ECompLHAOperationAborted when the progress handler cancelled.
  Integer Code(TStream& dest, TStream& source, bool encrypted, bool expanding, Word& crc,
               Integer method, Integer originalSize, Integer inputLimit, bool older);

  std::string targetPath_;
  std::string tempArchivePath_;
  TStringList filesToProcess_;
  TStringList confirmMessages_;
  TStringList fileList_;
  // Invariant: fileInformation_.size() == fileList_.Count() after Scan.
  std::vector<TCompLHAFileInfo> fileInformation_;
  TStringList filesProcessed_;
  TStringList skippedFiles_;
  std::unique_ptr<TCompLHAThreadSafety> coder_;
  bool olderFormat_ = false;
  bool progressCancelled_ = false;
};
