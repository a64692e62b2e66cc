#include "db/storage/fffile.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

TffStringResource& ffStrResServer() {
  static TffStringResource* table = new TffStringResource("FF_SERVER_STRINGS");
  return *table;
}

void ffRaiseServer(Integer code, const TffArgs& args) {
  if (args.empty()) ffRaiseExceptionNoData<EffServerException>(ffStrResServer(), code);
  ffRaiseException<EffServerException>(ffStrResServer(), code, args);
}

namespace {

TFileHandle* H(PffFileInfo fi) { return reinterpret_cast<TFileHandle*>(fi->fiHandle); }

std::atomic<UInt64> dataFileChanges{0};

bool IsDataFileName(std::string_view name) {
  return name.size() >= 4 && SameText(name.substr(name.size() - 4), ".FF2");
}

// Counts a change of a data file once the change is over, whatever its
// outcome: a failed write may have written part of its bytes.
class DataFileChange {
 public:
  DataFileChange(std::string_view name, std::string_view other = {})
      : counts_(IsDataFileName(name) || IsDataFileName(other)) {}
  ~DataFileChange() {
    if (counts_) dataFileChanges.fetch_add(1, std::memory_order_acq_rel);
  }
  DataFileChange(const DataFileChange&) = delete;
  DataFileChange& operator=(const DataFileChange&) = delete;

 private:
  bool counts_;
};

int ErrOf(const EInOutError& e) { return e.ErrorCode; }

// A journal, or FFSTRAN.CFG and the files written to become it (the names
// the recovery judges by their owner and mode).
bool TrustedByItsModes(std::string_view file) {
  const std::string name = ExtractFileName(file);
  const std::string_view cfg = ffcTransConfigName;
  return SameText(ExtractFileExt(name), std::string(".") + ffcJournalExt) ||
         SameText(std::string_view(name).substr(0, cfg.size()), cfg);
}

// The inode flags (chattr) that keep a file's or folder's entries as they
// are whoever asks, root too; 0 where the file system keeps none.
unsigned FixedFlags(int fd) {
  unsigned flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return 0;
  return flags & (FS_IMMUTABLE_FL | FS_APPEND_FL);
}

const char* FixedFlagsWords(unsigned flags) {
  return (flags & FS_IMMUTABLE_FL) != 0 ? "it is made immutable (chattr +i; chattr -i takes that away)"
                                        : "it is made append-only (chattr +a; chattr -a takes that away)";
}

[[noreturn]] void Fail(Integer code, const std::string& name, int err, const std::string& text) {
  if (err == EROFS) throw EffReadOnlyFileSystem(name);
  // The free-space check before a commit cannot see every write (a new
  // FFSTRAN.CFG is written whole beside the old): one the disk refuses is
  // told in the same words, with what to do.
  if (err == ENOSPC || err == EDQUOT) throw EffDiskFull(ExtractFileDir(name));
  // A set-up's doing, not the engine's: said as a person can act on it.
  if (err == EMLINK) {
    throw EffFileError(name + " cannot be opened: it " + ffLinkedFileWords() + ". To serve it, " + ffLinkAdvice() + ".",
                       code, err);
  }
  throw EffFileError(code, {name, err, text}, err);
}

// FF_SERVER_STRINGS 161: its result code is "Database is read only." (10501).
constexpr Integer kReadOnlyDatabase = 161;
// FF_SERVER_STRINGS 163: its result code is "Table is read only." (10763).
constexpr Integer kReadOnlyTable = 163;
// FF_SERVER_STRINGS 199: its result code is "Insufficient disk space." (9475).
constexpr Integer kDiskFull = 199;

[[noreturn]] void Fail(Integer code, const std::string& name, int err) { Fail(code, name, err, OSErrorText(err)); }

[[noreturn]] void FailSeek(PffFileInfo fi, const TffInt64& pos, int err) {
  ffRaiseServer(fferrSeekFailed, {fi->fiName, Integer(pos.iLow), Integer(pos.iHigh), err, OSErrorText(err)});
}

}  // namespace

const char* ffLinkedFileWords() {
  return "has more than one hard link in a folder other users may write, so another user may have put it there";
}

const char* ffLinkAdvice() {
  return "remove the extra link, or let no user but the one the server runs as write the folder";
}

