// The application's road into a database engine: a client logs in to an
// engine, sessions hang under a client and databases under a session. Each
// is a named list item that finds its owner by the owner's name, opens its
// owner before itself and closes when its owner closes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/base/fflleng.h"
#include "db/base/ffllcomp.h"
// The engine's notice of a lost connection (ffn_ConnectionLost, with the
// client handle as data) is the remote engine's.
#include "db/remote/ffclreng.h"

class TffSession;

class TffDBListItem : public TffComponent {
 public:
  explicit TffDBListItem(TComponent* owner);
  ~TffDBListItem() override;

  bool Active() const { return active_; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  // An open item is closed (closeIt) or refused with its must-be-closed error.
  void CheckInactive(bool closeIt);
  void CheckActive();

  const std::string& OwnName() const { return ownName_; }
  const std::string& OwnerName() const { return ownerName_; }
  // The owner, looked up by name when not linked yet; null when not found.
  TffDBListItem* OwnerItem();
  // Items that hang under this one, in the order they were linked.
  const std::vector<TffDBListItem*>& OwnedItems() const { return owned_; }
  bool Temporary() const { return temporary_; }

  void HandleNotification(Byte operation, TffComponent* sender, void* data) override;

 protected:
  virtual void ClosePrim();
  virtual void OpenPrim() {}
  // Marks the item closed without asking the engine (the connection to it
  // is gone); subclasses drop their handles.
  virtual void MarkClosed() { active_ = false; }
  virtual TffDBListItem* FindOwner(const std::string&) { return nullptr; }
  virtual void OwnerRenamed() {}
  [[noreturn]] virtual void RaiseMustBeClosed();
  [[noreturn]] virtual void RaiseMustBeOpen();

  // A new own name or owner name closes the item first.
  void SetOwnNamePrim(const std::string& name);
  void SetOwnerName(const std::string& name);
  void LinkOwner(TffDBListItem* owner);
  void UnlinkOwner();

  std::string namePropText_;  // "ClientName", "SessionName", ... for message 54537
  Integer level_ = 0;         // 1 client, 2 session, 3 database, 4 table proxy
  bool needsNoOwner_ = false;
  bool temporary_ = false;

 private:
  // Invariant: owner_ is null or holds this item in its owned_ list and has
  // this item as a dependent, so its closing and destruction reach here.
  bool active_ = false;
  std::string ownName_;
  std::string ownerName_;
  TffDBListItem* owner_ = nullptr;
  std::vector<TffDBListItem*> owned_;
};

// OnLogin: var user name, var password, var result (true = try again).
using TffLoginEvent = std::function<void(TObject* sender, std::string& userName, std::string& password, bool& result)>;
using TffChooseServerEvent =
    std::function<void(TObject* sender, TStrings& names, bool& chosen, std::string& serverName)>;
using TffFindServersEvent = std::function<void(TObject* sender, bool started)>;

class TffBaseClient;
// Called with starting true when the engine reports the connection lost
// (retry: try to reconnect), and with false when the handling is over.
using TffConnectionLostEvent = std::function<void(TffBaseClient* client, bool starting, bool& retry)>;

class TffBaseClient : public TffDBListItem {
 public:
  explicit TffBaseClient(TComponent* owner);
  ~TffBaseClient() override;

  const std::string& ClientName() const { return OwnName(); }
  // Names are unique in the process: with AutoClientName digits are appended
  // to a name in use, otherwise it is refused with 54542.
  void SetClientName(const std::string& name);
  bool AutoClientName() const { return autoClientName_; }
  void SetAutoClientName(bool value);
  bool BeepOnLoginError() const { return beepOnLoginError_; }
  void SetBeepOnLoginError(bool value) { beepOnLoginError_ = value; }
  bool IsDefault() const { return isDefault_; }
  void SetIsDefault(bool value);
  Integer PasswordRetries() const { return passwordRetries_; }
  void SetPasswordRetries(Integer value) { passwordRetries_ = value; }
  TffBaseServerEngine* ServerEngine() const { return serverEngine_; }
  void SetServerEngine(TffBaseServerEngine* engine);
  DWORD TimeOut() const { return timeOut_; }
  void SetTimeOut(DWORD value);
  const std::string& UserName() const { return userName_; }
  void SetUserName(const std::string& value);
  // The password sent at the next log-in (the engine decides whether it
  // fits); kept in memory only.
  void SetPassword(const std::string& value) { password_ = value; }

