// The ordinary engine table of several files (data, index and BLOB files as
// its dictionary lists them), which keeps every index in step with the
// records, and the engine's list of open tables.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/base/fflllog.h"
#include "db/server/ffsrbtbl.h"

// A user-keyed index's routines. Build: true when the record gives a key.
using TffKeyBuildFunc = bool (*)(Integer index, const Byte* record, Byte* key, Integer keyLength);
struct TffSrKeyProcs {
  TffKeyBuildFunc build = nullptr;
  TffKeyCompareFunc compare = nullptr;
};
// Finds the routines of (folder path, table name, index number) in the
// engine's configuration; false when there are none.
using TffKeyProcResolver =
    std::function<bool(const std::string& folder, const std::string& table, Integer index, TffSrKeyProcs& procs)>;

class TffSrTable : public TffSrBaseTable {
 public:
  using TffSrBaseTable::TffSrBaseTable;
  ~TffSrTable() override = default;

  // Set before the files are opened or built when the table may have
  // user-keyed indexes.
  void SetKeyProcResolver(TffKeyProcResolver r) { resolver_ = std::move(r); }

  void BuildTable(TffSrTransaction* trans, Byte serverFlag, TffBaseTempStorage* tempStore, Byte attributes,
                  const TffDataDictionary& dict) override;
  void OpenFiles(TffSrTransaction* trans, Byte serverFlag, Byte attributes) override;

  void AddIndex(const TffIndexDescriptor& desc, TffSrTransaction* trans) override;
  void DropIndex(TffSrTransaction* trans, Integer index) override;
  Integer BuildKeyForRecord(Integer index, const Byte* record, Integer partialLen, Integer fieldCount,
                            Byte* key) override;
  Integer CompareKeysForCursor(const TffKeyIndexData& info, const Byte* key1, const Byte* key2) override;
  void FillIndexInfo(Integer index, TffKeyIndexData& info) override;
  bool FindKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffSearchKeyAction action,
               TffKeyPath& path, Byte* key) override;
  Integer GetNextKey(TffKeyIndexData& info, TffInt64& refNr, TffSrTransaction* trans, TffKeyPath& path,
                     Byte* key) override;
  Integer GetNextRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                             TffInt64& refNr, Byte* record) override;
  Integer GetPriorRecordByKey(TffSrTransaction* trans, TffKeyIndexData& info, TffKeyPath& path, Byte* key,
                              TffInt64& refNr, Byte* record) override;
  // Every key of the record; on a refused key the ones inserted are taken
  // out again and 9729 returned.
  Integer InsertAllKeys(TffSrTransaction* trans, const Byte* record, const TffInt64& refNr) override;
  Integer PutRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner, Integer cursorIndex,
                    bool& keyChanged, const Byte* newRecord, const TffInt64& refNr) override;
  Integer DeleteRecord(TffSrTransaction* trans, TffSrTableCursorLink* cursor, TffLockOwner owner, bool& treeChanged,
                       bool lockHeld, const TffInt64& refNr) override;

  TffKeyBuildFunc GetBuildKeyRoutine(Integer index) const;
  TffKeyCompareFunc GetCompareRoutine(Integer index) const;
  // Binds the user-keyed indexes to their routines (171 when absent).
  void LoadKeyProcs();
  // The key of `record` in `index` (a key-length buffer); false when a user
  // routine gives none.
  bool BuildKey(Integer index, const Byte* record, std::vector<Byte>& key);
  // The default builder from the index's fields.
  Integer BuildKeyFromFields(Integer index, const Byte* record, Integer partialLen, Integer fieldCount, Byte* key);
  bool InsertKey(TffSrTransaction* trans, Integer index, const Byte* key, const TffInt64& refNr);
  bool DeleteKey(TffSrTransaction* trans, Integer index, const Byte* key, const TffInt64& refNr, bool& changed);

 private:
  static void RefKey(const TffInt64& refNr, Byte* key);

  TffKeyProcResolver resolver_;
  // One entry per index; null for index 0 and ordinary indexes.
  std::vector<TffKeyBuildFunc> buildRoutines_;
  std::vector<TffKeyCompareFunc> compareRoutines_;
};

// The engine's open tables; a cursor finds an open table here or adds the
// one it opened.
class TffSrTableList : public TffObject {
 public:
  explicit TffSrTableList(TffBaseLog* log = nullptr) : log_(log) {}
  ~TffSrTableList() override;
  TffSrTableList(const TffSrTableList&) = delete;
  TffSrTableList& operator=(const TffSrTableList&) = delete;

  // Takes ownership.
  void AddTable(std::unique_ptr<TffSrBaseTable> table);
  // REQUIRES: the write lock held.
  void AddTableLocked(std::unique_ptr<TffSrBaseTable> table) { list_.Insert(table.release()); }
  void BeginRead() { list_.BeginRead(); }
  void EndRead() { list_.EndRead(); }
  void BeginWrite() { list_.BeginWrite(); }
  void EndWrite() { list_.EndWrite(); }
  // Case-insensitive (ASCII) match of the name in the folder; null when none.
  TffSrBaseTable* GetTableFromName(std::string_view name, TffSrFolder* folder = nullptr);
  TffSrBaseTable* GetTableItem(Integer index);
  // Null when the table is not in the list.
  TffSrBaseTable* GetTableItem(const TffSrBaseTable* table);
  // Frees the table when no cursor is open on it and nobody is opening it.
  void RemoveIfUnused(TffSrBaseTable* table);
  // REQUIRES: the write lock held.
  void RemoveIfUnusedLocked(TffSrBaseTable* table) {
    if (GetTableItem(table) != nullptr && Unused(table)) list_.DeleteInt(reinterpret_cast<intptr_t>(table));
  }
  void RemoveUnusedTables();
  Integer TableCount() { return list_.GetCount(); }

 private:
  bool Unused(TffSrBaseTable* t) { return t->GetCursorList().Count() == 0 && t->GetOpenIntents() == 0; }
  TffThreadList list_;  // owns its TffSrBaseTable items
  TffBaseLog* log_;
};
