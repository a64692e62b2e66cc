/*
 * Serves the engine interface remotely: each call turns the caller's local handle into a proxy
 * client and the matching server handle, builds one request body and reads the reply into the
 * caller's out-parameters. Clients, sessions, databases and cursors sit in maps guarded by mutex_,
 * all numbered from the one counter nextHandle_, so a handle of one kind never equals a handle of
 * another. Each map entry keeps the server's own handle and the local handle of its owning client.
 * Lookups hold the lock only for the find; requests are sent outside it. A lost connection marks
 * that client's proxy and notifies dependents, and DropClient later clears the client's entries
 * and closes what the server still holds for it.
 */
#include "db/remote/ffclreng.h"

#include <algorithm>
#include <cstring>

#include "db/base/ffhash.h"
#include "db/storage/ffsrbase.h"
#include "platform/rtl/sysutils.h"

TFFRemoteServerEngine::TFFRemoteServerEngine(TComponent* owner) : TffIntermediateServerEngine(owner) {}

TFFRemoteServerEngine::~TFFRemoteServerEngine() {
  // Dependents hear of the destruction first, while every client and its handles are still in
  // place.
  NotifyDependents(ffn_Destroy);
  std::vector<DWORD> handles;
  {
    // DropClient takes mutex_ itself, so the handles are gathered under the lock first and dropped
    // only after it is released.
    std::lock_guard lock(mutex_);
    for (auto& [h, c] : clients_) handles.push_back(h);
  }
  for (DWORD h : handles) DropClient(h);
  // The handler installed by SetTransport captures this engine, so it is detached before the
  // engine is gone.
  if (transport_) transport_->OnConnectionLost = nullptr;
}

void TFFRemoteServerEngine::SetTransport(TffLegacyTransport* transport) {
  // Setting the same transport again changes nothing and sends no notification.
  if (transport == transport_) return;
  // Dependents are told before the switch, while the old transport is still the current one.
  NotifyDependents(ffn_OwnerClosing);
  if (transport_) transport_->OnConnectionLost = nullptr;
  transport_ = transport;
  // The handler captures this engine; the destructor and the next SetTransport are what detach it
  // again.
  if (transport_) transport_->OnConnectionLost = [this](uint32_t id) { ConnectionLost(id); };
}

void TFFRemoteServerEngine::ConnectionLost(uint32_t serverClientID) {
  DWORD handle = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto& [h, c] : clients_) {
      // Only a proxy not yet force-closed matches, so a second report for the same server ID finds
      // nothing and sends no second notification; the loop stops at the first match.
      if (c.proxy->ServerID() == serverClientID && !c.proxy->ForceClosed()) {
        c.proxy->ForceClose();
        handle = h;
        break;
      }
    }
  }
  // Only the client of that connection is closed; the entries stay until
  // the client removes itself, so nothing it still holds is freed under it.
  if (handle) {
    TffClientID lost = handle;
    // Dependents receive the engine's handle of the client, not the server's connection ID.
    NotifyDependentsEx(ffn_ConnectionLost, &lost);
  }
}

// ---- handle lookups ----

TffProxyClient* TFFRemoteServerEngine::ClientOf(DWORD handle) {
  // The returned pointer is used after the lock is released; the proxy stays owned by its clients_
  // entry.
  std::lock_guard lock(mutex_);
  auto it = clients_.find(handle);
  return it == clients_.end() ? nullptr : it->second.proxy.get();
}

TffProxyDatabase* TFFRemoteServerEngine::Database(DWORD handle) {
  std::lock_guard lock(mutex_);
  auto it = databases_.find(handle);
  return it == databases_.end() ? nullptr : &it->second;
}

TffProxyCursor* TFFRemoteServerEngine::Cursor(DWORD handle) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(handle);
  return it == cursors_.end() ? nullptr : it->second.get();
}

// Two separate lookups: `server` is set once the database is found, and the result is null when
// either the database or its owning client is unknown.
TffProxyClient* TFFRemoteServerEngine::ClientOfDatabase(DWORD handle, uint32_t& server) {
  TffProxyDatabase* db = Database(handle);
  if (!db) return nullptr;
  server = db->serverHandle;
  return ClientOf(db->client);
}

// `cursor` is always written, null for an unknown handle, so callers can test the returned client
// alone.
TffProxyClient* TFFRemoteServerEngine::ClientOfCursor(DWORD handle, TffProxyCursor*& cursor) {
  cursor = Cursor(handle);
  return cursor ? ClientOf(cursor->client) : nullptr;
}

TffResult TFFRemoteServerEngine::Simple(TffProxyClient* client, int32_t msgID, const TffBody& body) {
  // A null client gives ffrcInvalidHandle, which lets callers pass ClientOf(...) or
  // ClientOfDatabase(...) straight in without checking it first.
  if (!client) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  // The reply's data are discarded; only the error code comes back.
  return client->Request(msgID, body, reply);
}

// ---- server and clients ----

bool TFFRemoteServerEngine::GetIsReadOnly() {
  TffProxyClient* client = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The question goes through whichever client the map yields first; with no client connected
    // there is nobody to ask.
    if (!clients_.empty()) client = clients_.begin()->second.proxy.get();
  }
  if (!client) return false;
  std::vector<uint8_t> reply;
  // A failed request or an empty reply both count as not read-only.
  if (client->Request(ffnmServerIsReadOnly, TffBody(), reply) != 0 || reply.empty()) return false;
  return reply[0] != 0;
}

void TFFRemoteServerEngine::GetServerNames(TStrings& list, DWORD timeOut) {
  list.Clear();
  if (!transport_) return;
  // A single-user transport has exactly one server, so it is listed under a fixed name without any
  // broadcast.
  if (transport_->Kind() == ptSingleUser) {
    list.Add("Local server");
    return;
  }
  // Only servers listening beyond the loopback answer the broadcast.
  for (const auto& name : ffFindServers(timeOut, ffcDefaultUDPServerPort)) list.Add(name);
}

