#include "app/jrpasswordcheck.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/jrpagecrypt.h"
#include "framework/ststrs.h"
#include "platform/rtl/sysutils.h"

namespace {

// The password table as the checker sees it; keeps the data key each
// Unlock hands over.
class MemoryStore : public jr::TPasswordStore {
 public:
  std::optional<std::string> Stored() override { return value; }
  void Replace(const std::string& v) override {
    ++replaces;
    value = v;
  }
  void Unlock(const jr::TDataKey& k, bool sealOlderPages) override {
    key = k.Copy();
    sealedOlder = sealOlderPages;
  }
  std::optional<std::string> value;
  int replaces = 0;
  std::optional<jr::TDataKey> key;
  bool sealedOlder = false;
};

// The lowest key derivation limits, for speed.
constexpr jr::TKdfLimits kQuick{1, 8192};

TEST(JournalPassword, SetThenCheckIgnoresCaseAndStoresNoReversibleForm) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  EXPECT_FALSE(pw.IsSet());
  ASSERT_TRUE(pw.Set("secret"));
  ASSERT_TRUE(store.value);
  ASSERT_TRUE(store.key) << "the new data key is handed to the store";
  const std::string stored = *store.value;
  EXPECT_TRUE(jr::IsKeyEnvelope(stored));
  EXPECT_TRUE(jr::ParseKeyEnvelope(stored).PagesSealed);
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  EXPECT_EQ(stored.find("secret"), std::string::npos);
  EXPECT_EQ(stored.find(ScrambleShortString("SECRET", "KESTRO")), std::string::npos);
  const std::string page = jr::SealPage(*store.key, 1, "page");
  for (const char* typed : {"SeCrEt", "SECRET", "secret"}) {
    store.key.reset();
    EXPECT_TRUE(pw.Check(typed)) << typed;
    ASSERT_TRUE(store.key) << typed;
    EXPECT_EQ(jr::OpenSealedPage(*store.key, 1, page), "page") << "one data key for the journal";
  }
  store.key.reset();
  for (const char* typed : {"secre", "secrets", "", " secret"}) EXPECT_FALSE(pw.Check(typed)) << typed;
  EXPECT_FALSE(store.key) << "a wrong password opens no key";
}

TEST(JournalPassword, EmptyPasswordIsNeverSetAndNothingChecksWithoutOne) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  EXPECT_FALSE(pw.Set(""));
  EXPECT_FALSE(store.value);
  EXPECT_FALSE(pw.Check(""));
  EXPECT_FALSE(pw.Check("anything"));
}

TEST(JournalPassword, FortyCharacterPasswordRoundTrips) {
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  const std::string forty(40, 'q');
  ASSERT_TRUE(pw.Set(forty));
  EXPECT_TRUE(pw.Check(std::string(40, 'Q')));
  EXPECT_FALSE(pw.Check(std::string(39, 'Q')));
}

// Older tables: a scrambled password or a hash of it. The first good check
// stores a new data key before the pages are sealed, then marks the
// envelope; a wrong password touches nothing.
TEST(JournalPassword, OlderPasswordFormsBecomeAKeyAtTheFirstGoodCheck) {
  for (const std::string& older : {ScrambleShortString("OLDPASS", "KESTRO"), jr::HashPassword("oldpass")}) {
    SCOPED_TRACE(older);
    MemoryStore store;
    store.value = older;
    jr::TJournalPassword pw(store, "KESTRO", kQuick);
    EXPECT_FALSE(pw.Check("wrong"));
    EXPECT_EQ(store.replaces, 0) << "a wrong password must not touch the table";
    EXPECT_FALSE(store.key);
    EXPECT_TRUE(pw.Check("oldpass"));
    ASSERT_TRUE(store.key);
    EXPECT_TRUE(store.sealedOlder) << "the store was asked to seal its older pages";
    ASSERT_TRUE(store.value);
    ASSERT_TRUE(jr::IsKeyEnvelope(*store.value));
    EXPECT_TRUE(jr::ParseKeyEnvelope(*store.value).PagesSealed);
    const int replaces = store.replaces;
    EXPECT_TRUE(pw.Check("OldPass"));
    EXPECT_FALSE(store.sealedOlder);
    EXPECT_EQ(store.replaces, replaces) << "an envelope of sealed pages is not rewritten";
  }
}

