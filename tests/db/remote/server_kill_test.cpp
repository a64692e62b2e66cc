// The server program killed while eight users save and five log in and
// out: after each restart every commit that answered 0 is there exactly
// once, no transaction is there in part, and every index walks the table to
// its end. bench/server_kill_stress runs the same for many kills.
#include <gtest/gtest.h>

#include <cstdlib>

#include "db/server/engine_fixture.h"
#include "server_child.h"
#include "tests/support/server_kill.h"

namespace {

// The users' side, run only inside the scenario's child processes:
// "saver|port|data folder|client|in|out" or "logger|port|in".
TEST(ServerKillChild, Run) {
  const auto part = ServerChildSpec("QUORVEL_KILL_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as a user of the server kill test";
  if (part[0] == "saver" && part.size() == 6)
    _exit(killrun::SaverMain(uint16_t(std::stoi(part[1])), part[2], std::stoi(part[3]), std::stoi(part[4]),
                             std::stoi(part[5])));
  if (part[0] == "logger" && part.size() == 3) _exit(killrun::LoggerMain(uint16_t(std::stoi(part[1])), std::stoi(part[2])));
  _exit(2);
}

class ServerKillTest : public EngineTest {};

TEST_F(ServerKillTest, EveryAcknowledgedSaveIsThereOnceAfterEachKill) {
  killrun::Options o;
  o.serverProgram = QUORVEL_SERVER_PROGRAM;
  o.folders.root = root_ + "/run";
  o.kills = 3;
  o.minRunMs = 500;
  o.maxRunMs = 2000;
  o.seed = uint32_t(std::random_device{}());
  o.startChild = [&](bool saver, int index, uint16_t port, killrun::Child& child) {
    const std::string data = o.folders.Data();
    return killrun::StartChild(
        {"/proc/self/exe", "--gtest_filter=ServerKillChild.*"}, {},
        [&](int in, int out) {
          return "QUORVEL_KILL_CHILD=" + (saver ? "saver|" + std::to_string(port) + "|" + data + "|" +
                                                      std::to_string(index) + "|" + std::to_string(in) + "|" +
                                                      std::to_string(out)
                                                : "logger|" + std::to_string(port) + "|" + std::to_string(in));
        },
        child);
  };
  const killrun::Result r = killrun::Run(o);
  std::string faults;
  for (const auto& f : r.faults) faults += f + "\n";
  ASSERT_EQ(r.error, "") << "seed " << o.seed << "\n" << faults;
  EXPECT_EQ(r.kills, o.kills);
  EXPECT_GT(r.acknowledged, 0) << "no commit answered at all";
  EXPECT_EQ(r.lost, 0) << faults;
  EXPECT_EQ(r.duplicated, 0) << faults;
  EXPECT_EQ(r.halfApplied, 0) << faults;
  EXPECT_EQ(r.unexpected, 0) << faults;
  EXPECT_EQ(r.walkErrors, 0) << faults;
  EXPECT_TRUE(r.faults.empty()) << "seed " << o.seed << "\n" << faults;
}

}  // namespace
