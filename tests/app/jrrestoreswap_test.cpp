// A restore killed between moving its two tables into place: the next start
// opens a journal whose password and pages both come from the backup, never
// the restored password over the newer pages or the other way round. A
// restore killed before it was committed leaves the newer journal whole.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/jrmain.h"
#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "app/jrtablearchive.h"
#include "archive/seglha.h"
#include "jrformtest.h"
#include "file_bytes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"

namespace {

constexpr int32_t kDay = 148000;


std::unique_ptr<TSegLHA> NewSeg(const std::string& home) {
  auto seg = std::make_unique<TSegLHA>(nullptr);
  seg->CompressionMethod = colh5;
  seg->SetSegBaseName("jrbackup");
  seg->SetTempArchivePath(home + "/temp");
  seg->OnSegPrompt = [](std::string&, const std::string&, Word) {};
  return seg;
}

const std::vector<std::string> kTables{"jrtbl102", "jrtbl101"};

// The child: restores from the backup and is killed by the seam after its
// `stopAfter`-th table move.
TEST(RestoreSwapChild, StopsBetweenMoves) {
  const char* spec = std::getenv("QUORVEL_SWAP_CHILD");
  if (!spec) GTEST_SKIP() << "runs only as the interrupted restore's child";
  const std::string s(spec);
  const size_t a = s.find('|'), b = s.find('|', a + 1);
  const std::string home = s.substr(0, a), backup = s.substr(a + 1, b - a - 1);
  const int stopAfter = std::stoi(s.substr(b + 1));
  jr::TTableArchiver::SwapSeam() = [moved = 0, stopAfter](const std::string&) mutable {
    if (++moved == stopAfter) ::raise(SIGKILL);
  };
  auto seg = NewSeg(home);
  jr::TTableArchiver archiver(*seg, home, kTables);
  archiver.Restore(backup);
  std::_Exit(0);  // not killed: the parent sees a normal end and fails
}

class RestoreSwapTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    // The database client keeps its settings file in the program folder.
    ::setenv("QUORVEL_HOME", home_.Path().c_str(), 1);
    jr::PrepareProgramFolder(home_.Path());
    ForceDirectories(home_ / "temp");
    ForceDirectories(backup_.Path());
    TIniFile(home_ / "jrconfig.ini").WriteInteger("Main", "BlendMilliseconds", 0);
    {
      // Password "before" and a page, backed up; then both changed.
      auto data = OpenTableJournal(home_.Path(), "TIMBU");
      jr::TJournalPassword password(data->Passwords(), "KESTRO");
      ASSERT_TRUE(password.Set("before"));
      jr::TPageRecord page = jr::DefaultPage(kDay);
      data->SavePage(page, "written before the backup");
      auto seg = NewSeg(home_.Path());
      jr::TTableArchiver archiver(*seg, home_.Path(), kTables);
      archiver.SetTablesActive = [&](bool on) { data->SetTablesActive(on); };
      ASSERT_TRUE(archiver.Backup(backup_.Path())) << archiver.LastError;
      ASSERT_EQ(password.Change("before", "after"), jr::TJournalPassword::TChange::Changed);
      data->SavePage(page, "written after the backup");
    }
    for (const std::string& t : kTables) newer_.push_back(ReadAll(jr::TableFile(home_.Path(), t)));
  }

  void TearDown() override {
    JrFormTest::TearDown();
    ::unsetenv("QUORVEL_HOME");
  }

  // Puts the newer journal back in place.
  void Newer() {
    for (size_t i = 0; i < kTables.size(); ++i)
      WriteAll(jr::TableFile(home_.Path(), kTables[i]), newer_[i]);
  }
  // Which tables are still the newer ones, in archive order.
  std::vector<bool> StillNewer() {
    std::vector<bool> same;
    for (size_t i = 0; i < kTables.size(); ++i)
      same.push_back(ReadAll(jr::TableFile(home_.Path(), kTables[i])) == newer_[i]);
    return same;
  }

  // Runs the child's restore in a fresh program image; true when the seam
  // killed it. Bounded: a child that hangs is killed and counts as a failure.
  bool RestoreKilledAfter(int stopAfter) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QUORVEL_SWAP_CHILD=" + home_.Path() + "|" + backup_.Path() + "|" +
                  std::to_string(stopAfter));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe", name[] = "test_app",
         filter[] = "--gtest_filter=RestoreSwapChild.*";
    char* argv[] = {name, filter, nullptr};
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(self, argv, envp.data());
      std::_Exit(127);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // Starts the program's main window over the real tables and reports which
  // journal it opened: "before", "after", or what else it found.
  std::string StartAndLook() {
    auto* m = new TfmMain(Application, home_.Path(), [](const std::string& f, const std::string& k) {
      return OpenTableJournal(f, k);
    });
    m->FormCreate();
    const bool before = m->Password()->Check("before"), after = m->Password()->Check("after");
    jr::TPageRecord page;
    std::string text;
    m->Data()->FindPageByDate(kDay, page, text);
    delete m;
    if (before && !after && text == "written before the backup") return "before";
    if (after && !before && text == "written after the backup") return "after";
    return "password before " + std::to_string(before) + ", after " + std::to_string(after) +
           ", page \"" + text + "\"";
  }

  TTempDir home_;
  TTempDir backup_;
  std::vector<std::string> newer_;
};

TEST_F(RestoreSwapTest, KilledBetweenOrAfterTheMovesTheNextStartHasTheBackup) {
  for (int stopAfter : {1, 2}) {
    SCOPED_TRACE(stopAfter);
    Newer();
    ASSERT_TRUE(RestoreKilledAfter(stopAfter));
    // The kill came where it was meant to: the first table restored, the
    // second one too only after the second move.
    EXPECT_EQ(StillNewer(), (std::vector<bool>{false, stopAfter < 2}));
    EXPECT_EQ(StartAndLook(), "before");
    EXPECT_FALSE(DirectoryExists(home_ / "Data/restore.staging"));
  }
}

// Staged files without the marker are an expansion that never finished:
// thrown away, and the newer journal opens as it was.
TEST_F(RestoreSwapTest, UncommittedStagingIsDroppedAtTheNextStart) {
  ForceDirectories(home_ / "Data/restore.staging");
  for (const std::string& t : kTables) WriteAll(home_ / ("Data/restore.staging/" + t + ".FF2"), "half");
  EXPECT_EQ(StartAndLook(), "after");
  EXPECT_FALSE(DirectoryExists(home_ / "Data/restore.staging"));
}

}  // namespace
