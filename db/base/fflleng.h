// The engine interface: the one set of operations through which clients talk
// to a database engine (in-process or remote). Operations return a result
// code (0 for success) and pass 32-bit handles, never objects.
//
// The base keeps the process-wide engine list, the state components that
// follow an engine's life cycle, and the interest structure. It also provides
// the handle registry that engines hand their handles out from.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/base/ffhash.h"
#include "db/base/ffllbase.h"
#include "db/base/ffllcomp.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/streams.h"

using TffResult = Integer;
using TffClientID = DWORD;
using TffSessionID = DWORD;
using TffDatabaseID = DWORD;
using TffCursorID = DWORD;
using TffRebuildID = DWORD;
using TffSqlStmtID = DWORD;
using TffWord32 = DWORD;
// Short strings of at most 31 and 63 characters.
using TffName = std::string;
using TffNetAddress = std::string;

// Lock modes.
enum TffLockType : Byte {
  ffsltNone = 0,
  ffsltIntentS = 1,
  ffsltIntentX = 2,
  ffsltShare = 3,
  ffsltSIX = 4,
  ffsltUpdate = 5,
  ffsltExclusive = 6
};
enum TffOpenMode : Byte { omReadOnly = 0, omReadWrite = 1 };
enum TffShareMode : Byte { smExclusive = 0, smShared = 1 };

// A moment of the coordinated universal time, field by field; 16 bytes on
// the wire, each field a little-endian 16-bit word in this order.
struct TffSystemTime {
  Word wYear = 0;
  Word wMonth = 0;      // 1..12
  Word wDayOfWeek = 0;  // 0 = Sunday
  Word wDay = 0;
  Word wHour = 0;
  Word wMinute = 0;
  Word wSecond = 0;
  Word wMilliseconds = 0;
  // This machine's time now.
  static TffSystemTime Now();
};

struct TffRebuildStatus;
class TffDataDictionary;
struct TffIndexDescriptor;

// An engine that does not serve an operation answers this ("Not
// implemented yet.").
inline constexpr TffResult ffrcNotImplemented = 12290;

// An alias as the alias list hands it out (name up to 31, path up to 219).
struct TffAliasDescriptor {
  std::string adAlias;
  std::string adPath;
};

// A table file as the table list hands it out.
struct TffTableDescriptor {
  std::string tdTableName;  // without extension, up to 31 characters
  std::string tdExt;        // up to 3 characters
  UInt64 tdSize = 0;
  Integer tdTimeStamp = 0;  // DOS date-time of the last write
};

// Hands out 32-bit handles for objects and checks every handle it gets back:
// an unknown or stale handle finds nothing. Handles are never 0 and are not
// reused while the counter has not wrapped. Thread-safe.
class TffHandleRegistry {
 public:
  DWORD Add(void* object);
  // The object of `handle`, or null when the handle is unknown.
  void* Find(DWORD handle) const;
  template <typename T>
  T* FindAs(DWORD handle) const {
    return dynamic_cast<T*>(static_cast<TObject*>(Find(handle)));
  }
  bool Remove(DWORD handle);
  Integer Count() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<DWORD, void*> objects_;
  DWORD next_ = 1;
};

// Two maps: who is interested in a target, and what an object is interested
// in. Keys are object (or class) addresses.
class TffInterestStructure : public TffObject {
 public:
  TffInterestStructure();
  ~TffInterestStructure() override;
  void BeginRead() { portal_.BeginRead(); }
  void EndRead() { portal_.EndRead(); }
  void BeginWrite() { portal_.BeginWrite(); }
  void EndWrite() { portal_.EndWrite(); }
  // REQUIRES: the write lock for the next three.
  void AddInterest(uintptr_t interested, uintptr_t target);
  void RemoveInterest(uintptr_t interested, uintptr_t target);
  void RemoveAllInterests(uintptr_t interested);
  // REQUIRES: the read lock. A new list of the objects interested in
  // `target`, null when none.
  std::unique_ptr<TffList> GetInterested(uintptr_t target);

