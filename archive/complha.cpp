/*
 * Reads, writes and codes the entries of LHA-style archives. It covers encoding and decoding of
 * level 0 and level 1 headers and of the older "SPIS" format, the CRC-16 and header byte sum, and
 * the coders for -lh0- (copy), -lh1- (adaptive Huffman over LZ77), -lh5- (static Huffman blocks
 * over LZ77) and -rle- (expanding only). LhaCodeStream is the entry for one entry's data: it
 * checks the method and password, then TLhaCoderRun::Execute sets up buffers in the caller's
 * TCompLHAThreadSafety state and runs one coder. Each coder reads and writes through
 * TLhaCoderRun's buffered bytes, directly or through the bit reader and writer.
 */
#include "archive/complha.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <queue>
#include <thread>
#include <utility>

namespace {

// ---- Little-endian helpers ----------------------------------------------------

Word GetWord(const Byte* p) { return static_cast<Word>(p[0] | (p[1] << 8)); }
// Assembles a 32-bit value from four bytes, lowest first; every multi-byte header field is stored
// this way.
Cardinal GetCardinal(const Byte* p) {
  return static_cast<Cardinal>(p[0]) | (static_cast<Cardinal>(p[1]) << 8) |
         (static_cast<Cardinal>(p[2]) << 16) | (static_cast<Cardinal>(p[3]) << 24);
}
void PutWord(Byte* p, Word v) {
  p[0] = static_cast<Byte>(v & 0xFF);
  p[1] = static_cast<Byte>(v >> 8);
}
void PutCardinal(Byte* p, Cardinal v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<Byte>((v >> (8 * i)) & 0xFF);
}
void AppendWord(std::vector<Byte>& out, Word v) {
  out.push_back(static_cast<Byte>(v & 0xFF));
  out.push_back(static_cast<Byte>(v >> 8));
}

// Reads until `count` bytes are in or the stream ends; returns the bytes read.
Integer ReadFully(TStream& stream, void* buffer, Integer count) {
  Integer total = 0;
  auto* p = static_cast<Byte*>(buffer);
  while (total < count) {
    Integer got = stream.Read(p + total, count - total);
    // Read returning zero or less means the stream has nothing more; stopping here keeps a short
    // stream from looping forever and leaves the shortfall for the caller to judge.
    if (got <= 0) break;
    total += got;
  }
  return total;
}

const char* const kEndOfExtendedHeader = "Unexpected end of extended header section in archive";

// Every truncated or malformed extended header raises this same exception with the same message.
[[noreturn]] void RaiseExtendedHeaderEnd() { throw ECompLHAInvalidHeader(kEndOfExtendedHeader); }

// Used where a short read means a header cut off mid-way, unlike ReadFully's own callers, which
// treat a short read as the archive's end.
void ReadOrRaise(TStream& stream, void* buffer, Integer count) {
  if (ReadFully(stream, buffer, count) != count) RaiseExtendedHeaderEnd();
}

// Method identifiers indexed by the TCompLHAMethod value. LhaMethodId masks the value with 3, so
// every value maps into this table, and LhaMethodFromId returns the index of the matching entry.
const TLhaMethodId kMethodIds[4] = {
    {{'-', 'l', 'h', '0', '-'}},
    {{'-', 'l', 'h', '1', '-'}},
    {{'-', 'l', 'h', '5', '-'}},
    {{'-', 'r', 'l', 'e', '-'}},
};

// Byte-wise CRC table and seven more for eight bytes at a time.
struct TCrcTable {
  // v[0] is the byte-at-a-time table. v[t][i] is the CRC effect of byte i followed by t zero
  // bytes, which lets CrcBlock fold eight input bytes with eight lookups instead of eight
  // dependent steps.
  Word v[8][256];
  TCrcTable() {
    for (int i = 0; i < 256; ++i) {
      Word c = static_cast<Word>(i);
      // Reflected step, low bit first: eight shifts per byte, with 0xA001 xored in whenever a one
      // bit drops out.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<Word>((c >> 1) ^ 0xA001) : static_cast<Word>(c >> 1);
      v[0][i] = c;
    }
    for (int t = 1; t < 8; ++t)
      for (int i = 0; i < 256; ++i)
        v[t][i] = static_cast<Word>((v[t - 1][i] >> 8) ^ v[0][v[t - 1][i] & 0xFF]);
  }
};
// Built once at static initialization; every CRC helper below reads it.
const TCrcTable kCrc;

// One table step: the low byte of the CRC xored with the input byte picks the entry, and the high
// byte shifts down into it.
inline Word CrcByte(Word crc, Byte b) {
  return static_cast<Word>((crc >> 8) ^ kCrc.v[0][(crc ^ b) & 0xFF]);
}

Word CrcBlock(Word crc, const Byte* p, std::size_t n) {
  Cardinal c = crc;
  while (n >= 8) {
    // The 16-bit CRC is mixed into the first two bytes only. The other six bytes go straight to
    // their tables, because the CRC has no bits left to combine with them: the first byte uses
    // v[7] (seven bytes follow it), the last uses v[0].
    const Cardinal x = c ^ (static_cast<Cardinal>(p[0]) | (static_cast<Cardinal>(p[1]) << 8));
    c = static_cast<Cardinal>(kCrc.v[7][x & 0xFF]) ^ kCrc.v[6][(x >> 8) & 0xFF] ^ kCrc.v[5][p[2]] ^
        kCrc.v[4][p[3]] ^ kCrc.v[3][p[4]] ^ kCrc.v[2][p[5]] ^ kCrc.v[1][p[6]] ^ kCrc.v[0][p[7]];
    p += 8;
    n -= 8;
  }
  crc = static_cast<Word>(c);
  while (n-- > 0) crc = CrcByte(crc, *p++);
  return crc;
}

// Sizes in a header are unsigned on disk but signed in memory; a value that
// does not fit, or data that runs past the stream's end, would send the reader
// off the archive.
void CheckEntryExtent(TStream& stream, const TCompLHAHeader& header) {
  // Decode casts the unsigned 32-bit fields to the signed Integer, so a stored size of 2^31 or
  // more arrives negative and is refused here.
  if (header.PackedSize < 0 || header.OriginalSize < 0)
    throw ECompLHAInvalidHeader("Invalid entry size in archive header");
  // The position is just past the header, at the entry's data. For example, a PackedSize of 100
  // with only 50 bytes left in the stream raises.
  if (stream.Position() + header.PackedSize > stream.Size())
    throw ECompLHAInvalidHeader("Entry data extends past the end of the archive");
}

// Only ASCII letters change, so the result does not depend on the locale; it is used to compare an
// extension with ".EXE".
std::string UpperAscii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The extension with its dot, or empty when there is no dot or the last dot lies in a folder part.
// For example, "a.b/c" gives "" because its dot comes before the slash, and "dir\x.exe" gives
// ".exe".
std::string FileExtOf(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return std::string(path.substr(dot));
}

}  // namespace

// ---- Methods and the fixed part ------------------------------------------------------

TLhaMethodId LhaMethodId(TCompLHAMethod method) { return kMethodIds[static_cast<int>(method) & 3]; }

// Linear search over the four ids. An unknown id raises, with its five characters quoted in the
// message.
TCompLHAMethod LhaMethodFromId(const TLhaMethodId& id) {
  for (int i = 0; i < 4; ++i)
    if (id == kMethodIds[i]) return static_cast<TCompLHAMethod>(i);
  throw ECompLHAUnrecognizedCompressionMethod("Unrecognized compression method: \"" +
                                              std::string(id.data(), id.size()) + "\" in header");
}

// Lays out the fixed part at fixed offsets, little-endian: header size, byte sum, five-byte
// method, packed and original sizes, time, date, attribute, level and name length. The name, CRC
// and any extensions follow it on disk and are written by WriteLhaHeader.
std::array<Byte, LhaFixedHeaderSize> TCompLHAHeader::Encode() const {
  std::array<Byte, LhaFixedHeaderSize> b{};
  b[0] = HeaderSize;
  b[1] = Checksum;
  for (int i = 0; i < 5; ++i) b[2 + i] = static_cast<Byte>(Method[i]);
  PutCardinal(&b[7], static_cast<Cardinal>(PackedSize));
  PutCardinal(&b[11], static_cast<Cardinal>(OriginalSize));
  PutWord(&b[15], Time);
  PutWord(&b[17], Date);
  b[19] = Attribute;
  b[20] = Level;
  b[21] = NameLength;
  return b;
}

// The inverse of Encode. `b` must hold a whole fixed part; no field is checked here, because
// ReadLhaHeader does the checking.
TCompLHAHeader TCompLHAHeader::Decode(const Byte* b) {
  TCompLHAHeader h;
  h.HeaderSize = b[0];
  h.Checksum = b[1];
  for (int i = 0; i < 5; ++i) h.Method[i] = static_cast<char>(b[2 + i]);
  h.PackedSize = static_cast<Integer>(GetCardinal(&b[7]));
  h.OriginalSize = static_cast<Integer>(GetCardinal(&b[11]));
  h.Time = GetWord(&b[15]);
  h.Date = GetWord(&b[17]);
  h.Attribute = b[19];
  h.Level = b[20];
  h.NameLength = b[21];
  return h;
}

// ---- CRC and checksum -----------------------------------------------------------------

Word LhaCrc16(Word crc, const void* data, std::size_t count) {
  return CrcBlock(crc, static_cast<const Byte*>(data), count);
}

// Byte sum modulo 256 of the stream bytes from `from` up to `to`. It moves the stream position, so
// callers seek again afterwards. A reversed range, or a stream that ends inside it, raises the
// extended-header error.
Byte LhaHeaderChecksum(TStream& stream, Int64 from, Int64 to) {
  if (to < from) RaiseExtendedHeaderEnd();
  stream.Seek(from, soBeginning);
  Integer count = static_cast<Integer>(to - from);
  std::vector<Byte> bytes(static_cast<std::size_t>(count));
  ReadOrRaise(stream, bytes.data(), count);
  unsigned sum = 0;
  for (Byte b : bytes) sum += b;
  return static_cast<Byte>(sum & 0xFF);
}

