// BLOB storage: values kept outside the record in 64-byte aligned segments
// of BLOB blocks. A BLOB is a header segment, lookup segments that list its
// content segments, and the content segments; freed segments form a doubly
// linked chain anchored in the file header and are reused by size. Files of
// engine version 21000 and older use the older layout (content segments of
// one fixed capacity), later files the newer one.
//
// Structures read from the file are checked: a bad number, a segment of the
// wrong kind, an entry or chain pointing outside its block, or a looping
// chain gives the codes 33, 48 to 54, never a crash or an endless walk.
// File BLOBs may only name files inside the table's own folder.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "db/storage/fftbstrm.h"

inline constexpr DWORD ffc_SigBLOBBlock = 0x48424646;  // "FFBH"
inline constexpr Integer ffcBLOBBlockHeader = 28;
inline constexpr Integer ffcBLOBSegmentHeader = 20;
inline constexpr Integer ffcBLOBSegmentAlign = 64;
inline constexpr Integer ffcLookupEntrySize = 12;
inline constexpr Integer ffcOldBLOBVersion = 21000;

inline constexpr Integer fferrBLOBDeleted = 48;
inline constexpr Integer fferrBadBLOBNr = 49;
inline constexpr Integer fferrBadBLOBBlock = 50;
inline constexpr Integer fferrBadBLOBSeg = 51;
inline constexpr Integer fferrBLOBTruncBeyondEnd = 52;
inline constexpr Integer fferrOfsNotInBlob = 53;
inline constexpr Integer fferrFileBLOBWrite = 54;
inline constexpr Integer fferrBLOBTooBig = 115;
// Result codes of file BLOBs.
inline constexpr Integer DBIERR_FF_FileBLOBOpen = 15440;
inline constexpr Integer DBIERR_FF_FileBLOBRead = 15441;
inline constexpr Integer DBIERR_FF_FileBLOBClose = 15442;

// Segment kinds.
inline constexpr char ffc_SigBLOBSegHeader = 'H', ffc_SigBLOBSegContent = 'C', ffc_SigBLOBSegLookup = 'L',
                      ffc_SigBLOBSegDeleted = 'D';

// Reads the BLOB that a link names in another table (supplied by the cursor
// layer).
class TffBLOBLinkReader {
 public:
  virtual ~TffBLOBLinkReader() = default;
  virtual Integer GetLength(const std::string& tableName, const TffInt64& blobNr, void* cursor) = 0;
  virtual Integer Read(const std::string& tableName, const TffInt64& blobNr, DWORD offset, DWORD count,
                       void* buffer, void* cursor, DWORD& bytesRead) = 0;
};

// The BLOB block holding `blobNr` and the segment's offset in it (codes 49,
// 33, 50).
void ReadBLOBBlock(PffFileInfo fi, PffTransInfo ti, bool forUpdate, const TffInt64& blobNr, TffHeldBlock& out,
                   DWORD& offsetInBlock);
bool ffIsValidBLOBNr(const TffInt64& blobNr, DWORD log2BlockSize);

TffInt64 ffAddBLOB(PffFileInfo fi, PffTransInfo ti);
// -1 (all ones) when no segment can be had.
TffInt64 ffAddFileBLOB(PffFileInfo fi, PffTransInfo ti, std::string_view fileName);
// Whether a file BLOB's name lies inside the table's folder (a relative
// name counts from there; the file need not exist yet). Reads take their
// data only from there, so a name outside can never be read back.
bool ffFileBLOBInTableFolder(PffFileInfo fi, std::string_view fileName);
TffInt64 ffAddBLOBLink(PffFileInfo fi, PffTransInfo ti, std::string_view tableName, const TffInt64& linkedNr);
void ffDeleteBLOB(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr);
bool ffFreeEmptyBLOB(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr);
Integer ffGetBLOBLength(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, TffBLOBLinkReader* linkReader,
                        void* cursor);
bool ffGetFileBLOBName(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, std::string& name);
// A readable list of the content segments, ending with one zero byte.
void ffListBLOBSegments(PffFileInfo fi, PffTransInfo ti, const TffInt64& blobNr, TStream& stream);

