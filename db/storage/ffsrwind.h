// Reads of an open file that move forward a few bytes at a time (a walk of
// a journal file's record headers). The first kDirectReads are made as
// asked, so that a file of few records costs no byte but those read; past
// them the file is one of very many records, and the rest are served from
// a window of the file read at once: a file of millions of small records
// costs a read a window, not a read a record. A window never reaches into
// a hole (TffFileSystem::DataRun): a sparse tail of any length costs no
// read but those asked for there.
#pragma once

#include <cstddef>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/storage/fffile.h"

class TffReadWindow {
 public:
  // The most bytes one window holds: its memory, and what a read past
  // the bytes a walk needs may cost.
  static constexpr size_t kMaxBytes = size_t(1) << 20;
  // Far more reads than a walk of the journals the engine writes makes
  // between two checkpoints, and a small part of what a file that costs an
  // open seconds would take.
  static constexpr UInt64 kDirectReads = 1024;

  // REQUIRES: `file` is open for reading and stays so while the window is
  // used; `size` is its size.
  TffReadWindow(PffFileInfo file, UInt64 size) : file_(file), size_(size) {}

  // The `n` bytes at `at` into `to`, all of them, or false: past `size`,
  // or the file shorter now. File errors raise.
  bool Read(UInt64 at, size_t n, Byte* to);

 private:
  // Reads exactly the bytes asked for, as a reader without a window would.
  bool ReadDirect(UInt64 at, size_t n, Byte* to);

  PffFileInfo file_;
  UInt64 size_;
  // Bytes [from_, from_ + bytes_.size()) of the file, as read. Invariant:
  // bytes_.size() <= kMaxBytes.
  std::vector<Byte> bytes_;
  UInt64 from_ = 0;
  UInt64 misses_ = 0;  // reads the window did not serve
};
