// Killing the program while it saves pages: every page whose save returned
// (the switch completed) is there after a restart, whole and with its own
// formatting, and so is the last password change that returned; the tables
// open, and their indexes agree with their records. Page sizes vary from a
// few bytes to 300 KB, so saves grow and shrink page texts across many
// segments and some write their new blocks before their journal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/jrsettings.h"
#include "controls/ovcbase.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "tests/support/journal_typist.h"

namespace {

// The child's side, run only inside the crash test's children: saves pages
// and reports each save that returned; it never ends by itself.
TEST(DataFormCrashChild, TypeAndSwitch) {
  const char* spec = std::getenv("QUORVEL_CRASH_CHILD");
  if (!spec) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string s(spec);
  const size_t a = s.find('|'), b = s.find('|', a + 1), c = s.find('|', b + 1);
  const std::string home = s.substr(0, a);
  ::setenv("QUORVEL_HOME", home.c_str(), 1);
  InstallHeadlessBackend();
  InitApplication();
  typist::Type(home, std::stoi(s.substr(a + 1, b - a - 1)), std::stoi(s.substr(b + 1, c - b - 1)),
               typist::Options{}, s.substr(c + 1));
}

TEST(DataFormCrash, AcknowledgedPagesSurviveAKillAtAnyMoment) {
  TTempDir home, work;
  jr::PrepareProgramFolder(home.Path());
  std::mt19937 random(20030709);
  typist::Acknowledged acknowledged;
  // Each child first checks the tables against what the children before it
  // were told, so a fault shows in the round that made it, before later
  // saves of the same dates cover it.
  const std::string expected = work / "acknowledged";
  int rounds = 0;
  // 200 rounds, or as many past the first 40 as fit in two minutes: a
  // loaded machine or a sanitizer build runs fewer, and the test still ends
  // well within its time limit there.
  const auto budget = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (int round = 0; round < 200 && (round < 40 || std::chrono::steady_clock::now() < budget); ++round, ++rounds) {
    acknowledged.Save(expected);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A fresh program image: the parent's threads and their locks do not
      // come along into a child that only forked.
      ::close(fds[0]);
      ::setenv("QUORVEL_CRASH_CHILD", (home.Path() + "|" + std::to_string(fds[1]) + "|" +
                                       std::to_string(round) + "|" + expected).c_str(), 1);
      // The child's own test report would mix into the parent's.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/proc/self/exe", "test_app", "--gtest_filter=DataFormCrashChild.*", nullptr);
      std::_Exit(127);
    }
    ::close(fds[1]);
    // Even rounds are killed at any moment from start-up on (opening,
    // recovery, the first saves); odd rounds once saving is under way, so a
    // slow start (a loaded machine, a sanitizer build) still gives saves.
    if (round % 2 == 1) {
      pollfd ready{fds[0], POLLIN, 0};
      ::poll(&ready, 1, 10000);
    }
    ::usleep(std::uniform_int_distribution<int>(5000, 250000)(random));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    acknowledged.Absorb(fds[0]);
    ::close(fds[0]);
    if (acknowledged.faults > 0) {
      ADD_FAILURE() << "round " << round << ": the tables the child opened were not as the earlier children told";
      ++rounds;
      break;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "round " << round << ": the child failed";
  }
  RecordProperty("rounds", rounds);
  ASSERT_FALSE(acknowledged.pages.empty());
  EXPECT_GE(acknowledged.password, 0) << "no password change returned";

  ::setenv("QUORVEL_HOME", home.Path().c_str(), 1);
  InstallHeadlessBackend();
  InitApplication();
  for (const std::string& fault : typist::Check(home.Path(), acknowledged, rounds)) ADD_FAILURE() << fault;
  DoneApplication();
  FreeDefaultController();
  UninstallDisplayBackend();
  ::unsetenv("QUORVEL_HOME");
}

}  // namespace
