// The in-process database engine: the component the client layer reaches
// through the engine interface. Its parts live in units of their own:
//   ffsrobj   server objects, their lists and handles
//   ffsrclnt  clients and sessions        ffsrdb    databases
//   ffsrcfg   the configuration           ffsrcfgs  its tables
//   ffsrscrp  configuration scripts       ffsrjour  journal recovery
//   ffsrcfgt  table files without the table layer (the configuration's)
//   ffsrjdlg  the recovery dialog         ffsrintm  the engine base
// This unit holds the engine itself: construction, the life-cycle handlers
// (start-up with configuration load and recovery, shutdown with the wait
// for clients), logging, garbage collection and the operation frame. The
// operations are in ffsrengc (clients, sessions), ffsrengd (databases,
// aliases) and ffsrengt (tables, cursors, records, BLOBs, transactions).
//
// Every operation returns a result code and never raises. The frame: the
// engine must be started (15459); the object is found by its 32-bit handle
// (15504/15505/15508/15511 for an unknown, stale, 0 or wrong-kind handle)
// and pinned, then activated under its client's padlock; the thread's
// deadline is set from the object's time-out; exceptions become codes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "db/base/fflllog.h"
#include "db/base/ffllthrd.h"
#include "db/server/ffsrcfg.h"
#include "db/server/ffsrclnt.h"
#include "db/server/ffsrdb.h"
#include "db/server/ffsrintm.h"
#include "db/server/ffsrjour.h"
#include "db/server/ffsrobj.h"
#include "db/server/ffsrtbl.h"
#include "db/storage/ffsrbase.h"

class TffConfigTables;
class TffSrCursor;
struct TffSrRebuildJob;

// `words` for a user who is not to learn the server's folders: the
// database's `folder` named by its `alias` (a file of it by its own name),
// any other path by its last part.
std::string ffWithoutFolders(const std::string& words, const std::string& folder, const std::string& alias);

class TffServerEngine : public TffIntermediateServerEngine {
 public:
  // `fs`: the file system the engine's storage uses (the platform's when
  // null); it must outlive the engine.
  explicit TffServerEngine(TComponent* owner, TffFileSystem* fs = nullptr);
  ~TffServerEngine() override;

  // ---- Published settings
  // Reading these loads the configuration when it is not loaded yet.
  Integer CollectFrequency();
  void SetCollectFrequency(Integer ms);
  bool CollectGarbage();
  void SetCollectGarbage(bool on);
  Integer MaxRAM();
  void SetMaxRAM(Integer mb);
  // The program folder (with a trailing '/') while none is set.
  std::string ConfigDir() const;
  // Up to 219 characters; longer folders are refused (EffResultError 10022).
  void SetConfigDir(std::string_view dir);
  std::string ScriptFile() const { return scriptFile_; }
  void SetScriptFile(std::string_view file) { scriptFile_ = std::string(file.substr(0, 255)); }
  // Runs instead of the default recovery check when set.
  std::function<void(TffServerEngine&)> OnRecoveryCheck;
  // The journal dialog the application installs; without one the check
  // commits complete journals (and logs every decision).
  TffJournalDecision OnJournalDialog;
  // True after a recovery whose replay failed: the application should stop.
  bool TerminateRequested() const { return terminateRequested_; }

  // ---- Owned parts
  TffServerConfiguration& Configuration() { return config_; }
  TffBufferManager& BufferManager() { return *bufMgr_; }
  TffFileSystem& FileSystem() { return *fs_; }
  TffSrHandleTable& Handles() { return handles_; }
  TffSrFolderList& FolderList() { return folders_; }
  TffServerObjectList& ClientList() { return clients_; }
  TffServerObjectList& DatabaseList() { return databases_; }
  bool LoggingEnabled() const { return loggingEnabled_; }

  // ---- Monitors
  // `monitor` is asked for an extender of every new object of `kind`
  // (clients and databases); it stays the caller's and must be removed
  // before it goes.
  void AddMonitor(TffBaseEngineMonitor* monitor, TffSrKind kind);
  void RemoveMonitor(TffBaseEngineMonitor* monitor);

