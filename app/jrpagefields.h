// How a page record meets the journal table's fields: the values of one
// stored record and the conversions both ways. The page text is stored
// scrambled with the page key (a setting), over its whole length; the stored
// bytes are what older tables hold, so the rule cannot change.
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
  std::string Page;  // scrambled
  int32_t Font = -1;
  int32_t Size = 1;
  bool Italic = false;
  bool Underline = false;
  bool Bold = false;
  int32_t EditorColor = -1;
  int32_t TextColor = -1;
};

// The record's values for `page` with `text` scrambled by `pageKey`. The id
// is not written: the table hands it out on append.
TPageFields WritePageFields(const TPageRecord& page, const std::string& text,
                            const std::string& pageKey);
// The page record and plain text of stored values.
TPageRecord ReadPageFields(const TPageFields& fields, const std::string& pageKey, std::string& text);

}  // namespace jr
