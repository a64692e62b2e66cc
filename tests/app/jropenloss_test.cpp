// The saves a person gave up are those of the files he was asked about: a
// later start asks no more about those files, whatever they are named, and
// asks about any other file set aside under a name given up before the
// journal opens over it. What a start tells of the saves it left out.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/jropenloss.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/inifiles.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

// A file layer that keeps the named files from this account's reads, as
// another account's files of mode 0600 are.
class TUnreadableLayer : public TffFileSystemWrapper {
 public:
  TUnreadableLayer() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileHandle OpenToRead(const char* name) override {
    if (unreadable.count(ExtractFileName(name)) != 0) {
      throw EffFileError(fferrOpenFailed, {std::string(name), EACCES, "Permission denied"}, EACCES);
    }
    return TffFileSystemWrapper::OpenToRead(name);
  }
  std::set<std::string> unreadable;
};

constexpr const char* kAside = "7.FF$.foreign";
// A journal's size: more than the head the engine's checksum reads.
constexpr size_t kJournalBytes = 6000;

class SavesGivenUpTest : public ::testing::Test {
 public:
  // Writes `name` in the data folder: `seed` decides its bytes; the file
  // is made `later` seconds after the first one.
  void Put(const std::string& name, int seed, int later = 0, size_t bytes = kJournalBytes) {
    std::string text(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) text[i] = char((i * 7 + size_t(seed) * 131) & 0xFF);
    WriteText(data_ / name, text);
    const timespec when[2] = {{1700000000 + later, 0}, {1700000000 + later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (data_ / name).c_str(), when, 0), 0);
  }
  std::vector<std::string> Asked() { return jr::SavesNotGivenUp(fs_, data_.Path(), ini_); }
  bool AskedAbout(const std::string& name) {
    for (const std::string& f : Asked()) {
      if (f == data_ / name) return true;
    }
    return false;
  }
  void GiveUp() { jr::RememberSavesGivenUp(fs_, ini_, data_.Path()); }
  std::string Path(const std::string& name) const { return data_ / name; }
  std::string Elsewhere(const std::string& name) const { return program_ / name; }

 protected:
  TTempDir data_, program_;
  TIniFile ini_{program_ / "jrconfig.ini"};
  TUnreadableLayer fs_;
};

// What befell the data folder between the answer Yes and the next start.
struct TGivenUpCase {
  const char* name;
  bool unreadable;  // this account cannot read the files set aside
  std::function<void(SavesGivenUpTest&)> between;
  bool asked;  // the next start asks about `kAside`
};

void PrintTo(const TGivenUpCase& c, std::ostream* os) { *os << c.name; }

class SavesGivenUpCaseTest : public SavesGivenUpTest, public ::testing::WithParamInterface<TGivenUpCase> {};

TEST_P(SavesGivenUpCaseTest, TheNextStartAsksAboutAnyOtherFile) {
  const TGivenUpCase& c = GetParam();
  if (c.unreadable) fs_.unreadable.insert(kAside);
  Put(kAside, 1);
  ASSERT_TRUE(AskedAbout(kAside));
  GiveUp();
  ASSERT_FALSE(AskedAbout(kAside)) << "asked again right after it was given up";
  c.between(*this);
  if (HasFatalFailure()) return;
  EXPECT_EQ(AskedAbout(kAside), c.asked);
}

