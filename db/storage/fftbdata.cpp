/*
 * Keeps fixed-size records in slots of data blocks and finds them by reference, where a reference
 * is the byte position block << log2BlockSize plus the slot offset. Each slot is one flag byte (0
 * for live, 0xFF for deleted) followed by the record. Deleted slots form a singly linked chain
 * through an 8-byte reference stored after the flag; the chain's head and length live in the
 * header block. Data blocks form a doubly linked chain whose ends are also recorded in the header.
 * TffRecordScan walks that chain in either direction and keeps the header and current block held
 * between calls while the transaction and image generation stay the same.
 */
#include "db/storage/fftbdata.h"

#include <cstring>

namespace {

// Marks the end of the block chain, and, with both words set, the end of the deleted-slot chain.
constexpr DWORD kNone = 0xFFFFFFFF;

// References are stored low word first, then high word.
TffInt64 GetRef(const Byte* p, int off) { return TffInt64{ffGetDW(p, off), ffGetDW(p, off + 4)}; }
void PutRef(Byte* p, int off, const TffInt64& r) {
  ffPutDW(p, off, r.iLow);
  ffPutDW(p, off + 4, r.iHigh);
}

struct Geometry {
  DWORD slot;
  DWORD perBlock;
  DWORD recLen;
  // Offset just past the last slot. Example: with 3 slots of 101 bytes, end is the block header
  // size + 303.
  DWORD end() const { return DWORD(ffcDataBlockHeader) + perBlock * slot; }
};

// The slot geometry of the file, checked against the block size so that no
// slot can lie outside its block.
Geometry GeometryOf(PffFileInfo fi, const Byte* header) {
  Geometry g{DWORD(fi->fiRecLenPlusTrailer), ffGetDW(header, ffhdr::RecsPerBlock), DWORD(fi->fiRecordLength)};
  // A slot needs room for the flag byte and the 8-byte chain link, so at least 10 bytes; the flag
  // byte makes it one longer than the record. Failing any check raises code 32.
  if (g.slot < 10 || g.slot != g.recLen + 1 || g.perBlock == 0 ||
      UInt64(g.perBlock) * g.slot + ffcDataBlockHeader > UInt64(fi->fiBlockSize)) {
    ffRaiseServer(32, {fi->fiName});
  }
  return g;
}

TffInt64 RefOf(PffFileInfo fi, DWORD block, DWORD offset) {
  // Example: with log2BlockSize 12, block 5 at offset 64 gives 5 * 4096 + 64 = 20544.
  return TffInt64::From((UInt64(block) << fi->fiLog2BlockSize) + offset);
}

void CheckDataBlock(PffFileInfo fi, const Byte* b, DWORD blockNumber, const Geometry* g) {
  // With no geometry, only the signature and block number are checked.
  if (ffGetDW(b, ffhdr::Signature) != ffc_SigDataBlock || ffGetDW(b, ffhdr::ThisBlock) != blockNumber ||
      (g != nullptr && (ffGetDW(b, ffdata::RecsInBlock) != g->perBlock || ffGetDW(b, ffdata::RecLen) != g->recLen))) {
    ffRaiseServer(fferrBadDataBlock, {fi->fiName, Integer(blockNumber)});
  }
}

void AddDataBlock(PffFileInfo fi, PffTransInfo ti, Byte* header, const Geometry& g) {
  // Only called when the deleted-slot chain is empty, so the new block's slots become the whole
  // chain.
  if (ffGetDW(header, ffhdr::DelRecCount) != 0) throw Exception("Assertion failure");
  TffHeldBlock nb;
  nb.Block() = AllocateTableBlock(fi, ti, nb.Rel());
  Byte* b = *nb;
  const DWORD num = ffGetDW(b, ffhdr::ThisBlock);
  const DWORD last = ffGetDW(header, ffhdr::LastDataBlock);
  ffPutDW(b, ffhdr::Signature, ffc_SigDataBlock);
  ffPutDW(b, ffhdr::NextBlock, kNone);
  ffPutDW(b, ffhdr::LSN, 0);
  ffPutDW(b, ffdata::RecsInBlock, g.perBlock);
  ffPutDW(b, ffdata::RecLen, g.recLen);
  ffPutDW(b, ffdata::NextDataBlock, kNone);
  ffPutDW(b, ffdata::PrevDataBlock, last);
  // Every slot starts deleted and links to the next one in ascending order; the last slot gets the
  // all-ones end link.
  for (DWORD i = 0; i < g.perBlock; ++i) {
    Byte* s = b + ffcDataBlockHeader + i * g.slot;
    s[0] = 0xFF;
    const TffInt64 link = i + 1 < g.perBlock ? RefOf(fi, num, ffcDataBlockHeader + (i + 1) * g.slot)
                                             : TffInt64{kNone, kNone};
    PutRef(s, 1, link);
  }
  PutRef(header, ffhdr::FirstDelRecord, RefOf(fi, num, ffcDataBlockHeader));
  ffPutDW(header, ffhdr::DelRecCount, g.perBlock);
  // An empty block chain gets this block as its first block; otherwise the old last block is
  // linked forward to it.
  if (last == kNone) {
    ffPutDW(header, ffhdr::FirstDataBlock, num);
  } else {
    TffHeldBlock prev;
    ffGetDataBlock(fi, ti, last, true, prev);
    ffPutDW(*prev, ffdata::NextDataBlock, num);
  }
  ffPutDW(header, ffhdr::LastDataBlock, num);
  if (ffGetDW(header, ffhdr::DelRecCount) == 0) throw Exception("Assertion failure");
}

}  // namespace

void ffGetDataBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, bool forUpdate, TffHeldBlock& out) {
  out.Release();
  // Block 0 is never a data block, and block numbers at or past the used count do not exist.
  if (blockNumber == 0 || blockNumber >= fi->fiUsedBlocks) {
    ffRaiseServer(fferrBadBlockNr, {fi->fiName, Integer(blockNumber)});
  }
  out.Block() = ReadTableBlock(fi, blockNumber, ti, forUpdate, out.Rel());
  try {
    CheckDataBlock(fi, *out, blockNumber, nullptr);
  } catch (...) {
    out.Release();
    throw;
  }
}

void ffGetBlockOfRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, bool forUpdate, TffHeldBlock& out,
                        DWORD& offset) {
  if (!ffIsValidRecordRef(refNr, fi->fiLog2BlockSize, fi->fiRecLenPlusTrailer)) {
    ffRaiseServer(fferrBadRefNr, {fi->fiName, refNr.iLow, refNr.iHigh});
  }
  const UInt64 v = refNr.Value();
  const UInt64 block = v >> fi->fiLog2BlockSize;
  if (block == 0 || block >= fi->fiUsedBlocks) ffRaiseServer(fferrBadBlockNr, {fi->fiName, Integer(block)});
  // Example: with log2BlockSize 12, reference 20544 gives block 5 and offset 64.
  offset = DWORD(v - (block << fi->fiLog2BlockSize));
  ffGetDataBlock(fi, ti, DWORD(block), forUpdate, out);
  const DWORD perBlock = ffGetDW(*out, ffdata::RecsInBlock);
  // A slot past the block's slot area is no record of it.
  if (ffGetDW(*out, ffdata::RecLen) != DWORD(fi->fiRecordLength) ||
      UInt64(offset) + DWORD(fi->fiRecLenPlusTrailer) > UInt64(ffcDataBlockHeader) + UInt64(perBlock) * DWORD(fi->fiRecLenPlusTrailer) ||
      UInt64(ffcDataBlockHeader) + UInt64(perBlock) * DWORD(fi->fiRecLenPlusTrailer) > UInt64(fi->fiBlockSize)) {
    // Checks the block's own record length and that the slot and the slot area both fit in the
    // block.
    out.Release();
    ffRaiseServer(fferrBadRefNr, {fi->fiName, refNr.iLow, refNr.iHigh});
  }
}

