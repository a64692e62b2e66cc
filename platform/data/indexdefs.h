// Index definitions of a data set: a name, the key fields joined with ";",
// and options. A data set with indexes fills them; Locate, Lookup and the
// index switch find an index for a list of fields through them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/types.h"

// Index options (bits).
inline constexpr unsigned ixPrimary = 1, ixUnique = 2, ixDescending = 4, ixCaseInsensitive = 8,
                          ixExpression = 16;

class TIndexDef {
 public:
  TIndexDef(std::string name, std::string fields, unsigned options)
      : name_(std::move(name)), fields_(std::move(fields)), options_(options) {}
  const std::string& Name() const { return name_; }
  // Key field names joined with ";".
  const std::string& Fields() const { return fields_; }
  unsigned Options() const { return options_; }

 private:
  std::string name_;
  std::string fields_;
  unsigned options_;
};

// Splits "A;B; C" into {"A", "B", "C"} (blanks around names dropped, empty
// names skipped).
std::vector<std::string> SplitFieldNames(std::string_view names);

class TIndexDefs {
 public:
  void Add(const std::string& name, const std::string& fields, unsigned options);
  void Clear() { items_.clear(); }
  Integer Count() const { return Integer(items_.size()); }
  const TIndexDef& Items(Integer index) const { return *items_.at(size_t(index)); }
  Integer IndexOf(std::string_view name) const;
  // EDatabaseError "Index '%s' not found".
  const TIndexDef& Find(std::string_view name) const;
  // The index whose fields are exactly `fields` (names compared case
  // ignored), else the first whose fields begin with them; expression
  // indexes never fit, and the case option must match. nullptr when none.
  const TIndexDef* GetIndexForFields(std::string_view fields, bool caseInsensitive) const;
  // As above, but EDatabaseError "No index for fields '%s'" when none.
  const TIndexDef& FindIndexForFields(std::string_view fields) const;
  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }

 private:
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
};
