// The engine's own files as it makes them: journals and FFSTRAN.CFG that
// no group or other user may write from their first moment, whatever the
// umask, and FFSTRAN.CFG kept its owner's when root replaces it, through
// the new file itself and never by a name another user may have swapped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "commit_model.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjrnl.h"

namespace {

// Puts a symbolic link to `target` under the name of FFSTRAN.CFG's new
// file once the engine has closed it: what the folder's owner can do
// between that close and whatever the engine does next by the file's
// name (a close event tells him when).
class LinkAfterClose : public TffFileSystemWrapper {
 public:
  explicit LinkAfterClose(std::string target)
      : TffFileSystemWrapper(ffDefaultFileSystem()), target_(std::move(target)) {}
  void Close(PffFileInfo fi) override {
    const std::string name = fi->fiName;
    TffFileSystemWrapper::Close(fi);
    if (ExtractFileName(name) != ffcTransConfigNewName) return;
    swapped = ::unlink(name.c_str()) == 0 && ::symlink(target_.c_str(), name.c_str()) == 0;
  }
  bool swapped = false;

 private:
  std::string target_;
};

class OwnFilesTest : public StorageDir {};

// Root replacing FFSTRAN.CFG in a folder another user owns (root opening
// a user's folder) keeps the file that user's, and a link put in the new
// file's place after its close hands that user nothing: the file the link
// leads to keeps its owner. Before, root gave the file away by its name
// after the close, and the link's target became the user's.
TEST_F(OwnFilesTest, RootKeepsTheMarkItsOwnersWithoutHandingOverALinksTarget) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a file to another user";
  constexpr uid_t kOwner = 4242;
  constexpr gid_t kGroup = 4243;
  const std::string cfg = dir_ + "/" + ffcTransConfigName;
  const std::string target = dir_ + ".target";  // root's, outside the folder
  WriteFileAtomically(target, "root's own\n");
  TffControlFile f;
  f.PutCounter(7, 0.0);
  ffWriteControlFile(ffDefaultFileSystem(), dir_, f);
  ASSERT_EQ(::chown(dir_.c_str(), kOwner, kGroup), 0);
  ASSERT_EQ(::chown(cfg.c_str(), kOwner, kGroup), 0);

  f.PutCounter(8, 0.0);
  ffWriteControlFile(ffDefaultFileSystem(), dir_, f);
  struct stat st {};
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOwner) << "the replaced file is root's: its owner's opens could not write it";
  EXPECT_EQ(st.st_gid, kGroup);

  LinkAfterClose swapping(target);
  f.PutCounter(9, 0.0);
  try {
    ffWriteControlFile(swapping, dir_, f);
  } catch (const Exception&) {
    // The link is no file of the folder's: never renamed over the mark.
  }
  ASSERT_TRUE(swapping.swapped) << "the file layer gave no moment to swap in the link";
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root handed the link's target to the folder's owner";
  EXPECT_EQ(st.st_gid, 0u);
  ASSERT_EQ(::lstat(cfg.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link took the mark's place";
}

// Stops the process the moment a journal file is made, before anything is
// written into it or done to it: a kill in the first instant of a save.
class DiesAtAJournalsCreation : public TffFileSystemWrapper {
 public:
  DiesAtAJournalsCreation() : TffFileSystemWrapper(ffDefaultFileSystem()) {}
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    const TffFileHandle h = target_.Open(name, readWrite, shareMode, writeThrough, create);
    if (create && ExtractFileExt(name) == std::string(".") + ffcJournalExt) ::_exit(0);
    return h;
  }
};

// Killed the moment its journal file is made, under a umask that lets the
// group (or everyone) write, a save leaves a journal nobody but its owner
// may write, and the next open goes on: the save was never acknowledged,
// and nothing is lost. Before, the file was made writable by the group and
// the bit taken away only afterwards, so the next open refused the
// person's own folder until a `chmod go-w`.
TEST_F(OwnFilesTest, AKillAsAJournalIsMadeLeavesNoneTheNextOpenRefuses) {
  for (const mode_t umask : {mode_t(0002), mode_t(0000)}) {
    SCOPED_TRACE("umask " + std::to_string(umask));
    ClearFolder();
    CreateModelTable(dir_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::umask(umask);
      DiesAtAJournalsCreation dies;
      ModelEngine e(dir_, &dies);
      TffTransaction t(*e.tm, 1, false);
      e.ti.tirTrans = t.get();
      e.Insert(1, ModelPage(1, 1, 3000));
      t.Commit();
      ::_exit(1);  // the save went by without making a journal
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save made no journal";
    bool seen = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      if (entry.path().extension() != std::string(".") + ffcJournalExt) continue;
      seen = true;
      struct stat st {};
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 022, 0u) << entry.path() << " is writable by group or others";
    }
    EXPECT_TRUE(seen) << "the kill left no journal";
    try {
      ModelEngine e(dir_, nullptr);
      EXPECT_EQ(e.tm->Recovery().lostCommits, 0);
      EXPECT_TRUE(e.Contents().empty());
    } catch (const Exception& e) {
      ADD_FAILURE() << "the next open was refused: " << e.Message();
    }
  }
}

}  // namespace
