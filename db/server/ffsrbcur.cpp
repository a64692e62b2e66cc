/*
 * Implements the base server cursor: opening or building a table through the engine's table list,
 * taking its table lock, bracketing content access, reading, locking and deleting the current
 * record, BLOB operations, links to BLOBs in other tables, bulk copies and filters. Open and Build
 * share one path: find or make the table under the list's write lock, take the table lock, resolve
 * the index, then bcInit puts the cursor on the table's cursor list. Content touches go through
 * TffSrContentScope, which pairs AcquireContentLock with ReleaseContentLock, and posLock_ is taken
 * only inside such a scope. Linked-BLOB reads come back into the cursor through one file-wide
 * reader, which opens a read-only cursor per named table, and a thread-local depth count cuts long
 * chains short. CloseTable undoes the open once, from the destructor or ReleaseResources.
 */
#include "db/server/ffsrbcur.h"

#include <cassert>
#include <cstring>

#include "db/server/ffsreng.h"
#include "db/server/ffsrrbld.h"
#include "db/storage/fftbbase.h"
#include "db/storage/fftbblob.h"
#include "db/storage/fftbdata.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace {

// Hands the BLOB engine's link reads to the cursor that asked (its `cursor`
// argument).
class TffSrLinkReader final : public TffBLOBLinkReader {
 public:
  // Turns the cursor's error code into an exception, because the BLOB engine's length call returns
  // a length alone.
  Integer GetLength(const std::string& tableName, const TffInt64& blobNr, void* cursor) override {
    TffResult error = 0;
    const Integer length = static_cast<TffSrBaseCursor*>(cursor)->GetLinkedBLOBLength(tableName, blobNr, error);
    // A length of 0 would pass for an empty BLOB.
    if (error != 0) ffRaiseResult(error);
    return length;
  }
  // Returns the cursor's result code as it is; bytesRead says how much came back.
  Integer Read(const std::string& tableName, const TffInt64& blobNr, DWORD offset, DWORD count, void* buffer,
               void* cursor, DWORD& bytesRead) override {
    return static_cast<TffSrBaseCursor*>(cursor)->ReadLinkedBLOB(tableName, blobNr, offset, count, buffer,
                                                                 bytesRead);
  }
};

// One reader with no state serves every cursor: the cursor travels as the void* argument, which
// BLOBGetLength and BLOBRead pass as this.
TffSrLinkReader gLinkReader;

// Links may name links; a chain that comes back on itself would otherwise
// open cursors until the stack gives out.
constexpr int kMaxLinkDepth = 8;
// Per thread, because a chain of nested linked reads runs on the thread that began it; each live
// TffLinkDepth counts one step.
thread_local int tLinkDepth = 0;

// Counts one step down a link chain while in scope and gives it back on destruction, also when the
// read throws. With kMaxLinkDepth 8 the depths go 0→1 … 7→8, and the ninth nested guard finds 8
// and raises fferrBadBLOBSeg naming the table and BLOB number.
class TffLinkDepth {
 public:
  TffLinkDepth(std::string_view tableName, const TffInt64& blobNr) {
    if (tLinkDepth >= kMaxLinkDepth)
      ffRaiseServer(fferrBadBLOBSeg, {std::string(tableName), Integer(blobNr.iHigh), Integer(blobNr.iLow),
                                      std::string(" Too many BLOB links in a row.")});
    ++tLinkDepth;
  }
  ~TffLinkDepth() { --tLinkDepth; }
  // Not copyable: each copy's destructor would count the depth down once more.
  TffLinkDepth(const TffLinkDepth&) = delete;
  TffLinkDepth& operator=(const TffLinkDepth&) = delete;
};

// Reads a BLOB field's number straight from record bytes: the low 32 bits at the field's offset,
// the high 32 bits four bytes on; memcpy because the bytes need not be aligned.
TffInt64 BLOBNrAt(const TffDataDictionary& d, Integer field, const Byte* record) {
  TffInt64 nr;
  std::memcpy(&nr.iLow, record + d.GetFieldOffset(field), 4);
  std::memcpy(&nr.iHigh, record + d.GetFieldOffset(field) + 4, 4);
  return nr;
}

}  // namespace

// The server object is built on the database's shared padlock, and db_ keeps the database alive
// for the cursor's lifetime; the key path starts unpositioned.
TffSrBaseCursor::TffSrBaseCursor(TffServerEngine& engine, std::shared_ptr<TffSrDatabase> db, DWORD timeout)
    : TffServerObject(TffSrKind::Cursor, engine, db->SharedPadlock(), timeout), db_(std::move(db)) {
  ffInitKeyPath(pos_.keyPath);
}

// CloseTable returns at once when already closed, so a ReleaseResources before this does not
// release anything twice.
TffSrBaseCursor::~TffSrBaseCursor() { CloseTable(); }

// ---- Opening ------------------------------------------------------------------------

void TffSrBaseCursor::TakeTableLock(TffShareMode shareMode, TffOpenMode openMode) {
  // Exclusive share takes an exclusive table lock; a shared read-write open takes intent-share, a
  // shared read-only open takes share.
  TffLockType mode = shareMode == smExclusive ? ffsltExclusive : (openMode == omReadWrite ? ffsltIntentS : ffsltShare);
  table_->AcquireTableLock(CursorOwner(), mode);
}

