/*
 * Drives the B-tree index and key comparison. The first group checks the index header block and
 * node layout byte by byte, node capacities and duplicate rules. It runs long insert and delete
 * sequences against a std::set model and a raw-block walk of the tree, and checks key walks,
 * searches and the error codes from damaged nodes. A walk must also carry on after another
 * transaction changes the tree. The second group checks composite and per-type key comparison and
 * the registry of index helpers, including the NumbersOnly helper's key building.
 */
#include "db/storage/fftbindx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "table_fixture.h"

namespace {

// Keys are big-endian numbers padded to the key length, so byte order is
// number order.
class IndexTest : public TableFileTest {
 protected:
  void SetUp() override {
    TableFileTest::SetUp();
    MakeTable("t", 4096, 20);
    Open();
  }
  // An IndexHeader of all ones means no index header yet, so the first call creates it. kid_ names
  // the index every helper below uses, so a later call with another number moves them all to that
  // index.
  void MakeIndex(Integer keyLen, bool dups, Integer index = 1) {
    keyLen_ = keyLen;
    if (HeaderDW(ffhdr::IndexHeader) == 0xFFFFFFFF) ffCreateIndexHeader(fi_, &ti_);
    ffAddIndexToHeader(fi_, &ti_, index, false, dups, keyLen);
    kid_.kidFI = fi_;
    kid_.kidIndex = index;
    kid_.kidCompare = ffCompareByteKeys;
    kid_.kidCompareData.cdKeyLen = keyLen;
  }
  // For key length 8 and value 5 the key is 00 00 00 05 00 00 00 05.
  std::vector<Byte> Key(DWORD v) const {
    std::vector<Byte> k(size_t(keyLen_), 0);
    for (int i = 0; i < 4; ++i) k[size_t(i)] = Byte(v >> (24 - 8 * i));
    k.back() = Byte(v);  // the last byte too, so maximum-length keys differ at the end as well
    return k;
  }
  // Reads back only the first four bytes, the big-endian number.
  static DWORD Num(const Byte* k) { return DWORD(k[0]) << 24 | DWORD(k[1]) << 16 | DWORD(k[2]) << 8 | k[3]; }
  bool Insert(DWORD v, UInt64 ref) { return ffInsertKey(kid_, TffInt64::From(ref), &ti_, Key(v).data()); }
  bool Delete(DWORD v, UInt64 ref) {
    bool changed = false;
    return ffDeleteKey(kid_, &ti_, Key(v).data(), TffInt64::From(ref), changed);
  }

