/*
 * Converts between Windows-1252 bytes, UTF-16, UTF-8 and the IBM 850 page, and supplies case
 * folding, letter tests and a collation that ignores the process locale, for narrow and wide
 * strings. CodePoint and ByteOf translate single bytes to code points and back, and the
 * conversions, the wide case routines and the wide collation all go through them. BuildTables
 * fills one compile-time set of per-byte case maps, flags and three-level weights. Collate reads
 * those weights through a weight function, so narrow and wide compares share one algorithm. The
 * OEM tables are built from iconv on first use and are only read after that.
 */
#include "platform/rtl/codepage.h"

#include <iconv.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// Code points of bytes 0x80-0x9F; the rest of the page equals its code point.
constexpr std::array<char16_t, 32> kHighControls = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr char16_t CodePoint(unsigned b) {
  return (b >= 0x80 && b < 0xA0) ? kHighControls[b - 0x80] : static_cast<char16_t>(b);
}

// Byte for a code point, or -1.
int ByteOf(char32_t cp) {
  // Code points 0x80-0x9F fail this test and are found only by the linear search below, so they
  // map back to a byte only when a table entry holds that same value. Example: U+00E9 returns 0xE9
  // at once, and a code point that matches no entry gives -1.
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<int>(cp);
  for (unsigned i = 0; i < 32; ++i)
    if (kHighControls[i] == cp) return static_cast<int>(0x80 + i);
  return -1;
}

// --- letter table ------------------------------------------------------------

enum Accent : uint8_t {
  // The order of these values is the accent order of the collation, because BuildTables stores the
  // enumerator itself as the secondary weight; kNone is 0, so an unaccented letter sorts before
  // every accented form of the same base.
  kNone, kAcute, kGrave, kCircumflex, kDiaeresis, kTilde, kRing, kCedilla,
  kCaron, kStroke, kLigature, kOrdinal, kSharp, kHook
};

constexpr int kThorn = 26;
constexpr int kMicro = 27;

struct Letter {
  uint8_t lower;  // the lower-case byte (or the only byte)
  uint8_t upper;  // 0 when there is no upper-case form
  int8_t base;    // 0..25 for a..z, kThorn, kMicro
  Accent accent;
};

// Applied in order after the plain a-z pairs, overwriting their entries; an entry whose upper is 0
// gets only lower-case flags, and its byte keeps the identity upper-case map.
constexpr Letter kLetters[] = {
    {0x83, 0, 'f' - 'a', kHook},        {0x9A, 0x8A, 's' - 'a', kCaron},
    {0x9C, 0x8C, 'o' - 'a', kLigature}, {0x9E, 0x8E, 'z' - 'a', kCaron},
    {0xFF, 0x9F, 'y' - 'a', kDiaeresis}, {0xAA, 0, 'a' - 'a', kOrdinal},
    {0xB5, 0, kMicro, kNone},           {0xBA, 0, 'o' - 'a', kOrdinal},
    {0xDF, 0, 's' - 'a', kSharp},
    {0xE0, 0xC0, 0, kGrave},  {0xE1, 0xC1, 0, kAcute},     {0xE2, 0xC2, 0, kCircumflex},
    {0xE3, 0xC3, 0, kTilde},  {0xE4, 0xC4, 0, kDiaeresis}, {0xE5, 0xC5, 0, kRing},
    {0xE6, 0xC6, 0, kLigature},
    {0xE7, 0xC7, 'c' - 'a', kCedilla},
    {0xE8, 0xC8, 'e' - 'a', kGrave}, {0xE9, 0xC9, 'e' - 'a', kAcute},
    {0xEA, 0xCA, 'e' - 'a', kCircumflex}, {0xEB, 0xCB, 'e' - 'a', kDiaeresis},
    {0xEC, 0xCC, 'i' - 'a', kGrave}, {0xED, 0xCD, 'i' - 'a', kAcute},
    {0xEE, 0xCE, 'i' - 'a', kCircumflex}, {0xEF, 0xCF, 'i' - 'a', kDiaeresis},
    {0xF0, 0xD0, 'd' - 'a', kStroke}, {0xF1, 0xD1, 'n' - 'a', kTilde},
    {0xF2, 0xD2, 'o' - 'a', kGrave}, {0xF3, 0xD3, 'o' - 'a', kAcute},
    {0xF4, 0xD4, 'o' - 'a', kCircumflex}, {0xF5, 0xD5, 'o' - 'a', kTilde},
    {0xF6, 0xD6, 'o' - 'a', kDiaeresis}, {0xF8, 0xD8, 'o' - 'a', kStroke},
    {0xF9, 0xD9, 'u' - 'a', kGrave}, {0xFA, 0xDA, 'u' - 'a', kAcute},
    {0xFB, 0xDB, 'u' - 'a', kCircumflex}, {0xFC, 0xDC, 'u' - 'a', kDiaeresis},
    {0xFD, 0xDD, 'y' - 'a', kAcute}, {0xFE, 0xDE, kThorn, kNone},
};

