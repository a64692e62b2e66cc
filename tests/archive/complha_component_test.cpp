// The archive component on real files: building, rebuilding, expanding and
// verifying archives, and what it refuses to do to files it was not asked to
// touch (hostile names, aborted or corrupt entries).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "archive/complha_component.h"
#include "lha_support.h"

namespace fs = std::filesystem;

namespace {

using lhatest::ReadFileBytes;
using lhatest::WriteFileBytes;

// Fixture giving each test a fresh component with directory creation on and a temporary archive
// folder inside its own scratch folder, so every test can look at what a run leaves behind.
class CompLHATest : public ::testing::Test {
 protected:
  void SetUp() override {
    lha_ = std::make_unique<TCompLHA>(nullptr);
    // Rebuilt archives pass through this folder, and several tests list it afterwards expecting it
    // empty, so it is created here before any Compress runs.
    lha_->SetTempArchivePath(dir_.File("tmp"));
    lha_->MakeDirectories = true;
    fs::create_directories(dir_.File("tmp"));
  }
  // Names of the files left in a folder (temporary files show up here).
  std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    // Paths are made relative to the folder and use the platform separator, so a nested file reads
    // as "target/SAFE/OK.TXT"; sorting makes the result independent of directory iteration order.
    for (const auto& e : fs::recursive_directory_iterator(folder))
      names.push_back(fs::relative(e.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Entries() {
    // Rescanning on each call makes the list reflect the archive file as it is now; names come
    // back in archive order, which the tests compare exactly.
    lha_->Scan();
    std::vector<std::string> names;
    for (Integer i = 0; i < lha_->FileList().Count(); ++i) names.push_back(lha_->FileList()[i]);
    return names;
  }

  // Declared before lha_, so the component is destroyed first and dir_ is still alive while that
  // happens.
  lhatest::TTempDir dir_;
  std::unique_ptr<TCompLHA> lha_;
};

}  // namespace

// Runs every pairing of the two header levels with the three methods, six rounds, each building a
// fresh archive and expanding it into a fresh folder.
TEST_F(CompLHATest, CompressAndExpandRoundTripEveryMethodAndLevel) {
  const std::string text = lhatest::SampleText(40000, 7);
  const std::string noise = lhatest::RandomBytes(9000, 8);
  WriteFileBytes(dir_.File("src/JOURNAL.FF2"), text);
  WriteFileBytes(dir_.File("src/sub/PAGES.FF2"), noise);
  // An empty file in a two-deep subfolder covers a zero-length entry and folder creation on
  // expansion.
  WriteFileBytes(dir_.File("src/sub/Deeper/EMPTY.FF2"), "");
  // Does not match *.FF2, which is why exactly three files are expected to be processed.
  WriteFileBytes(dir_.File("src/notes.txt"), "not selected");
  for (TCompLHAArchiveType level : {caLHARC, caLHA}) {
    for (TCompLHAMethod method : {colh0, colh1, colh5}) {
      SCOPED_TRACE("level " + std::to_string(level) + " method " + std::to_string(method));
      const std::string arc = dir_.File("out/backup.lzh");
      // Both folders are wiped so each round writes a new archive instead of rebuilding the
      // previous round's, and expands into an empty target.
      fs::remove_all(dir_.File("out"));
      fs::remove_all(dir_.File("x"));
      lha_->ArchiveName = arc;
      lha_->ArchiveType = level;
      lha_->CompressionMethod = method;
      lha_->StorePath = true;
      lha_->MakeDirectories = true;
      lha_->SetTargetPath(dir_.File("src"));
      lha_->FilesToProcess().Clear();
      // The "/S" suffix makes the mask search subfolders too; without it only JOURNAL.FF2 would be
      // stored.
      lha_->FilesToProcess().Add(dir_.File("src") + "\\*.FF2/S");
      lha_->Compress();
      // Subfolders first, depth first, then the folder's own later matches.
      const std::vector<std::string> stored = {"JOURNAL.FF2", "SUB\\DEEPER\\EMPTY.FF2",
                                               "SUB\\PAGES.FF2"};
      std::vector<std::string> expected = stored;
      // Level caLHARC stores names upper-cased, while caLHA keeps the spelling found on disk.
      if (level == caLHA) expected = {"JOURNAL.FF2", "sub\\Deeper\\EMPTY.FF2", "sub\\PAGES.FF2"};
      EXPECT_EQ(Entries(), expected);
      EXPECT_EQ(lha_->FilesProcessed().Count(), 3);

      lha_->SetTargetPath(dir_.File("x"));
      lha_->FilesToProcess().Clear();
      // With an empty selection Expand takes every entry, and the expected count of 3 shows it.
      lha_->Expand();
      EXPECT_EQ(lha_->FilesToProcess().Count(), 0);
      EXPECT_EQ(lha_->FilesProcessed().Count(), 3);
      // The folder names created on disk follow the case stored in the archive, so the paths
      // checked differ by level.
      const std::string sub = level == caLHA ? "sub" : "SUB";
      EXPECT_TRUE(ReadFileBytes(dir_.File("x/JOURNAL.FF2")) == text);
      EXPECT_TRUE(ReadFileBytes(dir_.File("x/" + sub + "/PAGES.FF2")) == noise);
      EXPECT_EQ(ReadFileBytes(dir_.File("x/" + sub + (level == caLHA ? "/Deeper" : "/DEEPER") +
                                        "/EMPTY.FF2")),
                "");
      EXPECT_NO_THROW(lha_->Verify());
      // A leftover work file from any of the six rounds would appear here.
      EXPECT_EQ(Listing(dir_.File("tmp")), std::vector<std::string>{});
    }
  }
}

TEST_F(CompLHATest, ExpandedFilesKeepTimeAndOurArchivesReadInLhasa) {
  WriteFileBytes(dir_.File("a/DAY.TXT"), lhatest::SampleText(5000, 3));
  lha_->ArchiveName = dir_.File("t.lzh");
  lha_->CompressionMethod = colh5;
  lha_->ArchiveType = caLHA;
  lha_->FilesToProcess().Add(dir_.File("a/DAY.TXT"));
  lha_->Compress();
  lha_->SetTargetPath(dir_.File("x"));
  lha_->Expand();
  // The expanded file carries the time stored in the entry, which came from the source file, so
  // both report the same age.
  EXPECT_EQ(FileAge(dir_.File("x/DAY.TXT")), FileAge(dir_.File("a/DAY.TXT")));
  // A new file gets the usual permissions, a replaced one keeps its own.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(dir_.File("x/DAY.TXT")).permissions()), 0666 & ~mask);
  // Narrowing to owner read and write before a second expansion checks that replacing a file keeps
  // its permissions instead of resetting them.
  fs::permissions(dir_.File("x/DAY.TXT"), fs::perms::owner_read | fs::perms::owner_write);
  lha_->Expand();
  EXPECT_EQ(fs::status(dir_.File("x/DAY.TXT")).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The checks above still count when the external tool is missing; only the interoperability
  // check is skipped.
  if (!lhatest::HaveTool("lhasa")) GTEST_SKIP() << "lhasa is not installed";
  std::string out;
  // Runs lhasa's test command on the archive inside the scratch folder; its output is shown if the
  // exit code is not 0.
  EXPECT_EQ(lhatest::RunIn(dir_.Path(), "lhasa t t.lzh", &out), 0) << out;
}

TEST_F(CompLHATest, RebuildPutsNewEntriesFirstAndKeepsUnreplacedOldOnes) {
  for (const char* n : {"A.TXT", "B.TXT", "C.TXT"}) WriteFileBytes(dir_.File(std::string("s/") + n), n);
  lha_->ArchiveName = dir_.File("r.lzh");
  lha_->FilesToProcess().SetText(dir_.File("s/A.TXT") + "\n" + dir_.File("s/B.TXT") + "\n" +
                                 dir_.File("s/C.TXT"));
  // First archive holds A, B and C in the listed order.
  lha_->Compress();
  WriteFileBytes(dir_.File("s/B.TXT"), "new B");
  WriteFileBytes(dir_.File("s/D.TXT"), "D");
  lha_->FilesToProcess().SetText(dir_.File("s/D.TXT") + "\n" + dir_.File("s/B.TXT"));
  // Without AllowDuplicates this rebuilds the archive: the named files come first in the order
  // given, followed by the old entries not replaced, so the old B is dropped and A, C keep their
  // relative order.
  lha_->Compress();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"D.TXT", "B.TXT", "A.TXT", "C.TXT"}));
  lha_->SetTargetPath(dir_.File("x"));
  lha_->FilesToProcess().Clear();
  lha_->Expand();
  // The rebuilt B carries the new content, and the untouched C keeps its original bytes.
  EXPECT_EQ(ReadFileBytes(dir_.File("x/B.TXT")), "new B");
  EXPECT_EQ(ReadFileBytes(dir_.File("x/C.TXT")), "C.TXT");
  // The work file went through the temporary folder and is gone.
  EXPECT_EQ(Listing(dir_.File("tmp")), std::vector<std::string>{});

