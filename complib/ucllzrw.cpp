/*
 * Compresses blocks in the LZRW style and provides the typed stream helpers that container records
 * use. LzrwCompress writes a 0x40 header and then groups of up to 16 items, each group led by a
 * big-endian control word: set bits mark a back reference or run, clear bits a literal. When the
 * output would not be smaller, it stores the input raw behind an 0x80 header.
 * WriteCompressedBlocks splits a stream into LzrwStreamBlock chunks, each with a length prefix,
 * behind a total that is patched in afterwards; ReadCompressedBlocks reverses this. Integers are
 * little-endian, short strings have a length byte, and string lists and bitmaps are stored as
 * blobs.
 */
#include "complib/ucllzrw.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/ws/bitmaps.h"

namespace {

constexpr Word kUnset = 0xFFFF;

[[noreturn]] void Corrupt() { throw EReadError("Compressed block is corrupt"); }

}  // namespace

Integer LzrwCompress(const Byte* source, Byte* dest, Integer count) {
  if (count < 0 || count > LzrwMaxBlock) throw EReadError("Block too large to compress");
  // Maps a 12-bit hash of three bytes to the last position where that hash was seen.
  std::array<Word, 4096> table;
  table.fill(kUnset);
  dest[0] = 0x40;
  // Byte 0 is the header and bytes 1–2 hold the first control word, so items start at 3.
  Integer ctrlPos = 1;
  Integer out = 3;
  Word ctrl = 0;
  Integer items = 0;
  Integer pos = 0;
  // Each step writes at most 2 (control word) + 4 (run) bytes, and starts
  // only while out <= count: hence the LzrwOverrun margin.
  while (pos < count && out <= count) {
    // After 16 items, the finished control word goes into its reserved slot, and two bytes at the
    // current output position are reserved for the next one.
    if (items == 16) {
      dest[ctrlPos] = static_cast<Byte>(ctrl >> 8);
      dest[ctrlPos + 1] = static_cast<Byte>(ctrl & 0xFF);
      ctrlPos = out;
      out += 2;
      ctrl = 0;
      items = 0;
    }
    const Byte b = source[pos];
    Integer run = 1;
    while (pos + run < count && run < 4095 && source[pos + run] == b) ++run;
    // A run of 16 or more equal bytes is coded as 0, run-16 in two big-endian bytes, then the
    // byte; 300 bytes of 0x20 give 00 01 1C 20. Shorter runs fall through to matching.
    if (run >= 16) {
      dest[out++] = 0;
      dest[out++] = static_cast<Byte>((run - 16) >> 8);
      dest[out++] = static_cast<Byte>((run - 16) & 0xFF);
      dest[out++] = b;
      ctrl = static_cast<Word>((ctrl << 1) | 1);
      pos += run;
      ++items;
      continue;
    }
    if (pos + 2 < count) {
      const unsigned b0 = source[pos], b1 = source[pos + 1], b2 = source[pos + 2];
      const unsigned h = (((((b0 << 4) ^ b1) << 4) ^ b2) * 40543u >> 4) & 0x0FFF;
      const Word cand = table[h];
      table[h] = static_cast<Word>(pos);
      // A candidate is usable only if it lies earlier and within the 12-bit distance limit of
      // 4095.
      if (cand != kUnset && pos - cand <= 4095 && pos > cand) {
        Integer len = 0;
        while (len < 18 && pos + len < count && source[cand + len] == source[pos + len]) ++len;
        if (len >= 3) {
          const Integer dist = pos - cand;
          // The distance takes 12 bits and len-3 takes 4: dist 100 and len 5 give 0x06 0x42. The
          // distance is at least 1, so it never collides with the zero that marks a run.
          dest[out++] = static_cast<Byte>(dist >> 4);
          dest[out++] = static_cast<Byte>(((dist & 15) << 4) | (len - 3));
          ctrl = static_cast<Word>((ctrl << 1) | 1);
          pos += len;
          ++items;
          continue;
        }
      }
    }
    dest[out++] = source[pos++];
    ctrl = static_cast<Word>(ctrl << 1);
    ++items;
  }
  // Left-aligns the last partial control word, because the decoder consumes bits from bit 15 down.
  ctrl = static_cast<Word>(ctrl << (16 - items));
  dest[ctrlPos] = static_cast<Byte>(ctrl >> 8);
  dest[ctrlPos + 1] = static_cast<Byte>(ctrl & 0xFF);
  // If the output grew past the input length, it is replaced by the raw bytes, capping the result
  // at count+1; an empty input becomes the single byte 0x80.
  if (out > count) {
    dest[0] = 0x80;
    if (count > 0) std::memcpy(dest + 1, source, static_cast<std::size_t>(count));
    return count + 1;
  }
  return out;
}

