// The remote engine's cursor, record, BLOB, statement and server-information
// operations. Every count and length in a reply is checked against the bytes
// that came and against what the caller has room for.
#include <cstring>
#include <random>

#include "db/remote/ffclreng.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/streams.h"

namespace {

// Writes a reply into the caller's stream from position 0, leaving it there.
void ToStream(const std::vector<uint8_t>& reply, TStream& stream) {
  // The first reset makes the reply start at offset 0 of the stream; the second leaves the caller
  // reading it from the beginning.
  stream.SetPosition(0);
  // An empty reply writes nothing, so the data pointer of an empty vector is never handed to
  // Write.
  if (!reply.empty()) stream.Write(reply.data(), Integer(reply.size()));
  stream.SetPosition(0);
}

}  // namespace

TffProxyClient* TFFRemoteServerEngine::FirstClient() {
  std::lock_guard lock(mutex_);
  // Server-wide queries go through whichever client sorts first in clients_; with no clients at
  // all the caller gets nullptr, which ServerQuery turns into ffrcInvalidHandle.
  return clients_.empty() ? nullptr : clients_.begin()->second.proxy.get();
}

// Sends msgID over the first client and copies exactly size leading bytes of the reply into out;
// out is written only on success, and reply bytes past size are ignored.
TffResult TFFRemoteServerEngine::ServerQuery(int32_t msgID, const TffBody& body, size_t size, void* out) {
  TffProxyClient* c = FirstClient();
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(msgID, body, reply);
  if (rc != 0) return rc;
  // For example, GetServerDateTime asks for 8 bytes: a 6-byte reply fails here with out untouched,
  // while a 12-byte reply copies its first 8.
  if (reply.size() < size) return ffrcReplyMismatch;
  std::memcpy(out, reply.data(), size);
  return 0;
}

// Both handles must resolve to the same client; an unknown handle or two cursors on different
// clients give nullptr, and serverA and serverB are then not both written.
TffProxyClient* TFFRemoteServerEngine::ClientOfCursors(DWORD a, DWORD b, uint32_t& serverA, uint32_t& serverB) {
  TffProxyCursor* ca = nullptr;
  TffProxyCursor* cb = nullptr;
  TffProxyClient* client = ClientOfCursor(a, ca);
  if (!client || ClientOfCursor(b, cb) != client) return nullptr;
  serverA = ca->serverHandle;
  serverB = cb->serverHandle;
  return client;
}

// The statement's server handle and owning client id are copied while the lock is held, and the
// lock is released before ClientOf resolves the client.
TffProxyClient* TFFRemoteServerEngine::ClientOfStatement(DWORD handle, uint32_t& server) {
  DWORD client = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = statements_.find(handle);
    if (it == statements_.end()) return nullptr;
    server = it->second.serverHandle;
    client = it->second.client;
  }
  return ClientOf(client);
}

// Ids come from nextHandle_, the counter SQLAlloc also uses for statement ids, so a cursor and a
// statement are not handed the same value while it counts up.
DWORD TFFRemoteServerEngine::AddCursor(std::unique_ptr<TffProxyCursor> cursor) {
  std::lock_guard lock(mutex_);
  const DWORD id = nextHandle_++;
  cursors_[id] = std::move(cursor);
  return id;
}

// The lambda copies the pre-built tail into the body CursorRequest builds for this cursor; on
// success the whole reply becomes the stream's content.
TffResult TFFRemoteServerEngine::CursorListing(TffCursorID cursorID, int32_t msgID, const TffBody& tail,
                                               TStream& stream) {
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(
      cursorID, msgID, [&](TffBody& b, const TffProxyCursor&) { b.Bytes(tail.Span().data(), tail.Size()); }, &reply);
  if (rc != 0) return rc;
  ToStream(reply, stream);
  return 0;
}

// ---- cursors ----

