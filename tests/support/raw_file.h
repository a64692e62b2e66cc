// A whole file's bytes read past the platform's share modes (a test may look
// at a file an engine holds exclusively) and in one call: read through stream
// iterators, a call per byte made the crash-at-any-point tests spend a third
// of their time reading in the sanitizer build.
#pragma once

#include <fstream>
#include <string>

// Empty when the file cannot be read. `Bytes` is a contiguous container of
// byte-sized elements (std::string, std::vector<Byte>).
template <class Bytes = std::string>
Bytes RawFileBytes(const std::string& path) {
  static_assert(sizeof(typename Bytes::value_type) == 1);
  Bytes bytes;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? std::streamoff(in.tellg()) : -1;
  if (size <= 0) return bytes;
  bytes.resize(size_t(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  bytes.resize(size_t(in.gcount()));
  return bytes;
}
