// Journal files: how a commit's block images are laid out on disk, how a
// journal is read back and checked, and the recovery routine that replays a
// complete journal (or discards an incomplete one) before the tables of its
// folder are used.
//
// Layout (little-endian): an 8-byte header, "JFFH" and a state word (0
// incomplete; anything else complete), then records of a 276-byte header
// ("JFRH", block number, block size, image kind 1 before / 0 after, the table
// file's name zero-terminated in 260 bytes) each followed by the block
// image, never encoded. The name is the file's name within the journal's
// folder, so that a folder copied or moved recovers its own tables; journals
// written before that hold the full path, which recovery takes only when it
// lies in the folder being recovered (ffPlaceJournalRecords). The last four bytes of the path field, which a path of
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
//
// A seeded journal may also hold change records ("JFRC", always after
// images): the same header, block size included, followed by the LSN of the
// image the changes apply to (the base), a DWORD n and n bytes of ranges
// (DWORD offset, DWORD length, the bytes), ascending and within the block,
// the first always covering the block's first 16 bytes (its LSN among them).
// The checksum covers the header and all that follows it. A commit writes one
// only for a block that a sealed journal of its folder holds already (rule 13
// of the commit protocol, ffsrcommit.h), so that at a recovery the block's records
// from a full image on form a chain, each record's base the LSN of the one
// before it. Journals written before change records existed hold full images
// only and read as they always did.
//
// A journal file may hold the journals of several commits of its folder.
// After the first, whose header is the file's, each follows right after the
// record marked last of the one before, with a 16-byte header of its own
// ("JFFN", its state word, the state word of the journal before it, 0) and
// records checksummed with its own seed. A following journal counts only
// when the link names the journal before it, its state word is neither 0 nor
// 1 and its records check out up to the one marked last; reading stops at
// the first that does not. So what a reused file keeps from an earlier use
// never counts (its links name seeds no longer there), a crash while a
// following journal is written leaves the journals before it complete, and
// marking the first journal incomplete takes back every journal of the file.
//
// The journals of a folder form one chain in commit order, across files:
// each carries its number in the chain and the state word of the journal
// before it (0 for the first after a checkpoint that marked every earlier
// journal done). A following journal keeps its number in the last word of
// its header; the first journal of a file has a 16-byte link after the file
// header ("JFFL", the state word before it, its number, a CRC-32 of its
// seed and those twelve bytes). Journals written since chain ids have a
// 20-byte link instead ("JFFM", the state word before it, its number, the
// chain id, a CRC-32 of its seed and those sixteen bytes); the journals that
// follow in the file carry the same chain id. The chain id is the id of the
// checkpoint mark the folder's journals followed when the chain started
// (below). Recovery replays the chain from its newest
// start and stops at the first number that no complete journal linked to
// the one before it holds: a damaged journal, a lost file, a journal left
// from an earlier use. Journals older than the start were marked done by a
// checkpoint whose tables are flushed (a lost mark brings them back) and are
// not needed. Journals from before links (no "JFFL", number 0) replay as
// they always did, oldest transaction first.
//
// The checkpoint mark. The folder's FFSTRAN.CFG holds, after its 12 bytes of
// LSN counter and rebase time, the number of the newest journal of the chain
// whose every block the table files hold, flushed (4 bytes), and a CRC-32 of
// those bytes (4 bytes, seeded so that zeros do not check out): the mark of
// older builds, which this one writes as no mark. At 20 follows the mark of
// chain ids (16 bytes): a random id of its own, made each time a mark is
// written, the id of the mark before it, the number, and a CRC-32 seeded
// apart from the older mark's. The journals of a folder carry, as their
// chain id, the id of the mark in force when their chain started. So the
// journals the mark leaves out (whose marks of done a crash took back) are
// those that carry the id of the mark before it, numbered at or below its
// number; those that carry its own id, numbered above it, are the chain
// after it. A checkpoint makes the marks of done of the chain before the
// last one durable before it writes a new mark, so no third kind of journal
// can be on disk complete. A journal of any other kind, or numbered outside
// its range, says that the mark is not this folder's own (taken from another
// folder or a later backup) or not its latest: recovery then leaves out
// nothing and compares LSNs, as for a folder whose file holds no valid mark
// (written before marks, or withdrawn after a failure). The older mark
// applies to journals without chain ids only. At 48 (after the reserve,
// below) the number of the first journal of the chain after the mark (4
// bytes) and a CRC-32 of it seeded by the mark's id: the chain's numbers
// need not start just past the mark's (the open's mark covers no more than
// the recovery's did, and numbers skip the reserve), so a chain whose first
// file is gone says by it how many commits that file held. Bytes an older
// build left there, or a torn write, read as not known; where the file
// holds no reserve either (written by a build from before both, whose
// chain after a mark took the next number), the chain started just past
// the mark's number.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/storage/fffile.h"
#include "db/storage/ffsrfrec.h"

inline constexpr DWORD ffc_SigJournalHeader = 0x4846464A;  // "JFFH"
inline constexpr DWORD ffc_SigJournalRecord = 0x4852464A;  // "JFRH"
inline constexpr DWORD ffc_SigJournalChanges = 0x4352464A;  // "JFRC"
inline constexpr Integer ffcJournalRecordHeader = 276;
inline constexpr Integer ffcJournalHeader = 8;
inline constexpr DWORD ffc_SigJournalFollowing = 0x4E46464A;  // "JFFN"
inline constexpr Integer ffcJournalFollowingHeader = 16;
inline constexpr DWORD ffc_SigJournalLink = 0x4C46464A;  // "JFFL"
inline constexpr Integer ffcJournalLinkHeader = 16;
inline constexpr DWORD ffc_SigJournalChainLink = 0x4D46464A;  // "JFFM"
inline constexpr Integer ffcJournalChainLinkHeader = 20;
inline constexpr Integer ffcJournalCRCOffset = 272;
inline constexpr const char* ffcJournalExt = "FF$";
// Added to a record's kind (1 before, 0 after image) on the last record.
inline constexpr DWORD ffcJournalLastRecord = 2;

// CRC-32 (the reflected 0xEDB88320 polynomial) of `n` bytes, continuing `crc`.
DWORD ffJournalCRC(const Byte* p, size_t n, DWORD crc = 0);
// The checksum a record carries: `header` is its 276-byte header (the CRC
// field is taken as zero), `seed` the state word of its journal; `size`
// bytes of data at `image` follow the header.
DWORD ffJournalRecordCRC(const Byte* header, const Byte* image, DWORD size, DWORD seed);

// The bytes of data that follow the record header at `h`, of which `avail`
// bytes (header included) are in memory; 0 when the header is no record's
// of a journal with state word `seed`, or its data runs past `avail`, or a
// change record's ranges do not lie in order within its block.
size_t ffJournalRecordData(const Byte* h, size_t avail, DWORD seed);

