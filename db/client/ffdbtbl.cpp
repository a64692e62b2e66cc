/*
 * Binds a dataset to an engine cursor and adds index, key, range and master-detail handling on
 * top. OpenCursor connects the database and the proxy, CreateHandle opens the table and reads the
 * dictionary from the engine's reply, and InternalOpen builds fields, index definitions and the
 * buffer layout. GetRecord then fills each buffer in this order: the record, the calculated
 * fields, a bookmark area and a flag byte followed by four bytes. Edits keep a copy of the record
 * taken when the state changes, and BLOBs written during an edit become new copies, so a post can
 * free the replaced ones and a cancel can drop them. TffBaseTable keeps the current index, key
 * buffers for lookups and ranges, a range that follows a master source, and a cloned second cursor
 * that Locate uses on another index.
 */
#include "db/client/ffdbtbl.h"

#include <algorithm>
#include <cstring>

#include "db/client/ffclconv.h"
#include "db/client/ffcltbl.h"
#include "db/client/ffdbbase.h"
#include "platform/data/filterexpr.h"
#include "platform/data/indexdefs.h"
#include "platform/gui/forms.h"
#include "platform/rtl/streams.h"

namespace {
inline constexpr Integer ffdse_TblMustBeClosed = 54557;
inline constexpr Integer ffdse_NotEditing = 54563;
inline constexpr Integer ffdse_NoActiveBuffer = 54565;
inline constexpr Integer ffdse_NotEditingCalc = 54566;
inline constexpr Integer ffdse_FieldReadOnly = 54567;
inline constexpr Integer ffdse_NotIndexField = 54564;
inline constexpr Integer ffdse_NoTableName = 54569;
inline constexpr Integer ffdse_NoDatabase = 54570;
inline constexpr Integer ffdse_NoHandle = 54562;
inline constexpr Integer ffdse_IndexFieldRange = 54573;
inline constexpr Integer ffdse_NoIndexFieldObject = 54574;
inline constexpr TffResult kBOF = 8705;
inline constexpr TffResult kEOF = 8706;
inline constexpr TffResult kNoCurrentRecord = 8709;
inline constexpr TffResult kRecordNotFound = 8710;
inline constexpr TffResult kRecordDeleted = 15411;
inline constexpr TffResult kFilterTimeout = 15444;
inline constexpr TffResult kNoSuchIndex = 9997;
inline constexpr TffResult kNilBookmark = 9990;
inline constexpr TffResult kTranslate = 10019;
inline constexpr TffResult kBadIndexType = 10048;
inline constexpr TffResult kNoAssociatedIndex = 10764;
// Record errors (not found, deleted, no current record): category 34.
bool IsRecordError(TffResult r) { return (r >> 8) == 34; }
}  // namespace

// ---- TffDataSet ---------------------------------------------------------------

TffDataSet::TffDataSet(TComponent* owner)
    : TDataSet(owner), proxy_(std::make_unique<TffTableProxy>(nullptr, this)) {}

// Close can raise from the application's handlers or the engine, and a destructor must not throw,
// so any error is dropped. The proxy is released only afterwards because CloseCursor still closes
// it.
TffDataSet::~TffDataSet() {
  try {
    Close();
  } catch (...) {
  }
  proxy_.reset();
}

// Changing the database, session or table name closes the dataset first, so an open cursor never
// belongs to a table other than the one the names give.
void TffDataSet::SetDatabaseName(const std::string& name) {
  if (Active()) Close();
  proxy_->SetDatabaseName(name);
}

void TffDataSet::SetSessionName(const std::string& name) {
  if (Active()) Close();
  proxy_->SetSessionName(name);
}

void TffDataSet::SetTableName(const std::string& name) {
  if (Active()) Close();
  proxy_->SetTableName(ffExtractTableName(name));
}

// A value of -1 means the database's effective timeout is used. The new value goes to the live
// cursor at once only while the dataset is open with a handle; otherwise CreateHandle applies it
// at the next open.
void TffDataSet::SetTimeout(Integer value) {
  if (value == timeOut_) return;
  timeOut_ = value;
  if (Active() && cursor_ != 0) {
    DWORD t = timeOut_ == -1 ? proxy_->Database()->EffectiveTimeOut() : static_cast<DWORD>(timeOut_);
    ffCheckResult(engine_->CursorSetTimeout(cursor_, t));
  }
}

// Only a cursor that follows the database (-1) is updated. A timeout set explicitly on the dataset
// stays as it is.
void TffDataSet::ApplyTimeOutFromProxy() {
  if (Active() && cursor_ != 0 && timeOut_ == -1)
    ffCheckResult(engine_->CursorSetTimeout(cursor_, proxy_->Database()->EffectiveTimeOut()));
}

void TffDataSet::SetName(const std::string& newName) {
  TDataSet::SetName(newName);
  // The proxy is named after the dataset, so "Orders" gives "Orders_Proxy". An empty name stays
  // empty instead of becoming "_Proxy".
  proxy_->SetName(newName.empty() ? std::string() : newName + "_Proxy");
}

void TffDataSet::SetReadOnly(bool value) {
  if (Active()) ffRaiseDatasetError(this, ffdse_TblMustBeClosed);
  readOnly_ = value;
}

// The new share mode is only read by CreateHandle when the table opens.
void TffDataSet::SetExclusive(bool value) {
  proxy_->Close();
  exclusive_ = value;
}

TffDatabaseID TffDataSet::BlobDatabase() {
  TffBaseDatabase* db = proxy_->Database();
  // Returns 0 when the proxy has no database.
  return db ? db->DatabaseID() : 0;
}

// While closingFromProxy_ is set, any further call returns at once, so a close already under way
// is not started again. The flag is cleared on error too, so later closes still run.
void TffDataSet::CloseFromProxy() {
  if (closingFromProxy_ || !Active()) return;
  closingFromProxy_ = true;
  try {
    Close();
  } catch (...) {
    closingFromProxy_ = false;
    throw;
  }
  closingFromProxy_ = false;
}

