// Sealed pages and the wrapped data key: what they give back, and that any
// change to what is stored, another date, another key or another password
// gives an error instead of text.
#include "app/jrpagecrypt.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/rtl/sysutils.h"

namespace {

// The lowest key derivation limits: the tests check the envelope, not the
// cost of opening it.
constexpr jr::TKdfLimits kQuick{1, 8192};
constexpr int32_t kDay = 147000;

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += char(i);
  return s;
}

TEST(SealedPage, GivesBackEveryTextAndShowsNoneOfIt) {
  const jr::TDataKey key = jr::TDataKey::Random();
  const std::string big(300000, 'w');
  for (const std::string& text : {std::string(), std::string("zebracorn"), AllBytes(), big}) {
    SCOPED_TRACE(text.size());
    const std::string sealed = jr::SealPage(key, kDay, text);
    EXPECT_TRUE(jr::IsSealedPage(sealed));
    EXPECT_EQ(jr::OpenSealedPage(key, kDay, sealed), text);
    if (!text.empty()) {
      EXPECT_EQ(sealed.find(text.substr(0, 9)), std::string::npos);
    }
    EXPECT_NE(jr::SealPage(key, kDay, text), sealed) << "every seal has its own nonce";
  }
  // Older tables' scrambled text never starts with a zero byte.
  EXPECT_FALSE(jr::IsSealedPage("scrambled"));
  EXPECT_FALSE(jr::IsSealedPage(""));
}

TEST(SealedPage, AnythingButTheStoredTextOfItsDateAndKeyIsRefused) {
  const jr::TDataKey key = jr::TDataKey::Random(), other = jr::TDataKey::Random();
  const std::string sealed = jr::SealPage(key, kDay, "the words of the day");
  auto flipped = [&](size_t at) {
    std::string s = sealed;
    s[at] = char(s[at] ^ 0x01);
    return s;
  };
  struct Case {
    const char* what;
    const jr::TDataKey& key;
    int32_t day;
    std::string stored;
  };
  const Case cases[] = {
      {"form byte changed", key, kDay, flipped(3)},
      {"nonce changed", key, kDay, flipped(10)},
      {"text changed", key, kDay, flipped(4 + 24 + 2)},
      {"tag changed", key, kDay, flipped(sealed.size() - 1)},
      {"cut short", key, kDay, sealed.substr(0, sealed.size() - 1)},
      {"only the head", key, kDay, sealed.substr(0, 20)},
      {"a byte added", key, kDay, sealed + "x"},
      {"another date", key, kDay + 1, sealed},
      {"another key", other, kDay, sealed},
  };
  for (const Case& c : cases) {
    try {
      const std::string text = jr::OpenSealedPage(c.key, c.day, c.stored);
      ADD_FAILURE() << c.what << ": gave " << text.size() << " bytes";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), jr::kPageUnreadable) << c.what;
    }
  }
}

TEST(KeyEnvelope, OnlyItsPasswordOpensItAndItsLimitsTravelWithIt) {
  const jr::TDataKey key = jr::TDataKey::Random();
  const jr::TKeyEnvelope e = jr::WrapDataKey(key, "SECRET", kQuick, true);
  const std::string stored = jr::FormatKeyEnvelope(e);
  EXPECT_TRUE(jr::IsKeyEnvelope(stored));
  EXPECT_EQ(stored.find("SECRET"), std::string::npos);
  const jr::TKeyEnvelope back = jr::ParseKeyEnvelope(stored);
  EXPECT_TRUE(back.PagesSealed);
  EXPECT_EQ(back.Limits.Ops, kQuick.Ops);
  EXPECT_EQ(back.Limits.MemBytes, kQuick.MemBytes);
  EXPECT_EQ(jr::FormatKeyEnvelope(back), stored);

  const std::optional<jr::TDataKey> opened = jr::UnwrapDataKey(back, "SECRET");
  ASSERT_TRUE(opened);
  // The opened key reads what the original sealed.
  EXPECT_EQ(jr::OpenSealedPage(*opened, kDay, jr::SealPage(key, kDay, "page")), "page");
  for (const char* wrong : {"secret", "SECRE", "SECRETS", ""}) EXPECT_FALSE(jr::UnwrapDataKey(back, wrong)) << wrong;
  // Two wrappings of one key differ (salt and nonce).
  EXPECT_NE(jr::FormatKeyEnvelope(jr::WrapDataKey(key, "SECRET", kQuick, true)), stored);
}

TEST(KeyEnvelope, AnAlteredEnvelopeOpensNothing) {
  const jr::TDataKey key = jr::TDataKey::Random();
  const std::string stored = jr::FormatKeyEnvelope(jr::WrapDataKey(key, "SECRET", kQuick, false));
  auto with = [&](const std::string& from, const std::string& to) {
    std::string s = stored;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Well formed but not what was wrapped: the header is bound to the key.
  for (const std::string& altered : {with("s=0", "s=1"), with("t=1,", "t=2,"), with("m=8$", "m=16$")}) {
    EXPECT_FALSE(jr::UnwrapDataKey(jr::ParseKeyEnvelope(altered), "SECRET")) << altered;
  }
  // Not well formed: a damaged table, said as such.
  const std::string bad[] = {
      "$qvkey$",
      with("v=1", "v=2"),
      with("s=0", "s=2"),
      with("t=1,", "t=0,"),
      with("m=8$", "m=99999999999$"),
      with("m=8$", "m=x$"),
      stored.substr(0, stored.size() - 3),
      stored + "$",
      stored + "A",
  };
  for (const std::string& s : bad) {
    try {
      jr::ParseKeyEnvelope(s);
      ADD_FAILURE() << "accepted " << s;
    } catch (const Exception& e) {
      EXPECT_NE(e.Message().find("damaged"), std::string::npos) << s;
    }
  }
}

}  // namespace
