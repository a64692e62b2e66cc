// Configuration tables made by the table build and read back in physical order.
#include <gtest/gtest.h>

#include "db/server/ffsrcfgt.h"
#include "db/server/ffsrobj.h"
#include "engine_fixture.h"

// Each test of this suite runs twice, once per boolean value, and the value goes to the table
// build as its encryption switch.
class SimpleTableTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SimpleTableTest, RecordsComeBackAsWritten) {
  TffBufferManager bm(cfg_, 1);
  TffSrFolder f(cfg_, false, &bm);
  TffSimpleTables t(bm, f);
  TffServerDataDict d(4096);
  d.AddField("Name", "", fftShortString, 31, 0, false, nullptr);
  d.AddField("Count", "", fftInt32, 0, 0, false, nullptr);
  d.AddField("Flag", "", fftBoolean, 0, 0, false, nullptr);
  std::vector<TffSimpleRecord> recs;
  for (int i = 0; i < 200; ++i) {
    TffSimpleRecord r(d);
    r.Clear();
    r.SetShortString(0, "row" + std::to_string(i));
    r.SetInt(1, i * 7);
    r.SetBool(2, i % 2 == 1);
    recs.push_back(std::move(r));
  }
  // The parameter picks a plain or an encrypted file, and Read must give all 200 records back in
  // the order they were written either way, which n tracks as it counts them.
  t.Build("T1", d, GetParam(), recs);
  int n = 0;
  t.Read("T1", [&](const TffDataDictionary& dict, const TffSimpleRecord& r) {
    EXPECT_EQ(dict.FieldCount(), 3);
    EXPECT_EQ(r.GetShortString(0), "row" + std::to_string(n));
    EXPECT_EQ(r.GetInt(1), n * 7);
    EXPECT_EQ(r.GetBool(2), n % 2 == 1);
    ++n;
  });
  EXPECT_EQ(n, 200);
  t.Rename("T1", "T2");
  EXPECT_FALSE(t.Exists("T1"));
  EXPECT_TRUE(t.Exists("T2"));
  t.Delete("T2");
  EXPECT_FALSE(t.Exists("T2"));
  // Deleting a table that is already gone throws an EffResultError with result 10024, so reaching
  // FAIL means the second delete went through quietly.
  try {
    t.Delete("T2");
    FAIL();
  } catch (const EffResultError& e) {
    EXPECT_EQ(e.Result(), 10024);
  }
}

// The generated names are Encrypted and Plain, after the parameter.
INSTANTIATE_TEST_SUITE_P(Encryption, SimpleTableTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plain"; });