  // ---- Configuration
  // Reads the configuration once. An engine that may write (not pinned
  // read-only) first holds its configuration folder against other
  // processes' engines, until it is destroyed: EffFolderInUse when one
  // holds it.
  void LoadConfiguration();
  bool ConfigurationLoaded() const { return configLoaded_; }
  // Skipped (answer 0) when read-only or automatic saving is off, unless forced.
  TffResult WriteGeneralInfo(bool force);
  TffResult WriteAliases();
  TffResult WriteUsers();
  // The built-in administrator: every right, no usable password until one
  // is set (SetUserPassword).
  void CreateDefaultUser(bool save);
  static constexpr const char* AdminUserID() { return "Admin"; }
  // Sets a user's password (stored as a salted slow hash) and writes the
  // user table. 10036 for an unknown user.
  TffResult SetUserPassword(const std::string& userID, const std::string& password);
  // Adds a user with a password and rights and writes the user table;
  // 10009 when the user exists, 10022 for a user ID of more than 31
  // characters.
  TffResult AddUser(const std::string& userID, const std::string& lastName, const std::string& firstName,
                    const std::string& password, Byte rights);
  // Removes a user and writes the user table; 10036 for an unknown user,
  // 10498 (nothing removed) when it would leave no administrator with a
  // password where one had.
  TffResult RemoveUser(const std::string& userID);
  // True when a user with the administrator's right has a password, so
  // that someone can log in to administer the server.
  bool HasAdministratorPassword();
  // The user IDs with the administrator's right (with a password or not).
  std::vector<std::string> Administrators();
  // True when `folder` is the engine's configuration folder, however it is
  // spelt: its tables hold the users and their rights, which no client that
  // logs in may reach.
  bool IsConfigFolder(const std::string& folder) const;
  // Every log-in names a user of the configuration and that user's
  // password, whatever the configuration's own "is secure" setting says and
  // even while it lists no user: for an engine that others reach. The
  // engine's own clients (ClientAddTrusted) are not checked. Set before
  // the first client logs in.
  void SetLoginRequired(bool on) noexcept { loginRequired_ = on; }
  bool LoginRequired() const noexcept { return loginRequired_; }
  // A line for the log of the program around the engine (the server's
  // standard error), whatever the event log: an alias refused because its
  // path no longer leads to the folder it was pinned to. Set before the
  // engine starts; called from any thread.
  std::function<void(const std::string&)> OnNotice;
  // Notices (Notice) `words`, that the file system of `folder` keeps no
  // modes (ffsrmode.h), the first time this engine is told so of that
  // folder: the start-up journal check and the folder's first open both
  // find it. Thread-safe.
  void NoteModesNotKept(const std::string& folder, const std::string& words);
  // Tells the administrator, through OnNotice, the commits a recovery of the
  // folder of `alias` (empty: a folder opened by its path, `path`) could not
  // bring back, in `words` (ffUnrecoveredWords); the event log's lines are
  // the caller's. Answers whether the loss reached anyone: the event log
  // is on, or OnNotice is set.
  bool TellUnrecovered(const std::string& alias, const std::string& path, const std::string& words);
  // The start-up journal check told of `f`, a file another user may have
  // written that could not be set aside from the folder of alias `alias`:
  // the folder's opens find it again and count it (LogForeignFiles) rather
  // than tell it again. Thread-safe.
  void NoteForeignFileTold(const std::string& alias, const TffForeignFile& f);
  // For the server's start: pins each alias kept without a pin (from before
  // pins) to the folder its path leads to now, when that folder passes the
  // checks of an alias (ffCheckAliasFolder), and saves them. Returns a line
  // for each alias pinned, each left without a pin (refused to clients that
  // log in, until it is added again), each whose path leads elsewhere than
  // its pin, and each warning of ffAliasFolderWarnings, each naming its alias.
  // A server's engine (SetLoginRequired) runs it at its start, before the
  // journal check, and notices (OnNotice) the lines.
  std::vector<std::string> CheckAliasFolders();
  // For the start-up journal check: 0 when `taken`, the folder opened from
  // `path` as the alias `alias`'s folder (its last component not followed
  // as a link where clients log in, see LoginRequired), may be checked as
  // that alias's folder; else 10498, noticed naming the alias and why, as a
  // client's open of the alias is refused. An alias the engine does not
  // know is taken as one without a pin.
  TffResult RecoveryAliasRefusal(const std::string& alias, const std::string& path, const TFolderHandle& taken);
  // Keeps a table put back from a backup on purpose: the state its files
  // hold now becomes the one the folder `folder` records for `table` (the
  // name of its data file, without the extension), so its open is no longer
  // refused for disagreeing with the record. Works whether or not the
  // engine has the folder open; 10245 while another process holds it, 1
  // (with words naming the file, noted for a client in this process) when
  // the table cannot be read or the record written.
  TffResult AcceptRestoredTable(const std::string& folder, const std::string& table);
  // "FFS", "SAV" or "XXS" followed by "ALIAS", "INDEX", "INFO" or "USER".
  static bool IsServerTable(std::string_view tableName);

