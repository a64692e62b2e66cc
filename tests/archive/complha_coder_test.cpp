// The coders: round trips, fallback to storing, scrambling, run-length data,
// progress and abort, and corrupt packed data.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "archive/complha.h"
#include "lha_support.h"

using lhatest::Bytes;

namespace {

struct TPacked {
  std::string Data;
  Word Crc = 0;
  Integer Count = 0;
};

TPacked Pack(const std::string& data, Integer method, const std::string& password = "",
             TCompLHAThreadSafety* state = nullptr) {
  TCompLHAThreadSafety local;
  TCompLHAThreadSafety& s = state ? *state : local;
  TStringStream src(data), dst;
  TPacked p;
  p.Count = LhaCodeStream(s, password, dst, src, false, false, p.Crc, method, 0,
                          static_cast<Integer>(data.size()));
  p.Data = dst.DataString();
  return p;
}

TPacked Unpack(const std::string& packed, Integer method, Integer originalSize,
               const std::string& password = "", bool encrypted = false, bool older = false) {
  TCompLHAThreadSafety s;
  TStringStream src(packed), dst;
  TPacked p;
  p.Count = LhaCodeStream(s, password, dst, src, encrypted, true, p.Crc, method, originalSize,
                          static_cast<Integer>(packed.size()), older);
  p.Data = dst.DataString();
  return p;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace

TEST(LhaCoders, RoundTripsOfAwkwardSizes) {
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"1 byte", "x"},
      {"8191 bytes", lhatest::SampleText(8191)},
      {"8192 bytes", lhatest::SampleText(8192)},
      {"8193 bytes", lhatest::SampleText(8193)},
      {"70000 equal bytes", Repeat('e', 70000)},
      {"300 KB of text", lhatest::SampleText(300 * 1024, 7)},
      {"matches at the window edges", lhatest::SampleText(5000, 3) + Repeat(' ', 9000) +
                                          lhatest::SampleText(5000, 3) + Repeat('\0', 300)},
  };
  for (Integer method : {colh1, colh5}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " method " + std::to_string(method));
      TPacked p;
      try {
        p = Pack(c.data, method);
      } catch (const EUnableToCompress&) {
        EXPECT_LT(c.data.size(), 8u);  // only what cannot shrink is refused
        continue;
      }
      EXPECT_EQ(p.Crc, LhaCrc16(c.data));
      EXPECT_EQ(p.Count, static_cast<Integer>(p.Data.size()));
      if (c.data.size() > 1000) {
        EXPECT_LT(p.Data.size(), c.data.size() / 2);
      }
      TPacked u = Unpack(p.Data, method, static_cast<Integer>(c.data.size()));
      EXPECT_TRUE(u.Data == c.data);
      EXPECT_EQ(u.Crc, p.Crc);
    }
  }
}

TEST(LhaCoders, EmptyInputPacksToNothingUnderEveryMethod) {
  for (Integer method : {colh0, colh1, colh5}) {
    TPacked p = Pack("", method);
    EXPECT_EQ(p.Data, "");
    EXPECT_EQ(p.Crc, 0);
    TPacked u = Unpack("", method, 0);
    EXPECT_EQ(u.Data, "");
    EXPECT_EQ(u.Crc, 0);
  }
}

TEST(LhaCoders, IncompressibleDataRaisesAndIsStoredInstead) {
  const std::string random = lhatest::RandomBytes(300 * 1024);
  try {
    Pack(random, colh5);
    FAIL();
  } catch (const EUnableToCompress& e) {
    EXPECT_STREQ(e.what(), "Could not compress data, will store instead");
  }
  EXPECT_THROW(Pack(random, colh1), EUnableToCompress);
  // The run-length method has no packer.
  EXPECT_THROW(Pack("aaaa", coTCR), EUnableToCompress);
  // Storing yields exactly the file's size, which is allowed.
  TPacked stored = Pack(random, colh0);
  EXPECT_TRUE(stored.Data == random);

  TStringStream archive;
  auto r = lhatest::AddEntry(archive, "RANDOM.BIN", random, colh5, caLHA);
  EXPECT_EQ(r.Method, colh0);
  EXPECT_EQ(r.PackedSize, static_cast<Integer>(random.size()));
  archive.WriteString(std::string(1, '\0'));
  auto entries = lhatest::ReadArchive(archive.DataString());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::string(entries[0].Header.Method.data(), 5), "-lh0-");
  EXPECT_TRUE(entries[0].Data == random);
  EXPECT_EQ(entries[0].ComputedCrc, entries[0].StoredCrc);
}

