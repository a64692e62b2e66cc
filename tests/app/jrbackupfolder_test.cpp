// Where the backup and restore dialogs put and look for the archive: the
// folder offered in the user's documents, a typed folder kept as typed, and
// disks asked for only in a folder the user marked as removable media.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "app/jrbackup.h"
#include "app/jrlha.h"
#include "app/jrrestore.h"
#include "app/jrsettings.h"
#include "file_bytes.h"
#include "jrformtest.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "support/scoped_env.h"

namespace {

using Said = std::vector<std::string>;

class BackupFolderTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    jr::PrepareProgramFolder(program_.Path());
    ini_ = std::make_unique<TIniFile>(program_ / "jrconfig.ini");
    WriteAll(jr::TableFile(program_.Path(), "jrtbl101"), std::string(30000, 'j'));
    WriteAll(jr::TableFile(program_.Path(), "jrtbl102"), "password table bytes");
  }
  template <class D>
  std::unique_ptr<D, TComponentDeleter> Dialog() {
    std::unique_ptr<D, TComponentDeleter> d(
        new D(Application, *ini_, program_.Path(), [](bool) {}));
    d->Say = [this](const std::string& t) { said_.push_back(t); };
    d->Ask = [](const std::string&) { return true; };
    return d;
  }
  // Clicks the action button with the field as it is (`typed` empty) or
  // after typing `typed` into the emptied field, then Close.
  template <class D>
  void Run(D& d, const std::string& typed = "", bool markRemovable = false) {
    Script({[&] {
              if (markRemovable) ClickAt(d.cboxRemovable, POINT{6, 8});
              if (typed.empty()) return;
              d.osmpFolder->SetValueString("");
              d.osmpFolder->SetFocus();
              Type(typed);
            },
            [&] { ClickAt(d.btnAction, POINT{5, 5}); },
            [&] { ClickAt(d.btnClose, POINT{5, 5}); }});
    d.ShowModal();
  }
  std::string Kept(const char* key) {
    TIniFile check(program_ / "jrconfig.ini");
    return check.ReadString("Backup", key, "");
  }

  TTempDir home_;
  ScopedEnv homeEnv_{"HOME", home_.Path()};
  ScopedEnv configEnv_{"XDG_CONFIG_HOME", home_ / "config"};
  TTempDir program_;
  TTempDir target_;
  std::unique_ptr<TIniFile> ini_;
  Said said_;
};

TEST_F(BackupFolderTest, OfferedFolderIsInTheDocumentsAndIsMadeByTheFirstBackup) {
  const std::string offered = home_ / "Documents/Quorvel backups";
  {
    auto d = Dialog<TfmRestore>();
    EXPECT_EQ(d->osmpFolder->GetValueString(), offered);
    EXPECT_FALSE(d->cboxRemovable->Checked());
  }
  {
    auto d = Dialog<TfmBackup>();
    EXPECT_EQ(d->osmpFolder->GetValueString(), offered);
    Run(*d);
  }
  EXPECT_EQ(said_, Said{"Backup is complete"});
  EXPECT_TRUE(FileExists(offered + "/jrbackup.001"));
  EXPECT_EQ(Kept("BPath"), offered);

  // The user's own documents folder, as the desktop names it.
  ForceDirectories(home_ / "config");
  WriteAll(home_ / "config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  ini_ = std::make_unique<TIniFile>(target_ / "jrconfig.ini");
  auto d = Dialog<TfmBackup>();
  EXPECT_EQ(d->osmpFolder->GetValueString(), home_ / "Dokumente/Quorvel backups");
}

TEST_F(BackupFolderTest, TypedFolderIsShownKeptAndUsedAsTyped) {
  const std::string folder = target_ / "x/y/bk1";
  ForceDirectories(folder);
  {
    auto d = Dialog<TfmBackup>();
    Run(*d, folder + "/");
    // Leaving the field took the trailing slash only.
    EXPECT_EQ(d->osmpFolder->GetValueString(), folder);
  }
  EXPECT_EQ(said_, Said{"Backup is complete"});
  EXPECT_TRUE(FileExists(folder + "/jrbackup.001"));
  EXPECT_EQ(Kept("BPath"), folder);
  {
    auto d = Dialog<TfmBackup>();
    EXPECT_EQ(d->osmpFolder->GetValueString(), folder);
  }

}

TEST_F(BackupFolderTest, AFolderTypedThatIsNotThereIsOfferedToBeMade) {
  // No: nothing made or written, back to the field. Yes: made with the
  // folders above it, and the backup goes there.
  const std::string typed = target_ / "new folder/deeper";
  Said asked;
  for (bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "yes" : "no");
    auto d = Dialog<TfmBackup>();
    d->Ask = [&](const std::string& q) {
      asked.push_back(q);
      return yes;
    };
    bool fieldHasFocus = false;
    Script({[&] {
              d->osmpFolder->SetValueString("");
              d->osmpFolder->SetFocus();
              Type(typed);
            },
            [&] { ClickAt(d->btnAction, POINT{5, 5}); },
            [&] {
              fieldHasFocus = d->osmpFolder->Focused();
              ClickAt(d->btnClose, POINT{5, 5});
            }});
    d->ShowModal();
    Application->OnIdle = nullptr;
    EXPECT_EQ(DirectoryExists(typed), yes);
    if (!yes) {
      EXPECT_TRUE(fieldHasFocus) << "back to the field to correct it";
    }
  }
  EXPECT_EQ(asked, Said(2, typed + " does not exist. Make it?"));
  EXPECT_EQ(said_, Said{"Backup is complete"});
  EXPECT_TRUE(FileExists(typed + "/jrbackup.001"));
  EXPECT_EQ(Kept("BPath"), typed);

  // Where no folder can be made (a file stands in the way), that is said
  // and nothing is written.
  WriteAll(target_ / "a file", "x");
  said_.clear();
  {
    auto d = Dialog<TfmBackup>();
    Run(*d, target_ / "a file/below");
  }
  ASSERT_EQ(said_.size(), 1u);
  EXPECT_EQ(said_[0].rfind(target_ / "a file/below could not be made: ", 0), 0u) << said_[0];
}