// Builds a journal in memory, so that it reaches the file in one write.
class TffJournalBuilder {
 public:
  // A journal of its own file; with `follows`, one that follows the journal
  // whose state word that is in the same file. With a `number` (from 1),
  // the journal is linked into its folder's chain: number `number`, after
  // the journal whose state word is `before` (0: the chain's start), with
  // chain id `chain` (0: a link of the form without chain ids). A
  // following journal's `before` is `follows`, its chain the file's.
  explicit TffJournalBuilder(DWORD follows = 0, DWORD before = 0, DWORD number = 0, DWORD chain = 0);
  DWORD Seed() const { return seed_; }
  // The bytes of its headers (file header and link, or following header).
  static Integer HeaderBytes(bool follows, bool linked, bool chained = true);
  // `file`: the table's name within the journal's folder (or, as older
  // builds wrote, its full path).
  // REQUIRES: `file` is at most 255 characters; `size` bytes at `image`.
  void Add(const std::string& file, DWORD block, bool before, const Byte* image, DWORD size);
  // The after image `to` of a block as what changed against `from` (a
  // change record), or whole when that is hardly smaller. REQUIRES: as Add.
  void AddChanges(const std::string& file, DWORD block, const Byte* from, const Byte* to, DWORD size);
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
  // A new record's header at the end; room for `data` bytes after it.
  Byte* Append(DWORD sig, const std::string& file, DWORD block, bool before, DWORD blockSize, size_t data);

  // The last record's checksum is written when the bytes are asked for or
  // the next record comes: a record's checksum covers its last-record mark,
  // so each record is checksummed once, when its mark is known.
  mutable std::vector<Byte> bytes_;
  Integer records_ = 0;
  DWORD seed_;  // the state word once complete: never 0 (incomplete) nor 1 (unseeded)
  size_t last_ = 0;  // where the last record added starts (0: none yet)
  mutable bool lastSealed_ = true;  // the last record carries its mark and checksum
  std::vector<std::pair<DWORD, DWORD>> ranges_;  // AddChanges' (offset, length) of each range
};

// One record read back from a journal.
struct TffJournalRecord {
  std::string file;
  DWORD block = 0;
  bool before = false;
  // A change record: `image` holds its ranges, not the block, and they
  // apply to the block's image with LSN `baseLSN`.
  bool changes = false;
  DWORD blockSize = 0;
  DWORD baseLSN = 0;
  std::vector<Byte> image;
  // The LSN its image carries, read from the file when the image was not
  // (a journal read to its record headers only); 0 otherwise.
  DWORD headLSN = 0;
  // The LSN the image carries (offset 12), the committing transaction's for
  // an after image.
  DWORD LSN() const;
  DWORD BlockSize() const { return changes || image.empty() ? blockSize : DWORD(image.size()); }
  // Writes the record's image into `block` (BlockSize() bytes): whole, or
  // the changed ranges over the block's previous image.
  void ApplyTo(Byte* block) const;
};

// The after images of one block (table file, block number) among the
// complete journals of a recovery: the LSNs of the newest chain of records,
// `whole` when it starts with a full image.
struct TffBlockChain {
  DWORD from = 0;
  DWORD to = 0;
  bool whole = false;
};
using TffBlockChains = std::map<std::pair<std::string, DWORD>, TffBlockChain>;
// Adds a journal's records; journals are added oldest first.
void ffNoteBlockChains(const std::vector<TffJournalRecord>& records, TffBlockChains& chains);

// One journal of a journal file, in the folder's chain.
struct TffJournalEntry {
  DWORD seed = 0;    // its state word
  DWORD before = 0;  // the state word of the journal before it in the chain
  DWORD number = 0;  // its number in the chain; 0 for a journal from before links
  bool linkValid = false;  // `before` and `number` read back intact
  // Its link names a chain id (`chain`, never 0); false for the link of
  // older builds.
  bool chained = false;
  DWORD chain = 0;
  bool complete = false;   // every record checks out, the last one marked
  // Not complete because a record's layout does not hold together (its
  // header damaged, its image cut short), rather than for a checksum or a
  // last record never marked: what a crash's write cut short does not
  // leave in a journal flushed whole.
  bool torn = false;
  size_t recordsAt = 0;    // where its first record begins in the file
  // Those of a complete journal. Read to its record headers only
  // (TffJournalFile::headersOnly), the first record of each file and kind
  // (before or after image) alone, and the first of each such of the file's
  // header block (block 0), in file order: what the headers tell of a
  // journal not replayed (the files it writes, its LSN, whether it holds
  // records, of which files it journals the header), in memory that no
  // count of records makes grow.
  std::vector<TffJournalRecord> records;
  // How many records a complete journal holds (0 otherwise). Invariant:
  // records.size() == recordCount once its images are read; read to its
  // headers only, records.size() <= recordCount, and 0 only together.
  size_t recordCount = 0;
  DWORD LSN() const;  // its transaction's, from the after images (0: none)
};

// What a journal file holds: no journal (not ours), nothing (state 0, or
// a header cut short), or its journals in file order. A damaged journal
// appears with `complete` false; reading goes on at a journal found to
// follow it, so that what comes after a damaged one is known.
struct TffJournalFile {
  enum Kind { NotAJournal, Empty, Journals } kind = NotAJournal;
  std::vector<TffJournalEntry> journals;
  // Read to its record headers only (ffWalkJournalHeaders): its records
  // carry no images and are the first of each file and kind, and of its
  // header block, alone (TffJournalEntry::records), `complete` says only that the headers and
  // links hold together (no record's checksum was checked), and nothing
  // after a damaged journal is known. Never replayed so.
  bool headersOnly = false;
  // Read to its headers, it held more than ffcMaxHeadersKept journals and
  // such records, and was walked no further: what lies past is not known.
  bool capped = false;
};
TffJournalFile ffParseJournalFile(const std::vector<Byte>& bytes);
// The journals of the open file `file` from their headers alone: a record's
// header and its image's LSN are taken, never the image, read a window of
// up to TffReadWindow::kMaxBytes at a time (its holes not read), so that a
// file of any size costs a read a window, and a few MB of memory at most: a record is kept only as the first of its file and kind
// in its journal, and a file whose journals and such records come to more
// than ffcMaxHeadersKept is walked no further, the journal reached taken
// as damaged (none the engine writes comes near: a checkpoint follows
// ffcMaxSealedJournals journals, each of a few files). File errors raise.
inline constexpr size_t ffcMaxHeadersKept = size_t(1) << 14;
TffJournalFile ffWalkJournalHeaders(PffFileInfo file);
// Hands each record header of the open journal file `file` to `visit`, in
// file order, until it answers false: read as ffWalkJournalHeaders reads
// them, though nothing is kept and no link is checked. True when a
// journal's records could not be walked to its last (damaged, or the file
// cut short), so that what follows is unknown. File errors raise.
bool ffVisitJournalHeaders(PffFileInfo file, const std::function<bool(const TffJournalRecord&)>& visit);
// How many times this process has walked a journal file's layout
// (ffParseJournalFile, ffWalkJournalHeaders): a recovery walks each file it
// reads once. For tests.
UInt64 ffJournalFileWalks();

