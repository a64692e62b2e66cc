#include "db/server/ffsrjour.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>

#include "db/server/ffsreng.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrmode.h"
#include "platform/rtl/files.h"

const char* ffJournalCompletenessText(TffJournalKind kind) {
  switch (kind) {
    case jkComplete: return "Complete journal file found!";
    case jkIncomplete: return "Incomplete journal file found!";
    case jkReplayFailed: return "Error processing journal file!";
    case jkUnrecovered: return "Journal files past a damaged or missing journal found!";
    default: return "Error processing file! Skipped the file.";
  }
}

const char* ffJournalActionText(TffJournalKind kind) {
  switch (kind) {
    case jkComplete: return "Recovery is possible!";
    case jkIncomplete: return "Recovery is impossible!";
    default: return "Cannot recover!";
  }
}

namespace {

// A journal's bytes judged by rules 1 to 3.
struct Judged {
  TffJournalKind kind = jkUnprocessable;
  std::string why;  // for kind 3
  std::vector<TffJournalRecord> records;
  DWORD lsn = 0;
  bool linked = false;  // one of the folder's chain, replayed in commit order
};

bool ValidBlockSize(DWORD n) { return n == 4096 || n == 8192 || n == 16384 || n == 32768 || n == 65536; }

// Adds a record to the journal's, its table named by its path in the
// folder; false (and the journal unprocessable) when it names a file outside
// the journal's folder (rule 2).
bool Take(Judged& j, TffJournalRecord r, const std::string& folder) {
  std::vector<TffJournalRecord> one{std::move(r)};
  const std::string outside = ffPlaceJournalRecords(one, folder);
  if (!outside.empty()) {
    j.kind = jkUnprocessable;
    j.why = "The journal names a file outside its folder: " + outside;
    j.records.clear();
    return false;
  }
  r = std::move(one.front());
  if (!r.before) j.lsn = std::max(j.lsn, r.LSN());
  j.records.push_back(std::move(r));
  return true;
}

Judged Judge(const std::vector<Byte>& bytes, const std::string& folder) {
  Judged j;
  if (bytes.size() < size_t(ffcJournalHeader) || ffGetDW(bytes.data(), 0) != ffc_SigJournalHeader) {
    j.why = "The file is not a journal.";
    return j;
  }
  const DWORD seed = ffGetDW(bytes.data(), 4);
  const bool complete = seed != 0;
  bool checksOut = true;
  size_t pos = ffcJournalHeader;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < size_t(ffcJournalRecordHeader)) {
      if (!complete) break;
      j.why = "The journal ends inside a record header.";
      return j;
    }
    const Byte* h = bytes.data() + pos;
    const DWORD blockSize = ffGetDW(h, 8);
    // Journals from before seeds have no last-record mark.
    const DWORD kind = ffGetDW(h, 12) & (seed == 1 ? ~DWORD(0) : ~ffcJournalLastRecord);
    const bool changes = ffGetDW(h, 0) == ffc_SigJournalChanges;
    if ((ffGetDW(h, 0) != ffc_SigJournalRecord && !changes) || !ValidBlockSize(blockSize) || kind > 1) {
      if (!complete) break;
      j.why = "A journal record is damaged.";
      return j;
    }
    const size_t data = ffJournalRecordData(h, bytes.size() - pos, seed);
    if (data == 0) {
      if (!complete) break;
      j.why = "A journal record's image is incomplete.";
      return j;
    }
    if (ffJournalRecordCRC(h, h + ffcJournalRecordHeader, DWORD(data), seed) != ffGetDW(h, ffcJournalCRCOffset)) {
      checksOut = false;
    }
    TffJournalRecord r;
    const char* path = reinterpret_cast<const char*>(h + 16);
    r.file.assign(path, strnlen(path, 255));
    r.block = ffGetDW(h, 4);
    r.before = kind == 1;
    r.changes = changes;
    r.blockSize = blockSize;
    if (changes) r.baseLSN = ffGetDW(h, ffcJournalRecordHeader);
    // A change record keeps its ranges, without the base and their length.
    r.image.assign(h + ffcJournalRecordHeader + (changes ? 8 : 0), h + ffcJournalRecordHeader + data);
    if (!Take(j, std::move(r), folder)) return j;
    pos += size_t(ffcJournalRecordHeader) + data;
    // Cut between two records when the file ends on a record not marked
    // last. What follows the marked one is left over from a longer journal
    // the file held before: a reused journal file keeps its length.
    const bool last = (ffGetDW(h, 12) & ffcJournalLastRecord) != 0;
    if (seed != 1 && last) break;
    if (seed != 1 && pos == bytes.size()) checksOut = false;
  }
  j.kind = complete && checksOut ? jkComplete : jkIncomplete;
  if (j.kind != jkComplete) {
    j.records.clear();
    return j;
  }
  // The journals of later commits that follow it in the file.
  std::vector<TffJournalRecord> more;
  if (seed != 1) ffReadFollowingJournals(bytes, pos, seed, more);
  for (TffJournalRecord& r : more) {
    if (!Take(j, std::move(r), folder)) return j;
  }
  return j;
}

