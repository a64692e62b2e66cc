/*
 * Checks the controls' text helpers: number-to-text conversions that pad to a fixed width, edits
 * by position that clip indices past the end instead of failing, trims, text-to-integer parsing
 * that reports where it failed, case mapping and the letter set for high byte values, and lookups
 * in the library string table. Each test stands alone, and the table-driven ones print the input
 * when a case fails.
 */
#include "controls/ovcstr.h"

#include <gtest/gtest.h>

#include "controls/ovcdata.h"
#include "controls/ovcstrres.h"

TEST(OvcNumberTexts, FixedWidthDigits) {
  // BinaryText always gives 32 digits, so 5 is "101" after 29 zeros.
  EXPECT_EQ(BinaryText(5), std::string(29, '0') + "101");
  EXPECT_EQ(BinaryText(0x80000000u), "1" + std::string(31, '0'));
  // Long hex always has eight digits and word hex four, padded with zeros, as 0x1 becoming "0001"
  // shows.
  EXPECT_EQ(HexLongText(0x1A2B3C4Du), "1A2B3C4D");
  EXPECT_EQ(HexLongText(0xFFFFFFFFu), "FFFFFFFF");
  EXPECT_EQ(HexWordText(0xBEEF), "BEEF");
  EXPECT_EQ(HexWordText(0x1), "0001");
  // Octal output is twelve digits wide. Thirty-two one bits need eleven octal digits and the top
  // one holds only two bits, so all ones reads 0 then 3 then ten 7s.
  EXPECT_EQ(OctalText(8), "000000000010");
  EXPECT_EQ(OctalText(0xFFFFFFFFu), "037777777777");
}

TEST(OvcTextEdits, PositionsAndBounds) {
  // pos starts at 77, so reading 2 afterwards shows FindChar wrote the zero-based index of the
  // first 'c'.
  Cardinal pos = 77;
  EXPECT_TRUE(FindChar("abcabc", 'c', pos));
  EXPECT_EQ(pos, 2u);
  EXPECT_FALSE(FindChar("", 'c', pos));
  EXPECT_FALSE(FindChar("abc", 'z', pos));
  // Only the first match counts: "world" at index 6, not the later one.
  EXPECT_TRUE(FindText("hello world world", "world", pos));
  EXPECT_EQ(pos, 6u);
  // An empty pattern, an empty text, or a pattern longer than the text all report no match.
  EXPECT_FALSE(FindText("abc", "", pos));
  EXPECT_FALSE(FindText("", "a", pos));
  EXPECT_FALSE(FindText("ab", "abc", pos));

  // Index 4 on a four-character text is past the end, so nothing is deleted and the text comes
  // back whole.
  EXPECT_EQ(DeleteCharAt("abcd", 1), "acd");
  EXPECT_EQ(DeleteCharAt("abcd", 4), "abcd");
  // An insert past the end appends rather than failing: 99 on "ab" gives "abc".
  EXPECT_EQ(InsertCharAt("abd", 'c', 2), "abcd");
  EXPECT_EQ(InsertCharAt("ab", 'c', 99), "abc");
  // The count is clipped to the text's end: from 4, deleting 10 leaves "abcd". A start beyond the
  // end leaves the text unchanged.
  EXPECT_EQ(DeleteTextAt("abcdef", 1, 2), "adef");
  EXPECT_EQ(DeleteTextAt("abcdef", 4, 10), "abcd");
  EXPECT_EQ(DeleteTextAt("abc", 5, 1), "abc");
  EXPECT_EQ(InsertTextAt("ad", "bc", 1), "abcd");
  EXPECT_EQ(InsertTextAt("ab", "cd", 7), "abcd");
  // CopySubText clips the same way, and a start equal to the length yields an empty string.
  EXPECT_EQ(CopySubText("abcdef", 2, 3), "cde");
  EXPECT_EQ(CopySubText("abcdef", 4, 10), "ef");
  EXPECT_EQ(CopySubText("abc", 3, 1), "");
  // Results grow as needed: a long insert into a long text is whole.
  const std::string big(5000, 'x');
  // 5000 + 5000 characters, with nothing cut off.
  EXPECT_EQ(InsertTextAt(big, big, 2500).size(), 10000u);
}

