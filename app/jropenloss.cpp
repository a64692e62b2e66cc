#include "app/jropenloss.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "db/server/ffsrjour.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// The names of files, blank-separated, as the engine lists them.
std::string Names(const std::vector<std::string>& paths) {
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : " ") + ExtractFileName(p);
  return out;
}

// The folder the files are in, with a trailing separator removed.
std::string FolderOf(const std::string& path) { return ExcludeTrailingPathDelimiter(ExtractFilePath(path)); }

// ", the last made on ..." for the saves in `path`; empty when unknown.
std::string LastSaveClause(const std::string& path) {
  const std::string when = LastSaveIn(path);
  return when.empty() ? "" : " (the last made " + when + ")";
}

}  // namespace

void TOpenLoss::Add(const TffRecoveryReport& report) {
  for (const TffForeignFile& f : report.foreign) {
    if (seen_.insert(f.file).second) foreign_.push_back(f);
  }
  bool newAside = false;
  for (const std::string& a : report.keptAside) {
    if (seen_.insert(a).second) {
      keptAside_.push_back(a);
      newAside = true;
    }
  }
  // The count belongs to the files set aside with it: a report given again
  // names the same files.
  if (newAside) lostCommits_ += report.lostCommits;
  for (const std::string& f : report.failed) {
    if (seen_.insert(f).second) failed_.push_back(f);
  }
}

std::string TOpenLoss::Text() const {
  if (Empty()) return "";
  std::string text = "Quorvel could not bring back every save when it opened your journal.";
  for (const TffForeignFile& f : foreign_) {
    const std::string kept = f.aside.empty() ? f.file : f.aside;
    text += "\n\n" + ffForeignFileText(f) + "\nThe saves in it" + LastSaveClause(kept) +
            " are not in your journal, and Quorvel does not read them. Keep the file: it is all that holds them.";
  }
  if (!keptAside_.empty()) {
    std::string newest;
    for (const std::string& a : keptAside_) {
      if (newest.empty() || FileAge(a) > FileAge(newest)) newest = a;
    }
    text += "\n\n" + std::string(ffJournalCompletenessText(jkUnrecovered)) + " " + IntToStr(Int64(lostCommits_)) +
            " commit(s) could not be recovered. Kept as: " + Names(keptAside_) +
            "\nThese saves" + LastSaveClause(newest) +
            " follow a journal file that is damaged or missing, so they cannot be written into your journal, which "
            "opens as it was before them. Keep the files: they are all that holds those saves.";
  }
  for (const std::string& f : failed_) {
    text += "\n\nThe file " + f + " could not be read as a journal and was left where it is.";
  }
  const std::string where = !foreign_.empty()  ? FolderOf(foreign_.front().file)
                            : !keptAside_.empty() ? FolderOf(keptAside_.front())
                                                  : FolderOf(failed_.front());
  text += "\n\nThe files are kept in " + where + ".";
  return text;
}

std::string TOpenLoss::Take() {
  std::string text = Text();
  foreign_.clear();
  keptAside_.clear();
  lostCommits_ = 0;
  failed_.clear();
  return text;
}

std::string LastSaveIn(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  std::tm t{};
  const std::time_t when = st.st_mtime;
  if (localtime_r(&when, &t) == nullptr) return "";
  // Written out in English whatever the process's locale, as every text of
  // the journal is: the US settings' names, not the process-wide ones.
  static const TFormatSettings kEnglish{};
  char clock[8];
  std::snprintf(clock, sizeof clock, "%02d:%02d", t.tm_hour, t.tm_min);
  return "on " + std::to_string(t.tm_mday) + " " + kEnglish.LongMonthNames[size_t(t.tm_mon)] + " " +
         std::to_string(t.tm_year + 1900) + " at " + clock;
}

std::vector<std::string> SetAsideJournalFiles(const std::string& dataFolder) {
  std::vector<std::string> found;
  const std::string dir = IncludeTrailingPathDelimiter(dataFolder);
  for (const char* suffix : {ffcForeignSuffix, ffcUnrecoveredSuffix}) {
    // A second file set aside under one name takes a number after the
    // suffix.
    TSearchRec sr;
    if (FindFirst(dir + "*" + suffix + "*", 0, sr) != 0) continue;
    do {
      found.push_back(dir + sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::string NoNewJournalText(const std::vector<std::string>& files, bool toldAbove) {
  std::string text;
  if (!toldAbove) {
    text = "Your journal has no password yet, but saves of it were set aside when it was opened before: " +
           Names(files) + ", kept in " + FolderOf(files.front()) + ".";
    for (const std::string& f : files) {
      const std::string when = LastSaveIn(f);
      if (!when.empty()) text += "\n" + ExtractFileName(f) + ": the last save " + when + ".";
    }
    text += "\n\n";
  } else {
    text = "\n\n";
  }
  return text +
         "Quorvel does not begin a new journal over saves that were set aside, and ends now. To begin a new "
         "journal, or to restore a backup, move those files out of that folder first and keep them: they are all "
         "that holds those saves.";
}

}  // namespace jr
