// Interoperation with independent LHA tools from Debian: `lhasa` (an
// extractor) reads what we write; `jlha` (an archiver) writes what we read.
#include <gtest/gtest.h>

#include <filesystem>

#include "archive/complha.h"
#include "lha_support.h"

namespace {

using TFiles = std::vector<std::pair<std::string, std::string>>;

// The sizes sit on either side of 8192, next to an empty file, a one-byte file, 70000 identical
// bytes and random bytes that do not compress. The nested entry uses a backslash separator, as
// names are stored in the archive.
TFiles SampleFiles() {
  return {
      {"EMPTY.TXT", ""},
      {"ONE.TXT", "x"},
      {"A8191.TXT", lhatest::SampleText(8191, 2)},
      {"A8192.TXT", lhatest::SampleText(8192, 3)},
      {"A8193.TXT", lhatest::SampleText(8193, 4)},
      {"SAME.BIN", std::string(70000, 'e')},
      {"TEXT.TXT", lhatest::SampleText(300 * 1024, 5)},
      {"RANDOM.BIN", lhatest::RandomBytes(300 * 1024, 6)},
      {"SUB\\NESTED.TXT", lhatest::SampleText(20000, 8)},
  };
}

// Turns stored backslash separators into slashes. The result serves both as a path on disk and as
// the name the tools print.
std::string OnDisk(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// lhasa shows and extracts all-capital names of DOS-style archives in lower case.
std::string Lower(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

}  // namespace

// Covers both header levels with both methods. lhasa tests, lists and extracts each archive, and
// every name and byte is checked against SampleFiles.
TEST(LhaInterop, LhasaListsTestsAndExtractsOurArchives) {
  if (!lhatest::HaveTool("lhasa")) GTEST_SKIP() << "lhasa is not installed";
  const TFiles files = SampleFiles();
  for (TCompLHAArchiveType level : {caLHARC, caLHA}) {
    for (TCompLHAMethod method : {colh1, colh5}) {
      SCOPED_TRACE("level " + std::to_string(level) + " method " + std::to_string(method));
      lhatest::TTempDir dir;
      lhatest::WriteFileBytes(dir.File("ours.lzh"), lhatest::MakeArchive(files, method, level));
      std::string out;
      ASSERT_EQ(lhatest::RunIn(dir.Path(), "lhasa t ours.lzh", &out), 0) << out;
      ASSERT_EQ(lhatest::RunIn(dir.Path(), "lhasa v ours.lzh", &out), 0) << out;
      // `out` now holds the `v` listing, which replaced the `t` output. Both sides are
      // lower-cased, so the check does not depend on how lhasa cases the name.
      for (const auto& f : files)
        EXPECT_NE(Lower(out).find(Lower(OnDisk(f.first))), std::string::npos) << f.first;
      EXPECT_NE(out.find(method == colh1 ? "-lh1-" : "-lh5-"), std::string::npos);
      std::filesystem::create_directory(dir.File("x"));
      // lhasa runs inside the empty folder x and is given a relative path to the archive, so the
      // extracted files land in x and nowhere else.
      ASSERT_EQ(lhatest::RunIn(dir.File("x"), "lhasa xf ../ours.lzh", &out), 0) << out;
      for (const auto& f : files)
        EXPECT_TRUE(lhatest::ReadFileBytes(dir.File("x/" + Lower(OnDisk(f.first)))) == f.second)
            << f.first;
    }
  }
}

namespace {

// Writes `files` to `dir` and archives them there with jlha.
std::string JlhaArchive(const lhatest::TTempDir& dir, const TFiles& files, const std::string& cmd) {
  // Each name is wrapped in single quotes so the shell passes it as one argument. A non-zero exit
  // status is only recorded, and reading made.lzh afterwards throws if jlha wrote nothing.
  std::string names;
  for (const auto& f : files) {
    lhatest::WriteFileBytes(dir.File(OnDisk(f.first)), f.second);
    names += " '" + OnDisk(f.first) + "'";
  }
  std::string out;
  int rc = lhatest::RunIn(dir.Path(), "jlha " + cmd + " made.lzh" + names, &out);
  EXPECT_EQ(rc, 0) << out;
  return lhatest::ReadFileBytes(dir.File("made.lzh"));
}

// Entries must come back in the same order as `files`. Slashes in read names become backslashes
// again so they compare with the stored form; matching data and matching CRCs are checked
// separately.
void ExpectSameFiles(const std::vector<lhatest::TReadEntry>& entries, const TFiles& files) {
  ASSERT_EQ(entries.size(), files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    std::string name = entries[i].Name;
    for (char& c : name)
      if (c == '/') c = '\\';
    EXPECT_EQ(AnsiString(name), files[i].first);
    EXPECT_TRUE(entries[i].Data == files[i].second);
    EXPECT_EQ(entries[i].ComputedCrc, entries[i].StoredCrc);
  }
}

}  // namespace

TEST(LhaInterop, WeExtractJlhaLevel0Archives) {
  if (!lhatest::HaveTool("jlha")) GTEST_SKIP() << "jlha is not installed";
  TFiles files = SampleFiles();
  for (const char* cmd : {"c0q", "c0zq"}) {  // -lh5- and stored
    SCOPED_TRACE(cmd);
    lhatest::TTempDir dir;
    const std::string bytes = JlhaArchive(dir, files, cmd);
    ExpectSameFiles(lhatest::ReadArchive(bytes), files);
  }
}

TEST(LhaInterop, WeExtractJlhaLevel1Archives) {
  // jlha writes the generic OS id 0 and a header-CRC extended header at level 1.
  if (!lhatest::HaveTool("jlha")) GTEST_SKIP() << "jlha is not installed";
  const TFiles files = SampleFiles();
  for (const char* cmd : {"c1q", "c1zq"}) {  // -lh5- and stored
    SCOPED_TRACE(cmd);
    lhatest::TTempDir dir;
    ExpectSameFiles(lhatest::ReadArchive(JlhaArchive(dir, files, cmd)), files);
  }
}
