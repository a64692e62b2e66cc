// Entry headers: byte layout, reading rules, the older format, the start of
// self-extracting archives, and every header error.
#include <gtest/gtest.h>

#include "archive/complha.h"
#include "lha_support.h"

using lhatest::Bytes;

namespace {

// Serializes one header into a memory stream and returns its bytes, so layouts can be compared
// exactly.
std::string WriteHeader(const TCompLHAHeader& h, const std::string& name, Word crc) {
  TStringStream s;
  WriteLhaHeader(s, h, name, crc);
  return s.DataString();
}

// The fixed sizes, time and date give known bytes at known offsets; only level, packed size and
// attribute vary between tests.
TCompLHAHeader SampleHeader(Byte level, Integer packed, Byte attribute) {
  TCompLHAHeader h;
  h.Method = LhaMethodId(colh5);
  h.PackedSize = packed;
  h.OriginalSize = 0x5678;
  h.Time = 0x6B4A;
  h.Date = 0x5A21;
  h.Attribute = attribute;
  h.Level = level;
  return h;
}

// Reads the single header of `bytes` and returns the exception text, or "" when
// it was read.
std::string ReadError(const std::string& bytes, bool older = false) {
  TStringStream s(bytes);
  TCompLHAHeader h;
  std::string name;
  Word crc;
  try {
    // Only ECompLHA and its subclasses are caught, so any other exception still fails the test.
    ReadLhaHeader(s, h, name, crc, older);
  } catch (const ECompLHA& e) {
    return e.Message();
  }
  return "";
}

}  // namespace

TEST(LhaCrc, KnownValues) {
  EXPECT_EQ(LhaCrc16(""), 0);
  EXPECT_EQ(LhaCrc16("A"), 0x30C0);
  EXPECT_EQ(LhaCrc16("123456789"), 0xBB3D);
  EXPECT_EQ(LhaCrc16("LHA archive"), 0xCF43);
  // Continuing a CRC over pieces gives the CRC of the whole.
  EXPECT_EQ(LhaCrc16(LhaCrc16(0, "12345", 5), "6789", 4), 0xBB3D);
}

TEST(LhaHeaderLayout, Level0EntryIsByteExact) {
  // Name, sizes, time, date, attribute 0x01 | 0x20, level 0, CRC; the checksum
  // is the byte sum of offsets 2..28.
  const std::string expected =
      Bytes({0x1B, 0xE9, '-', 'l', 'h', '5', '-', 0x34, 0x12, 0x00, 0x00, 0x78, 0x56, 0x00, 0x00,
             0x4A, 0x6B, 0x21, 0x5A, 0x21, 0x00, 0x05, 'A', '.', 'T', 'X', 'T', 0xEF, 0xBE});
  const TCompLHAHeader h = SampleHeader(0, 0x1234, 0x01);
  // The attribute is written as 0x21 with the 0x20 bit added, while the caller's header keeps
  // 0x01.
  EXPECT_EQ(WriteHeader(h, "A.TXT", 0xBEEF), expected);
  EXPECT_EQ(h.PackedSize, 0x1234);  // the caller's header is left alone
  EXPECT_EQ(h.Attribute, 0x01);

  // Data bytes matching the packed size follow, so the read does not fail with data past the end
  // of the archive.
  TStringStream s(expected + std::string(0x1234, 'x'));
  TCompLHAHeader r;
  std::string name;
  Word crc = 0;
  ASSERT_TRUE(ReadLhaHeader(s, r, name, crc));
  EXPECT_EQ(name, "A.TXT");
  EXPECT_EQ(crc, 0xBEEF);
  EXPECT_EQ(r.PackedSize, 0x1234);
  EXPECT_EQ(r.OriginalSize, 0x5678);
  // Time and date are joined into one value with the date in the high word.
  EXPECT_EQ(r.DosDateTime(), 0x5A216B4A);
  EXPECT_EQ(r.Attribute, 0x21);
  EXPECT_EQ(r.HeaderLevel(), 0);
  // Reading leaves the stream at the first byte of the entry's data.
  EXPECT_EQ(s.Position(), static_cast<Int64>(expected.size()));
}

