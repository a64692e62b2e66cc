/*
 * Stores byte streams in a table file as chains of stream blocks, each handled through a holder
 * that releases its block. Writing holds block 0 for update, reuses or allocates the first block,
 * and appends blocks linked through NextStrmBlock, with 0xFFFFFFFF ending the chain. Only the
 * first block records the total length. Reading and freeing walk the chain from the first block,
 * checking each block and refusing a block seen twice.
 */
#include "db/storage/fftbstrm.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

void ffGetHeaderBlock(PffFileInfo fi, PffTransInfo ti, bool forUpdate, TffHeldBlock& out) {
  // Drops any block still held, so a holder can be reused without keeping an earlier block.
  out.Release();
  out.Block() = ReadTableBlock(fi, 0, ti, forUpdate, out.Rel());
}

void ffGetStreamBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, bool forUpdate, TffHeldBlock& out) {
  out.Release();
  // Block 0 is the file header and never belongs to a stream; numbers at or past fiUsedBlocks lie
  // outside the file.
  if (blockNumber == 0 || blockNumber >= fi->fiUsedBlocks) {
    ffRaiseServer(fferrBadBlockNr, {fi->fiName, Integer(blockNumber)});
  }
  out.Block() = ReadTableBlock(fi, blockNumber, ti, forUpdate, out.Rel());
  // ThisBlock must match the requested number; a mismatch or a foreign signature gives code 64.
  if (ffGetDW(*out, ffhdr::Signature) != ffc_SigStreamBlock || ffGetDW(*out, ffhdr::ThisBlock) != blockNumber) {
    // Released before raising, so the caller's holder is left empty.
    out.Release();
    ffRaiseServer(fferrBadStreamBlock, {fi->fiName, Integer(blockNumber)});
  }
}

void ffNewStreamBlock(PffFileInfo fi, PffTransInfo ti, PffBlock prev, TffHeldBlock& out) {
  out.Release();
  out.Block() = AllocateTableBlock(fi, ti, out.Rel());
  Byte* b = *out;
  // Only the payload after the 32-byte header is zeroed; the header fields are written one by one
  // below.
  std::memset(b + ffcStreamBlockHeader, 0, size_t(fi->fiBlockSize - ffcStreamBlockHeader));
  ffPutDW(b, ffhdr::Signature, ffc_SigStreamBlock);
  ffPutDW(b, ffhdr::NextBlock, 0xFFFFFFFF);
  ffPutDW(b, ffhdr::LSN, 0);
  ffPutDW(b, ffstrm::NextStrmBlock, 0xFFFFFFFF);
  ffPutDW(b, ffstrm::StreamType, 0);
  ffPutDW(b, ffstrm::StreamLength, 0);
  ffPutDW(b, ffstrm::OwnerBlock, 0);
  if (prev != nullptr) ffPutDW(prev, ffstrm::NextStrmBlock, ffGetDW(b, ffhdr::ThisBlock));
}

void ffReadStream(PffFileInfo fi, PffTransInfo ti, DWORD firstBlock, TStream& stream) {
  // With 4096-byte blocks the payload is 4064 bytes, so a length of 10000 is read as 4064, 4064
  // and 1872 bytes from three blocks.
  const DWORD payload = DWORD(fi->fiBlockSize - ffcStreamBlockHeader);
  TffHeldBlock blk;
  ffGetStreamBlock(fi, ti, firstBlock, false, blk);
  DWORD remaining = ffGetDW(*blk, ffstrm::StreamLength);
  // No stream is longer than the file's blocks can hold.
  if (UInt64(remaining) > UInt64(fi->fiUsedBlocks) * payload) {
    ffRaiseServer(fferrBadStreamBlock, {fi->fiName, Integer(firstBlock)});
  }
  // A link back to a block already read would loop forever, so it gives code 64.
  std::unordered_set<DWORD> seen{firstBlock};
  while (remaining > 0) {
    const DWORD n = std::min(payload, remaining);
    stream.WriteBuffer(*blk + ffcStreamBlockHeader, Integer(n));
    remaining -= n;
    // Stops before following the last block's link, which is 0xFFFFFFFF.
    if (remaining == 0) break;
    const DWORD next = ffGetDW(*blk, ffstrm::NextStrmBlock);
    if (!seen.insert(next).second) ffRaiseServer(fferrBadStreamBlock, {fi->fiName, Integer(next)});
    ffGetStreamBlock(fi, ti, next, false, blk);
  }
}