TEST(LhaPassword, KeysFollowTheByteProduct) {
  EXPECT_EQ(LhaPasswordKey(""), 0u);
  EXPECT_EQ(LhaPasswordKey("a"), 97u);
  EXPECT_EQ(LhaPasswordKey("ab"), 97u * 98u);
  EXPECT_EQ(LhaPasswordKey("\xFF\xFF\xFF\xFF\xFF"), 0xFFu * 0xFFu * 0xFFu * 0xFFu * 0xFFu);
  const std::string evens(32, 'b');  // 98^32 = 2^32 * ... = 0 modulo 2^32
  EXPECT_EQ(LhaPasswordKey(evens), LhaZeroProductKey);
  EXPECT_TRUE(LhaPasswordIsUnusable(evens));
  EXPECT_FALSE(LhaPasswordIsUnusable(""));
  EXPECT_FALSE(LhaPasswordIsUnusable("ab"));
}

TEST(LhaPassword, PackedBytesAreXoredWithTheKeyCycleRestartingEachEntry) {
  const std::string data = lhatest::SampleText(5000);
  TCompLHAThreadSafety shared;
  const TPacked plain = Pack(data, colh5);
  const Byte key[4] = {0x22, 0x25, 0x00, 0x00};  // 97 * 98 = 0x2522
  for (int entry = 0; entry < 2; ++entry) {
    const TPacked scrambled = Pack(data, colh5, "ab", &shared);
    ASSERT_EQ(scrambled.Data.size(), plain.Data.size());
    EXPECT_EQ(scrambled.Crc, plain.Crc);  // the CRC covers the file, not the packed bytes
    for (std::size_t i = 0; i < plain.Data.size(); ++i)
      ASSERT_EQ(static_cast<Byte>(scrambled.Data[i]), static_cast<Byte>(plain.Data[i]) ^ key[i % 4]);
    TPacked back = Unpack(scrambled.Data, colh5, static_cast<Integer>(data.size()), "ab", true);
    EXPECT_TRUE(back.Data == data);
  }
  // Not descrambled when the entry is not marked as scrambled.
  const TPacked stored = Pack("abcd", colh0, "ab");
  EXPECT_EQ(Unpack(stored.Data, colh0, 4, "ab", false).Data, stored.Data);
  EXPECT_EQ(Unpack(stored.Data, colh0, 4, "ab", true).Data, "abcd");
}

TEST(LhaPassword, ZeroProductKeyIsReadButRefusedForWriting) {
  const std::string evens(32, 'b');
  const std::string data = "scrambled with the substitute key";
  std::string scrambled = data;
  for (std::size_t i = 0; i < scrambled.size(); ++i)
    scrambled[i] = static_cast<char>(scrambled[i] ^ ((LhaZeroProductKey >> (8 * (i % 4))) & 0xFF));
  EXPECT_EQ(Unpack(scrambled, colh0, static_cast<Integer>(data.size()), evens, true).Data, data);
  try {
    Pack(data, colh5, evens);
    FAIL();
  } catch (const EUnableToCompress&) {
    FAIL() << "must not fall back to storing";
  } catch (const ECompLHA& e) {
    EXPECT_NE(std::string(e.what()).find("password"), std::string::npos);
  }
}