// engineGone_ makes DestroyHandle and InternalCancel skip every engine call. The handle and engine
// pointer are cleared whether or not Close raised.
void TffDataSet::CloseFromLostConnection() {
  if (!Active()) return;
  engineGone_ = true;
  closingFromProxy_ = true;
  try {
    Close();
  } catch (...) {
    // With the engine gone, Close calls no engine: what raises here is the
    // application's own close handler (BeforeClose, AfterClose). The walk
    // over the lost connection must still reach every table, so the error
    // goes to the application's exception handler instead of up the walk.
    if (Application) Application->HandleException(this);
  }
  closingFromProxy_ = false;
  engineGone_ = false;
  engine_ = nullptr;
  cursor_ = 0;
}

// The steps depend on each other: the database is connected before the proxy opens, and the proxy
// opens before its engine is taken. CreateHandle needs that engine to fill cursor_, and a table
// with no handle afterwards is refused.
void TffDataSet::OpenCursor() {
  if (TableName().empty()) ffRaiseDatasetError(this, ffdse_NoTableName);
  TffBaseDatabase* db = proxy_->Database();
  if (db == nullptr) ffRaiseDatasetErrorFmt(this, ffdse_NoDatabase, {TableName()});
  if (!db->Connected()) db->Open();
  if (!proxy_->Active()) proxy_->Open();
  engine_ = proxy_->Engine();
  Integer index = CreateHandle(OpenIndexName());
  if (cursor_ == 0) ffRaiseDatasetError(this, ffdse_NoHandle);
  AfterHandleCreated(index);
  TDataSet::OpenCursor();
}

// Returns the number of the index the new cursor uses. The open mode and share mode come from
// readOnly_ and exclusive_ after the database's own flags have been folded in.
Integer TffDataSet::CreateHandle(const std::string& indexName) {
  TffBaseDatabase* db = proxy_->Database();
  DWORD timeOut = timeOut_ == -1 ? db->EffectiveTimeOut() : static_cast<DWORD>(timeOut_);
  // A database opened exclusively (read-only) opens its tables so too.
  if (db->Exclusive()) exclusive_ = true;
  if (db->ReadOnly()) readOnly_ = true;
  TMemoryStream reply;
  ffCheckResult(engine_->TableOpen(db->DatabaseID(), TableName(), false, indexName, 0,
                                   readOnly_ ? omReadOnly : omReadWrite, exclusive_ ? smExclusive : smShared,
                                   timeOut, cursor_, &reply));
  // The reply: the cursor handle (also returned), the dictionary, the
  // number of the index the cursor uses.
  reply.SetPosition(4);
  // The position skips the 4-byte handle at the start of the reply; the dictionary is then read
  // from that point.
  dict_ = std::make_unique<TffDataDictionary>(4096);
  dict_->ReadFromStream(reply);
  Integer index = 0;
  // The index number follows the dictionary as 4 bytes, so these reads must keep the reply's
  // order.
  reply.ReadBuffer(&index, 4);
  return index;
}

// Any record lock the cursor holds is released before the cursor is closed. cursor_ is zeroed in
// every case, so later calls see no handle.
void TffDataSet::DestroyHandle() {
  if (cursor_ != 0 && engine_ != nullptr && !engineGone_) {
    engine_->RecordRelLock(cursor_, false);
    engine_->CursorClose(cursor_);
  }
  cursor_ = 0;
}

// closingFromProxy_ is set while the proxy closes, so a CloseFromProxy arriving during that close
// returns at once. The previous value is restored, because CloseCursor may itself be running
// inside CloseFromProxy.
void TffDataSet::CloseCursor() {
  TDataSet::CloseCursor();
  DestroyHandle();
  engine_ = nullptr;
  bool was = closingFromProxy_;
  closingFromProxy_ = true;
  try {
    proxy_->Close();
  } catch (...) {
    closingFromProxy_ = was;
    throw;
  }
  closingFromProxy_ = was;
}

void TffDataSet::InternalOpen() {
  // SetBufferLayout needs the record length, so it is read first. The filter is applied before
  // InternalFirst so that the first record read is already filtered.
  recordLength_ = dict_->GetRecordLength();
  InternalInitFieldDefs();
  ffInitIndexDefs(*dict_, IndexDefs());
  CreateFields();
  BindFields(true);
  SetBufferLayout();
  if (Filtered()) ApplyServerFilter(true);
  InternalFirst();
}

// With on false or empty filter text, an empty block is sent, which clears the engine's filter. In
// local mode the engine gets the empty block and the client list holds the parsed expression;
// otherwise the engine gets the expression and the list stays empty. Parsing happens before the
// list is cleared, so a bad expression leaves the previous filters in place.
void TffDataSet::ApplyServerFilter(bool on) {
  const bool text = on && !Filter().empty();
  std::vector<Byte> block = text ? ParseFilterExpression(Filter(), FieldDefs(), FilterOptions()) : EmptyFilterBlock();
  clientFilters_.clear();
  if (filterEval_ == ffeLocal) {
    // The engine filters nothing; the client tests each record it reads.
    std::vector<Byte> none = EmptyFilterBlock();
    ffCheckResult(engine_->CursorOverrideFilter(cursor_, none.data(), filterTimeout_));
    if (text) {
      clientFilters_.push_back(std::make_unique<TffFilterListItem>(block.data(), block.size(), dict_.get()));
      clientFilters_.back()->SetActive(true);
    }
    return;
  }
  ffCheckResult(engine_->CursorOverrideFilter(cursor_, block.data(), filterTimeout_));
}

bool TffDataSet::ClientFiltersAccept(const Byte* record) { return ffFiltersAccept(clientFilters_, record); }

// A pending edit is ended through CheckBrowseMode before switching. The filter is then applied
// again and the dataset moves to the first record, since the current one may no longer pass.
void TffDataSet::SetFilterEval(TffFilterEvaluationType value) {
  if (value == filterEval_) return;
  if (Active()) CheckBrowseMode();
  filterEval_ = value;
  if (Active() && Filtered()) {
    ApplyServerFilter(true);
    First();
  }
}

