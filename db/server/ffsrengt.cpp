// Engine operations on transactions, tables, cursors, records and BLOBs,
// and the SQL and server-information queries. Each runs one of the frames:
// reading (find and activate the cursor, deadline, call), writing (adds the
// writable check and an implicit transaction when none is active) or
// closing; every failure comes back as a result code.
#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "db/base/ffllthrd.h"
#include "db/server/ffsrcur.h"
#include "db/server/ffsreng.h"
#include "db/server/ffsrrbld.h"
#include "db/storage/fftbbase.h"
#include "db/storage/fftbdict.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/files.h"
#include "platform/rtl/streams.h"

namespace {

constexpr TffResult kTableOpen = 10031;
constexpr TffResult kTableExists = 13060;
constexpr TffResult kDatabaseReadOnly = 10501;
constexpr TffResult kRecordLocked = 10241;
constexpr TffResult kNoSQLEngine = 15462;
constexpr TffResult kNoObject = 8712;
constexpr Byte kActRead = 11;

std::string TableFile(TffSrDatabase& db, std::string_view table) {
  return IncludeTrailingPathDelimiter(db.Folder()->GetPath()) + std::string(table) + ".FF2";
}

// The words of the refusals of table requests: the table by its name, the
// database by its alias (TffServerEngine::seDatabaseWords).
std::string TableIsOpen(std::string_view table, const char* change) {
  return "Table " + ffQuotedName(std::string(table)) + " is open: it cannot be " + change +
         " while a cursor uses it.";
}
std::string ServerReadOnly(const std::string& what) { return "The server runs read-only, so no one may " + what + "."; }

// The table list's write lock for a scope.
struct TableListWrite {
  explicit TableListWrite(TffSrTableList& l) : l_(l) { l_.BeginWrite(); }
  ~TableListWrite() { l_.EndWrite(); }
  TffSrTableList& l_;
};

}  // namespace

// ============================================================================
// Frames
// ============================================================================

namespace {

// Finds and activates a cursor and sets the thread's deadline from it.
TffResult FindCursor(TffServerEngine& e, TffCursorID id, TffSrActive<TffSrCursor>& c) {
  if (TffResult r = e.seCheckIDAndGet<TffSrCursor>(id, TffSrKind::Cursor, ffrcUnknownCursor, c)) return r;
  ffSetDeadline(c->Timeout());
  return 0;
}

template <typename F>
TffResult ReadFrame(TffServerEngine& e, TffCursorID id, F&& body) {
  TffSrActive<TffSrCursor> c;
  if (TffResult r = FindCursor(e, id, c)) return r;
  return e.Guard([&]() -> TffResult { return body(*c); }, &c->Database(), c->Table().GetName());
}

// A record read with a lock for writing stays locked against every other
// client's change of it: 10498 unless the client may write.
TffResult RecordLockRights(TffSrCursor& c, TffLockType lockType) {
  if (ffMapLockRequest(lockType, false) == ffsltNone) return 0;
  return TffServerEngine::seDatabaseRights(c.Database(), TffSrRequest::LockRecord, c.Table().GetName());
}

enum class WriteKind { Other, Delete };

// The writing frame. The client's rights for `request` are checked before
// anything starts, so a refusal leaves the caller's transaction as it was;
// none: a batch, whose body checks each record and answers for each.
template <typename F>
TffResult WriteFrame(TffServerEngine& e, TffCursorID id, std::optional<TffSrRequest> request, bool checkRecord,
                     bool noWait, WriteKind kind, F&& body) {
  TffSrActive<TffSrCursor> c;
  if (TffResult r = FindCursor(e, id, c)) return r;
  TffSrDatabase& db = c->Database();
  if (request)
    if (TffResult r = TffServerEngine::seDatabaseRights(db, *request, c->Table().GetName())) return r;
  const bool callersTransaction = db.Transaction() != nullptr;
  const TffResult r = e.seWritingFrame(
      db, [&] { return c->EnsureWritable(checkRecord, noWait); }, [&] { return body(*c); }, c->Table().GetName());
  if (callersTransaction && r != 0 && kind == WriteKind::Delete && r != ffrcRecDeleted && db.Transaction()) {
    // A failed delete may have changed part of the indexes: the caller's
    // transaction can only be rolled back now. Meeting a record another
    // cursor deleted changed nothing, so it does not count.
    db.MarkTransCorrupt();
  }
  return r;
}

}  // namespace

// ============================================================================
// Lock waits
// ============================================================================

std::string TffServerEngine::NameLockHolders(const std::string& table, const std::string& request,
                                             const std::string& outcome, const std::string& causeHead,
                                             TffLockOwner waiter, intptr_t waiterDatabase,
                                             const std::vector<TffLockHolder>& holders, std::string& subject) {
  // The database of a lock's owner: a transaction is known by its database,
  // any other owner is a cursor or (a record's lock outside a transaction)
  // a database. Null once the owner has gone.
  auto databaseOf = [&](TffLockOwner owner, intptr_t database) -> std::shared_ptr<TffSrDatabase> {
    if (database != 0) return handles_.FindAs<TffSrDatabase>(DWORD(database), TffSrKind::Database);
    if (auto c = handles_.FindAs<TffSrCursor>(DWORD(owner), TffSrKind::Cursor)) return c->DatabasePtr();
    return handles_.FindAs<TffSrDatabase>(DWORD(owner), TffSrKind::Database);
  };
  // The user for everyone; his connection (the client's name, which the
  // server gives a remote client: its connection and peer) for the log.
  auto user = [](const TffSrDatabase* db) {
    return db ? ffQuotedName(db->Session().Client().UserID()) : std::string("a client that has gone");
  };
  auto where = [](const TffSrDatabase* db) {
    const std::string name = db ? db->Session().Client().Name() : std::string();
    return name.empty() ? name : " on " + name;
  };
  std::vector<std::string> users, holderNames;
  std::string held, how;
  for (const TffLockHolder& h : holders) {
    const std::shared_ptr<TffSrDatabase> db = databaseOf(h.owner, h.database);
    const std::string u = user(db.get());
    if (std::find(users.begin(), users.end(), u) == users.end()) users.push_back(u);
    const std::string named = "user " + u + where(db.get());
    if (std::find(holderNames.begin(), holderNames.end(), named) == holderNames.end()) holderNames.push_back(named);
    held += std::string(held.empty() ? "" : "; ") + ffMapLockTypeToName(h.mode) + " by " + named;
    how += std::string(how.empty() ? " for " : ", ") + IntToStr(h.heldMs) + " ms";
  }
  // Counted under the table, by who holds: a holder who keeps writers out
  // for an hour is a line, then a count, whoever waits, on whatever
  // connection, for whichever record or mode. Who waited for what, and for
  // how long it had been held, go with the first line only.
  std::sort(holderNames.begin(), holderNames.end());
  std::string cause = causeHead + (holderNames.empty() ? ", the lock given back as the wait ended" : ", held by ");
  for (size_t i = 0; i < holderNames.size(); ++i) cause += (i == 0 ? "" : "; ") + holderNames[i];
  const std::shared_ptr<TffSrDatabase> w = databaseOf(waiter, waiterDatabase);
  const std::string first = request + " of user " + user(w.get()) + where(w.get()) + " " + outcome +
                            (held.empty() ? "; the lock was given back as the wait ended" : "; held " + held + how);
  subject = w ? LogSubject(*w) : std::string();
  for (const std::string& line : refusals_.NoteLockWait(subject, table, cause, first))
    LogErrorFmt("%s", {line}, GetIsReadOnly());
  if (users.empty()) return "";
  std::string words = users.size() == 1 ? " It is held by user " : " It is held by users ";
  for (size_t i = 0; i < users.size(); ++i) words += (i == 0 ? "" : ", ") + users[i];
  return words + ".";
}

