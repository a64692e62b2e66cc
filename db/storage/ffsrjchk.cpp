// The checks that refuse a folder's recovery before it writes: the
// checkpoint mark and the record against the tables and journals, the
// tables of a commit together, a chain the tables do not fit, and tables
// a crash tore with saves of journals the recovery cannot replay.
#include "db/storage/ffsrjrnl.h"

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <set>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrtrim.h"

using namespace ffjrnl;

namespace {
// The commits of the chain `plan` follows that the tables lack: those it
// replays and those past its break. Counted by the chain's numbers, as the
// open that sets files aside counts them, so a damaged or missing journal
// among them is a commit too: the words of a refusal promise the loss that
// moving the files out, or setting them aside, reports.
Integer ChainCommits(const TffRecoveryPlan& plan) { return Integer(plan.replay.size()) + plan.lostCommits; }

// What moving the journal files `chain` (indexes into `names`) away would
// cost: their names in commit order, the commits of `plan` they hold and
// every table file those commits write, whichever table refused the
// folder. Journals the tables hold already (plan.held) cost nothing.
std::string CostOfMovingJournals(const std::vector<std::string>& names, const std::vector<TffJournalFile>& files,
                                 const std::set<size_t>& chain, const TffRecoveryPlan& plan) {
  // Ordered by the first number of the chain each file holds: files are
  // reused, so neither their names nor their text order say which came first.
  // A damaged journal's link that reads back intact places its file too.
  std::vector<std::pair<DWORD, size_t>> order;
  std::set<std::string> tables;
  for (size_t f : chain) {
    DWORD first = 0;
    bool numbered = false;
    for (size_t j = 0; j < files[f].journals.size(); ++j) {
      const TffJournalEntry& e = files[f].journals[j];
      if (e.linkValid && (!numbered || Integer(e.number - first) < 0)) first = e.number;
      numbered |= e.linkValid;
      const bool held = std::find(plan.held.begin(), plan.held.end(), std::make_pair(f, j)) != plan.held.end();
      if (!e.complete || held) continue;
      for (const TffJournalRecord& r : e.records) {
        if (!r.before) tables.insert(ExtractFileName(r.file));
      }
    }
    order.emplace_back(first, f);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return Integer(a.first - b.first) < 0; });
  std::string journals, written;
  for (const auto& [n, f] : order) journals += (journals.empty() ? "" : ", ") + ExtractFileName(names[f]);
  for (const std::string& t : tables) written += (written.empty() ? "" : ", ") + t;
  return "move the journal files " + journals + " (in commit order) out of the folder and open it again: that loses " +
         "all " + IntToStr(Int64(ChainCommits(plan))) + " commit(s) they hold, in every table file they write (" + written +
         "), not only in the table named here.";
}
}  // namespace

