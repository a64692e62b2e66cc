/*
 * TffSimpleRecord gives typed reads and writes over one record buffer laid out by a dictionary: a
 * short string is a length byte followed by its characters, and an integer is stored little-endian
 * in as many bytes as its field has. TffSimpleTables works on whole table files in the folder.
 * Build makes a file and adds every record inside one transaction. Read opens the file through the
 * buffer manager under a transaction of its own and walks it record by record. Rename and Delete
 * change a file's name or remove it, then sync the folder.
 */
#include "db/server/ffsrcfgt.h"

#include <cstring>

#include "db/server/ffsrobj.h"
#include "db/server/ffsrtbl.h"
#include "db/storage/fftbbase.h"
#include "db/storage/fftbdata.h"
#include "db/storage/fftbdict.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/files.h"

// ---- Record ---------------------------------------------------------------------------

TffSimpleRecord::TffSimpleRecord(const TffDataDictionary& dict)
    : dict_(dict), data_(size_t(dict.GetRecordLength()), 0) {}

// The bytes are zeroed first, and the dictionary's own record initialisation then runs on the
// zeroed buffer.
void TffSimpleRecord::Clear() {
  std::fill(data_.begin(), data_.end(), Byte(0));
  dict_.InitRecord(data_.data());
}

// Only the getters check this, so a shorter dictionary reads as empty. A setter's field must
// exist.
bool TffSimpleRecord::Present(Integer field) const { return field >= 0 && field < dict_.FieldCount(); }

std::string TffSimpleRecord::GetShortString(Integer field) const {
  if (!Present(field)) return {};
  const Byte* p = data_.data() + dict_.GetFieldOffset(field);
  // The stored length is capped at the field length less the length byte. In a 32-byte field a
  // length byte of 40 still yields at most 31 characters.
  const size_t len = std::min<size_t>(p[0], size_t(dict_.GetFieldLength(field) - 1));
  return std::string(reinterpret_cast<const char*>(p + 1), len);
}

Integer TffSimpleRecord::GetInt(Integer field) const {
  if (!Present(field)) return 0;
  const Byte* p = data_.data() + dict_.GetFieldOffset(field);
  // One byte reads unsigned. Two bytes are sign-extended, so FF FF gives -1. Every other length is
  // read as a double word.
  switch (dict_.GetFieldLength(field)) {
    case 1: return p[0];
    case 2: return int16_t(p[0] | p[1] << 8);
    default: return Integer(ffGetDW(p, 0));
  }
}

bool TffSimpleRecord::GetBool(Integer field) const { return Present(field) && GetByte(field) != 0; }

Byte TffSimpleRecord::GetByte(Integer field) const {
  return Present(field) ? data_[size_t(dict_.GetFieldOffset(field))] : 0;
}

void TffSimpleRecord::SetShortString(Integer field, std::string_view value) {
  // Clearing the null flag also clears the field: it goes first.
  dict_.SetRecordFieldNull(field, data_.data(), false);
  Byte* p = data_.data() + dict_.GetFieldOffset(field);
  // Same cap as the getter. In a 10-byte field a 15-character value keeps its first 9 characters,
  // and the length byte becomes 9.
  const size_t len = std::min(value.size(), size_t(dict_.GetFieldLength(field) - 1));
  p[0] = Byte(len);
  std::memcpy(p + 1, value.data(), len);
}

void TffSimpleRecord::SetInt(Integer field, Integer value) {
  dict_.SetRecordFieldNull(field, data_.data(), false);
  Byte* p = data_.data() + dict_.GetFieldOffset(field);
  // Only the field's width of the value is kept: 300 in a one-byte field stores 44.
  switch (dict_.GetFieldLength(field)) {
    case 1: p[0] = Byte(value); break;
    case 2:
      p[0] = Byte(value);
      p[1] = Byte(value >> 8);
      break;
    default: ffPutDW(p, 0, DWORD(value));
  }
}

void TffSimpleRecord::SetBool(Integer field, bool value) { SetByte(field, value ? 1 : 0); }

void TffSimpleRecord::SetByte(Integer field, Byte value) {
  dict_.SetRecordFieldNull(field, data_.data(), false);
  data_[size_t(dict_.GetFieldOffset(field))] = value;
}

// ---- Tables ---------------------------------------------------------------------------

