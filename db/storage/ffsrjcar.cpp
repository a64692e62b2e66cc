// The carrying out of a folder's recovery (ffCarryOutFolderRecovery), in
// named steps, each in the order the commit protocol's rules ask: the
// foreign mark set aside, an overruled decision replaced, the chain
// replayed and the tables it wrote recorded, covered journals removed, the
// mark written, the decision recorded, foreign files moved, journals past
// the break set aside, the rest removed, their second names after them, the
// tables trimmed, the folder synced and the decision left or cleared.
//
// Rules of a rollback (the answer Rollback to the question commitChoice
// asks), which must give exactly the tables before the commits it undoes:
//  R1. It undoes the end of the chain, from its first journal with before
//      images on, and only where every journal from there holds before
//      images: an ordinary commit after them holds none, and its after
//      images may be built on theirs, so they cannot be undone beneath it.
//      Otherwise the folder is refused before anything is written, its
//      journals kept for an answer that can be carried out.
//  R2. The journals before it are written forward first: the before images
//      of the undone ones are those the tables held after them.
//  R3. Each block takes one before image, that of the oldest undone journal
//      that holds one: the state before them all. A later journal's image
//      of the block is the state an undone commit left, and written last
//      (as journals in commit order would) it would leave the table with
//      one of them half undone: records whose BLOBs or index entries are
//      of another state. Blocks new to their files have no image and lie
//      past the used-block count that the header's image brings back.
//  R4. The undone journals stay on disk, complete, until the mark that
//      covers them is written (rule 19c of the commit protocol), after the
//      record of the tables they leave: a stop before it has the next open
//      write them forward over tables that hold the state they continue,
//      and one after it leaves them covered, beside tables that are where
//      the record says (R1 of ffsrfrec.h), not behind a mark from another
//      moment.
#include <algorithm>
#include <cassert>

#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrtrim.h"
#include "platform/rtl/files.h"

using namespace ffjrnl;

namespace {
// Whether the file `f` of `r` goes before the recovery's mark: nothing of
// it is replayed or held, and it holds journals the folder's mark covers,
// which the new mark will not. Past a fitting mark, every such file with
// journals; past one that does not fit (the tables' LSNs decide), a file
// whose linked journals are all of the chain that mark closed, at or below
// its number: the mark's own word covers them, and gone they tell nothing
// of whether it fits.
bool GoesBeforeTheMark(const TffFolderRecovery& r, size_t f) {
  const TffRecoveryPlan& plan = r.plan;
  const std::vector<TffJournalEntry>& journals = r.files[f].journals;
  for (const auto* chain : {&plan.held, &plan.replay}) {
    if (std::any_of(chain->begin(), chain->end(), [&](const auto& j) { return j.first == f; })) return false;
  }
  if (journals.empty() || plan.markFits) return !journals.empty();
  const std::optional<TffCheckpointMark>& mark = r.report.checkpointed;
  if (!mark || !mark->chained || mark->prev == plan.chain) return false;
  auto covered = [&](const TffJournalEntry& e) { return e.linkValid && mark->Covers(e.number, e.chained, e.chain); };
  return std::any_of(journals.begin(), journals.end(), covered) &&
         std::all_of(journals.begin(), journals.end(), [&](const TffJournalEntry& e) { return !e.linkValid || covered(e); });
}
}  // namespace

namespace ffjrnl {
std::vector<TffCoveredFile> CoveredFirst(const TffFolderRecovery& r) {
  const TffRecoveryPlan& plan = r.plan;
  std::vector<TffCoveredFile> files;
  if (plan.legacy || plan.replay.empty()) return files;
  for (size_t f : plan.remove) {
    if (!GoesBeforeTheMark(r, f)) continue;
    files.push_back({r.names[f], f, false});
    for (const auto& [alias, primary] : r.aliases) {
      if (primary == f) files.push_back({alias, f, true});
    }
  }
  return files;
}
}  // namespace ffjrnl