TEST(LhaHeaderLayout, Level1EntryWithFolderAndAttributeIsByteExact) {
  // DATA\SUB\FILE.FF2 with attribute 0x01: file name only in the base header,
  // OS "M", attribute extended header 0x21, folder header DATA 0xFF SUB 0xFF,
  // and a packed size 5 + 12 larger than the data.
  const std::string expected = Bytes(
      {0x21, 0x0A, '-',  'l',  'h',  '5',  '-',  0x75, 0x00, 0x00, 0x00, 0x78, 0x56,
       0x00, 0x00, 0x4A, 0x6B, 0x21, 0x5A, 0x20, 0x01, 0x08, 'F',  'I',  'L',  'E',
       '.',  'F',  'F',  '2',  0xEF, 0xBE, 'M',  0x05, 0x00, 0x40, 0x21, 0x00, 0x0C,
       0x00, 0x02, 'D',  'A',  'T',  'A',  0xFF, 'S',  'U',  'B',  0xFF, 0x00, 0x00});
  const TCompLHAHeader h = SampleHeader(1, 100, 0x01);
  // The written packed size is 0x75 = 117, that is 100 plus the 5-byte attribute header and the
  // 12-byte folder header.
  EXPECT_EQ(WriteHeader(h, "DATA\\SUB\\FILE.FF2", 0xBEEF), expected);

  TStringStream s(expected + std::string(100, 'x'));
  TCompLHAHeader r;
  std::string name;
  Word crc = 0;
  ASSERT_TRUE(ReadLhaHeader(s, r, name, crc));
  EXPECT_EQ(name, "DATA\\SUB\\FILE.FF2");
  // Reading subtracts the extended headers again: 117 - 5 - 12 = 100.
  EXPECT_EQ(r.PackedSize, 100);  // net of the extended headers
  EXPECT_EQ(r.Attribute, 0x21);
  EXPECT_EQ(r.HeaderLevel(), 1);
  EXPECT_EQ(s.Position(), static_cast<Int64>(expected.size()));
}

TEST(LhaHeaderLayout, Level1WithoutAttributeOrFolderHasNoExtendedHeaders) {
  const std::string bytes = WriteHeader(SampleHeader(1, 40, 0), "F.TXT", 0x1111);
  // Two leading bytes, a 25-byte base with its next-size field, and the 5-byte name; the header
  // size byte is 25 + 5 = 30.
  ASSERT_EQ(bytes.size(), 2u + 25 + 5);
  EXPECT_EQ(static_cast<Byte>(bytes[0]), 25 + 5);
  // The only next-size field is zero, so no extended header follows.
  EXPECT_EQ(bytes.substr(bytes.size() - 2), Bytes({0, 0}));
  EXPECT_EQ(static_cast<Byte>(bytes[7]), 40);  // packed size = data length
  // The archive bit is added even to attribute 0.
  EXPECT_EQ(static_cast<Byte>(bytes[19]), 0x20);
}

TEST(LhaHeaderLayout, Level0KeepsFolderInNameAndSetsArchiveBit) {
  const std::string bytes = WriteHeader(SampleHeader(0, 0, 0), "DATA\\F.TXT", 0);
  // At level 0 the whole path is the name, 10 bytes, stored at offset 22 with its length in front.
  EXPECT_EQ(static_cast<Byte>(bytes[21]), 10);
  EXPECT_EQ(bytes.substr(22, 10), "DATA\\F.TXT");
  EXPECT_EQ(static_cast<Byte>(bytes[19]), 0x20);
}

TEST(LhaHeaderLayout, NamesTooLongForTheHeaderAreRefused) {
  struct Case {
    Byte level;
    std::string name;
    bool fits;
  } cases[] = {
      {0, std::string(233, 'N'), true},
      {0, std::string(234, 'N'), false},
      {1, std::string(230, 'N'), true},
      {1, std::string(231, 'N'), false},
      {1, std::string(300, 'D') + "\\" + std::string(230, 'N'), true},  // folder goes apart
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.size());
    if (c.fits) {
      TStringStream s(WriteHeader(SampleHeader(c.level, 0, 0), c.name, 0));
      TCompLHAHeader r;
      std::string name;
      Word crc;
      ASSERT_TRUE(ReadLhaHeader(s, r, name, crc));
      EXPECT_EQ(name, c.name);
    } else {
      EXPECT_THROW(WriteHeader(SampleHeader(c.level, 0, 0), c.name, 0), ECompLHAInvalidHeader);
    }
  }
}

