/*
 * Stores BLOBs inside a table file as variable-size segments in BLOB blocks, and reads, writes,
 * truncates and deletes them. A BLOB number is a file offset: the block number shifted left by the
 * block-size exponent, plus the segment's offset in that block. An ordinary BLOB has a header
 * segment that points to a chain of lookup segments. Their entries name content segments and give
 * each one's byte count; file BLOBs and links keep a name in the header instead. Freed segments
 * form a doubly linked deleted chain on disk, mirrored by a per-file resource manager that hands
 * out, splits and frees segments and, in transactional files, holds back reuse until commit. Two
 * engines, picked by file version, differ in how content is spread over segments.
 */
#include "db/storage/fftbblob.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include "platform/rtl/files.h"

namespace {

// Nil marker for 32-bit links; kNilNr is the all-ones form written into 8-byte link fields.
constexpr DWORD kNil = 0xFFFFFFFF;
constexpr UInt64 kNilNr = ~UInt64(0);

// Fields are little-endian; a 64-bit value is two DWORDs, low half first.
UInt64 GetQ(const Byte* p, int off) { return UInt64(ffGetDW(p, off)) | (UInt64(ffGetDW(p, off + 4)) << 32); }
void PutQ(Byte* p, int off, UInt64 v) {
  ffPutDW(p, off, DWORD(v));
  ffPutDW(p, off + 4, DWORD(v >> 32));
}
Word GetW(const Byte* p, int off) { return Word(p[off] | (p[off + 1] << 8)); }
void PutW(Byte* p, int off, Word v) {
  p[off] = Byte(v);
  p[off + 1] = Byte(v >> 8);
}
// Only the low DWORD is compared, so any number whose low half is all ones counts as nil.
bool IsNil(UInt64 nr) { return DWORD(nr) == kNil; }
// Rounds up to a multiple of 64: 1 → 64, 64 → 64, 65 → 128. Every size the resource manager grants
// goes through it.
DWORD RoundUp64(DWORD n) { return (n + 63) / 64 * 64; }

// Segment fields.
namespace seg {
// Every segment begins with a kind byte, a zero byte and a 16-bit size covering the whole segment,
// so its data capacity is the size less ffcBLOBSegmentHeader.
constexpr int Kind = 0, Size = 2;
// HdrSegCount doubles as the BLOB's kind: -1 marks a file BLOB, -2 a link, and any other value is
// the number of content segments. Names sit at HdrName as a length byte plus text; a link's 8-byte
// target number follows the name.
constexpr int HdrLength = 4, HdrSegCount = 8, HdrLookup = 12, HdrName = 20;
// Lookup and content segments both carry the owning BLOB number and an 8-byte link to the next
// segment of their own chain before their data.
constexpr int Owner = 4, Next = 12, Data = 20;           // lookup and content
// In the deleted chain, DelNewer points toward the header's LastDelBLOB end (most recently freed)
// and DelOlder toward FirstDelBLOB.
constexpr int DelNewer = 4, DelOlder = 12;               // deleted
}  // namespace seg

// A segment held in its block.
struct Seg {
  // p() is only meaningful while blk holds the block, that is, until blk.Release or the Seg goes
  // away.
  TffHeldBlock blk;
  DWORD off = 0;
  UInt64 nr = 0;
  Byte* p() const { return blk.Get() + off; }
  char kind() const { return char(p()[seg::Kind]); }
  DWORD size() const { return GetW(p(), seg::Size); }
};

// One past the last byte any segment may occupy in a block.
DWORD SegmentSpaceEnd(PffFileInfo fi) { return DWORD(ffcBLOBBlockHeader + fi->fiMaxSegSize); }

// `expected` only picks the word in the message; `found` is the kind byte seen, or '?' when a
// chain loops.
[[noreturn]] void Corrupt(PffFileInfo fi, UInt64 nr, char expected, char found) {
  const char* what = expected == 'H' ? "header" : expected == 'L' ? "lookup" : expected == 'C' ? "content" : "deleted";
  ffRaiseServer(fferrBadBLOBSeg, {fi->fiName, Integer(DWORD(nr)), Integer(DWORD(nr >> 32)),
                                  Format(" Expected %s segment but segment marked with '%s'.",
                                         {what, std::string(1, found)})});
}

// Reads a segment and checks that it lies inside its block's segment space.
void GetSeg(PffFileInfo fi, PffTransInfo ti, UInt64 nr, bool forUpdate, Seg& s) {
  s.nr = nr;
  ReadBLOBBlock(fi, ti, forUpdate, TffInt64::From(nr), s.blk, s.off);
  const DWORD size = s.size();
  // The size must be at least one alignment unit, a multiple of it, and end inside the segment
  // space. The block is released before raising, so no hold outlives the exception.
  if (size < DWORD(ffcBLOBSegmentAlign) || size % ffcBLOBSegmentAlign != 0 || s.off + size > SegmentSpaceEnd(fi)) {
    const char k = s.kind();
    s.blk.Release();
    Corrupt(fi, nr, 'C', k);
  }
}

// GetSeg plus a check of the kind byte, with the same release-before-raise order.
void GetKind(PffFileInfo fi, PffTransInfo ti, UInt64 nr, bool forUpdate, char kind, Seg& s) {
  GetSeg(fi, ti, nr, forUpdate, s);
  if (s.kind() != kind) {
    const char k = s.kind();
    s.blk.Release();
    Corrupt(fi, nr, kind, k);
  }
}

// The header segment of a live BLOB (48 when deleted, 51 when not a header).
void GetHeader(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr, bool forUpdate, Seg& h, bool deletedHighFirst) {
  GetSeg(fi, ti, nr.Value(), forUpdate, h);
  // The two raises differ only in the order of the number's halves among the message arguments,
  // chosen by deletedHighFirst.
  if (h.kind() == ffc_SigBLOBSegDeleted) {
    h.blk.Release();
    if (deletedHighFirst) ffRaiseServer(fferrBLOBDeleted, {fi->fiName, Integer(nr.iHigh), Integer(nr.iLow)});
    ffRaiseServer(fferrBLOBDeleted, {fi->fiName, Integer(nr.iLow), Integer(nr.iHigh)});
  }
  if (h.kind() != ffc_SigBLOBSegHeader) {
    const char k = h.kind();
    h.blk.Release();
    Corrupt(fi, nr.Value(), 'H', k);
  }
}

// Adds through DWORD wraparound, so a delta of -1 lowers the header's BLOB count by one.
void ChangeBLOBCount(PffFileInfo fi, PffTransInfo ti, Integer delta) {
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  ffPutDW(*hdr, ffhdr::BLOBCount, ffGetDW(*hdr, ffhdr::BLOBCount) + DWORD(delta));
}

// An entry ends the list when its first DWORD is nil, or when all ffcLookupEntrySize bytes equal
// one of the three fill bytes.
bool EntryEmpty(const Byte* e) {
  if (ffGetDW(e, 0) == kNil) return true;
  for (Byte fill : {Byte(0x00), Byte(0x30), Byte(0x46)}) {
    bool all = true;
    for (int i = 0; i < ffcLookupEntrySize; ++i) all = all && e[i] == fill;
    if (all) return true;
  }
  return false;
}

// The lookup entries of a BLOB in order, gathered with their places, with
// loop and bound checks.
struct EntryRef {
  UInt64 lookup;     // lookup segment holding the entry
  DWORD index;       // entry index in it
  UInt64 content;    // content segment
  DWORD count;       // data bytes
};

struct Lookups {
  std::vector<UInt64> segs;        // lookup segments in chain order
  std::vector<DWORD> capacity;     // entries each holds
  std::vector<EntryRef> entries;   // non-empty entries in order
};

// Follows each segment's Next from `first`. A repeated number, or more segments than 64 per used
// block, counts as a loop and raises. Every segment of the chain is recorded with its capacity,
// but entries are taken only up to the first empty one; segments after that add none.
Lookups GatherLookups(PffFileInfo fi, PffTransInfo ti, UInt64 first, char lookupKind, bool oldLayout) {
  Lookups l;
  std::unordered_set<UInt64> seen;
  UInt64 cur = first;
  bool ended = false;
  while (!IsNil(cur)) {
    if (!seen.insert(cur).second || seen.size() > fi->fiUsedBlocks * 64u) Corrupt(fi, cur, 'L', '?');
    Seg s;
    GetSeg(fi, ti, cur, false, s);
    const char k = s.kind();
    // The older layout marks the chained lookup segments as headers.
    if (k != lookupKind && !(oldLayout && k == ffc_SigBLOBSegHeader)) Corrupt(fi, cur, 'L', k);
    // Capacity is the data area divided by the entry size, rounded down.
    const DWORD cap = (s.size() - ffcBLOBSegmentHeader) / ffcLookupEntrySize;
    l.segs.push_back(cur);
    l.capacity.push_back(cap);
    for (DWORD i = 0; i < cap && !ended; ++i) {
      const Byte* e = s.p() + seg::Data + ffcLookupEntrySize * i;
      if (EntryEmpty(e)) {
        ended = true;
        break;
      }
      // An entry holds the content number in its first 8 bytes and the data byte count at offset
      // 8.
      l.entries.push_back({cur, i, GetQ(e, 0), ffGetDW(e, 8)});
    }
    cur = GetQ(s.p(), seg::Next);
  }
  return l;
}

// Each call reads the lookup segment again for update, so the change lands in the held block.
void SetEntry(PffFileInfo fi, PffTransInfo ti, UInt64 lookup, DWORD index, UInt64 content, DWORD count) {
  Seg s;
  GetSeg(fi, ti, lookup, true, s);
  Byte* e = s.p() + seg::Data + ffcLookupEntrySize * index;
  PutQ(e, 0, content);
  ffPutDW(e, 8, count);
}

void ClearEntry(PffFileInfo fi, PffTransInfo ti, UInt64 lookup, DWORD index) {
  Seg s;
  GetSeg(fi, ti, lookup, true, s);
  std::memset(s.p() + seg::Data + ffcLookupEntrySize * index, 0, ffcLookupEntrySize);
}

// Copies data out of a content segment (checked) into `dst`.
DWORD CopyOut(PffFileInfo fi, PffTransInfo ti, const EntryRef& e, DWORD pos, DWORD n, Byte* dst) {
  Seg c;
  GetKind(fi, ti, e.content, false, ffc_SigBLOBSegContent, c);
  const DWORD cap = c.size() - ffcBLOBSegmentHeader;
  // A count larger than the segment's data area, or a start past the count, is treated as
  // corruption.
  if (e.count > cap || pos > e.count) Corrupt(fi, e.content, 'C', 'C');
  // At most count - pos bytes are copied: count 300, pos 250, n 100 gives 50.
  n = std::min(n, e.count - pos);
  std::memcpy(dst, c.p() + seg::Data + pos, n);
  return n;
}

// ---- File BLOBs ---------------------------------------------------------------------

std::string FolderOf(PffFileInfo fi) { return ExtractFileDir(fi->fiName); }

// The real path of a file BLOB's file when it lies inside the table's
// folder; empty otherwise.
std::string ResolveFileBLOB(PffFileInfo fi, const std::string& name) {
  std::string path = name;
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return {};
  // Backslashes are made slashes first, and a relative name is taken from the table's folder.
  if (path[0] != '/') path = FolderOf(fi) + "/" + path;
  // realpath resolves links and ".." and fails for a name that doesn't exist, which ends in the
  // empty result.
  char* real = realpath(path.c_str(), nullptr);
  char* folder = realpath(FolderOf(fi).c_str(), nullptr);
  std::string r, f;
  if (real) r = real;
  if (folder) f = folder;
  free(real);
  free(folder);
  // The resolved file must be longer than the folder plus one character, start with the folder and
  // continue with '/'. This rejects the folder itself and siblings such as the folder name plus
  // "x".
  if (r.empty() || f.empty() || r.size() <= f.size() + 1 || r.compare(0, f.size(), f) != 0 || r[f.size()] != '/') {
    return {};
  }
  return r;
}

}  // namespace

