// The chain judged against the tables: whether they hold the state it
// continues (its misfits), hold all of it, or hold its first journals.
#include "db/storage/ffsrjrnl.h"

#include <algorithm>
#include <cassert>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjint.h"

using namespace ffjrnl;

namespace ffjrnl {
TffFileInfoPtr TableFileInfo(TffFileSystem& fs, const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  return TffFileInfoPtr(ffAllocFileInfo(name, ext.empty() ? ext : ext.substr(1), nullptr, &fs));
}
}  // namespace ffjrnl

namespace {
// The first bytes of the header of the table file `name`, up to its state
// stamp, into `head`: false when the file cannot be read or holds no header
// there (the replay meets what keeps it from reading the file). With
// `raiseUnread`, a file error (a read error, no right to read it) raises
// EffTableUnread instead.
using TableHead = Byte[ffhdr::StateCheck + 4];
bool ReadTableHead(TffFileSystem& fs, const std::string& name, TableHead& head, bool raiseUnread = false) {
  try {
    TffFileInfoPtr fi = TableFileInfo(fs, name);
    ffOpenFile(fi.get(), false, ffcShareAll, false, false);
    ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
  } catch (const EffFileError& e) {
    if (raiseUnread) throw EffTableUnread(name, ffFileErrorReason(e));
    return false;
  } catch (const Exception&) {
    return false;
  }
  return ffGetDW(head, ffhdr::Signature) == ffc_SigHeaderBlock;
}

// What a chain writes into one table file, as ffFindTableMisfits judges it.
struct ChainTable {
  size_t file = 0;
  bool says = false;  // the chain names the state it continues, `expected`
  DWORD expected = 0;
  UInt64 expectedId = 0;  // and its id, 0 when it does not say
  // The header LSNs the chain writes, each with the id its header image
  // stamps (0: unstamped, or not known).
  std::map<DWORD, UInt64> own;
  // The chain's last header image, built along it from its first whole
  // one; empty when a change record does not continue what it holds.
  std::vector<Byte> head;
  // Each header image's used-block count with its LSN, in commit order;
  // false once one was not known (`head` empty at it).
  std::vector<std::pair<DWORD, DWORD>> growth;
  bool growthKnown = true;
  // The after images of its header block, in commit order: what `head`,
  // `own` and `growth` are built from (FollowHeader).
  std::vector<const TffJournalRecord*> headers;
};

// Builds `t.head`, `t.own` and `t.growth` along the chain's header images,
// from `start`: the header block the chain's first image continues when
// that image is a change record (its base on disk), else empty. A chain
// resumed past a checkpoint mark writes its files' headers as change
// records from its first journal on (rule 13 of the commit protocol: the
// whole image was in a journal the recovery before removed), and only the
// header it continues says how each of its commits grew the file.
// The state id a change record of a header block stamps (rule 23 of the
// commit protocol), from its ranges alone; 0 when they do not hold all of
// it. Each commit draws a new id, and the replaced LSN and id beside it
// change too, so its ranges hold the id but where a byte at its end is the
// same in both ids and far from any other change.
UInt64 IdOfHeaderChanges(const TffJournalRecord& r) {
  assert(r.changes);
  const DWORD from = DWORD(ffhdr::StateId), to = from + 8;
  for (size_t at = 0; at + 8 <= r.image.size();) {
    const DWORD off = ffGetDW(r.image.data(), at), n = ffGetDW(r.image.data(), at + 4);
    if (at + 8 + size_t(n) > r.image.size()) break;
    if (off <= from && off + n >= to) {
      const Byte* id = r.image.data() + at + 8 + (from - off);
      return UInt64(ffGetDW(id, 0)) | UInt64(ffGetDW(id, 4)) << 32;
    }
    at += 8 + size_t(n);
  }
  return 0;
}

void FollowHeader(ChainTable& t, std::vector<Byte> start) {
  t.head = std::move(start);
  t.own.clear();
  t.growth.clear();
  t.growthKnown = true;
  for (const TffJournalRecord* r : t.headers) {
    const bool header = !r->changes && r->image.size() >= size_t(ffcHeaderRecordSize) &&
                        ffGetDW(r->image.data(), ffhdr::Signature) == ffc_SigHeaderBlock;
    if (header) {
      t.head = r->image;
    } else if (r->changes && t.head.size() == r->BlockSize() && ffGetDW(t.head.data(), ffhdr::LSN) == r->baseLSN) {
      r->ApplyTo(t.head.data());
    } else {
      t.head.clear();
    }
    const TffHeaderState stamp = t.head.empty() ? TffHeaderState{} : ffHeaderState(t.head.data());
    // Without the header it continues, a change record still names the id
    // it stamps: a state a replay of it cut short left is told from another
    // history's (rule 34 of the commit protocol).
    t.own[r->LSN()] = stamp.stamped ? stamp.id : t.head.empty() && r->changes ? IdOfHeaderChanges(*r) : 0;
    if (t.head.empty()) t.growthKnown = false;
    else t.growth.emplace_back(ffGetDW(t.head.data(), ffhdr::UsedBlocks), r->LSN());
  }
}

// Rule 22 of the commit protocol, for the blocks the chain added to the
// file without an image of them (rules 9 and 14: a commit writes its new
// blocks itself, and any later change to such a block is journalled): each
// must be on disk as the commit that added it left it, with that commit's
// LSN. Answers the first that is not (an open cut the file back to its
// header while the chain was set aside, or a later commit wrote there and
// died); none when all are, or the chain does not say how it grew the
// file. Reads only.
std::optional<DWORD> MissingChainBlock(TffFileSystem& fs, const std::string& name, const ChainTable& t,
                                       const TffBlockChains& chains, const Byte* diskHead) {
  if (!t.growthKnown || t.head.size() < size_t(ffcHeaderRecordSize)) return std::nullopt;
  const DWORD blockSize = ffGetDW(diskHead, ffhdr::BlockSize);
  if (!ValidBlockSize(blockSize) || ffGetDW(t.head.data(), ffhdr::BlockSize) != blockSize) return std::nullopt;
  const DWORD used = ffGetDW(t.head.data(), ffhdr::UsedBlocks);
  TffFileInfoPtr fi;
  UInt64 size = 0;
  std::vector<Byte> b(blockSize);
  for (DWORD n = ffGetDW(diskHead, ffhdr::UsedBlocks); n < used; ++n) {
    const auto at = chains.find({name, n});
    if (at != chains.end() && at->second.whole) continue;  // the chain rebuilds it
    if (!fi) {
      fi = TableFileInfo(fs, name);
      ffOpenFile(fi.get(), false, ffcShareAll, false, false);
      size = ffGetFileSize(fi.get()).Value();
      fi->fiEncrypted = ffGetDW(diskHead, ffhdr::Encrypted) == 1;
      if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), blockSize);
    }
    if (size < (UInt64(n) + 1) * blockSize) return n;
    ffReadBlockAt(fi.get(), TffInt64::From(UInt64(n) * blockSize), blockSize, b.data());
    // The first commit whose header counts the block added it.
    const auto added = std::find_if(t.growth.begin(), t.growth.end(), [&](const auto& g) { return g.first > n; });
    if (added == t.growth.end() || ffGetDW(b.data(), ffhdr::LSN) != added->second) return n;
  }
  return std::nullopt;
}

