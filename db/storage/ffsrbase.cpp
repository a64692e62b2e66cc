// The buffer manager, transactions and folders of ffsrbase.h; "rule N"
// cites the commit protocol's rules in ffsrcommit.h.
#include "db/storage/ffsrbase.h"

#include <pthread.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "db/storage/ffsrlock.h"
#include "db/storage/fftbcryp.h"
#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/files.h"

namespace {

[[noreturn]] void RaiseTooLong(std::string_view name) {
  ffRaiseServer(fferrOpenFailed, {std::string(name.substr(0, 255)), Integer(ENAMETOOLONG), OSErrorText(ENAMETOOLONG)});
}

}  // namespace

// ============================================================================
// File records
// ============================================================================

PffFileInfo ffAllocFileInfo(std::string_view name, std::string_view ext, TffBufferManager* bufMgr,
                            TffFileSystem* fs) {
  if (name.size() > ffcMaxShStr) RaiseTooLong(name);
  std::string forced;
  ffForceExtension(name, ext, forced);
  std::string full = ffExpandFileName(forced);
  if (full.size() > ffcMaxShStr) RaiseTooLong(full);
  auto* fi = new TffFileInfo();
  fi->fiName = std::move(full);
  fi->fiBufMgr = bufMgr;
  fi->fiFS = fs ? fs : bufMgr ? &bufMgr->FileSystem() : &ffDefaultFileSystem();
  return fi;
}

void ffFreeFileInfo(PffFileInfo& fi) {
  if (fi == nullptr) return;
  if (fi->fiHandle != ffcInvalidFileHandle) {
    try {
      ffCloseFile(fi);
    } catch (const Exception&) {
      // The record goes anyway.
    }
  }
  delete fi->fiBLOBrscMgr;
  delete fi->fiRecordLocks;
  fi->fiVerify = 0;
  delete fi;
  fi = nullptr;
}

void ffVerifyFileInfo(PffFileInfo fi, bool mustBeOpen) {
  if (fi == nullptr || fi->fiVerify != ffcFileInfoVerify || fi->fiName.empty() ||
      (mustBeOpen && fi->fiHandle == ffcInvalidFileHandle)) {
    ffRaiseServer(0);
  }
}

namespace {
void OpenFileAsAsked(PffFileInfo fi, bool readWrite, Byte shareMode, bool writeThru, bool create) {
  if (fi->IsTemporary()) fi->fiHandle = 0;
  else fi->fiHandle = fi->FS().Open(fi->fiName.c_str(), readWrite, shareMode, writeThru, create);
  fi->fiOpenMode = readWrite ? 1 : 0;
  fi->fiWriteRefusal = 0;
  fi->fiShareMode = shareMode;
  fi->fiWriteThru = writeThru;
}
}  // namespace

void ffOpenFile(PffFileInfo fi, bool readWrite, Byte shareMode, bool writeThru, bool create) {
  ffVerifyFileInfo(fi, false);
  // A file this process may not write, or one on a file system mounted
  // read-only, is opened for reading: readers are served, and every write
  // through it answers that the table is read-only.
  int refusal = 0;
  if (!fi->IsTemporary() && !create && readWrite && FileExists(fi->fiName) && access(fi->fiName.c_str(), W_OK) != 0 &&
      (errno == EACCES || errno == EROFS)) {
    refusal = errno;
    readWrite = false;
    shareMode = ffcShareAll;
  }
  OpenFileAsAsked(fi, readWrite, shareMode, writeThru, create);
  fi->fiWriteRefusal = refusal;
}

void ffOpenFileToRead(PffFileInfo fi) {
  ffVerifyFileInfo(fi, false);
  assert(!fi->IsTemporary());
  fi->fiHandle = fi->FS().OpenToRead(fi->fiName.c_str());
  fi->fiOpenMode = 0;
  fi->fiWriteRefusal = 0;
  fi->fiShareMode = ffcShareAll;
  fi->fiWriteThru = false;
}

void ffKeepWritesToOwner(PffFileInfo fi) {
  if (fi->IsTemporary()) return;
  try {
    fi->FS().KeepWritesToOwner(fi);
  } catch (const Exception&) {
    // A file system whose modes its mount fixes (no modes of its own) takes
    // none: recovery judges the file by the modes it shows.
  }
}

void ffOpenFileForWriting(PffFileInfo fi, Byte shareMode, bool writeThru) {
  ffVerifyFileInfo(fi, false);
  OpenFileAsAsked(fi, true, shareMode, writeThru, false);
}

void ffCloseFile(PffFileInfo fi) {
  ffVerifyFileInfo(fi, true);
  // Its writes that only journals hold reach it before it closes; when they
  // cannot, the journals stay on disk for the next recovery.
  if (fi->fiBufMgr && !fi->IsTemporary()) {
    try {
      fi->fiBufMgr->SyncFile(fi);
    } catch (const Exception&) {
    }
  }
  const TffFileHandle h = fi->fiHandle;
  fi->fiHandle = ffcInvalidFileHandle;
  delete fi->fiBLOBrscMgr;
  fi->fiBLOBrscMgr = nullptr;
  delete fi->fiRecordLocks;
  fi->fiRecordLocks = nullptr;
  if (!fi->IsTemporary()) {
    // The layer closes by the handle it gave out.
    fi->fiHandle = h;
    try {
      fi->FS().Close(fi);
    } catch (...) {
      fi->fiHandle = ffcInvalidFileHandle;
      throw;
    }
    fi->fiHandle = ffcInvalidFileHandle;
  }
}

bool ffIsFileOpen(PffFileInfo fi) {
  return fi != nullptr && fi->fiVerify == ffcFileInfoVerify && fi->fiHandle != ffcInvalidFileHandle;
}

void ffFlushFile(PffFileInfo fi) {
  ffVerifyFileInfo(fi, true);
  if (!fi->IsTemporary()) fi->FS().Flush(fi);
}

void ffReopenFile(PffFileInfo fi) {
  ffVerifyFileInfo(fi, true);
  if (fi->IsTemporary()) return;
  fi->FS().Close(fi);
  fi->fiHandle = ffcInvalidFileHandle;
  try {
    fi->fiHandle = fi->FS().Open(fi->fiName.c_str(), fi->fiOpenMode != 0, fi->fiShareMode, fi->fiWriteThru, false);
  } catch (const Exception&) {
    fi->FS().Sleep(25);
    fi->fiHandle = fi->FS().Open(fi->fiName.c_str(), fi->fiOpenMode != 0, fi->fiShareMode, fi->fiWriteThru, false);
  }
}

TffInt64 ffGetFilePosition(PffFileInfo fi) {
  ffVerifyFileInfo(fi, true);
  return fi->FS().GetPos(fi);
}

TffInt64 ffGetFileSize(PffFileInfo fi) {
  ffVerifyFileInfo(fi, true);
  const TffInt64 pos = fi->FS().GetPos(fi);
  const TffInt64 size = fi->FS().SetPosToEnd(fi);
  fi->FS().SetPos(fi, pos);
  return size;
}

void ffSetFilePosition(PffFileInfo fi, const TffInt64& pos) {
  ffVerifyFileInfo(fi, true);
  fi->FS().SetPos(fi, pos);
}

void ffSetEndOfFile(PffFileInfo fi, const TffInt64& pos) {
  ffVerifyFileInfo(fi, true);
  fi->FS().SetEOF(fi, pos);
}

DWORD ffReadFile(PffFileInfo fi, DWORD n, void* buffer) {
  ffVerifyFileInfo(fi, true);
  return fi->FS().Read(fi, n, buffer);
}

void ffReadFileExact(PffFileInfo fi, DWORD n, void* buffer) {
  if (ffReadFile(fi, n, buffer) != n) ffRaiseServer(fferrReadExact, {fi->fiName, Integer(n)});
}

void ffReadFileExactAt(PffFileInfo fi, const TffInt64& pos, DWORD n, void* buffer) {
  ffSetFilePosition(fi, pos);
  ffReadFileExact(fi, n, buffer);
}

void ffWriteFile(PffFileInfo fi, DWORD n, const void* buffer) {
  ffVerifyFileInfo(fi, true);
  if (fi->FS().Write(fi, n, buffer) != n) ffRaiseServer(fferrWriteExact, {fi->fiName, Integer(n)});
}

void ffWriteFileAt(PffFileInfo fi, const TffInt64& pos, DWORD n, const void* buffer) {
  ffSetFilePosition(fi, pos);
  ffWriteFile(fi, n, buffer);
}

namespace {
UInt64 GetQW(const Byte* b, int off) { return UInt64(ffGetDW(b, off)) | UInt64(ffGetDW(b, off + 4)) << 32; }
void PutQW(Byte* b, int off, UInt64 v) {
  ffPutDW(b, off, DWORD(v));
  ffPutDW(b, off + 4, DWORD(v >> 32));
}
// Over both LSNs and both ids: a header whose LSN an earlier build changed
// no longer checks out.
DWORD StateCheck(const Byte* h) {
  DWORD c = 0x2C9277B5;
  for (int off : {ffhdr::LSN, ffhdr::ReplacedLSN}) c = (c ^ ffGetDW(h, off)) * 0x01000193u;
  for (int off = ffhdr::StateId; off < ffhdr::StateCheck; off += 4) c = (c ^ ffGetDW(h, off)) * 0x01000193u;
  return c ^ (c >> 15);
}
}  // namespace

TffHeaderState ffHeaderState(const Byte* h) {
  TffHeaderState s;
  s.lsn = ffGetDW(h, ffhdr::LSN);
  const UInt64 id = GetQW(h, ffhdr::StateId);
  if (id != 0 && ffGetDW(h, ffhdr::StateCheck) == StateCheck(h)) {
    s.stamped = true;
    s.id = id;
    s.replacedId = GetQW(h, ffhdr::ReplacedStateId);
    s.oneRound = (ffGetDW(h, ffhdr::StateFlags) & 1) != 0;
  }
  return s;
}

void ffSetHeaderState(Byte* h, UInt64 id, UInt64 replacedId, bool oneRound) {
  assert(id != 0);
  PutQW(h, ffhdr::StateId, id);
  PutQW(h, ffhdr::ReplacedStateId, replacedId);
  ffPutDW(h, ffhdr::StateFlags, oneRound ? 1 : 0);
  ffPutDW(h, ffhdr::StateCheck, StateCheck(h));
}

namespace {
// Over the list's bytes and the stamp's LSN, ids and check word: a list
// never passes for another state's, nor outlives a header that an earlier
// build rewrote (its LSN changes, the stamp no longer checks out).
DWORD CommitTablesCheck(const Byte* h, int end) {
  DWORD c = 0x6B43A9B5;
  for (int off : {ffhdr::LSN, ffhdr::StateId, ffhdr::StateId + 4, ffhdr::StateCheck, ffhdr::CommitTables}) {
    c = (c ^ ffGetDW(h, off)) * 0x01000193u;
  }
  for (int i = ffhdr::CommitTableNames; i < end; ++i) c = (c ^ h[i]) * 0x01000193u;
  return c ^ (c >> 15);
}
constexpr DWORD kCommitTablesIncomplete = 0x80000000u;
}  // namespace

TffCommitTables ffHeaderCommitTables(const Byte* h) {
  TffCommitTables list;
  if (!ffHeaderState(h).stamped) return list;
  const DWORD count = ffGetDW(h, ffhdr::CommitTables);
  if (count == kCommitTablesIncomplete) {
    if (ffGetDW(h, ffhdr::CommitTablesCheck) == CommitTablesCheck(h, ffhdr::CommitTableNames)) list.recorded = true;
    return list;
  }
  // Each name takes two bytes at least: a larger count is not a list.
  if (count > DWORD(ffcHeaderRecordSize - ffhdr::CommitTableNames) / 2) return list;
  int at = ffhdr::CommitTableNames;
  std::vector<std::string> names;
  for (DWORD i = 0; i < count; ++i) {
    const int len = at < ffcHeaderRecordSize ? h[at] : 0;
    if (len == 0 || at + 1 + len > ffcHeaderRecordSize) return list;
    names.emplace_back(reinterpret_cast<const char*>(h + at + 1), size_t(len));
    at += 1 + len;
  }
  if (ffGetDW(h, ffhdr::CommitTablesCheck) != CommitTablesCheck(h, at)) return list;
  list.recorded = true;
  list.complete = true;
  list.names = std::move(names);
  return list;
}

void ffSetHeaderCommitTables(Byte* h, const std::vector<std::string_view>& names) {
  size_t bytes = 0;
  bool fits = true;
  for (std::string_view n : names) {
    fits = fits && !n.empty() && n.size() <= 255;
    bytes += 1 + n.size();
  }
  fits = fits && bytes <= size_t(ffcHeaderRecordSize - ffhdr::CommitTableNames);
  int at = ffhdr::CommitTableNames;
  if (fits) {
    for (std::string_view n : names) {
      h[at] = Byte(n.size());
      std::memcpy(h + at + 1, n.data(), n.size());
      at += 1 + int(n.size());
    }
  }
  // The rest as a new header has it: a longer list before leaves nothing.
  std::memset(h + at, ffcNewBlockFill, size_t(ffcHeaderRecordSize - at));
  ffPutDW(h, ffhdr::CommitTables, fits ? DWORD(names.size()) : kCommitTablesIncomplete);
  ffPutDW(h, ffhdr::CommitTablesCheck, CommitTablesCheck(h, at));
}

namespace {
// Where the list of the commit's tables in `h` ends (ffhdr::CommitTables);
// -1 when it does not check out.
int CommitTablesEnd(const Byte* h) {
  if (!ffHeaderState(h).stamped) return -1;
  const DWORD count = ffGetDW(h, ffhdr::CommitTables);
  if (count == kCommitTablesIncomplete) {
    return ffGetDW(h, ffhdr::CommitTablesCheck) == CommitTablesCheck(h, ffhdr::CommitTableNames)
               ? ffhdr::CommitTableNames
               : -1;
  }
  if (count > DWORD(ffcHeaderRecordSize - ffhdr::CommitTableNames) / 2) return -1;
  int at = ffhdr::CommitTableNames;
  for (DWORD i = 0; i < count; ++i) {
    const int len = at < ffcHeaderRecordSize ? h[at] : 0;
    if (len == 0 || at + 1 + len > ffcHeaderRecordSize) return -1;
    at += 1 + len;
  }
  return ffGetDW(h, ffhdr::CommitTablesCheck) == CommitTablesCheck(h, at) ? at : -1;
}

constexpr int kJointHead = 12;  // signature, count, check word

// Over the entries and the stamp, as the list's check word: entries never
// pass for another state's, nor outlive a header an earlier build rewrote.
DWORD JointCommitsCheck(const Byte* h, int from, int end) {
  DWORD c = 0x3A7E51C9;
  for (int off : {ffhdr::LSN, ffhdr::StateId, ffhdr::StateId + 4, ffhdr::StateCheck, from, from + 4}) {
    c = (c ^ ffGetDW(h, off)) * 0x01000193u;
  }
  for (int i = from + kJointHead; i < end; ++i) c = (c ^ h[i]) * 0x01000193u;
  return c ^ (c >> 15);
}

// The joint commits of `h`, into `joint` when given: where they end, or -1
// when `h` holds none that check out.
int ReadJointCommits(const Byte* h, TffJointCommits* joint) {
  const int from = CommitTablesEnd(h);
  if (from < 0 || from + kJointHead > ffcHeaderRecordSize || ffGetDW(h, from) != ffhdr::JointCommitsSig) return -1;
  const DWORD count = ffGetDW(h, from + 4);
  // Each entry takes six bytes at least: a larger count is not a list.
  if (count > DWORD(ffcHeaderRecordSize - from - kJointHead) / 6) return -1;
  int at = from + kJointHead;
  for (DWORD i = 0; i < count; ++i) {
    // Every byte read lies in the record: a count one too high would read
    // the length of an entry past its end.
    if (at >= ffcHeaderRecordSize) return -1;
    const int len = h[at];
    if (len == 0 || at + 1 + len + 4 > ffcHeaderRecordSize) return -1;
    if (joint) (*joint)[std::string(reinterpret_cast<const char*>(h + at + 1), size_t(len))] = ffGetDW(h, at + 1 + len);
    at += 1 + len + 4;
  }
  return ffGetDW(h, from + 8) == JointCommitsCheck(h, from, at) ? at : -1;
}
}  // namespace

TffJointCommits ffHeaderJointCommits(const Byte* h) {
  TffJointCommits joint;
  return ReadJointCommits(h, &joint) < 0 ? TffJointCommits{} : joint;
}

namespace {
// ffSetHeaderJointCommits, the entries ending at `end` at most; with
// `leading`, only those before the first that does not fit.
void PutJointCommits(Byte* h, const TffJointCommits& joint, int end, bool leading = false) {
  const int from = CommitTablesEnd(h);
  assert(from >= 0);
  if (from < 0 || from + kJointHead > end) return;
  // The newest first, as serial numbers from the header's LSN: what does
  // not fit is the oldest, the least likely to tell a restore apart.
  const DWORD lsn = ffGetDW(h, ffhdr::LSN);
  std::vector<std::pair<std::string_view, DWORD>> order(joint.begin(), joint.end());
  std::stable_sort(order.begin(), order.end(),
                   [&](const auto& a, const auto& b) { return Integer(lsn - a.second) < Integer(lsn - b.second); });
  int at = from + kJointHead;
  DWORD count = 0;
  for (const auto& [name, when] : order) {
    assert(!name.empty() && name.size() <= 255);
    if (name.empty() || name.size() > 255 || at + 1 + int(name.size()) + 4 > end) {
      if (leading) break;
      continue;
    }
    h[at] = Byte(name.size());
    std::memcpy(h + at + 1, name.data(), name.size());
    ffPutDW(h, at + 1 + int(name.size()), when);
    at += 1 + int(name.size()) + 4;
    ++count;
  }
  std::memset(h + at, ffcNewBlockFill, size_t(end - at));
  ffPutDW(h, from, ffhdr::JointCommitsSig);
  ffPutDW(h, from + 4, count);
  ffPutDW(h, from + 8, JointCommitsCheck(h, from, at));
}

// Where the joint commits of `h` end (where its list of the commit's tables
// does, when it holds none that check out); -1 when that list does not
// check out.
int JointCommitsEnd(const Byte* h) {
  const int end = ReadJointCommits(h, nullptr);
  return end >= 0 ? end : CommitTablesEnd(h);
}

// Over the acceptance and the stamp, as the lists' check words: an
// acceptance never passes for another state's.
DWORD AcceptedCheck(const Byte* h) {
  DWORD c = 0x5C0FFEE5;
  for (int off : {ffhdr::LSN, ffhdr::StateId, ffhdr::StateId + 4, ffhdr::StateCheck, ffhdr::Accepted,
                  ffhdr::Accepted + 4}) {
    c = (c ^ ffGetDW(h, off)) * 0x01000193u;
  }
  return c ^ (c >> 15);
}
}  // namespace

void ffSetHeaderJointCommits(Byte* h, const TffJointCommits& joint) { PutJointCommits(h, joint, ffcHeaderRecordSize); }

std::optional<DWORD> ffHeaderAcceptedThrough(const Byte* h) {
  if (ffGetDW(h, ffhdr::Accepted) != ffhdr::AcceptedSig || !ffHeaderState(h).stamped) return std::nullopt;
  if (ffGetDW(h, ffhdr::Accepted + 8) != AcceptedCheck(h)) return std::nullopt;
  return ffGetDW(h, ffhdr::Accepted + 4);
}