  // Walks the whole tree from the raw blocks and checks every rule a tree
  // must keep: order, fill, levels and the counts in the header slot.
  void CheckTree(const std::set<std::pair<DWORD, UInt64>>& model) {
    // The slot's key and node counts must match the model and the nodes actually reached; an empty
    // index has root -1 and no nodes.
    const TffIndexSlot slot = ffGetIndexSlot(fi_, &ti_, kid_.kidIndex);
    ASSERT_EQ(slot.KeyCount, model.size());
    if (model.empty()) {
      ASSERT_EQ(slot.Root, -1);
      ASSERT_EQ(slot.NodeCount, 0u);
      return;
    }
    std::vector<std::pair<DWORD, UInt64>> seen;
    DWORD nodes = 0;
    Integer leafLevel = -1;
    CheckNode(DWORD(slot.Root), true, -1, seen, nodes, leafLevel);
    ASSERT_EQ(nodes, slot.NodeCount);
    const std::vector<std::pair<DWORD, UInt64>> want(model.begin(), model.end());
    ASSERT_EQ(seen, want);
  }
  void CheckNode(DWORD num, bool isRoot, Integer expectLevel, std::vector<std::pair<DWORD, UInt64>>& out,
                 DWORD& nodes, Integer& leafLevel) {
    // Node layout as read here: byte 17 is the leaf flag, byte 18 the level with leaves at 1,
    // offset 24 the key count and offset 28 the capacity M.
    const auto b = BlockCopy(num);
    ++nodes;
    const bool leaf = b[17] != 0;
    const Integer level = b[18];
    if (expectLevel >= 0) {
      ASSERT_EQ(level, expectLevel);
    }
    const DWORD k = ffGetDW(b.data(), 24), M = ffGetDW(b.data(), 28);
    ASSERT_EQ(M, ffMaxKeysInNode(4096, keyLen_, leaf, false));
    ASSERT_LE(k, M);
    if (!isRoot) {
      // Every node but the root must stay at least half full; the root needs one key.
      ASSERT_GE(k, M / 2) << "node " << num;
    } else {
      ASSERT_GE(k, 1u);
    }
    // A branch has its first child at 32 and M more child pointers from 36, so its 8-byte
    // references start at 36 + 4M. Keys follow the references: for a leaf with M = 169 and 16-byte
    // keys they start at 36 + 8 * 169 = 1388.
    const int refs = 36 + (leaf ? 0 : 4 * int(M));
    const int keys = 36 + (leaf ? 8 : 12) * int(M);
    auto entry = [&](DWORD i) {
      return std::make_pair(Num(b.data() + keys + keyLen_ * int(i)), UInt64(ffGetDW(b.data(), refs + 8 * int(i))) |
                                                                          UInt64(ffGetDW(b.data(), refs + 8 * int(i) + 4)) << 32);
    };
    if (leaf) {
      if (leafLevel < 0) leafLevel = level;
      ASSERT_EQ(level, 1);
      for (DWORD i = 0; i < k; ++i) out.push_back(entry(i));
      return;
    }
    // In-order walk: child 0, then key i followed by child i + 1. This yields the keys in sorted
    // order, and each child must sit one level below its parent.
    CheckNode(ffGetDW(b.data(), 32), false, level - 1, out, nodes, leafLevel);
    for (DWORD i = 0; i < k; ++i) {
      out.push_back(entry(i));
      CheckNode(ffGetDW(b.data(), 36 + 4 * int(i)), false, level - 1, out, nodes, leafLevel);
    }
  }

  Integer keyLen_ = 0;
  TffKeyIndexData kid_;
};

TEST_F(IndexTest, HeaderBlockAndALeafByteByByte) {
  Start();
  MakeIndex(16, false);
  const DWORD ih = HeaderDW(ffhdr::IndexHeader);
  auto h = BlockCopy(ih);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.data()), 4), "FFIH");
  EXPECT_EQ(ffGetDW(h.data(), 4), 0xFFFFFFFFu);
  // Header layout checked below, as the assertions show: two-byte per-index entries from 36 hold
  // the key length, one byte per index from 548 holds flags, and four-byte entries from 1828 hold
  // the roots. Entries from 804 hold key counts and entries from 2852 node counts, each indexed by
  // index number.
  EXPECT_EQ(ffGetDW(h.data(), 8), ih);
  EXPECT_EQ(h[16], 0);
  EXPECT_EQ(ffGetDW(h.data(), 20), 0x0000FFFFu);
  EXPECT_EQ(ffGetDW(h.data(), 32), 0xFFFFFFFFu);
  EXPECT_EQ(h[36 + 2], 16);  // key length of index 1
  EXPECT_EQ(h[548 + 1], 0);
  EXPECT_EQ(ffGetDW(h.data(), 1828 + 4), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(h.data(), 1828 + 8), 0xFFFFFFFFu);
  // Index 0 gets an 8-byte key though 0 is passed, and the file header records that a sequential
  // index exists.
  ffAddIndexToHeader(fi_, &ti_, 0, true, false, 0);
  h = BlockCopy(ih);
  EXPECT_EQ(h[36], 8);
  EXPECT_EQ(h[548], 2);
  EXPECT_EQ(HeaderDW(ffhdr::HasSeqIndex), 1u);

  // Keys sort 3 before 7, so reference 99 is entry 0 at offset 36. The 64-bit reference of key 7
  // is entry 1: low half at 44, high half at 48.
  ASSERT_TRUE(Insert(7, 0x1122334455667788ull));
  ASSERT_TRUE(Insert(3, 99));
  const DWORD root = ffGetDW(BlockCopy(ih).data(), 1828 + 4);
  auto n = BlockCopy(root);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(n.data()), 4), "FFIH");
  EXPECT_EQ(n[16], 1);
  EXPECT_EQ(n[17], 1);
  EXPECT_EQ(n[18], 1);
  EXPECT_EQ(n[19], 0);
  EXPECT_EQ(n[20] | n[21] << 8, 1);
  EXPECT_EQ(n[22] | n[23] << 8, 16);
  EXPECT_EQ(ffGetDW(n.data(), 24), 2u);
  // 169 is the leaf capacity for 16-byte keys: 36 + (8 + 16) * 169 = 4092 fits in 4096, while 170
  // would not.
  EXPECT_EQ(ffGetDW(n.data(), 28), 169u);
  EXPECT_EQ(ffGetDW(n.data(), 32), 0xFFFFFFFFu);
  EXPECT_EQ(ffGetDW(n.data(), 36), 99u);
  EXPECT_EQ(ffGetDW(n.data(), 44), 0x55667788u);
  EXPECT_EQ(ffGetDW(n.data(), 48), 0x11223344u);
  EXPECT_EQ(n[36 + 8 * 169 + 3], 3);
  EXPECT_EQ(n[36 + 8 * 169 + 16 + 3], 7);
  EXPECT_EQ(ffGetDW(BlockCopy(ih).data(), 804 + 4), 2u);
  EXPECT_EQ(ffGetDW(BlockCopy(ih).data(), 2852 + 4), 1u);
  Commit();
}

