#include "db/storage/ffsrtrim.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "db/storage/fftbcryp.h"
#include "platform/rtl/files.h"

namespace {
// A file record for the file `name` of the folder.
TffFileInfoPtr FileByName(TffFileSystem& fs, const std::string& name) {
  const std::string ext = ExtractFileExt(name);
  return ffNewFileInfo(name, ext.empty() ? ext : ext.substr(1), nullptr, &fs);
}

// Every file directly in the folder `dir` (with its delimiter) matching
// `pattern`, by its full path.
std::vector<std::string> FolderFiles(const std::string& dir, const std::string& pattern) {
  std::vector<std::string> names;
  TSearchRec sr;
  if (FindFirst(dir + pattern, 0, sr) == 0) {
    do {
      if ((sr.Attr & faDirectory) == 0) names.push_back(dir + sr.Name);
    } while (FindNext(sr) == 0);
    FindClose(sr);
  }
  return names;
}

// Hands `visit` the table file (full path in `folder`) and block of each
// record of the journal file `fi`, read from its record headers alone
// (ffVisitJournalHeaders): a set-aside file of any size costs an open a few
// hundred bytes a record, and no more memory than one header. Its records
// are not checked against their checksums: a block a damaged record names
// is one more to look at. Where a journal's records cannot be walked to its
// last (a damaged record header, the file cut short), the records after the
// break are out of reach, and so is every record past kMaxHeaders (far more
// than the commits between two checkpoints write), so that no file costs
// more time: false then, the records visited so far being only part of them.
constexpr size_t kMaxHeaders = size_t(1) << 16;
bool VisitRecordsOf(PffFileInfo fi, std::string_view folder,
                    const std::function<void(const std::string& file, DWORD block)>& visit) {
  size_t headers = 0;
  bool every = false;
  std::string last;    // the name of the record before, most often the next one's too
  std::string placed;  // its full path; empty when it names no file of the folder
  const bool brokenOff = ffVisitJournalHeaders(fi, [&](const TffJournalRecord& r) {
    if (++headers > kMaxHeaders) {
      every = true;
      return false;
    }
    if (r.file != last) {
      last = r.file;
      std::vector<TffJournalRecord> one(1);
      one.front().file = r.file;
      placed = ffPlaceJournalRecords(one, folder).empty() ? one.front().file : std::string();
    }
    if (!placed.empty()) visit(placed, r.block);
    return true;
  });
  return !every && !brokenOff;
}

// The journal file `name` (a full path, under whatever name it was set
// aside) opened for reading; none where it cannot be opened.
TffFileInfoPtr OpenSetAsideFile(TffFileSystem& fs, const std::string& name) {
  try {
    // By its name as it is: a file record forces a three-letter extension,
    // which would name another file.
    TffFileInfoPtr fi = FileByName(fs, name);
    fi->fiName = name;
    ffOpenFile(fi.get(), false, ffcShareAll, false, false);
    return fi;
  } catch (const Exception&) {
    return nullptr;
  }
}

// The tables among `listed` (full paths in `folder`) that the journal file
// `name` writes (VisitRecordsOf): every table listed where its records
// cannot all be walked, since an intact copy put back would need the blocks
// the records out of reach added; none where it cannot be opened.
std::optional<std::set<std::string>> TablesFileWrites(TffFileSystem& fs, std::string_view folder,
                                                      const std::string& name,
                                                      const std::vector<std::string>& listed) {
  TffFileInfoPtr fi = OpenSetAsideFile(fs, name);
  if (!fi) return std::nullopt;
  std::set<std::string> tables;
  bool whole = false;
  try {
    whole = VisitRecordsOf(fi.get(), folder, [&](const std::string& file, DWORD) {
      const std::string table = ChangeFileExt(file, ".FF2");
      if (std::find(listed.begin(), listed.end(), table) != listed.end()) tables.insert(table);
    });
  } catch (const Exception&) {
    return std::nullopt;
  }
  if (!whole) {
    for (const std::string& n : listed) tables.insert(ChangeFileExt(n, ".FF2"));
  }
  return tables;
}

// The tables a journal set aside writes keep what lies past their used
// blocks: put back under its name before any save writes them again, the
// journal finds there the blocks its commits added (rule 22 of the commit
// protocol) and is replayed. Read only while such a file is in the folder.
std::set<std::string> TablesSetAsideJournalsWrite(TffFileSystem& fs, std::string_view folder,
                                                  const std::vector<std::string>& names,
                                                  const TffTablesOfFiles* known) {
  std::set<std::string> kept;
  const std::string journalExt = std::string(".") + ffcJournalExt;
  for (const std::string& name : names) {
    const size_t at = name.rfind(journalExt);
    if (at == std::string::npos) continue;
    const std::string_view suffix = std::string_view(name).substr(at + journalExt.size());
    if (!suffix.starts_with(ffcUnrecoveredSuffix) && !suffix.starts_with(ffcForeignSuffix)) continue;
    // Told by the recovery that set it aside, from its own read of the
    // file: not read again.
    if (known != nullptr) {
      if (const auto k = known->find(name); k != known->end()) {
        kept.insert(k->second.begin(), k->second.end());
        continue;
      }
    }
    // Unread, it keeps nothing: its tables are cut as any other.
    if (auto tables = TablesFileWrites(fs, folder, name, names)) kept.merge(*tables);
  }
  return kept;
}

// Rule 27 of the commit protocol where the folder holds no reserve
// (FFSTRAN.CFG moved out, another user's, or of an older build): the
// blocks past the used ones carry the LSNs of the commits that added them,
// of a journal set aside or moved out, or of a save that failed or was
// killed; a later save that stamped one again would pass for that commit
// where rule 22 compares them. The folder's counter goes past them, cut or
// kept. Appends the LSNs of the blocks past the used ones to `lsns`, in
// file order; answers whether one is past the header's.
bool ReadTailLSNs(const TffTableFileHead& head, std::vector<DWORD>& lsns) {
  bool pastHeader = false;  // a block a commit after the header's added
  ffVisitTableBlocks(head, head.used, head.size / head.blockSize, [&](DWORD, DWORD lsn) {
    lsns.push_back(lsn);
    pastHeader |= Integer(lsn - head.lsn) > 0;
    return true;
  });
  return pastHeader;
}

// Trims one table file of the folder (ffTrimTableFiles). `kept`: its tail
// stays whatever it holds.
void TrimTableFile(TffFileSystem& fs, const TffFolderTableFile& file, bool cut, bool kept,
                   std::vector<DWORD>& tailLSNs) {
  std::optional<TffTableFileHead> head = ffOpenTableFile(fs, file);
  if (!head || head->size <= UInt64(head->used) * head->blockSize) return;
  const bool pastHeader = ReadTailLSNs(*head, tailLSNs);
  // Rule 22 of the commit protocol: a block stamped past the header's
  // LSN may have been added by a commit of a chain that is away (set
  // aside and moved out, its file moved out before any open, a damaged
  // copy removed as incomplete while an intact one waits elsewhere);
  // nothing in the folder tells that chain from a commit that died
  // before its journal was complete. Put back, the chain fits the file
  // only with the block there, so it stays until a later commit writes
  // the header past it (the chain then fits the file no more) or a
  // save overwrites it.
  if (!cut || pastHeader || kept) return;
  // Blocks past the used ones, all older than the header, belong to no
  // commit that can still come back: a commit writes its new blocks
  // before the header that counts them (rule 9 of the commit protocol),
  // and the header was written since by a later one.
  TffFileInfoPtr fi = std::move(head->fi);
  ffCloseFile(fi.get());
  ffOpenFileForWriting(fi.get(), ffcShareExclusive, false);
  ffSetEndOfFile(fi.get(), TffInt64::From(UInt64(head->used) * head->blockSize));
  ffFlushFile(fi.get());
}
}  // namespace