namespace {

// A table file opened through the buffer manager; removed from it and
// closed when the holder goes.
class OpenTable {
 public:
  // A write open is exclusive; a read open shares the file with everyone.
  OpenTable(TffBufferManager& bm, const std::string& name, bool write) : bm_(bm) {
    fi_ = ffNewFileInfo(name, "FF2", &bm);
    ffOpenFile(fi_.get(), write, write ? ffcShareExclusive : ffcShareAll, false, false);
  }
  ~OpenTable() {
    try {
      bm_.RemoveFile(fi_.get());
    } catch (const std::exception&) {
      // Closing a file that is only read or whose writes were rolled back
      // loses nothing.
    }
  }
  PffFileInfo get() const { return fi_.get(); }

 private:
  TffBufferManager& bm_;
  TffFileInfoPtr fi_;
};

}  // namespace

std::string TffSimpleTables::FileName(std::string_view table) const {
  return IncludeTrailingPathDelimiter(folder_.GetPath()) + std::string(table) + ".FF2";
}

bool TffSimpleTables::Exists(std::string_view table) const { return FileExists(FileName(table)); }

void TffSimpleTables::Build(std::string_view table, TffServerDataDict& dict, bool encrypted,
                            const std::vector<TffSimpleRecord>& records) {
  // The name is taken before the build so the failure path can find and delete the file.
  const std::string name = FileName(table);
  TffFileSystem& fs = bm_.FileSystem();
  // The table build every other table gets: header, dictionary and index
  // header in one transaction with the records, so the file is either whole
  // or left for deletion.
  dict.SetIsEncrypted(encrypted);
  // Encryption is set on both the dictionary and the table, so the header and the records agree.
  TffSrTable t(nullptr, &bm_, &folder_, table);
  t.SetUseEncryption(encrypted);
  try {
    {
      // Commit is the block's last step, so it runs only once every record has been added.
      TffTransaction tr(*folder_.TransactionMgr(), intptr_t(this), false);
      t.BuildTable(tr.get(), 0, nullptr, 0, dict);
      TffTransInfo ti{tr.get(), folder_.LockMgr()};
      for (const auto& r : records) ffAddRecord(t.GetFileInfo(0), &ti, r.Data());
      tr.Commit();
    }
    // The files are closed only after the commit; on failure the catch below closes them instead.
    t.CloseFiles(false, nullptr);
  } catch (...) {
    try {
      t.CloseFiles(false, nullptr);
      // The half-made file is removed only if it exists, then the original exception is raised
      // again.
      if (fs.Exists(name)) fs.Delete(name);
    } catch (const std::exception&) {
      // The failure that brought us here is the one to report.
    }
    throw;
  }
}

void TffSimpleTables::Read(std::string_view table,
                           const std::function<void(const TffDataDictionary&, const TffSimpleRecord&)>& each) {
  const std::string name = FileName(table);
  // A missing file raises before anything is opened or registered.
  if (!FileExists(name)) ffRaiseResult(ffrcNoSuchTable);
  OpenTable t(bm_, name, false);
  TffSrTransactionMgr& tm = *folder_.TransactionMgr();
  TffTransaction tr(tm, intptr_t(this), false, true);
  TffTransInfo ti{tr.get(), folder_.LockMgr()};
  {
    TffReleaseMethod rel;
    // The block AddFile hands back is released straight away; the file stays added under this
    // transaction for the reads below.
    PffBlock b = bm_.AddFile(t.get(), &ti, false, rel);
    rel(b);
  }
  TffServerDataDict dict(4096);
  dict.ReadFromFile(t.get(), &ti);
  TffSimpleRecord rec(dict);
  // A zero reference starts the walk at the first record. ffGetNextRecord returns the next
  // reference, and zero ends the walk.
  TffInt64 ref{};
  for (;;) {
    ref = ffGetNextRecord(t.get(), &ti, ref, rec.Data());
    if (ref.Value() == 0) break;
    // Every call gets the same record buffer, refilled, so a callback must copy whatever it keeps.
    each(dict, rec);
  }
}

void TffSimpleTables::Rename(std::string_view from, std::string_view to) {
  if (!Exists(from)) ffRaiseResult(ffrcNoSuchTable);
  // The folder is synced after the rename, as it is after a delete, so its changed entries are
  // written out before the caller's next step.
  ffRenameFile(FileName(from), FileName(to), &bm_.FileSystem());
  bm_.FileSystem().SyncFolder(folder_.GetPath());
}

void TffSimpleTables::Delete(std::string_view table) {
  if (!Exists(table)) ffRaiseResult(ffrcNoSuchTable);
  ffDeleteFile(FileName(table), &bm_.FileSystem());
  bm_.FileSystem().SyncFolder(folder_.GetPath());
}