// The engine is changed before the base flag. If the engine call raises, Filtered() keeps its old
// value.
void TffDataSet::SetFiltered(bool value) {
  if (value == Filtered()) return;
  if (Active()) {
    CheckBrowseMode();
    ApplyServerFilter(value);
  }
  TDataSet::SetFiltered(value);
}

void TffDataSet::SetFilterText(const std::string& value) {
  if (value == Filter()) return;
  TDataSet::SetFilterText(value);
  if (Active() && Filtered()) {
    ApplyServerFilter(true);
    First();
  }
  // Clearing the text while filtering is on also turns filtering off.
  if (value.empty() && Filtered()) SetFiltered(false);
}

void TffDataSet::SetFilterOptions(unsigned value) {
  if (value == FilterOptions()) return;
  TDataSet::SetFilterOptions(value);
  if (Active() && Filtered()) {
    ApplyServerFilter(true);
    First();
  }
}

void TffDataSet::ClearBlobModified() {
  for (Integer i = 0; i < FieldCount(); ++i)
    if (auto* b = dynamic_cast<TBlobField*>(Fields(i))) b->SetModified(false);
}

// Worked example: record length 100, calculated fields 8, bookmark size 12, longest key 20. The
// area is max(12, 20+24) = 44, so bookmarkOffset_ = 108, flagOffset_ = 152 and bufferSize_ = 157
// (the flag byte plus four bytes).
void TffDataSet::SetBufferLayout() {
  Integer bookmarkSize = 0;
  ffCheckResult(engine_->CursorGetBookmarkSize(cursor_, bookmarkSize));
  SetBookmarkSize(bookmarkSize);
  // The bookmark area fits the longest key of any index, so switching the
  // index never outgrows the buffers already made.
  Integer area = bookmarkSize;
  for (Integer i = 0; i < dict_->IndexCount(); ++i) area = std::max(area, dict_->IndexDescriptor(i).idKeyLen + 24);
  bookmarkOffset_ = recordLength_ + CalcFieldsSize();
  flagOffset_ = bookmarkOffset_ + area;
  bufferSize_ = flagOffset_ + 5;
}

void TffDataSet::InternalClose() {
  // The client filters are cleared so a reopen rebuilds them through ApplyServerFilter. Only
  // default fields are destroyed; persistent fields are kept.
  clientFilters_.clear();
  BindFields(false);
  if (DefaultFields()) DestroyFields();
}

void TffDataSet::InternalInitFieldDefs() { ffInitFieldDefs(*dict_, FieldDefs()); }

void TffDataSet::InternalFirst() { ffCheckResult(engine_->CursorSetToBegin(cursor_)); }
void TffDataSet::InternalLast() { ffCheckResult(engine_->CursorSetToEnd(cursor_)); }

// The loop reads again while records are rejected or the engine filter times out. A rejected
// gmCurrent record cannot be skipped, so it is reported as not found. BOF and EOF map to their
// results; any other error raises only when doCheck is set and otherwise gives grError.
TGetResult TffDataSet::GetRecord(Byte* buffer, TGetMode mode, bool doCheck) {
  const bool filtering = Filtered() && static_cast<bool>(OnFilterRecord());
  TffResult r = 0;
  for (;;) {
    switch (mode) {
      case gmNext: r = engine_->RecordGetNext(cursor_, ffsltNone, buffer); break;
      case gmPrior: r = engine_->RecordGetPrior(cursor_, ffsltNone, buffer); break;
      case gmCurrent: r = engine_->RecordGet(cursor_, ffsltNone, buffer); break;
    }
    // A timeout on a next or prior read asks OnServerFilterTimeout. If the handler sets cancel,
    // the timeout stays in r and is reported as an error; a gmCurrent read is never retried.
    if (r == kFilterTimeout && mode != gmCurrent) {
      bool cancel = false;
      if (OnServerFilterTimeout) OnServerFilterTimeout(this, cancel);
      if (!cancel) continue;
    }
    // OnFilterRecord is tested only while filtering is on. The client filters are always tested,
    // but their list is empty unless local evaluation has a filter.
    if (r == 0 && ((filtering && !FilterRecord(buffer)) || !ClientFiltersAccept(buffer))) {
      if (mode == gmCurrent) {
        r = kRecordNotFound;
        break;
      }
      continue;
    }
    break;
  }
  if (r == kBOF) return grBOF;
  if (r == kEOF) return grEOF;
  if (r != 0) {
    if (doCheck) ffCheckResult(r);
    return grError;
  }
  // The buffer is marked current, its four extra flag bytes are cleared, and the bookmark is read
  // from the cursor's position into the bookmark area.
  buffer[flagOffset_] = bfCurrent;
  std::memset(buffer + flagOffset_ + 1, 0, 4);
  ffCheckResult(engine_->CursorGetBookmark(cursor_, buffer + bookmarkOffset_));
  GetCalcFields(buffer);
  return grOK;
}

void TffDataSet::InternalInitRecord(Byte* buffer) {
  dict_->InitRecord(buffer);
  dict_->SetDefaultFieldValues(buffer);
  // Only the four bytes after the flag are cleared here; the flag byte itself is left alone.
  std::memset(buffer + flagOffset_ + 1, 0, 4);
}

void TffDataSet::GetBookmarkData(const Byte* buffer, TBookmark& data) {
  data.assign(reinterpret_cast<const char*>(buffer + bookmarkOffset_), static_cast<size_t>(BookmarkSize()));
}

void TffDataSet::SetBookmarkData(Byte* buffer, const TBookmark& data) {
  // At most BookmarkSize bytes are copied. A longer bookmark is cut short, and a shorter one fills
  // only its own length.
  std::memcpy(buffer + bookmarkOffset_, data.data(), std::min(data.size(), static_cast<size_t>(BookmarkSize())));
}

TBookmarkFlag TffDataSet::GetBookmarkFlag(const Byte* buffer) {
  return static_cast<TBookmarkFlag>(buffer[flagOffset_]);
}

