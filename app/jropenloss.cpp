#include "app/jropenloss.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// The names of files as a person lists them: "7.FF$, 8.FF$ and 9.FF$".
std::string Names(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    out += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + ExtractFileName(paths[i]);
  }
  return out;
}

// The folder the files are in, with a trailing separator removed.
std::string FolderOf(const std::string& path) { return ExcludeTrailingPathDelimiter(ExtractFilePath(path)); }

// ", the last made on ..." for the saves in `path`; empty when unknown.
std::string LastSaveClause(const std::string& path) {
  const std::string when = LastSaveIn(path);
  return when.empty() ? "" : " (the last made " + when + ")";
}

// A journal file's name ("7.FF$"), not the folder's record.
bool IsJournalName(const std::string& path) {
  return AnsiSameText(ExtractFileExt(path), std::string(".") + ffcJournalExt);
}

// The name of the account `uid`; empty when it has none.
std::string AccountOf(uid_t uid) { return ffUserName(DWORD(uid)); }

// Another account than the person's owns `path`.
bool OwnedByOthers(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid();
}

// Why a file set aside (`many`: one of several alike) is not trusted, from
// what the file is now: another account's, open to others' writes, or
// reached by a second name. Words to follow "a file that" ("files that").
std::string ForeignReason(const std::string& path, bool many) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) {
      const std::string owner = AccountOf(st.st_uid);
      return std::string(many ? "belong" : "belongs") + " to another account on this computer" +
             (owner.empty() ? "" : " (" + owner + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "other accounts on this computer may change";
    if (st.st_nlink > 1) {
      return std::string(many ? "have" : "has") + " a second name elsewhere, through which another account may "
             "change " + (many ? "them" : "it");
    }
  }
  return "another account on this computer may have written";
}

}  // namespace

std::string PagesSentence(const TSavedPages& pages) {
  if (!pages.unreadable.empty()) {
    // Said by why it cannot be read: a file another account keeps from
    // this one is read once given back, and then tells its pages.
    const bool one = pages.unreadable.size() == 1;
    const bool others = std::all_of(pages.unreadable.begin(), pages.unreadable.end(), OwnedByOthers);
    return std::string(" Quorvel cannot tell which pages they were on while ") +
           (others ? "your account may not read " : "it cannot read ") + (one ? "the file." : "the files.");
  }
  if (pages.days.empty() && !pages.alike.empty()) {
    // The blocks they wrote hold these pages' records, which the table now
    // holds alike: one of them at least was saved.
    return pages.alike.size() == 1 ? " They were saves of the page of " + DayList(pages.alike) + "."
                                   : " They were saves of some of the pages of " + DayList(pages.alike) + ".";
  }
  if (pages.days.empty()) {
    return pages.partial ? " Which pages they were on cannot be told." : " None of them was a save of a page.";
  }
  return std::string(" They were saves of the ") + (pages.days.size() == 1 ? "page of " : "pages of ") +
         DayList(pages.days) + (pages.partial ? ", and maybe of other pages too." : ".");
}

std::string AccountName() {
  const std::string name = AccountOf(::geteuid());
  // The shell names the account itself where the system's list has no name.
  return name.empty() ? "$USER" : name;
}

