// The backup and restore dialogs driven by clicks, and the archive they
// write read back by an independent LHA tool.
#include <cstdio>
#include <memory>
#include <vector>

#include "app/jrbackup.h"
#include "app/jrlha.h"
#include "app/jrrestore.h"
#include "app/jrsettings.h"
#include "app/jrtablearchive.h"
#include "archive/seglha.h"
#include "jrformtest.h"
#include "file_bytes.h"
#include "platform/rtl/files.h"
#include "platform/rtl/rtl_temp_dir.h"
#include "platform/rtl/streams.h"

namespace {

// Reads a little-endian 32-bit value from the four bytes at `at`. Each byte is cast to uint8_t so
// a char above 0x7F is not sign-extended. The top byte is widened to uint32_t before its 24-bit
// shift, since shifting an int would overflow for 0x80 and above.
uint32_t U32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<uint8_t>(s[at + 1]) << 8) |
         (static_cast<uint8_t>(s[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}

// Each test gets its own program folder with a settings file and two table files, plus a target
// folder. It also records what the dialogs said and every activity callback, and the tests check
// the dialogs through these.
class BackupDialogTest : public JrFormTest {
 protected:
  void SetUp() override {
    JrFormTest::SetUp();
    jr::PrepareProgramFolder(program_.Path());
    ini_ = std::make_unique<TIniFile>(program_ / "jrconfig.ini");
    journal_ = jr::TableFile(program_.Path(), "jrtbl101");
    password_ = jr::TableFile(program_.Path(), "jrtbl102");
    std::string j(50000, '\0');
    // Adding i >> 8 keeps the bytes from repeating every 256 as i * 7 alone would, so a shifted or
    // reordered block fails the byte comparison.
    for (size_t i = 0; i < j.size(); ++i) j[i] = static_cast<char>(i * 7 + (i >> 8));
    WriteAll(journal_, j);
    WriteAll(password_, "password table bytes");
  }
  template <class D>
  std::unique_ptr<D, TComponentDeleter> Dialog() {
    std::unique_ptr<D, TComponentDeleter> d(new D(Application, *ini_, program_.Path(),
                                                  [this](bool on) { activity_.push_back(on); }));
    d->Say = [this](const std::string& t) { said_.push_back(t); };
    // Every question is answered yes, so a missing folder is made; a test that needs a no replaces
    // Ask after this returns.
    d->Ask = [](const std::string&) { return true; };
    return d;
  }
  // Types `folder` into the dialog's field and clicks its action button.
  template <class D>
  void Run(D& d, const std::string& folder) {
    Script({[&] {
              // Emptied first because the dialog may open with a remembered or offered folder in
              // the field.
              d.osmpFolder->SetValueString("");
              d.osmpFolder->SetFocus();
              Type(folder);
            },
            [&] { ClickAt(d.btnAction, POINT{5, 5}); },
            [&] { ClickAt(d.btnClose, POINT{5, 5}); }});
    d.ShowModal();
  }

  TTempDir program_;
  TTempDir target_;
  std::unique_ptr<TIniFile> ini_;
  std::string journal_, password_;
  std::vector<bool> activity_;
  std::vector<std::string> said_;
};

TEST_F(BackupDialogTest, BackupRecordsFolderAndDateAndRestoreBringsTheTablesBack) {
  // Taken before any dialog runs, so the restore at the end is compared with exactly the bytes
  // that were backed up.
  const std::string before = ReadAll(journal_);
  {
    auto d = Dialog<TfmBackup>();
    EXPECT_EQ(d->lblDate->Caption(), "None");
    Run(*d, target_.Path());
  }
  EXPECT_EQ(said_, std::vector<std::string>{"Backup is complete"});
  EXPECT_TRUE(FileExists(target_ / "jrbackup.001"));
  TIniFile check(program_ / "jrconfig.ini");
  // Leaving the field tidied it to the dialogs' folder form.
  EXPECT_EQ(check.ReadString("Backup", "BPath", ""), jr::NormalizeFolder(target_.Path()));
  EXPECT_GT(check.ReadInteger("Backup", "BDate", -1), 0);
  {
    auto d = Dialog<TfmBackup>();
    EXPECT_NE(d->lblDate->Caption(), "None");
  }

  // The set's data archive is a plain LHA archive another tool can read.
  const std::string seg = ReadAll(target_ / "jrbackup.001");
  ASSERT_EQ(seg.substr(0, 4), "SSID");
  ASSERT_EQ(seg.substr(6, 4), "SSET");
  // The SSCN tag sits 23 bytes in: the first tag and 2 more bytes, the 4-byte SSET tag, then 13
  // bytes before it.
  const size_t scn = 6 + 4 + 1 + 8 + 4;
  ASSERT_EQ(seg.substr(scn, 4), "SSCN");
  // Each block is a 4-byte tag, a 4-byte little-endian length, then that many bytes. A length of
  // 10 at SSCN would put SARC at 23 + 8 + 10 = 41.
  const size_t arc = scn + 8 + U32(seg, scn + 4);
  ASSERT_EQ(seg.substr(arc, 4), "SARC");
  const std::string data = seg.substr(arc + 8, U32(seg, arc + 4));
  EXPECT_NE(data.find("-lh5-"), std::string::npos);
  const size_t p102 = data.find("JRTBL102"), p101 = data.find("JRTBL101");
  ASSERT_NE(p102, std::string::npos);
  ASSERT_NE(p101, std::string::npos);
  EXPECT_LT(p102, p101) << "the password table goes first";
  // Runs only where an lha program is installed. System returns 0 only when the extraction
  // succeeded, and its output is discarded.
  if (FileExists("/usr/bin/lha")) {
    TTempDir out;
    WriteAll(out / "data.lzh", data);
    const std::string cmd = "cd '" + out.Path() + "' && lha xq data.lzh >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(ReadAll(out / "jrtbl101.FF2"), before);
    EXPECT_EQ(ReadAll(out / "jrtbl102.FF2"), "password table bytes");
  }

  // Changing the journal after the backup makes the final comparison show that the restore
  // replaced it.
  WriteAll(journal_, "edited after the backup");
  said_.clear();
  activity_.clear();
  {
    auto d = Dialog<TfmRestore>();
    Run(*d, target_.Path());
  }
  EXPECT_EQ(said_, std::vector<std::string>{jr::kTablesRestored});
  EXPECT_EQ(ReadAll(journal_), before);
}

TEST_F(BackupDialogTest, MissingFoldersAndFilesAreSaidAndNothingRuns) {
  std::vector<std::string> asked;
  {
    // A folder not there, not to be made.
    auto d = Dialog<TfmBackup>();
    d->Ask = [&](const std::string& q) {
      asked.push_back(q);
      return false;
    };
    // The answer is no, so neither the folder nor the backup is made. The restore below then finds
    // no archive in the empty target.
    Run(*d, target_ / "nowhere");
  }
  {
    auto d = Dialog<TfmRestore>();
    Run(*d, target_.Path());
  }
  EXPECT_EQ(asked, std::vector<std::string>{target_ / "nowhere does not exist. Make it?"});
  EXPECT_EQ(said_, std::vector<std::string>{"Backup file does not exist."});
  EXPECT_FALSE(DirectoryExists(target_ / "nowhere"));
  // No activity callback fired, in either dialog.
  EXPECT_TRUE(activity_.empty());
}

TEST_F(BackupDialogTest, ForeignArchiveRestoresNothingAndSaysSo) {
  {
    ForceDirectories(program_ / "temp");
    TSegLHA seg(nullptr);
    seg.SetTempArchivePath(program_ / "temp");
    seg.SetSegBaseName("jrbackup");
    seg.SetSegDir(target_.Path() + "/");
    seg.ArchiveName = target_ / "jrbackup.001";
    // The segment prompt handler is a no-op that leaves its arguments as given.
    seg.OnSegPrompt = [](std::string&, const std::string&, Word) {};
    WriteAll(target_ / "notes.txt", "x");
    seg.FilesToProcess().Add(journal_);
    seg.FilesToProcess().Add(target_ / "notes.txt");
    seg.Compress();
  }
  // Changed so the final check shows the failed restore left the live table untouched.
  WriteAll(journal_, "live");
  auto d = Dialog<TfmRestore>();
  Run(*d, target_.Path());
  ASSERT_EQ(said_.size(), 1u);
  // rfind with position 0 returns 0 only when the message starts with the prefix.
  EXPECT_EQ(said_[0].rfind("Restore Failed!", 0), 0u) << said_[0];
  EXPECT_EQ(ReadAll(journal_), "live");
}

// Escape in the folder field closes either dialog as Cancel, writing and
// remembering nothing.
TEST_F(BackupDialogTest, EscapeClosesTheDialogAsCancel) {
  auto check = [&](TJrFolderDialog& d) {
    Script({[&] {
              d.osmpFolder->SetFocus();
              Type("x");
            },
            [] { Key(VK_ESCAPE); }});
    EXPECT_EQ(d.ShowModal(), mrCancel) << d.Caption();
    // Cleared after each run so the script of the first dialog cannot drive the second.
    Application->OnIdle = nullptr;
  };
  check(*Dialog<TfmBackup>());
  check(*Dialog<TfmRestore>());
  EXPECT_EQ(said_, std::vector<std::string>{});
  EXPECT_EQ(activity_, std::vector<bool>{});
  // The "none" default shows BPath was never written.
  EXPECT_EQ(ini_->ReadString(jr::kBackup, "BPath", "none"), "none");
}

// Every text of both dialogs shows whole, the last backup's date beside its
// label, and the dialog opens centred over the main window.
TEST_F(BackupDialogTest, TextsShowWholeAndTheDialogOpensOverTheMainWindow) {
  ini_->WriteInteger(jr::kBackup, "BDate", 37000);
  TForm* main = nullptr;
  Application->CreateForm(main);
  // The centred position uses integer division: a 400-wide dialog would be expected at left 40 +
  // (720 - 400) / 2 = 200.
  main->SetBounds(40, 30, 720, 499);
  main->Show();
  Pump();
  auto check = [&](TJrFolderDialog& d) {
    EXPECT_EQ(CrampedLabels(&d), std::vector<std::string>{}) << d.Caption();
    EXPECT_NE(d.lblDate->Caption(), "None");
    POINT at{-1, -1};
    Script({[&] {
              // Read while the dialog is shown, just before it is closed.
              at = POINT{d.Left(), d.Top()};
              ClickAt(d.btnClose, POINT{5, 5});
            }});
    d.ShowModal();
    Application->OnIdle = nullptr;
    EXPECT_EQ(at.x, main->Left() + (main->Width() - d.Width()) / 2) << d.Caption();
    EXPECT_EQ(at.y, main->Top() + (main->Height() - d.Height()) / 2) << d.Caption();
  };
  check(*Dialog<TfmBackup>());
  check(*Dialog<TfmRestore>());
}

}  // namespace
