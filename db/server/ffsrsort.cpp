/*
 * Sorts fixed-length records. Put copies each record into an in-memory buffer; when the buffer is
 * full it is quicksorted and written as a run into a temporary TffSrSimpleTable with its own
 * transaction. The first Get switches to reading. If nothing was written out, the buffer is sorted
 * and handed out directly. Otherwise the last buffer becomes a run, and runs are merged five at a
 * time into new runs until at most five remain, which Get then merges record by record. A run is
 * freed as soon as the merge reads it empty.
 */
#include "db/server/ffsrsort.h"

#include <atomic>
#include <cassert>
#include <cstring>
#include <utility>

#include "db/storage/fftbdata.h"

namespace {

// A counter shared by every engine gives each run table its own name, "_SRT1", "_SRT2" and so on.
// It is atomic, so engines running at the same time never draw the same number.
std::atomic<DWORD> g_runNumber{0};

// Attribute set of a run table: kept in memory, never locked.
constexpr Byte kRunAttributes = ffcTableAttrTemporary | ffcTableAttrNoLocking;

}  // namespace

TffSrMergeSortEngine::TffSrMergeSortEngine(TffBufferManager* bufMgr, TffSrFolder* folder,
                                           const TffDataDictionary& dict, Integer index,
                                           const std::vector<TffSrSortField>& fields, Integer bufferSize)
    : bufMgr_(bufMgr), folder_(folder), dict_(dict), recLen_(dict.GetRecordLength()) {
  // Index helpers are used only for an index other than 0 whose key is not user-defined.
  const bool indexOk = index >= 0 && index < dict.IndexCount();
  for (const TffSrSortField& f : fields) {
    SortField s;
    const TffFieldDescriptor& fd = dict.FieldDescriptor(f.field);
    s.desc.fdNumber = fd.fdNumber;
    s.desc.fdName = fd.fdName;
    s.desc.fdOffset = fd.fdOffset;
    s.desc.fdLength = fd.fdLength;
    s.desc.fdType = fd.fdType;
    s.desc.fdUnits = fd.fdUnits;
    s.direction = f.direction;
    if (indexOk && index > 0 && !dict.IsIndexKeyUserDefined(index)) {
      // The helper is chosen by the position of the sort field: the k-th sort field gets the k-th
      // key field's helper, but only while k is below the index's field count.
      const Integer keyField = Integer(fields_.size());
      const TffIndexDescriptor& idx = dict.IndexDescriptor(index);
      if (keyField < idx.idCount) s.helper = dict.IndexHelper(index, keyField);
      s.noCase = idx.idNoCase;
    }
    fields_.push_back(std::move(s));
  }
  // For example, a 1 MB buffer with 100-byte records holds 10485 records. A record longer than the
  // buffer still gets room for one record.
  perBuffer_ = std::max<Integer>(1, bufferSize / std::max<Integer>(recLen_, 1));
  buffer_.resize(size_t(perBuffer_) * size_t(recLen_));
  pivot_.resize(size_t(recLen_));
  scratch_.resize(size_t(recLen_));
}

TffSrMergeSortEngine::~TffSrMergeSortEngine() {
  // Each run table rolls its own transaction back before its files close.
  inputs_.clear();
  runs_.clear();
}

Integer TffSrMergeSortEngine::CompareRecords(const Byte* a, const Byte* b) const {
  for (const SortField& f : fields_) {
    const bool na = dict_.IsRecordFieldNull(f.desc.fdNumber, a);
    const bool nb = dict_.IsRecordFieldNull(f.desc.fdNumber, b);
    Integer r;
    if (na || nb) {
      // Nulls sort before values, and two nulls are equal. Because the direction is applied
      // afterwards, a descending field puts its nulls last.
      r = (na && nb) ? 0 : (na ? -1 : 1);
    } else {
      const Byte* va = a + f.desc.fdOffset;
      const Byte* vb = b + f.desc.fdOffset;
      r = f.helper ? f.helper->CompareKey(va, vb, f.noCase, -1, f.desc)
                   : ffCompareFieldValues(va, vb, f.desc.fdType, f.noCase, f.desc.fdLength);
    }
    if (f.direction == 1) r = -r;
    if (r != 0) return r;
  }
  return 0;
}

