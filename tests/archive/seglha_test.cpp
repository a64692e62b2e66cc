// Segmented archives: the segment files' layout, a backup spread over several
// segments and restored, the prompts between segments, and sets that are
// damaged or presented in the wrong order.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "archive/seglha.h"
#include "lha_support.h"

namespace fs = std::filesystem;
using lhatest::ReadFileBytes;
using lhatest::WriteFileBytes;

namespace {

// Reads 4 bytes at `at` as a little-endian unsigned value; for example, bytes 00 20 00 00 give
// 8192. The top byte is widened to Cardinal before its 24-bit shift.
Cardinal U32(const std::string& s, std::size_t at) {
  return static_cast<Byte>(s[at]) | (static_cast<Byte>(s[at + 1]) << 8) |
         (static_cast<Byte>(s[at + 2]) << 16) | (static_cast<Cardinal>(static_cast<Byte>(s[at + 3])) << 24);
}

// A segment component whose warning boxes are answered from a script.
class TScriptedSegLHA : public TSegLHA {
 public:
  using TSegLHA::TSegLHA;
  // Each warning text, in the order the component raised it.
  std::vector<std::string> Warnings;
  std::vector<bool> Answers;  // OK (true) or Cancel; Cancel once they run out

 protected:
  // Records the text, then takes the next scripted answer from the front of the list. An empty
  // list answers Cancel.
  bool WarningBox(const std::string& text) override {
    Warnings.push_back(text);
    if (Answers.empty()) return false;
    bool a = Answers.front();
    Answers.erase(Answers.begin());
    return a;
  }
  // The built-in prompt always answers Cancel.
  bool PromptBox(const std::string&, const std::string&, std::string&) override { return false; }
};

class SegLHATest : public ::testing::Test {
 protected:
  // Every segment goes to the media folder, because the prompt callback only records "name#number"
  // and leaves the folder unchanged. Temporary files go to tmp, which the tests check is empty
  // afterwards.
  void SetUp() override {
    fs::create_directories(dir_.File("tmp"));
    fs::create_directories(dir_.File("media"));
    seg_ = std::make_unique<TScriptedSegLHA>(nullptr);
    seg_->SetTempArchivePath(dir_.File("tmp"));
    seg_->SetSegBaseName("jrbackup");
    seg_->SetSegDir(dir_.File("media"));
    seg_->MakeDirectories = true;
    seg_->CompressionMethod = colh5;
    seg_->OnSegPrompt = [this](std::string&, const std::string& name, Word n) {
      prompts_.push_back(name + "#" + std::to_string(n));
    };
  }
  // The file list is cleared first, so each backup holds only the given files.
  void Backup(const std::vector<std::string>& files) {
    seg_->FilesToProcess().Clear();
    for (const std::string& f : files) seg_->FilesToProcess().Add(f);
    seg_->Compress();
  }
  // Names are sorted as text, which matches segment order while the numbers have three digits.
  std::vector<std::string> Segments() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.File("media")))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool TempEmpty() { return fs::is_empty(dir_.File("tmp")); }

  lhatest::TTempDir dir_;
  std::unique_ptr<TScriptedSegLHA> seg_;
  std::vector<std::string> prompts_;
};

}  // namespace

// A size below 8192 is raised to 8192. Empty base names and folders fall back to defaults, and
// extensions are cut to three characters. A set extension replaces the number; otherwise the
// number is zero-padded to three digits and grows past that, as in 1000. Drive paths map onto
// MediaFolder in either letter case, keeping any subfolder. Every folder gets a trailing slash.
TEST(SegLHAProperties, SettersApplyTheirRules) {
  TSegLHA seg(nullptr);
  seg.SetSegSize(5000);
  EXPECT_EQ(seg.SegSize(), 8192);
  seg.SetSegSize(1440000);
  EXPECT_EQ(seg.SegSize(), 1440000);
  seg.SetSegBaseName("");
  EXPECT_EQ(seg.SegBaseName(), "SegData");
  seg.SetSegDir("");
  EXPECT_EQ(seg.SegDir(), "a:\\");
  seg.SetSegExt("BAKUP");
  EXPECT_EQ(seg.SegExt(), "BAK");
  EXPECT_EQ(seg.SegmentName(7), "SegData.BAK");
  seg.SetSegExt("");
  EXPECT_EQ(seg.SegmentName(7), "SegData.007");
  EXPECT_EQ(seg.SegmentName(1000), "SegData.1000");
  seg.MediaFolder = "/media/disk";
  EXPECT_EQ(seg.SegmentFolder("A:\\"), "/media/disk/");
  EXPECT_EQ(seg.SegmentFolder("a:\\backup"), "/media/disk/backup/");
  EXPECT_EQ(seg.SegmentFolder("/srv/b"), "/srv/b/");
  EXPECT_EQ(seg.Message(13), "Segment Archive Header invalid");
  EXPECT_EQ(seg.Message(14), "");
}