// ---- Headers ------------------------------------------------------------------------------

bool ReadLhaHeader(TStream& stream, TCompLHAHeader& header, std::string& name, Word& crc,
                   bool olderFormat) {
  if (olderFormat) return ReadOldEntryHeader(stream, header, name, crc);
  const Int64 start = stream.Position();
  Byte fixed[LhaFixedHeaderSize];
  // Fewer bytes than a fixed header means the archive ended, so the function returns false instead
  // of raising.
  const Integer got = ReadFully(stream, fixed, LhaFixedHeaderSize);
  // No header is shorter than 22 bytes, so a header size of 0 can only be the
  // closing byte; padding after it is not read as entries.
  if (got < LhaFixedHeaderSize || fixed[0] == 0) return false;
  TCompLHAHeader h = TCompLHAHeader::Decode(fixed);
  // The name length comes from the header's own byte, so it reads at most 255 bytes; a short read
  // also counts as the archive's end.
  std::string stored(h.NameLength, '\0');
  if (ReadFully(stream, stored.data(), h.NameLength) < h.NameLength) return false;
  Byte crcBytes[2];
  if (ReadFully(stream, crcBytes, 2) < 2) return false;

  // Only levels 0 and 1 are read; any higher level raises before the name or sizes are used.
  const Byte level = h.HeaderLevel();
  if (level > 1)
    throw ECompLHAInvalidHeaderLevel("Unsupported header level in archive: " +
                                     std::to_string(h.Level));
  // HeaderSize counts from offset 2, past the size and checksum bytes. For example, a level 1
  // header with a one-byte name has HeaderSize 26, so it ends 28 bytes after `start`.
  const Int64 headerEnd = start + 2 + h.HeaderSize;
  if (level == 1) {
    Byte tail[3];
    // Level 1 adds three bytes after the CRC: an OS id and the size of the first extended header.
    ReadOrRaise(stream, tail, 3);
    // The sum covers the base header up to and including the first next-size field; the extended
    // headers themselves are outside it.
    Byte sum = LhaHeaderChecksum(stream, start + 2, headerEnd);
    if (sum != h.Checksum)
      throw ECompLHABadChecksum("Bad checksum in LHA archive header: " + std::to_string(sum));
    // OS id 0 is the generic id other archivers write at level 1; its headers
    // read exactly like an "M" one, and refusing it would lock out their archives.
    if (tail[0] != 'M' && tail[0] != 'U' && tail[0] != 0)
      throw ECompLHAInvalidHeader(std::string("Unsupported OS mode in archive: ") +
                                  static_cast<char>(tail[0]));
    // LhaHeaderChecksum moved the position. This seeks back to just after the first next-size
    // field, where the extended headers begin.
    stream.Seek(start + LhaFixedHeaderSize + h.NameLength + 2 + 3, soBeginning);
    Int64 extBytes = 0;
    Word next = GetWord(&tail[1]);
    std::vector<Byte> data;
    // Folder parts in header order; each later one goes in front of the name
    // built so far. Joined once at the end: prepending part by part would take
    // time quadratic in a header made of many tiny parts.
    std::vector<std::string> folders;
    std::size_t folderBytes = 0;
    // Each extended header is a type byte and next-3 bytes of data, followed by the two-byte size
    // of the header after it; a size of 0 ends the chain.
    while (next != 0) {
      // A size below 3 cannot hold its own type byte and next-size field.
      if (next < 3) RaiseExtendedHeaderEnd();
      Byte type;
      ReadOrRaise(stream, &type, 1);
      data.resize(next - 3u);
      ReadOrRaise(stream, data.data(), next - 3);
      if (type == 0x02) {
        // No writer puts more folder bytes in an entry than one extended
        // header holds; more is a crafted header building a huge name.
        folderBytes += data.size();
        if (folderBytes > static_cast<std::size_t>(LhaMaxFolderLevel1))
          throw ECompLHAInvalidHeader("Folder name too long in archive header");
        std::string& dir = folders.emplace_back(data.begin(), data.end());
        // 0xFF is the folder header's separator, never a name byte.
        for (char& c : dir)
          if (static_cast<Byte>(c) == 0xFF) c = '\\';
      } else if (type == 0x40) {
        // The attribute header carries the attribute in its first data byte, which replaces the
        // fixed part's attribute.
        if (!data.empty()) h.Attribute = data[0];
      }
      // At level 1, PackedSize on disk includes the extended headers (WriteLhaHeader adds them),
      // so their total is gathered here and taken off below.
      extBytes += next;
      Byte nextBytes[2];
      ReadOrRaise(stream, nextBytes, 2);
      next = GetWord(nextBytes);
    }
    if (!folders.empty()) {
      std::string full;
      full.reserve(folderBytes + stored.size());
      // Folder parts are joined last first, then the base name is appended; for example, parts
      // "b\" and then "a\" with name "c" give "a\b\c".
      for (auto it = folders.rbegin(); it != folders.rend(); ++it) full += *it;
      full += stored;
      stored = std::move(full);
    }
    // The stored size is read back as unsigned, so the data size is checked after the subtraction.
    // For example, a stored 105 with 5 bytes of extended headers gives 100; anything below zero or
    // above INT32_MAX raises.
    Int64 net = static_cast<Int64>(static_cast<Cardinal>(h.PackedSize)) - extBytes;
    if (net < 0 || net > INT32_MAX)
      throw ECompLHAInvalidHeader("Invalid entry size in archive header");
    h.PackedSize = static_cast<Integer>(net);
  } else {
    Byte sum = LhaHeaderChecksum(stream, start + 2, headerEnd);
    if (sum != h.Checksum)
      throw ECompLHABadChecksum("Bad checksum in LHARC archive header: " + std::to_string(sum));
    // Skips any bytes the header size counts beyond the name and CRC.
    stream.Seek(headerEnd, soBeginning);
  }
  // The position is now at the entry's data, so the sizes can be checked against what is left of
  // the stream.
  CheckEntryExtent(stream, h);
  // The outputs are assigned only after every check has passed, so a call that raises leaves the
  // caller's variables as they were.
  header = h;
  name = std::move(stored);
  crc = GetWord(crcBytes);
  return true;
}

void WriteLhaHeader(TStream& stream, const TCompLHAHeader& header, std::string_view storedName,
                    Word crc) {
  const Byte level = header.HeaderLevel();
  if (level > 1)
    throw ECompLHAInvalidHeaderLevel("Unsupported header level in archive: " +
                                     std::to_string(header.Level));
  std::string_view name = storedName;
  std::string dir;
  if (level == 1) {
    // Splits at the last backslash. For example, "a\b\c.txt" gives the folder "a\b\", stored with
    // each backslash turned into 0xFF, and the name "c.txt" in the fixed part.
    std::size_t cut = storedName.rfind('\\');
    if (cut != std::string_view::npos) {
      dir.assign(storedName.substr(0, cut + 1));
      name = storedName.substr(cut + 1);
      // 0xFF separates folders in the folder extended header: a name byte
      // 0xFF (a letter in Windows-1252) would come back as a separator.
      if (dir.find(static_cast<char>(0xFF)) != std::string::npos)
        throw ECompLHAInvalidHeader("Folder name cannot be stored in an LHA level 1 header: " +
                                    std::string(storedName));
      for (char& c : dir)
        if (c == '\\') c = static_cast<char>(0xFF);
    }
  }
  // The one-byte header size caps the name; a longer one would corrupt the header.
  const std::size_t maxName = level == 1 ? LhaMaxNameLevel1 : LhaMaxNameLevel0;
  // The folder's extended header size, its bytes plus 3, must fit in a two-byte size field.
  if (name.size() > maxName || dir.size() + 3 > 0xFFFF)
    throw ECompLHAInvalidHeader("File name too long for archive header: " + std::string(storedName));

  TCompLHAHeader h = header;
  h.NameLength = static_cast<Byte>(name.size());
  // Counts the bytes after offset 2: the 20 fixed bytes left, the name and the 2-byte CRC, plus
  // the OS id and the first next-size field at level 1. This is the span ReadLhaHeader sums.
  h.HeaderSize = static_cast<Byte>(name.size() + 22 + (level == 1 ? 3 : 0));
  h.Checksum = 0;
  const bool hasAttr = header.Attribute != 0;
  if (level == 1) {
    // The extended headers written below are added to PackedSize, which ReadLhaHeader subtracts
    // again. For example, an attribute plus the folder "a\" adds 5 + 5 = 10 bytes.
    Cardinal packed = static_cast<Cardinal>(h.PackedSize);
    if (hasAttr) packed += 5;
    if (!dir.empty()) packed += static_cast<Cardinal>(dir.size() + 3);
    h.PackedSize = static_cast<Integer>(packed);
    // At level 1 the fixed part always holds 0x20 and the real attribute travels in its own
    // extended header; at level 0, 0x20 is ORed into the attribute itself.
    h.Attribute = 0x20;
  } else {
    h.Attribute = static_cast<Byte>(header.Attribute | 0x20);
  }

  auto fixed = h.Encode();
  std::vector<Byte> out(fixed.begin(), fixed.end());
  out.insert(out.end(), name.begin(), name.end());
  AppendWord(out, crc);
  if (level == 1) {
    // OS id 'M', one of the ids ReadLhaHeader accepts.
    out.push_back('M');
    if (hasAttr) {
      AppendWord(out, 5);
      out.push_back(0x40);
      AppendWord(out, static_cast<Word>(header.Attribute | 0x20));
    }
    if (!dir.empty()) {
      AppendWord(out, static_cast<Word>(dir.size() + 3));
      out.push_back(0x02);
      out.insert(out.end(), dir.begin(), dir.end());
    }
    // A next-size of zero ends the extended header chain.
    AppendWord(out, 0);
  }
  // Sums exactly the bytes HeaderSize counts, so the value matches the check in ReadLhaHeader.
  unsigned sum = 0;
  for (std::size_t i = 2; i < 2u + h.HeaderSize; ++i) sum += out[i];
  out[1] = static_cast<Byte>(sum & 0xFF);
  stream.WriteBuffer(out.data(), static_cast<Integer>(out.size()));
}