enum Flags : uint8_t { kAlpha = 1, kUpper = 2, kLower = 4, kDigit = 8 };

// The three collation levels of one character. Primary is the band start plus the character's
// rank, secondary is the Accent value, and tertiary is 0 for lower case and 1 for upper case;
// non-letters leave both at 0.
struct Weight {
  uint32_t primary = 0;
  uint8_t secondary = 0;
  uint8_t tertiary = 0;
};

// Starts of the primary bands. A character's primary weight is its band start plus its rank inside
// the class: the byte value, the code point, the digit value or the base letter number.
constexpr uint32_t kControlBase = 1;
constexpr uint32_t kSymbolBase = 0x100;
constexpr uint32_t kDigitBase = 0x7000;
constexpr uint32_t kLetterBase = 0x8000;
constexpr uint32_t kForeignBase = 0x10000;

struct Tables {
  std::array<uint8_t, 256> upper{};
  std::array<uint8_t, 256> lower{};
  std::array<uint8_t, 256> flags{};
  std::array<Weight, 256> weight{};
};

constexpr bool IsUndefinedByte(unsigned b) {
  return b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D;
}

// Runs at compile time. Every byte first gets identity case maps and a control or symbol weight;
// the digit and letter steps then overwrite their bytes, so the last step that names a byte
// decides its entry. Example: 'A' starts with symbol weight 0x141, then the a-z loop gives it
// {0x8000, 0, 1} and gives 'a' {0x8000, 0, 0}.
constexpr Tables BuildTables() {
  Tables t;
  for (unsigned b = 0; b < 256; ++b) {
    t.upper[b] = static_cast<uint8_t>(b);
    t.lower[b] = static_cast<uint8_t>(b);
    if (b < 0x20 || b == 0x7F || IsUndefinedByte(b)) {
      t.weight[b].primary = kControlBase + b;
    } else {
      t.weight[b].primary = kSymbolBase + CodePoint(b);
    }
  }
  for (unsigned d = 0; d < 10; ++d) {
    t.flags['0' + d] = kDigit;
    t.weight['0' + d].primary = kDigitBase + d;
  }
  // Sets the flags and weight of a lower-case byte. When upper is nonzero, it also sets its
  // upper-case partner and the two case maps between them; the pair shares primary and secondary
  // weight and differs only in tertiary.
  auto setLetter = [&t](unsigned lower, unsigned upper, int base, Accent accent) {
    t.flags[lower] = kAlpha | kLower;
    t.weight[lower] = Weight{kLetterBase + static_cast<uint32_t>(base), accent, 0};
    if (upper != 0) {
      t.flags[upper] = kAlpha | kUpper;
      t.weight[upper] = Weight{kLetterBase + static_cast<uint32_t>(base), accent, 1};
      t.upper[lower] = static_cast<uint8_t>(upper);
      t.lower[upper] = static_cast<uint8_t>(lower);
    }
  };
  for (unsigned c = 0; c < 26; ++c) setLetter('a' + c, 'A' + c, static_cast<int>(c), kNone);
  for (const Letter& l : kLetters) setLetter(l.lower, l.upper, l.base, l.accent);
  return t;
}

constexpr Tables kTables = BuildTables();

inline unsigned U(char c) { return static_cast<unsigned char>(c); }

// Weight of a UTF-16 code unit.
Weight WideWeight(char16_t c) {
  // A code unit the page holds takes that byte's weight, so wide and narrow forms of the same text
  // collate alike. Any other unit, including each half of a surrogate pair, gets kForeignBase plus
  // its value and no accent or case level.
  int b = ByteOf(c);
  if (b >= 0) return kTables.weight[static_cast<unsigned>(b)];
  return Weight{kForeignBase + c, 0, 0};
}

inline int Sign(long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The multi-pass compare of the header, over any sequence with a weight
// function.
template <typename Seq, typename WeightOf>
Integer Collate(const Seq& a, const Seq& b, bool caseSensitive, WeightOf weightOf) {
  // Pass 1 compares primary weights only over the common length, and a length difference is
  // decided before accents are looked at. Example: "ab" against "Ab" ties on primary, length and
  // secondary, so the case-insensitive compare returns 0; the case-sensitive one then sees
  // tertiary 0 against 1 at index 0 and returns -1.
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t pa = weightOf(a[i]).primary;
    uint32_t pb = weightOf(b[i]).primary;
    if (pa != pb) return pa < pb ? -1 : 1;
  }
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  for (size_t i = 0; i < n; ++i) {
    int d = weightOf(a[i]).secondary - weightOf(b[i]).secondary;
    if (d != 0) return Sign(d);
  }
  if (!caseSensitive) return 0;
  for (size_t i = 0; i < n; ++i) {
    int d = weightOf(a[i]).tertiary - weightOf(b[i]).tertiary;
    if (d != 0) return Sign(d);
  }
  // Distinct characters with equal weights exist only outside the page's
  // letters; fall back to the code values so that 0 means identical.
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned>(a[i]) < static_cast<unsigned>(b[i]) ? -1 : 1;
  }
  return 0;
}