 private:
  TffHash byTarget_;
  TffHash byInterested_;
  TffReadWritePortal portal_;
};

class TffBaseServerEngine : public TffStateComponent {
 public:
  explicit TffBaseServerEngine(TComponent* owner);
  ~TffBaseServerEngine() override;

  // A state component dependent also follows the engine's life cycle.
  void AddDependent(TffComponent* component) override;
  // Drops the dependent's interests too, whatever its class.
  void RemoveDependent(TffComponent* component) override;

  // The objects interested in `target` (caller owns the list), null when none.
  std::unique_ptr<TffList> GetInterested(const void* target);
  Integer FollowerCount();

  // ---- Configuration flags
  virtual bool GetNoAutoSaveCfg() = 0;
  virtual bool GetIsReadOnly() = 0;
  virtual void SetNoAutoSaveCfg(bool value) = 0;
  virtual void SetIsReadOnly(bool value) = 0;

  // ---- Interests and raw requests
  virtual void AddInterest(const void* interested, const void* target);
  // The base sends nothing and answers 0.
  virtual TffResult ProcessRequest(TffClientID clientID, DWORD msgID, DWORD timeOut, const void* requestData,
                                   DWORD requestLen, TStream* reply);
  virtual TffResult ProcessRequestNoReply(TffClientID clientID, DWORD msgID, DWORD timeOut,
                                          const void* requestData, DWORD requestLen);
  virtual void RemoveAllInterests(const void* interested);
  virtual void RemoveInterest(const void* interested, const void* target);

  // ---- Server names and logging
  virtual void GetServerNames(TStrings& list, DWORD timeOut) = 0;
  virtual void LogBlock(const std::vector<std::string>& lines);
  virtual void LogFormat(const std::string& fmt, const TffArgs& args);

  // ---- Transactions
  virtual TffResult TransactionCommit(TffDatabaseID databaseID) = 0;
  virtual TffResult TransactionRollback(TffDatabaseID databaseID) = 0;
  virtual TffResult TransactionStart(TffDatabaseID databaseID, bool failSafe) = 0;

  // ---- Clients
  // The engine verifies the password itself where logins are required
  // (10036 for an unknown user or a wrong password); `passwordHash` comes
  // back 0: a stored hash never leaves an engine.
  virtual TffResult ClientAdd(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                              const std::string& password, DWORD timeOut, DWORD& passwordHash) = 0;
  virtual TffResult ClientAddEx(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                                const std::string& password, DWORD clientVersion, DWORD timeOut,
                                DWORD& passwordHash) = 0;
  virtual TffResult ClientRemove(TffClientID clientID) = 0;
  virtual TffResult ClientSetTimeout(TffClientID clientID, DWORD timeOut) = 0;

  // ---- Sessions
  virtual TffResult SessionAdd(TffClientID clientID, DWORD timeOut, TffSessionID& sessionID) = 0;
  virtual TffResult SessionCloseInactiveTables(TffClientID clientID) = 0;
  virtual TffResult SessionCount(TffClientID clientID, Integer& count) = 0;
  virtual TffResult SessionGetCurrent(TffClientID clientID, TffSessionID& sessionID) = 0;
  virtual TffResult SessionRemove(TffClientID clientID, TffSessionID sessionID) = 0;
  virtual TffResult SessionSetCurrent(TffClientID clientID, TffSessionID sessionID) = 0;
  virtual TffResult SessionSetTimeout(TffClientID clientID, TffSessionID sessionID, DWORD timeOut) = 0;

