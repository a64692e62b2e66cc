// Engine operations on clients and sessions.
#include "db/server/ffsreng.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "db/base/fflllog.h"

// Looks the handle up in the engine's shared handle table as a client; callers treat an empty
// pointer as an unknown client.
std::shared_ptr<TffSrClient> TffServerEngine::seCheckClientID(TffClientID id) const {
  return handles_.FindAs<TffSrClient>(id, TffSrKind::Client);
}

std::shared_ptr<TffSrSession> TffServerEngine::seCheckSessionID(TffSessionID id) const {
  return handles_.FindAs<TffSrSession>(id, TffSrKind::Session);
}

std::shared_ptr<TffSrDatabase> TffServerEngine::seCheckDatabaseID(TffDatabaseID id) const {
  return handles_.FindAs<TffSrDatabase>(id, TffSrKind::Database);
}

// Passes the client kind and the result to give when the handle names no live client; any nonzero
// result is handed back to the caller unchanged.
TffResult TffServerEngine::seCheckClientIDAndGet(TffClientID id, TffSrActive<TffSrClient>& out) {
  return seCheckIDAndGet(id, TffSrKind::Client, ffrcUnknownClient, out);
}

TffResult TffServerEngine::seCheckDatabaseIDAndGet(TffDatabaseID id, TffSrActive<TffSrDatabase>& out) {
  return seCheckIDAndGet(id, TffSrKind::Database, ffrcUnknownDatabase, out);
}

// Raises rather than returns, so the caller goes on only when the client holds the right; the
// refusal's words are noted first so the client learns who was refused what on which object.
void TffServerEngine::seCheckRights(const TffSrClient& client, TffSrRequest request, const std::string& object) {
  if (client.MayDo(request)) return;
  seRefuse(ffrcNoRights, ffNoRightsWords(client.UserID(), client.Rights(), request, {}, object));
  ffRaiseResult(ffrcNoRights);
}

// Unlike seCheckRights this returns the code; the rights are those of the client that owns the
// database's session.
TffResult TffServerEngine::seDatabaseRights(const TffSrDatabase& db, TffSrRequest request, std::string_view table,
                                            const std::string& what) {
  const TffSrClient& client = db.Session().Client();
  if (client.MayDo(request)) return 0;
  // A table name given makes the table the object refused; otherwise the database is named by
  // seDatabaseWords.
  const std::string object = table.empty() ? seDatabaseWords(db) : ffTableWords(table);
  // Where the server may not write, no one's rights would let the change
  // through: the cause to name is the folder. Asked only on a refusal, so a
  // permitted request pays nothing for it.
  if (ffChangesFolderFiles(request) && db.Folder() != nullptr &&
      ::faccessat(AT_FDCWD, db.Folder()->GetPath().c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EROFS || errno == EACCES))
    return seRefuse(ffrcReadOnlyDatabase, "The server may not write the folder of " + seDatabaseWords(db) +
                                              ", so no one may " +
                                              (what.empty() ? "change " + object : what) + ".");
  // Reached when the folder is writable, or the request changes no folder files, or the access
  // check failed for another reason.
  return seRefuse(ffrcNoRights, ffNoRightsWords(client.UserID(), client.Rights(), request, what, object));
}

// The alias is preferred; a database opened by path is named by its folder, and one without a
// folder object by the words "its folder".
std::string TffServerEngine::seDatabaseWords(const TffSrDatabase& db) {
  if (!db.Alias().empty()) return "alias " + ffQuotedName(db.Alias());
  return db.Folder() != nullptr ? "the folder " + db.Folder()->GetPath() : std::string("its folder");
}

// Notes the words against the code for the client to fetch, and returns the code so a refusal fits
// in one return statement.
TffResult TffServerEngine::seRefuse(TffResult code, std::string words) {
  ffNoteResultText(code, std::move(words));
  return code;
}

// ---- Login -----------------------------------------------------------------------------

