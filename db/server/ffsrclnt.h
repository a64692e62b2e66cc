// Clients and sessions. A client is one logged-in user; it owns the padlock
// that serialises its requests and those of everything it owns. A session
// groups a client's databases. The client keeps its sessions; the first
// session add hands out the default session made with the client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/server/ffsrobj.h"

class TffSrSession;
class TffSrDatabase;
struct TffUserItem;

// Rights bits of a user.
inline constexpr Byte ffurRead = 1;
inline constexpr Byte ffurInsert = 2;
inline constexpr Byte ffurUpdate = 4;
inline constexpr Byte ffurDelete = 8;
inline constexpr Byte ffurAdmin = 16;
inline constexpr Byte ffurAll = 31;

// The requests a user's rights decide. Every engine operation that may
// change a folder's files names one of them; ffRequiredRights is the one
// table that says which rights each needs, so no such request goes
// unchecked and no two operations that change the same thing disagree.
enum class TffSrRequest : Byte {
  OpenDatabase,      // a folder, by its alias
  OpenFolderByPath,  // any folder, by its path
  InsertRecords,     // records, record batches, records copied into a table
  ModifyRecord,
  DeleteRecords,     // records, record batches, a cursor's records, emptying a table
  WriteBLOB,         // creating, writing, truncating, file BLOBs, freeing a written one
  DeleteBLOB,
  SetAutoInc,        // numbers every later insert: others' inserts may clash
  ChangeStructure,   // building, deleting, renaming, packing, reindexing, restructuring, indexes
  ChangeAliases,
  // Opening a folder or a table for exclusive use: it keeps every writer
  // out while it is held.
  KeepWritersOut,
  // A table lock of any mode: while a cursor holds one, every other
  // cursor's write to the table is refused (10245) or waits.
  LockTable,
  // A record read with a lock for writing: another client's change or
  // delete of it waits for the lock, and fails when it does not come.
  LockRecord,
};

// True for the requests that change a folder's files (records, BLOBs, the
// auto-increment value, tables): in a folder the server may only read,
// such a request is answered as read-only whatever the client's rights.
constexpr bool ffChangesFolderFiles(TffSrRequest request) {
  switch (request) {
    case TffSrRequest::InsertRecords:
    case TffSrRequest::ModifyRecord:
    case TffSrRequest::DeleteRecords:
    case TffSrRequest::WriteBLOB:
    case TffSrRequest::DeleteBLOB:
    case TffSrRequest::SetAutoInc:
    case TffSrRequest::ChangeStructure: return true;
    case TffSrRequest::OpenDatabase:
    case TffSrRequest::OpenFolderByPath:
    case TffSrRequest::ChangeAliases:
    case TffSrRequest::KeepWritersOut:
    case TffSrRequest::LockTable:
    case TffSrRequest::LockRecord: return false;
  }
  return true;
}

// The rights of which a client needs at least one for `request`. A BLOB
// is written for a new record or a changed one, so either right will do;
// it is deleted with a changed or deleted record, or when an insert that
// wrote it is cancelled, so any right that writes records will. Keeping the
// writers out, by an exclusive open or by any lock, is for those who may
// write themselves: a reader holding a folder, a table or a record would
// make every writer of it wait or fail.
constexpr Byte ffRequiredRights(TffSrRequest request) {
  constexpr Byte writing = ffurInsert | ffurUpdate | ffurDelete | ffurAdmin;
  switch (request) {
    case TffSrRequest::OpenDatabase: return ffurRead;
    case TffSrRequest::InsertRecords: return ffurInsert;
    case TffSrRequest::ModifyRecord: return ffurUpdate;
    case TffSrRequest::DeleteRecords: return ffurDelete;
    case TffSrRequest::WriteBLOB: return ffurInsert | ffurUpdate;
    case TffSrRequest::DeleteBLOB: return ffurInsert | ffurUpdate | ffurDelete;
    case TffSrRequest::KeepWritersOut:
    case TffSrRequest::LockTable:
    case TffSrRequest::LockRecord: return writing;
    case TffSrRequest::OpenFolderByPath:
    case TffSrRequest::SetAutoInc:
    case TffSrRequest::ChangeStructure:
    case TffSrRequest::ChangeAliases: return ffurAdmin;
  }
  return ffurAdmin;
}

