// Engine operations on aliases and databases.
#include "db/server/ffsreng.h"

#include <algorithm>
#include <iterator>

#include "db/server/ffsrafld.h"
#include "db/server/ffsrjour.h"
#include "db/server/ffsrrbld.h"
#include "platform/rtl/files.h"

namespace {

// Brackets the alias list's write (or read) lock.
struct AliasWrite {
  explicit AliasWrite(TffAliasList& l) : l_(l) { l_.BeginWrite(); }
  ~AliasWrite() { l_.EndWrite(); }
  TffAliasList& l_;
};
struct AliasRead {
  explicit AliasRead(TffAliasList& l) : l_(l) { l_.BeginRead(); }
  ~AliasRead() { l_.EndRead(); }
  TffAliasList& l_;
};

}  // namespace

void TffServerEngine::seCheckTableName(std::string_view name, bool pattern) {
  bool bad = (!pattern && name.empty()) || name.find("..") != std::string_view::npos;
  // A name longer than a table's 31 characters is refused, never cut to
  // another table's; a pattern may add an extension.
  if (name.size() > (pattern ? 35u : 31u)) bad = true;
  // A table's own name is refused here as its open would refuse it, so
  // that the refusal comes with these words.
  if (!pattern && !ffVerifyTableName(name)) bad = true;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || c == '/' || c == '\\' || c == ':' || (!pattern && (c == '*' || c == '?'))) bad = true;
  }
  if (!bad) return;
  seRefuse(ffrcInvalidTableName, seBadTableNameWords(name));
  ffRaiseResult(ffrcInvalidTableName);
}

std::string TffServerEngine::seBadTableNameWords(std::string_view name) {
  return ffQuotedName(std::string(name)) +
         " is not a valid table name: a table's name has 1 to 31 characters, none of them a control character or "
         "one of \" * . / : < > ? \\ |, and no extension.";
}

// ---- Aliases ---------------------------------------------------------------------------

TffResult TffServerEngine::AliasFolderFor(const TffSrClient& client, const std::string& path, std::string& folder,
                                          TFolderId& pin) {
  if (!client.LoginChecked()) {
    folder = path;
    pin = FolderId(path);
    return 0;
  }
  TffAliasFolderCheck c = ffCheckAliasFolder(path, ConfigDir());
  if (c.result != 0) {
    LogString("Alias folder refused: " + c.message);
    // Only an administrator adds or moves an alias: he is told the folder
    // and why, as the log is.
    return seRefuse(c.result, "The folder cannot be an alias's: " + c.message);
  }
  folder = std::move(c.folder);
  pin = c.id;
  return 0;
}

void TffServerEngine::Notice(const std::string& line) {
  LogString(line);
  if (OnNotice) OnNotice(line);
}

TffResult TffServerEngine::AliasPinRefusal(bool loginChecked, bool admin, const std::string& alias,
                                           const std::string& path, const TFolderId& pin, const TFolderId& now,
                                           int error) {
  TffAliasFolderRefusal r;
  if (pin.Valid()) {
    r = ffAliasFolderRefusal(path, pin, now, error);
  } else if (loginChecked) {
    const std::string step = " did not pass the alias checks when the server started; an administrator adds the "
                             "alias again (alias add)";
    r.result = ffrcNoRights;
    r.withPath = "it was kept from before aliases were pinned and " + path + step;
    r.withoutPath = "it was kept from before aliases were pinned and its folder" + step;
  }
  if (r.result == 0) return 0;
  // Every open meets the same refusal until an administrator acts: one
  // line per alias and cause, then counted until the alias is served again.
  LogRepeatedRefusal(alias, r.withPath);
  ffNoteResultText(r.result,
                   "Alias \"" + alias + "\" cannot be opened: " + (admin ? r.withPath : r.withoutPath) + ".");
  return r.result;
}

TffResult TffServerEngine::RecoveryAliasRefusal(const std::string& alias, const std::string& path,
                                                const TFolderHandle& taken) {
  TFolderId pin;
  {
    AliasRead rd(config_.AliasList());
    if (const TffAliasItem* a = config_.AliasList().Find(alias)) pin = a->Pin;
  }
  return AliasPinRefusal(LoginRequired(), true, alias, path, pin, taken.Id(), taken.Error());
}

