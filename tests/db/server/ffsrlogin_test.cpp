// Logins on a secure server: the engine checks the password itself, the
// stored hash never leaves it, and a user's rights bound what it may do.
#include <functional>

#include "engine_fixture.h"
#include "table_env.h"

// Adds a start that requires logins and a login helper that checks the hash output of every
// attempt.
class SecureEngineTest : public EngineTest {
 protected:
  TffServerEngine& StartSecure() {
    TffServerEngine& e = Make();
    // The script is written and set before Startup so that the engine reads UseLogin as it starts.
    WriteText(home_ + "/server.sc", "UseLogin=yes\n");
    e.SetScriptFile(home_ + "/server.sc");
    e.Startup();
    return e;
  }
  TffResult TryLogin(const std::string& user, const std::string& password, TffClientID& id) {
    // Preset to a nonzero value so the expectation below can tell that the engine cleared it.
    // Success or refusal, it must come back 0.
    DWORD hash = 0xDEADBEEF;
    const TffResult r = engine_->ClientAdd(id, "test", user, password, 5000, hash);
    EXPECT_EQ(hash, 0u) << "a password hash left the engine";
    return r;
  }
};

TEST_F(SecureEngineTest, PasswordsAreCheckedInsideTheEngine) {
  TffServerEngine& e = StartSecure();
  TffClientID id = 0;
  // The built-in administrator has no usable password until one is set.
  EXPECT_EQ(TryLogin(TffServerEngine::AdminUserID(), "", id), ffrcUnknownUser);
  EXPECT_EQ(TryLogin(TffServerEngine::AdminUserID(), "quandmerel", id), ffrcUnknownUser);
  ASSERT_EQ(e.SetUserPassword(TffServerEngine::AdminUserID(), "s3cret"), 0);
  ASSERT_EQ(e.AddUser("reader", "Reads", "Only", "r-pass", ffurRead), 0);
  // The wrong-case password, the empty password, another user's password and an unknown user all
  // give the same ffrcUnknownUser, so a refusal doesn't reveal which part was wrong.
  const struct {
    const char* user;
    const char* password;
    TffResult expected;
  } cases[] = {
      {"Admin", "s3cret", 0},
      {"admin", "s3cret", 0},  // user IDs ignore case
      {"Admin", "S3cret", ffrcUnknownUser},
      {"Admin", "", ffrcUnknownUser},
      {"reader", "r-pass", 0},
      {"reader", "s3cret", ffrcUnknownUser},
      {"nobody", "s3cret", ffrcUnknownUser},
  };
  for (const auto& c : cases) {
    // Reset for each case so an ID left from the previous login cannot satisfy the check below.
    id = 0;
    EXPECT_EQ(TryLogin(c.user, c.password, id), c.expected) << c.user << " / " << c.password;
    // A refused login must leave id at 0, and a success must set it.
    EXPECT_EQ(id != 0, c.expected == 0);
    // Each successful client is removed so that the cases don't pile up clients.
    if (id) e.ClientRemove(id);
  }
  // Neither the log nor anything handed out carries a stored hash.
  EXPECT_EQ(log_.All().find("$argon2"), std::string::npos);
  // The hashes are kept, salted, across a restart.
  e.Shutdown();
  // StartSecure makes a new engine over the same configuration folder, so the reader's password is
  // checked against the stored hash alone.
  StartSecure();
  EXPECT_EQ(TryLogin("reader", "r-pass", id), 0);
  // Removed before the next attempt, which reuses id.
  engine_->ClientRemove(id);
  EXPECT_EQ(TryLogin("reader", "wrong", id), ffrcUnknownUser);
}