void TOpenLoss::Add(const TffRecoveryReport& report, TffFileSystem& fs, const std::string& pagesTable) {
  for (const TffForeignFile& f : report.foreign) {
    if (!seen_.insert(f.file).second) continue;
    const std::string kept = f.aside.empty() ? f.file : f.aside;
    // The folder's own record (not a journal) holds no save.
    TSavedPages pages;
    if (IsJournalName(f.file)) pages = PagesSavedIn(fs, {kept}, pagesTable);
    foreign_.push_back({f, std::move(pages)});
  }
  std::vector<std::string> newAside;
  for (const std::string& a : report.keptAside) {
    if (seen_.insert(a).second) newAside.push_back(a);
  }
  // A file the open set aside that could not be moved holds saves lost
  // with the others, not a file that could not be read: told with them,
  // under the name it keeps (the next open moves it as decided).
  const auto setAsideUnmoved = [&](const std::string& f) {
    if (!report.decisionLeft) return false;
    const std::vector<TffSetAsideMove>& moves = report.decisionLeft->moves;
    return std::any_of(moves.begin(), moves.end(),
                       [&](const TffSetAsideMove& m) { return !m.foreign && m.name == ExtractFileName(f); });
  };
  std::vector<std::string> unread;
  for (const std::string& f : report.failed) {
    if (!seen_.insert(f).second) continue;
    (setAsideUnmoved(f) ? newAside : unread).push_back(f);
  }
  if (!newAside.empty()) {
    TAside& aside = report.keptAsideSuperseded ? superseded_ : pastBreak_;
    TSavedPages pages = PagesSavedIn(fs, newAside, pagesTable);
    aside.pages.days.merge(pages.days);
    aside.pages.alike.merge(pages.alike);
    aside.pages.unreadable.insert(aside.pages.unreadable.end(), pages.unreadable.begin(), pages.unreadable.end());
    aside.pages.damaged.insert(aside.pages.damaged.end(), pages.damaged.begin(), pages.damaged.end());
    aside.pages.partial |= pages.partial;
    aside.files.insert(aside.files.end(), newAside.begin(), newAside.end());
  }
  failed_.insert(failed_.end(), unread.begin(), unread.end());
}

std::string TOpenLoss::Text() const {
  if (Empty()) return "";
  // Said before the journal opens too: a start asks about saves a step
  // brings back before it writes anything.
  std::string text = "Quorvel could not bring back every save of your journal.";
  std::vector<const TForeign*> journals;
  for (const TForeign& f : foreign_) {
    if (IsJournalName(f.file.file)) {
      journals.push_back(&f);
      continue;
    }
    // The checkpoint record is not trusted, and recovery went on by the
    // tables' own LSNs: no save rests on it.
    const std::string kept = f.file.aside.empty() ? f.file.file : f.file.aside;
    text += "\n\nThe file " + ExtractFileName(f.file.file) + " (where your journal notes which saves its tables hold) "
            "is a file that " + ForeignReason(kept, false) + ". Quorvel did not rely on it" +
            (f.file.aside.empty() ? std::string() : " and set it aside as " + ExtractFileName(f.file.aside)) +
            ". No save was lost with it.";
  }
  if (!journals.empty()) text += ForeignJournalsText(journals);
  if (!pastBreak_.files.empty()) {
    text += AsideText(pastBreak_, !pastBreak_.pages.damaged.empty()
                                      ? "part of the file " + Names(pastBreak_.pages.damaged) +
                                            " is damaged, and the saves after the damage build on what it held."
                                      : "they build on an earlier save whose file is damaged or missing.",
                      "as it was before them");
  }
  if (!superseded_.files.empty()) {
    // Put back after the journal went on without them: written in now,
    // they would undo the later saves of the same tables.
    text += AsideText(superseded_, "they were set aside when your journal was opened before, and saves made "
                                   "since then were written over the same part of your journal, so writing "
                                   "them in now would undo those later saves.",
                      "with the saves made since, without them");
  }
  for (const std::string& f : failed_) {
    text += "\n\nThe file " + ExtractFileName(f) + " could not be read as saves of your journal and was left where "
            "it is.";
  }
  if (!notSetAside_.empty()) text += NotSetAsideText(notSetAside_);
  const std::string where = !foreign_.empty()            ? FolderOf(foreign_.front().file.file)
                            : !pastBreak_.files.empty()  ? FolderOf(pastBreak_.files.front())
                            : !superseded_.files.empty() ? FolderOf(superseded_.files.front())
                            : !failed_.empty()           ? FolderOf(failed_.front())
                                                         : FolderOf(notSetAside_.front());
  text += "\n\nThe files are kept in " + where + ".";
  return text;
}

std::string TOpenLoss::AsideText(const TAside& aside, const std::string& why, const std::string& opens) {
  std::string newest;
  for (const std::string& a : aside.files) {
    if (newest.empty() || FileAge(a) > FileAge(newest)) newest = a;
  }
  return "\n\nSaves of your journal" + LastSaveClause(newest) + " could not be brought back: " + why +
         " Your journal opens " + opens + ". They are kept in " + Names(aside.files) + "." +
         PagesSentence(aside.pages) +
         "\nQuorvel cannot bring these saves back: go on without them, and write again on those pages what "
         "you need. Keep the files if you want to keep what they hold; Quorvel does not read them again.";
}