std::vector<std::string> TffServerEngine::CheckAliasFolders() {
  std::vector<std::string> lines;
  bool pinned = false;
  {
    AliasWrite w(config_.AliasList());
    for (TffAliasItem a : config_.AliasList().Items()) {
      const std::string name = "alias \"" + a.Name + "\": ";
      if (a.Pin.Valid()) {
        const TFolderHandle now(a.Path, false);
        const TffAliasFolderRefusal r = ffAliasFolderRefusal(a.Path, a.Pin, now.Id(), now.Error());
        if (r.result != 0) {
          lines.push_back(name + "refused: " + r.withPath);
          continue;
        }
      } else {
        const TffAliasFolderCheck c = ffCheckAliasFolder(a.Path, ConfigDir());
        if (c.result != 0) {
          lines.push_back(name + "refused until it is added again: " + c.message);
          continue;
        }
        // Trust on first use: the folder the path leads to at this start
        // is the one an older server served under the name.
        a.Pin = c.id;
        config_.AliasList().Delete(a.Name);
        config_.AliasList().Insert(a);
        pinned = true;
        lines.push_back(name + "pinned to the folder " + a.Path + " leads to now (it was kept without a pin)");
      }
      for (const std::string& warning : ffAliasFolderWarnings(a.Path)) lines.push_back(name + "warning: " + warning);
    }
  }
  if (pinned) {
    if (const TffResult r = WriteAliases()) {
      lines.push_back("the aliases' pins could not be saved (error " + std::to_string(r) +
                      "); they are taken again at the next start");
    }
  }
  return lines;
}

TffResult TffServerEngine::DatabaseAddAlias(const TffName& alias, const std::string& path, bool checkSpace,
                                            TffClientID clientID) {
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    seCheckRights(client, TffSrRequest::ChangeAliases);
    // The checks of `alias add`: a name that would forge a line of a list is refused.
    if (ffHasControlChar(alias)) return ffrcInvalidParam;
    if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeAddAlias, ffeaAddAliasFail)) return r;
    std::string folder;
    TFolderId pin;
    if (TffResult r = AliasFolderFor(client, path, folder, pin)) {
      client.Extenders().Notify(&client, ffeaAddAliasFail, ffeaNoAction);
      return r;
    }
    {
      AliasWrite w(config_.AliasList());
      if (config_.AliasList().Exists(alias)) {
        client.Extenders().Notify(&client, ffeaAddAliasFail, ffeaNoAction);
        return ffrcNameNotUnique;
      }
      config_.AddAlias(alias, folder, checkSpace, pin);
    }
    return WriteAliases();
  });
}

TffResult TffServerEngine::DatabaseAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) {
  list.clear();
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeAliasAccess, ffeaNoAction)) return r;
    AliasRead rd(config_.AliasList());
    for (const auto& a : config_.AliasList().Items()) list.push_back({a.Name, a.Path});
    return 0;
  });
}

TffResult TffServerEngine::RecoveryAliasList(std::vector<TffAliasDescriptor>& list, TffClientID clientID) {
  list.clear();
  if (!seCheckClientID(clientID)) return ffrcUnknownClient;
  return Guard([&]() -> TffResult {
    AliasRead rd(config_.AliasList());
    for (const auto& a : config_.AliasList().Items()) {
      // The journals under a path that leads elsewhere than the alias's pin
      // are another folder's: they are left for whoever serves that folder.
      // Where clients log in, the start's alias check pinned every alias it
      // lets be served (CheckAliasFolders, before this check): one still
      // without a pin is refused, and nothing in its folder is read.
      if (!a.Pin.Valid() && LoginRequired()) continue;
      const TFolderId now = a.Pin.Valid() ? FolderId(a.Path) : TFolderId{};
      if (!now.Valid() || now == a.Pin) list.push_back({a.Name, a.Path});
    }
    return 0;
  });
}

