// Lowest layer of the database library: size-class memory pools and the
// objects allocated from them, typed compares, 64-bit record arithmetic, the
// tick timer, bit arrays, short strings, path helpers, the table-format checks,
// the keyed lists and the locks every other database unit builds on.
//
// Short strings are std::string values of at most 255 Windows-1252 bytes;
// routines that build one clamp the result at 255 characters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/rtl/classes.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/threads.h"
#include "platform/rtl/types.h"

// ---- Field types ------------------------------------------------------------

// Stored in the dictionary's field descriptors: the ordinals never change.
enum TffFieldType : uint8_t {
  fftBoolean = 0, fftChar, fftWideChar, fftByte, fftWord16, fftWord32, fftInt8,
  fftInt16, fftInt32, fftAutoInc, fftSingle, fftDouble, fftExtended, fftComp,
  fftCurrency, fftStDate, fftStTime, fftDateTime, fftBLOB, fftBLOBMemo,
  fftBLOBFmtMemo, fftBLOBOLEObj, fftBLOBGraphic, fftBLOBDBSOLEObj,
  fftBLOBTypedBin, fftBLOBFile,
  fftReserved2, fftReserved3, fftReserved4, fftReserved5, fftReserved6,
  fftReserved7, fftReserved8, fftReserved9, fftReserved10, fftReserved11,
  fftReserved12, fftReserved13, fftReserved14, fftReserved15, fftReserved16,
  fftReserved17, fftReserved18, fftReserved19, fftReserved20,
  fftByteArray, fftShortString, fftShortAnsiStr, fftNullString, fftNullAnsiStr,
  fftWideString
};
inline constexpr bool ffIsBLOBType(TffFieldType t) { return t >= fftBLOB && t <= fftBLOBFile; }

// ---- Padlock ----------------------------------------------------------------

// A counted, re-entrant mutual-exclusion lock. It always locks: a lock taken
// before the first extra thread starts must still exclude that thread.
class TffPadlock {
 public:
  TffPadlock() = default;
  TffPadlock(const TffPadlock&) = delete;
  TffPadlock& operator=(const TffPadlock&) = delete;
  void Lock();
  // REQUIRES: the calling thread holds the lock. Does nothing when unlocked.
  void Unlock();
  // True while any thread holds the lock.
  bool GetLocked() const;

 private:
  std::recursive_mutex mutex_;
  std::atomic<Integer> count_{0};
};

// Holds a padlock for a scope.
class TffPadlockGuard {
 public:
  explicit TffPadlockGuard(TffPadlock& p) : p_(p) { p_.Lock(); }
  ~TffPadlockGuard() { p_.Unlock(); }
  TffPadlockGuard(const TffPadlockGuard&) = delete;
  TffPadlockGuard& operator=(const TffPadlockGuard&) = delete;

 private:
  TffPadlock& p_;
};

// ---- Memory pools -----------------------------------------------------------

// A pool of equal-sized items carved from blocks of at most about 64 KB.
// Items are 8-byte aligned. Thread-safe.
class TffMemoryPool {
 public:
  // Bytes in front of the first slot of a block: next-block link and use count.
  static constexpr Cardinal kBlockHeader = 16;
  // Bytes in front of every item; its last two hold the back-offset.
  static constexpr Cardinal kSlotPrefix = 8;

  // ItemSize is raised to at least 8 (a free item holds a link) and rounded
  // up to a multiple of 8; ItemsPerBlock shrinks when the block would pass
  // the block-size limit.
  TffMemoryPool(Cardinal itemSize, Cardinal itemsPerBlock);
  ~TffMemoryPool();
  TffMemoryPool(const TffMemoryPool&) = delete;
  TffMemoryPool& operator=(const TffMemoryPool&) = delete;

  void* Alloc();
  // Returns an item of this pool and sets the caller's pointer to null.
  void Dispose(void*& item);
  // Frees every block none of whose items is handed out; returns how many.
  Integer RemoveUnusedBlocks();

  Cardinal ItemSize() const { return itemSize_; }
  Cardinal ItemsPerBlock() const { return itemsPerBlock_; }
  Cardinal BlockSize() const { return blockSize_; }
  // Number of blocks now held (tests and statistics).
  Integer BlockCount();