std::vector<Byte> LzrwCompress(const std::vector<Byte>& source) {
  // Sized for the most the compressor can write before the size check in its loop stops it, plus
  // the header byte.
  std::vector<Byte> dest(source.size() + LzrwOverrun + 1);
  const Integer n = LzrwCompress(source.data(), dest.data(), static_cast<Integer>(source.size()));
  dest.resize(static_cast<std::size_t>(n));
  return dest;
}

Integer LzrwDecompress(const Byte* source, Integer size, Byte* dest, Integer capacity) {
  if (size <= 0) Corrupt();
  // Stored block: the remaining bytes are copied verbatim if they fit in capacity.
  if (source[0] == 0x80) {
    if (size - 1 > capacity) Corrupt();
    if (size > 1) std::memcpy(dest, source + 1, static_cast<std::size_t>(size - 1));
    return size - 1;
  }
  if (source[0] != 0x40 || size < 3) Corrupt();
  Word ctrl = static_cast<Word>((source[1] << 8) | source[2]);
  Integer bits = 16;
  Integer pos = 3;
  Integer out = 0;
  while (pos < size) {
    if (bits == 0) {
      if (pos + 2 > size) Corrupt();
      ctrl = static_cast<Word>((source[pos] << 8) | source[pos + 1]);
      pos += 2;
      bits = 16;
      // A control word with no items after it ends the block.
      if (pos >= size) break;
    }
    if ((ctrl & 0x8000) == 0) {
      if (out >= capacity) Corrupt();
      dest[out++] = source[pos++];
    } else {
      if (pos + 2 > size) Corrupt();
      const Integer dist = (source[pos] << 4) | (source[pos + 1] >> 4);
      if (dist != 0) {
        const Integer len = (source[pos + 1] & 15) + 3;
        pos += 2;
        // A reference must point into output already produced and fit in capacity. Copying byte by
        // byte lets an overlapping reference (dist < len) repeat a pattern.
        if (dist > out || len > capacity - out) Corrupt();
        for (Integer i = 0; i < len; ++i, ++out) dest[out] = dest[out - dist];
      } else {
        if (pos + 4 > size) Corrupt();
        const Integer len = ((source[pos + 1] << 8) | source[pos + 2]) + 16;
        const Byte b = source[pos + 3];
        pos += 4;
        if (len > capacity - out) Corrupt();
        std::memset(dest + out, b, static_cast<std::size_t>(len));
        out += len;
      }
    }
    ctrl = static_cast<Word>(ctrl << 1);
    --bits;
  }
  return out;
}

// ---- block stream ---------------------------------------------------------------------------

void WriteCompressedBlocks(TStream& source, TStream& dest, Integer count) {
  const Int64 start = dest.Position();
  UclWriteInteger(dest, 0);
  std::vector<Byte> in(LzrwStreamBlock);
  std::vector<Byte> out(LzrwStreamBlock + LzrwOverrun + 1);
  Integer total = 0;
  while (count > 0) {
    const Integer n = std::min(count, LzrwStreamBlock);
    source.ReadBuffer(in.data(), n);
    const Integer size = LzrwCompress(in.data(), out.data(), n);
    UclWriteInteger(dest, size);
    dest.WriteBuffer(out.data(), size);
    // The total counts each block's 4-byte length prefix as well as its bytes.
    total += size + 4;
    count -= n;
  }
  const Int64 end = dest.Position();
  // The placeholder written at start is overwritten with the total and the position restored, so
  // dest must support seeking back.
  dest.Seek(start, soBeginning);
  UclWriteInteger(dest, total);
  dest.Seek(end, soBeginning);
}

void ReadCompressedBlocks(TStream& source, TStream& dest) {
  Integer total = UclReadInteger(source);
  std::vector<Byte> block;
  std::vector<Byte> out(LzrwMaxBlock);
  // Blocks are consumed until the total, prefixes included, is used up.
  while (total > 0) {
    const Integer size = UclReadInteger(source);
    const Integer used = size & 0xFFFF;
    // Lengths come from the stream: checked against what is left before
    // they enter any sum, so a hostile size cannot overflow the count.
    if (size < 0 || total < 4 || size > total - 4) Corrupt();
    block.resize(static_cast<std::size_t>(used));
    if (used > 0) source.ReadBuffer(block.data(), used);
    // Each block decompresses into LzrwMaxBlock bytes of space.
    const Integer n = LzrwDecompress(block.data(), used, out.data(), LzrwMaxBlock);
    if (n > 0) dest.WriteBuffer(out.data(), n);
    total -= size + 4;
  }
}

