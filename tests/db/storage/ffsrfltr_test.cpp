/*
 * Checks the server-side record filter against expression blocks built by hand. Block lays out a
 * little-endian block: a ten-byte header of five words, a sixteen-byte root node, the other nodes,
 * then the literals. FilterTest owns a six-field dictionary and one record, sets fields through it
 * and runs each block against that record. The tests cover matching by type and operator, null
 * handling, logic nodes, refusal of malformed blocks when a filter is made, the timeout against a
 * manual clock, and random damage.
 */
#include "db/storage/ffsrfltr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "db/storage/ffconvff.h"
#include "platform/rtl/clock.h"

namespace {

// Builds an expression block: nodes and literals are appended and addressed
// by their offsets in their areas.
class Block {
 public:
  // Appends raw bytes to the node area and returns their offset there, not counting the root that
  // Build puts in front.
  Word Node(std::initializer_list<Byte> bytes) {
    const Word at = Word(nodes_.size());
    nodes_.insert(nodes_.end(), bytes);
    return at;
  }
  // Class and operator take 4 bytes each and every word 2, so a node with n words is 8 + 2n bytes:
  // a field node is 10, a constant 14.
  Word Hdr(DWORD cls, DWORD op, std::vector<Word> words) {
    const Word at = Word(nodes_.size());
    Put32(nodes_, cls);
    Put32(nodes_, op);
    for (Word w : words) Put16(nodes_, w);
    return at;
  }
  Word Field(Word n) { return Hdr(enFieldRef, 0, {n}); }
  // The literal offset is relative to the literal area, so the first constant's value is at
  // literal offset 0 whatever its node offset.
  Word Const(Word type, const void* value, Word size) {
    const Word lit = Word(lits_.size());
    lits_.insert(lits_.end(), static_cast<const Byte*>(value), static_cast<const Byte*>(value) + size);
    return Hdr(enConst, 0, {type, size, lit});
  }
  // The size counts the terminating zero, so "abc" stores 4 bytes.
  Word Str(const char* s) { return Const(1, s, Word(std::strlen(s) + 1)); }
  Word I32(Integer v) { return Const(6, &v, 4); }
  // The root (offset 0) is reserved first by Root().
  // Operand words of the root from `firstOperand` on are node offsets.
  void Root(DWORD cls, DWORD op, std::vector<Word> words, size_t firstOperand = 0) {
    // Only records the root; nothing is laid out until Build, so Root may name nodes made before
    // or after it.
    rootCls_ = cls, rootOp_ = op, rootWords_ = words, firstOperand_ = firstOperand;
  }
  std::vector<Byte> Build() {
    std::vector<Byte> root;
    Put32(root, rootCls_);
    Put32(root, rootOp_);
    for (size_t i = 0; i < rootWords_.size(); ++i) {
      // Example: with Field(2) at node offset 0 and I32(5) at 10, root words {0, 10} become {16,
      // 26}, the offsets of those nodes once the root sits in front.
      Put16(root, i >= firstOperand_ ? Word(rootWords_[i] + kRootSize) : rootWords_[i]);
    }
    // Pads the root to exactly 16 bytes so the other nodes' shifted offsets are known in advance;
    // a root with more than four words would be cut here.
    root.resize(kRootSize, 0);
    // For the Field plus I32 example: 10 + 16 + 24 node bytes + 4 literal bytes = 54, with the
    // literal area starting at 50.
    const size_t total = 10 + root.size() + nodes_.size() + lits_.size();
    const Word nodeStart = 10, litStart = Word(10 + root.size() + nodes_.size());
    std::vector<Byte> b(total, 0);
    std::copy(root.begin(), root.end(), b.begin() + 10);
    std::copy(nodes_.begin(), nodes_.end(), b.begin() + 10 + long(root.size()));
    std::copy(lits_.begin(), lits_.end(), b.begin() + litStart);
    // Word 2 holds the whole size, word 6 the node area start and word 8 the literal area start;
    // the malformed-block test shows the declared size and node start are checked against the
    // buffer.
    Put16At(b, 0, 1);
    Put16At(b, 2, Word(b.size()));
    Put16At(b, 4, 0);
    Put16At(b, 6, nodeStart);
    Put16At(b, 8, litStart);
    return b;
  }
  static constexpr Word kRootSize = 16;
  // Operand offsets of non-root nodes: they point into the shifted area.
  Word Ref(Word nodeOffset) const { return Word(nodeOffset + kRootSize); }

