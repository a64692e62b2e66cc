// The engine's server object for one open cursor on a table: it opens or
// builds the table (sharing an open table object through the engine's table
// list), takes the table lock its share and open modes call for, brackets
// every access to the table's content, reads, locks and deletes the current
// record, runs BLOB operations and holds the filter. Positioning, keys,
// ranges, bookmarks, insert and modify belong to the index cursor.
//
// Identities: the cursor's handle owns its table and content locks; the
// database's handle owns its record locks; CursorKey() names the cursor to
// the record-lock routines and as the files' exclusive owner.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/server/ffsrdb.h"
#include "db/server/ffsrobj.h"
#include "db/server/ffsrtbl.h"
#include "db/storage/ffsrfltr.h"

class TffServerEngine;

// Result codes of cursors.
inline constexpr TffResult ffrcNotFound = 8710;
inline constexpr TffResult ffrcFileLocked = 10245;
inline constexpr TffResult ffrcTableReadOnly = 10763;
inline constexpr TffResult ffrcBLOBModified = 13058;
inline constexpr TffResult ffrcBookmarksDiffer = 10021;
inline constexpr TffResult ffrcDifferentTables = 10020;
// Raised by cursors (server table).
inline constexpr Integer fferrNoSuchTable = 149;
inline constexpr Integer fferrUnknownIndex = 150;
inline constexpr Integer fferrCursorReadOnly = 163;
inline constexpr Integer fferrTableExists = 175;
inline constexpr Integer fferrBadTableName = 193;
inline constexpr Integer fferrTableOpen = 195;

// Extender actions of table and transaction operations (before, and the
// follow-up sent to the extenders before one that refused).
inline constexpr Byte ffeaBeforeTabRename = 12, ffeaTabRenameFail = 13;
inline constexpr Byte ffeaBeforeTabDelete = 14, ffeaTabDeleteFail = 15;
inline constexpr Byte ffeaBeforeTabBuild = 16, ffeaTabBuildFail = 17;
inline constexpr Byte ffeaBeforeTabRestructure = 18, ffeaTabRestructureFail = 19;
inline constexpr Byte ffeaBeforeTabPack = 20, ffeaTabPackFail = 21;
inline constexpr Byte ffeaBeforeRebuildIndex = 24, ffeaRebuildIndexFail = 25;
inline constexpr Byte ffeaAfterStartTrans = 38, ffeaBeforeCommit = 39, ffeaAfterCommit = 40, ffeaCommitFail = 41;
inline constexpr Byte ffeaBeforeRollback = 42, ffeaAfterRollback = 43;

// What a bulk copy does with the source's BLOBs: the target's BLOB field is
// left null, gets a copy of the BLOB, or gets a link to the source's BLOB.
enum TffBLOBCopyMode : Byte { ffbcmNoCopy = 0, ffbcmCreateNew = 1, ffbcmCreateLink = 2 };

class TffSrBaseCursor;
// Asked for each source record of a bulk copy; false leaves it out.
using TffSrCopyRecordsProc = std::function<bool(TffSrBaseCursor& source, const Byte* record)>;

// Position states.
enum TffCursorState : Byte { csUnknown = 0, csBOF = 1, csEOF = 2, csCrack = 3, csOnRecord = 4 };
// Kinds of content access.
enum TffContentAccess : Integer { caPortalWrite = 0, caRead = 1, caWrite = 2 };

class TffSrBaseCursor : public TffServerObject, public TffSrTableCursorLink {
 public:
  TffSrBaseCursor(TffServerEngine& engine, std::shared_ptr<TffSrDatabase> db, DWORD timeout);
  ~TffSrBaseCursor() override;

  // ---- Opening and building
  // Opens the cursor on an existing table (index by name when given).
  void Open(std::string_view tableName, std::string_view indexName, Byte attributes, bool exclContent,
            Byte serverTable, TffShareMode shareMode, TffOpenMode openMode, Integer index);
  // Builds a new table from `dict` and opens the cursor on it. `replaces`
  // names the table whose files the new one's take the place of later (a
  // rebuild's copy), whose joint commits its data file header keeps
  // (TffSrBaseTable::CarryJointCommitsOf), as it keeps those of a table it
  // overwrites.
  void Build(std::string_view tableName, const TffDataDictionary& dict, Byte attributes, bool overwrite,
             Byte serverTable, TffShareMode shareMode, TffOpenMode openMode, std::string_view replaces = {});