void TffSrMergeSortEngine::Swap(Integer i, Integer j) {
  // memcpy must not copy a record onto itself, so swapping a record with itself returns early.
  if (i == j) return;
  std::memcpy(scratch_.data(), Rec(i), size_t(recLen_));
  std::memcpy(Rec(i), Rec(j), size_t(recLen_));
  std::memcpy(Rec(j), scratch_.data(), size_t(recLen_));
}

// Iterative quicksort in place: median of three for ranges of 16 or more,
// and the smaller part always done first so that 32 stacked ranges suffice.
void TffSrMergeSortEngine::QuickSort() {
  if (inBuffer_ < 2) return;
  struct Range {
    Integer low, high;
  };
  Range stack[32];
  Integer top = 0;
  stack[top++] = {0, inBuffer_ - 1};
  while (top > 0) {
    Range r = stack[--top];
    Integer low = r.low, high = r.high;
    while (low < high) {
      // For example, low 0 and high 9 give middle 5.
      const Integer middle = low + Integer(DWORD(high - low + 1) >> 1);
      Integer l = low, h = high;
      // For a range of 16 or more, three compares put low <= middle <= high. The median then moves
      // to high-1 as the pivot, so the scan covers only low+1..high-2, with low and high-1 acting
      // as bounds.
      if (high - low + 1 > 15) {
        if (CompareRecords(Rec(middle), Rec(low)) < 0) Swap(middle, low);
        if (CompareRecords(Rec(high), Rec(low)) < 0) Swap(high, low);
        if (CompareRecords(Rec(high), Rec(middle)) < 0) Swap(high, middle);
        Swap(middle, high - 1);
        // The pivot is copied out because later swaps move records within the buffer.
        std::memcpy(pivot_.data(), Rec(high - 1), size_t(recLen_));
        l = low + 1;
        h = high - 2;
      } else {
        std::memcpy(pivot_.data(), Rec(middle), size_t(recLen_));
      }
      Integer i = l, j = h;
      do {
        while (CompareRecords(Rec(i), pivot_.data()) < 0) ++i;
        while (CompareRecords(pivot_.data(), Rec(j)) < 0) --j;
        // When both scans stop on the same record it equals the pivot, so both indices step past
        // it.
        if (i == j) {
          ++i;
          --j;
        } else if (i < j) {
          Swap(i, j);
          ++i;
          --j;
        }
      } while (i <= j);
      // The larger part is pushed and the loop continues on the smaller one, which keeps the stack
      // no deeper than log2 of the record count.
      if (j - low < high - i) {
        if (i < high) {
          assert(top < 32);
          stack[top++] = {i, high};
        }
        high = j;
      } else {
        if (j > low) {
          assert(top < 32);
          stack[top++] = {low, j};
        }
        low = i;
      }
    }
  }
}

std::unique_ptr<TffSrMergeSortEngine::Run> TffSrMergeSortEngine::NewRun() {
  auto run = std::make_unique<Run>();
  run->table = std::make_unique<TffSrSimpleTable>(nullptr, bufMgr_, folder_, "_SRT" + std::to_string(++g_runNumber));
  run->trans = std::make_unique<TffTransaction>(*folder_->TransactionMgr(), intptr_t(run.get()), false);
  // The run table is built from the same dictionary as the records, so records keep their layout.
  run->table->BuildTable(run->trans->get(), 0, bufMgr_->TempStore(), kRunAttributes, dict_);
  run->current.resize(size_t(recLen_));
  // The count includes the output tables of intermediate merges.
  ++tablesBuilt_;
  return run;
}

void TffSrMergeSortEngine::Append(Run& run, const Byte* record) {
  TffTransInfo ti = run.table->TransInfo(run.trans->get());
  ffAddRecord(run.table->GetFileInfo(0), &ti, record);
  ++run.count;
}

Integer TffSrMergeSortEngine::WriteRun() {
  QuickSort();
  try {
    auto run = NewRun();
    // Records are appended in sorted order, so the run's physical order is sorted order.
    for (Integer i = 0; i < inBuffer_; ++i) Append(*run, Rec(i));
    runs_.push_back(std::move(run));
  } catch (const EffException& e) {
    // A failed run never joins `runs_`, and its table is destroyed when `run` goes out of scope.
    // An error code of 0 is reported as -1 so that it still reads as a failure.
    return e.ErrorCode() != 0 ? e.ErrorCode() : -1;
  }
  // The buffer is emptied only once its run is safely stored.
  inBuffer_ = 0;
  return 0;
}