// Which journals of a folder's files (in any order) a recovery replays, and
// what becomes of the files. Indexes are into `files` and their journals.
struct TffRecoveryPlan {
  std::vector<std::pair<size_t, size_t>> replay;  // (file, journal), in commit order
  // Journals the tables hold already (rule 30 of the commit protocol,
  // ffsrcommit.h), of the chain and of an older chain put back beside it,
  // each chain's in commit order, before those of `replay`: neither
  // replayed nor lost, their files go first, as replayed ones do.
  std::vector<std::pair<size_t, size_t>> held;
  // Journals from before links, ordered by their transactions' LSNs; a
  // chain's journals are in commit order from its start.
  bool legacy = false;
  std::vector<size_t> remove;     // journal files nothing more is needed from
  std::vector<size_t> keepAside;  // files holding journals past the break
  // Commits acknowledged after the break: the complete journals past it and
  // the numbers missing before the newest of them, numbered from `lostFrom`
  // on (lostFrom + lostCommits - lostOlder.size() - 1 the last), and those
  // of `lostOlder`.
  Integer lostCommits = 0;
  DWORD lostFrom = 0;
  // The numbers of complete journals of an older chain than the one from
  // the start (put back after a newer chain wrote the tables): never
  // replayed, their files set aside.
  std::vector<DWORD> lostOlder;
  bool markFits = false;  // the mark given fits the journals and left out those it covers
  // The mark left out the journals it covers: it fits, or fits but for
  // older chains it never knew, put back since (those it covers of its own
  // chain are in the tables all the same).
  bool markCovers = false;
  // The chain id of the journals replayed (0: none, or of older builds).
  DWORD chain = 0;
  // The chain is followed from its oldest journal present, whose start is
  // gone and which no fitting mark resumes (ffPlanRecovery's `resume`).
  bool resumed = false;
  // Every table file the replay writes holds exactly the state the chain
  // continues, with every block it added (ffFindTableMisfits' `exact`), or
  // that chain part way (`begun`): the chain is this folder's, whatever
  // mark the folder holds, and its replay writes every image whatever LSN
  // the block on disk carries (rule 34 of the commit protocol). Set by
  // ffPlanFolderRecovery once the tables are judged.
  bool tablesExact = false;
};
// A folder's checkpoint mark (above): the mark of older builds (`chained`
// false: `number` alone) or one of chain ids.
struct TffCheckpointMark {
  DWORD number = 0;
  bool chained = false;
  DWORD id = 0;    // its own id, never 0 when chained
  DWORD prev = 0;  // the id of the mark before it (0: none known)
  // The number of the first journal that carries its id (0: not known).
  DWORD first = 0;
  // Whether its own word covers the linked journal numbered `number`, of
  // `chain` when `chained`: at or below its number, of the chain it closed
  // (an unchained mark: any unchained journal). The tables hold such a
  // journal where the mark is the folder's latest (rule 19 of the commit
  // protocol: it was written after the tables' flush), which the journals
  // present tell (ffPlanRecovery's markFits and markCovers).
  bool Covers(DWORD number, bool chained, DWORD chain) const {
    if (Integer(number - this->number) > 0) return false;
    return this->chained ? chained && chain == prev : !chained;
  }
  bool operator==(const TffCheckpointMark&) const = default;
};

// With `mark`, the folder's checkpoint mark: linked journals it covers are
// left out, as if their files held them no more, when it fits every
// journal present (`markFits`); one that does not fit leaves out nothing,
// and the tables' LSNs decide.
// With `resume`, a chain whose start is gone and that a fitting mark does
// not resume (a chain set aside, put back after saves that started chains
// of their own, whose marks no longer name it) is followed from its oldest
// journal present all the same (`resumed`): only its tables can say
// whether it may be replayed (ffFindTableMisfits' `exact`).
TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files, std::optional<TffCheckpointMark> mark,
                               bool resume = false);
// The mark of older builds: journal number `checkpointed`.
TffRecoveryPlan ffPlanRecovery(const std::vector<TffJournalFile>& files,
                               std::optional<DWORD> checkpointed = std::nullopt);

// Which table files the journals of a plan continue. A table file's state
// on disk is the LSN in its header, that of the last commit whose header a
// checkpoint (or a commit without a journal pool) wrote into it; the header
// image of each commit names the LSN of the header it replaced (ffhdr::
// ReplacedLSN), so the first journal of a chain that writes a file names the
// state it continues. A file fits when it holds that state or one the chain
// itself wrote (a checkpoint cut short); one whose header is older (restored
// from a backup) or newer (written after the chain: a chain set aside or
// superseded, put back, or a table from a later backup) would take images
// that belong to another state of it, and is never written. A replaced LSN
// of 1 says a state only with the id of the header it replaced: a file that
// no checkpoint wrote since its build holds that state, while an LSN rebase
// leaves 1 in the cache with a stamp that no longer checks out, whose
// commit names no id. Files that do not say (tables of earlier builds,
// files made by the chain) fit, as do journals from before links. A file
// that holds the state but lacks a block the chain added to it without an
// image (an open trimmed it while the chain was set aside) does not fit
// either: the chain's header would count blocks that are not there.
struct TffTableMisfit {
  std::string table;       // the file, its full path
  size_t file = 0;         // the journal file of the chain's first journal that writes it
  DWORD expected = 0;      // the header LSN that journal continues
  DWORD found = 0;         // the header LSN on disk
  bool newer = false;      // found lies past expected (as serial numbers)
  // At the LSN the chain continues, but of another history: the file comes
  // from a twin of the folder (a copy that went on by itself).
  bool twin = false;
  // Another table of the chain holds exactly the state the chain continues:
  // the chain is this folder's, and the misfit was put in from elsewhere.
  bool othersFit = false;
  // The file is in the state the chain continues, but lacks a block the
  // chain added to it without an image (rule 22 of the commit protocol,
  // ffsrcommit.h): an open cut the file back while the chain was set aside.
  std::optional<DWORD> missingBlock;
};
// Every table file of `plan`'s chain that does not fit, in the order the
// chain first writes them; none when all do. Reads only. `files` have their
// records placed (ffPlaceJournalRecords).
// `exact` (when not null) is set when every table file the chain writes
// holds exactly the state the chain continues, as its own header image says
// (a file it holds no image of the header of says none: rule 32),
// with every block the chain added, or is gone (the replay skips it): what
// a chain followed without its start or a fitting mark needs.
// `begun` (when not null) is set as `exact`, except that a file may also
// hold a state the chain's own header image stamped, by its id (both
// stamped; a change record's id is the one its bytes write): a replay of
// the chain a kill cut short, which the next open
// finishes (rule 33 of the commit protocol, ffsrcommit.h).
// Raises EffTableUnread when a table file it must read to judge cannot be
// read (a read error, no right to read it): judged unread, a chain would be
// set aside, or taken, on no word of the tables.
class EffTableUnread : public Exception {
 public:
  EffTableUnread(std::string table, std::string why)
      : Exception("The table file " + table + " cannot be read (" + why + ")."), table_(std::move(table)),
        why_(std::move(why)) {}
  const std::string& Table() const { return table_; }
  const std::string& Why() const { return why_; }

 private:
  std::string table_;  // its full path
  std::string why_;    // ffFileErrorReason's words
};
std::vector<TffTableMisfit> ffFindTableMisfits(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                                               const TffRecoveryPlan& plan, bool* exact = nullptr,
                                               bool* begun = nullptr);