TffResult TffServerEngine::ClientAdd(TffClientID& clientID, const TffNetAddress& clientName, const TffName& userID,
                                     const std::string& password, DWORD timeOut, DWORD& passwordHash) {
  // A plain login is taken as coming from a client of this server's own version.
  return ClientAddEx(clientID, clientName, userID, password, DWORD(ffVersionNumber), timeOut, passwordHash);
}

TffResult TffServerEngine::ClientAddEx(TffClientID& clientID, const TffNetAddress& clientName,
                                       const TffName& userID, const std::string& password, DWORD clientVersion,
                                       DWORD timeOut, DWORD& passwordHash) {
  // The hash out-parameter is always answered with zero.
  passwordHash = 0;
  return ClientAddPrim(clientID, clientName, userID, &password, clientVersion, timeOut);
}

TffResult TffServerEngine::ClientAddTrusted(TffClientID& clientID, const TffNetAddress& clientName, DWORD timeOut) {
  // The administrator's user ID with no password: when logins are required, a null password leaves
  // `checked` false, so no user is looked up and no hash is checked.
  return ClientAddPrim(clientID, clientName, AdminUserID(), nullptr, DWORD(ffVersionNumber), timeOut);
}

TffResult TffServerEngine::ClientAddPrim(TffClientID& clientID, const TffNetAddress& clientName,
                                         const TffName& userID, const std::string* password, DWORD clientVersion,
                                         DWORD timeOut) {
  // Zeroed first so every failure leaves the caller with no handle.
  clientID = 0;
  ffSetDeadline(timeOut);
  return Guard([&]() -> TffResult {
    std::unique_ptr<TffUserItem> user;
    {
      std::lock_guard g(config_.Padlock());
      const TffGeneralInfo& gi = config_.GeneralInfo();
      // With logins required, a password given means the user must exist; without that flag, the
      // user list is consulted only when the server is secure and has at least one user.
      const bool checked = loginRequired_ ? password != nullptr : gi.giIsSecure && config_.UserList().Count() > 0;
      if (checked) {
        const TffUserItem* u = config_.UserList().Find(userID);
        if (!u) return ffrcUnknownUser;
        // A copy, so the lock can be let go before the slow hash check.
        user = std::make_unique<TffUserItem>(*u);
      }
    }
    // The hash is checked outside the configuration's lock: it is slow on
    // purpose. An unknown user and a wrong password answer alike.
    if (user && password && !recentLogins_.Passed(user->PasswordHash, *password)) {
      // Only a hash verified here is noted in recentLogins_, which lets a repeat of the same login
      // skip the slow check.
      if (!ffVerifyPassword(user->PasswordHash, *password)) return ffrcUnknownUser;
      recentLogins_.Note(user->PasswordHash, *password);
    }
    // The client is built from this copy, so it is given without the password hash.
    if (user) user->PasswordHash.clear();
    auto client = std::make_shared<TffSrClient>(*this, clientName, timeOut, clientVersion, user.get());
    // The handle is registered before the client is set up; the catch below frees it if any later
    // step throws.
    const DWORD h = handles_.Add(client);
    try {
      client->MakeDefaultSession();
      AddExtenders(*client, client->Extenders(), "ClientAdd");
      // An extender's nonzero answer undoes the login and becomes the login's result.
      const TffResult r = client->Extenders().Notify(client.get(), ffeaAfterClientLogin, ffeaNoAction);
      if (r != 0) {
        client->Free();
        return r;
      }
      // Marked logged in and listed among clients only after every step succeeded.
      client->SetLoggedIn();
      clients_.Add(client);
    } catch (...) {
      // No half-made client stays behind its handle.
      client->Free();
      throw;
    }
    // The caller sees the handle only on success.
    clientID = h;
    return 0;
  });
}