// Peeks 21 bytes and rewinds. Only when they start with the signature does it move past them, and
// then only if the archive type byte is 1; any other type raises. A missing signature returns
// false with the position unchanged.
bool ReadOldArchiveHeader(TStream& stream) {
  const Int64 start = stream.Position();
  if (stream.Size() - start < 21) return false;
  Byte b[21];
  Integer got = ReadFully(stream, b, 21);
  stream.Seek(start, soBeginning);
  if (got < 21) return false;
  if (std::memcmp(b, "SPIS\x1A", 5) != 0) return false;
  if (b[12] != 1) throw ECompLHAInvalidHeader("Older-format archive type must be multi-file");
  stream.Seek(start + 21, soBeginning);
  return true;
}

bool ReadOldEntryHeader(TStream& stream, TCompLHAHeader& header, std::string& name, Word& crc) {
  Byte r[25];
  if (ReadFully(stream, r, 25) < 25) return false;
  // The record's fields, by offset: name length (signed 16-bit) at 0, time at 2, date at 4,
  // attribute at 6, original size at 8, packed size at 12, method at 16, CRC at 17, and a lock
  // field at 21.
  const auto nameLen = static_cast<SmallInt>(GetWord(&r[0]));
  if (nameLen < 0) throw ECompLHAInvalidHeader("Invalid entry size in archive header");
  std::string stored(static_cast<std::size_t>(nameLen), '\0');
  if (ReadFully(stream, stored.data(), nameLen) < nameLen) return false;
  // A positive lock field is refused before any data is read.
  if (static_cast<Integer>(GetCardinal(&r[21])) > 0)
    throw ECompLHAUnrecognizedCompressionMethod("Sorry - can't handle locked older-format archives");
  const Byte method = r[16];
  if (method == 3)
    throw ECompLHAUnrecognizedCompressionMethod(
        "Sorry - can't handle custom older-format compression method");
  TCompLHAHeader h;
  // Maps the older format's method numbers onto the four method ids; 3 and numbers above 4 raise.
  switch (method) {
    case 0: h.Method = kMethodIds[colh0]; break;
    case 1: h.Method = kMethodIds[coTCR]; break;
    case 2: h.Method = kMethodIds[colh1]; break;
    case 4: h.Method = kMethodIds[colh5]; break;
    default:
      throw ECompLHAUnrecognizedCompressionMethod("Unrecognized compression method: \"" +
                                                  std::to_string(method) + "\" in header");
  }
  // This format has no header size or byte sum, so both are set to zero.
  h.HeaderSize = 0;
  h.Checksum = 0;
  h.OriginalSize = static_cast<Integer>(GetCardinal(&r[8]));
  h.PackedSize = static_cast<Integer>(GetCardinal(&r[12]));
  h.Time = GetWord(&r[2]);
  h.Date = GetWord(&r[4]);
  h.Attribute = r[6];
  h.Level = 0;
  // NameLength is a single byte and is capped at 255, but `name` is still returned whole.
  h.NameLength = static_cast<Byte>(std::min<Integer>(nameLen, 255));
  CheckEntryExtent(stream, h);
  header = h;
  name = std::move(stored);
  crc = GetWord(&r[17]);
  return true;
}

// For a ".EXE" file that starts with "MZ", skips the executable image, whose size comes from the
// page count and the bytes used in the last page. For example, 3 pages with 100 bytes in the last
// give 2*512+100 = 1124, and 0 in the last-page field counts as a full 512. Otherwise, or when the
// image would run past the file, the start stays 0.
Int64 LhaArchiveStart(TStream& stream, std::string_view fileName) {
  Int64 start = 0;
  const Int64 size = stream.Size();
  if (size > 5 && UpperAscii(FileExtOf(fileName)) == ".EXE") {
    stream.Seek(0, soBeginning);
    Byte mz[6];
    if (ReadFully(stream, mz, 6) == 6 && mz[0] == 'M' && mz[1] == 'Z') {
      Int64 lastPage = GetWord(&mz[2]);
      Int64 pages = GetWord(&mz[4]);
      Int64 image = (pages - 1) * 512 + (lastPage == 0 ? 512 : lastPage);
      // A page count of 0 would put the start before the file.
      if (image >= 0 && image <= size) start = image;
    }
  }
  stream.Seek(start, soBeginning);
  return start;
}

// The file is opened for reading with exclusive sharing and left positioned at the archive's
// start.
std::unique_ptr<TFileStream> OpenArchiveForReading(std::string_view fileName) {
  auto stream = std::make_unique<TFileStream>(fileName, static_cast<Word>(fmOpenRead | fmShareExclusive));
  LhaArchiveStart(*stream, fileName);
  return stream;
}

// ---- Keys and percentages -------------------------------------------------------------

Integer LhaPercentage(Integer a, Integer b) {
  // A zero total counts as complete. Below 100001 the product a*100 is taken in 64 bits; above
  // that b is divided first, so a = 1,000,000 and b = 2,000,000 give 1,000,000 / 20,000 = 50.
  if (b == 0) return 100;
  if (b < 100001) return static_cast<Integer>(static_cast<Int64>(a) * 100 / b);
  return a / (b / 100);
}

namespace {
// Product of the password bytes, wrapping modulo 2^32. The password must be non-empty.
Cardinal PasswordProduct(std::string_view password) {
  Cardinal key = static_cast<Byte>(password[0]);
  for (std::size_t i = 1; i < password.size(); ++i) key *= static_cast<Byte>(password[i]);
  return key;
}
}  // namespace

// An empty password gives key 0, which turns scrambling off. A non-empty password whose product
// wraps to 0 gets LhaZeroProductKey instead, so it never turns scrambling off.
Cardinal LhaPasswordKey(std::string_view password) {
  if (password.empty()) return 0;
  Cardinal key = PasswordProduct(password);
  return key == 0 ? LhaZeroProductKey : key;
}

// True for a non-empty password whose byte product wraps to 0. For example, six '@' bytes give
// 64^6 = 2^36, which is 0 modulo 2^32.
bool LhaPasswordIsUnusable(std::string_view password) {
  return !password.empty() && PasswordProduct(password) == 0;
}

// Stores the key lowest byte first and resets keyIndex_, so each SetKey call starts from the same
// state.
void TCompLHAThreadSafety::SetKey(Cardinal key) {
  for (int i = 0; i < 4; ++i) keyBytes_[i] = static_cast<Byte>((key >> (8 * i)) & 0xFF);
  keyIndex_ = 0;
}

// ---- Coder run: buffered byte input and output -----------------------------------------

class TLhaCoderRun {
 public:
  explicit TLhaCoderRun(TCompLHAThreadSafety& s) : s_(s) {}

  static Integer Execute(TCompLHAThreadSafety& state, std::string_view password, TStream& dest,
                         TStream& source, bool encrypted, bool expanding, Word& outCrc,
                         Integer method, Integer originalSize, Integer inputLimit, bool olderFormat);

  // The next input byte, or 0 with EndOfInput() set when the input is used up.
  Byte GetByte() {
    // When the buffer is used up, Refill runs; it sets endOfInput_ when nothing more comes, so
    // callers must check EndOfInput after each byte, since a real 0 byte looks the same.
    if (s_.inPos_ >= s_.inEnd_ && !Refill()) return 0;
    return s_.inBuf_[s_.inPos_++];
  }
  bool EndOfInput() const { return s_.endOfInput_; }

  // Hands over the rest of the current input chunk, refilling first when it is
  // used up; false at the end of input. The bytes count as read.
  bool TakeChunk(const Byte*& begin, const Byte*& end) {
    if (s_.inPos_ >= s_.inEnd_ && !Refill()) return false;
    // The whole rest of the chunk is marked as read at once; TBitReader then walks it through
    // these pointers.
    begin = s_.inBuf_.get() + s_.inPos_;
    end = s_.inBuf_.get() + s_.inEnd_;
    s_.inPos_ = s_.inEnd_;
    return true;
  }

  void PutByte(Byte b) {
    // When packing, outLimit_ starts at the input size, so packed output that would grow past it
    // raises EUnableToCompress part way through.
    if (s_.outLimit_ <= 0) throw EUnableToCompress("Could not compress data, will store instead");
    --s_.outLimit_;
    if (s_.outPos_ >= LhaBufferSize) FlushOutput();
    // Bytes are scrambled before the CRC and byte sum are taken, so both cover the bytes as
    // written.
    if (s_.scrambleOutput_) b = s_.ScrambleByte(b);
    s_.outBuf_[s_.outPos_++] = b;
    s_.outCrc_ = CrcByte(s_.outCrc_, b);
    s_.outSum_ += b;
    ++s_.outCount_;
  }

  // PutByte for each of `n` bytes, in bulk.
  void PutBytes(const Byte* p, Integer n) {
    // When the bulk would pass the limit, it falls back to byte by byte, so the raise comes at
    // exactly the same byte as with PutByte.
    if (n > s_.outLimit_) {
      for (Integer i = 0; i < n; ++i) PutByte(p[i]);
      return;
    }
    s_.outLimit_ -= n;
    while (n > 0) {
      if (s_.outPos_ >= LhaBufferSize) FlushOutput();
      const Integer k = std::min(n, LhaBufferSize - s_.outPos_);
      Byte* o = s_.outBuf_.get() + s_.outPos_;
      if (s_.scrambleOutput_) {
        for (Integer i = 0; i < k; ++i) o[i] = s_.ScrambleByte(p[i]);
      } else {
        std::memcpy(o, p, static_cast<std::size_t>(k));
      }
      s_.outCrc_ = CrcBlock(s_.outCrc_, o, static_cast<std::size_t>(k));
      Cardinal sum = 0;
      for (Integer i = 0; i < k; ++i) sum += o[i];
      s_.outSum_ += sum;
      s_.outCount_ += static_cast<Cardinal>(k);
      s_.outPos_ += k;
      p += k;
      n -= k;
    }
  }

