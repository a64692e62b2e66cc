// The server program as users set it up and start it: it refuses to serve
// until an administrator has a password, checks every log-in and right,
// sets up users and aliases with its own commands while it is stopped, and
// serves remote clients until SIGTERM, then ends cleanly.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "db/remote/ffclreng.h"
#include "db/remote/fflllgcy.h"
#include "db/remote/fflllsrv.h"
#include "db/remote/ffllwsck.h"
#include "db/server/engine_fixture.h"
#include "server_child.h"
#include "raw_frames.h"
#include "server_program.h"
#include "support/raw_file.h"
#include "support/small_disk.h"

namespace {

constexpr TffResult kNoRights = 10498;
constexpr TffResult kBadLogin = 10036;
constexpr TffResult kTableReadOnly = 10763;
constexpr TffResult kFolderReadOnly = 10501;

class ServerProgramTest : public EngineTest {
 protected:
  // Runs a sub-command on the test's configuration folder.
  ProgramRun Command(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"--config", cfg_});
    return RunServerProgram(args, input);
  }
  // The administrator's password set, as the README's first step.
  void SetUpAdmin() {
    const ProgramRun r = Command({"user", "passwd", "Admin"}, "adm1n-pass\n");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  uint16_t Serve(const std::vector<std::string>& env = {}, bool local = false) {
    std::vector<std::string> args{"--config", cfg_, "--port", "0"};
    if (!local) args.push_back("--no-local");
    return server_.Start(args, env);
  }
  ServerProcess server_;
};

TEST_F(ServerProgramTest, RefusesToServeUntilAnAdministratorHasAPassword) {
  const ProgramRun r = RunServerProgram({"--config", cfg_, "--port", "0", "--no-local"}, "", {}, 120000);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos);
  // One line that says how to set one.
  EXPECT_NE(r.err.find("user passwd Admin"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(ServerProgramTest, HelpDescribesEveryOptionAndCommand) {
  const ProgramRun r = RunServerProgram({"--help"}, "");
  EXPECT_EQ(r.status, 0);
  for (const char* what : {"--config", "--address", "--port", "--no-local", "--max-waiting-logins", "--login-timeout",
                           "user add", "--admin", "--read-only", "user passwd", "user remove", "alias add",
                           "alias remove", "alias list"}) {
    EXPECT_NE(r.out.find(what), std::string::npos) << what;
  }
  const ProgramRun bad = RunServerProgram({"--frobnicate"}, "");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--help"), std::string::npos);
}

TEST_F(ServerProgramTest, ServesClientsUntilSigtermThenEndsCleanly) {
  SetUpAdmin();
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  RemoteLogin admin(port, "Admin", "adm1n-pass");
  ASSERT_EQ(admin.rc, 0);
  TffDatabaseID db = 0;
  EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, data_, omReadWrite, smShared, 5000, db), 0);
  TffSystemTime t;
  EXPECT_EQ(admin.engine.GetServerSystemTime(t), 0);
  // The program ends with a client still logged in.
  EXPECT_EQ(server_.Stop(), 0);
}

