// What an open of the journal's tables did not bring back, told to the
// person before anything else: journals set aside as another account's,
// journals past a damaged or missing one, files that could not be read as
// journals. The words are the journal's own, built from what the engine
// reports of each file (never from the engine's sentences, which name
// codes and modes): which pages the saves were on, when the last was made
// (the file's last change), why they were left out, where the files are,
// and what the person can do to bring them back or to go on without them.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "app/jrsavedpages.h"
#include "db/storage/ffsrjrnl.h"
#include "platform/rtl/inifiles.h"

namespace jr {

// The caption of the window that tells it.
inline constexpr const char* kOpenLossCaption = "Quorvel: Saves Not Brought Back";
// The caption of the question about a table put back by hand.
inline constexpr const char* kRestoredTableCaption = "Quorvel: Restored Table";

// Gathers the engine's reports of one start (each open of the tables' folder
// gives one; the folder's report is given again while it stays open, and
// is taken once).
class TOpenLoss {
 public:
  // Takes what `report` tells that was not told yet; which pages the files
  // set aside hold is read at once through `fs`, against `pagesTable` (the
  // pages table's data file) as the open left it.
  void Add(const TffRecoveryReport& report, TffFileSystem& fs, const std::string& pagesTable);
  // Journal files of another account whose saves the person gave up, and
  // that could not be set aside (this account may not rename them where
  // they are): told once, with who may move them.
  void AddNotSetAside(const std::vector<std::string>& files);
  // True when nothing was left out.
  bool Empty() const noexcept {
    return foreign_.empty() && pastBreak_.files.empty() && superseded_.files.empty() && failed_.empty() &&
           notSetAside_.empty();
  }
  // Saves were kept in files beside the tables (set aside, not replayed):
  // the tables lack them, so a journal that looks new is not.
  bool SavesSetAside() const noexcept {
    return !foreign_.empty() || !pastBreak_.files.empty() || !superseded_.files.empty();
  }
  // Some of the saves left out come back by a step of the person's (files
  // set aside as another account's, given back and renamed): the start
  // stops unless the person chooses to go on without them.
  bool StepBringsBack() const noexcept;
  // The telling: what, when, where and what to do; empty when Empty().
  std::string Text() const;
  // Text(), and what it tells is forgotten (the paths told stay seen).
  std::string Take();

 private:
  struct TForeign {
    TffForeignFile file;
    TSavedPages pages;
  };
  // The telling of the journal files set aside as another account's.
  static std::string ForeignJournalsText(const std::vector<const TForeign*>& files);
  // Journal files set aside that cannot be brought back, for one reason.
  struct TAside {
    std::vector<std::string> files;  // full paths, as renamed
    TSavedPages pages;               // the pages they hold saves of
  };
  // The telling of `aside`, set aside for `why` (words after "could not be
  // brought back: "); the journal opens `opens` ("as it was before them").
  static std::string AsideText(const TAside& aside, const std::string& why, const std::string& opens);
  // The telling of `files` (AddNotSetAside): why they stay, and who may
  // move them and how.
  static std::string NotSetAsideText(const std::vector<std::string>& files);
  std::vector<TForeign> foreign_;
  TAside pastBreak_;   // past a damaged or missing journal
  TAside superseded_;  // put back after later saves wrote their tables
  std::vector<std::string> failed_;  // full paths, left in place
  std::vector<std::string> notSetAside_;  // full paths, given up and left in place (AddNotSetAside)
  // Every path told of: a report given again adds nothing.
  std::set<std::string> seen_;
};

// The words for the pages whose saves `pages` found: "They were saves of
// the pages of 9 July 2003 and 10 July 2003." and the like; "" when the
// files hold saves of no page.
std::string PagesSentence(const TSavedPages& pages);

// How the files `names` of `folder` are moved out of it, as words that
// follow the telling of a give-up the program could not carry out: the
// commands, never writing over a file of the same name, and who types
// them. With `home` (the home folder of `owner`, the account that owns
// them all), that account, into it; without, the computer's administrator,
// into a folder beside. `folderOwner` names the folder's owner (empty:
// unknown).
std::string MoveOutStep(const std::string& folder, const std::vector<std::string>& names, const std::string& owner,
                        const std::string& folderOwner, const std::string& home);

// The name of the account the program runs as, for commands a person types.
std::string AccountName();

// When the saves in `path` were made, as the person reads it ("the last on
// Tuesday, 15 December 2026 at 01:40"); empty when the file cannot be read.
std::string LastSaveIn(const std::string& path);

// Files of `dataFolder` that an earlier open set aside (as another user's,
// or past a damaged or missing journal), full paths in name order.
std::vector<std::string> SetAsideJournalFiles(const std::string& dataFolder);

// Journal files set aside as another account's (`7.FF$.foreign`, full
// paths) whose saves the person did not give up: an earlier start set them
// aside before it asked, or he answered No since. Given back and renamed,
// they are written in at the next start, so a start asks about them as
// about such journals in place; not one whose old name a journal holds
// again. `ini` holds the files given up (RememberSavesGivenUp), each by its
// name and which file it was (read through `fs`, as the engine reads the
// files it sets aside): another file set aside under a name given up is
// asked about. Reads only.
std::vector<std::string> SavesNotGivenUp(TffFileSystem& fs, const std::string& dataFolder, TIniFile& ini);
// Whether `path` (a full path) is the file whose saves the person gave up
// under its name, as `ini` notes it (RememberSavesGivenUp). Reads only.
bool SavesGivenUp(TffFileSystem& fs, TIniFile& ini, const std::string& path);
// Journal files of `dataFolder` whose saves the person gave up and that
// stay under their own name (they could not be set aside), full paths in
// name order. Reads only.
std::vector<std::string> SavesGivenUpInPlace(TffFileSystem& fs, const std::string& dataFolder, TIniFile& ini);
// Notes that the person chose to go on without the saves in the files of
// `dataFolder` set aside as another account's, and in `leftInPlace` (full
// paths of such files that could not be set aside): later starts do not
// ask about those files again while each is the file it was. Entries for
// files no longer there, or changed since, are dropped.
void RememberSavesGivenUp(TffFileSystem& fs, TIniFile& ini, const std::string& dataFolder,
                          const std::vector<std::string>& leftInPlace = {});
// The name a journal file set aside had before (`7.FF$` for
// `7.FF$.foreign2`).
std::string NameBeforeSetAside(const std::string& path);

// The question after a telling of which StepBringsBack(): going on is a
// choice of its own, and stopping (No) the default.
std::string GoOnWithoutSavesQuestion();

// What the journal says at a start that finds no password but journals set
// aside (`files`, full paths, holding saves of the pages `pages` tells, as
// SetAsidePages words it): it does not begin a new journal over them.
std::string NoNewJournalText(const std::vector<std::string>& files, bool toldAbove, const std::string& pages = "");

}  // namespace jr
