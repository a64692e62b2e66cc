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

// A walk through the records in physical order that keeps the header and the
// current data block held between steps, so that a step inside a block costs
// no trip through the buffer manager. Each step gives exactly what
// ffGetNextRecord / ffGetPriorRecord give for the current position, the
// caller's own changes and other transactions' commits included: whenever the
// buffer manager may have replaced a held image (fiImageGen moved) or the
// context's transaction changed, the blocks are fetched again. The blocks are
// given back at a block change, at the end of the walk, by Close and by the
// destructor, whatever way a step leaves.
//
// Like the routines, a step runs under the caller's table portal; between
// steps the holder only keeps two pages from being taken for other blocks.
class TffRecordScan {
 public:
  TffRecordScan(PffFileInfo fi, PffTransInfo ti, const TffInt64& position = TffInt64{});
  ~TffRecordScan() { Close(); }
  TffRecordScan(const TffRecordScan&) = delete;
  TffRecordScan& operator=(const TffRecordScan&) = delete;

  // The next (prior) live record after (before) Position(), which it becomes;
  // 0 when there is none, and position 0 starts over from the first (last).
  TffInt64 Next(Byte* record);
  TffInt64 Prior(Byte* record);
  TffInt64 Position() const { return TffInt64::From(pos_); }
  void SetPosition(const TffInt64& position);
  // Gives the held blocks back; the next step fetches them again.
  void Close();

 private:
  TffInt64 Step(Byte* record, bool forward);
  TffInt64 Walk(Byte* record, bool forward);
  bool Acquire(bool forward);

  PffFileInfo fi_;
  PffTransInfo ti_;
  UInt64 pos_ = 0;
  // While held_: the header and the data block of the position, the images
  // being current as long as gen_ and trans_ still match.
  PffBlock hdr_ = nullptr;
  PffBlock blk_ = nullptr;
  TffReleaseMethod hdrRel_, blkRel_;
  bool held_ = false;
  UInt64 gen_ = 0;
  TffSrTransaction* trans_ = nullptr;
  DWORD slot_ = 0, perBlock_ = 0, recLen_ = 0, end_ = 0;
  DWORD blockNum_ = 0, off_ = 0;
};

void ffGetRecordInfo(PffFileInfo fi, PffTransInfo ti, TffRecordInfo& info);
// The header's last value + 1, stored.
DWORD ffNextAutoIncValue(PffFileInfo fi, PffTransInfo ti);
DWORD ffGetAutoIncValue(PffFileInfo fi, PffTransInfo ti);
void ffSetAutoIncValue(PffFileInfo fi, PffTransInfo ti, DWORD value);

// The data block holding a record and the slot's offset in it.
void ffGetBlockOfRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, bool forUpdate, TffHeldBlock& out,
                        DWORD& offset);
void ffGetDataBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, bool forUpdate, TffHeldBlock& out);
