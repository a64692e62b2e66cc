/*
 * Grants and queues table, record and content locks. Each locked thing is a TffLockContainer that
 * holds granted entries, one per owner, plus queues of waiting plain requests and conversions. A
 * request goes through AddPrim under the container's write lock; one that cannot be granted gets
 * an event, and the caller's Wait blocks on it, then settles the result under the same locks and
 * frees the event. Table containers sit in a hash keyed by table id and record containers in a
 * per-file hash; both give a removed container back to the shared pool, and each is locked before
 * the container it holds. Locks a transaction takes are listed in its TffTransContainer, under
 * transPortal_, so ReleaseTransactionLocks can drop them together.
 */
#include "db/storage/ffsrlock.h"

#include <algorithm>

#include "db/base/ffllthrd.h"
#include "platform/rtl/clock.h"

namespace {

// Whether a requested mode (row) fits a granted one (column), indexed by the numeric lock type 0
// to 6 in the order of the row labels. The table is not symmetric: Update requested over a granted
// Share passes (row 5, column 3), but Share requested over a granted Update does not (row 3,
// column 5).
constexpr bool kCompat[7][7] = {
    {1, 1, 1, 1, 1, 1, 1},  // None
    {1, 1, 1, 1, 1, 0, 0},  // Intent Shared
    {1, 1, 1, 0, 0, 0, 0},  // Intent Exclusive
    {1, 1, 0, 1, 0, 0, 0},  // Share
    {1, 1, 0, 0, 0, 0, 0},  // Shared Intent Exclusive
    {1, 0, 0, 1, 0, 0, 0},  // Update
    {1, 0, 0, 0, 0, 0, 0},  // Exclusive
};

constexpr TffLockType N = ffsltNone, IS = ffsltIntentS, IX = ffsltIntentX, S = ffsltShare, SIX = ffsltSIX,
                      U = ffsltUpdate, X = ffsltExclusive;
// The mode an owner ends up holding when it holds the row's mode and asks for the column's. For
// example, holding Intent Exclusive and asking Share gives Shared Intent Exclusive (row 2, column
// 3), and holding Update and asking Intent Exclusive gives Exclusive (row 5, column 2).
constexpr TffLockType kConvert[7][7] = {
    {N, IS, IX, S, SIX, U, X},
    {IS, IS, IX, S, SIX, U, X},
    {IX, IX, IX, SIX, SIX, X, X},
    {S, S, SIX, S, SIX, U, X},
    {SIX, SIX, SIX, SIX, SIX, SIX, X},
    {U, U, X, U, SIX, U, X},
    {X, X, X, X, X, X, X},
};

// Serializes only the lazy creation of a file's record-lock hash in RecordHash, so that two
// threads cannot each create one.
std::mutex recordHashMutex;

// Called by a hash table when it removes or clears an entry: the container is emptied under its
// own write lock, which drops granted entries and any queued or victim requests, then goes back to
// the shared pool for reuse.
void DisposeContainer(TffBaseHashTable*, void* value) {
  auto* c = static_cast<TffLockContainer*>(value);
  c->BeginWrite();
  c->Clear();
  c->EndWrite();
  ffLockContainerPool().Return(c);
}

// Callers pass only granted or rejected; any other status would read as rejected.
TffLockRequestStatus FromStatus(TffLockStatus s) {
  return s == fflsGranted ? fflrsGranted : fflrsRejected;
}

}  // namespace

std::string ffMapLockTypeToName(Byte lockType) {
  static const char* const names[7] = {"None", "Intent Shared", "Intent Exclusive", "Share",
                                       "Shared Intent Exclusive", "Update", "Exclusive"};
  // The top bit is masked off before the lookup; a type of 7 or more after masking names nothing
  // and gives an empty string.
  const Byte t = lockType & 0x7F;
  return t < 7 ? names[t] : "";
}

bool ffLockCompatible(TffLockType requested, TffLockType granted) {
  // An out-of-range type is never compatible.
  return requested < 7 && granted < 7 && kCompat[requested][granted];
}

TffLockType ffLockConvert(TffLockType held, TffLockType requested) {
  // An out-of-range type converts to Exclusive, the strongest mode.
  if (held > 6 || requested > 6) return ffsltExclusive;
  return kConvert[held][requested];
}

// ---- TffLockListItem ----------------------------------------------------------------

TffLockListItem::TffLockListItem(TffLockOwner owner, TffLockType mode, TffSrTransaction* trans)
    : Owner(owner), LockType(mode), Trans(trans) {}

