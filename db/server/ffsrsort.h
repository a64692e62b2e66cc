// Sorting a table's records: every record is put into a sort engine and
// taken back in order. The merge sort sorts up to a buffer's worth (1 MB)
// in memory; more input is cut into sorted runs, each kept in a temporary
// one-file table, and the runs are merged five at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/server/ffsrsmpl.h"

class TffSrBaseSortEngine : public TffObject {
 public:
  ~TffSrBaseSortEngine() override = default;
  // Adds a copy of a record; 0 or the error code of writing a run.
  virtual Integer Put(const Byte* record) = 0;
  // True with the next record in order; false when all were returned.
  // Failures of the run tables raise.
  virtual bool Get(Byte* record) = 0;
};

// One sort field: its number, and the direction (1 = descending).
struct TffSrSortField {
  Integer field = 0;
  Byte direction = 0;
};

class TffSrMergeSortEngine : public TffSrBaseSortEngine {
 public:
  static constexpr Integer kRunBufferSize = 1048576;
  static constexpr Integer kMergeOrder = 5;

  // The run tables are made in `folder` through `bufMgr` (both outlive the
  // engine); `index` is the cursor's current index, whose helpers and case
  // flag compare the fields it shares with the sort.
  TffSrMergeSortEngine(TffBufferManager* bufMgr, TffSrFolder* folder, const TffDataDictionary& dict, Integer index,
                       const std::vector<TffSrSortField>& fields, Integer bufferSize = kRunBufferSize);
  ~TffSrMergeSortEngine() override;
  TffSrMergeSortEngine(const TffSrMergeSortEngine&) = delete;
  TffSrMergeSortEngine& operator=(const TffSrMergeSortEngine&) = delete;

  Integer Put(const Byte* record) override;
  bool Get(Byte* record) override;

  // Negative when `a` sorts before `b`.
  Integer CompareRecords(const Byte* a, const Byte* b) const;
  Integer RecordsPerBuffer() const { return perBuffer_; }
  // Run tables made so far (intermediate merge outputs included).
  Integer RunTablesBuilt() const { return tablesBuilt_; }
  Integer MergePasses() const { return mergePasses_; }

 private:
  struct SortField {
    TffFieldDescriptor desc;  // a copy (offset, length, type)
    TffSrIndexHelper* helper = nullptr;
    bool noCase = false;
    Byte direction = 0;
  };
  // A run kept in a temporary table and read in physical order.
  struct Run {
    std::unique_ptr<TffSrSimpleTable> table;
    // The run's own transaction, never committed: it goes (rolled back)
    // before the table closes its files.
    std::unique_ptr<TffTransaction> trans;
    TffInt64 pos{};
    std::vector<Byte> current;  // the record at pos
    Integer count = 0;
  };

  Byte* Rec(Integer i) { return buffer_.data() + size_t(i) * size_t(recLen_); }
  void Swap(Integer i, Integer j);
  void QuickSort();
  std::unique_ptr<Run> NewRun();
  // Sorts the buffer into a new run at the end of the run list.
  Integer WriteRun();
  void ChooseInputs();
  // The next record of the merge; false when every input is used up.
  bool NextMerged(Byte* record);
  void Advance(Integer input);
  void Append(Run& run, const Byte* record);

  TffBufferManager* bufMgr_;
  TffSrFolder* folder_;
  const TffDataDictionary& dict_;  // the table's; not owned
  std::vector<SortField> fields_;
  Integer recLen_;
  Integer perBuffer_;           // whole records that fit in the buffer, at least 1
  std::vector<Byte> buffer_;    // perBuffer_ records back to back
  Integer inBuffer_ = 0;        // records held in buffer_
  Integer readIndex_ = 0;       // next buffered record to hand out (no runs)
  std::vector<std::unique_ptr<Run>> runs_;
  std::vector<Run*> inputs_;    // at most kMergeOrder, each a member of runs_
  std::vector<Byte> pivot_, scratch_;
  Integer state_ = 0;           // 0 new, 1 putting, 2 getting
  Integer total_ = 0;
  Integer tablesBuilt_ = 0;
  Integer mergePasses_ = 0;
};
