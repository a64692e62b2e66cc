/*
 * Gives server engines their shared base. A mutex-guarded registry hands out nonzero DWORD handles
 * for object pointers, and an interest structure records which objects are interested in which
 * targets in two mirrored hash maps. A process-wide list holds every live engine. Each
 * TffBaseServerEngine joins that list when built and leaves it when destroyed. Its dependents that
 * are state components become followers, which BeforeStep drives through each state step before
 * the engine takes it. Removing a dependent also clears its followership and all its interests,
 * and the many request methods here answer ffrcNotImplemented without touching their arguments.
 */
#include "db/base/fflleng.h"

#include <ctime>

#include "db/base/fflllog.h"

// ============================================================================
// Handle registry
// ============================================================================

DWORD TffHandleRegistry::Add(void* object) {
  // The mutex covers both the counter and the map, so two callers cannot receive the same handle.
  std::lock_guard<std::mutex> g(mutex_);
  for (;;) {
    // Handle 0 is never issued: when the counter wraps past 0xFFFFFFFF it restarts at 1, and a
    // value still in use is skipped on the next pass. For example, with next_ at 0xFFFFFFFF, that
    // handle is returned if it is free and next_ is left at 1.
    DWORD h = next_++;
    if (next_ == 0) next_ = 1;
    if (h != 0 && objects_.emplace(h, object).second) return h;
  }
}

void* TffHandleRegistry::Find(DWORD handle) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = objects_.find(handle);
  // An unknown handle, including 0, yields nullptr.
  return it == objects_.end() ? nullptr : it->second;
}

bool TffHandleRegistry::Remove(DWORD handle) {
  std::lock_guard<std::mutex> g(mutex_);
  // Returns true only when the handle was present.
  return objects_.erase(handle) > 0;
}

Integer TffHandleRegistry::Count() const {
  std::lock_guard<std::mutex> g(mutex_);
  return static_cast<Integer>(objects_.size());
}

// ============================================================================
// Interest structure
// ============================================================================

namespace {

// The dispose handler of both maps: each map value is a TffList that belongs to its entry.
void FreeInterestList(TffBaseHashTable*, void* value) { delete static_cast<TffList*>(value); }

// Adds `key` to the list of `owner` in `map`, making the list when missing.
void AddToMap(TffHash& map, uintptr_t owner, uintptr_t key) {
  auto* list = static_cast<TffList*>(map.Get(owner));
  if (!list) {
    list = new TffList();
    map.Add(owner, list);
  }
  intptr_t k = static_cast<intptr_t>(key);
  // A key that is already listed is left alone, so repeated AddInterest calls for one pair record
  // a single interest.
  if (list->IndexOf(&k) >= 0) return;
  auto* item = new TffIntListItem(k);
  item->SetMaintainLinks(false);
  // If the list refuses the item, the item is freed here.
  if (!list->Insert(item)) delete item;
}

// Deletes `key` from the list of `owner`, dropping the list when emptied.
void DeleteFromMap(TffHash& map, uintptr_t owner, uintptr_t key) {
  auto* list = static_cast<TffList*>(map.Get(owner));
  if (!list) return;
  list->DeleteInt(static_cast<intptr_t>(key));
  // An emptied list is removed at once, so an owner with no keys has no entry.
  if (list->IsEmpty()) map.Remove(owner);
}

}  // namespace

// byTarget_ maps a target to the objects interested in it, and byInterested_ maps an interested
// object to its targets. Every change is applied to both, so each pair is present in both maps or
// in neither.
TffInterestStructure::TffInterestStructure() : byTarget_(0), byInterested_(0) {
  byTarget_.OnDisposeData = FreeInterestList;
  byInterested_.OnDisposeData = FreeInterestList;
}

TffInterestStructure::~TffInterestStructure() {
  // Clearing both maps releases their lists through the dispose handler installed in the
  // constructor.
  byTarget_.Clear();
  byInterested_.Clear();
}

void TffInterestStructure::AddInterest(uintptr_t interested, uintptr_t target) {
  AddToMap(byTarget_, target, interested);
  AddToMap(byInterested_, interested, target);
}

void TffInterestStructure::RemoveInterest(uintptr_t interested, uintptr_t target) {
  DeleteFromMap(byTarget_, target, interested);
  DeleteFromMap(byInterested_, interested, target);
}

