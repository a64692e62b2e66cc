// What a failed, cancelled or killed backup or restore leaves behind: a full
// or failing disk at every file operation of a backup over an existing set,
// and kills at random moments of a backup and of a restore followed by a
// start. The user keeps a backup that restores, tables that are whole and
// writable, and no temporary files.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "archive/seglha.h"
#include "file_bytes.h"
#include "file_faults.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kTables{"jrtbl102", "jrtbl101"};

// Table bytes of one version: text-like, so that they pack, with noise.
std::string Version(int version, size_t size) {
  std::mt19937 rng(static_cast<unsigned>(version));
  std::string s;
  while (s.size() < size) {
    s += "version " + std::to_string(version) + " page " + std::to_string(s.size() / 97) + " ";
    s.push_back(static_cast<char>(rng()));
  }
  s.resize(size);
  return s;
}

// The archive component with a user who cancels every warning box (a
// segment that cannot be opened, no free space): the failure then ends the
// operation instead of waiting for the medium to be mended.
class TCancellingSegLHA : public TSegLHA {
 public:
  using TSegLHA::TSegLHA;

 protected:
  bool WarningBox(const std::string&) override { return false; }
  bool PromptBox(const std::string&, const std::string&, std::string&) override { return false; }
};

std::unique_ptr<TSegLHA> NewSeg(const std::string& program) {
  auto seg = std::make_unique<TCancellingSegLHA>(nullptr);
  seg->CompressionMethod = colh5;
  seg->SetSegBaseName("jrbackup");
  seg->SetTempArchivePath(program + "/temp");
  seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
  return seg;
}

// Every file under `folder` with its bytes.
std::map<std::string, std::string> Files(const std::string& folder) {
  std::map<std::string, std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = ReadAll(e.path().string());
  return out;
}

std::vector<std::string> Names(const std::map<std::string, std::string>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

class TableArchiveFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    jr::PrepareProgramFolder(program_.Path());
    ForceDirectories(program_ / "temp");
    ForceDirectories(backup_.Path());
  }

  void WriteTables(int version, size_t journalSize) {
    WriteAll(jr::TableFile(program_.Path(), "jrtbl101"), Version(version, journalSize));
    WriteAll(jr::TableFile(program_.Path(), "jrtbl102"), Version(version + 100, 3000));
  }
  std::vector<std::string> Tables(const std::string& program) {
    std::vector<std::string> t;
    for (const std::string& name : kTables) t.push_back(ReadAll(jr::TableFile(program, name)));
    return t;
  }

  bool Backup(std::string* error = nullptr) {
    auto seg = NewSeg(program_.Path());
    jr::TTableArchiver a(*seg, program_.Path(), kTables);
    const bool ok = a.Backup(backup_.Path());
    if (error) *error = a.LastError;
    return ok;
  }

  // The tables the set in the backup folder restores, into a program folder
  // of their own; empty when it does not restore.
  std::vector<std::string> RestoredFromSet() {
    TTempDir other;
    jr::PrepareProgramFolder(other.Path());
    ForceDirectories(other / "temp");
    for (const std::string& name : kTables) WriteAll(jr::TableFile(other.Path(), name), "live");
    auto seg = NewSeg(other.Path());
    jr::TTableArchiver a(*seg, other.Path(), kTables);
    if (a.Restore(backup_.Path()) != jr::TTableArchiver::TRestore::Done) return {};
    return Tables(other.Path());
  }

  // What the next start does before it opens the tables.
  void Start() {
    ASSERT_TRUE(jr::TTableArchiver::FinishSwap(program_.Path(), kTables));
    jr::TTableArchiver::ClearInterruptedWork(program_.Path());
  }

  // Nothing an interrupted operation left: no work files, no staging
  // folder, no partial set or note.
  void ExpectNoLeftovers() {
    EXPECT_EQ(Names(Files(program_ / "temp")), std::vector<std::string>{});
    const std::string staging = program_ / "Data/restore.staging";
    EXPECT_FALSE(fs::exists(staging)) << ::testing::PrintToString(Names(Files(staging)));
    for (const std::string& name : Names(Files(backup_.Path())))
      EXPECT_EQ(name.rfind("jrbackup.0", 0), 0u) << name;
  }

  TTempDir program_;
  TTempDir backup_;
};

