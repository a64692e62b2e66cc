/*
 * Checks ShellOpen, which hands a target to xdg-open through a replaceable program runner, and
 * SpawnProgram, which runs a program directly. The fixture installs a runner lambda that records
 * each argv and mode and reports a start according to startable_. TearDown resets the runner with
 * nullptr. The SpawnProgram tests run real programs and check exit codes, captured output, the
 * child's environment and its standard input.
 */
#include "platform/gui/shellopen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One recorded runner call: the whole argument vector, program name first, and the mode requested.
struct TCall {
  std::vector<std::string> argv;
  TRunMode mode;
};

class ShellOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode mode) {
      calls_.push_back({argv, mode});
      TRunResult r;
      r.started = startable_;
      // exitCode follows started: 0 for a start, -1 when startable_ is false, so a test can make
      // the opener look unstartable.
      r.exitCode = startable_ ? 0 : -1;
      return r;
    });
  }
  void TearDown() override { SetProgramRunner(nullptr); }

  std::vector<TCall> calls_;
  bool startable_ = true;
};

TEST_F(ShellOpenTest, RefusesWhatTheOpenerWouldTakeForAnOption) {
  // Each target is empty or begins with a dash, so the opener could read it as an option;
  // ShellOpen must return false without calling the runner.
  for (const char* target : {"", "-x", "--help", "-", "--"}) {
    EXPECT_FALSE(ShellOpen(target)) << target;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(ShellOpenTest, PassesTheTargetAsOneArgumentWithoutAShell) {
  // Spaces, quotes, backticks, $( ), ; and | would all be interpreted by a shell; the expectation
  // below needs the string as one unchanged argv element.
  const std::string tricky = "http://example.invalid/a b?c=1&d=$(id);rm -rf ~ `x` \"q\" 'q' |more";
  ASSERT_TRUE(ShellOpen(tricky));
  // A dash in the middle of a path is accepted; only a leading dash is refused.
  ASSERT_TRUE(ShellOpen("/home/user/file -x.txt"));
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].argv, (std::vector<std::string>{"xdg-open", tricky}));
  EXPECT_EQ(calls_[0].mode, TRunMode::Detach);  // never waits for the browser
  EXPECT_EQ(calls_[1].argv, (std::vector<std::string>{"xdg-open", "/home/user/file -x.txt"}));
}

TEST_F(ShellOpenTest, HandsOverUtf8) {
  ASSERT_TRUE(ShellOpen("/tmp/caf\xE9 \x80.txt"));
  ASSERT_EQ(calls_.size(), 1u);
  // The bytes above 0x7F come back as multi-byte UTF-8 sequences, while the ASCII bytes stay as
  // they are.
  EXPECT_EQ(calls_[0].argv[1], "/tmp/caf\xC3\xA9 \xE2\x82\xAC.txt");
}

TEST_F(ShellOpenTest, FailsWhenTheOpenerCannotStart) {
  startable_ = false;
  EXPECT_FALSE(ShellOpen("https://example.invalid/"));
  // The runner was still called once; the false result comes from started being false.
  EXPECT_EQ(calls_.size(), 1u);
}

// The real runner: arguments reach the program exactly, with no shell in
// between to expand or split them.
TEST(SpawnProgram, ArgumentsArriveUntouched) {
  // printf repeats its format for each remaining argument, so each argument appears followed by |;
  // any shell expansion or splitting would change this string.
  TRunResult r = SpawnProgram({"printf", "%s|", "a b", "$HOME", "*", ";ls", "`id`"}, TRunMode::Capture);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "a b|$HOME|*|;ls|`id`|");
}

TEST(SpawnProgram, ReportsExitStatusAndMissingPrograms) {
  EXPECT_EQ(SpawnProgram({"false"}, TRunMode::Wait).exitCode, 1);
  EXPECT_EQ(SpawnProgram({"true"}, TRunMode::Wait).exitCode, 0);
  // A missing program and an empty argv both report started as false instead of giving an exit
  // code.
  EXPECT_FALSE(SpawnProgram({"no-such-program-quorvel"}, TRunMode::Wait).started);
  EXPECT_FALSE(SpawnProgram({}, TRunMode::Wait).started);
  EXPECT_FALSE(RunProgram({}, TRunMode::Wait).started);
  // Detach returns once the program has started, so only started is checked.
  EXPECT_TRUE(SpawnProgram({"true"}, TRunMode::Detach).started);
}

TEST(SpawnProgram, CapturedProgramsSpeakTheCLocaleAndReadNothing) {
  TRunResult r = SpawnProgram({"env"}, TRunMode::Capture);
  ASSERT_TRUE(r.started);
  // env prints one NAME=value per line, so the newline after LC_ALL=C proves the exact value.
  EXPECT_NE(r.output.find("LC_ALL=C\n"), std::string::npos);
  // Standard input is empty: cat ends at once instead of waiting.
  r = SpawnProgram({"cat"}, TRunMode::Capture);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
}

}  // namespace