// Walks the interested object's targets from last to first and removes it from each target's list.
// Its own entry in byInterested_ is then dropped in one step, list included.
void TffInterestStructure::RemoveAllInterests(uintptr_t interested) {
  auto* list = static_cast<TffList*>(byInterested_.Get(interested));
  if (!list) return;
  for (Integer i = list->GetCount() - 1; i >= 0; --i) {
    auto target = static_cast<uintptr_t>(static_cast<TffIntListItem*>(list->GetItem(i))->GetKeyInt());
    DeleteFromMap(byTarget_, target, interested);
  }
  byInterested_.Remove(interested);
}

std::unique_ptr<TffList> TffInterestStructure::GetInterested(uintptr_t target) {
  auto* list = static_cast<TffList*>(byTarget_.Get(target));
  // No list, or an empty one, gives nullptr rather than an empty list.
  if (!list || list->IsEmpty()) return nullptr;
  // The copy belongs to the caller, so it stays valid after the engine's read bracket ends and
  // while the maps change.
  auto out = std::make_unique<TffList>();
  for (Integer i = 0; i < list->GetCount(); ++i) {
    auto* item = new TffIntListItem(static_cast<TffIntListItem*>(list->GetItem(i))->GetKeyInt());
    item->SetMaintainLinks(false);
    if (!out->Insert(item)) delete item;
  }
  return out;
}

// ============================================================================
// Engine list
// ============================================================================

TffThreadList& ffEngineList() {
  // The list is created on first use and never destroyed; engines insert themselves on
  // construction and remove themselves on destruction.
  static TffThreadList* list = new TffThreadList();
  return *list;
}

namespace {
uintptr_t Key(const void* p) { return reinterpret_cast<uintptr_t>(p); }
}  // namespace

// ============================================================================
// TffBaseServerEngine
// ============================================================================

TffBaseServerEngine::TffBaseServerEngine(TComponent* owner) : TffStateComponent(owner) {
  // The engine's own address is its key. The write bracket keeps concurrent engine construction
  // and destruction from interleaving with the insert.
  auto* item = new TffIntListItem(reinterpret_cast<intptr_t>(this));
  item->SetMaintainLinks(false);
  ffEngineList().BeginWrite();
  if (!ffEngineList().Insert(item)) delete item;
  ffEngineList().EndWrite();
  // interests_ and followers_ exist from here until the destructor deletes them.
  interests_ = new TffInterestStructure();
  followers_ = new TffThreadList();
}

TffBaseServerEngine::~TffBaseServerEngine() {
  // Dependents are told first, while followers_ and interests_ still exist, because their handlers
  // may call RemoveDependent, which uses both. If BeforeDestruction has already run, no other
  // notification follows, so the ffn_Destroy call in TffComponent's destructor returns at once.
  NotifyDependents(ffn_Destroy);
  delete followers_;
  followers_ = nullptr;
  delete interests_;
  interests_ = nullptr;
  ffEngineList().BeginWrite();
  ffEngineList().DeleteInt(reinterpret_cast<intptr_t>(this));
  ffEngineList().EndWrite();
}

void TffBaseServerEngine::AddDependent(TffComponent* component) {
  TffStateComponent::AddDependent(component);
  // Only state components become followers; any other dependent is notified but never has its
  // state driven.
  auto* sc = dynamic_cast<TffStateComponent*>(component);
  if (!sc || !followers_) return;
  followers_->BeginWrite();
  intptr_t key = reinterpret_cast<intptr_t>(sc);
  // The membership check inside the write bracket keeps a component from being followed twice.
  if (followers_->IndexOf(&key) < 0) {
    auto* item = new TffIntListItem(key);
    item->SetMaintainLinks(false);
    followers_->Insert(item);
  }
  followers_->EndWrite();
}

void TffBaseServerEngine::RemoveDependent(TffComponent* component) {
  TffStateComponent::RemoveDependent(component);
  if (!component) return;
  if (followers_) {
    followers_->BeginWrite();
    followers_->DeleteInt(reinterpret_cast<intptr_t>(component));
    followers_->EndWrite();
  }
  // Every dependent's interests go: a freed object must not stay in the maps.
  RemoveAllInterests(component);
}

Integer TffBaseServerEngine::FollowerCount() {
  // Returns zero once the destructor has deleted followers_.
  if (!followers_) return 0;
  followers_->BeginRead();
  Integer n = followers_->GetCount();
  followers_->EndRead();
  return n;
}

// Stopped reuses the inactive handler and Stopping reuses the shut-down handler, so stopping an
// engine runs the same code as taking it inactive.
void TffBaseServerEngine::EnterState(TffState s) {
  switch (s) {
    case ffesInactive:
    case ffesStopped: EnterInactive(); break;
    case ffesInitializing: EnterInitializing(); break;
    case ffesStarting: EnterStarting(); break;
    case ffesShuttingDown:
    case ffesStopping: EnterShuttingDown(); break;
    default: break;
  }
}

