// A data set over a vector of records, behind the framework's hooks: the
// tests' (and the benchmark's) stand-in for a table.
//
// Record layout: per column a byte (1 = has a value) and the value in
// field-buffer form. Buffer: record, calculated area, bookmark (u32 record
// id), flag byte. The cursor is an index into `rows`: -1 before the first
// record, rows.size() after the last.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/data/datalink.h"
#include "platform/data/dataset.h"

// Rows keep their data in record layout; the record buffer adds the calculated area and the
// bookmark and flag after it. Every lookup is a linear scan, and bookmarks hold a row's id, not
// its position.
class TMemDataSet : public TDataSet {
 public:
  struct Column {
    std::string name;
    TFieldType type;
    Integer size;
    bool required;
  };
  struct Row {
    // Stable identity of the row, taken from nextId_ and used as its bookmark; it survives inserts
    // and deletes that shift positions.
    DWORD id;
    std::vector<Byte> data;
  };

  explicit TMemDataSet(TComponent* owner = nullptr) : TDataSet(owner), master_(this) {
    // The master link reports changes through these callbacks, which refilter the detail records
    // against the master's current values.
    master_.OnMasterChange = [this] { MasterChanged(); };
    master_.OnMasterDisable = [this] { MasterDisabled(); };
  }
  ~TMemDataSet() override {
    // Close runs before detaching the master so that no master notification reaches a
    // half-destroyed data set.
    Close();
    master_.SetDataSource(nullptr);
  }

  void AddColumn(const std::string& name, TFieldType type, Integer size = 0, bool required = false) {
    // Columns take effect only at the next open, when InternalInitFieldDefs rebuilds the
    // definitions from them.
    columns_.push_back({name, type, size, required});
  }

  // Test hooks.
  std::vector<Row> rows;
  std::vector<std::string> blobs;  // BLOB number n is blobs[n - 1]
  bool ReadOnlyTable = false;
  // Fails the next InternalPost with this text once, when set.
  std::string failNextPost;
  Integer lookups = 0;  // InternalSetToRecord calls

  // Master-detail: this data set shows the records whose DetailFields equal
  // the master's MasterFields.
  void SetMasterSource(TDataSource* source) {
    // Checked before the link is set, so a source that would lead back to this data set is refused
    // and the link stays unchanged.
    CheckNotCircular(this, source);
    master_.SetDataSource(source);
  }
  void SetMasterFields(const std::string& masterFields, const std::string& detailFields) {
    // Detail names pair up by position with the master fields; Accept compares detailFields_[i]
    // with range_[i].
    detailFields_ = SplitFieldNames(detailFields);
    master_.SetFieldNames(masterFields);
  }
  TDataSource* GetDataSource() const override { return master_.DataSource(); }

  // The key fields of the "current index".
  std::string IndexFieldNames;

  Integer RecordCount() override {
    CheckActive();
    // With no filter and no master range every row counts, so the scan is skipped.
    if (!Filtered() && range_.empty()) return Integer(rows.size());
    Integer n = 0;
    // Scratch buffer of the full record-buffer size, because the filter receives a whole buffer
    // and not just the row data.
    std::vector<Byte> buf(static_cast<size_t>(GetRecordBufferSize()));
    for (const Row& r : rows) {
      std::memcpy(buf.data(), r.data.data(), r.data.size());
      if (Accept(buf.data())) ++n;
    }
    return n;
  }

  bool CanModify() const override { return !ReadOnlyTable; }

  // A bookmark is valid only if it has 4 bytes and its id is still present in rows.
  bool BookmarkValid(const TBookmark& bm) override { return bm.size() == 4 && IndexOfId(IdOf(bm)) >= 0; }

