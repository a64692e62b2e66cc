// The lock manager of a database folder: content locks on tables (for owners
// outside and inside transactions), table locks and record locks, granted by
// a fixed compatibility table, converted by a fixed conversion table, and
// queued first in, first out while they wait. Waits are bounded by the
// caller's time, and each is a TffBlockingWait, so a thread-pool worker
// waiting here leaves its pool room for other requests; the manager returns
// results and never raises for a refused or timed-out lock.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/base/ffhash.h"
#include "db/base/ffllbase.h"
#include "db/base/fflleng.h"  // TffLockType
#include "db/storage/ffsrbase.h"

// The mode's name; empty for 7 and above (the low 7 bits are used).
std::string ffMapLockTypeToName(Byte lockType);
// Whether `requested` can be granted while `granted` is the strongest mode held.
bool ffLockCompatible(TffLockType requested, TffLockType granted);
// The mode held after an owner holding `held` asks for `requested`.
TffLockType ffLockConvert(TffLockType held, TffLockType requested);

enum TffLockStatus : Byte { fflsRejected = 0, fflsGranted = 1, fflsWaiting = 2, fflsWaitingConv = 3 };
// fflrsDeadlock: a transaction's content lock that would close a deadlock,
// whose transaction is the younger one and so the victim.
enum TffLockRequestStatus : Integer { fflrsGranted = 0, fflrsTimeout = 1, fflrsRejected = 2, fflrsDeadlock = 3 };

using TffLockOwner = Integer;

// A holder of a lock, as a request that timed out names it.
struct TffLockHolder {
  TffLockOwner owner;
  // The database handle of the owner's transaction (trDatabase); 0 for an
  // owner that is no transaction (a cursor).
  intptr_t database;
  TffLockType mode;
  Int64 heldMs;  // since it was first granted
};

class TffLockListItem : public TffListItem {
 public:
  TffLockListItem(TffLockOwner owner, TffLockType mode, TffSrTransaction* trans);
  Integer Compare(const void* key) const override;
  const void* Key() const override { return &Owner; }

  bool Conversion = false;
  TffLockOwner Owner;
  void* Cursor = nullptr;
  TffLockType LockType;
  TffLockType Requested = ffsltNone;  // a conversion's requested mode
  TffEvent* Event = nullptr;
  // When the owner was first granted a lock here (MonotonicMs); 0 while it
  // waits. A conversion keeps it: the owner has held the resource since.
  Int64 GrantedAt = 0;
  Integer RefCount = 1;
  TffLockStatus Status = fflsRejected;
  TffSrTransaction* Trans;
};

// The locks on one resource: the granted entries (one per owner) and the
// queues of new and converting requests. Callers bracket use with the
// container's read or write lock.
class TffLockContainer : public TffThreadList {
 public:
  TffLockContainer() = default;
  ~TffLockContainer() override;

  // REQUIRES: write-locked. On waiting statuses `event` is the event to wait on.
  TffLockStatus AddLock(TffLockType mode, bool noWait, TffLockOwner owner, TffSrTransaction* trans,
                        TffEvent*& event);
  TffLockStatus AddRecordLock(TffLockType mode, bool noWait, TffLockOwner owner, TffSrTransaction* trans,
                              void* cursor, TffEvent*& event);
  // Counted release; returns the count left (0 when the entry went).
  Integer ReleaseLock(TffLockOwner owner);
  void ReleaseAllLocks(TffLockOwner owner);
  void RelaxRecordLock(TffLockOwner owner);
  TffLockType GetMaxLockType() const;
  bool DetectDeadlock() const;
  // REQUIRES: write-locked; `trans` holds a granted entry here and is about
  // to wait for Exclusive. Every waiting Exclusive request of another holder
  // would wait for `trans` as `trans` waits for it. False when one of them is
  // older: `trans` is the victim. Otherwise each of them (all younger) is
  // taken out of its queue as a victim and its waiter woken (TakeVictim).
  bool ResolveDeadlock(TffSrTransaction* trans);
  // True when the waiting request of `owner` on `event` was made a victim;
  // it is then gone.
  bool TakeVictim(TffLockOwner owner, TffEvent* event);
  // Takes a waiting request of `owner` out of its queue; false when it is no
  // longer queued (it was granted meanwhile).
  bool RemoveWaiter(TffLockOwner owner, TffEvent* event);
  bool IsEmptyAndIdle() const {
    return GetCount() == 0 && waitQueue_.empty() && convQueue_.empty() && victims_.empty();
  }
  TffLockListItem* Entry(TffLockOwner owner) const;
  void Clear();
  Integer WaitCount() const { return Integer(waitQueue_.size()); }
  Integer ConvertCount() const { return Integer(convQueue_.size()); }

 private:
  TffLockStatus AddPrim(TffLockType mode, bool noWait, TffLockOwner owner, TffSrTransaction* trans, void* cursor,
                        bool isRecord, TffEvent*& event);
  TffLockType MaxOfOthers(TffLockOwner owner) const;
  void ProcessQueues();

