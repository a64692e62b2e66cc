#include "db/storage/ffsrjrnl.h"

#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrmode.h"
#include "db/storage/ffsrtrim.h"
#include "db/storage/ffsrwind.h"
#include "db/storage/fftbcryp.h"
#include "platform/rtl/files.h"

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

bool ValidBlockSize(DWORD n) { return n == 4096 || n == 8192 || n == 16384 || n == 32768 || n == 65536; }

// A seed no earlier use of a journal file is likely to have had.
DWORD NewSeed() {
  DWORD seed = 0;
  while (seed <= 1) {
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) {
      static std::atomic<DWORD> counter{0};
      seed = DWORD(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (++counter * 0x9E3779B9u);
    }
  }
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

DWORD ffJournalCRC(const Byte* p, size_t n, DWORD crc) {
  const CRCTables& t = CRCTable();
  crc = ~crc;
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

// Calls `range(offset, length)` for each run of bytes in which `a` and `b`
// differ, runs closer than kRangeGap merged, the first kFixedHead bytes
// always in the first run.
template <typename F>
void ForEachChange(const Byte* a, const Byte* b, DWORD size, F&& range) {
  DWORD start = 0, end = kFixedHead;  // the open run [start, end)
  DWORD i = kFixedHead;
  while (i < size) {
    // Eight bytes at a time past equal stretches.
    if (i + 8 <= size && std::memcmp(a + i, b + i, 8) == 0) {
      i += 8;
      continue;
    }
    if (a[i] == b[i]) {
      ++i;
      continue;
    }
    if (i - end >= kRangeGap) {
      range(start, end - start);
      start = i;
    }
    end = i + 1;
    ++i;
  }
  range(start, end - start);
}

}  // namespace

void TffJournalBuilder::AddChanges(const std::string& file, DWORD block, const Byte* from, const Byte* to,
                                   DWORD size) {
  size_t data = 8;
  ForEachChange(from, to, size, [&](DWORD, DWORD n) { data += 8 + n; });
  if (data + data / 4 >= size) {
    Add(file, block, false, to, size);
    return;
  }
  Byte* d = Append(ffc_SigJournalChanges, file, block, false, size, data);
  ffPutDW(d, 0, ffGetDW(from, ffhdr::LSN));
  ffPutDW(d, 4, DWORD(data - 8));
  size_t at = 8;
  ForEachChange(from, to, size, [&](DWORD off, DWORD n) {
    ffPutDW(d, at, off);
    ffPutDW(d, at + 4, n);
    std::memcpy(d + at + 8, to + off, n);
    at += 8 + size_t(n);
  });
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
}  // namespace

namespace {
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
}  // namespace

namespace {
std::string UserWords(DWORD uid) {
  std::string user = "uid " + IntToStr(Int64(uid));
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (getpwuid_r(uid_t(uid), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    user = "user " + std::string(found->pw_name) + " (" + user + ")";
  }
  return user;
}
// Root may write every file anyway; the engine's user wrote its own.
bool TrustedUser(DWORD uid) { return uid == DWORD(geteuid()) || uid == 0; }
}  // namespace

std::string ffForeignOwnership(const TffFileOwnership& o) {
  const bool own = TrustedUser(o.owner);
  if (own && (o.mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(o.mode & 07777));
  return "is owned by " + UserWords(o.owner) + ", mode " + mode +
         (own ? ", which lets other users write it" : ", not by the user the engine runs as");
}

bool ffOwnedByAnotherUser(const TffFileOwnership& o) {
  return !TrustedUser(o.owner) && (o.mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string ffOtherOwnerRefusal(TffFileSystem& fs, std::string_view folder, DWORD owner,
                                const std::set<std::string>& tables) {
  // Asked of the names, not followed: a link under a table's name is never
  // written through anyway.
  auto ownerOf = [&](const std::string& name) -> std::optional<DWORD> {
    const std::string ext = ExtractFileExt(name);
    try {
      TffFileInfoPtr fi = ffNewFileInfo(name, ext.empty() ? ext : ext.substr(1), nullptr, &fs);
      return ffJudgedOwnership(fs, fi.get()).owner;
    } catch (const Exception&) {
      return std::nullopt;  // not to be told: not his
    }
  };
  if (tables.empty()) {
    const std::string dir = ExcludeTrailingPathDelimiter(folder);
    if (ownerOf(dir) == owner) return {};
    return ", who owns neither the folder nor a table its journals write";
  }
  for (const std::string& t : tables) {
    const std::optional<DWORD> o = ownerOf(t);
    if (o == owner) continue;
    return ", who does not own " + t + " (" + (o ? "owned by " + UserWords(*o) : std::string("its owner unknown")) +
           "), which the folder's journals write";
  }
  return {};
}

std::string ffFileErrorReason(const std::exception& e) {
  const auto* fe = dynamic_cast<const EffFileError*>(&e);
  if (fe == nullptr) return e.what();
  switch (fe->OSError()) {
    case EACCES:
    case EPERM: return "permission denied";
    case EROFS: return "it is on a read-only file system";
    case EBUSY: return "another program holds it open";
    case ENOENT: return "it does not exist";
    case ELOOP: return "it is a symbolic link";
    case EISDIR: return "it is a folder";
    case EINVAL: return "it is not a regular file";
    case ESTALE: return "another folder has taken the folder's place";
    case EMLINK: return std::string("it ") + ffLinkedFileWords();
    default: {
      std::string text = OSErrorText(fe->OSError());
      if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
      return text;
    }
  }
}

namespace {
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

namespace {
// The commits a foreign journal file holds by its record headers (none
// when it was not read), with those that have a chain number added to `ids`.
Integer CountForeignCommits(const TffJournalFile& headers, std::vector<TffLinkedJournalId>& ids) {
  Integer commits = 0;
  for (const TffJournalEntry& e : headers.journals) {
    if (!e.complete || e.records.empty()) continue;
    ++commits;
    if (e.linkValid) ids.push_back({e.number, e.chained, e.chain});
  }
  return commits;
}
}  // namespace

std::set<std::string> ffJudgeOtherOwners(TffFileSystem& fs, std::string_view folder, std::vector<std::string>& names,
                                         std::vector<TffJournalFileRead>& reads,
                                         std::vector<std::pair<std::string, std::string>>& foreign,
                                         std::vector<TffForeignCommits>& counts) {
  assert(names.size() == reads.size());
  // The tables every journal read writes, before and after images alike
  // (a rollback writes the before images). Only after a stop with journals
  // waiting: a clean open reads none.
  std::set<std::string> tables;
  std::vector<Integer> commits(reads.size(), 0);
  std::vector<std::vector<TffLinkedJournalId>> ids(reads.size());
  std::vector<bool> outside(reads.size(), false);
  for (size_t i = 0; i < reads.size(); ++i) {
    assert(reads[i].bytes.empty());
    commits[i] = CountForeignCommits(reads[i].headers, ids[i]);
    for (const TffJournalEntry& e : reads[i].headers.journals) {
      if (!e.complete || e.records.empty()) continue;
      std::vector<TffJournalRecord> placed = e.records;  // headers only
      if (!ffPlaceJournalRecords(placed, folder).empty()) {
        outside[i] = true;  // the folder's refusal, for a journal of the engine's own
        continue;
      }
      for (const TffJournalRecord& rec : placed) {
        if (tables.count(rec.file) == 0 && fs.Exists(rec.file)) tables.insert(rec.file);
      }
    }
  }
  size_t kept = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    std::string refusal;
    if (reads[i].otherOwner) {
      refusal = outside[i] ? std::string(", and names a table outside the folder")
                           : ffOtherOwnerRefusal(fs, folder, *reads[i].otherOwner, tables);
    }
    if (refusal.empty()) {
      if (kept != i) {
        names[kept] = std::move(names[i]);
        reads[kept] = std::move(reads[i]);
      }
      ++kept;
      continue;
    }
    if (commits[i] > 0) counts.push_back({foreign.size(), commits[i], std::move(ids[i]), reads[i].device, reads[i].inode});
    foreign.emplace_back(names[i], reads[i].why + refusal);
  }
  names.resize(kept);
  reads.resize(kept);
  return tables;
}

std::vector<TffForeignFile> ffSetAsideForeign(TffFileSystem& fs,
                                              const std::vector<std::pair<std::string, std::string>>& files) {
  std::vector<TffForeignFile> out;
  for (const auto& [name, owner] : files) {
    TffForeignFile f{name, owner, {}};
    try {
      f.aside = ffKeepJournalAside(fs, name, ffcForeignSuffix);
    } catch (const Exception&) {
      // Left where it is: it is never read as a journal or mark all the
      // same, and the next open tries again.
    }
    out.push_back(std::move(f));
  }
  return out;
}

std::string ffForeignFileText(const TffForeignFile& f) {
  return "The file " + f.file + " " + f.owner +
         ", so it is not trusted as a journal or mark and nothing was written on its word" +
         (f.aside.empty() ? std::string("; it could not be renamed and stays where it is.")
                          : "; it was set aside as " + ExtractFileName(f.aside) + ".");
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

TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files, std::optional<DWORD> checkpointed) {
  if (!checkpointed) return ffPlanRecovery(files, std::optional<TffCheckpointMark>());
  return ffPlanRecovery(files, TffCheckpointMark{*checkpointed, false, 0, 0});
}

namespace {
// Whether `mark` can be this folder's latest: every linked journal present
// is one it covers (it carries the id of the mark before it, numbered at or
// below it) or one of the chain after it (its own id, numbered above it).
// The older mark knows journals without chain ids only.
bool MarkFits(const std::vector<TffJournalFile>& files, const TffCheckpointMark& mark) {
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (!e.linkValid) continue;
      if (!mark.chained) {
        if (e.chained) return false;
        continue;
      }
      if (!e.chained) return false;
      if (e.chain == mark.id && Integer(e.number - mark.number) > 0) continue;
      // The chain the mark closed, whatever the number: at or below it, a
      // journal the tables hold; past it, one the recovery that wrote the
      // mark set aside (or did not find), put back since. No checkpoint
      // closes a chain that goes on past its mark.
      if (mark.prev != 0 && e.chain == mark.prev) continue;
      return false;
    }
  }
  return true;
}
}  // namespace

TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files, std::optional<TffCheckpointMark> mark,
                               bool resume) {
  TffRecoveryPlan plan;
  using Ref = std::pair<size_t, size_t>;
  auto entry = [&](Ref r) -> const TffJournalEntry& { return files[r.first].journals[r.second]; };
  plan.markFits = mark && MarkFits(files, *mark);
  // Marked done by a checkpoint whose mark of done a crash took back: the
  // tables hold it, and it neither starts nor breaks the chain.
  auto covered = [&](const TffJournalEntry& e) {
    if (!plan.markFits || !e.linkValid || Integer(e.number - mark->number) > 0) return false;
    return mark->chained ? e.chain == mark->prev : !e.chained;
  };
  std::vector<Ref> all;
  bool legacy = false;
  // The state word of the complete journal the mark's number names, when
  // its file is still here: the chain resumed past the mark goes on from it.
  std::optional<DWORD> markedSeed;
  for (size_t f = 0; f < files.size(); ++f) {
    for (size_t j = 0; j < files[f].journals.size(); ++j) {
      const TffJournalEntry& e = files[f].journals[j];
      if (covered(e)) {
        if (mark->chained && e.chained && e.complete && e.number == mark->number) markedSeed = e.seed;
        continue;
      }
      all.emplace_back(f, j);
      if (e.complete && e.number == 0 && !e.records.empty()) legacy = true;
    }
  }
  auto removeAllJournalFiles = [&] {
    for (size_t f = 0; f < files.size(); ++f) {
      if (files[f].kind != TffJournalFile::NotAJournal) plan.remove.push_back(f);
    }
  };
  if (legacy) {
    // Journals from before links: every complete one, up to the first
    // damaged one of its file, oldest transaction first (as serial numbers,
    // so that LSNs that wrapped compare right).
    for (size_t f = 0; f < files.size(); ++f) {
      for (size_t j = 0; j < files[f].journals.size() && files[f].journals[j].complete; ++j) {
        if (!files[f].journals[j].records.empty()) plan.replay.emplace_back(f, j);
      }
    }
    std::stable_sort(plan.replay.begin(), plan.replay.end(),
                     [&](Ref a, Ref b) { return Integer(entry(a).LSN() - entry(b).LSN()) < 0; });
    plan.legacy = true;
    removeAllJournalFiles();
    return plan;
  }
  // The chain's newest start; without one readable, its oldest journal
  // known, which then does not follow what it names.
  bool any = false;
  DWORD start = 0;
  for (Ref r : all) {
    const TffJournalEntry& e = entry(r);
    if (!e.linkValid || e.before != 0) continue;
    start = any ? std::max(start, e.number) : e.number;
    any = true;
  }
  // The journal the chain goes on from: none at its start; after the
  // journals a fitting mark covers, the last of them (by its state word
  // when its file is still there, else any: ffFindTableMisfits then asks
  // the tables whether they hold the state it continues).
  std::optional<DWORD> from = DWORD(0);
  if (!any && plan.markFits && mark->chained) {
    const bool resumed = std::any_of(all.begin(), all.end(), [&](Ref r) {
      const TffJournalEntry& e = entry(r);
      return e.linkValid && e.chained && e.chain == mark->prev && Integer(e.number - mark->number) > 0;
    });
    if (resumed) {
      start = mark->number + 1;
      any = true;
      from = markedSeed;
    }
  }
  // Without its start, the chain after a fitting mark began where the mark
  // says: the commits of a first file moved out are counted from there,
  // though nothing of them can be replayed.
  std::optional<DWORD> headFrom;
  if (!any) {
    for (Ref r : all) {
      const TffJournalEntry& e = entry(r);
      if (!e.linkValid) continue;
      start = any ? std::min(start, e.number) : e.number;
      any = true;
    }
    auto afterMark = [&](Ref r) {
      const TffJournalEntry& e = entry(r);
      return e.linkValid && e.number == start && e.chained && e.chain == mark->id;
    };
    if (any && plan.markFits && mark->chained && mark->first != 0 && Integer(start - mark->first) > 0 &&
        std::any_of(all.begin(), all.end(), afterMark)) {
      headFrom = mark->first;
    }
    if (any && resume && !plan.markFits) {
      // Whatever journal the oldest one present follows: the tables it
      // writes are judged instead (ffFindTableMisfits).
      from.reset();
      plan.resumed = true;
    }
  }
  if (!any) {
    removeAllJournalFiles();
    return plan;
  }
  DWORD next = start;
  for (std::optional<DWORD> before = from;; ++next) {
    const auto it = std::find_if(all.begin(), all.end(), [&](Ref r) {
      const TffJournalEntry& e = entry(r);
      return e.complete && e.number == next && (!before || e.before == *before);
    });
    if (it == all.end()) break;
    plan.replay.push_back(*it);
    before = entry(*it).seed;
  }
  if (!plan.replay.empty() && entry(plan.replay.front()).chained) plan.chain = entry(plan.replay.front()).chain;
  // The break is at `next`: commits past it whose journals are complete are
  // lost, with those whose numbers no file holds before the newest of them.
  // A damaged journal with none complete after it is taken as the commit
  // a crash cut short, never acknowledged, unless a journal that begins a
  // file of its own follows it, complete or not (the commit a crash cut
  // short): that file was begun only once every journal before it was
  // flushed whole (rule 16a of the commit protocol), so the journal it
  // follows was complete, and is lost with those before it.
  DWORD newest = next - 1;
  for (Ref r : all) {
    const TffJournalEntry& e = entry(r);
    if (e.complete && Integer(e.number - newest) > 0 && Integer(e.number - start) >= 0) newest = e.number;
    const DWORD followed = e.number - 1;
    if (r.second == 0 && e.linkValid && e.before != 0 && Integer(followed - newest) > 0 &&
        Integer(followed - start) >= 0) {
      newest = followed;
    }
  }
  if (headFrom && plan.replay.empty()) next = *headFrom;
  plan.lostCommits = Integer(newest - (next - 1));
  plan.lostFrom = next;
  // Before the start, journals of a chain that a chained mark neither covers
  // nor follows, nor of the start's own chain (whose earlier starts were
  // done): an older chain put back after a newer one wrote the tables. Its
  // commits are lost, and its files kept, never removed unseen.
  std::optional<DWORD> startChain;
  for (Ref r : all) {
    const TffJournalEntry& e = entry(r);
    if (e.linkValid && e.before == 0 && e.number == start && e.chained) startChain = e.chain;
  }
  auto older = [&](const TffJournalEntry& e) {
    if (!mark || !mark->chained || !e.complete || !e.linkValid || !e.chained || e.records.empty()) return false;
    if (Integer(e.number - start) >= 0 || (startChain && e.chain == *startChain)) return false;
    return !(e.chain == mark->prev && Integer(e.number - mark->number) <= 0);
  };
  for (Ref r : all) {
    if (older(entry(r))) plan.lostOlder.push_back(entry(r).number);
  }
  plan.lostCommits += Integer(plan.lostOlder.size());
  // Set aside: the files of journals past the break, the file of the last
  // one replayed among them when a journal past it there could not be
  // read. One that holds replayed journals alone goes: put back, it would
  // be counted among the lost again.
  for (size_t f = 0; f < files.size(); ++f) {
    if (files[f].kind == TffJournalFile::NotAJournal) continue;
    const bool past = plan.lostCommits > 0 && std::any_of(files[f].journals.begin(), files[f].journals.end(),
                                                          [&](const TffJournalEntry& e) {
                                                            return (Integer(e.number - (next - 1)) > 0 &&
                                                                    Integer(e.number - start) >= 0) ||
                                                                   older(e);
                                                          });
    (past ? plan.keepAside : plan.remove).push_back(f);
  }
  return plan;
}

namespace {
// Seeds the mark's checksum: eight zero bytes never read back as a mark.
constexpr DWORD kCheckpointMarkSeed = 0x4B4D4346;  // "FCMK"
}  // namespace

std::vector<Byte> ffCheckpointMarkBytes(DWORD number, bool valid) {
  std::vector<Byte> b(size_t(ffcCheckpointMarkBytes), 0);
  ffPutDW(b.data(), 0, number);
  const DWORD crc = ffJournalCRC(b.data(), 4, kCheckpointMarkSeed);
  ffPutDW(b.data(), 4, valid ? crc : ~crc);
  return b;
}

namespace {
// Seeds the checksum of the mark of chain ids, apart from the older one's.
constexpr DWORD kChainMarkSeed = 0x4D434346;  // "FCCM"
}  // namespace

std::vector<Byte> ffChainMarkBytes(const TffCheckpointMark& mark, bool valid) {
  assert(mark.chained && mark.id != 0);
  // The older builds' mark reads as none: they know no chain ids, and
  // compare LSNs instead.
  std::vector<Byte> b = ffCheckpointMarkBytes(mark.number, false);
  b.resize(size_t(ffcCheckpointMarkBytes + ffcChainMarkBytes), 0);
  Byte* m = b.data() + ffcCheckpointMarkBytes;
  ffPutDW(m, 0, mark.id);
  ffPutDW(m, 4, mark.prev);
  ffPutDW(m, 8, mark.number);
  const DWORD crc = ffJournalCRC(m, 12, kChainMarkSeed);
  ffPutDW(m, 12, valid ? crc : ~crc);
  return b;
}

namespace {
// Seeds the reserve's checksum: zeros, as older builds leave there, never
// read back as a reserve.
constexpr DWORD kReserveSeed = 0x52534346;  // "FCSR"
DWORD ReserveCRC(const Byte* reserve, const Byte* rebaseTime) {
  return ffJournalCRC(reserve, 8, ffJournalCRC(rebaseTime, 8, kReserveSeed));
}
}  // namespace

std::vector<Byte> ffReserveBytes(const TffReserve& reserve, const Byte* rebaseTime) {
  std::vector<Byte> b(size_t(ffcReserveBytes), 0);
  ffPutDW(b.data(), 0, reserve.lsn);
  ffPutDW(b.data(), 4, reserve.number);
  ffPutDW(b.data(), 8, ReserveCRC(b.data(), rebaseTime));
  return b;
}

namespace {
// Seeds the chain start's checksum, with the id of the mark it follows.
constexpr DWORD kChainStartSeed = 0x53434346;  // "FCCS"
DWORD ChainStartCRC(const Byte* start, DWORD id) {
  Byte b[4];
  ffPutDW(b, 0, id);
  return ffJournalCRC(start, 4, ffJournalCRC(b, 4, kChainStartSeed));
}
}  // namespace

std::vector<Byte> ffChainStartBytes(const TffCheckpointMark& mark) {
  assert(mark.chained && mark.id != 0);
  std::vector<Byte> b(size_t(ffcChainStartBytes), 0);
  ffPutDW(b.data(), 0, mark.first);
  ffPutDW(b.data(), 4, ChainStartCRC(b.data(), mark.id));
  return b;
}

std::optional<TffReserve> ffParseReserve(const Byte* cfg, size_t size) {
  if (size < size_t(ffcReserveAt + ffcReserveBytes)) return std::nullopt;
  const Byte* r = cfg + ffcReserveAt;
  if (ffGetDW(r, 8) != ReserveCRC(r, cfg + 4)) return std::nullopt;
  return TffReserve{ffGetDW(r, 0), ffGetDW(r, 4)};
}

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

namespace {
// A file record for the table file `name` of a folder being recovered.
TffFileInfoPtr TableFileInfo(TffFileSystem& fs, const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  return TffFileInfoPtr(ffAllocFileInfo(name, ext.empty() ? ext : ext.substr(1), nullptr, &fs));
}

// The first bytes of the header of the table file `name`, up to its state
// stamp, into `head`: false when the file cannot be read or holds no header
// there (the replay meets what keeps it from reading the file). With
// `raiseUnread`, a file error (a read error, no right to read it) raises
// EffTableUnread instead.
using TableHead = Byte[ffhdr::StateCheck + 4];
bool ReadTableHead(TffFileSystem& fs, const std::string& name, TableHead& head, bool raiseUnread = false) {
  try {
    TffFileInfoPtr fi = TableFileInfo(fs, name);
    ffOpenFile(fi.get(), false, ffcShareAll, false, false);
    ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
  } catch (const EffFileError& e) {
    if (raiseUnread) throw EffTableUnread(name, ffFileErrorReason(e));
    return false;
  } catch (const Exception&) {
    return false;
  }
  return ffGetDW(head, ffhdr::Signature) == ffc_SigHeaderBlock;
}
}  // namespace

namespace {
bool UsesPad2(PffFileInfo fi, DWORD blockSize);

// What a chain writes into one table file, as ffFindTableMisfits judges it.
struct ChainTable {
  size_t file = 0;
  bool says = false;  // the chain names the state it continues, `expected`
  DWORD expected = 0;
  UInt64 expectedId = 0;  // and its id, 0 when it does not say
  // The header LSNs the chain writes, each with the id its header image
  // stamps (0: unstamped, or not known).
  std::map<DWORD, UInt64> own;
  // The chain's last header image, built along it from its first whole
  // one; empty when a change record does not continue what it holds.
  std::vector<Byte> head;
  // Each header image's used-block count with its LSN, in commit order;
  // false once one was not known (`head` empty at it).
  std::vector<std::pair<DWORD, DWORD>> growth;
  bool growthKnown = true;
  // The after images of its header block, in commit order: what `head`,
  // `own` and `growth` are built from (FollowHeader).
  std::vector<const TffJournalRecord*> headers;
};

// Builds `t.head`, `t.own` and `t.growth` along the chain's header images,
// from `start`: the header block the chain's first image continues when
// that image is a change record (its base on disk), else empty. A chain
// resumed past a checkpoint mark writes its files' headers as change
// records from its first journal on (rule 13 of the commit protocol: the
// whole image was in a journal the recovery before removed), and only the
// header it continues says how each of its commits grew the file.
// The state id a change record of a header block stamps (rule 23 of the
// commit protocol), from its ranges alone; 0 when they do not hold all of
// it. Each commit draws a new id, and the replaced LSN and id beside it
// change too, so its ranges hold the id but where a byte at its end is the
// same in both ids and far from any other change.
UInt64 IdOfHeaderChanges(const TffJournalRecord& r) {
  assert(r.changes);
  const DWORD from = DWORD(ffhdr::StateId), to = from + 8;
  for (size_t at = 0; at + 8 <= r.image.size();) {
    const DWORD off = ffGetDW(r.image.data(), at), n = ffGetDW(r.image.data(), at + 4);
    if (at + 8 + size_t(n) > r.image.size()) break;
    if (off <= from && off + n >= to) {
      const Byte* id = r.image.data() + at + 8 + (from - off);
      return UInt64(ffGetDW(id, 0)) | UInt64(ffGetDW(id, 4)) << 32;
    }
    at += 8 + size_t(n);
  }
  return 0;
}

void FollowHeader(ChainTable& t, std::vector<Byte> start) {
  t.head = std::move(start);
  t.own.clear();
  t.growth.clear();
  t.growthKnown = true;
  for (const TffJournalRecord* r : t.headers) {
    const bool header = !r->changes && r->image.size() >= size_t(ffcHeaderRecordSize) &&
                        ffGetDW(r->image.data(), ffhdr::Signature) == ffc_SigHeaderBlock;
    if (header) {
      t.head = r->image;
    } else if (r->changes && t.head.size() == r->BlockSize() && ffGetDW(t.head.data(), ffhdr::LSN) == r->baseLSN) {
      r->ApplyTo(t.head.data());
    } else {
      t.head.clear();
    }
    const TffHeaderState stamp = t.head.empty() ? TffHeaderState{} : ffHeaderState(t.head.data());
    // Without the header it continues, a change record still names the id
    // it stamps: a state a replay of it cut short left is told from another
    // history's (rule 34 of the commit protocol).
    t.own[r->LSN()] = stamp.stamped ? stamp.id : t.head.empty() && r->changes ? IdOfHeaderChanges(*r) : 0;
    if (t.head.empty()) t.growthKnown = false;
    else t.growth.emplace_back(ffGetDW(t.head.data(), ffhdr::UsedBlocks), r->LSN());
  }
}

// Rule 22 of the commit protocol, for the blocks the chain added to the
// file without an image of them (rules 9 and 14: a commit writes its new
// blocks itself, and any later change to such a block is journalled): each
// must be on disk as the commit that added it left it, with that commit's
// LSN. Answers the first that is not (an open cut the file back to its
// header while the chain was set aside, or a later commit wrote there and
// died); none when all are, or the chain does not say how it grew the
// file. Reads only.
std::optional<DWORD> MissingChainBlock(TffFileSystem& fs, const std::string& name, const ChainTable& t,
                                       const TffBlockChains& chains, const Byte* diskHead) {
  if (!t.growthKnown || t.head.size() < size_t(ffcHeaderRecordSize)) return std::nullopt;
  const DWORD blockSize = ffGetDW(diskHead, ffhdr::BlockSize);
  if (!ValidBlockSize(blockSize) || ffGetDW(t.head.data(), ffhdr::BlockSize) != blockSize) return std::nullopt;
  const DWORD used = ffGetDW(t.head.data(), ffhdr::UsedBlocks);
  TffFileInfoPtr fi;
  UInt64 size = 0;
  std::vector<Byte> b(blockSize);
  for (DWORD n = ffGetDW(diskHead, ffhdr::UsedBlocks); n < used; ++n) {
    const auto at = chains.find({name, n});
    if (at != chains.end() && at->second.whole) continue;  // the chain rebuilds it
    if (!fi) {
      fi = TableFileInfo(fs, name);
      ffOpenFile(fi.get(), false, ffcShareAll, false, false);
      size = ffGetFileSize(fi.get()).Value();
      fi->fiEncrypted = ffGetDW(diskHead, ffhdr::Encrypted) == 1;
      if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), blockSize);
    }
    if (size < (UInt64(n) + 1) * blockSize) return n;
    ffReadBlockAt(fi.get(), TffInt64::From(UInt64(n) * blockSize), blockSize, b.data());
    // The first commit whose header counts the block added it.
    const auto added = std::find_if(t.growth.begin(), t.growth.end(), [&](const auto& g) { return g.first > n; });
    if (added == t.growth.end() || ffGetDW(b.data(), ffhdr::LSN) != added->second) return n;
  }
  return std::nullopt;
}

}  // namespace