// A journal file whose first journal is linked into its folder's chain.
bool IsLinked(const std::vector<Byte>& bytes) {
  if (bytes.size() < size_t(ffcJournalHeader + ffcJournalLinkHeader) ||
      ffGetDW(bytes.data(), 0) != ffc_SigJournalHeader || ffGetDW(bytes.data(), 4) <= 1) {
    return false;
  }
  const DWORD link = ffGetDW(bytes.data(), ffcJournalHeader);
  return link == ffc_SigJournalLink || link == ffc_SigJournalChainLink;
}

}  // namespace

bool TffRecoveryEngine::ShowJournalDialog(TffServerEngine& engine, const TffJournalCase& c) {
  bool answer = c.kind == jkComplete;
  if (engine.OnJournalDialog) answer = engine.OnJournalDialog(c);
  LogJournal(engine, c,
             c.kind == jkComplete ? (answer ? "Decision: Commit" : "Decision: Rollback") : "Decision: OK");
  return answer;
}

void TffRecoveryEngine::LogJournal(TffServerEngine& engine, const TffJournalCase& c, const std::string& decision) {
  std::vector<std::string> lines{ffJournalCompletenessText(c.kind), ffJournalActionText(c.kind)};
  if (!c.exceptionText.empty()) lines.push_back("  " + c.exceptionText);
  lines.push_back("  Alias: " + c.alias);
  lines.push_back("  Path: " + c.path);
  lines.push_back("  File: " + c.fileName);
  lines.push_back("  " + decision);
  engine.LogBlock(lines);
}

void TffRecoveryEngine::CheckFolder(TffServerEngine& engine, const std::string& alias, const std::string& path) {
  TffFileSystem& fs = engine.FileSystem();
  const std::string folder = ExcludeTrailingPathDelimiter(ResolvePathCase(ExpandFileName(path)));
  // Taken as a client's open of the alias takes it, and compared with the
  // alias's pin before anything in it is read: the alias's folder may have
  // been renamed and a link to another folder of the engine's user put in
  // its place since the alias list was read, and that folder's journals
  // are not this alias's to replay.
  const TFolderHandle taken(folder, !engine.LoginRequired());
  if (engine.RecoveryAliasRefusal(alias, path, taken) != 0 || taken.Fd() < 0) return;
  // From here on everything in the folder (the listing, its journals, its
  // tables, the mark, the renames) is reached through the folder taken, and
  // only while its path still leads there.
  try {
    fs.ServeFolder(folder, taken.Fd());
  } catch (const std::exception& e) {
    engine.LogString(std::string("Recovery check skipped: ") + e.what());
    return;
  }
  struct Served {
    TffFileSystem& fs;
    const std::string& folder;
    ~Served() { fs.StopServingFolder(folder); }
  } served{fs, folder};
  CheckServedFolder(engine, alias, folder);
}