 private:
  struct Block;
  void AddBlock();
  static Block* BlockOf(void* item);

  Cardinal itemSize_;
  Cardinal itemsPerBlock_;
  Cardinal blockSize_;
  Block* firstBlock_ = nullptr;
  void* freeList_ = nullptr;
  TffPadlock padlock_;
};

inline constexpr Integer ffcMaxPooledSize = 16384;
inline constexpr Integer ffcPoolCount = 92;

// Size class of a request: 1..32 -> 0, 1024 -> 31, 1025..1280 -> 32,
// 16384 -> 91; larger requests give 92 or more (the heap).
Integer ffPoolIndex(size_t size);
// The size-class pool `index` (0..91).
TffMemoryPool& ffSizeClassPool(Integer index);

void ffGetMem(void*& p, size_t size);
void ffGetZeroMem(void*& p, size_t size);
// REQUIRES: `size` is the size `p` was allocated with. Null does nothing.
void ffFreeMem(void* p, size_t size);
// Keeps the block when both sizes have one size class; 0 frees and nulls.
void ffReallocMem(void*& p, size_t oldSize, size_t newSize);
void ffFlushMemPools();

template <typename T>
T* ffGetMemT(size_t size) {
  void* p = nullptr;
  ffGetMem(p, size);
  return static_cast<T*>(p);
}

// Base of the database's objects: instances come from the size-class pools.
class TffObject : public TObject {
 public:
  ~TffObject() override = default;
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// A thread whose instances come from the pools. Its OnTerminate runs
// directly in the ending thread, not on the main thread.
class TffThread : public TThread {
 public:
  using TThread::TThread;
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
  // Waits up to `timeOut` ms for the thread's end; runs Synchronize calls
  // meanwhile when called on the main thread.
  TWaitResult WaitForEx(DWORD timeOut) { return WaitForFinish(timeOut); }