// A check cut between storing the key and marking the pages sealed: the
// next check asks for the sealing again, with the same key.
TEST(JournalPassword, AnEnvelopeOfUnsealedPagesHasThemSealedAtTheNextCheck) {
  MemoryStore store;
  const jr::TDataKey key = jr::TDataKey::Random();
  store.value = jr::FormatKeyEnvelope(jr::WrapDataKey(key, "PASS", kQuick, false));
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  ASSERT_TRUE(pw.Check("pass"));
  EXPECT_TRUE(store.sealedOlder);
  ASSERT_TRUE(store.key);
  EXPECT_EQ(jr::OpenSealedPage(*store.key, 1, jr::SealPage(key, 1, "page")), "page");
  EXPECT_TRUE(jr::ParseKeyEnvelope(*store.value).PagesSealed);
}

TEST(JournalPassword, AlteredPasswordTableIsReportedAsDamaged) {
  MemoryStore store;
  store.value = "$qvkey$v=1,s=1,t=1,m=8$broken";
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  EXPECT_THROW(pw.Check("anything"), Exception);
  EXPECT_FALSE(store.key);
}

// Any change to the stored key record is said as a damaged record, naming
// where it lives; only an intact record answers a wrong password as wrong.
TEST(JournalPassword, AChangedKeyRecordIsReportedAsDamagedNotAsAWrongPassword) {
  struct NamedStore : MemoryStore {
    std::string Where() const override { return "/home/anna/quorvel/Data/jrtbl102.ff2"; }
  };
  NamedStore store;
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  ASSERT_TRUE(pw.Set("secret"));
  const std::string intact = *store.value;
  EXPECT_FALSE(pw.Check("wrong"));
  EXPECT_TRUE(pw.Check("secret"));

  // One character changed in each part of the record: the mark, the
  // header's numbers, the salt, the nonce, the wrapped key and the check.
  std::vector<size_t> dollars;
  for (size_t i = 0; i < intact.size(); ++i)
    if (intact[i] == '$') dollars.push_back(i);
  ASSERT_EQ(dollars.size(), 6u) << intact;
  const size_t at[] = {2, intact.find("t=") + 2, dollars[2] + 3, dollars[3] + 3,
                       dollars[4] + 3, dollars[5] + 3};
  for (size_t i : at) {
    std::string changed = intact;
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    if (changed[i] == intact[i]) changed[i] = 'C';
    store.value = changed;
    store.key.reset();
    try {
      pw.Check("secret");
      ADD_FAILURE() << "accepted or refused as a wrong password: " << changed;
    } catch (const jr::EKeyRecordDamaged& e) {
      EXPECT_NE(e.Message().find("key record"), std::string::npos) << e.Message();
      EXPECT_NE(e.Message().find("/home/anna/quorvel/Data/jrtbl102.ff2"), std::string::npos)
          << e.Message();
    }
    EXPECT_FALSE(store.key) << changed;
  }
  // A record cut short is damaged too.
  store.value = intact.substr(0, intact.size() / 2);
  EXPECT_THROW(pw.Check("secret"), jr::EKeyRecordDamaged);

  // A record written before records carried a check still opens.
  store.value = intact.substr(0, dollars[5]);
  EXPECT_TRUE(pw.Check("secret"));
  EXPECT_FALSE(pw.Check("wrong"));
}

TEST(JournalPassword, ChangeRewrapsTheSameKeyAndNeedsTheOldPasswordAndANewOne) {
  struct Case {
    const char* oldTyped;
    const char* newTyped;
    jr::TJournalPassword::TChange result;
    const char* opensAfter;
    const char* refusedAfter;
  };
  const Case cases[] = {
      {"first", "second", jr::TJournalPassword::TChange::Changed, "SECOND", "first"},
      {"wrong", "second", jr::TJournalPassword::TChange::WrongOld, "FIRST", "second"},
      {"FIRST", "", jr::TJournalPassword::TChange::EmptyNew, "first", ""},
      {"", "second", jr::TJournalPassword::TChange::WrongOld, "first", "second"},
  };
  for (const Case& c : cases) {
    MemoryStore store;
    jr::TJournalPassword pw(store, "KESTRO", kQuick);
    ASSERT_TRUE(pw.Set("first"));
    const std::string before = *store.value;
    const std::string page = jr::SealPage(*store.key, 1, "page");
    const int replaces = store.replaces;
    EXPECT_EQ(pw.Change(c.oldTyped, c.newTyped), c.result) << c.oldTyped << " -> " << c.newTyped;
    store.key.reset();
    EXPECT_TRUE(pw.Check(c.opensAfter)) << c.oldTyped << " -> " << c.newTyped;
    EXPECT_FALSE(pw.Check(c.refusedAfter)) << c.oldTyped << " -> " << c.newTyped;
    ASSERT_TRUE(store.key);
    EXPECT_EQ(jr::OpenSealedPage(*store.key, 1, page), "page") << "the pages need no rewriting";
    if (c.result == jr::TJournalPassword::TChange::Changed) {
      EXPECT_EQ(store.replaces, replaces + 1) << "one record replaced";
    } else {
      EXPECT_EQ(*store.value, before);
    }
  }
}