void TffSrBaseCursor::OpenTableFiles(std::string_view tableName, Byte attributes, Byte serverTable,
                                     TffShareMode shareMode, TffOpenMode openMode) {
  // The name is checked before anything touches the file system.
  if (!ffVerifyTableName(tableName)) ffRaiseServer(fferrBadTableName, {std::string(tableName)});
  // A swap that a crash interrupted is finished before the table is used.
  ffsrRecoverTableSwap(Engine().FileSystem(), db_->Folder()->GetPath(), std::string(tableName));
  // The data file is the table name plus .FF2 in the database folder; without it fferrNoSuchTable
  // is raised with the database alias.
  const std::string file = IncludeTrailingPathDelimiter(db_->Folder()->GetPath()) + std::string(tableName) + ".FF2";
  if (!FileExists(file)) ffRaiseServer(fferrNoSuchTable, {std::string(tableName), db_->Alias()});
  TffServerEngine& e = Engine();
  // The new table stays owned by t until every step has worked; on failure it is destroyed when t
  // goes out of scope, and table_ is cleared first so nothing keeps pointing at it.
  auto t = std::make_unique<TffSrTable>(&e, &e.BufferManager(), db_->Folder(), tableName);
  e.PrepareTable(*t);
  table_ = t.get();
  try {
    TakeTableLock(shareMode, openMode);
    t->OpenFiles(Trans(), serverTable, attributes);
    t->SetAttributes(attributes);
  } catch (...) {
    table_->RelTableLock(CursorOwner(), true);
    table_ = nullptr;
    throw;
  }
  // Ownership passes to the caller through table_; Open hands it on to the table list.
  t.release();
}

// A non-empty name wins over the number passed in; the result must lie in 0..IndexCount()-1.
// Example: with three indexes, index 3 or -1 raises fferrUnknownIndex.
Integer TffSrBaseCursor::ResolveIndex(std::string_view indexName, TffOpenMode openMode, Integer index) {
  const TffServerDataDict& d = table_->GetDictionary();
  if (!indexName.empty()) index = d.GetIndexFromName(indexName);
  if (index < 0 || index >= d.IndexCount())
    ffRaiseServer(fferrUnknownIndex, {table_->GetName(), std::string(indexName), index});
  // A read-write open on a table whose first file was opened read-only is refused here, before
  // bcInit, so no writable cursor comes into being on it.
  if (openMode == omReadWrite && table_->GetFileInfo(0)->fiOpenMode == 0) {
    // The table's file was opened for reading only because the engine may
    // not write it: the words say which file and why.
    const PffFileInfo fi = table_->GetFileInfo(0);
    // When the file records why writing was refused, that reason is raised in place of the general
    // read-only error.
    if (fi->fiWriteRefusal != 0) throw EffTableFileReadOnly(fi->fiName, fi->fiWriteRefusal);
    ffRaiseServer(fferrCursorReadOnly, {table_->GetName()});
  }
  return index;
}

// Runs under the table list's write lock so two cursors opening the same unopened table cannot
// make two table objects. On an already open table the list lock is given up before waiting for
// the table lock; a new table keeps the list lock until the list owns it.
void TffSrBaseCursor::Open(std::string_view tableName, std::string_view indexName, Byte attributes,
                           bool exclContent, Byte serverTable, TffShareMode shareMode, TffOpenMode openMode,
                           Integer index) {
  indexID_ = index;
  TffSrTableList& list = Engine().TableList();
  list.BeginWrite();
  bool listLocked = true;
  bool created = false;
  try {
    if (TffSrBaseTable* t = list.GetTableFromName(tableName, db_->Folder())) {
      table_ = t;
      // The open intent is taken before the list lock is given up and given back only after
      // bcInit, so it covers the span in which the cursor is not yet on the table's cursor list.
      t->RegisterOpenIntent();
      list.EndWrite();
      listLocked = false;
      // The table lock may wait; the list lock is already free, so other opens and closes carry on
      // meanwhile.
      TakeTableLock(shareMode, openMode);
    } else {
      OpenTableFiles(tableName, attributes, serverTable, shareMode, openMode);
      created = true;
      table_->RegisterOpenIntent();
    }
    indexID_ = ResolveIndex(indexName, openMode, index);
  } catch (...) {
    // Undone in reverse order: table lock, open intent, then the table object itself when this
    // call made it, since the list does not own it yet.
    if (table_ != nullptr) {
      table_->RelTableLock(CursorOwner(), true);
      table_->DeregisterOpenIntent();
      if (created) delete table_;
      table_ = nullptr;
    }
    if (listLocked) list.EndWrite();
    throw;
  }
  if (created) {
    // The list takes ownership of the new table, and only then is its lock given up, so no other
    // open of the same name can make a second object.
    list.AddTableLocked(std::unique_ptr<TffSrBaseTable>(table_));
    list.EndWrite();
  }
  // A failing bcInit drops only the open intent; table_ and its table lock stay, and CloseTable
  // releases them later.
  try {
    bcInit(openMode, shareMode, exclContent);
  } catch (...) {
    table_->DeregisterOpenIntent();
    throw;
  }
  table_->DeregisterOpenIntent();
}

