// Field objects: the field-buffer forms other units rely on, conversions that
// refuse what does not fit, and BLOB contents through the data set's stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/data/memory_dataset.h"
#include "platform/rtl/dateutils.h"

namespace {

class FieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each column gets the field class of its type when the data set opens; "Str" and "Raw" carry
    // sizes 3 and 2, so the too-long cases below have a limit to cross.
    ds_.AddColumn("Str", ftString, 3);
    ds_.AddColumn("Small", ftSmallint);
    ds_.AddColumn("Wrd", ftWord);
    ds_.AddColumn("Int", ftInteger);
    ds_.AddColumn("Auto", ftAutoInc);
    ds_.AddColumn("Bool", ftBoolean);
    ds_.AddColumn("Flt", ftFloat);
    ds_.AddColumn("Cur", ftCurrency);
    ds_.AddColumn("Day", ftDate);
    ds_.AddColumn("Tim", ftTime);
    ds_.AddColumn("Stamp", ftDateTime);
    ds_.AddColumn("Raw", ftBytes, 2);
    ds_.AddColumn("Text", ftMemo);
    ds_.AddColumn("Pic", ftGraphic);
    ds_.AddColumn("Bin", ftTypedBinary);
    ds_.Open();
    // Append leaves an inserted record in edit state, so every test starts with a writable,
    // all-null record; the BLOB writes rely on this.
    ds_.Append();
  }
  TField* F(const char* name) { return ds_.FieldByName(name); }
  // Reads the field's buffer form into a zero-initialised T. The expectation fails on a null
  // field, and the zero value is then returned.
  template <typename T>
  T Raw(const char* name) {
    T v{};
    EXPECT_TRUE(F(name)->GetData(&v));
    return v;
  }

  TMemDataSet ds_;
};

TEST_F(FieldsTest, DefaultFieldsHaveTheClassOfTheirType) {
  EXPECT_NE(dynamic_cast<TSmallintField*>(F("Small")), nullptr);
  EXPECT_NE(dynamic_cast<TAutoIncField*>(F("Auto")), nullptr);
  EXPECT_NE(dynamic_cast<TCurrencyField*>(F("Cur")), nullptr);
  EXPECT_NE(dynamic_cast<TMemoField*>(F("Text")), nullptr);
  EXPECT_NE(dynamic_cast<TGraphicField*>(F("Pic")), nullptr);
  EXPECT_EQ(F("Bin")->DataType(), ftTypedBinary);
  // A string field of size 3 has a data size of 4: room for three characters and a terminating
  // zero.
  EXPECT_EQ(F("Str")->DataSize(), 4);
  // Field numbers count from 1 in column order, so "Stamp", the eleventh column, is 11.
  EXPECT_EQ(F("Stamp")->FieldNo(), 11);
  EXPECT_TRUE(ds_.DefaultFields());
}