namespace {

// Rule 19h of the commit protocol: before a recovery that replays a chain
// writes the mark that covers that chain alone, the files of journals the
// folder's mark covers, nothing replayed from them, go (CoveredFirst),
// with their second names, and the folder is synced. Left beside the new
// mark by a kill or a power cut, such a file fitted it no more (rule 19g),
// and the next open took its journals for another moment's: the commits
// the tables hold counted lost and set aside, FFSTRAN.CFG called behind its
// tables. Each removal cut short leaves the folder's mark in force, which
// still covers what is left. Adds the names removed to `gone`; false (the
// open refused, the journals kept for the next open, which replays the
// chain again under the same mark) when one cannot go, which the checks
// before the first write (CheckBeforeWriting) leave to a failure they
// cannot foresee.
bool RemoveCoveredFirst(TffFileSystem& fs, TffFolderRecovery& r, const TffFolderRecoveryHooks& hooks,
                        std::set<std::string>& gone) {
  TffRecoveryReport& report = r.report;
  for (const TffCoveredFile& c : CoveredFirst(r)) {
    try {
      fs.Delete(c.name);
      gone.insert(c.name);
    } catch (const Exception& e) {
      report.refused = c.name;
      report.error = ffUnremovableJournalText(c.name, r.files[c.file], r.folder, ffFileErrorReason(e));
      report.osError = ffSystemErrorOf(e);
      return false;
    }
    const std::string& primary = r.names[c.file];
    if (c.alias) {
      report.aliases.push_back(c.name);
      if (hooks.aliasRemoved) hooks.aliasRemoved(c.name, primary);
    } else {
      report.discarded.push_back(c.name);
      if (hooks.discarded) hooks.discarded(c.name);
    }
  }
  if (gone.empty()) return true;
  try {
    fs.SyncFolder(r.folder);
  } catch (const Exception& e) {
    report.refused = r.folder;
    report.error = "The recovery of " + r.folder + " cannot sync the folder (" + ffFileErrorReason(e) +
                   "). The journals are kept for the next open.";
    report.osError = ffSystemErrorOf(e);
    return false;
  }
  return true;
}

// A plan being carried out: what its steps share.
struct TffCarryOut {
  TffFileSystem& fs;
  TffFolderRecovery& r;
  const TffFolderRecoveryHooks& hooks;
  std::string dir;      // the folder, with a trailing delimiter
  std::string cfgName;  // its FFSTRAN.CFG
  bool renamed = false;  // a file of the folder was renamed or removed: the folder is synced
  std::optional<bool> choice;  // the answer to commitChoice, when it was asked