 protected:
  void DoTerminate() override;
};

// The class library's pointer list, instances from the pools.
class TffVCLList : public TList {
 public:
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// The class library's persistent base, instances from the pools.
class TffPersistent : public TPersistent {
 public:
  static void* operator new(size_t size);
  static void operator delete(void* p, size_t size);
};

// ---- Compares ---------------------------------------------------------------

// Each answers -1, 0 or +1 as the sign of the first value minus the second.
template <typename T>
constexpr Integer ffCmp(T a, T b) { return a < b ? -1 : (a == b ? 0 : 1); }
inline Integer ffCmpByte(Byte a, Byte b) { return ffCmp(a, b); }
inline Integer ffCmpWord(Word a, Word b) { return ffCmp(a, b); }
inline Integer ffCmpDWord(DWORD a, DWORD b) { return ffCmp(a, b); }
inline Integer ffCmpI8(int8_t a, int8_t b) { return ffCmp(a, b); }
inline Integer ffCmpI16(int16_t a, int16_t b) { return ffCmp(a, b); }
inline Integer ffCmpI32(int32_t a, int32_t b) { return ffCmp(a, b); }
Integer ffCmpBytes(const void* a, const void* b, size_t len);
// Both strings are cut to maxLen first; a shorter string sorts first.
Integer ffCmpShStr(std::string_view a, std::string_view b, Byte maxLen);
// Same with ASCII a-z folded to upper case.
Integer ffCmpShStrUC(std::string_view a, std::string_view b, Byte maxLen);
// Case-insensitive compares with the fixed Windows-1252 collation.
Integer ffAnsiCompareText(std::string_view a, std::string_view b);
Integer ffAnsiStrIComp(const char* a, const char* b);
Integer ffAnsiStrLIComp(const char* a, const char* b, size_t n);
inline Integer ffApplySign(bool flag, Integer value) { return flag ? value : -value; }

// ---- 64-bit records -----------------------------------------------------------

struct TffInt64 {
  DWORD iLow = 0;
  DWORD iHigh = 0;
  UInt64 Value() const { return (UInt64(iHigh) << 32) | iLow; }
  static TffInt64 From(UInt64 v) { return TffInt64{DWORD(v), DWORD(v >> 32)}; }
};
void ffClearI64(TffInt64& a);
void ffDWordToI64(DWORD d, TffInt64& a);
DWORD ffI64ToDWord(const TffInt64& a);
bool ffIsI64Zero(const TffInt64& a);
Integer ffCmpI64(const TffInt64& a, const TffInt64& b);
void ffAddI64DWord(const TffInt64& a, DWORD d, TffInt64& r);
void ffSubI64DWord(const TffInt64& a, DWORD d, TffInt64& r);
void ffSubI64(const TffInt64& a, const TffInt64& b, TffInt64& r);
void ffMulI64DWord(const TffInt64& a, DWORD d, TffInt64& r);
// REQUIRES: d != 0.
void ffDivI64DWord(const TffInt64& a, DWORD d, TffInt64& r);
DWORD ffModI64DWord(const TffInt64& a, DWORD d);
void ffShiftLeftI64(const TffInt64& a, Byte n, TffInt64& r);
void ffShiftRightI64(const TffInt64& a, Byte n, TffInt64& r);

// ---- Small routines ---------------------------------------------------------

inline DWORD ffMinDWord(DWORD a, DWORD b) { return a < b ? a : b; }
inline DWORD ffMaxDWord(DWORD a, DWORD b) { return a > b ? a : b; }
inline Integer ffMinInt(Integer a, Integer b) { return a < b ? a : b; }
inline LongInt ffMinLong(LongInt a, LongInt b) { return a < b ? a : b; }
inline Integer ffMaxInt(Integer a, Integer b) { return a > b ? a : b; }
inline Integer ffForceInRange(Integer v, Integer mn, Integer mx) { return v <= mn ? mn : (v < mx ? v : mx); }
inline Integer ffFirstNonZero(Integer a, Integer b) { return a != 0 ? a : b; }

// ---- Tick timer ---------------------------------------------------------------

struct TffTimer {
  DWORD trStart = 0;
  DWORD trExpire = 0;
  bool trNoTimeOut = false;
  bool trOrdered = false;
};
// TimeOut 0: no time-out (false). Else clamped to 1..3600000 ms; returns
// whether the expiry tick did not wrap past the start tick.
bool ffSetTimer(TffTimer& timer, DWORD timeOut);
bool ffTimerExpired(const TffTimer& timer);

// ---- Bit arrays ---------------------------------------------------------------

void ffSetBit(uint8_t* bits, DWORD n);
void ffClearBit(uint8_t* bits, DWORD n);
bool ffIsBitSet(const uint8_t* bits, DWORD n);
void ffSetAllBits(uint8_t* bits, DWORD n);

// ---- Table-format checks ------------------------------------------------------

bool ffVerifyBlockSize(Int64 size);
Integer ffBlockSizeIndex(Int64 size);
// The whole value is tested: 1..1024.
bool ffVerifyKeyLength(Int64 len);
// Not empty, at most maxLen long, none of  " * . / : < > ? \ |  and no NUL or
// control character (names reach file paths).
bool ffVerifyName(std::string_view s, size_t maxLen);
bool ffVerifyTableName(std::string_view s);
bool ffVerifyExtension(std::string_view s);

// ---- Short strings ------------------------------------------------------------

inline constexpr size_t ffcMaxShStr = 255;
// Appends, clamping the result at 255 characters.
void ffShStrConcat(std::string& s, std::string_view t);
void ffShStrAddChar(std::string& s, char c);
// A pool copy laid out as length byte, characters, zero byte. An empty string
// gives a shared constant that ffShStrFree leaves alone.
uint8_t* ffShStrAlloc(std::string_view s);
void ffShStrFree(uint8_t*& p);
// View of a block made by ffShStrAlloc.
inline std::string_view ffShStrView(const uint8_t* p) { return {reinterpret_cast<const char*>(p + 1), p[0]}; }
// Head gets the text before the first delimiter, Tail the text after it.
void ffShStrSplit(std::string_view s, std::string_view delims, std::string& head, std::string& tail);
void ffShStrUpper(std::string_view s, std::string& r);
void ffStrToShStr(const char* p, std::string& s);
void ffStrToShStrMax(const char* p, size_t maxLen, std::string& s);
// REQUIRES: buf holds s.size() + 1 bytes. A null buffer is ignored.
void ffShStrToStr(char* buf, std::string_view s);

char16_t ffCharToWideChar(char c);
// Values above 255 give 0.
char ffWideCharToChar(char16_t w);
// n characters through the code page into a zero-terminated wide buffer of
// at least n + 1 units.
void ffShStrLToWideStr(std::string_view s, char16_t* w, size_t n);
void ffStrLToWideStr(const char* p, char16_t* w, size_t n);
void ffWideStrLToShStr(const char16_t* w, size_t n, std::string& s);
// REQUIRES: p holds n + 1 bytes.
void ffWideStrLToStr(const char16_t* w, char* p, size_t n);
void ffCopyWideStrBytes(const void* src, void* dst, size_t nBytes);

// ---- Paths and files ------------------------------------------------------------

// Both '/' and '\' separate folders. Positions are 1-based as in the table
// format's path rules: dotPos is size + 1 when there is no extension dot,
// slashPos 0 when there is no separator.
void ffFindDotAndSlash(std::string_view s, size_t& dotPos, size_t& slashPos);
std::string ffExtractExtension(std::string_view s);
std::string ffExtractFileName(std::string_view s);
std::string ffExtractTableName(std::string_view s);
std::string ffExtractPath(std::string_view s);
bool ffHasExtension(std::string_view s, size_t& dotPos);
void ffForceExtension(std::string_view s, std::string_view ext, std::string& r);
void ffMakeFileName(std::string_view name, std::string_view ext, std::string& r);
void ffMakeFullFileName(std::string_view path, std::string_view name, std::string& r);
std::string ffExpandFileName(std::string_view s);
std::string ffGetExeName();
bool ffDirectoryExists(std::string_view s);
bool ffFileExists(std::string_view s);

// Kind mask bits and attribute mask bits of a search.
inline constexpr uint8_t ffcKindFile = 1, ffcKindDirectory = 2, ffcKindVolume = 4;
inline constexpr uint8_t ffcAttrNormal = 1, ffcAttrReadOnly = 2, ffcAttrHidden = 4,
                         ffcAttrSystem = 8, ffcAttrArchive = 16;

struct TffSearchRec {
  Word srTime = 0;
  Word srDate = 0;
  DWORD srSize = 0;        // low word of the size
  DWORD srSizeHigh = 0;
  uint8_t srType = 0;      // 1 directory, 2 volume label, 0 other
  uint8_t srAttr = 0;      // ffcAttr* bits
  std::string srName;      // at most 35 characters
  // Search state.
  std::vector<std::string> srNames;  // remaining names of the folder
  std::string srFolder;
  std::string srMask;
  bool srOpen = false;
  uint8_t srKindMask = 0;
  uint8_t srAttrMask = 0;
};
// 0 and SR filled for the next entry passing the masks, else an errno value.
Integer ffFindFirst(std::string_view path, uint8_t kindMask, uint8_t attrMask, TffSearchRec& sr);
Integer ffFindNext(TffSearchRec& sr);
void ffFindClose(TffSearchRec& sr);
// Free space in KB available to the caller on the file system of `path`;
// raises Exception naming the path on failure, in plain words when the
// folder is no longer there (moved, renamed or removed).
Int64 ffGetDiskFreeSpace(std::string_view path);

// ---- Kernel objects, events, portals --------------------------------------------

// What the handle lists and pools hold: a synchronisation object owned by
// whoever holds its handle. "Closing" a handle deletes it.
class TffKernelObject {
 public:
  virtual ~TffKernelObject() = default;
};
using TffHandle = TffKernelObject*;

// A counting semaphore without a maximum count.
class TffSemaphoreObject : public TffKernelObject {
 public:
  void Release(Integer count = 1);
  void Wait();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  Int64 count_ = 0;
};

// A wait event, auto-reset (one waiter per signal) or manual-reset.
class TffEventObject : public TffKernelObject {
 public:
  explicit TffEventObject(bool manualReset = false) : manual_(manualReset) {}
  void Set();
  void Reset();
  // 0 when signalled, 258 when `timeOutMs` (0 for no limit) passed first.
  Integer Wait(DWORD timeOutMs);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool signalled_ = false;
  bool manual_;
};

inline constexpr Integer ffcWaitObject0 = 0;
inline constexpr Integer ffcWaitTimeout = 258;

// An auto-reset wait event drawn from the global event pool.
class TffEvent : public TffObject {
 public:
  TffEvent();
  ~TffEvent() override;
  // Raises EffException 288 on time-out. 0 waits without limit.
  void WaitFor(DWORD timeOut);
  // 0 signalled, 258 timed out; never raises.
  Integer WaitForQuietly(DWORD timeOut);
  void SignalEvent();
  TffEventObject* Handle() const { return handle_; }

