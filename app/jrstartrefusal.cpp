#include "app/jrstartrefusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/jropenloss.h"
#include "app/jrsavedpages.h"
#include "app/jrsettings.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace jr {

namespace {

// The journal files waiting in `folder`, full paths in name order.
std::vector<std::string> WaitingJournals(const std::string& folder) {
  std::vector<std::string> found;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  TSearchRec sr;
  if (FindFirst(dir + "*." + ffcJournalExt, 0, sr) == 0) {
    do found.push_back(dir + sr.Name);
    while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// "7.FF$", "7.FF$ and 8.FF$", "7.FF$, 8.FF$ and 9.FF$".
std::string NameList(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + ExtractFileName(paths[i]);
  }
  return out;
}

// Why `path` cannot be read through `fs`, as the engine's read of it
// names it; Unknown when it reads, or the error names no cause.
TCause ReadCause(TffFileSystem& fs, const std::string& path) {
  try {
    TffFileInfoPtr f = ffNewFileInfo(path, ffcJournalExt, nullptr, &fs);
    ffOpenFile(f.get(), false, ffcShareAll, false, false);
    Byte first[ffcJournalHeader];
    ffReadFileExactAt(f.get(), TffInt64{}, sizeof first, first);
    return TCause::Unknown;
  } catch (const Exception& e) {
    return CauseOf(e);
  }
}

// Another account than the person's owns `path`.
bool OwnedByOthers(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// What a start finds in the tables' folder when the engine refused it:
// the journals waiting there, each as the engine reads it, and the
// recovery's checks made again, writing nothing.
struct TRefusalScene {
  TffFileSystem& fs;
  std::string folder;      // the tables' folder, without a trailing separator
  std::string pagesTable;  // the pages table's data file
  std::vector<std::string> journals;                      // waiting, full paths in name order
  std::vector<TffJournalFileRead::Outcome> outcomes;      // of each of `journals`
  TffRecoveryReport report;                               // the checks again, read-only
  TffControlRead control;                                 // its FFSTRAN.CFG, as the engine reads it
};

// The waiting journals read as `outcome`.
std::vector<std::string> JournalsRead(const TRefusalScene& s, TffJournalFileRead::Outcome outcome) {
  std::vector<std::string> found;
  for (size_t i = 0; i < s.journals.size(); ++i) {
    if (s.outcomes[i] == outcome) found.push_back(s.journals[i]);
  }
  return found;
}

// ' "a" "b"' for a command line.
std::string QuotedPaths(const std::vector<std::string>& files) {
  std::string out;
  for (const std::string& f : files) out += " \"" + f + "\"";
  return out;
}

// The way on without waiting `files` that the person can bring back by a
// step: said apart, and what it costs said plainly. `pagesKnown`: the
// window names the pages (else it says they cannot be told).
std::string GoOnWithoutThem(const std::vector<std::string>& files, bool pagesKnown) {
  const bool one = files.size() == 1;
  return "\n\nOnly if you do not want those saves: move " + std::string(one ? "the file" : "the files") +
         " out of that folder and start Quorvel again. The saves in " + (one ? "it" : "them") +
         ", and any made after them, will then not come back" +
         (pagesKnown ? "." : ", and Quorvel cannot tell which pages they were on.");
}

std::string UnreadableWords(const TRefusalScene& s, const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  // The right to read first: given back, a file the disk cannot read is
  // told again by its own cause.
  TCause cause = TCause::Unknown;
  bool others = false;
  for (const std::string& f : files) {
    const TCause c = ReadCause(s.fs, f);
    if (cause != TCause::NoRight && c != TCause::Unknown) cause = c;
    others |= OwnedByOthers(f);
  }
  const bool denied = cause == TCause::NoRight;
  std::string text = "Quorvel stopped before opening your journal: " +
                     std::string(one ? "the file " : "the files ") + NameList(files) + " in " + s.folder +
                     (one ? " holds" : " hold") + " saves of your journal that are not in its tables yet, and " +
                     (one ? "it cannot" : "they cannot") + " be read: " + WhyUnreadable(cause, others, one) +
                     ". Nothing was changed, and no save is lost yet. Quorvel cannot tell which pages they were "
                     "on while " + (!denied ? "the disk cannot read " : "your account may not read ") +
                     (one ? "it." : "them.");
  text += "\n\nTo bring every save back: " + UnreadableStep(cause, files);
  return text + GoOnWithoutThem(files, false);
}

std::string WriteBitWords(const TRefusalScene& s, const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  const std::string it = one ? "it" : "them";
  std::string text = "Quorvel stopped before opening your journal: " +
                     std::string(one ? "the file " : "the files ") + NameList(files) + " in " + s.folder +
                     (one ? " holds" : " hold") + " saves of your journal that are not in its tables yet, and "
                     "other accounts on this computer may change " + it + " (the write bit for the group or for "
                     "everyone is set on " + it + ", as a umask of 002 or a chmod -R leaves it). Quorvel writes "
                     "no save from a file that others may have changed. Nothing was changed, and no save is lost "
                     "yet." + PagesSentence(PagesSavedIn(s.fs, files, s.pagesTable));
  text += std::string("\n\nTo bring every save back, if nobody else changed ") + (one ? "the file" : "the files") +
          ": take those write bits away, in a terminal:\nchmod go-w" + QuotedPaths(files) +
          "\nthen start Quorvel again.";
  return text + GoOnWithoutThem(files, true);
}

// A waiting journal that writes tables of another folder: the engine
// neither writes there nor guesses where it belongs.
std::string JournalOfElsewhereWords(const TRefusalScene& s, const std::vector<std::string>& files) {
  return "Quorvel stopped before opening your journal: the file " + NameList(files) + " in " + s.folder +
         " holds saves of a journal kept in another folder (it was written before the folder was moved or "
         "copied here). Nothing was changed.\n\nTo open your journal, move that file out of the folder and "
         "start Quorvel again; to keep its saves, start Quorvel where the folder was when they were made.";
}

// The folder or a table file the recovery must write, and may not.
std::string NotWritableWords(const TRefusalScene& s, const std::vector<std::string>& files) {
  const std::string& file = files.front();
  const std::string name = ExtractFileName(file);
  const bool folder = AnsiSameText(ExcludeTrailingPathDelimiter(file), s.folder);
  std::string text = "Quorvel stopped before opening your journal: saves of your journal wait in " +
                     NameList(s.journals) + " in " + s.folder + " to be written into its tables, and " +
                     (folder ? "that folder" : "the file " + name + " there") + " cannot be written" +
                     (OwnedByOthers(file) ? " (another account on this computer owns it)"
                                          : " (your account has no right to write it, or the disk is read-only)") +
                     ". Nothing was changed, and no save is lost yet." +
                     PagesSentence(PagesSavedIn(s.fs, s.journals, s.pagesTable));
  text += "\n\nTo bring every save back: give your account the right to write it, in a terminal:\n";
  if (OwnedByOthers(file)) text += "sudo chown -h " + AccountName() + " \"" + file + "\"\n";
  return text + "chmod u+w \"" + file + "\"\nthen start Quorvel again (on a read-only disk, copy the program "
         "folder to one that can be written, and start it there).";
}

// The table files among `misfits` put back by hand (not FFSTRAN.CFG).
std::vector<std::string> RestoredFiles(const std::vector<TffRecordMisfit>& misfits) {
  std::vector<std::string> files;
  for (const TffRecordMisfit& m : misfits) {
    if (m.kind != TffRecordMisfit::Ahead) files.push_back(m.file);
  }
  return files;
}

std::string RestoredWhileSavesWaitWords(const TRefusalScene& s, const std::vector<std::string>& restored) {
  const std::string& folder = s.folder;
  const std::vector<std::string>& journals = s.journals;
  const bool one = restored.size() == 1;
  std::string held;
  for (size_t i = 0; i < restored.size(); ++i) {
    held += (i == 0 ? "" : i + 1 == restored.size() ? " and " : ", ") +
            TableAsKnown(ffTableNameOfFile(restored[i]));
  }
  std::string text = "Quorvel stopped before opening your journal: " +
                     std::string(one ? "the file " : "the files ") + NameList(restored) + " in " + folder +
                     ", which " + (one ? "holds " : "hold ") + held + " of your journal, " +
                     (one ? "was" : "were") + " put back from a backup or another copy, while saves of your journal "
                     "made on the " + (one ? "file" : "files") + " that " + (one ? "was" : "were") +
                     " there before wait beside " + (one ? "it" : "them") + " in " + NameList(journals) +
                     ". Nothing was changed." + PagesSentence(PagesSavedIn(s.fs, journals, s.pagesTable));
  text += "\n\nTo bring every save back: put back the " + std::string(one ? "file " : "files ") + NameList(restored) +
          " that " + (one ? "was" : "were") + " in that folder before, and start Quorvel again.";
  text += "\n\nTo keep the restored " + std::string(one ? "file" : "files") + " instead: move " + NameList(journals) +
          " out of that folder (the saves in " + (journals.size() == 1 ? "it" : "them") +
          " are then lost, on every page they were on), start Quorvel again, and answer Yes when it asks whether "
          "to keep what was put back.";
  return text;
}

// FFSTRAN.CFG of `folder` (full path `file`), which the engine's reader
// found unreadable for `cause`; `waiting`, the journal files whose saves
// wait beside it (full paths), whose pages `pages` names.
std::string ControlFileUnreadableWords(const std::string& file, TCause cause, const std::vector<std::string>& waiting,
                                       const std::string& pages) {
  const std::string folder = ExcludeTrailingPathDelimiter(ExtractFilePath(file));
  std::string text = "Quorvel stopped before opening your journal: the file " + ExtractFileName(file) + " in " +
                     folder + ", where Quorvel notes what its files hold, cannot be read: " +
                     WhyUnreadable(cause, OwnedByOthers(file), true) + ". Nothing was changed" +
                     (waiting.empty() ? std::string(".")
                                      : ", and no save is lost yet. Saves of your journal wait beside it in " +
                                            NameList(waiting) + "." + pages);
  text += std::string(waiting.empty() ? "\n\nTo open your journal: " : "\n\nTo bring every save back: ") +
          UnreadableStep(cause, {file});
  // What the engine does without the file: it compares no table with what
  // the folder saved, and counts the commits of files set aside as lost.
  return text + "\n\nOnly if that cannot be done: move the file out of that folder and start Quorvel again. "
         "Quorvel then no longer checks the tables there against what it last saved (a table put back from a "
         "backup is not noticed), and the saves in files it set aside before count as lost.";
}

std::string RecordFromElsewhereWords(const TRefusalScene& s, const std::vector<std::string>&) {
  const std::string& folder = s.folder;
  const std::vector<std::string>& journals = s.journals;
  std::string text = "Quorvel stopped before opening your journal: the file " + std::string(ffcTransConfigName) +
                     " in " + folder + ", where your journal notes which saves its files hold, comes from another "
                     "moment than the journal's tables (it was put back from a backup or another copy). Nothing "
                     "was changed.";
  if (!journals.empty()) {
    text += " Saves of your journal wait beside it in " + NameList(journals) + "." +
            PagesSentence(PagesSavedIn(s.fs, journals, s.pagesTable));
  }
  text += "\n\nTo bring every save back: put back the folder's own " + std::string(ffcTransConfigName) +
          ", or move that file out of the folder, and start Quorvel again.";
  return text;
}

// The checks refused the folder over its FFSTRAN.CFG.
bool RefusedForControlFile(const TRefusalScene& s) {
  return !s.report.error.empty() && AnsiSameText(ExtractFileName(s.report.refused), ffcTransConfigName);
}

// A cause the engine refuses a start for, as the files show it: `find`
// answers the files it concerns (none: not this cause), `words` what the
// window says of them, with the step that brings every save back where
// there is one. Each cause found says its own part.
struct TRefusalCause {
  std::vector<std::string> (*find)(const TRefusalScene&);
  std::string (*words)(const TRefusalScene&, const std::vector<std::string>&);
};

// The table of causes, in the order the engine meets them. A cause the
// engine comes to tell is one more line here.
const TRefusalCause kRefusalCauses[] = {
    {[](const TRefusalScene& s) { return JournalsRead(s, TffJournalFileRead::Unreadable); }, UnreadableWords},
    {[](const TRefusalScene& s) { return JournalsRead(s, TffJournalFileRead::OpenToOthers); }, WriteBitWords},
    {[](const TRefusalScene& s) {
       // The checks stop at the journals above; past them, the one the
       // engine names is read again.
       const std::string& r = s.report.refused;
       if (s.report.error.empty() || !AnsiSameText(ExtractFileExt(r), std::string(".") + ffcJournalExt)) {
         return std::vector<std::string>{};
       }
       TffJournalFile f = ffParseJournalFile(ffReadJournalFile(s.fs, r).bytes);
       return ffPlaceJournalRecords(f, s.folder).empty() ? std::vector<std::string>{} : std::vector<std::string>{r};
     },
     JournalOfElsewhereWords},
    {[](const TRefusalScene& s) {
       if (s.report.error.empty() || !AnsiSameText(ExtractFileExt(s.report.refused), ".FF2")) {
         return std::vector<std::string>{};
       }
       std::vector<std::string> restored = RestoredFiles(s.report.recordMisfits);
       if (restored.empty()) restored.push_back(s.report.refused);
       return restored;
     },
     RestoredWhileSavesWaitWords},
    {[](const TRefusalScene& s) {
       return RefusedForControlFile(s) && s.control.status == TffControlRead::Unreadable
                  ? std::vector<std::string>{s.report.refused}
                  : std::vector<std::string>{};
     },
     [](const TRefusalScene& s, const std::vector<std::string>& files) {
       return ControlFileUnreadableWords(files.front(), CauseOf(s.control), s.journals,
                                         PagesSentence(PagesSavedIn(s.fs, s.journals, s.pagesTable)));
     }},
    {[](const TRefusalScene& s) {
       return RefusedForControlFile(s) && s.control.status != TffControlRead::Unreadable
                  ? std::vector<std::string>{s.report.refused}
                  : std::vector<std::string>{};
     },
     RecordFromElsewhereWords},
    {[](const TRefusalScene& s) {
       // The read-only checks try no write: the tables the waiting
       // journals write are tried here, as the recovery tries them, and the
       // folder, which the recovery writes whatever the journals are
       // (another account's, which this one may not read, is set aside).
       if (s.journals.empty()) return std::vector<std::string>{};
       std::set<std::string> tables;
       for (const std::string& j : s.journals) {
         TffJournalFile f = ffParseJournalFile(ffReadJournalFile(s.fs, j).bytes);
         if (!ffPlaceJournalRecords(f, s.folder).empty()) continue;
         for (const TffJournalEntry& e : f.journals) tables.merge(ffTablesWritten(s.fs, e.records));
       }
       std::string file;
       if (ffCheckRecoveryWritable(s.fs, s.folder, tables, false, file).empty()) return std::vector<std::string>{};
       return std::vector<std::string>{file};
     },
     NotWritableWords},
};

// A refusal none of the causes above explains, with saves waiting in
// `journals` (a fault of the disk or the file system, whose `cause` the
// engine's error names): what is known, without the engine's words, which
// the window does not show.
std::string UnexplainedWords(const std::string& folder, TCause cause, const std::vector<std::string>& journals,
                             const std::string& pages) {
  std::string text = "Quorvel could not open your journal's files in " + folder + " and stopped: " +
                     WhyNotWritten(cause) + ".";
  if (journals.empty()) {
    return text + " Nothing was changed.\n\n" + NotWrittenStep(cause) + ", and start Quorvel again.";
  }
  return text + " Saves of your journal wait in " + NameList(journals) +
         " to be written into its tables; no save is lost yet." + pages +
         "\n\nTo bring every save back: leave those files where they are. " + NotWrittenStep(cause) +
         ", and start Quorvel again.";
}

}  // namespace

std::optional<EStartRefused> StartRefusal(TffFileSystem& fs, const std::string& dataFolder,
                                          const std::string& pagesTable, const Exception& engineError) {
  const std::string engineWords = engineError.Message();
  TRefusalScene scene{fs, ExcludeTrailingPathDelimiter(dataFolder), pagesTable, {}, {}, {}, {}};
  scene.journals = WaitingJournals(scene.folder);
  for (const std::string& j : scene.journals) scene.outcomes.push_back(ffReadJournalFile(fs, j).outcome);
  // The checks the refused open made, again, writing nothing: what they
  // find says what the open refused for.
  scene.report = ffRecoverFolder(fs, scene.folder, true);
  scene.control = ffReadControlFile(fs, scene.folder);
  std::string words;
  for (const TRefusalCause& cause : kRefusalCauses) {
    const std::vector<std::string> files = cause.find(scene);
    if (!files.empty()) words += (words.empty() ? "" : "\n\n") + cause.words(scene, files);
  }
  if (!words.empty()) return EStartRefused(words, engineWords);
  // Without waiting saves the open failed for something else than its
  // recovery (a file or folder it cannot reach), which says so itself.
  if (scene.journals.empty()) return std::nullopt;
  return EStartRefused(UnexplainedWords(scene.folder, CauseOf(engineError), scene.journals,
                                        PagesSentence(PagesSavedIn(fs, scene.journals, pagesTable))),
                       engineWords);
}

EStartRefused StartFailure(TffFileSystem& fs, const std::string& programFolder, const Exception& engineError) {
  // The engine's own files in the program folder are read before any
  // table: one it cannot read is told by the cause its reader found.
  const std::string folder = ExcludeTrailingPathDelimiter(programFolder);
  const TffControlRead control = ffReadControlFile(fs, folder);
  if (control.status == TffControlRead::Unreadable) {
    return EStartRefused(ControlFileUnreadableWords(IncludeTrailingPathDelimiter(folder) + ffcTransConfigName,
                                                    CauseOf(control), {}, ""),
                         engineError.Message());
  }
  return EStartRefused(UnexplainedWords(folder, CauseOf(engineError), {}, ""), engineError.Message());
}

std::string TableApartWords(const std::string& file) {
  const std::string name = ExtractFileName(file);
  const std::string table = ffTableNameOfFile(name);
  return "Quorvel could not open the file " + name + " in " + ExcludeTrailingPathDelimiter(ExtractFilePath(file)) +
         ", which holds " + TableAsKnown(table) + " of your journal, and stopped before changing anything: the file "
         "does not hold together with the rest of your journal (it was copied while it was being written, comes "
         "from another moment than the files beside it, or is damaged).\n\nTo open your journal, put back the "
         "files of " + table + " in that folder from the same backup or copy as the files beside them, and start "
         "Quorvel again.";
}

std::string TableAsKnown(const std::string& table) {
  if (AnsiSameText(table, std::string(kJournalTable))) return "the pages";
  if (AnsiSameText(table, std::string(kPasswordTable))) return "the password";
  return "the table " + table;
}

std::string KeepRestoredQuestion(const TffRecordMisfit& misfit, std::optional<int32_t> newestPage) {
  const std::string name = ExtractFileName(misfit.file);
  const std::string folder = ExcludeTrailingPathDelimiter(ExtractFilePath(misfit.file));
  const std::string known = TableAsKnown(misfit.table);
  std::string text = "The file " + name + " in " + folder + ", which holds " + known +
                     " of your journal, was put back by hand: it is " +
                     (misfit.kind == TffRecordMisfit::Twin
                          ? "from another copy of the journal's folder, which went on by itself"
                          : "from an older backup") +
                     ", not what Quorvel last saved there.";
  // The newest page is what the person knows the backup by; the file's
  // time is when it was copied as often as when it was saved.
  if (newestPage) text += " Its newest page is that of " + DayList({*newestPage}) + ".";
  // The password table holds the password itself: kept, the one it was
  // saved with opens the journal, as after a Restore.
  const bool password = AnsiSameText(misfit.table, std::string(kPasswordTable));
  const char* copy = misfit.kind == TffRecordMisfit::Twin ? "that copy" : "that backup";
  text += std::string(" What was saved after ") + copy + " is not in it." +
          (password ? std::string(" It holds the password your journal had then.") : std::string()) + "\n\nKeep " +
          known + " as put back?\n\nYes: keep it as it is; your journal opens with it from now on" +
          (password ? std::string(": the password it had when ") + copy + " was made opens your journal, and a "
                          "password set since no longer opens it."
                    : std::string(".")) +
          "\nNo: stop without changing anything; then put back the file " + name + " that was there before, and "
          "start Quorvel again.";
  return text;
}

std::string RestoredStopWords(const TffRecordMisfit& misfit) {
  const std::string name = ExtractFileName(misfit.file);
  const std::string folder = ExcludeTrailingPathDelimiter(ExtractFilePath(misfit.file));
  return "Quorvel stopped without changing anything. To open your journal as it was, put back the file " + name +
         " in " + folder + " that was there before, and start Quorvel again. To keep " + TableAsKnown(misfit.table) +
         " as put back, start Quorvel again and answer Yes.";
}

}  // namespace jr
