// What the journal says when the engine refuses to open its tables' folder
// or one of its tables, in the person's words: which file, why, which pages
// hold the saves that wait, and the steps that bring every save back or go
// on without them. The words are built from what the files themselves are
// (a read-only look at the folder through the engine's recovery checks and
// journal reader), never from the engine's sentences; those go along as
// the details, for whoever looks further. A refusal of a kind not known
// here gets a plain general sentence and the details.
#pragma once

#include <optional>
#include <string>

#include "app/jrcause.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrfrec.h"
#include "platform/rtl/sysutils.h"

namespace jr {

// A start that cannot go on: Message() is for the person, Details() the
// engine's own words.
class EStartRefused : public ETold {
 public:
  using ETold::ETold;
};

// The refusal of the open of `dataFolder` (the tables' folder), whose
// engine's error is `engineError`; none when no saves wait there and
// nothing in the folder explains it (the failure was not its recovery's:
// StartFailure tells it). `pagesTable` is the pages table's data file.
// Reads only. REQUIRES: no table of the folder is open.
std::optional<EStartRefused> StartRefusal(TffFileSystem& fs, const std::string& dataFolder,
                                          const std::string& pagesTable, const Exception& engineError);

// A start the engine's error `engineError` stopped outside the recovery
// of the tables' folder (the engine's own files in `programFolder`, a
// first start's tables), told by the cause it names. Reads only.
EStartRefused StartFailure(TffFileSystem& fs, const std::string& programFolder, const Exception& engineError);

// What the journal says when the table whose data file is `file` (a full
// path) does not hold together: copied while it was written, of another
// moment than the tables saved with it, or damaged.
std::string TableApartWords(const std::string& file);

// A table of the journal as a person knows it: "the pages", "the password".
std::string TableAsKnown(const std::string& table);

// The question asked when the table of `misfit` was put back by hand: keep
// it as it is, or stop. `newestPage` is the day of the restored pages'
// newest page, when known.
std::string KeepRestoredQuestion(const TffRecordMisfit& misfit, std::optional<int32_t> newestPage);
// What the journal says when the person chose to stop: nothing was changed,
// and what to put back.
std::string RestoredStopWords(const TffRecordMisfit& misfit);

}  // namespace jr
