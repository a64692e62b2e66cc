// The field map of a restructure: for each field of the new dictionary, the
// field of the old dictionary it is copied from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/storage/fflldict.h"
#include "platform/rtl/classes.h"

inline constexpr Integer ffrcInvalidFieldName = 10038;

// One field as the map keeps it.
struct TffSrFieldMapField {
  std::string name;  // at most 31 characters
  Integer number = 0;
  Integer offset = 0;
  Integer length = 0;
  TffFieldType type = fftBoolean;
};

class TffSrFieldMapList {
 public:
  // Keeps copies of both dictionaries.
  TffSrFieldMapList(const TffDataDictionary& source, const TffDataDictionary& target);

  // An empty source name means the target's name; 10038 for a name either
  // dictionary lacks.
  Integer Add(std::string_view targetName, std::string_view sourceName);
  // Lines "target=source", or "name" for the same name on both sides; the
  // first failing line's result.
  Integer AddStringList(const TStrings& lines);
  Integer Count() const { return Integer(items_.size()); }
  const TffSrFieldMapField& SourceField(Integer i) const { return items_[size_t(i)].first; }
  const TffSrFieldMapField& TargetField(Integer i) const { return items_[size_t(i)].second; }
  const TffDataDictionary& SourceDict() const { return *source_; }
  const TffDataDictionary& TargetDict() const { return *target_; }

 private:
  static TffSrFieldMapField Describe(const TffDataDictionary& d, Integer field);
  std::unique_ptr<TffDataDictionary> source_, target_;
  std::vector<std::pair<TffSrFieldMapField, TffSrFieldMapField>> items_;
};
