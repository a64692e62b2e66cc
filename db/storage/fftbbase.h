// Table-level routines over the buffer manager: getting blocks for a
// transaction, allocating and freeing blocks through the header's free chain,
// deleting and renaming a table's files, and record-lock requests bounded by
// the calling thread's operation deadline.
#pragma once

#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrlock.h"

// A block new to the file, no disk read. Null without a buffer manager.
PffBlock GetTableBlockNew(PffFileInfo fi, DWORD blockNumber, PffTransInfo ti, TffReleaseMethod& release);
// A cached block again for update; null when not cached.
PffBlock GetTableBlockForUpdate(PffFileInfo fi, DWORD blockNumber, PffTransInfo ti, TffReleaseMethod& release);
// A block for read, or for update when `markDirty`.
PffBlock ReadTableBlock(PffFileInfo fi, DWORD blockNumber, PffTransInfo ti, bool markDirty,
                        TffReleaseMethod& release);

// A block held for update with its own number written in; the caller sets
// the rest and releases it. Raises 184 at the file's limit, 199 when the
// transaction checks disk space and the folder is out of it.
PffBlock AllocateTableBlock(PffFileInfo fi, PffTransInfo ti, TffReleaseMethod& release);
// Pushes `block` (held for update) on the free chain of `header` (held for update).
void FreeTableBlock(PffFileInfo fi, PffBlock header, PffBlock block);

// The file names of a table: base + ".FF2", then base + "." + each further
// file's extension.
std::vector<std::string> ffTableFileNames(std::string_view folder, std::string_view tableName,
                                          const std::vector<std::string>& extraExtensions);
void ffDeleteTableFiles(std::string_view folder, std::string_view tableName,
                        const std::vector<std::string>& extraExtensions,
                        TffFileSystem* fs = nullptr);  // the platform's when null
void ffRenameTableFiles(std::string_view folder, std::string_view oldName, std::string_view newName,
                        const std::vector<std::string>& extraExtensions,
                        TffFileSystem* fs = nullptr);  // the platform's when null

// Takes an Exclusive record lock unless the cursor holds the file
// exclusively; other lock types are granted at once. Raises 190 when less
// than 5 ms of the thread's deadline remain; a time-out or refusal is the
// answer, for the caller to name the holders in its words.
TffLockRequestStatus ffAcquireRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi,
                                         void* cursor, TffLockType lockType);
void ffRelaxRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi, void* cursor);
void ffReleaseRecordLock(PffTransInfo ti, const TffInt64& refNr, TffLockOwner owner, PffFileInfo fi, void* cursor);
