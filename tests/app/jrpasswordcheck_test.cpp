#include "app/jrpasswordcheck.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/ststrs.h"

namespace {

// The password table as the checker sees it.
class MemoryStore : public jr::TPasswordStore {
 public:
  std::optional<std::string> Stored() override { return value; }
  void Replace(const std::string& v) override {
    ++replaces;
    value = v;
  }
  std::optional<std::string> value;
  int replaces = 0;
};

TEST(JournalPassword, SetThenCheckIgnoresCaseAndStoresNoReversibleForm) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO");
  EXPECT_FALSE(pw.IsSet());
  ASSERT_TRUE(pw.Set("secret"));
  ASSERT_TRUE(store.value);
  const std::string stored = *store.value;
  EXPECT_TRUE(jr::IsPasswordHash(stored));
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(stored.find(ScrambleShortString("SECRET", "KESTRO")), std::string::npos);
  for (const char* typed : {"SeCrEt", "SECRET", "secret"}) EXPECT_TRUE(pw.Check(typed)) << typed;
  for (const char* typed : {"secre", "secrets", "", " secret"}) EXPECT_FALSE(pw.Check(typed)) << typed;
  // Two hashes of one password differ (salted).
  EXPECT_NE(jr::HashPassword("secret"), jr::HashPassword("secret"));
}

TEST(JournalPassword, EmptyPasswordIsNeverSetAndNothingChecksWithoutOne) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO");
  EXPECT_FALSE(pw.Set(""));
  EXPECT_FALSE(store.value);
  EXPECT_FALSE(pw.Check(""));
  EXPECT_FALSE(pw.Check("anything"));
}

TEST(JournalPassword, FortyCharacterPasswordRoundTrips) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO");
  const std::string forty(40, 'q');
  ASSERT_TRUE(pw.Set(forty));
  EXPECT_TRUE(pw.Check(std::string(40, 'Q')));
  EXPECT_FALSE(pw.Check(std::string(39, 'Q')));
}

TEST(JournalPassword, LegacyScrambledPasswordIsMigratedAtFirstGoodCheck) {
  MemoryStore store;
  store.value = ScrambleShortString("OLDPASS", "KESTRO");
  jr::TJournalPassword pw(store, "KESTRO");
  EXPECT_FALSE(pw.Check("wrong"));
  EXPECT_EQ(store.replaces, 0) << "a wrong password must not touch the table";
  EXPECT_TRUE(pw.Check("oldpass"));
  EXPECT_EQ(store.replaces, 1);
  ASSERT_TRUE(store.value);
  EXPECT_TRUE(jr::IsPasswordHash(*store.value));
  EXPECT_TRUE(pw.Check("OldPass"));
  EXPECT_EQ(store.replaces, 1) << "a hash is not rewritten";
}

TEST(JournalPassword, ChangeNeedsTheOldPasswordAndANewOne) {
  struct Case {
    const char* oldTyped;
    const char* newTyped;
    jr::TJournalPassword::TChange result;
    const char* opensAfter;
  };
  const Case cases[] = {
      {"first", "second", jr::TJournalPassword::TChange::Changed, "SECOND"},
      {"wrong", "second", jr::TJournalPassword::TChange::WrongOld, "FIRST"},
      {"FIRST", "", jr::TJournalPassword::TChange::EmptyNew, "first"},
      {"", "second", jr::TJournalPassword::TChange::WrongOld, "first"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    jr::TJournalPassword pw(store, "KESTRO");
    ASSERT_TRUE(pw.Set("first"));
    const std::string before = *store.value;
    EXPECT_EQ(pw.Change(c.oldTyped, c.newTyped), c.result) << c.oldTyped << " -> " << c.newTyped;
    EXPECT_TRUE(pw.Check(c.opensAfter)) << c.oldTyped << " -> " << c.newTyped;
    if (c.result != jr::TJournalPassword::TChange::Changed) {
      EXPECT_EQ(*store.value, before);
    }
  }
}

}  // namespace
