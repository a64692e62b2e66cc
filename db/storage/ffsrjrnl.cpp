#include "db/storage/ffsrjrnl.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cassert>
#include <array>
#include <cstring>
#include <map>

#include "db/storage/ffsrbase.h"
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

TffJournalBuilder::TffJournalBuilder() : bytes_(ffcJournalHeader), seed_(NewSeed()) {
  ffPutDW(bytes_.data(), 0, ffc_SigJournalHeader);
  ffPutDW(bytes_.data(), 4, 0);
}

void TffJournalBuilder::Add(const std::string& file, DWORD block, bool before, const Byte* image, DWORD size) {
  assert(file.size() <= 255);
  // The record before this one is not the last any more.
  if (last_ != 0) Seal(last_, false);
  const size_t at = bytes_.size();
  bytes_.resize(at + ffcJournalRecordHeader + size, 0);
  Byte* h = bytes_.data() + at;
  ffPutDW(h, 0, ffc_SigJournalRecord);
  ffPutDW(h, 4, block);
  ffPutDW(h, 8, size);
  ffPutDW(h, 12, before ? 1 : 0);
  std::memcpy(h + 16, file.data(), std::min<size_t>(file.size(), 255));
  std::memcpy(h + ffcJournalRecordHeader, image, size);
  ++records_;
  last_ = at;
  lastSealed_ = false;
}

const std::vector<Byte>& TffJournalBuilder::Bytes() const {
  if (!lastSealed_) Seal(last_, true);
  return bytes_;
}

void TffJournalBuilder::Seal(size_t at, bool last) const {
  Byte* h = bytes_.data() + at;
  const DWORD kind = (ffGetDW(h, 12) & ~ffcJournalLastRecord) | (last ? ffcJournalLastRecord : 0);
  ffPutDW(h, 12, kind);
  ffPutDW(h, ffcJournalCRCOffset, ffJournalRecordCRC(h, h + ffcJournalRecordHeader, ffGetDW(h, 8), seed_));
  if (at == last_) lastSealed_ = last;
}

void TffJournalBuilder::SetComplete(bool complete) { ffPutDW(bytes_.data(), 4, complete ? seed_ : 0); }

DWORD TffJournalRecord::LSN() const { return image.size() >= 16 ? ffGetDW(image.data(), ffhdr::LSN) : 0; }

TffJournalState ffReadJournal(TffFileSystem& fs, const std::string& name, std::vector<TffJournalRecord>* records) {
  TffFileInfoPtr j = ffNewFileInfo(name, ffcJournalExt, nullptr, &fs);
  ffOpenFile(j.get(), false, ffcShareAll, false, false);
  const UInt64 size = ffGetFileSize(j.get()).Value();
  std::vector<Byte> bytes(static_cast<size_t>(size));
  ffReadFileExactAt(j.get(), TffInt64{}, DWORD(size), bytes.data());
  j.reset();
  if (size < UInt64(ffcJournalHeader)) {
    // A journal is made and its header written at once: a crash between the
    // two leaves a start of the header, or nothing.
    Byte sig[4];
    ffPutDW(sig, 0, ffc_SigJournalHeader);
    return std::equal(bytes.begin(), bytes.begin() + std::ptrdiff_t(std::min<UInt64>(size, 4)), sig)
               ? TffJournalState::Incomplete
               : TffJournalState::NotAJournal;
  }
  if (ffGetDW(bytes.data(), 0) != ffc_SigJournalHeader) return TffJournalState::NotAJournal;
  const DWORD seed = ffGetDW(bytes.data(), 4);
  if (seed == 0) return TffJournalState::Incomplete;
  // Every record must be whole and check out, up to the one marked last (the
  // end of the file for a journal from before seeds): anything else is a
  // journal whose flush never returned.
  std::vector<TffJournalRecord> out;
  size_t pos = ffcJournalHeader;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < size_t(ffcJournalRecordHeader)) return TffJournalState::Incomplete;
    const Byte* h = bytes.data() + pos;
    const DWORD blockSize = ffGetDW(h, 8);
    // Journals from before seeds have no last-record mark.
    const DWORD kind = ffGetDW(h, 12) & (seed == 1 ? ~DWORD(0) : ~ffcJournalLastRecord);
    if (ffGetDW(h, 0) != ffc_SigJournalRecord || !ValidBlockSize(blockSize) || kind > 1 ||
        bytes.size() - pos - ffcJournalRecordHeader < blockSize ||
        ffJournalRecordCRC(h, h + ffcJournalRecordHeader, blockSize, seed) != ffGetDW(h, ffcJournalCRCOffset)) {
      return TffJournalState::Incomplete;
    }
    TffJournalRecord r;
    const char* path = reinterpret_cast<const char*>(h + 16);
    r.file.assign(path, strnlen(path, 255));
    r.block = ffGetDW(h, 4);
    r.before = kind == 1;
    if (records) r.image.assign(h + ffcJournalRecordHeader, h + ffcJournalRecordHeader + blockSize);
    out.push_back(std::move(r));
    pos += size_t(ffcJournalRecordHeader) + blockSize;
    // A seeded journal cut between two records ends on one not marked last.
    // Bytes after the marked one are no part of it: a reused journal file
    // keeps its length, so that its commits need no new room on the disk.
    const bool last = (ffGetDW(h, 12) & ffcJournalLastRecord) != 0;
    if (seed != 1 && last) break;
    if (seed != 1 && pos == bytes.size()) return TffJournalState::Incomplete;
  }
  if (records) *records = std::move(out);
  return TffJournalState::Complete;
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

