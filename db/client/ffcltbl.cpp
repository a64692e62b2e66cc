/*
 * Turns a table's data dictionary into the class library's field and index definitions, checks
 * records against a list of client-side filter items, and keeps saved key ranges on a stack.
 * ffInitIndexDefs builds each index definition through ffIndexDescFromDict. That function turns
 * the dictionary's 0-based field numbers into 1-based ones, and ffInitIndexDefs turns those back
 * into field names. Filter items are asked in list order, and the first refusal ends the check.
 */
#include "db/client/ffcltbl.h"

#include <cassert>
#include <cstring>

#include "db/client/ffclconv.h"
#include "db/client/ffdbbase.h"

namespace {
inline constexpr TffResult kNoSuchIndex = 9997;
}

void ffInitFieldDefs(const TffDataDictionary& dict, TFieldDefs& defs) {
  defs.Clear();
  for (Integer i = 0; i < dict.FieldCount(); ++i) {
    const TffFieldDescriptor& fd = dict.FieldDescriptor(i);
    TffFieldTypeMapping m = ffMapFieldType(fd.fdType, fd.fdLength);
    bool sized = m.fieldType == ftString || m.fieldType == ftBCD || m.fieldType == ftBytes;
    defs.Add(fd.fdName, m.fieldType, sized ? m.defSize : 0, fd.fdRequired);
  }
}

TffIndexDesc ffIndexDescFromDict(const TffDataDictionary& dict, Integer index) {
  // Checked before IndexDescriptor is called, so an out-of-range number raises instead of reading
  // outside the dictionary.
  if (index < 0 || index >= dict.IndexCount()) ffRaiseDatabaseError(kNoSuchIndex);
  const TffIndexDescriptor& id = dict.IndexDescriptor(index);
  TffIndexDesc d;
  d.name = id.idName.substr(0, 260);
  d.number = static_cast<Word>(index);
  d.unique = !id.idDups;
  d.descending = !id.idAscend;
  d.keyLength = id.idKeyLen;
  d.caseInsensitive = id.idNoCase;
  // An idCount of -1 marks an expression key: no field numbers are copied and fieldCount stays 0.
  if (id.idCount == -1) {
    d.expression = true;
  } else {
    d.fieldCount = id.idCount;
    // Dictionary field numbers are 0-based; here field 0 becomes 1, and ffInitIndexDefs undoes
    // this with n - 1 to look up the name.
    for (Integer k = 0; k < id.idCount; ++k) d.fields.push_back(id.idFields[k] + 1);
  }
  return d;
}

void ffInitIndexDefs(const TffDataDictionary& dict, TIndexDefs& defs) {
  defs.Clear();
  for (Integer i = 0; i < dict.IndexCount(); ++i) {
    TffIndexDesc d = ffIndexDescFromDict(dict, i);
    unsigned options = 0;
    if (d.unique) options |= ixUnique;
    if (d.descending) options |= ixDescending;
    if (d.caseInsensitive) options |= ixCaseInsensitive;
    // An index whose field list is empty also gets the expression option, so its definition is
    // never left with an empty field string and no way to build a key.
    if (d.expression || d.fieldCount == 0) options |= ixExpression;
    std::string fields;
    for (Integer n : d.fields) {
      if (!fields.empty()) fields += ';';
      fields += dict.FieldDescriptor(n - 1).fdName;
    }
    defs.Add(d.name, fields, options);
  }
}

TffFilterListItem::TffFilterListItem(const Byte* block, size_t blockSize, const TffDataDictionary* dict)
    : expression_(std::make_unique<TffSrFilter>(0, block, blockSize, dict)) {}

TffFilterListItem::TffFilterListItem(Callback callback, void* userData, bool abortOnCancel)
    : abortOnCancel_(abortOnCancel), callback_(std::move(callback)), userData_(userData) {}

bool TffFilterListItem::Accepts(const Byte* record) {
  // An expression item decides alone; a callback item without a callback accepts. For a callback
  // result of -2: with abortOnCancel false, r != 0 accepts the record; with it true, the record is
  // rejected.
  if (!active_) return true;
  if (expression_) return expression_->MatchesRecord(record);
  if (!callback_) return true;
  int16_t r = callback_(userData_, record);
  if (r == -2 && abortOnCancel_) return false;
  return r != 0;
}

bool ffFiltersAccept(const std::vector<std::unique_ptr<TffFilterListItem>>& items, const Byte* record) {
  // An empty list accepts; inactive items accept inside Accepts, so only active ones can reject.
  for (const auto& item : items)
    if (!item->Accepts(record)) return false;
  return true;
}

TffSavedRange TffTableRangeStack::Pop() {
  assert(!stack_.empty());
  // Moved out before pop_back so the key vectors are not copied.
  TffSavedRange top = std::move(stack_.back());
  stack_.pop_back();
  return top;
}

void TffTableRangeStack::PushCurrent() {
  // With no current range the stack is left unchanged, so callers need not check HasCurrent first.
  if (!current_) return;
  stack_.push_back(std::move(*current_));
  current_.reset();
}