std::string ffSettleTableMisfits(const std::vector<std::string>& names, const std::vector<TffJournalFile>& files,
                                 const std::optional<TffCheckpointMark>& mark,
                                 const std::vector<TffTableMisfit>& misfits, TffRecoveryPlan& plan) {
  assert(!misfits.empty());
  std::set<size_t> chain(plan.keepAside.begin(), plan.keepAside.end());
  for (const auto& r : plan.replay) chain.insert(r.first);
  // Only when no table of the chain holds the state it continues: one that
  // does says the chain is this folder's, and the newer table was put in
  // from a later state (with its mark): refused like an older one.
  const bool allNewer = std::all_of(misfits.begin(), misfits.end(),
                                    [](const TffTableMisfit& m) { return m.newer && !m.othersFit; });
  if (allNewer && mark && mark->chained && !plan.markFits) {
    // The folder's mark is of another chain, and the table went on past
    // this one: a chain set aside before, or one superseded by the commits
    // after it, put back. Its commits stay lost; replayed, they would write
    // over the newer tables.
    plan.lostCommits = ChainCommits(plan);
    plan.lostFrom = files[plan.replay.front().first].journals[plan.replay.front().second].number;
    plan.replay.clear();
    plan.chain = 0;
    plan.keepAside.assign(chain.begin(), chain.end());
    std::erase_if(plan.remove, [&](size_t f) { return chain.count(f) != 0; });
    return {};
  }
  std::string text;
  for (const TffTableMisfit& misfit : misfits) {
    const std::string lsns = " (its header is at LSN " + IntToStr(Int64(misfit.found)) +
                             ", the journal continues LSN " + IntToStr(Int64(misfit.expected)) + ")";
    const std::string why =
        misfit.missingBlock
            ? " holds the state the journal " + names[misfit.file] + " continues" + lsns + ", but not block " +
                  IntToStr(Int64(*misfit.missingBlock)) +
                  ", which the journal's commits added to it without an image of it: an open cut the file back to "
                  "the blocks its header counts while the journal was out of the folder or set aside, so the "
                  "journal's commits can no longer be written into it."
        : misfit.twin ? " holds a state at the LSN the journal " + names[misfit.file] + " continues" + lsns +
                          ", but of another history: it comes from another copy of the folder, which went on by "
                          "itself."
        : misfit.newer ? " is newer than the state the journal " + names[misfit.file] + " was written for" + lsns +
                           ": it holds commits made after that journal (a journal put back after it was set aside, "
                           "or a table file from a later backup)."
                       : " is older than the state the journal " + names[misfit.file] + " was written for" + lsns +
                           ": it was probably restored from a backup while journals of later commits waited.";
    text += (text.empty() ? "The table file " : " The table file ") + misfit.table + why;
  }
  const char* which = misfits.size() > 1 ? "files" : "file";
  return text + " Nothing was written. Put back the table " + which + " the journals were written for and open the " +
         "folder again; or " + CostOfMovingJournals(names, files, chain, plan);
}

