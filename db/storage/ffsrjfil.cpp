// The journal file (ffsrjrnl.h): its checksums, the building of its records,
// and reading, walking and parsing a journal file.
#include "db/storage/ffsrjrnl.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <tuple>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjint.h"
#include "db/storage/ffsrmode.h"
#include "db/storage/ffsrwind.h"

using namespace ffjrnl;

namespace {
// Eight tables, so the checksum takes eight bytes a step: it runs over every
// byte a commit journals.
using CRCTables = std::array<std::array<DWORD, 256>, 8>;
const CRCTables& CRCTable() {
  static const CRCTables tables = [] {
    CRCTables t{};
    for (DWORD i = 0; i < 256; ++i) {
      DWORD c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][i] = c;
    }
    for (DWORD i = 0; i < 256; ++i) {
      for (int k = 1; k < 8; ++k) t[size_t(k)][i] = (t[size_t(k - 1)][i] >> 8) ^ t[0][t[size_t(k - 1)][i] & 0xFF];
    }
    return t;
  }();
  return tables;
}
}  // namespace

namespace ffjrnl {
bool ValidBlockSize(DWORD n) { return n == 4096 || n == 8192 || n == 16384 || n == 32768 || n == 65536; }
}  // namespace ffjrnl

namespace {
// A seed no earlier use of a journal file is likely to have had.
DWORD NewSeed() {
  DWORD seed = 0;
  while (seed <= 1) seed = DWORD(ffNewDraw());
  return seed;
}
}  // namespace

DWORD ffJournalRecordCRC(const Byte* header, const Byte* image, DWORD size, DWORD seed) {
  Byte h[ffcJournalRecordHeader];
  std::memcpy(h, header, sizeof h);
  ffPutDW(h, ffcJournalCRCOffset, 0);
  DWORD crc = 0;
  if (seed != 1) {
    Byte s[4];
    ffPutDW(s, 0, seed);
    crc = ffJournalCRC(s, sizeof s);
  }
  return ffJournalCRC(image, size, ffJournalCRC(h, sizeof h, crc));
}

namespace {
#if defined(__x86_64__)
// The same checksum by carry-less multiplication: four 16-byte lanes are
// folded forward 64 bytes a step, then into one lane, which is reduced to
// 32 bits (Barrett). `crc` is the running register, not inverted.
// REQUIRES: n >= 64 and a multiple of 16.
#define FF_CARRYLESS __attribute__((target("pclmul,sse4.1")))
FF_CARRYLESS __m128i Load(const Byte* q) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(q)); }
// x times k, folded onto the lane 16 or 64 bytes further, plus that lane.
FF_CARRYLESS __m128i Fold(__m128i x, __m128i k, __m128i next) {
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)), next);
}
FF_CARRYLESS DWORD FoldCRC(const Byte* p, size_t n, DWORD crc) {
  // x^k mod P for the fold distances, bit-reflected: 4 lanes (k1, k2), one
  // lane (k3, k4), 64 to 32 bits (k5); then P and its Barrett quotient.
  alignas(16) static const UInt64 k1k2[2] = {0x0154442bd4, 0x01c6e41596};
  alignas(16) static const UInt64 k3k4[2] = {0x01751997d0, 0x00ccaa009e};
  alignas(16) static const UInt64 k5k0[2] = {0x0163cd6124, 0};
  alignas(16) static const UInt64 poly[2] = {0x01db710641, 0x01f7011641};
  __m128i x1 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(int(crc)));
  __m128i x2 = Load(p + 16), x3 = Load(p + 32), x4 = Load(p + 48);
  p += 64;
  n -= 64;
  __m128i k = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
  for (; n >= 64; p += 64, n -= 64) {
    x1 = Fold(x1, k, Load(p));
    x2 = Fold(x2, k, Load(p + 16));
    x3 = Fold(x3, k, Load(p + 32));
    x4 = Fold(x4, k, Load(p + 48));
  }
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
  x1 = Fold(x1, k, x2);
  x1 = Fold(x1, k, x3);
  x1 = Fold(x1, k, x4);
  for (; n >= 16; p += 16, n -= 16) x1 = Fold(x1, k, Load(p));
  // 128 bits to 64, then to 32.
  const __m128i low32 = _mm_setr_epi32(~0, 0, ~0, 0);
  x2 = _mm_clmulepi64_si128(x1, k, 0x10);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2);
  k = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
  x2 = _mm_srli_si128(x1, 4);
  x1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x00), x2);
  k = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k, 0x10);
  x2 = _mm_clmulepi64_si128(_mm_and_si128(x2, low32), k, 0x00);
  return DWORD(_mm_extract_epi32(_mm_xor_si128(x1, x2), 1));
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  return can;
}
#undef FF_CARRYLESS
#endif
}  // namespace

