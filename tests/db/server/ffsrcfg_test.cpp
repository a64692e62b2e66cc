// The configuration's lists and the tables they are kept in.
#include "db/server/ffsrcfgt.h"
#include "engine_fixture.h"

TEST_F(EngineTest, AliasChangesAreSavedAsTheyHappen) {
  const std::string other = root_ + "/other";
  ASSERT_TRUE(ForceDirectories(other));
  {
    TffServerEngine& e = Start();
    const TffClientID c = Login();
    ASSERT_EQ(e.DatabaseAddAlias("Data", data_, false, c), 0);
    ASSERT_EQ(e.DatabaseAddAlias("Temp", data_, false, c), 0);
    ASSERT_EQ(e.DatabaseModifyAlias(c, "data", "Pages", "", true), 0);
    ASSERT_EQ(e.DatabaseChgAliasPath("TEMP", other, false, c), 0);
    // Renaming keeps the path when none is given; an alias may change only
    // the case of its name.
    ASSERT_EQ(e.DatabaseModifyAlias(c, "Temp", "TEMP", "", false), 0);
    e.ClientRemove(c);
    e.Shutdown();
  }
  TffServerEngine& e = Start();
  TffAliasList& aliases = e.Configuration().AliasList();
  EXPECT_EQ(aliases.Count(), 2);
  ASSERT_NE(aliases.Find("pages"), nullptr);
  EXPECT_EQ(aliases.Find("pages")->Name, "Pages");
  EXPECT_EQ(aliases.Path("Pages"), data_);
  EXPECT_TRUE(aliases.CheckDisk("Pages"));
  EXPECT_EQ(aliases.Find("temp")->Name, "TEMP");
  EXPECT_EQ(aliases.Path("Temp"), other);
  EXPECT_FALSE(aliases.Exists("Data"));
}

TEST_F(EngineTest, KeyProceduresAreReadFromTheirTable) {
  {
    TffBufferManager bm(cfg_, 1);
    TffSrFolder f(cfg_, false, &bm);
    TffSimpleTables t(bm, f);
    TffServerDataDict d(4096);
    d.AddField("Path", "", fftShortString, 219, 0, false, nullptr);
    d.AddField("Table", "", fftShortString, 31, 0, false, nullptr);
    d.AddField("Index", "", fftInt32, 0, 0, false, nullptr);
    d.AddField("DLL", "", fftShortString, 219, 0, false, nullptr);
    d.AddField("Build", "", fftShortString, 31, 0, false, nullptr);
    d.AddField("Compare", "", fftShortString, 31, 0, false, nullptr);
    TffSimpleRecord r(d);
    r.Clear();
    r.SetShortString(0, data_);
    r.SetShortString(1, "pages");
    r.SetInt(2, 2);
    r.SetShortString(3, root_ + "/nokeys.so");
    r.SetShortString(4, "BuildKey");
    r.SetShortString(5, "CompareKey");
    t.Build("FFSINDEX", d, false, {r});
  }
  TffServerEngine& e = Start();
  TffKeyProcList& procs = e.Configuration().KeyProcList();
  ASSERT_EQ(procs.Count(), 1);
  EXPECT_EQ(procs.IndexOf(data_, "pages", 2), 0);
  EXPECT_EQ(procs.IndexOf(data_, "pages", 1), -1);
  EXPECT_EQ(procs.Item(0).Key(), data_ + "/pages.FF2|2");
  // A library that cannot be loaded leaves the item unloaded.
  EXPECT_FALSE(procs.Item(0).Load());
  EXPECT_EQ(procs.Item(0).BuildKey, nullptr);
}

TEST(UserList, PasswordsAreSaltedSlowHashes) {
  const std::string h1 = ffHashPassword("secret"), h2 = ffHashPassword("secret");
  EXPECT_NE(h1, h2);  // salted
  EXPECT_EQ(h1.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(ffVerifyPassword(h1, "secret"));
  EXPECT_FALSE(ffVerifyPassword(h1, "Secret"));
  EXPECT_FALSE(ffVerifyPassword("", ""));
  EXPECT_FALSE(ffVerifyPassword("garbage", "secret"));
}

// A password that passed lately passes again only against the same stored
// hash; nothing else does.
TEST(UserList, RecentLogInsPassOnlyTheSamePasswordAgainstTheSameHash) {
  TffRecentLogins recent;
  const std::string hash = ffHashPassword("secret"), changed = ffHashPassword("secret");
  EXPECT_FALSE(recent.Passed(hash, "secret"));
  recent.Note(hash, "secret");
  EXPECT_TRUE(recent.Passed(hash, "secret"));
  EXPECT_FALSE(recent.Passed(hash, "Secret"));
  EXPECT_FALSE(recent.Passed(hash, std::string("secret\0", 7)));
  EXPECT_FALSE(recent.Passed(changed, "secret"));
  // No stored hash: nothing passes, nothing is noted.
  recent.Note("", "");
  EXPECT_FALSE(recent.Passed("", ""));
  // Another process (another key) knows nothing of this one's.
  EXPECT_FALSE(TffRecentLogins().Passed(hash, "secret"));
}