// The README's set-up, step by step: users and an alias made with the
// program's commands, then the server checks each log-in and right.
TEST_F(ServerProgramTest, ASetUpServerLetsInOnlyItsUsersWithTheirRights) {
  SetUpAdmin();
  struct Step {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;  // in its output or error
  };
  const std::string missing = root_ + "/missing";
  const Step steps[] = {
      {{"user", "add", "alice"}, "al1ce-pass\n", 0, "added user"},
      {{"user", "add", "rob", "--read-only"}, "r0b-pass\n", 0, "read only"},
      {{"user", "add", "ALICE"}, "other\n", 1, "exists already"},
      {{"user", "add", "eve"}, "", 1, "no password"},
      {{"user", "passwd", "nobody"}, "x\n", 1, "no user"},
      {{"alias", "add", "Shared", data_}, "", 0, "added alias"},
      {{"alias", "add", "Gone", missing}, "", 1, "no existing folder"},
      {{"alias", "add", "Shared", cfg_}, "", 1, "exists already"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + s.args[2]);
    const ProgramRun r = Command(s.args, s.input);
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r.out << r.err;
  }
  const ProgramRun list = Command({"alias", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Shared\t" + std::filesystem::canonical(data_).string() + "\n");

  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  // While it serves, the folder is not changed under it.
  const ProgramRun busy = Command({"user", "add", "mallory"}, "m\n");
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("stop it first"), std::string::npos) << busy.err;

  struct LogIn {
    const char* user;
    const char* password;
    TffResult rc;
  };
  for (const LogIn& l : {LogIn{"nobody", "", kBadLogin}, LogIn{"Admin", "", kBadLogin},
                         LogIn{"alice", "wrong", kBadLogin}}) {
    SCOPED_TRACE(std::string(l.user) + "/" + l.password);
    RemoteLogin r(port, l.user, l.password);
    EXPECT_EQ(r.rc, l.rc);
  }
  {
    RemoteLogin alice(port, "alice", "al1ce-pass");
    ASSERT_EQ(alice.rc, 0);
    TffDatabaseID db = 0;
    // Another folder by its path: only for administrators.
    EXPECT_EQ(alice.engine.DatabaseOpenNoAlias(alice.client, cfg_, omReadWrite, smShared, 5000, db), kNoRights);
    ASSERT_EQ(alice.engine.DatabaseOpen(alice.client, "Shared", omReadWrite, smShared, 5000, db), 0);
    bool exists = true;
    EXPECT_EQ(alice.engine.DatabaseTableExists(db, "Pages", exists), 0);
    EXPECT_FALSE(exists);
  }
  {
    RemoteLogin admin(port, "ADMIN", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, data_, omReadWrite, smShared, 5000, db), 0);
  }
  EXPECT_EQ(server_.Stop(), 0);

  for (const Step& s : {Step{{"user", "remove", "rob"}, "", 0, "removed user"},
                        Step{{"user", "remove", "rob"}, "", 1, "no user"},
                        Step{{"alias", "remove", "Shared"}, "", 0, "removed alias"},
                        Step{{"alias", "remove", "Shared"}, "", 1, "no alias"}}) {
    SCOPED_TRACE(s.args[0] + " " + s.args[1] + " " + s.args[2]);
    const ProgramRun r = Command(s.args, s.input);
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(Command({"alias", "list"}).out, "");
}

// Every request that changes a file, sent by a user whose rights do not
// cover it, is refused with 10498 and leaves every file as it was: a
// read-only user who opened a folder for writing changes nothing in it, and
// a user with no rights gets no folder at all.
TEST_F(ServerProgramTest, EveryRequestThatChangesAFileNeedsItsRight) {
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "r3ader-pass\n").status, 0);
  ASSERT_EQ(Command({"alias", "add", "Data", data_}).status, 0);
  {
    // No command makes a user without rights; an older configuration may
    // hold one.
    TffServerEngine e(nullptr);
    e.SetConfigDir(cfg_);
    e.Startup();
    ASSERT_EQ(e.AddUser("nobody", "", "", "n0body-pass", 0), 0);
    e.Shutdown();
  }
  WriteText(data_ + "/Outside.txt", "a file a file BLOB could name\n");
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);

  // (I Int32, M BLOB, A auto-increment) with index "ByI": a record with a
  // BLOB in T, and T2 to copy records into.
  TffDataDictionary dict(4096);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  dict.AddField("M", "", fftBLOB, 0, 0, false, nullptr);
  dict.AddField("A", "", fftAutoInc, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  dict.AddIndex("ByI", "", 0, 1, f, h, false, true, false);
  dict.BindIndexHelpers();
  {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffBaseServerEngine& e = admin.engine;
    TffDatabaseID db = 0;
    TffCursorID cur = 0;
    ASSERT_EQ(e.DatabaseOpen(admin.client, "Data", omReadWrite, smShared, 5000, db), 0);
    for (const char* table : {"T", "T2"}) ASSERT_EQ(e.TableBuild(db, false, table, false, dict), 0);
    ASSERT_EQ(e.TableOpen(db, "T", false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr), 0);
    TffInt64 blob;
    ASSERT_EQ(e.BLOBCreate(cur, blob), 0);
    ASSERT_EQ(e.BLOBWrite(cur, blob, 0, 5, "pages"), 0);
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    dict.InitRecord(rec.data());
    const Integer one = 1;
    dict.SetRecordField(0, rec.data(), &one);
    dict.SetRecordField(1, rec.data(), &blob);
    ASSERT_EQ(e.RecordInsert(cur, ffsltNone, rec.data()), 0);
    ASSERT_EQ(e.CursorClose(cur), 0);
    ASSERT_EQ(e.DatabaseClose(db), 0);
  }

  RemoteLogin reader(port, "reader", "r3ader-pass");
  ASSERT_EQ(reader.rc, 0);
  TffBaseServerEngine& e = reader.engine;
  TffDatabaseID db = 0;
  TffCursorID cur = 0, other = 0;
  ASSERT_EQ(e.DatabaseOpen(reader.client, "Data", omReadWrite, smShared, 5000, db), 0);
  ASSERT_EQ(e.TableOpen(db, "T", false, "ByI", 0, omReadWrite, smShared, 5000, cur, nullptr), 0);
  ASSERT_EQ(e.TableOpen(db, "T2", false, "ByI", 0, omReadWrite, smShared, 5000, other, nullptr), 0);
  std::vector<Byte> rec(size_t(dict.GetRecordLength()));
  ASSERT_EQ(e.CursorSetToBegin(cur), 0);
  ASSERT_EQ(e.RecordGetNext(cur, ffsltNone, rec.data()), 0);
  TffInt64 blob;
  dict.GetRecordField(1, rec.data(), &blob);
  char read[8] = {};
  DWORD got = 0;
  ASSERT_EQ(e.BLOBRead(cur, blob, 0, 5, read, got), 0);
  EXPECT_EQ(std::string(read, got), "pages");
  Integer bookmarkSize = 0;
  ASSERT_EQ(e.CursorGetBookmarkSize(cur, bookmarkSize), 0);
  std::vector<Byte> bookmark(static_cast<size_t>(bookmarkSize));
  ASSERT_EQ(e.CursorGetBookmark(cur, bookmark.data()), 0);

  auto files = [&] {
    std::string all;
    for (const std::string& file : FilesIn(data_)) all += file + "\n" + RawFileBytes(data_ + "/" + file) + "\n";
    return all;
  };
  const std::string before = files();
  const std::string aliases = Command({"alias", "list"}).out;
  TffDataDictionary wider(4096);
  wider.Assign(&dict);
  wider.AddField("J", "", fftInt32, 0, 0, false, nullptr);
  wider.BindIndexHelpers();
  TStringList map;
  map.Add("I");
  TffIndexDescriptor index;
  index.idName = "ByA";
  index.idCount = 1;
  index.idFields[0] = 2;
  TffRebuildID rebuild = 0;
  std::vector<TffResult> errors;
  // A batch answers for each record.
  auto first = [&](TffResult rc) { return rc != 0 || errors.empty() ? rc : errors[0]; };
  const struct {
    const char* request;
    std::function<TffResult()> send;
  } requests[] = {
      {"insert", [&] { return e.RecordInsert(cur, ffsltNone, rec.data()); }},
      {"insert batch", [&] { return first(e.RecordInsertBatch(cur, 1, Integer(rec.size()), rec.data(), errors)); }},
      {"modify", [&] { return e.RecordModify(cur, rec.data(), true); }},
      {"delete", [&] { return e.RecordDelete(cur, nullptr); }},
      {"delete batch", [&] { return first(e.RecordDeleteBatch(cur, 1, bookmarkSize, bookmark.data(), errors)); }},
      {"delete a cursor's records", [&] { return e.CursorDeleteRecords(cur); }},
      {"copy records", [&] { return e.CursorCopyRecords(cur, other, true); }},
      {"empty through a cursor", [&] { return e.TableEmpty(db, cur, ""); }},
      {"empty by name", [&] { return e.TableEmpty(db, 0, "T2"); }},
      {"set the auto-increment value", [&] { return e.TableSetAutoInc(cur, 0); }},
      {"create a BLOB", [&] { TffInt64 nr; return e.BLOBCreate(cur, nr); }},
      {"write a BLOB", [&] { return e.BLOBWrite(cur, blob, 0, 5, "PAGES"); }},
      {"truncate a BLOB", [&] { return e.BLOBTruncate(cur, blob, 0); }},
      {"delete a BLOB", [&] { return e.BLOBDelete(cur, blob); }},
      {"free a written BLOB", [&] { return e.BLOBFree(cur, blob, false); }},
      {"add a file BLOB", [&] { TffInt64 nr; return e.FileBLOBAdd(cur, "Outside.txt", nr); }},
      {"build", [&] { return e.TableBuild(db, true, "U", false, dict); }},
      {"delete a table", [&] { return e.TableDelete(db, "T2"); }},
      {"rename", [&] { return e.TableRename(db, "T2", "V"); }},
      {"add an index", [&] { return e.TableAddIndex(db, cur, "T", index); }},
      {"drop an index", [&] { return e.TableDropIndex(db, cur, "T", "ByI", 0); }},
      {"pack", [&] { return e.TablePack(db, "T", rebuild); }},
      {"reindex", [&] { return e.TableReindex(db, "T", "ByI", 0, rebuild); }},
      {"restructure", [&] { return e.TableRestructure(db, "T", wider, &map, rebuild); }},
      {"add an alias", [&] { return e.DatabaseAddAlias("New", root_, false, reader.client); }},
      {"change an alias's folder", [&] { return e.DatabaseChgAliasPath("Data", root_, false, reader.client); }},
      {"rename an alias", [&] { return e.DatabaseModifyAlias(reader.client, "Data", "Other", "", false); }},
      {"delete an alias", [&] { return e.DatabaseDeleteAlias("Data", reader.client); }},
  };
  for (const auto& r : requests) {
    SCOPED_TRACE(r.request);
    errors.clear();
    EXPECT_EQ(r.send(), kNoRights);
    EXPECT_TRUE(files() == before) << "the folder's files changed";
  }
  EXPECT_EQ(Command({"alias", "list"}).out, aliases);
  // Reading still works.
  ASSERT_EQ(e.CursorSetToBegin(cur), 0);
  EXPECT_EQ(e.RecordGetNext(cur, ffsltNone, rec.data()), 0);


  // A user without rights opens no folder, by an alias or by its path, and
  // changes no alias.
  RemoteLogin nobody(port, "nobody", "n0body-pass");
  ASSERT_EQ(nobody.rc, 0);
  TffDatabaseID none = 0;
  const struct {
    const char* request;
    std::function<TffResult()> send;
  } bare[] = {
      {"open", [&] { return nobody.engine.DatabaseOpen(nobody.client, "Data", omReadOnly, smShared, 5000, none); }},
      {"open by path",
       [&] { return nobody.engine.DatabaseOpenNoAlias(nobody.client, data_, omReadOnly, smShared, 5000, none); }},
      {"add an alias", [&] { return nobody.engine.DatabaseAddAlias("New", root_, false, nobody.client); }},
      {"change an alias's folder",
       [&] { return nobody.engine.DatabaseChgAliasPath("Data", root_, false, nobody.client); }},
      {"rename an alias", [&] { return nobody.engine.DatabaseModifyAlias(nobody.client, "Data", "Other", "", false); }},
      {"delete an alias", [&] { return nobody.engine.DatabaseDeleteAlias("Data", nobody.client); }},
  };
  for (const auto& r : bare) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(r.send(), kNoRights);
  }
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(Command({"alias", "list"}).out, aliases);
  EXPECT_TRUE(files() == before) << "the folder's files changed";

  // Nor may the reader keep the writers out: no folder or table for its
  // exclusive use, no table lock (any of them keeps the writers out), no
  // record read for writing.
  TffDatabaseID alone = 0;
  TffCursorID held = 0;
  const struct {
    const char* request;
    std::function<TffResult()> send;
  } exclusive[] = {
      {"open the folder exclusively", [&] { return e.DatabaseOpen(reader.client, "Data", omReadOnly, smExclusive, 5000, alone); }},
      {"open a table exclusively",
       [&] { return e.TableOpen(db, "T2", false, "ByI", 0, omReadOnly, smExclusive, 5000, held, nullptr); }},
      {"lock a table for writing", [&] { return e.TableLockAcquire(cur, TffLockType(2)); }},
      {"lock a table for reading", [&] { return e.TableLockAcquire(cur, TffLockType(1)); }},
      {"read a record for writing", [&] { return e.RecordGet(cur, TffLockType(2), rec.data()); }},
  };
  for (const auto& r : exclusive) {
    SCOPED_TRACE(r.request);
    EXPECT_EQ(r.send(), kNoRights);
  }
  EXPECT_EQ(alone, 0u);
  EXPECT_EQ(held, 0u);
  {
    // A writer goes on writing beside the reader.
    RemoteLogin writer(port, "Admin", "adm1n-pass");
    ASSERT_EQ(writer.rc, 0);
    TffDatabaseID wdb = 0;
    TffCursorID wcur = 0;
    ASSERT_EQ(writer.engine.DatabaseOpen(writer.client, "Data", omReadWrite, smShared, 5000, wdb), 0);
    ASSERT_EQ(writer.engine.TableOpen(wdb, "T", false, "ByI", 0, omReadWrite, smShared, 5000, wcur, nullptr), 0);
    std::vector<Byte> two(size_t(dict.GetRecordLength()));
    dict.InitRecord(two.data());
    const Integer i = 2;
    dict.SetRecordField(0, two.data(), &i);
    EXPECT_EQ(writer.engine.RecordInsert(wcur, ffsltNone, two.data()), 0);
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// Two users logged in over the server: whatever lock a read-only user asks
// for, on a table or a record, a writer's insert and change of that table
// go through at once (a cursor's table lock of any mode refuses every other
// cursor's write; a record read for writing makes its change wait).
TEST_F(ServerProgramTest, AReadOnlyUsersLocksNeverHoldUpAWriter) {
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "r3ader-pass\n").status, 0);
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"alias", "add", "Data", data_}).status, 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  TffDataDictionary dict(4096);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  dict.AddIndex("ByI", "", 0, 1, f, h, false, true, false);
  dict.BindIndexHelpers();
  std::vector<Byte> rec(size_t(dict.GetRecordLength()));
  auto record = [&](Integer i) {
    dict.InitRecord(rec.data());
    dict.SetRecordField(0, rec.data(), &i);
    return rec.data();
  };
  RemoteLogin writer(port, "alice", "al1ce-pass");
  ASSERT_EQ(writer.rc, 0);
  // A writer held up by a lock fails after this wait.
  constexpr DWORD kWaitMs = 3000;
  TffDatabaseID wdb = 0;
  TffCursorID wcur = 0;
  {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Data", omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, false, "T", false, dict), 0);
  }
  ASSERT_EQ(writer.engine.DatabaseOpen(writer.client, "Data", omReadWrite, smShared, kWaitMs, wdb), 0);
  ASSERT_EQ(writer.engine.TableOpen(wdb, "T", false, "ByI", 0, omReadWrite, smShared, kWaitMs, wcur, nullptr), 0);
  ASSERT_EQ(writer.engine.RecordInsert(wcur, ffsltNone, record(1)), 0);

  RemoteLogin reader(port, "reader", "r3ader-pass");
  ASSERT_EQ(reader.rc, 0);
  TffDatabaseID rdb = 0;
  TffCursorID rcur = 0;
  ASSERT_EQ(reader.engine.DatabaseOpen(reader.client, "Data", omReadOnly, smShared, kWaitMs, rdb), 0);
  ASSERT_EQ(reader.engine.TableOpen(rdb, "T", false, "ByI", 0, omReadOnly, smShared, kWaitMs, rcur, nullptr), 0);
  std::vector<Byte> got(rec.size());
  const struct {
    const char* lock;
    std::function<TffResult()> take;
  } locks[] = {
      {"a table lock for writing", [&] { return reader.engine.TableLockAcquire(rcur, TffLockType(2)); }},
      {"a table lock for reading", [&] { return reader.engine.TableLockAcquire(rcur, TffLockType(1)); }},
      {"a table lock of a mode no client asks for", [&] { return reader.engine.TableLockAcquire(rcur, ffsltExclusive); }},
      {"the first record, read for writing",
       [&] {
         if (TffResult r = reader.engine.CursorSetToBegin(rcur)) return r;
         return reader.engine.RecordGetNext(rcur, TffLockType(2), got.data());
       }},
      {"the first record again, read for writing", [&] { return reader.engine.RecordGet(rcur, TffLockType(2), got.data()); }},
  };
  Integer next = 2;
  for (const auto& l : locks) {
    SCOPED_TRACE(l.lock);
    EXPECT_EQ(l.take(), kNoRights);
    // The writer adds a record and changes the first one: held up, these
    // would answer 10245 or, after the lock wait, a time-out.
    EXPECT_EQ(writer.engine.RecordInsert(wcur, ffsltNone, record(next++)), 0);
    ASSERT_EQ(writer.engine.CursorSetToBegin(wcur), 0);
    ASSERT_EQ(writer.engine.RecordGetNext(wcur, TffLockType(2), got.data()), 0);
    EXPECT_EQ(writer.engine.RecordModify(wcur, got.data(), true), 0);
    // A table lock the reader was given goes before the next case.
    EXPECT_EQ(reader.engine.TableLockRelease(rcur, true), 0);
  }
  // Reading goes on without locks.
  ASSERT_EQ(reader.engine.CursorSetToBegin(rcur), 0);
  EXPECT_EQ(reader.engine.RecordGetNext(rcur, ffsltNone, got.data()), 0);
  EXPECT_EQ(server_.Stop(), 0);
}

