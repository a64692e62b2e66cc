/*
 * Chained hash tables built on a TffPointerList of bucket heads, each bucket a singly linked chain
 * of TffHashNode objects. The base table does lookup, insertion at a chain head, unlinking and
 * growth, and asks its subclass to hash, compare, give a node's key in probe form and dispose of
 * keys. TffHash keeps pointer-sized keys in the node, while TffHash64 keeps the address of a
 * pooled copy of a 64-bit record. The file also holds the ELF hash of a byte run.
 */
#include "db/base/ffhash.h"

#include <algorithm>

namespace {
constexpr DWORD kPrimes[ffcHashMaxLevel + 1] = {59,    127,   257,    521,    1049,   2099,   4201,   8419,
                                                16843, 33703, 67409, 134837, 269683, 539389, 1078787, 2157587};
}

// Out-of-range levels are clamped rather than rejected: level -1 gives the level-0 count of 59,
// and level 99 gives the level-15 count.
DWORD ffHashBucketsOfLevel(Integer level) { return kPrimes[std::clamp(level, 0, ffcHashMaxLevel)]; }

DWORD ffHashGrowBeyondLastLevel(DWORD n) {
  // Example: n = 4 gives m = 9, which is divisible by 3, so 11 is returned; n = 5 gives 11
  // unchanged.
  DWORD m = 2 * n + 1;
  return m % 3 == 0 ? m + 2 : m;
}

TffBaseHashTable::TffBaseHashTable(Integer initialLevel) {
  level_ = std::clamp(initialLevel, 0, ffcHashMaxLevel);
  buckets_.SetCount(static_cast<Integer>(kPrimes[level_]));
}

TffBaseHashTable::~TffBaseHashTable() {
  // Derived tables clear while their key disposal still exists.
}

void TffBaseHashTable::FreeNode(TffHashNode* node) {
  if (OnDisposeData) OnDisposeData(this, node->fhValue);
  DisposeKey(node);
  delete node;
}

void TffBaseHashTable::Clear() {
  for (Integer b = 0; b < buckets_.GetCount(); ++b) {
    auto* node = static_cast<TffHashNode*>(buckets_.GetPointer(b));
    buckets_.SetPointer(b, nullptr);
    while (node) {
      TffHashNode* next = node->fhNext;
      FreeNode(node);
      node = next;
    }
  }
  count_ = 0;
}

TffHashNode* TffBaseHashTable::Find(const void* key, DWORD& bucket, TffHashNode** prev) const {
  // The bucket is reported even on a miss, so Add can link a new node without hashing the key
  // again; prev is left untouched when nothing matches.
  bucket = Hash(key, BucketCount());
  TffHashNode* before = nullptr;
  for (auto* node = static_cast<TffHashNode*>(buckets_.GetPointer(Integer(bucket))); node; node = node->fhNext) {
    if (KeysAreEqual(node, key)) {
      if (prev) *prev = before;
      return node;
    }
    before = node;
  }
  return nullptr;
}

void TffBaseHashTable::AddNode(TffHashNode* node, DWORD bucket) {
  node->fhNext = static_cast<TffHashNode*>(buckets_.GetPointer(Integer(bucket)));
  buckets_.SetPointer(Integer(bucket), node);
  ++count_;
  // Growth is checked after linking: with 59 buckets the 237th node makes count exceed 236 and
  // moves the table to the next level of 127 buckets. UInt64 keeps the product from overflowing.
  if (UInt64(count_) > 4 * UInt64(BucketCount())) Resize(true);
}

void* TffBaseHashTable::GetPrim(const void* key) const {
  DWORD bucket;
  TffHashNode* node = Find(key, bucket, nullptr);
  return node ? node->fhValue : nullptr;
}

bool TffBaseHashTable::RemovePrim(const void* key) {
  DWORD bucket;
  TffHashNode* prev = nullptr;
  TffHashNode* node = Find(key, bucket, &prev);
  if (!node) return false;
  if (prev) prev->fhNext = node->fhNext;
  else buckets_.SetPointer(Integer(bucket), node->fhNext);
  --count_;
  FreeNode(node);
  return true;
}

