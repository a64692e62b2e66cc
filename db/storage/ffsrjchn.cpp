// The chain the journals of a folder form (ffsrjrnl.h): which journals a
// recovery replays, which it leaves out as marked done and which are lost.
#include "db/storage/ffsrjrnl.h"

#include <algorithm>

#include "db/storage/ffsrjint.h"

TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files, std::optional<DWORD> checkpointed) {
  if (!checkpointed) return ffPlanRecovery(files, std::optional<TffCheckpointMark>());
  return ffPlanRecovery(files, TffCheckpointMark{*checkpointed, false, 0, 0});
}

namespace {
// Whether `mark` can be this folder's latest: every linked journal present
// is one it covers (it carries the id of the mark before it, numbered at or
// below it) or one of the chain after it (its own id, numbered above it).
// The older mark knows journals without chain ids only.
// `olderChains`: journals of chains it never knew that are older than it
// (numbered at or below it: a chain set aside or moved out before it was
// written, put back since) are let be. The journals of its own chain it
// covers are in the tables all the same (rule 19 of the commit protocol:
// it was written after the tables' flush), so that a session killed after
// its checkpoint's mark, before every file of the journals it covers went,
// leaves them neither to replay nor to count beside a chain put back.
bool MarkFits(const std::vector<TffJournalFile>& files, const TffCheckpointMark& mark, bool olderChains = false) {
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (!e.linkValid) continue;
      if (!mark.chained) {
        if (e.chained) return false;
        continue;
      }
      if (!e.chained) return false;
      if (e.chain == mark.id && Integer(e.number - mark.number) > 0) continue;
      // The chain the mark closed, whatever the number: at or below it, a
      // journal the tables hold; past it, one the recovery that wrote the
      // mark set aside (or did not find), put back since. No checkpoint
      // closes a chain that goes on past its mark.
      if (mark.prev != 0 && e.chain == mark.prev) continue;
      if (olderChains && e.chain != mark.id && Integer(e.number - mark.number) <= 0) continue;
      return false;
    }
  }
  return true;
}
}  // namespace

namespace {
using Ref = std::pair<size_t, size_t>;

// A chain being planned (ffPlanRecovery), in its parts: the journals the
// mark leaves out, the chain's start, the chain followed from it, its
// break counted, older chains, and each file kept aside or removed.
struct TffChainPlanner {
  TffChainPlanner(const std::vector<TffJournalFile>& of, const std::optional<TffCheckpointMark>& m)
      : files(of), mark(m) {}

  const std::vector<TffJournalFile>& files;
  const std::optional<TffCheckpointMark>& mark;
  TffRecoveryPlan plan;
  std::vector<Ref> all;  // the journals the mark does not cover, by file then journal
  bool legacy = false;   // a journal of older builds among them
  // The state word of the complete journal the mark's number names, when
  // its file is still here: the chain resumed past the mark goes on from it.
  std::optional<DWORD> markedSeed;
  bool any = false;  // a start was found
  DWORD start = 0;   // the number the chain starts at
  // The journal the chain goes on from (its state word; none: whatever it is).
  std::optional<DWORD> from = DWORD(0);
  // Without its start, where the chain after a fitting mark began.
  std::optional<DWORD> headFrom;
  DWORD next = 0;  // the first number past the chain followed: its break
  // The chain of the start's own journal, when chained.
  std::optional<DWORD> startChain;

  const TffJournalEntry& Entry(Ref r) const { return files[r.first].journals[r.second]; }

  // Marked done by a checkpoint whose mark of done a crash took back: the
  // tables hold it, and it neither starts nor breaks the chain.
  bool Covered(const TffJournalEntry& e) const {
    return plan.markCovers && e.linkValid && mark->Covers(e.number, e.chained, e.chain);
  }

  void TakeEntries() {
    for (size_t f = 0; f < files.size(); ++f) {
      for (size_t j = 0; j < files[f].journals.size(); ++j) {
        const TffJournalEntry& e = files[f].journals[j];
        if (Covered(e)) {
          if (mark->chained && e.chained && e.complete && e.number == mark->number) markedSeed = e.seed;
          continue;
        }
        all.emplace_back(f, j);
        if (e.complete && e.number == 0 && !e.records.empty()) legacy = true;
      }
    }
  }

