// Where tests make their folders: under $TMPDIR where it is set (the test
// command points it at a memory file system, so that the many flushes of
// the crash and recovery tests cost no disk waits), else under /tmp.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

inline std::string TestTempRoot() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

// A fresh folder `<root>/<prefix>XXXXXX`, mode 0700 as mkdtemp makes it.
// Throws std::runtime_error where it cannot be made; the caller removes it.
inline std::string MakeTestFolder(const std::string& prefix) {
  std::string pattern = TestTempRoot() + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a test folder under " + TestTempRoot());
  return pattern;
}