void TffDataSet::SetBookmarkFlag(Byte* buffer, TBookmarkFlag flag) { buffer[flagOffset_] = static_cast<Byte>(flag); }

void TffDataSet::InternalGotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) ffRaiseDatabaseError(kNilBookmark);
  ffCheckResult(engine_->CursorSetToBookmark(cursor_, bookmark.data()));
}

void TffDataSet::InternalSetToRecord(const Byte* buffer) {
  ffCheckResult(engine_->CursorSetToBookmark(cursor_, buffer + bookmarkOffset_));
}

// This moves the engine cursor to the bookmark and reads the record there without raising. It
// gives false when there is no cursor, the bookmark is empty, the engine refuses it, or the record
// fails the filters.
bool TffDataSet::BookmarkValid(const TBookmark& bookmark) {
  if (cursor_ == 0 || bookmark.empty()) return false;
  if (engine_->CursorSetToBookmark(cursor_, bookmark.data()) != 0) return false;
  return GetRecord(TempBuffer(), gmCurrent, false) == grOK;
}

// Empty bookmarks sort after non-empty ones, and two empty bookmarks are equal. For example, an
// empty a and a non-empty b gives 1.
Integer TffDataSet::CompareBookmarks(const TBookmark& a, const TBookmark& b) {
  if (a.empty()) return b.empty() ? 0 : 1;
  if (b.empty()) return -1;
  Integer result = 0;
  ffCheckResult(engine_->CursorCompareBookmarks(cursor_, a.data(), b.data(), result));
  return result;
}

Integer TffDataSet::RecordCount() {
  CheckActive();
  Integer count = 0;
  TffResult r = engine_->TableGetRecCount(cursor_, count);
  // An EOF result from the count is not treated as an error; count is returned as the engine left
  // it.
  if (r != kEOF) ffCheckResult(r);
  return count;
}

bool TffDataSet::InternalGetFieldData(const TField* field, const Byte* recordBuffer, void* buffer) {
  // FieldNo is 1-based while the dictionary is 0-based. A null field gives false, and a null
  // buffer only asks whether the field holds a value.
  Integer i = field->FieldNo() - 1;
  if (recordBuffer == nullptr || i < 0 || i >= dict_->FieldCount()) return false;
  if (dict_->IsRecordFieldNull(i, recordBuffer)) return false;
  if (buffer == nullptr) return true;
  const TffFieldDescriptor& fd = dict_->FieldDescriptor(i);
  if (!ffEngineToClient(fd.fdType, fd.fdLength, recordBuffer + fd.fdOffset, buffer,
                        static_cast<size_t>(field->DataSize())))
    ffRaiseDatabaseError(kTranslate);
  return true;
}

void TffDataSet::InternalSetFieldData(TField* field, Byte* recordBuffer, const void* buffer) {
  Integer i = field->FieldNo() - 1;
  if (recordBuffer == nullptr || i < 0 || i >= dict_->FieldCount()) return;
  // A null buffer stores a null value.
  if (buffer == nullptr) {
    dict_->SetRecordFieldNull(i, recordBuffer, true);
    return;
  }
  const TffFieldDescriptor& fd = dict_->FieldDescriptor(i);
  // Converted into a temporary, so a value that fails leaves the stored one
  // (and its null flag) as it was.
  std::vector<Byte> value(static_cast<size_t>(fd.fdLength));
  // The temporary starts as a copy of the stored bytes, so any bytes the conversion does not write
  // keep their stored values.
  std::memcpy(value.data(), recordBuffer + fd.fdOffset, value.size());
  if (!ffClientToEngine(fd.fdType, fd.fdLength, buffer, static_cast<size_t>(field->DataSize()), value.data()))
    ffRaiseDatabaseError(kTranslate);
  dict_->SetRecordField(i, recordBuffer, value.data());
}

namespace {
// The BLOB number field `i` of `record` holds; 0 when the field is null.
Int64 BlobNrOf(const TffDataDictionary& dict, const Byte* record, Integer i) {
  if (record == nullptr || dict.IsRecordFieldNull(i, record)) return 0;
  TffInt64 nr{};
  dict.GetRecordField(i, record, &nr);
  return Int64(nr.Value());
}
}  // namespace

// Acts only while editing the active buffer with an old copy present. When the field still names
// the BLOB it held before the edit, a new BLOB is created, filled from the original if
// keepContents is set, and stored in the field. For example, a field holding BLOB 7 gets copy 12
// on the first write; a second write sees 12 differs from 7 and returns.
void TffDataSet::BlobWillBeWritten(Integer i, Byte* record, bool keepContents) {
  if (State() != dsEdit || oldRecord_.empty() || record != ActiveBuffer()) return;
  const Int64 original = BlobNrOf(*dict_, oldRecord_.data(), i);
  // A null field gets a new BLOB from the stream; one already the edit's own
  // is written as it is.
  if (original == 0 || BlobNrOf(*dict_, record, i) != original) return;
  TffInt64 from = TffInt64::From(UInt64(original)), copy{};
  ffCheckResult(engine_->BLOBCreate(cursor_, copy));
  try {
    if (keepContents) {
      std::vector<Byte> chunk(ffcBlobChunkSize);
      for (DWORD at = 0;;) {
        DWORD got = 0;
        const TffResult r = engine_->BLOBRead(cursor_, from, at, ffcBlobChunkSize, chunk.data(), got);
        if (r != 0 && r != 8711 && r != 9998) ffCheckResult(r);  // 8711, 9998: the end of the BLOB
        if (got == 0) break;
        ffCheckResult(engine_->BLOBWrite(cursor_, copy, at, got, chunk.data()));
        at += got;
        // A chunk shorter than ffcBlobChunkSize ends the copy without another read.
        if (got < ffcBlobChunkSize) break;
      }
    }
  } catch (...) {
    // If the copy fails, the new BLOB is deleted and the field still names the original.
    engine_->BLOBDelete(cursor_, copy);
    throw;
  }
  dict_->SetRecordField(i, record, &copy);
}

