/*
 * File and folder services over POSIX: path text that accepts both '/' and '\\', case-insensitive
 * lookup of names that do not exist as spelled, file handles whose share modes are emulated with
 * byte-range locks, wildcard directory search, temporary files, atomic replacement of a file's
 * content, and a registry of served folders. Most entry points pass their path through
 * ResolvePathCase first, so a path whose case differs from the disk still reaches the existing
 * entry. Served folders live in one process-wide map guarded by a mutex, and OpenDir reaches them
 * through OpenFolderFd. WriteFileAtomically chains FollowSymlinks, CreateUniqueTempHandle, a full
 * write, fchmod and rename.
 */
#include "platform/rtl/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Only ASCII letters fold; the bytes of multi-byte UTF-8 sequences pass unchanged, so accented
// letters of different case stay different.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folding never changes the length, so unequal lengths can return false at once.
bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

// Both separators count in every path function here, so "a\\b/c" has two separators.
bool IsDelim(char c) { return c == '/' || c == '\\'; }

// Position of the last separator, or npos.
std::size_t LastDelim(std::string_view path) {
  // Scans from the end, so "a/b\\c" gives 3.
  for (std::size_t i = path.size(); i > 0; --i)
    if (IsDelim(path[i - 1])) return i - 1;
  return std::string_view::npos;
}

std::string Str(std::string_view s) { return std::string(s); }

// lstat does not follow links, so a dangling symlink still counts as existing and is not swapped
// for a case-insensitive match.
bool LstatExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The folder `folder` ("" = the current one) open for listing; null with
// errno when it cannot be.
DIR* OpenDir(const std::string& folder) {
  // Going through OpenFolderFd makes a served folder be listed through its own registered
  // descriptor rather than by walking the path.
  const int fd = OpenFolderFd(folder.empty() ? std::string_view(".") : std::string_view(folder));
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // fdopendir's errno is saved across close so the caller sees why the listing failed.
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return dir;
}

// The entry of `folder` ("" = current folder) whose name equals `name`
// ignoring ASCII case; the first in byte order when there are several.
bool FindCaseInsensitive(const std::string& folder, std::string_view name, std::string& found) {
  DIR* dir = OpenDir(folder);
  if (!dir) return false;
  bool any = false;
  while (struct dirent* e = ::readdir(dir)) {
    std::string_view entry(e->d_name);
    // Keeping the smallest match makes the choice independent of readdir order: with "readme",
    // "ReadMe" and "README" present, "README" wins because uppercase letters sort first.
    if (SameIgnoringAsciiCase(entry, name) && (!any || entry < std::string_view(found))) {
      found.assign(entry);
      any = true;
    }
  }
  ::closedir(dir);
  return any;
}

// Byte offsets far beyond any real data where the share-mode markers live.
// Each open handle holds a shared lock on the markers of its access and deny
// modes; a conflicting holder shows up as a lock that blocks an exclusive
// test lock on the same byte.
constexpr off_t kMarkerBase = LLONG_MAX - 3;
// Four consecutive bytes ending exactly at LLONG_MAX, so a one-byte lock on each never needs an
// offset past the largest off_t.
constexpr off_t kMarkReadAccess = kMarkerBase + 0;
constexpr off_t kMarkWriteAccess = kMarkerBase + 1;
constexpr off_t kMarkDenyRead = kMarkerBase + 2;
constexpr off_t kMarkDenyWrite = kMarkerBase + 3;

// Returns 0 or the errno. OFD locks belong to the open file description, not the process: two
// handles in one process conflict with each other, and closing some other descriptor of the file
// does not drop them. F_OFD_SETLK never waits, and l_pid must be 0 for it.
int SetMarker(int fd, off_t at, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;
  return ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
}

// True when another open file description holds a lock on the marker.
bool MarkerHeldByOther(int fd, off_t at) {
  // Asking about an exclusive lock reports any lock another description holds on the byte; locks
  // held through this same description never conflict, so the handle's own markers are not
  // reported.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;
  // A failed query is taken as no conflict.
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return false;
  return fl.l_type != F_UNLCK;
}

}  // namespace

std::string HomeFolder() {
  // HOME wins when set and non-empty, then the password database entry; "/" when both fail,
  // including when the entry needs more than the 16 KiB buffer.
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return "/";
}

// ---- Path text ---------------------------------------------------------------