namespace ffjrnl {
std::string CheckCoveredJournalsHeld(TffFileSystem& fs, const std::vector<std::string>& names,
                                     const std::vector<TffJournalFile>& files, const TffCheckpointMark& mark,
                                     const std::string& cfgName, std::set<size_t>* named) {
  std::map<std::string, std::optional<DWORD>> headers;  // file -> its header's LSN, when it has one
  auto headerLSN = [&](const std::string& file) -> std::optional<DWORD> {
    auto [it, added] = headers.try_emplace(file);
    if (!added) return it->second;
    try {
      if (!fs.Exists(file)) return std::nullopt;  // deleted since: nothing to hold
      Byte head[ffhdr::LSN + 4];
      TffFileInfoPtr fi = TableFileInfo(fs, file);
      ffOpenFile(fi.get(), false, ffcShareAll, false, false);
      ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
      if (ffGetDW(head, ffhdr::Signature) == ffc_SigHeaderBlock) it->second = ffGetDW(head, ffhdr::LSN);
    } catch (const Exception&) {
      // The replay or the table's open meets what keeps it from reading it.
    }
    return it->second;
  };
  // A table at exactly the state the folder recorded beside this mark is
  // where FFSTRAN.CFG knows it, behind a journal that holds the images to
  // undo its writes to that table: such a journal was rolled back by a
  // recovery (whose files a stop, or a file that could not be removed,
  // left), not taken in from another moment. One without those images can
  // be undone by no recovery, and still tells a mark ahead of its tables.
  std::optional<std::optional<TffFolderRecord>> record;
  std::optional<std::map<std::string, TffTableOnDisk, std::less<>>> onDisk;
  auto asRecorded = [&](const std::string& file) {
    const std::string folder = ExtractFilePath(cfgName);
    if (!record) record = ffReadFolderRecord(fs, folder);
    if (!*record) return false;
    if (!onDisk) onDisk = ffScanTableStates(fs, folder);
    const std::string table = ffTableNameOfFile(file);
    const auto recorded = (*record)->tables.find(table);
    const auto found = onDisk->find(table);
    return recorded != (*record)->tables.end() && found != onDisk->end() && found->second.stamped &&
           found->second.state == recorded->second;
  };
  std::string behind;
  std::set<std::string> behindFiles;
  for (size_t f = 0; f < files.size(); ++f) {
    for (const TffJournalEntry& e : files[f].journals) {
      if (!e.complete || !e.linkValid || !mark.Covers(e.number, e.chained, e.chain)) continue;
      const DWORD lsn = e.LSN();
      if (lsn == 0) continue;
      for (const TffJournalRecord& r : e.records) {
        if (r.before || behindFiles.count(r.file) != 0) continue;
        const std::optional<DWORD> found = headerLSN(r.file);
        // As serial numbers, as commits compare LSNs.
        if (!found || Integer(*found - lsn) >= 0) continue;
        const bool undoable = std::any_of(e.records.begin(), e.records.end(),
                                          [&](const TffJournalRecord& b) { return b.before && b.file == r.file; });
        if (undoable && asRecorded(r.file)) continue;
        behindFiles.insert(r.file);
        if (named != nullptr) named->insert(f);
        behind += (behind.empty() ? " " : "; ") + r.file + " is at LSN " + IntToStr(Int64(*found)) +
                  ", before the commit of LSN " + IntToStr(Int64(lsn)) + " that the journal " + names[f] + " holds";
      }
    }
  }
  if (behind.empty()) return {};
  return "The checkpoint mark in " + cfgName + " says that the tables hold every journal up to number " +
         IntToStr(Int64(mark.number)) + ", but they do not:" + behind + ". " + cfgName +
         " is ahead of the tables: it was put in from a later state or another copy of the folder. Nothing was "
         "written. Put back the folder's own " + ffcTransConfigName + "; or move " + cfgName +
         " out of the folder and open it again, and the journals are replayed by the LSNs the tables hold.";
}
}  // namespace ffjrnl

namespace {
// Rule 27 of the commit protocol: no journal number past the reserve of
// FFSTRAN.CFG was handed out while that file was the folder's (a commit
// writes the next reserve, flushed, first). A journal of the folder
// numbered past it was written under a later FFSTRAN.CFG: this one was put
// back from a backup or another copy, with whatever tables came with it,
// whose record agrees with them and says nothing of the saves since.
// Answers the refusal's text; empty when no journal is past the reserve
// (or FFSTRAN.CFG holds none: an older build's, one of the round before a
// rebase, or none at all).
std::string CheckTransConfigNotBehindJournals(TffFileSystem& fs, std::string_view folder,
                                              const std::vector<std::string>& names,
                                              const std::vector<TffJournalFile>& files, const std::string& cfgName) {
  const std::optional<TffReserve> reserve = FolderReserve(fs, folder);
  if (!reserve) return {};
  std::optional<size_t> past;  // the file of the newest journal past it
  DWORD newest = reserve->number;
  for (size_t f = 0; f < files.size(); ++f) {
    for (const TffJournalEntry& e : files[f].journals) {
      // As serial numbers, as the chain compares them; a journal a death
      // cut short drew its number as any other. A chain no mark was written
      // for (rule 19f: the file took no write) went on past the reserve of
      // the very file it found.
      if (!e.linkValid || Integer(e.number - newest) <= 0) continue;
      if (e.chained && (e.chain & ffcUnmarkedChainBit) != 0) continue;
      newest = e.number;
      past = f;
    }
  }
  if (!past) return {};
  return "The folder's record " + cfgName + " is older than its journals: the journal " + names[*past] +
         " is numbered " + IntToStr(Int64(newest)) + ", past every number handed out while that " +
         ffcTransConfigName + " was the folder's (" + IntToStr(Int64(reserve->number)) +
         "). It was put back from a backup or another copy of the folder, with any table put back with it. "
         "Nothing was written, and the folder's journals wait. Put back the folder's own " + ffcTransConfigName +
         " and the table files it last held, and open the folder again; or, to keep what was put back, move the "
         "journal files (*." + ffcJournalExt + ") out of the folder first: the commits they hold are then lost.";
}

// Whether every journal of `files` was numbered before the chain `mark`
// started: journal numbers are never given twice and a chain numbers from
// past every journal its folder had seen (rule 27 of the commit protocol),
// so each was written before the file that holds `mark` was, and none
// tells that file behind the tables. A journal without a number, or a mark
// that does not say where its chain starts, tells nothing: false.
bool JournalsBeforeMarksChain(const std::vector<TffJournalFile>& files, const std::optional<TffCheckpointMark>& mark) {
  if (!mark || !mark->chained || mark->first == 0) return false;
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (!e.linkValid) {
        if (e.complete) return false;
        continue;
      }
      if (Integer(e.number - mark->first) >= 0) return false;
    }
  }
  return true;
}
}  // namespace