void TffBaseHashTable::Resize(bool grow) {
  // Tables never shrink here.
  if (!grow) return;
  DWORD newCount;
  if (level_ < ffcHashMaxLevel) newCount = kPrimes[++level_];
  else newCount = ffHashGrowBeyondLastLevel(BucketCount());
  TffPointerList fresh;
  fresh.SetCount(static_cast<Integer>(newCount));
  for (Integer b = 0; b < buckets_.GetCount(); ++b) {
    auto* node = static_cast<TffHashNode*>(buckets_.GetPointer(b));
    while (node) {
      TffHashNode* next = node->fhNext;
      // Nodes are relinked, not copied: each is pushed on the head of its new bucket, so order
      // within a chain can change. NodeKey supplies the probe form that Hash expects.
      auto nb = static_cast<Integer>(Hash(NodeKey(node), newCount));
      node->fhNext = static_cast<TffHashNode*>(fresh.GetPointer(nb));
      fresh.SetPointer(nb, node);
      node = next;
    }
  }
  buckets_.Assign(fresh);
}

bool TffHash::KeysAreEqual(const TffHashNode* node, const void* key) const {
  return node->fhKey == *static_cast<const uintptr_t*>(key);
}

DWORD TffHash::Hash(const void* key, DWORD bucketCount) const {
  // Keys are addresses and handles: unsigned, so the remainder is never
  // negative whatever the address.
  return static_cast<DWORD>(*static_cast<const uintptr_t*>(key) % bucketCount);
}

bool TffHash::Add(uintptr_t key, void* value) {
  DWORD bucket;
  if (Find(&key, bucket, nullptr)) return false;
  TffHashNode* node = CreateNode();
  node->fhKey = key;
  node->fhValue = value;
  AddNode(node, bucket);
  return true;
}

bool TffHash64::KeysAreEqual(const TffHashNode* node, const void* key) const {
  return ffCmpI64(*reinterpret_cast<const TffInt64*>(node->fhKey), *static_cast<const TffInt64*>(key)) == 0;
}

void TffHash64::DisposeKey(TffHashNode* node) {
  // The size passed must be the one Add allocated with, because ffFreeMem picks the pool from it.
  ffFreeMem(reinterpret_cast<void*>(node->fhKey), sizeof(TffInt64));
  node->fhKey = 0;
}

DWORD TffHash64::Hash(const void* key, DWORD bucketCount) const {
  return ffModI64DWord(*static_cast<const TffInt64*>(key), bucketCount);
}

bool TffHash64::Add(const TffInt64& key, void* value) {
  DWORD bucket;
  if (Find(&key, bucket, nullptr)) return false;
  auto* copy = ffGetMemT<TffInt64>(sizeof(TffInt64));
  *copy = key;
  TffHashNode* node = CreateNode();
  node->fhKey = reinterpret_cast<uintptr_t>(copy);
  node->fhValue = value;
  AddNode(node, bucket);
  return true;
}

void TffHash64::Iterate(const std::function<void(const TffInt64& key, void* value)>& fn) const {
  for (Integer b = 0; b < buckets_.GetCount(); ++b)
    for (auto* node = static_cast<TffHashNode*>(buckets_.GetPointer(b)); node; node = node->fhNext)
      fn(*reinterpret_cast<const TffInt64*>(node->fhKey), node->fhValue);
}

DWORD ffCalcELFHash(const void* buffer, size_t length) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  DWORD h = 0;
  for (size_t i = 0; i < length; ++i) {
    // Each byte is shifted in four bits at a time; when bits 28-31 become set they are folded into
    // bits 4-7 and then cleared, so the result always stays below 2^28.
    h = (h << 4) + p[i];
    DWORD g = h & 0xF0000000u;
    if (g != 0) h ^= g >> 24;
    h &= ~g;
  }
  return h;
}

DWORD ffCalcShStrELFHash(std::string_view s) { return ffCalcELFHash(s.data(), std::min(s.size(), ffcMaxShStr)); }
