// Records in the data blocks of a table's data file. A record is named by
// its reference, block number x block size + the byte offset of its slot;
// 0 means no record. Deleted slots form a chain through the header so that
// space is reused last-deleted first, and data blocks are never given back.
//
// Counts, chains and references read from the file are checked: a corrupt
// file gives code 33, 35, 36 or 37, never a crash or an endless walk.
#pragma once

#include "db/storage/fftbstrm.h"

inline constexpr DWORD ffc_SigDataBlock = 0x48444646;  // "FFDH"
inline constexpr Integer ffcDataBlockHeader = 32;
inline constexpr Integer fferrRecDeleted = 35;
inline constexpr Integer fferrBadRefNr = 36;
inline constexpr Integer fferrBadDataBlock = 37;

// Offsets of a data block.
namespace ffdata {
inline constexpr int RecsInBlock = 16, RecLen = 20, NextDataBlock = 24, PrevDataBlock = 28;
}  // namespace ffdata

struct TffRecordInfo {
  Integer riRecLength = 0;
  Integer riRecCount = 0;
  Integer riDelRecCount = 0;
  Integer riRecsPerBlock = 0;
};

TffInt64 ffAddRecord(PffFileInfo fi, PffTransInfo ti, const Byte* record);
void ffDeleteRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr);
void ffReadRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record);
void ffUpdateRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, const Byte* record);
// The next live record in physical order after `refNr` (0: before the
// first); 0 when there is none. The record is copied when a buffer is given.
TffInt64 ffGetNextRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record);
// The prior live record (0: from behind the last); 0 when there is none.
TffInt64 ffGetPriorRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record);
void ffGetRecordInfo(PffFileInfo fi, PffTransInfo ti, TffRecordInfo& info);
// The header's last value + 1, stored.
DWORD ffNextAutoIncValue(PffFileInfo fi, PffTransInfo ti);
DWORD ffGetAutoIncValue(PffFileInfo fi, PffTransInfo ti);
void ffSetAutoIncValue(PffFileInfo fi, PffTransInfo ti, DWORD value);

// The data block holding a record and the slot's offset in it.
void ffGetBlockOfRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, bool forUpdate, TffHeldBlock& out,
                        DWORD& offset);
void ffGetDataBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, bool forUpdate, TffHeldBlock& out);