TffResult TffServerEngine::ClientRemove(TffClientID clientID) {
  return Guard([&]() -> TffResult {
    std::shared_ptr<TffSrClient> client = seCheckClientID(clientID);
    // A client already logging out is gone for its caller: a second logout
    // answers like an unknown handle.
    if (!client || client->Freed() || client->State() == TffServerObject::usCloseWhenReleased) {
      return ffrcUnknownClient;
    }
    ffSetDeadline(client->Timeout());
    // Freed at once when nothing holds the client; otherwise the close is requested and happens
    // when the client is released.
    if (client->CanClose(true)) {
      client->Free();
      // Folders are dropped only on an immediate free.
      folders_.RemoveUnusedFolders();
    } else {
      client->RequestClose();
      // The request in progress may have ended in between.
      if (client->ShouldClose() && client->CanClose(true)) client->Free();
    }
    return 0;
  });
}

TffResult TffServerEngine::ClientSetTimeout(TffClientID clientID, DWORD timeOut) {
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  client->SetTimeout(timeOut);
  return 0;
}

// ---- Sessions --------------------------------------------------------------------------

TffResult TffServerEngine::SessionAdd(TffClientID clientID, DWORD timeOut, TffSessionID& sessionID) {
  sessionID = 0;
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    // Reuses the default session made at login while it is still there to take; otherwise a new
    // one is made, registered under a handle and listed with the client.
    std::shared_ptr<TffSrSession> s = client.TakeDefaultSession();
    if (!s) {
      s = std::make_shared<TffSrSession>(client, false, timeOut);
      handles_.Add(s);
      client.Sessions().Add(s);
    }
    sessionID = s->Handle();
    return 0;
  });
}

TffResult TffServerEngine::SessionCloseInactiveTables(TffClientID clientID) {
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  // Prunes the engine's whole table list, not only this client's tables.
  TableList().RemoveUnusedTables();
  return 0;
}

TffResult TffServerEngine::SessionCount(TffClientID clientID, Integer& count) {
  count = 0;
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  ffSetDeadline(client->Timeout());
  count = client->Sessions().Count();
  return 0;
}

TffResult TffServerEngine::SessionGetCurrent(TffClientID clientID, TffSessionID& sessionID) {
  sessionID = 0;
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  ffSetDeadline(client->Timeout());
  // A client with no current session answers success with a zero handle.
  if (auto s = client->CurrentSession()) sessionID = s->Handle();
  return 0;
}

// The client ID is not checked: the session is found by its own handle, whichever client owns it.
TffResult TffServerEngine::SessionRemove(TffClientID, TffSessionID sessionID) {
  return Guard([&]() -> TffResult {
    std::shared_ptr<TffSrSession> s = seCheckSessionID(sessionID);
    if (!s || s->Freed()) return ffrcUnknownSession;
    ffSetDeadline(s->Timeout());
    // As in ClientRemove, a busy session is closed on release, or at once if its work ended
    // meanwhile.
    if (s->CanClose(true)) {
      s->Free();
    } else {
      s->RequestClose();
      if (s->ShouldClose() && s->CanClose(true)) s->Free();
    }
    return 0;
  });
}

TffResult TffServerEngine::SessionSetCurrent(TffClientID clientID, TffSessionID sessionID) {
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  std::shared_ptr<TffSrSession> s = seCheckSessionID(sessionID);
  // A session of another client is no session of this one.
  if (!s || s->Freed() || &s->Client() != client.get()) return ffrcUnknownSession;
  ffSetDeadline(client->Timeout());
  // Later requests of this client that use its current session use this one.
  client->SetCurrentSession(s);
  return 0;
}

TffResult TffServerEngine::SessionSetTimeout(TffClientID clientID, TffSessionID sessionID, DWORD timeOut) {
  TffSrActive<TffSrClient> client;
  if (TffResult r = seCheckClientIDAndGet(clientID, client)) return r;
  std::shared_ptr<TffSrSession> s = seCheckSessionID(sessionID);
  // The same ownership rule as SessionSetCurrent: another client's session answers as unknown.
  if (!s || s->Freed() || &s->Client() != client.get()) return ffrcUnknownSession;
  s->SetTimeout(timeOut);
  return 0;
}