  // ---- Properties
  TffSrBaseTable& Table() const { return *table_; }
  TffSrDatabase& Database() const { return *db_; }
  const std::shared_ptr<TffSrDatabase>& DatabasePtr() const { return db_; }
  TffServerDataDict& Dictionary() const { return table_->GetDictionary(); }
  Integer IndexID() const { return indexID_; }
  bool Writable() const { return writable_; }
  bool IsExclusive() const { return exclusive_; }
  void SetCloseTable(bool on) { closeTable_ = on; }
  void* CursorKey() { return static_cast<TffSrTableCursorLink*>(this); }
  TffLockOwner CursorOwner() const { return TffLockOwner(Handle()); }
  TffLockOwner DatabaseOwner() const { return TffLockOwner(db_->Handle()); }
  Byte State() const { return pos_.state; }
  bool RecordGone() const { return pos_.recordGone; }
  const TffInt64& CurrentRef() const { return pos_.ref; }

  // ---- Table link
  intptr_t LinkDatabase() const override { return intptr_t(db_.get()); }
  void NoteRecordChange(Integer kind, const TffInt64& refNr, Integer index) override;
  void ResetKeyPath() override;

  // ---- Server object
  bool CanClose(bool mark) override;
  bool ShouldClose() override;

  // ---- Content access
  void AcquireContentLock(TffContentAccess kind);
  void ReleaseContentLock(TffContentAccess kind);
  TffResult AcquireContentLockExcl();
  // 10253 not the exclusive owner; 0 writable; else 0 for a temporary
  // table, 10763 for others.
  TffResult CheckExclusiveWrite();
  // 10763, 10245, 8709, then 0 with a transaction or 10257 without.
  TffResult EnsureWritable(bool checkRecord, bool noWait);

  // ---- Records
  TffResult GetRecord(Byte* buffer, TffLockType lockType);
  TffResult DeleteRecord(Byte* buffer);
  bool IsRecordLocked(TffLockType lockType);
  void RelRecordLock(bool all);
  TffResult Empty();
  DWORD ReadAutoIncValue();
  void SetAutoIncValue(DWORD value);

  // ---- Index-dependent slots
  virtual void SetToBegin() = 0;
  virtual void SetToEnd() = 0;
  virtual TffResult GetNextRecord(Byte* buffer, TffLockType lockType) = 0;
  virtual TffResult GetPriorRecord(Byte* buffer, TffLockType lockType) = 0;
  virtual TffResult InsertRecord(Byte* record, TffLockType lockType) = 0;
  // An insert that keeps the new record locked Exclusive for the database
  // (inside a transaction, until it ends).
  TffResult InsertRecordExclusive(Byte* record) { return InsertRecord(record, ffsltExclusive); }
  virtual TffResult ModifyRecord(const Byte* record, bool relLock) = 0;
  virtual TffResult GetRecordCount(Integer& count) = 0;
  // After a delete under the cursor.
  virtual void RepositionOnKey() = 0;

  // ---- BLOBs
  TffResult BLOBAdd(TffInt64& blobNr);
  TffResult FileBLOBAdd(std::string_view fileName, TffInt64& blobNr);
  TffResult BLOBDelete(const TffInt64& blobNr);
  TffResult BLOBFree(const TffInt64& blobNr);
  TffResult BLOBGetLength(const TffInt64& blobNr, DWORD& length);
  TffResult BLOBRead(const TffInt64& blobNr, DWORD offset, DWORD count, void* buffer, DWORD& bytesRead);
  TffResult BLOBTruncate(const TffInt64& blobNr, DWORD length);
  TffResult BLOBWrite(const TffInt64& blobNr, DWORD offset, DWORD count, const void* buffer);
  TffResult BLOBListSegments(const TffInt64& blobNr, TStream& stream);
  // A copy of a BLOB of `source` here, in chunks of at most 1 MB.
  TffResult CopyBLOB(TffSrBaseCursor& source, const TffInt64& srcNr, TffInt64& newNr);

