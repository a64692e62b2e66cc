// The page being edited and what the main window and the editor ask of the
// journal's data: find a page by date, save it, close and open the tables,
// pack them, and the password store.
//
// The page text moves between the memo and the table as bytes in memory (the
// memo's own text format); it is never written to a file in the clear.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/jrpasswordcheck.h"

namespace jr {

// Invariant: Id is -1 exactly when the page has no stored record yet; after
// a save it is the record's id, so the next save of the same page edits that
// record instead of appending another one for the same date.
struct TPageRecord {
  int32_t Id = -1;
  int32_t DayNumber = 0;
  int32_t Time = -1;        // seconds since midnight of the last capture; -1 none
  int32_t FontIndex = -1;   // -1: the default font ("Arial")
  uint8_t SizeIndex = 1;    // position in the size list ("10")
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  int32_t EditorColorIndex = -1;  // -1: white
  int32_t TextColorIndex = -1;    // -1: black
};

// A fresh page of `day` with the default formatting.
TPageRecord DefaultPage(int32_t day);
// A fresh page of `day` keeping the formatting of `shown` (carry-over).
TPageRecord CarriedPage(int32_t day, const TPageRecord& shown);

class TJournalData {
 public:
  virtual ~TJournalData() = default;
  // Opens (true) or closes (false) both tables. Raises the database errors.
  virtual void SetTablesActive(bool on) = 0;
  // The first stored page of `day`; false when there is none.
  virtual bool FindPageByDate(int32_t day, TPageRecord& page, std::string& text) = 0;
  // Stores `page` with `text` (one record per date: appended when page.Id is
  // -1, else the record page.Id is replaced) and sets page.Id.
  virtual void SavePage(TPageRecord& page, const std::string& text) = 0;
  // Compacts both tables (the caller has them closed).
  virtual void PackTables() = 0;
  virtual TPasswordStore& Passwords() = 0;
  // What the opens of the tables since the last call left out (journals
  // set aside or past a damaged one), for the person; emptied by the call.
  virtual std::string TakeOpenLoss() { return ""; }
  // Some of what TakeOpenLoss would tell comes back by a step the telling
  // gives (files set aside as another account's): the start stops there
  // unless the person chooses to go on without those saves. Asked before
  // TakeOpenLoss.
  virtual bool OpenLossStepBringsBack() { return false; }
  // The last open of the tables found saves that a step of the person's
  // brings back (journals another account may have written, in place or
  // set aside by an earlier start), and stopped before writing anything:
  // the tables are closed, and TakeOpenLoss tells those saves and the step.
  virtual bool SavesWaitForAStep() { return false; }
  // The person chose to go on without the saves SavesWaitForAStep() waited
  // for: the tables open, setting them aside, and later starts do not ask
  // about them again. Raises as SetTablesActive.
  virtual void GoOnWithoutWaitingSaves() {}
  // Saves are kept in files beside the tables, set aside now or at an
  // earlier open, or given up where they could not be set aside (full
  // paths): the tables lack them.
  virtual std::vector<std::string> SetAsideFiles() { return {}; }
  // Which pages the saves in SetAsideFiles() were on, in the person's
  // words (a sentence that begins with a blank); "" when not known.
  virtual std::string SetAsidePages() { return ""; }
  // The tables' folder (a full path) when their last open found it on a
  // drive that keeps no file permissions of its own; "" where it keeps them.
  virtual std::string FolderWithoutPermissions() { return ""; }
};

}  // namespace jr
