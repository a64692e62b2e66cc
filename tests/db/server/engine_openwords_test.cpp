// The words of an alias's open that fails: a user who may not administer
// the server is told the alias, never a folder of the server's; an
// administrator keeps the paths he needs to mend it.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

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

// An engine that asks for log-ins, with a member who reads and writes and an
// administrator, and the alias Data.
class AliasUsersTest : public EngineTest {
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

  // The log's lines that hold `text`.
  std::vector<std::string> LinesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : log_.lines)
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }

  TffClientID reader_ = 0, boss_ = 0;
};

class OpenWordsTest : public AliasUsersTest, public ::testing::WithParamInterface<OpenFaultCase> {};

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

// ---- Files a member plants under a table's name ------------------------------

struct PlantedCase {
  const char* name;
  // Puts the file N.FF2 into `data` (`root`: a folder beside it); false
  // when this machine cannot make it.
  std::function<bool(const std::string& data, const std::string& root)> plant;
};

const PlantedCase kPlantedCases[] = {
    {"LinkToAFileOutside",
     [](const std::string& data, const std::string& root) {
       WriteBytes(root + "/victim.FF2", std::string(3 * 4096, 'v'));
       return symlink((root + "/victim.FF2").c_str(), (data + "/N.FF2").c_str()) == 0;
     }},
    {"Fifo", [](const std::string& data, const std::string&) { return mkfifo((data + "/N.FF2").c_str(), 0660) == 0; }},
    {"Junk",
     [](const std::string& data, const std::string&) {
       WriteBytes(data + "/N.FF2", std::string(3 * 4096, 'j'));
       return true;
     }},
    {"SparseTerabyte",
     [](const std::string& data, const std::string&) {
       WriteBytes(data + "/N.FF2", "");
       return truncate((data + "/N.FF2").c_str(), off_t(1) << 40) == 0;
     }},
};

class PlantedFileTest : public AliasUsersTest, public ::testing::WithParamInterface<PlantedCase> {};

// A member's empty, dictionary and open of a planted file, each tried
// again and again: every answer names the table's file and no folder of
// the server, and the log has one line per cause, naming the alias, however
// often it is tried.
TEST_P(PlantedFileTest, AMemberIsToldTheTableAndTheLogCountsTheTries) {
  if (!GetParam().plant(data_, root_)) GTEST_SKIP() << "cannot make the file here: " << strerror(errno);
  TffDatabaseID db = 0;
  ASSERT_EQ(engine_->DatabaseOpen(reader_, "Data", omReadWrite, smShared, 5000, db), 0);
  const struct {
    const char* name;
    std::function<TffResult()> call;
  } ops[] = {
      {"empty", [&] { return engine_->TableEmpty(db, 0, "N"); }},
      {"dict",
       [&] {
         TMemoryStream stream;
         return engine_->TableGetDictionary(db, "N", false, stream);
       }},
      {"open",
       [&] {
         TffCursorID c = 0;
         const TffResult rc = engine_->TableOpen(db, "N", false, "", 0, omReadOnly, smShared, 5000, c, nullptr);
         if (rc == 0) engine_->CursorClose(c);
         return rc;
       }},
  };
  size_t logged = 0;
  for (int round = 0; round < 3; ++round) {
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + ", round " + std::to_string(round));
      const TffResult rc = op.call();
      ASSERT_NE(rc, 0);
      const std::string told = ffTakeResultText(rc);
      EXPECT_NE(told.find("N.FF2"), std::string::npos) << rc << " " << told;
      for (const std::string& hidden : {data_, root_, std::string("/")})
        EXPECT_EQ(told.find(hidden), std::string::npos) << hidden << "\n" << told;
    }
    const std::vector<std::string> lines = LinesWith("N.FF2");
    if (round == 0) {
      logged = lines.size();
      EXPECT_GE(logged, 1u) << log_.All();
      EXPECT_LE(logged, std::size(ops)) << log_.All();
      for (const std::string& line : lines) EXPECT_EQ(line.rfind("Data: ", 0), 0u) << line;
    } else {
      EXPECT_EQ(lines.size(), logged) << "tried again, logged again:\n" << log_.All();
    }
  }
  EXPECT_EQ(engine_->DatabaseClose(db), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, PlantedFileTest, ::testing::ValuesIn(kPlantedCases),
                         [](const ::testing::TestParamInfo<PlantedCase>& i) { return std::string(i.param.name); });

// ---- An alias whose folder cannot be opened ----------------------------------