void TffServerEngine::LogLockWaitsEnded(const std::string& subject, const std::string& table) {
  for (const std::string& line : refusals_.EndLockWaits(subject, table)) LogErrorFmt("%s", {line}, GetIsReadOnly());
}

void TffServerEngine::seEndLockWaitsLetGo() {
  if (!refusals_.Counting()) return;
  // The tables are reached through the table list, under its read lock,
  // and never through the pointers a transaction kept of them: a table
  // leaves the list and is freed only under the list's write lock, once
  // its last cursor closed (TffSrTableList::RemoveIfUnused), which another
  // thread may have done since the transaction took its locks. A table
  // freed so took its waits with it. Under the read lock each table's
  // files and lock containers stay as they are while its waits ask the
  // lock manager who holds their locks now; the list's writers take the
  // lock manager's locks after the list's, as this does.
  struct ReadLock {
    TffSrTableList& list;
    explicit ReadLock(TffSrTableList& l) : list(l) { list.BeginRead(); }
    ~ReadLock() { list.EndRead(); }
  } read(tables_);
  for (Integer i = 0; i < tables_.TableCount(); ++i) tables_.GetTableItem(i)->EndLockWaits();
}

// ============================================================================
// Transactions
// ============================================================================

namespace {

// Cursors closed while the transaction lasted go when it ends.
void FreeClosedCursors(TffSrDatabase& db) {
  if (db.Transaction()) return;
  for (const TffServerObjectPtr& o : db.Cursors().Snapshot())
    if (o->State() == TffServerObject::usClosing && o->ShouldClose()) o->Free();
}

}  // namespace

TffResult TffServerEngine::TransactionStart(TffDatabaseID databaseID, bool failSafe) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  const TffResult r = seTransactionStart(*db, failSafe, false);
  if (r == 0) db->Extenders().Notify(db.get(), ffeaAfterStartTrans, ffeaNoAction);
  FreeClosedCursors(*db);  // a spoilt transaction it found has ended
  return r;
}

TffResult TffServerEngine::TransactionStartWith(TffDatabaseID databaseID, bool failSafe,
                                                const std::vector<TffCursorID>& cursors) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  // Its tables stay locked for writing to the transaction's end: every
  // other writer of them waits, as for a table lock.
  if (!cursors.empty())
    if (TffResult r = seDatabaseRights(*db, TffSrRequest::KeepWritersOut, {},
                                       "lock tables of " + seDatabaseWords(*db) + " for a transaction"))
      return r;
  if (TffResult r = seTransactionStart(*db, failSafe, false)) return r;
  TffResult r = Guard([&]() -> TffResult {
    TffResult last = 0;
    bool first = true;
    for (;;) {
      if (!first) {
        // Others hold the content locks: a server thread lets its pool
        // serve other requests while this one waits for them.
        const TffBlockingWait blocking;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      first = false;
      last = 0;
      std::vector<TffSrCursor*> taken;
      for (TffCursorID id : cursors) {
        std::shared_ptr<TffSrCursor> c = handles_.FindAs<TffSrCursor>(id, TffSrKind::Cursor);
        if (!c) {
          last = ffrcUnknownCursor;
          break;
        }
        last = Guard([&]() -> TffResult { return c->AcquireContentLockExcl(); });
        if (last != 0) break;
        taken.push_back(c.get());
      }
      if (last == 0) return 0;
      // Nothing of a failed attempt stays: the content locks taken go back.
      if (db->Transaction()) db->Folder()->LockMgr()->ReleaseTransactionLocks(db->Transaction(), false);
      if (last == ffrcUnknownCursor) return last;
      const Int64 deadline = ffGetOperationDeadline();
      if (deadline >= 0 && MonotonicMs() - 10 >= deadline) return last;
    }
  });
  if (r != 0) {
    seTransactionRollback(*db);
    if (r == fferrLockRejected || r == fferrLockTimeoutFile) r = kRecordLocked;
  }
  return r;
}

TffResult TffServerEngine::TransactionCommit(TffDatabaseID databaseID) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  if (!db->Transaction()) return ffrcNoTransaction;
  if (db->TransCorrupt()) {
    db->Extenders().Notify(db.get(), ffeaBeforeRollback, ffeaNoAction);
    seEndSpoilt(*db);
    db->Extenders().Notify(db.get(), ffeaAfterRollback, ffeaNoAction);
    FreeClosedCursors(*db);
    return ffrcCorruptTrans;
  }
  if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeCommit, ffeaCommitFail)) {
    // Spoilt as by a failed commit: a save started before the rollback
    // would nest in a level that is never committed.
    db->MarkTransCorrupt();
    return r;
  }
  const TffResult r = seTransactionCommit(*db);
  db->Extenders().Notify(db.get(), ffeaAfterCommit, ffeaNoAction);
  FreeClosedCursors(*db);
  return r;
}

TffResult TffServerEngine::TransactionRollback(TffDatabaseID databaseID) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (!db->Transaction()) return ffrcNoTransaction;
  ffSetDeadline(db->Timeout());
  db->Extenders().Notify(db.get(), ffeaBeforeRollback, ffeaNoAction);
  const TffResult r = seTransactionRollback(*db);
  db->Extenders().Notify(db.get(), ffeaAfterRollback, ffeaNoAction);
  FreeClosedCursors(*db);
  return r;
}

TffResult TffServerEngine::seTransactionCommitNoJournal(TffSrDatabase& db) {
  if (db.TransCorrupt()) return seEndSpoilt(db);
  TffSrTransaction* t = db.Transaction();
  if (!t) return ffrcNoTransaction;
  return Guard([&]() -> TffResult {
    const std::vector<TffSrBaseTable*> tables = seExclusivelyLockedTables(*t);
    bufMgr_->CommitTransactionNoJournal(t);
    if (!t->IsNested()) {
      // The work so far is final: its record locks go, the content locks
      // stay with the transaction that goes on, and BLOB space freed so far
      // becomes reusable.
      db.Folder()->LockMgr()->ReleaseTransactionLocks(t, true);
      for (TffSrBaseTable* table : tables) table->CommitBLOBResources();
    }
    return 0;
  });
}

// ============================================================================
// Tables
// ============================================================================

