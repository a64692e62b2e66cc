// The words of a refusal as a user who may not administer the server reads
// them: no folder of the server's shows, whatever the path looks like.
#include <sys/stat.h>

#include <cctype>
#include <string>
#include <string_view>

#include "db/server/ffsreng.h"
#include "platform/rtl/files.h"

namespace {

// Whether `c` is a character a path may start after in a refusal's words.
bool StartsAPath(char c) { return std::string_view(" \t\n[(\"'=,:").find(c) != std::string_view::npos; }

// Whether a path may end at `c`: a space, a comma, a bracket or a quote. A
// folder's name may hold any of them too.
bool MayEndAPath(char c) { return std::string_view(" \t,;])\"'").find(c) != std::string_view::npos; }

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether `path` names anything here, also with a sentence's full stop or
// colon after it.
bool NamesAFile(std::string path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  while (!path.empty() && (path.back() == '.' || path.back() == ':')) path.pop_back();
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// The position of the last '/' of the path that starts at `from` (a '/')
// in `text`. Where words stand between two slashes ("My Docs/", or
// "T0.FF2, error 5, Input/"), the path goes on past them when the longer
// path is a folder here, and also when the shorter names nothing here (a
// folder gone since): taken for a folder's name, a sentence's words are
// lost, but no folder's name shows. A line's end, or a path that starts
// after a space or a quote, ends it.
size_t LastSlash(const std::string& text, size_t from) {
  const size_t lineEnd = std::min(text.find('\n', from), text.size());
  size_t last = from;
  for (size_t next = text.find('/', last + 1); next < lineEnd; next = text.find('/', last + 1)) {
    if (StartsAPath(text[next - 1])) break;
    size_t stop = last + 1;
    while (stop < next && !MayEndAPath(text[stop])) ++stop;
    if (stop < next && !IsFolder(text.substr(from, next - from)) && NamesAFile(text.substr(from, stop - from))) break;
    last = next;
  }
  return last;
}

// The length of the name after a path's last '/' at `slash`: up to a
// character a path may end at, less a sentence's full stop.
size_t NameLength(const std::string& text, size_t slash) {
  size_t end = slash + 1;
  while (end < text.size() && text[end] != '\n' && !MayEndAPath(text[end])) ++end;
  while (end > slash + 1 && (text[end - 1] == '.' || text[end - 1] == ':')) --end;
  return end - slash - 1;
}

}  // namespace

std::string ffWithoutFolders(const std::string& words, const std::string& folder, const std::string& alias) {
  std::string text = words;
  // `whole`: only where the path ends there, not where it goes on into a
  // longer name (the folder "/d/a" in "/d/ab").
  auto replaceAll = [&](const std::string& from, const std::string& to, bool whole) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos;) {
      const size_t after = at + from.size();
      if (whole && after < text.size() && (std::isalnum(static_cast<unsigned char>(text[after])) ||
                                           std::string_view("._-/").find(text[after]) != std::string_view::npos)) {
        at = text.find(from, after);
        continue;
      }
      text.replace(at, from.size(), to);
      at = text.find(from, at + to.size());
    }
  };
  if (!folder.empty()) {
    // A file of the folder keeps its name: a table's file names the table.
    replaceAll(IncludeTrailingPathDelimiter(folder), "", false);
    replaceAll(ExcludeTrailingPathDelimiter(folder), alias.empty() ? std::string("its folder") : "alias " + alias,
               true);
  }
  // Any other path (a journal's folder, a temporary file): the name after
  // its last '/', or for a folder's path that ends in '/', the folder's
  // own name.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '/' || (i > 0 && !StartsAPath(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    const size_t last = LastSlash(text, i);
    if (NameLength(text, last) == 0) {
      size_t end = last;
      while (end > i && text[end] == '/') --end;
      const size_t start = text.rfind('/', end);
      if (end > i) out.append(text, start + 1, end - start);
      else out += '/';
    }
    i = last + 1;
  }
  return out;
}
