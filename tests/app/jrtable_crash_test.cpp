// Killing the program while it saves pages: every page whose save returned
// (the switch completed) is there after a restart, and the tables open.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "controls/ovcbase.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

constexpr int kDays = 12;
constexpr int kFirstDay = 150000;

// A person at the recovery question replays every complete journal.
bool CommitComplete(const TffJournalCase&) { return true; }

// The text the child writes for one version of a page.
std::string VersionText(int round, int version) {
  return "round " + std::to_string(round) + " version " + std::to_string(version) +
         std::string(static_cast<size_t>(200 + version * 37 % 3000), 'x');
}

// The text colour the child gives one version of a page.
int32_t TextColorOf(int version) { return version % 16; }

// The child: switches between pages, saving each, and reports every save
// that returned as (day, version) on `ack`; it never ends by itself.
[[noreturn]] void TypeAndSwitch(const std::string& home, int ack, int round) {
  ::setenv("QUORVEL_HOME", home.c_str(), 1);
  InstallHeadlessBackend();
  InitApplication();
  auto data = OpenTableJournal(home, "TIMBU", CommitComplete);
  for (int version = 0;; ++version) {
    const int32_t day = kFirstDay + version % kDays;
    jr::TPageRecord page;
    std::string text;
    if (!data->FindPageByDate(day, page, text)) page = jr::DefaultPage(day);
    text = VersionText(round, version);
    // The page's formatting changes with its text: a save is whole only
    // when both come from it.
    page.TextColorIndex = TextColorOf(version);
    data->SavePage(page, text);
    const int32_t msg[2] = {day, round * 100000 + version};
    if (::write(ack, msg, sizeof msg) != sizeof msg) std::_Exit(3);
  }
}

// The child's side, run only inside the crash test's children.
TEST(DataFormCrashChild, TypeAndSwitch) {
  const char* spec = std::getenv("QUORVEL_CRASH_CHILD");
  if (!spec) GTEST_SKIP() << "runs only as the crash test's child";
  const std::string s(spec);
  const size_t a = s.find('|'), b = s.find('|', a + 1);
  TypeAndSwitch(s.substr(0, a), std::stoi(s.substr(a + 1, b - a - 1)), std::stoi(s.substr(b + 1)));
}

TEST(DataFormCrash, AcknowledgedPagesSurviveAKillAtAnyMoment) {
  TTempDir home;
  jr::PrepareProgramFolder(home.Path());
  std::mt19937 random(20030709);
  std::map<int32_t, int> acknowledged;  // day -> round * 100000 + version of the last returned save
  for (int round = 0; round < 200; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A fresh program image: the parent's threads and their locks do not
      // come along into a child that only forked.
      ::close(fds[0]);
      ::setenv("QUORVEL_CRASH_CHILD", (home.Path() + "|" + std::to_string(fds[1]) + "|" +
                                       std::to_string(round)).c_str(), 1);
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
    int32_t msg[2];
    while (::read(fds[0], msg, sizeof msg) == sizeof msg) {
      acknowledged[msg[0]] = msg[1];
    }
    ::close(fds[0]);
  }
  ASSERT_FALSE(acknowledged.empty());

  ::setenv("QUORVEL_HOME", home.Path().c_str(), 1);
  InstallHeadlessBackend();
  InitApplication();
  {
    auto data = OpenTableJournal(home.Path(), "TIMBU", CommitComplete);
    for (const auto& [day, stamp] : acknowledged) {
      jr::TPageRecord page;
      std::string stored;
      ASSERT_TRUE(data->FindPageByDate(day, page, stored)) << "day " << day;
      // The acknowledged save or a later one whose acknowledgement the kill
      // cut off; either way a whole version, never a torn one.
      int r = -1, v = -1;
      ASSERT_EQ(std::sscanf(stored.c_str(), "round %d version %d", &r, &v), 2) << "day " << day;
      EXPECT_GE(r * 100000 + v, stamp) << "day " << day;
      EXPECT_EQ(stored, VersionText(r, v)) << "day " << day;
      EXPECT_EQ(page.TextColorIndex, TextColorOf(v)) << "day " << day << ": text and formatting of different saves";
    }
  }
  DoneApplication();
  FreeDefaultController();
  UninstallDisplayBackend();
  ::unsetenv("QUORVEL_HOME");
}

}  // namespace
