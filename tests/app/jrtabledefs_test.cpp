/*
 * Checks that the journal and password table dictionaries list their fields, with their types, and
 * their indexes, with their duplicate rules, in the exact order in which they are stored.
 */
#include "app/jrtabledefs.h"

#include <gtest/gtest.h>

namespace {

// Each case pairs a dictionary with its expected fields and its expected indexes, both in position
// order, so a field or index that moved fails as well as one that was renamed.
TEST(JournalTables, FieldsAndIndexesInTheirStoredOrder) {
  struct Case {
    std::unique_ptr<TffDataDictionary> dict;
    std::vector<std::pair<std::string, TffFieldType>> fields;
    std::vector<std::pair<std::string, bool>> indexes;  // name, duplicates allowed
  };
  std::vector<Case> cases;
  cases.push_back({jr::JournalTableDictionary(),
                   {{"InternalID", fftAutoInc}, {"Date", fftStDate}, {"Time", fftStTime},
                    {"Page", fftBLOBMemo}, {"Font", fftInt32}, {"Size", fftInt32},
                    {"Italic", fftBoolean}, {"Underline", fftBoolean}, {"Bold", fftBoolean},
                    {"EditorColor", fftInt32}, {"TextColor", fftInt32}},
                   {{"InternalID", false}, {"DateIndex", true}}});
  cases.push_back({jr::PasswordTableDictionary(),
                   {{"InternalID", fftAutoInc}, {"Password", fftBLOBMemo}},
                   {{"InternalID", false}}});
  for (const Case& c : cases) {
    ASSERT_EQ(c.dict->FieldCount(), static_cast<Integer>(c.fields.size()));
    for (size_t i = 0; i < c.fields.size(); ++i) {
      EXPECT_EQ(c.dict->GetFieldName(static_cast<Integer>(i)), c.fields[i].first);
      EXPECT_EQ(c.dict->GetFieldType(static_cast<Integer>(i)), c.fields[i].second) << c.fields[i].first;
    }
    // Index 0 is the sequential access index every table has.
    ASSERT_EQ(c.dict->IndexCount(), static_cast<Integer>(c.indexes.size() + 1));
    for (size_t i = 0; i < c.indexes.size(); ++i) {
      // The expected indexes start at position 1; the journal's DateIndex is at position 2 and
      // allows duplicates, while InternalID at position 1 does not.
      const Integer n = static_cast<Integer>(i + 1);
      EXPECT_EQ(c.dict->GetIndexName(n), c.indexes[i].first);
      EXPECT_EQ(c.dict->GetIndexAllowDups(n), c.indexes[i].second) << c.indexes[i].first;
    }
  }
}

}  // namespace
