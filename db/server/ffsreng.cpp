#include "db/server/ffsreng.h"

#include <cassert>
#include <random>

#include "db/base/fflllog.h"
#include "db/server/ffsrcfgs.h"
#include "db/server/ffsrscrp.h"
#include "db/storage/ffsrlock.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

namespace {
constexpr const char* kReleaseLabel = "Release (D7)";
constexpr DWORD kShutdownWaitMs = 10000;
constexpr Int64 kTrimInterval = 300000;
}  // namespace

// ============================================================================
// Construction
// ============================================================================

TffServerEngine::TffServerEngine(TComponent* owner, TffFileSystem* fs)
    : TffIntermediateServerEngine(owner), fs_(fs ? fs : &ffDefaultFileSystem()) {
  bufMgr_ = std::make_unique<TffBufferManager>(ConfigDir(), 20, fs_);
}

TffServerEngine::~TffServerEngine() {
  if (gcThread_) {
    gcThread_->Shutdown();
    gcThread_->WaitForEx(INFINITE);
    delete gcThread_;
    gcThread_ = nullptr;
  }
  BeforeDestruction();
  StopRebuildThreads();
  // Whatever survived the shutdown (clients whose requests never ended).
  auto items = clients_.Snapshot();
  for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->Free();
  tables_.RemoveUnusedTables();
  folders_.RemoveUnusedFolders();
}

// ============================================================================
// Settings
// ============================================================================

Integer TffServerEngine::CollectFrequency() {
  LoadConfiguration();
  std::lock_guard g(config_.Padlock());
  return config_.GeneralInfo().giCollectFreq;
}

void TffServerEngine::SetCollectFrequency(Integer ms) {
  // Loaded first: writing the settings table before would replace the
  // stored settings with the defaults.
  LoadConfiguration();
  {
    std::lock_guard g(config_.Padlock());
    config_.GeneralInfo().giCollectFreq = ms;
  }
  WriteGeneralInfo(false);
}

bool TffServerEngine::CollectGarbage() {
  LoadConfiguration();
  std::lock_guard g(config_.Padlock());
  return config_.GeneralInfo().giCollectEnabled;
}

void TffServerEngine::SetCollectGarbage(bool on) {
  // Loaded first: writing the settings table before would replace the
  // stored settings with the defaults.
  LoadConfiguration();
  {
    std::lock_guard g(config_.Padlock());
    config_.GeneralInfo().giCollectEnabled = on;
  }
  WriteGeneralInfo(false);
}

Integer TffServerEngine::MaxRAM() {
  LoadConfiguration();
  std::lock_guard g(config_.Padlock());
  return config_.GeneralInfo().giMaxRAM;
}

void TffServerEngine::SetMaxRAM(Integer mb) {
  // Loaded first: writing the settings table before would replace the
  // stored settings with the defaults.
  LoadConfiguration();
  {
    std::lock_guard g(config_.Padlock());
    config_.GeneralInfo().giMaxRAM = mb;
  }
  bufMgr_->SetMaxRAM(mb);
  WriteGeneralInfo(false);
}

std::string TffServerEngine::ConfigDir() const { return configDir_.empty() ? ProgramFolder() : configDir_; }

void TffServerEngine::SetConfigDir(std::string_view dir) {
  // A cut folder could be another folder.
  if (dir.size() > 219) ffRaiseResult(ffrcInvalidParam);
  configDir_ = std::string(dir);
}

bool TffServerEngine::GetNoAutoSaveCfg() {
  std::lock_guard g(config_.Padlock());
  return config_.GeneralInfo().giNoAutoSaveCfg;
}

bool TffServerEngine::GetIsReadOnly() {
  std::lock_guard g(config_.Padlock());
  return config_.GeneralInfo().giReadOnly;
}

void TffServerEngine::SetNoAutoSaveCfg(bool value) {
  std::lock_guard g(config_.Padlock());
  config_.GeneralInfo().giNoAutoSaveCfg = value;
}

