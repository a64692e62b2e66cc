// The chain a folder's recovery replays (stage 2, ffsrjint.h): planned from
// the journals' record headers, every file it replays read whole and
// checked, then the alternatives the tables may hold instead, each a stage
// of its own; ChooseChain takes one of them.
#include <algorithm>
#include <cassert>

#include "db/storage/ffsrjint.h"
#include "platform/rtl/files.h"

namespace ffjrnl {

bool TffFolderWork::ReadImages(size_t f) {
  try {
    r.files[f] = ffReadJournalImages(s.judged[f], std::move(r.files[f]));
  } catch (const Exception& e) {
    RefuseUnread(f, e);
    return false;
  }
  PassOverTorn(f);
  return Placed(f);
}

bool TffFolderWork::ReadReplayed(TffRecoveryPlan& p, bool resume) {
  for (bool again = true; again;) {
    again = false;
    std::vector<size_t> wanted;
    for (const auto& [f, j] : p.replay) wanted.push_back(f);
    for (size_t f : wanted) {
      if (!r.files[f].headersOnly) continue;
      if (!ReadImages(f)) return false;
      again = true;
    }
    if (again) p = PlanAsRead(resume);
  }
  return true;
}

std::optional<std::vector<TffTableMisfit>> TffFolderWork::FindMisfits(const std::vector<TffJournalFile>& of,
                                                                       const TffRecoveryPlan& p, bool& exact,
                                                                       bool& begun) {
  try {
    return ffFindTableMisfits(fs, of, p, &exact, &begun);
  } catch (const EffTableUnread& e) {
    r.report.refused = e.Table();
    r.report.error = e.Message() + " Whether the journals of " + std::string(folder) + " are replayed onto it "
                     "rests on its header. Nothing was written, and the journals wait. Let the user who opens the "
                     "folder read it (or mend the disk), and open the folder again.";
    return std::nullopt;
  }
}

namespace {
// The plan from the record headers, with the images of what it replays
// read and checked: a journal whose records do not check out breaks the
// chain where the headers did not, and the plan is made again, until every
// file it replays is read whole. Nothing else is: a file set aside, past a
// break or only removed costs the open its headers. Then the covered
// journals (R1 of ffsrfrec.h): the refusal of a mark ahead of the tables
// (ffCheckFolderRecord) rests on the covered journals it names being
// complete; one read to its headers only is read whole and checked first,
// so that a damaged one is no journal, as it is to the plan, and the plan
// is made again without it. Covered journals the tables hold cost no more
// than their headers. Sets r.plan; false when refused.
bool PlanReadWhole(TffFolderWork& w) {
  TffRecoveryPlan& plan = w.r.plan;
  plan = w.PlanAsRead();
  if (!w.ReadReplayed(plan, false)) return false;
  if (!w.r.report.checkpointed) return true;
  for (;;) {
    std::set<size_t> named;
    if (!plan.markCovers ||
        CheckCoveredJournalsHeld(w.fs, w.r.names, w.r.files, *w.r.report.checkpointed, w.s.cfgName, &named).empty()) {
      return true;
    }
    std::erase_if(named, [&](size_t f) { return !w.r.files[f].headersOnly; });
    if (named.empty()) return true;
    for (size_t f : named) {
      if (!w.ReadImages(f)) return false;
    }
    plan = w.PlanAsRead();
    if (!w.ReadReplayed(plan, false)) return false;
  }
}

// Whether `plan` replays nothing and counts commits past a break, with no
// fitting mark: where the tables may hold a chain the plan does not follow.
bool NothingReplayedPastABreak(const TffRecoveryPlan& plan) {
  return plan.replay.empty() && plan.lostCommits > 0 && !plan.markFits;
}

// Rule 30 of the commit protocol: a chain whose start a recovery removed
// after replaying it, where no mark covers it (a kill among the removals),
// is held by the tables, not lost. Its files are read whole first: a
// damaged journal among them breaks the chain there. Answers the plan of
// the chain held whole (nothing to replay; its files go first, oldest
// first, and the count starts past it), or none (w.Refused() when refused).
std::optional<TffRecoveryPlan> ChainHeldWhole(TffFolderWork& w) {
  TffRecoveryPlan held = w.PlanAsRead(true);
  // A chain silent on a table is held by no judgement (rule 32): one silent
  // from its first journal is not read whole to be told so.
  if (!held.resumed || held.replay.empty() || SilentFromItsFirstJournal(w.fs, w.r.files, held)) return std::nullopt;
  if (!w.ReadReplayed(held, true)) return std::nullopt;
  if (!held.resumed || held.replay.empty() || !TablesHoldChain(w.fs, w.r.files, held)) return std::nullopt;
  held.held = std::move(held.replay);
  held.replay.clear();
  held.chain = 0;
  held.resumed = false;
  return held;
}

// Moves the journals at the head of `plan`'s replay that the tables hold
// (HeldChainHead) to its held ones: neither replayed nor lost, so that the
// rest of the chain is judged by the tables alone (ffFindTableMisfits) and
// a refusal counts only the commits moving its files would lose. Answers
// the number of the chain's first journal when some were held, else 0.
DWORD LeaveOutHeldHead(TffFolderWork& w, TffRecoveryPlan& plan) {
  const size_t held = HeldChainHead(w.fs, w.r.files, plan);
  if (held == 0) return 0;
  const auto [f, j] = plan.replay.front();
  plan.held.assign(plan.replay.begin(), plan.replay.begin() + std::ptrdiff_t(held));
  plan.replay.erase(plan.replay.begin(), plan.replay.begin() + std::ptrdiff_t(held));
  return w.r.files[f].journals[j].number;
}

// Whether `plan` follows a chain from its start that the folder's own mark
// neither fits nor names: one set aside and put back after later saves
// closed a chain of their own (a clean close removed its journals, so
// nothing else is left to follow). The tables may hold its first journals
// from an open that replayed them before it set the file aside (an intact
// copy of a damaged last journal put back), and may have gone on past them
// since. The chain the mark names (its own, or the one it closed) is the
// folder's: its journals are replayed as the mark and record expect.
bool PutBackFromItsStart(const TffFolderWork& w, const TffRecoveryPlan& plan) {
  const std::optional<TffCheckpointMark>& mark = w.r.report.checkpointed;
  return !plan.replay.empty() && !plan.resumed && !plan.legacy && !plan.markFits && mark && mark->chained &&
         plan.chain != 0 && plan.chain != mark->id && plan.chain != mark->prev && w.s.foreignMark.empty();
}

// Rule 33 of the commit protocol with a held head: a chain set aside and
// put back after saves that started chains of their own (the folder's mark
// no longer names it) comes back when every table it writes is still
// exactly as it left them (or as a replay of it a kill cut short left
// them, which this open finishes), whatever those saves wrote to other
// tables. Its header images tell how it left them, so its files are read
// whole first. Journals at its head that the tables hold (an older build
// set their file aside with the chain) are neither replayed nor lost: the
// chain goes on from the first they lack, and is counted so. Answers the
// resumed plan, or, when its files were read whole and it does not fit,
// the plan of the files as now read counted past its held head; none when
// the plan stands (w.Refused() when refused).
std::optional<TffRecoveryPlan> PutBackChainResumed(TffFolderWork& w) {
  TffRecoveryPlan resumed = w.PlanAsRead(true);
  // One silent on a table from its first journal is set aside on its
  // record headers (rule 32): read whole, a journal of any size cost the
  // open the whole of it, only to be set aside again.
  if (!resumed.resumed || resumed.replay.empty() || SilentFromItsFirstJournal(w.fs, w.r.files, resumed)) {
    return std::nullopt;
  }
  if (!w.ReadReplayed(resumed, true)) return std::nullopt;
  const DWORD head = LeaveOutHeldHead(w, resumed);  // the chain's first journal's number, when some are held
  const size_t held = resumed.held.size();
  bool exact = false, begun = false;
  std::optional<std::vector<TffTableMisfit>> misfits;
  if (resumed.resumed && !resumed.replay.empty()) {
    misfits = w.FindMisfits(w.r.files, resumed, exact, begun);
    if (!misfits) return std::nullopt;
  }
  if (misfits && misfits->empty() && (exact || begun)) return resumed;
  // Read whole, a journal the record headers passed may not check out: no
  // commit to bring back, and its own was counted when the open that set
  // it aside did (or the tables hold it, from an intact copy replayed
  // since). The plan counts it as the files now read, past the journals
  // the tables hold.
  TffRecoveryPlan plan = w.PlanAsRead();
  const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
  if (held > 0 && plan.lostFrom == head && range >= Integer(held)) {
    plan.lostCommits -= Integer(held);
    plan.lostFrom += DWORD(held);
  }
  return plan;
}

using Ref = std::pair<size_t, size_t>;

// A complete journal of an older chain `plan` counts lost.
bool OlderEntry(const TffRecoveryPlan& plan, const TffJournalEntry& e) {
  return e.complete && e.linkValid && e.chained && !e.records.empty() &&
         std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number) != plan.lostOlder.end();
}

// The tables the journals `refs` write forward.
std::set<std::string> TablesOf(const std::vector<TffJournalFile>& files, const std::vector<Ref>& refs) {
  std::set<std::string> tables;
  for (const auto& [f, j] : refs) {
    for (const TffJournalRecord& rec : files[f].journals[j].records) {
      if (!rec.before) tables.insert(ChangeFileExt(rec.file, ".FF2"));
    }
  }
  return tables;
}

// The files of the older chain `chain` alone (each file holds one chain: a
// reused file starts a chain afresh); the others hold no journal here, so
// that a plan's indexes are those of `files`.
std::vector<TffJournalFile> ChainFiles(const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan,
                                       DWORD chain) {
  std::vector<TffJournalFile> only(files.size());
  for (size_t f = 0; f < files.size(); ++f) {
    const std::vector<TffJournalEntry>& js = files[f].journals;
    const bool ofChain =
        std::find(plan.keepAside.begin(), plan.keepAside.end(), f) != plan.keepAside.end() &&
        std::any_of(js.begin(), js.end(),
                    [&](const TffJournalEntry& e) { return OlderEntry(plan, e) && e.chain == chain; }) &&
        std::all_of(js.begin(), js.end(),
                    [&](const TffJournalEntry& e) { return !e.linkValid || (e.chained && e.chain == chain); });
    if (ofChain) only[f] = files[f];
  }
  return only;
}

// How many journals at the head of `replay` run up to the last one that
// writes a table of `taken` (0: none writes one).
size_t UpToTheLastWriting(const std::vector<TffJournalFile>& files, const std::vector<Ref>& replay,
                          const std::set<std::string>& taken) {
  size_t n = 0;
  for (size_t i = 0; i < replay.size(); ++i) {
    const std::set<std::string> tables = TablesOf(files, {replay[i]});
    if (std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return taken.count(t) != 0; })) {
      n = i + 1;
    }
  }
  return n;
}