EffReadOnlyFileSystem::EffReadOnlyFileSystem(const std::string& file)
    : EffWriteRefused(file + " cannot be written: it is on a read-only file system (the server may read this "
                             "folder but not change it)",
                      kReadOnlyDatabase) {}

EffDiskFull::EffDiskFull(const std::string& folder)
    : EffWriteRefused(folder + " has no room for the change: its file system is out of free space (free space "
                               "there, or move the folder to a larger file system)",
                      kDiskFull) {}

EffTableFileReadOnly::EffTableFileReadOnly(const std::string& file, int osError)
    : EffWriteRefused(file + " cannot be opened for writing: " +
                          (osError == EROFS ? std::string("it is on a read-only file system")
                                            : "the user the server runs as has no permission to write it") +
                          ", so the table is served for reading only",
                      kReadOnlyTable) {}

// The folder of a file, open for one operation on the file, and the file's
// name in it. Opening the folder once and naming the file relative to it
// makes the folder checked the folder worked in, whatever is renamed meanwhile.
class TffPosixFileSystem::InFolder {
 public:
  explicit InFolder(std::string_view file) : path_(ResolvePathCase(file)) {
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : path_.substr(0, slash);
    name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    // A served folder through its own descriptor, once its path is seen to
    // lead there still: a folder or link put in its place is never opened.
    fd_ = OpenFolderFd(folder);
    if (fd_ < 0) {
      err_ = errno;
      replaced_ = err_ == ESTALE && ServedFolderId(folder).Valid();
      return;
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
      err_ = errno;
      return;
    }
    // Root may write anywhere anyway; any other owner is another user.
    const uid_t owner = st.st_uid;
    shared_ = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (owner != ::geteuid() && owner != 0);
  }
  ~InFolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

