// The one seam between the table storage and the operating system's files.
//
// A TffFileSystem is an object the engine owns and hands down: the buffer
// manager keeps a pointer to it, every file record opened through that buffer
// manager uses it, and so do the transaction manager's journals and
// configuration file. Tests give one engine a faulty or crashing file system
// without touching any other engine in the process.
//
// Every failure raises EffServerException with a FF_SERVER_STRINGS code and
// the system's error number and text; a change refused by a read-only file
// system raises EffReadOnlyFileSystem. Short reads and writes are not errors
// here: the count is returned and the caller decides.
//
// Files stay inside their folder. A file is opened, created, renamed or
// deleted only as a regular file under its own name in its folder: a
// symbolic link under that name is never followed (a folder others may write
// to could otherwise hand the engine any file its user can reach), and a
// pipe, device or folder is refused. Links in the folder's own path are
// followed as ever. While the engine serves a folder (ServeFolder), every such
// operation also checks that the folder's path still leads to the folder it
// served from the start, not to one put in its place. In a folder other
// users may write, a file with more than one hard link is refused as well:
// a link made there may lead to any file of the engine's user on the same
// file system.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/base/ffllexcp.h"
#include "platform/rtl/files.h"

class TffBufferManager;
class TffbmRAMPage;
class TffBaseTempStorage;
class TffThreadHash64;
struct TffbmPageIndexNode;
struct TffFileInfo;
using PffFileInfo = TffFileInfo*;

// FF_SERVER_STRINGS.
TffStringResource& ffStrResServer();
[[noreturn]] void ffRaiseServer(Integer code, const TffArgs& args = {});

// What the file layer raises for a system call that failed: the code's text
// names the file, the error number and the system's words, and OSError()
// keeps the number for a caller that says why in words of its own.
class EffFileError : public EffServerException {
 public:
  EffFileError(Integer code, const TffArgs& args, int osError)
      : EffServerException(ffStrResServer(), code, args), osError_(osError) {}
  // With a message of its own, for a failure a person can put right.
  EffFileError(std::string message, Integer code, int osError)
      : EffServerException(std::move(message), code), osError_(osError) {}
  int OSError() const { return osError_; }

 private:
  int osError_;
};

// Why a file with more than one hard link in a folder other users may write
// is refused (the file layer's EMLINK), as words that follow the file:
// "has more than one hard link ..."; and what a person can do about it.
const char* ffLinkedFileWords();
const char* ffLinkAdvice();

// Who may change a file: its owner's user id and its permission bits;
// with how many names it has and which file it is (device and inode; 0
// when the file system does not say), so that two names of one file are
// told apart from two files.
struct TffFileOwnership {
  DWORD owner = 0;
  DWORD mode = 0;
  DWORD links = 1;
  UInt64 device = 0;
  UInt64 inode = 0;
  DWORD group = 0;  // the owning group's id
};

// An open file of the file layer; ffcInvalidFileHandle while closed.
using TffFileHandle = intptr_t;
inline constexpr TffFileHandle ffcInvalidFileHandle = -1;

// Share modes of Open.
inline constexpr Byte ffcShareExclusive = 0;
inline constexpr Byte ffcShareAll = 1;
inline constexpr Byte ffcShareReadOnly = 2;

// Codes of FF_SERVER_STRINGS raised by the file layer.
inline constexpr Integer fferrOpenFailed = 1;
inline constexpr Integer fferrCloseFailed = 3;
inline constexpr Integer fferrReadFailed = 4;
inline constexpr Integer fferrReadExact = 5;
inline constexpr Integer fferrWriteFailed = 6;
inline constexpr Integer fferrWriteExact = 7;
inline constexpr Integer fferrSeekFailed = 8;
inline constexpr Integer fferrFlushFailed = 9;
inline constexpr Integer fferrSetEOFFailed = 10;

// A file the engine may not change, for a reason of its set-up rather than
// a fault of its own. Its message is for the person who reads the server's
// log: the file and the reason, in plain words. The engine logs it as it
// stands and notes it for a client in its process (ffNoteResultText), whose
// error then shows those words.
class EffWriteRefused : public EffServerException {
 protected:
  EffWriteRefused(std::string message, Integer code) : EffServerException(std::move(message), code) {}
};

