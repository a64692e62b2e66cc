#include "app/jrsavedpages.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "app/jrpagecrypt.h"
#include "app/jrtabledefs.h"
#include "db/storage/ffsrbase.h"
#include "db/storage/ffsrjrnl.h"
#include "db/storage/ffstdate.h"
#include "db/storage/fftbblob.h"
#include "db/storage/fftbdata.h"
#include "framework/stdate.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/files.h"
#include "platform/rtl/sysutils.h"

namespace jr {

namespace {

// A journal file is at most a few commits' blocks; anything far larger is
// not one and is not read into memory.
constexpr UInt64 kMostBytes = UInt64(1) << 31;

// A file record for `path` as it is named: the engine's records take a
// short extension, and a file set aside keeps a long one.
TffFileInfoPtr FileAsNamed(TffFileSystem& fs, const std::string& path) {
  TffFileInfoPtr f = ffNewFileInfo(path, "", nullptr, &fs);
  f->fiName = path;
  return f;
}

std::optional<std::vector<Byte>> ReadWhole(TffFileSystem& fs, const std::string& path) {
  try {
    TffFileInfoPtr f = FileAsNamed(fs, path);
    ffOpenFile(f.get(), false, ffcShareAll, false, false);
    const UInt64 size = ffGetFileSize(f.get()).Value();
    if (size > kMostBytes) return std::nullopt;
    std::vector<Byte> bytes(static_cast<size_t>(size));
    if (size) ffReadFileExactAt(f.get(), TffInt64{}, DWORD(size), bytes.data());
    return bytes;
  } catch (const Exception&) {
    return std::nullopt;
  }
}

// The pages table's data file, read a block at a time; a table that cannot
// be read (or is stored scrambled) answers no block.
class TTableBlocks {
 public:
  TTableBlocks(TffFileSystem& fs, const std::string& path) {
    try {
      file_ = FileAsNamed(fs, path);
      ffOpenFile(file_.get(), false, ffcShareAll, false, false);
      Byte head[ffcHeaderRecordSize];
      ffReadFileExactAt(file_.get(), TffInt64{}, sizeof head, head);
      blockSize_ = ffGetDW(head, ffhdr::BlockSize);
      usedBlocks_ = ffGetDW(head, ffhdr::UsedBlocks);
      if (ffGetDW(head, ffhdr::Encrypted) != 0) blockSize_ = 0;
    } catch (const Exception&) {
      blockSize_ = 0;
    }
  }
  // The blocks the file uses, header included (0: none can be read).
  DWORD UsedBlocks() const noexcept { return blockSize_ == 0 ? 0 : usedBlocks_; }
  DWORD BlockSize() const noexcept { return blockSize_; }
  // Block `n` when it can be read and has `size` bytes.
  std::optional<std::vector<Byte>> Block(DWORD n, DWORD size) {
    if (blockSize_ == 0 || size != blockSize_ || n == 0) return std::nullopt;
    std::vector<Byte> b(size);
    try {
      ffReadFileExactAt(file_.get(), TffInt64::From(UInt64(n) * size), size, b.data());
    } catch (const Exception&) {
      return std::nullopt;
    }
    return b;
  }

