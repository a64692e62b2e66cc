/*
 * Tests ConvertFieldValue, which turns one field value into another field type inside a
 * destination buffer of a given length and returns 0 or kBad. The helpers build source fields in
 * their stored layouts: length-prefixed text, zero-filled text or raw host bytes. They read
 * results back the same way. One test checks the allowed type pairs with null buffers. The others
 * check exact output bytes for booleans, integers, floats, currency, dates and text, and that a
 * refused conversion writes nothing.
 */
#include "db/storage/ffconvff.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "db/storage/fflldict.h"
#include "platform/rtl/sysutils.h"

namespace {

// The one code every refused conversion returns in these tests.
constexpr Integer kBad = DBIERR_INVALIDFLDXFORM;

// The size goes into the first byte and the characters follow, so s must fit in len - 1 bytes and
// be at most 255 long; ShortStr("255", 10) gives {3, '2', '5', '5', 0, 0, 0, 0, 0, 0}.
std::vector<Byte> ShortStr(const std::string& s, Integer len) {
  std::vector<Byte> b(size_t(len), 0);
  b[0] = Byte(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
// The text is zero-terminated only while it is shorter than len; the rest of the field is zero.
std::vector<Byte> NullStr(const std::string& s, Integer len) {
  std::vector<Byte> b(size_t(len), 0);
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}
template <typename T>
std::vector<Byte> Val(T v) {
  std::vector<Byte> b(sizeof v);
  std::memcpy(b.data(), &v, sizeof v);
  return b;
}
template <typename T>
T As(const std::vector<Byte>& b) {
  T v;
  std::memcpy(&v, b.data(), sizeof v);
  return v;
}

struct Conv {
  Integer rc;
  std::vector<Byte> out;
};
// The destination starts as dlen bytes of 0xEE, so a test can see which bytes the conversion
// wrote. The source length passed is the whole vector size.
Conv Convert(const std::vector<Byte>& src, TffFieldType st, TffFieldType dt, Integer dlen) {
  Conv c{0, std::vector<Byte>(size_t(dlen), 0xEE)};
  c.rc = ConvertFieldValue(src.data(), c.out.data(), st, dt, dlen, Integer(src.size()));
  return c;
}

// The allowance of every listed pair, as the table gives it (checked without
// values, the way a field map is validated).
TEST(FieldConversion, AllowedPairsTable) {
  const std::vector<TffFieldType> text = {fftShortString, fftShortAnsiStr, fftNullString, fftNullAnsiStr,
                                          fftWideString};
  const std::vector<TffFieldType> floats = {fftSingle, fftDouble, fftExtended, fftComp, fftCurrency};
  std::vector<TffFieldType> blobs;
  // Every type value from fftBLOB to fftBLOBFile inclusive, in enum order.
  for (int t = fftBLOB; t <= fftBLOBFile; ++t) blobs.push_back(TffFieldType(t));
  // Takes a by value so each join returns a fresh list and leaves its inputs untouched.
  auto join = [](std::vector<TffFieldType> a, const std::vector<TffFieldType>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A source and every destination it may go to; sources with no row are not checked.
  struct Row { TffFieldType src; std::vector<TffFieldType> dests; };
  const std::vector<Row> rows = {
      {fftBoolean, join({fftBoolean, fftChar, fftWideChar, fftByte, fftInt8, fftWord16, fftInt16, fftWord32, fftInt32}, text)},
      {fftChar, join(join({fftChar, fftWideChar}, text), blobs)},
      {fftWideChar, join(join({fftWideChar, fftChar}, text), blobs)},
      {fftByte, join(join({fftByte, fftWord16, fftInt16, fftWord32, fftAutoInc, fftInt32}, floats), text)},
      {fftWord16, join(join({fftWord16, fftWord32, fftAutoInc, fftInt32}, floats), text)},
      {fftWord32, join(join({fftWord32, fftAutoInc}, floats), text)},
      {fftAutoInc, join(join({fftWord32, fftAutoInc}, floats), text)},
      {fftInt8, join(join({fftWord32, fftAutoInc, fftInt8, fftInt16, fftInt32}, floats), text)},
      {fftInt16, join(join({fftWord32, fftAutoInc, fftInt16, fftInt32}, floats), text)},
      {fftInt32, join(join({fftWord32, fftAutoInc, fftInt32}, floats), text)},
      {fftSingle, {fftSingle, fftDouble, fftExtended, fftCurrency}},
      {fftDouble, {fftDouble, fftExtended, fftCurrency}},
      {fftExtended, {fftExtended, fftCurrency}},
      {fftComp, {fftComp}},
      {fftCurrency, {fftSingle, fftDouble, fftExtended, fftCurrency}},
      {fftStDate, {fftStDate, fftDateTime}},
      {fftStTime, {fftStTime, fftDateTime}},
      {fftDateTime, {fftStDate, fftStTime, fftDateTime}},
      {fftBLOB, blobs},
      {fftBLOBFile, blobs},
      {fftByteArray, join({fftByteArray}, blobs)},
      {fftShortString, join(join(join({fftChar, fftWideChar, fftByte, fftWord16, fftWord32, fftAutoInc, fftInt16,
                                       fftInt32}, floats), text), blobs)},
      {fftNullAnsiStr, join(join(join({fftChar, fftWideChar, fftByte, fftWord16, fftWord32, fftAutoInc, fftInt16,
                                       fftInt32}, floats), text), blobs)},
      {fftWideString, join(join({fftChar, fftWideChar}, text), blobs)},
  };
  for (const auto& row : rows) {
    // Each destination up to fftWideString must be allowed exactly when listed. With null buffers,
    // the allowance must be decided before any value is read.
    for (int d = 0; d <= fftWideString; ++d) {
      const bool listed = std::find(row.dests.begin(), row.dests.end(), TffFieldType(d)) != row.dests.end();
      EXPECT_EQ(ConvertFieldValue(nullptr, nullptr, row.src, TffFieldType(d), 10, 10), listed ? 0 : kBad)
          << ffFieldTypeName(row.src) << " -> " << d;
    }
  }
  // The value 51 appears in no row and is refused on either side.
  EXPECT_EQ(ConvertFieldValue(nullptr, nullptr, TffFieldType(51), fftInt32, 4, 4), kBad);
  EXPECT_EQ(ConvertFieldValue(nullptr, nullptr, fftInt32, TffFieldType(51), 4, 4), kBad);
}

// A boolean becomes 'Y' or 'N' in each text layout: {1, 'Y'} with a length byte, {'Y', 0}
// zero-terminated, and {'N', 0, 0, 0} as two-byte units plus a terminator.
TEST(FieldConversion, BooleanToText) {
  auto c = Convert(Val<Byte>(1), fftBoolean, fftShortString, 2);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, (std::vector<Byte>{1, 'Y'}));
  c = Convert(Val<Byte>(1), fftBoolean, fftNullString, 2);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, (std::vector<Byte>{'Y', 0}));
  c = Convert(Val<Byte>(0), fftBoolean, fftWideString, 4);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, (std::vector<Byte>{'N', 0, 0, 0}));
  c = Convert(Val<Byte>(0), fftBoolean, fftChar, 1);
  EXPECT_EQ(c.out[0], 'N');
}

// Each case carries its source bytes, its types, the destination length, the expected code and the
// value read back. Negatives to unsigned types, non-digits and values past the range are refused:
// Byte takes 255 but not 300, Word16 takes 65535 but not 70000 or -1, and Int16 takes -32768 but
// not -32769.
TEST(FieldConversion, NumbersThatDoNotFitAreRefusedNotCut) {
  struct Case { std::vector<Byte> src; TffFieldType st, dt; Integer dlen; Integer rc; Int64 expect; };
  const std::vector<Case> cases = {
      {Val<Integer>(-5), fftInt32, fftWord32, 4, kBad, 0},
      {Val<Integer>(5), fftInt32, fftWord32, 4, 0, 5},
      {Val<int16_t>(-1), fftInt16, fftAutoInc, 4, kBad, 0},
      {Val<int8_t>(-7), fftInt8, fftInt32, 4, 0, -7},
      {Val<Word>(65535), fftWord16, fftInt32, 4, 0, 65535},
      {ShortStr("1,234", 10), fftShortString, fftInt32, 4, 0, 1234},
      {ShortStr("12a", 10), fftShortString, fftInt32, 4, kBad, 0},
      {ShortStr("300", 10), fftShortString, fftByte, 1, kBad, 0},
      {ShortStr("255", 10), fftShortString, fftByte, 1, 0, 255},
      {ShortStr("70000", 10), fftShortString, fftWord16, 2, kBad, 0},
      {ShortStr("-1", 10), fftShortString, fftWord16, 2, kBad, 0},
      {ShortStr("65535", 10), fftShortString, fftWord16, 2, 0, 65535},
      {ShortStr("4294967296", 12), fftShortString, fftWord32, 4, kBad, 0},
      {ShortStr("4294967295", 12), fftShortString, fftWord32, 4, 0, 4294967295LL},
      {ShortStr("-32769", 10), fftShortString, fftInt16, 2, kBad, 0},
      {NullStr("-32768", 10), fftNullString, fftInt16, 2, 0, -32768},
      {NullStr("2147483648", 12), fftNullString, fftInt32, 4, kBad, 0},
  };
  for (const auto& c : cases) {
    auto r = Convert(c.src, c.st, c.dt, c.dlen);
    ASSERT_EQ(r.rc, c.rc) << int(c.st) << "->" << int(c.dt);
    if (c.rc != 0) {
      // This relies on the 0xEE fill from Convert.
      EXPECT_EQ(r.out, std::vector<Byte>(size_t(c.dlen), 0xEE)) << "nothing is written on refusal";
      continue;
    }
    Int64 got = 0;
    // Only the Int32 destinations reach the default branch with a success code.
    switch (c.dt) {
      case fftByte: got = As<Byte>(r.out); break;
      case fftWord16: got = As<Word>(r.out); break;
      case fftInt16: got = As<int16_t>(r.out); break;
      case fftWord32: got = As<DWORD>(r.out); break;
      default: got = As<Integer>(r.out); break;
    }
    EXPECT_EQ(got, c.expect);
  }
}

TEST(FieldConversion, NumbersAsText) {
  // Six digits need seven bytes with the length byte, so a length of 6 is refused rather than cut.
  auto c = Convert(Val<Integer>(123456), fftInt32, fftShortString, 6);
  EXPECT_EQ(c.rc, kBad);
  c = Convert(Val<Integer>(123456), fftInt32, fftShortString, 7);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(std::string(c.out.begin() + 1, c.out.begin() + 1 + c.out[0]), "123456");
  // Ten digits plus the terminator fit in 12 bytes.
  c = Convert(Val<DWORD>(4294967295u), fftWord32, fftNullString, 12);
  ASSERT_EQ(c.rc, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.out.data()), "4294967295");
  // Written this way because 2147483648 does not fit in an int literal before negation.
  c = Convert(Val<Integer>(-2147483647 - 1), fftInt32, fftNullString, 12);
  ASSERT_EQ(c.rc, 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(c.out.data()), "-2147483648");
  // Each character is a two-byte unit, low byte first, then a zero unit: three characters fill 8
  // bytes.
  c = Convert(Val<Integer>(-42), fftInt32, fftWideString, 8);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, (std::vector<Byte>{'-', 0, '4', 0, '2', 0, 0, 0}));
}

