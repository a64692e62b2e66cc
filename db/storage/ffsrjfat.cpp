// What a folder's recovery makes of the chain it chose (stages 3 and 4,
// ffsrjint.h): the tables judged by the plan, each journal file's fate, and
// from the fates the loss counted, the set-aside decision built and the
// checks before the first write.
#include <algorithm>
#include <cassert>
#include <limits>
#include <tuple>
#include <utility>

#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "platform/rtl/files.h"

using namespace ffjrnl;

std::vector<TffJournalFate> ffJournalFates(const TffRecoveryPlan& plan, size_t files) {
  auto in = [](const auto& list, size_t f) { return std::find(list.begin(), list.end(), f) != list.end(); };
  auto of = [](const std::vector<std::pair<size_t, size_t>>& chain, size_t f) {
    return std::any_of(chain.begin(), chain.end(), [&](const auto& j) { return j.first == f; });
  };
  // The plan keeps its files set aside in the order of `names`, which the
  // decision's moves follow.
  assert(std::is_sorted(plan.keepAside.begin(), plan.keepAside.end()));
  std::vector<TffJournalFate> fates(files, TffJournalFate::PassedOver);
  for (size_t f = 0; f < files; ++f) {
    assert(!(in(plan.keepAside, f) && in(plan.remove, f)));
    if (in(plan.keepAside, f)) {
      fates[f] = TffJournalFate::SetAside;
    } else if (in(plan.remove, f)) {
      fates[f] = of(plan.replay, f) ? TffJournalFate::Replayed
                 : of(plan.held, f) ? TffJournalFate::Held
                                    : TffJournalFate::Removed;
    }
  }
  return fates;
}

