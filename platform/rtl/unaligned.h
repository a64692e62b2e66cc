// Values read from and written to byte buffers at any alignment, in the
// machine's byte order: record buffers and stored field values are packed,
// so a plain pointer cast would read misaligned memory.
#pragma once

#include <cstring>

template <typename T>
T LoadAs(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename T>
void StoreAs(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}
