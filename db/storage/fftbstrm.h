// Byte streams of any length kept in a table file as a chain of stream
// blocks, each stream named by its first block and marked with a
// four-character type. The table's dictionary is stored this way ("DICT").
//
// Chains read from a file are checked: a block that is not a stream block of
// this stream, a loop or a length the chain cannot hold gives code 33 or 64.
#pragma once

#include "db/storage/fftbbase.h"
#include "platform/rtl/streams.h"

inline constexpr DWORD ffc_SigStreamBlock = 0x48534646;  // "FFSH"
inline constexpr DWORD ffc_SigDictStream = 0x54434944;   // "DICT"
inline constexpr Integer ffcStreamBlockHeader = 32;
inline constexpr Integer fferrBadBlockNr = 33;
inline constexpr Integer fferrBadStreamBlock = 64;

// Offsets of a stream block.
namespace ffstrm {
inline constexpr int NextStrmBlock = 16, StreamType = 20, StreamLength = 24, OwnerBlock = 28;
}  // namespace ffstrm

// A block got from the buffer manager, released once when the holder goes.
class TffHeldBlock {
 public:
  TffHeldBlock() = default;
  ~TffHeldBlock() { Release(); }
  TffHeldBlock(const TffHeldBlock&) = delete;
  TffHeldBlock& operator=(const TffHeldBlock&) = delete;
  TffHeldBlock(TffHeldBlock&& o) noexcept : block_(o.block_), rel_(o.rel_) { o.block_ = nullptr; o.rel_ = {}; }
  TffHeldBlock& operator=(TffHeldBlock&& o) noexcept {
    if (this != &o) {
      Release();
      block_ = o.block_;
      rel_ = o.rel_;
      o.block_ = nullptr;
      o.rel_ = {};
    }
    return *this;
  }
  void Release() {
    if (block_ != nullptr) rel_(block_);
    block_ = nullptr;
  }
  PffBlock Get() const { return block_; }
  Byte* operator*() const { return block_; }
  PffBlock& Block() { return block_; }
  TffReleaseMethod& Rel() { return rel_; }

 private:
  PffBlock block_ = nullptr;
  TffReleaseMethod rel_;
};

// The file header (block 0), for reading or for update.
void ffGetHeaderBlock(PffFileInfo fi, PffTransInfo ti, bool forUpdate, TffHeldBlock& out);
// A block of a stream (code 33 for a number outside the file, 64 when it is
// not a stream block or carries another number).
void ffGetStreamBlock(PffFileInfo fi, PffTransInfo ti, DWORD blockNumber, bool forUpdate, TffHeldBlock& out);
// A new stream block, payload zeroed; `prev` (held for update, or null) is
// linked to it.
void ffNewStreamBlock(PffFileInfo fi, PffTransInfo ti, PffBlock prev, TffHeldBlock& out);
// Appends the stream's bytes to `stream`.
void ffReadStream(PffFileInfo fi, PffTransInfo ti, DWORD firstBlock, TStream& stream);
// Stores the whole of `stream`; a new stream returns its first block.
void ffWriteStream(PffFileInfo fi, PffTransInfo ti, DWORD& firstBlock, DWORD streamType, bool isNew,
                   TStream& stream);
// Frees the stream's blocks, the first one only when not kept. `header` is
// block 0 held for update.
void ffFreeStreamBlocks(PffFileInfo fi, PffTransInfo ti, PffBlock header, bool keepFirst, DWORD firstBlock);