// Creates the table's files inside an implicit transaction of the cursor's database and opens the
// cursor on the result. The list's write lock is held throughout, across bcInit too, so no other
// cursor can open the name meanwhile.
void TffSrBaseCursor::Build(std::string_view tableName, const TffDataDictionary& dict, Byte attributes,
                            bool overwrite, Byte serverTable, TffShareMode shareMode, TffOpenMode openMode,
                            std::string_view replaces) {
  indexID_ = 0;
  TffServerEngine& e = Engine();
  TffSrTableList& list = e.TableList();
  list.BeginWrite();
  TffSrBaseTable* t = nullptr;
  try {
    // An open table of that name refuses the build, whether overwrite is set or not.
    if (list.GetTableFromName(tableName, db_->Folder())) ffRaiseServer(fferrTableOpen, {std::string(tableName)});
    if (!ffVerifyTableName(tableName)) ffRaiseServer(fferrBadTableName, {std::string(tableName)});
    // Temporary tables go to the buffer manager's temp store, so the file checks and joint-commit
    // carrying below are skipped for them.
    const bool temporary = (attributes & ffcTableAttrTemporary) != 0;
    const std::string folder = IncludeTrailingPathDelimiter(db_->Folder()->GetPath());
    const std::string file = folder + std::string(tableName) + ".FF2";
    auto owned = std::make_unique<TffSrTable>(&e, &e.BufferManager(), db_->Folder(), tableName);
    e.PrepareTable(*owned);
    // Rule 23: a table put back from before a commit that wrote it together
    // with the one replaced is told apart from the new table as before.
    if (!temporary && !replaces.empty()) owned->CarryJointCommitsOf(folder + std::string(replaces) + ".FF2");
    // Overwriting carries the old file's joint commits into the new header before the old table is
    // deleted.
    if (!temporary && FileExists(file)) {
      if (!overwrite) ffRaiseServer(fferrTableExists, {std::string(tableName)});
      owned->CarryJointCommitsOf(file);
      e.seDeleteTable(*db_, tableName);
    }
    t = owned.get();
    t->RegisterOpenIntent();
    // A nonzero start result becomes an exception so the outer catch gives back the list lock.
    if (TffResult r = e.seTransactionStart(*db_, false, true)) throw EffResultError(r);
    try {
      t->BuildTable(Trans(), serverTable, temporary ? e.BufferManager().TempStore() : nullptr, attributes, dict);
    } catch (...) {
      e.seTransactionRollback(*db_);
      throw;
    }
    // A failed commit is rolled back before raising, leaving no transaction open behind the build.
    if (TffResult r = e.seTransactionCommit(*db_)) {
      e.seTransactionRollback(*db_);
      throw EffResultError(r);
    }
    // table_ is set only after the commit, so the outer catch releases a table lock only once one
    // may have been taken.
    table_ = t;
    TakeTableLock(shareMode, openMode);
    indexID_ = ResolveIndex("", openMode, 0);
    // owned lets go before the list takes the pointer, so the table is not destroyed twice.
    owned.release();
    list.AddTableLocked(std::unique_ptr<TffSrBaseTable>(t));
  } catch (...) {
    if (table_ != nullptr) table_->RelTableLock(CursorOwner(), true);
    table_ = nullptr;
    list.EndWrite();
    throw;
  }
  bcInit(openMode, shareMode, false);
  list.EndWrite();
  // The table is in the list and the cursor on its cursor list, so the intent can go.
  t->DeregisterOpenIntent();
}

// Clears both filters, works out write rights and read passing, puts the cursor on the table's
// cursor list and sizes record_ to the record length. Writable only for a read-write open on an
// engine that is not read-only; passingReads_ is on for clients without the KeepWritersOut right.
void TffSrBaseCursor::bcInit(TffOpenMode openMode, TffShareMode shareMode, bool exclContent) {
  filter_.reset();
  savedFilter_.reset();
  writable_ = openMode == omReadWrite && !Engine().GetIsReadOnly();
  passingReads_ = !db_->Session().Client().MayDo(TffSrRequest::KeepWritersOut);
  table_->GetCursorList().Add(this);
  record_.assign(size_t(table_->GetDictionary().GetRecordLength()), 0);
  if (shareMode == smExclusive) {
    // The cursor key marks the table's exclusive owner; CloseTable sets it back to -1.
    table_->SetExclOwner(intptr_t(CursorKey()));
    exclusive_ = true;
  }
  // exclContent takes effect only inside a transaction; without one it is ignored.
  if (exclContent && Trans()) table_->AcquireContentLockTrans(Trans(), ffsltExclusive, false);
}

// closed_ turns every later call into a no-op, as the destructor calls this after ReleaseResources
// may already have.
void TffSrBaseCursor::CloseTable() noexcept {
  if (closed_ || table_ == nullptr) return;
  closed_ = true;
  // Before the table list's lock, which closing them takes in turn.
  for (auto& c : linkedCursors_) c->Free();
  linkedCursors_.clear();
  TffSrTableList& list = Engine().TableList();
  list.BeginWrite();
  try {
    // A record lock left by GetRecord is released for the database owner before the table's own
    // locks.
    if (lockedRef_.Value() != 0) table_->RelRecordLock(Trans(), DatabaseOwner(), lockedRef_, CursorKey());
    lockedRef_ = TffInt64{};
    if (exclusive_) table_->SetExclOwner(-1);
    table_->RelTableLock(CursorOwner(), true);
    table_->RelContentLock(CursorOwner(), true);
    // Its locks are given back, also when its connection was lost: waits
    // that timed out on them end. The table is safe to reach: it goes only
    // under the list's write lock, which this holds.
    table_->EndLockWaits();
  } catch (const std::exception& ex) {
    // Logged, not thrown: the method is noexcept and must still reach the cursor list removal and
    // the list lock release.
    Engine().LogErrorFmt("Cursor close: %s", {std::string(ex.what())}, false);
  }
  // Removed from the table's cursor list while the list's write lock is still held.
  table_->GetCursorList().Remove(this);
  list.EndWrite();
  // Only a cursor told to close its table asks the list to drop it, and only after EndWrite.
  if (closeTable_) {
    try {
      list.RemoveIfUnused(table_);
    } catch (const std::exception& ex) {
      Engine().LogErrorFmt("Cursor close: %s", {std::string(ex.what())}, false);
    }
  }
}