  Integer CompareBookmarks(const TBookmark& a, const TBookmark& b) override {
    // An empty bookmark sorts before any other and two empty ones are equal; otherwise bookmarks
    // are ordered by current row position, so an id no longer in rows (index -1) sorts first.
    if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? -1 : 1);
    const Integer ia = IndexOfId(IdOf(a)), ib = IndexOfId(IdOf(b));
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
  }

  std::unique_ptr<TStream> CreateBlobStream(TField* field, TBlobStreamMode mode) override;

  bool GotoKey() override {
    CheckBrowseMode();
    const std::vector<Byte>& key = keys_[kiLookup];
    const std::vector<std::string> names = SplitFieldNames(IndexFieldNames);
    for (size_t i = 0; i < rows.size(); ++i) {
      bool match = true;
      for (const auto& name : names) {
        // Key buffers share the record layout, so the field's offset in a key is the same as in a
        // row.
        const Integer off = offsets_[size_t(FieldByName(name)->FieldNo() - 1)];
        // A key field whose flag byte is zero ends the comparison, so only the leading set key
        // fields have to match; with no key field set, the first row matches.
        if (key[size_t(off)] == 0) break;  // fewer key values than key fields
        const Integer size = FieldByName(name)->DataSize();
        // Comparing size + 1 bytes from the offset covers the flag byte and the value, so a null
        // in the key matches only a null in the row.
        match = match && std::memcmp(key.data() + off, rows[i].data.data() + off, size_t(size) + 1) == 0;
      }
      if (match) {
        cur_ = Integer(i);
        // The cursor is placed on the found row, and the buffers are rebuilt around it with that
        // record centred.
        Resync(rmExact | rmCenter);
        return true;
      }
    }
    return false;
  }
  TField* IndexField(Integer index) override {
    const std::vector<std::string> names = SplitFieldNames(IndexFieldNames);
    // Positions outside the key list fall back to the base class.
    if (index < 0 || size_t(index) >= names.size()) return TDataSet::IndexField(index);
    return FieldByName(names[size_t(index)]);
  }
  Integer IndexFieldCount() const override { return Integer(SplitFieldNames(IndexFieldNames).size()); }

 protected:
  void InternalInitFieldDefs() override {
    FieldDefs().Clear();
    for (const Column& c : columns_) FieldDefs().Add(c.name, c.type, c.size, c.required);
  }
  void InternalOpen() override {
    InternalInitFieldDefs();
    FieldDefs().SetUpdated(true);
    CreateFields();
    BindFields(true);
    offsets_.clear();
    recordSize_ = 0;
    // Each column takes one flag byte plus its data size; a column with data size 4, for example,
    // takes 5 bytes, and the next offset is 5 further on.
    for (Integer i = 0; i < FieldDefs().Count(); ++i) {
      offsets_.push_back(recordSize_);
      const TFieldDef& d = FieldDefs().Items(i);
      recordSize_ += 1 + FieldDataSize(d.DataType(), d.Size());
    }
    SetBookmarkSize(4);
    // Every key buffer is one record long and all zero, so each key starts with no field set.
    for (auto& k : keys_) k.assign(size_t(recordSize_), 0);
    cur_ = -1;
    // A detail opened while its master is active starts with the range taken from the master's
    // current values.
    if (master_.Active() && !master_.Fields().empty()) SetRangeFromMaster();
  }
  void InternalClose() override { range_.clear(); }
  void InternalFirst() override { cur_ = -1; }
  void InternalLast() override { cur_ = Integer(rows.size()); }

  TGetResult GetRecord(Byte* buffer, TGetMode mode, bool /*doCheck*/) override {
    for (;;) {
      const Integer n = Integer(rows.size());
      switch (mode) {
        case gmNext:
          // The cursor stops at n, one past the last row, so further gmNext calls keep returning
          // grEOF without running past the end.
          if (cur_ < n) ++cur_;
          if (cur_ >= n) return grEOF;
          break;
        case gmPrior:
          if (cur_ >= 0) --cur_;
          if (cur_ < 0) return grBOF;
          break;
        case gmCurrent:
          if (cur_ < 0 || cur_ >= n) return grError;
          break;
      }
      const Row& r = rows[size_t(cur_)];
      std::memcpy(buffer, r.data.data(), r.data.size());
      // Rows the range or the filter rejects are skipped by looping in the same direction; only
      // gmCurrent reports them as grError.
      if (!Accept(buffer)) {
        if (mode == gmCurrent) return grError;
        continue;
      }
      // The bookmark and flag are written after Accept, because only accepted rows become records
      // in the buffer.
      std::memcpy(buffer + BookmarkOffset(), &r.id, 4);
      buffer[BookmarkOffset() + 4] = Byte(bfCurrent);
      GetCalcFields(buffer);
      return grOK;
    }
  }

  // The extra 5 bytes are the 4-byte bookmark id and the flag byte.
  Integer GetRecordBufferSize() const override { return recordSize_ + CalcFieldsSize() + 5; }
  // Only the record area is cleared; every flag byte becomes zero, so every field of a new record
  // starts null.
  void InternalInitRecord(Byte* buffer) override { std::memset(buffer, 0, size_t(recordSize_)); }
  Integer CalcAreaOffset() const override { return recordSize_; }
  void GetBookmarkData(const Byte* buffer, TBookmark& data) override {
    data.assign(reinterpret_cast<const char*>(buffer + BookmarkOffset()), 4);
  }
  void SetBookmarkData(Byte* buffer, const TBookmark& data) override {
    // Bookmark data of any other length is ignored and the buffer keeps its old bookmark.
    if (data.size() == 4) std::memcpy(buffer + BookmarkOffset(), data.data(), 4);
  }
  TBookmarkFlag GetBookmarkFlag(const Byte* buffer) override { return TBookmarkFlag(buffer[BookmarkOffset() + 4]); }
  void SetBookmarkFlag(Byte* buffer, TBookmarkFlag flag) override { buffer[BookmarkOffset() + 4] = Byte(flag); }
  void InternalGotoBookmark(const TBookmark& bm) override {
    const Integer i = bm.size() == 4 ? IndexOfId(IdOf(bm)) : -1;
    // A bookmark of the wrong size or with a removed id raises an error and leaves the cursor
    // where it was.
    if (i < 0) DatabaseError("Record not found", this);
    cur_ = i;
  }
  void InternalSetToRecord(const Byte* buffer) override {
    ++lookups;
    DWORD id;
    std::memcpy(&id, buffer + BookmarkOffset(), 4);
    const Integer i = IndexOfId(id);
    // An id that is no longer present leaves the cursor unchanged.
    if (i >= 0) cur_ = i;
  }
  bool InternalGetFieldData(const TField* field, const Byte* rec, void* out) override {
    const Integer off = offsets_[size_t(field->FieldNo() - 1)];
    // A zero flag byte means null: nothing is copied and false is returned, and a null out lets
    // the caller test for null only.
    if (rec[off] == 0) return false;
    if (out != nullptr) std::memcpy(out, rec + off + 1, size_t(field->DataSize()));
    return true;
  }
  void InternalSetFieldData(TField* field, Byte* rec, const void* in) override {
    const Integer off = offsets_[size_t(field->FieldNo() - 1)];
    // Setting null clears the flag byte and zero-fills the value, so GotoKey's byte comparison
    // sees identical bytes for every null.
    rec[off] = in != nullptr ? 1 : 0;
    if (in != nullptr) std::memcpy(rec + off + 1, in, size_t(field->DataSize()));
    else std::memset(rec + off + 1, 0, size_t(field->DataSize()));
  }
  void InternalPost() override {
    if (!failNextPost.empty()) {
      const std::string text = failNextPost;
      // The text is cleared before the error is raised, so only one post fails and the next one
      // goes through.
      failNextPost.clear();
      DatabaseError(text, this);
    }
    Byte* buf = ActiveBuffer();
    // Only the record area is stored; the calculated area, bookmark and flag are rebuilt on every
    // read.
    std::vector<Byte> data(buf, buf + recordSize_);
    if (State() == dsEdit) {
      rows[size_t(cur_)].data = std::move(data);
      return;
    }
    Integer at = Integer(rows.size());
    // An inserted record carries in its bookmark the id of the row it was inserted in front of; if
    // that row still exists the new row takes its place, otherwise it is appended.
    if (GetBookmarkFlag(buf) == bfInserted) {
      DWORD before;
      std::memcpy(&before, buf + BookmarkOffset(), 4);
      const Integer i = IndexOfId(before);
      if (i >= 0) at = i;
    }
    // Each new row gets the next id, so ids are never reused within the data set's lifetime.
    rows.insert(rows.begin() + at, Row{nextId_++, std::move(data)});
    cur_ = at;
  }
  void InternalDelete() override { rows.erase(rows.begin() + cur_); }
  void BeginKeyEdit(TKeyIndex index, bool clear) override {
    // The current key is saved to kiSave before it is optionally cleared, so EndKeyEdit(false) can
    // restore it.
    keys_[kiSave] = keys_[index];
    if (clear) std::fill(keys_[index].begin(), keys_[index].end(), Byte(0));
  }
  Byte* KeyBuffer() override { return keys_[KeyIndex()].data(); }
  void EndKeyEdit(bool post) override {
    if (!post) keys_[KeyIndex()] = keys_[kiSave];
  }

 private:
  friend class TMemBlobStream;
  // The bookmark follows the record area and the calculated area; the flag byte follows at + 4.
  Integer BookmarkOffset() const { return recordSize_ + CalcFieldsSize(); }
  static DWORD IdOf(const TBookmark& bm) {
    DWORD id;
    std::memcpy(&id, bm.data(), 4);
    return id;
  }
  Integer IndexOfId(DWORD id) const {
    for (size_t i = 0; i < rows.size(); ++i) {
      if (rows[i].id == id) return Integer(i);
    }
    return -1;
  }
  bool Accept(Byte* buffer) {
    if (!range_.empty()) {
      // Under the temporary dsFilter state, with the filter buffer set, fields read from this
      // candidate buffer instead of the active record, so AsVariant sees the row being tested.
      const TDataSetState old = SetTempState(dsFilter);
      SetFilterBuffer(buffer);
      bool in = true;
      // A row is inside the range only if every detail field's value equals the master value in
      // the same position.
      for (size_t i = 0; i < range_.size() && in; ++i) in = FieldByName(detailFields_[i])->AsVariant() == range_[i];
      RestoreState(old);
      if (!in) return false;
    }
    return !Filtered() || FilterRecord(buffer);
  }
  void SetRangeFromMaster() {
    range_.clear();
    // Values are copied from the master's fields at this moment; later master changes arrive
    // through MasterChanged.
    for (TField* f : master_.Fields()) range_.push_back(f->AsVariant());
  }
  void MasterChanged() {
    if (!Active()) return;
    // Browse mode is required before the range is rebuilt, and First then repositions on the first
    // record inside the new range.
    CheckBrowseMode();
    SetRangeFromMaster();
    First();
  }
  void MasterDisabled() {
    // With the master disabled the range is emptied, so all records are shown again.
    range_.clear();
    if (Active()) First();
  }

  std::vector<Column> columns_;
  std::vector<Integer> offsets_;
  Integer recordSize_ = 0;
  Integer cur_ = -1;
  DWORD nextId_ = 1;
  // One key buffer per key index, selected by KeyIndex(), kiLookup or kiSave.
  std::vector<Byte> keys_[6];
  TMasterDataLink master_;
  std::vector<std::string> detailFields_;
  // Filled from the master in SetRangeFromMaster; Accept compares the detail fields against it
  // position by position.
  std::vector<TVariant> range_;  // detail field values shown; empty = all
};

