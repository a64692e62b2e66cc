/*
 * Builds the words of a rights refusal, and implements clients and sessions as server objects. A
 * client holds the user's identity and rights, its sessions list, and three session pointers
 * guarded by sessMutex_: the default session, the one still to be handed out, and the current one.
 * A session holds its databases and keeps its client alive. Each close query combines the object's
 * own answer with its child list's, and freeing frees the children newest first. A session's
 * Unlink tells its client it is gone and lets the client be freed.
 */
#include "db/server/ffsrclnt.h"

#include <utility>
#include <vector>

#include "db/base/fflllog.h"
#include "db/server/ffsrcfg.h"
#include "db/server/ffsreng.h"

namespace {

// The rights of `rights` by their words, joined as a person lists them
// ("insert, update or delete"); `last` joins the last two.
std::string RightsList(Byte rights, const char* last) {
  // The words always come in the order read, insert, update, delete, administer.
  std::vector<const char*> words;
  for (const auto& [bit, word] : {std::pair<Byte, const char*>{ffurRead, "read"}, {ffurInsert, "insert"},
                                  {ffurUpdate, "update"}, {ffurDelete, "delete"}, {ffurAdmin, "administer"}}) {
    if ((rights & bit) != 0) words.push_back(word);
  }
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) {
    // `last` goes before the final word only. Rights 14 with " or " give "insert, update or
    // delete".
    if (i > 0) text += i + 1 == words.size() ? last : ", ";
    text += words[i];
  }
  return text;
}

// What a client asked for, as the words "may not ..." go on.
std::string RequestPhrase(TffSrRequest request, const std::string& object) {
  switch (request) {
    case TffSrRequest::OpenDatabase: return "open " + object;
    case TffSrRequest::OpenFolderByPath: return "open a folder by its path";
    case TffSrRequest::InsertRecords: return "add records to " + object;
    case TffSrRequest::ModifyRecord: return "change records of " + object;
    case TffSrRequest::DeleteRecords: return "delete records of " + object;
    case TffSrRequest::WriteBLOB: return "write BLOBs of " + object;
    case TffSrRequest::DeleteBLOB: return "delete BLOBs of " + object;
    case TffSrRequest::SetAutoInc: return "set the auto-increment value of " + object;
    case TffSrRequest::ChangeStructure: return "change the structure of " + object;
    case TffSrRequest::ChangeAliases: return "add, change or remove aliases";
    case TffSrRequest::KeepWritersOut: return "open " + object + " for exclusive use";
    case TffSrRequest::LockTable: return "lock " + object;
    case TffSrRequest::LockRecord: return "lock records of " + object + " for writing";
  }
  // Any request value the switch does not name gets this phrase.
  return "do that";
}

}  // namespace

std::string ffRightsText(Byte rights) {
  // Exact combinations are matched first. Anything else is listed, so rights 3 read "read,
  // insert".
  if (rights == ffurAll) return "administrator";
  if (rights == ffurRead) return "read only";
  if (rights == Byte(ffurRead | ffurInsert | ffurUpdate | ffurDelete)) return "read and write";
  if (rights == 0) return "no rights";
  return RightsList(rights, ", ");
}

std::string ffTableWords(std::string_view table) { return "table " + ffQuotedName(std::string(table)); }

std::string ffNoRightsWords(const std::string& user, Byte rights, TffSrRequest request, const std::string& what,
                            const std::string& object) {
  // For InsertRecords with an empty `what`, the sentence ends "may not add records to <object>:
  // that needs the right to insert."
  return "User " + ffQuotedName(user) + " (" + ffRightsText(rights) + ") may not " +
         (what.empty() ? RequestPhrase(request, object) : what) + ": that needs the right to " +
         RightsList(ffRequiredRights(request), " or ") + ".";
}

TffSrClient::TffSrClient(TffServerEngine& engine, std::string name, DWORD timeout, DWORD version,
                         const TffUserItem* user)
    : TffServerObject(TffSrKind::Client, engine, std::make_shared<TffPadlock>(), timeout),
      name_(std::move(name)),
      version_(version) {
  if (user) {
    // Each name is cut to 31 characters. Without a user entry the rights stay ffurAll and the
    // login counts as unchecked.
    userID_ = user->UserID.substr(0, 31);
    lastName_ = user->LastName.substr(0, 31);
    firstName_ = user->FirstName.substr(0, 31);
    rights_ = user->Rights;
    loginChecked_ = true;
  }
}