  // ---- Engine interface
  bool GetNoAutoSaveCfg() override;
  bool GetIsReadOnly() override;
  void SetNoAutoSaveCfg(bool value) override;
  void SetIsReadOnly(bool value) override;
  void GetServerNames(TStrings& list, DWORD timeOut) override;
  void LogString(const std::string& s) override;
  void LogBlock(const std::vector<std::string>& lines) override;
  void LogFormat(const std::string& fmt, const TffArgs& args) override;
  // Writes when an event log is set and `noLog` is false, logging enabled
  // or not.
  void LogErrorFmt(const std::string& fmt, const TffArgs& args, bool noLog);
  // A request of table `table` (`request`: "A lock request (type .., ..)"
  // or "A write to table '..'") met a lock that `holders` held, and
  // `outcome` ("timed out", "was refused"); the waiter is `waiter` (a
  // cursor's handle) or, inside a transaction, the transaction of database
  // handle `waiterDatabase`. Logs who waited and who held, with their
  // connections and how long they held, counted as a failure of the table
  // (TffRepeatedLines) whose cause is `causeHead` and the holders: one line
  // for a holder however many wait, until LogLockWaitsEnded. Answers the
  // words the waiter's client is told after the refusal's own, which name
  // the holders' users only; empty (and logged so) when no holder is left.
  // `subject`: set to where the log counts the wait.
  std::string NameLockHolders(const std::string& table, const std::string& request, const std::string& outcome,
                              const std::string& causeHead, TffLockOwner waiter, intptr_t waiterDatabase,
                              const std::vector<TffLockHolder>& holders, std::string& subject);
  // The locks of `table` whose waits timed out in `subject` are no longer
  // held by those who held them: the count those waits kept ends.
  void LogLockWaitsEnded(const std::string& subject, const std::string& table);
  // Locks were let go by a transaction that ended (committed or rolled
  // back, a lost connection's among them): the waits on any open table
  // whose holders hold their locks no longer end their count
  // (TffSrBaseTable::EndLockWaits). Cheap while nothing is counted.
  // REQUIRES: the caller holds no table's portal nor the lock manager's
  // locks (it takes the table list's read lock, which the list's writers
  // hold while they take those).
  void seEndLockWaitsLetGo();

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
  // A client of the engine's own (recovery, configuration) as the built-in
  // administrator, without a password: not reachable through the interface.
  TffResult ClientAddTrusted(TffClientID& clientID, const TffNetAddress& clientName, DWORD timeOut);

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
  // What this engine's first open of the folder of `databaseID` did with
  // the journals it found there (ffRecoverFolder's report, kept while the
  // folder is open): a client in this process tells its user what the open
  // set aside or could not bring back. `report` is empty for a read-only
  // engine, which recovers nothing. Answers the code of an unknown database.
  TffResult DatabaseRecovery(TffDatabaseID databaseID, TffRecoveryReport& report);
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

  // Table, cursor, record and BLOB operations: served by the table layer.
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
  TffResult BLOBCreate(TffCursorID cursorID, TffInt64& blobNr) override;
  TffResult BLOBRead(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len, void* buffer,
                     DWORD& bytesRead) override;
  TffResult BLOBFree(TffCursorID cursorID, const TffInt64& blobNr, bool readOnly) override;
  TffResult BLOBGetLength(TffCursorID cursorID, const TffInt64& blobNr, DWORD& length) override;
  TffResult BLOBTruncate(TffCursorID cursorID, const TffInt64& blobNr, DWORD newLength) override;
  TffResult BLOBWrite(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                      const void* buffer) override;