// The same containment test as ResolveFileBLOB on at most 255 characters. weakly_canonical does
// not need the file to exist, so names not yet created can pass.
bool ffFileBLOBInTableFolder(PffFileInfo fi, std::string_view fileName) {
  std::string path(fileName.substr(0, 255));
  std::replace(path.begin(), path.end(), '\\', '/');
  if (path.empty()) return false;
  if (path[0] != '/') path = FolderOf(fi) + "/" + path;
  std::error_code ec;
  const auto file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto folder = std::filesystem::weakly_canonical(FolderOf(fi), ec);
  if (ec) return false;
  const std::string r = file.string(), f = folder.string();
  return r.size() > f.size() + 1 && r.compare(0, f.size(), f) == 0 && r[f.size()] == '/';
}

namespace {

// Reads from the external file through the file layer; result code.
Integer ReadExternal(PffFileInfo fi, const std::string& name, DWORD offset, DWORD count, void* buffer,
                     DWORD& bytesRead, Integer* sizeOut) {
  // bytesRead stays zero on every path that fails before the read.
  bytesRead = 0;
  const std::string path = ResolveFileBLOB(fi, name);
  // Returns result codes rather than raising; an empty resolution gives the open error without
  // touching the file system.
  if (path.empty()) return DBIERR_FF_FileBLOBOpen;
  TffFileSystem& fs = fi->FS();
  TffFileInfo ext;
  ext.fiName = path;
  ext.fiFS = &fs;
  try {
    ext.fiHandle = fs.Open(path.c_str(), false, ffcShareAll, false, false);
  } catch (const EffException&) {
    return DBIERR_FF_FileBLOBOpen;
  }
  Integer rc = 0;
  try {
    // The size comes from seeking to the end and is reported clamped to INT32_MAX.
    const TffInt64 size = fs.SetPosToEnd(&ext);
    const UInt64 sz = size.Value();
    if (sizeOut) *sizeOut = Integer(std::min<UInt64>(sz, INT32_MAX));
    // Nothing is read without a buffer or at or past the end. Otherwise the count is clipped: size
    // 1000, offset 900, count 500 reads 100.
    if (buffer != nullptr && offset < sz) {
      fs.SetPos(&ext, TffInt64::From(offset));
      bytesRead = fs.Read(&ext, DWORD(std::min<UInt64>(count, sz - offset)), buffer);
    }
  } catch (const EffException&) {
    rc = DBIERR_FF_FileBLOBRead;
  }
  // Close is always tried; its failure is reported only when nothing failed before it.
  try {
    fs.Close(&ext);
  } catch (const EffException&) {
    if (rc == 0) rc = DBIERR_FF_FileBLOBClose;
  }
  return rc;
}

std::string ShortStrAt(const Seg& h, int off) {
  const Byte* p = h.p() + off;
  // The length byte is clamped to the bytes left in the segment after it, so a damaged length
  // can't read past the segment.
  const DWORD avail = h.size() > DWORD(off) + 1 ? h.size() - DWORD(off) - 1 : 0;
  return std::string(reinterpret_cast<const char*>(p + 1), std::min<DWORD>(p[0], avail));
}

// One engine object per layout, shared by all files; GetEngine returns one of them.
TffBLOBEngine gNewEngine;
Tff210BLOBEngine gOldEngine;

}  // namespace

// ---- Blocks and numbers ---------------------------------------------------------------

bool ffIsValidBLOBNr(const TffInt64& blobNr, DWORD log2BlockSize) {
  // Zero is never valid, and only block sizes from 2^12 to 2^16 are accepted. The low
  // log2BlockSize bits are the offset in the block, which must be ffcBLOBBlockHeader plus a whole
  // number of alignment units.
  const UInt64 v = blobNr.Value();
  if (v == 0 || log2BlockSize < 12 || log2BlockSize > 16) return false;
  const UInt64 off = v & ((UInt64(1) << log2BlockSize) - 1);
  return off >= UInt64(ffcBLOBBlockHeader) && (off - ffcBLOBBlockHeader) % ffcBLOBSegmentAlign == 0;
}

void ReadBLOBBlock(PffFileInfo fi, PffTransInfo ti, bool forUpdate, const TffInt64& blobNr, TffHeldBlock& out,
                   DWORD& offsetInBlock) {
  if (!ffIsValidBLOBNr(blobNr, fi->fiLog2BlockSize)) {
    ffRaiseServer(fferrBadBLOBNr, {fi->fiName, Integer(blobNr.iLow), Integer(blobNr.iHigh)});
  }
  const UInt64 v = blobNr.Value();
  const UInt64 block = v >> fi->fiLog2BlockSize;
  // Block 0 and blocks at or past the used count are refused.
  if (block == 0 || block >= fi->fiUsedBlocks) ffRaiseServer(fferrBadBlockNr, {fi->fiName, Integer(block)});
  offsetInBlock = DWORD(v - (block << fi->fiLog2BlockSize));
  // Any earlier hold in `out` is dropped before the new read.
  out.Release();
  out.Block() = ReadTableBlock(fi, DWORD(block), ti, forUpdate, out.Rel());
  // The block must carry the BLOB signature and its own number, and one alignment unit at the
  // offset must fit in the segment space.
  if (ffGetDW(*out, ffhdr::Signature) != ffc_SigBLOBBlock || ffGetDW(*out, ffhdr::ThisBlock) != DWORD(block) ||
      offsetInBlock + ffcBLOBSegmentAlign > SegmentSpaceEnd(fi)) {
    out.Release();
    ffRaiseServer(fferrBadBLOBBlock, {fi->fiName, Integer(block)});
  }
}