namespace {
// The numbers [from, to) of journals of the chain `chain` that no file the
// folder holds: the commits of its first file gone (MissingChainHead).
struct TffChainHead {
  DWORD from = 0;
  DWORD to = 0;
  DWORD chain = 0;
};

// The commits lost in all: those `plan` counts past its break, and those of
// the foreign files `counts` that the tables do not hold (`mark`, fitting
// the journals, covers them: a stale journal whose mark of done a power
// loss took back) and the break does not count already, and those of
// `head`: each commit once, whatever names or copies of its file the
// folder holds. The words of each file of `foreign` that held commits the
// tables lack say how many: one decision, made once the mark is read.
Integer LostCommits(const TffRecoveryPlan& plan, const std::optional<TffCheckpointMark>& mark,
                    const std::vector<TffForeignCommits>& counts, const std::optional<TffChainHead>& head,
                    std::vector<std::pair<std::string, std::string>>& foreign) {
  const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
  Integer lost = plan.lostCommits;
  std::set<std::pair<UInt64, UInt64>> files;     // the files counted, by identity
  std::set<std::tuple<DWORD, bool, DWORD>> ids;  // the chained commits counted
  auto inBreak = [&](DWORD n) {
    return (range > 0 && Integer(n - plan.lostFrom) >= 0 && Integer(n - plan.lostFrom) < range) ||
           std::find(plan.lostOlder.begin(), plan.lostOlder.end(), n) != plan.lostOlder.end();
  };
  for (const TffForeignCommits& c : counts) {
    // A second name of a file counted: the same commits.
    if (c.inode != 0 && !files.insert({c.device, c.inode}).second) continue;
    // Commits without a chain number: no mark covers them, none is known twice.
    Integer lacked = c.commits - Integer(c.ids.size());
    Integer added = lacked;
    for (const TffLinkedJournalId& id : c.ids) {
      const DWORD n = id.number;
      // As ffPlanRecovery leaves out the journals the mark covers.
      if (plan.markCovers && mark && mark->Covers(n, id.chained, id.chain)) continue;
      ++lacked;
      if (!inBreak(n) && ids.insert({n, id.chained, id.chained ? id.chain : 0}).second) ++added;
    }
    lost += added;
    if (lacked > 0) foreign[c.at].second += "; it held " + IntToStr(Int64(lacked)) + " commit(s), not recovered";
  }
  if (head) {
    // Its numbers, but those counted already: a run of them the break
    // counts, and each one counted above. Told by a mark no one vouches
    // for, it is never walked number by number.
    auto inHead = [&](DWORD n) { return Integer(n - head->from) >= 0 && Integer(head->to - n) > 0; };
    const Int64 length = Integer(head->to - head->from);
    const Int64 start = Integer(plan.lostFrom - head->from);
    const Int64 shared = range > 0 ? std::max<Int64>(0, std::min(length, start + range) - std::max<Int64>(0, start)) : 0;
    Integer added = Integer(length - shared);
    std::set<DWORD> older(plan.lostOlder.begin(), plan.lostOlder.end());
    for (DWORD n : older) {
      const bool inRange = range > 0 && Integer(n - plan.lostFrom) >= 0 && Integer(n - plan.lostFrom) < range;
      if (inHead(n) && !inRange) --added;
    }
    for (const auto& [n, chained, chain] : ids) {
      if (chained && chain == head->chain && inHead(n)) --added;
    }
    // The mark is no one's word: a head it makes as long as 2^31 numbers
    // would carry the sum past the count's range into a negative, a loss
    // told as none. Past that range it stays at the most the count holds.
    lost = Integer(std::min<Int64>(Int64(lost) + added, std::numeric_limits<Integer>::max()));
  }
  return lost;
}

// Rule 28 where the folder holds no mark it trusts: the numbers a chain
// began at (by the word of an untrusted mark the chain follows, `words`)
// before its oldest journal the folder holds, present (`files`) or set
// aside (`aside`): the commits of its first file gone, which nothing else
// counts. None where the plan replays or holds any of it, or where the
// tables hold what that oldest journal follows: an open replayed the
// chain's start, and a kill after the removal of its files (no mark
// covers them) left the rest.
std::optional<TffChainHead> MissingChainHead(TffFolderWork& w, const std::vector<TffJournalFile>& aside) {
  const TffRecoveryPlan& plan = w.r.plan;
  if (!plan.replay.empty() || !plan.held.empty()) return std::nullopt;
  for (const TffCheckpointMark& word : w.s.startWords) {
    const TffJournalEntry* oldest = nullptr;
    for (const std::vector<TffJournalFile>* of : {&std::as_const(w.r.files), &aside}) {
      for (const TffJournalFile& f : *of) {
        for (const TffJournalEntry& e : f.journals) {
          if (!e.linkValid || !e.chained || e.chain != word.id) continue;
          if (!oldest || Integer(e.number - oldest->number) < 0) oldest = &e;
        }
      }
    }
    if (!oldest) continue;
    if (Integer(oldest->number - word.first) <= 0 || TablesHoldWhatItFollows(w.fs, w.folder, *oldest)) {
      return std::nullopt;
    }
    return TffChainHead{word.first, oldest->number, word.id};
  }
  return std::nullopt;
}

// The files set aside in the folder already (sorted), when FFSTRAN.CFG can
// hold no decision.
std::vector<std::string> AsideWithoutDecision(TffFolderWork& w) {
  std::vector<std::string> aside;
  if (w.options.readOnly || ffTransConfigHoldsDecisions(w.fs, w.folder)) return aside;
  TSearchRec sr;
  for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
    if (FindFirst(w.s.dir + "*." + ffcJournalExt + suffix + "*", 0, sr) == 0) {
      do {
        aside.push_back(w.s.dir + sr.Name);
      } while (FindNext(sr) == 0);
      FindClose(sr);
    }
  }
  std::sort(aside.begin(), aside.end());
  return aside;
}
}  // namespace