  // Appending keeps everything and adds behind.
  lha_->AllowDuplicates = true;
  lha_->FilesToProcess().SetText(dir_.File("s/A.TXT"));
  // With AllowDuplicates on, the archive is not rebuilt and the new A entry is added after all
  // five existing ones, so A.TXT appears twice.
  lha_->Compress();
  EXPECT_EQ(Entries(), (std::vector<std::string>{"D.TXT", "B.TXT", "A.TXT", "C.TXT", "A.TXT"}));
}

TEST_F(CompLHATest, SkippedFilesAreReportedAfterTheRestIsDone) {
  WriteFileBytes(dir_.File("s/GOOD.TXT"), "good");
  WriteFileBytes(dir_.File("s/LOCKED.TXT"), "locked");
  // Removing all permissions makes the file unreadable for ordinary users only.
  fs::permissions(dir_.File("s/LOCKED.TXT"), fs::perms::none);
  // A privileged user reads the file anyway.
  std::FILE* probe = std::fopen(dir_.File("s/LOCKED.TXT").c_str(), "rb");
  // If the file opens anyway, the process has privileges that bypass permissions, and the expected
  // counts below change by one.
  const bool canReadAnyway = probe != nullptr;
  if (probe) std::fclose(probe);
  lha_->ArchiveName = dir_.File("k.lzh");
  lha_->FilesToProcess().SetText(dir_.File("s/MISSING.TXT") + "\n" + dir_.File("s/LOCKED.TXT") +
                                 "\n" + dir_.File("s/GOOD.TXT"));
  // The missing and unreadable files do not stop the run; the skip exception is raised only after
  // GOOD.TXT has been stored.
  EXPECT_THROW(lha_->Compress(), ECompLHAFilesSkipped);
  // MISSING is always skipped; LOCKED is skipped only when it really could not be read, giving 2
  // or 1.
  EXPECT_EQ(lha_->SkippedFiles().Count(), canReadAnyway ? 1 : 2);
  EXPECT_EQ(Entries().back(), "GOOD.TXT");
  // After the run the list holds only what was archived: GOOD alone, or LOCKED and GOOD when the
  // file was readable.
  EXPECT_EQ(lha_->FilesToProcess().Count(), canReadAnyway ? 2 : 1);

  // A folder named as a file is left out too, and the archive never takes itself in.
  lha_->FilesToProcess().SetText(dir_.File("s") + "\n" + dir_.File("s/GOOD.TXT"));
  EXPECT_THROW(lha_->Compress(), ECompLHAFilesSkipped);
  EXPECT_EQ(lha_->SkippedFiles().Count(), 1);
  // The archive's own file, named in another case, is refused with a write error rather than
  // recorded as a skip.
  lha_->FilesToProcess().SetText(dir_.File("K.LZH"));
  EXPECT_THROW(lha_->Compress(), EWriteError);

  // With this flag an unreadable file raises the open error at once instead of being collected as
  // skipped.
  lha_->ExceptionOnFileError = true;
  lha_->FilesToProcess().SetText(dir_.File("s/LOCKED.TXT"));
  if (!canReadAnyway) {
    EXPECT_THROW(lha_->Compress(), EFOpenError);
  }
  // Gives the owner access back before the scratch folder is removed.
  fs::permissions(dir_.File("s/LOCKED.TXT"), fs::perms::owner_all);
}