// ---- Resource manager ---------------------------------------------------------------

TffBaseBLOBResourceMgr& TffBaseBLOBResourceMgr::GetMgr(PffFileInfo fi) {
  // Created on first use and kept in fi->fiBLOBrscMgr. The manager is transactional unless the
  // file has fffaBLOBChainSafe. Versions above ffcOldBLOBVersion get TffBLOBResourceMgr and the
  // rest the older manager, matching the split in GetEngine.
  if (fi->fiBLOBrscMgr == nullptr) {
    const bool transactional = (fi->fiAttributes & fffaBLOBChainSafe) == 0;
    if (fi->fiFFVersion > ffcOldBLOBVersion) fi->fiBLOBrscMgr = new TffBLOBResourceMgr(transactional);
    else fi->fiBLOBrscMgr = new Tff210BLOBResourceMgr(transactional);
  }
  return *static_cast<TffBaseBLOBResourceMgr*>(fi->fiBLOBrscMgr);
}

void TffBaseBLOBResourceMgr::Load(PffFileInfo fi, PffTransInfo ti) {
  // Only the first call reads the disk; after that avail_ is kept current by FreePrim,
  // TakeAvailable, Commit and Rollback.
  if (loaded_) return;
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, false, hdr);
  // Walks from FirstDelBLOB along DelNewer; a number seen twice raises.
  UInt64 cur = GetQ(*hdr, ffhdr::FirstDelBLOB);
  hdr.Release();
  std::unordered_set<UInt64> seen;
  avail_.clear();
  while (!IsNil(cur)) {
    if (!seen.insert(cur).second) Corrupt(fi, cur, 'D', '?');
    Seg s;
    GetKind(fi, ti, cur, false, ffc_SigBLOBSegDeleted, s);
    // avail_ is keyed by size, so several segments of one size can sit side by side.
    avail_.emplace(s.size(), cur);
    cur = GetQ(s.p(), seg::DelNewer);
  }
  loaded_ = true;
}

// Takes the segment out of the disk chain by patching its neighbours, or the header ends when it
// has none. Its own links are left as they were, and it is released before the header is taken.
void TffBaseBLOBResourceMgr::Unlink(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr) {
  Seg s;
  GetKind(fi, ti, nr.Value(), true, ffc_SigBLOBSegDeleted, s);
  const UInt64 newer = GetQ(s.p(), seg::DelNewer), older = GetQ(s.p(), seg::DelOlder);
  s.blk.Release();
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  // No older neighbour means it was the oldest, so FirstDelBLOB moves to its newer neighbour.
  if (IsNil(older)) {
    PutQ(*hdr, ffhdr::FirstDelBLOB, newer);
  } else {
    Seg o;
    GetKind(fi, ti, older, true, ffc_SigBLOBSegDeleted, o);
    PutQ(o.p(), seg::DelNewer, newer);
  }
  if (IsNil(newer)) {
    PutQ(*hdr, ffhdr::LastDelBLOB, older);
  } else {
    Seg n;
    GetKind(fi, ti, newer, true, ffc_SigBLOBSegDeleted, n);
    PutQ(n.p(), seg::DelOlder, older);
  }
}

// Turns the segment into a deleted one in place, keeping its size: the data is zeroed, it is
// marked, and it is appended at the newest end of the disk chain.
void TffBaseBLOBResourceMgr::FreePrim(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr, bool toPending) {
  Seg s;
  GetSeg(fi, ti, nr.Value(), true, s);
  const DWORD size = s.size();
  std::memset(s.p() + seg::Data, 0, size - ffcBLOBSegmentHeader);
  s.p()[seg::Kind] = Byte(ffc_SigBLOBSegDeleted);
  s.p()[1] = 0;
  TffHeldBlock hdr;
  ffGetHeaderBlock(fi, ti, true, hdr);
  const UInt64 newest = GetQ(*hdr, ffhdr::LastDelBLOB);
  // With an empty chain the segment becomes its only member, with both links nil.
  if (IsNil(GetQ(*hdr, ffhdr::FirstDelBLOB)) || IsNil(newest)) {
    PutQ(s.p(), seg::DelNewer, kNilNr);
    PutQ(s.p(), seg::DelOlder, kNilNr);
    PutQ(*hdr, ffhdr::FirstDelBLOB, nr.Value());
  } else {
    Seg o;
    GetKind(fi, ti, newest, true, ffc_SigBLOBSegDeleted, o);
    PutQ(o.p(), seg::DelNewer, nr.Value());
    PutQ(s.p(), seg::DelOlder, newest);
    PutQ(s.p(), seg::DelNewer, kNilNr);
  }
  PutQ(*hdr, ffhdr::LastDelBLOB, nr.Value());
  // With toPending in a transactional file the segment is logged as mark 1 and reaches avail_ only
  // at Commit. Otherwise it is available at once.
  if (toPending && transactional_) pending_.push_back({size, nr.Value(), 1});
  else avail_.emplace(size, nr.Value());
}

// Runs under the padlock and loads first, so avail_ mirrors the disk chain before the append.
void TffBaseBLOBResourceMgr::FreeSegment(PffFileInfo fi, PffTransInfo ti, const TffInt64& segNr) {
  TffPadlockGuard g(padlock_);
  Load(fi, ti);
  FreePrim(fi, ti, segNr, true);
}

// Takes a deleted segment of `size` for `wanted` bytes: out of the chain,
// and split when larger.
void TffBaseBLOBResourceMgr::UseSegment(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr, DWORD size,
                                        DWORD wanted) {
  // avail_ and pending_ are not touched here; callers have already taken the entry out. Example:
  // size 512, wanted 192 keeps 192 bytes and marks the 320 bytes at nr + 192 as a deleted segment,
  // freed to pending. The kept part still reads as deleted until the caller writes its own kind.
  Unlink(fi, ti, nr);
  Seg s;
  GetSeg(fi, ti, nr.Value(), true, s);
  if (size > wanted) {
    PutW(s.p(), seg::Size, Word(wanted));
    Byte* rest = s.p() + wanted;
    rest[seg::Kind] = Byte(ffc_SigBLOBSegDeleted);
    rest[1] = 0;
    PutW(rest, seg::Size, Word(size - wanted));
    PutQ(rest, seg::DelNewer, kNilNr);
    PutQ(rest, seg::DelOlder, kNilNr);
    s.blk.Release();
    FreePrim(fi, ti, TffInt64::From(nr.Value() + wanted), true);
  }
}

bool TffBaseBLOBResourceMgr::TakeAvailable(PffFileInfo fi, PffTransInfo ti, DWORD target, TffInt64& out,
                                           DWORD& got) {
  // GetSegment makes sure target is no larger than the largest size; false means nothing fits.
  if (avail_.empty() || avail_.begin()->first < target) return false;
  // Ordered largest first: the exact size, else the smallest larger one.
  auto it = avail_.find(target);
  if (it == avail_.end()) {
    // The last of the larger sizes is the smallest larger one.
    auto best = avail_.end();
    // avail_ is walked from the largest size down while sizes exceed target. Sizes 512, 256, 192,
    // 64 with target 128 stop at 64, leaving 192, which UseSegment splits into 128 plus 64.
    for (auto j = avail_.begin(); j != avail_.end() && j->first > target; ++j) best = j;
    it = best;
  }
  if (it == avail_.end()) return false;
  const DWORD size = it->first;
  const UInt64 nr = it->second;
  avail_.erase(it);
  // Logging the taken segment as mark 2 lets Rollback put it back into avail_; Commit drops it.
  if (transactional_) pending_.push_back({size, nr, 2});
  out = TffInt64::From(nr);
  UseSegment(fi, ti, out, size, target);
  got = target;
  return true;
}