// The list keeps and finds entries by owner, so IndexOf, Insert and Delete treat each owner as one
// entry.
Integer TffLockListItem::Compare(const void* key) const {
  return ffCmpI32(*static_cast<const TffLockOwner*>(key), Owner);
}

// ---- TffLockContainer -------------------------------------------------------------

TffLockContainer::~TffLockContainer() { Clear(); }

void TffLockContainer::Clear() {
  // Empty drops the granted entries; queued and victim requests are owned by unique_ptr and freed
  // as their containers are cleared.
  Empty();
  waitQueue_.clear();
  convQueue_.clear();
  victims_.clear();
}

TffLockListItem* TffLockContainer::Entry(TffLockOwner owner) const {
  const Integer i = IndexOf(&owner);
  return i < 0 ? nullptr : static_cast<TffLockListItem*>(GetItem(i));
}

// The numerically highest mode of any entry, taken as the strongest for compatibility checks; None
// when nothing is granted.
TffLockType TffLockContainer::GetMaxLockType() const {
  TffLockType m = ffsltNone;
  for (Integer i = 0; i < GetCount(); ++i) m = std::max(m, static_cast<TffLockListItem*>(GetItem(i))->LockType);
  return m;
}

// As GetMaxLockType, but skipping the given owner, so that an upgrade is judged only against the
// other holders.
TffLockType TffLockContainer::MaxOfOthers(TffLockOwner owner) const {
  TffLockType m = ffsltNone;
  for (Integer i = 0; i < GetCount(); ++i) {
    auto* e = static_cast<TffLockListItem*>(GetItem(i));
    if (e->Owner != owner) m = std::max(m, e->LockType);
  }
  return m;
}

TffLockStatus TffLockContainer::AddLock(TffLockType mode, bool noWait, TffLockOwner owner, TffSrTransaction* trans,
                                        TffEvent*& event) {
  return AddPrim(mode, noWait, owner, trans, nullptr, false, event);
}

TffLockStatus TffLockContainer::AddRecordLock(TffLockType mode, bool noWait, TffLockOwner owner,
                                              TffSrTransaction* trans, void* cursor, TffEvent*& event) {
  return AddPrim(mode, noWait, owner, trans, cursor, true, event);
}

// Must be called under the container's write lock. Returns granted, rejected, or a waiting status
// with `event` set; on waiting the caller owns the event and must hand it to TffLockManager::Wait,
// which frees it.
TffLockStatus TffLockContainer::AddPrim(TffLockType mode, bool noWait, TffLockOwner owner, TffSrTransaction* trans,
                                        void* cursor, bool isRecord, TffEvent*& event) {
  event = nullptr;
  TffLockListItem* held = Entry(owner);
  std::unique_ptr<TffLockListItem> req;
  bool grantNow = false;
  if (held == nullptr) {
    req = std::make_unique<TffLockListItem>(owner, mode, trans);
    req->Cursor = cursor;
  } else {
    // A record lock is bound to one cursor of its owner: another cursor of the same owner is
    // refused until RelaxRecordLock clears the binding.
    if (isRecord && held->Cursor != nullptr && held->Cursor != cursor) return fflsRejected;
    // Modes compare by numeric order: holding Share (3) and asking Intent Shared (1) takes another
    // reference (RefCount) instead of a conversion, and ReleaseLock drops references one at a
    // time.
    if (held->LockType >= mode) {
      if (isRecord && held->Cursor == nullptr) held->Cursor = cursor;
      ++held->RefCount;
      return fflsGranted;
    }
    // The conversion carries the combined mode from kConvert; a sole holder may always upgrade at
    // once.
    req = std::make_unique<TffLockListItem>(owner, ffLockConvert(held->LockType, mode), trans);
    req->Conversion = true;
    req->Cursor = held->Cursor;
    grantNow = GetCount() == 1;
  }
  // With nothing granted at all, a new request is granted whatever the queue holds.
  if (!grantNow && GetCount() == 0) grantNow = true;
  if (!grantNow) {
    // A conversion is judged against the other holders only: the owner's
    // own lock never blocks its upgrade.
    const TffLockType strongest = req->Conversion ? MaxOfOthers(owner) : GetMaxLockType();
    // A new request never passes queued waiters, even when it fits the holders, so plain requests
    // are served first come, first served.
    grantNow = waitQueue_.empty() && ffLockCompatible(mode, strongest);
  }
  if (grantNow) {
    // A granted conversion changes the held entry in place and the request is freed; the reference
    // count stays as it was.
    if (req->Conversion) {
      held->LockType = req->LockType;
    } else {
      req->Status = fflsGranted;
      req->GrantedAt = MonotonicMs();
      Insert(req.release());
    }
    return fflsGranted;
  }
  if (noWait) return fflsRejected;
  // The requested mode decides compatibility when the queue is served.
  req->Event = new TffEvent();
  event = req->Event;
  // A conversion keeps both the combined mode (LockType), installed when it is granted, and the
  // mode asked (Requested), which ProcessQueues checks against the other holders.
  if (req->Conversion) {
    req->Status = fflsWaitingConv;
    req->Requested = mode;
    convQueue_.push_back(std::move(req));
    return fflsWaitingConv;
  }
  req->Status = fflsWaiting;
  waitQueue_.push_back(std::move(req));
  return fflsWaiting;
}

