#include "db/storage/ffsrctrl.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrmode.h"
#include "platform/rtl/files.h"

namespace {
// The signatures that say a record or a decision begins (ffsrfrec.cpp,
// ffsrjasd.cpp), and the head each has: its signature, its length, ...
constexpr DWORD kRecordSig = 0x43524646;    // "FFRC"
constexpr size_t kRegionHead = 16;
// Far more than a folder's journals take: a longer decision is damage.
constexpr DWORD kDecisionMaxBytes = 1u << 20;

// Why a region that begins does not check out: the file is damaged, or
// (`cut`) holds fewer bytes than the region says it has.
class EControlDamaged : public Exception {
 public:
  explicit EControlDamaged(std::string why, bool cut = false) : Exception(std::move(why)), cut_(cut) {}
  bool Cut() const noexcept { return cut_; }

 private:
  bool cut_;
};
// The file is shorter than its counter.
class EControlCut : public EControlDamaged {
 public:
  explicit EControlCut(std::string why) : EControlDamaged(std::move(why), true) {}
};

// Whether `folder` holds what only builds that write a record or a decision
// into FFSTRAN.CFG leave: a journal file set aside, or a table whose header
// carries a state stamp (rule 23 of the commit protocol). A file shorter
// than its counter in such a folder was cut (every write of these builds
// is whole); in another, it may be an earlier build's, made and killed
// before its counter was written, which the base layout rebuilds from the
// tables, losing nothing.
bool FolderOfRecords(TffFileSystem& fs, std::string_view folder) {
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  for (const char* suffix : {ffcUnrecoveredSuffix, ffcForeignSuffix}) {
    TSearchRec sr;
    if (FindFirst(dir + "*." + ffcJournalExt + suffix + "*", 0, sr) == 0) {
      FindClose(sr);
      return true;
    }
  }
  // A table whose header cannot be read may carry a stamp: taken for one
  // without, a cut file of such a folder was read as none on a read error.
  const TffHeaderReads reads = ffReadTableHeaders(fs, folder, ffhdr::StateCheck + 4);
  if (std::any_of(reads.files.begin(), reads.files.end(), [](const TffHeaderRead& r) { return !r.bytes; })) return true;
  const auto tables = ffTableStatesOf(reads, {});
  return std::any_of(tables.begin(), tables.end(), [](const auto& t) { return t.second.stamped; });
}

// The region at `at` of `cfg` (`size` bytes in all) whose head says how
// many bytes follow it, at most `max`: its bytes, head included. Raises
// EControlDamaged when they run past the file's end or past `max`.
std::vector<Byte> ReadRegion(PffFileInfo cfg, UInt64 size, UInt64 at, DWORD max, const char* what) {
  Byte head[kRegionHead];
  ffReadFileExactAt(cfg, TffInt64::From(at), DWORD(sizeof head), head);
  const UInt64 bytes = ffGetDW(head, 4);
  if (bytes > max || at + kRegionHead + bytes > size) {
    throw EControlDamaged(std::string("its ") + what + " runs past " +
                              (bytes > max ? "what any takes" : "the end of the file: the file was cut short"),
                          bytes <= max);
  }
  std::vector<Byte> b(size_t(kRegionHead + bytes));
  ffReadFileExactAt(cfg, TffInt64::From(at), DWORD(b.size()), b.data());
  return b;
}

// The content of the open file `cfg` of `size` bytes.
TffControlFile ReadContent(PffFileInfo cfg, UInt64 size) {
  if (size < UInt64(ffcTransCounterBytes)) {
    throw EControlCut("it holds " + IntToStr(Int64(size)) + " bytes, fewer than the " +
                          IntToStr(Int64(ffcTransCounterBytes)) + " of its LSN counter: it was cut short");
  }
  TffControlFile f;
  f.headBytes = size_t(std::min<UInt64>(size, UInt64(ffcControlHeadBytes)));
  ffReadFileExactAt(cfg, TffInt64{}, DWORD(f.headBytes), f.head.data());
  UInt64 at = UInt64(ffcFolderRecordAt);
  auto signature = [&]() -> DWORD {
    if (size < at + kRegionHead) return 0;
    Byte b[4];
    ffReadFileExactAt(cfg, TffInt64::From(at), 4, b);
    return ffGetDW(b, 0);
  };
  if (signature() == kRecordSig) {
    const std::vector<Byte> b = ReadRegion(cfg, size, at, ffcFolderRecordMaxBytes, "record of the tables");
    f.record = ffParseFolderRecord(b.data(), b.size());
    if (!f.record) throw EControlDamaged("its record of the tables does not check out");
    at += b.size();
  }
  if (signature() == ffcSetAsideDecisionSig) {
    const std::vector<Byte> b = ReadRegion(cfg, size, at, kDecisionMaxBytes, "record of journal files set aside");
    f.decision = ffParseSetAsideDecision(b.data(), b.size());
    if (!f.decision) throw EControlDamaged("its record of journal files set aside does not check out");
  }
  // Older builds cleared a decision by its head, wrote a record shorter
  // over a longer one, and left the rest: bytes past these are not read.
  return f;
}

std::string ControlName(std::string_view folder) { return IncludeTrailingPathDelimiter(folder) + ffcTransConfigName; }

// Raises when FFSTRAN.CFG (`name`) is there and its user may not write it:
// made read-only on purpose, it takes no mark, replaced or not (rule 19f of
// the commit protocol).
void CheckTakesWrites(TffFileSystem& fs, const std::string& name) {
  if (!fs.Exists(name)) return;
  TffFileInfoPtr old = ffNewFileInfo(name, "CFG", nullptr, &fs);
  ffOpenFileForWriting(old.get(), ffcShareAll, false);
  ffCloseFile(old.get());
}

// Root opening a folder its owner left (precondition 2) keeps FFSTRAN.CFG
// (`name`) its owner's: one of root's the owner's own opens could not
// write. Given through the open new file `fresh`, before its close: by its
// name, the folder's owner could have put a link there by then (a close
// event tells him when) and root would hand him the file it leads to. The
// owner is that of the name itself, a link not followed.
void KeepOwnerOf(TffFileSystem& fs, const std::string& name, PffFileInfo fresh) {
  if (::geteuid() != 0) return;
  TffFileInfoPtr old = ffNewFileInfo(name, "CFG", nullptr, &fs);
  TffFileOwnership o;
  try {
    o = fs.Ownership(old.get());
  } catch (const Exception&) {
    return;  // none there yet (or none to be told): no owner to keep
  }
  if (o.owner == 0) return;
  try {
    fs.GiveTo(fresh, o.owner, o.group);
  } catch (const Exception&) {
    // A file system that keeps no owners of its own shows its mount's
    // whatever is asked, and the owner's opens judge it by that.
  }
}

// Replaces FFSTRAN.CFG whole with `bytes` (rule 29 of the commit protocol).
// `renamed`, when given, is set once the new file is in place: a failure
// after that (the folder's sync) leaves the name holding `bytes`.
// Without `syncFolder`, the rename is left to reach the disk with the
// folder's next sync: until then a power cut may keep the old file.
void ReplaceControlFile(TffFileSystem& fs, std::string_view folder, const std::vector<Byte>& bytes,
                        bool* renamed = nullptr, bool syncFolder = true) {
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  const std::string fresh = dir + ffcTransConfigNewName;
  const std::string name = dir + ffcTransConfigName;
  CheckTakesWrites(fs, name);
  // A kill's leftover, never read: the name's file is the old one or a
  // whole new one.
  if (fs.Exists(fresh)) fs.Delete(fresh);
  {
    TffFileInfoPtr f = ffNewFileInfo(fresh, ExtractFileExt(fresh).substr(1), nullptr, &fs);
    ffOpenFile(f.get(), true, ffcShareExclusive, false, true);
    // Precondition 1 of a recovery: a mark others may write is no mark.
    ffKeepWritesToOwner(f.get());
    // The name is known, and one who may write in the folder can put his
    // own file there between the removal above and the open: never renamed
    // over FFSTRAN.CFG, where the folder's mark and reserve would be his.
    if (const std::string foreign = ffForeignOwnership(ffJudgedOwnership(fs, f.get())); !foreign.empty()) {
      throw Exception("The file " + fresh + " " + foreign + ".");
    }
    KeepOwnerOf(fs, name, f.get());
    if (!bytes.empty()) ffWriteFileAt(f.get(), TffInt64{}, DWORD(bytes.size()), bytes.data());
    ffFlushFile(f.get());
    // A disk that dropped the write is caught before the rename: renamed
    // over, a file shorter than its content would refuse the next open.
    if (ffGetFileSize(f.get()).Value() != UInt64(bytes.size())) {
      ffRaiseServer(fferrWriteFailed, {fresh, EIO, "Input/output error"});
    }
    ffCloseFile(f.get());
  }
  fs.RenameOver(fresh, name);
  if (renamed != nullptr) *renamed = true;
  if (syncFolder) fs.SyncFolder(folder);
}
}  // namespace

