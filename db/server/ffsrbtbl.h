// The engine's in-memory object for one open table: its files (data file
// first, then the files the dictionary lists), its dictionary, the BLOB
// engine that fits the BLOB file, the cursors open on it, its content locks
// and the portal that serialises content access. One table object is shared
// by every cursor that opens the same table in the same folder.
//
// Index maintenance and record changes are left to the descendants (the
// multi-file table and the one-file simple table); this class builds, opens,
// empties and closes the files, maps locks onto the folder's lock manager
// and reads records in physical order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrlock.h"
#include "db/storage/fftbblob.h"
#include "db/storage/fftbdict.h"
#include "db/storage/fftbindx.h"

class TffServerEngine;
class TffSrBaseTable;

// Error codes of the server table raised by tables.
inline constexpr Integer fferrDeadlock = 186;
inline constexpr Integer fferrLockTimeoutFile = 187;
inline constexpr Integer fferrLockRejected = 188;
inline constexpr Integer fferrLockTimeout = 189;
inline constexpr Integer fferrGeneralTimeout = 190;
inline constexpr Integer fferrIndexNotSupported = 192;
inline constexpr Integer fferrRangeNotSupported = 194;
inline constexpr Integer fferrNoKeyProcs = 171;

// A lock request that timed out, whose holders the engine has named and
// logged already (TffSrBaseTable::RaiseLockTimeout): converted into its
// code as any other, not logged a second time.
class EffLockHeld : public EffServerException {
 public:
  using EffServerException::EffServerException;
};

// Result codes answered by table operations.
inline constexpr Integer ffrcBOF = 8705;
inline constexpr Integer ffrcEOF = 8706;
inline constexpr Integer ffrcRecDeleted = 8708;
inline constexpr Integer ffrcNoCurrRec = 8709;
inline constexpr Integer ffrcKeyViol = 9729;
inline constexpr Integer ffrcRequiredField = 9732;
inline constexpr Integer ffrcInvalidFieldType = 10000;
inline constexpr Integer ffrcInvalidIndexCreate = 10054;
inline constexpr Integer ffrcInternalCommit = 15520;

// What a table needs of a cursor open on it: the cursor layer implements it.
class TffSrTableCursorLink {
 public:
  virtual ~TffSrTableCursorLink() = default;
  // The database the cursor belongs to (its identity only).
  virtual intptr_t LinkDatabase() const = 0;
  // kind 1: the record was deleted; 2: its key in `index` changed.
  virtual void NoteRecordChange(Integer kind, const TffInt64& refNr, Integer index) = 0;
  // Forgets the key path; the cursor takes its own padlock.
  virtual void ResetKeyPath() = 0;
};

// The cursors open on one table. Walks hold the read lock, changes the
// write lock.
class TffSrTableCursors {
 public:
  void Add(TffSrTableCursorLink* c);
  void Remove(TffSrTableCursorLink* c);
  Integer Count();
  // Calls `each` for every cursor under the read lock.
  template <typename F>
  void ForEach(F&& each) {
    portal_.BeginRead();
    try {
      for (TffSrTableCursorLink* c : cursors_) each(c);
    } catch (...) {
      portal_.EndRead();
      throw;
    }
    portal_.EndRead();
  }

 private:
  TffReadWritePortal portal_;
  std::vector<TffSrTableCursorLink*> cursors_;  // not owned; each appears once
};

// Attribute set of a table's files (per file record).
inline constexpr Byte ffcTableAttrTemporary = fffaTemporary;
inline constexpr Byte ffcTableAttrNoLocking = fffaBLOBChainSafe;

class TffSrBaseTable : public TffSelfListItem {
 public:
  // `engine` is only carried (may be null in tests); the folder and the
  // buffer manager outlive the table.
  TffSrBaseTable(TffServerEngine* engine, TffBufferManager* bufMgr, TffSrFolder* folder, std::string_view name);
  ~TffSrBaseTable() override;
  TffSrBaseTable(const TffSrBaseTable&) = delete;
  TffSrBaseTable& operator=(const TffSrBaseTable&) = delete;

  // ---- Properties ----
  const std::string& GetName() const { return name_; }
  TffSrTableCursors& GetCursorList() { return cursors_; }
  TffServerDataDict& GetDictionary() { return *dict_; }
  // Null when `n` is out of range.
  PffFileInfo GetFileInfo(Integer n) const;
  Integer GetFileCount() const { return Integer(files_.size()); }
  TffSrFolder* GetFolder() const { return folder_; }
  TffBufferManager* GetBufMgr() const { return bufMgr_; }
  TffServerEngine* GetEngine() const { return engine_; }
  Byte GetServerTableFlag() const { return serverTable_; }
  TffBaseBLOBEngine* GetBLOBEngine() const { return blobEngine_; }
  // The engine's use-encryption setting (the engine sets it).
  void SetUseEncryption(bool on) { useEncryption_ = on; }
  // The identity table locks are kept under.
  DWORD TableID() const { return tableID_; }
  // The context storage routines take for `trans`.
  TffTransInfo TransInfo(TffSrTransaction* trans) const { return TffTransInfo{trans, folder_->LockMgr()}; }