auto NarrowWeight = [](char c) -> const Weight& { return kTables.weight[U(c)]; };

// A null pointer gives an empty view; otherwise the length stops at the first NUL or at maxLen,
// whichever comes first, so the L compare forms read no more than maxLen bytes.
std::string_view ZView(const char* p, size_t maxLen = static_cast<size_t>(-1)) {
  if (p == nullptr) return {};
  size_t n = 0;
  while (n < maxLen && p[n] != '\0') ++n;
  return std::string_view(p, n);
}

// Encodes without checking for surrogate code points; WideToUtf8 replaces lone surrogates before
// it calls this. Example: U+00E9 gives 0xC3 0xA9, that is 0xC0|3 and 0x80|0x29.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one UTF-8 sequence at `i` and advances past it; a malformed
// sequence gives kInvalid and advances one byte.
char32_t DecodeUtf8(std::string_view s, size_t& i) {
  unsigned b0 = U(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  // The lead byte fixes the sequence length and its payload bits. min is the smallest code point
  // that needs this length, and it is used below to reject overlong forms.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    ++i;
    return kInvalid;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return kInvalid;
  }
  for (int k = 1; k < len; ++k) {
    unsigned b = U(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past U+10FFFF and surrogate code points. Example: C0 80 builds
  // 0, which is below min 0x80, so this returns kInvalid and advances one byte; the following 0x80
  // then fails as a lead byte, giving a second invalid result.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kInvalid;
  }
  i += static_cast<size_t>(len);
  return cp;
}

}  // namespace

// --- conversions -------------------------------------------------------------

char16_t AnsiCharToWide(char c) { return CodePoint(U(c)); }

char WideCharToAnsi(char16_t c) {
  int b = ByteOf(c);
  return b < 0 ? '?' : static_cast<char>(b);
}

std::u16string AnsiToWide(std::string_view ansi) {
  std::u16string out;
  out.reserve(ansi.size());
  for (char c : ansi) out.push_back(CodePoint(U(c)));
  return out;
}

std::string WideToAnsi(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char16_t c = wide[i];
    // For a valid pair, only the high surrogate reaches WideCharToAnsi and yields '?', and the low
    // half is skipped. A lone surrogate also yields '?'.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
      ++i;  // one character outside the page
    out.push_back(WideCharToAnsi(c));
  }
  return out;
}

std::string AnsiToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  for (char c : ansi) AppendUtf8(out, CodePoint(U(c)));
  return out;
}

std::string Utf8ToAnsi(std::string_view utf8) {
  std::string out;
  // Each decode consumes at least one byte and emits one char, so the output is never longer than
  // the input.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = DecodeUtf8(utf8, i);
    int b = cp == kInvalid ? -1 : ByteOf(cp);
    out.push_back(b < 0 ? '?' : static_cast<char>(b));
  }
  return out;
}

namespace {

struct OemTables {
  std::array<char, 256> toAnsi{};
  std::array<char, 256> toOem{};
};

// Built once from the system's IBM 850 conversion, so the table is the
// code page as the C library knows it rather than a copy typed in here.
// Without that conversion only ASCII maps; every other byte becomes '?'.
OemTables MakeOemTables() {
  OemTables t;
  t.toAnsi.fill('?');
  t.toOem.fill('?');
  // One descriptor is reused for every byte. If it cannot be opened, only bytes below 0x80 map.
  iconv_t cd = iconv_open("UTF-32LE", "IBM850");
  for (unsigned b = 0; b < 256; ++b) {
    char32_t cp = b < 0x80 ? b : kInvalid;
    if (b >= 0x80 && cd != reinterpret_cast<iconv_t>(-1)) {
      char in = static_cast<char>(b);
      unsigned char out[4] = {};
      char* src = &in;
      char* dst = reinterpret_cast<char*>(out);
      size_t left = 1, room = sizeof out;
      // Success with no output room left means exactly one 4-byte UTF-32LE code point was written,
      // which the next line assembles little-endian. Any other result leaves the byte unmapped.
      if (iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && room == 0)
        cp = static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<char32_t>(out[3]) << 24);
    }
    // An OEM byte whose code point Windows-1252 also holds fills both directions. If two OEM bytes
    // reach the same ANSI byte, the later one wins in toOem.
    const int a = cp == kInvalid ? -1 : ByteOf(cp);
    if (a < 0) continue;
    t.toAnsi[b] = static_cast<char>(a);
    t.toOem[static_cast<size_t>(a)] = static_cast<char>(b);
  }
  if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  return t;
}

