// How a page record meets the journal table's fields: the values of one
// stored record and the conversions both ways. Older tables hold the page
// text scrambled with the page key (a setting), over its whole length; the
// data form now seals it instead (app/jrpagecrypt.h) and reads the
// scrambled form only to convert it.
#pragma once

#include <string>

#include "app/jrpagerecord.h"
#include "platform/rtl/dateutils.h"

namespace jr {

// The field values of one journal record, in the table's field order.
struct TPageFields {
  int32_t InternalID = 0;
  TDateTime Date = 0;
  TDateTime Time = 0;
  std::string Page;  // sealed, or scrambled in older tables
  int32_t Font = -1;
  int32_t Size = 1;
  bool Italic = false;
  bool Underline = false;
  bool Bold = false;
  int32_t EditorColor = -1;
  int32_t TextColor = -1;
};

// The record's values for `page`, the text left empty. The id is not
// written: the table hands it out on append.
TPageFields PageFieldsOf(const TPageRecord& page);
// The page record of stored values (the text aside).
TPageRecord PageRecordOf(const TPageFields& fields);

// The record's values for `page` with `text` scrambled by `pageKey`, as
// older tables hold them.
TPageFields WritePageFields(const TPageRecord& page, const std::string& text,
                            const std::string& pageKey);
// The page record and plain text of stored values.
TPageRecord ReadPageFields(const TPageFields& fields, const std::string& pageKey, std::string& text);

}  // namespace jr