  TffClientID ClientID() const { return clientHandle_; }
  bool IsConnected() const { return clientHandle_ != 0; }
  // Logs in to the engine when not connected yet.
  virtual void ConnectSession(TffSession* session);
  void GetServerNames(TStrings& list);

  void HandleNotification(Byte operation, TffComponent* sender, void* data) override;

  // Bound at construction to DefaultConnectionLost, which asks the user.
  TffConnectionLostEvent OnConnectionLost;
  static void DefaultConnectionLost(TffBaseClient* client, bool starting, bool& retry);

 protected:
  void ClosePrim() override;
  void MarkClosed() override;
  [[noreturn]] void RaiseMustBeClosed() override;
  [[noreturn]] void RaiseMustBeOpen() override;

 private:
  // Reopens what was open when the user wants a retry; otherwise, or when
  // that fails, marks every session and database closed.
  void ConnectionLost();

  // Builds the remote engine and transport the configuration file names.
  void BuildOwnEngine();
  void FreeOwnEngine();

  std::string userName_;
  std::string password_;
  // The engine and transport this client built for itself (when it was given
  // no engine); the transport outlives the engine that sends through it.
  std::unique_ptr<TffLegacyTransport> ownTransport_;
  std::unique_ptr<TFFRemoteServerEngine> ownEngine_;
  bool autoClientName_ = false;
  bool beepOnLoginError_ = true;
  TffClientID clientHandle_ = 0;  // 0 = not connected
  bool isDefault_ = false;
  Integer passwordRetries_ = 3;
  TffBaseServerEngine* serverEngine_ = nullptr;
  DWORD timeOut_ = 10000;
};

class TffClient : public TffBaseClient {
 public:
  using TffBaseClient::TffBaseClient;
};

class TffSession : public TffDBListItem {
 public:
  explicit TffSession(TComponent* owner);
  ~TffSession() override;

  const std::string& SessionName() const { return OwnName(); }
  void SetSessionName(const std::string& name);
  const std::string& ClientName() const { return OwnerName(); }
  void SetClientName(const std::string& name) { SetOwnerName(name); }
  // The same owner name under the name forms of older versions stored.
  const std::string& CommsEngineName() const { return OwnerName(); }
  void SetCommsEngineName(const std::string& name) { SetOwnerName(name); }
  bool AutoSessionName() const { return autoSessionName_; }
  void SetAutoSessionName(bool value);
  bool IsDefault() const;
  void SetIsDefault(bool value);
  // -1: the client's.
  Integer TimeOut() const { return timeOut_; }
  void SetTimeOut(Integer value);
  DWORD EffectiveTimeOut();

  TffBaseClient* Client();
  TffBaseServerEngine* Engine();
  TffSessionID SessionID() const { return sessionHandle_; }
  bool DefaultFlag() const { return isDefault_; }
  void SetDefaultFlag(bool value) { isDefault_ = value; }

  // Asks the user for a user name and password: OnLogin, else the log-on
  // dialog. True when the user gave them.
  bool DoLogin(std::string& userName, std::string& password);
  std::string ChooseServer();
  TffResult GetDatabaseNames(TStrings& list, bool clear);
  TffResult GetRebuildStatus(TffRebuildID id, bool& finished, TffRebuildStatus& status);
  void ApplyTimeOut();

  TNotifyEvent OnStartup;
  TffChooseServerEvent OnChooseServer;
  TffFindServersEvent OnFindServers;
  TffLoginEvent OnLogin;

 protected:
  void OpenPrim() override;
  void ClosePrim() override;
  void MarkClosed() override;
  TffDBListItem* FindOwner(const std::string& name) override;
  [[noreturn]] void RaiseMustBeClosed() override;
  [[noreturn]] void RaiseMustBeOpen() override;

 private:
  friend class TffBaseClient;
  bool autoSessionName_ = false;
  TffSessionID sessionHandle_ = 0;
  bool isDefault_ = false;
  TffBaseServerEngine* engine_ = nullptr;  // set while open
  Integer timeOut_ = -1;
};

class TffBaseDatabase : public TffDBListItem {
 public:
  explicit TffBaseDatabase(TComponent* owner);
  ~TffBaseDatabase() override;

