// The folder's record of its tables: which state of each table the folder
// last held, kept by the folder itself so that no single table file, mark
// or journal is taken at its own word.
//
// Terms. A table's state is the stamp of its data file header (ffsrbase.h,
// TffHeaderState): the LSN of the last commit a checkpoint wrote into it and
// the random id that commit drew. Two states are the same when both agree.
// A table is named as its data file is named in the folder, without ".FF2".
//
// What is recorded, and when. FFSTRAN.CFG holds, from byte 64, the state of
// every stamped table of the folder as its data file held it when the record
// was written: at the folder's open (once recovery is done, in the flush of
// the open's mark; a recovery that replays journals records the tables
// they wrote before the mark that covers them), at every checkpoint that
// writes a new checkpoint mark (in the same flush as the mark, after the
// tables' flush: rule 19 of
// the commit protocol, ffsrcommit.h), and when the folder closes cleanly (when it changed;
// flushed only when losing it would refuse a table: lost, it leaves the
// record flushed before, as a kill before the close does). Each time it is
// written from the headers on disk (at the open, from the reads that compare
// the tables with it and find the LSN counter; at the close, read again only
// when the process changed a data file since, ffDataFileChanges), so tables
// built, packed, renamed or deleted since are recorded as they are; a table whose open was refused keeps the entry it
// had, so a refusal lasts until a person acts, and so does a table in
// another state than the record's whose commit says another table is
// behind it (put in from a later backup: the other table's open is
// refused for it), so that putting back what it replaced gives the folder
// as it was.
//
// Rules an open follows (ffRecoverFolder), before it writes anything:
//   R1. A journal is left out as applied (a checkpoint mark covers it) only
//       when every table file it writes holds it by its own header. A mark
//       that covers journals its tables do not hold is ahead of them (put in
//       from a later state or another copy of the folder): the folder is
//       refused, naming the mark and the tables behind it. A table at
//       exactly the state this record names is not behind a journal that
//       holds the images to undo its writes there: a recovery that rolled
//       that journal back recorded the state before that mark, and a stop
//       left its file (R4 of ffsrjcar.cpp).
//   R2. A table that the waiting journals do not write must hold the state
//       recorded for it. One behind the record (restored from a backup), or
//       at the recorded LSN with another id (a twin folder's), disagrees.
//       One ahead of the record disagrees only while journals wait that a
//       mark of this folder does not fit: then FFSTRAN.CFG itself is from
//       another moment, unless every table those journals write holds
//       exactly the state they continue (they are this folder's, away
//       while its opens went on, TffRecoveryPlan::tablesExact), or every
//       journal was numbered before the chain its mark started (an older
//       chain put back: rule 19h of the commit protocol). A table the journals write is judged against them
//       (ffFindTableMisfits), whatever the record says.
//   R3. When journals wait (anything would be replayed, removed or set
//       aside, a journal the checkpoint mark covers among them) and a
//       table disagrees, or cannot stand beside the others once the
//       journals are in (rule 23 of the commit protocol; a table put in
//       named first), the folder is refused before any
//       write, naming every such file: those that disagree with the record
//       and those that do not fit the journals (ffFindTableMisfits), in one
//       refusal, so that putting back what it names never meets another.
//       With nothing to recover, only the tables that disagree are refused,
//       each at its own open, with the same words, whatever other tables
//       did since; the folder's open, which comes first, then cuts no
//       table file (ffTrimTableFiles), so that putting back what was
//       replaced gives the folder as it was.
//   R4. A table restored on purpose is accepted by ffAcceptTableState (the
//       engine's call and the server's `table accept`): the record then holds
//       the state on disk, and the table opens. The table's data file
//       header keeps the acceptance too (ffSetHeaderAccepted), with the
//       newest LSN of the folder's commits then, so that it outlasts
//       FFSTRAN.CFG set aside or put back: the state stands beside the
//       commits made by then, against any record of an LSN up to it, until
//       a commit writes the table (its header with it) or a restore
//       replaces the file. A copy of the accepted file put back after a
//       later commit wrote the table is behind that commit, and refused.
//
// A table put back together with FFSTRAN.CFG from the same backup agrees
// with the record: the other tables tell instead. Each data file header
// keeps the LSN of the newest commit that wrote it together with each other
// table (rule 23 of the commit protocol, ffsrcommit.h), so a table behind a commit that wrote it
// is refused at its open, whatever the record says, until it is accepted.
//
// What the record cannot tell: a table newer than the record with no journal
// waiting (a pack's swap cut short by a crash leaves one too) is taken as it
// is; a table put back with FFSTRAN.CFG from the same backup that only
// saves of its own wrote since (no other table knows of them) is served as
// the backup holds it; a folder copied whole carries its record along, so
// a whole copy of a running folder is judged by the other checks only; a
// record written by an earlier build reads as none and checks nothing
// until the next write. The record is read and written with the rest of
// FFSTRAN.CFG (ffsrctrl.h): one that begins but does not check out makes
// the file unreadable, and the open is refused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/storage/fffile.h"

inline constexpr Integer ffcFolderRecordAt = 64;
// The most bytes a record's body may claim: far more than any folder's
// tables take, and few enough to read at once.
inline constexpr DWORD ffcFolderRecordMaxBytes = 4u << 20;

// The name of the table whose file is `file` (a full path or a name), as
// the record and the data file headers name tables: the file's name
// without its extension.
std::string ffTableNameOfFile(std::string_view file);