// In a mount namespace of the calling process's own, `folder` read-only, as
// a service unit's ProtectSystem=strict leaves a folder it does not name in
// ReadWritePaths. False where no mount namespace can be made.
bool ReadOnlyInOwnNamespace(const std::string& folder) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A folder the server may only read (the sample unit without the alias's
// folder in ReadWritePaths): its tables are served for reading; every
// write answers that the table or folder is read-only, never a rights
// code; and the server's log names the file and the reason in plain words.
TEST_F(ServerProgramTest, AFolderTheServerMayOnlyReadServesReadsAndRefusesWritesAsReadOnly) {
  {
    const pid_t probe = fork();
    if (probe == 0) _exit(ReadOnlyInOwnNamespace(data_) ? 0 : 1);
    ASSERT_GT(probe, 0);
    if (server_program::Reap(probe, 30000) != 0) GTEST_SKIP() << "no mount namespace can be made here";
  }
  SetUpAdmin();
  ASSERT_EQ(Command({"alias", "add", "Shared", data_}).status, 0);
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"user", "add", "reader", "--read-only"}, "r3ader-pass\n").status, 0);
  TffDataDictionary dict(4096);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  std::vector<Byte> rec(size_t(dict.GetRecordLength()));
  dict.InitRecord(rec.data());
  const Integer seven = 7;
  dict.SetRecordField(0, rec.data(), &seven);
  {
    // The table, written while the folder could still be written.
    const uint16_t port = Serve();
    ASSERT_NE(port, 0);
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    TffCursorID cur = 0;
    ASSERT_EQ(admin.engine.DatabaseOpen(admin.client, "Shared", omReadWrite, smShared, 5000, db), 0);
    ASSERT_EQ(admin.engine.TableBuild(db, false, "Pages", false, dict), 0);
    ASSERT_EQ(admin.engine.TableOpen(db, "Pages", false, "", 0, omReadWrite, smShared, 5000, cur, nullptr), 0);
    ASSERT_EQ(admin.engine.RecordInsert(cur, ffsltNone, rec.data()), 0);
    admin.transport.Stop();
    ASSERT_EQ(server_.Stop(), 0);
  }
  const std::vector<std::string> files = FilesIn(data_);
  const std::string errFile = root_ + "/server.err";
  const uint16_t port = server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, errFile,
                                      [&] { return ReadOnlyInOwnNamespace(data_); });
  ASSERT_NE(port, 0) << RawFileBytes(errFile);
  {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    TffBaseServerEngine& e = admin.engine;
    TffDatabaseID db = 0;
    ASSERT_EQ(e.DatabaseOpen(admin.client, "Shared", omReadWrite, smShared, 5000, db), 0);
    TffCursorID reader = 0;
    ASSERT_EQ(e.TableOpen(db, "Pages", false, "", 0, omReadOnly, smShared, 5000, reader, nullptr), 0);
    std::vector<Byte> got(rec.size());
    ASSERT_EQ(e.CursorSetToBegin(reader), 0);
    ASSERT_EQ(e.RecordGetNext(reader, ffsltNone, got.data()), 0);
    EXPECT_TRUE(got == rec);
    TffCursorID writer = 0;
    EXPECT_EQ(e.TableOpen(db, "Pages", false, "", 0, omReadWrite, smShared, 5000, writer, nullptr), kTableReadOnly);
    EXPECT_EQ(e.RecordInsert(reader, ffsltNone, rec.data()), kTableReadOnly);
    EXPECT_EQ(e.TableBuild(db, false, "More", false, dict), kFolderReadOnly);
    ASSERT_EQ(e.CursorClose(reader), 0);
    EXPECT_EQ(e.TableDelete(db, "Pages"), kFolderReadOnly);
  }
  {
    // Users whose rights do not cover a change hear the same: the cause is
    // the folder, which no one's rights would let the change through.
    RemoteLogin alice(port, "alice", "al1ce-pass"), reader(port, "reader", "r3ader-pass");
    ASSERT_EQ(alice.rc, 0);
    ASSERT_EQ(reader.rc, 0);
    TffDatabaseID adb = 0, rdb = 0;
    TffCursorID rcur = 0;
    ASSERT_EQ(alice.engine.DatabaseOpen(alice.client, "Shared", omReadWrite, smShared, 5000, adb), 0);
    ASSERT_EQ(reader.engine.DatabaseOpen(reader.client, "Shared", omReadWrite, smShared, 5000, rdb), 0);
    ASSERT_EQ(reader.engine.TableOpen(rdb, "Pages", false, "", 0, omReadOnly, smShared, 5000, rcur, nullptr), 0);
    ASSERT_EQ(reader.engine.CursorSetToBegin(rcur), 0);
    std::vector<Byte> got(rec.size());
    ASSERT_EQ(reader.engine.RecordGetNext(rcur, ffsltNone, got.data()), 0);
    TffRebuildID rebuild = 0;
    const struct {
      const char* request;
      std::function<TffResult()> send;
    } changes[] = {
        {"a writer builds a new table", [&] { return alice.engine.TableBuild(adb, false, "More", false, dict); }},
        {"a writer deletes a table", [&] { return alice.engine.TableDelete(adb, "Pages"); }},
        {"a writer renames a table", [&] { return alice.engine.TableRename(adb, "Pages", "Leaves"); }},
        {"a writer packs a table", [&] { return alice.engine.TablePack(adb, "Pages", rebuild); }},
        {"a reader inserts", [&] { return reader.engine.RecordInsert(rcur, ffsltNone, rec.data()); }},
        {"a reader changes a record", [&] { return reader.engine.RecordModify(rcur, got.data(), true); }},
        {"a reader deletes a record", [&] { return reader.engine.RecordDelete(rcur, nullptr); }},
        {"a reader empties the table", [&] { return reader.engine.TableEmpty(rdb, 0, "Pages"); }},
    };
    for (const auto& c : changes) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(c.send(), kFolderReadOnly);
    }
  }
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = RawFileBytes(errFile);
  const std::string pages = data_ + "/Pages.FF2";
  const struct {
    std::string file;
    const char* said;
  } lines[] = {
      {data_ + "/More.FF2", " cannot be written: it is on a read-only file system"},
      {pages, " cannot be written: it is on a read-only file system"},
      // The read-write open: the file and the reason, not a cursor the
      // client never opened for reading only.
      {pages, " cannot be opened for writing: it is on a read-only file system, so the table is served for "
              "reading only"},
  };
  for (const auto& l : lines) {
    const size_t at = log.find(l.file + l.said);
    ASSERT_NE(at, std::string::npos) << l.file << l.said << "\n" << log;
    const std::string line = log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1);
    for (const char* word : {"INTERNAL", "Exception", "error 30"}) EXPECT_EQ(line.find(word), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("opened in read-only mode"), std::string::npos) << log;
  EXPECT_EQ(FilesIn(data_), files);
}