 private:
  TffEventObject* handle_;
};

// A reader/writer lock: re-entrant writers who may also read, new readers
// queue behind a waiting writer, a finishing writer hands over to all
// waiting readers before any waiting writer. Waits have no time-out.
class TffReadWritePortal : public TffObject {
 public:
  TffReadWritePortal();
  ~TffReadWritePortal() override;
  void BeginRead();
  void EndRead();
  void BeginWrite();
  void EndWrite();

 private:
  TffSemaphoreObject* readerSem_ = nullptr;
  TffSemaphoreObject* writerSem_ = nullptr;
  TffPadlock padlock_;
  Integer activeReaders_ = 0;
  bool writerActive_ = false;
  std::thread::id writerThread_{};
  Integer waitingReaders_ = 0;
  Integer waitingWriters_ = 0;
  Integer nestedReads_ = 0;
  Integer writeDepth_ = 0;
};

// ---- Lists ------------------------------------------------------------------------

class TffList;
class TffIntListItem;

// An item of a keyed list. When it maintains links it knows every list that
// holds it and is freed only when the last of them deletes it.
class TffListItem : public TffObject {
 public:
  TffListItem();
  ~TffListItem() override;
  // Sign of key minus this item's key.
  virtual Integer Compare(const void* key) const = 0;
  virtual const void* Key() const = 0;

