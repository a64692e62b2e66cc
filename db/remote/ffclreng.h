// The remote engine: the engine interface carried to a server through a
// transport. It owns no data; each operation becomes one request (see the
// proxies) and is answered from the reply. The handles it hands out are its
// own 32-bit ids, one counter for every kind, so a handle of the wrong kind
// finds nothing and is refused with 9990 before any traffic.
//
// Operations run on the calling thread and block until their reply arrives.
// Thread-safe: one lock guards the handle tables (not held while waiting).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "db/remote/ffclprxy.h"
#include "db/remote/fflllgcy.h"
#include "db/server/ffsrintm.h"

// Notification code a remote engine sends its dependents when the connection
// of one of its clients was lost; the data points to that client's handle
// (a TffClientID).
inline constexpr Byte ffn_ConnectionLost = 10;

class TFFRemoteServerEngine : public TffIntermediateServerEngine {
 public:
  explicit TFFRemoteServerEngine(TComponent* owner);
  ~TFFRemoteServerEngine() override;

  // The transport requests go through; not owned. Set it while no client
  // exists. Its lost-connection event is taken over by the engine.
  void SetTransport(TffLegacyTransport* transport);
  TffLegacyTransport* Transport() const noexcept { return transport_; }
  // Called (on any thread) when the transport lost the connection of the
  // client with that server id: the client is closed without traffic and
  // the dependents are told (ffn_ConnectionLost).
  void ConnectionLost(uint32_t serverClientID);

  bool GetNoAutoSaveCfg() override { return false; }
  bool GetIsReadOnly() override;
  void SetNoAutoSaveCfg(bool) override {}
  void SetIsReadOnly(bool) override {}
  void GetServerNames(TStrings& list, DWORD timeOut) override;
  // Any message, sent through the client's request writer; the reply data
  // is written into `reply` from position 0 when one is given.
  TffResult ProcessRequest(TffClientID clientID, DWORD msgID, DWORD timeOut, const void* requestData,
                           DWORD requestLen, TStream* reply) override;
  // Sent without a reply; the result is always 0.
  TffResult ProcessRequestNoReply(TffClientID clientID, DWORD msgID, DWORD timeOut, const void* requestData,
                                  DWORD requestLen) override;

  TffResult TransactionCommit(TffDatabaseID databaseID) override;
  TffResult TransactionRollback(TffDatabaseID databaseID) override;
  TffResult TransactionStart(TffDatabaseID databaseID, bool failSafe) override;

  TffResult ClientAdd(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                      const std::string& password, DWORD timeOut, DWORD& passwordHash) override;
  TffResult ClientAddEx(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                        const std::string& password, DWORD clientVersion, DWORD timeOut,
                        DWORD& passwordHash) override;
  TffResult ClientRemove(TffClientID clientID) override;
  TffResult ClientSetTimeout(TffClientID clientID, DWORD timeOut) override;

  TffResult SessionAdd(TffClientID clientID, DWORD timeOut, TffSessionID& sessionID) override;
  TffResult SessionCloseInactiveTables(TffClientID clientID) override;
  TffResult SessionCount(TffClientID clientID, Integer& count) override;
  TffResult SessionGetCurrent(TffClientID clientID, TffSessionID& sessionID) override;
  TffResult SessionRemove(TffClientID clientID, TffSessionID sessionID) override;
  TffResult SessionSetCurrent(TffClientID clientID, TffSessionID sessionID) override;
  TffResult SessionSetTimeout(TffClientID clientID, TffSessionID sessionID, DWORD timeOut) override;

