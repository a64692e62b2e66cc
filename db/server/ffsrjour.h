// The start-up check of journals left by a stop during a commit: every
// "*.FF$" file in the folders of the engine's aliases is read, judged, then
// replayed or discarded; the decision callback is asked only what rule 6
// leaves open, and told of files and replays that failed. Each folder is
// taken as a client's open of its alias takes it (the alias's pin checked
// first) and everything in it is reached through the folder taken.
//
// What a journal may do (rules):
//  1. Only a file with the journal signature and whole records (record
//     signature, a block size of 4096 to 65536, a complete image, image kind
//     0 or 1) is acted on; anything else is reported as a file that could not
//     be processed (kind 3) and kept for a person to look at. Bytes after a
//     complete journal's record marked last are left over from a longer
//     journal the reused file held and are not read.
//  2. A journal writes only table files in its own folder: a record naming a
//     file elsewhere makes the whole journal of an older build kind 3,
//     nothing written; one of the folder's chain refuses the folder, as
//     its open does.
//  3. A journal whose state word says incomplete, or whose records do not
//     check out against their checksums (a write cut short by a crash), is
//     never replayed: no table block was written for it. It is deleted.
//  4. A replay that fails part way, or a record of what it wrote that
//     cannot be written, keeps every journal of the folder (kind 2), so the
//     next start can finish it; the application is asked to stop. A journal
//     goes only once the folder's record holds what it wrote.
//  5. Complete journals of one folder are replayed oldest transaction first.
//  7. Journals linked into their folder's chain (ffsrjrnl.h) are replayed
//     in commit order up to the chain's first break; the files that hold
//     journals past it are set aside under a name that says so, and the
//     number of commits not recovered (those of foreign journals among
//     them, rule 9) is told once (kind 4). The journals of older builds
//     and the chain alike are read, planned and carried out as a folder's
//     open does it (ffPlanFolderRecovery, ffCarryOutFolderRecovery); this
//     check adds the question of rule 6 and its log, and leaves a journal
//     of an older build that rules 1 and 2 keep for a person.
//  8. A chain of journals is replayed only into the table files it
//     continues (ffFindTableMisfits): a table restored from an older backup,
//     or one newer than the chain, refuses the folder (kind 3, naming the
//     table, the journal and what a person can do); a chain superseded by
//     later commits is set aside again and its commits told as lost (kind
//     4). Every file the check would write, rename or remove is tried
//     first: a folder refused here keeps every file as it was.
//  9. A journal or mark that another user may have written (the
//     preconditions of a recovery in ffsrjrnl.h: its owner may not write
//     every table the folder's journals write, another user's file with a
//     write bit for group or others, a mark or a file that is no journal
//     with a second hard link in a folder others may write) is never
//     replayed or trusted: it is set aside under its name once nothing
//     refuses the folder, and logged, naming why and the commits it held.
// 10. A journal of a trusted owner that cannot be read refuses the folder,
//     nothing written or set aside; one refusal names every such journal.
//  6. Only a question whose answer changes the tables is asked: a complete
//     journal of a commit that was not fail-safe holds after images alone
//     and is replayed without one, an incomplete journal is removed without
//     one (both are logged). The journals with before images of one folder
//     share a single Commit-or-Rollback answer. Rollback gives the tables
//     exactly as they were before the commits it undoes, or refuses the
//     folder before any write where an ordinary commit was made over them
//     (ffCarryOutFolderRecovery's rules R1-R3).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "db/storage/ffsrjrnl.h"

class TffServerEngine;

enum TffJournalKind : Byte {
  jkComplete = 0,       // "Complete journal file found!"
  jkIncomplete = 1,     // "Incomplete journal file found!"
  jkReplayFailed = 2,   // "Error processing journal file!"
  jkUnprocessable = 3,  // "Error processing file! Skipped the file."
  // Journals past one that is damaged or missing: their commits are not
  // replayed, and the files are set aside.
  jkUnrecovered = 4,
};

// The two texts of each kind, as the dialog and the log show them.
const char* ffJournalCompletenessText(TffJournalKind kind);
const char* ffJournalActionText(TffJournalKind kind);

// The words that tell the commits a recovery of `folder` could not bring
// back (`report`, as ffCarryOutFolderRecovery answered it): how many, the
// files that hold them, the tables those write and the way back. The
// folder's open and the start-up check both tell a loss in these words, so
// that neither tells less than the other. Empty when nothing was lost.
std::string ffUnrecoveredWords(TffFileSystem& fs, const std::string& folder, const TffRecoveryReport& report);

// What the decision callback is shown about one journal.
struct TffJournalCase {
  TffJournalKind kind;
  std::string alias;
  std::string exceptionText;  // kinds 2, 3 and 4
  std::string fileName;       // name without folder
  std::string path;           // the folder
};

// Answers true for Commit (kind 0) or OK; false for Rollback.
using TffJournalDecision = std::function<bool(const TffJournalCase&)>;

class TffBaseRecoveryEngine {
 public:
  virtual ~TffBaseRecoveryEngine() = default;
  // Raises EffException with the engine's code when the check cannot log in
  // or list the aliases.
  virtual void Check(TffServerEngine& engine) = 0;
};

class TffRecoveryEngine : public TffBaseRecoveryEngine {
 public:
  void Check(TffServerEngine& engine) override;
  // The engine's installed dialog when one is set, else the headless answer:
  // commit every complete journal. Every decision is logged.
  virtual bool ShowJournalDialog(TffServerEngine& engine, const TffJournalCase& c);
  // Logs what became of a journal nobody was asked about.
  static void LogJournal(TffServerEngine& engine, const TffJournalCase& c, const std::string& decision);
  // Set when a replay failed (kind 2): the application should stop.
  bool TerminateRequested() const { return terminate_; }

  // The journals of the folder of `alias` at `path` (exposed for tests).
  // The folder is opened as a client's open of the alias opens it and
  // checked against the alias's pin first (TffServerEngine::
  // RecoveryAliasRefusal): a folder refused there, or missing, is not read.
  void CheckFolder(TffServerEngine& engine, const std::string& alias, const std::string& path);

 private:
  // REQUIRES: `folder` served (TffFileSystem::ServeFolder).
  void CheckServedFolder(TffServerEngine& engine, const std::string& alias, const std::string& folder);
  bool terminate_ = false;
};