void TffServerEngine::SetIsReadOnly(bool value) {
  {
    std::lock_guard g(config_.Padlock());
    config_.GeneralInfo().giReadOnly = value;
  }
  if (!configLoaded_) readOnlyPinned_ = value;
}

bool TffServerEngine::IsServerTable(std::string_view tableName) {
  const std::string n = UpperCase(tableName);
  if (n.size() < 3) return false;
  const std::string head = n.substr(0, 3), tail = n.substr(3, 5);
  return (head == "FFS" || head == "SAV" || head == "XXS") &&
         (tail == "ALIAS" || tail == "INDEX" || tail == "INFO" || tail == "USER");
}

void TffServerEngine::GetServerNames(TStrings& list, DWORD) {
  list.Clear();
  list.Add("Direct");
}

// ============================================================================
// Logging
// ============================================================================

void TffServerEngine::UpdateLogging() { loggingEnabled_ = eventLogEnabled_ && eventLog_ && !GetIsReadOnly(); }

void TffServerEngine::SetEventLog(TffBaseLog* log) {
  TffIntermediateServerEngine::SetEventLog(log);
  UpdateLogging();
}

void TffServerEngine::SetEventLogEnabled(bool flag) {
  TffIntermediateServerEngine::SetEventLogEnabled(flag);
  UpdateLogging();
}

void TffServerEngine::HandleNotification(Byte operation, TffComponent* sender, void* data) {
  const bool wasLog = sender && sender == eventLog_;
  TffIntermediateServerEngine::HandleNotification(operation, sender, data);
  if (wasLog) UpdateLogging();
}

void TffServerEngine::LogString(const std::string& s) {
  if (loggingEnabled_) eventLog_->WriteString(s);
}

void TffServerEngine::LogBlock(const std::vector<std::string>& lines) {
  if (loggingEnabled_) eventLog_->WriteStrings(lines);
}

void TffServerEngine::LogFormat(const std::string& fmt, const TffArgs& args) {
  if (loggingEnabled_) eventLog_->WriteStringFmt(fmt, args);
}

void TffServerEngine::LogErrorFmt(const std::string& fmt, const TffArgs& args, bool noLog) {
  if (eventLog_ && !noLog) eventLog_->WriteStringFmt(fmt, args);
}

TffResult TffServerEngine::ConvertException(const std::exception& e, const TffSrDatabase* db,
                                            const std::string& object) noexcept {
  try {
    // A lock wait's holders were logged as the wait ended, counted under
    // its table and holders (NameLockHolders).
    const bool logged = dynamic_cast<const EffLockHeld*>(&e) != nullptr;
    if (db == nullptr) return ConvertServerException(e, logged ? nullptr : eventLog_, GetIsReadOnly());
    const TffResult code = ConvertServerException(e, nullptr, true);
    // The server's folders are the administrators' business: a user who may
    // not administer is told the table or alias instead.
    if ((db->Session().Client().Rights() & ffurAdmin) == 0)
      ffNoteResultText(code,
                       ffWithoutFolders(ffRefusalWords(e), db->Folder() ? db->Folder()->GetPath() : "", db->Alias()),
                       ffSystemErrorOf(e));
    if (logged) return code;
    // A full disk or a file the server may not write fails every save the
    // same way until a person acts: one line, not one per request.
    for (const std::string& line : refusals_.NoteFailure(LogSubject(*db), object, ffRefusalWords(e)))
      LogErrorFmt("%s", {line}, GetIsReadOnly());
    return code;
  } catch (...) {
    // noexcept: a failure to convert or to log is the conversion's own
    // failure, answered as such.
    return 15521;
  }
}

std::string TffServerEngine::LogSubject(const TffSrDatabase& db) {
  if (!db.Alias().empty()) return db.Alias();
  return db.Folder() != nullptr ? db.Folder()->GetPath() : std::string();
}

// ============================================================================
// Monitors
// ============================================================================

void TffServerEngine::AddMonitor(TffBaseEngineMonitor* monitor, TffSrKind kind) {
  AddInterest(monitor, ffSrKindTag(kind));
}

void TffServerEngine::RemoveMonitor(TffBaseEngineMonitor* monitor) { RemoveAllInterests(monitor); }