// While it lives, the calling thread may not pass over a file's modes even
// as root (capabilities are a thread's own), so that a folder of mode 000
// is closed to the engine's work on this thread as to any other user.
class ThreadWithoutModeOverride {
 public:
  ThreadWithoutModeOverride() {
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct less[2] = {saved_[0], saved_[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = syscall(SYS_capset, &header_, less) == 0;
  }
  ~ThreadWithoutModeOverride() {
    if (dropped_) syscall(SYS_capset, &header_, saved_);
  }
  ThreadWithoutModeOverride(const ThreadWithoutModeOverride&) = delete;
  ThreadWithoutModeOverride& operator=(const ThreadWithoutModeOverride&) = delete;

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
};

struct AliasFaultCase {
  const char* name;
  // Spoils the alias's folder `data` (`root`: the folder holding it).
  std::function<void(const std::string& data, const std::string& root)> spoil;
  TffResult code;
  const char* told;  // what the words say of the cause
  const char* step;  // and of the administrator's step
};

const AliasFaultCase kAliasFaultCases[] = {
    {"Gone", [](const std::string& data, const std::string&) { ASSERT_EQ(rmdir(data.c_str()), 0); }, 10018,
     "its folder is gone", "adds the alias again (alias add)"},
    {"SwappedForAnotherFolder",
     [](const std::string& data, const std::string& root) {
       ASSERT_EQ(rename(data.c_str(), (root + "/away").c_str()), 0);
       ASSERT_EQ(mkdir(data.c_str(), 0700), 0);
     },
     10018, "another folder or a link has taken its place", "adds the alias again (alias add)"},
    {"SwappedForALink",
     [](const std::string& data, const std::string& root) {
       ASSERT_EQ(rename(data.c_str(), (root + "/away").c_str()), 0);
       ASSERT_EQ(symlink((root + "/away").c_str(), data.c_str()), 0);
     },
     10018, "another folder or a link has taken its place", "adds the alias again (alias add)"},
    {"Unreadable", [](const std::string& data, const std::string&) { ASSERT_EQ(chmod(data.c_str(), 0), 0); },
     15361, "the server may not read its folder (permission denied)",
     "gives the server's user read and search access to the folder again"},
    {"AFileInItsPlace",
     [](const std::string& data, const std::string& root) {
       ASSERT_EQ(rename(data.c_str(), (root + "/away").c_str()), 0);
       WriteBytes(data, "x");
     },
     10022, "a file, not a folder, is where its folder was", "adds the alias again (alias add)"},
};

class AliasFaultTest : public AliasUsersTest, public ::testing::WithParamInterface<AliasFaultCase> {};

// Each way an alias's folder can fail, met by a member and an
// administrator again and again: both get the code of the cause, with words
// naming the alias, the cause and the administrator's step (the path for
// the administrator only); the log says the same cause once, then counts.
TEST_P(AliasFaultTest, AnAliasOpenThatFailsSaysWhyInItsOwnCode) {
  const AliasFaultCase& c = GetParam();
  c.spoil(data_, root_);
  if (HasFatalFailure()) return;
  ThreadWithoutModeOverride asAnyUser;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const TffClientID client : {reader_, boss_}) {
      const bool admin = client == boss_;
      SCOPED_TRACE(admin ? "the administrator" : "a member");
      TffDatabaseID d = 0;
      const TffResult rc = engine_->DatabaseOpen(client, "Data", omReadWrite, smShared, 5000, d);
      EXPECT_EQ(rc, c.code);
      const std::string told = ffTakeResultText(rc);
      EXPECT_EQ(told.rfind("Alias \"Data\" cannot be opened: ", 0), 0u) << told;
      EXPECT_NE(told.find(c.step), std::string::npos) << told;
      if (admin) {
        EXPECT_NE(told.find(data_), std::string::npos) << told;
      } else {
        EXPECT_NE(told.find(c.told), std::string::npos) << told;
        EXPECT_EQ(told.find("/"), std::string::npos) << told;
      }
    }
  }
  chmod(data_.c_str(), 0700);
  const std::vector<std::string> lines = LinesWith("Data");
  ASSERT_EQ(lines.size(), 1u) << log_.All();
  EXPECT_EQ(lines[0].rfind("Refused to open Data: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(data_), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Faults, AliasFaultTest, ::testing::ValuesIn(kAliasFaultCases),
                         [](const ::testing::TestParamInfo<AliasFaultCase>& i) { return std::string(i.param.name); });

// ---- A planted file that stays where it is --------------------------------------

// A FIFO of another user under a journal's name cannot be set aside: every
// recovery of the folder (each first open after the last close) finds it
// again. Its line is written once, then counted (at the 10th time); once
// it is gone that is told, and planted again within the interval it is
// counted again.
TEST_F(AliasUsersTest, APlantedFileThatStaysIsLoggedOnceThenCounted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string fifo = data_ + "/9.FF$";
  auto plant = [&] {
    ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
    ASSERT_EQ(chown(fifo.c_str(), 64919, 64919), 0);
  };
  auto openAndClose = [&](int times) {
    for (int i = 0; i < times; ++i) {
      TffDatabaseID d = 0;
      ASSERT_EQ(engine_->DatabaseOpen(reader_, "Data", omReadWrite, smShared, 5000, d), 0);
      ASSERT_EQ(engine_->DatabaseClose(d), 0);
    }
  };
  plant();
  if (HasFatalFailure()) return;
  openAndClose(12);
  if (HasFatalFailure()) return;
  std::vector<std::string> lines = LinesWith("stays where it is");
  ASSERT_EQ(lines.size(), 2u) << log_.All();
  EXPECT_EQ(lines[0].rfind("Data: The file " + fifo + " ", 0), 0u) << lines[0];
  EXPECT_NE(lines[1].find("for the 10th time"), std::string::npos) << lines[1];

  ASSERT_EQ(unlink(fifo.c_str()), 0);
  openAndClose(1);
  plant();
  if (HasFatalFailure()) return;
  openAndClose(2);
  // Planted again within the interval since its first line: its going is
  // told once, its coming back counted, not written afresh.
  lines = LinesWith("stays where it is");
  ASSERT_EQ(lines.size(), 3u) << log_.All();
  EXPECT_NE(lines[2].find("after 12 failures"), std::string::npos) << lines[2];
}

}  // namespace
