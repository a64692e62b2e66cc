// Engine operations on transactions, and the table, cursor, record and BLOB
// operations that the table layer serves. Until it does, a table operation
// on a valid database answers "Not implemented yet." and a cursor handle is
// never valid.
#include "db/server/ffsreng.h"

namespace {
constexpr TffResult kNotYet = 12290;
}  // namespace

TffResult TffServerEngine::TransactionStart(TffDatabaseID databaseID, bool failSafe) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return seTransactionStart(*db, failSafe, false);
}

TffResult TffServerEngine::TransactionCommit(TffDatabaseID databaseID) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return seTransactionCommit(*db);
}

TffResult TffServerEngine::TransactionRollback(TffDatabaseID databaseID) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return seTransactionRollback(*db);
}

// ---- Tables ----------------------------------------------------------------------------

TffResult TffServerEngine::TableGetDictionary(TffDatabaseID databaseID, const TffName& tableName, bool,
                                              TStream&) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  return Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    return kNotYet;
  });
}

TffResult TffServerEngine::TableOpen(TffDatabaseID databaseID, const TffName& tableName, bool, const TffName&,
                                     Integer, TffOpenMode, TffShareMode, DWORD, TffCursorID& cursorID, TStream*) {
  cursorID = 0;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  return Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    return kNotYet;
  });
}

TffResult TffServerEngine::TablePack(TffDatabaseID databaseID, const TffName& tableName, TffRebuildID& rebuildID) {
  rebuildID = 0;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  return Guard([&]() -> TffResult {
    seCheckTableName(tableName, false);
    return kNotYet;
  });
}

// ---- Cursors, records, BLOBs ------------------------------------------------------------

namespace {
// The frame's answer for a cursor handle.
TffResult CursorFrame(TffServerEngine& e, TffCursorID id) {
  if (e.State() != ffesStarted) return ffrcServerNotStarted;
  return e.Handles().Find(id, TffSrKind::Cursor) ? kNotYet : ffrcUnknownCursor;
}
}  // namespace

TffResult TffServerEngine::CursorClose(TffCursorID id) {
  return Handles().Find(id, TffSrKind::Cursor) ? kNotYet : ffrcUnknownCursor;
}
TffResult TffServerEngine::CursorSetToBegin(TffCursorID id) { return CursorFrame(*this, id); }
TffResult TffServerEngine::CursorSetToEnd(TffCursorID id) { return CursorFrame(*this, id); }
TffResult TffServerEngine::CursorSetToKey(TffCursorID id, Integer, bool, Integer, Integer, const void*) {
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::CursorSwitchToIndex(TffCursorID id, const TffName&, Integer, bool) {
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::RecordDelete(TffCursorID id, uint8_t*) { return CursorFrame(*this, id); }
TffResult TffServerEngine::RecordGet(TffCursorID id, TffLockType, uint8_t*) { return CursorFrame(*this, id); }
TffResult TffServerEngine::RecordGetNext(TffCursorID id, TffLockType, uint8_t*) { return CursorFrame(*this, id); }
TffResult TffServerEngine::RecordGetPrior(TffCursorID id, TffLockType, uint8_t*) { return CursorFrame(*this, id); }
TffResult TffServerEngine::RecordInsert(TffCursorID id, TffLockType, const uint8_t*) {
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::RecordModify(TffCursorID id, const uint8_t*, bool) { return CursorFrame(*this, id); }
TffResult TffServerEngine::BLOBCreate(TffCursorID id, TffInt64& blobNr) {
  blobNr = TffInt64{};
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::BLOBRead(TffCursorID id, const TffInt64&, DWORD, DWORD, void*, DWORD& bytesRead) {
  bytesRead = 0;
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::BLOBFree(TffCursorID id, const TffInt64&, bool) { return CursorFrame(*this, id); }
TffResult TffServerEngine::BLOBGetLength(TffCursorID id, const TffInt64&, DWORD& length) {
  length = 0;
  return CursorFrame(*this, id);
}
TffResult TffServerEngine::BLOBTruncate(TffCursorID id, const TffInt64&, DWORD) { return CursorFrame(*this, id); }
TffResult TffServerEngine::BLOBWrite(TffCursorID id, const TffInt64&, DWORD, DWORD, const void*) {
  return CursorFrame(*this, id);
}