  void SetMaintainLinks(bool on);
  bool MaintainLinks() const { return maintainLinks_; }
  Integer GetContainerCount() const;
  bool FreeFromAll() const { return freeFromAll_; }
  void SetFreeFromAll(bool on) { freeFromAll_ = on; }

 private:
  friend class TffList;
  void AddContainer(TffList* list);
  void ForgetList(TffList* list);

  TffList* containers_ = nullptr;  // of TffIntListItem keyed by list
  bool freeFromAll_ = false;
  bool inRemoval_ = false;
  bool maintainLinks_ = false;
};

// Short-string key, case-sensitive; carries one pointer-sized value.
class TffStrListItem : public TffListItem {
 public:
  explicit TffStrListItem(std::string_view key);
  ~TffStrListItem() override;
  // `key` points to a std::string_view.
  Integer Compare(const void* key) const override;
  const void* Key() const override { return &view_; }
  std::string_view KeyAsStr() const { return view_; }
  intptr_t ExtraData = 0;

 protected:
  uint8_t* key_;
  std::string_view view_;
};

class TffUCStrListItem : public TffStrListItem {
 public:
  using TffStrListItem::TffStrListItem;
  Integer Compare(const void* key) const override;
};

// Key: a pointer-sized signed value, often an object reference; `key`
// arguments point to an intptr_t.
class TffIntListItem : public TffListItem {
 public:
  explicit TffIntListItem(intptr_t key) : keyInt_(key) {}
  Integer Compare(const void* key) const override;
  const void* Key() const override { return &keyInt_; }
  intptr_t GetKeyInt() const { return keyInt_; }

 protected:
  intptr_t keyInt_;
};

// An item keyed by its own address.
class TffSelfListItem : public TffIntListItem {
 public:
  TffSelfListItem() : TffIntListItem(0) { keyInt_ = reinterpret_cast<intptr_t>(this); }
};

// Key: an unsigned 32-bit value; `key` arguments point to a DWORD.
class TffWord32ListItem : public TffListItem {
 public:
  explicit TffWord32ListItem(DWORD key) : key_(key) {}
  Integer Compare(const void* key) const override;
  const void* Key() const override { return &key_; }
  DWORD GetKeyValue() const { return key_; }
  Integer GetKeyAsInt() const { return static_cast<Integer>(key_); }

 private:
  DWORD key_;
};

// A keyed list that owns its items: sorted by key without duplicates unless
// sorting is off. Not locked (TffThreadList callers bracket their use).
class TffList : public TffObject {
 public:
  TffList();
  ~TffList() override;
  TffList(const TffList&) = delete;
  TffList& operator=(const TffList&) = delete;

