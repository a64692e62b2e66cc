// The table data set: an engine cursor behind the class library's data-set
// contract. Records are kept in the engine's physical layout; field objects
// read and write them one value at a time through the field conversion.
//
// Record buffer layout: the physical record (record length bytes), the
// calculated-field area, the bookmark, the bookmark flag byte and 4 spare
// bytes cleared on every read.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/client/ffclblob.h"
#include "db/client/ffcltbl.h"
#include "db/client/ffdb.h"
#include "db/storage/fflldict.h"
#include "platform/data/datalink.h"
#include "platform/data/dataset.h"

// Where a Filter text is evaluated: by the client per record read, or by
// the engine.
enum TffFilterEvaluationType { ffeLocal = 0, ffeServer = 1 };

class TffDataSet : public TDataSet, public TffBlobStreamHost, public TffProxyDataSet {
 public:
  explicit TffDataSet(TComponent* owner);
  ~TffDataSet() override;

  const std::string& DatabaseName() const { return proxy_->DatabaseName(); }
  void SetDatabaseName(const std::string& name);
  const std::string& SessionName() const { return proxy_->SessionName(); }
  void SetSessionName(const std::string& name);
  const std::string& TableName() const { return proxy_->TableName(); }
  // Keeps only the bare table name (no folder, no extension).
  void SetTableName(const std::string& name);
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value);
  bool Exclusive() const { return exclusive_; }
  void SetExclusive(bool value);
  // -1: the database's. Applied to an open cursor at once.
  Integer Timeout() const { return timeOut_; }
  void SetTimeout(Integer value);
  // The proxy is named after the table: "<name>_Proxy".
  void SetName(const std::string& newName) override;

  TffTableProxy& Proxy() { return *proxy_; }
  TffCursorID CursorID() const { return cursor_; }
  const TffDataDictionary& Dictionary() const { return *dict_; }
  Integer PhysicalRecordLength() const { return recordLength_; }

  Integer RecordCount() override;
  // The Filter text is compiled by the filter parser and evaluated by the
  // engine while the data set is Filtered.
  void SetFiltered(bool value) override;
  void SetFilterText(const std::string& value) override;
  void SetFilterOptions(unsigned value) override;
  TffFilterEvaluationType FilterEval() const { return filterEval_; }
  void SetFilterEval(TffFilterEvaluationType value);
  DWORD FilterTimeout() const { return filterTimeout_; }
  void SetFilterTimeout(DWORD value) { filterTimeout_ = value; }
  // Asked when the engine's filter ran out of time on a read; the read goes
  // on unless the handler sets cancel.
  std::function<void(TffDataSet* sender, bool& cancel)> OnServerFilterTimeout;
  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;
  // Frees the BLOB of `field` in the active record once a post is through
  // with it; a BLOB left empty is deleted and the field stored as null.
  void CloseBlob(TField* field) override;
  // Open and not ReadOnly: a read-only table refuses Edit, Insert and
  // Delete before asking the engine.
  bool CanModify() const override { return Active() && !readOnly_; }
  // The client's own messages for a value set in the wrong state (54563),
  // with no record (54565), for a data field while calculating (54566) and
  // for a read-only field (54567); the rest as the base does it.
  void SetFieldData(TField* field, const void* buffer) override;
  void DataEvent(TDataEvent event, const void* info) override;
  bool BookmarkValid(const TBookmark& bookmark) override;
  Integer CompareBookmarks(const TBookmark& a, const TBookmark& b) override;

  // TffBlobStreamHost
  TffBaseServerEngine* BlobEngine() override { return engine_; }
  TffCursorID BlobCursor() override { return cursor_; }
  TffDatabaseID BlobDatabase() override;
  const TffDataDictionary& BlobDictionary() override { return *dict_; }
  TDataSetState BlobState() override { return State(); }
  Byte* BlobRecord() override { return GetActiveRecBuf(); }
  void SetBlobWriteFlag(bool value) override { blobWriteFlag_ = value; }
  bool BlobWriteFlag() override { return blobWriteFlag_; }
  void BlobFieldChanged(TField* field) override { DataEvent(deFieldChange, field); }
  // While a record is edited, a BLOB it had when the edit began is never
  // written: the first stream that writes the field gets a BLOB of the
  // edit's own (a copy for read-write), which the post keeps, deleting the
  // old one in the post's transaction, and the cancel deletes.
  void BlobWillBeWritten(Integer fieldIndex, Byte* record, bool keepContents) override;
  // TffProxyDataSet
  void CloseFromProxy() override;
  void CloseFromLostConnection() override;
  void ReopenFromProxy() override { Open(); }
  void ApplyTimeOutFromProxy() override;

 protected:
  void OpenCursor() override;
  void CloseCursor() override;
  void InternalOpen() override;
  void InternalClose() override;
  void InternalFirst() override;
  void InternalLast() override;
  TGetResult GetRecord(Byte* buffer, TGetMode mode, bool doCheck) override;
  Integer GetRecordBufferSize() const override { return bufferSize_; }
  void InternalInitRecord(Byte* buffer) override;
  Integer CalcAreaOffset() const override { return recordLength_; }
  void GetBookmarkData(const Byte* buffer, TBookmark& data) override;
  void SetBookmarkData(Byte* buffer, const TBookmark& data) override;
  TBookmarkFlag GetBookmarkFlag(const Byte* buffer) override;
  void SetBookmarkFlag(Byte* buffer, TBookmarkFlag flag) override;
  void InternalGotoBookmark(const TBookmark& bookmark) override;
  void InternalSetToRecord(const Byte* buffer) override;
  bool InternalGetFieldData(const TField* field, const Byte* recordBuffer, void* buffer) override;
  void InternalSetFieldData(TField* field, Byte* recordBuffer, const void* buffer) override;
  void InternalPost() override;
  void InternalDelete() override;
  void InternalEdit() override;
  void InternalCancel() override;
  void InternalInitFieldDefs() override;
  // The old-value state reads the record as it was when editing began.
  Byte* GetActiveRecBuf() override;

  // Opens the engine cursor on `indexName` (empty: the engine's choice) and
  // loads the dictionary; returns the index the cursor uses.
  Integer CreateHandle(const std::string& indexName);
  void DestroyHandle();
  virtual std::string OpenIndexName() { return {}; }
  virtual void AfterHandleCreated(Integer /*indexNumber*/) {}
  void SetBufferLayout();
  // Puts the Filter text in force (on) or out of it: sent to the cursor, or
  // kept as the client's expression filter.
  void ApplyServerFilter(bool on);
  // True when the client's filters accept the record.
  bool ClientFiltersAccept(const Byte* record);
  void ClearBlobModified();

  TffBaseServerEngine* engine_ = nullptr;  // fixed while open
  TffCursorID cursor_ = 0;                 // 0 = no cursor
  std::unique_ptr<TffDataDictionary> dict_;
  Integer recordLength_ = 0;

 private:
  bool IsEditing() const { return State() == dsEdit || State() == dsInsert; }

  std::unique_ptr<TffTableProxy> proxy_;
  bool readOnly_ = false;
  bool exclusive_ = false;
  Integer timeOut_ = -1;
  bool blobWriteFlag_ = false;
  bool closingFromProxy_ = false;
  bool engineGone_ = false;  // closing after a lost connection: no engine calls
  // A copy of the active record buffer taken as the edit state began;
  // empty in every other state.
  std::vector<Byte> oldRecord_;
  DWORD filterTimeout_ = 500;
  TffFilterEvaluationType filterEval_ = ffeServer;
  // The client's expression filter while Filtered with ffeLocal.
  std::vector<std::unique_ptr<TffFilterListItem>> clientFilters_;
  // Layout of a record buffer (see the file comment).
  Integer bookmarkOffset_ = 0;
  Integer flagOffset_ = 0;
  Integer bufferSize_ = 0;
};