TEST_F(SegLHATest, SegmentsHaveTheDocumentedLayoutAndHoldAPlainArchive) {
  const std::string data = lhatest::RandomBytes(20 * 1024, 11);
  WriteFileBytes(dir_.File("src/RANDOM.BIN"), data);
  // 5000 is raised to 8192, so 20 KiB of random data needs at least three segments.
  seg_->SetSegSize(5000);
  Backup({dir_.File("src/RANDOM.BIN")});
  const std::vector<std::string> names = Segments();
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(names[0], "jrbackup.001");
  // There is one prompt per segment, including the first.
  EXPECT_EQ(prompts_.size(), names.size());
  EXPECT_EQ(prompts_[1], "jrbackup.002#2");
  EXPECT_TRUE(TempEmpty());

  std::string set;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string seg = ReadFileBytes(dir_.File("media/" + names[i]));
    SCOPED_TRACE(names[i]);
    // Each segment starts with "SSID" and a 16-bit little-endian number counting from 1.
    EXPECT_EQ(seg.substr(0, 4), "SSID");
    EXPECT_EQ(static_cast<Byte>(seg[4]) | (static_cast<Byte>(seg[5]) << 8), static_cast<int>(i + 1));
    // Every segment but the last fills the full 8192 bytes, counting its 6-byte id.
    if (i + 1 < names.size()) {
      EXPECT_EQ(seg.size(), 8192u);
    }
    // Dropping each 6-byte id and joining the rest rebuilds the set stream.
    set += seg.substr(6);
  }
  // The set header is 17 bytes: "SSET", the method byte at 4, and the segment size at 13. "SSCN"
  // and the catalogue size s follow, with the catalogue at 25. Then come "SARC" and the archive
  // size a, with the archive at 33+s. For example, s = 100 puts "SARC" at 125 and the archive at
  // 133.
  EXPECT_EQ(set.substr(0, 4), "SSET");
  EXPECT_EQ(set[4], static_cast<char>(colh5));
  EXPECT_EQ(U32(set, 13), 8192u);
  EXPECT_EQ(set.substr(17, 4), "SSCN");
  const Cardinal s = U32(set, 21);
  EXPECT_EQ(set.substr(25 + s, 4), "SARC");
  const Cardinal a = U32(set, 29 + s);
  // Nothing follows the inner archive.
  EXPECT_EQ(set.size(), 33 + s + a);
  const std::string inner = set.substr(33 + s, a);
  const std::string catalogueArchive = set.substr(25, s);
  auto entries = lhatest::ReadArchive(inner);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Name, "RANDOM.BIN");
  EXPECT_TRUE(entries[0].Data == data);
  // The catalogue: one record of L + 24 bytes pointing at the entry's data.
  auto catalogue = lhatest::ReadArchive(catalogueArchive);
  ASSERT_EQ(catalogue.size(), 1u);
  auto records = DecodeSegCatalogue(catalogue[0].Data, "bad");
  ASSERT_EQ(records.size(), 1u);
  // "RANDOM.BIN" has 10 characters, so the record is 10 + 24 bytes.
  EXPECT_EQ(catalogue[0].Data.size(), 10u + 24u);
  EXPECT_EQ(records[0].Name, "RANDOM.BIN");
  EXPECT_EQ(records[0].Info.OriginalSize, static_cast<Integer>(data.size()));
  // DataPosition and PackedSize select bytes inside the inner archive. For this single entry they
  // equal the PackedSize bytes just before its final byte.
  EXPECT_EQ(inner.substr(static_cast<std::size_t>(records[0].Info.DataPosition),
                         static_cast<std::size_t>(records[0].Info.PackedSize)),
            inner.substr(inner.size() - 1 - static_cast<std::size_t>(records[0].Info.PackedSize),
                         static_cast<std::size_t>(records[0].Info.PackedSize)));

  // Independent tools read the joined inner archive.
  WriteFileBytes(dir_.File("inner.lzh"), inner);
  fs::create_directories(dir_.File("oracle"));
  std::string out;
  if (lhatest::HaveTool("lhasa")) {
    EXPECT_EQ(lhatest::RunIn(dir_.Path(), "lhasa t inner.lzh", &out), 0) << out;
    EXPECT_EQ(lhatest::RunIn(dir_.File("oracle"), "lhasa x ../inner.lzh", &out), 0) << out;
    // lhasa writes the lower-case name, while 7z below keeps the stored case.
    EXPECT_TRUE(ReadFileBytes(dir_.File("oracle/random.bin")) == data);
  }
  // 7z is tried first, then 7zz. The check is skipped when neither is installed.
  const std::string sevenZip = lhatest::HaveTool("7z") ? "7z" : lhatest::HaveTool("7zz") ? "7zz" : "";
  if (!sevenZip.empty()) {
    fs::remove_all(dir_.File("oracle"));
    fs::create_directories(dir_.File("oracle"));
    EXPECT_EQ(lhatest::RunIn(dir_.File("oracle"), sevenZip + " x ../inner.lzh", &out), 0) << out;
    EXPECT_TRUE(ReadFileBytes(dir_.File("oracle/RANDOM.BIN")) == data);
  }
}