TEST_F(CompLHATest, HostileEntryNamesWriteNothingOutsideTheTarget) {
  // Parent references, rooted paths, drive letters with and without a slash, and '..' after a real
  // folder, each in both separator styles.
  const std::vector<std::string> names = {"..\\ESCAPE1.TXT", "\\ESCAPE2.TXT", "C:\\ESCAPE3.TXT",
                                          "C:ESCAPE4.TXT",   "/ESCAPE5.TXT", "A\\..\\..\\ESCAPE6.TXT",
                                          "A/../../ESCAPE7.TXT"};
  std::vector<std::pair<std::string, std::string>> files;
  for (const std::string& n : names) files.push_back({n, "evil"});
  files.push_back({"SAFE\\OK.TXT", "fine"});
  for (TCompLHAArchiveType level : {caLHARC, caLHA}) {
    SCOPED_TRACE(level);
    fs::remove_all(dir_.File("deep"));
    // MakeArchive writes the names exactly as given, so the component meets them only while
    // expanding.
    WriteFileBytes(dir_.File("h.lzh"), lhatest::MakeArchive(files, colh5, level));
    lha_->ArchiveName = dir_.File("h.lzh");
    // The target sits two levels under "deep": a name escaping by one or two '..' would land
    // inside "deep" or the scratch folder, and the listing of "deep" would show it.
    lha_->SetTargetPath(dir_.File("deep/target"));
    lha_->MakeDirectories = true;
    lha_->FilesToProcess().Clear();
    // The safe entry is still written; the skip exception follows after the loop ends.
    EXPECT_THROW(lha_->Expand(), ECompLHAFilesSkipped);
    // All seven hostile names are skipped, none silently dropped.
    EXPECT_EQ(lha_->SkippedFiles().Count(), static_cast<Integer>(names.size()));
    EXPECT_EQ(Listing(dir_.File("deep")),
              (std::vector<std::string>{"target", "target/SAFE", "target/SAFE/OK.TXT"}));
    // Rooted names must not reach the file system root either.
    EXPECT_FALSE(fs::exists("/ESCAPE2.TXT"));
    EXPECT_FALSE(fs::exists("/ESCAPE5.TXT"));
  }
}

