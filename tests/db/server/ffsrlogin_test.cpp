// Logins on a secure server: the engine checks the password itself, the
// stored hash never leaves it, and a user's rights bound what it may do.
#include "engine_fixture.h"

class SecureEngineTest : public EngineTest {
 protected:
  TffServerEngine& StartSecure() {
    TffServerEngine& e = Make();
    WriteText(home_ + "/server.sc", "UseLogin=yes\n");
    e.SetScriptFile(home_ + "/server.sc");
    e.Startup();
    return e;
  }
  TffResult TryLogin(const std::string& user, const std::string& password, TffClientID& id) {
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
    id = 0;
    EXPECT_EQ(TryLogin(c.user, c.password, id), c.expected) << c.user << " / " << c.password;
    EXPECT_EQ(id != 0, c.expected == 0);
    if (id) e.ClientRemove(id);
  }
  // Neither the log nor anything handed out carries a stored hash.
  EXPECT_EQ(log_.All().find("$argon2"), std::string::npos);
  // The hashes are kept, salted, across a restart.
  e.Shutdown();
  StartSecure();
  EXPECT_EQ(TryLogin("reader", "r-pass", id), 0);
  engine_->ClientRemove(id);
  EXPECT_EQ(TryLogin("reader", "wrong", id), ffrcUnknownUser);
}

TEST_F(SecureEngineTest, RightsBoundWhatAUserMayDo) {
  TffServerEngine& e = StartSecure();
  ASSERT_EQ(e.AddUser("reader", "", "", "r", ffurRead), 0);
  ASSERT_EQ(e.AddUser("nobody", "", "", "n", 0), 0);
  ASSERT_EQ(e.AddUser("boss", "", "", "b", ffurAll), 0);
  TffClientID reader = 0, nobody = 0, boss = 0;
  ASSERT_EQ(TryLogin("reader", "r", reader), 0);
  ASSERT_EQ(TryLogin("nobody", "n", nobody), 0);
  ASSERT_EQ(TryLogin("boss", "b", boss), 0);
  TffDatabaseID d = 0;
  EXPECT_EQ(e.DatabaseAddAlias("Data", data_, false, reader), ffrcNoRights);
  ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, boss), 0);
  EXPECT_EQ(e.DatabaseChgAliasPath("Data", root_, false, reader), ffrcNoRights);
  EXPECT_EQ(e.DatabaseModifyAlias(reader, "Data", "Other", "", false), ffrcNoRights);
  EXPECT_EQ(e.DatabaseDeleteAlias("Data", reader), ffrcNoRights);
  EXPECT_EQ(e.DatabaseOpen(nobody, "Data", omReadOnly, smShared, 1000, d), ffrcNoRights);
  EXPECT_EQ(e.DatabaseOpen(reader, "Data", omReadOnly, smShared, 1000, d), 0);
  EXPECT_EQ(e.DatabaseDeleteAlias("Data", boss), 0);
  for (TffClientID c : {reader, nobody, boss}) EXPECT_EQ(e.ClientRemove(c), 0);
}

TEST_F(EngineTest, AnOpenServerLetsAnyUserInWithHashZero) {
  TffServerEngine& e = Start();
  TffClientID id = 0;
  DWORD hash = 1;
  EXPECT_EQ(e.ClientAdd(id, "x", "whoever", "anything", 1000, hash), 0);
  EXPECT_EQ(hash, 0u);
  EXPECT_EQ(e.ClientRemove(id), 0);
}