namespace ffjrnl {
bool CommitsWait(const TffRecoveryPlan& plan) {
  return !plan.replay.empty() || plan.lostCommits > 0 || !plan.keepAside.empty();
}

bool JournalsWait(const TffRecoveryPlan& plan) { return CommitsWait(plan) || !plan.remove.empty(); }

std::string TablesOfCommitRefusal(const TffHeaderReads& reads, const std::vector<TffJournalFile>& files,
                                  const TffRecoveryPlan& plan, const std::optional<TffFolderRecord>& record,
                                  const std::set<std::string>& named, std::string& file) {
  std::map<std::string, std::vector<Byte>> heads;  // data file -> its header as the replay leaves it
  std::map<std::string, std::string> fileOf;       // table -> its data file
  for (const TffHeaderRead& r : reads.files) {
    if (r.bytes && r.bytes->size() >= size_t(ffcHeaderRecordSize)) heads[r.file] = *r.bytes;
  }
  // As ffReplayJournal writes them: a block newer on disk than an image
  // keeps its bytes where LSNs decide, and a change record applies only to
  // the image it was made from.
  const bool skipNewer = ReplayKeepsNewerBlocks(plan);
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before || r.block != 0) continue;
      const auto it = heads.find(r.file);
      if (it == heads.end()) continue;
      std::vector<Byte>& head = it->second;
      const DWORD onDisk = ffGetDW(head.data(), ffhdr::LSN);
      if (skipNewer && !r.changes && Integer(onDisk - r.LSN()) > 0) continue;
      if (r.changes && onDisk != r.baseLSN) continue;
      std::vector<Byte> block(std::max<size_t>(r.BlockSize(), head.size()), 0);
      std::copy(head.begin(), head.end(), block.begin());
      r.ApplyTo(block.data());
      std::copy_n(block.begin(), head.size(), head.begin());
    }
  }
  std::vector<TffTableHeaderFacts> tables;
  for (const auto& [name, head] : heads) {
    if (ffGetDW(head.data(), ffhdr::Signature) != ffc_SigHeaderBlock) continue;
    tables.push_back(ffTableHeaderFacts(ffTableNameOfFile(name), head.data()));
    fileOf[tables.back().name] = name;
  }
  std::map<std::string, const TffTableHeaderFacts*> byName;
  for (const TffTableHeaderFacts& t : tables) byName[t.name] = &t;
  std::set<std::string> journalled;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) journalled.insert(r.file);
  }
  std::string text, putIn;
  for (const TffTablesOfCommitMisfit& m : ffTablesOfCommitMisfits(tables)) {
    if (named.count(fileOf.at(m.older)) != 0 || named.count(fileOf.at(m.newer)) != 0) continue;
    const TffHeaderState& held = byName.at(m.older)->state;
    if (record) {
      const auto it = record->tables.find(m.older);
      if (it != record->tables.end() && it->second.accepted && it->second == TffRecordedState{held.lsn, held.id}) {
        continue;
      }
      const TffHeaderState& newer = byName.at(m.newer)->state;
      const auto was = record->tables.find(m.newer);
      const std::string& newerFile = fileOf.at(m.newer);
      if (was != record->tables.end() && journalled.count(newerFile) == 0 &&
          !(was->second == TffRecordedState{newer.lsn, newer.id}) && putIn.find(newerFile) == std::string::npos) {
        if (putIn.empty()) file = newerFile;
        putIn += (putIn.empty() ? "" : " ") + std::string("The table file ") + newerFile + " holds LSN " +
                 IntToStr(Int64(newer.lsn)) + ", not the state of LSN " + IntToStr(Int64(was->second.lsn)) +
                 " the folder last held: it was put in from another moment or copy of the folder. Nothing was "
                 "written. Put back the files of table " + m.newer + " the folder last held and open it again.";
      }
    }
    if (file.empty()) file = fileOf.at(m.older);
    const EffServerException refusal(ffStrResServer(), ffcErrTablesOfCommitDiffer,
                                     ffTablesOfCommitDifferArgs(m.older, m.newer, fileOf.at(m.older),
                                                                fileOf.at(m.newer), m));
    text += (text.empty() ? "" : " ") + refusal.Message();
  }
  return putIn.empty() ? text : putIn + " " + text;
}
}  // namespace ffjrnl