TffResult TFFRemoteServerEngine::CursorClone(TffCursorID cursorID, TffOpenMode openMode, TffCursorID& newCursorID) {
  // Zeroed first so that every failure path leaves the caller with no cursor id.
  newCursorID = 0;
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmCursorClone, TffBody().U32(cur->serverHandle).U8(openMode), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The reply must start with a 4-byte server handle for the new cursor; a shorter reply is
  // ffrcReplyMismatch and nothing is registered.
  const uint32_t server = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  auto clone = std::make_unique<TffProxyCursor>();
  clone->serverHandle = server;
  clone->client = cur->client;
  clone->database = cur->database;
  clone->tableName = cur->tableName;
  // The dictionary is copied into a new one of the same block size, so later TableAddIndex or
  // TableDropIndex changes to one cursor's copy leave the other's alone.
  if (cur->dictionary) {
    clone->dictionary = std::make_unique<TffDataDictionary>(cur->dictionary->GetBlockSize());
    clone->dictionary->Assign(cur->dictionary.get());
  }
  clone->indexID = cur->indexID;
  clone->indexName = cur->indexName;
  clone->recordLength = cur->recordLength;
  clone->answerSet = cur->answerSet;
  clone->timeout = cur->timeout;
  // The clone becomes a new local handle of its own.
  newCursorID = AddCursor(std::move(clone));
  return 0;
}

TffResult TFFRemoteServerEngine::CursorCopyRecords(TffCursorID srcCursorID, TffCursorID destCursorID,
                                                   bool copyBLOBs) {
  uint32_t src = 0, dest = 0;
  TffProxyClient* c = ClientOfCursors(srcCursorID, destCursorID, src, dest);
  // Both cursors must belong to one client; the source handle goes first in the body.
  return Simple(c, ffnmCursorCopyRecords, TffBody().U32(src).U32(dest).U8(copyBLOBs));
}

TffResult TFFRemoteServerEngine::CursorDeleteRecords(TffCursorID cursorID) {
  return CursorOp(cursorID, ffnmCursorDeleteRecords);
}

TffResult TFFRemoteServerEngine::CursorSetToCursor(TffCursorID destCursorID, TffCursorID srcCursorID) {
  uint32_t dest = 0, src = 0;
  // Here the destination is looked up and sent first, the reverse of CursorCopyRecords' order.
  TffProxyClient* c = ClientOfCursors(destCursorID, srcCursorID, dest, src);
  return Simple(c, ffnmCursorSetToCursor, TffBody().U32(dest).U32(src));
}

TffResult TFFRemoteServerEngine::CursorListBLOBFreeSpace(TffCursorID cursorID, bool inMemory, TStream& stream) {
  return CursorListing(cursorID, ffnmListBLOBFreeSpace, TffBody().U8(inMemory), stream);
}

// ---- records ----

TffResult TFFRemoteServerEngine::CodesBatch(TffCursorID cursorID, int32_t msgID, Integer count, Integer unitLength,
                                            const uint8_t* units, bool countFirst, std::vector<TffResult>& errors) {
  // Sized to count and zero-filled before any check, so even early failures hand back one slot per
  // item; a negative count gives an empty vector.
  errors.assign(size_t(std::max(count, 0)), 0);
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // Negative values and batches ffBatchTooLarge refuses fail before any traffic; with a count of 0
  // the size check is skipped and only the header goes out.
  if (count < 0 || unitLength < 0 || (count > 0 && ffBatchTooLarge(uint32_t(unitLength), uint32_t(count))))
    return ffrcRowFetchLimit;
  TffBody body;
  body.U32(cur->serverHandle);
  // countFirst picks the header order: the delete batch sends count then bookmark size, the insert
  // batch sends record length then count.
  if (countFirst)
    body.U32(uint32_t(count)).U32(uint32_t(unitLength));
  else
    body.U32(uint32_t(unitLength)).U32(uint32_t(count));
  // The units are sent back to back, for example 3 bookmarks of 10 bytes append 30 bytes.
  body.Bytes(units, size_t(count) * size_t(unitLength));
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(msgID, body, reply);
  if (rc != 0) return rc;
  // The per-item result codes from the reply are read into errors for the count that was sent.
  return ffReadBatchCodesReply(reply, uint32_t(count), errors);
}

TffResult TFFRemoteServerEngine::RecordDeleteBatch(TffCursorID cursorID, Integer count, Integer bookmarkSize,
                                                   const uint8_t* bookmarks, std::vector<TffResult>& errors) {
  return CodesBatch(cursorID, ffnmRecordDeleteBatch, count, bookmarkSize, bookmarks, true, errors);
}

TffResult TFFRemoteServerEngine::RecordInsertBatch(TffCursorID cursorID, Integer count, Integer recordLength,
                                                   const uint8_t* data, std::vector<TffResult>& errors) {
  return CodesBatch(cursorID, ffnmRecordInsertBatch, count, recordLength, data, false, errors);
}

