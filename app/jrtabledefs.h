// The layout of the journal's two tables, for creating them on a first
// start: the journal table "jrtbl101" (one record per page date) and the
// password table "jrtbl102" (one record). Stored tables rely on these field
// orders and index names.
#pragma once

#include <memory>

#include "db/storage/fflldict.h"

namespace jr {

// "InternalID" (auto-increment), "Date", "Time", "Page" (memo), "Font",
// "Size", "Italic", "Underline", "Bold", "EditorColor", "TextColor";
// indexes "Sequential Access Index", "InternalID", "DateIndex" (duplicates
// allowed).
std::unique_ptr<TffDataDictionary> JournalTableDictionary();
// "InternalID" (auto-increment) and "Password" (memo); indexes "Sequential
// Access Index" and "InternalID".
std::unique_ptr<TffDataDictionary> PasswordTableDictionary();

}  // namespace jr
