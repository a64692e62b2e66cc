// The journal unit, whose contract is ffsrjrnl.h, is written in files of one
// idea each:
//   ffsrjfil.cpp  the journal file: checksums, records built, a file read, walked, parsed
//   ffsrjown.cpp  whose files they are: owners' words, other users' journals, foreign files
//   ffsrjmrk.cpp  the checkpoint marks, the reserve and the chain's start in FFSTRAN.CFG
//   ffsrjchn.cpp  the chain the journals form: replayed, covered by the mark, lost
//   ffsrjhld.cpp  the chain judged by the tables: misfits, held whole, its held head
//   ffsrjrpl.cpp  the replay into the tables, and whether they can be written
//   ffsrjasd.cpp  journals set aside: their names, the set-aside decision
//   ffsrjchk.cpp  the checks that refuse a recovery before it writes, torn tables among them
//   ffsrjsrv.cpp  the folder's survey: its files listed and read, the decision, the mark
//   ffsrjchs.cpp  the chain chosen: the plan read whole and the alternatives to it
//   ffsrjfat.cpp  the tables judged by the plan, each file's fate, the loss and the decision
//   ffsrjcar.cpp  the plan carried out, step by step
//   ffsrjrnl.cpp  the folder's recovery: its entry points, its stages in order
// This header holds what those files share beyond ffsrjrnl.h: helpers,
// types and constants that one of them defines and others use, in the
// namespace ffjrnl, which each file that includes it uses. Private to
// those files.
#pragma once

#include <map>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"