void TffControlFile::Put(Integer at, const std::vector<Byte>& bytes) {
  assert(at >= 0 && at + Integer(bytes.size()) <= ffcControlHeadBytes);
  std::copy(bytes.begin(), bytes.end(), head.begin() + at);
  headBytes = std::max(headBytes, size_t(at) + bytes.size());
}

void TffControlFile::PutCounter(DWORD nextLSN, double rebaseTime) {
  std::vector<Byte> b(size_t(ffcTransCounterBytes), 0);
  ffPutDW(b.data(), 0, nextLSN);
  std::memcpy(b.data() + 4, &rebaseTime, 8);
  Put(0, b);
}

TffControlRead ffReadControlFile(TffFileSystem& fs, std::string_view folder) {
  TffControlRead r;
  const std::string name = ControlName(folder);
  try {
    if (!fs.Exists(name)) return r;
    TffFileInfoPtr cfg = ffNewFileInfo(name, "CFG", nullptr, &fs);
    try {
      ffOpenFile(cfg.get(), false, ffcShareAll, false, false);
    } catch (const EffFileError& e) {
      // Precondition 1: another name of it may be another user's; it says
      // nothing, and the recovery sets it aside.
      if (e.OSError() != EMLINK) throw;
      r.foreign = ffLinkedFileWords();
      return r;
    }
    r.ownership = ffJudgedOwnership(fs, cfg.get());
    r.foreign = ffForeignOwnership(*r.ownership);
    try {
      r.file = ReadContent(cfg.get(), ffGetFileSize(cfg.get()).Value());
    } catch (const Exception&) {
      // Another user's file is set aside, whatever it holds: not the
      // engine's to refuse the folder over.
      if (!r.foreign.empty()) return r;
      throw;
    }
    r.status = TffControlRead::Value;
  } catch (const EControlCut& e) {
    r = {};
    if (!FolderOfRecords(fs, folder)) return r;  // none: rebuilt from the tables
    r.status = TffControlRead::Unreadable;
    r.why = e.Message();
    r.cut = true;
  } catch (const EControlDamaged& e) {
    r = {};
    r.status = TffControlRead::Unreadable;
    r.why = e.Message();
    r.cut = e.Cut();
  } catch (const Exception& e) {
    r = {};
    r.status = TffControlRead::Unreadable;
    r.why = ffFileErrorReason(e);
    if (const auto* fe = dynamic_cast<const EffFileError*>(&e)) r.osError = fe->OSError();
  }
  return r;
}

