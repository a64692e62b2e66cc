#include "db/server/ffsrjour.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>

#include "db/server/ffsreng.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrfrec.h"
#include "db/storage/ffsrmode.h"
#include "db/storage/ffsrtrim.h"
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
// A journal file's name, under whatever suffix it was set aside with.
bool IsJournalFile(const std::string& path) {
  return ExtractFileName(path).find(std::string(".") + ffcJournalExt) != std::string::npos;
}
}  // namespace

std::string ffUnrecoveredWords(TffFileSystem& fs, const std::string& folder, const TffRecoveryReport& report) {
  if (!ffHasLossToTell(report)) return {};
  // The files as they are now: each holds commits of the loss (the mark
  // another user may have written holds none, and is told on its own).
  std::vector<std::string> kept = report.keptAside;
  std::vector<const TffForeignFile*> foreignJournals, uncounted;
  for (const TffForeignFile& f : report.foreign) {
    if (!IsJournalFile(f.file)) continue;
    kept.push_back(f.aside.empty() ? f.file : f.aside);
    foreignJournals.push_back(&f);
    if (f.uncounted) uncounted.push_back(&f);
  }
  std::string text;
  if (report.lostCommits > 0) text = IntToStr(Int64(report.lostCommits)) + " commit(s) could not be recovered.";
  if (!uncounted.empty()) {
    // Not read, so not counted: the loss is told all the same, with whose
    // file it is, so that the one who may read it can give it back.
    text += std::string(text.empty() ? "" : " ") + "Commits that could not be counted are in";
    for (const TffForeignFile* f : uncounted) {
      text += " " + ExtractFileName(f->aside.empty() ? f->file : f->aside) + " (it " + f->owner + ")";
    }
    text += ".";
  }
  if (!kept.empty()) {
    text += " Kept as:";
    for (const std::string& k : kept) text += " " + ExtractFileName(k);
    std::set<std::string> tables;
    for (const std::string& k : kept) {
      // As the recovery that set it aside read it, else from its headers.
      const auto known = report.asideTables.find(k);
      if (known != report.asideTables.end()) tables.insert(known->second.begin(), known->second.end());
      else tables.merge(ffTablesSetAsideFileWrites(fs, folder, k));
    }
    std::string names;
    for (const std::string& t : tables) names += (names.empty() ? "" : ", ") + ffTableNameOfFile(t);
    if (!names.empty()) text += ". They write the tables " + names;
    text += ".";
  }
  if (!report.keptAside.empty() && report.keptAsideSuperseded) {
    text += " Later commits wrote the same tables: written in now, these would undo them, so the folder goes on "
            "without them.";
  } else if (!report.keptAside.empty()) {
    // -n: a name taken since is never written over (the engine gives out
    // none that a set-aside file came from).
    const std::string first = ExtractFileName(report.keptAside.front());
    text += std::string(" To bring them back, stop the server, give each file its name back without \"") +
            ffcUnrecoveredSuffix + "\" with mv -n (mv -n '" + first + "' '" + ffNameSetAsideFrom(first) +
            "'), together with the journal they follow, intact, and open the folder again.";
  }
  if (!foreignJournals.empty()) {
    text += " A journal another user may have written comes back, if you trust it, once it is the server's user's "
            "and has its name back: stop the server, then";
    const std::string user = ffUserName(DWORD(geteuid()));
    for (const TffForeignFile* f : foreignJournals) {
      const std::string file = "'" + ExtractFileName(f->aside.empty() ? f->file : f->aside) + "'";
      text += " sudo chown -h " + (user.empty() ? IntToStr(Int64(geteuid())) : user) + " " + file + "; chmod go-w " +
              file + ";";
      if (!f->aside.empty()) text += " mv -n " + file + " '" + ExtractFileName(f->file) + "';";
    }
    text += " and open the folder again.";
  }
  return text;
}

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
  auto ask = [&](TffJournalKind kind, const std::string& name, const std::string& text) {
    return ShowJournalDialog(engine, {kind, alias, text, ExtractFileName(name), folder});
  };
  auto log = [&](TffJournalKind kind, const std::string& name, const std::string& decision) {
    LogJournal(engine, {kind, alias, {}, ExtractFileName(name), folder}, decision);
  };
  // Journals of older builds and the folder's chain alike are read, judged
  // and planned as a folder's open does it; a journal of an older build
  // that cannot be acted on (rules 1 and 2) is passed over for the
  // administrator rather than removed or refusing the folder.
  TffFolderRecoveryOptions options;
  options.passOverOlderUnfit = true;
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
  // Rule 6: only a journal with before images offers a choice
  // (ffCarryOutFolderRecovery asks of the first); one answer serves every
  // such journal of the folder, of older builds and of the chain alike.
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
  hooks.commitChoice = choose;
  hooks.replaying = logReplay;
  // Rule 9.
  hooks.setAside = [&](const TffForeignFile& f) {
    LogJournal(engine, {jkUnprocessable, alias, ffForeignFileText(f), ExtractFileName(f.file), folder},
               f.aside.empty() ? "Decision: not read" : "Decision: set aside");
    // For the administrator whatever the event log, as the alias checks'
    // lines: he may have links or files to remove.
    if (engine.OnNotice) engine.OnNotice("alias \"" + alias + "\": " + ffForeignFileText(f));
    // One that stays is found again by the folder's first open: counted
    // there, not told again.
    if (f.aside.empty()) engine.NoteForeignFileTold(alias, f);
  };
  hooks.discarded = [&](const std::string& name) { log(jkIncomplete, name, "Decision: removed"); };
  hooks.aliasRemoved = [&](const std::string& second, const std::string& first) {
    engine.LogBlock({"Second name of a journal file found!", "Its journals were taken under the first name.",
                     "  Alias: " + alias, "  Path: " + folder, "  File: " + ExtractFileName(second),
                     "  First name: " + ExtractFileName(first), "  Decision: removed"});
  };
  hooks.fileFailed = [&](const std::string& name, const std::string& why) { ask(jkUnprocessable, name, why); };
  // Nothing to recover and nothing lost: told as what it is, not as a file
  // the check could not process.
  hooks.unremoved = [&](const std::string& name, const std::string& why) {
    engine.LogBlock({"Journal file could not be removed!",
                     "Nothing is lost: the tables hold what it holds, or its commit was cut short before it was "
                     "acknowledged. The next check or open removes it, once it can.",
                     "  " + why, "  Alias: " + alias, "  Path: " + folder, "  File: " + ExtractFileName(name),
                     "  Decision: left in place"});
  };
  // Rule 28 of the commit protocol: the set-aside decision stays until the
  // loss has been asked about below, so that a stop before that tells it
  // at the next check or open.
  hooks.leaveDecision = true;
  const TffRecoveryReport report = ffCarryOutFolderRecovery(fs, r, hooks);
  bool told = false;
  if (!report.unreplayed.empty()) {
    // Rule 4: a replay or the record of what it wrote failed; every journal
    // is kept for the next start.
    ask(jkReplayFailed, report.unreplayed.front(), report.error);
    terminate_ = true;
  } else if (!report.refused.empty()) {
    refuse(report.refused, report.error);
  } else if (ffHasLossToTell(report)) {
    // Rule 7: told once, foreign journals' commits among them (counted or
    // not), in the words the folder's open tells it in.
    const std::string words = ffUnrecoveredWords(fs, folder, report);
    // Past a break, the first file set aside; else another user's journal.
    const auto aside = std::find(r.fates.begin(), r.fates.end(), TffJournalFate::SetAside);
    const std::string file = aside != r.fates.end()      ? r.names[size_t(aside - r.fates.begin())]
                             : !report.keptAside.empty() ? report.keptAside.front()
                             : !report.foreign.empty()   ? report.foreign.front().file
                                                         : std::string();
    // The dialog's answer says whether the administrator took it in: one
    // that was closed unanswered, or never showed, told nobody.
    const bool acknowledged = ask(jkUnrecovered, file, words);
    told = engine.TellUnrecovered(alias, folder, words) || acknowledged;
  } else {
    told = true;  // nothing lost: nothing to tell
  }
  // Rule 28 of the commit protocol: cleared once told, else the next check
  // or open tells it again. A loss that reached nobody (no event log, no
  // notice, no dialog: a headless start whose words went nowhere), or one
  // the check could not finish, stays to be told.
  if (report.decisionAt != 0 && told) {
    ffWriteSetAsideDecision(fs, folder, std::nullopt);
  } else if (report.decisionAt != 0 && !report.decisionLeft->moved &&
             ffDecisionMovedWhole(fs, folder, *report.decisionLeft)) {
    // Rule 31 of the commit protocol, as the folder's open marks it in its
    // mark: every file of it lies aside now (the folder was synced after
    // the moves), so one found under its name again was put back by a
    // person, and is brought back. Left unmarked, the next open took such
    // a file for one a kill left unmoved, and set it aside again.
    TffSetAsideDecision moved = *report.decisionLeft;
    moved.moved = true;
    ffWriteSetAsideDecision(fs, folder, moved);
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