TEST_F(FieldsTest, BufferForms) {
  F("Bool")->SetAsBoolean(true);
  // A true boolean is stored as a 16-bit -1, not 1.
  EXPECT_EQ(Raw<int16_t>("Bool"), -1);
  F("Bool")->SetAsBoolean(false);
  EXPECT_EQ(Raw<int16_t>("Bool"), 0);

  F("Day")->SetAsDateTime(EncodeDate(1899, 12, 30));
  // The date buffer is a day count in which 1 Jan of year 1 is day 1, so 1899-12-30 is day 693594.
  EXPECT_EQ(Raw<int32_t>("Day"), 693594);
  F("Day")->SetAsDateTime(EncodeDate(1, 1, 1));
  EXPECT_EQ(Raw<int32_t>("Day"), 1);
  F("Day")->SetAsDateTime(EncodeDate(2026, 12, 12) + 0.75);  // a date field keeps the day
  EXPECT_EQ(F("Day")->AsDateTime(), EncodeDate(2026, 12, 12));

  F("Tim")->SetAsDateTime(EncodeTime(1, 0, 0, 500));
  // Time is milliseconds since midnight: 1 h is 3600 × 1000 = 3600000, plus 500 ms gives 3600500.
  EXPECT_EQ(Raw<int32_t>("Tim"), 3600500);
  EXPECT_EQ(F("Tim")->AsDateTime(), EncodeTime(1, 0, 0, 500));

  const TDateTime noon = EncodeDateTime(1899, 12, 30, 12, 0, 0, 0);
  F("Stamp")->SetAsDateTime(noon);
  // A timestamp is the day count times 86400000 ms plus the time of day; noon adds 12 × 3600000 =
  // 43200000.
  EXPECT_EQ(Raw<double>("Stamp"), 693594.0 * 86400000.0 + 43200000.0);
  EXPECT_EQ(F("Stamp")->AsDateTime(), noon);
  // Before 1899-12-30 the fraction still counts forward: -1.25 is 29 Dec 06:00.
  F("Stamp")->SetAsDateTime(-1.25);
  // For -1.25 the day is 693594 - 2 = 693593, and 0.25 of a day forward is 21600000 ms (6 h).
  EXPECT_EQ(Raw<double>("Stamp"), 693593.0 * 86400000.0 + 21600000.0);
  EXPECT_EQ(F("Stamp")->AsDateTime(), -1.25);

  F("Cur")->SetAsCurrency(12.3456);
  EXPECT_EQ(Raw<double>("Cur"), 12.3456);
  F("Small")->SetAsInteger(-2);
  EXPECT_EQ(Raw<int16_t>("Small"), -2);
  F("Wrd")->SetAsInteger(65535);
  EXPECT_EQ(Raw<uint16_t>("Wrd"), 65535);

  char str[4];
  F("Str")->SetAsString("ab");
  ASSERT_TRUE(F("Str")->GetData(str));
  // The string buffer holds the text zero-terminated; only the first three bytes are compared.
  EXPECT_EQ(std::memcmp(str, "ab\0", 3), 0);
  F("Raw")->SetAsString("x");
  // A bytes field has a fixed length: "x" in a 2-byte field reads back as "x" plus a zero byte.
  EXPECT_EQ(F("Raw")->AsString(), std::string("x\0", 2));
}

