#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/codepage.h"

namespace {

std::string AllBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(CodePage, EveryByteSurvivesUtf8AndUtf16RoundTrips) {
  const std::string all = AllBytes();
  EXPECT_EQ(Utf8ToAnsi(AnsiToUtf8(all)), all);
  EXPECT_EQ(WideToAnsi(AnsiToWide(all)), all);
  EXPECT_EQ(Utf8ToWide(AnsiToUtf8(all)), AnsiToWide(all));
  EXPECT_EQ(WideToUtf8(AnsiToWide(all)), AnsiToUtf8(all));
}

TEST(CodePage, HighBytesMapToTheirCodePoints) {
  struct Case {
    unsigned char byte;
    char16_t wide;
    const char* utf8;
  };
  const Case cases[] = {
      {0x80, u'\u20AC', "\xE2\x82\xAC"},  // euro sign
      {0x81, u'\u0081', "\xC2\x81"},      // undefined bytes keep their value
      {0x8D, u'\u008D', "\xC2\x8D"},
      {0x8F, u'\u008F', "\xC2\x8F"},
      {0x90, u'\u0090', "\xC2\x90"},
      {0x9D, u'\u009D', "\xC2\x9D"},
      {0x83, u'\u0192', "\xC6\x92"},      // f with hook
      {0x8A, u'\u0160', "\xC5\xA0"},      // S caron
      {0x92, u'\u2019', "\xE2\x80\x99"},  // right single quote
      {0x99, u'\u2122', "\xE2\x84\xA2"},  // trade mark
      {0x9F, u'\u0178', "\xC5\xB8"},      // Y diaeresis
      {0xA0, u'\u00A0', "\xC2\xA0"},
      {0xE9, u'\u00E9', "\xC3\xA9"},
      {0xFF, u'\u00FF', "\xC3\xBF"},
  };
  for (const Case& c : cases) {
    std::string ansi(1, static_cast<char>(c.byte));
    EXPECT_EQ(AnsiCharToWide(ansi[0]), c.wide) << int(c.byte);
    EXPECT_EQ(AnsiToUtf8(ansi), c.utf8) << int(c.byte);
    EXPECT_EQ(Utf8ToAnsi(c.utf8), ansi) << int(c.byte);
    EXPECT_EQ(WideCharToAnsi(c.wide), ansi[0]) << int(c.byte);
  }
}

TEST(CodePage, UnmappableAndMalformedInputBecomesQuestionMarks) {
  struct Case {
    const char* utf8;
    const char* ansi;
  };
  const Case cases[] = {
      {"A\xCE\xB1Z", "A?Z"},                // Greek alpha: not in the page
      {"\xE2\x82\xAC", "\x80"},             // euro is
      {"\xF0\x9F\x98\x80!", "?!"},          // emoji: one character, one '?'
      {"a\x80" "b", "a?b"},                 // stray continuation byte
      {"\xC3", "?"},                        // truncated sequence
      {"\xC0\xAF", "??"},                   // overlong '/'
      {"\xED\xA0\x80", "???"},              // encoded surrogate
      {"\xC2\x80", "?"},                    // U+0080 is no Windows-1252 character
      {"x\xFFy", "x?y"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToAnsi(c.utf8), c.ansi) << c.utf8;

  EXPECT_EQ(WideToAnsi(u"a\u03B1\U0001F600b"), "a??b");
  EXPECT_EQ(WideToAnsi(std::u16string(1, char16_t(0xD800)) + u"x"), "?x");  // lone surrogate
  EXPECT_EQ(WideToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToWide("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(WideToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(CodePage, OemConversionUsesTheWesternOemPage) {
  struct Case {
    unsigned ansi, oem;
  } cases[] = {
      {0xE9, 0x82},  // e acute
      {0xFC, 0x81},  // u diaeresis
      {0xC4, 0x8E},  // A diaeresis
      {0xDF, 0xE1},  // sharp s
      {0xA3, 0x9C},  // pound sign
      {0xF8, 0x9B},  // o stroke
      {0xA0, 0xFF},  // no-break space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiToOem(std::string(1, char(c.ansi))), std::string(1, char(c.oem))) << std::hex << c.ansi;
    EXPECT_EQ(OemToAnsi(std::string(1, char(c.oem))), std::string(1, char(c.ansi))) << std::hex << c.oem;
  }
  // Plain text, controls and the zero byte stay as they are.
  const std::string plain("Az09 ~\t\r\n\0x", 12);
  EXPECT_EQ(AnsiToOem(plain), plain);
  EXPECT_EQ(OemToAnsi(plain), plain);
  // What the other page lacks: the euro and curly quotes have no OEM byte,
  // box drawing and dotless i have no ANSI one.
  EXPECT_EQ(AnsiToOem("\x80\x93x"), "??x");
  EXPECT_EQ(OemToAnsi("\xC9\xD5x"), "??x");
  // Every Latin-1 character of the ANSI page comes back from the OEM one.
  for (unsigned b = 0xA0; b <= 0xFF; ++b) {
    const std::string one(1, char(b));
    EXPECT_NE(AnsiToOem(one), "?") << std::hex << b;
    EXPECT_EQ(OemToAnsi(AnsiToOem(one)), one) << std::hex << b;
  }
}

TEST(CodePage, CaseTablesCoverTheHighHalf) {
  EXPECT_EQ(AnsiUpperCase("abc\xe0\xe9\xfe\x9a\x9c\x9e\xff"), "ABC\xc0\xc9\xde\x8a\x8c\x8e\x9f");
  EXPECT_EQ(AnsiLowerCase("ABC\xc0\xc9\xde\x8a\x8c\x8e\x9f"), "abc\xe0\xe9\xfe\x9a\x9c\x9e\xff");
  // No upper-case form in the page: sharp s, micro, ordinals, f with hook.
  EXPECT_EQ(AnsiUpperCase("\xdf\xb5\xaa\xba\x83"), "\xdf\xb5\xaa\xba\x83");
  // Multiplication and division signs are not letters.
  EXPECT_EQ(AnsiUpperCase("\xf7"), "\xf7");
  EXPECT_EQ(AnsiLowerCase("\xd7"), "\xd7");

  int letters = 0;
  int upper = 0;
  int lower = 0;
  for (int b = 0; b < 256; ++b) {
    char c = static_cast<char>(b);
    letters += IsCharAlpha(c);
    upper += IsCharUpper(c);
    lower += IsCharLower(c);
    EXPECT_FALSE(IsCharUpper(c) && IsCharLower(c)) << b;
    EXPECT_EQ(IsCharAlpha(c), IsCharUpper(c) || IsCharLower(c)) << b;
    if (IsCharUpper(c)) {
      EXPECT_EQ(AnsiUpCaseChar(AnsiLowCaseChar(c)), c) << b;
      EXPECT_TRUE(IsCharLower(AnsiLowCaseChar(c))) << b;
    }
    if (!IsCharAlpha(c)) {
      EXPECT_EQ(AnsiUpCaseChar(c), c) << b;
      EXPECT_EQ(AnsiLowCaseChar(c), c) << b;
    }
  }
  // 52 ASCII letters, 62 in 0xC0-0xFF, and 0x83 8A 8C 8E 9A 9C 9E 9F AA B5 BA.
  EXPECT_EQ(letters, 52 + 62 + 11);
  EXPECT_EQ(upper, 26 + 30 + 4);
  EXPECT_EQ(lower, letters - upper);
  EXPECT_TRUE(IsCharAlphaNumeric('7'));
  EXPECT_TRUE(IsCharAlphaNumeric('\xe9'));
  EXPECT_FALSE(IsCharAlphaNumeric('_'));
  EXPECT_FALSE(IsCharAlpha('\xd7'));
  EXPECT_FALSE(IsCharAlpha('\x80'));
}

TEST(CodePage, WideCaseFoldingFollowsThePage) {
  EXPECT_EQ(WideUpperCase(u"\u00e9\u0161\u00ff\u03b1x"), u"\u00c9\u0160\u0178\u03b1X");
  EXPECT_EQ(WideLowerCase(u"\u00c9\u0152Y"), u"\u00e9\u0153y");
}

// Each row: a < b in the stated compare.
struct OrderCase {
  const char* a;
  const char* b;
};

TEST(Collation, CaseInsensitiveOrderOfTrickyPairs) {
  const OrderCase less[] = {
      {"", "a"},
      {"a", "ab"},
      {"apple", "Banana"},          // case does not decide the letter order
      {"resume", "r\xe9sum\xe9"},   // accents only break ties ...
      {"r\xe9sum\xe9", "resumes"},  // ... so the accented word stays among its base letters
      {"\xc4rger", "Arm"},          // A diaeresis sorts with A, not after Z
      {"cote", "c\xf4te"},
      {"c\xf4te", "coter"},
      {"\xe9t\xe9", "f"},
      {"zz", "\xfe"},               // thorn after z
      {"\xfe", "\xb5"},             // micro sign last
      {"\x01", " "},                // controls before blanks
      {" ", "!"},
      {"~", "0"},                   // symbols before digits
      {"\x80", "0"},                // euro is a symbol
      {"9", "a"},                   // digits before letters
      {"10", "9"},                  // digit by digit
      {"s", "\x9a"},                // s < s caron
      {"\x9a", "\xdf"},             // s caron < sharp s
      {"o", "\xf8"},                // o < o slash
      {"\xf8", "\x9c"},             // o slash < oe
      {"a", "\xe6"},                // a < ae ligature
      {"\xe6", "b"},
      {"y", "\xfd"},
      {"\xfd", "\xff"},
      {"\xd0", "e"},                // eth with d
      {"\x83", "g"},                // f with hook with f
  };
  for (const OrderCase& c : less) {
    EXPECT_EQ(AnsiCompareText(c.a, c.b), -1) << c.a << " < " << c.b;
    EXPECT_EQ(AnsiCompareText(c.b, c.a), 1) << c.b << " > " << c.a;
    EXPECT_EQ(WideCompareText(AnsiToWide(c.a), AnsiToWide(c.b)), -1) << c.a << " < " << c.b;
  }
}

TEST(Collation, CaseInsensitiveEqualityIsFoldedEquality) {
  const OrderCase equal[] = {
      {"ABC", "abc"}, {"\xc9" "COLE", "\xe9" "cole"}, {"\x8a", "\x9a"}, {"\x9f", "\xff"},
      {"\xc6", "\xe6"}, {"\xde", "\xfe"}, {"", ""},
  };
  for (const OrderCase& c : equal) {
    EXPECT_EQ(AnsiCompareText(c.a, c.b), 0) << c.a;
    EXPECT_TRUE(AnsiSameText(c.a, c.b));
    EXPECT_EQ(WideCompareText(AnsiToWide(c.a), AnsiToWide(c.b)), 0);
  }
  // Exhaustively over single bytes and over pairs.
  for (int x = 0; x < 256; ++x) {
    for (int y = 0; y < 256; ++y) {
      std::string a(1, static_cast<char>(x));
      std::string b(1, static_cast<char>(y));
      bool folded = AnsiUpperCase(a) == AnsiUpperCase(b);
      ASSERT_EQ(AnsiCompareText(a, b) == 0, folded) << x << " vs " << y;
      ASSERT_EQ(AnsiCompareStr(a, b) == 0, x == y) << x << " vs " << y;
      ASSERT_EQ(AnsiCompareText(a, b), -AnsiCompareText(b, a));
    }
  }
}

TEST(Collation, CaseSensitiveOrdersLowerBeforeUpperOnlyAsLastResort) {
  const OrderCase less[] = {
      {"a", "A"},
      {"abc", "abC"},
      {"Ab", "ab1"},              // letters first, case last
      {"\xe9", "\xc9"},
      {"e", "\xc9"},              // accent before case
      {"Resume", "r\xe9sum\xe9"},
      {"\xff", "\x9f"},
  };
  for (const OrderCase& c : less) {
    EXPECT_EQ(AnsiCompareStr(c.a, c.b), -1) << c.a << " < " << c.b;
    EXPECT_EQ(AnsiCompareStr(c.b, c.a), 1);
    EXPECT_EQ(WideCompareStr(AnsiToWide(c.a), AnsiToWide(c.b)), -1) << c.a << " < " << c.b;
  }
}

TEST(Collation, IsATotalOrderOnASampleOfWords) {
  std::vector<std::string> words = {"zebra", "Zebra", "\xe9" "clair", "eclair", "Eclair", "\xc9" "CLAIR",
                                    "ecl", "10", "9", "-x", "x-", "\xc6sop", "aesop", "Aaron", "\xc5" "ngstr\xf6m",
                                    "\xfe" "orn", "\xb5", "", " ", "\x80", "caf\xe9", "cafe", "Caf\xc9"};
  std::sort(words.begin(), words.end(),
            [](const std::string& a, const std::string& b) { return AnsiCompareStr(a, b) < 0; });
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    EXPECT_LT(AnsiCompareStr(words[i], words[i + 1]), 0) << words[i] << " / " << words[i + 1];
    for (size_t j = i + 1; j < words.size(); ++j) {
      EXPECT_LE(AnsiCompareText(words[i], words[j]), 0) << words[i] << " / " << words[j];
    }
  }
  // The head of the order, spelled out. The ligature sorts as a variant of "a",
  // so "\xc6sop" (a-s-o-p) comes after "\xc5ngstr\xf6m" (a-n-g-...).
  const std::vector<std::string> head = {"", " ", "-x", "\x80", "10", "9", "Aaron", "aesop",
                                         "\xc5" "ngstr\xf6m", "\xc6sop", "cafe", "caf\xe9", "Caf\xc9"};
  EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + static_cast<long>(head.size())), head);
}

TEST(Collation, ZeroTerminatedAndLimitedForms) {
  EXPECT_EQ(AnsiStrIComp("Hello", "HELLO"), 0);
  EXPECT_EQ(AnsiStrIComp(nullptr, ""), 0);
  EXPECT_EQ(AnsiStrIComp(nullptr, "a"), -1);
  EXPECT_EQ(AnsiStrComp("a", "A"), -1);
  EXPECT_EQ(AnsiStrLIComp("abcX", "ABCy", 3), 0);
  EXPECT_EQ(AnsiStrLIComp("abcX", "ABCy", 4), -1);
  EXPECT_EQ(AnsiStrLComp("abc", "abd", 2), 0);
  // Embedded zero bytes count in the string_view forms.
  EXPECT_EQ(AnsiCompareText(std::string("a\0b", 3), std::string("a\0c", 3)), -1);
}

TEST(Collation, WideCharactersOutsideThePageSortLastByValue) {
  EXPECT_EQ(WideCompareText(u"z", u"\u03b1"), -1);
  EXPECT_EQ(WideCompareText(u"\u03b1", u"\u03b2"), -1);
  EXPECT_EQ(WideCompareText(u"\u0391", u"\u03b1"), -1);  // no folding outside the page
  EXPECT_EQ(WideCompareText(u"\u20ac", u"0"), -1);       // the euro keeps its page weight
  EXPECT_TRUE(WideSameText(u"\u0152uvre", u"\u0153UVRE"));
}

}  // namespace