  void Failed(const std::string& name, const std::string& why) {
    r.report.failed.push_back(name);
    if (hooks.fileFailed) hooks.fileFailed(name, why);
  }
  // Rule 30 of the commit protocol: what such a file held is in the tables
  // (or was never acknowledged), so it is no file left unread. A second
  // name of a file set aside holds the commits counted lost with it: told
  // as a file that failed, not as one with nothing lost.
  void Unremoved(const std::string& name, const std::string& why, bool nothingLost = true) {
    r.report.unremoved.emplace_back(name, why);
    const auto& tell = nothingLost ? hooks.unremoved : hooks.fileFailed;
    if (tell) tell(name, why);
  }
  // Moves a file as decided: answers its new name (full path), also when an
  // earlier open moved it or it was moved out since; empty when it stays.
  std::string Move(const TffSetAsideMove& m) {
    const std::string from = dir + m.name, to = dir + m.aside;
    TSearchRec found;
    bool there = false;
    if (FindFirst(from, 0, found) == 0) {
      there = ffIsDecidedFile(fs, from, UInt64(found.Size), m);
      FindClose(found);
    }
    if (!there) return to;
    try {
      if (fs.Exists(to)) return ffKeepJournalAside(fs, from, m.foreign ? ffcForeignSuffix : ffcUnrecoveredSuffix);
      fs.Rename(from, to);
      return to;
    } catch (const Exception& e) {
      if (!m.foreign) Failed(from, e.Message());
      return {};
    }
  }
};

// Before the replay: its mark goes into a file of the engine's own. The mark
// first: left in place, the engine would go on writing its marks into a file
// another user may change, and the folder is refused. False (refused) when
// the mark cannot move.
bool SetForeignMarkAside(TffCarryOut& c) {
  TffRecoveryReport& report = c.r.report;
  if (!c.r.foreignMark) return true;
  for (TffForeignFile& f : ffSetAsideForeign(c.fs, {c.r.foreign.back()})) {
    if (c.hooks.setAside) c.hooks.setAside(f);
    c.renamed |= !f.aside.empty();
    report.foreign.push_back(std::move(f));
  }
  if (!report.foreign.back().aside.empty()) return true;
  report.refused = c.cfgName;
  report.error = ffForeignFileText(report.foreign.back()) + " Nothing else was written. Move the file " + c.cfgName +
                 " away, and open the folder again.";
  return false;
}

// What the decision's recording did (RecordDecision).
struct TffDecisionRecorded {
  bool toRecord = false;  // it differed from the one found, or replaced an overruled one
  bool recorded = false;  // this open's decision is in FFSTRAN.CFG
  std::optional<TffSetAsideDecision> decision;  // what was last to be written (none: a clearing)
};

// The decision without the moves of the files the plan replays from (the
// file of the last journal replayed, where one past it there could not be
// read): what an overruling open records before its replay. A file of
// journals the tables hold already stays in it: moved unread, it loses
// nothing, and read by a next open it would be counted beside the
// decision's own count.
TffSetAsideDecision WithoutReplayedFiles(const TffFolderRecovery& r) {
  TffSetAsideDecision d = r.decision;
  std::erase_if(d.moves, [&](const TffSetAsideMove& m) {
    return !m.foreign && std::any_of(r.plan.replay.begin(), r.plan.replay.end(), [&](const auto& fj) {
      return ExtractFileName(r.names[fj.first]) == m.name;
    });
  });
  return d;
}

// What this open sets aside, and the loss it reports, is recorded before
// the first of those files moves: a kill at any later step leaves the
// decision to the next open, which finishes it and reports the same loss
// (rule 28 of the commit protocol). It is recorded once the replay is in
// the tables and the mark covers it (rule 31): a next open follows a
// decision without reading its files, and one recorded before the replay
// would have it move unread a file this open was to replay from, the
// journals there neither replayed nor counted, the tables left as a kill
// inside the replay cut them. An overruled decision is replaced before the
// replay (`beforeReplay`), by this open's own without the files it
// replays from, or by none: left, a kill after this open's replay would
// have the next open move the files this open replays. Not recorded (no
// FFSTRAN.CFG of the engine's own, or it cannot be replaced), the files
// move all the same. Sets `refused` when the engine's own file takes no
// decision.
void RecordDecision(TffCarryOut& c, bool beforeReplay, TffDecisionRecorded& d) {
  TffFolderRecovery& r = c.r;
  assert(!r.overruled || !r.decided);
  if (beforeReplay && !r.overruled) return;
  const TffSetAsideDecision wanted = beforeReplay ? WithoutReplayedFiles(r) : r.decision;
  // What FFSTRAN.CFG holds now, as this open knows it.
  const std::optional<TffSetAsideDecision>& held = d.recorded ? d.decision : r.decided;
  const bool stale = r.overruled && !d.recorded;
  if (!((!wanted.moves.empty() || stale) && wanted != held)) return;
  d.toRecord = true;
  d.decision.reset();
  if (!wanted.moves.empty() || wanted.lostCommits > 0) d.decision = wanted;
  int osError = 0;
  const bool recorded = ffWriteSetAsideDecision(c.fs, r.folder, d.decision, &osError);
  d.recorded |= recorded;
  if (!recorded && ffTransConfigHoldsDecisions(c.fs, r.folder)) {
    // A file of the engine's own that takes no decision (a full disk, a
    // failing one): moved unrecorded, files a kill left set aside would be
    // counted by no later open, which finds the file and takes its word.
    // Nothing has moved yet; the next open tries again.
    r.report.refused = c.cfgName;
    r.report.error = "The recovery of " + r.folder + " cannot record in " + c.cfgName +
                     " which journal files it sets aside: the file cannot be written. Those files were not "
                     "moved, and wait for the next open" +
                     (beforeReplay || r.plan.replay.empty() ? "." : " (the journals it could replay are written).");
    r.report.osError = osError;
  }
}

// The foreign files the decision moves. One left where it is is never read
// as a journal or mark all the same, and the next open tries again.
void MoveForeignFiles(TffCarryOut& c) {
  for (const TffSetAsideMove& m : c.r.decision.moves) {
    if (!m.foreign) continue;
    TffForeignFile f{c.dir + m.name, m.owner, c.Move(m), m.uncounted};
    c.renamed |= !f.aside.empty();
    if (c.hooks.setAside) c.hooks.setAside(f);
    c.r.report.foreign.push_back(std::move(f));
  }
}

// Whether the journal `j` of file `f` holds before images (a fail-safe
// commit's): only such a journal offers a choice.
bool HoldsBeforeImages(const TffFolderRecovery& r, size_t f, size_t j) {
  const std::vector<TffJournalRecord>& records = r.files[f].journals[j].records;
  return std::any_of(records.begin(), records.end(), [](const TffJournalRecord& rec) { return rec.before; });
}
// Whether it can be written back: it holds before images, or nothing.
bool Undoable(const TffFolderRecovery& r, size_t f, size_t j) {
  return r.files[f].journals[j].records.empty() || HoldsBeforeImages(r, f, j);
}

// The choice (R1), asked once the journals are known and before anything
// is written: the index into plan.replay from which journals are written
// back (plan.replay.size(): none). False when refused (R1).
bool ChooseDirection(TffCarryOut& c, size_t& undoFrom) {
  const TffRecoveryPlan& plan = c.r.plan;
  undoFrom = plan.replay.size();
  const auto offers = std::find_if(plan.replay.begin(), plan.replay.end(),
                                   [&](const auto& fj) { return HoldsBeforeImages(c.r, fj.first, fj.second); });
  if (offers == plan.replay.end() || !c.hooks.commitChoice) return true;
  c.choice = c.hooks.commitChoice(c.r.names[offers->first]);
  if (*c.choice) return true;
  undoFrom = size_t(offers - plan.replay.begin());
  const auto kept =
      std::find_if(offers, plan.replay.end(), [&](const auto& fj) { return !Undoable(c.r, fj.first, fj.second); });
  if (kept == plan.replay.end()) return true;
  TffRecoveryReport& report = c.r.report;
  report.refused = c.r.names[kept->first];
  report.error = "The commits of the journal " + c.r.names[offers->first] +
                 " cannot be rolled back: a later commit, whose journal " + c.r.names[kept->first] +
                 " holds no images of the blocks before it, was made over them and cannot be undone with them. "
                 "Nothing was written. Answer Commit to keep every commit.";
  return false;
}

// The chain replayed into the tables, forward up to `undoFrom` and back
// from there (R2, R3), and recorded as the folder's state. False when a
// replay or the record failed: every journal stays for the next attempt.
bool ReplayChain(TffCarryOut& c, size_t undoFrom) {
  const TffRecoveryPlan& plan = c.r.plan;
  const std::vector<std::string>& names = c.r.names;
  const std::vector<TffJournalFile>& files = c.r.files;
  TffRecoveryReport& report = c.r.report;
  // Past a checkpoint mark that fits the journals, or over tables that hold
  // the chain's start (rule 34 of the commit protocol), no LSN on disk is
  // compared.
  const bool skipNewer = ReplayKeepsNewerBlocks(plan);
  TffBlockChains chains;
  auto records = [&](size_t k) -> const std::vector<TffJournalRecord>& {
    return files[plan.replay[k].first].journals[plan.replay[k].second].records;
  };
  for (size_t k = 0; k < undoFrom; ++k) ffNoteBlockChains(records(k), chains);
  // R3: the before images the undone journals write, one a block.
  std::vector<TffJournalRecord> undo;
  std::set<std::pair<std::string, DWORD>> undone;
  for (size_t k = undoFrom; k < plan.replay.size(); ++k) {
    for (const TffJournalRecord& rec : records(k)) {
      if (rec.before && undone.emplace(rec.file, rec.block).second) undo.push_back(rec);
    }
  }
  for (size_t k = 0; k < plan.replay.size(); ++k) {
    const auto& [f, j] = plan.replay[k];
    if (c.hooks.replaying) c.hooks.replaying(names[f], k < undoFrom, c.choice && HoldsBeforeImages(c.r, f, j));
    try {
      if (k < undoFrom) ffReplayJournal(c.fs, records(k), true, skipNewer, &chains);
      else if (k == undoFrom) ffReplayJournal(c.fs, undo, false, false);  // R3: every undone journal at once
    } catch (const Exception& e) {
      // Every journal stays for the next attempt: later ones build on this.
      report.error = e.Message();
      report.osError = ffSystemErrorOf(e);
      report.unreplayed.push_back(names[f]);
      return false;
    }
  }
  if (plan.replay.empty()) return true;
  // What the journals wrote, forward or back, is the folder's state now:
  // recorded before the mark that covers them. Once the mark leaves them
  // out, a next open finds these tables ahead of any older record; were
  // files past a break still waiting (a kill before the decision is
  // recorded), it would take FFSTRAN.CFG for one from another moment and
  // refuse the folder. A crash before the mark replays the journals again
  // over what this records. Journals of older builds have no mark to cover
  // them: this record, then their removal, is all that orders them.
  std::set<std::string> written;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& rec : files[f].journals[j].records) written.insert(rec.file);
  }
  try {
    ffRecordTablesAsOnDisk(c.fs, c.r.folder, written);
  } catch (const Exception& e) {
    // The journals are in the tables: it is FFSTRAN.CFG that failed, and
    // an open says so (`refused`). A start-up check keeps them for its
    // next start as after a failed replay (`unreplayed`).
    report.refused = c.cfgName;
    report.error = "The recovery of " + c.r.folder + " wrote its journals into the tables but cannot record in " +
                   c.cfgName + " the states they left (" + e.Message() + "). The journals are kept for the next open.";
    report.osError = ffSystemErrorOf(e);
    report.unreplayed.push_back(names[plan.replay.front().first]);
    return false;
  }
  return true;
}