// A file the engine may not change because the file system holding it is
// mounted read-only (for a service, a folder left out of the places it may
// write): the engine still reads there. Its result code says the database
// is read-only (10501).
class EffReadOnlyFileSystem : public EffWriteRefused {
 public:
  explicit EffReadOnlyFileSystem(const std::string& file);
};

// A change the file system holding `folder` has no free room for. Its
// result code says the disk space is insufficient (9475).
class EffDiskFull : public EffWriteRefused {
 public:
  explicit EffDiskFull(const std::string& folder);
};

// A read-write open of a table whose file was opened for reading only, as
// the engine may not write it (`osError`: EROFS, a read-only file system;
// EACCES, no permission for the engine's user). Its result code says the
// table is read-only (10763).
class EffTableFileReadOnly : public EffWriteRefused {
 public:
  EffTableFileReadOnly(const std::string& file, int osError);
};

// Bytes [start, end) of a file that hold data, between holes (bytes never
// written, which read as zeros and take no room on the disk). Empty
// (start == end) where no data lies.
struct TffDataRun {
  UInt64 start = 0;
  UInt64 end = 0;
};

// The file operations of one engine. The file argument of every method that
// takes one is an open file record of this file system; only its handle and
// name are used. Implementations keep no per-file state outside the handle
// and may be called from any thread (one thread per handle at a time, except
// that Flush may run beside another operation on the handle: a journal's
// flush for a group of commits runs beside the next journal's write).
class TffFileSystem {
 public:
  virtual ~TffFileSystem() = default;