Integer ffControlDecisionAt(const TffControlFile& f) {
  return ffcFolderRecordAt + (f.record ? Integer(ffFolderRecordBytes(*f.record).size()) : 0);
}

std::vector<Byte> ffControlFileBytes(const TffControlFile& f) {
  const bool tail = f.record || f.decision;
  assert(f.headBytes >= size_t(ffcTransCounterBytes) && f.headBytes <= f.head.size());
  std::vector<Byte> b(f.head.begin(), f.head.begin() + Integer(tail ? f.head.size() : f.headBytes));
  if (f.record) {
    const std::vector<Byte> r = ffFolderRecordBytes(*f.record);
    b.insert(b.end(), r.begin(), r.end());
  }
  if (f.decision) {
    const std::vector<Byte> d = ffSetAsideDecisionBytes(*f.decision);
    b.insert(b.end(), d.begin(), d.end());
  }
  return b;
}

void ffWriteControlFile(TffFileSystem& fs, std::string_view folder, const TffControlFile& f) {
  ReplaceControlFile(fs, folder, ffControlFileBytes(f));
}

std::string ffUnreadableControlFileText(const TffControlRead& r, std::string_view folder) {
  assert(r.status == TffControlRead::Unreadable);
  const std::string name = ControlName(folder);
  return "The file " + name + " (" + r.why + ") cannot be read. It may hold the states of the tables of " +
         std::string(folder) + " that the folder last saved, and commits lost that nobody was told of yet, so " +
         "nothing was written and no journal was set aside. Give the user who opens the folder the right to read " +
         "it, or put back the folder's own " + ffcTransConfigName + ", and open the folder again; or move it out of " +
         "the folder: the next open then compares no table with what the folder saved, and counts as lost every " +
         "commit of the journal files set aside in it.";
}

