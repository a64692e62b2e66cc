// The kernel's fs.protected_hardlinks, which is the whole machine's: a test
// that has another user link a file he may not write turns it off only
// around that link, and back at once.
#pragma once

#include <cstdio>
#include <string>

class ProtectedHardlinks {
 public:
  ProtectedHardlinks() {
    if (FILE* f = std::fopen(kSetting, "r")) {
      char line[16] = {};
      if (std::fgets(line, sizeof line, f)) was_ = line;
      std::fclose(f);
    }
  }
  ProtectedHardlinks(const ProtectedHardlinks&) = delete;
  ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
  // False when the setting cannot be read and written here (a container
  // without root, a read-only /proc): the test is skipped then.
  bool Usable() { return !was_.empty() && Set(was_); }
  bool Off() { return Set("0"); }
  bool Back() { return Set(was_); }
  static constexpr const char* kSetting = "/proc/sys/fs/protected_hardlinks";

 private:
  static bool Set(const std::string& value) {
    FILE* f = std::fopen(kSetting, "w");
    if (f == nullptr) return false;
    const bool written = std::fputs(value.c_str(), f) >= 0;
    return std::fclose(f) == 0 && written;
  }
  std::string was_;
};