// Rule 19 of the commit protocol: the replayed journals are in the tables,
// flushed. Removed in any order, a crash in between would leave the chain's
// start with holes after it, and a later recovery would replay that start
// over the newer tables. Without the mark, every journal stays and the
// folder is refused: opened, it would commit over journals that the next
// recovery replays again. False when refused.
bool WriteMark(TffCarryOut& c) {
  const TffRecoveryPlan& plan = c.r.plan;
  TffRecoveryReport& report = c.r.report;
  if (plan.legacy || plan.replay.empty()) return true;
  const auto& [f, j] = plan.replay.back();
  const DWORD number = c.r.files[f].journals[j].number;
  // The mark covers the chain replayed: its journals carry the id of the
  // mark before it.
  const TffCheckpointMark mark =
      plan.chain ? TffCheckpointMark{number, true, ffNewChainId(), plan.chain} : TffCheckpointMark{number, false, 0, 0};
  int osError = 0;
  if (ffWriteCheckpointMark(c.fs, c.r.folder, mark, &osError)) {
    report.marked = mark;
  } else if (c.fs.Exists(c.cfgName)) {
    // A folder without a configuration file keeps no mark and recovers by
    // its LSNs: its files may go.
    report.refused = c.cfgName;
    report.error = "The recovery of " + c.r.folder + " cannot be recorded in " + c.cfgName +
                   ": the file cannot be written. The journals are kept for the next open.";
    report.osError = osError;
    return false;
  }
  return true;
}

