// The remote engine's table operations: building, deleting and renaming
// tables, their indexes and rebuilds, auto-increment values, versions and
// table locks, and starting a transaction that locks the cursors' tables.
#include <algorithm>

#include "db/base/ffllexcp.h"
#include "db/remote/ffclreng.h"
#include "db/remote/fftblbdy.h"
#include "platform/rtl/streams.h"

namespace {

// What the engine answers for a field-map line that names no field.
constexpr TffResult kInvalidFieldName = 10038;

// The dictionary's stream form, appended to a body. Its names' lengths and
// the writer check the dictionary first; what they refuse is refused here
// with its code, before any traffic.
TffResult AppendDictionary(TffBody& body, const TffDataDictionary& dict) {
  // A failing name-length check returns its code before the dictionary is written at all.
  if (TffResult rc = dict.CheckNameLengths()) return rc;
  TMemoryStream s;
  try {
    dict.WriteToStream(s);
  } catch (const EffException& e) {
    // A writer exception becomes its error code, and the body gets no dictionary bytes.
    return e.ErrorCode();
  }
  // The stream's whole content is appended to the body.
  body.Bytes(s.Memory(), size_t(s.Size()));
  return 0;
}

}  // namespace

// Cursor 0 means none, and serverCursor 0 is sent; any other id must name a known cursor of the
// same client, or the caller gets false.
bool TFFRemoteServerEngine::OptionalCursor(TffProxyClient* client, TffCursorID cursorID, uint32_t& serverCursor) {
  serverCursor = 0;
  if (cursorID == 0) return true;
  TffProxyCursor* cur = nullptr;
  if (ClientOfCursor(cursorID, cur) != client || !cur) return false;
  serverCursor = cur->serverHandle;
  return true;
}

TffResult TFFRemoteServerEngine::RebuildRequest(TffProxyClient* client, int32_t msgID, const TffBody& body,
                                                TffRebuildID& rebuildID) {
  // Set to -1 on every failure; a null client is handled here, so callers can pass the lookup's
  // result straight in.
  rebuildID = TffRebuildID(-1);
  if (!client) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  const TffResult rc = client->Request(msgID, body, reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The reply must start with the 4-byte rebuild id.
  const uint32_t id = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  rebuildID = id;
  return 0;
}

// ---- transactions over cursors ----

TffResult TFFRemoteServerEngine::TransactionStartWith(TffDatabaseID databaseID, bool failSafe,
                                                      const std::vector<TffCursorID>& cursors) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  // Every value is tagged: the server database handle, the fail-safe flag, the cursor count, then
  // each cursor's server handle, so two cursors give three integers, a boolean and two more
  // integers.
  ffWriteTaggedInteger(body, int32_t(server));
  ffWriteTaggedBoolean(body, failSafe);
  ffWriteTaggedInteger(body, int32_t(cursors.size()));
  for (TffCursorID id : cursors) {
    TffProxyCursor* cur = nullptr;
    // An unknown cursor, or one on another client, fails the whole call before anything is sent.
    if (ClientOfCursor(id, cur) != c || !cur) return ffrcInvalidHandle;
    ffWriteTaggedInteger(body, int32_t(cur->serverHandle));
  }
  return Simple(c, ffnmStartTransactionWith, body);
}

// ---- tables ----

TffResult TFFRemoteServerEngine::TableBuild(TffDatabaseID databaseID, bool overwrite, const TffName& tableName,
                                            bool forServer, const TffDataDictionary& dict) {
  (void)forServer;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  // The overwrite flag and table name come before the dictionary, and a dictionary refused by
  // AppendDictionary returns before any traffic.
  body.U32(server).U8(overwrite).TableName(tableName);
  if (TffResult rc = AppendDictionary(body, dict)) return rc;
  return Simple(c, ffnmBuildTable, body);
}

TffResult TFFRemoteServerEngine::TableDelete(TffDatabaseID databaseID, const TffName& tableName) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  return Simple(c, ffnmDeleteTable, TffBody().U32(server).TableName(tableName));
}

TffResult TFFRemoteServerEngine::TableRename(TffDatabaseID databaseID, const TffName& oldName,
                                             const TffName& newName) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  return Simple(c, ffnmRenameTable, TffBody().U32(server).TableName(oldName).TableName(newName));
}