// Called whenever an entry or waiter goes. Conversions are served first, in order, and the first
// that still conflicts stops all serving, plain waiters included; neither queue is served out of
// order. Events signaled here are freed by their waiters.
void TffLockContainer::ProcessQueues() {
  while (!convQueue_.empty()) {
    auto& head = convQueue_.front();
    const TffLockType requested = head->Requested;
    if (!ffLockCompatible(requested, MaxOfOthers(head->Owner))) return;
    // If the owner released its lock while waiting to convert, there is no entry to change and the
    // request is only dropped.
    if (TffLockListItem* held = Entry(head->Owner)) held->LockType = head->LockType;
    TffEvent* ev = head->Event;
    convQueue_.pop_front();
    if (ev) ev->SignalEvent();
  }
  while (!waitQueue_.empty()) {
    auto& head = waitQueue_.front();
    // A plain waiter must fit the strongest mode of every holder; once inserted, its event pointer
    // is cleared because the waiter frees the event.
    if (!ffLockCompatible(head->LockType, GetMaxLockType())) return;
    std::unique_ptr<TffLockListItem> item = std::move(head);
    waitQueue_.pop_front();
    item->Status = fflsGranted;
    item->GrantedAt = MonotonicMs();
    TffEvent* ev = item->Event;
    item->Event = nullptr;
    if (!Insert(item.get())) continue;  // cannot happen: one entry per owner
    item.release();
    if (ev) ev->SignalEvent();
  }
}

// Returns the references left: 0 once the entry is gone, or when there was none, after which the
// queues are served; otherwise one reference is dropped and the entry stays.
Integer TffLockContainer::ReleaseLock(TffLockOwner owner) {
  TffLockListItem* e = Entry(owner);
  if (e == nullptr) return 0;
  if (e->RefCount < 2) {
    Delete(&owner);
    ProcessQueues();
    return 0;
  }
  return --e->RefCount;
}

// Drops the owner's entry whatever its reference count.
void TffLockContainer::ReleaseAllLocks(TffLockOwner owner) {
  if (Entry(owner) == nullptr) return;
  Delete(&owner);
  ProcessQueues();
}

// Clears the cursor bound to the owner's record lock, so another cursor of that owner may take it
// in AddPrim.
void TffLockContainer::RelaxRecordLock(TffLockOwner owner) {
  if (TffLockListItem* e = Entry(owner)) e->Cursor = nullptr;
}

// True when a queued request for Exclusive, plain or as a conversion, comes from a transaction
// that already has an entry here.
bool TffLockContainer::DetectDeadlock() const {
  auto holds = [&](TffSrTransaction* t) {
    if (t == nullptr) return false;
    for (Integer i = 0; i < GetCount(); ++i) {
      if (static_cast<TffLockListItem*>(GetItem(i))->Trans == t) return true;
    }
    return false;
  };
  for (const auto& w : waitQueue_) {
    if (w->LockType == ffsltExclusive && holds(w->Trans)) return true;
  }
  for (const auto& w : convQueue_) {
    if (w->Requested == ffsltExclusive && holds(w->Trans)) return true;
  }
  return false;
}

// Called under the container's write lock. Rivals are queued requests for Exclusive from other
// transactions that hold an entry here. If any rival's trAge is at most that of `trans`, returns
// false and the caller gives way; otherwise every rival is rejected and moved to victims_, its
// waiter woken, and the queues served again. `trans` must not be null.
bool TffLockContainer::ResolveDeadlock(TffSrTransaction* trans) {
  auto holds = [&](TffSrTransaction* t) {
    for (Integer i = 0; i < GetCount(); ++i) {
      if (static_cast<TffLockListItem*>(GetItem(i))->Trans == t) return true;
    }
    return false;
  };
  auto isRival = [&](const TffLockListItem& w) {
    const TffLockType wants = w.Conversion ? w.Requested : w.LockType;
    return wants == ffsltExclusive && w.Trans != nullptr && w.Trans != trans && holds(w.Trans);
  };
  for (auto* q : {&waitQueue_, &convQueue_}) {
    for (const auto& w : *q) {
      if (isRival(*w) && w->Trans->trAge <= trans->trAge) return false;
    }
  }
  bool moved = false;
  for (auto* q : {&waitQueue_, &convQueue_}) {
    for (auto it = q->begin(); it != q->end();) {
      if (!isRival(**it)) {
        ++it;
        continue;
      }
      (*it)->Status = fflsRejected;
      TffEvent* ev = (*it)->Event;
      victims_.push_back(std::move(*it));
      it = q->erase(it);
      moved = true;
      // Its waiter frees the event only after finding the request here,
      // under this container's lock.
      if (ev) ev->SignalEvent();
    }
  }
  if (moved) ProcessQueues();
  return true;
}