// Whether the older chain `chain` of `plan` comes back beside the chain it
// replays, writing no table of `taken`: planned alone from its oldest
// journal present, its files read whole, the journals at its head that the
// tables hold already left out (rule 30: an open replayed them before it
// set their file aside, and later saves may have written their tables
// since), every table the rest writes holding exactly the state it
// continues, with every block it added (rule 22), or as a replay of it a
// kill cut short left it (rule 33: set aside now, those tables would be
// served torn, blocks of its past their headers). Adds it to `plan` and
// its tables to `taken` when it does. False when refused.
bool TakeOlderChain(TffFolderWork& w, TffRecoveryPlan& plan, DWORD chain, std::set<std::string>& taken) {
  std::vector<TffJournalFile>& files = w.r.files;
  std::vector<TffJournalFile> only = ChainFiles(files, plan, chain);
  TffRecoveryPlan alone = PlanOlderChain(only, chain, w.r.report.checkpointed);
  if (alone.replay.empty() || alone.lostCommits != 0) return true;
  // Only a head the tables hold may write a table a newer chain writes: a
  // chain whose last journal writes one stays aside unread.
  const size_t mustBeHeld = UpToTheLastWriting(files, alone.replay, taken);
  if (mustBeHeld == alone.replay.size()) return true;
  for (const auto& [f, j] : alone.replay) {
    if (files[f].headersOnly && !w.ReadImages(f)) return false;
  }
  only = ChainFiles(files, plan, chain);
  TffRecoveryPlan whole = PlanOlderChain(only, chain, w.r.report.checkpointed);
  if (whole.replay != alone.replay || whole.lostCommits != 0) return true;
  LeaveOutHeldHead(w, whole);
  if (whole.held.size() < mustBeHeld) return true;
  const std::set<std::string> tables = TablesOf(files, whole.replay);
  if (!whole.replay.empty()) {
    bool exact = false, begun = false;
    const std::optional<std::vector<TffTableMisfit>> misfits = w.FindMisfits(only, whole, exact, begun);
    if (!misfits) return false;
    if (!misfits->empty() || !(exact || begun)) return true;
  }
  taken.insert(tables.begin(), tables.end());
  // Replayed before the newer chain, whose mark the recovery writes; its
  // files go with the chain's, its held head first.
  plan.held.insert(plan.held.begin(), whole.held.begin(), whole.held.end());
  plan.replay.insert(plan.replay.begin(), whole.replay.begin(), whole.replay.end());
  for (size_t f = 0; f < only.size(); ++f) {
    if (only[f].kind == TffJournalFile::NotAJournal) continue;
    std::erase(plan.keepAside, f);
    plan.remove.push_back(f);
    for (const TffJournalEntry& e : only[f].journals) {
      if (!OlderEntry(plan, e)) continue;
      plan.lostOlder.erase(std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number));
      --plan.lostCommits;
    }
  }
  return true;
}