TffResult TFFRemoteServerEngine::ProcessRequest(TffClientID clientID, DWORD msgID, DWORD timeOut,
                                                const void* requestData, DWORD requestLen, TStream* reply) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> data;
  const auto* p = static_cast<const uint8_t*>(requestData);
  // A null requestData sends an empty body whatever requestLen says.
  const TffResult rc =
      c->Request(int32_t(msgID), timeOut, std::span<const uint8_t>(p, p ? requestLen : 0), data);
  if (reply) {
    // The stream is written from position 0 with whatever Request left in `data`, whether or not
    // rc is 0, and its position is left just past those bytes.
    reply->SetPosition(0);
    if (!data.empty()) reply->Write(data.data(), Integer(data.size()));
  }
  return rc;
}

TffResult TFFRemoteServerEngine::ProcessRequestNoReply(TffClientID clientID, DWORD msgID, DWORD timeOut,
                                                       const void* requestData, DWORD requestLen) {
  (void)timeOut;
  // timeOut plays no part, since nothing waits for an answer.
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  const auto* p = static_cast<const uint8_t*>(requestData);
  c->Post(int32_t(msgID), std::span<const uint8_t>(p, p ? requestLen : 0));
  // For a known client the answer is 0 whatever Post returned.
  return 0;
}

TffResult TFFRemoteServerEngine::ClientAdd(TffClientID& clientID, const TffNetAddress& clientName,
                                           const TffName& userID, const std::string& password, DWORD timeOut,
                                           DWORD& passwordHash) {
  (void)clientName;
  // Both outputs are reset first so a failure leaves no stale values; passwordHash is not filled
  // in here, the computed hash only goes to Create.
  passwordHash = 0;
  clientID = 0;
  if (!transport_) return ffrcInvalidHandle;
  std::unique_ptr<TffProxyClient> proxy;
  // An empty password is sent with hash 0; any other password goes with its ELF hash.
  const uint32_t hash = password.empty() ? 0 : ffCalcShStrELFHash(password);
  // Create connects and attaches the user outside the lock; only a client that succeeded gets a
  // local handle.
  TffResult rc = TffProxyClient::Create(*transport_, userID, password, hash, timeOut, proxy);
  if (rc != 0) return rc;
  std::lock_guard lock(mutex_);
  clientID = nextHandle_++;
  clients_[clientID].proxy = std::move(proxy);
  return 0;
}

TffResult TFFRemoteServerEngine::ClientAddEx(TffClientID& clientID, const TffNetAddress& clientName,
                                             const TffName& userID, const std::string& password,
                                             DWORD clientVersion, DWORD timeOut, DWORD& passwordHash) {
  (void)clientVersion;
  // The client version is not passed on; both add calls behave the same.
  return ClientAdd(clientID, clientName, userID, password, timeOut, passwordHash);
}

void TFFRemoteServerEngine::DropClient(DWORD handle) {
  std::unique_ptr<TffProxyClient> proxy;
  std::vector<std::unique_ptr<TffProxyCursor>> cursors;
  std::vector<TffProxyDatabase> dbs;
  {
    // Everything the client owns is moved out under one lock, so no other thread can find a
    // half-removed client; the server is contacted only after the lock is released.
    std::lock_guard lock(mutex_);
    auto it = clients_.find(handle);
    if (it == clients_.end()) return;
    proxy = std::move(it->second.proxy);
    clients_.erase(it);
    // Sessions and statements are only forgotten locally; no message is sent to the server for
    // them.
    std::erase_if(sessions_, [&](auto& s) { return s.second.client == handle; });
    std::erase_if(statements_, [&](auto& s) { return s.second.client == handle; });
    for (auto c = cursors_.begin(); c != cursors_.end();) {
      if (c->second->client == handle) {
        cursors.push_back(std::move(c->second));
        c = cursors_.erase(c);
      } else {
        ++c;
      }
    }
    for (auto d = databases_.begin(); d != databases_.end();) {
      if (d->second.client == handle) {
        // Database entries are copied out since only their server handles are needed afterwards.
        dbs.push_back(d->second);
        d = databases_.erase(d);
      } else {
        ++d;
      }
    }
  }
  // Closing what the server still holds; a lost connection sends nothing.
  std::vector<uint8_t> reply;
  // On a force-closed connection requests would only answer 292, so nothing is sent. Cursors are
  // closed before their databases, with the same messages CursorClose and DatabaseClose use, and
  // every answer is ignored. The proxy is destroyed when this function returns.
  if (!proxy->ForceClosed()) {
    for (auto& c : cursors) proxy->Request(0x0702, TffBody().U32(c->serverHandle), reply);
    for (auto& d : dbs) proxy->Request(0x0101, TffBody().U32(d.serverHandle), reply);
  }
}

TffResult TFFRemoteServerEngine::ClientRemove(TffClientID clientID) {
  // If another thread removes the client between this check and DropClient, DropClient finds
  // nothing and returns quietly.
  if (!ClientOf(clientID)) return ffrcInvalidHandle;
  DropClient(clientID);
  return 0;
}

TffResult TFFRemoteServerEngine::ClientSetTimeout(TffClientID clientID, DWORD timeOut) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  // An unchanged timeout sends nothing.
  if (c->Timeout() == timeOut) return 0;
  // The local value changes before the request is sent, and the request itself waits using the new
  // timeout.
  c->SetTimeoutValue(timeOut);
  std::vector<uint8_t> reply;
  return c->Request(ffnmClientSetTimeout, timeOut, TffBody().U32(timeOut), reply);
}

// ---- sessions ----