namespace {
// Rule 32 of the commit protocol: every commit writes the header of each
// file it writes (rule 6), so a chain without an image of a file's header
// names no state of it, and no judgement of the tables takes it as held or
// exact. Whether `plan`'s replay writes such a file (one gone since is
// skipped, as the replay skips it). Told from record headers alone: read
// to them, a journal keeps its first record of each file's header block
// beside the first of the file, so a chain read to its headers is judged
// as one read whole, and a silent one costs no image read.
std::set<std::string> SilentFiles(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                                  const TffRecoveryPlan& plan) {
  std::set<std::string> written, named;  // the files it writes; those it holds a header image of
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before) continue;
      written.insert(r.file);
      if (r.block == 0) named.insert(r.file);
    }
  }
  std::erase_if(written, [&](const std::string& name) { return named.count(name) != 0 || !fs.Exists(name); });
  return written;
}
bool SilentOnAFile(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  return !SilentFiles(fs, files, plan).empty();
}

// Whether the first journal `plan` replays writes a file the chain names
// no state of (rule 32 of the commit protocol): then no judgement of the
// tables takes any of it, and none of its head is held (HeldChainHead
// stops at that journal), so its images are not needed to set it aside.
bool SilentFromItsFirstJournal(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                               const TffRecoveryPlan& plan) {
  if (plan.legacy || plan.replay.empty()) return false;
  const std::set<std::string> silent = SilentFiles(fs, files, plan);
  const auto [f, j] = plan.replay.front();
  const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
  return std::any_of(records.begin(), records.end(),
                     [&](const TffJournalRecord& r) { return !r.before && silent.count(r.file) != 0; });
}
}  // namespace