TffInt64 ffAddRecord(PffFileInfo fi, PffTransInfo ti, const Byte* record) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  const Geometry g = GeometryOf(fi, *hdr);
  // With no free slot, a whole new block of free slots is appended first.
  if (ffGetDW(*hdr, ffhdr::DelRecCount) == 0) AddDataBlock(fi, ti, *hdr, g);
  const TffInt64 ref = GetRef(*hdr, ffhdr::FirstDelRecord);
  TffHeldBlock blk;
  DWORD off = 0;
  ffGetBlockOfRecord(fi, ti, ref, true, blk, off);
  Byte* s = *blk + off;
  // The head of the deleted chain must be a deleted slot; anything else means the chain is
  // damaged.
  if (s[0] != 0xFF) ffRaiseServer(fferrBadDataBlock, {fi->fiName, Integer(ref.Value() >> fi->fiLog2BlockSize)});
  // Pops the slot off the chain by moving the header's head to the slot's link.
  PutRef(*hdr, ffhdr::FirstDelRecord, GetRef(s, 1));
  s[0] = 0;
  std::memcpy(s + 1, record, g.recLen);
  ffPutDW(*hdr, ffhdr::RecordCount, ffGetDW(*hdr, ffhdr::RecordCount) + 1);
  ffPutDW(*hdr, ffhdr::DelRecCount, ffGetDW(*hdr, ffhdr::DelRecCount) - 1);
  return ref;
}

void ffDeleteRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  TffHeldBlock blk;
  DWORD off = 0;
  ffGetBlockOfRecord(fi, ti, refNr, true, blk, off);
  Byte* s = *blk + off;
  // Deleting an already deleted slot raises an error instead of linking it into the chain twice.
  if (s[0] == 0xFF) ffRaiseServer(fferrRecDeleted, {fi->fiName, refNr.iLow, refNr.iHigh});
  s[0] = 0xFF;
  // Pushes the slot onto the head of the chain, so the next added record reuses it first.
  PutRef(s, 1, GetRef(*hdr, ffhdr::FirstDelRecord));
  // Zeroes the rest of the slot after the link: bytes 9 through recLen.
  std::memset(s + 9, 0, size_t(fi->fiRecordLength - 8));
  PutRef(*hdr, ffhdr::FirstDelRecord, refNr);
  ffPutDW(*hdr, ffhdr::DelRecCount, ffGetDW(*hdr, ffhdr::DelRecCount) + 1);
  ffPutDW(*hdr, ffhdr::RecordCount, ffGetDW(*hdr, ffhdr::RecordCount) - 1);
}

void ffReadRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record) {
  TffHeldBlock blk;
  DWORD off = 0;
  ffGetBlockOfRecord(fi, ti, refNr, false, blk, off);
  const Byte* s = *blk + off;
  // Only flag 0 is a live record; any other flag value is reported as deleted.
  if (s[0] != 0) ffRaiseServer(fferrRecDeleted, {fi->fiName, refNr.iLow, refNr.iHigh});
  std::memcpy(record, s + 1, size_t(fi->fiRecordLength));
}

void ffUpdateRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, const Byte* record) {
  TffHeldBlock blk;
  DWORD off = 0;
  ffGetBlockOfRecord(fi, ti, refNr, true, blk, off);
  Byte* s = *blk + off;
  if (s[0] != 0) ffRaiseServer(fferrRecDeleted, {fi->fiName, refNr.iLow, refNr.iHigh});
  std::memmove(s + 1, record, size_t(fi->fiRecordLength));
}