TffResult TffServerEngine::DatabaseChgAliasPath(const TffName& alias, const std::string& newPath, bool checkSpace,
                                                TffClientID clientID) {
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    seCheckRights(client, TffSrRequest::ChangeAliases);
    std::string folder;
    TFolderId pin;
    if (TffResult r = AliasFolderFor(client, newPath, folder, pin)) return r;
    {
      AliasWrite w(config_.AliasList());
      const TffAliasItem* a = config_.AliasList().Find(alias);
      if (!a) return ffrcUnknownAlias;
      const TffAliasItem old = *a;
      config_.AliasList().Delete(alias);
      try {
        config_.AddAlias(old.Name, folder, checkSpace, pin);
      } catch (...) {
        config_.AliasList().Insert(old);
        throw;
      }
    }
    return WriteAliases();
  });
}

TffResult TffServerEngine::DatabaseDeleteAlias(const TffName& alias, TffClientID clientID) {
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    seCheckRights(client, TffSrRequest::ChangeAliases);
    if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeDeleteAlias, ffeaDeleteAliasFail)) return r;
    {
      AliasWrite w(config_.AliasList());
      if (!config_.AliasList().Delete(alias)) {
        client.Extenders().Notify(&client, ffeaDeleteAliasFail, ffeaNoAction);
        return ffrcUnknownAlias;
      }
    }
    return WriteAliases();
  });
}

TffResult TffServerEngine::DatabaseGetAliasPath(const TffName& alias, std::string& path, TffClientID clientID) {
  path.clear();
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    AliasRead rd(config_.AliasList());
    if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeAliasAccess, ffeaNoAction)) return r;
    path = config_.AliasList().Path(alias);
    return 0;
  });
}

TffResult TffServerEngine::DatabaseModifyAlias(TffClientID clientID, const TffName& alias, const TffName& newName,
                                               const std::string& newPath, bool checkSpace) {
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    seCheckRights(client, TffSrRequest::ChangeAliases);
    if (ffHasControlChar(newName)) return ffrcInvalidParam;
    // A new folder passes the checks of an alias; a kept one keeps its pin.
    std::string newFolder;
    TFolderId newPin;
    if (!newPath.empty()) {
      if (TffResult r = AliasFolderFor(client, newPath, newFolder, newPin)) return r;
    }
    {
      AliasWrite w(config_.AliasList());
      if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeDeleteAlias, ffeaDeleteAliasFail)) {
        return r;
      }
      const TffAliasItem* a = config_.AliasList().Find(alias);
      if (!a) {
        client.Extenders().Notify(&client, ffeaDeleteAliasFail, ffeaNoAction);
        return ffrcUnknownAlias;
      }
      const TffAliasItem old = *a;
      const std::string name = newName.empty() ? old.Name : newName;
      const std::string path = newPath.empty() ? old.Path : newFolder;
      const TFolderId pin = newPath.empty() ? old.Pin : newPin;
      config_.AliasList().Delete(alias);
      if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeAddAlias, ffeaAddAliasFail)) {
        config_.AliasList().Insert(old);
        return r;
      }
      if (config_.AliasList().Exists(name)) {
        client.Extenders().Notify(&client, ffeaAddAliasFail, ffeaNoAction);
        config_.AliasList().Insert(old);
        return ffrcNameNotUnique;
      }
      try {
        config_.AddAlias(name, path, checkSpace, pin);
      } catch (...) {
        config_.AliasList().Insert(old);
        throw;
      }
    }
    return WriteAliases();
  });
}

// ---- Databases -------------------------------------------------------------------------

TffResult TffServerEngine::DatabaseOpen(TffClientID clientID, const TffName& alias, TffOpenMode openMode,
                                        TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) {
  databaseID = 0;
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    if (TffResult r = client.Extenders().Notify(&client, ffeaBeforeAliasAccess, ffeaNoAction)) return r;
    std::string path;
    bool checkSpace;
    TFolderId pin;
    {
      AliasRead rd(config_.AliasList());
      const TffAliasItem* a = config_.AliasList().Find(alias);
      if (!a) return seRefuse(ffrcUnknownAlias, "There is no alias " + ffQuotedName(alias) + " on this server.");
      path = a->Path;
      checkSpace = a->CheckDisk;
      pin = a->Pin;
    }
    // Before anything in the folder is read: taking it up recovers its
    // journals and clears what rebuilds left, which is for the alias's
    // folder only. For a user who logged in, a link put under the alias's
    // name is not followed (the folder it leads to is never opened), and
    // the folder checked here is the one taken up, whatever is put under
    // the name meanwhile.
    const TFolderHandle folder(path, !client.LoginChecked());
    const bool admin = (client.Rights() & ffurAdmin) != 0;
    if (TffResult r = AliasPinRefusal(client.LoginChecked(), admin, alias, path, pin, folder.Id(), folder.Error()))
      return r;
    const TffResult r = Guard([&] {
      return DatabaseOpenPrim(client, alias, path, openMode, shareMode, timeOut, checkSpace, false, &pin, databaseID,
                              folder.Fd());
    });
    // The server's folders are the administrators' business: a user who may
    // not administer is told the alias he asked for instead.
    if (r != 0 && (client.Rights() & ffurAdmin) == 0) {
      int osError = 0;
      if (std::string words = ffTakeResultText(r, &osError); !words.empty())
        ffNoteResultText(r, ffWithoutFolders(words, path, alias), osError);
    }
    return r;
  });
}

