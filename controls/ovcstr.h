// Text routines of the controls. Positions are 0-based. Every routine takes
// and returns std::string, so no result can outrun the room it is given.
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/types.h"

// The 32 bits of `value`, most significant first, as "0" and "1".
std::string BinaryText(Cardinal value);
// 8 upper-case hexadecimal digits (high word first).
std::string HexLongText(Cardinal value);
// 4 upper-case hexadecimal digits.
std::string HexWordText(Word value);
// 12 octal digits, "0"-filled on the left.
std::string OctalText(Cardinal value);

// Case of one character by the fixed Windows-1252 tables.
char LowerChar(char c);
char UpperChar(char c);

// True and the position of the first `c`; false for an empty text or none.
bool FindChar(std::string_view text, char c, Cardinal& pos);
// True and the position of the first `pattern`; false when either is empty
// or the pattern is longer than the text.
bool FindText(std::string_view text, std::string_view pattern, Cardinal& pos);

// The text without the character at `pos` (unchanged when `pos` is past the
// end).
std::string DeleteCharAt(std::string_view text, Cardinal pos);
// The text with `c` inserted before `pos`; a position past the end appends.
std::string InsertCharAt(std::string_view text, char c, Cardinal pos);
// The text without `count` characters at `pos`; when fewer remain, the text
// is cut at `pos`.
std::string DeleteTextAt(std::string_view text, Cardinal pos, Cardinal count);
// The text with `insert` inserted before `pos`; a position past the end
// appends.
std::string InsertTextAt(std::string_view text, std::string_view insert, Cardinal pos);
// At most `count` characters from `pos`; empty when `pos` is at or past the
// end.
std::string CopySubText(std::string_view text, Cardinal pos, Cardinal count);

// Trailing, then leading blanks removed.
std::string TrimBlanks(std::string_view text);
// Trailing characters with codes 32 and below removed.
std::string TrimTrailingControls(std::string_view text);
// Trailing "0"s removed, then one trailing ".", then blanks at both ends.
std::string TrimTrailingZeros(std::string_view text);
// For a number text with an "E": the zeros before the "E" (and a "." left
// last before it) and the leading zeros of the exponent after its sign go;
// an exponent of only zeros goes together with the "E". Texts without "E"
// are returned unchanged.
std::string TrimExponentZeros(std::string_view text);

// Reads a 32-bit integer: optional blanks, a sign, decimal digits or
// hexadecimal digits after "$" or "0x"; trailing blanks and control
// characters are ignored. Hexadecimal texts may use all 32 bits
// ("$FFFFFFFF" is -1). On failure returns false with `errorPos` at the
// position of the offending character in `text` (its length when the text
// ends too early), or -1 for a text longer than 255 characters.
bool TextToLong(std::string_view text, Integer& value, Integer& errorPos);
