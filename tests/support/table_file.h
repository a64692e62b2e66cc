// The bytes of a small table file for storage tests and benchmarks: a header
// block as a new table has it and data blocks stamped with their numbers.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "db/storage/ffsrbase.h"

// `blocks` blocks of `bs` bytes; every data block carries `lsn` and is
// `fill` from byte 16 on.
inline std::string TableFileBytes(DWORD bs, DWORD blocks, DWORD recordLength, Byte fill = ffcNewBlockFill,
                                  DWORD lsn = 0) {
  std::vector<Byte> f(size_t(bs) * blocks, ffcNewBlockFill);
  Byte* h = f.data();
  ffPutDW(h, ffhdr::Signature, ffc_SigHeaderBlock);
  ffPutDW(h, ffhdr::NextBlock, 0xFFFFFFFF);
  ffPutDW(h, ffhdr::ThisBlock, 0);
  ffPutDW(h, ffhdr::LSN, lsn);
  ffPutDW(h, ffhdr::BlockSize, bs);
  ffPutDW(h, ffhdr::Encrypted, 0);
  ffPutDW(h, ffhdr::Log2BlockSize, ffCalcLog2BlockSize(Integer(bs)));
  ffPutDW(h, ffhdr::UsedBlocks, blocks);
  ffPutDW(h, ffhdr::FreeBlocks, 0);
  ffPutDW(h, ffhdr::FirstFreeBlock, 0xFFFFFFFF);
  ffPutDW(h, ffhdr::RecordLength, recordLength);
  ffPutDW(h, ffhdr::RecLenPlusTrailer, recordLength + 1);
  ffPutDW(h, ffhdr::FFVersion, ffcVersionNumber);
  for (DWORD b = 1; b < blocks; ++b) {
    Byte* p = h + size_t(b) * bs;
    ffPutDW(p, 0, 0x48444646);
    ffPutDW(p, 4, 0xFFFFFFFF);
    ffPutDW(p, 8, b);
    ffPutDW(p, 12, lsn);
    std::memset(p + 16, fill, bs - 16);
  }
  return std::string(reinterpret_cast<char*>(f.data()), f.size());
}