TEST(LhaRunLength, MarkerRules) {
  struct Case {
    std::string packed;
    std::string expanded;
  } cases[] = {
      {Bytes({'A', 0x94, 3}), "AAA"},
      {Bytes({'A', 0x94, 0}), Bytes({'A', 0x94})},
      {Bytes({'A', 0x94, 1, 'B'}), "AB"},
      // After a marker the remembered byte is the marker itself.
      {Bytes({'A', 0x94, 0, 0x94, 3}), Bytes({'A', 0x94, 0x94, 0x94})},
      {Bytes({'x', 0x94}), "x"},  // a marker cut off at the end of input
  };
  for (const auto& c : cases) {
    TPacked u = Unpack(c.packed, coTCR, static_cast<Integer>(c.expanded.size()));
    EXPECT_EQ(u.Data, c.expanded);
    EXPECT_EQ(u.Crc, LhaCrc16(c.expanded));
  }
  // Output stops at the original size even inside a run.
  EXPECT_EQ(Unpack(Bytes({'A', 0x94, 200}), coTCR, 5).Data, "AAAAA");
  // The older format's check value is the byte sum.
  EXPECT_EQ(Unpack(Bytes({'A', 0x94, 3}), coTCR, 3, "", false, true).Crc, 3 * 'A');
}

TEST(LhaProgress, ReportsPercentagesAndHonoursCancelAndAbort) {
  const std::string data = lhatest::SampleText(50000);
  {
    TCompLHAThreadSafety s;
    std::vector<Integer> seen;
    s.OnShowProgress = [&](Integer& p) { seen.push_back(p); };
    Pack(data, colh5, "", &s);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
  {
    TCompLHAThreadSafety s;
    s.OnShowProgress = [](Integer& p) {
      if (p == 0) p = -1;
    };
    TPacked p = Pack(data, colh5, "", &s);
    EXPECT_EQ(p.Count, 0);
    EXPECT_EQ(p.Data, "");
  }
  {
    TCompLHAThreadSafety s;
    s.OnShowProgress = [](Integer& p) {
      if (p > 0) p = -1;
    };
    try {
      Pack(data, colh1, "", &s);
      FAIL();
    } catch (const ECompLHAOperationAborted& e) {
      EXPECT_STREQ(e.what(), "Operation cancelled");
    }
  }
  {
    TCompLHAThreadSafety s;
    bool aborted = true;
    s.Aborted = &aborted;
    EXPECT_THROW(Pack(data, colh0, "", &s), ECompLHAOperationAborted);
    aborted = false;
    EXPECT_NO_THROW(Pack(data, colh0, "", &s));
  }
  EXPECT_EQ(LhaPercentage(5, 0), 100);
  EXPECT_EQ(LhaPercentage(50, 200), 25);
  EXPECT_EQ(LhaPercentage(150000, 300000), 50);
  EXPECT_EQ(LhaPercentage(2000000000, 2000000000), 100);
}

// ---- Corrupt packed data --------------------------------------------------------------

namespace {

// -lh5- bits, most significant first, padded with zeros to whole bytes.
class TBits {
 public:
  TBits& Put(int n, unsigned v) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(((v >> i) & 1) != 0);
    return *this;
  }
  std::string Bytes() const {
    std::string s((bits_.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) s[i / 8] = static_cast<char>(s[i / 8] | (0x80 >> (i % 8)));
    return s;
  }

 private:
  std::vector<bool> bits_;
};

}  // namespace

TEST(LhaCorruptData, HandCraftedLh5StreamsGiveTheBadTableError) {
  // A valid block: 1 symbol; length-code tree of one symbol (5 zero bits, then
  // the symbol); literal tree of one symbol 'A'; position tree of one symbol.
  auto single = [](unsigned count) {
    return TBits().Put(16, count).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'A').Put(4, 0).Put(4, 0);
  };
  ASSERT_EQ(Unpack(single(3).Bytes(), colh5, 3).Data, "AAA");
  struct Case {
    const char* what;
    std::string packed;
  } cases[] = {
      {"empty block", TBits().Put(16, 0).Bytes()},
      {"length-code count above 19", TBits().Put(16, 1).Put(5, 20).Bytes()},
      {"single length code out of range", TBits().Put(16, 1).Put(5, 0).Put(5, 25).Bytes()},
      // Lengths 1, 1, 1: more codes than the code space holds.
      {"over-full length codes", TBits().Put(16, 1).Put(5, 3).Put(3, 1).Put(3, 1).Put(3, 1).Put(2, 0).Bytes()},
      // One length of 2 alone leaves the code space incomplete.
      {"incomplete length codes", TBits().Put(16, 1).Put(5, 1).Put(3, 2).Bytes()},
      // A length code longer than 16 bits.
      {"length code of 17 bits", TBits().Put(16, 1).Put(5, 1).Put(3, 7).Put(11, 0x7FE).Bytes()},
      // Length codes 0..3 of 2 bits each; then one literal length and a run
      // of 529 zeros, past the 510 literal lengths.
      {"zero run past the literal lengths",
       TBits().Put(16, 1).Put(5, 4).Put(3, 2).Put(3, 2).Put(3, 2).Put(2, 0).Put(3, 2)
           .Put(9, 510).Put(2, 3).Put(2, 2).Put(9, 509).Bytes()},
      {"literal count above 510", TBits().Put(16, 1).Put(5, 0).Put(5, 3).Put(9, 511).Bytes()},
      {"single literal out of range", TBits().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 510).Bytes()},
      {"position count above 14",
       TBits().Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'A').Put(4, 15).Bytes()},
      {"data ends long before the stated size", single(1).Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Unpack(c.packed, colh5, 1000);
      ADD_FAILURE() << "no error";
    } catch (const ELZHBadDecodeTable& e) {
      EXPECT_STREQ(e.what(), "Bad decode table in archive!");
    }
  }
}

