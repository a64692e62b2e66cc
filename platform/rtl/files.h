// Paths, directory search and file handles.
//
// Paths use '/' inside the program. A '\' in a path handed to these routines
// is taken as a separator (built-in names were written with it). File names
// are byte strings passed to the system unchanged; case-insensitive matching
// folds ASCII letters only, so UTF-8 names from the environment stay intact.
//
// Names the program was written with may differ in case from what is on disk:
// every routine that opens or inspects an existing file first resolves the
// path with ResolvePathCase. New files and folders take the caller's spelling.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

inline constexpr char PathDelim = '/';

// ---- Path text (no file-system access) -------------------------------------

// `path` with every '\' turned into '/'.
std::string NormalizePathDelims(std::string_view path);

// Folder part including the trailing '/' ("a/b/c.txt" -> "a/b/"); "" when none.
std::string ExtractFilePath(std::string_view path);
// Folder part without the trailing '/' ("a/b/c.txt" -> "a/b"; "/x" -> "/").
std::string ExtractFileDir(std::string_view path);
// Name after the last '/' ("a/b/c.txt" -> "c.txt").
std::string ExtractFileName(std::string_view path);
// Extension of the name including the dot ("c.tar.gz" -> ".gz"); "" when none.
// A dot in a folder name is not an extension.
std::string ExtractFileExt(std::string_view path);
// `path` with its extension replaced by `ext` (which includes its dot, or is ""
// to remove it); a name without extension gets `ext` appended.
std::string ChangeFileExt(std::string_view path, std::string_view ext);
// `path` ending in exactly one '/' ("" stays "").
std::string IncludeTrailingPathDelimiter(std::string_view path);
// `path` without a trailing '/' (the root "/" stays "/").
std::string ExcludeTrailingPathDelimiter(std::string_view path);
// Absolute form of `path`: relative paths are taken from the current folder,
// '\' becomes '/', "." and ".." components and doubled '/' are folded.
// Purely textual apart from reading the current folder; symlinks are kept.
std::string ExpandFileName(std::string_view path);
// Current working folder, without a trailing '/' (except for "/").
std::string GetCurrentDir();
// The user's home folder: $HOME, else the password database's entry, else "/".
std::string HomeFolder();

// ---- Case-insensitive resolution --------------------------------------------

// Resolves `path` against the file system one component at a time: a component
// that exists with its exact spelling is taken as it is; otherwise the folder is
// searched for a name equal ignoring ASCII case (the first such name in byte
// order when several differ only in case). From the first component that
// matches nothing on, the rest of the path is kept as given, so a file that is
// about to be created gets the caller's spelling inside the resolved folder.
// '\' counts as '/'. Never fails; thread-safe.
std::string ResolvePathCase(std::string_view path);

// ---- Folder identity ----------------------------------------------------------

// A folder's place on disk: its device and inode. Every path to one folder
// (links, "..", another case) gives one identity; a folder put in another's
// place under its name gives another.
struct TFolderId {
  UInt64 Device = 0;
  UInt64 Inode = 0;  // 0: no folder (no file system gives a folder inode 0)
  bool Valid() const noexcept { return Inode != 0; }
  friend bool operator==(const TFolderId&, const TFolderId&) = default;
};
// The identity of the folder `path` names now (links followed, case resolved
// as ResolvePathCase does); an invalid one when it names no folder.
TFolderId FolderId(std::string_view path);

// A folder opened by its path, or not (Fd() < 0, Error() the errno). With
// `followLast` false a link as the path's last component is not followed
// (ELOOP): the folder a link leads to is never opened; links above it are
// followed.
class TFolderHandle {
 public:
  TFolderHandle(std::string_view path, bool followLast);
  ~TFolderHandle();
  TFolderHandle(const TFolderHandle&) = delete;
  TFolderHandle& operator=(const TFolderHandle&) = delete;
  int Fd() const noexcept { return fd_; }
  int Error() const noexcept { return err_; }
  // The folder's identity; invalid when it was not opened.
  const TFolderId& Id() const noexcept { return id_; }

 private:
  int fd_ = -1;  // the folder, or -1
  int err_ = 0;  // errno of a failed open, else 0
  TFolderId id_;
};

// ---- Served folders: reached through one descriptor ----------------------------
//
// While a folder is served, whatever is in it is reached through the
// descriptor it was taken up with, never by opening its path again: a
// folder or link put under its name later is neither opened nor listed. Its
// path is only looked at (stat, which opens nothing) so that the work is
// refused once another folder has taken its place. The register is the
// process's (thread-safe); paths are keys as given (no trailing '/').

