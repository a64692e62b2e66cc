// The journal started while its user runs a database server: it works on
// its own engine and its own Data folder, asks for no server log-on and
// never reaches the server, whatever FF2.INI says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/jrformtest.h"
#include "app/jrpasswordcheck.h"
#include "app/jrpagerecord.h"
#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "platform/rtl/files.h"
#include "platform/rtl/inifiles.h"
#include "server_program.h"
#include "support/raw_file.h"
#include "support/scoped_env.h"

namespace {

constexpr jr::TKdfLimits kQuick{1, 8192};

// A server of the test's user on its local socket and a TCP port, with an
// alias named like the journal's own: pages that reached it would land in
// its folder.
class JournalBesideServerTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    root_ = dir_.Path();
    ASSERT_EQ(mkdir((root_ + "/run").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((root_ + "/shared").c_str(), 0700), 0);
    runtime_.emplace("XDG_RUNTIME_DIR", root_ + "/run");
    const std::string cfg = root_ + "/cfg";
    ProgramRun r = RunServerProgram({"--config", cfg, "user", "passwd", "Admin"}, "adm1n-pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunServerProgram({"--config", cfg, "alias", "add", "Quorvel", root_ + "/shared"}, "");
    ASSERT_EQ(r.status, 0) << r.err;
    port_ = server_.Start({"--config", cfg, "--port", "0"}, {}, root_ + "/server.err");
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    server_.Stop();
    runtime_.reset();
    JrFormTest::TearDown();
  }

  TTempDir dir_;
  std::string root_;
  std::optional<ScopedEnv> runtime_;
  ServerProcess server_;
  uint16_t port_ = 0;
};

TEST_F(JournalBesideServerTest, TheJournalKeepsToItsOwnEngineAndAsksForNoServerLogOn) {
  struct Case {
    const char* what;
    std::string ini;  // FF2.INI's text; empty: no such file
  };
  const Case cases[] = {
      {"no FF2.INI", ""},
      {"FF2.INI naming the local socket", "[Client Configuration]\nProtocol=Single User\n"},
      {"FF2.INI naming the server's port",
       "[Client Configuration]\nProtocol=TCP/IP\nServerName=server@127.0.0.1:" + std::to_string(port_) + "\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = root_ + "/home" + std::to_string(++n);
    // The program folder as the program prepares it.
    ASSERT_TRUE(std::filesystem::create_directories(jr::DataFolder(home)));
    const ScopedEnv quorvelHome("QUORVEL_HOME", home);
    if (!c.ini.empty()) std::ofstream(home + "/FF2.INI") << c.ini;
    // A log-on asked by any session of the library's own client is counted
    // and refused, rather than shown.
    int asked = 0;
    TffSession* automatic = FindSession("[automatic]");
    ASSERT_NE(automatic, nullptr);
    automatic->OnLogin = [&](TObject*, std::string&, std::string&, bool& result) {
      ++asked;
      result = false;
    };
    {
      std::unique_ptr<TfmTables, TComponentDeleter> t(new TfmTables(Application, home, "TIMBU"));
      t->Start();
      jr::TJournalPassword pw(t->Passwords(), "KESTRO", kQuick);
      ASSERT_TRUE(pw.Set("secret"));
      jr::TPageRecord page = jr::DefaultPage(45000);
      t->SavePage(page, "words of the day");
      EXPECT_EQ(t->tblQuorvel->RecordCount(), 1);
    }
    automatic->OnLogin = nullptr;
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(FileExists(jr::TableFile(home, jr::kJournalTable)));
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/shared"));
    EXPECT_EQ(TIniFile(home + "/FF2.INI").ReadString("Client Configuration", "Protocol", ""), "Single User");
  }
  // The server never saw a log-in.
  const std::string log = RawFileBytes(root_ + "/server.err");
  EXPECT_EQ(log.find("log-in of"), std::string::npos) << log;
}

}  // namespace
