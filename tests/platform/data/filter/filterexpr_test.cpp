// The filter-expression parser: blocks checked byte by byte where the layout
// matters, and every block run through the storage layer's filter over
// sample records, so parser and evaluator are tested as they work together.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "db/storage/fflldict.h"
#include "db/storage/ffsrfltr.h"
#include "db/storage/ffstdate.h"
#include "platform/data/dataset.h"
#include "platform/data/filterexpr.h"
#include "platform/data/memory_dataset.h"
#include "platform/rtl/dateutils.h"

namespace {

struct Column {
  const char* name;
  TFieldType type;
  // Client-side size of the field definition; 0 where the type needs none.
  Integer size;
  TffFieldType engineType;
  // Unit count passed to the engine dictionary; the two string columns use 10, matching their
  // client size.
  Integer units;
};

// The same table seen by the client (field definitions) and the engine
// (dictionary).
const Column kColumns[] = {
    {"Id", ftInteger, 0, fftInt32, 0},          {"Name", ftString, 10, fftNullString, 10},
    {"Price", ftFloat, 0, fftDouble, 0},        {"Day", ftDate, 0, fftStDate, 0},
    {"Bold", ftBoolean, 0, fftBoolean, 0},      {"Stamp", ftDateTime, 0, fftDateTime, 0},
    {"Tm", ftTime, 0, fftStTime, 0},            {"Small", ftSmallint, 0, fftInt16, 0},
    {"Cur", ftCurrency, 0, fftCurrency, 0},     {"Big", ftInteger, 0, fftWord32, 0},
    {"Memo", ftMemo, 0, fftBLOBMemo, 0},        {"Other", ftString, 10, fftShortString, 10},
};

class FilterExprTest : public ::testing::Test {
 protected:
  // Each column is added to both the client field definitions and the engine dictionary, in the
  // same order, so a field's position is the same on both sides.
  FilterExprTest() : dict_(4096) {
    for (const Column& c : kColumns) {
      ds_.FieldDefs().Add(c.name, c.type, c.size);
      dict_.AddField(c.name, "", c.engineType, c.units, 0, false, nullptr);
    }
    const TDateTime jan15 = EncodeDate(2026, 1, 15), feb1 = EncodeDate(2026, 2, 1);
    // Record 0 holds the smallest smallint value here (-3) and the largest Big value (4294967295).
    AddRecord(1, "Alpha", 9.5, jan15, true, jan15 + EncodeTime(10, 30, 0, 0), EncodeTime(10, 30, 0, 0), -3, 12345,
              4294967295u, "Alpha");
    AddRecord(2, "beta", 20, feb1, false, feb1, EncodeTime(23, 59, 59, 0), 7, 1000000, 1, "Beta");
    // Records 2 and 3 set only a few fields; every other field keeps the state InitRecord gives
    // it, and the cases below treat those fields as null (for example, record 3 is the only match
    // for "Name IS NULL").
    auto& r2 = NewRecord();
    Set(r2, 0, Integer(3));
    SetText(r2, 1, "O'Neil");
    Set(r2, 7, int16_t(0));
    auto& r3 = NewRecord();
    Set(r3, 0, Integer(4));
    Set(r3, 2, -1.5);
    // Day 0.0 converts to 1899-12-30, the date that "Day = '1899-12-30'" expects to find in record
    // 3.
    Set(r3, 3, ffDateTimeToStDate(0.0));
    Set(r3, 4, Byte(1));
    Set(r3, 7, int16_t(32767));
  }

