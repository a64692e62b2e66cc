// Journal files: how a commit's block images are laid out on disk, how a
// journal is read back and checked, and the recovery routine that replays a
// complete journal (or discards an incomplete one) before the tables of its
// folder are used.
//
// Layout (little-endian): an 8-byte header, "JFFH" and a state word (0
// incomplete; anything else complete), then records of a 276-byte header
// ("JFRH", block number, block size, image kind 1 before / 0 after, the table
// file's full path zero-terminated in 260 bytes) each followed by the block
// image, never encoded. The last four bytes of the path field, which a path of
// at most 255 characters never reaches, hold a CRC-32 of the journal's seed,
// the record header (with those bytes zero) and its image: a journal whose
// state says complete but whose records do not all check out was cut short by
// a crash before its flush returned, and no table block the committed state
// uses was written for it.
//
// The state word of a complete journal is a random nonce, and it is the seed
// of every record's checksum. Journal files are reused: a crash while a new
// journal overwrites an old one can leave the new header and first records
// followed by the old journal's records, each of them whole. Under the new
// seed those old records no longer check out, so the journal reads back as
// incomplete instead of as a commit made of two transactions' blocks. (State
// 1 marks a journal written before seeds; its records carry no seed.)
//
// A crash can also cut a journal exactly between two records, leaving a
// shorter journal whose every record checks out. So the last record of a
// seeded journal adds 2 to its kind (3 before / 2 after), and a seeded
// journal is complete only when its last record, and no other, says so.
// What follows the marked record is left over from a longer journal the
// file held before (a reused file keeps its length) and is not read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/storage/fffile.h"

inline constexpr DWORD ffc_SigJournalHeader = 0x4846464A;  // "JFFH"
inline constexpr DWORD ffc_SigJournalRecord = 0x4852464A;  // "JFRH"
inline constexpr Integer ffcJournalRecordHeader = 276;
inline constexpr Integer ffcJournalHeader = 8;
inline constexpr Integer ffcJournalCRCOffset = 272;
inline constexpr const char* ffcJournalExt = "FF$";
// Added to a record's kind (1 before, 0 after image) on the last record.
inline constexpr DWORD ffcJournalLastRecord = 2;

// CRC-32 (the reflected 0xEDB88320 polynomial) of `n` bytes, continuing `crc`.
DWORD ffJournalCRC(const Byte* p, size_t n, DWORD crc = 0);
// The checksum a record carries: `header` is its 276-byte header (the CRC
// field is taken as zero), `seed` the state word of its journal.
DWORD ffJournalRecordCRC(const Byte* header, const Byte* image, DWORD size, DWORD seed);

// Builds a journal in memory, so that it reaches the file in one write.
class TffJournalBuilder {
 public:
  TffJournalBuilder();
  // REQUIRES: `file` is at most 255 characters; `size` bytes at `image`.
  void Add(const std::string& file, DWORD block, bool before, const Byte* image, DWORD size);
  // Room for `bytes` in all, so that the records are added without copying.
  void Reserve(size_t bytes) { bytes_.reserve(bytes); }
  // Sets the state word (1 once every record is in).
  void SetComplete(bool complete);
  const std::vector<Byte>& Bytes() const;
  Integer Records() const { return records_; }

 private:
  // Sets or clears the last-record mark of the record at `at` and checksums
  // the record.
  void Seal(size_t at, bool last) const;

  // The last record's checksum is written when the bytes are asked for or
  // the next record comes: a record's checksum covers its last-record mark,
  // so each record is checksummed once, when its mark is known.
  mutable std::vector<Byte> bytes_;
  Integer records_ = 0;
  DWORD seed_;  // the state word once complete: never 0 (incomplete) nor 1 (unseeded)
  size_t last_ = 0;  // where the last record added starts (0: none yet)
  mutable bool lastSealed_ = true;  // the last record carries its mark and checksum
};

// One record read back from a journal.
struct TffJournalRecord {
  std::string file;
  DWORD block = 0;
  bool before = false;
  std::vector<Byte> image;
  // The LSN the image carries (offset 12), the committing transaction's for
  // an after image.
  DWORD LSN() const;
};

enum class TffJournalState {
  NotAJournal,  // no "JFFH" signature: not ours, left alone
  Incomplete,   // state 0, or records that do not check out
  Complete,
};

// Reads and checks the journal `name`; the records of a complete journal go
// to `records` when given. File errors raise (the caller decides).
TffJournalState ffReadJournal(TffFileSystem& fs, const std::string& name, std::vector<TffJournalRecord>* records);

// Writes the images of one kind (after images when `afterImages`, else before
// images) into their table files and flushes every file written. Images of a
// table file that no longer exists are skipped: there is nothing left to
// mend. With `skipNewer`, an after image is not written over a block whose
// LSN on disk is already higher (in serial-number order, so LSNs that wrapped
// compare right): that block belongs to a later transaction whose journal is
// gone, and the journal being replayed is one whose mark of done was lost.
// Encrypted files are written encoded, as the table layer writes them.
void ffReplayJournal(TffFileSystem& fs, const std::vector<TffJournalRecord>& records, bool afterImages,
                     bool skipNewer);

struct TffRecoveryReport {
  std::vector<std::string> replayed;   // complete journals written forward and removed
  std::vector<std::string> discarded;  // incomplete journals removed
  std::vector<std::string> failed;     // files that could not be read as journals, left in place
  // Complete journals whose replay failed, left in place: their tables may
  // be torn and must not be used until a later recovery succeeds.
  std::vector<std::string> unreplayed;
  std::string error;  // the first replay error
};

// Recovers every journal of `folder`: complete ones are replayed forward in
// the order of their transactions' LSNs and removed, incomplete ones removed,
// files that are not journals left alone. A journal whose replay fails stays
// for the next attempt. REQUIRES: no table of the folder is open.
TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder);