TEST_F(IndexTest, NodeCapacities) {
  EXPECT_EQ(ffMaxKeysInNode(4096, 8, true, true), 507u);
  EXPECT_EQ(ffMaxKeysInNode(4096, 8, false, true), 337u);
  EXPECT_EQ(ffMaxKeysInNode(4096, 16, true, false), 169u);
  // 36 + (8 + 1024) * 3 = 3132 fits, while four 1024-byte keys would need 4164 bytes.
  EXPECT_EQ(ffMaxKeysInNode(4096, 1024, true, false), 3u);
}

TEST_F(IndexTest, DuplicatesAndRepeats) {
  Start();
  MakeIndex(8, false);
  EXPECT_TRUE(Insert(5, 1));
  // Index 1 refuses a second entry for a key even with another reference.
  EXPECT_FALSE(Insert(5, 2)) << "no duplicates";
  MakeIndex(8, true, 2);
  EXPECT_TRUE(Insert(5, 3));
  EXPECT_TRUE(Insert(5, 1));
  EXPECT_TRUE(Insert(5, 2));
  // Index 2 takes equal keys; the only entry it refuses is the same key with the same reference.
  // Equal keys sort by reference.
  EXPECT_FALSE(Insert(5, 2)) << "same key, same reference";
  CheckTree({{5, 1}, {5, 2}, {5, 3}});
  // A search without a reference ends on the first of the three.
  TffKeyPath path;
  TffInt64 ref{};
  auto k = Key(5);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()));
  // With a zero reference, skaEqual lands on the lowest reference among the equal keys and returns
  // it.
  EXPECT_EQ(ref.Value(), 1u);
  // Deleting needs both the key and its reference; key 5 with reference 9 does not exist.
  EXPECT_FALSE(Delete(5, 9));
  EXPECT_TRUE(Delete(5, 2));
  CheckTree({{5, 1}, {5, 3}});
  Commit();
}

TEST_F(IndexTest, AscendingInsertOfMPlusOneKeysMakesALevelTwoRoot) {
  Start();
  MakeIndex(1024, false);  // M = 3
  // With M = 3 the fourth key overflows the only leaf. It splits into two leaves under a new root
  // holding one key: three nodes, the root at level 2.
  for (DWORD i = 1; i <= 4; ++i) ASSERT_TRUE(Insert(i, i));
  const TffIndexSlot s = ffGetIndexSlot(fi_, &ti_, 1);
  auto root = BlockCopy(DWORD(s.Root));
  EXPECT_EQ(root[18], 2);
  EXPECT_EQ(ffGetDW(root.data(), 24), 1u);
  EXPECT_EQ(s.NodeCount, 3u);
  Commit();
}