void TffDataSet::InternalPost() {
  if (State() != dsEdit) {
    // Any state other than dsEdit posts as an insert.
    ffCheckResult(engine_->RecordInsert(cursor_, ffsltIntentX, ActiveBuffer()));
    return;
  }
  // The BLOBs the edit replaced go with the post, in one transaction: the
  // record never names a deleted BLOB, and a failed post keeps both.
  std::vector<TffInt64> replaced;
  // Collects each BLOB number the old record held that the active buffer no longer names, whether
  // it was replaced by a copy or cleared.
  for (Integer i = 0; i < dict_->FieldCount() && !oldRecord_.empty(); ++i) {
    if (!ffIsBLOBType(dict_->FieldDescriptor(i).fdType)) continue;
    const Int64 before = BlobNrOf(*dict_, oldRecord_.data(), i);
    if (before != 0 && before != BlobNrOf(*dict_, ActiveBuffer(), i)) replaced.push_back(TffInt64::From(UInt64(before)));
  }
  if (replaced.empty()) {
    ffCheckResult(engine_->RecordModify(cursor_, ActiveBuffer(), true));
    return;
  }
  ffCheckResult(engine_->TransactionStart(BlobDatabase(), false));
  TffResult r = engine_->RecordModify(cursor_, ActiveBuffer(), true);
  // The deletes stop at the first failure. An error from the modify, a delete or the commit rolls
  // back, and is then raised.
  for (size_t k = 0; k < replaced.size() && r == 0; ++k) r = engine_->BLOBDelete(cursor_, replaced[k]);
  if (r == 0) r = engine_->TransactionCommit(BlobDatabase());
  if (r != 0) engine_->TransactionRollback(BlobDatabase());
  ffCheckResult(r);
}

void TffDataSet::CloseBlob(TField* field) {
  const Integer i = field->FieldNo() - 1;
  if (cursor_ == 0 || engineGone_ || i < 0 || i >= dict_->FieldCount()) return;
  // Works on the buffer GetActiveRecBuf gives, which is the old copy in dsOldValue.
  Byte* record = GetActiveRecBuf();
  // The post left the cursor on the record just stored.
  if (ffFreeBlob(*this, record, i)) ffCheckResult(engine_->RecordModify(cursor_, record, false));
}

Byte* TffDataSet::GetActiveRecBuf() {
  // In dsOldValue, reads come from the copy taken when the edit began, or nullptr when there is no
  // copy.
  if (State() == dsOldValue) return oldRecord_.empty() ? nullptr : oldRecord_.data();
  return TDataSet::GetActiveRecBuf();
}

void TffDataSet::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    // Controls catching up send this again while editing: only the first
    // one of an edit takes the copy.
    if (State() != dsEdit) {
      oldRecord_.clear();
    } else if (oldRecord_.empty() && ActiveBuffer() != nullptr) {
      // The copy covers the whole buffer: record, calculated fields, bookmark area and flags.
      oldRecord_.assign(ActiveBuffer(), ActiveBuffer() + bufferSize_);
    }
  }
  TDataSet::DataEvent(event, info);
}

void TffDataSet::SetFieldData(TField* field, const void* buffer) {
  switch (State()) {
    // These are the only states in which a field may be written.
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue: case dsInternalCalc:
      break;
    default: ffRaiseDatasetError(this, ffdse_NotEditing);
  }
  if (GetActiveRecBuf() == nullptr) ffRaiseDatasetError(this, ffdse_NoActiveBuffer);
  if (!field->Calculated()) {
    if (State() == dsCalcFields) ffRaiseDatasetError(this, ffdse_NotEditingCalc);
    // Read-only fields can still be written in dsSetKey and dsFilter, because those states fill
    // key buffers, as FillMasterRange and KeySearch do.
    if (field->ReadOnly() && State() != dsSetKey && State() != dsFilter) ffRaiseDatasetError(this, ffdse_FieldReadOnly);
  }
  TDataSet::SetFieldData(field, buffer);
}

void TffDataSet::InternalDelete() {
  TffResult r = engine_->RecordDelete(cursor_, nullptr);
  // A record error, such as a record already deleted or not found, is ignored, so deleting a
  // record that is already gone succeeds quietly.
  if (!IsRecordError(r)) ffCheckResult(r);
}

void TffDataSet::InternalEdit() {
  ClearBlobModified();
  // The record is read again into the active buffer with ffsltIntentX, so the edit starts from the
  // stored values.
  ffCheckResult(engine_->RecordGet(cursor_, ffsltIntentX, ActiveBuffer()));
}

void TffDataSet::InternalCancel() {
  // A cancelled edit frees no BLOB the record had: one it emptied would be
  // deleted by the engine, and the record would have to be stored to drop
  // its number, cancelled values and all. The BLOBs the edit wrote are its
  // own (BlobWillBeWritten): they go, and the fields name the old ones.
  ClearBlobModified();
  if (State() == dsEdit && !engineGone_ && !oldRecord_.empty() && ActiveBuffer() != nullptr) {
    for (Integer i = 0; i < dict_->FieldCount(); ++i) {
      if (!ffIsBLOBType(dict_->FieldDescriptor(i).fdType)) continue;
      const Int64 now = BlobNrOf(*dict_, ActiveBuffer(), i);
      // Fields that are null or still name the pre-edit BLOB are skipped. For any other field, the
      // BLOB is deleted and the field's bytes and null flag are restored from the old copy.
      if (now == 0 || now == BlobNrOf(*dict_, oldRecord_.data(), i)) continue;
      // A BLOB nothing names: one left by a failed delete is only space.
      engine_->BLOBDelete(cursor_, TffInt64::From(UInt64(now)));
      const TffFieldDescriptor& fd = dict_->FieldDescriptor(i);
      std::memcpy(ActiveBuffer() + fd.fdOffset, oldRecord_.data() + fd.fdOffset, size_t(fd.fdLength));
      dict_->SetRecordFieldNull(i, ActiveBuffer(), dict_->IsRecordFieldNull(i, oldRecord_.data()));
    }
  }
  // The record lock taken when the edit began is released.
  if (State() == dsEdit && !engineGone_) engine_->RecordRelLock(cursor_, false);
}

