/*
 * Keeps the four-level chain of client, session, database and table proxy components that stand
 * between the class library and a server engine. Each level finds the level above by name through
 * OwnerItem and FindOwner, opens that owner before opening itself, and learns through
 * notifications when the owner closes, is renamed or goes away. A client logs in to the engine, a
 * session gets a session handle under that log-in, a database opens a handle under the session,
 * and a proxy holds the engine for its data set. A process-wide registry lists every client and
 * session; the first lookup creates an automatic default client and session, both named
 * "[automatic]".
 */
#include "db/client/ffdb.h"

#include <algorithm>
#include <cassert>
#include <memory>
#include <shared_mutex>

#include "db/remote/ffclcfg.h"
#include "db/remote/ffnetmsg.h"
#include "db/client/ffdbbase.h"
#include "db/client/ffllogdg.h"
#include "db/client/ffpksrdg.h"
#include "db/storage/ffsrbase.h"
#include "platform/gui/dialogs.h"
#include "platform/rtl/classes.h"

namespace {

// Message codes raised through ffRaiseDatasetError; each level's RaiseMustBeOpen and
// RaiseMustBeClosed uses its own pair of them.
inline constexpr Integer ffdse_MustBeClosed = 54534;
inline constexpr Integer ffdse_MustBeOpen = 54535;
inline constexpr Integer ffdse_NoOwner = 54536;
inline constexpr Integer ffdse_SpecifyName = 54537;
inline constexpr Integer ffdse_NoOwnerName = 54538;
inline constexpr Integer ffdse_NoDefaultClient = 54539;
inline constexpr Integer ffdse_DupClientName = 54542;
inline constexpr Integer ffdse_ClientMustBeOpen = 54543;
inline constexpr Integer ffdse_ClientMustBeClosed = 54544;
inline constexpr Integer ffdse_SessionMustBeOpen = 54545;
inline constexpr Integer ffdse_SessionMustBeClosed = 54546;
inline constexpr Integer ffdse_DupSessionName = 54550;
inline constexpr Integer ffdse_DatabaseMustBeClosed = 54551;
inline constexpr Integer ffdse_DatabaseMustBeOpen = 54552;
inline constexpr Integer ffdse_AliasClash = 54555;
inline constexpr Integer ffdse_DupDatabaseName = 54556;
inline constexpr Integer ffdse_TableMustBeClosed = 54557;
inline constexpr Integer ffdse_TableMustBeOpen = 54558;

// Engine result codes that this file compares results against or raises itself.
inline constexpr TffResult kUnknownUser = 10036;
inline constexpr TffResult kReplyTimeout = 288;
inline constexpr TffResult kCannotConnect = 11278;
inline constexpr TffResult kObjectNotFound = 8712;
// Longest database name or path that OpenPrim passes to the engine; longer names are refused,
// never cut.
inline constexpr size_t kMaxOpenName = 255;
// Name given to both the automatic client and the automatic session.
inline constexpr char kAutomatic[] = "[automatic]";

// The process's clients and sessions. Allocated once and never freed, so
// components destroyed during program exit still find it.
struct Registry {
  std::shared_mutex lock;  // guards clients and sessions
  std::vector<TffBaseClient*> clients;
  std::vector<TffSession*> sessions;
  TffBaseClient* automaticClient = nullptr;
  TffSession* automaticSession = nullptr;
};

Registry& Reg() {
  static Registry* r = new Registry;
  return *r;
}

void EnsureDefaults();

// Case-insensitive search that skips `except`, so an object given its own current name does not
// clash with itself.
bool ClientNameUsed(const std::string& name, const TffBaseClient* except) {
  std::shared_lock g(Reg().lock);
  for (TffBaseClient* c : Reg().clients)
    if (c != except && SameText(c->ClientName(), name)) return true;
  return false;
}

bool SessionNameUsed(const std::string& name, const TffSession* except) {
  std::shared_lock g(Reg().lock);
  for (TffSession* s : Reg().sessions)
    if (s != except && SameText(s->SessionName(), name)) return true;
  return false;
}

// `name` itself when `used` says it is free; with `automatic` the first of
// name0, name1, ... that is free; otherwise empty (the caller refuses it).
template <typename Used>
std::string UniqueName(const std::string& name, bool automatic, Used used) {
  if (!used(name)) return name;
  if (!automatic) return {};
  // For example, with automatic set and "FFClient_5" taken, the tries are "FFClient_50",
  // "FFClient_51" and so on; the loop ends only when `used` finds a free candidate.
  for (Integer i = 0;; ++i) {
    std::string candidate = name + std::to_string(i);
    if (!used(candidate)) return candidate;
  }
}

// The object's address written in decimal, so the automatic names made for different objects
// differ.
std::string ObjectNumber(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

// ---- TffDBListItem ----------------------------------------------------------

TffDBListItem::TffDBListItem(TComponent* owner) : TffComponent(owner) {}

TffDBListItem::~TffDBListItem() {
  // Items under this one lose their owner now, while this item's list still
  // exists; the base class's destroy notice would come too late for them.
  std::vector<TffDBListItem*> items = owned_;
  // Walks a copy because Close and UnlinkOwner erase entries from this very owned_ list.
  for (TffDBListItem* item : items) {
    if (item->active_) item->Close();
    item->UnlinkOwner();
  }
  // Finally this item leaves its own owner's list and dependents.
  UnlinkOwner();
}

void TffDBListItem::SetActive(bool value) {
  // Opening checks that a name is set, then finds the owner and opens it first, so opening a table
  // proxy opens its database, session and client from the top down. active_ is set only after
  // OpenPrim returns, so an OpenPrim that throws leaves the item closed.
  if (value == active_) return;
  if (!value) {
    ClosePrim();
    active_ = false;
    return;
  }
  if (ownName_.empty()) ffRaiseDatasetErrorFmt(this, ffdse_SpecifyName, {namePropText_});
  if (!needsNoOwner_) {
    TffDBListItem* owner = OwnerItem();
    if (owner == nullptr) {
      // Without an owner name the error says that none was given; with a name, it says no owner of
      // that name was found.
      if (ownerName_.empty()) ffRaiseDatasetError(this, ffdse_NoOwnerName);
      ffRaiseDatasetErrorFmt(this, ffdse_NoOwner, {ClassName(), ownName_});
    }
    if (!owner->Active()) owner->Open();
  }
  OpenPrim();
  active_ = true;
}

// closeIt chooses between closing the item and refusing with this level's must-be-closed error.
void TffDBListItem::CheckInactive(bool closeIt) {
  if (!active_) return;
  if (closeIt) Close();
  else RaiseMustBeClosed();
}

void TffDBListItem::CheckActive() {
  if (!active_) RaiseMustBeOpen();
}

TffDBListItem* TffDBListItem::OwnerItem() {
  // The owner is resolved lazily: a failed lookup leaves owner_ null, and the next call searches
  // again by name.
  if (owner_ == nullptr && !needsNoOwner_) {
    if (TffDBListItem* found = FindOwner(ownerName_)) LinkOwner(found);
  }
  return owner_;
}

// Linking puts this item into the owner's owned_ list, which the owner walks (as ConnectionLost
// and SetTimeOut do), and into its dependents, so the owner's notifications reach
// HandleNotification.
void TffDBListItem::LinkOwner(TffDBListItem* owner) {
  if (owner == owner_) return;
  UnlinkOwner();
  owner_ = owner;
  owner->owned_.push_back(this);
  owner->AddDependent(this);
}

void TffDBListItem::UnlinkOwner() {
  if (owner_ == nullptr) return;
  auto& list = owner_->owned_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  owner_->RemoveDependent(this);
  owner_ = nullptr;
}

void TffDBListItem::SetOwnNamePrim(const std::string& name) {
  if (name == ownName_) return;
  // Renaming needs the item closed, and CheckInactive(true) closes an open one first.
  CheckInactive(true);
  ownName_ = name;
  // Items that found this one by its old name follow the new one.
  NotifyDependents(6);
}

void TffDBListItem::SetOwnerName(const std::string& name) {
  // An unchanged name still goes through the relink when no owner has been linked yet.
  if (name == ownerName_ && owner_ != nullptr) return;
  CheckInactive(true);
  ownerName_ = name;
  // The link is dropped and looked up again by the new name; if nothing is found, owner_ stays
  // null until a later OwnerItem call finds it.
  UnlinkOwner();
  OwnerItem();
}

// The base close only tells dependents that their owner is closing, so each of them closes itself;
// subclasses call this first and then release their own engine handles.
void TffDBListItem::ClosePrim() { NotifyDependents(ffn_OwnerClosing); }

void TffDBListItem::RaiseMustBeClosed() { ffRaiseDatasetError(this, ffdse_MustBeClosed); }
void TffDBListItem::RaiseMustBeOpen() { ffRaiseDatasetError(this, ffdse_MustBeOpen); }

void TffDBListItem::HandleNotification(Byte operation, TffComponent* sender, void* data) {
  TffComponent::HandleNotification(operation, sender, data);
  // Only notices from this item's own owner act here; any other sender gets the base handling
  // alone.
  if (sender == nullptr || sender != owner_) return;
  switch (operation) {
    // An owner that is deactivated or destroyed is closed under and unlinked, so owner_ never
    // keeps pointing at a destroyed item.
    case ffn_Deactivate:
    case ffn_Destroy:
      if (active_) Close();
      UnlinkOwner();
      break;
    case ffn_OwnerClosing:
      if (active_) Close();
      break;
    // Operation 6 is the rename notice sent by SetOwnNamePrim; the subclass hook runs while
    // ownerName_ still holds the old name, and the new one is copied afterwards.
    case 6:
      OwnerRenamed();
      ownerName_ = owner_->OwnName();
      break;
    default: break;
  }
}

// ---- TffBaseClient ----------------------------------------------------------

TffBaseClient::TffBaseClient(TComponent* owner) : TffDBListItem(owner) {
  namePropText_ = "ClientName";
  // Clients are level 1, the top, and need no owner; every client joins the registry under its
  // write lock.
  level_ = 1;
  needsNoOwner_ = true;
  OnConnectionLost = &TffBaseClient::DefaultConnectionLost;
  std::unique_lock g(Reg().lock);
  Reg().clients.push_back(this);
}

// Called twice for each loss: with starting true it asks whether to reconnect and sets retry; with
// starting false it reports only a retry that left the client unconnected.
void TffBaseClient::DefaultConnectionLost(TffBaseClient* client, bool starting, bool& retry) {
  if (starting) {
    retry = MessageDlg("The connection to the server has been lost. Reconnect?", mtError, {mbYes, mbNo}, 0) == mrYes;
  } else if (retry && !client->IsConnected()) {
    MessageDlg("Reconnect was unsuccessful", mtInformation, {mbOK}, 0);
  }
}

// Drops the handle without telling the engine; the base marks the item itself closed.
void TffBaseClient::MarkClosed() {
  clientHandle_ = 0;
  TffDBListItem::MarkClosed();
}

void TffBaseClient::ConnectionLost() {
  bool retry = false;
  // The handler runs first, so retry is settled before anything is marked closed.
  if (OnConnectionLost) OnConnectionLost(this, true, retry);
  // What was open, so a retry can reopen the same things.
  struct OpenDatabase {
    TffBaseDatabase* db;
    std::vector<TffTableProxy*> tables;
  };
  std::vector<std::pair<TffSession*, std::vector<OpenDatabase>>> open;
  // Records, top down, the active sessions, their active databases and those databases' active
  // table proxies, so a retry can reopen them in the same order.
  for (TffDBListItem* item : OwnedItems()) {
    auto* s = dynamic_cast<TffSession*>(item);
    if (!s || !s->Active()) continue;
    std::vector<OpenDatabase> dbs;
    for (TffDBListItem* d : s->OwnedItems()) {
      auto* db = dynamic_cast<TffBaseDatabase*>(d);
      if (!db || !db->Active()) continue;
      OpenDatabase entry{db, {}};
      for (TffDBListItem* t : db->OwnedItems())
        if (auto* proxy = dynamic_cast<TffTableProxy*>(t); proxy && proxy->Active()) entry.tables.push_back(proxy);
      dbs.push_back(std::move(entry));
    }
    open.push_back({s, std::move(dbs)});
  }
  // Goes bottom up: tables, databases, then the session, and last this client. It uses MarkClosed
  // rather than Close, because ClosePrim would send remove and close requests over the lost
  // connection.
  auto markAllClosed = [&] {
    for (auto& [s, dbs] : open) {
      for (OpenDatabase& d : dbs) {
        for (TffTableProxy* t : d.tables) t->MarkClosed();
        d.db->MarkClosed();
      }
      s->MarkClosed();
    }
    MarkClosed();
  };
  const bool wasActive = Active();
  // Captured before markAllClosed, which zeroes clientHandle_.
  const TffClientID lost = clientHandle_;
  markAllClosed();
  // The engine still holds the lost client's cursors and the record locks
  // they took (an edit in progress): until it is removed another client,
  // this one reconnected included, waits for them in vain. A remote engine
  // only forgets its entries and sends nothing over the lost connection; an
  // engine that no longer knows the handle has nothing left to give up.
  if (lost != 0 && serverEngine_) serverEngine_->ClientRemove(lost);
  // Reopens only when the handler asked for it and the client had been open; opening a session
  // reconnects its client through OpenPrim and ConnectSession.
  if (retry && wasActive) {
    try {
      for (auto& [s, dbs] : open) {
        s->Open();
        for (OpenDatabase& d : dbs) {
          d.db->Open();
          for (TffTableProxy* t : d.tables)
            if (t->dataSet_) t->dataSet_->ReopenFromProxy();
        }
      }
    } catch (const Exception&) {
      // Any failure marks everything closed again, so no half-reopened chain is left behind.
      markAllClosed();
    }
  }
  // Given up: the transport stops retrying and keeping the server alive.
  if (ownTransport_ && !IsConnected()) ownTransport_->Stop();
  // The second call lets the handler report how the retry went.
  if (OnConnectionLost) OnConnectionLost(this, false, retry);
}

TffBaseClient::~TffBaseClient() {
  try {
    Close();
  } catch (...) {
    // A client going away cannot report a failed log-out.
  }
  // Once logged out, the engine stops notifying this client, and FreeOwnEngine then frees only an
  // engine this client made itself.
  if (serverEngine_) serverEngine_->RemoveDependent(this);
  serverEngine_ = nullptr;
  FreeOwnEngine();
  // Read before the registry entry goes; the default flag passes to the automatic client if that
  // client still exists and is not this one.
  bool wasDefault = isDefault_;
  {
    std::unique_lock g(Reg().lock);
    auto& list = Reg().clients;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    if (Reg().automaticClient == this) Reg().automaticClient = nullptr;
  }
  if (wasDefault && Reg().automaticClient) Reg().automaticClient->isDefault_ = true;
}

void TffBaseClient::SetClientName(const std::string& name) {
  // An open client is refused a new name rather than silently logged out.
  CheckInactive(false);
  // With autoClientName_ set, a taken name becomes name0, name1 and so on; without it, an empty
  // result raises ffdse_DupClientName.
  std::string unique = UniqueName(name, autoClientName_, [this](const std::string& n) { return ClientNameUsed(n, this); });
  if (unique.empty()) ffRaiseDatasetErrorFmt(this, ffdse_DupClientName, {name});
  SetOwnNamePrim(unique);
}

void TffBaseClient::SetAutoClientName(bool value) {
  if (value == autoClientName_) return;
  CheckInactive(false);
  autoClientName_ = value;
  // Turning it on names the client "FFClient_" followed by its address, which SetClientName still
  // makes unique.
  if (value) SetClientName("FFClient_" + ObjectNumber(this));
}

void TffBaseClient::SetIsDefault(bool value) {
  if (value == isDefault_) return;
  // Setting clears the flag on every registered client first, so afterwards only this one holds
  // it. Clearing hands the flag to the automatic client, unless this client is the automatic one.
  if (value) {
    std::vector<TffBaseClient*> all = ffClients();
    for (TffBaseClient* c : all) c->isDefault_ = false;
    isDefault_ = true;
  } else {
    isDefault_ = false;
    TffBaseClient* automatic = Reg().automaticClient;
    if (automatic && automatic != this) automatic->isDefault_ = true;
  }
}

// The engine can only be changed while closed; the dependency moves with it, so only the current
// engine's notices reach this client.
void TffBaseClient::SetServerEngine(TffBaseServerEngine* engine) {
  if (engine == serverEngine_) return;
  CheckInactive(false);
  if (serverEngine_) serverEngine_->RemoveDependent(this);
  serverEngine_ = engine;
  if (serverEngine_) serverEngine_->AddDependent(this);
}

void TffBaseClient::SetTimeOut(DWORD value) {
  // The value is stored even while closed; a connected client also sends it to the engine and to
  // each of its sessions, which pass it down to their databases and data sets.
  if (value == timeOut_) return;
  timeOut_ = value;
  if (!IsConnected() || !serverEngine_) return;
  ffCheckResult(serverEngine_->ClientSetTimeout(clientHandle_, timeOut_));
  for (TffDBListItem* item : OwnedItems())
    if (auto* s = dynamic_cast<TffSession*>(item)) s->ApplyTimeOut();
}

void TffBaseClient::SetUserName(const std::string& value) {
  CheckInactive(false);
  // Kept to ffcMaxLoginText characters, as every user name stored on the client is.
  userName_ = value.substr(0, ffcMaxLoginText);
}

// Used when no engine was assigned. The protocol and server name come from the client
// configuration, the port and local path from the remote transport defaults, and the engine made
// here becomes serverEngine_, with this client as its dependent.
void TffBaseClient::BuildOwnEngine() {
  TffProtocolClass protocol = nullptr;
  std::string protocolName, serverName;
  ffReadClientProtocol(protocol, protocolName);
  ffReadClientServerName(serverName);
  ownTransport_ = std::make_unique<TffLegacyTransport>();
  ownTransport_->SetProtocol(ffProtocolKindFromName(protocolName));
  if (!serverName.empty()) ownTransport_->SetServerName(serverName);
  ownTransport_->SetPort(ffRemoteTransportDefaults().port);
  ownTransport_->SetLocalPath(ffRemoteTransportDefaults().localPath);
  // A lost connection is handled on this thread, through its message loop,
  // never on the transport's. Where no window can be made the loss shows as
  // 292 at the next request instead.
  if (!ownTransport_->DeliverEventsHere()) ownTransport_->dispatcher = [](std::function<void()>) {};
  ownEngine_ = std::make_unique<TFFRemoteServerEngine>(nullptr);
  ownEngine_->SetTransport(ownTransport_.get());
  serverEngine_ = ownEngine_.get();
  serverEngine_->AddDependent(this);
}

// Only an engine this client owns is unlinked from serverEngine_; an assigned one is left alone.
// The transport is stopped before the engine that uses it is freed.
void TffBaseClient::FreeOwnEngine() {
  if (ownEngine_) {
    if (serverEngine_ == ownEngine_.get()) {
      serverEngine_->RemoveDependent(this);
      serverEngine_ = nullptr;
    }
    if (ownTransport_) ownTransport_->Stop();
    ownEngine_.reset();
  }
  ownTransport_.reset();
}

void TffBaseClient::ConnectSession(TffSession* session) {
  if (IsConnected()) return;
  // A client that fails to connect keeps no engine, transport or event
  // window of its own: a client living to the end of the program would
  // otherwise hold them for good.
  struct FreeOnFailure {
    TffBaseClient* client;
    bool armed;
    ~FreeOnFailure() {
      if (armed && !client->IsConnected()) client->FreeOwnEngine();
    }
  } freeOnFailure{this, serverEngine_ == nullptr};
  if (serverEngine_ == nullptr) BuildOwnEngine();
  // Only a remote engine needs a started transport with a server name before logging in.
  if (auto* remote = dynamic_cast<TFFRemoteServerEngine*>(serverEngine_)) {
    TffLegacyTransport* transport = remote->Transport();
    if (transport == nullptr) ffRaiseDatasetError(this, 54587);
    if (!transport->Started()) {
      // A registry-protocol transport takes its server name from the configuration on every
      // connect.
      if (transport->Protocol() == ptRegistry) {
        std::string configured;
        ffReadClientServerName(configured);
        transport->SetServerName(configured);
      }
      if (transport->ServerName().empty()) {
        // With no server name, the session picks one from those found; none at all is reported as
        // a server that cannot be reached.
        std::string chosen = session ? session->ChooseServer() : std::string();
        if (chosen.empty()) ffCheckResult(kCannotConnect);
        transport->SetServerName(chosen);
      }
      // A transport that cannot start (no such protocol here, no socket)
      // is a server that cannot be reached.
      if (transport->Start() != 0) ffCheckResult(kCannotConnect);
    }
  }
  // An engine that was never started, or was stopped, is started before the log-in.
  if (serverEngine_->State() == ffesInactive || serverEngine_->State() == ffesStopped) serverEngine_->Startup();

  // The password goes to the engine, which alone decides whether it fits;
  // nothing the engine hands back is taken as proof of a log-in.
  std::string user = userName_;
  std::string password = password_;
  TffClientID id = 0;
  DWORD unusedHash = 0;
  // Each try's refusal comes with its own words (what the user can do),
  // which the error shows in place of the code's general text.
  auto logIn = [&] {
    (void)ffTakeResultText(0);
    TffResult rc = serverEngine_->ClientAdd(id, user, user, password, timeOut_, unusedHash);
    // A log-in that timed out is asked again as a refused one is, but told
    // as what it was: no answer, not a wrong password.
    if (rc == kReplyTimeout) {
      std::string words = ffTakeResultText(rc);
      ffNoteResultText(kUnknownUser, words.empty() ? ffLoginRefusalWords(rc, {}) : words);
      rc = kUnknownUser;
    }
    return rc;
  };
  TffResult result = logIn();
  // Only a refusal, or a timeout turned into one, is tried again, at most passwordRetries_ times.
  // For example, a value of 3 allows four log-ins in all. Each retry needs a session whose DoLogin
  // returns new credentials; otherwise the loop stops.
  for (Integer retries = 0; result == kUnknownUser && retries < passwordRetries_; ++retries) {
    if (beepOnLoginError_) Beep();
    if (session == nullptr || !session->DoLogin(user, password)) break;
    // The handle is reset before each new try.
    id = 0;
    result = logIn();
  }
  // A server that gave no words for its back-off is worded from its seconds.
  if (result == ffrcLoginBackOff) {
    std::string words = ffTakeResultText(result);
    if (words.empty()) throw EffDatabaseError::CreateFromCodeFmt(result, {Integer(ffLastLoginBackOff())});
    ffNoteResultText(result, std::move(words));
  }
  // Raises on any failure left, so the handle and credentials below are stored only after a
  // successful log-in.
  ffCheckResult(result);
  clientHandle_ = id;
  // The credentials stored are those of the try that succeeded, which may have come from the
  // dialog.
  userName_ = user.substr(0, ffcMaxLoginText);
  password_ = password;
}

void TffBaseClient::GetServerNames(TStrings& list) {
  CheckActive();
  if (serverEngine_ != nullptr) {
    serverEngine_->GetServerNames(list, timeOut_);
    return;
  }
  // Asked before it has an engine: a remote engine of the configured
  // protocol is made for the question and let go again.
  TffProtocolClass protocol = nullptr;
  std::string protocolName;
  ffReadClientProtocol(protocol, protocolName);
  TffLegacyTransport transport;
  transport.SetProtocol(ffProtocolKindFromName(protocolName));
  TFFRemoteServerEngine engine(nullptr);
  engine.SetTransport(&transport);
  engine.GetServerNames(list, timeOut_);
}

// Dependents are told first, so sessions close before the client logs out; the engine is asked to
// remove the client only while connected.
void TffBaseClient::ClosePrim() {
  TffDBListItem::ClosePrim();
  if (IsConnected() && serverEngine_) serverEngine_->ClientRemove(clientHandle_);
  clientHandle_ = 0;
  // A transport this client started for itself stops with it.
  if (ownTransport_) ownTransport_->Stop();
}

void TffBaseClient::HandleNotification(Byte operation, TffComponent* sender, void* data) {
  // A connection-loss notice carries the lost client's ID, and only one matching this client's
  // handle starts ConnectionLost; such notices never reach the base handling.
  if (sender != nullptr && sender == serverEngine_ && operation == ffn_ConnectionLost) {
    if (data != nullptr && clientHandle_ != 0 && *static_cast<const TffClientID*>(data) == clientHandle_)
      ConnectionLost();
    return;
  }
  if (sender != nullptr && sender == serverEngine_) {
    if (operation == ffn_Destroy || operation == ffn_Deactivate) {
      // The engine is going away: nothing more may be asked of it.
      serverEngine_ = nullptr;
      clientHandle_ = 0;
      Close();
      return;
    }
    // The engine closing under this client closes the client as well, with its sessions.
    if (operation == ffn_OwnerClosing) {
      Close();
      return;
    }
  }
  TffDBListItem::HandleNotification(operation, sender, data);
}

void TffBaseClient::RaiseMustBeClosed() { ffRaiseDatasetError(this, ffdse_ClientMustBeClosed); }
void TffBaseClient::RaiseMustBeOpen() { ffRaiseDatasetError(this, ffdse_ClientMustBeOpen); }

// ---- TffSession -------------------------------------------------------------

TffSession::TffSession(TComponent* owner) : TffDBListItem(owner) {
  namePropText_ = "SessionName";
  // Sessions are level 2; at construction a session attaches by name to the default client, if
  // there is one.
  level_ = 2;
  {
    std::unique_lock g(Reg().lock);
    Reg().sessions.push_back(this);
  }
  if (TffBaseClient* c = FindDefaultClient()) SetOwnerName(c->ClientName());
}

TffSession::~TffSession() {
  // Temporary databases, which FindDatabase makes for aliases, are freed before closing. They are
  // gathered first because deleting one removes it from the owned list being walked.
  std::vector<TffDBListItem*> temporary;
  for (TffDBListItem* item : OwnedItems())
    if (item->Temporary()) temporary.push_back(item);
  for (TffDBListItem* item : temporary) delete item;
  try {
    Close();
  } catch (...) {
  }
  // Clearing the flag passes it on to another session of the same client, if there is one.
  if (isDefault_) SetIsDefault(false);
  std::unique_lock g(Reg().lock);
  auto& list = Reg().sessions;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (Reg().automaticSession == this) Reg().automaticSession = nullptr;
}

void TffSession::SetSessionName(const std::string& name) {
  // Unlike SetClientName, there is no check for a closed session here; SetOwnNamePrim closes an
  // open session before renaming it.
  std::string unique =
      UniqueName(name, autoSessionName_, [this](const std::string& n) { return SessionNameUsed(n, this); });
  if (unique.empty()) ffRaiseDatasetErrorFmt(this, ffdse_DupSessionName, {name});
  SetOwnNamePrim(unique);
}

void TffSession::SetAutoSessionName(bool value) {
  if (value == autoSessionName_) return;
  CheckInactive(false);
  autoSessionName_ = value;
  if (value) SetSessionName("FFSession_" + ObjectNumber(this));
}

TffBaseClient* TffSession::Client() { return dynamic_cast<TffBaseClient*>(OwnerItem()); }

TffBaseServerEngine* TffSession::Engine() {
  // An open session answers with the engine it opened on; otherwise it reports its client's
  // current engine.
  if (Active() && engine_) return engine_;
  TffBaseClient* c = Client();
  return c ? c->ServerEngine() : nullptr;
}

bool TffSession::IsDefault() const {
  TffBaseClient* def = FindDefaultClient();
  // The flag counts only while this session belongs to the current default client.
  return isDefault_ && def != nullptr && const_cast<TffSession*>(this)->Client() == def;
}

void TffSession::SetIsDefault(bool value) {
  TffBaseClient* c = Client();
  // Setting clears the flag on the client's other sessions. Clearing passes it to the first other
  // session of the same client, and a session without a client simply drops it.
  if (value) {
    if (c)
      for (TffDBListItem* item : c->OwnedItems())
        if (auto* s = dynamic_cast<TffSession*>(item)) s->isDefault_ = false;
    isDefault_ = true;
    return;
  }
  if (!isDefault_) return;
  if (c) {
    for (TffDBListItem* item : c->OwnedItems()) {
      auto* s = dynamic_cast<TffSession*>(item);
      if (s && s != this) {
        isDefault_ = false;
        s->isDefault_ = true;
        return;
      }
    }
    return;  // a client's only session keeps the flag
  }
  isDefault_ = false;
}

void TffSession::SetTimeOut(Integer value) {
  if (value == timeOut_) return;
  timeOut_ = value;
  ApplyTimeOut();
}

DWORD TffSession::EffectiveTimeOut() {
  // -1 means the value is inherited: the client's timeout, or 10000 when there is no client. For
  // example, a session set to -1 under a client with 5000 uses 5000.
  if (timeOut_ != -1) return static_cast<DWORD>(timeOut_);
  TffBaseClient* c = Client();
  return c ? c->TimeOut() : 10000;
}

void TffSession::ApplyTimeOut() {
  // Sent only while the session holds an engine handle; its databases then apply theirs.
  if (!Active() || engine_ == nullptr || sessionHandle_ == 0) return;
  ffCheckResult(engine_->SessionSetTimeout(Client()->ClientID(), sessionHandle_, EffectiveTimeOut()));
  for (TffDBListItem* item : OwnedItems())
    if (auto* d = dynamic_cast<TffBaseDatabase*>(item)) d->ApplyTimeOut();
}

void TffSession::OpenPrim() {
  TffBaseClient* c = Client();
  assert(c != nullptr);
  // OnStartup runs before connecting; ConnectSession logs the client in only if it is not yet
  // connected.
  if (OnStartup) OnStartup(this);
  c->ConnectSession(this);
  engine_ = c->ServerEngine();
  if (engine_ == nullptr) throw EffDatabaseError::CreateFromText("ServerEngine has not been Assigned");
  // The engine gives every client one session at log-in; the first open
  // session uses it, every further one gets its own.
  bool otherOpen = false;
  for (TffDBListItem* item : c->OwnedItems()) {
    auto* s = dynamic_cast<TffSession*>(item);
    if (s && s != this && s->sessionHandle_ != 0) otherOpen = true;
  }
  TffResult r = otherOpen ? engine_->SessionAdd(c->ClientID(), EffectiveTimeOut(), sessionHandle_)
                          : engine_->SessionGetCurrent(c->ClientID(), sessionHandle_);
  // An engine that keeps no session per client (a remote one) gives none:
  // this session then gets its own.
  if (r == 0 && sessionHandle_ == 0) r = engine_->SessionAdd(c->ClientID(), EffectiveTimeOut(), sessionHandle_);
  // On failure the engine link and handle are cleared before raising, so the session keeps nothing
  // from an open that did not succeed.
  if (r != 0) {
    engine_ = nullptr;
    sessionHandle_ = 0;
    ffCheckResult(r);
  }
}

void TffSession::ClosePrim() {
  TffDBListItem::ClosePrim();
  TffBaseClient* c = Client();
  // The engine may already be gone (its client forgot it): then there is
  // nothing to tell it.
  if (sessionHandle_ != 0 && engine_ && c && c->ServerEngine() == engine_ && c->IsConnected())
    engine_->SessionRemove(c->ClientID(), sessionHandle_);
  sessionHandle_ = 0;
  engine_ = nullptr;
}

// Drops the handle and engine link without telling the engine, as ConnectionLost needs.
void TffSession::MarkClosed() {
  sessionHandle_ = 0;
  engine_ = nullptr;
  TffDBListItem::MarkClosed();
}

TffDBListItem* TffSession::FindOwner(const std::string& name) {
  // An empty owner name means the default client.
  return name.empty() ? FindDefaultClient() : FindClient(name);
}

bool TffSession::DoLogin(std::string& userName, std::string& password) {
  // True only when the handler or the dialog supplied new credentials; both values are cut to
  // ffcMaxLoginText either way.
  bool result = false;
  if (OnLogin) {
    OnLogin(this, userName, password, result);
  } else {
    TFFLoginDialog dlg(nullptr);
    dlg.SetUserName(userName);
    dlg.SetPassword(password);
    if (dlg.ShowModal() == mrOk) {
      userName = dlg.UserName();
      password = dlg.Password();
      result = true;
    }
  }
  userName = userName.substr(0, ffcMaxLoginText);
  password = password.substr(0, ffcMaxLoginText);
  return result;
}

std::string TffSession::ChooseServer() {
  TStringList names;
  names.SetSorted(true);
  // OnFindServers brackets the search, with true before and false after. A single name is taken as
  // it is. With several, the handler or a pick dialog chooses, and a choice not made falls back to
  // the first name in sorted order. No names gives an empty string.
  if (OnFindServers) OnFindServers(this, true);
  if (TffBaseClient* c = Client()) c->GetServerNames(names);
  if (OnFindServers) OnFindServers(this, false);
  std::string chosenName;
  if (names.Count() == 1) {
    chosenName = names[0];
  } else if (names.Count() > 1) {
    bool chosen = false;
    if (OnChooseServer) {
      OnChooseServer(this, names, chosen, chosenName);
    } else {
      TFFPickServerDlg dlg(nullptr);
      for (Integer i = 0; i < names.Count(); ++i) dlg.CBNames->Items()->Add(names[i]);
      dlg.CBNames->SetItemIndex(0);
      if (dlg.ShowModal() == mrOk) {
        chosenName = dlg.CBNames->Text();
        chosen = true;
      }
    }
    if (!chosen) chosenName = names[0];
  }
  return chosenName.substr(0, ffcMaxServerName);
}

TffResult TffSession::GetDatabaseNames(TStrings& list, bool clear) {
  if (clear) list.Clear();
  TffBaseClient* c = Client();
  if (c == nullptr) ffRaiseDatasetError(this, ffdse_SessionMustBeOpen);
  // A closed session, and through it its client, is opened just for this question, and each is
  // closed again if it was closed before; names already in the list are not added twice.
  bool clientWasOpen = c->Active();
  bool wasOpen = Active();
  if (!wasOpen) Open();
  std::vector<TffAliasDescriptor> aliases;
  TffResult r = engine_->DatabaseAliasList(aliases, c->ClientID());
  list.BeginUpdate();
  for (const TffAliasDescriptor& a : aliases)
    if (list.IndexOf(a.adAlias) < 0) list.Add(a.adAlias);
  list.EndUpdate();
  if (!wasOpen) Close();
  if (!clientWasOpen) c->Close();
  return r;
}

TffResult TffSession::GetRebuildStatus(TffRebuildID id, bool& finished, TffRebuildStatus& status) {
  // -1 is the ID PackTable leaves when no rebuild was started; it is reported as finished without
  // asking the engine.
  if (id == static_cast<TffRebuildID>(-1)) {
    status = TffRebuildStatus{};
    status.rsFinished = true;
    finished = true;
    return 0;
  }
  TffBaseServerEngine* engine = Engine();
  TffBaseClient* c = Client();
  if (engine == nullptr || c == nullptr) ffRaiseDatasetError(this, ffdse_SessionMustBeOpen);
  bool found = false;
  TffResult r = engine->RebuildGetStatus(id, c->ClientID(), found, status);
  if (r != 0) return r;
  // An ID the engine does not know is reported as kObjectNotFound, not as success.
  if (!found) return kObjectNotFound;
  finished = status.rsFinished;
  return 0;
}

void TffSession::RaiseMustBeClosed() { ffRaiseDatasetError(this, ffdse_SessionMustBeClosed); }
void TffSession::RaiseMustBeOpen() { ffRaiseDatasetError(this, ffdse_SessionMustBeOpen); }

// ---- TffBaseDatabase --------------------------------------------------------

TffBaseDatabase::TffBaseDatabase(TComponent* owner) : TffDBListItem(owner) {
  namePropText_ = "DatabaseName";
  // Databases are level 3 and attach by name to the default session at construction, if there is
  // one.
  level_ = 3;
  if (TffSession* s = FindDefaultSession()) SetOwnerName(s->SessionName());
}

TffBaseDatabase::~TffBaseDatabase() {
  try {
    Close();
  } catch (...) {
  }
}

void TffBaseDatabase::SetDatabaseName(const std::string& name) {
  TffSession* s = Session();
  // Only a database with an owning component is checked against the aliases. The check lists them
  // from the engine, which may open the session and its client.
  if (TComponent::Owner() != nullptr && s && IsAliasName(s, name))
    ffRaiseDatasetErrorFmt(this, ffdse_AliasClash, {name});
  // Database names only need to be unique among the items of the same session.
  auto used = [&](const std::string& n) {
    if (!s) return false;
    for (TffDBListItem* item : s->OwnedItems())
      if (item != this && SameText(item->OwnName(), n)) return true;
    return false;
  };
  std::string unique = UniqueName(name, autoDatabaseName_, used);
  if (unique.empty()) ffRaiseDatasetErrorFmt(this, ffdse_DupDatabaseName, {name});
  SetOwnNamePrim(unique);
}

void TffBaseDatabase::SetAutoDatabaseName(bool value) {
  if (value == autoDatabaseName_) return;
  CheckInactive(false);
  autoDatabaseName_ = value;
  if (value) SetDatabaseName("FFDB_" + ObjectNumber(this));
}

void TffBaseDatabase::SetExclusive(bool value) {
  CheckInactive(false);
  exclusive_ = value;
}

void TffBaseDatabase::SetReadOnly(bool value) {
  CheckInactive(false);
  readOnly_ = value;
}

void TffBaseDatabase::SetTimeout(Integer value) {
  if (value == timeOut_) return;
  timeOut_ = value;
  ApplyTimeOut();
}

DWORD TffBaseDatabase::EffectiveTimeOut() {
  // Inherits the same way as the session: a database and session both at -1 take the client's
  // timeout.
  if (timeOut_ != -1) return static_cast<DWORD>(timeOut_);
  TffSession* s = Session();
  return s ? s->EffectiveTimeOut() : 10000;
}

void TffBaseDatabase::ApplyTimeOut() {
  if (!Active() || engine_ == nullptr || databaseHandle_ == 0) return;
  ffCheckResult(engine_->DatabaseSetTimeout(databaseHandle_, EffectiveTimeOut()));
  for (TffDBListItem* item : OwnedItems())
    if (auto* proxy = dynamic_cast<TffTableProxy*>(item); proxy && proxy->DataSet())
      proxy->DataSet()->ApplyTimeOutFromProxy();
}

TffSession* TffBaseDatabase::Session() { return dynamic_cast<TffSession*>(OwnerItem()); }

TffBaseServerEngine* TffBaseDatabase::Engine() {
  // An open database answers with the engine it opened on; otherwise its session's.
  if (Active() && engine_) return engine_;
  TffSession* s = Session();
  return s ? s->Engine() : nullptr;
}

TffDatabaseID TffBaseDatabase::GetDatabaseID() {
  // Asking for the ID opens a closed database.
  if (!Active()) Open();
  return databaseHandle_;
}

TffResult TffBaseDatabase::PackTable(const std::string& tableName, TffRebuildID& rebuildID) {
  // -1 means no rebuild, both before the engine call and after a failed one, so GetRebuildStatus
  // later reports it finished.
  rebuildID = static_cast<TffRebuildID>(-1);
  if (!Active()) Open();
  TffResult r = engine_->TablePack(databaseHandle_, tableName, rebuildID);
  if (r != 0) rebuildID = static_cast<TffRebuildID>(-1);
  return r;
}

void TffBaseDatabase::GetTableDictionary(const std::string& tableName, TStream& stream) {
  if (!Active()) Open();
  ffCheckResult(engine_->TableGetDictionary(databaseHandle_, tableName, false, stream));
}

void TffBaseDatabase::ClosePrim() {
  TffDBListItem::ClosePrim();
  TffSession* s = Session();
  // The database is closed on the engine only while its session still uses the same engine.
  if (databaseHandle_ != 0 && engine_ && s && s->Engine() == engine_) engine_->DatabaseClose(databaseHandle_);
  databaseHandle_ = 0;
  engine_ = nullptr;
}

void TffBaseDatabase::MarkClosed() {
  databaseHandle_ = 0;
  engine_ = nullptr;
  TffDBListItem::MarkClosed();
}

TffDBListItem* TffBaseDatabase::FindOwner(const std::string& name) {
  return name.empty() ? FindDefaultSession() : FindSession(name);
}

void TffBaseDatabase::RaiseMustBeClosed() { ffRaiseDatasetError(this, ffdse_DatabaseMustBeClosed); }
void TffBaseDatabase::RaiseMustBeOpen() { ffRaiseDatasetError(this, ffdse_DatabaseMustBeOpen); }

// For example, "C:\data", "db/sales" and ".." count as paths and open without an alias, while
// "Sales" is looked up as an alias.
bool ffIsPathName(const std::string& name) {
  // Folders on this system are written with "/", so that marks a path too.
  return name.find_first_of(":\\/") != std::string::npos || name == "." || name == "..";
}

void TffDatabase::SetAliasName(const std::string& value) {
  CheckInactive(false);
  aliasName_ = value;
}

void TffDatabase::OpenPrim() {
  TffSession* s = Session();
  assert(s != nullptr);
  TffBaseClient* c = s->Client();
  engine_ = s->Engine();
  std::string name = OpenName();
  // A cut name would open some other folder or alias.
  if (name.size() > kMaxOpenName) ffRaiseDatasetErrorFmt(this, ffdse_PathTooLong, {name});
  // The session is made current on the engine first, so the database opens under that session.
  TffResult r = engine_->SessionSetCurrent(c->ClientID(), s->SessionID());
  if (r == 0) {
    TffOpenMode mode = ReadOnly() ? omReadOnly : omReadWrite;
    TffShareMode share = Exclusive() ? smExclusive : smShared;
    r = ffIsPathName(name)
            ? engine_->DatabaseOpenNoAlias(c->ClientID(), name, mode, share, EffectiveTimeOut(), databaseHandle_)
            : engine_->DatabaseOpen(c->ClientID(), name, mode, share, EffectiveTimeOut(), databaseHandle_);
  }
  // A failed open clears the engine link and handle before raising.
  if (r != 0) {
    engine_ = nullptr;
    databaseHandle_ = 0;
    ffCheckResult(r);
  }
}

// ---- TffTableProxy ---------------------------------------------------------

TffTableProxy::TffTableProxy(TComponent* owner, TffProxyDataSet* dataSet) : TffDBListItem(owner), dataSet_(dataSet) {
  namePropText_ = "TableName";
  // Proxies are level 4; the session is tracked by name, apart from the owning database, and
  // starts as the default session's name.
  level_ = 4;
  if (TffSession* s = FindDefaultSession()) sessionName_ = s->SessionName();
}

TffTableProxy::~TffTableProxy() {
  dataSet_ = nullptr;  // the data set is going away with us
  try {
    Close();
  } catch (...) {
  }
}

// An empty session name resolves to the default session.
TffSession* TffTableProxy::Session() { return FindSession(sessionName_); }

void TffTableProxy::SetSessionName(const std::string& name) {
  CheckInactive(true);
  sessionName_ = name;
  TffBaseDatabase* db = Database();
  // A database belonging to another session stops being this proxy's owner and is looked up again
  // in the new session.
  if (db && db->Session() != Session()) UnlinkOwner();
}

TffDBListItem* TffTableProxy::FindOwner(const std::string& name) {
  // Aliases count here, so an alias name gets a temporary database made for it.
  return FindDatabase(Session(), name, true);
}

void TffTableProxy::OwnerRenamed() {
  // When the owning database is renamed, the proxy takes the session name from that database.
  if (TffBaseDatabase* db = Database()) sessionName_ = db->SessionName();
}

void TffTableProxy::OpenPrim() {
  TffSession* s = Session();
  engine_ = s ? s->Engine() : nullptr;
}

void TffTableProxy::ClosePrim() {
  // closing_ stops reentry while the data set's close may close this proxy again; it is reset when
  // that close throws, so a later close can try again.
  if (closing_) return;
  closing_ = true;
  try {
    if (dataSet_) dataSet_->CloseFromProxy();
  } catch (...) {
    closing_ = false;
    throw;
  }
  engine_ = nullptr;
  TffDBListItem::ClosePrim();
  closing_ = false;
}

void TffTableProxy::MarkClosed() {
  engine_ = nullptr;
  TffDBListItem::MarkClosed();
  // After the handles are dropped, the data set is told to close without reaching the engine.
  if (dataSet_) dataSet_->CloseFromLostConnection();
}

void TffTableProxy::RaiseMustBeClosed() { ffRaiseDatasetError(this, ffdse_TableMustBeClosed); }
void TffTableProxy::RaiseMustBeOpen() { ffRaiseDatasetError(this, ffdse_TableMustBeOpen); }

// ---- lookups ------------------------------------------------------------------

namespace {

// Components live on the main thread. Not a call_once: making the default
// session asks for the default client, which comes back here.
void EnsureDefaults() {
  static bool made = false;
  if (made) return;
  // Set before anything is built, because the constructors below reach this function again through
  // the default lookups.
  made = true;
  auto* client = new TffClient(nullptr);
  client->SetClientName(kAutomatic);
  client->SetIsDefault(true);
  Reg().automaticClient = client;
  auto* session = new TffSession(nullptr);
  session->SetSessionName(kAutomatic);
  // The automatic session is bound by name to the automatic client and flagged as that client's
  // default session.
  session->SetClientName(kAutomatic);
  session->SetDefaultFlag(true);
  Reg().automaticSession = session;
}

}  // namespace

std::vector<TffBaseClient*> ffClients() {
  EnsureDefaults();
  std::shared_lock g(Reg().lock);
  // A copy is returned, so callers walk it without holding the lock while clients are created or
  // destroyed.
  return Reg().clients;
}

void ffCloseAllClients() {
  std::vector<TffBaseClient*> all = ffClients();
  // Closed newest first.
  for (auto it = all.rbegin(); it != all.rend(); ++it) (*it)->Close();
}

TffBaseClient* FindDefaultClient() {
  for (TffBaseClient* c : ffClients())
    if (c->IsDefault()) return c;
  return nullptr;
}

TffBaseClient* GetDefaultClient() {
  TffBaseClient* c = FindDefaultClient();
  if (c == nullptr) ffRaiseDatasetError(nullptr, ffdse_NoDefaultClient);
  return c;
}

TffBaseClient* FindClient(const std::string& name) {
  if (name.empty()) return FindDefaultClient();
  std::vector<TffBaseClient*> all = ffClients();
  // When names repeat, the newest matching client wins.
  for (auto it = all.rbegin(); it != all.rend(); ++it)
    if (SameText((*it)->ClientName(), name)) return *it;
  return nullptr;
}

TffSession* FindDefaultSession() {
  // Returns the default client's flagged session, or else its first session, which is then given
  // the flag; with no default client there is none.
  TffBaseClient* c = FindDefaultClient();
  if (c == nullptr) return nullptr;
  TffSession* first = nullptr;
  for (TffDBListItem* item : c->OwnedItems()) {
    auto* s = dynamic_cast<TffSession*>(item);
    if (!s) continue;
    if (s->DefaultFlag()) return s;
    if (!first) first = s;
  }
  if (first) first->SetDefaultFlag(true);
  return first;
}

TffSession* FindSession(const std::string& name) {
  if (name.empty()) return FindDefaultSession();
  for (TffBaseClient* c : ffClients())
    for (TffDBListItem* item : c->OwnedItems())
      if (auto* s = dynamic_cast<TffSession*>(item); s && SameText(s->SessionName(), name)) return s;
  return nullptr;
}

bool IsAliasName(TffSession* session, const std::string& name) {
  if (session == nullptr) return false;
  TStringList aliases;
  // Listing the aliases may open the session; any failure counts as not an alias.
  try {
    session->GetDatabaseNames(aliases, true);
  } catch (const Exception&) {
    return false;
  }
  for (Integer i = 0; i < aliases.Count(); ++i)
    if (SameText(aliases[i], name)) return true;
  return false;
}

bool IsDatabaseName(TffSession* session, const std::string& name) {
  if (session == nullptr) return false;
  for (TffDBListItem* item : session->OwnedItems())
    if (SameText(item->OwnName(), name)) return true;
  return false;
}

TffBaseDatabase* FindDatabase(TffSession* session, const std::string& name, bool allowAlias) {
  if (session == nullptr) return nullptr;
  try {
    // The session's own databases are matched by name first. Then, when allowed, an alias gets a
    // temporary database that the session's destructor frees. Any exception ends in nullptr.
    for (TffDBListItem* item : session->OwnedItems())
      if (auto* d = dynamic_cast<TffBaseDatabase*>(item); d && SameText(d->DatabaseName(), name)) return d;
    if (allowAlias && IsAliasName(session, name)) {
      // Freed with its session.
      auto* d = new TffDatabase(nullptr);
      d->SetSessionName(session->SessionName());
      d->SetDatabaseName(name);
      d->MarkTemporary();
      return d;
    }
  } catch (const Exception&) {
  }
  return nullptr;
}