DWORD ffJournalCRC(const Byte* p, size_t n, DWORD crc) {
  const CRCTables& t = CRCTable();
  crc = ~crc;
#if defined(__x86_64__)
  // Every byte a commit journals is checksummed: the tables below take
  // several times as long per byte.
  if (n >= 64 && CanFold()) {
    const size_t whole = n & ~size_t(15);
    crc = FoldCRC(p, whole, crc);
    p += whole;
    n -= whole;
  }
#endif
  for (; n >= 8; n -= 8, p += 8) {
    const DWORD lo = crc ^ (DWORD(p[0]) | DWORD(p[1]) << 8 | DWORD(p[2]) << 16 | DWORD(p[3]) << 24);
    const DWORD hi = DWORD(p[4]) | DWORD(p[5]) << 8 | DWORD(p[6]) << 16 | DWORD(p[7]) << 24;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
          t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) crc = t[0][(crc ^ *p) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {
// The checksum of a first journal's link: its seed, then the link's
// signature, the state word before it, its number and (a link with a chain
// id) the chain id.
DWORD LinkCRC(DWORD seed, const Byte* link, size_t n = 12) {
  Byte s[4];
  ffPutDW(s, 0, seed);
  return ffJournalCRC(link, n, ffJournalCRC(s, sizeof s));
}
}  // namespace

// The top bit tells the two apart: a mark's id never has it, so that a
// chain no mark was written for is known by its id (rule 27's check of
// FFSTRAN.CFG against the journals leaves it out: rule 19f).
DWORD ffNewChainId() {
  for (;;) {
    const DWORD id = NewSeed() & ~ffcUnmarkedChainBit;
    if (id > 1) return id;
  }
}
DWORD ffNewUnmarkedChainId() { return NewSeed() | ffcUnmarkedChainBit; }

Integer TffJournalBuilder::HeaderBytes(bool follows, bool linked, bool chained) {
  if (follows) return ffcJournalFollowingHeader;
  return ffcJournalHeader + (linked ? (chained ? ffcJournalChainLinkHeader : ffcJournalLinkHeader) : 0);
}

TffJournalBuilder::TffJournalBuilder(DWORD follows, DWORD before, DWORD number, DWORD chain)
    : bytes_(size_t(HeaderBytes(follows != 0, number != 0, chain != 0)), 0), seed_(NewSeed()) {
  assert(follows == 0 || number == 0 || before == follows);
  ffPutDW(bytes_.data(), 0, follows ? ffc_SigJournalFollowing : ffc_SigJournalHeader);
  ffPutDW(bytes_.data(), 4, 0);
  if (follows) {
    ffPutDW(bytes_.data(), 8, follows);
    ffPutDW(bytes_.data(), 12, number);
  } else if (number && chain) {
    Byte* link = bytes_.data() + ffcJournalHeader;
    ffPutDW(link, 0, ffc_SigJournalChainLink);
    ffPutDW(link, 4, before);
    ffPutDW(link, 8, number);
    ffPutDW(link, 12, chain);
    ffPutDW(link, 16, LinkCRC(seed_, link, 16));
  } else if (number) {
    Byte* link = bytes_.data() + ffcJournalHeader;
    ffPutDW(link, 0, ffc_SigJournalLink);
    ffPutDW(link, 4, before);
    ffPutDW(link, 8, number);
    ffPutDW(link, 12, LinkCRC(seed_, link));
  }
}

Byte* TffJournalBuilder::Append(DWORD sig, const std::string& file, DWORD block, bool before, DWORD blockSize,
                                size_t data) {
  assert(file.size() <= 255);
  // The record before this one is not the last any more.
  if (last_ != 0) Seal(last_, false);
  const size_t at = bytes_.size();
  bytes_.resize(at + ffcJournalRecordHeader + data, 0);
  Byte* h = bytes_.data() + at;
  ffPutDW(h, 0, sig);
  ffPutDW(h, 4, block);
  ffPutDW(h, 8, blockSize);
  ffPutDW(h, 12, before ? 1 : 0);
  std::memcpy(h + 16, file.data(), std::min<size_t>(file.size(), 255));
  ++records_;
  last_ = at;
  lastSealed_ = false;
  return h + ffcJournalRecordHeader;
}

void TffJournalBuilder::Add(const std::string& file, DWORD block, bool before, const Byte* image, DWORD size) {
  std::memcpy(Append(ffc_SigJournalRecord, file, block, before, size, size), image, size);
}

namespace {
// A range costs 8 bytes of its own: changes closer than this are one range.
constexpr DWORD kRangeGap = 16;
// The block's first bytes, its LSN among them, are in every change record:
// recovery finds a record's LSN there, and a cached image's LSN may differ
// from the one on disk (an LSN rebase sets cached LSNs only).
constexpr DWORD kFixedHead = 16;

// The first offset from `i` in steps of 64 bytes at which the 64 bytes
// of `a` and `b` differ or fewer than 64 are left.
DWORD SameUpTo(const Byte* a, const Byte* b, DWORD i, DWORD size) {
  // Sixteen bytes to a register where the machine has such registers.
  using Wide = UInt64 __attribute__((vector_size(16)));
  for (; i + 64 <= size; i += 64) {
    Wide d{};
    for (DWORD k = 0; k < 64; k += 16) {
      Wide x, y;
      std::memcpy(&x, a + i + k, 16);
      std::memcpy(&y, b + i + k, 16);
      d |= x ^ y;
    }
    if ((d[0] | d[1]) != 0) break;
  }
  return i;
}

// Calls `range(offset, length)` for each run of bytes in which `a` and `b`
// differ, runs closer than kRangeGap merged, the first kFixedHead bytes
// always in the first run. It looks at eight bytes at a time: the
// differing bytes of one word are closer than kRangeGap to each other, so
// only the first and last of them can start or end a run.
template <typename F>
void ForEachChange(const Byte* a, const Byte* b, DWORD size, F&& range) {
  static_assert(kRangeGap > 8 && kFixedHead % 8 == 0);
  DWORD start = 0, end = kFixedHead;  // the open run [start, end)
  // `first` differs, and `last` is the last byte that differs up to the end
  // of first's word.
  auto differ = [&](DWORD first, DWORD last) {
    if (first - end >= kRangeGap) {
      range(start, end - start);
      start = first;
    }
    end = last + 1;
  };
  auto word = [&](DWORD i) {
    UInt64 x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    return x ^ y;
  };
  // Byte k of a word in memory order is bits 8k to 8k+7 of `d` on a little-
  // endian machine, bits 56-8k to 63-8k on a big-endian one.
  auto firstByte = [](UInt64 d) {
    return DWORD(std::endian::native == std::endian::little ? std::countr_zero(d) : std::countl_zero(d)) / 8;
  };
  auto lastByte = [](UInt64 d) {
    return 7 - DWORD(std::endian::native == std::endian::little ? std::countl_zero(d) : std::countr_zero(d)) / 8;
  };
  auto look = [&](DWORD i, UInt64 d) {  // at the word at `i`, `d` its difference
    if (d != 0) differ(i + firstByte(d), i + lastByte(d));
  };
  DWORD i = kFixedHead;
  // 32 bytes a step, past what is the same (most of a block) in a loop of
  // its own; where four words in a row all differ, their differing bytes
  // are closer than kRangeGap.
  for (; i + 32 <= size; i += 32) {
    i = SameUpTo(a, b, i, size);
    if (i + 32 > size) break;
    const UInt64 d0 = word(i), d1 = word(i + 8), d2 = word(i + 16), d3 = word(i + 24);
    if ((d0 | d1 | d2 | d3) == 0) continue;
    if (d0 != 0 && d1 != 0 && d2 != 0 && d3 != 0) {
      differ(i + firstByte(d0), i + 24 + lastByte(d3));
      continue;
    }
    look(i, d0);
    look(i + 8, d1);
    look(i + 16, d2);
    look(i + 24, d3);
  }
  for (; i + 8 <= size; i += 8) look(i, word(i));
  for (; i < size; ++i) {
    if (a[i] != b[i]) differ(i, i);
  }
  range(start, end - start);
}
}  // namespace

void TffJournalBuilder::AddChanges(const std::string& file, DWORD block, const Byte* from, const Byte* to,
                                   DWORD size) {
  // The ranges are found once and kept for the record's bytes: finding
  // them is most of a change record's cost.
  ranges_.clear();
  size_t data = 8;
  ForEachChange(from, to, size, [&](DWORD off, DWORD n) {
    ranges_.push_back({off, n});
    data += 8 + n;
  });
  if (data + data / 4 >= size) {
    Add(file, block, false, to, size);
    return;
  }
  Byte* d = Append(ffc_SigJournalChanges, file, block, false, size, data);
  ffPutDW(d, 0, ffGetDW(from, ffhdr::LSN));
  ffPutDW(d, 4, DWORD(data - 8));
  size_t at = 8;
  for (const auto& [off, n] : ranges_) {
    ffPutDW(d, at, off);
    ffPutDW(d, at + 4, n);
    std::memcpy(d + at + 8, to + off, n);
    at += 8 + size_t(n);
  }
}

const std::vector<Byte>& TffJournalBuilder::Bytes() const {
  if (!lastSealed_) Seal(last_, true);
  return bytes_;
}

void TffJournalBuilder::Seal(size_t at, bool last) const {
  Byte* h = bytes_.data() + at;
  const DWORD kind = (ffGetDW(h, 12) & ~ffcJournalLastRecord) | (last ? ffcJournalLastRecord : 0);
  ffPutDW(h, 12, kind);
  const DWORD data = ffGetDW(h, 0) == ffc_SigJournalChanges ? 8 + ffGetDW(h, ffcJournalRecordHeader + 4) : ffGetDW(h, 8);
  ffPutDW(h, ffcJournalCRCOffset, ffJournalRecordCRC(h, h + ffcJournalRecordHeader, data, seed_));
  if (at == last_) lastSealed_ = last;
}

void TffJournalBuilder::SetComplete(bool complete) { ffPutDW(bytes_.data(), 4, complete ? seed_ : 0); }

DWORD TffJournalRecord::LSN() const {
  if (image.empty()) return headLSN;
  if (!changes) return image.size() >= 16 ? ffGetDW(image.data(), ffhdr::LSN) : 0;
  // The first range covers the LSN (ffJournalRecordData checked it).
  return image.size() >= 24 ? ffGetDW(image.data(), 8 + ffhdr::LSN) : 0;
}

void TffJournalRecord::ApplyTo(Byte* b) const {
  if (!changes) {
    std::memcpy(b, image.data(), image.size());
    return;
  }
  for (size_t at = 0; at + 8 <= image.size();) {
    const DWORD off = ffGetDW(image.data(), at), n = ffGetDW(image.data(), at + 4);
    std::memcpy(b + off, image.data() + at + 8, n);
    at += 8 + size_t(n);
  }
}

namespace {
// What the record header `h` of a journal with state word `seed` says of
// the data after it, `avail` bytes of which the file holds: the length of
// a full image; for a change record 8 and the length its data's first 8
// bytes `d` give (null when the file holds fewer), its ranges unchecked;
// 0 when no record of that journal starts there, or its data is not all
// in the file.
UInt64 RecordDataByHeader(const Byte* h, const Byte* d, UInt64 avail, DWORD seed) {
  const DWORD sig = ffGetDW(h, 0);
  const DWORD blockSize = ffGetDW(h, 8);
  // Journals from before seeds have no last-record mark.
  const DWORD kind = ffGetDW(h, 12) & (seed == 1 ? ~DWORD(0) : ~ffcJournalLastRecord);
  if (!ValidBlockSize(blockSize) || kind > 1) return 0;
  if (sig == ffc_SigJournalRecord) return avail >= blockSize ? blockSize : 0;
  // Change records came with seeds, and hold after images only.
  if (sig != ffc_SigJournalChanges || seed == 1 || kind != 0 || avail < 8 || d == nullptr) return 0;
  const UInt64 n = ffGetDW(d, 4);
  return n > avail - 8 ? 0 : 8 + n;
}
}  // namespace

size_t ffJournalRecordData(const Byte* h, size_t avail, DWORD seed) {
  if (avail < size_t(ffcJournalRecordHeader)) return 0;
  avail -= size_t(ffcJournalRecordHeader);
  const Byte* d = h + ffcJournalRecordHeader;
  const size_t data = size_t(RecordDataByHeader(h, avail >= 8 ? d : nullptr, avail, seed));
  if (data == 0 || ffGetDW(h, 0) != ffc_SigJournalChanges) return data;
  const size_t n = data - 8;
  const DWORD blockSize = ffGetDW(h, 8);
  size_t at = 8;
  UInt64 next = 0;  // where the next range may start
  while (at < 8 + n) {
    if (8 + n - at < 8) return 0;
    const UInt64 off = ffGetDW(d, at), len = ffGetDW(d, at + 4);
    if (off < next || len == 0 || off + len > blockSize || 8 + n - at - 8 < len) return 0;
    if (at == 8 && (off != 0 || len < 16)) return 0;
    next = off + len;
    at += 8 + size_t(len);
  }
  return at == 8 ? 0 : 8 + n;
}

void ffNoteBlockChains(const std::vector<TffJournalRecord>& records, TffBlockChains& chains) {
  for (const auto& r : records) {
    if (r.before) continue;
    auto [it, added] = chains.try_emplace({r.file, r.block});
    TffBlockChain& c = it->second;
    // Journals come oldest first: this record is the block's newest so far.
    // It continues the chain when it changes the image the chain ends with.
    const bool continues = !added && c.whole && r.changes && r.baseLSN == c.to;
    if (!continues) {
      c.whole = !r.changes;
      c.from = r.LSN();
    }
    c.to = r.LSN();
  }
}

namespace {
// One reader of a journal file's layout: its header, the first journal's
// link, the records of each journal up to the one marked last, and the
// journals that follow it in the file, each naming the state word of the
// one before. It reads in one of two ways:
//  - images: the file is held whole in memory, every record is read whole,
//    checked against its checksum and kept in its journal, links are
//    checked, and reading goes on past a damaged journal at one found to
//    follow it (ffParseJournalFile);
//  - headers only: the walk takes of the file a record's header and its
//    image's LSN, never its image, read through a TffReadWindow: a file of
//    few records costs the bytes of their headers, one of millions a read
//    a window, and no more memory than the window; its holes are not read.
//    The first header of each file and kind (and of the file's header
//    block) is kept in its journal without an image, up to
//    ffcMaxHeadersKept in the file (ffWalkJournalHeaders: links checked as
//    with images), or each is handed to a visitor and kept nowhere (links
//    not checked). Nothing is checked beyond the headers holding together, so
//    `complete` says only that: the walk stops at the first header that
//    does not, as nothing tells where a damaged journal ends without
//    reading it.
class JournalWalk {
 public:
  // Answers false to stop the walk.
  using HeaderVisitor = std::function<bool(const TffJournalRecord&)>;
  explicit JournalWalk(const std::vector<Byte>& bytes) : bytes_(&bytes), size_(bytes.size()) {}
  // REQUIRES: `file` is open for reading and stays so while the walk runs.
  // Without a visitor the headers are kept in their journals.
  JournalWalk(PffFileInfo file, HeaderVisitor header)
      : file_(file),
        size_(ffGetFileSize(file).Value()),
        header_(std::move(header)),
        window_(std::in_place, file, size_) {}

  TffJournalFile Walk();
  // Whether a headers-only walk stopped at ffcMaxHeadersKept.
  bool Capped() const { return stopped_ && kept_ == ffcMaxHeadersKept && !header_; }
  // The journals `walked` (this file's, as a walk of its headers found
  // them) with their images, each journal complete by its headers read
  // again from where its records begin and checked against its checksums:
  // the file's layout is walked once. REQUIRES: images (the bytes held).
  TffJournalFile Images(TffJournalFile walked);
  // After Walk: a journal's records could not be walked to the one marked
  // last (damaged, or the file cut short), so what follows is unknown.
  bool BrokenOff() const { return brokenOff_; }
  // The records of one journal with state word `seed` from `pos` on, into
  // `out` with images, else to the visitor; `count` of them. False when one
  // is not whole (or, with images, does not check out), the last is not
  // marked, or the visitor stopped the walk. `pos` ends after the record
  // marked last.
  bool Records(DWORD seed, UInt64& pos, std::vector<TffJournalRecord>& out, size_t& count);

 private:
  // The `n` bytes at `at` into `to`, all of them, or false.
  bool Read(UInt64 at, size_t n, Byte* to);
  // Where, from `at` on, the header of a journal that follows the one with
  // state word `seed` starts; size_ when none does. Where a damaged journal
  // ends is unknown: a journal that follows it names its state word, which
  // no journal of an earlier use of the file had. From a file, read a piece
  // at a time, so that memory stays bounded.
  UInt64 FindFollowing(UInt64 at, DWORD seed);

  // Whether a journal's records are kept in it (images, or headers
  // without a visitor): then its links are checked as well.
  bool Keeps() const { return !header_; }

  // Invariant: exactly one of bytes_ (images) and file_ (headers only) is
  // set; header_ and window_ only with file_, window_ always with it.
  const std::vector<Byte>* bytes_ = nullptr;
  PffFileInfo file_ = nullptr;
  UInt64 size_ = 0;
  HeaderVisitor header_;
  bool stopped_ = false;  // the visitor asked to stop, or ffcMaxHeadersKept were kept
  // Headers only, kept: the journals and records kept so far. Invariant:
  // at most ffcMaxHeadersKept, so that no file costs more memory.
  size_t kept_ = 0;
  // Headers only: the file's bytes, read a window at a time.
  std::optional<TffReadWindow> window_;
  bool torn_ = false;     // the last Records ended at a record whose layout does not hold
  bool brokenOff_ = false;  // a seeded journal's records ended short of its last
};

// A journal holds the blocks of the commits between two checkpoints; a
// file far larger is refused before it is read into memory.
constexpr UInt64 kMaxJournalFile = UInt64(1) << 32;
std::vector<Byte> ReadWholeFile(PffFileInfo j) {
  const UInt64 size = ffGetFileSize(j).Value();
  if (size > kMaxJournalFile) throw Exception("The file is too large to be a journal.");
  std::vector<Byte> bytes(static_cast<size_t>(size));
  if (size) ffReadFileExactAt(j, TffInt64{}, DWORD(size), bytes.data());
  return bytes;
}
std::vector<Byte> ReadWholeFile(TffFileSystem& fs, const std::string& name) {
  TffFileInfoPtr j = ffNewFileInfo(name, ffcJournalExt, nullptr, &fs);
  ffOpenFile(j.get(), false, ffcShareAll, false, false);
  return ReadWholeFile(j.get());
}

// Whether `bytes` begin as a journal file does ("JFFH", or the start of it
// a crash left): what a file read under a journal's name must hold to be
// taken as one.
bool JournalSignature(const std::vector<Byte>& bytes) {
  Byte sig[4];
  ffPutDW(sig, 0, ffc_SigJournalHeader);
  const size_t n = std::min<size_t>(bytes.size(), 4);
  return std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(n), sig);
}
}  // namespace

TffJournalFileRead ffReadJournalFile(TffFileSystem& fs, const std::string& name, bool images) {
  TffJournalFileRead r;
  // The engine names its journals by number, each through a file record,
  // and may set any of them aside: a file under a journal's name that no
  // record takes, or whose set-aside names (the longer suffix and a count)
  // no folder takes, is someone else's, left alone like one far too large.
  const bool underJournalName = name.ends_with(std::string(".") + ffcJournalExt);
  const size_t asideRoom = std::max(std::strlen(ffcUnrecoveredSuffix), std::strlen(ffcForeignSuffix)) + 10;
  if (underJournalName && ExtractFileName(name).size() + asideRoom > ffcMaxShStr) {
    r.outcome = TffJournalFileRead::NotAJournal;
    r.why = "The file's name is too long to be a journal's.";
    return r;
  }
  TffFileInfoPtr j;
  try {
    j = ffNewFileInfo(name, ffcJournalExt, nullptr, &fs);
  } catch (const Exception&) {
    // A record refuses only a full path over its 255 bytes.
    r.outcome = TffJournalFileRead::NotAJournal;
    r.why = "The file's full path is too long to be a journal's.";
    return r;
  }
  // A file set aside by its name as it is: a file record forces the
  // journal's extension, which would name another file.
  if (!underJournalName) j->fiName = name;
  bool linked = false;  // opened past the single-link check (precondition 4)
  try {
    ffOpenFile(j.get(), false, ffcShareAll, false, false);
  } catch (const Exception& e) {
    const auto* fe = dynamic_cast<const EffFileError*>(&e);
    if (fe != nullptr && fe->OSError() == ENOENT) {
      r.outcome = TffJournalFileRead::Gone;
      return r;
    }
    // Another name of the file may be another user's alias for it, from
    // anywhere on the file system: read, never written (precondition 4), and
    // judged by its owner and mode below like any journal.
    if (fe != nullptr && fe->OSError() == EMLINK) {
      try {
        ffOpenFileToRead(j.get());
        linked = true;
      } catch (const Exception&) {
        r.outcome = TffJournalFileRead::Foreign;
        r.why = ffLinkedFileWords();
        r.unread = true;
        return r;
      }
    }
    if (!linked) {
      // Whose it is, by its name: a file another user put there and the
      // engine may not read is his, not a journal of the engine's it lacks.
      bool own = false;
      try {
        const TffFileOwnership o = ffJudgedOwnership(fs, j.get());
        r.why = ffForeignOwnership(o);
        own = TrustedUser(o.owner);
      } catch (const Exception&) {
        r.why.clear();  // not to be told: the open's own reason is given
      }
      r.outcome = r.why.empty() ? TffJournalFileRead::Unreadable
                  : own         ? TffJournalFileRead::OpenToOthers  // precondition 3, whatever else keeps it unread
                                : TffJournalFileRead::Foreign;
      r.unread = r.outcome == TffJournalFileRead::Foreign;
      if (r.why.empty()) r.why = ffFileErrorReason(e);
      return r;
    }
  }
  // Asked of the file open, not of its name: the bytes read are that file's
  // whatever is renamed meanwhile.
  const TffFileOwnership o = ffJudgedOwnership(fs, j.get());
  r.device = o.device;
  r.inode = o.inode;
  r.why = ffForeignOwnership(o);
  if (!r.why.empty() && TrustedUser(o.owner)) {
    // Precondition 3: the engine's own, and others may write it; only its owner or
    // root could have set the bit, and its commits stay for the chmod.
    r.outcome = TffJournalFileRead::OpenToOthers;
    return r;
  }
  if (ffOwnedByAnotherUser(o) && !linked) {
    // Judged with the folder's other journals, by the tables they write.
    r.otherOwner = o.owner;
  } else if (!r.why.empty()) {
    // Read only to count the commits it held; another user's with a
    // second name is his whatever it writes.
    r.outcome = TffJournalFileRead::Foreign;
    if (linked) r.why = ffLinkedFileWords();
  }
  try {
    if (images) {
      r.bytes = ReadWholeFile(j.get());
    } else {
      // As a file read whole would be: one far too large is none.
      if (ffGetFileSize(j.get()).Value() > kMaxJournalFile) throw Exception("The file is too large to be a journal.");
      r.headers = ffWalkJournalHeaders(j.get());
      // One the open may replay is read whole past the cap: ended there,
      // its later journals would pass for a crash's torn end, and their
      // acknowledged commits would be removed uncounted.
      if (r.headers.capped && r.outcome == TffJournalFileRead::Read) r.headers = ffParseJournalFile(ReadWholeFile(j.get()));
      // The signature alone, for the check of a linked file below.
      r.bytes.resize(size_t(std::min<UInt64>(4, ffGetFileSize(j.get()).Value())));
      if (!r.bytes.empty()) ffReadFileExactAt(j.get(), TffInt64{}, DWORD(r.bytes.size()), r.bytes.data());
    }
  } catch (const EffFileError& e) {
    r.bytes.clear();
    r.headers = {};
    r.unread = true;
    if (r.outcome == TffJournalFileRead::Read) {
      r.outcome = TffJournalFileRead::Unreadable;
      r.why = ffFileErrorReason(e);
    }
  } catch (const Exception& e) {
    r.bytes.clear();
    r.headers = {};
    if (r.outcome == TffJournalFileRead::Read) {
      r.outcome = TffJournalFileRead::NotAJournal;  // far too large to be one
      r.why = e.Message();
    }
  }
  // Another user's file that cannot be read whole is his, not a journal
  // of the engine's that the chain may need.
  if (r.outcome != TffJournalFileRead::Read && r.otherOwner) {
    r.outcome = TffJournalFileRead::Foreign;
    r.why = ffForeignOwnership(o);
    r.bytes.clear();
    r.headers = {};
  }
  // Precondition 4 holds for journals only: any other file of the engine's under a
  // journal's name, through a link, was brought in from elsewhere.
  if (linked && r.outcome == TffJournalFileRead::Read && !JournalSignature(r.bytes)) {
    r.outcome = TffJournalFileRead::Foreign;
    r.why = ffLinkedFileWords();
    r.bytes.clear();
    r.headers = {};
  }
  if (!images) {
    r.bytes.clear();
    // Kept open for its images, only when one may be replayed.
    if (r.outcome == TffJournalFileRead::Read) r.file.reset(j.release(), TffFileInfoDeleter{});
  }
  return r;
}

TffJournalFile ffReadJournalImages(const TffJournalFileRead& r, TffJournalFile headers) {
  assert(r.file != nullptr && headers.headersOnly);
  const std::vector<Byte> bytes = ReadWholeFile(r.file.get());
  return JournalWalk(bytes).Images(std::move(headers));
}

size_t ffEarlierReadOfFile(const std::vector<TffJournalFileRead>& reads, const TffJournalFileRead& r) {
  if (r.inode == 0) return reads.size();
  const auto same = std::find_if(reads.begin(), reads.end(), [&](const TffJournalFileRead& o) {
    return o.inode == r.inode && o.device == r.device;
  });
  return size_t(same - reads.begin());
}

std::string ffUnreadableJournalText(const std::vector<std::pair<std::string, std::string>>& files,
                                    std::string_view folder,
                                    const std::vector<std::pair<std::string, std::string>>& open) {
  assert(!files.empty() || !open.empty());
  auto list = [](const std::vector<std::pair<std::string, std::string>>& named) {
    std::string names;
    for (size_t i = 0; i < named.size(); ++i) {
      if (i > 0) names += i + 1 == named.size() ? " and " : ", ";
      names += named[i].first + " (" + named[i].second + ")";
    }
    return names;
  };
  std::string text;
  if (!files.empty()) {
    const bool one = files.size() == 1;
    text = std::string(one ? "The journal " : "The journals ") + list(files) + " cannot be read. " +
           (one ? "It" : "They") + " may hold commits the tables of " + std::string(folder) +
           " need, so nothing was written and no journal was set aside. Give the user who opens the folder the "
           "right to read " + (one ? "it" : "them") + ", and open the folder again.";
  }
  if (!open.empty()) {
    // Precondition 3: only the owner or root set the bit; the commits stay whole
    // for the open after it is taken away.
    const bool one = open.size() == 1;
    std::string chmod;
    for (const auto& [file, why] : open) chmod += " " + file;
    text += std::string(text.empty() ? "" : " ") + (one ? "The journal " : "The journals ") + list(open) +
            (one ? " is" : " are") + " not trusted while other users may write " + (one ? "it" : "them") +
            ", and " + (one ? "it" : "they") + " may hold commits the tables of " + std::string(folder) +
            " need, so nothing was written and no journal was set aside. If nobody else changed " +
            (one ? "it" : "them") + ", take the write bits of group and others away (chmod go-w" + chmod +
            ") and open the folder again; otherwise move " + (one ? "it" : "them") +
            " out of the folder, which loses the commits " + (one ? "it holds" : "they hold") +
            " and those after them.";
  }
  return text;
}

std::string ffUnremovableJournalText(const std::string& name, const TffJournalFile& file, std::string_view folder,
                                     const std::string& why) {
  // A file the recovery removes before its mark holds journals the mark
  // covers, or a journal torn before it was complete, whose commit was never
  // acknowledged: either way nothing in it is lost when it goes.
  const bool held = std::any_of(file.journals.begin(), file.journals.end(),
                                [](const TffJournalEntry& e) { return e.complete; });
  const std::string dir(folder);
  return "The recovery of " + dir + " cannot remove the journal file " + name + " (" + why + "), " +
         (held ? "whose journals the tables hold already"
               : "whose only commit was cut short before it was acknowledged") +
         ": nothing is lost with it, but left beside the mark the recovery writes, it would be taken for a "
         "journal of another moment. Remove it, or give the user who opens the folder the permission to remove it "
         "(write permission on " + dir + "), and open the folder again. The journals wait for that open.";
}

TffJournalState ffReadJournal(TffFileSystem& fs, const std::string& name, std::vector<TffJournalRecord>* records) {
  TffJournalFile f = ffParseJournalFile(ReadWholeFile(fs, name));
  if (f.kind == TffJournalFile::NotAJournal) return TffJournalState::NotAJournal;
  if (f.kind == TffJournalFile::Empty || !f.journals.front().complete) return TffJournalState::Incomplete;
  // The journals that follow count up to the first that is damaged.
  std::vector<TffJournalRecord> out;
  for (TffJournalEntry& e : f.journals) {
    if (!e.complete) break;
    std::move(e.records.begin(), e.records.end(), std::back_inserter(out));
  }
  if (records) *records = std::move(out);
  return TffJournalState::Complete;
}

DWORD TffJournalEntry::LSN() const {
  for (const auto& r : records) {
    if (!r.before) return r.LSN();
  }
  return 0;
}

namespace {
bool JournalWalk::Read(UInt64 at, size_t n, Byte* to) {
  if (at > size_ || n > size_ - at) return false;
  if (n == 0) return true;
  if (bytes_) {
    std::memcpy(to, bytes_->data() + at, n);
    return true;
  }
  return window_->Read(at, n, to);
}

UInt64 JournalWalk::FindFollowing(UInt64 at, DWORD seed) {
  constexpr size_t kHeader = size_t(ffcJournalFollowingHeader);
  constexpr size_t kPiece = size_t(1) << 16;
  std::vector<Byte> piece;
  while (at + kHeader <= size_) {
    const size_t n = size_t(std::min<UInt64>(size_ - at, bytes_ ? size_ - at : kPiece));
    const Byte* p = nullptr;
    if (bytes_) {
      p = bytes_->data() + at;
    } else {
      piece.resize(n);
      if (!Read(at, n, piece.data())) return size_;
      p = piece.data();
    }
    for (size_t i = 0; i + kHeader <= n; ++i) {
      if (ffGetDW(p, i) == ffc_SigJournalFollowing && ffGetDW(p, i + 8) == seed) return at + i;
    }
    // The next piece starts where a header could still begin.
    at += n - kHeader + 1;
  }
  return size_;
}

bool JournalWalk::Records(DWORD seed, UInt64& pos, std::vector<TffJournalRecord>& out, size_t& count) {
  assert((bytes_ == nullptr) != (file_ == nullptr));
  count = 0;
  torn_ = false;
  // Read to its headers only, a journal keeps the first record of each file
  // and kind, and the first of its header block: every caller of a journal
  // not replayed asks only which files it writes, its LSN (its first after
  // image's), whether it holds records and of which files it journals the
  // header (rule 32 of the commit protocol, told with no image read), and a
  // file of millions of records costs no more memory.
  std::set<std::tuple<std::string, bool, bool>> seen;
  while (pos < size_) {
    const UInt64 avail = size_ - pos;
    // Headers only, in one read: a record's header, a change record's base
    // LSN and length, and its image's first bytes, where the LSN lies (a
    // change record's first range starts at the block's first byte).
    Byte piece[ffcJournalRecordHeader + 16 + ffhdr::LSN + 4];
    size_t got = 0;  // the bytes of `piece` read
    const Byte* h = piece;
    UInt64 data = 0;
    if (bytes_) {
      h = bytes_->data() + pos;
      data = ffJournalRecordData(h, size_t(avail), seed);
      torn_ = data == 0;
      if (data == 0 ||
          ffJournalRecordCRC(h, h + ffcJournalRecordHeader, DWORD(data), seed) != ffGetDW(h, ffcJournalCRCOffset)) {
        return false;
      }
    } else {
      torn_ = true;
      got = size_t(std::min<UInt64>(avail, sizeof piece));
      if (got < size_t(ffcJournalRecordHeader) || !Read(pos, got, piece)) return false;
      const UInt64 rest = avail - ffcJournalRecordHeader;
      const bool withChanges = ffGetDW(piece, 0) == ffc_SigJournalChanges && rest >= 8;
      data = RecordDataByHeader(piece, withChanges ? piece + ffcJournalRecordHeader : nullptr, rest, seed);
      if (data == 0) return false;
      torn_ = false;
    }
    // The image's LSN, where a whole image or a change record's first
    // range holds it.
    DWORD headLSN = 0;
    if (!bytes_ && Keeps()) {
      const size_t at = size_t(ffcJournalRecordHeader) + (ffGetDW(h, 0) == ffc_SigJournalChanges ? 16 : 0) + ffhdr::LSN;
      if (at + 4 <= ffcJournalRecordHeader + data && at + 4 <= got) headLSN = ffGetDW(piece, at);
    }
    TffJournalRecord r;
    const char* path = reinterpret_cast<const char*>(h + 16);
    r.file.assign(path, strnlen(path, 255));
    r.block = ffGetDW(h, 4);
    r.before = (ffGetDW(h, 12) & 1) != 0;
    r.changes = ffGetDW(h, 0) == ffc_SigJournalChanges;
    r.blockSize = ffGetDW(h, 8);
    // A change record keeps its ranges, without the base and their length.
    if (r.changes) r.baseLSN = ffGetDW(h + ffcJournalRecordHeader, 0);
    if (bytes_) {
      const size_t skip = r.changes ? 8 : 0;
      r.image.assign(h + ffcJournalRecordHeader + skip, h + ffcJournalRecordHeader + data);
    }
    r.headLSN = headLSN;
    pos += UInt64(ffcJournalRecordHeader) + data;
    ++count;
    // A seeded journal cut between two records ends on one not marked last.
    // Bytes after the marked one are no part of it: a reused journal file
    // keeps its length, so that its commits need no new room on the disk.
    const bool last = (ffGetDW(h, 12) & ffcJournalLastRecord) != 0;
    if (Keeps()) {
      if (bytes_) {
        out.push_back(std::move(r));
      } else if (!seen.contains({r.file, r.before, r.block == 0})) {
        if (kept_ == ffcMaxHeadersKept) {
          stopped_ = true;
          return false;
        }
        ++kept_;
        seen.emplace(r.file, r.before, r.block == 0);
        out.push_back(std::move(r));
      }
      assert(kept_ <= ffcMaxHeadersKept);
    } else if (!header_(r)) {
      stopped_ = true;
      return false;
    }
    if (seed != 1 && last) return true;
    if (seed != 1 && pos == size_) return false;
  }
  return true;
}

std::atomic<UInt64> gJournalFileWalks{0};

TffJournalFile JournalWalk::Images(TffJournalFile walked) {
  assert(bytes_ != nullptr && walked.headersOnly);
  for (TffJournalEntry& e : walked.journals) {
    assert(e.records.size() <= e.recordCount && e.records.empty() == (e.recordCount == 0));
    if (!e.complete) continue;
    UInt64 pos = e.recordsAt;
    std::vector<TffJournalRecord> records;
    size_t count = 0;
    const bool whole = Records(e.seed, pos, records, count);
    // The same records as their headers said, every one checking out.
    e.complete = whole && count == e.recordCount;
    e.torn = !whole && torn_;
    e.records = e.complete ? std::move(records) : std::vector<TffJournalRecord>{};
    e.recordCount = e.records.size();
  }
  walked.headersOnly = false;
  return walked;
}

TffJournalFile JournalWalk::Walk() {
  ++gJournalFileWalks;
  TffJournalFile f;
  // Whatever the walk finds, and wherever it ends: a journal from before
  // seeds, whose walk ends with its only journal, holds no images either.
  f.headersOnly = bytes_ == nullptr;
  // The largest of the headers read outside records.
  Byte h[std::max({ffcJournalHeader, ffcJournalChainLinkHeader, ffcJournalFollowingHeader})];
  if (size_ < UInt64(ffcJournalHeader)) {
    // A journal is made and its header written at once: a crash between the
    // two leaves a start of the header, or nothing.
    const size_t n = size_t(std::min<UInt64>(size_, 4));
    Byte sig[4];
    ffPutDW(sig, 0, ffc_SigJournalHeader);
    if (Read(0, n, h) && std::equal(h, h + n, sig)) f.kind = TffJournalFile::Empty;
    return f;
  }
  if (!Read(0, size_t(ffcJournalHeader), h) || ffGetDW(h, 0) != ffc_SigJournalHeader) return f;
  const DWORD seed = ffGetDW(h, 4);
  f.kind = seed == 0 ? TffJournalFile::Empty : TffJournalFile::Journals;
  if (seed == 0) return f;
  TffJournalEntry first;
  first.seed = seed;
  UInt64 pos = ffcJournalHeader;
  bool linkIntact = true;
  const size_t linkBytes = size_t(std::min<UInt64>(size_ - pos, ffcJournalChainLinkHeader));
  const bool linkRead = seed != 1 && Read(pos, linkBytes, h);
  if (linkRead && linkBytes >= size_t(ffcJournalLinkHeader) && ffGetDW(h, 0) == ffc_SigJournalLink) {
    first.before = ffGetDW(h, 4);
    first.number = ffGetDW(h, 8);
    linkIntact = first.number != 0 && ffGetDW(h, 12) == LinkCRC(seed, h);
    first.linkValid = linkIntact;
    pos += ffcJournalLinkHeader;
  } else if (linkRead && linkBytes >= size_t(ffcJournalChainLinkHeader) && ffGetDW(h, 0) == ffc_SigJournalChainLink) {
    first.before = ffGetDW(h, 4);
    first.number = ffGetDW(h, 8);
    first.chain = ffGetDW(h, 12);
    linkIntact = first.number != 0 && first.chain != 0 && ffGetDW(h, 16) == LinkCRC(seed, h, 16);
    first.linkValid = linkIntact;
    first.chained = true;
    pos += ffcJournalChainLinkHeader;
  }
  // Every record must be whole and check out, up to the one marked last (the
  // end of the file for a journal from before seeds): anything else is a
  // journal whose flush never returned, or one damaged since. Headers only,
  // links are not checked.
  first.recordsAt = size_t(pos);
  size_t count = 0;
  const bool whole = Records(seed, pos, first.records, count);
  brokenOff_ = !whole && !stopped_ && seed != 1;
  first.complete = whole && (linkIntact || !Keeps());
  first.torn = !whole && torn_;
  if (!first.complete) first.records.clear();
  first.recordCount = first.complete ? count : 0;
  // The journal before the next, without its records.
  TffJournalEntry prev = first;
  prev.records.clear();
  if (Keeps()) f.journals.push_back(std::move(first));
  if (seed == 1) return f;
  // The journals that follow, each linked to the one before.
  for (;;) {
    // Headers kept: each journal counts as one of ffcMaxHeadersKept.
    if (!bytes_ && Keeps() && !stopped_) {
      if (kept_ == ffcMaxHeadersKept) stopped_ = true;
      else ++kept_;
    }
    if (stopped_) break;
    if (!prev.complete) {
      // For a visitor the walk ends with the journal: nothing but its
      // images would tell where it ends.
      if (!Keeps()) break;
      pos = FindFollowing(pos, prev.seed);
    }
    if (!Read(pos, size_t(ffcJournalFollowingHeader), h)) break;
    const DWORD own = ffGetDW(h, 4);
    if (ffGetDW(h, 0) != ffc_SigJournalFollowing || ffGetDW(h, 8) != prev.seed || own <= 1) break;
    TffJournalEntry e;
    e.seed = own;
    e.before = prev.seed;
    e.number = ffGetDW(h, 12);
    e.chained = prev.chained;
    e.chain = prev.chain;
    // Journals from before links number none; a linked one numbers the one
    // before it plus one, which its header does not checksum.
    const bool legacy = prev.number == 0 && e.number == 0;
    e.linkValid = !legacy && prev.number != 0 && e.number == prev.number + 1;
    if (!legacy && !e.linkValid) e.number = prev.number ? prev.number + 1 : 0;
    UInt64 at = pos + ffcJournalFollowingHeader;
    e.recordsAt = size_t(at);
    // One without records would read the next journal's header as a record.
    const bool whole = Records(own, at, e.records, count);
    brokenOff_ |= !whole && !stopped_;
    e.complete = whole && count != 0 && (legacy || e.linkValid || !Keeps());
    e.torn = !whole && torn_;
    if (!e.complete) e.records.clear();
    e.recordCount = e.complete ? count : 0;
    pos = e.complete ? at : pos + ffcJournalFollowingHeader;
    prev = e;
    prev.records.clear();
    if (Keeps()) f.journals.push_back(std::move(e));
  }
  return f;
}
}  // namespace

TffJournalFile ffParseJournalFile(const std::vector<Byte>& bytes) { return JournalWalk(bytes).Walk(); }

TffJournalFile ffWalkJournalHeaders(PffFileInfo file) {
  JournalWalk walk(file, nullptr);
  TffJournalFile f = walk.Walk();
  f.capped = walk.Capped();
  return f;
}

bool ffVisitJournalHeaders(PffFileInfo file, const std::function<bool(const TffJournalRecord&)>& visit) {
  JournalWalk walk(file, visit);
  walk.Walk();
  return walk.BrokenOff();
}

UInt64 ffJournalFileWalks() { return gJournalFileWalks.load(); }

namespace {
// `a` and `b` name one folder: by their spelling, or as the same directory.
bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}
}  // namespace

