// The server base of the table storage: the open-file record and its
// operations, the header block checks, the buffer manager that caches every
// block as a RAM page with per-transaction copies (and the committed images
// kept for read-only transactions' snapshots), transactions with their
// journals and the per-folder transaction manager, database folders, the
// conversion of exceptions to result codes, and the rebuild status list.
// The commit protocol it carries out is written as numbered rules in
// ffsrcommit.h: "rule N" in this file and in ffsrbase.cpp cites them.
//
// Storage routines hold no locks of their own beyond the buffer manager's
// padlock: callers hold the table's portal and a transaction.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/base/ffhash.h"
#include "db/base/ffllbase.h"
#include "db/base/ffllexcp.h"
#include "db/base/fflllog.h"
#include "db/storage/fffile.h"
#include "db/storage/ffsrfhld.h"
#include "db/storage/ffsrctrl.h"
#include "db/storage/ffsrjrnl.h"
#include "db/storage/fflltemp.h"

class TffBufferManager;
class TffbmRAMPage;
class TffbmModifiedBlock;
class TffSrTransaction;
class TffSrTransactionLevel;
class TffLockManager;
class TffTransContainer;

using PffBlock = Byte*;

// ---- Table file format ----------------------------------------------------------

inline constexpr DWORD ffc_SigHeaderBlock = 0x48024646;    // "FF" 2 "H"
inline constexpr DWORD ffc_SigHeaderBlockV1 = 0x48464646;  // "FFFH"
inline constexpr DWORD ffc_SigFreeBlock = 0x44414544;      // "DEAD"
inline constexpr Integer ffcVersionNumber = 21300;
inline constexpr Byte ffcNewBlockFill = 0x46;
inline constexpr Integer ffcHeaderRecordSize = 1036;

// Offsets of the common block header and of the header block's fields.
namespace ffhdr {
inline constexpr int Signature = 0, NextBlock = 4, ThisBlock = 8, LSN = 12;
inline constexpr int BlockSize = 16, Encrypted = 20, Log2BlockSize = 24, UsedBlocks = 28,
                     FreeBlocks = 32, FirstFreeBlock = 36, RecordCount = 40, DelRecCount = 44,
                     FirstDelRecord = 48, RecordLength = 56, RecLenPlusTrailer = 60,
                     RecsPerBlock = 64, FirstDataBlock = 68, LastDataBlock = 72, BLOBCount = 76,
                     FirstDelBLOB = 80, LastDelBLOB = 88, AutoInc = 96, IndexCount = 100,
                     HasSeqIndex = 104, IndexHeader = 108, FieldCount = 112, DictBlock = 116,
                     FFVersion = 120;
// Past the fields of the table build: the LSN of the header image that this
// one replaced (the header the table file held when the commit that wrote
// this one began), then that LSN xor ffcReplacedLSNCheck. Files of earlier
// builds hold the fill byte there, which never checks out.
inline constexpr int ReplacedLSN = 124, ReplacedLSNCheck = 128;
// Then the state stamp: an id drawn at random by the commit that wrote this
// header (every file of a table that commit wrote has the same), the id of
// the header it replaced (0 when that one had none), flags, and a check word
// over the ids, the flags and both LSNs. An earlier build that rewrites the
// header changes its LSN and leaves these bytes, so its header reads as
// stamped by no one.
inline constexpr int StateId = 132, ReplacedStateId = 140, StateFlags = 148, StateCheck = 152;
// Then, in a table's data file only, the other tables the commit that wrote
// this header wrote: a count (bit 31: they did not all fit, and none is
// listed), a check word over the list and the stamp above, and the names,
// each a length byte and the name (as the table's file is named in the
// folder, without its extension), up to the end of the header record.
// Earlier builds left fill there, which never checks out.
inline constexpr int CommitTables = 156, CommitTablesCheck = 160, CommitTableNames = 164;
// Right after that list (or after CommitTableNames when it names none),
// in a table's data file only: for each other table of the folder that a
// commit ever wrote together with this one, the LSN of the newest such
// commit. "FFJC", a count, a check word over the entries and the stamp,
// then each entry: a length byte, the name, the LSN. The newest entries
// that fit the header record are kept. Earlier builds left fill there.
inline constexpr DWORD JointCommitsSig = 0x434A4646;  // "FFJC"
// The last 12 bytes of the header record, in a table's data file only: a
// person's acceptance of the state the header holds (ffsrfrec.h, R4),
// written by the acceptance alone, past both lists. "FFAC", the newest LSN
// of the folder's commits when the state was accepted, and a check word
// over it and the stamp: a commit that writes the header again leaves
// another state, and the acceptance with it. Earlier builds left fill
// there, or entries of the joint commits, which never check out.
inline constexpr int Accepted = ffcHeaderRecordSize - 12;
inline constexpr DWORD AcceptedSig = 0x43414646;  // "FFAC"
}  // namespace ffhdr
inline constexpr DWORD ffcReplacedLSNCheck = 0x5A3CC3A5;
// A block read from a table file is newer than the file's header.
inline constexpr Integer ffcErrBlockAfterHeader = 201;
// The files of one table hold different states.
inline constexpr Integer ffcErrTableFilesDiffer = 202;
// A table holds a commit that another table, written by the same commit,
// does not.
inline constexpr Integer ffcErrTablesOfCommitDiffer = 203;
// A table's files are not the state its folder recorded for it (ffsrfrec.h).
inline constexpr Integer ffcErrTableNotAsRecorded = 204;
// A read of a read-only transaction's snapshot whose images are no longer
// kept (rule 26): the transaction must start again.
inline constexpr Integer ffcErrSnapshotLost = 205;
// The same refusal where the table's file was replaced (renamed, packed,
// reindexed, restructured, emptied) or closed by all its users after saves
// since the transaction's first read: the user is told which.
inline constexpr Integer ffcErrSnapshotReplaced = 206;