  void FlushOutput() {
    if (s_.outPos_ > 0) {
      // Yields the thread before each buffer write.
      std::this_thread::yield();
      s_.dest_->WriteBuffer(s_.outBuf_.get(), s_.outPos_);
      s_.outPos_ = 0;
    }
  }

 private:
  bool Refill() {
    // End of input is set first and cleared only once a read succeeds.
    s_.endOfInput_ = true;
    if (s_.inRemaining_ <= 0) return false;
    // Never asks for more than inRemaining_, so reading stops at the entry's end even when the
    // stream goes on.
    Integer want = std::min(s_.chunkSize_, s_.inRemaining_);
    Integer got = ReadFully(*s_.source_, s_.inBuf_.get(), want);
    if (got <= 0) {
      s_.inRemaining_ = 0;
      return false;
    }
    s_.inRemaining_ -= got;
    bool cancel = false;
    if (s_.OnShowProgress) {
      s_.progressRead_ += static_cast<Cardinal>(got);
      // The percentage is the bytes read so far over read plus still due, both clamped to Integer.
      // A handler that sets the value to -1 cancels, the same as Aborted pointing at true.
      Int64 whole = static_cast<Int64>(s_.progressRead_) + s_.inRemaining_;
      Integer pct = LhaPercentage(static_cast<Integer>(std::min<Int64>(s_.progressRead_, INT32_MAX)),
                                  static_cast<Integer>(std::min<Int64>(whole, INT32_MAX)));
      s_.OnShowProgress(pct);
      cancel = pct == -1;
    }
    if (cancel || (s_.Aborted && *s_.Aborted)) throw ECompLHAOperationAborted("Operation cancelled");
    std::this_thread::yield();
    // Every byte of a chunk is consumed in order, so the CRC of the input as
    // read and the descrambling can run over the whole chunk at once.
    Byte* b = s_.inBuf_.get();
    // The CRC is taken over the raw bytes before descrambling; when packing there is no
    // descrambling, so inCrc_ is the CRC of the source as read.
    s_.inCrc_ = CrcBlock(s_.inCrc_, b, static_cast<std::size_t>(got));
    if (s_.descrambleInput_)
      for (Integer i = 0; i < got; ++i) b[i] = s_.ScrambleByte(b[i]);
    s_.endOfInput_ = false;
    s_.inPos_ = 0;
    s_.inEnd_ = got;
    return true;
  }

  TCompLHAThreadSafety& s_;
};

namespace {

[[noreturn]] void RaiseBadTable() { throw ELZHBadDecodeTable("Bad decode table in archive!"); }

// ---- Bit input and output (most significant bit first) -----------------------------------

class TBitReader {
 public:
  explicit TBitReader(TLhaCoderRun& io) : io_(io) {}

  // Top `n` (1..24) bits without consuming them; zero bits past the end of input.
  Cardinal Peek(int n) {
    if (count_ < n) Load(n);
    // acc_ is left-aligned, so the top `n` bits of the 64-bit accumulator are the next `n` bits of
    // the stream.
    return static_cast<Cardinal>(acc_ >> (64 - n));
  }
  void Skip(int n) {
    if (count_ < n) Load(n);
    acc_ <<= n;
    count_ -= n;
  }
  Cardinal Get(int n) {
    if (n == 0) return 0;
    Cardinal v = Peek(n);
    acc_ <<= n;
    count_ -= n;
    return v;
  }

 private:
  void Load(int n) {
    while (count_ < n) {
      // Past the end of input, count_ still grows by 8 per step and the accumulator's low bits
      // stay zero, so reads yield zero bits, up to 16 such bytes.
      if (p_ == end_ && !io_.TakeChunk(p_, end_)) {
        // A valid stream never needs more than a few bytes of look-ahead past
        // its end; beyond that the data is corrupt and decoding it would only
        // produce garbage up to the stated size.
        if (++pastEnd_ > 16) RaiseBadTable();
        count_ += 8;
        continue;
      }
      // Loads whole bytes while at least 8 free bits remain; a count of 56 is the last one where a
      // further byte fits in 64 bits.
      while (count_ <= 56 && p_ != end_) {
        acc_ |= static_cast<UInt64>(*p_++) << (56 - count_);
        count_ += 8;
      }
    }
  }

  TLhaCoderRun& io_;
  const Byte* p_ = nullptr;
  const Byte* end_ = nullptr;
  UInt64 acc_ = 0;  // left-aligned
  int count_ = 0;
  int pastEnd_ = 0;
};

class TBitWriter {
 public:
  explicit TBitWriter(TLhaCoderRun& io) : io_(io) {}
  // Writes the low `n` (0..24) bits of `v`.
  void Put(int n, Cardinal v) {
    if (n == 0) return;
    // Bits above count_ stay in acc_ but are never read, because each byte is cut from count_
    // upwards and masked to 8 bits.
    acc_ = (acc_ << n) | (v & ((1u << n) - 1));
    count_ += n;
    while (count_ >= 8) {
      count_ -= 8;
      io_.PutByte(static_cast<Byte>((acc_ >> count_) & 0xFF));
    }
  }
  void Flush() {
    // Pads the last partial byte with zero bits so it goes out.
    if (count_ > 0) Put(8 - count_, 0);
  }

 private:
  TLhaCoderRun& io_;
  UInt64 acc_ = 0;
  int count_ = 0;
};

// ---- Canonical Huffman codes (shared by the -lh5- coder) ---------------------------------

constexpr int kMaxCodeLen = 16;

// A decoder for one code-length set: a first-level table of `fastBits`, then a
// walk over the longer lengths.
class THuffDecoder {
 public:
  // Builds from `lengths`; raises ELZHBadDecodeTable unless the lengths fill the
  // code space exactly.
  void Build(const Byte* lengths, int n, int fastBits) {
    // Clears single_ so a decoder reused after BuildSingle decodes normally again.
    single_ = false;
    fastBits_ = fastBits;
    std::fill(std::begin(count_), std::end(count_), Word{0});
    for (int i = 0; i < n; ++i) {
      if (lengths[i] > kMaxCodeLen) RaiseBadTable();
      ++count_[lengths[i]];
    }
    count_[0] = 0;
    Cardinal space = 0;
    // A code of length l takes 2^(16-l) of the 2^16 slots. For example, lengths {1,2,2} give
    // 32768+16384+16384, which fills the space exactly; an over-full or under-full set raises.
    for (int l = 1; l <= kMaxCodeLen; ++l) space += static_cast<Cardinal>(count_[l]) << (kMaxCodeLen - l);
    if (space != (1u << kMaxCodeLen)) RaiseBadTable();
    Cardinal code = 0;
    Word offset = 0;
    for (int l = 1; l <= kMaxCodeLen; ++l) {
      // The canonical first code of each length is (previous first code + count of the previous
      // length) shifted left. For lengths {1,2,2} that gives codes 0, 10 and 11.
      code = (code + (l > 1 ? count_[l - 1] : 0)) << 1;
      first_[l] = code;
      offset_[l] = offset;
      offset += count_[l];
    }
    Word next[kMaxCodeLen + 1];
    std::copy(std::begin(offset_), std::end(offset_), std::begin(next));
    // sorted_ lists the symbols by code length, then by symbol index, which is the order canonical
    // codes are handed out in.
    sorted_.assign(offset, 0);
    for (int i = 0; i < n; ++i)
      if (lengths[i] != 0) sorted_[next[lengths[i]]++] = static_cast<Word>(i);
    // A code of length l up to fastBits owns 2^(fastBits-l) consecutive table entries, each
    // holding the symbol shifted left 5 with the length in the low bits; longer codes leave kSlow.
    fast_.assign(static_cast<std::size_t>(1) << fastBits, kSlow);
    for (int l = 1; l <= fastBits; ++l) {
      for (int k = 0; k < count_[l]; ++k) {
        Cardinal c = first_[l] + static_cast<Cardinal>(k);
        Cardinal lo = c << (fastBits - l);
        Cardinal hi = lo + (1u << (fastBits - l));
        Cardinal entry = (static_cast<Cardinal>(sorted_[offset_[l] + k]) << 5) | static_cast<Cardinal>(l);
        for (Cardinal j = lo; j < hi; ++j) fast_[j] = entry;
      }
    }
  }
  // A one-symbol code reads no bits: Decode returns the symbol at once.
  void BuildSingle(int symbol) {
    single_ = true;
    symbol_ = symbol;
  }

  int Decode(TBitReader& in) const {
    if (single_) return symbol_;
    Cardinal bits = in.Peek(kMaxCodeLen);
    Cardinal e = fast_[bits >> (kMaxCodeLen - fastBits_)];
    if (e != kSlow) {
      in.Skip(static_cast<int>(e & 31));
      return static_cast<int>(e >> 5);
    }
    for (int l = fastBits_ + 1; l <= kMaxCodeLen; ++l) {
      Cardinal c = bits >> (kMaxCodeLen - l);
      // Unsigned subtraction: a prefix below first_[l] wraps to a huge value and fails the test,
      // so one compare checks both bounds.
      if (c - first_[l] < count_[l]) {
        in.Skip(l);
        return sorted_[offset_[l] + (c - first_[l])];
      }
    }
    RaiseBadTable();  // unreachable for a complete code
  }