TEST(OvcTextTrims, Table) {
  struct Case {
    std::string (*fn)(std::string_view);
    std::string in, out;
  };
  const Case cases[] = {
      {TrimBlanks, "  a b  ", "a b"},
      {TrimBlanks, "   ", ""},
      {TrimBlanks, "\tx ", "\tx"},
      {TrimTrailingControls, "abc \r\n\t\x01", "abc"},
      {TrimTrailingControls, " abc", " abc"},
      {TrimTrailingZeros, " 12.500 ", "12.500"},  // a trailing blank stops the zeros
      {TrimTrailingZeros, "12.500", "12.5"},
      {TrimTrailingZeros, "  12.000", "12"},
      {TrimTrailingZeros, "100", "1"},
      {TrimExponentZeros, "1.2300E+005", "1.23E+5"},
      {TrimExponentZeros, "1.000E-010", "1E-10"},
      {TrimExponentZeros, "2.5E+000", "2.5"},
      {TrimExponentZeros, "12.50", "12.50"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << "[" << c.in << "]";
}

TEST(OvcTextToLong, Table) {
  struct Case {
    std::string text;
    bool ok;
    Integer value;  // or the error position
  };
  // Hex is taken after "0x" or "$". Blanks and CR LF around the number are allowed. On failure,
  // value holds the index of the bad character: 2 for 'a' in "12a", 1 for the end of "-", 9 for
  // the digit that overflows "2147483648", 1 for the inner blank of "1 2". "$FFFFFFFF" wraps to -1
  // as a 32-bit value.
  const Case cases[] = {
      {"0x1F", true, 31},        {"$1F", true, 31},          {"  -42 \r\n", true, -42},
      {"12a", false, 2},         {"", false, 0},             {"-", false, 1},
      {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 9},  {"$FFFFFFFF", true, -1},    {"0x1G", false, 3},
      {"+7", true, 7},           {"1 2", false, 1},
  };
  for (const Case& c : cases) {
    // Both are seeded with 99, so each check shows which output the call actually wrote.
    Integer value = 99, pos = 99;
    EXPECT_EQ(TextToLong(c.text, value, pos), c.ok) << c.text;
    // Success is judged by the value and failure by the position.
    EXPECT_EQ(c.ok ? value : pos, c.value) << c.text;
  }
  Integer value, pos;
  // A 256-character input fails with position -1 rather than the index of a character.
  EXPECT_FALSE(TextToLong(std::string(256, '1'), value, pos));
  EXPECT_EQ(pos, -1);
}

TEST(OvcCharacters, CaseAndLetters) {
  EXPECT_EQ(UpperChar('a'), 'A');
  // Case mapping covers high bytes too: 0xE0 maps up to 0xC0, and 0xC9 maps down to 0xE9.
  EXPECT_EQ(UpperChar('\xE0'), '\xC0');
  EXPECT_EQ(LowerChar('\xC9'), '\xE9');
  EXPECT_EQ(LowerChar('1'), '1');
  // Besides letters, the set holds blank, comma, hyphen and period, plus the high values listed
  // here.
  for (int c : {int(' '), int(','), int('-'), int('.'), int('A'), int('z'), 0xC0, 0xE9, 0x8A})
    EXPECT_TRUE(AlphaCharSet.test(c)) << int(c);
  // Digits, '!' and these high values are left out of the set.
  for (int c : {int('0'), int('9'), int('!'), 0xD7, 0xF7, 0xA0, 0x80})
    EXPECT_FALSE(AlphaCharSet.test(c)) << int(c);
}

TEST(OvcStringTable, Lookup) {
  EXPECT_EQ(GetLibraryString(30275), "Default");
  EXPECT_EQ(GetLibraryString(30170), "Command table not found or command table index out of range");
  // An unknown id gives "Unknown" from GetLibraryString, but an empty string from
  // FindLibraryString.
  EXPECT_EQ(GetLibraryString(1), "Unknown");
  EXPECT_EQ(FindLibraryString(1), "");
  EXPECT_EQ(GetLibraryString(30500), "Black");
  EXPECT_EQ(GetLibraryString(30521), "Cream");
  // Command names are found by offset from scCommandNameBase, and data type names from
  // scDataTypeNameBase.
  EXPECT_EQ(GetLibraryString(scCommandNameBase), "ccNone");
  EXPECT_EQ(GetLibraryString(scCommandNameBase + 75), "ccWordRight");
  EXPECT_EQ(GetLibraryString(scCommandNameBase + 7), "ccCtrlChar");
  EXPECT_EQ(GetLibraryString(scDataTypeNameBase + 15), "Time");
  // Four consecutive ids each hold a single letter, joined here into "YNTF".
  EXPECT_EQ(GetLibraryString(30368) + GetLibraryString(30369) + GetLibraryString(30370) +
                GetLibraryString(30371),
            "YNTF");
}