// Insert and delete sequences checked after every step against an ordered
// model and the tree rules, with node sizes that force splits, rotations and
// merges at every level.
struct Sequence {
  const char* name;
  Integer keyLen;
  bool dups;
  int count;
  // In order 3, v = rng() % 7 gives only seven key values, so most inserts repeat a key.
  int order;  // 0 ascending, 1 descending, 2 random, 3 few distinct keys
};

class IndexSequenceTest : public IndexTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(IndexSequenceTest, MatchesTheModelAfterEveryStep) {
  const Sequence& sq = GetParam();
  Start();
  MakeIndex(sq.keyLen, sq.dups);
  std::mt19937 rng(1234);
  std::vector<std::pair<DWORD, UInt64>> items;
  for (int i = 0; i < sq.count; ++i) {
    DWORD v = DWORD(i);
    if (sq.order == 1) v = DWORD(sq.count - i);
    if (sq.order == 2) v = rng() % 100000;
    if (sq.order == 3) v = rng() % 7;
    items.emplace_back(v, UInt64(i + 1) * 4096 + 32);
  }
  std::set<std::pair<DWORD, UInt64>> model;
  std::set<DWORD> keys;
  for (const auto& [v, r] : items) {
    // Without duplicates, a repeated key is refused whatever its reference; with duplicates, only
    // a repeated key and reference pair is refused.
    const bool expect = sq.dups ? model.count({v, r}) == 0 : keys.count(v) == 0;
    ASSERT_EQ(Insert(v, r), expect) << v;
    if (expect) {
      model.insert({v, r});
      keys.insert(v);
    }
    // The tree is checked after every step while it is small, then whenever the size is a multiple
    // of 7.
    if (model.size() % 7 == 0 || model.size() < 40) {
      CheckTree(model);
    }
  }
  CheckTree(model);
  const DWORD levels = BlockCopy(DWORD(ffGetIndexSlot(fi_, &ti_, 1).Root))[18];
  if (sq.keyLen == 1024) {
    // With M = 3 for 1024-byte keys, 120 or more keys need at least three levels.
    EXPECT_GE(levels, 3u);
  }
  // Delete in another order.
  std::vector<std::pair<DWORD, UInt64>> del(model.begin(), model.end());
  std::shuffle(del.begin(), del.end(), rng);
  // Ascending and descending runs delete in their own insert order; the rest keep the shuffled
  // order.
  if (sq.order == 0) std::sort(del.begin(), del.end());
  if (sq.order == 1) std::sort(del.rbegin(), del.rend());
  for (const auto& [v, r] : del) {
    ASSERT_TRUE(Delete(v, r)) << v;
    model.erase({v, r});
    // Once an entry is deleted, deleting it again must fail.
    ASSERT_FALSE(Delete(v, r));
    if (model.size() % 5 == 0 || model.size() < 40) {
      CheckTree(model);
    }
  }
  CheckTree(model);
  const TffIndexSlot s = ffGetIndexSlot(fi_, &ti_, 1);
  EXPECT_EQ(s.Root, -1);
  EXPECT_EQ(s.NodeCount, 0u);
  // After the last delete only two blocks stay in use; every node block has gone back to the free
  // list.
  EXPECT_EQ(HeaderDW(ffhdr::FreeBlocks) + 2, HeaderDW(ffhdr::UsedBlocks)) << "every node freed";
  Commit();
}

INSTANTIATE_TEST_SUITE_P(
    Trees, IndexSequenceTest,
    ::testing::Values(Sequence{"ascending_max_keys", 1024, false, 120, 0},
                      Sequence{"descending_max_keys", 1024, false, 120, 1},
                      Sequence{"random_max_keys", 1024, false, 150, 2},
                      Sequence{"random_mid", 300, false, 600, 2},
                      Sequence{"ascending_small", 8, false, 1200, 0},
                      Sequence{"duplicates_max_keys", 1024, true, 100, 3},
                      Sequence{"duplicates_small", 8, true, 900, 3}),
    [](const auto& info) { return std::string(info.param.name); });