TEST(LhaHeaderRead, ClosingZeroAndShortReadsEndTheArchive) {
  for (const std::string& bytes :
       {Bytes({0}), std::string(), WriteHeader(SampleHeader(0, 0, 0), "ABC", 0).substr(0, 23)}) {
    TStringStream s(bytes);
    TCompLHAHeader h;
    std::string name;
    Word crc;
    EXPECT_FALSE(ReadLhaHeader(s, h, name, crc));
  }
}

TEST(LhaHeaderRead, OsByteUIsAcceptedAndOthersAreNot) {
  std::string bytes = WriteHeader(SampleHeader(1, 0, 0), "F", 0);
  // For the one-byte name, the OS byte follows 22 bytes, the name and the 2-byte CRC.
  const std::size_t os = 22 + 1 + 2;
  auto withOs = [&](char c) {
    std::string b = bytes;
    // The checksum is moved by the same amount as the OS byte, so only the OS check can fail.
    b[1] = static_cast<char>(static_cast<Byte>(b[1]) + static_cast<Byte>(c) - 'M');
    b[os] = c;
    return b;
  };
  EXPECT_EQ(ReadError(withOs('U')), "");
  EXPECT_EQ(ReadError(withOs('W')), "Unsupported OS mode in archive: W");
}

TEST(LhaHeaderRead, EveryErrorTextFromACraftedHeader) {
  const std::string level0 = WriteHeader(SampleHeader(0, 0, 0), "F.TXT", 0);
  const std::string level1 = WriteHeader(SampleHeader(1, 0, 1), "D\\F.TXT", 0);
  auto patch = [](std::string s, std::size_t at, int value) {
    s[at] = static_cast<char>(value);
    return s;
  };
  auto bump = [](std::string s, std::size_t at, int delta) {
    s[at] = static_cast<char>(static_cast<Byte>(s[at]) + delta);
    return s;
  };
  // The stored checksums of the unpatched headers, used to keep patched headers valid or to build
  // the expected text.
  const Byte sum0 = static_cast<Byte>(level0[1]);
  const Byte sum1 = static_cast<Byte>(level1[1]);
  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"level 0x82", patch(level0, 20, 0x82), "Unsupported header level in archive: 130"},
      {"level 2", patch(level0, 20, 2), "Unsupported header level in archive: 2"},
      {"level 0 checksum", patch(level0, 1, sum0 + 1),
       "Bad checksum in LHARC archive header: " + std::to_string(sum0)},
      {"level 1 checksum", patch(level1, 1, sum1 ^ 0x55),
       "Bad checksum in LHA archive header: " + std::to_string(sum1)},
      {"level 1 cut in the base header", level1.substr(0, 22 + 5 + 2 + 1),
       "Unexpected end of extended header section in archive"},
      {"level 1 cut in an extended header", level1.substr(0, level1.size() - 3),
       "Unexpected end of extended header section in archive"},
      // First next-size 2: too small to hold its own type and size fields.
      {"extended header size 2", bump(patch(level1, 22 + 5 + 2 + 1, 2), 1, 2 - 5),
       "Unexpected end of extended header section in archive"},
      // A packed size field of 3 under 10 bytes of extended headers.
      {"negative packed size", bump(patch(level1, 7, 3), 1, 3 - 10),
       "Invalid entry size in archive header"},
      {"data past the end", bump(bump(level0, 7, 1), 1, 1),
       "Entry data extends past the end of the archive"},
      {"original size of 2 GB or more", bump(patch(level0, 14, 0x80), 1, 0x80),
       "Invalid entry size in archive header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ReadError(c.bytes), c.message);
  }
}

