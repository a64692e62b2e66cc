// The server program's way to keep a table restored from a backup on
// purpose: `table accept ALIAS TABLE`, run while the server is stopped, and
// the table of the alias's folder opens again as it was put back.
#include <gtest/gtest.h>

#include "db/server/table_state_fixture.h"
#include "server_program.h"

namespace {

class ServerTableAcceptTest : public TableStateTest {
 protected:
  ProgramRun Command(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", cfg_});
    return RunServerProgram(args, "");
  }
};

TEST_F(ServerTableAcceptTest, ARestoredTableIsAcceptedByItsAliasAndOpens) {
  MakeFolder(6);
  const std::string backup = root_ + "/backup";
  ASSERT_EQ(system(("cp -a '" + data_ + "' '" + backup + "'").c_str()), 0);
  CommitOn(data_, 7, 9);
  for (const char* ext : kExts) PutFileBytes(TableFile(data_, 2, ext), FileBytes(TableFile(backup, 2, ext)));
  engine_.reset();
  ProgramRun r = Command({"alias", "add", "Shared", data_});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string what;
  ASSERT_EQ(OpenAndRead(data_, what), Outcome::Refused);
  r = Command({"table", "accept", "Shared", "T9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("T9"), std::string::npos) << r.err;
  r = Command({"table", "accept", "Nowhere", "T2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no alias"), std::string::npos) << r.err;
  r = Command({"table", "accept", "Shared", "T2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("accepted table \"T2\""), std::string::npos) << r.out;
  EXPECT_EQ(OpenAndRead(data_, what), Outcome::Exact) << what;
  r = RunServerProgram({"--help"}, "");
  EXPECT_NE(r.out.find("table accept ALIAS TABLE"), std::string::npos) << r.out;
}

}  // namespace