  // ---- The rest of the interface, served by the table layer (ffsrengt, ffsrrbld)
  TffResult TransactionStartWith(TffDatabaseID databaseID, bool failSafe,
                                         const std::vector<TffCursorID>& cursors) override;
  TffResult TableAddIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                  const TffIndexDescriptor& index) override;
  TffResult TableBuild(TffDatabaseID databaseID, bool overwrite, const TffName& tableName, bool forServer,
                               const TffDataDictionary& dict) override;
  TffResult TableDelete(TffDatabaseID databaseID, const TffName& tableName) override;
  TffResult TableDropIndex(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName,
                                   const TffName& indexName, Integer indexID) override;
  TffResult TableEmpty(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName) override;
  TffResult TableGetAutoInc(TffCursorID cursorID, TffWord32& value) override;
  TffResult TableGetRecCount(TffCursorID cursorID, Integer& count) override;
  TffResult TableGetRecCountAsync(TffCursorID cursorID, TffRebuildID& rebuildID) override;
  TffResult TableGetVersion(TffDatabaseID databaseID, const TffName& tableName, Integer& version) override;
  TffResult TableIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) override;
  TffResult TableLockAcquire(TffCursorID cursorID, TffLockType lockType) override;
  TffResult TableLockRelease(TffCursorID cursorID, bool allLocks) override;
  TffResult TableReindex(TffDatabaseID databaseID, const TffName& tableName, const TffName& indexName,
                                 Integer indexID, TffRebuildID& rebuildID) override;
  TffResult TableRename(TffDatabaseID databaseID, const TffName& oldName, const TffName& newName) override;
  TffResult TableRestructure(TffDatabaseID databaseID, const TffName& tableName,
                                     const TffDataDictionary& dict, TStrings* fieldMap, TffRebuildID& rebuildID) override;
  TffResult TableSetAutoInc(TffCursorID cursorID, TffWord32 value) override;
  TffResult CursorClone(TffCursorID cursorID, TffOpenMode openMode, TffCursorID& newCursorID) override;
  TffResult CursorCompareBookmarks(TffCursorID cursorID, const void* bookmark1, const void* bookmark2,
                                           Integer& compareResult) override;
  TffResult CursorCopyRecords(TffCursorID srcCursorID, TffCursorID destCursorID, bool copyBLOBs) override;
  TffResult CursorDeleteRecords(TffCursorID cursorID) override;
  TffResult CursorGetBookmark(TffCursorID cursorID, void* bookmark) override;
  TffResult CursorGetBookmarkSize(TffCursorID cursorID, Integer& size) override;
  TffResult CursorListBLOBFreeSpace(TffCursorID cursorID, bool inMemory, TStream& stream) override;
  TffResult CursorOverrideFilter(TffCursorID cursorID, const void* expression, DWORD timeout) override;
  TffResult CursorResetRange(TffCursorID cursorID) override;
  TffResult CursorRestoreFilter(TffCursorID cursorID) override;
  TffResult CursorSetFilter(TffCursorID cursorID, const void* expression, DWORD timeout) override;
  TffResult CursorSetRange(TffCursorID cursorID, bool directKey, Integer startFieldCount,
                                   Integer startPartialLen, const void* startKey, bool startInclusive,
                                   Integer endFieldCount, Integer endPartialLen, const void* endKey,
                                   bool endInclusive) override;
  TffResult CursorSetTimeout(TffCursorID cursorID, DWORD timeout) override;
  TffResult CursorSetToBookmark(TffCursorID cursorID, const void* bookmark) override;
  TffResult CursorSetToCursor(TffCursorID destCursorID, TffCursorID srcCursorID) override;
  TffResult RecordDeleteBatch(TffCursorID cursorID, Integer count, Integer bookmarkSize,
                                      const uint8_t* bookmarks, std::vector<TffResult>& errors) override;
  TffResult RecordExtractKey(TffCursorID cursorID, const uint8_t* data, uint8_t* key) override;
  TffResult RecordGetBatch(TffCursorID cursorID, Integer wanted, Integer recordLength, uint8_t* data,
                                   Integer& count, TffResult& error) override;
  TffResult RecordGetForKey(TffCursorID cursorID, bool directKey, Integer fieldCount, Integer partialLength,
                                    const void* keyData, uint8_t* data, bool firstCall) override;
  TffResult RecordInsertBatch(TffCursorID cursorID, Integer count, Integer recordLength,
                                      const uint8_t* data, std::vector<TffResult>& errors) override;
  TffResult RecordIsLocked(TffCursorID cursorID, TffLockType lockType, bool& isLocked) override;
  TffResult RecordRelLock(TffCursorID cursorID, bool allLocks) override;
  TffResult BLOBDelete(TffCursorID cursorID, const TffInt64& blobNr) override;
  TffResult BLOBListSegments(TffCursorID cursorID, const TffInt64& blobNr, TStream& stream) override;
  TffResult FileBLOBAdd(TffCursorID cursorID, const std::string& fileName, TffInt64& blobNr) override;
  TffResult SQLAlloc(TffClientID clientID, TffDatabaseID databaseID, DWORD timeout, TffSqlStmtID& stmtID) override;
  TffResult SQLExec(TffSqlStmtID stmtID, TffOpenMode openMode, TffCursorID& cursorID, TStream* stream) override;
  TffResult SQLExecDirect(TffClientID clientID, TffDatabaseID databaseID, const std::string& query,
                                  DWORD timeout, TffOpenMode openMode, TffCursorID& cursorID, TStream* stream) override;
  TffResult SQLFree(TffSqlStmtID stmtID) override;
  TffResult SQLPrepare(TffSqlStmtID stmtID, const std::string& query, TStream* stream) override;
  TffResult SQLSetParams(TffSqlStmtID stmtID, TStream* params, TStream* stream) override;
  TffResult GetServerDateTime(double& dateTime) override;
  TffResult GetServerSystemTime(TffSystemTime& systemTime) override;
  TffResult GetServerGUID(std::array<Byte, 16>& guid) override;
  TffResult GetServerID(std::array<Byte, 16>& id) override;
  TffResult GetServerStatistics(std::vector<Byte>& stats) override;
  TffResult GetCmdHandlerStatistics(Integer cmdHandlerIdx, Integer& transportCount) override;
  TffResult GetTransportStatistics(Integer cmdHandlerIdx, Integer transportIdx, std::vector<Byte>& stats) override;

  // ---- The table layer
  TffSrTableList& TableList() { return tables_; }
  TffSrRebuildStatusList& RebuildList() { return rebuilds_; }
  // Deletes a table's files as its dictionary lists them (only the data
  // file when the dictionary cannot be read); 0 when none is left (or there
  // was none), else the code of the delete that failed (or 10039 for a
  // name no table may have).
  TffResult seDeleteTable(TffSrDatabase& db, std::string_view tableName);
  // A new cursor on `db`, registered at once: its handle is the identity
  // its table locks are taken under while it opens. A cursor that fails to
  // open is freed (Free), which gives the handle back.
  std::shared_ptr<TffSrCursor> NewCursor(std::shared_ptr<TffSrDatabase> db, DWORD timeout);
  // Gives a table of this engine its encryption setting and the user key
  // routines its configuration lists.
  void PrepareTable(TffSrTable& table);
  // The dictionary of a table, from the open table or its file. A file that
  // cannot be read answers its code, logged and counted as a failed open of
  // the table (ConvertException), unless `report` is false: for a caller
  // that goes on without the dictionary.
  TffResult seGetDictionary(TffSrDatabase& db, std::string_view tableName, TffServerDataDict& dict,
                            bool report = true);
  // Commits without a journal (rebuild jobs): the work so far becomes final
  // without the transaction ending.
  TffResult seTransactionCommitNoJournal(TffSrDatabase& db);
  // The tables whose content the whole transaction holds exclusively: their
  // BLOB resources (space freed or taken while it ran) settle when its work
  // becomes final or is undone. A nested level settles nothing: none.
  static std::vector<TffSrBaseTable*> seExclusivelyLockedTables(const TffSrTransaction& t);
  // Rolls back the innermost level of `t`, its BLOB resources first; true
  // while outer levels remain (then `t` lives on).
  static bool seRollbackLevel(TffSrTransactionMgr& mgr, TffSrTransaction& t);
  // Rebuild threads: registered while they run, joined at shutdown.
  void AddRebuildThread(std::unique_ptr<TThread> thread);
  // Starts a rebuild job on a table: finds the database, checks the admin
  // right, answers `refusal` when it is not 0, asks the extenders, recovers
  // an interrupted swap of the table and gives the job a database of its
  // own; `prepare` opens and builds the rest and gives the record total.
  // A failure leaves nothing of the job behind; a success runs the thread
  // `makeThread` gives.
  TffResult seStartRebuild(
      TffDatabaseID databaseID, const TffName& tableName, TffResult refusal, Byte action, Byte failAction,
      TffRebuildID& rebuildID, const std::function<TffResult(TffSrDatabase&, TffSrRebuildJob&, Integer&)>& prepare,
      const std::function<std::unique_ptr<TThread>(std::unique_ptr<TffSrRebuildJob>)>& makeThread);
  void StopRebuildThreads() noexcept;

  // ---- The frame
  // Pinned without activation or state check (closing operations).
  std::shared_ptr<TffSrClient> seCheckClientID(TffClientID id) const;
  std::shared_ptr<TffSrSession> seCheckSessionID(TffSessionID id) const;
  std::shared_ptr<TffSrDatabase> seCheckDatabaseID(TffDatabaseID id) const;
  // Engine started, object found and activated.
  TffResult seCheckClientIDAndGet(TffClientID id, TffSrActive<TffSrClient>& out);
  TffResult seCheckDatabaseIDAndGet(TffDatabaseID id, TffSrActive<TffSrDatabase>& out);
  template <typename T>
  TffResult seCheckIDAndGet(DWORD id, TffSrKind kind, TffResult unknown, TffSrActive<T>& out) {
    if (State() != ffesStarted) return ffrcServerNotStarted;
    std::shared_ptr<T> obj = handles_.FindAs<T>(id, kind);
    if (!obj || !obj->Activate()) return unknown;
    out.Set(std::move(obj));
    return 0;
  }
  // Runs `body` and turns what it raises into a result code: an engine
  // result error is its code, anything else goes through the storage's
  // conversion (logged unless read-only, see ConvertException). `db`: the
  // database the request works in, if any; `object`: the table it works on
  // there, if any.
  template <typename F>
  TffResult Guard(F&& body, const TffSrDatabase* db = nullptr, const std::string& object = {}) noexcept {
    try {
      return body();
    } catch (const EffResultError& e) {
      return e.Result();
    } catch (const std::exception& e) {
      return ConvertException(e, db, object);
    }
  }
  // The result code of `e`, its words noted for a client in this process.
  // Logged unless the engine is read-only: in `db`, once per alias (or
  // folder), `object` and cause, then counted until a save of that object
  // goes through (TffRepeatedLines); without a database, as it stands.
  TffResult ConvertException(const std::exception& e, const TffSrDatabase* db = nullptr,
                             const std::string& object = {}) noexcept;
  // The frame of the operations on a client's behalf: find and activate the
  // client, take its deadline, and run `body(client)` under Guard.
  template <typename F>
  TffResult seClientFrame(TffClientID id, F&& body) {
    TffSrActive<TffSrClient> client;
    if (TffResult r = seCheckClientIDAndGet(id, client)) return r;
    ffSetDeadline(client->Timeout());
    return Guard([&]() -> TffResult { return body(*client); });
  }
  // The frame of the writing cursor operations, after activation and the
  // deadline: `ensure` answers whether the cursor may write; its 10257 (no
  // transaction) makes the frame start an implicit transaction on `db`,
  // ask `ensure` again inside it, and commit it when `body` answers 0 or
  // roll it back otherwise (or when `body` raises). A failing commit is the
  // answer: the operation's change is gone with the rollback.
  // Any other answer of `ensure` is returned without running `body`. In a
  // transaction that can only be rolled back nothing runs: it is rolled
  // back and the answer is 15443 (seEndSpoilt).
  // `object`: the table written, which a failure's log line is counted for.
  template <typename Ensure, typename Body>
  TffResult seWritingFrame(TffSrDatabase& db, Ensure&& ensure, Body&& body, const std::string& object = {}) {
    if (db.Transaction() && db.TransCorrupt()) return seEndSpoilt(db);
    TffResult r = Guard(ensure, &db, object);
    bool started = false;
    if (r == ffrcNoTransaction) {
      r = seTransactionStart(db, false, true);
      started = r == 0;
      // Checked again inside the new transaction, where a record check also
      // locks the record it reads.
      if (started) r = Guard(ensure, &db, object);
    }
    if (r != 0) {
      if (started) seTransactionRollback(db);
      return r;
    }
    r = Guard(body, &db, object);
    if (started) {
      if (r != 0) {
        seTransactionRollback(db);
      } else {
        const TffResult c = seTransactionCommit(db);
        if (c != 0) {
          // A commit that failed leaves its level for the rollback.
          seTransactionRollback(db);
          r = c;
        }
      }
    }
    return r;
  }
  // 10498 unless the client may make `request` (ffRequiredRights), its
  // words (ffNoRightsWords) noted for the client: `object` is what the
  // request works on ("alias \"Data\""), if anything.
  static void seCheckRights(const TffSrClient& client, TffSrRequest request, const std::string& object = {});
  // The same check for the client owning `db`, as a result code: 0 or 10498;
  // 10501 instead when `request` changes files (ffChangesFolderFiles) and
  // the server may not write the database's folder. Either is noted with
  // words that name `table` (the database when empty) and, when given,
  // `what` was asked ("build table \"T0\"").
  static TffResult seDatabaseRights(const TffSrDatabase& db, TffSrRequest request, std::string_view table = {},
                                    const std::string& what = {});
  // How the words of a refusal name `db` to its client: by its alias, or by
  // its folder for one opened by path (which only administrators may).
  static std::string seDatabaseWords(const TffSrDatabase& db);
  // Notes `words` for the client of this request's refusal `code`; answers
  // `code`.
  static TffResult seRefuse(TffResult code, std::string words);
  // Table names and patterns: a name with a folder part, a drive, ".." or a
  // control character is refused (10039), so no table is reached outside
  // the database folder; so is one longer than 31 characters (35 for a
  // pattern), which would otherwise be cut to another table's name.
  static void seCheckTableName(std::string_view name, bool pattern);
  // The words of a refusal of `name` as a table's name.
  static std::string seBadTableNameWords(std::string_view name);

  // ---- Transactions of databases
  // Each ends with the database holding the transaction the folder's
  // manager holds for it (TffSrDatabase's invariant, asserted).
  // Starts a transaction, or a level nested in the database's. In a
  // transaction that can only be rolled back (TransCorrupt) it starts
  // nothing: that transaction is rolled back and the answer is 15443.
  TffResult seTransactionStart(TffSrDatabase& db, bool failSafe, bool implicit);
  // Commits the innermost level. A failure leaves the level for the
  // rollback and marks the transaction as one that can only be rolled back.
  TffResult seTransactionCommit(TffSrDatabase& db);
  // Rolls the innermost level back. One that raises part way answers its
  // code and leaves the transaction marked as one that can only be rolled
  // back, so no later save is acknowledged inside what it left.
  TffResult seTransactionRollback(TffSrDatabase& db) noexcept;
  // Rolls back every level of a transaction that can only be rolled back and
  // answers 15443; the transaction stays marked (and refuses every save)
  // when a rollback raises again.
  TffResult seEndSpoilt(TffSrDatabase& db) noexcept;
  // 15443 with its words noted for the client: the transaction was rolled
  // back for a failure an earlier request was answered.
  static TffResult SpoiltTransaction() noexcept;

  // ---- Called by the server objects
  void ClientGone(TffSrClient* client) noexcept;
  void RemoveOwnerRebuilds(DWORD owner) noexcept;
  void ReleaseFolder(TffSrFolder* folder) noexcept;
  void RunGarbageCollection();

  const std::array<Byte, 16>& ServerID() const { return serverID_; }
  Int64 StartTime() const { return startTime_; }

  void HandleNotification(Byte operation, TffComponent* sender, void* data) override;
  void SetEventLog(TffBaseLog* log) override;
  void SetEventLogEnabled(bool flag) override;

 protected:
  void EnterInitializing() override;
  void EnterShuttingDown() override;
  void EnterInactive() override;
  void EnterStarting() override;

 private:
  void UpdateLogging();
  // Asks the monitors of `kind` for extenders of `obj`; a monitor that
  // raises is logged and skipped.
  void AddExtenders(TffServerObject& obj, TffExtenderList& list, const char* where);
  TffResult ClientAddPrim(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                          const std::string* password, DWORD clientVersion, DWORD timeOut);
  // Tells (TellUnrecovered), once per recovery of the folder, the commits
  // its journals could not give back; `alias` as there.
  void LogUnrecovered(TffSrFolder& folder, const std::string& alias);
  // Notices (Notice), once per recovery of the folder, the journals and
  // mark another user may have written, which it set aside. One that could
  // not be set aside meets every recovery of the folder again: noticed
  // once per `subject` (LogSubject), file and cause, then counted until a
  // recovery no longer finds it.
  void LogForeignFiles(TffSrFolder& folder, const std::string& subject);
  // Counts `f`, a file of `subject`'s folder that could not be set aside,
  // under refusals_ and staying_: the lines to notice for it.
  std::vector<std::string> CountStayingForeign(const std::string& subject, const TffForeignFile& f);
  // Notices (NoteModesNotKept) that the folder's file system keeps no
  // modes, when its open found so.
  void LogModesNotKept(TffSrFolder& folder);
  // A refusal to take up the folder of `subject` (an alias, or a folder
  // opened by its path) that repeats with every open: logged once per cause,
  // then counted (TffRepeatedLines). Served again: the count is told.
  void LogRepeatedRefusal(const std::string& subject, const std::string& cause);
  void LogServedAgain(const std::string& subject);
  // Saves of `tables` in `subject` went through: their failures counted
  // there have ended.
  void LogSavedAgain(const std::string& subject, const std::vector<std::string>& tables);
  // The tables a commit of `t` writes, by name; and the object its failure
  // is counted for (their names together).
  static std::vector<std::string> CommitTableNames(const TffSrTransaction* t);
  static std::string CommitObject(const std::vector<std::string>& tables);
  // What the log calls the place of `db`'s requests: its alias, else its
  // folder.
  static std::string LogSubject(const TffSrDatabase& db);
  // `pin`: the alias's, checked against the folder taken up; null by path.
  // `folderFd`: the folder checked against the pin, taken up as it is when
  // no database has the path open yet (-1: the folder the path leads to).
  TffResult DatabaseOpenPrim(TffSrClient& client, const std::string& alias, const std::string& path,
                             TffOpenMode openMode, TffShareMode shareMode, DWORD timeOut, bool checkSpace,
                             bool byPath, const TFolderId* pin, TffDatabaseID& databaseID, int folderFd = -1);
  // 0 when a client (`loginChecked`: one that logged in) may open the
  // alias `alias` of folder `path` pinned to `pin`, the folder opened there
  // being `now` (invalid when the open failed with `error`, an errno). Else
  // the code of the cause (ffAliasFolderRefusal; 10498 for an alias kept
  // without a pin), its words noted for the client naming the alias (the
  // path only for an `admin`), and the cause logged once per alias and
  // cause, then counted until the alias is served again.
  TffResult AliasPinRefusal(bool loginChecked, bool admin, const std::string& alias, const std::string& path,
                            const TFolderId& pin, const TFolderId& now, int error);
  // A line for the event log and for OnNotice.
  void Notice(const std::string& line);
  // The folder and pin an alias request may save for `path`: for a client
  // that logged in, the checks of an alias (ffCheckAliasFolder), answering
  // their result; for the engine's own clients, the path as given.
  TffResult AliasFolderFor(const TffSrClient& client, const std::string& path, std::string& folder, TFolderId& pin);
  TffConfigTables ConfigTables();
  // Adds or drops an index through `cursorID`, or through a cursor of its
  // own on the table, in an implicit transaction; the header's index count
  // moves by `headerDelta`. `verb`: the change as a refusal's words name it
  // ("add an index to").
  template <typename F>
  TffResult IndexChange(TffDatabaseID databaseID, TffCursorID cursorID, const TffName& tableName, const char* verb,
                        Integer headerDelta, F&& change);

  TffFileSystem* fs_;  // never null
  std::mutex modesToldMutex_;
  std::set<std::string> modesTold_;  // folders whose modes NoteModesNotKept told of
  std::mutex stayingMutex_;
  // By subject, the files LogForeignFiles counts under refusals_ that
  // could not be set aside (each counted there while it is here).
  std::map<std::string, std::set<std::string>> staying_;
  std::unique_ptr<TffBufferManager> bufMgr_;
  bool loggingEnabled_ = false;
  TffServerConfiguration config_;
  std::atomic<bool> configLoaded_{false};
  bool loadingConfig_ = false;
  bool readOnlyPinned_ = false;  // set before the load: the tables cannot clear it
  // The configuration folder held against other processes from the first
  // load on; null for an engine pinned read-only before it.
  std::unique_ptr<TffFolderHold> configHold_;
  std::atomic<bool> loginRequired_{false};
  TffRecentLogins recentLogins_;
  TffTimerThread* gcThread_ = nullptr;  // owned
  Int64 lastTrim_ = 0;
  TffSrRebuildStatusList rebuilds_;
  std::mutex rebuildThreadsMutex_;
  std::vector<std::unique_ptr<TThread>> rebuildThreads_;  // running or finished rebuild jobs
  Int64 startTime_ = 0;
  std::array<Byte, 16> serverID_{};
  TffSrHandleTable handles_;
  TffServerObjectList clients_;
  TffServerObjectList databases_;
  // Makes the share check of a database open and its entry in the list one step.
  std::mutex openMutex_;
  std::string configDir_;
  TffSrFolderList folders_;
  TffRepeatedLines refusals_;  // of folders that cannot be taken up, and of requests that failed in one
  // Open tables: declared after the folders and the buffer manager, which
  // they use, so that they go first.
  TffSrTableList tables_;
  std::string scriptFile_;
  bool terminateRequested_ = false;
  // The shutdown's wait for clients: set while it waits; signalled when the
  // last client goes.
  std::mutex shutdownMutex_;
  std::condition_variable shutdownCV_;
  bool waitingForClients_ = false;
};
