// TDataSet: the record-buffer machinery every data set derives from.
//
// Terms. The data set keeps a window of record buffers (BufferCount() of
// them, as many as its most demanding data link shows) plus one spare: the
// buffer list has BufferCount() + 1 entries. Buffers 0 .. RecordCount-1 of
// the window hold records in order; the active record is the one the fields
// show; the spare (the buffer after the last record) receives every read,
// so a failed read leaves the window untouched. The derived data set's
// cursor is at the "current record" buffer or, after CursorPosChanged, at an
// unknown place: UpdateCursorPos puts it back on the active record before
// any cursor operation.
//
// A derived data set fills the hooks: buffer allocation and initialisation,
// GetRecord (current/next/prior into a buffer, with OK/BOF/EOF/error),
// InternalFirst/Last, bookmarks (size, bytes and flag inside each buffer,
// goto, set-to-record), field data, post/delete/edit/insert, and its own
// open/close. Everything else (states, events, navigation, editing, field
// binding, links) lives here.
//
// Everything runs on one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dberrors.h"
#include "platform/data/dbvariant.h"
#include "platform/data/fields.h"
#include "platform/data/indexdefs.h"
#include "platform/rtl/classes.h"

class TDataSource;

enum TDataSetState {
  dsInactive, dsBrowse, dsEdit, dsInsert, dsSetKey, dsCalcFields, dsFilter, dsNewValue, dsOldValue, dsInternalCalc
};

// Data events, in the numbering links rely on (property change is 8).
enum TDataEvent {
  deFieldChange, deRecordChange, deDataSetChange, deDataSetScroll, deLayoutChange, deUpdateRecord, deUpdateState,
  deCheckBrowseMode, dePropertyChange, deFieldListChange, deFocusControl
};

enum TGetMode { gmCurrent, gmNext, gmPrior };
enum TGetResult { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag { bfCurrent, bfBOF, bfEOF, bfInserted };
enum TDataAction { daFail, daAbort, daRetry };

// Resync options: rmExact (the current record must still exist), rmCenter
// (place it mid-window).
inline constexpr unsigned rmExact = 1, rmCenter = 2;

// Locate options.
inline constexpr unsigned loCaseInsensitive = 1, loPartialKey = 2;

// Filter options.
inline constexpr unsigned foCaseInsensitive = 1, foNoPartialCompare = 2;

// Key buffers a client data set keeps for key searches and ranges.
enum TKeyIndex { kiLookup, kiRangeStart, kiRangeEnd, kiCurRangeStart, kiCurRangeEnd, kiSave };

// An opaque bookmark: the data set's bookmark bytes. Empty = none.
using TBookmark = std::string;

using TDataSetNotifyEvent = std::function<void(class TDataSet*)>;
using TDataSetErrorEvent = std::function<void(TDataSet*, EDatabaseError&, TDataAction&)>;
using TFilterRecordEvent = std::function<void(TDataSet*, bool& accept)>;

class TDataSet : public TComponent {
 public:
  explicit TDataSet(TComponent* owner);
  // REQUIRES: a derived class closes itself in its own destructor (Close()
  // here would reach only the base hooks).
  ~TDataSet() override;

  // --- state -------------------------------------------------------------
  bool Active() const { return state_ != dsInactive; }
  void SetActive(bool value);
  void Open() { SetActive(true); }
  void Close() { SetActive(false); }
  TDataSetState State() const { return state_; }
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }
  // Raises EDatabaseError "Cannot perform this operation on a closed
  // dataset" / "... an open dataset".
  void CheckActive() const;
  void CheckInactive() const;
  // Posts or cancels a pending edit (post when modified) and ends key
  // editing, after telling the links (deCheckBrowseMode).
  virtual void CheckBrowseMode();