TffRecordCheck ffCheckFolderRecord(TffFileSystem& fs, std::string_view folder, const std::vector<std::string>& names,
                                   const std::vector<TffJournalFile>& files,
                                   const std::optional<TffCheckpointMark>& mark, bool markForeign,
                                   const TffRecoveryPlan& plan, bool otherWork,
                                   std::optional<TffHeaderReads>* headers) {
  TffRecordCheck check;
  const std::string cfgName = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
  if (plan.markCovers && mark) {
    check.error = CheckCoveredJournalsHeld(fs, names, files, *mark, cfgName);
    if (!check.error.empty()) {
      check.refused = cfgName;
      return check;
    }
  }
  if (markForeign) return check;
  // Before the record is taken at its word: it came back with FFSTRAN.CFG.
  check.error = CheckTransConfigNotBehindJournals(fs, folder, names, files, cfgName);
  if (!check.error.empty()) {
    check.refused = cfgName;
    return check;
  }
  check.record = ffReadFolderRecord(fs, folder);
  if (!check.record) return check;
  // R2 and R3 of ffsrfrec.h: tables the journals write are judged by
  // them (ffFindTableMisfits); every other must hold what the folder
  // recorded.
  std::set<std::string> journalled;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) journalled.insert(r.file);
  }
  const bool waiting = JournalsWait(plan);
  // Whole header records: the folder's LSN counter is found from the same
  // reads when nothing writes a table in between (TffRecoveryReport).
  TffHeaderReads reads = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
  // A chain whose tables hold exactly the state it continues is this
  // folder's, away while the folder's opens went on: a mark that no longer
  // names it says nothing of FFSTRAN.CFG's moment. Nor do journals all
  // numbered before the chain that mark started (rule 19h of the commit
  // protocol): an older chain put back is older than the record too.
  const bool foreignChain = CommitsWait(plan) && !plan.markFits && !plan.tablesExact &&
                            !JournalsBeforeMarksChain(files, mark);
  check.misfits = ffCompareWithRecord(*check.record, ffTableStatesOf(reads), journalled, foreignChain);
  if (headers != nullptr) *headers = std::move(reads);
  if (!check.misfits.empty() && (waiting || otherWork)) {
    check.refused = check.misfits.front().file;
    check.error = ffRecordMisfitText(folder, check.misfits, true);
  }
  return check;
}