// A full or a failing disk at each file operation of a backup that replaces
// an older set: until the new set is committed the old one stays byte for
// byte; after a start the folder holds one whole set that restores.
TEST_F(TableArchiveFaultTest, FullOrFailingDiskAtEveryOperationKeepsARestorableSet) {
  WriteTables(1, 64000);
  ASSERT_TRUE(Backup());
  const std::map<std::string, std::string> oldSet = Files(backup_.Path());
  const std::vector<std::string> oldTables = Tables(program_.Path());
  WriteTables(2, 90000);
  const std::vector<std::string> newTables = Tables(program_.Path());
  for (int error : {ENOSPC, EIO}) {
    int failures = 0;
    for (int at = 1;; ++at) {
      SCOPED_TRACE("errno " + std::to_string(error) + " at operation " + std::to_string(at));
      // The old set, as a backup over it finds it.
      fs::remove_all(backup_.Path());
      ForceDirectories(backup_.Path());
      for (const auto& [name, bytes] : oldSet) WriteAll(backup_ / name, bytes);
      std::string why;
      file_faults::Arm(at, error);
      const bool ok = Backup(&why);
      file_faults::Disarm();
      if (!file_faults::Failed()) {
        ASSERT_TRUE(ok) << why;
        break;
      }
      ++failures;
      // Refused before the commit: the old set is untouched.
      if (!ok && why.find("when it starts again") == std::string::npos) {
        const std::map<std::string, std::string> now = Files(backup_.Path());
        EXPECT_TRUE(now == oldSet) << why << "; the folder holds " << testing::PrintToString(Names(now));
      }
      Start();
      ExpectNoLeftovers();
      const std::vector<std::string> restored = RestoredFromSet();
      if (ok) {
        EXPECT_EQ(restored, newTables);
      } else {
        EXPECT_TRUE(restored == oldTables || restored == newTables) << why;
      }
      EXPECT_EQ(Tables(program_.Path()), newTables);
      if (HasFailure()) return;
    }
    EXPECT_GT(failures, 20);
  }
}

// Every failed flush of a written segment, the last one or one before it,
// fails the set instead of being dropped.
TEST_F(TableArchiveFaultTest, SegmentThatDoesNotReachItsMediumFailsTheSet) {
  const std::string src = program_ / "big.bin";
  std::string noise(40000, '\0');
  std::mt19937 rng(5);
  for (char& c : noise) c = static_cast<char>(rng());
  WriteAll(src, noise);
  // fdatasync is the only flush the run-time library makes; every one of a
  // compress must count.
  for (int at = 1;; ++at) {
    SCOPED_TRACE(at);
    fs::remove_all(backup_.Path());
    ForceDirectories(backup_.Path());
    auto seg = NewSeg(program_.Path());
    seg->SetSegSize(8192);
    seg->SetSegDir(backup_.Path() + "/");
    seg->FilesToProcess().Add(src);
    bool raised = false;
    file_faults::Arm(at, EIO, "fdatasync");
    try {
      seg->Compress();
    } catch (const Exception&) {
      raised = true;
    }
    file_faults::Disarm();
    if (!file_faults::Failed()) {
      EXPECT_FALSE(raised);
      EXPECT_GT(at, 5);  // several segments, each flushed
      break;
    }
    EXPECT_TRUE(raised);
  }
}

// ---- kills ----------------------------------------------------------------------

// The child: a backup or a restore in the folders the parent names, with a
// byte on the parent's pipe just before the work starts.
TEST(TableArchiveKillChild, RunsOneOperation) {
  const char* spec = std::getenv("QUORVEL_ARCHIVE_KILL_CHILD");
  if (!spec) GTEST_SKIP() << "runs only as the killed operation's child";
  const std::string s(spec);
  const size_t a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
  const std::string what = s.substr(0, a), program = s.substr(a + 1, b - a - 1),
                    backup = s.substr(b + 1, c - b - 1);
  const int ready = std::stoi(s.substr(c + 1));
  auto seg = NewSeg(program);
  jr::TTableArchiver archiver(*seg, program, kTables);
  const char byte = 'r';
  if (::write(ready, &byte, 1) != 1) std::_Exit(3);
  ::close(ready);
  const bool ok = what == "backup" ? archiver.Backup(backup)
                                   : archiver.Restore(backup) == jr::TTableArchiver::TRestore::Done;
  std::_Exit(ok ? 0 : 2);
}