// Erasing the victim frees the request; Wait then reports a deadlock.
bool TffLockContainer::TakeVictim(TffLockOwner owner, TffEvent* event) {
  for (auto it = victims_.begin(); it != victims_.end(); ++it) {
    if ((*it)->Owner == owner && (*it)->Event == event) {
      victims_.erase(it);
      return true;
    }
  }
  return false;
}

// Removes a request whose wait failed, then serves the queues, since the removed one may have held
// up those behind it. False means the request is no longer queued: it was granted, or taken as a
// victim.
bool TffLockContainer::RemoveWaiter(TffLockOwner owner, TffEvent* event) {
  for (auto* q : {&waitQueue_, &convQueue_}) {
    for (auto it = q->begin(); it != q->end(); ++it) {
      if ((*it)->Owner == owner && (*it)->Event == event) {
        q->erase(it);
        ProcessQueues();
        return true;
      }
    }
  }
  return false;
}

// ---- Pool --------------------------------------------------------------------------

TffLockContainerPool::TffLockContainerPool(Integer initialCount, Integer retainCount) : retain_(retainCount) {
  // Containers made up front; retainCount bounds how many Flush keeps.
  for (Integer i = 0; i < initialCount; ++i) items_.push_back(new TffLockContainer());
}

TffLockContainerPool::~TffLockContainerPool() {
  for (auto* c : items_) delete c;
}

// An empty pool makes a new container rather than fail; Return always keeps a container, and only
// Flush trims the pool back to retain_.
TffLockContainer* TffLockContainerPool::Take() {
  TffPadlockGuard g(padlock_);
  if (items_.empty()) return new TffLockContainer();
  TffLockContainer* c = items_.back();
  items_.pop_back();
  return c;
}

void TffLockContainerPool::Return(TffLockContainer* c) {
  TffPadlockGuard g(padlock_);
  items_.push_back(c);
}

void TffLockContainerPool::Flush() {
  TffPadlockGuard g(padlock_);
  while (Integer(items_.size()) > retain_) {
    delete items_.back();
    items_.pop_back();
  }
}

Integer TffLockContainerPool::Count() {
  TffPadlockGuard g(padlock_);
  return Integer(items_.size());
}

TffLockContainerPool& ffLockContainerPool() {
  // Never destroyed: an engine that outlives it (one held in a static, or a
  // rebuild thread still closing its table while the process exits) gives
  // its containers back to it.
  static TffLockContainerPool* pool = new TffLockContainerPool(250, 1000);
  return *pool;
}

// ---- TffTransContainer ----------------------------------------------------------------

TffTransContainer::TffTransContainer(TffLockManager* mgr, TffSrTransaction* trans) : mgr_(mgr), trans_(trans) {
  // The transaction points back at its container, which TransContainer hands out.
  trans_->trLockContainer = this;
}

TffTransContainer::~TffTransContainer() {
  // Clears the back pointer only while it still names this container.
  if (trans_ && trans_->trLockContainer == this) trans_->trLockContainer = nullptr;
}

// Linear search of the content locks this transaction was granted; None when the container is not
// listed.
TffLockType TffTransContainer::GetContentLockType(TffLockContainer* container) {
  for (const auto& e : content_) {
    if (e.container == container) return e.mode;
  }
  return ffsltNone;
}

TffLockType TffTransContainer::GetContentLockTypeAt(Integer i) const {
  return i >= 0 && i < Integer(content_.size()) ? content_[size_t(i)].mode : ffsltNone;
}

void* TffTransContainer::GetContentTable(Integer i) const {
  return i >= 0 && i < Integer(content_.size()) ? content_[size_t(i)].table : nullptr;
}

// ---- TffLockManager ----------------------------------------------------------------

TffLockManager::TffLockManager() {
  // Removing or clearing a table's container returns it to the pool through DisposeContainer.
  tableLocks_.OnDisposeData = DisposeContainer;
}

