// The recently chosen items of a combo box: (text, object) pairs, most
// recent first, at most MaxItems of them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/rtl/classes.h"

class TOvcMRUList {
 public:
  Integer MaxItems() const { return maxItems_; }
  // Stores n and cuts the list to it (a negative n counts as 0).
  void MRUSetMax(Integer n);
  // A text already listed moves to the top; a new one goes on top and the
  // oldest beyond MaxItems drop off.
  void MRUShift(const std::string& text, TObject* object);
  void MRUClear() { items_.clear(); }
  Integer Count() const { return static_cast<Integer>(items_.size()); }
  const std::string& Text(Integer index) const { return items_.at(static_cast<size_t>(index)).first; }
  TObject* Object(Integer index) const { return items_.at(static_cast<size_t>(index)).second; }

 private:
  void Cut();
  // Most recent first; Count() <= maxItems_ after every operation.
  std::vector<std::pair<std::string, TObject*>> items_;
  Integer maxItems_ = 3;
};
