// The component library's block compressor and the streams built on it.
//
// A block is at most 65535 input bytes, compressed by a small LZ77 coder with
// a run item:
//
//   byte 0     0x40 compressed, 0x80 stored (the input follows unchanged)
//   compressed: groups of up to 16 items, each group behind a 16-bit control
//   word written high byte first, one bit per item from the top:
//     0 literal  1 byte
//     1 copy     2 bytes: 12-bit distance (1-4095), 4 bits length - 3 (3-18)
//     1 run      4 bytes: 0x00, length - 16 (16 bits, high first; 16-4095), byte
//   (a copy never has distance 0, which tells it from a run)
//
// A compressed block stream is a 4-byte total T, then blocks of 32781 input
// bytes at most, each a 4-byte size S and S bytes of block.
//
// Decoding is bounds-checked: a block that does not decode consistently
// raises EReadError instead of writing outside its buffer.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/graphics.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"

inline constexpr Integer LzrwMaxBlock = 65535;
// Input bytes per block of the block stream.
inline constexpr Integer LzrwStreamBlock = 32781;
// The compressor may write this many bytes past the input count before it
// falls back to storing; its destination must be count + LzrwOverrun long.
inline constexpr Integer LzrwOverrun = 6;

// Compresses `count` (0..65535) bytes of `source` into `dest`, which must hold
// count + LzrwOverrun bytes; returns the block size (at most count + 1).
Integer LzrwCompress(const Byte* source, Byte* dest, Integer count);
// Convenience form returning the block.
std::vector<Byte> LzrwCompress(const std::vector<Byte>& source);

// Restores a block of `size` bytes into `dest` of `capacity` bytes; returns
// the bytes restored. Raises EReadError for a block that is malformed or
// would restore more than `capacity` bytes.
Integer LzrwDecompress(const Byte* source, Integer size, Byte* dest, Integer capacity);

// Compresses `count` bytes from the source's position into `dest` as a block stream.
void WriteCompressedBlocks(TStream& source, TStream& dest, Integer count);
// Reads one block stream from `source` and appends what it restores to `dest`.
void ReadCompressedBlocks(TStream& source, TStream& dest);

// ---- typed writers and readers (little-endian) ----

void UclWriteInteger(TStream& s, Integer v);
Integer UclReadInteger(TStream& s);
void UclWriteByte(TStream& s, Byte v);
Byte UclReadByte(TStream& s);
// One length byte, then up to 255 bytes (longer text is cut).
void UclWriteShortString(TStream& s, const std::string& v);
std::string UclReadShortString(TStream& s);
// Compressed: the text form as a block stream; plain: 4-byte length, text.
void UclWriteStringList(TStream& s, const TStrings& list, bool compressed);
void UclReadStringList(TStream& s, TStrings& list, bool compressed);
// Pixel format -1 writes the bitmap's own stream form; 2, 16, 256 a BMP
// image of 1, 4 or 8 bits per pixel. Compressed: as a block stream; plain:
// 4-byte length, then the image. An empty bitmap raises EInvalidGraphic
// "Bitmap image is not valid".
void UclWriteBitmap(TStream& s, TBitmap& bitmap, bool compressed, Integer pixelFormat);
void UclReadBitmap(TStream& s, TBitmap& bitmap, bool compressed);