TffResult TffServerEngine::DatabaseOpenNoAlias(TffClientID clientID, const std::string& path, TffOpenMode openMode,
                                               TffShareMode shareMode, DWORD timeOut, TffDatabaseID& databaseID) {
  databaseID = 0;
  if (path.empty()) return ffrcDirNotFound;
  return seClientFrame(clientID, [&](TffSrClient& client) -> TffResult {
    // Any folder of the host but the engine's configuration folder: for
    // administrators only. Others reach the folders of aliases.
    seCheckRights(client, TffSrRequest::OpenFolderByPath);
    return DatabaseOpenPrim(client, "", path, openMode, shareMode, timeOut, true, true, nullptr, databaseID);
  });
}

void TffServerEngine::LogUnrecovered(TffSrFolder& folder, const std::string& alias) {
  const TffSrTransactionMgr* tm = folder.TransactionMgr();
  if (tm == nullptr || !ffHasLossToTell(tm->Recovery())) return;
  const std::string words = ffUnrecoveredWords(*fs_, folder.GetPath(), tm->Recovery());
  LogBlock({ffJournalCompletenessText(jkUnrecovered), ffJournalActionText(jkUnrecovered), "  " + words,
            "  Path: " + folder.GetPath()});
  TellUnrecovered(alias, folder.GetPath(), words);
}

bool TffServerEngine::TellUnrecovered(const std::string& alias, const std::string& path, const std::string& words) {
  if (OnNotice) OnNotice((alias.empty() ? "folder " + path : "alias \"" + alias + "\"") + ": " + words);
  return LoggingEnabled() || bool(OnNotice);
}

void TffServerEngine::LogForeignFiles(TffSrFolder& folder, const std::string& subject) {
  const TffSrTransactionMgr* tm = folder.TransactionMgr();
  if (tm == nullptr) return;
  // For the administrator whatever the event log: he may have files to
  // remove. A file that stays where it is is found by every recovery of
  // the folder, as long as it stays: one line, then counted.
  std::set<std::string> staying;
  std::vector<std::string> lines;
  for (const TffForeignFile& f : tm->Recovery().foreign) {
    if (!f.aside.empty()) {
      lines.push_back(ffForeignFileText(f));
      continue;
    }
    staying.insert(ExtractFileName(f.file));
    for (std::string& line : CountStayingForeign(subject, f)) lines.push_back(std::move(line));
  }
  std::vector<std::string> gone;
  {
    std::lock_guard<std::mutex> g(stayingMutex_);
    std::set<std::string>& before = staying_[subject];
    std::set_difference(before.begin(), before.end(), staying.begin(), staying.end(), std::back_inserter(gone));
    for (const std::string& file : gone) before.erase(file);
    if (before.empty()) staying_.erase(subject);
  }
  if (!gone.empty())
    for (std::string& line : refusals_.ClearFailures(subject, gone)) lines.push_back(std::move(line));
  for (const std::string& line : lines) Notice(line);
}

std::vector<std::string> TffServerEngine::CountStayingForeign(const std::string& subject, const TffForeignFile& f) {
  // By its name in the folder: the start's check and the opens reach the
  // folder by paths that may be written apart.
  const std::string name = ExtractFileName(f.file);
  {
    std::lock_guard<std::mutex> g(stayingMutex_);
    staying_[subject].insert(name);
  }
  return refusals_.NoteFailure(subject, name, ffForeignFileText(f));
}