TffLockManager::~TffLockManager() {
  tableLocks_.BeginWrite();
  tableLocks_.Clear();
  tableLocks_.EndWrite();
  for (auto* tc : transContainers_) delete tc;
}

TffLockOwner TffLockManager::TransOwner(TffSrTransaction* trans) {
  return static_cast<TffLockOwner>(trans->TransactionID());
}

// Blocks until the event is signaled or `wait` ms pass, then settles the request under the outer
// hash lock (lockOuter) and then the container, the order acquisition uses. Frees the event on
// every path, and rethrows any exception not of the library's type once that is done.
TffLockRequestStatus TffLockManager::Wait(TffLockContainer* c, TffLockOwner owner, TffEvent* event, Int64 wait,
                                          const std::function<void()>& lockOuter,
                                          const std::function<void()>& unlockOuter) {
  TffLockRequestStatus result = fflrsGranted;
  std::exception_ptr other;
  // A wait of 0 or less becomes 0 ms; a longer one is capped to a positive 32-bit value, so
  // 5,000,000,000 ms becomes 2,147,483,647.
  const DWORD ms = wait <= 0 ? 0 : DWORD(std::min<Int64>(wait, 0x7FFFFFFF));
  try {
    // A server thread that waits here lets its pool serve other requests
    // meanwhile: the lock may be held for as long as its holder likes.
    const TffBlockingWait blocking;
    event->WaitFor(ms);
  } catch (const EffException& e) {
    // A timeout from WaitFor maps to timeout; any other library error to rejected.
    result = e.ErrorCode() == ffe_TimeoutWaitingForReply ? fflrsTimeout : fflrsRejected;
  } catch (...) {
    result = fflrsRejected;
    other = std::current_exception();
  }
  // The queue is served under the container's write lock, which also orders
  // the signal before the event is freed below.
  lockOuter();
  c->BeginWrite();
  // A request taken as a victim by ResolveDeadlock reads as a deadlock, however the wait ended.
  if (c->TakeVictim(owner, event)) {
    result = fflrsDeadlock;
  } else if (result != fflrsGranted && !c->RemoveWaiter(owner, event)) {
    // Granted just as the wait ran out: the lock is held, so say so.
    if (!other) result = fflrsGranted;
  }
  c->EndWrite();
  unlockOuter();
  delete event;
  if (other) std::rethrow_exception(other);
  return result;
}

// A content container lives in no hash, so no outer lock is taken while waiting; no transaction is
// recorded and no deadlock check runs.
TffLockRequestStatus TffLockManager::AcquireContentLock(TffLockContainer* container, TffLockOwner owner,
                                                        TffLockType mode, Int64 wait) {
  TffEvent* ev = nullptr;
  container->BeginWrite();
  const TffLockStatus s = container->AddLock(mode, false, owner, nullptr, ev);
  container->EndWrite();
  if (s == fflsGranted || s == fflsRejected) return FromStatus(s);
  return Wait(container, owner, ev, wait, [] {}, [] {});
}

TffTransContainer* TffLockManager::TransContainer(TffSrTransaction* trans, bool create) {
  // Without `create`, returns the existing container or null. Callers that create one hold
  // transPortal_ for writing.
  if (trans->trLockContainer || !create) return trans->trLockContainer;
  auto* tc = new TffTransContainer(this, trans);
  transContainers_.push_back(tc);
  return tc;
}

TffLockRequestStatus TffLockManager::AcquireContentLockTrans(TffLockContainer* container, void* table,
                                                             TffLockType mode, Int64 wait, bool noWait,
                                                             TffSrTransaction* trans) {
  const TffLockOwner owner = TransOwner(trans);
  TffEvent* ev = nullptr;
  container->BeginWrite();
  // Two holders that both wait for Exclusive wait for each other: the
  // younger gives way. Judged under the same lock as the request is queued,
  // so that no two holders can both start waiting unseen by the other.
  const TffLockListItem* held = container->Entry(owner);
  // The check runs only for a holder that waits to upgrade to Exclusive while others hold the
  // container too; a new request or a sole holder cannot meet a rival upgrade.
  if (!noWait && mode == ffsltExclusive && held != nullptr && held->LockType < ffsltExclusive &&
      container->GetCount() > 1 && !container->ResolveDeadlock(trans)) {
    container->EndWrite();
    return fflrsDeadlock;
  }
  const TffLockStatus s = container->AddLock(mode, noWait, owner, trans, ev);
  container->EndWrite();
  TffLockRequestStatus r =
      (s == fflsGranted || s == fflsRejected) ? FromStatus(s) : Wait(container, owner, ev, wait, [] {}, [] {});
  // Once granted, the container is listed for the transaction with the mode asked, an existing
  // listing updated, so that ReleaseTransactionLocks can release it.
  if (r == fflrsGranted) {
    transPortal_.BeginWrite();
    TffTransContainer* tc = TransContainer(trans, true);
    bool found = false;
    for (auto& e : tc->content_) {
      if (e.container == container) {
        e.mode = mode;
        found = true;
      }
    }
    if (!found) tc->content_.push_back({container, table, mode});
    transPortal_.EndWrite();
  }
  return r;
}