class IndexWalkTest : public IndexTest {
 protected:
  // Keys 0, 10, ..., 10 * (n - 1) of 300 bytes each, key i with reference i + 1.
  void Fill(int n) {
    Start();
    MakeIndex(300, false);
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(Insert(DWORD(10 * i), UInt64(i + 1)));
      model_.push_back(DWORD(10 * i));
    }
  }
  std::vector<DWORD> model_;
};

TEST_F(IndexWalkTest, NextAndPriorVisitEveryKeyInOrder) {
  Fill(200);
  TffKeyPath path;
  ffSetKeyPathToBOF(path);
  TffInt64 ref{};
  std::vector<Byte> k(300);
  std::vector<DWORD> got;
  while (ffNextKey(kid_, ref, &ti_, path, k.data())) got.push_back(Num(k.data()));
  // A walk from BOF visits every key in order and leaves the path at EOF, where a further
  // ffNextKey returns false.
  EXPECT_EQ(got, model_);
  EXPECT_EQ(path.kpPos, kppEOF);
  EXPECT_FALSE(ffNextKey(kid_, ref, &ti_, path, k.data()));
  got.clear();
  while (ffPrevKey(kid_, ref, &ti_, path, k.data())) got.push_back(Num(k.data()));
  // ffPrevKey from EOF walks back to BOF; reversing its output gives the ascending order again.
  std::reverse(got.begin(), got.end());
  EXPECT_EQ(got, model_);
  EXPECT_EQ(path.kpPos, kppBOF);
  Commit();
}

TEST_F(IndexWalkTest, FindActions) {
  Fill(200);
  TffKeyPath path;
  TffInt64 ref{};
  auto k = Key(55);
  // 55 is not present, so skaEqual fails and leaves the path position unknown.
  EXPECT_FALSE(ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()));
  EXPECT_EQ(path.kpPos, kppUnknown);
  k = Key(55);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaGreaterEqual, path, k.data()));
  // skaGreaterEqual writes the key it lands on, 60, back into the caller's buffer.
  EXPECT_EQ(Num(k.data()), 60u);
  EXPECT_EQ(path.kpPos, kppOnKey);
  k = Key(60);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaGreater, path, k.data()));
  EXPECT_EQ(Num(k.data()), 70u);
  k = Key(1990);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaGreater, path, k.data()));
  // Nothing is greater than the last key 1990, yet the call returns true with the path at EOF.
  EXPECT_EQ(path.kpPos, kppEOF);
  k = Key(55);
  // skaEqualCrack on a missing key stands between 50 and 60, so Next gives 60 and Prev gives 50.
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaEqualCrack, path, k.data()));
  EXPECT_TRUE(path.kpPos == kppOnCrackBefore || path.kpPos == kppOnCrackAfter);
  ASSERT_TRUE(ffNextKey(kid_, ref, &ti_, path, k.data()));
  EXPECT_EQ(Num(k.data()), 60u);
  k = Key(55);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaEqualCrack, path, k.data()));
  ASSERT_TRUE(ffPrevKey(kid_, ref, &ti_, path, k.data()));
  EXPECT_EQ(Num(k.data()), 50u);
  // Every key, as a start for one step each way.
  for (size_t i = 0; i < model_.size(); ++i) {
    k = Key(model_[i]);
    ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()));
    // Copies of the path, key and reference let both directions start from the same found key.
    TffKeyPath back = path;
    auto kb = k;
    TffInt64 rb = ref;
    if (i + 1 < model_.size()) {
      ASSERT_TRUE(ffNextKey(kid_, ref, &ti_, path, k.data()));
      ASSERT_EQ(Num(k.data()), model_[i + 1]);
    }
    if (i > 0) {
      ASSERT_TRUE(ffPrevKey(kid_, rb, &ti_, back, kb.data()));
      ASSERT_EQ(Num(kb.data()), model_[i - 1]);
    }
  }
  Commit();
}

