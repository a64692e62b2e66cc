/*
 * Exercises the path and file routines: text functions that split, join, expand and match paths
 * with backslash read as '/', then functions run against a fresh temporary folder from the
 * FilesTest fixture, which resolve each path component to its on-disk spelling ignoring case
 * before acting. Further tests cover packing of time stamps, directory searches filtered by mask
 * and attributes, positioned file handles and their share modes within one process and across
 * forked children, unique temporary files, atomic rewrites, and folders chosen from environment
 * variables and a user-dirs file.
 */
#include "platform/rtl/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>

#include <gtest/gtest.h>

#include "platform/rtl/rtl_temp_dir.h"
#include "support/scoped_env.h"

namespace {

// Expected results of the five path functions for one input; every output spells separators as
// '/'.
struct SplitCase {
  const char* path;
  const char* filePath;
  const char* fileDir;
  const char* fileName;
  const char* fileExt;
  const char* changedToBak;
};

TEST(PathText, SplitsAndChangesExtensionsTakingBackslashAsSeparator) {
  // "c.tar.gz" takes only its last dot as the extension, and a dot in a folder name ("dir.d")
  // never starts one. ExtractFileDir drops the trailing separator except on the root "/". A
  // leading dot (".hidden") makes the whole name the extension, so changing it leaves just ".bak".
  const SplitCase cases[] = {
      {"a/b/c.txt", "a/b/", "a/b", "c.txt", ".txt", "a/b/c.bak"},
      {"a\\b\\c.txt", "a/b/", "a/b", "c.txt", ".txt", "a/b/c.bak"},
      {"Data\\jrtbl101.FF2", "Data/", "Data", "jrtbl101.FF2", ".FF2", "Data/jrtbl101.bak"},
      {"c.tar.gz", "", "", "c.tar.gz", ".gz", "c.tar.bak"},
      {"dir.d/name", "dir.d/", "dir.d", "name", "", "dir.d/name.bak"},
      {"/x", "/", "/", "x", "", "/x.bak"},
      {"/", "/", "/", "", "", "/.bak"},
      {"a/b/", "a/b/", "a/b", "", "", "a/b/.bak"},
      {"name.", "", "", "name.", ".", "name.bak"},
      {".hidden", "", "", ".hidden", ".hidden", ".bak"},
      {"", "", "", "", "", ".bak"},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ExtractFilePath(c.path), c.filePath);
    EXPECT_EQ(ExtractFileDir(c.path), c.fileDir);
    EXPECT_EQ(ExtractFileName(c.path), c.fileName);
    EXPECT_EQ(ExtractFileExt(c.path), c.fileExt);
    EXPECT_EQ(ChangeFileExt(c.path, ".bak"), c.changedToBak);
  }
  // An empty new extension removes the old one, and the dot in the folder "b.c" is left alone.
  EXPECT_EQ(ChangeFileExt("a/b.c/d.txt", ""), "a/b.c/d");
}

TEST(PathText, TrailingDelimiters) {
  EXPECT_EQ(IncludeTrailingPathDelimiter("a/b"), "a/b/");
  EXPECT_EQ(IncludeTrailingPathDelimiter("a\\b\\"), "a/b/");
  // An empty path gets no delimiter, so it does not turn into the root.
  EXPECT_EQ(IncludeTrailingPathDelimiter(""), "");
  EXPECT_EQ(ExcludeTrailingPathDelimiter("a/b//"), "a/b");
  // A run of trailing delimiters is dropped as a whole, but the root keeps its only one.
  EXPECT_EQ(ExcludeTrailingPathDelimiter("/"), "/");
}