TffRecordScan::TffRecordScan(PffFileInfo fi, PffTransInfo ti, const TffInt64& position)
    : fi_(fi), ti_(ti), pos_(position.Value()) {}

void TffRecordScan::SetPosition(const TffInt64& position) {
  // Changing position gives back the held blocks, so the next step fetches them again from the new
  // position.
  Close();
  pos_ = position.Value();
}

void TffRecordScan::Close() {
  held_ = false;
  // A commit or rollback since the fetch may have replaced the images, so
  // the pages are given back without checking them.
  blkRel_.Drop();
  hdrRel_.Drop();
  blk_ = hdr_ = nullptr;
}

TffInt64 TffRecordScan::Next(Byte* record) { return Step(record, true); }
TffInt64 TffRecordScan::Prior(Byte* record) { return Step(record, false); }

TffInt64 TffRecordScan::Step(Byte* record, bool forward) {
  try {
    // Held blocks are reused only within the same transaction and while the file's image
    // generation is unchanged.
    const bool current = held_ && ti_->tirTrans == trans_ &&
                         fi_->fiImageGen.load(std::memory_order_acquire) == gen_;
    if (!current) {
      Close();
      if (!Acquire(forward)) {
        // Position 0 means start from an end, so after reaching the end the next call starts the
        // walk over.
        pos_ = 0;
        return TffInt64{};
      }
    } else if (ffGetDW(hdr_, ffhdr::RecordCount) == 0) {
      Close();
      pos_ = 0;
      return TffInt64{};
    }
    const TffInt64 r = Walk(record, forward);
    pos_ = r.Value();
    // Reaching the end releases the held blocks.
    if (pos_ == 0) Close();
    return r;
  } catch (...) {
    Close();
    throw;
  }
}

// Fetches the header and the data block of the position; false when the walk
// ends at once (no records, no data block).
bool TffRecordScan::Acquire(bool forward) {
  trans_ = ti_ != nullptr ? ti_->tirTrans : nullptr;
  gen_ = fi_->fiImageGen.load(std::memory_order_acquire);
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi_, ti_, false, hdr);
  if (ffGetDW(*hdr, ffhdr::RecordCount) == 0) return false;
  const Geometry g = GeometryOf(fi_, *hdr);
  TffHeldBlock blk;
  DWORD off = 0;
  DWORD blockNum = 0;
  if (pos_ == 0) {
    blockNum = ffGetDW(*hdr, forward ? ffhdr::FirstDataBlock : ffhdr::LastDataBlock);
    if (blockNum == kNone) return false;
    ffGetDataBlock(fi_, ti_, blockNum, false, blk);
    // Walk moves one slot before it looks at a slot. Forward, the offset starts one slot before
    // the first slot; backward, it starts at end.
    off = forward ? DWORD(ffcDataBlockHeader) - g.slot : g.end();
  } else {
    // Walk steps away from this slot at once, so the record at the given position itself is never
    // returned.
    ffGetBlockOfRecord(fi_, ti_, TffInt64::From(pos_), false, blk, off);
    blockNum = DWORD(pos_ >> fi_->fiLog2BlockSize);
  }
  CheckDataBlock(fi_, *blk, blockNum, &g);
  slot_ = g.slot;
  perBlock_ = g.perBlock;
  recLen_ = g.recLen;
  end_ = g.end();
  blockNum_ = blockNum;
  off_ = off;
  hdr_ = hdr.Get();
  hdrRel_ = hdr.Rel();
  // Ownership moves to the scan's members; the locals are emptied so they no longer hold the
  // blocks.
  hdr.Block() = nullptr;
  blk_ = blk.Get();
  blkRel_ = blk.Rel();
  blk.Block() = nullptr;
  held_ = true;
  return true;
}