namespace ffjrnl {
std::string TablesTornPastTheReplay(TffFileSystem& fs, std::string_view folder,
                                    const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan,
                                    const std::vector<std::string>& unreplayed, std::string& file) {
  // What the replay writes into each table file: its blocks, and its
  // header images in the order they are written (rule 6 of the commit
  // protocol: every journal that writes a file writes its header).
  struct Replayed {
    std::set<DWORD> blocks;
    std::vector<const TffJournalRecord*> headers;
  };
  std::map<std::string, Replayed, std::less<>> written;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& rec : files[f].journals[j].records) {
      Replayed& w = written[rec.file];
      w.blocks.insert(rec.block);
      if (!rec.before && rec.block == 0) w.headers.push_back(&rec);
    }
  }
  for (const TffFolderTableFile& t : ffFolderTableFiles(folder)) {
    const auto w = written.find(t.name);
    std::optional<TffTableFileHead> head;
    std::optional<std::pair<DWORD, DWORD>> torn;  // a block and its LSN
    DWORD after = 0;  // the LSN of the header the replay leaves
    try {
      head = ffOpenTableFile(fs, t);
      // Past a rebase a block's LSN tells nothing of its age (rule 24).
      if (!head || !head->oneRound) continue;
      // The header as the replay leaves it, written as the replay writes
      // it (a change record only over the image it was made from): the
      // blocks it counts, those a replayed journal added without an image
      // among them (rule 9), and its LSN.
      after = head->lsn;
      DWORD used = head->used;
      if (w != written.end() && !w->second.headers.empty()) {
        std::vector<Byte> h(head->blockSize);
        ffReadFileExactAt(head->fi.get(), TffInt64{}, head->blockSize, h.data());
        for (const TffJournalRecord* rec : w->second.headers) {
          if (rec->BlockSize() != head->blockSize) continue;
          if (!rec->changes) {
            std::copy(rec->image.begin(), rec->image.end(), h.begin());
          } else if (ffGetDW(h.data(), ffhdr::LSN) == rec->baseLSN) {
            rec->ApplyTo(h.data());
          }
        }
        // A replay that keeps newer blocks (rule 5) may leave the newer
        // header on disk instead: the later of the two is taken, which
        // refuses nothing the replay would make whole.
        after = ReplayKeepsNewerBlocks(plan) ? std::max(after, ffGetDW(h.data(), ffhdr::LSN))
                                             : ffGetDW(h.data(), ffhdr::LSN);
        used = std::max(used, ffGetDW(h.data(), ffhdr::UsedBlocks));
      }
      // Plain numbers, as a read compares a block with its header.
      ffVisitTableBlocks(*head, 1, used, [&](DWORD block, DWORD lsn) {
        if (lsn <= after || (w != written.end() && w->second.blocks.count(block) != 0)) return true;
        torn = {block, lsn};
        return false;
      });
    } catch (const Exception&) {
      // The replay, or the table's own open, meets what keeps it from
      // reading the file, and says so.
      continue;
    }
    if (!torn) continue;
    file = t.name;
    std::string journals;
    for (const std::string& name : unreplayed) journals += (journals.empty() ? "" : ", ") + ExtractFileName(name);
    return "The table file " + t.name + " holds block " + IntToStr(Int64(torn->first)) + " of a commit (LSN " +
           IntToStr(Int64(torn->second)) + ") newer than the state its header names (LSN " +
           IntToStr(Int64(after)) + "), which none of the journals this open can replay writes: a checkpoint " +
           "a crash cut short had written saves of the journals it cannot replay (" + journals +
           ") into the table, and without them the table cannot be brought to one state. Nothing was written. " +
           "Put those journal files back as they were written (an intact copy of a damaged one; one of another " +
           "user's given to the engine's user, if you trust it) and open the folder again: every save comes back. " +
           "Or put back the table's files from a backup taken before those saves.";
  }
  return {};
}
}  // namespace ffjrnl