  void RemoveAllJournalFiles() {
    for (size_t f = 0; f < files.size(); ++f) {
      if (files[f].kind != TffJournalFile::NotAJournal) plan.remove.push_back(f);
    }
  }

  // Journals from before links: every complete one, up to the first
  // damaged one of its file, oldest transaction first (as serial numbers,
  // so that LSNs that wrapped compare right).
  void PlanLegacy() {
    for (size_t f = 0; f < files.size(); ++f) {
      for (size_t j = 0; j < files[f].journals.size() && files[f].journals[j].complete; ++j) {
        if (!files[f].journals[j].records.empty()) plan.replay.emplace_back(f, j);
      }
    }
    std::stable_sort(plan.replay.begin(), plan.replay.end(),
                     [&](Ref a, Ref b) { return Integer(Entry(a).LSN() - Entry(b).LSN()) < 0; });
    plan.legacy = true;
    RemoveAllJournalFiles();
  }

  // The chain's newest start; without one readable, its oldest journal
  // known, which then does not follow what it names. False when there is
  // no journal to start from.
  bool FindStart(bool resume) {
    for (Ref r : all) {
      const TffJournalEntry& e = Entry(r);
      if (!e.linkValid || e.before != 0) continue;
      start = any ? std::max(start, e.number) : e.number;
      any = true;
    }
    // The journal the chain goes on from: none at its start; after the
    // journals a fitting mark covers, the last of them (by its state word
    // when its file is still there, else any: ffFindTableMisfits then asks
    // the tables whether they hold the state it continues).
    if (!any && plan.markFits && mark->chained) {
      const bool resumed = std::any_of(all.begin(), all.end(), [&](Ref r) {
        const TffJournalEntry& e = Entry(r);
        return e.linkValid && e.chained && e.chain == mark->prev && Integer(e.number - mark->number) > 0;
      });
      if (resumed) {
        start = mark->number + 1;
        any = true;
        from = markedSeed;
      }
    }
    if (any) return true;
    // Without its start, the chain after a fitting mark began where the
    // mark says: the commits of a first file moved out are counted from
    // there, though nothing of them can be replayed.
    for (Ref r : all) {
      const TffJournalEntry& e = Entry(r);
      if (!e.linkValid) continue;
      start = any ? std::min(start, e.number) : e.number;
      any = true;
    }
    auto afterMark = [&](Ref r) {
      const TffJournalEntry& e = Entry(r);
      return e.linkValid && e.number == start && e.chained && e.chain == mark->id;
    };
    if (any && plan.markFits && mark->chained && mark->first != 0 && Integer(start - mark->first) > 0 &&
        std::any_of(all.begin(), all.end(), afterMark)) {
      headFrom = mark->first;
    }
    if (any && resume && !plan.markFits) {
      // Whatever journal the oldest one present follows: the tables it
      // writes are judged instead (ffFindTableMisfits).
      from.reset();
      plan.resumed = true;
    }
    return any;
  }

  // The chain followed from its start, each complete journal the one that
  // follows the last, up to its first break (`next`).
  void FollowChain() {
    next = start;
    for (std::optional<DWORD> before = from;; ++next) {
      const auto it = std::find_if(all.begin(), all.end(), [&](Ref r) {
        const TffJournalEntry& e = Entry(r);
        return e.complete && e.number == next && (!before || e.before == *before);
      });
      if (it == all.end()) break;
      plan.replay.push_back(*it);
      before = Entry(*it).seed;
    }
    if (!plan.replay.empty() && Entry(plan.replay.front()).chained) plan.chain = Entry(plan.replay.front()).chain;
  }

