/*
 * Keeps the MRU list's vector at most maxItems_ long: setting the maximum and every shift both end
 * with Cut, which drops the oldest entries from the back.
 */
#include "controls/ovcmru.h"

#include <algorithm>
#include <cassert>

void TOvcMRUList::Cut() {
  if (Count() > maxItems_) items_.resize(static_cast<size_t>(maxItems_));
  assert(Count() <= maxItems_);
}

void TOvcMRUList::MRUSetMax(Integer n) {
  maxItems_ = std::max(0, n);
  Cut();
}

void TOvcMRUList::MRUShift(const std::string& text, TObject* object) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& e) { return e.first == text; });
  if (it != items_.end()) items_.erase(it);
  items_.insert(items_.begin(), {text, object});
  Cut();
}