class TableArchiveKillTest : public TableArchiveFaultTest {
 protected:
  // Runs `what` in a fresh program image and kills it `delay` after it
  // started its work (or lets it end first). False when the child could not
  // be run or ended in an unexpected way.
  bool RunKilledAfter(const std::string& what, std::chrono::microseconds delay) {
    int pipe[2];
    if (::pipe(pipe) != 0) return false;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUORVEL_ARCHIVE_KILL_CHILD=" + what + "|" + program_.Path() + "|" +
                  backup_.Path() + "|" + std::to_string(pipe[1]));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe", name[] = "test_app",
         filter[] = "--gtest_filter=TableArchiveKillChild.*";
    char* argv[] = {name, filter, nullptr};
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::close(pipe[0]);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(self, argv, envp.data());
      std::_Exit(127);
    }
    ::close(pipe[1]);
    char byte = 0;
    pollfd wait{pipe[0], POLLIN, 0};
    const bool started = ::poll(&wait, 1, 60000) == 1 && ::read(pipe[0], &byte, 1) == 1;
    ::close(pipe[0]);
    if (started) std::this_thread::sleep_for(delay);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return started && (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
  }

  // How long `what` takes here, run in this process once.
  std::chrono::microseconds Duration(const std::string& what) {
    const auto start = std::chrono::steady_clock::now();
    auto seg = NewSeg(program_.Path());
    jr::TTableArchiver a(*seg, program_.Path(), kTables);
    if (what == "backup") {
      EXPECT_TRUE(a.Backup(backup_.Path())) << a.LastError;
    } else {
      EXPECT_EQ(a.Restore(backup_.Path()), jr::TTableArchiver::TRestore::Done) << a.LastError;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                  start);
  }
};

// Kills at random moments of a backup over an older set: after a start the
// folder holds the older set or the new one, whole, and nothing else.
TEST_F(TableArchiveKillTest, KilledBackupLeavesTheLastCompleteSet) {
  WriteTables(1, 400000);
  ASSERT_TRUE(Backup());
  const std::vector<std::string> oldTables = Tables(program_.Path());
  const std::map<std::string, std::string> oldSet = Files(backup_.Path());
  WriteTables(2, 500000);
  const std::vector<std::string> newTables = Tables(program_.Path());
  const auto span = Duration("backup");
  std::mt19937 rng(11);
  for (int round = 0; round < 12; ++round) {
    fs::remove_all(backup_.Path());
    ForceDirectories(backup_.Path());
    for (const auto& [name, bytes] : oldSet) WriteAll(backup_ / name, bytes);
    const auto delay = std::chrono::microseconds(rng() % static_cast<unsigned>(span.count() + 1));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    ASSERT_TRUE(RunKilledAfter("backup", delay));
    Start();
    ExpectNoLeftovers();
    const std::vector<std::string> restored = RestoredFromSet();
    EXPECT_TRUE(restored == oldTables || restored == newTables);
    EXPECT_EQ(Tables(program_.Path()), newTables);
    if (HasFailure()) return;
  }
}

// Kills at random moments of a restore: after a start the tables are the
// live ones or the restored ones, both whole and writable, no temporary file
// is left, and the set still restores.
TEST_F(TableArchiveKillTest, KilledRestoreLeavesWholeTablesAndNoTemporaryFiles) {
  WriteTables(1, 1500000);
  ASSERT_TRUE(Backup());
  const std::vector<std::string> backedUp = Tables(program_.Path());
  WriteTables(2, 1400000);
  const std::vector<std::string> live = Tables(program_.Path());
  const auto span = Duration("restore");
  std::mt19937 rng(12);
  for (int round = 0; round < 12; ++round) {
    for (size_t i = 0; i < kTables.size(); ++i) WriteAll(jr::TableFile(program_.Path(), kTables[i]), live[i]);
    const auto delay = std::chrono::microseconds(rng() % static_cast<unsigned>(span.count() + 1));
    SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " us");
    ASSERT_TRUE(RunKilledAfter("restore", delay));
    Start();
    ExpectNoLeftovers();
    const std::vector<std::string> now = Tables(program_.Path());
    EXPECT_TRUE(now == live || now == backedUp);
    for (const std::string& name : kTables)
      EXPECT_EQ(::access(jr::TableFile(program_.Path(), name).c_str(), W_OK), 0) << name;
    EXPECT_EQ(RestoredFromSet(), backedUp);
    if (HasFailure()) return;
  }
}

}  // namespace