  TffResult DatabaseAddAlias(const TffName& alias, const std::string& path, bool checkSpace,
                             TffClientID clientID) override;
  TffResult DatabaseAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) override;
  TffResult RecoveryAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) override;
  TffResult DatabaseChgAliasPath(const TffName& alias, const std::string& newPath, bool checkSpace,
                                 TffClientID clientID) override;
  TffResult DatabaseClose(TffDatabaseID databaseID) override;
  TffResult DatabaseDeleteAlias(const TffName& alias, TffClientID clientID) override;
  TffResult DatabaseGetAliasPath(const TffName& alias, std::string& path, TffClientID clientID) override;
  TffResult DatabaseGetFreeSpace(TffDatabaseID databaseID, Int64& freeSpace) override;
  TffResult DatabaseModifyAlias(TffClientID clientID, const TffName& alias, const TffName& newName,
                                const std::string& newPath, bool checkSpace) override;
  TffResult DatabaseOpen(TffClientID clientID, const TffName& alias, TffOpenMode openMode, TffShareMode shareMode,
                         DWORD timeOut, TffDatabaseID& databaseID) override;
  TffResult DatabaseOpenNoAlias(TffClientID clientID, const std::string& path, TffOpenMode openMode,
                                TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) override;
  TffResult DatabaseSetTimeout(TffDatabaseID databaseID, DWORD timeOut) override;
  TffResult DatabaseTableExists(TffDatabaseID databaseID, const TffName& tableName, bool& exists) override;
  TffResult DatabaseTableList(TffDatabaseID databaseID, const std::string& mask,
                              std::vector<TffTableDescriptor>& list) override;
  TffResult DatabaseTableLockedExclusive(TffDatabaseID databaseID, const TffName& tableName, bool& locked) override;

  TffResult RebuildGetStatus(TffRebuildID rebuildID, TffClientID clientID, bool& isPresent,
                             TffRebuildStatus& status) override;
  TffResult TableGetDictionary(TffDatabaseID databaseID, const TffName& tableName, bool forServer,
                               TStream& stream) override;
  TffResult TableOpen(TffDatabaseID databaseID, const TffName& tableName, bool forServer, const TffName& indexName,
                      Integer indexID, TffOpenMode openMode, TffShareMode shareMode, DWORD timeOut,
                      TffCursorID& cursorID, TStream* stream) override;
  TffResult TablePack(TffDatabaseID databaseID, const TffName& tableName, TffRebuildID& rebuildID) override;

  TffResult CursorClose(TffCursorID cursorID) override;
  TffResult CursorSetToBegin(TffCursorID cursorID) override;
  TffResult CursorSetToEnd(TffCursorID cursorID) override;
  TffResult CursorSetToKey(TffCursorID cursorID, Integer searchAction, bool directKey, Integer fieldCount,
                           Integer partialLength, const void* keyData) override;
  TffResult CursorSwitchToIndex(TffCursorID cursorID, const TffName& indexName, Integer indexID,
                                bool posnOnRec) override;

  TffResult RecordDelete(TffCursorID cursorID, uint8_t* data) override;
  TffResult RecordGet(TffCursorID cursorID, TffLockType lockType, uint8_t* data) override;
  TffResult RecordGetNext(TffCursorID cursorID, TffLockType lockType, uint8_t* data) override;
  TffResult RecordGetPrior(TffCursorID cursorID, TffLockType lockType, uint8_t* data) override;
  TffResult RecordInsert(TffCursorID cursorID, TffLockType lockType, const uint8_t* data) override;
  TffResult RecordModify(TffCursorID cursorID, const uint8_t* data, bool relLock) override;
  TffResult TableEmpty(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName) override;
  TffResult TableGetRecCount(TffCursorID cursorID, Integer& count) override;
  // Sizes, bookmarks and keys are the proxy's own: the current index's key
  // length + 24, from the dictionary the server sent at the open.
  TffResult CursorGetBookmarkSize(TffCursorID cursorID, Integer& size) override;
  TffResult CursorGetBookmark(TffCursorID cursorID, void* bookmark) override;
  TffResult CursorSetToBookmark(TffCursorID cursorID, const void* bookmark) override;
  TffResult CursorCompareBookmarks(TffCursorID cursorID, const void* bookmark1, const void* bookmark2,
                                   Integer& compareResult) override;
  TffResult CursorSetRange(TffCursorID cursorID, bool directKey, Integer startFieldCount, Integer startPartialLen,
                           const void* startKey, bool startInclusive, Integer endFieldCount, Integer endPartialLen,
                           const void* endKey, bool endInclusive) override;
  TffResult CursorResetRange(TffCursorID cursorID) override;
  TffResult CursorOverrideFilter(TffCursorID cursorID, const void* expression, DWORD timeout) override;
  TffResult CursorSetFilter(TffCursorID cursorID, const void* expression, DWORD timeout) override;
  TffResult CursorRestoreFilter(TffCursorID cursorID) override;
  TffResult CursorSetTimeout(TffCursorID cursorID, DWORD timeout) override;
  TffResult RecordGetForKey(TffCursorID cursorID, bool directKey, Integer fieldCount, Integer partialLength,
                            const void* keyData, uint8_t* data, bool firstCall) override;
  TffResult RecordRelLock(TffCursorID cursorID, bool allLocks) override;
  // Reads up to `wanted` records into `data` (room for `wanted` records).
  TffResult RecordGetBatch(TffCursorID cursorID, Integer wanted, uint8_t* data, Integer& count,
                           TffResult& batchError);

  // Tables and indexes
  TffResult TransactionStartWith(TffDatabaseID databaseID, bool failSafe,
                                 const std::vector<TffCursorID>& cursors) override;
  TffResult TableAddIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                          const TffIndexDescriptor& index) override;
  // The dictionary travels in its stream form. `forServer` is not sent: a
  // remote client builds only its own tables.
  TffResult TableBuild(TffDatabaseID databaseID, bool overwrite, const TffName& tableName, bool forServer,
                       const TffDataDictionary& dict) override;
  TffResult TableDelete(TffDatabaseID databaseID, const TffName& tableName) override;
  TffResult TableDropIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                           const TffName& indexName, Integer indexID) override;
  TffResult TableGetAutoInc(TffCursorID cursorID, TffWord32& value) override;
  TffResult TableGetRecCountAsync(TffCursorID cursorID, TffRebuildID& rebuildID) override;
  // Waits without limit, as the engine's own time-out is 0.
  TffResult TableGetVersion(TffDatabaseID databaseID, const TffName& tableName, Integer& version) override;
  TffResult TableIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) override;
  TffResult TableLockAcquire(TffCursorID cursorID, TffLockType lockType) override;
  TffResult TableLockRelease(TffCursorID cursorID, bool allLocks) override;
  TffResult TableReindex(TffDatabaseID databaseID, const TffName& tableName, const TffName& indexName,
                         Integer indexID, TffRebuildID& rebuildID) override;
  TffResult TableRename(TffDatabaseID databaseID, const TffName& oldName, const TffName& newName) override;
  // The field map travels as its lines; none and an empty map both send
  // none, which the server takes as no map.
  TffResult TableRestructure(TffDatabaseID databaseID, const TffName& tableName, const TffDataDictionary& dict,
                             TStrings* fieldMap, TffRebuildID& rebuildID) override;
  TffResult TableSetAutoInc(TffCursorID cursorID, TffWord32 value) override;

  TffResult BLOBCreate(TffCursorID cursorID, TffInt64& blobNr) override;
  TffResult BLOBRead(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len, void* buffer,
                     DWORD& bytesRead) override;
  TffResult BLOBFree(TffCursorID cursorID, const TffInt64& blobNr, bool readOnly) override;
  TffResult BLOBGetLength(TffCursorID cursorID, const TffInt64& blobNr, DWORD& length) override;
  TffResult BLOBTruncate(TffCursorID cursorID, const TffInt64& blobNr, DWORD newLength) override;
  TffResult BLOBWrite(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                      const void* buffer) override;

  // Cursors, records, BLOBs, SQL and server information.
  // A clone is a new handle of this engine, with the dictionary, index and
  // record length of the cursor it was made from.
  TffResult CursorClone(TffCursorID cursorID, TffOpenMode openMode, TffCursorID& newCursorID) override;
  // Both cursors must belong to one client.
  TffResult CursorCopyRecords(TffCursorID srcCursorID, TffCursorID destCursorID, bool copyBLOBs) override;
  TffResult CursorDeleteRecords(TffCursorID cursorID) override;
  TffResult CursorSetToCursor(TffCursorID destCursorID, TffCursorID srcCursorID) override;
  // Listings are written into `stream` from position 0, which is where it is
  // left.
  TffResult CursorListBLOBFreeSpace(TffCursorID cursorID, bool inMemory, TStream& stream) override;
  // Batches of more than one reply can carry are refused with 9500 before
  // any traffic. The per-record codes come back in `errors`; the first
  // non-zero one is the result.
  TffResult RecordDeleteBatch(TffCursorID cursorID, Integer count, Integer bookmarkSize, const uint8_t* bookmarks,
                              std::vector<TffResult>& errors) override;
  TffResult RecordInsertBatch(TffCursorID cursorID, Integer count, Integer recordLength, const uint8_t* data,
                              std::vector<TffResult>& errors) override;
  // `recordLength` is the stride of `data`, which has room for `wanted`.
  TffResult RecordGetBatch(TffCursorID cursorID, Integer wanted, Integer recordLength, uint8_t* data,
                           Integer& count, TffResult& error) override;
  // `key` has room for the current index's key; `data` null: the current
  // record.
  TffResult RecordExtractKey(TffCursorID cursorID, const uint8_t* data, uint8_t* key) override;
  TffResult RecordIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) override;
  TffResult BLOBDelete(TffCursorID cursorID, const TffInt64& blobNr) override;
  TffResult BLOBListSegments(TffCursorID cursorID, const TffInt64& blobNr, TStream& stream) override;
  // The name is the server's: a file in the table's folder there.
  TffResult FileBLOBAdd(TffCursorID cursorID, const std::string& fileName, TffInt64& blobNr) override;
  // Statements are handles of this engine like cursors; a result set
  // becomes a cursor handle whose bookmarks are 24 bytes.
  TffResult SQLAlloc(TffClientID clientID, TffDatabaseID databaseID, DWORD timeout, TffSqlStmtID& stmtID) override;
  TffResult SQLExec(TffSqlStmtID stmtID, TffOpenMode openMode, TffCursorID& cursorID, TStream* stream) override;
  TffResult SQLExecDirect(TffClientID clientID, TffDatabaseID databaseID, const std::string& query, DWORD timeout,
                          TffOpenMode openMode, TffCursorID& cursorID, TStream* stream) override;
  TffResult SQLFree(TffSqlStmtID stmtID) override;
  TffResult SQLPrepare(TffSqlStmtID stmtID, const std::string& query, TStream* stream) override;
  // `params` holds the parameter count (16-bit), the 40-byte descriptors,
  // the data length and the data, as they travel.
  TffResult SQLSetParams(TffSqlStmtID stmtID, TStream* params, TStream* stream) override;
  // Server-wide questions go through the first client; with none they
  // answer 9990 (time and GUID keep their local preset).
  TffResult GetServerDateTime(double& dateTime) override;
  TffResult GetServerSystemTime(TffSystemTime& systemTime) override;
  TffResult GetServerGUID(std::array<Byte, 16>& guid) override;
  TffResult GetServerID(std::array<Byte, 16>& id) override;
  TffResult GetServerStatistics(std::vector<Byte>& stats) override;
  TffResult GetCmdHandlerStatistics(Integer cmdHandlerIdx, Integer& transportCount) override;
  TffResult GetTransportStatistics(Integer cmdHandlerIdx, Integer transportIdx, std::vector<Byte>& stats) override;

 private:
  TffProxyClient* FirstClient();
  // Sends a server-wide question; the reply must hold at least `size` bytes,
  // of which that many are copied to `out`.
  TffResult ServerQuery(int32_t msgID, const TffBody& body, size_t size, void* out);
  // Two cursors of one client, and their server handles; null otherwise.
  TffProxyClient* ClientOfCursors(DWORD a, DWORD b, uint32_t& serverA, uint32_t& serverB);
  // A cursor request whose reply is written into `stream`.
  TffResult CursorListing(TffCursorID cursorID, int32_t msgID, const TffBody& tail, TStream& stream);
  // Registers a cursor proxy; returns its handle.
  DWORD AddCursor(std::unique_ptr<TffProxyCursor> cursor);
  // A statement's reply: a result set becomes a cursor proxy; the reply also
  // goes to `stream` when one is given.
  TffResult TakeResultSet(DWORD client, DWORD database, const std::vector<uint8_t>& reply, TffCursorID& cursorID,
                          TStream* stream);
  TffProxyClient* ClientOfStatement(DWORD handle, uint32_t& server);
  std::map<DWORD, TffProxySQLStmt> statements_;  // guarded by mutex_

 protected:
  void EnterInitializing() override {}
  void EnterShuttingDown() override {}
  void EnterInactive() override {}
  void EnterStarting() override {}

 private:
  struct ClientEntry {
    std::unique_ptr<TffProxyClient> proxy;
    std::vector<DWORD> sessions;  // in order of adding
    DWORD currentSession = 0;
  };
  // Looks up a handle of one kind; null for an unknown or other-kind handle.
  TffProxyClient* ClientOf(DWORD handle);
  TffProxyDatabase* Database(DWORD handle);
  TffProxyCursor* Cursor(DWORD handle);
  TffProxyClient* ClientOfDatabase(DWORD handle, uint32_t& server);
  // A yes/no question about a table of a database (exists, locked exclusive).
  TffResult AskAboutTable(TffDatabaseID databaseID, uint16_t msgID, const TffName& tableName, bool& answer);
  TffProxyClient* ClientOfCursor(DWORD handle, TffProxyCursor*& cursor);
  TffResult Simple(TffProxyClient* client, int32_t msgID, const TffBody& body);
  TffResult OpenDatabase(TffClientID clientID, int32_t msgID, const TffBody& body, DWORD timeOut,
                         TffDatabaseID& databaseID);
  TffResult CursorOp(TffCursorID cursorID, int32_t msgID);
  // A request on one cursor whose body starts with its server handle.
  TffResult CursorRequest(TffCursorID cursorID, int32_t msgID, const std::function<void(TffBody&, const TffProxyCursor&)>& body,
                          std::vector<uint8_t>* reply);
  // Whether a lock of `lockType` is held on the cursor's record or table
  // (by `msgID`); false on any failure.
  TffResult LockQuery(TffCursorID cursorID, int32_t msgID, TffLockType lockType, bool& isLocked);
  // A batch of `count` units of `unitLength` bytes answered by a code per
  // unit in `errors`; `countFirst`: the body names the count before the
  // unit length. Refused with 9500 when one request cannot carry it.
  TffResult CodesBatch(TffCursorID cursorID, int32_t msgID, Integer count, Integer unitLength, const uint8_t* units,
                       bool countFirst, std::vector<TffResult>& errors);
  TffResult Filter(TffCursorID cursorID, int32_t msgID, const void* expression, DWORD timeout);
  TffResult RecordRead(TffCursorID cursorID, int32_t msgID, TffLockType lockType, uint8_t* data);
  // The server handle of a cursor of the same client as the database, 0 for
  // none; false for a cursor of another kind or client.
  bool OptionalCursor(TffProxyClient* client, TffCursorID cursorID, uint32_t& serverCursor);
  // A request answered by a rebuild id (-1 until one came).
  TffResult RebuildRequest(TffProxyClient* client, int32_t msgID, const TffBody& body, TffRebuildID& rebuildID);
  // Drops a client's entries; `hangUp` sends the closes and hangs up.
  void DropClient(DWORD handle);

  TffLegacyTransport* transport_ = nullptr;
  std::mutex mutex_;
  DWORD nextHandle_ = 1;
  std::map<DWORD, ClientEntry> clients_;
  std::map<DWORD, TffProxySession> sessions_;
  std::map<DWORD, TffProxyDatabase> databases_;
  std::map<DWORD, std::unique_ptr<TffProxyCursor>> cursors_;
};

// Where the transport a client builds for itself connects: the protocol's
// port and the per-user local socket unless set otherwise here (a server on
// another port, a test's private socket). Read when the client builds it.
struct TffRemoteTransportDefaults {
  uint16_t port = ffcDefaultTCPPort;
  std::string localPath;
};
TffRemoteTransportDefaults& ffRemoteTransportDefaults();
