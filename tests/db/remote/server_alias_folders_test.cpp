// An office gives its server a folder that its group may write to. Another
// user of the machine (with or without a server account) must not reach a
// file outside that folder through it: not by a link under a table's name,
// not by putting a link in place of the folder, and not through an
// administrator's alias requests, which pass the checks of `alias add`.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/server/engine_fixture.h"
#include "db/storage/ffsrjrnl.h"
#include "server_program.h"
#include "support/eventually.h"
#include "support/hardlinks.h"
#include "support/raw_file.h"
#include "support/shell_command.h"

namespace {

constexpr TffResult kAliasNoRights = 10498;
// An alias whose folder is gone or was replaced.
constexpr TffResult kAliasReplaced = 10018;
constexpr TffResult kAliasNoFolder = 10018;
constexpr TffResult kAliasBadParam = 10022;
constexpr TffResult kAliasUnknown = 10014;
// The other user of the office: a uid and gid no account has, which root
// may take on without one being made.
constexpr uid_t kOfficeMate = 64917;
constexpr gid_t kOfficeGroup = 64917;

std::unique_ptr<TffDataDictionary> AliasFolderDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("Name", "", fftShortString, 20, 0, false, nullptr);
  return d;
}

class ServerAliasFolderTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFailure()) return;
    office_ = root_ + "/office";
    shared_ = office_ + "/Data";
    other_ = root_ + "/other";
    private_ = root_ + "/private";
    log_ = root_ + "/server.log";
    for (const std::string& d : {office_, shared_, other_, private_}) ASSERT_TRUE(ForceDirectories(d));
    ASSERT_EQ(chmod(private_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(other_.c_str(), 0700), 0);
  }
  // The office's folders as an office sets them up: its group may
  // write to the alias folder and to the folder holding it (mode 2770),
  // and everyone may pass through the test's folder to them.
  void OpenToTheOffice() {
    ASSERT_EQ(chmod(root_.c_str(), 0711), 0);
    for (const std::string& d : {office_, shared_}) {
      ASSERT_EQ(chown(d.c_str(), geteuid(), kOfficeGroup), 0);
      ASSERT_EQ(chmod(d.c_str(), 02770), 0);
    }
  }
  ProgramRun Command(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", cfg_});
    return RunServerProgram(args, input);
  }
  void SetUpUsers() {
    ASSERT_EQ(Command({"user", "passwd", "Admin"}, "adm1n-pass\n").status, 0);
    ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
    ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "re4der-pass\n").status, 0);
  }
  uint16_t Serve() { return server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, log_); }
  // A table built by the administrator in a folder of the server's user.
  void BuildTable(uint16_t port, const std::string& folder, const char* table) {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, folder, omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, false, table, false, *AliasFolderDict()), 0);
    EXPECT_EQ(admin.engine.DatabaseClose(db), 0);
  }
  // Runs `step` in a process of the office's other user; what it answers
  // (0, or an errno value), or -1 when that process did not run to its end.
  static int AsOfficeMate(const std::function<int()>& step) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Only system calls from here on: the test's threads' locks were
      // copied in whatever state they were in.
      if (setgroups(0, nullptr) != 0 || setgid(kOfficeGroup) != 0 || setuid(kOfficeMate) != 0) _exit(126);
      _exit(step());
    }
    return pid < 0 ? -1 : server_program::Reap(pid, 30000);
  }
  static std::function<int()> Link(const std::string& target, const std::string& link) {
    return [=] { return symlink(target.c_str(), link.c_str()) == 0 ? 0 : errno; };
  }

  ServerProcess server_;
  std::string office_, shared_, other_, private_, log_;
};