// followers_ must exist here; BeforeStep checks it before calling.
bool TffBaseServerEngine::IsFollower(intptr_t key) {
  followers_->BeginRead();
  bool found = followers_->IndexOf(&key) >= 0;
  followers_->EndRead();
  return found;
}

void TffBaseServerEngine::BeforeStep(TffState next) {
  if (!followers_) return;
  // A follower's handlers may register or unregister followers: walk a
  // copy, outside the bracket, skipping those that have left.
  std::vector<intptr_t> snapshot;
  followers_->BeginRead();
  for (Integer i = 0; i < followers_->GetCount(); ++i)
    snapshot.push_back(static_cast<TffIntListItem*>(followers_->GetItem(i))->GetKeyInt());
  followers_->EndRead();
  // Followers are driven from the last position to the first, each through its own SetState to
  // next, before the engine enters next. For example, when an engine goes from Inactive to
  // Started, each follower reaches Initializing, then Starting, then Started, one step ahead of
  // the engine. An exception from a follower escapes into the engine's SetState, which restores
  // the engine's entry state.
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    if (IsFollower(*it)) reinterpret_cast<TffStateComponent*>(*it)->SetState(next);
}

// Pointers become uintptr_t keys through Key, and the maps change only inside interests_'s write
// bracket.
void TffBaseServerEngine::AddInterest(const void* interested, const void* target) {
  interests_->BeginWrite();
  interests_->AddInterest(Key(interested), Key(target));
  interests_->EndWrite();
}

void TffBaseServerEngine::RemoveInterest(const void* interested, const void* target) {
  interests_->BeginWrite();
  interests_->RemoveInterest(Key(interested), Key(target));
  interests_->EndWrite();
}

void TffBaseServerEngine::RemoveAllInterests(const void* interested) {
  // The null check lets RemoveDependent run after the destructor has deleted interests_.
  if (!interests_) return;
  interests_->BeginWrite();
  interests_->RemoveAllInterests(Key(interested));
  interests_->EndWrite();
}

std::unique_ptr<TffList> TffBaseServerEngine::GetInterested(const void* target) {
  interests_->BeginRead();
  // Only the copy is taken under the read bracket.
  auto list = interests_->GetInterested(Key(target));
  interests_->EndRead();
  return list;
}

// Returns 0 without reading any argument or writing to the reply stream.
TffResult TffBaseServerEngine::ProcessRequest(TffClientID, DWORD, DWORD, const void*, DWORD, TStream*) { return 0; }

TffResult TffBaseServerEngine::ProcessRequestNoReply(TffClientID, DWORD, DWORD, const void*, DWORD) { return 0; }

void TffBaseServerEngine::LogBlock(const std::vector<std::string>& lines) {
  // The lines go out as one block, under the same enabled-and-attached test as LogString.
  if (GetEventLogEnabled() && eventLog_) eventLog_->WriteStrings(lines);
}

// Goes through LogStringFmt, so the enabled flag and the attached log are checked there.
void TffBaseServerEngine::LogFormat(const std::string& fmt, const TffArgs& args) { LogStringFmt(fmt, args); }

// ---- Operations an engine may leave unserved ----------------------------------

