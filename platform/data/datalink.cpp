/*
 * Connects one data set to many observers in two tiers. The data set notifies each attached
 * TDataSource. The source mirrors the data set's state (dsInactive when disabled or unset) and
 * forwards events to its TDataLinks before raising its own handlers. Each link keeps a window of
 * BufferCount rows starting at firstRecord_ in the data set's buffers, and turns events into
 * virtual hooks. Attaching or detaching a link or source makes the data set resize its buffers to
 * the largest BufferCount of all links. TMasterDataLink resolves master fields on activation, and
 * SetDataSet and CheckNotCircular refuse master chains that would loop.
 */
#include "platform/data/datalink.h"

#include <algorithm>

#include "platform/rtl/codepage.h"

// --- TDataSource -------------------------------------------------------------

TDataSource::~TDataSource() {
  // Walks a copy, because SetDataSource(nullptr) calls RemoveDataLink, which erases from links_
  // during the loop.
  for (TDataLink* link : std::vector<TDataLink*>(links_)) link->SetDataSource(nullptr);
  if (dataSet_ != nullptr) dataSet_->RemoveDataSource(this);
}

void CheckNotCircular(const TDataSet* detail, const TDataSource* source) {
  if (detail != nullptr && source != nullptr && detail->IsLinkedTo(source)) {
    DatabaseError(Format("Circular data link with data source [%s]", {source->Name()}), detail);
  }
}

namespace {

// True when `ds` is `target` or follows it through master links. Bounded: a
// loop made before the checks existed must not hang us.
bool FollowsOrIs(const TDataSet* ds, const TDataSet* target) {
  for (Integer steps = 0; ds != nullptr && steps < 1000; ++steps) {
    if (ds == target) return true;
    const TDataSource* source = ds->GetDataSource();
    ds = source != nullptr ? source->DataSet() : nullptr;
  }
  return false;
}

}  // namespace

void TDataSource::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // A detail fed by this source would follow `dataSet`: a loop when
  // `dataSet` already follows that detail.
  for (TDataLink* link : links_) {
    // Only master links make a data set follow this source. Example: if detail D is fed by this
    // source, setting D itself, or any data set whose source chain reaches D, raises before
    // anything changes.
    auto* master = dynamic_cast<TMasterDataLink*>(link);
    if (master != nullptr && FollowsOrIs(dataSet, master->Detail())) {
      DatabaseError(Format("Circular data link with data source [%s]", {Name()}), master->Detail());
    }
  }
  if (dataSet_ != nullptr) {
    dataSet_->RemoveFreeNotification(this);
    dataSet_->RemoveDataSource(this);
  }
  dataSet_ = dataSet;
  if (dataSet_ != nullptr) {
    dataSet_->FreeNotification(this);
    dataSet_->AddDataSource(this);
  }
  DataEvent(deUpdateState, nullptr);
}

void TDataSource::Notification(TComponent* component, TOperation operation) {
  TComponent::Notification(component, operation);
  // The data set is being freed, so the pointer is only cleared, without calling back into it;
  // links then see dsInactive.
  if (operation == opRemove && component == dataSet_) {
    dataSet_ = nullptr;
    DataEvent(deUpdateState, nullptr);
  }
}

void TDataSource::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  DataEvent(deUpdateState, nullptr);
}

void TDataSource::Edit() {
  if (state_ == dsBrowse && dataSet_ != nullptr && dataSet_->CanModify()) dataSet_->Edit();
}

void TDataSource::AddDataLink(TDataLink* link) {
  links_.push_back(link);
  if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
}

void TDataSource::RemoveDataLink(TDataLink* link) {
  links_.erase(std::remove(links_.begin(), links_.end(), link), links_.end());
  if (dataSet_ != nullptr) dataSet_->UpdateBufferCount();
}

void TDataSource::NotifyDataLinks(TDataEvent event, const void* info) {
  // By index, without a copy (this runs for every move): a link that
  // detaches itself shortens the list, and the walk stops at its end.
  for (size_t i = 0; i < links_.size(); ++i) links_[i]->DataEvent(event, info);
}

void TDataSource::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    const TDataSetState state = enabled_ && dataSet_ != nullptr ? dataSet_->State() : dsInactive;
    if (state != state_) {
      state_ = state;
      NotifyDataLinks(deUpdateState, nullptr);
      if (OnStateChange) OnStateChange(this);
    }
    return;
  }
  // Other events are dropped while inactive. For field and record changes info is a TField* (null
  // for a whole record); for scrolls it points to the Integer distance.
  if (state_ == dsInactive) return;
  NotifyDataLinks(event, info);
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (OnDataChange) OnDataChange(this, static_cast<TField*>(const_cast<void*>(info)));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange:
      if (OnDataChange) OnDataChange(this, nullptr);
      break;
    case deUpdateRecord:
      if (OnUpdateData) OnUpdateData(this);
      break;
    default: break;
  }
}

// --- TDataLink ---------------------------------------------------------------

TDataLink::~TDataLink() {
  if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
}

void TDataLink::SetDataSource(TDataSource* source) {
  if (source == dataSource_) return;
  if (dataSource_ != nullptr) dataSource_->RemoveDataLink(this);
  dataSource_ = source;
  if (dataSource_ != nullptr) dataSource_->AddDataLink(this);
  UpdateState();
}

void TDataLink::UpdateState() {
  const TDataSetState state = dataSource_ != nullptr ? dataSource_->State() : dsInactive;
  SetActive(state != dsInactive);
  SetEditing(state == dsEdit || state == dsInsert || state == dsSetKey);
}