TffResult TFFRemoteServerEngine::RecordGetBatch(TffCursorID cursorID, Integer wanted, Integer recordLength,
                                                uint8_t* data, Integer& count, TffResult& error) {
  // Both outputs are reset so a failure reports no records and no error.
  count = 0;
  error = 0;
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // Unlike CodesBatch, a zero record length is refused here as well as negative values.
  if (wanted < 0 || recordLength <= 0 || ffBatchTooLarge(uint32_t(recordLength), uint32_t(wanted)))
    return ffrcRowFetchLimit;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(
      ffnmRecordGetBatch, TffBody().U32(cur->serverHandle).U32(uint32_t(recordLength)).U32(uint32_t(wanted)),
      reply);
  if (rc != 0) return rc;
  int32_t n = 0, err = 0;
  // The reader gets the record length and wanted count so it can hold the reply to the room the
  // caller asked for; whatever count and error it read are passed out even when rc is nonzero.
  rc = ffReadRecordBatchReply(reply, uint32_t(recordLength), uint32_t(wanted), data, n, err);
  count = n;
  error = err;
  return rc;
}

TffResult TFFRemoteServerEngine::RecordExtractKey(TffCursorID cursorID, const uint8_t* data, uint8_t* key) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // The key length is taken from the cursor's own state, and the reply must supply at least that
  // many bytes.
  const uint32_t keyLen = cur->KeyLength(true);
  TffBody body;
  // A flag byte of 1 tells the server no record was passed; cur->recordLength bytes of record
  // follow it.
  body.U32(cur->serverHandle).U32(keyLen).U8(data == nullptr).Bytes(data, cur->recordLength);
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmRecordExtractKey, body, reply);
  if (rc != 0) return rc;
  // A reply shorter than the key is ffrcReplyMismatch; a null key buffer or a zero key length
  // skips the copy but still succeeds.
  if (reply.size() < keyLen) return ffrcReplyMismatch;
  if (key && keyLen) std::memcpy(key, reply.data(), keyLen);
  return 0;
}

TffResult TFFRemoteServerEngine::RecordIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) {
  return LockQuery(cursorID, ffnmRecordIsLocked, lockType, isLocked);
}

// ---- BLOBs ----

TffResult TFFRemoteServerEngine::BLOBDelete(TffCursorID cursorID, const TffInt64& blobNr) {
  // The BLOB number goes as one 64-bit value after what CursorRequest writes for the cursor.
  return CursorRequest(
      cursorID, ffnmBLOBDelete, [&](TffBody& b, const TffProxyCursor&) { b.U64(blobNr.Value()); }, nullptr);
}

TffResult TFFRemoteServerEngine::BLOBListSegments(TffCursorID cursorID, const TffInt64& blobNr, TStream& stream) {
  return CursorListing(cursorID, ffnmListBLOBSegments, TffBody().U64(blobNr.Value()), stream);
}