inline DWORD ffGetDW(const Byte* b, int off) {
  return DWORD(b[off]) | DWORD(b[off + 1]) << 8 | DWORD(b[off + 2]) << 16 | DWORD(b[off + 3]) << 24;
}
inline void ffPutDW(Byte* b, int off, DWORD v) {
  b[off] = Byte(v);
  b[off + 1] = Byte(v >> 8);
  b[off + 2] = Byte(v >> 16);
  b[off + 3] = Byte(v >> 24);
}
// The LSN of the table header that the header image `h` replaced (the
// state of the table file its commit continued), in `lsn`; false when the
// image does not say: a file of an earlier build, or an LSN of 1, which is
// what an LSN rebase leaves in the cache, not on disk.
inline bool ffHeaderReplacedLSN(const Byte* h, DWORD& lsn) {
  lsn = ffGetDW(h, ffhdr::ReplacedLSN);
  return ffGetDW(h, ffhdr::ReplacedLSNCheck) == (lsn ^ ffcReplacedLSNCheck) && lsn != 1;
}
inline void ffSetHeaderReplacedLSN(Byte* h, DWORD lsn) {
  ffPutDW(h, ffhdr::ReplacedLSN, lsn);
  ffPutDW(h, ffhdr::ReplacedLSNCheck, lsn ^ ffcReplacedLSNCheck);
}
// The state a table header holds: its LSN and the id its commit drew, and
// the id of the state it replaced (0: unknown). `stamped` is false for a
// header that carries no valid stamp (then both ids are 0).
struct TffHeaderState {
  DWORD lsn = 0;
  bool stamped = false;
  UInt64 id = 0;
  UInt64 replacedId = 0;
  // Every block of the file was written in the LSN counter's current round
  // (since the file was built, its header's LSN only grew): a block LSN
  // above the header's is then newer than the header, never one from
  // before a rebase.
  bool oneRound = false;
  bool operator==(const TffHeaderState& o) const { return lsn == o.lsn && id == o.id; }
};
TffHeaderState ffHeaderState(const Byte* h);
// Stamps `h`; its LSN and replaced LSN must be set already.
void ffSetHeaderState(Byte* h, UInt64 id, UInt64 replacedId, bool oneRound);
// A draw that differs from every other (not one that is hard to guess):
// see its definition. Thread-safe.
UInt64 ffNewDraw();
// A non-zero id for the state a commit writes.
UInt64 ffNewStateId();
// The other tables of the folder that the commit which wrote the data file
// header `h` wrote (rule 23). `recorded` is false for a
// header that does not say (an earlier build's, or one whose stamp does not
// check out); `complete` is false when the commit wrote more tables than
// the header has room to name (then `names` is empty).
struct TffCommitTables {
  bool recorded = false;
  bool complete = false;
  std::vector<std::string> names;
};
TffCommitTables ffHeaderCommitTables(const Byte* h);
// Records `names` in `h`, whose stamp must be set already (ffSetHeaderState):
// the list's check word covers the stamp. None clears the list. Names that
// do not all fit are recorded as an incomplete list. REQUIRES: each name is
// 1 to 255 bytes long.
void ffSetHeaderCommitTables(Byte* h, const std::vector<std::string_view>& names);
// The tables of the folder that commits wrote together with the table whose
// data file header is `h`, each with the LSN of the newest such commit
// (rule 23); none when the header does not say (an earlier
// build's, a stamp or list that does not check out, or no such commit yet).
TffJointCommits ffHeaderJointCommits(const Byte* h);
// Records `joint` in `h` after its list of the commit's tables, which must
// be set already (ffSetHeaderCommitTables): the check word covers the
// stamp. Entries that do not fit are left out, the oldest first (as serial
// numbers from the header's LSN). REQUIRES: each name is 1 to 255 bytes.
void ffSetHeaderJointCommits(Byte* h, const TffJointCommits& joint);
// The acceptance the data file header `h` carries of its own state (the
// LSN through which it stands); none when it carries none, or one of
// another state.
std::optional<DWORD> ffHeaderAcceptedThrough(const Byte* h);
// Stamps `h`'s state accepted beside every commit of the folder up to LSN
// `through`, giving the oldest joint commits the room when they run past
// ffhdr::Accepted. False, `h` unchanged, when `h` has no stamp or its list
// of the commit's tables leaves no room.
bool ffSetHeaderAccepted(Byte* h, DWORD through);
// Whether an acceptance (ffHeaderAcceptedThrough) lets the state it
// accepted stand beside a commit of LSN `commit`: one made by then, as
// serial numbers. A later commit that wrote the accepted table wrote its
// header too; one that finds it behind came back with a later restore.
inline bool ffAcceptanceCovers(const std::optional<DWORD>& through, DWORD commit) {
  return through && Integer(commit - *through) <= 0;
}
// What rule 23 of ffsrbase.cpp judges of one data file header: its
// table's name (as the record names it) and what the header says.
struct TffTableHeaderFacts {
  std::string name;
  TffHeaderState state;
  TffCommitTables others;
  TffJointCommits joint;
  std::optional<DWORD> acceptedThrough;  // ffHeaderAcceptedThrough
};
TffTableHeaderFacts ffTableHeaderFacts(std::string name, const Byte* h);
// Two tables of a folder that cannot stand together: a commit of LSN
// `commit` wrote both, and `older` holds the state of LSN `held`, from
// before that commit (or, at the same LSN, of another copy of the folder).
struct TffTablesOfCommitMisfit {
  std::string older;
  std::string newer;
  DWORD held = 0;
  DWORD commit = 0;
};
// Every such pair among `tables` (rule 23), by what the headers say: an
// older state its own header accepted beside the commit stands; one the
// folder's record alone accepted (ffsrfrec.h, R4) is the caller's to let
// stand.
std::vector<TffTablesOfCommitMisfit> ffTablesOfCommitMisfits(const std::vector<TffTableHeaderFacts>& tables);
// The arguments of the refusal (code ffcErrTablesOfCommitDiffer) of the
// table `table` for the pair `m`: `olderFile` and `newerFile` the two data
// files, full paths.
TffArgs ffTablesOfCommitDifferArgs(const std::string& table, const std::string& other, const std::string& olderFile,
                                   const std::string& newerFile, const TffTablesOfCommitMisfit& m);


// ---- Open-file record -------------------------------------------------------------

// Full path = `name` expanded with its extension replaced by `ext`. A path
// over 255 characters is refused (code 1), never cut.
// The record uses `fs` when given, else the buffer manager's file system,
// else the platform's. The caller frees it (ffFreeFileInfo) or owns it
// through ffNewFileInfo.
PffFileInfo ffAllocFileInfo(std::string_view name, std::string_view ext, TffBufferManager* bufMgr,
                            TffFileSystem* fs = nullptr);
// Closes the file when open; null does nothing.
void ffFreeFileInfo(PffFileInfo& fi);
struct TffFileInfoDeleter {
  void operator()(TffFileInfo* fi) const { ffFreeFileInfo(fi); }
};
// A file record that closes and frees itself.
using TffFileInfoPtr = std::unique_ptr<TffFileInfo, TffFileInfoDeleter>;
inline TffFileInfoPtr ffNewFileInfo(std::string_view name, std::string_view ext, TffBufferManager* bufMgr,
                                    TffFileSystem* fs = nullptr) {
  return TffFileInfoPtr(ffAllocFileInfo(name, ext, bufMgr, fs));
}
void ffVerifyFileInfo(PffFileInfo fi, bool mustBeOpen);
// A file the user may not write, asked for reading and writing, is opened
// for reading only (fiOpenMode tells): a table others may only read.
void ffOpenFile(PffFileInfo fi, bool readWrite, Byte shareMode, bool writeThru, bool create);
// Opens an existing file for reading and writing, or raises why it cannot:
// never for reading only, as ffOpenFile would. For work that must write
// every file it opens or none (recovery).
void ffOpenFileForWriting(PffFileInfo fi, Byte shareMode, bool writeThru);
// Opens an existing file for reading only, whatever hard links it has
// (TffFileSystem::OpenToRead): recovery reads a journal of its own through
// a second name another user gave it, and writes nothing through it.
void ffOpenFileToRead(PffFileInfo fi);
// Lets only the owner of the open file write it, whatever the umask made it:
// recovery trusts no journal or mark another user may write (ffsrjrnl.h).
// Where the file system takes no modes, the file stays as it is.
void ffKeepWritesToOwner(PffFileInfo fi);
void ffCloseFile(PffFileInfo fi);
bool ffIsFileOpen(PffFileInfo fi);
void ffFlushFile(PffFileInfo fi);
// Closes and opens again with the stored modes; retries once after 25 ms.
void ffReopenFile(PffFileInfo fi);
TffInt64 ffGetFilePosition(PffFileInfo fi);
TffInt64 ffGetFileSize(PffFileInfo fi);
void ffSetFilePosition(PffFileInfo fi, const TffInt64& pos);
void ffSetEndOfFile(PffFileInfo fi, const TffInt64& pos);
DWORD ffReadFile(PffFileInfo fi, DWORD n, void* buffer);
void ffReadFileExact(PffFileInfo fi, DWORD n, void* buffer);
void ffReadFileExactAt(PffFileInfo fi, const TffInt64& pos, DWORD n, void* buffer);
void ffWriteFile(PffFileInfo fi, DWORD n, const void* buffer);
void ffWriteFileAt(PffFileInfo fi, const TffInt64& pos, DWORD n, const void* buffer);
// Block input and output: blocks other than the header are (un)scrambled
// when the file is scrambled. The cached block is never changed by a write.
void ffReadBlockAt(PffFileInfo fi, const TffInt64& pos, DWORD n, PffBlock buffer);
void ffWriteBlockAt(PffFileInfo fi, const TffInt64& pos, DWORD n, const Byte* buffer);
// Byte limit of the file system holding the file; all ones for no limit.
UInt64 ffGetMaxFileSize(PffFileInfo fi);
DWORD ffCalcLog2BlockSize(Integer blockSize);
Integer ffCalcMaxBLOBSegSize(PffFileInfo fi);
void VerifyHeaderSignature(PffFileInfo fi, DWORD signature);
bool ffIsValidRecordRef(const TffInt64& refNr, DWORD log2BlockSize, Integer slotLength);
// Checks the header record (the first 1036 bytes of block 0) and copies its
// values into `fi` (codes 32, 113, 200).
void ffCheckHeaderRecord(PffFileInfo fi, const Byte* header);
// Through the platform's file system, or `fs` when given.
void ffDeleteFile(std::string_view name, TffFileSystem* fs = nullptr);
void ffRenameFile(std::string_view oldName, std::string_view newName, TffFileSystem* fs = nullptr);

// ---- Operation deadline (per thread) ------------------------------------------------