std::shared_ptr<TffSrCursor> TffServerEngine::NewCursor(std::shared_ptr<TffSrDatabase> db, DWORD timeout) {
  auto c = std::make_shared<TffSrCursor>(*this, std::move(db), timeout);
  handles_.Add(c);
  return c;
}

void TffServerEngine::PrepareTable(TffSrTable& table) {
  table.SetUseEncryption(config_.GeneralInfo().giAllowEncrypt);
  table.SetKeyProcResolver([this](const std::string& folder, const std::string& name, Integer index,
                                  TffSrKeyProcs& procs) {
    TffKeyProcList& list = config_.KeyProcList();
    const Integer i = list.IndexOf(folder, name, index);
    if (i < 0) return false;
    TffKeyProcItem& item = list.Item(i);
    if ((item.BuildKey == nullptr || item.CompareKey == nullptr) && !item.Load()) return false;
    procs.build = reinterpret_cast<TffKeyBuildFunc>(item.BuildKey);
    procs.compare = reinterpret_cast<TffKeyCompareFunc>(item.CompareKey);
    return true;
  });
}

TffResult TffServerEngine::seGetDictionary(TffSrDatabase& db, std::string_view tableName, TffServerDataDict& dict,
                                           bool report) {
  try {
    if (TffSrBaseTable* t = tables_.GetTableFromName(tableName, db.Folder())) {
      dict.ClearReadOnly();
      dict.Assign(&t->GetDictionary());
      return 0;
    }
    // Only a reported refusal notes its words: an unreported one's would
    // wait to be taken with some later refusal of the same code.
    if (!ffVerifyTableName(tableName))
      return report ? seRefuse(ffrcInvalidTableName, seBadTableNameWords(tableName)) : ffrcInvalidTableName;
    ffsrRecoverTableSwap(*fs_, db.Folder()->GetPath(), std::string(tableName));
    if (!FileExists(TableFile(db, tableName)))
      return report ? seRefuse(ffrcNoSuchTable, "Table " + ffQuotedName(std::string(tableName)) +
                                                    " does not exist in " + seDatabaseWords(db) + ".")
                    : ffrcNoSuchTable;
    TffSrTable t(this, bufMgr_.get(), db.Folder(), tableName);
    PrepareTable(t);
    t.OpenFiles(nullptr, IsServerTable(tableName) ? 1 : 0, 0);
    dict.ClearReadOnly();
    dict.Assign(&t.GetDictionary());
    return 0;
  } catch (const std::exception& e) {
    if (!report) return ConvertServerException(e, nullptr, true);
    // Counted, and told without the server's folders, as an open of the
    // table's file is (TableOpen's object): it fails the same way.
    return ConvertException(e, &db, "opening " + std::string(tableName));
  }
}

TffResult TffServerEngine::seDeleteTable(TffSrDatabase& db, std::string_view tableName) {
  TffServerDataDict dict(4096);
  // A file that is no table is deleted all the same.
  const TffResult r = seGetDictionary(db, tableName, dict, false);
  try {
    if (r == 0) {
      std::vector<std::string> exts;
      for (Integer i = 1; i < dict.FileCount(); ++i) exts.push_back(dict.GetFileExtension(i));
      for (const std::string& f : ffTableFileNames(db.Folder()->GetPath(), tableName, exts))
        if (FileExists(f)) ffDeleteFile(f, fs_);
    } else if (r == ffrcInvalidTableName) {
      return r;
    } else if (r != ffrcNoSuchTable) {
      const std::string f = TableFile(db, tableName);
      if (FileExists(f)) ffDeleteFile(f, fs_);
    }
    fs_->SyncFolder(db.Folder()->GetPath());
  } catch (const std::exception& e) {
    return ConvertException(e, &db, std::string(tableName));
  }
  return 0;
}

TffResult TffServerEngine::TableOpen(TffDatabaseID databaseID, const TffName& tableName, bool forServer,
                                     const TffName& indexName, Integer indexID, TffOpenMode openMode,
                                     TffShareMode shareMode, DWORD timeOut, TffCursorID& cursorID, TStream* stream) {
  cursorID = 0;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  // A table that cannot be opened fails every open the same way: counted
  // under its opening, which only an open of it that goes through ends
  // (a save of another table, or of this one through a cursor opened
  // before, says nothing of it). Apart from the table's own failures, so
  // that an open does not end a lock wait's count for it.
  const std::string object = "opening " + std::string(tableName);
  const TffResult result = Guard([&]() -> TffResult {
    if (TffResult r = db->Extenders().Notify(db.get(), kActRead, ffeaNoAction)) return r;
    seCheckTableName(tableName, false);
    if (GetIsReadOnly()) openMode = omReadOnly;
    if (openMode == omReadWrite && db->OpenMode() == omReadOnly)
      return seRefuse(kDatabaseReadOnly, "The database of " + seDatabaseWords(*db) + " was opened read-only: " +
                                             ffTableWords(tableName) + " cannot be opened for writing in it.");
    const TffShareMode sm = db->ShareMode() == smShared ? shareMode : smExclusive;
    if (sm == smExclusive) {
      if (TffResult r = seDatabaseRights(*db, TffSrRequest::KeepWritersOut, tableName)) return r;
    }
    std::shared_ptr<TffSrCursor> c = NewCursor(db.ptr(), timeOut);
    try {
      c->Open(tableName, indexName, 0, false, forServer ? 1 : 0, sm, openMode, indexID);
    } catch (...) {
      c->Free();
      throw;
    }
    db->Cursors().Add(c);
    cursorID = c->Handle();
    if (stream) {
      Byte word[4];
      ffPutDW(word, 0, cursorID);
      stream->Write(word, 4);
      c->Dictionary().WriteToStream(*stream);
      ffPutDW(word, 0, DWORD(c->IndexID()));
      stream->Write(word, 4);
    }
    return 0;
  }, db.get(), object);
  if (result == 0) LogSavedAgain(LogSubject(*db), {object});
  return result;
}

