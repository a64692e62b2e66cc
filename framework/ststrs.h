// Routines on short strings: byte strings of at most 255 bytes. A longer text
// handed to a short-string routine is cut to its first 255 bytes, except by
// ScrambleShortString, which keeps every byte (stored pages are longer).
#pragma once

#include <string>
#include <string_view>

#include "platform/rtl/types.h"

inline constexpr size_t MaxShortStringLength = 255;

// Scrambles or unscrambles `text` with `key`; the same call undoes itself.
// The key is walked backwards from its last byte and repeated; a text byte
// equal to its key byte is left as it is, every other one is XORed with it.
// An empty text or key gives the text unchanged. Works on texts of any length.
std::string ScrambleShortString(std::string_view text, std::string_view key);

// True and the 1-based position of the first `c` in `s`; false and 0 when
// absent.
bool CharPosS(std::string_view s, char c, Cardinal& pos);

// `s` with `c` inserted before 1-based position `pos` (a position below 1
// inserts at the front, one past the end appends), cut to 255 bytes.
std::string CharInsertS(std::string_view s, char c, Cardinal pos);

// `s` without the byte at 1-based position `pos`; unchanged when `pos` is
// outside 1..length.
std::string CharDeleteS(std::string_view s, Cardinal pos);
