// Running a shell command from a test or benchmark and keeping what it
// prints: the external tools used as oracles, and the X servers' clients.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// Runs `command` with /bin/sh, putting what it wrote to standard output into
// `*out` (when given). The exit code; -1 when it could not be started or did
// not exit normally.
inline int RunShell(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
