// The data-set framework's per-record costs on 100,000 records of an
// in-memory data set: walking with Next (window of 1 and of 10 buffers, as
// a grid shows), walking while reading a field, an OnFilterRecord callback,
// and the storage filter evaluating a parsed filter block per record. The
// floor is a plain loop over the same records in a std::vector.
// Counters: "per_record" = seconds per record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/fflldict.h"
#include "db/storage/ffsrfltr.h"
#include "platform/data/filterexpr.h"
#include "tests/platform/data/memory_dataset.h"

namespace {

// Every counter divides by this count, including the filtered walk, which visits all of these
// records.
constexpr Integer kRecords = 100000;

std::unique_ptr<TMemDataSet> MakeDataSet() {
  auto ds = std::make_unique<TMemDataSet>();
  ds->AddColumn("Id", ftInteger);
  ds->AddColumn("Name", ftString, 20);
  ds->AddColumn("Price", ftFloat);
  ds->Open();
  for (Integer i = 0; i < kRecords; ++i) {
    ds->Append();
    ds->Fields(0)->SetAsInteger(i);
    ds->Fields(1)->SetAsString("N" + std::to_string(i));
    ds->Fields(2)->SetAsFloat(i % 100);
    // Id is i, Name is "N" + i, and Price is i % 100, so Price runs from 0 to 99 in every block of
    // 100 records.
    ds->Post();
  }
  // Leaves the cursor on the first record, as it would be for a freshly opened data set.
  ds->First();
  return ds;
}

TMemDataSet& Shared() {
  // Built once on first call, then shared by every benchmark below; each one that changes its
  // filter state restores it afterwards.
  static std::unique_ptr<TMemDataSet> ds = MakeDataSet();
  return *ds;
}

void PerRecord(benchmark::State& state) {
  // With the iteration-invariant rate inverted, the counter reads as seconds per record; for
  // example, 2 ms per walk over 100,000 records gives 20 ns.
  state.counters["per_record"] =
      benchmark::Counter(kRecords, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

class WindowLink : public TDataLink {};

void BM_WalkNext(benchmark::State& state) {
  TMemDataSet& ds = Shared();
  TDataSource source(nullptr);
  source.SetDataSet(&ds);
  WindowLink link;
  // The argument is 1 or 10, the number of record buffers the link asks the data set to keep.
  link.SetBufferCount(Integer(state.range(0)));
  link.SetDataSource(&source);
  for (auto _ : state) {
    Integer n = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // Detached before the local source goes out of scope, so the shared data set keeps no link into
  // this function's frame.
  link.SetDataSource(nullptr);
  PerRecord(state);
}
BENCHMARK(BM_WalkNext)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_WalkNextReadField(benchmark::State& state) {
  TMemDataSet& ds = Shared();
  // The field is looked up once, outside the loop, so only the per-record read is timed.
  TField* id = ds.FieldByName("Id");
  for (auto _ : state) {
    Int64 sum = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) sum += id->AsInteger();
    benchmark::DoNotOptimize(sum);
  }
  PerRecord(state);
}
BENCHMARK(BM_WalkNextReadField)->Unit(benchmark::kMillisecond);

void BM_WalkWithFilterCallback(benchmark::State& state) {
  TMemDataSet& ds = Shared();
  TField* price = ds.FieldByName("Price");
  // Prices 51 to 99 pass, so 49 of every 100 records (49,000 in all) are accepted.
  ds.SetOnFilterRecord([price](TDataSet*, bool& accept) { accept = price->AsFloat() > 50; });
  ds.SetFiltered(true);
  for (auto _ : state) {
    Integer n = 0;
    for (ds.First(); !ds.Eof(); ds.Next()) ++n;
    benchmark::DoNotOptimize(n);
  }
  // The filter is switched off and the callback cleared, so later benchmarks walk all records
  // unfiltered.
  ds.SetFiltered(false);
  ds.SetOnFilterRecord(nullptr);
  PerRecord(state);
}
BENCHMARK(BM_WalkWithFilterCallback)->Unit(benchmark::kMillisecond);

void BM_VectorBaseline(benchmark::State& state) {
  TMemDataSet& ds = Shared();
  for (auto _ : state) {
    Int64 sum = 0;
    for (const auto& row : ds.rows) {
      Integer v;
      // Takes the four bytes at offset 1 of each row's buffer as Id; memcpy avoids an unaligned
      // integer read.
      std::memcpy(&v, row.data.data() + 1, 4);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  PerRecord(state);
}
BENCHMARK(BM_VectorBaseline)->Unit(benchmark::kMillisecond);

// The storage filter over engine records, with the block the parser made.
void BM_FilterBlockPerRecord(benchmark::State& state) {
  // This data set only supplies field definitions to the parser; dict describes the same three
  // fields in engine types for the filter.
  TMemDataSet defsOwner;
  defsOwner.FieldDefs().Add("Id", ftInteger);
  defsOwner.FieldDefs().Add("Name", ftString, 20);
  defsOwner.FieldDefs().Add("Price", ftFloat);
  TffDataDictionary dict(4096);
  dict.AddField("Id", "", fftInt32, 0, 0, false, nullptr);
  dict.AddField("Name", "", fftNullString, 20, 0, false, nullptr);
  dict.AddField("Price", "", fftDouble, 0, 0, false, nullptr);
  const std::vector<Byte> block =
      ParseFilterExpression("Price > 50 AND Name = 'N1*' OR Id = 7", defsOwner.FieldDefs(), foCaseInsensitive);
  TffSrFilter filter(0, block.data(), block.size(), &dict);
  const size_t len = size_t(dict.GetRecordLength());
  // All records live in one contiguous buffer, len bytes apart.
  std::vector<Byte> records(len * kRecords);
  for (Integer i = 0; i < kRecords; ++i) {
    Byte* r = records.data() + len * size_t(i);
    dict.InitRecord(r);
    // 21 bytes holds the field's 20 characters plus the terminator.
    char name[21] = {};
    std::snprintf(name, sizeof name, "N%d", i);
    const double price = i % 100;
    dict.SetRecordField(0, r, &i);
    dict.SetRecordField(1, r, name);
    dict.SetRecordField(2, r, &price);
  }
  for (auto _ : state) {
    Integer hits = 0;
    // The hit count feeds DoNotOptimize, so the match calls are kept.
    for (Integer i = 0; i < kRecords; ++i) hits += filter.MatchesRecord(records.data() + len * size_t(i)) ? 1 : 0;
    benchmark::DoNotOptimize(hits);
  }
  PerRecord(state);
}
BENCHMARK(BM_FilterBlockPerRecord)->Unit(benchmark::kMillisecond);

void BM_ParseFilter(benchmark::State& state) {
  TMemDataSet defsOwner;
  defsOwner.FieldDefs().Add("Id", ftInteger);
  defsOwner.FieldDefs().Add("Name", ftString, 20);
  defsOwner.FieldDefs().Add("Price", ftFloat);
  for (auto _ : state) {
    // Measures parsing alone, with options 0 instead of foCaseInsensitive.
    auto block = ParseFilterExpression("Price > 50 AND Name = 'N1*' OR Id = 7", defsOwner.FieldDefs(), 0);
    benchmark::DoNotOptimize(block.data());
  }
}
BENCHMARK(BM_ParseFilter);

}  // namespace