TffLockRequestStatus TffLockManager::AcquireTableLock(DWORD tableID, TffLockType mode, TffLockOwner owner,
                                                      Int64 wait, bool noWait) {
  // The lookup, the creation and the container's write lock all happen under the hash's write
  // lock, so a release on another thread cannot remove the container and hand it to the pool
  // between lookup and request.
  tableLocks_.BeginWrite();
  auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID));
  if (c == nullptr) {
    c = ffLockContainerPool().Take();
    tableLocks_.Add(tableID, c);
  }
  c->BeginWrite();
  tableLocks_.EndWrite();
  TffEvent* ev = nullptr;
  const TffLockStatus s = c->AddLock(mode, noWait, owner, nullptr, ev);
  c->EndWrite();
  if (s == fflsGranted || s == fflsRejected) return FromStatus(s);
  // While the wait is settled, the table hash is locked before the container again, so a grant and
  // the removal of an idle container do not race.
  return Wait(c, owner, ev, wait, [this] { tableLocks_.BeginWrite(); }, [this] { tableLocks_.EndWrite(); });
}

// Made on first need under recordHashMutex; with `create` false, a file with no record locks yet
// gives null.
TffThreadHash64* TffLockManager::RecordHash(PffFileInfo fi, bool create) {
  std::lock_guard<std::mutex> g(recordHashMutex);
  if (fi->fiRecordLocks == nullptr && create) {
    fi->fiRecordLocks = new TffThreadHash64(2);
    fi->fiRecordLocks->OnDisposeData = DisposeContainer;
  }
  return fi->fiRecordLocks;
}

TffLockRequestStatus TffLockManager::AcquireRecordLock(const TffInt64& refNr, PffFileInfo fi, void* cursor,
                                                       TffLockOwner owner, TffSrTransaction* trans, Int64 wait,
                                                       bool noWait, TffLockType mode) {
  TffThreadHash64* h = RecordHash(fi, true);
  h->BeginWrite();
  auto* c = static_cast<TffLockContainer*>(h->Get(refNr));
  if (c == nullptr) {
    c = ffLockContainerPool().Take();
    h->Add(refNr, c);
  }
  c->BeginWrite();
  h->EndWrite();
  TffEvent* ev = nullptr;
  const TffLockStatus s = c->AddRecordLock(mode, noWait, owner, trans, cursor, ev);
  // Read under the container's lock: a refused request may leave a container that nobody holds or
  // waits for.
  const bool idle = c->IsEmptyAndIdle();
  c->EndWrite();
  TffLockRequestStatus r;
  if (s == fflsGranted || s == fflsRejected) {
    r = FromStatus(s);
    if (idle) ReleaseEmptyRecordContainer(fi, refNr, c);
  } else {
    r = Wait(c, owner, ev, wait, [h] { h->BeginWrite(); }, [h] { h->EndWrite(); });
    // After a failed wait the container may be idle; ReleaseEmptyRecordContainer looks again under
    // the hash lock.
    if (r != fflrsGranted) ReleaseEmptyRecordContainer(fi, refNr, c);
  }
  if (r == fflrsGranted && trans != nullptr) {
    transPortal_.BeginWrite();
    TffTransContainer* tc = TransContainer(trans, true);
    // Each granted record lock is kept per file as refNr to owner, the owner stored in the
    // pointer-sized value, so that ReleaseTransactionLocks knows which owner to release.
    auto& hash = tc->records_[fi];
    if (!hash) hash = std::make_unique<TffHash64>(3);
    hash->Add(refNr, reinterpret_cast<void*>(intptr_t(owner)));
    transPortal_.EndWrite();
  }
  return r;
}

// Between the caller dropping the container's lock and this call, another thread may have taken or
// removed the container, so the mapping and idleness are both checked again under the hash's write
// lock.
void TffLockManager::ReleaseEmptyRecordContainer(PffFileInfo fi, const TffInt64& refNr, TffLockContainer* c) {
  TffThreadHash64* h = RecordHash(fi, false);
  if (h == nullptr) return;
  h->BeginWrite();
  if (h->Get(refNr) == c) {
    c->BeginRead();
    const bool idle = c->IsEmptyAndIdle();
    c->EndRead();
    if (idle) h->Remove(refNr);  // the container goes back to the pool
  }
  h->EndWrite();
}