void TffSrBaseCursor::ReleaseResources() noexcept { CloseTable(); }

void TffSrBaseCursor::Unlink() noexcept { db_->Cursors().Remove(this); }

// Outside a transaction, or on a temporary table, the usual server-object rule decides.
bool TffSrBaseCursor::CanClose(bool mark) {
  if (Trans() == nullptr || (table_ && (table_->GetFileInfo(0)->fiAttributes & ffcTableAttrTemporary)))
    return TffServerObject::CanClose(mark);
  // A close inside a transaction waits for it to end: the cursor's record
  // locks and pages belong to the transaction.
  RequestClose();
  return false;
}

// A close that CanClose put off inside a transaction happens once the database has no transaction
// and the object is closing.
bool TffSrBaseCursor::ShouldClose() { return Trans() == nullptr && TffServerObject::State() == usClosing; }

// ---- Position notes -----------------------------------------------------------------

void TffSrBaseCursor::NoteRecordChange(Integer kind, const TffInt64& refNr, Integer index) {
  // Kind 2 concerns one index only, so notes about other indexes are ignored; other kinds apply to
  // any index.
  if (kind == 2 && index != indexID_) return;
  TffPadlockGuard g(posLock_);
  // Only a cursor standing on exactly that reference moves to the crack; one on another record, a
  // crack or EOF is left alone.
  if (pos_.state != csOnRecord || pos_.ref.Value() != refNr.Value()) return;
  MarkGone();
}

void TffSrBaseCursor::ResetKeyPath() {
  TffPadlockGuard g(posLock_);
  ffInitKeyPath(pos_.keyPath);
}

// ---- Content access -----------------------------------------------------------------

void TffSrBaseCursor::AcquireContentLock(TffContentAccess kind) {
  PffFileInfo fi = table_->GetFileInfo(0);
  TffSrTransaction* t = Trans();
  // A passing read inside a transaction reads the committed state as of
  // the transaction's first read, whatever commits since (rule 26 of the
  // commit protocol, ffsrcommit.h): its reads hold no lock that would keep
  // those commits out.
  if (t != nullptr && ReadPasses(kind)) Engine().BufferManager().BeginSnapshot(t);
  // No-locking tables, and an exclusive cursor on a table without BLOB fields, need no content
  // lock; the snapshot above is still begun for them.
  if ((fi->fiAttributes & ffcTableAttrNoLocking) || (exclusive_ && !table_->GetDictionary().HasBLOBFields()))
    return;
  // Inside a transaction a non-passing access takes the table's write portal for caPortalWrite,
  // otherwise a transaction content lock, share for reads and exclusive for writes, which
  // ReleaseContentLock does not give back.
  if (t != nullptr && !ReadPasses(kind)) {
    if (kind == caPortalWrite)
      table_->BeginWrite();
    else
      table_->AcquireContentLockTrans(t, kind == caRead ? ffsltShare : ffsltExclusive, false);
    return;
  }
  // Outside a transaction, and for passing reads, only reads reach here; a write raises.
  if (kind != caRead) throw Exception("Assertion failure: content write outside a transaction");
  // The table's portal, held for this read only: a commit takes it for
  // writing while it swaps the tables' pages, so the read sees the state
  // before the commit or after it, never part of one, and no image it is
  // handed is freed under it; a writer's uncommitted pages are copies of
  // its own that no other transaction reads.
  if (readers_.fetch_add(1) == 0) table_->BeginRead();
}

// Follows AcquireContentLock's branches so each scope gives back exactly what its acquire took.
void TffSrBaseCursor::ReleaseContentLock(TffContentAccess kind) {
  PffFileInfo fi = table_->GetFileInfo(0);
  if ((fi->fiAttributes & ffcTableAttrNoLocking) || (exclusive_ && !table_->GetDictionary().HasBLOBFields()))
    return;
  if (Trans() != nullptr && !ReadPasses(kind)) {
    // Transaction content locks are kept; only a portal write is ended here.
    if (kind == caPortalWrite) table_->EndWrite(LinkDatabase());
    return;
  }
  // The last reader out ends the portal read: 2→1 keeps it, 1→0 calls EndRead.
  const Integer left = readers_.fetch_sub(1) - 1;
  assert(left >= 0);
  if (left == 0) table_->EndRead();
}


// Same exemptions as AcquireContentLock; otherwise the table is asked for an exclusive content
// lock for the current transaction, which must exist.
TffResult TffSrBaseCursor::AcquireContentLockExcl() {
  PffFileInfo fi = table_->GetFileInfo(0);
  if ((fi->fiAttributes & ffcTableAttrNoLocking) || (exclusive_ && !table_->GetDictionary().HasBLOBFields()))
    return 0;
  assert(Trans() != nullptr);
  return table_->AcquireContentLockExcl(Trans());
}

