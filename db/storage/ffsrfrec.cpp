#include "db/storage/ffsrfrec.h"

#include <algorithm>
#include <cassert>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjrnl.h"
#include "db/storage/ffsrmode.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"

namespace {
// Layout at ffcFolderRecordAt: "FFRC", the bytes of the entries, their
// count, a CRC-32 of count and entries (seeded, so that zeros never check
// out); then per table a byte of name length, the name, its LSN (4), id (8)
// and flags (1: accepted). Little-endian, as every file of the folder.
constexpr DWORD kRecordSig = 0x43524646;  // "FFRC"
constexpr DWORD kRecordSeed = 0x52444646;
constexpr size_t kRecordHead = 16;
constexpr size_t kRecordEntry = 13;  // after the name

void RecordPutQW(std::vector<Byte>& b, size_t at, UInt64 v) {
  ffPutDW(b.data(), at, DWORD(v));
  ffPutDW(b.data(), at + 4, DWORD(v >> 32));
}
UInt64 RecordGetQW(const Byte* p, size_t at) { return UInt64(ffGetDW(p, at)) | (UInt64(ffGetDW(p, at + 4)) << 32); }

std::string RecordLsn(DWORD lsn) { return IntToStr(Int64(lsn)); }
}  // namespace

std::string ffTableNameOfFile(std::string_view file) {
  std::string name = ExtractFileName(file);
  name.erase(std::min(name.size(), name.rfind('.')));
  return name;
}

std::vector<Byte> ffFolderRecordBytes(const TffFolderRecord& record) {
  std::vector<Byte> b(kRecordHead, 0);
  for (const auto& [name, state] : record.tables) {
    assert(!name.empty() && name.size() <= 255);
    const size_t at = b.size();
    b.resize(at + 1 + name.size() + kRecordEntry);
    b[at] = Byte(name.size());
    std::copy(name.begin(), name.end(), b.begin() + Integer(at + 1));
    ffPutDW(b.data(), at + 1 + name.size(), state.lsn);
    RecordPutQW(b, at + 1 + name.size() + 4, state.id);
    b[at + 1 + name.size() + 12] = state.accepted ? 1 : 0;
  }
  ffPutDW(b.data(), 0, kRecordSig);
  ffPutDW(b.data(), 4, DWORD(b.size() - kRecordHead));
  ffPutDW(b.data(), 8, DWORD(record.tables.size()));
  DWORD crc = ffJournalCRC(b.data() + 8, 4, kRecordSeed);
  crc = ffJournalCRC(b.data() + kRecordHead, b.size() - kRecordHead, crc);
  ffPutDW(b.data(), 12, crc);
  return b;
}

std::optional<TffFolderRecord> ffParseFolderRecord(const Byte* p, size_t size) {
  if (size < kRecordHead || ffGetDW(p, 0) != kRecordSig) return std::nullopt;
  const DWORD bytes = ffGetDW(p, 4);
  if (bytes > size - kRecordHead) return std::nullopt;
  DWORD crc = ffJournalCRC(p + 8, 4, kRecordSeed);
  crc = ffJournalCRC(p + kRecordHead, bytes, crc);
  if (crc != ffGetDW(p, 12)) return std::nullopt;
  TffFolderRecord record;
  const DWORD count = ffGetDW(p, 8);
  size_t at = kRecordHead;
  const size_t end = kRecordHead + bytes;
  for (DWORD i = 0; i < count; ++i) {
    if (at >= end) return std::nullopt;
    const size_t n = p[at];
    if (n == 0 || at + 1 + n + kRecordEntry > end) return std::nullopt;
    std::string name(reinterpret_cast<const char*>(p + at + 1), n);
    record.tables[std::move(name)] = {ffGetDW(p, at + 1 + n), RecordGetQW(p, at + 1 + n + 4),
                                      (p[at + 1 + n + 12] & 1) != 0};
    at += 1 + n + kRecordEntry;
  }
  if (at != end) return std::nullopt;
  return record;
}