  bool Insert(TffListItem* item);
  // Index, or -1 when a sorted list already holds the key (the item then
  // stays the caller's).
  Integer InsertPrim(TffListItem* item);
  Integer IndexOf(const void* key) const;
  bool Exists(const void* key) const { return IndexOf(key) >= 0; }
  Integer IndexOfInt(intptr_t key) const { return IndexOf(&key); }
  TffListItem* GetItem(Integer index) const;
  Integer GetCount() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  void Delete(const void* key);
  void DeleteInt(intptr_t key) { Delete(&key); }
  void DeleteAt(Integer index);
  // Delete inside the write lock of the list's portal, when it has one.
  void DeleteLocked(const void* key);
  void Remove(const void* key);
  void RemoveAt(Integer index);
  // Takes `item` out by address, under the portal when there is one; used by
  // a dying item whose key is already gone.
  void DetachLocked(TffListItem* item);
  void Empty();
  void SetCapacity(Integer n);
  Integer GetCapacity() const { return capacity_; }
  // true is taken only while the list is empty.
  void SetSorted(bool flag);
  bool GetSorted() const { return sorted_; }
  void SetPortal(TffReadWritePortal* portal) { portal_ = portal; }

 private:
  Integer InsertIndex(const void* key) const;
  void DeleteOrRemoveAt(Integer index, bool free);

  Integer capacity_ = 0;
  Integer count_ = 0;
  TffListItem** slots_ = nullptr;
  bool sorted_ = true;
  TffReadWritePortal* portal_ = nullptr;
  bool emptying_ = false;
};

// A list with a portal; callers bracket every use.
class TffThreadList : public TffList {
 public:
  TffThreadList() { SetPortal(&portal_); }
  ~TffThreadList() override;
  TffThreadList* BeginRead() { portal_.BeginRead(); return this; }
  TffThreadList* BeginWrite() { portal_.BeginWrite(); return this; }
  void EndRead() { portal_.EndRead(); }
  void EndWrite() { portal_.EndWrite(); }

 private:
  TffReadWritePortal portal_;
};

// An unsorted array of raw pointers, duplicates allowed.
class TffPointerList : public TffPersistent {
 public:
  TffPointerList() = default;
  ~TffPointerList() override;
  TffPointerList(const TffPointerList&) = delete;
  TffPointerList& operator=(const TffPointerList&) = delete;
  bool Append(void* p);
  void* GetPointer(Integer index) const;
  void SetPointer(Integer index, void* p);
  void RemoveAt(Integer index);
  void Empty();
  void SetCount(Integer n);
  void SetCapacity(Integer n);
  Integer GetCapacity() const { return capacity_; }
  Integer GetCount() const { return count_; }
  bool IsEmpty() const { return count_ == 0; }
  void Assign(const TffPointerList& other);
  void** List() { return slots_; }

 protected:
  Integer capacity_ = 0;
  Integer count_ = 0;
  void** slots_ = nullptr;
};

// An array of kernel-object handles it owns and closes (deletes) on delete.
// Not assignable: two lists would close the same handles.
class TffHandleList : public TffPersistent {
 public:
  TffHandleList() = default;
  ~TffHandleList() override;
  TffHandleList(const TffHandleList&) = delete;
  TffHandleList& operator=(const TffHandleList&) = delete;
  bool Append(TffHandle h) { return list_.Append(h); }
  TffHandle GetHandle(Integer index) const { return static_cast<TffHandle>(list_.GetPointer(index)); }
  void DeleteAt(Integer index);
  void DeleteAll();
  void RemoveAt(Integer index) { list_.RemoveAt(index); }
  void RemoveAll() { list_.Empty(); }
  Integer GetCount() const { return list_.GetCount(); }
  Integer GetCapacity() const { return list_.GetCapacity(); }
  void** List() { return list_.List(); }