// A team folder on a drive that keeps no modes (a bind mount that shows every
// file as 0777 and ignores chmod): `alias add` says that such a drive keeps
// no member out, what a member can do there, and that a drive with modes
// keeps the members out; it asks for no sticky bit the drive would ignore.
TEST_F(ServerAliasFolderTest, AliasAddOnADriveWithoutModesSaysItKeepsNoMemberOut) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount through";
  if (RunShell("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
  const std::string under = root_ + "/under", mount = root_ + "/mnt";
  ASSERT_TRUE(ForceDirectories(under));
  ASSERT_TRUE(ForceDirectories(mount));
  std::string said;
  if (RunShell("timeout -k 5 60 bindfs --perms=0777 --chmod-ignore " + under + " " + mount + " 2>&1", &said) != 0)
    GTEST_SKIP() << "the mount was refused here: " << said;
  struct Unmount {
    std::string at;
    ~Unmount() {
      if (RunShell("timeout -k 5 60 umount " + at) != 0) RunShell("timeout -k 5 60 umount -l " + at);
    }
  } unmount{mount};
  const std::string team = mount + "/team";
  ASSERT_TRUE(ForceDirectories(team));
  const ProgramRun added = Command({"alias", "add", "Team", team});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_NE(added.err.find("warning: \"" + team + "\" is on a drive that keeps no file modes"), std::string::npos)
      << added.err;
  EXPECT_NE(added.err.find("keeps no member out"), std::string::npos) << added.err;
  EXPECT_NE(added.err.find("may change or forge the server's journals"), std::string::npos) << added.err;
  EXPECT_NE(added.err.find("a drive that keeps modes, where mode 3770 keeps the members out"), std::string::npos)
      << added.err;
  EXPECT_EQ(added.err.find("chmod +t"), std::string::npos) << added.err;
}

// Links planted in the alias folder by another user of the office, to the
// configuration's user table and to a table in a private folder of the
// server's user: no client reads, creates, renames or deletes through them.
TEST_F(ServerAliasFolderTest, LinksInAnAliasFolderReachNoFileOutsideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant links as another user of the machine";
  OpenToTheOffice();
  SetUpUsers();
  const ProgramRun added = Command({"alias", "add", "Data", shared_});
  ASSERT_EQ(added.status, 0) << added.err;
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  BuildTable(port, private_, "Secret");
  const std::string users = cfg_ + "/FFSUSER.FF2", secret = private_ + "/Secret.FF2";
  const std::string usersBefore = RawFileBytes(users), secretBefore = RawFileBytes(secret);
  ASSERT_FALSE(usersBefore.empty());
  for (const auto& [target, name] : {std::pair{users, "Evil"}, {secret, "Diary"}, {private_ + "/Made.FF2", "Fresh"}}) {
    ASSERT_EQ(AsOfficeMate(Link(target, shared_ + "/" + name + ".FF2")), 0) << name;
  }

  const auto dict = AliasFolderDict();
  for (const auto& [user, password] :
       {std::pair{"reader", "re4der-pass"}, {"alice", "al1ce-pass"}, {"Admin", "adm1n-pass"}}) {
    SCOPED_TRACE(user);
    RemoteLogin login(port, user, password);
    ASSERT_EQ(login.rc, 0);
    TffBaseServerEngine& e = login.engine;
    TffDatabaseID db = 0;
    ASSERT_EQ(e.DatabaseOpen(login.client, "Data", omReadWrite, smShared, 5000, db), 0);
    for (const char* table : {"Evil", "Diary"}) {
      for (TffOpenMode mode : {omReadOnly, omReadWrite}) {
        TffCursorID cursor = 0;
        EXPECT_NE(e.TableOpen(db, table, false, "", 0, mode, smShared, 5000, cursor, nullptr), 0) << table;
      }
    }
    EXPECT_NE(e.TableBuild(db, true, "Evil", false, *dict), 0);
    EXPECT_NE(e.TableBuild(db, false, "Fresh", false, *dict), 0);
    EXPECT_NE(e.TableRename(db, "Diary", "Moved"), 0);
    EXPECT_NE(e.TableDelete(db, "Evil"), 0);
  }
  // Nothing outside the folder was changed or made, and the links stay.
  EXPECT_EQ(RawFileBytes(users), usersBefore);
  EXPECT_EQ(RawFileBytes(secret), secretBefore);
  EXPECT_FALSE(std::filesystem::exists(private_ + "/Made.FF2"));
  for (const char* name : {"Evil", "Diary", "Fresh"})
    EXPECT_TRUE(std::filesystem::is_symlink(shared_ + "/" + name + ".FF2")) << name;
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_EQ(Command({"user", "list"}).out, "Admin\tadministrator\nalice\tread and write\nreader\tread only\n");
}

// The alias folder renamed by another user of the office and a link to
// another folder of the server's user left in its place: the alias is
// refused, naming it in the log, and a database opened before the swap
// reaches nothing of the other folder either. An alias kept from before
// pins is pinned at the next start, to the folder its path leads to then.
TEST_F(ServerAliasFolderTest, AnAliasFolderReplacedByALinkIsRefusedAndLogged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to replace the folder as another user of the machine";
  OpenToTheOffice();
  SetUpUsers();
  const std::string kept = office_ + "/Kept";
  ASSERT_TRUE(ForceDirectories(kept));
  const ProgramRun added = Command({"alias", "add", "Data", shared_});
  ASSERT_EQ(added.status, 0) << added.err;
  // The folders others may write to are named, with what they allow.
  EXPECT_NE(added.err.find("warning: \"" + shared_ + "\" may be written by other users (mode 2770): they may put "
                           "files and links into it"),
            std::string::npos)
      << added.err;
  EXPECT_NE(added.err.find("warning: \"" + office_ + "\" may be written by other users (mode 2770): they may put "
                           "another folder in place of the one it holds"),
            std::string::npos)
      << added.err;
  EXPECT_EQ(added.err.find("\"" + root_ + "\""), std::string::npos) << added.err;
  {
    // An alias as a server before pins kept it.
    TffServerEngine e(nullptr);
    e.SetConfigDir(cfg_);
    e.Startup();
    TffAliasList& aliases = e.Configuration().AliasList();
    aliases.BeginWrite();
    aliases.Insert({"Kept", kept, false, {}});
    aliases.EndWrite();
    ASSERT_EQ(e.WriteAliases(), 0);
    e.Shutdown();
  }
  uint16_t port = Serve();
  ASSERT_NE(port, 0);
  EXPECT_NE(RawFileBytes(log_).find("alias \"Kept\": pinned to the folder " + kept), std::string::npos)
      << RawFileBytes(log_);
  EXPECT_NE(RawFileBytes(log_).find("alias \"Data\": warning: \"" + office_ + "\""), std::string::npos);
  BuildTable(port, other_, "Other");

  BuildTable(port, shared_, "Mine");
  RemoteLogin alice(port, "alice", "al1ce-pass");
  ASSERT_EQ(alice.rc, 0);
  TffDatabaseID before = 0;
  ASSERT_EQ(alice.engine.DatabaseOpen(alice.client, "Data", omReadWrite, smShared, 5000, before), 0);
  TffCursorID mine = 0;
  ASSERT_EQ(alice.engine.TableOpen(before, "Mine", false, "", 0, omReadWrite, smShared, 5000, mine, nullptr), 0);
  ASSERT_EQ(alice.engine.CursorClose(mine), 0);
  for (const std::string& folder : {shared_, kept}) {
    const auto away = [folder] { return rename(folder.c_str(), (folder + ".away").c_str()) == 0 ? 0 : errno; };
    ASSERT_EQ(AsOfficeMate(away), 0);
    ASSERT_EQ(AsOfficeMate(Link(other_, folder)), 0);
  }

  {
    RemoteLogin reader(port, "reader", "re4der-pass");
    ASSERT_EQ(reader.rc, 0);
    for (const char* alias : {"Data", "Kept"}) {
      TffDatabaseID db = 0;
      EXPECT_EQ(reader.engine.DatabaseOpen(reader.client, alias, omReadOnly, smShared, 5000, db), kAliasReplaced)
          << alias;
    }
  }
  TffCursorID cursor = 0;
  EXPECT_NE(alice.engine.TableOpen(before, "Other", false, "", 0, omReadOnly, smShared, 5000, cursor, nullptr), 0);
  EXPECT_NE(RawFileBytes(log_).find("Refused to open Data: " + shared_ + " no longer leads to the folder"),
            std::string::npos)
      << RawFileBytes(log_);
  EXPECT_NE(RawFileBytes(log_).find("Refused to open Kept: " + kept + " no longer leads to the folder"),
            std::string::npos);
  alice.transport.Stop();
  EXPECT_EQ(server_.Stop(), 0);

  // The next start says so too, and still refuses.
  port = Serve();
  ASSERT_NE(port, 0);
  EXPECT_NE(RawFileBytes(log_).find("alias \"Data\": refused: " + shared_), std::string::npos) << RawFileBytes(log_);
  RemoteLogin again(port, "alice", "al1ce-pass");
  ASSERT_EQ(again.rc, 0);
  TffDatabaseID db = 0;
  EXPECT_EQ(again.engine.DatabaseOpen(again.client, "Data", omReadWrite, smShared, 5000, db), kAliasReplaced);
  again.transport.Stop();
  EXPECT_EQ(server_.Stop(), 0);
}

// A folder the office's group may write to is named by `alias add` and at
// each start until it has the sticky bit; with it (mode 3770, as the README
// sets it up) a member may still add files but no longer rename or delete
// the server's.
TEST_F(ServerAliasFolderTest, AWritableAliasFolderWithoutTheStickyBitIsNamed) {
  SetUpUsers();
  const std::string sticky = "as it lacks the sticky bit";
  const struct {
    mode_t mode;
    bool warned;
  } cases[] = {{02770, true}, {0770, true}, {0773, true}, {03770, false}, {01777, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << std::oct << c.mode);
    ASSERT_EQ(chmod(shared_.c_str(), c.mode), 0);
    Command({"alias", "remove", "Data"});
    const ProgramRun added = Command({"alias", "add", "Data", shared_});
    ASSERT_EQ(added.status, 0) << added.err;
    const size_t at = added.err.find("warning: \"" + shared_ + "\" may be written by other users");
    ASSERT_NE(at, std::string::npos) << added.err;
    EXPECT_EQ(added.err.find(sticky, at) != std::string::npos, c.warned) << added.err;
  }
  ASSERT_EQ(chmod(shared_.c_str(), 02770), 0);
  ASSERT_EQ(chmod(office_.c_str(), 0700), 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  EXPECT_NE(RawFileBytes(log_).find("alias \"Data\": warning: \"" + shared_ + "\""), std::string::npos)
      << RawFileBytes(log_);
  EXPECT_NE(RawFileBytes(log_).find(sticky), std::string::npos) << RawFileBytes(log_);
  BuildTable(port, shared_, "Mine");
  EXPECT_EQ(server_.Stop(), 0);

  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user of the office";
  OpenToTheOffice();
  const std::string mine = shared_ + "/Mine.FF2";
  const auto renameAside = [mine] { return rename(mine.c_str(), (mine + ".aside").c_str()) == 0 ? 0 : errno; };
  ASSERT_EQ(chmod(shared_.c_str(), 03770), 0);
  EXPECT_EQ(AsOfficeMate(renameAside), EPERM);
  EXPECT_EQ(AsOfficeMate([mine] { return unlink(mine.c_str()) == 0 ? 0 : errno; }), EPERM);
  const std::string theirs = shared_ + "/Theirs.txt";
  EXPECT_EQ(AsOfficeMate([theirs] {
              const int fd = open(theirs.c_str(), O_CREAT | O_WRONLY, 0644);
              return fd >= 0 && close(fd) == 0 ? 0 : errno;
            }),
            0);
  // Without the bit, the same member takes the server's table away.
  ASSERT_EQ(chmod(shared_.c_str(), 02770), 0);
  EXPECT_EQ(AsOfficeMate(renameAside), 0);
}

// A hard link another user of the office makes in the alias folder to a
// table of the server's user in a folder it never serves, where the kernel
// lets users link files they may not write (fs.protected_hardlinks = 0):
// the server serves nothing through it, and a journal naming it writes
// nothing through it.
TEST_F(ServerAliasFolderTest, AHardLinkInAnAliasFolderReachesNoFileOutsideIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a hard link as another user of the machine";
  ProtectedHardlinks hardlinks;
  if (!hardlinks.Usable()) GTEST_SKIP() << "cannot change " << ProtectedHardlinks::kSetting << " here";

  OpenToTheOffice();
  // The other user may pass through the server's folder, not read its table.
  ASSERT_EQ(chmod(other_.c_str(), 0711), 0);
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  uint16_t port = Serve();
  ASSERT_NE(port, 0);
  BuildTable(port, other_, "Secret");
  const std::string secret = other_ + "/Secret.FF2", diary = shared_ + "/Diary.FF2";
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const std::string secretBefore = RawFileBytes(secret);
  ASSERT_FALSE(secretBefore.empty());
  ASSERT_TRUE(hardlinks.Off());
  const int linked = AsOfficeMate([&] { return link(secret.c_str(), diary.c_str()) == 0 ? 0 : errno; });
  ASSERT_TRUE(hardlinks.Back());
  ASSERT_EQ(linked, 0);

  for (const auto& [user, password] : {std::pair{"alice", "al1ce-pass"}, {"Admin", "adm1n-pass"}}) {
    SCOPED_TRACE(user);
    RemoteLogin login(port, user, password);
    ASSERT_EQ(login.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(login.engine.DatabaseOpen(login.client, "Data", omReadWrite, smShared, 5000, db), 0);
    for (TffOpenMode mode : {omReadOnly, omReadWrite}) {
      TffCursorID cursor = 0;
      EXPECT_NE(login.engine.TableOpen(db, "Diary", false, "", 0, mode, smShared, 5000, cursor, nullptr), 0);
    }
  }
  EXPECT_NE(RawFileBytes(log_).find(diary + " cannot be opened: it has more than one hard link"),
            std::string::npos)
      << RawFileBytes(log_);
  EXPECT_EQ(server_.Stop(), 0);

  // A journal left in the folder naming the link, as the server's own.
  const std::string image(4096, 'R');
  TffJournalBuilder journal(0, 0, 1, 0x5EED);
  journal.Add("Diary.FF2", 1, false, reinterpret_cast<const Byte*>(image.data()), DWORD(image.size()));
  journal.SetComplete(true);
  const std::string planted = shared_ + "/9.FF$";
  {
    FILE* f = fopen(planted.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(journal.Bytes().data(), 1, journal.Bytes().size(), f);
    fclose(f);
  }
  ASSERT_EQ(chmod(planted.c_str(), 0600), 0);
  port = Serve();
  ASSERT_NE(port, 0);
  {
    RemoteLogin alice(port, "alice", "al1ce-pass");
    ASSERT_EQ(alice.rc, 0);
    TffDatabaseID db = 0;
    alice.engine.DatabaseOpen(alice.client, "Data", omReadWrite, smShared, 5000, db);
  }
  EXPECT_EQ(server_.Stop(), 0);
  EXPECT_TRUE(RawFileBytes(secret) == secretBefore) << "the table outside the folder changed";
  EXPECT_NE(RawFileBytes(log_).find(diary), std::string::npos) << RawFileBytes(log_);
}

// A member of the office links the server's FFSTRAN.CFG into the team's
// alias folder (3770) under two journal names, where the kernel lets him
// (fs.protected_hardlinks = 0); he cannot remove them again (the sticky
// bit). The next start sets both names and the mark aside, naming each in
// its log, and the alias is served at once. Before, every open of the alias
// was refused as "cannot be read", advising to give read rights, and each
// start named one such file.
TEST_F(ServerAliasFolderTest, LinksUnderJournalNamesAreSetAsideAtOneStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant a hard link as another user of the machine";
  ProtectedHardlinks hardlinks;
  if (!hardlinks.Usable()) GTEST_SKIP() << "cannot change " << ProtectedHardlinks::kSetting << " here";
  OpenToTheOffice();
  ASSERT_EQ(chmod(shared_.c_str(), 03770), 0);
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  uint16_t port = Serve();
  ASSERT_NE(port, 0);
  BuildTable(port, shared_, "Diary");
  EXPECT_EQ(server_.Stop(), 0);
  const std::string mark = shared_ + "/" + ffcTransConfigName;
  const std::vector<std::string> names = {shared_ + "/S_mark5.FF$", shared_ + "/S_mark6.FF$"};
  ASSERT_TRUE(hardlinks.Off());
  for (const std::string& name : names) {
    EXPECT_EQ(AsOfficeMate([&] { return link(mark.c_str(), name.c_str()) == 0 ? 0 : errno; }), 0) << name;
  }
  ASSERT_TRUE(hardlinks.Back());

  port = Serve();
  ASSERT_NE(port, 0);
  {
    RemoteLogin alice(port, "alice", "al1ce-pass");
    ASSERT_EQ(alice.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(alice.engine.DatabaseOpen(alice.client, "Data", omReadWrite, smShared, 5000, db), 0)
        << RawFileBytes(log_);
    TffCursorID cursor = 0;
    EXPECT_EQ(alice.engine.TableOpen(db, "Diary", false, "", 0, omReadWrite, smShared, 5000, cursor, nullptr), 0);
  }
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = RawFileBytes(log_);
  for (const std::string& name : {names[0], names[1], mark}) {
    EXPECT_NE(log.find(name + " has more than one hard link"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::exists(name + ffcForeignSuffix)) << name;
  }
  EXPECT_EQ(log.find("right to read"), std::string::npos) << log;
}

// A FIFO of another user under a journal's name cannot be set aside: each
// start's journal check finds it, and so does each first open of the
// folder after the last close. Each start tells it in one line; the opens
// count it. Before, each start told it at its check and again at the
// first open.
TEST_F(ServerAliasFolderTest, AFileThatStaysIsToldOncePerStart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  const std::string fifo = shared_ + "/S_9.FF$";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0660), 0);
  ASSERT_EQ(chown(fifo.c_str(), kOfficeMate, kOfficeGroup), 0);
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    {
      RemoteLogin alice(port, "alice", "al1ce-pass");
      ASSERT_EQ(alice.rc, 0);
      for (int open = 0; open < 3; ++open) {
        TffDatabaseID db = 0;
        ASSERT_EQ(alice.engine.DatabaseOpen(alice.client, "Data", omReadWrite, smShared, 5000, db), 0);
        EXPECT_EQ(alice.engine.DatabaseClose(db), 0);
      }
    }
    EXPECT_EQ(server_.Stop(), 0);
    const std::string log = RawFileBytes(log_);
    int told = 0;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find(fifo) != std::string::npos && line.find("stays where it is") != std::string::npos) ++told;
    }
    EXPECT_EQ(told, 1) << log;
    EXPECT_TRUE(std::filesystem::exists(fifo));
  }
}

// The alias folder renamed and a link to another folder of the server's
// user put in its place, over and over, while clients open the alias and
// list its tables: the server checks the folder before it reads anything
// there, so the other folder is never opened or listed (inotify watches it),
// whichever moment the swap hits.
TEST_F(ServerAliasFolderTest, AFolderSwappedForALinkIsNeverOpenedOrListed) {
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  BuildTable(port, shared_, "Mine");
  BuildTable(port, other_, "Other");
  RemoteLogin reader(port, "reader", "re4der-pass");
  ASSERT_EQ(reader.rc, 0);

  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, other_.c_str(), IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE), 0);
  std::atomic<bool> swapping{true};
  std::thread swapper([&] {
    const std::string away = shared_ + ".away";
    for (int round = 0; round < 300; ++round) {
      if (rename(shared_.c_str(), away.c_str()) != 0 || symlink(other_.c_str(), shared_.c_str()) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (unlink(shared_.c_str()) != 0 || rename(away.c_str(), shared_.c_str()) != 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    swapping = false;
  });
  int opened = 0, refused = 0;
  while (swapping) {
    TffDatabaseID db = 0;
    const TffResult rc = reader.engine.DatabaseOpen(reader.client, "Data", omReadOnly, smShared, 5000, db);
    if (rc == 0) {
      ++opened;
      std::vector<TffTableDescriptor> tables;
      reader.engine.DatabaseTableList(db, "", tables);
      for (const TffTableDescriptor& t : tables) EXPECT_NE(t.tdTableName, "Other");
      EXPECT_EQ(reader.engine.DatabaseClose(db), 0);
    } else {
      ++refused;
    }
  }
  swapper.join();
  ASSERT_TRUE(std::filesystem::is_directory(shared_) && !std::filesystem::is_symlink(shared_));
  char events[4096];
  std::string seen;
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      seen += std::string(e->len ? e->name : ".") + " ";
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
  close(watch);
  EXPECT_EQ(seen, "") << "the other folder was opened or listed (" << opened << " opens, " << refused << " refused)";
  EXPECT_GT(refused, 0);
  reader.transport.Stop();
}

// Another user of the office renames the table file aside, puts a link and
// then a junk file in its place and renames it back, round after round,
// while writers save a BLOB and two records per transaction, reopening
// the table now and then and rolling back after an error. Every save
// acknowledged is there whole after a restart, and the saves refused name
// the file.
TEST_F(ServerAliasFolderTest, ASaveIsAcknowledgedOnlyWhenTheTableFileKeptItWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to swap the table file as another user of the machine";
  OpenToTheOffice();
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  uint16_t port = Serve();
  ASSERT_NE(port, 0);
  auto dict = std::make_unique<TffDataDictionary>(4096);
  dict->AddField("K", "", fftInt32, 0, 0, true, nullptr);
  dict->AddField("M", "", fftBLOB, 0, 0, false, nullptr);
  {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Data", omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, false, "Load", false, *dict), 0);
  }
  const std::string file = shared_ + "/Load.FF2", aside = shared_ + "/Load.aside";
  std::atomic<bool> stop{false};
  constexpr int kWriters = 3;
  std::vector<std::vector<int32_t>> acked(kWriters);
  std::vector<int> refused(kWriters, 0);
  std::atomic<int> savesSoFar{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      RemoteLogin alice(port, "alice", "al1ce-pass", 10000);
      if (alice.rc != 0) return;
      TffBaseServerEngine& e = alice.engine;
      TffDatabaseID db = 0;
      if (e.DatabaseOpen(alice.client, "Data", omReadWrite, smShared, 10000, db) != 0) return;
      TffCursorID c = 0;
      std::vector<Byte> rec(size_t(dict->GetRecordLength()));
      const std::string text(200, char('a' + w));
      for (int32_t n = 0; !stop && n < 20000; ++n) {
        if (n % 25 == 0 || c == 0) {
          if (c != 0) e.CursorClose(c);
          c = 0;
          if (e.TableOpen(db, "Load", false, "", 0, omReadWrite, smShared, 10000, c, nullptr) != 0) {
            c = 0;
            continue;
          }
        }
        TffInt64 blob;
        TffResult r = e.TransactionStart(db, false);
        if (r == 0) r = e.BLOBCreate(c, blob);
        if (r == 0) r = e.BLOBWrite(c, blob, 0, DWORD(text.size()), text.data());
        for (int32_t i = 0; i < 2 && r == 0; ++i) {
          // Keys 2k and 2k+1 for save k of writer w.
          const int32_t k = (w * 1000000 + n) * 2 + i;
          dict->InitRecord(rec.data());
          dict->SetRecordField(0, rec.data(), &k);
          dict->SetRecordField(1, rec.data(), &blob);
          r = e.RecordInsert(c, ffsltNone, rec.data());
        }
        if (r == 0) r = e.TransactionCommit(db);
        if (r == 0) {
          acked[size_t(w)].push_back(w * 1000000 + n);
          ++savesSoFar;
        } else {
          ++refused[size_t(w)];
          e.TransactionRollback(db);
        }
      }
      if (c != 0) e.CursorClose(c);
    });
  }
  // On a busy machine the writers may still be logging in when a short
  // attack is over: it starts once they are saving.
  ASSERT_TRUE(Eventually([&] { return savesSoFar > 0; },
                         [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); },
                         std::chrono::seconds(120)));
  const int attacked = AsOfficeMate([&] {
    for (int round = 0; round < 60; ++round) {
      if (rename(file.c_str(), aside.c_str()) != 0) return errno;
      if (symlink(aside.c_str(), file.c_str()) != 0) return errno;
      usleep(3000);
      if (unlink(file.c_str()) != 0) return errno;
      const int junk = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (junk < 0) return errno;
      // No allocation in the forked child: the writers' threads may hold the heap's lock.
      static char bytes[8192];
      memset(bytes, 'J', sizeof bytes);
      if (write(junk, bytes, sizeof bytes) != ssize_t(sizeof bytes)) return EIO;
      close(junk);
      usleep(3000);
      if (rename(aside.c_str(), file.c_str()) != 0) return errno;
      usleep(20000);
    }
    return 0;
  });
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(attacked, 0);
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = RawFileBytes(log_);
  int acknowledged = 0, refusals = 0;
  for (int w = 0; w < kWriters; ++w) acknowledged += int(acked[size_t(w)].size()), refusals += refused[size_t(w)];
  EXPECT_GT(acknowledged, 0);
  if (refusals > 0) {
    EXPECT_NE(log.find(file + ", error " + std::to_string(ESTALE) + ", the file was renamed, replaced or removed"),
              std::string::npos)
        << log.substr(0, 4000);
  }

  port = Serve();
  ASSERT_NE(port, 0);
  RemoteLogin admin(port, "Admin", "adm1n-pass");
  ASSERT_EQ(admin.rc, 0);
  TffDatabaseID db = 0;
  ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Data", omReadOnly, smShared, 5000, db), 0);
  TffCursorID c = 0;
  ASSERT_EQ(admin.engine.TableOpen(db, "Load", false, "", 0, omReadOnly, smShared, 5000, c, nullptr), 0);
  std::map<int32_t, int> records;  // per save, the records found
  std::vector<Byte> rec(size_t(dict->GetRecordLength()));
  TffResult r = 0;
  while ((r = admin.engine.RecordGetNext(c, ffsltNone, rec.data())) == 0) {
    int32_t k = 0;
    dict->GetRecordField(0, rec.data(), &k);
    ++records[k / 2];
  }
  EXPECT_EQ(r, 8706);  // the end of the table
  int missing = 0, half = 0;
  for (const auto& saves : acked) {
    for (int32_t save : saves) {
      const auto it = records.find(save);
      if (it == records.end()) ++missing;
      else if (it->second != 2) ++half;
    }
  }
  EXPECT_EQ(missing, 0) << "of " << acknowledged << " saves acknowledged";
  EXPECT_EQ(half, 0) << "of " << acknowledged << " saves acknowledged";
  for (const auto& [save, n] : records) EXPECT_EQ(n, 2) << "save " << save;
  admin.transport.Stop();
  EXPECT_EQ(server_.Stop(), 0);
}