// A user's rights as a person reads them: "administrator", "read only",
// "read and write", "no rights", or the rights one by one.
std::string ffRightsText(Byte rights);
// A table as the words of a refusal name it: table "T0".
std::string ffTableWords(std::string_view table);
// The words of a refusal of `request` for want of a right: that `user`
// (whose rights are `rights`) may not do it, what it is (`what`: "build
// table \"T0\"", or empty for the request's own phrase on `object`, a table
// or alias as "table \"T0\""), and which rights would let it through.
std::string ffNoRightsWords(const std::string& user, Byte rights, TffSrRequest request, const std::string& what,
                            const std::string& object);

class TffSrClient : public TffServerObject {
 public:
  // `user`: the user's entry when the engine checks logins, else null (then
  // the client has every right).
  TffSrClient(TffServerEngine& engine, std::string name, DWORD timeout, DWORD version, const TffUserItem* user);

  const std::string& Name() const { return name_; }
  DWORD Version() const { return version_; }
  const std::string& UserID() const { return userID_; }
  const std::string& FirstName() const { return firstName_; }
  const std::string& LastName() const { return lastName_; }
  Byte Rights() const { return rights_; }
  // True when the client may make `request` (holds one of its rights).
  bool MayDo(TffSrRequest request) const { return (rights_ & ffRequiredRights(request)) != 0; }
  // True when the client logged in with a user's name and password checked
  // (a remote user's log-in), false for the engine's own clients.
  bool LoginChecked() const { return loginChecked_; }
  bool LoggedIn() const { return loggedIn_; }
  void SetLoggedIn() { loggedIn_ = true; }

  TffExtenderList& Extenders() { return extenders_; }
  TffServerObjectList& Sessions() { return sessions_; }
  // Makes the default session; REQUIRES: the client is registered.
  void MakeDefaultSession();
  // Hands out the default session once, then null.
  std::shared_ptr<TffSrSession> TakeDefaultSession();
  // The current session: the default one while none is set.
  std::shared_ptr<TffSrSession> CurrentSession();
  // Null makes the default session current.
  void SetCurrentSession(std::shared_ptr<TffSrSession> s);
  void SessionGone(const TffSrSession* s);

  bool CanClose(bool mark) override;
  void MarkClosing() override;
  void RequestClose() override;
  bool ShouldClose() override;

 protected:
  void FreeChildren() noexcept override;
  void ReleaseResources() noexcept override;
  void Unlink() noexcept override;

 private:
  bool loggedIn_ = false;
  std::string name_;
  TffExtenderList extenders_;
  TffServerObjectList sessions_;
  std::string userID_, lastName_, firstName_;
  Byte rights_ = ffurAll;
  bool loginChecked_ = false;
  // Guards the session pointers below.
  mutable std::mutex sessMutex_;
  std::shared_ptr<TffSrSession> default_;      // the list's default session
  std::shared_ptr<TffSrSession> handOut_;      // until the first session add
  std::weak_ptr<TffSrSession> current_;
  DWORD version_;
};

class TffSrSession : public TffServerObject {
 public:
  TffSrSession(TffSrClient& client, bool isDefault, DWORD timeout);

  TffSrClient& Client() const { return *client_; }
  bool IsDefault() const { return default_; }
  TffServerObjectList& Databases() { return databases_; }

  bool CanClose(bool mark) override;
  void MarkClosing() override;
  void RequestClose() override;
  bool ShouldClose() override;

 protected:
  void FreeChildren() noexcept override;
  void Unlink() noexcept override;

 private:
  // Kept alive by the session; the client drops its sessions when freed.
  std::shared_ptr<TffSrClient> client_;
  TffServerObjectList databases_;
  bool default_;
};