 private:
  static constexpr Cardinal kSlow = 0xFFFFFFFFu;
  bool single_ = false;
  int symbol_ = 0;
  int fastBits_ = 8;
  Word count_[kMaxCodeLen + 1]{};
  Cardinal first_[kMaxCodeLen + 1]{};
  Word offset_[kMaxCodeLen + 1]{};
  std::vector<Word> sorted_;
  std::vector<Cardinal> fast_;
};

// Code lengths (at most `maxLen`) for the frequencies; returns the number of
// symbols in use. With fewer than two in use no lengths are set.
int MakeCodeLengths(const Word* freq, int n, int maxLen, Byte* lengths, int& single) {
  std::fill(lengths, lengths + n, Byte{0});
  std::vector<int> used;
  for (int i = 0; i < n; ++i)
    if (freq[i] != 0) used.push_back(i);
  single = used.empty() ? 0 : used[0];
  // With fewer than two symbols in use no lengths are set; callers then write the single-symbol
  // form instead of a table.
  if (used.size() < 2) return static_cast<int>(used.size());

  // Plain Huffman tree over the used symbols.
  const int m = static_cast<int>(used.size());
  // m leaves plus at most m-1 merged nodes fit in 2m slots.
  std::vector<Cardinal> weight(2 * m);
  std::vector<int> parent(2 * m, -1);
  using Item = std::pair<Cardinal, int>;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> heap;
  for (int i = 0; i < m; ++i) {
    weight[i] = freq[used[i]];
    heap.push({weight[i], i});
  }
  int next = m;
  while (heap.size() > 1) {
    auto a = heap.top();
    heap.pop();
    auto b = heap.top();
    heap.pop();
    weight[next] = a.first + b.first;
    parent[a.second] = next;
    parent[b.second] = next;
    heap.push({weight[next], next});
    ++next;
  }
  std::vector<int> depth(2 * m, 0);
  // Nodes are created after their children, so walking the indices downward sets each parent's
  // depth before its children's; the root, the last node, stays at depth 0.
  for (int i = next - 2; i >= 0; --i) depth[i] = depth[parent[i]] + 1;

  // Length counts, with everything deeper than maxLen folded in and the code
  // space then repaired by lengthening shorter codes.
  std::vector<int> count(maxLen + 1, 0);
  for (int i = 0; i < m; ++i) ++count[std::min(depth[i], maxLen)];
  Cardinal cum = 0;
  for (int l = 1; l <= maxLen; ++l) cum += static_cast<Cardinal>(count[l]) << (maxLen - l);
  // Each pass removes one code of length maxLen and splits a shorter leaf into two one level
  // deeper. The symbol count stays the same and the sum of 2^(maxLen-l) drops by one, until the
  // set fits.
  while (cum > (1u << maxLen)) {
    --count[maxLen];
    for (int l = maxLen - 1; l > 0; --l) {
      if (count[l] != 0) {
        --count[l];
        count[l + 1] += 2;
        break;
      }
    }
    --cum;
  }
  // Shortest codes to the most frequent symbols.
  std::vector<int> order(used);
  // The stable sort keeps index order among equal frequencies, so the same frequencies always give
  // the same lengths.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return freq[a] > freq[b]; });
  std::size_t k = 0;
  for (int l = 1; l <= maxLen; ++l)
    for (int c = 0; c < count[l]; ++c) lengths[order[k++]] = static_cast<Byte>(l);
  return m;
}

// Gives out codes in the same canonical order as THuffDecoder::Build, so the encoder's codes are
// the ones the decoder's tables expect.
void MakeCodes(const Byte* lengths, int n, Word* codes) {
  int count[kMaxCodeLen + 2] = {};
  for (int i = 0; i < n; ++i) ++count[lengths[i]];
  count[0] = 0;
  Cardinal next[kMaxCodeLen + 2] = {};
  Cardinal code = 0;
  for (int l = 1; l <= kMaxCodeLen; ++l) {
    code = (code + static_cast<Cardinal>(count[l - 1])) << 1;
    next[l] = code;
  }
  for (int i = 0; i < n; ++i)
    codes[i] = lengths[i] ? static_cast<Word>(next[lengths[i]]++) : 0;
}

// ---- -lh5- ----------------------------------------------------------------------------------

constexpr int kLh5Dic = 8192;
constexpr int kLh5MaxMatch = 256;
constexpr int kMinMatch = 3;
constexpr int kNC = 510;  // 256 literals + lengths 3..256
// Positions are coded by the bit count of distance-1; with an 8192-byte window that count runs
// from 0 to 13, which gives 14 values.
constexpr int kNP = 14;
// Code-length symbols: 0 to 2 stand for runs of zeros, and 3 to 18 for lengths 1 to 16.
constexpr int kNT = 19;
// Field widths for each table's symbol count: 5 bits hold up to kNT, 9 up to kNC, and 4 up to kNP.
constexpr int kTBit = 5;
constexpr int kCBit = 9;
constexpr int kPBit = 4;

class TLh5Decoder {
 public:
  TLh5Decoder(TLhaCoderRun& io) : io_(io), in_(io) {}

  void Run(Integer originalSize) {
    // The window starts filled with 0x20, so a match reaching before the first decoded byte copies
    // that value.
    std::vector<Byte> ring(kLh5Dic, 0x20);
    Byte* const w = ring.data();
    constexpr Cardinal kMask = kLh5Dic - 1;
    Cardinal r = 0;
    Integer left = originalSize;
    Cardinal blockLeft = 0;
    while (left > 0) {
      if (blockLeft == 0) {
        // Each block starts with a 16-bit symbol count, followed by the code-length tree, the
        // literal/length lengths and the position lengths.
        blockLeft = in_.Get(16);
        // An empty block would be read again and again without progress.
        if (blockLeft == 0) RaiseBadTable();
        ReadPtLen(kNT, kTBit, 3);
        ReadCLen();
        ReadPtLen(kNP, kPBit, -1);
        // ReadPtLen always builds into ptTree_, which ReadCLen needed; the position tree is copied
        // out before the next block overwrites it.
        posTree_ = ptTree_;
      }
      --blockLeft;
      int c = cTree_.Decode(in_);
      if (c < 256) {
        w[r++] = static_cast<Byte>(c);
        --left;
        if (r == kLh5Dic) {
          io_.PutBytes(w, static_cast<Integer>(r));
          r = 0;
        }
      } else {
        // Symbol c stands for match length c-253 (256 gives 3), cut to the bytes still due.
        int len = std::min<Integer>(c - 253, left);
        int p = posTree_.Decode(in_);
        // p is the bit count of distance-1: the top bit is implied and the p-1 bits below it are
        // read. For example, p = 4 with extra bits 5 gives 8+5 = 13, and src points 14 bytes back.
        Cardinal dist = p == 0 ? 0 : (1u << (p - 1)) + in_.Get(p - 1);
        Cardinal src = (r - dist - 1) & kMask;
        left -= len;
        while (len-- > 0) {
          w[r++] = w[src];
          src = (src + 1) & kMask;
          if (r == kLh5Dic) {
            io_.PutBytes(w, static_cast<Integer>(r));
            r = 0;
          }
        }
      }
    }
    // Writes the last, partial window.
    io_.PutBytes(w, static_cast<Integer>(r));
  }

 private:
  // Lengths of the code-length tree (special = 3) or of the position tree.
  void ReadPtLen(int nn, int nbit, int special) {
    // Lengths 0 to 6 take 3 bits; 7 escapes into a run of one bits, one per extra length. After
    // index `special` (3 for the code-length tree, never for positions), a 2-bit count of zero
    // lengths follows. A count n of 0 means a single-symbol code, whose symbol comes next.
    Byte len[kNT] = {};
    int n = static_cast<int>(in_.Get(nbit));
    if (n == 0) {
      int c = static_cast<int>(in_.Get(nbit));
      if (c >= nn) RaiseBadTable();
      ptTree_.BuildSingle(c);
      return;
    }
    if (n > nn) RaiseBadTable();
    int i = 0;
    while (i < n) {
      int c = static_cast<int>(in_.Get(3));
      // For example, the bits 111 followed by 1, 1, 0 give length 9.
      if (c == 7) {
        while (in_.Get(1) == 1) {
          if (++c > kMaxCodeLen) RaiseBadTable();
        }
      }
      len[i++] = static_cast<Byte>(c);
      if (i == special) {
        int zeros = static_cast<int>(in_.Get(2));
        if (i + zeros > nn) RaiseBadTable();
        while (zeros-- > 0) len[i++] = 0;
      }
    }
    ptTree_.Build(len, nn, 8);
  }

  void ReadCLen() {
    Byte len[kNC] = {};
    int n = static_cast<int>(in_.Get(kCBit));
    if (n == 0) {
      int c = static_cast<int>(in_.Get(kCBit));
      if (c >= kNC) RaiseBadTable();
      cTree_.BuildSingle(c);
      return;
    }
    if (n > kNC) RaiseBadTable();
    int i = 0;
    while (i < n) {
      int c = ptTree_.Decode(in_);
      if (c <= 2) {
        // Symbol 0 is one zero length, symbol 1 is 4 bits plus 3 (3 to 18 zeros), symbol 2 is 9
        // bits plus 20 zeros; any other symbol c is a length of c-2.
        int zeros = c == 0 ? 1 : c == 1 ? static_cast<int>(in_.Get(4)) + 3 : static_cast<int>(in_.Get(kCBit)) + 20;
        if (i + zeros > kNC) RaiseBadTable();
        while (zeros-- > 0) len[i++] = 0;
      } else {
        len[i++] = static_cast<Byte>(c - 2);
      }
    }
    // A 12-bit fast table for the 510-symbol literal/length code.
    cTree_.Build(len, kNC, 12);
  }

  TLhaCoderRun& io_;
  TBitReader in_;
  THuffDecoder ptTree_;
  THuffDecoder cTree_;
  THuffDecoder posTree_;
};

// LZ77 with hash chains over a sliding buffer; matches and literals go to a
// block of symbols that is Huffman-coded when its code budget is spent.
// Reads input into `text` until it holds `size` bytes; true when the input
// ended first.
bool TopUp(TLhaCoderRun& io, std::vector<Byte>& text, int& end, int size) {
  // Stops when the buffer is full or the input ends; the byte returned at the end is dropped.
  while (end < size) {
    Byte b = io.GetByte();
    if (io.EndOfInput()) return true;
    text[static_cast<std::size_t>(end++)] = b;
  }
  return false;
}

class TLh5Encoder {
 public:
  explicit TLh5Encoder(TLhaCoderRun& io)
      : io_(io), out_(io), text_(kBufSize), head_(kHashSize, -1), prev_(kLh5Dic, -1) {}