// An older chain put back beside the one replayed (set aside or moved out
// while the folder's saves started a chain of their own): its commits come
// back when every table it writes holds exactly the state it continues,
// with every block it added (rule 22 of the commit protocol), and no newer
// chain writes one of them. Saves to other tables cost it nothing; a save
// to one of its tables continued the same state without it, and the chain
// stays aside. Answers r.plan with each older chain that comes back added;
// none when refused.
std::optional<TffRecoveryPlan> OlderChainsBeside(TffFolderWork& w) {
  std::vector<TffJournalFile>& files = w.r.files;
  TffRecoveryPlan plan = w.r.plan;
  // Their files are read whole first, and the plan made again: read to
  // their record headers, a damaged journal among them passed for a commit
  // this open cannot bring back and was counted, though nothing can be
  // brought back from it and its commit was counted when it was set aside
  // (or is in the tables already, from an intact copy put back and replayed
  // since). Counted once, as the open that set it aside did.
  bool reread = false;
  for (size_t f : plan.keepAside) {
    const std::vector<TffJournalEntry>& js = files[f].journals;
    if (!files[f].headersOnly ||
        std::none_of(js.begin(), js.end(), [&](const TffJournalEntry& e) { return OlderEntry(plan, e); })) {
      continue;
    }
    if (!w.ReadImages(f)) return std::nullopt;
    reread = true;
  }
  if (reread) plan = w.PlanAsRead(plan.resumed);
  std::set<DWORD> olderChains;
  for (size_t f : plan.keepAside) {
    for (const TffJournalEntry& e : files[f].journals) {
      if (OlderEntry(plan, e)) olderChains.insert(e.chain);
    }
  }
  std::set<std::string> taken = TablesOf(files, plan.replay);
  for (const DWORD chain : olderChains) {
    if (!TakeOlderChain(w, plan, chain, taken)) return std::nullopt;
  }
  return plan;
}
}  // namespace