TffResult TffServerEngine::TableBuild(TffDatabaseID databaseID, bool overwrite, const TffName& tableName,
                                      bool forServer, const TffDataDictionary& dict) {
  if (GetIsReadOnly()) return seRefuse(kDatabaseReadOnly, ServerReadOnly("build " + ffTableWords(tableName)));
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (TffResult r = seDatabaseRights(*db, TffSrRequest::ChangeStructure, tableName, "build " + ffTableWords(tableName)))
    return r;
  ffSetDeadline(db->Timeout());
  if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeTabBuild, ffeaTabBuildFail)) return r;
  if (db->OpenMode() == omReadOnly)
    return seRefuse(kDatabaseReadOnly, "The database of " + seDatabaseWords(*db) + " was opened read-only: " +
                                           ffTableWords(tableName) + " cannot be built in it.");
  const TffResult result = Guard([&]() -> TffResult {
    if (!ffVerifyTableName(tableName)) return seRefuse(ffrcInvalidTableName, seBadTableNameWords(tableName));
    seCheckTableName(tableName, false);
    if (TffResult r = dict.CheckNameLengths()) return r;
    TableListWrite w(tables_);
    if (TffSrBaseTable* t = tables_.GetTableFromName(tableName, db->Folder())) {
      tables_.RemoveIfUnusedLocked(t);
      if (tables_.GetTableFromName(tableName, db->Folder()))
        return seRefuse(kTableOpen, TableIsOpen(tableName, "built anew"));
    }
    TffSrTable t(this, bufMgr_.get(), db->Folder(), tableName);
    PrepareTable(t);
    if (FileExists(TableFile(*db, tableName))) {
      if (!overwrite)
        return seRefuse(kTableExists, "Table " + ffQuotedName(tableName) + " already exists in " +
                                          seDatabaseWords(*db) + ": the name is taken.");
      // The table built anew under its name is a later state of it: one put
      // back from before a commit that wrote both is still told apart
      // (rule 23).
      t.CarryJointCommitsOf(TableFile(*db, tableName));
      seDeleteTable(*db, tableName);
    }
    if (TffResult r = seTransactionStart(*db, false, true)) return r;
    try {
      t.BuildTable(db->Transaction(), forServer ? 1 : 0, nullptr, 0, dict);
    } catch (...) {
      seTransactionRollback(*db);
      t.CloseFiles(false, nullptr);
      seDeleteTable(*db, tableName);
      throw;
    }
    const TffResult r = seTransactionCommit(*db);
    if (r != 0) {
      seTransactionRollback(*db);
      t.CloseFiles(false, nullptr);
      seDeleteTable(*db, tableName);
    }
    return r;
  }, db.get(), tableName);
  if (result != 0) db->Extenders().Notify(db.get(), ffeaTabBuildFail, ffeaNoAction);
  return result;
}

TffResult TffServerEngine::TableDelete(TffDatabaseID databaseID, const TffName& tableName) {
  if (GetIsReadOnly()) return seRefuse(ffrcTableReadOnly, ServerReadOnly("delete " + ffTableWords(tableName)));
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (TffResult r =
          seDatabaseRights(*db, TffSrRequest::ChangeStructure, tableName, "delete " + ffTableWords(tableName)))
    return r;
  ffSetDeadline(db->Timeout());
  if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeTabDelete, ffeaTabDeleteFail)) return r;
  return Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    TableListWrite w(tables_);
    if (TffSrBaseTable* t = tables_.GetTableFromName(tableName, db->Folder())) {
      tables_.RemoveIfUnusedLocked(t);
      if (tables_.GetTableFromName(tableName, db->Folder()))
        return seRefuse(kTableOpen, TableIsOpen(tableName, "deleted"));
    }
    return seDeleteTable(*db, tableName);
  }, db.get(), tableName);
}

TffResult TffServerEngine::TableRename(TffDatabaseID databaseID, const TffName& oldName, const TffName& newName) {
  if (!ffVerifyTableName(newName)) return seRefuse(ffrcInvalidTableName, seBadTableNameWords(newName));
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (TffResult r = seDatabaseRights(*db, TffSrRequest::ChangeStructure, oldName,
                                     "rename " + ffTableWords(oldName) + " to " + ffQuotedName(newName)))
    return r;
  ffSetDeadline(db->Timeout());
  if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeTabRename, ffeaTabRenameFail)) return r;
  return Guard([&]() -> TffResult {
    seCheckTableName(oldName, false);
    seCheckTableName(newName, false);
    TableListWrite w(tables_);
    if (TffSrBaseTable* t = tables_.GetTableFromName(oldName, db->Folder())) {
      tables_.RemoveIfUnusedLocked(t);
      if (tables_.GetTableFromName(oldName, db->Folder())) return seRefuse(kTableOpen, TableIsOpen(oldName, "renamed"));
    }
    TffServerDataDict dict(4096);
    if (TffResult r = seGetDictionary(*db, oldName, dict)) return r;
    std::vector<std::string> exts;
    for (Integer i = 1; i < dict.FileCount(); ++i) exts.push_back(dict.GetFileExtension(i));
    if (FileExists(TableFile(*db, newName)))
      return seRefuse(kTableExists, "Table " + ffQuotedName(newName) + " already exists in " + seDatabaseWords(*db) +
                                        ": " + ffTableWords(oldName) + " cannot take a name that is taken.");
    ffRenameTableFiles(db->Folder()->GetPath(), oldName, newName, exts);
    // What the names held before is what a live snapshot saw there.
    std::vector<std::string> names = ffTableFileNames(db->Folder()->GetPath(), newName, exts);
    for (std::string& n : ffTableFileNames(db->Folder()->GetPath(), oldName, exts)) names.push_back(std::move(n));
    bufMgr_->NoteFilesReplaced(names);
    fs_->SyncFolder(db->Folder()->GetPath());
    return 0;
  }, db.get(), oldName);
}

TffResult TffServerEngine::TableEmpty(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName) {
  if (GetIsReadOnly())
    return seRefuse(ffrcTableReadOnly, ServerReadOnly(tableName.empty() ? std::string("empty a table")
                                                                        : "empty " + ffTableWords(tableName)));
  if (cursorID != 0) {
    TffSrActive<TffSrCursor> c;
    if (TffResult r = FindCursor(*this, cursorID, c)) return r;
    TffSrDatabase& db = c->Database();
    if (TffResult r = seDatabaseRights(db, TffSrRequest::DeleteRecords, c->Table().GetName(),
                                       "empty " + ffTableWords(c->Table().GetName())))
      return r;
    // Only a transaction the frame started ends here: an empty inside the
    // caller's transaction stays part of it, to commit or roll back.
    return seWritingFrame(
        db, [&] { return c->EnsureWritable(false, false); }, [&] { return c->Empty(); }, c->Table().GetName());
  }
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  TffServerDataDict dict(4096);
  TffResult r = Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    return seGetDictionary(*db, tableName, dict);
  }, db.get(), "opening " + std::string(tableName));
  if (r != 0) return r;
  // The table is built anew, which needs the rights of a build: asked
  // where the build would ask, so that the words say what was asked.
  if (TffResult rights = seDatabaseRights(*db, TffSrRequest::ChangeStructure, tableName,
                                          "empty " + ffTableWords(tableName) + " without a cursor on it"))
    return rights;
  db.Release();
  return TableBuild(databaseID, true, tableName, IsServerTable(tableName), dict);
}

namespace {

// The header's index count of a table's data file moves by `delta` inside
// the database's transaction.
void AdjustHeaderIndexCount(TffSrBaseTable& t, TffSrTransaction* trans, Integer delta) {
  TffTransInfo ti = t.TransInfo(trans);
  TffReleaseMethod rel;
  PffBlock h = t.GetBufMgr()->GetBlock(t.GetFileInfo(0), 0, &ti, true, rel);
  ffPutDW(h, ffhdr::IndexCount, DWORD(Integer(ffGetDW(h, ffhdr::IndexCount)) + delta));
  rel(h);
}

}  // namespace