// What a recovery does with a chain that does not fit its tables: with a
// checkpoint mark of chain ids that the chain does not fit either (the
// folder went on from a state without it) and only tables newer than the
// chain among `misfits`, the chain is superseded: nothing is replayed, its
// files are set aside again and its commits counted lost (`plan` altered,
// empty answer). Otherwise the folder is refused: the answer is the text
// that says which tables (every one of `misfits`), which journals and what
// a person can do, and what moving the journals away would cost: the
// commits they hold, in every table they write. `names` are the journal
// files' full paths, `files` what they hold. REQUIRES: `misfits` not empty.
std::string ffSettleTableMisfits(const std::vector<std::string>& names, const std::vector<TffJournalFile>& files,
                                 const std::optional<TffCheckpointMark>& mark,
                                 const std::vector<TffTableMisfit>& misfits, TffRecoveryPlan& plan);

// The table files the after images of `records` write (full paths, as
// placed), those that exist.
std::set<std::string> ffTablesWritten(TffFileSystem& fs, const std::vector<TffJournalRecord>& records);
// Before a recovery writes anything: the folder takes new names and
// removals, every table in `tables` takes writes, and (with `mark`) so does
// FFSTRAN.CFG, tried as its writer would, short of the rename
// (ffTryControlFileWrite). Answers the text of
// the refusal, naming the file or folder (set in `file`) and why; empty when
// everything takes writes. Changes nothing.
std::string ffCheckRecoveryWritable(TffFileSystem& fs, std::string_view folder, const std::set<std::string>& tables,
                                    bool mark, std::string& file);

inline constexpr const char* ffcTransConfigName = "FFSTRAN.CFG";
inline constexpr Integer ffcCheckpointMarkAt = 12;
inline constexpr Integer ffcCheckpointMarkBytes = 8;
inline constexpr Integer ffcChainMarkAt = 20;
inline constexpr Integer ffcChainMarkBytes = 16;
// The bytes of the older builds' checkpoint mark for journal number
// `number`; with `valid` false, bytes that read back as no mark.
std::vector<Byte> ffCheckpointMarkBytes(DWORD number, bool valid = true);
// The bytes written at ffcCheckpointMarkAt for `mark` (the older mark as
// none, then the mark of chain ids); with `valid` false, no mark at all.
std::vector<Byte> ffChainMarkBytes(const TffCheckpointMark& mark, bool valid = true);
// A new id for a mark (and the chain after it): random, never 0 or 1.
DWORD ffNewChainId();
// The id of a chain no mark is written for (rule 19f of the commit
// protocol): with ffcUnmarkedChainBit, which no mark's id has.
inline constexpr DWORD ffcUnmarkedChainBit = 0x80000000u;
DWORD ffNewUnmarkedChainId();

// The folder's reserve of LSNs and journal numbers (rule 27 of the commit
// protocol, ffsrcommit.h): the LSN and the journal number below which everything a save of
// the folder may have stamped lies, flushed before any of them is used, and
// a CRC-32 of those and of the LSN counter's rebase time (bytes 4 to 11 of
// FFSTRAN.CFG), so that a reserve of the round before a rebase, or bytes of
// an older build, read as none.
inline constexpr Integer ffcReserveAt = ffcChainMarkAt + ffcChainMarkBytes;
inline constexpr Integer ffcReserveBytes = 12;
struct TffReserve {
  DWORD lsn = 0;     // no LSN at or past it was handed out
  DWORD number = 0;  // no journal number past it was handed out
};
// The number of the first journal of the chain after a mark of chain ids
// (above), bound to the mark's id.
inline constexpr Integer ffcChainStartAt = ffcReserveAt + ffcReserveBytes;
inline constexpr Integer ffcChainStartBytes = 8;
// The bytes written at ffcChainStartAt for `mark`, whose chain starts at
// `mark.first`. REQUIRES: `mark` is chained.
std::vector<Byte> ffChainStartBytes(const TffCheckpointMark& mark);
// The bytes written at ffcReserveAt for `reserve`, bound to `rebaseTime`
// (the 8 bytes the file holds at 4).
std::vector<Byte> ffReserveBytes(const TffReserve& reserve, const Byte* rebaseTime);
// The reserve in the first `size` bytes of FFSTRAN.CFG; none when they hold
// none that checks out with the rebase time they hold.
std::optional<TffReserve> ffParseReserve(const Byte* cfg, size_t size);

// Names the tables of `files`' records by their full paths in `folder`: a
// name within the folder as this build writes it, or a full path (older
// builds) that lies in `folder`. Answers the first name that does neither
// (a name that climbs out of the folder, or a full path elsewhere: a folder
// copied or moved with journals of older builds), leaving the records as
// they are; empty when all are placed. Such a journal is never replayed
// into another folder, nor into this one on a guess.
std::string ffPlaceJournalRecords(std::vector<TffJournalRecord>& records, std::string_view folder);
std::string ffPlaceJournalRecords(TffJournalFile& file, std::string_view folder);

// Renames the journal file `name` so that no recovery reads it again, under
// a name that says its commits were not recovered (or, with `suffix`, why
// else it was set aside); answers the new name.
inline constexpr const char* ffcUnrecoveredSuffix = ".unrecovered";
inline constexpr const char* ffcForeignSuffix = ".foreign";
std::string ffKeepJournalAside(TffFileSystem& fs, const std::string& name,
                               const char* suffix = ffcUnrecoveredSuffix);
// The name ffKeepJournalAside gives `name`: the first of `name` + `suffix`,
// then with 2, 3, ... after it, that neither exists nor is in `taken`.
std::string ffAsideName(TffFileSystem& fs, const std::string& name, const char* suffix,
                        const std::set<std::string>& taken = {});

// The journal name (no path) the file `fileName` (no path) was set aside
// from: "14.FF$" of "14.FF$.unrecovered" or "14.FF$.foreign2"; empty when
// it is no name ffAsideName gives.
std::string ffNameSetAsideFrom(std::string_view fileName);
// The files set aside from the journal name `name` (a full path) that its
// folder holds (full paths, sorted). Such a file keeps the name's number:
// a put-back gives the name back, so no journal of the engine's takes it
// while one of them lies there.
std::vector<std::string> ffSetAsideFrom(const std::string& name);

// The new content of FFSTRAN.CFG before it is renamed over it (ffsrctrl.h).
inline constexpr const char* ffcTransConfigNewName = "FFSTRAN.CFG.new";

