// The recovery of a folder's journals at its open: its plan, its carrying
// out and its report.
#include "db/storage/ffsrjrnl.h"

#include <algorithm>
#include <cassert>
#include <tuple>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrmode.h"
#include "db/storage/ffsrtrim.h"
#include "platform/rtl/files.h"

using namespace ffjrnl;

namespace {
// The commits lost in all: those `plan` counts past its break, and those of
// the foreign files `counts` that the tables do not hold (`mark`, fitting
// the journals, covers them: a stale journal whose mark of done a power
// loss took back) and the break does not count already: each commit once,
// whatever names or copies of its file the folder holds. The words of each
// file of `foreign` that held commits the tables lack say how many: one
// decision, made once the mark is read.
Integer LostCommits(const TffRecoveryPlan& plan, const std::optional<TffCheckpointMark>& mark,
                    const std::vector<TffForeignCommits>& counts,
                    std::vector<std::pair<std::string, std::string>>& foreign) {
  const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
  Integer lost = plan.lostCommits;
  std::set<std::pair<UInt64, UInt64>> files;     // the files counted, by identity
  std::set<std::tuple<DWORD, bool, DWORD>> ids;  // the chained commits counted
  for (const TffForeignCommits& c : counts) {
    // A second name of a file counted: the same commits.
    if (c.inode != 0 && !files.insert({c.device, c.inode}).second) continue;
    // Commits without a chain number: no mark covers them, none is known twice.
    Integer lacked = c.commits - Integer(c.ids.size());
    Integer added = lacked;
    for (const TffLinkedJournalId& id : c.ids) {
      const DWORD n = id.number;
      // As ffPlanRecovery's `covered`: a journal at or below a fitting mark,
      // of the chain the mark closed.
      const bool held = plan.markFits && mark && Integer(n - mark->number) <= 0 &&
                        (mark->chained ? id.chained && id.chain == mark->prev : !id.chained);
      if (held) continue;
      ++lacked;
      const bool counted = (range > 0 && Integer(n - plan.lostFrom) >= 0 && Integer(n - plan.lostFrom) < range) ||
                           std::find(plan.lostOlder.begin(), plan.lostOlder.end(), n) != plan.lostOlder.end();
      if (!counted && ids.insert({n, id.chained, id.chained ? id.chain : 0}).second) ++added;
    }
    lost += added;
    if (lacked > 0) foreign[c.at].second += "; it held " + IntToStr(Int64(lacked)) + " commit(s), not recovered";
  }
  return lost;
}

// The plan of ffPlanFolderRecovery; `heedDecision`, a set-aside decision
// found is followed, else overruled (rule 31 of the commit protocol).
TffFolderRecovery PlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                     const TffFolderRecoveryOptions& options, bool heedDecision) {
  TffFolderRecovery r;
  r.folder = std::string(folder);
  TffRecoveryReport& report = r.report;
  // Before any file is judged by its owner and mode (ffsrmode.h); a
  // read-only open makes no file to look at.
  report.modesNotKept = options.readOnly ? ffNotedFolderModes(fs, folder) : ffProbeFolderModes(fs, folder);
  // Rule 29 of the commit protocol: FFSTRAN.CFG that cannot be read (a
  // read error, cut or garbled) refuses the open before anything is
  // written, as a journal that cannot be read does: taken as none, it would
  // serve a restored table as the folder's and tell no decided loss.
  if (const TffControlRead cfg = ffReadControlFile(fs, folder); cfg.status == TffControlRead::Unreadable) {
    report.refused = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
    report.error = ffUnreadableControlFileText(cfg, folder);
    return r;
  }
  std::vector<std::string> listed;
  std::map<std::string, UInt64> sizes;  // the size of each file listed
  TSearchRec sr;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  if (FindFirst(dir + "*." + ffcJournalExt, 0, sr) == 0) {
    do {
      listed.push_back(dir + sr.Name);
      sizes[listed.back()] = UInt64(sr.Size);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(listed.begin(), listed.end());
  // An earlier open that a kill cut short decided what to set aside: its
  // files not moved yet are moved as it decided, unread, and its loss is
  // this open's (one count for the folder's history, whatever step the kill
  // stopped).
  (heedDecision ? r.decided : r.overruled) = ffReadSetAsideDecision(fs, folder);
  // Rule 31: a decision whose files had all moved before the open that made
  // it answered left none under its name; one found there was put back
  // since, to be brought back, and the files present decide.
  if (r.decided && r.decided->moved && !ffDecisionMovedWhole(fs, folder, *r.decided)) {
    r.overruled = std::move(r.decided);
    r.decided.reset();
  }
  bool decidedMoves = false;  // files of it wait under their names
  auto decidedMove = [&](const std::string& name) {
    if (!r.decided) return false;
    const std::string file = ExtractFileName(name);
    return std::any_of(r.decided->moves.begin(), r.decided->moves.end(), [&](const TffSetAsideMove& m) {
      return m.name == file && ffIsDecidedFile(fs, name, sizes[name], m);
    });
  };
  // Precondition 4 with rule 28: the decided files, left under their names
  // or moved already, by identity, so that a second name of one is neither
  // read nor counted (its commits are the decision's), and goes once the
  // file has moved.
  std::map<std::pair<UInt64, UInt64>, std::string> decidedIds;
  for (const TffSetAsideMove& m : r.decided ? r.decided->moves : std::vector<TffSetAsideMove>{}) {
    // Under its name only the decided file itself: another one there since
    // is read as any journal.
    const std::string name = dir + m.name, aside = dir + m.aside;
    for (const std::string& at : {name, aside}) {
      if (at == name && !decidedMove(name)) continue;
      try {
        TffFileInfoPtr fi = ffNewFileInfo(at, ffcJournalExt, nullptr, &fs);
        fi->fiName = at;  // as it is: a file record forces the journal's extension
        ffOpenFileToRead(fi.get());
        const TffFileOwnership o = ffJudgedOwnership(fs, fi.get());
        if (o.inode != 0) decidedIds.emplace(std::pair(o.device, o.inode), name);
      } catch (const Exception&) {
        // Gone or unreadable: no second name of it is known.
      }
    }
  }
  // Files another user may have written, with who may change them: set
  // aside once nothing refuses the folder, never replayed or trusted as
  // journals or mark.
  std::vector<std::pair<std::string, std::string>>& foreign = r.foreign;
  std::vector<TffForeignCommits> foreignCommits;  // the commits the journals of `foreign` held
  std::set<std::string> journalTables;  // the tables the journals read write
  // The reads of `r.names`, each file still open: what the plan replays
  // has its images read from there, the rest never.
  std::vector<TffJournalFileRead> judged;
  auto refuseUnread = [&](size_t i, const Exception& e) {
    report.refused = r.names[i];
    report.error = ffUnreadableJournalText({{r.names[i], ffFileErrorReason(e)}}, folder);
  };
  // ffFindTableMisfits; none when a table file it must read cannot be read,
  // which refuses the open before anything is written, as a journal that
  // cannot be read does: judged unread, a chain put back was set aside and
  // its commits told lost on a read error.
  auto findMisfits = [&](const std::vector<TffJournalFile>& of, const TffRecoveryPlan& p, bool& exact,
                         bool& begun) -> std::optional<std::vector<TffTableMisfit>> {
    try {
      return ffFindTableMisfits(fs, of, p, &exact, &begun);
    } catch (const EffTableUnread& e) {
      report.refused = e.Table();
      report.error = e.Message() + " Whether the journals of " + std::string(folder) + " are replayed onto it rests "
                     "on its header. Nothing was written, and the journals wait. Let the user who opens the folder "
                     "read it (or mend the disk), and open the folder again.";
      return std::nullopt;
    }
  };
  {
    std::vector<std::string> own;
    std::vector<TffJournalFileRead> reads;
    std::vector<std::pair<std::string, std::string>> unreadable, open;
    // Precondition 4: a second name of a journal read already,
    // with the name it was read under (its index among the reads, then, once
    // they are judged, in `names`).
    std::vector<std::pair<std::string, size_t>>& aliases = r.aliases;
    for (const std::string& name : listed) {
      if (decidedMove(name)) {
        decidedMoves = true;
        continue;
      }
      // To its record headers: the images of a journal the plan replays
      // are read once it is known to be one (below).
      TffJournalFileRead read = ffReadJournalFile(fs, name, false);
      if (const auto d = decidedIds.find({read.device, read.inode}); read.inode != 0 && d != decidedIds.end()) {
        r.decidedAliases.emplace_back(name, d->second);
        continue;
      }
      switch (read.outcome) {
        case TffJournalFileRead::Gone: continue;
        case TffJournalFileRead::NotAJournal:
          report.failed.push_back(name);
          r.passedOver.emplace_back(name, read.why);
          continue;
        case TffJournalFileRead::Foreign: {
          // Counted from its record headers when it could be read, once the
          // mark is read: its commits the tables lack are lost too.
          std::vector<TffLinkedJournalId> ids;
          const Integer held = CountForeignCommits(read.headers, ids);
          if (held > 0) foreignCommits.push_back({foreign.size(), held, std::move(ids), read.device, read.inode});
          foreign.emplace_back(name, read.why);
          continue;
        }
        case TffJournalFileRead::Unreadable: unreadable.emplace_back(name, read.why); continue;
        case TffJournalFileRead::OpenToOthers: open.emplace_back(name, read.why); continue;
        case TffJournalFileRead::Read: break;
      }
      if (const size_t same = ffEarlierReadOfFile(reads, read); same < reads.size()) {
        aliases.emplace_back(name, same);
        continue;
      }
      own.push_back(name);
      reads.push_back(std::move(read));
    }
    if (!unreadable.empty() || !open.empty()) {
      // Before anything is written, and nothing set aside: the chain may
      // go on from any of them. Every one named, so that one open tells
      // a person all there is to put right (precondition 3).
      report.refused = unreadable.empty() ? open.front().first : unreadable.front().first;
      report.error = ffUnreadableJournalText(unreadable, folder, open);
      return r;
    }
    // The names as read, before the judgement below drops some of them.
    std::vector<std::string> readNames = own;
    journalTables = ffJudgeOtherOwners(fs, folder, own, reads, foreign, foreignCommits);
    r.names = std::move(own);
    for (auto& [alias, primary] : aliases) {
      const auto at = std::find(r.names.begin(), r.names.end(), readNames[primary]);
      // A second name of a journal judged foreign stays with it: set aside.
      if (at == r.names.end()) {
        foreign.emplace_back(alias, std::string(ffLinkedFileWords()));
        primary = r.names.size();
      } else {
        primary = size_t(at - r.names.begin());
      }
    }
    std::erase_if(aliases, [&](const auto& a) { return a.second == r.names.size(); });
    for (size_t i = 0; i < reads.size(); ++i) {
      r.files.push_back(std::move(reads[i].headers));
      if (r.files.back().kind == TffJournalFile::NotAJournal) {
        report.failed.push_back(r.names[i]);
        r.passedOver.emplace_back(r.names[i], "The file is not a journal.");
      }
    }
    judged = std::move(reads);
  }
  const std::vector<std::string>& names = r.names;
  std::vector<TffJournalFile>& files = r.files;
  // A journal file of an older build that cannot be acted on is left where
  // it is (options.passOverOlderUnfit), planned as a file that holds no
  // journal: the plan neither replays nor removes it.
  auto olderBuilds = [&](size_t i) {
    return options.passOverOlderUnfit && files[i].kind == TffJournalFile::Journals &&
           files[i].journals.front().number == 0;
  };
  auto passOver = [&](size_t i, const std::string& why) {
    files[i] = TffJournalFile{};
    report.failed.push_back(names[i]);
    r.passedOver.emplace_back(names[i], why);
  };
  // Its first journal's records do not hold together: not what a crash
  // leaves of a journal, whose writes are whole up to where they stopped.
  auto passOverTorn = [&](size_t i) {
    if (olderBuilds(i) && !files[i].journals.front().complete && files[i].journals.front().torn) {
      passOver(i, "A journal record is damaged.");
    }
  };
  for (size_t i = 0; i < files.size(); ++i) passOverTorn(i);
  // Before anything is written: a journal that names a table elsewhere
  // belongs to another folder, or to this one under a name it had before
  // a copy or a move (journals of older builds). Neither is guessed at.
  auto placed = [&](size_t i) {
    const std::string outside = ffPlaceJournalRecords(files[i], folder);
    if (outside.empty()) return true;
    if (olderBuilds(i)) {
      passOver(i, "The journal names a file outside its folder: " + outside);
      return true;
    }
    report.refused = names[i];
    report.error = "The journal " + names[i] + " names a table outside the folder " + std::string(folder) + ": " +
                   outside + ". Open the folder where the journal was written, or move the journal away.";
    return false;
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (!placed(i)) return r;
  }
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
    }
  }
  if (!options.readOnly && !FolderReserve(fs, folder)) {
    // Rule 27 of the commit protocol: without a reserve the files set
    // aside in the folder (by an older build, or with FFSTRAN.CFG gone)
    // are the only word on the numbers they took: the chain goes past
    // them, from their record headers, so that none is given twice and a
    // reserve made now lies past them when they are put back.
    for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
      if (FindFirst(dir + "*." + ffcJournalExt + suffix + "*", 0, sr) != 0) continue;
      std::vector<std::string> aside;
      do {
        aside.push_back(dir + sr.Name);
      } while (FindNext(sr) == 0);
      FindClose(sr);
      for (const std::string& name : aside) {
        const TffJournalFileRead read = ffReadJournalFile(fs, name, false);
        for (const TffJournalEntry& e : read.headers.journals) {
          if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
        }
      }
    }
  }
  const std::string cfgName = dir + ffcTransConfigName;
  std::string foreignMark;
  report.checkpointed = ffReadCheckpointMark(fs, folder, &foreignMark, &journalTables);
  if (!foreignMark.empty()) foreign.emplace_back(cfgName, foreignMark);
  r.foreignMark = !foreignMark.empty();
  TffRecoveryPlan& plan = r.plan;
  plan = ffPlanRecovery(files, report.checkpointed);
  // Planned from the record headers; the images of what is to be replayed
  // are read now, and checked. A journal whose records do not check out
  // breaks the chain where the headers did not: planned again, until every
  // file the plan replays is read whole. Nothing else is: a file set aside,
  // past a break or only removed costs the open its headers.
  // The images of file `f`, read from the file judged and checked: false
  // when it cannot be read or names a table elsewhere (refused).
  auto readImages = [&](size_t f) {
    try {
      files[f] = ffReadJournalImages(judged[f], std::move(files[f]));
    } catch (const Exception& e) {
      refuseUnread(f, e);
      return false;
    }
    passOverTorn(f);
    return placed(f);
  };
  auto readReplayed = [&](TffRecoveryPlan& p, bool resume) {
    for (bool again = true; again;) {
      again = false;
      std::vector<size_t> wanted;
      for (const auto& [f, j] : p.replay) wanted.push_back(f);
      for (size_t f : wanted) {
        if (!files[f].headersOnly) continue;
        if (!readImages(f)) return false;
        again = true;
      }
      if (again) p = ffPlanRecovery(files, report.checkpointed, resume);
    }
    return true;
  };
  if (!readReplayed(plan, false)) return r;
  // The refusal of a mark ahead of the tables (ffCheckFolderRecord) rests
  // on the covered journals it names being complete: one read to its
  // headers only is read whole and checked first, so that a damaged one is
  // no journal, as it is to the plan, and the plan is made again without
  // it. Covered journals the tables hold cost no more than their headers.
  if (report.checkpointed) {
    for (;;) {
      std::set<size_t> named;
      if (!plan.markFits ||
          CheckCoveredJournalsHeld(fs, names, files, *report.checkpointed, cfgName, &named).empty()) {
        break;
      }
      std::erase_if(named, [&](size_t f) { return !files[f].headersOnly; });
      if (named.empty()) break;
      for (size_t f : named) {
        if (!readImages(f)) return r;
      }
      plan = ffPlanRecovery(files, report.checkpointed);
      if (!readReplayed(plan, false)) return r;
    }
  }
  // Taken first: a chain the tables hold whole has nothing to bring back,
  // and its files go rather than being set aside again below.
  bool heldWhole = false;
  if (plan.replay.empty() && plan.lostCommits > 0 && !plan.markFits) {
    // Rule 30 of the commit protocol: a chain whose start a recovery
    // removed after replaying it, where no mark covers it (a kill among the
    // removals), is held by the tables, not lost. Its files are read whole
    // first: a damaged journal among them breaks the chain there.
    TffRecoveryPlan held = ffPlanRecovery(files, report.checkpointed, true);
    // A chain silent on a table is held by no judgement (rule 32): one
    // silent from its first journal is not read whole to be told so.
    if (held.resumed && !held.replay.empty() && !SilentFromItsFirstJournal(fs, files, held)) {
      if (!readReplayed(held, true)) return r;
      if (held.resumed && !held.replay.empty() && TablesHoldChain(fs, files, held)) {
        // Nothing to replay; its files go first, oldest first (rule 30),
        // and the count starts past it.
        held.held = std::move(held.replay);
        held.replay.clear();
        held.chain = 0;
        held.resumed = false;
        plan = std::move(held);
        heldWhole = true;
      } else {
        // Read whole, a journal the record headers passed may not check
        // out: the plan counts the files as now read (as below).
        plan = ffPlanRecovery(files, report.checkpointed);
      }
    }
  }
  if (!heldWhole && plan.replay.empty() && plan.lostCommits > 0 && !plan.markFits && foreignMark.empty()) {
    // A chain set aside and put back after saves that started chains of
    // their own (the folder's mark no longer names it): its commits come
    // back when every table it writes is still exactly as it left them,
    // whatever those saves wrote to other tables. Its header images tell
    // how it left them, so its files are read whole first.
    TffRecoveryPlan resumed = ffPlanRecovery(files, report.checkpointed, true);
    // One silent on a table from its first journal is set aside on its
    // record headers (rule 32): read whole, a journal of any size cost
    // the open the whole of it, only to be set aside again.
    if (resumed.resumed && !resumed.replay.empty() && !SilentFromItsFirstJournal(fs, files, resumed)) {
      if (!readReplayed(resumed, true)) return r;
      // Journals at its head that the tables hold (an older build set
      // their file aside with the chain) are neither replayed nor lost:
      // the chain goes on from the first they lack, and is counted so.
      const size_t held = HeldChainHead(fs, files, resumed);
      DWORD head = 0;  // the number of the chain's first journal, when some are held
      if (held > 0) {
        const auto [f, j] = resumed.replay.front();
        head = files[f].journals[j].number;
        resumed.held.assign(resumed.replay.begin(), resumed.replay.begin() + std::ptrdiff_t(held));
        resumed.replay.erase(resumed.replay.begin(), resumed.replay.begin() + std::ptrdiff_t(held));
      }
      // Or a replay of it a kill cut short, which this open finishes (rule
      // 33 of the commit protocol).
      bool exact = false, begun = false;
      std::optional<std::vector<TffTableMisfit>> misfits;
      if (resumed.resumed && !resumed.replay.empty()) {
        misfits = findMisfits(files, resumed, exact, begun);
        if (!misfits) return r;
      }
      if (misfits && misfits->empty() && (exact || begun)) {
        plan = std::move(resumed);
      } else {
        // Read whole, a journal the record headers passed may not check
        // out: no commit to bring back, and its own was counted when the
        // open that set it aside did (or the tables hold it, from an intact
        // copy replayed since). The plan counts it as the files now read,
        // past the journals the tables hold.
        plan = ffPlanRecovery(files, report.checkpointed);
        const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
        if (held > 0 && plan.lostFrom == head && range >= Integer(held)) {
          plan.lostCommits -= Integer(held);
          plan.lostFrom += DWORD(held);
        }
      }
    }
  }
  if (!plan.replay.empty() && !plan.lostOlder.empty() && !plan.legacy && foreignMark.empty()) {
    // An older chain put back beside the one replayed (set aside or moved
    // out while the folder's saves started a chain of their own): its
    // commits come back when every table it writes holds exactly the state
    // it continues, with every block it added (rule 22 of the commit
    // protocol), and no newer chain writes one of them. Saves to other
    // tables cost it nothing; a save to one of its tables continued the
    // same state without it, and the chain stays aside. Each older chain
    // is planned alone, from its oldest journal present, its files read
    // whole first.
    using Ref = std::pair<size_t, size_t>;
    auto olderEntry = [&](const TffJournalEntry& e) {
      return e.complete && e.linkValid && e.chained && !e.records.empty() &&
             std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number) != plan.lostOlder.end();
    };
    // Their files are read whole first, and the plan made again: read to
    // their record headers, a damaged journal among them passed for a
    // commit this open cannot bring back and was counted, though nothing
    // can be brought back from it and its commit was counted when it was
    // set aside (or is in the tables already, from an intact copy put back
    // and replayed since). Counted once, as the open that set it aside did.
    bool reread = false;
    for (size_t f : plan.keepAside) {
      const std::vector<TffJournalEntry>& js = files[f].journals;
      if (!files[f].headersOnly || std::none_of(js.begin(), js.end(), olderEntry)) continue;
      if (!readImages(f)) return r;
      reread = true;
    }
    if (reread) plan = ffPlanRecovery(files, report.checkpointed, plan.resumed);
    auto tablesOf = [&](const std::vector<Ref>& refs) {
      std::set<std::string> tables;
      for (const auto& [f, j] : refs) {
        for (const TffJournalRecord& rec : files[f].journals[j].records) {
          if (!rec.before) tables.insert(ChangeFileExt(rec.file, ".FF2"));
        }
      }
      return tables;
    };
    std::set<DWORD> olderChains;
    for (size_t f : plan.keepAside) {
      for (const TffJournalEntry& e : files[f].journals) {
        if (olderEntry(e)) olderChains.insert(e.chain);
      }
    }
    std::set<std::string> taken = tablesOf(plan.replay);
    for (const DWORD chain : olderChains) {
      // The files of the chain alone (each file holds one chain: a reused
      // file starts a chain afresh); the others hold no journal here, so
      // that the plan's indexes are those of `files`.
      auto chainFiles = [&] {
        std::vector<TffJournalFile> only(files.size());
        for (size_t f = 0; f < files.size(); ++f) {
          const std::vector<TffJournalEntry>& js = files[f].journals;
          const bool ofChain =
              std::find(plan.keepAside.begin(), plan.keepAside.end(), f) != plan.keepAside.end() &&
              std::any_of(js.begin(), js.end(), [&](const TffJournalEntry& e) { return olderEntry(e) && e.chain == chain; }) &&
              std::all_of(js.begin(), js.end(), [&](const TffJournalEntry& e) { return !e.linkValid || (e.chained && e.chain == chain); });
          if (ofChain) only[f] = files[f];
        }
        return only;
      };
      std::vector<TffJournalFile> only = chainFiles();
      TffRecoveryPlan alone = PlanOlderChain(only, chain, report.checkpointed);
      if (alone.replay.empty() || alone.lostCommits != 0) continue;
      const std::set<std::string> tables = tablesOf(alone.replay);
      if (std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return taken.count(t) != 0; })) continue;
      for (const auto& [f, j] : alone.replay) {
        if (files[f].headersOnly && !readImages(f)) return r;
      }
      only = chainFiles();
      const TffRecoveryPlan whole = PlanOlderChain(only, chain, report.checkpointed);
      // Rule 33 of the commit protocol: an open that replayed it before
      // the newer chain and was killed part way left its tables in states
      // only its own commits stamped; set aside now, those tables would be
      // served torn (blocks of its past their headers).
      bool exact = false, begun = false;
      if (whole.replay != alone.replay || whole.lostCommits != 0) continue;
      const std::optional<std::vector<TffTableMisfit>> misfits = findMisfits(only, whole, exact, begun);
      if (!misfits) return r;
      if (!misfits->empty() || !(exact || begun)) continue;
      taken.insert(tables.begin(), tables.end());
      // Replayed before the newer chain, whose mark the recovery writes;
      // its files go with the chain's.
      plan.replay.insert(plan.replay.begin(), whole.replay.begin(), whole.replay.end());
      for (size_t f = 0; f < only.size(); ++f) {
        if (only[f].kind == TffJournalFile::NotAJournal) continue;
        std::erase(plan.keepAside, f);
        plan.remove.push_back(f);
        for (const TffJournalEntry& e : only[f].journals) {
          if (!olderEntry(e)) continue;
          plan.lostOlder.erase(std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number));
          --plan.lostCommits;
        }
      }
    }
  }
  // Every file this open reads whole is read: a journal whose records do
  // not check out gives the LSN counter nothing to go past, as when every
  // file was read whole.
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.complete && e.LSN() != 0) report.journalLSNs.push_back(e.LSN());
    }
  }
  judged.clear();
  report.markFits = plan.markFits;
  {
    // Every table is judged before the refusal is made, by the journals
    // and by the record alike: one refusal names every file that
    // disagrees, so that putting back the one named never meets the next.
    std::string misfitRefusal, misfitFile;
    bool exact = false, begun = false;
    const std::optional<std::vector<TffTableMisfit>> found = findMisfits(files, plan, exact, begun);
    if (!found) return r;
    const std::vector<TffTableMisfit>& misfits = *found;
    // A replay of the chain a kill cut short (rule 33 of the commit
    // protocol) left it as much this folder's as the tables it continues.
    plan.tablesExact = misfits.empty() && (exact || begun) && !plan.replay.empty();
    if (!misfits.empty()) {
      misfitRefusal = ffSettleTableMisfits(names, files, report.checkpointed, misfits, plan);
      if (!misfitRefusal.empty()) misfitFile = misfits.front().table;
    }
    // Set aside because the folder's saves went on past the chain, not past
    // a damaged or missing journal: misfits settled without a refusal, or
    // journals kept aside that the folder's own mark does not fit (a
    // put-back chain that later saves overtook).
    report.keptAsideSuperseded =
        (!misfits.empty() && misfitRefusal.empty()) ||
        (report.checkpointed && foreignMark.empty() && !plan.markFits && !plan.keepAside.empty());
    std::optional<TffHeaderReads> headers;
    const bool otherWork = !foreign.empty() || !misfitRefusal.empty() || decidedMoves;
    TffRecordCheck check = ffCheckFolderRecord(fs, folder, names, files, report.checkpointed, !foreignMark.empty(),
                                               plan, otherWork, &headers);
    std::string jointRefusal, jointFile;
    if (JournalsWait(plan) || otherWork) {
      // Rule 23 of the commit protocol, before the replay rather than at
      // the tables' opens after it: a table that cannot stand beside the
      // others once the journals are in refuses the folder while every
      // file is as it was. With nothing to write, each table's open judges
      // it (R3 of ffsrfrec.h).
      if (!headers) headers = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
      std::set<std::string> named;
      for (const TffTableMisfit& m : misfits) named.insert(m.table);
      if (!check.error.empty()) {
        for (const TffRecordMisfit& m : check.misfits) named.insert(m.file);
      }
      jointRefusal = TablesOfCommitRefusal(*headers, files, plan, check.record, named, jointFile);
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
      return r;
    }
  }
  {
    // Rule 28: where FFSTRAN.CFG can hold no decision (missing, another
    // user's, cut short), an open that set files aside recorded none, and
    // one a kill cut short left the commits of the files it had moved to
    // no later open. Until an open completes (the folder's open makes the
    // file), the files set aside are counted from their own record headers
    // beside the chain, each commit once: told again rather than never.
    std::vector<std::pair<std::string, std::string>> counted = foreign;
    std::vector<std::string> aside;
    if (!options.readOnly && !ffTransConfigHoldsDecisions(fs, folder)) {
      for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
        if (FindFirst(dir + "*." + ffcJournalExt + suffix + "*", 0, sr) == 0) {
          do {
            aside.push_back(dir + sr.Name);
          } while (FindNext(sr) == 0);
          FindClose(sr);
        }
      }
      std::sort(aside.begin(), aside.end());
    }
    // Rule 31: what the overruled decision moved before a kill held
    // commits its own count told; told now from the files themselves,
    // each commit once beside the chain's. A file it moved that is gone
    // since, or can no longer be read, tells nothing: the decision's own
    // count then stands in for it, a loss told in part twice rather than
    // short.
    bool uncounted = false;
    std::set<std::string> movedBefore;  // its files under the names it gave them
    for (const TffSetAsideMove& m : r.overruled ? r.overruled->moves : std::vector<TffSetAsideMove>{}) {
      // Still under its name: read as any journal above.
      const auto listed = sizes.find(dir + m.name);
      if (listed != sizes.end() && ffIsDecidedFile(fs, listed->first, listed->second, m)) continue;
      const std::string name = dir + m.aside;
      if (!MovedAsDecided(fs, name, m)) {
        uncounted = true;
        continue;
      }
      // One it could not read when it decided told nothing then either.
      if (m.head != 0) movedBefore.insert(name);
      if (std::find(aside.begin(), aside.end(), name) == aside.end()) aside.push_back(name);
    }
    for (const std::string& name : aside) {
      const TffJournalFileRead read = ffReadJournalFile(fs, name, false);
      if (read.outcome != TffJournalFileRead::Read && read.outcome != TffJournalFileRead::Foreign) {
        uncounted |= movedBefore.count(name) != 0;
        continue;
      }
      std::vector<TffLinkedJournalId> ids;
      const Integer held = CountForeignCommits(read.headers, ids);
      if (held == 0) continue;
      foreignCommits.push_back({counted.size(), held, std::move(ids), read.device, read.inode});
      counted.emplace_back(name, std::string());
    }
    report.lostCommits = LostCommits(plan, report.checkpointed, foreignCommits, counted);
    if (uncounted) report.lostCommits += r.overruled->lostCommits;
    for (size_t i = 0; i < counted.size(); ++i) {
      if (i < foreign.size()) {
        foreign[i].second = std::move(counted[i].second);
      } else if (!counted[i].second.empty()) {
        report.keptAside.push_back(counted[i].first);  // it holds commits the tables lack
      }
    }
  }
  {
    // One decision: what the earlier open decided, then this open's own.
    TffSetAsideDecision& d = r.decision;
    if (r.overruled) {
      // The files it moved are counted above; the counter and the chain go
      // on past what it found all the same (rule 27 of the commit protocol).
      report.highestNumber = std::max(report.highestNumber, r.overruled->highestNumber);
      if (r.overruled->highestLSN != 0) report.journalLSNs.push_back(r.overruled->highestLSN);
    }
    if (r.decided) {
      d = *r.decided;
      report.lostCommits += d.lostCommits;
      report.keptAsideSuperseded |= d.superseded;
      // Its files are read no further: the counter and the chain go on
      // past what they held all the same (rule 27 of the commit protocol).
      report.highestNumber = std::max(report.highestNumber, d.highestNumber);
      if (d.highestLSN != 0) report.journalLSNs.push_back(d.highestLSN);
    }
    d.lostCommits = report.lostCommits;
    d.superseded = report.keptAsideSuperseded;
    d.highestNumber = report.highestNumber;
    for (DWORD lsn : report.journalLSNs) d.highestLSN = std::max(d.highestLSN, lsn);
    std::set<std::string> taken;
    for (const TffSetAsideMove& m : d.moves) taken.insert(dir + m.aside);
    auto add = [&](const std::string& name, const char* suffix, bool isForeign, const std::string& owner) {
      d.moved = false;  // recorded before this file moves (rule 31)
      const std::string aside = ffAsideName(fs, name, suffix, taken);
      taken.insert(aside);
      const auto found = sizes.find(name);
      const UInt64 size = found == sizes.end() ? 0 : found->second;
      d.moves.push_back({ExtractFileName(name), ExtractFileName(aside), size, ffSetAsideFileHead(fs, name, size),
                         isForeign, owner});
    };
    for (size_t i = 0; i + (r.foreignMark ? 1 : 0) < foreign.size(); ++i) {
      add(foreign[i].first, ffcForeignSuffix, true, foreign[i].second);
    }
    for (size_t f : plan.keepAside) add(names[f], ffcUnrecoveredSuffix, false, {});
  }
  if (options.readOnly) {
    // Its tables hold less than was acknowledged, and this open may write
    // nothing to bring it back: served, they would show an older state.
    if (CommitsWait(plan)) {
      std::set<size_t> waiting(plan.keepAside.begin(), plan.keepAside.end());
      for (const auto& j : plan.replay) waiting.insert(j.first);
      // Commits past a break lie in a file set aside.
      assert(!waiting.empty());
      std::string list;
      for (size_t f : waiting) list += (list.empty() ? "" : ", ") + ExtractFileName(names[f]);
      report.refused = names[*waiting.begin()];
      report.error = "The folder " + std::string(folder) + " holds journals of commits that its tables do not hold "
                     "yet (" + list + "), and it was opened for reading only, which writes nothing. Open it once "
                     "for writing (in a program that may write it, or with the server's read-only setting off), "
                     "so that they are written into the tables, then open it again.";
    }
    return r;
  }
  // Every precondition before the first write: a refused open changes no
  // file, so whoever then removes the journals keeps whole tables.
  if (!plan.replay.empty() || !plan.remove.empty() || !plan.keepAside.empty() || !foreign.empty() || decidedMoves) {
    std::set<std::string> tables;
    for (const auto& [f, j] : plan.replay) tables.merge(ffTablesWritten(fs, files[f].journals[j].records));
    // A foreign mark is set aside, and the mark written into a new file.
    const std::string refusal = ffCheckRecoveryWritable(
        fs, folder, tables, !plan.legacy && !plan.replay.empty() && foreignMark.empty(), report.refused);
    if (!refusal.empty()) report.error = refusal;
  }
  return r;
}
}  // namespace

