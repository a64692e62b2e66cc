// A folder on a real mount that keeps no file modes: every file shows 0777
// and chmod changes nothing, as NTFS drives through FUSE with their default
// options and bind mounts that give every file one mode do. A process that
// commits over tables with indexes and BLOBs there is killed; the next open
// brings back every acknowledged commit and sets nothing aside, and no
// clean open or close sets the folder's mark aside.
//
// Mounting needs root and /dev/fuse: where either is missing, or the mount
// is refused (a container without the right), each test skips and says why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "db/server/ffsrafld.h"
#include "support/shell_command.h"
#include "table_state_fixture.h"

namespace {

// Runs `command` with its standard error in `out`; its exit code (-1 when
// it did not end normally). Every command is given a minute, then killed.
int Bounded(const std::string& command, std::string* out = nullptr) {
  return RunShell("timeout -k 5 60 sh -c '" + command + "' 2>&1", out);
}

bool Mounted(const std::string& at) { return Bounded("mountpoint -q " + at) == 0; }

// A kind of mount that keeps no modes: the programs it needs, and the
// command that mounts it at `at`, with whatever it needs kept in `room`.
struct ModelessMount {
  const char* name;
  std::vector<const char*> programs;
  std::string (*command)(const std::string& room, const std::string& at);
};

void PrintTo(const ModelessMount& m, std::ostream* os) { *os << m.name; }

std::vector<ModelessMount> ModelessMounts() {
  return {
      // An NTFS image, sparse: it takes on disk only what the tables use.
      {"NtfsImage",
       {"mkntfs", "ntfs-3g"},
       [](const std::string& room, const std::string& at) {
         const std::string image = room + "/ntfs.img";
         return "truncate -s 256M " + image + " && mkntfs -F -Q " + image + " >/dev/null && ntfs-3g " + image + " " +
                at;
       }},
      {"BindAllModes0777",
       {"bindfs"},
       [](const std::string& room, const std::string& at) {
         return "mkdir -p " + room + "/under && bindfs --perms=0777 --chmod-ignore " + room + "/under " + at;
       }},
  };
}

// The words the open says once of such a folder.
constexpr const char* kModesWords = "keeps no file modes of its own";
// The commits acknowledged before the committing process is killed.
constexpr Integer kAcknowledged = 25;

class ModelessMountTest : public TableStateTest, public ::testing::WithParamInterface<ModelessMount> {
 protected:
  void SetUp() override {
    TableStateTest::SetUp();
    if (HasFatalFailure()) return;
    if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount through";
    for (const char* program : GetParam().programs) {
      if (Bounded(std::string("command -v ") + program) != 0)
        GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
    }
    mount_ = root_ + "/mnt";
    ASSERT_TRUE(ForceDirectories(mount_));
    std::string said;
    const int exit = Bounded(GetParam().command(root_, mount_), &said);
    if (exit != 0 || !Mounted(mount_)) GTEST_SKIP() << "the mount was refused here (exit " << exit << "): " << said;
    mounted_ = true;
    // What the tests stand on: the mount shows write bits for others that
    // a chmod does not take away.
    const std::string probe = mount_ + "/probe";
    WriteText(probe, "x");
    ASSERT_EQ(chmod(probe.c_str(), 0600), 0) << "a chmod there fails rather than being ignored";
    struct stat st {};
    ASSERT_EQ(stat(probe.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0777u) << "the mount keeps modes: " << std::oct << (st.st_mode & 07777);
    ASSERT_EQ(unlink(probe.c_str()), 0);
    data_ = mount_ + "/data";
    ASSERT_TRUE(ForceDirectories(data_));
  }

  void TearDown() override {
    // Nothing may hold a file there when it is unmounted.
    engine_.reset();
    if (mounted_ && Bounded("umount " + mount_) != 0) {
      // Busy still (a process this test started that has not gone yet):
      // out of the tree at once, gone when the last file closes.
      std::string said;
      const int exit = Bounded("umount -l " + mount_, &said);
      ADD_FAILURE() << "the mount was busy at the end; lazy unmount: exit " << exit << " " << said;
    }
    TableStateTest::TearDown();
  }

  // Commits generations 2 on in a child process that is killed once it has
  // acknowledged kAcknowledged of them; answers the newest it acknowledged
  // before it died (its pipe read to the end), none when it did not get
  // that far within two minutes.
  std::optional<Integer> CommitUntilKilled() {
    engine_.reset();
    int acks[2];
    if (pipe(acks) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
      close(acks[0]);
      cfg_ = root_ + "/cfg-child";
      ForceDirectories(cfg_);
      if (OpenFolder(data_) != 0 || OpenCursors() != 0) _exit(2);
      // Room for every commit's blocks: no checkpoint takes them, and the
      // commits wait in journals when the kill comes.
      engine_->SetMaxRAM(512);
      // Bounded, should the parent never kill it.
      for (Integer g = 2; g < 2 + 100 * kAcknowledged; ++g) {
        if (Commit(g) != 0) _exit(3);
        if (write(acks[1], &g, sizeof g) != ssize_t(sizeof g)) _exit(4);
      }
      _exit(0);
    }
    close(acks[1]);
    Integer newest = -1, count = 0;
    const auto readAck = [&]() {
      pollfd p{acks[0], POLLIN, 0};
      if (poll(&p, 1, 120 * 1000) <= 0) return false;
      Integer g = 0;
      if (read(acks[0], &g, sizeof g) != ssize_t(sizeof g)) return false;
      newest = g;
      ++count;
      return true;
    };
    while (count < kAcknowledged && readAck()) {
    }
    kill(child, SIGKILL);
    int status = 0;
    const bool ended = WaitForChild(child, status);
    // The pipe's writer is gone: what is left in it was acknowledged before
    // the kill, and the read ends at its end.
    if (ended) {
      while (readAck()) {
      }
    }
    close(acks[0]);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the committing process ended by itself, status " << status;
    if (count < kAcknowledged) return std::nullopt;
    return newest;
  }

  // Opens the folder, reads every table, and answers the generation they
  // hold (none when the open was refused or a table was wrong, which it
  // reports); checks that the open set nothing aside and said once that
  // the file system keeps no modes.
  std::optional<Integer> OpenAndCheck(const char* which) {
    SCOPED_TRACE(which);
    std::string what;
    Outcome outcome = Outcome::Exact;
    TffRecoveryReport report;
    const std::optional<Integer> held = OpenAndHeld(what, outcome, &report);
    EXPECT_TRUE(held) << what;
    EXPECT_EQ(Count(report.modesNotKept, kModesWords), 1u) << report.modesNotKept;
    EXPECT_EQ(Count(log_.All(), kModesWords), 1u) << log_.All();
    EXPECT_TRUE(report.foreign.empty());
    EXPECT_EQ(report.lostCommits, 0u);
    ExpectNothingSetAside();
    return held;
  }

  void ExpectNothingSetAside() {
    for (const std::string& name : FilesIn(data_)) {
      EXPECT_EQ(name.find(ffcForeignSuffix), std::string::npos) << name << " was set aside";
      EXPECT_EQ(name.find(ffcUnrecoveredSuffix), std::string::npos) << name << " was set aside";
      EXPECT_EQ(name.find(".TMP"), std::string::npos) << "the open left " << name << " behind";
    }
  }

  std::string mount_;
  bool mounted_ = false;
};

// Tables built and closed cleanly on the mount, then a process that
// commits over them killed after 25 acknowledged commits: the next open is
// not refused, sets nothing aside, and every table holds the last
// acknowledged commit (or the one the kill cut from its acknowledgement)
// in its records, both indexes and every BLOB; it and every clean open
// after it say once that the file system keeps no modes, and no clean open
// or close sets FFSTRAN.CFG aside.
TEST_P(ModelessMountTest, AKillDuringCommitsLosesNoAcknowledgedCommit) {
  MakeFolder(1);
  ASSERT_EQ(OpenAndCheck("the clean open before the commits"), std::optional<Integer>(1));
  const std::optional<Integer> acknowledged = CommitUntilKilled();
  ASSERT_TRUE(acknowledged) << "the committing process did not acknowledge " << kAcknowledged << " commits";
  const std::vector<std::string> left = FilesIn(data_);
  ASSERT_TRUE(std::any_of(left.begin(), left.end(),
                          [](const std::string& f) { return ExtractFileExt(f) == std::string(".") + ffcJournalExt; }))
      << "no journal waits after the kill";
  const std::optional<Integer> recovered = OpenAndCheck("the open after the kill");
  ASSERT_TRUE(recovered);
  EXPECT_GE(*recovered, *acknowledged) << "acknowledged commits were lost";
  EXPECT_LE(*recovered, *acknowledged + 1) << "a commit the process never made";
  std::printf("%s: %d commits acknowledged before the kill, the open after it brought back %d\n", GetParam().name,
              int(*acknowledged - 1), int(*recovered - 1));
  for (const char* which : {"a clean open", "another clean open", "a third clean open"}) {
    EXPECT_EQ(OpenAndCheck(which), recovered);
  }
}

// An alias's folder on the mount: the warnings of `alias add` and of each
// start say that such a drive keeps no member out and that one with modes
// does, and ask for no chmod, which the drive would ignore.
TEST_P(ModelessMountTest, AnAliasFolderThereIsNamedAsKeepingNoMemberOut) {
  std::string said;
  for (const std::string& line : ffAliasFolderWarnings(data_)) said += line + "\n";
  EXPECT_NE(said.find("\"" + data_ + "\" is on a drive that keeps no file modes"), std::string::npos) << said;
  EXPECT_NE(said.find("keeps no member out"), std::string::npos) << said;
  EXPECT_NE(said.find("forge the server's journals"), std::string::npos) << said;
  EXPECT_NE(said.find("a drive that keeps modes, where mode 3770 keeps the members out"), std::string::npos) << said;
  EXPECT_EQ(said.find("chmod +t"), std::string::npos) << said;
  EXPECT_TRUE(FilesIn(data_).empty()) << "the probe left a file behind";
}

INSTANTIATE_TEST_SUITE_P(Mounts, ModelessMountTest, ::testing::ValuesIn(ModelessMounts()),
                         [](const ::testing::TestParamInfo<ModelessMount>& i) { return std::string(i.param.name); });

}  // namespace
