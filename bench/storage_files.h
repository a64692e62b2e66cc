// Files the storage benchmarks work on: a fresh folder for each run, and the
// header block of a new, empty table file.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "db/storage/ffsrbase.h"

// A new folder under $TMPDIR (else /tmp) whose name starts with `prefix`.
inline std::string MakeBenchFolder(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("cannot create a folder for the benchmark");
  return buf.data();
}

// Block 0 (4 KB) of a table of two fields with the sequential index and one
// key index, records of `recLen` bytes, nothing stored yet.
inline std::vector<Byte> NewTableHeader(DWORD recLen) {
  std::vector<Byte> h(4096, ffcNewBlockFill);
  const std::pair<int, DWORD> fields[] = {
      {ffhdr::Signature, ffc_SigHeaderBlock}, {ffhdr::NextBlock, 0xFFFFFFFF}, {ffhdr::ThisBlock, 0},
      {ffhdr::LSN, 0}, {ffhdr::BlockSize, 4096}, {ffhdr::Encrypted, 0}, {ffhdr::Log2BlockSize, 12},
      {ffhdr::UsedBlocks, 1}, {ffhdr::FreeBlocks, 0}, {ffhdr::FirstFreeBlock, 0xFFFFFFFF},
      {ffhdr::RecordCount, 0}, {ffhdr::DelRecCount, 0}, {ffhdr::FirstDelRecord, 0xFFFFFFFF},
      {ffhdr::RecordLength, recLen}, {ffhdr::RecLenPlusTrailer, recLen + 1},
      {ffhdr::RecsPerBlock, (4096 - 32) / (recLen + 1)}, {ffhdr::FirstDataBlock, 0xFFFFFFFF},
      {ffhdr::LastDataBlock, 0xFFFFFFFF}, {ffhdr::BLOBCount, 0}, {ffhdr::FirstDelBLOB, 0xFFFFFFFF},
      {ffhdr::LastDelBLOB, 0xFFFFFFFF}, {ffhdr::AutoInc, 0}, {ffhdr::IndexCount, 2}, {ffhdr::HasSeqIndex, 1},
      {ffhdr::IndexHeader, 0xFFFFFFFF}, {ffhdr::FieldCount, 2}, {ffhdr::DictBlock, 0},
      {ffhdr::FFVersion, DWORD(ffcVersionNumber)}};
  for (const auto& [off, v] : fields) ffPutDW(h.data(), off, v);
  return h;
}
