// Chained hash tables keyed by pointer-sized or 64-bit values, with bucket
// counts taken from a fixed table of primes and grown by levels, and the ELF
// hash of bytes.
#pragma once

#include <functional>
#include <string_view>

#include "db/base/ffllbase.h"

class TffBaseHashTable;

class TffHashNode : public TffObject {
 public:
  uintptr_t fhKey = 0;  // the key, or the address of a 64-bit key copy
  TffHashNode* fhNext = nullptr;
  void* fhValue = nullptr;
};

// Called with (table, value) whenever a node is removed or the table cleared.
using TffHashDisposeEvent = std::function<void(TffBaseHashTable*, void*)>;

inline constexpr Integer ffcHashMaxLevel = 15;
// Bucket count of a level (0..15).
DWORD ffHashBucketsOfLevel(Integer level);
// Bucket count after growing past the last level: 2n + 1, or 2n + 3 when
// 2n + 1 is divisible by 3.
DWORD ffHashGrowBeyondLastLevel(DWORD n);

class TffBaseHashTable : public TffObject {
 public:
  explicit TffBaseHashTable(Integer initialLevel);
  ~TffBaseHashTable() override;
  TffBaseHashTable(const TffBaseHashTable&) = delete;
  TffBaseHashTable& operator=(const TffBaseHashTable&) = delete;

  // Calls the dispose handler for every value and frees every node.
  void Clear();
  Integer Count() const { return count_; }
  Integer Level() const { return level_; }
  DWORD BucketCount() const { return static_cast<DWORD>(buckets_.GetCount()); }
  TffHashDisposeEvent OnDisposeData;

 protected:
  // `key` is the probe form of a key (see NodeKey).
  virtual bool KeysAreEqual(const TffHashNode* node, const void* key) const = 0;
  virtual TffHashNode* CreateNode() { return new TffHashNode(); }
  virtual void DisposeKey(TffHashNode* node) = 0;
  virtual DWORD Hash(const void* key, DWORD bucketCount) const = 0;
  // The probe form of a node's key.
  virtual const void* NodeKey(const TffHashNode* node) const = 0;
  // Only growing does anything: tables never shrink, so a table keeps the
  // bucket count it reached until it is destroyed.
  virtual void Resize(bool grow);

  TffHashNode* Find(const void* key, DWORD& bucket, TffHashNode** prev) const;
  // Links a node made by the caller; grows when the chains get long.
  void AddNode(TffHashNode* node, DWORD bucket);
  bool RemovePrim(const void* key);
  void* GetPrim(const void* key) const;
  void FreeNode(TffHashNode* node);

  TffPointerList buckets_;

 private:
  Integer count_ = 0;
  Integer level_ = 0;
};

// Keys are pointer-sized values (object references, handles).
class TffHash : public TffBaseHashTable {
 public:
  explicit TffHash(Integer initialLevel = 0) : TffBaseHashTable(initialLevel) {}
  ~TffHash() override { Clear(); }
  // False (nothing changes) when the key is present.
  bool Add(uintptr_t key, void* value);
  void* Get(uintptr_t key) const { return GetPrim(&key); }
  bool Remove(uintptr_t key) { return RemovePrim(&key); }

 protected:
  bool KeysAreEqual(const TffHashNode* node, const void* key) const override;
  void DisposeKey(TffHashNode*) override {}
  DWORD Hash(const void* key, DWORD bucketCount) const override;
  const void* NodeKey(const TffHashNode* node) const override { return &node->fhKey; }
};

// Keys are 64-bit records, copied into 8-byte pool blocks.
class TffHash64 : public TffBaseHashTable {
 public:
  explicit TffHash64(Integer initialLevel = 0) : TffBaseHashTable(initialLevel) {}
  ~TffHash64() override { Clear(); }
  bool Add(const TffInt64& key, void* value);
  void* Get(const TffInt64& key) const { return GetPrim(&key); }
  bool Remove(const TffInt64& key) { return RemovePrim(&key); }
  // Calls `fn` for every node, bucket by bucket from bucket 0, each chain
  // from its head.
  void Iterate(const std::function<void(const TffInt64& key, void* value)>& fn) const;

 protected:
  bool KeysAreEqual(const TffHashNode* node, const void* key) const override;
  void DisposeKey(TffHashNode* node) override;
  DWORD Hash(const void* key, DWORD bucketCount) const override;
  const void* NodeKey(const TffHashNode* node) const override { return reinterpret_cast<const void*>(node->fhKey); }
};

// Table operations do not lock: callers bracket them.
class TffThreadHash : public TffHash {
 public:
  using TffHash::TffHash;
  TffThreadHash* BeginRead() { portal_.BeginRead(); return this; }
  TffThreadHash* BeginWrite() { portal_.BeginWrite(); return this; }
  void EndRead() { portal_.EndRead(); }
  void EndWrite() { portal_.EndWrite(); }

 private:
  TffReadWritePortal portal_;
};

class TffThreadHash64 : public TffHash64 {
 public:
  using TffHash64::TffHash64;
  TffThreadHash64* BeginRead() { portal_.BeginRead(); return this; }
  TffThreadHash64* BeginWrite() { portal_.BeginWrite(); return this; }
  void EndRead() { portal_.EndRead(); }
  void EndWrite() { portal_.EndWrite(); }

 private:
  TffReadWritePortal portal_;
};

DWORD ffCalcELFHash(const void* buffer, size_t length);
// The characters of a short string, without a length byte.
DWORD ffCalcShStrELFHash(std::string_view s);