 private:
  // Low byte first, the same order as the header bytes written out in
  // NoExpressionMatchesEverything.
  static void Put16(std::vector<Byte>& v, Word w) {
    v.push_back(Byte(w));
    v.push_back(Byte(w >> 8));
  }
  static void Put32(std::vector<Byte>& v, DWORD d) {
    for (int i = 0; i < 4; ++i) v.push_back(Byte(d >> (8 * i)));
  }
  static void Put16At(std::vector<Byte>& v, size_t at, Word w) {
    v[at] = Byte(w);
    v[at + 1] = Byte(w >> 8);
  }
  std::vector<Byte> nodes_, lits_;
  // Root words before this index are plain values, such as flags or a field number, and are copied
  // unshifted.
  size_t firstOperand_ = 0;
  DWORD rootCls_ = 0, rootOp_ = 0;
  std::vector<Word> rootWords_;
};

class FilterTest : public ::testing::Test {
 protected:
  // Field numbers in expressions are 1-based, as the trailing comments give, while SetRecordField
  // takes 0-based indexes: Count is Field(2) but Set(1, ...).
  FilterTest() : dict_(4096) {
    dict_.AddField("Name", "", fftShortString, 10, 0, false, nullptr);   // 1
    dict_.AddField("Count", "", fftInt32, 0, 0, false, nullptr);         // 2
    dict_.AddField("Big", "", fftWord32, 0, 0, false, nullptr);          // 3
    dict_.AddField("Money", "", fftCurrency, 0, 0, false, nullptr);      // 4
    dict_.AddField("Flag", "", fftBoolean, 0, 0, false, nullptr);        // 5
    dict_.AddField("Day", "", fftStDate, 0, 0, false, nullptr);          // 6
    rec_.resize(size_t(dict_.GetRecordLength()));
    dict_.InitRecord(rec_.data());
  }
  // Writes a length-prefixed short string: byte 0 holds the length and at most 10 characters
  // follow.
  void SetName(const std::string& s) {
    Byte v[11] = {};
    v[0] = Byte(s.size());
    std::memcpy(v + 1, s.data(), s.size());
    dict_.SetRecordField(0, rec_.data(), v);
  }
  // T must have the field's stored size, since a pointer to v is passed: Integer for Count, DWORD
  // for Big, Int64 for Money, Byte for Flag.
  template <typename T>
  void Set(Integer field, T v) {
    dict_.SetRecordField(field, rec_.data(), &v);
  }
  // Builds a new filter from the block's bytes on every call, so one block can be matched again
  // after the record changes.
  bool Matches(Block& b) {
    auto bytes = b.Build();
    TffSrFilter f(1000, bytes.data(), bytes.size(), &dict_);
    return f.MatchesRecord(rec_.data());
  }
  TffDataDictionary dict_;
  std::vector<Byte> rec_;
};

// With no block, an all-zero block, or a header whose areas are empty, the filter accepts every
// record.
TEST_F(FilterTest, NoExpressionMatchesEverything) {
  TffSrFilter none(0, nullptr, 0, &dict_);
  EXPECT_TRUE(none.MatchesRecord(rec_.data()));
  std::vector<Byte> empty(10, 0);
  TffSrFilter zero(0, empty.data(), empty.size(), &dict_);
  EXPECT_TRUE(zero.MatchesRecord(rec_.data()));
  // The client's empty expression: version 2, total size 10, no nodes.
  const std::vector<Byte> headerOnly = {2, 0, 10, 0, 0, 0, 10, 0, 10, 0};
  TffSrFilter header(0, headerOnly.data(), headerOnly.size(), &dict_);
  EXPECT_TRUE(header.MatchesRecord(rec_.data()));
  EXPECT_EQ(header.ExpressionSize(), 0);
}

// Count is still null here and compares below 5, so LT and NE hold while EQ and GE fail.
TEST_F(FilterTest, NullFieldsSortFirst) {
  struct Case { DWORD cls, op; bool want; } cases[] = {
      {enBinary, roEQ, false}, {enBinary, roLT, true}, {enBinary, roGE, false}, {enBinary, roNE, true},
  };
  for (const auto& c : cases) {
    Block b;
    const Word f = b.Field(2), k = b.I32(5);
    b.Root(c.cls, c.op, {f, k});
    EXPECT_EQ(Matches(b), c.want) << c.op;
  }
  Block blank;
  const Word f = blank.Field(2);
  blank.Root(enUnary, roBlank, {f});
  EXPECT_TRUE(Matches(blank));
  Set<Integer>(1, 5);
  EXPECT_FALSE(Matches(blank));
}

// roEQ2 matches like roEQ on integers, and an operator the filter does not know (99) yields false
// rather than an error.
TEST_F(FilterTest, OperatorsOnIntegers) {
  Set<Integer>(1, 10);
  struct Case { DWORD op; Integer k; bool want; } cases[] = {
      {roEQ, 10, true}, {roEQ2, 10, true}, {roEQ, 11, false}, {roNE, 11, true}, {roGT, 9, true},
      {roGT, 10, false}, {roLT, 11, true}, {roGE, 10, true}, {roLE, 9, false}, {99, 10, false},
  };
  for (const auto& c : cases) {
    Block b;
    const Word f = b.Field(2), k = b.I32(c.k);
    b.Root(enBinary, c.op, {f, k});
    EXPECT_EQ(Matches(b), c.want) << c.op << " " << c.k;
  }
  // Index 2 is Big; 4294967295 compares greater than 1, so the Word32 is not read as a signed -1.
  Set<DWORD>(2, 4294967295u);
  Block big;
  const Word f = big.Field(3), k = big.I32(1);
  big.Root(enBinary, roGT, {f, k});
  EXPECT_TRUE(Matches(big));
}

TEST_F(FilterTest, StringsPartialCaseInsensitive) {
  SetName("ABCdef");
  Block b;
  const Word f = b.Field(1), k = b.Str("abcxyz");
  // The first two root words are not node offsets, hence firstOperand 2; with them "ABCdef" and
  // "abcxyz" match on three characters under roEQ2 and 1, but not under roEQ and 0.
  b.Root(enCompare, roEQ2, {1, 3, f, k}, 2);
  EXPECT_TRUE(Matches(b));
  Block cs;
  const Word f2 = cs.Field(1), k2 = cs.Str("abcxyz");
  cs.Root(enCompare, roEQ, {0, 3, f2, k2}, 2);
  EXPECT_FALSE(Matches(cs));
  Block whole;
  const Word f3 = whole.Field(1), k3 = whole.Str("ABCdef");
  whole.Root(enBinary, roEQ, {f3, k3});
  EXPECT_TRUE(Matches(whole));
}

TEST_F(FilterTest, CurrencyBooleanAndDate) {
  Set<Int64>(3, 12345);
  Block b;
  Byte v[10];
  // Money holds 12345 and matches an extended 1.2345, so the stored integer is compared in
  // ten-thousandths.
  ffWriteExtended(v, 1.2345L);
  const Word f = b.Field(4), k = b.Const(14, v, 10);
  b.Root(enBinary, roEQ, {f, k});
  EXPECT_TRUE(Matches(b));

  Set<Byte>(4, 1);
  Block t;
  const Word tf = t.Field(5);
  const Word one = 1;
  const Word tk = t.Const(4, &one, 2);
  t.Root(enBinary, roEQ, {tf, tk});
  EXPECT_TRUE(Matches(t));

  Set<Integer>(5, 146097);  // 1 January 2000
  Block d;
  // The stored day number and this constant differ in value yet match, so the filter converts
  // between the two day counts before comparing.
  const Integer day = 36526 + 693594;
  const Word df = d.Field(6), dk = d.Const(2, &day, 4);
  d.Root(enBinary, roEQ, {df, dk});
  EXPECT_TRUE(Matches(d));
}

TEST_F(FilterTest, LogicAndUnknownNodes) {
  Set<Integer>(1, 3);
  Block b;
  const Word f = b.Field(2), k = b.I32(3);
  // Inner nodes name their operands through Ref, which adds the 16-byte root; Build applies that
  // shift only to root words.
  const Word eq = b.Hdr(enBinary, roEQ, {b.Ref(f), b.Ref(k)});
  // A continue node evaluates false with word 0 and true with 1, so logic can be tested apart from
  // any field.
  const Word no = b.Hdr(enContinue, 0, {0});
  b.Root(enBinary, roOr, {no, eq});
  EXPECT_TRUE(Matches(b));
  Block a;
  const Word yes = a.Hdr(enContinue, 0, {1});
  const Word no2 = a.Hdr(enContinue, 0, {0});
  a.Root(enBinary, roAnd, {yes, no2});
  EXPECT_FALSE(Matches(a));
  Block n;
  const Word no3 = n.Hdr(enContinue, 0, {0});
  n.Root(enUnary, roNot, {no3});
  EXPECT_TRUE(Matches(n));
  Block unk;
  // An unknown node class as root makes the record fail to match instead of throwing.
  unk.Root(42, 0, {});
  EXPECT_FALSE(Matches(unk));
  Block fieldRoot;
  // A field reference as root evaluates false; firstOperand 1 keeps the field number 1 unshifted.
  fieldRoot.Root(enFieldRef, 0, {1}, 1);
  auto bytes = fieldRoot.Build();
  TffSrFilter fr(0, bytes.data(), bytes.size(), &dict_);
  EXPECT_FALSE(fr.MatchesRecord(rec_.data()));
}

TEST_F(FilterTest, MalformedBlocksAreRefusedWhenMade) {
  // True only when construction throws an EffException carrying ffe_InvalidParameter; any other
  // exception escapes and fails the test.
  auto refused = [&](std::vector<Byte> bytes, size_t have) {
    try {
      TffSrFilter f(0, bytes.data(), have, &dict_);
    } catch (const EffException& e) {
      return e.ErrorCode() == ffe_InvalidParameter;
    }
    return false;
  };
  Block good;
  const Word f = good.Field(2), k = good.I32(3);
  good.Root(enBinary, roEQ, {f, k});
  const auto bytes = good.Build();
  EXPECT_FALSE(refused(bytes, bytes.size()));
  EXPECT_TRUE(refused(bytes, bytes.size() - 1)) << "declared size beyond the buffer";

  auto withWord = [&](size_t at, Word w) {
    auto b = bytes;
    b[at] = Byte(w);
    b[at + 1] = Byte(w >> 8);
    return b;
  };
  EXPECT_TRUE(refused(withWord(6, 0xFFF0), bytes.size())) << "node area outside";
  // Byte 18 is the root's first operand word: 10 header bytes plus 8 for class and operator.
  EXPECT_TRUE(refused(withWord(10 + 8, 0x7000), bytes.size())) << "operand outside";
  EXPECT_TRUE(refused(withWord(10 + 8, 0), bytes.size())) << "a node that is its own operand";
  // The field node follows the root at byte 26 with its field number at +8; the constant node
  // follows 10 bytes later, with size at +10 and literal offset at +12.
  const size_t fieldNode = 10 + Block::kRootSize;
  EXPECT_TRUE(refused(withWord(fieldNode + 8, 0), bytes.size())) << "field 0";
  EXPECT_TRUE(refused(withWord(fieldNode + 8, 7), bytes.size())) << "field past the last";
  const size_t constNode = fieldNode + 10;
  EXPECT_TRUE(refused(withWord(constNode + 10, 2), bytes.size())) << "an i32 constant of 2 bytes";
  EXPECT_TRUE(refused(withWord(constNode + 12, 0x7000), bytes.size())) << "literal outside";

  // A longer cycle: not -> not -> back to the first not.
  Block cyc;
  const Word n1 = cyc.Hdr(enUnary, roNot, {0});
  cyc.Root(enUnary, roNot, {n1});
  auto c = cyc.Build();
  // n1's operand points back at the root (offset 0).
  EXPECT_TRUE(refused(c, c.size()));
}

TEST_F(FilterTest, TimeoutFollowsTheClock) {
  // Time for the filter comes from this manual clock, starting at 1000, while the guard is in
  // scope, so it moves only when advanced.
  TManualClock clock(1000);
  TClockSourceGuard guard(clock);
  TffSrFilter f(50, nullptr, 0, &dict_);
  f.BeginTimeout();
  Integer rc = 0;
  // Exactly 50 ms elapsed is still within a 50 ms limit; one more makes CheckTimeout true and sets
  // rc, while a limit of 0 never expires.
  clock.Advance(50);
  EXPECT_FALSE(f.CheckTimeout(rc));
  clock.Advance(1);
  EXPECT_TRUE(f.CheckTimeout(rc));
  EXPECT_EQ(rc, DBIERR_FF_FilterTimeout);
  TffSrFilter unlimited(0, nullptr, 0, &dict_);
  unlimited.BeginTimeout();
  clock.Advance(100000);
  EXPECT_FALSE(unlimited.CheckTimeout(rc));
}

}  // namespace

