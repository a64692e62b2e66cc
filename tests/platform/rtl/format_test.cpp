/*
 * Checks the text conversions of the sysutils header: Format with its specifiers, index and '*'
 * forms and its errors; integer and float conversions to and from text; picture formatting by
 * FormatFloat; and string helpers. Numeric output follows a TFormatSettings, either passed in or
 * the global FormatSettings. The defaults give '.' decimals, ',' thousands and a "$" currency.
 * Table tests feed one row at a time and compare the exact text.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/rtl/sysutils.h"

namespace {

// One format string, its arguments and the exact expected output.
struct FormatCase {
  const char* fmt;
  std::vector<TVarRec> args;
  const char* expected;
};

// Under the default settings, %n adds thousand separators, and %m adds the currency sign and puts
// a negative amount in parentheses.
class FormatTable : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTable, ProducesExactText) {
  const FormatCase& c = GetParam();
  EXPECT_EQ(Format(c.fmt, c.args), c.expected) << "format: " << c.fmt;
}

INSTANTIATE_TEST_SUITE_P(
    Specifiers, FormatTable,
    ::testing::Values(
        // strings, chars, literals
        FormatCase{"%s has %d", {std::string("Anna"), 3}, "Anna has 3"},
        FormatCase{"[%s]", {'x'}, "[x]"},
        FormatCase{"[%s]", {u"W\u00e9"}, "[W\xe9]"},
        FormatCase{"100%%", {}, "100%"},
        FormatCase{"%d%%", {33}, "33%"},
        FormatCase{"[%6s|%-6s]", {"ab", "cd"}, "[    ab|cd    ]"},
        FormatCase{"[%.2s]", {"abcdef"}, "[ab]"},
        FormatCase{"[%3s]", {"abcdef"}, "[abcdef]"},
        // integers
        FormatCase{"%d", {-42}, "-42"},
        FormatCase{"%5d|%-5d|", {-3, 7}, "   -3|7    |"},
        FormatCase{"%.4d", {-5}, "-0005"},
        FormatCase{"%d", {std::numeric_limits<int32_t>::min()}, "-2147483648"},
        FormatCase{"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
        FormatCase{"%d", {uint32_t{4000000000u}}, "4000000000"},
        FormatCase{"%u", {-1}, "4294967295"},
        FormatCase{"%u", {int64_t{-1}}, "18446744073709551615"},
        // hexadecimal: upper-case digits whatever the letter's case
        FormatCase{"%x", {255}, "FF"},
        FormatCase{"%X", {0xabc}, "ABC"},
        FormatCase{"%x", {-1}, "FFFFFFFF"},
        FormatCase{"%x", {int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
        FormatCase{"%.8x", {0x1F}, "0000001F"},
        FormatCase{"FF: %s [$%x/%d]", {"Oops", 1285, 1285}, "FF: Oops [$505/1285]"},
        // index, star
        FormatCase{"%1:s %0:s %s", {"a", "b", "c"}, "b a b"},
        FormatCase{"%0:s-%0:s", {"x"}, "x-x"},
        FormatCase{"[%*d]", {5, 42}, "[   42]"},
        FormatCase{"[%-*d]", {4, 1}, "[1   ]"},
        FormatCase{"[%.*f]", {3, 1.0}, "[1.000]"},
        // fixed
        FormatCase{"%5.4f", {2.13}, "2.1300"},
        FormatCase{"%5.4f", {21300 / 10000.0}, "2.1300"},
        FormatCase{"%f", {1.0}, "1.00"},
        FormatCase{"%.2f", {0.125}, "0.13"},
        FormatCase{"%.2f", {-0.125}, "-0.13"},
        FormatCase{"%.2f", {2.675}, "2.67"},  // the double is just below 2.675
        FormatCase{"%.2f", {-0.001}, "0.00"},
        FormatCase{"%.0f", {2.5}, "3"},
        FormatCase{"%.3f", {999.9996}, "1000.000"},
        FormatCase{"%8.2f|", {-3.14159}, "   -3.14|"},
        FormatCase{"%f", {1234567.891}, "1234567.89"},
        // number with thousands
        FormatCase{"%n", {1234567.891}, "1,234,567.89"},
        FormatCase{"%.0n", {999.5}, "1,000"},
        FormatCase{"%.1n", {-1234.56}, "-1,234.6"},
        FormatCase{"%n", {12.0}, "12.00"},
        // money
        FormatCase{"%m", {1234.5}, "$1,234.50"},
        FormatCase{"%m", {-1234.5}, "($1,234.50)"},
        FormatCase{"%.0m", {7.0}, "$7"},
        // scientific and general
        FormatCase{"%e", {1234.5}, "1.23450000000000E+003"},
        FormatCase{"%.3e", {-0.000123456}, "-1.23E-004"},
        FormatCase{"%.2e", {9.99}, "1.0E+001"},
        FormatCase{"%e", {0.0}, "0.00000000000000E+000"},
        FormatCase{"%g", {0.1}, "0.1"},
        FormatCase{"%g", {1.0 / 3}, "0.333333333333333"},
        FormatCase{"%g", {1e20}, "1E20"},
        FormatCase{"%g", {1.5e-7}, "1.5E-7"},
        FormatCase{"%.3g", {1234.0}, "1.23E3"},
        FormatCase{"%g", {123456.0}, "123456"},
        FormatCase{"%f|%g", {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()},
                   "INF|NAN"},
        // pointer
        FormatCase{"%p", {static_cast<void*>(nullptr)}, "0000000000000000"},
        FormatCase{"%p", {reinterpret_cast<void*>(uintptr_t{0xBEEF})}, "000000000000BEEF"}));

TEST(Format, RejectsMismatchedArguments) {
  struct Bad {
    const char* fmt;
    std::vector<TVarRec> args;
  };
  // Each row pairs a specifier with a kind of argument it does not take (a bool is no integer, and
  // a '*' width must be an integer) or is malformed: an unknown letter, a trailing '%' or a width
  // with no type.
  const Bad cases[] = {
      {"%d", {"text"}},      {"%d", {1.5}},        {"%f", {3}},          {"%s", {42}},
      {"%x", {2.0}},         {"%p", {5}},          {"%d", {true}},       {"%*d", {"w", 1}},
      {"%k", {1}},           {"abc %", {}},        {"%5", {1}},
  };
  for (const Bad& b : cases) {
    try {
      Format(b.fmt, b.args);
      ADD_FAILURE() << "no error for " << b.fmt;
    } catch (const EConvertError& e) {
      // Every such error gives one message quoting the format.
      EXPECT_EQ(e.Message(), "Format '" + std::string(b.fmt) + "' invalid or incompatible with argument");
    }
  }
}

TEST(Format, MissingArgumentNamesTheFormat) {
  try {
    // One argument for two %s: the message quotes the whole format.
    Format("%s and %s", {"one"});
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "No argument for format '%s and %s'");
  }
  // An explicit index past the last argument also throws.
  EXPECT_THROW(Format("%3:s", {"a"}), EConvertError);
}

TEST(Format, FollowsTheSettingsPassedOrInstalled) {
  TFormatSettings de;
  de.DecimalSeparator = ',';
  de.ThousandSeparator = '.';
  de.CurrencyString = "EUR";
  de.CurrencyFormat = 3;
  de.NegCurrFormat = 8;
  // CurrencyFormat 3 puts the currency after the amount with a space, and NegCurrFormat 8 writes
  // the minus before the amount and the currency after it.
  EXPECT_EQ(Format("%n|%m|%m", {1234567.5, 2.5, -2.5}, de), "1.234.567,50|2,50 EUR|-2,50 EUR");

  // The global settings are copied so they can be restored; calls without settings read them.
  TFormatSettings saved = FormatSettings;
  FormatSettings.DecimalSeparator = ',';
  FormatSettings.ThousandSeparator = '\0';
  // A '\0' thousand separator means none, and 2.25 rounds up to 2,3.
  EXPECT_EQ(Format("%.1f|%n", {2.25, 1234.0}), "2,3|1234,00");
  // FloatToStr reads the global settings as well.
  EXPECT_EQ(FloatToStr(0.5), "0,5");
  FormatSettings = saved;
  EXPECT_EQ(Format("%.1f", {2.25}), "2.3");
}

TEST(IntegerConversions, TextForms) {
  EXPECT_EQ(IntToStr(0), "0");
  EXPECT_EQ(IntToStr(-2147483648LL), "-2147483648");
  EXPECT_EQ(IntToStr(std::numeric_limits<int64_t>::max()), "9223372036854775807");
  // IntToHex pads to the given number of digits but never cuts, so 0x12345 at 2 keeps all five.
  // The width of -1 follows its type: 8 digits as Cardinal, 16 otherwise.
  EXPECT_EQ(IntToHex(255, 4), "00FF");
  EXPECT_EQ(IntToHex(0x12345, 2), "12345");
  EXPECT_EQ(IntToHex(static_cast<Cardinal>(-1), 8), "FFFFFFFF");
  EXPECT_EQ(IntToHex(-1, 1), "FFFFFFFFFFFFFFFF");
}

TEST(IntegerConversions, StrToIntAcceptsAndRejects) {
  struct Good {
    const char* text;
    Integer value;
  };
  // Leading blanks, a sign, and '$' or "0x" hex are accepted. "$FFFFFFFF" wraps to -1 in 32 bits,
  // while "$100000000" and decimal text past the Integer range are refused.
  const Good good[] = {{"0", 0},          {"42", 42},     {"-17", -17},         {"+5", 5},
                       {"  12", 12},      {"$FF", 255},   {"0x1f", 31},         {"-$10", -16},
                       {"2147483647", 2147483647},        {"-2147483648", -2147483647 - 1},
                       {"$FFFFFFFF", -1}};
  for (const Good& g : good) EXPECT_EQ(StrToInt(g.text), g.value) << g.text;

  const char* bad[] = {"", " ", "abc", "12 ", "1.5", "2147483648", "-2147483649", "$", "0x", "$100000000", "--1", "1e3"};
  for (const char* b : bad) {
    try {
      StrToInt(b);
      ADD_FAILURE() << "accepted '" << b << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(b) + "' is not a valid integer value");
    }
    // StrToIntDef returns the default for each text that StrToInt rejects.
    EXPECT_EQ(StrToIntDef(b, -99), -99) << b;
  }
  // StrToInt64 takes the full 64-bit range; one past the maximum fails.
  EXPECT_EQ(StrToInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_EQ(StrToInt64Def("x", 7), 7);
}

TEST(FloatConversions, FloatToStrUsesFifteenDigitsAndShortestForm) {
  struct Case {
    double value;
    const char* text;
  };
  // FloatToStr keeps 15 significant digits, so 2/3 rounds to ...667. It switches to an exponent
  // with no '+' or padding from 1E15 up and below 1E-4: 0.0001 stays plain, 0.00001 becomes 1E-5.
  const Case cases[] = {
      {0.0, "0"},         {1.0, "1"},           {-2.5, "-2.5"},       {0.1, "0.1"},
      {100.0, "100"},     {1e15, "1E15"},       {999999999999999.0, "999999999999999"},
      {0.0001, "0.0001"}, {0.00001, "1E-5"},    {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},           {-1.5e-300, "-1.5E-300"},
      {123.456, "123.456"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatToStr(c.value), c.text);
}

TEST(FloatConversions, StrToFloatAcceptsAndRejects) {
  EXPECT_DOUBLE_EQ(StrToFloat("3.25"), 3.25);
  // Blanks on both sides are allowed, as are a leading or trailing decimal point.
  EXPECT_DOUBLE_EQ(StrToFloat("  -1.5E3 "), -1500.0);
  EXPECT_DOUBLE_EQ(StrToFloat(".5"), 0.5);
  EXPECT_DOUBLE_EQ(StrToFloat("7."), 7.0);
  EXPECT_DOUBLE_EQ(StrToFloat("1e-2"), 0.01);
  TFormatSettings de;
  de.DecimalSeparator = ',';
  // The decimal separator comes from the settings, so with ',' the '.' form is rejected.
  EXPECT_DOUBLE_EQ(StrToFloat("2,75", de), 2.75);
  EXPECT_THROW(StrToFloat("2.75", de), EConvertError);

  // Thousand separators, doubled signs, incomplete exponents, INF, NAN and hex are all rejected.
  const char* bad[] = {"", "abc", "1,000", "1.2.3", "e5", "1e", "--1", "INF", "NAN", "0x10"};
  for (const char* b : bad) {
    try {
      StrToFloat(b);
      ADD_FAILURE() << "accepted '" << b << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(b) + "' is not a valid floating point value");
    }
  }
  EXPECT_DOUBLE_EQ(StrToFloatDef("x", 1.25), 1.25);
}

struct PictureCase {
  const char* picture;
  double value;
  const char* expected;
};

class FormatFloatTable : public ::testing::TestWithParam<PictureCase> {};

TEST_P(FormatFloatTable, ProducesExactText) {
  const PictureCase& c = GetParam();
  EXPECT_EQ(FormatFloat(c.picture, c.value), c.expected) << c.picture << " of " << c.value;
}

// In a picture, '0' forces a digit and '#' shows one only if significant. ',' groups thousands,
// and "E+" or "E-" sets exponent form with the sign always shown or only when negative. ';'
// separates positive, negative and zero sections; the zero section applies when the value rounds
// to zero, and an empty section falls back to the first. Quoted text is copied, and an empty
// picture prints like FloatToStr.
INSTANTIATE_TEST_SUITE_P(
    Pictures, FormatFloatTable,
    ::testing::Values(PictureCase{"0", 1234.567, "1235"}, PictureCase{"0.00", 1234.567, "1234.57"},
                      PictureCase{"#.##", 1234.5, "1234.5"}, PictureCase{"#.##", 0.5, ".5"},
                      PictureCase{"0.##", 1.0, "1"}, PictureCase{"#,##0.00", 1234567.891, "1,234,567.89"},
                      PictureCase{"#,##0", 0.0, "0"}, PictureCase{"000", 7.0, "007"},
                      PictureCase{"0.00", -0.004, "0.00"}, PictureCase{"0.00", -1.5, "-1.50"},
                      PictureCase{"0.000E+00", 12345.0, "1.235E+04"},
                      PictureCase{"0.0E-0", 0.00012, "1.2E-4"}, PictureCase{"0.0E-0", 1200.0, "1.2E3"},
                      PictureCase{"#,##0.00;(#,##0.00)", -1234.5, "(1,234.50)"},
                      PictureCase{"#,##0.00;(#,##0.00)", 1234.5, "1,234.50"},
                      PictureCase{"0.0;-0.0;'zero'", 0.0, "zero"},
                      PictureCase{"0.0;-0.0;'zero'", 0.01, "zero"},  // rounds to zero
                      PictureCase{"0.0;;'none'", -2.0, "-2.0"},     // empty section -> first
                      PictureCase{"'Total: '0.0\" kg\"", 3.14, "Total: 3.1 kg"},
                      PictureCase{"000-000", 1234.0, "001-234"}, PictureCase{"", 2.5, "2.5"}));

TEST(Strings, TrimCaseCompareQuote) {
  // Trim removes tabs, CR and LF as well as spaces.
  EXPECT_EQ(Trim(" \t ab c\r\n"), "ab c");
  EXPECT_EQ(TrimLeft("  x  "), "x  ");
  EXPECT_EQ(TrimRight("  x  "), "  x");
  EXPECT_EQ(Trim("   "), "");
  // Case changes touch only ASCII letters; other bytes pass through unchanged.
  EXPECT_EQ(UpperCase("abc\xe9z"), "ABC\xe9Z");  // ASCII only
  EXPECT_EQ(LowerCase("ABC\xc9Z"), "abc\xc9z");
  // CompareStr compares bytes, so upper case sorts first and a longer string sorts after its
  // prefix.
  EXPECT_LT(CompareStr("ABC", "abc"), 0);
  EXPECT_GT(CompareStr("abcd", "abc"), 0);
  EXPECT_EQ(CompareText("ABC", "abc"), 0);
  EXPECT_LT(CompareText("a", "B"), 0);
  EXPECT_NE(CompareText("\xe9", "\xc9"), 0);  // no folding beyond ASCII
  EXPECT_TRUE(SameText("Data", "DATA"));
  // QuotedStr doubles each inner quote and wraps the text in quotes.
  EXPECT_EQ(QuotedStr("it's"), "'it''s'");
  EXPECT_EQ(QuotedStr(""), "''");
}

TEST(Strings, StringReplaceFlags) {
  // Without flags, only the first match is replaced.
  EXPECT_EQ(StringReplace("a-b-c", "-", "+"), "a+b-c");
  EXPECT_EQ(StringReplace("a-b-c", "-", "+", rfReplaceAll), "a+b+c");
  // With rfIgnoreCase both spellings match here, though CompareText above treats the same two
  // bytes as different.
  EXPECT_EQ(StringReplace("Caf\xc9 caf\xe9", "caf\xe9", "x", rfReplaceAll | rfIgnoreCase), "x x");
  // Matches are taken left to right without overlap: "aa" is replaced, and the remaining "a" is
  // too short to match.
  EXPECT_EQ(StringReplace("aaa", "aa", "b", rfReplaceAll), "ba");
  // An empty pattern replaces nothing.
  EXPECT_EQ(StringReplace("abc", "", "x", rfReplaceAll), "abc");
}

}  // namespace