  // ---- BLOB links to other tables of the same database
  // A BLOB here that reads as BLOB `linkedNr` of table `tableName`.
  TffResult BLOBLinkAdd(std::string_view tableName, const TffInt64& linkedNr, TffInt64& blobNr);
  // The length of a BLOB of another table; `error` gets the read's answer.
  // Raises when the table cannot be opened (149 when it is missing).
  Integer GetLinkedBLOBLength(std::string_view tableName, const TffInt64& blobNr, TffResult& error);
  TffResult ReadLinkedBLOB(std::string_view tableName, const TffInt64& blobNr, DWORD offset, DWORD count,
                           void* buffer, DWORD& bytesRead);
  // A read-only cursor of this cursor's own on another table, opened on
  // first use and kept until this cursor closes.
  TffSrBaseCursor& GetLinkedCursor(std::string_view tableName);
  Integer LinkedCursorCount() const { return Integer(linkedCursors_.size()); }

  // ---- Bulk copies, each in an implicit transaction of its own
  // Every record of `source` (a cursor on another table with the same field
  // layout) inserted here; 196 for the same table, 114 for another layout.
  TffResult CopyRecords(TffSrBaseCursor& source, TffBLOBCopyMode mode, const TffSrCopyRecordsProc& accept = {});
  // The same where target field i takes source field `fields[i]`; every
  // target field must be given one of the same type and size.
  TffResult CopyRecordParts(TffSrBaseCursor& source, const std::vector<Integer>& fields, TffBLOBCopyMode mode,
                            const TffSrCopyRecordsProc& accept = {});

  // The position block, kept aside and put back (bulk copies).
  void SavePosition() {
    TffPadlockGuard g(posLock_);
    savedPos_ = pos_;
    savedKey_ = key_;
  }
  void RestorePosition() {
    TffPadlockGuard g(posLock_);
    pos_ = savedPos_;
    if (savedKey_.size() == key_.size()) key_ = savedKey_;
  }

  // ---- Filter
  TffResult SetFilter(const Byte* expression, size_t size, Integer timeout);
  TffResult OverrideFilter(const Byte* expression, size_t size, Integer timeout);
  TffResult RestoreFilter();

 protected:
  // The cursor's place. A crack "before (key, ref)" is kept as that entry
  // rather than as a key path position: the index routines step from a key
  // or from a leaf's crack, and a crack found on an inner node would be
  // stepped over. With `crackBefore` the next move returns the first entry
  // at or after (key, ref); the key path, when positioned, stands on it.
  struct Position {
    bool recordGone = false;
    TffKeyPath keyPath{};
    bool keyValid = false;
    Byte state = csUnknown;
    TffInt64 ref{};
    bool crackBefore = false;
  };
  // The record under the cursor is gone: the cursor stands just before
  // where it was. REQUIRES: posLock_ held.
  void MarkGone() {
    pos_.recordGone = true;
    pos_.state = csCrack;
    pos_.crackBefore = pos_.keyValid;
    ffInitKeyPath(pos_.keyPath);
  }
  // Sizes keys and buffers for the current index and goes before the first.
  virtual void bcInit(TffOpenMode openMode, TffShareMode shareMode, bool exclContent);
  // The index number for a name or number; raises 150 / 163.
  Integer ResolveIndex(std::string_view indexName, TffOpenMode openMode, Integer index);
  void OpenTableFiles(std::string_view tableName, Byte attributes, Byte serverTable, TffShareMode shareMode,
                      TffOpenMode openMode);
  void TakeTableLock(TffShareMode shareMode, TffOpenMode openMode);
  TffSrTransaction* Trans() const { return db_->Transaction(); }
  // True when content access of `kind` takes the portal for its own span
  // inside a transaction too (passingReads_).
  bool ReadPasses(TffContentAccess kind) const noexcept { return kind == caRead && passingReads_; }
  bool Accepts(const Byte* record);
  // Reads the current record (locked unless `noLock`); false, with the
  // cursor moved onto the crack, when another database deleted it.
  // REQUIRES: posLock_ held.
  bool ReadCurrentChecked(Byte* buffer, bool noLock);
  static bool IsPositioned(const TffKeyPath& p) { return p.kpPos != kppUnknown; }
  // Releases the locks and leaves the table; once.
  void CloseTable() noexcept;
  void ReleaseResources() noexcept override;
  void Unlink() noexcept override;
  // A BLOB operation on the BLOB file inside content access of `kind`.
  template <typename F>
  TffResult BLOBOp(TffContentAccess kind, F&& op);
  PffFileInfo BLOBFile() const;
  // Sets BLOB field `field` of the copied record `dst` from the source's
  // BLOB `srcNr`: null without copying, else a copy or a link to it.
  TffResult CopyBLOBField(TffSrBaseCursor& source, TffBLOBCopyMode mode, const TffInt64& srcNr, Integer field,
                          Byte* dst);
  // The common walk of the bulk copies: `fill` makes the target record
  // from each accepted source record.
  TffResult CopyRecordsPrim(TffSrBaseCursor& source, const TffSrCopyRecordsProc& accept, bool trackAutoInc,
                            const std::function<TffResult(const Byte* src, Byte* dst)>& fill);