TffResult TFFRemoteServerEngine::SessionAdd(TffClientID clientID, DWORD timeOut, TffSessionID& sessionID) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(ffnmSessionAdd, TffBody().U32(timeOut), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The reply's first 4 bytes are the server's session handle; a shorter reply gives
  // ffrcReplyMismatch and no local session is made.
  const uint32_t server = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  std::lock_guard lock(mutex_);
  sessionID = nextHandle_++;
  sessions_[sessionID] = TffProxySession{server, clientID, timeOut};
  auto& entry = clients_[clientID];
  entry.sessions.push_back(sessionID);
  // The client's first session becomes its current one; later sessions leave the current one
  // unchanged.
  if (!entry.currentSession) entry.currentSession = sessionID;
  return 0;
}

TffResult TFFRemoteServerEngine::SessionCloseInactiveTables(TffClientID clientID) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  TffSessionID current = 0;
  // SessionGetCurrent may open a session here when the client has none; if it fails, `current`
  // stays 0, no session matches and server handle 0 is sent.
  SessionGetCurrent(clientID, current);
  uint32_t server = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(current);
    if (it != sessions_.end()) server = it->second.serverHandle;
  }
  return Simple(c, 0x0205, TffBody().U32(server));
}

TffResult TFFRemoteServerEngine::SessionCount(TffClientID clientID, Integer& count) {
  // The count comes from the local list; the server is not asked.
  std::lock_guard lock(mutex_);
  auto it = clients_.find(clientID);
  if (it == clients_.end()) return ffrcInvalidHandle;
  count = Integer(it->second.sessions.size());
  return 0;
}

TffResult TFFRemoteServerEngine::SessionGetCurrent(TffClientID clientID, TffSessionID& sessionID) {
  DWORD timeOut = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = clients_.find(clientID);
    if (it == clients_.end()) return ffrcInvalidHandle;
    sessionID = it->second.currentSession;
    // When the current session was removed, the oldest remaining session stands in without being
    // recorded as current.
    if (!sessionID && !it->second.sessions.empty()) sessionID = it->second.sessions.front();
    if (sessionID) return 0;
    // With no session at all, the new one waits using the client proxy's timeout.
    timeOut = it->second.proxy->Timeout();
  }
  // The in-process engine gives every client a session at log-in, and the
  // client components open their first session on it. A remote client gets
  // its one the first time it asks, so both engines serve them alike.
  return SessionAdd(clientID, timeOut, sessionID);
}

TffResult TFFRemoteServerEngine::SessionRemove(TffClientID clientID, TffSessionID sessionID) {
  TffProxyClient* c = ClientOf(clientID);
  uint32_t server = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionID);
    // The session must exist and belong to this client, otherwise nothing changes.
    if (!c || it == sessions_.end() || it->second.client != clientID) return ffrcInvalidHandle;
    server = it->second.serverHandle;
    sessions_.erase(it);
    auto& entry = clients_[clientID];
    std::erase(entry.sessions, sessionID);
    // Clearing the current mark makes SessionGetCurrent fall back to the oldest remaining session,
    // or open a new one when none remain.
    if (entry.currentSession == sessionID) entry.currentSession = 0;
  }
  // Local state is already gone, so the server's answer is ignored and the result is always 0.
  Simple(c, ffnmSessionRemove, TffBody().U32(server));
  return 0;
}

TffResult TFFRemoteServerEngine::SessionSetCurrent(TffClientID clientID, TffSessionID sessionID) {
  TffProxyClient* c = ClientOf(clientID);
  uint32_t server = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionID);
    if (!c || it == sessions_.end() || it->second.client != clientID) return ffrcInvalidHandle;
    server = it->second.serverHandle;
    // The local current session changes before the server is told, and stays changed whatever the
    // server answers.
    clients_[clientID].currentSession = sessionID;
  }
  return Simple(c, 0x0203, TffBody().U32(server));
}

TffResult TFFRemoteServerEngine::SessionSetTimeout(TffClientID clientID, TffSessionID sessionID, DWORD timeOut) {
  TffProxyClient* c = ClientOf(clientID);
  uint32_t server = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(sessionID);
    if (!c || it == sessions_.end() || it->second.client != clientID) return ffrcInvalidHandle;
    // An unchanged timeout sends nothing; otherwise the local value is updated before the request
    // goes out.
    if (it->second.timeout == timeOut) return 0;
    it->second.timeout = timeOut;
    server = it->second.serverHandle;
  }
  return Simple(c, 0x0204, TffBody().U32(server).U32(timeOut));
}

// ---- aliases and databases ----

TffResult TFFRemoteServerEngine::DatabaseAddAlias(const TffName& alias, const std::string& path, bool checkSpace,
                                                  TffClientID clientID) {
  // Name and Path refuse names that don't fit their fields, in which case nothing is sent and the
  // refusal code is returned.
  return Simple(ClientOf(clientID), 0x0104, TffBody().Name(alias).Path(path).U8(checkSpace));
}

TffResult TFFRemoteServerEngine::DatabaseAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  list.clear();
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x0102, TffBody(), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // Each entry is 252 bytes, a 32-byte alias then a 220-byte path; a trailing partial entry is
  // ignored. For example, 600 bytes give two entries and leave 96 bytes unread.
  while (in.Left() >= 252) {
    TffAliasDescriptor d;
    d.adAlias = in.Short(32);
    d.adPath = in.Short(220);
    list.push_back(std::move(d));
  }
  return 0;
}

TffResult TFFRemoteServerEngine::RecoveryAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) {
  (void)list;
  (void)clientID;
  // The remote engine has no recovery alias list; the server is not asked.
  return ffrcNotSupported;
}