bool ffSetHeaderAccepted(Byte* h, DWORD through) {
  const int lists = JointCommitsEnd(h);
  if (lists < 0) return false;
  if (lists > ffhdr::Accepted) {
    // The oldest joint commits give way, as they do to newer ones: those
    // kept first in the list, whose bytes stay where they are, so that
    // only the list's count and check word change before the acceptance
    // (the acceptance's write in place keeps the list whole, ffsrfrec.cpp).
    if (CommitTablesEnd(h) + kJointHead > ffhdr::Accepted) return false;
    PutJointCommits(h, ffHeaderJointCommits(h), ffhdr::Accepted, true);
  }
  ffPutDW(h, ffhdr::Accepted, ffhdr::AcceptedSig);
  ffPutDW(h, ffhdr::Accepted + 4, through);
  ffPutDW(h, ffhdr::Accepted + 8, AcceptedCheck(h));
  return true;
}

TffTableHeaderFacts ffTableHeaderFacts(std::string name, const Byte* h) {
  return {std::move(name), ffHeaderState(h), ffHeaderCommitTables(h), ffHeaderJointCommits(h),
          ffHeaderAcceptedThrough(h)};
}

std::vector<TffTablesOfCommitMisfit> ffTablesOfCommitMisfits(const std::vector<TffTableHeaderFacts>& tables) {
  std::vector<TffTablesOfCommitMisfit> misfits;
  std::map<std::string_view, const TffTableHeaderFacts*> byName;
  for (const TffTableHeaderFacts& t : tables) byName.emplace(t.name, &t);
  for (const TffTableHeaderFacts& t : tables) {
    // Unstamped or never committed (LSN 0) says nothing, as at a table's open.
    if (!t.state.stamped || t.state.lsn == 0) continue;
    for (const std::string& other : t.others.names) {
      const auto found = byName.find(other);
      if (found == byName.end()) continue;
      const TffTableHeaderFacts* u = found->second;
      if (!u->state.stamped || u->state.lsn == 0) continue;
      // As serial numbers, as commits compare LSNs.
      const Integer ahead = Integer(u->state.lsn - t.state.lsn);
      if ((ahead < 0 || (ahead == 0 && u->state.id != t.state.id)) &&
          !ffAcceptanceCovers(u->acceptedThrough, t.state.lsn)) {
        misfits.push_back({other, t.name, u->state.lsn, t.state.lsn});
      }
    }
    // An earlier commit that wrote both, past the other's state: the other
    // was put back from before it (with the folder's FFSTRAN.CFG of that
    // moment, the record cannot tell). Only a table whose LSN never went
    // back (rule 24's one round) compares: after a rebase its small LSN
    // would read as behind an entry from the round before.
    for (const auto& [other, lsn] : t.joint) {
      const auto found = byName.find(other);
      if (found == byName.end()) continue;
      const TffTableHeaderFacts* u = found->second;
      if (!u->state.stamped || !u->state.oneRound || u->state.lsn == 0 || Integer(u->state.lsn - lsn) >= 0) continue;
      if (ffAcceptanceCovers(u->acceptedThrough, lsn)) continue;
      const bool named = std::any_of(misfits.begin(), misfits.end(), [&](const TffTablesOfCommitMisfit& m) {
        return m.older == other && m.newer == t.name;
      });
      if (!named) misfits.push_back({other, t.name, u->state.lsn, lsn});
    }
  }
  return misfits;
}

TffArgs ffTablesOfCommitDifferArgs(const std::string& table, const std::string& other, const std::string& olderFile,
                                   const std::string& newerFile, const TffTablesOfCommitMisfit& m) {
  const std::string why =
      m.held != m.commit
          ? olderFile + " holds the state of LSN " + IntToStr(Int64(m.held)) + ", from before the commit that wrote " +
                newerFile + " (LSN " + IntToStr(Int64(m.commit)) +
                ") and that table too: it was restored from a backup, or copied at another time"
          : olderFile + " holds the state of LSN " + IntToStr(Int64(m.commit)) + " of another history than " +
                newerFile + ", which its commit wrote too: it comes from another copy of the folder";
  // Put back on purpose, the older table is kept by accepting it (R4 of
  // ffsrfrec.h), as a table the folder's record refuses is.
  return {table, other,
          why + ". Put back the files of both tables from one moment of one copy of the folder; or, to keep " +
              ffTableNameOfFile(olderFile) + " as it was put back, " +
              ffAcceptTableWords(ffTableNameOfFile(olderFile)) + "."};
}

namespace {
// Counts the forks of this process's children: a child's copies of its
// parent's generators would draw what the parent draws next.
std::atomic<unsigned> forks{0};
}  // namespace

UInt64 ffNewDraw() {
  // What the draws are for is to differ from every other draw: a state's id
  // from the states it is told apart from, a journal's seed from its file's
  // earlier uses, a rebuild copy's name from a stopped one's. None is a
  // secret (each lies in the files for any reader of the folder), so one
  // getrandom per thread seeds a generator in place of a system call per
  // commit: the splitmix64 sequence below never repeats a value within 2^64
  // draws, and two threads or processes seeded at random meet only by the
  // chance two random draws would.
  struct Generator {
    UInt64 state = 0;
    unsigned seededAt = ~0u;  // `forks` when seeded
  };
  thread_local Generator g;
  static const int watched = pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1); });
  (void)watched;
  const unsigned now = forks.load(std::memory_order_relaxed);
  if (g.seededAt != now) {
    UInt64 seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != ssize_t(sizeof seed)) {
      static std::atomic<UInt64> counter{0};
      seed = UInt64(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (++counter * 0x9E3779B97F4A7C15ull);
    }
    g = {seed, now};
  }
  UInt64 z = (g.state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

UInt64 ffNewStateId() {
  UInt64 id = 0;
  while (id == 0) id = ffNewDraw();
  return id;
}

namespace {
// The plain form of `n` bytes read at `pos` of a table file, in place. A
// block's first 16 bytes (its LSN among them) decode on their own.
void DecodeBlockAt(PffFileInfo fi, const TffInt64& pos, DWORD n, Byte* buffer) {
  if (pos.Value() == 0 || !fi->fiEncrypted) return;
  if (fi->fiPad2) ffDecodeBlock2(buffer, n, pos.iLow);
  else ffDecodeBlock1(buffer, n, pos.iLow);
}
}  // namespace

void ffReadBlockAt(PffFileInfo fi, const TffInt64& pos, DWORD n, PffBlock buffer) {
  ffReadFileExactAt(fi, pos, n, buffer);
  DecodeBlockAt(fi, pos, n, buffer);
}

void ffWriteBlockAt(PffFileInfo fi, const TffInt64& pos, DWORD n, const Byte* buffer) {
  if (pos.Value() == 0 || !fi->fiEncrypted) {
    ffWriteFileAt(fi, pos, n, buffer);
    return;
  }
  // The cached block stays plain: the scrambled form goes through a copy.
  thread_local std::vector<Byte> scratch;
  scratch.assign(buffer, buffer + n);
  if (fi->fiPad2) ffEncodeBlock2(scratch.data(), n, pos.iLow);
  else ffEncodeBlock1(scratch.data(), n, pos.iLow);
  ffWriteFileAt(fi, pos, n, scratch.data());
}

UInt64 ffGetMaxFileSize(PffFileInfo fi) {
  struct statfs st {};
  const std::string dir = ExtractFileDir(fi->fiName);
  if (statfs(dir.empty() ? "." : dir.c_str(), &st) != 0) return ~UInt64(0);
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44:  // FAT
      return 4294967294ULL;
    case 0x9660:  // CD file system: the file cannot grow
      return 0;
    default:
      return ~UInt64(0);
  }
}

DWORD ffCalcLog2BlockSize(Integer blockSize) {
  switch (blockSize) {
    case 4096: return 12;
    case 8192: return 13;
    case 16384: return 14;
    case 32768: return 15;
    default: return 16;
  }
}

Integer ffCalcMaxBLOBSegSize(PffFileInfo fi) { return (fi->fiBlockSize - 48) / 64 * 64; }

void VerifyHeaderSignature(PffFileInfo fi, DWORD signature) {
  if (signature == ffc_SigHeaderBlock) return;
  if (signature == ffc_SigHeaderBlockV1) ffRaiseServer(113, {fi->fiName, Integer(signature)});
  ffRaiseServer(32, {fi->fiName});
}

bool ffIsValidRecordRef(const TffInt64& refNr, DWORD log2BlockSize, Integer slotLength) {
  const UInt64 v = refNr.Value();
  if (v == 0 || slotLength <= 0 || log2BlockSize > 31) return false;
  const Int64 inBlock = Int64(v & ((UInt64(1) << log2BlockSize) - 1)) - 32;
  return inBlock >= 0 && inBlock % slotLength == 0;
}

void ffCheckHeaderRecord(PffFileInfo fi, const Byte* h) {
  VerifyHeaderSignature(fi, ffGetDW(h, ffhdr::Signature));
  const DWORD bs = ffGetDW(h, ffhdr::BlockSize);
  const DWORD used = ffGetDW(h, ffhdr::UsedBlocks);
  const DWORD freeCount = ffGetDW(h, ffhdr::FreeBlocks);
  if (ffGetDW(h, ffhdr::NextBlock) != 0xFFFFFFFF || ffGetDW(h, ffhdr::ThisBlock) != 0 || !ffVerifyBlockSize(bs) ||
      used == 0 || used > 0x7FFFFFFF || freeCount >= used) {
    ffRaiseServer(32, {fi->fiName});
  }
  fi->fiBlockSize = Integer(bs);
  fi->fiBlockSizeK = Integer(bs / 1024);
  fi->fiLog2BlockSize = ffCalcLog2BlockSize(Integer(bs));
  fi->fiUsedBlocks = used;
  fi->fiEncrypted = ffGetDW(h, ffhdr::Encrypted) == 1;
  // Record routines copy this many bytes into buffers, so a length that
  // cannot fit a data block is corruption, not a size to trust.
  const DWORD recLen = ffGetDW(h, ffhdr::RecordLength);
  const DWORD recLenPlus = ffGetDW(h, ffhdr::RecLenPlusTrailer);
  if (recLen > bs - 36 || recLenPlus > bs - 32) ffRaiseServer(32, {fi->fiName});
  fi->fiRecordLength = Integer(recLen);
  fi->fiRecLenPlusTrailer = Integer(recLenPlus);
  fi->fiFFVersion = Integer(ffGetDW(h, ffhdr::FFVersion));
  if (fi->fiFFVersion > ffcVersionNumber) {
    ffRaiseServer(200, {fi->fiName, fi->fiFFVersion / 10000.0, ffcVersionNumber / 10000.0});
  }
  const UInt64 maxBlocks = ffGetMaxFileSize(fi) / bs;
  fi->fiMaxBlocks = Integer(std::min<UInt64>(maxBlocks, 0x7FFFFFFF));
  fi->fiMaxSegSize = ffCalcMaxBLOBSegSize(fi);
}

void ffDeleteFile(std::string_view name, TffFileSystem* fs) { (fs ? *fs : ffDefaultFileSystem()).Delete(name); }

void ffRenameFile(std::string_view oldName, std::string_view newName, TffFileSystem* fs) {
  (fs ? *fs : ffDefaultFileSystem()).Rename(oldName, newName);
}

// ============================================================================
// Operation deadline
// ============================================================================

namespace {
thread_local Int64 operationDeadline = -1;
thread_local Int64 operationCeiling = -1;
}

void ffSetOperationTimeout(Integer ms) {
  operationDeadline = ms == 0 ? -1 : MonotonicMs() + ms;
  if (operationCeiling >= 0 && (operationDeadline < 0 || operationDeadline > operationCeiling))
    operationDeadline = operationCeiling;
}
void ffSetOperationCeiling(Int64 deadline) {
  // A deadline left by an earlier operation of this thread means nothing to
  // the next one: until it sets its own, the ceiling is its deadline.
  operationCeiling = deadline;
  operationDeadline = deadline;
}
Int64 ffGetOperationDeadline() { return operationDeadline; }
Int64 ffGetRemainingTime() {
  if (operationDeadline < 0) return 0;
  const Int64 left = operationDeadline - MonotonicMs();
  return left <= 0 ? 1 : left;
}

// ============================================================================
// Buffer manager
// ============================================================================

struct TffbmPageIndexNode {
  void* e[256] = {};
  Word count = 0;
};

DWORD TffbmRAMPage::CommittedLSN() const { return rpBlock ? ffGetDW(rpBlock, ffhdr::LSN) : 0; }
Integer TffbmRAMPage::NewestDepth() const {
  return rpBlockListTail ? rpBlockListTail->mbTransLevel->tlLevel : -1;
}

void TffReleaseMethod::operator()(PffBlock& block) {
  if (page_ == nullptr) return;
  TffBufferManager* bm = page_->rpBufMgr;
  bm->Lock();
  TffBufferManager::CheckFreed(page_, block);
  if (page_->rpRefCount.load() > 0) --page_->rpRefCount;
  bm->Unlock();
  block = nullptr;
  page_ = nullptr;
}

void TffReleaseMethod::Drop() {
  if (page_ == nullptr) return;
  TffBufferManager* bm = page_->rpBufMgr;
  bm->Lock();
  if (page_->rpRefCount.load() > 0) --page_->rpRefCount;
  bm->Unlock();
  page_ = nullptr;
}

namespace {
// Called under the padlock before an image of `p` is replaced, freed or
// detached from its file.
void ImageChanged(TffbmRAMPage* p) {
  if (p->rpFI) p->rpFI->fiImageGen.fetch_add(1, std::memory_order_release);
}
}  // namespace

void TffBufferManager::CheckFreed(TffbmRAMPage* p, PffBlock b) {
  if (b == nullptr || b == p->rpBlock) return;
  const TffbmModifiedBlock* m = p->rpBlockListTail;
  if (m && (m->mbBlock == b || (m->mbPrevVersion && m->mbPrevVersion->mbBlock == b))) return;
  for (const TffbmOldImage& o : p->rpOldImages)
    if (o.block == b) return;
  throw Exception("Released block does not belong to its page");
}

TffBufferManager::TffBufferManager(std::string_view tempPath, Integer tempStoreSizeMB, TffFileSystem* fs)
    : fs_(fs ? fs : &ffDefaultFileSystem()), tempPath_(tempPath.substr(0, 219)) {
  if (tempPath.size() > 219) RaiseTooLong(tempPath);
  tempStore_ = std::make_unique<TffTempStorageMM>(tempPath_, 65536, DWORD(tempStoreSizeMB) << 20);
}

TffBufferManager::~TffBufferManager() {
  ClearPages();
  while (lru_) {
    TffbmRAMPage* p = lru_;
    DetachPage(p);
    FreePage(p);
  }
}

PffBlock TffBufferManager::AllocImage(Integer size) {
  auto* b = new Byte[size_t(size)];
  std::memset(b, ffcNewBlockFill, size_t(size));
  ramUsed_ += size;
  return b;
}

PffBlock TffBufferManager::CopyImage(const Byte* from, Integer size) {
  // Every byte is copied over: no fill first.
  auto* b = new Byte[size_t(size)];
  std::memcpy(b, from, size_t(size));
  ramUsed_ += size;
  return b;
}

void TffBufferManager::FreeImage(PffBlock& b, Integer size) {
  if (b == nullptr) return;
  delete[] b;
  b = nullptr;
  ramUsed_ -= size;
}

void TffBufferManager::FreePage(TffbmRAMPage* p) {
  DropOldImages(p, true);
  while (TffbmModifiedBlock* m = p->rpBlockListTail) {
    p->rpBlockListTail = m->mbPrevVersion;
    FreeImage(m->mbBlock, p->rpBlockSize);
    if (m->mbTempSlot >= 0 && tempStore_) tempStore_->ReleaseBlock(DWORD(m->mbTempSlot));
    delete m;
  }
  FreeImage(p->rpBlock, p->rpBlockSize);
  if (p->rpTempSlot >= 0 && tempStore_) tempStore_->ReleaseBlock(DWORD(p->rpTempSlot));
  delete p;
}

TffbmRAMPage* TffBufferManager::FindPage(PffFileInfo fi, DWORD n) {
  if (n == 0) return fi->fiPageZero;
  void* node = fi->fiPages[n >> 24];
  for (int shift = 16; node != nullptr && shift >= 0; shift -= 8) {
    node = static_cast<TffbmPageIndexNode*>(node)->e[(n >> shift) & 0xFF];
  }
  return static_cast<TffbmRAMPage*>(node);
}

void TffBufferManager::IndexAdd(TffbmRAMPage* p) {
  PffFileInfo fi = p->rpFI;
  const DWORD n = p->rpBlockNum;
  if (n == 0) {
    fi->fiPageZero = p;
  } else {
    void** slot = reinterpret_cast<void**>(&fi->fiPages[n >> 24]);
    for (int shift = 16; shift >= 0; shift -= 8) {
      if (*slot == nullptr) {
        *slot = new TffbmPageIndexNode();
        ++fi->fiNodeCount;
      }
      auto* node = static_cast<TffbmPageIndexNode*>(*slot);
      slot = &node->e[(n >> shift) & 0xFF];
      if (*slot == nullptr) ++node->count;
    }
    *slot = p;
  }
  // The file's own page list.
  p->rpFilePrev = fi->fiPageListTail;
  p->rpFileNext = nullptr;
  if (fi->fiPageListTail) fi->fiPageListTail->rpFileNext = p;
  else fi->fiPageListHead = p;
  fi->fiPageListTail = p;
}

void TffBufferManager::IndexRemove(TffbmRAMPage* p) {
  PffFileInfo fi = p->rpFI;
  const DWORD n = p->rpBlockNum;
  if (n == 0) {
    if (fi->fiPageZero == p) fi->fiPageZero = nullptr;
  } else {
    TffbmPageIndexNode* path[3] = {};
    void* node = fi->fiPages[n >> 24];
    for (int lvl = 0; lvl < 3 && node; ++lvl) {
      path[lvl] = static_cast<TffbmPageIndexNode*>(node);
      node = path[lvl]->e[(n >> (16 - 8 * lvl)) & 0xFF];
    }
    if (node == p) {
      for (int lvl = 2; lvl >= 0; --lvl) {
        TffbmPageIndexNode* nd = path[lvl];
        nd->e[(n >> (16 - 8 * lvl)) & 0xFF] = nullptr;
        if (--nd->count > 0) break;
        delete nd;
        --fi->fiNodeCount;
        if (lvl == 0) fi->fiPages[n >> 24] = nullptr;
      }
    }
  }
  if (p->rpFilePrev) p->rpFilePrev->rpFileNext = p->rpFileNext;
  else if (fi->fiPageListHead == p) fi->fiPageListHead = p->rpFileNext;
  if (p->rpFileNext) p->rpFileNext->rpFilePrev = p->rpFilePrev;
  else if (fi->fiPageListTail == p) fi->fiPageListTail = p->rpFilePrev;
  p->rpFilePrev = p->rpFileNext = nullptr;
}

void TffBufferManager::MRUAddHead(TffbmRAMPage* p) {
  p->rpMRUPrev = mru_;
  p->rpMRUNext = nullptr;
  if (mru_) mru_->rpMRUNext = p;
  else lru_ = p;
  mru_ = p;
  ++pageCount_;
}

void TffBufferManager::MRURemove(TffbmRAMPage* p) {
  if (p->rpMRUPrev) p->rpMRUPrev->rpMRUNext = p->rpMRUNext;
  else if (lru_ == p) lru_ = p->rpMRUNext;
  if (p->rpMRUNext) p->rpMRUNext->rpMRUPrev = p->rpMRUPrev;
  else if (mru_ == p) mru_ = p->rpMRUPrev;
  p->rpMRUPrev = p->rpMRUNext = nullptr;
  --pageCount_;
}