TffFolderRecovery ffPlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                       const TffFolderRecoveryOptions& options) {
  TffFolderRecovery r = PlanFolderRecovery(fs, folder, options, true);
  // Rule 31 of the commit protocol: the open that decided replayed every
  // journal the folder then let it, and its mark covers them; a replay now
  // follows a journal that was not there, and the break the decision was
  // made at may be healed. The files present decide, the decision's files
  // among them.
  if (!r.decided || !r.report.refused.empty() || r.plan.replay.empty()) return r;
  return PlanFolderRecovery(fs, folder, options, false);
}

namespace {
// Whether the file `f` of `r` goes before the recovery's mark (rule 19h of
// the commit protocol): nothing of it is replayed or held, and it holds
// journals the folder's mark covers, which the new mark will not. Past a
// fitting mark, every such file with journals; past one that does not fit
// (the tables' LSNs decide), a file whose linked journals are all of the
// chain that mark closed, at or below its number: the mark's own word
// covers them, and gone they tell nothing of whether it fits.
bool GoesBeforeTheMark(const TffFolderRecovery& r, size_t f) {
  const TffRecoveryPlan& plan = r.plan;
  const std::vector<TffJournalEntry>& journals = r.files[f].journals;
  for (const auto* chain : {&plan.held, &plan.replay}) {
    if (std::any_of(chain->begin(), chain->end(), [&](const auto& j) { return j.first == f; })) return false;
  }
  if (journals.empty() || plan.markFits) return !journals.empty();
  const std::optional<TffCheckpointMark>& mark = r.report.checkpointed;
  if (!mark || !mark->chained || mark->prev == plan.chain) return false;
  auto covered = [&](const TffJournalEntry& e) {
    return e.linkValid && e.chained && e.chain == mark->prev && Integer(e.number - mark->number) <= 0;
  };
  return std::any_of(journals.begin(), journals.end(), covered) &&
         std::all_of(journals.begin(), journals.end(), [&](const TffJournalEntry& e) { return !e.linkValid || covered(e); });
}

// Rule 19h of the commit protocol: before a recovery that replays a chain
// writes the mark that covers that chain alone, the files of journals the
// folder's mark covers, nothing replayed from them, go (GoesBeforeTheMark),
// with their second names, and the folder is synced. Left beside the new
// mark by a kill or a power cut, such a file fitted it no more (rule 19g),
// and the next open took its journals for another moment's: the commits
// the tables hold counted lost and set aside, FFSTRAN.CFG called behind its
// tables. Each removal cut short leaves the folder's mark in force, which
// still covers what is left. Adds the names removed to `gone`; false (the
// open refused, the journals kept for the next open, which replays the
// chain again under the same mark) when one cannot go.
bool RemoveCoveredFirst(TffFileSystem& fs, TffFolderRecovery& r, const TffFolderRecoveryHooks& hooks,
                        std::set<std::string>& gone) {
  const TffRecoveryPlan& plan = r.plan;
  TffRecoveryReport& report = r.report;
  if (plan.legacy || plan.replay.empty()) return true;
  auto remove = [&](const std::string& name, size_t f) {
    try {
      fs.Delete(name);
      gone.insert(name);
      return true;
    } catch (const Exception& e) {
      report.refused = name;
      report.error = ffUnremovableJournalText(name, r.files[f], r.folder, ffFileErrorReason(e));
      return false;
    }
  };
  for (size_t f : plan.remove) {
    if (!GoesBeforeTheMark(r, f)) continue;
    if (!remove(r.names[f], f)) return false;
    report.discarded.push_back(r.names[f]);
    if (hooks.discarded) hooks.discarded(r.names[f]);
    for (const auto& [alias, primary] : r.aliases) {
      if (primary != f) continue;
      if (!remove(alias, f)) return false;
      report.aliases.push_back(alias);
      if (hooks.aliasRemoved) hooks.aliasRemoved(alias, r.names[f]);
    }
  }
  if (gone.empty()) return true;
  try {
    fs.SyncFolder(r.folder);
  } catch (const Exception& e) {
    report.refused = r.folder;
    report.error = "The recovery of " + r.folder + " cannot sync the folder (" + ffFileErrorReason(e) +
                   "). The journals are kept for the next open.";
    return false;
  }
  return true;
}
}  // namespace