TffResult TFFRemoteServerEngine::DatabaseChgAliasPath(const TffName& alias, const std::string& newPath,
                                                      bool checkSpace, TffClientID clientID) {
  return Simple(ClientOf(clientID), 0x0108, TffBody().Name(alias).Path(newPath).U8(checkSpace));
}

TffResult TFFRemoteServerEngine::DatabaseClose(TffDatabaseID databaseID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    // The local entry goes first; the close request's answer is ignored and the result is always
    // 0.
    databases_.erase(databaseID);
  }
  Simple(c, 0x0101, TffBody().U32(server));
  return 0;
}

TffResult TFFRemoteServerEngine::DatabaseDeleteAlias(const TffName& alias, TffClientID clientID) {
  return Simple(ClientOf(clientID), 0x0107, TffBody().Name(alias));
}

TffResult TFFRemoteServerEngine::DatabaseGetAliasPath(const TffName& alias, std::string& path,
                                                      TffClientID clientID) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x010C, TffBody().Name(alias), reply);
  if (rc != 0) return rc;
  // reply[0] is the path's length byte and must be less than the reply size so all of its bytes
  // are present. For example, a 10-byte reply allows a length up to 9; a length of 10 gives
  // ffrcReplyMismatch.
  if (reply.empty() || reply[0] >= reply.size()) return ffrcReplyMismatch;
  // The copy starts after the length byte and takes at most 219 characters.
  path.assign(reinterpret_cast<const char*>(reply.data()) + 1, std::min<size_t>(reply[0], 219));
  return 0;
}

TffResult TFFRemoteServerEngine::DatabaseGetFreeSpace(TffDatabaseID databaseID, Int64& freeSpace) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x010A, TffBody().U32(server), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The server sends 4 bytes, so the free space read here is at most 4294967295.
  freeSpace = Int64(in.U32());
  return in.Ok() ? 0 : ffrcReplyMismatch;
}

TffResult TFFRemoteServerEngine::DatabaseModifyAlias(TffClientID clientID, const TffName& alias,
                                                     const TffName& newName, const std::string& newPath,
                                                     bool checkSpace) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  // This request's body begins with the client's server ID, ahead of the alias fields.
  return Simple(c, 0x010B, TffBody().U32(c->ServerID()).Name(alias).Name(newName).Path(newPath).U8(checkSpace));
}

TffResult TFFRemoteServerEngine::OpenDatabase(TffClientID clientID, int32_t msgID, const TffBody& body,
                                              DWORD timeOut, TffDatabaseID& databaseID) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(msgID, body, reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t server = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  std::lock_guard lock(mutex_);
  databaseID = nextHandle_++;
  // The timeout is kept so DatabaseSetTimeout can skip requests that would change nothing.
  databases_[databaseID] = TffProxyDatabase{server, clientID, timeOut};
  return 0;
}

TffResult TFFRemoteServerEngine::DatabaseOpen(TffClientID clientID, const TffName& alias, TffOpenMode openMode,
                                              TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) {
  return OpenDatabase(clientID, 0x0100, TffBody().Name(alias).U8(openMode).U8(shareMode).U32(timeOut), timeOut,
                      databaseID);
}

TffResult TFFRemoteServerEngine::DatabaseOpenNoAlias(TffClientID clientID, const std::string& path,
                                                     TffOpenMode openMode, TffShareMode shareMode, DWORD timeOut,
                                                     TffDatabaseID& databaseID) {
  return OpenDatabase(clientID, 0x0105, TffBody().Path(path).U8(openMode).U8(shareMode).U32(timeOut), timeOut,
                      databaseID);
}

TffResult TFFRemoteServerEngine::DatabaseSetTimeout(TffDatabaseID databaseID, DWORD timeOut) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  {
    std::lock_guard lock(mutex_);
    // The database was found just above; an unchanged timeout sends nothing.
    auto& db = databases_[databaseID];
    if (db.timeout == timeOut) return 0;
    db.timeout = timeOut;
  }
  return Simple(c, 0x0109, TffBody().U32(server).U32(timeOut));
}

TffResult TFFRemoteServerEngine::AskAboutTable(TffDatabaseID databaseID, uint16_t msgID,
                                               const TffName& tableName, bool& answer) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(msgID, TffBody().U32(server).TableName(tableName), reply);
  if (rc != 0) return rc;
  if (reply.empty()) return ffrcReplyMismatch;
  answer = reply[0] != 0;
  return 0;
}

TffResult TFFRemoteServerEngine::DatabaseTableExists(TffDatabaseID databaseID, const TffName& tableName,
                                                     bool& exists) {
  return AskAboutTable(databaseID, 0x010D, tableName, exists);
}

TffResult TFFRemoteServerEngine::DatabaseTableList(TffDatabaseID databaseID, const std::string& mask,
                                                   std::vector<TffTableDescriptor>& list) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  list.clear();
  std::vector<uint8_t> reply;
  // A mask longer than its 36-byte field is refused with ffrcTableNameTooLong without being sent.
  TffResult rc = c->Request(0x0103, TffBody().U32(server).Short(mask, 36, ffrcTableNameTooLong), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // Each entry: name (32), extension (4), size (8), time stamp (4).
  while (in.Left() >= 48) {
    TffTableDescriptor d;
    d.tdTableName = in.Short(32);
    d.tdExt = in.Short(4);
    d.tdSize = in.U64();
    d.tdTimeStamp = Integer(in.U32());
    list.push_back(std::move(d));
  }
  return 0;
}

TffResult TFFRemoteServerEngine::DatabaseTableLockedExclusive(TffDatabaseID databaseID, const TffName& tableName,
                                                              bool& locked) {
  return AskAboutTable(databaseID, 0x010E, tableName, locked);
}

// ---- transactions ----

