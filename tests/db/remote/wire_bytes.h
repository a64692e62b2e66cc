// Bytes of a body or reply written by hand in tests, independent of the
// request writers they check.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

// `v` as four bytes, least significant first.
inline std::vector<uint8_t> U32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// The parts one after the other.
inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