void ffSetOperationTimeout(Integer ms);
// A deadline (in MonotonicMs(), -1 for none) that no operation deadline of
// this thread goes past, whatever time-out its objects carry: a server
// serving remote clients sets it per request, so that a request whose
// object waits without limit still ends.
void ffSetOperationCeiling(Int64 deadline);
// Deadline in MonotonicMs(), -1 for none.
Int64 ffGetOperationDeadline();
// 0 without a deadline, 1 when it has passed, else the milliseconds left.
Int64 ffGetRemainingTime();

// ---- Buffer manager -----------------------------------------------------------------

// The transaction context of block access: the transaction and the lock
// manager of its folder.
struct TffTransInfo {
  TffSrTransaction* tirTrans = nullptr;
  TffLockManager* tirLockMgr = nullptr;
};
using PffTransInfo = TffTransInfo*;

// What a caller gives back for each block it got; releasing twice does
// nothing the second time.
class TffReleaseMethod {
 public:
  TffReleaseMethod() = default;
  explicit TffReleaseMethod(TffbmRAMPage* page) : page_(page) {}
  explicit operator bool() const { return page_ != nullptr; }
  // REQUIRES: `block` was handed out with this release method.
  void operator()(PffBlock& block);
  // Gives the page back without checking the image: for a holder whose image
  // a commit or rollback may since have replaced (see fiImageGen).
  void Drop();
  TffbmRAMPage* Page() const { return page_; }

 private:
  TffbmRAMPage* page_ = nullptr;
};

class TffbmModifiedBlock : public TffObject {
 public:
  PffBlock mbBlock = nullptr;     // null while spilled
  Integer mbTempSlot = -1;
  TffbmModifiedBlock* mbPrevInLevel = nullptr;
  TffbmModifiedBlock* mbNextInLevel = nullptr;
  TffbmModifiedBlock* mbPrevVersion = nullptr;  // next older copy
  TffSrTransactionLevel* mbTransLevel = nullptr;
  TffbmRAMPage* mbPage = nullptr;
};

// A committed image a commit replaced, kept for the snapshots that began
// while it was the committed one (rule 26): it was the
// page's committed image from commit `installedAt` (0: read from the file)
// until commit `replacedAt`. Invariant: installedAt < replacedAt.
struct TffbmOldImage {
  PffBlock block = nullptr;
  UInt64 installedAt = 0;
  UInt64 replacedAt = 0;
};

class TffbmRAMPage : public TffObject {
 public:
  bool rpFresh = false;
  std::atomic<Integer> rpRefCount{0};
  PffBlock rpBlock = nullptr;  // committed image; null while spilled
  TffbmModifiedBlock* rpBlockListTail = nullptr;  // newest copy
  DWORD rpBlockNum = 0;
  Integer rpBlockSize = 0;
  Integer rpTempSlot = -1;
  TffBufferManager* rpBufMgr = nullptr;
  PffFileInfo rpFI = nullptr;
  TffbmRAMPage* rpFilePrev = nullptr;
  TffbmRAMPage* rpFileNext = nullptr;
  TffbmRAMPage* rpMRUPrev = nullptr;  // toward the least recently used end
  TffbmRAMPage* rpMRUNext = nullptr;
  TffbmRAMPage* rpTransPrev = nullptr;
  TffbmRAMPage* rpTransNext = nullptr;
  TffSrTransaction* rpTrans = nullptr;
  bool rpFileBacked = true;
  bool rpSpilled = false;
  // The committed image is newer than the file's block: a sealed journal of
  // the folder holds it and the folder's next checkpoint writes it. Such a
  // page is never taken over or freed before it is written (a read from the
  // file would bring back the older block). Invariant: set only on a
  // file-backed page listed in the `unwritten` of one journal pool.
  bool rpUnwritten = false;
  // The commit (TffBufferManager's commit number) that made rpBlock the
  // committed image; 0 for an image read from the file.
  UInt64 rpInstalledAt = 0;
  // Committed images later commits replaced, still needed by a snapshot,
  // oldest first (rule 26). Invariant: empty on a page of a temporary file;
  // in rising replacedAt, none above rpInstalledAt; a page with any is
  // listed in its buffer manager's keptPages_ and is never taken over or
  // freed while it has them.
  std::vector<TffbmOldImage> rpOldImages;

  // The LSN of the committed image.
  DWORD CommittedLSN() const;
  // The newest copy's level depth, -1 without copies.
  Integer NewestDepth() const;
};

// Sealed journals (commits) a folder may hold before a checkpoint. A
// checkpoint costs one flush per table written since the last one, and the
// writes of the blocks the commits left to it, shared by this many commits,
// each of which flushes only its journal: at 128 a run of single-table
// commits averages 1.008 flushes each. Recovery replays at most this many
// journals (those of many commits share a file, rule 15).
inline constexpr size_t ffcMaxSealedJournals = 128;
// Journal files marked done that a folder keeps for reuse.
inline constexpr size_t ffcMaxSpareJournals = 16;
// Bytes of blocks new to their files from which a commit writes them before
// its journal rather than through it.
inline constexpr Int64 ffcFreshFirstBytes = 64 * 1024;
// LSNs and journal numbers a folder's reserve (rule 27) grows by at once:
// the first step after an open or a rebase, doubled at each growth up to the
// last (one flush of FFSTRAN.CFG per so many commits). Small at first, so
// that a folder opened and killed often skips few LSNs.
inline constexpr DWORD ffcReserveFirstStep = 16;
inline constexpr DWORD ffcReserveStep = 4096;
// The bytes of one read when TffBufferManager::LearnRound reads a file's blocks.
inline constexpr DWORD ffcRoundScanBytes = 1024 * 1024;
// The room on the disk a new journal file takes at once, so that the commits
// that reuse it, a page's delete among them, need none once the disk is full.
inline constexpr UInt64 ffcJournalReserveBytes = 256 * 1024;

// The journals of one folder between checkpoints. A commit's table writes
// are flushed not by the commit but by the folder's next checkpoint; until
// then its sealed (complete) journal is what makes it durable. Owned by the
// folder's transaction manager, registered with the buffer manager, used
// under the buffer manager's padlock.
struct TffJournalPool {
  // Complete journals whose table writes may not be on disk yet, oldest first.
  std::vector<TffFileInfoPtr> sealed;
  // Table files written since the last checkpoint. Each stays open and known
  // to the buffer manager until a checkpoint has flushed it (RemoveFile and
  // ffCloseFile run one first).
  std::vector<PffFileInfo> dirty;
  // Journal files marked done (state 0), kept open for later commits.
  std::vector<TffFileInfoPtr> spares;
  // Some spare's mark of done may not be on disk yet: a crash could bring
  // that journal back complete (SettleJournals flushes the marks).
  bool unsettled = false;
  // Blocks whose committed image a sealed journal holds, whole or as the end
  // of a chain of change records from a whole one (rule 13). Invariant: a
  // subset of the blocks of `sealed`, empty when `sealed` is.
  std::set<std::pair<PffFileInfo, DWORD>> chained;
  // Pages whose committed image only the sealed journals hold (rule 14),
  // each once, and the bytes they take. Invariant: every page here has
  // rpUnwritten set and its file in `dirty`.
  std::vector<TffbmRAMPage*> unwritten;
  Int64 unwrittenBytes = 0;
  // Journals in `sealed`, those that follow others in their files included,
  // and how many there may be before a checkpoint.
  size_t journals = 0;
  size_t maxJournals = ffcMaxSealedJournals;
  // Where the journal of the folder's next commit may follow the last of
  // `sealed.back()` (rule 15), and that journal's state word; 0 when it may
  // not. Invariant: 0 when `sealed` is empty.
  UInt64 followAt = 0;
  DWORD followSeed = 0;
  // The folder's chain of journals (ffsrjrnl.h): the state word of the last
  // journal left complete on disk since the last checkpoint that marked all
  // done (0: none), and the number of the last journal of the chain.
  // Invariant: followSeed is chainSeed whenever followAt is not 0.
  DWORD chainSeed = 0;
  DWORD chainNumber = 0;
  // Where a checkpoint records the number of the newest journal the tables
  // hold (the folder's FFSTRAN.CFG, ffsrctrl.h, each write of it a whole new
  // file, rule 29; null: nowhere, and each checkpoint flushes its marks of
  // done), and the number it last recorded. Once `markWithdrawn`, a journal may stay
  // complete on disk with blocks the tables never get from the cache (rules
  // 11, 14, 16c): the next checkpoint makes the mark invalid, for good, so
  // that the next recovery compares LSNs as before marks. Invariant:
  // markedNumber is chainNumber or below, as serial numbers.
  TffControlFileKeeper* checkpointMark = nullptr;
  DWORD markedNumber = 0;
  bool markWithdrawn = false;
  bool markInvalid = false;  // the invalid mark is on disk
  // The chain id the folder's journals carry: the id of the mark last
  // written (ffsrjrnl.h), or one no mark on disk has when none could be.
  // Invariant: never 0 once the folder's manager has opened it.
  DWORD markId = 0;
  // The folder's record of its tables (ffsrfrec.h), written with each new
  // mark from the headers then on disk: the folder's path (empty: no record
  // is kept), the entries kept as they were for tables refused at the
  // folder's open, and the bytes last written (not written again unchanged).
  std::string recordFolder;
  std::map<std::string, TffRecordedState, std::less<>> recordKept;
  std::vector<Byte> recordWritten;
  TffFolderRecord recordLast;  // what recordWritten holds
  // The data headers the folder's open read (ScanLSNs), as ffScanTableStates
  // answers them, for its first mark's record alone: set only while the
  // open writes that mark, when every header could be read and no table
  // has been written since.
  std::optional<std::map<std::string, TffTableOnDisk, std::less<>>> recordOpenHeaders;
  UInt64 recordOpenAt = 0;  // ffDataFileChanges() before recordOpenHeaders were read
  // The set-aside decision of the open's recovery (ffsrjrnl.h) while the
  // open's own mark is to carry it, its loss not told yet (rule 28); none at
  // every other write, each of which clears the one in the file
  // (TffControlFileKeeper::AfterAnswer: a save, a mark, a record, the close).
  std::optional<TffSetAsideDecision> decisionUntold;
  // ffDataFileChanges() before the headers of the record last made from
  // them were read: while the count stays, no data file changed, and
  // recordWritten (when not empty) still holds what they would make.
  UInt64 recordChangesAt = 0;
  // The failure of a checkpoint that let the sealed journals go unmarked:
  // complete on disk until the next start replays them, they name the
  // folder's table files, so none may be replaced until then.
  std::exception_ptr abandoned;

