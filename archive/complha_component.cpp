/*
 * Lists, packs and unpacks LHA archives for one component, on a Linux file system, converting
 * names between the archive's code page and UTF-8. Scan reads every header into two parallel lists
 * (names and TCompLHAFileInfo). Compress expands masks, packs each file with WriteEntry, and
 * either appends to an existing archive or rebuilds it in a work file that replaces the archive
 * only when whole. Expand and Verify share ExpandLoop, which decodes each selected entry into a
 * temporary file and checks its CRC; Expand then renames the file over the target. Files skipped
 * along the way are collected and raised together by ReportSkipped at the very end.
 */
#include "archive/complha_component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "platform/gui/dialogs.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {

// Both separators count: stored names use "\", the file system uses "/".
bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The archive's separator is "\", so every "/" becomes "\".
std::string ToStored(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Folder part of a "\" or "/" separated name, with its last separator.
std::string FolderPart(const std::string& name) {
  // Either separator ends the folder part: "a\b/c.txt" gives "a\b/".
  std::size_t i = name.find_last_of("\\/");
  return i == std::string::npos ? std::string() : name.substr(0, i + 1);
}
// The text after the last separator, or the whole name when there is none.
std::string FilePart(const std::string& name) {
  std::size_t i = name.find_last_of("\\/");
  return i == std::string::npos ? name : name.substr(i + 1);
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// "?" matches any one character. A "*" found from the second character onward ends the comparison:
// only the characters before it must match, and the name must be at least that long. Example: mask
// "ab*" against "abcd" gives n = 2, checks 'a' and 'b', and matches. Without a star the lengths
// must be equal.
bool PartMatch(const std::string& name, const std::string& mask) {
  // ".*" is how an extension mask "*" reaches here after SplitExt, so both match anything.
  if (mask == "*" || mask == ".*") return true;
  std::size_t star = mask.find('*', 1);
  std::size_t n = mask.size();
  if (star != std::string::npos) {
    n = star;
    if (name.size() < n) return false;
  } else if (name.size() != mask.size()) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (mask[i] != '?' && mask[i] != name[i]) return false;
  return true;
}

// Splits at the last dot and keeps the dot with the extension: "readme.txt" gives "readme" and
// ".txt"; "readme" gives an empty extension.
void SplitExt(const std::string& s, std::string& base, std::string& ext) {
  std::size_t dot = s.rfind('.');
  if (dot == std::string::npos) {
    base = s;
    ext.clear();
  } else {
    base = s.substr(0, dot);
    ext = s.substr(dot);
  }
}

// Local time of a DOS date-time, as the archive stores it.
std::time_t DosToUnix(Integer dosDateTime) {
  // DOS layout: bits 25-31 are years since 1980, 21-24 month, 16-20 day, 11-15 hour, 5-10 minute,
  // 0-4 seconds halved. tm_year counts from 1900, hence +80; tm_isdst -1 lets mktime decide
  // daylight saving.
  const Cardinal v = static_cast<Cardinal>(dosDateTime);
  std::tm tm{};
  tm.tm_year = static_cast<int>((v >> 25) & 0x7F) + 80;
  tm.tm_mon = static_cast<int>((v >> 21) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>((v >> 16) & 0x1F);
  tm.tm_hour = static_cast<int>((v >> 11) & 0x1F);
  tm.tm_min = static_cast<int>((v >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(v & 0x1F) * 2;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

void SetFileDosTime(const std::string& path, Integer dosDateTime) {
  std::time_t t = DosToUnix(dosDateTime);
  // mktime gives -1 for a time it cannot represent; the file then keeps its own time.
  if (t == static_cast<std::time_t>(-1)) return;
  // Index 0 is the access time and 1 the modification time; both get the entry's time.
  timespec times[2];
  times[0].tv_sec = t;
  times[0].tv_nsec = 0;
  times[1] = times[0];
  ::utimensat(AT_FDCWD, ResolvePathCase(path).c_str(), times, 0);
}

// DOS attribute bits of an existing file (low 7 bits), 0 when unknown.
Byte FileAttributes(const std::string& path) {
  // A file that cannot be found yields 0; FindClose runs either way. Only the low 7 bits are kept.
  TSearchRec sr;
  Integer attr = 0;
  if (FindFirst(path, faAnyFile, sr) == 0) attr = sr.Attr;
  FindClose(sr);
  return static_cast<Byte>(attr & 0x7F);
}

// The read-only bit is the one attribute a Linux file can carry.
void ApplyAttributes(const std::string& path, Word attribute) {
  // Any other attribute bit is ignored; read-only clears the write bits of user, group and other.
  if ((attribute & faReadOnly) == 0) return;
  const std::string real = ResolvePathCase(path);
  struct stat st {};
  if (::stat(real.c_str(), &st) == 0)
    ::chmod(real.c_str(), st.st_mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH));
}

// The first folder on the way from `target` down to `output` that is a
// symbolic link, "" when there is none. The target itself may be one (the
// caller chose it); a link inside it could lead an entry anywhere.
std::string LinkInside(const std::string& target, const std::string& output) {
  // A target that is not a prefix of the output means there is nothing inside the target to check.
  // Each "/" after the target's length ends one folder to test: for target "/t" and output
  // "/t/a/b/f", "/t/a" and then "/t/a/b" are tested.
  std::string base = NormalizePathDelims(target);
  if (!base.empty()) {
    base = ResolvePathCase(base);
    if (base.back() != '/') base += '/';
    if (output.compare(0, base.size(), base) != 0) return {};
  }
  for (std::size_t end = output.find('/', base.size()); end != std::string::npos;
       end = output.find('/', end + 1)) {
    const std::string folder = output.substr(0, end);
    struct stat st {};
    // A folder that does not exist yet cannot be a link, and nor can anything under it.
    if (::lstat(folder.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) return folder;
  }
  return {};
}

bool IsDiskFull(const EInOutError& e) {
  // A read-only file system counts too, which is why the message reads "protected or full".
  return e.ErrorCode == ENOSPC || e.ErrorCode == EDQUOT || e.ErrorCode == EROFS;
}

// Replaces `target` by `source` in one step, so that a crash leaves one or the
// other (notes 1, 2). Both must be on one file system.
bool ReplaceFile(const std::string& source, const std::string& target) {
  // rename only replaces in one step within a file system; the caller copies first when it fails.
  return std::rename(ResolvePathCase(source).c_str(), ResolvePathCase(target).c_str()) == 0;
}

void SyncFile(TFileStream& s) { s.Flush(); }

// Temporary files are private (0600) while they are written; the file that
// replaces `target` takes the target's permissions, or those of any new file.
void MatchMode(const std::string& temp, const std::string& target) {
  // A target that exists passes on its permission bits (07777).
  struct stat st {};
  mode_t mode;
  if (::stat(ResolvePathCase(target).c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    // umask can only be read by setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  ::chmod(ResolvePathCase(temp).c_str(), mode);
}

}  // namespace

// For b up to 100000, a * 100 / b is exact; larger b is divided by 100 first. Examples: a = 50, b
// = 200 gives 25; a = 500000, b = 1000000 gives 500000 / 10000 = 50.
Integer LhaPercentage64(Int64 a, Int64 b) {
  if (b == 0) return 100;
  if (b < 100001) return static_cast<Integer>(a * 100 / b);
  return static_cast<Integer>(a / (b / 100));
}

// Case-insensitive through lower-casing both. A mask with no extension matches any extension
// ("*"), and a name with no extension becomes ".", so mask "*." matches only names without one.
// Example: "*.txt" matches "README.TXT".
bool LhaMaskMatch(std::string_view fileName, std::string_view mask) {
  std::string name = AnsiLowerCase(fileName);
  std::string m = AnsiLowerCase(mask);
  std::string nb, ne, mb, me;
  SplitExt(name, nb, ne);
  SplitExt(m, mb, me);
  if (me.empty()) me = "*";
  if (ne.empty()) ne = ".";
  return PartMatch(nb, mb) && PartMatch(ne, me);
}

// ---- construction ----------------------------------------------------------------------

TCompLHA::TCompLHA(TComponent* owner)
    : TComponent(owner), coder_(std::make_unique<TCompLHAThreadSafety>()) {
  // ConfirmName picks a message by its index: 0 caption, 1 compress, 2 expand, 3 delete, 4 verify.
  confirmMessages_.Add("Please confirm");
  confirmMessages_.Add("Compress %s as %s?");
  confirmMessages_.Add("Expand %s to %s?");
  confirmMessages_.Add("Delete %s from the archive?");
  confirmMessages_.Add("Verify archive integrity of %s?");
}

TCompLHA::~TCompLHA() = default;

// An empty value stays empty rather than becoming a root "\".
std::string TCompLHA::WithSeparator(const std::string& value) {
  if (value.empty() || IsSeparator(value.back())) return value;
  return value + "\\";
}

// tempArchivePath_ first, then TMPDIR, then /tmp; the result always ends with a delimiter.
std::string TCompLHA::TempFolder() const {
  std::string folder = tempArchivePath_;
  if (folder.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    folder = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  }
  return IncludeTrailingPathDelimiter(NormalizePathDelims(folder));
}

// With StorePath the target folder is cut off the front (matched ignoring case on normalized
// forms), else only the file part is kept. Example: "/home/u/docs/a.txt" with target "/home/u/"
// becomes "docs\a.txt". Raises ECompLHAUnholdableName when the archive's code page cannot spell
// the name.
std::string TCompLHA::StoredName(const std::string& sourcePath) const {
  std::string name = sourcePath;
  if (StorePath) {
    const std::string target = NormalizePathDelims(targetPath_);
    const std::string path = NormalizePathDelims(name);
    if (!target.empty() && path.size() >= target.size() &&
        SameText(path.substr(0, target.size()), target))
      name = name.substr(target.size());
  } else {
    name = FilePart(name);
  }
  // Drops a drive prefix such as "C:".
  if (name.size() > 2 && name[1] == ':') name = name.substr(2);
  // A rooted name would be refused when expanded; store it relative.
  while (!name.empty() && IsSeparator(name.front())) name.erase(0, 1);
  name = ToStored(name);
  // The archive holds names in its own code page; the file system's UTF-8
  // meets it here, so upper-casing sees whole letters, never UTF-8 bytes.
  std::optional<std::string> held = Utf8ToAnsiExact(name);
  if (!held) throw ECompLHAUnholdableName("The archive cannot hold the name \"" + name + "\"");
  name = *held;
  // Level-0 archives always store upper-case names.
  if (ForceUpperCase || ArchiveType == caLHARC) name = AnsiUpperCase(name);
  return name;
}

// ---- masks and selection -------------------------------------------------------------------

namespace {

// Appends the files of `folder` that match `mask`, as folder + name with "\" below the start
// folder. Names starting with "." (including "." and "..") are skipped, as are hidden, system and
// volume entries; folders are entered only when `recurse` is set.
void ExpandMask(const std::string& folder, const std::string& mask, bool recurse,
                std::vector<std::string>& out) {
  std::vector<TSearchRec> entries;
  TSearchRec sr;
  // An empty folder means the current one.
  const std::string dir = folder.empty() ? std::string("./") : NormalizePathDelims(folder);
  for (Integer rc = FindFirst(dir + "*", faAnyFile, sr); rc == 0; rc = FindNext(sr))
    entries.push_back(sr);
  FindClose(sr);
  // Sorting by name makes the archive's order independent of the listing order.
  std::sort(entries.begin(), entries.end(),
            [](const TSearchRec& a, const TSearchRec& b) { return a.Name < b.Name; });
  for (const TSearchRec& e : entries) {
    if (e.Name.empty() || e.Name[0] == '.') continue;
    if ((e.Attr & faDirectory) != 0) {
      if (recurse) ExpandMask(folder + e.Name + "\\", mask, recurse, out);
      continue;
    }
    if ((e.Attr & (faHidden | faSysFile | faVolumeID)) != 0) continue;
    if (LhaMaskMatch(e.Name, mask)) out.push_back(folder + e.Name);
  }
}

}  // namespace

// Lines without "*" or "?" pass unchanged, even for files that do not exist; Compress skips those
// later. A trailing "\S" or "/s" asks for recursion and is cut off: "docs\*.txt\S" searches
// "docs\" and every folder below it for "*.txt".
std::vector<std::string> TCompLHA::ExpandWildcards(const std::vector<std::string>& masks) {
  std::vector<std::string> out;
  for (std::string line : masks) {
    if (!HasWildcard(line)) {
      out.push_back(line);
      continue;
    }
    bool recurse = false;
    if (line.size() >= 3 && IsSeparator(line[line.size() - 2]) &&
        (line.back() == 'S' || line.back() == 's')) {
      recurse = true;
      line.resize(line.size() - 2);
    }
    std::string folder = FolderPart(line);
    ExpandMask(folder, FilePart(line), recurse, out);
  }
  return out;
}

// A line selects an entry when the folder parts are equal ignoring case (both with "\") and the
// file part matches as a mask. Example: "docs\*.txt" selects "DOCS\a.txt" but not
// "docs\sub\a.txt".
bool TCompLHA::Selected(const std::string& entryName, const TStrings& selection) {
  const std::string folder = ToStored(FolderPart(entryName));
  const std::string file = FilePart(entryName);
  for (Integer i = 0; i < selection.Count(); ++i) {
    const std::string line = selection.Strings(i);
    if (SameText(ToStored(FolderPart(line)), folder) && LhaMaskMatch(file, FilePart(line)))
      return true;
  }
  return false;
}

// Returns "" for a name that is empty or rooted, or that has a ".." part or any part holding ":".
// Empty and "." parts are dropped and the rest joined with "/" under the target: "a\.\b.txt" gives
// target + "a/b.txt". After the last part start passes the size, which ends the loop.
std::string TCompLHA::SafeOutputPath(const std::string& entryName, const std::string& targetPath) {
  if (entryName.empty() || IsSeparator(entryName.front())) return {};
  std::string rel;
  std::size_t start = 0;
  while (start <= entryName.size()) {
    std::size_t end = entryName.find_first_of("\\/", start);
    if (end == std::string::npos) end = entryName.size();
    std::string part = entryName.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find(':') != std::string::npos) return {};
    if (!rel.empty()) rel += '/';
    rel += part;
  }
  // A name made only of separators and dots names nothing to write.
  if (rel.empty()) return {};
  std::string target = NormalizePathDelims(targetPath);
  if (!target.empty() && target.back() != '/') target += '/';
  return target + rel;
}

// ---- reporting -------------------------------------------------------------------------------

void TCompLHA::NoteSkipped(const std::string& path, const std::string& reason) {
  skippedFiles_.Add(path + ": " + reason);
}

// Raises one ECompLHAFilesSkipped listing every skipped path with its reason, and nothing when
// none were skipped; callers run it last, so the other files are already done.
void TCompLHA::ReportSkipped() const {
  if (skippedFiles_.Count() == 0) return;
  std::string text = std::to_string(skippedFiles_.Count()) + " file(s) skipped:";
  for (Integer i = 0; i < skippedFiles_.Count(); ++i) text += "\n" + skippedFiles_.Strings(i);
  throw ECompLHAFilesSkipped(text);
}

// Only asks when Confirm is set, the name is real and the message exists. Yes keeps the name, No
// clears it (skip this file), anything else sets "*", which callers take as stop.
void TCompLHA::ConfirmName(Integer question, const std::string& first, std::string& name) {
  if (!Confirm || name.empty() || name == "*" || confirmMessages_.Count() <= question) return;
  const std::string caption = confirmMessages_.Count() > 0 ? confirmMessages_.Strings(0) : "";
  const std::string text = Format(confirmMessages_.Strings(question), {first, name});
  switch (MessageBox(text, caption, MB_ICONQUESTION | MB_YESNOCANCEL)) {
    case IDYES:
      break;
    case IDNO:
      name.clear();
      break;
    default:
      name = "*";
      break;
  }
}

// ---- Scan ------------------------------------------------------------------------------------

bool TCompLHA::Scan() {
  // Both lists are cleared first, so a missing archive leaves them empty and returns false.
  fileList_.Clear();
  fileInformation_.clear();
  if (!FileExists(ArchiveName)) return false;
  std::unique_ptr<TFileStream> arc = OpenArchiveForReading(ArchiveName);
  const Int64 start = arc->Position();
  olderFormat_ = ReadOldArchiveHeader(*arc);
  // An older-format archive that is only its 21-byte header has no entries to read.
  if (arc->Size() - start > 21 || !olderFormat_) {
    TCompLHAHeader h;
    std::string name;
    Word crc = 0;
    while (ReadLhaHeader(*arc, h, name, crc, olderFormat_)) {
      TCompLHAFileInfo info;
      info.Method = LhaMethodFromId(h.Method);
      info.PackedSize = h.PackedSize;
      info.OriginalSize = h.OriginalSize;
      info.DateTime = h.DosDateTime();
      info.Attribute = h.Attribute;
      info.HeaderLevel = h.HeaderLevel();
      info.CRC = crc;
      // ReadLhaHeader leaves the stream at the entry's first data byte.
      info.DataPosition = static_cast<Integer>(arc->Position());
      info.Encrypted = h.Encrypted();
      fileList_.Add(name);
      fileInformation_.push_back(info);
      // Skips the packed data to reach the next header.
      arc->Seek(h.PackedSize, soCurrent);
    }
  }
  // The lists are parallel: fileList_ item i is described by fileInformation_[i].
  assert(static_cast<Integer>(fileInformation_.size()) == fileList_.Count());
  return true;
}

// ---- coding ------------------------------------------------------------------------------------

Integer TCompLHA::Code(TStream& dest, TStream& source, bool encrypted, bool expanding, Word& crc,
                       Integer method, Integer originalSize, Integer inputLimit, bool older) {
  // Reset for each call; the wrapper below sets it when the owner's handler answers -1.
  progressCancelled_ = false;
  TCompLHAThreadSafety& c = *coder_;
  // The coder reads the owner's Aborted flag through this pointer while it works.
  c.Aborted = &Aborted;
  if (OnShowProgress) {
    c.OnShowProgress = [this](Integer& pct) {
      OnShowProgress(pct);
      if (pct == -1) progressCancelled_ = true;
    };
  } else {
    c.OnShowProgress = nullptr;
  }
  const DWORD started = GetTickCount();
  Integer n = LhaCodeStream(c, Password, dest, source, encrypted, expanding, crc, method,
                            originalSize, inputLimit, older);
  // Set only when coding returns normally.
  ElapsedTicks = GetTickCount() - started;
  // LhaCodeStream returns 0 when cancelled, so cancelling is raised here to stop the caller.
  if (progressCancelled_) throw ECompLHAOperationAborted("Operation cancelled");
  return n;
}

// Writes a first header with CRC 0 and zero sizes to hold its place, codes the data after it, then
// goes back and writes the real header. When packing would outgrow the file, both streams are
// rewound and the file is stored with -lh0-.
void TCompLHA::WriteEntry(TStream& archive, TStream& source, const std::string& sourcePath,
                          const std::string& storedName, Integer age) {
  const Int64 size = source.Size();
  // Sizes are 32-bit signed fields of the header.
  if (size > 0x7FFFFFFF) throw ECompLHA("File too large for an LHA archive: " + sourcePath);
  TCompLHAHeader h;
  h.SetDosDateTime(age);
  h.Attribute = FileAttributes(sourcePath);
  h.Level = static_cast<Byte>(ArchiveType);
  h.Method = LhaMethodId(CompressionMethod);
  const Int64 headerPos = archive.Position();
  WriteLhaHeader(archive, h, storedName, 0);
  const Int64 dataPos = archive.Position();
  Word crc = 0;
  Integer method = CompressionMethod;
  Integer packed = 0;
  try {
    packed = Code(archive, source, false, false, crc, method, 0, static_cast<Integer>(size), false);
  } catch (const EUnableToCompress&) {
    archive.Seek(dataPos, soBeginning);
    source.Seek(0, soBeginning);
    method = colh0;
    packed = Code(archive, source, false, false, crc, method, 0, static_cast<Integer>(size), false);
  }
  const Int64 end = dataPos + packed;
  // The original size is how far the source was read, not its Size() at the start.
  const Integer original = static_cast<Integer>(source.Position());
  h.Method = LhaMethodId(static_cast<TCompLHAMethod>(method));
  h.PackedSize = packed;
  h.OriginalSize = original;
  // The encrypted bit is set whenever a password is set.
  if (!Password.empty()) h.Level |= LhaEncryptedFlag;
  archive.Seek(headerPos, soBeginning);
  WriteLhaHeader(archive, h, storedName, crc);
  // The name is unchanged, so the second header has the first one's length and ends where the data
  // starts.
  assert(archive.Position() == dataPos);
  archive.Seek(end, soBeginning);
  // Storing after a failed packing may leave longer packed bytes behind the end.
  if (archive.Size() > end) archive.SetSize(end);
  // Example: 300 packed bytes of a 1000-byte file give 30.
  CompressionRatio = LhaPercentage(packed, original);
}

// ---- Compress ------------------------------------------------------------------------------------

void TCompLHA::CopyOldEntries(TStream& work, const std::string& archive, const TStrings& replaced) {
  // Copies to `work` each entry of the old archive not selected by `replaced`, header rewritten
  // and packed data copied raw, without decoding. The position of the next header is taken before
  // copying so each entry is left the same way.
  std::unique_ptr<TFileStream> old = OpenArchiveForReading(archive);
  if (ReadOldArchiveHeader(*old)) throw ECompLHAInvalidHeader("Cannot alter older-format archives!");
  TCompLHAHeader h;
  std::string name;
  Word crc = 0;
  while (ReadLhaHeader(*old, h, name, crc)) {
    const Int64 next = old->Position() + h.PackedSize;
    if (!Selected(name, replaced)) {
      WriteLhaHeader(work, h, name, crc);
      if (h.PackedSize > 0) work.CopyFrom(*old, h.PackedSize);
    }
    old->Seek(next, soBeginning);
  }
}

// Three cases: no archive creates one directly; an archive with AllowDuplicates is appended to in
// place; an archive without it is rebuilt in a work file with the new entries first, then the old
// ones not replaced, and the work file then replaces the archive.
void TCompLHA::Compress() {
  filesProcessed_.Clear();
  skippedFiles_.Clear();
  Aborted = false;
  const std::string archive = ArchiveName;
  const bool exists = FileExists(archive);
  const bool append = exists && AllowDuplicates;
  const bool rebuild = exists && !AllowDuplicates;

  std::vector<std::string> masks;
  for (Integer i = 0; i < filesToProcess_.Count(); ++i) masks.push_back(filesToProcess_.Strings(i));
  std::vector<std::string> sources = ExpandWildcards(masks);
  const std::string archiveFull = ResolvePathCase(ExpandFileName(archive));
  // Full resolved paths are compared, so the archive cannot be read while it is being written.
  for (const std::string& s : sources)
    if (ResolvePathCase(ExpandFileName(s)) == archiveFull)
      throw EWriteError("Cannot add " + archive + " to itself!");

  std::string workName = archive;
  std::unique_ptr<TFileStream> work;
  Int64 oldLength = 0;
  bool created = false;
  if (append) {
    work = std::make_unique<TFileStream>(archive, fmOpenReadWrite | fmShareExclusive);
    // The stream is left at the archive's start (past an .EXE image), so the older-format check
    // reads the archive's first bytes.
    const Int64 start = LhaArchiveStart(*work, archive);
    if (ReadOldArchiveHeader(*work)) throw ECompLHAInvalidHeader("Cannot alter older-format archives!");
    oldLength = work->Size();
    (void)start;
    work->Seek(0, soEnd);
    // When the last byte is the closing zero, new entries overwrite it; a new zero is written
    // after them.
    if (oldLength > 0) {
      Byte last = 1;
      work->Seek(-1, soEnd);
      work->ReadBuffer(&last, 1);
      if (last == 0) work->Seek(-1, soEnd);
    }
  } else {
    if (MakeDirectories) {
      const std::string dir = ExtractFileDir(NormalizePathDelims(archive));
      if (!dir.empty()) ForceDirectories(dir);
    }
    if (rebuild) {
      // The work file lives in TempFolder so the old archive stays untouched until it is replaced.
      workName = CreateUniqueTempFile(TempFolder(), "LHA");
      work = std::make_unique<TFileStream>(workName, fmOpenReadWrite | fmShareExclusive);
    } else {
      work = std::make_unique<TFileStream>(archive, fmCreate);
    }
    created = true;
  }

  // Runs only while an error is already on its way to the caller, which
  // reports that first error; a failure to cut an appended archive back must
  // not replace it.
  auto undo = [&]() noexcept {
    if (work) {
      // Cuts an appended archive back to its length before this call.
      if (append) {
        try {
          work->SetSize(oldLength);
        } catch (...) {
          // See above: the error already leaving is the one reported.
        }
      }
      work.reset();
    }
    // A created archive or work file is removed whole.
    if (created) DeleteFile(workName);
  };

  // Refilled below with the stored names of the entries written; the rebuild passes it to
  // CopyOldEntries as the old entries to leave out.
  filesToProcess_.Clear();
  try {
    for (const std::string& sourcePath : sources) {
      std::string stored;
      const Integer age = FileAge(sourcePath);
      // FileAge gives -1 for a missing file; folders are skipped as well.
      if (age == -1 || DirectoryExists(sourcePath)) {
        NoteSkipped(sourcePath, "file not found");
        continue;
      }
      try {
        stored = StoredName(sourcePath);
        if (OnCheckFile) {
          // The handler sees and gives names as the file system spells them.
          stored = AnsiToUtf8(stored);
          OnCheckFile(sourcePath, stored, age, cmLHACompress);
          // The handler's name goes through StoredName again unless it asks to skip ("") or stop
          // ("*").
          if (!stored.empty() && stored != "*") stored = StoredName(stored);
        }
      } catch (const ECompLHAUnholdableName& e) {
        if (ExceptionOnFileError) throw;
        NoteSkipped(sourcePath, e.Message());
        continue;
      }
      ConfirmName(1, sourcePath, stored);
      if (stored.empty()) continue;
      if (stored == "*") break;
      std::unique_ptr<TFileStream> source;
      try {
        // Deny-write keeps the file from changing while it is packed.
        source = std::make_unique<TFileStream>(sourcePath, fmOpenRead | fmShareDenyWrite);
      } catch (const Exception& e) {
        if (ExceptionOnFileError) throw;
        NoteSkipped(sourcePath, e.Message());
        continue;
      }
      filesToProcess_.Add(stored);
      WriteEntry(*work, *source, sourcePath, stored, age);
      filesProcessed_.Add(stored);
      if (OnAfterProcessed) OnAfterProcessed(sourcePath, stored, age, cmLHACompress);
    }
    // A rebuild writes its closing zero only after the old entries.
    if (!rebuild) {
      const Byte zero = 0;
      work->WriteBuffer(&zero, 1);
      work->Flush();
    }
  } catch (const EWriteError&) {
    undo();
    throw ECompLHAInsufficientDiskSpace("Disk protected or full during compression");
  } catch (const EInOutError& e) {
    undo();
    if (IsDiskFull(e)) throw ECompLHAInsufficientDiskSpace("Disk protected or full during compression");
    throw;
  } catch (...) {
    undo();
    throw;
  }

  if (rebuild) {
    // Note 2: the old archive stays in place until the work file is whole and durable.
    try {
      CopyOldEntries(*work, archive, filesToProcess_);
      const Byte zero = 0;
      work->WriteBuffer(&zero, 1);
      work->Flush();
      work.reset();
    } catch (const ECompLHAInvalidHeader&) {
      undo();
      throw;
    } catch (...) {
      undo();
      throw ECompLHAInsufficientDiskSpace("Disk full or write error during compression");
    }
    MatchMode(workName, archive);
    // rename fails across file systems: the work file is copied into a temporary file beside the
    // archive, which is then renamed. The work file is deleted either way, and on failure the copy
    // too, with the reason added to the message.
    if (!ReplaceFile(workName, archive)) {
      // A work folder on another file system: bring the file next to the archive first.
      std::string local;
      std::string why;
      bool ok = false;
      try {
        local = CreateUniqueTempFile(ExtractFilePath(ExpandFileName(archive)), "LHA");
        {
          TFileStream in(workName, fmOpenRead | fmShareDenyWrite);
          TFileStream out(local, fmOpenReadWrite | fmShareExclusive);
          out.CopyFrom(in, 0);
          SyncFile(out);
        }
        MatchMode(local, archive);
        ok = ReplaceFile(local, archive);
      } catch (const Exception& e) {
        ok = false;
        why = ": " + e.Message();
      }
      DeleteFile(workName);
      if (!ok) {
        if (!local.empty()) DeleteFile(local);
        throw ECompLHACouldNotRenameFile("Could not replace " + archive + " with " + workName + why);
      }
    }
  }
  ReportSkipped();
}

// ---- Expand and Verify ----------------------------------------------------------------------------

void TCompLHA::Expand() {
  // An empty filesToProcess_ expands every entry.
  ExpandLoop(filesToProcess_);
  ReportSkipped();
}

void TCompLHA::Verify() {
  // VerifyMode is restored on both the normal and the error path.
  const bool saved = VerifyMode;
  VerifyMode = true;
  try {
    ExpandLoop(filesToProcess_);
  } catch (...) {
    VerifyMode = saved;
    throw;
  }
  VerifyMode = saved;
  ReportSkipped();
}

void TCompLHA::ExpandLoop(TStrings& selection) {
  Aborted = false;
  skippedFiles_.Clear();
  std::unique_ptr<TFileStream> arc = OpenArchiveForReading(ArchiveName);
  olderFormat_ = ReadOldArchiveHeader(*arc);
  // Counts every entry read, skipped ones included, so it equals the Scan index of the current
  // entry.
  FileInformationIndex = -1;
  const bool selectAll = selection.Count() == 0;
  std::vector<std::string> outputs;
  TCompLHAHeader h;
  std::string name;
  Word storedCrc = 0;
  while (ReadLhaHeader(*arc, h, name, storedCrc, olderFormat_)) {
    ++FileInformationIndex;
    // Taken before decoding, so each path can reach the next header however far decoding read.
    const Int64 next = arc->Position() + h.PackedSize;
    if (!selectAll && !Selected(name, selection)) {
      arc->Seek(next, soBeginning);
      continue;
    }
    // Names are converted from the archive's code page to UTF-8 before they become paths.
    std::string output = SafeOutputPath(AnsiToUtf8(name), targetPath_);
    if (output.empty()) {
      NoteSkipped(name, "entry name leads outside the target folder");
      arc->Seek(next, soBeginning);
      continue;
    }
    const Integer dt = h.DosDateTime();
    if (OnCheckFile) OnCheckFile(name, output, dt, cmLHAExpand);
    // Question 4 is verify, 2 expand.
    ConfirmName(VerifyMode ? 4 : 2, name, output);
    if (output.empty()) {
      arc->Seek(next, soBeginning);
      continue;
    }
    if (output == "*") break;

    // Case-insensitive match to an existing file keeps its real spelling.
    output = ResolvePathCase(NormalizePathDelims(output));
    // Links are checked only when files are written.
    if (!VerifyMode) {
      const std::string link = LinkInside(targetPath_, output);
      if (!link.empty()) {
        NoteSkipped(output, "not written through the symbolic link " + link + " inside the target folder");
        arc->Seek(next, soBeginning);
        continue;
      }
    }
    const std::string folder = ExtractFilePath(ExpandFileName(output));
    if (MakeDirectories) ForceDirectories(folder);

    if (CheckSpaceBeforeExpand) {
      Int64 free = DiskFree(folder);
      if (free >= 0 && FileExists(output) && !VerifyMode) {
        struct stat st {};
        // A replaced file frees its space, so its size counts as free.
        if (::stat(output.c_str(), &st) == 0) free += st.st_size;
      }
      if (free < h.OriginalSize)
        throw ECompLHAInsufficientDiskSpace("Not enough disk space to expand " + output);
    }

    // Note 1: decode into a fresh temporary file beside the target.
    std::string temp;
    std::unique_ptr<TFileStream> out;
    try {
      // Opening the existing output exclusively fails early, before decoding, when it cannot be
      // written; the stream closes at the end of the block.
      if (!VerifyMode && FileExists(output)) {
        TFileStream probe(output, fmOpenReadWrite | fmShareExclusive);
      }
      // Beside the target, so the final rename stays on one file system; verification needs no
      // such place.
      temp = CreateUniqueTempFile(VerifyMode ? TempFolder() : folder, "LHA");
      out = std::make_unique<TFileStream>(temp, fmOpenReadWrite | fmShareDenyWrite);
    } catch (const Exception& e) {
      if (!temp.empty()) DeleteFile(temp);
      if (ExceptionOnFileError) throw EFCreateError(Format("Cannot create file %s", {output}), 0);
      NoteSkipped(output, e.Message());
      arc->Seek(next, soBeginning);
      continue;
    }

    try {
      // An encrypted entry is refused without a password before any decoding.
      if (h.Encrypted() && Password.empty())
        throw EcompLHAEncrypted("File is encrypted -- password required");
      const TCompLHAMethod method = LhaMethodFromId(h.Method);
      Word crc = 0;
      try {
        Code(*out, *arc, h.Encrypted(), true, crc, method, h.OriginalSize, h.PackedSize, olderFormat_);
      } catch (const ELZHBadDecodeTable&) {
        // An encrypted entry that cannot be decoded is reported as a wrong password.
        if (h.Encrypted()) throw EcompLHAEncrypted("Invalid password -- cannot decrypt file");
        throw;
      }
      // Stored entries of the older format are not checked; a mismatch on an encrypted entry is
      // also reported as a wrong password.
      const bool checked = !(olderFormat_ && method == colh0);
      if (checked && crc != storedCrc) {
        if (h.Encrypted()) throw EcompLHAEncrypted("Invalid password -- cannot decrypt file");
        throw ECompLHABadCRC("Bad CRC during expansion -- data may be invalid");
      }
      if (!VerifyMode) SyncFile(*out);
      out.reset();
      if (VerifyMode) {
        DeleteFile(temp);
      } else {
        // Time and mode go on the temporary file so the renamed file has them at once.
        SetFileDosTime(temp, dt);
        MatchMode(temp, output);
        if (!ReplaceFile(temp, output))
          throw ECompLHACouldNotRenameFile("Could not replace " + output + " with " + temp);
        // Applied after the rename, because read-only takes away the write bits.
        ApplyAttributes(output, h.Attribute);
      }
    } catch (const ECompLHAOperationAborted&) {
      // Cancelling deletes the partial file, sets Aborted and ends the loop without an error;
      // files already written stay.
      out.reset();
      DeleteFile(temp);
      Aborted = true;
      break;
    } catch (...) {
      out.reset();
      DeleteFile(temp);
      throw;
    }
    outputs.push_back(output);
    if (OnAfterProcessed) OnAfterProcessed(name, output, dt, cmLHAExpand);
    arc->Seek(next, soBeginning);
  }
  // With a selection, the selection is replaced by the output paths actually written;
  // filesProcessed_ always receives them.
  if (!selectAll) {
    selection.Clear();
    for (const std::string& o : outputs) selection.Add(o);
  }
  filesProcessed_.Clear();
  for (const std::string& o : outputs) filesProcessed_.Add(o);
}