// Read, truncate and write of one on-disk layout.
class TffBaseBLOBEngine : public TffObject {
 public:
  // The engine for the file's version.
  static TffBaseBLOBEngine& GetEngine(PffFileInfo fi);
  // Reads min(count, length - offset) bytes. Returns 0, or 15440..15442 for
  // a file BLOB whose file cannot be opened, read or closed.
  virtual Integer Read(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer,
                       TffBLOBLinkReader* linkReader, void* cursor, const TffInt64& blobNr, DWORD count,
                       DWORD offset) = 0;
  virtual void Truncate(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr) = 0;
  virtual void Write(PffFileInfo fi, PffTransInfo ti, const void* buffer, DWORD count, DWORD offset,
                     const TffInt64& blobNr) = 0;
};

class TffBLOBEngine : public TffBaseBLOBEngine {
 public:
  Integer Read(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer, TffBLOBLinkReader* linkReader,
               void* cursor, const TffInt64& blobNr, DWORD count, DWORD offset) override;
  void Truncate(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr) override;
  void Write(PffFileInfo fi, PffTransInfo ti, const void* buffer, DWORD count, DWORD offset,
             const TffInt64& blobNr) override;
};

class Tff210BLOBEngine : public TffBaseBLOBEngine {
 public:
  Integer Read(PffFileInfo fi, PffTransInfo ti, DWORD& bytesRead, void* buffer, TffBLOBLinkReader* linkReader,
               void* cursor, const TffInt64& blobNr, DWORD count, DWORD offset) override;
  void Truncate(PffFileInfo fi, PffTransInfo ti, DWORD newLength, const TffInt64& blobNr) override;
  void Write(PffFileInfo fi, PffTransInfo ti, const void* buffer, DWORD count, DWORD offset,
             const TffInt64& blobNr) override;
};

// The free segments of one BLOB file, kept in its open-file record. Segments
// freed or taken in a transaction become final for reuse at its commit.
class TffBaseBLOBResourceMgr : public TffObject {
 public:
  ~TffBaseBLOBResourceMgr() override = default;
  // The file's manager, made on first use.
  static TffBaseBLOBResourceMgr& GetMgr(PffFileInfo fi);
  // A segment of at least `minSize` and at most `wantedSize` bytes; the size
  // obtained comes back in `wantedSize`.
  TffInt64 GetSegment(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wantedSize);
  void FreeSegment(PffFileInfo fi, PffTransInfo ti, const TffInt64& segNr);
  void Commit();
  void Rollback();
  // The free segments as text: the lists in memory, or the chain on disk.
  void ListFreeSegments(PffFileInfo fi, PffTransInfo ti, bool inMemory, TStream& stream);
  // Available segments by size (tests and statistics).
  size_t AvailableCount() const { return avail_.size(); }

 protected:
  explicit TffBaseBLOBResourceMgr(bool transactional) : transactional_(transactional) {}
  // Newer layout: pending segments first, then best fit; older: first fit.
  virtual bool TakePending(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wanted, TffInt64& out) = 0;
  bool TakeAvailable(PffFileInfo fi, PffTransInfo ti, DWORD target, TffInt64& out, DWORD& got);
  void UseSegment(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr, DWORD size, DWORD wanted);

  struct Pending {
    DWORD size;
    UInt64 nr;
    Byte mark;  // 1 freed in this transaction, 2 taken in this transaction
  };
  void Load(PffFileInfo fi, PffTransInfo ti);
  void Unlink(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr);
  void FreePrim(PffFileInfo fi, PffTransInfo ti, const TffInt64& nr, bool toPending);
  TffInt64 NewBLOBBlock(PffFileInfo fi, PffTransInfo ti, DWORD wanted);

  TffPadlock padlock_;
  bool loaded_ = false;
  bool transactional_;
  std::multimap<DWORD, UInt64, std::greater<DWORD>> avail_;
  std::vector<Pending> pending_;
};

class TffBLOBResourceMgr : public TffBaseBLOBResourceMgr {
 public:
  explicit TffBLOBResourceMgr(bool transactional) : TffBaseBLOBResourceMgr(transactional) {}

 protected:
  bool TakePending(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wanted, TffInt64& out) override;
};

class Tff210BLOBResourceMgr : public TffBaseBLOBResourceMgr {
 public:
  explicit Tff210BLOBResourceMgr(bool transactional) : TffBaseBLOBResourceMgr(transactional) {}

 protected:
  bool TakePending(PffFileInfo fi, PffTransInfo ti, DWORD minSize, DWORD& wanted, TffInt64& out) override;
};
