// The folder-browse component on the headless display: pre-selection, the
// status line, cancel, placement and path shortening.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "complib/uclbrowsedlg.h"
#include "platform/gui/classlibtest.h"
#include "support/scoped_env.h"

namespace fs = std::filesystem;

// Adds a lookup for the chooser window that Execute shows, so a scripted step can read and drive
// it while the dialog is modal.
class UclBrowseDlgTest : public ClassLibTest {
 protected:
  // Walks every form on Screen and keeps the last one that is a TFolderBrowserForm and modal.
  // Returns null when none is open.
  static TFolderBrowserForm* Chooser() {
    TFolderBrowserForm* found = nullptr;
    for (Integer i = 0; i < Screen->FormCount(); ++i)
      if (auto* f = dynamic_cast<TFolderBrowserForm*>(Screen->Forms(i)); f && f->Modal()) found = f;
    return found;
  }
};

TEST_F(UclBrowseDlgTest, PreselectsShowsTheShortenedPathAndReturnsTheChoice) {
  // The process id in the name keeps concurrent test processes out of each other's folders.
  // Everything under base is removed at the end.
  const std::string base = fs::temp_directory_path() / ("uclbrowse-" + std::to_string(::getpid()));
  // The added part alone is 39 characters, so with any temporary folder in front the path goes
  // past the 40-character status limit checked below.
  const std::string deep = base + "/backups/journal/segments/2026/december";
  fs::create_directories(deep);
  TForm* owner = ShownForm();
  TUclBrowseDlg dlg(owner);
  dlg.CaptionTitle = "Backup folder";
  dlg.SetSelectedFolder(deep);
  std::string status, title, selected;
  std::vector<std::string> changes;
  // Each reported path is recorded. The test asks only that at least one report arrives during
  // Execute.
  dlg.OnSelectionChanged = [&](TObject*, HWND, PItemIDList, const std::string& p) { changes.push_back(p); };
  Script({[&] {
    TFolderBrowserForm* f = Chooser();
    // ASSERT_NE returns from the lambda only, not from the test.
    ASSERT_NE(f, nullptr);
    selected = f->Selected();
    status = f->StatusText();
    title = f->Caption();
    f->Accept();
  }});
  ASSERT_TRUE(dlg.Execute());
  EXPECT_EQ(selected, deep);
  EXPECT_EQ(dlg.SelectedFolder(), deep);
  EXPECT_EQ(title, "Backup folder");
  // The status line must equal the path as UclShortenPath cuts it to 40 characters, and must fit
  // within those 40.
  EXPECT_EQ(status, UclShortenPath(deep, 40));
  EXPECT_LE(status.size(), 40u);
  EXPECT_FALSE(changes.empty());
  // Once Execute returns, the dialog handle is zero again.
  EXPECT_EQ(dlg.DialogHandle(), HWND{0});

  // Cancelled: the folder stays.
  Script({[] {
    // Setting mrCancel ends the modal run. The null check keeps the step harmless if no chooser is
    // found.
    if (TFolderBrowserForm* f = Chooser()) f->SetModalResult(mrCancel);
  }});
  EXPECT_FALSE(dlg.Execute());
  // A cancelled run leaves the folder chosen by the accepted run.
  EXPECT_EQ(dlg.SelectedFolder(), deep);
  fs::remove_all(base);
}

// C:\one\two\three\file.txt is 25 characters. At limit 22, one and two give way to ... for 21
// characters. At limit 5 only the 8-character file name is left, so the name is kept whole even
// past the limit. The 35-character slash path keeps its leading slash:
// /.../backups/journal/file.ff2 is 29, within 30.
TEST(UclShortenPath, DropsLeadingFoldersThenTheDrive) {
  struct Case {
    const char* path;
    std::size_t n;
    const char* expected;
  };
  const Case cases[] = {
      {"C:\\short\\file.txt", 40, "C:\\short\\file.txt"},
      {"C:\\one\\two\\three\\file.txt", 22, "C:\\...\\three\\file.txt"},
      {"C:\\one\\two\\three\\file.txt", 18, "C:\\file.txt"},
      {"C:\\one\\file.txt", 14, "...\\file.txt"},
      {"C:\\one\\two\\three\\file.txt", 5, "file.txt"},
      {"/home/user/backups/journal/file.ff2", 30, "/.../backups/journal/file.ff2"},
  };
  // Streaming the path names the failing case.
  for (const Case& c : cases) EXPECT_EQ(UclShortenPath(c.path, c.n), c.expected) << c.path;
}

