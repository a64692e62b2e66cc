#include "db/base/fflleng.h"

#include "db/base/fflllog.h"

// ============================================================================
// Handle registry
// ============================================================================

DWORD TffHandleRegistry::Add(void* object) {
  std::lock_guard<std::mutex> g(mutex_);
  for (;;) {
    DWORD h = next_++;
    if (next_ == 0) next_ = 1;
    if (h != 0 && objects_.emplace(h, object).second) return h;
  }
}

void* TffHandleRegistry::Find(DWORD handle) const {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = objects_.find(handle);
  return it == objects_.end() ? nullptr : it->second;
}

bool TffHandleRegistry::Remove(DWORD handle) {
  std::lock_guard<std::mutex> g(mutex_);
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

void FreeInterestList(TffBaseHashTable*, void* value) { delete static_cast<TffList*>(value); }

// Adds `key` to the list of `owner` in `map`, making the list when missing.
void AddToMap(TffHash& map, uintptr_t owner, uintptr_t key) {
  auto* list = static_cast<TffList*>(map.Get(owner));
  if (!list) {
    list = new TffList();
    map.Add(owner, list);
  }
  intptr_t k = static_cast<intptr_t>(key);
  if (list->IndexOf(&k) >= 0) return;
  auto* item = new TffIntListItem(k);
  item->SetMaintainLinks(false);
  if (!list->Insert(item)) delete item;
}

// Deletes `key` from the list of `owner`, dropping the list when emptied.
void DeleteFromMap(TffHash& map, uintptr_t owner, uintptr_t key) {
  auto* list = static_cast<TffList*>(map.Get(owner));
  if (!list) return;
  list->DeleteInt(static_cast<intptr_t>(key));
  if (list->IsEmpty()) map.Remove(owner);
}

}  // namespace

TffInterestStructure::TffInterestStructure() : byTarget_(0), byInterested_(0) {
  byTarget_.OnDisposeData = FreeInterestList;
  byInterested_.OnDisposeData = FreeInterestList;
}

TffInterestStructure::~TffInterestStructure() {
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
  if (!list || list->IsEmpty()) return nullptr;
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
  auto* item = new TffIntListItem(reinterpret_cast<intptr_t>(this));
  item->SetMaintainLinks(false);
  ffEngineList().BeginWrite();
  if (!ffEngineList().Insert(item)) delete item;
  ffEngineList().EndWrite();
  interests_ = new TffInterestStructure();
  followers_ = new TffThreadList();
}

TffBaseServerEngine::~TffBaseServerEngine() {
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
  auto* sc = dynamic_cast<TffStateComponent*>(component);
  if (!sc || !followers_) return;
  followers_->BeginWrite();
  intptr_t key = reinterpret_cast<intptr_t>(sc);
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
  if (!followers_) return 0;
  followers_->BeginRead();
  Integer n = followers_->GetCount();
  followers_->EndRead();
  return n;
}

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
  for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it)
    if (IsFollower(*it)) reinterpret_cast<TffStateComponent*>(*it)->SetState(next);
}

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
  if (!interests_) return;
  interests_->BeginWrite();
  interests_->RemoveAllInterests(Key(interested));
  interests_->EndWrite();
}

std::unique_ptr<TffList> TffBaseServerEngine::GetInterested(const void* target) {
  interests_->BeginRead();
  auto list = interests_->GetInterested(Key(target));
  interests_->EndRead();
  return list;
}

TffResult TffBaseServerEngine::ProcessRequest(TffClientID, DWORD, DWORD, const void*, DWORD, TStream*) { return 0; }

TffResult TffBaseServerEngine::ProcessRequestNoReply(TffClientID, DWORD, DWORD, const void*, DWORD) { return 0; }

void TffBaseServerEngine::LogBlock(const std::vector<std::string>& lines) {
  if (GetEventLogEnabled() && eventLog_) eventLog_->WriteStrings(lines);
}

void TffBaseServerEngine::LogFormat(const std::string& fmt, const TffArgs& args) { LogStringFmt(fmt, args); }

// ---- Operations an engine may leave unserved ----------------------------------