// Two clients save to an alias on a small file system while it is full,
// twice: the server logs the cause once per fill, naming the alias and the
// folder and saying what to do, and then only counts (and says when saves
// go through again) instead of a line per failed save; no line carries an
// internal prefix. The client is told the same words with its code, the
// folder named by its alias to a user who is not an administrator.
TEST_F(ServerProgramTest, AFullDiskIsLoggedOncePerCauseAndToldToTheClient) {
  const SmallDisk disk(data_, "12m");
  if (!disk.Mounted()) GTEST_SKIP() << "no file system can be mounted here";
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"alias", "add", "Data", data_}).status, 0);
  const std::string errFile = root_ + "/server.err";
  const uint16_t port = server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, errFile);
  ASSERT_NE(port, 0) << RawFileBytes(errFile);
  TffDataDictionary dict(4096);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  dict.AddField("B", "", fftBLOB, 0, 0, false, nullptr);
  struct Saver {
    RemoteLogin login;
    TffDatabaseID db = 0;
    TffCursorID cur = 0;
    Saver(uint16_t port, const char* user, const char* password) : login(port, user, password) {}
  };
  Saver admin(port, "Admin", "adm1n-pass"), alice(port, "alice", "al1ce-pass");
  ASSERT_EQ(admin.login.rc, 0);
  ASSERT_EQ(alice.login.rc, 0);
  ASSERT_EQ(admin.login.engine.DatabaseOpen(admin.login.client, "Data", omReadWrite, smShared, 10000, admin.db), 0);
  ASSERT_EQ(admin.login.engine.TableBuild(admin.db, false, "Pages", false, dict), 0);
  for (Saver* s : {&admin, &alice}) {
    if (s != &admin) {
      ASSERT_EQ(s->login.engine.DatabaseOpen(s->login.client, "Data", omReadWrite, smShared, 10000, s->db), 0);
    }
    ASSERT_EQ(s->login.engine.TableOpen(s->db, "Pages", false, "", 0, omReadWrite, smShared, 10000, s->cur, nullptr), 0);
  }
  // One save: a record with a 16 KB BLOB, in a transaction of its own.
  const std::string page(16384, 'p');
  auto save = [&](Saver& s, Integer i) -> TffResult {
    TffBaseServerEngine& e = s.login.engine;
    if (TffResult r = e.TransactionStart(s.db, false)) return r;
    TffInt64 blob;
    TffResult r = e.BLOBCreate(s.cur, blob);
    if (r == 0) r = e.BLOBWrite(s.cur, blob, 0, DWORD(page.size()), page.data());
    std::vector<Byte> rec(size_t(dict.GetRecordLength()));
    dict.InitRecord(rec.data());
    dict.SetRecordField(0, rec.data(), &i);
    dict.SetRecordField(1, rec.data(), &blob);
    if (r == 0) r = e.RecordInsert(s.cur, ffsltNone, rec.data());
    if (r == 0) r = e.TransactionCommit(s.db);
    if (r != 0) e.TransactionRollback(s.db);
    return r;
  };
  for (Saver* s : {&admin, &alice}) ASSERT_EQ(save(*s, 0), 0);
  constexpr int kFills = 2, kSaves = 25;
  const std::string filler = data_ + "/filler";
  int failed = 0;
  for (int fill = 0; fill < kFills; ++fill) {
    SCOPED_TRACE("fill " + std::to_string(fill));
    FillDisk(filler);
    struct Outcome {
      int failed = 0;
      std::string said;  // the first refusal's words, as the client shows them
    } outcomes[2];
    {
      std::thread other([&] {
        for (int i = 0; i < kSaves; ++i) {
          const TffResult r = save(alice, 1000 + i);
          if (r != 0 && outcomes[1].failed++ == 0) outcomes[1].said = ffTakeResultText(r);
        }
      });
      for (int i = 0; i < kSaves; ++i) {
        const TffResult r = save(admin, 2000 + i);
        if (r != 0 && outcomes[0].failed++ == 0) outcomes[0].said = ffTakeResultText(r);
      }
      other.join();
    }
    for (const Outcome& o : outcomes) {
      EXPECT_GT(o.failed, kSaves / 2);
      failed += o.failed;
      EXPECT_NE(o.said.find("out of free space"), std::string::npos) << o.said;
    }
    // The administrator is told the folder; alice, who may not administer
    // the server, its alias.
    EXPECT_NE(outcomes[0].said.find(data_), std::string::npos) << outcomes[0].said;
    EXPECT_EQ(outcomes[1].said.find(data_), std::string::npos) << outcomes[1].said;
    EXPECT_NE(outcomes[1].said.find("alias Data"), std::string::npos) << outcomes[1].said;
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    for (Saver* s : {&admin, &alice}) EXPECT_EQ(save(*s, 3000 + fill), 0);
  }
  EXPECT_EQ(server_.Stop(), 0);
  std::vector<std::string> full;
  std::string line;
  std::istringstream log(RawFileBytes(errFile));
  while (std::getline(log, line)) {
    for (const char* prefix : {"Exception Cvt", "INTERNAL"}) EXPECT_EQ(line.find(prefix), std::string::npos) << line;
    if (line.find("out of free space") != std::string::npos) full.push_back(line);
  }
  // Per fill: the cause, the count at the 10th and at most the saves'
  // coming back; never a line per failed save.
  EXPECT_GE(full.size(), size_t(kFills));
  EXPECT_LE(full.size(), size_t(3 * kFills)) << failed << " failed saves";
  for (const std::string& l : full) {
    EXPECT_NE(l.find("Data"), std::string::npos) << l;
    EXPECT_NE(l.find(data_), std::string::npos) << l;
    EXPECT_NE(l.find("free space there"), std::string::npos) << l;
  }
}

