// libFuzzer target for the filter-expression parser. The first input byte
// chooses the filter options, the rest is the filter text. A text the parser
// accepts must give a block the storage layer's filter accepts for the same
// table (anything else aborts), and the block is evaluated against a record
// made from the input bytes; a refused text must be refused with
// EFilterExprError.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_filterexpr -max_total_time=180 <corpus dir> fuzz/corpus/filterexpr
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "db/storage/fflldict.h"
#include "db/storage/ffsrfltr.h"
#include "platform/data/dataset.h"
#include "platform/data/filterexpr.h"

namespace {

struct Column {
  const char* name;
  TFieldType type;
  Integer size;
  TffFieldType engineType;
  Integer units;
};

const Column kColumns[] = {
    {"Id", ftInteger, 0, fftInt32, 0},      {"Name", ftString, 10, fftNullString, 10},
    {"Price", ftFloat, 0, fftDouble, 0},    {"Day", ftDate, 0, fftStDate, 0},
    {"Bold", ftBoolean, 0, fftBoolean, 0},  {"Stamp", ftDateTime, 0, fftDateTime, 0},
    {"Tm", ftTime, 0, fftStTime, 0},        {"Small", ftSmallint, 0, fftInt16, 0},
    {"Cur", ftCurrency, 0, fftCurrency, 0}, {"Big", ftInteger, 0, fftWord32, 0},
    {"Memo", ftMemo, 0, fftBLOBMemo, 0},    {"Other", ftString, 10, fftShortString, 10},
    {"W", ftWord, 0, fftWord16, 0},         {"Raw", ftBytes, 4, fftByteArray, 4},
};

struct Table {
  TFieldDefs defs{nullptr};
  TffDataDictionary dict{4096};
  Table() {
    for (const Column& c : kColumns) {
      defs.Add(c.name, c.type, c.size);
      dict.AddField(c.name, "", c.engineType, c.units, 0, false, nullptr);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Table* table = new Table();
  if (size == 0) return 0;
  const unsigned options = data[0] & 3u;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<Byte> block;
  try {
    block = ParseFilterExpression(text, table->defs, options);
  } catch (const EFilterExprError&) {
    return 0;
  }
  std::vector<Byte> record(size_t(table->dict.GetRecordLength()));
  for (size_t i = 0; i < record.size(); ++i) record[i] = data[i % size];
  try {
    TffSrFilter filter(0, block.data(), block.size(), &table->dict);
    (void)filter.MatchesRecord(record.data());
  } catch (...) {
    std::abort();  // the parser wrote a block the evaluator refuses
  }
  return 0;
}