  // REQUIRES: name is not null. shareMode: ffcShare*. Creating truncates.
  // A file created gets kNewFileMode less the umask (a table's group keeps
  // what the umask gives it, as a team's folder needs), but a journal
  // (`*.FF$`) or FFSTRAN.CFG and the files that become it get
  // kOwnerWritesFileMode: the recovery trusts them only while no group or
  // other user may write them, and a kill right after the creation must
  // leave none that the next open refuses. Code 1 on failure, naming the
  // file.
  virtual TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) = 0;
  // Opens an existing regular file for reading only, sharing it with
  // everyone, whatever hard links it has: for a file whose bytes are judged
  // by its owner and mode before they are used (a journal), never one that
  // is written or served. Code 1 on failure, naming the file.
  virtual TffFileHandle OpenToRead(const char* name) = 0;
  // Code 3. The handle is gone afterwards whatever the outcome.
  virtual void Close(PffFileInfo fi) = 0;
  // Makes everything written so far durable (code 9).
  virtual void Flush(PffFileInfo fi) = 0;
  virtual TffInt64 GetPos(PffFileInfo fi) = 0;
  virtual void SetPos(PffFileInfo fi, const TffInt64& pos) = 0;  // code 8
  // Moves to the end; returns the size (code 8).
  virtual TffInt64 SetPosToEnd(PffFileInfo fi) = 0;
  // Returns the bytes read (short at the end of the file); code 4.
  virtual DWORD Read(PffFileInfo fi, DWORD count, void* buffer) = 0;
  // Returns the bytes written; code 6.
  virtual DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) = 0;
  virtual void SetEOF(PffFileInfo fi, const TffInt64& pos) = 0;  // code 10
  virtual void Sleep(DWORD ms) = 0;
  // FF_GENERAL_STRINGS 273 when the file cannot be deleted.
  virtual void Delete(std::string_view name) = 0;
  // FF_GENERAL_STRINGS 274 when the file cannot be renamed.
  virtual void Rename(std::string_view oldName, std::string_view newName) = 0;
  // Renames `oldName` over `newName`, which may exist: one step, so that
  // the name holds the old file or the new one whatever stops it. Same
  // errors as Rename.
  virtual void RenameOver(std::string_view oldName, std::string_view newName) = 0;
  virtual bool Exists(std::string_view name) = 0;
  // Raises code 6, naming the file, when its name no longer leads to the
  // file open under it (renamed, replaced or removed since it was opened):
  // what is written through the handle then is not what the name holds.
  // One look-up of the name, no other system call.
  virtual void CheckSameFile(PffFileInfo fi) = 0;
  // Makes the folder's entries (files created, renamed or deleted in it)
  // durable; code 9 on failure.
  virtual void SyncFolder(std::string_view folder) = 0;
  // Whether the files of `folder` may still grow by `kb` KB in all.
  virtual bool HasRoomKB(std::string_view folder, Int64 kb) = 0;
  // Gives the file room on the disk for its first `bytes` bytes, its size
  // unchanged: a later write within them needs no new room. Code 6 when the
  // disk has none or the file system cannot reserve room.
  virtual void Allocate(PffFileInfo fi, UInt64 bytes) = 0;
  // The first run of data of the open file at or after byte `from`, so
  // that a reader passes over a hole (a sparse tail of any length) without
  // reading it; empty when only holes lie there, or `from` is past the end.
  // A file system that cannot tell holes says that every byte from `from`
  // to the end is data. Nothing else changes, the handle's position
  // neither. Code 8.
  virtual TffDataRun DataRun(PffFileInfo fi, UInt64 from) = 0;
  // From now on the files directly in `folder` are reached through
  // `folderFd` (a descriptor of the folder; a copy is kept), never by
  // opening the folder's path again, and only while that path leads there:
  // an open, delete, rename or listing finding another folder or a link
  // there fails with its usual code (ServeFolderAt, platform/rtl/files.h).
  // Counted per folder: one StopServingFolder for each ServeFolder. Code 1
  // naming the folder when it is served already as another folder.
  virtual void ServeFolder(std::string_view folder, int folderFd) = 0;
  virtual void StopServingFolder(std::string_view folder) noexcept = 0;
  // Who may change the file of `fi`: the open file's, or when `fi` is not
  // open, that of the file named `fi->fiName` (a link itself, not followed).
  // Code 1 naming the file when it cannot be told.
  virtual TffFileOwnership Ownership(PffFileInfo fi) = 0;
  // Takes the write bits of group and others away from the open file, so
  // that only its owner may change it (code 6).
  virtual void KeepWritesToOwner(PffFileInfo fi) = 0;
  // Gives the open file to `owner` and `group` through its handle, never
  // by its name, which another user who may write the folder could have
  // made a link to any file by then (code 6).
  virtual void GiveTo(PffFileInfo fi, DWORD owner, DWORD group) = 0;
  // Why the file `name` could not be removed or renamed now, in words a
  // person can act on; empty when it can. Not removable: the folder takes
  // no removal from the engine's user (its permissions, its sticky bit,
  // made immutable or append-only), or the file is made immutable or
  // append-only (chattr +i, +a), or it is no regular file of the folder.
  // Changes nothing: an open asks before its first write, so that its
  // refusal leaves every file as it was.
  virtual std::string WhyNotRemovable(std::string_view name) = 0;

  // What the open of `folder` found of the file system holding it
  // (ffsrmode.h): with `owner`, it keeps no modes of its own, and every
  // file the engine makes there shows that owner; without, it keeps them.
  // Kept for this file system object's life, so that every later judgement
  // of a file there (a restored table's acceptance, a read-only open) is
  // the same as the open's. Thread-safe.
  void NoteFolderModes(std::string_view folder, std::optional<DWORD> owner);
  // The owner noted for `folder` (by its full path, without a trailing
  // delimiter); none when its file system keeps modes, or nothing was noted.
  std::optional<DWORD> ModelessFolderOwner(std::string_view folder) const;

 private:
  mutable std::mutex modesMutex_;
  std::map<std::string, DWORD, std::less<>> modelessFolders_;  // folder -> the owner its files show
};