// Rule 32 of the commit protocol: every commit writes the header of each
// file it writes (rule 6), so a chain without an image of a file's header
// names no state of it, and no judgement of the tables takes it as held or
// exact. Whether `plan`'s replay writes such a file (one gone since is
// skipped, as the replay skips it). Told from record headers alone: read
// to them, a journal keeps its first record of each file's header block
// beside the first of the file, so a chain read to its headers is judged
// as one read whole, and a silent one costs no image read.
std::set<std::string> SilentFiles(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                                  const TffRecoveryPlan& plan) {
  std::set<std::string> written, named;  // the files it writes; those it holds a header image of
  for (const auto& [f, j] : plan.replay) {
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before) continue;
      written.insert(r.file);
      if (r.block == 0) named.insert(r.file);
    }
  }
  std::erase_if(written, [&](const std::string& name) { return named.count(name) != 0 || !fs.Exists(name); });
  return written;
}
bool SilentOnAFile(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  return !SilentFiles(fs, files, plan).empty();
}
}  // namespace

namespace ffjrnl {
bool SilentFromItsFirstJournal(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                               const TffRecoveryPlan& plan) {
  if (plan.legacy || plan.replay.empty()) return false;
  const std::set<std::string> silent = SilentFiles(fs, files, plan);
  const auto [f, j] = plan.replay.front();
  const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
  return std::any_of(records.begin(), records.end(),
                     [&](const TffJournalRecord& r) { return !r.before && silent.count(r.file) != 0; });
}
}  // namespace ffjrnl