void TDataLink::SetActive(bool value) {
  if (value == active_) return;
  active_ = value;
  if (value) {
    firstRecord_ = 0;
    // Example: bufferCount_ 5 and data set active record 7 give firstRecord_ 3, so the active
    // record is row 4, the window's last; active record 2 gives max(0, -2) = 0.
    TDataSet* ds = DataSet();
    // Start with the active record in view.
    if (ds != nullptr) firstRecord_ = std::max<Integer>(0, ds->ActiveRecord() - (bufferCount_ - 1));
  }
  ActiveChanged();
}

void TDataLink::SetEditing(bool value) {
  if (value == editing_) return;
  editing_ = value;
  EditingChanged();
}

void TDataLink::SetBufferCount(Integer value) {
  // The data set takes the largest count of all its links, so lowering one link shrinks buffers
  // only if no other link needs more.
  if (value < 1) value = 1;
  if (value == bufferCount_) return;
  bufferCount_ = value;
  if (TDataSet* ds = DataSet()) ds->UpdateBufferCount();
}

Integer TDataLink::ActiveRecord() const {
  TDataSet* ds = DataSet();
  if (!active_ || ds == nullptr) return 0;
  // firstRecord_ 3 and data set active record 5 give row 2; key editing has the single row 0.
  return ds->State() == dsSetKey ? 0 : ds->ActiveRecord() - firstRecord_;
}

void TDataLink::SetActiveRecord(Integer value) {
  TDataSet* ds = DataSet();
  if (!active_ || ds == nullptr) return;
  // Row 0 with firstRecord_ 3 and data set active record 5 moves by 0 + 3 - 5 = -2.
  ds->MoveBy(value + firstRecord_ - ds->ActiveRecord());
}

Integer TDataLink::RecordCount() const {
  TDataSet* ds = DataSet();
  if (!active_ || ds == nullptr) return 0;
  if (ds->State() == dsSetKey) return 1;
  // 8 buffered, firstRecord_ 3 and bufferCount_ 4 give min(4, 5) = 4; a firstRecord_ past the
  // buffered records gives 0.
  return std::min(bufferCount_, std::max<Integer>(0, ds->BufferedRecordCount() - firstRecord_));
}

bool TDataLink::Edit() {
  // A read-only link skips the request but still reports editing_, which the data set's Edit
  // updates through deUpdateState before this returns.
  if (!ReadOnly && dataSource_ != nullptr) dataSource_->Edit();
  return editing_;
}

void TDataLink::UpdateRecord() {
  // Each field that UpdateData writes comes back as deFieldChange; updating_ keeps RecordChanged
  // from reacting to those writes, and is cleared on success and on exception.
  updating_ = true;
  try {
    UpdateData();
  } catch (...) {
    updating_ = false;
    throw;
  }
  updating_ = false;
}

void TDataLink::DataEvent(TDataEvent event, const void* info) {
  if (event == deUpdateState) {
    UpdateState();
    return;
  }
  if (!active_) return;
  switch (event) {
    case deFieldChange:
    case deRecordChange:
      if (!updating_) RecordChanged(static_cast<TField*>(const_cast<void*>(info)));
      break;
    case deDataSetChange:
    case deDataSetScroll:
    case deLayoutChange: {
      Integer count = 0;
      TDataSet* ds = DataSet();
      if (ds != nullptr && ds->State() != dsSetKey) {
        // The data set's buffers moved by the scroll distance; keep the
        // active record inside this link's window.
        const Integer active = ds->ActiveRecord();
        // Distances are negative when the data set's buffers moved forward. Example: bufferCount_
        // 3, firstRecord_ 0, distance -1, active record 2: first is -1, 2 > -1 + 2 so count is 1,
        // firstRecord_ becomes 0 and DataSetScrolled gets 1.
        const Integer first = firstRecord_ + (event == deDataSetScroll ? *static_cast<const Integer*>(info) : 0);
        if (active > first + bufferCount_ - 1) count = active - (first + bufferCount_ - 1);
        else if (active < first) count = active - first;
        firstRecord_ = std::max<Integer>(0, first + count);
      }
      if (event == deDataSetChange) DataSetChanged();
      else if (event == deDataSetScroll) DataSetScrolled(count);
      else LayoutChanged();
      break;
    }
    case deUpdateRecord: UpdateRecord(); break;
    case deCheckBrowseMode: CheckBrowseMode(); break;
    case dePropertyChange: PropertyChanged(); break;
    default: break;
  }
}

// --- TMasterDataLink ---------------------------------------------------------

void TMasterDataLink::SetFieldNames(const std::string& names) {
  if (names == fieldNames_) return;
  fieldNames_ = names;
  ActiveChanged();
}

void TMasterDataLink::ActiveChanged() {
  // If a name is missing, FieldByName raises: fields_ ends empty and neither callback runs.
  fields_.clear();
  if (Active() && DataSet() != nullptr) {
    try {
      for (const auto& name : SplitFieldNames(fieldNames_)) fields_.push_back(DataSet()->FieldByName(name));
    } catch (...) {
      fields_.clear();
      throw;
    }
  }
  if (Active() && !fields_.empty()) {
    if (OnMasterChange) OnMasterChange();
  } else if (OnMasterDisable) {
    OnMasterDisable();
  }
}

void TMasterDataLink::CheckBrowseMode() {
  if (detail_ != nullptr && detail_->Active()) detail_->CheckBrowseMode();
}

void TMasterDataLink::RecordChanged(TField* field) {
  if (DataSource() == nullptr || DataSource()->State() == dsSetKey || !Active() || fields_.empty()) return;
  // Changes to other fields are ignored; a null field (whole record or data set change) always
  // triggers OnMasterChange.
  if (field != nullptr && std::find(fields_.begin(), fields_.end(), field) == fields_.end()) return;
  if (OnMasterChange) OnMasterChange();
}