std::unique_ptr<TStream> TffDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  Integer i = field ? field->FieldNo() - 1 : -1;
  // The field must map to a BLOB field in the dictionary; otherwise an error naming the field is
  // raised.
  if (i < 0 || i >= dict_->FieldCount() || !ffIsBLOBType(dict_->FieldDescriptor(i).fdType))
    ffRaiseDatasetErrorFmt(this, 54580, {field ? field->FieldName() : std::string()});
  return std::make_unique<TffBlobStream>(*this, field, i, mode);
}

// ---- TffBaseTable -------------------------------------------------------------

TffBaseTable::TffBaseTable(TComponent* owner)
    : TffDataSet(owner), masterLink_(std::make_unique<TMasterDataLink>(this)) {
  // The master link's callbacks keep the range in step with the master source.
  masterLink_->OnMasterChange = [this] { MasterChanged(); };
  masterLink_->OnMasterDisable = [this] { MasterDisabled(); };
}

// Close errors are dropped, and the master link is detached from its data source.
TffBaseTable::~TffBaseTable() {
  try {
    Close();
  } catch (...) {
  }
  masterLink_->SetDataSource(nullptr);
}

void TffBaseTable::SetMasterSource(TDataSource* source) {
  // A source that IsLinkedTo reports is refused with its name in the message.
  if (source != nullptr && IsLinkedTo(source)) ffRaiseDatasetErrorFmt(this, 54576, {source->Name()});
  masterLink_->SetDataSource(source);
}