  // The break is at `next`: commits past it whose journals are complete are
  // lost, with those whose numbers no file holds before the newest of them.
  // A damaged journal with none complete after it is taken as the commit a
  // crash cut short, never acknowledged, unless a journal that begins a
  // file of its own follows it, complete or not (the commit a crash cut
  // short): that file was begun only once every journal before it was
  // flushed whole (rule 16a of the commit protocol), so the journal it
  // follows was complete, and is lost with those before it.
  void CountBreak() {
    DWORD newest = next - 1;
    for (Ref r : all) {
      const TffJournalEntry& e = Entry(r);
      if (e.complete && Integer(e.number - newest) > 0 && Integer(e.number - start) >= 0) newest = e.number;
      const DWORD followed = e.number - 1;
      if (r.second == 0 && e.linkValid && e.before != 0 && Integer(followed - newest) > 0 &&
          Integer(followed - start) >= 0) {
        newest = followed;
      }
    }
    if (headFrom && plan.replay.empty()) next = *headFrom;
    plan.lostCommits = Integer(newest - (next - 1));
    plan.lostFrom = next;
  }

  // Before the start, journals of a chain that a chained mark neither
  // covers nor follows, nor of the start's own chain (whose earlier starts
  // were done): an older chain put back after a newer one wrote the tables.
  bool Older(const TffJournalEntry& e) const {
    if (!mark || !mark->chained || !e.complete || !e.linkValid || !e.chained || e.records.empty()) return false;
    if (Integer(e.number - start) >= 0 || (startChain && e.chain == *startChain)) return false;
    return !mark->Covers(e.number, e.chained, e.chain);
  }

  // The older chains' commits are lost, and their files kept, never
  // removed unseen.
  void CountOlderChains() {
    for (Ref r : all) {
      const TffJournalEntry& e = Entry(r);
      if (e.linkValid && e.before == 0 && e.number == start && e.chained) startChain = e.chain;
    }
    for (Ref r : all) {
      if (Older(Entry(r))) plan.lostOlder.push_back(Entry(r).number);
    }
    plan.lostCommits += Integer(plan.lostOlder.size());
  }

  // Set aside: the files of journals past the break, the file of the last
  // one replayed among them when a journal past it there could not be
  // read. One that holds replayed journals alone goes: put back, it would
  // be counted among the lost again. So does one that holds only journals
  // the mark covers, whatever their numbers (a chain put back beside them
  // breaks below them): the tables hold them (R1 of ffsrfrec.h), and set
  // aside, they would be counted lost once later saves wrote over them.
  void SortFiles() {
    for (size_t f = 0; f < files.size(); ++f) {
      if (files[f].kind == TffJournalFile::NotAJournal) continue;
      const bool past = plan.lostCommits > 0 &&
                        std::any_of(files[f].journals.begin(), files[f].journals.end(), [&](const TffJournalEntry& e) {
                          if (Covered(e)) return false;
                          return (Integer(e.number - (next - 1)) > 0 && Integer(e.number - start) >= 0) || Older(e);
                        });
      (past ? plan.keepAside : plan.remove).push_back(f);
    }
  }
};
}  // namespace

TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files, std::optional<TffCheckpointMark> mark,
                               bool resume) {
  TffChainPlanner p(files, mark);
  p.plan.markFits = mark && MarkFits(files, *mark);
  p.plan.markCovers = p.plan.markFits || (mark && MarkFits(files, *mark, true));
  p.TakeEntries();
  if (p.legacy) {
    p.PlanLegacy();
  } else if (!p.FindStart(resume)) {
    p.RemoveAllJournalFiles();
  } else {
    p.FollowChain();
    p.CountBreak();
    p.CountOlderChains();
    p.SortFiles();
  }
  return std::move(p.plan);
}

namespace ffjrnl {
TffRecoveryPlan PlanOlderChain(const std::vector<TffJournalFile>& only, DWORD chain,
                               const std::optional<TffCheckpointMark>& mark) {
  // Rule 19 of the commit protocol: a file that holds journals the mark
  // covers beside one past it (the intact copy of a file whose damaged
  // last journal the recovery before the mark could not replay) was
  // replayed up to the mark. Followed from its first journal instead, the
  // chain met the later saves of tables those covered journals wrote, and
  // its commits past the mark, which no save wrote over, were set aside
  // again and told lost.
  const bool closed = mark && mark->chained && mark->prev != 0 && mark->prev == chain;
  return ffPlanRecovery(only, closed ? mark : std::nullopt, true);
}
}  // namespace ffjrnl
