// Databases: a client's open connection to one folder of table files,
// reached through an alias or a path. The database holds one use of its
// folder and its current transaction; its cursors are its children.
#pragma once

#include <cassert>
#include <memory>
#include <string>

#include "db/server/ffsrobj.h"
#include "db/storage/ffsrbase.h"

class TffSrSession;

class TffSrDatabase : public TffServerObject {
 public:
  // REQUIRES: the caller has taken a use of `folder` for the database.
  // `padlock`: the session's when null. A database used on a thread of its
  // own (a rebuild job's) takes one of its own, so that its work and its
  // teardown never wait for the client's calls, which may themselves wait
  // for the table the job holds.
  TffSrDatabase(TffSrSession& session, std::string alias, TffSrFolder* folder, TffOpenMode openMode,
                TffShareMode shareMode, DWORD timeout, bool checkSpace,
                std::shared_ptr<TffPadlock> padlock = nullptr);

  const std::string& Alias() const { return alias_; }
  bool CheckSpace() const { return checkSpace_; }
  TffSrFolder* Folder() const { return folder_; }
  TffOpenMode OpenMode() const { return openMode_; }
  TffShareMode ShareMode() const { return shareMode_; }
  TffSrSession& Session() const { return *session_; }
  TffServerObjectList& Cursors() { return cursors_; }
  TffServerObjectList& Statements() { return statements_; }
  TffExtenderList& Extenders() { return extenders_; }
  // The lock manager of the folder and the current transaction, for the
  // table and cursor routines.
  TffTransInfo* TransInfo() { return &transInfo_; }
  TffSrTransaction* Transaction() const { return transInfo_.tirTrans; }
  virtual void SetTransaction(TffSrTransaction* t) {
    transInfo_.tirTrans = t;
    if (t == nullptr) transCorrupt_ = false;
  }
  // Set when the transaction can only be rolled back: a record delete failed
  // inside it (its indexes may be half changed), a commit of one of its
  // levels failed, or a rollback of one of its levels raised. Its next
  // start, write or commit then rolls all of it back and answers 15443, so
  // that no save is acknowledged on top of it. Cleared when it ends.
  bool TransCorrupt() const { return transCorrupt_; }
  void MarkTransCorrupt() {
    assert(Transaction() != nullptr);
    transCorrupt_ = true;
  }
  // The age of this database's transaction that last lost a deadlock, handed
  // to its next transactions until one commits (most likely the same work
  // tried again); 0 for none.
  UInt64 CarriedAge() const { return carriedAge_; }
  void SetCarriedAge(UInt64 age) { carriedAge_ = age; }

  bool CanClose(bool mark) override;
  void MarkClosing() override;
  void RequestClose() override;
  bool ShouldClose() override;

 protected:
  void FreeChildren() noexcept override;
  void ReleaseResources() noexcept override;
  void Unlink() noexcept override;

 private:
  std::string alias_;
  bool checkSpace_;
  TffServerObjectList cursors_;
  TffExtenderList extenders_;
  TffSrFolder* folder_;  // one use held until the database is freed
  TffOpenMode openMode_;
  std::shared_ptr<TffSrSession> session_;
  TffShareMode shareMode_;
  TffServerObjectList statements_;  // stays empty: no SQL engine exists
  // Invariant: transInfo_.tirTrans is the transaction the folder's manager
  // holds for this database's handle, or null when it holds none (checked
  // by the engine as each start, commit and rollback ends).
  TffTransInfo transInfo_;
  bool transCorrupt_ = false;  // only while tirTrans is set
  UInt64 carriedAge_ = 0;
};