template <typename F>
TffResult TffServerEngine::IndexChange(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                       const char* verb, Integer headerDelta, F&& change) {
  TffCursorID own = 0;
  TffCursorID id = cursorID;
  if (id == 0) {
    TffSrActive<TffSrDatabase> db;
    if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
    // A client who may not keep the writers out is refused the open for
    // exclusive use below (10498): refused here as what he asked for.
    const TffSrClient& client = db->Session().Client();
    if (!client.MayDo(TffSrRequest::KeepWritersOut))
      return seRefuse(ffrcNoRights, ffNoRightsWords(client.UserID(), client.Rights(), TffSrRequest::ChangeStructure,
                                                    std::string(verb) + " " + ffTableWords(tableName), {}));
    const DWORD timeout = db->Timeout();
    db.Release();
    if (TffResult r = TableOpen(databaseID, tableName, false, "", 0, omReadWrite, smExclusive, timeout, own, nullptr))
      return r;
    id = own;
  }
  TffResult r;
  {
    TffSrActive<TffSrCursor> c;
    r = FindCursor(*this, id, c);
    if (r == 0)
      r = seDatabaseRights(c->Database(), TffSrRequest::ChangeStructure, c->Table().GetName(),
                           std::string(verb) + " " + ffTableWords(c->Table().GetName()));
    if (r == 0) {
      TffSrDatabase& db = c->Database();
      // Not without its transaction: a start refused (15443 in a spoilt
      // one of the caller's) changes nothing.
      r = seTransactionStart(db, false, true);
      if (r == 0) {
        r = Guard([&]() -> TffResult {
          if (TffResult rc = change(*c)) return rc;
          AdjustHeaderIndexCount(c->Table(), db.Transaction(), headerDelta);
          return 0;
        });
        if (r == 0) {
          r = seTransactionCommit(db);
          if (r != 0) seTransactionRollback(db);
        } else {
          seTransactionRollback(db);
        }
      }
    }
  }
  if (own != 0) {
    CursorClose(own);
    tables_.RemoveUnusedTables();
  }
  return r;
}

TffResult TffServerEngine::TableAddIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                         const TffIndexDescriptor& index) {
  // A table file holds index names of 31 characters: a longer one is
  // refused, not cut.
  if (index.idName.size() > 31) return ffrcInvalidIndexDesc;
  return IndexChange(databaseID, cursorID, tableName, "add an index to", 1,
                     [&](TffSrCursor& c) { return c.AddIndexToTable(index); });
}

TffResult TffServerEngine::TableDropIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                          const TffName& indexName, Integer indexID) {
  // The header's index count goes down with the index, as it went up when
  // the index was added.
  return IndexChange(databaseID, cursorID, tableName, "drop an index of", -1,
                     [&](TffSrCursor& c) { return c.DropIndexFromTable(indexName, indexID); });
}

TffResult TffServerEngine::TableGetAutoInc(TffCursorID cursorID, TffWord32& value) {
  value = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    value = c.ReadAutoIncValue();
    return 0;
  });
}

TffResult TffServerEngine::TableSetAutoInc(TffCursorID cursorID, TffWord32 value) {
  return WriteFrame(*this, cursorID, TffSrRequest::SetAutoInc, false, false, WriteKind::Other,
                    [&](TffSrCursor& c) -> TffResult {
                      c.SetAutoIncValue(value);
                      return 0;
                    });
}

TffResult TffServerEngine::TableGetDictionary(TffDatabaseID databaseID, const TffName& tableName, bool,
                                              TStream& stream) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    TffServerDataDict dict(4096);
    TffResult r;
    {
      TableListWrite w(tables_);
      r = seGetDictionary(*db, tableName, dict);
    }
    if (r == 0) dict.WriteToStream(stream);
    return r;
  }, db.get(), "opening " + std::string(tableName));
}

TffResult TffServerEngine::TableGetRecCount(TffCursorID cursorID, Integer& count) {
  count = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.GetRecordCount(count); });
}

TffResult TffServerEngine::TableGetVersion(TffDatabaseID databaseID, const TffName& tableName, Integer& version) {
  version = 0;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return Guard([&]() -> TffResult {
    TableListWrite w(tables_);
    if (TffSrBaseTable* t = tables_.GetTableFromName(tableName, db->Folder())) {
      version = t->GetFileInfo(0)->fiFFVersion;
      return 0;
    }
    if (!ffVerifyTableName(tableName)) ffRaiseServer(fferrBadTableName, {tableName});
    const std::string f = TableFile(*db, tableName);
    if (!FileExists(f)) ffRaiseServer(fferrNoSuchTable, {tableName, db->Alias()});
    TffFileInfoPtr fi = ffNewFileInfo(f, "FF2", nullptr, fs_);
    ffOpenFile(fi.get(), false, ffcShareAll, false, false);
    Byte h[ffcHeaderRecordSize];
    ffReadFileExactAt(fi.get(), TffInt64{}, ffcHeaderRecordSize, h);
    ffCloseFile(fi.get());
    // A file that is no table's has no version to read: refused as its
    // open refuses it, naming the file.
    ffCheckHeaderRecord(fi.get(), h);
    version = Integer(ffGetDW(h, ffhdr::FFVersion));
    return 0;
  }, db.get(), "opening " + std::string(tableName));
}

TffResult TffServerEngine::TableIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) {
  isLocked = false;
  if (lockType == ffsltNone) return 0;
  // The lock TableLockAcquire takes and TableLockRelease gives back: the
  // cursor's content lock. The table lock every open takes would answer
  // for the open, never for the caller's own lock.
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    isLocked = c.Table().HasContentLock(c.CursorOwner(), ffMapLockRequest(lockType, true));
    return 0;
  });
}

TffResult TffServerEngine::TableLockAcquire(TffCursorID cursorID, TffLockType lockType) {
  if (lockType == ffsltNone) return 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    // Any table lock a cursor holds, whatever its mode, refuses every other
    // cursor's write (TffSrBaseCursor::EnsureWritable): so is any request
    // for one, a mode no client asks for included.
    if (TffResult r = seDatabaseRights(c.Database(), TffSrRequest::LockTable, c.Table().GetName())) return r;
    const TffLockType lock = ffMapLockRequest(lockType, true);
    // A request that names no lock would hold an entry of none, which
    // keeps the writers out all the same.
    if (lock == ffsltNone) return ffrcInvalidParam;
    c.Table().AcquireContentLock(c.CursorOwner(), lock);
    return 0;
  });
}

TffResult TffServerEngine::TableLockRelease(TffCursorID cursorID, bool allLocks) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    c.Table().RelContentLock(c.CursorOwner(), allLocks);
    return 0;
  });
}

// ============================================================================
// Cursors
// ============================================================================

TffResult TffServerEngine::CursorClone(TffCursorID cursorID, TffOpenMode openMode, TffCursorID& newCursorID) {
  newCursorID = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    std::shared_ptr<TffSrCursor> n = c.CloneCursor(openMode);
    c.Database().Cursors().Add(n);
    newCursorID = n->Handle();
    return 0;
  });
}