// A folder inside the target that is a symbolic link is never written
// through, whatever case the entry spells it in; the rest is expanded.
TEST_F(CompLHATest, SymbolicLinkInsideTheTargetIsNotWrittenThrough) {
  // With StorePath on and the target at src, this is stored with its LINK folder.
  WriteFileBytes(dir_.File("src/LINK/EVIL.TXT"), "evil");
  WriteFileBytes(dir_.File("src/SAFE.TXT"), "fine");
  lha_->ArchiveName = dir_.File("l.lzh");
  lha_->StorePath = true;
  lha_->SetTargetPath(dir_.File("src"));
  lha_->FilesToProcess().Add(dir_.File("src/LINK/EVIL.TXT"));
  lha_->FilesToProcess().Add(dir_.File("src/SAFE.TXT"));
  lha_->Compress();
  fs::create_directories(dir_.File("target"));
  fs::create_directories(dir_.File("outside"));
  // A lower-case "Link" symlink pointing outside the target; the entry's LINK folder meets it only
  // through a case-insensitive match.
  fs::create_directory_symlink("../outside", dir_.File("target/Link"));
  lha_->SetTargetPath(dir_.File("target"));
  lha_->FilesToProcess().Clear();
  try {
    lha_->Expand();
    ADD_FAILURE() << "expanded through the link";
  } catch (const ECompLHAFilesSkipped& e) {
    // The skip is reported with a reason naming the symbolic link.
    EXPECT_NE(e.Message().find("symbolic link"), std::string::npos) << e.Message();
  }
  EXPECT_TRUE(fs::is_empty(dir_.File("outside")));
  EXPECT_EQ(ReadFileBytes(dir_.File("target/SAFE.TXT")), "fine");
}