TEST(FieldConversion, FloatsCurrencyAndDates) {
  auto ext = std::vector<Byte>(10);
  ffWriteExtended(ext.data(), 12.34L);
  auto c = Convert(ext, fftExtended, fftCurrency, 8);
  ASSERT_EQ(c.rc, 0);
  // Currency is an Int64 scaled by 10000, so 12.34 becomes 123400 and, below, 12345 becomes
  // 1.2345.
  EXPECT_EQ(As<Int64>(c.out), 123400);
  c = Convert(ShortStr("3.5", 10), fftShortString, fftComp, 8);
  EXPECT_EQ(As<Int64>(c.out), 4) << "halves to even";
  c = Convert(ShortStr("-2.5", 10), fftShortString, fftComp, 8);
  // Halves round to even in both signs: 3.5 gives 4, -2.5 gives -2 and 2.5 gives 2.
  EXPECT_EQ(As<Int64>(c.out), -2);
  c = Convert(Val<double>(1e300), fftDouble, fftCurrency, 8);
  // 1e300 scaled by 10000 does not fit in an Int64, so it is refused.
  EXPECT_EQ(c.rc, kBad);
  c = Convert(Val<Int64>(12345), fftCurrency, fftDouble, 8);
  EXPECT_DOUBLE_EQ(As<double>(c.out), 1.2345);
  c = Convert(Val<Integer>(146097), fftStDate, fftDateTime, 8);
  ASSERT_EQ(c.rc, 0);
  // The date count 146097 becomes 730120.0. Going back, the date ignores the .5 and the time takes
  // it as 43200, half of 86400 per day.
  EXPECT_EQ(As<double>(c.out), 730120.0);
  c = Convert(Val<double>(730120.5), fftDateTime, fftStDate, 4);
  EXPECT_EQ(As<Integer>(c.out), 146097);
  c = Convert(Val<double>(730120.5), fftDateTime, fftStTime, 4);
  EXPECT_EQ(As<Integer>(c.out), 43200);
  c = Convert(ShortStr("1,234.5", 10), fftShortString, fftDouble, 8);
  EXPECT_DOUBLE_EQ(As<double>(c.out), 1234.5);
  c = Convert(ShortStr("2.5", 10), fftShortString, fftComp, 8);
  EXPECT_EQ(As<Int64>(c.out), 2);
  // Text that is no number throws EConvertError here, whereas "12a" to Int32 returned kBad.
  EXPECT_THROW(Convert(ShortStr("x1", 10), fftShortString, fftDouble, 8), EConvertError);
}

