// A table of one file, the data file, reached only in physical order: no
// indexes, no ranges. The sort engine keeps its runs in such tables.
#pragma once

#include "db/server/ffsrbtbl.h"

class TffSrSimpleTable : public TffSrBaseTable {
 public:
  using TffSrBaseTable::TffSrBaseTable;
  ~TffSrSimpleTable() override = default;

  // One file only: a dictionary with an index file is refused (192).
  void BuildTable(TffSrTransaction* trans, Byte serverFlag, TffBaseTempStorage* tempStore, Byte attributes,
                  const TffDataDictionary& dict) override;
  void OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes) override;

  // Raise 192.
  void AddIndex(const TffIndexDescriptor& desc, TffSrTransaction* trans) override;
  void DropIndex(TffSrTransaction* trans, Integer index) override;
  void FillIndexInfo(Integer index, TffKeyIndexData& info) override;
  bool HasIndexes() const override { return false; }
  // Answer 10054.
  Integer BuildKeyForRecord(Integer index, const Byte* record, Integer partialLen, Integer fieldCount,
                            Byte* key) override;
  Integer CompareKeysForCursor(const TffKeyIndexData& info, const Byte* key1, const Byte* key2) override;
  Integer GetNextKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffKeyPath& path,
                     Byte* key) override;
  // Clears the key path.
  bool FindKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffSearchKeyAction action,
               TffKeyPath& path, Byte* key) override;
  // Physical order: 8706 / 8705 at the ends.
  Integer GetNextRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                             TffInt64& refNr, Byte* record) override;
  Integer GetPriorRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                              TffInt64& refNr, Byte* record) override;
  Integer InsertAllKeys(TffSrTransaction* trans, const Byte* record, const TffInt64& refNr) override;
  Integer PutRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner, Integer cursorIndex,
                    bool& keyChanged, const Byte* newRecord, const TffInt64& refNr) override;
  Integer DeleteRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner, bool& treeChanged,
                       bool lockHeld, const TffInt64& refNr) override;

 private:
  [[noreturn]] void RaiseNoIndexes() const;
};
