// A small table spread over three files (records, their key index, their
// pages kept as BLOBs) and one engine over it, for the storage tests and the
// crash benchmark, which change it under faults and compare it with a model
// of what it should hold. Free of any test framework: callers decide how a
// disagreement is reported.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/ffsrlock.h"
#include "db/storage/fftbblob.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/files.h"

// Record: a 4-byte big-endian key (byte order is key order) and the 8-byte
// BLOB number of its page.
inline constexpr DWORD kModelRecLen = 12;
using TableModel = std::map<DWORD, std::string>;

struct ModelTable {
  std::unique_ptr<TffBufferManager> bm;
  std::unique_ptr<TffLockManager> lm;
  std::unique_ptr<TffSrTransactionMgr> tm;
  TffFileInfoPtr data, index, blobs;
  TffKeyIndexData kid;
  TffTransInfo ti;

  // `maxRAMMB` 0 keeps the buffer manager's own limit.
  ModelTable(const std::string& dir, TffFileSystem* fs, Integer tempStoreMB = 1, Integer maxRAMMB = 0) {
    bm = std::make_unique<TffBufferManager>(dir, tempStoreMB, fs);
    if (maxRAMMB > 0) bm->SetMaxRAM(maxRAMMB);
    lm = std::make_unique<TffLockManager>();
    tm = std::make_unique<TffSrTransactionMgr>(bm.get(), false, dir, lm.get());
    data = OpenFile(dir + "/t.FF2");
    index = OpenFile(dir + "/t.IX2");
    blobs = OpenFile(dir + "/t.BL2");
    kid.kidFI = index.get();
    kid.kidIndex = 1;
    kid.kidCompare = ffCompareByteKeys;
    kid.kidCompareData.cdKeyLen = 4;
    ti.tirLockMgr = lm.get();
  }
  ~ModelTable() {
    // Dropping the cache without writing anything: what a crash leaves.
    for (TffFileInfoPtr* f : {&data, &index, &blobs}) {
      if (*f) bm->RemoveFile(f->get());
      f->reset();
    }
    tm.reset();
    lm.reset();
    bm.reset();
  }
  ModelTable(const ModelTable&) = delete;
  ModelTable& operator=(const ModelTable&) = delete;

  TffFileInfoPtr OpenFile(const std::string& name) {
    TffFileInfoPtr fi = ffNewFileInfo(name, ExtractFileExt(name).substr(1), bm.get());
    ffOpenFile(fi.get(), true, ffcShareAll, false, false);
    TffTransInfo none;
    TffReleaseMethod rel;
    PffBlock h = bm->AddFile(fi.get(), &none, false, rel);
    rel(h);
    return fi;
  }

  static std::vector<Byte> Key(DWORD k) { return {Byte(k >> 24), Byte(k >> 16), Byte(k >> 8), Byte(k)}; }
  static DWORD KeyOf(const Byte* k) { return DWORD(k[0]) << 24 | DWORD(k[1]) << 16 | DWORD(k[2]) << 8 | k[3]; }
  static TffInt64 PageOf(const std::vector<Byte>& rec) {
    TffInt64 nr;
    std::memcpy(&nr, rec.data() + 4, 8);
    return nr;
  }
  TffBaseBLOBEngine& Engine() { return TffBaseBLOBEngine::GetEngine(blobs.get()); }

  // The rest works inside the transaction in `ti`.