  // errno of the folder's open, or ESTALE when another folder took its place.
  int Error() const { return err_; }
  // 0 when the name is a regular file of the folder, else why not (a link
  // is ELOOP, any other kind EINVAL).
  int RegularFile() const {
    struct stat st {};
    if (::fstatat(fd_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return S_ISREG(st.st_mode) ? 0 : S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  }
  std::string Text(int err) const {
    if (replaced_ && err == ESTALE) return "another folder has taken the served folder's place";
    if (shared_ && err == EMLINK) {
      return std::string("the file ") + ffLinkedFileWords();
    }
    return OSErrorText(err);
  }
  // Whether users other than the engine's may write to the folder: a hard
  // link another user makes there can bring in any file of the engine's
  // user on the same file system (the kernel's protected_hardlinks setting
  // stops that only where it is on). Where only the engine's user may
  // write, hard links are that user's own, as backups by hard links make.
  bool Shared() const { return shared_; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_, name_;
  int fd_ = -1;
  int err_ = 0;
  bool replaced_ = false;
  bool shared_ = false;
};

void TffPosixFileSystem::ServeFolder(std::string_view folder, int folderFd) {
  const std::string key = ExcludeTrailingPathDelimiter(NormalizePathDelims(folder));
  if (!ServeFolderAt(key, folderFd)) Fail(fferrOpenFailed, key, ESTALE, "another folder has taken the folder's place");
}

void TffPosixFileSystem::StopServingFolder(std::string_view folder) noexcept {
  StopServingFolderAt(ExcludeTrailingPathDelimiter(NormalizePathDelims(folder)));
}

TffFileHandle TffPosixFileSystem::Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough,
                                       bool create) {
  const TFileShare share = shareMode == ffcShareExclusive  ? TFileShare::Exclusive
                           : shareMode == ffcShareReadOnly ? TFileShare::DenyWrite
                                                           : TFileShare::DenyNone;
  // Creating cuts an existing file.
  const DataFileChange change(create ? std::string_view(name) : std::string_view());
  const InFolder in(name);
  if (in.Error() != 0) Fail(fferrOpenFailed, name, in.Error(), in.Text(in.Error()));
  try {
    auto h = std::make_unique<TFileHandle>(in.Fd(), in.Name(), in.Path(),
                                           readWrite ? TFileAccess::ReadWrite : TFileAccess::Read, share,
                                           create ? TFileCreate::CreateAlways : TFileCreate::OpenExisting,
                                           writeThrough, in.Shared(),
                                           TrustedByItsModes(in.Name()) ? kOwnerWritesFileMode : kNewFileMode);
    return reinterpret_cast<TffFileHandle>(h.release());
  } catch (const EInOutError& e) {
    Fail(fferrOpenFailed, name, ErrOf(e), in.Text(ErrOf(e)));
  }
}

TffFileHandle TffPosixFileSystem::OpenToRead(const char* name) {
  const InFolder in(name);
  if (in.Error() != 0) Fail(fferrOpenFailed, name, in.Error(), in.Text(in.Error()));
  try {
    // No single-link check: nothing is written through this handle, and the
    // caller judges the bytes by the file's owner and mode (Ownership).
    auto h = std::make_unique<TFileHandle>(in.Fd(), in.Name(), in.Path(), TFileAccess::Read, TFileShare::DenyNone,
                                           TFileCreate::OpenExisting, false, false);
    return reinterpret_cast<TffFileHandle>(h.release());
  } catch (const EInOutError& e) {
    Fail(fferrOpenFailed, name, ErrOf(e), in.Text(ErrOf(e)));
  }
}

void TffPosixFileSystem::Close(PffFileInfo fi) {
  std::unique_ptr<TFileHandle> h(H(fi));
  try {
    h->Close();
  } catch (const EInOutError& e) {
    Fail(fferrCloseFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::Flush(PffFileInfo fi) {
  try {
    H(fi)->Flush();
  } catch (const EInOutError& e) {
    Fail(fferrFlushFailed, fi->fiName, ErrOf(e));
  }
}

TffInt64 TffPosixFileSystem::GetPos(PffFileInfo fi) { return TffInt64::From(UInt64(H(fi)->Position())); }

void TffPosixFileSystem::SetPos(PffFileInfo fi, const TffInt64& pos) {
  try {
    H(fi)->Seek(Int64(pos.Value()), SEEK_SET);
  } catch (const EInOutError& e) {
    FailSeek(fi, pos, ErrOf(e));
  }
}

TffInt64 TffPosixFileSystem::SetPosToEnd(PffFileInfo fi) {
  try {
    return TffInt64::From(UInt64(H(fi)->Seek(0, SEEK_END)));
  } catch (const EInOutError& e) {
    FailSeek(fi, TffInt64{}, ErrOf(e));
  }
}

DWORD TffPosixFileSystem::Read(PffFileInfo fi, DWORD count, void* buffer) {
  try {
    return DWORD(H(fi)->Read(buffer, count));
  } catch (const EInOutError& e) {
    Fail(fferrReadFailed, fi->fiName, ErrOf(e));
  }
}

DWORD TffPosixFileSystem::Write(PffFileInfo fi, DWORD count, const void* buffer) {
  const DataFileChange change(fi->fiName);
  try {
    // Counted once written: a room reading taken meanwhile then either saw
    // these bytes or counts them as spent after it, never neither.
    const DWORD done = DWORD(H(fi)->Write(buffer, count));
    written_.fetch_add(count, std::memory_order_relaxed);
    return done;
  } catch (const EInOutError& e) {
    Fail(fferrWriteFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::SetEOF(PffFileInfo fi, const TffInt64& pos) {
  const DataFileChange change(fi->fiName);
  SetPos(fi, pos);
  try {
    H(fi)->Truncate(Int64(pos.Value()));
  } catch (const EInOutError& e) {
    Fail(fferrSetEOFFailed, fi->fiName, ErrOf(e));
  }
}

void TffPosixFileSystem::Sleep(DWORD ms) { SleepMs(ms); }

void TffPosixFileSystem::Delete(std::string_view name) {
  const DataFileChange change(name);
  const InFolder in(name);
  int err = in.Error();
  if (err == 0) err = in.RegularFile();
  if (err == 0 && ::unlinkat(in.Fd(), in.Name().c_str(), 0) != 0) err = errno;
  if (err == EROFS) throw EffReadOnlyFileSystem(in.Path());
  if (err != 0) ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_DeleteFile, {err, in.Text(err)});
}

void TffPosixFileSystem::Rename(std::string_view oldName, std::string_view newName) {
  RenameFile(oldName, newName, false);
}

void TffPosixFileSystem::RenameOver(std::string_view oldName, std::string_view newName) {
  RenameFile(oldName, newName, true);
}

void TffPosixFileSystem::RenameFile(std::string_view oldName, std::string_view newName, bool over) {
  const DataFileChange change(oldName, newName);
  const InFolder from(oldName), to(newName);
  int err = from.Error();
  const InFolder* failed = &from;
  if (err == 0) err = from.RegularFile();
  if (err == 0 && (err = to.Error()) != 0) failed = &to;
  if (err == 0 && !(over ? ::renameat(from.Fd(), from.Name().c_str(), to.Fd(), to.Name().c_str()) == 0
                         : RenameFileAt(from.Fd(), from.Name().c_str(), to.Fd(), to.Name().c_str()))) {
    err = errno;
  }
  if (err == EROFS) throw EffReadOnlyFileSystem(failed->Path());
  if (err != 0) ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_RenameFile, {err, failed->Text(err)});
}

void TffPosixFileSystem::CheckSameFile(PffFileInfo fi) {
  const TFileHandle& h = *H(fi);
  struct stat st {};
  // The name as the open found it: a link now under it is not followed.
  if (::fstatat(AT_FDCWD, h.Path().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (UInt64(st.st_dev) == h.Device() && UInt64(st.st_ino) == h.Inode()) return;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    // A folder gone from under the open file is said so, naming it.
    ffGetDiskFreeSpace(ExtractFileDir(h.Path()));
  }
  Fail(fferrWriteFailed, fi->fiName, ESTALE,
       "the file was renamed, replaced or removed while it was open: its name leads to another file or none");
}

bool TffPosixFileSystem::Exists(std::string_view name) { return FileExists(name); }

void TffPosixFileSystem::SyncFolder(std::string_view folder) {
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  const int fd = OpenFolderFd(dir);
  if (fd < 0) Fail(fferrFlushFailed, dir, errno);
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    Fail(fferrFlushFailed, dir, err);
  }
  ::close(fd);
}

bool TffRoomReadings::HasRoom(std::string_view folder, Int64 kb, UInt64 written, Clock::time_point now,
                              Int64 (*read)(std::string_view folder)) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = readings_.find(folder);
  if (it != readings_.end()) {
    const Reading& r = it->second;
    const Int64 spentKB = Int64((written - r.written + 1023) / 1024);
    if (now - r.at < kFresh && r.kb - spentKB - kb > kMarginKB) return true;
  }
  const Int64 free = read(folder);
  if (it == readings_.end()) it = readings_.emplace(std::string(folder), Reading{}).first;
  it->second = {free, written, now};
  return free >= kb;
}

bool TffPosixFileSystem::HasRoomKB(std::string_view folder, Int64 kb) {
  // The count is taken before the reading, and a write is counted once it
  // is done: a write that lands between them is then counted as spent
  // though the reading saw it, never the other way round.
  const UInt64 written = written_.load(std::memory_order_relaxed);
  return room_.HasRoom(folder, kb, written, TffRoomReadings::Clock::now(), ffGetDiskFreeSpace);
}

void TffPosixFileSystem::Allocate(PffFileInfo fi, UInt64 bytes) {
  // Counted as written whole: what the file held already is counted twice,
  // which only makes the next reading come sooner.
  if (::fallocate(H(fi)->Fd(), FALLOC_FL_KEEP_SIZE, 0, off_t(bytes)) != 0) Fail(fferrWriteFailed, fi->fiName, errno);
  written_.fetch_add(bytes, std::memory_order_relaxed);
}

TffDataRun TffPosixFileSystem::DataRun(PffFileInfo fi, UInt64 from) {
  // The descriptor's own offset, which these seeks move, is no reader's:
  // the handle reads and writes at positions of its own (pread, pwrite).
  const int fd = H(fi)->Fd();
  if (from > UInt64(std::numeric_limits<off_t>::max())) return {from, from};
  const off_t start = ::lseek(fd, off_t(from), SEEK_DATA);
  if (start < 0) {
    // Holes only from `from` on, or `from` at or past the end.
    if (errno == ENXIO) return {from, from};
    if (errno != EINVAL) FailSeek(fi, TffInt64::From(from), errno);
    // A file system that cannot tell holes: all data.
    try {
      return {from, std::max(from, UInt64(H(fi)->Size()))};
    } catch (const EInOutError& e) {
      FailSeek(fi, TffInt64::From(from), ErrOf(e));
    }
  }
  const off_t end = ::lseek(fd, start, SEEK_HOLE);
  if (end < 0) {
    // Cut short between the two seeks.
    if (errno == ENXIO) return {UInt64(start), UInt64(start)};
    FailSeek(fi, TffInt64::From(UInt64(start)), errno);
  }
  return {UInt64(start), UInt64(end)};
}

TffFileOwnership TffPosixFileSystem::Ownership(PffFileInfo fi) {
  struct stat st {};
  if (fi->fiHandle != ffcInvalidFileHandle) {
    if (::fstat(H(fi)->Fd(), &st) != 0) Fail(fferrOpenFailed, fi->fiName, errno);
  } else {
    const InFolder in(fi->fiName);
    if (in.Error() != 0) Fail(fferrOpenFailed, fi->fiName, in.Error(), in.Text(in.Error()));
    if (::fstatat(in.Fd(), in.Name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) Fail(fferrOpenFailed, fi->fiName, errno);
  }
  return {DWORD(st.st_uid), DWORD(st.st_mode), DWORD(st.st_nlink), UInt64(st.st_dev), UInt64(st.st_ino),
          DWORD(st.st_gid)};
}

void TffPosixFileSystem::GiveTo(PffFileInfo fi, DWORD owner, DWORD group) {
  if (::fchown(H(fi)->Fd(), uid_t(owner), gid_t(group)) != 0) Fail(fferrWriteFailed, fi->fiName, errno);
}

std::string TffPosixFileSystem::WhyNotRemovable(std::string_view name) {
  const InFolder in(name);
  const std::string folderName = ExtractFileDir(in.Path());
  int err = in.Error();
  if (err == 0) err = in.RegularFile();
  struct stat folder {}, file {};
  if (err == 0 && (::fstat(in.Fd(), &folder) != 0 ||
                   ::fstatat(in.Fd(), in.Name().c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0)) {
    err = errno;
  }
  if (err == EROFS) return "it is on a read-only file system";
  if (err != 0) return in.Text(err);
  // The flags first: an immutable folder also fails the access check, in
  // words that would not say what takes it away.
  if (const unsigned flags = FixedFlags(in.Fd()); flags != 0) {
    return "the folder " + folderName + " takes no removal: " + FixedFlagsWords(flags);
  }
  if (::faccessat(in.Fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
    if (errno == EROFS) return "it is on a read-only file system";
    return "the folder " + folderName + " takes no removal from the user who opens it: " + OSErrorText(errno);
  }
  const uid_t me = ::geteuid();
  if ((folder.st_mode & S_ISVTX) != 0 && me != 0 && file.st_uid != me && folder.st_uid != me) {
    return "the sticky bit of the folder " + folderName + " keeps another user's file from the user who opens it";
  }
  // Opened only to read its flags: not followed, and never waiting on a
  // pipe. A file its user may not read tells none, and its removal is
  // tried as ever.
  const int fd = ::openat(in.Fd(), in.Name().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  const unsigned flags = FixedFlags(fd);
  ::close(fd);
  return flags != 0 ? FixedFlagsWords(flags) : std::string();
}

void TffPosixFileSystem::KeepWritesToOwner(PffFileInfo fi) {
  struct stat st {};
  if (::fstat(H(fi)->Fd(), &st) != 0) Fail(fferrWriteFailed, fi->fiName, errno);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return;
  if (::fchmod(H(fi)->Fd(), st.st_mode & 07777 & ~mode_t(S_IWGRP | S_IWOTH)) != 0) {
    Fail(fferrWriteFailed, fi->fiName, errno);
  }
}

void TffFileSystem::NoteFolderModes(std::string_view folder, std::optional<DWORD> owner) {
  std::lock_guard<std::mutex> g(modesMutex_);
  const std::string key = ExcludeTrailingPathDelimiter(folder);
  if (owner) modelessFolders_[key] = *owner;
  else modelessFolders_.erase(key);
}

std::optional<DWORD> TffFileSystem::ModelessFolderOwner(std::string_view folder) const {
  std::lock_guard<std::mutex> g(modesMutex_);
  const auto it = modelessFolders_.find(ExcludeTrailingPathDelimiter(folder));
  if (it == modelessFolders_.end()) return std::nullopt;
  return it->second;
}

TffFileSystem& ffDefaultFileSystem() {
  // Never destroyed: an engine that outlives the statics (one freed at exit)
  // still stops serving its folders on it.
  static TffPosixFileSystem* fs = new TffPosixFileSystem;
  return *fs;
}

UInt64 ffDataFileChanges() noexcept { return dataFileChanges.load(std::memory_order_acquire); }