TEST_F(SegLHATest, BackupOfTwoTablesRestoresAndVerifies) {
  const std::string journal = lhatest::SampleText(150000, 21);
  const std::string pages = lhatest::RandomBytes(30000, 22);
  WriteFileBytes(dir_.File("home/JOURNAL.FF2"), journal);
  WriteFileBytes(dir_.File("home/PAGES.FF2"), pages);
  seg_->SetSegSize(20000);
  std::vector<Integer> progress;
  seg_->OnShowProgress = [&](Integer& p) { progress.push_back(p); };
  Backup({dir_.File("home/JOURNAL.FF2"), dir_.File("home/PAGES.FF2")});
  EXPECT_GE(Segments().size(), 3u);
  // After a backup, ArchiveName is left empty.
  EXPECT_TRUE(seg_->ArchiveName.empty());
  EXPECT_EQ(progress.back(), 100);

  prompts_.clear();
  EXPECT_TRUE(seg_->Scan());
  EXPECT_EQ(seg_->FileList().Count(), 2);
  EXPECT_EQ(prompts_.size(), 1u);  // the catalogue sits in the first segment

  seg_->SetTargetPath(dir_.File("restore"));
  std::string seenTarget;
  // The hook sees the current target with a trailing backslash and both file names. The target it
  // returns is where the files are written.
  seg_->OnSegExpand = [&](const std::string& cur, std::string& target, TStringList& list) {
    seenTarget = cur;
    EXPECT_EQ(list.Count(), 2);
    target = dir_.File("elsewhere");
  };
  seg_->Expand();
  EXPECT_EQ(seenTarget, dir_.File("restore") + "\\");
  EXPECT_TRUE(ReadFileBytes(dir_.File("elsewhere/JOURNAL.FF2")) == journal);
  EXPECT_TRUE(ReadFileBytes(dir_.File("elsewhere/PAGES.FF2")) == pages);
  EXPECT_EQ(seg_->FilesProcessed().Count(), 2);
  EXPECT_NO_THROW(seg_->Verify());
  EXPECT_TRUE(TempEmpty());
}

TEST_F(SegLHATest, SameNameSegmentsInDifferentFolders) {
  WriteFileBytes(dir_.File("home/JOURNAL.FF2"), lhatest::RandomBytes(20000, 5));
  seg_->SetSegSize(8192);
  // With an extension set, every segment has the same name, so the callback gives each segment
  // number its own diskN folder. Expand reuses the callback to find them.
  seg_->SetSegExt("BAK");
  // Each "medium" is its own folder.
  seg_->OnSegPrompt = [this](std::string& dir, const std::string& name, Word n) {
    EXPECT_EQ(name, "jrbackup.BAK");
    dir = dir_.File("disk" + std::to_string(n));
  };
  Backup({dir_.File("home/JOURNAL.FF2")});
  EXPECT_TRUE(fs::exists(dir_.File("disk3/jrbackup.BAK")));
  seg_->SetTargetPath(dir_.File("x"));
  seg_->Expand();
  EXPECT_EQ(ReadFileBytes(dir_.File("x/JOURNAL.FF2")), ReadFileBytes(dir_.File("home/JOURNAL.FF2")));
}