void TffServerEngine::NoteForeignFileTold(const std::string& alias, const TffForeignFile& f) {
  // Its first line is the check's own account, already told.
  (void)CountStayingForeign(alias, f);
}

void TffServerEngine::LogModesNotKept(TffSrFolder& folder) {
  const TffSrTransactionMgr* tm = folder.TransactionMgr();
  if (tm != nullptr && !tm->Recovery().modesNotKept.empty()) NoteModesNotKept(folder.GetPath(), tm->Recovery().modesNotKept);
}

void TffServerEngine::NoteModesNotKept(const std::string& folder, const std::string& words) {
  {
    std::lock_guard<std::mutex> g(modesToldMutex_);
    if (!modesTold_.insert(ExcludeTrailingPathDelimiter(folder)).second) return;
  }
  Notice(words);
}

void TffServerEngine::LogRepeatedRefusal(const std::string& subject, const std::string& cause) {
  // As the frame logs what it converts: not for a read-only engine.
  for (const std::string& line : refusals_.Note(subject, cause)) LogErrorFmt("%s", {line}, GetIsReadOnly());
}

void TffServerEngine::LogServedAgain(const std::string& subject) {
  for (const std::string& line : refusals_.Clear(subject)) LogErrorFmt("%s", {line}, GetIsReadOnly());
}

void TffServerEngine::LogSavedAgain(const std::string& subject, const std::vector<std::string>& tables) {
  for (const std::string& line : refusals_.ClearFailures(subject, tables)) LogErrorFmt("%s", {line}, GetIsReadOnly());
}

TffResult TffServerEngine::DatabaseOpenPrim(TffSrClient& client, const std::string& alias, const std::string& path,
                                            TffOpenMode openMode, TffShareMode shareMode, DWORD timeOut,
                                            bool checkSpace, bool byPath, const TFolderId* pin,
                                            TffDatabaseID& databaseID, int folderFd) {
  const std::string named = alias.empty() ? "the folder " + path : "alias " + ffQuotedName(alias);
  seCheckRights(client, TffSrRequest::OpenDatabase, named);
  if (shareMode == smExclusive) seCheckRights(client, TffSrRequest::KeepWritersOut, named);
  std::shared_ptr<TffSrSession> session = client.CurrentSession();
  if (!session) return ffrcUnknownSession;
  if (!DirectoryExists(path))
    return seRefuse(ffrcDirNotFound, alias.empty() ? "There is no folder " + path + "."
                                                   : "The folder of alias " + ffQuotedName(alias) + " does not exist.");
  // An alias's folder that a logged-in client's open found missing is
  // answered so, whatever has been put under the name since: taken up
  // without the folder checked against the pin, the folder would be opened
  // by its path, a link there followed, and read before the pin refused it.
  if (pin != nullptr && folderFd < 0 && client.LoginChecked()) return ffrcDirNotFound;
  // The users table there gives rights: a user who could write it, by an
  // alias or by the folder's path, could make himself administrator. The
  // engine reads and writes it only itself.
  if (client.LoginChecked() && IsConfigFolder(path))
    return seRefuse(ffrcNoRights, "No client may open " + named +
                                      ": it is the server's configuration folder, which the server alone reads and "
                                      "writes.");
  TffSrFolder* folder;
  folders_.BeginWrite();
  try {
    folder = folders_.AddFolder(ResolvePathCase(path), GetIsReadOnly(), bufMgr_.get(), folderFd);
    // The first user of the folder: no rebuild of this engine runs in it,
    // and none can start before the folder list is let go, so copies that
    // a stop left behind are no one's.
    if (folder->RefCount() == 1 && !GetIsReadOnly()) {
      ffsrRemoveRebuildLeftovers(*fs_, folder->GetPath());
      LogModesNotKept(*folder);
      LogForeignFiles(*folder, alias.empty() ? path : alias);
      LogUnrecovered(*folder, alias);
    }
  } catch (const std::exception& e) {
    folders_.EndWrite();
    // The conversion notes the refusal's words (which folder or file, and
    // why) for the client: the result code alone says only what kind of
    // fault.
    const TffResult code = ConvertServerException(e, nullptr, true);
    // Recovery refuses every open the same way until a person acts: one
    // line, not one per request.
    if (dynamic_cast<const EffRecoveryRefused*>(&e) == nullptr) throw;
    LogRepeatedRefusal(alias.empty() ? path : alias, ffRefusalWords(e));
    return code;
  } catch (...) {
    folders_.EndWrite();
    throw;
  }
  folders_.EndWrite();
  LogServedAgain(alias.empty() ? path : alias);
  // The folder taken up is the one the alias names, even when another took
  // its place since the check above; and every file of it is opened in that
  // folder from now on (TffFileSystem::ServeFolder).
  if (pin && folder->Id().Valid()) {
    if (TffResult r = AliasPinRefusal(client.LoginChecked(), (client.Rights() & ffurAdmin) != 0, alias, path, *pin,
                                      folder->Id(), 0)) {
      ReleaseFolder(folder);
      return r;
    }
  }
  std::shared_ptr<TffSrDatabase> db;
  try {
    std::lock_guard g(openMutex_);
    std::string name = alias;
    for (const auto& o : databases_.Snapshot()) {
      auto* other = static_cast<TffSrDatabase*>(o.get());
      if (other->Freed() || other->Folder() != folder) continue;
      if ((other->ShareMode() == smExclusive || shareMode == smExclusive) &&
          (&other->Session().Client() != &client || &other->Session() != session.get())) {
        ReleaseFolder(folder);
        return ffrcNeedExclusive;
      }
      if (byPath) {
        name = other->Alias();
        checkSpace = other->CheckSpace();
        byPath = false;
      }
    }
    if (byPath) checkSpace = true;
    db = std::make_shared<TffSrDatabase>(*session, name, folder, openMode, shareMode, timeOut, checkSpace);
    handles_.Add(db);
    session->Databases().Add(db);
    databases_.Add(db);
    AddExtenders(*db, db->Extenders(), "seDatabaseOpenPrim");
  } catch (...) {
    if (db) db->Free();
    else ReleaseFolder(folder);
    throw;
  }
  databaseID = db->Handle();
  return 0;
}