void TffServerEngine::AddExtenders(TffServerObject& obj, TffExtenderList& list, const char* where) {
  std::unique_ptr<TffList> monitors = GetInterested(ffSrKindTag(obj.Kind()));
  if (!monitors) return;
  for (Integer i = 0; i < monitors->GetCount(); ++i) {
    // Registered through AddMonitor, so the address is the monitor's.
    auto* m = reinterpret_cast<TffBaseEngineMonitor*>(
        static_cast<TffIntListItem*>(monitors->GetItem(i))->GetKeyInt());
    try {
      if (auto e = m->Interested(&obj)) list.Add(std::move(e));
    } catch (const std::exception& e) {
      LogErrorFmt("Monitor [%s] exception, %s: %s", {std::string(typeid(*m).name()), std::string(where),
                                                       std::string(e.what())},
                  GetIsReadOnly());
    }
  }
}

// ============================================================================
// Configuration
// ============================================================================

TffConfigTables TffServerEngine::ConfigTables() {
  TffConfigTables t(config_, *bufMgr_, ConfigDir(), &folders_);
  t.SetReadOnly(GetIsReadOnly());
  return t;
}

void TffServerEngine::LoadConfiguration() {
  if (configLoaded_ || loadingConfig_) return;
  const Int64 remaining = ffGetRemainingTime();
  loadingConfig_ = true;
  configLoaded_ = true;
  try {
    // Before anything of the folder is read: another process's engine may
    // be writing it.
    if (!readOnlyPinned_ && !configHold_) configHold_ = std::make_unique<TffFolderHold>(ConfigDir());
    TffConfigTables tables = ConfigTables();
    // One open of the folder for every table the load reads and writes
    // below, the writes through tables of their own among them (they find
    // it in the folder list): each open and close of a folder costs a
    // recovery, a read of every table's header and a flush.
    tables.KeepFolderOpen();
    tables.ReadGeneralInfo();
    if (readOnlyPinned_) {
      std::lock_guard g(config_.Padlock());
      config_.GeneralInfo().giReadOnly = true;
    }
    tables.SetReadOnly(GetIsReadOnly());
    tables.KeepFolderOpen();
    bufMgr_->SetMaxRAM(MaxRAM());
    Integer temp;
    {
      std::lock_guard g(config_.Padlock());
      temp = config_.GeneralInfo().giTempStoreSize;
    }
    if (temp != bufMgr_->GetTempStoreSize()) bufMgr_->SetTempStoreSize(temp);
    tables.ReadAliases();
    tables.ReadUsers();
    bool noUsers;
    {
      std::lock_guard g(config_.Padlock());
      noUsers = config_.UserList().Count() == 0;
    }
    if (noUsers) CreateDefaultUser(!GetIsReadOnly());
    tables.ReadKeyProcs();
    TffScriptRunner scripts(config_);
    scripts.OnReadOnlyChanged = [this] { UpdateLogging(); };
    scripts.ProcessAliasScript(ProgramFolder());
    if (!scriptFile_.empty()) scripts.ProcessScriptFile(scriptFile_, Name());
    WriteGeneralInfo(false);
    WriteAliases();
  } catch (...) {
    configLoaded_ = false;
    loadingConfig_ = false;
    ffSetOperationTimeout(Integer(std::min<Int64>(remaining, 0x7FFFFFFF)));
    throw;
  }
  loadingConfig_ = false;
  ffSetOperationTimeout(Integer(std::min<Int64>(remaining, 0x7FFFFFFF)));
}

TffResult TffServerEngine::WriteGeneralInfo(bool force) {
  if (!force && (GetIsReadOnly() || GetNoAutoSaveCfg())) return 0;
  if (force && GetIsReadOnly()) return 0;
  return ConfigTables().WriteGeneralInfo();
}

TffResult TffServerEngine::WriteAliases() {
  if (GetIsReadOnly() || GetNoAutoSaveCfg()) return 0;
  return ConfigTables().WriteAliases();
}

