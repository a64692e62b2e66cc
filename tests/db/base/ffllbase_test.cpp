/*
 * Checks the database's low-level base. Covered here are the size-class memory pools and their
 * reallocation, comparisons and arithmetic on split 64-bit records, tick timers across a wrap of
 * the 32-bit count, bit arrays, checks of table formats and names, 255-byte short strings, path
 * helpers and folder searches, and lists whose items can belong to several lists at once. The last
 * part covers the locks: a re-entrant padlock, the read-write portal, an auto-reset event, and a
 * semaphore pool that refills in batches. The size-class pools are shared by all callers, threads
 * included.
 */
#include "db/base/ffllbase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "db/base/ffllexcp.h"
#include "platform/rtl/clock.h"
#include "tests/support/eventually.h"
#include "tests/support/thread_state.h"

namespace {

// ---- Pools ---------------------------------------------------------------------

TEST(MemoryPool, SizeClassOfRequests) {
  // Classes step by 32 bytes up to 1024 (indices 0 to 31) and then by 256. So 1025 to 1280 is
  // class 32, and 16384 is 32 + (16384 - 1280) / 256 = 91.
  struct Case { size_t size; Integer index; };
  const Case cases[] = {{1, 0}, {32, 0}, {33, 1}, {1024, 31}, {1025, 32}, {1280, 32},
                        {1281, 33}, {16384, 91}, {16385, 92}};
  for (const Case& c : cases) EXPECT_EQ(ffPoolIndex(c.size), c.index) << c.size;
  // Each pool's item size is the top of its class.
  EXPECT_EQ(ffSizeClassPool(0).ItemSize(), 32u);
  EXPECT_EQ(ffSizeClassPool(31).ItemSize(), 1024u);
  EXPECT_EQ(ffSizeClassPool(32).ItemSize(), 1280u);
  EXPECT_EQ(ffSizeClassPool(91).ItemSize(), 16384u);
}

TEST(MemoryPool, BlocksStayWithinTheLimitAndItemsAreAligned) {
  for (Integer i = 0; i < ffcPoolCount; ++i) {
    TffMemoryPool& p = ffSizeClassPool(i);
    // Every class pool keeps blocks of at most 65552 bytes, with at least one item each.
    EXPECT_LE(p.BlockSize(), 65552u) << i;
    EXPECT_GE(p.ItemsPerBlock(), 1u) << i;
  }
  EXPECT_EQ(ffSizeClassPool(0).ItemsPerBlock(), 1024u);
  // One 64 KB item per block, as the buffer manager's pools use.
  TffMemoryPool big(65536, 1);
  EXPECT_EQ(big.ItemsPerBlock(), 1u);
  void* a = big.Alloc();
  // Items are 8-byte aligned, and filling all 65536 bytes shows the item spans its full size.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);
  std::memset(a, 0xAB, 65536);
  // Dispose takes the pointer by reference and sets it to null.
  big.Dispose(a);
  EXPECT_EQ(a, nullptr);
}

TEST(MemoryPool, UnusedBlocksAreGivenBackAndRemade) {
  TffMemoryPool pool(40, 4);
  std::vector<void*> items;
  for (int i = 0; i < 9; ++i) items.push_back(pool.Alloc());  // three blocks
  EXPECT_EQ(pool.BlockCount(), 3);
  for (int i = 0; i < 8; ++i) pool.Dispose(items[size_t(i)]);
  // The block holding the ninth item stays.
  EXPECT_EQ(pool.RemoveUnusedBlocks(), 2);
  EXPECT_EQ(pool.BlockCount(), 1);
  pool.Dispose(items[8]);
  EXPECT_EQ(pool.RemoveUnusedBlocks(), 1);
  EXPECT_EQ(pool.BlockCount(), 0);
  // Once no blocks are left, an Alloc builds a new one.
  void* again = pool.Alloc();
  EXPECT_EQ(pool.BlockCount(), 1);
  pool.Dispose(again);
}

TEST(MemoryPool, ReallocKeepsOrMovesByClass) {
  void* p = nullptr;
  ffGetMem(p, 40);
  std::memset(p, 7, 40);
  void* before = p;
  ffReallocMem(p, 40, 60);  // both class 1
  EXPECT_EQ(p, before);
  std::memset(p, 9, 60);
  ffReallocMem(p, 60, 70);  // class 2: moved with its 60 bytes
  EXPECT_NE(p, before);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(static_cast<uint8_t*>(p)[i], 9);
  // 20000 is past the largest class, so the memory comes from the heap. The first 60 bytes still
  // survive each move.
  ffReallocMem(p, 70, 20000);  // into the heap
  for (int i = 0; i < 60; ++i) ASSERT_EQ(static_cast<uint8_t*>(p)[i], 9);
  ffReallocMem(p, 20000, 30000);
  for (int i = 0; i < 60; ++i) ASSERT_EQ(static_cast<uint8_t*>(p)[i], 9);
  // A new size of 0 frees the memory and sets the pointer to null. Growing from null with an old
  // size of 0 allocates afresh.
  ffReallocMem(p, 30000, 0);
  EXPECT_EQ(p, nullptr);
  ffReallocMem(p, 0, 10);
  EXPECT_NE(p, nullptr);
  ffFreeMem(p, 10);
}

TEST(MemoryPool, ConcurrentAllocationDoesNotShareItems) {
  std::vector<std::thread> threads;
  std::atomic<bool> bad{false};
  // Four threads draw 2000 items each from the same 48-byte class at once. Each fills its items
  // with its own thread number and checks them before freeing, so an item handed to two threads
  // would show the wrong byte.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<uint8_t*> mine;
      for (int i = 0; i < 2000; ++i) {
        auto* p = ffGetMemT<uint8_t>(48);
        std::memset(p, t, 48);
        mine.push_back(p);
      }
      for (auto* p : mine) {
        for (int i = 0; i < 48; ++i)
          if (p[i] != t) bad = true;
        ffFreeMem(p, 48);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(bad);
}

// ---- Compares and arithmetic ---------------------------------------------------

TEST(Compare, ShortStrings) {
  EXPECT_EQ(ffCmpShStr("AB", "ABC", 255), -1);
  // The length limits the comparison: only "AB" is compared, so the two are equal.
  EXPECT_EQ(ffCmpShStr("AB", "ABC", 2), 0);
  EXPECT_EQ(ffCmpShStr("b", "a", 255), 1);
  EXPECT_EQ(ffCmpShStr("\xE9", "z", 255), 1);  // unsigned bytes
  // The UC form folds ASCII case only. ffAnsiCompareText also treats the high-byte letters here as
  // equal.
  EXPECT_EQ(ffCmpShStrUC("abc", "ABC", 255), 0);
  EXPECT_EQ(ffCmpShStrUC("\xE9", "\xC9", 255), 1);  // no folding outside ASCII
  EXPECT_EQ(ffAnsiCompareText("\xE9t\xE9", "\xC9T\xC9"), 0);
  // A length of 0 compares nothing and gives equality.
  EXPECT_EQ(ffCmpBytes("ab", "ac", 0), 0);
  EXPECT_EQ(ffCmpBytes("\x01\xFF", "\x01\x02", 2), 1);
  EXPECT_EQ(ffCmpI32(-5, 3), -1);
  EXPECT_EQ(ffCmpDWord(0xFFFFFFFFu, 3), 1);
  // false marks a negative sign.
  EXPECT_EQ(ffApplySign(false, 1), -1);
}

TEST(Int64Record, Arithmetic) {
  TffInt64 a = TffInt64::From(0x00000001FFFFFFFFull), r;
  // Adding 1 to 0x1FFFFFFFF carries into the high word: high 2, low 0.
  ffAddI64DWord(a, 1, r);
  EXPECT_EQ(r.iHigh, 2u);
  EXPECT_EQ(r.iLow, 0u);
  ffSubI64DWord(r, 1, r);
  EXPECT_EQ(ffCmpI64(r, a), 0);
  ffMulI64DWord(TffInt64::From(0x100000000ull), 0x10, r);
  EXPECT_EQ(r.Value(), 0x1000000000ull);
  ffDivI64DWord(TffInt64::From(10000000000ull), 3, r);
  EXPECT_EQ(r.Value(), 3333333333ull);
  EXPECT_EQ(ffModI64DWord(TffInt64::From(10000000000ull), 59), DWORD(10000000000ull % 59));
  ffShiftLeftI64(TffInt64::From(1), 40, r);
  EXPECT_EQ(r.iHigh, 0x100u);
  ffShiftRightI64(r, 40, r);
  EXPECT_EQ(r.Value(), 1u);
  // The braces fill the low word first, so {5,1} holds the larger value of the two.
  EXPECT_EQ(ffCmpI64(TffInt64{5, 1}, TffInt64{7, 0}), 1);
  EXPECT_EQ(ffForceInRange(-3, 0, 10), 0);
  EXPECT_EQ(ffForceInRange(20, 0, 10), 10);
  // ffForceInRange clamps to the bounds, and ffFirstNonZero returns the first argument that is not
  // zero.
  EXPECT_EQ(ffFirstNonZero(0, 4), 4);
}

TEST(TickTimer, ExpiresAcrossATickWrap) {
  // The clock starts 100 ms before the 32-bit tick count wraps.
  TManualClock clock((Int64(1) << 32) - 100);
  TClockSourceGuard guard(clock);
  TffTimer t;
  // False reports that the expiry wrapped below the start. The timer still expires at the right
  // time: not after 300 ms, but after 550.
  EXPECT_FALSE(ffSetTimer(t, 500));  // expiry wrapped: not ordered
  EXPECT_FALSE(ffTimerExpired(t));
  clock.Advance(300);  // the tick count wrapped, expiry not reached
  EXPECT_FALSE(ffTimerExpired(t));
  clock.Advance(250);
  EXPECT_TRUE(ffTimerExpired(t));

  // Now past the wrap, start plus 100 does not wrap, so the call returns true.
  EXPECT_TRUE(ffSetTimer(t, 100));
  EXPECT_FALSE(ffTimerExpired(t));
  clock.Advance(100);
  EXPECT_TRUE(ffTimerExpired(t));

  // A time of 0 returns false, and the timer never expires, even after 10,000,000 ms.
  EXPECT_FALSE(ffSetTimer(t, 0));
  clock.Advance(10000000);
  EXPECT_FALSE(ffTimerExpired(t));

  ffSetTimer(t, 99999999);  // clamped to an hour
  // Requests longer than 3600000 ms (an hour) are cut to that.
  EXPECT_EQ(t.trExpire - t.trStart, 3600000u);
}

TEST(BitArray, SetClearTest) {
  uint8_t bits[3] = {};
  // Bit 9 is bit 1 of byte 1, giving the value 2.
  ffSetBit(bits, 9);
  EXPECT_EQ(bits[1], 2);
  EXPECT_TRUE(ffIsBitSet(bits, 9));
  ffClearBit(bits, 9);
  EXPECT_FALSE(ffIsBitSet(bits, 9));
  // Whole bytes are set to cover nine bits, so bytes 0 and 1 are set and byte 2 stays 0.
  ffSetAllBits(bits, 9);  // two bytes
  EXPECT_EQ(bits[1], 255);
  EXPECT_EQ(bits[2], 0);
}

// ---- Table-format checks ------------------------------------------------------

TEST(FormatChecks, BlockSizesAndKeyLengths) {
  // 65536 is a valid block size. 2048 and 4097 are refused.
  EXPECT_TRUE(ffVerifyBlockSize(65536));
  EXPECT_FALSE(ffVerifyBlockSize(2048));
  EXPECT_FALSE(ffVerifyBlockSize(4097));
  EXPECT_EQ(ffBlockSizeIndex(2048), 0);
  EXPECT_EQ(ffBlockSizeIndex(32768), 3);
  // Key lengths from 1 to 1024 are valid. 65537 is refused, so the full value is checked, not just
  // its low 16 bits.
  EXPECT_TRUE(ffVerifyKeyLength(1));
  EXPECT_TRUE(ffVerifyKeyLength(1024));
  EXPECT_FALSE(ffVerifyKeyLength(0));
  EXPECT_FALSE(ffVerifyKeyLength(1025));
  EXPECT_FALSE(ffVerifyKeyLength(65537));  // low 16 bits would say 1
}

TEST(FormatChecks, Names) {
  struct Case { std::string name; bool ok; };
  // A name must be 1 to 31 bytes long and have no period, slash, backslash, pipe, NUL, tab or '?'.
  // Blanks and high bytes are allowed.
  const Case cases[] = {
      {"", false}, {"jr.tbl", false}, {std::string(32, 'a'), false}, {std::string(31, 'a'), true},
      {"with blank", true}, {"\xE9t\xE9", true}, {"a/b", false}, {"a\\b", false}, {"a|b", false},
      {std::string("a\0b", 3), false}, {"a\tb", false}, {"a?", false}};
  for (const Case& c : cases) EXPECT_EQ(ffVerifyTableName(c.name), c.ok) << c.name;
  EXPECT_TRUE(ffVerifyExtension("ff2"));
  // An extension is checked on its first three characters only, and an empty one is refused.
  EXPECT_TRUE(ffVerifyExtension("ff2x"));  // only the first three count
  EXPECT_FALSE(ffVerifyExtension(""));
}

// ---- Short strings -------------------------------------------------------------

TEST(ShortString, ConcatClampsAt255) {
  std::string s(250, 'a');
  // Only 5 of the 9 bytes fit under 255. Adding a character to a full string leaves it at 255.
  ffShStrConcat(s, "bcdefghij");
  EXPECT_EQ(s.size(), 255u);
  EXPECT_EQ(s.substr(250), "bcdef");
  ffShStrAddChar(s, 'z');
  EXPECT_EQ(s.size(), 255u);
}

TEST(ShortString, AllocSplitAndConvert) {
  // The layout is a length byte, the characters, then a NUL at index length + 1.
  uint8_t* p = ffShStrAlloc("hello");
  EXPECT_EQ(p[0], 5);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(ffShStrView(p), "hello");
  ffShStrFree(p);
  EXPECT_EQ(p, nullptr);
  uint8_t* e = ffShStrAlloc("");
  // Every empty allocation returns the same shared pointer, and freeing it is allowed.
  EXPECT_EQ(e, ffShStrAlloc(""));  // the shared empty constant
  ffShStrFree(e);

  std::string head, tail;
  // The text splits at the first character from the delimiter set. The rest goes to tail whole,
  // and with no delimiter tail is empty.
  ffShStrSplit("name=value=x", "=;", head, tail);
  EXPECT_EQ(head, "name");
  EXPECT_EQ(tail, "value=x");
  ffShStrSplit("plain", "=", head, tail);
  EXPECT_EQ(head, "plain");
  EXPECT_EQ(tail, "");

  char16_t w[8];
  // Byte 0x80 maps to U+20AC rather than U+0080, and w[3] shows a terminator written after the
  // three characters.
  ffShStrLToWideStr("\x80\xE9x", w, 3);
  EXPECT_EQ(w[0], 0x20AC);
  EXPECT_EQ(w[1], 0xE9);
  EXPECT_EQ(w[3], 0);
  std::string back;
  ffWideStrLToShStr(w, 3, back);
  EXPECT_EQ(back, "\x80\xE9x");
  // A wide character with no single-byte form converts to '\0'.
  EXPECT_EQ(ffWideCharToChar(0x20AC), '\0');
}

// ---- Paths ----------------------------------------------------------------------

TEST(Paths, ExtensionsAndNames) {
  struct Case { std::string in, ext, out; };
  // The extension is replaced or added. An empty one removes it, a period in a folder name is not
  // taken as one, an empty path stays empty, and extensions are cut to three characters.
  const Case force[] = {
      {"Data\\jrtbl101", "ff2", "Data\\jrtbl101.ff2"},
      {"jrtbl101.x", "", "jrtbl101"},
      {"jrtbl101.old", "ff2", "jrtbl101.ff2"},
      {"dir.d\\name", "ff2", "dir.d\\name.ff2"},
      {"", "ff2", ""},
      {"name", "abcd", "name.abc"},
  };
  for (const Case& c : force) {
    std::string r;
    ffForceExtension(c.in, c.ext, r);
    EXPECT_EQ(r, c.out) << c.in;
  }
  // A period in a folder name does not start an extension, and only three characters of an
  // extension are returned.
  EXPECT_EQ(ffExtractExtension("a\\b.ff2x"), "ff2");
  EXPECT_EQ(ffExtractExtension("a.b\\c"), "");
  // ffExtractFileName drops both the folder and the extension, and accepts forward slashes too.
  EXPECT_EQ(ffExtractFileName("Data/jrtbl101.ff2"), "jrtbl101");
  EXPECT_EQ(ffExtractPath("Data\\Sub\\x.ff2"), "Data\\Sub");
  EXPECT_EQ(ffExtractPath("x.ff2"), "");
  std::string r;
  // A separator is added only when the folder lacks one.
  ffMakeFullFileName("/tmp", "x.ff2", r);
  EXPECT_EQ(r, "/tmp/x.ff2");
  ffMakeFullFileName("/tmp/", "x.ff2", r);
  EXPECT_EQ(r, "/tmp/x.ff2");
  ffMakeFileName("jr", "ff2", r);
  EXPECT_EQ(r, "jr.ff2");
}

TEST(Paths, SearchWithMasks) {
  namespace fs = std::filesystem;
  // The process id keeps the folder apart from other test runs.
  fs::path dir = fs::temp_directory_path() / ("dbbase_find_" + std::to_string(::getpid()));
  fs::create_directories(dir / "sub");
  std::ofstream(dir / "a.ff2") << "x";
  std::ofstream(dir / "b.ff2") << "yy";
  std::ofstream(dir / "c.txt") << "z";
  const std::string base = dir.string() + "/";

  TffSearchRec sr;
  std::vector<std::string> names;
  // ffFindFirst and ffFindNext return 0 while they fill sr with a match. The mask 31 accepts the
  // attributes these files have, and results come in name order here.
  for (Integer r = ffFindFirst(base + "*.ff2", ffcKindFile, 31, sr); r == 0; r = ffFindNext(sr))
    names.push_back(sr.srName);
  ffFindClose(sr);
  EXPECT_EQ(names, (std::vector<std::string>{"a.ff2", "b.ff2"}));

  EXPECT_EQ(ffFindFirst(base + "*", ffcKindDirectory, 31, sr), 0);
  // Asking for directories yields srType 1.
  EXPECT_EQ(sr.srType, 1);
  ffFindClose(sr);
  // With an attribute mask of 0, nothing matches.
  EXPECT_NE(ffFindFirst(base + "*.ff2", ffcKindFile, 0, sr), 0);  // no attribute wanted

  EXPECT_TRUE(ffFileExists(base + "a.ff2"));
  EXPECT_TRUE(ffFileExists(base + "A.FF2"));  // names on disk are found ignoring case
  EXPECT_TRUE(ffDirectoryExists(base + "SUB"));
  // Wildcards are not expanded here, and a directory does not count as a file.
  EXPECT_FALSE(ffFileExists(base + "*.ff2"));
  EXPECT_FALSE(ffFileExists(base + "sub"));
  EXPECT_TRUE(ffDirectoryExists(base + "sub"));
  EXPECT_GT(ffGetDiskFreeSpace(base), 0);
  // A missing folder throws rather than returning a size.
  EXPECT_THROW(ffGetDiskFreeSpace(base + "missing/x"), Exception);
  fs::remove_all(dir);
}

// ---- Lists ----------------------------------------------------------------------

// Counts destructions so tests can see exactly when an item is freed.
struct Counted : TffSelfListItem {
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }
  int* deaths_;
};

TEST(List, SortedInsertRefusesDuplicates) {
  TffList list;
  EXPECT_TRUE(list.Insert(new TffIntListItem(5)));
  EXPECT_TRUE(list.Insert(new TffIntListItem(1)));
  auto* dup = new TffIntListItem(5);
  // A refused duplicate stays with the caller, hence the delete.
  EXPECT_FALSE(list.Insert(dup));
  delete dup;
  EXPECT_EQ(list.GetCount(), 2);
  EXPECT_EQ(static_cast<TffIntListItem*>(list.GetItem(0))->GetKeyInt(), 1);
  // Out-of-range indices give null.
  EXPECT_EQ(list.GetItem(-1), nullptr);
  EXPECT_EQ(list.GetItem(2), nullptr);

  TffList unsorted;
  unsorted.SetSorted(false);
  EXPECT_TRUE(unsorted.Insert(new TffIntListItem(5)));
  EXPECT_TRUE(unsorted.Insert(new TffIntListItem(5)));
  EXPECT_EQ(unsorted.GetCount(), 2);

  // Sorting is only switched on for an empty list. Asked while holding items, the list stays
  // unsorted.
  list.SetSorted(true);  // non-empty: becomes unsorted
  EXPECT_FALSE(list.GetSorted());
}

TEST(List, GrowsPastSlotBoundariesInOrder) {
  TffList list;
  // Inserted in descending order, the items are read back ascending.
  for (int i = 200; i > 0; --i) ASSERT_TRUE(list.Insert(new TffWord32ListItem(DWORD(i * 3))));
  EXPECT_EQ(list.GetCount(), 200);
  EXPECT_GE(list.GetCapacity(), 200);
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(static_cast<TffWord32ListItem*>(list.GetItem(i))->GetKeyValue(), DWORD((i + 1) * 3));
  DWORD k = 300;
  // IndexOf takes a pointer to the key: 300 is the 100th multiple of 3, so index 99. 301 gives -1.
  EXPECT_EQ(list.IndexOf(&k), 99);
  k = 301;
  EXPECT_EQ(list.IndexOf(&k), -1);
}

TEST(List, ItemHeldByTwoListsIsFreedByTheLastDelete) {
  int deaths = 0;
  auto* item = new Counted(&deaths);
  TffList a, b;
  a.Insert(item);
  b.Insert(item);
  EXPECT_EQ(item->GetContainerCount(), 2);
  // Deleting from one list only drops the container count. The last list to delete it frees the
  // item.
  a.DeleteInt(item->GetKeyInt());
  EXPECT_EQ(deaths, 0);
  EXPECT_EQ(b.GetCount(), 1);
  b.DeleteAt(0);
  EXPECT_EQ(deaths, 1);
}

TEST(List, FreeFromAllLeavesEveryListAndDiesOnce) {
  int deaths = 0;
  auto* item = new Counted(&deaths);
  // With this flag, deleting from one list frees the item and removes it from the other lists.
  item->SetFreeFromAll(true);
  TffList a, b, c;
  a.Insert(item);
  b.Insert(item);
  c.Insert(item);
  b.DeleteInt(item->GetKeyInt());
  EXPECT_EQ(deaths, 1);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(c.IsEmpty());
}

TEST(List, FreeingAnItemTakesItOutOfItsLists) {
  int deaths = 0;
  auto* item = new Counted(&deaths);
  TffThreadList a;
  TffList b;
  a.Insert(item);
  b.Insert(item);
  // The destructor takes the item out of every list holding it, thread lists included.
  delete item;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(b.IsEmpty());
}

TEST(List, RemoveDoesNotFreeAndEmptyFreesOnce) {
  int deaths = 0;
  auto* x = new Counted(&deaths);
  auto* y = new Counted(&deaths);
  TffList a, b;
  a.Insert(x);
  a.Insert(y);
  b.Insert(y);
  // Remove by key takes the item out without freeing it. Empty frees only items that no other list
  // still holds.
  a.Remove(x->Key());
  EXPECT_EQ(deaths, 0);
  delete x;
  EXPECT_EQ(deaths, 1);
  a.Empty();  // y is still in b
  EXPECT_EQ(deaths, 1);
  b.Empty();
  EXPECT_EQ(deaths, 2);
}

TEST(StringList, CaseSensitivityAndObjects) {
  TffStringList s;
  s.SetCaseSensitive(false);
  EXPECT_TRUE(s.Insert("Alpha"));
  // Without case sensitivity, "ALPHA" duplicates "Alpha" and is refused.
  EXPECT_FALSE(s.Insert("ALPHA"));
  EXPECT_TRUE(s.Insert("beta"));
  // Objects are stored as integers by index, and the lookup here ignores case as well.
  s.SetObject(s.IndexOf("beta"), 42);
  EXPECT_EQ(s.GetObject(s.IndexOf("BETA")), 42);

  TffStringList t;
  // Assign copies the case setting along with the strings and objects.
  t.Assign(s);
  EXPECT_FALSE(t.GetCaseSensitive());
  EXPECT_EQ(t.GetCount(), 2);
  EXPECT_EQ(t.GetObject(t.IndexOf("beta")), 42);

  TffStringList cs;
  // A new list is case-sensitive, so both spellings fit.
  EXPECT_TRUE(cs.Insert("Alpha"));
  EXPECT_TRUE(cs.Insert("ALPHA"));

  // Through a class-library string list and back: order and objects kept.
  TStringList plain;
  // Objects travel as pointer-sized integers.
  s.AssignTo(plain);
  ASSERT_EQ(plain.Count(), 2);
  EXPECT_EQ(plain.Strings(1), "beta");
  EXPECT_EQ(reinterpret_cast<intptr_t>(plain.Objects(1)), 42);
  plain.Add("aardvark");
  TffStringList back;
  // A list assigned from a class-library list is unsorted and keeps that list's order.
  back.Assign(plain);
  EXPECT_FALSE(back.GetSorted());
  EXPECT_EQ(back.GetString(2), "aardvark");
  EXPECT_EQ(back.GetObject(1), 42);
}

TEST(Queue, FirstInFirstOut) {
  TffQueue q;
  // An empty queue returns null.
  EXPECT_EQ(q.Dequeue(), nullptr);
  auto* a = new TffIntListItem(2);
  auto* b = new TffIntListItem(1);
  q.Enqueue(a);
  q.Enqueue(b);
  // The dequeued item passes to the caller, who deletes it.
  TffListItem* first = q.Dequeue();
  EXPECT_EQ(first, a);
  delete first;
  EXPECT_EQ(q.GetCount(), 1);  // b freed by the queue
}

TEST(PointerList, SetCountAndRemove) {
  TffPointerList p;
  // Growing with SetCount fills the new slots with null.
  p.SetCount(130);
  EXPECT_EQ(p.GetCount(), 130);
  EXPECT_EQ(p.GetPointer(129), nullptr);
  int x = 0;
  p.SetPointer(5, &x);
  // Index 130 equals the count, so it is out of range and ignored.
  p.SetPointer(130, &x);  // ignored
  // Removing slot 0 shifts later pointers down, so slot 5 becomes slot 4.
  p.RemoveAt(0);
  EXPECT_EQ(p.GetPointer(4), &x);
  EXPECT_EQ(p.GetCount(), 129);
}

TEST(Collection, OwnsItsItems) {
  auto* c = new TffCollection();
  // Items join the collection they are given, taking indices in creation order. Deleting an item
  // takes it out of the collection.
  auto* a = new TffCollectionItem(1, c);
  new TffCollectionItem(2, c);
  EXPECT_EQ(c->GetCount(), 2);
  EXPECT_EQ(a->GetIndex(), 0);
  delete a;
  EXPECT_EQ(c->GetCount(), 1);
  delete c;
}

// ---- Locks ----------------------------------------------------------------------

TEST(Padlock, LocksBeforeAnyOtherThreadExists) {
  TffPadlock p;
  // Locking works even before any other thread has been started.
  p.Lock();
  EXPECT_TRUE(p.GetLocked());
  std::atomic<bool> got{false};
  std::thread t([&] {
    p.Lock();
    got = true;
    p.Unlock();
  });
  // The pause gives the second thread time to block on the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got);  // still excluded
  // The lock is re-entrant, so the second thread gets in only after both Unlocks.
  p.Lock();           // re-entrant
  p.Unlock();
  p.Unlock();
  t.join();
  EXPECT_TRUE(got);
  EXPECT_FALSE(p.GetLocked());
}

// Records the order in which threads pass their lock calls.
struct Trace {
  std::mutex m;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::move(e));
  }
};