TffResult TffServerEngine::DatabaseClose(TffDatabaseID databaseID) {
  return Guard([&]() -> TffResult {
    std::shared_ptr<TffSrDatabase> db = seCheckDatabaseID(databaseID);
    if (!db || db->Freed() || db->State() == TffServerObject::usCloseWhenReleased) return ffrcUnknownDatabase;
    ffSetDeadline(db->Timeout());
    if (db->CanClose(true)) {
      db->Free();
    } else {
      db->RequestClose();
      if (db->ShouldClose() && db->CanClose(true)) db->Free();
    }
    return 0;
  });
}

TffResult TffServerEngine::DatabaseGetFreeSpace(TffDatabaseID databaseID, Int64& freeSpace) {
  freeSpace = 0;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  return Guard([&]() -> TffResult {
    const Int64 bytes = DiskFree(db->Folder()->GetPath());
    freeSpace = bytes < 0 ? 0 : bytes / 1024;
    return 0;
  });
}

TffResult TffServerEngine::DatabaseRecovery(TffDatabaseID databaseID, TffRecoveryReport& report) {
  report = {};
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  if (const TffSrTransactionMgr* tm = db->Folder()->TransactionMgr()) report = tm->Recovery();
  return 0;
}

TffResult TffServerEngine::DatabaseSetTimeout(TffDatabaseID databaseID, DWORD timeOut) {
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  db->SetTimeout(timeOut);
  return 0;
}

TffResult TffServerEngine::DatabaseTableExists(TffDatabaseID databaseID, const TffName& tableName, bool& exists) {
  exists = false;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return Guard([&]() -> TffResult {
    if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeDBRead, ffeaNoAction)) return r;
    seCheckTableName(tableName, false);
    const std::string file =
        ChangeFileExt(IncludeTrailingPathDelimiter(db->Folder()->GetPath()) + tableName, ".FF2");
    exists = FileExists(file);
    return 0;
  });
}

