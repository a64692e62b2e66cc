// A database folder with a buffer manager for the table tests, on a file
// layer that can record or break writes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "db/server/ffsrtbl.h"
#include "tests/db/storage/storage_fixture.h"

class TableEnv : public StorageDir {
 protected:
  void SetUp() override {
    StorageDir::SetUp();
    // The deadline is the thread's: an earlier test's engine calls leave theirs.
    ffSetOperationTimeout(0);
    bm_ = std::make_unique<TffBufferManager>(dir_, 8, &faulty_);
    folder_ = std::make_unique<TffSrFolder>(dir_, false, bm_.get());
  }
  void TearDown() override {
    folder_.reset();
    bm_.reset();
    StorageDir::TearDown();
  }
  // A fresh folder object over the same files (as after a restart).
  void RestartFolder() {
    folder_.reset();
    bm_ = std::make_unique<TffBufferManager>(dir_, 8, &faulty_);
    folder_ = std::make_unique<TffSrFolder>(dir_, false, bm_.get());
  }

  TffTransaction Begin() { return TffTransaction(*folder_->TransactionMgr(), 1, false); }

  std::unique_ptr<TffSrTable> NewTable(const std::string& name) {
    return std::make_unique<TffSrTable>(nullptr, bm_.get(), folder_.get(), name);
  }
  std::unique_ptr<TffSrTable> Build(const std::string& name, const TffDataDictionary& d) {
    auto t = NewTable(name);
    TffTransaction tr = Begin();
    t->BuildTable(tr.get(), 0, nullptr, 0, d);
    tr.Commit();
    return t;
  }
  std::unique_ptr<TffSrTable> Open(const std::string& name) {
    auto t = NewTable(name);
    TffTransaction tr = Begin();
    t->OpenFiles(tr.get(), 0, 0);
    tr.Commit();
    return t;
  }

  static Integer CodeOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const EffException& e) {
      return e.ErrorCode();
    }
    return 0;
  }

  std::unique_ptr<TffBufferManager> bm_;
  std::unique_ptr<TffSrFolder> folder_;
};

// Records of (Int32 "K", ShortString[10] "S") with an optional third Int32.
struct KSRecord {
  explicit KSRecord(const TffDataDictionary& d) : dict(d), bytes(size_t(d.GetRecordLength())) { d.InitRecord(bytes.data()); }
  KSRecord& K(Integer k) {
    dict.SetRecordField(0, bytes.data(), &k);
    return *this;
  }
  KSRecord& S(const std::string& s) {
    Byte v[11] = {};
    v[0] = Byte(s.size());
    std::memcpy(v + 1, s.data(), s.size());
    dict.SetRecordField(1, bytes.data(), v);
    return *this;
  }
  Integer GetK() const {
    Integer k = 0;
    dict.GetRecordField(0, bytes.data(), &k);
    return k;
  }
  Byte* data() { return bytes.data(); }
  const TffDataDictionary& dict;
  std::vector<Byte> bytes;
};

// (K Int32 required, S ShortString[10]); index 1 "ByK" unique on K, index 2
// "ByS" unique on S, both in the data file.
inline std::unique_ptr<TffDataDictionary> KSDict(DWORD blockSize = 4096) {
  auto d = std::make_unique<TffDataDictionary>(blockSize);
  d->AddField("K", "", fftInt32, 0, 0, true, nullptr);
  d->AddField("S", "", fftShortString, 10, 0, false, nullptr);
  TffFieldList f{};
  TffFieldIHList h{};
  f[0] = 0;
  d->AddIndex("ByK", "", 0, 1, f, h, false, true, false);
  f[0] = 1;
  d->AddIndex("ByS", "", 0, 1, f, h, false, true, false);
  return d;
}