  // The folder's LSN counter, which its transactions draw from as they
  // start and, when that LSN is not above the last commit's, once more as
  // they commit (rule 18); null for a pool without one. `lastLSN` is the LSN
  // of the folder's last commit: each commit's is above it.
  std::atomic<DWORD>* nextLSN = nullptr;
  DWORD lastLSN = 0;
  // Rule 27: the reserve of LSNs and journal numbers in force, as the
  // folder's FFSTRAN.CFG holds it, flushed, bound to the rebase time
  // `reserveTime` (its bytes 4 to 11). `reserveHeld` is false while none is
  // (none written since the open or the last rebase, or the file takes no
  // writes: a known limit, as for the marks, rule 19f). Invariant: while
  // held, every LSN a commit of the pool stamped lies below reserve.lsn, and
  // every journal number it gave is reserve.number or below.
  TffReserve reserve;
  bool reserveHeld = false;
  Byte reserveTime[8] = {};
  DWORD reserveStep = ffcReserveFirstStep;  // what it grows by next

  // ---- Journals written but not yet flushed (rule 16) ----
  // A commit that leaves its flush to the group takes a ticket; the thread
  // that flushes answers every ticket its flush covers. Everything below is
  // guarded by `flushMutex`, which a holder of the buffer manager's padlock
  // may take but which is never held while taking the padlock. Only holders
  // of the padlock add tickets or take journals back; the thread that
  // flushes (with or without the padlock) answers them.
  struct Pending {
    UInt64 ticket = 0;
    UInt64 at = 0;  // where its journal starts in `pendingFile`
    // The table files whose cache already holds the commit (it answers once
    // flushed): refused when its journal is taken back.
    std::vector<std::string> files;
    // The folder's chain before this journal: what it goes back to when
    // the journal is taken back.
    DWORD chainSeedBefore = 0;
    DWORD chainNumberBefore = 0;
  };
  // A run of tickets answered with an error: their journals were taken back.
  struct Failed {
    UInt64 from = 0, to = 0;
    std::exception_ptr error;
  };
  std::mutex flushMutex;
  std::condition_variable flushDone;
  // Invariants: answered <= written; `pending` holds the tickets answered+1
  // to written, oldest first, all of them journals in `pendingFile` (null
  // when none is pending), which stays open while any is.
  std::deque<Pending> pending;
  PffFileInfo pendingFile = nullptr;
  UInt64 written = 0;   // tickets handed out
  UInt64 answered = 0;  // every ticket up to this one has its answer
  bool flushing = false;  // a thread is flushing `pendingFile` for tickets up to some target
  // A flush failed and the pending journals are not yet taken back: no
  // flush starts and no ticket is answered until a padlock holder has.
  std::exception_ptr flushError;
  std::vector<Failed> failed;
  // Moves on whenever a failed flush lets the sealed journals go.
  UInt64 letGo = 0;
};

// What a commit whose journal is not yet durable waits for: its ticket in
// its folder's pool. No ticket (null pool) when the commit was durable when
// it returned.
struct TffDurableTicket {
  TffJournalPool* pool = nullptr;
  UInt64 ticket = 0;
};

class TffBufferManager : public TffObject {
 public:
  // The temporary storage folder is limited to 219 characters. Files opened
  // through this buffer manager, and the journals of its transactions, use
  // `fs` (the platform's when null), which must outlive the buffer manager.
  TffBufferManager(std::string_view tempPath, Integer tempStoreSizeMB, TffFileSystem* fs = nullptr);
  ~TffBufferManager() override;
  TffBufferManager(const TffBufferManager&) = delete;
  TffBufferManager& operator=(const TffBufferManager&) = delete;