TffRecoveryReport ffCarryOutFolderRecovery(TffFileSystem& fs, TffFolderRecovery& r,
                                           const TffFolderRecoveryHooks& hooks) {
  assert(r.report.refused.empty());
  assert(r.names.size() == r.files.size());
  assert(std::none_of(r.plan.replay.begin(), r.plan.replay.end(),
                      [&](const auto& fj) { return r.files[fj.first].headersOnly; }));
  TffRecoveryReport& report = r.report;
  const TffRecoveryPlan& plan = r.plan;
  const std::vector<std::string>& names = r.names;
  const std::vector<TffJournalFile>& files = r.files;
  const std::string& folder = r.folder;
  const std::string cfgName = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
  bool renamed = false;  // a file of the folder was renamed or removed: the folder is synced
  auto failed = [&](const std::string& name, const std::string& why) {
    report.failed.push_back(name);
    if (hooks.fileFailed) hooks.fileFailed(name, why);
  };
  // Rule 30 of the commit protocol: what such a file held is in the tables
  // (or was never acknowledged), so it is no file left unread.
  auto unremoved = [&](const std::string& name, const std::string& why) {
    report.unremoved.emplace_back(name, why);
    if (hooks.fileFailed) hooks.fileFailed(name, why);
  };
  auto setAside = [&](const std::vector<std::pair<std::string, std::string>>& which) {
    for (TffForeignFile& f : ffSetAsideForeign(fs, which)) {
      if (hooks.setAside) hooks.setAside(f);
      renamed |= !f.aside.empty();
      report.foreign.push_back(std::move(f));
    }
  };
  // Before the replay: its mark goes into a file of the engine's own. The
  // mark first: left in place, the engine would go on writing its marks into
  // a file another user may change, and the folder is refused.
  std::vector<std::pair<std::string, std::string>> foreign = r.foreign;
  if (r.foreignMark) {
    setAside({foreign.back()});
    foreign.pop_back();
    if (report.foreign.back().aside.empty()) {
      report.refused = cfgName;
      report.error = ffForeignFileText(report.foreign.back()) + " Nothing else was written. Move the file " +
                     cfgName + " away, and open the folder again.";
      return report;
    }
  }
  // What this open sets aside, and the loss it reports, is recorded before
  // the first of those files moves: a kill at any later step leaves the
  // decision to the next open, which finishes it and reports the same loss
  // (rule 28 of the commit protocol). Not recorded (no FFSTRAN.CFG of the
  // engine's own, or it cannot be replaced), the files move all the same.
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  // An overruled decision is replaced first (rule 31), by this open's own
  // or by none: a kill after this open's first replay or move would leave
  // it to move the files this open replays.
  assert(!r.overruled || !r.decided);
  const bool toRecord = (!r.decision.moves.empty() || r.overruled) && r.decision != r.decided;
  std::optional<TffSetAsideDecision> decision;
  if (!r.decision.moves.empty() || r.decision.lostCommits > 0) decision = r.decision;
  const bool recorded = toRecord && ffWriteSetAsideDecision(fs, folder, decision);
  if (toRecord && !recorded && ffTransConfigHoldsDecisions(fs, folder)) {
    // A file of the engine's own that takes no decision (a full disk, a
    // failing one): moved unrecorded, files a kill left set aside would be
    // counted by no later open, which finds the file and takes its word.
    // Nothing has moved yet; the next open tries again.
    report.refused = cfgName;
    report.error = "The recovery of " + folder + " cannot record in " + cfgName +
                   " which journal files it sets aside: the file cannot be written. Nothing was written, and the "
                   "journals wait for the next open.";
    return report;
  }
  // Moves a file as decided: answers its new name (full path), also when an
  // earlier open moved it or it was moved out since; empty when it stays.
  auto move = [&](const TffSetAsideMove& m) -> std::string {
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
      if (!m.foreign) failed(from, e.Message());
      return {};
    }
  };
  for (const TffSetAsideMove& m : r.decision.moves) {
    if (!m.foreign) continue;
    TffForeignFile f{dir + m.name, m.owner, move(m)};
    // Left where it is: it is never read as a journal or mark all the
    // same, and the next open tries again.
    renamed |= !f.aside.empty();
    if (hooks.setAside) hooks.setAside(f);
    report.foreign.push_back(std::move(f));
  }
  // Only a journal with before images offers a choice; one answer serves
  // every such journal of the chain.
  auto offersChoice = [&](size_t f, size_t j) {
    const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
    return std::any_of(records.begin(), records.end(), [](const TffJournalRecord& rec) { return rec.before; });
  };
  std::optional<bool> choice;
  for (const auto& [f, j] : plan.replay) {
    if (!choice && hooks.commitChoice && offersChoice(f, j)) choice = hooks.commitChoice(names[f]);
  }
  auto commits = [&](size_t f, size_t j) { return !choice || *choice || !offersChoice(f, j); };
  // Past a checkpoint mark that fits the journals, or over tables that
  // hold the chain's start (rule 34 of the commit protocol), no LSN on disk
  // is compared.
  const bool skipNewer = ReplayKeepsNewerBlocks(plan);
  TffBlockChains chains;
  for (const auto& [f, j] : plan.replay) {
    if (commits(f, j)) ffNoteBlockChains(files[f].journals[j].records, chains);
  }
  for (const auto& [f, j] : plan.replay) {
    const bool commit = commits(f, j);
    if (hooks.replaying) hooks.replaying(names[f], commit, choice && offersChoice(f, j));
    try {
      ffReplayJournal(fs, files[f].journals[j].records, commit, commit && skipNewer, &chains);
    } catch (const Exception& e) {
      // Every journal stays for the next attempt: later ones build on this.
      report.error = e.Message();
      report.unreplayed.push_back(names[f]);
      return report;
    }
  }
  if (hooks.recordTables && !plan.replay.empty()) {
    // What the journals wrote, forward or back, is the folder's state now:
    // recorded before any journal goes, so that a crash in between replays
    // them again rather than leave tables behind the record. Journals of
    // older builds have no mark to cover them: this record, then their
    // removal below, is all that orders them.
    std::set<std::string> written;
    for (const auto& [f, j] : plan.replay) {
      for (const TffJournalRecord& rec : files[f].journals[j].records) written.insert(rec.file);
    }
    try {
      ffRecordTablesAsOnDisk(fs, folder, written);
    } catch (const Exception& e) {
      report.error = e.Message();
      report.unreplayed.push_back(names[plan.replay.front().first]);
      return report;
    }
  }
  auto replayedFrom = [&](size_t f) {
    return std::any_of(plan.replay.begin(), plan.replay.end(), [&](const auto& j) { return j.first == f; });
  };
  // Rule 19h of the commit protocol: gone before the mark below is written.
  std::set<std::string> goneFirst;
  if (!RemoveCoveredFirst(fs, r, hooks, goneFirst)) return report;
  if (!plan.legacy && !plan.replay.empty()) {
    // Rule 19 of the commit protocol: the replayed journals are in the
    // tables, flushed. Removed in any order, a crash in between would leave
    // the chain's start with holes after it, and a later recovery would
    // replay that start over the newer tables. Without the mark, every
    // journal stays and the folder is refused: opened, it would commit over
    // journals that the next recovery replays again.
    const auto& [f, j] = plan.replay.back();
    const DWORD number = files[f].journals[j].number;
    // The mark covers the chain replayed: its journals carry the id of the
    // mark before it.
    const TffCheckpointMark mark =
        plan.chain ? TffCheckpointMark{number, true, ffNewChainId(), plan.chain} : TffCheckpointMark{number, false, 0, 0};
    if (ffWriteCheckpointMark(fs, folder, mark)) {
      report.marked = mark;
    } else if (fs.Exists(cfgName)) {
      // A folder without a configuration file keeps no mark and recovers
      // by its LSNs: its files may go.
      report.refused = cfgName;
      report.error = "The recovery of " + folder + " cannot be recorded in " + cfgName +
                     ": the file cannot be written. The journals are kept for the next open.";
      return report;
    }
  }
  // Set aside before anything is removed: a crash in between leaves the
  // journals past the break to a later recovery, which finds them past a
  // break again.
  for (const TffSetAsideMove& m : r.decision.moves) {
    if (m.foreign) continue;
    const std::string aside = move(m);
    if (aside.empty()) continue;
    report.keptAside.push_back(aside);
    renamed = true;
  }
  // Rule 30 of the commit protocol: the files of the chain go in commit
  // order, oldest first, those the tables held already before those
  // replayed, so that a kill among the removals leaves the end of the
  // chain, which the tables hold; then the files nothing was replayed from.
  std::vector<size_t> removals;
  for (const auto* chain : {&plan.held, &plan.replay}) {
    for (const auto& [f, j] : *chain) {
      if (std::find(plan.remove.begin(), plan.remove.end(), f) != plan.remove.end() &&
          std::find(removals.begin(), removals.end(), f) == removals.end()) {
        removals.push_back(f);
      }
    }
  }
  for (size_t f : plan.remove) {
    if (std::find(removals.begin(), removals.end(), f) == removals.end() && goneFirst.count(names[f]) == 0) {
      removals.push_back(f);
    }
  }
  for (size_t f : removals) {
    try {
      fs.Delete(names[f]);
      const bool replayed = replayedFrom(f);
      (replayed ? report.replayed : report.discarded).push_back(names[f]);
      if (!replayed && hooks.discarded) hooks.discarded(names[f]);
      renamed = true;
    } catch (const Exception& e) {
      // Replayed again next time, harmlessly (rule 5 of the commit protocol).
      unremoved(names[f], e.Message());
    }
  }
  // Precondition 4: the other names of a journal go once it has (removed,
  // set aside, or recovered by the caller), by name: nothing is written
  // through them. While it stays, so do they: they are the same journal,
  // read once again by the next recovery.
  auto removeAlias = [&](const std::string& alias, const std::string& primary) {
    if (fs.Exists(primary)) return;
    try {
      fs.Delete(alias);
      report.aliases.push_back(alias);
      if (hooks.aliasRemoved) hooks.aliasRemoved(alias, primary);
      renamed = true;
    } catch (const Exception& e) {
      unremoved(alias, e.Message());
    }
  };
  for (const auto& [alias, primary] : r.aliases) {
    if (goneFirst.count(alias) == 0) removeAlias(alias, names[primary]);
  }
  // So do the second names of the files an earlier open decided to move.
  for (const auto& [alias, primary] : r.decidedAliases) removeAlias(alias, primary);
  // R3 of ffsrfrec.h: with nothing replayed, a table that disagrees with
  // the record, or cannot stand beside a table its last commit wrote (rule
  // 23 of the commit protocol), is refused at its own open, after this one.
  // Its checks run before any write, so while one is to be refused no
  // table file is cut (rule 22): putting back what was replaced gives the
  // folder as it was. A replay was judged so before it wrote (the plan).
  bool tableRefused = !report.recordMisfits.empty();
  if (!tableRefused && plan.replay.empty()) {
    std::optional<TffHeaderReads> read;
    if (!report.tableHeaders) read = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
    std::string file;
    tableRefused = !TablesOfCommitRefusal(report.tableHeaders ? *report.tableHeaders : *read, files, plan,
                                          report.record, {}, file)
                        .empty();
  }
  for (DWORD lsn : ffTrimTableFiles(fs, folder, !tableRefused)) report.journalLSNs.push_back(lsn);
  if (renamed) {
    try {
      fs.SyncFolder(folder);
    } catch (const Exception&) {
      // The journals are replayed and their removal is only tidiness: one
      // that comes back is replayed again, harmlessly.
    }
  }
  if (recorded || r.decided) {
    // Done moving: the decision goes once its loss is told, by the caller
    // (rule 28 of the commit protocol), or now. Until then a kill repeats
    // it, finding its files moved already.
    if (hooks.leaveDecision) {
      report.decisionLeft = ffReadSetAsideDecision(fs, folder, &report.decisionAt);
      if (!report.decisionLeft) report.decisionAt = 0;
    } else {
      ffWriteSetAsideDecision(fs, folder, std::nullopt);
    }
  } else if (hooks.leaveDecision && toRecord && decision) {
    // Moved unrecorded: the caller puts it into the file it makes.
    report.decisionLeft = decision;
  }
  return report;
}

TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder, bool readOnly) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder, {readOnly, {}});
  if (readOnly || !r.report.refused.empty()) return std::move(r.report);
  return ffCarryOutFolderRecovery(fs, r);
}

TffRecoveryReport ffRecoverFolderForOpen(TffFileSystem& fs, std::string_view folder) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder);
  if (!r.report.refused.empty()) return std::move(r.report);
  TffFolderRecoveryHooks hooks;
  hooks.leaveDecision = true;
  return ffCarryOutFolderRecovery(fs, r, hooks);
}