const TGivenUpCase kGivenUpCases[] = {
    {"TheSameFile", false, [](SavesGivenUpTest&) {}, false},
    {"TheSameFileMovedOutAndBack", false,
     [](SavesGivenUpTest& c) {
       ASSERT_EQ(std::rename(c.Path(kAside).c_str(), c.Elsewhere(kAside).c_str()), 0);
       ASSERT_EQ(std::rename(c.Elsewhere(kAside).c_str(), c.Path(kAside).c_str()), 0);
     },
     false},
    // Given up and removed; another account's journal set aside since under
    // the free name, of the same size.
    {"AnotherFileUnderTheName", false,
     [](SavesGivenUpTest& c) {
       ASSERT_EQ(std::remove(c.Path(kAside).c_str()), 0);
       c.Put(kAside, 2, 60);
     },
     true},
    // Its head as the one given up, more saves after it.
    {"AnotherFileWithTheSameHead", false,
     [](SavesGivenUpTest& c) {
       ASSERT_EQ(std::remove(c.Path(kAside).c_str()), 0);
       c.Put(kAside, 1, 60, kJournalBytes + 512);
     },
     true},
    {"TheSameUnreadableFile", true, [](SavesGivenUpTest&) {}, false},
    {"AnotherUnreadableFileUnderTheName", true,
     [](SavesGivenUpTest& c) {
       ASSERT_EQ(std::remove(c.Path(kAside).c_str()), 0);
       c.Put(kAside, 2, 60);
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(, SavesGivenUpCaseTest, ::testing::ValuesIn(kGivenUpCases),
                         [](const ::testing::TestParamInfo<TGivenUpCase>& info) { return std::string(info.param.name); });

// An entry of an older build names the file alone ("1"), not which file it
// was: the file under that name now is asked about once more, and the
// answer Yes keeps the file itself.
TEST_F(SavesGivenUpTest, AnEntryOfTheNameAloneIsAskedAboutOnceMore) {
  Put(kAside, 1);
  ini_.WriteString("Saves Given Up", kAside, "1");
  EXPECT_TRUE(AskedAbout(kAside));
  GiveUp();
  EXPECT_FALSE(AskedAbout(kAside));
  EXPECT_NE(ini_.ReadString("Saves Given Up", kAside, ""), "1");
}

// Each answer Yes drops the entries of files no longer in the folder: the
// list holds the files there, however many were given up over the years.
TEST_F(SavesGivenUpTest, EntriesOfFilesGoneAreDropped) {
  Put(kAside, 1);
  Put("8.FF$.foreign", 3);
  GiveUp();
  ASSERT_TRUE(Asked().empty());
  ASSERT_EQ(std::remove((data_ / kAside).c_str()), 0);
  Put("9.FF$.foreign", 4);
  GiveUp();
  const std::vector<std::string> kept = ini_.ReadSection("Saves Given Up");
  EXPECT_EQ(std::set<std::string>(kept.begin(), kept.end()), (std::set<std::string>{"8.FF$.foreign", "9.FF$.foreign"}));
  EXPECT_FALSE(AskedAbout("8.FF$.foreign"));
}

// A file the open set aside past a break that could not be moved (its
// rename failed) holds saves lost with the others: the telling names it
// where they are kept, under the name it keeps, and only a file that could
// not be read as journals is told as one.
using OpenLossTest = SavesGivenUpTest;

TEST_F(OpenLossTest, AFileSetAsideThatCouldNotBeMovedIsToldWithTheSavesLost) {
  Put("8.FF$.unrecovered", 1);
  Put("9.FF$", 2);
  Put("notes.FF$", 3);
  TffRecoveryReport report;
  report.keptAside = {Path("8.FF$.unrecovered")};
  report.failed = {Path("9.FF$"), Path("notes.FF$")};
  report.decisionLeft = TffSetAsideDecision{};
  report.decisionLeft->lostCommits = 2;
  report.decisionLeft->moves = {{"8.FF$", "8.FF$.unrecovered", kJournalBytes, 0, false, ""},
                                {"9.FF$", "9.FF$.unrecovered", kJournalBytes, 0, false, ""}};
  jr::TOpenLoss loss;
  loss.Add(report, fs_, Path("PAGES.FF2"));
  const std::string text = loss.Text();
  EXPECT_NE(text.find("They are kept in 8.FF$.unrecovered and 9.FF$."), std::string::npos) << text;
  EXPECT_EQ(text.find("The file 9.FF$ could not be read"), std::string::npos) << text;
  EXPECT_NE(text.find("The file notes.FF$ could not be read as saves"), std::string::npos) << text;
}

// The step that moves given-up files out of their folder, typed as the
// window prints it (sudo doing what it does for an administrator): into
// the home of the account that owns them where it has one, else into a
// folder beside that needs no home. A file of the same name already where
// they go is never written over.
TEST(MoveOutStepTest, TheStepWorksAsTypedWithAndWithoutAHome) {
  const struct {
    const char* name;
    bool home;
    std::vector<std::string> files;
    const char* data = "Data";  // the data folder's name
  } cases[] = {
      {"AnOwnerWithAHome", true, {"7.FF$"}},
      {"AnOwnerWithAHomeTwoFiles", true, {"7.FF$", "8.FF$"}},
      {"AnOwnerWithoutAHome", false, {"7.FF$"}},
      {"AnOwnerWithoutAHomeTwoFiles", false, {"7.FF$", "8.FF$"}},
      {"AQuoteInTheFolderWithAHome", true, {"7.FF$"}, "Kim's Data"},
      {"AQuoteInTheFolderWithoutAHome", false, {"7.FF$", "8.FF$"}, "Kim's 'Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir top;
    const std::string folder = top / c.data, home = top / "kim";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(home);
    for (const std::string& f : c.files) std::ofstream(folder + "/" + f) << "saves of " << f;
    const std::string said = jr::MoveOutStep(folder, c.files, "kim", "root", c.home ? home : "");
    for (const char* never : {"~/", " mv '", "\nmv '"})
      EXPECT_EQ(said.find(never), std::string::npos) << never << " in: " << said;
    EXPECT_EQ(said.find(home) != std::string::npos, c.home) << said;
    EXPECT_EQ(said.find("administrator can type") != std::string::npos, !c.home) << said;
    const size_t from = said.find("\ncd '");
    ASSERT_NE(from, std::string::npos) << said;
    const std::string commands = said.substr(from + 1);
    const std::string to = c.home ? home + "/" : folder + " given up/";
    TTempDir bin;
    std::ofstream(bin / "sudo") << "#!/bin/sh\nexec \"$@\"\n";
    ASSERT_EQ(::chmod((bin / "sudo").c_str(), 0755), 0);
    std::ofstream(bin / "typed.sh") << "set -e\n" << commands << "\n";
    const std::string run = "PATH='" + bin.Path() + "':\"$PATH\" /bin/sh '" + (bin / "typed.sh") + "'";
    // Of two, a file of the second's name waits there, from an earlier move.
    const std::string collides = c.files.size() > 1 ? c.files.back() : "";
    if (!collides.empty()) {
      std::filesystem::create_directories(to);
      std::ofstream(to + collides) << "kept";
    }
    ASSERT_EQ(std::system(run.c_str()), 0) << commands;
    for (const std::string& f : c.files) {
      std::ifstream there(to + f);
      const std::string bytes((std::istreambuf_iterator<char>(there)), std::istreambuf_iterator<char>());
      EXPECT_EQ(bytes, f == collides ? "kept" : "saves of " + f) << f << " in " << to;
      EXPECT_EQ(std::filesystem::exists(folder + "/" + f), f == collides) << f;
    }
  }
}

}  // namespace
