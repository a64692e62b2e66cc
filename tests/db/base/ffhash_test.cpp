/*
 * Checks the integer-keyed and 64-bit-keyed hash tables and the ELF string hash. A level picks the
 * bucket count from a fixed series, capped at level 15, and a negative level gives the level-0
 * size. A table grows one level once it holds more than four entries per bucket and never shrinks.
 * OnDisposeData receives each value that Remove, Clear or destruction drops.
 */
#include "db/base/ffhash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace {

TEST(Hash, LevelIsCappedAndBucketCountsFollowThePrimes) {
  // Level 20 is capped to 15, which has 2157587 buckets. Beyond that, growth gives 2n + 1:
  // 4315175.
  TffHash big(20);
  EXPECT_EQ(big.Level(), 15);
  EXPECT_EQ(big.BucketCount(), 2157587u);
  EXPECT_EQ(ffHashGrowBeyondLastLevel(2157587), 4315175u);
  // 2n + 1 = 9 is divisible by 3: 2n + 3.
  EXPECT_EQ(ffHashGrowBeyondLastLevel(4), 11u);
  // -1 falls back to level 0's 59 buckets.
  TffHash small(-1);
  EXPECT_EQ(small.BucketCount(), 59u);
}

TEST(Hash, GrowsAfterFourPerBucketAndKeepsEveryKey) {
  TffHash h(0);
  // 236 keys are exactly four per bucket over 59 buckets, so no growth happens yet.
  for (uintptr_t k = 1; k <= 236; ++k) ASSERT_TRUE(h.Add(k * 7, reinterpret_cast<void*>(k)));
  EXPECT_EQ(h.BucketCount(), 59u);
  // The 237th key goes past four per bucket, and the table moves to level 1 with 127 buckets,
  // keeping every key.
  ASSERT_TRUE(h.Add(237 * 7, reinterpret_cast<void*>(uintptr_t(237))));
  EXPECT_EQ(h.BucketCount(), 127u);
  EXPECT_EQ(h.Level(), 1);
  for (uintptr_t k = 1; k <= 237; ++k) ASSERT_EQ(h.Get(k * 7), reinterpret_cast<void*>(k)) << k;
  // Adding a key that is already present fails and leaves the count at 237.
  EXPECT_FALSE(h.Add(7, nullptr));
  EXPECT_EQ(h.Count(), 237);
  EXPECT_FALSE(h.Remove(8));
  EXPECT_EQ(h.Count(), 237);
  EXPECT_TRUE(h.Remove(7));
  EXPECT_EQ(h.Get(7), nullptr);
  // Emptying a grown table keeps its buckets: tables never shrink.
  for (uintptr_t k = 2; k <= 237; ++k) ASSERT_TRUE(h.Remove(k * 7));
  EXPECT_EQ(h.Count(), 0);
  EXPECT_EQ(h.BucketCount(), 127u);
  EXPECT_EQ(h.Level(), 1);
}

TEST(Hash, DisposalHandlerSeesEveryValueOnce) {
  std::multiset<void*> disposed;
  int values[5];
  {
    TffHash h(0);
    h.OnDisposeData = [&](TffBaseHashTable*, void* v) { disposed.insert(v); };
    for (int i = 0; i < 5; ++i) h.Add(uintptr_t(i + 100), &values[i]);
    // Remove hands over values[0], Clear the other four, and destruction the values[0] added
    // again: 1 + 4 + 1 = 6 calls, with values[0] seen twice.
    h.Remove(100);
    h.Clear();
    EXPECT_EQ(h.Count(), 0);
    h.Add(1, &values[0]);
  }  // destruction clears again
  EXPECT_EQ(disposed.size(), 6u);
  EXPECT_EQ(disposed.count(&values[0]), 2u);
  EXPECT_EQ(disposed.count(&values[4]), 1u);
}

TEST(Hash64, KeysAreCopiedAndIterated) {
  // Level 2 has 257 buckets.
  TffHash64 h(2);
  EXPECT_EQ(h.BucketCount(), 257u);
  TffInt64 k1 = TffInt64::From(0x100000000ull), k2 = TffInt64::From(5);
  int a = 1, b = 2;
  EXPECT_TRUE(h.Add(k1, &a));
  EXPECT_TRUE(h.Add(k2, &b));
  // A separately built key with the same value counts as a duplicate.
  EXPECT_FALSE(h.Add(TffInt64::From(0x100000000ull), &b));
  k1.iLow = 99;  // the table holds its own copy
  EXPECT_EQ(h.Get(TffInt64::From(0x100000000ull)), &a);
  int seen = 0;
  // Iterate calls back once per entry with its key and value.
  h.Iterate([&](const TffInt64& key, void* v) {
    ++seen;
    if (key.Value() == 5) {
      EXPECT_EQ(v, &b);
    }
  });
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(h.Remove(TffInt64::From(5)));
  EXPECT_FALSE(h.Remove(TffInt64::From(5)));
}

TEST(ElfHash, KnownValues) {
  EXPECT_EQ(ffCalcELFHash("", 0), 0u);
  EXPECT_EQ(ffCalcELFHash("A", 1), 65u);
  // An empty input hashes to 0 and one byte to its own value. Two bytes give 65 shifted left four
  // bits plus 66.
  EXPECT_EQ(ffCalcShStrELFHash("AB"), 65u * 16 + 66);
  // Long inputs keep the top four bits clear.
  const char* s = "jrtbl101 journal table with a long name";
  DWORD h = ffCalcELFHash(s, std::strlen(s));
  // Even after many shifts the result keeps the top four bits clear.
  EXPECT_EQ(h & 0xF0000000u, 0u);
  // The short-string form hashes the same bytes as the pointer-and-length form.
  EXPECT_EQ(ffCalcShStrELFHash("jrtbl101"), ffCalcELFHash("jrtbl101", 8));
}

}  // namespace
