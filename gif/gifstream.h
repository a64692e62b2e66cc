// Little-endian fields and data sub-blocks on a TStream, shared by the
// reader and the writer of the codec.
#pragma once

#include <string>
#include <vector>

#include "gif/gifimage.h"

namespace gifio {

// Exactly n bytes or GIFException "Premature end of data".
void ReadExact(TStream& s, void* buffer, Integer n);
// -1 at the end of the stream.
Integer ReadByte(TStream& s);
Word ReadWord(TStream& s);
void WriteByte(TStream& s, Byte b);
void WriteWord(TStream& s, Word w);
void WriteBytes(TStream& s, const void* data, Integer n);
// Each string in sub-blocks of at most 255 bytes (an empty one writes
// nothing), then one 0 byte for the whole list.
void WriteStringBlocks(TStream& s, const std::vector<std::string>& strings);
// One string per sub-block until a 0 size or the end of the stream; a short
// sub-block keeps what was there.
void ReadStringBlocks(TStream& s, std::vector<std::string>& strings);
// Skips sub-blocks up to and including the 0 terminator (or the end).
void SkipSubBlocks(TStream& s);

}  // namespace gifio
