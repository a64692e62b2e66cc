/*
 * Low-level support for the database code: a counting padlock, fixed-size memory pools behind
 * size-class allocation, comparisons, 64-bit record arithmetic, a wrapping tick timer, bit sets,
 * name and path helpers, a directory search, semaphore and event objects with their pools, a
 * reader/writer portal, and owning lists. Allocation goes through ffGetMem and ffFreeMem, which
 * send requests up to ffcMaxPooledSize to process-lifetime pools and larger ones to malloc, so
 * every free must pass the size used to allocate. List items record the lists that hold them: an
 * item is deleted only when its last list lets it go, and a dying item detaches itself from each
 * of them. Portals and events borrow their kernel objects from global pools and hand them back on
 * destruction.
 */
#include "db/base/ffllbase.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

#include "db/base/ffllexcp.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

// ============================================================================
// Padlock
// ============================================================================

// The count changes only in the thread that holds the mutex, which orders
// those changes: a plain load and store suffice, and they spare every lock
// and unlock (several per block a cursor step uses) a locked instruction.
void TffPadlock::Lock() {
  mutex_.lock();
  count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void TffPadlock::Unlock() {
  // An Unlock with no hold outstanding does nothing: the count never goes below zero and the mutex
  // is not unlocked twice.
  const Integer n = count_.load(std::memory_order_relaxed);
  if (n > 0) {
    count_.store(n - 1, std::memory_order_relaxed);
    mutex_.unlock();
  }
}

// This reports whether any thread holds the padlock, not whether the caller does.
bool TffPadlock::GetLocked() const { return count_.load(std::memory_order_relaxed) > 0; }

// ============================================================================
// Memory pools
// ============================================================================

namespace {
// Upper bound in bytes on one pool block, header included; the constructor lowers the items per
// block to stay within it so back-offsets fit in a Word.
constexpr Cardinal kBlockLimit = 65552;
}

// Header at the start of every malloc'd block: next chains all blocks of the pool, and useCount is
// the number of its items currently handed out, which RemoveUnusedBlocks tests for zero.
struct TffMemoryPool::Block {
  Block* next;
  Cardinal useCount;
  Cardinal pad;
};
static_assert(sizeof(void*) <= 8 && TffMemoryPool::kBlockHeader >= 16);

TffMemoryPool::TffMemoryPool(Cardinal itemSize, Cardinal itemsPerBlock) {
  // A free item holds the free-list link in its first bytes, so items are at least a pointer wide
  // and then rounded up to a multiple of 8: on a 64-bit build a request of 5 becomes 8 and 33
  // becomes 40.
  if (itemSize < sizeof(void*)) itemSize = sizeof(void*);
  itemSize_ = (itemSize + 7u) & ~7u;
  if (itemsPerBlock == 0) itemsPerBlock = 1;
  const UInt64 slot = UInt64(itemSize_) + kSlotPrefix;
  UInt64 total = UInt64(itemsPerBlock) * slot + kBlockHeader;
  // When the requested layout exceeds kBlockLimit, the count drops to as many slots as fit after
  // the header, but never below one, so a single oversized item still gets a block.
  if (total > kBlockLimit) {
    itemsPerBlock = static_cast<Cardinal>(std::max<UInt64>(1, (kBlockLimit - kBlockHeader) / slot));
    total = UInt64(itemsPerBlock) * slot + kBlockHeader;
  }
  itemsPerBlock_ = itemsPerBlock;
  blockSize_ = static_cast<Cardinal>(total);
}

TffMemoryPool::~TffMemoryPool() {
  TffPadlockGuard g(padlock_);
  while (firstBlock_) {
    Block* next = firstBlock_->next;
    std::free(firstBlock_);
    firstBlock_ = next;
  }
  freeList_ = nullptr;
}

// Each item is preceded by a two-byte offset from that offset's own position back to the block
// start; memcpy reads it because the position need not be aligned for a Word.
TffMemoryPool::Block* TffMemoryPool::BlockOf(void* item) {
  auto* p = static_cast<uint8_t*>(item);
  Word back;
  std::memcpy(&back, p - 2, sizeof back);
  return reinterpret_cast<Block*>(p - 2 - back);
}

void TffMemoryPool::AddBlock() {
  void* mem = std::malloc(blockSize_);
  if (!mem) throw EOutOfMemory("Out of memory");
  auto* block = static_cast<Block*>(mem);
  // The new block goes to the front of the block list, and its items are pushed onto the free list
  // in order, so the last slot carved is the first one Alloc returns.
  block->next = firstBlock_;
  block->useCount = 0;
  block->pad = 0;
  firstBlock_ = block;
  auto* base = static_cast<uint8_t*>(mem);
  const Cardinal slot = itemSize_ + kSlotPrefix;
  for (Cardinal i = 0; i < itemsPerBlock_; ++i) {
    uint8_t* item = base + kBlockHeader + UInt64(i) * slot + kSlotPrefix;
    // Back-offsets stay below 65536 for blocks within the limit; a single
    // oversized item sits at a small offset anyway.
    Word back = static_cast<Word>(item - 2 - base);
    std::memcpy(item - 2, &back, sizeof back);
    *reinterpret_cast<void**>(item) = freeList_;
    freeList_ = item;
  }
}

void* TffMemoryPool::Alloc() {
  TffPadlockGuard g(padlock_);
  // A block is added only when the free list is empty; pooled memory is not cleared, so callers
  // that need zeroes use ffGetZeroMem.
  if (!freeList_) AddBlock();
  void* item = freeList_;
  freeList_ = *static_cast<void**>(item);
  BlockOf(item)->useCount++;
  return item;
}

void TffMemoryPool::Dispose(void*& item) {
  // A null item is ignored, and the caller's pointer is set to null so a second Dispose through it
  // does nothing.
  if (!item) return;
  TffPadlockGuard g(padlock_);
  *static_cast<void**>(item) = freeList_;
  freeList_ = item;
  BlockOf(item)->useCount--;
  item = nullptr;
}

Integer TffMemoryPool::RemoveUnusedBlocks() {
  TffPadlockGuard g(padlock_);
  Integer freed = 0;
  Block** link = &firstBlock_;
  while (*link) {
    Block* block = *link;
    // Blocks with items in use stay; an unused block is unlinked and its items stripped from the
    // free list before it is freed, otherwise the free list would lead into freed memory.
    if (block->useCount != 0) {
      link = &block->next;
      continue;
    }
    *link = block->next;
    auto* lo = reinterpret_cast<uint8_t*>(block);
    uint8_t* hi = lo + blockSize_;
    Cardinal removed = 0;
    void** prev = &freeList_;
    // With useCount zero every item of the block is on the free list, so the walk can stop once
    // itemsPerBlock_ of them have been removed.
    while (*prev && removed < itemsPerBlock_) {
      auto* it = static_cast<uint8_t*>(*prev);
      if (it >= lo && it < hi) {
        *prev = *reinterpret_cast<void**>(it);
        ++removed;
      } else {
        prev = reinterpret_cast<void**>(it);
      }
    }
    std::free(block);
    ++freed;
  }
  return freed;
}

Integer TffMemoryPool::BlockCount() {
  TffPadlockGuard g(padlock_);
  Integer n = 0;
  for (Block* b = firstBlock_; b; b = b->next) ++n;
  return n;
}

namespace {

// The size-class pools live from first use to the end of the process; they
// are reachable through this pointer, so nothing in them counts as leaked.
TffMemoryPool** SizeClassPools() {
  static TffMemoryPool** pools = [] {
    auto** t = new TffMemoryPool*[ffcPoolCount];
    for (Integer i = 0; i < ffcPoolCount; ++i) {
      // Pools 0 to 31 serve 32 to 1024 bytes in steps of 32; pool i from 32 on serves (i - 27) *
      // 256 bytes, so pool 32 holds 1280 and pool 33 holds 1536.
      Cardinal size = i < 32 ? Cardinal(i + 1) * 32 : Cardinal(i - 27) * 256;
      t[i] = new TffMemoryPool(size, 1024);
    }
    return t;
  }();
  return pools;
}

}  // namespace

// Picks the smallest class that fits, matching the sizes made in SizeClassPools: 1 to 32 give 0,
// 33 gives 1, 1024 gives 31, 1025 to 1280 give 32 and 1281 gives 33. Size 0 shares class 0.
Integer ffPoolIndex(size_t size) {
  if (size == 0) return 0;
  if (size <= 1024) return static_cast<Integer>((size - 1) / 32);
  if (size > size_t(INT_MAX)) return INT_MAX;
  return static_cast<Integer>((size - 1) / 256 + 28);
}

TffMemoryPool& ffSizeClassPool(Integer index) { return *SizeClassPools()[index]; }

void ffGetMem(void*& p, size_t size) {
  // Above ffcMaxPooledSize memory comes straight from malloc, and ffFreeMem must see a size above
  // the limit too to send it back to free.
  if (size > size_t(ffcMaxPooledSize)) {
    p = std::malloc(size);
    if (!p) throw EOutOfMemory("Out of memory");
    return;
  }
  p = SizeClassPools()[ffPoolIndex(size)]->Alloc();
}

void ffGetZeroMem(void*& p, size_t size) {
  ffGetMem(p, size);
  std::memset(p, 0, size);
}

// The size decides where p goes, so it must be the size given to ffGetMem; a different size in the
// same class still lands in the right pool.
void ffFreeMem(void* p, size_t size) {
  if (!p) return;
  if (size > size_t(ffcMaxPooledSize)) {
    std::free(p);
    return;
  }
  SizeClassPools()[ffPoolIndex(size)]->Dispose(p);
}

// A null p allocates and a zero newSize frees. When both sizes share a class the block already has
// room and p is kept: 40 and 60 both map to class 1, so nothing moves. Otherwise, if either size
// is pooled, the data is copied up to the smaller size into a new block; realloc is used only when
// both exceed the limit.
void ffReallocMem(void*& p, size_t oldSize, size_t newSize) {
  if (!p) {
    ffGetMem(p, newSize);
    return;
  }
  if (newSize == 0) {
    ffFreeMem(p, oldSize);
    p = nullptr;
    return;
  }
  const size_t limit = size_t(ffcMaxPooledSize);
  if (oldSize <= limit || newSize <= limit) {
    if (ffPoolIndex(oldSize) == ffPoolIndex(newSize)) return;
    void* fresh = nullptr;
    ffGetMem(fresh, newSize);
    std::memcpy(fresh, p, std::min(oldSize, newSize));
    ffFreeMem(p, oldSize);
    p = fresh;
    return;
  }
  void* fresh = std::realloc(p, newSize);
  if (!fresh) throw EOutOfMemory("Out of memory");
  p = fresh;
}

void ffFlushMemPools() {
  for (Integer i = 0; i < ffcPoolCount; ++i) SizeClassPools()[i]->RemoveUnusedBlocks();
}

// Sized delete receives the same size the matching new was given, which ffFreeMem needs to find
// the pool.
void* TffObject::operator new(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return p;
}

void TffObject::operator delete(void* p, size_t size) { ffFreeMem(p, size); }

void* TffThread::operator new(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return p;
}

void TffThread::operator delete(void* p, size_t size) { ffFreeMem(p, size); }

void* TffVCLList::operator new(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return p;
}

void TffVCLList::operator delete(void* p, size_t size) { ffFreeMem(p, size); }

void* TffPersistent::operator new(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return p;
}

void TffPersistent::operator delete(void* p, size_t size) { ffFreeMem(p, size); }

void TffThread::DoTerminate() {
  if (OnTerminate) OnTerminate(this);
}

// ============================================================================
// Compares
// ============================================================================

Integer ffCmpBytes(const void* a, const void* b, size_t len) {
  // Zero length returns 0 without calling memcmp; otherwise the sign from memcmp is reduced to -1,
  // 0 or 1.
  if (len == 0) return 0;
  int r = std::memcmp(a, b, len);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

template <typename Fold>
Integer CmpShStr(std::string_view a, std::string_view b, Byte maxLen, Fold fold) {
  if (a.size() > maxLen) a = a.substr(0, maxLen);
  if (b.size() > maxLen) b = b.substr(0, maxLen);
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = fold(static_cast<uint8_t>(a[i]));
    uint8_t y = fold(static_cast<uint8_t>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return ffCmp(a.size(), b.size());
}

// Folds only ASCII a to z; bytes above 127 keep their value.
uint8_t AsciiUpper(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

}  // namespace

Integer ffCmpShStr(std::string_view a, std::string_view b, Byte maxLen) {
  return CmpShStr(a, b, maxLen, [](uint8_t c) { return c; });
}

Integer ffCmpShStrUC(std::string_view a, std::string_view b, Byte maxLen) {
  return CmpShStr(a, b, maxLen, AsciiUpper);
}

// Comparing against zero with ffCmp reduces whatever AnsiCompareText returns to -1, 0 or 1.
Integer ffAnsiCompareText(std::string_view a, std::string_view b) { return ffCmp(AnsiCompareText(a, b), 0); }

// A null string is compared as empty, here and in ffAnsiStrLIComp.
Integer ffAnsiStrIComp(const char* a, const char* b) { return ffCmp(AnsiStrIComp(a ? a : "", b ? b : ""), 0); }

Integer ffAnsiStrLIComp(const char* a, const char* b, size_t n) {
  return ffCmp(AnsiStrLIComp(a ? a : "", b ? b : "", n), 0);
}

// ============================================================================
// 64-bit records
// ============================================================================

void ffClearI64(TffInt64& a) { a = TffInt64{}; }
// Records are split into a low and a high DWORD; the arithmetic below goes through the 64-bit
// Value and back through From.
void ffDWordToI64(DWORD d, TffInt64& a) { a = TffInt64{d, 0}; }
DWORD ffI64ToDWord(const TffInt64& a) { return a.iLow; }
bool ffIsI64Zero(const TffInt64& a) { return a.iLow == 0 && a.iHigh == 0; }
Integer ffCmpI64(const TffInt64& a, const TffInt64& b) {
  // The high halves decide first, and the low halves break ties as unsigned DWORDs.
  if (a.iHigh != b.iHigh) return a.iHigh < b.iHigh ? -1 : 1;
  return ffCmpDWord(a.iLow, b.iLow);
}
void ffAddI64DWord(const TffInt64& a, DWORD d, TffInt64& r) { r = TffInt64::From(a.Value() + d); }
void ffSubI64DWord(const TffInt64& a, DWORD d, TffInt64& r) { r = TffInt64::From(a.Value() - d); }
void ffSubI64(const TffInt64& a, const TffInt64& b, TffInt64& r) { r = TffInt64::From(a.Value() - b.Value()); }
void ffMulI64DWord(const TffInt64& a, DWORD d, TffInt64& r) { r = TffInt64::From(a.Value() * d); }
void ffDivI64DWord(const TffInt64& a, DWORD d, TffInt64& r) { r = TffInt64::From(a.Value() / d); }
DWORD ffModI64DWord(const TffInt64& a, DWORD d) { return static_cast<DWORD>(a.Value() % d); }
// Shifts of 64 or more yield zero, since shifting a 64-bit value that far is undefined in C++.
void ffShiftLeftI64(const TffInt64& a, Byte n, TffInt64& r) { r = TffInt64::From(n >= 64 ? 0 : a.Value() << n); }
void ffShiftRightI64(const TffInt64& a, Byte n, TffInt64& r) { r = TffInt64::From(n >= 64 ? 0 : a.Value() >> n); }

// ============================================================================
// Tick timer
// ============================================================================

bool ffSetTimer(TffTimer& timer, DWORD timeOut) {
  // A zero timeout means none: the timer never expires and false is returned. Longer timeouts are
  // capped at one hour.
  if (timeOut == 0) {
    timer = TffTimer{0, 0, true, false};
    return false;
  }
  if (timeOut > 3600000) timeOut = 3600000;
  timer.trNoTimeOut = false;
  timer.trStart = GetTickCount();
  timer.trExpire = timer.trStart + timeOut;
  // trOrdered is false when start plus timeout wrapped past the 32-bit tick count, which
  // ffTimerExpired handles separately.
  timer.trOrdered = timer.trStart < timer.trExpire;
  return timer.trOrdered;
}

bool ffTimerExpired(const TffTimer& timer) {
  if (timer.trNoTimeOut) return false;
  DWORD t = GetTickCount();
  // In the ordered case the timer has expired once the tick reaches trExpire, or once the tick has
  // wrapped below trStart.
  if (timer.trExpire >= timer.trStart) return t >= timer.trExpire || t < timer.trStart;
  // In the wrapped case it expires only after the tick has wrapped and reached trExpire: with
  // trStart 0xFFFFFF00 and trExpire 0x100, tick 0x50 is not expired and tick 0x150 is.
  return t < timer.trStart && t >= timer.trExpire;
}

// ============================================================================
// Bits
// ============================================================================

void ffSetBit(uint8_t* bits, DWORD n) { bits[n / 8] |= uint8_t(1u << (n % 8)); }
// Bits are numbered from the low bit of byte 0, here and in ffSetBit and ffIsBitSet: bit 10 is the
// mask 4 in byte 1.
void ffClearBit(uint8_t* bits, DWORD n) { bits[n / 8] &= uint8_t(~(1u << (n % 8))); }
bool ffIsBitSet(const uint8_t* bits, DWORD n) { return (bits[n / 8] >> (n % 8)) & 1u; }
// Whole bytes are filled, rounded up: n = 10 sets two bytes, so bits 10 to 15 are set as well.
void ffSetAllBits(uint8_t* bits, DWORD n) { std::memset(bits, 255, (size_t(n) + 7) / 8); }

// ============================================================================
// Table-format checks
// ============================================================================

bool ffVerifyBlockSize(Int64 size) {
  // ffBlockSizeIndex maps these sizes to 0 to 4, and any other size to 0, the same as 4096.
  return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

Integer ffBlockSizeIndex(Int64 size) {
  switch (size) {
    case 8192: return 1;
    case 16384: return 2;
    case 32768: return 3;
    case 65536: return 4;
    default: return 0;
  }
}

bool ffVerifyKeyLength(Int64 len) { return len >= 1 && len <= 1024; }

bool ffVerifyName(std::string_view s, size_t maxLen) {
  // Names must be non-empty and within maxLen, with no control character, no DEL and none of the
  // listed punctuation.
  if (s.empty() || s.size() > maxLen) return false;
  for (char ch : s) {
    auto c = static_cast<uint8_t>(ch);
    if (c < 32 || c == 127) return false;
    if (std::strchr("\"*./:<>?\\|", ch) != nullptr) return false;
  }
  return true;
}

bool ffVerifyTableName(std::string_view s) { return ffVerifyName(s, 31); }
bool ffVerifyExtension(std::string_view s) { return ffVerifyName(s.substr(0, 3), 3); }

// ============================================================================
// Short strings
// ============================================================================

void ffShStrConcat(std::string& s, std::string_view t) {
  // A string already at or over the limit is cut to it and nothing is appended; otherwise t is cut
  // to the room left.
  if (s.size() >= ffcMaxShStr) {
    s.resize(ffcMaxShStr);
    return;
  }
  s.append(t.substr(0, ffcMaxShStr - s.size()));
}

void ffShStrAddChar(std::string& s, char c) {
  if (s.size() < ffcMaxShStr) s.push_back(c);
}

namespace {
// Every empty string shares this buffer, which ffShStrFree recognises and never frees.
uint8_t gEmptyShStr[2] = {0, 0};
}

uint8_t* ffShStrAlloc(std::string_view s) {
  if (s.empty()) return gEmptyShStr;
  if (s.size() > ffcMaxShStr) s = s.substr(0, ffcMaxShStr);
  // Layout is a length byte, the characters and a terminating zero, so len + 2 bytes; ffShStrFree
  // recomputes that size from the length byte.
  auto* p = ffGetMemT<uint8_t>(s.size() + 2);
  p[0] = static_cast<uint8_t>(s.size());
  std::memcpy(p + 1, s.data(), s.size());
  p[s.size() + 1] = 0;
  return p;
}

void ffShStrFree(uint8_t*& p) {
  if (p && p != gEmptyShStr) ffFreeMem(p, size_t(p[0]) + 2);
  p = nullptr;
}

void ffShStrSplit(std::string_view s, std::string_view delims, std::string& head, std::string& tail) {
  size_t pos = s.find_first_of(delims);
  if (pos == std::string_view::npos) {
    head.assign(s);
    tail.clear();
  } else {
    // Building both parts before assigning keeps the result correct when s views the storage of
    // head or tail. The delimiter itself is dropped.
    std::string h(s.substr(0, pos)), t(s.substr(pos + 1));
    head = std::move(h);
    tail = std::move(t);
  }
}

void ffShStrUpper(std::string_view s, std::string& r) {
  std::string out(s.substr(0, ffcMaxShStr));
  for (char& c : out) c = static_cast<char>(AsciiUpper(static_cast<uint8_t>(c)));
  r = std::move(out);
}

void ffStrToShStr(const char* p, std::string& s) { ffStrToShStrMax(p, ffcMaxShStr, s); }

void ffStrToShStrMax(const char* p, size_t maxLen, std::string& s) {
  if (!p) {
    s.clear();
    return;
  }
  maxLen = std::min(maxLen, ffcMaxShStr);
  // strnlen stops at maxLen, so p needs no terminator within that length.
  s.assign(p, strnlen(p, maxLen));
}

void ffShStrToStr(char* buf, std::string_view s) {
  if (!buf) return;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
}

char16_t ffCharToWideChar(char c) { return AnsiCharToWide(c); }
// Code units above 255 have no single-byte form and become NUL.
char ffWideCharToChar(char16_t w) { return w > 255 ? '\0' : static_cast<char>(w); }

void ffShStrLToWideStr(std::string_view s, char16_t* w, size_t n) {
  n = std::min(n, s.size());
  for (size_t i = 0; i < n; ++i) w[i] = AnsiCharToWide(s[i]);
  // w must hold n + 1 units, where n is now the smaller of the requested count and s.size().
  w[n] = 0;
}

void ffStrLToWideStr(const char* p, char16_t* w, size_t n) {
  for (size_t i = 0; i < n; ++i) w[i] = AnsiCharToWide(p[i]);
  w[n] = 0;
}

void ffWideStrLToShStr(const char16_t* w, size_t n, std::string& s) {
  s = WideToAnsi(std::u16string_view(w, std::min(n, ffcMaxShStr)));
}

void ffWideStrLToStr(const char16_t* w, char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = WideCharToAnsi(w[i]);
  p[n] = 0;
}

void ffCopyWideStrBytes(const void* src, void* dst, size_t nBytes) {
  std::memcpy(dst, src, nBytes);
  static const char16_t zero = 0;
  // dst must hold nBytes plus two more bytes for the wide terminator.
  std::memcpy(static_cast<uint8_t*>(dst) + nBytes, &zero, sizeof zero);
}

// ============================================================================
// Paths and files
// ============================================================================

namespace {
bool IsSep(char c) { return c == '\\' || c == '/'; }
std::string Clamp(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}
// Folders inside the program use '/'; names on disk are found ignoring case.
std::string ToNative(std::string_view s) { return ResolvePathCase(s); }
}  // namespace

// Scans from the end: slashPos is the index just after the last separator, or 0 when there is
// none, and dotPos is the index just after the last dot following it, or size + 1 when there is no
// dot. For "dir/a.b.txt" dotPos is 8 and slashPos is 4.
void ffFindDotAndSlash(std::string_view s, size_t& dotPos, size_t& slashPos) {
  dotPos = s.size() + 1;
  slashPos = 0;
  for (size_t i = s.size(); i > 0; --i) {
    char c = s[i - 1];
    if (IsSep(c)) {
      slashPos = i;
      return;
    }
    if (c == '.' && dotPos == s.size() + 1) dotPos = i;
  }
}

std::string ffExtractExtension(std::string_view s) {
  size_t dot, slash;
  ffFindDotAndSlash(s, dot, slash);
  // No dot yields an empty extension; otherwise the text after the last dot, cut to three
  // characters, so "a.b.txt" gives "txt".
  if (dot > s.size()) return {};
  return Clamp(std::string(s.substr(dot)), 3);
}

std::string ffExtractFileName(std::string_view s) {
  size_t dot, slash;
  ffFindDotAndSlash(s, dot, slash);
  // The name runs from slashPos to just before the last dot, or to the end when there is none:
  // "dir/a.b.txt" gives "a.b" and "dir/archive" gives "archive". At most 31 characters are kept.
  return Clamp(std::string(s.substr(slash, dot - 1 - slash)), 31);
}

std::string ffExtractTableName(std::string_view s) { return ffExtractFileName(s); }

std::string ffExtractPath(std::string_view s) {
  size_t dot, slash;
  ffFindDotAndSlash(s, dot, slash);
  if (slash == 0) return {};
  // The path stops before its last separator: "dir/a.txt" gives "dir".
  return Clamp(std::string(s.substr(0, slash - 1)), 219);
}

bool ffHasExtension(std::string_view s, size_t& dotPos) {
  // Stops at the first separator from the end, so a dot in a folder name never counts; dotPos is
  // the index just after the dot.
  for (size_t i = s.size(); i > 0; --i) {
    if (IsSep(s[i - 1])) break;
    if (s[i - 1] == '.') {
      dotPos = i;
      return true;
    }
  }
  return false;
}

void ffForceExtension(std::string_view s, std::string_view ext, std::string& r) {
  ext = ext.substr(0, std::min<size_t>(3, ext.size()));
  size_t dot = 0;
  std::string out;
  if (ffHasExtension(s, dot)) {
    // An existing extension is replaced, and with an empty ext the dot goes too: "a.db" with "txt"
    // gives "a.txt", and with "" gives "a".
    out.assign(s.substr(0, ext.empty() ? dot - 1 : dot));
    out.append(ext);
  } else {
    out.assign(s);
    // Without an extension, a dot is added only when both the name and ext are non-empty.
    if (!s.empty() && !ext.empty()) {
      out.push_back('.');
      out.append(ext);
    }
  }
  r = Clamp(std::move(out), ffcMaxShStr);
}

void ffMakeFileName(std::string_view name, std::string_view ext, std::string& r) {
  // The dot is always added, even for an empty ext; the name is cut to 35 characters and ext to 3.
  std::string out(name.substr(0, std::min<size_t>(35, name.size())));
  out.push_back('.');
  out.append(ext.substr(0, std::min<size_t>(3, ext.size())));
  r = std::move(out);
}

void ffMakeFullFileName(std::string_view path, std::string_view name, std::string& r) {
  std::string out(path);
  // An empty path still gets a separator, so the result is "/" followed by the name.
  if (out.empty() || !IsSep(out.back())) out.push_back('/');
  out.append(name);
  r = Clamp(std::move(out), ffcMaxShStr);
}

std::string ffExpandFileName(std::string_view s) { return ExpandFileName(s); }

std::string ffGetExeName() { return ProgramPath(); }

bool ffDirectoryExists(std::string_view s) {
  // Masks with wildcards are rejected rather than matched.
  if (s.find_first_of("*?") != std::string_view::npos) return false;
  struct stat st;
  return stat(ToNative(s).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ffFileExists(std::string_view s) {
  if (s.find_first_of("*?") != std::string_view::npos) return false;
  TffSearchRec sr;
  // Any file entry the attribute mask accepts counts; the search is closed whether or not one was
  // found.
  bool found = ffFindFirst(s, ffcKindFile, 31, sr) == 0;
  ffFindClose(sr);
  return found;
}

namespace {

bool MaskMatch(const char* m, const char* n) {
  // Matching ignores ASCII case; '?' matches any one character, and a run of '*' is collapsed and
  // then tried against every remaining suffix, so "a*c" matches "abc" and "ac".
  for (;; ++m, ++n) {
    if (*m == '*') {
      while (*m == '*') ++m;
      if (!*m) return true;
      for (; *n; ++n)
        if (MaskMatch(m, n)) return true;
      return MaskMatch(m, n);
    }
    if (!*m) return !*n;
    if (!*n) return false;
    if (*m != '?' && AsciiUpper(uint8_t(*m)) != AsciiUpper(uint8_t(*n))) return false;
  }
}

bool NameMatches(const std::string& mask, const std::string& name) {
  // "*.*" and "*" match every name, including names without a dot.
  if (mask == "*.*" || mask == "*") return true;
  if (MaskMatch(mask.c_str(), name.c_str())) return true;
  // "name.*" also matches "name" without a dot.
  if (mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0)
    return name.find('.') == std::string::npos && MaskMatch(mask.substr(0, mask.size() - 2).c_str(), name.c_str());
  return false;
}

// Fills SR from the entry when it passes the masks.
bool TryEntry(TffSearchRec& sr, const std::string& name) {
  // lstat examines a symbolic link itself rather than its target. Attributes are derived:
  // read-only when the owner write bit is clear, hidden for names starting with a dot, archive for
  // regular files, and normal only when none of those holds.
  std::string full = sr.srFolder + name;
  struct stat st;
  if (lstat(full.c_str(), &st) != 0) return false;
  bool isDir = S_ISDIR(st.st_mode);
  bool readOnly = (st.st_mode & S_IWUSR) == 0;
  bool hidden = !name.empty() && name[0] == '.';
  bool archive = S_ISREG(st.st_mode);
  bool wantedKind = ((sr.srKindMask & ffcKindFile) && !isDir) || ((sr.srKindMask & ffcKindDirectory) && isDir);
  if (!wantedKind) return false;
  bool none = !readOnly && !hidden && !archive;
  bool pass = ((sr.srAttrMask & ffcAttrReadOnly) && readOnly) || ((sr.srAttrMask & ffcAttrHidden) && hidden) ||
              ((sr.srAttrMask & ffcAttrArchive) && archive) || ((sr.srAttrMask & ffcAttrNormal) && none);
  // An entry passes when any attribute set in srAttrMask is present on it.
  if (!pass) return false;
  struct tm lt;
  time_t mt = st.st_mtime;
  localtime_r(&mt, &lt);
  // Time and date are packed as hour, minute and two-second units, and as years from 1980, month
  // and day.
  sr.srTime = Word((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  sr.srDate = Word(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
  UInt64 size = isDir ? 0 : UInt64(st.st_size);
  sr.srSize = DWORD(size);
  sr.srSizeHigh = DWORD(size >> 32);
  sr.srType = isDir ? 1 : 0;
  sr.srAttr = uint8_t((readOnly ? ffcAttrReadOnly : 0) | (hidden ? ffcAttrHidden : 0) |
                      (archive ? ffcAttrArchive : 0) | (none ? ffcAttrNormal : 0));
  // Names longer than 35 characters are cut.
  sr.srName = Clamp(name, 35);
  return true;
}

}  // namespace

Integer ffFindNext(TffSearchRec& sr) {
  // Names are taken in the sorted order ffFindFirst left them, skipping any that fail the kind or
  // attribute masks; ENOENT means none is left.
  if (!sr.srOpen) return ENOENT;
  while (!sr.srNames.empty()) {
    std::string name = std::move(sr.srNames.front());
    sr.srNames.erase(sr.srNames.begin());
    if (TryEntry(sr, name)) return 0;
  }
  return ENOENT;
}

Integer ffFindFirst(std::string_view path, uint8_t kindMask, uint8_t attrMask, TffSearchRec& sr) {
  ffFindClose(sr);
  std::string p(path);
  // Backslashes become '/', the folder part is resolved against the disk ignoring case, and the
  // rest is the name mask.
  std::replace(p.begin(), p.end(), '\\', '/');
  size_t slash = p.rfind('/');
  sr.srFolder = slash == std::string::npos ? std::string() : ToNative(p.substr(0, slash + 1));
  if (!sr.srFolder.empty() && sr.srFolder.back() != '/') sr.srFolder.push_back('/');
  sr.srMask = slash == std::string::npos ? p : p.substr(slash + 1);
  sr.srKindMask = kindMask;
  sr.srAttrMask = attrMask;
  DIR* d = opendir(sr.srFolder.empty() ? "." : sr.srFolder.c_str());
  // An errno of 0 falls back to ENOENT, so a failed open never reports success.
  if (!d) return errno ? errno : ENOENT;
  // The whole folder is read up front and filtered by name only; kind and attributes are checked
  // as ffFindNext takes each name, and sorting gives a stable order.
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (NameMatches(sr.srMask, name)) sr.srNames.push_back(name);
  }
  closedir(d);
  std::sort(sr.srNames.begin(), sr.srNames.end());
  sr.srOpen = true;
  Integer r = ffFindNext(sr);
  // On failure the search is closed here, so the caller's record holds no names.
  if (r != 0) ffFindClose(sr);
  return r;
}

void ffFindClose(TffSearchRec& sr) {
  sr.srOpen = false;
  sr.srNames.clear();
}

Int64 ffGetDiskFreeSpace(std::string_view path) {
  // Returns the space available to unprivileged callers in kilobytes: 1,000,000 free blocks of
  // 4096 bytes give 4,000,000.
  struct statvfs vs;
  if (statvfs(ToNative(path).c_str(), &vs) != 0) {
    const int error = errno;
    // A commit asks here first: a folder gone from under an open database
    // is said so, with its name, rather than as an error of the disk.
    if (error == ENOENT || error == ENOTDIR) {
      throw Exception("The folder " + std::string(path) +
                      " is no longer there: it was moved, renamed or removed while it was open, and nothing more "
                      "can be saved in it. Close it and open it again where it is now.");
    }
    throw Exception("Error getting free disk space of " + std::string(path) + ": " + std::strerror(error));
  }
  // 64-bit throughout: file systems above 4 GB are the rule.
  return static_cast<Int64>((UInt64(vs.f_bavail) * UInt64(vs.f_frsize)) / 1024u);
}

// ============================================================================
// Kernel objects
// ============================================================================

void TffSemaphoreObject::Release(Integer count) {
  {
    std::lock_guard<std::mutex> g(m_);
    count_ += count;
  }
  // A single release wakes one waiter; a larger count wakes them all, and each takes one unit of
  // the count in Wait.
  if (count == 1) cv_.notify_one();
  else cv_.notify_all();
}

void TffSemaphoreObject::Wait() {
  std::unique_lock<std::mutex> g(m_);
  // The predicate covers spurious wakeups and waiters that lose the count to another thread.
  cv_.wait(g, [&] { return count_ > 0; });
  --count_;
}

void TffEventObject::Set() {
  {
    std::lock_guard<std::mutex> g(m_);
    signalled_ = true;
  }
  // A manual-reset event releases every waiter and stays set until Reset; an auto-reset event
  // wakes one.
  if (manual_) cv_.notify_all();
  else cv_.notify_one();
}

void TffEventObject::Reset() {
  std::lock_guard<std::mutex> g(m_);
  signalled_ = false;
}

Integer TffEventObject::Wait(DWORD timeOutMs) {
  std::unique_lock<std::mutex> g(m_);
  auto ready = [&] { return signalled_; };
  if (timeOutMs == 0) {
    cv_.wait(g, ready);
  } else {
    // Deadlines come from the process clock so that tests can move time.
    const Int64 deadline = MonotonicMs() + timeOutMs;
    const bool real = ClockSource().IsReal();
    while (!signalled_) {
      Int64 left = deadline - MonotonicMs();
      if (left <= 0) return ffcWaitTimeout;
      // With a real clock each wait covers the whole remainder; otherwise waits last at most 5 ms,
      // so a moved clock is noticed soon.
      auto slice = std::chrono::milliseconds(real ? left : std::min<Int64>(left, 5));
      cv_.wait_for(g, slice, ready);
    }
  }
  // An auto-reset event is cleared by the waiter that gets through, so a single Set releases one
  // wait.
  if (!manual_) signalled_ = false;
  return ffcWaitObject0;
}

// ============================================================================
// TffEvent
// ============================================================================

TffEvent::TffEvent() : handle_(ffEventPool().GetEvent()) { handle_->Reset(); }

// The constructor takes a pooled object and resets it so a recycled one never starts signalled;
// the destructor hands it back.
TffEvent::~TffEvent() { ffEventPool().Release(handle_); }

void TffEvent::WaitFor(DWORD timeOut) {
  if (handle_->Wait(timeOut) == ffcWaitTimeout) {
    ffRaiseExceptionNoData<EffException>(ffStrResGeneral(), ffe_TimeoutWaitingForReply);
  }
}

Integer TffEvent::WaitForQuietly(DWORD timeOut) { return handle_->Wait(timeOut); }

void TffEvent::SignalEvent() { handle_->Set(); }

// ============================================================================
// Read/write portal
// ============================================================================

TffReadWritePortal::TffReadWritePortal() { ffSemPool().GetSemaphores(readerSem_, writerSem_); }

// Both semaphores go back to the pool, which keeps them for reuse up to its retain count.
TffReadWritePortal::~TffReadWritePortal() {
  ffSemPool().Release(readerSem_);
  ffSemPool().Release(writerSem_);
}

void TffReadWritePortal::BeginRead() {
  const auto me = std::this_thread::get_id();
  padlock_.Lock();
  // A thread that holds the write side may also read; the read is counted in nestedReads_ and does
  // not block.
  if (writerActive_ && writerThread_ == me) {
    ++nestedReads_;
    padlock_.Unlock();
    return;
  }
  // Readers queue behind a waiting writer as well as an active one. A queued reader returns
  // straight after the semaphore because EndWrite has already counted it active.
  if (writerActive_ || waitingWriters_ > 0) {
    ++waitingReaders_;
    padlock_.Unlock();
    readerSem_->Wait();
    return;
  }
  ++activeReaders_;
  padlock_.Unlock();
}

void TffReadWritePortal::EndRead() {
  const auto me = std::this_thread::get_id();
  TffPadlockGuard g(padlock_);
  if (writerActive_ && writerThread_ == me) {
    if (nestedReads_ > 0) --nestedReads_;
    return;
  }
  if (activeReaders_ > 0) --activeReaders_;
  // The last reader out hands the portal to one waiting writer; writerActive_ is set under the
  // padlock before the release so no new reader gets in, and the woken writer records its own
  // thread.
  if (activeReaders_ == 0 && waitingWriters_ > 0) {
    --waitingWriters_;
    writerActive_ = true;
    writerSem_->Release(1);
  }
}

void TffReadWritePortal::BeginWrite() {
  const auto me = std::this_thread::get_id();
  padlock_.Lock();
  // The writing thread may nest writes; each needs its own EndWrite.
  if (writerActive_ && writerThread_ == me) {
    ++writeDepth_;
    padlock_.Unlock();
    return;
  }
  if (writerActive_ || activeReaders_ > 0) {
    ++waitingWriters_;
    padlock_.Unlock();
    // By the time the semaphore is released the waker has set writerActive_, so only writerThread_
    // remains to fill in.
    writerSem_->Wait();
    padlock_.Lock();
    writerThread_ = me;
  } else {
    writerActive_ = true;
    writerThread_ = me;
  }
  nestedReads_ = 0;
  writeDepth_ = 1;
  padlock_.Unlock();
}

void TffReadWritePortal::EndWrite() {
  const auto me = std::this_thread::get_id();
  TffPadlockGuard g(padlock_);
  // Calls from threads other than the writer are ignored, and only the outermost EndWrite
  // releases.
  if (!writerActive_ || writerThread_ != me) return;
  if (--writeDepth_ > 0) return;
  // Waiting readers come first: all are admitted at once and counted active before their semaphore
  // is released. Otherwise one waiting writer gets the portal, with writerActive_ left true so
  // nothing gets in between.
  if (waitingReaders_ > 0) {
    Integer n = waitingReaders_;
    activeReaders_ += n;
    waitingReaders_ = 0;
    writerThread_ = std::thread::id{};
    writerActive_ = false;
    readerSem_->Release(n);
  } else if (waitingWriters_ > 0) {
    --waitingWriters_;
    writerThread_ = std::thread::id{};
    writerSem_->Release(1);
  } else {
    writerThread_ = std::thread::id{};
    writerActive_ = false;
  }
}

// ============================================================================
// List items
// ============================================================================

TffListItem::TffListItem() { SetMaintainLinks(true); }

TffListItem::~TffListItem() {
  // inRemoval_ makes ForgetList ignore callbacks while the item leaves its lists; each list is
  // found from the address stored as a container record's key.
  inRemoval_ = true;
  if (containers_) {
    // The key is gone with the derived part: lists find the item by address.
    for (Integer i = 0; i < containers_->GetCount(); ++i) {
      auto* entry = static_cast<TffIntListItem*>(containers_->GetItem(i));
      auto* list = reinterpret_cast<TffList*>(entry->GetKeyInt());
      list->DetachLocked(this);
    }
    TffList* c = containers_;
    containers_ = nullptr;
    delete c;
  }
}

void TffListItem::SetMaintainLinks(bool on) {
  // Switching links off drops the record of containers, so the item no longer detaches itself when
  // it dies.
  maintainLinks_ = on;
  if (on && !containers_) {
    containers_ = new TffList();
  } else if (!on && containers_) {
    TffList* c = containers_;
    containers_ = nullptr;
    delete c;
  }
}

Integer TffListItem::GetContainerCount() const { return containers_ ? containers_->GetCount() : 0; }

void TffListItem::AddContainer(TffList* list) {
  if (!containers_) return;
  intptr_t key = reinterpret_cast<intptr_t>(list);
  // Each list is recorded once, keyed by its address. The records are list items with links off,
  // so the record list does not track them in turn.
  if (containers_->IndexOf(&key) >= 0) return;
  auto* entry = new TffIntListItem(key);
  entry->SetMaintainLinks(false);
  if (!containers_->Insert(entry)) delete entry;
}

void TffListItem::ForgetList(TffList* list) {
  // Removes this list from the record; an item marked free-from-all then leaves every other list
  // too, with inRemoval_ set so those deletions do not call back here.
  if (inRemoval_ || !containers_) return;
  containers_->DeleteInt(reinterpret_cast<intptr_t>(list));
  if (freeFromAll_) {
    inRemoval_ = true;
    for (Integer i = containers_->GetCount() - 1; i >= 0; --i) {
      auto* entry = static_cast<TffIntListItem*>(containers_->GetItem(i));
      reinterpret_cast<TffList*>(entry->GetKeyInt())->DeleteLocked(Key());
    }
    containers_->Empty();
    inRemoval_ = false;
  }
}

// The key is stored as a pooled short string cut to ffcMaxShStr, and view_ points into it.
TffStrListItem::TffStrListItem(std::string_view key) : key_(ffShStrAlloc(key)), view_(ffShStrView(key_)) {}

TffStrListItem::~TffStrListItem() { ffShStrFree(key_); }

Integer TffStrListItem::Compare(const void* key) const {
  // Gives the sign of the probe key against this item's key; TffUCStrListItem does the same with
  // ASCII case folded.
  return ffCmpShStr(*static_cast<const std::string_view*>(key), view_, 255);
}

Integer TffUCStrListItem::Compare(const void* key) const {
  return ffCmpShStrUC(*static_cast<const std::string_view*>(key), view_, 255);
}

Integer TffIntListItem::Compare(const void* key) const {
  return ffCmp(*static_cast<const intptr_t*>(key), keyInt_);
}

Integer TffWord32ListItem::Compare(const void* key) const {
  return ffCmpDWord(*static_cast<const DWORD*>(key), key_);
}

// ============================================================================
// TffList
// ============================================================================

namespace {
constexpr Integer kListGrowth = 64;
}

TffList::TffList() = default;

TffList::~TffList() {
  Empty();
  ffFreeMem(slots_, sizeof(TffListItem*) * size_t(capacity_));
}

void TffList::SetCapacity(Integer n) {
  // Never shrinks below the item count. The new array is zeroed, so slots past count_ read as
  // null.
  if (n < count_ || n == capacity_) return;
  void* fresh = nullptr;
  ffGetZeroMem(fresh, sizeof(TffListItem*) * size_t(n));
  auto** slots = static_cast<TffListItem**>(fresh);
  if (count_ > 0) std::memcpy(slots, slots_, sizeof(TffListItem*) * size_t(count_));
  ffFreeMem(slots_, sizeof(TffListItem*) * size_t(capacity_));
  slots_ = slots;
  capacity_ = n;
}

void TffList::SetSorted(bool flag) {
  // Sorting can be switched on only while the list is empty, because existing items are not
  // reordered; it can always be switched off.
  if (!flag || count_ == 0) sorted_ = flag;
  else sorted_ = false;
}

Integer TffList::IndexOf(const void* key) const {
  // Unsorted lists are searched linearly. Sorted lists hold keys in ascending order, and a
  // negative Compare means the key lies before the middle item, so the search goes left.
  if (!sorted_) {
    for (Integer i = 0; i < count_; ++i)
      if (slots_[i]->Compare(key) == 0) return i;
    return -1;
  }
  Integer lo = 0, hi = count_ - 1;
  while (lo <= hi) {
    Integer mid = lo + (hi - lo) / 2;
    Integer c = slots_[mid]->Compare(key);
    if (c == 0) return mid;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return -1;
}

Integer TffList::InsertIndex(const void* key) const {
  // Unsorted lists always append and so accept equal keys; a sorted list returns -1 for a key
  // already present. With keys 10, 20 and 30, inserting 25 returns 2.
  if (!sorted_ || count_ == 0) return count_;
  Integer lo = 0, hi = count_ - 1;
  while (lo <= hi) {
    Integer mid = lo + (hi - lo) / 2;
    Integer c = slots_[mid]->Compare(key);
    if (c == 0) return -1;
    if (c < 0) hi = mid - 1;
    else lo = mid + 1;
  }
  return lo;
}

Integer TffList::InsertPrim(TffListItem* item) {
  Integer at = InsertIndex(item->Key());
  if (at < 0) return -1;
  if (count_ == capacity_) SetCapacity(capacity_ + kListGrowth);
  if (at < count_) std::memmove(slots_ + at + 1, slots_ + at, sizeof(TffListItem*) * size_t(count_ - at));
  slots_[at] = item;
  ++count_;
  if (item->maintainLinks_) item->AddContainer(this);
  return at;
}

bool TffList::Insert(TffListItem* item) { return InsertPrim(item) >= 0; }

TffListItem* TffList::GetItem(Integer index) const {
  return (index < 0 || index >= count_) ? nullptr : slots_[index];
}

void TffList::DeleteOrRemoveAt(Integer index, bool free) {
  // Ignored while Empty is running, for a bad index, or for an empty slot.
  if (emptying_ || index < 0 || index >= count_ || !slots_[index]) return;
  TffListItem* item = slots_[index];
  // Take the slot out first: a free-from-all item leaving its other lists
  // may reach back into this one.
  std::memmove(slots_ + index, slots_ + index + 1, sizeof(TffListItem*) * size_t(count_ - index - 1));
  --count_;
  slots_[count_] = nullptr;
  if (item->maintainLinks_) item->ForgetList(this);
  // A deleted item is freed only when no other list still holds it; RemoveAt never frees.
  if (free && item->GetContainerCount() == 0) delete item;
}

void TffList::DeleteAt(Integer index) { DeleteOrRemoveAt(index, true); }
void TffList::RemoveAt(Integer index) { DeleteOrRemoveAt(index, false); }
void TffList::Delete(const void* key) { DeleteAt(IndexOf(key)); }
void TffList::Remove(const void* key) { RemoveAt(IndexOf(key)); }

void TffList::DeleteLocked(const void* key) {
  if (portal_) portal_->BeginWrite();
  // The write side is released on the exception path too before the exception goes on.
  try {
    Delete(key);
  } catch (...) {
    if (portal_) portal_->EndWrite();
    throw;
  }
  if (portal_) portal_->EndWrite();
}

void TffList::DetachLocked(TffListItem* item) {
  if (portal_) portal_->BeginWrite();
  // Matches by address, since the dying item's Compare can no longer be used, and does not free
  // the item.
  for (Integer i = count_ - 1; i >= 0; --i) {
    if (slots_[i] == item) {
      std::memmove(slots_ + i, slots_ + i + 1, sizeof(TffListItem*) * size_t(count_ - i - 1));
      slots_[--count_] = nullptr;
      break;
    }
  }
  if (portal_) portal_->EndWrite();
}

void TffList::Empty() {
  emptying_ = true;
  // Reset runs even if an item's destructor throws, leaving the list empty with the flag cleared.
  // Items are released from the end so nothing moves.
  struct Reset {
    TffList* l;
    ~Reset() {
      if (l->slots_) std::memset(l->slots_, 0, sizeof(TffListItem*) * size_t(l->capacity_));
      l->count_ = 0;
      l->emptying_ = false;
    }
  } reset{this};
  while (count_ > 0) {
    TffListItem* item = slots_[count_ - 1];
    slots_[count_ - 1] = nullptr;
    --count_;
    if (!item) continue;
    if (item->maintainLinks_) item->ForgetList(this);
    if (item->GetContainerCount() == 0) delete item;
  }
}

TffThreadList::~TffThreadList() {
  // Items that leave other lists while dying take this portal: empty while it
  // still exists.
  Empty();
  SetPortal(nullptr);
}

// ============================================================================
// Pointer and handle lists
// ============================================================================

TffPointerList::~TffPointerList() { ffFreeMem(slots_, sizeof(void*) * size_t(capacity_)); }

void TffPointerList::SetCapacity(Integer n) {
  if (n < count_ || n == capacity_) return;
  void* fresh = nullptr;
  ffGetZeroMem(fresh, sizeof(void*) * size_t(n));
  if (count_ > 0) std::memcpy(fresh, slots_, sizeof(void*) * size_t(count_));
  ffFreeMem(slots_, sizeof(void*) * size_t(capacity_));
  slots_ = static_cast<void**>(fresh);
  capacity_ = n;
}

// Always returns true; growth failure surfaces as an exception from allocation.
bool TffPointerList::Append(void* p) {
  if (count_ == capacity_) SetCapacity(capacity_ + kListGrowth);
  slots_[count_++] = p;
  return true;
}

void* TffPointerList::GetPointer(Integer index) const {
  return (index < 0 || index >= count_) ? nullptr : slots_[index];
}

void TffPointerList::SetPointer(Integer index, void* p) {
  if (index >= 0 && index < count_) slots_[index] = p;
}

void TffPointerList::RemoveAt(Integer index) {
  if (index < 0 || index >= count_) return;
  std::memmove(slots_ + index, slots_ + index + 1, sizeof(void*) * size_t(count_ - index - 1));
  slots_[--count_] = nullptr;
}

void TffPointerList::Empty() {
  if (slots_) std::memset(slots_, 0, sizeof(void*) * size_t(capacity_));
  count_ = 0;
}

void TffPointerList::SetCount(Integer n) {
  if (n < 0) n = 0;
  if (n > capacity_) SetCapacity(n);
  // Slots past count_ are kept null by every path that shrinks, so growing the count exposes null
  // entries.
  if (n < count_) std::memset(slots_ + n, 0, sizeof(void*) * size_t(count_ - n));
  count_ = n;
}

void TffPointerList::Assign(const TffPointerList& other) {
  if (&other == this) return;
  Empty();
  // Only the pointers are copied; both lists then refer to the same objects.
  for (Integer i = 0; i < other.count_; ++i) Append(other.slots_[i]);
}

TffHandleList::~TffHandleList() { DeleteAll(); }

void TffHandleList::DeleteAt(Integer index) {
  TffHandle h = GetHandle(index);
  // A bad index changes nothing and deletes nothing.
  if (index < 0 || index >= GetCount()) return;
  list_.RemoveAt(index);
  delete h;
}

void TffHandleList::DeleteAll() {
  for (Integer i = list_.GetCount() - 1; i >= 0; --i) delete GetHandle(i);
  list_.Empty();
}

// ============================================================================
// TffStringList
// ============================================================================

TffStringList::TffStringList() = default;
TffStringList::~TffStringList() = default;

Integer TffStringList::InsertPrim(std::string_view s) {
  // Case sensitivity picks the item type; a rejected duplicate is deleted here and -1 returned.
  TffStrListItem* item = caseSensitive_ ? new TffStrListItem(s) : new TffUCStrListItem(s);
  Integer at = list_.InsertPrim(item);
  if (at < 0) delete item;
  return at;
}

std::string TffStringList::GetString(Integer index) const {
  auto* item = static_cast<TffStrListItem*>(list_.GetItem(index));
  return item ? std::string(item->KeyAsStr()) : std::string();
}

intptr_t TffStringList::GetObject(Integer index) const {
  auto* item = static_cast<TffStrListItem*>(list_.GetItem(index));
  return item ? item->ExtraData : 0;
}

void TffStringList::SetObject(Integer index, intptr_t value) {
  if (auto* item = static_cast<TffStrListItem*>(list_.GetItem(index))) item->ExtraData = value;
}

void TffStringList::SetCaseSensitive(bool flag) {
  // Can change only while empty, since existing items keep their type.
  if (list_.IsEmpty()) caseSensitive_ = flag;
}

void TffStringList::Assign(const TffStringList& other) {
  if (&other == this) return;
  Empty();
  caseSensitive_ = other.caseSensitive_;
  list_.SetSorted(other.GetSorted());
  for (Integer i = 0; i < other.GetCount(); ++i) {
    Integer at = InsertPrim(other.GetString(i));
    // Objects follow only strings that were inserted; in a sorted list a duplicate is dropped
    // along with its object.
    if (at >= 0) SetObject(at, other.GetObject(i));
  }
}

void TffStringList::Assign(const TStrings& source) {
  Empty();
  // The source is copied unsorted, keeping its order and duplicates.
  list_.SetSorted(false);
  for (Integer i = 0; i < source.Count(); ++i) {
    Integer at = InsertPrim(source.Strings(i));
    if (at >= 0) SetObject(at, reinterpret_cast<intptr_t>(source.Objects(i)));
  }
}

void TffStringList::AssignTo(TStrings& dest) const {
  dest.Clear();
  for (Integer i = 0; i < GetCount(); ++i) dest.AddObject(GetString(i), reinterpret_cast<TObject*>(GetObject(i)));
}

// ============================================================================
// Queue and collection
// ============================================================================

TffListItem* TffQueue::Dequeue() {
  TffListItem* item = list_.GetItem(0);
  // The item is removed without being freed; the caller owns it.
  if (item) list_.RemoveAt(0);
  return item;
}

TffCollectionItem::TffCollectionItem(intptr_t owner, TffCollection* collection)
    : collection_(collection), owner_(owner) {
  // A rejected item makes the constructor throw; this collection's InsertItem accepts every item.
  if (collection_ && !collection_->InsertItem(this)) {
    collection_ = nullptr;
    throw Exception("Duplicate item in collection");
  }
}

TffCollectionItem::~TffCollectionItem() {
  if (collection_) collection_->RemoveItem(this);
}

Integer TffCollectionItem::GetIndex() const { return collection_ ? collection_->IndexOf(this) : 0; }

TffCollection::~TffCollection() { FreeAll(); }

Integer TffCollection::IndexOf(const TffCollectionItem* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<Integer>(it - items_.begin());
}

bool TffCollection::InsertItem(TffCollectionItem* item) {
  items_.push_back(item);
  return true;
}

void TffCollection::RemoveItem(TffCollectionItem* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) items_.erase(it);
}

TffCollectionItem* TffCollection::GetItem(Integer index) const {
  return (index < 0 || index >= GetCount()) ? nullptr : items_[size_t(index)];
}

void TffCollection::FreeAll() {
  while (!items_.empty()) {
    TffCollectionItem* item = items_.back();
    items_.pop_back();
    // collection_ is cleared before deleting so the item's destructor does not search the vector
    // again.
    item->collection_ = nullptr;
    delete item;
  }
}

// ============================================================================
// Handle pools
// ============================================================================

namespace {
constexpr Integer kPoolBatch = 250;
}

TffHandlePool::~TffHandlePool() { handles_.DeleteAll(); }

void TffHandlePool::Put(TffHandle h) {
  // Null handles are not stored.
  if (!h) return;
  TffPadlockGuard g(padlock_);
  handles_.Append(h);
}

void TffHandlePool::Flush() {
  // Deletes from the end until only retain_ handles remain.
  TffPadlockGuard g(padlock_);
  while (handles_.GetCount() > retain_) handles_.DeleteAt(handles_.GetCount() - 1);
}

Integer TffHandlePool::Count() {
  TffPadlockGuard g(padlock_);
  return handles_.GetCount();
}

TffSemaphorePool::TffSemaphorePool(Integer initialCount, Integer retainCount) : TffHandlePool(retainCount) {
  for (Integer i = 0; i < initialCount; ++i) handles_.Append(new TffSemaphoreObject());
}

void TffSemaphorePool::GetSemaphores(TffSemaphoreObject*& a, TffSemaphoreObject*& b) {
  TffPadlockGuard g(padlock_);
  // Fewer than two on hand adds a batch of kPoolBatch new semaphores; the two handed out come off
  // the end.
  if (handles_.GetCount() < 2)
    for (Integer i = 0; i < kPoolBatch; ++i) handles_.Append(new TffSemaphoreObject());
  Integer n = handles_.GetCount();
  a = static_cast<TffSemaphoreObject*>(handles_.GetHandle(n - 1));
  b = static_cast<TffSemaphoreObject*>(handles_.GetHandle(n - 2));
  handles_.RemoveAt(n - 1);
  handles_.RemoveAt(n - 2);
}

TffEventPool::TffEventPool(Integer initialCount, Integer retainCount) : TffHandlePool(retainCount) {
  for (Integer i = 0; i < initialCount; ++i) handles_.Append(new TffEventObject());
}

TffEventObject* TffEventPool::GetEvent() {
  TffPadlockGuard g(padlock_);
  Integer n = handles_.GetCount();
  // An empty pool makes a new event rather than refilling.
  if (n == 0) return new TffEventObject();
  auto* e = static_cast<TffEventObject*>(handles_.GetHandle(n - 1));
  handles_.RemoveAt(n - 1);
  return e;
}


// The global pools live to the end of the process (portals and events in
// other static objects may still return their handles during exit).
TffSemaphorePool& ffSemPool() {
  // Starts with a batch of kPoolBatch semaphores and keeps up to 2500 when flushed.
  static TffSemaphorePool* pool = new TffSemaphorePool(kPoolBatch, 2500);
  return *pool;
}

TffEventPool& ffEventPool() {
  static TffEventPool* pool = new TffEventPool(kPoolBatch, 2500);
  return *pool;
}