  // Block 0, read and checked when not cached; records its sizes in `fi`.
  PffBlock AddFile(PffFileInfo fi, PffTransInfo ti, bool markDirty, TffReleaseMethod& release);
  // A page for a block new to the file (no disk read), filled with 0x46.
  PffBlock AddBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, TffReleaseMethod& release);
  PffBlock GetBlock(PffFileInfo fi, DWORD blockNumber, PffTransInfo ti, bool markDirty, TffReleaseMethod& release);
  // The transaction's copy of a cached block, made when needed; null when the
  // block is not cached.
  PffBlock GetRAMPageForUpdate(PffFileInfo fi, DWORD blockNumber, PffTransInfo ti, TffReleaseMethod& release);
  DWORD GetBlockLSN(PffFileInfo fi, DWORD blockNumber);
  // Rule 24, for a table file added (AddFile) whose
  // header does not say that its blocks are all of the LSN counter's
  // current round (a file of an earlier build): reads every used block once,
  // in large chunks past the cache, and when none has an LSN above the
  // header's, sets fi->fiOneRound, so that blocks read later are checked and
  // the next commit that writes the header says so on disk. A file found
  // otherwise (perhaps the leftover of an LSN rebase) is left as it is and
  // not read again while this buffer manager lives. Nothing for a file whose
  // header says so, or a temporary one; a read error leaves the file as it
  // is (the read of that block reports it). REQUIRES: the journals of the
  // file's folder are recovered, so that the file read is the one recovery
  // left; no other thread uses the file's handle (its table is being
  // opened). Not under the padlock while it reads.
  void LearnRound(PffFileInfo fi);

  TffFileSystem& FileSystem() const { return *fs_; }

  // A folder's pool of journals; Remove runs a last checkpoint (errors
  // swallowed: the journals stay for the next recovery) and removes the
  // spare journal files.
  void AddJournalPool(TffJournalPool* pool);
  void RemoveJournalPool(TffJournalPool* pool);
  // Flushes the pool's written table files and marks its sealed journals
  // done. Raises when a flush fails; the journals are then let go complete
  // (the next recovery replays them).
  void Checkpoint(TffJournalPool& pool);
  // Records that the tables hold every journal of the chain so far (rule
  // 19), or withdraws the mark; raises when the write or its flush fails.
  // `covers`: the journal number the mark covers when it is not the
  // chain's last (the folder's open: rule 19b).
  void WriteCheckpointMark(TffJournalPool& pool, std::optional<DWORD> covers = std::nullopt);
  // Rule 27: extends the pool's reserve, flushed, so that it holds the LSN
  // `lsn` and the journal number after the chain's last; raises when the
  // write or its flush fails (nothing stamped yet). Nothing when the pool
  // keeps no reserve.
  void ReserveFor(TffJournalPool& pool, DWORD lsn);
  // Before a table file of the pool's folder is replaced (a pack's swap):
  // checkpoints, and makes the marks of done durable, so that no journal
  // left complete on disk names the file. Raises the checkpoint's error,
  // or the one that let journals of the pool go unmarked before.
  void SettleForSwap(TffJournalPool& pool);
  // Runs the checkpoints that involve `fi` (before it closes or goes) and
  // settles every pool's journals; on failure `fi` leaves the pools and the
  // error propagates.
  void SyncFile(PffFileInfo fi);
  // Copies the first `n` bytes of the committed header (block 0) of the
  // cached file named `name` (case ignored) to `out`; false when no file of
  // that name is cached. REQUIRES: n <= ffcHeaderRecordSize. Thread-safe.
  bool CachedHeader(std::string_view name, Byte* out, size_t n);
  // Writes `n` bytes at `at` of the committed header of the cached file
  // named `name` in place, in the cache and through the engine's own
  // handle of the file, flushed: for bytes of the header record no commit
  // writes (an acceptance, ffsrfrec.h R4), while the engine holds the file.
  // False, nothing written, when no file of that name is cached or its
  // header waits for a checkpoint (rule 14): the file holds another state.
  // File errors raise. REQUIRES: at + n <= ffcHeaderRecordSize.
  // Thread-safe.
  bool RewriteCachedHeader(std::string_view name, size_t at, size_t n, const Byte* bytes);
  // Writes `pool`'s record of its folder's tables into its checkpoint mark's
  // file (a whole new file, rule 29) when it differs from the one last
  // written there; true when it wrote. File errors raise. REQUIRES:
  // pool.checkpointMark is set.
  bool WriteFolderRecord(TffJournalPool& pool);
  // Rule 28: clears the set-aside decision the pool's folder open left in
  // FFSTRAN.CFG, its loss told (a whole new file, rule 29). Nothing when
  // none is left. File errors raise.
  void ClearDecision(TffJournalPool& pool);
  // That record as the headers hold it now (in `record`) and its bytes when
  // they differ from those last written, which are then unknown until the
  // caller's write returns; empty when they do not. REQUIRES: as
  // WriteFolderRecord.
  std::vector<Byte> ChangedFolderRecord(TffJournalPool& pool, TffFolderRecord& record);
  // Some journal of the pool's folder waits for the next start (a flush or
  // checkpoint failed): its table files on disk may lack acknowledged
  // commits that only the cache and those journals hold.
  bool JournalsWaiting(TffJournalPool& pool);

  // Remembers the journal folder of the transaction; a fail-safe transaction
  // takes its journal (state 0) at once. Open errors propagate.
  void StartJournal(TffSrTransaction* trans, bool failSafe, std::string_view folder);
  // Writes the outermost level atomically through a journal (the commit
  // protocol), or merges a nested level into the one below. On an
  // exception the files and the cache hold what they held before the commit
  // (or the files are marked for recovery) and the transaction keeps its
  // copies, for a rollback.
  void CommitTransaction(TffSrTransaction* trans);
  // The same, except that an ordinary commit of a folder with a journal pool
  // may return with its journal written but not yet flushed (rule 16): the
  // cache holds it, and the caller, once it has let go of its locks, waits
  // for the ticket with WaitDurable before it answers. Failures as above.
  TffDurableTicket CommitTransactionGrouped(TffSrTransaction* trans);
  // Returns once the ticket's journal is durable, flushing it (and every
  // journal written before it) itself when no other thread is. Raises the
  // flush's error when its journal was taken back: the commit is not on
  // disk, and the tables it wrote are refused until the next start (their
  // cache holds it). A commit whose journal could not be taken back either
  // answers done (rule 11). REQUIRES: the caller holds no table lock a
  // holder of the padlock may wait for. Thread-safe.
  void WaitDurable(const TffDurableTicket& ticket);
  void CommitTransactionNoJournal(TffSrTransaction* trans);
  void RollbackTransaction(TffSrTransaction* trans);
  // Writes the transaction's pages of one file, all levels at once.
  void CommitFileChanges(PffFileInfo fi, TffSrTransaction* trans);
  // The changes to all of `files` in one commit.
  void CommitFileChanges(const std::vector<PffFileInfo>& files, TffSrTransaction* trans);
  // Drops the file's pages. REQUIRES: no transaction holds them.
  void RemoveFile(PffFileInfo fi);

  // ---- Snapshots (rule 26) ----
  // Gives `t` a snapshot, when it has none: from now on each block `t`
  // reads of a table file, where it holds no copy of its own, is the image
  // committed as of this call, kept for it while later commits replace it;
  // where that cannot be had, the read raises ffcErrSnapshotLost. For a
  // transaction that writes no table file (a read-only user's). The
  // snapshot ends with the transaction (EndSnapshot). Thread-safe.
  void BeginSnapshot(TffSrTransaction* t);
  // Ends `t`'s snapshot, freeing the images kept for it alone; nothing
  // without one. Thread-safe, never raises.
  void EndSnapshot(TffSrTransaction* t) noexcept;
  // Files were put under `names` (full paths) otherwise than by a commit: a
  // table renamed, or a rebuild's copy swapped in. Every live snapshot is
  // refused them (ffcErrSnapshotLost), as it saw what the names held
  // before (rule 26e). REQUIRES: the files are in place, and none of them
  // is open. Thread-safe.
  void NoteFilesReplaced(const std::vector<std::string>& names);
  // Bytes of the images kept for snapshots, and their bound: a commit that
  // would keep more keeps none of the file it replaces blocks of, and the
  // snapshots that needed them are refused that file. The bound is the
  // cache's (SetMaxRAM) unless a test sets another.
  Int64 SnapshotBytes();
  void SetMaxSnapshotBytesForTests(Int64 bytes);

  virtual void ClearPages();
  void FlushPools(DWORD bits);
  Integer GetRAMUsed() const { return Integer(ramUsed_ >> 20); }
  Int64 GetRAMUsedBytes() const { return ramUsed_; }
  Integer GetMaxRAM() const { return maxRAM_; }
  void SetMaxRAM(Integer mb);
  // A limit below one megabyte (tests of the spilling and trimming).
  void SetMaxRAMBytesForTests(Int64 bytes);
  Integer GetTempStoreSize() const;
  void SetTempStoreSize(Integer mb);
  TffBaseTempStorage* TempStore() const { return tempStore_.get(); }
  const std::string& TempPath() const { return tempPath_; }
  // Pages cached (tests and statistics).
  Integer PageCount();

  void Lock() { padlock_.Lock(); }
  void Unlock() { padlock_.Unlock(); }

  // Sets the LSN of every cached block no transaction holds (LSN rebase),
  // but for blocks whose image only a sealed journal holds, or whose next
  // change record builds on a sealed journal's image: those keep the LSN
  // recovery finds in the journal.
  void ResetUnownedLSNs(DWORD lsn);

 private:
  friend class TffReleaseMethod;
  TffbmRAMPage* FindPage(PffFileInfo fi, DWORD blockNumber);
  TffbmRAMPage* NewPage(PffFileInfo fi, DWORD blockNumber, Integer blockSize);
  void IndexAdd(TffbmRAMPage* p);
  void IndexRemove(TffbmRAMPage* p);
  void DetachPage(TffbmRAMPage* p);  // from file, index and MRU list
  void MRUAddHead(TffbmRAMPage* p);
  void MRURemove(TffbmRAMPage* p);
  void Touch(TffbmRAMPage* p);
  void Restore(TffbmRAMPage* p);
  bool Spill(TffbmRAMPage* p);
  void FreePage(TffbmRAMPage* p);
  PffBlock AllocImage(Integer size);
  PffBlock CopyImage(const Byte* from, Integer size);
  void FreeImage(PffBlock& b, Integer size);
  PffBlock Handout(TffbmRAMPage* p, PffBlock b, TffReleaseMethod& release);
  // Rule 26: the image of `p` that the snapshot numbered `at` reads;
  // raises ffcErrSnapshotLost when it is not kept.
  PffBlock SnapshotImage(TffbmRAMPage* p, UInt64 at);
  // Rule 26, as commit `seq` replaces the committed image of `p`: keeps it
  // when a snapshot needs it and the bound allows, else raises the file's
  // floor and frees the file's kept images. True when it kept the image
  // (then rpBlock is the commit's to fill).
  bool KeepOldImage(TffbmRAMPage* p, UInt64 seq);
  // Frees the kept images of `p` that no live snapshot needs (all of them
  // with `all`), and takes the page off keptPages_ when none is left.
  void DropOldImages(TffbmRAMPage* p, bool all);
  // A live snapshot reads images committed in [from, to).
  bool SnapshotWithin(UInt64 from, UInt64 to) const;
  PffBlock MakeCopy(TffbmRAMPage* p, TffSrTransaction* trans);
  PffBlock CurrentImage(TffbmRAMPage* p, TffSrTransaction* trans);
  // Reads the page's block from `offset` in the file; a failed read gives
  // the page back for reuse.
  void ReadPage(PffFileInfo fi, TffbmRAMPage* p, TffInt64 offset);
  // Refuses (code ffcErrBlockAfterHeader) block `p`, just read and not yet
  // indexed, when it is newer than its file's header; the page is recycled.
  void CheckNotAfterHeader(PffFileInfo fi, TffbmRAMPage* p);
  // Stamps the page's use and hands out the image the caller's transaction
  // sees (its own copy first when `markDirty`).
  PffBlock HandoutForUse(TffbmRAMPage* p, PffTransInfo ti, bool markDirty, TffReleaseMethod& release);
  void TransListAdd(TffSrTransaction* t, TffbmRAMPage* p);
  void TransListRemove(TffSrTransaction* t, TffbmRAMPage* p);
  void InstallNewest(TffbmRAMPage* p, TffSrTransaction* t);
  void CommitPageNested(TffbmRAMPage* p, TffSrTransaction* t);
  void CommitNested(TffSrTransaction* t);
  // The atomic write of the newest copies of `candidates` (pages without a
  // copy are skipped).
  // With `grouped`, an ordinary commit of a pool may leave its journal's
  // flush to WaitDurable and returns its ticket (0: durable already).
  UInt64 CommitPages(TffSrTransaction* t, const std::vector<TffbmRAMPage*>& candidates, bool grouped = false);
  // Rule 16, under the padlock: a ticket for the journal just written at
  // `at` in `j`.
  static UInt64 AddPending(TffJournalPool& pool, PffFileInfo j, UInt64 at, std::vector<std::string> files);
  // Rule 16, under the padlock: every pending journal of the pool answered,
  // waiting for a flush under way and flushing the rest itself.
  void SettlePending(TffJournalPool& pool);
  // Flushes the pool's pending journals as the one thread that does.
  // REQUIRES: `lock` holds flushMutex, no flush under way, no failure left
  // to handle, and a ticket unanswered. Returns with `lock` held.
  static void FlushPending(TffJournalPool& pool, std::unique_lock<std::mutex>& lock);
  // Rule 16, under the padlock: after a failed flush, takes the pending
  // journals back and answers their tickets. Nothing when no failure waits.
  void FailPending(TffJournalPool& pool);
  // Whether `ticket` was answered with an error; its error then.
  static std::exception_ptr FailureOf(TffJournalPool& pool, UInt64 ticket);
  // Gives the transaction its journal file: one of the folder's spares, or a
  // new file. True when the file was made (its folder entry needs a sync).
  // `size`: what the journal will hold, when known (0: the largest spare).
  bool TakeJournal(TffSrTransaction* t, UInt64 size);
  // The spare TakeJournal takes for a journal of `size` bytes (0: unknown).
  // REQUIRES: `spares` is not empty.
  static size_t PickSpare(const std::vector<TffFileInfoPtr>& spares, UInt64 size);
  // What the file TakeJournal would give `t` for `size` bytes holds without
  // new room (0 for a new file).
  UInt64 ReusableJournalBytes(TffSrTransaction* t, UInt64 size);
  // Writes and flushes the commit's journal. Raises when the commit failed
  // and its journal will not be replayed; false when the journal stays
  // complete in its file although its flush failed (rule 11).
  // With `defer` (rule 16) the flush is left to WaitDurable and `ticket`
  // says what to wait for.
  // `files` names the table files the commit writes.
  bool WriteJournal(TffSrTransaction* t, const TffJournalBuilder& journal, bool defer, std::vector<std::string> files,
                    UInt64& ticket);
  // Marks the journal incomplete (flushed when `durably`) and keeps it as the
  // folder's spare, or removes it.
  // False only when `durably` and the journal could be neither marked, cut
  // nor removed: the next start may replay it.
  bool EndJournal(TffSrTransaction* t, bool durably);
  bool EndJournal(TffFileInfoPtr j, TffJournalPool* pool, bool durably);
  // Marks a journal that follows others in its file incomplete and gives the
  // file back to the pool's sealed ones; false when the mark failed (the file
  // then leaves the pool, complete).
  bool EndFollowing(TffSrTransaction* t, bool durably);
  // The pool's sealed journals in a file that leaves it: no journal follows
  // them, and no change record continues a chain from them.
  static void LeaveFollowing(TffJournalPool& pool);
  // Makes the marks of done of the pool's spares durable (rule 10).
  void SettleJournals(TffJournalPool& pool);
  // Rule 7: the committed images back on disk and the journal taken back.
  // False when either failed: the complete journal stays (rule 11).
  bool UndoWrites(TffSrTransaction* t, const std::vector<TffbmRAMPage*>& pages, const std::vector<PffFileInfo>& files);
  void CheckDiskSpace(TffSrTransaction* t, Int64 extraKB);
  bool HasDiskSpace(TffSrTransaction* t, Int64 extraKB);
  // Writes the pool's unwritten pages (rule 14); raises on the first failed
  // write, leaving them all unwritten.
  void WriteUnwritten(TffJournalPool& pool);
  // The unwritten pages of `fi` (all when null) leave the pool after a failed
  // checkpoint: each is written as a last try, its file remembered as stale
  // when that fails.
  void LetGoUnwritten(TffJournalPool& pool, PffFileInfo fi);
  static void CheckUsable(PffFileInfo fi);
  void DropNewestCopy(TffbmRAMPage* p);
  void ReleasePages();
  static void CheckFreed(TffbmRAMPage* p, PffBlock b);

  TffFileSystem* fs_;  // never null
  std::string tempPath_;
  std::vector<TffJournalPool*> pools_;
  // Files whose unwritten blocks (rule 14) reached neither the file nor stay
  // in the cache: refused until the next start recovers them.
  std::set<std::string> stale_;
  // Files LearnRound found with a block above their header: not read again.
  std::set<std::string> mixedRounds_;
  TffbmRAMPage* lru_ = nullptr;  // least recently used end
  TffbmRAMPage* mru_ = nullptr;
  std::vector<TffbmRAMPage*> recycle_;
  TffPadlock padlock_;
  Integer maxRAM_ = 10;
  Int64 maxRAMBytes_ = Int64(10) << 20;
  Int64 ramUsed_ = 0;
  Integer pageCount_ = 0;
  std::unique_ptr<TffBaseTempStorage> tempStore_;
  // ---- Snapshots (rule 26), under the padlock ----
  // Commits installed so far: a commit's number is the count once it is in.
  UInt64 commits_ = 0;
  // The commit number each live snapshot reads as of (one entry per
  // snapshot). Invariant: none above commits_.
  std::multiset<UInt64> snapshots_;
  // The transactions of the live snapshots, each with its number: a block
  // access finds its snapshot here, without reading its transaction.
  // Invariant: snapshots_ holds exactly these numbers.
  std::map<const TffSrTransaction*, UInt64> snapshotOf_;
  // The pages with kept images, and those images' bytes. Invariant: a page
  // is here exactly when its rpOldImages is not empty; keptBytes_ is their
  // sum, at most maxKeptBytes_.
  std::set<TffbmRAMPage*> keptPages_;
  Int64 keptBytes_ = 0;
  Int64 maxKeptBytes_ = Int64(10) << 20;
  bool keptBoundForTests_ = false;  // SetMaxRAM leaves maxKeptBytes_ alone
  // Table files that left the cache with commits a live snapshot did not
  // see (by name, the last such commit's number): a file brought back
  // takes it as its fiSnapshotFloor. Emptied as the snapshots end.
  std::map<std::string, UInt64, std::less<>> leftAt_;
};