TEST(PathText, ExpandFileNameFoldsDotsAndAnchorsRelativePaths) {
  // ".." above the root stays at the root, "." and doubled separators vanish, and a trailing
  // separator is kept.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/../c", "/a/c"},      {"/a/./b//c", "/a/b/c"}, {"\\a\\b\\..\\c.txt", "/a/c.txt"},
      {"/../..", "/"},            {"/a/b/", "/a/b/"},      {"/a/b/..", "/a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ExpandFileName(in), out) << in;
  std::string cwd = GetCurrentDir();
  // A relative path is appended to the current folder; when that folder is the root, the empty
  // prefix avoids a doubled "//".
  EXPECT_EQ(ExpandFileName("x/y.txt"), (cwd == "/" ? "" : cwd) + "/x/y.txt");
  EXPECT_EQ(ExpandFileName(""), "");
}

TEST(PathText, MasksMatchIgnoringAsciiCase) {
  struct {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"JRTBL101.FF2", "*.ff2", true}, {"a.txt", "?.TXT", true},  {"ab.txt", "?.txt", false},
      {"abc", "*", true},              {"", "*", true},           {"abc", "a*c*", true},
      {"abcbd", "a*b?", true},         {"abcbd", "a*b", false},   {"x.tar.gz", "*.gz", true},
      {"noext", "*.*", false},         {"\xC4pfel", "\xE4*", false},
  };
  // '*' matches any run including an empty one and '?' exactly one character. "*.*" needs a dot,
  // and bytes outside ASCII are compared exactly, so differing ones do not match.
  for (const auto& c : cases) EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
}

class FilesTest : public ::testing::Test {
 protected:
  TTempDir dir;
};

TEST_F(FilesTest, ResolvesEveryComponentIgnoringCase) {
  ASSERT_EQ(::mkdir((dir / "Data").c_str(), 0777), 0);
  WriteText(dir / "Data/JrTbl101.FF2", "x");
  // Each component is matched against what exists on disk and comes back with its on-disk
  // spelling; backslash input comes back with '/'.
  EXPECT_EQ(ResolvePathCase(dir / "data\\JRTBL101.ff2"), dir / "Data/JrTbl101.FF2");
  EXPECT_EQ(ResolvePathCase(dir / "DATA/"), dir / "Data/");
  // From the first missing component on, the caller's spelling stays.
  EXPECT_EQ(ResolvePathCase(dir / "DATA/New/File.TXT"), dir / "Data/New/File.TXT");
  // FileExists and DirectoryExists also resolve case, and each is false for the other kind of
  // entry.
  EXPECT_TRUE(FileExists(dir / "DATA/jrtbl101.ff2"));
  EXPECT_TRUE(DirectoryExists(dir / "dAtA"));
  EXPECT_FALSE(FileExists(dir / "dAtA"));
  EXPECT_FALSE(DirectoryExists(dir / "data/jrtbl101.ff2"));
}

TEST_F(FilesTest, ExactSpellingWinsThenFirstInByteOrder) {
  WriteText(dir / "abc", "lower");
  WriteText(dir / "ABC", "upper");
  WriteText(dir / "aBc", "mixed");
  // Among three names differing only in case, an exact match is taken as is. "Abc" has none, so
  // the candidate first in byte order wins: 'A' (0x41) sorts before 'a' (0x61), putting "ABC"
  // ahead of "aBc" and "abc".
  EXPECT_EQ(ResolvePathCase(dir / "abc"), dir / "abc");
  EXPECT_EQ(ResolvePathCase(dir / "Abc"), dir / "ABC");
}

TEST_F(FilesTest, RelativePathsResolveFromTheCurrentFolder) {
  ASSERT_EQ(::mkdir((dir / "Sub").c_str(), 0777), 0);
  WriteText(dir / "Sub/File.txt", "x");
  std::string old = GetCurrentDir();
  ASSERT_EQ(::chdir(dir.Path().c_str()), 0);
  // A relative path stays relative and is resolved against the folder set by chdir just above.
  EXPECT_EQ(ResolvePathCase("sub/file.TXT"), "Sub/File.txt");
  // "." and ".." stay as written while each real name around them takes its on-disk spelling.
  EXPECT_EQ(ResolvePathCase("./SUB/../sub"), "./Sub/../Sub");
  // Restores the working folder so later tests start from the one they expect.
  ASSERT_EQ(::chdir(old.c_str()), 0);
}

