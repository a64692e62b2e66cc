/*
 * Tests the desktop-integration helpers: quoting a path for an Exec line, writing and removing
 * autostart entries, turning names into ids, and registering file types as a MIME package plus a
 * desktop entry. The fixture points HOME and the XDG settings and data folders into a temporary
 * folder. It routes every program run through a recorder that still spawns the program, so a test
 * can check the exact command sequence and also query the real result with xdg-mime. Tests that
 * need xdg-mime and update-mime-database skip when either is missing. DesktopFiles takes a byte
 * snapshot so that registering and then removing can be compared with the state before.
 */
#include "framework/krndesktopentry.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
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

// Reads the whole file as bytes; a missing file gives an empty string because the failed stream
// makes the iterator range empty.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Uses lstat, so the path itself is checked and a dangling symlink still counts as present.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Home, settings and data folders in the test's own folder; every program
// run is recorded and then really run.
class DesktopEntryTest : public ::testing::Test {
 protected:
  // The folders are created before the environment points at them, and the ScopedEnv objects are
  // held in members so the settings last for the whole test.
  void SetUp() override {
    for (const char* sub : {"home", "config", "data"}) ForceDirectories(dir / sub);
    home_ = std::make_unique<ScopedEnv>("HOME", dir / "home");
    config_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", dir / "config");
    data_ = std::make_unique<ScopedEnv>("XDG_DATA_HOME", dir / "data");
    // The recorder keeps each argv in order and then really runs it, so the MIME tools update the
    // temporary data folder; the previous runner is saved for TearDown.
    old_ = SetProgramRunner([this](const std::vector<std::string>& argv, TRunMode mode) {
      runs.push_back(argv);
      return SpawnProgram(argv, mode);
    });
  }
  // The installed lambda captures this, so it must be replaced before the fixture and its runs
  // vector are destroyed.
  void TearDown() override { SetProgramRunner(old_); }

  TTempDir dir;
  // Every command line passed to the runner, in call order; tests clear it to look at one phase.
  std::vector<std::vector<std::string>> runs;

 private:
  // Declared after dir, so these are destroyed before the temporary folder goes.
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
  // Worked case: the path /x/a\b gets its backslash escaped for the quoting, giving \\, and each
  // of those is doubled again for the string value, giving four backslashes.
  for (const Case& c : cases) EXPECT_EQ(DesktopExecArgument(c.arg), c.line) << c.arg;
  // A newline would start a new key line in the entry, so such an argument is refused with
  // EConvertError and nothing is returned.
  EXPECT_THROW(DesktopExecArgument("/x/a\nExec=evil"), EConvertError);
}

TEST_F(DesktopEntryTest, TheAutostartEntryFollowsTheUsersConfigFolder) {
  const std::string entry = dir / "config/autostart/journal.desktop";
  // The path is XDG_CONFIG_HOME/autostart/<name>.desktop.
  EXPECT_EQ(AutostartEntryPath("journal"), entry);
  {
    ScopedEnv relative("XDG_CONFIG_HOME", "config");  // not absolute: not taken
    // A relative XDG_CONFIG_HOME is ignored and the path falls back to HOME/.config.
    EXPECT_EQ(AutostartEntryPath("journal"), dir / "home/.config/autostart/journal.desktop");
  }
  // The title's single high bytes come out as two-byte UTF-8 sequences, and the program path is
  // quoted as in the Exec test.
  WriteAutostartEntry("journal", "Journal \xE9t\xE9", "/opt/my journal/quorvel");
  EXPECT_EQ(Read(entry),
            "[Desktop Entry]\nType=Application\nName=Journal \xC3\xA9t\xC3\xA9\n"
            "Exec=\"/opt/my journal/quorvel\"\nTerminal=false\n");
  // One that is there is left as it is.
  WriteAutostartEntry("journal", "Other", "/elsewhere");
  // The second write did not replace the first entry's Exec path.
  EXPECT_NE(Read(entry).find("/opt/my journal/quorvel"), std::string::npos);
  // Remove answers true only when a file was there; the second call finds none and answers false.
  EXPECT_TRUE(RemoveAutostartEntry("journal"));
  EXPECT_FALSE(Exists(entry));
  EXPECT_FALSE(RemoveAutostartEntry("journal"));
  // An empty name, a path separator, a parent step or a leading dot is refused before any file is
  // written.
  for (const char* bad : {"", "../journal", "a/b", ".hidden"})
    EXPECT_THROW(WriteAutostartEntry(bad, "t", "/p"), EConvertError) << bad;
  // Autostart handling never runs a program.
  EXPECT_TRUE(runs.empty());
}