// An administrator's add-alias, change-alias-path and modify-alias requests
// save no folder that `alias add` refuses: not the configuration folder, a
// folder inside it or one holding it, however spelt.
TEST_F(ServerAliasFolderTest, AnAdministratorsAliasRequestsPassTheChecksOfAliasAdd) {
  SetUpUsers();
  ASSERT_EQ(Command({"alias", "add", "Data", shared_}).status, 0);
  const std::string inner = cfg_ + "/inner", link = root_ + "/cfglink";
  ASSERT_TRUE(ForceDirectories(inner));
  ASSERT_EQ(symlink(cfg_.c_str(), link.c_str()), 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  RemoteLogin admin(port, "Admin", "adm1n-pass");
  ASSERT_EQ(admin.rc, 0);
  TffBaseServerEngine& e = admin.engine;
  struct Refused {
    const char* what;
    std::string folder;
    TffResult rc;
  };
  std::vector<Refused> refused{{"the configuration folder", cfg_, kAliasNoRights},
                               {"a link to it", link, kAliasNoRights},
                               {"a folder inside it", inner, kAliasNoRights},
                               {"inside it by dots", shared_ + "/../../cfg/inner", kAliasNoRights},
                               {"a folder holding it", root_, kAliasNoRights},
                               {"a missing folder", root_ + "/missing", kAliasNoFolder},
                               {"a control character", other_ + "\nData\t" + other_, kAliasBadParam}};
  const std::string foreign = root_ + "/foreign";
  if (geteuid() == 0) {
    ASSERT_TRUE(ForceDirectories(foreign));
    ASSERT_EQ(chown(foreign.c_str(), kOfficeMate, kOfficeGroup), 0);
    refused.push_back({"another user's folder", foreign, kAliasNoRights});
  }
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(e.DatabaseAddAlias("Inner", r.folder, false, admin.client), r.rc);
    EXPECT_EQ(e.DatabaseChgAliasPath("Data", r.folder, false, admin.client), r.rc);
    EXPECT_EQ(e.DatabaseModifyAlias(admin.client, "Data", "", r.folder, false), r.rc);
  }
  // A name that would forge a line of `alias list` is refused as `alias add` refuses it.
  EXPECT_EQ(e.DatabaseAddAlias("Inner\nAdmin", other_, false, admin.client), kAliasBadParam);
  EXPECT_EQ(e.DatabaseModifyAlias(admin.client, "Data", "Data\x1b[2J", "", false), kAliasBadParam);
  TffDatabaseID db = 0;
  EXPECT_EQ(e.DatabaseOpen(admin.client, "Inner", omReadWrite, smShared, 5000, db), kAliasUnknown);
  std::vector<TffAliasDescriptor> list;
  ASSERT_EQ(e.DatabaseAliasList(list, admin.client), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].adPath, shared_);
  // A folder that passes is saved by its real path, and serves.
  EXPECT_EQ(e.DatabaseAddAlias("Other", root_ + "/office/../other", false, admin.client), 0);
  std::string path;
  ASSERT_EQ(e.DatabaseGetAliasPath("Other", path, admin.client), 0);
  EXPECT_EQ(path, other_);
  EXPECT_EQ(e.DatabaseOpen(admin.client, "Other", omReadWrite, smShared, 5000, db), 0);
  admin.transport.Stop();
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