// A refusal's words reach a client over the server as they reach one in
// the engine's process: a table whose index file was put back from an
// earlier state is refused (8961), and the client is told which files and
// which one is behind, not only that the table is corrupt.
TEST_F(ServerProgramTest, ARefusalsWordsReachAClientOverTheServer) {
  SetUpAdmin();
  ASSERT_EQ(Command({"alias", "add", "Data", data_}).status, 0);
  TffDataDictionary dict(4096);
  const Integer indexFile = dict.AddFile("index", "IXF", 4096, ftIndexFile);
  dict.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  dict.AddIndex("ByI", "", indexFile, 1, f, h, false, true, false);
  dict.BindIndexHelpers();
  std::vector<Byte> rec(size_t(dict.GetRecordLength()));
  // Serves once, opens table T (built first when `build`) and, unless
  // `refused`, inserts record `i`; answers the table open's code.
  auto session = [&](bool build, Integer i, std::string* refused) {
    const uint16_t port = Serve();
    EXPECT_NE(port, 0);
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    EXPECT_EQ(admin.rc, 0);
    TffDatabaseID db = 0;
    TffCursorID cur = 0;
    EXPECT_EQ(admin.engine.DatabaseOpen(admin.client, "Data", omReadWrite, smShared, 10000, db), 0);
    if (build) {
      EXPECT_EQ(admin.engine.TableBuild(db, false, "T", false, dict), 0);
    }
    const TffResult open = admin.engine.TableOpen(db, "T", false, "ByI", 0, omReadWrite, smShared, 10000, cur, nullptr);
    if (refused) {
      *refused = ffTakeResultText(open);
    } else if (open == 0) {
      dict.InitRecord(rec.data());
      dict.SetRecordField(0, rec.data(), &i);
      EXPECT_EQ(admin.engine.RecordInsert(cur, ffsltNone, rec.data()), 0);
    }
    admin.transport.Stop();
    EXPECT_EQ(server_.Stop(), 0);
    return open;
  };
  ASSERT_EQ(session(true, 1, nullptr), 0);
  const std::string index = data_ + "/T.IXF";
  const std::string earlier = RawFileBytes(index);
  ASSERT_EQ(session(false, 2, nullptr), 0);
  WriteText(index, earlier);
  std::string said;
  EXPECT_EQ(session(false, 3, &said), 8961);
  EXPECT_NE(said.find(data_ + "/T.FF2"), std::string::npos) << said;
  EXPECT_NE(said.find("behind the others: " + index), std::string::npos) << said;
}