TffResult TFFRemoteServerEngine::TransactionCommit(TffDatabaseID databaseID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  // Commit and rollback share one message; the final byte, 1 or 0, chooses between them.
  return Simple(c, ffnmEndTransaction, TffBody().U32(server).U8(1));
}

TffResult TFFRemoteServerEngine::TransactionRollback(TffDatabaseID databaseID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  return Simple(c, ffnmEndTransaction, TffBody().U32(server).U8(0));
}

TffResult TFFRemoteServerEngine::TransactionStart(TffDatabaseID databaseID, bool failSafe) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  // An unknown database leaves c null, and Simple answers ffrcInvalidHandle.
  return Simple(c, ffnmStartTransaction, TffBody().U32(server).U8(failSafe));
}

// ---- rebuilds and tables ----

TffResult TFFRemoteServerEngine::RebuildGetStatus(TffRebuildID rebuildID, TffClientID clientID, bool& isPresent,
                                                  TffRebuildStatus& status) {
  TffProxyClient* c = ClientOf(clientID);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  isPresent = false;
  // The reply must hold seven 4-byte words and two flag bytes, 30 bytes in all.
  TffResult rc = c->Request(0x0303, TffBody().U32(rebuildID), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  status.rsStartTime = in.U32();
  status.rsSnapshotTime = in.U32();
  status.rsTotalRecs = Integer(in.U32());
  status.rsRecsRead = Integer(in.U32());
  status.rsRecsWritten = Integer(in.U32());
  status.rsPercentDone = Integer(in.U32());
  status.rsErrorCode = Integer(in.U32());
  status.rsFinished = in.U8() != 0;
  const bool present = in.U8() != 0;
  // The status fields are filled as they are read, before this check; isPresent becomes true only
  // when the whole reply was there.
  if (!in.Ok()) return ffrcReplyMismatch;
  isPresent = present;
  return 0;
}

TffResult TFFRemoteServerEngine::TableGetDictionary(TffDatabaseID databaseID, const TffName& tableName,
                                                    bool forServer, TStream& stream) {
  (void)forServer;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x0513, TffBody().U32(server).TableName(tableName), reply);
  if (rc != 0) return rc;
  // The raw reply is the dictionary's stream form; the stream is written from the start and
  // rewound again so the caller reads from position 0.
  stream.SetPosition(0);
  if (!reply.empty()) stream.Write(reply.data(), Integer(reply.size()));
  stream.SetPosition(0);
  return 0;
}

TffResult TFFRemoteServerEngine::TableOpen(TffDatabaseID databaseID, const TffName& tableName, bool forServer,
                                           const TffName& indexName, Integer indexID, TffOpenMode openMode,
                                           TffShareMode shareMode, DWORD timeOut, TffCursorID& cursorID,
                                           TStream* stream) {
  (void)forServer;
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffBody body;
  // Name and TableName refuse over-long names, and such a body is answered by its refusal without
  // being sent.
  body.U32(server).TableName(tableName).Name(indexName).U32(uint32_t(indexID)).U8(openMode).U8(shareMode).U32(timeOut);
  TffResult rc = c->Request(ffnmOpenTable, body, reply);
  if (rc != 0) return rc;
  auto cursor = std::make_unique<TffProxyCursor>();
  // The cursor keeps its own dictionary, filled from the reply; a reply that fails to parse
  // discards the cursor before any handle is given out.
  cursor->dictionary = std::make_unique<TffDataDictionary>(4096);
  rc = ffReadTableOpenReply(reply, cursor->serverHandle, *cursor->dictionary, cursor->indexID);
  if (rc != 0) return rc;
  cursor->client = Database(databaseID)->client;
  cursor->database = databaseID;
  cursor->tableName = tableName;
  // The index name and record length come from the dictionary the server sent, not from the
  // caller's arguments.
  cursor->indexName = cursor->dictionary->GetIndexName(cursor->indexID);
  cursor->recordLength = uint32_t(cursor->dictionary->GetRecordLength());
  cursor->timeout = timeOut;
  // The caller reads what the in-process engine writes: the cursor handle
  // (here the proxy's), the dictionary, the index number used.
  TffProxyCursor& opened = *cursor;
  {
    std::lock_guard lock(mutex_);
    cursorID = nextHandle_++;
    cursors_[cursorID] = std::move(cursor);
  }
  if (stream) {
    uint8_t word[4];
    stream->SetPosition(0);
    // The stream carries the local cursor handle in place of the server's.
    ffPutU32(word, cursorID);
    stream->Write(word, 4);
    opened.dictionary->WriteToStream(*stream);
    ffPutU32(word, uint32_t(opened.indexID));
    stream->Write(word, 4);
    stream->SetPosition(0);
  }
  return 0;
}

TffResult TFFRemoteServerEngine::TablePack(TffDatabaseID databaseID, const TffName& tableName,
                                           TffRebuildID& rebuildID) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  // The rebuild request is shared with other rebuilds; its reply supplies rebuildID.
  return RebuildRequest(c, 0x0301, TffBody().U32(server).TableName(tableName), rebuildID);
}

// ---- cursors ----

TffResult TFFRemoteServerEngine::CursorOp(TffCursorID cursorID, int32_t msgID) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  return Simple(c, msgID, TffBody().U32(cur->serverHandle));
}

TffResult TFFRemoteServerEngine::CursorClose(TffCursorID cursorID) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  const uint32_t server = cur->serverHandle;
  {
    std::lock_guard lock(mutex_);
    // The local entry goes first; the close request's answer is ignored and the result is always
    // 0.
    cursors_.erase(cursorID);
  }
  Simple(c, 0x0702, TffBody().U32(server));
  return 0;
}

TffResult TFFRemoteServerEngine::CursorSetToBegin(TffCursorID cursorID) { return CursorOp(cursorID, 0x0700); }
TffResult TFFRemoteServerEngine::CursorSetToEnd(TffCursorID cursorID) { return CursorOp(cursorID, 0x0701); }