void WaitUntil(const std::function<bool()>& cond) { Eventually(cond); }

TEST(Portal, WaitingWriterGoesBeforeANewReaderAndHandsBackToReaders) {
  TffReadWritePortal portal;
  Trace trace;
  // The main thread holds a read lock throughout.
  portal.BeginRead();  // the first reader
  auto traced = [&] {
    std::lock_guard<std::mutex> g(trace.m);
    return !trace.events.empty();
  };
  std::atomic<pid_t> writerId{0}, readerId{0};
  std::thread writer([&] {
    writerId = ThisThreadId();
    portal.BeginWrite();
    trace.Add("writer");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    portal.EndWrite();
  });
  // The new reader comes only once the writer waits, however late the
  // writer's thread gets there.
  WaitUntil([&] { return traced() || (writerId != 0 && ThreadSleeps(writerId)); });
  std::thread reader([&] {
    readerId = ThisThreadId();
    portal.BeginRead();  // queues behind the waiting writer
    trace.Add("reader");
    portal.EndRead();
  });
  // Once the reader blocks, no event is traced, so both threads are held back.
  WaitUntil([&] { return traced() || (readerId != 0 && ThreadSleeps(readerId)); });
  EXPECT_FALSE(traced());
  // Recorded before EndRead, so it comes before anything the released threads record.
  trace.Add("first reader ends");
  portal.EndRead();
  writer.join();
  reader.join();
  // The writer went before the later reader, even though a read lock was held when that reader
  // asked.
  EXPECT_EQ(trace.events, (std::vector<std::string>{"first reader ends", "writer", "reader"}));
}

