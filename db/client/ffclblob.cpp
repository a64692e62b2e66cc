/*
 * Implements a stream over one BLOB field, plus a helper that releases a field's BLOB; both work
 * through the TffBlobStreamHost interface on the record buffer captured at construction. The
 * constructor checks the data set state and sets the host's write flag. For write modes it also
 * saves the field's BLOB number or null, starts an engine transaction, and in bmWrite truncates at
 * position zero. Read, Write and Truncate act at position_, which Seek and SetSize move, and Write
 * creates a BLOB on first use. Close commits, marks the field modified and frees the BLOB, while
 * RollBack puts the saved field value back instead.
 */
#include "db/client/ffclblob.h"

#include <algorithm>
#include <cstring>

#include "db/client/ffdbbase.h"

namespace {
inline constexpr Integer ffdse_BlobFiltered = 54577;
inline constexpr Integer ffdse_BlobReadOnly = 54578;
inline constexpr Integer ffdse_BlobNotEditing = 54579;
// These engine results are handled locally: end of BLOB makes a short read, a bad offset ends a
// read, and kBlobModified from BLOBFree is taken as the engine having deleted an empty BLOB.
inline constexpr TffResult kEndOfBlob = 8711;
inline constexpr TffResult kBadBlobOffset = 9998;
inline constexpr TffResult kBadBlobHandle = 10030;
inline constexpr TffResult kBlobModified = 13058;
}  // namespace

bool ffFreeBlob(TffBlobStreamHost& host, Byte* record, Integer fieldIndex) {
  const TffDataDictionary& dict = host.BlobDictionary();
  if (record == nullptr || dict.IsRecordFieldNull(fieldIndex, record)) return false;
  TffInt64 nr{};
  dict.GetRecordField(fieldIndex, record, &nr);
  if (nr.Value() == 0) return false;
  // The last argument means read-only, so it is true when the host's write flag is clear.
  TffResult r = host.BlobEngine()->BLOBFree(host.BlobCursor(), nr, !host.BlobWriteFlag());
  if (r == kBlobModified) {
    dict.SetRecordFieldNull(fieldIndex, record, true);
    return true;
  }
  ffCheckResult(r);
  return false;
}

TffBlobStream::TffBlobStream(TffBlobStreamHost& host, TField* field, Integer fieldIndex, TBlobStreamMode mode)
    : host_(host), record_(host.BlobRecord()), field_(field), fieldIndex_(fieldIndex), mode_(mode) {
  if (record_ != nullptr) {
    if (host_.BlobState() == dsFilter) ffRaiseDatasetError(field_, ffdse_BlobFiltered);
    TBlobField* blob = dynamic_cast<TBlobField*>(field_);
    // A TBlobField already marked modified skips the mode checks and leaves the host's write flag
    // unchanged.
    if (blob == nullptr || !blob->Modified()) {
      if (mode_ != bmRead) {
        if (field_->ReadOnly()) ffRaiseDatasetError(field_, ffdse_BlobReadOnly);
        if (host_.BlobState() != dsEdit && host_.BlobState() != dsInsert)
          ffRaiseDatasetError(field_, ffdse_BlobNotEditing);
      }
      host_.SetBlobWriteFlag(mode_ != bmRead);
    }
  }
  opened_ = true;
  // Read streams and streams without a record get no transaction, so inTransaction_ stays false
  // and Write refuses them.
  if (mode_ == bmRead || record_ == nullptr) return;

  // Runs before the field is saved, so if the host swaps in a BLOB of its own, that number is what
  // a rollback restores.
  host_.BlobWillBeWritten(fieldIndex_, record_, mode_ == bmReadWrite);
  const TffDataDictionary& dict = host_.BlobDictionary();
  savedNull_ = dict.IsRecordFieldNull(fieldIndex_, record_);
  if (!savedNull_) dict.GetRecordField(fieldIndex_, record_, &savedNr_);
  Check(host_.BlobEngine()->TransactionStart(host_.BlobDatabase(), false));
  inTransaction_ = true;
  if (mode_ == bmWrite) {
    try {
      // position_ is still zero, so bmWrite cuts the BLOB to nothing. A failure rolls back here
      // because no destructor runs for a half-built object.
      Truncate();
    } catch (...) {
      RollBack();
      throw;
    }
  }
}

TffBlobStream::~TffBlobStream() {
  try {
    Close();
  } catch (...) {
    // Close already rolled back; a destructor has no one to tell.
  }
}

void TffBlobStream::Check(TffResult r) { ffCheckResult(r); }

bool TffBlobStream::GetBlobNr(TffInt64& nr) {
  nr = TffInt64{};
  if (record_ == nullptr) return false;
  const TffDataDictionary& dict = host_.BlobDictionary();
  if (dict.IsRecordFieldNull(fieldIndex_, record_)) return false;
  dict.GetRecordField(fieldIndex_, record_, &nr);
  if (nr.Value() == 0) ffCheckResult(kBadBlobHandle);
  return true;
}

void TffBlobStream::EnsureBlob(TffInt64& nr) {
  if (GetBlobNr(nr)) return;
  Check(host_.BlobEngine()->BLOBCreate(host_.BlobCursor(), nr));
  host_.BlobDictionary().SetRecordField(fieldIndex_, record_, &nr);
}