std::vector<TffTableMisfit> ffFindTableMisfits(TffFileSystem& fs, const std::vector<TffJournalFile>& files,
                                               const TffRecoveryPlan& plan, bool* exact, bool* begun) {
  if (exact != nullptr) *exact = !plan.legacy;
  if (begun != nullptr) *begun = !plan.legacy;
  // Journals from before links are not one chain: each is replayed by
  // comparing LSNs, as it always was.
  if (plan.legacy) return {};
  std::map<std::string, ChainTable> tables;
  std::vector<std::string> order;  // as the chain first writes them
  TffBlockChains chains;
  for (const auto& [f, j] : plan.replay) {
    ffNoteBlockChains(files[f].journals[j].records, chains);
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before || r.block != 0) continue;
      auto [it, added] = tables.try_emplace(r.file);
      ChainTable& t = it->second;
      const bool header = !r.changes && r.image.size() >= size_t(ffcHeaderRecordSize) &&
                          ffGetDW(r.image.data(), ffhdr::Signature) == ffc_SigHeaderBlock;
      if (added) {
        order.push_back(r.file);
        t.file = f;
        // A chain's first image of a block is whole (rule 13 of the commit
        // protocol); a change record names the image it continues as well.
        if (r.changes) {
          t.expected = r.baseLSN;
          t.says = r.baseLSN != 1;
        } else if (header) {
          t.says = ffHeaderReplacedLSN(r.image.data(), t.expected);
          t.expectedId = ffHeaderState(r.image.data()).replacedId;
          // A file no checkpoint wrote since its build: the LSN alone would
          // be taken for a rebase's, its id names the state (ffsrjrnl.h).
          if (!t.says && t.expected == 1 && t.expectedId != 0 &&
              ffGetDW(r.image.data(), ffhdr::ReplacedLSNCheck) == (1 ^ ffcReplacedLSNCheck)) {
            t.says = true;
          }
        }
      }
      t.headers.push_back(&r);
    }
  }
  for (auto& [name, t] : tables) FollowHeader(t, {});
  std::vector<TffTableMisfit> misfits;
  if ((exact != nullptr || begun != nullptr) && SilentOnAFile(fs, files, plan)) {
    if (exact != nullptr) *exact = false;
    if (begun != nullptr) *begun = false;
  }
  bool fits = false;  // some table holds exactly the state the chain continues
  for (const std::string& name : order) {
    const ChainTable& t = tables[name];
    // Until the file is known to hold exactly the state the chain continues
    // (or, for `begun`, one the chain's own header image stamped).
    const bool allExact = exact != nullptr && *exact;
    const bool allBegun = begun != nullptr && *begun;
    if (exact != nullptr) *exact = false;
    if (begun != nullptr) *begun = false;
    if (t.says && !fs.Exists(name)) {
      // Gone since (a table deleted, a rebuild's work file cleaned up): the
      // replay skips it, so there is nothing of it to tear.
      if (exact != nullptr) *exact = allExact;
      if (begun != nullptr) *begun = allBegun;
      continue;
    }
    if (!t.says) continue;
    TableHead head;
    if (!ReadTableHead(fs, name, head, true)) continue;
    const TffHeaderState state = ffHeaderState(head);
    const DWORD found = state.lsn;
    // Rule 23 of the commit protocol: a chain that names the id of the
    // state it continues fits only the file of that history.
    const bool twin = found == t.expected && t.expectedId != 0 && state.id != t.expectedId;
    if (!twin && found == t.expected) fits = true;
    // A state the chain wrote (a checkpoint of it cut short): by its id
    // too where both say one, since a later save may have drawn the same
    // LSN once this chain was out of the folder (a start counts LSNs on
    // from those it sees).
    const auto own = t.own.find(found);
    const bool ownState = own != t.own.end() && (own->second == 0 || !state.stamped || own->second == state.id);
    if (!twin && (found == t.expected || ownState)) {
      std::optional<DWORD> missing;
      try {
        const TffJournalRecord& first = *t.headers.front();
        const DWORD blockSize = ffGetDW(head, ffhdr::BlockSize);
        if (!t.growthKnown && first.changes && found == first.baseLSN && first.BlockSize() == blockSize) {
          // The header on disk is the one the chain's first image continues.
          std::vector<Byte> start(blockSize);
          TffFileInfoPtr fi = TableFileInfo(fs, name);
          ffOpenFile(fi.get(), false, ffcShareAll, false, false);
          ffReadFileExactAt(fi.get(), TffInt64{}, blockSize, start.data());
          FollowHeader(tables[name], std::move(start));
        }
        missing = MissingChainBlock(fs, name, t, chains, head);
        const bool holdsStart = found == t.expected && t.growthKnown && !missing;
        if (exact != nullptr) *exact = allExact && holdsStart;
        // Rule 33 of the commit protocol: a state only this chain's own
        // commits stamped (its id, drawn at random, on both sides) was
        // written by a replay of this very chain that a kill cut short.
        // (Looked up again: FollowHeader above may have rebuilt `t.own`.)
        const auto stamp = t.own.find(found);
        // A change record whose base the chain does not hold still names
        // the id it stamps (FollowHeader).
        const bool stampedOwn =
            stamp != t.own.end() && stamp->second != 0 && state.stamped && stamp->second == state.id;
        if (begun != nullptr) *begun = allBegun && (holdsStart || (stampedOwn && !missing));
      } catch (const EffFileError& e) {
        throw EffTableUnread(name, ffFileErrorReason(e));
      } catch (const Exception&) {
        // The replay meets what keeps it from reading the file.
      }
      if (missing) misfits.push_back(TffTableMisfit{name, t.file, t.expected, found, false, false, false, missing});
      continue;
    }
    misfits.push_back(
        TffTableMisfit{name, t.file, t.expected, found, Integer(found - t.expected) > 0, twin, false, std::nullopt});
  }
  for (TffTableMisfit& m : misfits) m.othersFit = fits;
  return misfits;
}

