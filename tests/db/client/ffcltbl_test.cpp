/*
 * Tests the client's table-side helpers against an eleven-field journal dictionary built by hand.
 * The helpers cover turning that dictionary into field and index definitions, the filter list that
 * decides whether a record buffer passes, and the stack of saved ranges. Journal owns the
 * dictionary and one initialised record buffer; tests read that buffer and change it through
 * SetDate. Each test builds its own Journal, so no state carries between tests.
 */
#include "db/client/ffcltbl.h"

#include <gtest/gtest.h>

#include "db/client/ffclconv.h"
#include "db/client/ffdbbase.h"
#include "platform/data/filterexpr.h"

namespace {

// The journal table's layout.
struct Journal {
  Journal() : dict(4096) {
    dict.AddField("InternalID", "", fftAutoInc, 0, 0, false, nullptr);
    dict.AddField("Date", "", fftStDate, 0, 0, false, nullptr);
    dict.AddField("Time", "", fftStTime, 0, 0, false, nullptr);
    dict.AddField("Page", "", fftBLOBMemo, 0, 0, false, nullptr);
    dict.AddField("Font", "", fftInt32, 0, 0, false, nullptr);
    dict.AddField("Size", "", fftInt32, 0, 0, false, nullptr);
    dict.AddField("Italic", "", fftBoolean, 0, 0, false, nullptr);
    dict.AddField("Underline", "", fftBoolean, 0, 0, false, nullptr);
    dict.AddField("Bold", "", fftBoolean, 0, 0, false, nullptr);
    dict.AddField("EditorColor", "", fftInt32, 0, 0, false, nullptr);
    dict.AddField("TextColor", "", fftInt32, 0, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    f[0] = 0;
    // The two AddIndex calls differ only in their first flag, and the definitions test reads
    // InternalID back as unique and DateIndex as not, so that flag decides whether duplicate keys
    // are allowed.
    dict.AddIndex("InternalID", "", 0, 1, f, h, false, true, true);
    f[0] = 1;
    dict.AddIndex("DateIndex", "", 0, 1, f, h, true, true, true);
    // The buffer is sized from the dictionary's record length and then initialised; the filter
    // test relies on Date starting out null here.
    record.resize(static_cast<size_t>(dict.GetRecordLength()));
    dict.InitRecord(record.data());
  }
  void SetDate(int32_t clientDay) {
    int32_t engineDay = 0;
    // Client and engine dates are both 4 bytes; ASSERT_TRUE inside a void method only returns
    // early, so a failed conversion leaves the record unchanged.
    ASSERT_TRUE(ffClientToEngine(fftStDate, 4, &clientDay, 4, &engineDay));
    // Field 1 is Date, the second AddField call.
    dict.SetRecordField(1, record.data(), &engineDay);
  }
  TffDataDictionary dict;
  std::vector<Byte> record;
};

TEST(TableParts, FieldAndIndexDefinitionsOfTheJournalTable) {
  Journal j;
  TFieldDefs defs(nullptr);
  ffInitFieldDefs(j.dict, defs);
  ASSERT_EQ(defs.Count(), 11);
  EXPECT_EQ(defs.Items(0).DataType(), ftAutoInc);
  EXPECT_EQ(defs.Items(1).DataType(), ftDate);
  EXPECT_EQ(defs.Items(3).DataType(), ftMemo);
  EXPECT_EQ(defs.Items(10).Name(), "TextColor");
  // FieldNo is one-based: item 10 reports 11.
  EXPECT_EQ(defs.Items(10).FieldNo(), 11);

  TIndexDefs indexes;
  ffInitIndexDefs(j.dict, indexes);
  // Three definitions for two dictionary indexes: entry 0 is an extra expression index, so the
  // dictionary's index numbers are shifted by one and dictionary index 2 is DateIndex.
  ASSERT_EQ(indexes.Count(), 3);
  EXPECT_EQ(indexes.Items(0).Options() & ixExpression, ixExpression);
  EXPECT_EQ(indexes.Items(1).Fields(), "InternalID");
  EXPECT_EQ(indexes.Items(1).Options(), ixUnique | ixCaseInsensitive);
  EXPECT_EQ(indexes.Items(2).Name(), "DateIndex");
  EXPECT_EQ(indexes.Items(2).Options(), ixCaseInsensitive);
  TffIndexDesc date = ffIndexDescFromDict(j.dict, 2);
  // The key field list holds one-based field numbers, so Date (dictionary field 1) appears as 2.
  EXPECT_EQ(date.fields, std::vector<Integer>{2});
  try {
    // Index 3 is past the last one and must throw with code 9997; FAIL is reached only if nothing
    // was thrown.
    ffIndexDescFromDict(j.dict, 3);
    FAIL();
  } catch (const EffDatabaseError& e) {
    EXPECT_EQ(e.ErrorCode(), 9997);
  }
}

TEST(TableParts, ClientFiltersNullsFirstCallbacksAndInactiveItems) {
  Journal j;
  TFieldDefs defs(nullptr);
  ffInitFieldDefs(j.dict, defs);
  std::vector<Byte> block = ParseFilterExpression("Date < '2024-03-01'", defs, 0);
  std::vector<std::unique_ptr<TffFilterListItem>> items;
  items.push_back(std::make_unique<TffFilterListItem>(block.data(), block.size(), &j.dict));
  // Inactive: everything passes.
  EXPECT_TRUE(ffFiltersAccept(items, j.record.data()));
  items[0]->SetActive(true);
  // A null date sorts before every date.
  EXPECT_TRUE(ffFiltersAccept(items, j.record.data()));
  j.SetDate(738945);  // 29 February 2024
  EXPECT_TRUE(ffFiltersAccept(items, j.record.data()));
  j.SetDate(738947);  // 2 March 2024
  // 2 March is not before 1 March, so the active filter now rejects the record.
  EXPECT_FALSE(ffFiltersAccept(items, j.record.data()));

  int16_t answer = 1;
  items.clear();
  items.push_back(std::make_unique<TffFilterListItem>(
      [&](void*, const Byte*) { return answer; }, nullptr, true));
  items[0]->SetActive(true);
  struct Case {
    int16_t answer;
    bool accepted;
  } cases[] = {{1, true}, {0, false}, {-2, false}, {-1, true}};
  for (const Case& c : cases) {
    answer = c.answer;
    EXPECT_EQ(ffFiltersAccept(items, j.record.data()), c.accepted) << c.answer;
  }
}

TEST(TableParts, RangeStackKeepsOrder) {
  TffTableRangeStack s;
  EXPECT_FALSE(s.HasCurrent());
  s.PushCurrent();  // nothing current: nothing pushed
  EXPECT_TRUE(s.IsEmpty());
  TffSavedRange a;
  a.startKey = {1};
  TffSavedRange b;
  b.startKey = {2};
  s.SetCurrent(a);
  // Pushing moves the current range onto the stack and leaves nothing current.
  s.PushCurrent();
  EXPECT_FALSE(s.HasCurrent());
  s.SetCurrent(b);
  s.PushCurrent();
  // PopToCurrent makes the top entry (b) current again; a plain Pop then returns the one beneath
  // it (a).
  s.PopToCurrent();
  ASSERT_TRUE(s.HasCurrent());
  EXPECT_EQ(s.Current()->startKey, std::vector<Byte>{2});
  EXPECT_EQ(s.Pop().startKey, std::vector<Byte>{1});
  EXPECT_TRUE(s.IsEmpty());
  // Clear also drops the current range, not just the stacked ones.
  s.Clear();
  EXPECT_FALSE(s.HasCurrent());
}

}  // namespace