TffResult TffBaseServerEngine::TransactionStartWith(TffDatabaseID /*databaseID*/, bool /*failSafe*/, const std::vector<TffCursorID>& /*cursors*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableAddIndex(TffDatabaseID /*databaseID*/, TffCursorID /*cursorID*/, const TffName& /*tableName*/, const TffIndexDescriptor& /*index*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableBuild(TffDatabaseID /*databaseID*/, bool /*overwrite*/, const TffName& /*tableName*/, bool /*forServer*/, const TffDataDictionary& /*dict*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableDelete(TffDatabaseID /*databaseID*/, const TffName& /*tableName*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableDropIndex(TffDatabaseID /*databaseID*/, TffCursorID /*cursorID*/, const TffName& /*tableName*/, const TffName& /*indexName*/, Integer /*indexID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableEmpty(TffDatabaseID /*databaseID*/, TffCursorID /*cursorID*/, const TffName& /*tableName*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableGetAutoInc(TffCursorID /*cursorID*/, TffWord32& /*value*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableGetRecCount(TffCursorID /*cursorID*/, Integer& /*count*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableGetRecCountAsync(TffCursorID /*cursorID*/, TffRebuildID& /*rebuildID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableGetVersion(TffDatabaseID /*databaseID*/, const TffName& /*tableName*/, Integer& /*version*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableIsLocked(TffCursorID /*cursorID*/, TffLockType /*lockType*/, bool& /*isLocked*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableLockAcquire(TffCursorID /*cursorID*/, TffLockType /*lockType*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableLockRelease(TffCursorID /*cursorID*/, bool /*allLocks*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableReindex(TffDatabaseID /*databaseID*/, const TffName& /*tableName*/, const TffName& /*indexName*/, Integer /*indexID*/, TffRebuildID& /*rebuildID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableRename(TffDatabaseID /*databaseID*/, const TffName& /*oldName*/, const TffName& /*newName*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableRestructure(TffDatabaseID /*databaseID*/, const TffName& /*tableName*/, const TffDataDictionary& /*dict*/, TStrings* /*fieldMap*/, TffRebuildID& /*rebuildID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::TableSetAutoInc(TffCursorID /*cursorID*/, TffWord32 /*value*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorClone(TffCursorID /*cursorID*/, TffOpenMode /*openMode*/, TffCursorID& /*newCursorID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorCompareBookmarks(TffCursorID /*cursorID*/, const void* /*bookmark1*/, const void* /*bookmark2*/, Integer& /*compareResult*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorCopyRecords(TffCursorID /*srcCursorID*/, TffCursorID /*destCursorID*/, bool /*copyBLOBs*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorDeleteRecords(TffCursorID /*cursorID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorGetBookmark(TffCursorID /*cursorID*/, void* /*bookmark*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorGetBookmarkSize(TffCursorID /*cursorID*/, Integer& /*size*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorListBLOBFreeSpace(TffCursorID /*cursorID*/, bool /*inMemory*/, TStream& /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorOverrideFilter(TffCursorID /*cursorID*/, const void* /*expression*/, DWORD /*timeout*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorResetRange(TffCursorID /*cursorID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorRestoreFilter(TffCursorID /*cursorID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetFilter(TffCursorID /*cursorID*/, const void* /*expression*/, DWORD /*timeout*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetRange(TffCursorID /*cursorID*/, bool /*directKey*/, Integer /*startFieldCount*/, Integer /*startPartialLen*/, const void* /*startKey*/, bool /*startInclusive*/, Integer /*endFieldCount*/, Integer /*endPartialLen*/, const void* /*endKey*/, bool /*endInclusive*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetTimeout(TffCursorID /*cursorID*/, DWORD /*timeout*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetToBookmark(TffCursorID /*cursorID*/, const void* /*bookmark*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::CursorSetToCursor(TffCursorID /*destCursorID*/, TffCursorID /*srcCursorID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordDeleteBatch(TffCursorID /*cursorID*/, Integer /*count*/, Integer /*bookmarkSize*/, const uint8_t* /*bookmarks*/, std::vector<TffResult>& /*errors*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordExtractKey(TffCursorID /*cursorID*/, const uint8_t* /*data*/, uint8_t* /*key*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordGetBatch(TffCursorID /*cursorID*/, Integer /*wanted*/, Integer /*recordLength*/, uint8_t* /*data*/, Integer& /*count*/, TffResult& /*error*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordGetForKey(TffCursorID /*cursorID*/, bool /*directKey*/, Integer /*fieldCount*/, Integer /*partialLength*/, const void* /*keyData*/, uint8_t* /*data*/, bool /*firstCall*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordInsertBatch(TffCursorID /*cursorID*/, Integer /*count*/, Integer /*recordLength*/, const uint8_t* /*data*/, std::vector<TffResult>& /*errors*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordIsLocked(TffCursorID /*cursorID*/, TffLockType /*lockType*/, bool& /*isLocked*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::RecordRelLock(TffCursorID /*cursorID*/, bool /*allLocks*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::BLOBDelete(TffCursorID /*cursorID*/, const TffInt64& /*blobNr*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::BLOBListSegments(TffCursorID /*cursorID*/, const TffInt64& /*blobNr*/, TStream& /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::FileBLOBAdd(TffCursorID /*cursorID*/, const std::string& /*fileName*/, TffInt64& /*blobNr*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLAlloc(TffClientID /*clientID*/, TffDatabaseID /*databaseID*/, DWORD /*timeout*/, TffSqlStmtID& /*stmtID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLExec(TffSqlStmtID /*stmtID*/, TffOpenMode /*openMode*/, TffCursorID& /*cursorID*/, TStream* /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLExecDirect(TffClientID /*clientID*/, TffDatabaseID /*databaseID*/, const std::string& /*query*/, DWORD /*timeout*/, TffOpenMode /*openMode*/, TffCursorID& /*cursorID*/, TStream* /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLFree(TffSqlStmtID /*stmtID*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLPrepare(TffSqlStmtID /*stmtID*/, const std::string& /*query*/, TStream* /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::SQLSetParams(TffSqlStmtID /*stmtID*/, TStream* /*params*/, TStream* /*stream*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetServerDateTime(double& /*dateTime*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetServerGUID(std::array<Byte, 16>& /*guid*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetServerID(std::array<Byte, 16>& /*id*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetServerStatistics(std::vector<Byte>& /*stats*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetCmdHandlerStatistics(Integer /*cmdHandlerIdx*/, Integer& /*transportCount*/) {
  return ffrcNotImplemented;
}

TffResult TffBaseServerEngine::GetTransportStatistics(Integer /*cmdHandlerIdx*/, Integer /*transportIdx*/, std::vector<Byte>& /*stats*/) {
  return ffrcNotImplemented;
}
