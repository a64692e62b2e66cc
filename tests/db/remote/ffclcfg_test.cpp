/*
 * Checks how the client's protocol and server name are read from and written to FF2.INI in the
 * folder named by QUORVEL_HOME. The fixture points that variable at a fresh per-process folder,
 * with a trailing slash, and puts back the old value or unsets it afterwards. Tests write the ini
 * directly or set the process-wide override, then read through the library.
 */
#include "db/remote/ffclcfg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "db/base/ffllexcp.h"

namespace fs = std::filesystem;

namespace {

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes out of each other's folder.
    dir_ = fs::temp_directory_path() / ("ffclcfg_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The old value is kept so TearDown restores exactly what was there, including its absence.
    const char* old = std::getenv("QUORVEL_HOME");
    hadHome_ = old != nullptr;
    if (old) oldHome_ = old;
    ::setenv("QUORVEL_HOME", (dir_.string() + "/").c_str(), 1);
  }
  void TearDown() override {
    if (hadHome_) ::setenv("QUORVEL_HOME", oldHome_.c_str(), 1);
    else ::unsetenv("QUORVEL_HOME");
    fs::remove_all(dir_);
  }
  void WriteIni(const std::string& text) { std::ofstream(dir_ / "FF2.INI") << text; }

  fs::path dir_;
  bool hadHome_ = false;
  std::string oldHome_;
};

TEST_F(ClientConfigTest, NoFileGivesSingleUserAndWritingCreatesTheOneSection) {
  TffProtocolClass protocol = nullptr;
  std::string name, server = "x";
  // With no file, reading falls back to Single User and an empty server name and creates nothing.
  ffReadClientProtocol(protocol, name);
  ffReadClientServerName(server);
  EXPECT_EQ(protocol, &TffSingleUserProtocol);
  EXPECT_EQ(name, "Single User");
  EXPECT_EQ(server, "");
  EXPECT_FALSE(fs::exists(dir_ / "FF2.INI"));

  ffWriteClientProtocol("Single User");
  ASSERT_TRUE(fs::exists(dir_ / "FF2.INI"));
  // An independent reader of the ini format sees exactly one section with
  // one key, and no server name.
  std::string cmd = "python3 -c \"import configparser,sys; c=configparser.ConfigParser(); c.optionxform=str; "
                    "c.read(sys.argv[1]); "
                    "assert c.sections()==['Client Configuration'], c.sections(); "
                    "assert dict(c['Client Configuration'])=={'Protocol':'Single User'}\" '" +
                    (dir_ / "FF2.INI").string() + "'";
  // Python's configparser, with optionxform=str so key case is kept, reads the file on its own;
  // the command exits 0 only if both asserts hold.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST_F(ClientConfigTest, ProtocolNamesCompareWithoutCaseButTheKindIsExact) {
  struct Case {
    const char* value;
    TffProtocolClass protocol;
    const char* name;
    TffProtocolType kind;
  } cases[] = {
      {"TCP/IP", &TffTCPIPProtocol, "TCP/IP", ptTCPIP},
      {"tcp/ip", &TffTCPIPProtocol, "tcp/ip", ptSingleUser},
      {"IPX/SPX", &TffIPXSPXProtocol, "IPX/SPX", ptIPXSPX},
      {"single USER", &TffSingleUserProtocol, "single USER", ptSingleUser},
      {"Carrier pigeon", &TffSingleUserProtocol, "Single User", ptSingleUser},
      {"", &TffSingleUserProtocol, "Single User", ptSingleUser},
  };
  // Each case rewrites the file with its protocol and a 70-character server name, which always
  // reads back cut to 63. Names match without case and keep the file's spelling, but
  // ffProtocolKindFromName compares exactly, so "tcp/ip" gives ptSingleUser; unknown and empty
  // names become Single User.
  for (const Case& c : cases) {
    WriteIni(std::string("[Client Configuration]\nProtocol=") + c.value + "\nServerName=" + std::string(70, 's') +
             "\n");
    TffProtocolClass protocol = nullptr;
    std::string name, server;
    ffReadClientProtocol(protocol, name);
    ffReadClientServerName(server);
    EXPECT_EQ(protocol, c.protocol) << c.value;
    EXPECT_EQ(name, c.name) << c.value;
    EXPECT_EQ(ffProtocolKindFromName(name), c.kind) << c.value;
    EXPECT_EQ(server, std::string(63, 's'));
  }
  EXPECT_EQ(ffGetProtocolName(&TffIPXSPXProtocol), "IPX/SPX");
  EXPECT_EQ(ffGetProtocolName(nullptr), "");
}

TEST_F(ClientConfigTest, OverrideTakesThePlaceOfTheFile) {
  WriteIni("[Client Configuration]\nProtocol=IPX/SPX\nServerName=fromfile\n");
  TffClientConfigOverride& o = ffClientConfigOverride();
  o = {true, &TffTCPIPProtocol, "TCP/IP", "override"};
  TffProtocolClass protocol = nullptr;
  std::string name, server;
  ffReadClientProtocol(protocol, name);
  ffReadClientServerName(server);
  // The override is process-wide, so it is cleared before the checks and later tests read the file
  // again.
  o = {};
  EXPECT_EQ(protocol, &TffTCPIPProtocol);
  EXPECT_EQ(server, "override");
}

TEST_F(ClientConfigTest, TooLongAPathIsRefusedNotCut) {
  // A cut path would name a different file, maybe in another folder.
  fs::path deep = dir_ / std::string(120, 'a') / std::string(120, 'b');
  // Two 120-character levels below dir_ put the ini path past 255 characters.
  fs::create_directories(deep);
  ::setenv("QUORVEL_HOME", (deep.string() + "/").c_str(), 1);
  try {
    ffWriteClientProtocol("Single User");
    FAIL() << "a path over 255 characters was accepted";
  } catch (const EffClientException& e) {
    EXPECT_EQ(e.ErrorCode(), 54588);
    EXPECT_NE(std::string(e.what()).find("too long"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(fs::exists(deep / "FF2.INI"));
}

}  // namespace
