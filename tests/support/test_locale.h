// Locales for tests that must see a real locale's texts. A machine often has
// only "C" installed, so the locale is compiled from the C library's sources
// into a private folder with localedef, and LOCPATH points newlocale there.
#pragma once

#include <locale.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

// Makes the locale `name` (for example "de_DE.UTF-8") available to newlocale
// and returns true, or returns false when the machine cannot build it (no
// localedef or no locale sources): the caller then skips.
inline bool ProvideTestLocale(const std::string& name) {
  namespace fs = std::filesystem;
  // The compiled locales live as long as the test program.
  struct TFolder {
    fs::path path = fs::temp_directory_path() / ("quorvel-locales-" + std::to_string(getpid()));
    TFolder() { fs::create_directories(path); }
    ~TFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  };
  static std::mutex mutex;
  static std::map<std::string, bool> made;
  std::lock_guard<std::mutex> lock(mutex);
  if (const auto it = made.find(name); it != made.end()) return it->second;
  static const TFolder folder;
  const fs::path& dir = folder.path;
  const std::string::size_type dot = name.find('.');
  const std::string source = name.substr(0, dot);
  const std::string charmap = dot == std::string::npos ? "UTF-8" : name.substr(dot + 1);
  // localedef reports warnings with exit status 1 and still writes the
  // locale, so success is judged by the locale loading afterwards.
  const std::string command = "localedef -i '" + source + "' -f '" + charmap + "' '" +
                              (dir / name).string() + "' >/dev/null 2>&1";
  [[maybe_unused]] const int status = std::system(command.c_str());
  setenv("LOCPATH", dir.c_str(), 1);
  locale_t loc = newlocale(LC_ALL_MASK, name.c_str(), static_cast<locale_t>(nullptr));
  const bool ok = loc != static_cast<locale_t>(nullptr);
  if (ok) freelocale(loc);
  made[name] = ok;
  return ok;
}