TffResult TffServerEngine::CursorClose(TffCursorID cursorID) {
  std::shared_ptr<TffSrCursor> c = handles_.FindAs<TffSrCursor>(cursorID, TffSrKind::Cursor);
  if (!c) return ffrcUnknownCursor;
  return Guard([&]() -> TffResult {
    if (c->CanClose(true))
      c->Free();
    else
      c->RequestClose();
    return 0;
  });
}

TffResult TffServerEngine::CursorCompareBookmarks(TffCursorID cursorID, const void* bookmark1, const void* bookmark2,
                                                  Integer& compareResult) {
  compareResult = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) {
    return c.CompareBookmarks(static_cast<const Byte*>(bookmark1), static_cast<const Byte*>(bookmark2),
                              compareResult);
  });
}

TffResult TffServerEngine::CursorCopyRecords(TffCursorID srcCursorID, TffCursorID destCursorID, bool copyBLOBs) {
  TffSrActive<TffSrCursor> src;
  if (TffResult r = FindCursor(*this, srcCursorID, src)) return r;
  return ReadFrame(*this, destCursorID, [&](TffSrCursor& dest) -> TffResult {
    if (TffResult r = seDatabaseRights(dest.Database(), TffSrRequest::InsertRecords, dest.Table().GetName())) return r;
    return dest.CopyRecords(*src, copyBLOBs ? ffbcmCreateNew : ffbcmNoCopy);
  });
}

TffResult TffServerEngine::CursorDeleteRecords(TffCursorID cursorID) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (TffResult r = seDatabaseRights(c.Database(), TffSrRequest::DeleteRecords, c.Table().GetName())) return r;
    return c.DeleteRecords();
  });
}

TffResult TffServerEngine::CursorGetBookmark(TffCursorID cursorID, void* bookmark) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    c.GetBookmark(static_cast<Byte*>(bookmark));
    return 0;
  });
}

TffResult TffServerEngine::CursorGetBookmarkSize(TffCursorID cursorID, Integer& size) {
  size = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    size = c.GetBookmarkSize();
    return 0;
  });
}

TffResult TffServerEngine::CursorListBLOBFreeSpace(TffCursorID cursorID, bool inMemory, TStream& stream) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    TffSrDatabase& db = c.Database();
    const bool started = !db.Transaction() && seTransactionStart(db, false, true) == 0;
    try {
      c.Table().ListBLOBFreeSpace(db.Transaction(), inMemory, stream);
    } catch (...) {
      if (started) seTransactionRollback(db);
      throw;
    }
    if (started) seTransactionRollback(db);
    return 0;
  });
}

namespace {
// The size of a filter block (bytes 2-3); blocks of 10 bytes or less hold
// no expression.
size_t FilterSize(const void* expression) {
  if (!expression) return 0;
  const Byte* b = static_cast<const Byte*>(expression);
  return size_t(b[2]) | size_t(b[3]) << 8;
}
}  // namespace

TffResult TffServerEngine::CursorSetFilter(TffCursorID cursorID, const void* expression, DWORD timeout) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) {
    return c.SetFilter(static_cast<const Byte*>(expression), FilterSize(expression), Integer(timeout));
  });
}

TffResult TffServerEngine::CursorOverrideFilter(TffCursorID cursorID, const void* expression, DWORD timeout) {
  if (FilterSize(expression) <= 10) expression = nullptr;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) {
    return c.OverrideFilter(static_cast<const Byte*>(expression), FilterSize(expression), Integer(timeout));
  });
}

TffResult TffServerEngine::CursorRestoreFilter(TffCursorID cursorID) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.RestoreFilter(); });
}

TffResult TffServerEngine::CursorResetRange(TffCursorID cursorID) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (c.IndexID() == 0) return ffrcNoAssocIndex;
    c.ResetRange();
    return 0;
  });
}

TffResult TffServerEngine::CursorSetRange(TffCursorID cursorID, bool directKey, Integer startFieldCount,
                                          Integer startPartialLen, const void* startKey, bool startInclusive,
                                          Integer endFieldCount, Integer endPartialLen, const void* endKey,
                                          bool endInclusive) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (c.IndexID() == 0) return ffrcNoAssocIndex;
    return c.SetRange(directKey,
                      {static_cast<const Byte*>(startKey), startFieldCount, startPartialLen, startInclusive},
                      {static_cast<const Byte*>(endKey), endFieldCount, endPartialLen, endInclusive});
  });
}

TffResult TffServerEngine::CursorSetTimeout(TffCursorID cursorID, DWORD timeout) {
  TffSrActive<TffSrCursor> c;
  if (TffResult r = seCheckIDAndGet<TffSrCursor>(cursorID, TffSrKind::Cursor, ffrcUnknownCursor, c)) return r;
  c->SetTimeout(timeout);
  return 0;
}

TffResult TffServerEngine::CursorSetToBegin(TffCursorID cursorID) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    c.SetToBegin();
    return 0;
  });
}

TffResult TffServerEngine::CursorSetToEnd(TffCursorID cursorID) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    c.SetToEnd();
    return 0;
  });
}

TffResult TffServerEngine::CursorSetToBookmark(TffCursorID cursorID, const void* bookmark) {
  return ReadFrame(*this, cursorID,
                   [&](TffSrCursor& c) { return c.SetToBookmark(static_cast<const Byte*>(bookmark)); });
}

TffResult TffServerEngine::CursorSetToCursor(TffCursorID destCursorID, TffCursorID srcCursorID) {
  std::shared_ptr<TffSrCursor> src = handles_.FindAs<TffSrCursor>(srcCursorID, TffSrKind::Cursor);
  if (!src) return ffrcUnknownCursor;
  return ReadFrame(*this, destCursorID, [&](TffSrCursor& c) { return c.SetToCursor(*src); });
}

TffResult TffServerEngine::CursorSetToKey(TffCursorID cursorID, Integer searchAction, bool directKey,
                                          Integer fieldCount, Integer partialLength, const void* keyData) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (c.IndexID() == 0) return ffrcNoAssocIndex;
    return c.SetToKey(TffSearchKeyAction(searchAction), directKey, static_cast<const Byte*>(keyData), fieldCount,
                      partialLength);
  });
}

TffResult TffServerEngine::CursorSwitchToIndex(TffCursorID cursorID, const TffName& indexName, Integer indexID,
                                               bool posnOnRec) {
  TffSrActive<TffSrCursor> c;
  if (TffResult r = seCheckIDAndGet<TffSrCursor>(cursorID, TffSrKind::Cursor, ffrcUnknownCursor, c)) return r;
  const TffServerDataDict& d = c->Dictionary();
  if (!indexName.empty()) {
    indexID = d.GetIndexFromName(indexName);
    if (indexID < 0) return ffrcIndexNotExist;
  } else if (indexID < 0 || indexID >= d.IndexCount()) {
    return ffrcIndexNotExist;
  }
  if (indexID == c->IndexID()) return 0;
  ffSetDeadline(c->Timeout());
  return Guard([&]() { return c->SwitchToIndex(indexID, posnOnRec); });
}

// ============================================================================
// Records
// ============================================================================

