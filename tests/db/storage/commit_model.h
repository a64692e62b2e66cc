// A small table spread over three files (records, their key index, their
// BLOBs), an engine over it, and a model of what it should hold: the tests
// of atomic commits and recovery change it under faults and compare.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "db/storage/fftbblob.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbindx.h"
#include "db/storage/ffsrlock.h"
#include "storage_fixture.h"

// Record: a 4-byte big-endian key (byte order is key order) and the 8-byte
// BLOB number of its page.
inline constexpr DWORD kModelRecLen = 12;
using TableModel = std::map<DWORD, std::string>;

// One engine over the three files of the folder.
struct ModelEngine {
  std::unique_ptr<TffBufferManager> bm;
  std::unique_ptr<TffLockManager> lm;
  std::unique_ptr<TffSrTransactionMgr> tm;
  TffFileInfoPtr data, index, blobs;
  TffKeyIndexData kid;
  TffTransInfo ti;

  ModelEngine(const std::string& dir, TffFileSystem* fs) {
    bm = std::make_unique<TffBufferManager>(dir, 1, fs);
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
  ~ModelEngine() {
    // Dropping the cache without writing anything: what a crash leaves.
    for (TffFileInfoPtr* f : {&data, &index, &blobs}) {
      if (*f) bm->RemoveFile(f->get());
      f->reset();
    }
    tm.reset();
    lm.reset();
    bm.reset();
  }
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;

  TffFileInfoPtr OpenFile(const std::string& name) {
    TffFileInfoPtr fi = ffNewFileInfo(name, ExtractFileExt(name).substr(1), bm.get());
    ffOpenFile(fi.get(), true, ffcShareAll, false, false);
    TffTransInfo none;
    TffReleaseMethod rel;
    PffBlock h = bm->AddFile(fi.get(), &none, false, rel);
    rel(h);
    return fi;
  }

  static std::vector<Byte> Key(DWORD k) {
    return {Byte(k >> 24), Byte(k >> 16), Byte(k >> 8), Byte(k)};
  }
  TffBaseBLOBEngine& Engine() { return TffBaseBLOBEngine::GetEngine(blobs.get()); }

  // Inside the transaction in `ti`.
  void Insert(DWORD key, const std::string& page) {
    const TffInt64 nr = ffAddBLOB(blobs.get(), &ti);
    Engine().Write(blobs.get(), &ti, page.data(), DWORD(page.size()), 0, nr);
    std::vector<Byte> rec = Key(key);
    rec.resize(kModelRecLen);
    std::memcpy(rec.data() + 4, &nr, 8);
    const TffInt64 ref = ffAddRecord(data.get(), &ti, rec.data());
    ASSERT_TRUE(ffInsertKey(kid, ref, &ti, Key(key).data()));
  }
  TffInt64 Find(DWORD key, std::vector<Byte>& rec) {
    TffKeyPath path;
    TffInt64 ref{};
    auto k = Key(key);
    if (!ffFindKey(kid, ref, &ti, skaEqual, path, k.data())) return TffInt64{};
    rec.resize(kModelRecLen);
    ffReadRecord(data.get(), &ti, ref, rec.data());
    return ref;
  }
  void Update(DWORD key, const std::string& page) {
    std::vector<Byte> rec;
    ASSERT_NE(Find(key, rec).Value(), 0u);
    TffInt64 nr;
    std::memcpy(&nr, rec.data() + 4, 8);
    Engine().Truncate(blobs.get(), &ti, 0, nr);
    Engine().Write(blobs.get(), &ti, page.data(), DWORD(page.size()), 0, nr);
  }
  void Delete(DWORD key) {
    std::vector<Byte> rec;
    const TffInt64 ref = Find(key, rec);
    ASSERT_NE(ref.Value(), 0u);
    TffInt64 nr;
    std::memcpy(&nr, rec.data() + 4, 8);
    bool changed = false;
    ASSERT_TRUE(ffDeleteKey(kid, &ti, Key(key).data(), ref, changed));
    ffDeleteBLOB(blobs.get(), &ti, nr);
    ffDeleteRecord(data.get(), &ti, ref);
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
  // the record with its key), and the header's record count. Fails the test
  // when the three disagree.
  TableModel Contents() {
    TableModel byRecords;
    std::map<DWORD, UInt64> refs;
    std::vector<Byte> rec(kModelRecLen);
    UInt64 r = 0;
    while ((r = ffGetNextRecord(data.get(), &ti, TffInt64::From(r), rec.data()).Value()) != 0) {
      const DWORD key = DWORD(rec[0]) << 24 | DWORD(rec[1]) << 16 | DWORD(rec[2]) << 8 | rec[3];
      TffInt64 nr;
      std::memcpy(&nr, rec.data() + 4, 8);
      EXPECT_EQ(byRecords.count(key), 0u) << "key " << key << " twice";
      byRecords[key] = ReadPage(nr);
      refs[key] = r;
    }
    TffRecordInfo info;
    ffGetRecordInfo(data.get(), &ti, info);
    EXPECT_EQ(size_t(info.riRecCount), byRecords.size()) << "header record count";
    TffKeyPath path;
    ffInitKeyPath(path);
    ffSetKeyPathToBOF(path);
    TffInt64 ref{};
    std::vector<Byte> k(4);
    std::vector<DWORD> indexed;
    while (ffNextKey(kid, ref, &ti, path, k.data())) {
      const DWORD key = DWORD(k[0]) << 24 | DWORD(k[1]) << 16 | DWORD(k[2]) << 8 | k[3];
      indexed.push_back(key);
      EXPECT_EQ(refs[key], ref.Value()) << "index entry of key " << key;
    }
    std::vector<DWORD> recordKeys;
    for (const auto& [key, page] : byRecords) recordKeys.push_back(key);
    EXPECT_EQ(indexed, recordKeys) << "index and records disagree";
    return byRecords;
  }

  void CommitBLOBs() { TffBaseBLOBResourceMgr::GetMgr(blobs.get()).Commit(); }
  void RollbackBLOBs() { TffBaseBLOBResourceMgr::GetMgr(blobs.get()).Rollback(); }
};

// The three files of an empty table, with the index header made.
inline void CreateModelTable(const std::string& dir, DWORD blockSize = 4096) {
  for (const char* ext : {"FF2", "IX2", "BL2"}) {
    auto h = NewHeaderBlock(blockSize, kModelRecLen, 2, 2, false);
    WriteFileAtomically(dir + "/t." + ext, std::string(reinterpret_cast<char*>(h.data()), h.size()));
  }
  ModelEngine e(dir, nullptr);
  TffTransaction t(*e.tm, 1, false);
  e.ti.tirTrans = t.get();
  ffCreateIndexHeader(e.index.get(), &e.ti);
  ffAddIndexToHeader(e.index.get(), &e.ti, 0, true, false, 8);
  ffAddIndexToHeader(e.index.get(), &e.ti, 1, false, false, 4);
  t.Commit();
}

// A page of `n` bytes that differs for every (key, version).
inline std::string ModelPage(DWORD key, int version, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (key * 7 + DWORD(version) * 3 + i) % 26);
  return s;
}