std::vector<TffTableMisfit> ffFindTableMisfits(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                                               const TffRecoveryPlan& plan, bool* exact, bool* begun) {
  if (exact != nullptr) *exact = !plan.legacy;
  if (begun != nullptr) *begun = !plan.legacy;
  // Journals from before links are not one chain: each is replayed by
  // comparing LSNs, as it always was.
  if (plan.legacy) return {};
  std::map<std::string, ChainTable> tables;
  std::vector<std::string> order;  // as the chain first writes them
  TffBlockChains chains;
  for (const auto& [f, j] : plan.replay) {
    ffNoteBlockChains(files[f].journals[j].records, chains);
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before || r.block != 0) continue;
      auto [it, added] = tables.try_emplace(r.file);
      ChainTable& t = it->second;
      const bool header = !r.changes && r.image.size() >= size_t(ffcHeaderRecordSize) &&
                          ffGetDW(r.image.data(), ffhdr::Signature) == ffc_SigHeaderBlock;
      if (added) {
        order.push_back(r.file);
        t.file = f;
        // A chain's first image of a block is whole (rule 13 of the commit
        // protocol); a change record names the image it continues as well.
        if (r.changes) {
          t.expected = r.baseLSN;
          t.says = r.baseLSN != 1;
        } else if (header) {
          t.says = ffHeaderReplacedLSN(r.image.data(), t.expected);
          t.expectedId = ffHeaderState(r.image.data()).replacedId;
          // A file no checkpoint wrote since its build: the LSN alone would
          // be taken for a rebase's, its id names the state (ffsrjrnl.h).
          if (!t.says && t.expected == 1 && t.expectedId != 0 &&
              ffGetDW(r.image.data(), ffhdr::ReplacedLSNCheck) == (1 ^ ffcReplacedLSNCheck)) {
            t.says = true;
          }
        }
      }
      t.headers.push_back(&r);
    }
  }
  for (auto& [name, t] : tables) FollowHeader(t, {});
  std::vector<TffTableMisfit> misfits;
  if ((exact != nullptr || begun != nullptr) && SilentOnAFile(fs, files, plan)) {
    if (exact != nullptr) *exact = false;
    if (begun != nullptr) *begun = false;
  }
  bool fits = false;  // some table holds exactly the state the chain continues
  for (const std::string& name : order) {
    const ChainTable& t = tables[name];
    // Until the file is known to hold exactly the state the chain continues
    // (or, for `begun`, one the chain's own header image stamped).
    const bool allExact = exact != nullptr && *exact;
    const bool allBegun = begun != nullptr && *begun;
    if (exact != nullptr) *exact = false;
    if (begun != nullptr) *begun = false;
    if (t.says && !fs.Exists(name)) {
      // Gone since (a table deleted, a rebuild's work file cleaned up): the
      // replay skips it, so there is nothing of it to tear.
      if (exact != nullptr) *exact = allExact;
      if (begun != nullptr) *begun = allBegun;
      continue;
    }
    if (!t.says) continue;
    TableHead head;
    if (!ReadTableHead(fs, name, head, true)) continue;
    const TffHeaderState state = ffHeaderState(head);
    const DWORD found = state.lsn;
    // Rule 23 of the commit protocol: a chain that names the id of the
    // state it continues fits only the file of that history.
    const bool twin = found == t.expected && t.expectedId != 0 && state.id != t.expectedId;
    if (!twin && found == t.expected) fits = true;
    // A state the chain wrote (a checkpoint of it cut short): by its id
    // too where both say one, since a later save may have drawn the same
    // LSN once this chain was out of the folder (a start counts LSNs on
    // from those it sees).
    const auto own = t.own.find(found);
    const bool ownState = own != t.own.end() && (own->second == 0 || !state.stamped || own->second == state.id);
    if (!twin && (found == t.expected || ownState)) {
      std::optional<DWORD> missing;
      try {
        const TffJournalRecord& first = *t.headers.front();
        const DWORD blockSize = ffGetDW(head, ffhdr::BlockSize);
        if (!t.growthKnown && first.changes && found == first.baseLSN && first.BlockSize() == blockSize) {
          // The header on disk is the one the chain's first image continues.
          std::vector<Byte> start(blockSize);
          TffFileInfoPtr fi = TableFileInfo(fs, name);
          ffOpenFile(fi.get(), false, ffcShareAll, false, false);
          ffReadFileExactAt(fi.get(), TffInt64{}, blockSize, start.data());
          FollowHeader(tables[name], std::move(start));
        }
        missing = MissingChainBlock(fs, name, t, chains, head);
        const bool holdsStart = found == t.expected && t.growthKnown && !missing;
        if (exact != nullptr) *exact = allExact && holdsStart;
        // Rule 33 of the commit protocol: a state only this chain's own
        // commits stamped (its id, drawn at random, on both sides) was
        // written by a replay of this very chain that a kill cut short.
        // (Looked up again: FollowHeader above may have rebuilt `t.own`.)
        const auto stamp = t.own.find(found);
        // A change record whose base the chain does not hold still names
        // the id it stamps (FollowHeader).
        const bool stampedOwn =
            stamp != t.own.end() && stamp->second != 0 && state.stamped && stamp->second == state.id;
        if (begun != nullptr) *begun = allBegun && (holdsStart || (stampedOwn && !missing));
      } catch (const EffFileError& e) {
        throw EffTableUnread(name, ffFileErrorReason(e));
      } catch (const Exception&) {
        // The replay meets what keeps it from reading the file.
      }
      if (missing) misfits.push_back(TffTableMisfit{name, t.file, t.expected, found, false, false, false, missing});
      continue;
    }
    misfits.push_back(
        TffTableMisfit{name, t.file, t.expected, found, Integer(found - t.expected) > 0, twin, false, std::nullopt});
  }
  for (TffTableMisfit& m : misfits) m.othersFit = fits;
  return misfits;
}

namespace {
// Rule 30 of the commit protocol: whether the tables hold every record of
// the journals `plan` replays as a replay of them left the tables: each
// block they write carries, on disk, the LSN of their newest image of it,
// and each header, where those images say it, the id the newest stamps.
// Reads only. Any doubt (a file gone or unreadable, a block short, a
// record the tables lack) answers false: a run the tables may lack is never
// taken for held, and is counted lost instead.
bool TablesHoldChain(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  TffBlockChains chains;
  std::map<std::string, ChainTable> tables;  // the header images of each file
  for (const auto& [f, j] : plan.replay) {
    const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
    ffNoteBlockChains(records, chains);
    for (const TffJournalRecord& r : records) {
      if (!r.before && r.block == 0) tables[r.file].headers.push_back(&r);
    }
  }
  if (chains.empty()) return false;
  try {
    std::string name;  // the file open in `fi`, with its header and block size
    TffFileInfoPtr fi;
    Byte head[ffhdr::StateCheck + 4];
    DWORD blockSize = 0;
    std::vector<Byte> b;
    // By file, then block: each file is opened once, its header first.
    for (const auto& [at, chain] : chains) {
      if (at.first != name) {
        name = at.first;
        // A file whose header the chain holds no image of: it names no
        // state of it (rule 32), and nothing says the tables hold it.
        if (at.second != 0 || !fs.Exists(name)) return false;
        fi = TableFileInfo(fs, name);
        ffOpenFile(fi.get(), false, ffcShareAll, false, false);
        ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
        if (ffGetDW(head, ffhdr::Signature) != ffc_SigHeaderBlock) return false;
        blockSize = ffGetDW(head, ffhdr::BlockSize);
        if (!ValidBlockSize(blockSize)) return false;
        fi->fiEncrypted = ffGetDW(head, ffhdr::Encrypted) == 1;
        if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), blockSize);
        b.resize(blockSize);
      }
      if (at.second == 0) {
        ChainTable& t = tables[name];
        FollowHeader(t, {});
        const TffHeaderState state = ffHeaderState(head);
        const auto own = t.own.find(state.lsn);
        if (state.lsn != chain.to || own == t.own.end()) return false;
        // At that LSN, the state of another history (a twin folder's).
        if (own->second != 0 && (!state.stamped || own->second != state.id)) return false;
        continue;
      }
      if (ffGetFileSize(fi.get()).Value() < (UInt64(at.second) + 1) * blockSize) return false;
      ffReadBlockAt(fi.get(), TffInt64::From(UInt64(at.second) * blockSize), blockSize, b.data());
      if (ffGetDW(b.data(), ffhdr::LSN) != chain.to) return false;
    }
  } catch (const Exception&) {
    return false;
  }
  return true;
}

// How many of the first journals `plan` replays the tables hold already.
// Builds before this one set aside the file of the last journal an open
// replayed beside the files past the break; put back after a save moved
// the folder's mark on, that journal heads the chain again though the
// tables hold it. A journal is held when every table it writes holds the
// state it or a later journal of the chain wrote (by LSN, and by stamp id
// where the chain says it, as ffFindTableMisfits takes a state the chain
// wrote), or a state past the chain's last (a later save), and one of them
// holds a state of the chain. Reads table headers only.
size_t HeldChainHead(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  if (plan.legacy || plan.replay.empty()) return 0;
  std::map<std::string, ChainTable> tables;
  std::map<std::string, std::vector<size_t>> writers;  // per table, the journals writing its header, in order
  std::vector<std::set<std::string>> writes(plan.replay.size());  // the tables each journal writes
  for (size_t i = 0; i < plan.replay.size(); ++i) {
    const auto& [f, j] = plan.replay[i];
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before) continue;
      // Every file it writes: one whose header it holds no image of names
      // no state, and is held by no judgement (rule 32).
      writes[i].insert(r.file);
      if (r.block != 0) continue;
      tables[r.file].headers.push_back(&r);
      writers[r.file].push_back(i);
    }
  }
  // Per table, the last journal whose state it holds (a state past the
  // chain's: the last that writes it), and whether that is a state of the chain.
  struct Held {
    size_t to = 0;
    bool chainState = false;
  };
  std::map<std::string, std::optional<Held>> held;
  for (auto& [name, t] : tables) {
    FollowHeader(t, {});
    TableHead head;
    if (!ReadTableHead(fs, name, head)) continue;
    const TffHeaderState state = ffHeaderState(head);
    const std::vector<size_t>& by = writers[name];
    for (size_t k = 0; k < t.headers.size(); ++k) {
      const UInt64 id = t.own[t.headers[k]->LSN()];
      if (t.headers[k]->LSN() == state.lsn && (id == 0 || !state.stamped || id == state.id)) held[name] = Held{by[k], true};
    }
    // The state the chain's first image of the table continues, when it says.
    const TffJournalRecord& first = *t.headers.front();
    DWORD continues = first.baseLSN;
    const bool says = first.changes || (first.image.size() >= size_t(ffcHeaderRecordSize) &&
                                        ffGetDW(first.image.data(), ffhdr::Signature) == ffc_SigHeaderBlock &&
                                        ffHeaderReplacedLSN(first.image.data(), continues));
    if (!held[name] && says && state.lsn != continues && Integer(state.lsn - t.headers.back()->LSN()) > 0) {
      held[name] = Held{by.back(), false};
    }
  }
  size_t n = 0;
  while (n < plan.replay.size() && !writes[n].empty()) {
    bool all = true, ofChain = false;
    for (const std::string& name : writes[n]) {
      const std::optional<Held>& h = held[name];
      all = all && h && h->to >= n;
      ofChain = ofChain || (h && h->chainState);
    }
    if (!all || !ofChain) break;
    ++n;
  }
  return n;
}
}  // namespace

namespace {
// The commits of the chain `plan` follows that the tables lack: those it
// replays and those past its break. Counted by the chain's numbers, as the
// open that sets files aside counts them, so a damaged or missing journal
// among them is a commit too: the words of a refusal promise the loss that
// moving the files out, or setting them aside, reports.
Integer ChainCommits(const TffRecoveryPlan& plan) { return Integer(plan.replay.size()) + plan.lostCommits; }

// What moving the journal files `chain` (indexes into `names`) away would
// cost: their names in commit order, the `commits` they hold and every
// table file those commits write, whichever table refused the folder.
std::string CostOfMovingJournals(const std::vector<std::string>& names, const std::vector<TffJournalFile>& files,
                                 const std::set<size_t>& chain, Integer commits) {
  // Ordered by the first number of the chain each file holds: files are
  // reused, so neither their names nor their text order say which came first.
  // A damaged journal's link that reads back intact places its file too.
  std::vector<std::pair<DWORD, size_t>> order;
  std::set<std::string> tables;
  for (size_t f : chain) {
    DWORD first = 0;
    bool numbered = false;
    for (const TffJournalEntry& e : files[f].journals) {
      if (e.linkValid && (!numbered || Integer(e.number - first) < 0)) first = e.number;
      numbered |= e.linkValid;
      if (!e.complete) continue;
      for (const TffJournalRecord& r : e.records) {
        if (!r.before) tables.insert(ExtractFileName(r.file));
      }
    }
    order.emplace_back(first, f);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return Integer(a.first - b.first) < 0; });
  std::string journals, written;
  for (const auto& [n, f] : order) journals += (journals.empty() ? "" : ", ") + ExtractFileName(names[f]);
  for (const std::string& t : tables) written += (written.empty() ? "" : ", ") + t;
  return "move the journal files " + journals + " (in commit order) out of the folder and open it again: that loses " +
         "all " + IntToStr(Int64(commits)) + " commit(s) they hold, in every table file they write (" + written +
         "), not only in the table named here.";
}
}  // namespace

std::string ffSettleTableMisfits(const std::vector<std::string>& names, const std::vector<TffJournalFile>& files,
                                 const std::optional<TffCheckpointMark>& mark,
                                 const std::vector<TffTableMisfit>& misfits, TffRecoveryPlan& plan) {
  assert(!misfits.empty());
  std::set<size_t> chain(plan.keepAside.begin(), plan.keepAside.end());
  for (const auto& r : plan.replay) chain.insert(r.first);
  // Only when no table of the chain holds the state it continues: one that
  // does says the chain is this folder's, and the newer table was put in
  // from a later state (with its mark): refused like an older one.
  const bool allNewer = std::all_of(misfits.begin(), misfits.end(),
                                    [](const TffTableMisfit& m) { return m.newer && !m.othersFit; });
  if (allNewer && mark && mark->chained && !plan.markFits) {
    // The folder's mark is of another chain, and the table went on past
    // this one: a chain set aside before, or one superseded by the commits
    // after it, put back. Its commits stay lost; replayed, they would write
    // over the newer tables.
    plan.lostCommits = ChainCommits(plan);
    plan.lostFrom = files[plan.replay.front().first].journals[plan.replay.front().second].number;
    plan.replay.clear();
    plan.chain = 0;
    plan.keepAside.assign(chain.begin(), chain.end());
    std::erase_if(plan.remove, [&](size_t f) { return chain.count(f) != 0; });
    return {};
  }
  std::string text;
  for (const TffTableMisfit& misfit : misfits) {
    const std::string lsns = " (its header is at LSN " + IntToStr(Int64(misfit.found)) +
                             ", the journal continues LSN " + IntToStr(Int64(misfit.expected)) + ")";
    const std::string why =
        misfit.missingBlock
            ? " holds the state the journal " + names[misfit.file] + " continues" + lsns + ", but not block " +
                  IntToStr(Int64(*misfit.missingBlock)) +
                  ", which the journal's commits added to it without an image of it: an open cut the file back to "
                  "the blocks its header counts while the journal was out of the folder or set aside, so the "
                  "journal's commits can no longer be written into it."
        : misfit.twin ? " holds a state at the LSN the journal " + names[misfit.file] + " continues" + lsns +
                          ", but of another history: it comes from another copy of the folder, which went on by "
                          "itself."
        : misfit.newer ? " is newer than the state the journal " + names[misfit.file] + " was written for" + lsns +
                           ": it holds commits made after that journal (a journal put back after it was set aside, "
                           "or a table file from a later backup)."
                       : " is older than the state the journal " + names[misfit.file] + " was written for" + lsns +
                           ": it was probably restored from a backup while journals of later commits waited.";
    text += (text.empty() ? "The table file " : " The table file ") + misfit.table + why;
  }
  const char* which = misfits.size() > 1 ? "files" : "file";
  return text + " Nothing was written. Put back the table " + which + " the journals were written for and open the " +
         "folder again; or " + CostOfMovingJournals(names, files, chain, ChainCommits(plan));
}

std::set<std::string> ffTablesWritten(TffFileSystem& fs, const std::vector<TffJournalRecord>& records) {
  std::set<std::string> tables;
  for (const TffJournalRecord& r : records) {
    if (!r.before && tables.count(r.file) == 0 && fs.Exists(r.file)) tables.insert(r.file);
  }
  return tables;
}