TffResult TffServerEngine::WriteUsers() {
  if (GetIsReadOnly() || GetNoAutoSaveCfg()) return 0;
  return ConfigTables().WriteUsers();
}

void TffServerEngine::CreateDefaultUser(bool save) {
  {
    std::lock_guard g(config_.Padlock());
    if (config_.UserList().Exists(AdminUserID())) return;
    config_.AddUser(AdminUserID(), "Administrator", "", std::string(), ffurAll);
  }
  if (save) WriteUsers();
}

TffResult TffServerEngine::SetUserPassword(const std::string& userID, const std::string& password) {
  return Guard([&]() -> TffResult {
    std::string hash = ffHashPassword(password);
    {
      std::lock_guard g(config_.Padlock());
      TffUserItem* u = config_.UserList().Find(userID);
      if (!u) return ffrcUnknownUser;
      u->PasswordHash = std::move(hash);
    }
    return WriteUsers();
  });
}

TffResult TffServerEngine::AddUser(const std::string& userID, const std::string& lastName,
                                   const std::string& firstName, const std::string& password, Byte rights) {
  return Guard([&]() -> TffResult {
    config_.AddUser(userID, lastName, firstName, ffHashPassword(password), rights);
    return WriteUsers();
  });
}

namespace {

// REQUIRES: the configuration's padlock held.
bool AnyAdministratorWithPassword(const TffUserList& users, const TffUserItem* except) {
  for (Integer i = 0; i < users.Count(); ++i) {
    const TffUserItem& u = users.Item(i);
    if (&u != except && (u.Rights & ffurAdmin) != 0 && !u.PasswordHash.empty()) return true;
  }
  return false;
}

}  // namespace

TffResult TffServerEngine::RemoveUser(const std::string& userID) {
  return Guard([&]() -> TffResult {
    {
      std::lock_guard g(config_.Padlock());
      TffUserList& users = config_.UserList();
      const TffUserItem* u = users.Find(userID);
      if (!u) return ffrcUnknownUser;
      // Nobody could log in to administer the server any more, and it
      // would not start.
      if (AnyAdministratorWithPassword(users, nullptr) && !AnyAdministratorWithPassword(users, u))
        return ffrcNoRights;
      users.Delete(userID);
    }
    return WriteUsers();
  });
}

bool TffServerEngine::HasAdministratorPassword() {
  LoadConfiguration();
  std::lock_guard g(config_.Padlock());
  return AnyAdministratorWithPassword(config_.UserList(), nullptr);
}

std::vector<std::string> TffServerEngine::Administrators() {
  LoadConfiguration();
  std::lock_guard g(config_.Padlock());
  std::vector<std::string> out;
  const TffUserList& users = config_.UserList();
  for (Integer i = 0; i < users.Count(); ++i)
    if ((users.Item(i).Rights & ffurAdmin) != 0) out.push_back(users.Item(i).UserID);
  return out;
}

bool TffServerEngine::IsConfigFolder(const std::string& folder) const { return SameFolder(folder, ConfigDir()); }

// ============================================================================
// Life cycle
// ============================================================================

void TffServerEngine::EnterInitializing() {
  LogBlock({"FF Server initializing...", Format("  Version: %5.4f %s", {ffVersionNumber / 10000.0, kReleaseLabel})});
  LoadConfiguration();
  // Before the journal check, which reads only the folders of the aliases
  // this check lets be served, each the folder of its pin (pinned here for
  // the aliases kept without one).
  if (LoginRequired()) {
    for (const std::string& line : CheckAliasFolders()) Notice(line);
  }
  LogString("Performing recovery check...");
  if (OnRecoveryCheck) {
    OnRecoveryCheck(*this);
  } else {
    TffRecoveryEngine recovery;
    recovery.Check(*this);
    terminateRequested_ = terminateRequested_ || recovery.TerminateRequested();
  }
  LogString("Finished recovery check...");
  if (CollectGarbage() && !gcThread_) {
    gcThread_ = NewThread<TffTimerThread>(DWORD(CollectFrequency()), false, intptr_t(0),
                                          [this](intptr_t) { RunGarbageCollection(); });
  }
  lastTrim_ = MonotonicMs();
}