TEST_F(DesktopEntryTest, FileTypesAreMadeRegisteredAndRemoved) {
  // Only names without blanks or quotes survive, and a bare "." is dropped, so two of the five
  // remain. Each extension is lowercased into the MIME type after the lowercased prefix, with its
  // dot turned into a dash.
  std::vector<TKRNFileType> types = FileTypesFor("quorvel.Document", {".jrp", ".JRX", ".a b", ".x\"y", "."});
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0].MimeType, "application/x-quorvel-document-jrp");
  EXPECT_EQ(types[1].MimeType, "application/x-quorvel-document-jrx");

  // Writes the package XML to data/mime/packages and the desktop entry to data/applications, both
  // named by the id.
  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", types);
  const std::string package = dir / "data/mime/packages/quorvel.Document.xml";
  const std::string entry = dir / "data/applications/quorvel.Document.desktop";
  EXPECT_NE(Read(package).find("<glob pattern=\"*.jrp\"/>"), std::string::npos);
  // %F lets the desktop pass several files to one run.
  EXPECT_NE(Read(entry).find("Exec=\"/opt/q/quorvel\" %F\n"), std::string::npos);
  EXPECT_NE(Read(entry).find("MimeType=application/x-quorvel-document-jrp;application/x-quorvel-document-jrx;\n"),
            std::string::npos);
  // One database rebuild over data/mime, then one xdg-mime default per type in the order of the
  // list.
  const std::vector<std::vector<std::string>> expected = {
      {"update-mime-database", dir / "data/mime"},
      {"xdg-mime", "default", "quorvel.Document.desktop", "application/x-quorvel-document-jrp"},
      {"xdg-mime", "default", "quorvel.Document.desktop", "application/x-quorvel-document-jrx"},
  };
  EXPECT_EQ(runs, expected);
  // The desktop now knows the type and its program.
  EXPECT_NE(Read(dir / "data/mime/globs2").find("application/x-quorvel-document-jrp:*.jrp"), std::string::npos);
  // Called directly, not through the runner, so runs is not changed by this query.
  TRunResult r = SpawnProgram({"xdg-mime", "query", "default", "application/x-quorvel-document-jrp"},
                              TRunMode::Capture);
  EXPECT_EQ(r.output, "quorvel.Document.desktop\n");

  runs.clear();
  // An empty list removes the registration: both files go, the rebuild runs again, and no xdg-mime
  // call is made.
  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", {});
  EXPECT_FALSE(Exists(package));
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(Read(dir / "data/mime/globs2").find("jrp"), std::string::npos);
  EXPECT_EQ(runs, (std::vector<std::vector<std::string>>{{"update-mime-database", dir / "data/mime"}}));
}

TEST_F(DesktopEntryTest, AMissingToolIsAnError) {
  // A default TRunResult stands for a tool that could not be run; registering then throws
  // EOSError.
  SetProgramRunner([](const std::vector<std::string>&, TRunMode) { return TRunResult{}; });
  EXPECT_THROW(RegisterFileTypes("q.Document", "Q", "/opt/q", FileTypesFor("q.Document", {".jrp"})), EOSError);
}

// Every file under the folders the user's desktop reads (settings, desktop
// entries, type definitions), with its bytes. The type database that
// "update-mime-database" builds from the definitions is left out: it is
// made again from them.
std::map<std::string, std::string> DesktopFiles(const std::string& root) {
  // Keyed by full path, so two snapshots compare equal only when the same files hold the same
  // bytes.
  std::map<std::string, std::string> files;
  for (const char* sub : {"config", "data/applications", "data/mime/packages"}) {
    const std::filesystem::path folder = std::filesystem::path(root) / sub;
    // A folder that was never made simply adds no files.
    if (!std::filesystem::exists(folder)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.is_regular_file()) files[e.path().string()] = Read(e.path().string());
  }
  return files;
}

// The && chain makes the shell exit with 0 only when both tools are found.
bool HaveDesktopTools() {
  return SpawnProgram({"sh", "-c", "command -v xdg-mime && command -v update-mime-database"},
                      TRunMode::Capture)
             .exitCode == 0;
}