namespace ffjrnl {

bool JudgeTables(TffFolderWork& w) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  TffRecoveryPlan& plan = r.plan;
  // Every file this open reads whole is read: a journal whose records do
  // not check out gives the LSN counter nothing to go past, as when every
  // file was read whole.
  for (const TffJournalFile& f : r.files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.complete && e.LSN() != 0) report.journalLSNs.push_back(e.LSN());
    }
  }
  w.s.judged.clear();
  report.markFits = plan.markFits;
  // Every table is judged before the refusal is made, by the journals and
  // by the record alike: one refusal names every file that disagrees, so
  // that putting back the one named never meets the next.
  std::string misfitRefusal, misfitFile;
  bool exact = false, begun = false;
  const std::optional<std::vector<TffTableMisfit>> found = w.FindMisfits(r.files, plan, exact, begun);
  if (!found) return false;
  const std::vector<TffTableMisfit>& misfits = *found;
  // A replay of the chain a kill cut short (rule 33 of the commit protocol)
  // left it as much this folder's as the tables it continues.
  plan.tablesExact = misfits.empty() && (exact || begun) && !plan.replay.empty();
  if (!misfits.empty()) {
    misfitRefusal = ffSettleTableMisfits(r.names, r.files, report.checkpointed, misfits, plan);
    if (!misfitRefusal.empty()) misfitFile = misfits.front().table;
  }
  // Set aside because the folder's saves went on past the chain, not past a
  // damaged or missing journal: misfits settled without a refusal, or
  // journals kept aside that the folder's own mark does not fit (a put-back
  // chain that later saves overtook).
  report.keptAsideSuperseded =
      (!misfits.empty() && misfitRefusal.empty()) ||
      (report.checkpointed && w.s.foreignMark.empty() && !plan.markFits && !plan.keepAside.empty());
  std::optional<TffHeaderReads> headers;
  const bool otherWork = !r.foreign.empty() || !misfitRefusal.empty() || w.s.decidedMoves;
  TffRecordCheck check = ffCheckFolderRecord(w.fs, w.folder, r.names, r.files, report.checkpointed,
                                             !w.s.foreignMark.empty(), plan, otherWork, &headers);
  std::string jointRefusal, jointFile;
  if (JournalsWait(plan) || otherWork) {
    // Rule 23 of the commit protocol, before the replay rather than at the
    // tables' opens after it: a table that cannot stand beside the others
    // once the journals are in refuses the folder while every file is as it
    // was. With nothing to write, each table's open judges it (R3 of
    // ffsrfrec.h).
    if (!headers) headers = ffReadTableHeaders(w.fs, w.folder, ffcHeaderRecordSize);
    std::set<std::string> named;
    for (const TffTableMisfit& m : misfits) named.insert(m.table);
    if (!check.error.empty()) {
      for (const TffRecordMisfit& m : check.misfits) named.insert(m.file);
    }
    jointRefusal = TablesOfCommitRefusal(*headers, r.files, plan, check.record, named, jointFile);
  }
  // A replay writes tables: their headers are read again after it.
  if (plan.replay.empty()) report.tableHeaders = std::move(headers);
  report.record = std::move(check.record);
  report.recordMisfits = std::move(check.misfits);
  if (!misfitRefusal.empty() || !check.error.empty() || !jointRefusal.empty()) {
    report.refused = !misfitFile.empty() ? misfitFile : !check.refused.empty() ? check.refused : jointFile;
    for (const std::string* part : {&misfitRefusal, &check.error, &jointRefusal}) {
      if (!part->empty()) report.error += (report.error.empty() ? "" : " ") + *part;
    }
    return false;
  }
  // Journals this open leaves unreplayed may have reached the tables in
  // part (rule 24 of the commit protocol): refused before any write, as a
  // table that does not fit the journals is.
  std::vector<std::string> unreplayed;
  for (size_t f : plan.keepAside) unreplayed.push_back(r.names[f]);
  for (const auto& [name, whose] : r.foreign) {
    if (name != w.s.cfgName) unreplayed.push_back(name);
  }
  if (!plan.legacy && !unreplayed.empty()) {
    std::string file;
    std::string torn = TablesTornPastTheReplay(w.fs, w.folder, r.files, plan, unreplayed, file);
    if (!torn.empty()) {
      report.refused = file;
      report.error = std::move(torn);
      return false;
    }
  }
  return true;
}