namespace ffjrnl {
bool TablesHoldChain(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  TffBlockChains chains;
  std::map<std::string, ChainTable> tables;  // the header images of each file
  for (const auto& [f, j] : plan.replay) {
    const std::vector<TffJournalRecord>& records = files[f].journals[j].records;
    ffNoteBlockChains(records, chains);
    for (const TffJournalRecord& r : records) {
      if (!r.before && r.block == 0) tables[r.file].headers.push_back(&r);
    }
  }
  if (chains.empty()) return false;
  try {
    std::string name;  // the file open in `fi`, with its header and block size
    TffFileInfoPtr fi;
    Byte head[ffhdr::StateCheck + 4];
    DWORD blockSize = 0;
    std::vector<Byte> b;
    // By file, then block: each file is opened once, its header first.
    for (const auto& [at, chain] : chains) {
      if (at.first != name) {
        name = at.first;
        // A file whose header the chain holds no image of: it names no
        // state of it (rule 32), and nothing says the tables hold it.
        if (at.second != 0 || !fs.Exists(name)) return false;
        fi = TableFileInfo(fs, name);
        ffOpenFile(fi.get(), false, ffcShareAll, false, false);
        ffReadFileExactAt(fi.get(), TffInt64{}, sizeof head, head);
        if (ffGetDW(head, ffhdr::Signature) != ffc_SigHeaderBlock) return false;
        blockSize = ffGetDW(head, ffhdr::BlockSize);
        if (!ValidBlockSize(blockSize)) return false;
        fi->fiEncrypted = ffGetDW(head, ffhdr::Encrypted) == 1;
        if (fi->fiEncrypted) fi->fiPad2 = UsesPad2(fi.get(), blockSize);
        b.resize(blockSize);
      }
      if (at.second == 0) {
        ChainTable& t = tables[name];
        FollowHeader(t, {});
        const TffHeaderState state = ffHeaderState(head);
        const auto own = t.own.find(state.lsn);
        if (state.lsn != chain.to || own == t.own.end()) return false;
        // At that LSN, the state of another history (a twin folder's).
        if (own->second != 0 && (!state.stamped || own->second != state.id)) return false;
        continue;
      }
      if (ffGetFileSize(fi.get()).Value() < (UInt64(at.second) + 1) * blockSize) return false;
      ffReadBlockAt(fi.get(), TffInt64::From(UInt64(at.second) * blockSize), blockSize, b.data());
      if (ffGetDW(b.data(), ffhdr::LSN) != chain.to) return false;
    }
  } catch (const Exception&) {
    return false;
  }
  return true;
}

size_t HeldChainHead(TffFileSystem& fs, const std::vector<TffJournalFile>& files, const TffRecoveryPlan& plan) {
  if (plan.legacy || plan.replay.empty()) return 0;
  std::map<std::string, ChainTable> tables;
  std::map<std::string, std::vector<size_t>> writers;  // per table, the journals writing its header, in order
  std::vector<std::set<std::string>> writes(plan.replay.size());  // the tables each journal writes
  for (size_t i = 0; i < plan.replay.size(); ++i) {
    const auto& [f, j] = plan.replay[i];
    for (const TffJournalRecord& r : files[f].journals[j].records) {
      if (r.before) continue;
      // Every file it writes: one whose header it holds no image of names
      // no state, and is held by no judgement (rule 32).
      writes[i].insert(r.file);
      if (r.block != 0) continue;
      tables[r.file].headers.push_back(&r);
      writers[r.file].push_back(i);
    }
  }
  // Per table, the last journal whose state it holds (a state past the
  // chain's: the last that writes it), and whether that is a state of the chain.
  struct Held {
    size_t to = 0;
    bool chainState = false;
  };
  std::map<std::string, std::optional<Held>> held;
  for (auto& [name, t] : tables) {
    FollowHeader(t, {});
    TableHead head;
    if (!ReadTableHead(fs, name, head)) continue;
    const TffHeaderState state = ffHeaderState(head);
    const std::vector<size_t>& by = writers[name];
    for (size_t k = 0; k < t.headers.size(); ++k) {
      const UInt64 id = t.own[t.headers[k]->LSN()];
      if (t.headers[k]->LSN() == state.lsn && (id == 0 || !state.stamped || id == state.id)) held[name] = Held{by[k], true};
    }
    // The state the chain's first image of the table continues, when it says.
    const TffJournalRecord& first = *t.headers.front();
    DWORD continues = first.baseLSN;
    const bool says = first.changes || (first.image.size() >= size_t(ffcHeaderRecordSize) &&
                                        ffGetDW(first.image.data(), ffhdr::Signature) == ffc_SigHeaderBlock &&
                                        ffHeaderReplacedLSN(first.image.data(), continues));
    if (!held[name] && says && state.lsn != continues && Integer(state.lsn - t.headers.back()->LSN()) > 0) {
      held[name] = Held{by.back(), false};
    }
  }
  size_t n = 0;
  while (n < plan.replay.size() && !writes[n].empty()) {
    bool all = true, ofChain = false;
    for (const std::string& name : writes[n]) {
      const std::optional<Held>& h = held[name];
      all = all && h && h->to >= n;
      ofChain = ofChain || (h && h->chainState);
    }
    if (!all || !ofChain) break;
    ++n;
  }
  return n;
}

bool TablesHoldWhatItFollows(TffFileSystem& fs, std::string_view folder, const TffJournalEntry& e) {
  std::vector<TffJournalRecord> headers;
  for (const TffJournalRecord& r : e.records) {
    if (r.block == 0 && r.changes && !r.before) headers.push_back(r);
  }
  if (headers.empty() || !ffPlaceJournalRecords(headers, folder).empty()) return false;
  for (const TffJournalRecord& r : headers) {
    TableHead head;
    if (!ReadTableHead(fs, r.file, head) || ffHeaderState(head).lsn != r.baseLSN) return false;
  }
  return true;
}
}  // namespace ffjrnl