TffResult TFFRemoteServerEngine::CursorSetToKey(TffCursorID cursorID, Integer searchAction, bool directKey,
                                                Integer fieldCount, Integer partialLength, const void* keyData) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // The key's length comes from the cursor's current index, and exactly that many bytes are read
  // from keyData.
  const uint32_t keyLen = cur->KeyLength(directKey);
  TffBody body;
  body.U32(cur->serverHandle).U8(uint8_t(searchAction)).U8(directKey).U32(uint32_t(fieldCount));
  body.U32(uint32_t(partialLength)).U32(keyLen).Bytes(keyData, keyLen);
  return Simple(c, 0x0705, body);
}

TffResult TFFRemoteServerEngine::CursorSwitchToIndex(TffCursorID cursorID, const TffName& indexName,
                                                     Integer indexID, bool posnOnRec) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  TffResult rc = Simple(c, 0x0706, TffBody().U32(cur->serverHandle).Name(indexName).U32(uint32_t(indexID)).U8(posnOnRec));
  // On failure, or when no dictionary is held, the local index stays as it was.
  if (rc != 0 || !cur->dictionary) return rc;
  // A non-empty index name wins over indexID. An index the dictionary does not know leaves the
  // local index as it was, although the result is still 0.
  const Integer id = indexName.empty() ? indexID : cur->dictionary->GetIndexFromName(indexName);
  if (id >= 0 && id < cur->dictionary->IndexCount()) {
    cur->indexID = id;
    cur->indexName = cur->dictionary->GetIndexName(id);
  }
  return 0;
}

// ---- records ----

TffResult TFFRemoteServerEngine::RecordRead(TffCursorID cursorID, int32_t msgID, TffLockType lockType,
                                            uint8_t* data) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // A plain get always asks for the record. Moves without a buffer send lengths of 0, so the
  // server has no record or bookmark to return.
  const bool want = data != nullptr || msgID == ffnmRecordGet;
  TffBody body;
  body.U32(cur->serverHandle).U8(lockType).U32(want ? cur->recordLength : 0).U32(want ? cur->BookmarkSize() : 0);
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(msgID, body, reply);
  if (rc != 0) return rc;
  // With a null buffer nothing is copied.
  return ffReadRecordReply(reply, cur->recordLength, data);
}

TffResult TFFRemoteServerEngine::RecordGet(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return RecordRead(cursorID, ffnmRecordGet, lockType, data);
}
TffResult TFFRemoteServerEngine::RecordGetNext(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return RecordRead(cursorID, 0x0801, lockType, data);
}
TffResult TFFRemoteServerEngine::RecordGetPrior(TffCursorID cursorID, TffLockType lockType, uint8_t* data) {
  return RecordRead(cursorID, 0x0802, lockType, data);
}

TffResult TFFRemoteServerEngine::RecordDelete(TffCursorID cursorID, uint8_t* data) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc =
      c->Request(0x0804, TffBody().U32(cur->serverHandle).U32(data ? cur->recordLength : 0), reply);
  if (rc != 0) return rc;
  return ffReadRecordReply(reply, cur->recordLength, data);
}

TffResult TFFRemoteServerEngine::RecordInsert(TffCursorID cursorID, TffLockType lockType, const uint8_t* data) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  body.U32(cur->serverHandle).U32(cur->recordLength).U32(cur->BookmarkSize()).U8(lockType);
  // Exactly recordLength bytes are taken from data.
  body.Bytes(data, cur->recordLength);
  return Simple(c, 0x0805, body);
}

TffResult TFFRemoteServerEngine::RecordModify(TffCursorID cursorID, const uint8_t* data, bool relLock) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  body.U32(cur->serverHandle).U32(cur->recordLength).U32(cur->BookmarkSize()).U8(relLock);
  // Exactly recordLength bytes are taken from data; relLock takes the place of the insert's lock
  // type.
  body.Bytes(data, cur->recordLength);
  return Simple(c, ffnmRecordModify, body);
}

TffResult TFFRemoteServerEngine::RecordGetBatch(TffCursorID cursorID, Integer wanted, uint8_t* data,
                                                Integer& count, TffResult& batchError) {
  // Both outputs are reset first so any early return leaves them zero.
  count = 0;
  batchError = 0;
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  // A negative count or a batch too large for one reply is refused with ffrcRowFetchLimit before
  // anything is sent.
  if (wanted < 0 || ffBatchTooLarge(cur->recordLength, uint32_t(wanted))) return ffrcRowFetchLimit;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(ffnmRecordGetBatch,
                            TffBody().U32(cur->serverHandle).U32(cur->recordLength).U32(uint32_t(wanted)),
                            reply);
  if (rc != 0) return rc;
  int32_t n = 0, err = 0;
  // `wanted` bounds both what the reader accepts and what it writes into data.
  rc = ffReadRecordBatchReply(reply, cur->recordLength, uint32_t(wanted), data, n, err);
  count = n;
  batchError = err;
  return rc;
}

// ---- BLOBs ----

TffResult TFFRemoteServerEngine::BLOBCreate(TffCursorID cursorID, TffInt64& blobNr) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x0600, TffBody().U32(cur->serverHandle), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  // The reply's first 8 bytes are the new BLOB's number; fewer give ffrcReplyMismatch.
  blobNr = TffInt64::From(in.U64());
  return in.Ok() ? 0 : ffrcReplyMismatch;
}