std::vector<TffFolderTableFile> ffFolderTableFiles(std::string_view folder) {
  const std::string dir = IncludeTrailingPathDelimiter(folder);
  // The folder's tables only: their data files ("*.FF2", as every reader of
  // the tables' headers lists them) and the further files named after one.
  // Any other file with a table's header (a person's copy, one planted) is
  // no table of the folder's.
  std::set<std::string> dataFiles, tableBases;
  for (const std::string& name : FolderFiles(dir, "*.FF2")) {
    dataFiles.insert(name);
    tableBases.insert(ChangeFileExt(name, ""));
  }
  std::vector<TffFolderTableFile> files;
  for (const std::string& name : FolderFiles(dir, "*")) {
    if (tableBases.count(ChangeFileExt(name, "")) != 0) files.push_back({name, dataFiles.count(name) != 0});
  }
  return files;
}

std::optional<TffTableFileHead> ffOpenTableFile(TffFileSystem& fs, const TffFolderTableFile& file) {
  TffTableFileHead head;
  head.fi = FileByName(fs, file.name);
  ffOpenFile(head.fi.get(), false, ffcShareAll, false, false);
  head.size = ffGetFileSize(head.fi.get()).Value();
  Byte h[ffhdr::StateCheck + 4];
  if (head.size < sizeof h) return std::nullopt;
  ffReadFileExactAt(head.fi.get(), TffInt64{}, sizeof h, h);
  // Only a table's data file holds its dictionary; its further files
  // (indexes, BLOBs) are made without one. Under another name, a header
  // that names a dictionary is a copy of a data file (a person's T0.bak).
  if (!file.dataFile && ffGetDW(h, ffhdr::DictBlock) != 0) return std::nullopt;
  // Only a table file whose header holds together says how long it is:
  // a block size of 4 KB to 64 KB, a power of two.
  head.blockSize = ffGetDW(h, ffhdr::BlockSize);
  const DWORD log2 = ffGetDW(h, ffhdr::Log2BlockSize);
  head.used = ffGetDW(h, ffhdr::UsedBlocks);
  if (ffGetDW(h, 0) != ffc_SigHeaderBlock || log2 < 12 || log2 > 16 || (DWORD(1) << log2) != head.blockSize ||
      head.used == 0) {
    return std::nullopt;
  }
  head.lsn = ffGetDW(h, ffhdr::LSN);
  head.oneRound = ffHeaderState(h).oneRound;
  head.fi->fiEncrypted = ffGetDW(h, ffhdr::Encrypted) == 1;
  if (head.fi->fiEncrypted) head.fi->fiPad2 = ffScrambledWithPad2(head.fi.get(), head.blockSize);
  return head;
}