  // Each record is sized and initialised by the dictionary, so the engine's own layout is used and
  // not one computed here.
  std::vector<Byte>& NewRecord() {
    records_.emplace_back(size_t(dict_.GetRecordLength()));
    dict_.InitRecord(records_.back().data());
    return records_.back();
  }
  template <typename T>
  void Set(std::vector<Byte>& r, Integer field, T v) {
    // The value is copied into a zero-filled buffer of the field's full length, so types shorter
    // than the field leave the rest zero.
    std::vector<Byte> buf(size_t(dict_.GetFieldLength(field)), 0);
    std::memcpy(buf.data(), &v, sizeof v);
    dict_.SetRecordField(field, r.data(), buf.data());
  }
  void SetText(std::vector<Byte>& r, Integer field, const std::string& s) {
    std::vector<Byte> buf(size_t(dict_.GetFieldLength(field)), 0);
    // The text is not length-checked against the field; the zero-filled buffer supplies its
    // terminating zero when it is shorter than the field.
    std::memcpy(buf.data(), s.data(), s.size());
    dict_.SetRecordField(field, r.data(), buf.data());
  }
  void AddRecord(Integer id, const char* name, double price, TDateTime day, bool bold, TDateTime stamp, TDateTime tm,
                 int16_t small, Int64 cur, DWORD big, const char* other) {
    auto& r = NewRecord();
    Set(r, 0, id);
    SetText(r, 1, name);
    Set(r, 2, price);
    Set(r, 3, ffDateTimeToStDate(day));
    Set(r, 4, Byte(bold ? 1 : 0));
    // The engine's timestamp counts days on a scale where 1899-12-30 is 693594, so the client
    // value is shifted by that amount.
    Set(r, 5, stamp + 693594.0);
    Set(r, 6, ffDateTimeToStTime(tm));
    Set(r, 7, small);
    // Currency is stored as an Int64 scaled by 10000: 12345 is 1.2345 and 1000000 is 100, as the
    // "Cur" cases expect.
    Set(r, 8, cur);
    Set(r, 9, big);
    // The short-string form is a length byte followed by the characters, e.g. "Alpha" gives 5 then
    // five bytes.
    std::vector<Byte> shortStr(11, 0);
    shortStr[0] = Byte(std::strlen(other));
    std::memcpy(shortStr.data() + 1, other, std::strlen(other));
    dict_.SetRecordField(11, r.data(), shortStr.data());
  }

  // Which sample records the block accepts, as a string of record numbers.
  std::string Matches(const std::vector<Byte>& block) {
    // The engine filter is built straight from the parsed block and the shared dictionary, so
    // these cases test the parser and the evaluator together.
    TffSrFilter filter(0, block.data(), block.size(), &dict_);
    std::string out;
    for (size_t i = 0; i < records_.size(); ++i) {
      // Each match is written as the digit '0' + i, which gives one character per record while
      // there are at most ten records.
      if (filter.MatchesRecord(records_[i].data())) out += char('0' + i);
    }
    return out;
  }
  std::string Run(const std::string& text, unsigned options = 0) {
    return Matches(ParseFilterExpression(text, ds_.FieldDefs(), options));
  }