void TffControlFileKeeper::Write(TffControlFile next, bool syncFolder) {
  bool renamed = false;
  try {
    ReplaceControlFile(*fs_, folder_, ffControlFileBytes(next), &renamed, syncFolder);
  } catch (const Exception&) {
    // In place though its folder's sync failed: the write is not durable
    // and fails, but every later write starts from what the file holds.
    // Kept as it was, a later write equal to the old content was skipped
    // (the close's) and the file went on holding the failed one.
    if (renamed) content_ = std::move(next);
    throw;
  }
  content_ = std::move(next);
}

std::string TffControlFileKeeper::Name() const { return ControlName(folder_); }

// ---- Each region ---------------------------------------------------------------------

std::optional<TffCheckpointMark> ffCheckpointMarkOf(const TffControlFile& f) {
  const Byte* h = f.head.data();
  TffCheckpointMark mark{ffGetDW(h, ffcChainMarkAt + 8), true, ffGetDW(h, ffcChainMarkAt),
                         ffGetDW(h, ffcChainMarkAt + 4)};
  if (mark.id != 0) {
    const std::vector<Byte> want = ffChainMarkBytes(mark);
    if (std::equal(want.begin() + ffcCheckpointMarkBytes, want.end(), h + ffcChainMarkAt)) {
      TffCheckpointMark started = mark;
      started.first = ffGetDW(h, ffcChainStartAt);
      const std::vector<Byte> start = ffChainStartBytes(started);
      if (std::equal(start.begin(), start.end(), h + ffcChainStartAt)) mark.first = started.first;
      // This build writes the chain start with every mark. A mark without
      // one, and without a reserve, was written by a build from before
      // both, whose chain after a mark always took the next number: so a
      // chain of such a build whose first file is gone is counted whole.
      if (mark.first == 0 && !ffParseReserve(h, f.headBytes)) mark.first = mark.number + 1;
      return mark;
    }
  }
  const DWORD number = ffGetDW(h, ffcCheckpointMarkAt);
  const std::vector<Byte> older = ffCheckpointMarkBytes(number);
  if (!std::equal(older.begin(), older.end(), h + ffcCheckpointMarkAt)) return std::nullopt;
  return TffCheckpointMark{number, false, 0, 0};
}

std::optional<TffCheckpointMark> ffReadCheckpointMark(TffFileSystem& fs, std::string_view folder,
                                                      std::string* foreign, const std::set<std::string>* tables) {
  const TffControlRead r = ffReadControlFile(fs, folder);
  if (foreign) {
    *foreign = r.foreign;
    if (!foreign->empty() && r.ownership && tables != nullptr && ffOwnedByAnotherUser(*r.ownership)) {
      // Precondition 2: the mark decides which of the folder's journals the
      // tables hold, so it is judged by those tables as they are.
      const std::string refusal = ffOtherOwnerRefusal(fs, folder, r.ownership->owner, *tables);
      *foreign = refusal.empty() ? std::string() : *foreign + refusal;
    }
    if (!foreign->empty()) return std::nullopt;
  }
  // Without a mark (none read, or unreadable: that refuses the open
  // elsewhere), recovery compares LSNs as it did before marks.
  if (r.status != TffControlRead::Value) return std::nullopt;
  return ffCheckpointMarkOf(r.file);
}

std::optional<TffCheckpointMark> ffUntrustedCheckpointMark(TffFileSystem& fs, const std::string& name) {
  try {
    if (!fs.Exists(name)) return std::nullopt;
    TffFileInfoPtr cfg = ffNewFileInfo(name, "CFG", nullptr, &fs);
    cfg->fiName = name;  // as it is: a file record forces the extension
    ffOpenFileToRead(cfg.get());
    return ffCheckpointMarkOf(ReadContent(cfg.get(), ffGetFileSize(cfg.get()).Value()));
  } catch (const Exception&) {
    return std::nullopt;  // it says nothing, as a file that is not there
  }
}