// A folder that does not start at the root would be taken from wherever the
// program was started: it is refused, in the backup and the restore dialog,
// and nothing is written or read there.
TEST_F(BackupFolderTest, AFolderThatIsNotAWholePathIsRefused) {
  const std::string cwd = GetCurrentDir();
  ASSERT_EQ(::chdir(target_.Path().c_str()), 0);
  ForceDirectories(target_ / "A:");
  ForceDirectories(target_ / "backups");
  WriteAll(target_ / "backups/jrbackup.001", "an archive in the current folder");
  for (const char* typed : {"A:\\", "backups", "backups/", "./backups"}) {
    SCOPED_TRACE(typed);
    said_.clear();
    {
      auto d = Dialog<TfmBackup>();
      Run(*d, typed);
    }
    {
      auto d = Dialog<TfmRestore>();
      Run(*d, typed);
    }
    EXPECT_EQ(said_, (Said{kWholePathWanted, kWholePathWanted}));
    EXPECT_FALSE(FileExists(target_ / "A:/jrbackup.001"));
    EXPECT_FALSE(FileExists(target_ / "A:\\jrbackup.001"));
  }
  EXPECT_EQ(ReadAll(target_ / "backups/jrbackup.001"), "an archive in the current folder");
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

// A typed folder with accented letters (typed as the field holds them, in
// the program's code page) is the folder of that name on disk: the backup is
// written there, kept for the next time, and the restore finds it.
TEST_F(BackupFolderTest, AFolderWithAccentedLettersIsFoundAndUsed) {
  const std::string onDisk = target_ / "Journal \xC3\xA9t\xC3\xA9 2026/Sauvegarde \xC3\xA0 part";
  ASSERT_TRUE(ForceDirectories(onDisk));
  const std::string typed = Utf8ToAnsi(onDisk);
  ASSERT_NE(typed, onDisk);
  {
    auto d = Dialog<TfmBackup>();
    Run(*d, typed);
  }
  EXPECT_EQ(said_, Said{"Backup is complete"});
  EXPECT_TRUE(FileExists(onDisk + "/jrbackup.001"));
  EXPECT_EQ(Kept("BPath"), onDisk);
  said_.clear();
  {
    auto d = Dialog<TfmRestore>();
    EXPECT_EQ(d->osmpFolder->GetValueString(), typed) << "the field shows the letters";
    Run(*d);
  }
  EXPECT_EQ(said_, Said{jr::kTablesRestored});
}

TEST_F(BackupFolderTest, DisksAreAskedForOnlyInAFolderMarkedRemovable) {
  {
    auto d = Dialog<TfmBackup>();
    Run(*d, target_.Path());
  }
  EXPECT_EQ(said_, Said{"Backup is complete"});
  EXPECT_EQ(Kept("BRemovable"), "0");

  said_.clear();
  {
    auto d = Dialog<TfmBackup>();
    Run(*d, "", true);
  }
  EXPECT_EQ(said_, (Said{"Insert disk 1", "Backup is complete"}));
  EXPECT_EQ(Kept("BRemovable"), "1");
  EXPECT_TRUE(FileExists(target_ / "jrbackup.001"));

  said_.clear();
  {
    auto d = Dialog<TfmRestore>();
    EXPECT_TRUE(d->cboxRemovable->Checked());
    Run(*d);
  }
  EXPECT_EQ(said_, (Said{"Insert disk 1", jr::kTablesRestored}));
}

}  // namespace