// The master's values are copied into the range-start key through the dsFilter state, the i-th
// master field into the i-th index field, and the end key becomes the same key. For example, with
// an index on CustNo;OrderNo and master CustNo = 5, the range covers records with CustNo 5 and
// fieldCount is 1. Gives false when the link is inactive, has no fields, or has more fields than
// the index.
bool TffBaseTable::FillMasterRange() {
  const std::vector<TField*>& master = masterLink_->Fields();
  if (!masterLink_->Active() || master.empty() || master.size() > indexFields_.size()) return false;
  KeyBuf& start = keys_[kiRangeStart];
  InitKeyBuffer(start);
  const TDataSetState old = SetTempState(dsFilter);
  SetFilterBuffer(start.record.data());
  try {
    for (size_t i = 0; i < master.size(); ++i) IndexField(Integer(i))->SetAsVariant(master[i]->AsVariant());
  } catch (...) {
    // The temporary state is restored even when a value cannot be set.
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  start.fieldCount = Integer(master.size());
  start.modified = true;
  keys_[kiRangeEnd] = start;
  return true;
}

void TffBaseTable::MasterChanged() {
  if (!Active()) return;
  CheckBrowseMode();
  // SetRange gives false when the range matches the one already set, so an unchanged master does
  // not move the cursor.
  if (FillMasterRange() && SetRange()) First();
}

void TffBaseTable::MasterDisabled() {
  if (Active()) CancelRange();
}

void TffBaseTable::InternalOpen() {
  TffDataSet::InternalOpen();
  if (FillMasterRange()) SetRange();
}

void TffBaseTable::InternalInitRecord(Byte* buffer) {
  TffDataSet::InternalInitRecord(buffer);
  // A new detail record starts with its master's values in the key fields.
  const std::vector<TField*>& master = masterLink_->Fields();
  // A master field is copied only when its type matches the detail field and it holds a value. The
  // buffer fits the larger of the two data sizes.
  if (!masterLink_->Active() || master.size() > indexFields_.size()) return;
  for (size_t i = 0; i < master.size(); ++i) {
    TField* detail = IndexField(Integer(i));
    std::vector<Byte> value(size_t(std::max(master[i]->DataSize(), detail->DataSize())));
    if (master[i]->DataType() == detail->DataType() && master[i]->GetData(value.data()))
      TffDataSet::InternalSetFieldData(detail, buffer, value.data());
  }
}

void TffBaseTable::AfterHandleCreated(Integer indexNumber) {
  // The index number comes from the open reply; a number outside the dictionary's range leaves
  // indexName_ unchanged.
  indexNumber_ = indexNumber;
  if (indexNumber_ >= 0 && indexNumber_ < dict_->IndexCount())
    indexName_ = dict_->IndexDescriptor(indexNumber_).idName;
  InitIndexInfo();
  // An index asked for by its fields before opening is found now.
  if (!indexFieldNames_.empty()) {
    std::string names;
    // The pending names are taken out for the search and put back once it ends.
    names.swap(indexFieldNames_);
    TffIndexDesc wanted;
    for (Integer i = 0; i < dict_->IndexCount(); ++i) {
      TffIndexDesc d = ffIndexDescFromDict(*dict_, i);
      std::string fields;
      for (Integer n : d.fields) fields += (fields.empty() ? "" : ";") + dict_->FieldDescriptor(n - 1).fdName;
      // The index's fields are joined with ";" and the start of that text, as long as the names,
      // is compared without regard to case. For example, "CustNo" matches an index on
      // "CustNo;OrderNo". The first match in dictionary order wins.
      if (!d.fields.empty() && SameText(fields.substr(0, names.size()), names)) {
        if (i != indexNumber_) {
          ffCheckResult(engine_->CursorSwitchToIndex(cursor_, d.name, i, false));
          indexNumber_ = i;
          indexName_ = d.name;
          InitIndexInfo();
        }
        break;
      }
    }
    indexFieldNames_ = names;
  }
}

// Resets every key buffer and the range flag; the engine's range is not touched here.
void TffBaseTable::InitIndexInfo() {
  indexFields_.clear();
  TffIndexDesc d = ffIndexDescFromDict(*dict_, indexNumber_);
  for (Integer n : d.fields) indexFields_.push_back(n - 1);
  caseInsensitive_ = d.caseInsensitive;
  for (KeyBuf& k : keys_) InitKeyBuffer(k);
  rangeSet_ = false;
}

void TffBaseTable::InitKeyBuffer(KeyBuf& key) {
  // A key buffer is a full record with default values, so key fields are set through the same
  // field code as records.
  key.record.assign(static_cast<size_t>(dict_->GetRecordLength()), 0);
  dict_->InitRecord(key.record.data());
  dict_->SetDefaultFieldValues(key.record.data());
  key.fieldCount = 0;
  key.exclusive = false;
  key.modified = false;
}

void TffBaseTable::InternalClose() {
  CloseSecondCursor();
  TffDataSet::InternalClose();
  indexFields_.clear();
  // Every key buffer is emptied so the next open starts from InitIndexInfo.
  for (KeyBuf& k : keys_) k = KeyBuf{};
  rangeSet_ = false;
}

void TffBaseTable::SetIndexFieldNames(const std::string& names) {
  if (names == indexFieldNames_) return;
  // While closed, the names are kept for AfterHandleCreated to resolve at the next open.
  if (!Active()) {
    indexFieldNames_ = names;
    return;
  }
  const TIndexDef* def = nullptr;
  // An exact-case match is tried first, then a case-insensitive one. No match raises kNoSuchIndex.
  for (bool noCase : {false, true})
    if (!def) def = IndexDefs().GetIndexForFields(names, noCase);
  if (def == nullptr) ffRaiseDatabaseError(kNoSuchIndex);
  SetIndexName(def->Name());
  // SetIndexName clears indexFieldNames_, so the names are stored after it.
  indexFieldNames_ = names;
}

void TffBaseTable::SetIndexName(const std::string& name) {
  indexFieldNames_.clear();
  if (name == indexName_) return;
  if (!Active()) {
    indexName_ = name;
    return;
  }
  CheckBrowseMode();
  // An empty name selects index 0.
  Integer index = name.empty() ? 0 : dict_->GetIndexFromName(name);
  if (index < 0) ffRaiseDatabaseError(kNoSuchIndex);
  ResetRangeIfSet();
  CloseSecondCursor();
  TffResult r = engine_->CursorSwitchToIndex(cursor_, name, index, true);
  // If switching with the current record fails because there is none or it was deleted, the switch
  // is tried again with false.
  if (r == kNoCurrentRecord || r == kRecordDeleted) r = engine_->CursorSwitchToIndex(cursor_, name, index, false);
  ffCheckResult(r);
  indexNumber_ = index;
  indexName_ = dict_->IndexDescriptor(index).idName;
  // The bookmark size is read again for the new index. The buffer layout stays as it is, because
  // the bookmark area already fits the longest key.
  Integer bookmarkSize = 0;
  ffCheckResult(engine_->CursorGetBookmarkSize(cursor_, bookmarkSize));
  SetBookmarkSize(bookmarkSize);
  InitIndexInfo();
  Resync(0);
}

TField* TffBaseTable::IndexField(Integer index) {
  // Maps a position in the current index to the dataset's field object. It raises when the
  // position is out of range or no field object has that field number.
  if (index < 0 || index >= IndexFieldCount()) ffRaiseDatasetError(this, ffdse_IndexFieldRange);
  Integer fieldNo = indexFields_[static_cast<size_t>(index)] + 1;
  for (Integer i = 0; i < FieldCount(); ++i)
    if (Fields(i)->FieldNo() == fieldNo) return Fields(i);
  ffRaiseDatasetError(this, ffdse_NoIndexFieldObject);
}

void TffBaseTable::BeginKeyEdit(TKeyIndex index, bool clear) {
  // The key is saved so EndKeyEdit(false) can restore it.
  keys_[kiSave] = keys_[index];
  if (clear) InitKeyBuffer(keys_[index]);
}

Byte* TffBaseTable::KeyBuffer() { return keys_[KeyIndex()].record.data(); }

bool TffBaseTable::KeyExclusive() const {
  if (State() != dsSetKey) ffRaiseDatasetError(this, ffdse_NotEditing);
  return keys_[KeyIndex()].exclusive;
}

void TffBaseTable::SetKeyExclusive(bool value) {
  if (State() != dsSetKey) ffRaiseDatasetError(this, ffdse_NotEditing);
  keys_[KeyIndex()].exclusive = value;
}

void TffBaseTable::EndKeyEdit(bool post) {
  KeyBuf& key = keys_[KeyIndex()];
  // A posted key counts as modified only if at least one key field was set.
  if (post) key.modified = key.fieldCount > 0;
  else key = keys_[kiSave];
}

void TffBaseTable::InternalSetFieldData(TField* field, Byte* recordBuffer, const void* buffer) {
  if (State() == dsSetKey) {
    // In dsSetKey only fields of the current index are accepted, and fieldCount grows to cover the
    // highest position set. For example, with an index on A;B;C, setting only B gives a fieldCount
    // of 2.
    auto it = std::find(indexFields_.begin(), indexFields_.end(), field->FieldNo() - 1);
    if (it == indexFields_.end()) ffRaiseDatasetError(this, ffdse_NotIndexField);
    KeyBuf& key = keys_[KeyIndex()];
    key.fieldCount = std::max(key.fieldCount, static_cast<Integer>(it - indexFields_.begin()) + 1);
  }
  TffDataSet::InternalSetFieldData(field, recordBuffer, buffer);
}

bool TffBaseTable::GotoKey() {
  CheckBrowseMode();
  DoEvent(BeforeScroll);
  CursorPosChanged();
  // Index 0 cannot be searched by key.
  if (indexNumber_ == 0) ffRaiseDatabaseError(kBadIndexType);
  KeyBuf& key = keys_[kiLookup];
  std::vector<Byte> found(static_cast<size_t>(recordLength_));
  // The engine positions the cursor on the match and the found copy is discarded; Resync then
  // reads the record at that position.
  TffResult r = engine_->RecordGetForKey(cursor_, false, key.fieldCount, 0, key.record.data(), found.data(), true);
  if (r == kFilterTimeout) ffCheckResult(r);
  if (r != 0) {
    // Not finding the key gives false instead of raising.
    if (IsRecordError(r)) return false;
    ffCheckResult(r);
  }
  Resync(rmExact | rmCenter);
  DoEvent(AfterScroll);
  return true;
}

// The values are set by field name in list order into a fresh key buffer, and the count of names
// is passed as the key's field count. The searched cursor is left on the record it finds.
bool TffBaseTable::KeySearch(TffCursorID cursor, const std::vector<std::string>& list, const TVariant& values) {
  KeyBuf key;
  InitKeyBuffer(key);
  const TDataSetState old = SetTempState(dsFilter);
  SetFilterBuffer(key.record.data());
  try {
    for (size_t k = 0; k < list.size(); ++k) FieldByName(list[k])->SetAsVariant(values.Element(k));
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
  std::vector<Byte> found(static_cast<size_t>(recordLength_));
  TffResult r = engine_->RecordGetForKey(cursor, false, static_cast<Integer>(list.size()), 0, key.record.data(),
                                         found.data(), true);
  if (r != 0 && !IsRecordError(r)) ffCheckResult(r);
  return r == 0;
}

void TffBaseTable::CloseSecondCursor() {
  if (second_ != 0 && engine_ != nullptr) engine_->CursorClose(second_);
  second_ = 0;
  secondNames_.clear();
}

bool TffBaseTable::Locate(std::string_view names, const TVariant& values, unsigned options) {
  CheckBrowseMode();
  const std::vector<std::string> list = SplitFieldNames(names);
  const bool noCase = (options & loCaseInsensitive) != 0;
  // The current index is used when the names are its leading fields in order, the case option
  // matches, and the search is not partial. For example, with an index on CustNo;OrderNo,
  // Locate("CustNo") fits, while Locate("OrderNo") needs the second cursor.
  bool fits = indexNumber_ != 0 && !list.empty() && list.size() <= indexFields_.size() && noCase == caseInsensitive_ &&
              (options & loPartialKey) == 0;
  for (size_t k = 0; fits && k < list.size(); ++k)
    fits = SameText(list[k], dict_->FieldDescriptor(indexFields_[k]).fdName);

  TffCursorID cursor = fits ? cursor_ : 0;
  // Otherwise, when there is no range and the search is not partial, a cloned read-only cursor on
  // an index for those fields is used. It is kept open for the next Locate with the same names and
  // case option.
  if (!fits && !list.empty() && (options & loPartialKey) == 0 && !rangeSet_) {
    if (second_ != 0 && SameText(secondNames_, std::string(names)) && secondNoCase_ == noCase) {
      cursor = second_;
    } else if (const TIndexDef* def = IndexDefs().GetIndexForFields(names, noCase)) {
      CloseSecondCursor();
      Integer index = dict_->GetIndexFromName(def->Name());
      ffCheckResult(engine_->CursorClone(cursor_, omReadOnly, second_));
      ffCheckResult(engine_->CursorSwitchToIndex(second_, def->Name(), index, false));
      secondNames_ = std::string(names);
      secondNoCase_ = noCase;
      cursor = second_;
    }
  }
  // With no usable index, the base Locate does the search.
  if (cursor == 0) return TDataSet::Locate(names, values, options);

  DoEvent(BeforeScroll);
  CursorPosChanged();
  if (!KeySearch(cursor, list, values)) return false;
  // A match found on the second cursor moves the main cursor to the same record.
  if (cursor == second_) ffCheckResult(engine_->CursorSetToCursor(cursor_, second_));
  Resync(rmExact | rmCenter);
  DoEvent(AfterScroll);
  return true;
}

bool TffBaseTable::SetRange() {
  const KeyBuf& start = keys_[kiRangeStart];
  const KeyBuf& end = keys_[kiRangeEnd];
  auto same = [](const KeyBuf& a, const KeyBuf& b) {
    return a.record == b.record && a.fieldCount == b.fieldCount && a.exclusive == b.exclusive &&
           a.modified == b.modified;
  };
  // A range identical to the one already set gives false and changes nothing.
  if (rangeSet_ && same(start, keys_[kiCurRangeStart]) && same(end, keys_[kiCurRangeEnd])) return false;
  // An unmodified key is passed as nullptr, which leaves that end open. Each end is inclusive
  // unless its key was marked exclusive.
  ffCheckResult(engine_->CursorSetRange(cursor_, false, start.fieldCount, 0,
                                        start.modified ? start.record.data() : nullptr, !start.exclusive,
                                        end.fieldCount, 0, end.modified ? end.record.data() : nullptr,
                                        !end.exclusive));
  keys_[kiCurRangeStart] = start;
  keys_[kiCurRangeEnd] = end;
  rangeSet_ = true;
  // The second cursor is closed because Locate does not use it while a range is set.
  CloseSecondCursor();
  return true;
}

void TffBaseTable::ApplyRange() {
  CheckBrowseMode();
  if (SetRange()) First();
}

bool TffBaseTable::ResetRangeIfSet() {
  if (!rangeSet_) return false;
  TffResult r = engine_->CursorResetRange(cursor_);
  // A missing associated index while resetting is not treated as an error.
  if (r != 0 && r != kNoAssociatedIndex) ffCheckResult(r);
  InitKeyBuffer(keys_[kiCurRangeStart]);
  InitKeyBuffer(keys_[kiCurRangeEnd]);
  rangeSet_ = false;
  return true;
}

void TffBaseTable::CancelRange() {
  CheckBrowseMode();
  if (ResetRangeIfSet()) First();
}

// Works whether or not the dataset is open. When it is open, the dataset is closed first, the
// table is emptied by name through the database's engine, and the dataset is opened again.
void TffBaseTable::EmptyTable() {
  bool wasActive = Active();
  if (wasActive) {
    CheckBrowseMode();
    Close();
  }
  TffBaseDatabase* db = Proxy().Database();
  if (db == nullptr) ffRaiseDatasetErrorFmt(this, 54570, {TableName()});
  TffDatabaseID id = db->GetDatabaseID();
  TffBaseServerEngine* engine = db->Engine();
  ffCheckResult(engine->TableEmpty(id, 0, TableName()));
  if (wasActive) Open();
}