namespace ffjrnl {

// Defined in ffsrjfil.cpp:

bool ValidBlockSize(DWORD n);

// Defined in ffsrjown.cpp:

// Root may write every file anyway; the engine's user wrote its own.
bool TrustedUser(DWORD uid);

// The commits a foreign journal file holds by its record headers (none
// when it was not read), with those that have a chain number added to `ids`.
Integer CountForeignCommits(const TffJournalFile& headers, std::vector<TffLinkedJournalId>& ids);

// Defined in ffsrjchn.cpp:

// The plan of the older chain `chain` put back beside the one replayed,
// alone in `only` (its files; the others hold no journal), followed from
// its oldest journal present. Where it is the chain the folder's `mark`
// closed, the journals that mark covers are held by the tables (rule 19 of
// the commit protocol) and left out, and the chain resumes past them.
TffRecoveryPlan PlanOlderChain(const std::vector<TffJournalFile>& only, DWORD chain,
                               const std::optional<TffCheckpointMark>& mark);

// Defined in ffsrjmrk.cpp:

// The reserve FFSTRAN.CFG holds (rule 27 of the commit protocol); none when
// it holds none (an older build's, one of the round before a rebase,
// missing, another user's), or one an older build left behind the mark it
// wrote since: its journals went on past that reserve.
std::optional<TffReserve> FolderReserve(TffFileSystem& fs, std::string_view folder);

// Defined in ffsrjhld.cpp:

// A file record for the table file `name` of a folder being recovered.
TffFileInfoPtr TableFileInfo(TffFileSystem& fs, const std::string& name);

// Whether the first journal `plan` replays writes a file the chain names
// no state of (rule 32 of the commit protocol): then no judgement of the
// tables takes any of it, and none of its head is held (HeldChainHead
// stops at that journal), so its images are not needed to set it aside.
bool SilentFromItsFirstJournal(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                               const TffRecoveryPlan& plan);

// Rule 30 of the commit protocol: whether the tables hold every record of
// the journals `plan` replays as a replay of them left the tables: each
// block they write carries, on disk, the LSN of their newest image of it,
// and each header, where those images say it, the id the newest stamps.
// Reads only. Any doubt (a file gone or unreadable, a block short, a
// record the tables lack) answers false: a run the tables may lack is never
// taken for held, and is counted lost instead.
bool TablesHoldChain(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan);

// How many of the first journals `plan` replays the tables hold already.
// Builds before this one set aside the file of the last journal an open
// replayed beside the files past the break; put back after a save moved
// the folder's mark on, that journal heads the chain again though the
// tables hold it. A journal is held when every table it writes holds the
// state it or a later journal of the chain wrote (by LSN, and by stamp id
// where the chain says it, as ffFindTableMisfits takes a state the chain
// wrote), or a state past the chain's last (a later save), and one of them
// holds a state of the chain. Reads table headers only.
size_t HeldChainHead(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan);

// Whether the tables of `folder` hold the journals of its chain before
// `e`, by what `e`'s record headers say: each header of a table it
// journals as a change record (made from the image of a journal before
// it, rule 13 of the commit protocol) is on disk at that image's LSN.
// False where none says (its header images whole: the journals before it
// wrote none of its tables). Reads table headers only.
bool TablesHoldWhatItFollows(TffFileSystem& fs, std::string_view folder, const TffJournalEntry& e);

// Defined in ffsrjrpl.cpp:

// The pad an encrypted file was written with: the one under which a block's
// own-number field reads back as its number. Pad 1 when no block tells.
bool UsesPad2(PffFileInfo fi, DWORD blockSize);

// Whether the replay of `plan` keeps a block whose LSN on disk is newer
// than the chain's image of it (rule 5 of the commit protocol). Past a
// checkpoint mark that fits the journals no table block is newer than the
// chain's journals (rule 19d); one that does not fit may be another
// folder's. Tables that hold exactly the state the chain continues, or
// that chain part way, say the same by their headers (rule 34): a newer
// block there is one a save wrote past them before its journal and died,
// and kept, it was served past its header once the replay counted it.
bool ReplayKeepsNewerBlocks(const TffRecoveryPlan& plan);

// Defined in ffsrjasd.cpp:

// Whether the file `m` of a set-aside decision lies under the name it was
// moved to, or under its own again: `name` (the full path of that name) is
// it by size and head (by size alone for one it could not read).
bool MovedAsDecided(TffFileSystem& fs, const std::string& name, const TffSetAsideMove& m);

// Defined in ffsrjchk.cpp:

// Rule R1 of ffsrfrec.h: every journal `plan` leaves out as covered by the
// folder's checkpoint mark is held by each table file it writes, by that
// file's own header. Answers the refusal's text; empty when all are.
// `named`, when given, receives the files whose journals the text names.
std::string CheckCoveredJournalsHeld(TffFileSystem& fs, const std::vector<std::string>& names,
                                     const std::vector<TffJournalFile>& files, const TffCheckpointMark& mark,
                                     const std::string& cfgName, std::set<size_t>* named = nullptr);

// Whether the folder's journals hold commits its tables lack: commits to
// replay, or commits past a break.
bool CommitsWait(const TffRecoveryPlan& plan);

// Whether the recovery would replay, remove or set aside any journal file
// (R3 of ffsrfrec.h): also one whose journals the checkpoint mark covers,
// which only goes. Removed, it can no longer be put back beside the tables
// a refusal names, so every check runs before it goes too.
bool JournalsWait(const TffRecoveryPlan& plan);

// Rule 24 of the commit protocol where journals wait that the recovery
// will not replay (past a break, another user's, set aside again): a
// checkpoint, or a commit that writes its own blocks, that a crash cut
// short may have written their images into a table file before its
// header, which goes last. Such a file holds, among the blocks the header
// the replay leaves it with counts (those a replayed journal added without
// an image among them), one newer than that header, and no replayed
// journal writes that block: served, it is refused at every read
// (ffcErrBlockAfterHeader), and nothing in the folder brings the file to
// one state without the journals `unreplayed` (full paths). Answers the
// refusal's text, naming the file, the block and those journals, and sets
// `file` to the table file; empty when no table file of `folder` holds
// such a block. Reads every block the table files' headers count, a large
// read at a time: only a recovery that leaves journals unreplayed asks. (A
// journal past the break that is missing, the newest among them, may have
// reached any block: no list of the blocks the present ones write bounds
// the read.)
std::string TablesTornPastTheReplay(TffFileSystem& fs, std::string_view folder,
                                    const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan,
                                    const std::vector<std::string>& unreplayed, std::string& file);

// Rule 23 of the commit protocol, judged as the tables will be once `plan`
// is replayed: the data file headers of `reads`, those the replay writes
// taken from the journals' header images. Answers the refusal's text (one
// sentence for each pair of tables that cannot stand together, in the
// words a table's open refuses with) and sets `file` to the first older
// table's data file; empty when every pair stands. A state the folder's
// `record` holds as accepted (ffsrfrec.h, R4) stands, and a pair of which
// a data file is in `named` (refused already by the other checks) is left
// to that refusal: putting that file back may settle the pair. Where the
// newer table of a pair is one the journals do not write and the record
// holds another state of it, that table was put in: the refusal names it
// first (`file` its data file), so that putting back what the folder last
// held is the way it offers before accepting the older one.
std::string TablesOfCommitRefusal(const TffHeaderReads& reads, const std::vector<TffJournalFile>& files,
                                  const TffRecoveryPlan& plan, const std::optional<TffFolderRecord>& record,
                                  const std::set<std::string>& named, std::string& file);

// The recovery of a folder at its open (ffPlanFolderRecovery) goes in
// named stages, each reading and adding to one description of the folder:
//   1. the survey (SurveyFolder): the journal files listed with their
//      sizes, an earlier open's set-aside decision heeded or overruled
//      (rule 31), each file read to its record headers and judged (its
//      own, a second name, another user's, a decided file's second name,
//      passed over), placed in the folder, the numbers taken (rule 27) and
//      the checkpoint mark;
//   2. the chain chosen (ChooseChain): the plan with the images of what
//      it replays read and checked, then the alternatives the tables may
//      hold instead (rules 30, 33, 22);
//   3. the tables judged by the chosen plan (JudgeTables): misfits, the
//      folder's record, the tables' headers against each other (rule 23);
//   4. each journal file's fate (ffJournalFates), from which the loss is
//      counted (CountLoss), the decision built (BuildDecision) and a
//      read-only open refused or the writes tried (CheckBeforeWriting).
// What the survey gathers beyond the fields of TffFolderRecovery it fills
// (names, files, aliases, decidedAliases, foreign, foreignMark, decided,
// overruled, passedOver, report.checkpointed, report.highestNumber). The
// folder's record and its tables' headers are read by stage 3, whose check
// of them rests on the plan (report.record, report.tableHeaders).
struct TffFolderSurvey {
  std::string dir;      // the folder, with a trailing delimiter
  std::string cfgName;  // its FFSTRAN.CFG (full path)
  // The journal files listed (full paths, sorted), with the size of each.
  std::vector<std::string> listed;
  std::map<std::string, UInt64> sizes;
  // Files a heeded decision moves wait under their names: they are moved
  // unread (nothing else may need writing).
  bool decidedMoves = false;
  // The commits the journals of `foreign` held, counted once the mark is
  // read (LostCommits).
  std::vector<TffForeignCommits> foreignCommits;
  // The files of `foreign` that could not be read: their commits are in no
  // count, and the decision says so (TffSetAsideMove::uncounted).
  std::set<std::string> unreadForeign;
  // The tables the journals read write (whose mark a foreign one may be).
  std::set<std::string> journalTables;
  // The reads of `names`, each file still open: what the plan replays has
  // its images read from there, the rest never. Invariant: as many as
  // `names` until the chain is chosen, then none.
  std::vector<TffJournalFileRead> judged;
  // Words that say whose FFSTRAN.CFG is, when another user may have
  // written it (then the last of `foreign`); empty when it is the engine's.
  std::string foreignMark;
  // Where the folder holds no mark it trusts (FFSTRAN.CFG another user's,
  // or gone, set aside by an open a kill cut short): the chained marks of
  // such files, trusted for nothing but where the chain after one started
  // (CountLoss).
  std::vector<TffCheckpointMark> startWords;
};

// A folder's recovery being planned: what the stages share, and the steps
// more than one of them takes.
struct TffFolderWork {
  TffFileSystem& fs;
  std::string_view folder;
  const TffFolderRecoveryOptions& options;
  TffFolderRecovery& r;
  TffFolderSurvey s;