// ---- typed writers and readers ------------------------------------------------------------------

void UclWriteInteger(TStream& s, Integer v) {
  const Cardinal u = static_cast<Cardinal>(v);
  const Byte b[4] = {static_cast<Byte>(u), static_cast<Byte>(u >> 8), static_cast<Byte>(u >> 16),
                     static_cast<Byte>(u >> 24)};
  s.WriteBuffer(b, 4);
}

Integer UclReadInteger(TStream& s) {
  Byte b[4];
  s.ReadBuffer(b, 4);
  return static_cast<Integer>(static_cast<Cardinal>(b[0]) | (static_cast<Cardinal>(b[1]) << 8) |
                              (static_cast<Cardinal>(b[2]) << 16) |
                              (static_cast<Cardinal>(b[3]) << 24));
}

void UclWriteByte(TStream& s, Byte v) { s.WriteBuffer(&v, 1); }

Byte UclReadByte(TStream& s) {
  Byte b = 0;
  s.ReadBuffer(&b, 1);
  return b;
}

void UclWriteShortString(TStream& s, const std::string& v) {
  // Strings longer than 255 bytes are written as their first 255 bytes.
  const Byte n = static_cast<Byte>(std::min<std::size_t>(v.size(), 255));
  UclWriteByte(s, n);
  if (n > 0) s.WriteBuffer(v.data(), n);
}

std::string UclReadShortString(TStream& s) {
  const Byte n = UclReadByte(s);
  std::string v(n, '\0');
  if (n > 0) s.ReadBuffer(v.data(), n);
  return v;
}

namespace {

// Writes `bytes` compressed as a block stream, or as a 4-byte length and the bytes.
void WriteBlob(TStream& s, const std::string& bytes, bool compressed) {
  if (compressed) {
    TStringStream in(bytes);
    WriteCompressedBlocks(in, s, static_cast<Integer>(bytes.size()));
  } else {
    UclWriteInteger(s, static_cast<Integer>(bytes.size()));
    if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
  }
}

std::string ReadBlob(TStream& s, bool compressed) {
  if (compressed) {
    TStringStream out;
    ReadCompressedBlocks(s, out);
    return out.DataString();
  }
  const Integer n = UclReadInteger(s);
  // The length is checked against the bytes left in the stream before anything is allocated.
  if (n < 0 || n > s.Size() - s.Position()) throw EReadError("Stream read error");
  std::string v(static_cast<std::size_t>(n), '\0');
  if (n > 0) s.ReadBuffer(v.data(), n);
  return v;
}

}  // namespace

void UclWriteStringList(TStream& s, const TStrings& list, bool compressed) {
  // The list is stored as its Text, one blob.
  WriteBlob(s, list.Text(), compressed);
}

void UclReadStringList(TStream& s, TStrings& list, bool compressed) {
  list.SetText(ReadBlob(s, compressed));
}

void UclWriteBitmap(TStream& s, TBitmap& bitmap, bool compressed, Integer pixelFormat) {
  if (bitmap.Empty() || bitmap.Dib() == nullptr) throw EInvalidGraphic("Bitmap image is not valid");
  std::string bytes;
  // -1 keeps the bitmap's own stream form. Otherwise the value picks a DIB depth: 2 gives 1 bit,
  // 16 gives 4 bits, anything else 8 bits.
  if (pixelFormat == -1) {
    TStringStream form;
    bitmap.SaveToStream(form);
    bytes = form.DataString();
  } else {
    TDib* dib = bitmap.Dib();
    Integer bits = pixelFormat == 2 ? 1 : pixelFormat == 16 ? 4 : 8;
    // A 1-bit monochrome DIB stays at 1 bit whatever format is requested.
    if (dib->BitsPerPixel() == 1 && dib->IsMonochrome()) bits = 1;
    std::vector<Byte> bmp = dib->Convert(bits)->SaveBmp();
    bytes.assign(bmp.begin(), bmp.end());
  }
  WriteBlob(s, bytes, compressed);
}

void UclReadBitmap(TStream& s, TBitmap& bitmap, bool compressed) {
  // Either form written by UclWriteBitmap is handed to the bitmap's stream loader.
  TStringStream image(ReadBlob(s, compressed));
  bitmap.LoadFromStream(image);
}