TffResult TffSrBaseCursor::CheckExclusiveWrite() {
  if (!exclusive_) return ffrcNeedExclusive;
  if (writable_) return 0;
  return (table_->GetFileInfo(0)->fiAttributes & ffcTableAttrTemporary) ? 0 : ffrcTableReadOnly;
}

// Checks in order: write rights, a content lock held by another cursor, and with checkRecord that
// the current record still exists and passes both filters; the transaction test comes last.
TffResult TffSrBaseCursor::EnsureWritable(bool checkRecord, bool noWait) {
  (void)noWait;
  if (!writable_) return ffrcTableReadOnly;
  // A content lock that a cursor holds outside transactions keeps every
  // other writer out.
  if (!table_->CursorContentLockAllows(CursorOwner())) return table_->RefuseLockedWrite(CursorOwner());
  if (checkRecord) {
    if (pos_.state != csOnRecord) return ffrcNoCurrRec;
    // The read scope is opened before posLock_ is taken, the order the header requires.
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    // Read without a lock outside a transaction, locked inside one.
    if (!ReadCurrentChecked(record_.data(), Trans() == nullptr)) return ffrcRecDeleted;
    if (!Accepts(record_.data())) return ffrcNoCurrRec;
  }
  return Trans() ? 0 : ffrcNoTransaction;
}

bool TffSrBaseCursor::ReadCurrentChecked(Byte* buffer, bool noLock) {
  try {
    table_->GetRecord(Trans(), DatabaseOwner(), false, noLock, ffsltExclusive, buffer, pos_.ref, CursorKey());
  } catch (const EffException& e) {
    // Any error other than a deleted record propagates unchanged.
    if (e.ErrorCode() != fferrRecDeleted) throw;
    // Deleted through another database, whose cursors are not told: the
    // cursor now stands on the crack where the record was.
    MarkGone();
    return false;
  }
  return true;
}

bool TffSrBaseCursor::Accepts(const Byte* record) {
  // Both the current and the saved filter must match; an absent filter matches every record.
  return (!filter_ || filter_->MatchesRecord(record)) && (!savedFilter_ || savedFilter_->MatchesRecord(record));
}

// ---- Records ------------------------------------------------------------------------

TffResult TffSrBaseCursor::GetRecord(Byte* buffer, TffLockType lockType) {
  if (pos_.state == csOnRecord) {
    // A record read for writing stays locked for the database, inside a
    // transaction or not: another client's writer must wait for it.
    if (lockType != ffsltNone) {
      // The lock is taken before content access opens; lockedRef_ remembers it for CloseTable and
      // RelRecordLock.
      table_->GetRecordLock(Trans(), DatabaseOwner(), lockType, pos_.ref, CursorKey());
      lockedRef_ = pos_.ref;
    }
    TffSrContentScope cs(*this, caRead);
    TffPadlockGuard g(posLock_);
    std::vector<Byte> tmp;
    Byte* b = buffer;
    // A null buffer reads into a temporary, and record_ is still refreshed on a match.
    if (b == nullptr) {
      tmp.resize(record_.size());
      b = tmp.data();
    }
    // Read without a lock, since any lock asked for was already taken above.
    if (!ReadCurrentChecked(b, true)) return ffrcRecDeleted;
    // Only filter_ is checked here, unlike Accepts; a match copies the record into record_.
    if (!filter_ || filter_->MatchesRecord(b)) {
      std::memcpy(record_.data(), b, record_.size());
      return 0;
    }
    // A record the filter rejects gives back the lock just taken for it.
    if (lockType != ffsltNone) table_->RemoveLocksForCursor(Trans(), DatabaseOwner(), pos_.ref, CursorKey());
    return ffrcNoCurrRec;
  }
  // Off a record: EOF comes first, then a record deleted under the cursor, else no current record.
  if (pos_.state == csEOF) return ffrcEOF;
  if (pos_.recordGone) return ffrcRecDeleted;
  return ffrcNoCurrRec;
}

TffResult TffSrBaseCursor::DeleteRecord(Byte* buffer) {
  if (pos_.recordGone) return ffrcRecDeleted;
  if (pos_.state != csOnRecord) return ffrcNoCurrRec;
  TffResult rc = 0;
  {
    TffSrContentScope cs(*this, caWrite);
    // With a filter, the current record is read first into the buffer or record_, and a record the
    // filter rejects is not deleted.
    if (buffer == nullptr && filter_) buffer = record_.data();
    if (buffer) {
      table_->GetRecord(Trans(), DatabaseOwner(), false, true, ffsltNone, buffer, pos_.ref, CursorKey());
      if (filter_ && !filter_->MatchesRecord(buffer)) return ffrcNoCurrRec;
    }
    bool treeChanged = false;
    rc = table_->DeleteRecord(Trans(), this, DatabaseOwner(), treeChanged, false, pos_.ref);
    if (rc == 0) {
      table_->RelaxRecordLock(Trans(), DatabaseOwner(), pos_.ref, CursorKey());
      TffPadlockGuard g(posLock_);
      // The deleted entry still names the place: the next move finds the
      // first entry after it.
      MarkGone();
    }
  }
  // On failure, or in an implicit transaction, the locks on this record and on any record
  // GetRecord locked are removed now.
  if (Trans() && (rc != 0 || Trans()->trImplicit)) {
    table_->RemoveLocksForCursor(Trans(), DatabaseOwner(), pos_.ref, CursorKey());
    if (lockedRef_.Value() != 0) {
      table_->RemoveLocksForCursor(Trans(), DatabaseOwner(), lockedRef_, CursorKey());
      lockedRef_ = TffInt64{};
    }
  }
  return rc;
}