// What an open that sets files aside decided, recorded in FFSTRAN.CFG right
// after the folder's record (ffsrfrec.h; at ffcFolderRecordAt where there is
// none), flushed, before the first file moves: which files go under which
// names, and how many commits the folder loses with them. A later open that
// finds it (a kill cut the first one short) finishes the moves and reports
// the same loss; the open that completes clears it with its mark. Older
// builds read no further than the record, and pass over it.
struct TffSetAsideMove {
  std::string name;   // the file as found (name in the folder, no path)
  std::string aside;  // the name it is given (no path)
  UInt64 size = 0;    // its size then: another file under its name is not it
  // ffSetAsideFileHead of it then: a later journal under its name and size
  // (transaction ids, which name journals, start again each run) differs in
  // its first header's number and LSN (rule 28 of the commit protocol).
  DWORD head = 0;
  bool foreign = false;  // another user's (ffcForeignSuffix), with `owner`
  std::string owner;     // ffForeignOwnership's words, and the commits it held
  // Another user's that could not be read: the commits it holds are in no
  // count, and the loss stays to be told all the same (TffForeignFile).
  bool uncounted = false;
  bool operator==(const TffSetAsideMove&) const = default;
};
struct TffSetAsideDecision {
  Integer lostCommits = 0;  // the folder's loss in all, as the open that decided reported it
  bool superseded = false;  // TffRecoveryReport::keptAsideSuperseded
  // Every file of it has moved: the folder's open that answered with its
  // loss carries it so in its mark (rule 31 of the commit protocol). A file
  // of it found under its name since was put back by a person, not left by
  // a kill, and is read as any journal. A recovery that adds moves to it
  // clears this, before any of them is made.
  bool moved = false;
  // The highest LSN and journal number the open that decided found (those
  // of the files it moves among them): the next open, which reads those
  // files no further, counts past them (rule 27 of the commit protocol).
  DWORD highestLSN = 0;
  DWORD highestNumber = 0;
  // Invariant: names and asides are non-empty, at most 255 bytes, unique.
  std::vector<TffSetAsideMove> moves;
  bool operator==(const TffSetAsideDecision&) const = default;
};
std::vector<Byte> ffSetAsideDecisionBytes(const TffSetAsideDecision& d);
// Which file `name` (a full path) is, for a decision to name it: a checksum
// of its first bytes (a journal's first header among them); 0 when it
// cannot be read. Reads at most a few KiB.
DWORD ffSetAsideFileHead(TffFileSystem& fs, const std::string& name, UInt64 size);
// Whether the file `name` (a full path, of `size` bytes) is the one `m`
// decided on.
bool ffIsDecidedFile(TffFileSystem& fs, const std::string& name, UInt64 size, const TffSetAsideMove& m);
// Whether no file of `d` lies under its own name in `folder` any more:
// each has moved aside (or out of the folder). What a decision marked
// moved says (rule 31 of the commit protocol): one a move of which failed
// is not marked so, or the next open takes the file left behind for one a
// person put back, and overrules the decision.
bool ffDecisionMovedWhole(TffFileSystem& fs, std::string_view folder, const TffSetAsideDecision& d);
// A decision that does not check out (torn, cleared, or other bytes) is none.
std::optional<TffSetAsideDecision> ffParseSetAsideDecision(const Byte* bytes, size_t size);
// The LSN counter and rebase time FFSTRAN.CFG starts with.
inline constexpr Integer ffcTransCounterBytes = 12;
// The head of a decision: its signature, length and checksum, 4 spare.
inline constexpr Integer ffcSetAsideDecisionHead = 16;
// The signature a set-aside decision begins with ("FFSD").
inline constexpr DWORD ffcSetAsideDecisionSig = 0x44534646;

// ---- Preconditions of a recovery ----------------------------------------------------
//
// Code cites these as "precondition N", apart from the commit protocol's
// rules (ffsrcommit.h), which it cites as "rule N of the commit protocol".
//
// Journals and the checkpoint mark tell recovery what to write into the
// tables. It trusts only those whose owner may write every file the
// recovery writes on their word, and that nobody else may change:
//  1. No write bit for group or others (a file 0664 in a folder of a team
//     can be rewritten by the team), and, for a mark, one name only where
//     other users may write the folder (a hard link there may be another
//     user's alias of any file, the engine's own mark among them).
//  2. Owned by the user the engine runs as, or by root; or by the user who
//     owns every table file the folder's journals write (a folder left
//     with journals by its owner and opened by root, as with sudo), or,
//     where they write none, the folder itself. The folder's journals are
//     judged together because they are planned together: one journal's
//     place in the chain decides which of the others are replayed, so a
//     member of a team who made a table of his own in the team's folder
//     does not get his journals trusted beside the server's.
//  3. A journal of the engine's user or root whose only fault is precondition 1's
//     write bit refuses the folder, nothing written or set aside, with the
//     chmod that mends it: only its owner or root can set that bit, so no
//     other user can switch a folder off this way, and set aside it would
//     cost every commit of the chain from it on.
//  4. A journal of the engine's user or root with more than one name is
//     read all the same, through a handle that writes nothing: a name
//     another user added (where he may write the folder and the kernel lets
//     him link files he may not write) changes no byte of it, and only its
//     owner may. Its commits count once whatever names it has (two names of
//     one file are one journal), and every name of it in the folder is
//     removed with it, by name: nothing is written through a link. A linked
//     file that holds no journal (the mark, a table, brought in under a
//     journal's name) is foreign, as a linked mark is.
// Any other journal or mark is foreign: never replayed or trusted as one,
// set aside under its name with ffcForeignSuffix once the recovery is
// sure to go on, and reported naming its owner or its links, with the
// commits it held when it could be read (counted among the lost ones). So
// a member of a team that may write the folder cannot make the engine
// write what he could not write himself, nor block the folder with a file
// of his. The engine makes its journals and marks writable by their owner
// alone, whatever the umask.
//
// Every journal of the engine's own must be read before anything is
// written: one that cannot be read refuses the folder (it may hold the
// commit the chain goes on from, and leaving it out would set every later
// one aside as lost). The refusal names every such journal at once, with
// those precondition 3 refuses.

// Words for who may change a journal or mark with `o`, such as "is owned
// by user bob (uid 1001), mode 0644, ..."; empty when the engine trusts it
// by precondition 2's first half (its own user's, or root's, and
// precondition 1's bits).
std::string ffForeignOwnership(const TffFileOwnership& o);
// The name of the account `uid`; empty when the system lists none.
std::string ffUserName(DWORD uid);
// Whether `o` fails precondition 2's first half only: no write bit for group or
// others, owned by another user than the engine's and root. Such a file is
// trusted or not by the files it writes (ffJudgeOtherOwners).
bool ffOwnedByAnotherUser(const TffFileOwnership& o);
// Empty when `owner` may have written what the journals of `folder` write
// to `tables` (the table files they write, full paths): he owns every one,
// or, with none, the folder. Else the words why not, to follow
// ffForeignOwnership's. Reads only the files' owners.
std::string ffOtherOwnerRefusal(TffFileSystem& fs, std::string_view folder, DWORD owner,
                                const std::set<std::string>& tables);
// The plain words for why a file operation failed ("permission denied",
// "it is on a read-only file system"), from what the file layer raised.
std::string ffFileErrorReason(const std::exception& e);
// The system's error number a fault of the file layer or of a recovery
// carries (a file error's own, ENOSPC for a full disk, EROFS for a
// read-only file system, the one a recovery's refusal met), for whoever
// tells its cause in words of its own; 0 when it carries none.
int ffSystemErrorOf(const std::exception& e) noexcept;