TffResult TFFRemoteServerEngine::BLOBRead(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                                          void* buffer, DWORD& bytesRead) {
  // Reset first so any error leaves zero bytes read.
  bytesRead = 0;
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc =
      c->Request(ffnmBLOBRead, TffBody().U32(cur->serverHandle).U64(blobNr.Value()).U32(offset).U32(len), reply);
  if (rc != 0) return rc;
  // `len` bounds the bytes copied into buffer, whatever count the server names.
  return ffReadBLOBReply(reply, len, buffer, bytesRead);
}

TffResult TFFRemoteServerEngine::BLOBFree(TffCursorID cursorID, const TffInt64& blobNr, bool readOnly) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  return Simple(c, 0x0608, TffBody().U32(cur->serverHandle).U64(blobNr.Value()).U8(readOnly));
}

TffResult TFFRemoteServerEngine::BLOBGetLength(TffCursorID cursorID, const TffInt64& blobNr, DWORD& length) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  std::vector<uint8_t> reply;
  TffResult rc = c->Request(0x0603, TffBody().U32(cur->serverHandle).U64(blobNr.Value()), reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  length = in.U32();
  return in.Ok() ? 0 : ffrcReplyMismatch;
}

TffResult TFFRemoteServerEngine::BLOBTruncate(TffCursorID cursorID, const TffInt64& blobNr, DWORD newLength) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  return Simple(c, 0x0604, TffBody().U32(cur->serverHandle).U64(blobNr.Value()).U32(newLength));
}

TffResult TFFRemoteServerEngine::BLOBWrite(TffCursorID cursorID, const TffInt64& blobNr, DWORD offset, DWORD len,
                                           const void* buffer) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  TffBody body;
  body.U32(cur->serverHandle).U64(blobNr.Value()).U32(offset).U32(len).Bytes(buffer, len);
  return Simple(c, ffnmBLOBWrite, body);
}

// ---- cursor operations of the client components ----

TffResult TFFRemoteServerEngine::CursorRequest(TffCursorID cursorID, int32_t msgID,
                                               const std::function<void(TffBody&, const TffProxyCursor&)>& body,
                                               std::vector<uint8_t>* reply) {
  TffProxyCursor* cur = nullptr;
  TffProxyClient* c = ClientOfCursor(cursorID, cur);
  if (!c) return ffrcInvalidHandle;
  TffBody b;
  b.U32(cur->serverHandle);
  if (body) body(b, *cur);
  std::vector<uint8_t> ignored;
  return c->Request(msgID, b, reply ? *reply : ignored);
}

TffResult TFFRemoteServerEngine::LockQuery(TffCursorID cursorID, int32_t msgID, TffLockType lockType, bool& isLocked) {
  // Reset first so any error leaves the answer false.
  isLocked = false;
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(cursorID, msgID, [&](TffBody& b, const TffProxyCursor&) { b.U8(lockType); }, &reply);
  if (rc != 0) return rc;
  if (reply.empty()) return ffrcReplyMismatch;
  isLocked = reply[0] != 0;
  return 0;
}

TffResult TFFRemoteServerEngine::TableEmpty(TffDatabaseID databaseID, TffCursorID cursorID,
                                            const TffName& tableName) {
  uint32_t server = 0;
  TffProxyClient* c = ClientOfDatabase(databaseID, server);
  if (!c) return ffrcInvalidHandle;
  uint32_t serverCursor = 0;
  // Cursor 0 means no cursor; any other cursor must belong to the same client as the database.
  if (cursorID != 0) {
    TffProxyCursor* cur = nullptr;
    if (ClientOfCursor(cursorID, cur) != c) return ffrcInvalidHandle;
    serverCursor = cur->serverHandle;
  }
  return Simple(c, 0x0518, TffBody().U32(server).U32(serverCursor).TableName(tableName));
}