void TffBufferManager::Touch(TffbmRAMPage* p) {
  if (mru_ != p) {
    MRURemove(p);
    MRUAddHead(p);
  }
}

void TffBufferManager::DetachPage(TffbmRAMPage* p) {
  ImageChanged(p);
  IndexRemove(p);
  MRURemove(p);
  p->rpFI = nullptr;
}

bool TffBufferManager::Spill(TffbmRAMPage* p) {
  if (p->rpSpilled || p->rpFileBacked || !tempStore_) return false;
  DWORD need = 1;
  for (auto* m = p->rpBlockListTail; m; m = m->mbPrevVersion) ++need;
  if (!tempStore_->HasSpaceFor(need) || DWORD(p->rpBlockSize) > 65536) return false;
  ImageChanged(p);
  std::vector<Byte> scratch(65536, 0);
  std::memcpy(scratch.data(), p->rpBlock, size_t(p->rpBlockSize));
  p->rpTempSlot = Integer(tempStore_->WriteBlock(scratch.data()));
  FreeImage(p->rpBlock, p->rpBlockSize);
  for (auto* m = p->rpBlockListTail; m; m = m->mbPrevVersion) {
    std::memcpy(scratch.data(), m->mbBlock, size_t(p->rpBlockSize));
    m->mbTempSlot = Integer(tempStore_->WriteBlock(scratch.data()));
    FreeImage(m->mbBlock, p->rpBlockSize);
  }
  p->rpSpilled = true;
  return true;
}

void TffBufferManager::Restore(TffbmRAMPage* p) {
  if (!p->rpSpilled) return;
  ImageChanged(p);
  std::vector<Byte> scratch(65536);
  p->rpBlock = AllocImage(p->rpBlockSize);
  tempStore_->ReadBlock(DWORD(p->rpTempSlot), scratch.data());
  std::memcpy(p->rpBlock, scratch.data(), size_t(p->rpBlockSize));
  p->rpTempSlot = -1;
  for (auto* m = p->rpBlockListTail; m; m = m->mbPrevVersion) {
    m->mbBlock = AllocImage(p->rpBlockSize);
    tempStore_->ReadBlock(DWORD(m->mbTempSlot), scratch.data());
    std::memcpy(m->mbBlock, scratch.data(), size_t(p->rpBlockSize));
    m->mbTempSlot = -1;
  }
  p->rpSpilled = false;
}

TffbmRAMPage* TffBufferManager::NewPage(PffFileInfo fi, DWORD n, Integer blockSize) {
  TffbmRAMPage* p = nullptr;
  if (!recycle_.empty()) {
    p = recycle_.back();
    recycle_.pop_back();
  } else if (ramUsed_ + blockSize > maxRAMBytes_) {
    // Take over the least recently used page nobody holds; a page still held
    // is never taken, however old.
    for (TffbmRAMPage* c = lru_; c; c = c->rpMRUNext) {
      if (c->rpBlockNum == 0 || c->rpRefCount.load() > 0 || c->rpTrans || c->rpBlockListTail || c->rpUnwritten ||
          !c->rpOldImages.empty()) {  // rule 26a
        continue;
      }
      if (c->rpFileBacked) {
        DetachPage(c);
        p = c;
        break;
      }
      if (Spill(c)) break;
    }
  }
  if (p == nullptr) p = new TffbmRAMPage();
  if (p->rpBlock && p->rpBlockSize != blockSize) FreeImage(p->rpBlock, p->rpBlockSize);
  if (p->rpBlock == nullptr) p->rpBlock = AllocImage(blockSize);
  p->rpBlockSize = blockSize;
  p->rpBlockNum = n;
  p->rpFI = fi;
  p->rpBufMgr = this;
  p->rpFresh = true;
  p->rpRefCount = 0;
  p->rpTrans = nullptr;
  p->rpTempSlot = -1;
  p->rpSpilled = false;
  p->rpUnwritten = false;
  p->rpInstalledAt = 0;
  assert(p->rpOldImages.empty());
  p->rpFileBacked = !fi->IsTemporary();
  return p;
}

// Every caller has just moved the page to the most recently used end (Touch).
PffBlock TffBufferManager::Handout(TffbmRAMPage* p, PffBlock b, TffReleaseMethod& release) {
  ++p->rpRefCount;
  release = TffReleaseMethod(p);
  return b;
}

void TffBufferManager::TransListAdd(TffSrTransaction* t, TffbmRAMPage* p) {
  p->rpTransPrev = t->trTransPageListTail;
  p->rpTransNext = nullptr;
  if (t->trTransPageListTail) t->trTransPageListTail->rpTransNext = p;
  else t->trTransPageListHead = p;
  t->trTransPageListTail = p;
}

void TffBufferManager::TransListRemove(TffSrTransaction* t, TffbmRAMPage* p) {
  if (p->rpTransPrev) p->rpTransPrev->rpTransNext = p->rpTransNext;
  else if (t->trTransPageListHead == p) t->trTransPageListHead = p->rpTransNext;
  if (p->rpTransNext) p->rpTransNext->rpTransPrev = p->rpTransPrev;
  else if (t->trTransPageListTail == p) t->trTransPageListTail = p->rpTransPrev;
  p->rpTransPrev = p->rpTransNext = nullptr;
}

namespace {
void LevelAdd(TffSrTransactionLevel* l, TffbmModifiedBlock* m) {
  m->mbTransLevel = l;
  m->mbPrevInLevel = l->tlModifiedBlocksTail;
  m->mbNextInLevel = nullptr;
  if (l->tlModifiedBlocksTail) l->tlModifiedBlocksTail->mbNextInLevel = m;
  else l->tlModifiedBlocksHead = m;
  l->tlModifiedBlocksTail = m;
}
void LevelRemove(TffbmModifiedBlock* m) {
  TffSrTransactionLevel* l = m->mbTransLevel;
  if (m->mbPrevInLevel) m->mbPrevInLevel->mbNextInLevel = m->mbNextInLevel;
  else if (l->tlModifiedBlocksHead == m) l->tlModifiedBlocksHead = m->mbNextInLevel;
  if (m->mbNextInLevel) m->mbNextInLevel->mbPrevInLevel = m->mbPrevInLevel;
  else if (l->tlModifiedBlocksTail == m) l->tlModifiedBlocksTail = m->mbPrevInLevel;
  m->mbPrevInLevel = m->mbNextInLevel = nullptr;
}
}  // namespace

PffBlock TffBufferManager::MakeCopy(TffbmRAMPage* p, TffSrTransaction* t) {
  if (p->rpTrans && p->rpTrans != t) throw Exception("Block is held by another transaction");
  TffSrTransactionLevel* level = t->trTransLevel;
  TffbmModifiedBlock* newest = p->rpBlockListTail;
  if (newest && newest->mbTransLevel == level) return newest->mbBlock;
  ImageChanged(p);
  auto* m = new TffbmModifiedBlock();
  m->mbPage = p;
  m->mbBlock = CopyImage(newest ? newest->mbBlock : p->rpBlock, p->rpBlockSize);
  m->mbPrevVersion = newest;
  LevelAdd(level, m);
  p->rpBlockListTail = m;
  if (newest == nullptr) {
    p->rpTrans = t;
    TransListAdd(t, p);
  }
  return m->mbBlock;
}

PffBlock TffBufferManager::CurrentImage(TffbmRAMPage* p, TffSrTransaction* t) {
  if (t && p->rpTrans == t && p->rpBlockListTail) return p->rpBlockListTail->mbBlock;
  return p->rpBlock;
}

void TffBufferManager::ReadPage(PffFileInfo fi, TffbmRAMPage* p, TffInt64 offset) {
  try {
    ffReadBlockAt(fi, offset, DWORD(fi->fiBlockSize), p->rpBlock);
  } catch (...) {
    recycle_.push_back(p);
    throw;
  }
  p->rpFresh = false;
}

void TffBufferManager::CheckNotAfterHeader(PffFileInfo fi, TffbmRAMPage* p) {
  // Rule 24: no block on disk is newer than the header the cache holds for
  // its file; one that is was copied after the header it came with.
  const TffbmRAMPage* h = fi->fiPageZero;
  if (p->rpBlockNum == 0 || h == nullptr || h->rpBlock == nullptr) return;
  const TffHeaderState state = ffHeaderState(h->rpBlock);
  const DWORD block = ffGetDW(p->rpBlock, ffhdr::LSN);
  if (!(state.oneRound || fi->fiOneRound) || block <= state.lsn) return;
  const DWORD header = state.lsn;
  recycle_.push_back(p);
  ffRaiseServer(ffcErrBlockAfterHeader, {fi->fiName, Integer(p->rpBlockNum), Integer(block), Integer(header)});
}

void TffBufferManager::LearnRound(PffFileInfo fi) {
  // Rule 24: only a file with no block above its header is of one round.
  DWORD headerLSN = 0, used = 0;
  {
    TffPadlockGuard g(padlock_);
    const TffbmRAMPage* h = fi->fiPageZero;
    if (fi->fiOneRound || fi->IsTemporary() || h == nullptr || h->rpBlock == nullptr) return;
    const TffHeaderState state = ffHeaderState(h->rpBlock);
    if (state.oneRound || mixedRounds_.count(fi->fiName) != 0) return;
    headerLSN = state.lsn;
    used = ffGetDW(h->rpBlock, ffhdr::UsedBlocks);
  }
  // Past the cache, in chunks of many blocks: the cache keeps what the
  // table's users read, and the disk reads the file in few long reads.
  const DWORD bs = DWORD(fi->fiBlockSize);
  assert(bs >= 16);
  const DWORD perChunk = std::max<DWORD>(1, ffcRoundScanBytes / bs);
  std::vector<Byte> chunk(size_t(perChunk) * bs);
  bool oneRound = true;
  try {
    for (DWORD n = 1; n < used && oneRound; n += perChunk) {
      const DWORD count = std::min(perChunk, used - n);
      ffReadFileExactAt(fi, TffInt64::From(UInt64(n) * bs), count * bs, chunk.data());
      for (DWORD i = 0; i < count && oneRound; ++i) {
        Byte* b = chunk.data() + size_t(i) * bs;
        DecodeBlockAt(fi, TffInt64::From(UInt64(n + i) * bs), 16, b);
        // Plain numbers, as CheckNotAfterHeader compares them.
        oneRound = ffGetDW(b, ffhdr::LSN) <= headerLSN;
      }
    }
  } catch (const Exception&) {
    // Nothing is learnt: the file is checked as before, and a read of the
    // block that failed here reports the fault.
    return;
  }
  TffPadlockGuard g(padlock_);
  const TffbmRAMPage* h = fi->fiPageZero;
  // Found of the header read: none has been committed since.
  if (h == nullptr || h->rpBlock == nullptr || ffGetDW(h->rpBlock, ffhdr::LSN) != headerLSN) return;
  if (oneRound) fi->fiOneRound = true;
  else mixedRounds_.insert(fi->fiName);
}

PffBlock TffBufferManager::HandoutForUse(TffbmRAMPage* p, PffTransInfo ti, bool markDirty,
                                         TffReleaseMethod& release) {
  Touch(p);
  TffSrTransaction* t = ti ? ti->tirTrans : nullptr;
  if (markDirty) {
    if (t == nullptr) throw Exception("No transaction specified.");
    MakeCopy(p, t);
  }
  if (t != nullptr && !snapshotOf_.empty() && p->rpFileBacked && p->rpTrans != t) {
    const auto s = snapshotOf_.find(t);
    if (s != snapshotOf_.end()) return Handout(p, SnapshotImage(p, s->second), release);
  }
  return Handout(p, CurrentImage(p, t), release);
}

PffBlock TffBufferManager::AddFile(PffFileInfo fi, PffTransInfo ti, bool markDirty, TffReleaseMethod& release) {
  TffPadlockGuard g(padlock_);
  ffVerifyFileInfo(fi, true);
  if (stale_.count(fi->fiName) != 0) fi->fiNeedsRecovery = true;  // rule 14
  CheckUsable(fi);
  TffbmRAMPage* p = fi->fiPageZero;
  if (p == nullptr) {
    if (fi->IsTemporary()) {
      if (fi->fiBlockSize == 0) ffRaiseServer(0);
      p = NewPage(fi, 0, fi->fiBlockSize);
    } else {
      Byte header[ffcHeaderRecordSize];
      ffReadFileExactAt(fi, TffInt64{}, ffcHeaderRecordSize, header);
      ffCheckHeaderRecord(fi, header);
      p = NewPage(fi, 0, fi->fiBlockSize);
      ReadPage(fi, p, TffInt64{});
      // Rule 26c: back with commits a live snapshot did not see.
      if (const auto left = leftAt_.find(fi->fiName); left != leftAt_.end()) {
        fi->fiSnapshotFloor = std::max(fi->fiSnapshotFloor, left->second);
        fi->fiSnapshotReplacedAt = std::max(fi->fiSnapshotReplacedAt, left->second);
        fi->fiLastCommit = std::max(fi->fiLastCommit, left->second);
      }
    }
    IndexAdd(p);
    MRUAddHead(p);
  }
  if (fi->fiBlockSize == 0) {
    fi->fiBlockSize = p->rpBlockSize;
    fi->fiBlockSizeK = p->rpBlockSize / 1024;
    fi->fiLog2BlockSize = ffCalcLog2BlockSize(p->rpBlockSize);
  }
  return HandoutForUse(p, ti, markDirty, release);
}

PffBlock TffBufferManager::AddBlock(PffFileInfo fi, PffTransInfo ti, DWORD n, TffReleaseMethod& release) {
  TffPadlockGuard g(padlock_);
  ffVerifyFileInfo(fi, true);
  CheckUsable(fi);
  TffbmRAMPage* p = FindPage(fi, n);
  if (p == nullptr) {
    p = NewPage(fi, n, fi->fiBlockSize);
    std::memset(p->rpBlock, ffcNewBlockFill, size_t(p->rpBlockSize));
    IndexAdd(p);
    MRUAddHead(p);
  }
  Restore(p);
  // Under a transaction a new block is at once the transaction's own copy.
  return HandoutForUse(p, ti, ti && ti->tirTrans, release);
}

PffBlock TffBufferManager::GetBlock(PffFileInfo fi, DWORD n, PffTransInfo ti, bool markDirty,
                                    TffReleaseMethod& release) {
  TffPadlockGuard g(padlock_);
  ffVerifyFileInfo(fi, true);
  CheckUsable(fi);
  if (fi->fiUsedBlocks != 0 && n >= fi->fiUsedBlocks) ffRaiseServer(33, {fi->fiName, Integer(n)});
  TffbmRAMPage* p = FindPage(fi, n);
  if (p == nullptr) {
    p = NewPage(fi, n, fi->fiBlockSize);
    if (fi->IsTemporary()) {
      std::memset(p->rpBlock, ffcNewBlockFill, size_t(p->rpBlockSize));
    } else {
      ReadPage(fi, p, TffInt64::From(UInt64(n) * UInt64(fi->fiBlockSize)));
      CheckNotAfterHeader(fi, p);
    }
    IndexAdd(p);
    MRUAddHead(p);
  }
  Restore(p);
  return HandoutForUse(p, ti, markDirty, release);
}

PffBlock TffBufferManager::GetRAMPageForUpdate(PffFileInfo fi, DWORD n, PffTransInfo ti, TffReleaseMethod& release) {
  TffPadlockGuard g(padlock_);
  TffbmRAMPage* p = FindPage(fi, n);
  if (p == nullptr) return nullptr;
  CheckUsable(fi);
  if (ti == nullptr || ti->tirTrans == nullptr) throw Exception("No transaction specified.");
  Restore(p);
  return HandoutForUse(p, ti, true, release);
}

DWORD TffBufferManager::GetBlockLSN(PffFileInfo fi, DWORD n) {
  TffPadlockGuard g(padlock_);
  TffbmRAMPage* p = FindPage(fi, n);
  if (p == nullptr) return 0;
  if (p->rpTrans) return p->rpTrans->trLSN;
  Restore(p);
  return p->CommittedLSN();
}

// ---- Commit protocol ------------------------------------------------------------------
//
// The rules this code carries out are written in ffsrcommit.h; "rule N" here
// cites them.

namespace {

// The next LSN of a folder's counter; 0xFFFFFFFF, and the counter left as
// it is, when the counter is at its end (the next start rebases it).
DWORD DrawLSN(std::atomic<DWORD>& next) {
  DWORD lsn = next.load();
  while (lsn != 0xFFFFFFFF && !next.compare_exchange_weak(lsn, lsn + 1)) {
  }
  return lsn;
}

// The header of a journal that holds nothing (state 0). Built once: a
// builder draws a seed from the system for every journal it starts.
const Byte* IncompleteJournalHeader() {
  static const std::vector<Byte> header = TffJournalBuilder().Bytes();
  return header.data();
}

// The header of a following journal taken back (state 0, linked to nothing).
const Byte* DeadFollowingHeader() {
  static const Byte header[ffcJournalFollowingHeader] = {0x4A, 0x46, 0x46, 0x4E};
  return header;
}

}  // namespace

void TffBufferManager::StartJournal(TffSrTransaction* t, bool failSafe, std::string_view folder) {
  TffPadlockGuard g(padlock_);
  t->trJournalFolder = std::string(folder);
  t->trJournalState = tmNoJournal;
  if (!failSafe) return;
  // The journal exists from the start, holding state 0. Nothing is flushed:
  // an empty journal protects nothing until its commit fills it (rule 1).
  t->trFailSafe = true;
  t->trJournalMade = TakeJournal(t, 0);
  t->trJournalState = tmJournalOpen;
}

size_t TffBufferManager::PickSpare(const std::vector<TffFileInfoPtr>& spares, UInt64 size) {
  // The smallest that holds the journal, else the largest: a file that need
  // not grow takes no new room on the disk and is flushed without its inode.
  size_t pick = 0;
  UInt64 pickRoom = 0;
  bool pickFits = false;
  for (size_t i = 0; i < spares.size(); ++i) {
    const UInt64 room = spares[i]->fiRoom;
    const bool fits = size != 0 && room >= size;
    if (i == 0 || (fits && (!pickFits || room < pickRoom)) || (!fits && !pickFits && room > pickRoom)) {
      pick = i;
      pickRoom = room;
      pickFits = fits;
    }
  }
  return pick;
}

UInt64 TffBufferManager::ReusableJournalBytes(TffSrTransaction* t, UInt64 size) {
  if (t->trJournalFile) return t->trJournalFile->fiRoom;
  if (t->trJournals && !t->trJournals->spares.empty()) {
    return t->trJournals->spares[PickSpare(t->trJournals->spares, size)]->fiRoom;
  }
  return 0;
}