  void Run() {
    Fill();
    // Empty input writes nothing, not even an empty block.
    if (bufEnd_ == 0) return;  // nothing to code: no block at all
    int prevLen = 0;
    int prevDist = 0;
    bool pending = false;
    while (bufEnd_ - pos_ > 0) {
      // Refills while the look-ahead is shorter than a longest match plus a minimum match.
      if (bufEnd_ - pos_ < kLh5MaxMatch + kMinMatch) Fill();
      int lookahead = bufEnd_ - pos_;
      if (lookahead <= 0) break;
      int curDist = 0;
      int curLen = FindMatch(pos_, std::min(lookahead, kLh5MaxMatch), prevLen, curDist);
      Insert(pos_);
      // One-step lazy matching: the previous position's match is coded only when the current one
      // is not longer. Otherwise the previous byte goes out as a literal and the current match
      // waits one step.
      if (pending && prevLen >= kMinMatch && curLen <= prevLen) {
        AddMatch(prevLen, prevDist);
        // The match began at pos_ - 1; enter the rest of it without coding.
        int end = pos_ - 1 + prevLen;
        // Positions inside the coded match still enter the hash chains, so later matches can point
        // into it.
        for (++pos_; pos_ < end; ++pos_) Insert(pos_);
        pending = false;
        prevLen = 0;
      } else {
        if (pending) AddLiteral(text_[pos_ - 1]);
        pending = true;
        prevLen = curLen;
        prevDist = curDist;
        ++pos_;
      }
    }
    if (pending) AddLiteral(text_[pos_ - 1]);
    SendBlock();
    out_.Flush();
  }

 private:
  // Two windows plus look-ahead, so Slide can drop one whole window and still keep a full window
  // behind pos_ for distances.
  static constexpr int kBufSize = 2 * kLh5Dic + kLh5MaxMatch + kMinMatch;
  static constexpr int kHashBits = 15;
  static constexpr int kHashSize = 1 << kHashBits;
  static constexpr int kMaxChain = 512;
  static constexpr int kMaxSymbols = 16384 + 8;

  static int Hash(const Byte* p) {
    return ((p[0] << 10) ^ (p[1] << 5) ^ p[2]) & (kHashSize - 1);
  }

  void Fill() {
    if (eof_) return;
    // Slides only once the buffer is full and pos_ has passed the first window.
    if (bufEnd_ == kBufSize && pos_ >= kLh5Dic) Slide();
    eof_ = TopUp(io_, text_, bufEnd_, kBufSize);
  }

  void Slide() {
    std::memmove(text_.data(), text_.data() + kLh5Dic, static_cast<std::size_t>(bufEnd_ - kLh5Dic));
    bufEnd_ -= kLh5Dic;
    pos_ -= kLh5Dic;
    // Positions shift down by one window; any that would fall below zero are dropped to -1, ending
    // their chains.
    for (auto& h : head_) h = h >= kLh5Dic ? h - kLh5Dic : -1;
    for (auto& p : prev_) p = p >= kLh5Dic ? p - kLh5Dic : -1;
  }

  void Insert(int p) {
    if (p + kMinMatch > bufEnd_) return;
    int h = Hash(&text_[p]);
    // prev_ is indexed by position modulo the window; each entry links to the previous position
    // with the same hash.
    prev_[p & (kLh5Dic - 1)] = head_[h];
    head_[h] = p;
  }

  // Longest match (at least kMinMatch, else 0) for position p; the nearest
  // wins among equal lengths.
  int FindMatch(int p, int maxLen, int prevLen, int& dist) {
    if (maxLen < kMinMatch) return 0;
    int best = kMinMatch - 1;
    // When the previous match is already 32 or longer, a quarter of the chain is searched.
    int chain = prevLen >= 32 ? kMaxChain / 4 : kMaxChain;
    int cand = head_[Hash(&text_[p])];
    const Byte* cur = &text_[p];
    while (cand >= 0 && p - cand <= kLh5Dic && chain-- > 0) {
      const Byte* c = &text_[cand];
      // The byte at offset `best` is checked first: a candidate that differs there cannot beat the
      // current best.
      if (c[best] == cur[best] && c[0] == cur[0] && c[1] == cur[1]) {
        int len = 2;
        while (len < maxLen && c[len] == cur[len]) ++len;
        if (len > best) {
          best = len;
          dist = p - cand;
          if (len >= maxLen) break;
        }
      }
      int nxt = prev_[cand & (kLh5Dic - 1)];
      // A link that is not older than the candidate is stale, left from a slot reused after the
      // window wrapped, so the walk ends.
      if (nxt >= cand) break;
      cand = nxt;
    }
    return best >= kMinMatch ? best : 0;
  }

  void Spend(int bytes) {
    // budget_ counts one byte per group of eight symbols, plus 1 per literal and 3 per match. At a
    // group start, once it has passed 16359, the pending block is sent.
    if (symbols_ % 8 == 0) {
      if (budget_ > 16359) SendBlock();
      budget_ += 1;  // flag byte
    }
    budget_ += bytes;
  }

  void AddLiteral(Byte b) {
    Spend(1);
    sym_[symbols_] = b;
    dist_[symbols_] = 0;
    ++symbols_;
    ++cFreq_[b];
  }

  void AddMatch(int len, int distance) {
    Spend(3);
    Cardinal d = static_cast<Cardinal>(distance - 1);
    // Length 3 becomes symbol 256 and 256 becomes 509; the distance is kept minus one.
    sym_[symbols_] = static_cast<Word>(len + 253);
    dist_[symbols_] = static_cast<Word>(d);
    ++symbols_;
    ++cFreq_[len + 253];
    // Positions are counted by the bit count of distance-1, the symbol the position tree codes.
    ++pFreq_[BitCount(d)];
  }

  static int BitCount(Cardinal v) {
    int c = 0;
    while (v) {
      v >>= 1;
      ++c;
    }
    return c;
  }

  void WritePtLen(const Byte* len, int nn, int nbit, int special) {
    int n = nn;
    while (n > 0 && len[n - 1] == 0) --n;
    out_.Put(nbit, static_cast<Cardinal>(n));
    int i = 0;
    while (i < n) {
      int k = len[i++];
      if (k <= 6) {
        out_.Put(3, static_cast<Cardinal>(k));
      } else {
        // Length k of 7 or more is k-3 bits of ones ending in a zero. For example, k = 9 sends
        // 111110, which ReadPtLen reads as 7 plus two more ones.
        out_.Put(k - 3, (1u << (k - 3)) - 2);
      }
      if (i == special) {
        while (i < 6 && len[i] == 0) ++i;
        // After index 3, zero lengths at indexes 3 to 5 are skipped and their count goes out in 2
        // bits.
        out_.Put(2, static_cast<Cardinal>((i - 3) & 3));
      }
    }
  }

  // Walks the literal/length lengths as they will be written: `emit` gets each
  // code-length symbol and its extra bits.
  template <class F>
  void WalkCLen(F emit) {
    // Both passes go through this walk, one to count code-length symbol frequencies and one to
    // write them, so they see the same symbols. Runs of 1 to 2 zeros are symbol 0 each; 3 to 18
    // are symbol 1 with 4 bits; 19 is one symbol 0 then an 18-run; 20 or more are symbol 2 with 9
    // bits.
    int n = kNC;
    while (n > 0 && cLen_[n - 1] == 0) --n;
    int i = 0;
    while (i < n) {
      int k = cLen_[i++];
      if (k == 0) {
        int count = 1;
        while (i < n && cLen_[i] == 0) {
          ++i;
          ++count;
        }
        if (count <= 2) {
          for (int z = 0; z < count; ++z) emit(0, 0, 0);
        } else if (count <= 18) {
          emit(1, 4, count - 3);
        } else if (count == 19) {
          emit(0, 0, 0);
          emit(1, 4, 15);
        } else {
          emit(2, kCBit, count - 20);
        }
      } else {
        emit(k + 2, 0, 0);
      }
    }
  }

  void SendBlock() {
    if (symbols_ == 0) return;
    int cSingle = 0;
    int cUsed = MakeCodeLengths(cFreq_, kNC, kMaxCodeLen, cLen_, cSingle);
    MakeCodes(cLen_, kNC, cCode_);
    // The symbol count the decoder reads as blockLeft.
    out_.Put(16, static_cast<Cardinal>(symbols_));
    // With one literal/length symbol, the code-length tree goes out as count 0 and symbol 0, and
    // the literal tree as count 0 and the symbol. This is the form ReadPtLen and ReadCLen turn
    // into BuildSingle.
    if (cUsed < 2) {
      out_.Put(kTBit, 0);
      out_.Put(kTBit, 0);
      out_.Put(kCBit, 0);
      out_.Put(kCBit, static_cast<Cardinal>(cSingle));
    } else {
      Word tFreq[kNT] = {};
      WalkCLen([&](int sym, int, int) { ++tFreq[sym]; });
      Byte tLen[kNT];
      Word tCode[kNT];
      int tSingle = 0;
      int tUsed = MakeCodeLengths(tFreq, kNT, kMaxCodeLen, tLen, tSingle);
      MakeCodes(tLen, kNT, tCode);
      if (tUsed < 2) {
        out_.Put(kTBit, 0);
        out_.Put(kTBit, static_cast<Cardinal>(tSingle));
      } else {
        WritePtLen(tLen, kNT, kTBit, 3);
      }
      int n = kNC;
      while (n > 0 && cLen_[n - 1] == 0) --n;
      out_.Put(kCBit, static_cast<Cardinal>(n));
      WalkCLen([&](int sym, int extraBits, int extra) {
        out_.Put(tLen[sym], tCode[sym]);
        out_.Put(extraBits, static_cast<Cardinal>(extra));
      });
    }
    int pSingle = 0;
    int pUsed = MakeCodeLengths(pFreq_, kNP, kMaxCodeLen, pLen_, pSingle);
    MakeCodes(pLen_, kNP, pCode_);
    if (pUsed < 2) {
      out_.Put(kPBit, 0);
      out_.Put(kPBit, static_cast<Cardinal>(pSingle));
    } else {
      WritePtLen(pLen_, kNP, kPBit, -1);
    }
    for (int i = 0; i < symbols_; ++i) {
      int c = sym_[i];
      out_.Put(cLen_[c], cCode_[c]);
      if (c >= 256) {
        Cardinal d = dist_[i];
        int bits = BitCount(d);
        out_.Put(pLen_[bits], pCode_[bits]);
        // Only the bits below the top one are sent; for d = 1 the bit count alone says it all.
        if (bits > 1) out_.Put(bits - 1, d & ((1u << (bits - 1)) - 1));
      }
    }
    // Symbols, budget and frequencies start fresh, so the next block gets its own tables.
    symbols_ = 0;
    budget_ = 0;
    std::fill(std::begin(cFreq_), std::end(cFreq_), Word{0});
    std::fill(std::begin(pFreq_), std::end(pFreq_), Word{0});
  }