TEST(LhaHeaderRead, ExceptionClassesMatchTheFailure) {
  const std::string level0 = WriteHeader(SampleHeader(0, 0, 0), "F.TXT", 0);
  std::string badLevel = level0;
  badLevel[20] = 5;
  std::string badSum = level0;
  badSum[1] = static_cast<char>(badSum[1] + 1);
  TCompLHAHeader h;
  std::string name;
  Word crc;
  TStringStream a(badLevel), b(badSum);
  // A bad level and a bad checksum raise distinct exception classes, so callers can tell them
  // apart.
  EXPECT_THROW(ReadLhaHeader(a, h, name, crc), ECompLHAInvalidHeaderLevel);
  EXPECT_THROW(ReadLhaHeader(b, h, name, crc), ECompLHABadChecksum);
}

TEST(LhaHeaderRead, UnknownTypesAreSkippedAndLongerLevel0HeadersToo) {
  // Level 1 with an extra extended header of type 0x00 holding 2 bytes.
  std::string base = WriteHeader(SampleHeader(1, 3 + 5, 0), "F", 0x1234);
  const std::size_t next = base.size() - 2;
  base[next] = 5;
  base[1] = static_cast<char>(static_cast<Byte>(base[1]) + 5);
  std::string bytes = base + Bytes({0x00, 0xAA, 0xBB, 0, 0}) + "xyz";
  TStringStream s(bytes);
  TCompLHAHeader h;
  std::string name;
  Word crc;
  ASSERT_TRUE(ReadLhaHeader(s, h, name, crc));
  // The unknown header's 5 bytes are taken off the packed size, leaving the 3 data bytes.
  EXPECT_EQ(h.PackedSize, 3);
  EXPECT_EQ(s.Position(), static_cast<Int64>(bytes.size() - 3));

  // Level 0 whose header size claims 3 bytes more than name and CRC.
  std::string l0 = WriteHeader(SampleHeader(0, 2, 0), "F", 0x1234) + "abc" + "zz";
  // The extra 3 bytes sit between the name and the CRC bytes written by WriteHeader; raising the
  // size and the checksum keeps the header valid, and the reader passes over them.
  l0[0] = static_cast<char>(l0[0] + 3);
  l0[1] = static_cast<char>(static_cast<Byte>(l0[1]) + 'a' + 'b' + 'c');
  TStringStream s0(l0);
  ASSERT_TRUE(ReadLhaHeader(s0, h, name, crc));
  // The stream stops after the padded header, before the 2 data bytes.
  EXPECT_EQ(s0.Position(), static_cast<Int64>(l0.size() - 2));
}

TEST(LhaMethods, IdsMapByPositionAndUnknownIdsAreRejected) {
  EXPECT_EQ(LhaMethodFromId(LhaMethodId(colh0)), colh0);
  EXPECT_EQ(LhaMethodFromId(LhaMethodId(colh1)), colh1);
  EXPECT_EQ(LhaMethodFromId(LhaMethodId(colh5)), colh5);
  EXPECT_EQ(LhaMethodFromId(LhaMethodId(coTCR)), coTCR);
  const TLhaMethodId rle = LhaMethodId(coTCR);
  EXPECT_EQ(std::string(rle.data(), 5), "-rle-");
  try {
    // "-lh6-" is well formed but not a supported method, and the message quotes it.
    LhaMethodFromId({{'-', 'l', 'h', '6', '-'}});
    FAIL();
  } catch (const ECompLHAUnrecognizedCompressionMethod& e) {
    EXPECT_STREQ(e.what(), "Unrecognized compression method: \"-lh6-\" in header");
  }
}

// ---- Older format -------------------------------------------------------------------