// A journal file as recovery takes it: read through one open, so that the
// bytes judged are those of the file whose owner was asked.
struct TffJournalFileRead {
  enum Outcome {
    Read,        // `bytes` hold the file (`headers`, read to its headers only)
    // Another user may have written it (`why`): never replayed; `bytes`
    // (`headers`) hold it when it could be read, only to count the commits
    // lost.
    Foreign,
    Unreadable,  // the engine's own, and it cannot be read (`why`)
    Gone,        // removed since the folder was listed
    // Far too large to be one, or under a name no journal of the engine's
    // has (its path too long for a file record, or its name for a set-aside
    // name): `why` says which; left alone.
    NotAJournal,
    // The engine's own, with a write bit for group or others (precondition 3):
    // refuses the folder; `why` says whose it is and its mode.
    OpenToOthers,
  } outcome = Read;
  std::vector<Byte> bytes;
  // Read to its record headers only: the file's journals without images,
  // and the file, kept open, so that the images read later for a replay
  // (ffReadJournalImages) are those of the file judged. Invariant: `file`
  // is set only with `headers` walked and `bytes` empty.
  TffJournalFile headers;
  std::shared_ptr<TffFileInfo> file;  // closed and freed with the last copy
  std::string why;
  // Which file it is, so that its second name in the folder is not read as
  // another journal (precondition 4); 0 when the file system does not say.
  UInt64 device = 0;
  UInt64 inode = 0;
  // Read although another user owns it (ffOwnedByAnotherUser): his user id,
  // and `why` says who he is. Trusted only once ffJudgeOtherOwners has
  // judged it by the tables the folder's journals write.
  std::optional<DWORD> otherOwner;
  // Foreign, and it could not be read (its owner keeps it from the
  // engine's user, or a read failed): what it holds is not known.
  bool unread = false;
};
// With `images` false the file is read to its record headers only
// (`headers` and `file`): what a recovery does, so that a file it will not
// replay (another user's, past a break, planted) costs it no more than its
// headers whatever its size.
TffJournalFileRead ffReadJournalFile(TffFileSystem& fs, const std::string& name, bool images = true);
// The journals `headers` of `r` (its walk to its record headers, as read
// or since placed) with their images, read from the file judged and checked
// against their checksums, without walking the file's layout again: a
// journal whose records do not check out is no longer complete. File
// errors raise, as does a file too large to be a journal.
TffJournalFile ffReadJournalImages(const TffJournalFileRead& r, TffJournalFile headers);

// Where among `reads` the file `r` was read already under another name
// (precondition 4: one device and inode are one journal); reads.size() when it was
// not, or the file system does not say which file it is.
size_t ffEarlierReadOfFile(const std::vector<TffJournalFileRead>& reads, const TffJournalFileRead& r);
// What a refusal for the unreadable journals `files` (full paths, with why
// each cannot be read) and the journals `open` that others may write (rule
// 3, with whose they are) says: every one of them, and for each of `open`
// the chmod that mends it.
std::string ffUnreadableJournalText(const std::vector<std::pair<std::string, std::string>>& files,
                                    std::string_view folder,
                                    const std::vector<std::pair<std::string, std::string>>& open = {});

// What a refusal says when the journal file `name` (a full path, read as
// `file`) cannot be removed (`why`) before the recovery of `folder` writes
// its mark (rule 19h of the commit protocol): what the file holds (journals
// the tables hold, or only a commit cut short before it was acknowledged),
// and that once a person removes it, or lets the engine's user remove it,
// the next open goes on with every commit.
std::string ffUnremovableJournalText(const std::string& name, const TffJournalFile& file, std::string_view folder,
                                     const std::string& why);

// Which journal of which chain a journal that was not read as the
// folder's own claims to be: enough to tell whether a break or a
// checkpoint mark accounts for its commit already.
struct TffLinkedJournalId {
  DWORD number = 0;
  bool chained = false;
  DWORD chain = 0;  // meaningful only when `chained`
};
// The commits a journal file another user may have written holds, as read:
// counted once the checkpoint mark is read, and only those its tables lack.
struct TffForeignCommits {
  size_t at = 0;        // its index among the foreign files
  Integer commits = 0;  // complete commits it holds
  std::vector<TffLinkedJournalId> ids;  // those of them with a chain number
  UInt64 device = 0;    // which file (TffJournalFileRead; 0: not told)
  UInt64 inode = 0;
};

// Judges the journals of `reads` (read from `names`, full paths in
// `folder`) that another user owns: each one not trusted (precondition 2) leaves
// both lists for `foreign` (its name, and words that say whose it is), and
// the commits it held go to `counts`: counted once the checkpoint mark is
// read, so that a commit a break counts already, or one the mark says the
// tables hold, is neither counted again nor called lost.
// Answers the table files the journals of `reads` write, as found before
// any left: the files by which the folder's checkpoint mark is judged too
// (ffReadCheckpointMark). Reads only their record headers, and nothing is
// set aside here. REQUIRES: `reads` were read with `images` false.
std::set<std::string> ffJudgeOtherOwners(TffFileSystem& fs, std::string_view folder, std::vector<std::string>& names,
                                         std::vector<TffJournalFileRead>& reads,
                                         std::vector<std::pair<std::string, std::string>>& foreign,
                                         std::vector<TffForeignCommits>& counts);

// A file set aside because another user may have written it.
struct TffForeignFile {
  std::string file;   // its full path as found
  std::string owner;  // why it is not trusted: ffForeignOwnership's words, or its links'
  std::string aside;  // the name it was given; empty when it could not be renamed
  // A journal name's file that could not be read: it may hold commits that
  // no count has, a loss told as such (ffHasLossToTell).
  bool uncounted = false;
};
// Sets aside each of `files` (full paths, with their owners' words) under
// ffcForeignSuffix; a file that cannot be renamed stays, and is named so.
std::vector<TffForeignFile> ffSetAsideForeign(TffFileSystem& fs,
                                              const std::vector<std::pair<std::string, std::string>>& files);
// One line for the log about a foreign file set aside.
std::string ffForeignFileText(const TffForeignFile& f);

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
// mend. With `chains`, a block whose chain is whole gets every image of the
// chain and none from before it: a write cut short can leave a newer LSN in
// front of older bytes, which only the whole chain puts right. With
// `skipNewer` (a folder without a checkpoint mark that fits its journals,
// or journals from before links), an after image is not written over a block whose LSN on disk is
// already higher (in serial-number order), or higher than the newest image
// of the block's whole chain: that block belongs to a later transaction
// whose journal is gone, and the journal being replayed is one whose mark of
// done was lost. That comparison misreads a block whose LSN is 2^31 or more
// away from the journal's, as after the LSNs wrap: a folder whose
// checkpoint mark fits leaves out such journals by their numbers instead.
// A change record not in a whole chain applies to the block on disk, and
// only when that is the image it was made from (its LSN is the base).
// Encrypted files are written encoded, as the table layer writes them.
void ffReplayJournal(TffFileSystem& fs, const std::vector<TffJournalRecord>& records, bool afterImages,
                     bool skipNewer, const TffBlockChains* chains = nullptr);