// Serves `folderFd` (a descriptor of a folder; a copy is kept) as `path`.
// Counted: one StopServingFolder for each that answered true. False, and
// nothing served, when `path` is served already as another folder.
bool ServeFolderAt(std::string_view path, int folderFd);
void StopServingFolderAt(std::string_view path) noexcept;
// The identity `path` is served as; invalid when it is not served.
TFolderId ServedFolderId(std::string_view path);
// A new descriptor (read-only, close-on-exec) of the folder `path` for
// listing it or working relative to it, which the caller closes. A served
// folder is reached through its own descriptor once `path` is seen to lead
// there still (else -1 with errno ESTALE); any other is opened by its path.
// -1 with errno on failure.
int OpenFolderFd(std::string_view path);

// True when `a` and `b` name one existing folder, whatever the spelling:
// links, "." and "..", another case (as ResolvePathCase finds it) and bind
// mounts all lead to the same folder on disk. False when either is missing.
bool SameFolder(std::string_view a, std::string_view b);
// True when the existing folder `inner` is `outer` or lies anywhere below it
// (the real path of `inner` is walked up to the root).
bool FolderWithin(std::string_view inner, std::string_view outer);

// ---- Simple file operations (all resolve the path case first) --------------

// True when `path` names an existing non-directory (following symlinks).
bool FileExists(std::string_view path);
// True when `path` names an existing directory.
bool DirectoryExists(std::string_view path);
// Removes a file (not a folder); false on failure with errno set.
bool DeleteFile(std::string_view path);
// Renames `oldName` to `newName`; never replaces an existing target (false,
// errno EEXIST). Works across folders of one file system. False on failure.
bool RenameFile(std::string_view oldName, std::string_view newName);
// RenameFile for names taken in open folders (AT_FDCWD: the current one),
// used as they are (no case resolution).
bool RenameFileAt(int oldFolder, const char* oldName, int newFolder, const char* newName);
// The modes new files and folders get before the umask: never writable by
// others whatever the umask, the group's bits as the umask leaves them.
inline constexpr unsigned kNewFileMode = 0664;
inline constexpr unsigned kNewFolderMode = 0775;
// For a file trusted only while nobody but its owner may change it: no
// write bit for group or others from its creation on, whatever the umask
// (the umask only takes bits away), so that no moment finds it writable.
inline constexpr unsigned kOwnerWritesFileMode = 0644;
// Creates one folder (kNewFolderMode before umask); false when it exists or
// fails.
bool CreateDir(std::string_view path);
// Creates `path` and every missing parent; true when the folder exists after
// the call. An empty path returns false.
bool ForceDirectories(std::string_view path);
// Removes an empty folder; false on failure.
bool RemoveDir(std::string_view path);
// Last-write time of a file as a DOS packed date-time (local time, high word
// date, low word time); -1 when the file does not exist.
Integer FileAge(std::string_view path);
// Free bytes available to an unprivileged caller on the volume holding
// `path` (64-bit); -1 on error with errno set.
Int64 DiskFree(std::string_view path);

// DOS packed date-time (date high word, time low word, 2-second resolution)
// of a Unix time in local time. Years before 1980 give 1980-01-01 00:00:00.
Integer UnixTimeToDosDateTime(Int64 unixTime);

// ---- Directory search -------------------------------------------------------

inline constexpr Integer faReadOnly = 0x01;
inline constexpr Integer faHidden = 0x02;
inline constexpr Integer faSysFile = 0x04;
inline constexpr Integer faVolumeID = 0x08;
inline constexpr Integer faDirectory = 0x10;
inline constexpr Integer faArchive = 0x20;
inline constexpr Integer faAnyFile = 0x3F;

struct TSearchRec {
  Integer Time = 0;      // DOS date-time of the last write (local time)
  Int64 Size = 0;        // bytes; 0 for folders
  Integer Attr = 0;      // fa* bits of the entry
  std::string Name;      // the name on disk, without folder
  // Search state (owned; released by FindClose or when the record dies).
  struct State;
  std::shared_ptr<State> FindHandle;
  Integer ExcludeAttr = 0;
};

// Starts a search of `pathPattern` = folder + name pattern, where the pattern
// may hold '*' (any run) and '?' (one character) and is matched ignoring ASCII
// case; "*.*" also matches names without a dot. Attributes: a directory has
// faDirectory, a name starting with '.' faHidden, a file without write
// permission for its owner faReadOnly, a regular file faArchive. Entries with
// faHidden, faSysFile, faVolumeID or faDirectory are returned only when `attr`
// asks for that bit (as on the original platform); "." and ".." are returned
// like any other directory. Returns 0 and fills `sr` when an entry is found,
// else an errno value (ENOENT when nothing matches); the search is then closed.
Integer FindFirst(std::string_view pathPattern, Integer attr, TSearchRec& sr);
// Next matching entry: 0, or an errno value (ENOENT at the end).
Integer FindNext(TSearchRec& sr);
// Ends the search; safe to call twice.
void FindClose(TSearchRec& sr);

