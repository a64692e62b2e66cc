/*
 * Tests the resource table: FindResource matches type and name ignoring case and returns null when
 * either differs. RegisterResource adds entries at run time, and ResourceNames lists the names of
 * one type. The tests expect SYS_TEST, LIBRARY_DATA and TEST_STRINGS to be registered before they
 * run, with contents known here. The last tests check the STR0 string-table layout and, when
 * QUORVEL_RESTOOL is defined, the converter's error messages.
 */
#include "platform/rtl/resources.h"

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/rtl/rtl_temp_dir.h"

namespace {

// The literal holds a zero byte in the middle. sizeof minus 1 drops only the final terminator, so
// comparisons also cover the bytes after the inner zero.
const char kEmbedded[] = "Embedded \xE4 bytes\0\1\xFF end";

TEST(Resources, FoundByTypeAndNameIgnoringCase) {
  const TResource* r = FindResource("krn_system", "sys_test");
  ASSERT_NE(r, nullptr);
  // Type and name come back in upper case whatever case the query used.
  EXPECT_EQ(r->Type, "KRN_SYSTEM");
  EXPECT_EQ(r->Name, "SYS_TEST");
  ASSERT_EQ(r->Data.size(), sizeof kEmbedded - 1);
  EXPECT_EQ(std::memcmp(r->Data.data(), kEmbedded, r->Data.size()), 0);
  // Type and name must both match: the right name under another type is not found.
  EXPECT_EQ(FindResource("RCDATA", "SYS_TEST"), nullptr);
  EXPECT_EQ(FindResource("KRN_SYSTEM", "SYS_OTHER"), nullptr);
}

TEST(Resources, ResourceOfAStaticLibraryReachesTheProgram) {
  const TResource* r = FindResource(RT_RCDATA, "LIBRARY_DATA");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Data.size(), sizeof kEmbedded - 1);
}

TEST(Resources, LaterDuplicatesAreIgnored) {
  static const Byte first[] = {1};
  static const Byte second[] = {2, 2};
  RegisterResource("TEST", "Dup", first, sizeof first);
  // The second registration differs only in case, so it counts as a duplicate and is dropped. The
  // data stays one byte, and the list keeps the first spelling.
  RegisterResource("test", "DUP", second, sizeof second);
  const TResource* r = FindResource("Test", "dup");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Data.size(), 1u);
  EXPECT_EQ(ResourceNames("TEST"), (std::vector<std::string>{"Dup"}));
}

Cardinal U32(std::span<const Byte> d, std::size_t at) {
  // Reads a little-endian 32-bit value at offset at: bytes 5,0,0,0 give 5.
  return Cardinal(d[at]) | Cardinal(d[at + 1]) << 8 | Cardinal(d[at + 2]) << 16 | Cardinal(d[at + 3]) << 24;
}

// The layout is "STR0", a 32-bit count, then one 12-byte entry per string with its code, text
// offset and length. The texts follow as UTF-16LE.
TEST(StringTableResource, HasTheStr0LayoutSortedByCode) {
  const TResource* r = FindResource(RT_RCDATA, "TEST_STRINGS");
  ASSERT_NE(r, nullptr);
  std::span<const Byte> d = r->Data;
  ASSERT_GE(d.size(), 8u);
  EXPECT_EQ(std::memcmp(d.data(), "STR0", 4), 0);
  ASSERT_EQ(U32(d, 4), 5u);

  struct Entry {
    Cardinal code;
    std::u16string text;
  } expected[] = {
      {1, u"String not found: %d"},
      {2, u""},
      {16, u"Path C:\\Data\\ stays"},
      {300, u"Third with tab\there"},
      {0xFFFFFFFFu, u"Last \u20AC \u00E4 \U0001F600"},
  };
  // The first text starts after the 8-byte header and five 12-byte entries: 8 + 60 = 68.
  std::size_t textAt = 8 + 12 * 5;
  std::size_t total = textAt;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const Entry& e = expected[i];
    std::size_t at = 8 + 12 * i;
    EXPECT_EQ(U32(d, at), e.code);
    EXPECT_EQ(U32(d, at + 4), textAt);  // texts follow one another in code order
    // The length counts UTF-16 units, so the final emoji counts as two.
    ASSERT_EQ(U32(d, at + 8), e.text.size());
    for (std::size_t k = 0; k < e.text.size(); ++k)
      EXPECT_EQ(char16_t(d[textAt + 2 * k] | d[textAt + 2 * k + 1] << 8), e.text[k]);
    textAt += 2 * e.text.size();
    total += 2 * e.text.size();
  }
  EXPECT_EQ(d.size(), total);  // no terminators, no padding
}

#ifdef QUORVEL_RESTOOL
// The converter refuses malformed tables with the file and line at fault.
TEST(StringTableTool, RejectsMalformedSources) {
  // Runs the converter through the shell on each malformed source. It expects exit status 1 and a
  // stderr message naming the line at fault.
  TTempDir dir;
  struct {
    const char* source;
    const char* message;
  } cases[] = {
      {"1\ta\n1\tb\n", ":2: duplicate code 1"},
      {"# c\n7 no tab\n", ":2: expected <code><TAB><text>"},
      {"12x\ttext\n", ":1: bad code '12x'"},
      {"-1\ttext\n", ":1: bad code '-1'"},
      {"4294967296\ttext\n", ":1: code out of range"},
      {"\tno code\n", ":1: missing code"},
      {"5\tbad \xC3\x28 utf8\n", ":1: text is not valid UTF-8"},
      {"5\toverlong \xC0\xAF\n", ":1: text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    WriteText(dir / "in.txt", c.source);
    // Single quotes keep the shell from splitting or expanding the paths.
    std::string cmd = std::string("'") + QUORVEL_RESTOOL + "' strtable '" + (dir / "in.txt") + "' '" +
                      (dir / "out.bin") + "' 2>'" + (dir / "err.txt") + "'";
    int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(ReadText(dir / "err.txt").find(c.message), std::string::npos) << ReadText(dir / "err.txt");
  }
  // An empty table is valid: just the header.
  WriteText(dir / "in.txt", "\xEF\xBB\xBF# nothing\r\n\r\n");
  // The source has a byte-order mark, a comment and CR LF endings. It must still give only the
  // "STR0" header and a zero count.
  std::string cmd = std::string("'") + QUORVEL_RESTOOL + "' strtable '" + (dir / "in.txt") + "' '" +
                    (dir / "out.bin") + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadText(dir / "out.bin"), std::string("STR0\0\0\0\0", 8));
}
#endif

}  // namespace