  // --- navigation --------------------------------------------------------
  void First();
  void Last();
  void Next() { MoveBy(1); }
  void Prior() { MoveBy(-1); }
  // Moves up to `distance` records; returns how far it moved.
  Integer MoveBy(Integer distance);
  bool Bof() const { return bof_; }
  bool Eof() const { return eof_; }
  bool IsEmpty() const { return activeRecord_ >= recordCount_; }
  void Refresh();
  // Rereads the window around the cursor's record (see rmExact, rmCenter).
  virtual void Resync(unsigned mode);
  // -1 when the data set cannot count.
  virtual Integer RecordCount();
  virtual Integer RecNo() { return -1; }
  // True when records have fixed sequence numbers (RecNo is meaningful).
  virtual bool IsSequenced() const { return false; }
  // Bytes of one record in the data set's own layout.
  virtual Integer GetRecordSize() const { return 0; }
  // Reads the current record into `buffer`; false when there is none.
  virtual bool GetCurrentRecord(Byte* /*buffer*/) { return false; }
  // Search for the next record passing the data set's filter (from the
  // start or end with `restart`); true when one was found and made current.
  // The base finds nothing.
  virtual bool FindRecord(bool /*restart*/, bool /*goForward*/) { return false; }
  bool FindFirst() { return FindRecord(true, true); }
  bool FindLast() { return FindRecord(true, false); }
  bool FindNext() { return FindRecord(false, true); }
  bool FindPrior() { return FindRecord(false, false); }

  // --- editing -----------------------------------------------------------
  void Insert();
  void Append();
  void Edit();
  virtual void Post();
  virtual void Cancel();
  void Delete();
  // Tells the links to write pending control values into the fields.
  void UpdateRecord();
  virtual bool CanModify() const { return true; }

  // --- controls ------------------------------------------------------------
  // Nested: notifications resume at the last EnableControls, with one
  // catch-up event (state change and/or data-set change).
  void DisableControls();
  void EnableControls();
  bool ControlsDisabled() const { return disableCount_ != 0; }

  // --- fields ------------------------------------------------------------
  TFieldDefs& FieldDefs() { return fieldDefs_; }
  Integer FieldCount() const { return Integer(fields_.size()); }
  TField* Fields(Integer index) const { return fields_.at(size_t(index)); }
  TField* FindField(std::string_view name) const;
  // EDatabaseError "Field '%s' not found".
  TField* FieldByName(std::string_view name) const;
  // Field values in order of the ";"-separated names: one value for one
  // name, else an array.
  TVariant FieldValues(std::string_view names) const;
  bool DefaultFields() const { return defaultFields_; }
  bool AutoCalcFields = true;