// True when `name` matches the '*'/'?' pattern ignoring ASCII case.
bool MatchesMask(std::string_view name, std::string_view mask);

// ---- File handles -----------------------------------------------------------

enum class TFileAccess { Read, Write, ReadWrite };
// Who else may open the file while this handle is open.
enum class TFileShare { Exclusive, DenyWrite, DenyRead, DenyNone };
enum class TFileCreate {
  OpenExisting,  // fail when missing
  CreateAlways,  // create or truncate (truncation only after the share check)
  CreateNew,     // fail when it exists
  OpenAlways,    // open, creating when missing
};

// An open file with an access and a share mode.
//
// Share modes are advisory locks (open-file-description locks) that conflict
// between any two handles, in this process or another, that were opened
// through this class: a new handle's access is checked against the deny modes
// of the open ones, and its deny mode against their access, as on the original
// platform. A conflict fails the open with EBUSY.
//
// Failures raise EInOutError whose ErrorCode is the errno value and whose
// message is "<what> \"<path>\": <system text>" ("Sharing violation" for a
// share conflict). A handle is used by one thread at a time. Not copyable.
class TFileHandle {
 public:
  // Opens `path` (case resolved; created with the given spelling inside the
  // resolved folder). `writeThrough` makes every write reach the disk
  // (O_DSYNC). New files get kNewFileMode before umask.
  TFileHandle(std::string_view path, TFileAccess access, TFileShare share,
              TFileCreate create = TFileCreate::OpenExisting, bool writeThrough = false);
  // Opens `name`, one name without a folder part, in the folder open as
  // `folder` (a descriptor of it), and only as a regular file: a symbolic
  // link under that name is not followed (ELOOP, nothing created or cut
  // through it) and any other kind of file is refused (EINVAL). The name
  // is used as it is (no case resolution); `path` is what Path() and the
  // messages give. With `singleLink`, a file with more than one hard link
  // is refused too (EMLINK, nothing cut): another link may make a file
  // from elsewhere appear under the name. A file it creates gets
  // `newFileMode` before the umask (a file found keeps its own). Otherwise
  // as above.
  TFileHandle(int folder, std::string_view name, std::string path, TFileAccess access, TFileShare share,
              TFileCreate create, bool writeThrough, bool singleLink = false, unsigned newFileMode = kNewFileMode);
  // Takes over an already open descriptor (no share locks are taken).
  TFileHandle(int fd, std::string path);
  ~TFileHandle();
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;

  // Reads up to `count` bytes at `offset`; returns the bytes read (short at the
  // end of the file). Retries interrupted and partial reads.
  std::size_t ReadAt(Int64 offset, void* buffer, std::size_t count);
  // Writes all `count` bytes at `offset`, extending the file as needed.
  void WriteAt(Int64 offset, const void* buffer, std::size_t count);
  // Sequential access at the handle's own position (independent of ReadAt).
  std::size_t Read(void* buffer, std::size_t count);
  std::size_t Write(const void* buffer, std::size_t count);
  // Moves the position: whence is SEEK_SET, SEEK_CUR or SEEK_END; returns it.
  Int64 Seek(Int64 offset, int whence);
  Int64 Position() const { return position_; }
  // Current size of the file in bytes.
  Int64 Size() const;
  // Sets the file size (cuts or extends with zeros).
  void Truncate(Int64 size);
  // Makes the data written so far durable (fdatasync).
  void Flush();
  // Closes the handle and drops its share locks; later calls raise EInOutError
  // (EBADF). Closing twice is harmless.
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The resolved path the handle was opened with.
  const std::string& Path() const { return path_; }
  // The device and inode of the file opened (0 for a descriptor taken over).
  UInt64 Device() const { return device_; }
  UInt64 Inode() const { return inode_; }

 private:
  friend std::unique_ptr<TFileHandle> CreateUniqueTempHandle(std::string_view, std::string_view);
  [[noreturn]] void Fail(const char* what, int err) const;
  void CheckOpen() const;
  // The constructors' work: opens `name` relative to `folder`.
  void Open(int folder, const char* name, TFileAccess access, TFileShare share, TFileCreate create,
            bool writeThrough, bool regularOnly, bool singleLink, unsigned newFileMode);
  // Takes the share-mode locks; returns 0 or the errno value (EBUSY on a
  // conflict). The descriptor stays open either way.
  int TakeShareLocks(TFileAccess access, TFileShare share);