void TffServerEngine::EnterStarting() {
  LogString("FF Server started.");
  startTime_ = MonotonicMs();
  std::random_device rd;
  for (size_t i = 0; i < serverID_.size(); i += 4) {
    const unsigned v = rd();
    for (size_t k = 0; k < 4; ++k) serverID_[i + k] = Byte(v >> (8 * k));
  }
  // A version 4 identifier.
  serverID_[7] = Byte((serverID_[7] & 0x0F) | 0x40);
  serverID_[8] = Byte((serverID_[8] & 0x3F) | 0x80);
}

void TffServerEngine::EnterShuttingDown() {
  LogString("FF Server preparing for shutdown.");
  if (gcThread_) {
    // Freed here rather than with the engine, so that a later start makes
    // a new one.
    gcThread_->Shutdown();
    gcThread_->WaitForEx(INFINITE);
    delete gcThread_;
    gcThread_ = nullptr;
  }
  StopRebuildThreads();
  if (clients_.Count() > 0) RunGarbageCollection();
  NotifyDependents(ffn_OwnerClosing);
  if (clients_.Count() > 0) {
    // The dependents have heard of the shutdown; nothing else logs out a
    // client that is between requests, so such a client is closed now, as
    // its logout would, and one inside a request when that request ends.
    // Only requests still running are waited for.
    auto items = clients_.Snapshot();
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
      TffServerObject& c = **it;
      if (c.Freed()) continue;
      if (c.CanClose(true)) {
        c.Free();
      } else {
        c.RequestClose();
        // The request in progress may have ended in between.
        if (c.ShouldClose() && c.CanClose(true)) c.Free();
      }
    }
  }
  if (clients_.Count() > 0) {
    std::unique_lock lk(shutdownMutex_);
    waitingForClients_ = true;
    const bool gone = shutdownCV_.wait_for(lk, std::chrono::milliseconds(kShutdownWaitMs),
                                           [this] { return clients_.Count() == 0; });
    waitingForClients_ = false;
    lk.unlock();
    if (!gone) {
      auto items = clients_.Snapshot();
      for (auto it = items.rbegin(); it != items.rend(); ++it) {
        TffServerObject& c = **it;
        c.MarkClosing();
        if (c.CanClose(true)) c.Free();
        else c.RequestClose();
      }
    }
  }
}

void TffServerEngine::EnterInactive() { LogString("FF Server shutting down."); }

// ============================================================================
// Garbage collection
// ============================================================================

void TffServerEngine::RunGarbageCollection() {
  try {
    clients_.RemoveUnused();
    tables_.RemoveUnusedTables();
    folders_.RemoveUnusedFolders();
    if (MonotonicMs() - lastTrim_ < kTrimInterval) return;
    ffLockContainerPool().Flush();
    ffSemPool().Flush();
    bufMgr_->Lock();
    try {
      bufMgr_->FlushPools(0);
    } catch (...) {
      bufMgr_->Unlock();
      throw;
    }
    bufMgr_->Unlock();
    lastTrim_ = MonotonicMs();
  } catch (const EffException& e) {
    LogErrorFmt("Error in garbage collection: %s", {ffRefusalWords(e)}, GetIsReadOnly());
  }
}

// ============================================================================
// Called by the server objects
// ============================================================================

void TffServerEngine::ClientGone(TffSrClient* client) noexcept {
  clients_.Remove(client);
  std::lock_guard lk(shutdownMutex_);
  if (waitingForClients_ && clients_.Count() == 0) shutdownCV_.notify_all();
}

void TffServerEngine::RemoveOwnerRebuilds(DWORD owner) noexcept {
  try {
    rebuilds_.DeleteAllForOwner(intptr_t(owner));
  } catch (...) {
    // A status nobody can ask for any more costs a few bytes.
  }
}

void TffServerEngine::ReleaseFolder(TffSrFolder* folder) noexcept {
  if (!folder) return;
  try {
    folders_.BeginWrite();
    folders_.DeleteFolder(folder);
    folders_.EndWrite();
  } catch (...) {
    folders_.EndWrite();
  }
}