bool TOpenLoss::StepBringsBack() const noexcept {
  return std::any_of(foreign_.begin(), foreign_.end(), [](const TForeign& f) { return IsJournalName(f.file.file); });
}

std::string TOpenLoss::ForeignJournalsText(const std::vector<const TForeign*>& files) {
  const bool one = files.size() == 1;
  const std::string it = one ? "it" : "them";
  std::string names, asideNames, newest, mine, modes, moves;
  TSavedPages pages;
  bool allAside = true;
  for (size_t i = 0; i < files.size(); ++i) {
    const TffForeignFile& f = files[i]->file;
    const std::string sep = i == 0 ? "" : i + 1 == files.size() ? " and " : ", ";
    const std::string kept = f.aside.empty() ? f.file : f.aside;
    names += sep + ExtractFileName(f.file);
    asideNames += sep + ExtractFileName(kept);
    if (newest.empty() || FileAge(kept) > FileAge(newest)) newest = kept;
    allAside &= !f.aside.empty();
    if (OwnedByOthers(kept)) mine += " '" + ExtractFileName(kept) + "'";
    modes += " '" + ExtractFileName(kept) + "'";
    // -n: where a journal waits under the old name, it is kept, not written over.
    if (!f.aside.empty()) moves += "\nmv -n '" + ExtractFileName(kept) + "' '" + ExtractFileName(f.file) + "'";
    const TSavedPages& p = files[i]->pages;
    pages.days.insert(p.days.begin(), p.days.end());
    pages.alike.insert(p.alike.begin(), p.alike.end());
    pages.unreadable.insert(pages.unreadable.end(), p.unreadable.begin(), p.unreadable.end());
    pages.partial |= p.partial;
  }
  std::string text = "\n\nSaves of your journal" + LastSaveClause(newest) + " are in " + names + ", " +
                     (one ? "a file that " : "files that ") + ForeignReason(newest, !one) +
                     ". Quorvel did not trust " + it + " and did not write those saves into your journal" +
                     (allAside ? "; it set " + it + " aside as " + asideNames + "." : ".") + PagesSentence(pages);
  // Given back to the account and renamed back, the files are journals of
  // the folder's own again, and the next start writes them in.
  text += "\nTo bring them back: let Quorvel end now, writing nothing, then in a terminal:\ncd '" + FolderOf(newest) + "'";
  if (!mine.empty()) text += "\nsudo chown -h " + AccountName() + mine;
  text += "\nchmod go-w" + modes + moves + "\nand start Quorvel again.";
  return text;
}

void TOpenLoss::AddNotSetAside(const std::vector<std::string>& files) {
  notSetAside_.insert(notSetAside_.end(), files.begin(), files.end());
}

std::string TOpenLoss::NotSetAsideText(const std::vector<std::string>& files) {
  const bool one = files.size() == 1;
  const std::string it = one ? "it" : "them";
  const std::string folder = FolderOf(files.front());
  struct stat dir {};
  const bool sticky = ::stat(folder.c_str(), &dir) == 0 && (dir.st_mode & S_ISVTX) != 0;
  // Who may move them: each file's owner, and the folder's.
  std::set<std::string> owners;
  std::set<uid_t> ownerIds;
  for (const std::string& f : files) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) continue;
    owners.insert(AccountOf(st.st_uid));
    ownerIds.insert(st.st_uid);
  }
  owners.erase("");
  std::string ownerNames;
  for (const std::string& o : owners) ownerNames += (ownerNames.empty() ? "" : ", ") + o;
  const std::string folderOwner = AccountOf(dir.st_uid);
  std::vector<std::string> names;
  for (const std::string& f : files) names.push_back(ExtractFileName(f));
  // Moved into the home of the account that owns them all, where it has
  // one it may write (an account of the system's own is often given "/"
  // or a folder that is not there): the files stay that account's.
  std::string home;
  if (ownerIds.size() == 1) {
    const passwd* pw = ::getpwuid(*ownerIds.begin());
    struct stat st {};
    if (pw != nullptr && pw->pw_dir != nullptr && ::stat(pw->pw_dir, &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == *ownerIds.begin())
      home = pw->pw_dir;
  }
  std::string text = "\n\nAs you chose, your journal opened without the saves in " + Names(files) +
                     ", but Quorvel could not set " + it + " aside: " +
                     (sticky ? std::string("in that folder only the account that owns a file, or the folder's "
                                           "owner, may rename or move it")
                             : std::string("your account may not rename files in that folder")) +
                     ". Those saves stay given up: Quorvel does not write them into your journal and does not ask "
                     "about " + (one ? "that file" : "those files") + " again, unless " +
                     (one ? "it changes" : "one changes") +
                     ". Keep " + it + " if you want to keep what " + (one ? "it holds" : "they hold") + ".";
  return text + MoveOutStep(folder, names, ownerNames, folderOwner, home);
}