  std::shared_ptr<TffSrDatabase> db_;  // never null
  TffSrBaseTable* table_ = nullptr;    // owned by the engine's table list
  bool closeTable_ = false;
  bool closed_ = false;
  bool exclusive_ = false;
  Integer indexID_ = 0;
  TffInt64 lockedRef_{};  // the record lock GetRecord took; zero for none
  // Content readers holding the table's portal (outside a transaction, or
  // passing reads inside one); never below 0.
  std::atomic<Integer> readers_{0};
  // The client may not write: its reads inside a transaction take the
  // table's portal for the read alone, as outside one, and no content lock
  // that would last to the transaction's end and keep every writer out.
  // Such a transaction never changes a page; it reads the committed pages
  // as of its first read, its snapshot (TffBufferManager::BeginSnapshot).
  // Fixed at the open (a client's rights do not change).
  bool passingReads_ = false;
  TffKeyIndexData indexInfo_;
  std::vector<Byte> key_;      // key length bytes: the current key
  std::unique_ptr<TffSrFilter> filter_, savedFilter_;
  Position pos_, savedPos_;
  std::vector<Byte> savedKey_;
  // Guards pos_ and savedPos_: another database's commit resets
  // pos_.keyPath from the committing thread at any time the cursor is
  // outside the table's portal (ResetKeyPath), and a delete through another
  // cursor of this database marks the record gone (NoteRecordChange). The
  // cursor's own thread holds it wherever it copies or moves the block or
  // walks the key path. Recursive, so a locked step may call another.
  // Taken inside content access, never around it: a commit resets key paths
  // while it holds the table's portal for writing, so a cursor waiting for
  // the portal with posLock_ held would wait for ever.
  TffPadlock posLock_;
  bool writable_ = false;
  std::vector<Byte> record_;   // record length bytes: the current record
  // Cursors on the tables that this cursor's BLOB links name, one per table
  // (names differ but for case); each is freed with this cursor.
  std::vector<std::shared_ptr<TffSrBaseCursor>> linkedCursors_;
};

// Content access of a cursor for the length of a scope.
class TffSrContentScope {
 public:
  TffSrContentScope(TffSrBaseCursor& c, TffContentAccess kind) : c_(c), kind_(kind) { c_.AcquireContentLock(kind); }
  ~TffSrContentScope() { c_.ReleaseContentLock(kind_); }
  TffSrContentScope(const TffSrContentScope&) = delete;
  TffSrContentScope& operator=(const TffSrContentScope&) = delete;

 private:
  TffSrBaseCursor& c_;
  TffContentAccess kind_;
};
