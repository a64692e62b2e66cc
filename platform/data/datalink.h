// Links between a data set and whatever follows it: a TDataSource
// publishes one data set's events to any number of TDataLinks (controls,
// detail data sets). A link sees a window of BufferCount records of the
// data set and is told of field changes, record and data-set changes,
// scrolls, state changes, browse-mode checks and property changes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/data/dataset.h"
#include "platform/rtl/classes.h"

class TDataLink;

class TDataSource : public TComponent {
 public:
  explicit TDataSource(TComponent* owner) : TComponent(owner) {}
  ~TDataSource() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Follows another data set (nullptr = none). A data set that follows this
  // source through master links cannot be set: EDatabaseError "Circular
  // data link with data source [%s]".
  void SetDataSet(TDataSet* dataSet);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  // The data set's state, dsInactive without one or when disabled.
  TDataSetState State() const { return state_; }
  // Puts the data set in edit mode when it browses and may be changed.
  void Edit();

  TNotifyEvent OnStateChange;
  TNotifyEvent OnUpdateData;
  std::function<void(TObject* sender, TField* field)> OnDataChange;

  // For TDataSet and TDataLink.
  void DataEvent(TDataEvent event, const void* info);
  void AddDataLink(TDataLink* link);
  void RemoveDataLink(TDataLink* link);
  const std::vector<TDataLink*>& DataLinks() const { return links_; }
  void Notification(TComponent* component, TOperation operation) override;

 private:
  void NotifyDataLinks(TDataEvent event, const void* info);

  TDataSet* dataSet_ = nullptr;
  std::vector<TDataLink*> links_;  // not owned
  bool enabled_ = true;
  TDataSetState state_ = dsInactive;
};

class TDataLink {
 public:
  TDataLink() = default;
  virtual ~TDataLink();
  TDataLink(const TDataLink&) = delete;
  TDataLink& operator=(const TDataLink&) = delete;

  TDataSource* DataSource() const { return dataSource_; }
  void SetDataSource(TDataSource* source);
  TDataSet* DataSet() const { return dataSource_ != nullptr ? dataSource_->DataSet() : nullptr; }
  // True while the source is enabled and its data set open.
  bool Active() const { return active_; }
  bool Editing() const { return editing_; }
  bool ReadOnly = false;
  // How many records the link shows; the data set buffers the largest
  // count of its links.
  Integer BufferCount() const { return bufferCount_; }
  void SetBufferCount(Integer value);
  // The active record's place in the link's window, and how many records
  // the window holds.
  Integer ActiveRecord() const;
  void SetActiveRecord(Integer value);
  Integer RecordCount() const;
  // Puts the data set in edit mode; true when it is (then) editing.
  bool Edit();
  void UpdateRecord();

  // For TDataSource.
  virtual void DataEvent(TDataEvent event, const void* info);
  void UpdateState();

 protected:
  virtual void ActiveChanged() {}
  virtual void CheckBrowseMode() {}
  virtual void DataSetChanged() { RecordChanged(nullptr); }
  virtual void DataSetScrolled(Integer /*distance*/) { DataSetChanged(); }
  virtual void EditingChanged() {}
  virtual void LayoutChanged() { DataSetChanged(); }
  virtual void RecordChanged(TField* /*field*/) {}
  virtual void UpdateData() {}
  virtual void PropertyChanged() {}

 private:
  void SetActive(bool value);
  void SetEditing(bool value);

  TDataSource* dataSource_ = nullptr;
  bool active_ = false;
  bool editing_ = false;
  bool updating_ = false;
  Integer bufferCount_ = 1;
  // The data set buffer shown as the link's first record. Invariant while
  // active: firstRecord_ <= data set's active record < firstRecord_ +
  // bufferCount_.
  Integer firstRecord_ = 0;
};

// The link of a detail data set to its master: the master fields named in
// FieldNames (";"-separated) are resolved when the link becomes active;
// OnMasterChange runs when the master's record or one of those fields
// changes, OnMasterDisable when the link goes inactive or has no fields.
class TMasterDataLink : public TDataLink {
 public:
  explicit TMasterDataLink(TDataSet* detail) : detail_(detail) {}
  const std::string& FieldNames() const { return fieldNames_; }
  void SetFieldNames(const std::string& names);
  const std::vector<TField*>& Fields() const { return fields_; }
  TDataSet* Detail() const { return detail_; }

  std::function<void()> OnMasterChange;
  std::function<void()> OnMasterDisable;

 protected:
  void ActiveChanged() override;
  void CheckBrowseMode() override;
  void LayoutChanged() override { ActiveChanged(); }
  void RecordChanged(TField* field) override;

 private:
  TDataSet* detail_;
  std::string fieldNames_;
  std::vector<TField*> fields_;
};

// Raises EDatabaseError "Circular data link with data source [%s]" when
// making `detail` follow `source` would close a loop.
void CheckNotCircular(const TDataSet* detail, const TDataSource* source);