// ---- Transactions -------------------------------------------------------------------

inline constexpr DWORD ffcTransCheck = 0x51544646;  // "FFTQ"
inline constexpr Integer tmNoJournal = 1, tmJournalOpen = 2;

class TffSrTransactionLevel : public TffObject {
 public:
  TffSrTransactionLevel(TffSrTransaction* trans);
  ~TffSrTransactionLevel() override;
  TffSrTransactionLevel* tlPrior = nullptr;
  Integer tlLevel = 0;
  TffSrTransaction* tlTransaction;
  TffbmModifiedBlock* tlModifiedBlocksHead = nullptr;
  TffbmModifiedBlock* tlModifiedBlocksTail = nullptr;
};

// Ages of transactions in the order they start: the lower, the older.
inline UInt64 ffNewTransactionAge() {
  static std::atomic<UInt64> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

class TffSrTransaction : public TffSelfListItem {
 public:
  TffSrTransaction(intptr_t database, bool implicit, bool readOnly);
  ~TffSrTransaction() override;
  // The identifier handed to clients and used for the journal's name.
  DWORD TransactionID() const { return id_; }
  Integer Depth() const { return trTransLevel ? trTransLevel->tlLevel : -1; }
  bool IsNested() const { return trTransLevel && trTransLevel->tlLevel > 0; }
  void PushLevel();
  void PopLevel();

  intptr_t trDatabase;
  bool trImplicit;
  TffFileInfoPtr trJournalFile;  // open while a journal exists for the transaction
  // Past 0 while its journal follows the folder's sealed journals in
  // trJournalFile, from this offset (rule 15).
  UInt64 trJournalAt = 0;
  bool trJournalMade = false;    // trJournalFile is new: its folder entry is not synced yet
  bool trFailSafe = false;       // its journal carries before images too
  TffJournalPool* trJournals = nullptr;  // the folder's journals, or none
  std::string trJournalFolder;   // where its journal goes; empty: beside the first file it writes
  // Drawn and stamped by the commit under the buffer manager's padlock, read
  // by RecalcOldest under the transaction list's portal alone: atomic so that
  // a read beside the commit's write is well defined.
  std::atomic<DWORD> trLSN{0};
  Integer trNewSpace = 0;  // KB added to files by new blocks
  bool trReadOnly;
  bool trCheckDiskSpace = false;
  DWORD trCheck = ffcTransCheck;
  Integer trJournalState = tmNoJournal;
  TffTransContainer* trLockContainer = nullptr;
  // Of two transactions in a deadlock the older wins (see TffLockManager).
  // The server hands a transaction that retries one that lost a deadlock
  // the loser's age, so that retried work only grows older until it wins.
  UInt64 trAge = ffNewTransactionAge();
  bool trLostDeadlock = false;  // chosen as a deadlock's victim
  TffSrTransactionLevel* trTransLevel = nullptr;
  TffbmRAMPage* trTransPageListHead = nullptr;
  TffbmRAMPage* trTransPageListTail = nullptr;
  // Its snapshot (TffBufferManager::BeginSnapshot): the buffer manager that
  // keeps it, null for none, and the commit number its reads see. The
  // destructor ends it. Under that buffer manager's padlock.
  TffBufferManager* trSnapshotOf = nullptr;
  UInt64 trSnapshotAt = 0;

 private:
  DWORD id_;
};

class TffSrTransactionMgr : public TffObject {
 public:
  TffSrTransactionMgr(TffBufferManager* bufMgr, bool readOnly, std::string_view path, TffLockManager* lockMgr);
  ~TffSrTransactionMgr() override;
  TffSrTransactionMgr(const TffSrTransactionMgr&) = delete;
  TffSrTransactionMgr& operator=(const TffSrTransactionMgr&) = delete;

  // Starts a transaction for `database`, or, when the manager holds one for
  // it already, a level nested in that one (the same transaction).
  Integer StartTransaction(intptr_t database, bool failSafe, TffSrTransaction*& trans, bool readOnly, bool implicit);
  // The transaction the manager holds for `database`; null for none.
  TffSrTransaction* TransactionOf(intptr_t database);
  // 9990 for an unknown identifier.
  Integer Commit(DWORD transID, bool& stillActive);
  // The same, except that the journal of the outermost level may not be
  // durable yet when the transaction ends and its locks go: the caller
  // answers the commit only after TffBufferManager::WaitDurable(ticket).
  // `committed`, when given, runs once the outermost level's blocks are
  // committed, before the transaction's locks go: what the next holder of
  // a lock takes up (a table's free BLOB space) is settled before it can.
  Integer Commit(DWORD transID, bool& stillActive, TffDurableTicket& ticket,
                 const std::function<void()>& committed = {});
  TffBufferManager& BufferManager() const { return *bufMgr_; }
  void Rollback(DWORD transID, bool& stillActive);
  TffSrTransaction* GetTransaction(DWORD transID);
  Integer Count();
  DWORD NextLSN() const { return nextLSN_; }
  DWORD OldestActiveLSN() const { return oldestLSN_; }
  void SetNextLSNForTests(DWORD lsn) { nextLSN_ = lsn; }
  // Checkpoints after fewer sealed journals (tests of the checkpoint inside
  // a commit).
  void SetMaxSealedJournalsForTests(size_t n) { journals_.maxJournals = n; }
  // See TffBufferManager::SettleForSwap.
  void SettleForSwap() { bufMgr_->SettleForSwap(journals_); }
  double RebaseTime() const { return rebaseTime_; }
  const std::string& Path() const { return path_; }
  // What the recovery of the folder's journals did when the manager was made.
  const TffRecoveryReport& Recovery() const { return recovery_; }
  // Journals of the folder wait to be recovered: the next start's recovery
  // (a failed flush or checkpoint left them), or, for a folder opened
  // read-only, any journal file there (such a folder recovers nothing). The
  // table files on disk may then lack commits.
  bool RecoveryPending();
  // The tables of the folder whose data file headers, when the folder was
  // taken up (ScanLSNs), named `table` among the others their last commit
  // wrote, while `table`'s own header held a state from before that commit
  // or of another copy of the folder (rule 23). The older
  // table of such a pair names only later ones, so this is how its own
  // open learns of them. `table` as its data file is named, without the
  // extension.
  std::vector<std::string> LaterTablesOf(std::string_view table) const;
  // Why the table `table` (as LaterTablesOf names it) may not be opened: it
  // disagreed with the folder's record when the folder was taken up
  // (ffsrfrec.h, R3); empty when it may. Thread-safe.
  std::string RecordRefusal(std::string_view table) const;
  // Takes the state `table` holds on disk as the folder's from now on
  // (ffsrfrec.h, R4), durably. Raises EffServerException naming the file
  // when it cannot be read or the record cannot be written.
  void AcceptTable(std::string_view table);
  // Whether the folder's record holds `state` for `table` (as LaterTablesOf
  // names it) as one a person accepted as restored: such a state stands
  // with the tables saved with it, as the folder's own. Thread-safe.
  bool RecordAccepted(std::string_view table, const TffRecordedState& state) const;

 private:
  void LoadConfig();
  void SaveConfig();
  // The folder's record as the open found it (ffsrfrec.h): the tables
  // refused for disagreeing with it, and what the pool writes from then on.
  // REQUIRES: recovery_ made, control_ loaded.
  void TakeUpRecord();
  // Puts the record of the tables as the folder is left into `next`, the
  // content the clean close writes, when it differs from the one written
  // last; `checkpointed`, the close's checkpoint put every commit into the
  // table files. Never raises: without it the next open judges by the last
  // checkpoint's.
  void RecordAtClose(bool checkpointed, TffControlFile& next) noexcept;
  // The header LSNs of the folder's data files, and the next LSN past them
  // (the largest, as unsigned numbers, plus one).
  std::vector<DWORD> ScanLSNs();
  DWORD ScanNextLSN();
  void Rebase();
  void RecalcOldest();
  void Finish(TffSrTransaction* t);
  Integer Commit(DWORD transID, bool& stillActive, TffDurableTicket& ticket, bool grouped,
                 const std::function<void()>& committed);
  TffFileSystem& FS() const { return bufMgr_->FileSystem(); }

  TffBufferManager* bufMgr_;
  TffLockManager* lockMgr_;
  TffThreadList dbList_;
  std::atomic<DWORD> oldestLSN_{0xFFFFFFFF};
  // The folder's FFSTRAN.CFG as this manager last wrote or read it; null
  // read-only.
  std::unique_ptr<TffControlFileKeeper> control_;
  TffJournalPool journals_;
  double rebaseTime_ = 0;
  std::atomic<DWORD> nextLSN_{1};
  std::string path_;
  TffReadWritePortal portal_;
  bool readOnly_;
  bool journalsLeftReadOnly_ = false;  // read-only, with journal files in the folder
  // table -> the tables named in LaterTablesOf; made by the constructor
  // (ScanLSNs), read only after it.
  std::map<std::string, std::vector<std::string>, std::less<>> laterTables_;
  // The headers the last ScanLSNs read, as ffScanTableStates answers them;
  // none when a file could not be opened (the record's own scan may take
  // that one from the cache). Used by the constructor only.
  std::optional<std::map<std::string, TffTableOnDisk, std::less<>>> headersRead_;
  UInt64 headersReadAt_ = 0;  // ffDataFileChanges() before those were read
  // The reserve (rule 27) FFSTRAN.CFG held at the open; none when it held
  // none that checks out.
  std::optional<TffReserve> reserveFound_;
  // table -> why its open is refused (RecordRefusal); guarded by the buffer
  // manager's padlock after the constructor, as is journals_.recordKept,
  // which holds an entry for each table here.
  std::map<std::string, std::string, std::less<>> recordRefusals_;
  TffThreadList transList_;
  TffRecoveryReport recovery_;
};

// One level of a transaction, started through a manager, that is rolled back
// when the handle goes without a commit. Movable, not copyable. REQUIRES: the
// manager outlives the handle.
class TffTransaction {
 public:
  TffTransaction(TffSrTransactionMgr& mgr, intptr_t database, bool failSafe, bool readOnly = false,
                 bool implicit = false);
  ~TffTransaction() { Rollback(); }
  TffTransaction(TffTransaction&& o) noexcept : mgr_(o.mgr_), trans_(o.trans_), id_(o.id_) { o.trans_ = nullptr; }
  TffTransaction& operator=(TffTransaction&&) = delete;
  TffTransaction(const TffTransaction&) = delete;
  TffTransaction& operator=(const TffTransaction&) = delete;

  TffSrTransaction* get() const { return trans_; }
  bool Active() const { return trans_ != nullptr; }
  // Commits the level. A failure raises and leaves the level active, for
  // Rollback (or the destructor).
  void Commit();
  // Rolls the level back; nothing when it has ended. Never raises.
  void Rollback() noexcept;

 private:
  TffSrTransactionMgr* mgr_;
  TffSrTransaction* trans_ = nullptr;  // null once committed or rolled back
  DWORD id_ = 0;
};

// An identifier no other object of the process holds (transactions, rebuild
// status, journal names).
DWORD ffNewObjectID();
// Identifiers start again from 1, as in a new process: a test that plays
// many runs of the program in one process (a simulation) meets the journal
// names a restart gives. REQUIRES: no object of the process holds one.
void ffRestartObjectIDsForTests();
// The highest number a journal of this process took in its folder's chain
// (ffsrjrnl.h), and noting a new one. Thread-safe.
DWORD ffLastJournalNumber();
void ffNoteJournalNumber(DWORD number);

// ---- Database folders --------------------------------------------------------------

// The full path of `name`; names over 255 characters are refused (code 1).
std::string ExpandUNCPath(std::string_view name);

class TffSrFolder : public TffSelfListItem {
 public:
  // Paths over 219 characters are refused, never cut. A folder opened for
  // writing is held against other processes while it lives: EffFolderInUse
  // when another process holds it. The folder served (TffFileSystem::
  // ServeFolder) while the object lives is `folderFd`'s when one is given
  // (a descriptor of the folder the caller checked; it stays the caller's),
  // else the one the path leads to now: a folder put in its place later is
  // refused for every file, and never opened or listed.
  TffSrFolder(std::string_view path, bool readOnly, TffBufferManager* bufMgr, int folderFd = -1);
  ~TffSrFolder() override;
  std::string GetPath() const { return path_; }
  // The folder served; invalid when the path led to no folder.
  const TFolderId& Id() const { return id_; }
  void IncRefCount() { ++refCount_; }
  void DecRefCount() { if (refCount_ > 0) --refCount_; }
  Integer RefCount() const { return refCount_; }
  void SetExistingTableVersion(Integer v) { existingTableVersion_ = v; }
  Integer ExistingTableVersion() const { return existingTableVersion_; }
  Integer PackSrcTableVersion = 0;
  Integer NewTableVersion() const { return newTableVersion_; }
  DWORD PathHash() const { return hash_; }
  TffLockManager* LockMgr() const { return lockMgr_.get(); }
  TffSrTransactionMgr* TransactionMgr() const { return tranMgr_.get(); }

 private:
  Integer existingTableVersion_ = 0;
  DWORD hash_;
  std::unique_ptr<TffLockManager> lockMgr_;
  Integer newTableVersion_;
  std::string path_;
  Integer refCount_ = 0;
  std::unique_ptr<TffSrTransactionMgr> tranMgr_;
  // Null for a read-only folder, which writes nothing and replays nothing.
  std::unique_ptr<TffFolderHold> hold_;
  TffFileSystem* fs_;  // never null; serves the folder while id_ is valid
  TFolderId id_;
};

class TffSrFolderList : public TffObject {
 public:
  TffSrFolderList();
  ~TffSrFolderList() override;
  // REQUIRES: BeginWrite held. `folderFd`: as TffSrFolder's, for a folder
  // not listed yet; a listed one is the one its path was taken up as.
  TffSrFolder* AddFolder(std::string_view path, bool readOnly, TffBufferManager* bufMgr, int folderFd = -1);
  void DeleteFolder(TffSrFolder* folder);
  void BeginWrite() { list_.BeginWrite(); }
  void EndWrite() { list_.EndWrite(); }
  void RemoveUnusedFolders();
  Integer IndexOfPath(std::string_view path);
  Integer Count() { return list_.GetCount(); }
  TffSrFolder* Item(Integer i) { return static_cast<TffSrFolder*>(list_.GetItem(i)); }

 private:
  TffThreadList list_;
};

// ---- Result codes --------------------------------------------------------------------

// The words of an engine error for a person (the log's reader, a client's
// user): its message, without the file layer's "INTERNAL: " mark.
std::string ffRefusalWords(const std::exception& e);
// The result code of `e`; its words (ffRefusalWords) go to `log` unless
// `noLog`, and are noted for a client in this process (ffNoteResultText).
Integer ConvertServerException(const std::exception& e, TffBaseLog* log, bool noLog);
Integer ConvertServerExceptionLogged(const std::exception& e, TffBaseLog* log);
// The result code of an engine error code.
Integer ffMapServerErrorCode(Integer code);

// ---- Rebuild status ------------------------------------------------------------------

// Little-endian, 29 bytes on the wire.
struct TffRebuildStatus {
  DWORD rsStartTime = 0;
  DWORD rsSnapshotTime = 0;
  Integer rsTotalRecs = 0;
  Integer rsRecsRead = 0;
  Integer rsRecsWritten = 0;
  Integer rsPercentDone = 0;
  Integer rsErrorCode = 0;
  bool rsFinished = false;
  static constexpr size_t kWireSize = 29;
  void WriteTo(Byte* out) const;
};

class TffSrRebuildStatus : public TffSelfListItem {
 public:
  TffSrRebuildStatus(intptr_t owner, Integer totalRecords);
  void UpdateProgress(Integer recsRead, Integer recsWritten, Integer status);
  void MarkFinished();
  TffRebuildStatus Snapshot();
  DWORD RebuildID() const { return id_; }
  intptr_t Owner() const { return owner_; }

 private:
  TffPadlock padlock_;
  TffRebuildStatus st_;
  intptr_t owner_;
  DWORD id_;
};

class TffSrRebuildStatusList : public TffObject {
 public:
  TffSrRebuildStatusList() = default;
  ~TffSrRebuildStatusList() override = default;
  TffSrRebuildStatus* AddRebuild(intptr_t owner, Integer totalRecords);
  void MarkFinished(DWORD rebuildID);
  // By identity, so that a job never touches a status its owner's logout
  // has removed; an unknown identity does nothing.
  void UpdateProgress(DWORD rebuildID, Integer recsRead, Integer recsWritten, Integer status);
  bool GetRebuildStatus(DWORD rebuildID, TffRebuildStatus& status);
  void DeleteAllForOwner(intptr_t owner);
  Integer Count();

 private:
  TffSrRebuildStatus* Find(DWORD id);
  TffList list_;
  TffPadlock padlock_;
};