TffResult TFFRemoteServerEngine::FileBLOBAdd(TffCursorID cursorID, const std::string& fileName, TffInt64& blobNr) {
  // Reset so that any failure leaves the caller with the empty BLOB number.
  blobNr = TffInt64{};
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(
      cursorID, ffnmAddFileBLOB, [&](TffBody& b, const TffProxyCursor&) { b.Short(fileName, 256); }, &reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The reply must begin with the new BLOB's 64-bit number.
  const uint64_t nr = in.U64();
  if (!in.Ok()) return ffrcReplyMismatch;
  blobNr = TffInt64::From(nr);
  return 0;
}

// ---- statements ----

TffResult TFFRemoteServerEngine::TakeResultSet(DWORD client, DWORD database, const std::vector<uint8_t>& reply,
                                               TffCursorID& cursorID, TStream* stream) {
  // Stays 0 unless the reply describes a result set and a cursor is registered for it.
  cursorID = 0;
  auto cursor = std::make_unique<TffProxyCursor>();
  cursor->dictionary = std::make_unique<TffDataDictionary>(65536);
  // The reply supplies the server cursor handle and fills the dictionary; if it cannot be read,
  // the new cursor is dropped and nothing is registered.
  const TffResult rc = ffReadResultSetReply(reply, cursor->serverHandle, *cursor->dictionary);
  if (rc != 0) return rc;
  // The caller's stream gets the whole reply whether or not a cursor results.
  if (stream) ToStream(reply, *stream);
  // A zero server handle registers no cursor, and the call still succeeds with cursorID 0.
  if (cursor->serverHandle == 0) return 0;
  cursor->client = client;
  cursor->database = database;
  // Result-set cursors start on index 0, with the record length taken from the dictionary the
  // reply filled.
  cursor->answerSet = true;
  cursor->indexID = 0;
  cursor->indexName = cursor->dictionary->GetIndexName(0);
  cursor->recordLength = uint32_t(cursor->dictionary->GetRecordLength());
  cursorID = AddCursor(std::move(cursor));
  return 0;
}

TffResult TFFRemoteServerEngine::SQLAlloc(TffClientID clientID, TffDatabaseID databaseID, DWORD timeout,
                                          TffSqlStmtID& stmtID) {
  stmtID = 0;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  // The database must be reached through the very client the caller names, otherwise nothing is
  // sent.
  if (!c || c != ClientOf(clientID)) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmSQLAlloc, TffBody().U32(server).U32(timeout), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t stmt = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  std::lock_guard lock(mutex_);
  // The statement id comes from the same counter as cursor ids and is recorded with its server
  // handle, client and database.
  stmtID = nextHandle_++;
  statements_[stmtID] = TffProxySQLStmt{stmt, clientID, databaseID};
  return 0;
}

TffResult TFFRemoteServerEngine::SQLExec(TffSqlStmtID stmtID, TffOpenMode openMode, TffCursorID& cursorID,
                                         TStream* stream) {
  cursorID = 0;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfStatement(stmtID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmSQLExec, TffBody().U32(server).U8(openMode), reply);
  if (rc != 0) return rc;
  // The statement is looked up again after the request because the lock was not held during it; if
  // SQLFree removed it meanwhile, ffrcInvalidHandle is returned.
  TffProxySQLStmt stmt;
  {
    std::lock_guard lock(mutex_);
    auto it = statements_.find(stmtID);
    if (it == statements_.end()) return ffrcInvalidHandle;
    stmt = it->second;
  }
  return TakeResultSet(stmt.client, stmt.database, reply, cursorID, stream);
}

TffResult TFFRemoteServerEngine::SQLExecDirect(TffClientID clientID, TffDatabaseID databaseID,
                                               const std::string& query, DWORD timeout, TffOpenMode openMode,
                                               TffCursorID& cursorID, TStream* stream) {
  cursorID = 0;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c || c != ClientOf(clientID)) return ffrcInvalidHandle;
  // The text ends at its first zero byte on the server.
  const std::string text = query.substr(0, query.find('\0'));
  TffBody body;
  // The text goes with a single zero byte after it; a query "SELECT 1" followed by a zero byte and
  // "xyz" sends only "SELECT 1" and the terminator.
  body.U32(server).U32(timeout).U8(openMode).Bytes(text.data(), text.size()).U8(0);
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmSQLExecDirect, body, reply);
  if (rc != 0) return rc;
  return TakeResultSet(clientID, databaseID, reply, cursorID, stream);
}

// The local entry goes before the server is told, and the server's answer is ignored, so the call
// succeeds whenever the handle was known.
TffResult TFFRemoteServerEngine::SQLFree(TffSqlStmtID stmtID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfStatement(stmtID, server);
  if (!c) return ffrcInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    statements_.erase(stmtID);
  }
  Simple(c, ffnmSQLFree, TffBody().U32(server));
  return 0;
}

TffResult TFFRemoteServerEngine::SQLPrepare(TffSqlStmtID stmtID, const std::string& query, TStream* stream) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfStatement(stmtID, server);
  if (!c) return ffrcInvalidHandle;
  // Cut at the first zero byte, as in SQLExecDirect, then sent with one terminating zero.
  const std::string text = query.substr(0, query.find('\0'));
  std::vector<uint8_t> reply;
  const TffResult rc =
      c->Request(ffnmSQLPrepare, TffBody().U32(server).Bytes(text.data(), text.size()).U8(0), reply);
  // The stream receives the reply whatever rc is, before rc is returned.
  if (stream) ToStream(reply, *stream);
  return rc;
}

TffResult TFFRemoteServerEngine::SQLSetParams(TffSqlStmtID stmtID, TStream* params, TStream* stream) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfStatement(stmtID, server);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  body.U32(server);
  if (params) {
    // The whole parameter stream is read from position 0; a negative size gives an empty buffer,
    // and the buffer shrinks to the bytes the read returned, or to none if that is negative.
    std::vector<uint8_t> bytes(size_t(std::max<Int64>(params->Size(), 0)));
    params->SetPosition(0);
    bytes.resize(size_t(std::max<Integer>(params->Read(bytes.data(), Integer(bytes.size())), 0)));
    body.Bytes(bytes.data(), bytes.size());
  }
  std::vector<uint8_t> reply;
  const TffResult rc = c->Request(ffnmSQLSetParams, body, reply);
  // As in SQLPrepare, the reply reaches the stream even when the request failed.
  if (stream) ToStream(reply, *stream);
  return rc;
}

