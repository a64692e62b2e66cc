// Key routines of a user-keyed index, in a library of their own as users
// supply them: the key is the record's first field (a 32-bit number at the
// record's start), in descending order.
#include <cstdint>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) bool DescendingKey(int32_t, const uint8_t* record, uint8_t* key,
                                                          int32_t keyLength) {
  if (keyLength < 4) return false;
  std::memcpy(key, record, 4);
  return true;
}

// The third argument (the index's compare data) is not used.
__attribute__((visibility("default"))) int32_t DescendingCompare(const uint8_t* a, const uint8_t* b, const void*) {
  int32_t x, y;
  std::memcpy(&x, a, 4);
  std::memcpy(&y, b, 4);
  return x < y ? 1 : x > y ? -1 : 0;
}
}