// Names are UTF-8 on the file system and Windows-1252 in the archive:
// level 0 upper-cases whole letters, both levels give the same names back,
// and a name the code page cannot hold is refused by name.
TEST_F(CompLHATest, NamesCrossTheArchiveCodePageAtTheFileSystem) {
  WriteFileBytes(dir_.File("src/\u20ACuro.txt"), "euro");
  WriteFileBytes(dir_.File("src/\u00C4rger.txt"), "anger");
  // This name has no form in the archive code page, so Compress must refuse it while still storing
  // the other two.
  WriteFileBytes(dir_.File("src/\u65E5\u672C.txt"), "japan");
  struct Case {
    TCompLHAArchiveType level;
    std::vector<std::string> stored, expanded;
  };
  const Case cases[] = {
      {caLHARC, {"\x80URO.TXT", "\xC4RGER.TXT"}, {"\u00C4RGER.TXT", "\u20ACURO.TXT"}},
      {caLHA, {"\x80uro.txt", "\xC4rger.txt"}, {"\u00C4rger.txt", "\u20ACuro.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    fs::remove_all(dir_.File("out"));
    // The archive is removed so the second level builds a new one instead of rebuilding the first
    // level's.
    fs::remove(dir_.File("n.lzh"));
    lha_->ArchiveName = dir_.File("n.lzh");
    lha_->ArchiveType = c.level;
    lha_->FilesToProcess().Clear();
    for (const char* f : {"src/\u20ACuro.txt", "src/\u00C4rger.txt", "src/\u65E5\u672C.txt"})
      lha_->FilesToProcess().Add(dir_.File(f));
    try {
      lha_->Compress();
      ADD_FAILURE() << "a name outside the code page was archived";
    } catch (const ECompLHAFilesSkipped& e) {
      // The refused name appears in the exception text in its UTF-8 form.
      EXPECT_NE(e.Message().find("\u65E5\u672C.txt"), std::string::npos) << e.Message();
    }
    EXPECT_EQ(Entries(), c.stored);
    lha_->SetTargetPath(dir_.File("out"));
    lha_->FilesToProcess().Clear();
    lha_->Expand();
    EXPECT_EQ(Listing(dir_.File("out")), c.expanded);
  }
}

TEST_F(CompLHATest, AbortOrBadDataLeavesTheTargetFileUntouched) {
  // Large enough that expansion reports progress between 0 and 100, which the abort case depends
  // on.
  const std::string big = lhatest::SampleText(200000, 9);
  WriteFileBytes(dir_.File("s/BIG.TXT"), big);
  lha_->ArchiveName = dir_.File("b.lzh");
  lha_->CompressionMethod = colh5;
  lha_->FilesToProcess().Add(dir_.File("s/BIG.TXT"));
  lha_->Compress();
  // Each case starts from a copy of these bytes, so the corruption of one case never reaches the
  // next.
  const std::string good = ReadFileBytes(dir_.File("b.lzh"));

  struct Case {
    const char* name;
    std::function<void(TCompLHA&, std::string& archive)> setup;
    bool raises;  // false: the loop ends quietly
  };
  const std::vector<Case> cases = {
      {"abort mid-way",
       [](TCompLHA& c, std::string&) {
         // Setting Aborted from the progress callback halts the run partway through writing
         // BIG.TXT.
         c.OnShowProgress = [&c](Integer& pct) {
           if (pct > 0 && pct < 100) c.Aborted = true;
         };
       },
       false},
      {"cancel at the start",
       [](TCompLHA& c, std::string&) { c.OnShowProgress = [](Integer& pct) { pct = -1; }; }, false},
      {"bad CRC",
       [](TCompLHA&, std::string& a) {
         // The CRC field of a level-0 header with an 7-byte name sits at 22 + 7.
         a[29] = static_cast<char>(a[29] ^ 0x55);
         Byte sum = 0;
         // Re-computes the header checksum as the byte sum of offsets 2 to 2 + header size - 1, so
         // the header still reads fine and only the data CRC check fails.
         for (int i = 2; i < 2 + static_cast<Byte>(a[0]); ++i) sum = static_cast<Byte>(sum + static_cast<Byte>(a[i]));
         a[1] = static_cast<char>(sum);
       },
       true},
      {"corrupt data",
       [](TCompLHA&, std::string& a) {
         // Flips bytes from offset 40, past this entry's 31-byte header, so the header reads
         // correctly and the decoder gets damaged data.
         for (std::size_t i = 40; i < 400; ++i) a[i] = static_cast<char>(a[i] ^ 0xA5);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = good;
    // Cleared each round because only the abort cases install a callback, and one would otherwise
    // stay on for the later cases.
    lha_->OnShowProgress = nullptr;
    c.setup(*lha_, archive);
    WriteFileBytes(dir_.File("b.lzh"), archive);
    // An existing file at the output path, which every case must leave as it is.
    WriteFileBytes(dir_.File("x/BIG.TXT"), "the live copy");
    lha_->SetTargetPath(dir_.File("x"));
    lha_->FilesToProcess().Clear();
    if (c.raises)
      EXPECT_THROW(lha_->Expand(), ECompLHA);
    else
      EXPECT_NO_THROW(lha_->Expand());
    EXPECT_EQ(ReadFileBytes(dir_.File("x/BIG.TXT")), "the live copy");
    // No partial output or work file may be left beside the untouched file.
    EXPECT_EQ(Listing(dir_.File("x")), std::vector<std::string>{"BIG.TXT"});
  }
}

TEST_F(CompLHATest, ExpandReplacesAnExistingFileOfAnotherCaseInPlace) {
  WriteFileBytes(dir_.File("s/DATA/JOURNAL.FF2"), "new");
  lha_->ArchiveName = dir_.File("c.lzh");
  lha_->StorePath = true;
  lha_->SetTargetPath(dir_.File("s"));
  lha_->FilesToProcess().Add(dir_.File("s/DATA/JOURNAL.FF2"));
  lha_->Compress();
  // The same file already exists in the target, spelled entirely in lower case.
  WriteFileBytes(dir_.File("x/data/journal.ff2"), "old");
  lha_->SetTargetPath(dir_.File("x"));
  lha_->FilesToProcess().Clear();
  lha_->Expand();
  // The archive's upper-case name is written into the existing lower-case file and folder; no
  // second spelling is created.
  EXPECT_EQ(Listing(dir_.File("x")), (std::vector<std::string>{"data", "data/journal.ff2"}));
  EXPECT_EQ(ReadFileBytes(dir_.File("x/data/journal.ff2")), "new");
}

TEST_F(CompLHATest, SelectionEventsAndPasswords) {
  for (const char* n : {"A.FF2", "B.FF2", "C.TXT"}) WriteFileBytes(dir_.File(std::string("s/") + n), n);
  lha_->ArchiveName = dir_.File("e.lzh");
  // The password is applied to entries as they are compressed.
  lha_->Password = "secret";
  lha_->FilesToProcess().Add(dir_.File("s/*.*"));
  std::vector<std::string> seen;
  lha_->OnCheckFile = [&](const std::string&, std::string& name, Integer, TCompLHAProcessMode m) {
    // Clearing the name skips that file; B.FF2 is never stored.
    if (m == cmLHACompress && name == "B.FF2") name.clear();  // skip one
  };
  lha_->OnAfterProcessed = [&](const std::string&, const std::string& n, Integer, TCompLHAProcessMode) {
    seen.push_back(n);
  };
  lha_->Compress();
  EXPECT_EQ(seen, (std::vector<std::string>{"A.FF2", "C.TXT"}));

  lha_->SetTargetPath(dir_.File("x"));
  // The mask matches regardless of case; with B not stored, only A.FF2 qualifies.
  lha_->FilesToProcess().SetText("*.ff2");
  lha_->Password.clear();
  // Expanding an encrypted entry with no password raises the encrypted-entry exception, and the
  // wrong password raises the same one.
  EXPECT_THROW(lha_->Expand(), EcompLHAEncrypted);
  lha_->Password = "wrong";
  // The selection is set again before each attempt.
  lha_->FilesToProcess().SetText("*.ff2");
  EXPECT_THROW(lha_->Expand(), EcompLHAEncrypted);
  lha_->Password = "secret";
  lha_->FilesToProcess().SetText("*.ff2");
  lha_->Expand();
  ASSERT_EQ(lha_->FilesToProcess().Count(), 1);
  // After expansion the list holds the full output path of the one file written.
  EXPECT_EQ(lha_->FilesToProcess()[0], dir_.File("x/A.FF2"));
  EXPECT_FALSE(fs::exists(dir_.File("x/C.TXT")));

  // "*" from the event stops the loop without an error.
  lha_->FilesToProcess().Clear();
  lha_->OnCheckFile = [](const std::string&, std::string& name, Integer, TCompLHAProcessMode) {
    // Returning "*" on the first entry stops the whole run, even though the cleared selection
    // would otherwise take every entry.
    name = "*";
  };
  fs::remove_all(dir_.File("x"));
  lha_->Expand();
  // C.TXT is not written, which shows the run stopped instead of continuing.
  EXPECT_FALSE(fs::exists(dir_.File("x/C.TXT")));
}

TEST(LhaMaskMatch, FollowsTheComponentsRule) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // Matching ignores case; a mask without a dot matches any extension of that name, and "*."
  // matches a name with none. A leading "*" followed by more characters does not match
  // "journal.ff2", yet the same string matches a name spelled with that literal star.
  const Case cases[] = {
      {"JOURNAL.FF2", "*.ff2", true},   {"journal.ff2", "*.*", true},
      {"journal", "*.*", true},         {"journal.ff2", "journal", true},
      {"journal.ff2", "jour*.f*", true}, {"journal.ff2", "j?urnal.ff2", true},
      {"journal.ff2", "jou.ff2", false}, {"journal.ff2", "*urnal.ff2", false},
      {"*urnal.ff2", "*urnal.ff2", true}, {"journal.txt", "*.ff2", false},
      {"journal", "*.", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LhaMaskMatch(c.name, c.mask), c.match) << c.name << " / " << c.mask;
}

TEST(CompLHANames, StoredAndOutputNames) {
  TCompLHA lha(nullptr);
  // The target is stored with a trailing backslash appended, even on a forward-slash path.
  lha.SetTargetPath("/home/u/data");
  EXPECT_EQ(lha.TargetPath(), "/home/u/data\\");
  // Without StorePath only the file name is kept, upper-cased for the default level.
  EXPECT_EQ(lha.StoredName("/home/u/data/sub/x.ff2"), "X.FF2");
  lha.StorePath = true;
  // With StorePath the part below the target is kept; the leading folders are compared ignoring
  // case, so "/HOME" still counts as inside "/home".
  EXPECT_EQ(lha.StoredName("/HOME/u/data/sub/x.ff2"), "SUB\\X.FF2");
  // A file outside the target keeps its whole path without the leading slash.
  EXPECT_EQ(lha.StoredName("/elsewhere/x.ff2"), "ELSEWHERE\\X.FF2");
  lha.ArchiveType = caLHA;
  // Level caLHA drops the drive and keeps the original case.
  EXPECT_EQ(lha.StoredName("C:\\data\\x.ff2"), "data\\x.ff2");
  // Backslashes become '/', and the target's trailing separator is not doubled.
  EXPECT_EQ(TCompLHA::SafeOutputPath("SUB\\X.FF2", "/t\\"), "/t/SUB/X.FF2");
  EXPECT_EQ(TCompLHA::SafeOutputPath(".\\X", "/t"), "/t/X");
  // Any '..' part gives an empty result, which callers treat as a refused name.
  EXPECT_EQ(TCompLHA::SafeOutputPath("..\\X", "/t"), "");
}

TEST_F(CompLHATest, OlderFormatArchivesExpandButAreNeverAltered) {
  // Builds an older-format entry by hand: a 25-byte fixed part with byte 0 the name length, both
  // size fields the data length, the method at 16 and the 16-bit check value at 17 and 18, then
  // name and data.
  auto entry = [](const std::string& name, const std::string& data, int method, Word check) {
    std::string r(25, '\0');
    r[0] = static_cast<char>(name.size());
    r[2] = 0x4A; r[3] = 0x6B; r[4] = 0x21; r[5] = 0x5A;
    r[6] = 0x01;  // read-only
    r[8] = static_cast<char>(data.size());
    r[12] = static_cast<char>(data.size());
    r[16] = static_cast<char>(method);
    r[17] = static_cast<char>(check & 0xFF);
    r[18] = static_cast<char>(check >> 8);
    return r + name + data;
  };
  std::string header = "SPIS" + lhatest::Bytes({0x1A}) + std::string(16, '\0');
  // Byte 12 is the archive type; 1 is the multi-file kind the reader requires.
  header[12] = 1;
  // The stored entry's check value is wrong but never tested; the run-length one is.
  const std::string rle = lhatest::Bytes({'A', 0x94, 3, 'B'});
  const std::string good = header + entry("A.TXT", "stored", 0, 0xDEAD) +
                           entry("R.TXT", rle, 1, 'A' * 3 + 'B');
  WriteFileBytes(dir_.File("old.arc"), good);
  lha_->ArchiveName = dir_.File("old.arc");
  lha_->SetTargetPath(dir_.File("x"));
  lha_->Expand();
  EXPECT_EQ(ReadFileBytes(dir_.File("x/A.TXT")), "stored");
  EXPECT_EQ(ReadFileBytes(dir_.File("x/R.TXT")), "AAAB");
  // The read-only attribute set at byte 6 leaves the expanded file without owner write permission.
  EXPECT_EQ(fs::status(dir_.File("x/R.TXT")).permissions() & fs::perms::owner_write, fs::perms::none);

  // A check value of 1 against the decoded sum of 261 makes the expansion fail with a bad CRC.
  WriteFileBytes(dir_.File("old.arc"), header + entry("R.TXT", rle, 1, 1));
  fs::remove_all(dir_.File("x"));
  EXPECT_THROW(lha_->Expand(), ECompLHABadCRC);

  WriteFileBytes(dir_.File("s/NEW.TXT"), "new");
  lha_->FilesToProcess().SetText(dir_.File("s/NEW.TXT"));
  // Appending and rebuilding are both refused for an archive in the older format.
  for (bool append : {true, false}) {
    SCOPED_TRACE(append);
    WriteFileBytes(dir_.File("old.arc"), good);
    lha_->AllowDuplicates = append;
    EXPECT_THROW(lha_->Compress(), ECompLHAInvalidHeader);
    // The refusal leaves the archive byte for byte as it was.
    EXPECT_TRUE(ReadFileBytes(dir_.File("old.arc")) == good);
    // Set again so the second round has the same file to offer.
    lha_->FilesToProcess().SetText(dir_.File("s/NEW.TXT"));
  }
  EXPECT_EQ(Listing(dir_.File("tmp")), std::vector<std::string>{});
}