// Allocates a block and sets its signature, a nil next link and LSN 0. The first segment starts at
// ffcBLOBBlockHeader with size `wanted`; the caller writes its kind. The rest of the segment space
// becomes one deleted segment freed to pending. Example: wanted 128 leaves fiMaxSegSize - 128
// bytes at nr + 128.
TffInt64 TffBaseBLOBResourceMgr::NewBLOBBlock(PffFileInfo fi, PffTransInfo ti, DWORD wanted) {
  TffHeldBlock blk;
  blk.Block() = AllocateTableBlock(fi, ti, blk.Rel());
  Byte* b = *blk;
  const DWORD num = ffGetDW(b, ffhdr::ThisBlock);
  ffPutDW(b, ffhdr::Signature, ffc_SigBLOBBlock);
  ffPutDW(b, ffhdr::NextBlock, kNil);
  ffPutDW(b, ffhdr::LSN, 0);
  Byte* first = b + ffcBLOBBlockHeader;
  PutW(first, seg::Size, Word(wanted));
  const UInt64 nr = (UInt64(num) << fi->fiLog2BlockSize) + ffcBLOBBlockHeader;
  const DWORD rest = DWORD(fi->fiMaxSegSize) - wanted;
  if (rest > 0) {
    Byte* r = first + wanted;
    r[seg::Kind] = Byte(ffc_SigBLOBSegDeleted);
    PutW(r, seg::Size, Word(rest));
    // Released first, because FreePrim reads the block again for update.
    blk.Release();
    FreePrim(fi, ti, TffInt64::From(nr + wanted), true);
  }
  return TffInt64::From(nr);
}

// wantedSize goes in as the requested bytes and comes back as the granted size, a multiple of 64.
// Sources are tried in order: this transaction's pending frees, then avail_, then a new block.
TffInt64 TffBaseBLOBResourceMgr::GetSegment(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wantedSize) {
  TffPadlockGuard g(padlock_);
  if (wantedSize > DWORD(fi->fiMaxSegSize)) throw Exception("Requesting too large segment.");
  Load(fi, ti);
  DWORD wanted = RoundUp64(std::max<DWORD>(wantedSize, 1));
  TffInt64 out;
  if (TakePending(fi, ti, minSize, wanted, out)) {
    wantedSize = wanted;
    return out;
  }
  // Example: minSize 50 and wantedSize 100 give wanted 128 and minimum 64. If the largest
  // available size is 96, target is 64, and an exact 64 or else the 96 (split) is used, granting
  // 64. The older manager always insists on the full wanted size.
  DWORD minimum = std::min(RoundUp64(std::max<DWORD>(minSize, 1)), wanted);
  if (dynamic_cast<Tff210BLOBResourceMgr*>(this) != nullptr) minimum = wanted;
  DWORD got = 0;
  if (!avail_.empty() && avail_.begin()->first >= minimum) {
    const DWORD target = avail_.begin()->first >= wanted ? wanted : minimum;
    if (TakeAvailable(fi, ti, target, out, got)) {
      wantedSize = got;
      return out;
    }
  }
  out = NewBLOBBlock(fi, ti, wanted);
  wantedSize = wanted;
  return out;
}

// Reuses a segment this transaction freed (mark 1). Larger ones are remembered, the last seen
// winning, and the first one no larger than wanted ends the scan: it is taken if it reaches
// minimum. Pending sizes 256, 192, 64 with wanted 128 and minimum 64 give 64, and wanted becomes
// 64. Sizes 256, 32 give 256, split to 128.
bool TffBLOBResourceMgr::TakePending(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wanted, TffInt64& out) {
  if (!transactional_) return false;
  const DWORD minimum = std::min(RoundUp64(std::max<DWORD>(minSize, 1)), wanted);
  Integer larger = -1, pick = -1;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].mark != 1) continue;
    if (pending_[i].size > wanted) {
      larger = Integer(i);
      continue;
    }
    if (pending_[i].size >= minimum) pick = Integer(i);
    break;
  }
  if (pick < 0) pick = larger;
  if (pick < 0) return false;
  const Pending p = pending_[size_t(pick)];
  pending_.erase(pending_.begin() + pick);
  out = TffInt64::From(p.nr);
  const DWORD take = std::min(p.size, wanted);
  UseSegment(fi, ti, out, p.size, take);
  wanted = take;
  return true;
}

// Takes the first mark-1 segment of at least `wanted` and splits it to exactly that; `wanted` is
// left unchanged.
bool Tff210BLOBResourceMgr::TakePending(PffFileInfo fi, PffTransInfo ti, DWORD, DWORD& wanted, TffInt64& out) {
  if (!transactional_) return false;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (pending_[i].mark != 1 || pending_[i].size < wanted) continue;
    const Pending p = pending_[i];
    pending_.erase(pending_.begin() + long(i));
    out = TffInt64::From(p.nr);
    UseSegment(fi, ti, out, p.size, wanted);
    return true;
  }
  return false;
}

// Mark-1 frees become available; mark-2 segments are already in use and are simply dropped.
void TffBaseBLOBResourceMgr::Commit() {
  TffPadlockGuard g(padlock_);
  for (const auto& p : pending_) {
    if (p.mark == 1) avail_.emplace(p.size, p.nr);
  }
  pending_.clear();
}

void TffBaseBLOBResourceMgr::Rollback() {
  TffPadlockGuard g(padlock_);
  for (const auto& p : pending_) {
    if (p.mark == 2) avail_.emplace(p.size, p.nr);
  }
  pending_.clear();
  // The deleted chain on disk is rolled back with the blocks; freed segments
  // of the transaction were never made available.
}

// Builds NUL-terminated text. In memory, it lists avail_ from the largest size down and then
// pending_; otherwise it walks the disk chain, where a loop ends the walk quietly.
void TffBaseBLOBResourceMgr::ListFreeSegments(PffFileInfo fi, PffTransInfo ti, bool inMemory, TStream& stream) {
  TffPadlockGuard g(padlock_);
  std::string s;
  if (inMemory) {
    Load(fi, ti);
    s += "In-memory deleted chain:\r\n";
    Integer i = 0;
    for (const auto& [size, nr] : avail_) {
      s += Format("%d: Size %d, Offset %d:%d, add\r\n", {i++, Integer(size), Integer(DWORD(nr >> 32)), Integer(DWORD(nr))});
    }
    if (!pending_.empty()) {
      s += "Transaction list:\r\n";
      i = 0;
      for (const auto& p : pending_) {
        s += Format("%d : Size %d, Offset %d:%d", {i++, Integer(p.size), Integer(DWORD(p.nr >> 32)), Integer(DWORD(p.nr))});
        s += ", Pending: ";
        s += p.mark == 1 ? "del" : p.mark == 2 ? "add" : "N/A";
        s += "\r\n";
      }
    } else {
      s += "\r\nTransaction list: EMPTY";
    }
  } else {
    TffHeldBlock hdr;
    ffGetHeaderBlock(fi, ti, false, hdr);
    UInt64 cur = GetQ(*hdr, ffhdr::FirstDelBLOB);
    hdr.Release();
    if (IsNil(cur)) s += "BLOB deleted chain is empty.";
    std::unordered_set<UInt64> seen;
    Integer i = 0;
    while (!IsNil(cur) && seen.insert(cur).second) {
      Seg d;
      GetKind(fi, ti, cur, false, ffc_SigBLOBSegDeleted, d);
      s += Format("%d : Size %d, Offset %d:%d\r\n", {i++, Integer(d.size()), Integer(DWORD(cur >> 32)), Integer(DWORD(cur))});
      cur = GetQ(d.p(), seg::DelNewer);
    }
  }
  s.push_back('\0');
  stream.WriteBuffer(s.data(), Integer(s.size()));
}

// ---- BLOB operations ------------------------------------------------------------------

namespace {

// Asks for `size` bytes with the same minimum, rounded to 64. The header gets length 0, no lookup
// chain, and `kind` in HdrSegCount. Sizes work out as 20 for ordinary BLOBs, 21 + name length for
// file BLOBs (prefix, length byte and name), and 29 + name length for links (plus the 8-byte
// target).
TffInt64 AddHeader(PffFileInfo fi, PffTransInfo ti, DWORD size, Integer kind, const std::string& name,
                   const TffInt64* link, bool mayFail) {
  auto& mgr = TffBaseBLOBResourceMgr::GetMgr(fi);
  DWORD wanted = size;
  TffInt64 nr;
  try {
    nr = mgr.GetSegment(fi, ti, wanted, wanted);
  } catch (const EffException&) {
    // Only file BLOBs and links pass mayFail; they get the all-nil number instead of an exception.
    if (mayFail) return TffInt64{kNil, kNil};
    throw;
  }
  Seg h;
  GetSeg(fi, ti, nr.Value(), true, h);
  Byte* p = h.p();
  p[seg::Kind] = Byte(ffc_SigBLOBSegHeader);
  p[1] = 0;
  ffPutDW(p, seg::HdrLength, 0);
  ffPutDW(p, seg::HdrSegCount, DWORD(kind));
  PutQ(p, seg::HdrLookup, kNilNr);
  if (kind < 0) {
    // Callers cut names to 255 characters, so the length fits its byte.
    p[seg::HdrName] = Byte(name.size());
    std::memcpy(p + seg::HdrName + 1, name.data(), name.size());
    if (link) PutQ(p, seg::HdrName + 1 + int(name.size()), link->Value());
  }
  ChangeBLOBCount(fi, ti, 1);
  return nr;
}

}  // namespace

