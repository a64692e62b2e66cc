// libFuzzer target for a corrupt table file: the input is a whole table file,
// opened through the buffer manager as the engine opens one, then walked:
// its dictionary stream, every record forward and backward, and every index
// of the dictionary forward, backward and by search. Whatever the bytes, the
// storage must refuse with an error code, never crash or walk forever.
//
// Built with -DQUORVEL_FUZZ=ON; run as
//   build/fuzz/fuzz/fuzz_tablefile -max_total_time=180 -max_len=24576 -timeout=10
//     <corpus dir> fuzz/corpus/tablefile
// (one command line).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/fffile.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrlock.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbdict.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/sysutils.h"

namespace {

struct Engine {
  std::string dir;
  std::unique_ptr<TffBufferManager> bm;
  std::unique_ptr<TffLockManager> lm;
  std::unique_ptr<TffSrTransactionMgr> tm;
  Engine() {
    char tmpl[] = "/tmp/qvfuzzXXXXXX";
    if (mkdtemp(tmpl) == nullptr) abort();
    dir = tmpl;
    bm = std::make_unique<TffBufferManager>(dir, 1);
    lm = std::make_unique<TffLockManager>();
    tm = std::make_unique<TffSrTransactionMgr>(bm.get(), false, dir, lm.get());
  }
  // Replays run in CI: leave no folder behind. The managers go first, they
  // may still hold files inside it.
  ~Engine() {
    tm.reset();
    lm.reset();
    bm.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

void WalkRecords(PffFileInfo fi, PffTransInfo ti) {
  TffRecordInfo info;
  ffGetRecordInfo(fi, ti, info);
  // The header's record length is only checked where records are used; a
  // buffer of an absurd one would be the walker's own problem, so such a
  // file is walked without copying records out.
  const bool fits = fi->fiRecordLength > 0 && fi->fiRecordLength < fi->fiBlockSize;
  std::vector<Byte> rec(fits ? size_t(fi->fiRecordLength) : 0);
  Byte* buf = fits ? rec.data() : nullptr;
  TffInt64 ref{};
  while ((ref = ffGetNextRecord(fi, ti, ref, buf)).Value() != 0) {
    if (buf != nullptr) ffReadRecord(fi, ti, ref, buf);
  }
  ref = TffInt64{};
  while ((ref = ffGetPriorRecord(fi, ti, ref, buf)).Value() != 0) {
  }
}

void WalkIndex(PffFileInfo fi, PffTransInfo ti, const TffDataDictionary* dict, Integer index) {
  const TffIndexSlot slot = ffGetIndexSlot(fi, ti, index);
  TffKeyIndexData kid;
  kid.kidFI = fi;
  kid.kidIndex = index;
  kid.kidCompareData.cdIndex = index;
  if (index == 0) {
    kid.kidCompare = ffCompareRefKeys;
    kid.kidCompareData.cdKeyLen = 8;
  } else if (dict != nullptr && index < dict->IndexCount() && !dict->IsIndexKeyUserDefined(index) &&
             dict->GetIndexKeyLength(index) == slot.KeyLength) {
    kid.kidCompare = ffKeyCompareComposite;
    kid.kidCompareData.cdDict = dict;
    kid.kidCompareData.cdKeyLen = slot.KeyLength;
    kid.kidCompareData.cdAscend = dict->GetIndexAscend(index);
    kid.kidCompareData.cdNoCase = dict->GetIndexNoCase(index);
  } else {
    kid.kidCompare = ffCompareByteKeys;
    kid.kidCompareData.cdKeyLen = slot.KeyLength;
  }
  // Keys come back at the key length the index header gives.
  std::vector<Byte> key(size_t(slot.KeyLength > 0 ? slot.KeyLength : 1));
  TffKeyPath path;
  TffInt64 ref{};
  ffInitKeyPath(path);
  ffSetKeyPathToBOF(path);
  std::vector<Byte> last;
  while (ffNextKey(kid, ref, ti, path, key.data())) last = key;
  ffSetKeyPathToEOF(path);
  while (ffPrevKey(kid, ref, ti, path, key.data())) {
  }
  if (!last.empty()) {
    ffInitKeyPath(path);
    ref = TffInt64{};
    (void)ffFindKey(kid, ref, ti, skaGreaterEqual, path, last.data());
  }
}

void Walk(Engine& e, PffFileInfo fi) {
  TffSrTransaction* trans = nullptr;
  e.tm->StartTransaction(1, false, trans, false, false);
  TffTransInfo ti{trans, e.lm.get()};
  try {
    TffReleaseMethod rel;
    PffBlock h = e.bm->AddFile(fi, &ti, false, rel);
    rel(h);
    std::unique_ptr<TffServerDataDict> dict;
    try {
      dict = std::make_unique<TffServerDataDict>(4096);
      dict->ReadFromFile(fi, &ti);
    } catch (const Exception&) {
      dict.reset();  // records and indexes are still walked without one
    }
    try {
      WalkRecords(fi, &ti);
    } catch (const Exception&) {
    }
    const Integer indexes = dict ? dict->IndexCount() : 2;
    for (Integer i = 0; i < indexes; ++i) {
      try {
        WalkIndex(fi, &ti, dict.get(), i);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  bool still = false;
  e.tm->Rollback(trans->TransactionID(), still);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine e;
  const std::string path = e.dir + "/t.FF2";
  // A plain write: the atomic one syncs, which would cost most of the run.
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) abort();
  PffFileInfo fi = ffAllocFileInfo(e.dir + "/t", "FF2", e.bm.get());
  try {
    ffOpenFile(fi, true, ffcShareAll, false, false);
    Walk(e, fi);
  } catch (const Exception&) {
  }
  e.bm->RemoveFile(fi);
  ffFreeFileInfo(fi);
  return 0;
}