// Accented letters have a case too: a capital typed through a spare key
// given the letter for the moment arrives as its small letter, and a
// password set with either opens with the other (Windows-1252 text).
TEST(JournalPassword, AccentedLettersOpenInEitherCase) {
  struct Case {
    const char* set;
    const char* typed;
  };
  const Case cases[] = {
      {"Cl\xE9 \xD6l 7", "cl\xC9 \xF6L 7"},
      {"P\xE4sswP\xF6rd1", "P\xC4SSWP\xD6RD1"},
      {"\x9A\x9C\xFF", "\x8A\x8C\x9F"},  // s, oe and y with their marks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    MemoryStore store;
    jr::TJournalPassword pw(store, "KESTRO", kQuick);
    ASSERT_TRUE(pw.Set(c.set));
    EXPECT_TRUE(pw.Check(c.typed));
    EXPECT_TRUE(pw.Check(c.set));
    EXPECT_EQ(jr::NormalPassword(c.set), jr::NormalPassword(c.typed));
  }
  // A letter with a mark is still not the letter without it.
  MemoryStore store;
  jr::TJournalPassword pw(store, "KESTRO", kQuick);
  ASSERT_TRUE(pw.Set("cl\xE9"));
  EXPECT_FALSE(pw.Check("cle"));
}

// Records made while only a to z were upper-cased keep small accented
// letters as typed: they open with the password as it was set, and are then
// wrapped again so that any case opens them. A wrong password changes none.
TEST(JournalPassword, RecordsOfTheEarlierUpperCasingOpenAndAreWrappedAgain) {
  const std::string earlier = "P\xE4SSW\xF6RD1";  // "P\xE4ssw\xF6rd1" as it was kept
  const jr::TDataKey key = jr::TDataKey::Random();
  const std::string page = jr::SealPage(key, 1, "page");
  struct Older {
    const char* what;
    std::string record;
  };
  const Older olders[] = {
      {"sealed envelope", jr::FormatKeyEnvelope(jr::WrapDataKey(key, earlier, kQuick, true))},
      {"envelope of unsealed pages", jr::FormatKeyEnvelope(jr::WrapDataKey(key, earlier, kQuick, false))},
      {"hash", std::string()},
      {"scrambled", ScrambleShortString(earlier, "KESTRO")},
  };
  for (const Older& o : olders) {
    SCOPED_TRACE(o.what);
    MemoryStore store;
    if (o.record.empty()) {
      // A hash of the earlier form, made as the hashing did it then.
      ASSERT_GE(sodium_init(), 0);
      char out[crypto_pwhash_STRBYTES];
      ASSERT_EQ(crypto_pwhash_str(out, earlier.data(), earlier.size(), 1, 8192), 0);
      store.value = std::string(out);
    } else {
      store.value = o.record;
    }
    jr::TJournalPassword pw(store, "KESTRO", kQuick);
    EXPECT_FALSE(pw.Check("P\xC4SSW\xD6RD1")) << "capitals were never that record's form";
    EXPECT_FALSE(pw.Check("wrong\xE4"));
    EXPECT_EQ(store.replaces, 0) << "a wrong password must not touch the table";
    ASSERT_TRUE(pw.Check("P\xE4ssw\xF6rd1"));
    ASSERT_TRUE(store.key);
    EXPECT_TRUE(jr::ParseKeyEnvelope(*store.value).PagesSealed);
    store.key.reset();
    EXPECT_TRUE(pw.Check("p\xC4SSW\xD6RD1")) << "wrapped again under the whole upper-casing";
    ASSERT_TRUE(store.key);
    if (jr::IsKeyEnvelope(o.record)) {
      EXPECT_EQ(jr::OpenSealedPage(*store.key, 1, page), "page") << "the same data key";
    }
  }
}

}  // namespace
