/*
 * Builds a restructure's field map: the constructor assigns both dictionaries into ones it owns,
 * Add looks both names up there and stores a pair of field snapshots, and AddStringList runs each
 * line through Add.
 */
#include "db/server/ffsrfmap.h"

TffSrFieldMapList::TffSrFieldMapList(const TffDataDictionary& source, const TffDataDictionary& target)
    : source_(std::make_unique<TffDataDictionary>(4096)), target_(std::make_unique<TffDataDictionary>(4096)) {
  source_->Assign(const_cast<TffDataDictionary*>(&source));
  target_->Assign(const_cast<TffDataDictionary*>(&target));
}

TffSrFieldMapField TffSrFieldMapList::Describe(const TffDataDictionary& d, Integer field) {
  TffSrFieldMapField f;
  f.name = d.GetFieldName(field);
  f.number = field;
  f.offset = d.GetFieldOffset(field);
  f.length = d.GetFieldLength(field);
  f.type = d.GetFieldType(field);
  return f;
}

Integer TffSrFieldMapList::Add(std::string_view targetName, std::string_view sourceName) {
  // An empty source name maps the field from the source field of the same name.
  if (sourceName.empty()) sourceName = targetName;
  const Integer s = source_->GetFieldFromName(sourceName);
  const Integer t = target_->GetFieldFromName(targetName);
  // Nothing is added unless both names resolve.
  if (s < 0 || t < 0) return ffrcInvalidFieldName;
  items_.emplace_back(Describe(*source_, s), Describe(*target_, t));
  return 0;
}

Integer TffSrFieldMapList::AddStringList(const TStrings& lines) {
  for (Integer i = 0; i < lines.Count(); ++i) {
    const std::string line = lines.Strings(i);
    const size_t eq = line.find('=');
    // Splits at the first '=', so "a=b=c" maps target a from source b=c.
    const Integer r = eq == std::string::npos ? Add(line, "") : Add(line.substr(0, eq), line.substr(eq + 1));
    // Pairs added for earlier lines stay in the map.
    if (r != 0) return r;
  }
  return 0;
}