Integer TffSrMergeSortEngine::Put(const Byte* record) {
  assert(state_ != 2 && "Put after Get");
  if (state_ == 2) return ffrcInternalCommit;
  state_ = 1;
  // The buffer is written out only when a record arrives that does not fit. Exactly `perBuffer_`
  // records therefore never reach a run table.
  if (inBuffer_ == perBuffer_) {
    // On failure this record is not added and the total is unchanged.
    if (Integer rc = WriteRun()) return rc;
  }
  std::memcpy(Rec(inBuffer_), record, size_t(recLen_));
  ++inBuffer_;
  ++total_;
  return 0;
}

void TffSrMergeSortEngine::Advance(Integer input) {
  Run* run = inputs_[size_t(input)];
  TffTransInfo ti = run->table->TransInfo(run->trans->get());
  // A zero `pos`, set in ChooseInputs, makes the first call read the first record. A zero result
  // means there are no more records.
  run->pos = ffGetNextRecord(run->table->GetFileInfo(0), &ti, run->pos, run->current.data());
  if (run->pos.Value() != 0) return;
  // The run is used up: it leaves the list and its table goes with it.
  inputs_.erase(inputs_.begin() + input);
  for (auto it = runs_.begin(); it != runs_.end(); ++it) {
    if (it->get() == run) {
      // Removing the owning pointer destroys the run's table and its transaction.
      runs_.erase(it);
      break;
    }
  }
}

void TffSrMergeSortEngine::ChooseInputs() {
  // The first kMergeOrder runs in the list become the inputs. They are then stepped from last to
  // first, because an empty run erases itself and would shift the inputs not yet stepped.
  inputs_.clear();
  for (size_t i = 0; i < runs_.size() && Integer(inputs_.size()) < kMergeOrder; ++i) {
    Run* run = runs_[i].get();
    run->pos = TffInt64{};
    inputs_.push_back(run);
  }
  // Step every input onto its first record (an empty run drops out).
  for (Integer i = Integer(inputs_.size()) - 1; i >= 0; --i) Advance(i);
}

bool TffSrMergeSortEngine::NextMerged(Byte* record) {
  // The merge has at most five inputs, so a linear scan finds the smallest.
  if (inputs_.empty()) return false;
  Integer best = 0;
  for (Integer i = 1; i < Integer(inputs_.size()); ++i) {
    // Ties go to the earliest input: a later one wins only when strictly smaller.
    if (CompareRecords(inputs_[size_t(i)]->current.data(), inputs_[size_t(best)]->current.data()) < 0) best = i;
  }
  std::memcpy(record, inputs_[size_t(best)]->current.data(), size_t(recLen_));
  // The record is copied before Advance, because Advance may destroy the run it came from.
  Advance(best);
  return true;
}

bool TffSrMergeSortEngine::Get(Byte* record) {
  if (state_ != 2) {
    state_ = 2;
    if (inBuffer_ > 0) {
      // Nothing was written out, so the buffer is sorted where it is and read directly.
      if (runs_.empty()) {
        QuickSort();
        readIndex_ = 0;
      } else if (Integer rc = WriteRun()) {
        // A failure raises instead of returning false, so it cannot be mistaken for the end of the
        // data.
        ffRaiseServer(rc, {std::string("TffSrMergeSortEngine.Get")});
      }
    }
    if (!runs_.empty()) {
      // Each pass merges the first five runs into one new run at the end,
      // until at most five remain for the final merge.
      while (runs_.size() > size_t(kMergeOrder)) {
        // The new output run goes to the end of the list, after the five inputs, which erase
        // themselves as they drain. For example, 12 runs become 8 and then 4, giving two passes
        // before the final merge.
        ChooseInputs();
        auto out = NewRun();
        Run* outRun = out.get();
        runs_.push_back(std::move(out));
        std::vector<Byte> rec(static_cast<size_t>(recLen_));
        while (NextMerged(rec.data())) Append(*outRun, rec.data());
        ++mergePasses_;
      }
      ChooseInputs();
    }
  }
  // Once every input has drained, `runs_` is empty. `inBuffer_` is 0 after WriteRun, so the buffer
  // path below returns false.
  if (!runs_.empty() || !inputs_.empty()) return NextMerged(record);
  if (readIndex_ >= inBuffer_) return false;
  std::memcpy(record, Rec(readIndex_++), size_t(recLen_));
  return true;
}