// Whether a folder has room, from readings of its free room that stand for
// a short while: a commit asks before it writes anything, so that a full
// disk refuses it whole, and asking the kernel (a look-up of each part of
// the path, then statfs) was a good part of a small commit's cost. A
// reading stands while it is younger than kFresh and, less every byte
// written through the file system since (to any file, anywhere: more than
// the folder's files took), leaves more than kMarginKB beside what is
// asked; otherwise the folder is read again and that answers. So a "no" is
// always a fresh answer, and a "yes" from an older reading is wrong only
// where others filled more than kMarginKB of the disk within kFresh, a race
// that asking every time narrows (the write may still find the disk full,
// as after a fresh reading: the commit then fails as a failed write does)
// but never closes. Thread-safe.
class TffRoomReadings {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFresh = std::chrono::milliseconds(100);
  static constexpr Int64 kMarginKB = 64 * 1024;
  // Whether `kb` KB fit in `folder` at `now`, where `written` bytes in all
  // have been written since some fixed moment; `read` gives a folder's free
  // KB (or raises, which passes through and keeps nothing).
  bool HasRoom(std::string_view folder, Int64 kb, UInt64 written, Clock::time_point now,
               Int64 (*read)(std::string_view folder));

 private:
  struct Reading {
    Int64 kb = 0;
    UInt64 written = 0;  // `written` when it was read
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::map<std::string, Reading, std::less<>> readings_;  // by folder
};

// The platform's file system: positioned descriptors with advisory share
// locks; Flush is fdatasync. It keeps no state but readings of free room
// and the bytes written since: the served folders are the process's
// (platform/rtl/files.h), as is the count below.
class TffPosixFileSystem : public TffFileSystem {
 public:
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override;
  TffFileHandle OpenToRead(const char* name) override;
  void Close(PffFileInfo fi) override;
  void Flush(PffFileInfo fi) override;
  TffInt64 GetPos(PffFileInfo fi) override;
  void SetPos(PffFileInfo fi, const TffInt64& pos) override;
  TffInt64 SetPosToEnd(PffFileInfo fi) override;
  DWORD Read(PffFileInfo fi, DWORD count, void* buffer) override;
  DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) override;
  void SetEOF(PffFileInfo fi, const TffInt64& pos) override;
  void Sleep(DWORD ms) override;
  void Delete(std::string_view name) override;
  void Rename(std::string_view oldName, std::string_view newName) override;
  void RenameOver(std::string_view oldName, std::string_view newName) override;
  bool Exists(std::string_view name) override;
  void CheckSameFile(PffFileInfo fi) override;
  void SyncFolder(std::string_view folder) override;
  bool HasRoomKB(std::string_view folder, Int64 kb) override;
  void Allocate(PffFileInfo fi, UInt64 bytes) override;
  TffDataRun DataRun(PffFileInfo fi, UInt64 from) override;
  void ServeFolder(std::string_view folder, int folderFd) override;
  void StopServingFolder(std::string_view folder) noexcept override;
  TffFileOwnership Ownership(PffFileInfo fi) override;
  void KeepWritesToOwner(PffFileInfo fi) override;
  void GiveTo(PffFileInfo fi, DWORD owner, DWORD group) override;
  std::string WhyNotRemovable(std::string_view name) override;

 private:
  class InFolder;
  // Rename, or with `over` RenameOver.
  void RenameFile(std::string_view oldName, std::string_view newName, bool over);

  TffRoomReadings room_;
  std::atomic<UInt64> written_{0};  // bytes written or allocated through it
};

// How many times this process has changed a data file ("*.FF2", any case)
// through TffPosixFileSystem: written, cut or created through a handle,
// deleted, or renamed from or to such a name. Counted once the change
// returns (or fails), so a count taken before a read of the files and found
// the same after says that no change of this process was made in between
// that the read could have missed. Thread-safe.
UInt64 ffDataFileChanges() noexcept;