// A table's state as recorded: the LSN and id of its data file's stamp,
// and whether a person accepted it as restored (R4): such a state stands
// with the tables saved with it, until the table is written again.
struct TffRecordedState {
  DWORD lsn = 0;
  UInt64 id = 0;
  bool accepted = false;
  // The same state, accepted or not.
  bool operator==(const TffRecordedState& o) const { return lsn == o.lsn && id == o.id; }
};

// Invariant: names are non-empty, at most 255 characters, without a path.
struct TffFolderRecord {
  std::map<std::string, TffRecordedState, std::less<>> tables;
};

// The bytes written at ffcFolderRecordAt, and back. A record that does not
// check out (torn, or bytes of an earlier build) parses as none.
std::vector<Byte> ffFolderRecordBytes(const TffFolderRecord& record);
std::optional<TffFolderRecord> ffParseFolderRecord(const Byte* bytes, size_t size);

// The data file headers of `folder`'s tables, as on disk now: table name ->
// its state. Files that cannot be read,
// or are not table files, are left out.
struct TffTableOnDisk {
  std::string file;  // the data file's full path
  bool stamped = false;  // its header says its state (not an earlier build's)
  TffRecordedState state;
  // The acceptance its header carries (ffHeaderAcceptedThrough), from a
  // read of the whole header record.
  std::optional<DWORD> acceptedThrough;
};
// A data file's header as one pass over the folder's "*.FF2" files read it:
// the bytes from the file's start (fewer for a short file), or none when the
// file could not be opened or read. One pass serves every reader of the
// headers that needs them as they were then (ffReadTableHeaders).
struct TffHeaderRead {
  std::string file;    // the data file's full path
  std::string listed;  // its name as the folder lists it
  std::optional<std::vector<Byte>> bytes;
};
struct TffHeaderReads {
  UInt64 changesBefore = 0;  // ffDataFileChanges() before the first read
  std::vector<TffHeaderRead> files;
};
// Reads at most `n` bytes of each data file header of `folder`.
TffHeaderReads ffReadTableHeaders(TffFileSystem& fs, std::string_view folder, size_t n);

// With `cached`, a header the engine holds is taken from it when the file
// cannot be opened beside the engine (a table it has open for its own use
// alone); it answers false for a file it does not hold. What is on disk
// comes first: the cache may hold commits the file does not have yet.
using TffCachedHeader = std::function<bool(const std::string& file, Byte* head, size_t n)>;
std::map<std::string, TffTableOnDisk, std::less<>> ffScanTableStates(TffFileSystem& fs, std::string_view folder,
                                                                     const TffCachedHeader& cached = {});
// The same of headers read already.
std::map<std::string, TffTableOnDisk, std::less<>> ffTableStatesOf(const TffHeaderReads& reads,
                                                                   const TffCachedHeader& cached = {});

// The record of the tables on disk, with `kept` entries instead of what the
// disk holds for the tables they name (tables refused, R3). A table still in
// the state `previous` accepted keeps it accepted.
TffFolderRecord ffRecordOfDisk(TffFileSystem& fs, std::string_view folder, const TffFolderRecord& previous,
                               const std::map<std::string, TffRecordedState, std::less<>>& kept,
                               const TffCachedHeader& cached = {});
// The same record of headers already read (`onDisk`, as ffScanTableStates
// answers them).
TffFolderRecord ffRecordOfTables(const std::map<std::string, TffTableOnDisk, std::less<>>& onDisk,
                                 const TffFolderRecord& previous,
                                 const std::map<std::string, TffRecordedState, std::less<>>& kept);

// A table that disagrees with the record (R2).
struct TffRecordMisfit {
  enum Kind { Behind, Ahead, Twin } kind = Behind;
  std::string table;
  std::string file;
  TffRecordedState recorded;
  TffRecordedState found;
};
// The tables of `onDisk` that disagree with `record`, leaving out those in
// `journalled` (the waiting journals write them) and those behind (or
// twins of) a recorded LSN their headers accepted the state beside (R4);
// with `aheadDisagrees`, one ahead of the record disagrees too.
std::vector<TffRecordMisfit> ffCompareWithRecord(const TffFolderRecord& record,
                                                 const std::map<std::string, TffTableOnDisk, std::less<>>& onDisk,
                                                 const std::set<std::string>& journalled, bool aheadDisagrees);

// What a refusal says of `misfits` (every one, in one text): which file is
// behind or ahead of what the folder recorded, and what a person can do.
// `folder` is the folder's path; with `journals`, the folder's journals wait
// and nothing was written.
std::string ffRecordMisfitText(std::string_view folder, const std::vector<TffRecordMisfit>& misfits, bool journals);
// How a person keeps a table put back from a backup as it is (R4), as every
// refusal of one says it: "accept it (...)", naming the table when `table`
// is given. Its state is then the folder's, and so are the tables saved
// with it.
std::string ffAcceptTableWords(std::string_view table = {});

// Takes the states the data files `files` (full paths) now hold on disk as
// the folder's: what a recovery that wrote them (replayed or rolled back)
// leaves is the folder's state. Nothing when the folder keeps no record.
// File errors raise.
void ffRecordTablesAsOnDisk(TffFileSystem& fs, std::string_view folder, const std::set<std::string>& files);

// Accepts the state `table` now holds on disk as the folder's (R4): the
// record in `folder`'s FFSTRAN.CFG names it, accepted, from now on. Raises
// EffServerException (code 1) naming the file when the table or FFSTRAN.CFG
// cannot be read or written. REQUIRES: no engine has the folder open for
// writing (the caller holds it, TffFolderHold).
void ffAcceptTableState(TffFileSystem& fs, std::string_view folder, std::string_view table);
