/*
 * Tests the conversions between client field values and engine field bytes in both directions, and
 * the mapping from engine field types to client field types. Each case converts a value in, checks
 * the exact engine bytes or that nothing past the field changed, and converts it back. Dates,
 * times, currency and booleans change units or representation on the way in. Texts are cut to fit
 * their field and may be translated between ANSI and OEM by two global switches. A rejected
 * conversion returns false.
 */
#include "db/client/ffclconv.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "db/base/ffllexcp.h"

namespace {

TEST(FieldConversion, DatesGoThroughATemporaryAndKeepTheFieldOnFailure) {
  struct Case {
    int32_t clientDay;
    bool ok;
    int32_t engineDay;
  } cases[] = {
      {738945, true, 154922},  // 29 February 2024
      {584023, true, 0},       // 1 January 1600, the first day the engine holds
      {584022, false, 0},      // a day earlier
      {693594, true, 109571},  // 30 December 1899
  };
  // Every accepted case keeps engineDay = clientDay - 584023: 738945 - 584023 = 154922 and 693594
  // - 584023 = 109571; a day before 584023 would go negative and is refused.
  for (const Case& c : cases) {
    // The 0xAA fill shows whether a rejected conversion wrote anything.
    Byte field[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    bool ok = ffClientToEngine(fftStDate, 4, &c.clientDay, sizeof c.clientDay, field);
    EXPECT_EQ(ok, c.ok) << c.clientDay;
    if (!ok) {
      EXPECT_EQ(field[0], 0xAA) << "a failed date must leave the stored day alone";
      continue;
    }
    int32_t stored;
    std::memcpy(&stored, field, 4);
    EXPECT_EQ(stored, c.engineDay) << c.clientDay;
    int32_t back = 0;
    ASSERT_TRUE(ffEngineToClient(fftStDate, 4, field, &back, sizeof back));
    EXPECT_EQ(back, c.clientDay);
  }
  Byte leap[4];
  int32_t day = 738945;
  ffClientToEngine(fftStDate, 4, &day, 4, leap);
  // The stored day is also checked as exact bytes, which pins its byte order.
  EXPECT_EQ(std::vector<Byte>(leap, leap + 4), (std::vector<Byte>{0x2A, 0x5D, 0x02, 0x00}));
  // The engine's "no date" does not read as a date.
  int32_t none = -1, out = 0;
  EXPECT_FALSE(ffEngineToClient(fftStDate, 4, &none, &out, sizeof out));
}

TEST(FieldConversion, TextsStayInsideTheField) {
  // Each write comes from a 300-character text; the field is followed by a
  // guard area that must stay untouched.
  std::string longText(300, 'x');
  struct Case {
    TffFieldType type;
    Integer length;
    size_t expectChars;
  } cases[] = {
      {fftShortString, 21, 20},
      {fftShortString, 256, 255},
      {fftNullString, 10, 9},
      {fftWideString, 20, 9},
  };
  for (const Case& c : cases) {
    // Sixteen guard bytes of 0xEE follow the field.
    std::vector<Byte> buf(static_cast<size_t>(c.length) + 16, 0xEE);
    ASSERT_TRUE(ffClientToEngine(c.type, c.length, longText.c_str(), longText.size() + 1, buf.data()));
    for (size_t i = static_cast<size_t>(c.length); i < buf.size(); ++i)
      ASSERT_EQ(buf[i], 0xEE) << "written past a field of type " << c.type << " at " << i;
    std::vector<char> client(400, 'z');
    ASSERT_TRUE(ffEngineToClient(c.type, c.length, buf.data(), client.data(), client.size()));
    // Each type loses room to its own overhead: a short string's 21 bytes hold 20 characters after
    // its first byte, a null string's 10 bytes hold 9 before the terminator, and a wide string's
    // 20 bytes are 10 characters, 9 before the terminator.
    EXPECT_EQ(std::string(client.data()), std::string(c.expectChars, 'x')) << c.type;
  }
  // A client buffer too small for the stored text is filled, not overrun.
  Byte stored[11];
  ffClientToEngine(fftNullString, 11, "abcdefghij", 11, stored);
  char small[4] = {1, 1, 1, 1};
  ASSERT_TRUE(ffEngineToClient(fftNullString, 11, stored, small, 4));
  // Four bytes take three characters and the terminator.
  EXPECT_STREQ(small, "abc");
}

TEST(FieldConversion, TextsAreOemInTheEngineWhileTheSwitchesAreOff) {
  // Where the text's first character lands in the engine's bytes, per type.
  struct Case {
    TffFieldType type;
    Integer length;
    size_t at;        // offset of the first character
    bool converted;   // the plain character field is never converted
  } cases[] = {
      {fftShortString, 11, 1, true}, {fftShortAnsiStr, 11, 1, true}, {fftNullString, 10, 0, true},
      {fftNullAnsiStr, 10, 0, true}, {fftWideString, 20, 0, true},   {fftWideChar, 2, 0, true},
      {fftChar, 1, 0, false},
  };
  struct Restore {
    // Turns both switches back on when the test ends, even when an ASSERT returns early, so later
    // tests start with both switches on.
    ~Restore() { ffStringsAreAnsiRead = ffStringsAreAnsiWrite = true; }
  } restore;
  const char text[] = "\xE9t\xE9";  // e acute, t, e acute
  for (const Case& c : cases) {
    for (bool ansi : {true, false}) {
      ffStringsAreAnsiRead = ffStringsAreAnsiWrite = ansi;
      std::vector<Byte> engine(static_cast<size_t>(c.length), 0);
      ASSERT_TRUE(ffClientToEngine(c.type, c.length, text, sizeof text, engine.data()));
      // With the switches on, or for the plain character field, the byte is stored as given; with
      // them off, the e acute is stored as the OEM byte 0x82.
      const Byte expect = ansi || !c.converted ? 0xE9 : 0x82;
      EXPECT_EQ(engine[c.at], expect) << c.type << (ansi ? " ansi" : " oem");
      char client[32] = {};
      ASSERT_TRUE(ffEngineToClient(c.type, c.length, engine.data(), client, sizeof client));
      // Both switches match here, so every type reads back the client's 0xE9.
      EXPECT_EQ(Byte(client[0]), 0xE9) << c.type << " reads back";
    }
    // Reading alone follows the reading switch: an OEM byte stored by an
    // OEM writer reads as the ANSI character.
    ffStringsAreAnsiWrite = true;
    ffStringsAreAnsiRead = false;
    std::vector<Byte> engine(static_cast<size_t>(c.length), 0);
    const char oem[] = "\x82";
    ASSERT_TRUE(ffClientToEngine(c.type, c.length, oem, sizeof oem, engine.data()));
    char client[32] = {};
    ASSERT_TRUE(ffEngineToClient(c.type, c.length, engine.data(), client, sizeof client));
    // Only the read is translated here: the 0x82 stored unchanged reads as 0xE9, except for
    // fftChar, which keeps 0x82.
    EXPECT_EQ(Byte(client[0]), c.converted ? 0xE9 : 0x82) << c.type;
    ffStringsAreAnsiRead = true;
  }
}

TEST(FieldConversion, NumbersBooleansAndBlobNumbers) {
  Byte b = 0;
  int16_t t = -1;
  // A client true of -1 is stored as 1 and read back as -1.
  ffClientToEngine(fftBoolean, 1, &t, 2, &b);
  EXPECT_EQ(b, 1);
  int16_t back = 0;
  ffEngineToClient(fftBoolean, 1, &b, &back, 2);
  EXPECT_EQ(back, -1);

  int8_t small = -5;
  int16_t wide = 0;
  // Engine signed and unsigned bytes widen to 16 bits: -5 keeps its sign, and 250 stays 250.
  ffEngineToClient(fftInt8, 1, &small, &wide, 2);
  EXPECT_EQ(wide, -5);
  Byte ub = 250;
  ffEngineToClient(fftByte, 1, &ub, &wide, 2);
  EXPECT_EQ(wide, 250);

  double money = 12.3456, moneyBack = 0;
  int64_t cents = 0;
  ffClientToEngine(fftCurrency, 8, &money, 8, &cents);
  // Currency is stored as a scaled integer: 12.3456 times 10000 is 123456.
  EXPECT_EQ(cents, 123456);
  ffEngineToClient(fftCurrency, 8, &cents, &moneyBack, 8);
  EXPECT_DOUBLE_EQ(moneyBack, 12.3456);
  double huge = 1e300;
  // 1e300 does not fit the 64-bit integer field, so the conversion reports failure.
  EXPECT_FALSE(ffClientToEngine(fftComp, 8, &huge, 8, &cents));

  double ext = 2.5, extBack = 0;
  Byte ten[10];
  // The 8-byte double goes through the 10-byte extended field and comes back exactly for 2.5.
  ffClientToEngine(fftExtended, 10, &ext, 8, ten);
  ffEngineToClient(fftExtended, 10, ten, &extBack, 8);
  EXPECT_EQ(extBack, 2.5);

  int32_t ms = 3723000, secs = 0, msBack = 0;  // 01:02:03
  ffClientToEngine(fftStTime, 4, &ms, 4, &secs);
  // Times go from milliseconds to seconds: 3723000 / 1000 = 3723, which is 1 hour, 2 minutes and 3
  // seconds.
  EXPECT_EQ(secs, 3723);
  ffEngineToClient(fftStTime, 4, &secs, &msBack, 4);
  EXPECT_EQ(msBack, ms);
  int32_t noTime = -1;
  // -1 is the engine's "no time", just as -1 is its "no date".
  EXPECT_FALSE(ffEngineToClient(fftStTime, 4, &noTime, &msBack, 4));
}

TEST(FieldConversion, TypeMapAndTheLongTextMemo) {
  struct Case {
    TffFieldType type;
    Integer length;
    TFieldType fieldType;
    Word logicalLength;
    Integer defSize;
  } cases[] = {
      {fftShortString, 31, ftString, 30, 30}, {fftNullString, 8192, ftString, 8191, 8191},
      {fftNullString, 8193, ftMemo, 4, 0},    {fftWideString, 40, ftString, 20, 20},
      {fftBLOBMemo, 8, ftMemo, 4, 0},         {fftStDate, 4, ftDate, 4, 0},
      {fftAutoInc, 4, ftAutoInc, 4, 0},       {fftByteArray, 16, ftBytes, 16, 16},
  };
  // Text fields lose their overhead in logicalLength: 31 bytes give 30, 8192 give 8191, and 40
  // wide bytes give 20; a null string of 8193 bytes becomes a memo instead.
  for (const Case& c : cases) {
    TffFieldTypeMapping m = ffMapFieldType(c.type, c.length);
    EXPECT_EQ(m.fieldType, c.fieldType) << c.type;
    EXPECT_EQ(m.logicalLength, c.logicalLength) << c.type;
    EXPECT_EQ(m.defSize, c.defSize) << c.type;
  }
  // An engine type with no client mapping throws.
  EXPECT_THROW(ffMapFieldType(fftReserved5, 4), EffClientException);
}

}  // namespace