  // Field data of the active record buffer. The base reads and writes
  // calculated fields in the calculated area and hands data fields to
  // InternalGetFieldData / InternalSetFieldData. SetFieldData checks the
  // state: edit, insert, set-key, calc-fields, filter, new-value or
  // internal-calc (otherwise "Dataset not in edit or insert mode"), refuses
  // read-only fields outside set-key and filter ("Field '%s' cannot be
  // modified"), validates, then sends deFieldChange (not in the
  // calc-fields, filter and new-value states).
  virtual bool GetFieldData(const TField* field, void* buffer);
  virtual void SetFieldData(TField* field, const void* buffer);
  // A stream over a BLOB field's contents; the stream is the data set's
  // and ends with its destruction. The base raises "Operation not supported".
  virtual std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode);
  // Lets go of what the data set holds for a BLOB field its streams wrote:
  // called for every such field once a post or cancel has finished with
  // the record, before the field's Modified flag is cleared. The base holds
  // nothing.
  virtual void CloseBlob(TField* /*field*/) {}
  // A field's value as seen in `state` (dsOldValue: the record as it was
  // when editing began; dsNewValue: as edited), without events.
  TVariant GetStateFieldValue(TDataSetState state, const TField* field);
  void SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value);

  // --- bookmarks ---------------------------------------------------------
  // Empty when there is no current record.
  TBookmark GetBookmark();
  void GotoBookmark(const TBookmark& bookmark);
  void FreeBookmark(TBookmark& bookmark) { bookmark.clear(); }
  virtual bool BookmarkValid(const TBookmark&) { return false; }
  // Negative, 0, positive by record order; an empty bookmark sorts first.
  virtual Integer CompareBookmarks(const TBookmark&, const TBookmark&) { return 0; }
  Integer BookmarkSize() const { return bookmarkSize_; }

  // --- search ------------------------------------------------------------
  // `names` separated by ";", `values` one value or an array in that order.
  // The base walks the records from the first; derived data sets may use
  // an index. Locate moves to the record found (true) or stays (false).
  virtual bool Locate(std::string_view names, const TVariant& values, unsigned options);
  // The `resultNames` values of the first record matching, null when none;
  // the current record does not move.
  virtual TVariant Lookup(std::string_view names, const TVariant& values, std::string_view resultNames);

  // --- keys and ranges (filled by data sets with indexes) ----------------
  TIndexDefs& IndexDefs() { return indexDefs_; }
  void SetKey() { SetKeyBuffer(kiLookup, true); }
  void EditKey() { SetKeyBuffer(kiLookup, false); }
  void SetRangeStart() { SetKeyBuffer(kiRangeStart, true); }
  void SetRangeEnd() { SetKeyBuffer(kiRangeEnd, true); }
  void EditRangeStart() { SetKeyBuffer(kiRangeStart, false); }
  void EditRangeEnd() { SetKeyBuffer(kiRangeEnd, false); }
  // Moves to the record matching the lookup key; false when none.
  virtual bool GotoKey();
  // SetKey, assigns `values` to the index fields in order, GotoKey.
  bool FindKey(const std::vector<TVariant>& values);
  virtual void ApplyRange();
  virtual void CancelRange();
  // The index field number `index` (from 0) of the current index.
  // EDatabaseError "Field index out of range" in the base.
  virtual TField* IndexField(Integer index);
  virtual Integer IndexFieldCount() const { return 0; }
  TKeyIndex KeyIndex() const { return keyIndex_; }

  // --- filters -----------------------------------------------------------
  bool Filtered() const { return filtered_; }
  virtual void SetFiltered(bool value);
  const std::string& Filter() const { return filterText_; }
  virtual void SetFilterText(const std::string& value);
  unsigned FilterOptions() const { return filterOptions_; }
  virtual void SetFilterOptions(unsigned value);
  const TFilterRecordEvent& OnFilterRecord() const { return onFilterRecord_; }
  virtual void SetOnFilterRecord(TFilterRecordEvent handler);

  // --- links ---------------------------------------------------------------
  // The data source this data set follows as a detail, if any.
  virtual TDataSource* GetDataSource() const { return nullptr; }
  // True when `source` is this data set's or leads back to it through
  // master links.
  bool IsLinkedTo(const TDataSource* source) const;
  Integer BufferCount() const { return bufferCount_; }
  Integer ActiveRecord() const { return activeRecord_; }
  Integer BufferedRecordCount() const { return recordCount_; }
  // The active record's buffer, or nullptr when there is none.
  Byte* ActiveBuffer() { return recordCount_ > 0 || state_ == dsInsert ? Buffer(activeRecord_) : nullptr; }
  // Sends `event` to the data set's own bookkeeping and, unless controls
  // are disabled, to every data source.
  virtual void DataEvent(TDataEvent event, const void* info);

  // --- events ------------------------------------------------------------
  TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose, BeforeInsert, AfterInsert, BeforeEdit,
      AfterEdit, BeforePost, AfterPost, BeforeCancel, AfterCancel, BeforeDelete, AfterDelete, BeforeScroll,
      AfterScroll, BeforeRefresh, AfterRefresh, OnNewRecord, OnCalcFields;
  TDataSetErrorEvent OnEditError, OnPostError, OnDeleteError;

  // For TDataSource and TField.
  void AddDataSource(TDataSource* source);
  void RemoveDataSource(TDataSource* source);
  void AddField(TField* field);
  void RemoveField(TField* field);
  // Sizes the window to the largest buffer count of the links (at least 1).
  void UpdateBufferCount();

 protected:
  // --- hooks of the derived data set ----------------------------------
  // Opening runs OpenCursor (which runs InternalOpen), then fills the
  // window; closing runs CloseCursor (which runs InternalClose). A data set
  // that must reach its source first overrides OpenCursor and calls the
  // base.
  virtual void OpenCursor() { InternalOpen(); }
  virtual void CloseCursor() { InternalClose(); }
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  virtual void InternalFirst() = 0;
  virtual void InternalLast() = 0;
  virtual TGetResult GetRecord(Byte* buffer, TGetMode mode, bool doCheck) = 0;
  // The size of every record buffer (record, calculated area, bookmark,
  // flag, as the data set lays them out).
  virtual Integer GetRecordBufferSize() const = 0;
  // Prepares a freshly allocated buffer / releases what a buffer holds
  // besides its bytes.
  virtual void AllocRecordBuffer(std::vector<Byte>& buffer) { buffer.assign(size_t(GetRecordBufferSize()), 0); }
  virtual void FreeRecordBuffer(std::vector<Byte>& buffer) { buffer.clear(); }
  // Sets a buffer to an empty new record (all fields null).
  virtual void InternalInitRecord(Byte* buffer) = 0;
  // Where the calculated area starts in a record buffer.
  virtual Integer CalcAreaOffset() const = 0;
  virtual void GetBookmarkData(const Byte* buffer, TBookmark& data) = 0;
  virtual void SetBookmarkData(Byte* buffer, const TBookmark& data) = 0;
  virtual TBookmarkFlag GetBookmarkFlag(const Byte* buffer) = 0;
  virtual void SetBookmarkFlag(Byte* buffer, TBookmarkFlag flag) = 0;
  virtual void InternalGotoBookmark(const TBookmark& bookmark) = 0;
  virtual void InternalSetToRecord(const Byte* buffer) = 0;
  virtual bool InternalGetFieldData(const TField* field, const Byte* recordBuffer, void* buffer) = 0;
  virtual void InternalSetFieldData(TField* field, Byte* recordBuffer, const void* buffer) = 0;
  virtual void InternalPost() = 0;
  virtual void InternalDelete() = 0;
  virtual void InternalEdit() {}
  virtual void InternalInsert() {}
  virtual void InternalCancel() {}
  virtual void InternalRefresh() {}
  // Describes the columns in FieldDefs().
  virtual void InternalInitFieldDefs() = 0;
  // The buffer fields read in the current state (the active buffer while
  // browsing or editing, the calculation buffer, the filter record, the key
  // buffer in the set-key state, the old record in the old-value state).
  virtual Byte* GetActiveRecBuf();
  // Key editing of data sets with indexes: prepare key buffer `index`
  // (cleared or kept), the buffer fields read in the set-key state, and
  // the end of key editing (post keeps the key, cancel restores it).
  virtual void BeginKeyEdit(TKeyIndex, bool /*clear*/) { DatabaseError("Operation not supported", this); }
  virtual Byte* KeyBuffer() { return nullptr; }
  virtual void EndKeyEdit(bool /*post*/) {}

  // --- services for derived data sets -----------------------------------
  // Fires one of the Before/After/On events when it is assigned.
  void DoEvent(const TDataSetNotifyEvent& event) {
    if (event) event(this);
  }
  Byte* Buffer(Integer index) { return buffers_[size_t(index)].data(); }
  Byte* TempBuffer() { return Buffer(recordCount_); }
  Byte* CalcBuffer() { return calcBuffer_; }
  // The record the filter state's fields read.
  void SetFilterBuffer(Byte* buffer) { filterBuffer_ = buffer; }
  void SetBookmarkSize(Integer size) { bookmarkSize_ = size; }
  Integer CalcFieldsSize() const { return calcFieldsSize_; }
  // Switches the state without events and returns the old one.
  TDataSetState SetTempState(TDataSetState state);
  void RestoreState(TDataSetState state);
  void SetState(TDataSetState state);
  void ClearBuffers();
  void CursorPosChanged() { currentRecord_ = -1; }
  void UpdateCursorPos();
  // Computes the calculated fields of `buffer` in the calc-fields state.
  void GetCalcFields(Byte* buffer);
  // Runs OnFilterRecord for `buffer` in the filter state; true to keep it.
  bool FilterRecord(Byte* buffer);
  // Makes default fields from FieldDefs() when none are defined, and binds
  // every field by name. EDatabaseError "Field '%s' not found" or "Type
  // mismatch for field '%s', expecting: %s actual: %s".
  void CreateFields();
  void BindFields(bool binding);
  void DestroyFields();
  // Required data fields that are null: "Field '%s' must have a value".
  void CheckRequiredFields();
  void InitRecord(Byte* buffer);
  void SetBufferCount(Integer count);

 private:
  void OpenPrim();
  void ClosePrim();
  void SetBufListSize(Integer size);
  bool GetNextRecord();
  bool GetPriorRecord();
  Integer GetNextRecords();
  Integer GetPriorRecords();
  // Resets the window to the first (false) or last (true) record.
  void FillFromEnd(bool fromLast);
  void MoveBuffer(Integer from, Integer to);
  void ActivateBuffers();
  void SetCurrentRecord(Integer index);
  void BeginInsertAppend();
  void EndInsertAppend();
  void CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& onError);
  void CheckCanModify();
  void PostRecord();
  // CloseBlob for every BLOB field a stream wrote, then clears the marks.
  void FreeFieldBuffers();
  void SetKeyBuffer(TKeyIndex index, bool clear);
  // Ends a key edit, keeping (post) or dropping the key, and goes back to browsing.
  void LeaveKeyEdit(bool post);
  void CalcAreaGet(const TField* field, const Byte* rec, void* buffer, bool& notNull);

  TDataSetState state_ = dsInactive;
  TDataSetState disableState_ = dsInactive;
  TDataEvent enableEvent_ = deDataSetChange;
  Integer disableCount_ = 0;
  bool modified_ = false;
  bool bof_ = true;
  bool eof_ = true;

  // The buffer list. Invariants (checked by CheckBuffers in debug builds):
  // buffers_.size() == bufferCount_ + 1 while open (0 when closed);
  // 0 <= recordCount_ <= bufferCount_; activeRecord_ < max(recordCount_, 1);
  // -1 <= currentRecord_ < recordCount_ (or == recordCount_ - 1 after reads);
  // buffers_[recordCount_] is the spare that reads go into.
  std::vector<std::vector<Byte>> buffers_;
  Integer bufferCount_ = 0;
  Integer recordCount_ = 0;
  Integer activeRecord_ = 0;
  Integer currentRecord_ = -1;
  void CheckBuffers() const;

  Byte* calcBuffer_ = nullptr;
  Byte* filterBuffer_ = nullptr;
  Integer bookmarkSize_ = 0;
  Integer calcFieldsSize_ = 0;

  TFieldDefs fieldDefs_;
  TIndexDefs indexDefs_;
  std::vector<TField*> fields_;  // not owned: persistent fields belong to their owner
  bool defaultFields_ = false;   // fields_ were made at open and are freed at close
  std::vector<TDataSource*> dataSources_;
  TKeyIndex keyIndex_ = kiLookup;

  bool filtered_ = false;
  std::string filterText_;
  unsigned filterOptions_ = 0;
  TFilterRecordEvent onFilterRecord_;

  friend class TField;
  friend class TFieldDefs;
};