TffResult TffBaseServerEngine::TransactionStartWith(TffDatabaseID, bool, const std::vector<TffCursorID>&) {
  // These defaults ignore every argument and leave output parameters as the caller passed them, so
  // a caller must check for ffrcNotImplemented before reading any output.
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableAddIndex(TffDatabaseID, TffCursorID, const TffName&, const TffIndexDescriptor&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableBuild(TffDatabaseID, bool, const TffName&, bool, const TffDataDictionary&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableDelete(TffDatabaseID, const TffName&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableDropIndex(TffDatabaseID, TffCursorID, const TffName&, const TffName&, Integer) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableEmpty(TffDatabaseID, TffCursorID, const TffName&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableGetAutoInc(TffCursorID, TffWord32&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableGetRecCount(TffCursorID, Integer&) { return ffrcNotImplemented; }

// No rebuild ID is assigned.
TffResult TffBaseServerEngine::TableGetRecCountAsync(TffCursorID, TffRebuildID&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableGetVersion(TffDatabaseID, const TffName&, Integer&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableIsLocked(TffCursorID, TffLockType, bool&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableLockAcquire(TffCursorID, TffLockType) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableLockRelease(TffCursorID, bool) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableReindex(TffDatabaseID, const TffName&, const TffName&, Integer, TffRebuildID&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableRename(TffDatabaseID, const TffName&, const TffName&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::TableRestructure(TffDatabaseID, const TffName&, const TffDataDictionary&, TStrings*,
                                                TffRebuildID&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableSetAutoInc(TffCursorID, TffWord32) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorClone(TffCursorID, TffOpenMode, TffCursorID&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorCompareBookmarks(TffCursorID, const void*, const void*, Integer&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorCopyRecords(TffCursorID, TffCursorID, bool) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorDeleteRecords(TffCursorID) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorGetBookmark(TffCursorID, void*) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorGetBookmarkSize(TffCursorID, Integer&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorListBLOBFreeSpace(TffCursorID, bool, TStream&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorOverrideFilter(TffCursorID, const void*, DWORD) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorResetRange(TffCursorID) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorRestoreFilter(TffCursorID) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorSetFilter(TffCursorID, const void*, DWORD) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorSetRange(TffCursorID, bool, Integer, Integer, const void*, bool, Integer, Integer,
                                              const void*, bool) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetTimeout(TffCursorID, DWORD) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorSetToBookmark(TffCursorID, const void*) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::CursorSetToCursor(TffCursorID, TffCursorID) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::RecordDeleteBatch(TffCursorID, Integer, Integer, const uint8_t*,
                                                 std::vector<TffResult>&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordExtractKey(TffCursorID, const uint8_t*, uint8_t*) { return ffrcNotImplemented; }

// None of the buffer, the record count or the result argument is written.
TffResult TffBaseServerEngine::RecordGetBatch(TffCursorID, Integer, Integer, uint8_t*, Integer&, TffResult&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordGetForKey(TffCursorID, bool, Integer, Integer, const void*, uint8_t*, bool) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordInsertBatch(TffCursorID, Integer, Integer, const uint8_t*,
                                                 std::vector<TffResult>&) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordIsLocked(TffCursorID, TffLockType, bool&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::RecordRelLock(TffCursorID, bool) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::BLOBDelete(TffCursorID, const TffInt64&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::BLOBListSegments(TffCursorID, const TffInt64&, TStream&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::FileBLOBAdd(TffCursorID, const std::string&, TffInt64&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::SQLAlloc(TffClientID, TffDatabaseID, DWORD, TffSqlStmtID&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::SQLExec(TffSqlStmtID, TffOpenMode, TffCursorID&, TStream*) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::SQLExecDirect(TffClientID, TffDatabaseID, const std::string&, DWORD, TffOpenMode,
                                             TffCursorID&, TStream*) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLFree(TffSqlStmtID) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::SQLPrepare(TffSqlStmtID, const std::string&, TStream*) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::SQLSetParams(TffSqlStmtID, TStream*, TStream*) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::GetServerDateTime(double&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::GetServerSystemTime(TffSystemTime&) { return ffrcNotImplemented; }

TffSystemTime TffSystemTime::Now() {
  // Reads wall-clock time and splits it into UTC fields with gmtime_r, which writes into the local
  // tm rather than shared storage.
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  gmtime_r(&ts.tv_sec, &t);
  TffSystemTime r;
  // tm counts years from 1900 and months from 0, so 1900 is added to the year and 1 to the month,
  // giving months 1 to 12.
  r.wYear = Word(t.tm_year + 1900);
  r.wMonth = Word(t.tm_mon + 1);
  // tm_wday keeps its range: 0 for Sunday through 6.
  r.wDayOfWeek = Word(t.tm_wday);
  r.wDay = Word(t.tm_mday);
  r.wHour = Word(t.tm_hour);
  r.wMinute = Word(t.tm_min);
  r.wSecond = Word(t.tm_sec);
  // Nanoseconds become whole milliseconds by truncation, so 123456789 ns gives 123.
  r.wMilliseconds = Word(ts.tv_nsec / 1000000);
  return r;
}

// The 16-byte array is left unchanged.
TffResult TffBaseServerEngine::GetServerGUID(std::array<Byte, 16>&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::GetServerID(std::array<Byte, 16>&) { return ffrcNotImplemented; }

// The statistics vector is left as passed.
TffResult TffBaseServerEngine::GetServerStatistics(std::vector<Byte>&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::GetCmdHandlerStatistics(Integer, Integer&) { return ffrcNotImplemented; }

TffResult TffBaseServerEngine::GetTransportStatistics(Integer, Integer, std::vector<Byte>&) {
  return ffrcNotImplemented;
}