void TffLockManager::ReleaseContentLock(TffLockContainer* container, TffLockOwner owner) {
  container->BeginWrite();
  container->ReleaseLock(owner);
  container->EndWrite();
}

void TffLockManager::ReleaseContentLockAll(TffLockContainer* container, TffLockOwner owner) {
  container->BeginWrite();
  container->ReleaseAllLocks(owner);
  container->EndWrite();
}

void TffLockManager::ReleaseContentLockTrans(TffLockContainer* container, TffSrTransaction* trans) {
  container->BeginWrite();
  const Integer left = container->ReleaseLock(TransOwner(trans));
  container->EndWrite();
  // The container leaves the transaction's content list only once no reference is held.
  if (left == 0 && trans->trLockContainer) {
    transPortal_.BeginWrite();
    auto& v = trans->trLockContainer->content_;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const auto& e) { return e.container == container; }), v.end());
    transPortal_.EndWrite();
  }
}

void TffLockManager::ReleaseTableLock(DWORD tableID, TffLockOwner owner) {
  tableLocks_.BeginWrite();
  if (auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID))) {
    c->BeginWrite();
    c->ReleaseLock(owner);
    const bool idle = c->IsEmptyAndIdle();
    c->EndWrite();
    // An idle container leaves the hash, which gives it back to the pool.
    if (idle) tableLocks_.Remove(tableID);
  }
  tableLocks_.EndWrite();
}

void TffLockManager::ReleaseTableLockAll(DWORD tableID, TffLockOwner owner) {
  tableLocks_.BeginWrite();
  if (auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID))) {
    c->BeginWrite();
    c->ReleaseAllLocks(owner);
    const bool idle = c->IsEmptyAndIdle();
    c->EndWrite();
    if (idle) tableLocks_.Remove(tableID);
  }
  tableLocks_.EndWrite();
}

void TffLockManager::ReleaseRecordLock(const TffInt64& refNr, PffFileInfo fi, TffLockOwner owner,
                                       TffSrTransaction* trans) {
  TffThreadHash64* h = RecordHash(fi, false);
  if (h == nullptr) return;
  // Starts nonzero so that, with no container for the record, the transaction's records are left
  // alone.
  Integer left = 1;
  h->BeginWrite();
  if (auto* c = static_cast<TffLockContainer*>(h->Get(refNr))) {
    c->BeginWrite();
    left = c->ReleaseLock(owner);
    const bool idle = c->IsEmptyAndIdle();
    c->EndWrite();
    if (idle) h->Remove(refNr);
  }
  h->EndWrite();
  if (left == 0 && trans && trans->trLockContainer) {
    transPortal_.BeginWrite();
    auto& recs = trans->trLockContainer->records_;
    auto it = recs.find(fi);
    if (it != recs.end()) {
      it->second->Remove(refNr);
      // A file with no record locks left is dropped from the transaction's map.
      if (it->second->Count() == 0) recs.erase(it);
    }
    transPortal_.EndWrite();
  }
}

void TffLockManager::RelaxRecordLock(const TffInt64& refNr, PffFileInfo fi, TffLockOwner owner) {
  TffThreadHash64* h = RecordHash(fi, false);
  if (h == nullptr) return;
  // A read lock on the hash is enough: no container is added or removed, and the entry inside
  // changes under the container's write lock.
  h->BeginRead();
  if (auto* c = static_cast<TffLockContainer*>(h->Get(refNr))) {
    c->BeginWrite();
    c->RelaxRecordLock(owner);
    c->EndWrite();
  }
  h->EndRead();
}

// Releases every record lock the transaction recorded, removing containers left with nothing
// granted and idle. With keepContent the content locks and the transaction's container stay;
// otherwise the content locks go too, and the container is unregistered and deleted, which clears
// the transaction's pointer to it.
void TffLockManager::ReleaseTransactionLocks(TffSrTransaction* trans, bool keepContent) {
  transPortal_.BeginWrite();
  TffTransContainer* tc = trans->trLockContainer;
  transPortal_.EndWrite();
  if (tc == nullptr) return;
  for (auto& [fi, hash] : tc->records_) {
    TffThreadHash64* h = RecordHash(fi, false);
    if (h == nullptr) continue;
    h->BeginWrite();
    std::vector<std::pair<TffInt64, TffLockOwner>> refs;
    hash->Iterate([&](const TffInt64& k, void* v) { refs.emplace_back(k, TffLockOwner(intptr_t(v))); });
    for (const auto& [ref, owner] : refs) {
      if (auto* c = static_cast<TffLockContainer*>(h->Get(ref))) {
        c->BeginWrite();
        c->ReleaseAllLocks(owner);
        const bool noneGranted = c->GetCount() == 0;
        const bool idle = c->IsEmptyAndIdle();
        c->EndWrite();
        if (noneGranted && idle) h->Remove(ref);
      }
    }
    h->EndWrite();
  }
  tc->records_.clear();
  if (!keepContent) {
    const TffLockOwner owner = TransOwner(trans);
    for (const auto& e : tc->content_) ReleaseContentLockAll(e.container, owner);
    tc->content_.clear();
    transPortal_.BeginWrite();
    transContainers_.erase(std::remove(transContainers_.begin(), transContainers_.end(), tc), transContainers_.end());
    transPortal_.EndWrite();
    delete tc;
  }
}