// ============================================================================
// Transactions of databases
// ============================================================================

namespace {
// The database's invariant (TffSrDatabase::transInfo_): it holds the
// transaction the folder's manager holds for it.
[[maybe_unused]] bool HoldsManagersTransaction(TffSrDatabase& db) {
  return db.Folder()->TransactionMgr()->TransactionOf(intptr_t(db.Handle())) == db.Transaction();
}
}  // namespace

TffResult TffServerEngine::seTransactionStart(TffSrDatabase& db, bool failSafe, bool implicit) {
  // A level nested in a transaction that can only be rolled back would be
  // answered done and never kept.
  if (db.Transaction() && db.TransCorrupt()) return seEndSpoilt(db);
  const TffResult result = Guard([&]() -> TffResult {
    TffSrTransactionMgr* mgr = db.Folder()->TransactionMgr();
    const intptr_t key = intptr_t(db.Handle());
    if (db.Transaction() == nullptr) {
      if (TffSrTransaction* orphan = mgr->TransactionOf(key)) {
        // Left by a database that went while its rollback raised, under the
        // handle this one has now: nested in, a save would be answered done
        // and never kept. It is rolled back, level by level.
        while (seRollbackLevel(*mgr, *orphan)) {
        }
        return SpoiltTransaction();
      }
    }
    TffSrTransaction* t = nullptr;
    const Integer r = mgr->StartTransaction(key, failSafe, t, false, implicit);
    if (r == 0) {
      if (db.CarriedAge() != 0) t->trAge = db.CarriedAge();
      db.SetTransaction(t);
    }
    return r;
  });
  assert(HoldsManagersTransaction(db));
  return result;
}

std::vector<TffSrBaseTable*> TffServerEngine::seExclusivelyLockedTables(const TffSrTransaction& t) {
  std::vector<TffSrBaseTable*> out;
  if (t.IsNested() || t.trLockContainer == nullptr) return out;
  const TffTransContainer& c = *t.trLockContainer;
  for (Integer i = 0; i < c.GetContentCount(); ++i)
    if (c.GetContentLockTypeAt(i) == ffsltExclusive) out.push_back(static_cast<TffSrBaseTable*>(c.GetContentTable(i)));
  return out;
}

std::vector<std::string> TffServerEngine::CommitTableNames(const TffSrTransaction* t) {
  std::vector<std::string> names;
  if (t == nullptr) return names;
  for (const TffSrBaseTable* table : seExclusivelyLockedTables(*t)) names.push_back(table->GetName());
  return names;
}

std::string TffServerEngine::CommitObject(const std::vector<std::string>& tables) {
  std::string object;
  for (const std::string& name : tables) object += (object.empty() ? "" : ", ") + name;
  return object;
}