bool ChooseChain(TffFolderWork& w) {
  TffRecoveryPlan& plan = w.r.plan;
  // The chain the journals form from the folder's mark, every file it
  // replays read whole and checked.
  if (!PlanReadWhole(w)) return false;
  if (NothingReplayedPastABreak(plan)) {
    // Rule 30: a chain the tables hold whole has nothing to bring back, and
    // its files go rather than being set aside again below.
    if (std::optional<TffRecoveryPlan> held = ChainHeldWhole(w)) {
      plan = std::move(*held);
      return true;
    }
    if (w.Refused()) return false;
    // Read whole, a journal the record headers passed may not check out:
    // the plan counts the files as now read.
    plan = w.PlanAsRead();
  }
  if (NothingReplayedPastABreak(plan) && w.s.foreignMark.empty()) {
    // Rule 33, with the head the tables hold (rule 30): a put-back chain
    // resumed where its tables stand.
    if (std::optional<TffRecoveryPlan> resumed = PutBackChainResumed(w)) plan = std::move(*resumed);
    if (w.Refused()) return false;
  }
  if (PutBackFromItsStart(w, plan)) {
    // Rule 30 with rule 33: the head of a put-back chain the tables hold,
    // as where it is resumed.
    LeaveOutHeldHead(w, plan);
  }
  if (!plan.replay.empty() && !plan.lostOlder.empty() && !plan.legacy && w.s.foreignMark.empty()) {
    // Rule 22 (and 33): an older chain put back beside the one replayed,
    // planned alone and replayed first when its tables hold the state it
    // continues.
    std::optional<TffRecoveryPlan> beside = OlderChainsBeside(w);
    if (!beside) return false;
    plan = std::move(*beside);
  }
  return true;
}

}  // namespace ffjrnl
