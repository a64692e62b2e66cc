// Pieces of the table data set that stand on their own: field and index
// definitions from a table's dictionary, the client-side filter items and
// the stack of saved key ranges.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "db/base/fflleng.h"
#include "db/storage/ffsrfltr.h"
#include "db/storage/fflldict.h"
#include "platform/data/fields.h"
#include "platform/data/indexdefs.h"

// One field definition per dictionary field, numbered from 1: name, type by
// the field type map, size only for string, BCD and bytes types, required
// flag from the dictionary.
void ffInitFieldDefs(const TffDataDictionary& dict, TFieldDefs& defs);

// The class library's view of one index.
struct TffIndexDesc {
  std::string name;  // up to 260 characters
  Word number = 0;
  bool unique = false;
  bool descending = false;
  bool expression = false;    // the key is built by the caller
  Integer fieldCount = 0;     // 0 for an expression key
  std::vector<Integer> fields;  // 1-based field numbers
  Integer keyLength = 0;
  bool caseInsensitive = false;
};
// Raises EffDatabaseError 9997 for an index number the dictionary lacks.
TffIndexDesc ffIndexDescFromDict(const TffDataDictionary& dict, Integer index);
// Index definitions of every index in order: options unique, descending,
// case-insensitive and expression (also for an index without fields), the
// field names joined with ";".
void ffInitIndexDefs(const TffDataDictionary& dict, TIndexDefs& defs);

// A client-side filter: an expression in the filter block format, or a
// callback (non-zero accepts; -2 rejects when abortOnCancel is set).
class TffFilterListItem {
 public:
  using Callback = std::function<int16_t(void* userData, const Byte* record)>;
  // The block is copied up to its total size; a malformed block raises.
  TffFilterListItem(const Byte* block, size_t blockSize, const TffDataDictionary* dict);
  TffFilterListItem(Callback callback, void* userData, bool abortOnCancel);

  bool Active() const { return active_; }
  void SetActive(bool value) { active_ = value; }
  // An inactive item accepts everything.
  bool Accepts(const Byte* record);

 private:
  bool active_ = false;
  bool abortOnCancel_ = false;
  std::unique_ptr<TffSrFilter> expression_;  // set for an expression item
  Callback callback_;                        // set for a callback item
  void* userData_ = nullptr;
};

// Every active item must accept.
bool ffFiltersAccept(const std::vector<std::unique_ptr<TffFilterListItem>>& items, const Byte* record);

// A key range as given to the engine, kept so a range can be set again.
struct TffSavedRange {
  TffCursorID cursor = 0;
  bool directKey = false;
  Integer startFieldCount = 0, startPartialLen = 0;
  std::vector<Byte> startKey;  // empty: no start key
  bool startInclusive = false;
  Integer endFieldCount = 0, endPartialLen = 0;
  std::vector<Byte> endKey;  // empty: no end key
  bool endInclusive = false;
};

// Ranges pushed aside while a search needs the cursor without them, and
// the range now set.
class TffTableRangeStack {
 public:
  void Clear() {
    stack_.clear();
    current_.reset();
  }
  void ClearCurrent() { current_.reset(); }
  bool HasCurrent() const { return current_.has_value(); }
  bool IsEmpty() const { return stack_.empty(); }
  const TffSavedRange* Current() const { return current_ ? &*current_ : nullptr; }
  // REQUIRES: !IsEmpty().
  TffSavedRange Pop();
  // The top range becomes the current one. REQUIRES: !IsEmpty().
  void PopToCurrent() { current_ = Pop(); }
  // The current range (when any) goes onto the stack; none is current then.
  void PushCurrent();
  void SetCurrent(TffSavedRange range) { current_ = std::move(range); }

 private:
  std::vector<TffSavedRange> stack_;
  std::optional<TffSavedRange> current_;
};