// Every case must throw EConvertError and leave the field's previous text unchanged, so a value is
// never truncated or clamped to fit.
TEST_F(FieldsTest, ConversionsThatDoNotFitAreRefused) {
  F("Str")->SetAsString("ok");
  F("Small")->SetAsInteger(5);
  F("Wrd")->SetAsInteger(5);
  F("Int")->SetAsInteger(5);
  F("Bool")->SetAsBoolean(true);
  F("Flt")->SetAsFloat(2.5);
  F("Day")->SetAsDateTime(EncodeDate(2000, 1, 1));
  F("Raw")->SetAsString("ab");
  struct Case {
    const char* name;
    const char* field;
    std::function<void(TField*)> act;
  };
  const Case cases[] = {
      {"TextIntoInteger", "Int", [](TField* f) { f->SetAsString("abc"); }},
      {"BeyondSmallint", "Small", [](TField* f) { f->SetAsInteger(70000); }},
      {"FloatIntoSmallint", "Small", [](TField* f) { f->SetAsFloat(1.5); }},
      {"LargeFloatIntoSmallint", "Small", [](TField* f) { f->SetAsFloat(40000.0); }},
      {"NegativeWord", "Wrd", [](TField* f) { f->SetAsInteger(-1); }},
      {"TooLongText", "Str", [](TField* f) { f->SetAsString("abcd"); }},
      {"TooManyBytes", "Raw", [](TField* f) { f->SetAsString("abc"); }},
      {"FloatFractionAsInteger", "Flt", [](TField* f) { (void)f->AsInteger(); }},
      {"TextNotANumber", "Str", [](TField* f) { (void)f->AsInteger(); }},
      {"NotABoolean", "Bool", [](TField* f) { f->SetAsString("maybe"); }},
      {"NotADate", "Day", [](TField* f) { f->SetAsString("2020-13-45"); }},
      {"DateBeforeYearOne", "Day", [](TField* f) { f->SetAsDateTime(-700000); }},
      {"InfiniteFloat", "Flt", [](TField* f) { f->SetAsFloat(1.0 / 0.0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TField* f = F(c.field);
    const std::string before = f->AsString();
    EXPECT_THROW(c.act(f), EConvertError);
    // Reading the field again after the throw shows that the failed write changed nothing in the
    // buffer.
    EXPECT_EQ(f->AsString(), before);  // nothing was cut to fit
  }
  // A type without a conversion at all is a different error.
  EXPECT_THROW((void)F("Int")->AsBoolean(), EDatabaseError);
  EXPECT_THROW(F("Day")->SetAsBoolean(true), EDatabaseError);
}

TEST_F(FieldsTest, ConversionsThatFit) {
  // -32768.0 is the smallest smallint and has no fraction, so it is accepted, unlike 40000.0 or
  // 1.5 above.
  F("Small")->SetAsFloat(-32768.0);
  EXPECT_EQ(F("Small")->AsInteger(), -32768);
  // Surrounding spaces are trimmed before the integer is parsed.
  F("Int")->SetAsString(" 42 ");
  EXPECT_EQ(F("Int")->AsFloat(), 42.0);
  F("Flt")->SetAsString("3.25");
  EXPECT_EQ(F("Flt")->AsString(), "3.25");
  F("Str")->SetAsString("12");
  EXPECT_EQ(F("Str")->AsInteger(), 12);
  // "yes" is accepted as true, but the field writes its text form back as "True".
  F("Bool")->SetAsString("yes");
  EXPECT_TRUE(F("Bool")->AsBoolean());
  EXPECT_EQ(F("Bool")->AsString(), "True");
  F("Stamp")->SetAsString("2026-12-12 21:30:15");
  EXPECT_EQ(F("Stamp")->AsDateTime(), EncodeDateTime(2026, 12, 12, 21, 30, 15, 0));
  // An Int64 variant that fits in 32 bits is accepted and reads back as a plain integer variant.
  F("Int")->SetAsVariant(TVariant(Int64(7)));
  EXPECT_EQ(F("Int")->AsVariant(), TVariant(7));
  // An empty variant makes the field null, and a null field reads as an empty string.
  F("Int")->SetAsVariant(TVariant());
  EXPECT_TRUE(F("Int")->IsNull());
  EXPECT_EQ(F("Int")->AsString(), "");
  // 1 << 40 does not fit an integer field, so the variant is refused.
  EXPECT_THROW(F("Int")->SetAsVariant(TVariant(Int64(1) << 40)), EConvertError);
}

TEST_F(FieldsTest, OnValidateCanRefuseAValue) {
  // A validation handler runs before the value is stored; throwing from it must leave the field
  // null and the data set unmodified.
  F("Int")->OnValidate = [](TField*) { throw EDatabaseError("refused"); };
  EXPECT_THROW(F("Int")->SetAsInteger(3), EDatabaseError);
  EXPECT_TRUE(F("Int")->IsNull());
  EXPECT_FALSE(ds_.Modified());
}

TEST_F(FieldsTest, BlobContentsGoThroughTheStream) {
  auto* text = static_cast<TBlobField*>(F("Text"));
  EXPECT_EQ(text->AsString(), "");  // null reads empty
  // 130000 bytes with a distinct last byte: a short read or write would lose the 'y' at index
  // 129999.
  std::string big(130000, 'x');
  big[129999] = 'y';
  text->SetAsString(big);
  EXPECT_EQ(text->AsString(), big);
  TStringStream copy;
  text->SaveToStream(copy);
  EXPECT_EQ(copy.DataString(), big);
  // The source holds an embedded zero byte, so an explicit length of 17 is needed to keep the
  // whole content.
  TStringStream source(std::string("from stream\0bytes", 17));
  static_cast<TBlobField*>(F("Bin"))->LoadFromStream(source);
  // Post stores the record; both BLOBs must survive it unchanged.
  ds_.Post();
  EXPECT_EQ(F("Bin")->AsString(), std::string("from stream\0bytes", 17));
  EXPECT_EQ(text->AsString(), big);
  // Files in and out.
  const std::string path = ::testing::TempDir() + "/quorvel_blob_field.bin";
  // Edit is required again because Post left the data set in browse mode.
  ds_.Edit();
  // Binary content with a zero byte checks that the file round trip writes and reads raw bytes.
  static_cast<TBlobField*>(F("Pic"))->SetAsString(std::string("\x89PNG\0data", 9));
  static_cast<TBlobField*>(F("Pic"))->SaveToFile(path);
  text->LoadFromFile(path);
  ds_.Post();
  EXPECT_EQ(text->AsString(), std::string("\x89PNG\0data", 9));
  std::remove(path.c_str());
  // Writing needs an edited record.
  EXPECT_THROW(text->SetAsString("no"), EDatabaseError);
  EXPECT_EQ(text->AsString(), std::string("\x89PNG\0data", 9));
}

TEST(FieldDefs, NumberFromOneAndRefuseDuplicates) {
  TMemDataSet ds;
  TFieldDefs& defs = ds.FieldDefs();
  defs.Add("A", ftInteger);
  defs.Add("B", ftString, 8, true);
  // Items are indexed from 0 while field numbers start at 1, so item 1 ("B") is field 2.
  EXPECT_EQ(defs.Items(1).FieldNo(), 2);
  EXPECT_TRUE(defs.Items(1).Required());
  // Find matches names regardless of case, which is also why adding "a" next to "A" is refused as
  // a duplicate.
  EXPECT_EQ(defs.Find("b").Size(), 8);
  EXPECT_THROW(defs.Add("a", ftInteger), EDatabaseError);
  // A string definition with size 0 is refused.
  EXPECT_THROW(defs.Add("C", ftString, 0), EDatabaseError);
  EXPECT_THROW(defs.Find("Z"), EDatabaseError);
}

TEST(IndexDefs, FindAnIndexForFields) {
  TIndexDefs defs;
  // An expression index with no field list; none of the lookups below expect it.
  defs.Add("Seq", "", ixUnique | ixCaseInsensitive | ixExpression);
  defs.Add("ById", "InternalID", ixUnique);
  defs.Add("ByDateNoCase", "Date;Time", ixCaseInsensitive);
  defs.Add("ByDate", "Date;Time", 0);
  defs.Add("ByDateOnly", "date", 0);
  struct Case {
    const char* fields;
    bool noCase;
    const char* expected;  // nullptr = none
  } cases[] = {
      {"InternalID", false, "ById"},  {"internalid", false, "ById"}, {"InternalID", true, nullptr},
      {"Date", false, "ByDateOnly"},  {"Date", true, "ByDateNoCase"}, {"Date; Time", false, "ByDate"},
      {"Time", false, nullptr},       {"", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fields) + (c.noCase ? " nocase" : ""));
    const TIndexDef* def = defs.GetIndexForFields(c.fields, c.noCase);
    if (c.expected == nullptr) {
      EXPECT_EQ(def, nullptr);
    } else {
      ASSERT_NE(def, nullptr);
      EXPECT_EQ(def->Name(), c.expected);
    }
  }
  EXPECT_EQ(defs.FindIndexForFields("InternalID").Name(), "ById");
  EXPECT_THROW(defs.FindIndexForFields("Nope"), EDatabaseError);
  EXPECT_THROW(defs.Find("Nope"), EDatabaseError);
  // SplitFieldNames trims each name and drops empty entries, so " A ;;B" gives two names.
  EXPECT_EQ(SplitFieldNames(" A ;;B"), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