TffInt64 ffAddBLOB(PffFileInfo fi, PffTransInfo ti) { return AddHeader(fi, ti, 20, 0, {}, nullptr, false); }

TffInt64 ffAddFileBLOB(PffFileInfo fi, PffTransInfo ti, std::string_view fileName) {
  const std::string name(fileName.substr(0, 255));
  return AddHeader(fi, ti, DWORD(21 + name.size()), -1, name, nullptr, true);
}

TffInt64 ffAddBLOBLink(PffFileInfo fi, PffTransInfo ti, std::string_view tableName, const TffInt64& linkedNr) {
  const std::string name(tableName.substr(0, 255));
  return AddHeader(fi, ti, DWORD(29 + name.size()), -2, name, &linkedNr, true);
}

namespace {

// Frees every content and lookup segment of a BLOB (not its header).
void FreeContents(PffFileInfo fi, PffTransInfo ti, Seg& h, bool oldLayout) {
  // File BLOBs, links and BLOBs with no lookup chain free nothing. Each content segment has its
  // kind checked before it is freed, then the lookup segments follow; the header is left to the
  // caller.
  const UInt64 first = GetQ(h.p(), seg::HdrLookup);
  if (Integer(ffGetDW(h.p(), seg::HdrSegCount)) < 0 || IsNil(first)) return;
  const Lookups l = GatherLookups(fi, ti, first, ffc_SigBLOBSegLookup, oldLayout);
  auto& mgr = TffBaseBLOBResourceMgr::GetMgr(fi);
  for (const auto& e : l.entries) {
    Seg c;
    GetKind(fi, ti, e.content, false, ffc_SigBLOBSegContent, c);
    // Released first, because FreeSegment reads the segment again for update.
    c.blk.Release();
    mgr.FreeSegment(fi, ti, TffInt64::From(e.content));
  }
  for (UInt64 s : l.segs) mgr.FreeSegment(fi, ti, TffInt64::From(s));
}

bool OldLayout(PffFileInfo fi) { return fi->fiFFVersion <= ffcOldBLOBVersion; }

}  // namespace

// The header is held for update while its contents are freed, then released before it is freed
// itself and the BLOB count drops.
void ffDeleteBLOB(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr) {
  Seg h;
  GetHeader(fi, ti, blobNr, true, h, true);
  FreeContents(fi, ti, h, OldLayout(fi));
  h.blk.Release();
  TffBaseBLOBResourceMgr::GetMgr(fi).FreeSegment(fi, ti, blobNr);
  ChangeBLOBCount(fi, ti, -1);
}

bool ffFreeEmptyBLOB(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr) {
  Seg h;
  GetHeader(fi, ti, blobNr, false, h, true);
  // Only the length field is checked; contents are not walked before the header is freed.
  if (ffGetDW(h.p(), seg::HdrLength) != 0) return false;
  h.blk.Release();
  TffBaseBLOBResourceMgr::GetMgr(fi).FreeSegment(fi, ti, blobNr);
  ChangeBLOBCount(fi, ti, -1);
  return true;
}

Integer ffGetBLOBLength(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, TffBLOBLinkReader* linkReader,
                        void* cursor) {
  Seg h;
  GetHeader(fi, ti, blobNr, false, h, false);
  const Integer kind = Integer(ffGetDW(h.p(), seg::HdrSegCount));
  // A link without a reader reports length 0.
  if (kind == -2) {
    const std::string table = ShortStrAt(h, seg::HdrName);
    const int at = seg::HdrName + 1 + int(table.size());
    const TffInt64 linked = TffInt64::From(GetQ(h.p(), at));
    return linkReader ? linkReader->GetLength(table, linked, cursor) : 0;
  }
  if (kind == -1) {
    Integer size = 0;
    DWORD dummy = 0;
    // The result code is ignored, so a file that can't be opened reports size 0.
    ReadExternal(fi, ShortStrAt(h, seg::HdrName), 0, 0, nullptr, dummy, &size);
    return size;
  }
  return Integer(ffGetDW(h.p(), seg::HdrLength));
}

bool ffGetFileBLOBName(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, std::string& name) {
  Seg h;
  GetHeader(fi, ti, blobNr, false, h, false);
  if (Integer(ffGetDW(h.p(), seg::HdrSegCount)) != -1) return false;
  name = ShortStrAt(h, seg::HdrName);
  return true;
}

void ffListBLOBSegments(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, TStream& stream) {
  Seg h;
  GetHeader(fi, ti, blobNr, false, h, true);
  const Integer kind = Integer(ffGetDW(h.p(), seg::HdrSegCount));
  std::string s;
  const UInt64 first = GetQ(h.p(), seg::HdrLookup);
  if (kind == -2) {
    s = "This is a BLOB link.";
  } else if (kind == -1) {
    s = "This is a file BLOB.";
  } else if (IsNil(first)) {
    s = "BLOB has been truncated to length zero.";
  } else {
    s = Format("Segment list for BLOB %d:%d \r\n", {Integer(blobNr.iHigh), Integer(blobNr.iLow)});
    const Lookups l = GatherLookups(fi, ti, first, ffc_SigBLOBSegLookup, OldLayout(fi));
    Integer i = 1;
    for (const auto& e : l.entries) {
      TffHeldBlock blk;
      DWORD off = 0;
      ReadBLOBBlock(fi, ti, false, TffInt64::From(e.content), blk, off);
      // Only the kind byte is checked here, and a mismatch throws a plain Exception instead of the
      // server error.
      if (blk.Get()[off] != Byte(ffc_SigBLOBSegContent)) {
        throw Exception(Format("Invalid signature for content segment, offset: %d,%d, signature: %s",
                               {Integer(DWORD(e.content >> 32)), Integer(DWORD(e.content)),
                                std::string(1, char(blk.Get()[off]))}));
      }
      s += Format("Segment %d, %d:%d, Len %d\r\n",
                  {i++, Integer(DWORD(e.content >> 32)), Integer(DWORD(e.content)), Integer(e.count)});
    }
  }
  s.push_back('\0');
  stream.WriteBuffer(s.data(), Integer(s.size()));
}

TffBaseBLOBEngine& TffBaseBLOBEngine::GetEngine(PffFileInfo fi) {
  if (OldLayout(fi)) return gOldEngine;
  return gNewEngine;
}

// ---- Reading ----------------------------------------------------------------------

namespace {

// The common start of both readers: links and file BLOBs, then the bytes of
// an ordinary BLOB from `firstEntry` at `pos`.
Integer ReadSpecial(PffFileInfo fi, Seg& h, DWORD& bytesRead, void* buffer, TffBLOBLinkReader* linkReader,
                    void* cursor, DWORD count, DWORD offset, bool& done) {
  done = true;
  const Integer kind = Integer(ffGetDW(h.p(), seg::HdrSegCount));
  if (kind == -2) {
    const std::string table = ShortStrAt(h, seg::HdrName);
    const TffInt64 linked = TffInt64::From(GetQ(h.p(), seg::HdrName + 1 + int(table.size())));
    return linkReader ? linkReader->Read(table, linked, offset, count, buffer, cursor, bytesRead) : 0;
  }
  if (kind == -1) return ReadExternal(fi, ShortStrAt(h, seg::HdrName), offset, count, buffer, bytesRead, nullptr);
  done = false;
  return 0;
}

// The first entry is read from `pos` and each later one from its start, until `n` is met or the
// entries run out; bytesRead accumulates.
void CopyFrom(PffFileInfo fi, PffTransInfo ti, const Lookups& l, size_t entry, DWORD pos, DWORD n, Byte* dst,
              DWORD& bytesRead) {
  while (n > 0 && entry < l.entries.size()) {
    const DWORD got = CopyOut(fi, ti, l.entries[entry], pos, n, dst);
    dst += got;
    n -= got;
    bytesRead += got;
    pos = 0;
    ++entry;
  }
}

// The data bytes of a full-size older content segment: the block's space after its header, rounded
// down to 64, less the 20-byte segment prefix.
DWORD OldCapacity(PffFileInfo fi) { return DWORD((fi->fiBlockSize - ffcBLOBBlockHeader) / 64 * 64 - 20); }

// Both layouts read alike but for finding the entry that holds `offset`:
// the older one keeps every segment full, the newer one counts per entry.
Integer ReadBLOB(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer, TffBLOBLinkReader* linkReader,
                 void* cursor, const TffInt64& blobNr, DWORD count, DWORD offset, bool oldLayout) {
  bytesRead = 0;
  Seg h;
  GetHeader(fi, ti, blobNr, false, h, false);
  bool done;
  const Integer rc = ReadSpecial(fi, h, bytesRead, buffer, linkReader, cursor, count, offset, done);
  if (done) return rc;
  const DWORD len = ffGetDW(h.p(), seg::HdrLength);
  // An offset at or past the length reads nothing and returns 0.
  if (offset >= len) return 0;
  const DWORD n = std::min(count, len - offset);
  const Lookups l = GatherLookups(fi, ti, GetQ(h.p(), seg::HdrLookup), ffc_SigBLOBSegLookup, oldLayout);
  if (oldLayout) {
    const DWORD cap = OldCapacity(fi);
    // Since every earlier segment holds exactly cap bytes, the entry index is a division: offset
    // 2·cap + 5 means entry 2, position 5.
    CopyFrom(fi, ti, l, offset / cap, offset % cap, n, static_cast<Byte*>(buffer), bytesRead);
    return 0;
  }
  DWORD acc = 0;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    // With entry counts 100, 50, 80, offset 120 skips the first entry (acc 100) and starts in
    // entry 1 at position 20.
    if (offset < acc + l.entries[i].count) {
      CopyFrom(fi, ti, l, i, offset - acc, n, static_cast<Byte*>(buffer), bytesRead);
      break;
    }
    acc += l.entries[i].count;
  }
  return 0;
}

}  // namespace