void TffSrClient::MakeDefaultSession() {
  // The session is registered with the engine and added to the client's list before any of the
  // three pointers points at it.
  auto s = std::make_shared<TffSrSession>(*this, true, Timeout());
  Engine().Handles().Add(s);
  sessions_.Add(s);
  std::lock_guard g(sessMutex_);
  default_ = s;
  handOut_ = s;
  current_ = s;
}

std::shared_ptr<TffSrSession> TffSrClient::TakeDefaultSession() {
  std::lock_guard g(sessMutex_);
  // The move leaves handOut_ null, so every later call gets null.
  return std::move(handOut_);
}

std::shared_ptr<TffSrSession> TffSrClient::CurrentSession() {
  std::lock_guard g(sessMutex_);
  auto s = current_.lock();
  // A current session that has expired or been freed falls back to the default one. The result is
  // null when the default is also gone or freed.
  if (!s || s->Freed()) s = default_ && !default_->Freed() ? default_ : nullptr;
  return s;
}

void TffSrClient::SetCurrentSession(std::shared_ptr<TffSrSession> s) {
  std::lock_guard g(sessMutex_);
  current_ = s ? s : default_;
}

void TffSrClient::SessionGone(const TffSrSession* s) {
  std::lock_guard g(sessMutex_);
  // The client's strong references to a departing session are dropped, so the client does not keep
  // it alive.
  if (default_.get() == s) default_.reset();
  if (handOut_.get() == s) handOut_.reset();
}

bool TffSrClient::CanClose(bool mark) {
  // Both checks always run, because `mark` may mark the object as well as query it; the own check
  // is taken first so the && cannot skip it.
  const bool own = OwnCanClose(mark);
  return sessions_.CanClose(mark) && own;
}

void TffSrClient::MarkClosing() {
  TffServerObject::MarkClosing();
  sessions_.MarkClosing();
}

void TffSrClient::RequestClose() {
  TffServerObject::RequestClose();
  sessions_.RequestClose();
}

// The sessions are asked only when the client itself should close.
bool TffSrClient::ShouldClose() { return TffServerObject::ShouldClose() && sessions_.ShouldClose(); }

void TffSrClient::FreeChildren() noexcept {
  // Watchers hear of the logout while the client still has its sessions.
  if (loggedIn_) {
    try {
      extenders_.Notify(this, ffeaBeforeClientLogout, ffeaNoAction);
    } catch (...) {
      // A watcher's failure does not keep a client from going.
    }
  }
  auto items = sessions_.Snapshot();
  // Sessions are freed newest first.
  for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->Free();
}

void TffSrClient::ReleaseResources() noexcept {
  // Rebuilds owned by this client's handle are removed. Then the default and hand-out pointers are
  // dropped, which breaks the loop with the sessions' own shared pointers to the client.
  Engine().RemoveOwnerRebuilds(Handle());
  std::lock_guard g(sessMutex_);
  default_.reset();
  handOut_.reset();
}

void TffSrClient::Unlink() noexcept { Engine().ClientGone(this); }

// ---- Session -------------------------------------------------------------------------

TffSrSession::TffSrSession(TffSrClient& client, bool isDefault, DWORD timeout)
    : TffServerObject(TffSrKind::Session, client.Engine(), client.SharedPadlock(), timeout),
      client_(std::static_pointer_cast<TffSrClient>(client.shared_from_this())),
      default_(isDefault) {}

// As for the client: both checks run, and the own one comes first.
bool TffSrSession::CanClose(bool mark) {
  const bool own = OwnCanClose(mark);
  return databases_.CanClose(mark) && own;
}

void TffSrSession::MarkClosing() {
  TffServerObject::MarkClosing();
  databases_.MarkClosing();
}

void TffSrSession::RequestClose() {
  TffServerObject::RequestClose();
  databases_.RequestClose();
}

bool TffSrSession::ShouldClose() { return TffServerObject::ShouldClose() && databases_.ShouldClose(); }

// Databases are freed newest first.
void TffSrSession::FreeChildren() noexcept {
  auto items = databases_.Snapshot();
  for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->Free();
}

void TffSrSession::Unlink() noexcept {
  // The client's pointers go first, then the list entry, and only then is the client given its
  // chance to be freed.
  client_->SessionGone(this);
  client_->Sessions().Remove(this);
  FreeIfDone(*client_);
}