std::string NormalizePathDelims(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The trailing separator is kept and all separators become '/': "a\\b\\c.txt" gives "a/b/"; a bare
// name gives "".
std::string ExtractFilePath(std::string_view path) {
  std::size_t d = LastDelim(path);
  return d == std::string_view::npos ? std::string() : NormalizePathDelims(path.substr(0, d + 1));
}

std::string ExtractFileDir(std::string_view path) {
  std::string dir = ExtractFilePath(path);
  // The separator is dropped except for the root, so "/x" gives "/" and "a/b/c" gives "a/b".
  if (dir.size() > 1) dir.pop_back();
  return dir;
}

std::string ExtractFileName(std::string_view path) {
  std::size_t d = LastDelim(path);
  // The name is returned as written; "dir/" gives "".
  return Str(d == std::string_view::npos ? path : path.substr(d + 1));
}

std::string ExtractFileExt(std::string_view path) {
  std::size_t d = LastDelim(path);
  std::size_t start = d == std::string_view::npos ? 0 : d + 1;
  std::size_t dot = path.rfind('.');
  // The dot must lie in the last component: "a.b/c" gives "", "c.tar.gz" gives ".gz" and ".bashrc"
  // gives ".bashrc".
  if (dot == std::string_view::npos || dot < start) return {};
  return Str(path.substr(dot));
}

std::string ChangeFileExt(std::string_view path, std::string_view ext) {
  std::size_t d = LastDelim(path);
  std::size_t start = d == std::string_view::npos ? 0 : d + 1;
  std::size_t dot = path.rfind('.');
  std::string out = NormalizePathDelims(path);
  // Only the last extension goes: ChangeFileExt("a.b/c.d", ".x") gives "a.b/c.x"; an empty ext
  // removes it.
  if (dot != std::string_view::npos && dot >= start) out.resize(dot);
  out.append(ext);
  return out;
}

std::string IncludeTrailingPathDelimiter(std::string_view path) {
  std::string out = NormalizePathDelims(path);
  if (out.empty()) return out;
  while (out.size() > 1 && out.back() == '/' && out[out.size() - 2] == '/') out.pop_back();
  if (out.back() != '/') out.push_back('/');
  return out;
}

std::string ExcludeTrailingPathDelimiter(std::string_view path) {
  std::string out = NormalizePathDelims(path);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string GetCurrentDir() {
  std::vector<char> buf(PATH_MAX);
  // The buffer doubles on ERANGE; any other getcwd failure, such as a removed current folder,
  // yields "/".
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// Purely textual: no links are resolved and ".." drops the previous component as written, so
// "/../x" gives "/x". With current folder "/home/u", "a/./b/../c/" gives "/home/u/a/c/".
std::string ExpandFileName(std::string_view path) {
  if (path.empty()) return {};
  std::string text = NormalizePathDelims(path);
  if (text[0] != '/') text = GetCurrentDir() + "/" + text;
  // Remembered here because splitting on '/' discards the trailing separator.
  bool trailing = text.back() == '/';
  std::vector<std::string_view> parts;
  std::string_view rest(text);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view comp = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty components come from doubled separators and are dropped like ".".
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(comp);
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // A path that reduces to nothing is the root.
  if (out.empty() || trailing) out.push_back('/');
  return out;
}

// ---- Case-insensitive resolution ----------------------------------------------

std::string ResolvePathCase(std::string_view path) {
  std::string text = NormalizePathDelims(path);
  // Fast path: a path that exists as spelled, even as a dangling link, is returned with only its
  // separators normalized.
  if (text.empty() || LstatExists(text)) return text;

  std::string out;
  std::size_t pos = 0;
  if (text[0] == '/') {
    out = "/";
    pos = 1;
  }
  // Walks component by component, keeping those that exist and replacing a missing one with a
  // same-named entry of its folder ignoring ASCII case; with "/home/u/docs" on disk and New.txt
  // absent, "/home/u/Docs/New.txt" gives "/home/u/docs/New.txt".
  while (pos <= text.size()) {
    std::size_t slash = text.find('/', pos);
    std::size_t end = slash == std::string::npos ? text.size() : slash;
    std::string comp = text.substr(pos, end - pos);
    if (!comp.empty()) {
      std::string candidate = out + comp;
      // "." and ".." are kept literally and never looked up by case.
      if (comp != "." && comp != ".." && !LstatExists(candidate)) {
        std::string found;
        // `out` is "" for a relative start (the current folder) or ends with '/', which is what
        // FindCaseInsensitive expects.
        if (!FindCaseInsensitive(out, comp, found)) {
          // Nothing matches: keep the rest as the caller spelled it.
          out.append(text, pos, std::string::npos);
          return out;
        }
        candidate = out + found;
      }
      out = std::move(candidate);
    }
    if (slash == std::string::npos) break;
    // A '/' is added only when `out` does not end in one, so doubled separators collapse and a
    // trailing one is kept.
    if (out.empty() || out.back() != '/') out.push_back('/');
    pos = slash + 1;
  }
  return out;
}

// ---- Simple file operations ---------------------------------------------------

bool FileExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  // stat follows links, so a link to a file counts and a dangling link does not; anything that is
  // not a folder counts as a file.
  return ::stat(ResolvePathCase(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(std::string_view path) {
  if (path.empty()) return false;
  struct stat st;
  return ::stat(ResolvePathCase(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool DeleteFile(std::string_view path) {
  std::string real = ResolvePathCase(path);
  struct stat st;
  // lstat here, so a symlink to a folder is unlinked as a link while a real folder is refused with
  // EISDIR.
  if (::lstat(real.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(real.c_str()) == 0;
}

bool RenameFile(std::string_view oldName, std::string_view newName) {
  const std::string from = ResolvePathCase(oldName);
  const std::string to = ResolvePathCase(newName);
  // Never replaces an existing target; that case returns false with errno EEXIST.
  return RenameFileAt(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
}

bool RenameFileAt(int oldFolder, const char* from, int newFolder, const char* to) {
  // EINVAL and ENOSYS mean the flag is unsupported there; any other errno is a real failure
  // returned as is.
  if (::renameat2(oldFolder, from, newFolder, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing
  // target, so link-then-unlink never replaces anything.
  struct stat st;
  if (::fstatat(oldFolder, from, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Folders cannot be hard-linked, so a folder's target is checked for existence first and then a
  // plain rename is used.
  if (S_ISDIR(st.st_mode)) {
    if (::fstatat(newFolder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return false;
    }
    return ::renameat(oldFolder, from, newFolder, to) == 0;
  }
  if (::linkat(oldFolder, from, newFolder, to, 0) != 0) return false;
  // If the old name cannot be removed, the new link is taken away again so the file keeps one
  // name, and the unlink's errno is reported.
  if (::unlinkat(oldFolder, from, 0) != 0) {
    int err = errno;
    ::unlinkat(newFolder, to, 0);
    errno = err;
    return false;
  }
  return true;
}

bool CreateDir(std::string_view path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Never writable by every user of the machine, whatever the umask: a
  // folder the program makes holds its data. The group keeps what the
  // umask gives it (a team's folder relies on group writes).
  return ::mkdir(ResolvePathCase(path).c_str(), kNewFolderMode) == 0;
}

bool ForceDirectories(std::string_view path) {
  // Recursion climbs until a folder exists: for "a/b/c" with only "a" present it makes "a/b" and
  // then "a/b/c". It stops at an empty parent (a relative first component) or one equal to itself
  // (the root).
  std::string dir = ExcludeTrailingPathDelimiter(path);
  if (dir.empty()) {
    errno = ENOENT;
    return false;
  }
  if (DirectoryExists(dir)) return true;
  std::string parent = ExtractFileDir(dir);
  if (!parent.empty() && parent != dir && !ForceDirectories(parent)) return false;
  if (CreateDir(dir)) return true;
  // Another process creating the folder between the check and mkdir still counts as success.
  return errno == EEXIST && DirectoryExists(dir);
}

bool RemoveDir(std::string_view path) { return ::rmdir(ResolvePathCase(path).c_str()) == 0; }

// Packs local time as a DOS date/time: year-1980 in bits 25..31, month 21..24, day 16..20, hour
// 11..15, minute 5..10, seconds/2 in 0..4. Failure or a year before 1980 gives month 1 day 1 of
// 1980, 00:00.
Integer UnixTimeToDosDateTime(Int64 unixTime) {
  time_t t = static_cast<time_t>(unixTime);
  struct tm tm {};
  if (!::localtime_r(&t, &tm) || tm.tm_year < 80) return (1 << 21) | (1 << 16);
  // tm_year 207 is the year 2107, the last one 127 fits in 7 bits; later times clamp to its final
  // even second.
  if (tm.tm_year > 207) {  // beyond what 7 bits of year hold
    tm.tm_year = 207;
    tm.tm_mon = 11;
    tm.tm_mday = 31;
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 58;
  }
  // For tm_year 124, tm_mon 2, tm_mday 5: (44 << 9) | (3 << 5) | 5 = 22629.
  Cardinal date = (static_cast<Cardinal>(tm.tm_year - 80) << 9) | (static_cast<Cardinal>(tm.tm_mon + 1) << 5) |
                  static_cast<Cardinal>(tm.tm_mday);
  Cardinal time = (static_cast<Cardinal>(tm.tm_hour) << 11) | (static_cast<Cardinal>(tm.tm_min) << 5) |
                  static_cast<Cardinal>(std::min(tm.tm_sec, 59) / 2);
  return static_cast<Integer>((date << 16) | time);
}

Integer FileAge(std::string_view path) {
  struct stat st;
  // -1 for a missing path or a folder.
  if (::stat(ResolvePathCase(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return UnixTimeToDosDateTime(st.st_mtime);
}

Int64 DiskFree(std::string_view path) {
  struct statvfs vfs;
  std::string real = ResolvePathCase(path.empty() ? std::string_view(".") : path);
  if (::statvfs(real.c_str(), &vfs) != 0) return -1;
  // f_bavail counts only blocks an unprivileged user may use, times the fragment size; -1 when
  // statvfs fails.
  return static_cast<Int64>(vfs.f_bavail) * static_cast<Int64>(vfs.f_frsize);
}

// ---- Directory search -----------------------------------------------------------

struct TSearchRec::State {
  // Shared through FindHandle; `next` indexes the sorted `names`.
  std::string folder;  // with trailing '/', or "" for the current folder
  std::vector<std::string> names;
  std::size_t next = 0;
};

// '?' takes any one character, '*' any run, other characters compare ignoring ASCII case. "a*c"
// against "abcbc": 'c' first matches at index 2, the leftover "bc" fails, so the '*' absorbs more
// until the final 'c' ends both, giving true.
bool MatchesMask(std::string_view name, std::string_view mask) {
  // Iterative wildcard match with one back-tracking point for the last '*'.
  std::size_t n = 0, m = 0, starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || FoldAscii(mask[m]) == FoldAscii(name[n]))) {
      ++n;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

namespace {

// Fills the attributes, size and time of `name`; false when it vanished.
bool DescribeEntry(const std::string& folder, const std::string& name, TSearchRec& sr) {
  std::string full = folder + name;
  struct stat st;
  // stat follows links; the lstat fallback describes a dangling link as itself.
  if (::stat(full.c_str(), &st) != 0 && ::lstat(full.c_str(), &st) != 0) return false;
  Integer attr = 0;
  if (S_ISDIR(st.st_mode)) attr |= faDirectory;
  if (S_ISREG(st.st_mode)) attr |= faArchive;
  if (name.size() > 0 && name[0] == '.' && name != "." && name != "..") attr |= faHidden;
  // Read-only reflects only the owner's write bit, whoever runs the program.
  if (!(st.st_mode & S_IWUSR)) attr |= faReadOnly;
  sr.Attr = attr;
  sr.Size = S_ISDIR(st.st_mode) ? 0 : static_cast<Int64>(st.st_size);
  sr.Time = UnixTimeToDosDateTime(st.st_mtime);
  sr.Name = name;
  return true;
}

// Returns 0 with `sr` filled, or ENOENT once the names run out; entries removed since listing and
// entries whose attributes hit ExcludeAttr are passed over.
Integer NextMatch(TSearchRec& sr) {
  TSearchRec::State& st = *sr.FindHandle;
  while (st.next < st.names.size()) {
    const std::string& name = st.names[st.next++];
    if (!DescribeEntry(st.folder, name, sr)) continue;
    if (sr.Attr & sr.ExcludeAttr) continue;
    return 0;
  }
  return ENOENT;
}

}  // namespace

Integer FindFirst(std::string_view pathPattern, Integer attr, TSearchRec& sr) {
  FindClose(sr);
  std::string folder = ExtractFilePath(pathPattern);
  std::string mask = ExtractFileName(pathPattern);
  // "*.*" means every entry, including names without a dot.
  if (mask == "*.*") mask = "*";
  std::string realFolder = folder.empty() ? std::string() : IncludeTrailingPathDelimiter(ResolvePathCase(folder));

  DIR* dir = OpenDir(realFolder);
  if (!dir) return errno;
  auto state = std::make_shared<TSearchRec::State>();
  state->folder = realFolder;
  // All matching names are taken at once and sorted, so results come in byte order and later
  // additions to the folder do not appear.
  while (struct dirent* e = ::readdir(dir))
    if (MatchesMask(e->d_name, mask)) state->names.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(state->names.begin(), state->names.end());

  // Only these four attributes can be excluded; e.g. attr faDirectory excludes hidden, system and
  // volume entries but lists folders, and faArchive or faReadOnly entries always appear.
  sr.ExcludeAttr = ~attr & (faHidden | faSysFile | faVolumeID | faDirectory);
  sr.FindHandle = std::move(state);
  Integer rc = NextMatch(sr);
  // With no match the state is dropped, so a following FindNext gets EBADF.
  if (rc != 0) FindClose(sr);
  return rc;
}

Integer FindNext(TSearchRec& sr) {
  if (!sr.FindHandle) return EBADF;
  return NextMatch(sr);
}

void FindClose(TSearchRec& sr) { sr.FindHandle.reset(); }

// ---- File handles --------------------------------------------------------------

TFileHandle::TFileHandle(std::string_view path, TFileAccess access, TFileShare share, TFileCreate create,
                         bool writeThrough)
    : path_(ResolvePathCase(path)) {
  // The path-based open follows links and accepts any non-folder type.
  Open(AT_FDCWD, path_.c_str(), access, share, create, writeThrough, false, false, kNewFileMode);
}

// Opens `name` relative to the folder descriptor, accepting only a regular file reached without a
// final symlink and, with singleLink, having a single hard link; `path` only names the file in
// messages and Path().
TFileHandle::TFileHandle(int folder, std::string_view name, std::string path, TFileAccess access, TFileShare share,
                         TFileCreate create, bool writeThrough, bool singleLink, unsigned newFileMode)
    : path_(std::move(path)) {
  Open(folder, std::string(name).c_str(), access, share, create, writeThrough, true, singleLink, newFileMode);
}

void TFileHandle::Open(int folder, const char* name, TFileAccess access, TFileShare share, TFileCreate create,
                       bool writeThrough, bool regularOnly, bool singleLink, unsigned newFileMode) {
  int flags = O_CLOEXEC;
  // Writers open read-write when they may, so that they can hold the shared
  // share-mode markers (a shared lock needs a readable descriptor).
  flags |= access == TFileAccess::Read ? O_RDONLY : O_RDWR;
  switch (create) {
    case TFileCreate::OpenExisting: break;
    case TFileCreate::CreateAlways:
    case TFileCreate::OpenAlways: flags |= O_CREAT; break;
    case TFileCreate::CreateNew: flags |= O_CREAT | O_EXCL; break;
  }
  // O_DSYNC makes each write return only once its data reaches storage.
  if (writeThrough) flags |= O_DSYNC;
  // Not blocking: a pipe put under the name would hold the open forever.
  if (regularOnly) flags |= O_NOFOLLOW | O_NONBLOCK;
  const char* what = create == TFileCreate::OpenExisting ? "Cannot open file" : "Cannot create file";

  int fd = ::openat(folder, name, flags, mode_t(newFileMode));
  // When read permission is missing, a writer falls back to write-only; TakeShareLocks then places
  // no markers for it.
  if (fd < 0 && errno == EACCES && access == TFileAccess::Write) {
    flags = (flags & ~O_RDWR) | O_WRONLY;
    fd = ::openat(folder, name, flags, mode_t(newFileMode));
  }
  if (fd < 0) Fail(what, errno);
  struct stat st;
  const bool statted = ::fstat(fd, &st) == 0;
  if (statted && S_ISDIR(st.st_mode)) {
    ::close(fd);
    Fail(what, EISDIR);
  }
  // Once the file is known to be regular, O_NONBLOCK is cleared so reads and writes block
  // normally.
  if (regularOnly && (!statted || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    ::close(fd);
    Fail(what, EINVAL);
  }
  // More than one link means the file also lives under another name.
  if (singleLink && statted && st.st_nlink > 1) {
    ::close(fd);
    Fail(what, EMLINK);
  }
  if (statted) {
    // Device and inode stay at their defaults when fstat failed.
    device_ = UInt64(st.st_dev);
    inode_ = UInt64(st.st_ino);
  }
  fd_ = fd;
  // The share check and the truncation come after the checks above: a file
  // is cut only once it is known to be the one asked for and free to take.
  if (int err = TakeShareLocks(access, share); err != 0) {
    ::close(fd_);
    fd_ = -1;
    Fail(what, err);
  }
  if (create == TFileCreate::CreateAlways && ::ftruncate(fd_, 0) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    Fail(what, err);
  }
}

// Adopts an open descriptor as is: no checks and no share locks; the handle then owns and closes
// it.
TFileHandle::TFileHandle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

TFileHandle::~TFileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// Returns 0 or an errno, EBUSY for a share conflict; the caller closes the descriptor on failure,
// which drops any markers already taken.
int TFileHandle::TakeShareLocks(TFileAccess access, TFileShare share) {
  bool reads = access != TFileAccess::Write;
  bool writes = access != TFileAccess::Read;
  bool denyRead = share == TFileShare::Exclusive || share == TFileShare::DenyRead;
  bool denyWrite = share == TFileShare::Exclusive || share == TFileShare::DenyWrite;
  // A write-only descriptor cannot hold read locks, so it checks others' markers without placing
  // its own.
  int accMode = ::fcntl(fd_, F_GETFL) & O_ACCMODE;

  // Markers first, checks second: two handles racing for conflicting modes
  // both see each other and both fail, never both succeed.
  std::vector<off_t> mine;
  if (reads) mine.push_back(kMarkReadAccess);
  if (writes) mine.push_back(kMarkWriteAccess);
  if (denyRead) mine.push_back(kMarkDenyRead);
  if (denyWrite) mine.push_back(kMarkDenyWrite);
  if (accMode != O_WRONLY) {
    for (off_t at : mine) {
      int err = SetMarker(fd_, at, F_RDLCK);
      // File systems without these locks open with no sharing rules at all.
      if (err == EINVAL || err == ENOLCK || err == EOPNOTSUPP) return 0;  // no locks here: no sharing rules
      if (err != 0) return (err == EAGAIN || err == EACCES) ? EBUSY : err;
    }
  }
  // For example, handle A opened for Read with DenyWrite holds ReadAccess and DenyWrite; handle B
  // opening for Write finds DenyWrite held by another and gets EBUSY.
  bool conflict = (reads && MarkerHeldByOther(fd_, kMarkDenyRead)) ||
                  (writes && MarkerHeldByOther(fd_, kMarkDenyWrite)) ||
                  (denyRead && MarkerHeldByOther(fd_, kMarkReadAccess)) ||
                  (denyWrite && MarkerHeldByOther(fd_, kMarkWriteAccess));
  if (conflict) {
    // Unlocking releases only this description's locks.
    for (off_t at : mine) SetMarker(fd_, at, F_UNLCK);
    return EBUSY;
  }
  return 0;
}

void TFileHandle::Fail(const char* what, int err) const {
  // EBUSY reads as "Sharing violation"; messages look like: what "path": text.
  std::string text = err == EBUSY ? std::string("Sharing violation") : OSErrorText(err);
  throw EInOutError(std::string(what) + " \"" + path_ + "\": " + text, err);
}

void TFileHandle::CheckOpen() const {
  if (fd_ < 0) Fail("File not open", EBADF);
}

// Retries on EINTR and short reads, stops at end of file returning fewer bytes than asked, and
// leaves position_ unchanged.
std::size_t TFileHandle::ReadAt(Int64 offset, void* buffer, std::size_t count) {
  CheckOpen();
  if (offset < 0) Fail("Read error", EINVAL);
  std::size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<Int64>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Read error", errno);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// Either writes every byte or throws; a zero-byte write is taken as ENOSPC so the loop cannot
// spin.
void TFileHandle::WriteAt(Int64 offset, const void* buffer, std::size_t count) {
  CheckOpen();
  if (offset < 0) Fail("Write error", EINVAL);
  std::size_t done = 0;
  const auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = ::pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<Int64>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("Write error", errno);
    }
    if (n == 0) Fail("Write error", ENOSPC);
    done += static_cast<std::size_t>(n);
  }
}

std::size_t TFileHandle::Read(void* buffer, std::size_t count) {
  // position_ advances by the bytes actually read, so reading at end of file leaves it in place.
  std::size_t n = ReadAt(position_, buffer, count);
  position_ += static_cast<Int64>(n);
  return n;
}

std::size_t TFileHandle::Write(const void* buffer, std::size_t count) {
  WriteAt(position_, buffer, count);
  position_ += static_cast<Int64>(count);
  return count;
}

// Only position_ changes; all I/O goes through pread/pwrite at that offset, so no lseek is needed.
// Positions past the end are allowed. The overflow test rejects, say, base INT64_MAX-5 with offset
// 10.
Int64 TFileHandle::Seek(Int64 offset, int whence) {
  CheckOpen();
  Int64 base = 0;
  switch (whence) {
    case SEEK_SET: break;
    case SEEK_CUR: base = position_; break;
    case SEEK_END: base = Size(); break;
    default: Fail("Seek error", EINVAL);
  }
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) Fail("Seek error", EINVAL);
  position_ = base + offset;
  return position_;
}

Int64 TFileHandle::Size() const {
  CheckOpen();
  struct stat st;
  if (::fstat(fd_, &st) != 0) Fail("Cannot get size of file", errno);
  return static_cast<Int64>(st.st_size);
}

void TFileHandle::Truncate(Int64 size) {
  CheckOpen();
  if (size < 0) Fail("Cannot set size of file", EINVAL);
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail("Cannot set size of file", errno);
}

void TFileHandle::Flush() {
  CheckOpen();
  // fdatasync flushes the data and only the metadata needed to read it back.
  if (::fdatasync(fd_) != 0) Fail("Cannot flush file", errno);
}

void TFileHandle::Close() {
  if (fd_ < 0) return;
  // fd_ is cleared before close, so a throwing Close still leaves the handle closed and the
  // destructor never closes the number again.
  int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error; a retry
  // could close someone else's descriptor, so report and move on.
  if (::close(fd) != 0 && errno != EINTR) Fail("Cannot close file", errno);
}

// ---- Temporary files ------------------------------------------------------------

namespace {

// Creates prefix + 12 lowercase hex digits + ".tmp" in the folder with O_EXCL, O_NOFOLLOW and mode
// 0600, trying up to 100 names while they already exist; other errors throw at once. Returns the
// descriptor and sets `name` to the full path.
int CreateExclusiveTemp(std::string_view folder, std::string_view prefix, std::string& name) {
  std::string dir = IncludeTrailingPathDelimiter(ResolvePathCase(folder.empty() ? std::string_view(".") : folder));
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char rnd[6];
    // Without random bytes, the process id, attempt number and time still vary the name from one
    // attempt to the next.
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) {
      Int64 fallback = static_cast<Int64>(::getpid()) * 7919 + attempt + static_cast<Int64>(std::time(nullptr));
      std::memcpy(rnd, &fallback, sizeof rnd);
    }
    char hex[13];
    // Each snprintf writes two digits and a NUL; the last NUL lands at hex[12] and ends the
    // string.
    for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02x", rnd[i]);
    name = dir + std::string(prefix) + hex + ".tmp";
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      int err = errno;
      throw EInOutError("Cannot create temporary file in \"" + dir + "\": " + OSErrorText(err), err);
    }
  }
  throw EInOutError("Cannot create temporary file in \"" + dir + "\": " + OSErrorText(EEXIST), EEXIST);
}

}  // namespace

std::string CreateUniqueTempFile(std::string_view folder, std::string_view prefix) {
  std::string name;
  // The descriptor is closed at once; the empty file stays for the caller to use and remove.
  int fd = CreateExclusiveTemp(folder, prefix, name);
  ::close(fd);
  return name;
}

std::unique_ptr<TFileHandle> CreateUniqueTempHandle(std::string_view folder, std::string_view prefix) {
  std::string name;
  int fd = CreateExclusiveTemp(folder, prefix, name);
  auto handle = std::make_unique<TFileHandle>(fd, name);
  // Exclusive share markers make any other TFileHandle open of this name fail with "Sharing
  // violation" while the handle lives.
  if (int err = handle->TakeShareLocks(TFileAccess::ReadWrite, TFileShare::Exclusive); err != 0)
    handle->Fail("Cannot create file", err);
  return handle;
}

// ---- Where the program lives ------------------------------------------------------

std::string ProgramPath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    // readlink neither NUL-terminates nor reports truncation, so a result that fills the buffer is
    // retried with a larger one; "" when the link cannot be read.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

// ---- Folder identity ----------------------------------------------------------

namespace {

// The folder's place on disk; false when it is no folder.
bool FolderIdentity(std::string_view path, dev_t& dev, ino_t& ino) {
  struct stat st {};
  // stat follows links, so a link to a folder gives the folder's identity.
  if (path.empty() || ::stat(ResolvePathCase(path).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

}  // namespace

TFolderHandle::TFolderHandle(std::string_view path, bool followLast) {
  // Without a trailing '/', which would have the last link followed.
  const std::string p = path.empty() ? std::string(".") : ExcludeTrailingPathDelimiter(ResolvePathCase(path));
  fd_ = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
    id_ = {UInt64(st.st_dev), UInt64(st.st_ino)};
    return;
  }
  err_ = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

TFolderHandle::~TFolderHandle() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

struct ServedFolder {
  int fd = -1;    // the folder's own descriptor while uses > 0
  TFolderId id;   // valid
  int uses = 0;   // > 0: an entry without uses is removed
};

struct ServedFolders {
  std::mutex mutex;
  std::map<std::string, ServedFolder, std::less<>> byPath;
  static ServedFolders& Get() {
    // Deliberately leaked so the registry outlives static destructors that may still stop serving
    // at exit.
    static ServedFolders* r = new ServedFolders;  // never destroyed: used at exit
    return *r;
  }
};

// "" becomes ".", separators become '/', trailing ones are dropped, so "data/" and "data\\" share
// one entry; no case resolution or absolute form is applied, so "./data" and "data" are different
// keys.
std::string ServedKey(std::string_view path) {
  return ExcludeTrailingPathDelimiter(NormalizePathDelims(path.empty() ? std::string_view(".") : path));
}

}  // namespace

// Reference-counted by key: the first call duplicates the descriptor (the caller keeps its own),
// later calls only count up, and only when they name the same device and inode; a different folder
// under a served key returns false and leaves the entry as it was.
bool ServeFolderAt(std::string_view path, int folderFd) {
  struct stat st {};
  if (::fstat(folderFd, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const TFolderId id{UInt64(st.st_dev), UInt64(st.st_ino)};
  ServedFolders& r = ServedFolders::Get();
  std::lock_guard g(r.mutex);
  // operator[] creates an empty entry; it is erased again on dup failure so no entry without uses
  // remains.
  ServedFolder& s = r.byPath[ServedKey(path)];
  if (s.uses > 0) {
    if (s.id != id) return false;
    ++s.uses;
    return true;
  }
  s.fd = ::fcntl(folderFd, F_DUPFD_CLOEXEC, 0);
  if (s.fd < 0) {
    r.byPath.erase(ServedKey(path));
    return false;
  }
  s.id = id;
  s.uses = 1;
  return true;
}

void StopServingFolderAt(std::string_view path) noexcept {
  ServedFolders& r = ServedFolders::Get();
  std::lock_guard g(r.mutex);
  auto it = r.byPath.find(ServedKey(path));
  // Each successful ServeFolderAt needs one matching call; the last closes the duplicate, and
  // unknown keys are ignored.
  if (it == r.byPath.end() || --it->second.uses > 0) return;
  ::close(it->second.fd);
  r.byPath.erase(it);
}

TFolderId ServedFolderId(std::string_view path) {
  ServedFolders& r = ServedFolders::Get();
  std::lock_guard g(r.mutex);
  auto it = r.byPath.find(ServedKey(path));
  // A default TFolderId for a key that is not served.
  return it == r.byPath.end() ? TFolderId{} : it->second.id;
}

int OpenFolderFd(std::string_view path) {
  const std::string key = ServedKey(path);
  {
    ServedFolders& r = ServedFolders::Get();
    std::lock_guard g(r.mutex);
    auto it = r.byPath.find(key);
    if (it != r.byPath.end()) {
      struct stat st {};
      // The path must still lead to the registered folder; if it was renamed and another made
      // under the name, ESTALE is returned instead of opening the new one.
      if (::stat(key.c_str(), &st) != 0 || UInt64(st.st_dev) != it->second.id.Device ||
          UInt64(st.st_ino) != it->second.id.Inode) {
        errno = ESTALE;
        return -1;
      }
      // "." of the folder's own descriptor: a description of its own (its
      // own position for listing), and no path is walked.
      return ::openat(it->second.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  }
  // Unserved keys are opened by name, with trailing separators removed but no case resolution.
  return ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

TFolderId FolderId(std::string_view path) {
  dev_t d;
  ino_t i;
  // A default TFolderId when the path is no folder.
  if (!FolderIdentity(path, d, i)) return {};
  return {UInt64(d), UInt64(i)};
}

bool SameFolder(std::string_view a, std::string_view b) {
  dev_t da, db;
  ino_t ia, ib;
  // Both paths must name folders, after following links, with equal device and inode.
  return FolderIdentity(a, da, ia) && FolderIdentity(b, db, ib) && da == db && ia == ib;
}

bool FolderWithin(std::string_view inner, std::string_view outer) {
  dev_t od;
  ino_t oi;
  if (!FolderIdentity(outer, od, oi)) return false;
  // realpath removes links and dots, so the loop below compares real ancestors: for "/a/b/c" it
  // tests "/a/b/c", "/a/b", "/a" and "/"; a folder counts as within itself.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(ResolvePathCase(inner).c_str(), nullptr), &::free);
  if (!real) return false;
  // A real path holds no links, so each shorter prefix is a real ancestor.
  std::string at = real.get();
  for (;;) {
    dev_t d;
    ino_t i;
    if (FolderIdentity(at, d, i) && d == od && i == oi) return true;
    if (at == "/") return false;
    const size_t slash = at.find_last_of('/');
    // "/a" has its slash at 0, which steps to the root.
    at = slash == 0 || slash == std::string::npos ? "/" : at.substr(0, slash);
  }
}

// An environment override first, then a subfolder of XDG_DATA_HOME, then one under the home
// folder; the result ends with '/'.
std::string ProgramFolder() {
  const char* home = std::getenv("QUORVEL_HOME");
  if (home && *home) return IncludeTrailingPathDelimiter(home);
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && *data) return IncludeTrailingPathDelimiter(data) + "quorvel/";
  return IncludeTrailingPathDelimiter(HomeFolder()) + ".local/share/quorvel/";
}

// Reads lines of the form KEY="value" after optional blanks; a backslash keeps the next character
// literally, a value without its closing quote is ignored, and only values starting with $HOME or
// '/' are used. With home "/home/u", XDG_DOCUMENTS_DIR="$HOME/Docs" gives "/home/u/Docs"; "" when
// nothing applies.
std::string UserDirFromText(std::string_view text, std::string_view key, std::string_view home) {
  std::string found;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key must be followed directly by =", so spaced forms are skipped and a longer key that
    // merely starts with `key` does not match.
    if (line.substr(0, key.size()) != key || line.substr(key.size(), 2) != "=\"") continue;
    line.remove_prefix(key.size() + 2);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        value += line[++i];
      } else if (line[i] == '"') {
        closed = true;
        break;
      } else {
        value += line[i];
      }
    }
    if (!closed) continue;
    // The file is read like a shell script: a later line wins.
    if (value == "$HOME" || value.rfind("$HOME/", 0) == 0)
      found = std::string(home) + value.substr(5);
    else if (!value.empty() && value[0] == '/')
      found = value;
  }
  while (found.size() > 1 && found.back() == '/') found.pop_back();
  return found;
}

std::string UserFolder(std::string_view key, std::string_view fallback) {
  const std::string home = ExcludeTrailingPathDelimiter(HomeFolder());
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // An unreadable or missing file leaves the text empty, which yields the fallback under home.
  const std::string dirs = (config && *config ? std::string(config) : home + "/.config") + "/user-dirs.dirs";
  std::string text;
  if (FILE* f = std::fopen(dirs.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  std::string folder = UserDirFromText(text, key, home);
  return folder.empty() ? home + "/" + std::string(fallback) : folder;
}

std::string UserDocumentsFolder() { return UserFolder("XDG_DOCUMENTS_DIR", "Documents"); }

// Parents are made by ForceDirectories with kNewFolderMode, only the last folder with 0700;
// failure throws EOSError with the folder's name.
std::string ForceProgramFolder() {
  std::string folder = ProgramFolder();
  const std::string dir = ExcludeTrailingPathDelimiter(folder);
  // The folder holds the user's own data: it is made private to the user
  // from the start (whatever the umask), as are the base folders the data
  // folder conventions ask to be made 0700. A folder that exists keeps its
  // mode.
  bool made = DirectoryExists(dir);
  if (!made) {
    const std::string parent = ExtractFileDir(dir);
    made = (parent.empty() || parent == dir || ForceDirectories(parent)) &&
           (::mkdir(dir.c_str(), 0700) == 0 || (errno == EEXIST && DirectoryExists(dir)));
  }
  if (!made) {
    int err = errno;
    throw EOSError("Cannot create folder \"" + folder + "\": " + OSErrorText(err), err);
  }
  return folder;
}

std::string OSErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : "Unknown error " + std::to_string(err);
}

// ---- Atomic replacement -------------------------------------------------------------

namespace {

// Falls back to 022 when the status file cannot be opened or holds no Umask line.
mode_t CurrentUmask() {
  // The process umask cannot be read without changing it (not thread-safe);
  // the kernel reports it in the status file.
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned int mask = 022;
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) break;
    std::fclose(f);
    return static_cast<mode_t>(mask);
  }
  return 022;
}

}  // namespace

// fsync on the folder makes the renamed entry itself durable; failures are ignored.
void SyncFolder(const std::string& folder) {
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself is already atomic
  ::close(fd);
}

// Returns the last path in a chain of links, so an atomic write replaces the link's target rather
// than the link. A relative target is taken from the link's folder: link "/a/l" to "b/f" gives
// "/a/b/f". The result is not normalized and may contain "..".
std::string FollowSymlinks(std::string_view path) {
  std::string current = ResolvePathCase(path);
  // The system's own limit on links followed in one lookup.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    // One byte more than lstat reports, so a buffer filled completely shows the target grew in
    // between.
    std::vector<char> buf(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
    ssize_t n = ::readlink(current.c_str(), buf.data(), buf.size());
    if (n < 0) return current;
    if (static_cast<std::size_t>(n) == buf.size()) {
      buf.resize(buf.size() * 2 + PATH_MAX);  // grown between lstat and readlink
      // A grown-buffer retry does not count toward the 40 hops.
      --hop;
      continue;
    }
    std::string target(buf.data(), static_cast<std::size_t>(n));
    current = target.front() == '/' ? target : ExtractFilePath(current) + target;
  }
  throw EInOutError("Cannot write file \"" + Str(path) + "\": " + OSErrorText(ELOOP), ELOOP);
}

// Removes leftovers of WriteFileAtomically for this file: names "." + file name + "." + 12 hex
// digits + ".tmp" in the target's folder, limited to regular files owned by the effective user;
// errors are ignored.
void RemoveStaleTempFiles(std::string_view fileName) {
  std::string target = FollowSymlinks(fileName);
  std::string folder = ExtractFilePath(target);
  std::string prefix = "." + ExtractFileName(target) + ".";
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    // Exactly the names CreateExclusiveTemp makes: prefix, 12 hex digits, ".tmp".
    if (name.size() != prefix.size() + 12 + 4 || name.substr(0, prefix.size()) != prefix ||
        name.substr(name.size() - 4) != ".tmp")
      continue;
    std::string_view hex = name.substr(prefix.size(), 12);
    if (!std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      continue;
    stale.emplace_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : stale) {
    std::string full = folder + name;
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(full.c_str());
  }
}

TFileLock::TFileLock(const std::string& lockFile) {
  // O_NOFOLLOW refuses a symlink at the lock path; the lock file is created 0600 and never
  // deleted.
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Blocks until the exclusive lock is held, retrying on EINTR; on any other failure fd_ is -1 and
  // no lock is held.
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

TFileLock::~TFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
}

// Writes to a temporary file in the target's own folder and renames it over the target, so readers
// see either the old or the new content whole. Durable adds fdatasync before the rename and a
// folder fsync after it.
void WriteFileAtomically(std::string_view fileName, std::string_view content, TWriteDurability durability) {
  std::string target = FollowSymlinks(fileName);
  std::string folder = ExtractFilePath(target);
  // A new file gets kNewFileMode minus the umask, as an ordinary create would; the temporary file
  // itself starts at 0600.
  mode_t mode = kNewFileMode & ~CurrentUmask();
  struct stat st;
  // An existing target keeps its permission bits; its owner and group are not copied.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::string tempName;
  try {
    std::unique_ptr<TFileHandle> temp =
        CreateUniqueTempHandle(folder.empty() ? std::string_view(".") : std::string_view(folder),
                               "." + ExtractFileName(target) + ".");
    tempName = temp->Path();
    temp->WriteAt(0, content.data(), content.size());
    if (::fchmod(temp->Fd(), mode) != 0) {
      int err = errno;
      throw EInOutError("Cannot write file \"" + target + "\": " + OSErrorText(err), err);
    }
    if (durability == TWriteDurability::Durable) temp->Flush();
    temp->Close();
  } catch (const EInOutError& e) {
    if (!tempName.empty()) ::unlink(tempName.c_str());
    // The temporary file is removed and the error is rethrown under the target's name.
    throw EInOutError("Cannot write file \"" + target + "\": " + OSErrorText(e.ErrorCode), e.ErrorCode);
  }
  // Unlike RenameFile, this rename replaces an existing target.
  if (::rename(tempName.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tempName.c_str());
    throw EInOutError("Cannot write file \"" + target + "\": " + OSErrorText(err), err);
  }
  if (durability == TWriteDurability::Durable) SyncFolder(folder);
}