TffResult TffServerEngine::RecordDelete(TffCursorID cursorID, uint8_t* data) {
  return WriteFrame(*this, cursorID, TffSrRequest::DeleteRecords, true, true, WriteKind::Delete,
                    [&](TffSrCursor& c) { return c.DeleteRecord(data); });
}

TffResult TffServerEngine::RecordDeleteBatch(TffCursorID cursorID, Integer count, Integer bookmarkSize,
                                             const uint8_t* bookmarks, std::vector<TffResult>& errors) {
  errors.assign(size_t(std::max(count, 0)), 0);
  return WriteFrame(*this, cursorID, std::nullopt, false, false, WriteKind::Other, [&](TffSrCursor& c) -> TffResult {
    // The cursor is active for the whole batch; activating it again for each
    // record would be refused, so each record takes a single delete's steps
    // on it directly.
    for (Integer i = 0; i < count; ++i) {
      TffResult r = Guard([&] { return c.SetToBookmark(bookmarks + size_t(i) * size_t(bookmarkSize)); }, &c.Database(), c.Table().GetName());
      if (r == 0) r = seDatabaseRights(c.Database(), TffSrRequest::DeleteRecords, c.Table().GetName());
      if (r == 0) r = Guard([&] { return c.EnsureWritable(true, true); }, &c.Database(), c.Table().GetName());
      if (r == 0) {
        r = Guard([&] { return c.DeleteRecord(nullptr); }, &c.Database(), c.Table().GetName());
        // As for a single delete: a failed one may have changed part of
        // the indexes, so the transaction can only be rolled back.
        if (r != 0 && r != ffrcRecDeleted && c.Database().Transaction()) c.Database().MarkTransCorrupt();
      }
      errors[size_t(i)] = r;
    }
    return 0;
  });
}

TffResult TffServerEngine::RecordExtractKey(TffCursorID cursorID, const uint8_t* data, uint8_t* key) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.ExtractKey(data, key); });
}

TffResult TffServerEngine::RecordGet(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (TffResult r = RecordLockRights(c, lockType)) return r;
    return c.GetRecord(data, ffMapLockRequest(lockType, false));
  });
}

TffResult TffServerEngine::RecordGetBatch(TffCursorID cursorID, Integer wanted, Integer recordLength, uint8_t* data,
                                          Integer& count, TffResult& error) {
  count = 0;
  error = 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    error = c.GetNextRecord(data, ffsltNone);
    if (error != 0) return error == DBIERR_FF_FilterTimeout ? error : 0;
    count = 1;
    while (count < wanted) {
      error = c.GetNextRecord(data + size_t(count) * size_t(recordLength), ffsltNone);
      if (error != 0) break;
      ++count;
    }
    return 0;
  });
}

TffResult TffServerEngine::RecordGetForKey(TffCursorID cursorID, bool directKey, Integer fieldCount,
                                           Integer partialLength, const void* keyData, uint8_t* data,
                                           bool firstCall) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) {
    return c.GetRecordForKey(firstCall, fieldCount, directKey, data, static_cast<const Byte*>(keyData),
                             partialLength);
  });
}

TffResult TffServerEngine::RecordGetNext(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (TffResult r = RecordLockRights(c, lockType)) return r;
    return c.GetNextRecord(data, ffMapLockRequest(lockType, false));
  });
}

TffResult TffServerEngine::RecordGetPrior(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    if (TffResult r = RecordLockRights(c, lockType)) return r;
    return c.GetPriorRecord(data, ffMapLockRequest(lockType, false));
  });
}

TffResult TffServerEngine::RecordInsert(TffCursorID cursorID, TffLockType lockType, const uint8_t* data) {
  return WriteFrame(*this, cursorID, TffSrRequest::InsertRecords, false, true, WriteKind::Other, [&](TffSrCursor& c) {
    // The table fills defaults and the auto-increment value into its copy.
    std::vector<Byte> rec(data, data + c.Dictionary().GetRecordLength());
    return c.InsertRecord(rec.data(), ffMapLockRequest(lockType, false));
  });
}

TffResult TffServerEngine::RecordInsertBatch(TffCursorID cursorID, Integer count, Integer recordLength,
                                             const uint8_t* data, std::vector<TffResult>& errors) {
  errors.assign(size_t(std::max(count, 0)), 0);
  return WriteFrame(*this, cursorID, std::nullopt, false, false, WriteKind::Other, [&](TffSrCursor& c) -> TffResult {
    // As for the delete batch: a single insert's steps on the active cursor.
    const TffResult rights = seDatabaseRights(c.Database(), TffSrRequest::InsertRecords, c.Table().GetName());
    for (Integer i = 0; i < count; ++i) {
      TffResult r = rights;
      if (r == 0) r = Guard([&] { return c.EnsureWritable(false, true); }, &c.Database(), c.Table().GetName());
      if (r == 0) {
        // Never more than the caller's stride is read from its record.
        const uint8_t* from = data + size_t(i) * size_t(recordLength);
        std::vector<Byte> rec(size_t(c.Dictionary().GetRecordLength()), 0);
        std::copy(from, from + std::min(rec.size(), size_t(std::max(recordLength, 0))), rec.begin());
        r = Guard([&] { return c.InsertRecord(rec.data(), ffMapLockRequest(2, false)); }, &c.Database(), c.Table().GetName());
      }
      errors[size_t(i)] = r;
    }
    return 0;
  });
}

TffResult TffServerEngine::RecordIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) {
  isLocked = false;
  if (lockType == ffsltNone) return 0;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    isLocked = c.IsRecordLocked(ffMapLockRequest(lockType, true));
    return 0;
  });
}

TffResult TffServerEngine::RecordModify(TffCursorID cursorID, const uint8_t* data, bool relLock) {
  return WriteFrame(*this, cursorID, TffSrRequest::ModifyRecord, true, false, WriteKind::Other,
                    [&](TffSrCursor& c) { return c.ModifyRecord(data, relLock); });
}

TffResult TffServerEngine::RecordRelLock(TffCursorID cursorID, bool allLocks) {
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) -> TffResult {
    c.RelRecordLock(allLocks);
    return 0;
  });
}

// ============================================================================
// BLOBs
// ============================================================================

TffResult TffServerEngine::BLOBCreate(TffCursorID cursorID, TffInt64& blobNr) {
  blobNr = TffInt64{};
  const TffResult r = WriteFrame(*this, cursorID, TffSrRequest::WriteBLOB, false, false, WriteKind::Other,
                                 [&](TffSrCursor& c) { return c.BLOBAdd(blobNr); });
  // A BLOB whose commit failed was rolled back: its number names nothing.
  if (r != 0) blobNr = TffInt64{};
  return r;
}

TffResult TffServerEngine::BLOBDelete(TffCursorID cursorID, const TffInt64& blobNr) {
  const TffInt64 nr = blobNr;
  return WriteFrame(*this, cursorID, TffSrRequest::DeleteBLOB, false, false, WriteKind::Other,
                    [&](TffSrCursor& c) { return c.BLOBDelete(nr); });
}

