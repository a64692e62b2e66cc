// Which pages the saves in journal files are of, for telling a person what a
// start could not bring back. A journal file holds the after images of the
// blocks its commits wrote; the pages table's data blocks among them hold
// page records, and a record's date is stored in the clear (only the page's
// text is sealed). A record whose slot in the image differs from the same
// slot of the table on disk is a save the table lacks: its date is named.
// Nothing here writes, and nothing is trusted beyond naming dates: a file
// another user may have written is read as freely as any other, since it
// can only change which dates are told, all of them dates it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/storage/fffile.h"

namespace jr {

struct TSavedPages {
  // The days (day numbers) of pages whose saves the files hold and the
  // table lacks; only dates read from the files.
  std::set<int32_t> days;
  // The days of the pages whose records lie in blocks the files wrote, and
  // that the table holds alike (a later save wrote them the same, or the
  // saves changed another record of the block, or only the page's text).
  std::set<int32_t> alike;
  // Files that could not be read: which pages they hold cannot be told.
  std::vector<std::string> unreadable;
  // Files holding a journal that does not check out (damaged).
  std::vector<std::string> damaged;
  // Some saves of the pages table in the files could not be placed on a
  // page (a change to a block whose earlier image no file holds): `days`
  // may lack pages.
  bool partial = false;
};

// The pages whose saves the journal files `files` (full paths, read in that
// order) hold and `pagesTable` (the pages table's data file) lacks. A table
// that cannot be read takes every page in the files as lacking. Never
// raises for a file that cannot be read or is no journal.
TSavedPages PagesSavedIn(TffFileSystem& fs, const std::vector<std::string>& files, const std::string& pagesTable);

// The day of the newest page the pages table `pagesTable` holds (read from
// its data blocks, without the engine: a table the engine refuses is read
// too); none when the file cannot be read or holds no page.
std::optional<int32_t> NewestPageIn(TffFileSystem& fs, const std::string& pagesTable);

// The days for a person, in order: "9 July 2003, 10 July 2003 and 11 July
// 2003"; past `most` days, "... and N other days".
std::string DayList(const std::set<int32_t>& days, size_t most = 12);

}  // namespace jr