TEST(UclPlaceDialog, StaysOnTheScreen) {
  // A form near the bottom-right edge of an 800 × 600 screen.
  const RECT form{700, 500, 900, 700};
  // The dialog's bottom-right corner meets the form's: 900 − 300 = 600 and 700 − 200 = 500.
  EXPECT_EQ(UclPlaceDialog(bpBottomRight, form, 300, 200, 800, 600), (POINT{600, 500}));
  // Centred on the form: (800 − 300) / 2 = 250 and (600 − 200) / 2 = 200.
  EXPECT_EQ(UclPlaceDialog(bpCenter, RECT{0, 0, 800, 600}, 300, 200, 800, 600), (POINT{250, 200}));
  // The form's corner lies off the screen at (−50, −20), and the result is pulled back to (0, 0).
  EXPECT_EQ(UclPlaceDialog(bpTopLeft, RECT{-50, -20, 100, 100}, 30, 20, 800, 600), (POINT{0, 0}));
  // bpCustom takes the rect's top-left as it stands.
  EXPECT_EQ(UclPlaceDialog(bpCustom, RECT{10, 20, 100, 100}, 30, 20, 800, 600), (POINT{10, 20}));
}

TEST(UclBrowseFlags, OptionsMapToFlags) {
  EXPECT_EQ(UclBrowseFlags({doReturnFileSysDirs, doShowPath}), 0x0001u);
  EXPECT_EQ(UclBrowseFlags({doAllowEdit, doStatusText, doEnableOK}), 0x0034u);
  EXPECT_EQ(UclSpecialFolderId(bfoDesktopExpanded), 0xFEFE);
  EXPECT_EQ(UclSpecialFolderId(bfoHistory), 0x22);
}

// Special folders with a meaning on Linux are the desktop's own folders:
// user folders from user-dirs.dirs, XDG base folders, and the system's
// autostart and applications folders; the rest start at the whole tree.
TEST(UclSpecialFolders, MapToTheDesktopsFolders) {
  const fs::path root = fs::temp_directory_path() / ("ucl_folders_" + std::to_string(::getpid()));
  fs::create_directories(root / "config");
  // The desktop entry names $HOME and the documents entry is absolute. $HOME resolves to the HOME
  // set below, so the desktop lands under root/home.
  std::ofstream(root / "config/user-dirs.dirs")
      << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_DOCUMENTS_DIR=\"/srv/docs\"\n";
  ScopedEnv home("HOME", (root / "home").string());
  ScopedEnv config("XDG_CONFIG_HOME", (root / "config").string());
  ScopedEnv data("XDG_DATA_HOME", (root / "data").string());
  // A relative cache folder is ignored, so bfoInternetChache falls back to .cache under HOME.
  ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
  const std::string h = (root / "home").string(), c = (root / "config").string(), d = (root / "data").string();
  // bfoTemplates has no entry in the file and gets Templates under HOME. Folders with no meaning
  // here give an empty string, bfoMyComputer gives the root, and bfoAppData gives a folder under
  // the config home with a trailing slash.
  const struct {
    TUclSystemFolders folder;
    std::string path;
  } cases[] = {
      {bfoDesktop, h + "/Schreibtisch"},
      {bfoDesktopDirectory, h + "/Schreibtisch"},
      {bfoPersonal, "/srv/docs"},
      {bfoTemplates, h + "/Templates"},
      {bfoStartup, c + "/autostart"},
      {bfoCommonStartup, "/etc/xdg/autostart"},
      {bfoPrograms, d + "/applications"},
      {bfoCommonStartMenu, "/usr/share/applications"},
      {bfoRecycleBin, d + "/Trash/files"},
      {bfoFonts, d + "/fonts"},
      {bfoRecent, d + "/RecentDocuments"},
      {bfoInternetChache, h + "/.cache"},
      {bfoMyComputer, "/"},
      {bfoAppData, c + "/quorvel/"},
      {bfoDesktopExpanded, ""},
      {bfoPrinters, ""},
      {bfoCookies, ""},
  };
  // The folder's number is printed with a failure.
  for (const auto& k : cases) EXPECT_EQ(UclSpecialFolderPath(k.folder), k.path) << int(k.folder);
  fs::remove_all(root);
}
