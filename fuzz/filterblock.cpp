// libFuzzer target for the server filter: the expression block a client
// sends with a cursor. The input is the block (its total size at offset 2)
// followed by bytes for one record. A block the check accepts is evaluated
// against that record, which must stay inside the block and the record; a
// refused block must be refused with the run-time library's exceptions.
//
// The table has a field of every non-BLOB type and one BLOB field, so field
// references reach every comparison path.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_filterblock -max_total_time=180 <corpus dir> fuzz/corpus/filterblock
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/storage/fflldict.h"
#include "db/storage/ffsrfltr.h"
#include "platform/rtl/sysutils.h"

namespace {

std::unique_ptr<TffDataDictionary> MakeDict() {
  auto d = std::make_unique<TffDataDictionary>(4096);
  struct F { const char* name; TffFieldType type; Integer units; } fields[] = {
      {"Bool", fftBoolean, 0},      {"Chr", fftChar, 0},        {"WChr", fftWideChar, 0},
      {"B", fftByte, 0},            {"W16", fftWord16, 0},      {"W32", fftWord32, 0},
      {"I8", fftInt8, 0},           {"I16", fftInt16, 0},       {"I32", fftInt32, 0},
      {"Auto", fftAutoInc, 0},      {"Sgl", fftSingle, 0},      {"Dbl", fftDouble, 0},
      {"Ext", fftExtended, 0},      {"Comp", fftComp, 0},       {"Cur", fftCurrency, 0},
      {"Day", fftStDate, 0},        {"Tm", fftStTime, 0},       {"DT", fftDateTime, 0},
      {"Blob", fftBLOBMemo, 0},     {"Arr", fftByteArray, 5},   {"SS", fftShortString, 7},
      {"SA", fftShortAnsiStr, 3},   {"NS", fftNullString, 6},   {"NA", fftNullAnsiStr, 1},
      {"WS", fftWideString, 4},
  };
  for (const auto& f : fields) d->AddField(f.name, "", f.type, f.units, 0, false, nullptr);
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::unique_ptr<TffDataDictionary> dict = MakeDict();
  const size_t total = size >= 4 ? size_t(data[2] | (data[3] << 8)) : size;
  const size_t recStart = total < size ? total : size;
  std::vector<Byte> record(size_t(dict->GetRecordLength()));
  for (size_t i = 0; i < record.size(); ++i) {
    record[i] = recStart < size ? data[recStart + i % (size - recStart)] : Byte(0);
  }
  // The block is handed over in a buffer of its own exact size, so a read
  // past it is seen.
  std::vector<Byte> block(data, data + size);
  std::unique_ptr<TffSrFilter> filter;
  try {
    filter = std::make_unique<TffSrFilter>(0, block.empty() ? nullptr : block.data(), block.size(), dict.get());
  } catch (const Exception&) {
    return 0;
  }
  (void)filter->MatchesRecord(record.data());
  return 0;
}