namespace {

// The good tree is Or(Name compared with "abc", Not(Count < 7)); with Name set to "abc" it
// matches, so damage reaches both compare and logic nodes.
TEST_F(FilterTest, DamagedBlocksAreRefusedOrEvaluateSafely) {
  Block b;
  const Word f = b.Field(1), k = b.Str("abc");
  const Word cmp = b.Hdr(enCompare, roEQ, {1, 0, b.Ref(f), b.Ref(k)});
  const Word g = b.Field(2), c = b.I32(7);
  const Word lt = b.Hdr(enBinary, roLT, {b.Ref(g), b.Ref(c)});
  const Word n = b.Hdr(enUnary, roNot, {b.Ref(lt)});
  b.Root(enBinary, roOr, {cmp, n});
  const auto good = b.Build();
  SetName("abc");
  std::mt19937 rng(3);
  int refused = 0;
  for (int round = 0; round < 3000; ++round) {
    auto bad = good;
    // Each round overwrites one to four random bytes; the fixed seed makes every run damage the
    // same bytes.
    for (int h = 0, hits = 1 + int(rng() % 4); h < hits; ++h) bad[rng() % bad.size()] = Byte(rng());
    try {
      // Each damaged block must either be refused with ffe_InvalidParameter or evaluate without
      // throwing anything else.
      TffSrFilter filter(0, bad.data(), bad.size(), &dict_);
      (void)filter.MatchesRecord(rec_.data());
    } catch (const EffException& e) {
      EXPECT_EQ(e.ErrorCode(), ffe_InvalidParameter);
      ++refused;
    }
  }
  // At least 100 of 3000 rounds must be refused, showing the checks catch damage instead of
  // passing everything to evaluation.
  EXPECT_GT(refused, 100);
}

}  // namespace
