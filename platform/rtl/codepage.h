// The fixed "ANSI" code page of the system (Windows-1252) and its text rules.
//
// Narrow strings (AnsiString = std::string) hold Windows-1252 bytes; wide
// strings (WideString = std::u16string) hold UTF-16. Nothing here reads the
// process locale: case folding, letter tests and the collation are fixed
// tables, because the collation decides the order of index keys on disk and
// must be the same on every machine.
//
// Conversions
//   * The five bytes that Windows-1252 leaves undefined (0x81, 0x8D, 0x8F,
//     0x90, 0x9D) map to the code points of the same value and back, so every
//     byte string survives a round trip through UTF-8 or UTF-16.
//   * A character that Windows-1252 cannot hold becomes '?', as does each
//     malformed UTF-8 sequence (one '?' per bad byte) and each lone surrogate.
//     A surrogate pair becomes a single '?'.
//
// Case and letter tables (bytes 0-255)
//   Letters: A-Z, a-z, 0x83 (f with hook), 0x8A/0x9A (S/s caron), 0x8C/0x9C
//   (OE/oe), 0x8E/0x9E (Z/z caron), 0x9F/0xFF (Y/y diaeresis), 0xAA and 0xBA
//   (ordinal indicators), 0xB5 (micro sign), 0xC0-0xD6, 0xD8-0xF6, 0xF8-0xFE.
//   Upper <-> lower pairs: A-Z/a-z, 0x8A/0x9A, 0x8C/0x9C, 0x8E/0x9E,
//   0x9F/0xFF and 0xC0-0xDE/0xE0-0xFE except 0xD7/0xF7 (multiplication and
//   division signs). 0x83, 0xAA, 0xB5, 0xBA and 0xDF (sharp s) are lower-case
//   letters without an upper-case form and stay unchanged when upper-cased.
//
// Collation
//   Strings are compared in up to three passes; a later pass only breaks
//   ties of the earlier ones:
//     1. base characters, from the first character to the last;
//     2. accents (only when the base characters of both strings agree);
//     3. case, lower before upper (case-sensitive compares only).
//   A string that is a proper prefix of the other in a pass sorts first.
//   Base order:
//     control characters and the undefined bytes (by value)
//       < blanks, punctuation and symbols (by Unicode code point)
//       < digits 0-9
//       < letters a b c ... z, then thorn (0xDE/0xFE), then micro sign (0xB5)
//   Every accented letter has the base letter it is written with (ligature
//   ae with a, oe with o, eth with d, sharp s with s, f with hook with f,
//   the ordinal indicators with a and o). Accent order within a base letter:
//     none < acute < grave < circumflex < diaeresis < tilde < ring
//       < cedilla < caron < stroke (o slash, eth) < ligature < ordinal
//       < sharp s < hook
//   So "resume" < "résumé" < "resumes", and "Ärger" < "Arm".
//   Case-insensitive compares skip pass 3: they return 0 exactly when the two
//   strings are equal after AnsiUpperCase. Case-sensitive compares return 0
//   only for equal byte strings.
//   Wide strings: characters that Windows-1252 holds take the weights of
//   their byte; any other UTF-16 code unit sorts after all of them, by value,
//   without case folding.
//
// All compare routines return -1, 0 or +1. All routines are thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/rtl/types.h"

// --- conversions -----------------------------------------------------------

char16_t AnsiCharToWide(char c);
// '?' when the character has no Windows-1252 byte.
char WideCharToAnsi(char16_t c);

std::u16string AnsiToWide(std::string_view ansi);
std::string WideToAnsi(std::u16string_view wide);
std::string AnsiToUtf8(std::string_view ansi);
std::string Utf8ToAnsi(std::string_view utf8);
// Empty when any character is malformed or has no Windows-1252 byte, for
// callers that would rather keep a default than show a "?".
std::optional<std::string> Utf8ToAnsiExact(std::string_view utf8);
// The OEM code page (IBM 850, the Western European one) and back, byte for
// byte as CharToOemA and OemToCharA do; a character the other page lacks
// becomes '?'. Control characters and ASCII are unchanged.
std::string AnsiToOem(std::string_view ansi);
std::string OemToAnsi(std::string_view oem);
// Malformed UTF-8 becomes U+FFFD; lone surrogates become U+FFFD in UTF-8.
std::u16string Utf8ToWide(std::string_view utf8);
std::string WideToUtf8(std::u16string_view wide);

// --- case and letter tests --------------------------------------------------

char AnsiUpCaseChar(char c);
char AnsiLowCaseChar(char c);
std::string AnsiUpperCase(std::string_view s);
std::string AnsiLowerCase(std::string_view s);
bool IsCharAlpha(char c);
bool IsCharAlphaNumeric(char c);  // letters and the digits 0-9
bool IsCharUpper(char c);
bool IsCharLower(char c);

// Wide case folding for the characters Windows-1252 holds; others unchanged.
std::u16string WideUpperCase(std::u16string_view s);
std::u16string WideLowerCase(std::u16string_view s);

// --- collation --------------------------------------------------------------

Integer AnsiCompareStr(std::string_view a, std::string_view b);
Integer AnsiCompareText(std::string_view a, std::string_view b);
bool AnsiSameStr(std::string_view a, std::string_view b);
bool AnsiSameText(std::string_view a, std::string_view b);
// Zero-terminated forms; a null pointer is an empty string. The L forms look
// at no more than `maxLen` characters of each string.
Integer AnsiStrComp(const char* a, const char* b);
Integer AnsiStrIComp(const char* a, const char* b);
Integer AnsiStrLComp(const char* a, const char* b, size_t maxLen);
Integer AnsiStrLIComp(const char* a, const char* b, size_t maxLen);

Integer WideCompareStr(std::u16string_view a, std::u16string_view b);
Integer WideCompareText(std::u16string_view a, std::u16string_view b);
bool WideSameText(std::u16string_view a, std::u16string_view b);