void CountLoss(TffFolderWork& w) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  std::vector<std::pair<std::string, std::string>>& foreign = r.foreign;
  // Rule 28: where FFSTRAN.CFG can hold no decision (missing, another
  // user's, cut short), an open that set files aside recorded none, and one
  // a kill cut short left the commits of the files it had moved to no later
  // open. Until an open completes (the folder's open makes the file), the
  // files set aside are counted from their own record headers beside the
  // chain, each commit once: told again rather than never.
  std::vector<std::pair<std::string, std::string>> counted = foreign;
  std::vector<std::string> aside = AsideWithoutDecision(w);
  // Rule 31: what the overruled decision moved before a kill held commits
  // its own count told; told now from the files themselves, each commit
  // once beside the chain's. A file it moved that is gone since, or can no
  // longer be read, tells nothing: the decision's own count then stands in
  // for it, a loss told in part twice rather than short.
  bool uncounted = false;
  std::set<std::string> movedBefore;  // its files under the names it gave them
  for (const TffSetAsideMove& m : r.overruled ? r.overruled->moves : std::vector<TffSetAsideMove>{}) {
    // Still under its name: read as any journal in the survey.
    const auto listed = w.s.sizes.find(w.s.dir + m.name);
    if (listed != w.s.sizes.end() && MovedAsDecided(w.fs, listed->first, m)) continue;
    const std::string name = w.s.dir + m.aside;
    if (!MovedAsDecided(w.fs, name, m)) {
      uncounted = true;
      continue;
    }
    // One it could not read when it decided told nothing then either.
    if (m.head != 0) movedBefore.insert(name);
    if (std::find(aside.begin(), aside.end(), name) == aside.end()) aside.push_back(name);
  }
  std::vector<TffForeignCommits>& foreignCommits = w.s.foreignCommits;
  std::vector<TffJournalFile> asideFiles;
  for (const std::string& name : aside) {
    const TffJournalFileRead read = ffReadJournalFile(w.fs, name, false);
    if (read.outcome != TffJournalFileRead::Read && read.outcome != TffJournalFileRead::Foreign) {
      uncounted |= movedBefore.count(name) != 0;
      continue;
    }
    std::vector<TffLinkedJournalId> ids;
    const Integer held = CountForeignCommits(read.headers, ids);
    asideFiles.push_back(read.headers);
    if (held == 0) continue;
    foreignCommits.push_back({counted.size(), held, std::move(ids), read.device, read.inode});
    counted.emplace_back(name, std::string());
  }
  const std::optional<TffChainHead> head = MissingChainHead(w, asideFiles);
  report.lostCommits = LostCommits(r.plan, report.checkpointed, foreignCommits, head, counted);
  if (uncounted) report.lostCommits += r.overruled->lostCommits;
  for (size_t i = 0; i < counted.size(); ++i) {
    if (i < foreign.size()) {
      foreign[i].second = std::move(counted[i].second);
    } else if (!counted[i].second.empty()) {
      report.keptAside.push_back(counted[i].first);  // it holds commits the tables lack
    }
  }
}