// The data files of the folder that the journal file found as `name` (a
// full path) writes, from the survey's read of it: none when the survey did
// not read it, or did not find every journal in it complete (a damaged one
// may be the copy of an intact one put back later, whose records the trim's
// own walk, which checks no checksum, would find), or kept no more than
// part of its headers.
std::optional<std::set<std::string>> TablesSurveyed(TffFileSystem& fs, const TffFolderRecovery& r,
                                                    const std::string& name) {
  const auto at = std::find(r.names.begin(), r.names.end(), name);
  if (at == r.names.end()) return std::nullopt;
  const TffJournalFile& f = r.files[size_t(at - r.names.begin())];
  if (f.kind != TffJournalFile::Journals || f.capped) return std::nullopt;
  std::set<std::string> tables;
  for (const TffJournalEntry& e : f.journals) {
    if (!e.complete) return std::nullopt;
    // Read to its headers, the first record of each file stands for them all.
    for (const TffJournalRecord& rec : e.records) {
      const std::string table = ChangeFileExt(rec.file, ".FF2");
      if (tables.count(table) == 0 && fs.Exists(table)) tables.insert(table);
    }
  }
  return tables;
}

// Set aside before anything is removed: a crash in between leaves the
// journals past the break to a later recovery, which finds them past a
// break again.
void SetAsideUnrecovered(TffCarryOut& c) {
  for (const TffSetAsideMove& m : c.r.decision.moves) {
    if (m.foreign) continue;
    const std::string aside = c.Move(m);
    if (aside.empty()) continue;
    c.r.report.keptAside.push_back(aside);
    if (auto tables = TablesSurveyed(c.fs, c.r, c.dir + m.name)) c.r.report.asideTables[aside] = std::move(*tables);
    c.renamed = true;
  }
}