// Registering the associations and removing them again leaves the user's
// desktop files byte for byte as they were, other programs' lines and
// files among them: the program's defaults go with its entry and types.
TEST_F(DesktopEntryTest, RegisteringThenRemovingLeavesTheUsersDesktopFilesAsTheyWere) {
  if (!HaveDesktopTools()) GTEST_SKIP() << "xdg-mime or update-mime-database missing";
  struct Case {
    const char* name;
    const char* mimeapps;  // nullptr: the user has none
  } cases[] = {
      {"both sections", "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
                        "text/plain=gedit.desktop\nimage/png=eog.desktop\n"},
      {"no defaults section", "[Added Associations]\ntext/plain=gedit.desktop;\n"},
      {"no file", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, whose config and data settings override the fixture's for this case
    // only.
    TTempDir root;
    ScopedEnv config("XDG_CONFIG_HOME", root / "config");
    ScopedEnv data("XDG_DATA_HOME", root / "data");
    ForceDirectories(root / "config");
    ForceDirectories(root / "data/applications");
    ForceDirectories(root / "data/mime/packages");
    if (c.mimeapps) std::ofstream(root / "config/mimeapps.list") << c.mimeapps;
    // Another program's entry and package must come through the round trip unchanged.
    std::ofstream(root / "data/applications/other.desktop")
        << "[Desktop Entry]\nType=Application\nName=Other\nExec=other %f\nMimeType=text/x-other;\n";
    std::ofstream(root / "data/mime/packages/other.xml")
        << "<?xml version=\"1.0\"?>\n<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <mime-type type=\"text/x-other\"><glob pattern=\"*.oth\"/></mime-type>\n</mime-info>\n";
    const auto before = DesktopFiles(root.Path());

    const auto types = FileTypesFor("quorvel.Document", {".jrp", ".jrx"});
    RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", types);
    // Registration must really make this program the default for each type before removal is
    // checked.
    for (const TKRNFileType& t : types) {
      EXPECT_EQ(SpawnProgram({"xdg-mime", "query", "default", t.MimeType}, TRunMode::Capture).output,
                "quorvel.Document.desktop\n")
          << t.MimeType;
    }
    RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", {});
    // Removal must also restore or delete mimeapps.list exactly, whichever of the three starting
    // states it had.
    EXPECT_EQ(DesktopFiles(root.Path()), before);
    EXPECT_EQ(SpawnProgram({"xdg-mime", "query", "default", types[0].MimeType}, TRunMode::Capture).output, "");
  }
}

// Only this program is taken out of a line that names others too, and only
// for the types made for it.
TEST_F(DesktopEntryTest, RemovingKeepsOtherProgramsInALineAndOtherTypes) {
  if (!HaveDesktopTools()) GTEST_SKIP() << "xdg-mime or update-mime-database missing";
  const auto types = FileTypesFor("quorvel.Document", {".jrp"});
  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", types);
  const std::string list = dir / "config/mimeapps.list";
  // Appends lines naming this program alongside another one, and for a type it did not register.
  std::ofstream(list, std::ios::app) << "\n[Added Associations]\n"
                                        "application/x-quorvel-document-jrp=other.desktop;quorvel.Document.desktop;\n"
                                        "text/plain=quorvel.Document.desktop;\n";
  RegisterFileTypes("quorvel.Document", "Quorvel", "/opt/q/quorvel", {});
  // The defaults section held only this program's line: it went.
  EXPECT_EQ(Read(list), "[Added Associations]\napplication/x-quorvel-document-jrp=other.desktop;\n"
                        "text/plain=quorvel.Document.desktop;\n");
}

// A program name with a blank gives an id of one word, the same when the
// files are written and when they are removed; the desktop's own tool then
// names it as the default.
TEST_F(DesktopEntryTest, NamesWithBlanksAndOtherSignsGiveIdsTheDesktopTakes) {
  struct Case {
    const char* name;
    const char* safe;
  } cases[] = {
      {"p03 prog.Document", "p03_prog.Document"},
      {"Tagebuch f\xFCr mich", "Tagebuch_f_r_mich"},
      {"a;b=c[d]", "a_b_c_d_"},
      {"plain-name_1.2", "plain-name_1.2"},
  };
  // Each byte outside letters, digits, '-', '_' and '.' becomes one '_', so the single high byte
  // becomes one underscore.
  for (const Case& c : cases) EXPECT_EQ(DesktopSafeName(c.name), c.safe) << c.name;

  // The autostart path uses the id built from the name, not the raw name.
  EXPECT_EQ(AutostartEntryPath("My Journal"), dir / "config/autostart/My_Journal.desktop");
  WriteAutostartEntry("My Journal", "t", "/p");
  EXPECT_TRUE(Exists(dir / "config/autostart/My_Journal.desktop"));
  EXPECT_TRUE(RemoveAutostartEntry("My Journal"));
  EXPECT_FALSE(Exists(dir / "config/autostart/My_Journal.desktop"));

  // Only the registration half needs the desktop tools; the autostart half above always runs.
  if (!HaveDesktopTools()) GTEST_SKIP() << "xdg-mime or update-mime-database missing";
  const auto types = FileTypesFor("p03 prog.Document", {".p03"});
  ASSERT_EQ(types.size(), 1u);
  RegisterFileTypes("p03 prog.Document", "p03 prog", "/opt/p03 prog", types);
  EXPECT_TRUE(Exists(dir / "data/applications/p03_prog.Document.desktop"));
  EXPECT_TRUE(Exists(dir / "data/mime/packages/p03_prog.Document.xml"));
  EXPECT_EQ(SpawnProgram({"xdg-mime", "query", "default", types[0].MimeType}, TRunMode::Capture).output,
            "p03_prog.Document.desktop\n");
  RegisterFileTypes("p03 prog.Document", "p03 prog", "/opt/p03 prog", {});
  EXPECT_FALSE(Exists(dir / "data/applications/p03_prog.Document.desktop"));
  EXPECT_FALSE(Exists(dir / "data/mime/packages/p03_prog.Document.xml"));
  // No mimeapps.list existed before, so none is left after removal.
  EXPECT_FALSE(Exists(dir / "config/mimeapps.list"));
}

}  // namespace