Integer TffBLOBEngine::Read(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer,
                            TffBLOBLinkReader* linkReader, void* cursor, const TffInt64& blobNr, DWORD count,
                            DWORD offset) {
  return ReadBLOB(fi, ti, bytesRead, buffer, linkReader, cursor, blobNr, count, offset, false);
}

Integer Tff210BLOBEngine::Read(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer,
                               TffBLOBLinkReader* linkReader, void* cursor, const TffInt64& blobNr, DWORD count,
                               DWORD offset) {
  return ReadBLOB(fi, ti, bytesRead, buffer, linkReader, cursor, blobNr, count, offset, true);
}

// ---- Writing and truncating, newer layout -------------------------------------------------

namespace {

void CheckWritable(PffFileInfo fi, Seg& h, const TffInt64& nr) {
  const Integer kind = Integer(ffGetDW(h.p(), seg::HdrSegCount));
  // File BLOBs and links, the negative kinds, can't be written or truncated.
  if (kind < 0) ffRaiseServer(fferrFileBLOBWrite, {fi->fiName, Integer(nr.iLow), Integer(nr.iHigh)});
}

// The checks both layouts make before writing: the BLOB's header, held for
// update, and its length.
DWORD StartWrite(PffFileInfo fi, PffTransInfo ti, DWORD count, DWORD offset, const TffInt64& blobNr, Seg& h) {
  // The end must stay within INT32_MAX. Writes may extend the BLOB but leave no gap: an offset
  // past the length raises, and an offset equal to it appends.
  if (Int64(offset) + Int64(count) > INT32_MAX) ffRaiseServer(fferrBLOBTooBig, {Integer(Int64(offset) + count)});
  GetHeader(fi, ti, blobNr, true, h, false);
  CheckWritable(fi, h, blobNr);
  const DWORD len = ffGetDW(h.p(), seg::HdrLength);
  if (offset > len) {
    ffRaiseServer(fferrOfsNotInBlob, {fi->fiName, Integer(blobNr.iLow), Integer(blobNr.iHigh), Integer(offset),
                                      Integer(len)});
  }
  return len;
}

// The checks both layouts make before truncating, and the cases that need no
// walk of the segments (same length, or none). True when those finished it;
// otherwise `h` holds the header, for update.
bool TruncateTrivially(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr, Seg& h,
                       bool oldLayout) {
  GetHeader(fi, ti, blobNr, true, h, false);
  const DWORD len = ffGetDW(h.p(), seg::HdrLength);
  CheckWritable(fi, h, blobNr);
  // An unchanged length is done at once, and growing through Truncate raises.
  if (newLength == len) return true;
  if (newLength > len) {
    ffRaiseServer(fferrBLOBTruncBeyondEnd, {fi->fiName, Integer(blobNr.iLow), Integer(blobNr.iHigh),
                                            Integer(newLength), Integer(len)});
  }
  if (newLength != 0) return false;
  // Truncating to zero frees every content and lookup segment and resets the header fields.
  FreeContents(fi, ti, h, oldLayout);
  PutQ(h.p(), seg::HdrLookup, kNilNr);
  ffPutDW(h.p(), seg::HdrLength, 0);
  ffPutDW(h.p(), seg::HdrSegCount, 0);
  return true;
}

// A lookup segment for `bytesLeft` more bytes of data.
UInt64 NewLookup(PffFileInfo fi, PffTransInfo ti, const TffInt64& owner, DWORD bytesLeft) {
  const DWORD maxSeg = DWORD(fi->fiMaxSegSize);
  const DWORD entries = DWORD(UInt64(bytesLeft) * 2 / maxSeg + 1);
  DWORD wanted = std::min<DWORD>(ffcBLOBSegmentHeader + ffcLookupEntrySize * entries, maxSeg);
  wanted = std::min(RoundUp64(wanted), maxSeg);
  const TffInt64 nr = TffBaseBLOBResourceMgr::GetMgr(fi).GetSegment(fi, ti, wanted / 2, wanted);
  Seg s;
  GetSeg(fi, ti, nr.Value(), true, s);
  s.p()[seg::Kind] = Byte(ffc_SigBLOBSegLookup);
  s.p()[1] = 0;
  PutQ(s.p(), seg::Owner, owner.Value());
  PutQ(s.p(), seg::Next, kNilNr);
  std::memset(s.p() + seg::Data, 0, s.size() - ffcBLOBSegmentHeader);
  return nr.Value();
}

// Asks for the data plus the prefix, up to fiMaxSegSize, and accepts as little as 64. Write fills
// whatever is granted and moves on. The data area is not cleared.
UInt64 NewContent(PffFileInfo fi, PffTransInfo ti, const TffInt64& owner, DWORD bytesLeft) {
  DWORD wanted = std::min<DWORD>(DWORD(fi->fiMaxSegSize), bytesLeft + ffcBLOBSegmentHeader);
  const TffInt64 nr = TffBaseBLOBResourceMgr::GetMgr(fi).GetSegment(fi, ti, 64, wanted);
  Seg s;
  GetSeg(fi, ti, nr.Value(), true, s);
  s.p()[seg::Kind] = Byte(ffc_SigBLOBSegContent);
  s.p()[1] = 0;
  PutQ(s.p(), seg::Owner, owner.Value());
  PutQ(s.p(), seg::Next, kNilNr);
  return nr.Value();
}

}  // namespace