// A name longer than its limit is refused with what was wrong, at the
// client before anything is sent, and never cut: cut to 31 characters,
// "Payroll_2026_final_version_abcdZZZ" names the table
// "Payroll_2026_final_version_abcd", and a user name another user's.
TEST_F(ServerProgramTest, ANameLongerThanItsLimitIsRefusedNeverCut) {
  SetUpAdmin();
  const std::string user = "alice_whose_name_is_31_chars_ok";
  ASSERT_EQ(user.size(), 31u);
  ASSERT_EQ(Command({"user", "add", user}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"alias", "add", "Shared", data_}).status, 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  EXPECT_EQ(RemoteLogin(port, user + "X", "al1ce-pass").rc, kBadLogin);
  EXPECT_EQ(RemoteLogin(port, user, "al1ce-pass").rc, 0);

  RemoteLogin admin(port, "Admin", "adm1n-pass");
  ASSERT_EQ(admin.rc, 0);
  TffBaseServerEngine& e = admin.engine;
  const std::string kept = "Payroll_2026_final_version_abcd", longer = kept + "ZZZ";
  const std::string longName(32, 'N');
  TffDatabaseID db = 0;
  ASSERT_EQ(e.DatabaseOpen(admin.client, "Shared", omReadWrite, smShared, 5000, db), 0);
  auto dict = std::make_unique<TffDataDictionary>(4096);
  dict->AddField("K", "", fftInt32, 0, 0, true, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  dict->AddIndex("ByK", "", 0, 1, f, h, false, true, false);
  dict->BindIndexHelpers();
  ASSERT_EQ(e.TableBuild(db, false, kept, false, *dict), 0);
  TffDataDictionary longField(4096), longIndex(4096);
  longField.AddField(longName, "", fftInt32, 0, 0, false, nullptr);
  longIndex.Assign(dict.get());
  longIndex.AddIndex(longName, "", 0, 1, f, h, true, true, false);
  longIndex.BindIndexHelpers();
  TffIndexDescriptor index;
  index.idName = longName;
  index.idCount = 1;
  bool exists = false;
  TffCursorID cur = 0;
  TffRebuildID rebuild = 0;
  TStringList map;
  map.Add("K");
  const struct {
    const char* request;
    std::function<TffResult()> send;
    TffResult expected;
  } cases[] = {
      {"delete", [&] { return e.TableDelete(db, longer); }, ffrcTableNameTooLong},
      {"exists", [&] { return e.DatabaseTableExists(db, longer, exists); }, ffrcTableNameTooLong},
      {"rename from", [&] { return e.TableRename(db, longer, "Other"); }, ffrcTableNameTooLong},
      {"rename to", [&] { return e.TableRename(db, kept, longer); }, ffrcTableNameTooLong},
      {"open", [&] { return e.TableOpen(db, longer, false, "", 0, omReadWrite, smShared, 5000, cur, nullptr); },
       ffrcTableNameTooLong},
      {"build", [&] { return e.TableBuild(db, true, longer, false, *dict); }, ffrcTableNameTooLong},
      {"pack", [&] { return e.TablePack(db, longer, rebuild); }, ffrcTableNameTooLong},
      {"a field's name", [&] { return e.TableBuild(db, false, "Fields", false, longField); }, 10038},
      {"an index's name", [&] { return e.TableBuild(db, false, "Indexes", false, longIndex); }, 10023},
      {"restructure", [&] { return e.TableRestructure(db, kept, longIndex, &map, rebuild); }, 10023},
      {"add an index", [&] { return e.TableAddIndex(db, 0, kept, index); }, 10023},
      {"open by an index",
       [&] { return e.TableOpen(db, kept, false, longName, 0, omReadWrite, smShared, 5000, cur, nullptr); },
       ffrcNameTooLong},
      {"open an alias",
       [&] {
         TffDatabaseID other = 0;
         return e.DatabaseOpen(admin.client, "Shared" + longName, omReadWrite, smShared, 5000, other);
       },
       ffrcNameTooLong},
      {"a folder's path",
       [&] {
         TffDatabaseID other = 0;
         return e.DatabaseOpenNoAlias(admin.client, data_ + "/" + std::string(220, 'p'), omReadWrite, smShared,
                                      5000, other);
       },
       ffrcNameTooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.send(), c.expected);
    EXPECT_TRUE(FileExists(data_ + "/" + kept + ".FF2"));
  }
  // No other table was made or renamed to.
  for (const std::string& file : FilesIn(data_)) {
    if (file.size() > 4 && file.substr(file.size() - 4) == ".FF2") {
      EXPECT_EQ(file, kept + ".FF2");
    }
  }
  ASSERT_EQ(e.TableOpen(db, kept, false, "", 0, omReadWrite, smShared, 5000, cur, nullptr), 0);
  EXPECT_EQ(e.CursorClose(cur), 0);
  EXPECT_EQ(server_.Stop(), 0);
}

// A user with no administrator right must never reach the users table:
// through it he could give himself every right. No alias may serve the
// configuration folder (or a folder around or inside it), and the server
// opens that folder for no client, by an alias made before this rule or by
// any spelling of its path.
TEST_F(ServerProgramTest, NoClientReachesTheConfigurationTables) {
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  const std::string inside = cfg_ + "/shared", link = root_ + "/link";
  ASSERT_TRUE(ForceDirectories(inside));
  ASSERT_EQ(symlink(cfg_.c_str(), link.c_str()), 0);
  struct Refused {
    const char* name;
    std::string folder;
    const char* says;
  };
  for (const Refused& r : {Refused{"Cfg", cfg_, "is the server's configuration folder"},
                           Refused{"Link", link, "is the server's configuration folder"},
                           Refused{"Dots", data_ + "/../cfg", "is the server's configuration folder"},
                           Refused{"Inside", inside, "lies inside the server's configuration folder"},
                           Refused{"Around", root_, "holds the server's configuration folder"}}) {
    SCOPED_TRACE(r.name);
    const ProgramRun run = Command({"alias", "add", r.name, r.folder});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(r.says), std::string::npos) << run.err;
  }
  EXPECT_EQ(Command({"alias", "list"}).out, "");
  ASSERT_EQ(Command({"alias", "add", "Shared", data_}).status, 0);
  {
    // An alias of the configuration folder made before the rule.
    TffServerEngine e(nullptr);
    e.SetConfigDir(cfg_);
    e.Startup();
    TffAliasList& aliases = e.Configuration().AliasList();
    aliases.BeginWrite();
    aliases.Insert({"Cfg", cfg_, false, {}});
    aliases.EndWrite();
    ASSERT_EQ(e.WriteAliases(), 0);
    e.Shutdown();
  }
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  {
    RemoteLogin alice(port, "alice", "al1ce-pass");
    ASSERT_EQ(alice.rc, 0);
    TffDatabaseID db = 0;
    EXPECT_EQ(alice.engine.DatabaseOpen(alice.client, "Cfg", omReadWrite, smShared, 5000, db), kNoRights);
    EXPECT_EQ(alice.engine.DatabaseOpen(alice.client, "Shared", omReadWrite, smShared, 5000, db), 0);
  }
  {
    RemoteLogin admin(port, "Admin", "adm1n-pass");
    ASSERT_EQ(admin.rc, 0);
    std::string upper = cfg_;
    upper.replace(upper.size() - 3, 3, "CFG");
    for (const std::string& path : {cfg_, cfg_ + "/", link, data_ + "/../cfg", upper}) {
      SCOPED_TRACE(path);
      TffDatabaseID db = 0;
      EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, path, omReadWrite, smShared, 5000, db), kNoRights);
    }
    TffDatabaseID db = 0;
    EXPECT_EQ(admin.engine.DatabaseOpen(admin.client, "Cfg", omReadWrite, smShared, 5000, db), kNoRights);
    EXPECT_EQ(admin.engine.DatabaseOpenNoAlias(admin.client, data_, omReadWrite, smShared, 5000, db), 0);
  }
  EXPECT_EQ(server_.Stop(), 0);
}