 private:
  TffPointerList list_;
};

// A list of short strings, each with a pointer-sized value beside it.
class TffStringList : public TffPersistent {
 public:
  TffStringList();
  ~TffStringList() override;
  TffStringList(const TffStringList&) = delete;
  TffStringList& operator=(const TffStringList&) = delete;
  bool Insert(std::string_view s) { return InsertPrim(s) >= 0; }
  Integer InsertPrim(std::string_view s);
  Integer IndexOf(std::string_view s) const { return list_.IndexOf(&s); }
  std::string GetString(Integer index) const;
  intptr_t GetObject(Integer index) const;
  void SetObject(Integer index, intptr_t value);
  Integer GetCount() const { return list_.GetCount(); }
  void Empty() { list_.Empty(); }
  bool GetSorted() const { return list_.GetSorted(); }
  void SetSorted(bool flag) { list_.SetSorted(flag); }
  bool GetCaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool flag);
  void Assign(const TffStringList& other);
  // From a class-library string list: sorting off, every string appended
  // with its object.
  void Assign(const TStrings& source);
  // Into a class-library string list: cleared, then every string and object.
  void AssignTo(TStrings& dest) const;

 private:
  bool caseSensitive_ = true;
  TffList list_;
};

// First in, first out; owns its queued items.
class TffQueue : public TffObject {
 public:
  TffQueue() { list_.SetSorted(false); }
  bool Enqueue(TffListItem* item) { return list_.Insert(item); }
  // The first item, taken out without freeing; null when empty.
  TffListItem* Dequeue();
  void Delete(const void* key) { list_.Delete(key); }
  Integer GetCount() const { return list_.GetCount(); }
  TffListItem* GetItem(Integer index) const { return list_.GetItem(index); }

 protected:
  TffList list_;
};

class TffThreadQueue : public TffQueue {
 public:
  TffThreadQueue() { list_.SetPortal(&portal_); }
  ~TffThreadQueue() override {
    list_.Empty();
    list_.SetPortal(nullptr);
  }
  TffThreadQueue* BeginWrite() { portal_.BeginWrite(); return this; }
  void EndWrite() { portal_.EndWrite(); }

 private:
  TffReadWritePortal portal_;
};

class TffCollection;

class TffCollectionItem {
 public:
  // Raises Exception "Duplicate item in collection" when refused.
  TffCollectionItem(intptr_t owner, TffCollection* collection);
  virtual ~TffCollectionItem();
  Integer GetIndex() const;
  intptr_t Owner() const { return owner_; }

 private:
  friend class TffCollection;
  TffCollection* collection_;
  intptr_t owner_;
};

// Owns its items.
class TffCollection {
 public:
  TffCollection() = default;
  virtual ~TffCollection();
  TffCollection(const TffCollection&) = delete;
  TffCollection& operator=(const TffCollection&) = delete;
  virtual Integer IndexOf(const TffCollectionItem* item) const;
  virtual bool InsertItem(TffCollectionItem* item);
  void RemoveItem(TffCollectionItem* item);
  TffCollectionItem* GetItem(Integer index) const;
  Integer GetCount() const { return static_cast<Integer>(items_.size()); }
  void FreeAll();

 private:
  std::vector<TffCollectionItem*> items_;
};

// ---- Global handle pools --------------------------------------------------------

// What the semaphore and event pools share: the pooled handles (closed with
// the pool), the lock over them and the number that Flush keeps.
class TffHandlePool {
 public:
  TffHandlePool(const TffHandlePool&) = delete;
  TffHandlePool& operator=(const TffHandlePool&) = delete;
  // Closes pooled handles beyond the retain count.
  void Flush();
  Integer Count();

 protected:
  explicit TffHandlePool(Integer retainCount) : retain_(retainCount) {}
  ~TffHandlePool();
  // Takes `h` back into the pool; nothing for null.
  void Put(TffHandle h);

  TffHandleList handles_;
  Integer retain_;
  TffPadlock padlock_;
};

class TffSemaphorePool : public TffHandlePool {
 public:
  TffSemaphorePool(Integer initialCount, Integer retainCount);
  // Two semaphores out of the pool (250 new ones are made when fewer than
  // two are pooled). The caller returns them with Release.
  void GetSemaphores(TffSemaphoreObject*& a, TffSemaphoreObject*& b);
  void Release(TffSemaphoreObject* h) { Put(h); }
};

class TffEventPool : public TffHandlePool {
 public:
  TffEventPool(Integer initialCount, Integer retainCount);
  TffEventObject* GetEvent();
  void Release(TffEventObject* h) { Put(h); }
};

TffSemaphorePool& ffSemPool();
TffEventPool& ffEventPool();
