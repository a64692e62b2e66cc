#include "framework/krndesktopentry.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gui/shellopen.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/sysutils.h"
#include "tests/support/scoped_env.h"

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Home, settings and data folders in the test's own folder; every program
// run is recorded and then really run.
class DesktopEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "config", "data"}) ForceDirectories(dir / sub);
    home_ = std::make_unique<ScopedEnv>("HOME", dir / "home");
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir / "config");
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir / "data");
    old_ = SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode mode) {
      runs.push_back(argv);
      return SpawnProgram(argv, mode);
    });
  }
  void TearDown() override { SetProgramRunner(old_); }

  TTempDir dir;
  std::vector<std::vector<std::string>> runs;

 private:
  std::unique_ptr<ScopedEnv> home_, config_, data_;
  TProgramRunner old_;
};

TEST_F(DesktopEntryTest, ExecArgumentsAreQuotedForTheEntry) {
  struct Case {
    const char* arg;
    const char* line;
  } cases[] = {
      {"/opt/q/quorvel", R"("/opt/q/quorvel")"},
      {"/home/a b/q", R"("/home/a b/q")"},
      {"/x/50%/q", R"("/x/50%%/q")"},
      // ", `, $ and \ escaped for the quoting, then every backslash again
      // for the string value.
      {"/x/\"q\"", R"("/x/\\"q\\"")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"/x/a\\b", R"("/x/a\\\\b")"},
  };
  for (const Case& c : cases) EXPECT_EQ(DesktopExecArgument(c.arg), c.line) << c.arg;
  EXPECT_THROW(DesktopExecArgument("/x/a\nExec=evil"), EConvertError);
}

TEST_F(DesktopEntryTest, TheAutostartEntryFollowsTheUsersConfigFolder) {
  const std::string entry = dir / "config/autostart/journal.desktop";
  EXPECT_EQ(AutostartEntryPath("journal"), entry);
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "config");  // not absolute: not taken
    EXPECT_EQ(AutostartEntryPath("journal"), dir / "home/.config/autostart/journal.desktop");
  }
  WriteAutostartEntry("journal", "Journal \xE9t\xE9", "/opt/my journal/quorvel");
  EXPECT_EQ(Read(entry),
            "[Desktop Entry]\nType=Application\nName=Journal \xC3\xA9t\xC3\xA9\n"
            "Exec=\"/opt/my journal/quorvel\"\nTerminal=false\n");
  // One that is there is left as it is.
  WriteAutostartEntry("journal", "Other", "/elsewhere");
  EXPECT_NE(Read(entry).find("/opt/my journal/quorvel"), std::string::npos);
  EXPECT_TRUE(RemoveAutostartEntry("journal"));
  EXPECT_FALSE(Exists(entry));
  EXPECT_FALSE(RemoveAutostartEntry("journal"));
  for (const char* bad : {"", "../journal", "a/b", ".hidden"})
    EXPECT_THROW(WriteAutostartEntry(bad, "t", "/p"), EConvertError) << bad;
  EXPECT_TRUE(runs.empty());
}

TEST_F(DesktopEntryTest, FileTypesAreMadeRegisteredAndRemoved) {
  std::vector<TKRNFileType> types = FileTypesFor("quorvel.Document", {".jrp", ".JRX", ".a b", ".x\"y", "."});
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].MimeType, "application/x-quorvel-document-jrp");
  EXPECT_EQ(types[1].MimeType, "application/x-quorvel-document-jrx");

  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", types);
  const std::string package = dir / "data/mime/packages/quorvel.Document.xml";
  const std::string entry = dir / "data/applications/quorvel.Document.desktop";
  EXPECT_NE(Read(package).find("<glob pattern=\"*.jrp\"/>"), std::string::npos);
  EXPECT_NE(Read(entry).find("Exec=\"/opt/q/quorvel\" %f\n"), std::string::npos);
  EXPECT_NE(Read(entry).find("MimeType=application/x-quorvel-document-jrp;application/x-quorvel-document-jrx;\n"),
            std::string::npos);
  const std::vector<std::vector<std::string>> expected = {
      {"update-mime-database", dir / "data/mime"},
      {"xdg-mime", "default", "quorvel.Document.desktop", "application/x-quorvel-document-jrp"},
      {"xdg-mime", "default", "quorvel.Document.desktop", "application/x-quorvel-document-jrx"},
  };
  EXPECT_EQ(runs, expected);
  // The desktop now knows the type and its program.
  EXPECT_NE(Read(dir / "data/mime/globs2").find("application/x-quorvel-document-jrp:*.jrp"), std::string::npos);
  TRunResult r = SpawnProgram({"xdg-mime", "query", "default", "application/x-quorvel-document-jrp"},
                              TRunMode::Capture);
  EXPECT_EQ(r.output, "quorvel.Document.desktop\n");

  runs.clear();
  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", {});
  EXPECT_FALSE(Exists(package));
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(Read(dir / "data/mime/globs2").find("jrp"), std::string::npos);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"update-mime-database", dir / "data/mime"}}));
}

TEST_F(DesktopEntryTest, AMissingToolIsAnError) {
  SetProgramRunner([](const std::vector<std::string>&, TRunMode) { return TRunResult{}; });
  EXPECT_THROW(RegisterFileTypes("q.Document", "Q", "/opt/q", FileTypesFor("q.Document", {".jrp"})), EOSError);
}

}  // namespace