bool TffBufferManager::TakeJournal(TffSrTransaction* t, UInt64 size) {
  if (t->trJournalFile) return false;
  if (t->trJournalAt > 0) {
    // Rule 15: the file of the sealed journals this one follows, out of the
    // pool until the commit gives it back.
    assert(t->trJournals && !t->trJournals->sealed.empty());
    t->trJournalFile = std::move(t->trJournals->sealed.back());
    t->trJournals->sealed.pop_back();
    return false;
  }
  if (t->trJournals && !t->trJournals->spares.empty()) {
    // A spare keeps the name it was made with: renaming it would cost every
    // commit a second write to the disk (the folder's), and recovery reads a
    // journal whatever its name.
    auto& spares = t->trJournals->spares;
    const size_t pick = PickSpare(spares, size);
    t->trJournalFile = std::move(spares[pick]);
    spares.erase(spares.begin() + std::ptrdiff_t(pick));
    return false;
  }
  std::string folder = t->trJournalFolder;
  if (folder.empty()) {
    // A transaction without a folder: beside the first file it writes.
    for (TffbmRAMPage* p = t->trTransPageListHead; p && folder.empty(); p = p->rpTransNext) {
      if (p->rpFileBacked) folder = ExtractFileDir(p->rpFI->fiName);
    }
  }
  // Named by the transaction's identifier. Identifiers restart with every
  // run, and a journal an earlier run left (one its recovery could not
  // process) keeps its name: then by a fresh identifier nobody holds. Nor
  // one a file set aside keeps in its set-aside name: a person who puts
  // that file back gives it the name again, and a journal under it would be
  // written over, its saves gone.
  std::string name = IncludeTrailingPathDelimiter(folder) + IntToStr(Int64(t->TransactionID())) + "." + ffcJournalExt;
  while (fs_->Exists(name) || !ffSetAsideFrom(name).empty()) {
    name = IncludeTrailingPathDelimiter(folder) + IntToStr(Int64(ffNewObjectID())) + "." + ffcJournalExt;
  }
  TffFileInfoPtr j = ffNewFileInfo(name, ffcJournalExt, nullptr, fs_);
  ffOpenFile(j.get(), true, ffcShareExclusive, false, true);
  ffKeepWritesToOwner(j.get());
  try {
    ffWriteFileAt(j.get(), TffInt64{}, ffcJournalHeader, IncompleteJournalHeader());
    j->fiRoom = ffcJournalHeader;
    // Rule 12.
    const UInt64 room = std::max(size, ffcJournalReserveBytes);
    try {
      fs_->Allocate(j.get(), room);
      j->fiRoom = room;
    } catch (const Exception&) {
      // Without room to spare this commit's journal may still fit: its
      // write finds out.
    }
  } catch (...) {
    const std::string n = j->fiName;
    j.reset();
    try {
      fs_->Delete(n);
    } catch (const Exception&) {
    }
    throw;
  }
  t->trJournalFile = std::move(j);
  return true;
}

void TffBufferManager::CheckUsable(PffFileInfo fi) {
  if (fi->fiNeedsRecovery) ffRaiseServer(fferrReadFailed, {fi->fiName, Integer(EIO), OSErrorText(EIO)});
}

namespace {

// The folder a transaction writes in: that of its first file-backed page,
// else of its journal; empty when it writes no file.
std::string WrittenFolder(const TffSrTransaction* t) {
  for (const TffbmRAMPage* p = t->trTransPageListHead; p; p = p->rpTransNext) {
    if (p->rpFileBacked) return ExtractFileDir(p->rpFI->fiName);
  }
  return t->trJournalFile ? ExtractFileDir(t->trJournalFile->fiName) : std::string();
}

}  // namespace

void TffBufferManager::CheckDiskSpace(TffSrTransaction* t, Int64 extraKB) {
  // The refusal names the folder: the log's reader is to free room there.
  if (!HasDiskSpace(t, extraKB)) throw EffDiskFull(WrittenFolder(t));
}

bool TffBufferManager::HasDiskSpace(TffSrTransaction* t, Int64 extraKB) {
  const Int64 needKB = Int64(t->trNewSpace) + extraKB;
  if (needKB <= 0) return true;
  const std::string folder = WrittenFolder(t);
  if (folder.empty()) return true;
  return fs_->HasRoomKB(folder, needKB);
}

bool TffBufferManager::WriteJournal(TffSrTransaction* t, const TffJournalBuilder& journal, bool defer,
                                    std::vector<std::string> files, UInt64& ticket) {
  ticket = 0;
  const bool made = TakeJournal(t, journal.Bytes().size()) || t->trJournalMade;
  t->trJournalMade = made;
  PffFileInfo j = t->trJournalFile.get();
  TffJournalPool* pool = t->trJournals;
  try {
    // A reused file that is longer keeps its length, and its room on the
    // disk (rule 12): a reader stops at the record marked last.
    ffWriteFileAt(j, TffInt64::From(t->trJournalAt), DWORD(journal.Bytes().size()), journal.Bytes().data());
    j->fiRoom = std::max<UInt64>(j->fiRoom, t->trJournalAt + journal.Bytes().size());
  } catch (...) {
    // Rule 16a: the journals before this one are settled before the file
    // may leave the pool.
    if (pool) SettlePending(*pool);
    // Its last record, marked, never got whole into the file: it does not
    // read back complete, whatever becomes of the file (rules 2, 11).
    EndJournal(t, true);
    throw;
  }
  if (pool) {
    const bool deferred = defer && !made;
    ticket = AddPending(*pool, j, t->trJournalAt, deferred ? std::move(files) : std::vector<std::string>{});
    if (deferred) return true;  // rule 16: flushed by whoever flushes next
    const UInt64 letGo = pool->letGo;
    SettlePending(*pool);  // rule 1, 2, 16
    if (std::exception_ptr error = FailureOf(*pool, ticket)) {
      ticket = 0;
      if (pool->letGo != letGo) {
        // Rule 16c: taken back with the pending journals before it, whose
        // file the pool let go; it goes with this transaction's.
        t->trJournalFile.reset();
        t->trJournalAt = 0;
        t->trJournalState = tmNoJournal;
        t->trJournalMade = false;
      } else {
        EndJournal(t, true);
      }
      std::rethrow_exception(error);
    }
    if (pool->letGo != letGo) {
      // Rule 11, 16c: the flush failed and nothing could take the journals
      // back: done, finished by the next start.
      ticket = 0;
      return false;
    }
    ticket = 0;
  }
  try {
    if (!pool) ffFlushFile(j);                             // rule 1, 2
    if (made) fs_->SyncFolder(ExtractFileDir(j->fiName));  // rule 3
    t->trJournalMade = false;
  } catch (...) {
    if (EndJournal(t, true)) throw;
    return false;  // rule 11: complete in the file, and nothing can take it back
  }
  t->trJournalState = tmJournalOpen;
  return true;
}

UInt64 TffBufferManager::AddPending(TffJournalPool& pool, PffFileInfo j, UInt64 at, std::vector<std::string> files) {
  std::lock_guard<std::mutex> l(pool.flushMutex);
  // Rule 16a.
  assert(pool.pendingFile == nullptr || pool.pendingFile == j);
  // A flush may have failed meanwhile: this journal follows the ones it
  // failed for, so whoever takes those back takes this one too (rule 16c).
  pool.pendingFile = j;
  pool.pending.push_back(
      TffJournalPool::Pending{++pool.written, at, std::move(files), pool.chainSeed, pool.chainNumber});
  assert(pool.pending.size() == pool.written - pool.answered);
  return pool.written;
}

void TffBufferManager::FlushPending(TffJournalPool& pool, std::unique_lock<std::mutex>& lock) {
  assert(!pool.flushing && !pool.flushError && pool.answered < pool.written);
  // Every journal written so far is in the file before this flush starts:
  // the flush makes them all durable.
  const UInt64 target = pool.written;
  PffFileInfo file = pool.pendingFile;
  pool.flushing = true;
  lock.unlock();
  std::exception_ptr error;
  try {
    ffFlushFile(file);
  } catch (...) {
    error = std::current_exception();
  }
  lock.lock();
  pool.flushing = false;
  if (error) {
    pool.flushError = error;
  } else {
    pool.answered = target;
    while (!pool.pending.empty() && pool.pending.front().ticket <= target) pool.pending.pop_front();
    if (pool.pending.empty()) pool.pendingFile = nullptr;
  }
  assert(pool.pending.size() == pool.written - pool.answered);
  pool.flushDone.notify_all();
}

void TffBufferManager::SettlePending(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  std::unique_lock<std::mutex> l(pool.flushMutex);
  for (;;) {
    // Waiting holds the padlock: the flush under way does not need it, and
    // should it fail, this thread takes its journals back below.
    pool.flushDone.wait(l, [&] { return !pool.flushing; });
    if (pool.flushError) {
      l.unlock();
      FailPending(pool);
      l.lock();
    } else if (pool.answered < pool.written) {
      FlushPending(pool, l);
    } else {
      return;
    }
  }
}

void TffBufferManager::WaitDurable(const TffDurableTicket& ticket) {
  if (ticket.pool == nullptr || ticket.ticket == 0) return;
  TffJournalPool& pool = *ticket.pool;
  std::unique_lock<std::mutex> l(pool.flushMutex);
  for (;;) {
    if (pool.answered >= ticket.ticket) {
      l.unlock();
      if (std::exception_ptr error = FailureOf(pool, ticket.ticket)) std::rethrow_exception(error);
      return;
    }
    if (pool.flushing) {
      pool.flushDone.wait(l);
    } else if (pool.flushError) {
      // Taking the journals back needs the padlock, never taken while
      // flushMutex is held.
      l.unlock();
      {
        TffPadlockGuard g(padlock_);
        FailPending(pool);
      }
      l.lock();
    } else {
      FlushPending(pool, l);
    }
  }
}

std::exception_ptr TffBufferManager::FailureOf(TffJournalPool& pool, UInt64 ticket) {
  std::lock_guard<std::mutex> l(pool.flushMutex);
  for (const TffJournalPool::Failed& f : pool.failed) {
    if (ticket >= f.from && ticket <= f.to) return f.error;
  }
  return nullptr;
}

void TffBufferManager::FailPending(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  std::deque<TffJournalPool::Pending> lost;
  std::exception_ptr error;
  PffFileInfo file = nullptr;
  {
    std::lock_guard<std::mutex> l(pool.flushMutex);
    if (!pool.flushError) return;
    assert(!pool.flushing && !pool.pending.empty());
    error = pool.flushError;
    file = pool.pendingFile;
    lost = pool.pending;
  }
  // Rule 16c: every pending journal follows the first in its file, so its
  // mark takes them all back.
  bool takenBack = false;
  try {
    const UInt64 at = lost.front().at;
    if (at > 0) ffWriteFileAt(file, TffInt64::From(at), ffcJournalFollowingHeader, DeadFollowingHeader());
    else ffWriteFileAt(file, TffInt64{}, ffcJournalHeader, IncompleteJournalHeader());
    ffFlushFile(file);
    takenBack = true;
    // The next journal follows the last one still complete on disk.
    pool.chainSeed = lost.front().chainSeedBefore;
    pool.chainNumber = lost.front().chainNumberBefore;
    LeaveFollowing(pool);
  } catch (const Exception&) {
    // Rule 11: complete in the file perhaps, for the next start to replay.
  }
  std::set<std::string> refused;
  for (const TffJournalPool::Pending& p : lost) refused.insert(p.files.begin(), p.files.end());
  // Rule 19: journals the tables may never get from the cache stay complete.
  if (!refused.empty() || !takenBack) pool.markWithdrawn = true;
  if (!refused.empty()) {
    // Their cache holds what the disk may never: refused until the next
    // start. Their blocks left to the checkpoint are dropped unwritten, so
    // the sealed journals that hold them are let go unmarked, for the next
    // start to replay.
    for (const std::string& name : refused) stale_.insert(name);
    for (PffFileInfo fi : pool.dirty) {
      if (refused.count(fi->fiName) != 0) fi->fiNeedsRecovery = true;
    }
    std::vector<TffbmRAMPage*> keep;
    for (TffbmRAMPage* p : pool.unwritten) {
      if (refused.count(p->rpFI->fiName) == 0) {
        keep.push_back(p);
        continue;
      }
      p->rpUnwritten = false;
      pool.unwrittenBytes -= p->rpBlockSize;
    }
    pool.unwritten = std::move(keep);
    std::erase_if(pool.dirty, [&](PffFileInfo fi) { return refused.count(fi->fiName) != 0; });
    pool.sealed.clear();
    pool.journals = 0;
    LeaveFollowing(pool);
    ++pool.letGo;
  } else if (!takenBack) {
    // Done after all (rule 11); the file leaves the pool complete.
    ++pool.letGo;
  }
  std::lock_guard<std::mutex> l(pool.flushMutex);
  if (takenBack) pool.failed.push_back(TffJournalPool::Failed{pool.answered + 1, pool.written, error});
  pool.answered = pool.written;
  pool.pending.clear();
  pool.pendingFile = nullptr;
  pool.flushError = nullptr;
  pool.flushDone.notify_all();
}

bool TffBufferManager::EndJournal(TffSrTransaction* t, bool durably) {
  t->trJournalState = tmNoJournal;
  t->trJournalMade = false;
  if (t->trJournalAt > 0) return EndFollowing(t, durably);
  if (t->trJournalFile) return EndJournal(std::move(t->trJournalFile), t->trJournals, durably);
  return true;
}

bool TffBufferManager::EndFollowing(TffSrTransaction* t, bool durably) {
  TffJournalPool& pool = *t->trJournals;
  TffFileInfoPtr j = std::move(t->trJournalFile);
  const UInt64 at = std::exchange(t->trJournalAt, 0);
  try {
    // Only this journal: the ones before it in the file stay sealed (rule 15).
    ffWriteFileAt(j.get(), TffInt64::From(at), ffcJournalFollowingHeader, DeadFollowingHeader());
    if (durably) ffFlushFile(j.get());
  } catch (const Exception&) {
    // Rule 11: the file leaves the pool complete, this journal perhaps
    // among its journals, for the next start to replay.
    LeaveFollowing(pool);
    pool.markWithdrawn = true;  // rule 19
    return false;
  }
  pool.sealed.push_back(std::move(j));
  return true;
}

void TffBufferManager::LeaveFollowing(TffJournalPool& pool) {
  pool.followAt = 0;
  pool.followSeed = 0;
  pool.chained.clear();
}

bool TffBufferManager::EndJournal(TffFileInfoPtr j, TffJournalPool* pool, bool durably) {
  // Whether the file holds the journal no more: a mark written is read by
  // the next start on this machine even when its flush failed (rule 11).
  bool gone = false;
  try {
    ffWriteFileAt(j.get(), TffInt64{}, ffcJournalHeader, IncompleteJournalHeader());  // rule 5
    gone = true;
    if (pool && pool->spares.size() < ffcMaxSpareJournals) {
      if (durably) ffFlushFile(j.get());  // rule 7
      else pool->unsettled = true;        // rule 10, at the next close
      pool->spares.push_back(std::move(j));
      return true;
    }
    // Removed without a folder sync, it may come back after a crash: with
    // its mark (rules 7, 10).
    ffFlushFile(j.get());
  } catch (const Exception&) {
    if (durably) {
      // The mark is not durable: remove the file, and truncate it first to
      // nothing a recovery could replay, in case the removal fails.
      const std::string name = j->fiName;
      try {
        ffSetEndOfFile(j.get(), TffInt64{});
        gone = true;
      } catch (const Exception&) {
      }
      j.reset();
      try {
        fs_->Delete(name);
        gone = true;
      } catch (const Exception&) {
      }
      return gone;
    }
  }
  const std::string name = j->fiName;
  j.reset();
  try {
    fs_->Delete(name);
  } catch (const Exception&) {
    // It holds state 0 (or images no newer than the blocks on disk, rule 5).
  }
  return true;
}

bool TffBufferManager::UndoWrites(TffSrTransaction* t, const std::vector<TffbmRAMPage*>& pages,
                                  const std::vector<PffFileInfo>& files) {
  try {
    for (TffbmRAMPage* p : pages) {
      // A block new to the file has no old content; the old header does not
      // count it, so whatever it holds is unused.
      if (p->rpFresh) continue;
      ffWriteBlockAt(p->rpFI, TffInt64::From(UInt64(p->rpBlockNum) * UInt64(p->rpBlockSize)),
                     DWORD(p->rpBlockSize), p->rpBlock);
    }
    for (PffFileInfo fi : files) ffFlushFile(fi);
  } catch (...) {
    return false;  // neither old nor new on disk: the complete journal stays (rule 11)
  }
  return EndJournal(t, true);
}

void TffBufferManager::InstallNewest(TffbmRAMPage* p, TffSrTransaction* t) {
  TffbmModifiedBlock* m = p->rpBlockListTail;
  assert(m != nullptr);
  Restore(p);
  ImageChanged(p);
  // Rule 26: the commit under way takes the next number (CommitPages).
  const UInt64 seq = commits_ + 1;
  if (!KeepOldImage(p, seq)) FreeImage(p->rpBlock, p->rpBlockSize);
  p->rpInstalledAt = seq;
  if (p->rpFI) p->rpFI->fiLastCommit = seq;
  p->rpBlock = m->mbBlock;
  m->mbBlock = nullptr;
  LevelRemove(m);
  p->rpBlockListTail = m->mbPrevVersion;
  delete m;
  while (TffbmModifiedBlock* older = p->rpBlockListTail) {
    p->rpBlockListTail = older->mbPrevVersion;
    LevelRemove(older);
    FreeImage(older->mbBlock, p->rpBlockSize);
    if (older->mbTempSlot >= 0) tempStore_->ReleaseBlock(DWORD(older->mbTempSlot));
    delete older;
  }
  TransListRemove(t, p);
  p->rpTrans = nullptr;
  p->rpFresh = false;
}

void TffBufferManager::CommitPageNested(TffbmRAMPage* p, TffSrTransaction* t) {
  TffbmModifiedBlock* m = p->rpBlockListTail;
  TffSrTransactionLevel* level = t->trTransLevel;
  if (m == nullptr || m->mbTransLevel != level) return;
  Restore(p);
  ImageChanged(p);
  TffbmModifiedBlock* older = m->mbPrevVersion;
  if (older && older->mbTransLevel == level->tlPrior) {
    std::memcpy(older->mbBlock, m->mbBlock, size_t(p->rpBlockSize));
    LevelRemove(m);
    FreeImage(m->mbBlock, p->rpBlockSize);
    p->rpBlockListTail = older;
    delete m;
  } else {
    LevelRemove(m);
    LevelAdd(level->tlPrior, m);
  }
}

void TffBufferManager::CommitNested(TffSrTransaction* t) {
  std::vector<TffbmRAMPage*> pages;
  for (auto* m = t->trTransLevel->tlModifiedBlocksHead; m; m = m->mbNextInLevel) pages.push_back(m->mbPage);
  for (auto* p : pages) CommitPageNested(p, t);
}