TEST_F(SecureEngineTest, RightsBoundWhatAUserMayDo) {
  TffServerEngine& e = StartSecure();
  // Three users: read only, no rights at all, and every right.
  ASSERT_EQ(e.AddUser("reader", "", "", "r", ffurRead), 0);
  ASSERT_EQ(e.AddUser("nobody", "", "", "n", 0), 0);
  ASSERT_EQ(e.AddUser("boss", "", "", "b", ffurAll), 0);
  TffClientID reader = 0, nobody = 0, boss = 0;
  ASSERT_EQ(TryLogin("reader", "r", reader), 0);
  ASSERT_EQ(TryLogin("nobody", "n", nobody), 0);
  ASSERT_EQ(TryLogin("boss", "b", boss), 0);
  TffDatabaseID d = 0;
  // Creating, repointing, modifying and deleting an alias all need more than the read right; the
  // boss creates the alias the rest of the test uses.
  EXPECT_EQ(e.DatabaseAddAlias("Data", data_, false, reader), ffrcNoRights);
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, boss), 0);
  EXPECT_EQ(e.DatabaseChgAliasPath("Data", root_, false, reader), ffrcNoRights);
  EXPECT_EQ(e.DatabaseModifyAlias(reader, "Data", "Other", "", false), ffrcNoRights);
  EXPECT_EQ(e.DatabaseDeleteAlias("Data", reader), ffrcNoRights);
  // Opening through an alias needs at least the read right: the user with no rights is refused and
  // the reader gets in.
  EXPECT_EQ(e.DatabaseOpen(nobody, "Data", omReadOnly, smShared, 1000, d), ffrcNoRights);
  EXPECT_EQ(e.DatabaseOpen(reader, "Data", omReadOnly, smShared, 1000, d), 0);
  // A folder of the host by its path, only for administrators: the others
  // reach the folders of aliases.
  for (const std::string& folder : {cfg_, data_})
    EXPECT_EQ(e.DatabaseOpenNoAlias(reader, folder, omReadOnly, smShared, 1000, d), ffrcNoRights) << folder;
  // The configuration folder for no client that logged in, administrators
  // too: its users table gives the rights.
  EXPECT_EQ(e.DatabaseOpenNoAlias(boss, cfg_, omReadOnly, smShared, 1000, d), ffrcNoRights);
  EXPECT_EQ(e.DatabaseOpenNoAlias(boss, data_, omReadOnly, smShared, 1000, d), 0);
  EXPECT_EQ(e.DatabaseClose(d), 0);
  // The boss removes the alias it created.
  EXPECT_EQ(e.DatabaseDeleteAlias("Data", boss), 0);
  for (TffClientID c : {reader, nobody, boss}) EXPECT_EQ(e.ClientRemove(c), 0);
}

// An engine started without UseLogin admits any user ID and password, and it still clears the hash
// output, here preset to 1.
TEST_F(EngineTest, AnOpenServerLetsAnyUserInWithHashZero) {
  TffServerEngine& e = Start();
  TffClientID id = 0;
  DWORD hash = 1;
  EXPECT_EQ(e.ClientAdd(id, "x", "whoever", "anything", 1000, hash), 0);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(e.ClientRemove(id), 0);
}