TEST_F(IndexWalkTest, AWalkSurvivesAChangeOfTheTreeByAnotherTransaction) {
  Fill(200);
  Commit();
  Start();
  TffKeyPath path;
  TffInt64 ref{};
  auto k = Key(500);
  ASSERT_TRUE(ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()));
  Commit();
  // Another transaction deletes the key the path stands on and many around it.
  Start();
  // Deletes keys 300 to 900 with their references v / 10 + 1, as Fill assigned them, including 500
  // where the path stands.
  for (DWORD v = 300; v <= 900; v += 10) {
    bool changed;
    ASSERT_TRUE(ffDeleteKey(kid_, &ti_, Key(v).data(), TffInt64::From(v / 10 + 1), changed));
  }
  Commit();
  Start();
  ASSERT_TRUE(ffNextKey(kid_, ref, &ti_, path, k.data()));
  // The stale path resumes after the key it stood on: 910 forward, and from there 290 backward
  // since 300 to 900 are gone.
  EXPECT_EQ(Num(k.data()), 910u);
  ASSERT_TRUE(ffPrevKey(kid_, ref, &ti_, path, k.data()));
  EXPECT_EQ(Num(k.data()), 290u);
  Commit();
}

TEST_F(IndexTest, DeleteAllAndRemoveFromHeader) {
  Start();
  MakeIndex(100, false);
  for (DWORD i = 0; i < 500; ++i) Insert(i, i + 1);
  // Index 4 has 12-byte keys and takes duplicates; it is only there to be moved by the removal
  // below.
  ffAddIndexToHeader(fi_, &ti_, 4, false, true, 12);
  ffDeleteAllKeys(&ti_, kid_);
  CheckTree({});
  EXPECT_EQ(HeaderDW(ffhdr::FreeBlocks) + 2, HeaderDW(ffhdr::UsedBlocks));
  // Removing index 3 shifts the higher entries down, so index 4's key length and flags move to
  // entry 3 and the last entry, 255, is cleared.
  ffRemoveIndexFromHeader(fi_, &ti_, 3);
  const auto h = BlockCopy(HeaderDW(ffhdr::IndexHeader));
  EXPECT_EQ(h[36 + 2 * 3], 12) << "slot 4 moved to 3";
  EXPECT_EQ(h[548 + 3], 1);
  EXPECT_EQ(ffGetDW(h.data(), 1828 + 4 * 255), 0xFFFFFFFFu);
  EXPECT_EQ(h[36 + 2 * 255], 0);
  Commit();
}

TEST_F(IndexTest, CorruptNodesGiveErrorCodes) {
  Start();
  MakeIndex(1024, false);
  // Twenty 1024-byte keys at M = 3 give a root with children, so the root's first child at offset
  // 32 exists.
  for (DWORD i = 0; i < 20; ++i) Insert(i, i + 1);
  const DWORD root = DWORD(ffGetIndexSlot(fi_, &ti_, 1).Root);
  const DWORD child = ffGetDW(BlockCopy(root).data(), 32);
  auto poke = [&](DWORD block, int off, DWORD v) {
    TffReleaseMethod rel;
    PffBlock b = ReadTableBlock(fi_, block, &ti_, true, rel);
    ffPutDW(b, off, v);
    rel(b);
  };
  TffKeyPath path;
  TffInt64 ref{};
  auto k = Key(0);
  // A count of 4000 exceeds the node's capacity and gives 80.
  poke(child, 24, 4000);  // a key count above the node's capacity
  EXPECT_EQ(CodeOf([&] { ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()); }), 80);
  poke(child, 24, 1);
  // A child pointer back to the root makes a cycle, which also gives 80.
  poke(root, 32, root);  // a child pointer back to the root
  EXPECT_EQ(CodeOf([&] { ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()); }), 80);
  // Block 100000 lies past the file's end; both a search and an insert give 33.
  poke(root, 32, 100000);
  EXPECT_EQ(CodeOf([&] { ffFindKey(kid_, ref, &ti_, skaEqual, path, k.data()); }), 33);
  EXPECT_EQ(CodeOf([&] { Insert(0, 5); }), 33);
  Rollback();
}

}  // namespace

namespace {

// Returns the error code of the EffException that f raises, or 0 when f returns; other exceptions
// pass through.
Integer ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const EffException& e) {
    return e.ErrorCode();
  }
  return 0;
}