TffResult TffServerEngine::seTransactionCommit(TffSrDatabase& db) {
  // Named before the commit lets the transaction go.
  std::vector<std::string> tables = CommitTableNames(db.Transaction());
  const std::string object = CommitObject(tables);
  const TffResult result = Guard([&]() -> TffResult {
    TffSrTransaction* t = db.Transaction();
    if (!t) return ffrcNoTransaction;
    TffDurableTicket durable;
    Integer r = 0;
    bool ended = false;
    {
      // The write locks keep readers outside the transaction off the tables
      // while their pages and BLOB space change from the old state to the
      // new, so none of them sees half of a commit. They are taken before
      // the commit releases the content locks that name the tables.
      const std::vector<TffSrBaseTable*> tables = seExclusivelyLockedTables(*t);
      size_t taken = 0;
      struct EndWrites {
        const std::vector<TffSrBaseTable*>& tables;
        size_t& taken;
        intptr_t database;
        ~EndWrites() {
          for (size_t i = 0; i < taken; ++i) tables[i]->EndWrite(database);
        }
      } endWrites{tables, taken, intptr_t(&db)};
      for (TffSrBaseTable* table : tables) {
        table->BeginWrite();
        ++taken;
      }
      bool stillActive = false;
      TffSrTransactionMgr* mgr = db.Folder()->TransactionMgr();
      // The BLOB space it freed becomes reusable while it still holds the
      // tables' content locks: once they go, another transaction takes up
      // the tables' free space, and would find its own share counted as
      // this one's.
      r = mgr->Commit(t->TransactionID(), stillActive, durable, [&] {
        for (TffSrBaseTable* table : tables) table->CommitBLOBResources();
      });
      if (!stillActive) {
        db.SetTransaction(nullptr);
        if (r == 0) db.SetCarriedAge(0);
        ended = true;
      }
    }
    // Its locks are given back, those of records and tables it only read
    // among them: waits that timed out on them end. After the tables'
    // portals are let go, which the table list's writers take after it.
    if (ended) seEndLockWaitsLetGo();
    // With every lock and portal of the transaction let go, so that the
    // commits of other clients meanwhile share this journal's flush: the
    // answer waits until the journal is durable.
    if (r == 0) db.Folder()->TransactionMgr()->BufferManager().WaitDurable(durable);
    return r;
  }, &db, object);
  // A save of these tables went through: the failures counted for them
  // have ended, and only theirs (another table's save says nothing of them).
  if (result == 0 && db.Transaction() == nullptr && !tables.empty()) {
    tables.push_back(object);
    LogSavedAgain(LogSubject(db), tables);
  }
  // Its level is left for the rollback, in whatever state the failure left
  // it: nothing more may be saved inside it.
  if (result != 0 && db.Transaction()) db.MarkTransCorrupt();
  assert(HoldsManagersTransaction(db));
  return result;
}

bool TffServerEngine::seRollbackLevel(TffSrTransactionMgr& mgr, TffSrTransaction& t) {
  // Before the content locks go, as in a commit: a transaction that takes
  // them up next would otherwise have the BLOB space it takes in the
  // meantime handed out again, as this one's, when this one's is put back.
  // (Only an outermost level holds the tables listed.)
  for (TffSrBaseTable* table : seExclusivelyLockedTables(t)) table->RollbackBLOBResources();
  bool stillActive = false;
  mgr.Rollback(t.TransactionID(), stillActive);
  return stillActive;
}

TffResult TffServerEngine::seTransactionRollback(TffSrDatabase& db) noexcept {
  const TffResult result = Guard([&]() -> TffResult {
    TffSrTransaction* t = db.Transaction();
    if (!t) return 0;
    const UInt64 age = t->trLostDeadlock ? t->trAge : 0;
    if (!seRollbackLevel(*db.Folder()->TransactionMgr(), *t)) {
      if (age != 0) db.SetCarriedAge(age);
      db.SetTransaction(nullptr);
      // Its locks are given back, also when its connection was lost: waits
      // that timed out on them end.
      seEndLockWaitsLetGo();
    }
    return 0;
  });
  // Raised part way: the level is still there, half undone. Saves nested in
  // it would be answered done and never kept; the next start, write or
  // commit tries the rollback again instead.
  if (result != 0 && db.Transaction()) db.MarkTransCorrupt();
  assert(HoldsManagersTransaction(db));
  return result;
}

TffResult TffServerEngine::seEndSpoilt(TffSrDatabase& db) noexcept {
  // One level a time; a rollback that raises again leaves the rest marked.
  for (Integer left = db.Transaction() ? db.Transaction()->Depth() + 1 : 0; left > 0 && db.Transaction(); --left)
    if (seTransactionRollback(db) != 0) break;
  return SpoiltTransaction();
}

TffResult TffServerEngine::SpoiltTransaction() noexcept {
  // The failure was answered to an earlier request, whose words the client
  // may not have kept: this answer says why on its own.
  try {
    ffNoteResultText(ffrcCorruptTrans,
                     "The transaction was rolled back whole: a save, commit or rollback in it had failed, so "
                     "nothing of it could be kept. Start it again.");
  } catch (...) {
    // noexcept: without memory for the words the code still answers.
  }
  return ffrcCorruptTrans;
}
