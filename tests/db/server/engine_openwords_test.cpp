// The words of an alias's open that fails: a user who may not administer
// the server is told the alias, never a folder of the server's; an
// administrator keeps the paths he needs to mend it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "db/storage/ffsrjrnl.h"
#include "engine_fixture.h"

namespace {

// A block image a journal can carry: a data block's header, then `fill`.
std::string BlockImage(char fill) {
  std::string b(4096, fill);
  b.replace(0, 4, "FFDH");
  return b;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size()) << path;
  fclose(f);
}

// Writes into `folder` a complete journal whose one block is for `table`
// (a name within the folder, or a full path).
void PlantJournal(const std::string& folder, const std::string& table) {
  TffJournalBuilder b(0, 0, 1, 0x5EED);
  const std::string image = BlockImage('X');
  b.Add(table, 1, false, reinterpret_cast<const Byte*>(image.data()), DWORD(image.size()));
  b.SetComplete(true);
  WriteBytes(folder + "/9.FF$", std::string(b.Bytes().begin(), b.Bytes().end()));
}

struct OpenFaultCase {
  const char* name;
  // Puts the fault into the alias's folder `data` (`root`: a folder beside it).
  std::function<void(const std::string& data, const std::string& root)> plant;
};

const OpenFaultCase kOpenFaultCases[] = {
    {"AJournalNamesATableOutsideTheFolder",
     [](const std::string& data, const std::string& root) {
       WriteBytes(root + "/victim.FF2", std::string(3 * 4096, 'v'));
       PlantJournal(data, root + "/victim.FF2");
     }},
    {"AJournalsTableIsALinkThatRecoveryWillNotWrite",
     [](const std::string& data, const std::string& root) {
       WriteBytes(root + "/victim.FF2", std::string(3 * 4096, 'v'));
       ASSERT_EQ(symlink((root + "/victim.FF2").c_str(), (data + "/t.FF2").c_str()), 0);
       PlantJournal(data, "t.FF2");
     }},
};

class OpenWordsTest : public EngineTest, public ::testing::WithParamInterface<OpenFaultCase> {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    TffServerEngine& e = StartWithLogins();
    ASSERT_EQ(e.AddUser("reader", "", "", "r", ffurRead | ffurInsert | ffurUpdate | ffurDelete), 0);
    ASSERT_EQ(e.AddUser("boss", "", "", "b", ffurAll), 0);
    reader_ = Login("reader", "r");
    boss_ = Login("boss", "b");
    ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, boss_), 0);
  }
  // The words `client`'s open of the alias failed with; empty when it opened.
  std::string OpenWords(TffClientID client) {
    TffDatabaseID d = 0;
    const TffResult rc = engine_->DatabaseOpen(client, "Data", omReadWrite, smShared, 5000, d);
    EXPECT_NE(rc, 0);
    return rc == 0 ? std::string() : ffTakeResultText(rc);
  }

  TffClientID reader_ = 0, boss_ = 0;
};

// Each fault of the folder, met by both users one after the other: the
// user is told the alias and file names only; the administrator, the path.
TEST_P(OpenWordsTest, AUserIsToldTheAliasAnAdministratorThePath) {
  GetParam().plant(data_, root_);
  if (HasFatalFailure()) return;
  const std::string told = OpenWords(reader_);
  EXPECT_NE(told.find("alias Data"), std::string::npos) << told;
  for (const std::string& hidden : {data_, root_, std::string("/")})
    EXPECT_EQ(told.find(hidden), std::string::npos) << hidden << "\n" << told;
  const std::string said = OpenWords(boss_);
  EXPECT_NE(said.find(data_), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(Faults, OpenWordsTest, ::testing::ValuesIn(kOpenFaultCases),
                         [](const ::testing::TestParamInfo<OpenFaultCase>& i) { return std::string(i.param.name); });

}  // namespace