// Builds a composite key: the values with their lengths, then null bits.
std::vector<Byte> CompositeKey(const TffDataDictionary& d, Integer index, const std::vector<const void*>& values) {
  // Each field is copied at a running offset in index order and marked not null. A null value
  // leaves its bytes as ffInitKey set them, with the field's null bit still set.
  const auto& x = d.IndexDescriptor(index);
  std::vector<Byte> key(size_t(x.idKeyLen));
  ffInitKey(key.data(), x.idKeyLen, x.idCount);
  Integer off = 0;
  for (Integer j = 0; j < x.idCount; ++j) {
    const Integer len = d.GetFieldLength(x.idFields[size_t(j)]);
    if (values[size_t(j)] != nullptr) {
      std::memcpy(key.data() + off, values[size_t(j)], size_t(len));
      ffSetKeyFieldNotNull(key.data(), x.idKeyLen, x.idCount, j);
    }
    off += len;
  }
  return key;
}

TEST(KeyComparison, CompositeKeysWholeAndPartial) {
  for (bool ascend : {true, false}) {
    TffDataDictionary d(4096);
    d.AddField("N", "", fftInt32, 0, 0, false, nullptr);
    d.AddField("S", "", fftShortString, 10, 0, false, nullptr);
    TffFieldList f{};
    TffFieldIHList h{};
    f[1] = 1;
    // f[0] stays 0 and f[1] is 1, so the index covers N then S.
    d.AddIndex("NS", "", 0, 2, f, h, false, ascend, false);
    d.BindIndexHelpers();
    const Integer one = 1, two = 2;
    const Byte abc[11] = {3, 'A', 'B', 'C'}, abd[11] = {3, 'A', 'B', 'D'};
    TffCompareData cd;
    cd.cdDict = &d;
    cd.cdIndex = 1;
    cd.cdKeyLen = d.GetIndexKeyLength(1);
    const Integer sign = ascend ? 1 : -1;
    auto k1 = CompositeKey(d, 1, {&one, abc}), k2 = CompositeKey(d, 1, {&one, abd});
    // The keys differ only in the last character, C against D, so ascending gives -1 and
    // descending gives 1.
    EXPECT_EQ(ffKeyCompareComposite(k1.data(), k2.data(), cd), -sign);
    cd.cdFldCnt = 1;
    cd.cdPartLen = 2;
    // cdFldCnt 1 with cdPartLen 2 compares the first field whole and two characters of the next:
    // "AB" against "AB".
    EXPECT_EQ(ffKeyCompareComposite(k1.data(), k2.data(), cd), 0) << "prefix of two characters";
    auto k3 = CompositeKey(d, 1, {&two, abc});
    // N differs (1 against 2), so the first field decides before the partial length applies.
    EXPECT_EQ(ffKeyCompareComposite(k1.data(), k3.data(), cd), -sign) << "the whole field decides";
    cd.cdFldCnt = 0;
    cd.cdPartLen = 0;
    auto kn = CompositeKey(d, 1, {nullptr, abc});
    EXPECT_EQ(ffKeyCompareComposite(kn.data(), k1.data(), cd), -1) << "nulls first in both directions";
    EXPECT_EQ(ffKeyCompareComposite(k1.data(), kn.data(), cd), 1);
    EXPECT_EQ(ffKeyCompareComposite(kn.data(), kn.data(), cd), 0);
  }
}