TEST(LhaCorruptData, MutatedStreamsNeverCrashOrHang) {
  // Each mutant either decodes to some bytes of the stated size or raises an
  // archiver error; under the sanitizers this catches any out-of-bounds access.
  const std::string data = lhatest::SampleText(20000, 5);
  std::mt19937 rng(42);
  for (Integer method : {colh1, colh5}) {
    const std::string packed = Pack(data, method).Data;
    for (int round = 0; round < 300; ++round) {
      std::string m = packed;
      const int edits = 1 + static_cast<int>(rng() % 8);
      for (int e = 0; e < edits; ++e) m[rng() % m.size()] = static_cast<char>(rng() & 0xFF);
      if (round % 3 == 0) m.resize(rng() % m.size());
      try {
        TPacked u = Unpack(m, method, static_cast<Integer>(data.size()));
        EXPECT_EQ(u.Data.size(), data.size());
      } catch (const ECompLHA&) {
      }
    }
  }
  // Random bytes as -rle- data, with a huge stated size: ends with the input.
  const std::string noise = lhatest::RandomBytes(4096, 9);
  EXPECT_LE(Unpack(noise, coTCR, 2000000000).Data.size(), 4096u * 255u);
}

// Stored data is copied until its input ends: a header claiming more bytes
// than the entry holds must not pass as a whole file, even though the CRC of
// what was there matches (and missing zero bytes never change the older
// format's byte sum).
TEST(LhaCorruptData, StoredEntryShorterThanItsHeaderSaysIsAnError) {
  const std::string held = "abc";
  struct Case {
    const char* what;
    Integer originalSize;
    bool older;
  } cases[] = {{"two bytes missing", 5, false}, {"older format", 4, true}, {"one byte missing", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Unpack(held, colh0, c.originalSize, "", false, c.older);
      ADD_FAILURE() << "no error";
    } catch (const ECompLHAPrematureEnd& e) {
      EXPECT_STREQ(e.what(), "Premature end of file");
    }
  }
  EXPECT_EQ(Unpack(held, colh0, 3).Data, held);
  EXPECT_EQ(Unpack("", colh0, 0).Data, "");
}
