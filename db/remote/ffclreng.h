// The remote engine: the engine interface carried to a server through a
// transport. It owns no data; each operation becomes one request (see the
// proxies) and is answered from the reply. The handles it hands out are its
// own 32-bit ids, one counter for every kind, so a handle of the wrong kind
// finds nothing and is refused with 9990 before any traffic.
//
// Operations run on the calling thread and block until their reply arrives.
// Thread-safe: one lock guards the handle tables (not held while waiting).
#pragma once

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