std::string ffPlaceJournalRecords(std::vector<TffJournalRecord>& records, std::string_view folder) {
  const std::string dir = ExcludeTrailingPathDelimiter(folder);
  const std::string expanded = ExcludeTrailingPathDelimiter(ExpandFileName(dir));
  std::vector<std::string> placed(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& name = records[i].file;
    if (name.empty()) return "(no name)";
    if (name.find('/') == std::string::npos) {
      if (name == "." || name == "..") return name;
      placed[i] = IncludeTrailingPathDelimiter(dir) + name;
      continue;
    }
    // The full path of older builds: only where it names this folder.
    if (name.front() != '/') return name;
    const std::string named = ExcludeTrailingPathDelimiter(ExtractFilePath(name));
    const std::string file = ExtractFileName(name);
    if (file.empty() || file == "." || file == ".." || !SameFolder(named, expanded)) return name;
    placed[i] = IncludeTrailingPathDelimiter(dir) + file;
  }
  for (size_t i = 0; i < records.size(); ++i) records[i].file = std::move(placed[i]);
  return {};
}

std::string ffPlaceJournalRecords(TffJournalFile& file, std::string_view folder) {
  for (TffJournalEntry& e : file.journals) {
    const std::string outside = ffPlaceJournalRecords(e.records, folder);
    if (!outside.empty()) return outside;
  }
  return {};
}