// Adds the index: the current index, key buffers for searches and ranges.
class TffBaseTable : public TffDataSet {
 public:
  explicit TffBaseTable(TComponent* owner);
  ~TffBaseTable() override;

  // Master-detail: while the link is active the table shows the range of
  // its current index whose leading fields equal the master's MasterFields.
  // A source that leads back to this table raises 54576.
  TDataSource* MasterSource() const { return masterLink_->DataSource(); }
  void SetMasterSource(TDataSource* source);
  const std::string& MasterFields() const { return masterLink_->FieldNames(); }
  void SetMasterFields(const std::string& names) { masterLink_->SetFieldNames(names); }
  TDataSource* GetDataSource() const override { return masterLink_->DataSource(); }

  const std::string& IndexName() const { return indexName_; }
  // Switches the cursor's index (by name); an unknown name raises 9997.
  void SetIndexName(const std::string& name);
  Integer IndexNumber() const { return indexNumber_; }
  // The index by its fields ("Date" or "A;B"): the index whose key fields
  // are exactly those, else the first they lead. Empty while the index was
  // chosen by name.
  const std::string& IndexFieldNames() const { return indexFieldNames_; }
  void SetIndexFieldNames(const std::string& names);

  bool GotoKey() override;
  // Whether the key being edited (set-key state only, else 54563) leaves
  // out the records equal to it: a range start or end so marked is
  // exclusive. Entering a key afresh clears it.
  bool KeyExclusive() const;
  void SetKeyExclusive(bool value);
  void ApplyRange() override;
  void CancelRange() override;
  TField* IndexField(Integer index) override;
  // Fields that lead the current index (with its case rule, whole values)
  // are found by a key search on the table's cursor; fields another index
  // fits by a key search on a second cursor kept for the next such search;
  // any others by walking the records.
  bool Locate(std::string_view names, const TVariant& values, unsigned options) override;
  Integer IndexFieldCount() const override { return Integer(indexFields_.size()); }
  // Empties the table through the engine.
  void EmptyTable();

