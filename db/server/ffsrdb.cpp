/*
 * Implements the database's lifecycle hooks. Close checks require the database itself, its cursors
 * and its statements to agree. Marking or releasing rolls back any open transaction. Freeing walks
 * each child list from a snapshot, last entry first. Unlinking removes the database from its
 * session's and the engine's lists.
 */
#include "db/server/ffsrdb.h"

#include "db/server/ffsrclnt.h"
#include "db/server/ffsreng.h"

TffSrDatabase::TffSrDatabase(TffSrSession& session, std::string alias, TffSrFolder* folder, TffOpenMode openMode,
                             TffShareMode shareMode, DWORD timeout, bool checkSpace,
                             std::shared_ptr<TffPadlock> padlock)
    : TffServerObject(TffSrKind::Database, session.Engine(), padlock ? std::move(padlock) : session.SharedPadlock(),
                      timeout),
      alias_(std::move(alias)),
      checkSpace_(checkSpace),
      folder_(folder),
      openMode_(openMode),
      session_(std::static_pointer_cast<TffSrSession>(session.shared_from_this())),
      shareMode_(shareMode) {
  // Table and cursor routines lock through this folder's lock manager by way of TransInfo().
  transInfo_.tirLockMgr = folder->LockMgr();
}

bool TffSrDatabase::CanClose(bool mark) {
  if (!OwnCanClose(mark)) return false;
  if (!cursors_.CanCloseByState(mark)) return false;
  return statements_.CanClose(mark);
}

void TffSrDatabase::MarkClosing() {
  TffServerObject::MarkClosing();
  // The open transaction is rolled back before the children are marked closing.
  Engine().seTransactionRollback(*this);
  cursors_.MarkClosing();
  statements_.MarkClosing();
}

void TffSrDatabase::RequestClose() {
  TffServerObject::RequestClose();
  cursors_.RequestClose();
  statements_.RequestClose();
}

bool TffSrDatabase::ShouldClose() {
  if (!TffServerObject::ShouldClose()) return false;
  // With a transaction open, it is rolled back only once both child lists agree to close;
  // otherwise the database stays open and keeps its transaction.
  if (Transaction()) {
    if (statements_.ShouldClose() && cursors_.ShouldClose()) {
      Engine().seTransactionRollback(*this);
      return true;
    }
    return false;
  }
  return cursors_.ShouldClose() && statements_.ShouldClose();
}

void TffSrDatabase::FreeChildren() noexcept {
  for (auto* list : {&cursors_, &statements_}) {
    auto items = list->Snapshot();
    for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)->Free();
  }
}

void TffSrDatabase::ReleaseResources() noexcept {
  Engine().seTransactionRollback(*this);
  // The folder's tables go before the folder can.
  Engine().TableList().RemoveUnusedTables();
  // Gives back the folder use that the constructor's caller took.
  Engine().ReleaseFolder(folder_);
}

void TffSrDatabase::Unlink() noexcept {
  session_->Databases().Remove(this);
  Engine().DatabaseList().Remove(this);
  FreeIfDone(*session_);
}
