#include "db/server/ffsrjour.h"

#include <algorithm>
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

// By the one reader of the journal file layout (ffParseJournalFile): a
// journal whose records' layout does not hold is not one a crash left, and
// is kept for a person to look at; one cut short or whose checksums fail
// never reached its tables (rule 3).
Judged Judge(const std::vector<Byte>& bytes, const std::string& folder) {
  Judged j;
  const TffJournalFile f = ffParseJournalFile(bytes);
  if (bytes.size() < size_t(ffcJournalHeader) || f.kind == TffJournalFile::NotAJournal) {
    j.why = "The file is not a journal.";
    return j;
  }
  if (f.kind == TffJournalFile::Empty || !f.journals.front().complete) {
    const bool torn = f.kind == TffJournalFile::Journals && f.journals.front().torn;
    j.kind = torn ? jkUnprocessable : jkIncomplete;
    if (torn) j.why = "A journal record is damaged.";
    return j;
  }
  // With the journals of later commits that follow it in the file.
  for (const TffJournalEntry& e : f.journals) {
    if (!e.complete) break;
    for (const TffJournalRecord& r : e.records) {
      if (!Take(j, r, folder)) return j;
    }
  }
  j.kind = jkComplete;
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
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  auto ask = [&](TffJournalKind kind, const std::string& name, const std::string& text) {
    return ShowJournalDialog(engine, {kind, alias, text, ExtractFileName(name), folder});
  };
  auto log = [&](TffJournalKind kind, const std::string& name, const std::string& decision) {
    LogJournal(engine, {kind, alias, {}, ExtractFileName(name), folder}, decision);
  };
  // Journals of older builds, without links (rules 1 to 6): judged one by
  // one apart from the chain, and replayed oldest transaction first.
  struct Pending {
    std::string name;
    Judged j;
  };
  std::vector<Pending> complete;
  std::vector<std::string> incomplete;  // removed once nothing refuses the folder
  TffFolderRecoveryOptions options;
  options.takeApart = [&](const std::string& path, const std::vector<Byte>& bytes, std::set<std::string>& tables,
                          bool& removes) {
    if (IsLinked(bytes)) return false;  // rule 7: the folder's chain, planned together
    const std::string name = ExtractFileName(path);
    try {
      Judged j = Judge(bytes, folder);
      if (j.kind == jkUnprocessable) {
        ask(jkUnprocessable, name, j.why);
      } else if (j.kind == jkIncomplete) {
        // Rule 3: no table block was written for it, so there is nothing
        // to decide; its removal is only logged.
        incomplete.push_back(name);
        removes = true;
      } else {
        tables.merge(ffTablesWritten(fs, j.records));
        complete.push_back({name, std::move(j)});
        removes = true;
      }
    } catch (const std::exception& e) {
      ask(jkUnprocessable, name, e.what());
    }
    return true;
  };
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder, options);
  if (!r.report.modesNotKept.empty()) engine.NoteModesNotKept(folder, r.report.modesNotKept);
  for (const auto& [name, why] : r.passedOver) ask(jkUnprocessable, name, why);
  // Rules 8 and 10: nothing is written before every check has passed.
  auto refuse = [&](const std::string& name, const std::string& text) {
    ask(jkUnprocessable, name, text + " The journals are kept.");
  };
  if (!r.report.refused.empty()) {
    refuse(r.report.refused, r.report.error);
    return;
  }
  // Rule 5.
  std::stable_sort(complete.begin(), complete.end(),
                   [](const Pending& a, const Pending& b) { return a.j.lsn < b.j.lsn; });
  // Rule 6: only a journal with before images offers a choice; one answer
  // serves every such journal of the folder, of older builds and of the
  // chain alike.
  auto offersChoice = [](const Pending& p) {
    return std::any_of(p.j.records.begin(), p.j.records.end(), [](const TffJournalRecord& rec) { return rec.before; });
  };
  std::optional<bool> commitChoice;
  std::string chooser;  // the journal the question was asked of: its answer is logged with it
  auto choose = [&](const std::string& name) {
    if (!commitChoice) {
      chooser = ExtractFileName(name);
      commitChoice = ask(jkComplete, chooser, {});
    }
    return *commitChoice;
  };
  auto logReplay = [&](const std::string& name, bool commit, bool asked) {
    if (!asked) log(jkComplete, name, "Decision: Commit (no choice)");
    else if (ExtractFileName(name) != chooser) log(jkComplete, name, commit ? "Decision: Commit" : "Decision: Rollback");
  };
  TffFolderRecoveryHooks hooks;
  hooks.recoverApart = [&] {
    for (const std::string& name : incomplete) {
      log(jkIncomplete, name, "Decision: removed");
      try {
        fs.Delete(dir + name);
      } catch (const std::exception& e) {
        ask(jkUnprocessable, name, e.what());
      }
    }
    const auto first = std::find_if(complete.begin(), complete.end(), offersChoice);
    if (first != complete.end()) choose(first->name);
    // The blocks' chains of images among the journals written forward.
    TffBlockChains chains;
    for (const Pending& p : complete) {
      if (!offersChoice(p) || *commitChoice) ffNoteBlockChains(p.j.records, chains);
    }
    for (const Pending& p : complete) {
      const bool choice = offersChoice(p);
      const bool commit = !choice || *commitChoice;
      logReplay(p.name, commit, choice);
      try {
        ffReplayJournal(fs, p.j.records, commit, commit, &chains);
      } catch (const std::exception& e) {
        ask(jkReplayFailed, p.name, e.what());  // rule 4
        terminate_ = true;
        continue;
      }
      try {
        fs.Delete(dir + p.name);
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
        for (const TffJournalRecord& rec : p.j.records) written.insert(rec.file);
      }
      try {
        ffRecordTablesAsOnDisk(fs, folder, written);
      } catch (const std::exception& e) {
        ask(jkReplayFailed, complete.front().name, e.what());
        terminate_ = true;
      }
    }
    // A failed replay keeps every file of the chain for the next start.
    return !terminate_;
  };
  hooks.commitChoice = choose;
  hooks.replaying = logReplay;
  // Rule 9.
  hooks.setAside = [&](const TffForeignFile& f) {
    LogJournal(engine, {jkUnprocessable, alias, ffForeignFileText(f), ExtractFileName(f.file), folder},
               f.aside.empty() ? "Decision: not read" : "Decision: set aside");
    // For the administrator whatever the event log, as the alias checks'
    // lines: he may have links or files to remove.
    if (engine.OnNotice) engine.OnNotice("alias \"" + alias + "\": " + ffForeignFileText(f));
  };
  hooks.discarded = [&](const std::string& name) { log(jkIncomplete, name, "Decision: removed"); };
  hooks.aliasRemoved = [&](const std::string& second, const std::string& first) {
    engine.LogBlock({"Second name of a journal file found!", "Its journals were taken under the first name.",
                     "  Alias: " + alias, "  Path: " + folder, "  File: " + ExtractFileName(second),
                     "  First name: " + ExtractFileName(first), "  Decision: removed"});
  };
  hooks.fileFailed = [&](const std::string& name, const std::string& why) { ask(jkUnprocessable, name, why); };
  hooks.recordTables = true;
  const TffRecoveryReport report = ffCarryOutFolderRecovery(fs, r, hooks);
  if (!report.unreplayed.empty()) {
    ask(jkReplayFailed, report.unreplayed.front(), report.error);  // rule 4
    terminate_ = true;
  } else if (!report.refused.empty()) {
    refuse(report.refused, report.error);
  } else if (report.lostCommits > 0) {
    // Rule 7: told once, foreign journals' commits among them.
    std::string text = IntToStr(Int64(report.lostCommits)) + " commit(s) could not be recovered. Kept as:";
    for (const std::string& a : report.keptAside) text += " " + ExtractFileName(a);
    // Past a break, the first file set aside; else another user's journal.
    const std::string file = !r.plan.keepAside.empty()  ? r.names[r.plan.keepAside.front()]
                             : !report.keptAside.empty() ? report.keptAside.front()
                             : !report.foreign.empty()   ? report.foreign.front().file
                                                         : std::string();
    ask(jkUnrecovered, file, text);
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
