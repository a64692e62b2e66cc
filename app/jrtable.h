// The data form: owns the database side of the journal (client, in-process
// engine, session, database, the journal table "jrtbl101" and the password
// table "jrtbl102"), creates the two tables on a first start, and serves the
// main window's page and password requests.
//
// Design notes:
//  1. One record per date: a page is appended once (its id read back after
//     the post) and edited by id afterwards.
//  2. The password record is replaced inside one transaction: the table is
//     emptied and the new record appended together or not at all, so no
//     failure leaves the table without a password.
//  3. Page text is sealed with the journal's data key before it reaches the
//     table; it never touches the disk in the clear. The data key is held
//     (in locked memory) from the password check that opened it until the
//     tables close; without it no page is read or saved.
//  4. Pages of older tables (scrambled with the page key setting) are read
//     only while the password check that opened the key is sealing them
//     (app/jrpagecrypt.h, note 5); each is sealed in its own transaction.
//  5. The journals a crash left are recovered by the database's open, not
//     by the engine's start-up check: the open keeps a report of what it set
//     aside or could not bring back (the check only logs it, and the
//     journal keeps no log), and every open's report is gathered for the
//     person (TakeOpenLoss). An open the engine refuses is told in the
//     journal's own words (app/jrstartrefusal.h).
//  6. A table the folder's record says was put back by hand (restored from
//     an older backup or another copy) is asked about before the database
//     opens (its open writes the folder's record and mark): kept, it is
//     accepted into the folder's record as the engine's accept does, and
//     the start goes on; else the start stops with nothing changed.
//  7. Journals that a step of the person's brings back (another account's,
//     in place, or set aside as such by an earlier start and not given up)
//     keep the database closed: the engine would set them aside at its
//     open, and the saves of a page opened after that supersede theirs.
//     The open waits for the person's answer (SavesWaitForAStep), found by
//     the engine's plan of the recovery, which writes nothing. Those the
//     open cannot set aside once he chose to go on (a shared folder with
//     the sticky bit, where only their owner or the folder's may rename
//     them) stay where they are, given up: told at once, and remembered
//     so that no later start asks again while each is the file it was.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/jropenloss.h"
#include "app/jrpagefields.h"
#include "app/jrpagerecord.h"
#include "db/client/ffdb.h"
#include "db/client/ffdbtbl.h"
#include "db/server/ffsreng.h"
#include "db/storage/ffsrfhld.h"
#include "platform/gui/forms.h"

class TfmTables : public TForm, public jr::TJournalData, private jr::TPasswordStore {
 public:
  // Builds the components; nothing is opened yet.
  // `fs` is the file layer the engine works on (null: the platform's); it
  // outlives the form.
  TfmTables(TComponent* owner, std::string programFolder, std::string pageKey, TffFileSystem* fs = nullptr);
  ~TfmTables() override;

  // The start-up road: the session, both tables made on a first start (when
  // neither exists, or a first start was cut short), the table files
  // checked, the tables opened. Raises Exception "Quorvel Table Not Found" or
  // "Password File Not Found" when only one of the two is missing (an
  // existing journal is never replaced); an error of the engine is raised
  // as jr::EStartRefused, in the journal's words.
  void Start();

  bool OpenSession();
  // An open after the tables were open once that the engine refuses for a
  // cause the files do not explain (StartRefusal) is raised as jr::ETold,
  // in the journal's words.
  void SetTablesActive(bool on) override;
  void SetTablesExclusive(bool on);
  void SetPageIndex(const std::string& name);
  bool FindPageByDate(int32_t day, jr::TPageRecord& page, std::string& text) override;
  void SavePage(jr::TPageRecord& page, const std::string& text) override;
  void PackTables() override;
  jr::TPasswordStore& Passwords() override { return *this; }
  std::string TakeOpenLoss() override;
  bool OpenLossStepBringsBack() override { return openLoss_.StepBringsBack(); }
  std::vector<std::string> SetAsideFiles() override;
  std::string SetAsidePages() override;
  std::string FolderWithoutPermissions() override { return folderWithoutModes_; }
  bool SavesWaitForAStep() override { return waitForStep_; }
  void GoOnWithoutWaitingSaves() override;

  // Asks whether to keep a table put back by hand (note 6); true keeps it.
  // The default is a Yes/No box titled jr::kRestoredTableCaption.
  std::function<bool(const std::string& question)> AskKeepRestored;

