/*
 * Keeps every registered resource in one process-wide table guarded by a mutex, searched in
 * registration order by a linear scan. Registration adds an entry only when no entry with the same
 * type and name exists, so the first registration of a pair wins. Entries sit in a deque and are
 * only ever appended, so a pointer returned by FindResource stays valid while later registrations
 * run.
 */
#include "platform/rtl/resources.h"

#include <deque>
#include <mutex>

namespace {

bool SameAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII lowercase is folded (subtracting 32 turns 'a' into 'A'), so "rcdata" matches
    // "RCDATA" while letters outside ASCII must match exactly.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Built on first use, so registrars in any translation unit may run before
// this one's static objects. A deque keeps handed-out pointers valid.
struct Table {
  std::mutex mutex;
  std::deque<TResource> items;
};

Table& Resources() {
  static Table table;
  return table;
}

}  // namespace

void RegisterResource(const char* type, const char* name, const Byte* data, std::size_t size) {
  Table& t = Resources();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const TResource& r : t.items)
    if (SameAscii(r.Type, type) && SameAscii(r.Name, name)) return;
  t.items.push_back(TResource{type, name, std::span<const Byte>(data, size)});
}

const TResource* FindResource(std::string_view type, std::string_view name) {
  Table& t = Resources();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (const TResource& r : t.items)
    if (SameAscii(r.Type, type) && SameAscii(r.Name, name)) return &r;
  return nullptr;
}

std::vector<std::string> ResourceNames(std::string_view type) {
  Table& t = Resources();
  std::lock_guard<std::mutex> lock(t.mutex);
  std::vector<std::string> out;
  for (const TResource& r : t.items)
    if (SameAscii(r.Type, type)) out.emplace_back(r.Name);
  return out;
}