std::string ffCheckRecoveryWritable(TffFileSystem& fs, std::string_view folder, const std::set<std::string>& tables,
                                    bool mark, std::string& file) {
  const std::string dir = ExcludeTrailingPathDelimiter(folder);
  if (access(dir.c_str(), W_OK) != 0) {
    const int error = errno;
    file = dir;
    return "The folder " + dir + " cannot be written (" +
           (error == EROFS ? std::string("it is on a read-only file system") : std::string(strerror(error))) +
           "), so its journals cannot be recovered. Nothing was written. Open it where it can be written.";
  }
  // Every file that cannot be written is named, each with what would put
  // it right, so that one open tells a person all there is to do.
  std::string refusal;
  auto refuse = [&](const std::string& name, const Exception& e) {
    const auto* fe = dynamic_cast<const EffFileError*>(&e);
    const bool linked = fe != nullptr && fe->OSError() == EMLINK;
    if (file.empty()) file = name;
    refusal += std::string(refusal.empty() ? "" : " ") + "The file " + name + " cannot be written (" +
               (linked ? std::string("it ") + ffLinkedFileWords() + "): " + ffLinkAdvice() + "."
                       : ffFileErrorReason(e) + "): give the user who opens the folder the right to write it, or "
                                                "open the folder where it can be written.");
  };
  file.clear();
  for (const std::string& name : tables) {
    try {
      TffFileInfoPtr fi = TableFileInfo(fs, name);
      // Opened as the replay opens it: a file that falls back to reading
      // would pass here and fail the replay after other tables were written.
      ffOpenFileForWriting(fi.get(), ffcShareExclusive, false);
    } catch (const Exception& e) {
      refuse(name, e);
    }
  }
  const std::string cfg = IncludeTrailingPathDelimiter(dir) + ffcTransConfigName;
  if (mark && fs.Exists(cfg)) {
    try {
      // The mark's write makes a new file renamed over it (rule 29 of the
      // commit protocol): tried, short of the rename.
      ffTryControlFileWrite(fs, folder);
    } catch (const Exception& e) {
      refuse(cfg, e);
    }
  }
  if (refusal.empty()) return {};
  return refusal + " So the journals of the folder " + dir + " cannot be recovered. Nothing was written.";
}

std::string ffAsideName(TffFileSystem& fs, const std::string& name, const char* suffix,
                        const std::set<std::string>& taken) {
  std::string aside = name + suffix;
  for (int n = 2; fs.Exists(aside) || taken.count(aside) != 0; ++n) aside = name + suffix + IntToStr(Int64(n));
  // Names that would not fit are passed over as no journal's
  // (ffReadJournalFile): an aside name is never cut.
  assert(ExtractFileName(aside).size() <= ffcMaxShStr);
  return aside;
}

std::string ffKeepJournalAside(TffFileSystem& fs, const std::string& name, const char* suffix) {
  std::string aside = ffAsideName(fs, name, suffix);
  fs.Rename(name, aside);
  return aside;
}

namespace {
// Layout of the set-aside decision: "FFSD", the bytes after the head, a
// CRC-32 of them (seeded: zeros never check out), 4 spare; then the lost
// commits (4), flags (4: 1 superseded, 2 moved), the count of moves (4), the
// highest LSN (4) and journal number (4), and per move: flags (1: foreign),
// its size (8), its head (4), then the name, the aside name (each a byte of
// length and the bytes) and the owner's words (2 bytes of length and the
// bytes).
constexpr DWORD kDecisionSig = 0x44534646;  // "FFSD"
constexpr DWORD kDecisionSeed = 0x44414646;
constexpr size_t kDecisionFixed = 20;  // the body before the moves
// A journal file's first header and the first record's header lie well
// within it.
constexpr size_t kDecidedHeadBytes = 4096;
constexpr DWORD kDecidedHeadSeed = 0x48414646;

void DecisionPutString(std::vector<Byte>& b, const std::string& s, size_t lengthBytes) {
  const size_t n = std::min(s.size(), lengthBytes == 1 ? size_t(255) : size_t(65535));
  b.push_back(Byte(n));
  if (lengthBytes == 2) b.push_back(Byte(n >> 8));
  b.insert(b.end(), s.begin(), s.begin() + Integer(n));
}
bool DecisionGetString(const Byte* p, size_t end, size_t& at, size_t lengthBytes, std::string& s) {
  if (at + lengthBytes > end) return false;
  const size_t n = lengthBytes == 1 ? p[at] : size_t(p[at]) | (size_t(p[at + 1]) << 8);
  at += lengthBytes;
  if (at + n > end) return false;
  s.assign(reinterpret_cast<const char*>(p + at), n);
  at += n;
  return true;
}

}  // namespace

std::vector<Byte> ffSetAsideDecisionBytes(const TffSetAsideDecision& d) {
  std::vector<Byte> b(size_t(ffcSetAsideDecisionHead + kDecisionFixed), 0);
  ffPutDW(b.data(), ffcSetAsideDecisionHead, DWORD(d.lostCommits));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 4, (d.superseded ? 1 : 0) | (d.moved ? 2 : 0));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 8, DWORD(d.moves.size()));
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 12, d.highestLSN);
  ffPutDW(b.data(), ffcSetAsideDecisionHead + 16, d.highestNumber);
  for (const TffSetAsideMove& m : d.moves) {
    assert(!m.name.empty() && m.name.size() <= 255 && !m.aside.empty() && m.aside.size() <= 255);
    b.push_back(m.foreign ? 1 : 0);
    for (int i = 0; i < 8; ++i) b.push_back(Byte(m.size >> (8 * i)));
    for (int i = 0; i < 4; ++i) b.push_back(Byte(m.head >> (8 * i)));
    DecisionPutString(b, m.name, 1);
    DecisionPutString(b, m.aside, 1);
    DecisionPutString(b, m.owner, 2);
  }
  ffPutDW(b.data(), 0, kDecisionSig);
  ffPutDW(b.data(), 4, DWORD(b.size() - ffcSetAsideDecisionHead));
  ffPutDW(b.data(), 8, ffJournalCRC(b.data() + ffcSetAsideDecisionHead, b.size() - ffcSetAsideDecisionHead, kDecisionSeed));
  return b;
}

std::optional<TffSetAsideDecision> ffParseSetAsideDecision(const Byte* p, size_t size) {
  if (size < size_t(ffcSetAsideDecisionHead + kDecisionFixed) || ffGetDW(p, 0) != kDecisionSig) return std::nullopt;
  const DWORD bytes = ffGetDW(p, 4);
  if (bytes < kDecisionFixed || bytes > size - ffcSetAsideDecisionHead) return std::nullopt;
  if (ffGetDW(p, 8) != ffJournalCRC(p + ffcSetAsideDecisionHead, bytes, kDecisionSeed)) return std::nullopt;
  const Byte* q = p + ffcSetAsideDecisionHead;
  TffSetAsideDecision d;
  d.lostCommits = Integer(ffGetDW(q, 0));
  d.superseded = (ffGetDW(q, 4) & 1) != 0;
  d.moved = (ffGetDW(q, 4) & 2) != 0;
  const DWORD count = ffGetDW(q, 8);
  d.highestLSN = ffGetDW(q, 12);
  d.highestNumber = ffGetDW(q, 16);
  size_t at = kDecisionFixed;
  for (DWORD i = 0; i < count; ++i) {
    TffSetAsideMove m;
    if (at + 13 > bytes) return std::nullopt;
    m.foreign = (q[at] & 1) != 0;
    for (int k = 0; k < 8; ++k) m.size |= UInt64(q[at + 1 + size_t(k)]) << (8 * k);
    m.head = ffGetDW(q, at + 9);
    at += 13;
    if (!DecisionGetString(q, bytes, at, 1, m.name) || !DecisionGetString(q, bytes, at, 1, m.aside) ||
        !DecisionGetString(q, bytes, at, 2, m.owner) || m.name.empty() || m.aside.empty()) {
      return std::nullopt;
    }
    d.moves.push_back(std::move(m));
  }
  if (at != bytes) return std::nullopt;
  return d;
}

DWORD ffSetAsideFileHead(TffFileSystem& fs, const std::string& name, UInt64 size) {
  try {
    TffFileInfoPtr fi = ffNewFileInfo(name, ffcJournalExt, nullptr, &fs);
    fi->fiName = name;  // as it is: a file record forces the journal's extension
    ffOpenFileToRead(fi.get());
    std::vector<Byte> b(size_t(std::min<UInt64>(size, kDecidedHeadBytes)));
    if (!b.empty()) ffReadFileExactAt(fi.get(), TffInt64{}, DWORD(b.size()), b.data());
    return ffJournalCRC(b.data(), b.size(), kDecidedHeadSeed);
  } catch (const Exception&) {
    // Unreadable (another user's, gone): told apart from any file read.
    return 0;
  }
}

bool ffIsDecidedFile(TffFileSystem& fs, const std::string& name, UInt64 size, const TffSetAsideMove& m) {
  return ExtractFileName(name) == m.name && size == m.size && ffSetAsideFileHead(fs, name, size) == m.head;
}

namespace {

// The pad an encrypted file was written with: the one under which a block's
// own-number field reads back as its number. Pad 1 when no block tells.
bool UsesPad2(PffFileInfo fi, DWORD blockSize) {
  const UInt64 size = ffGetFileSize(fi).Value();
  std::vector<Byte> raw(blockSize), b(blockSize);
  for (DWORD n = 1; n < 9 && UInt64(n + 1) * blockSize <= size; ++n) {
    ffReadFileExactAt(fi, TffInt64::From(UInt64(n) * blockSize), blockSize, raw.data());
    b = raw;
    ffDecodeBlock1(b.data(), blockSize, DWORD(n * blockSize));
    if (ffGetDW(b.data(), ffhdr::ThisBlock) == n) return false;
    b = raw;
    ffDecodeBlock2(b.data(), blockSize, DWORD(n * blockSize));
    if (ffGetDW(b.data(), ffhdr::ThisBlock) == n) return true;
  }
  return false;
}
}  // namespace

bool ffScrambledWithPad2(PffFileInfo fi, DWORD blockSize) { return UsesPad2(fi, blockSize); }

void ffReplayJournal(TffFileSystem& fs, const std::vector<TffJournalRecord>& records, bool afterImages,
                     bool skipNewer, const TffBlockChains* chains) {
  struct Target {
    TffFileInfoPtr fi;
    // The used-block count of the header on disk before this journal. A
    // block at or past it is no part of the committed table, whatever LSN
    // it carries: a commit that wrote new blocks before its journal and died
    // leaves them with an LSN the next run may hand out again, lower.
    DWORD usedBlocks = 0;
  };
  std::map<std::string, Target> files;
  for (const auto& r : records) {
    if (r.before == afterImages) continue;
    auto it = files.find(r.file);
    if (it == files.end()) {
      if (!fs.Exists(r.file)) continue;
      TffFileInfoPtr fi = TableFileInfo(fs, r.file);
      ffOpenFileForWriting(fi.get(), ffcShareExclusive, false);
      Byte head[32];
      ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
      fi->fiEncrypted = ffGetDW(head, ffhdr::Encrypted) == 1;
      if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), r.BlockSize());
      it = files.emplace(r.file, Target{std::move(fi), ffGetDW(head, ffhdr::UsedBlocks)}).first;
    }
    PffFileInfo fi = it->second.fi.get();
    const DWORD n = r.BlockSize();
    const TffInt64 pos = TffInt64::From(UInt64(r.block) * n);
    // The newest image of the block up to which the LSN on disk is compared.
    DWORD lsn = r.LSN();
    if (!r.before && chains) {
      const auto at = chains->find({r.file, r.block});
      if (at != chains->end() && at->second.whole) {
        // The chain's first image puts the block right whatever the disk
        // holds: what comes before it is not needed. The journals replayed
        // lie between two checkpoints, so their LSNs are close enough to
        // compare as serial numbers, across a rebase too.
        if (Integer(r.LSN() - at->second.from) < 0) continue;
        lsn = at->second.to;
      }
    }
    if (skipNewer && !r.before && r.block < it->second.usedBlocks && ffGetFileSize(fi).Value() >= pos.Value() + n) {
      std::vector<Byte> disk(n);
      ffReadBlockAt(fi, pos, n, disk.data());
      // Compared as serial numbers: after the LSNs are rebased (they wrap
      // at 2^32), a new small LSN is still newer than the large ones the
      // blocks on disk carry from before.
      if (Integer(ffGetDW(disk.data(), ffhdr::LSN) - lsn) > 0) continue;
    }
    if (!r.changes) {
      ffWriteBlockAt(fi, pos, n, r.image.data());
      continue;
    }
    // Over the image the block's previous record left, written by the
    // replay of an older journal or by the commit itself: the block exists.
    // Only over the image the changes were made from: over any other they
    // would make a block that never was.
    std::vector<Byte> b(n);
    ffReadBlockAt(fi, pos, n, b.data());
    if (ffGetDW(b.data(), ffhdr::LSN) != r.baseLSN) continue;
    r.ApplyTo(b.data());
    ffWriteBlockAt(fi, pos, n, b.data());
  }
  for (auto& [name, target] : files) ffFlushFile(target.fi.get());
}

