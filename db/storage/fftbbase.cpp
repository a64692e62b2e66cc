/*
 * Gives block-level access to a table file through its buffer manager, keeps the free-block chain
 * that lives in the header block, builds the names of a table's files, and takes record locks.
 * Each block call requires a transaction, and the reads answer null when the file has no buffer
 * manager. AllocateTableBlock takes the head of the free chain, or else appends a block at
 * UsedBlocks; FreeTableBlock pushes a block back onto that chain.
 */
#include "db/storage/fftbbase.h"

#include "platform/rtl/clock.h"
#include "platform/rtl/files.h"

namespace {
void RequireTrans(PffTransInfo ti) {
  if (ti == nullptr) throw Exception("No transaction specified.");
}
}  // namespace

PffBlock GetTableBlockNew(PffFileInfo fi, DWORD n, PffTransInfo ti, TffReleaseMethod& release) {
  RequireTrans(ti);
  return fi->fiBufMgr ? fi->fiBufMgr->AddBlock(fi, ti, n, release) : nullptr;
}

PffBlock GetTableBlockForUpdate(PffFileInfo fi, DWORD n, PffTransInfo ti, TffReleaseMethod& release) {
  RequireTrans(ti);
  return fi->fiBufMgr ? fi->fiBufMgr->GetRAMPageForUpdate(fi, n, ti, release) : nullptr;
}

PffBlock ReadTableBlock(PffFileInfo fi, DWORD n, PffTransInfo ti, bool markDirty, TffReleaseMethod& release) {
  RequireTrans(ti);
  if (fi->fiBufMgr == nullptr) return nullptr;
  // Block 0 is the header: it is read through AddFile rather than GetBlock.
  if (n == 0) return fi->fiBufMgr->AddFile(fi, ti, markDirty, release);
  return fi->fiBufMgr->GetBlock(fi, n, ti, markDirty, release);
}

PffBlock AllocateTableBlock(PffFileInfo fi, PffTransInfo ti, TffReleaseMethod& release) {
  RequireTrans(ti);
  TffReleaseMethod hdrRelease;
  // The header is read dirty because either branch changes it; the catch below makes sure it is
  // released on every path.
  PffBlock hdr = ReadTableBlock(fi, 0, ti, true, hdrRelease);
  PffBlock block = nullptr;
  try {
    const DWORD freeCount = ffGetDW(hdr, ffhdr::FreeBlocks);
    if (freeCount > 0) {
      const DWORD head = ffGetDW(hdr, ffhdr::FirstFreeBlock);
      // A chain read from the file is checked before it is followed.
      if (head == 0 || head >= fi->fiUsedBlocks) ffRaiseServer(33, {fi->fiName, Integer(head)});
      block = ReadTableBlock(fi, head, ti, true, release);
      // A free block that names itself as the next would be handed out twice.
      if (ffGetDW(block, ffhdr::Signature) != ffc_SigFreeBlock || ffGetDW(block, ffhdr::NextBlock) == head) {
        release(block);
        ffRaiseServer(32, {fi->fiName});
      }
      // Pops the block: its next becomes the chain's head, and the free count drops by one.
      ffPutDW(hdr, ffhdr::FirstFreeBlock, ffGetDW(block, ffhdr::NextBlock));
      ffPutDW(hdr, ffhdr::FreeBlocks, freeCount - 1);
      ffPutDW(block, ffhdr::ThisBlock, head);
    } else {
      const DWORD used = ffGetDW(hdr, ffhdr::UsedBlocks);
      // The file may not grow past fiMaxBlocks; a full file raises error 184 instead of appending.
      if (Integer(used) >= fi->fiMaxBlocks) ffRaiseServer(184);
      // Free disk space is checked for one more block only when the transaction asks for it and
      // the file is not temporary.
      if (ti->tirTrans && ti->tirTrans->trCheckDiskSpace && !fi->IsTemporary() &&
          !fi->FS().HasRoomKB(ExtractFileDir(fi->fiName), fi->fiBlockSizeK)) {
        throw EffDiskFull(ExtractFileDir(fi->fiName));
      }
      // The new block takes the old used count as its number: with used 10 it becomes block 10,
      // and the header then counts 11.
      block = fi->fiBufMgr->AddBlock(fi, ti, used, release);
      ffPutDW(hdr, ffhdr::UsedBlocks, used + 1);
      fi->fiUsedBlocks = used + 1;
      if (!fi->IsTemporary() && ti->tirTrans) ti->tirTrans->trNewSpace += fi->fiBlockSizeK;
      ffPutDW(block, ffhdr::ThisBlock, used);
    }
  } catch (...) {
    hdrRelease(hdr);
    throw;
  }
  hdrRelease(hdr);
  return block;
}