TffResult TFFRemoteServerEngine::TableGetVersion(TffDatabaseID databaseID, const TffName& tableName,
                                                 Integer& version) {
  version = 0;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  // The reply must start with the 4-byte version.
  const TffResult rc = c->Request(ffnmGetTableVersion, 0, TffBody().U32(server).TableName(tableName), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t v = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  version = Integer(v);
  return 0;
}

// ---- indexes ----

TffResult TFFRemoteServerEngine::TableAddIndex(TffDatabaseID databaseID, TffCursorID cursorID,
                                               const TffName& tableName, const TffIndexDescriptor& index) {
  uint32_t server = 0, serverCursor = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  // Cursor 0 is allowed and sends 0; a cursor on another client refuses the call.
  if (!c || !OptionalCursor(c, cursorID, serverCursor)) return ffrcInvalidHandle;
  TffBody body;
  body.U32(server).U32(serverCursor).TableName(tableName);
  ffWriteIndexDescriptor(body, index);
  const TffResult rc = Simple(c, ffnmAddIndex, body);
  // The local dictionary changes only after the server succeeded and only when a cursor was named.
  if (rc != 0 || cursorID == 0) return rc;
  // The cursor's copy of the dictionary follows the table's, so that its
  // key lengths and index names stay those the server uses.
  if (TffProxyCursor* cur = Cursor(cursorID); cur && cur->dictionary) {
    try {
      // An idCount of -1 takes the AddUserIndex path with an explicit key length; any other count
      // takes AddIndex with the field list.
      if (index.idCount == -1)
        cur->dictionary->AddUserIndex(index.idName, index.idDesc, index.idFile, index.idKeyLen, index.idDups,
                                      index.idAscend, index.idNoCase);
      else
        cur->dictionary->AddIndex(index.idName, index.idDesc, index.idFile, index.idCount, index.idFields,
                                  index.idFieldIHList, index.idDups, index.idAscend, index.idNoCase);
    } catch (const EffException&) {
      // The server took what this copy refuses: the copy stays as it was,
      // and the index is still reached by name through the server.
    }
  }
  return 0;
}

TffResult TFFRemoteServerEngine::TableDropIndex(TffDatabaseID databaseID, TffCursorID cursorID,
                                                const TffName& tableName, const TffName& indexName, Integer indexID) {
  uint32_t server = 0, serverCursor = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c || !OptionalCursor(c, cursorID, serverCursor)) return ffrcInvalidHandle;
  TffBody body;
  body.U32(server).U32(serverCursor).TableName(tableName).Name(indexName).U32(uint32_t(indexID));
  const TffResult rc = Simple(c, ffnmDropIndex, body);
  if (rc != 0 || cursorID == 0) return rc;
  // As the server's cursor does: the index leaves the dictionary and the
  // cursor's own index number moves down with the ones above it.
  if (TffProxyCursor* cur = Cursor(cursorID); cur && cur->dictionary) {
    TffDataDictionary& d = *cur->dictionary;
    // An empty name falls back to indexID; otherwise the index is found by name in the cursor's
    // copy.
    const Integer gone = indexName.empty() ? indexID : d.GetIndexFromName(indexName);
    // Index 0, out-of-range numbers and the cursor's current index are never removed here; with
    // the cursor on index 3, dropping 1 removes it, moves the cursor to 2 and refreshes its name,
    // while dropping 3 changes nothing locally.
    if (gone > 0 && gone < d.IndexCount() && gone != cur->indexID) {
      d.RemoveIndex(gone);
      if (cur->indexID > gone) --cur->indexID;
      cur->indexName = d.GetIndexName(cur->indexID);
    }
  }
  return 0;
}

// ---- rebuilds ----

TffResult TFFRemoteServerEngine::TableReindex(TffDatabaseID databaseID, const TffName& tableName,
                                              const TffName& indexName, Integer indexID, TffRebuildID& rebuildID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  return RebuildRequest(c, ffnmReindexTable,
                        TffBody().U32(server).TableName(tableName).Name(indexName).U32(uint32_t(indexID)), rebuildID);
}

TffResult TFFRemoteServerEngine::TableRestructure(TffDatabaseID databaseID, const TffName& tableName,
                                                  const TffDataDictionary& dict, TStrings* fieldMap,
                                                  TffRebuildID& rebuildID) {
  // Set to -1 first so the local refusals below also report no rebuild.
  rebuildID = TffRebuildID(-1);
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  body.U32(server).TableName(tableName);
  if (TffResult rc = AppendDictionary(body, dict)) return rc;
  // A field map ffWriteFieldMap refuses fails with kInvalidFieldName before any traffic.
  if (!ffWriteFieldMap(body, fieldMap)) return kInvalidFieldName;
  return RebuildRequest(c, ffnmRestructureTable, body, rebuildID);
}

TffResult TFFRemoteServerEngine::TableGetRecCountAsync(TffCursorID cursorID, TffRebuildID& rebuildID) {
  rebuildID = TffRebuildID(-1);
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // A record count taken this way is reported as a rebuild id the caller can follow like any other
  // rebuild.
  return RebuildRequest(c, ffnmGetTableRecCountAsync, TffBody().U32(cur->serverHandle), rebuildID);
}

// ---- auto-increment values ----

TffResult TFFRemoteServerEngine::TableGetAutoInc(TffCursorID cursorID, TffWord32& value) {
  // Reset so any failure reports 0; the reply must start with the 4-byte value.
  value = 0;
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(cursorID, ffnmGetTableAutoIncValue, nullptr, &reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t v = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  value = v;
  return 0;
}

TffResult TFFRemoteServerEngine::TableSetAutoInc(TffCursorID cursorID, TffWord32 value) {
  // The new value goes as 4 bytes after what CursorRequest writes for the cursor.
  return CursorRequest(cursorID, ffnmSetTableAutoIncValue, [&](TffBody& b, const TffProxyCursor&) { b.U32(value); },
                       nullptr);
}

// ---- table locks ----

TffResult TFFRemoteServerEngine::TableIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) {
  return LockQuery(cursorID, ffnmIsTableLocked, lockType, isLocked);
}

TffResult TFFRemoteServerEngine::TableLockAcquire(TffCursorID cursorID, TffLockType lockType) {
  // The lock type is sent as a single byte.
  return CursorRequest(cursorID, ffnmAcqTableLock, [&](TffBody& b, const TffProxyCursor&) { b.U8(lockType); },
                       nullptr);
}

TffResult TFFRemoteServerEngine::TableLockRelease(TffCursorID cursorID, bool allLocks) {
  // The release names no lock type: the cursor's content lock goes, or all.
  return CursorRequest(cursorID, ffnmRelTableLock,
                       [&](TffBody& b, const TffProxyCursor&) { b.U8(ffsltNone).U8(allLocks); }, nullptr);
}