namespace {
// Whether the mark in `f` was written by a build that writes reserves: each
// of its marks goes with the chain start bound to the mark's id (valid or
// withdrawn), and the older builds' mark before it reads as none.
bool MarkOfAReserveBuild(const TffControlFile& f) {
  if (f.headBytes < size_t(ffcChainStartAt + ffcChainStartBytes)) return false;
  const Byte* h = f.head.data();
  const std::vector<Byte> older = ffCheckpointMarkBytes(ffGetDW(h, ffcCheckpointMarkAt));
  if (std::equal(older.begin(), older.end(), h + ffcCheckpointMarkAt)) return false;
  TffCheckpointMark mark{0, true, ffGetDW(h, ffcChainMarkAt), 0};
  if (mark.id == 0) return false;
  mark.first = ffGetDW(h, ffcChainStartAt);
  const std::vector<Byte> start = ffChainStartBytes(mark);
  return std::equal(start.begin(), start.end(), h + ffcChainStartAt);
}

// The reserve FFSTRAN.CFG holds (rule 27 of the commit protocol); none when
// it holds none (an older build's, one of the round before a rebase,
// missing, another user's), or one an older build left behind the mark it
// wrote since: its journals went on past that reserve.
std::optional<TffReserve> FolderReserve(TffFileSystem& fs, std::string_view folder) {
  // Unreadable: the open is refused over it before this is asked.
  const TffControlRead cfg = ffReadControlFile(fs, folder);
  if (!cfg.Own() || !MarkOfAReserveBuild(cfg.file)) return std::nullopt;
  return ffParseReserve(cfg.file.head.data(), cfg.file.headBytes);
}

// Rule R1 of ffsrfrec.h: every journal `plan` leaves out as covered by the
// folder's checkpoint mark is held by each table file it writes, by that
// file's own header. Answers the refusal's text; empty when all are.
// `named`, when given, receives the files whose journals the text names.
std::string CheckCoveredJournalsHeld(TffFileSystem& fs, const std::vector<std::string>& names,
                                     const std::vector<TffJournalFile>& files, const TffCheckpointMark& mark,
                                     const std::string& cfgName, std::set<size_t>* named = nullptr) {
  std::map<std::string, std::optional<DWORD>> headers;  // file -> its header's LSN, when it has one
  auto headerLSN = [&](const std::string& file) -> std::optional<DWORD> {
    auto [it, added] = headers.try_emplace(file);
    if (!added) return it->second;
    try {
      if (!fs.Exists(file)) return std::nullopt;  // deleted since: nothing to hold
      Byte head[ffhdr::LSN + 4];
      TffFileInfoPtr fi = TableFileInfo(fs, file);
      ffOpenFile(fi.get(), false, ffcShareAll, false, false);
      ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
      if (ffGetDW(head, ffhdr::Signature) == ffc_SigHeaderBlock) it->second = ffGetDW(head, ffhdr::LSN);
    } catch (const Exception&) {
      // The replay or the table's open meets what keeps it from reading it.
    }
    return it->second;
  };
  std::string behind;
  std::set<std::string> behindFiles;
  for (size_t f = 0; f < files.size(); ++f) {
    for (const TffJournalEntry& e : files[f].journals) {
      if (!e.complete || !e.linkValid || Integer(e.number - mark.number) > 0) continue;
      if (mark.chained ? e.chain != mark.prev : e.chained) continue;
      const DWORD lsn = e.LSN();
      if (lsn == 0) continue;
      for (const TffJournalRecord& r : e.records) {
        if (r.before || behindFiles.count(r.file) != 0) continue;
        const std::optional<DWORD> found = headerLSN(r.file);
        // As serial numbers, as commits compare LSNs.
        if (!found || Integer(*found - lsn) >= 0) continue;
        behindFiles.insert(r.file);
        if (named != nullptr) named->insert(f);
        behind += (behind.empty() ? " " : "; ") + r.file + " is at LSN " + IntToStr(Int64(*found)) +
                  ", before the commit of LSN " + IntToStr(Int64(lsn)) + " that the journal " + names[f] + " holds";
      }
    }
  }
  if (behind.empty()) return {};
  return "The checkpoint mark in " + cfgName + " says that the tables hold every journal up to number " +
         IntToStr(Int64(mark.number)) + ", but they do not:" + behind + ". " + cfgName +
         " is ahead of the tables: it was put in from a later state or another copy of the folder. Nothing was "
         "written. Put back the folder's own " + ffcTransConfigName + "; or move " + cfgName +
         " out of the folder and open it again, and the journals are replayed by the LSNs the tables hold.";
}

// Rule 27 of the commit protocol: no journal number past the reserve of
// FFSTRAN.CFG was handed out while that file was the folder's (a commit
// writes the next reserve, flushed, first). A journal of the folder
// numbered past it was written under a later FFSTRAN.CFG: this one was put
// back from a backup or another copy, with whatever tables came with it,
// whose record agrees with them and says nothing of the saves since.
// Answers the refusal's text; empty when no journal is past the reserve
// (or FFSTRAN.CFG holds none: an older build's, one of the round before a
// rebase, or none at all).
std::string CheckTransConfigNotBehindJournals(TffFileSystem& fs, std::string_view folder,
                                              const std::vector<std::string>& names,
                                              const std::vector<TffJournalFile>& files, const std::string& cfgName) {
  const std::optional<TffReserve> reserve = FolderReserve(fs, folder);
  if (!reserve) return {};
  std::optional<size_t> past;  // the file of the newest journal past it
  DWORD newest = reserve->number;
  for (size_t f = 0; f < files.size(); ++f) {
    for (const TffJournalEntry& e : files[f].journals) {
      // As serial numbers, as the chain compares them; a journal a death
      // cut short drew its number as any other. A chain no mark was written
      // for (rule 19f: the file took no write) went on past the reserve of
      // the very file it found.
      if (!e.linkValid || Integer(e.number - newest) <= 0) continue;
      if (e.chained && (e.chain & ffcUnmarkedChainBit) != 0) continue;
      newest = e.number;
      past = f;
    }
  }
  if (!past) return {};
  return "The folder's record " + cfgName + " is older than its journals: the journal " + names[*past] +
         " is numbered " + IntToStr(Int64(newest)) + ", past every number handed out while that " +
         ffcTransConfigName + " was the folder's (" + IntToStr(Int64(reserve->number)) +
         "). It was put back from a backup or another copy of the folder, with any table put back with it. "
         "Nothing was written, and the folder's journals wait. Put back the folder's own " + ffcTransConfigName +
         " and the table files it last held, and open the folder again; or, to keep what was put back, move the "
         "journal files (*." + ffcJournalExt + ") out of the folder first: the commits they hold are then lost.";
}

// Whether every journal of `files` was numbered before the chain `mark`
// started: journal numbers are never given twice and a chain numbers from
// past every journal its folder had seen (rule 27 of the commit protocol),
// so each was written before the file that holds `mark` was, and none
// tells that file behind the tables. A journal without a number, or a mark
// that does not say where its chain starts, tells nothing: false.
bool JournalsBeforeMarksChain(const std::vector<TffJournalFile>& files, const std::optional<TffCheckpointMark>& mark) {
  if (!mark || !mark->chained || mark->first == 0) return false;
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (!e.linkValid) {
        if (e.complete) return false;
        continue;
      }
      if (Integer(e.number - mark->first) >= 0) return false;
    }
  }
  return true;
}

// Whether the folder's journals hold commits its tables lack: commits to
// replay, or commits past a break.
bool CommitsWait(const TffRecoveryPlan& plan) {
  return !plan.replay.empty() || plan.lostCommits > 0 || !plan.keepAside.empty();
}

// Whether the recovery would replay, remove or set aside any journal file
// (R3 of ffsrfrec.h): also one whose journals the checkpoint mark covers,
// which only goes. Removed, it can no longer be put back beside the tables
// a refusal names, so every check runs before it goes too.
bool JournalsWait(const TffRecoveryPlan& plan) { return CommitsWait(plan) || !plan.remove.empty(); }

// Whether the replay of `plan` keeps a block whose LSN on disk is newer
// than the chain's image of it (rule 5 of the commit protocol). Past a
// checkpoint mark that fits the journals no table block is newer than the
// chain's journals (rule 19d); one that does not fit may be another
// folder's. Tables that hold exactly the state the chain continues, or
// that chain part way, say the same by their headers (rule 34): a newer
// block there is one a save wrote past them before its journal and died,
// and kept, it was served past its header once the replay counted it.
bool ReplayKeepsNewerBlocks(const TffRecoveryPlan& plan) {
  return plan.legacy || (!plan.markFits && !plan.tablesExact);
}
}  // namespace

namespace {
// Rule 23 of the commit protocol, judged as the tables will be once `plan`
// is replayed: the data file headers of `reads`, those the replay writes
// taken from the journals' header images. Answers the refusal's text (one
// sentence for each pair of tables that cannot stand together, in the
// words a table's open refuses with) and sets `file` to the first older
// table's data file; empty when every pair stands. A state the folder's
// `record` holds as accepted (ffsrfrec.h, R4) stands, and a pair of which
// a data file is in `named` (refused already by the other checks) is left
// to that refusal: putting that file back may settle the pair. Where the
// newer table of a pair is one the journals do not write and the record
// holds another state of it, that table was put in: the refusal names it
// first (`file` its data file), so that putting back what the folder last
// held is the way it offers before accepting the older one.
std::string TablesOfCommitRefusal(const TffHeaderReads& reads, const std::vector<TffJournalFile>& files,
                                  const TffRecoveryPlan& plan, const std::optional<TffFolderRecord>& record,
                                  const std::set<std::string>& named, std::string& file) {
  std::map<std::string, std::vector<Byte>> heads;  // data file -> its header as the replay leaves it
  std::map<std::string, std::string> fileOf;       // table -> its data file
  for (const TffHeaderRead& r : reads.files) {
    if (r.bytes && r.bytes->size() >= size_t(ffcHeaderRecordSize)) heads[r.file] = *r.bytes;
  }
  // As ffReplayJournal writes them: a block newer on disk than an image
  // keeps its bytes where LSNs decide, and a change record applies only to
  // the image it was made from.
  const bool skipNewer = ReplayKeepsNewerBlocks(plan);
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before || r.block != 0) continue;
      const auto it = heads.find(r.file);
      if (it == heads.end()) continue;
      std::vector<Byte>& head = it->second;
      const DWORD onDisk = ffGetDW(head.data(), ffhdr::LSN);
      if (skipNewer && !r.changes && Integer(onDisk - r.LSN()) > 0) continue;
      if (r.changes && onDisk != r.baseLSN) continue;
      std::vector<Byte> block(std::max<size_t>(r.BlockSize(), head.size()), 0);
      std::copy(head.begin(), head.end(), block.begin());
      r.ApplyTo(block.data());
      std::copy_n(block.begin(), head.size(), head.begin());
    }
  }
  std::vector<TffTableHeaderFacts> tables;
  for (const auto& [name, head] : heads) {
    if (ffGetDW(head.data(), ffhdr::Signature) != ffc_SigHeaderBlock) continue;
    tables.push_back(ffTableHeaderFacts(ffTableNameOfFile(name), head.data()));
    fileOf[tables.back().name] = name;
  }
  std::map<std::string, const TffTableHeaderFacts*> byName;
  for (const TffTableHeaderFacts& t : tables) byName[t.name] = &t;
  std::set<std::string> journalled;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) journalled.insert(r.file);
  }
  std::string text, putIn;
  for (const TffTablesOfCommitMisfit& m : ffTablesOfCommitMisfits(tables)) {
    if (named.count(fileOf.at(m.older)) != 0 || named.count(fileOf.at(m.newer)) != 0) continue;
    const TffHeaderState& held = byName.at(m.older)->state;
    if (record) {
      const auto it = record->tables.find(m.older);
      if (it != record->tables.end() && it->second.accepted && it->second == TffRecordedState{held.lsn, held.id}) {
        continue;
      }
      const TffHeaderState& newer = byName.at(m.newer)->state;
      const auto was = record->tables.find(m.newer);
      const std::string& newerFile = fileOf.at(m.newer);
      if (was != record->tables.end() && journalled.count(newerFile) == 0 &&
          !(was->second == TffRecordedState{newer.lsn, newer.id}) && putIn.find(newerFile) == std::string::npos) {
        if (putIn.empty()) file = newerFile;
        putIn += (putIn.empty() ? "" : " ") + std::string("The table file ") + newerFile + " holds LSN " +
                 IntToStr(Int64(newer.lsn)) + ", not the state of LSN " + IntToStr(Int64(was->second.lsn)) +
                 " the folder last held: it was put in from another moment or copy of the folder. Nothing was "
                 "written. Put back the files of table " + m.newer + " the folder last held and open it again.";
      }
    }
    if (file.empty()) file = fileOf.at(m.older);
    const EffServerException refusal(ffStrResServer(), ffcErrTablesOfCommitDiffer,
                                     ffTablesOfCommitDifferArgs(m.older, m.newer, fileOf.at(m.older),
                                                                fileOf.at(m.newer), m));
    text += (text.empty() ? "" : " ") + refusal.Message();
  }
  return putIn.empty() ? text : putIn + " " + text;
}
}  // namespace

TffRecordCheck ffCheckFolderRecord(TffFileSystem& fs, std::string_view folder, const std::vector<std::string>& names,
                                   const std::vector<TffJournalFile>& files,
                                   const std::optional<TffCheckpointMark>& mark, bool markForeign,
                                   const TffRecoveryPlan& plan, bool otherWork,
                                   std::optional<TffHeaderReads>* headers) {
  TffRecordCheck check;
  const std::string cfgName = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
  if (plan.markFits && mark) {
    check.error = CheckCoveredJournalsHeld(fs, names, files, *mark, cfgName);
    if (!check.error.empty()) {
      check.refused = cfgName;
      return check;
    }
  }
  if (markForeign) return check;
  // Before the record is taken at its word: it came back with FFSTRAN.CFG.
  check.error = CheckTransConfigNotBehindJournals(fs, folder, names, files, cfgName);
  if (!check.error.empty()) {
    check.refused = cfgName;
    return check;
  }
  check.record = ffReadFolderRecord(fs, folder);
  if (!check.record) return check;
  // R2 and R3 of ffsrfrec.h: tables the journals write are judged by
  // them (ffFindTableMisfits); every other must hold what the folder
  // recorded.
  std::set<std::string> journalled;
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) journalled.insert(r.file);
  }
  const bool waiting = JournalsWait(plan);
  // Whole header records: the folder's LSN counter is found from the same
  // reads when nothing writes a table in between (TffRecoveryReport).
  TffHeaderReads reads = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
  // A chain whose tables hold exactly the state it continues is this
  // folder's, away while the folder's opens went on: a mark that no longer
  // names it says nothing of FFSTRAN.CFG's moment. Nor do journals all
  // numbered before the chain that mark started (rule 19h of the commit
  // protocol): an older chain put back is older than the record too.
  const bool foreignChain = CommitsWait(plan) && !plan.markFits && !plan.tablesExact &&
                            !JournalsBeforeMarksChain(files, mark);
  check.misfits = ffCompareWithRecord(*check.record, ffTableStatesOf(reads), journalled, foreignChain);
  if (headers != nullptr) *headers = std::move(reads);
  if (!check.misfits.empty() && (waiting || otherWork)) {
    check.refused = check.misfits.front().file;
    check.error = ffRecordMisfitText(folder, check.misfits, true);
  }
  return check;
}