TEST_F(SegLHATest, WrongOrMissingSegmentAsksAgain) {
  WriteFileBytes(dir_.File("home/JOURNAL.FF2"), lhatest::RandomBytes(30000, 6));
  seg_->SetSegSize(8192);
  Backup({dir_.File("home/JOURNAL.FF2")});
  ASSERT_GE(Segments().size(), 4u);
  // Segment 002 sits where 003 is expected, then the user puts 003 back.
  fs::rename(dir_.File("media/jrbackup.003"), dir_.File("saved003"));
  fs::copy_file(dir_.File("media/jrbackup.002"), dir_.File("media/jrbackup.003"));
  // One OK is scripted. After the single warning, the next prompt for number 3 puts the real
  // segment back, so the retry succeeds.
  seg_->Answers = {true};
  seg_->OnSegPrompt = [this](std::string&, const std::string&, Word n) {
    if (n == 3 && seg_->Warnings.size() == 1) {
      fs::remove(dir_.File("media/jrbackup.003"));
      fs::rename(dir_.File("saved003"), dir_.File("media/jrbackup.003"));
    }
  };
  seg_->SetTargetPath(dir_.File("x"));
  seg_->Expand();
  ASSERT_EQ(seg_->Warnings.size(), 1u);
  EXPECT_EQ(seg_->Warnings[0], "Incorrect segment mounted!\n\rCorrect and press OK or Cancel to Abort.");
  EXPECT_TRUE(fs::exists(dir_.File("x/JOURNAL.FF2")));

  // A missing segment, and Cancel: the operation ends as cancelled.
  fs::remove(dir_.File("media/jrbackup.002"));
  seg_->Warnings.clear();
  try {
    seg_->Expand();
    ADD_FAILURE() << "no exception";
  } catch (const ECompLHAOperationAborted& e) {
    EXPECT_EQ(e.Message(), "Operation cancelled");
  }
  // at() fails the test cleanly if no warning was recorded.
  EXPECT_EQ(seg_->Warnings.at(0),
            "Unable to locate selected segment file.\n\rCorrect and press OK or Cancel to Abort.");
  EXPECT_TRUE(TempEmpty());
}