// Blocks are read this many bytes at a time: a large file costs few reads.
constexpr UInt64 kBlockChunk = UInt64(1) << 20;

void ffVisitTableBlocks(const TffTableFileHead& head, UInt64 first, UInt64 end,
                        const std::function<bool(DWORD block, DWORD lsn)>& visit) {
  PffFileInfo fi = head.fi.get();
  const UInt64 blockSize = head.blockSize;
  const UInt64 whole = std::min(end, head.size / blockSize) * blockSize;  // past the last whole block
  const UInt64 chunk = std::max<UInt64>(1, kBlockChunk / blockSize) * blockSize;
  std::vector<Byte> b;
  for (UInt64 from = first * blockSize; from < whole;) {
    const TffDataRun run = fi->FS().DataRun(fi, from);
    if (run.start >= run.end || run.start >= whole) break;
    // Every block that a byte of the run lies in, read whole.
    const UInt64 start = std::max(from, run.start / blockSize * blockSize);
    const UInt64 stop = std::min(whole, (run.end + blockSize - 1) / blockSize * blockSize);
    for (UInt64 at = start; at < stop; at += chunk) {
      const UInt64 bytes = std::min(stop - at, chunk);
      b.resize(size_t(bytes));
      ffReadFileExactAt(fi, TffInt64::From(at), DWORD(bytes), b.data());
      for (UInt64 off = 0; off < bytes; off += blockSize) {
        Byte* block = b.data() + off;
        const UInt64 pos = at + off;
        if (fi->fiEncrypted) {
          if (fi->fiPad2) ffDecodeBlock2(block, DWORD(blockSize), TffInt64::From(pos).iLow);
          else ffDecodeBlock1(block, DWORD(blockSize), TffInt64::From(pos).iLow);
        }
        // A block that does not name its own number (a write torn by a
        // crash) says nothing.
        if (ffGetDW(block, ffhdr::ThisBlock) != DWORD(pos / blockSize)) continue;
        if (!visit(DWORD(pos / blockSize), ffGetDW(block, ffhdr::LSN))) return;
      }
    }
    from = stop;
  }
}

std::vector<DWORD> ffTrimTableFiles(TffFileSystem& fs, std::string_view folder, bool cut,
                                    const TffTablesOfFiles* known) {
  const std::vector<std::string> names = FolderFiles(IncludeTrailingPathDelimiter(folder), "*");
  const std::set<std::string> kept = TablesSetAsideJournalsWrite(fs, folder, names, known);
  std::vector<DWORD> tailLSNs;
  for (const TffFolderTableFile& file : ffFolderTableFiles(folder)) {
    try {
      TrimTableFile(fs, file, cut, kept.count(ChangeFileExt(file.name, ".FF2")) != 0, tailLSNs);
    } catch (const Exception&) {
      // Not ours, or not to be opened now: an unused tail is only untidy.
    }
  }
  return tailLSNs;
}

bool ffVisitSetAsideFileRecords(TffFileSystem& fs, std::string_view folder, const std::string& name,
                                const std::function<void(const std::string& file, DWORD block)>& visit) {
  TffFileInfoPtr fi = OpenSetAsideFile(fs, name);
  if (!fi) return false;
  try {
    return VisitRecordsOf(fi.get(), folder, visit);
  } catch (const Exception&) {
    return false;
  }
}

std::set<std::string> ffTablesSetAsideFileWrites(TffFileSystem& fs, std::string_view folder, const std::string& name) {
  const std::vector<std::string> listed = FolderFiles(IncludeTrailingPathDelimiter(folder), "*.FF2");
  // Unread (gone, or not readable): any table of the folder.
  auto tables = TablesFileWrites(fs, folder, name, listed);
  return tables ? std::move(*tables) : std::set<std::string>(listed.begin(), listed.end());
}