namespace {

std::string OldArchiveHeader(int type) {
  // 21 bytes in all; the type byte sits at offset 12.
  std::string h = "SPIS" + Bytes({0x1A}) + std::string(16, '\0');
  h[12] = static_cast<char>(type);
  return h;
}

std::string OldEntry(const std::string& name, const std::string& data, int method, int locked,
                     Word check) {
  std::string r(25, '\0');
  r[0] = static_cast<char>(name.size());
  r[2] = 0x4A; r[3] = 0x6B; r[4] = 0x21; r[5] = 0x5A;  // time, date
  r[6] = 0x01;
  r[8] = static_cast<char>(data.size());
  r[12] = static_cast<char>(data.size());
  r[16] = static_cast<char>(method);
  r[17] = static_cast<char>(check & 0xFF);
  r[18] = static_cast<char>(check >> 8);
  // Byte 21 is the locked flag that the reader refuses when nonzero.
  r[21] = static_cast<char>(locked);
  return r + name + data;
}

Word ByteSum(const std::string& s) {
  unsigned sum = 0;
  // The sum wraps at 16 bits through the cast to Word.
  for (char c : s) sum += static_cast<Byte>(c);
  return static_cast<Word>(sum);
}

}  // namespace

TEST(LhaOlderFormat, EntriesAreListedAndExpandedWithTheirByteSum) {
  const std::string a = "plain stored bytes";
  const std::string rle = Bytes({'A', 0x94, 3, 'B'});
  const std::string archive = OldArchiveHeader(1) + OldEntry("A.TXT", a, 0, 0, ByteSum(a)) +
                              OldEntry("R.TXT", rle, 1, 0, ByteSum("AAAB"));
  TStringStream s(archive);
  ASSERT_TRUE(ReadOldArchiveHeader(s));
  // Reading the 21-byte archive header leaves the stream at the first entry.
  EXPECT_EQ(s.Position(), 21);
  TCompLHAHeader h;
  std::string name;
  Word check;
  // The last argument selects the older entry layout.
  ASSERT_TRUE(ReadLhaHeader(s, h, name, check, true));
  EXPECT_EQ(name, "A.TXT");
  // Older-format method 0 maps to stored data and method 1 to run-length data.
  EXPECT_EQ(LhaMethodFromId(h.Method), colh0);
  EXPECT_EQ(h.DosDateTime(), 0x5A216B4A);
  EXPECT_EQ(h.Attribute, 0x01);
  EXPECT_EQ(h.HeaderLevel(), 0);

  auto entries = lhatest::ReadArchive(archive);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Data, a);
  // For older-format entries the check value is the byte sum of the decoded data, so both entries
  // match.
  EXPECT_EQ(entries[0].ComputedCrc, entries[0].StoredCrc);
  EXPECT_EQ(LhaMethodFromId(entries[1].Header.Method), coTCR);
  EXPECT_EQ(entries[1].Data, "AAAB");
  EXPECT_EQ(entries[1].ComputedCrc, entries[1].StoredCrc);
}