void TffBLOBEngine::Write(PffFileInfo fi, PffTransInfo ti, const void* buffer, DWORD count, DWORD offset,
                          const TffInt64& blobNr) {
  Seg h;
  const DWORD len = StartWrite(fi, ti, count, offset, blobNr, h);
  const DWORD newLen = std::max(offset + count, len);
  // A zero count returns after the checks with nothing changed.
  if (count == 0) return;
  UInt64 first = GetQ(h.p(), seg::HdrLookup);
  // The first write creates a lookup segment sized for the whole new length and records it in the
  // header.
  if (IsNil(first)) {
    first = NewLookup(fi, ti, blobNr, newLen);
    PutQ(h.p(), seg::HdrLookup, first);
  }
  // The header is released here because later steps read it again through GetHeader.
  h.blk.Release();
  Lookups l = GatherLookups(fi, ti, first, ffc_SigBLOBSegLookup, false);
  // Where the write starts: the entry holding `offset`, or the end of the
  // last one when `offset` is the end of the data.
  size_t entry = l.entries.size();
  DWORD pos = 0;
  DWORD acc = 0;
  for (size_t i = 0; i < l.entries.size(); ++i) {
    if (offset < acc + l.entries[i].count) {
      entry = i;
      pos = offset - acc;
      break;
    }
    acc += l.entries[i].count;
  }
  // With counts 100 and 50, offset 150 matches no entry and starts at position 50 of the last one,
  // so room left there is filled first. If that segment is full, n is 0 and the loop moves on to a
  // new segment. With no entries, the write starts with a new content segment.
  if (entry == l.entries.size() && !l.entries.empty()) {
    entry = l.entries.size() - 1;
    pos = l.entries.back().count;
  }
  const Byte* src = static_cast<const Byte*>(buffer);
  DWORD left = count;
  UInt64 prevContent = entry > 0 ? l.entries[entry - 1].content : kNilNr;
  // The place of the next entry to fill when the known entries run out.
  size_t lookupIdx = 0;
  DWORD slot = 0;
  // New entries go into the slot after the last gathered entry, in the lookup segment that holds
  // it.
  if (!l.entries.empty()) {
    const EntryRef& last = l.entries.back();
    lookupIdx = size_t(std::find(l.segs.begin(), l.segs.end(), last.lookup) - l.segs.begin());
    slot = last.index + 1;
  }
  while (left > 0) {
    if (entry >= l.entries.size()) {
      // A new content segment in the next free entry.
      if (slot >= l.capacity[lookupIdx]) {
        if (lookupIdx + 1 >= l.segs.size()) {
          const UInt64 nl = NewLookup(fi, ti, blobNr, left);
          Seg cur;
          GetSeg(fi, ti, l.segs[lookupIdx], true, cur);
          PutQ(cur.p(), seg::Next, nl);
          Seg s;
          GetSeg(fi, ti, nl, false, s);
          l.segs.push_back(nl);
          l.capacity.push_back((s.size() - ffcBLOBSegmentHeader) / ffcLookupEntrySize);
        }
        ++lookupIdx;
        slot = 0;
        if (l.capacity[lookupIdx] == 0) Corrupt(fi, l.segs[lookupIdx], 'L', 'L');
      }
      const UInt64 c = NewContent(fi, ti, blobNr, left);
      // Each new content segment is linked from the previous one, keeping the content chain in
      // entry order.
      if (!IsNil(prevContent)) {
        Seg p;
        GetKind(fi, ti, prevContent, true, ffc_SigBLOBSegContent, p);
        PutQ(p.p(), seg::Next, c);
      }
      // The new entry starts with count 0; the count is raised once data is copied.
      SetEntry(fi, ti, l.segs[lookupIdx], slot, c, 0);
      l.entries.push_back({l.segs[lookupIdx], slot, c, 0});
      ++slot;
      Seg hh;
      // Each added content segment raises HdrSegCount in the header, which is read again for
      // update.
      GetHeader(fi, ti, blobNr, true, hh, false);
      ffPutDW(hh.p(), seg::HdrSegCount, ffGetDW(hh.p(), seg::HdrSegCount) + 1);
      pos = 0;
    }
    EntryRef& e = l.entries[entry];
    Seg c;
    GetKind(fi, ti, e.content, true, ffc_SigBLOBSegContent, c);
    const DWORD cap = c.size() - ffcBLOBSegmentHeader;
    if (pos > cap) Corrupt(fi, e.content, 'C', 'C');
    // The copy is bounded by the room left in this segment; the rest goes to the following
    // entries.
    const DWORD n = std::min(cap - pos, left);
    std::memcpy(c.p() + seg::Data + pos, src, n);
    const DWORD before = left;
    src += n;
    left -= n;
    if (left > before) throw Exception("BLOB writing is out of whack");
    // The count grows only when the write runs past the segment's old end; overwriting inside it
    // keeps the count.
    if (pos + n > e.count) {
      e.count = pos + n;
      SetEntry(fi, ti, e.lookup, e.index, e.content, e.count);
    }
    prevContent = e.content;
    pos = 0;
    ++entry;
  }
  Seg hh;
  GetHeader(fi, ti, blobNr, true, hh, false);
  // The length becomes max(offset + count, old length).
  ffPutDW(hh.p(), seg::HdrLength, newLen);
}

void TffBLOBEngine::Truncate(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr) {
  Seg h;
  if (TruncateTrivially(fi, ti, newLength, blobNr, h, false)) return;
  auto& mgr = TffBaseBLOBResourceMgr::GetMgr(fi);
  const Lookups l = GatherLookups(fi, ti, GetQ(h.p(), seg::HdrLookup), ffc_SigBLOBSegLookup, false);
  DWORD acc = 0;
  size_t keep = l.entries.size();
  for (size_t i = 0; i < l.entries.size(); ++i) {
    // The kept entry is the first whose end reaches the new length. Counts 100, 50, 80 with new
    // length 120 keep entry 1 with 20 bytes. New length 100 keeps entry 0 whole, because the test
    // is <=.
    if (newLength <= acc + l.entries[i].count) {
      keep = i;
      break;
    }
    acc += l.entries[i].count;
  }
  // Running past every entry means the entry counts add up to less than the header's length.
  if (keep == l.entries.size()) Corrupt(fi, blobNr.Value(), 'C', 'H');
  const EntryRef& k = l.entries[keep];
  SetEntry(fi, ti, k.lookup, k.index, k.content, newLength - acc);
  {
    Seg c;
    GetKind(fi, ti, k.content, true, ffc_SigBLOBSegContent, c);
    // The kept content segment becomes the end of the content chain.
    PutQ(c.p(), seg::Next, kNilNr);
  }
  for (size_t i = keep + 1; i < l.entries.size(); ++i) {
    mgr.FreeSegment(fi, ti, TffInt64::From(l.entries[i].content));
    // Zeroed entries end the list for GatherLookups, so the lookup segment holding the kept entry
    // can still be reused later.
    ClearEntry(fi, ti, l.entries[i].lookup, l.entries[i].index);
  }
  // Later lookup segments are freed whole and cut off.
  const size_t at = size_t(std::find(l.segs.begin(), l.segs.end(), k.lookup) - l.segs.begin());
  if (at + 1 < l.segs.size()) {
    Seg cur;
    GetSeg(fi, ti, l.segs[at], true, cur);
    PutQ(cur.p(), seg::Next, kNilNr);
    cur.blk.Release();
    for (size_t j = at + 1; j < l.segs.size(); ++j) mgr.FreeSegment(fi, ti, TffInt64::From(l.segs[j]));
  }
  ffPutDW(h.p(), seg::HdrLength, newLength);
  // Only keep + 1 entries remain.
  ffPutDW(h.p(), seg::HdrSegCount, DWORD(keep + 1));
}

// ---- Writing and truncating, older layout -------------------------------------------------

