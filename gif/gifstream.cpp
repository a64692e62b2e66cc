/*
 * Reads and writes GIF primitives on a TStream: single bytes, 16-bit little-endian words and data
 * sub-blocks, each a size byte from 1 to 255 followed by that many bytes, with a 0 size ending the
 * sequence. ReadExact and ReadWord throw when bytes are missing; ReadByte and the sub-block
 * readers treat the stream's end as a terminator instead.
 */
#include "gif/gifstream.h"

namespace gifio {

void ReadExact(TStream& s, void* buffer, Integer n) {
  if (n <= 0) return;
  if (s.Read(buffer, n) != n) throw GIFException(gifmsg::kPrematureEnd);
}

Integer ReadByte(TStream& s) {
  Byte b;
  return s.Read(&b, 1) == 1 ? b : -1;
}

Word ReadWord(TStream& s) {
  Byte b[2];
  ReadExact(s, b, 2);
  // Low byte first: the bytes 0x34, 0x12 give 0x1234.
  return static_cast<Word>(b[0] | (b[1] << 8));
}

void WriteByte(TStream& s, Byte b) { s.WriteBuffer(&b, 1); }

void WriteWord(TStream& s, Word w) {
  Byte b[2] = {static_cast<Byte>(w & 0xFF), static_cast<Byte>(w >> 8)};
  s.WriteBuffer(b, 2);
}

void WriteBytes(TStream& s, const void* data, Integer n) {
  if (n > 0) s.WriteBuffer(data, n);
}

void WriteStringBlocks(TStream& s, const std::vector<std::string>& strings) {
  for (const std::string& str : strings) {
    // A 600-byte string goes out as sub-blocks of 255, 255 and 90 bytes.
    for (size_t at = 0; at < str.size(); at += 255) {
      size_t n = std::min<size_t>(255, str.size() - at);
      WriteByte(s, static_cast<Byte>(n));
      WriteBytes(s, str.data() + at, static_cast<Integer>(n));
    }
  }
  WriteByte(s, 0);
}

void ReadStringBlocks(TStream& s, std::vector<std::string>& strings) {
  strings.clear();
  for (;;) {
    Integer size = ReadByte(s);
    // A 0 size byte and the end of the stream (-1) both end the list.
    if (size <= 0) return;
    std::string str(static_cast<size_t>(size), '\0');
    Integer got = s.Read(str.data(), size);
    str.resize(static_cast<size_t>(std::max(got, 0)));
    strings.push_back(std::move(str));
    // A short read keeps the partial string and stops, as if the terminator had followed.
    if (got < size) return;
  }
}

void SkipSubBlocks(TStream& s) {
  for (;;) {
    Integer size = ReadByte(s);
    if (size <= 0) return;
    Int64 left = s.Size() - s.Position();
    // A sub-block reaching to or past the end leaves the stream at its end rather than seeking
    // beyond it.
    if (left <= size) {
      s.Seek(0, soEnd);
      return;
    }
    s.Seek(size, soCurrent);
  }
}

}  // namespace gifio
