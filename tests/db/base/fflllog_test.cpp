// Repeated lines of the server's log: a refusal or failure that repeats is
// one line, then a count at each power of ten, kept per subject, object
// and cause; only a success of that same object (or, for a refusal, of the
// subject) ends the count.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/base/fflllog.h"

namespace {

// Each cause names the table file it is used with below, under alias Shared.
const std::string kBadIndex = "Block just read from file is not a valid index block [S_bob.FF2]";
const std::string kDiskFull = "The disk is out of free space [S_ann.FF2]";

// One case in the table: name becomes the test name, run drives r, and expected lists every line
// in order.
struct LinesCase {
  const char* name;
  // Runs against `r`, adding every line it is told to write to `lines`.
  std::function<void(TffRepeatedLines& r, std::vector<std::string>& lines)> run;
  std::vector<std::string> expected;
};

// Appends the lines a call returns; a call may return none.
void Add(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

class RepeatedLinesTest : public ::testing::TestWithParam<LinesCase> {};

TEST_P(RepeatedLinesTest, WritesTheseLines) {
  TffRepeatedLines r;
  std::vector<std::string> lines;
  GetParam().run(r, lines);
  EXPECT_EQ(lines, GetParam().expected);
}

const LinesCase kLinesCases[] = {
    {"OtherTablesSavesInABusyAliasKeepAFailureCounted",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       // Saves of another table and of the alias itself do not end S_bob's count, so 1000 failures
       // give the first line plus counts at 10, 100 and 1000.
       for (int i = 0; i < 1000; ++i) {
         Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
         Add(lines, r.ClearFailures("Shared", {"S_ann"}));
         Add(lines, r.Clear("Shared"));
       }
     },
     {"Shared: " + kBadIndex,
      "The same failure in Shared for the 10th time (written once, then counted): " + kBadIndex,
      "The same failure in Shared for the 100th time (written once, then counted): " + kBadIndex,
      "The same failure in Shared for the 1000th time (written once, then counted): " + kBadIndex}},
    {"ASaveOfTheSameTableTellsItsCountAndTheFailureComingBackIsCounted",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       for (int i = 0; i < 12; ++i) Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
       // A save that lists S_bob ends its count with the total, 12, and the same failure right
       // after is counted rather than written again.
       Add(lines, r.ClearFailures("Shared", {"S_ann", "S_bob"}));
       Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
     },
     {"Shared: " + kBadIndex,
      "The same failure in Shared for the 10th time (written once, then counted): " + kBadIndex,
      "Shared: S_bob went through again after 12 failures: " + kBadIndex}},
    {"CausesAndObjectsAreCountedApart",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       // Each subject, object and cause keeps its own count, so each first failure is written
       // once; clearing S_ann ends only its count, and S_bob's fourth failure stays silent.
       for (int i = 0; i < 3; ++i) {
         Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
         Add(lines, r.NoteFailure("Shared", "S_ann", kDiskFull));
         Add(lines, r.NoteFailure("Other", "S_bob", kBadIndex));
       }
       Add(lines, r.ClearFailures("Shared", {"S_ann"}));
       Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
     },
     {"Shared: " + kBadIndex, "Shared: " + kDiskFull, "Other: " + kBadIndex,
      "Shared: S_ann went through again after 3 failures: " + kDiskFull}},
    {"FailuresAreNeverToldAsRefusalsOfTheAlias",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       for (int i = 0; i < 2; ++i) Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
       // Clear of the alias ends only refusals, so it writes nothing for these failures.
       Add(lines, r.Clear("Shared"));
     },
     {"Shared: " + kBadIndex}},
    {"AFirstLineOfItsOwnIsCountedByItsCause",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       const std::string held = "Lock requests on table 'S_bob' timed out, held by user \"ann\" on connection 3";
       // The fourth argument is the text of the first line, while the count lines use the cause,
       // the third argument; the count reaches 10 at i = 9.
       for (int i = 0; i < 10; ++i)
         Add(lines, r.NoteFailure("Shared", "S_bob", held, "A lock request of connection " + std::to_string(i)));
       Add(lines, r.ClearFailures("Shared", {"S_bob"}));
     },
     {"Shared: A lock request of connection 0",
      "The same failure in Shared for the 10th time (written once, then counted): Lock requests on table 'S_bob' "
      "timed out, held by user \"ann\" on connection 3",
      "Shared: S_bob went through again after 10 failures: Lock requests on table 'S_bob' timed out, held by user "
      "\"ann\" on connection 3"}},
    {"ALockWaitIsCountedUntilItsLockIsGivenUpNotUntilTheTableIsSaved",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       const std::string held = "Lock requests on table 'S_bob' timed out, held by user \"ann\" on connection 3";
       for (int i = 0; i < 12; ++i) {
         Add(lines, r.NoteLockWait("Shared", "S_bob", held, "A lock request of try " + std::to_string(i)));
         // A save of the table does not end a lock wait.
         Add(lines, r.ClearFailures("Shared", {"S_bob"}));
       }
       // Only EndLockWaits ends the wait, writing the total of 12, and the second call finds
       // nothing left to end.
       Add(lines, r.EndLockWaits("Shared", "S_bob"));
       Add(lines, r.EndLockWaits("Shared", "S_bob"));
     },
     {"Shared: A lock request of try 0",
      "The same failure in Shared for the 10th time (written once, then counted): " + 
          std::string("Lock requests on table 'S_bob' timed out, held by user \"ann\" on connection 3"),
      "Shared: S_bob went through again after 12 failures: Lock requests on table 'S_bob' timed out, held by user "
      "\"ann\" on connection 3"}},
    {"AnAliasRefusedIsServedAgainOnce",
     [](TffRepeatedLines& r, std::vector<std::string>& lines) {
       // Note records a refusal of the alias; a table's save does not end it, and Clear ends it
       // once.
       for (int i = 0; i < 2; ++i) Add(lines, r.Note("Shared", "its journal names a table outside the folder"));
       Add(lines, r.ClearFailures("Shared", {"S_bob"}));
       Add(lines, r.Clear("Shared"));
       Add(lines, r.Clear("Shared"));
     },
     {"Refused to open Shared: its journal names a table outside the folder",
      "Shared is served again after 2 refusals: its journal names a table outside the folder"}},
};