struct TffRecoveryReport {
  std::vector<std::string> replayed;   // complete journals written forward and removed
  std::vector<std::string> discarded;  // incomplete journals removed
  std::vector<std::string> failed;     // files that could not be read as journals, left in place
  // Files of journals nothing more is needed from (replayed, held by the
  // tables, or cut short before their commit was acknowledged), and their
  // second names, that could not be removed, with why: left in place, they
  // cost no commit. Not in `failed`, whose files are told as unread.
  std::vector<std::pair<std::string, std::string>> unremoved;
  // Complete journals whose replay failed, left in place: their tables may
  // be torn and must not be used until a later recovery succeeds.
  std::vector<std::string> unreplayed;
  std::string error;  // the first replay error
  // The system's error of the write, flush, rename or removal that stopped
  // the recovery (ffSystemErrorOf), kept beside `error` so that its cause
  // (a full disk, a read-only or failing one) reaches whoever tells it;
  // 0 when none stopped it, or it carried none.
  int osError = 0;
  // Journal files set aside, as renamed: their commits follow a journal that
  // is damaged or missing, and were not replayed. Also those found set aside
  // with commits counted in `lostCommits`, where FFSTRAN.CFG held no
  // decision of the open that moved them (ffTransConfigHoldsDecisions).
  std::vector<std::string> keptAside;
  // The files of `keptAside` were set aside because later commits wrote
  // their tables (a chain put back after it was set aside or superseded:
  // ffSettleTableMisfits), not because a journal before them is damaged or
  // missing.
  bool keptAsideSuperseded = false;
  // The data files (full paths) that files of `keptAside` write, by their
  // names as set aside, where this recovery read them whole or walked all
  // their record headers: the trim and the words of the loss need not read
  // them again.
  std::map<std::string, std::set<std::string>> asideTables;
  Integer lostCommits = 0;  // acknowledged commits the tables do not hold
  DWORD highestNumber = 0;  // the highest journal number read: later journals number past it
  std::optional<TffCheckpointMark> checkpointed;  // the folder's checkpoint mark, when it has a valid one
  bool markFits = false;  // that mark fits the journals present (ffPlanRecovery)
  // The mark this recovery wrote (the chain it replayed is in the tables).
  std::optional<TffCheckpointMark> marked;
  // Set when recovery refused the folder: the file it could not rely on
  // (a journal naming a table elsewhere, or FFSTRAN.CFG when it cannot take
  // the mark), with `error`. Every journal stays on disk.
  std::string refused;
  // The LSNs of the complete journals read, and of the blocks past a table
  // file's used ones (ffTrimTableFiles): the folder's counter goes on past
  // them.
  std::vector<DWORD> journalLSNs;
  // Journals and the mark another user may have written, set aside: never
  // replayed or trusted (read at most to judge them). The commits of those
  // read are counted in `lostCommits` and told in their words.
  std::vector<TffForeignFile> foreign;
  // Second names of journals read under another name (precondition 4), removed with them; nothing was read through these.
  std::vector<std::string> aliases;
  // The folder's record of its tables (ffsrfrec.h), as the open found it,
  // and the tables that disagree with it while nothing waited to be
  // recovered: each is refused at its own open, and keeps its entry.
  std::optional<TffFolderRecord> record;
  std::vector<TffRecordMisfit> recordMisfits;
  // The data file headers the record was compared with (ffcHeaderRecordSize
  // bytes each), while they are still what the files hold: kept only when
  // the recovery wrote no table (nothing was replayed). Whoever reads the
  // headers next may take them instead of reading every file again.
  std::optional<TffHeaderReads> tableHeaders;
  // The folder is on a file system that keeps no file modes of its own
  // (ffsrmode.h): the words to say so, once, to whoever opened it; empty
  // where modes are kept. A read-only open says what the last open for
  // writing with the same file system found.
  std::string modesNotKept;
  // Where this open's set-aside decision lies in FFSTRAN.CFG, left there
  // for the caller to clear once it has told the loss (TffFolderRecoveryHooks::
  // leaveDecision); 0 when none is left.
  Integer decisionAt = 0;
  // That decision (its files moved); or, where FFSTRAN.CFG could hold none
  // (ffTransConfigHoldsDecisions), the one this open would have recorded,
  // for the folder's open to put into the file it makes again (rule 28 of
  // the commit protocol). None when nothing was set aside.
  std::optional<TffSetAsideDecision> decisionLeft;
};
// Whether `report` holds a loss to tell: commits counted lost, or a file
// set aside that could not be read, whose commits no count has. Told, with
// the step that gives it back, as a counted one is, and kept in the
// folder's decision until then.
bool ffHasLossToTell(const TffRecoveryReport& report);

// Before a recovery writes anything: every journal `plan` leaves out as
// covered by `mark` is held by the headers of the tables it writes, and
// every table the journals do not write holds what the folder's record
// says (ffsrfrec.h, R1-R3). `names` and `files` as for
// ffSettleTableMisfits; `markForeign`, FFSTRAN.CFG is another user's (no
// record is read); `otherWork`, the recovery writes something besides the
// plan (journals of other kinds, files set aside). The data file headers
// it read for the comparison are left in `headers` (when not null; none
// when it read none).
struct TffRecordCheck {
  std::string refused;  // the file the refusal names first
  std::string error;    // the refusal's text; empty when the recovery may go on
  std::optional<TffFolderRecord> record;
  // Tables that disagree with the record: refused at their own open when
  // the recovery goes on (nothing waited).
  std::vector<TffRecordMisfit> misfits;
};
TffRecordCheck ffCheckFolderRecord(TffFileSystem& fs, std::string_view folder, const std::vector<std::string>& names,
                                   const std::vector<TffJournalFile>& files,
                                   const std::optional<TffCheckpointMark>& mark, bool markForeign,
                                   const TffRecoveryPlan& plan, bool otherWork,
                                   std::optional<TffHeaderReads>* headers = nullptr);

// A folder whose journals could not be recovered, or were refused: the
// message names the file and says why and what a person can do. Code 1
// (a file that could not be opened) as before; OSError() is the system's
// error of the write that stopped the recovery (0: none), as a file error
// carries its own.
class EffRecoveryRefused : public EffServerException {
 public:
  explicit EffRecoveryRefused(std::string message, int osError = 0)
      : EffServerException(std::move(message), fferrOpenFailed), osError_(osError) {}
  int OSError() const noexcept { return osError_; }

 private:
  int osError_;
};

// What a folder's recovery does with one journal file its plan names
// (ffJournalFates).
enum class TffJournalFate {
  Replayed,    // journals of the chain are replayed from it; then it goes
  Held,        // its journals of the chain the tables hold (rule 30): it goes first
  Removed,     // nothing more is needed from it (covered, incomplete): it goes
  SetAside,    // it holds journals past the break: set aside, its commits lost
  PassedOver,  // it holds no journal: left where it is
};