// The last administrator with a password is never removed: nobody could
// administer the server, and it would not start. Where no administrator is
// left (a configuration made otherwise), the start says how to make one.
// A password is sent before the log-in, when a message may have at most
// 4096 bytes: one that long logs in, a longer one is refused when it is
// set. A peer that starts a message of 4 MiB before its log-in is closed
// and told of in the server's log once, then counted, while a user logs in
// beside it.
TEST_F(ServerProgramTest, APasswordFitsALogInAndAPeerBeforeItsLogInIsClosedOnce) {
  SetUpAdmin();
  const std::string longest(TffListeningTransport::kMaxPreLoginMessage, 'p');
  ASSERT_EQ(Command({"user", "add", "alice"}, longest + "\n").status, 0);
  const ProgramRun add = Command({"user", "add", "bob"}, longest + "q\n");
  EXPECT_EQ(add.status, 1);
  EXPECT_NE(add.err.find("longer than 4096 bytes"), std::string::npos) << add.err;
  EXPECT_EQ(Command({"user", "passwd", "alice"}, longest + "q\n").status, 1);
  const std::string errFile = root_ + "/server.err";
  const uint16_t port = server_.Start({"--config", cfg_, "--port", "0", "--no-local"}, {}, errFile);
  ASSERT_NE(port, 0) << RawFileBytes(errFile);

  std::vector<TffSocket> peers;
  for (int k = 0; k < 3; ++k) {
    peers.push_back(ffTcpConnect("127.0.0.1", port, 1000));
    ASSERT_TRUE(peers.back().Valid());
    TffScramblePad pad{};
    uint32_t id = 0;
    ASSERT_TRUE(Attach(peers.back().Get(), pad, id));
    SendScrambled(peers.back().Get(), pad, RawFrame(ffnmRecordGet, id, std::vector<uint8_t>(20000), 4 << 20, 1, 0));
    EXPECT_TRUE(HungUp(peers.back().Get())) << k;
  }
  EXPECT_EQ(RemoteLogin(port, "alice", longest).rc, 0);
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = RawFileBytes(errFile);
  const std::string told = "closed a connection from 127.0.0.1 that announced a message of more than 4096 bytes";
  size_t lines = 0;
  for (size_t at = log.find(told); at != std::string::npos; at = log.find(told, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  // The others counted, and the count told as the server stops.
  EXPECT_NE(log.find("closed 2 more connections from 127.0.0.1 in the last "), std::string::npos) << log;
}

// Hundreds of connections from the address every local client shares
// (127.0.0.1) that never log in keep no writer who logs in at once out, and
// go once the time-out to log in set with --login-timeout has passed, told
// of in the log; a client logged in before them is served throughout.
TEST_F(ServerProgramTest, PeersThatNeverLogInAreLetGoAndKeepNoWriterOut) {
  SetUpAdmin();
  const std::string errFile = root_ + "/server.err";
  const uint16_t port =
      server_.Start({"--config", cfg_, "--port", "0", "--no-local", "--login-timeout", "2"}, {}, errFile);
  ASSERT_NE(port, 0) << RawFileBytes(errFile);
  RemoteLogin before(port, "Admin", "adm1n-pass");
  ASSERT_EQ(before.rc, 0);
  std::vector<int> silent;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{silent};
  for (int k = 0; k < 300; ++k) {
    const int fd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(fd, 0) << k;
    silent.push_back(fd);
  }
  for (int i = 0; i < 4; ++i) {
    RemoteLogin writer(port, "Admin", "adm1n-pass");
    EXPECT_EQ(writer.rc, 0) << i;
    TffSystemTime t;
    EXPECT_EQ(writer.engine.GetServerSystemTime(t), 0) << i;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (size_t k = 0; k < silent.size(); ++k) {
    bool closed = false;
    while (!(closed = HungUp(silent[k])) && std::chrono::steady_clock::now() < until) {
    }
    EXPECT_TRUE(closed) << k;
  }
  TffSystemTime t;
  EXPECT_EQ(before.engine.GetServerSystemTime(t), 0);
  EXPECT_EQ(server_.Stop(), 0);
  const std::string log = RawFileBytes(errFile);
  EXPECT_NE(log.find("from 127.0.0.1 that had not logged in 2000 ms after it connected"), std::string::npos) << log;
}

TEST_F(ServerProgramTest, TheLastAdministratorWithAPasswordStays) {
  // No administrator has a password yet: removing the built-in one loses
  // nothing, and the start then names the command that makes one.
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"user", "remove", "Admin"}).status, 0);
  ProgramRun start = RunServerProgram({"--config", cfg_, "--port", "0", "--no-local"}, "");
  EXPECT_EQ(start.status, 1) << start.out << start.err;
  EXPECT_NE(start.err.find("user add NAME --admin"), std::string::npos) << start.err;
  EXPECT_EQ(start.err.find("user passwd"), std::string::npos) << start.err;

  struct Step {
    std::vector<std::string> args;
    std::string input;
    int status;
    const char* says;
  };
  const Step steps[] = {
      {{"user", "add", "--admin", "root"}, "r00t-pass\n", 0, "administrator"},
      {{"user", "remove", "root"}, "", 1, "last administrator"},
      {{"user", "add", "--admin", "boss"}, "b0ss-pass\n", 0, "administrator"},
      {{"user", "remove", "root"}, "", 0, "removed user"},
      {{"user", "remove", "alice"}, "", 0, "removed user"},
      {{"user", "remove", "BOSS"}, "", 1, "last administrator"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.args[1] + " " + s.args.back());
    const ProgramRun r = Command(s.args, s.input);
    EXPECT_EQ(r.status, s.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(s.says), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(Command({"user", "list"}).out, "boss\tadministrator\n");
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  RemoteLogin boss(port, "boss", "b0ss-pass");
  EXPECT_EQ(boss.rc, 0);
  EXPECT_EQ(server_.Stop(), 0);
}

// A forgotten name is never taken from an option: a name may not start
// with '-', and "--" ends the options as usual.
TEST_F(ServerProgramTest, NamesThatLookLikeOptionsAreNoUsers) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"user", "add", "--admin"}, 2},       {{"user", "add", "--read-only"}, 2},
      {{"user", "add", "--"}, 2},            {{"user", "add", "-x"}, 2},
      {{"user", "add", "--", "--admin"}, 1}, {{"user", "add", "--", "-x"}, 1},
      {{"user", "add", "a", "b"}, 2},        {{"user", "passwd", "--admin"}, 2},
      {{"user", "remove", "--admin"}, 2},    {{"alias", "add", "--", "X"}, 2},
  };
  for (const Case& c : cases) {
    std::string what;
    for (const std::string& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    const ProgramRun r = Command(c.args, "s0me-pass\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 1) {
      EXPECT_NE(r.err.find("may not start with '-'"), std::string::npos) << r.err;
    }
  }
  // Options come before or after the name; after "--" a word is a name.
  ASSERT_EQ(Command({"user", "add", "--admin", "--", "carol"}, "c4rol-pass\n").status, 0);
  ASSERT_EQ(Command({"user", "add", "dave", "--read-only"}, "d4ve-pass\n").status, 0);
  EXPECT_EQ(Command({"user", "list"}).out,
            "Admin\tadministrator\tno password\ncarol\tadministrator\ndave\tread only\n");
}

// A name or folder with a control character is refused: printed in a list,
// a newline or a tab would forge an entry and an escape sequence would
// command the terminal. What an older configuration holds is listed with
// those characters escaped, one line per entry.
TEST_F(ServerProgramTest, ControlCharactersNeverReachTheLists) {
  const std::string folder = root_ + "/a\nForged\t/etc";
  ASSERT_TRUE(ForceDirectories(folder));
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"user", "add", "x\nAdmin\tadministrator"}, "a user name may not hold control characters"},
      {{"user", "add", "x\x1b[2Jy"}, "a user name may not hold control characters"},
      {{"user", "add", "del\x7f"}, "a user name may not hold control characters"},
      {{"alias", "add", "A\nB", data_}, "an alias name may not hold control characters"},
      {{"alias", "add", "Bell\a", data_}, "an alias name may not hold control characters"},
      {{"alias", "add", "Tidy", folder}, "an alias's folder may not hold control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const ProgramRun r = Command(c.args, "s0me-pass\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  EXPECT_EQ(Command({"user", "list"}).out, "Admin\tadministrator\tno password\n");
  EXPECT_EQ(Command({"alias", "list"}).out, "");
  {
    TffServerEngine e(nullptr);
    e.SetConfigDir(cfg_);
    e.Startup();
    ASSERT_EQ(e.AddUser("x\nAdmin\tadministrator", "", "", "x-pass", ffurRead), 0);
    ASSERT_EQ(e.AddUser("clear\x1b[2J", "", "", "c-pass", ffurRead), 0);
    TffAliasList& aliases = e.Configuration().AliasList();
    aliases.BeginWrite();
    aliases.Insert({"Evil\\", folder, false, {}});
    aliases.EndWrite();
    ASSERT_EQ(e.WriteAliases(), 0);
    e.Shutdown();
  }
  EXPECT_EQ(Command({"user", "list"}).out,
            "Admin\tadministrator\tno password\n"
            "x\\x0aAdmin\\x09administrator\tread only\n"
            "clear\\x1b[2J\tread only\n");
  EXPECT_EQ(Command({"alias", "list"}).out, "Evil\\x5c\t" + root_ + "/a\\x0aForged\\x09/etc\n");
}