// Names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, RepeatedLinesTest, ::testing::ValuesIn(kLinesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& i) { return std::string(i.param.name); });

// A table file replaced under the server again and again: each save fails
// a while, then one goes through. Within an interval since the first line
// the failure and its end are written once; what came back is told as a
// count when the interval is over, and the next failure is written afresh.
TEST(RepeatedLinesIntervalTest, AFailureThatComesAndGoesIsToldOncePerInterval) {
  // now starts at the clock's epoch and is moved by hand; the function passed in gives r its time,
  // with an interval of 5 minutes.
  TffRepeatedLines::Clock::time_point now{};
  TffRepeatedLines r(std::chrono::minutes(5), [&] { return now; });
  std::vector<std::string> lines;
  for (int cycle = 0; cycle < 3; ++cycle) {
    // Nineteen failures per cycle: the first cycle writes the first line, the 10th count and the
    // end, and later cycles inside the interval write nothing.
    for (int i = 0; i < 19; ++i) Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
    Add(lines, r.ClearFailures("Shared", {"S_bob"}));
    now += std::chrono::minutes(1);
  }
  // Another cause is written as it comes.
  Add(lines, r.NoteFailure("Shared", "S_bob", kDiskFull));
  // now is 5 minutes past the first line, so the next save closes the interval and reports 2 × 19
  // = 38 failures from cycles two and three.
  now += std::chrono::minutes(2);
  Add(lines, r.ClearFailures("Shared", {"S_bob"}));
  // After the interval's report, the failure is written again as a first line.
  Add(lines, r.NoteFailure("Shared", "S_bob", kBadIndex));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Shared: " + kBadIndex,
                       "The same failure in Shared for the 10th time (written once, then counted): " + kBadIndex,
                       "Shared: S_bob went through again after 19 failures: " + kBadIndex,
                       "Shared: " + kDiskFull,
                       "Shared: S_bob failed 38 more times in the last 300 s, going through in between: " + kBadIndex,
                       "Shared: " + kBadIndex}));
}

}  // namespace
