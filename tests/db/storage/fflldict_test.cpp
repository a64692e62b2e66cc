/*
 * Tests the table data dictionary: how it lays out fields, records and index keys, how it checks
 * files and limits, and how it writes itself to a tagged byte stream and reads one back. Bytes and
 * Load move a dictionary through a memory stream in either direction. Int, Str and StreamOf build
 * streams by hand so the reader can be given layouts that AddField would refuse. CodeOf turns a
 * thrown engine exception into its error code. The stream tests compare exact bytes and check that
 * a stream read back writes the same bytes again. They also check that a refused stream throws
 * EReadError and leaves no fields, no files and only index 0.
 */
#include "db/storage/fflldict.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/storage/fftbindx.h"
#include "platform/rtl/streams.h"

namespace {

// Returns the ErrorCode of an EffException thrown by f, or 0 when f returns normally. Other
// exception types pass through to the test, and an exception whose code is 0 looks the same as
// success.
Integer CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EffException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// The string is sized from the stream after writing. The rewind is needed because writing leaves
// the position at the end, where ReadBuffer would find nothing.
std::string Bytes(TffDataDictionary& d) {
  TMemoryStream m;
  d.WriteToStream(m);
  std::string s(size_t(m.Size()), '\0');
  m.SetPosition(0);
  m.ReadBuffer(s.data(), Integer(s.size()));
  return s;
}

void Load(TffDataDictionary& d, const std::string& bytes) {
  TMemoryStream m;
  // Without the rewind on the next line, ReadFromStream would start at the end of the bytes just
  // written and see an empty stream.
  m.WriteBuffer(bytes.data(), Integer(bytes.size()));
  m.SetPosition(0);
  d.ReadFromStream(m);
}

// Stream values in the writer's forms, for streams no dictionary would write.
std::string Int(Integer v) {
  // Tag 2 holds a signed byte, tag 3 two bytes and tag 4 four bytes, low byte first. For example,
  // 4096 falls outside -128..127, so it becomes "\x03\x00\x10", as in the byte-by-byte test.
  if (v >= -128 && v <= 127) return std::string{'\x02', char(v)};
  if (v >= -32768 && v <= 32767) return std::string{'\x03', char(v), char(v >> 8)};
  return std::string{'\x04', char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}
// Tag 6 is followed by a single length byte, so this form only holds strings of at most 255 bytes.
std::string Str(const std::string& v) { return std::string{'\x06', char(v.size())} + v; }
// Booleans take no payload: tag 8 is false and tag 9 is true, matching the "not encrypted" byte of
// a written stream.
const std::string kFalse = "\x08", kTrue = "\x09";

// A field as stored, with its units and length written exactly as given, so they may disagree with
// the field's type.
struct StoredField {
  TffFieldType type;
  Integer units, length;
};

// One data file of `blockSize` bytes; the fields one after the other, each
// offset the running total (wrapped to 32 bits, as a careless writer would);
// with `indexed`, an index over field 0 whose key length agrees with it.
std::string StreamOf(Integer blockSize, const std::vector<StoredField>& fields, bool indexed) {
  // The header is: not encrypted, one file "data" with extension FF2 and the given block size,
  // file type 0 (the data file), then the field count.
  std::string s = kFalse + Int(1) + Str("data") + Str("FF2") + Int(blockSize) + Int(0) + Int(Integer(fields.size()));
  UInt64 offset = 0;
  for (const auto& f : fields) {
    // Each field is written in the writer's order: name, empty description, units, 0 decimals,
    // offset, length, type, not required and no validity check. The name carries the unwrapped
    // offset, while the stored offset is cut to 32 bits.
    s += Str("F" + std::to_string(offset)) + Str("") + Int(f.units) + Int(0) + Int(Integer(uint32_t(offset))) + Int(f.length) +
         Int(Integer(f.type)) + kFalse + kFalse;
    offset += UInt64(f.length);
  }
  // The field data length is the same running sum, also cut to 32 bits, so an overflowing layout
  // stays self-consistent.
  s += Int(Integer(uint32_t(offset)));
  // An index count of 1 means only the automatic index 0.
  if (!indexed) return s + Int(1);
  // The key length is the field's length plus one byte of null flags, the same rule that gives 4 +
  // 11 + 1 = 16 in CompositeKeyLengthsAndNullBits.
  return s + Int(2) + Str("Key") + Str("") + Int(0) + Int(fields[0].length + 1) + Int(1) + Int(0) + kFalse + kTrue +
         kFalse;
}

// Adds fields I (Int32) and S (ShortString of 10); answers a field list
// naming both, in that order.
TffFieldList AddIntAndShortString(TffDataDictionary& d) {
  d.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  d.AddField("S", "", fftShortString, 10, 0, false, nullptr);
  // Value-initialised, so every entry past the two set here is 0.
  TffFieldList f{};
  f[0] = 0;
  f[1] = 1;
  return f;
}

std::string FromHex(std::string_view hex) {
  std::string s;
  // Reads two hex digits per byte; a trailing odd digit is dropped because the loop needs i + 1 <
  // size.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return s;
}

TEST(DataDictionary, StreamOfAOneFieldTableByteByByte) {
  // The dictionary starts with file 0, named "Data/DataDict File", and the sequential index, so
  // only the field is added here.
  TffDataDictionary d(4096);
  d.AddField("ID", "", fftInt32, 0, 0, false, nullptr);
  const std::string expected =
      std::string("\x08", 1) +                                   // not encrypted
      std::string("\x02\x01", 2) +                               // one file
      "\x06\x12" "Data/DataDict File" "\x06\x03" "FF2" +        // description, extension
      std::string("\x03\x00\x10", 3) + std::string("\x02\x00", 2) +  // 4096, data file
      std::string("\x02\x01", 2) +                               // one field
      "\x06\x02" "ID" + std::string("\x06\x00", 2) +             // name, description
      std::string("\x02\x00\x02\x00\x02\x00\x02\x04\x02\x08", 10) +  // units, decimals, offset, length, type
      std::string("\x08\x08", 2) +                               // not required, no validity
      std::string("\x02\x04", 2) +                               // field data length
      std::string("\x02\x01", 2);                                // index count (index 0 only)
  EXPECT_EQ(Bytes(d), expected);
}

TEST(DataDictionary, IntegerTagsPickTheSmallestForm) {
  TffDataDictionary d(4096);
  // 300 lies outside -128..127, so it needs tag 3; 127 still fits tag 2.
  d.AddField("A", "", fftByteArray, 300, 0, false, nullptr);  // length 300: tag 3
  d.AddField("B", "", fftByteArray, 127, 0, false, nullptr);
  const std::string s = Bytes(d);
  EXPECT_NE(s.find(std::string("\x02\x00\x02\x00\x03\x2C\x01", 7)), std::string::npos);  // offset 0, length 300
  EXPECT_NE(s.find(std::string("\x03\x2C\x01\x02\x7F", 5)), std::string::npos);        // offset 300, length 127
  // 300 + 127 = 427 = 0x01AB, which is written low byte first after tag 3.
  EXPECT_NE(s.find(std::string("\x03\xAB\x01", 3)), std::string::npos);                // data length 427
}

TEST(DataDictionary, LayoutFromTypes) {
  TffDataDictionary d(4096);
  d.AddField("I", "", fftInt32, 0, 0, false, nullptr);
  EXPECT_EQ(d.FieldDataLength(), 4);
  // The null flags come after the field data, one bit per field. The record length is the flags'
  // offset plus ceil(fields / 8) bytes: here 8 + 1 = 9.
  EXPECT_EQ(d.GetNullFlagsOffset(), 8);
  EXPECT_EQ(d.GetRecordLength(), 9);
  TffDataDictionary b(4096);
  for (int i = 0; i < 9; ++i) b.AddField("B" + std::to_string(i), "", fftBoolean, 0, 0, false, nullptr);
  EXPECT_EQ(b.FieldDataLength(), 9);
  // Nine flags need two bytes, so the record is 9 + 2 = 11.
  EXPECT_EQ(b.GetNullFlagsOffset(), 9);
  EXPECT_EQ(b.GetRecordLength(), 11);

  // The given units are normalised by type. A ShortString adds a length byte (20 becomes 21), a
  // WideString takes two bytes per character plus two (42), and some numeric types replace the
  // units outright (Byte 7 becomes 3, Int16 -1 becomes 5).
  struct Case { TffFieldType t; Integer units, wantUnits, wantLen; } cases[] = {
      {fftShortString, 20, 20, 21}, {fftWideString, 20, 20, 42}, {fftByte, 7, 3, 1},   {fftInt16, -1, 5, 2},
      {fftWord32, 4, 4, 4},         {fftExtended, 5, 5, 10},      {fftBLOBMemo, 9, 0, 8}, {fftStDate, 9, 0, 4},
      {fftDateTime, 9, 0, 8},       {fftWideChar, 9, 1, 2},       {fftNullString, 10, 10, 11},
  };
  TffDataDictionary t(4096);
  Integer n = 0;
  for (const auto& c : cases) {
    t.AddField("F" + std::to_string(n), "", c.t, c.units, 3, true, nullptr);
    EXPECT_EQ(t.GetFieldUnits(n), c.wantUnits) << int(c.t);
    EXPECT_EQ(t.GetFieldLength(n), c.wantLen) << int(c.t);
    ++n;
  }
  t.AddField("Auto", "", fftAutoInc, 0, 0, true, nullptr);
  // The AutoInc field was added as required, but it reads back as not required.
  EXPECT_FALSE(t.GetFieldRequired(n));
  Integer autoField = -1;
  EXPECT_TRUE(t.HasAutoIncField(autoField));
  EXPECT_EQ(autoField, n);
  EXPECT_TRUE(t.HasBLOBFields());
  EXPECT_EQ(CodeOf([&] { t.AddField("X", "", fftReserved5, 1, 0, false, nullptr); }), 325);
  // "auto" differs from "Auto" only in case, so field names are compared without regard to case.
  EXPECT_EQ(CodeOf([&] { t.AddField("auto", "", fftInt8, 1, 0, false, nullptr); }), 341);
}

TEST(DataDictionary, CompositeKeyLengthsAndNullBits) {
  TffDataDictionary d(4096);
  TffFieldList f = AddIntAndShortString(d);
  TffFieldIHList h{};
  d.AddIndex("IS", "", 0, 2, f, h, false, true, false);
  // 4 bytes of Int32, plus 11 of the ShortString, plus one byte of null flags gives 16.
  EXPECT_EQ(d.GetIndexKeyLength(1), 16);
  EXPECT_EQ(d.GetIndexKeyBufferLength(1), 40);
  TffFieldList nine{};
  TffDataDictionary e(4096);
  for (int i = 0; i < 9; ++i) {
    e.AddField("B" + std::to_string(i), "", fftBoolean, 0, 0, false, nullptr);
    nine[size_t(i)] = i;
  }
  e.AddIndex("Nine", "", 0, 9, nine, h, false, true, false);
  // 9 boolean bytes plus two flag bytes gives 11.
  EXPECT_EQ(e.GetIndexKeyLength(1), 11);

  Byte key[11];
  // The flags follow the 9 data bytes, and a set bit means null. The 9th field's flag is bit 0 of
  // key[10], so that byte is 0x01 rather than 0xFF.
  ffInitKey(key, 11, 9);
  EXPECT_EQ(key[9], 0xFF);
  EXPECT_EQ(key[10], 0x01);
  ffSetKeyFieldNotNull(key, 11, 9, 8);
  EXPECT_EQ(key[10], 0x00);
  EXPECT_FALSE(ffIsKeyFieldNull(key, 11, 9, 8));
  EXPECT_TRUE(ffIsKeyFieldNull(key, 11, 9, 0));
  // A missing key counts as all fields null.
  EXPECT_TRUE(ffIsKeyFieldNull(nullptr, 11, 9, 0));
  Byte key3[5];
  ffInitKey(key3, 5, 3);
  // Three fields set only the low three bits of the single flag byte.
  EXPECT_EQ(key3[4], 0x07) << "up to 8 fields: the last byte";

  // Index names, like field names, clash regardless of case.
  EXPECT_EQ(CodeOf([&] { d.AddIndex("is", "", 0, 1, f, h, false, true, false); }), 342);
  EXPECT_EQ(CodeOf([&] { d.AddIndex("X", "", 3, 1, f, h, false, true, false); }), 332);
  f[0] = 7;
  EXPECT_EQ(CodeOf([&] { d.AddIndex("Y", "", 0, 1, f, h, false, true, false); }), 324);
  // Sixteen fields are accepted (see EveryFieldTypeReadsBack), so 17 is one past the limit.
  EXPECT_EQ(CodeOf([&] { d.AddIndex("Z", "", 0, 17, f, h, false, true, false); }), 338);
  // A user-defined key length of 0 and one of 1025 are both refused with code 340.
  EXPECT_EQ(CodeOf([&] { d.AddUserIndex("U", "", 0, 0, false, true, false); }), 340);
  EXPECT_EQ(CodeOf([&] { d.AddUserIndex("U", "", 0, 1025, false, true, false); }), 340);
}

TEST(DataDictionary, Files) {
  TffDataDictionary d(4096);
  // AddFile returns the new file's number, after file 0, and keeps only the first three characters
  // of the extension.
  EXPECT_EQ(d.AddFile("idx", "INDX", 4096, ftIndexFile), 1);
  EXPECT_EQ(d.GetFileExtension(1), "IND");
  struct Case { const char* ext; Integer size; Byte type; Integer code; } cases[] = {
      {"", 4096, ftIndexFile, 334},    {"A*", 4096, ftIndexFile, 334}, {"a.b", 4096, ftIndexFile, 334},
      {"ND2", 5000, ftIndexFile, 339}, {"DAT", 4096, ftBaseFile, 336}, {"IND", 4096, ftIndexFile, 335},
  };
  // The refused extensions are an empty one, one with a wildcard and one with a dot. "IND" is
  // refused because file 1 already uses it.
  for (const auto& c : cases) EXPECT_EQ(CodeOf([&] { d.AddFile("", c.ext, c.size, c.type); }), c.code) << c.ext;
  EXPECT_EQ(d.AddFile("blobs", "BLB", 8192, ftBLOBFile), 2);
  EXPECT_EQ(d.BLOBFileNumber(), 2);
  // Only one BLOB file is allowed, so a second gets code 330.
  EXPECT_EQ(CodeOf([&] { d.AddFile("", "BL2", 4096, ftBLOBFile); }), 330);
  EXPECT_EQ(CodeOf([] { TffDataDictionary bad(5000); }), 339);
}

TEST(DataDictionary, BlockSizeRecordLengthAndIndexLimits) {
  TffDataDictionary d(4096);
  // 4059 data bytes plus one flag byte gives 4060, the largest record a 4096-byte block accepts
  // here.
  d.AddField("A", "", fftByteArray, 4059, 0, false, nullptr);  // record 4059 + 1 = 4060
  EXPECT_EQ(d.GetRecordLength(), 4060);
  EXPECT_NO_THROW(d.CheckValid());
  d.SetBlockSize(5000);
  // An invalid block size is ignored and the old one kept, rather than raising an error.
  EXPECT_EQ(d.GetBlockSize(), 4096);
  d.SetBlockSize(8192);
  EXPECT_EQ(d.GetBlockSize(), 8192);
  d.SetBlockSize(4096);
  EXPECT_EQ(d.GetBlockSize(), 4096) << "still holds the record";

  TffDataDictionary e(4096);
  e.AddField("A", "", fftByteArray, 4060, 0, false, nullptr);
  // 4060 + 1 = 4061 is one byte past the limit.
  EXPECT_EQ(CodeOf([&] { e.CheckValid(); }), 326);

  TffDataDictionary f(4096);
  // A dictionary with no fields does not pass CheckValid.
  EXPECT_EQ(CodeOf([&] { f.CheckValid(); }), 323);
  f.AddField("A", "", fftInt32, 0, 0, false, nullptr);
  // Index 0 plus 255 user indexes makes 256, which passes; the next one added makes 257, which
  // gets code 82.
  for (int i = 1; i < 256; ++i) f.AddUserIndex("U" + std::to_string(i), "", 0, 4, false, true, false);
  EXPECT_NO_THROW(f.CheckValid());
  f.AddUserIndex("U256", "", 0, 4, false, true, false);
  EXPECT_EQ(CodeOf([&] { f.CheckValid(); }), 82);
}

TEST(DataDictionary, HelperNamesRoundTripThroughTheStream) {
  TffDataDictionary d(4096);
  TffFieldList f = AddIntAndShortString(d);
  TffFieldIHList h{};
  h[1] = "NumbersOnly";
  // The flags passed are allowDups true, ascend false and noCase true, as the reads at the end of
  // this test confirm.
  d.AddIndex("IS", "desc", 0, 2, f, h, true, false, true);
  d.AddUserIndex("User", "u", 0, 12, false, true, false);
  const std::string s = Bytes(d);
  // Field 0's number is followed by field 1's number; field 1's by its helper.
  EXPECT_NE(s.find(std::string("\x02\x02\x02\x00\x02\x01\x06\x0B" "NumbersOnly", 19)), std::string::npos);

  // The 8192 given here is replaced by the stream's block size of 4096, as a later check shows.
  TffDataDictionary r(8192);
  Load(r, s);
  EXPECT_EQ(r.IndexCount(), 3);
  EXPECT_EQ(r.IndexDescriptor(1).idFieldIHList[0], "");
  EXPECT_EQ(r.IndexDescriptor(1).idFieldIHList[1], "NumbersOnly");
  EXPECT_TRUE(r.GetIndexAllowDups(1));
  EXPECT_FALSE(r.GetIndexAscend(1));
  EXPECT_TRUE(r.GetIndexNoCase(1));
  EXPECT_TRUE(r.IsIndexKeyUserDefined(2));
  EXPECT_EQ(r.GetIndexKeyLength(2), 12);
  EXPECT_EQ(r.GetIndexName(0), "Sequential Access Index");
  // Index 0 is the automatic sequential index, with a key length of 8.
  EXPECT_EQ(r.GetIndexKeyLength(0), 8);
  EXPECT_EQ(r.GetBlockSize(), 4096);
  EXPECT_EQ(Bytes(r), s);
  // Helpers are resolved by name only after this call. A field with no helper name gets a helper
  // whose name is empty.
  r.BindIndexHelpers();
  EXPECT_EQ(r.IndexHelper(1, 1)->Name(), "NumbersOnly");
  EXPECT_EQ(r.IndexHelper(1, 0)->Name(), "");
}

TEST(DataDictionary, DefaultsFromTheStreamFillNullFields) {
  TffDataDictionary d(4096);
  TffVCheckDescriptor v;
  v.vdHasDefVal = true;
  const Integer def = 1234;
  // The default's four bytes are copied raw into the field's default buffer.
  std::memcpy(v.vdDefVal.data(), &def, 4);
  d.AddField("A", "", fftInt32, 0, 0, false, &v);
  d.AddField("B", "", fftInt32, 0, 0, false, nullptr);
  TffDataDictionary r(4096);
  Load(r, Bytes(d));
  EXPECT_EQ(r.GetDefaultFieldCount(), 1);
  std::vector<Byte> rec(size_t(r.GetRecordLength()));
  r.InitRecord(rec.data());
  EXPECT_TRUE(r.IsRecordFieldNull(0, rec.data()));
  // Only field A has a default. Applying it clears A's null flag and leaves B null.
  r.SetDefaultFieldValues(rec.data());
  Integer got = 0;
  // GetRecordField returns whether the field is null and copies its value out.
  EXPECT_FALSE(r.GetRecordField(0, rec.data(), &got));
  EXPECT_EQ(got, 1234);
  EXPECT_TRUE(r.IsRecordFieldNull(1, rec.data()));
  EXPECT_TRUE(r.IsRecordFieldNull(0, nullptr));
  // With no record at all, every field reads as null and required fields are not satisfied.
  EXPECT_FALSE(r.HasRequiredFields(nullptr));
}

TEST(DataDictionary, DefaultsOnFieldsLongerThanTheirBufferAreRefused) {
  TffDataDictionary d(4096);
  TffVCheckDescriptor v;
  v.vdHasDefVal = true;
  // A WideString of 200 characters takes 402 bytes, more than the default buffer holds. It is
  // refused and nothing is added.
  EXPECT_EQ(CodeOf([&] { d.AddField("Long", "", fftWideString, 200, 0, false, &v); }), 338);
  EXPECT_EQ(d.FieldCount(), 0);
  d.AddField("Short", "", fftShortString, 255, 0, false, &v);
  EXPECT_EQ(d.FieldCount(), 1);
}

TEST(DataDictionary, CorruptStreamsAreRefusedAndLeaveItCleared) {
  TffDataDictionary d(4096);
  d.AddField("ID", "", fftInt32, 0, 0, false, nullptr);
  d.AddField("Name", "", fftShortString, 20, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 1;
  d.AddIndex("ByName", "", 0, 1, f, h, false, true, true);
  const std::string good = Bytes(d);
  // Every truncation of a good stream is refused.
  for (size_t n = 0; n < good.size(); ++n) {
    TffDataDictionary r(4096);
    // Every proper prefix of a good stream must throw, even one of zero bytes. The failed read
    // must leave the default index but no fields.
    EXPECT_THROW(Load(r, good.substr(0, n)), EReadError) << n;
    EXPECT_EQ(r.FieldCount(), 0);
    EXPECT_EQ(r.IndexCount(), 1);
  }
  // Single-byte damage never crashes: it is read or refused.
  for (size_t i = 0; i < good.size(); ++i) {
    for (int delta : {1, 0x7F, 0xFF}) {
      std::string bad = good;
      // Adding 1, 0x7F or 0xFF wraps within a byte, so each byte is nudged up, moved halfway round
      // or nudged down.
      bad[i] = char(Byte(bad[i]) + delta);
      TffDataDictionary r(4096);
      try {
        Load(r, bad);
        for (Integer k = 0; k < r.FieldCount(); ++k) {
          // Whenever a damaged stream is accepted, every field must still end within the field
          // data.
          EXPECT_LE(r.GetFieldOffset(k) + r.GetFieldLength(k), r.FieldDataLength());
        }
      } catch (const EReadError&) {
        EXPECT_EQ(r.FieldCount(), 0);
      }
    }
  }
  // A field placed outside the record.
  std::string moved = good;
  const auto at = moved.find(std::string("\x02\x04\x02\x08", 4));  // ID: length 4, type 8
  ASSERT_NE(at, std::string::npos);
  // at + 1 is the length value of ID. Setting it to 0x70 = 112 makes the field run far past the 4
  // bytes of field data.
  moved[at + 1] = 0x70;

  // Once found by fuzzing: a Currency field stored with 4 bytes, in an index
  // whose key length was computed from that length; comparing its keys read
  // 8 bytes per value.
  const std::string currencyOfFour = FromHex(
      "0802020612446174612f44617461446963742046696c65060346463203001002000605606c6f62730603424c420300100202020406"
      "02496406036b65790200020002000204020800f806044e616d6506000206020002040207022e0809060008080902686900000000"
      "06045768656e060002000200020b0204020e080806046d654d6f060002000200020f020802130808021702030605427944617906"
      "000200020c02020201020209090906045573657206000200020c02ff080808");
  // Once found by fuzzing: 32769 fields of 65535 bytes, whose running offset
  // overflowed; the same with units that agree with the length.
  const std::vector<StoredField> wrapping(32769, StoredField{fftByteArray, 0, 65535});
  // 32769 × 65535 = 2147516415 exceeds 2^31 - 1, so the stored 32-bit offsets and data length wrap
  // negative.
  const std::vector<StoredField> wrappingAgreeing(32769, StoredField{fftByteArray, 65535, 65535});

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"field outside the record", moved},
      {"currency of 4 bytes (fuzz input)", currencyOfFour},
      {"currency of 4 bytes", StreamOf(4096, {{fftCurrency, 0, 4}}, true)},
      {"int32 of 2 bytes", StreamOf(4096, {{fftInt32, 0, 2}}, true)},
      {"extended of 8 bytes", StreamOf(4096, {{fftExtended, 0, 8}}, true)},
      {"BLOB of 4 bytes", StreamOf(4096, {{fftBLOB, 0, 4}}, false)},
      {"short string of 300", StreamOf(4096, {{fftShortString, 300, 301}}, true)},
      {"short string longer than its units", StreamOf(4096, {{fftShortString, 10, 12}}, true)},
      {"null string without its terminator", StreamOf(4096, {{fftNullString, 20, 20}}, true)},
      {"wide string of odd length", StreamOf(4096, {{fftWideString, 5, 11}}, true)},
      {"byte array longer than its units", StreamOf(4096, {{fftByteArray, 10, 11}}, true)},
      {"byte array of no bytes", StreamOf(4096, {{fftByteArray, 0, 0}}, false)},
      {"record one byte past the block", StreamOf(4096, {{fftByteArray, 4060, 4060}}, false)},
      {"record past the block over two fields", StreamOf(4096, {{fftInt32, 0, 4}, {fftByteArray, 4056, 4056}}, false)},
      {"offsets that overflow (fuzz input)", StreamOf(4096, wrapping, false)},
      {"offsets that overflow, lengths agreeing", StreamOf(65536, wrappingAgreeing, false)},
  };
  for (const auto& c : cases) {
    TffDataDictionary r(4096);
    // Adding a field before the read shows that a refused stream also clears what the dictionary
    // held before.
    r.AddField("Old", "", fftInt32, 0, 0, false, nullptr);
    EXPECT_THROW(Load(r, c.bytes), EReadError) << c.what;
    EXPECT_EQ(r.FieldCount(), 0) << c.what;
    EXPECT_EQ(r.FileCount(), 0) << c.what;
    EXPECT_EQ(r.IndexCount(), 1) << c.what;
  }
}

TEST(DataDictionary, StreamsAtTheLimitsAreRead) {
  struct Case {
    const char* what;
    std::string bytes;
    Integer recordLength;
  } cases[] = {
      {"currency of 8 bytes", StreamOf(4096, {{fftCurrency, 0, 8}}, true), 9},
      {"record filling the block", StreamOf(4096, {{fftByteArray, 4059, 4059}}, false), 4060},
      {"record filling it over two fields", StreamOf(4096, {{fftInt32, 0, 4}, {fftByteArray, 4055, 4055}}, false),
       4060},
      {"the data file's block size counts", StreamOf(65536, {{fftByteArray, 65499, 65499}}, false), 65500},
      {"short string of 255", StreamOf(4096, {{fftShortString, 255, 256}}, true), 257},
  };
  for (const auto& c : cases) {
    TffDataDictionary r(4096);
    ASSERT_NO_THROW(Load(r, c.bytes)) << c.what;
    EXPECT_EQ(r.GetRecordLength(), c.recordLength) << c.what;
    EXPECT_NO_THROW(r.CheckValid()) << c.what;
  }
}

// Whatever AddField makes, the reader takes back: its checks and the type
// table agree.
TEST(DataDictionary, EveryFieldTypeReadsBack) {
  // The large block leaves room for every type at 255 units in one record.
  TffDataDictionary d(16384);
  Integer n = 0;
  auto add = [&](TffFieldType t, Integer units) { d.AddField("F" + std::to_string(n++), "", t, units, 2, false, nullptr); };
  // Every type from fftBoolean to fftBLOBFile is added with 7 units and 2 decimals; AddField
  // normalises both as each type requires.
  for (int t = fftBoolean; t <= fftBLOBFile; ++t) add(TffFieldType(t), 7);
  for (int t = fftByteArray; t <= fftWideString; ++t) {
    add(TffFieldType(t), 1);
    add(TffFieldType(t), 255);
  }
  add(fftShortString, 0);
  add(fftWideString, 0);
  TffFieldList f{};
  TffFieldIHList h{};
  for (Integer i = 0; i < 16; ++i) f[size_t(i)] = i;
  // The index uses 16 fields, the most AddIndex accepts.
  d.AddIndex("First16", "", 0, 16, f, h, false, true, false);
  const std::string s = Bytes(d);
  TffDataDictionary r(4096);
  ASSERT_NO_THROW(Load(r, s));
  EXPECT_EQ(r.FieldCount(), n);
  EXPECT_EQ(Bytes(r), s);
}

TEST(DataDictionary, FieldSizesThatOverflowAreRefused) {
  TffDataDictionary d(4096);
  // 0x40000000 two-byte characters would need 2^31 bytes, which no Integer can hold. 0x7FFFFFFF
  // plus a terminator overflows in the same way.
  EXPECT_EQ(CodeOf([&] { d.AddField("W", "", fftWideString, 0x40000000, 0, false, nullptr); }), 338);
  EXPECT_EQ(CodeOf([&] { d.AddField("N", "", fftNullString, 0x7FFFFFFF, 0, false, nullptr); }), 338);
  EXPECT_EQ(CodeOf([&] { d.AddField("S", "", fftShortString, 256, 0, false, nullptr); }), 338);
  EXPECT_EQ(CodeOf([&] { d.AddField("B", "", fftByteArray, -3, 0, false, nullptr); }), 338);
  // Each refusal leaves the field list untouched.
  EXPECT_EQ(d.FieldCount(), 0);
}

TEST(DataDictionary, AssignCopiesAndReadOnlyRefusesChanges) {
  TffDataDictionary d(4096);
  d.SetIsEncrypted(true);
  d.AddFile("blobs", "BLB", 4096, ftBLOBFile);
  d.AddField("ID", "", fftInt32, 0, 0, true, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  d.AddIndex("ByID", "", 0, 1, f, h, false, true, false);
  TffDataDictionary c(4096);
  c.Assign(&d);
  // Assign copies the encryption flag, files, fields and indexes, so both write the same stream.
  EXPECT_EQ(Bytes(c), Bytes(d));
  EXPECT_EQ(c.BLOBFileNumber(), 1);
  TPersistent other;
  EXPECT_EQ(CodeOf([&] { c.Assign(&other); }), 322);

  std::vector<Integer> blobs;
  EXPECT_TRUE(c.IsFieldLayoutEqual(d, blobs));
  TffDataDictionary empty1(4096), empty2(4096);
  // Two empty dictionaries do not compare as equal layouts.
  EXPECT_FALSE(empty1.IsFieldLayoutEqual(empty2, blobs));

  c.RemoveIndex(1);
  EXPECT_EQ(c.IndexCount(), 1);
  // An index number that does not exist is ignored without an error.
  c.RemoveIndex(9);
  EXPECT_EQ(c.IndexCount(), 1);
}

TEST(DataDictionary, RecordFieldAccess) {
  TffDataDictionary d(4096);
  d.AddField("A", "", fftInt16, 0, 0, true, nullptr);
  d.AddField("B", "", fftInt32, 0, 0, false, nullptr);
  // Filling the record with 0xAA shows which bytes InitRecord sets.
  std::vector<Byte> rec(size_t(d.GetRecordLength()), 0xAA);
  d.InitRecord(rec.data());
  // The flag byte at offset 8 is set in full, so both fields and the six unused bits read as set.
  EXPECT_EQ(rec[8], 0xFF);
  EXPECT_FALSE(d.HasRequiredFields(rec.data()));
  const int16_t a = 7;
  d.SetRecordField(0, rec.data(), &a);
  EXPECT_TRUE(d.HasRequiredFields(rec.data()));
  // Setting A clears only its bit, bit 0.
  EXPECT_EQ(rec[8], 0xFE);
  d.SetRecordField(0, rec.data(), nullptr);
  EXPECT_TRUE(d.IsRecordFieldNull(0, rec.data()));
  // Setting a field from nullptr marks it null and zeroes its bytes.
  EXPECT_EQ(rec[0], 0);
  EXPECT_EQ(d.GetFieldFromName("b"), 1);
  EXPECT_EQ(d.GetFieldFromName("C"), -1);
  // Field 2 is past the last field, so this gets code 320.
  EXPECT_EQ(CodeOf([&] { d.GetFieldLength(2); }), 320);
}

}  // namespace