Integer TffBlobStream::Read(void* buffer, Integer count) {
  if (!opened_ || count <= 0) return 0;
  Byte* out = static_cast<Byte*>(buffer);
  Integer total = 0;
  while (total < count) {
    // Asking for 150000 bytes reads chunks of 64000, 64000 and then 22000.
    DWORD chunk = std::min<DWORD>(ffcBlobChunkSize, static_cast<DWORD>(count - total));
    TffInt64 nr;
    if (!GetBlobNr(nr)) return total;  // a null field reads nothing
    DWORD got = 0;
    TffResult r = host_.BlobEngine()->BLOBRead(host_.BlobCursor(), nr, position_, chunk, out + total, got);
    // An offset past the end returns what was read so far instead of raising.
    if (r == kBadBlobOffset) return total;
    if (r != 0 && r != kEndOfBlob) Check(r);
    position_ += got;
    total += static_cast<Integer>(got);
    // A chunk that comes back short means the end of the BLOB was reached.
    if (got < chunk) break;
  }
  return total;
}

Integer TffBlobStream::Write(const void* buffer, Integer count) {
  if (!opened_ || count <= 0) return 0;
  if (mode_ == bmRead || !inTransaction_) ffRaiseDatasetError(field_, ffdse_BlobNotEditing);
  const Byte* in = static_cast<const Byte*>(buffer);
  Integer total = 0;
  try {
    while (total < count) {
      DWORD chunk = std::min<DWORD>(ffcBlobChunkSize, static_cast<DWORD>(count - total));
      TffInt64 nr;
      // The first write into a null field creates the BLOB and stores its number in the record;
      // later chunks find it there.
      EnsureBlob(nr);
      Check(host_.BlobEngine()->BLOBWrite(host_.BlobCursor(), nr, position_, chunk, in + total));
      position_ += chunk;
      total += static_cast<Integer>(chunk);
      modified_ = true;
    }
  } catch (...) {
    // Any failure undoes every write of this stream and leaves it closed, so later reads and
    // writes return 0.
    RollBack();
    throw;
  }
  return total;
}

Int64 TffBlobStream::Size() {
  TffInt64 nr;
  if (!opened_ || !GetBlobNr(nr)) return 0;
  DWORD len = 0;
  Check(host_.BlobEngine()->BLOBGetLength(host_.BlobCursor(), nr, len));
  return len;
}

Int64 TffBlobStream::Seek(Int64 offset, TSeekOrigin origin) {
  switch (origin) {
    case soBeginning: position_ = static_cast<DWORD>(offset); break;
    case soCurrent: position_ = static_cast<DWORD>(position_ + offset); break;
    // soEnd counts from the engine's current length, which is zero for a null field.
    case soEnd: position_ = static_cast<DWORD>(offset + Size()); break;
  }
  return position_;
}

void TffBlobStream::SetSize(Int64 newSize) {
  position_ = static_cast<DWORD>(newSize);
  Truncate();
}

void TffBlobStream::Truncate() {
  if (!opened_) return;
  TffInt64 nr;
  if (!GetBlobNr(nr)) {
    // A null field can only be cut at zero; any other position raises kBadBlobOffset.
    if (position_ != 0) ffCheckResult(kBadBlobOffset);
    return;
  }
  Check(host_.BlobEngine()->BLOBTruncate(host_.BlobCursor(), nr, position_));
  modified_ = true;
}

void TffBlobStream::RollBack() {
  if (!inTransaction_) return;
  inTransaction_ = false;
  opened_ = false;
  modified_ = false;
  host_.BlobEngine()->TransactionRollback(host_.BlobDatabase());
  // A BLOB made inside the transaction is gone again: the record must not
  // keep its number.
  const TffDataDictionary& dict = host_.BlobDictionary();
  if (savedNull_) {
    dict.SetRecordFieldNull(fieldIndex_, record_, true);
  } else {
    dict.SetRecordField(fieldIndex_, record_, &savedNr_);
  }
}

void TffBlobStream::Abandon() { RollBack(); }

void TffBlobStream::Close() {
  if (!opened_) return;
  if (inTransaction_) {
    // A failed commit rolls back and restores the field before raising; the stream is then closed,
    // so the destructor's Close does nothing.
    TffResult r = host_.BlobEngine()->TransactionCommit(host_.BlobDatabase());
    if (r != 0) {
      RollBack();
      ffCheckResult(r);
    }
    inTransaction_ = false;
  }
  opened_ = false;
  auto* blob = dynamic_cast<TBlobField*>(field_);
  if (modified_ && blob != nullptr) blob->SetModified(true);
  // The free runs only for a field not marked modified. When the engine deletes the BLOB as empty,
  // the now-null field is written back with RecordModify.
  if ((blob == nullptr || !blob->Modified()) && ffFreeBlob(host_, record_, fieldIndex_))
    Check(host_.BlobEngine()->RecordModify(host_.BlobCursor(), record_, false));
  if (modified_) host_.BlobFieldChanged(field_);
}