TEST(LhaOlderFormat, RecognitionAndErrors) {
  TStringStream notOld(std::string(30, 'x'));
  EXPECT_FALSE(ReadOldArchiveHeader(notOld));
  // A stream not in the older format is left at position 0, so normal reading can start from
  // there.
  EXPECT_EQ(notOld.Position(), 0);
  TStringStream tooShort("SPIS\x1A");
  EXPECT_FALSE(ReadOldArchiveHeader(tooShort));
  TStringStream single(OldArchiveHeader(0));
  try {
    ReadOldArchiveHeader(single);
    FAIL();
  } catch (const ECompLHAInvalidHeader& e) {
    EXPECT_STREQ(e.what(), "Older-format archive type must be multi-file");
  }
  struct Case {
    std::string entry;
    std::string message;
  } cases[] = {
      {OldEntry("L", "x", 0, 1, 0), "Sorry - can't handle locked older-format archives"},
      {OldEntry("C", "x", 3, 0, 0), "Sorry - can't handle custom older-format compression method"},
      {OldEntry("M", "x", 7, 0, 0), "Unrecognized compression method: \"7\" in header"},
      {OldEntry("P", "", 0, 0, 0).substr(0, 13) + Bytes({9}) + OldEntry("P", "", 0, 0, 0).substr(14),
       "Entry data extends past the end of the archive"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadError(c.entry, true), c.message);
  // A 20-byte entry, shorter than the 25-byte fixed part, ends the archive with false.
  TStringStream end(OldEntry("N", "", 0, 0, 0).substr(0, 20));
  TCompLHAHeader h;
  std::string name;
  Word crc;
  EXPECT_FALSE(ReadLhaHeader(end, h, name, crc, true));
}

// ---- Self-extracting archives ----------------------------------------------------------------

TEST(LhaArchiveStartTest, ExeImageLengthGivesTheStart) {
  auto mz = [](int lastPage, int pages, std::size_t size) {
    // Bytes 2 and 3 give the used bytes of the last page, bytes 4 and 5 the page count, both
    // little-endian.
    std::string s = Bytes({'M', 'Z', lastPage & 0xFF, lastPage >> 8, pages & 0xFF, pages >> 8});
    s.resize(size, '\0');
    return s;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* name;
    Int64 start;
  } cases[] = {
      {"two pages, 100 bytes on the last", mz(100, 2, 1000), "SETUP.EXE", 612},
      {"last page count 0 is a full page", mz(0, 1, 1000), "setup.exe", 512},
      {"image longer than the file", mz(0, 3, 1000), "SETUP.EXE", 0},
      {"no page at all", mz(0, 0, 1000), "SETUP.EXE", 0},
      {"not MZ", std::string(1000, 'x'), "SETUP.EXE", 0},
      {"not an .EXE", mz(100, 2, 1000), "SETUP.LZH", 0},
      {"too short", mz(100, 2, 5), "SETUP.EXE", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TStringStream s(c.bytes);
    EXPECT_EQ(LhaArchiveStart(s, c.name), c.start);
    // The stream is left at the returned start, 0 included.
    EXPECT_EQ(s.Position(), c.start);
  }
}

TEST(LhaArchiveStartTest, OpenArchiveForReadingSkipsTheProgramImage) {
  lhatest::TTempDir dir;
  // One page and a last-page count of 0 give an image of exactly 512 bytes.
  std::string image = Bytes({'M', 'Z', 0, 0, 1, 0});
  image.resize(512, '\0');
  const std::string archive =
      lhatest::MakeArchive({{"A.TXT", "hello hello hello"}}, colh5, caLHA);
  lhatest::WriteFileBytes(dir.File("self.exe"), image + archive);
  auto stream = OpenArchiveForReading(dir.File("self.exe"));
  // Opening a file with a program image positions the stream at the first archive byte.
  EXPECT_EQ(stream->Position(), 512);
  TCompLHAHeader h;
  std::string name;
  Word crc;
  ASSERT_TRUE(ReadLhaHeader(*stream, h, name, crc));
  EXPECT_EQ(name, "A.TXT");
}

// Other archivers pad archives after the closing zero byte (zeros, or 0x1A
// up to a record boundary); the entries before the padding are the archive.
TEST(LhaHeaderRead, PaddingAfterTheClosingZeroEndsTheArchive) {
  const std::string archive =
      lhatest::MakeArchive({{"A.TXT", "first entry"}, {"DIR\\B.TXT", "second"}}, colh0, caLHA);
  // The closing zero must be the last byte, so the padding is all that follows it.
  ASSERT_EQ(archive.back(), '\0');
  struct Case {
    const char* what;
    std::string padding;
  } cases[] = {
      {"zeros", std::string(127, '\0')},
      {"0x1A to a record boundary", std::string(100, '\x1A')},
      {"zeros then 0x1A", std::string(30, '\0') + std::string(40, '\x1A')},
      {"a whole header's worth of 0x1A", std::string(22 + 30, '\x1A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<lhatest::TReadEntry> entries;
    ASSERT_NO_THROW(entries = lhatest::ReadArchive(archive + c.padding));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].Name, "A.TXT");
    EXPECT_EQ(entries[1].Name, "DIR\\B.TXT");
    EXPECT_EQ(entries[1].Data, "second");
  }
}

namespace {

// A level-1 entry "F" whose folder is spread over `parts` folder extended
// headers of `part` bytes each, followed by `data`.
std::string Level1WithFolderParts(std::size_t parts, const std::string& part, const std::string& data) {
  // Each part is a type byte, the part bytes and a 2-byte next-size field: 5 bytes for a 2-byte
  // part.
  const std::size_t each = 1 + part.size() + 2;
  std::string bytes =
      WriteHeader(SampleHeader(1, static_cast<Integer>(parts * each + data.size()), 0), "F", 0);
  // The first next-size field closes the base header and counts in its checksum.
  const std::size_t first = bytes.size() - 2;
  bytes[first] = static_cast<char>(each & 0xFF);
  bytes[first + 1] = static_cast<char>(each >> 8);
  // Raising the checksum by both bytes of the new size keeps the base header valid.
  bytes[1] = static_cast<char>(static_cast<Byte>(bytes[1]) + (each & 0xFF) + (each >> 8));
  // Reserving once keeps the 200000-part case from reallocating over and over.
  bytes.reserve(bytes.size() + parts * each + data.size());
  for (std::size_t i = 0; i < parts; ++i) {
    // The last part's next-size of 0 ends the chain.
    const std::size_t next = i + 1 < parts ? each : 0;
    bytes += '\x02';
    bytes += part;
    bytes += static_cast<char>(next & 0xFF);
    bytes += static_cast<char>(next >> 8);
  }
  return bytes + data;
}

}  // namespace

// One folder extended header holds at most 65532 bytes and no writer spreads a
// folder over more; a crafted header of many tiny parts must neither build an
// unbounded name nor take time growing with the square of its size.
TEST(LhaHeaderRead, FolderPartsAreJoinedUpToOneExtendedHeadersWorth) {
  {
    // Each later folder header goes in front of the name built so far.
    TStringStream s(Level1WithFolderParts(3, Bytes({'A', 0xFF}), "xyz"));
    TCompLHAHeader h;
    std::string name;
    Word crc;
    ASSERT_TRUE(ReadLhaHeader(s, h, name, crc));
    // Each 0xFF becomes a backslash, and the three parts put "A\\" three times before the file
    // name.
    EXPECT_EQ(name, "A\\A\\A\\F");
    EXPECT_EQ(h.PackedSize, 3);
  }
  {
    // 32766 parts of 2 bytes make 65532 folder bytes.
    const std::size_t parts = 65532 / 2;  // exactly the limit
    TStringStream s(Level1WithFolderParts(parts, Bytes({'B', 0xFF}), ""));
    TCompLHAHeader h;
    std::string name;
    Word crc;
    ASSERT_TRUE(ReadLhaHeader(s, h, name, crc));
    // The 65532 folder bytes plus the one-byte file name.
    EXPECT_EQ(name.size(), 65532u + 1);
    EXPECT_EQ(name.substr(name.size() - 5), "B\\B\\F");
  }
  // One 2-byte part past the limit is rejected by its own message.
  EXPECT_EQ(ReadError(Level1WithFolderParts(65532 / 2 + 1, Bytes({'B', 0xFF}), "")),
            "Folder name too long in archive header");
  EXPECT_EQ(ReadError(Level1WithFolderParts(200000, Bytes({'C', 0xFF}), "")),
            "Folder name too long in archive header");
}

// In a level-1 folder header 0xFF is the separator, so a folder whose name
// holds byte 0xFF (a letter in Windows-1252) cannot be written there without
// coming back as a different path; level 0 stores the whole name as it is,
// and the file name part of a level-1 header is not converted.
TEST(LhaHeaderLayout, ByteFFInFolderNamesOnlyWhereItReadsBack) {
  const std::string folderFF = "CAF\xFF\\X.TXT";
  // At level 1 a 0xFF inside the folder would read back as a separator, so writing it is refused.
  EXPECT_THROW(WriteHeader(SampleHeader(1, 0, 0), folderFF, 0), ECompLHAInvalidHeader);
  for (const auto& [level, stored] : {std::pair<Byte, std::string>{0, folderFF},
                                      std::pair<Byte, std::string>{1, "DIR\\\xFFX.TXT"}}) {
    SCOPED_TRACE(stored);
    TStringStream s(WriteHeader(SampleHeader(level, 0, 0), stored, 0));
    TCompLHAHeader r;
    std::string name;
    Word crc;
    ASSERT_TRUE(ReadLhaHeader(s, r, name, crc));
    EXPECT_EQ(name, stored);
  }
}
