#include "framework/ststrs.h"

#include <gtest/gtest.h>

#include "framework/stbase.h"
#include "framework/ststrl.h"

namespace {

struct ScrambleCase {
  std::string text, key, expected;
};

}  // namespace

// Expected bytes worked out by hand: the key is met from its last byte
// backwards and repeats; equal bytes are kept.
TEST(ScrambleShortString, KnownBytes) {
  const ScrambleCase cases[] = {
      // "ab" with "XY": 'a'^'Y', 'b'^'X'.
      {"ab", "XY", std::string{char(0x61 ^ 0x59), char(0x62 ^ 0x58)}},
      // Key "KESTRO" walked O,R,T,S,E,K then O again: "OSLO" -> O kept
      // (equals 'O'), S^R, L^T, O^S.
      {"OSLO", "KESTRO", std::string{'O', char('S' ^ 'R'), char('L' ^ 'T'), char('O' ^ 'S')}},
      // Five bytes with a one-byte key and a byte equal to it.
      {"aAbAc", "A", std::string{char('a' ^ 'A'), 'A', char('b' ^ 'A'), 'A', char('c' ^ 'A')}},
      // Key shorter than the text: "TIMBU" walked U,B,M,I,T,U,B.
      {"1234567", "TIMBU",
       std::string{char('1' ^ 'U'), char('2' ^ 'B'), char('3' ^ 'M'), char('4' ^ 'I'),
                   char('5' ^ 'T'), char('6' ^ 'U'), char('7' ^ 'B')}},
      {"", "KEY", ""},
      {"text", "", "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrambleShortString(c.text, c.key), c.expected) << c.text << " / " << c.key;
    EXPECT_EQ(ScrambleShortString(c.expected, c.key), c.text) << c.text << " / " << c.key;
  }
}

TEST(ScrambleShortString, RestoresEveryNonZeroByteAndLongTexts) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += char(b);
  std::string page;
  for (int i = 0; i < 100000; ++i) page += char(1 + (i * 7919) % 255);
  for (const std::string& key : {std::string("KESTRO"), std::string("TIMBU"), std::string("k"), std::string("\x01\xFF\x80", 3)}) {
    const std::string scrambled = ScrambleShortString(page, key);
    ASSERT_EQ(scrambled.size(), page.size());
    EXPECT_NE(scrambled, page);
    EXPECT_EQ(ScrambleShortString(scrambled, key), page) << key;
    EXPECT_EQ(ScrambleShortString(ScrambleShortString(all, key), key), all) << key;
  }
  // The 300th byte is still scrambled: nothing stops at 255.
  const std::string scrambled = ScrambleShortString(std::string(300, 'a'), "B");
  EXPECT_EQ(scrambled[299], char('a' ^ 'B'));
}

TEST(ScrambleShortString, ZeroByteBecomesItsKeyByteForGood) {
  const std::string zero(1, '\0');
  EXPECT_EQ(ScrambleShortString(zero, "K"), "K");
  EXPECT_EQ(ScrambleShortString("K", "K"), "K");
}

TEST(ShortStrings, CharPositions) {
  Cardinal pos = 99;
  EXPECT_TRUE(CharPosS("abcabc", 'c', pos));
  EXPECT_EQ(pos, 3u);
  EXPECT_FALSE(CharPosS("abc", 'z', pos));
  EXPECT_EQ(pos, 0u);
  EXPECT_FALSE(CharPosS("", 'a', pos));
  // A short string sees only its first 255 bytes.
  EXPECT_FALSE(CharPosS(std::string(255, 'a') + "z", 'z', pos));
  EXPECT_TRUE(CharPosL(std::string(1000, 'a') + "zz", 'z', pos));
  EXPECT_EQ(pos, 1001u);
  EXPECT_FALSE(CharPosL("abc", 'z', pos));
  EXPECT_EQ(pos, 0u);
}

TEST(ShortStrings, InsertAndDelete) {
  EXPECT_EQ(CharInsertS("abd", 'c', 3), "abcd");
  EXPECT_EQ(CharInsertS("abc", 'x', 1), "xabc");
  EXPECT_EQ(CharInsertS("abc", 'x', 0), "xabc");
  EXPECT_EQ(CharInsertS("abc", 'x', 4), "abcx");
  EXPECT_EQ(CharInsertS("abc", 'x', 50), "abcx");
  const std::string full(254, 'a');
  const std::string result = CharInsertS(full + "z", 'x', 1);
  EXPECT_EQ(result.size(), 255u);
  EXPECT_EQ(result, "x" + full);  // the last byte dropped
  EXPECT_EQ(CharDeleteS("abcd", 2), "acd");
  EXPECT_EQ(CharDeleteS("abcd", 4), "abc");
  EXPECT_EQ(CharDeleteS("abcd", 0), "abcd");
  EXPECT_EQ(CharDeleteS("abcd", 5), "abcd");
}

TEST(ShortStrings, UpCaseCharUsesTheFixedCodePage) {
  EXPECT_EQ(UpCaseChar('a'), 'A');
  EXPECT_EQ(UpCaseChar('1'), '1');
  EXPECT_EQ(UpCaseChar('\xE9'), '\xC9');  // e acute
  EXPECT_EQ(UpCaseChar('\xFF'), '\x9F');  // y diaeresis
  EXPECT_EQ(UpCaseChar('\xDF'), '\xDF');  // sharp s has no capital
}
