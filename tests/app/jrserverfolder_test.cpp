// The journal and the database server never work on one folder at once:
// whichever comes first keeps the folder, and the other says so in a
// sentence that names it. A server that died holds nothing.
#include <signal.h>
#include <sys/stat.h>

#include <string>

#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "db/remote/server_program.h"
#include "jrformtest.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"

namespace {

constexpr TffResult kFolderInUse = 10245;

class JournalBesideServerTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    program_ = ExcludeTrailingPathDelimiter(dir_.Path());
    cfg_ = ExcludeTrailingPathDelimiter(cfgDir_.Path());
    ::setenv("QUORVEL_HOME", program_.c_str(), 1);
    jr::PrepareProgramFolder(program_);
  }
  void TearDown() override {
    JrFormTest::TearDown();
    ::unsetenv("QUORVEL_HOME");
  }
  // A server on `config` with an administrator, serving TCP on a free port.
  uint16_t Serve(ServerProcess& server, const std::string& config) {
    const ProgramRun r = RunServerProgram({"--config", config, "user", "passwd", "Admin"}, "adm1n-pass\n");
    EXPECT_EQ(r.status, 0) << r.err;
    return server.Start({"--config", config, "--port", "0", "--no-local"});
  }
  // The journal's start on its program folder: empty when it opened, else
  // what it said.
  std::string OpenJournal() {
    try {
      auto data = OpenTableJournal(program_, "TIMBU");
      return "";
    } catch (const Exception& e) {
      return e.Message().empty() ? "(no message)" : e.Message();
    }
  }

  TTempDir dir_, cfgDir_;
  std::string program_, cfg_;
};

// A server started on the journal's program folder while the journal runs
// is refused, and so is a client's database of the journal's data folder.
TEST_F(JournalBesideServerTest, TheServerKeepsOffTheFoldersOfARunningJournal) {
  auto journal = OpenTableJournal(program_, "TIMBU");
  const ProgramRun r = RunServerProgram({"--config", program_, "--port", "0", "--no-local"}, "");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find(program_), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("in use"), std::string::npos) << r.err;

  ServerProcess server;
  const uint16_t port = Serve(server, cfg_);
  ASSERT_NE(port, 0);
  RemoteLogin admin(port, "Admin", "adm1n-pass");
  ASSERT_EQ(admin.rc, 0);
  TffDatabaseID db = 0;
  EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, jr::DataFolder(program_), omReadWrite, smShared, 5000, db),
            kFolderInUse);
  journal.reset();
  EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, jr::DataFolder(program_), omReadWrite, smShared, 5000, db),
            0);
  // Now the server works on the data folder: the journal does not start.
  const std::string said = OpenJournal();
  EXPECT_NE(said.find(ExcludeTrailingPathDelimiter(jr::DataFolder(program_))), std::string::npos) << said;
  EXPECT_NE(said.find("in use"), std::string::npos) << said;
  EXPECT_EQ(server.Stop(), 0);
}

// A journal started on a running server's configuration folder is refused
// with the folder named; once the server is killed, the journal starts.
TEST_F(JournalBesideServerTest, TheJournalKeepsOffARunningServersFolderUntilTheServerIsGone) {
  ServerProcess server;
  ASSERT_NE(Serve(server, program_), 0);
  const std::string said = OpenJournal();
  EXPECT_NE(said.find(program_), std::string::npos) << said;
  EXPECT_NE(said.find("in use"), std::string::npos) << said;
  // Killed, it holds nothing any more.
  kill(server.Pid(), SIGKILL);
  server.Stop();
  EXPECT_EQ(OpenJournal(), "");
}

}  // namespace