// Forwards every operation to another file system: the base of the faulty
// and recording file systems of tests and tools. The target outlives it.
class TffFileSystemWrapper : public TffFileSystem {
 public:
  explicit TffFileSystemWrapper(TffFileSystem& target) : target_(target) {}
  TffFileHandle Open(const char* name, bool readWrite, Byte shareMode, bool writeThrough, bool create) override {
    return target_.Open(name, readWrite, shareMode, writeThrough, create);
  }
  TffFileHandle OpenToRead(const char* name) override { return target_.OpenToRead(name); }
  void Close(PffFileInfo fi) override { target_.Close(fi); }
  void Flush(PffFileInfo fi) override { target_.Flush(fi); }
  TffInt64 GetPos(PffFileInfo fi) override { return target_.GetPos(fi); }
  void SetPos(PffFileInfo fi, const TffInt64& pos) override { target_.SetPos(fi, pos); }
  TffInt64 SetPosToEnd(PffFileInfo fi) override { return target_.SetPosToEnd(fi); }
  DWORD Read(PffFileInfo fi, DWORD count, void* buffer) override { return target_.Read(fi, count, buffer); }
  DWORD Write(PffFileInfo fi, DWORD count, const void* buffer) override { return target_.Write(fi, count, buffer); }
  void SetEOF(PffFileInfo fi, const TffInt64& pos) override { target_.SetEOF(fi, pos); }
  void Sleep(DWORD ms) override { target_.Sleep(ms); }
  void Delete(std::string_view name) override { target_.Delete(name); }
  void Rename(std::string_view o, std::string_view n) override { target_.Rename(o, n); }
  void RenameOver(std::string_view o, std::string_view n) override { target_.RenameOver(o, n); }
  bool Exists(std::string_view name) override { return target_.Exists(name); }
  void CheckSameFile(PffFileInfo fi) override { target_.CheckSameFile(fi); }
  void SyncFolder(std::string_view folder) override { target_.SyncFolder(folder); }
  bool HasRoomKB(std::string_view folder, Int64 kb) override { return target_.HasRoomKB(folder, kb); }
  void Allocate(PffFileInfo fi, UInt64 bytes) override { target_.Allocate(fi, bytes); }
  TffDataRun DataRun(PffFileInfo fi, UInt64 from) override { return target_.DataRun(fi, from); }
  void ServeFolder(std::string_view folder, int folderFd) override { target_.ServeFolder(folder, folderFd); }
  void StopServingFolder(std::string_view folder) noexcept override { target_.StopServingFolder(folder); }
  TffFileOwnership Ownership(PffFileInfo fi) override { return target_.Ownership(fi); }
  void KeepWritesToOwner(PffFileInfo fi) override { target_.KeepWritesToOwner(fi); }
  void GiveTo(PffFileInfo fi, DWORD owner, DWORD group) override { target_.GiveTo(fi, owner, group); }
  std::string WhyNotRemovable(std::string_view name) override { return target_.WhyNotRemovable(name); }

 protected:
  TffFileSystem& target_;
};

// The platform's file system shared by engines that were given none.
TffFileSystem& ffDefaultFileSystem();

// ---- Open-file record -------------------------------------------------------------

inline constexpr DWORD ffcFileInfoVerify = 0xFF15FABB;

// Attribute bits of a file record.
inline constexpr Byte fffaTemporary = 2;  // in memory only: no disk input or output
inline constexpr Byte fffaBLOBChainSafe = 4;  // used without locking

// The tables of a folder that commits wrote together with one table, each
// with the LSN of the newest such commit, as its data file header keeps
// them (rule 23 of the commit protocol, ffsrcommit.h; ffHeaderJointCommits).
using TffJointCommits = std::map<std::string, DWORD, std::less<>>;