// ---- server information ----

TffResult TFFRemoteServerEngine::GetServerDateTime(double& dateTime) {
  // Preset to the local time so the caller keeps a value if the query fails; on success the
  // server's 8 bytes are copied in as the double.
  dateTime = Now();
  uint8_t bytes[8];
  const TffResult rc = ServerQuery(ffnmGetServerDateTime, TffBody(), sizeof bytes, bytes);
  if (rc == 0) std::memcpy(&dateTime, bytes, sizeof dateTime);
  return rc;
}

TffResult TFFRemoteServerEngine::GetServerSystemTime(TffSystemTime& systemTime) {
  // Preset to local time so a failed query still leaves a usable value.
  systemTime = TffSystemTime::Now();
  uint8_t bytes[16];
  const TffResult rc = ServerQuery(ffnmGetServerSystemTime, TffBody(), sizeof bytes, bytes);
  if (rc != 0) return rc;
  Word* fields[] = {&systemTime.wYear,   &systemTime.wMonth,  &systemTime.wDayOfWeek, &systemTime.wDay,
                    &systemTime.wHour,   &systemTime.wMinute, &systemTime.wSecond,    &systemTime.wMilliseconds};
  // Each field is a 16-bit little-endian pair, low byte first: bytes 0x34 and 0x12 give 0x1234.
  for (size_t i = 0; i < 8; ++i) *fields[i] = Word(bytes[2 * i] | bytes[2 * i + 1] << 8);
  return 0;
}

TffResult TFFRemoteServerEngine::GetServerGUID(std::array<Byte, 16>& guid) {
  // A random value with the RFC 4122 version 4 and variant bits set is made first; it survives
  // only if the server query fails.
  std::random_device rd;
  for (Byte& b : guid) b = Byte(rd());
  guid[6] = Byte((guid[6] & 0x0F) | 0x40);
  guid[8] = Byte((guid[8] & 0x3F) | 0x80);
  std::array<Byte, 16> answer{};
  const TffResult rc = ServerQuery(ffnmGetServerGUID, TffBody(), answer.size(), answer.data());
  if (rc == 0) guid = answer;
  return rc;
}

TffResult TFFRemoteServerEngine::GetServerID(std::array<Byte, 16>& id) {
  // id is changed only when the server answers with 16 bytes.
  std::array<Byte, 16> answer{};
  const TffResult rc = ServerQuery(ffnmGetServerID, TffBody(), answer.size(), answer.data());
  if (rc == 0) id = answer;
  return rc;
}

TffResult TFFRemoteServerEngine::GetServerStatistics(std::vector<Byte>& stats) {
  // A fixed-size block of ffcServerStatisticsSize bytes; stats is replaced only on success.
  std::vector<Byte> answer(ffcServerStatisticsSize);
  const TffResult rc = ServerQuery(ffnmGetServerStatistics, TffBody(), answer.size(), answer.data());
  if (rc == 0) stats = std::move(answer);
  return rc;
}

TffResult TFFRemoteServerEngine::GetCmdHandlerStatistics(Integer cmdHandlerIdx, Integer& transportCount) {
  // Reset to 0 so a failure reports no transports; on success the 4 reply bytes are read through
  // ffGetU32 and taken as a signed count.
  transportCount = 0;
  uint8_t bytes[4];
  const TffResult rc =
      ServerQuery(ffnmGetCmdHandlerStatistics, TffBody().U32(uint32_t(cmdHandlerIdx)), sizeof bytes, bytes);
  if (rc == 0) transportCount = Integer(int32_t(ffGetU32(bytes)));
  return rc;
}

TffResult TFFRemoteServerEngine::GetTransportStatistics(Integer cmdHandlerIdx, Integer transportIdx,
                                                        std::vector<Byte>& stats) {
  // As for server statistics, a block of ffcTransportStatisticsSize bytes replaces stats only on
  // success.
  std::vector<Byte> answer(ffcTransportStatisticsSize);
  const TffResult rc =
      ServerQuery(ffnmGetTransportStatistics, TffBody().U32(uint32_t(cmdHandlerIdx)).U32(uint32_t(transportIdx)),
                  answer.size(), answer.data());
  if (rc == 0) stats = std::move(answer);
  return rc;
}
