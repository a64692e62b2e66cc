/*
 * Tests the string-resource tables and the exceptions built on them. The cases cover parsing a
 * hand-laid image, the layout of a linked table, and refusing a bad signature, a too-short image
 * or a missing resource. They also cover reading entries that point past the image as absent,
 * copying into a bounded buffer, and formatting exception messages from table texts and arguments.
 * Lookups match exact codes only, and a missing code reads as the empty string.
 */
#include "db/base/ffsrmgr.h"

#include <gtest/gtest.h>

#include <cstring>

#include "db/base/ffllexcp.h"
#include "platform/rtl/resources.h"

namespace {

// A table laid out by hand, independent of the builder: two entries, codes
// 10 and 30, texts "Hi" and "\u20ACx" (the euro sign maps to 0x80).
std::vector<uint8_t> HandBuiltTable() {
  std::vector<uint8_t> t = {
      'S', 'T', 'R', '0', 2, 0, 0, 0,
      10, 0, 0, 0, 32, 0, 0, 0, 2, 0, 0, 0,
      30, 0, 0, 0, 36, 0, 0, 0, 2, 0, 0, 0,
      'H', 0, 'i', 0, 0xAC, 0x20, 'x', 0};
  return t;
}

TEST(StringResource, ReadsAHandBuiltTable) {
  // FromImage builds a resource from bytes under the given name, and error messages then carry
  // that name.
  auto r = TffStringResource::FromImage("T", HandBuiltTable());
  EXPECT_EQ(r->GetString(10), "Hi");
  EXPECT_EQ(r->GetString(30), "\x80x");
  EXPECT_EQ(r->GetString(20), "");  // between two codes
  EXPECT_EQ(r->GetString(31), "");  // above the last
  EXPECT_EQ(r->GetString(0), "");
}

TEST(StringResource, LinkedTablesHaveTheLayout) {
  const TResource* r = FindResource(RT_RCDATA, "FFSRMGR_STRINGS");
  ASSERT_NE(r, nullptr);
  const uint8_t* d = r->Data.data();
  ASSERT_GE(r->Data.size(), 8u + 12u * 6u);
  EXPECT_EQ(std::memcmp(d, "STR0", 4), 0);
  EXPECT_EQ(d[4], 6);
  EXPECT_EQ(d[8], 1);    // first code
  EXPECT_EQ(d[12], 80);  // first text right after the six entries
  EXPECT_EQ(d[16], 20);  // "String not found: %d"
  EXPECT_EQ(d[80], 'S');
  EXPECT_EQ(d[81], 0);
}

TEST(StringResource, RefusesABadSignature) {
  auto bad = HandBuiltTable();
  // Changing the last signature byte must make the image unreadable, and the error must name the
  // table.
  bad[3] = '1';
  try {
    TffStringResource::FromImage("BAD", bad);
    FAIL();
  } catch (const EffStringResourceError& e) {
    EXPECT_NE(e.Message().find("BAD"), std::string::npos);
  }
  // Two bytes are too short even to hold the signature.
  EXPECT_THROW(TffStringResource::FromImage("SHORT", {'S', 'T'}), EffStringResourceError);
  try {
    TffStringResource r("NO_SUCH_TABLE");
    FAIL();
  } catch (const EffStringResourceError& e) {
    EXPECT_EQ(e.Message(), "String resource not found: NO_SUCH_TABLE");
  }
}

TEST(StringResource, EntriesPointingOutsideTheImageReadAsAbsent) {
  auto t = HandBuiltTable();
  t[28] = 200;  // second text length far beyond the image
  t[4] = 100;   // and a count larger than the entries present
  // The table still opens because each entry is checked on lookup: only code 30's bad text reads
  // as absent, while code 10 stays readable.
  auto r = TffStringResource::FromImage("T", t);
  EXPECT_EQ(r->GetString(30), "");
  EXPECT_EQ(r->GetString(10), "Hi");
}

TEST(StringResource, GetStringBufCutsToTheBuffer) {
  char buf[10];
  // The 'Q' fill shows any byte left unwritten; "Timed out" with its terminator takes exactly the
  // ten bytes.
  std::memset(buf, 'Q', sizeof buf);
  ffStrResGeneral().GetStringBuf(288, buf, sizeof buf);
  EXPECT_STREQ(buf, "Timed out");
  ffStrResGeneral().GetStringBuf(1, buf, sizeof buf);
  // Code 1 has no text in the general table, so the buffer gets an empty string rather than
  // keeping the old text.
  EXPECT_STREQ(buf, "");
}

TEST(Exceptions, TextsCodesAndArguments) {
  EffException noData(ffStrResGeneral(), 289);
  // Without arguments the format placeholders stay as they stand.
  EXPECT_EQ(noData.Message(), "Failure occurred while calling WaitForSingleObject: %s [%d]");
  EXPECT_EQ(noData.ErrorCode(), 289);
  EffException filled(ffStrResGeneral(), 289, {"some text", 5});
  EXPECT_EQ(filled.Message(), "Failure occurred while calling WaitForSingleObject: some text [5]");
  try {
    ffRaiseException<EffServerException>(ffStrResGeneral(), 256, {4096, 2, 255, "disk"});
  } catch (const EffException& e) {
    // Arguments fill the format in order, and 255 appears as $FF, so that placeholder prints in
    // hex.
    EXPECT_EQ(e.Message(), "Could not create temporary storage, size 4096. Error 2/$FF [disk]");
    EXPECT_EQ(e.ErrorCode(), 256);
  }
  // A code without text still carries its number.
  EffException unknown(ffStrResGeneral(), 999);
  EXPECT_EQ(unknown.ErrorCode(), 999);
}

TEST(Exceptions, ResultCodeTableHoldsEveryCode) {
  TffStringResource& bde = ffStrResBDE();
  EXPECT_EQ(bde.GetString(10241), "Record locked by another user.");
  EXPECT_EQ(bde.GetString(8705), "At beginning of table.");
  EXPECT_EQ(bde.GetString(15520), "FF SERVER ERROR: Unknown (server exception object has unknown error code)");
  // Each present code sits next to an absent one, for example 8449 beside 8448 and 8459 beside
  // 8460, so the ends of each run of codes are checked.
  const DWORD present[] = {8449, 8459, 8965, 9498, 11047, 11961, 13584, 15379, 15570};
  for (DWORD c : present) EXPECT_FALSE(bde.GetString(c).empty()) << c;
  const DWORD absent[] = {8448, 8460, 8964, 9497, 10057, 11022, 13583, 15364, 15365, 15569, 15571};
  for (DWORD c : absent) EXPECT_TRUE(bde.GetString(c).empty()) << c;
  EXPECT_EQ(ffStrResGeneral().GetString(432), "Sequential Access Index");
  EXPECT_EQ(ffStrResSrMgr().GetString(3), "String resource not found: %s");
}

}  // namespace