const OemTables& Oem() {
  // A function-local static is initialized once even when the first calls run concurrently, so the
  // iconv work happens a single time per process.
  static const OemTables tables = MakeOemTables();
  return tables;
}

std::string MapBytes(std::string_view s, const std::array<char, 256>& table) {
  std::string out(s.size(), '\0');
  for (size_t i = 0; i < s.size(); ++i) out[i] = table[U(s[i])];
  return out;
}

}  // namespace

std::string AnsiToOem(std::string_view ansi) { return MapBytes(ansi, Oem().toOem); }
std::string OemToAnsi(std::string_view oem) { return MapBytes(oem, Oem().toAnsi); }

std::optional<std::string> Utf8ToAnsiExact(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t cp = DecodeUtf8(utf8, i);
    const int b = cp == kInvalid ? -1 : ByteOf(cp);
    if (b < 0) return std::nullopt;
    out.push_back(static_cast<char>(b));
  }
  return out;
}

std::u16string Utf8ToWide(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = DecodeUtf8(utf8, i);
    if (cp == kInvalid) cp = 0xFFFD;
    // Code points above U+FFFF are split into a surrogate pair. Example: U+1F600 minus 0x10000 is
    // 0xF600, which gives 0xD800+0x3D and 0xDC00+0x200, that is D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (size_t i = 0; i < wide.size(); ++i) {
    char32_t c = wide[i];
    // A high surrogate followed by a low one is recombined into one code point, and a surrogate
    // without its partner becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// --- case and letter tests ----------------------------------------------------

char AnsiUpCaseChar(char c) { return static_cast<char>(kTables.upper[U(c)]); }
char AnsiLowCaseChar(char c) { return static_cast<char>(kTables.lower[U(c)]); }

std::string AnsiUpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AnsiUpCaseChar(c);
  return out;
}

std::string AnsiLowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AnsiLowCaseChar(c);
  return out;
}

bool IsCharAlpha(char c) { return (kTables.flags[U(c)] & kAlpha) != 0; }
bool IsCharAlphaNumeric(char c) { return (kTables.flags[U(c)] & (kAlpha | kDigit)) != 0; }
bool IsCharUpper(char c) { return (kTables.flags[U(c)] & kUpper) != 0; }
bool IsCharLower(char c) { return (kTables.flags[U(c)] & kLower) != 0; }

std::u16string WideUpperCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    int b = ByteOf(c);
    // Characters outside the page are left as they are. Those inside go through the byte case map
    // and back to their code point.
    if (b >= 0) c = CodePoint(kTables.upper[static_cast<unsigned>(b)]);
  }
  return out;
}

std::u16string WideLowerCase(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) {
    int b = ByteOf(c);
    if (b >= 0) c = CodePoint(kTables.lower[static_cast<unsigned>(b)]);
  }
  return out;
}

// --- collation ----------------------------------------------------------------

Integer AnsiCompareStr(std::string_view a, std::string_view b) { return Collate(a, b, true, NarrowWeight); }
Integer AnsiCompareText(std::string_view a, std::string_view b) { return Collate(a, b, false, NarrowWeight); }
bool AnsiSameStr(std::string_view a, std::string_view b) { return a == b; }
bool AnsiSameText(std::string_view a, std::string_view b) { return AnsiCompareText(a, b) == 0; }

Integer AnsiStrComp(const char* a, const char* b) { return AnsiCompareStr(ZView(a), ZView(b)); }
Integer AnsiStrIComp(const char* a, const char* b) { return AnsiCompareText(ZView(a), ZView(b)); }
Integer AnsiStrLComp(const char* a, const char* b, size_t maxLen) {
  return AnsiCompareStr(ZView(a, maxLen), ZView(b, maxLen));
}
Integer AnsiStrLIComp(const char* a, const char* b, size_t maxLen) {
  return AnsiCompareText(ZView(a, maxLen), ZView(b, maxLen));
}

Integer WideCompareStr(std::u16string_view a, std::u16string_view b) { return Collate(a, b, true, WideWeight); }
Integer WideCompareText(std::u16string_view a, std::u16string_view b) { return Collate(a, b, false, WideWeight); }
bool WideSameText(std::u16string_view a, std::u16string_view b) { return WideCompareText(a, b) == 0; }