TEST_F(FilesTest, RenameNeverReplacesAndWorksThroughWrongCase) {
  WriteText(dir / "Old.txt", "old");
  WriteText(dir / "Taken.txt", "taken");
  errno = 0;
  // The target exists under another case, so the rename is refused with errno EEXIST rather than
  // replacing it.
  EXPECT_FALSE(RenameFile(dir / "old.TXT", dir / "taken.txt"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadText(dir / "Taken.txt"), "taken");
  // The source is found through wrong case; the new name is used exactly as given.
  EXPECT_TRUE(RenameFile(dir / "OLD.txt", dir / "New.txt"));
  EXPECT_EQ(ReadText(dir / "New.txt"), "old");
  EXPECT_FALSE(FileExists(dir / "Old.txt"));
  EXPECT_FALSE(RenameFile(dir / "missing", dir / "x"));
}

TEST_F(FilesTest, DeleteCreateAndRemoveFolders) {
  WriteText(dir / "f.txt", "x");
  // Deleting resolves case; the second call finds nothing and reports ENOENT through errno.
  EXPECT_TRUE(DeleteFile(dir / "F.TXT"));
  EXPECT_FALSE(DeleteFile(dir / "f.txt"));
  EXPECT_EQ(errno, ENOENT);

  // Mixed separators and a trailing one are accepted, and each missing level is created.
  EXPECT_TRUE(ForceDirectories(dir / "a\\b/c/"));
  EXPECT_TRUE(DirectoryExists(dir / "a/b/c"));
  // "A" and "B" resolve to the existing "a" and "b", so only "d" is created, below the lower-case
  // path.
  EXPECT_TRUE(ForceDirectories(dir / "A/B/c/d"));  // reuses the existing spelling
  EXPECT_TRUE(DirectoryExists(dir / "a/b/c/d"));
  EXPECT_FALSE(ForceDirectories(""));
  EXPECT_FALSE(DeleteFile(dir / "a"));  // folders are not files
  EXPECT_FALSE(CreateDir(dir / "a"));
  EXPECT_FALSE(RemoveDir(dir / "a"));  // not empty
  EXPECT_TRUE(RemoveDir(dir / "A/B/C/D"));
  WriteText(dir / "plain", "x");
  // A plain file in the way makes creating a folder below it fail.
  EXPECT_FALSE(ForceDirectories(dir / "plain/sub"));
}

TEST(DosDateTime, PacksLocalTimeAndClampsOldDates) {
  // With TZ set to UTC, local time equals UTC, so the packed values below do not depend on the
  // machine's zone; the old value is saved so it can be put back.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2000-01-01 12:34:56 UTC
  Integer expected = static_cast<Integer>(((20u << 9 | 1u << 5 | 1u) << 16) | (12u << 11 | 34u << 5 | 28u));
  // The high word packs years since 1980 from bit 9, the month from bit 5 and the day below it.
  // The low word packs hours from bit 11, minutes from bit 5 and seconds halved, so 56 seconds is
  // stored as 28.
  EXPECT_EQ(UnixTimeToDosDateTime(946730096), expected);
  // 0x0021 is 0<<9 | 1<<5 | 1, the date 1980-01-01, with a zero time.
  EXPECT_EQ(UnixTimeToDosDateTime(0), 0x00210000);  // before 1980: 1980-01-01 00:00:00
  // 2107-12-31 23:59:59 and beyond stay at the last representable value.
  EXPECT_EQ(static_cast<Cardinal>(UnixTimeToDosDateTime(5000000000LL)), 0xFF9FBF7Du);
  if (oldTz) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(FilesTest, FileAgeAndDiskFree) {
  WriteText(dir / "f", "x");
  struct stat st;
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  // FileAge packs the file's modification time with the same conversion, after resolving case.
  EXPECT_EQ(FileAge(dir / "F"), UnixTimeToDosDateTime(st.st_mtime));
  EXPECT_EQ(FileAge(dir / "missing"), -1);
  // A folder has no file age and reports -1, the same as a missing path.
  EXPECT_EQ(FileAge(dir.Path()), -1);
  EXPECT_GT(DiskFree(dir.Path()), 0);
  // A path whose folders are missing gives -1 instead of a free-space figure.
  EXPECT_EQ(DiskFree(dir / "missing/deeper"), -1);
}

TEST_F(FilesTest, FindFirstFiltersByMaskAndAttributes) {
  ASSERT_EQ(::mkdir((dir / "Sub").c_str(), 0777), 0);
  WriteText(dir / "b.TXT", "12345");
  WriteText(dir / "a.txt", "1");
  WriteText(dir / ".hidden.txt", "1");
  WriteText(dir / "ro.txt", "1");
  ::chmod((dir / "ro.txt").c_str(), 0444);
  WriteText(dir / "other.dat", "1");

  // Gathers the name and attribute of each match until FindNext stops returning 0, then ends the
  // search.
  auto collect = [&](const std::string& pattern, Integer attr) {
    std::vector<std::pair<std::string, Integer>> out;
    TSearchRec sr;
    for (Integer rc = FindFirst(pattern, attr, sr); rc == 0; rc = FindNext(sr)) out.emplace_back(sr.Name, sr.Attr);
    FindClose(sr);
    return out;
  };

  using Entries = std::vector<std::pair<std::string, Integer>>;
  // With no extra attributes, hidden names and folders are left out. Each regular file here
  // carries faArchive, and the 0444 file adds faReadOnly. The mask ignores case, so "b.TXT"
  // matches "*.txt", and the expected lists fix the order by name.
  EXPECT_EQ(collect(dir / "*.txt", 0),
            (Entries{{"a.txt", faArchive}, {"b.TXT", faArchive}, {"ro.txt", faArchive | faReadOnly}}));
  // Asking for faHidden adds the name starting with a dot, which is marked faHidden.
  EXPECT_EQ(collect(dir / "*.txt", faHidden),
            (Entries{{".hidden.txt", faArchive | faHidden},
                     {"a.txt", faArchive},
                     {"b.TXT", faArchive},
                     {"ro.txt", faArchive | faReadOnly}}));
  // Eight entries: ".", "..", Sub and the five files. So in a search "*.*" also lists Sub, which
  // has no dot, unlike MatchesMask; "." and ".." come first.
  Entries all = collect(dir / "*.*", faAnyFile);
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(all[0], (std::pair<std::string, Integer>{".", faDirectory}));
  EXPECT_EQ(all[1], (std::pair<std::string, Integer>{"..", faDirectory}));
  // Counts a.txt, b.TXT, ro.txt and other.dat.
  EXPECT_EQ(collect(dir / "*", 0).size(), 4u);  // no folders, nothing hidden
  // A search without wildcards finds the folder under its on-disk spelling when faDirectory is
  // asked for.
  EXPECT_EQ(collect(dir / "sub", faDirectory), (Entries{{"Sub", faDirectory}}));

  TSearchRec sr;
  // Size and Time are filled from the single match, Time in the same packed form as FileAge.
  ASSERT_EQ(FindFirst(dir / "B.txt", 0, sr), 0);
  EXPECT_EQ(sr.Size, 5);
  EXPECT_EQ(sr.Time, FileAge(dir / "b.TXT"));
  EXPECT_EQ(FindNext(sr), ENOENT);
  FindClose(sr);
  // Closing an already closed search is allowed.
  FindClose(sr);
  EXPECT_EQ(FindFirst(dir / "*.none", faAnyFile, sr), ENOENT);
  // A missing folder ends the search with ENOENT, the same as finding no match.
  EXPECT_EQ(FindFirst(dir / "nofolder/*", faAnyFile, sr), ENOENT);
  EXPECT_EQ(FindFirst(dir / "SUB/*.*", 0, sr), ENOENT);  // wrong-cased folder, empty
}

TEST_F(FilesTest, HandleReadsAndWritesAtPositions) {
  TFileHandle h(dir / "f.bin", TFileAccess::ReadWrite, TFileShare::Exclusive, TFileCreate::CreateNew);
  // Writing past the end extends the file to 15 bytes; bytes 5 to 9 are never written.
  h.WriteAt(10, "world", 5);
  h.WriteAt(0, "hello", 5);
  EXPECT_EQ(h.Size(), 15);
  char buf[32] = {};
  // Asking for 32 bytes at offset 10 of a 15-byte file returns only the 5 that exist.
  EXPECT_EQ(h.ReadAt(10, buf, sizeof buf), 5u);  // short at the end
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(h.ReadAt(5, buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), std::string(5, '\0'));  // the gap reads as zeros

  // Seek returns the new position: 15 - 5 = 10.
  EXPECT_EQ(h.Seek(-5, SEEK_END), 10);
  EXPECT_EQ(h.Read(buf, 3), 3u);
  EXPECT_EQ(h.Position(), 13);
  // Reading three bytes moved the position to 13, so "LD" overwrites the "ld" of "world".
  EXPECT_EQ(h.Write("LD", 2), 2u);
  EXPECT_EQ(h.ReadAt(10, buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "worLD");
  // A position before the start throws instead of being clamped.
  EXPECT_THROW(h.Seek(-1, SEEK_SET), EInOutError);

  // Shrinking to 4 bytes and growing back to 8 leaves zeros in the grown part, not the old
  // contents.
  h.Truncate(4);
  EXPECT_EQ(h.Size(), 4);
  h.Truncate(8);
  EXPECT_EQ(h.ReadAt(0, buf, 8), 8u);
  EXPECT_EQ(std::string(buf, 8), std::string("hell\0\0\0\0", 8));
  h.Flush();
  h.Close();
  // A second Close is harmless, but any later call throws EInOutError carrying EBADF.
  h.Close();
  try {
    h.Size();
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, EBADF);
  }
}

TEST_F(FilesTest, HandleCreationModesAndErrors) {
  try {
    // The default creation mode opens only an existing file; the message quotes the path and the
    // system's error text.
    TFileHandle h(dir / "missing.txt", TFileAccess::Read, TFileShare::DenyNone);
    FAIL();
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode, ENOENT);
    EXPECT_EQ(e.Message(), "Cannot open file \"" + (dir / "missing.txt") + "\": No such file or directory");
  }
  WriteText(dir / "Exists.txt", "content");
  // CreateNew refuses a file that exists under another case.
  EXPECT_THROW(TFileHandle(dir / "exists.txt", TFileAccess::ReadWrite, TFileShare::DenyNone, TFileCreate::CreateNew),
               EInOutError);
  {
    TFileHandle h(dir / "EXISTS.TXT", TFileAccess::Read, TFileShare::DenyNone, TFileCreate::OpenAlways);
    // OpenAlways opens the existing file, and Path reports its on-disk spelling.
    EXPECT_EQ(h.Path(), dir / "Exists.txt");
    EXPECT_EQ(h.Size(), 7);
  }
  {
    // CreateAlways empties the existing file.
    TFileHandle h(dir / "exists.txt", TFileAccess::Write, TFileShare::DenyNone, TFileCreate::CreateAlways);
    EXPECT_EQ(h.Size(), 0);
  }
  {
    // OpenAlways creates the missing file, and the written text can be read back once the block
    // ends.
    TFileHandle h(dir / "Fresh.txt", TFileAccess::ReadWrite, TFileShare::DenyNone, TFileCreate::OpenAlways, true);
    h.Write("abc", 3);
  }
  EXPECT_EQ(ReadText(dir / "Fresh.txt"), "abc");
  // A folder cannot be opened as a file.
  EXPECT_THROW(TFileHandle(dir.Path(), TFileAccess::Read, TFileShare::DenyNone), EInOutError);
}

// One pair of opens on the same file, and whether the second must fail.
struct ShareCase {
  TFileAccess firstAccess;
  TFileShare firstShare;
  TFileAccess secondAccess;
  TFileShare secondShare;
  bool conflict;
};

constexpr TFileAccess R = TFileAccess::Read;
constexpr TFileAccess W = TFileAccess::Write;
constexpr TFileAccess RW = TFileAccess::ReadWrite;
constexpr TFileShare Ex = TFileShare::Exclusive;
constexpr TFileShare DW = TFileShare::DenyWrite;
constexpr TFileShare DR = TFileShare::DenyRead;
constexpr TFileShare DN = TFileShare::DenyNone;

// The table follows one rule: the second open fails when its access is one the first handle's
// share mode denies, or when the first handle's access is one the second share mode denies. W/DN
// then R/DR succeeds because the first handle does not read, while R/DN then W/DR fails.
const ShareCase kShareCases[] = {
    {R, Ex, R, DN, true},    {R, DN, R, Ex, true},    {R, DN, R, DN, false},   {R, DW, R, DW, false},
    {R, DW, RW, DN, true},   {RW, DN, R, DW, true},   {R, DR, R, DN, true},    {W, DR, W, DN, false},
    {W, DN, R, DR, false},   {W, DN, R, DW, true},    {R, DN, W, DR, true},   {RW, DN, RW, DN, false},
    {W, DN, W, DN, false},   {W, DW, W, DN, true},    {R, DN, W, DW, false},   {RW, DW, R, DN, false},
};

TEST_F(FilesTest, ShareModesConflictBetweenHandlesOfOneProcess) {
  WriteText(dir / "shared.dat", "data");
  for (const ShareCase& c : kShareCases) {
    SCOPED_TRACE(::testing::Message() << int(c.firstAccess) << "/" << int(c.firstShare) << " then "
                                      << int(c.secondAccess) << "/" << int(c.secondShare));
    // The first handle lives until the end of the pass, so each case starts with a single holder.
    TFileHandle first(dir / "shared.dat", c.firstAccess, c.firstShare);
    if (!c.conflict) {
      // The temporary second handle is destroyed at once, so only the first ever holds the file.
      EXPECT_NO_THROW(TFileHandle(dir / "shared.dat", c.secondAccess, c.secondShare));
      continue;
    }
    try {
      TFileHandle second(dir / "shared.dat", c.secondAccess, c.secondShare);
      ADD_FAILURE() << "no sharing violation";
    } catch (const EInOutError& e) {
      // A refused open throws EInOutError with EBUSY and a message naming a sharing violation.
      EXPECT_EQ(e.ErrorCode, EBUSY);
      EXPECT_NE(e.Message().find("Sharing violation"), std::string::npos);
    }
  }
  // Once the holder closes, the mode is free again.
  TFileHandle a(dir / "shared.dat", RW, Ex);
  // After Close, an exclusive open is accepted again, even though the object a still exists.
  a.Close();
  EXPECT_NO_THROW(TFileHandle(dir / "shared.dat", RW, Ex));
}

TEST_F(FilesTest, RefusedCreateAlwaysLeavesTheContentsAlone) {
  WriteText(dir / "keep.dat", "precious");
  TFileHandle holder(dir / "keep.dat", R, DW);
  // The holder denies writing, so CreateAlways is refused before it can truncate, and the contents
  // stay whole.
  EXPECT_THROW(TFileHandle(dir / "keep.dat", RW, DN, TFileCreate::CreateAlways), EInOutError);
  EXPECT_EQ(ReadText(dir / "keep.dat"), "precious");
}

// Runs `body` in a child process and returns its exit status.
template <class F>
int InChild(F body) {
  // _exit skips exit handlers and stream flushing, so the forked copy of the test runner ends
  // without its own shutdown; a child that does not exit normally is reported as 100.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Turns an open attempt into an exit code: 0 opened, 1 refused for sharing (EBUSY), 2 any other
// I/O error.
int TryOpen(const std::string& path, TFileAccess access, TFileShare share) {
  try {
    TFileHandle h(path, access, share);
    return 0;
  } catch (const EInOutError& e) {
    return e.ErrorCode == EBUSY ? 1 : 2;
  }
}

TEST_F(FilesTest, ShareModesConflictBetweenProcesses) {
  std::string path = dir / "shared.dat";
  WriteText(path, "data");
  {
    // The parent's RW/DW handle is seen from a child: a writing open is refused, a reading one is
    // not.
    TFileHandle holder(path, RW, DW);
    EXPECT_EQ(InChild([&] { return TryOpen(path, RW, DN); }), 1);
    EXPECT_EQ(InChild([&] { return TryOpen(path, R, DN); }), 0);
  }
  // Once the holder's block has ended, the child may open for writing.
  EXPECT_EQ(InChild([&] { return TryOpen(path, RW, DN); }), 0);

  // The other direction: a child holds the file exclusively until told to stop.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  pid_t pid = ::fork();
  // The child holds the file exclusively, signals with one byte, then waits for the parent's byte
  // before letting the handle go; exit code 3 marks a pipe failure and 4 a failed open.
  if (pid == 0) {
    int rc = 0;
    try {
      TFileHandle h(path, R, Ex);
      char c = 'r';
      if (::write(toParent[1], &c, 1) != 1) rc = 3;
      if (::read(toChild[0], &c, 1) != 1) rc = 3;
    } catch (...) {
      rc = 4;
    }
    ::_exit(rc);
  }
  char c;
  // Waiting for the child's byte ensures the exclusive hold is in place before it is tested.
  ASSERT_EQ(::read(toParent[0], &c, 1), 1);
  EXPECT_EQ(TryOpen(path, R, DN), 1);
  // Releases the child, which exits 0 when all went well; afterwards an exclusive open in the
  // parent succeeds.
  ASSERT_EQ(::write(toChild[1], "x", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(TryOpen(path, R, Ex), 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

TEST_F(FilesTest, TempFilesAreNewPrivateAndUnique) {
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // Each name lies in the given folder, starts with the prefix and ends in ".tmp"; the file is
    // created empty with mode 0600.
    std::string name = CreateUniqueTempFile(dir.Path(), "jr");
    EXPECT_EQ(ExtractFilePath(name), dir.Path() + "/");
    EXPECT_EQ(ExtractFileName(name).substr(0, 2), "jr");
    EXPECT_EQ(ExtractFileExt(name), ".tmp");
    struct stat st;
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
    names.insert(name);
  }
  // Twenty calls give twenty different names.
  EXPECT_EQ(names.size(), 20u);

  std::unique_ptr<TFileHandle> h = CreateUniqueTempHandle(dir.Path(), "x");
  EXPECT_TRUE(h->IsOpen());
  // The returned handle holds its file exclusively, so another open in this process is refused
  // with EBUSY.
  EXPECT_EQ(TryOpen(h->Path(), R, DN), 1);  // held exclusively
  EXPECT_THROW(CreateUniqueTempFile(dir / "missing", "x"), EInOutError);
}

TEST_F(FilesTest, AtomicWriteKeepsTheModeAndLeavesNoTemporaryFile) {
  std::string path = dir / "conf.ini";
  WriteFileAtomically(path, "one");
  EXPECT_EQ(ReadText(path), "one");
  ::chmod(path.c_str(), 0640);
  // The wrong-cased write replaces "conf.ini" itself and keeps the 0640 mode set just before.
  WriteFileAtomically(dir / "CONF.INI", "two");
  EXPECT_EQ(ReadText(path), "two");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  TSearchRec sr;
  // Only one non-folder entry remains, so no temporary file is left beside the target.
  ASSERT_EQ(FindFirst(dir / "*", faAnyFile & ~faDirectory, sr), 0);
  EXPECT_EQ(sr.Name, "conf.ini");
  EXPECT_EQ(FindNext(sr), ENOENT);
  EXPECT_THROW(WriteFileAtomically(dir / "missing/x", "y"), EInOutError);
}

TEST_F(FilesTest, ProgramFolderFollowsTheEnvironment) {
  struct Env {
    const char* name;
    std::string saved;
    bool had;
  } vars[] = {{"QUORVEL_HOME", "", false}, {"XDG_DATA_HOME", "", false}, {"HOME", "", false}};
  // Saves each variable and whether it was set, so the loop at the end can restore or unset it.
  for (Env& v : vars)
    if (const char* s = std::getenv(v.name)) v.saved = s, v.had = true;

  ::setenv("QUORVEL_HOME", (dir / "qh").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // The first variable wins, and the folder gets a trailing '/'.
  EXPECT_EQ(ProgramFolder(), dir / "qh/");
  ::setenv("QUORVEL_HOME", "", 1);
  // An empty value counts as unset, so XDG_DATA_HOME with the program's subfolder comes next.
  EXPECT_EQ(ProgramFolder(), dir / "xdg/quorvel/");
  ::unsetenv("XDG_DATA_HOME");
  // Without either, the folder falls back to .local/share under HOME.
  EXPECT_EQ(ProgramFolder(), dir / "home/.local/share/quorvel/");
  // ProgramFolder only computes the path; ForceProgramFolder also creates it and returns the same
  // text.
  EXPECT_FALSE(DirectoryExists(ProgramFolder()));
  EXPECT_EQ(ForceProgramFolder(), dir / "home/.local/share/quorvel/");
  EXPECT_TRUE(DirectoryExists(dir / "home/.local/share/quorvel"));
  // A diary's folder is the user's alone from its creation, whatever the
  // umask says.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "home/.local/share/quorvel").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (Env& v : vars)
    if (v.had) ::setenv(v.name, v.saved.c_str(), 1);
    else ::unsetenv(v.name);
}

TEST(UserDirs, DocumentsLineOfTheUserDirsFile) {
  struct Case {
    const char* text;
    const char* folder;
  };
  // "$HOME" is replaced by the given home, and commented lines and other keys are skipped. A later
  // line overrides an earlier one, a trailing '/' is dropped, and leading blanks and escaped
  // quotes are accepted. A relative value, an unclosed quote or a key that only starts with the
  // name gives "".
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/h/Dokumente"},
      {"# XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DESKTOP_DIR=\"$HOME/D\"\n"
       "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n",
       "/srv/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "/h"},
      {"  XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Papers\\\"\"\n", "/h/My \"Papers\""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/A\"\nXDG_DOCUMENTS_DIR=\"$HOME/B\"\n", "/h/B"},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", ""},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unclosed\n", ""},
      {"XDG_DOCUMENTS_DIRX=\"/x\"\n", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UserDirFromText(c.text, "XDG_DOCUMENTS_DIR", "/h"), c.folder) << c.text;
}

TEST_F(FilesTest, DocumentsFolderFromTheUserDirsFileElseHomeDocuments) {
  ScopedEnv home("HOME", dir / "home");
  ScopedEnv config("XDG_CONFIG_HOME", dir / "cfg");
  // With no user-dirs file, the result is Documents under HOME.
  EXPECT_EQ(UserDocumentsFolder(), dir / "home/Documents");
  ForceDirectories(dir / "cfg");
  // The file under XDG_CONFIG_HOME is read and its $HOME expanded.
  WriteFileAtomically(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(UserDocumentsFolder(), dir / "home/Dokumente");
  ::unsetenv("XDG_CONFIG_HOME");
  // Without XDG_CONFIG_HOME the file is looked for in .config under HOME, and an absolute value is
  // used as is.
  ForceDirectories(dir / "home/.config");
  WriteFileAtomically(dir / "home/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n");
  EXPECT_EQ(UserDocumentsFolder(), "/srv/papers");
}

TEST(ProgramPath, IsTheRunningExecutable) {
  std::string path = ProgramPath();
  // The path is absolute and names an existing file.
  EXPECT_EQ(path.front(), '/');
  EXPECT_TRUE(FileExists(path));
  // OSErrorText returns the system's text for an errno value.
  EXPECT_EQ(OSErrorText(ENOENT), "No such file or directory");
}

}  // namespace
