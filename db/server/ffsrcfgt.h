// The engine's configuration tables: made from a dictionary by the table
// build every table gets, filled with records in one transaction, read back
// in physical order, renamed and deleted, without an engine around them
// (the configuration is read before the engine serves anything).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "db/storage/fftbdict.h"
#include "db/storage/ffsrbase.h"

// One record as the dictionary lays it out, with typed field access.
class TffSimpleRecord {
 public:
  explicit TffSimpleRecord(const TffDataDictionary& dict);
  void Clear();
  // Missing fields (an older table with fewer fields) read as empty / 0.
  std::string GetShortString(Integer field) const;
  Integer GetInt(Integer field) const;  // fftInt16/32, fftWord32, fftByte
  bool GetBool(Integer field) const;
  Byte GetByte(Integer field) const;
  // Cut to the field's length.
  void SetShortString(Integer field, std::string_view value);
  void SetInt(Integer field, Integer value);
  void SetBool(Integer field, bool value);
  void SetByte(Integer field, Byte value);
  Byte* Data() { return data_.data(); }
  const Byte* Data() const { return data_.data(); }

 private:
  bool Present(Integer field) const;
  const TffDataDictionary& dict_;
  std::vector<Byte> data_;
};

// The table files of one folder, through a buffer manager and the folder's
// transaction manager. REQUIRES: the folder is not used by another engine
// object while these run (the engine's configuration folder is its own).
class TffSimpleTables {
 public:
  TffSimpleTables(TffBufferManager& bufMgr, TffSrFolder& folder) : bm_(bufMgr), folder_(folder) {}

  // The table's file: folder + name + ".FF2".
  std::string FileName(std::string_view table) const;
  bool Exists(std::string_view table) const;
  // Makes the table (replacing an existing one) with `records` written in
  // one transaction. Raises on failure; a half-made file is removed.
  void Build(std::string_view table, TffServerDataDict& dict, bool encrypted,
             const std::vector<TffSimpleRecord>& records);
  // Calls `each` for every record in physical order; the dictionary is the
  // table's own. Raises EffResultError 10024 when the table does not exist.
  void Read(std::string_view table,
            const std::function<void(const TffDataDictionary&, const TffSimpleRecord&)>& each);
  // 10024 when the table does not exist.
  void Rename(std::string_view from, std::string_view to);
  // 10024 when the table does not exist.
  void Delete(std::string_view table);

 private:
  TffBufferManager& bm_;
  TffSrFolder& folder_;
};
