/*
 * Keeps a window of record buffers over a cursor that derived classes provide through OpenCursor,
 * GetRecord and the Internal* calls. The list holds one buffer more than the window: recordCount_
 * are filled, activeRecord_ is the current row, and currentRecord_ is the buffer the cursor sits
 * on (-1 when unknown). Fetches read into TempBuffer() and MoveBuffer rotates it into place.
 * Navigation refills the window and tells every data source through DataEvent unless
 * DisableControls holds a count. Editing goes from dsBrowse to dsEdit or dsInsert and back via
 * SetState and Resync; temporary states redirect field access without events.
 */
#include "platform/data/dataset.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "platform/data/datalink.h"
#include "platform/rtl/codepage.h"

namespace {

bool IsEditState(TDataSetState s) { return s == dsEdit || s == dsInsert; }

}  // namespace

TDataSet::TDataSet(TComponent* owner) : TComponent(owner), fieldDefs_(this) {}

TDataSet::~TDataSet() {
  // Walks a copy, because SetDataSet(nullptr) calls RemoveDataSource, which erases from
  // dataSources_.
  for (TDataSource* source : std::vector<TDataSource*>(dataSources_)) source->SetDataSet(nullptr);
  // Fields outlive or precede the data set by their owner's order; those
  // still attached forget it here.
  for (TField* field : fields_) field->dataSet_ = nullptr;
  fields_.clear();
}

// --- state -------------------------------------------------------------------

void TDataSet::CheckActive() const {
  if (state_ == dsInactive) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
  if (state_ != dsInactive) DatabaseError("Cannot perform this operation on an open dataset", this);
}

// Opening runs BeforeOpen, OpenPrim and AfterOpen, then AfterScroll only if a record was fetched.
// While the component is being destroyed, closing skips both close handlers.
void TDataSet::SetActive(bool value) {
  if (value == Active()) return;
  if (value) {
    DoEvent(BeforeOpen);
    OpenPrim();
    DoEvent(AfterOpen);
    if (!IsEmpty()) DoEvent(AfterScroll);
  } else {
    const bool destroying = ComponentState().Contains(csDestroying);
    if (!destroying) DoEvent(BeforeClose);
    ClosePrim();
    if (!destroying) DoEvent(AfterClose);
  }
}

void TDataSet::OpenPrim() {
  bool opened = false;
  try {
    OpenCursor();
    opened = true;
    // Buffers are sized to the largest BufferCount of all links, plus one: links asking for 1 and
    // 10 give 11 buffers and a 10-row window. With no links the window holds 1.
    bufferCount_ = 0;
    Integer wanted = 1;
    for (TDataSource* source : dataSources_) {
      for (TDataLink* link : source->DataLinks()) wanted = std::max(wanted, link->BufferCount());
    }
    SetBufListSize(wanted + 1);
    bufferCount_ = wanted;
    ClearBuffers();
    // The derived InternalOpen leaves its cursor before the first record.
    GetNextRecords();
    bof_ = true;
  } catch (...) {
    if (opened) CloseCursor();
    BindFields(false);
    DestroyFields();
    SetBufListSize(0);
    bufferCount_ = 0;
    ClearBuffers();
    throw;
  }
  // The state changes only after the window is filled, so links activated by deUpdateState already
  // find records.
  SetState(dsBrowse);
  CheckBuffers();
}

void TDataSet::ClosePrim() {
  // A pending edit is dropped with the data set.
  SetState(dsInactive);
  // Links went inactive through the state change above before the cursor, fields and buffers are
  // released.
  CloseCursor();
  BindFields(false);
  DestroyFields();
  SetBufListSize(0);
  bufferCount_ = 0;
  ClearBuffers();
}

void TDataSet::SetState(TDataSetState state) {
  if (state_ == state) return;
  state_ = state;
  // Every real state change clears modified_ and is sent as deUpdateState; setting the same state
  // does neither.
  modified_ = false;
  DataEvent(deUpdateState, nullptr);
}

TDataSetState TDataSet::SetTempState(TDataSetState state) {
  const TDataSetState old = state_;
  state_ = state;
  // No event is sent, and the raised disableCount_ keeps DataEvent from reaching data sources
  // until RestoreState. Every caller here restores on both the normal and the exception path.
  ++disableCount_;
  return old;
}

void TDataSet::RestoreState(TDataSetState state) {
  state_ = state;
  --disableCount_;
}

void TDataSet::CheckBrowseMode() {
  CheckActive();
  // Links hear deCheckBrowseMode first, and master links pass it to their details. An edit is then
  // written back and posted if anything changed, otherwise cancelled; key editing is posted.
  DataEvent(deCheckBrowseMode, nullptr);
  switch (state_) {
    case dsEdit:
    case dsInsert:
      UpdateRecord();
      if (modified_) Post();
      else Cancel();
      break;
    case dsSetKey: Post(); break;
    default: break;
  }
}