// Table structure needs the admin right; records need the right of their
// change. A refusal changes nothing on disk.
TEST_F(SecureEngineTest, TableAndRecordOperationsNeedTheirRights) {
  // Read only, read plus insert, and every right.
  TffServerEngine& e = StartSecure();
  ASSERT_EQ(e.AddUser("reader", "", "", "r", ffurRead), 0);
  ASSERT_EQ(e.AddUser("adder", "", "", "a", ffurRead | ffurInsert), 0);
  ASSERT_EQ(e.AddUser("boss", "", "", "b", ffurAll), 0);
  TffClientID reader = 0, adder = 0, boss = 0;
  ASSERT_EQ(TryLogin("reader", "r", reader), 0);
  ASSERT_EQ(TryLogin("adder", "a", adder), 0);
  ASSERT_EQ(TryLogin("boss", "b", boss), 0);
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, boss), 0);
  // Every client opens Data read-write, so what each may change is decided by its rights, not the
  // open mode.
  auto open = [&](TffClientID c) {
    TffDatabaseID d = 0;
    EXPECT_EQ(e.DatabaseOpen(c, "Data", omReadWrite, smShared, 5000, d), 0);
    return d;
  };
  const TffDatabaseID rd = open(reader), ad = open(adder), bd = open(boss);
  auto dict = KSDict();
  dict->BindIndexHelpers();
  ASSERT_EQ(e.TableBuild(bd, false, "T", false, *dict), 0);
  // Output for pack and reindex; both are refused, so it is never read.
  TffRebuildID rebuild = 0;
  const struct {
    const char* what;
    std::function<TffResult()> op;
  } structural[] = {
      {"build", [&] { return e.TableBuild(rd, true, "U", false, *dict); }},
      {"delete", [&] { return e.TableDelete(rd, "T"); }},
      {"rename", [&] { return e.TableRename(rd, "T", "V"); }},
      {"drop index", [&] { return e.TableDropIndex(rd, 0, "T", "ByS", 0); }},
      {"empty by name", [&] { return e.TableEmpty(rd, 0, "T"); }},
      {"pack", [&] { return e.TablePack(rd, "T", rebuild); }},
      {"reindex", [&] { return e.TableReindex(rd, "T", "ByK", 0, rebuild); }},
  };
  for (const auto& s : structural) EXPECT_EQ(s.op(), ffrcNoRights) << s.what;
  // f[1] is 'T' only for "/T.FF2", so only T must exist: the refused build made no U, the rename
  // no V, and the refused delete left T in place.
  for (const char* f : {"/T.FF2", "/U.FF2", "/V.FF2"}) EXPECT_EQ(FileExists(data_ + f), f[1] == 'T') << f;

  TffCursorID rc = 0, ac = 0, bc = 0;
  // The reader may open a read-write cursor; it is refused only when it tries to write.
  ASSERT_EQ(e.TableOpen(rd, "T", false, "ByK", 0, omReadWrite, smShared, 5000, rc, nullptr), 0);
  ASSERT_EQ(e.TableOpen(ad, "T", false, "ByK", 0, omReadWrite, smShared, 5000, ac, nullptr), 0);
  ASSERT_EQ(e.TableOpen(bd, "T", false, "ByK", 0, omReadWrite, smShared, 5000, bc, nullptr), 0);
  KSRecord rec(*dict);
  rec.K(1).S("one");
  // The reader has no insert right, so it is refused, while the adder's read plus insert is
  // enough.
  EXPECT_EQ(e.RecordInsert(rc, ffsltNone, rec.data()), ffrcNoRights);
  EXPECT_EQ(e.RecordInsert(ac, ffsltNone, rec.data()), 0);
  ASSERT_EQ(e.CursorSetToBegin(ac), 0);
  ASSERT_EQ(e.RecordGetNext(ac, ffsltNone, rec.data()), 0);
  rec.S("uno");
  // The adder has no right to modify, so the change is refused.
  EXPECT_EQ(e.RecordModify(ac, rec.data(), true), ffrcNoRights);
  // Inside the adder's own transaction a refused delete leaves the
  // transaction fit to commit.
  ASSERT_EQ(e.TransactionStart(ad, false), 0);
  EXPECT_EQ(e.RecordDelete(ac, nullptr), ffrcNoRights);
  // Emptying through a cursor, with database 0 and no name, is refused like the record delete.
  EXPECT_EQ(e.TableEmpty(0, ac, ""), ffrcNoRights);
  EXPECT_EQ(e.TransactionCommit(ad), 0);
  Integer n = 0;
  // The boss still counts one record: the adder's insert stands, and the refused delete and empty
  // removed nothing.
  ASSERT_EQ(e.TableGetRecCount(bc, n), 0);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(e.RecordGetNext(bc, ffsltNone, rec.data()), 0);
  // With every right, the boss may both modify and delete the record the adder inserted.
  EXPECT_EQ(e.RecordModify(bc, rec.data(), true), 0);
  EXPECT_EQ(e.RecordDelete(bc, nullptr), 0);
  for (TffCursorID c : {rc, ac, bc}) EXPECT_EQ(e.CursorClose(c), 0);
  // The cursors are closed first; then the boss renames T to V and deletes V, leaving the data
  // folder without the table.
  EXPECT_EQ(e.TableRename(bd, "T", "V"), 0);
  EXPECT_EQ(e.TableDelete(bd, "V"), 0);
  for (TffClientID c : {reader, adder, boss}) EXPECT_EQ(e.ClientRemove(c), 0);
}