void TffRecoveryEngine::CheckServedFolder(TffServerEngine& engine, const std::string& alias,
                                          const std::string& folder) {
  TffFileSystem& fs = engine.FileSystem();
  // The journals of a folder another process's engine works on are that
  // engine's, maybe still being written: it recovers them itself.
  std::optional<TffFolderHold> hold;
  try {
    hold.emplace(folder);
  } catch (const EffFolderInUse& e) {
    engine.LogString(std::string("Recovery check skipped: ") + e.what());
    return;
  }
  // Before any journal is judged by its owner and mode (ffsrmode.h).
  if (const std::string words = ffProbeFolderModes(fs, folder); !words.empty()) engine.NoteModesNotKept(folder, words);
  std::vector<std::string> names;
  TSearchRec sr;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  if (FindFirst(dir + "*." + ffcJournalExt, faReadOnly | faHidden | faSysFile | faArchive, sr) == 0) {
    do {
      if ((sr.Attr & faDirectory) == 0) names.push_back(sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(names.begin(), names.end());
  struct Pending {
    std::string name;
    Judged j;
  };
  std::vector<Pending> complete;
  std::vector<std::string> incomplete;  // removed once nothing refuses the folder
  bool removed = false;
  auto ask = [&](TffJournalKind kind, const std::string& name, const std::string& text) {
    return ShowJournalDialog(engine, {kind, alias, text, name, folder});
  };
  // Rule 7: the files of the folder's chain, planned together.
  std::vector<std::string> linkedNames;
  std::vector<TffJournalFile> linked;
  // Rule 9: files another user may have written, and who may change them.
  std::vector<std::pair<std::string, std::string>> foreign;
  // Every file is read before any is judged: another user's journals are
  // trusted or not by the tables the folder's journals write together.
  std::vector<std::string> readNames;
  std::vector<TffJournalFileRead> reads;
  std::vector<std::pair<std::string, std::string>> unreadable, open;
  // Second names of a journal read already, each with the name it was read
  // under: the same bytes, replayed once.
  std::vector<std::pair<std::string, std::string>> aliases;
  for (const auto& name : names) {
    try {
      TffJournalFileRead read = ffReadJournalFile(fs, dir + name);
      switch (read.outcome) {
        case TffJournalFileRead::Gone: continue;
        case TffJournalFileRead::Foreign: foreign.emplace_back(dir + name, read.why); continue;
        case TffJournalFileRead::Unreadable: unreadable.emplace_back(dir + name, read.why); continue;
        case TffJournalFileRead::OpenToOthers: open.emplace_back(dir + name, read.why); continue;
        case TffJournalFileRead::NotAJournal: throw Exception(read.why);
        case TffJournalFileRead::Read: break;
      }
      if (const size_t same = ffEarlierReadOfFile(reads, read); same < reads.size()) {
        aliases.emplace_back(name, ExtractFileName(readNames[same]));
        continue;
      }
      readNames.push_back(dir + name);
      reads.push_back(std::move(read));
    } catch (const std::exception& e) {
      ask(jkUnprocessable, name, e.what());
    }
  }
  if (!unreadable.empty() || !open.empty()) {
    // Rule 10: nothing is written, nothing set aside; every such journal
    // named in one line, so that one start tells all there is to do.
    const std::string& first = unreadable.empty() ? open.front().first : unreadable.front().first;
    ask(jkUnprocessable, ExtractFileName(first), ffUnreadableJournalText(unreadable, folder, open));
    return;
  }
  Integer foreignCommits = 0;  // told with each file set aside
  const std::set<std::string> journalTables =
      ffJudgeOtherOwners(fs, folder, readNames, reads, foreign, foreignCommits);
  for (size_t i = 0; i < reads.size(); ++i) {
    const std::string name = ExtractFileName(readNames[i]);
    try {
      const std::vector<Byte>& bytes = reads[i].bytes;
      if (IsLinked(bytes)) {
        TffJournalFile f = ffParseJournalFile(bytes);
        const std::string outside = ffPlaceJournalRecords(f, folder);
        if (!outside.empty()) {
          ask(jkUnprocessable, name, "The journal names a file outside its folder: " + outside);  // rule 2
          continue;
        }
        linkedNames.push_back(name);
        linked.push_back(std::move(f));
        continue;
      }
      Judged j = Judge(bytes, folder);
      if (j.kind == jkUnprocessable) {
        ask(jkUnprocessable, name, j.why);
      } else if (j.kind == jkIncomplete) {
        // Rule 3: no table block was written for it, so there is nothing
        // to decide; its removal is only logged.
        incomplete.push_back(name);
      } else {
        complete.push_back({name, std::move(j)});
      }
    } catch (const std::exception& e) {
      ask(jkUnprocessable, name, e.what());
    }
  }
  // Rule 5.
  std::stable_sort(complete.begin(), complete.end(),
                   [](const Pending& a, const Pending& b) { return a.j.lsn < b.j.lsn; });
  // Rule 6: only a journal with before images offers a choice; one answer
  // serves every such journal of the folder.
  auto offersChoice = [](const Pending& p) {
    return std::any_of(p.j.records.begin(), p.j.records.end(), [](const TffJournalRecord& r) { return r.before; });
  };
  // The chain's journals, in commit order after the older ones, each as one
  // pending journal; files that only lose journals are removed afterwards.
  std::string foreignMark;
  const std::optional<TffCheckpointMark> checkpointed = ffReadCheckpointMark(fs, folder, &foreignMark, &journalTables);
  if (!foreignMark.empty()) foreign.emplace_back(dir + ffcTransConfigName, foreignMark);
  TffRecoveryPlan plan = ffPlanRecovery(linked, checkpointed);
  // Rule 8: nothing is written before every check has passed.
  auto refuse = [&](const std::string& name, const std::string& text) {
    ask(jkUnprocessable, name, text + " The journals are kept.");
  };
  {
    // The tables against the journals, and the folder's record and the
    // mark against the tables, before anything is written: one refusal
    // names every file that disagrees. A table that only disagrees with
    // the record is the folder's open's to refuse.
    std::vector<std::string> paths;
    for (const std::string& n : linkedNames) paths.push_back(dir + n);
    std::string misfitRefusal, misfitJournal;
    const std::vector<TffTableMisfit> misfits = ffFindTableMisfits(fs, linked, plan);
    if (!misfits.empty()) {
      misfitRefusal = ffSettleTableMisfits(paths, linked, checkpointed, misfits, plan);
      if (!misfitRefusal.empty()) misfitJournal = linkedNames[misfits.front().file];
    }
    const TffRecordCheck check = ffCheckFolderRecord(fs, folder, paths, linked, checkpointed, !foreignMark.empty(), plan,
                                                     !complete.empty() || !foreign.empty() || !misfitRefusal.empty());
    if (!misfitRefusal.empty() || !check.error.empty()) {
      refuse(!misfitJournal.empty() ? misfitJournal : ExtractFileName(check.refused),
             misfitRefusal + (!misfitRefusal.empty() && !check.error.empty() ? " " : "") + check.error);
      return;
    }
  }
  {
    std::set<std::string> tables;
    for (const Pending& p : complete) tables.merge(ffTablesWritten(fs, p.j.records));
    for (const auto& [f, j] : plan.replay) tables.merge(ffTablesWritten(fs, linked[f].journals[j].records));
    const bool writes = !tables.empty() || !incomplete.empty() || !plan.remove.empty() || !plan.keepAside.empty() ||
                        !foreign.empty();
    std::string file;
    const std::string refusal =
        writes ? ffCheckRecoveryWritable(fs, folder, tables,
                                         !plan.legacy && !plan.replay.empty() && foreignMark.empty(), file)
               : "";
    if (!refusal.empty()) {
      refuse(ExtractFileName(file), refusal);
      return;
    }
  }
  // Rule 9: the mark first, so that the mark of this recovery goes into a
  // file of the engine's own; one that stays refuses the folder.
  auto setAside = [&](const std::vector<std::pair<std::string, std::string>>& which) {
    bool all = true;
    for (const TffForeignFile& f : ffSetAsideForeign(fs, which)) {
      LogJournal(engine, {jkUnprocessable, alias, ffForeignFileText(f), ExtractFileName(f.file), folder},
                 f.aside.empty() ? "Decision: not read" : "Decision: set aside");
      // For the administrator whatever the event log, as the alias checks'
      // lines: he may have links or files to remove.
      if (engine.OnNotice) engine.OnNotice("alias \"" + alias + "\": " + ffForeignFileText(f));
      removed |= !f.aside.empty();
      all &= !f.aside.empty();
    }
    return all;
  };
  if (!foreignMark.empty()) {
    if (!setAside({foreign.back()})) {
      refuse(ffcTransConfigName, "The file " + dir + ffcTransConfigName + " cannot be set aside.");
      return;
    }
    foreign.pop_back();
  }
  setAside(foreign);
  for (const std::string& name : incomplete) {
    LogJournal(engine, {jkIncomplete, alias, {}, name, folder}, "Decision: removed");
    try {
      fs.Delete(dir + name);
      removed = true;
    } catch (const std::exception& e) {
      ask(jkUnprocessable, name, e.what());
    }
  }
  for (const auto& [f, j] : plan.replay) {
    Judged judged;
    judged.kind = jkComplete;
    judged.records = linked[f].journals[j].records;
    judged.linked = !plan.legacy;
    complete.push_back({linkedNames[f], std::move(judged)});
  }
  const auto chooser = std::find_if(complete.begin(), complete.end(), offersChoice);
  const bool commitChoice = chooser == complete.end() || ask(jkComplete, chooser->name, {});
  // The blocks' chains of images among the journals written forward.
  TffBlockChains chains;
  for (const auto& p : complete) {
    if (!offersChoice(p) || commitChoice) ffNoteBlockChains(p.j.records, chains);
  }
  std::vector<std::string> failedFiles;
  for (auto& p : complete) {
    const bool choice = offersChoice(p);
    const bool commit = !choice || commitChoice;
    if (!choice) LogJournal(engine, {jkComplete, alias, {}, p.name, folder}, "Decision: Commit (no choice)");
    else if (&p != &*chooser) {
      LogJournal(engine, {jkComplete, alias, {}, p.name, folder},
                 commitChoice ? "Decision: Commit" : "Decision: Rollback");
    }
    try {
      // Past a checkpoint mark that fits them the chain's journals are
      // newer than the tables, whatever LSNs they carry (rule 19 of the
      // commit protocol).
      ffReplayJournal(fs, p.j.records, commit, commit && !(p.j.linked && plan.markFits), &chains);
    } catch (const std::exception& e) {
      ask(jkReplayFailed, p.name, e.what());  // rule 4
      terminate_ = true;
      failedFiles.push_back(p.name);
      // The chain's later journals build on this one.
      if (std::find(linkedNames.begin(), linkedNames.end(), p.name) != linkedNames.end()) break;
      continue;
    }
    if (std::find(linkedNames.begin(), linkedNames.end(), p.name) != linkedNames.end()) continue;
    try {
      fs.Delete(dir + p.name);
      removed = true;
    } catch (const std::exception& e) {
      ask(jkUnprocessable, p.name, e.what());
    }
  }
  // What the journals wrote, forward or back, is the folder's state now:
  // recorded before any journal goes, so that a crash in between replays
  // them again rather than leave tables behind the record.
  if (!complete.empty()) {
    std::set<std::string> written;
    for (const Pending& p : complete) {
      for (const TffJournalRecord& r : p.j.records) written.insert(r.file);
    }
    try {
      ffRecordTablesAsOnDisk(fs, folder, written);
    } catch (const std::exception& e) {
      ask(jkReplayFailed, complete.front().name, e.what());
      terminate_ = true;
    }
  }
  // Rule 19 of the commit protocol: the chain's replayed journals are in the
  // tables before any of their files goes; without the mark every file of
  // the chain stays, for the next start to replay again.
  bool marked = true;
  if (!terminate_ && !plan.legacy && !plan.replay.empty()) {
    const auto& [f, j] = plan.replay.back();
    const DWORD number = linked[f].journals[j].number;
    const TffCheckpointMark mark = plan.chain ? TffCheckpointMark{number, true, ffNewChainId(), plan.chain}
                                              : TffCheckpointMark{number, false, 0, 0};
    // A folder without a configuration file keeps no mark and recovers by
    // its LSNs: its files may go. One whose file takes no mark keeps every
    // journal, and the folder's open refuses it until the file does.
    marked = ffWriteCheckpointMark(fs, folder, mark) || !fs.Exists(dir + ffcTransConfigName);
  }
  if ((terminate_ && !plan.replay.empty()) || !marked) {
    // A failed replay keeps every file of the chain for the next start.
  } else {
    std::vector<std::string> aside;
    for (size_t f : plan.keepAside) {
      try {
        aside.push_back(ExtractFileName(ffKeepJournalAside(fs, dir + linkedNames[f])));
        removed = true;
      } catch (const std::exception& e) {
        ask(jkUnprocessable, linkedNames[f], e.what());
      }
    }
    if (plan.lostCommits > 0) {
      std::string text = IntToStr(Int64(plan.lostCommits)) + " commit(s) could not be recovered. Kept as:";
      for (const std::string& a : aside) text += " " + a;
      ask(jkUnrecovered, linkedNames[plan.keepAside.empty() ? 0 : plan.keepAside.front()], text);
    }
    for (size_t f : plan.remove) {
      if (std::find(failedFiles.begin(), failedFiles.end(), linkedNames[f]) != failedFiles.end()) continue;
      const bool replayed = std::any_of(plan.replay.begin(), plan.replay.end(), [&](const auto& r) { return r.first == f; });
      if (!replayed) LogJournal(engine, {jkIncomplete, alias, {}, linkedNames[f], folder}, "Decision: removed");
      try {
        fs.Delete(dir + linkedNames[f]);
        removed = true;
      } catch (const std::exception& e) {
        ask(jkUnprocessable, linkedNames[f], e.what());
      }
    }
  }
  // The other names of a journal go once it has (replayed and removed, or
  // set aside), by name: nothing is written through them. While it stays,
  // so do they, for the next start to read it again.
  for (const auto& [second, first] : aliases) {
    if (fs.Exists(dir + first)) continue;
    engine.LogBlock({"Second name of a journal file found!", "Its journals were taken under the first name.",
                     "  Alias: " + alias, "  Path: " + folder, "  File: " + second, "  First name: " + first,
                     "  Decision: removed"});
    try {
      fs.Delete(dir + second);
      removed = true;
    } catch (const std::exception& e) {
      ask(jkUnprocessable, second, e.what());
    }
  }
  if (removed) {
    try {
      fs.SyncFolder(folder);
    } catch (const std::exception&) {
      // A journal whose removal is lost is replayed again, harmlessly: its
      // after images skip blocks a later commit wrote.
    }
  }
}

void TffRecoveryEngine::Check(TffServerEngine& engine) {
  TffClientID client = 0;
  TffResult r = engine.ClientAddTrusted(client, "", 1000);
  if (r != 0) ffRaiseException<EffServerException>(ffStrResBDE(), r, {});
  std::vector<TffAliasDescriptor> aliases;
  r = engine.RecoveryAliasList(aliases, client);
  if (r != 0) {
    engine.ClientRemove(client);
    ffRaiseException<EffServerException>(ffStrResBDE(), r, {});
  }
  try {
    for (const auto& a : aliases) CheckFolder(engine, a.adAlias, a.adPath);
  } catch (...) {
    engine.ClientRemove(client);
    throw;
  }
  engine.ClientRemove(client);
}
