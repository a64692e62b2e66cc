// A file's whole bytes read and written in one call, for the app tests that
// check what a program folder holds.
#pragma once

#include <string>

#include "platform/rtl/streams.h"

inline std::string ReadAll(const std::string& path) {
  TFileStream f(path, fmOpenRead | fmShareDenyNone);
  std::string s(static_cast<size_t>(f.Size()), '\0');
  if (!s.empty()) f.ReadBuffer(s.data(), static_cast<Integer>(s.size()));
  return s;
}

// Creates or truncates `path` and writes `bytes`.
inline void WriteAll(const std::string& path, const std::string& bytes) {
  TFileStream f(path, fmCreate);
  if (!bytes.empty()) f.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
}
