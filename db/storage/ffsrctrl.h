// The folder's control file, FFSTRAN.CFG: its layout, its one reader and
// its one writer. Every other part of the engine reads and writes the file
// through these (rule 29 of the commit protocol, ffsrcommit.h).
//
// Layout (little-endian), each region checked on its own:
//   0   the LSN counter (4) and its rebase time (8): the 12 bytes every
//       build reads and writes;
//   12  the older builds' checkpoint mark (8), 20 the mark of chain ids
//       (16), 36 the reserve (12), 48 the chain start (8), 56 eight spare
//       bytes (ffsrjrnl.h);
//   64  the folder's record of its tables (ffsrfrec.h), when there is one;
//   then the set-aside decision (ffsrjrnl.h), right after the record, or at
//       64 without one.
// An older build's file may end anywhere from 12 on: what it lacks reads
// as none. Older builds wrote in place and left bytes past the decision
// (a record written shorter, a decision cleared by its head): they are not
// read.
//
// Value, none or unreadable. The reader answers the file's content; none
// when there is no file, or it is another user's (a hard link, another
// owner: its words say who, and the recovery sets it aside); or
// unreadable: a read error, a file shorter than its counter, or a record or
// a decision that begins (its signature) but does not check out (a length
// past the file's end or past what any of them takes, a checksum that
// fails). Why a cut or garbled file is unreadable and not none: this
// build writes the file whole, into a file of its own renamed over it, so
// no kill or power cut leaves it cut short or torn; such a file is someone's
// damage. Taken as none, the open found no record, served a table put back
// from an older copy as the folder's and recorded it so for good, and found
// no decision, so the loss a killed open decided went untold. Refused with
// words instead, nothing is written; a person puts the folder's own file
// back, or moves it out of the folder, and an open without it counts every
// file set aside in the folder from its own headers (rule 28). What cannot
// be told apart: a file cut at the end of a region (12, 20, 36, 48, 56 or
// 64 bytes, or right after its record) reads as one an older build left so.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/storage/fffile.h"
#include "db/storage/ffsrfrec.h"
#include "db/storage/ffsrjrnl.h"

// The bytes before the record: counter, marks, reserve, chain start.
inline constexpr Integer ffcControlHeadBytes = ffcFolderRecordAt;
static_assert(ffcChainStartAt + ffcChainStartBytes <= ffcControlHeadBytes);

// The whole content of FFSTRAN.CFG.
struct TffControlFile {
  // Bytes 0 to 63 as the file holds them, zeros past its end.
  std::array<Byte, size_t(ffcControlHeadBytes)> head{};
  // How many of them the file holds; written back as many (more when a
  // region past them is set). Invariant: ffcTransCounterBytes to 64, and 64
  // whenever there is a record or a decision.
  size_t headBytes = size_t(ffcTransCounterBytes);
  std::optional<TffFolderRecord> record;
  std::optional<TffSetAsideDecision> decision;

  // Sets the bytes at `at` (within the head), growing headBytes to hold them.
  void Put(Integer at, const std::vector<Byte>& bytes);
  // The counter and its rebase time.
  void PutCounter(DWORD nextLSN, double rebaseTime);
};

struct TffControlRead {
  enum Status { Value, None, Unreadable };
  Status status = None;
  TffControlFile file;  // with Value
  // Another user may change the file: ffForeignOwnership's words, or a
  // hard link's (ffLinkedFileWords); empty for the engine's own, or none.
  std::string foreign;
  // Its judged owner (precondition 2 of a recovery), with Value.
  std::optional<TffFileOwnership> ownership;
  std::string why;  // with Unreadable: what is wrong, for a person
  // With Unreadable, the cause as a caller words it: the system's error of
  // the read that failed (0 when the file was read), and whether the file
  // holds fewer bytes than its parts say (it was cut short).
  int osError = 0;
  bool cut = false;
  // The engine's own file, read whole.
  bool Own() const { return status == Value && foreign.empty(); }
};

// The one reader of `folder`'s FFSTRAN.CFG. Reads the head, the record and
// the decision, nothing past them; never raises.
TffControlRead ffReadControlFile(TffFileSystem& fs, std::string_view folder);
// The file's bytes for `f`.
std::vector<Byte> ffControlFileBytes(const TffControlFile& f);
// The one writer: `f` written whole to a new file, flushed, renamed over
// FFSTRAN.CFG, the folder synced (rule 29). The new file is writable by its
// owner alone. File errors raise.
void ffWriteControlFile(TffFileSystem& fs, std::string_view folder, const TffControlFile& f);
// What the writer would do, short of the rename: the file read, its user
// allowed to write it, the new file written whole and flushed, then
// removed. Raises what the writer would; FFSTRAN.CFG itself unchanged.
void ffTryControlFileWrite(TffFileSystem& fs, std::string_view folder);
// Where the decision lies in `f`'s file: right after the record, or at 64.
Integer ffControlDecisionAt(const TffControlFile& f);
// The refusal of an open (or the server's start-up check) over an unreadable
// FFSTRAN.CFG, worded as the refusal over an unreadable journal is.
std::string ffUnreadableControlFileText(const TffControlRead& r, std::string_view folder);