bool TffLockManager::IsRecordLocked(const TffInt64& refNr, PffFileInfo fi) {
  TffThreadHash64* h = RecordHash(fi, false);
  if (h == nullptr) return false;
  h->BeginRead();
  bool locked = false;
  if (auto* c = static_cast<TffLockContainer*>(h->Get(refNr))) {
    c->BeginRead();
    // Only granted entries count: a record with waiters alone reads as unlocked.
    locked = c->GetCount() > 0;
    c->EndRead();
  }
  h->EndRead();
  return locked;
}

bool TffLockManager::HasContentLock(TffLockContainer* container, TffLockOwner owner) {
  container->BeginRead();
  const bool r = container->Entry(owner) != nullptr;
  container->EndRead();
  return r;
}

bool TffLockManager::HasContentLockTrans(TffLockContainer* container, TffSrTransaction* trans) {
  return HasContentLock(container, TransOwner(trans));
}

bool TffLockManager::HasTableLock(DWORD tableID, TffLockOwner owner, TffLockType mode) {
  tableLocks_.BeginRead();
  bool r = false;
  if (auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID))) {
    c->BeginRead();
    TffLockListItem* e = c->Entry(owner);
    // Exact match only: an owner holding Exclusive, asked about Share, gives false.
    r = e != nullptr && e->LockType == mode;
    c->EndRead();
  }
  tableLocks_.EndRead();
  return r;
}

TffLockType TffLockManager::GetTableLockType(DWORD tableID) {
  tableLocks_.BeginRead();
  TffLockType r = ffsltNone;
  if (auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID))) {
    c->BeginRead();
    // The strongest mode by numeric order; None when the table has no container.
    r = c->GetMaxLockType();
    c->EndRead();
  }
  tableLocks_.EndRead();
  return r;
}

std::vector<TffLockHolder> TffLockManager::Holders(TffLockContainer* container, TffLockOwner except) {
  std::vector<TffLockHolder> out;
  const Int64 now = MonotonicMs();
  container->BeginRead();
  // Under the container's lock: a transaction gives its entries back here
  // before it is freed, so the one an entry names is alive.
  for (Integer i = 0; i < container->GetCount(); ++i) {
    const auto* e = static_cast<const TffLockListItem*>(container->GetItem(i));
    if (e->Owner == except) continue;
    // Held time is now minus the grant time, never below zero; a converted entry keeps its first
    // grant time. The database is 0 for an entry with no transaction.
    out.push_back({e->Owner, e->Trans ? e->Trans->trDatabase : 0, e->LockType, std::max<Int64>(0, now - e->GrantedAt)});
  }
  container->EndRead();
  return out;
}

std::vector<TffLockHolder> TffLockManager::TableLockHolders(DWORD tableID, TffLockOwner except) {
  std::vector<TffLockHolder> out;
  tableLocks_.BeginRead();
  if (auto* c = static_cast<TffLockContainer*>(tableLocks_.Get(tableID))) out = Holders(c, except);
  tableLocks_.EndRead();
  return out;
}

std::vector<TffLockHolder> TffLockManager::RecordLockHolders(const TffInt64& refNr, PffFileInfo fi,
                                                             TffLockOwner except) {
  std::vector<TffLockHolder> out;
  TffThreadHash64* h = RecordHash(fi, false);
  if (h == nullptr) return out;
  h->BeginRead();
  if (auto* c = static_cast<TffLockContainer*>(h->Get(refNr))) out = Holders(c, except);
  h->EndRead();
  return out;
}

Integer TffLockManager::TableContainerCount() {
  tableLocks_.BeginRead();
  // Tables that have a container now; idle releases remove theirs.
  const Integer n = tableLocks_.Count();
  tableLocks_.EndRead();
  return n;
}