  // ---- Aliases and databases
  virtual TffResult DatabaseAddAlias(const TffName& alias, const std::string& path, bool checkSpace,
                                     TffClientID clientID) = 0;
  virtual TffResult DatabaseAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) = 0;
  // As DatabaseAliasList without the engine-state check, for the recovery
  // that runs while the engine starts; an alias whose path leads elsewhere
  // than the folder it was pinned to is left out.
  virtual TffResult RecoveryAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) = 0;
  virtual TffResult DatabaseChgAliasPath(const TffName& alias, const std::string& newPath, bool checkSpace,
                                         TffClientID clientID) = 0;
  virtual TffResult DatabaseClose(TffDatabaseID databaseID) = 0;
  virtual TffResult DatabaseDeleteAlias(const TffName& alias, TffClientID clientID) = 0;
  virtual TffResult DatabaseGetAliasPath(const TffName& alias, std::string& path, TffClientID clientID) = 0;
  // Free space of the database folder's volume in KB.
  virtual TffResult DatabaseGetFreeSpace(TffDatabaseID databaseID, Int64& freeSpace) = 0;
  // An empty new name or path keeps the old one.
  virtual TffResult DatabaseModifyAlias(TffClientID clientID, const TffName& alias, const TffName& newName,
                                        const std::string& newPath, bool checkSpace) = 0;
  virtual TffResult DatabaseOpen(TffClientID clientID, const TffName& alias, TffOpenMode openMode,
                                 TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) = 0;
  virtual TffResult DatabaseOpenNoAlias(TffClientID clientID, const std::string& path, TffOpenMode openMode,
                                        TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) = 0;
  virtual TffResult DatabaseSetTimeout(TffDatabaseID databaseID, DWORD timeOut) = 0;
  virtual TffResult DatabaseTableExists(TffDatabaseID databaseID, const TffName& tableName, bool& exists) = 0;
  virtual TffResult DatabaseTableList(TffDatabaseID databaseID, const std::string& mask,
                                      std::vector<TffTableDescriptor>& list) = 0;
  virtual TffResult DatabaseTableLockedExclusive(TffDatabaseID databaseID, const TffName& tableName,
                                                 bool& locked) = 0;

  // ---- Rebuild status and tables
  virtual TffResult RebuildGetStatus(TffRebuildID rebuildID, TffClientID clientID, bool& isPresent,
                                     TffRebuildStatus& status) = 0;
  virtual TffResult TableGetDictionary(TffDatabaseID databaseID, const TffName& tableName, bool forServer,
                                       TStream& stream) = 0;
  virtual TffResult TableOpen(TffDatabaseID databaseID, const TffName& tableName, bool forServer,
                              const TffName& indexName, Integer indexID, TffOpenMode openMode,
                              TffShareMode shareMode, DWORD timeOut, TffCursorID& cursorID, TStream* stream) = 0;
  virtual TffResult TablePack(TffDatabaseID databaseID, const TffName& tableName, TffRebuildID& rebuildID) = 0;

  // ---- Cursors
  virtual TffResult CursorClose(TffCursorID cursorID) = 0;
  virtual TffResult CursorSetToBegin(TffCursorID cursorID) = 0;
  virtual TffResult CursorSetToEnd(TffCursorID cursorID) = 0;
  virtual TffResult CursorSetToKey(TffCursorID cursorID, Integer searchAction, bool directKey, Integer fieldCount,
                                   Integer partialLength, const void* keyData) = 0;
  virtual TffResult CursorSwitchToIndex(TffCursorID cursorID, const TffName& indexName, Integer indexID,
                                        bool posnOnRec) = 0;

  // ---- Records
  virtual TffResult RecordDelete(TffCursorID cursorID, uint8_t* data) = 0;
  virtual TffResult RecordGet(TffCursorID cursorID, TffLockType lockType, uint8_t* data) = 0;
  virtual TffResult RecordGetNext(TffCursorID cursorID, TffLockType lockType, uint8_t* data) = 0;
  virtual TffResult RecordGetPrior(TffCursorID cursorID, TffLockType lockType, uint8_t* data) = 0;
  virtual TffResult RecordInsert(TffCursorID cursorID, TffLockType lockType, const uint8_t* data) = 0;
  virtual TffResult RecordModify(TffCursorID cursorID, const uint8_t* data, bool relLock) = 0;

  // ---- BLOBs
  virtual TffResult BLOBCreate(TffCursorID cursorID, TffInt64& blobNr) = 0;
  virtual TffResult BLOBRead(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                             void* buffer, DWORD& bytesRead) = 0;
  virtual TffResult BLOBFree(TffCursorID cursorID, const TffInt64& blobNr, bool readOnly) = 0;
  virtual TffResult BLOBGetLength(TffCursorID cursorID, const TffInt64& blobNr, DWORD& length) = 0;
  virtual TffResult BLOBTruncate(TffCursorID cursorID, const TffInt64& blobNr, DWORD newLength) = 0;
  virtual TffResult BLOBWrite(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                              const void* buffer) = 0;

  // ---- Tables, cursors, records, BLOBs, SQL and server information (the
  // rest of the interface). An engine that does not serve one answers 12290.
  virtual TffResult TransactionStartWith(TffDatabaseID databaseID, bool failSafe,
                                         const std::vector<TffCursorID>& cursors);
  virtual TffResult TableAddIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                  const TffIndexDescriptor& index);
  virtual TffResult TableBuild(TffDatabaseID databaseID, bool overwrite, const TffName& tableName, bool forServer,
                               const TffDataDictionary& dict);
  virtual TffResult TableDelete(TffDatabaseID databaseID, const TffName& tableName);
  virtual TffResult TableDropIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                   const TffName& indexName, Integer indexID);
  virtual TffResult TableEmpty(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName);
  virtual TffResult TableGetAutoInc(TffCursorID cursorID, TffWord32& value);
  virtual TffResult TableGetRecCount(TffCursorID cursorID, Integer& count);
  virtual TffResult TableGetRecCountAsync(TffCursorID cursorID, TffRebuildID& rebuildID);
  virtual TffResult TableGetVersion(TffDatabaseID databaseID, const TffName& tableName, Integer& version);
  virtual TffResult TableIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked);
  virtual TffResult TableLockAcquire(TffCursorID cursorID, TffLockType lockType);
  virtual TffResult TableLockRelease(TffCursorID cursorID, bool allLocks);
  virtual TffResult TableReindex(TffDatabaseID databaseID, const TffName& tableName, const TffName& indexName,
                                 Integer indexID, TffRebuildID& rebuildID);
  virtual TffResult TableRename(TffDatabaseID databaseID, const TffName& oldName, const TffName& newName);
  // `fieldMap`: lines "target=source" (or "name"); null for none.
  virtual TffResult TableRestructure(TffDatabaseID databaseID, const TffName& tableName,
                                     const TffDataDictionary& dict, TStrings* fieldMap, TffRebuildID& rebuildID);
  virtual TffResult TableSetAutoInc(TffCursorID cursorID, TffWord32 value);

  virtual TffResult CursorClone(TffCursorID cursorID, TffOpenMode openMode, TffCursorID& newCursorID);
  virtual TffResult CursorCompareBookmarks(TffCursorID cursorID, const void* bookmark1, const void* bookmark2,
                                           Integer& compareResult);
  virtual TffResult CursorCopyRecords(TffCursorID srcCursorID, TffCursorID destCursorID, bool copyBLOBs);
  virtual TffResult CursorDeleteRecords(TffCursorID cursorID);
  virtual TffResult CursorGetBookmark(TffCursorID cursorID, void* bookmark);
  virtual TffResult CursorGetBookmarkSize(TffCursorID cursorID, Integer& size);
  virtual TffResult CursorListBLOBFreeSpace(TffCursorID cursorID, bool inMemory, TStream& stream);
  // `expression`: the filter block (its size in bytes 2-3), null for none.
  virtual TffResult CursorOverrideFilter(TffCursorID cursorID, const void* expression, DWORD timeout);
  virtual TffResult CursorResetRange(TffCursorID cursorID);
  virtual TffResult CursorRestoreFilter(TffCursorID cursorID);
  virtual TffResult CursorSetFilter(TffCursorID cursorID, const void* expression, DWORD timeout);
  virtual TffResult CursorSetRange(TffCursorID cursorID, bool directKey, Integer startFieldCount,
                                   Integer startPartialLen, const void* startKey, bool startInclusive,
                                   Integer endFieldCount, Integer endPartialLen, const void* endKey,
                                   bool endInclusive);
  virtual TffResult CursorSetTimeout(TffCursorID cursorID, DWORD timeout);
  virtual TffResult CursorSetToBookmark(TffCursorID cursorID, const void* bookmark);
  virtual TffResult CursorSetToCursor(TffCursorID destCursorID, TffCursorID srcCursorID);

  virtual TffResult RecordDeleteBatch(TffCursorID cursorID, Integer count, Integer bookmarkSize,
                                      const uint8_t* bookmarks, std::vector<TffResult>& errors);
  virtual TffResult RecordExtractKey(TffCursorID cursorID, const uint8_t* data, uint8_t* key);
  virtual TffResult RecordGetBatch(TffCursorID cursorID, Integer wanted, Integer recordLength, uint8_t* data,
                                   Integer& count, TffResult& error);
  virtual TffResult RecordGetForKey(TffCursorID cursorID, bool directKey, Integer fieldCount, Integer partialLength,
                                    const void* keyData, uint8_t* data, bool firstCall);
  virtual TffResult RecordInsertBatch(TffCursorID cursorID, Integer count, Integer recordLength,
                                      const uint8_t* data, std::vector<TffResult>& errors);
  virtual TffResult RecordIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked);
  virtual TffResult RecordRelLock(TffCursorID cursorID, bool allLocks);

  virtual TffResult BLOBDelete(TffCursorID cursorID, const TffInt64& blobNr);
  virtual TffResult BLOBListSegments(TffCursorID cursorID, const TffInt64& blobNr, TStream& stream);
  virtual TffResult FileBLOBAdd(TffCursorID cursorID, const std::string& fileName, TffInt64& blobNr);

  virtual TffResult SQLAlloc(TffClientID clientID, TffDatabaseID databaseID, DWORD timeout, TffSqlStmtID& stmtID);
  virtual TffResult SQLExec(TffSqlStmtID stmtID, TffOpenMode openMode, TffCursorID& cursorID, TStream* stream);
  virtual TffResult SQLExecDirect(TffClientID clientID, TffDatabaseID databaseID, const std::string& query,
                                  DWORD timeout, TffOpenMode openMode, TffCursorID& cursorID, TStream* stream);
  virtual TffResult SQLFree(TffSqlStmtID stmtID);
  virtual TffResult SQLPrepare(TffSqlStmtID stmtID, const std::string& query, TStream* stream);
  virtual TffResult SQLSetParams(TffSqlStmtID stmtID, TStream* params, TStream* stream);

  virtual TffResult GetServerDateTime(double& dateTime);
  virtual TffResult GetServerSystemTime(TffSystemTime& systemTime);
  virtual TffResult GetServerGUID(std::array<Byte, 16>& guid);
  virtual TffResult GetServerID(std::array<Byte, 16>& id);
  // The statistics record of 328 bytes.
  virtual TffResult GetServerStatistics(std::vector<Byte>& stats);
  virtual TffResult GetCmdHandlerStatistics(Integer cmdHandlerIdx, Integer& transportCount);
  // The transport record of 368 bytes.
  virtual TffResult GetTransportStatistics(Integer cmdHandlerIdx, Integer transportIdx, std::vector<Byte>& stats);

 protected:
  void EnterState(TffState s) override;
  // Followers walk each step before the engine.
  void BeforeStep(TffState next) override;

 private:
  bool IsFollower(intptr_t key);

  TffInterestStructure* interests_ = nullptr;
  TffThreadList* followers_ = nullptr;
};

// The abstract SQL engine a server engine could use; none exists here.
class TffBaseSQLEngine : public TffLoggableComponent {
 public:
  explicit TffBaseSQLEngine(TComponent* owner) : TffLoggableComponent(owner) {}
  ~TffBaseSQLEngine() override { NotifyDependents(ffn_Destroy); }
};

// Every engine of the process, keyed by engine; bracket each use.
TffThreadList& ffEngineList();
