// Fixed-width names for the integer and string types the system is designed in.
// Everything stored on disk or sent on the wire uses these, never plain int/long.
#pragma once

#include <cstdint>
#include <string>

using Integer = int32_t;
using Cardinal = uint32_t;
using LongInt = int32_t;
using LongWord = uint32_t;
using Word = uint16_t;
using SmallInt = int16_t;
using ShortInt = int8_t;
using Byte = uint8_t;
using Int64 = int64_t;
using UInt64 = uint64_t;
using DWORD = uint32_t;

// Windows-1252 bytes ("ANSI" text). Converted to UTF-8 only at the edges.
using AnsiString = std::string;
// UTF-16 text.
using WideString = std::u16string;