bool TffSrBaseCursor::IsRecordLocked(TffLockType lockType) {
  return table_->IsRecordLocked(Trans(), pos_.ref, lockType);
}

void TffSrBaseCursor::RelRecordLock(bool all) {
  // Only the current record's lock is released, through the transaction's lock manager; a zero
  // reference means there is no record.
  if (all) throw Exception("Unsupported: Release all record locks for a cursor");
  if (pos_.ref.Value() == 0) return;
  TffTransInfo ti = table_->TransInfo(Trans());
  ti.tirLockMgr->ReleaseRecordLock(pos_.ref, table_->GetFileInfo(0), DatabaseOwner(), Trans());
  if (lockedRef_.Value() == pos_.ref.Value()) lockedRef_ = TffInt64{};
}

TffResult TffSrBaseCursor::Empty() {
  assert(Trans() != nullptr);
  // Only the exclusive owner may empty the table; afterwards the cursor stands before the first
  // record.
  if (TffResult r = CheckExclusiveWrite()) return r;
  TffSrContentScope cs(*this, caWrite);
  // Inside the transaction, record by record: rebuilding the files would
  // write them outside it, beyond the reach of its commit or rollback.
  table_->EmptyRecords(Trans());
  SetToBegin();
  return 0;
}

DWORD TffSrBaseCursor::ReadAutoIncValue() {
  // Read inside a read scope so the value comes from one table state.
  TffSrContentScope cs(*this, caRead);
  TffTransInfo ti = table_->TransInfo(Trans());
  return ffGetAutoIncValue(table_->GetFileInfo(0), &ti);
}

void TffSrBaseCursor::SetAutoIncValue(DWORD value) {
  TffSrContentScope cs(*this, caWrite);
  TffTransInfo ti = table_->TransInfo(Trans());
  ffSetAutoIncValue(table_->GetFileInfo(0), &ti, value);
}

// ---- BLOBs --------------------------------------------------------------------------

PffFileInfo TffSrBaseCursor::BLOBFile() const {
  // BLOBs live in the dictionary's BLOB file when the table has one, else in the data file, file
  // 0.
  const TffServerDataDict& d = table_->GetDictionary();
  PffFileInfo fi = table_->GetFileInfo(d.BLOBFileNumber());
  return fi ? fi : table_->GetFileInfo(0);
}

// Every BLOB operation runs inside one content scope with transaction info for the current
// transaction; op's result is returned as it is, and exceptions pass out after the scope ends.
template <typename F>
TffResult TffSrBaseCursor::BLOBOp(TffContentAccess kind, F&& op) {
  TffSrContentScope cs(*this, kind);
  TffTransInfo ti = table_->TransInfo(Trans());
  return op(BLOBFile(), &ti);
}

TffResult TffSrBaseCursor::BLOBAdd(TffInt64& blobNr) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    blobNr = ffAddBLOB(fi, ti);
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::FileBLOBAdd(std::string_view fileName, TffInt64& blobNr) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    // Said now, not at every later read.
    if (!ffFileBLOBInTableFolder(fi, fileName)) return TffResult(DBIERR_FF_FileBLOBOpen);
    blobNr = ffAddFileBLOB(fi, ti, fileName);
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBDelete(const TffInt64& blobNr) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    ffDeleteBLOB(fi, ti, blobNr);
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBFree(const TffInt64& blobNr) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    // A true from ffFreeEmptyBLOB is reported as ffrcBLOBModified; false is success.
    return ffFreeEmptyBLOB(fi, ti, blobNr) ? ffrcBLOBModified : TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBGetLength(const TffInt64& blobNr, DWORD& length) {
  return BLOBOp(caRead, [&](PffFileInfo fi, PffTransInfo ti) {
    // The link reader and this cursor go along so a link BLOB's length is read from the linked
    // table.
    length = DWORD(ffGetBLOBLength(fi, ti, blobNr, &gLinkReader, this));
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBRead(const TffInt64& blobNr, DWORD offset, DWORD count, void* buffer,
                                    DWORD& bytesRead) {
  // Zeroed first so a failed read leaves 0, not a stale count.
  bytesRead = 0;
  return BLOBOp(caRead, [&](PffFileInfo fi, PffTransInfo ti) {
    return TffBaseBLOBEngine::GetEngine(fi).Read(fi, ti, bytesRead, buffer, &gLinkReader, this, blobNr, count,
                                                 offset);
  });
}

TffResult TffSrBaseCursor::BLOBTruncate(const TffInt64& blobNr, DWORD length) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    TffBaseBLOBEngine::GetEngine(fi).Truncate(fi, ti, length, blobNr);
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBWrite(const TffInt64& blobNr, DWORD offset, DWORD count, const void* buffer) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    TffBaseBLOBEngine::GetEngine(fi).Write(fi, ti, buffer, count, offset, blobNr);
    return TffResult(0);
  });
}

TffResult TffSrBaseCursor::BLOBListSegments(const TffInt64& blobNr, TStream& stream) {
  return BLOBOp(caRead, [&](PffFileInfo fi, PffTransInfo ti) {
    ffListBLOBSegments(fi, ti, blobNr, stream);
    return TffResult(0);
  });
}