 protected:
  std::string OpenIndexName() override { return indexName_; }
  void AfterHandleCreated(Integer indexNumber) override;
  void InternalClose() override;
  void BeginKeyEdit(TKeyIndex index, bool clear) override;
  Byte* KeyBuffer() override;
  void EndKeyEdit(bool post) override;
  void InternalSetFieldData(TField* field, Byte* recordBuffer, const void* buffer) override;
  void InternalInitRecord(Byte* buffer) override;
  void InternalOpen() override;

 private:
  // A key buffer: a record in the physical layout plus how many key fields
  // were given, whether records equal to the key are left out and whether
  // any field was given.
  struct KeyBuf {
    std::vector<Byte> record;
    Integer fieldCount = 0;
    bool exclusive = false;
    bool modified = false;
  };
  void InitIndexInfo();
  void InitKeyBuffer(KeyBuf& key);
  bool ResetRangeIfSet();
  // Sends the range buffers to the engine unless that range is set already;
  // false when nothing changed.
  bool SetRange();
  // Fills both range buffers from the master's fields; false when the link
  // has no fields to follow.
  bool FillMasterRange();
  void MasterChanged();
  void MasterDisabled();
  // Key search for `list` = `values` on `cursor`; true when found (the
  // cursor is then on the record).
  bool KeySearch(TffCursorID cursor, const std::vector<std::string>& list, const TVariant& values);
  void CloseSecondCursor();

  // A clone of the table's cursor on another index, for Locate; 0 = none.
  TffCursorID second_ = 0;
  std::string secondNames_;
  bool secondNoCase_ = false;

  std::unique_ptr<TMasterDataLink> masterLink_;

  std::string indexName_;
  std::string indexFieldNames_;  // set only while the index was chosen by fields
  Integer indexNumber_ = 0;
  std::vector<Integer> indexFields_;  // dictionary field numbers (0-based)
  bool caseInsensitive_ = false;      // of the current index
  // By TKeyIndex: lookup, range start/end, current range start/end, saved.
  std::array<KeyBuf, 6> keys_;
  bool rangeSet_ = false;
};

class TffTable : public TffBaseTable {
 public:
  using TffBaseTable::TffBaseTable;
};