namespace {
// The commits lost in all: those `plan` counts past its break, and those of
// the foreign files `counts` that the tables do not hold (`mark`, fitting
// the journals, covers them: a stale journal whose mark of done a power
// loss took back) and the break does not count already: each commit once,
// whatever names or copies of its file the folder holds. The words of each
// file of `foreign` that held commits the tables lack say how many: one
// decision, made once the mark is read.
Integer LostCommits(const TffRecoveryPlan& plan, const std::optional<TffCheckpointMark>& mark,
                    const std::vector<TffForeignCommits>& counts,
                    std::vector<std::pair<std::string, std::string>>& foreign) {
  const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
  Integer lost = plan.lostCommits;
  std::set<std::pair<UInt64, UInt64>> files;     // the files counted, by identity
  std::set<std::tuple<DWORD, bool, DWORD>> ids;  // the chained commits counted
  for (const TffForeignCommits& c : counts) {
    // A second name of a file counted: the same commits.
    if (c.inode != 0 && !files.insert({c.device, c.inode}).second) continue;
    // Commits without a chain number: no mark covers them, none is known twice.
    Integer lacked = c.commits - Integer(c.ids.size());
    Integer added = lacked;
    for (const TffLinkedJournalId& id : c.ids) {
      const DWORD n = id.number;
      // As ffPlanRecovery's `covered`: a journal at or below a fitting mark,
      // of the chain the mark closed.
      const bool held = plan.markFits && mark && Integer(n - mark->number) <= 0 &&
                        (mark->chained ? id.chained && id.chain == mark->prev : !id.chained);
      if (held) continue;
      ++lacked;
      const bool counted = (range > 0 && Integer(n - plan.lostFrom) >= 0 && Integer(n - plan.lostFrom) < range) ||
                           std::find(plan.lostOlder.begin(), plan.lostOlder.end(), n) != plan.lostOlder.end();
      if (!counted && ids.insert({n, id.chained, id.chained ? id.chain : 0}).second) ++added;
    }
    lost += added;
    if (lacked > 0) foreign[c.at].second += "; it held " + IntToStr(Int64(lacked)) + " commit(s), not recovered";
  }
  return lost;
}

// Whether the file `m` of a set-aside decision lies under the name it was
// moved to: `name` (the full path of that name) is it by size and head.
bool MovedAsDecided(TffFileSystem& fs, const std::string& name, const TffSetAsideMove& m) {
  TSearchRec sr;
  if (FindFirst(name, 0, sr) != 0) return false;
  const UInt64 size = UInt64(sr.Size);
  FindClose(sr);
  return size == m.size && ffSetAsideFileHead(fs, name, size) == m.head;
}

// The plan of ffPlanFolderRecovery; `heedDecision`, a set-aside decision
// found is followed, else overruled (rule 31 of the commit protocol).
TffFolderRecovery PlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                     const TffFolderRecoveryOptions& options, bool heedDecision) {
  TffFolderRecovery r;
  r.folder = std::string(folder);
  TffRecoveryReport& report = r.report;
  // Before any file is judged by its owner and mode (ffsrmode.h); a
  // read-only open makes no file to look at.
  report.modesNotKept = options.readOnly ? ffNotedFolderModes(fs, folder) : ffProbeFolderModes(fs, folder);
  // Rule 29 of the commit protocol: FFSTRAN.CFG that cannot be read (a
  // read error, cut or garbled) refuses the open before anything is
  // written, as a journal that cannot be read does: taken as none, it would
  // serve a restored table as the folder's and tell no decided loss.
  if (const TffControlRead cfg = ffReadControlFile(fs, folder); cfg.status == TffControlRead::Unreadable) {
    report.refused = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
    report.error = ffUnreadableControlFileText(cfg, folder);
    return r;
  }
  std::vector<std::string> listed;
  std::map<std::string, UInt64> sizes;  // the size of each file listed
  TSearchRec sr;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  if (FindFirst(dir + "*." + ffcJournalExt, 0, sr) == 0) {
    do {
      listed.push_back(dir + sr.Name);
      sizes[listed.back()] = UInt64(sr.Size);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  std::sort(listed.begin(), listed.end());
  // An earlier open that a kill cut short decided what to set aside: its
  // files not moved yet are moved as it decided, unread, and its loss is
  // this open's (one count for the folder's history, whatever step the kill
  // stopped).
  (heedDecision ? r.decided : r.overruled) = ffReadSetAsideDecision(fs, folder);
  // Rule 31: a decision whose files had all moved before the open that made
  // it answered left none under its name; one found there was put back
  // since, to be brought back, and the files present decide.
  if (r.decided && r.decided->moved &&
      std::any_of(r.decided->moves.begin(), r.decided->moves.end(),
                  [&](const TffSetAsideMove& m) { return MovedAsDecided(fs, dir + m.name, m); })) {
    r.overruled = std::move(r.decided);
    r.decided.reset();
  }
  bool decidedMoves = false;  // files of it wait under their names
  auto decidedMove = [&](const std::string& name) {
    if (!r.decided) return false;
    const std::string file = ExtractFileName(name);
    return std::any_of(r.decided->moves.begin(), r.decided->moves.end(), [&](const TffSetAsideMove& m) {
      return m.name == file && ffIsDecidedFile(fs, name, sizes[name], m);
    });
  };
  // Precondition 4 with rule 28: the decided files, left under their names
  // or moved already, by identity, so that a second name of one is neither
  // read nor counted (its commits are the decision's), and goes once the
  // file has moved.
  std::map<std::pair<UInt64, UInt64>, std::string> decidedIds;
  for (const TffSetAsideMove& m : r.decided ? r.decided->moves : std::vector<TffSetAsideMove>{}) {
    // Under its name only the decided file itself: another one there since
    // is read as any journal.
    const std::string name = dir + m.name, aside = dir + m.aside;
    for (const std::string& at : {name, aside}) {
      if (at == name && !decidedMove(name)) continue;
      try {
        TffFileInfoPtr fi = ffNewFileInfo(at, ffcJournalExt, nullptr, &fs);
        fi->fiName = at;  // as it is: a file record forces the journal's extension
        ffOpenFileToRead(fi.get());
        const TffFileOwnership o = ffJudgedOwnership(fs, fi.get());
        if (o.inode != 0) decidedIds.emplace(std::pair(o.device, o.inode), name);
      } catch (const Exception&) {
        // Gone or unreadable: no second name of it is known.
      }
    }
  }
  // Files another user may have written, with who may change them: set
  // aside once nothing refuses the folder, never replayed or trusted as
  // journals or mark.
  std::vector<std::pair<std::string, std::string>>& foreign = r.foreign;
  std::vector<TffForeignCommits> foreignCommits;  // the commits the journals of `foreign` held
  std::set<std::string> journalTables;  // the tables the journals read write
  // The reads of `r.names`, each file still open: what the plan replays
  // has its images read from there, the rest never.
  std::vector<TffJournalFileRead> judged;
  auto refuseUnread = [&](size_t i, const Exception& e) {
    report.refused = r.names[i];
    report.error = ffUnreadableJournalText({{r.names[i], ffFileErrorReason(e)}}, folder);
  };
  // ffFindTableMisfits; none when a table file it must read cannot be read,
  // which refuses the open before anything is written, as a journal that
  // cannot be read does: judged unread, a chain put back was set aside and
  // its commits told lost on a read error.
  auto findMisfits = [&](const std::vector<TffJournalFile>& of, const TffRecoveryPlan& p, bool& exact,
                         bool& begun) -> std::optional<std::vector<TffTableMisfit>> {
    try {
      return ffFindTableMisfits(fs, of, p, &exact, &begun);
    } catch (const EffTableUnread& e) {
      report.refused = e.Table();
      report.error = e.Message() + " Whether the journals of " + std::string(folder) + " are replayed onto it rests "
                     "on its header. Nothing was written, and the journals wait. Let the user who opens the folder "
                     "read it (or mend the disk), and open the folder again.";
      return std::nullopt;
    }
  };
  {
    std::vector<std::string> own;
    std::vector<TffJournalFileRead> reads;
    std::vector<std::pair<std::string, std::string>> unreadable, open;
    // Precondition 4: a second name of a journal read already,
    // with the name it was read under (its index among the reads, then, once
    // they are judged, in `names`).
    std::vector<std::pair<std::string, size_t>>& aliases = r.aliases;
    for (const std::string& name : listed) {
      if (decidedMove(name)) {
        decidedMoves = true;
        continue;
      }
      // To its record headers: the images of a journal the plan replays
      // are read once it is known to be one (below).
      TffJournalFileRead read = ffReadJournalFile(fs, name, false);
      if (const auto d = decidedIds.find({read.device, read.inode}); read.inode != 0 && d != decidedIds.end()) {
        r.decidedAliases.emplace_back(name, d->second);
        continue;
      }
      switch (read.outcome) {
        case TffJournalFileRead::Gone: continue;
        case TffJournalFileRead::NotAJournal:
          report.failed.push_back(name);
          r.passedOver.emplace_back(name, read.why);
          continue;
        case TffJournalFileRead::Foreign: {
          // Counted from its record headers when it could be read, once the
          // mark is read: its commits the tables lack are lost too.
          std::vector<TffLinkedJournalId> ids;
          const Integer held = CountForeignCommits(read.headers, ids);
          if (held > 0) foreignCommits.push_back({foreign.size(), held, std::move(ids), read.device, read.inode});
          foreign.emplace_back(name, read.why);
          continue;
        }
        case TffJournalFileRead::Unreadable: unreadable.emplace_back(name, read.why); continue;
        case TffJournalFileRead::OpenToOthers: open.emplace_back(name, read.why); continue;
        case TffJournalFileRead::Read: break;
      }
      if (const size_t same = ffEarlierReadOfFile(reads, read); same < reads.size()) {
        aliases.emplace_back(name, same);
        continue;
      }
      own.push_back(name);
      reads.push_back(std::move(read));
    }
    if (!unreadable.empty() || !open.empty()) {
      // Before anything is written, and nothing set aside: the chain may
      // go on from any of them. Every one named, so that one open tells
      // a person all there is to put right (precondition 3).
      report.refused = unreadable.empty() ? open.front().first : unreadable.front().first;
      report.error = ffUnreadableJournalText(unreadable, folder, open);
      return r;
    }
    // The names as read, before the judgement below drops some of them.
    std::vector<std::string> readNames = own;
    journalTables = ffJudgeOtherOwners(fs, folder, own, reads, foreign, foreignCommits);
    r.names = std::move(own);
    for (auto& [alias, primary] : aliases) {
      const auto at = std::find(r.names.begin(), r.names.end(), readNames[primary]);
      // A second name of a journal judged foreign stays with it: set aside.
      if (at == r.names.end()) {
        foreign.emplace_back(alias, std::string(ffLinkedFileWords()));
        primary = r.names.size();
      } else {
        primary = size_t(at - r.names.begin());
      }
    }
    std::erase_if(aliases, [&](const auto& a) { return a.second == r.names.size(); });
    for (size_t i = 0; i < reads.size(); ++i) {
      r.files.push_back(std::move(reads[i].headers));
      if (r.files.back().kind == TffJournalFile::NotAJournal) {
        report.failed.push_back(r.names[i]);
        r.passedOver.emplace_back(r.names[i], "The file is not a journal.");
      }
    }
    judged = std::move(reads);
  }
  const std::vector<std::string>& names = r.names;
  std::vector<TffJournalFile>& files = r.files;
  // A journal file of an older build that cannot be acted on is left where
  // it is (options.passOverOlderUnfit), planned as a file that holds no
  // journal: the plan neither replays nor removes it.
  auto olderBuilds = [&](size_t i) {
    return options.passOverOlderUnfit && files[i].kind == TffJournalFile::Journals &&
           files[i].journals.front().number == 0;
  };
  auto passOver = [&](size_t i, const std::string& why) {
    files[i] = TffJournalFile{};
    report.failed.push_back(names[i]);
    r.passedOver.emplace_back(names[i], why);
  };
  // Its first journal's records do not hold together: not what a crash
  // leaves of a journal, whose writes are whole up to where they stopped.
  auto passOverTorn = [&](size_t i) {
    if (olderBuilds(i) && !files[i].journals.front().complete && files[i].journals.front().torn) {
      passOver(i, "A journal record is damaged.");
    }
  };
  for (size_t i = 0; i < files.size(); ++i) passOverTorn(i);
  // Before anything is written: a journal that names a table elsewhere
  // belongs to another folder, or to this one under a name it had before
  // a copy or a move (journals of older builds). Neither is guessed at.
  auto placed = [&](size_t i) {
    const std::string outside = ffPlaceJournalRecords(files[i], folder);
    if (outside.empty()) return true;
    if (olderBuilds(i)) {
      passOver(i, "The journal names a file outside its folder: " + outside);
      return true;
    }
    report.refused = names[i];
    report.error = "The journal " + names[i] + " names a table outside the folder " + std::string(folder) + ": " +
                   outside + ". Open the folder where the journal was written, or move the journal away.";
    return false;
  };
  for (size_t i = 0; i < names.size(); ++i) {
    if (!placed(i)) return r;
  }
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
    }
  }
  if (!options.readOnly && !FolderReserve(fs, folder)) {
    // Rule 27 of the commit protocol: without a reserve the files set
    // aside in the folder (by an older build, or with FFSTRAN.CFG gone)
    // are the only word on the numbers they took: the chain goes past
    // them, from their record headers, so that none is given twice and a
    // reserve made now lies past them when they are put back.
    for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
      if (FindFirst(dir + "*." + ffcJournalExt + suffix + "*", 0, sr) != 0) continue;
      std::vector<std::string> aside;
      do {
        aside.push_back(dir + sr.Name);
      } while (FindNext(sr) == 0);
      FindClose(sr);
      for (const std::string& name : aside) {
        const TffJournalFileRead read = ffReadJournalFile(fs, name, false);
        for (const TffJournalEntry& e : read.headers.journals) {
          if (e.linkValid) report.highestNumber = std::max(report.highestNumber, e.number);
        }
      }
    }
  }
  const std::string cfgName = dir + ffcTransConfigName;
  std::string foreignMark;
  report.checkpointed = ffReadCheckpointMark(fs, folder, &foreignMark, &journalTables);
  if (!foreignMark.empty()) foreign.emplace_back(cfgName, foreignMark);
  r.foreignMark = !foreignMark.empty();
  TffRecoveryPlan& plan = r.plan;
  plan = ffPlanRecovery(files, report.checkpointed);
  // Planned from the record headers; the images of what is to be replayed
  // are read now, and checked. A journal whose records do not check out
  // breaks the chain where the headers did not: planned again, until every
  // file the plan replays is read whole. Nothing else is: a file set aside,
  // past a break or only removed costs the open its headers.
  // The images of file `f`, read from the file judged and checked: false
  // when it cannot be read or names a table elsewhere (refused).
  auto readImages = [&](size_t f) {
    try {
      files[f] = ffReadJournalImages(judged[f], std::move(files[f]));
    } catch (const Exception& e) {
      refuseUnread(f, e);
      return false;
    }
    passOverTorn(f);
    return placed(f);
  };
  auto readReplayed = [&](TffRecoveryPlan& p, bool resume) {
    for (bool again = true; again;) {
      again = false;
      std::vector<size_t> wanted;
      for (const auto& [f, j] : p.replay) wanted.push_back(f);
      for (size_t f : wanted) {
        if (!files[f].headersOnly) continue;
        if (!readImages(f)) return false;
        again = true;
      }
      if (again) p = ffPlanRecovery(files, report.checkpointed, resume);
    }
    return true;
  };
  if (!readReplayed(plan, false)) return r;
  // The refusal of a mark ahead of the tables (ffCheckFolderRecord) rests
  // on the covered journals it names being complete: one read to its
  // headers only is read whole and checked first, so that a damaged one is
  // no journal, as it is to the plan, and the plan is made again without
  // it. Covered journals the tables hold cost no more than their headers.
  if (report.checkpointed) {
    for (;;) {
      std::set<size_t> named;
      if (!plan.markFits ||
          CheckCoveredJournalsHeld(fs, names, files, *report.checkpointed, cfgName, &named).empty()) {
        break;
      }
      std::erase_if(named, [&](size_t f) { return !files[f].headersOnly; });
      if (named.empty()) break;
      for (size_t f : named) {
        if (!readImages(f)) return r;
      }
      plan = ffPlanRecovery(files, report.checkpointed);
      if (!readReplayed(plan, false)) return r;
    }
  }
  // Taken first: a chain the tables hold whole has nothing to bring back,
  // and its files go rather than being set aside again below.
  bool heldWhole = false;
  if (plan.replay.empty() && plan.lostCommits > 0 && !plan.markFits) {
    // Rule 30 of the commit protocol: a chain whose start a recovery
    // removed after replaying it, where no mark covers it (a kill among the
    // removals), is held by the tables, not lost. Its files are read whole
    // first: a damaged journal among them breaks the chain there.
    TffRecoveryPlan held = ffPlanRecovery(files, report.checkpointed, true);
    // A chain silent on a table is held by no judgement (rule 32): one
    // silent from its first journal is not read whole to be told so.
    if (held.resumed && !held.replay.empty() && !SilentFromItsFirstJournal(fs, files, held)) {
      if (!readReplayed(held, true)) return r;
      if (held.resumed && !held.replay.empty() && TablesHoldChain(fs, files, held)) {
        // Nothing to replay; its files go first, oldest first (rule 30),
        // and the count starts past it.
        held.held = std::move(held.replay);
        held.replay.clear();
        held.chain = 0;
        held.resumed = false;
        plan = std::move(held);
        heldWhole = true;
      } else {
        // Read whole, a journal the record headers passed may not check
        // out: the plan counts the files as now read (as below).
        plan = ffPlanRecovery(files, report.checkpointed);
      }
    }
  }
  if (!heldWhole && plan.replay.empty() && plan.lostCommits > 0 && !plan.markFits && foreignMark.empty()) {
    // A chain set aside and put back after saves that started chains of
    // their own (the folder's mark no longer names it): its commits come
    // back when every table it writes is still exactly as it left them,
    // whatever those saves wrote to other tables. Its header images tell
    // how it left them, so its files are read whole first.
    TffRecoveryPlan resumed = ffPlanRecovery(files, report.checkpointed, true);
    // One silent on a table from its first journal is set aside on its
    // record headers (rule 32): read whole, a journal of any size cost
    // the open the whole of it, only to be set aside again.
    if (resumed.resumed && !resumed.replay.empty() && !SilentFromItsFirstJournal(fs, files, resumed)) {
      if (!readReplayed(resumed, true)) return r;
      // Journals at its head that the tables hold (an older build set
      // their file aside with the chain) are neither replayed nor lost:
      // the chain goes on from the first they lack, and is counted so.
      const size_t held = HeldChainHead(fs, files, resumed);
      DWORD head = 0;  // the number of the chain's first journal, when some are held
      if (held > 0) {
        const auto [f, j] = resumed.replay.front();
        head = files[f].journals[j].number;
        resumed.held.assign(resumed.replay.begin(), resumed.replay.begin() + std::ptrdiff_t(held));
        resumed.replay.erase(resumed.replay.begin(), resumed.replay.begin() + std::ptrdiff_t(held));
      }
      // Or a replay of it a kill cut short, which this open finishes (rule
      // 33 of the commit protocol).
      bool exact = false, begun = false;
      std::optional<std::vector<TffTableMisfit>> misfits;
      if (resumed.resumed && !resumed.replay.empty()) {
        misfits = findMisfits(files, resumed, exact, begun);
        if (!misfits) return r;
      }
      if (misfits && misfits->empty() && (exact || begun)) {
        plan = std::move(resumed);
      } else {
        // Read whole, a journal the record headers passed may not check
        // out: no commit to bring back, and its own was counted when the
        // open that set it aside did (or the tables hold it, from an intact
        // copy replayed since). The plan counts it as the files now read,
        // past the journals the tables hold.
        plan = ffPlanRecovery(files, report.checkpointed);
        const Integer range = plan.lostCommits - Integer(plan.lostOlder.size());
        if (held > 0 && plan.lostFrom == head && range >= Integer(held)) {
          plan.lostCommits -= Integer(held);
          plan.lostFrom += DWORD(held);
        }
      }
    }
  }
  if (!plan.replay.empty() && !plan.lostOlder.empty() && !plan.legacy && foreignMark.empty()) {
    // An older chain put back beside the one replayed (set aside or moved
    // out while the folder's saves started a chain of their own): its
    // commits come back when every table it writes holds exactly the state
    // it continues, with every block it added (rule 22 of the commit
    // protocol), and no newer chain writes one of them. Saves to other
    // tables cost it nothing; a save to one of its tables continued the
    // same state without it, and the chain stays aside. Each older chain
    // is planned alone, from its oldest journal present, its files read
    // whole first.
    using Ref = std::pair<size_t, size_t>;
    auto olderEntry = [&](const TffJournalEntry& e) {
      return e.complete && e.linkValid && e.chained && !e.records.empty() &&
             std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number) != plan.lostOlder.end();
    };
    // Their files are read whole first, and the plan made again: read to
    // their record headers, a damaged journal among them passed for a
    // commit this open cannot bring back and was counted, though nothing
    // can be brought back from it and its commit was counted when it was
    // set aside (or is in the tables already, from an intact copy put back
    // and replayed since). Counted once, as the open that set it aside did.
    bool reread = false;
    for (size_t f : plan.keepAside) {
      const std::vector<TffJournalEntry>& js = files[f].journals;
      if (!files[f].headersOnly || std::none_of(js.begin(), js.end(), olderEntry)) continue;
      if (!readImages(f)) return r;
      reread = true;
    }
    if (reread) plan = ffPlanRecovery(files, report.checkpointed, plan.resumed);
    auto tablesOf = [&](const std::vector<Ref>& refs) {
      std::set<std::string> tables;
      for (const auto& [f, j] : refs) {
        for (const TffJournalRecord& rec : files[f].journals[j].records) {
          if (!rec.before) tables.insert(ChangeFileExt(rec.file, ".FF2"));
        }
      }
      return tables;
    };
    std::set<DWORD> olderChains;
    for (size_t f : plan.keepAside) {
      for (const TffJournalEntry& e : files[f].journals) {
        if (olderEntry(e)) olderChains.insert(e.chain);
      }
    }
    std::set<std::string> taken = tablesOf(plan.replay);
    for (const DWORD chain : olderChains) {
      // The files of the chain alone (each file holds one chain: a reused
      // file starts a chain afresh); the others hold no journal here, so
      // that the plan's indexes are those of `files`.
      auto chainFiles = [&] {
        std::vector<TffJournalFile> only(files.size());
        for (size_t f = 0; f < files.size(); ++f) {
          const std::vector<TffJournalEntry>& js = files[f].journals;
          const bool ofChain =
              std::find(plan.keepAside.begin(), plan.keepAside.end(), f) != plan.keepAside.end() &&
              std::any_of(js.begin(), js.end(), [&](const TffJournalEntry& e) { return olderEntry(e) && e.chain == chain; }) &&
              std::all_of(js.begin(), js.end(), [&](const TffJournalEntry& e) { return !e.linkValid || (e.chained && e.chain == chain); });
          if (ofChain) only[f] = files[f];
        }
        return only;
      };
      std::vector<TffJournalFile> only = chainFiles();
      TffRecoveryPlan alone = ffPlanRecovery(only, std::nullopt, true);
      if (alone.replay.empty() || alone.lostCommits != 0) continue;
      const std::set<std::string> tables = tablesOf(alone.replay);
      if (std::any_of(tables.begin(), tables.end(), [&](const std::string& t) { return taken.count(t) != 0; })) continue;
      for (const auto& [f, j] : alone.replay) {
        if (files[f].headersOnly && !readImages(f)) return r;
      }
      only = chainFiles();
      const TffRecoveryPlan whole = ffPlanRecovery(only, std::nullopt, true);
      // Rule 33 of the commit protocol: an open that replayed it before
      // the newer chain and was killed part way left its tables in states
      // only its own commits stamped; set aside now, those tables would be
      // served torn (blocks of its past their headers).
      bool exact = false, begun = false;
      if (whole.replay != alone.replay || whole.lostCommits != 0) continue;
      const std::optional<std::vector<TffTableMisfit>> misfits = findMisfits(only, whole, exact, begun);
      if (!misfits) return r;
      if (!misfits->empty() || !(exact || begun)) continue;
      taken.insert(tables.begin(), tables.end());
      // Replayed before the newer chain, whose mark the recovery writes;
      // its files go with the chain's.
      plan.replay.insert(plan.replay.begin(), whole.replay.begin(), whole.replay.end());
      for (size_t f = 0; f < only.size(); ++f) {
        if (only[f].kind == TffJournalFile::NotAJournal) continue;
        std::erase(plan.keepAside, f);
        plan.remove.push_back(f);
        for (const TffJournalEntry& e : only[f].journals) {
          if (!olderEntry(e)) continue;
          plan.lostOlder.erase(std::find(plan.lostOlder.begin(), plan.lostOlder.end(), e.number));
          --plan.lostCommits;
        }
      }
    }
  }
  // Every file this open reads whole is read: a journal whose records do
  // not check out gives the LSN counter nothing to go past, as when every
  // file was read whole.
  for (const TffJournalFile& f : files) {
    for (const TffJournalEntry& e : f.journals) {
      if (e.complete && e.LSN() != 0) report.journalLSNs.push_back(e.LSN());
    }
  }
  judged.clear();
  report.markFits = plan.markFits;
  {
    // Every table is judged before the refusal is made, by the journals
    // and by the record alike: one refusal names every file that
    // disagrees, so that putting back the one named never meets the next.
    std::string misfitRefusal, misfitFile;
    bool exact = false, begun = false;
    const std::optional<std::vector<TffTableMisfit>> found = findMisfits(files, plan, exact, begun);
    if (!found) return r;
    const std::vector<TffTableMisfit>& misfits = *found;
    // A replay of the chain a kill cut short (rule 33 of the commit
    // protocol) left it as much this folder's as the tables it continues.
    plan.tablesExact = misfits.empty() && (exact || begun) && !plan.replay.empty();
    if (!misfits.empty()) {
      misfitRefusal = ffSettleTableMisfits(names, files, report.checkpointed, misfits, plan);
      if (!misfitRefusal.empty()) misfitFile = misfits.front().table;
    }
    // Set aside because the folder's saves went on past the chain, not past
    // a damaged or missing journal: misfits settled without a refusal, or
    // journals kept aside that the folder's own mark does not fit (a
    // put-back chain that later saves overtook).
    report.keptAsideSuperseded =
        (!misfits.empty() && misfitRefusal.empty()) ||
        (report.checkpointed && foreignMark.empty() && !plan.markFits && !plan.keepAside.empty());
    std::optional<TffHeaderReads> headers;
    const bool otherWork = !foreign.empty() || !misfitRefusal.empty() || decidedMoves;
    TffRecordCheck check = ffCheckFolderRecord(fs, folder, names, files, report.checkpointed, !foreignMark.empty(),
                                               plan, otherWork, &headers);
    std::string jointRefusal, jointFile;
    if (JournalsWait(plan) || otherWork) {
      // Rule 23 of the commit protocol, before the replay rather than at
      // the tables' opens after it: a table that cannot stand beside the
      // others once the journals are in refuses the folder while every
      // file is as it was. With nothing to write, each table's open judges
      // it (R3 of ffsrfrec.h).
      if (!headers) headers = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
      std::set<std::string> named;
      for (const TffTableMisfit& m : misfits) named.insert(m.table);
      if (!check.error.empty()) {
        for (const TffRecordMisfit& m : check.misfits) named.insert(m.file);
      }
      jointRefusal = TablesOfCommitRefusal(*headers, files, plan, check.record, named, jointFile);
    }
    // A replay writes tables: their headers are read again after it.
    if (plan.replay.empty()) report.tableHeaders = std::move(headers);
    report.record = std::move(check.record);
    report.recordMisfits = std::move(check.misfits);
    if (!misfitRefusal.empty() || !check.error.empty() || !jointRefusal.empty()) {
      report.refused = !misfitFile.empty() ? misfitFile : !check.refused.empty() ? check.refused : jointFile;
      for (const std::string* part : {&misfitRefusal, &check.error, &jointRefusal}) {
        if (!part->empty()) report.error += (report.error.empty() ? "" : " ") + *part;
      }
      return r;
    }
  }
  {
    // Rule 28: where FFSTRAN.CFG can hold no decision (missing, another
    // user's, cut short), an open that set files aside recorded none, and
    // one a kill cut short left the commits of the files it had moved to
    // no later open. Until an open completes (the folder's open makes the
    // file), the files set aside are counted from their own record headers
    // beside the chain, each commit once: told again rather than never.
    std::vector<std::pair<std::string, std::string>> counted = foreign;
    std::vector<std::string> aside;
    if (!options.readOnly && !ffTransConfigHoldsDecisions(fs, folder)) {
      for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
        if (FindFirst(dir + "*." + ffcJournalExt + suffix + "*", 0, sr) == 0) {
          do {
            aside.push_back(dir + sr.Name);
          } while (FindNext(sr) == 0);
          FindClose(sr);
        }
      }
      std::sort(aside.begin(), aside.end());
    }
    // Rule 31: what the overruled decision moved before a kill held
    // commits its own count told; told now from the files themselves,
    // each commit once beside the chain's. A file it moved that is gone
    // since, or can no longer be read, tells nothing: the decision's own
    // count then stands in for it, a loss told in part twice rather than
    // short.
    bool uncounted = false;
    std::set<std::string> movedBefore;  // its files under the names it gave them
    for (const TffSetAsideMove& m : r.overruled ? r.overruled->moves : std::vector<TffSetAsideMove>{}) {
      // Still under its name: read as any journal above.
      const auto listed = sizes.find(dir + m.name);
      if (listed != sizes.end() && ffIsDecidedFile(fs, listed->first, listed->second, m)) continue;
      const std::string name = dir + m.aside;
      if (!MovedAsDecided(fs, name, m)) {
        uncounted = true;
        continue;
      }
      // One it could not read when it decided told nothing then either.
      if (m.head != 0) movedBefore.insert(name);
      if (std::find(aside.begin(), aside.end(), name) == aside.end()) aside.push_back(name);
    }
    for (const std::string& name : aside) {
      const TffJournalFileRead read = ffReadJournalFile(fs, name, false);
      if (read.outcome != TffJournalFileRead::Read && read.outcome != TffJournalFileRead::Foreign) {
        uncounted |= movedBefore.count(name) != 0;
        continue;
      }
      std::vector<TffLinkedJournalId> ids;
      const Integer held = CountForeignCommits(read.headers, ids);
      if (held == 0) continue;
      foreignCommits.push_back({counted.size(), held, std::move(ids), read.device, read.inode});
      counted.emplace_back(name, std::string());
    }
    report.lostCommits = LostCommits(plan, report.checkpointed, foreignCommits, counted);
    if (uncounted) report.lostCommits += r.overruled->lostCommits;
    for (size_t i = 0; i < counted.size(); ++i) {
      if (i < foreign.size()) {
        foreign[i].second = std::move(counted[i].second);
      } else if (!counted[i].second.empty()) {
        report.keptAside.push_back(counted[i].first);  // it holds commits the tables lack
      }
    }
  }
  {
    // One decision: what the earlier open decided, then this open's own.
    TffSetAsideDecision& d = r.decision;
    if (r.overruled) {
      // The files it moved are counted above; the counter and the chain go
      // on past what it found all the same (rule 27 of the commit protocol).
      report.highestNumber = std::max(report.highestNumber, r.overruled->highestNumber);
      if (r.overruled->highestLSN != 0) report.journalLSNs.push_back(r.overruled->highestLSN);
    }
    if (r.decided) {
      d = *r.decided;
      report.lostCommits += d.lostCommits;
      report.keptAsideSuperseded |= d.superseded;
      // Its files are read no further: the counter and the chain go on
      // past what they held all the same (rule 27 of the commit protocol).
      report.highestNumber = std::max(report.highestNumber, d.highestNumber);
      if (d.highestLSN != 0) report.journalLSNs.push_back(d.highestLSN);
    }
    d.lostCommits = report.lostCommits;
    d.superseded = report.keptAsideSuperseded;
    d.highestNumber = report.highestNumber;
    for (DWORD lsn : report.journalLSNs) d.highestLSN = std::max(d.highestLSN, lsn);
    std::set<std::string> taken;
    for (const TffSetAsideMove& m : d.moves) taken.insert(dir + m.aside);
    auto add = [&](const std::string& name, const char* suffix, bool isForeign, const std::string& owner) {
      d.moved = false;  // recorded before this file moves (rule 31)
      const std::string aside = ffAsideName(fs, name, suffix, taken);
      taken.insert(aside);
      const auto found = sizes.find(name);
      const UInt64 size = found == sizes.end() ? 0 : found->second;
      d.moves.push_back({ExtractFileName(name), ExtractFileName(aside), size, ffSetAsideFileHead(fs, name, size),
                         isForeign, owner});
    };
    for (size_t i = 0; i + (r.foreignMark ? 1 : 0) < foreign.size(); ++i) {
      add(foreign[i].first, ffcForeignSuffix, true, foreign[i].second);
    }
    for (size_t f : plan.keepAside) add(names[f], ffcUnrecoveredSuffix, false, {});
  }
  if (options.readOnly) {
    // Its tables hold less than was acknowledged, and this open may write
    // nothing to bring it back: served, they would show an older state.
    if (CommitsWait(plan)) {
      std::set<size_t> waiting(plan.keepAside.begin(), plan.keepAside.end());
      for (const auto& j : plan.replay) waiting.insert(j.first);
      // Commits past a break lie in a file set aside.
      assert(!waiting.empty());
      std::string list;
      for (size_t f : waiting) list += (list.empty() ? "" : ", ") + ExtractFileName(names[f]);
      report.refused = names[*waiting.begin()];
      report.error = "The folder " + std::string(folder) + " holds journals of commits that its tables do not hold "
                     "yet (" + list + "), and it was opened for reading only, which writes nothing. Open it once "
                     "for writing (in a program that may write it, or with the server's read-only setting off), "
                     "so that they are written into the tables, then open it again.";
    }
    return r;
  }
  // Every precondition before the first write: a refused open changes no
  // file, so whoever then removes the journals keeps whole tables.
  if (!plan.replay.empty() || !plan.remove.empty() || !plan.keepAside.empty() || !foreign.empty() || decidedMoves) {
    std::set<std::string> tables;
    for (const auto& [f, j] : plan.replay) tables.merge(ffTablesWritten(fs, files[f].journals[j].records));
    // A foreign mark is set aside, and the mark written into a new file.
    const std::string refusal = ffCheckRecoveryWritable(
        fs, folder, tables, !plan.legacy && !plan.replay.empty() && foreignMark.empty(), report.refused);
    if (!refusal.empty()) report.error = refusal;
  }
  return r;
}

}  // namespace