// A one-byte file gives a one-segment set.
TEST_F(SegLHATest, DamagedSetHeadersAreRefused) {
  WriteFileBytes(dir_.File("home/A.TXT"), "a");
  Backup({dir_.File("home/A.TXT")});
  // A set that fits one segment is one file, numbered 001.
  EXPECT_EQ(Segments(), std::vector<std::string>{"jrbackup.001"});
  const std::string good = ReadFileBytes(dir_.File("media/jrbackup.001"));
  // The catalogue size sits at set offset 21 plus the 6-byte segment id.
  const Cardinal s = U32(good, 6 + 21);
  struct Case {
    std::size_t at;
    const char* message;
  };
  // Each offset is the first byte of one tag: SSID, SSET, SSCN and SARC.
  const Case cases[] = {{0, "Segment ID Header invalid"},  // still "SSID"-less: asks again
                        {6, "Segment Set Header invalid"},
                        {6 + 17, "Segment Scan Header invalid"},
                        {6 + 25 + s, "Segment Archive Header invalid"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string bad = good;
    bad[c.at] = 'X';
    WriteFileBytes(dir_.File("media/jrbackup.001"), bad);
    seg_->Warnings.clear();
    seg_->SetTargetPath(dir_.File("x"));
    try {
      seg_->Expand();
      ADD_FAILURE() << "no exception";
    } catch (const ECompLHA& e) {
      // A broken SSID counts as the wrong segment. That leads to a warning, which is cancelled,
      // instead of a header error.
      if (c.at == 0) {
        // A file that is not this segment is "incorrect", and Cancel ends it.
        EXPECT_EQ(e.Message(), "Operation cancelled");
        EXPECT_EQ(seg_->Warnings.size(), 1u);
      } else {
        EXPECT_EQ(e.Message(), c.message);
      }
    }
    EXPECT_TRUE(TempEmpty());
  }
}

TEST_F(SegLHATest, NoFreeSpaceWarnsAndCancelledPromptAborts) {
  WriteFileBytes(dir_.File("home/A.TXT"), "a");
  // A medium folder on no volume at all has no free space to measure.
  seg_->SetSegDir("A:\\");
  // Answers {true, false} accept the first free-space warning. The repeated check warns again and
  // is cancelled, which gives two warnings.
  seg_->MediaFolder = "/proc/self/nonexistent-medium";
  seg_->Answers = {true, false};
  EXPECT_THROW(Backup({dir_.File("home/A.TXT")}), ECompLHAOperationAborted);
  ASSERT_EQ(seg_->Warnings.size(), 2u);
  EXPECT_EQ(seg_->Warnings[0],
            "Not enough Free space available\n\rCorrect and press OK or Cancel to Abort.");
  EXPECT_TRUE(TempEmpty());

  // The built-in prompt, cancelled.
  seg_->OnSegPrompt = nullptr;
  seg_->SetSegDir(dir_.File("media"));
  EXPECT_THROW(Backup({dir_.File("home/A.TXT")}), ECompLHAOperationAborted);
  EXPECT_TRUE(Segments().empty());
  EXPECT_TRUE(TempEmpty());
}

// A set whose data archive holds an entry its catalogue does not list (two
// sets spliced together) is refused before anything is expanded.
TEST_F(SegLHATest, CatalogueThatDisagreesWithTheDataIsRefused) {
  WriteFileBytes(dir_.File("src/JRTBL101.FF2"), lhatest::SampleText(20000, 3));
  WriteFileBytes(dir_.File("src/JRTBL102.FF2"), lhatest::SampleText(3000, 4));
  WriteFileBytes(dir_.File("src/EXTRA.TXT"), "not listed");
  // Two backups go to the same media folder, and the second overwrites jrbackup.001 after the
  // first has been read.
  Backup({dir_.File("src/JRTBL101.FF2"), dir_.File("src/JRTBL102.FF2")});
  const std::string listed = ReadFileBytes(dir_.File("media/jrbackup.001"));
  Backup({dir_.File("src/JRTBL101.FF2"), dir_.File("src/JRTBL102.FF2"), dir_.File("src/EXTRA.TXT")});
  const std::string more = ReadFileBytes(dir_.File("media/jrbackup.001"));
  // Segment id (6), set header (17), "SSCN" and its size, the catalogue,
  // then "SARC", its size and the data archive.
  const std::size_t dataAt = [](const std::string& seg) { return 31 + U32(seg, 27); }(listed);
  const std::size_t moreAt = 31 + U32(more, 27);
  ASSERT_EQ(listed.substr(dataAt, 4), "SARC");
  ASSERT_EQ(more.substr(moreAt, 4), "SARC");
  // The spliced segment pairs the first set's catalogue with the second set's data archive, which
  // also holds EXTRA.TXT.
  WriteFileBytes(dir_.File("media/jrbackup.001"), listed.substr(0, dataAt) + more.substr(moreAt));
  seg_->SetTargetPath(dir_.File("out"));
  seg_->FilesToProcess().Clear();
  EXPECT_THROW(seg_->Expand(), ESegLHAError);
  EXPECT_FALSE(fs::exists(dir_.File("out")) && !fs::is_empty(dir_.File("out")));
  EXPECT_TRUE(TempEmpty());
}

// The written set reads back as written until a byte of any segment changes
// or a segment is cut short or gone.
TEST_F(SegLHATest, WrittenSegmentsReadBackOnlyAsWritten) {
  WriteFileBytes(dir_.File("home/JOURNAL.FF2"), lhatest::RandomBytes(60000, 31));
  seg_->SetSegSize(20000);
  Backup({dir_.File("home/JOURNAL.FF2")});
  const std::vector<std::string> names = Segments();
  ASSERT_GE(names.size(), 3u);
  EXPECT_NO_THROW(seg_->CheckWrittenSegments());

  const struct {
    const char* what;
    std::size_t segment;
    std::function<std::string(std::string)> change;
  } cases[] = {
      {"one byte of the middle segment", 1, [](std::string b) { b[b.size() / 2] ^= 1; return b; }},
      {"the last segment cut short", names.size() - 1, [](std::string b) { b.pop_back(); return b; }},
      {"a byte appended to the first", 0, [](std::string b) { return b + "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = dir_.File("media/" + names[c.segment]);
    const std::string bytes = ReadFileBytes(target);
    WriteFileBytes(target, c.change(bytes));
    EXPECT_THROW(seg_->CheckWrittenSegments(), ESegLHAError);
    // The original bytes are restored, so each case tests only its own change and the check passes
    // again.
    WriteFileBytes(target, bytes);
    EXPECT_NO_THROW(seg_->CheckWrittenSegments());
  }
  // Deleting a whole segment must also fail the check.
  fs::remove(dir_.File("media/" + names[0]));
  EXPECT_THROW(seg_->CheckWrittenSegments(), ESegLHAError);
}