void BuildDecision(TffFolderWork& w) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  // One decision: what the earlier open decided, then this open's own.
  TffSetAsideDecision& d = r.decision;
  if (r.overruled) {
    // The files it moved are counted (CountLoss); the counter and the chain
    // go on past what it found all the same (rule 27 of the commit
    // protocol).
    report.highestNumber = std::max(report.highestNumber, r.overruled->highestNumber);
    if (r.overruled->highestLSN != 0) report.journalLSNs.push_back(r.overruled->highestLSN);
  }
  if (r.decided) {
    d = *r.decided;
    report.lostCommits += d.lostCommits;
    report.keptAsideSuperseded |= d.superseded;
    // Its files are read no further: the counter and the chain go on past
    // what they held all the same (rule 27 of the commit protocol).
    report.highestNumber = std::max(report.highestNumber, d.highestNumber);
    if (d.highestLSN != 0) report.journalLSNs.push_back(d.highestLSN);
  }
  d.lostCommits = report.lostCommits;
  d.superseded = report.keptAsideSuperseded;
  d.highestNumber = report.highestNumber;
  for (DWORD lsn : report.journalLSNs) d.highestLSN = std::max(d.highestLSN, lsn);
  std::set<std::string> taken;
  for (const TffSetAsideMove& m : d.moves) taken.insert(w.s.dir + m.aside);
  auto add = [&](const std::string& name, const char* suffix, bool isForeign, const std::string& owner,
                 bool uncounted) {
    d.moved = false;  // recorded before this file moves (rule 31)
    const std::string aside = ffAsideName(w.fs, name, suffix, taken);
    taken.insert(aside);
    const auto found = w.s.sizes.find(name);
    const UInt64 size = found == w.s.sizes.end() ? 0 : found->second;
    d.moves.push_back({ExtractFileName(name), ExtractFileName(aside), size, ffSetAsideFileHead(w.fs, name, size),
                       isForeign, owner, uncounted});
  };
  for (size_t i = 0; i + (r.foreignMark ? 1 : 0) < r.foreign.size(); ++i) {
    add(r.foreign[i].first, ffcForeignSuffix, true, r.foreign[i].second, w.s.unreadForeign.count(r.foreign[i].first) != 0);
  }
  for (size_t f = 0; f < r.fates.size(); ++f) {
    if (r.fates[f] == TffJournalFate::SetAside) add(r.names[f], ffcUnrecoveredSuffix, false, {}, false);
  }
}

void CheckBeforeWriting(TffFolderWork& w) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  const TffRecoveryPlan& plan = r.plan;
  if (w.options.readOnly) {
    // Its tables hold less than was acknowledged, and this open may write
    // nothing to bring it back: served, they would show an older state.
    if (!CommitsWait(plan)) return;
    std::vector<size_t> waiting;  // replayed from, or set aside
    for (size_t f = 0; f < r.fates.size(); ++f) {
      if (r.fates[f] == TffJournalFate::Replayed || r.fates[f] == TffJournalFate::SetAside) waiting.push_back(f);
    }
    // Commits past a break lie in a file set aside.
    assert(!waiting.empty());
    std::string list;
    for (size_t f : waiting) list += (list.empty() ? "" : ", ") + ExtractFileName(r.names[f]);
    report.refused = r.names[waiting.front()];
    report.error = "The folder " + std::string(w.folder) + " holds journals of commits that its tables do not "
                   "hold yet (" + list + "), and it was opened for reading only, which writes nothing. Open it "
                   "once for writing (in a program that may write it, or with the server's read-only setting off), "
                   "so that they are written into the tables, then open it again.";
    return;
  }
  // Every precondition before the first write: a refused open changes no
  // file, so whoever then removes the journals keeps whole tables.
  const bool writes = std::any_of(r.fates.begin(), r.fates.end(),
                                  [](TffJournalFate f) { return f != TffJournalFate::PassedOver; });
  if (writes || !r.foreign.empty() || w.s.decidedMoves) {
    std::set<std::string> tables;
    for (const auto& [f, j] : plan.replay) tables.merge(ffTablesWritten(w.fs, r.files[f].journals[j].records));
    // A foreign mark is set aside, and the mark written into a new file.
    const std::string refusal =
        ffCheckRecoveryWritable(w.fs, w.folder, tables, !plan.legacy && !plan.replay.empty() && w.s.foreignMark.empty(),
                                report.refused);
    if (!refusal.empty()) {
      report.error = refusal;
      return;
    }
    // A file that must go before the mark is written refuses the open when
    // it cannot: asked now, before the replay writes the tables, not found
    // out after it.
    for (const TffCoveredFile& c : CoveredFirst(r)) {
      const std::string why = w.fs.WhyNotRemovable(c.name);
      if (why.empty()) continue;
      report.refused = c.name;
      report.error = ffUnremovableJournalText(c.name, r.files[c.file], w.folder, why);
      return;
    }
  }
}

}  // namespace ffjrnl