  // ---- Open intents ----
  Integer GetOpenIntents() const { return openIntents_.load(); }
  void RegisterOpenIntent() { ++openIntents_; }
  void DeregisterOpenIntent();

  // ---- Files ----
  // The table about to be built takes the place of the table whose data
  // file is `file` (a rebuild's copy swapped in later, or a table built
  // anew under the same name): the joint commits that file's header keeps
  // go on in the new data file's header (rule 23 of the commit protocol,
  // ffsrcommit.h). Nothing when `file` holds no table header. Called
  // before BuildTable.
  void CarryJointCommitsOf(const std::string& file);
  // Builds all files of a new table from `dict`.
  virtual void BuildTable(TffSrTransaction* trans, Byte serverFlag, TffBaseTempStorage* tempStore, Byte attributes,
                          const TffDataDictionary& dict) = 0;
  // Opens an existing table's files; on failure nothing stays open.
  virtual void OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes);
  // Closes and frees every file record; with `flush` the transaction's pages
  // of each file are written first.
  void CloseFiles(bool flush, TffSrTransaction* trans);
  // Writes each file's pages of the transaction and reopens the file.
  void FlushFiles(TffSrTransaction* trans);
  // Replaces the table by an empty one with the same dictionary. A
  // temporary table is rebuilt without closing and reopening its files.
  Integer EmptyFiles(TffSrTransaction* trans);
  // Removes every record, key and BLOB inside `trans`, so that the empty
  // commits or rolls back with the rest of the transaction.
  void EmptyRecords(TffSrTransaction* trans);
  void SetAttributes(Byte attributes);
  // Bits 0 to 7; larger bits do nothing.
  void SetAttributeBit(Integer bit);
  void SetExclOwner(intptr_t owner);

  // ---- Index-dependent operations (descendants) ----
  virtual void AddIndex(const TffIndexDescriptor& desc, TffSrTransaction* trans) = 0;
  virtual void DropIndex(TffSrTransaction* trans, Integer index) = 0;
  virtual Integer BuildKeyForRecord(Integer index, const Byte* record, Integer partialLen, Integer fieldCount,
                                    Byte* key) = 0;
  virtual Integer CompareKeysForCursor(const TffKeyIndexData& info, const Byte* key1, const Byte* key2) = 0;
  virtual void FillIndexInfo(Integer index, TffKeyIndexData& info) = 0;
  // False for tables that keep no index trees.
  virtual bool HasIndexes() const { return true; }
  virtual bool FindKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffSearchKeyAction action,
                       TffKeyPath& path, Byte* key) = 0;
  virtual Integer GetNextKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffKeyPath& path,
                             Byte* key) = 0;
  virtual Integer GetNextRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                                     TffInt64& refNr, Byte* record) = 0;
  virtual Integer GetPriorRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                                      TffInt64& refNr, Byte* record) = 0;
  // `owner` is the database the record lock is taken for; `cursor` the
  // cursor (both may be 0 / null when no lock is wanted).
  // The first fills the dictionary's default values into empty fields. A
  // record whose keys or lock cannot be added is taken out again.
  Integer InsertRecord(TffSrTransaction* trans, void* cursor, TffLockOwner owner, TffInt64& refNr,
                       TffLockType lockType, Byte* record) {
    return InsertPrim(trans, cursor, owner, refNr, lockType, record, true);
  }
  Integer InsertRecordNoDefault(TffSrTransaction* trans, void* cursor, TffLockOwner owner, TffInt64& refNr,
                                TffLockType lockType, Byte* record) {
    return InsertPrim(trans, cursor, owner, refNr, lockType, record, false);
  }
  // Adds the record's keys to the table's indexes; a non-zero answer (a key
  // violation) leaves no key of the record behind.
  virtual Integer InsertAllKeys(TffSrTransaction* trans, const Byte* record, const TffInt64& refNr) = 0;
  virtual Integer PutRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                            Integer cursorIndex, bool& keyChanged, const Byte* newRecord, const TffInt64& refNr) = 0;
  virtual Integer DeleteRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner,
                               bool& treeChanged, bool lockHeld, const TffInt64& refNr) = 0;

  // ---- Records in physical order ----
  // 0 after the last (before the first).
  TffInt64 GetNextRecordSeq(TffSrTransaction* trans, const TffInt64& refNr, Byte* record);
  TffInt64 GetPriorRecordSeq(TffSrTransaction* trans, const TffInt64& refNr, Byte* record);
  // Unless `noLock`, takes the record lock first; a failed read releases a
  // lock it took.
  void GetRecord(TffSrTransaction* trans, TffLockOwner owner, bool noWait, bool noLock, TffLockType lockType,
                 Byte* record, const TffInt64& refNr, void* cursor);
  void GetRecordLock(TffSrTransaction* trans, TffLockOwner owner, TffLockType lockType, const TffInt64& refNr,
                     void* cursor);
  // Reads without any lock; nothing when `record` is null.
  void ReadRecordNoLock(TffSrTransaction* trans, const TffInt64& refNr, Byte* record);
  void DeleteRecordBLOBs(TffSrTransaction* trans, const Byte* record);
  void AssignAutoIncValue(TffSrTransaction* trans, Byte* record);

  // ---- Cursors ----
  // Tells the other cursors of the caller's database about a deleted record
  // (kind 1) or a changed key (kind 2).
  void NotifyCursors(TffSrTableCursorLink* caller, Integer kind, Integer index, const TffInt64& refNr);
  // Resets the key path of every cursor of another database.
  void InvalidateKeyPaths(intptr_t database);

  // ---- Locks ----
  // Raises the time-out `code` (fferrLockTimeout: 10245; fferrLockTimeoutFile,
  // a record's: 10241) of a lock request on `resource` of this table, its
  // words naming the users of `holders` and no file; the engine logs the
  // wait (EffLockHeld).
  // `holdersNow` answers who holds that lock at a later time: the log
  // counts the wait until none of `holders` does (EndLockWaits).
  [[noreturn]] void RaiseLockTimeout(Integer code, TffLockType mode, const std::string& resource,
                                     const std::vector<TffLockHolder>& holders, TffLockOwner waiter,
                                     intptr_t waiterDatabase,
                                     std::function<std::vector<TffLockHolder>()> holdersNow);
  // The lock waits on this table that timed out and whose locks those who
  // held them then no longer hold (granted since, or let go by holders who
  // committed, rolled back or went) end their count in the log. Called
  // where a lock of the table is granted, where a cursor of it closes and
  // where any transaction ends (TffServerEngine::seEndLockWaitsLetGo); a
  // save by someone else ends no wait whose holder still holds. Cheap while
  // no wait is counted.
  void EndLockWaits();
  // A record lock for `owner` (ffAcquireRecordLock); a time-out names the
  // holders (10241), a refusal the record and table (10241).
  void AcquireRecordLock(TffTransInfo& ti, const TffInt64& refNr, TffLockOwner owner, void* cursor,
                         TffLockType lockType);
  // A write of `cursor` refused at once for the table lock another cursor
  // holds: its words name the holders' users, the engine logs it as a lock
  // wait; answers 10245.
  Integer RefuseLockedWrite(TffLockOwner cursor);
  void AcquireContentLock(TffLockOwner cursor, TffLockType mode);
  void AcquireContentLockTrans(TffSrTransaction* trans, TffLockType mode, bool noWait);
  // Returns 0, 187, 188 or 15520; never raises for a refused lock.
  Integer AcquireContentLockExcl(TffSrTransaction* trans);
  void AcquireTableLock(TffLockOwner cursor, TffLockType mode);
  bool HasContentLock(TffLockOwner cursor);
  // Whether `cursor` holds a content lock of exactly `mode` (true when mode
  // 0 is asked), as HasTableLock answers for table locks.
  bool HasContentLock(TffLockOwner cursor, TffLockType mode);
  bool HasContentLockTrans(TffSrTransaction* trans);
  // True when mode 0 is asked.
  bool HasTableLock(TffLockOwner cursor, TffLockType mode);
  // The strongest table lock granted on the table to anyone.
  TffLockType StrongestTableLock();
  bool HasRecordLocks() const;
  // False when cursors hold content locks on the table and `cursor` is not
  // the one holding it exclusively.
  bool CursorContentLockAllows(TffLockOwner cursor);
  bool IsRecordLocked(TffSrTransaction* trans, const TffInt64& refNr, TffLockType lockType);
  void RelaxRecordLock(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr, void* cursor);
  void RelContentLock(TffLockOwner cursor, bool all);
  void RelContentLockTrans(TffSrTransaction* trans);
  void RelTableLock(TffLockOwner cursor, bool all);
  void RelRecordLock(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr, void* cursor);
  void RemoveLocksForCursor(TffSrTransaction* trans, TffLockOwner owner, const TffInt64& refNr, void* cursor);

  // ---- Content access ----
  void BeginRead() { portal_.BeginRead(); }
  void EndRead() { portal_.EndRead(); }
  void BeginWrite() { portal_.BeginWrite(); }
  void EndWrite(intptr_t database);

  // ---- BLOB resources ----
  void CommitBLOBResources();
  void RollbackBLOBResources();
  void ListBLOBFreeSpace(TffSrTransaction* trans, bool inMemory, TStream& stream);

 protected:
  // Builds file `n` of a new table and its header block. File 0's record
  // exists already; others are made here.
  void BuildFiles(Integer n, TffSrTransaction* trans, TffBaseTempStorage* tempStore, Byte attributes, Byte pad,
                  std::string_view ext);
  void SetFileCount(Integer n);
  void SetFileInfo(Integer n, PffFileInfo fi);
  // Refuses (code ffcErrTableFilesDiffer) a table whose files, just opened,
  // hold different states, naming each file and the ones behind.
  void CheckFilesAgree();
  // Refuses (code ffcErrTablesOfCommitDiffer) a table, just opened, whose
  // last commit wrote other tables of the folder that hold an older state,
  // or the same LSN of another history, naming both tables and files.
  // So is one that a later commit, which wrote another table of the folder
  // too, wrote as well, as the folder's open found the tables
  // (TffSrTransactionMgr::LaterTablesOf). Nothing is checked while
  // journals of the folder wait to be recovered.
  void CheckTablesOfLastCommit();
  // Refuses (code ffcErrTableNotAsRecorded) a table that disagreed with its
  // folder's record when the folder was taken up, until it is accepted.
  void CheckAsRecorded();
  // The first `n` bytes of the data file `file`'s header, from the cache
  // (`cached`) when it holds it, else from the file; false when neither
  // gives a table header.
  bool ReadTableHeader(const std::string& file, Byte* head, size_t n, bool& cached);
  // The table's files that are open.
  std::vector<PffFileInfo> OpenFileList() const;
  // Makes file 0's record (folder + name + ".FF2").
  void MakeDataFileInfo(Byte attributes, Byte pad, TffBaseTempStorage* tempStore);
  Integer InsertPrim(TffSrTransaction* trans, void* cursor, TffLockOwner owner, TffInt64& refNr,
                     TffLockType lockType, Byte* record, bool defaults);
  bool EncryptWanted(const TffDataDictionary& d) const { return useEncryption_ && d.IsEncrypted(); }
  void SetBLOBEngine(TffBaseBLOBEngine* e) { blobEngine_ = e; }
  void SetServerTableFlag(Byte f) { serverTable_ = f; }
  // Replaces the dictionary by a copy of `d` with its helpers bound.
  void ReplaceDictionary(const TffDataDictionary& d);
  // Sets up the BLOB file's resource manager, the BLOB engine and the
  // largest segment size.
  void SetUpBLOBFile();
  // Raises 190 when fewer than 5 ms remain before the thread's deadline;
  // else the wait the lock manager may use (0 for no limit).
  static Int64 LockWait();
  std::string FolderFileBase() const;

 private:
  std::string name_;                  // at most 31 characters, no extension
  TffBaseBLOBEngine* blobEngine_ = nullptr;  // a singleton, not owned
  TffBufferManager* bufMgr_;
  TffSrTableCursors cursors_;
  std::unique_ptr<TffServerDataDict> dict_;  // never null
  TffServerEngine* engine_;
  // Index 0 the data file; a slot is null while files are built or opened.
  // Each open record is known to the buffer manager until CloseFiles.
  std::vector<PffFileInfo> files_;
  TffSrFolder* folder_;
  // What CarryJointCommitsOf found, given to the data file's record as it
  // is made (TffFileInfo::fiCarriedJointCommits).
  TffJointCommits carriedJoint_;
  Byte serverTable_ = 0;
  bool useEncryption_ = false;
  TffLockContainer transContentLocks_;
  TffLockContainer cursorContentLocks_;
  std::atomic<Integer> openIntents_{0};  // never below 0
  TffReadWritePortal portal_;
  DWORD tableID_;
  // A lock wait that timed out on `resource` in `subject` (where the log
  // counts it), until none of `heldBy` is among `holders()`.
  struct TimedOutWait {
    std::string subject;
    std::string resource;
    std::function<std::vector<TffLockHolder>()> holders;
    std::vector<TffLockOwner> heldBy;
  };
  // Records (or renews) a wait for `resource` that timed out, counted in
  // the log under `subject`.
  void NoteTimedOut(TimedOutWait wait);
  std::mutex timedOutMutex_;
  std::vector<TimedOutWait> timedOut_;  // one per subject and resource; under timedOutMutex_
  // Invariant: equals !timedOut_.empty(), set under timedOutMutex_; read
  // without it to keep a grant cheap while no wait is counted.
  std::atomic<bool> anyTimedOut_{false};
};