// A stream over one BLOB of the data set. Opening for writing gives the
// field a fresh, empty BLOB at once, so a data set that is not being edited
// refuses the stream before anything is written.
class TMemBlobStream : public TStream {
 public:
  TMemBlobStream(TMemDataSet* ds, TField* field, TBlobStreamMode mode) : ds_(ds) {
    Integer number = 0;
    // The field holds a BLOB number, where 0 or null means no BLOB; number n names blobs[n - 1].
    const bool has = field->GetData(&number);
    if (mode == bmRead) {
      // In read mode a null field or number 0 gives index -1, and such a stream reads nothing.
      index_ = has && number > 0 ? number - 1 : -1;
      return;
    }
    // Writing always appends a new BLOB; read-write mode starts it with a copy of the old content,
    // other write modes start it empty. The old string stays in the vector, so numbers are never
    // reused.
    ds->blobs.emplace_back(mode == bmReadWrite && has && number > 0 ? ds->blobs[size_t(number - 1)] : "");
    const Integer fresh = Integer(ds->blobs.size());
    field->SetData(&fresh);
    index_ = fresh - 1;
  }
  Integer Read(void* buffer, Integer count) override {
    if (index_ < 0) return 0;
    const std::string& s = ds_->blobs[size_t(index_)];
    // The count is clamped to what is left: with size 10, position 8 and count 5, n is 2; a
    // position past the end gives a negative remainder, which becomes 0.
    const Integer n = std::max<Integer>(0, std::min<Integer>(count, Integer(s.size()) - Integer(pos_)));
    if (n > 0) std::memcpy(buffer, s.data() + pos_, size_t(n));
    pos_ += n;
    return n;
  }
  Integer Write(const void* buffer, Integer count) override {
    std::string& s = ds_->blobs[size_t(index_)];
    // A write past the end grows the string; bytes skipped over by an earlier seek are filled with
    // zeros by resize.
    if (s.size() < size_t(pos_ + count)) s.resize(size_t(pos_ + count));
    std::memcpy(s.data() + pos_, buffer, size_t(count));
    pos_ += count;
    return count;
  }
  Int64 Seek(Int64 offset, TSeekOrigin origin) override {
    const Int64 size = index_ < 0 ? 0 : Int64(ds_->blobs[size_t(index_)].size());
    // The position is not clamped: soEnd counts from the BLOB's size, and a later read past the
    // end returns 0.
    pos_ = origin == soBeginning ? offset : (origin == soCurrent ? pos_ + offset : size + offset);
    return pos_;
  }

 private:
  TMemDataSet* ds_;
  Integer index_ = -1;
  Int64 pos_ = 0;
};

// Defined after TMemBlobStream because the stream class must be complete for make_unique.
inline std::unique_ptr<TStream> TMemDataSet::CreateBlobStream(TField* field, TBlobStreamMode mode) {
  return std::make_unique<TMemBlobStream>(this, field, mode);
}