UInt64 TffBufferManager::CommitPages(TffSrTransaction* t, const std::vector<TffbmRAMPage*>& candidates, bool grouped) {
  TffJournalPool* pool = t->trJournals;
  // A flush that failed since this thread last held the padlock: its
  // journals are taken back (and their files refused) before this commit
  // looks at its files (rule 16c).
  if (pool) FailPending(*pool);
  std::vector<TffbmRAMPage*> disk, memory;
  std::vector<PffFileInfo> files;
  for (TffbmRAMPage* p : candidates) {
    if (p->rpBlockListTail == nullptr) continue;
    if (!p->rpFileBacked) {
      memory.push_back(p);
      continue;
    }
    CheckUsable(p->rpFI);
    disk.push_back(p);
    if (std::find(files.begin(), files.end(), p->rpFI) == files.end()) files.push_back(p->rpFI);
  }
  // Rule 25: each file still is the one its name leads to.
  for (PffFileInfo fi : files) fi->FS().CheckSameFile(fi);
  // Rule 18: commits reach here one at a time, in the order their images
  // reach the journals and the cache.
  if (TffJournalPool* own = t->trJournals; own && own->nextLSN && !(disk.empty() && memory.empty())) {
    // Compared as serial numbers, as recovery compares them.
    if (Integer(t->trLSN - own->lastLSN) <= 0) {
      const DWORD lsn = DrawLSN(*own->nextLSN);
      if (lsn != 0xFFFFFFFF) t->trLSN = lsn;
    }
    // Rule 27: the LSN and the journal number are in the flushed reserve
    // before anything carries them.
    ReserveFor(*own, t->trLSN);
    own->lastLSN = t->trLSN;
    // Rule 28: a save comes after its folder's open answered, with the loss
    // of the files it set aside: their decision goes with the first one.
    if (own->checkpointMark != nullptr && own->checkpointMark->Content().decision) {
      try {
        ClearDecision(*own);
      } catch (const Exception&) {
        // Left, the loss is told again by the next open: no reason to fail a save.
      }
    }
  }
  // Rule 23: every file of a table written takes the commit's state.
  for (size_t i = 0, n = files.size(); i < n; ++i) {
    if (files[i]->fiTableFiles == nullptr) continue;
    for (PffFileInfo sib : *files[i]->fiTableFiles) {
      if (sib == nullptr || sib->fiBufMgr != this || sib->fiPageZero == nullptr || sib->IsTemporary()) continue;
      if (std::find(files.begin(), files.end(), sib) != files.end()) continue;
      CheckUsable(sib);
      files.push_back(sib);
    }
  }
  // Rule 6: the header of every file written carries the newest LSN.
  for (PffFileInfo fi : files) {
    TffbmRAMPage* h = fi->fiPageZero;
    // As serial numbers: an LSN rebase starts them again from small ones.
    // Also when the counter jumped 2^31 or more ahead (rule 24: no block
    // above its header's LSN as plain numbers).
    // Held by another transaction it cannot be: a table's writers take its
    // content lock exclusively, so one transaction at a time holds any of
    // its headers (rules 23, 24 rely on that).
    assert(!h || h->rpTrans == nullptr || h->rpTrans == t || !h->rpFileBacked);
    if (h && h->rpTrans == nullptr &&
        (Integer(h->CommittedLSN() - t->trLSN) < 0 || h->CommittedLSN() < t->trLSN)) {
      Restore(h);
      MakeCopy(h, t);
      disk.push_back(h);
    }
  }
  // Rule 24: each file's header goes last, after blocks 1 and 2, so that a
  // reader of the file while the commit runs meets the old header longest,
  // and a copy that read the header first meets no block older than it.
  std::stable_sort(disk.begin(), disk.end(), [](TffbmRAMPage* a, TffbmRAMPage* b) {
    auto rank = [](TffbmRAMPage* p) { return p->rpBlockNum == 0 ? 2 : p->rpBlockNum <= 2 ? 1 : 0; };
    return rank(a) < rank(b);
  });
  const UInt64 stateId = ffNewStateId();
  // Rule 23: the data file header of each table written names the other
  // tables of its folder that this commit writes.
  struct DataHeader {
    TffbmRAMPage* page;
    std::string folder, table;
  };
  std::vector<DataHeader> dataHeaders;
  for (TffbmRAMPage* p : disk) {
    const PffFileInfo fi = p->rpFI;
    if (p->rpBlockNum == 0 && fi->fiTableFiles && !fi->fiTableFiles->empty() && fi->fiTableFiles->front() == fi &&
        ffGetDW(p->rpBlockListTail->mbBlock, ffhdr::Signature) == ffc_SigHeaderBlock) {
      dataHeaders.push_back({p, {}, {}});
    }
  }
  if (dataHeaders.size() > 1) {
    for (DataHeader& d : dataHeaders) {
      d.folder = ExtractFileDir(d.page->rpFI->fiName);
      d.table = ffTableNameOfFile(d.page->rpFI->fiName);
    }
  }
  auto othersOf = [&](TffbmRAMPage* p) {
    std::vector<std::string_view> names;
    const auto self = std::find_if(dataHeaders.begin(), dataHeaders.end(), [&](const DataHeader& d) { return d.page == p; });
    for (const DataHeader& d : dataHeaders) {
      if (d.page != p && d.folder == self->folder) names.push_back(d.table);
    }
    return names;
  };
  for (TffbmRAMPage* p : disk) {
    Byte* image = p->rpBlockListTail->mbBlock;
    ffPutDW(image, ffhdr::LSN, t->trLSN);
    // A table header names the one it replaces: recovery writes a journal
    // only into the table file it continues (ffsrjrnl.h).
    if (p->rpBlockNum == 0 && ffGetDW(image, ffhdr::Signature) == ffc_SigHeaderBlock) {
      ffSetHeaderReplacedLSN(image, p->CommittedLSN());
      // Rule 24: a header whose LSN goes back (an LSN rebase) leaves blocks
      // of the round before it, whose LSNs say nothing of their age. A file
      // of an earlier build that its open found of one round
      // (LearnRound) says so from now on.
      const TffHeaderState was = p->rpBlock ? ffHeaderState(p->rpBlock) : TffHeaderState{};
      const bool oneRound = (was.oneRound || p->rpFI->fiOneRound) && t->trLSN > was.lsn;
      ffSetHeaderState(image, stateId, was.id, oneRound);
      if (!oneRound) p->rpFI->fiOneRound = false;
      const bool dataHeader =
          std::any_of(dataHeaders.begin(), dataHeaders.end(), [&](const DataHeader& d) { return d.page == p; });
      if (dataHeader) {
        const std::vector<std::string_view> others =
            dataHeaders.size() > 1 ? othersOf(p) : std::vector<std::string_view>{};
        ffSetHeaderCommitTables(image, others);
        // Rule 23: what the list of a commit's tables forgets at the next
        // commit of this table alone, the joint commits keep.
        TffJointCommits joint = p->rpBlock ? ffHeaderJointCommits(p->rpBlock) : TffJointCommits{};
        // And what the file this one replaced kept: the header's own
        // entries are as new or newer, having started from these.
        joint.insert(p->rpFI->fiCarriedJointCommits.begin(), p->rpFI->fiCarriedJointCommits.end());
        for (std::string_view other : others) joint.insert_or_assign(std::string(other), t->trLSN);
        if (!joint.empty()) ffSetHeaderJointCommits(image, joint);
      }
    }
  }
  for (TffbmRAMPage* p : memory) {
    Restore(p);
    ffPutDW(p->rpBlockListTail->mbBlock, ffhdr::LSN, t->trLSN);
  }
  bool kept = false;  // the journal stays complete on disk for the next start (rule 11)
  bool journalHasRecords = false;
  UInt64 journalSize = 0;
  DWORD journalSeed = 0;
  UInt64 ticket = 0;  // rule 16: the journal's flush is left to WaitDurable
  std::vector<TffbmRAMPage*> left;  // rule 14: written by the next checkpoint
  if (!disk.empty()) {
    // Rule 8: room for this commit's journal among the sealed ones.
    if (pool && pool->journals >= pool->maxJournals) Checkpoint(*pool);
    // Rule 14: the blocks this commit leaves to the checkpoint.
    Int64 unwrittenBytes = 0;
    for (TffbmRAMPage* p : disk) {
      if (!p->rpFresh && !p->rpUnwritten) unwrittenBytes += p->rpBlockSize;
    }
    const Int64 unwrittenLimit = std::max<Int64>(maxRAMBytes_ / 4, 256 * 1024);
    const bool leaveUnwritten = pool && unwrittenBytes <= unwrittenLimit;
    if (leaveUnwritten && pool->unwrittenBytes + unwrittenBytes > unwrittenLimit) Checkpoint(*pool);
    // Rule 9: a commit that mostly adds blocks to its files writes those
    // first, straight to the files, and flushes them; its journal holds the
    // rest.
    Int64 freshBytes = 0, allBytes = 0;
    for (TffbmRAMPage* p : disk) {
      allBytes += p->rpBlockSize;
      if (p->rpFresh) freshBytes += p->rpBlockSize;
    }
    const bool freshFirst = freshBytes >= ffcFreshFirstBytes && freshBytes * 2 >= allBytes;
    auto journalled = [&](TffbmRAMPage* p) { return !(freshFirst && p->rpFresh); };
    // Before images only for fail-safe transactions, whose journal offers the
    // choice of undoing a commit; recovery needs the after images alone.
    const bool before = t->trFailSafe;
    // Rule 13.
    auto changesOnly = [&](TffbmRAMPage* p) {
      return pool && !before && !p->rpFresh && pool->chained.count({p->rpFI, p->rpBlockNum}) != 0;
    };
    // A commit with a journal pool links its journal into the folder's chain.
    const bool linked = pool != nullptr;
    Int64 journalBytes = TffJournalBuilder::HeaderBytes(false, linked);
    for (TffbmRAMPage* p : disk) {
      if (!journalled(p)) continue;
      // A change record is never larger than the block's full image.
      journalBytes += (before && !p->rpFresh ? 2 : 1) * (ffcJournalRecordHeader + Int64(p->rpBlockSize));
    }
    // Rule 15: after the folder's last sealed journal, where that file has
    // room for it.
    // A journal without records is never followed nor follows: a reader
    // would take the next journal's header for a record.
    const bool hasRecords = std::any_of(disk.begin(), disk.end(), journalled);
    journalHasRecords = hasRecords;
    const bool following =
        hasRecords && pool && !before && !t->trJournalFile && pool->followAt > 0 &&
        pool->followAt + UInt64(journalBytes - TffJournalBuilder::HeaderBytes(false, linked) + ffcJournalFollowingHeader) <=
            pool->sealed.back()->fiRoom;
    assert(!pool || pool->followAt == 0 || pool->followSeed == pool->chainSeed);
    if (pool && !following) {
      // Rule 16a: the pending journals before one in another file.
      SettlePending(*pool);
      for (PffFileInfo fi : files) CheckUsable(fi);
    }
    // Rule 16: nothing is written after the journal (its blocks new to
    // their files go before it, below).
    const bool defer = grouped && pool && !before && leaveUnwritten;
    // Rule 12: only what the journal file must grow by.
    auto growthKB = [&] {
      const Int64 growth = std::max<Int64>(0, journalBytes - Int64(ReusableJournalBytes(t, UInt64(journalBytes))));
      return (growth + 1023) / 1024;
    };
    Int64 growKB = following ? 0 : growthKB();
    if (growKB > 0 && pool && !pool->sealed.empty() && !HasDiskSpace(t, growKB)) {
      // Without room for a new journal file, the files of the sealed
      // journals, marked done by a checkpoint, take this one.
      Checkpoint(*pool);
      growKB = growthKB();
    }
    CheckDiskSpace(t, growKB);
    auto writeBlock = [](TffbmRAMPage* p) {
      ffWriteBlockAt(p->rpFI, TffInt64::From(UInt64(p->rpBlockNum) * UInt64(p->rpBlockSize)), DWORD(p->rpBlockSize),
                     p->rpBlockListTail->mbBlock);
    };
    if (freshFirst) {
      // Nothing on disk refers to these blocks until the journal's blocks
      // are written: a failure or crash here leaves the old state whole.
      for (TffbmRAMPage* p : disk) {
        if (p->rpFresh) writeBlock(p);
      }
      for (PffFileInfo fi : files) ffFlushFile(fi);
    } else if (defer) {
      // Rules 9, 16: the journal holds these too, so they need no flush of
      // their own; nothing on disk refers to them until the journal's
      // blocks are written, and a failure here fails the commit before its
      // journal exists.
      for (TffbmRAMPage* p : disk) {
        if (p->rpFresh) writeBlock(p);
      }
    }
    // A journal without records takes no number: a reader could not tell it
    // from a damaged one in a reused file.
    const DWORD number = linked && hasRecords ? pool->chainNumber + 1 : 0;
    assert(!number || pool->markId != 0);
    TffJournalBuilder journal(following ? pool->followSeed : 0, number ? pool->chainSeed : 0, number,
                              number ? pool->markId : 0);
    journal.Reserve(size_t(journalBytes + ffcJournalFollowingHeader));
    // Each table by its name within the journal's folder, so that the
    // folder copied or moved recovers its own tables; a file elsewhere (none
    // a folder's transactions write) keeps its full path, which recovery
    // refuses rather than write outside the folder.
    const std::string journalDir = IncludeTrailingPathDelimiter(ffExpandFileName(t->trJournalFolder));
    std::map<PffFileInfo, std::string> recorded;
    auto nameOf = [&](PffFileInfo fi) -> const std::string& {
      auto [it, added] = recorded.try_emplace(fi);
      if (added) it->second = ExtractFilePath(fi->fiName) == journalDir ? ExtractFileName(fi->fiName) : fi->fiName;
      return it->second;
    };
    for (TffbmRAMPage* p : disk) {
      if (!journalled(p)) continue;
      const DWORD size = DWORD(p->rpBlockSize);
      const std::string& name = nameOf(p->rpFI);
      if (before && !p->rpFresh) journal.Add(name, p->rpBlockNum, true, p->rpBlock, size);
      if (changesOnly(p)) {
        journal.AddChanges(name, p->rpBlockNum, p->rpBlock, p->rpBlockListTail->mbBlock, size);
      } else {
        journal.Add(name, p->rpBlockNum, false, p->rpBlockListTail->mbBlock, size);
      }
    }
    journal.SetComplete(true);
    if (following) t->trJournalAt = pool->followAt;
    journalSize = journal.Bytes().size();
    journalSeed = journal.Seed();
    std::vector<std::string> names;
    if (defer) {
      for (PffFileInfo fi : files) names.push_back(fi->fiName);
    }
    kept = !WriteJournal(t, journal, defer, names, ticket);
    if (!kept) {
      try {
        for (TffbmRAMPage* p : disk) {
          if (!journalled(p)) continue;
          if (leaveUnwritten && !p->rpFresh) left.push_back(p);
          else if (!(defer && p->rpFresh)) writeBlock(p);  // rule 16: written before the journal
        }
        if (!pool) {
          for (PffFileInfo fi : files) ffFlushFile(fi);
        }
      } catch (...) {
        if (UndoWrites(t, disk, files)) throw;  // rule 7
        kept = true;
      }
    }
    if (pool && journalHasRecords) {
      // Complete on disk, sealed or kept: the next journal follows it.
      pool->chainSeed = journalSeed;
      ffNoteJournalNumber(++pool->chainNumber);
    }
    if (kept) {
      // Rule 11: done, finished by the next start from the journal left
      // complete on disk (closed here, out of the pool, so that nothing
      // reuses or marks it); until then the files are neither old nor new.
      for (PffFileInfo fi : files) fi->fiNeedsRecovery = true;
      if (pool) {
        pool->markWithdrawn = true;  // rule 19
        for (TffbmRAMPage* p : disk) pool->chained.erase({p->rpFI, p->rpBlockNum});
        // Rule 15: the sealed journals this one followed leave with it, and
        // the next journal, which follows this one in the chain, starts a file.
        LeaveFollowing(*pool);
      }
      t->trJournalFile.reset();
      t->trJournalAt = 0;
      t->trJournalState = tmNoJournal;
    } else if (pool) {
      // Rule 13: the blocks this journal holds whole or continues a chain of.
      for (TffbmRAMPage* p : disk) {
        if (journalled(p) && !before) pool->chained.insert({p->rpFI, p->rpBlockNum});
        else pool->chained.erase({p->rpFI, p->rpBlockNum});
      }
    }
  }
  for (TffbmRAMPage* p : disk) InstallNewest(p, t);  // rule 4
  for (TffbmRAMPage* p : memory) InstallNewest(p, t);
  // Rule 26: installed whole under the padlock, the commit has its number.
  ++commits_;
  if (kept) return 0;
  if (pool && !disk.empty()) {
    // Rule 8: durable through its journal; the tables are flushed later.
    // Rule 15: the next commit's journal may follow this one.
    const UInt64 at = std::exchange(t->trJournalAt, 0);
    const bool followable = !t->trFailSafe && journalHasRecords;
    pool->followAt = followable ? at + journalSize : 0;
    pool->followSeed = followable ? journalSeed : 0;
    pool->sealed.push_back(std::move(t->trJournalFile));
    ++pool->journals;
    t->trJournalState = tmNoJournal;
    for (PffFileInfo fi : files) {
      if (std::find(pool->dirty.begin(), pool->dirty.end(), fi) == pool->dirty.end()) pool->dirty.push_back(fi);
    }
    for (TffbmRAMPage* p : left) {
      if (p->rpUnwritten) continue;
      p->rpUnwritten = true;
      pool->unwritten.push_back(p);
      pool->unwrittenBytes += p->rpBlockSize;
    }
  } else {
    EndJournal(t, false);  // rule 5
  }
  return ticket;
}

void TffBufferManager::WriteUnwritten(TffJournalPool& pool) {
  // In file and block order, blocks 1 and 2 of each file, then its header,
  // last, as a commit writes them (rule 24).
  std::sort(pool.unwritten.begin(), pool.unwritten.end(), [](TffbmRAMPage* a, TffbmRAMPage* b) {
    if (a->rpFI != b->rpFI) return std::less<PffFileInfo>()(a->rpFI, b->rpFI);
    // Rule 24: the header after blocks 1 and 2.
    auto rank = [](TffbmRAMPage* p) { return p->rpBlockNum == 0 ? 2 : p->rpBlockNum <= 2 ? 1 : 0; };
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return a->rpBlockNum < b->rpBlockNum;
  });
  for (TffbmRAMPage* p : pool.unwritten) {
    assert(p->rpUnwritten && p->rpBlock && !p->rpSpilled);
    ffWriteBlockAt(p->rpFI, TffInt64::From(UInt64(p->rpBlockNum) * UInt64(p->rpBlockSize)), DWORD(p->rpBlockSize),
                   p->rpBlock);
  }
  // Only once all are written: a failure leaves every one for the next try.
  for (TffbmRAMPage* p : pool.unwritten) p->rpUnwritten = false;
  pool.unwritten.clear();
  pool.unwrittenBytes = 0;
}

void TffBufferManager::LetGoUnwritten(TffJournalPool& pool, PffFileInfo fi) {
  std::vector<TffbmRAMPage*> keep;
  for (TffbmRAMPage* p : pool.unwritten) {
    if (fi != nullptr && p->rpFI != fi) {
      keep.push_back(p);
      continue;
    }
    // Rule 14: a last try, so that the file, opened again, reads what the
    // cache held; otherwise only the next start's recovery has it.
    try {
      ffWriteBlockAt(p->rpFI, TffInt64::From(UInt64(p->rpBlockNum) * UInt64(p->rpBlockSize)),
                     DWORD(p->rpBlockSize), p->rpBlock);
    } catch (const Exception&) {
      stale_.insert(p->rpFI->fiName);
      pool.markWithdrawn = true;  // rule 19
    }
    p->rpUnwritten = false;
    pool.unwrittenBytes -= p->rpBlockSize;
  }
  pool.unwritten = std::move(keep);
}