  // The sequential index and the key index of a new table.
  void CreateIndexes() {
    ffCreateIndexHeader(index.get(), &ti);
    ffAddIndexToHeader(index.get(), &ti, 0, true, false, 8);
    ffAddIndexToHeader(index.get(), &ti, 1, false, false, 4);
  }
  // False when the key index refused the key.
  bool Insert(DWORD key, const std::string& page) {
    const TffInt64 nr = ffAddBLOB(blobs.get(), &ti);
    Engine().Write(blobs.get(), &ti, page.data(), DWORD(page.size()), 0, nr);
    std::vector<Byte> rec = Key(key);
    rec.resize(kModelRecLen);
    std::memcpy(rec.data() + 4, &nr, 8);
    const TffInt64 ref = ffAddRecord(data.get(), &ti, rec.data());
    return ffInsertKey(kid, ref, &ti, Key(key).data());
  }
  // The record of `key` into `rec` and its reference; 0 when there is none.
  TffInt64 Find(DWORD key, std::vector<Byte>& rec) {
    TffKeyPath path;
    TffInt64 ref{};
    auto k = Key(key);
    if (!ffFindKey(kid, ref, &ti, skaEqual, path, k.data())) return TffInt64{};
    rec.resize(kModelRecLen);
    ffReadRecord(data.get(), &ti, ref, rec.data());
    return ref;
  }
  // False when the key is missing or the index would not let it go; then
  // nothing is removed.
  bool Delete(DWORD key) {
    std::vector<Byte> rec;
    const TffInt64 ref = Find(key, rec);
    if (ref.Value() == 0) return false;
    bool changed = false;
    if (!ffDeleteKey(kid, &ti, Key(key).data(), ref, changed)) return false;
    ffDeleteBLOB(blobs.get(), &ti, PageOf(rec));
    ffDeleteRecord(data.get(), &ti, ref);
    return true;
  }
  std::string ReadPage(const TffInt64& nr) {
    const Integer len = ffGetBLOBLength(blobs.get(), &ti, nr, nullptr, nullptr);
    std::string s(size_t(std::max(len, 0)), '\0');
    DWORD got = 0;
    Engine().Read(blobs.get(), &ti, got, s.data(), nullptr, nullptr, nr, DWORD(s.size()), 0);
    s.resize(got);
    return s;
  }

  // Everything the table holds, walked three ways: the records in file
  // order with their pages, the index in key order (every entry must lead to
  // the record with its key), and the header's record count. Each way they
  // disagree adds a line to `faults`.
  TableModel Contents(std::vector<std::string>& faults) {
    TableModel byRecords;
    std::map<DWORD, UInt64> refs;
    std::vector<Byte> rec(kModelRecLen);
    UInt64 r = 0;
    while ((r = ffGetNextRecord(data.get(), &ti, TffInt64::From(r), rec.data()).Value()) != 0) {
      const DWORD key = KeyOf(rec.data());
      if (byRecords.count(key) != 0) faults.push_back("key " + std::to_string(key) + " twice");
      byRecords[key] = ReadPage(PageOf(rec));
      refs[key] = r;
    }
    TffRecordInfo info;
    ffGetRecordInfo(data.get(), &ti, info);
    if (size_t(info.riRecCount) != byRecords.size())
      faults.push_back("header record count " + std::to_string(info.riRecCount) + ", records " +
                       std::to_string(byRecords.size()));
    TffKeyPath path;
    ffInitKeyPath(path);
    ffSetKeyPathToBOF(path);
    TffInt64 ref{};
    std::vector<Byte> k(4);
    std::vector<DWORD> indexed;
    while (ffNextKey(kid, ref, &ti, path, k.data())) {
      const DWORD key = KeyOf(k.data());
      indexed.push_back(key);
      auto it = refs.find(key);
      if (it == refs.end() || it->second != ref.Value())
        faults.push_back("index entry of key " + std::to_string(key));
    }
    std::vector<DWORD> recordKeys;
    for (const auto& [key, page] : byRecords) recordKeys.push_back(key);
    if (indexed != recordKeys) faults.push_back("index and records disagree");
    return byRecords;
  }

  void CommitBLOBs() { TffBaseBLOBResourceMgr::GetMgr(blobs.get()).Commit(); }
  void RollbackBLOBs() { TffBaseBLOBResourceMgr::GetMgr(blobs.get()).Rollback(); }
};