// A file BLOB is copied as a new file BLOB naming the same file, not by its bytes; any other BLOB
// is read and written in chunks at the same offsets.
TffResult TffSrBaseCursor::CopyBLOB(TffSrBaseCursor& source, const TffInt64& srcNr, TffInt64& newNr) {
  {
    std::string fileName;
    // The source's own transaction info, since the BLOB lives in the source's table.
    TffTransInfo ti = source.table_->TransInfo(source.Trans());
    if (ffGetFileBLOBName(source.BLOBFile(), &ti, srcNr, fileName)) return FileBLOBAdd(fileName, newNr);
  }
  DWORD length = 0;
  if (TffResult r = source.BLOBGetLength(srcNr, length)) return r;
  if (TffResult r = BLOBAdd(newNr)) return r;
  // The chunk is the length capped at 1 MB, and at least 1 byte. Example: a 3 MB BLOB takes three
  // 1 MB reads; an empty one allocates 1 byte and skips the loop.
  std::vector<Byte> chunk(std::min<DWORD>(std::max<DWORD>(length, 1), 1048576));
  DWORD offset = 0;
  while (offset < length) {
    DWORD got = 0;
    if (TffResult r = source.BLOBRead(srcNr, offset, DWORD(chunk.size()), chunk.data(), got)) return r;
    // A read that returns nothing ends the loop, so a source shorter than its reported length
    // cannot loop for ever.
    if (got == 0) break;
    if (TffResult r = BLOBWrite(newNr, offset, got, chunk.data())) return r;
    offset += got;
  }
  return 0;
}

// ---- BLOB links ---------------------------------------------------------------------

TffResult TffSrBaseCursor::BLOBLinkAdd(std::string_view tableName, const TffInt64& linkedNr, TffInt64& blobNr) {
  return BLOBOp(caWrite, [&](PffFileInfo fi, PffTransInfo ti) {
    blobNr = ffAddBLOBLink(fi, ti, tableName, linkedNr);
    return TffResult(0);
  });
}

// Names compare without case, so one cursor serves each table. A new one opens shared, read-only,
// on index 0 of this cursor's database with the same timeout; a failed open frees it and raises.
TffSrBaseCursor& TffSrBaseCursor::GetLinkedCursor(std::string_view tableName) {
  for (auto& c : linkedCursors_)
    if (SameText(c->Table().GetName(), tableName)) return *c;
  std::shared_ptr<TffSrBaseCursor> c = Engine().NewCursor(db_, Timeout());
  try {
    c->Open(tableName, "", 0, false, 0, smShared, omReadOnly, 0);
  } catch (...) {
    c->Free();
    throw;
  }
  linkedCursors_.push_back(c);
  return *c;
}

Integer TffSrBaseCursor::GetLinkedBLOBLength(std::string_view tableName, const TffInt64& blobNr,
                                             TffResult& error) {
  // The depth guard spans the open and the read, so a chain of links through tables counts each
  // step.
  TffLinkDepth depth(tableName, blobNr);
  DWORD length = 0;
  error = GetLinkedCursor(tableName).BLOBGetLength(blobNr, length);
  return Integer(length);
}

TffResult TffSrBaseCursor::ReadLinkedBLOB(std::string_view tableName, const TffInt64& blobNr, DWORD offset,
                                          DWORD count, void* buffer, DWORD& bytesRead) {
  TffLinkDepth depth(tableName, blobNr);
  return GetLinkedCursor(tableName).BLOBRead(blobNr, offset, count, buffer, bytesRead);
}

// ---- Bulk copies --------------------------------------------------------------------

TffResult TffSrBaseCursor::CopyBLOBField(TffSrBaseCursor& source, TffBLOBCopyMode mode, const TffInt64& srcNr,
                                         Integer field, Byte* dst) {
  const TffServerDataDict& d = Dictionary();
  // ffbcmNoCopy nulls the target field; a link records the source table's name and BLOB number;
  // any other mode copies the bytes.
  if (mode == ffbcmNoCopy) {
    d.SetRecordFieldNull(field, dst, true);
    return 0;
  }
  TffInt64 newNr;
  const TffResult r = mode == ffbcmCreateLink ? BLOBLinkAdd(source.Table().GetName(), srcNr, newNr)
                                              : CopyBLOB(source, srcNr, newNr);
  if (r) return r;
  d.SetRecordField(field, dst, &newNr);
  return 0;
}

