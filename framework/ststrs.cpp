#include "framework/ststrs.h"

namespace {

std::string_view Short(std::string_view s) { return s.substr(0, MaxShortStringLength); }

}  // namespace

std::string ScrambleShortString(std::string_view text, std::string_view key) {
  std::string result(text);
  if (key.empty() || text.empty()) return result;
  size_t k = key.size();  // 1-based position in the key
  for (char& ch : result) {
    if (k == 0) k = key.size();
    const char keyByte = key[k - 1];
    // A byte equal to its key byte would become 0 and could not be told
    // apart on the way back; it stays as it is.
    if (ch != keyByte) ch = static_cast<char>(ch ^ keyByte);
    --k;
  }
  return result;
}

bool CharPosS(std::string_view s, char c, Cardinal& pos) {
  const size_t at = Short(s).find(c);
  if (at == std::string_view::npos) {
    pos = 0;
    return false;
  }
  pos = static_cast<Cardinal>(at + 1);
  return true;
}

std::string CharInsertS(std::string_view s, char c, Cardinal pos) {
  std::string result(Short(s));
  size_t at = pos < 1 ? 0 : pos - 1;
  if (at > result.size()) at = result.size();
  result.insert(result.begin() + static_cast<std::ptrdiff_t>(at), c);
  if (result.size() > MaxShortStringLength) result.resize(MaxShortStringLength);
  return result;
}

std::string CharDeleteS(std::string_view s, Cardinal pos) {
  std::string result(Short(s));
  if (pos >= 1 && pos <= result.size()) result.erase(pos - 1, 1);
  return result;
}
