#include "app/jrstartrefusal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The system's error for an open of `path` for reading through `fs`; 0 when
// it opens.
int OpenError(TffFileSystem& fs, const std::string& path) {
  try {
    TffFileInfoPtr f = ffNewFileInfo(path, ffcJournalExt, nullptr, &fs);
    ffOpenFile(f.get(), false, ffcShareAll, false, false);
    Byte first[ffcJournalHeader];
    ffReadFileExactAt(f.get(), TffInt64{}, sizeof first, first);
    return 0;
  } catch (const EffFileError& e) {
    return e.OSError() == 0 ? EIO : e.OSError();
  } catch (const Exception&) {
    return EIO;
  }
}

// Another account than the person's owns `path`.
bool OwnedByOthers(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

std::string UnreadableWords(TffFileSystem& fs, const std::string& folder, const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  bool denied = false, others = false;
  for (const std::string& f : files) {
    const int error = OpenError(fs, f);
    denied |= error == EACCES || error == EPERM;
    others |= OwnedByOthers(f);
  }
  std::string text = "Quorvel stopped before opening your journal: " +
                     std::string(one ? "the file " : "the files ") + NameList(files) + " in " + folder +
                     (one ? " holds" : " hold") + " saves of your journal that are not in its tables yet, and " +
                     (one ? "it cannot" : "they cannot") + " be read: " +
                     (!denied  ? "the disk could not read " + std::string(one ? "it" : "them")
                      : others ? std::string("another account on this computer owns ") + (one ? "it" : "them") +
                                     ", and your account may not read " + (one ? "it" : "them")
                               : std::string("your account has no right to read ") + (one ? "it" : "them")) +
                     ". Nothing was changed, and no save is lost yet. Which pages they were on cannot be read "
                     "while the " + (one ? "file cannot" : "files cannot") + " be read.";
  text += "\n\nTo bring every save back: ";
  if (denied) {
    std::string commands;
    for (const std::string& f : files) {
      if (OwnedByOthers(f)) commands += " sudo chown " + AccountName() + " \"" + f + "\";";
      commands += " chmod u+r \"" + f + "\";";
    }
    commands.pop_back();
    text += "give your account the right to read " + std::string(one ? "it" : "them") +
            (others ? " (as the computer's administrator where another account owns it):" : ":") + commands +
            "; then start Quorvel again.";
  } else {
    text += "once the disk reads " + std::string(one ? "the file" : "the files") +
            " again (or a copy of it is put in its place), start Quorvel again.";
  }
  text += "\n\nTo go on without them: move " + std::string(one ? "the file" : "the files") +
          " out of that folder and start Quorvel again. The saves in " + (one ? "it" : "them") +
          ", and any made after them, are then not in your journal; Quorvel tells which pages they were on.";
  return text;
}

// The table files among `misfits` put back by hand (not FFSTRAN.CFG).
std::vector<std::string> RestoredFiles(const std::vector<TffRecordMisfit>& misfits) {
  std::vector<std::string> files;
  for (const TffRecordMisfit& m : misfits) {
    if (m.kind != TffRecordMisfit::Ahead) files.push_back(m.file);
  }
  return files;
}

std::string RestoredWhileSavesWaitWords(TffFileSystem& fs, const std::string& folder, const std::string& pagesTable,
                                        const std::vector<std::string>& restored,
                                        const std::vector<std::string>& journals) {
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
                     ". Nothing was changed." + PagesSentence(PagesSavedIn(fs, journals, pagesTable));
  text += "\n\nTo bring every save back: put back the " + std::string(one ? "file " : "files ") + NameList(restored) +
          " that " + (one ? "was" : "were") + " in that folder before, and start Quorvel again.";
  text += "\n\nTo keep the restored " + std::string(one ? "file" : "files") + " instead: move " + NameList(journals) +
          " out of that folder (the saves in them are then lost, on every page they were on), start Quorvel "
          "again, and answer Yes when it asks whether to keep what was put back.";
  return text;
}

std::string RecordFromElsewhereWords(TffFileSystem& fs, const std::string& folder, const std::string& pagesTable,
                                     const std::vector<std::string>& journals) {
  std::string text = "Quorvel stopped before opening your journal: the file " + std::string(ffcTransConfigName) +
                     " in " + folder + ", where your journal notes which saves its files hold, comes from another "
                     "moment than the journal's tables (it was put back from a backup or another copy). Nothing "
                     "was changed.";
  if (!journals.empty()) {
    text += " Saves of your journal wait beside it in " + NameList(journals) + "." +
            PagesSentence(PagesSavedIn(fs, journals, pagesTable));
  }
  text += "\n\nTo bring every save back: put back the folder's own " + std::string(ffcTransConfigName) +
          ", or move that file out of the folder, and start Quorvel again.";
  return text;
}

}  // namespace

std::optional<EStartRefused> StartRefusal(TffFileSystem& fs, const std::string& dataFolder,
                                          const std::string& pagesTable, const std::string& engineWords) {
  const std::string folder = ExcludeTrailingPathDelimiter(dataFolder);
  const std::vector<std::string> journals = WaitingJournals(folder);
  std::vector<std::string> unreadable;
  for (const std::string& j : journals) {
    if (ffReadJournalFile(fs, j).outcome == TffJournalFileRead::Unreadable) unreadable.push_back(j);
  }
  if (!unreadable.empty()) return EStartRefused(UnreadableWords(fs, folder, unreadable), engineWords);
  // The checks the refused open made, again, writing nothing: what they
  // find says what the open refused for.
  const TffRecoveryReport report = ffRecoverFolder(fs, folder, true);
  const std::string refused = ExtractFileName(report.refused);
  if (!report.error.empty() && AnsiSameText(ExtractFileExt(refused), ".FF2")) {
    std::vector<std::string> restored = RestoredFiles(report.recordMisfits);
    if (restored.empty()) restored.push_back(report.refused);
    return EStartRefused(RestoredWhileSavesWaitWords(fs, folder, pagesTable, restored, journals), engineWords);
  }
  if (!report.error.empty() && AnsiSameText(refused, ffcTransConfigName)) {
    return EStartRefused(RecordFromElsewhereWords(fs, folder, pagesTable, journals), engineWords);
  }
  // Without waiting saves the open failed for something else than its
  // recovery (a file or folder it cannot reach), which says so itself.
  if (journals.empty()) return std::nullopt;
  return EStartRefused("Quorvel could not open your journal's files in " + folder +
              " and stopped before changing anything. The details say why, in the words of Quorvel's database.",
                       engineWords);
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
  text += " What was saved after that backup is not in it.\n\nKeep " + known + " as put back?\n\nYes: keep it as "
          "it is; your journal opens with it from now on.\nNo: stop without changing anything; then put back the "
          "file " + name + " that was there before, and start Quorvel again.";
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