  const std::string& DatabaseName() const { return OwnName(); }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return OwnerName(); }
  void SetSessionName(const std::string& name) { SetOwnerName(name); }
  bool Connected() const { return Active(); }
  void SetConnected(bool value) { SetActive(value); }
  bool AutoDatabaseName() const { return autoDatabaseName_; }
  void SetAutoDatabaseName(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool FailSafe() const { return failSafe_; }
  void SetFailSafe(bool value) { failSafe_ = value; }
  Integer Timeout() const { return timeOut_; }
  void SetTimeout(Integer value);
  DWORD EffectiveTimeOut();

  TffSession* Session();
  TffBaseServerEngine* Engine();
  TffDatabaseID DatabaseID() const { return databaseHandle_; }
  // Opens the database when closed and returns its handle.
  TffDatabaseID GetDatabaseID();
  TffResult PackTable(const std::string& tableName, TffRebuildID& rebuildID);
  void GetTableDictionary(const std::string& tableName, TStream& stream);
  void ApplyTimeOut();
  void MarkTemporary() { temporary_ = true; }

  void MarkClosed() override;

 protected:
  void ClosePrim() override;
  TffDBListItem* FindOwner(const std::string& name) override;
  [[noreturn]] void RaiseMustBeClosed() override;
  [[noreturn]] void RaiseMustBeOpen() override;
  // The name the engine opens: the alias, else the database name.
  virtual std::string OpenName() { return DatabaseName(); }

  TffDatabaseID databaseHandle_ = 0;
  TffBaseServerEngine* engine_ = nullptr;  // set while open

 private:
  bool autoDatabaseName_ = false;
  bool exclusive_ = false;
  bool readOnly_ = false;
  bool failSafe_ = false;
  Integer timeOut_ = -1;

  friend class TffDatabase;
};

class TffDatabase : public TffBaseDatabase {
 public:
  using TffBaseDatabase::TffBaseDatabase;
  const std::string& AliasName() const { return aliasName_; }
  void SetAliasName(const std::string& value);

 protected:
  void OpenPrim() override;
  std::string OpenName() override { return aliasName_.empty() ? DatabaseName() : aliasName_; }

 private:
  std::string aliasName_;
};

// The data set behind a table proxy: told to close when the proxy closes.
class TffProxyDataSet {
 public:
  virtual ~TffProxyDataSet() = default;
  virtual void CloseFromProxy() = 0;
  // The connection to the engine is gone: close without engine calls.
  virtual void CloseFromLostConnection() {}
  // Reconnected after a lost connection: open again.
  virtual void ReopenFromProxy() {}
  // The database's time-out changed: an inherited one applies anew.
  virtual void ApplyTimeOutFromProxy() {}
};

// Ties a table data set to a database (its owner) and a session. Its own
// name is the table name.
class TffTableProxy : public TffDBListItem {
 public:
  TffTableProxy(TComponent* owner, TffProxyDataSet* dataSet);
  ~TffTableProxy() override;

  const std::string& TableName() const { return OwnName(); }
  void SetTableName(const std::string& name) { SetOwnNamePrim(name); }
  const std::string& DatabaseName() const { return OwnerName(); }
  void SetDatabaseName(const std::string& name) { SetOwnerName(name); }
  const std::string& SessionName() const { return sessionName_; }
  // Closes the table; a database of another session is let go and found
  // again by name on the next open.
  void SetSessionName(const std::string& name);

  TffSession* Session();
  TffBaseDatabase* Database() { return dynamic_cast<TffBaseDatabase*>(OwnerItem()); }
  TffBaseServerEngine* Engine() { return engine_; }
  TffProxyDataSet* DataSet() const { return dataSet_; }

 protected:
  friend class TffBaseClient;
  void OpenPrim() override;
  void ClosePrim() override;
  void MarkClosed() override;
  TffDBListItem* FindOwner(const std::string& name) override;
  void OwnerRenamed() override;
  [[noreturn]] void RaiseMustBeClosed() override;
  [[noreturn]] void RaiseMustBeOpen() override;

 private:
  bool closing_ = false;  // guards against the data set closing us back
  TffProxyDataSet* dataSet_;
  TffBaseServerEngine* engine_ = nullptr;  // set while open
  std::string sessionName_;
};

// True for a name the engine opens as a folder rather than an alias.
bool ffIsPathName(const std::string& name);

// Lookups over the process's clients (case-insensitive, last registered
// first; an empty name is the default).
TffBaseClient* FindDefaultClient();
TffSession* FindDefaultSession();
TffBaseClient* FindClient(const std::string& name);
TffSession* FindSession(const std::string& name);
TffBaseClient* GetDefaultClient();
TffBaseDatabase* FindDatabase(TffSession* session, const std::string& name, bool allowAlias);
bool IsDatabaseName(TffSession* session, const std::string& name);
bool IsAliasName(TffSession* session, const std::string& name);
// Every client in registration order (a snapshot).
std::vector<TffBaseClient*> ffClients();
// Closes every client, last first.
void ffCloseAllClients();