void TffBufferManager::Checkpoint(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  // Rule 16a, b: no block is written for a journal not yet durable, and
  // the journals' file may leave the pool below.
  SettlePending(pool);
  try {
    // Rule 14, then rule 5: the blocks reach their files before the flushes.
    WriteUnwritten(pool);
    for (PffFileInfo fi : pool.dirty) {
      if (ffIsFileOpen(fi)) {
        ffFlushFile(fi);
      } else {
        TffFileInfoPtr again = ffNewFileInfo(fi->fiName, ExtractFileExt(fi->fiName).substr(1), nullptr, &fi->FS());
        ffOpenFile(again.get(), false, ffcShareAll, false, false);
        ffFlushFile(again.get());
      }
    }
    // Rule 19: between the tables' flush and the marks of done.
    try {
      WriteCheckpointMark(pool);
    } catch (const Exception&) {
      pool.checkpointMark = nullptr;  // rule 19f
      // Journals of a mark that may or may not be on disk: they carry an
      // id of their own, which no mark fits (ffsrjrnl.h).
      pool.markId = ffNewUnmarkedChainId();
    }
  } catch (...) {
    // The sealed journals are let go unmarked: complete on disk, they are
    // replayed by the next recovery, whatever later checkpoints flush.
    if (!pool.abandoned && !pool.sealed.empty()) pool.abandoned = std::current_exception();
    pool.markWithdrawn = true;  // rule 19
    pool.sealed.clear();
    pool.journals = 0;
    LeaveFollowing(pool);
    throw;
  }
  pool.dirty.clear();
  if (pool.markWithdrawn) {
    // Rule 20: a journal the next start must replay waits on disk, in
    // this chain; the chain goes on, each journal of it left complete, so
    // that the next start replays it from its start, that one among them.
    // They name the folder's tables: none may be replaced until then.
    if (!pool.abandoned && !pool.sealed.empty()) {
      pool.abandoned = std::make_exception_ptr(
          Exception("Journals of this folder wait for its next open: its tables cannot be replaced until then."));
    }
    pool.sealed.clear();
    pool.journals = 0;
    LeaveFollowing(pool);
    return;
  }
  // Rule 5: the tables hold everything the sealed journals do.
  for (TffFileInfoPtr& j : pool.sealed) EndJournal(std::move(j), &pool, false);
  pool.sealed.clear();
  pool.journals = 0;
  LeaveFollowing(pool);
  // Every journal of the chain is marked done, or is older than the tables
  // now flushed: the next one starts the chain again.
  pool.chainSeed = 0;
  if (pool.checkpointMark == nullptr) {
    // Rule 19f: without marks, the marks of done reach the disk now.
    try {
      SettleJournals(pool);
    } catch (const Exception&) {
      // They stay unsettled: the next checkpoint or the file's close
      // flushes them (rule 10).
    }
  }
}

void TffBufferManager::ReserveFor(TffJournalPool& pool, DWORD lsn) {
  TffPadlockGuard g(padlock_);
  if (pool.checkpointMark == nullptr) return;
  const DWORD number = pool.chainNumber + 1;
  if (pool.reserveHeld && Integer(lsn - pool.reserve.lsn) < 0 && Integer(number - pool.reserve.number) <= 0) return;
  // At the counter's end the next start rebases it: the reserve stops there.
  const DWORD step = pool.reserveStep;
  const TffReserve reserve{lsn > 0xFFFFFFFF - step ? 0xFFFFFFFF : lsn + step, number + step};
  // Rule 29: a whole new file; rule 28: a save comes after the open
  // answered, so the decision goes with it. Flushed and its rename synced
  // into the folder before the commit stamps past the reserve before it
  // (rule 27): a reserve a power cut took back would lend its LSNs again.
  TffControlFile next = pool.checkpointMark->AfterAnswer();
  next.Put(ffcReserveAt, ffReserveBytes(reserve, pool.reserveTime));
  pool.checkpointMark->Write(std::move(next));
  pool.reserve = reserve;
  pool.reserveHeld = true;
  pool.reserveStep = std::min(step * 2, ffcReserveStep);
}

void TffBufferManager::WriteCheckpointMark(TffJournalPool& pool, std::optional<DWORD> covers) {
  TffPadlockGuard g(padlock_);
  if (pool.checkpointMark == nullptr || pool.markInvalid) return;
  if (!pool.markWithdrawn && pool.markedNumber == pool.chainNumber) return;
  assert(Integer(pool.chainNumber - pool.markedNumber) >= 0);
  assert(!covers || Integer(pool.chainNumber - *covers) >= 0);
  // Rule 19g: the journals of the chain before the one this mark closes
  // are done, durably, before it: the mark leaves out those of the chain it
  // closes only, and any other journal found complete tells recovery the
  // mark is not this folder's latest.
  SettleJournals(pool);
  // The next journal takes the number past the chain's: where the chain
  // after this mark starts, which the mark's number need not say.
  const TffCheckpointMark mark{covers.value_or(pool.chainNumber), true, ffNewChainId(), pool.markId,
                               pool.chainNumber + 1};
  std::vector<Byte> bytes = ffChainMarkBytes(mark, !pool.markWithdrawn);
  // Rule 27: the reserve rides on the same write (the open's first one
  // among them). Not held (a rebase's round has none yet), its bytes read
  // as none.
  const std::vector<Byte> reserve =
      pool.reserveHeld ? ffReserveBytes(pool.reserve, pool.reserveTime) : std::vector<Byte>(size_t(ffcReserveBytes), 0);
  bytes.insert(bytes.end(), reserve.begin(), reserve.end());
  const std::vector<Byte> start = ffChainStartBytes(mark);
  bytes.insert(bytes.end(), start.begin(), start.end());
  // The record of the tables rides on the mark's write: both say what the
  // tables, flushed above, hold (rule 19), and the new file holds both or
  // neither (rule 29).
  TffFolderRecord record;
  std::vector<Byte> recordBytes;
  if (!pool.recordFolder.empty()) recordBytes = ChangedFolderRecord(pool, record);
  // Rule 28: the decision of the open's recovery stays until the open has
  // answered with its loss: the open's own mark carries it
  // (decisionUntold), any later write clears it.
  TffControlFile next = pool.checkpointMark->AfterAnswer();
  next.Put(ffcCheckpointMarkAt, bytes);
  if (!recordBytes.empty()) next.record = record;
  next.decision = pool.decisionUntold;
  if (next.record || next.decision) next.headBytes = next.head.size();
  // Rule 29: never in place, the open's mark and the clearing of a
  // decision among them. Its flush and its folder's sync are each needed:
  // the new file whole before its rename (rule 29), and the rename on disk
  // before a mark of done (rule 19a) and, the open's mark, before a commit
  // stamps past the reserve it carries (rule 27).
  pool.checkpointMark->Write(std::move(next));
  pool.decisionUntold.reset();
  if (!recordBytes.empty()) {
    pool.recordWritten = std::move(recordBytes);
    pool.recordLast = std::move(record);
  }
  pool.markedNumber = pool.chainNumber;
  pool.markInvalid = pool.markWithdrawn;
  // The next chain follows this mark; a withdrawn one is followed by none.
  if (!pool.markWithdrawn) pool.markId = mark.id;
}

void TffBufferManager::ClearDecision(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  if (pool.checkpointMark == nullptr || !pool.checkpointMark->Content().decision) return;
  // Rule 29: a new file without it, never its head zeroed in place. Once
  // for each open that told a loss.
  pool.checkpointMark->Write(pool.checkpointMark->AfterAnswer());
}

void TffBufferManager::SettleForSwap(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  if (pool.abandoned) std::rethrow_exception(pool.abandoned);
  Checkpoint(pool);
  SettleJournals(pool);  // rule 10
}

void TffBufferManager::AddJournalPool(TffJournalPool* pool) {
  TffPadlockGuard g(padlock_);
  pools_.push_back(pool);
}

void TffBufferManager::RemoveJournalPool(TffJournalPool* pool) {
  TffPadlockGuard g(padlock_);
  try {
    Checkpoint(*pool);
  } catch (const Exception&) {
    // The sealed journals stay complete on disk: the next recovery replays them.
  }
  try {
    SettleJournals(*pool);  // rule 10: the spares are removed without a folder sync
  } catch (const Exception&) {
  }
  LetGoUnwritten(*pool, nullptr);
  pool->sealed.clear();
  pool->journals = 0;
  LeaveFollowing(*pool);
  pool->dirty.clear();
  for (TffFileInfoPtr& j : pool->spares) {
    const std::string name = j->fiName;
    j.reset();
    try {
      fs_->Delete(name);
    } catch (const Exception&) {
      // It holds state 0: the next recovery removes it.
    }
  }
  pool->spares.clear();
  std::erase(pools_, pool);
}

void TffBufferManager::SyncFile(PffFileInfo fi) {
  TffPadlockGuard g(padlock_);
  for (TffJournalPool* pool : pools_) {
    if (std::find(pool->dirty.begin(), pool->dirty.end(), fi) == pool->dirty.end()) continue;
    try {
      Checkpoint(*pool);
    } catch (...) {
      // The file is going: its journals stay on disk for the next recovery.
      LetGoUnwritten(*pool, fi);
      std::erase(pool->dirty, fi);
      throw;
    }
  }
  // Rule 10: every pool, as a spare's journal may name this file even when
  // an earlier checkpoint flushed it.
  for (TffJournalPool* pool : pools_) SettleJournals(*pool);
}

void TffBufferManager::SettleJournals(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  if (!pool.unsettled) return;
  for (TffFileInfoPtr& j : pool.spares) ffFlushFile(j.get());
  pool.unsettled = false;
}

void TffBufferManager::CommitTransaction(TffSrTransaction* t) {
  TffPadlockGuard g(padlock_);
  if (t->IsNested()) {
    CommitNested(t);
    return;
  }
  std::vector<TffbmRAMPage*> pages;
  for (TffbmRAMPage* p = t->trTransPageListHead; p; p = p->rpTransNext) pages.push_back(p);
  CommitPages(t, pages);
  ReleasePages();
}

TffDurableTicket TffBufferManager::CommitTransactionGrouped(TffSrTransaction* t) {
  TffPadlockGuard g(padlock_);
  if (t->IsNested()) {
    CommitNested(t);
    return {};
  }
  std::vector<TffbmRAMPage*> pages;
  for (TffbmRAMPage* p = t->trTransPageListHead; p; p = p->rpTransNext) pages.push_back(p);
  TffJournalPool* pool = t->trJournals;
  const UInt64 ticket = CommitPages(t, pages, true);
  ReleasePages();
  return ticket != 0 ? TffDurableTicket{pool, ticket} : TffDurableTicket{};
}

void TffBufferManager::CommitTransactionNoJournal(TffSrTransaction* t) {
  // Rebuild jobs write fresh tables; they get the same atomic commit, which
  // costs them one journal per commit.
  CommitTransaction(t);
}

void TffBufferManager::CommitFileChanges(PffFileInfo fi, TffSrTransaction* t) {
  CommitFileChanges(std::vector<PffFileInfo>{fi}, t);
}

void TffBufferManager::CommitFileChanges(const std::vector<PffFileInfo>& files, TffSrTransaction* t) {
  TffPadlockGuard g(padlock_);
  std::vector<TffbmRAMPage*> pages;
  for (TffbmRAMPage* p = t->trTransPageListHead; p; p = p->rpTransNext) {
    if (std::find(files.begin(), files.end(), p->rpFI) != files.end()) pages.push_back(p);
  }
  // All levels at once: the newest copy of each page becomes its image.
  CommitPages(t, pages);
}

void TffBufferManager::DropNewestCopy(TffbmRAMPage* p) {
  TffbmModifiedBlock* m = p->rpBlockListTail;
  if (!m) return;
  ImageChanged(p);
  LevelRemove(m);
  p->rpBlockListTail = m->mbPrevVersion;
  FreeImage(m->mbBlock, p->rpBlockSize);
  if (m->mbTempSlot >= 0) tempStore_->ReleaseBlock(DWORD(m->mbTempSlot));
  delete m;
}

void TffBufferManager::RollbackTransaction(TffSrTransaction* t) {
  TffPadlockGuard g(padlock_);
  if (t->IsNested()) {
    std::vector<TffbmRAMPage*> pages;
    for (auto* m = t->trTransLevel->tlModifiedBlocksHead; m; m = m->mbNextInLevel) pages.push_back(m->mbPage);
    for (auto* p : pages) {
      if (p->rpBlockListTail && p->rpBlockListTail->mbTransLevel == t->trTransLevel) DropNewestCopy(p);
      if (p->rpBlockListTail == nullptr) {
        TransListRemove(t, p);
        p->rpTrans = nullptr;
      }
    }
    ReleasePages();
    return;
  }
  EndJournal(t, true);
  while (TffbmRAMPage* p = t->trTransPageListHead) {
    while (p->rpBlockListTail) DropNewestCopy(p);
    TransListRemove(t, p);
    p->rpTrans = nullptr;
    if (p->rpFresh) {
      DetachPage(p);
      recycle_.push_back(p);
    }
  }
  ReleasePages();
}

void TffBufferManager::RemoveFile(PffFileInfo fi) {
  TffPadlockGuard g(padlock_);
  try {
    SyncFile(fi);
  } catch (const Exception&) {
    // Its sealed journals stay complete on disk for the next recovery.
  }
  // Rule 26c: the kept images go with the pages.
  if (!fi->IsTemporary() && SnapshotWithin(0, fi->fiLastCommit)) {
    UInt64& at = leftAt_[fi->fiName];
    at = std::max(at, fi->fiLastCommit);
  }
  while (TffbmRAMPage* p = fi->fiPageListHead) {
    assert(!p->rpUnwritten);
    if (p->rpTrans) TransListRemove(p->rpTrans, p);
    while (p->rpBlockListTail) DropNewestCopy(p);
    DetachPage(p);
    FreePage(p);
  }
}

void TffBufferManager::ClearPages() {
  TffPadlockGuard g(padlock_);
  for (auto* p : recycle_) FreePage(p);
  recycle_.clear();
}

void TffBufferManager::FlushPools(DWORD bits) {
  if (bits == 0) {
    ClearPages();
    ffFlushMemPools();
  }
}

void TffBufferManager::ReleasePages() {
  Int64 excess = ramUsed_ - maxRAMBytes_;
  if (excess <= 0) return;
  while (excess > 0 && !recycle_.empty()) {
    FreePage(recycle_.back());
    recycle_.pop_back();
    excess = ramUsed_ - maxRAMBytes_;
  }
  for (TffbmRAMPage* p = lru_; p && excess > 0;) {
    TffbmRAMPage* next = p->rpMRUNext;
    if (p->rpBlockNum != 0 && !p->rpBlockListTail && !p->rpTrans && !p->rpUnwritten && p->rpRefCount.load() == 0 &&
        p->rpOldImages.empty()) {  // rule 26a
      if (p->rpFileBacked) {
        DetachPage(p);
        FreePage(p);
      } else if (!p->rpSpilled && !tempStore_->IsFull()) {
        Spill(p);
      }
    }
    excess = ramUsed_ - maxRAMBytes_;
    p = next;
  }
}

void TffBufferManager::SetMaxRAM(Integer mb) {
  TffPadlockGuard g(padlock_);
  maxRAM_ = mb;
  maxRAMBytes_ = Int64(mb) << 20;
  if (!keptBoundForTests_) maxKeptBytes_ = maxRAMBytes_;
  ReleasePages();
}

void TffBufferManager::SetMaxRAMBytesForTests(Int64 bytes) {
  TffPadlockGuard g(padlock_);
  maxRAMBytes_ = bytes;
  ReleasePages();
}

// ---- Snapshots (rule 26) ---------------------------------------------------------------

bool TffBufferManager::SnapshotWithin(UInt64 from, UInt64 to) const {
  const auto s = snapshots_.lower_bound(from);
  return s != snapshots_.end() && *s < to;
}

void TffBufferManager::BeginSnapshot(TffSrTransaction* t) {
  TffPadlockGuard g(padlock_);
  if (t->trSnapshotOf != nullptr) return;
  t->trSnapshotOf = this;
  t->trSnapshotAt = commits_;
  snapshots_.insert(commits_);
  snapshotOf_.emplace(t, commits_);
}

void TffBufferManager::EndSnapshot(TffSrTransaction* t) noexcept {
  TffPadlockGuard g(padlock_);
  if (t->trSnapshotOf != this) return;
  t->trSnapshotOf = nullptr;
  snapshots_.erase(snapshots_.find(t->trSnapshotAt));
  snapshotOf_.erase(t);
  // Rule 26d: what only this snapshot read goes. A page leaves the set
  // after the iterator has passed it.
  for (auto it = keptPages_.begin(); it != keptPages_.end();) DropOldImages(*it++, false);
  std::erase_if(leftAt_, [&](const auto& left) { return !SnapshotWithin(0, left.second); });
  assert(snapshots_.size() == snapshotOf_.size());
  assert(!snapshots_.empty() || (keptPages_.empty() && keptBytes_ == 0 && leftAt_.empty()));
}

void TffBufferManager::NoteFilesReplaced(const std::vector<std::string>& names) {
  TffPadlockGuard g(padlock_);
  if (snapshots_.empty()) return;
  // Rule 26e: numbered after the files are in place, so a snapshot with a
  // lower number began before the change or while it was under way.
  ++commits_;
  for (const std::string& name : names) {
    UInt64& at = leftAt_[ffExpandFileName(name)];
    at = std::max(at, commits_);
  }
}

PffBlock TffBufferManager::SnapshotImage(TffbmRAMPage* p, UInt64 at) {
  if (at < p->rpFI->fiSnapshotFloor) {
    assert(p->rpFI->fiSnapshotReplacedAt <= p->rpFI->fiSnapshotFloor);
    ffRaiseServer(at < p->rpFI->fiSnapshotReplacedAt ? ffcErrSnapshotReplaced : ffcErrSnapshotLost,
                  {ExtractFileName(p->rpFI->fiName)});
  }
  if (p->rpInstalledAt <= at) return p->rpBlock;
  for (const TffbmOldImage& o : p->rpOldImages)
    if (o.installedAt <= at && at < o.replacedAt) return o.block;
  // Rule 26a says this is never reached; refused rather than mixed.
  ffRaiseServer(ffcErrSnapshotLost, {ExtractFileName(p->rpFI->fiName)});
}

bool TffBufferManager::KeepOldImage(TffbmRAMPage* p, UInt64 seq) {
  PffFileInfo fi = p->rpFI;
  if (!p->rpFileBacked || p->rpFresh || p->rpBlock == nullptr || fi == nullptr ||
      !SnapshotWithin(std::max(p->rpInstalledAt, fi->fiSnapshotFloor), seq))
    return false;
  if (keptBytes_ + p->rpBlockSize > maxKeptBytes_) {
    // Rule 26b: the file's snapshots before this commit are refused it, so
    // none of its kept images is read again.
    fi->fiSnapshotFloor = seq;
    for (TffbmRAMPage* q = fi->fiPageListHead; q; q = q->rpFileNext) DropOldImages(q, true);
    return false;
  }
  if (p->rpOldImages.empty()) keptPages_.insert(p);
  p->rpOldImages.push_back({p->rpBlock, p->rpInstalledAt, seq});
  keptBytes_ += p->rpBlockSize;
  p->rpBlock = nullptr;
  assert(keptBytes_ <= maxKeptBytes_);
  return true;
}

void TffBufferManager::DropOldImages(TffbmRAMPage* p, bool all) {
  if (p->rpOldImages.empty()) return;
  const UInt64 floor = p->rpFI ? p->rpFI->fiSnapshotFloor : 0;
  const auto gone = std::remove_if(p->rpOldImages.begin(), p->rpOldImages.end(), [&](TffbmOldImage& o) {
    if (!all && SnapshotWithin(std::max(o.installedAt, floor), o.replacedAt)) return false;
    FreeImage(o.block, p->rpBlockSize);
    keptBytes_ -= p->rpBlockSize;
    return true;
  });
  if (gone == p->rpOldImages.end()) return;
  ImageChanged(p);  // rule 26d
  p->rpOldImages.erase(gone, p->rpOldImages.end());
  if (p->rpOldImages.empty()) keptPages_.erase(p);
  assert(keptBytes_ >= 0);
}

Int64 TffBufferManager::SnapshotBytes() {
  TffPadlockGuard g(padlock_);
  return keptBytes_;
}

void TffBufferManager::SetMaxSnapshotBytesForTests(Int64 bytes) {
  TffPadlockGuard g(padlock_);
  maxKeptBytes_ = bytes;
  keptBoundForTests_ = true;
}

Integer TffBufferManager::GetTempStoreSize() const { return tempStore_ ? Integer(tempStore_->Size() >> 20) : 0; }

void TffBufferManager::SetTempStoreSize(Integer mb) {
  TffPadlockGuard g(padlock_);
  tempStore_ = std::make_unique<TffTempStorageMM>(tempPath_, 65536, DWORD(mb) << 20);
}