  TLhaCoderRun& io_;
  TBitWriter out_;
  std::vector<Byte> text_;
  std::vector<int> head_;
  std::vector<int> prev_;
  int pos_ = 0;
  int bufEnd_ = 0;
  bool eof_ = false;

  Word sym_[kMaxSymbols];
  Word dist_[kMaxSymbols];
  int symbols_ = 0;
  int budget_ = 0;
  Word cFreq_[kNC] = {};
  Word pFreq_[kNP] = {};
  Byte cLen_[kNC] = {};
  Word cCode_[kNC] = {};
  Byte pLen_[kNP] = {};
  Word pCode_[kNP] = {};
};

// ---- -lh1- ----------------------------------------------------------------------------------

constexpr int kLh1Dic = 4096;
constexpr int kLh1MaxMatch = 60;
constexpr int kLh1Start = kLh1Dic - kLh1MaxMatch;  // 4036
// 256 literals plus the lengths 3 to 60, which gives 314 symbols.
constexpr int kNChar = 256 - kMinMatch + kLh1MaxMatch + 1;  // 314
constexpr int kTreeSize = 2 * kNChar - 1;                   // 627
constexpr int kRoot = kTreeSize - 1;                        // 626
constexpr Word kMaxFreq = 0x8000;

// The fixed code for the upper 6 bits of an -lh1- position: lengths by index,
// codes assigned canonically in index order.
struct TLh1PositionCode {
  // The upper 6 bits of a position are coded with fixed lengths: 1 code of 3 bits, 3 of 4, 8 of 5,
  // 12 of 6, 24 of 7 and 16 of 8, which gives 64 codes that fill the code space exactly.
  Byte len[64];
  Byte code[64];      // left-aligned in 8 bits
  Byte decIndex[256];  // by the next 8 bits
  TLh1PositionCode() {
    static const int kCounts[9] = {0, 0, 0, 1, 3, 8, 12, 24, 16};
    int idx = 0;
    Cardinal c = 0;
    for (int l = 3; l <= 8; ++l) {
      for (int k = 0; k < kCounts[l]; ++k, ++idx) {
        len[idx] = static_cast<Byte>(l);
        code[idx] = static_cast<Byte>(c << (8 - l));
        // Each code, padded to 8 bits, fills 2^(8-l) entries of decIndex, so any 8-bit prefix maps
        // to its index.
        for (Cardinal v = 0; v < (1u << (8 - l)); ++v) decIndex[(c << (8 - l)) | v] = static_cast<Byte>(idx);
        ++c;
      }
      c <<= 1;
    }
  }
};
const TLh1PositionCode kLh1Pos;

// The adaptive Huffman tree of the LZHUF method, shared by both directions so
// that they stay in step.
class TAdaptiveTree {
 public:
  // Leaves are stored as son_ values of symbol + kTreeSize; the first nodes pair the symbols two
  // by two.
  TAdaptiveTree() {
    for (int i = 0; i < kNChar; ++i) {
      freq_[i] = 1;
      son_[i] = i + kTreeSize;
      prnt_[i + kTreeSize] = i;
    }
    int i = 0;
    for (int j = kNChar; j <= kRoot; ++j, i += 2) {
      freq_[j] = static_cast<Word>(freq_[i] + freq_[i + 1]);
      son_[j] = i;
      prnt_[i] = prnt_[i + 1] = j;
    }
    // A frequency above any real count, at the slot past the root, stops Update's scan.
    freq_[kTreeSize] = 0xFFFF;
    prnt_[kRoot] = 0;
  }

  int Decode(TBitReader& in) {
    int c = son_[kRoot];
    while (c < kTreeSize) c = son_[c + static_cast<int>(in.Get(1))];
    c -= kTreeSize;
    Update(c);
    return c;
  }

  void Encode(TBitWriter& out, int c) {
    // Path bits from leaf to root, sent root first.
    Byte bits[kTreeSize];
    int n = 0;
    // Children sit in even/odd pairs, so a node's position parity is the bit that leads to it; the
    // bits are gathered from leaf to root and sent in reverse.
    for (int k = prnt_[c + kTreeSize]; k != kRoot; k = prnt_[k]) bits[n++] = static_cast<Byte>(k & 1);
    while (n > 0) out.Put(1, bits[--n]);
    Update(c);
  }

 private:
  // When the root's count reaches kMaxFreq, the leaves are gathered with their counts halved
  // (rounded up) and the inner nodes are rebuilt in sorted order. Both directions do this at the
  // same symbol, so their trees stay identical.
  void Reconstruct() {
    int j = 0;
    for (int i = 0; i < kTreeSize; ++i) {
      if (son_[i] >= kTreeSize) {
        freq_[j] = static_cast<Word>((freq_[i] + 1) / 2);
        son_[j] = son_[i];
        ++j;
      }
    }
    for (int i = 0, k = kNChar; k < kTreeSize; i += 2, ++k) {
      Word f = static_cast<Word>(freq_[i] + freq_[i + 1]);
      int l = k - 1;
      while (f < freq_[l]) --l;
      ++l;
      std::memmove(&freq_[l + 1], &freq_[l], static_cast<std::size_t>(k - l) * sizeof(freq_[0]));
      freq_[l] = f;
      std::memmove(&son_[l + 1], &son_[l], static_cast<std::size_t>(k - l) * sizeof(son_[0]));
      son_[l] = i;
    }
    for (int i = 0; i < kTreeSize; ++i) {
      int k = son_[i];
      if (k >= kTreeSize) {
        prnt_[k] = i;
      } else {
        prnt_[k] = prnt_[k + 1] = i;
      }
    }
  }

  void Update(int c) {
    if (freq_[kRoot] == kMaxFreq) Reconstruct();
    c = prnt_[c + kTreeSize];
    do {
      Word k = ++freq_[c];
      int l = c + 1;
      // Keeps freq_ ascending. When the increment breaks the order, the node swaps places with the
      // last node whose count is still lower than the new one, and the children's parent links are
      // swapped with it.
      if (k > freq_[l]) {
        while (k > freq_[++l]) {
        }
        --l;
        freq_[c] = freq_[l];
        freq_[l] = k;
        int i = son_[c];
        prnt_[i] = l;
        if (i < kTreeSize) prnt_[i + 1] = l;
        int j = son_[l];
        son_[l] = i;
        prnt_[j] = c;
        if (j < kTreeSize) prnt_[j + 1] = c;
        son_[c] = j;
        c = l;
      }
      c = prnt_[c];
    } while (c != 0);
  }

  Word freq_[kTreeSize + 1];
  int prnt_[kTreeSize + kNChar];
  int son_[kTreeSize];
};

void RunLh1Decoder(TLhaCoderRun& io, Integer originalSize) {
  TBitReader in(io);
  auto tree = std::make_unique<TAdaptiveTree>();
  std::vector<Byte> ring(kLh1Dic, 0x20);
  Byte* const w = ring.data();
  constexpr Cardinal kMask = kLh1Dic - 1;
  // Output starts mid-window at kLh1Start; `flushed` marks the first byte not yet written, so the
  // spaces before it never reach the output.
  Cardinal r = kLh1Start;
  Cardinal flushed = r;  // output starts at the first coded position
  Integer left = originalSize;
  auto wrap = [&] {
    io.PutBytes(w + flushed, static_cast<Integer>(r - flushed));
    r = 0;
    flushed = 0;
  };
  while (left > 0) {
    int c = tree->Decode(in);
    if (c < 256) {
      w[r++] = static_cast<Byte>(c);
      --left;
      if (r == kLh1Dic) wrap();
    } else {
      // The 8 bits read pick the index; len-2 more bits follow, so the code plus 6 low position
      // bits are read in all. For a 3-bit code, the 9 bits read end with the 6 low bits.
      Cardinal i = in.Get(8);
      int idx = kLh1Pos.decIndex[i];
      int extra = kLh1Pos.len[idx] - 2;
      i = (i << extra) | in.Get(extra);
      Cardinal pos = (static_cast<Cardinal>(idx) << 6) | (i & 0x3F);
      Cardinal src = (r - pos - 1) & kMask;
      // Symbol c stands for match length c-253, cut to the bytes still due.
      int len = std::min<Integer>(c - 253, left);
      left -= len;
      while (len-- > 0) {
        w[r++] = w[src];
        src = (src + 1) & kMask;
        if (r == kLh1Dic) wrap();
      }
    }
  }
  io.PutBytes(w + flushed, static_cast<Integer>(r - flushed));
}

// Greedy LZ77 over a 4 KB window with hash chains, coded with the adaptive tree.
class TLh1Encoder {
 public:
  explicit TLh1Encoder(TLhaCoderRun& io)
      : io_(io), out_(io), text_(kBufSize), head_(kHashSize, -1), prev_(kLh1Dic, -1) {}