  TffClient* ffClient;
  TffServerEngine* ffServerEngine;
  TffSession* ffSession;
  TffDatabase* ffDatabase1;
  TffTable* tblPassword_;
  TffTable* tblQuorvel;

 private:
  // Makes the engine's alias name this program folder's data folder, in
  // its configuration tables too, before the engine starts. Raises the
  // engine's error when the configuration cannot be written.
  void PointAliasAtDataFolder();
  // Start() but for the telling of the engine's errors.
  void StartTables();
  // Runs `step` of a start, raising an error of the engine as
  // jr::EStartRefused, in the journal's words.
  void AsAStart(const std::function<void()>& step);
  // Drops a page's record being edited or added.
  void CancelPageEdit();
  std::optional<std::string> Stored() override;
  // The password table's file.
  std::string Where() const override;
  void Replace(const std::string& value) override;
  void Unlock(const jr::TDataKey& key, bool sealOlderPages) override;
  // Seals every page still scrambled, one transaction each.
  void SealOlderPages();
  // Runs `open`, the database's open; a refusal of the folder raises
  // jr::EStartRefused in the journal's words (note 5).
  void Connect(const std::function<void()>& open);
  // Gathers what the database's open did not bring back (note 5), and the
  // tables put back by hand (note 6).
  void NoteRecovery();
  // Note 6: each table put back by hand is kept or the start stops
  // (jr::EStartRefused).
  void KeepOrStopRestored();
  // Before the database's open writes anything: asks about the tables put
  // back by hand (note 6), and finds the saves a step brings back (note 7).
  // False: the open waits for the person's answer.
  bool ReadyToOpen();
  // Asks about `m` (note 6) unless answered; No raises jr::EStartRefused.
  void AskKeepRestoredTable(const TffRecordMisfit& m);
  std::string PagesTableFile() const;
  // Opens `table`; a table whose files do not hold together raises
  // jr::EStartRefused in the journal's words.
  void OpenTable(TffTable& table);
  // Moves to the first record of `day`; false when there is none.
  bool FindRecord(int32_t day);
  // The data key, or Exception when no password has opened it.
  const jr::TDataKey& Key() const;
  // The page's record from `f`: an edit of the current one or a new one.
  void WritePage(const jr::TPageFields& f, bool editing);

  std::string programFolder_;
  std::string pageKey_;
  // The data folder held from the start on: another program's engine on it
  // is named in a plain sentence rather than as a locked file. The engine
  // holds it itself while the database is open.
  std::unique_ptr<TffFolderHold> dataHold_;
  // Set by Unlock, dropped when the tables close (note 3).
  std::optional<jr::TDataKey> key_;
  // Scrambled pages are read while true: from an Unlock that seals them
  // until it has (note 4).
  bool olderPages_ = false;
  // What the opens since the last TakeOpenLoss left out (note 5).
  jr::TOpenLoss openLoss_;
  // Tables of the journal the last open found put back by hand (note 6),
  // and those the person kept since the form was made: an open folder
  // reports them again.
  std::vector<TffRecordMisfit> restored_;
  std::set<std::string> accepted_;
  // Tables the person chose to keep as put back, not yet accepted.
  std::set<std::string> keep_;
  // Note 7: the last open waits for the person's answer (the database is
  // closed); `goOnWithout_`, he chose to go on without those saves, which
  // holds until the form goes. Invariant: never both.
  bool waitForStep_ = false;
  bool goOnWithout_ = false;
  // The tables were open once: a later open is one after a tool (Backup,
  // Restore, Pack), whose fault is told as that, not as a start's.
  bool openedOnce_ = false;
  // Journals given up at this form's opens that could not be set aside
  // (note 7), full paths.
  std::vector<std::string> givenUpInPlace_;
  // The data folder when the last open found its file system keeping no
  // modes (the report's modesNotKept); empty where it keeps them.
  std::string folderWithoutModes_;
};

// The data form, started, as the main window's journal data (the form is
// freed with the returned object); its engine works on `fs` (null: the
// platform's file layer), which outlives it.
std::unique_ptr<jr::TJournalData> OpenTableJournal(const std::string& programFolder,
                                                   const std::string& pageKey, TffFileSystem* fs = nullptr);
