// libFuzzer target for the data-dictionary stream reader: the bytes a table
// file's "DICT" stream or a client hands over. A stream the reader accepts is
// then used the way the engine uses it (record buffers of its record length,
// defaults, key comparison of every composite index over keys of its key
// length), and written back: what it writes must read again and write the
// same bytes a second time. A refusal must be one of the run-time library's
// exceptions; anything else (a crash, a sanitizer report, a foreign
// exception, a round trip that differs) is a finding.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_dictstream -max_total_time=180 <corpus dir> fuzz/corpus/dictstream
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/storage/fflldict.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"

namespace {

std::string Written(TffDataDictionary& dict) {
  TStringStream out;
  dict.WriteToStream(out);
  return out.DataString();
}

void UseRecords(const TffDataDictionary& dict, const uint8_t* data, size_t size) {
  const size_t len = size_t(dict.GetRecordLength());
  std::vector<Byte> rec(len), other(len);
  dict.InitRecord(rec.data());
  dict.SetDefaultFieldValues(rec.data());
  (void)dict.HasRequiredFields(rec.data());
  // A second record whose bytes come from the input, so values differ.
  for (size_t i = 0; i < len; ++i) other[i] = size ? data[i % size] : Byte(i);
  for (Integer f = 0; f < dict.FieldCount(); ++f) {
    std::vector<Byte> value(size_t(dict.GetFieldLength(f)));
    (void)dict.GetRecordField(f, other.data(), value.data());
    dict.SetRecordField(f, rec.data(), value.data());
  }
  for (Integer i = 1; i < dict.IndexCount(); ++i) {
    if (dict.IsIndexKeyUserDefined(i)) continue;
    const size_t keyLen = size_t(dict.GetIndexKeyLength(i));
    std::vector<Byte> k1(keyLen), k2(keyLen);
    for (size_t j = 0; j < keyLen; ++j) {
      k1[j] = rec[j % len];
      k2[j] = other[j % len];
    }
    TffCompareData cd;
    cd.cdKeyLen = Integer(keyLen);
    cd.cdDict = &dict;
    cd.cdIndex = i;
    cd.cdAscend = dict.GetIndexAscend(i);
    cd.cdNoCase = dict.GetIndexNoCase(i);
    try {
      (void)ffKeyCompareComposite(k1.data(), k2.data(), cd);
      (void)ffKeyCompareComposite(k2.data(), k2.data(), cd);
    } catch (const Exception&) {
      // BLOB key fields cannot be compared: refused, as in the engine.
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TffDataDictionary dict(4096);
  try {
    TStringStream in(std::string(reinterpret_cast<const char*>(data), size));
    dict.ReadFromStream(in);
  } catch (const Exception&) {
    return 0;
  }
  UseRecords(dict, data, size);
  std::string first;
  try {
    first = Written(dict);
  } catch (const Exception&) {
    return 0;  // readable but not writable (a check of the writer): fine
  }
  TffDataDictionary again(4096);
  TStringStream in2(first);
  again.ReadFromStream(in2);
  if (Written(again) != first) abort();
  return 0;
}