bool TffBufferManager::CachedHeader(std::string_view name, Byte* out, size_t n) {
  assert(n <= size_t(ffcHeaderRecordSize));
  TffPadlockGuard g(padlock_);
  for (TffbmRAMPage* p = lru_; p; p = p->rpMRUNext) {
    if (p->rpBlockNum != 0 || !p->rpFileBacked || !AnsiSameText(p->rpFI->fiName, name)) continue;
    Restore(p);
    if (p->rpBlock == nullptr || p->rpBlockSize < Integer(n)) return false;
    std::memcpy(out, p->rpBlock, n);
    return true;
  }
  return false;
}

bool TffBufferManager::RewriteCachedHeader(std::string_view name, size_t at, size_t n, const Byte* bytes) {
  assert(at + n <= size_t(ffcHeaderRecordSize));
  TffPadlockGuard g(padlock_);
  for (TffbmRAMPage* p = lru_; p; p = p->rpMRUNext) {
    if (p->rpBlockNum != 0 || !p->rpFileBacked || !AnsiSameText(p->rpFI->fiName, name)) continue;
    if (p->rpUnwritten) return false;
    Restore(p);
    if (p->rpBlock == nullptr || p->rpBlockSize < Integer(at + n)) return false;
    // The file first: a failed write leaves the cache as the file was.
    ffWriteFileAt(p->rpFI, TffInt64::From(at), DWORD(n), bytes);
    ffFlushFile(p->rpFI);
    std::memcpy(p->rpBlock + at, bytes, n);
    return true;
  }
  return false;
}

bool TffBufferManager::JournalsWaiting(TffJournalPool& pool) {
  TffPadlockGuard g(padlock_);
  return pool.markWithdrawn || pool.abandoned || !stale_.empty();
}

Integer TffBufferManager::PageCount() {
  TffPadlockGuard g(padlock_);
  return pageCount_;
}

void TffBufferManager::ResetUnownedLSNs(DWORD lsn) {
  TffPadlockGuard g(padlock_);
  for (TffbmRAMPage* p = lru_; p; p = p->rpMRUNext) {
    if (p->rpTrans || !p->rpBlock || p->rpUnwritten) continue;
    // A block a sealed journal holds keeps that journal's LSN: the next
    // change record of it names the LSN as its base, which recovery finds
    // on the block the journal's image leaves (rule 13).
    const bool chained = std::any_of(pools_.begin(), pools_.end(), [&](const TffJournalPool* pool) {
      return pool->chained.count({p->rpFI, p->rpBlockNum}) != 0;
    });
    if (!chained) ffPutDW(p->rpBlock, ffhdr::LSN, lsn);
  }
}

// ============================================================================
// Transactions
// ============================================================================

namespace {
std::atomic<DWORD> nextObjectID{1};
DWORD NewObjectID() { return nextObjectID.fetch_add(1); }

class TffDbTransItem : public TffIntListItem {
 public:
  TffDbTransItem(intptr_t db, TffSrTransaction* t) : TffIntListItem(db), trans(t) {}
  TffSrTransaction* trans;
};
}  // namespace

namespace {
std::atomic<DWORD> lastJournalNumber{0};
}  // namespace

void ffNoteJournalNumber(DWORD number) {
  DWORD seen = lastJournalNumber.load();
  while (number > seen && !lastJournalNumber.compare_exchange_weak(seen, number)) {
  }
}

DWORD ffLastJournalNumber() { return lastJournalNumber.load(); }

TffSrTransactionLevel::TffSrTransactionLevel(TffSrTransaction* trans) : tlTransaction(trans) {
  tlPrior = trans->trTransLevel;
  tlLevel = tlPrior ? tlPrior->tlLevel + 1 : 0;
  trans->trTransLevel = this;
}

TffSrTransactionLevel::~TffSrTransactionLevel() {
  if (tlTransaction->trTransLevel == this) tlTransaction->trTransLevel = tlPrior;
}

TffSrTransaction::TffSrTransaction(intptr_t database, bool implicit, bool readOnly)
    : trDatabase(database), trImplicit(implicit), trReadOnly(readOnly), id_(NewObjectID()) {
  PushLevel();
}

TffSrTransaction::~TffSrTransaction() {
  if (trSnapshotOf != nullptr) trSnapshotOf->EndSnapshot(this);
  while (trTransLevel) delete trTransLevel;
}

DWORD ffNewObjectID() { return NewObjectID(); }
void ffRestartObjectIDsForTests() { nextObjectID.store(1); }

void TffSrTransaction::PushLevel() { new TffSrTransactionLevel(this); }

void TffSrTransaction::PopLevel() {
  if (trTransLevel && trTransLevel->tlLevel > 0) {
    if (trTransLevel->tlModifiedBlocksHead) throw Exception("Transaction level still holds copies");
    delete trTransLevel;
  }
}

TffSrTransactionMgr::TffSrTransactionMgr(TffBufferManager* bufMgr, bool readOnly, std::string_view path,
                                         TffLockManager* lockMgr)
    : bufMgr_(bufMgr), lockMgr_(lockMgr), path_(ExcludeTrailingPathDelimiter(path)), readOnly_(readOnly) {
  transList_.SetSorted(false);
  journals_.nextLSN = &nextLSN_;
  bufMgr_->AddJournalPool(&journals_);
  if (!readOnly_) {
    // Before any table of the folder is used: a commit cut short is finished
    // (complete journal) or forgotten (incomplete one), and only then are the
    // LSNs on disk final for the scan below.
    recovery_ = ffRecoverFolderForOpen(FS(), path_);
    if (!recovery_.unreplayed.empty() || !recovery_.refused.empty()) {
      // Its tables may be torn, or recovery could not be sure: the folder
      // is not used until recovery works.
      bufMgr_->RemoveJournalPool(&journals_);
      if (!recovery_.refused.empty()) throw EffRecoveryRefused(recovery_.error, recovery_.osError);
      throw EffRecoveryRefused("The journal " + recovery_.unreplayed.front() + " could not be written into the tables of " +
                                   path_ + " (" + recovery_.error + "). Every journal is kept for the next open.",
                               recovery_.osError);
    }
    LoadConfig();
  } else {
    // A read-only open writes nothing, so it cannot bring back commits its
    // journals hold: it refuses rather than serve an older state. A folder
    // another process holds is that process's to recover; its journals may
    // be live ones.
    bool heldElsewhere = false;
    try {
      TffFolderHold probe(path_);
    } catch (const EffFolderInUse&) {
      heldElsewhere = true;
    }
    if (!heldElsewhere) {
      recovery_ = ffRecoverFolder(FS(), path_, true);
      if (!recovery_.refused.empty()) {
        bufMgr_->RemoveJournalPool(&journals_);
        throw EffRecoveryRefused(recovery_.error);
      }
    }
    TSearchRec sr;
    if (FindFirst(IncludeTrailingPathDelimiter(path_) + "*." + ffcJournalExt, 0, sr) == 0) {
      journalsLeftReadOnly_ = true;
      FindClose(sr);
    }
  }
  // Numbers above every journal on disk, so that one an earlier run or
  // folder open left (its removal lost) reads as older than the new chain,
  // and above the checkpoint mark, which leaves out journals at or below it.
  journals_.chainNumber =
      std::max({recovery_.highestNumber, ffLastJournalNumber(), recovery_.checkpointed ? recovery_.checkpointed->number : 0,
                reserveFound_ ? reserveFound_->number : 0});
  TakeUpRecord();
  if (!readOnly_ && control_) {
    // Rule 19: recovery has put every journal on disk into the tables (or
    // aside), flushed; from here on a checkpoint's mark says the same.
    journals_.checkpointMark = control_.get();
    journals_.markedNumber = journals_.chainNumber - 1;  // written below, whatever is on disk
    // The mark written below covers what the mark recovery wrote covers,
    // or else the folder's mark did: journals whose removal a crash takes
    // back stay left out. Its own id is new, so that the folder's journals
    // from here on fit no mark written before this open (one a copy of the
    // folder goes on writing).
    // It covers no more than they did (rule 19b): journals the recovery
    // set aside, numbered past it, are not taken as in the tables when put
    // back; later journals number past them all the same (rule 27).
    std::optional<DWORD> covers;
    if (recovery_.marked && recovery_.marked->chained) {
      journals_.markId = recovery_.marked->prev;
      covers = recovery_.marked->number;
    } else if (!recovery_.marked && recovery_.checkpointed && recovery_.checkpointed->chained && recovery_.markFits) {
      journals_.markId = recovery_.checkpointed->prev;
      covers = recovery_.checkpointed->number;
    }
    // Rule 27: the open's reserve, flushed with its mark before any save.
    journals_.reserve = {nextLSN_ > 0xFFFFFFFF - ffcReserveFirstStep ? 0xFFFFFFFF : nextLSN_ + ffcReserveFirstStep,
                         journals_.chainNumber + ffcReserveFirstStep};
    std::memcpy(journals_.reserveTime, &rebaseTime_, sizeof journals_.reserveTime);
    journals_.reserveHeld = true;
    // Recovery is done and LoadConfig read every data header since
    // (ScanLSNs): the record this mark carries is made of those reads.
    journals_.recordOpenHeaders = std::move(headersRead_);
    journals_.recordOpenAt = headersReadAt_;
    // Rule 28: the loss this open tells is not told yet; its mark carries
    // the decision (also where the recovery could record none: the file it
    // writes is the folder's own from here on), and the first write after
    // the open answered clears it.
    journals_.decisionUntold = recovery_.decisionLeft;
    // Rule 31: written after the recovery made its moves and synced the
    // folder, so every file of the decision is aside where this says so;
    // unless a move failed (the file still under its name), which the next
    // open then makes as decided rather than take the file for put back.
    if (journals_.decisionUntold) {
      journals_.decisionUntold->moved = ffDecisionMovedWhole(FS(), path_, *journals_.decisionUntold);
    }
    try {
      bufMgr_->WriteCheckpointMark(journals_, covers);
    } catch (const Exception&) {
      // A configuration file that takes no writes (its open falls back to
      // reading) takes no marks either: checkpoints go on without them
      // (rule 19f) rather than fail every commit. The journals carry an id
      // no mark has.
      bufMgr_->Lock();
      journals_.checkpointMark = nullptr;
      journals_.reserveHeld = false;
      journals_.markId = ffNewUnmarkedChainId();
      bufMgr_->Unlock();
    }
    // Older than any write from here on: never taken by a later mark.
    journals_.recordOpenHeaders.reset();
    bufMgr_->Lock();
    journals_.decisionUntold.reset();  // only the open's own mark carries it
    bufMgr_->Unlock();
  }
  headersRead_.reset();
  recovery_.tableHeaders.reset();  // of the open's moment only
  if (!journals_.checkpointMark) {
    // No mark is written for this folder: its journals carry an id no mark has.
    bufMgr_->Lock();
    journals_.markId = ffNewUnmarkedChainId();
    bufMgr_->Unlock();
  }
  assert(journals_.markId != 0);
}

TffSrTransactionMgr::~TffSrTransactionMgr() {
  if (!readOnly_) {
    // The last checkpoint while the configuration file can take its mark
    // (rule 19); a failure leaves the journals to the next recovery.
    bool checkpointed = false;
    try {
      bufMgr_->Checkpoint(journals_);
      checkpointed = true;
    } catch (const Exception&) {
    }
    // Rule 28: the open answered long since; a decision no mark cleared
    // since (no commit came) goes now, not told again by the next open.
    // Rule 27: no commit draws any more, so everything handed out lies
    // below the counter saved here: the reserve comes down to it, and the
    // next open skips none. With the record of the tables as they are left
    // (RecordAtClose), one new file for the four (rule 29).
    bufMgr_->Lock();
    try {
      if (control_) {
        TffControlFile next = control_->AfterAnswer();
        next.PutCounter(nextLSN_, rebaseTime_);
        if (journals_.reserveHeld && journals_.checkpointMark != nullptr) {
          next.Put(ffcReserveAt, ffReserveBytes(TffReserve{nextLSN_, journals_.chainNumber}, journals_.reserveTime));
        }
        RecordAtClose(checkpointed, next);
        // Flushed before its rename (rule 29: a power cut leaves the old
        // file or this one, whole), but the folder is not synced for it:
        // nothing after it relies on it, as the folder closes, and lost to a
        // power cut it leaves the file a kill before it leaves, which the
        // next open takes as it takes any: past the LSNs on disk and the
        // reserve (rules 21, 27), the tables judged by the last
        // checkpoint's record (R2 of ffsrfrec.h), a decision's loss told
        // again rather than never (rule 28).
        if (ffControlFileBytes(next) != ffControlFileBytes(control_->Content())) control_->Write(std::move(next), false);
      }
    } catch (const Exception&) {
      // The file as it was: the next open goes past its reserve.
    }
    bufMgr_->Unlock();
  }
  bufMgr_->Lock();
  journals_.checkpointMark = nullptr;
  bufMgr_->Unlock();
  control_.reset();
  transList_.BeginWrite();
  transList_.Empty();
  transList_.EndWrite();
  bufMgr_->RemoveJournalPool(&journals_);
}

namespace {
// The folder's next LSN from the counter `saved` last, and the LSNs `seen`
// on disk and in journals. The counter is saved as the folder closes and,
// flushed, at each rebase (LSNs start again from small numbers after
// 2^32 - 1), so those handed out since it was saved lie above it, less
// than 2^31 above; a smaller one is older, as is one far above it: a block
// from before the rebase that no commit wrote since. As unsigned numbers
// alone, such a block would put the counter back before the LSNs handed
// out since the rebase.
DWORD NextLSNAfter(DWORD saved, const std::vector<DWORD>& seen) {
  DWORD next = saved;
  DWORD ahead = 0;  // how far `next` is above `saved`
  for (const DWORD lsn : seen) {
    if (lsn < saved || lsn - saved >= 0x80000000u) continue;
    // At the counter's end the next start rebases it.
    const DWORD after = lsn == 0xFFFFFFFFu ? lsn : lsn + 1;
    if (after - saved > ahead) {
      ahead = after - saved;
      next = after;
    }
  }
  return next;
}
}  // namespace

bool TffSrTransactionMgr::RecoveryPending() {
  return readOnly_ ? journalsLeftReadOnly_ : bufMgr_->JournalsWaiting(journals_);
}

std::vector<DWORD> TffSrTransactionMgr::ScanLSNs() {
  std::vector<DWORD> lsns;
  // Rule 23: the data headers of the folder's tables, each with the other
  // tables its last commit wrote.
  std::vector<TffTableHeaderFacts> tables;
  // The folder's record is made of the same headers (ffScanTableStates).
  headersRead_.emplace();
  // Those the recovery compared with the record, when it wrote no table
  // since: the same bytes, not read twice. Taken once: later scans (a
  // rebase) read what the files hold then.
  const TffHeaderReads reads = recovery_.tableHeaders ? std::move(*recovery_.tableHeaders)
                                                     : ffReadTableHeaders(FS(), path_, ffcHeaderRecordSize);
  recovery_.tableHeaders.reset();
  headersReadAt_ = reads.changesBefore;
  for (const TffHeaderRead& r : reads.files) {
    if (!r.bytes) {
      // An unreadable file counts as 0.
      headersRead_.reset();
      continue;
    }
    Byte buf[ffcHeaderRecordSize] = {};
    const DWORD read = DWORD(std::min(r.bytes->size(), sizeof buf));
    std::copy_n(r.bytes->begin(), read, buf);
    if (read < DWORD(ffhdr::LSN + 4)) continue;
    lsns.push_back(ffGetDW(buf, ffhdr::LSN));
    if (ffGetDW(buf, ffhdr::Signature) != ffc_SigHeaderBlock) continue;
    const std::string name = ffTableNameOfFile(r.listed);
    const TffHeaderState state = ffHeaderState(buf);
    if (headersRead_ && read >= DWORD(ffhdr::StateCheck + 4) && !name.empty() && name.size() <= 255) {
      (*headersRead_)[name] = {r.file, state.stamped, {state.lsn, state.id}, ffHeaderAcceptedThrough(buf)};
    }
    tables.push_back(ffTableHeaderFacts(name, buf));
  }
  laterTables_.clear();
  for (const TffTablesOfCommitMisfit& m : ffTablesOfCommitMisfits(tables)) laterTables_[m.older].push_back(m.newer);
  return lsns;
}

std::vector<std::string> TffSrTransactionMgr::LaterTablesOf(std::string_view table) const {
  const auto it = laterTables_.find(table);
  return it == laterTables_.end() ? std::vector<std::string>{} : it->second;
}

DWORD TffSrTransactionMgr::ScanNextLSN() {
  std::vector<DWORD> lsns = ScanLSNs();
  lsns.insert(lsns.end(), recovery_.journalLSNs.begin(), recovery_.journalLSNs.end());
  const DWORD maxLSN = lsns.empty() ? 0 : *std::max_element(lsns.begin(), lsns.end());
  rebaseTime_ = 0;
  return maxLSN == 0xFFFFFFFF ? 0xFFFFFFFF : maxLSN + 1;
}

void TffSrTransactionMgr::LoadConfig() {
  const std::string name = IncludeTrailingPathDelimiter(path_) + ffcTransConfigName;
  bool current = false;
  const std::string cfg = ResolvePathCase(name);
  if (FileExists(cfg)) {
    TSearchRec c;
    if (FindFirst(cfg, 0, c) == 0) {
      current = c.Size >= 1;
      // Packed stamps compare as unsigned: from 2044 on the year sets the top bit.
      const Int64 stamp = Int64(DWORD(c.Time));
      FindClose(c);
      TSearchRec sr;
      if (current && FindFirst(IncludeTrailingPathDelimiter(path_) + "*.FF2", 0, sr) == 0) {
        do {
          if (Int64(DWORD(sr.Time)) > stamp + 1000) current = false;
        } while (current && FindNext(sr) == 0);
        FindClose(sr);
      }
    }
  }
  // Rule 29: the file's one read. The recovery refused the open over one
  // that cannot be read; unreadable now, it is refused here, nothing
  // written.
  const TffControlRead read = ffReadControlFile(FS(), path_);
  if (read.status == TffControlRead::Unreadable) {
    throw EffRecoveryRefused(ffUnreadableControlFileText(read, path_));
  }
  // Another user's file says nothing (precondition 1 of a recovery): the
  // file this manager writes is made new.
  TffControlFile content = read.Own() ? read.file : TffControlFile{};
  // Rule 27: the reserve the file holds, read with the counter, before
  // anything rewrites the rebase time it is bound to.
  reserveFound_ = ffParseReserve(content.head.data(), content.headBytes);
  if (current && read.Own()) {
    double t;
    std::memcpy(&t, content.head.data() + 4, 8);
    // The file is saved only when the folder closes: after a crash it lags
    // behind the blocks, and an LSN handed out twice would let an old
    // journal's images pass for new ones.
    const DWORD saved = ffGetDW(content.head.data(), 0);
    std::vector<DWORD> seen = ScanLSNs();
    seen.insert(seen.end(), recovery_.journalLSNs.begin(), recovery_.journalLSNs.end());
    if (reserveFound_ && reserveFound_->lsn != 0) seen.push_back(reserveFound_->lsn - 1);
    nextLSN_ = NextLSNAfter(saved, seen);
    rebaseTime_ = t;
  } else {
    // A counter taken as stale says nothing of what the folder's saves
    // stamped; the reserve does, and a journal moved out or set aside (or a
    // save that failed or was killed) is still in it: nothing a save of the
    // folder may have stamped is drawn again.
    nextLSN_ = ScanNextLSN();
    if (reserveFound_ && Integer(reserveFound_->lsn - nextLSN_) > 0) nextLSN_ = reserveFound_->lsn;
  }
  // The new counter, and the reserve bound to its rebase time (or the file
  // would hold none). Written with the open's mark, the mark, chain start,
  // record and reserve kept (rule 29): until then a kill leaves the file as
  // it was, and the next open takes its counter as stale again.
  content.PutCounter(nextLSN_, rebaseTime_);
  if (content.headBytes >= size_t(ffcReserveAt + ffcReserveBytes)) {
    content.Put(ffcReserveAt, reserveFound_ ? ffReserveBytes(*reserveFound_, content.head.data() + 4)
                                            : std::vector<Byte>(size_t(ffcReserveBytes), 0));
  }
  control_ = std::make_unique<TffControlFileKeeper>(FS(), path_, std::move(content));
}

