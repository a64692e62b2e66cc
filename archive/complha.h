// LHA archives: entry headers (levels 0 and 1, the older "SPIS" multi-file
// form), the data CRC, and the coders that pack and unpack one entry's data
// (-lh0-, -lh1-, -lh5-, and -rle- for reading).
//
// Archive bytes are little-endian and written field by field; nothing here
// writes a C++ struct as bytes. Names are Windows-1252 byte strings with "\"
// as the folder separator, as stored in the archive.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/streams.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

// ---- Exceptions ---------------------------------------------------------------

// Base of every archiver failure.
class ECompLHA : public Exception {
 public:
  using Exception::Exception;
};
class ECompLHAInvalidHeader : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class ECompLHABadChecksum : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class ECompLHAInvalidHeaderLevel : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
class ECompLHAUnrecognizedCompressionMethod : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
// "Operation cancelled": the owner's Aborted flag or a progress handler's -1.
class ECompLHAOperationAborted : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
// The packed data would be larger than the file: the caller stores it instead.
class EUnableToCompress : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};
// Packed data that cannot be decoded (bad Huffman tables, data ending early).
class ELZHBadDecodeTable : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};

// "Premature end of file": a stored entry's data ended before the original
// size its header gives.
class ECompLHAPrematureEnd : public ECompLHA {
 public:
  using ECompLHA::ECompLHA;
};

// ---- Enumerations and the in-memory header ------------------------------------

// Header level written: caLHARC level 0, caLHA level 1.
enum TCompLHAArchiveType : Byte { caLHARC = 0, caLHA = 1 };

// Method by its position in the id list "-lh0-", "-lh1-", "-lh5-", "-rle-".
enum TCompLHAMethod : Byte { colh0 = 0, colh1 = 1, colh5 = 2, coTCR = 3 };

using TLhaMethodId = std::array<char, 5>;

// The 5-byte id of a method ("-lh5-" for colh5).
TLhaMethodId LhaMethodId(TCompLHAMethod method);
// The method whose id is `id`; raises ECompLHAUnrecognizedCompressionMethod
// ("Unrecognized compression method: \"<id>\" in header") for any other id.
TCompLHAMethod LhaMethodFromId(const TLhaMethodId& id);

inline constexpr Integer LhaFixedHeaderSize = 22;
// The longest name the one-byte header size leaves room for.
inline constexpr Integer LhaMaxNameLevel0 = 233;
inline constexpr Integer LhaMaxNameLevel1 = 230;  // file name, folder excluded
// The longest level-1 folder part: what one folder extended header holds.
inline constexpr Integer LhaMaxFolderLevel1 = 0xFFFF - 3;
// Level byte bit telling that the packed data is scrambled with a password.
inline constexpr Byte LhaEncryptedFlag = 0x80;

// The 22-byte fixed part of an entry header (offsets 0 to 21).
struct TCompLHAHeader {
  Byte HeaderSize = 0;       // 0: header bytes after the first two
  Byte Checksum = 0;         // 1
  TLhaMethodId Method{{'-', 'l', 'h', '0', '-'}};  // 2
  Integer PackedSize = 0;    // 7
  Integer OriginalSize = 0;  // 11
  Word Time = 0;             // 15: MS-DOS time
  Word Date = 0;             // 17: MS-DOS date
  Byte Attribute = 0;        // 19
  Byte Level = 0;            // 20: bits 0-6 level, bit 7 LhaEncryptedFlag
  Byte NameLength = 0;       // 21

  Byte HeaderLevel() const { return Level & 0x7F; }
  bool Encrypted() const { return (Level & LhaEncryptedFlag) != 0; }
  // MS-DOS date and time as one value, date in the high word.
  Integer DosDateTime() const {
    return static_cast<Integer>((static_cast<Cardinal>(Date) << 16) | Time);
  }
  void SetDosDateTime(Integer value) {
    Time = static_cast<Word>(static_cast<Cardinal>(value) & 0xFFFF);
    Date = static_cast<Word>(static_cast<Cardinal>(value) >> 16);
  }

  // Little-endian field-by-field form at the documented offsets.
  std::array<Byte, LhaFixedHeaderSize> Encode() const;
  static TCompLHAHeader Decode(const Byte* bytes);
};

// One entry as listed by a scan of an archive.
struct TCompLHAFileInfo {
  TCompLHAMethod Method = colh0;
  Integer PackedSize = 0;   // level 1: net of the extended headers
  Integer OriginalSize = 0;
  Integer DateTime = 0;     // MS-DOS, date in the high word
  Word Attribute = 0;
  Byte HeaderLevel = 0;
  Word CRC = 0;
  Integer DataPosition = 0; // stream position of the first data byte
  bool Encrypted = false;
};

// ---- CRC and checksum -----------------------------------------------------------

// CRC-16 (reflected polynomial 0xA001, no final XOR) of `count` bytes, continuing
// from `crc` (start with 0).
Word LhaCrc16(Word crc, const void* data, std::size_t count);
inline Word LhaCrc16(std::string_view data) { return LhaCrc16(0, data.data(), data.size()); }

// Sum modulo 256 of the stream bytes in [from, to), read back from `stream`.
// Leaves the stream at `to`. Raises ECompLHAInvalidHeader ("Unexpected end of
// extended header section in archive") when the range cannot be read whole.
Byte LhaHeaderChecksum(TStream& stream, Int64 from, Int64 to);

// ---- Headers ----------------------------------------------------------------------

