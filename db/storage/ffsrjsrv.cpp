// The survey of a folder at its open (stage 1 of its recovery, ffsrjint.h):
// the one description of the folder every later stage reads: its journal
// files and their sizes, an earlier open's set-aside decision, each file
// read to its record headers and judged, the numbers taken and the mark.
// Reads only.
#include <algorithm>
#include <cassert>

#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrmode.h"
#include "platform/rtl/files.h"

namespace ffjrnl {

bool TffFolderWork::OlderBuilds(size_t i) const {
  return options.passOverOlderUnfit && r.files[i].kind == TffJournalFile::Journals &&
         r.files[i].journals.front().number == 0;
}

void TffFolderWork::PassOver(size_t i, const std::string& why) {
  r.files[i] = TffJournalFile{};
  r.report.failed.push_back(r.names[i]);
  r.passedOver.emplace_back(r.names[i], why);
}

void TffFolderWork::PassOverTorn(size_t i) {
  if (OlderBuilds(i) && !r.files[i].journals.front().complete && r.files[i].journals.front().torn) {
    PassOver(i, "A journal record is damaged.");
  }
}

bool TffFolderWork::Placed(size_t i) {
  const std::string outside = ffPlaceJournalRecords(r.files[i], folder);
  if (outside.empty()) return true;
  if (OlderBuilds(i)) {
    PassOver(i, "The journal names a file outside its folder: " + outside);
    return true;
  }
  r.report.refused = r.names[i];
  r.report.error = "The journal " + r.names[i] + " names a table outside the folder " + std::string(folder) + ": " +
                   outside + ". Open the folder where the journal was written, or move the journal away.";
  return false;
}

void TffFolderWork::RefuseUnread(size_t i, const Exception& e) {
  r.report.refused = r.names[i];
  r.report.error = ffUnreadableJournalText({{r.names[i], ffFileErrorReason(e)}}, folder);
}

namespace {
// Whether `name` (listed) is a file the heeded decision moves, still under
// its name: the decided file itself, by size and head; another one there
// since is read as any journal.
bool DecidedMove(TffFolderWork& w, const std::string& name) {
  if (!w.r.decided) return false;
  const std::string file = ExtractFileName(name);
  return std::any_of(w.r.decided->moves.begin(), w.r.decided->moves.end(), [&](const TffSetAsideMove& m) {
    return m.name == file && ffIsDecidedFile(w.fs, name, w.s.sizes[name], m);
  });
}

// The journal files of the folder, sorted, with their sizes.
void ListJournalFiles(TffFolderWork& w) {
  TSearchRec sr;
  if (FindFirst(w.s.dir + "*." + ffcJournalExt, 0, sr) == 0) {
    do {
      w.s.listed.push_back(w.s.dir + sr.Name);
      w.s.sizes[w.s.listed.back()] = UInt64(sr.Size);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(w.s.listed.begin(), w.s.listed.end());
}

// An earlier open that a kill cut short decided what to set aside: its
// files not moved yet are moved as it decided, unread, and its loss is this
// open's (one count for the folder's history, whatever step the kill
// stopped). Answers the decided files, left under their names or moved
// already, by identity (precondition 4 with rule 28), so that a second name
// of one is neither read nor counted (its commits are the decision's), and
// goes once the file has moved.
std::map<std::pair<UInt64, UInt64>, std::string> TakeDecision(TffFolderWork& w, bool heedDecision) {
  TffFolderRecovery& r = w.r;
  (heedDecision ? r.decided : r.overruled) = ffReadSetAsideDecision(w.fs, w.folder);
  // Rule 31: a decision whose files had all moved before the open that made
  // it answered left none under its name; one found there was put back
  // since, to be brought back, and the files present decide.
  if (r.decided && r.decided->moved && !ffDecisionMovedWhole(w.fs, w.folder, *r.decided)) {
    r.overruled = std::move(r.decided);
    r.decided.reset();
  }
  std::map<std::pair<UInt64, UInt64>, std::string> decidedIds;
  for (const TffSetAsideMove& m : r.decided ? r.decided->moves : std::vector<TffSetAsideMove>{}) {
    // Under its name only the decided file itself: another one there since
    // is read as any journal.
    const std::string name = w.s.dir + m.name, aside = w.s.dir + m.aside;
    for (const std::string& at : {name, aside}) {
      if (at == name && !DecidedMove(w, name)) continue;
      try {
        TffFileInfoPtr fi = ffNewFileInfo(at, ffcJournalExt, nullptr, &w.fs);
        fi->fiName = at;  // as it is: a file record forces the journal's extension
        ffOpenFileToRead(fi.get());
        const TffFileOwnership o = ffJudgedOwnership(w.fs, fi.get());
        if (o.inode != 0) decidedIds.emplace(std::pair(o.device, o.inode), name);
      } catch (const Exception&) {
        // Gone or unreadable: no second name of it is known.
      }
    }
  }
  return decidedIds;
}

// Each file listed read to its record headers and judged: a file the
// decision moves is left unread, a second name of a decided file or of a
// journal read already noted, another user's journal counted and set
// aside. Fills `r.names`, `r.files`, the aliases, `foreign` and the reads
// (`s.judged`). False when a journal cannot be read or is open to others.
bool ReadJournalFiles(TffFolderWork& w, const std::map<std::pair<UInt64, UInt64>, std::string>& decidedIds) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  // Files another user may have written, with who may change them: set
  // aside once nothing refuses the folder, never replayed or trusted as
  // journals or mark.
  std::vector<std::pair<std::string, std::string>>& foreign = r.foreign;
  std::vector<std::string> own;
  std::vector<TffJournalFileRead> reads;
  std::vector<std::pair<std::string, std::string>> unreadable, open;
  // Precondition 4: a second name of a journal read already, with the name
  // it was read under (its index among the reads, then, once they are
  // judged, in `names`).
  std::vector<std::pair<std::string, size_t>>& aliases = r.aliases;
  for (const std::string& name : w.s.listed) {
    if (DecidedMove(w, name)) {
      w.s.decidedMoves = true;
      continue;
    }
    // To its record headers: the images of a journal the plan replays are
    // read once it is known to be one (stage 2).
    TffJournalFileRead read = ffReadJournalFile(w.fs, name, false);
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
        if (held > 0) w.s.foreignCommits.push_back({foreign.size(), held, std::move(ids), read.device, read.inode});
        if (read.unread) w.s.unreadForeign.insert(name);
        foreign.emplace_back(name, read.why + (read.unread ? "; it could not be read, so the commits it holds could "
                                                             "not be counted"
                                                           : ""));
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
    // Before anything is written, and nothing set aside: the chain may go
    // on from any of them. Every one named, so that one open tells a
    // person all there is to put right (precondition 3).
    report.refused = unreadable.empty() ? open.front().first : unreadable.front().first;
    report.error = ffUnreadableJournalText(unreadable, w.folder, open);
    return false;
  }
  // The names as read, before the judgement below drops some of them.
  std::vector<std::string> readNames = own;
  w.s.journalTables = ffJudgeOtherOwners(w.fs, w.folder, own, reads, foreign, w.s.foreignCommits);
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
  w.s.judged = std::move(reads);
  return true;
}

// The highest journal number the files tell: none is given twice. Rule 27
// of the commit protocol: without a reserve, the files set aside in the
// folder (by an older build, or with FFSTRAN.CFG gone) are the only word on
// the numbers they took: the chain goes past them, from their record
// headers, so that none is given twice and a reserve made now lies past
// them when they are put back.
void TakeNumbers(TffFolderWork& w) {
  TffRecoveryReport& report = w.r.report;
  for (const TffJournalFile& f : w.r.files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
    }
  }
  if (w.options.readOnly || FolderReserve(w.fs, w.folder)) return;
  TSearchRec sr;
  for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
    if (FindFirst(w.s.dir + "*." + ffcJournalExt + suffix + "*", 0, sr) != 0) continue;
    std::vector<std::string> aside;
    do {
      aside.push_back(w.s.dir + sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
    for (const std::string& name : aside) {
      const TffJournalFileRead read = ffReadJournalFile(w.fs, name, false);
      for (const TffJournalEntry& e : read.headers.journals) {
        if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
      }
    }
  }
}

// Without a mark the folder trusts, the commits of a chain's first file
// gone would be counted by nothing: FFSTRAN.CFG another user may have
// written (a second name), or the one an open set aside for it before a
// kill, still says where the chain after it started (CountLoss).
void TakeStartWords(TffFolderWork& w) {
  if (w.r.report.checkpointed || (w.s.foreignMark.empty() && w.fs.Exists(w.s.cfgName))) return;
  std::vector<std::string> candidates;
  if (!w.s.foreignMark.empty()) candidates.push_back(w.s.cfgName);
  TSearchRec sr;
  if (FindFirst(w.s.cfgName + ffcForeignSuffix + "*", 0, sr) == 0) {
    do {
      candidates.push_back(w.s.dir + sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  for (const std::string& name : candidates) {
    const std::optional<TffCheckpointMark> mark = ffUntrustedCheckpointMark(w.fs, name);
    if (mark && mark->chained && mark->first != 0) w.s.startWords.push_back(*mark);
  }
}
}  // namespace

bool SurveyFolder(TffFolderWork& w, bool heedDecision) {
  TffFolderRecovery& r = w.r;
  TffRecoveryReport& report = r.report;
  r.folder = std::string(w.folder);
  w.s.dir = IncludeTrailingPathDelimiter(w.folder);
  w.s.cfgName = w.s.dir + ffcTransConfigName;
  // Before any file is judged by its owner and mode (ffsrmode.h); a
  // read-only open makes no file to look at.
  report.modesNotKept =
      w.options.readOnly ? ffNotedFolderModes(w.fs, w.folder) : ffProbeFolderModes(w.fs, w.folder);
  // Rule 29 of the commit protocol: FFSTRAN.CFG that cannot be read (a
  // read error, cut or garbled) refuses the open before anything is
  // written, as a journal that cannot be read does: taken as none, it would
  // serve a restored table as the folder's and tell no decided loss.
  if (const TffControlRead cfg = ffReadControlFile(w.fs, w.folder); cfg.status == TffControlRead::Unreadable) {
    report.refused = w.s.cfgName;
    report.error = ffUnreadableControlFileText(cfg, w.folder);
    return false;
  }
  ListJournalFiles(w);
  const std::map<std::pair<UInt64, UInt64>, std::string> decidedIds = TakeDecision(w, heedDecision);
  if (!ReadJournalFiles(w, decidedIds)) return false;
  for (size_t i = 0; i < r.files.size(); ++i) w.PassOverTorn(i);
  for (size_t i = 0; i < r.names.size(); ++i) {
    if (!w.Placed(i)) return false;
  }
  TakeNumbers(w);
  report.checkpointed = ffReadCheckpointMark(w.fs, w.folder, &w.s.foreignMark, &w.s.journalTables);
  if (!w.s.foreignMark.empty()) r.foreign.emplace_back(w.s.cfgName, w.s.foreignMark);
  r.foreignMark = !w.s.foreignMark.empty();
  TakeStartWords(w);
  assert(r.names.size() == r.files.size() && w.s.judged.size() == r.files.size());
  return true;
}

}  // namespace ffjrnl
