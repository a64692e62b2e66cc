/*
 * Looks up index definitions by name or by key-field list, always comparing names
 * case-insensitively. SplitFieldNames turns a ";"-joined list into trimmed names. Both the wanted
 * list and each index's stored list go through it, so blanks and empty entries never affect a
 * match. FindIndexForFields wraps GetIndexForFields and turns "none found" into a database error.
 */
#include "platform/data/indexdefs.h"

#include "platform/data/dberrors.h"
#include "platform/rtl/codepage.h"

std::vector<std::string> SplitFieldNames(std::string_view names) {
  std::vector<std::string> out;
  size_t start = 0;
  // The test is <= rather than < so the text after the last ";" is still read. "A;;B;" gives {"A",
  // "B"}, and an empty text runs once and gives an empty vector.
  while (start <= names.size()) {
    size_t end = names.find(';', start);
    if (end == std::string_view::npos) end = names.size();
    std::string name = Trim(names.substr(start, end - start));
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

void TIndexDefs::Add(const std::string& name, const std::string& fields, unsigned options) {
  items_.push_back(std::make_unique<TIndexDef>(name, fields, options));
}

Integer TIndexDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (AnsiCompareText(items_[i]->Name(), name) == 0) return Integer(i);
  }
  return -1;
}

const TIndexDef& TIndexDefs::Find(std::string_view name) const {
  const Integer i = IndexOf(name);
  // DatabaseError raises, so the indexing below only runs for a found index.
  if (i < 0) DatabaseError(Format("Index '%s' not found", {std::string(name)}));
  return *items_[size_t(i)];
}

const TIndexDef* TIndexDefs::GetIndexForFields(std::string_view fields, bool caseInsensitive) const {
  const std::vector<std::string> wanted = SplitFieldNames(fields);
  if (wanted.empty()) return nullptr;
  const TIndexDef* partial = nullptr;
  for (const auto& def : items_) {
    // An expression index has no plain field list to compare, so it is skipped.
    if ((def->Options() & ixExpression) != 0) continue;
    if (((def->Options() & ixCaseInsensitive) != 0) != caseInsensitive) continue;
    const std::vector<std::string> have = SplitFieldNames(def->Fields());
    // An index with fewer fields cannot lead with all the wanted ones.
    if (have.size() < wanted.size()) continue;
    bool leads = true;
    for (size_t i = 0; i < wanted.size() && leads; ++i) leads = AnsiCompareText(have[i], wanted[i]) == 0;
    if (!leads) continue;
    // An exact fit wins at once. A longer index is kept only if it is the first such one. With
    // wanted "A;B" and indexes "A;B;C" then "A;B", the second is returned.
    if (have.size() == wanted.size()) return def.get();
    if (partial == nullptr) partial = def.get();
  }
  return partial;
}

const TIndexDef& TIndexDefs::FindIndexForFields(std::string_view fields) const {
  const TIndexDef* def = GetIndexForFields(fields, false);
  // A case-sensitive index is preferred, and a case-insensitive one is taken only when none fits.
  if (def == nullptr) def = GetIndexForFields(fields, true);
  if (def == nullptr) DatabaseError(Format("No index for fields '%s'", {std::string(fields)}));
  return *def;
}