// Reads the entry header at the stream's position. False at the end of the
// archive: the closing zero byte (whatever follows it, as archivers may pad
// with zeros or 0x1A), or a short read of the fixed part, name or CRC.
// Otherwise fills `header` (for level 1: packed size net of the extended
// headers, attribute from an attribute extended header), `name` (for level 1
// with the folder in front, "\" separated) and `crc`, and leaves the stream at
// the entry's first data byte. With `olderFormat` the entry record of the older
// format is read instead (ReadOldEntryHeader). Raises the ECompLHA classes for
// malformed headers, including negative sizes and data running past the end of
// the stream.
bool ReadLhaHeader(TStream& stream, TCompLHAHeader& header, std::string& name, Word& crc,
                   bool olderFormat = false);

// Writes a level-0 or level-1 header (level from header.Level) for `storedName`
// at the stream's position and leaves the stream after it. `header` is not
// changed; its HeaderSize, Checksum and NameLength are computed. Raises
// ECompLHAInvalidHeader when the name does not fit the header, and at level 1
// for a folder part holding byte 0xFF, which the folder extended header uses
// as its separator and would read back as "\".
void WriteLhaHeader(TStream& stream, const TCompLHAHeader& header, std::string_view storedName,
                    Word crc);

// True when the stream starts (at its position) with the older format's
// archive header; the stream is then past its 21 bytes, else unmoved.
bool ReadOldArchiveHeader(TStream& stream);
// Reads one entry record of the older format into a level-0 header in memory;
// `crc` receives the entry's byte-sum check value. False at the end.
bool ReadOldEntryHeader(TStream& stream, TCompLHAHeader& header, std::string& name, Word& crc);

// Opens an archive for reading, exclusively, positioned at the archive's first
// byte (past the program image of a self-extracting ".EXE").
std::unique_ptr<TFileStream> OpenArchiveForReading(std::string_view fileName);
// Where the archive starts in a file of `fileName` whose content is `stream`
// (the ".EXE" rule); leaves the stream at that offset.
Int64 LhaArchiveStart(TStream& stream, std::string_view fileName);

// ---- Coders -------------------------------------------------------------------------

// Progress in percent of the current entry; a handler that sets -1 cancels.
using TCompLHAShowProgressEvent = std::function<void(Integer& PercentageDone)>;

// Percentage of a part `a` of a whole `b` (100 when b = 0).
Integer LhaPercentage(Integer a, Integer b);

// The scrambling key of a password; 0 (no scrambling) for an empty password.
// A non-empty password whose byte product is 0 modulo 2^32 gets LhaZeroProductKey,
// which archives written that way rely on.
inline constexpr Cardinal LhaZeroProductKey = 184623907;
Cardinal LhaPasswordKey(std::string_view password);
// True when `password` is not empty and its byte product is 0 modulo 2^32:
// such a password is refused for writing.
bool LhaPasswordIsUnusable(std::string_view password);

inline constexpr Integer LhaBufferSize = 8192;

// Coder state: one per archive component, reused for every entry.
class TCompLHAThreadSafety {
 public:
  TCompLHAThreadSafety() = default;
  TCompLHAThreadSafety(const TCompLHAThreadSafety&) = delete;
  TCompLHAThreadSafety& operator=(const TCompLHAThreadSafety&) = delete;

  // Set by the owner before coding.
  TCompLHAShowProgressEvent OnShowProgress;
  const bool* Aborted = nullptr;  // the owner's abort request; may be null

  // XORs `b` with the next key byte (cycle 0, 1, 2, 3).
  Byte ScrambleByte(Byte b) {
    Byte r = static_cast<Byte>(b ^ keyBytes_[keyIndex_]);
    keyIndex_ = (keyIndex_ + 1) & 3;
    return r;
  }
  void SetKey(Cardinal key);

 private:
  friend class TLhaCoderRun;

  TStream* source_ = nullptr;
  TStream* dest_ = nullptr;
  std::unique_ptr<Byte[]> inBuf_;
  Integer inPos_ = 0;
  Integer inEnd_ = 0;
  bool endOfInput_ = false;
  Integer inRemaining_ = 0;
  Integer chunkSize_ = LhaBufferSize;
  std::unique_ptr<Byte[]> outBuf_;
  Integer outPos_ = 0;
  Word inCrc_ = 0;
  Word outCrc_ = 0;
  Cardinal outSum_ = 0;
  Cardinal outCount_ = 0;
  Cardinal progressRead_ = 0;
  bool scrambleOutput_ = false;
  bool descrambleInput_ = false;
  std::array<Byte, 4> keyBytes_{};
  Integer keyIndex_ = 0;
  Integer outLimit_ = 0;
};

// Free-function form of the state's scrambling step.
inline Byte LhaScrambleByte(TCompLHAThreadSafety& state, Byte b) { return state.ScrambleByte(b); }

// Codes one entry. Compressing (`expanding` false): reads `inputLimit` bytes of
// the file from `source` and writes the packed data of `method` to `dest`;
// raises EUnableToCompress when the packed data would outgrow the file (and for
// coTCR, which has no packer), and ECompLHA when a non-empty `password` has a
// byte product of 0. Expanding: reads `inputLimit` packed bytes and writes
// `originalSize` bytes. `outCrc` receives the CRC-16 of the file's bytes (the
// low 16 bits of their sum for `olderFormat` entries). Returns the bytes
// written; 0 when the progress handler cancels at the start.
Integer LhaCodeStream(TCompLHAThreadSafety& state, std::string_view password, TStream& dest,
                      TStream& source, bool encrypted, bool expanding, Word& outCrc,
                      Integer method, Integer originalSize, Integer inputLimit,
                      bool olderFormat = false);
