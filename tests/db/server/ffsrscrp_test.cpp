// Configuration scripts: keywords, their accepted values, sections, and
// lines that define aliases.
#include "db/server/ffsrscrp.h"

#include "engine_fixture.h"

namespace {
struct LineCase {
  const char* key;
  const char* value;
  std::function<Integer(const TffGeneralInfo&)> read;
  Integer expected;
};
}  // namespace

// Each case gets a fresh configuration and runner, so no earlier line's setting carries over.
// Where the value is refused, the expected number is what a fresh configuration keeps. For
// example, MaxRAM=0 and MaxRAM=abc both read back 10. CollectFreq=30000 reads back 300000, the
// same as 3600000, while 30001 is kept as given.
TEST(ConfigScript, KeywordsTakeOnlyValidValues) {
  auto maxRAM = [](const TffGeneralInfo& g) { return g.giMaxRAM; };
  auto freq = [](const TffGeneralInfo& g) { return g.giCollectFreq; };
  auto prio = [](const TffGeneralInfo& g) { return g.giPriority; };
  auto ro = [](const TffGeneralInfo& g) { return Integer(g.giReadOnly); };
  auto secure = [](const TffGeneralInfo& g) { return Integer(g.giIsSecure); };
  auto temp = [](const TffGeneralInfo& g) { return g.giTempStoreSize; };
  auto tcpif = [](const TffGeneralInfo& g) { return g.giTCPInterface; };
  auto retries = [](const TffGeneralInfo& g) { return g.giKARetries; };
  // The keyword matches whatever its case ("maxram"), and Priority takes both the spaced and the
  // run-together name. The limits are exact: TempStoreSize 2048 is kept and 2049 is not, and
  // AliveRetries 100 is kept and 101 is not. TCPInterface takes a negative number but reads "junk"
  // as 0.
  const std::vector<LineCase> cases{
      {"MaxRAM", "0", maxRAM, 10},         {"MaxRAM", "abc", maxRAM, 10},
      {"maxram", "64", maxRAM, 64},        {"CollectFreq", "30000", freq, 300000},
      {"CollectFreq", "30001", freq, 30001}, {"CollectFreq", "3600000", freq, 300000},
      {"Priority", "below normal", prio, -1}, {"Priority", "BelowNormal", prio, -1},
      {"Priority", "idle", prio, 0},       {"Priority", "Highest", prio, 2},
      {"ReadOnly", "maybe", ro, 0},        {"ReadOnly", "Yes", ro, 1},
      {"UseLogin", "TRUE", secure, 1},     {"UseLogin", "0", secure, 0},
      {"TempStoreSize", "2049", temp, 20}, {"TempStoreSize", "2048", temp, 2048},
      {"TCPInterface", "junk", tcpif, 0},  {"TCPInterface", "-3", tcpif, -3},
      {"AliveRetries", "101", retries, 5}, {"AliveRetries", "100", retries, 100},
  };
  for (const auto& c : cases) {
    TffServerConfiguration cfg;
    TffScriptRunner run(cfg);
    bool del = false;
    // `del` is set when a line asks for the script to be deleted. None of these keys does, so it
    // must stay false.
    run.ProcessLine(c.key, c.value, del);
    EXPECT_EQ(c.read(cfg.GeneralInfo()), c.expected) << c.key << "=" << c.value;
    EXPECT_FALSE(del);
  }
}

TEST_F(EngineTest, ScriptFileSectionsAndAliases) {
  const std::string other = root_ + "/Other";
  ASSERT_TRUE(ForceDirectories(other));
  // Lines before any section apply to every engine. A section applies only when its name matches
  // the engine's name in any case, and it may appear twice. Spaces round a line are trimmed and
  // CRLF endings are taken. A line with no key or no value is skipped.
  WriteText(home_ + "/engine.sc",
            "MaxRAM=20\r\n"
            "  Known=" + data_ + "  \n"
            "[ENGINE1]\n"
            "maxram=30\n"
            "Missing=" + root_ + "/nowhere\n"
            "[Engine2]\n"
            "MaxRAM=40\n"
            "Second=" + other + "\n"
            "[engine1]\n"
            "CollectFreq=30000\n"
            "=oops\n"
            "NoValue=\n");
  TffServerEngine& e = Make();
  // The name picks the sections, so it is set before Startup reads the script.
  e.SetName("Engine1");
  e.SetScriptFile(home_ + "/engine.sc");
  e.Startup();
  // The section's 30 overrides the unsectioned 20, and Engine2's 40 is ignored.
  EXPECT_EQ(e.MaxRAM(), 30);
  EXPECT_EQ(e.CollectFrequency(), 300000);
  TffAliasList& aliases = e.Configuration().AliasList();
  EXPECT_TRUE(aliases.Exists("known"));
  // An alias whose folder does not exist is not added.
  EXPECT_FALSE(aliases.Exists("Missing"));
  EXPECT_FALSE(aliases.Exists("Second"));
  EXPECT_TRUE(FileExists(home_ + "/engine.sc"));
}

// MaxRAM=50 still applies though it follows DeleteScript, so the file goes only after every line
// is read.
TEST_F(EngineTest, DeleteScriptRemovesTheFileAfterItsLines) {
  WriteText(home_ + "/once.sc", "DeleteScript=yes\nMaxRAM=50\n");
  TffServerEngine& e = Make();
  e.SetScriptFile(home_ + "/once.sc");
  e.Startup();
  EXPECT_FALSE(FileExists(home_ + "/once.sc"));
  EXPECT_EQ(e.MaxRAM(), 50);
}

TEST_F(EngineTest, AliasScriptLines) {
  const std::string longDir = root_ + "/" + std::string(200, 'd');
  ASSERT_TRUE(ForceDirectories(longDir));
  // A value cut to 219 characters would name `root_/ddd…` shortened: the
  // line is refused instead.
  const std::string tooLong = longDir + "/" + std::string(60, 'e');
  ASSERT_TRUE(ForceDirectories(tooLong));
  ASSERT_GT(tooLong.size(), 219u);
  // Each line is "name;path". The empty name, the empty path, the path over 219 characters and the
  // missing folder are refused. "DATA" repeats "Data" in another case and does not replace its
  // path. A keyword line in this file is applied as a setting.
  WriteText(home_ + "/FFAlias.sc$",
            "Data;" + data_ + "\n"
            ";" + data_ + "\n"
            "Trailing;\n"
            "Long;" + tooLong + "\n"
            "Nope;" + root_ + "/nowhere\n"
            "DATA;" + root_ + "\n"
            "MaxRAM;12\n");
  TffServerEngine& e = Start();
  TffAliasList& aliases = e.Configuration().AliasList();
  EXPECT_EQ(aliases.Count(), 1);
  EXPECT_EQ(aliases.Path("data"), data_);
  EXPECT_EQ(e.MaxRAM(), 12);
}

TEST_F(EngineTest, AReadOnlyScriptStopsLoggingAndSaving) {
  WriteText(home_ + "/ro.sc", "ReadOnly=yes\n");
  TffServerEngine& e = Make();
  e.SetScriptFile(home_ + "/ro.sc");
  e.Startup();
  EXPECT_TRUE(e.GetIsReadOnly());
  // The first lines go out before the configuration is read; none after.
  EXPECT_EQ(log_.lines, (std::vector<std::string>{"FF Server initializing...", "  Version: 2.1300 Release (D7)"}));
  // The settings and aliases, written after the scripts, are not.
  EXPECT_FALSE(FileExists(cfg_ + "/FFSINFO.FF2"));
  EXPECT_FALSE(FileExists(cfg_ + "/FFSALIAS.FF2"));
}