// The lists only read: they answer while the server runs and change none
// of its files. Whatever the folder's mode, the configuration's files are
// the server's user's alone, those made before too.
TEST_F(ServerProgramTest, ListsReadBesideTheRunningServerAndTheFilesArePrivate) {
  ASSERT_EQ(chmod(cfg_.c_str(), 0755), 0);
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  ASSERT_EQ(Command({"alias", "add", "Shared", data_}).status, 0);
  const std::string users = cfg_ + "/FFSUSER.FF2";
  ASSERT_EQ(chmod(users.c_str(), 0644), 0);  // as an older server left it
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);
  for (const std::string& file : FilesIn(cfg_)) {
    struct stat st {};
    ASSERT_EQ(stat((cfg_ + "/" + file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
  }
  auto snapshot = [&] {
    std::string all;
    for (const std::string& file : FilesIn(cfg_)) {
      struct stat st {};
      stat((cfg_ + "/" + file).c_str(), &st);
      all += file + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
             std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_mode) + "\n";
    }
    return all;
  };
  const std::string before = snapshot();
  const ProgramRun aliases = Command({"alias", "list"});
  EXPECT_EQ(aliases.status, 0) << aliases.err;
  EXPECT_EQ(aliases.out, "Shared\t" + std::filesystem::canonical(data_).string() + "\n");
  const ProgramRun list = Command({"user", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "Admin\tadministrator\nalice\tread and write\n");
  EXPECT_EQ(list.out.find("$"), std::string::npos);  // no hash
  EXPECT_EQ(snapshot(), before);
  // The server still serves from its tables.
  RemoteLogin alice(port, "alice", "al1ce-pass");
  EXPECT_EQ(alice.rc, 0);
  EXPECT_EQ(server_.Stop(), 0);
}

// Without --config the server keeps its users in a folder of its own, not
// in the journal's program folder.
TEST_F(ServerProgramTest, TheDefaultConfigurationFolderIsTheServersOwn) {
  const std::string home = root_ + "/userhome", xdg = root_ + "/xdgconfig";
  ASSERT_TRUE(ForceDirectories(home));
  struct Case {
    bool withXdg;
    std::string folder;
  };
  for (const Case& c : {Case{true, xdg + "/quorvel-server"}, Case{false, home + "/.config/quorvel-server"}}) {
    SCOPED_TRACE(c.folder);
    const char* saved = getenv("XDG_CONFIG_HOME");
    const std::string keep = saved ? saved : "";
    unsetenv("XDG_CONFIG_HOME");
    std::vector<std::string> env{"HOME=" + home};
    if (c.withXdg) env.push_back("XDG_CONFIG_HOME=" + xdg);
    const ProgramRun r = RunServerProgram({"user", "passwd", "Admin"}, "adm1n-pass\n", env);
    if (saved) setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(c.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(FileExists(c.folder + "/FFSUSER.FF2"));
  }
  // Nothing of the server's in the program folder ($QUORVEL_HOME).
  for (const std::string& file : FilesIn(home_)) EXPECT_EQ(file.rfind("FFS", 0), std::string::npos) << file;
  const ProgramRun help = RunServerProgram({"--help"}, "");
  EXPECT_NE(help.out.find("~/.config/quorvel-server"), std::string::npos);
}

// The configuration folder holds the password hashes: one the program
// makes is its user's alone.
TEST_F(ServerProgramTest, AConfigurationFolderItMakesIsPrivate) {
  const std::string fresh = root_ + "/fresh/cfg";
  const ProgramRun r = RunServerProgram({"--config", fresh, "user", "passwd", "Admin"}, "adm1n-pass\n");
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a runtime folder (a root shell, a service) the local socket goes
// to a private folder of the user, and the server serves.
TEST_F(ServerProgramTest, ServesTheLocalSocketWithoutARuntimeFolder) {
  SetUpAdmin();
  const std::string runtime = "/tmp/quorvel-" + std::to_string(getuid());
  // Cleared for the child only: its environment is built from ours.
  const char* saved = getenv("XDG_RUNTIME_DIR");
  const std::string keep = saved ? saved : "";
  unsetenv("XDG_RUNTIME_DIR");
  const uint16_t port = Serve({}, true);
  if (saved) setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
  ASSERT_NE(port, 0);
  struct stat st {};
  ASSERT_EQ(lstat(runtime.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, getuid());
  ASSERT_EQ(lstat((runtime + "/single-user").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(server_.Stop(), 0);
}

// The client side of the test below, run only as another Unix user: it
// reports each result as a line.
TEST(ServerProgramOtherUserChild, Run) {
  const std::vector<std::string> part = ServerChildSpec("QUORVEL_OTHER_USER_CHILD");
  if (part.empty()) GTEST_SKIP() << "runs only as the other-user test's client";
  ASSERT_EQ(part.size(), 3u);
  const uint16_t port = uint16_t(std::stoi(part[0]));
  const std::string folder = part[1];
  const int out = std::stoi(part[2]);
  auto report = [&](const std::string& what, TffResult rc) {
    const std::string line = what + " " + std::to_string(rc) + "\n";
    [[maybe_unused]] const ssize_t n = write(out, line.data(), line.size());
  };
  {
    RemoteLogin anyone(port, "nobody", "");
    report("anyone", anyone.rc);
  }
  RemoteLogin alice(port, "alice", "al1ce-pass");
  report("alice", alice.rc);
  TffDatabaseID db = 0;
  report("open", alice.engine.DatabaseOpenNoAlias(alice.client, folder, omReadWrite, smShared, 5000, db));
  _exit(0);
}

TEST_F(ServerProgramTest, AClientOfAnotherUnixUserReachesOnlyWhatItsLogInAllows) {
  constexpr uid_t kOther = 65534;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (!getpwuid(kOther)) GTEST_SKIP() << "no user with uid 65534";
  SetUpAdmin();
  ASSERT_EQ(Command({"user", "add", "alice"}, "al1ce-pass\n").status, 0);
  // A folder only root may enter, such as a user's private journal folder.
  const std::string secret = root_ + "/private";
  ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
  const uint16_t port = Serve();
  ASSERT_NE(port, 0);

  int up[2];
  ASSERT_EQ(pipe(up), 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("QUORVEL_HOME=", 0) != 0) env.emplace_back(*e);
  env.push_back("QUORVEL_HOME=/tmp/quorvel-other-user-client");
  env.push_back("QUORVEL_OTHER_USER_CHILD=" + std::to_string(port) + "|" + secret + "|" + std::to_string(up[1]));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", name = "test_db_remote", filter = "--gtest_filter=ServerProgramOtherUserChild.*";
  char* argv[] = {name.data(), filter.data(), nullptr};
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(up[0]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    if (setgroups(0, nullptr) != 0 || setgid(kOther) != 0 || setuid(kOther) != 0) _exit(126);
    execve(self.c_str(), argv, envp.data());
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(up[1]);
  std::string lines;
  pollfd p{up[0], POLLIN, 0};
  char buf[256];
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (std::chrono::steady_clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (poll(&p, 1, int(left.count())) != 1) break;
    const ssize_t n = read(up[0], buf, sizeof buf);
    if (n <= 0) break;
    lines.append(buf, size_t(n));
  }
  close(up[0]);
  const int status = server_program::Reap(pid, 30000);
  ASSERT_EQ(status, 0) << "the client as uid 65534 did not run to its end; it said: " << lines;
  EXPECT_EQ(lines, "anyone " + std::to_string(kBadLogin) + "\nalice 0\nopen " + std::to_string(kNoRights) + "\n");
  // Nothing was made in the private folder.
  EXPECT_TRUE(FilesIn(secret).empty());
  EXPECT_EQ(server_.Stop(), 0);
}

}  // namespace