// Rule 30 of the commit protocol: the files of the chain go in commit
// order, oldest first, those the tables held already before those
// replayed, so that a kill among the removals leaves the end of the chain,
// which the tables hold; then the files nothing was replayed from, but
// those gone first (rule 19h).
void RemoveJournalFiles(TffCarryOut& c, const std::set<std::string>& goneFirst) {
  const TffRecoveryPlan& plan = c.r.plan;
  const std::vector<TffJournalFate>& fates = c.r.fates;
  auto goes = [&](size_t f) { return fates[f] != TffJournalFate::SetAside && fates[f] != TffJournalFate::PassedOver; };
  std::vector<size_t> removals;
  for (const auto* chain : {&plan.held, &plan.replay}) {
    for (const auto& [f, j] : *chain) {
      if (goes(f) && std::find(removals.begin(), removals.end(), f) == removals.end()) removals.push_back(f);
    }
  }
  for (size_t f : plan.remove) {
    if (std::find(removals.begin(), removals.end(), f) == removals.end() && goneFirst.count(c.r.names[f]) == 0) {
      removals.push_back(f);
    }
  }
  for (size_t f : removals) {
    const std::string& name = c.r.names[f];
    try {
      c.fs.Delete(name);
      const bool replayed = fates[f] == TffJournalFate::Replayed;
      (replayed ? c.r.report.replayed : c.r.report.discarded).push_back(name);
      if (!replayed && c.hooks.discarded) c.hooks.discarded(name);
      c.renamed = true;
    } catch (const Exception& e) {
      // Replayed again next time, harmlessly (rule 5 of the commit protocol).
      c.Unremoved(name, e.Message());
    }
  }
}

// Precondition 4: the other names of a journal go once it has (removed, set
// aside, or recovered by the caller), by name: nothing is written through
// them. While it stays, so do they: they are the same journal, read once
// again by the next recovery. So do the second names of the files an
// earlier open decided to move.
void RemoveAliases(TffCarryOut& c, const std::set<std::string>& goneFirst) {
  auto removeAlias = [&](const std::string& alias, const std::string& primary, bool nothingLost) {
    if (c.fs.Exists(primary)) return;
    try {
      c.fs.Delete(alias);
      c.r.report.aliases.push_back(alias);
      if (c.hooks.aliasRemoved) c.hooks.aliasRemoved(alias, primary);
      c.renamed = true;
    } catch (const Exception& e) {
      c.Unremoved(alias, e.Message(), nothingLost);
    }
  };
  for (const auto& [alias, primary] : c.r.aliases) {
    if (goneFirst.count(alias) != 0) continue;
    removeAlias(alias, c.r.names[primary], c.r.fates[primary] != TffJournalFate::SetAside);
  }
  for (const auto& [alias, primary] : c.r.decidedAliases) removeAlias(alias, primary, false);
}