TEST(KeyComparison, PerTypeRoutinesUseTheFixedCollation) {
  TffCompareData cd;
  cd.cdKeyLen = 10;
  const Byte a[] = {3, 'a', 'b', 'c'}, b[] = {3, 'A', 'B', 'D'};
  // Short strings carry a length byte; compared byte-wise, 'a' (0x61) is above 'A' (0x41).
  EXPECT_EQ(ffCompareShStrKeys(a, b, cd), 1) << "byte order: a > A";
  cd.cdNoCase = true;
  EXPECT_EQ(ffCompareShStrKeys(a, b, cd), -1);
  EXPECT_EQ(ffCompareAnsiShStrKeys(a, b, cd), -1);
  cd.cdNoCase = false;
  EXPECT_EQ(ffCompareAnsiShStrKeys(a, b, cd), -1) << "collation: abc < ABD";
  const Byte e1[] = {'r', 0xE9, 's', 0}, e2[] = {'r', 'e', 's', 'z', 0};
  // Apart from the accent, "res" is a prefix of "resz" and so sorts first; the accent only matters
  // when all else ties.
  EXPECT_EQ(ffCompareAnsiNullStrKeys(e1, e2, cd), -1) << "accent breaks ties only";
  const Byte w1[] = {'a', 0, 'b', 0, 0, 0}, w2[] = {'A', 0, 'B', 0, 0, 0};
  cd.cdNoCase = true;
  // Wide strings are two bytes per character with a two-byte zero at the end; ignoring case, "ab"
  // equals "AB".
  EXPECT_EQ(ffCompareWideStrKeys(w1, w2, cd), 0);
  const Byte r1[] = {0, 0, 0, 0, 1, 0, 0, 0}, r2[] = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // Offset 4 holds the high half: 1 against 0 decides before the low halves 0 and 0xFFFFFFFF are
  // compared. cdAscend false reverses the result.
  EXPECT_EQ(ffCompareRefKeys(r1, r2, cd), 1) << "high halves first";
  cd.cdAscend = false;
  EXPECT_EQ(ffCompareRefKeys(r1, r2, cd), -1);
  const Byte f1 = 1, f2 = 2;
  // Both bytes are nonzero, so as booleans they compare equal.
  EXPECT_EQ(ffCompareFieldValues(&f1, &f2, fftBoolean, false, 1), 0);
  // BLOB memo fields refuse comparison with 178 and a reserved type with 325.
  EXPECT_EQ(ErrorOf([&] { ffCompareFieldValues(&f1, &f2, fftBLOBMemo, false, 8); }), 178);
  EXPECT_EQ(ErrorOf([&] { ffCompareFieldValues(&f1, &f2, fftReserved4, false, 8); }), 325);
}

TEST(IndexHelpers, RegistryAndNumbersOnly) {
  // NumbersOnly exists but not for 32-bit integers (345); an unknown name gives 344.
  EXPECT_EQ(ErrorOf([] { ffFindIndexHelper("NumbersOnly", fftInt32); }), 345);
  EXPECT_EQ(ErrorOf([] { ffFindIndexHelper("Nope", fftInt32); }), 344);
  TffFieldTypes types{};
  types[fftInt32] = true;
  // Names match without regard to case, so "numbersonly" clashes with the registered NumbersOnly
  // (343) and "digits" finds "Digits".
  EXPECT_EQ(ErrorOf([&] { ffRegisterIndexHelper(new TffSrIndexHelper("numbersonly", types)); }), 343);
  ffRegisterIndexHelper(new TffSrNumbersOnlyIH("Digits", types));
  EXPECT_NE(ffFindIndexHelper("digits", fftInt32), nullptr);
  ffUnregisterIndexHelpersIf([](TffSrIndexHelper* h) { return h->Name() == "Digits"; });
  EXPECT_EQ(ErrorOf([] { ffFindIndexHelper("Digits", fftInt32); }), 344);

  TffFieldDescriptor fd;
  fd.fdType = fftShortString;
  fd.fdLength = 11;
  fd.fdUnits = 10;
  TffSrIndexHelper* h = ffFindIndexHelper("NumbersOnly", fftShortString);
  const Byte in[11] = {5, '1', '2', '-', '3', '4'};
  Byte out[11] = {};
  // NumbersOnly keeps only digits: "12-34" becomes the four-byte key "1234", equal to a plain
  // "1234".
  h->BuildKey(in, out, -1, fd);
  EXPECT_EQ(out[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 1), 4), "1234");
  const Byte plain[11] = {4, '1', '2', '3', '4'};
  EXPECT_EQ(h->CompareKey(out, plain, false, -1, fd), 0);
  // A limit of 2 keeps two digits; -1 keeps them all.
  h->BuildKey(in, out, 2, fd);
  EXPECT_EQ(out[0], 2);
  TffSrIndexHelper* dflt = ffFindIndexHelper("", fftShortString);
  // The helper found under the empty name keeps the first three characters as they are, dash
  // included.
  dflt->BuildKey(in, out, 3, fd);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[3], '-');
}

}  // namespace