// What a recovery of a folder's journals finds before it writes anything,
// and what it will do: the one plan that a folder's open (ffRecoverFolder)
// and the server's start-up check carry out (ffCarryOutFolderRecovery).
struct TffFolderRecovery {
  std::string folder;
  // The journal files the plan's indexes refer to (full paths), and what
  // each holds (nothing for a file passed over: TffFolderRecoveryOptions).
  // Invariant: as many of each.
  std::vector<std::string> names;
  std::vector<TffJournalFile> files;
  TffRecoveryPlan plan;
  // The fate of each file of `names` under `plan` (ffJournalFates), set
  // once the plan is final (the tables judged); empty when the folder was
  // refused before. Invariant: set, as many as `names`.
  std::vector<TffJournalFate> fates;
  // Second names of journals read under another name (rule 4 of the
  // preconditions), each with the index in `names` of the name it was read
  // under: removed once that name has gone.
  std::vector<std::pair<std::string, size_t>> aliases;
  // Second names of files `decided` moves, found under their names: never
  // read, and removed once that file has moved (full paths: the second
  // name, the decided file's name).
  std::vector<std::pair<std::string, std::string>> decidedAliases;
  // Files another user may have written, with the words that say whose:
  // set aside before anything else is written. With `foreignMark`, the last
  // of them is FFSTRAN.CFG.
  std::vector<std::pair<std::string, std::string>> foreign;
  bool foreignMark = false;
  // What the open sets aside and the loss it reports: found pending (a kill
  // cut an earlier open short: its moves are finished, its loss reported
  // again) with this open's own added. `decided` is the one found.
  std::optional<TffSetAsideDecision> decided;
  TffSetAsideDecision decision;
  // A decision found that the files present overrule (rule 31 of the
  // commit protocol, ffsrcommit.h): a break it was made at has healed since,
  // or a file of it that had moved was put back.
  // Nothing of it is followed; `decision` replaces it before anything is
  // written, and the files it moved count as any file set aside.
  // Invariant: never with `decided`.
  std::optional<TffSetAsideDecision> overruled;
  // Files left where they are because they hold no journal, with why (their
  // names are in `report.failed` too).
  std::vector<std::pair<std::string, std::string>> passedOver;
  // What was found, and at the end what was done; `report.refused` set when
  // the folder is refused (nothing was written), `report.lostCommits` the
  // commits not recovered in all, foreign ones among them.
  TffRecoveryReport report;
};

// The fate of each of `files` journal files under `plan`: set aside when it
// holds journals past the break (whatever was replayed from it), else gone
// when the plan removes it (replayed from, held, or neither), else passed
// over. The one place the plan's lists become each file's fate: the loss
// counted, the decision built and the carrying out read it.
std::vector<TffJournalFate> ffJournalFates(const TffRecoveryPlan& plan, size_t files);

// What a caller adds to the plan of a folder's recovery.
struct TffFolderRecoveryOptions {
  // Writes nothing: a folder whose journals hold commits its tables lack is
  // refused.
  bool readOnly = false;
  // A journal file of an older build (its first journal without a link)
  // that cannot be acted on, a record whose layout does not hold or a table
  // named outside the folder, is left where it is for a person to look at
  // (`passedOver`), and the folder's other journals are recovered: what the
  // server's start-up check does, telling the administrator of each. Without
  // it such a file is removed as incomplete, or refuses the folder.
  bool passOverOlderUnfit = false;
};

// Everything a recovery of `folder` does before its first write: lists the
// journal files and reads them (ffReadJournalFile), judges their owners
// (ffJudgeOtherOwners) and their second names, places their records in the
// folder, reads the checkpoint mark, plans the replay (ffPlanRecovery),
// judges the tables by the chain (ffFindTableMisfits, ffSettleTableMisfits)
// and by the folder's record and by each other (ffCheckFolderRecord), tries
// every file it would write (ffCheckRecoveryWritable), and counts the
// commits it cannot bring back, foreign ones included. Reads only, except
// the probe of the folder's modes (ffsrmode.h). A refusal is in
// `report.refused` and `report.error`. REQUIRES: no table of the folder is
// open.
TffFolderRecovery ffPlanFolderRecovery(TffFileSystem& fs, std::string_view folder,
                                       const TffFolderRecoveryOptions& options = {});

// What a caller is told, and asked, while a plan is carried out. Every hook
// may be empty.
struct TffFolderRecoveryHooks {
  // Asked once for the journals of the chain that hold before images: true
  // writes them forward, false back, to exactly the state before them (a
  // rollback beneath an ordinary commit is refused, nothing written).
  // Without it they are written forward.
  std::function<bool(const std::string& name)> commitChoice;
  // A journal of the chain about to be written forward (`commit`) or back;
  // `asked`, whether commitChoice decided it.
  std::function<void(const std::string& name, bool commit, bool asked)> replaying;
  // A foreign file set aside (or, `aside` empty, left where it was).
  std::function<void(const TffForeignFile& file)> setAside;
  // A journal of the chain removed without being replayed (incomplete, or
  // held by the tables already).
  std::function<void(const std::string& name)> discarded;
  // A second name removed, with the name it was read under.
  std::function<void(const std::string& alias, const std::string& primary)> aliasRemoved;
  // A file that could not be renamed or removed, and why.
  std::function<void(const std::string& name, const std::string& why)> fileFailed;
  // A file nothing more was needed from (report.unremoved) that could not
  // be removed, and why: nothing is lost with it.
  std::function<void(const std::string& name, const std::string& why)> unremoved;
  // The set-aside decision stays in FFSTRAN.CFG (`report.decisionAt`,
  // `report.decisionLeft`): the caller clears it once it has told the loss,
  // so that a kill before that tells it again (rule 28 of the commit
  // protocol). Else it is cleared once the folder is synced.
  bool leaveDecision = false;
};

// Carries out `r` (planned by ffPlanFolderRecovery, not refused): sets the
// foreign files aside (the mark first), replays the chain (or the journals
// of older builds), writes the checkpoint mark, sets aside the
// journals past the break, removes the rest and their second names, trims
// the table files and syncs the folder. Answers `r.report` with what was
// done: a replay that failed leaves `unreplayed` and `error` set and every
// journal of the chain in place, as does a record of the tables it wrote
// that cannot be written, which sets `refused` too (FFSTRAN.CFG); a mark
// that cannot be written sets `refused`. REQUIRES: as ffPlanFolderRecovery; `r.report.refused` empty.
TffRecoveryReport ffCarryOutFolderRecovery(TffFileSystem& fs, TffFolderRecovery& r,
                                           const TffFolderRecoveryHooks& hooks = {});

// Recovers every journal of `folder`: the folder's chain of complete
// journals is replayed forward in commit order up to its first break
// (ffPlanRecovery) and removed, journals past the break are set aside,
// incomplete ones removed, files that are not journals left alone. A journal
// whose replay fails stays for the next attempt. Recovery writes only in
// `folder`: a complete journal that names a table elsewhere refuses the
// folder (`refused`), as does a mark that cannot be written once journals
// are replayed; the journals then all stay. Before anything is written,
// every table is compared with the folder's record and every journal a mark
// leaves out with the tables it writes (ffsrfrec.h, R1-R3). With `readOnly`
// nothing is written at all: a folder whose journals hold commits its tables
// lack is refused (`refused`), since its tables hold less than was
// acknowledged. REQUIRES: no table of the folder is open.
TffRecoveryReport ffRecoverFolder(TffFileSystem& fs, std::string_view folder, bool readOnly = false);
// The same for the folder's open for writing, which writes its mark next:
// a set-aside decision is left for it to carry (`decisionAt`, `decisionLeft`)
// and to clear once the open has answered.
TffRecoveryReport ffRecoverFolderForOpen(TffFileSystem& fs, std::string_view folder);

// The pad the encrypted table file `fi` (open) was written with: true for
// pad 2, the one under which one of its first blocks' own-number field
// reads back as its number; pad 1 when no block tells.
bool ffScrambledWithPad2(PffFileInfo fi, DWORD blockSize);

// ffTrimTableFiles: db/storage/ffsrtrim.h.