void TffSrTransactionMgr::SaveConfig() {
  if (readOnly_ || !control_) return;
  // Rule 29: a whole new file; rule 28: after the open answered.
  TffControlFile next = control_->AfterAnswer();
  next.PutCounter(nextLSN_, rebaseTime_);
  control_->Write(std::move(next));
}

void TffSrTransactionMgr::Rebase() {
  portal_.BeginWrite();
  const DWORD a = oldestLSN_;
  oldestLSN_ = 2;
  rebaseTime_ = Now();
  nextLSN_ = 0;
  portal_.EndWrite();
  bufMgr_->Lock();
  const DWORD delta = a - 2;
  DWORD next = 0;
  for (Integer i = 0; i < transList_.GetCount(); ++i) {
    auto* t = static_cast<TffSrTransaction*>(transList_.GetItem(i));
    t->trLSN -= delta;
    next = std::max<DWORD>(next, t->trLSN);
  }
  nextLSN_ = next + 1;
  bufMgr_->ResetUnownedLSNs(1);
  // Rule 27: the reserve of the round before is of no use in this one; the
  // next commit writes one bound to the new rebase time.
  journals_.reserveHeld = false;
  journals_.reserveStep = ffcReserveFirstStep;
  std::memcpy(journals_.reserveTime, &rebaseTime_, sizeof journals_.reserveTime);
  try {
    // Rule 21: the counter a next start reads is past the rebase before
    // any LSN after it reaches the disk. Under the padlock, which the
    // checkpoint mark's writes to the same file take.
    SaveConfig();
  } catch (const Exception&) {
    // A file that takes no writes: the folder's close tries again. Until
    // then a kill leaves the counter from before the rebase (a known
    // limit: such a folder keeps no checkpoint mark either, rule 19f).
  }
  bufMgr_->Unlock();
}

Integer TffSrTransactionMgr::StartTransaction(intptr_t database, bool failSafe, TffSrTransaction*& trans, bool readOnly,
                                              bool implicit) {
  dbList_.BeginRead();
  const Integer i = dbList_.IndexOfInt(database);
  if (i >= 0) {
    trans = static_cast<TffDbTransItem*>(dbList_.GetItem(i))->trans;
    dbList_.EndRead();
    trans->PushLevel();
    return 0;
  }
  dbList_.EndRead();
  auto* t = new TffSrTransaction(database, implicit, readOnly);
  transList_.BeginWrite();
  transList_.Insert(t);
  // Provisional: the commit draws the LSN its blocks carry (rule 18).
  t->trLSN = DrawLSN(nextLSN_);
  if (t->trLSN == 0xFFFFFFFF) Rebase();
  transList_.EndWrite();
  dbList_.BeginWrite();
  dbList_.Insert(new TffDbTransItem(database, t));
  dbList_.EndWrite();
  if (!readOnly) {
    portal_.BeginWrite();
    oldestLSN_ = std::min<DWORD>(oldestLSN_, t->trLSN);
    portal_.EndWrite();
  }
  try {
    t->trJournals = &journals_;
    bufMgr_->StartJournal(t, failSafe, path_);
  } catch (...) {
    Finish(t);
    throw;
  }
  trans = t;
  return 0;
}

TffSrTransaction* TffSrTransactionMgr::TransactionOf(intptr_t database) {
  dbList_.BeginRead();
  const Integer i = dbList_.IndexOfInt(database);
  TffSrTransaction* t = i >= 0 ? static_cast<TffDbTransItem*>(dbList_.GetItem(i))->trans : nullptr;
  dbList_.EndRead();
  return t;
}

TffSrTransaction* TffSrTransactionMgr::GetTransaction(DWORD id) {
  transList_.BeginRead();
  TffSrTransaction* r = nullptr;
  for (Integer i = 0; i < transList_.GetCount() && !r; ++i) {
    auto* t = static_cast<TffSrTransaction*>(transList_.GetItem(i));
    if (t->TransactionID() == id) r = t;
  }
  transList_.EndRead();
  return r;
}

Integer TffSrTransactionMgr::Count() {
  transList_.BeginRead();
  const Integer n = transList_.GetCount();
  transList_.EndRead();
  return n;
}

void TffSrTransactionMgr::RecalcOldest() {
  DWORD m = 0xFFFFFFFF;
  transList_.BeginRead();
  for (Integer i = 0; i < transList_.GetCount(); ++i) {
    auto* t = static_cast<TffSrTransaction*>(transList_.GetItem(i));
    if (!t->trReadOnly) m = std::min<DWORD>(m, t->trLSN);
  }
  transList_.EndRead();
  portal_.BeginWrite();
  oldestLSN_ = m;
  portal_.EndWrite();
}

void TffSrTransactionMgr::Finish(TffSrTransaction* t) {
  if (lockMgr_) lockMgr_->ReleaseTransactionLocks(t, false);
  dbList_.BeginWrite();
  dbList_.DeleteInt(t->trDatabase);
  dbList_.EndWrite();
  transList_.BeginWrite();
  const intptr_t key = reinterpret_cast<intptr_t>(t);
  transList_.Remove(&key);
  transList_.EndWrite();
  delete t;
  RecalcOldest();
}

Integer TffSrTransactionMgr::Commit(DWORD id, bool& stillActive) {
  TffDurableTicket none;
  return Commit(id, stillActive, none, false, {});
}

Integer TffSrTransactionMgr::Commit(DWORD id, bool& stillActive, TffDurableTicket& ticket,
                                    const std::function<void()>& committed) {
  return Commit(id, stillActive, ticket, true, committed);
}

Integer TffSrTransactionMgr::Commit(DWORD id, bool& stillActive, TffDurableTicket& ticket, bool grouped,
                                    const std::function<void()>& committed) {
  ticket = {};
  TffSrTransaction* t = GetTransaction(id);
  if (t == nullptr) return 9990;
  if (grouped) ticket = bufMgr_->CommitTransactionGrouped(t);
  else bufMgr_->CommitTransaction(t);
  if (t->IsNested()) {
    t->PopLevel();
    stillActive = true;
    return 0;
  }
  if (committed) committed();
  Finish(t);
  stillActive = false;
  return 0;
}

void TffSrTransactionMgr::Rollback(DWORD id, bool& stillActive) {
  TffSrTransaction* t = GetTransaction(id);
  if (t == nullptr) return;
  bufMgr_->RollbackTransaction(t);
  if (t->IsNested()) {
    t->PopLevel();
    stillActive = true;
    return;
  }
  Finish(t);
  stillActive = false;
}

TffTransaction::TffTransaction(TffSrTransactionMgr& mgr, intptr_t database, bool failSafe, bool readOnly,
                               bool implicit)
    : mgr_(&mgr) {
  mgr.StartTransaction(database, failSafe, trans_, readOnly, implicit);
  id_ = trans_->TransactionID();
}

void TffTransaction::Commit() {
  if (trans_ == nullptr) throw Exception("Transaction has ended");
  bool still = false;
  if (mgr_->Commit(id_, still) != 0) throw Exception("Transaction is not known to its manager");
  trans_ = nullptr;
}

void TffTransaction::Rollback() noexcept {
  if (trans_ == nullptr) return;
  bool still = false;
  try {
    mgr_->Rollback(id_, still);
  } catch (...) {
    // Rolling back drops copies; nothing in it is worth a second failure.
  }
  trans_ = nullptr;
}

// ============================================================================
// Folders
// ============================================================================

std::string ExpandUNCPath(std::string_view name) {
  if (name.size() > ffcMaxShStr) RaiseTooLong(name);
  std::string full = ffExpandFileName(name);
  if (full.size() > ffcMaxShStr) RaiseTooLong(full);
  return full;
}

namespace {
std::string FolderKey(std::string_view path) {
  std::string p = ExpandUNCPath(path);
  if (p.size() > 1) p = ExcludeTrailingPathDelimiter(p);
  if (p.size() > 219) RaiseTooLong(p);
  return p;
}
}  // namespace

TffSrFolder::TffSrFolder(std::string_view path, bool readOnly, TffBufferManager* bufMgr, int folderFd)
    : path_(FolderKey(path)), fs_(bufMgr ? &bufMgr->FileSystem() : &ffDefaultFileSystem()) {
  // Served before anything in the folder is read (its hold, its journals),
  // so that everything comes from the folder taken up here.
  if (folderFd >= 0) {
    struct stat st {};
    if (::fstat(folderFd, &st) == 0) id_ = {UInt64(st.st_dev), UInt64(st.st_ino)};
    if (id_.Valid()) fs_->ServeFolder(path_, folderFd);
  } else {
    const TFolderHandle own(path_, true);
    id_ = own.Id();
    if (id_.Valid()) fs_->ServeFolder(path_, own.Fd());
  }
  try {
    // Held before the transaction manager reads the folder's journals.
    if (!readOnly) hold_ = std::make_unique<TffFolderHold>(path_);
    hash_ = ffCalcShStrELFHash(path_);
    lockMgr_ = std::make_unique<TffLockManager>();
    newTableVersion_ = ffcVersionNumber;
    tranMgr_ = std::make_unique<TffSrTransactionMgr>(bufMgr, readOnly, path_, lockMgr_.get());
  } catch (...) {
    if (id_.Valid()) fs_->StopServingFolder(path_);
    throw;
  }
}

TffSrFolder::~TffSrFolder() {
  tranMgr_.reset();
  lockMgr_.reset();
  if (id_.Valid()) fs_->StopServingFolder(path_);
  hold_.reset();  // the last: nothing of the folder is open any more
}

TffSrFolderList::TffSrFolderList() { list_.SetSorted(false); }

TffSrFolderList::~TffSrFolderList() {
  list_.BeginWrite();
  list_.Empty();
  list_.EndWrite();
}

Integer TffSrFolderList::IndexOfPath(std::string_view path) {
  const std::string key = FolderKey(path);
  const DWORD h = ffCalcShStrELFHash(key);
  for (Integer i = 0; i < list_.GetCount(); ++i) {
    auto* f = static_cast<TffSrFolder*>(list_.GetItem(i));
    if (f->PathHash() == h && f->GetPath() == key) return i;
  }
  return -1;
}

TffSrFolder* TffSrFolderList::AddFolder(std::string_view path, bool readOnly, TffBufferManager* bufMgr,
                                        int folderFd) {
  const Integer i = IndexOfPath(path);
  TffSrFolder* f;
  if (i >= 0) {
    f = Item(i);
  } else {
    auto owned = std::make_unique<TffSrFolder>(path, readOnly, bufMgr, folderFd);
    if (!list_.Insert(owned.get())) throw Exception("Folder could not be listed");
    f = owned.release();
  }
  f->IncRefCount();
  return f;
}

void TffSrFolderList::DeleteFolder(TffSrFolder* folder) {
  const intptr_t key = reinterpret_cast<intptr_t>(folder);
  const Integer i = list_.IndexOf(&key);
  if (i < 0) return;
  if (folder->RefCount() <= 1) list_.DeleteAt(i);
  else folder->DecRefCount();
}

void TffSrFolderList::RemoveUnusedFolders() {
  list_.BeginWrite();
  for (Integer i = list_.GetCount() - 1; i >= 0; --i) {
    if (Item(i)->RefCount() == 0) list_.DeleteAt(i);
  }
  list_.EndWrite();
}

// ============================================================================
// Result codes
// ============================================================================

Integer ffMapServerErrorCode(Integer code) {
  struct Span {
    Integer lo, hi, result;
  };
  static const Span map[] = {
      {0, 3, -1},      {4, 10, -2},     {32, 32, 9992},   {33, 33, 15409},  {34, 34, 10503},  {35, 35, 15411},
      {36, 36, 15412}, {37, 37, 15413}, {48, 48, 11896},  {49, 49, 10030},  {50, 51, 11896},  {52, 52, 10029},
      {53, 53, 9998},  {54, 54, 10502}, {64, 64, 15421},  {65, 65, 15422},  {66, 66, 15423},  {80, 88, -3},
      {112, 112, 15433}, {113, 113, 15460}, {114, 114, 15488}, {115, 115, 15514}, {144, 145, 9990},
      {146, 146, 10014}, {147, 147, 10018}, {148, 148, 9990}, {149, 149, 10024}, {150, 150, 9997},
      {151, 152, 9990}, {153, 153, 15522}, {160, 160, 10253}, {161, 161, 10501}, {162, 162, 10253},
      {163, 163, 10763}, {164, 165, 10241}, {166, 166, 10242}, {167, 167, 10245}, {168, 168, 10241},
      {169, 169, 8709}, {172, 172, 10020}, {173, 173, 8706}, {174, 174, 8705}, {175, 175, 13060},
      {179, 179, 10019}, {182, 182, 10021}, {183, 183, 9218}, {184, 184, 9479}, {185, 185, 9990},
      {186, 186, 15456}, {187, 188, 10241}, {189, 189, 10245}, {190, 190, 15461}, {191, 191, 15462},
      {192, 192, 10054}, {193, 193, 10039}, {194, 194, 15570}, {195, 195, 10031}, {196, 196, 15489},
      {199, 199, 9475}, {200, 200, 15463}, {201, 201, 8962}, {202, 202, 8961}, {203, 204, 8963}, {205, 206, 10261}, {257, 257, 15379}, {272, 272, 15392}, {273, 273, 15393},
      {274, 274, 15394}, {368, 370, 11271}, {384, 384, 11271}, {386, 387, 11271}, {10763, 10763, 10763},
  };
  for (const auto& s : map) {
    if (code < s.lo || code > s.hi) continue;
    if (s.result == -1) return 15360 + code;
    if (s.result == -2) return 15362 + code;
    if (s.result == -3) return 15424 + (code - 80);
    return s.result;
  }
  return 15520;
}

std::string ffRefusalWords(const std::exception& e) {
  // The file layer's texts begin so; the words are for a person, who can do
  // nothing with the mark.
  static constexpr std::string_view kInternal = "INTERNAL: ";
  std::string words = e.what();
  if (words.starts_with(kInternal)) words.erase(0, kInternal.size());
  return words;
}

Integer ConvertServerException(const std::exception& e, TffBaseLog* log, bool noLog) {
  const std::string words = ffRefusalWords(e);
  if (log != nullptr && !noLog) log->WriteString(words);
  Integer code = 15521;
  if (const auto* fe = dynamic_cast<const EffException*>(&e)) code = ffMapServerErrorCode(fe->ErrorCode());
  else if (dynamic_cast<const EOutOfMemory*>(&e) || dynamic_cast<const std::bad_alloc*>(&e)) code = 9473;
  // The client in this process says which file, table or folder and why,
  // not only the code's general text (a client over a server gets them
  // with its answer), and the system's error behind it, by which it tells
  // a full or failing disk from another fault.
  ffNoteResultText(code, words, ffSystemErrorOf(e));
  return code;
}

Integer ConvertServerExceptionLogged(const std::exception& e, TffBaseLog* log) {
  return ConvertServerException(e, log, false);
}

// ============================================================================
// Rebuild status
// ============================================================================

void TffRebuildStatus::WriteTo(Byte* out) const {
  ffPutDW(out, 0, rsStartTime);
  ffPutDW(out, 4, rsSnapshotTime);
  ffPutDW(out, 8, DWORD(rsTotalRecs));
  ffPutDW(out, 12, DWORD(rsRecsRead));
  ffPutDW(out, 16, DWORD(rsRecsWritten));
  ffPutDW(out, 20, DWORD(rsPercentDone));
  ffPutDW(out, 24, DWORD(rsErrorCode));
  out[28] = rsFinished ? 1 : 0;
}

TffSrRebuildStatus::TffSrRebuildStatus(intptr_t owner, Integer totalRecords) : owner_(owner), id_(NewObjectID()) {
  st_.rsStartTime = GetTickCount();
  st_.rsTotalRecs = totalRecords;
}

void TffSrRebuildStatus::UpdateProgress(Integer recsRead, Integer recsWritten, Integer status) {
  TffPadlockGuard g(padlock_);
  st_.rsRecsRead = recsRead;
  st_.rsRecsWritten = recsWritten;
  st_.rsErrorCode = status;
  st_.rsSnapshotTime = GetTickCount();
  const DWORD read = DWORD(recsRead), total = DWORD(st_.rsTotalRecs);
  if (read < 16777216u) {
    if (total != 0) st_.rsPercentDone = Integer(UInt64(read) * 100 / total);
  } else if ((total >> 7) != 0) {
    st_.rsPercentDone = Integer(UInt64(read >> 7) * 100 / (total >> 7));
  }
}

void TffSrRebuildStatus::MarkFinished() {
  TffPadlockGuard g(padlock_);
  st_.rsFinished = true;
}

TffRebuildStatus TffSrRebuildStatus::Snapshot() {
  TffPadlockGuard g(padlock_);
  return st_;
}

TffSrRebuildStatus* TffSrRebuildStatusList::Find(DWORD id) {
  for (Integer i = 0; i < list_.GetCount(); ++i) {
    auto* s = static_cast<TffSrRebuildStatus*>(list_.GetItem(i));
    if (s->RebuildID() == id) return s;
  }
  return nullptr;
}

TffSrRebuildStatus* TffSrRebuildStatusList::AddRebuild(intptr_t owner, Integer totalRecords) {
  TffPadlockGuard g(padlock_);
  auto s = std::make_unique<TffSrRebuildStatus>(owner, totalRecords);
  if (!list_.Insert(s.get())) throw Exception("Rebuild status could not be listed");
  return s.release();
}

void TffSrRebuildStatusList::MarkFinished(DWORD id) {
  TffPadlockGuard g(padlock_);
  if (TffSrRebuildStatus* s = Find(id)) s->MarkFinished();
}

void TffSrRebuildStatusList::UpdateProgress(DWORD id, Integer recsRead, Integer recsWritten, Integer status) {
  TffPadlockGuard g(padlock_);
  if (TffSrRebuildStatus* s = Find(id)) s->UpdateProgress(recsRead, recsWritten, status);
}

bool TffSrRebuildStatusList::GetRebuildStatus(DWORD id, TffRebuildStatus& status) {
  TffPadlockGuard g(padlock_);
  TffSrRebuildStatus* s = Find(id);
  if (s == nullptr) return false;
  status = s->Snapshot();
  if (status.rsFinished) {
    const intptr_t key = reinterpret_cast<intptr_t>(s);
    list_.Delete(&key);
  }
  return true;
}

void TffSrRebuildStatusList::DeleteAllForOwner(intptr_t owner) {
  TffPadlockGuard g(padlock_);
  for (Integer i = list_.GetCount() - 1; i >= 0; --i) {
    if (static_cast<TffSrRebuildStatus*>(list_.GetItem(i))->Owner() == owner) list_.DeleteAt(i);
  }
}

Integer TffSrRebuildStatusList::Count() {
  TffPadlockGuard g(padlock_);
  return list_.GetCount();
}