  std::deque<std::unique_ptr<TffLockListItem>> waitQueue_;
  std::deque<std::unique_ptr<TffLockListItem>> convQueue_;
  // Requests made deadlock victims whose waiters have not yet woken; each
  // waiter takes its own out.
  std::vector<std::unique_ptr<TffLockListItem>> victims_;
};

// Idle containers for reuse.
class TffLockContainerPool {
 public:
  TffLockContainerPool(Integer initialCount, Integer retainCount);
  ~TffLockContainerPool();
  TffLockContainer* Take();
  void Return(TffLockContainer* c);
  void Flush();
  Integer Count();

 private:
  std::vector<TffLockContainer*> items_;
  Integer retain_;
  TffPadlock padlock_;
};
TffLockContainerPool& ffLockContainerPool();

// What one transaction holds.
class TffTransContainer : public TffObject {
 public:
  TffTransContainer(TffLockManager* mgr, TffSrTransaction* trans);
  ~TffTransContainer() override;
  TffLockType GetContentLockType(TffLockContainer* container);
  Integer GetContentCount() const { return Integer(content_.size()); }
  TffLockType GetContentLockTypeAt(Integer i) const;
  void* GetContentTable(Integer i) const;
  TffSrTransaction* Transaction() const { return trans_; }

 private:
  friend class TffLockManager;
  struct ContentEntry {
    TffLockContainer* container;
    void* table;
    TffLockType mode;
  };
  std::vector<ContentEntry> content_;
  TffLockManager* mgr_;
  std::map<PffFileInfo, std::unique_ptr<TffHash64>> records_;
  TffSrTransaction* trans_;
};

class TffLockManager : public TffObject {
 public:
  TffLockManager();
  ~TffLockManager() override;
  TffLockManager(const TffLockManager&) = delete;
  TffLockManager& operator=(const TffLockManager&) = delete;

  TffLockRequestStatus AcquireContentLock(TffLockContainer* container, TffLockOwner owner, TffLockType mode,
                                          Int64 wait);
  TffLockRequestStatus AcquireContentLockTrans(TffLockContainer* container, void* table, TffLockType mode,
                                               Int64 wait, bool noWait, TffSrTransaction* trans);
  TffLockRequestStatus AcquireTableLock(DWORD tableID, TffLockType mode, TffLockOwner owner, Int64 wait,
                                        bool noWait);
  TffLockRequestStatus AcquireRecordLock(const TffInt64& refNr, PffFileInfo fi, void* cursor, TffLockOwner owner,
                                         TffSrTransaction* trans, Int64 wait, bool noWait,
                                         TffLockType mode = ffsltExclusive);
  void ReleaseContentLock(TffLockContainer* container, TffLockOwner owner);
  void ReleaseContentLockAll(TffLockContainer* container, TffLockOwner owner);
  void ReleaseContentLockTrans(TffLockContainer* container, TffSrTransaction* trans);
  void ReleaseTableLock(DWORD tableID, TffLockOwner owner);
  void ReleaseTableLockAll(DWORD tableID, TffLockOwner owner);
  void ReleaseRecordLock(const TffInt64& refNr, PffFileInfo fi, TffLockOwner owner, TffSrTransaction* trans);
  void RelaxRecordLock(const TffInt64& refNr, PffFileInfo fi, TffLockOwner owner);
  void ReleaseTransactionLocks(TffSrTransaction* trans, bool keepContent);
  bool IsRecordLocked(const TffInt64& refNr, PffFileInfo fi);
  bool HasContentLock(TffLockContainer* container, TffLockOwner owner);
  bool HasContentLockTrans(TffLockContainer* container, TffSrTransaction* trans);
  bool HasTableLock(DWORD tableID, TffLockOwner owner, TffLockType mode);
  TffLockType GetTableLockType(DWORD tableID);
  // The owners other than `except` holding a lock of `container` (of table
  // `tableID`), as they stand now. Nothing stays locked.
  std::vector<TffLockHolder> Holders(TffLockContainer* container, TffLockOwner except);
  std::vector<TffLockHolder> TableLockHolders(DWORD tableID, TffLockOwner except);
  std::vector<TffLockHolder> RecordLockHolders(const TffInt64& refNr, PffFileInfo fi, TffLockOwner except);
  Integer TableContainerCount();

  // The owner identity a transaction's content locks are kept under.
  static TffLockOwner TransOwner(TffSrTransaction* trans);

 private:
  TffLockRequestStatus Wait(TffLockContainer* c, TffLockOwner owner, TffEvent* event, Int64 wait,
                            const std::function<void()>& lockOuter, const std::function<void()>& unlockOuter);
  TffTransContainer* TransContainer(TffSrTransaction* trans, bool create);
  void ReleaseEmptyRecordContainer(PffFileInfo fi, const TffInt64& refNr, TffLockContainer* c);
  static TffThreadHash64* RecordHash(PffFileInfo fi, bool create);

  TffThreadHash tableLocks_{0};
  TffReadWritePortal transPortal_;
  std::vector<TffTransContainer*> transContainers_;
};