bool ffWriteCheckpointMark(TffFileSystem& fs, std::string_view folder, const TffCheckpointMark& mark, int* osError) {
  TffControlRead r = ffReadControlFile(fs, folder);
  if (r.status != TffControlRead::Value) return false;
  // Precondition 1 of a recovery: a file others may change (a write bit for
  // group or others) is no mark, and written over, its record, reserve and
  // decision would become the engine's own word. One of another user's
  // that nobody else may write is the folder's by precondition 2, judged by
  // the tables before the replay (root opening a user's folder).
  if (!r.foreign.empty() && !(r.ownership && ffOwnedByAnotherUser(*r.ownership))) return false;
  std::vector<Byte> bytes = mark.chained ? ffChainMarkBytes(mark) : ffCheckpointMarkBytes(mark.number);
  // The older mark, followed by no mark of chain ids, which would come first.
  if (!mark.chained) bytes.resize(size_t(ffcCheckpointMarkBytes + ffcChainMarkBytes), 0);
  r.file.Put(ffcCheckpointMarkAt, bytes);
  try {
    // The record and the decision stay: the open has told no loss yet.
    ffWriteControlFile(fs, folder, r.file);
    return true;
  } catch (const Exception& e) {
    if (osError) *osError = ffSystemErrorOf(e);
    return false;
  }
}

std::optional<TffSetAsideDecision> ffReadSetAsideDecision(TffFileSystem& fs, std::string_view folder, Integer* at) {
  const TffControlRead r = ffReadControlFile(fs, folder);
  if (at) *at = r.status == TffControlRead::Unreadable ? ffcFolderRecordAt : 0;
  if (!r.Own()) return std::nullopt;
  if (at) *at = ffControlDecisionAt(r.file);
  return r.file.decision;
}

bool ffWriteSetAsideDecision(TffFileSystem& fs, std::string_view folder, const std::optional<TffSetAsideDecision>& d,
                             int* osError) {
  TffControlRead r = ffReadControlFile(fs, folder);
  if (!r.Own()) return false;
  r.file.decision = d;
  if (d && r.file.headBytes < size_t(ffcControlHeadBytes)) r.file.headBytes = size_t(ffcControlHeadBytes);
  try {
    ffWriteControlFile(fs, folder, r.file);
    return true;
  } catch (const Exception& e) {
    if (osError) *osError = ffSystemErrorOf(e);
    return false;
  }
}

bool ffTransConfigHoldsDecisions(TffFileSystem& fs, std::string_view folder) {
  const TffControlRead r = ffReadControlFile(fs, folder);
  return r.Own() || r.status == TffControlRead::Unreadable;
}

std::optional<TffFolderRecord> ffReadFolderRecord(TffFileSystem& fs, std::string_view folder) {
  const TffControlRead r = ffReadControlFile(fs, folder);
  if (!r.Own()) return std::nullopt;
  return r.file.record;
}

void ffWriteFolderRecordFile(TffFileSystem& fs, std::string_view folder, const TffFolderRecord& record) {
  TffControlRead r = ffReadControlFile(fs, folder);
  const std::string name = ControlName(folder);
  if (r.status == TffControlRead::Unreadable) throw Exception("The file " + name + " cannot be read (" + r.why + ").");
  if (!r.Own()) throw Exception("The file " + name + " is not the engine's own.");
  // A set-aside decision lies right after the record (rule 28 of the
  // commit protocol), and a recovery writes the record while the files it
  // decided on still wait to move: both go into the new file (rule 29).
  r.file.record = record;
  r.file.headBytes = size_t(ffcControlHeadBytes);
  ffWriteControlFile(fs, folder, r.file);
}

void ffTryControlFileWrite(TffFileSystem& fs, std::string_view folder) {
  const TffControlRead r = ffReadControlFile(fs, folder);
  if (r.status == TffControlRead::Unreadable) throw Exception("it cannot be read (" + r.why + ")");
  const std::vector<Byte> bytes = r.status == TffControlRead::Value ? ffControlFileBytes(r.file) : std::vector<Byte>{};
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  CheckTakesWrites(fs, dir + ffcTransConfigName);
  // A name of its own: a kill's leftover under the writer's stays as it is.
  const std::string fresh = dir + ffcTransConfigNewName + ".try";
  if (fs.Exists(fresh)) fs.Delete(fresh);
  TffFileInfoPtr f = ffNewFileInfo(fresh, "try", nullptr, &fs);
  ffOpenFile(f.get(), true, ffcShareExclusive, false, true);
  try {
    if (!bytes.empty()) ffWriteFileAt(f.get(), TffInt64{}, DWORD(bytes.size()), bytes.data());
    ffFlushFile(f.get());
  } catch (const Exception&) {
    ffCloseFile(f.get());
    fs.Delete(fresh);
    throw;
  }
  ffCloseFile(f.get());
  fs.Delete(fresh);
}
