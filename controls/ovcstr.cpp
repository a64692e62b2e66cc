/*
 * Text helpers for the controls: fixed-width number formatting, case mapping through the code-page
 * routines, 0-based search, insert and delete on a copy, trimming of blanks, zeros and control
 * characters, and parsing of a 32-bit integer. Every routine reads a string_view and builds a new
 * std::string, so its input is never changed. A position past the end is clamped or treated as a
 * no-op; none of these cases raises. TextToLong trims its input with TrimTrailingControls, and
 * TrimTrailingZeros ends with TrimBlanks.
 */
#include "controls/ovcstr.h"

#include "platform/rtl/codepage.h"

namespace {

// Writes `count` digits from the right, each the remainder of `value` by `base`. Positions left
// over stay '0', and digits beyond `count` are dropped. For example, value 42 in base 16 with
// count 4 gives "002A". `base` must be at most 16 to stay inside Hex.
std::string Digits(UInt64 value, unsigned base, int count) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string text(static_cast<size_t>(count), '0');
  for (int k = count - 1; k >= 0; --k) {
    text[static_cast<size_t>(k)] = Hex[value % base];
    value /= base;
  }
  return text;
}

bool IsBlank(char c) { return c == ' '; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string BinaryText(Cardinal value) { return Digits(value, 2, 32); }
std::string HexLongText(Cardinal value) { return Digits(value, 16, 8); }
std::string HexWordText(Word value) { return Digits(value, 16, 4); }
// Twelve octal digits cover 36 bits, so a 32-bit value always starts with at least one '0'.
std::string OctalText(Cardinal value) { return Digits(value, 8, 12); }

char LowerChar(char c) { return AnsiLowCaseChar(c); }
char UpperChar(char c) { return AnsiUpCaseChar(c); }

bool FindChar(std::string_view text, char c, Cardinal& pos) {
  const size_t at = text.find(c);
  if (at == std::string_view::npos) return false;
  pos = static_cast<Cardinal>(at);
  return true;
}

bool FindText(std::string_view text, std::string_view pattern, Cardinal& pos) {
  // string_view::find would report an empty pattern at 0, so this check answers false for it
  // instead; it also skips the search when the pattern cannot fit.
  if (pattern.empty() || text.empty() || pattern.size() > text.size()) return false;
  const size_t at = text.find(pattern);
  if (at == std::string_view::npos) return false;
  pos = static_cast<Cardinal>(at);
  return true;
}

std::string DeleteCharAt(std::string_view text, Cardinal pos) {
  std::string result(text);
  if (pos < result.size()) result.erase(pos, 1);
  return result;
}

std::string InsertCharAt(std::string_view text, char c, Cardinal pos) {
  return InsertTextAt(text, std::string_view(&c, 1), pos);
}

std::string DeleteTextAt(std::string_view text, Cardinal pos, Cardinal count) {
  std::string result(text);
  if (pos >= result.size()) return result;
  result.erase(pos, count);
  return result;
}

std::string InsertTextAt(std::string_view text, std::string_view insert, Cardinal pos) {
  std::string result(text);
  result.insert(pos < result.size() ? pos : result.size(), insert);
  return result;
}

std::string CopySubText(std::string_view text, Cardinal pos, Cardinal count) {
  if (pos >= text.size()) return {};
  return std::string(text.substr(pos, count));
}

std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return std::string(text);
}

std::string TrimTrailingControls(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32) text.remove_suffix(1);
  return std::string(text);
}

std::string TrimTrailingZeros(std::string_view text) {
  while (!text.empty() && text.back() == '0') text.remove_suffix(1);
  // "3.000" loses its zeros and then the '.', giving "3"; "12.50" gives "12.5".
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return TrimBlanks(text);
}

// For example, "1.500E+007" becomes "1.5E+7", and "2.0E+000" becomes "2" because its exponent is
// all zeros.
std::string TrimExponentZeros(std::string_view text) {
  const size_t e = text.find('E');
  if (e == std::string_view::npos) return std::string(text);
  std::string mantissa(text.substr(0, e));
  while (!mantissa.empty() && mantissa.back() == '0') mantissa.pop_back();
  if (!mantissa.empty() && mantissa.back() == '.') mantissa.pop_back();
  std::string_view exponent = text.substr(e + 1);
  std::string sign;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    sign = exponent.front();
    exponent.remove_prefix(1);
  }
  while (!exponent.empty() && exponent.front() == '0') exponent.remove_prefix(1);
  // An exponent of only zeros drops its sign along with the 'E'.
  if (exponent.empty()) return mantissa;
  return mantissa + "E" + sign + std::string(exponent);
}

bool TextToLong(std::string_view text, Integer& value, Integer& errorPos) {
  value = 0;
  // The length is checked on the untrimmed text before any parsing, and -1 sets this case apart
  // from every character position.
  if (text.size() > 255) {
    errorPos = -1;
    return false;
  }
  // Only the end is trimmed, so every index into `s` equals the same index into `text`, and
  // errorPos can be taken from `k` directly.
  const std::string trimmed = TrimTrailingControls(text);
  const std::string_view s(trimmed);
  size_t k = 0;
  while (k < s.size() && s[k] == ' ') ++k;
  bool negative = false;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) {
    negative = s[k] == '-';
    ++k;
  }
  bool hex = false;
  if (k < s.size() && s[k] == '$') {
    hex = true;
    ++k;
  } else if (k + 1 < s.size() && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
    hex = true;
    k += 2;
  }
  const size_t first = k;
  UInt64 magnitude = 0;
  for (; k < s.size(); ++k) {
    const int digit = hex ? HexValue(s[k]) : (s[k] >= '0' && s[k] <= '9' ? s[k] - '0' : -1);
    // The decimal limit allows one more for a negative value, so "-2147483648" is accepted while
    // "2147483648" fails at its last digit. Hexadecimal allows the full 32 bits whatever the sign.
    const UInt64 limit = hex ? 0xFFFFFFFFull : (negative ? 2147483648ull : 2147483647ull);
    // The test runs before accumulating, so magnitude never exceeds the limit and the 64-bit
    // product cannot overflow.
    if (digit < 0 || magnitude * (hex ? 16 : 10) + static_cast<UInt64>(digit) > limit) {
      errorPos = static_cast<Integer>(k);
      return false;
    }
    magnitude = magnitude * (hex ? 16 : 10) + static_cast<UInt64>(digit);
  }
  // A text with no digit after the sign or prefix, such as "-" or "$", fails at the position where
  // a digit was expected.
  if (k == first) {
    errorPos = static_cast<Integer>(k);
    return false;
  }
  // This negates in two's complement on 64 bits, then keeps the low 32 bits. "-$1" has magnitude 1
  // and gives value -1, and "$FFFFFFFF" also gives -1.
  UInt64 bits = negative ? (~magnitude + 1) : magnitude;
  value = static_cast<Integer>(static_cast<Cardinal>(bits & 0xFFFFFFFFull));
  errorPos = 0;
  return true;
}
