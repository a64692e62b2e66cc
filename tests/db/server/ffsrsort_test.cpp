/*
 * Tests the merge-sort engine. Records are Put, then Get returns them ordered by a list of (field,
 * descending) pairs, with nulls before values when ascending and after them when descending.
 * Seeded inputs carry a serial number, so every record's single appearance can be checked.
 * Expected orders come from std::stable_sort on optionals or from a Python script. RunTablesBuilt
 * and MergePasses show when records spill into run tables and how many intermediate merges happen.
 * The simple table used for runs is checked to refuse indexes and to return records in insert
 * order.
 */
#include "db/server/ffsrsort.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "table_env.h"

namespace {

// Records of exactly 100 bytes: an Int32 key (null in about 5% of them) and
// a serial number in a byte array.
std::unique_ptr<TffDataDictionary> HundredByteDict() {
  // The fields take 4 + 95 = 99 bytes, yet the record length is 100, as the first test checks.
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("K", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("Serial", "", fftByteArray, 95, 0, false, nullptr);
  return d;
}

struct Input {
  std::vector<std::optional<Integer>> keys;
  std::vector<std::vector<Byte>> records;
};

// rng() % 100 >= 5 keeps a key in 95 of 100 records. The keys lie in -10000..10000, and the same
// seed always gives the same input.
Input MakeInput(const TffDataDictionary& d, Integer n, unsigned seed) {
  Input in;
  std::mt19937 rng(seed);
  for (Integer i = 0; i < n; ++i) {
    std::vector<Byte> r(size_t(d.GetRecordLength()));
    d.InitRecord(r.data());
    std::optional<Integer> k;
    if (rng() % 100 >= 5) {
      k = Integer(rng() % 20001) - 10000;
      d.SetRecordField(0, r.data(), &*k);
    }
    Byte serial[95] = {};
    // The serial is the record's position i in its first 4 bytes, read back by Sort.
    std::memcpy(serial, &i, 4);
    d.SetRecordField(1, r.data(), serial);
    in.keys.push_back(k);
    in.records.push_back(std::move(r));
  }
  return in;
}

// The order Python's sorted() gives: nulls first, then by value; reversed
// for a descending sort.
std::vector<std::optional<Integer>> PythonOrder(const std::string& dir, const std::vector<std::optional<Integer>>& keys,
                                                bool descending) {
  // The keys, the script and its output share `dir`. An empty result means python3 failed, which
  // the caller takes as a skip.
  const std::string in = dir + "/keys.txt", script = dir + "/sort.py", out = dir + "/sorted.txt";
  {
    std::ofstream f(in);
    for (auto& k : keys) f << (k ? std::to_string(*k) : "null") << "\n";
  }
  {
    std::ofstream f(script);
    f << "import sys\n"
         "ks = [None if l.strip() == 'null' else int(l) for l in open(sys.argv[1])]\n"
         "key = lambda k: (0, 0) if k is None else (1, k)\n"
         "r = sorted(ks, key=key, reverse=" << (descending ? "True" : "False") << ")\n"
         "open(sys.argv[2], 'w').write(''.join(('null' if k is None else str(k)) + '\\n' for k in r))\n";
  }
  const std::string cmd = "python3 '" + script + "' '" + in + "' '" + out + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::vector<std::optional<Integer>> r;
  std::ifstream f(out);
  std::string line;
  while (std::getline(f, line)) r.push_back(line == "null" ? std::nullopt : std::optional<Integer>(std::stoi(line)));
  return r;
}

class SortTest : public TableEnv {
 protected:
  // Sorts the input through the engine; the keys in the order returned and
  // the serial numbers seen.
  std::vector<std::optional<Integer>> Sort(TffSrMergeSortEngine& e, const TffDataDictionary& d, const Input& in,
                                           std::vector<Integer>* serials = nullptr) {
    // Every record is Put before the first Get.
    for (auto& r : in.records) EXPECT_EQ(e.Put(r.data()), 0);
    std::vector<std::optional<Integer>> keys;
    std::vector<Byte> r(size_t(d.GetRecordLength()));
    while (e.Get(r.data())) {
      Integer k = 0;
      // A true result from GetRecordField marks the field null.
      keys.push_back(d.GetRecordField(0, r.data(), &k) ? std::nullopt : std::optional<Integer>(k));
      if (serials) {
        Integer s;
        std::memcpy(&s, r.data() + d.GetFieldOffset(1), 4);
        serials->push_back(s);
      }
    }
    // Once exhausted, Get must keep returning false.
    EXPECT_FALSE(e.Get(r.data())) << "stays at the end";
    return keys;
  }
};

TEST_F(SortTest, RecordsAreOneHundredBytes) {
  auto d = HundredByteDict();
  EXPECT_EQ(d->GetRecordLength(), 100);
  TffSrMergeSortEngine e(bm_.get(), folder_.get(), *d, 0, {{0, 0}});
  // With 100-byte records this gives the run sizes the next test relies on.
  EXPECT_EQ(e.RecordsPerBuffer(), 10485);
}

TEST_F(SortTest, TwentyFiveThousandRecordsMatchPythonBothWays) {
  auto d = HundredByteDict();
  const Input in = MakeInput(*d, 25000, 7);
  for (bool descending : {false, true}) {
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const auto expected = PythonOrder(dir_, in.keys, descending);
    if (expected.empty()) GTEST_SKIP() << "python3 is not available";
    // The sort list names field 0, with its flag 1 for descending.
    TffSrMergeSortEngine e(bm_.get(), folder_.get(), *d, 0, {{0, Byte(descending ? 1 : 0)}});
    std::vector<Integer> serials;
    EXPECT_EQ(Sort(e, *d, in, &serials), expected);
    // Three runs (10485, 10485, 4030) merged in the final pass only.
    EXPECT_EQ(e.RunTablesBuilt(), 3);
    EXPECT_EQ(e.MergePasses(), 0);
    std::sort(serials.begin(), serials.end());
    ASSERT_EQ(serials.size(), 25000u);
    // After sorting, serial i sits at position i exactly when each of 0..24999 came out once.
    for (Integer i = 0; i < 25000; ++i) ASSERT_EQ(serials[size_t(i)], i) << "every record exactly once";
  }
}

TEST_F(SortTest, SmallSortsStayInMemory) {
  auto d = HundredByteDict();
  // Even 1000 records fit one 10485-record buffer, so no run table is built. The counts 0 and 1
  // test the empty and single cases.
  for (Integer n : {0, 1, 2, 15, 16, 1000}) {
    SCOPED_TRACE(n);
    const Input in = MakeInput(*d, n, unsigned(n));
    TffSrMergeSortEngine e(bm_.get(), folder_.get(), *d, 0, {{0, 0}});
    auto expected = in.keys;
    // std::optional orders nullopt below any value, matching the engine's nulls-first ascending
    // order.
    std::stable_sort(expected.begin(), expected.end());  // nullopt sorts first
    EXPECT_EQ(Sort(e, *d, in), expected);
    EXPECT_EQ(e.RunTablesBuilt(), 0);
  }
}

TEST_F(SortTest, ManyRunsMergeFiveAtATime) {
  auto d = HundredByteDict();
  const Input in = MakeInput(*d, 5000, 11);
  // 200 records a buffer: 25 runs, then passes leave 21, 17, 13, 9, 5.
  TffSrMergeSortEngine e(bm_.get(), folder_.get(), *d, 0, {{0, 0}}, 200 * 100);
  auto expected = in.keys;
  std::stable_sort(expected.begin(), expected.end());
  EXPECT_EQ(Sort(e, *d, in), expected);
  EXPECT_EQ(e.MergePasses(), 5);
  EXPECT_EQ(e.RunTablesBuilt(), 30);
}

TEST_F(SortTest, DescendingTurnsRoundOnlyItsOwnField) {
  auto d = std::make_unique<TffDataDictionary>(4096);
  d->AddField("A", "", fftInt32, 0, 0, false, nullptr);
  d->AddField("B", "", fftInt32, 0, 0, false, nullptr);
  TffSrMergeSortEngine e(bm_.get(), folder_.get(), *d, 0, {{0, 0}, {1, 1}});
  auto rec = [&](std::optional<Integer> a, std::optional<Integer> b) {
    std::vector<Byte> r(size_t(d->GetRecordLength()));
    d->InitRecord(r.data());
    if (a) d->SetRecordField(0, r.data(), &*a);
    if (b) d->SetRecordField(1, r.data(), &*b);
    return r;
  };
  const std::vector<std::pair<std::optional<Integer>, std::optional<Integer>>> in{
      {2, 1}, {1, std::nullopt}, {1, 5}, {std::nullopt, 3}, {1, 7}, {2, 9}};
  for (auto& [a, b] : in) ASSERT_EQ(e.Put(rec(a, b).data()), 0);
  std::vector<std::pair<std::optional<Integer>, std::optional<Integer>>> out;
  std::vector<Byte> r(size_t(d->GetRecordLength()));
  while (e.Get(r.data())) {
    Integer a = 0, b = 0;
    const bool na = d->GetRecordField(0, r.data(), &a), nb = d->GetRecordField(1, r.data(), &b);
    out.emplace_back(na ? std::nullopt : std::optional<Integer>(a), nb ? std::nullopt : std::optional<Integer>(b));
  }
  // Null A comes first. Under A=1, B descends with its null last (7, 5, null); under A=2 it gives
  // 9, 1.
  const std::vector<std::pair<std::optional<Integer>, std::optional<Integer>>> want{
      {std::nullopt, 3}, {1, 7}, {1, 5}, {1, std::nullopt}, {2, 9}, {2, 1}};
  EXPECT_EQ(out, want);
}

TEST_F(SortTest, SimpleTablesRefuseIndexes) {
  auto d = HundredByteDict();
  TffSrSimpleTable t(nullptr, bm_.get(), folder_.get(), "Runs");
  TffTransaction tr = Begin();
  t.BuildTable(tr.get(), 0, nullptr, 0, *d);
  TffKeyIndexData kid;
  try {
    // The throw carries fferrIndexNotSupported and a message naming both the table and the class.
    t.FillIndexInfo(0, kid);
    FAIL();
  } catch (const EffException& e) {
    EXPECT_EQ(e.ErrorCode(), fferrIndexNotSupported);
    EXPECT_NE(std::string(e.what()).find("Runs"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("TffSrSimpleTable"), std::string::npos) << e.what();
  }
  EXPECT_EQ(CodeOf([&] { t.DropIndex(tr.get(), 1); }), fferrIndexNotSupported);
  std::vector<Byte> key(8);
  // Unlike the calls above, this one returns a code rather than throwing.
  EXPECT_EQ(t.BuildKeyForRecord(0, nullptr, 0, 0, key.data()), ffrcInvalidIndexCreate);
  // Records in physical order through the key slots.
  std::vector<Byte> r(100);
  d->InitRecord(r.data());
  TffInt64 ref{};
  for (Integer k : {3, 1, 2}) {
    d->SetRecordField(0, r.data(), &k);
    ASSERT_EQ(t.InsertRecord(tr.get(), nullptr, 1, ref, ffsltNone, r.data()), 0);
  }
  TffKeyPath path;
  std::vector<Integer> seen;
  // A zeroed ref starts the walk at the first record. The result is insert order, 3, 1, 2,
  // whatever the keys.
  ref = TffInt64{};
  while (t.GetNextRecordByKey(tr.get(), kid, path, nullptr, ref, r.data()) == 0) {
    Integer k;
    d->GetRecordField(0, r.data(), &k);
    seen.push_back(k);
  }
  EXPECT_EQ(seen, (std::vector<Integer>{3, 1, 2}));
  tr.Commit();

  auto withIndexFile = HundredByteDict();
  // Merely declaring an index file makes BuildTable refuse the dictionary.
  withIndexFile->AddFile("idx", "IX1", 4096, ftIndexFile);
  TffSrSimpleTable t2(nullptr, bm_.get(), folder_.get(), "Runs2");
  TffTransaction tr2 = Begin();
  EXPECT_EQ(CodeOf([&] { t2.BuildTable(tr2.get(), 0, nullptr, 0, *withIndexFile); }), fferrIndexNotSupported);
}

}  // namespace