// Steps through the slots of the data-block chain from the held position; at
// most as many blocks as the file has, so a looping chain ends.
TffInt64 TffRecordScan::Walk(Byte* record, bool forward) {
  // Counts the held block. A chain visiting more blocks than the file has raises an error rather
  // than walking forever.
  DWORD blocksSeen = 1;
  // A block change fetches the new block before the old one is given back.
  auto moveTo = [&](DWORD number, int backLink) {
    if (++blocksSeen > fi_->fiUsedBlocks) ffRaiseServer(fferrBadDataBlock, {fi_->fiName, Integer(number)});
    TffHeldBlock nb;
    ffGetDataBlock(fi_, ti_, number, false, nb);
    const Geometry g{slot_, perBlock_, recLen_};
    CheckDataBlock(fi_, *nb, number, &g);
    // The chain is doubly linked; a link the other way that does not lead
    // back is a damaged (possibly looping) chain.
    if (ffGetDW(*nb, backLink) != blockNum_) ffRaiseServer(fferrBadDataBlock, {fi_->fiName, Integer(number)});
    blkRel_.Drop();
    blk_ = nb.Get();
    blkRel_ = nb.Rel();
    nb.Block() = nullptr;
    blockNum_ = number;
  };
  for (;;) {
    if (forward) {
      off_ += slot_;
      if (off_ >= end_) {
        const DWORD next = ffGetDW(blk_, ffdata::NextDataBlock);
        // End of the chain gives the zero reference.
        if (next == kNone) return TffInt64{};
        moveTo(next, ffdata::PrevDataBlock);
        off_ = DWORD(ffcDataBlockHeader);
      }
    } else {
      if (off_ <= DWORD(ffcDataBlockHeader)) {
        const DWORD prev = ffGetDW(blk_, ffdata::PrevDataBlock);
        if (prev == kNone) return TffInt64{};
        moveTo(prev, ffdata::NextDataBlock);
        // Backward, the offset is set to end, and the subtraction below lands on the block's last
        // slot.
        off_ = end_;
      }
      off_ -= slot_;
    }
    const Byte* s = blk_ + off_;
    // Deleted slots are skipped. The first live one is returned, and its record is copied only
    // when a buffer is given.
    if (s[0] == 0) {
      if (record != nullptr) std::memcpy(record, s + 1, recLen_);
      return RefOf(fi_, blockNum_, off_);
    }
  }
}

TffInt64 ffGetNextRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record) {
  // A new scan per call, so each call fetches its blocks afresh.
  return TffRecordScan(fi, ti, refNr).Next(record);
}

TffInt64 ffGetPriorRecord(PffFileInfo fi, PffTransInfo ti, const TffInt64& refNr, Byte* record) {
  return TffRecordScan(fi, ti, refNr).Prior(record);
}

void ffGetRecordInfo(PffFileInfo fi, PffTransInfo ti, TffRecordInfo& info) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, false, hdr);
  info.riRecLength = Integer(ffGetDW(*hdr, ffhdr::RecordLength));
  info.riRecCount = Integer(ffGetDW(*hdr, ffhdr::RecordCount));
  info.riDelRecCount = Integer(ffGetDW(*hdr, ffhdr::DelRecCount));
  info.riRecsPerBlock = Integer(ffGetDW(*hdr, ffhdr::RecsPerBlock));
}

DWORD ffNextAutoIncValue(PffFileInfo fi, PffTransInfo ti) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  // Stores and returns the incremented value; 0xFFFFFFFF wraps to 0.
  const DWORD v = ffGetDW(*hdr, ffhdr::AutoInc) + 1;
  ffPutDW(*hdr, ffhdr::AutoInc, v);
  return v;
}

DWORD ffGetAutoIncValue(PffFileInfo fi, PffTransInfo ti) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, false, hdr);
  // Reads the last value given out without changing it.
  return ffGetDW(*hdr, ffhdr::AutoInc);
}

void ffSetAutoIncValue(PffFileInfo fi, PffTransInfo ti, DWORD value) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  ffPutDW(*hdr, ffhdr::AutoInc, value);
}