// R3 of ffsrfrec.h: with nothing replayed, a table that disagrees with the
// record, or cannot stand beside a table its last commit wrote (rule 23 of
// the commit protocol), is refused at its own open, after this one. Its
// checks run before any write, so while one is to be refused no table file
// is cut (rule 22): putting back what was replaced gives the folder as it
// was. A replay was judged so before it wrote (the plan).
void TrimTables(TffCarryOut& c) {
  TffRecoveryReport& report = c.r.report;
  bool tableRefused = !report.recordMisfits.empty();
  if (!tableRefused && c.r.plan.replay.empty()) {
    std::optional<TffHeaderReads> read;
    if (!report.tableHeaders) read = ffReadTableHeaders(c.fs, c.r.folder, ffcHeaderRecordSize);
    std::string file;
    tableRefused = !TablesOfCommitRefusal(report.tableHeaders ? *report.tableHeaders : *read, c.r.files, c.r.plan,
                                          report.record, {}, file)
                        .empty();
  }
  for (DWORD lsn : ffTrimTableFiles(c.fs, c.r.folder, !tableRefused, &report.asideTables)) {
    report.journalLSNs.push_back(lsn);
  }
}

// The folder synced, then the decision: done moving, it goes once its loss
// is told, by the caller (rule 28 of the commit protocol), or now. Until
// then a kill repeats it, finding its files moved already.
void Finish(TffCarryOut& c, const TffDecisionRecorded& d) {
  TffRecoveryReport& report = c.r.report;
  if (c.renamed) {
    try {
      c.fs.SyncFolder(c.r.folder);
    } catch (const Exception&) {
      // The journals are replayed and their removal is only tidiness: one
      // that comes back is replayed again, harmlessly.
    }
  }
  if (d.recorded || c.r.decided) {
    if (c.hooks.leaveDecision) {
      report.decisionLeft = ffReadSetAsideDecision(c.fs, c.r.folder, &report.decisionAt);
      if (!report.decisionLeft) report.decisionAt = 0;
    } else {
      ffWriteSetAsideDecision(c.fs, c.r.folder, std::nullopt);
    }
  } else if (c.hooks.leaveDecision && d.toRecord && d.decision) {
    // Moved unrecorded: the caller puts it into the file it makes.
    report.decisionLeft = d.decision;
  }
}
}  // namespace

TffRecoveryReport ffCarryOutFolderRecovery(TffFileSystem& fs, TffFolderRecovery& r,
                                           const TffFolderRecoveryHooks& hooks) {
  assert(r.report.refused.empty());
  assert(r.names.size() == r.files.size() && r.fates.size() == r.names.size());
  assert(std::none_of(r.plan.replay.begin(), r.plan.replay.end(),
                      [&](const auto& fj) { return r.files[fj.first].headersOnly; }));
  TffCarryOut c{fs, r, hooks, IncludeTrailingPathDelimiter(r.folder), {}, false, std::nullopt};
  c.cfgName = c.dir + ffcTransConfigName;
  // R1: the answer is taken, and a rollback that cannot be carried out
  // refused, before the first write.
  size_t undoFrom = 0;
  if (!ChooseDirection(c, undoFrom)) return r.report;
  if (!SetForeignMarkAside(c)) return r.report;
  TffDecisionRecorded decision;
  RecordDecision(c, true, decision);
  if (!r.report.refused.empty()) return r.report;
  if (!ReplayChain(c, undoFrom)) return r.report;
  // Rule 19h of the commit protocol: gone before the mark below is written.
  std::set<std::string> goneFirst;
  if (!RemoveCoveredFirst(fs, r, hooks, goneFirst)) return r.report;
  if (!WriteMark(c)) return r.report;
  RecordDecision(c, false, decision);
  if (!r.report.refused.empty()) return r.report;
  MoveForeignFiles(c);
  SetAsideUnrecovered(c);
  RemoveJournalFiles(c, goneFirst);
  RemoveAliases(c, goneFirst);
  TrimTables(c);
  Finish(c, decision);
  return r.report;
}