TEST(FieldConversion, StringsAndCharacters) {
  // Text to text is cut to fit rather than refused: four bytes hold the length byte and three
  // characters.
  auto c = Convert(ShortStr("Hello", 10), fftShortString, fftShortString, 4);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out, (std::vector<Byte>{3, 'H', 'e', 'l'}));
  c = Convert(NullStr("Hello", 10), fftNullString, fftNullAnsiStr, 4);
  EXPECT_EQ(c.out, (std::vector<Byte>{'H', 'e', 'l', 0}));
  // Each byte widens to a two-byte unit with a zero high byte.
  c = Convert(ShortStr("\xE9t\xE9", 10), fftShortString, fftWideString, 8);
  EXPECT_EQ(c.out, (std::vector<Byte>{0xE9, 0, 't', 0, 0xE9, 0, 0, 0}));
  c = Convert(std::vector<Byte>{0xAC, 0x20, 'x', 0, 0, 0}, fftWideString, fftShortString, 4);
  EXPECT_EQ(c.out, (std::vector<Byte>{2, 0x80, 'x', 0}));  // euro sign through the code page
  c = Convert(Val<char>('Q'), fftChar, fftWideString, 4);
  EXPECT_EQ(c.out, (std::vector<Byte>{'Q', 0, 0, 0}));
  c = Convert(ShortStr("Zed", 10), fftShortString, fftChar, 1);
  EXPECT_EQ(c.out[0], 'Z');
  // A corrupt length byte never reads past the source field.
  std::vector<Byte> bad = {200, 'a', 'b', 'c'};
  // The source is only 4 bytes long, so the length byte of 200 is held to the 3 characters that
  // follow it.
  c = Convert(bad, fftShortString, fftShortString, 10);
  ASSERT_EQ(c.rc, 0);
  EXPECT_EQ(c.out[0], 3);
}

TEST(FieldConversion, ThousandSeparators) {
  EXPECT_EQ(ffStripThousandSeparators("1,234,567"), "1234567");
  // FormatSettings is global. EXPECT_EQ does not end the test, so the old separator is always
  // restored for the tests that follow.
  const char old = FormatSettings.ThousandSeparator;
  FormatSettings.ThousandSeparator = '.';
  EXPECT_EQ(ffStripThousandSeparators("1.234"), "1234");
  FormatSettings.ThousandSeparator = old;
}

}  // namespace