TEST(Portal, ReentrantWriterNeedsEveryEndWrite) {
  TffReadWritePortal portal;
  portal.BeginWrite();
  portal.BeginWrite();
  // The writing thread can also take a read lock while it writes.
  portal.BeginRead();
  std::atomic<bool> in{false};
  std::thread other([&] {
    portal.BeginRead();
    in = true;
    portal.EndRead();
  });
  // After one EndRead and one EndWrite, one write level remains, so the other reader stays out.
  portal.EndRead();
  portal.EndWrite();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(in);
  // EndWrite from a thread that is not the writer changes nothing.
  std::thread([&] { portal.EndWrite(); }).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(in);
  // The final EndWrite releases the waiting reader.
  portal.EndWrite();
  other.join();
  EXPECT_TRUE(in);
}

TEST(Portal, WriterReleasesMoreThanFiftyReadersAtOnce) {
  TffReadWritePortal portal;
  portal.BeginWrite();
  std::atomic<int> done{0};
  std::vector<std::thread> readers;
  // All 60 readers block behind the writer, and a single EndWrite lets every one of them proceed.
  for (int i = 0; i < 60; ++i)
    readers.emplace_back([&] {
      portal.BeginRead();
      ++done;
      portal.EndRead();
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, 0);
  portal.EndWrite();
  for (auto& t : readers) t.join();
  EXPECT_EQ(done, 60);
}

TEST(Event, WaitForTimesOutWithCode288) {
  TffEvent e;
  try {
    // WaitFor throws on time-out, while WaitForQuietly returns a code instead.
    e.WaitFor(30);
    FAIL() << "no time-out";
  } catch (const EffException& ex) {
    EXPECT_EQ(ex.ErrorCode(), 288);
    EXPECT_EQ(ex.Message(), "Timed out waiting for reply");
  }
  EXPECT_EQ(e.WaitForQuietly(10), ffcWaitTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    e.SignalEvent();
  });
  // A limit of 0 means no limit. The other thread signals after 20 ms.
  e.WaitFor(0);  // no limit
  t.join();
  // A signal given before the wait lets the next wait succeed at once. The following wait times
  // out because the event resets itself.
  e.SignalEvent();
  EXPECT_EQ(e.WaitForQuietly(10), ffcWaitObject0);
  EXPECT_EQ(e.WaitForQuietly(10), ffcWaitTimeout);  // auto-reset
}

TEST(HandlePools, SemaphoresAreReplenishedBy250) {
  TffSemaphorePool pool(1, 10);
  TffSemaphoreObject *a = nullptr, *b = nullptr;
  // With one semaphore in hand, taking two makes the pool add 250: 1 + 250 - 2 = 249.
  pool.GetSemaphores(a, b);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(pool.Count(), 249);
  pool.Release(a);
  pool.Release(b);
  // Flush trims the pool to 10, the second constructor argument.
  pool.Flush();
  EXPECT_EQ(pool.Count(), 10);
}

}  // namespace