void TDataSet::CheckCanModify() {
  if (!CanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// --- events and controls -------------------------------------------------------

void TDataSet::DataEvent(TDataEvent event, const void* info) {
  switch (event) {
    case deFieldChange: {
      auto* field = static_cast<TField*>(const_cast<void*>(info));
      if (field == nullptr) break;
      // Only data and internal-calc fields mark the record as modified; calculated fields are then
      // recomputed unless a key is being edited.
      if (field->FieldKind() == fkData || field->FieldKind() == fkInternalCalc) modified_ = true;
      if (state_ != dsSetKey && AutoCalcFields && calcFieldsSize_ > 0 && ActiveBuffer() != nullptr) {
        GetCalcFields(ActiveBuffer());
      }
      field->Change();
      break;
    }
    case dePropertyChange:
      fieldDefs_.SetUpdated(false);
      indexDefs_.SetUpdated(false);
      break;
    default: break;
  }
  if (disableCount_ == 0) {
    // By index, without a copy (this runs for every move): a handler that
    // detaches a source shortens the list, and the walk stops at its end.
    for (size_t i = 0; i < dataSources_.size(); ++i) dataSources_[i]->DataEvent(event, info);
  } else if ((event == deUpdateState && state_ == dsInactive) || event == deLayoutChange) {
    enableEvent_ = deLayoutChange;
  }
}

void TDataSet::DisableControls() {
  // Only the outermost call records the state and the default replay event.
  if (disableCount_ == 0) {
    disableState_ = state_;
    enableEvent_ = deDataSetChange;
  }
  ++disableCount_;
}

void TDataSet::EnableControls() {
  // Unmatched calls are ignored, and only the call that brings the count to 0 replays. Example:
  // disabled in dsBrowse, then closed and reopened: the state matches, so no deUpdateState is
  // sent, but the close set enableEvent_ to deLayoutChange, which is sent.
  if (disableCount_ == 0) return;
  if (--disableCount_ != 0) return;
  if (disableState_ != state_) DataEvent(deUpdateState, nullptr);
  if (disableState_ != dsInactive && state_ != dsInactive) DataEvent(enableEvent_, nullptr);
}

// --- buffers -----------------------------------------------------------------

void TDataSet::CheckBuffers() const {
#ifndef NDEBUG
  if (buffers_.empty()) return;
  assert(Integer(buffers_.size()) == bufferCount_ + 1);
  assert(recordCount_ >= 0 && recordCount_ <= bufferCount_);
  assert(activeRecord_ >= 0 && activeRecord_ < std::max(recordCount_, 1));
  assert(currentRecord_ >= -1 && currentRecord_ < std::max(recordCount_, 1));
#endif
}

void TDataSet::SetBufListSize(Integer size) {
  while (Integer(buffers_.size()) > size) {
    FreeRecordBuffer(buffers_.back());
    buffers_.pop_back();
  }
  while (Integer(buffers_.size()) < size) {
    buffers_.emplace_back();
    AllocRecordBuffer(buffers_.back());
  }
}

void TDataSet::SetBufferCount(Integer count) {
  count = std::max<Integer>(count, 1);
  if (count == bufferCount_) return;
  if (buffers_.empty()) return;  // closed: the next open sizes the list
  if (count > bufferCount_) {
    SetBufListSize(count + 1);
    bufferCount_ = count;
    // Growing fetches forward to fill the new rows, only while browsing a non-empty window.
    if (state_ == dsBrowse && recordCount_ > 0) GetNextRecords();
  } else {
    // Keep the active record inside the smaller window: records before it
    // leave first.
    const Integer drop = std::max<Integer>(0, activeRecord_ - (count - 1));
    // Example: activeRecord_ 7, recordCount_ 10, count 5: drop is 3, the first three buffers
    // rotate to the end, activeRecord_ becomes 4, and recordCount_ becomes 7 and then 5. A
    // currentRecord_ left outside the window triggers CursorPosChanged.
    if (drop > 0) {
      std::rotate(buffers_.begin(), buffers_.begin() + drop, buffers_.end());
      activeRecord_ -= drop;
      recordCount_ -= drop;
      currentRecord_ -= drop;
      if (currentRecord_ < 0) CursorPosChanged();
    }
    if (recordCount_ > count) recordCount_ = count;
    if (currentRecord_ >= recordCount_) CursorPosChanged();
    SetBufListSize(count + 1);
    bufferCount_ = count;
  }
  CheckBuffers();
  if (state_ != dsInactive) DataEvent(deDataSetChange, nullptr);
}

void TDataSet::UpdateBufferCount() {
  Integer wanted = 1;
  for (TDataSource* source : dataSources_) {
    for (TDataLink* link : source->DataLinks()) wanted = std::max(wanted, link->BufferCount());
  }
  SetBufferCount(wanted);
}

// An empty window with both end flags set. currentRecord_ -1 matches no buffer, so the next
// SetCurrentRecord always repositions the cursor.
void TDataSet::ClearBuffers() {
  recordCount_ = 0;
  activeRecord_ = 0;
  currentRecord_ = -1;
  bof_ = true;
  eof_ = true;
}

void TDataSet::ActivateBuffers() {
  recordCount_ = 1;
  activeRecord_ = 0;
  currentRecord_ = 0;
  bof_ = false;
  eof_ = false;
}

void TDataSet::MoveBuffer(Integer from, Integer to) {
  // Moves one buffer to index `to` and shifts those between by one: 0 to 3 turns a,b,c,d into
  // b,c,d,a; 3 to 0 turns it into d,a,b,c.
  if (from < to) std::rotate(buffers_.begin() + from, buffers_.begin() + from + 1, buffers_.begin() + to + 1);
  else if (from > to) std::rotate(buffers_.begin() + to, buffers_.begin() + from, buffers_.begin() + from + 1);
}

void TDataSet::SetCurrentRecord(Integer index) {
  if (currentRecord_ == index) return;
  Byte* buffer = Buffer(index);
  // Repositions the derived cursor from the buffer's bookmark flag: stored or inserted records go
  // by their bookmark, and BOF and EOF placeholders go to the matching end.
  switch (GetBookmarkFlag(buffer)) {
    case bfCurrent:
    case bfInserted: InternalSetToRecord(buffer); break;
    case bfBOF: InternalFirst(); break;
    case bfEOF: InternalLast(); break;
  }
  currentRecord_ = index;
}

void TDataSet::UpdateCursorPos() {
  if (recordCount_ > 0) SetCurrentRecord(activeRecord_);
}

bool TDataSet::GetNextRecord() {
  TGetMode mode = gmNext;
  if (recordCount_ > 0) {
    // Reading goes on from the last buffered record, so the cursor is moved there first.
    SetCurrentRecord(recordCount_ - 1);
    // The record being inserted sits where the cursor is; the next one is
    // the record at the cursor.
    if (state_ == dsInsert && currentRecord_ == activeRecord_ && GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
      mode = gmCurrent;
    }
  }
  if (GetRecord(TempBuffer(), mode, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    if (recordCount_ < bufferCount_) {
      ++recordCount_;
    } else {
      // With a full window, buffer 0 moves past the end and the rest shift down a row, so the
      // fetched record ends in the last row; activeRecord_ drops by one to stay on the same
      // record.
      MoveBuffer(0, recordCount_);
      if (activeRecord_ > 0) --activeRecord_;
    }
    currentRecord_ = recordCount_ - 1;
  }
  return true;
}

bool TDataSet::GetPriorRecord() {
  if (recordCount_ > 0) SetCurrentRecord(0);
  if (GetRecord(TempBuffer(), gmPrior, true) != grOK) {
    CursorPosChanged();
    return false;
  }
  if (recordCount_ == 0) {
    ActivateBuffers();
  } else {
    // The buffer after the filled ones moves to row 0. With a full window the old last record
    // leaves the window, and activeRecord_ follows its record up only if it was not already on the
    // last row.
    MoveBuffer(recordCount_, 0);
    if (recordCount_ < bufferCount_) {
      ++recordCount_;
      ++activeRecord_;
    } else if (activeRecord_ < recordCount_ - 1) {
      ++activeRecord_;
    }
    currentRecord_ = 0;
  }
  return true;
}

Integer TDataSet::GetNextRecords() {
  Integer n = 0;
  while (recordCount_ < bufferCount_ && GetNextRecord()) ++n;
  return n;
}

Integer TDataSet::GetPriorRecords() {
  Integer n = 0;
  while (recordCount_ < bufferCount_ && GetPriorRecord()) ++n;
  return n;
}

void TDataSet::InitRecord(Byte* buffer) {
  InternalInitRecord(buffer);
  // The zeroed calc area makes every calculated field of the new record read as null.
  if (calcFieldsSize_ > 0) std::memset(buffer + CalcAreaOffset(), 0, size_t(calcFieldsSize_));
  SetBookmarkFlag(buffer, bfInserted);
}

// --- navigation ----------------------------------------------------------------

void TDataSet::First() { FillFromEnd(false); }

void TDataSet::Last() { FillFromEnd(true); }

// The end flag is set even when a fetch throws, so the window never claims a
// position away from the end it was reset to.
void TDataSet::FillFromEnd(bool fromLast) {
  CheckBrowseMode();
  DoEvent(BeforeScroll);
  ClearBuffers();
  bool& atEnd = fromLast ? eof_ : bof_;
  try {
    if (fromLast) {
      InternalLast();
      GetPriorRecord();
      GetPriorRecords();
    } else {
      InternalFirst();
      GetNextRecord();
      GetNextRecords();
    }
  } catch (...) {
    atEnd = true;
    DataEvent(deDataSetChange, nullptr);
    throw;
  }
  atEnd = true;
  CheckBuffers();
  DataEvent(deDataSetChange, nullptr);
  DoEvent(AfterScroll);
}

// Returns the signed number of rows actually moved. Example: bufferCount_ 3, three records,
// activeRecord_ 1, MoveBy(3): the first step stays inside the window, and the next two fetch, each
// dropping a buffer. scroll ends at -2 and 3 is returned, or 2 with eof_ set if the last fetch
// fails.
Integer TDataSet::MoveBy(Integer distance) {
  CheckBrowseMode();
  Integer moved = 0;
  DoEvent(BeforeScroll);
  // A move toward an end already reached does nothing but fire the scroll events; any other move
  // clears both end flags.
  if ((distance > 0 && !eof_) || (distance < 0 && !bof_)) {
    bof_ = false;
    eof_ = false;
    const Integer oldRecordCount = recordCount_;
    Integer scroll = 0;
    auto finish = [&] {
      CheckBuffers();
      // If the window grew, rows were added rather than shifted, so links get a full change
      // instead of a scroll distance.
      if (recordCount_ != oldRecordCount) DataEvent(deDataSetChange, nullptr);
      else DataEvent(deDataSetScroll, &scroll);
    };
    try {
      while (distance > 0) {
        if (activeRecord_ < recordCount_ - 1) {
          ++activeRecord_;
        } else {
          // shift is 0 when the window still has room: the fetched record is appended and no
          // buffer leaves, so link windows need no shift.
          const Integer shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (!GetNextRecord()) {
            eof_ = true;
            break;
          }
          scroll -= shift;
          // A full window keeps the new record last; it is the active one.
          activeRecord_ = recordCount_ - 1;
        }
        --distance;
        ++moved;
      }
      while (distance < 0) {
        if (activeRecord_ > 0) {
          --activeRecord_;
        } else {
          const Integer shift = recordCount_ < bufferCount_ ? 0 : 1;
          if (!GetPriorRecord()) {
            bof_ = true;
            break;
          }
          scroll += shift;
          activeRecord_ = 0;
        }
        ++distance;
        --moved;
      }
    } catch (...) {
      finish();
      throw;
    }
    finish();
  }
  DoEvent(AfterScroll);
  return moved;
}

void TDataSet::Resync(unsigned mode) {
  // With rmExact the cursor must still be on a record, else "Record not found" is raised.
  // Otherwise the current, next or prior record is taken, and if none exists the window is
  // emptied.
  if ((mode & rmExact) != 0) {
    CursorPosChanged();
    if (GetRecord(TempBuffer(), gmCurrent, true) != grOK) DatabaseError("Record not found", this);
  } else if (GetRecord(TempBuffer(), gmCurrent, false) != grOK && GetRecord(TempBuffer(), gmNext, false) != grOK &&
             GetRecord(TempBuffer(), gmPrior, false) != grOK) {
    ClearBuffers();
    DataEvent(deDataSetChange, nullptr);
    return;
  }
  // rmCenter puts the record mid-window: 5 buffers give (5 - 1) / 2 = 2 rows before it. Otherwise
  // the record keeps its old activeRecord_ row. It then becomes the sole row, earlier records are
  // fetched, and the window is filled forward and, if the end cut it short, backward.
  Integer count = (mode & rmCenter) != 0 ? (bufferCount_ - 1) / 2 : activeRecord_;
  MoveBuffer(recordCount_, 0);
  ActivateBuffers();
  try {
    while (count > 0 && GetPriorRecord()) --count;
    GetNextRecords();
    GetPriorRecords();
  } catch (...) {
    DataEvent(deDataSetChange, nullptr);
    throw;
  }
  CheckBuffers();
  DataEvent(deDataSetChange, nullptr);
}

Integer TDataSet::RecordCount() { return -1; }

void TDataSet::Refresh() {
  CheckBrowseMode();
  DoEvent(BeforeRefresh);
  // The derived cursor is put on the active record first, so Resync(0) rereads it after
  // InternalRefresh and keeps its row.
  UpdateCursorPos();
  InternalRefresh();
  Resync(0);
  DoEvent(AfterRefresh);
}

// --- editing -----------------------------------------------------------------

void TDataSet::CheckOperation(void (TDataSet::*operation)(), const TDataSetErrorEvent& onError) {
  // Each attempt repositions the cursor first. With no handler the action stays daFail and the
  // error is rethrown; only EDatabaseError is caught, so other exceptions pass straight through.
  for (;;) {
    try {
      UpdateCursorPos();
      (this->*operation)();
      return;
    } catch (EDatabaseError& e) {
      TDataAction action = daFail;
      if (onError) onError(this, e, action);
      if (action == daFail) throw;
      if (action == daAbort) Abort();
      // daRetry: the handler fixed the cause; try again.
    }
  }
}

void TDataSet::BeginInsertAppend() {
  CheckBrowseMode();
  CheckCanModify();
  DoEvent(BeforeInsert);
  DoEvent(BeforeScroll);
}

void TDataSet::EndInsertAppend() {
  SetState(dsInsert);
  try {
    DoEvent(OnNewRecord);
  } catch (...) {
    // A failing OnNewRecord returns to browsing and rereads the window before rethrowing.
    UpdateCursorPos();
    SetState(dsBrowse);
    Resync(0);
    throw;
  }
  // Cleared after OnNewRecord, so values it assigns leave modified_ false, and CheckBrowseMode
  // cancels the insert unless something else changes.
  modified_ = false;
  DataEvent(deDataSetChange, nullptr);
  DoEvent(AfterInsert);
  DoEvent(AfterScroll);
}

void TDataSet::Insert() {
  BeginInsertAppend();
  const TBookmark oldCurrent = GetBookmark();
  // The buffer after the filled ones rotates into the active row, pushing the active record and
  // the rest down. With a full window recordCount_ is not raised, so the last record falls out.
  MoveBuffer(recordCount_, activeRecord_);
  // The buffers moved under the cursor's buffer index.
  CursorPosChanged();
  Byte* buffer = Buffer(activeRecord_);
  InitRecord(buffer);
  // The new row carries the bookmark of the record that was active; in an empty data set it is
  // marked bfBOF instead.
  if (recordCount_ == 0) SetBookmarkFlag(buffer, bfBOF);
  else SetBookmarkData(buffer, oldCurrent);
  if (recordCount_ < bufferCount_) ++recordCount_;
  InternalInsert();
  CheckBuffers();
  EndInsertAppend();
}

void TDataSet::Append() {
  BeginInsertAppend();
  ClearBuffers();
  Byte* buffer = Buffer(0);
  InitRecord(buffer);
  // The new record sits alone in row 0 as an EOF placeholder. GetPriorRecords then puts the cursor
  // at the end through InternalLast and fills earlier records in front of it.
  SetBookmarkFlag(buffer, bfEOF);
  recordCount_ = 1;
  bof_ = false;
  GetPriorRecords();
  InternalInsert();
  CheckBuffers();
  EndInsertAppend();
}

void TDataSet::Edit() {
  if (IsEditState(state_)) return;
  // Editing an empty data set starts an insert instead.
  if (recordCount_ == 0) {
    Insert();
    return;
  }
  CheckBrowseMode();
  CheckCanModify();
  DoEvent(BeforeEdit);
  CheckOperation(&TDataSet::InternalEdit, OnEditError);
  GetCalcFields(ActiveBuffer());
  SetState(dsEdit);
  DataEvent(deRecordChange, nullptr);
  DoEvent(AfterEdit);
}

void TDataSet::UpdateRecord() {
  // deUpdateRecord makes each link write back its pending value.
  if (!IsEditState(state_) && state_ != dsSetKey) DatabaseError("Dataset not in edit or insert mode", this);
  DataEvent(deUpdateRecord, nullptr);
}

void TDataSet::Post() {
  UpdateRecord();
  if (IsEditState(state_)) {
    DataEvent(deCheckBrowseMode, nullptr);
    DoEvent(BeforePost);
    CheckOperation(&TDataSet::PostRecord, OnPostError);
    // After a successful post, modified blob fields are closed, the state returns to dsBrowse and
    // Resync(0) rereads the window around the same row.
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoEvent(AfterPost);
  } else if (state_ == dsSetKey) {
    LeaveKeyEdit(true);
  }
}

void TDataSet::LeaveKeyEdit(bool post) {
  DataEvent(deCheckBrowseMode, nullptr);
  EndKeyEdit(post);
  SetState(dsBrowse);
  DataEvent(deDataSetChange, nullptr);
}

// Required fields are checked inside the retry loop, so OnPostError may
// supply them and retry.
void TDataSet::PostRecord() {
  CheckRequiredFields();
  InternalPost();
}

void TDataSet::Cancel() {
  if (IsEditState(state_)) {
    DataEvent(deCheckBrowseMode, nullptr);
    DoEvent(BeforeCancel);
    // Read before the state changes. Cancelling an insert removes the inserted row, so AfterScroll
    // follows.
    const bool wasInsert = state_ == dsInsert;
    UpdateCursorPos();
    InternalCancel();
    FreeFieldBuffers();
    SetState(dsBrowse);
    Resync(0);
    DoEvent(AfterCancel);
    if (wasInsert) DoEvent(AfterScroll);
  } else if (state_ == dsSetKey) {
    LeaveKeyEdit(false);
  }
}

void TDataSet::Delete() {
  CheckActive();
  // Deleting while inserting or editing a key only cancels that.
  if (state_ == dsInsert || state_ == dsSetKey) {
    Cancel();
    return;
  }
  if (recordCount_ == 0) DatabaseError("Cannot perform this operation on an empty dataset", this);
  CheckCanModify();
  DataEvent(deCheckBrowseMode, nullptr);
  DoEvent(BeforeDelete);
  DoEvent(BeforeScroll);
  CheckOperation(&TDataSet::InternalDelete, OnDeleteError);
  SetState(dsBrowse);
  Resync(0);
  DoEvent(AfterDelete);
  DoEvent(AfterScroll);
}

// --- fields ------------------------------------------------------------------

void TDataSet::AddField(TField* field) {
  // Names compare case-insensitively through AnsiCompareText, so 'ID' and 'id' collide; fields
  // without a name are never checked.
  if (!field->FieldName().empty() && FindField(field->FieldName()) != nullptr) {
    DatabaseError(Format("Duplicate field name '%s'", {field->FieldName()}), this);
  }
  fields_.push_back(field);
  field->dataSet_ = this;
}

void TDataSet::RemoveField(TField* field) {
  fields_.erase(std::remove(fields_.begin(), fields_.end(), field), fields_.end());
  field->dataSet_ = nullptr;
}

TField* TDataSet::FindField(std::string_view name) const {
  for (TField* f : fields_) {
    if (AnsiCompareText(f->FieldName(), name) == 0) return f;
  }
  return nullptr;
}

TField* TDataSet::FieldByName(std::string_view name) const {
  TField* f = FindField(name);
  if (f == nullptr) DatabaseError(Format("Field '%s' not found", {std::string(name)}), this);
  return f;
}

TVariant TDataSet::FieldValues(std::string_view names) const {
  const std::vector<std::string> list = SplitFieldNames(names);
  // A single name gives the plain value; several names give an array in name order.
  if (list.size() == 1) return FieldByName(list[0])->AsVariant();
  std::vector<TVariant> values;
  for (const auto& name : list) values.push_back(FieldByName(name)->AsVariant());
  return TVariant::Array(std::move(values));
}

void TDataSet::CreateFields() {
  if (!fields_.empty()) return;
  try {
    for (Integer i = 0; i < fieldDefs_.Count(); ++i) fieldDefs_.Items(i).CreateField(this);
  } catch (...) {
    // defaultFields_ is set before DestroyFields, so fields created before the failure and owned
    // by this data set are deleted.
    defaultFields_ = true;
    DestroyFields();
    throw;
  }
  defaultFields_ = true;
}

void TDataSet::DestroyFields() {
  if (!defaultFields_) return;
  defaultFields_ = false;
  for (TField* field : std::vector<TField*>(fields_)) {
    if (field->Owner() == this) delete field;
  }
}

void TDataSet::BindFields(bool binding) {
  calcFieldsSize_ = 0;
  for (TField* f : fields_) {
    if (!binding) {
      f->Bind(0, 0);
      continue;
    }
    if (f->FieldKind() == fkData || f->FieldKind() == fkInternalCalc) {
      // Each data field must match a field definition by name and by type, or binding raises.
      const Integer i = fieldDefs_.IndexOf(f->FieldName());
      if (i < 0) DatabaseError(Format("Field '%s' not found", {f->FieldName()}), this);
      const TFieldDef& def = fieldDefs_.Items(i);
      if (def.DataType() != f->DataType()) {
        DatabaseError(Format("Type mismatch for field '%s', expecting: %s actual: %s",
                             {f->FieldName(), FieldTypeName(f->DataType()), FieldTypeName(def.DataType())}),
                      this);
      }
      // A persistent string field takes the column's present width.
      if ((def.DataType() == ftString || def.DataType() == ftBytes) && f->Size() != def.Size()) f->size_ = def.Size();
      f->Bind(def.FieldNo(), 0);
    } else {
      // Other fields get consecutive slots in the calc area, each a null-flag byte plus DataSize()
      // bytes: sizes 4 and 8 give offsets 0 and 5 and calcFieldsSize_ 14.
      f->Bind(0, calcFieldsSize_);
      calcFieldsSize_ += f->DataSize() + 1;
    }
  }
}

void TDataSet::CheckRequiredFields() {
  for (TField* f : fields_) {
    // Only writable data fields marked required are checked; the first null one raises.
    if (f->Required() && !f->ReadOnly() && f->FieldKind() == fkData && f->IsNull()) {
      DatabaseError(Format("Field '%s' must have a value", {f->FieldName()}), this);
    }
  }
}

Byte* TDataSet::GetActiveRecBuf() {
  switch (state_) {
    // Browsing an empty data set has no record buffer, so fields read as null.
    case dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case dsEdit:
    case dsInsert:
    case dsNewValue: return ActiveBuffer();
    case dsCalcFields:
    case dsInternalCalc: return calcBuffer_;
    case dsFilter: return filterBuffer_;
    case dsSetKey: return KeyBuffer();
    default: return nullptr;
  }
}

bool TDataSet::GetFieldData(const TField* field, void* buffer) {
  const Byte* rec = GetActiveRecBuf();
  // A false result means null; a null buffer only tests for a value.
  if (rec == nullptr) return false;
  if (field->Calculated()) {
    // Calculated fields always read as null during key editing.
    if (state_ == dsSetKey) return false;
    // Calculated area: per field a byte (0 = null) and then the value.
    const Byte* p = rec + CalcAreaOffset() + field->Offset();
    if (p[0] == 0) return false;
    if (buffer != nullptr) std::memcpy(buffer, p + 1, size_t(field->DataSize()));
    return true;
  }
  return InternalGetFieldData(field, rec, buffer);
}

void TDataSet::SetFieldData(TField* field, const void* buffer) {
  switch (state_) {
    case dsEdit: case dsInsert: case dsSetKey: case dsCalcFields: case dsFilter: case dsNewValue: case dsInternalCalc:
      break;
    default: DatabaseError("Dataset not in edit or insert mode", this);
  }
  Byte* rec = GetActiveRecBuf();
  if (rec == nullptr) DatabaseError("No current record", this);
  if (field->ReadOnly() && state_ != dsSetKey && state_ != dsFilter) {
    DatabaseError(Format("Field '%s' cannot be modified", {field->FieldName()}), this);
  }
  if (field->Calculated()) {
    if (state_ != dsCalcFields && state_ != dsInternalCalc) {
      DatabaseError(Format("Field '%s' is calculated: set it in OnCalcFields", {field->FieldName()}), this);
    }
  } else if (state_ == dsCalcFields) {
    DatabaseError("Dataset not in editing mode", this);
  }
  field->Validate(buffer);
  if (field->Calculated()) {
    Byte* p = rec + CalcAreaOffset() + field->Offset();
    // A null buffer stores null: flag 0 and a zeroed value.
    p[0] = buffer != nullptr ? 1 : 0;
    if (buffer != nullptr) std::memcpy(p + 1, buffer, size_t(field->DataSize()));
    else std::memset(p + 1, 0, size_t(field->DataSize()));
  } else {
    InternalSetFieldData(field, rec, buffer);
  }
  // No deFieldChange is sent in calc, filter or new-value states; during OnCalcFields it would
  // rerun GetCalcFields from inside itself.
  if (state_ != dsCalcFields && state_ != dsFilter && state_ != dsNewValue) DataEvent(deFieldChange, field);
}

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField*, TBlobStreamMode) {
  DatabaseError("Operation not supported", this);
}

void TDataSet::FreeFieldBuffers() {
  for (TField* f : fields_) {
    auto* blob = dynamic_cast<TBlobField*>(f);
    if (blob == nullptr || !blob->Modified()) continue;
    CloseBlob(blob);
    blob->SetModified(false);
  }
}

TVariant TDataSet::GetStateFieldValue(TDataSetState state, const TField* field) {
  // Reads the field as it appears in another state, such as dsNewValue, and restores the real
  // state on both paths.
  const TDataSetState old = SetTempState(state);
  try {
    TVariant value = field->AsVariant();
    RestoreState(old);
    return value;
  } catch (...) {
    RestoreState(old);
    throw;
  }
}

void TDataSet::SetStateFieldValue(TDataSetState state, TField* field, const TVariant& value) {
  const TDataSetState old = SetTempState(state);
  try {
    field->SetAsVariant(value);
  } catch (...) {
    RestoreState(old);
    throw;
  }
  RestoreState(old);
}

void TDataSet::GetCalcFields(Byte* buffer) {
  if (calcFieldsSize_ == 0 || buffer == nullptr) return;
  const TDataSetState old = SetTempState(dsCalcFields);
  Byte* const oldCalc = calcBuffer_;
  // calcBuffer_ and modified_ are saved and restored, so nested calls and writes inside
  // OnCalcFields leave them as they were.
  const bool wasModified = modified_;
  calcBuffer_ = buffer;
  // Fields the handler leaves unset read as null.
  std::memset(buffer + CalcAreaOffset(), 0, size_t(calcFieldsSize_));
  try {
    DoEvent(OnCalcFields);
  } catch (...) {
    calcBuffer_ = oldCalc;
    RestoreState(old);
    modified_ = wasModified;
    throw;
  }
  calcBuffer_ = oldCalc;
  RestoreState(old);
  modified_ = wasModified;
}

bool TDataSet::FilterRecord(Byte* buffer) {
  if (!onFilterRecord_) return true;
  const TDataSetState old = SetTempState(dsFilter);
  Byte* const oldFilter = filterBuffer_;
  filterBuffer_ = buffer;
  bool accept = true;
  try {
    onFilterRecord_(this, accept);
  } catch (...) {
    filterBuffer_ = oldFilter;
    RestoreState(old);
    throw;
  }
  filterBuffer_ = oldFilter;
  RestoreState(old);
  return accept;
}

// --- bookmarks ---------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
  TBookmark bm;
  // Empty when bookmarks are unsupported, when the data set is neither browsing nor editing, when
  // it is empty, or when the active row is an inserted, BOF or EOF buffer rather than a stored
  // record.
  if (bookmarkSize_ > 0 && (state_ == dsBrowse || IsEditState(state_)) && !IsEmpty() &&
      GetBookmarkFlag(ActiveBuffer()) == bfCurrent) {
    GetBookmarkData(ActiveBuffer(), bm);
  }
  return bm;
}

void TDataSet::GotoBookmark(const TBookmark& bookmark) {
  if (bookmark.empty()) return;
  CheckBrowseMode();
  DoEvent(BeforeScroll);
  InternalGotoBookmark(bookmark);
  // Raises "Record not found" if the cursor is not on a record; otherwise the record is centred in
  // the window. An empty bookmark returns before any scroll event.
  Resync(rmExact | rmCenter);
  DoEvent(AfterScroll);
}

// --- search ------------------------------------------------------------------

namespace {

bool FieldMatches(const TField* field, const TVariant& value, bool noCase, bool partial) {
  if (value.IsNull()) return field->IsNull();
  if (field->IsNull()) return false;
  switch (field->DataType()) {
    case ftString: case ftMemo: case ftFmtMemo: {
      const std::string have = field->AsString();
      const std::string want = value.AsString();
      // Partial matching compares a prefix, for strings only: "Smithers" matches "Smi", and a
      // search value longer than the field never matches.
      if (partial) {
        if (have.size() < want.size()) return false;
        return (noCase ? AnsiCompareText(have.substr(0, want.size()), want)
                       : AnsiCompareStr(have.substr(0, want.size()), want)) == 0;
      }
      return (noCase ? AnsiCompareText(have, want) : AnsiCompareStr(have, want)) == 0;
    }
    case ftBoolean: return field->AsBoolean() == value.AsBoolean();
    case ftDate: case ftTime: case ftDateTime: return field->AsDateTime() == value.AsDateTime();
    case ftSmallint: case ftInteger: case ftWord: case ftAutoInc:
    // Numbers compare as floats; types not listed compare by their text.
    case ftFloat: case ftCurrency: return field->AsFloat() == value.AsFloat();
    default: return field->AsString() == value.AsString();
  }
}

}  // namespace

bool TDataSet::Locate(std::string_view names, const TVariant& values, unsigned options) {
  CheckBrowseMode();
  const std::vector<std::string> list = SplitFieldNames(names);
  std::vector<TField*> fields;
  for (const auto& name : list) fields.push_back(FieldByName(name));
  if (fields.empty()) return false;
  DoEvent(BeforeScroll);
  // The search reads into the spare buffer and leaves the window alone
  // until a record is found.
  CursorPosChanged();
  InternalFirst();
  bool found = false;
  // Under dsFilter with filterBuffer_ on TempBuffer(), fields read the record being scanned, so
  // each candidate is tested without disturbing the window. Only the last field may match
  // partially.
  const TDataSetState old = SetTempState(dsFilter);
  Byte* const oldFilter = filterBuffer_;
  filterBuffer_ = TempBuffer();
  try {
    while (!found && GetRecord(TempBuffer(), gmNext, true) == grOK) {
      found = true;
      for (size_t i = 0; i < fields.size() && found; ++i) {
        const bool partial = (options & loPartialKey) != 0 && i + 1 == fields.size();
        found = FieldMatches(fields[i], values.Element(i), (options & loCaseInsensitive) != 0, partial);
      }
    }
  } catch (...) {
    filterBuffer_ = oldFilter;
    RestoreState(old);
    throw;
  }
  filterBuffer_ = oldFilter;
  RestoreState(old);
  if (found) {
    // The cursor stays on the match, so Resync centres it. When nothing is found, BeforeScroll has
    // fired but AfterScroll does not.
    Resync(rmExact | rmCenter);
    DoEvent(AfterScroll);
  }
  return found;
}

TVariant TDataSet::Lookup(std::string_view names, const TVariant& values, std::string_view resultNames) {
  CheckBrowseMode();
  const std::vector<std::string> list = SplitFieldNames(names);
  std::vector<TField*> fields;
  for (const auto& name : list) fields.push_back(FieldByName(name));
  std::vector<TField*> results;
  for (const auto& name : SplitFieldNames(resultNames)) results.push_back(FieldByName(name));
  // Unknown names in either list raise before the cursor moves, and no field names give an empty
  // variant. Matching is exact and case-sensitive, and the window is never resynced, so the active
  // record stays.
  if (fields.empty()) return {};
  CursorPosChanged();
  InternalFirst();
  const TDataSetState old = SetTempState(dsFilter);
  Byte* const oldFilter = filterBuffer_;
  filterBuffer_ = TempBuffer();
  TVariant out;
  try {
    bool found = false;
    while (!found && GetRecord(TempBuffer(), gmNext, true) == grOK) {
      found = true;
      for (size_t i = 0; i < fields.size() && found; ++i) found = FieldMatches(fields[i], values.Element(i), false, false);
    }
    if (found) {
      if (results.size() == 1) {
        out = results[0]->AsVariant();
      } else {
        std::vector<TVariant> row;
        for (TField* f : results) row.push_back(f->AsVariant());
        out = TVariant::Array(std::move(row));
      }
    }
  } catch (...) {
    filterBuffer_ = oldFilter;
    RestoreState(old);
    throw;
  }
  filterBuffer_ = oldFilter;
  RestoreState(old);
  return out;
}

// --- keys and ranges -------------------------------------------------------------

void TDataSet::SetKeyBuffer(TKeyIndex index, bool clear) {
  // Pending edits are settled first. In dsSetKey, GetActiveRecBuf points field writes at
  // KeyBuffer().
  CheckBrowseMode();
  keyIndex_ = index;
  BeginKeyEdit(index, clear);
  SetState(dsSetKey);
  DataEvent(deDataSetChange, nullptr);
}

bool TDataSet::GotoKey() { DatabaseError("Operation not supported", this); }

bool TDataSet::FindKey(const std::vector<TVariant>& values) {
  CheckBrowseMode();
  SetKey();
  try {
    // Values go to the index fields in order. A failing assignment cancels the key edit; otherwise
    // Post leaves key editing through LeaveKeyEdit(true) before GotoKey.
    for (size_t i = 0; i < values.size(); ++i) IndexField(Integer(i))->SetAsVariant(values[i]);
  } catch (...) {
    Cancel();
    throw;
  }
  Post();
  return GotoKey();
}

void TDataSet::ApplyRange() { DatabaseError("Operation not supported", this); }
void TDataSet::CancelRange() { DatabaseError("Operation not supported", this); }

TField* TDataSet::IndexField(Integer) { DatabaseError("Field index out of range", this); }

// --- filters -----------------------------------------------------------------

void TDataSet::SetFiltered(bool value) {
  if (value == filtered_) return;
  // A pending edit is settled before the change, and the window is then refilled from the first
  // record. Changes to the text, options or handler refill only while filtering is on.
  if (Active()) CheckBrowseMode();
  filtered_ = value;
  if (Active()) First();
}

void TDataSet::SetFilterText(const std::string& value) {
  if (value == filterText_) return;
  if (Active()) CheckBrowseMode();
  filterText_ = value;
  if (Active() && filtered_) First();
}

void TDataSet::SetFilterOptions(unsigned value) {
  if (value == filterOptions_) return;
  if (Active()) CheckBrowseMode();
  filterOptions_ = value;
  if (Active() && filtered_) First();
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent handler) {
  if (Active()) CheckBrowseMode();
  onFilterRecord_ = std::move(handler);
  if (Active() && filtered_) First();
}

// --- links -------------------------------------------------------------------

void TDataSet::AddDataSource(TDataSource* source) {
  dataSources_.push_back(source);
  UpdateBufferCount();
}

void TDataSet::RemoveDataSource(TDataSource* source) {
  dataSources_.erase(std::remove(dataSources_.begin(), dataSources_.end(), source), dataSources_.end());
  UpdateBufferCount();
}

bool TDataSet::IsLinkedTo(const TDataSource* source) const {
  // Bounded: a loop made before this check existed must not hang us.
  for (Integer steps = 0; source != nullptr && steps < 1000; ++steps) {
    // Walks upward from the source's data set through each data set's own data source. Example:
    // C.IsLinkedTo(SA), where SA follows B and B's source follows C: B is not C, and B's source
    // leads to C, so the result is true.
    const TDataSet* ds = source->DataSet();
    if (ds == nullptr) return false;
    if (ds == this) return true;
    source = ds->GetDataSource();
  }
  return false;
}