namespace {

// Rewrites the older layout's lookup structure for `entries`: one lookup
// segment when they fit, else a chain of full-size segments marked as
// headers. The old lookup segments are freed.
void RebuildOldLookups(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, Seg& h, const Lookups& old,
                       const std::vector<std::pair<UInt64, DWORD>>& entries, DWORD segmentsNeeded) {
  auto& mgr = TffBaseBLOBResourceMgr::GetMgr(fi);
  const DWORD maxSeg = DWORD(fi->fiMaxSegSize);
  const DWORD perMax = (maxSeg - ffcBLOBSegmentHeader) / ffcLookupEntrySize;
  const DWORD total = std::max<DWORD>(segmentsNeeded, DWORD(entries.size()));
  std::vector<UInt64> segs;
  DWORD left = total;
  const bool single = total <= perMax;
  while (left > 0 || segs.empty()) {
    const DWORD here = std::min(left, perMax);
    DWORD wanted = single ? RoundUp64(here * ffcLookupEntrySize + ffcBLOBSegmentHeader) : maxSeg;
    wanted = std::min(wanted, maxSeg);
    const TffInt64 nr = mgr.GetSegment(fi, ti, wanted, wanted);
    Seg s;
    GetSeg(fi, ti, nr.Value(), true, s);
    s.p()[seg::Kind] = Byte(single ? ffc_SigBLOBSegLookup : ffc_SigBLOBSegHeader);
    s.p()[1] = 0;
    PutQ(s.p(), seg::Owner, blobNr.Value());
    PutQ(s.p(), seg::Next, kNilNr);
    std::memset(s.p() + seg::Data, 0, s.size() - ffcBLOBSegmentHeader);
    if (!segs.empty()) {
      Seg p;
      GetSeg(fi, ti, segs.back(), true, p);
      PutQ(p.p(), seg::Next, nr.Value());
    }
    segs.push_back(nr.Value());
    left -= std::min(left, here);
    // `here` is 0 only when total is 0, which leaves one empty segment.
    if (here == 0) break;
  }
  size_t e = 0;
  for (UInt64 sNr : segs) {
    Seg s;
    GetSeg(fi, ti, sNr, true, s);
    const DWORD cap = (s.size() - ffcBLOBSegmentHeader) / ffcLookupEntrySize;
    for (DWORD i = 0; i < cap && e < entries.size(); ++i, ++e) {
      Byte* p = s.p() + seg::Data + ffcLookupEntrySize * i;
      PutQ(p, 0, entries[e].first);
      ffPutDW(p, 8, entries[e].second);
    }
  }
  // The old lookup segments are freed only after the entries were copied; the content segments are
  // untouched.
  for (UInt64 sNr : old.segs) mgr.FreeSegment(fi, ti, TffInt64::From(sNr));
  PutQ(h.p(), seg::HdrLookup, segs.front());
}

std::vector<std::pair<UInt64, DWORD>> EntryList(const Lookups& l) {
  std::vector<std::pair<UInt64, DWORD>> v;
  for (const auto& e : l.entries) v.emplace_back(e.content, e.count);
  return v;
}

// Rewrites every slot of every lookup segment in chain order, zeroing the slots past the last
// entry.
void WriteOldEntries(PffFileInfo fi, PffTransInfo ti, const Lookups& l,
                     const std::vector<std::pair<UInt64, DWORD>>& entries) {
  // Entries keep their places: the structure holds room for all of them.
  size_t e = 0;
  for (size_t k = 0; k < l.segs.size(); ++k) {
    Seg s;
    GetSeg(fi, ti, l.segs[k], true, s);
    for (DWORD i = 0; i < l.capacity[k]; ++i, ++e) {
      Byte* p = s.p() + seg::Data + ffcLookupEntrySize * i;
      if (e < entries.size()) {
        PutQ(p, 0, entries[e].first);
        ffPutDW(p, 8, entries[e].second);
      } else {
        std::memset(p, 0, ffcLookupEntrySize);
      }
    }
  }
}

// A content segment of the older layout holding `bytes` (data copied from
// `from` when given); linked after `prev`.
UInt64 OldContent(PffFileInfo fi, PffTransInfo ti, const TffInt64& owner, DWORD bytes, UInt64 prev,
                  const Byte* from, DWORD fromLen) {
  const UInt64 c = NewContent(fi, ti, owner, bytes);
  if (from && fromLen) {
    Seg s;
    GetSeg(fi, ti, c, true, s);
    std::memcpy(s.p() + seg::Data, from, fromLen);
  }
  if (!IsNil(prev)) {
    Seg p;
    GetKind(fi, ti, prev, true, ffc_SigBLOBSegContent, p);
    PutQ(p.p(), seg::Next, c);
  }
  return c;
}

}  // namespace

void Tff210BLOBEngine::Write(PffFileInfo fi, PffTransInfo ti, const void* buffer, DWORD count, DWORD offset,
                             const TffInt64& blobNr) {
  Seg h;
  const DWORD len = StartWrite(fi, ti, count, offset, blobNr, h);
  if (count == 0) return;
  const DWORD cap = OldCapacity(fi);
  const DWORD newLen = std::max(offset + count, len);
  // Whole segments needed for the new length: 2·cap + 1 bytes need 3.
  const DWORD needed = (newLen + cap - 1) / cap;
  Lookups l;
  UInt64 first = GetQ(h.p(), seg::HdrLookup);
  if (!IsNil(first)) l = GatherLookups(fi, ti, first, ffc_SigBLOBSegLookup, true);
  auto entries = EntryList(l);
  if (newLen > len) {
    DWORD room = 0;
    for (DWORD c : l.capacity) room += c;
    if (room < needed) {
      // The chain is gathered again so that `l` describes the new lookup segments that
      // WriteOldEntries fills.
      RebuildOldLookups(fi, ti, blobNr, h, l, entries, needed);
      l = GatherLookups(fi, ti, GetQ(h.p(), seg::HdrLookup), ffc_SigBLOBSegLookup, true);
    }
    // A last content segment smaller than the maximum is replaced by a larger
    // one before data is appended to it.
    if (!entries.empty()) {
      auto& last = entries.back();
      Seg c;
      GetKind(fi, ti, last.first, false, ffc_SigBLOBSegContent, c);
      const DWORD lastCap = c.size() - ffcBLOBSegmentHeader;
      // Replacement happens only when the new length reaches past what the last segment can hold.
      if (lastCap < cap && newLen > (DWORD(entries.size()) - 1) * cap + lastCap) {
        std::vector<Byte> data(c.p() + seg::Data, c.p() + seg::Data + std::min(last.second, lastCap));
        c.blk.Release();
        const UInt64 prev = entries.size() > 1 ? entries[entries.size() - 2].first : kNilNr;
        // The new last segment is sized for its share of the new length, at most cap bytes.
        const DWORD want = std::min(cap, newLen - (DWORD(entries.size()) - 1) * cap);
        const UInt64 nc = OldContent(fi, ti, blobNr, want, prev, data.data(), DWORD(data.size()));
        TffBaseBLOBResourceMgr::GetMgr(fi).FreeSegment(fi, ti, TffInt64::From(last.first));
        last.first = nc;
      }
    }
  }
  const Byte* src = static_cast<const Byte*>(buffer);
  DWORD at = offset;
  DWORD left = count;
  while (left > 0) {
    // An offset that is an exact multiple belongs to the end of the previous
    // segment only when nothing follows; writing goes on in the next.
    const size_t idx = at / cap;
    const DWORD pos = at % cap;
    // Missing entries are created up to idx, each sized for its share of the new length. With
    // length cap, offset cap and count 10, entry 1 is created with 10 bytes.
    while (entries.size() <= idx) {
      const DWORD bytes = std::min(cap, newLen - DWORD(entries.size()) * cap);
      const UInt64 prev = entries.empty() ? kNilNr : entries.back().first;
      entries.emplace_back(OldContent(fi, ti, blobNr, bytes, prev, nullptr, 0), 0);
    }
    Seg c;
    GetKind(fi, ti, entries[idx].first, true, ffc_SigBLOBSegContent, c);
    const DWORD segCap = c.size() - ffcBLOBSegmentHeader;
    // A position at or past the segment's capacity means an earlier segment wasn't full.
    if (pos >= segCap) Corrupt(fi, entries[idx].first, 'C', 'C');
    const DWORD n = std::min(segCap - pos, left);
    std::memcpy(c.p() + seg::Data + pos, src, n);
    entries[idx].second = std::max(entries[idx].second, pos + n);
    src += n;
    at += n;
    left -= n;
  }
  // Entry changes reach the lookup slots only here, after all data is copied.
  WriteOldEntries(fi, ti, l, entries);
  ffPutDW(h.p(), seg::HdrLength, newLen);
  ffPutDW(h.p(), seg::HdrSegCount, DWORD(entries.size()));
}

void Tff210BLOBEngine::Truncate(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr) {
  Seg h;
  if (TruncateTrivially(fi, ti, newLength, blobNr, h, true)) return;
  auto& mgr = TffBaseBLOBResourceMgr::GetMgr(fi);
  const DWORD cap = OldCapacity(fi);
  const Lookups l = GatherLookups(fi, ti, GetQ(h.p(), seg::HdrLookup), ffc_SigBLOBSegLookup, true);
  auto entries = EntryList(l);
  // The last kept entry and its bytes: new length cap + 5 keeps entry 1 with 5 bytes, and 2·cap
  // keeps entry 1 whole.
  const size_t keep = (newLength - 1) / cap;  // the last kept entry
  if (keep >= entries.size()) Corrupt(fi, blobNr.Value(), 'C', 'H');
  const DWORD kept = newLength - DWORD(keep) * cap;
  // The last kept segment is replaced by one just large enough.
  {
    Seg c;
    GetKind(fi, ti, entries[keep].first, false, ffc_SigBLOBSegContent, c);
    std::vector<Byte> data(c.p() + seg::Data, c.p() + seg::Data + std::min(kept, c.size() - ffcBLOBSegmentHeader));
    c.blk.Release();
    const UInt64 prev = keep > 0 ? entries[keep - 1].first : kNilNr;
    // The new segment is obtained before the old one is freed.
    const UInt64 nc = OldContent(fi, ti, blobNr, kept, prev, data.data(), DWORD(data.size()));
    mgr.FreeSegment(fi, ti, TffInt64::From(entries[keep].first));
    entries[keep] = {nc, kept};
  }
  for (size_t i = keep + 1; i < entries.size(); ++i) mgr.FreeSegment(fi, ti, TffInt64::From(entries[i].first));
  entries.resize(keep + 1);
  // Lookup segments are not shrunk; their slots past the kept entries are zeroed.
  WriteOldEntries(fi, ti, l, entries);
  ffPutDW(h.p(), seg::HdrLength, newLength);
  ffPutDW(h.p(), seg::HdrSegCount, DWORD(keep + 1));
}