TffFolderRecovery ffPlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                       const TffFolderRecoveryOptions& options) {
  TffFolderRecovery r = PlanFolderRecovery(fs, folder, options, true);
  // Rule 31 of the commit protocol: the open that decided replayed every
  // journal the folder then let it, and its mark covers them; a replay now
  // follows a journal that was not there, and the break the decision was
  // made at may be healed. The files present decide, the decision's files
  // among them.
  if (!r.decided || !r.report.refused.empty() || r.plan.replay.empty()) return r;
  return PlanFolderRecovery(fs, folder, options, false);
}

namespace {
// Rule 19h of the commit protocol: before a recovery that replays the
// chain past a fitting mark writes the mark that covers that chain alone,
// the files of journals the folder's mark covers, nothing replayed from
// them, go, with their second names, and the folder is synced. Left
// beside the new mark by a kill or a power cut, such a file fitted it no
// more (rule 19g), and the next open took every journal for another
// moment's: the chain the tables hold counted lost, FFSTRAN.CFG called
// behind its tables. Each removal cut short leaves the folder's mark in
// force, which still covers what is left. Adds the names removed to
// `gone`; false (the open refused, the journals kept for the next open,
// which replays the chain again under the same mark) when one cannot go.
bool RemoveCoveredFirst(TffFileSystem& fs, TffFolderRecovery& r, const TffFolderRecoveryHooks& hooks,
                        std::set<std::string>& gone) {
  const TffRecoveryPlan& plan = r.plan;
  TffRecoveryReport& report = r.report;
  if (plan.legacy || plan.replay.empty() || !plan.markFits) return true;
  auto ofChain = [&](size_t f) {
    for (const auto* chain : {&plan.held, &plan.replay}) {
      if (std::any_of(chain->begin(), chain->end(), [&](const auto& j) { return j.first == f; })) return true;
    }
    return false;
  };
  auto remove = [&](const std::string& name) {
    try {
      fs.Delete(name);
      gone.insert(name);
      return true;
    } catch (const Exception& e) {
      report.refused = name;
      report.error = "The recovery of " + r.folder + " cannot remove the journal file " + name + " (" +
                     ffFileErrorReason(e) + "), whose journals the tables hold. The journals are kept for the "
                     "next open.";
      return false;
    }
  };
  for (size_t f : plan.remove) {
    if (ofChain(f) || r.files[f].journals.empty()) continue;
    if (!remove(r.names[f])) return false;
    report.discarded.push_back(r.names[f]);
    if (hooks.discarded) hooks.discarded(r.names[f]);
    for (const auto& [alias, primary] : r.aliases) {
      if (primary != f) continue;
      if (!remove(alias)) return false;
      report.aliases.push_back(alias);
      if (hooks.aliasRemoved) hooks.aliasRemoved(alias, r.names[f]);
    }
  }
  if (gone.empty()) return true;
  try {
    fs.SyncFolder(r.folder);
  } catch (const Exception& e) {
    report.refused = r.folder;
    report.error = "The recovery of " + r.folder + " cannot sync the folder (" + ffFileErrorReason(e) +
                   "). The journals are kept for the next open.";
    return false;
  }
  return true;
}
}  // namespace