std::string MoveOutStep(const std::string& folder, const std::vector<std::string>& names, const std::string& owner,
                        const std::string& folderOwner, const std::string& home) {
  const bool one = names.size() == 1;
  const std::string it = one ? "it" : "them";
  // Quoted for the shell whatever the names hold: a ' in a folder's name
  // would otherwise end the quote and the rest be read as commands.
  auto q = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  };
  std::string moves;
  for (const std::string& n : names) moves += " " + q(n);
  std::string text = "\nTo move " + it + " out of that folder, ";
  // -n: a file of that name already there (an earlier give-up's) is never
  // written over; the one that stays tells so.
  if (!home.empty()) {
    return text + "the account that owns " + it + (owner.empty() ? std::string() : " (" + owner + ")") +
           " can type, in a terminal (or the computer's administrator, with sudo before mv):\ncd " + q(folder) +
           "\nmv -n" + moves + " " + q(IncludeTrailingPathDelimiter(home));
  }
  // No home to take them: a folder beside, which the administrator makes,
  // as neither the files' owner nor the folder's may write where it lies.
  const std::string beside = folder + " given up";
  return text + "the computer's administrator can type, in a terminal (the account that owns " + it +
         (owner.empty() ? std::string() : " (" + owner + ")") + " has no home folder to take " + it +
         (folderOwner.empty() ? std::string() : "; the folder's owner is " + folderOwner) + "):\ncd " + q(folder) +
         "\nsudo mkdir -p " + q(beside) + "\nsudo mv -n" + moves + " " + q(beside + "/");
}

std::string TOpenLoss::Take() {
  std::string text = Text();
  notSetAside_.clear();
  foreign_.clear();
  pastBreak_ = {};
  superseded_ = {};
  failed_.clear();
  return text;
}