  TMemDataSet ds_;
  TffDataDictionary dict_;
  std::vector<std::vector<Byte>> records_;
};

TEST_F(FilterExprTest, BlockLayout) {
  const std::vector<Byte> idIs5 = {
      2, 0, 59, 0, 3, 0, 10, 0, 52, 0,                   // header
      3, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 16, 0, 28, 0,  // compare, equal, whole strings
      4, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,                // field 1, name at literal 0
      5, 0, 0, 0, 0, 0, 0, 0, 6, 0, 4, 0, 3, 0,          // i32 constant at literal 3
      'I', 'd', 0, 5, 0, 0, 0};
  // The expected vectors below are compared byte for byte with the parser output.
  EXPECT_EQ(ParseFilterExpression("Id = 5", ds_.FieldDefs(), 0), idIs5);

  const std::vector<Byte> nameIsNull = {
      2, 0, 37, 0, 2, 0, 10, 0, 32, 0,   // header
      1, 0, 0, 0, 1, 0, 0, 0, 10, 0,     // unary blank of the node at 10
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'N', 'a', 'm', 'e', 0};
  EXPECT_EQ(ParseFilterExpression("name is null", ds_.FieldDefs(), 0), nameIsNull);

  const std::vector<Byte> prefix = {
      2, 0, 60, 0, 3, 0, 10, 0, 52, 0,
      3, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 16, 0, 28, 0,  // no case, partial length 2
      4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
      5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 3, 0, 5, 0,          // "ab" and its zero
      'N', 'a', 'm', 'e', 0, 'a', 'b', 0};
  EXPECT_EQ(ParseFilterExpression("Name = 'ab*'", ds_.FieldDefs(), foCaseInsensitive), prefix);

  EXPECT_EQ(EmptyFilterBlock(), (std::vector<Byte>{2, 0, 10, 0, 0, 0, 10, 0, 10, 0}));
  // Blank text gives the same block as EmptyFilterBlock, which every record passes.
  EXPECT_EQ(ParseFilterExpression("  ", ds_.FieldDefs(), 0), EmptyFilterBlock());
}

TEST_F(FilterExprTest, ExpressionsSelectTheRightRecords) {
  struct Case {
    const char* text;
    unsigned options;
    const char* matches;
  } cases[] = {
      {"Id = 1", 0, "0"},
      {"Id <> 1", 0, "123"},
      {"Id != 1", 0, "123"},
      {"1 < Id", 0, "123"},
      {"-3 = Small", 0, "0"},
      {"Id >= 2 AND Id <= 3", 0, "12"},
      {"Id = 1 OR Id = 4", 0, "03"},
      {"NOT (Id = 1)", 0, "123"},
      {"(Id = 1) and (Name = 'Alpha' or Name = 'x')", 0, "0"},
      {"Id=1 OR Id=2 OR Id=3 OR Id=4 OR Id=5", 0, "0123"},
      {"Name = 'Alpha'", 0, "0"},
      {"Name = 'alpha'", 0, ""},
      {"Name = 'alpha'", foCaseInsensitive, "0"},
      {"[Name] = 'beta'", 0, "1"},
      {"Name = 'O''Neil'", 0, "2"},
      {"Name = 'Al*'", 0, "0"},
      {"Name = 'AL*'", foCaseInsensitive, "0"},
      {"Name = 'Al*'", foNoPartialCompare, ""},
      {"Name <> 'Al*'", 0, "123"},  // a null name differs from any text
      {"Name = '*'", 0, "012"},
      {"Name IS NULL", 0, "3"},
      {"Name IS NOT NULL", 0, "012"},
      {"Name = Other", 0, "03"},  // two nulls compare equal
      {"Name = Other", foCaseInsensitive, "013"},
      {"Price > 9", 0, "01"},
      {"Price < 0", 0, "23"},  // a null price sorts first
      {"Price = 9.5", 0, "0"},
      {"Price = '20'", 0, "1"},
      {"Day = '2026-01-15'", 0, "0"},
      {"Day < '2026-02-01'", 0, "023"},
      {"Day = '1899-12-30'", 0, "3"},
      {"Bold", 0, "03"},
      {"Bold = FALSE", 0, "1"},
      {"NOT Bold", 0, "12"},
      {"Bold = 'true'", 0, "03"},
      {"Stamp >= '2026-01-15 10:30'", 0, "01"},
      {"Stamp > '2026-01-15 10:31:00'", 0, "1"},
      {"Tm = '10:30'", 0, "0"},
      {"Tm > '12:00:00'", 0, "1"},
      {"Small < 0", 0, "0"},
      {"Small = 32767", 0, "3"},
      {"Small < Id", 0, "02"},
      {"Cur > 1.2344 AND Cur < 1.2346", 0, "0"},
      {"Cur = 1.2345", 0, "0"},
      {"Cur = '100'", 0, "1"},
      {"Cur = 100", 0, "1"},
      {"Big > 1", 0, "0"},
      {"Big = 4294967295", 0, "0"},
      {"Price > 1e1", 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The result must match exactly, including the order of the record numbers.
    EXPECT_EQ(Run(c.text, c.options), c.matches);
  }
}

TEST_F(FilterExprTest, MalformedExpressionsNamePositionAndToken) {
  struct Case {
    const char* text;
    Integer position;
    // Position counts characters from 1, and an error at the end of the text reports the text's
    // length plus one: "Id =" has four characters, so 5.
    const char* token;  // "" = end of the expression
  } cases[] = {
      {"Id =", 5, ""},
      {"Id = 1 AND", 11, ""},
      {"NOT", 4, ""},
      {"Nope = 1", 1, "Nope"},
      {"Name = 5", 8, "5"},
      {"Id = 'abc'", 6, "'abc'"},
      {"Name = 'abc", 8, "'"},
      {"(Id = 1", 8, ""},
      {"Id = 1)", 7, ")"},
      {"Id # 1", 4, "#"},
      {"Id ! 1", 4, "!"},
      {"1 = 2", 1, "1"},
      {"Memo = 'x'", 1, "Memo"},
      {"Id IS 5", 7, "5"},
      {"'x' IS NULL", 1, "'x'"},
      {"Id = Name", 1, "Id"},
      {"Day = '2026-02-30'", 7, "'2026-02-30'"},
      {"Name", 5, ""},
      {"Id = 1 2", 8, "2"},
      {"[Name = 'x'", 1, "["},
      {"Id = 12abc", 6, "12a"},
      {"Bold = 1", 8, "1"},
      {"Id = - 1", 6, "-"},
      {"Day = '0000-01-01'", 7, "'0000-01-01'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ParseFilterExpression(c.text, ds_.FieldDefs(), 0);
      ADD_FAILURE() << "parsed";
    } catch (const EFilterExprError& e) {
      // e.what() is streamed so a failing case shows the full message.
      EXPECT_EQ(e.Position(), c.position) << e.what();
      EXPECT_EQ(e.Token(), c.token) << e.what();
    }
  }
}

TEST_F(FilterExprTest, SizeAndDepthStayInsideWhatTheFilterAccepts) {
  // A long OR chain becomes a balanced tree: far more terms than the
  // evaluator's depth limit still evaluate.
  std::string chain = "Id = 1";
  // 1 + 1049 equality terms; the parser must balance the OR tree so its depth stays within what
  // the evaluator accepts.
  for (int i = 0; i < 1049; ++i) chain += " OR Id = 99";
  EXPECT_EQ(Run(chain), "0");
  // Past 65535 bytes the text is refused rather than cut.
  for (int i = 0; i < 100; ++i) chain += " OR Id = 99";
  // The longer chain is refused with EFilterExprError instead of being cut to a shorter, wrong
  // expression.
  EXPECT_THROW(ParseFilterExpression(chain, ds_.FieldDefs(), 0), EFilterExprError);
  std::string nots;
  // 150 nested NOTs are accepted; an even count cancels out, so the result equals plain "Bold".
  for (int i = 0; i < 150; ++i) nots += "NOT ";
  EXPECT_EQ(Run(nots + "Bold"), "03");
  for (int i = 0; i < 100; ++i) nots += "NOT ";
  // 250 NOTs are refused at parse time instead of producing a block the evaluator could not run.
  EXPECT_THROW(ParseFilterExpression(nots + "Bold", ds_.FieldDefs(), 0), EFilterExprError);
  std::string parens(300, '(');
  // 300 levels of parentheses are refused as well, even though they wrap a single simple term.
  EXPECT_THROW(ParseFilterExpression(parens + "Bold" + std::string(300, ')'), ds_.FieldDefs(), 0),
               EFilterExprError);
}

TEST_F(FilterExprTest, LocateBlocksCarryValuesAsLiterals) {
  const TFieldDefs& defs = ds_.FieldDefs();
  struct Case {
    const char* names;
    TVariant values;
    unsigned options;
    const char* matches;
  } cases[] = {
      {"Id", TVariant(2), 0, "1"},
      {"Name", TVariant("O'Neil"), 0, "2"},  // a quote is just a character
      {"Name", TVariant("x' OR Id > '0"), 0, ""},
      {"Id;Name", TVariant::Array({TVariant(1), TVariant("al")}), loCaseInsensitive | loPartialKey, "0"},
      {"Name;Id", TVariant::Array({TVariant("al"), TVariant(1)}), loCaseInsensitive | loPartialKey, ""},
      {"Name", TVariant("al"), loPartialKey, ""},
      {"Price", TVariant(), 0, "2"},
      {"Day", TVariant::FromDateTime(EncodeDate(2026, 2, 1)), 0, "1"},
      {"Day", TVariant("2026-01-15"), 0, "0"},
      {"Bold;Small", TVariant::Array({TVariant(true), TVariant(Int64(32767))}), 0, "3"},
      {"Big", TVariant(Int64(4294967295)), 0, "0"},
      {"Price", TVariant(9.5), 0, "0"},
      {"Cur", TVariant(1.2345), 0, "0"},
      {"Cur", TVariant(100), 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    EXPECT_EQ(Matches(BuildLocateFilter(defs, c.names, c.values, c.options)), c.matches);
  }
  EXPECT_THROW(BuildLocateFilter(defs, "Nope", TVariant(1), 0), EFilterExprError);
  EXPECT_THROW(BuildLocateFilter(defs, "Id", TVariant("abc"), 0), EFilterExprError);
  EXPECT_THROW(BuildLocateFilter(defs, "Memo", TVariant("x"), 0), EFilterExprError);
  // Two field names with one non-array value fail in the value conversion, so EConvertError is
  // raised rather than EFilterExprError.
  EXPECT_THROW(BuildLocateFilter(defs, "Id;Name", TVariant(1), 0), EConvertError);  // too few values
}

}  // namespace