  // Whether the folder is refused (nothing is to be written).
  bool Refused() const { return !r.report.refused.empty(); }
  // The plan of the files as read now (ffPlanRecovery over the folder's
  // mark): a file read whole since may break the chain where its record
  // headers did not.
  TffRecoveryPlan PlanAsRead(bool resume = false) const {
    return ffPlanRecovery(r.files, r.report.checkpointed, resume);
  }
  // A journal file of an older build that cannot be acted on is left where
  // it is (options.passOverOlderUnfit), planned as a file that holds no
  // journal: the plan neither replays nor removes it.
  bool OlderBuilds(size_t i) const;
  void PassOver(size_t i, const std::string& why);
  // Its first journal's records do not hold together: not what a crash
  // leaves of a journal, whose writes are whole up to where they stopped.
  void PassOverTorn(size_t i);
  // Before anything is written: a journal that names a table elsewhere
  // belongs to another folder, or to this one under a name it had before a
  // copy or a move (journals of older builds). Neither is guessed at: false
  // when the folder is refused.
  bool Placed(size_t i);
  void RefuseUnread(size_t i, const Exception& e);
  // The images of file `f`, read from the file judged and checked: false
  // when it cannot be read or names a table elsewhere (refused).
  bool ReadImages(size_t f);
  // Reads whole every file `p` replays, planning again (with `resume`)
  // until every one is: a journal whose records do not check out breaks
  // the chain where the headers did not. False when refused.
  bool ReadReplayed(TffRecoveryPlan& p, bool resume);
  // ffFindTableMisfits; none when a table file it must read cannot be
  // read, which refuses the open before anything is written, as a journal
  // that cannot be read does: judged unread, a chain put back was set
  // aside and its commits told lost on a read error.
  std::optional<std::vector<TffTableMisfit>> FindMisfits(const std::vector<TffJournalFile>& of,
                                                         const TffRecoveryPlan& p, bool& exact, bool& begun);
};

// Stage 1 (ffsrjsrv.cpp), with `heedDecision` (rule 31: a set-aside
// decision found is followed, else overruled). False when refused.
bool SurveyFolder(TffFolderWork& w, bool heedDecision);
// Stage 2 (ffsrjchs.cpp): sets r.plan. False when refused.
bool ChooseChain(TffFolderWork& w);
// Stage 3 (ffsrjfat.cpp): judges the tables by r.plan, which a settled
// misfit changes (ffSettleTableMisfits). False when refused.
bool JudgeTables(TffFolderWork& w);
// Stage 4 (ffsrjfat.cpp), once r.fates is set: the loss, the decision,
// and the checks before the first write.
void CountLoss(TffFolderWork& w);
void BuildDecision(TffFolderWork& w);
void CheckBeforeWriting(TffFolderWork& w);

// A file the carrying out removes before it writes its mark (rule 19h of
// the commit protocol), the open refused when it cannot go: a file of
// journals the folder's mark covers, nothing replayed from it, or a second
// name of one. In the order they go. (ffsrjcar.cpp)
struct TffCoveredFile {
  std::string name;   // full path
  size_t file = 0;    // the index in TffFolderRecovery::names of the file it names
  bool alias = false;  // a second name of that file
};
std::vector<TffCoveredFile> CoveredFirst(const TffFolderRecovery& r);

}  // namespace ffjrnl
