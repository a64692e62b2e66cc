// Conversion of one field value between two field types, as a restructure
// fills a new record from an old one. A conversion either happens whole or
// is refused with 10002: a value that does not fit its new type (a text
// "70000" into a 16-bit word, -5 into an unsigned field, a number whose text
// is longer than the field) is never cut to fit.
#pragma once

#include <string>

#include "db/base/ffllbase.h"

// "Invalid field transformation." (result-code table).
inline constexpr Integer DBIERR_INVALIDFLDXFORM = 10002;

// Converts the value at `source` (a field of `srcType`, `srcLength` bytes) to
// `destType` at `dest` (`destLength` bytes). Returns 0, or 10002 with nothing
// written. Without `source` or without `dest` nothing is read or written and
// only whether the pair of types may be converted at all is answered.
// Reading a fraction from text under the decimal separator raises
// EConvertError when the text is not a number.
Integer ConvertFieldValue(const void* source, void* dest, TffFieldType srcType, TffFieldType destType,
                          Integer destLength, Integer srcLength);

// The text without any occurrence of the thousand separator in force.
std::string ffStripThousandSeparators(std::string_view text);

// The 10-byte x87 extended format of fftExtended fields.
long double ffReadExtended(const void* p);
void ffWriteExtended(void* p, long double v);