// FFSTRAN.CFG as an open folder keeps it: the content last written, from
// which each change is made and written whole. Used under the buffer
// manager's padlock.
class TffControlFileKeeper {
 public:
  TffControlFileKeeper(TffFileSystem& fs, std::string folder, TffControlFile content)
      : fs_(&fs), folder_(std::move(folder)), content_(std::move(content)) {}
  const TffControlFile& Content() const { return content_; }
  // What a write after the folder's open answered starts from: the content,
  // its set-aside decision cleared (rule 28: its loss was told).
  TffControlFile AfterAnswer() const {
    TffControlFile next = content_;
    next.decision.reset();
    return next;
  }
  // Writes `next` (ffWriteControlFile) and keeps it; raises when the write
  // fails, keeping the content the file then holds: `next` once it was
  // renamed into place (its folder's sync failed), else the content before.
  // Without `syncFolder` the folder is not synced after the rename: a power
  // cut may then leave the content before, whole, for a write whose loss
  // costs nothing (the close's, ~TffSrTransactionMgr).
  void Write(TffControlFile next, bool syncFolder = true);
  std::string Name() const;
  TffFileSystem& FS() const { return *fs_; }

 private:
  TffFileSystem* fs_;
  std::string folder_;
  TffControlFile content_;  // as the file holds it, once written or read
};

// ---- Each region, through the one reader and the one writer ----------------

// The checkpoint mark of `folder`'s FFSTRAN.CFG; none when the file is
// missing or unreadable, or its mark does not check out.
// With `foreign`, a file another user may have written is no mark (rules
// 1 and 2 of a recovery's preconditions, ffsrjrnl.h, judged by `tables`,
// the table files the folder's journals write; without them, a mark of
// another user than the engine's or root is foreign): `*foreign` then says
// who may change it.
std::optional<TffCheckpointMark> ffReadCheckpointMark(TffFileSystem& fs, std::string_view folder,
                                                      std::string* foreign = nullptr,
                                                      const std::set<std::string>* tables = nullptr);
// The mark in a content read.
std::optional<TffCheckpointMark> ffCheckpointMarkOf(const TffControlFile& f);
// The mark of the file `name` (a full path: FFSTRAN.CFG, or one set aside),
// read through a handle that writes nothing, whoever may have written it
// and whatever other names it has; none when it cannot be read or holds
// none. Never trusted as the folder's mark: a recovery takes from it only
// where the chain it closed started, to count the commits of a first file
// gone, a loss told too large at worst.
std::optional<TffCheckpointMark> ffUntrustedCheckpointMark(TffFileSystem& fs, const std::string& name);
// Records that the tables of `folder` hold every journal `mark` covers:
// what a recovery does once it has replayed them and before it removes
// any, since a crash among the removals would leave the chain's start with
// holes after it. The file's record and decision stay. False when the
// folder has no FFSTRAN.CFG that can be read, one that others than its
// owner may write, or it cannot be replaced (then `osError`, when given,
// takes the system's error the write met: ffSystemErrorOf).
bool ffWriteCheckpointMark(TffFileSystem& fs, std::string_view folder, const TffCheckpointMark& mark,
                           int* osError = nullptr);
// The decision in `folder`'s FFSTRAN.CFG (none when the file is missing,
// another user's, unreadable or holds none), and where it lies in the file
// (`at`, set whenever the file could be read: where one would go).
std::optional<TffSetAsideDecision> ffReadSetAsideDecision(TffFileSystem& fs, std::string_view folder,
                                                          Integer* at = nullptr);
// Records `d` in `folder`'s FFSTRAN.CFG, or, with none, clears the one
// there. False when there is no FFSTRAN.CFG of the engine's own that can be
// read, or it cannot be replaced (`osError` as for ffWriteCheckpointMark).
bool ffWriteSetAsideDecision(TffFileSystem& fs, std::string_view folder, const std::optional<TffSetAsideDecision>& d,
                             int* osError = nullptr);
// Whether `folder`'s FFSTRAN.CFG can hold a decision: there, and not
// another user's. Where it cannot, an open that sets files aside moves them
// unrecorded, and the next open that finds the file so counts every file
// set aside in the folder from its own record headers (rule 28); where it
// can but the write fails (or it cannot be read), the open is refused
// before anything moves.
bool ffTransConfigHoldsDecisions(TffFileSystem& fs, std::string_view folder);
// The record of the tables in `folder`'s FFSTRAN.CFG: none when the file is
// missing, another user's, unreadable or holds none.
std::optional<TffFolderRecord> ffReadFolderRecord(TffFileSystem& fs, std::string_view folder);
// Writes `record` into `folder`'s FFSTRAN.CFG, keeping the rest of it (a
// decision whose files may still wait to move among it). Raises, naming the
// file, when there is none of the engine's own that can be read, or it
// cannot be replaced.
void ffWriteFolderRecordFile(TffFileSystem& fs, std::string_view folder, const TffFolderRecord& record);