// Pushes the block onto the free chain. Its next is the old head, and the header's head becomes
// the block's own ThisBlock. The caller must already hold both blocks writable.
void FreeTableBlock(PffFileInfo, PffBlock header, PffBlock block) {
  ffPutDW(block, ffhdr::Signature, ffc_SigFreeBlock);
  ffPutDW(block, ffhdr::NextBlock, ffGetDW(header, ffhdr::FirstFreeBlock));
  ffPutDW(header, ffhdr::FirstFreeBlock, ffGetDW(block, ffhdr::ThisBlock));
  ffPutDW(header, ffhdr::FreeBlocks, ffGetDW(header, ffhdr::FreeBlocks) + 1);
}

std::vector<std::string> ffTableFileNames(std::string_view folder, std::string_view tableName,
                                          const std::vector<std::string>& extraExtensions) {
  std::string base(tableName);
  size_t dot = 0;
  // A name that ends in the data file's extension yields the same files as the bare name.
  if (ffHasExtension(base, dot) && ffAnsiCompareText(ffExtractExtension(base), "FF2") == 0) {
    base.resize(dot - 1);
  }
  std::string path = IncludeTrailingPathDelimiter(folder) + base;
  // The data file comes first, then the extra extensions in order; ffRenameTableFiles pairs the
  // two lists by this index.
  std::vector<std::string> names{path + ".FF2"};
  for (const auto& ext : extraExtensions) names.push_back(path + "." + ext);
  for (const auto& n : names) {
    // A name longer than ffcMaxShStr raises the same error an open would, carrying at most 255 of
    // its characters.
    if (n.size() > ffcMaxShStr) ffRaiseServer(fferrOpenFailed, {n.substr(0, 255), Integer(ENAMETOOLONG), OSErrorText(ENAMETOOLONG)});
  }
  return names;
}

void ffDeleteTableFiles(std::string_view folder, std::string_view tableName,
                        const std::vector<std::string>& extraExtensions, TffFileSystem* fs) {
  for (const auto& n : ffTableFileNames(folder, tableName, extraExtensions)) ffDeleteFile(n, fs);
}

void ffRenameTableFiles(std::string_view folder, std::string_view oldName, std::string_view newName,
                        const std::vector<std::string>& extraExtensions, TffFileSystem* fs) {
  const auto from = ffTableFileNames(folder, oldName, extraExtensions);
  const auto to = ffTableFileNames(folder, newName, extraExtensions);
  for (size_t i = 0; i < from.size(); ++i) ffRenameFile(from[i], to[i], fs);
}

TffLockRequestStatus ffAcquireRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi,
                                         void* cursor, TffLockType lockType) {
  RequireTrans(ti);
  // Only exclusive locks go through the lock manager, and the cursor that holds the file
  // exclusively is granted at once.
  if (lockType != ffsltExclusive || (fi->fiExclOwner != 0 && fi->fiExclOwner == intptr_t(cursor)))
    return fflrsGranted;
  const Int64 deadline = ffGetOperationDeadline();
  Int64 wait = 0;
  // A negative deadline means none, and the wait passed on is then 0; with less than 5 ms left,
  // error 190 is raised.
  if (deadline >= 0) {
    wait = deadline - MonotonicMs();
    if (wait < 5) ffRaiseServer(190);
  }
  return ti->tirLockMgr->AcquireRecordLock(refNr, fi, cursor, owner, ti->tirTrans, wait, false, lockType);
}

void ffRelaxRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi, void* cursor) {
  // Nothing to release: the acquire granted this cursor its lock without taking one.
  if (fi->fiExclOwner != 0 && fi->fiExclOwner == intptr_t(cursor)) return;
  ti->tirLockMgr->RelaxRecordLock(refNr, fi, owner);
}

void ffReleaseRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi, void* cursor) {
  if (fi->fiExclOwner != 0 && fi->fiExclOwner == intptr_t(cursor)) return;
  ti->tirLockMgr->ReleaseRecordLock(refNr, fi, owner, ti->tirTrans);
}