TffResult TFFRemoteServerEngine::TableGetRecCount(TffCursorID cursorID, Integer& count) {
  std::vector<uint8_t> reply;
  // Nothing follows the server handle in the body; the count is the reply's first 4 bytes.
  const TffResult rc = CursorRequest(cursorID, 0x0517, nullptr, &reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t n = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  count = Integer(n);
  return 0;
}

TffResult TFFRemoteServerEngine::CursorGetBookmarkSize(TffCursorID cursorID, Integer& size) {
  TffProxyCursor* cur = nullptr;
  if (!ClientOfCursor(cursorID, cur)) return ffrcInvalidHandle;
  // Answered locally from the cursor's dictionary, without a request.
  size = Integer(cur->BookmarkSize());
  return 0;
}

TffResult TFFRemoteServerEngine::CursorGetBookmark(TffCursorID cursorID, void* bookmark) {
  TffProxyCursor* cur = nullptr;
  if (!ClientOfCursor(cursorID, cur)) return ffrcInvalidHandle;
  // The size is taken before the request; CursorRequest then looks the cursor up again.
  const uint32_t size = cur->BookmarkSize();
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(cursorID, 0x0703, [&](TffBody& b, const TffProxyCursor&) { b.U32(size); }, &reply);
  if (rc != 0) return rc;
  // Never more than the caller's room, and a short bookmark is no bookmark.
  if (reply.size() < size) return ffrcReplyMismatch;
  // Exactly `size` bytes are copied, even when the reply carries more.
  std::memcpy(bookmark, reply.data(), size);
  return 0;
}

TffResult TFFRemoteServerEngine::CursorSetToBookmark(TffCursorID cursorID, const void* bookmark) {
  return CursorRequest(
      cursorID, 0x0704,
      [&](TffBody& b, const TffProxyCursor& cur) { b.U32(cur.BookmarkSize()).Bytes(bookmark, cur.BookmarkSize()); },
      nullptr);
}

TffResult TFFRemoteServerEngine::CursorCompareBookmarks(TffCursorID cursorID, const void* bookmark1,
                                                        const void* bookmark2, Integer& compareResult) {
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(
      cursorID, 0x0709,
      [&](TffBody& b, const TffProxyCursor& cur) {
        // Both bookmarks are sent at the same length, the cursor's bookmark size.
        b.U32(cur.BookmarkSize()).Bytes(bookmark1, cur.BookmarkSize()).Bytes(bookmark2, cur.BookmarkSize());
      },
      &reply);
  if (rc != 0) return rc;
  TffReplyReader in(reply);
  const uint32_t result = in.U32();
  if (!in.Ok()) return ffrcReplyMismatch;
  // The 4-byte result is read as signed, so negative comparisons survive the trip.
  compareResult = Integer(int32_t(result));
  return 0;
}

TffResult TFFRemoteServerEngine::CursorSetRange(TffCursorID cursorID, bool directKey, Integer startFieldCount,
                                                Integer startPartialLen, const void* startKey, bool startInclusive,
                                                Integer endFieldCount, Integer endPartialLen, const void* endKey,
                                                bool endInclusive) {
  return CursorRequest(
      cursorID, 0x0707,
      [&](TffBody& b, const TffProxyCursor& cur) {
        const uint32_t keyLen = cur.KeyLength(directKey);
        // A missing key is sent with length 0 and no bytes, so each end of the range can be left
        // open on its own.
        const uint32_t startLen = startKey ? keyLen : 0, endLen = endKey ? keyLen : 0;
        b.U8(directKey).U32(uint32_t(startFieldCount)).U32(uint32_t(startPartialLen)).U32(startLen).U8(startInclusive);
        b.U32(uint32_t(endFieldCount)).U32(uint32_t(endPartialLen)).U32(endLen).U8(endInclusive);
        if (startKey) b.Bytes(startKey, startLen);
        if (endKey) b.Bytes(endKey, endLen);
      },
      nullptr);
}

TffResult TFFRemoteServerEngine::CursorResetRange(TffCursorID cursorID) { return CursorOp(cursorID, 0x0708); }
TffResult TFFRemoteServerEngine::CursorRestoreFilter(TffCursorID cursorID) { return CursorOp(cursorID, 0x070E); }

TffResult TFFRemoteServerEngine::Filter(TffCursorID cursorID, int32_t msgID, const void* expression,
                                        DWORD timeout) {
  // No filter travels as the empty block: words 2 and 10, the rest zero.
  static constexpr uint8_t kNoFilter[10] = {2, 0, 10, 0, 0, 0, 0, 0, 0, 0};
  const auto* block = expression ? static_cast<const uint8_t*>(expression) : kNoFilter;
  // The block's length is the little-endian 16-bit word at offset 2, and that many bytes are sent.
  // For example, bytes 0x2C and 0x01 there give 300.
  const size_t length = size_t(block[2]) | size_t(block[3]) << 8;
  // A block shorter than 4 bytes is refused before anything is sent.
  if (length < 4) return ffrcInvalidHandle;
  return CursorRequest(cursorID, msgID, [&](TffBody& b, const TffProxyCursor&) { b.U32(timeout).Bytes(block, length); },
                       nullptr);
}

TffResult TFFRemoteServerEngine::CursorOverrideFilter(TffCursorID cursorID, const void* expression, DWORD timeout) {
  return Filter(cursorID, 0x070C, expression, timeout);
}
TffResult TFFRemoteServerEngine::CursorSetFilter(TffCursorID cursorID, const void* expression, DWORD timeout) {
  return Filter(cursorID, 0x070D, expression, timeout);
}

TffResult TFFRemoteServerEngine::CursorSetTimeout(TffCursorID cursorID, DWORD timeout) {
  TffProxyCursor* cur = nullptr;
  if (!ClientOfCursor(cursorID, cur)) return ffrcInvalidHandle;
  // An unchanged timeout sends nothing; otherwise the local value changes before the request goes
  // out.
  if (cur->timeout == timeout) return 0;
  cur->timeout = timeout;
  return CursorRequest(cursorID, 0x070F, [&](TffBody& b, const TffProxyCursor&) { b.U32(timeout); }, nullptr);
}

TffResult TFFRemoteServerEngine::RecordGetForKey(TffCursorID cursorID, bool directKey, Integer fieldCount,
                                                 Integer partialLength, const void* keyData, uint8_t* data,
                                                 bool firstCall) {
  (void)firstCall;
  TffProxyCursor* cur = nullptr;
  if (!ClientOfCursor(cursorID, cur)) return ffrcInvalidHandle;
  // Without a buffer the record and bookmark lengths are sent as 0, so only the cursor is
  // positioned.
  const uint32_t recLen = data ? cur->recordLength : 0;
  std::vector<uint8_t> reply;
  const TffResult rc = CursorRequest(
      cursorID, 0x0808,
      [&](TffBody& b, const TffProxyCursor& c) {
        const uint32_t keyLen = c.KeyLength(directKey);
        b.U8(directKey).U32(uint32_t(fieldCount)).U32(uint32_t(partialLength)).U32(recLen).U32(keyLen);
        // keyData is read for the key length of the cursor's current index.
        b.U32(data ? c.BookmarkSize() : 0).Bytes(keyData, keyLen);
      },
      &reply);
  if (rc != 0) return rc;
  // The reply is checked against the full record length, while only a non-null buffer receives the
  // bytes.
  return ffReadRecordReply(reply, cur->recordLength, data);
}

TffResult TFFRemoteServerEngine::RecordRelLock(TffCursorID cursorID, bool allLocks) {
  return CursorRequest(cursorID, 0x0803, [&](TffBody& b, const TffProxyCursor&) { b.U8(allLocks); }, nullptr);
}

TffRemoteTransportDefaults& ffRemoteTransportDefaults() {
  // Built on the first call and shared by every caller afterwards; the language guarantees that
  // initialisation runs only once.
  static TffRemoteTransportDefaults defaults;
  return defaults;
}