TffResult TffServerEngine::DatabaseTableList(TffDatabaseID databaseID, const std::string& mask,
                                             std::vector<TffTableDescriptor>& list) {
  list.clear();
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return Guard([&]() -> TffResult {
    if (TffResult r = db->Extenders().Notify(db.get(), ffeaBeforeDBRead, ffeaNoAction)) return r;
    seCheckTableName(mask, true);
    const std::string pattern = mask.empty() ? std::string("*.FF2") : ChangeFileExt(mask, ".FF2");
    TSearchRec sr;
    const std::string dir = IncludeTrailingPathDelimiter(db->Folder()->GetPath());
    if (FindFirst(dir + pattern, faReadOnly | faHidden | faSysFile | faArchive, sr) == 0) {
      do {
        if (sr.Attr & faDirectory) continue;
        TffTableDescriptor d;
        const std::string ext = ExtractFileExt(sr.Name);
        d.tdTableName = sr.Name.substr(0, sr.Name.size() - ext.size());
        d.tdExt = ext.empty() ? ext : ext.substr(1);
        d.tdSize = UInt64(sr.Size);
        d.tdTimeStamp = sr.Time;
        list.push_back(std::move(d));
      } while (FindNext(sr) == 0);
      FindClose(sr);
    }
    return 0;
  });
}

TffResult TffServerEngine::DatabaseTableLockedExclusive(TffDatabaseID databaseID, const TffName& tableName,
                                                        bool& locked) {
  locked = false;
  TffSrActive<TffSrDatabase> db;
  if (TffResult r = seCheckDatabaseIDAndGet(databaseID, db)) return r;
  ffSetDeadline(db->Timeout());
  return Guard([&]() -> TffResult {
    const TffResult ext = db->Extenders().Notify(db.get(), ffeaBeforeDBRead, ffeaNoAction);
    seCheckTableName(tableName, false);
    tables_.BeginRead();
    if (TffSrBaseTable* t = tables_.GetTableFromName(tableName, db->Folder()))
      locked = t->StrongestTableLock() == ffsltExclusive;
    tables_.EndRead();
    return ext;
  });
}

TffResult TffServerEngine::RebuildGetStatus(TffRebuildID rebuildID, TffClientID clientID, bool& isPresent,
                                            TffRebuildStatus& status) {
  isPresent = false;
  if (!seCheckClientID(clientID)) return ffrcUnknownClient;
  return Guard([&]() -> TffResult {
    isPresent = rebuilds_.GetRebuildStatus(rebuildID, status);
    if (!isPresent || status.rsFinished) return 0;
    {
      // A job whose thread ended without finishing its status would be
      // waited for forever: its status ends here, as a failure. (A job's
      // thread finishes its status before it ends.)
      std::lock_guard g(rebuildThreadsMutex_);
      for (const std::unique_ptr<TThread>& t : rebuildThreads_) {
        const auto* job = dynamic_cast<const TffSrRebuildThread*>(t.get());
        if (job && job->StatusID() == DWORD(rebuildID) && !t->Finished()) return 0;
      }
    }
    isPresent = rebuilds_.GetRebuildStatus(rebuildID, status);
    if (!isPresent || status.rsFinished) return 0;
    rebuilds_.UpdateProgress(rebuildID, status.rsRecsRead, status.rsRecsWritten, ffrcRebuildLost);
    rebuilds_.MarkFinished(rebuildID);
    isPresent = rebuilds_.GetRebuildStatus(rebuildID, status);
    return 0;
  });
}

TffResult TffServerEngine::AcceptRestoredTable(const std::string& folder, const std::string& table) {
  if (GetIsReadOnly()) return ffrcReadOnlyDatabase;
  if (!ffVerifyTableName(table)) return ffrcInvalidTableName;
  const std::string path = ResolvePathCase(ExcludeTrailingPathDelimiter(ExpandUNCPath(folder)));
  if (!DirectoryExists(path)) return ffrcDirNotFound;
  return Guard([&]() -> TffResult {
    folders_.BeginWrite();
    struct Release {
      TffSrFolderList& list;
      ~Release() { list.EndWrite(); }
    } release{folders_};
    const Integer i = folders_.IndexOfPath(path);
    if (i >= 0 && folders_.Item(i)->TransactionMgr() != nullptr) {
      folders_.Item(i)->TransactionMgr()->AcceptTable(table);
    } else {
      // Held while the record changes, so no other process's engine takes
      // the folder up in between.
      TffFolderHold hold(path);
      ffAcceptTableState(*fs_, path, table);
    }
    return 0;
  });
}