TffRecoveryReport ffCarryOutFolderRecovery(TffFileSystem& fs, TffFolderRecovery& r,
                                           const TffFolderRecoveryHooks& hooks) {
  assert(r.report.refused.empty());
  assert(r.names.size() == r.files.size());
  assert(std::none_of(r.plan.replay.begin(), r.plan.replay.end(),
                      [&](const auto& fj) { return r.files[fj.first].headersOnly; }));
  TffRecoveryReport& report = r.report;
  const TffRecoveryPlan& plan = r.plan;
  const std::vector<std::string>& names = r.names;
  const std::vector<TffJournalFile>& files = r.files;
  const std::string& folder = r.folder;
  const std::string cfgName = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
  bool renamed = false;  // a file of the folder was renamed or removed: the folder is synced
  auto failed = [&](const std::string& name, const std::string& why) {
    report.failed.push_back(name);
    if (hooks.fileFailed) hooks.fileFailed(name, why);
  };
  auto setAside = [&](const std::vector<std::pair<std::string, std::string>>& which) {
    for (TffForeignFile& f : ffSetAsideForeign(fs, which)) {
      if (hooks.setAside) hooks.setAside(f);
      renamed |= !f.aside.empty();
      report.foreign.push_back(std::move(f));
    }
  };
  // Before the replay: its mark goes into a file of the engine's own. The
  // mark first: left in place, the engine would go on writing its marks into
  // a file another user may change, and the folder is refused.
  std::vector<std::pair<std::string, std::string>> foreign = r.foreign;
  if (r.foreignMark) {
    setAside({foreign.back()});
    foreign.pop_back();
    if (report.foreign.back().aside.empty()) {
      report.refused = cfgName;
      report.error = ffForeignFileText(report.foreign.back()) + " Nothing else was written. Move the file " +
                     cfgName + " away, and open the folder again.";
      return report;
    }
  }
  // What this open sets aside, and the loss it reports, is recorded before
  // the first of those files moves: a kill at any later step leaves the
  // decision to the next open, which finishes it and reports the same loss
  // (rule 28 of the commit protocol). Not recorded (no FFSTRAN.CFG of the
  // engine's own, or it cannot be replaced), the files move all the same.
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  // An overruled decision is replaced first (rule 31), by this open's own
  // or by none: a kill after this open's first replay or move would leave
  // it to move the files this open replays.
  assert(!r.overruled || !r.decided);
  const bool toRecord = (!r.decision.moves.empty() || r.overruled) && r.decision != r.decided;
  std::optional<TffSetAsideDecision> decision;
  if (!r.decision.moves.empty() || r.decision.lostCommits > 0) decision = r.decision;
  const bool recorded = toRecord && ffWriteSetAsideDecision(fs, folder, decision);
  if (toRecord && !recorded && ffTransConfigHoldsDecisions(fs, folder)) {
    // A file of the engine's own that takes no decision (a full disk, a
    // failing one): moved unrecorded, files a kill left set aside would be
    // counted by no later open, which finds the file and takes its word.
    // Nothing has moved yet; the next open tries again.
    report.refused = cfgName;
    report.error = "The recovery of " + folder + " cannot record in " + cfgName +
                   " which journal files it sets aside: the file cannot be written. Nothing was written, and the "
                   "journals wait for the next open.";
    return report;
  }
  // Moves a file as decided: answers its new name (full path), also when an
  // earlier open moved it or it was moved out since; empty when it stays.
  auto move = [&](const TffSetAsideMove& m) -> std::string {
    const std::string from = dir + m.name, to = dir + m.aside;
    TSearchRec found;
    bool there = false;
    if (FindFirst(from, 0, found) == 0) {
      there = ffIsDecidedFile(fs, from, UInt64(found.Size), m);
      FindClose(found);
    }
    if (!there) return to;
    try {
      if (fs.Exists(to)) return ffKeepJournalAside(fs, from, m.foreign ? ffcForeignSuffix : ffcUnrecoveredSuffix);
      fs.Rename(from, to);
      return to;
    } catch (const Exception& e) {
      if (!m.foreign) failed(from, e.Message());
      return {};
    }
  };
  for (const TffSetAsideMove& m : r.decision.moves) {
    if (!m.foreign) continue;
    TffForeignFile f{dir + m.name, m.owner, move(m)};
    // Left where it is: it is never read as a journal or mark all the
    // same, and the next open tries again.
    renamed |= !f.aside.empty();
    if (hooks.setAside) hooks.setAside(f);
    report.foreign.push_back(std::move(f));
  }
  // Only a journal with before images offers a choice; one answer serves
  // every such journal of the chain.
  auto offersChoice = [&](size_t f, size_t j) {
    const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
    return std::any_of(records.begin(), records.end(), [](const TffJournalRecord& rec) { return rec.before; });
  };
  std::optional<bool> choice;
  for (const auto& [f, j] : plan.replay) {
    if (!choice && hooks.commitChoice && offersChoice(f, j)) choice = hooks.commitChoice(names[f]);
  }
  auto commits = [&](size_t f, size_t j) { return !choice || *choice || !offersChoice(f, j); };
  // Past a checkpoint mark that fits the journals, or over tables that
  // hold the chain's start (rule 34 of the commit protocol), no LSN on disk
  // is compared.
  const bool skipNewer = ReplayKeepsNewerBlocks(plan);
  TffBlockChains chains;
  for (const auto& [f, j] : plan.replay) {
    if (commits(f, j)) ffNoteBlockChains(files[f].journals[j].records, chains);
  }
  for (const auto& [f, j] : plan.replay) {
    const bool commit = commits(f, j);
    if (hooks.replaying) hooks.replaying(names[f], commit, choice && offersChoice(f, j));
    try {
      ffReplayJournal(fs, files[f].journals[j].records, commit, commit && skipNewer, &chains);
    } catch (const Exception& e) {
      // Every journal stays for the next attempt: later ones build on this.
      report.error = e.Message();
      report.unreplayed.push_back(names[f]);
      return report;
    }
  }
  if (hooks.recordTables && !plan.replay.empty()) {
    // What the journals wrote, forward or back, is the folder's state now:
    // recorded before any journal goes, so that a crash in between replays
    // them again rather than leave tables behind the record. Journals of
    // older builds have no mark to cover them: this record, then their
    // removal below, is all that orders them.
    std::set<std::string> written;
    for (const auto& [f, j] : plan.replay) {
      for (const TffJournalRecord& rec : files[f].journals[j].records) written.insert(rec.file);
    }
    try {
      ffRecordTablesAsOnDisk(fs, folder, written);
    } catch (const Exception& e) {
      report.error = e.Message();
      report.unreplayed.push_back(names[plan.replay.front().first]);
      return report;
    }
  }
  auto replayedFrom = [&](size_t f) {
    return std::any_of(plan.replay.begin(), plan.replay.end(), [&](const auto& j) { return j.first == f; });
  };
  // Rule 19h of the commit protocol: gone before the mark below is written.
  std::set<std::string> goneFirst;
  if (!RemoveCoveredFirst(fs, r, hooks, goneFirst)) return report;
  if (!plan.legacy && !plan.replay.empty()) {
    // Rule 19 of the commit protocol: the replayed journals are in the
    // tables, flushed. Removed in any order, a crash in between would leave
    // the chain's start with holes after it, and a later recovery would
    // replay that start over the newer tables. Without the mark, every
    // journal stays and the folder is refused: opened, it would commit over
    // journals that the next recovery replays again.
    const auto& [f, j] = plan.replay.back();
    const DWORD number = files[f].journals[j].number;
    // The mark covers the chain replayed: its journals carry the id of the
    // mark before it.
    const TffCheckpointMark mark =
        plan.chain ? TffCheckpointMark{number, true, ffNewChainId(), plan.chain} : TffCheckpointMark{number, false, 0, 0};
    if (ffWriteCheckpointMark(fs, folder, mark)) {
      report.marked = mark;
    } else if (fs.Exists(cfgName)) {
      // A folder without a configuration file keeps no mark and recovers
      // by its LSNs: its files may go.
      report.refused = cfgName;
      report.error = "The recovery of " + folder + " cannot be recorded in " + cfgName +
                     ": the file cannot be written. The journals are kept for the next open.";
      return report;
    }
  }
  // Set aside before anything is removed: a crash in between leaves the
  // journals past the break to a later recovery, which finds them past a
  // break again.
  for (const TffSetAsideMove& m : r.decision.moves) {
    if (m.foreign) continue;
    const std::string aside = move(m);
    if (aside.empty()) continue;
    report.keptAside.push_back(aside);
    renamed = true;
  }
  // Rule 30 of the commit protocol: the files of the chain go in commit
  // order, oldest first, those the tables held already before those
  // replayed, so that a kill among the removals leaves the end of the
  // chain, which the tables hold; then the files nothing was replayed from.
  std::vector<size_t> removals;
  for (const auto* chain : {&plan.held, &plan.replay}) {
    for (const auto& [f, j] : *chain) {
      if (std::find(plan.remove.begin(), plan.remove.end(), f) != plan.remove.end() &&
          std::find(removals.begin(), removals.end(), f) == removals.end()) {
        removals.push_back(f);
      }
    }
  }
  for (size_t f : plan.remove) {
    if (std::find(removals.begin(), removals.end(), f) == removals.end() && goneFirst.count(names[f]) == 0) {
      removals.push_back(f);
    }
  }
  for (size_t f : removals) {
    try {
      fs.Delete(names[f]);
      const bool replayed = replayedFrom(f);
      (replayed ? report.replayed : report.discarded).push_back(names[f]);
      if (!replayed && hooks.discarded) hooks.discarded(names[f]);
      renamed = true;
    } catch (const Exception& e) {
      // Replayed again next time, harmlessly (rule 5 of the commit protocol).
      failed(names[f], e.Message());
    }
  }
  // Precondition 4: the other names of a journal go once it has (removed,
  // set aside, or recovered by the caller), by name: nothing is written
  // through them. While it stays, so do they: they are the same journal,
  // read once again by the next recovery.
  auto removeAlias = [&](const std::string& alias, const std::string& primary) {
    if (fs.Exists(primary)) return;
    try {
      fs.Delete(alias);
      report.aliases.push_back(alias);
      if (hooks.aliasRemoved) hooks.aliasRemoved(alias, primary);
      renamed = true;
    } catch (const Exception& e) {
      failed(alias, e.Message());
    }
  };
  for (const auto& [alias, primary] : r.aliases) {
    if (goneFirst.count(alias) == 0) removeAlias(alias, names[primary]);
  }
  // So do the second names of the files an earlier open decided to move.
  for (const auto& [alias, primary] : r.decidedAliases) removeAlias(alias, primary);
  // R3 of ffsrfrec.h: with nothing replayed, a table that disagrees with
  // the record, or cannot stand beside a table its last commit wrote (rule
  // 23 of the commit protocol), is refused at its own open, after this one.
  // Its checks run before any write, so while one is to be refused no
  // table file is cut (rule 22): putting back what was replaced gives the
  // folder as it was. A replay was judged so before it wrote (the plan).
  bool tableRefused = !report.recordMisfits.empty();
  if (!tableRefused && plan.replay.empty()) {
    std::optional<TffHeaderReads> read;
    if (!report.tableHeaders) read = ffReadTableHeaders(fs, folder, ffcHeaderRecordSize);
    std::string file;
    tableRefused = !TablesOfCommitRefusal(report.tableHeaders ? *report.tableHeaders : *read, files, plan,
                                          report.record, {}, file)
                        .empty();
  }
  for (DWORD lsn : ffTrimTableFiles(fs, folder, !tableRefused)) report.journalLSNs.push_back(lsn);
  if (renamed) {
    try {
      fs.SyncFolder(folder);
    } catch (const Exception&) {
      // The journals are replayed and their removal is only tidiness: one
      // that comes back is replayed again, harmlessly.
    }
  }
  if (recorded || r.decided) {
    // Done moving: the decision goes once its loss is told, by the caller
    // (rule 28 of the commit protocol), or now. Until then a kill repeats
    // it, finding its files moved already.
    if (hooks.leaveDecision) {
      report.decisionLeft = ffReadSetAsideDecision(fs, folder, &report.decisionAt);
      if (!report.decisionLeft) report.decisionAt = 0;
    } else {
      ffWriteSetAsideDecision(fs, folder, std::nullopt);
    }
  } else if (hooks.leaveDecision && toRecord && decision) {
    // Moved unrecorded: the caller puts it into the file it makes.
    report.decisionLeft = decision;
  }
  return report;
}

TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder, bool readOnly) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder, {readOnly, {}});
  if (readOnly || !r.report.refused.empty()) return std::move(r.report);
  return ffCarryOutFolderRecovery(fs, r);
}

TffRecoveryReport ffRecoverFolderForOpen(TffFileSystem& fs, std::string_view folder) {
  TffFolderRecovery r = ffPlanFolderRecovery(fs, folder);
  if (!r.report.refused.empty()) return std::move(r.report);
  TffFolderRecoveryHooks hooks;
  hooks.leaveDecision = true;
  return ffCarryOutFolderRecovery(fs, r, hooks);
}