  // Greedy: the longest match at each position is taken at once, with no lazy step.
  void Run() {
    Fill();
    if (bufEnd_ == 0) return;
    auto tree = std::make_unique<TAdaptiveTree>();
    while (bufEnd_ - pos_ > 0) {
      if (bufEnd_ - pos_ < kLh1MaxMatch + kMinMatch) Fill();
      int lookahead = bufEnd_ - pos_;
      int dist = 0;
      int len = FindMatch(pos_, std::min(lookahead, kLh1MaxMatch), dist);
      if (len >= kMinMatch) {
        tree->Encode(out_, len + 253);
        Cardinal p = static_cast<Cardinal>(dist - 1);
        int idx = static_cast<int>(p >> 6);
        // The fixed code is stored left-aligned in 8 bits and is shifted down to its length for
        // Put.
        out_.Put(kLh1Pos.len[idx], static_cast<Cardinal>(kLh1Pos.code[idx] >> (8 - kLh1Pos.len[idx])));
        out_.Put(6, p & 0x3F);
        for (int k = 0; k < len; ++k) Insert(pos_++);
      } else {
        tree->Encode(out_, text_[pos_]);
        Insert(pos_++);
      }
    }
    out_.Flush();
  }

 private:
  // Distances stop short of the whole window, as with a window shared with
  // its look-ahead.
  static constexpr int kMaxDist = kLh1Dic - kLh1MaxMatch;
  // Two windows plus look-ahead, as in the -lh5- encoder.
  static constexpr int kBufSize = 2 * kLh1Dic + kLh1MaxMatch + kMinMatch;
  static constexpr int kHashSize = 1 << 13;
  static constexpr int kMaxChain = 256;

  static int Hash(const Byte* p) { return ((p[0] << 8) ^ (p[1] << 4) ^ p[2]) & (kHashSize - 1); }

  void Fill() {
    if (eof_) return;
    if (bufEnd_ == kBufSize && pos_ >= kLh1Dic) {
      std::memmove(text_.data(), text_.data() + kLh1Dic, static_cast<std::size_t>(bufEnd_ - kLh1Dic));
      bufEnd_ -= kLh1Dic;
      pos_ -= kLh1Dic;
      for (auto& h : head_) h = h >= kLh1Dic ? h - kLh1Dic : -1;
      for (auto& p : prev_) p = p >= kLh1Dic ? p - kLh1Dic : -1;
    }
    eof_ = TopUp(io_, text_, bufEnd_, kBufSize);
  }

  void Insert(int p) {
    if (p + kMinMatch > bufEnd_) return;
    int h = Hash(&text_[p]);
    prev_[p & (kLh1Dic - 1)] = head_[h];
    head_[h] = p;
  }

  int FindMatch(int p, int maxLen, int& dist) {
    if (maxLen < kMinMatch) return 0;
    int best = kMinMatch - 1;
    int chain = kMaxChain;
    const Byte* cur = &text_[p];
    for (int cand = head_[Hash(cur)]; cand >= 0 && p - cand <= kMaxDist && chain-- > 0;) {
      const Byte* c = &text_[cand];
      if (c[best] == cur[best] && c[0] == cur[0]) {
        // Only the first byte has been compared, so the count starts at 1.
        int len = 1;
        while (len < maxLen && c[len] == cur[len]) ++len;
        if (len > best) {
          best = len;
          dist = p - cand;
          if (len >= maxLen) break;
        }
      }
      int nxt = prev_[cand & (kLh1Dic - 1)];
      if (nxt >= cand) break;
      cand = nxt;
    }
    return best >= kMinMatch ? best : 0;
  }

  TLhaCoderRun& io_;
  TBitWriter out_;
  std::vector<Byte> text_;
  std::vector<int> head_;
  std::vector<int> prev_;
  int pos_ = 0;
  int bufEnd_ = 0;
  bool eof_ = false;
};

// ---- -lh0- and -rle- --------------------------------------------------------------------------

void RunCopy(TLhaCoderRun& io) {
  // Passes each input chunk through unchanged; the input limit bounds the copy.
  const Byte* begin;
  const Byte* end;
  while (io.TakeChunk(begin, end)) io.PutBytes(begin, static_cast<Integer>(end - begin));
}

// 0x94 followed by 0 is a literal 0x94; followed by n > 0 it repeats the previous byte n-1 more
// times, so 'A', 0x94, 4 gives AAAA. After either form the previous byte becomes 0x94.
void RunRleDecoder(TLhaCoderRun& io, Integer originalSize) {
  constexpr Byte kMarker = 0x94;
  Byte previous = 0;
  Integer left = originalSize;
  while (left > 0) {
    Byte b = io.GetByte();
    // Input ending early just stops the loop; the length check in Execute covers stored data only.
    if (io.EndOfInput()) break;
    if (b != kMarker) {
      io.PutByte(b);
      --left;
      previous = b;
      continue;
    }
    Byte n = io.GetByte();
    if (io.EndOfInput()) break;
    if (n == 0) {
      io.PutByte(kMarker);
      --left;
    } else {
      for (int k = 1; k < n && left > 0; ++k, --left) io.PutByte(previous);
    }
    previous = kMarker;
  }
}

}  // namespace

// Every state field is set afresh for each entry. TRelease frees both buffers and clears the
// stream pointers whether the coder returns or raises.
Integer TLhaCoderRun::Execute(TCompLHAThreadSafety& state, std::string_view password, TStream& dest,
                             TStream& source, bool encrypted, bool expanding, Word& outCrc,
                             Integer method, Integer originalSize, Integer inputLimit,
                             bool olderFormat) {
  // Buffers live for this entry only and go on every exit.
  struct TRelease {
    TCompLHAThreadSafety& s;
    ~TRelease() {
      s.inBuf_.reset();
      s.outBuf_.reset();
      s.source_ = nullptr;
      s.dest_ = nullptr;
    }
  } release{state};
  state.source_ = &source;
  state.dest_ = &dest;
  state.inBuf_ = std::make_unique<Byte[]>(LhaBufferSize);
  state.outBuf_ = std::make_unique<Byte[]>(LhaBufferSize);
  state.inPos_ = state.inEnd_ = 0;
  state.endOfInput_ = false;
  // A negative input limit counts as zero, so nothing is read.
  state.inRemaining_ = std::max<Integer>(inputLimit, 0);
  state.chunkSize_ = LhaBufferSize;
  state.outPos_ = 0;
  state.inCrc_ = state.outCrc_ = 0;
  state.outSum_ = state.outCount_ = state.progressRead_ = 0;
  const Cardinal key = LhaPasswordKey(password);
  // Output is scrambled only when packing with a non-zero key, and input descrambled only when
  // expanding an entry marked encrypted.
  state.scrambleOutput_ = !expanding && key != 0;
  state.descrambleInput_ = expanding && key != 0 && encrypted;
  state.SetKey(key);
  // When packing, the output may not grow past the input size; expanding is not limited.
  state.outLimit_ = expanding ? INT32_MAX : std::max<Integer>(inputLimit, 0);
  if (originalSize < 0) originalSize = 0;

  TLhaCoderRun io(state);
  if (expanding) {
    switch (method) {
      case colh0: RunCopy(io); break;
      case colh1: RunLh1Decoder(io, originalSize); break;
      case colh5: TLh5Decoder(io).Run(originalSize); break;
      default: RunRleDecoder(io, originalSize); break;
    }
  } else {
    switch (method) {
      case colh0: RunCopy(io); break;
      case colh1: std::make_unique<TLh1Encoder>(io)->Run(); break;
      case colh5: std::make_unique<TLh5Encoder>(io)->Run(); break;
      default:
        // No packer exists for run-length data: the caller stores the file.
        throw EUnableToCompress("Could not compress data, will store instead");
    }
  }
  // Stored data ends with its input, and the CRC of a cut-off entry can still
  // match (a crafted header; or missing zero bytes, under the older format's
  // byte sum), so the length itself is checked.
  if (expanding && method == colh0 && state.outCount_ < static_cast<Cardinal>(originalSize))
    throw ECompLHAPrematureEnd("Premature end of file");
  // Packing returns the CRC of the input as read. Expanding returns the CRC of the output, or for
  // the older format the low 16 bits of the output's byte sum.
  if (!expanding)
    outCrc = state.inCrc_;
  else if (olderFormat)
    outCrc = static_cast<Word>(state.outSum_ & 0xFFFF);
  else
    outCrc = state.outCrc_;
  // The last buffered output is written before the final 100% report.
  io.FlushOutput();
  if (state.OnShowProgress) {
    Integer pct = 100;
    state.OnShowProgress(pct);
  }
  // The number of bytes produced, scrambled or not.
  return static_cast<Integer>(state.outCount_);
}

// ---- One coder run ----------------------------------------------------------------------------

Integer LhaCodeStream(TCompLHAThreadSafety& state, std::string_view password, TStream& dest,
                      TStream& source, bool encrypted, bool expanding, Word& outCrc,
                      Integer method, Integer originalSize, Integer inputLimit, bool olderFormat) {
  // The progress handler sees 0 first; setting it to -1 cancels before anything is read, returning
  // 0 with a CRC of 0.
  outCrc = 0;
  if (state.OnShowProgress) {
    Integer pct = 0;
    state.OnShowProgress(pct);
    if (pct == -1) return 0;
  }
  // Checked here because Execute's default cases would treat any other value as -rle-.
  if (method < 0 || method > 3)
    throw ECompLHAUnrecognizedCompressionMethod("Unrecognized compression method: \"" +
                                                std::to_string(method) + "\" in header");
  // Refused only when packing; reading an entry with such a password still runs with
  // LhaZeroProductKey.
  if (!expanding && LhaPasswordIsUnusable(password))
    throw ECompLHA("This password cannot scramble an archive; choose another password");

  return TLhaCoderRun::Execute(state, password, dest, source, encrypted, expanding, outCrc, method,
                               originalSize, inputLimit, olderFormat);
}