TffHeaderReads ffReadTableHeaders(TffFileSystem& fs, std::string_view folder, size_t n) {
  TffHeaderReads reads;
  reads.changesBefore = ffDataFileChanges();
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  TSearchRec sr;
  if (FindFirst(dir + "*.FF2", 0, sr) == 0) {
    do {
      TffHeaderRead& r = reads.files.emplace_back();
      r.file = dir + sr.Name;
      r.listed = sr.Name;
      try {
        TffFileInfoPtr fi = ffNewFileInfo(r.file, ExtractFileExt(sr.Name).substr(1), nullptr, &fs);
        ffOpenFile(fi.get(), false, ffcShareAll, false, false);
        std::vector<Byte> b(n);
        b.resize(ffReadFile(fi.get(), DWORD(n), b.data()));
        r.bytes = std::move(b);
      } catch (const Exception&) {
        // Open for the engine's use alone, or not a table file at all: each
        // reader of the headers says what that means to it.
      }
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  return reads;
}

std::map<std::string, TffTableOnDisk, std::less<>> ffTableStatesOf(const TffHeaderReads& reads,
                                                                   const TffCachedHeader& cached) {
  std::map<std::string, TffTableOnDisk, std::less<>> tables;
  for (const TffHeaderRead& r : reads.files) {
    Byte head[ffhdr::StateCheck + 4] = {};
    if (r.bytes) {
      if (r.bytes->size() < sizeof head) continue;
      std::copy_n(r.bytes->begin(), sizeof head, head);
    } else if (!cached || !cached(r.file, head, sizeof head)) {
      // Its own open says what is wrong with it.
      continue;
    }
    if (ffGetDW(head, ffhdr::Signature) != ffc_SigHeaderBlock) continue;
    const std::string name = ffTableNameOfFile(r.listed);
    if (name.empty() || name.size() > 255) continue;
    const TffHeaderState state = ffHeaderState(head);
    std::optional<DWORD> accepted;
    if (r.bytes && r.bytes->size() >= size_t(ffcHeaderRecordSize)) accepted = ffHeaderAcceptedThrough(r.bytes->data());
    tables[name] = {r.file, state.stamped, {state.lsn, state.id}, accepted};
  }
  return tables;
}

std::map<std::string, TffTableOnDisk, std::less<>> ffScanTableStates(TffFileSystem& fs, std::string_view folder,
                                                                     const TffCachedHeader& cached) {
  return ffTableStatesOf(ffReadTableHeaders(fs, folder, ffhdr::StateCheck + 4), cached);
}

TffFolderRecord ffRecordOfDisk(TffFileSystem& fs, std::string_view folder, const TffFolderRecord& previous,
                               const std::map<std::string, TffRecordedState, std::less<>>& kept,
                               const TffCachedHeader& cached) {
  return ffRecordOfTables(ffScanTableStates(fs, folder, cached), previous, kept);
}

TffFolderRecord ffRecordOfTables(const std::map<std::string, TffTableOnDisk, std::less<>>& onDisk,
                                 const TffFolderRecord& previous,
                                 const std::map<std::string, TffRecordedState, std::less<>>& kept) {
  TffFolderRecord record;
  for (const auto& [name, t] : onDisk) {
    // Unstamped (an earlier build's) or never committed says nothing.
    if (!t.stamped || t.state.lsn == 0) continue;
    TffRecordedState state = t.state;
    const auto was = previous.tables.find(name);
    state.accepted = was != previous.tables.end() && was->second.accepted && was->second == state;
    record.tables[name] = state;
  }
  for (const auto& [name, state] : kept) record.tables[name] = state;
  return record;
}

std::vector<TffRecordMisfit> ffCompareWithRecord(const TffFolderRecord& record,
                                                 const std::map<std::string, TffTableOnDisk, std::less<>>& onDisk,
                                                 const std::set<std::string>& journalled, bool aheadDisagrees) {
  std::vector<TffRecordMisfit> misfits;
  for (const auto& [name, t] : onDisk) {
    const auto r = record.tables.find(name);
    if (r == record.tables.end() || journalled.count(t.file) != 0) continue;
    if (!t.stamped || t.state.lsn == 0) continue;
    const TffRecordedState found = t.state;
    if (found == r->second) continue;
    // As serial numbers, as commits compare LSNs.
    const Integer ahead = Integer(found.lsn - r->second.lsn);
    TffRecordMisfit::Kind kind = ahead < 0 ? TffRecordMisfit::Behind : ahead == 0 ? TffRecordMisfit::Twin
                                                                                   : TffRecordMisfit::Ahead;
    if (kind == TffRecordMisfit::Ahead && !aheadDisagrees) continue;
    // Accepted as restored after the record was written (R4).
    if (kind != TffRecordMisfit::Ahead && ffAcceptanceCovers(t.acceptedThrough, r->second.lsn)) continue;
    misfits.push_back({kind, name, t.file, r->second, found});
  }
  return misfits;
}

std::string ffAcceptTableWords(std::string_view table) {
  if (table.empty()) {
    return "accept it (quorvel-server table accept, with the server stopped, or the engine's AcceptRestoredTable)";
  }
  const std::string t(table);
  return "accept " + t + " (quorvel-server table accept ALIAS " + t +
         ", with the server stopped, or the engine's AcceptRestoredTable(folder, \"" + t + "\"))";
}

std::string ffRecordMisfitText(std::string_view folder, const std::vector<TffRecordMisfit>& misfits, bool journals) {
  assert(!misfits.empty());
  const std::string cfg = IncludeTrailingPathDelimiter(folder) + ffcTransConfigName;
  std::string text = "The folder " + std::string(folder) + " recorded other states of its tables than their files hold:";
  bool ahead = false;
  for (const TffRecordMisfit& m : misfits) {
    text += " " + m.file + " holds LSN " + RecordLsn(m.found.lsn);
    switch (m.kind) {
      case TffRecordMisfit::Behind:
        text += ", behind the LSN " + RecordLsn(m.recorded.lsn) + " the folder last held (restored from a backup, or "
                "copied at another time);";
        break;
      case TffRecordMisfit::Twin:
        text += ", the LSN the folder last held, but of another history (it comes from another copy of the "
                "folder, which went on by itself);";
        break;
      case TffRecordMisfit::Ahead:
        ahead = true;
        text += ", ahead of the LSN " + RecordLsn(m.recorded.lsn) + " that " + cfg + " records;";
        break;
    }
  }
  text.back() = '.';
  text += journals ? " Nothing was written, and the folder's journals wait." : " Nothing was written.";
  if (ahead) {
    text += " " + cfg + " is behind its tables: it was put back from a backup or another copy of the folder. Put "
            "back the folder's own " + std::string(ffcTransConfigName) + ", or the table files of the moment it "
            "comes from, and open the folder again.";
  } else {
    text += " Put back the files the folder last held and open it again; or, to keep a restored table as it is, " +
            ffAcceptTableWords();
    text += journals ? " once the folder's journals are recovered: put the files back first." : ".";
  }
  return text;
}

void ffRecordTablesAsOnDisk(TffFileSystem& fs, std::string_view folder, const std::set<std::string>& files) {
  std::optional<TffFolderRecord> record = ffReadFolderRecord(fs, folder);
  if (!record) return;
  bool changed = false;
  // Any file of a table names it, in any case, as journals name files.
  auto written = [&](const std::string& file) {
    return std::any_of(files.begin(), files.end(), [&](const std::string& f) {
      return AnsiSameText(ChangeFileExt(f, ".FF2"), file);
    });
  };
  for (const auto& [name, t] : ffScanTableStates(fs, folder)) {
    if (!written(t.file)) continue;
    const auto was = record->tables.find(name);
    if (!t.stamped || t.state.lsn == 0) {
      if (was != record->tables.end()) record->tables.erase(was), changed = true;
    } else if (was == record->tables.end() || !(was->second == t.state)) {
      record->tables[name] = t.state;
      changed = true;
    }
  }
  if (changed) ffWriteFolderRecordFile(fs, folder, *record);
}

namespace {
using TffTablesOnDisk = std::map<std::string, TffTableOnDisk, std::less<>>;

// The entry of `table` among `tables`, named as its data file is spelt:
// table names ignore case, as everywhere in the engine.
TffTablesOnDisk::const_iterator FindTable(const TffTablesOnDisk& tables, std::string_view table,
                                          std::string_view dir) {
  const auto t = std::find_if(tables.begin(), tables.end(), [&](const auto& e) { return AnsiSameText(e.first, table); });
  if (t == tables.end()) {
    throw EffRecoveryRefused("The table " + std::string(table) + " has no data file in " + std::string(dir) +
                             " that can be read: nothing was accepted.");
  }
  return t;
}

// The newest LSN the headers of `tables` hold, as serial numbers, and
// `lsn` when that is newer: what the folder's commits had reached.
DWORD NewestLsn(const TffTablesOnDisk& tables, DWORD lsn) {
  for (const auto& [name, t] : tables) {
    if (Integer(t.state.lsn - lsn) > 0) lsn = t.state.lsn;
  }
  return lsn;
}

// What a disk writes whole: a write cut by a power loss leaves each of its
// sectors old or new, in no order the write gives.
constexpr size_t kSectorBytes = 512;

// Whether the header record `mid` (part way from `was` to `now`) reads as
// a header of the same state, with the same list of the commit's tables,
// joint commits as before or as after (rule 23 of the commit protocol),
// and an acceptance as after or none.
bool ReadsAsEither(const Byte* mid, const Byte* was, const Byte* now) {
  const TffHeaderState state = ffHeaderState(mid), before = ffHeaderState(was);
  const TffCommitTables tables = ffHeaderCommitTables(mid), tablesBefore = ffHeaderCommitTables(was);
  const TffJointCommits joint = ffHeaderJointCommits(mid);
  const std::optional<DWORD> accepted = ffHeaderAcceptedThrough(mid);
  return state.stamped == before.stamped && state == before && tables.recorded == tablesBefore.recorded &&
         tables.complete == tablesBefore.complete && tables.names == tablesBefore.names &&
         (joint == ffHeaderJointCommits(was) || joint == ffHeaderJointCommits(now)) &&
         (!accepted || accepted == ffHeaderAcceptedThrough(now));
}

// The writes, [from, to) each, that take the header record `was` to `now`:
// the bytes that differ, one write per sector, the lowest first, so that
// every step a power loss can leave (flushed one by one) reads as either
// (ReadsAsEither). None when some step would not: the joint commits that
// give way to the acceptance (ffSetHeaderAccepted) keep their bytes, and
// only their count and check word change before the acceptance, unless
// those two lie in different sectors.
std::vector<std::pair<size_t, size_t>> SectorWrites(const Byte* was, const Byte* now) {
  std::vector<std::pair<size_t, size_t>> writes;
  Byte mid[ffcHeaderRecordSize];
  std::copy(was, was + ffcHeaderRecordSize, mid);
  for (size_t sector = 0; sector < size_t(ffcHeaderRecordSize); sector += kSectorBytes) {
    size_t from = sector, to = std::min(sector + kSectorBytes, size_t(ffcHeaderRecordSize));
    while (from < to && was[from] == now[from]) ++from;
    while (to > from && was[to - 1] == now[to - 1]) --to;
    if (from == to) continue;
    std::copy(now + from, now + to, mid + from);
    if (!ReadsAsEither(mid, was, now)) return {};
    writes.emplace_back(from, to);
  }
  return writes;
}

// Keeps the acceptance of `name`'s state in its data file header (R4),
// beside the commits up to `through`. Written before the record: a kill
// between the two leaves the state accepted by its header, which a second
// acceptance makes whole. The bytes that change are written in place, a
// sector at a time, each flushed before the next (SectorWrites): written
// at once, a power loss could keep the stamp's sector and not the one of
// the joint commits that gave way to it, whose list then no longer checked
// out, and a table put back from before one of them was no longer refused
// (rule 23 of the commit protocol). The stamp torn does not check out, and
// the table is refused as before. An unstamped table is refused by nothing
// that reads the stamp, and one whose list leaves no room, or that no
// such order keeps whole, is accepted by the record alone. With `cache`,
// a file the engine holds (its header cached) is written through it.
void StampAcceptance(TffFileSystem& fs, const std::string& name, const TffTableOnDisk& t, DWORD through,
                     TffBufferManager* cache = nullptr) {
  if (!t.stamped || t.state.lsn == 0) return;
  try {
    Byte head[ffcHeaderRecordSize];
    TffFileInfoPtr fi;
    const bool cached = cache != nullptr && cache->CachedHeader(t.file, head, sizeof head);
    if (!cached) {
      fi = ffNewFileInfo(t.file, "FF2", nullptr, &fs);
      ffOpenFile(fi.get(), true, ffcShareAll, false, false);
      ffReadFileExactAt(fi.get(), TffInt64{}, DWORD(sizeof head), head);
    }
    const TffHeaderState now = ffHeaderState(head);
    if (ffGetDW(head, ffhdr::Signature) != ffc_SigHeaderBlock || !now.stamped ||
        !(TffRecordedState{now.lsn, now.id} == t.state)) {
      throw Exception("its header changed while it was accepted");
    }
    Byte stamped[ffcHeaderRecordSize];
    std::copy(std::begin(head), std::end(head), std::begin(stamped));
    if (ffSetHeaderAccepted(stamped, through)) {
      for (const auto& [from, to] : SectorWrites(head, stamped)) {
        if (cached) {
          if (!cache->RewriteCachedHeader(t.file, from, to - from, stamped + from)) {
            throw Exception("its header changed while it was accepted");
          }
        } else {
          ffWriteFileAt(fi.get(), TffInt64::From(Int64(from)), DWORD(to - from), stamped + from);
          ffFlushFile(fi.get());
        }
      }
    }
    if (fi) ffCloseFile(fi.get());
  } catch (const Exception& e) {
    throw EffRecoveryRefused("The table " + name + " cannot be accepted: " + t.file + " cannot be written (" +
                                 ffFileErrorReason(e) + ").",
                             ffSystemErrorOf(e));
  }
}

// Sets `name`'s entry of `record` to what `t` holds on disk, accepted; an
// unstamped or never committed table is recorded as nothing.
void AcceptInRecord(TffFolderRecord& record, const std::string& name, const TffTableOnDisk& t) {
  if (!t.stamped || t.state.lsn == 0) {
    record.tables.erase(name);
  } else {
    record.tables[name] = {t.state.lsn, t.state.id, true};
  }
}

void AcceptInFile(TffFileSystem& fs, const std::string& dir, const std::string& name, const TffTableOnDisk& t) {
  const std::string cfgName = IncludeTrailingPathDelimiter(dir) + ffcTransConfigName;
  const TffControlRead r = ffReadControlFile(fs, dir);
  // Without the file there is no record, and nothing refuses the table;
  // another user's says nothing (precondition 1 of a recovery): the open
  // sets it aside. The header keeps the acceptance either way.
  if (r.status == TffControlRead::None) return;
  // Rule 29 of the commit protocol: a record that cannot be read is never
  // written over with one table's entry alone.
  if (r.status == TffControlRead::Unreadable) {
    throw EffRecoveryRefused("The table " + name + " cannot be accepted: " + ffUnreadableControlFileText(r, dir));
  }
  TffFolderRecord record = r.Own() && r.file.record ? *r.file.record : TffFolderRecord{};
  AcceptInRecord(record, name, t);
  try {
    ffWriteFolderRecordFile(fs, dir, record);
  } catch (const Exception& e) {
    throw EffRecoveryRefused("The table " + name + " cannot be accepted: " + cfgName + " cannot be written (" +
                                 ffFileErrorReason(e) + ").",
                             ffSystemErrorOf(e));
  }
}
}  // namespace

void ffAcceptTableState(TffFileSystem& fs, std::string_view folder, std::string_view table) {
  const std::string dir = ExcludeTrailingPathDelimiter(folder);
  const TffTablesOnDisk tables = ffScanTableStates(fs, dir);
  const auto t = FindTable(tables, table, dir);
  StampAcceptance(fs, t->first, t->second, NewestLsn(tables, t->second.state.lsn));
  AcceptInFile(fs, dir, t->first, t->second);
}

// ---- The record an open folder keeps -------------------------------------------------

std::vector<Byte> TffBufferManager::ChangedFolderRecord(TffJournalPool& pool, TffFolderRecord& record) {
  TffPadlockGuard g(padlock_);
  assert(pool.checkpointMark != nullptr && !pool.recordFolder.empty());
  UInt64 readAt = 0;
  if (pool.recordOpenHeaders) {
    // The folder's first mark: its open read every header a moment ago,
    // and nothing has written a table since.
    record = ffRecordOfTables(*pool.recordOpenHeaders, pool.recordLast, pool.recordKept);
    pool.recordOpenHeaders.reset();
    readAt = pool.recordOpenAt;
  } else {
    readAt = ffDataFileChanges();
    // Headers of the files this engine holds come from its cache: at a
    // checkpoint they are those just flushed, and a table open for its own
    // use alone takes no second open.
    record = ffRecordOfDisk(pool.checkpointMark->FS(), pool.recordFolder, pool.recordLast, pool.recordKept,
                            [this](const std::string& file, Byte* head, size_t n) { return CachedHeader(file, head, n); });
  }
  std::vector<Byte> bytes = ffFolderRecordBytes(record);
  pool.recordChangesAt = readAt;
  if (bytes == pool.recordWritten) return {};
  pool.recordWritten.clear();  // unknown until the caller's write returns
  return bytes;
}

bool TffBufferManager::WriteFolderRecord(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  TffFolderRecord record;
  std::vector<Byte> bytes = ChangedFolderRecord(pool, record);
  if (bytes.empty()) return false;
  // Rule 28: a write after the open answered, which told the decision's
  // loss, clears it; rule 29: the record and the decision's clearing go
  // into one new file, renamed over the old.
  TffControlFile next = pool.checkpointMark->AfterAnswer();
  next.record = record;
  next.headBytes = next.head.size();
  pool.checkpointMark->Write(std::move(next));
  pool.recordWritten = std::move(bytes);
  pool.recordLast = std::move(record);
  return true;
}

namespace {
// The buffer manager's padlock for a scope: it guards the pool's record
// and the refusals taken from it.
class BufferLock {
 public:
  explicit BufferLock(TffBufferManager* m) : m_(m) { m_->Lock(); }
  ~BufferLock() { m_->Unlock(); }
  BufferLock(const BufferLock&) = delete;
  BufferLock& operator=(const BufferLock&) = delete;

 private:
  TffBufferManager* m_;
};
}  // namespace

std::string TffSrTransactionMgr::RecordRefusal(std::string_view table) const {
  BufferLock lock(bufMgr_);
  const auto it = recordRefusals_.find(table);
  return it == recordRefusals_.end() ? std::string() : it->second;
}

bool TffSrTransactionMgr::RecordAccepted(std::string_view table, const TffRecordedState& state) const {
  BufferLock lock(bufMgr_);
  const TffFolderRecord* record = !journals_.recordFolder.empty() ? &journals_.recordLast
                                  : recovery_.record                ? &*recovery_.record
                                                                    : nullptr;
  if (record == nullptr) return false;
  const auto it = record->tables.find(table);
  return it != record->tables.end() && it->second.accepted && it->second == state;
}

void TffSrTransactionMgr::AcceptTable(std::string_view name) {
  BufferLock lock(bufMgr_);
  // Rule 14 of the commit protocol: the pool's commits leave their blocks,
  // headers among them, in the cache for the checkpoint. The state
  // accepted is the one served, so it reaches the files first (header
  // last, rule 24): read from the disk before, the acceptance compared the
  // cache's state with an older header and refused the table, or stamped
  // that older header, which the checkpoint then wrote over.
  if (journals_.checkpointMark != nullptr) {
    try {
      bufMgr_->Checkpoint(journals_);
    } catch (const Exception& e) {
      throw EffRecoveryRefused("The table " + std::string(name) + " cannot be accepted: the saves of " + path_ +
                               " cannot be written into its table files (" + ffFileErrorReason(e) + ").");
    }
  }
  // A table open for the engine's use alone is read from its cache.
  const TffTablesOnDisk onDisk = ffScanTableStates(FS(), path_, [this](const std::string& file, Byte* head, size_t n) {
    return bufMgr_->CachedHeader(file, head, n);
  });
  const auto t = FindTable(onDisk, name, path_);
  const std::string& table = t->first;
  // Past what the headers hold: commits this engine has not written yet.
  StampAcceptance(FS(), table, t->second, NewestLsn(onDisk, NextLSN() - 1), bufMgr_);
  if (journals_.checkpointMark == nullptr) {
    // No record is kept while the folder is open (read-only, or a file that
    // takes no writes): the file's own record is changed.
    AcceptInFile(FS(), path_, table, t->second);
  } else {
    const auto kept = journals_.recordKept.find(table);
    std::optional<TffRecordedState> was;
    if (kept != journals_.recordKept.end()) {
      was = kept->second;
      journals_.recordKept.erase(kept);
    }
    const TffFolderRecord last = journals_.recordLast;
    try {
      // Accepted in the record it is written from: the state on disk then
      // stays accepted until the table is written again.
      if (t->second.stamped && t->second.state.lsn != 0) AcceptInRecord(journals_.recordLast, table, t->second);
      bufMgr_->WriteFolderRecord(journals_);
    } catch (const Exception& e) {
      if (was) journals_.recordKept[table] = *was;
      journals_.recordLast = last;
      journals_.recordWritten.clear();
      throw EffRecoveryRefused("The table " + table + " cannot be accepted: " +
                               journals_.checkpointMark->Name() + " cannot be written (" + ffFileErrorReason(e) + ").");
    }
  }
  const auto it = recordRefusals_.find(table);
  if (it != recordRefusals_.end()) recordRefusals_.erase(it);
}

void TffSrTransactionMgr::TakeUpRecord() {
  for (const TffRecordMisfit& m : recovery_.recordMisfits) {
    recordRefusals_[m.table] = ffRecordMisfitText(path_, {m}, false);
    journals_.recordKept[m.table] = m.recorded;
  }
  if (recovery_.record && headersRead_) {
    // A table whose commit says another is behind it (rule 23 of the
    // commit protocol), while the record holds another state of it: put
    // in from another moment, and the older table's open is refused for
    // it. Its entry stays what the folder last held, so that putting back
    // the table that was replaced gives the folder as it was; only a
    // person's acceptance records a state nobody saved here.
    const TffFolderRecord& record = *recovery_.record;
    for (const auto& [older, newers] : laterTables_) {
      const auto o = record.tables.find(older);
      const auto oNow = headersRead_->find(older);
      if (o != record.tables.end() && oNow != headersRead_->end() && o->second.accepted &&
          o->second == oNow->second.state) {
        continue;  // accepted beside the later ones (R4)
      }
      for (const std::string& newer : newers) {
        const auto was = record.tables.find(newer);
        const auto now = headersRead_->find(newer);
        if (was == record.tables.end() || now == headersRead_->end() || was->second == now->second.state) continue;
        journals_.recordKept.try_emplace(newer, was->second);
      }
    }
  }
  if (readOnly_ || !control_) return;
  journals_.recordFolder = path_;
  // What was accepted stays so while the tables keep those states.
  if (recovery_.record) journals_.recordLast = *recovery_.record;
}

void TffSrTransactionMgr::RecordAtClose(bool checkpointed, TffControlFile& next) noexcept {
  // A clean close records the tables as they are left, so a table put back
  // while the folder is closed is told apart.
  BufferLock lock(bufMgr_);
  try {
    if (journals_.checkpointMark == nullptr || journals_.markInvalid || journals_.recordFolder.empty()) return;
    // No data file changed since the headers of the record on disk were
    // read: read again, they would make the same record. The folder is held
    // (TffFolderHold), so only this process changes its files. Only after a
    // checkpoint that left no commit in the cache alone: the headers of
    // tables open for the engine's use alone are taken from the cache.
    if (checkpointed && !journals_.recordWritten.empty() && journals_.recordChangesAt == ffDataFileChanges()) return;
    // Rule 29: the record goes into the close's new file, renamed over the
    // old, so a kill or power cut leaves the record of the last checkpoint
    // or this one.
    TffFolderRecord record;
    if (bufMgr_->ChangedFolderRecord(journals_, record).empty()) return;
    next.record = std::move(record);
    next.headBytes = next.head.size();
  } catch (const std::exception&) {
    // Dropped on purpose: the record of the last checkpoint stays, and the
    // next open takes a table ahead of it as it is (R2).
  }
}
