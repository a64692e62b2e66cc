/*
 * Converts between the in-memory page record and the field values of one journal table record, in
 * both directions. The write path fills the fields from the record and then scrambles the text
 * with the page key. The read path unscrambles the text and then builds the record, using the same
 * call with the same key.
 */
#include "app/jrpagefields.h"

#include "framework/stdate.h"
#include "framework/ststrs.h"

namespace jr {

TPageFields PageFieldsOf(const TPageRecord& page) {
  TPageFields f;
  f.Date = StDate::DayNumberToDateTime(page.DayNumber);
  // A Time of -1, meaning no capture, is stored as 0 rather than converted.
  f.Time = page.Time < 0 ? 0 : StDate::TimeSecondsToDateTime(page.Time);
  f.Font = page.FontIndex;
  f.Size = page.SizeIndex;
  f.Italic = page.Italic;
  f.Underline = page.Underline;
  f.Bold = page.Bold;
  f.EditorColor = page.EditorColorIndex;
  f.TextColor = page.TextColorIndex;
  return f;
}

TPageFields WritePageFields(const TPageRecord& page, const std::string& text,
                            const std::string& pageKey) {
  TPageFields f = PageFieldsOf(page);
  f.Page = ScrambleShortString(text, pageKey);
  return f;
}

TPageRecord PageRecordOf(const TPageFields& f) {
  TPageRecord p;
  p.Id = f.InternalID;
  p.DayNumber = StDate::DayNumberFromDateTime(f.Date);
  p.Time = StDate::TimeSecondsFromDateTime(f.Time);
  p.FontIndex = f.Font;
  // Only the low byte of Size is kept, so a stored 257 reads back as 1.
  p.SizeIndex = static_cast<uint8_t>(f.Size & 0xFF);
  p.Italic = f.Italic;
  p.Underline = f.Underline;
  p.Bold = f.Bold;
  p.EditorColorIndex = f.EditorColor;
  p.TextColorIndex = f.TextColor;
  return p;
}

TPageRecord ReadPageFields(const TPageFields& f, const std::string& pageKey, std::string& text) {
  text = ScrambleShortString(f.Page, pageKey);
  return PageRecordOf(f);
}

}  // namespace jr