std::string GoOnWithoutSavesQuestion() {
  return "\n\nGo on without those saves?\nNo: Quorvel ends now and writes nothing, so that the steps above bring "
         "every save back.\nYes: your journal opens without them, and they will then not come back: the first "
         "page you open is saved over the state they were made on. Keep the files: they are all that holds "
         "those saves.";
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

namespace {
// Where the journal notes the set-aside files whose saves the person gave
// up: one key for each file's name in the data folder, its value which file
// it was (GivenUpValue).
constexpr const char* kGivenUpSection = "Saves Given Up";

bool SetAsideAsForeign(const std::string& path) {
  const std::string name = ExtractFileName(path);
  const std::string mark = std::string(".") + ffcJournalExt + ffcForeignSuffix;
  const size_t at = AnsiUpperCase(name).find(AnsiUpperCase(mark));
  return at != std::string::npos && at > 0;
}

// When the file of `st` last changed, in nanoseconds.
Int64 ChangedAt(const struct stat& st) { return Int64(st.st_mtim.tv_sec) * 1000000000 + Int64(st.st_mtim.tv_nsec); }

// Which file a person gave up, as the engine names a file it sets aside
// (ffIsDecidedFile: its name, size and the checksum of its head), and when
// it last changed: two files this account cannot read both have the head
// 0, and a rename (setting aside, putting back) keeps the time.
struct TGivenUp {
  UInt64 size = 0;
  DWORD head = 0;
  Int64 changed = 0;
};

// The entry's value: "size head changed", in decimal.
std::string GivenUpValue(const TGivenUp& g) {
  return std::to_string(g.size) + " " + std::to_string(g.head) + " " + std::to_string(g.changed);
}

// None for anything but three numbers. The builds before kept "1" for a
// name alone, which says nothing of which file held it then: a file under
// that name now may be one set aside since, whose saves nobody gave up. It
// matches no file, so the person is asked once more, and his answer keeps
// the file itself: a question is all it costs, where a match by name could
// cost the saves of a file never asked about.
std::optional<TGivenUp> ParseGivenUp(const std::string& value) {
  TGivenUp g;
  unsigned long long size = 0, head = 0;
  long long changed = 0;
  int used = 0;
  if (std::sscanf(value.c_str(), "%llu %llu %lld%n", &size, &head, &changed, &used) != 3 ||
      size_t(used) != value.size() || head > 0xFFFFFFFFull)
    return std::nullopt;
  g.size = size;
  g.head = DWORD(head);
  g.changed = changed;
  return g;
}

}  // namespace

bool SavesGivenUp(TffFileSystem& fs, TIniFile& ini, const std::string& path) {
  const std::optional<TGivenUp> g = ParseGivenUp(ini.ReadString(kGivenUpSection, ExtractFileName(path), ""));
  struct stat st {};
  if (!g || ::lstat(path.c_str(), &st) != 0) return false;
  TffSetAsideMove m;
  m.name = ExtractFileName(path);
  m.size = g->size;
  m.head = g->head;
  // A head unread then tells no file from another: the time does.
  return ffIsDecidedFile(fs, path, UInt64(st.st_size), m) && (g->head != 0 || ChangedAt(st) == g->changed);
}

std::string NameBeforeSetAside(const std::string& path) {
  for (const char* suffix : {ffcForeignSuffix, ffcUnrecoveredSuffix}) {
    const size_t at = path.rfind(suffix);
    if (at != std::string::npos && at > 0) return path.substr(0, at);
  }
  return path;
}

std::vector<std::string> SavesNotGivenUp(TffFileSystem& fs, const std::string& dataFolder, TIniFile& ini) {
  std::vector<std::string> found;
  for (const std::string& f : SetAsideJournalFiles(dataFolder)) {
    // A journal under the old name again holds later saves: renamed back
    // over it, the file would cost those.
    if (SetAsideAsForeign(f) && !SavesGivenUp(fs, ini, f) && !FileExists(NameBeforeSetAside(f))) found.push_back(f);
  }
  return found;
}

std::vector<std::string> SavesGivenUpInPlace(TffFileSystem& fs, const std::string& dataFolder, TIniFile& ini) {
  std::vector<std::string> found;
  const std::string dir = IncludeTrailingPathDelimiter(dataFolder);
  for (const std::string& name : ini.ReadSection(kGivenUpSection)) {
    if (IsJournalName(name) && SavesGivenUp(fs, ini, dir + name)) found.push_back(dir + name);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void RememberSavesGivenUp(TffFileSystem& fs, TIniFile& ini, const std::string& dataFolder,
                          const std::vector<std::string>& leftInPlace) {
  std::set<std::string> kept;
  const auto remember = [&](const std::string& f) {
    struct stat st {};
    if (::lstat(f.c_str(), &st) != 0) return;
    const UInt64 size = UInt64(st.st_size);
    const std::string name = ExtractFileName(f);
    ini.WriteString(kGivenUpSection, name, GivenUpValue({size, ffSetAsideFileHead(fs, f, size), ChangedAt(st)}));
    kept.insert(AnsiUpperCase(name));
  };
  for (const std::string& f : SetAsideJournalFiles(dataFolder)) {
    if (SetAsideAsForeign(f)) remember(f);
  }
  for (const std::string& f : leftInPlace) remember(f);
  // The files given up before and gone or changed since: their entries
  // would match nothing again, and would only pile up. A file given up
  // where it stood, still the same file, stays given up.
  const std::string dir = IncludeTrailingPathDelimiter(dataFolder);
  for (const std::string& name : ini.ReadSection(kGivenUpSection)) {
    if (kept.count(AnsiUpperCase(name)) != 0) continue;
    if (IsJournalName(name) && SavesGivenUp(fs, ini, dir + name)) continue;
    ini.DeleteKey(kGivenUpSection, name);
  }
}

std::string NoNewJournalText(const std::vector<std::string>& files, bool toldAbove, const std::string& pages) {
  std::string text;
  if (!toldAbove) {
    text = "Your journal has no password yet, but saves of it were set aside when it was opened before: " +
           Names(files) + ", kept in " + FolderOf(files.front()) + "." + pages;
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