void ffFreeStreamBlocks(PffFileInfo fi, PffTransInfo ti, PffBlock header, bool keepFirst, DWORD firstBlock) {
  TffHeldBlock blk;
  ffGetStreamBlock(fi, ti, firstBlock, true, blk);
  // The link is read while the block is still held, before the block is freed and released.
  DWORD next = ffGetDW(*blk, ffstrm::NextStrmBlock);
  // With keepFirst the first block stays allocated, so ffWriteStream can keep it as the stream's
  // number.
  if (!keepFirst) FreeTableBlock(fi, header, *blk);
  blk.Release();
  std::unordered_set<DWORD> seen{firstBlock};
  while (next != 0xFFFFFFFF) {
    if (!seen.insert(next).second) ffRaiseServer(fferrBadStreamBlock, {fi->fiName, Integer(next)});
    ffGetStreamBlock(fi, ti, next, true, blk);
    const DWORD after = ffGetDW(*blk, ffstrm::NextStrmBlock);
    FreeTableBlock(fi, header, *blk);
    blk.Release();
    next = after;
  }
}

void ffWriteStream(PffFileInfo fi, PffTransInfo ti, DWORD& firstBlock, DWORD streamType, bool isNew,
                   TStream& stream) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  // The header stays held for update because freeing the old blocks needs it.
  const DWORD blockSize = ffGetDW(*hdr, ffhdr::BlockSize);
  const DWORD payload = blockSize - DWORD(ffcStreamBlockHeader);
  TffHeldBlock cur;
  if (isNew) {
    ffNewStreamBlock(fi, ti, nullptr, cur);
    firstBlock = ffGetDW(*cur, ffhdr::ThisBlock);
    ffPutDW(*cur, ffstrm::OwnerBlock, firstBlock);
  } else {
    // A rewrite keeps firstBlock: every later block is freed and the first block is unlinked.
    ffFreeStreamBlocks(fi, ti, *hdr, true, firstBlock);
    ffGetStreamBlock(fi, ti, firstBlock, true, cur);
    ffPutDW(*cur, ffhdr::NextBlock, 0xFFFFFFFF);
    ffPutDW(*cur, ffstrm::NextStrmBlock, 0xFFFFFFFF);
  }
  const Int64 size64 = stream.Size();
  // The length field is a DWORD, and larger sizes are refused with code 64.
  if (size64 < 0 || size64 > 0x7FFFFFFF) ffRaiseServer(fferrBadStreamBlock, {fi->fiName, Integer(firstBlock)});
  DWORD remaining = DWORD(size64);
  ffPutDW(*cur, ffstrm::StreamType, streamType);
  ffPutDW(*cur, ffstrm::StreamLength, remaining);
  stream.SetPosition(0);
  // An empty stream still has its first block, with length 0 and n = 0.
  DWORD n = std::min(payload, remaining);
  stream.ReadBuffer(*cur + ffcStreamBlockHeader, Integer(n));
  remaining -= n;
  while (remaining > 0) {
    TffHeldBlock next;
    ffNewStreamBlock(fi, ti, *cur, next);
    ffPutDW(*cur, ffhdr::NextBlock, ffGetDW(*next, ffhdr::ThisBlock));
    ffPutDW(*next, ffstrm::OwnerBlock, firstBlock);
    ffPutDW(*next, ffstrm::StreamType, streamType);
    n = std::min(payload, remaining);
    stream.ReadBuffer(*next + ffcStreamBlockHeader, Integer(n));
    remaining -= n;
    // Move assignment releases the filled block and keeps the new one as the tail.
    cur = std::move(next);
  }
}