// One open table, journal or configuration file. Made by ffAllocFileInfo (or
// owned by a TffFileInfoPtr), freed by ffFreeFileInfo; the verify word guards
// against a freed record. fiFS is never null and outlives the record.
struct TffFileInfo {
  DWORD fiVerify = ffcFileInfoVerify;
  TffFileHandle fiHandle = ffcInvalidFileHandle;
  Integer fiBlockSize = 0;
  Integer fiBlockSizeK = 0;
  DWORD fiLog2BlockSize = 0;
  // Raised by the writer that adds a block while other clients' reads check
  // block numbers against it without the writer's lock: atomic for them.
  std::atomic<DWORD> fiUsedBlocks{0};
  Integer fiRecordLength = 0;
  Integer fiRecLenPlusTrailer = 0;
  TffBufferManager* fiBufMgr = nullptr;
  TffFileSystem* fiFS = &ffDefaultFileSystem();
  std::string fiName;
  Byte fiOpenMode = 0;  // 1 read-write
  // Why a file asked for reading and writing was opened for reading only
  // (ffOpenFile): EROFS or EACCES; else 0. Non-zero only while fiOpenMode is 0.
  int fiWriteRefusal = 0;
  Byte fiShareMode = 0;
  bool fiWriteThru = false;
  bool fiPad2 = false;  // scrambled with pad 2, else pad 1
  bool fiEncrypted = false;
  TffObject* fiBLOBrscMgr = nullptr;  // owned
  Integer fiMaxBlocks = 0x7FFFFFFF;
  Integer fiMaxSegSize = 0;
  // Buffer manager bookkeeping.
  TffbmRAMPage* fiPageListHead = nullptr;
  TffbmRAMPage* fiPageListTail = nullptr;
  TffbmRAMPage* fiPageZero = nullptr;
  TffbmPageIndexNode* fiPages[256] = {};
  Integer fiNodeCount = 0;
  TffThreadHash64* fiRecordLocks = nullptr;  // owned
  Integer fiFFVersion = 0;
  intptr_t fiExclOwner = 0;
  Byte fiAttributes = 0;
  TffBaseTempStorage* fiTempStore = nullptr;
  // Set when a commit failed part way through writing this file and could not
  // put the old blocks back: the file on disk is neither old nor new until its
  // folder's journal is recovered, so every block access refuses it.
  bool fiNeedsRecovery = false;
  // Every file of the table this file belongs to (its own entry among them),
  // owned by the table, which sets it while its files are open; null for a
  // file outside a table. A commit that writes one of them gives them all
  // its state (rule 23 of the commit protocol, ffsrcommit.h).
  const std::vector<TffFileInfo*>* fiTableFiles = nullptr;
  // A table's data file written in place of an older file of the table (a
  // pack, a restructure, a rebuild of the table under its name): the joint
  // commits that file's header held, which every header a commit writes
  // for this file keeps beside its own (rule 23), so that a table put back
  // from before one of those commits is still told apart. Set before the
  // file's first commit, read-only from then on.
  TffJointCommits fiCarriedJointCommits;
  // Every block of the file on disk has an LSN no higher than the header
  // the cache holds, found so by reading them all at the open although the
  // header does not say so (TffBufferManager::LearnRound): blocks read from
  // now on are checked against the header as in a file whose header says
  // so (rule 24 of the commit protocol, ffsrcommit.h). Cleared when a
  // commit writes a header whose LSN went back (an LSN rebase). Under the
  // buffer manager's padlock.
  bool fiOneRound = false;
  // Journals: the bytes from the start of the file a write needs no new room
  // on the disk for (its length, or what TffFileSystem::Allocate gave it).
  // Kept here so that choosing a journal file costs no system call.
  UInt64 fiRoom = 0;
  // Moves on (under the buffer manager's padlock) whenever an image handed out
  // for one of the file's blocks may stop being the one a reader should see:
  // a transaction copy made, committed, merged or dropped, a page spilled,
  // restored or detached. A holder that finds it unchanged may keep using the
  // image it holds without asking the buffer manager again.
  std::atomic<UInt64> fiImageGen{0};
  // Snapshots (rule 26 of the commit protocol, ffsrcommit.h) that read as
  // of a commit before this one are refused the file: a commit replaced
  // blocks of it whose images could not be kept for them, or the file came
  // back into the cache after it had left it with commits they did not
  // see. And the last commit that wrote a block of the file. Both commit
  // numbers of the buffer manager, under its padlock.
  UInt64 fiSnapshotFloor = 0;
  UInt64 fiLastCommit = 0;
  // The part of fiSnapshotFloor that the file's coming back into the cache
  // set (at most fiSnapshotFloor): a snapshot below it is refused because
  // the file was replaced or closed after saves it did not see, above it
  // because the kept images' bound was passed. Under the same padlock.
  UInt64 fiSnapshotReplacedAt = 0;

  bool IsTemporary() const { return (fiAttributes & fffaTemporary) != 0; }
  TffFileSystem& FS() const { return *fiFS; }
};