void ffReplayJournal(TffFileSystem& fs, const std::vector<TffJournalRecord>& records, bool afterImages,
                     bool skipNewer) {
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
      TffFileInfoPtr fi(ffAllocFileInfo(r.file, ExtractFileExt(r.file).substr(ExtractFileExt(r.file).empty() ? 0 : 1),
                                        nullptr, &fs));
      ffOpenFile(fi.get(), true, ffcShareExclusive, false, false);
      Byte head[32];
      ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
      fi->fiEncrypted = ffGetDW(head, ffhdr::Encrypted) == 1;
      if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), DWORD(r.image.size()));
      it = files.emplace(r.file, Target{std::move(fi), ffGetDW(head, ffhdr::UsedBlocks)}).first;
    }
    PffFileInfo fi = it->second.fi.get();
    const DWORD n = DWORD(r.image.size());
    const TffInt64 pos = TffInt64::From(UInt64(r.block) * n);
    if (skipNewer && !r.before && r.block < it->second.usedBlocks && ffGetFileSize(fi).Value() >= pos.Value() + n) {
      std::vector<Byte> disk(n);
      ffReadBlockAt(fi, pos, n, disk.data());
      // Compared as serial numbers: after the LSNs are rebased (they wrap
      // at 2^32), a new small LSN is still newer than the large ones the
      // blocks on disk carry from before.
      if (Integer(ffGetDW(disk.data(), ffhdr::LSN) - r.LSN()) > 0) continue;
    }
    ffWriteBlockAt(fi, pos, n, r.image.data());
  }
  for (auto& [name, target] : files) ffFlushFile(target.fi.get());
}

TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder) {
  TffRecoveryReport report;
  std::vector<std::string> names;
  TSearchRec sr;
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  if (FindFirst(dir + "*." + ffcJournalExt, 0, sr) == 0) {
    do names.push_back(dir + sr.Name);
    while (FindNext(sr) == 0);
    FindClose(sr);
  }
  struct Complete {
    std::string name;
    DWORD lsn;
    std::vector<TffJournalRecord> records;
  };
  std::vector<Complete> complete;
  for (const auto& name : names) {
    try {
      std::vector<TffJournalRecord> records;
      switch (ffReadJournal(fs, name, &records)) {
        case TffJournalState::NotAJournal:
          report.failed.push_back(name);
          break;
        case TffJournalState::Incomplete:
          // No table block is written before the journal is complete.
          fs.Delete(name);
          report.discarded.push_back(name);
          break;
        case TffJournalState::Complete: {
          DWORD lsn = 0;
          for (const auto& r : records) {
            if (!r.before) lsn = std::max(lsn, r.LSN());
          }
          complete.push_back({name, lsn, std::move(records)});
          break;
        }
      }
    } catch (const Exception&) {
      report.failed.push_back(name);
    }
  }
  // Older transactions first, so that a block left by two journals ends with
  // the newer image.
  std::stable_sort(complete.begin(), complete.end(),
                   [](const Complete& a, const Complete& b) { return a.lsn < b.lsn; });
  for (const auto& c : complete) {
    try {
      ffReplayJournal(fs, c.records, true, true);
      fs.Delete(c.name);
      report.replayed.push_back(c.name);
    } catch (const Exception& e) {
      if (report.error.empty()) report.error = e.Message();
      report.unreplayed.push_back(c.name);
    }
  }
  if (!report.replayed.empty() || !report.discarded.empty()) {
    try {
      fs.SyncFolder(folder);
    } catch (const Exception&) {
      // The journals are replayed and their removal is only tidiness: one
      // that comes back is replayed again, harmlessly.
    }
  }
  return report;
}