TffResult TffServerEngine::BLOBFree(TffCursorID cursorID, const TffInt64& blobNr, bool readOnly) {
  if (readOnly) return 0;
  const TffInt64 nr = blobNr;
  TffResult modified = 0;
  // An empty BLOB that was deleted is a success for the transaction.
  auto free = [&](TffSrCursor& c) {
    const TffResult rc = c.BLOBFree(nr);
    if (rc == ffrcBLOBModified) {
      modified = rc;
      return TffResult(0);
    }
    return rc;
  };
  const TffResult r = WriteFrame(*this, cursorID, TffSrRequest::WriteBLOB, false, false, WriteKind::Other, free);
  return r == 0 ? modified : r;
}

TffResult TffServerEngine::BLOBGetLength(TffCursorID cursorID, const TffInt64& blobNr, DWORD& length) {
  length = 0;
  const TffInt64 nr = blobNr;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.BLOBGetLength(nr, length); });
}

TffResult TffServerEngine::BLOBListSegments(TffCursorID cursorID, const TffInt64& blobNr, TStream& stream) {
  const TffInt64 nr = blobNr;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.BLOBListSegments(nr, stream); });
}

TffResult TffServerEngine::BLOBRead(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                                    void* buffer, DWORD& bytesRead) {
  bytesRead = 0;
  const TffInt64 nr = blobNr;
  return ReadFrame(*this, cursorID, [&](TffSrCursor& c) { return c.BLOBRead(nr, offset, len, buffer, bytesRead); });
}

TffResult TffServerEngine::BLOBTruncate(TffCursorID cursorID, const TffInt64& blobNr, DWORD newLength) {
  const TffInt64 nr = blobNr;
  return WriteFrame(*this, cursorID, TffSrRequest::WriteBLOB, false, false, WriteKind::Other,
                    [&](TffSrCursor& c) { return c.BLOBTruncate(nr, newLength); });
}

TffResult TffServerEngine::BLOBWrite(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                                     const void* buffer) {
  if (len == 0) return 0;
  const TffInt64 nr = blobNr;
  return WriteFrame(*this, cursorID, TffSrRequest::WriteBLOB, false, false, WriteKind::Other,
                    [&](TffSrCursor& c) { return c.BLOBWrite(nr, offset, len, buffer); });
}

TffResult TffServerEngine::FileBLOBAdd(TffCursorID cursorID, const std::string& fileName, TffInt64& blobNr) {
  blobNr = TffInt64{};
  // The storage layer refuses names outside the table's folder.
  const TffResult r = WriteFrame(*this, cursorID, TffSrRequest::WriteBLOB, false, false, WriteKind::Other,
                                 [&](TffSrCursor& c) { return c.FileBLOBAdd(fileName, blobNr); });
  if (r != 0) blobNr = TffInt64{};
  return r;
}

// ============================================================================
// SQL: no SQL engine exists
// ============================================================================

TffResult TffServerEngine::SQLAlloc(TffClientID clientID, TffDatabaseID databaseID, DWORD, TffSqlStmtID& stmtID) {
  stmtID = 0;
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  if (!seCheckDatabaseID(databaseID)) return ffrcUnknownDatabase;
  return kNoSQLEngine;
}

TffResult TffServerEngine::SQLExecDirect(TffClientID clientID, TffDatabaseID databaseID, const std::string&, DWORD,
                                         TffOpenMode, TffCursorID& cursorID, TStream*) {
  cursorID = 0;
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  if (!seCheckDatabaseID(databaseID)) return ffrcUnknownDatabase;
  return kNoSQLEngine;
}

TffResult TffServerEngine::SQLExec(TffSqlStmtID, TffOpenMode, TffCursorID& cursorID, TStream*) {
  cursorID = 0;
  return kNoSQLEngine;
}
TffResult TffServerEngine::SQLFree(TffSqlStmtID) { return kNoSQLEngine; }
TffResult TffServerEngine::SQLPrepare(TffSqlStmtID, const std::string&, TStream*) { return kNoSQLEngine; }
TffResult TffServerEngine::SQLSetParams(TffSqlStmtID, TStream*, TStream*) { return kNoSQLEngine; }

// ============================================================================
// Server information
// ============================================================================

TffResult TffServerEngine::GetServerDateTime(double& dateTime) {
  dateTime = Now();
  return 0;
}

TffResult TffServerEngine::GetServerSystemTime(TffSystemTime& systemTime) {
  systemTime = TffSystemTime::Now();
  return 0;
}

TffResult TffServerEngine::GetServerGUID(std::array<Byte, 16>& guid) {
  std::random_device rd;
  for (Byte& b : guid) b = Byte(rd());
  guid[6] = Byte((guid[6] & 0x0F) | 0x40);
  guid[8] = Byte((guid[8] & 0x3F) | 0x80);
  return 0;
}

TffResult TffServerEngine::GetServerID(std::array<Byte, 16>& id) {
  id = serverID_;
  return 0;
}

namespace {
void PutShortString(std::vector<Byte>& b, size_t off, size_t width, const std::string& s) {
  const size_t n = std::min(s.size(), width - 1);
  b[off] = Byte(n);
  std::memcpy(b.data() + off + 1, s.data(), n);
}
void PutInt(std::vector<Byte>& b, size_t off, Integer v) { ffPutDW(b.data(), int(off), DWORD(v)); }
}  // namespace

TffResult TffServerEngine::GetServerStatistics(std::vector<Byte>& stats) {
  stats.assign(328, 0);
  return Guard([&]() -> TffResult {
    PutShortString(stats, 0, 32, config_.GeneralInfo().giServerName);
    PutInt(stats, 32, ffcVersionNumber);
    PutShortString(stats, 36, 256, ffStateToString(State()));
    PutInt(stats, 292, clients_.Count());
    PutInt(stats, 296, handles_.Count(TffSrKind::Session));
    PutInt(stats, 300, databases_.Count());
    PutInt(stats, 304, tables_.TableCount());
    PutInt(stats, 308, handles_.Count(TffSrKind::Cursor));
    PutInt(stats, 312, bufMgr_->GetRAMUsed());
    PutInt(stats, 316, bufMgr_->GetMaxRAM());
    PutInt(stats, 320, Integer((MonotonicMs() - startTime_) / 1000));
    PutInt(stats, 324, GetClientCount());
    return 0;
  });
}

TffResult TffServerEngine::GetCmdHandlerStatistics(Integer cmdHandlerIdx, Integer& transportCount) {
  transportCount = 0;
  if (cmdHandlerIdx < 0 || cmdHandlerIdx >= GetClientCount()) return kNoObject;
  // Command handlers of this engine carry no transports of their own.
  return 0;
}

TffResult TffServerEngine::GetTransportStatistics(Integer cmdHandlerIdx, Integer transportIdx,
                                                  std::vector<Byte>& stats) {
  stats.clear();
  if (cmdHandlerIdx < 0 || cmdHandlerIdx >= GetClientCount()) return kNoObject;
  Integer transports = 0;
  GetCmdHandlerStatistics(cmdHandlerIdx, transports);
  if (transportIdx < 0 || transportIdx >= transports) return kNoObject;
  return kNoObject;
}