  int fd_ = -1;
  std::string path_;
  Int64 position_ = 0;
  UInt64 device_ = 0, inode_ = 0;
};

// Creates a new empty file "<folder>/<prefix><random>.tmp" exclusively
// (O_EXCL|O_CREAT|O_NOFOLLOW, mode 0600) and returns its full name; the file is
// closed again. Raises EInOutError when no name can be made (folder missing,
// not writable).
std::string CreateUniqueTempFile(std::string_view folder, std::string_view prefix);
// Same, but keeps the file open and returns the handle (exclusive share).
std::unique_ptr<TFileHandle> CreateUniqueTempHandle(std::string_view folder, std::string_view prefix);

// Replaces the contents of `fileName` (case resolved) by `content` so that a
// crash at any moment leaves either the old or the new file, never a torn
// one: the bytes go to a temporary file ".<name>.<random>.tmp" in the same
// folder, reach the disk (fdatasync), and the temporary file is renamed over
// the old one. A symlink is written through: its final target is replaced and
// the link stays. The file keeps the mode of the old one (a new one gets kNewFileMode
// less the umask). Raises EInOutError with the errno value when any step
// fails; the old file is then left as it was.
//
// TWriteDurability::KillSafe skips both syncs: the file is still never torn
// by a killed process, but a power loss may bring the old one back. For
// notes whose loss only leaves clutter that a later run removes anyway.
enum class TWriteDurability { Durable, KillSafe };
void WriteFileAtomically(std::string_view fileName, std::string_view content,
                         TWriteDurability durability = TWriteDurability::Durable);

// Makes the entries of `folder` (names created, renamed or removed in it)
// durable: fsync of the folder itself. Best effort; failures are ignored.
void SyncFolder(const std::string& folder);

// `path` (case resolved) with a symlink in its last component followed to the
// file it finally names (a relative link is taken from the link's folder);
// the path itself when it is no symlink or does not exist. Raises EInOutError
// (ELOOP) for a chain of links that never ends.
std::string FollowSymlinks(std::string_view path);

// Removes the temporary files WriteFileAtomically leaves behind for
// `fileName` when a writer dies mid-save: regular files of this user named
// ".<name>.<random>.tmp" in the file's folder. Only safe while every writer
// of the file is kept out (TFileLock), else a save in progress loses its
// temporary file. Failures are ignored: the next save tries again.
void RemoveStaleTempFiles(std::string_view fileName);

// An exclusive lock, shared between processes and threads, on the lock file
// `lockFile` (created when missing, mode 0600): held from construction to
// destruction. Every object on one lock file excludes every other, in this
// process or another. When the lock file cannot be opened the object holds
// nothing (Held() false) and the caller goes on unprotected, as a read-only
// folder fails the write that follows anyway.
class TFileLock {
 public:
  explicit TFileLock(const std::string& lockFile);
  ~TFileLock();
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;  // the locked descriptor; -1 when no lock is held
};

// ---- Where the program lives --------------------------------------------------

// Full path of the running executable (from /proc/self/exe).
std::string ProgramPath();
// The program folder with a trailing '/': $QUORVEL_HOME when set and not empty,
// else $XDG_DATA_HOME/quorvel, else $HOME/.local/share/quorvel. Read from the
// environment on every call; does not create the folder.
std::string ProgramFolder();
// ProgramFolder(), created with its missing parents when absent. Raises
// EOSError when it cannot be created.
std::string ForceProgramFolder();

// The user's documents folder, without a trailing '/': XDG_DOCUMENTS_DIR of
// $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/user-dirs.dirs), else
// $HOME/Documents. Read on every call; the folder may not exist.
std::string UserDocumentsFolder();
// A user folder of user-dirs.dirs by its key (e.g. "XDG_DESKTOP_DIR"), else
// $HOME/`fallback`; read on every call, without a trailing '/'.
std::string UserFolder(std::string_view key, std::string_view fallback);
// The value of `key` (e.g. "XDG_DOCUMENTS_DIR") in the text of a
// user-dirs.dirs file: `KEY="$HOME/sub"` or `KEY="/absolute"`, the quotes
// holding \" and \\ escapes; "$HOME" becomes `home`. Empty when the key is
// missing or its value is neither form.
std::string UserDirFromText(std::string_view text, std::string_view key, std::string_view home);

// The system's text for errno `err`.
std::string OSErrorText(int err);