// Both cursors' positions are saved and put back by Restore on every exit; the source is walked
// from its start inside an implicit transaction, committed on EOF and rolled back on any other
// result or exception.
TffResult TffSrBaseCursor::CopyRecordsPrim(TffSrBaseCursor& source, const TffSrCopyRecordsProc& accept,
                                           bool trackAutoInc,
                                           const std::function<TffResult(const Byte* src, Byte* dst)>& fill) {
  TffServerEngine& e = Engine();
  Integer autoIncField = -1;
  const bool hasAutoInc = trackAutoInc && Dictionary().HasAutoIncField(autoIncField);
  // autoIncMax starts from the table's current value, so the counter never moves down. Example:
  // current 100, copied values 40 and 120 give 120.
  DWORD autoIncMax = hasAutoInc ? ReadAutoIncValue() : 0;
  source.SavePosition();
  SavePosition();
  struct Restore {
    TffSrBaseCursor &a, &b;
    ~Restore() {
      a.RestorePosition();
      b.RestorePosition();
    }
  } restore{source, *this};
  source.SetToBegin();
  if (TffResult r = e.seTransactionStart(*db_, false, true)) return r;
  TffResult rc = 0;
  try {
    std::vector<Byte> src(size_t(source.Dictionary().GetRecordLength()));
    std::vector<Byte> dst(size_t(Dictionary().GetRecordLength()));
    for (;;) {
      if ((rc = source.GetNextRecord(src.data(), ffsltNone)) != 0) break;
      if (accept && !accept(source, src.data())) continue;
      if ((rc = fill(src.data(), dst.data())) != 0) break;
      if ((rc = InsertRecord(dst.data(), ffsltNone)) != 0) break;
      DWORD v = 0;
      if (hasAutoInc && !Dictionary().GetRecordField(autoIncField, dst.data(), &v)) autoIncMax = std::max(autoIncMax, v);
    }
    // The counter is written only when the walk reached EOF.
    if (rc == ffrcEOF && hasAutoInc) SetAutoIncValue(autoIncMax);
  } catch (...) {
    e.seTransactionRollback(*db_);
    throw;
  }
  // ffrcEOF is the normal end of the walk; the commit's result becomes the copy's.
  if (rc == ffrcEOF) return e.seTransactionCommit(*db_);
  e.seTransactionRollback(*db_);
  return rc;
}

TffResult TffSrBaseCursor::CopyRecords(TffSrBaseCursor& source, TffBLOBCopyMode mode,
                                       const TffSrCopyRecordsProc& accept) {
  // A copy into the cursor's own table is refused before any work.
  if (&source.Table() == table_) ffRaiseServer(196);
  std::vector<Integer> blobs;
  if (!Dictionary().IsFieldLayoutEqual(source.Dictionary(), blobs))
    ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_CursorDictIncompatible, {});
  const TffServerDataDict& d = Dictionary();
  // blobs holds the BLOB field numbers from the layout check; each non-null one is replaced after
  // the raw copy, since the copied number names a BLOB of the source table.
  return CopyRecordsPrim(source, accept, true, [&](const Byte* src, Byte* dst) -> TffResult {
    std::memcpy(dst, src, size_t(d.GetRecordLength()));
    for (Integer f : blobs) {
      if (d.IsRecordFieldNull(f, dst)) continue;
      if (TffResult r = CopyBLOBField(source, mode, BLOBNrAt(d, f, dst), f, dst)) return r;
    }
    return 0;
  });
}

TffResult TffSrBaseCursor::CopyRecordParts(TffSrBaseCursor& source, const std::vector<Integer>& fields,
                                           TffBLOBCopyMode mode, const TffSrCopyRecordsProc& accept) {
  if (&source.Table() == table_) ffRaiseServer(196);
  std::vector<Integer> blobs;
  if (!Dictionary().IsFieldLayoutEqualMapped(source.Dictionary(), fields, Integer(fields.size()), blobs))
    ffRaiseException<EffServerException>(ffStrResGeneral(), ffe_CursorDictIncompatible, {});
  const TffServerDataDict& d = Dictionary();
  const TffServerDataDict& sd = source.Dictionary();
  std::vector<Byte> value;
  return CopyRecordsPrim(source, accept, false, [&](const Byte* src, Byte* dst) -> TffResult {
    // The target starts from an initialized record each time; value is one buffer reused for every
    // plain field, sized to the source field's length.
    d.InitRecord(dst);
    for (Integer i = 0; i < Integer(fields.size()); ++i) {
      const Integer from = fields[size_t(i)];
      if (sd.IsRecordFieldNull(from, src)) {
        d.SetRecordFieldNull(i, dst, true);
        continue;
      }
      if (!ffIsBLOBType(d.GetFieldType(i))) {
        value.resize(size_t(sd.GetFieldLength(from)));
        sd.GetRecordField(from, src, value.data());
        d.SetRecordField(i, dst, value.data());
        continue;
      }
      // BLOB fields go through CopyBLOBField with the number read from the source record.
      if (TffResult r = CopyBLOBField(source, mode, BLOBNrAt(sd, from, src), i, dst)) return r;
    }
    return 0;
  });
}

// ---- Filters ------------------------------------------------------------------------

TffResult TffSrBaseCursor::SetFilter(const Byte* expression, size_t size, Integer timeout) {
  // The current filter becomes the saved one and both then apply in Accepts; a null expression
  // leaves only the saved filter.
  return Engine().Guard([&]() -> TffResult {
    savedFilter_ = std::move(filter_);
    if (expression) filter_ = std::make_unique<TffSrFilter>(timeout, expression, size, &table_->GetDictionary());
    return 0;
  });
}

// Replaces only the current filter; the saved one stays.
TffResult TffSrBaseCursor::OverrideFilter(const Byte* expression, size_t size, Integer timeout) {
  return Engine().Guard([&]() -> TffResult {
    filter_.reset();
    if (expression) filter_ = std::make_unique<TffSrFilter>(timeout, expression, size, &table_->GetDictionary());
    return 0;
  });
}

// The saved filter becomes current and the saved slot is left empty, so a second RestoreFilter
// leaves no filter.
TffResult TffSrBaseCursor::RestoreFilter() {
  filter_ = std::move(savedFilter_);
  return 0;
}