 private:
  TffFileInfoPtr file_;
  DWORD blockSize_ = 0;  // 0: no block is read
  DWORD usedBlocks_ = 0;
};

// Where a page record keeps its date.
struct TDateField {
  Integer offset = 0;
  Integer recordLength = 0;
};

TDateField DateField() {
  const std::unique_ptr<TffDataDictionary> d = JournalTableDictionary();
  return {d->GetFieldOffset(d->GetFieldFromName("Date")), d->GetRecordLength()};
}

// Adds to `days` the dates of the live records of the data block `image`
// whose slots `table` (the same block on disk, when read) does not hold
// alike. Blocks of other kinds (indexes, BLOBs, the header) hold no page.
void NoteChangedPages(const std::vector<Byte>& image, const std::optional<std::vector<Byte>>& table,
                      const TDateField& date, std::set<int32_t>& days, std::set<int32_t>* alike = nullptr) {
  if (image.size() < size_t(ffcDataBlockHeader) || ffGetDW(image.data(), 0) != ffc_SigDataBlock) return;
  const DWORD recLen = ffGetDW(image.data(), ffdata::RecLen);
  const DWORD perBlock = ffGetDW(image.data(), ffdata::RecsInBlock);
  if (recLen != DWORD(date.recordLength)) return;  // another table's layout
  const size_t slot = size_t(recLen) + 1;
  if (size_t(ffcDataBlockHeader) + perBlock * slot > image.size()) return;
  for (DWORD i = 0; i < perBlock; ++i) {
    const size_t at = size_t(ffcDataBlockHeader) + i * slot;
    const Byte* s = image.data() + at;
    if (s[0] != 0) continue;  // a deleted slot: no page
    const auto day = Integer(ffGetDW(s + 1, date.offset));
    if (day < ffcMinDate || day > ffcMaxDate) continue;
    const bool same = table && std::memcmp(table->data() + at, s, slot) == 0;
    if (!same) {
      days.insert(day);
    } else if (alike) {
      alike->insert(day);
    }
  }
}

// A change record whose block's earlier image is nowhere at hand: the
// records it makes live whose date it writes too (a page saved for the
// first time writes its whole record) are named; any other slot it touches
// leaves `out` partial.
void NoteChangedSlots(const TffJournalRecord& r, const TDateField& date, TSavedPages& out) {
  const size_t size = r.BlockSize();
  std::vector<Byte> bytes(size);
  std::vector<bool> known(size);
  for (size_t at = 0; at + 8 <= r.image.size();) {
    const DWORD off = ffGetDW(r.image.data(), at), n = ffGetDW(r.image.data(), at + 4);
    std::copy_n(r.image.data() + at + 8, n, bytes.data() + off);
    std::fill_n(known.begin() + off, n, true);
    at += 8 + size_t(n);
  }
  // The signature lies in the first bytes, which every change record holds.
  if (size < size_t(ffcDataBlockHeader) || ffGetDW(bytes.data(), 0) != ffc_SigDataBlock) return;
  const size_t slot = size_t(date.recordLength) + 1;
  for (size_t at = ffcDataBlockHeader; at + slot <= size; at += slot) {
    const auto first = known.begin() + std::ptrdiff_t(at);
    if (std::find(first, first + std::ptrdiff_t(slot), true) == first + std::ptrdiff_t(slot)) continue;
    const size_t day = at + 1 + size_t(date.offset);
    const bool dated = known[at] && bytes[at] == 0 && std::all_of(known.begin() + std::ptrdiff_t(day),
                                                                  known.begin() + std::ptrdiff_t(day + 4),
                                                                  [](bool k) { return k; });
    if (!dated) {
      // A slot emptied (a page removed) or a record changed elsewhere.
      if (!(known[at] && bytes[at] != 0)) out.partial = true;
      continue;
    }
    const auto d = Integer(ffGetDW(bytes.data(), int(day)));
    if (d >= ffcMinDate && d <= ffcMaxDate) out.days.insert(d);
  }
}

// True when the page record `record` (its bytes after the slot's flag)
// holds no text: its text is null, or the BLOB that holds it, read from
// `table`, is as long as an empty text sealed. A page Next or a date
// picked showed and nothing was typed on is saved so. An older page stored
// scrambled, exactly that long, is taken as blank too: it only goes
// unnamed as the newest.
bool BlankPage(TTableBlocks& table, const TffDataDictionary& dict, Integer pageField, const Byte* record) {
  if (dict.IsRecordFieldNull(pageField, record)) return true;
  const Byte* at = record + dict.GetFieldOffset(pageField);
  const UInt64 nr = UInt64(ffGetDW(at, 0)) | UInt64(ffGetDW(at, 4)) << 32;
  const DWORD size = table.BlockSize();
  if (size == 0) return false;
  const std::optional<std::vector<Byte>> b = table.Block(DWORD(nr / size), size);
  const size_t off = size_t(nr % size);
  // A BLOB's header segment: its kind, then its length at byte 4.
  if (!b || ffGetDW(b->data(), 0) != ffc_SigBLOBBlock || off + 8 > b->size() || (*b)[off] != 'H') return false;
  const DWORD length = ffGetDW(b->data() + off, 4);
  return length == 0 || length == SealedPageSize(0);
}

}  // namespace

std::optional<int32_t> NewestPageIn(TffFileSystem& fs, const std::string& pagesTable) {
  TTableBlocks table(fs, pagesTable);
  const TDateField date = DateField();
  const std::unique_ptr<TffDataDictionary> dict = JournalTableDictionary();
  const Integer pageField = dict->GetFieldFromName("Page");
  std::optional<int32_t> newest;
  for (DWORD n = 1; n < table.UsedBlocks(); ++n) {
    const std::optional<std::vector<Byte>> b = table.Block(n, table.BlockSize());
    if (!b) continue;
    std::set<int32_t> days;
    NoteChangedPages(*b, std::nullopt, date, days);
    if (days.empty() || (newest && *days.rbegin() <= *newest)) continue;
    // The block's records one by one: a blank page is not what the
    // person knows the table by.
    const size_t slot = size_t(date.recordLength) + 1;
    const DWORD perBlock = ffGetDW(b->data(), ffdata::RecsInBlock);
    for (DWORD i = 0; i < perBlock; ++i) {
      const Byte* s = b->data() + size_t(ffcDataBlockHeader) + i * slot;
      const auto day = Integer(ffGetDW(s + 1, date.offset));
      if (s[0] != 0 || day < ffcMinDate || day > ffcMaxDate || (newest && day <= *newest)) continue;
      if (!BlankPage(table, *dict, pageField, s + 1)) newest = day;
    }
  }
  return newest;
}

TSavedPages PagesSavedIn(TffFileSystem& fs, const std::vector<std::string>& files, const std::string& pagesTable) {
  TSavedPages out;
  const std::string tableName = ExtractFileName(pagesTable);
  const TDateField date = DateField();
  TTableBlocks table(fs, pagesTable);
  for (const std::string& path : files) {
    const std::optional<std::vector<Byte>> bytes = ReadWhole(fs, path);
    if (!bytes) {
      out.unreadable.push_back(path);
      continue;
    }
    const TffJournalFile parsed = ffParseJournalFile(*bytes);
    if (parsed.kind != TffJournalFile::Journals) continue;
    // The newest image of each block of the pages table in this file: a
    // change record applies to the one before it.
    std::map<DWORD, std::vector<Byte>> blocks;
    for (const TffJournalEntry& j : parsed.journals) {
      // A journal marked complete whose records do not check out is
      // damaged: what it changed is not known, and may be on pages not
      // named. One never marked complete (state 0) was cut short before
      // its save was acknowledged: nothing of it was lost.
      if (!j.complete && j.seed != 0) {
        out.partial = true;
        if (out.damaged.empty() || out.damaged.back() != path) out.damaged.push_back(path);
      }
      for (const TffJournalRecord& r : j.records) {
        if (r.before || !AnsiSameText(ExtractFileName(r.file), tableName)) continue;
        auto b = blocks.find(r.block);
        if (r.changes && b == blocks.end()) {
          // The image it changes is the one on disk only when that block
          // carries the LSN the changes were made against.
          std::optional<std::vector<Byte>> base = table.Block(r.block, r.BlockSize());
          if (!base || ffGetDW(base->data(), ffhdr::LSN) != r.baseLSN) {
            NoteChangedSlots(r, date, out);
            continue;
          }
          b = blocks.emplace(r.block, std::move(*base)).first;
        } else if (b == blocks.end()) {
          b = blocks.emplace(r.block, std::vector<Byte>(r.BlockSize())).first;
        } else if (b->second.size() != r.BlockSize()) {
          if (r.changes) {
            out.partial = true;
            continue;
          }
          b->second.assign(r.BlockSize(), 0);
        }
        r.ApplyTo(b->second.data());
        NoteChangedPages(b->second, table.Block(r.block, r.BlockSize()), date, out.days, &out.alike);
      }
    }
  }
  for (const int32_t d : out.days) out.alike.erase(d);
  return out;
}

std::string DayList(const std::set<int32_t>& days, size_t most) {
  static const TFormatSettings kEnglish{};
  std::vector<std::string> names;
  for (const int32_t day : days) {
    if (names.size() == most) break;
    Integer d = 0, m = 0, y = 0;
    StDate::DMYFromDayNumber(day, d, m, y);
    names.push_back(std::to_string(d) + " " + kEnglish.LongMonthNames[size_t(m - 1)] + " " + std::to_string(y));
  }
  const size_t others = days.size() - names.size();
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size() && others == 0;
    out += (i == 0 ? "" : last ? " and " : ", ") + names[i];
  }
  if (others > 0) out += " and " + std::to_string(others) + (others == 1 ? " other day" : " other days");
  return out;
}

}  // namespace jr
