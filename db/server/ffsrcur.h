// The engine's ordinary cursor: it moves along one index of a multi-file
// table, keeping the current key and a key path into the index's B-tree,
// within an optional key range and filter; it finds records by key, inserts
// and modifies records while staying positioned, switches indexes, counts
// records and gives out and takes back bookmarks.
//
// Index 0 is the sequential-access index: its key is the 8-byte record
// reference.
#pragma once

#include "db/server/ffsrbcur.h"
#include "db/server/ffsrsort.h"

inline constexpr TffResult ffrcInvalidIndexType = 10048;
inline constexpr TffResult ffrcNoAssocIndex = 10764;
inline constexpr TffResult ffrcIndexNotExist = 9997;
inline constexpr TffResult ffrcIndexInUse = 10035;
inline constexpr TffResult ffrcInvalidIndexDesc = 10023;
inline constexpr TffResult ffrcIndexExists = 10027;
inline constexpr TffResult ffrcTooManyIndexes = 9487;

// One end of a range.
struct TffRangeBound {
  const Byte* data = nullptr;  // a key (direct) or a record; null: no bound
  Integer fieldCount = 0;
  Integer partialLen = 0;
  bool inclusive = true;
};

class TffSrCursor : public TffSrBaseCursor {
 public:
  using TffSrBaseCursor::TffSrBaseCursor;
  ~TffSrCursor() override = default;

  void SetToBegin() override;
  void SetToEnd() override;
  TffResult GetNextRecord(Byte* buffer, TffLockType lockType) override;
  TffResult GetPriorRecord(Byte* buffer, TffLockType lockType) override;
  TffResult InsertRecord(Byte* record, TffLockType lockType) override;
  TffResult InsertRecordNoDefault(Byte* record, TffLockType lockType);
  TffResult ModifyRecord(const Byte* record, bool relLock) override;
  TffResult GetRecordCount(Integer& count) override;
  void RepositionOnKey() override;

  // Search actions: 0 exact, 2 after, 3 on or after.
  TffResult SetToKey(TffSearchKeyAction action, bool directKey, const Byte* keyOrRecord, Integer fieldCount,
                     Integer partialLen);
  TffResult GetRecordForKey(bool firstCall, Integer fieldCount, bool directKey, Byte* buffer,
                            const Byte* keyOrRecord, Integer partialLen);
  TffResult SetRange(bool directKey, const TffRangeBound& start, const TffRangeBound& end);
  void ResetRange() { hasRange_ = false; }
  // -1 below the range, 1 above, else 0.
  Integer CompareKeyToRange(const Byte* key);
  TffResult SwitchToIndex(Integer index, bool keepPosition);
  TffResult SetToCursor(TffSrCursor& other);
  TffResult ExtractKey(const Byte* record, Byte* key);

  Integer KeyLength() const { return keyLen_; }
  Integer GetBookmarkSize() const { return keyLen_ + 24; }
  void GetBookmark(Byte* buffer);
  TffResult CheckBookmark(const Byte* bookmark) const;
  TffResult SetToBookmark(const Byte* bookmark);
  TffResult CompareBookmarks(const Byte* b1, const Byte* b2, Integer& result);

  TffResult AddIndexToTable(const TffIndexDescriptor& desc);
  TffResult DropIndexFromTable(std::string_view name, Integer index);
  // A second cursor on the same table at the same place, on this cursor's
  // database or on `db`; the caller registers it.
  std::shared_ptr<TffSrCursor> CloneCursor(TffOpenMode openMode, std::shared_ptr<TffSrDatabase> db = nullptr);
  // Deletes every record the cursor reaches, in one implicit transaction.
  TffResult DeleteRecords();
  // Sorts the table's records in place (in physical order) by `fields`.
  // The rewrite is one transaction: any failure is answered and leaves the
  // table as it was.
  TffResult SortRecords(const std::vector<TffSrSortField>& fields);

 protected:
  void bcInit(TffOpenMode openMode, TffShareMode shareMode, bool exclContent) override;

 private:
  void SizeKeys();
  // The key of the given record (or the current one); valid when built.
  void SetKeyFromRecord(const Byte* record);
  // A search key from a key or a record (index 0 refuses records when
  // `refuseIndex0`).
  TffResult MakeKey(bool directKey, const Byte* keyOrRecord, Integer fieldCount, Integer partialLen,
                    std::vector<Byte>& out);
  void SetCompare(Integer fieldCount, Integer partialLen);
  Integer CompareKeys(const Byte* k1, const Byte* k2);
  bool Find(TffSearchKeyAction action, Byte* key);
  // Positions before the range start (GetNextRecord step 2); false when
  // past the end.
  bool PositionAtRangeStart();
  TffResult WalkToAccepted(Byte* buffer);
  bool TakeCrackEntry(Byte* buffer);
  // The record under a fresh key match, read for the filter.
  void ReadCurrent(Byte* buffer);
  // Before the first entry (`begin`) or after the last, with no record.
  void SetToEdge(bool begin);
  // A step that landed on record `b`: it becomes the cursor's record, locked
  // as asked when a transaction is active.
  TffResult TakeStepRecord(const Byte* b, TffLockType lockType);

  Integer keyLen_ = 0;
  bool hasRange_ = false;
  bool hasStart_ = false, hasEnd_ = false;
  std::vector<Byte> startKey_, endKey_;
  Integer startFields_ = 0, startPartial_ = 0, endFields_ = 0, endPartial_ = 0;
  bool startIncl_ = true, endIncl_ = true;
};
