/*
 * Converts one field value from one engine field type to another, writing into a destination
 * buffer or, when either pointer is null, only checking whether the pair of types converts.
 * ConvertFieldValue dispatches on the source type: integer sources go through ReadInteger and
 * FromInteger, narrow text through ReadNarrowText and FromText, and wide text, floats, dates and
 * byte arrays are handled inline. Every path writes through Put, PutFloat, PutCurrency or
 * WriteText and returns 0 or DBIERR_INVALIDFLDXFORM. Text holding numbers is parsed after the
 * current thousand separator is stripped.
 */
#include "db/storage/ffconvff.h"

#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "db/storage/ffstdate.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

// fftExtended values are copied byte for byte into and out of a long double, so the build must use
// the 80-bit x87 format; otherwise compilation stops here.
static_assert(std::numeric_limits<long double>::digits == 64,
              "fftExtended needs the x87 80-bit long double");

// Only the 10 stored bytes are copied in; the bytes of the long double beyond them stay zero.
long double ffReadExtended(const void* p) {
  long double v = 0;
  std::memset(&v, 0, sizeof v);
  std::memcpy(&v, p, 10);
  return v;
}

// Only the first 10 bytes of the long double's representation are written, so the field needs
// exactly 10 bytes.
void ffWriteExtended(void* p, long double v) {
  unsigned char b[sizeof(long double)];
  std::memcpy(b, &v, sizeof v);
  std::memcpy(p, b, 10);
}

// Removes every occurrence of the separator: with ',' the text "1,234,567" becomes "1234567". A
// zero separator leaves the text unchanged.
std::string ffStripThousandSeparators(std::string_view text) {
  std::string s(text);
  const char sep = FormatSettings.ThousandSeparator;
  if (sep == '\0') return s;
  for (auto pos = s.find(sep); pos != std::string::npos; pos = s.find(sep)) s.erase(pos, 1);
  return s;
}

namespace {

// Every refusal returns this one code, whether the pair of types has no conversion or the value is
// out of range or too long.
constexpr Integer kBad = DBIERR_INVALIDFLDXFORM;
// Decimal text of a number written into a text field holds at most this much.
constexpr size_t kMaxNumberText = 11;

// IsText covers short, zero-terminated and wide strings only; fftChar and fftWideChar are handled
// apart from them.
bool IsShortStr(TffFieldType t) { return t == fftShortString || t == fftShortAnsiStr; }
bool IsNullStr(TffFieldType t) { return t == fftNullString || t == fftNullAnsiStr; }
bool IsText(TffFieldType t) { return IsShortStr(t) || IsNullStr(t) || t == fftWideString; }
bool IsFloatDest(TffFieldType t) { return t == fftSingle || t == fftDouble || t == fftExtended; }

// Get and Put copy through memcpy, so field buffers need no alignment for T.
template <typename T>
T Get(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void Put(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The text of a short-string or zero-terminated field, never read past the
// field (a corrupt length byte is cut to the field).
std::string ReadNarrowText(const void* src, TffFieldType t, Integer srcLength) {
  const auto* b = static_cast<const char*>(src);
  if (srcLength <= 0) return {};
  if (IsShortStr(t)) {
    size_t n = static_cast<unsigned char>(b[0]);
    // The length byte counts only the text after it, so at most srcLength - 1 characters are read:
    // with srcLength 5 and a length byte of 200, 4 characters come back.
    n = std::min<size_t>(n, size_t(srcLength - 1));
    return std::string(b + 1, n);
  }
  // Zero-terminated text ends at the first zero byte or at srcLength, whichever comes first.
  size_t n = 0;
  while (n < size_t(srcLength) && b[n] != '\0') ++n;
  return std::string(b, n);
}

// Decodes little-endian UTF-16 units two bytes at a time, stopping at a zero unit or when fewer
// than two bytes remain; an odd last byte is ignored.
std::u16string ReadWideText(const void* src, Integer srcLength) {
  const auto* b = static_cast<const unsigned char*>(src);
  std::u16string w;
  for (Integer i = 0; i + 1 < srcLength; i += 2) {
    const char16_t c = char16_t(b[i] | (b[i + 1] << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  return w;
}

// Writes `s` into a text field; false (nothing written) when it does not fit.
bool WriteText(void* dest, TffFieldType t, Integer destLength, std::string_view s) {
  auto* b = static_cast<unsigned char*>(dest);
  if (t == fftWideString) {
    // A wide field of destLength bytes holds destLength / 2 - 1 characters plus a zero terminator:
    // 10 bytes take at most 4. Each narrow character is widened and stored low byte first.
    if (destLength / 2 - 1 < 0 || s.size() > size_t(destLength / 2 - 1)) return false;
    std::memset(b, 0, size_t(destLength));
    for (size_t i = 0; i < s.size(); ++i) {
      const char16_t c = AnsiCharToWide(s[i]);
      b[2 * i] = Byte(c);
      b[2 * i + 1] = Byte(c >> 8);
    }
    return true;
  }
  // Narrow fields keep one byte for the length or the terminator, and text is also capped at
  // ffcMaxShStr; the field is zeroed first, so bytes after the text are zero.
  if (destLength < 1 || s.size() > size_t(destLength - 1) || s.size() > ffcMaxShStr) return false;
  std::memset(b, 0, size_t(destLength));
  if (IsShortStr(t)) {
    b[0] = Byte(s.size());
    std::memcpy(b + 1, s.data(), s.size());
  } else {
    std::memcpy(b, s.data(), s.size());
  }
  return true;
}

bool WriteNumberText(void* dest, TffFieldType t, Integer destLength, const std::string& s) {
  // Number text longer than kMaxNumberText characters is refused even when the field itself is
  // larger.
  if (s.size() > kMaxNumberText) return false;
  return WriteText(dest, t, destLength, s);
}

// Rounds to the nearest whole number, halves to even.
bool RoundToInt64(long double v, Int64& out) {
  // Infinity and NaN fail. The bounds are -2^63 inclusive and 2^63 exclusive, exactly the Int64
  // range, so the cast below cannot overflow.
  if (!std::isfinite(v)) return false;
  const long double r = std::nearbyintl(v);
  if (r < -9223372036854775808.0L || r >= 9223372036854775808.0L) return false;
  out = Int64(r);
  return true;
}

bool PutFloat(void* dest, TffFieldType t, long double v) {
  switch (t) {
    case fftSingle:
      // Finite values beyond the type's largest magnitude are refused rather than turned into
      // infinity; infinities and NaN are stored as they are.
      if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return false;
      Put<float>(dest, float(v));
      return true;
    case fftDouble:
      if (std::isfinite(v) && std::fabs(v) > DBL_MAX) return false;
      Put<double>(dest, double(v));
      return true;
    case fftExtended:
      ffWriteExtended(dest, v);
      return true;
    default:
      return false;
  }
}

// Currency is an Int64 of ten-thousandths: 12.34567 scales to 123456.7 and rounds to 123457. A
// scaled value outside Int64 fails.
bool PutCurrency(void* dest, long double value) {
  Int64 c;
  if (!RoundToInt64(value * 10000.0L, c)) return false;
  Put<Int64>(dest, c);
  return true;
}

// A whole number (of an integer source type) into `dest`. `allowed` answers
// the pair of types only.
Integer FromInteger(Int64 v, void* dest, TffFieldType srcType, TffFieldType destType, Integer destLength,
                    bool check) {
  // This switch decides by type alone. fftInt16 accepts Byte, Int8 and Int16 sources but not
  // Word16, which can exceed 32767; Word32, AutoInc, float, comp, currency and text destinations
  // accept any integer source.
  bool ok = false;
  switch (destType) {
    case fftByte: ok = srcType == fftByte; break;
    case fftInt8: ok = srcType == fftInt8; break;
    case fftWord16: ok = srcType == fftByte || srcType == fftWord16; break;
    case fftInt16: ok = srcType == fftByte || srcType == fftInt8 || srcType == fftInt16; break;
    case fftWord32:
    case fftAutoInc: ok = true; break;
    case fftInt32:
      ok = srcType == fftByte || srcType == fftWord16 || srcType == fftInt8 || srcType == fftInt16 ||
           srcType == fftInt32;
      break;
    case fftSingle: case fftDouble: case fftExtended: case fftComp: case fftCurrency: ok = true; break;
    default: ok = IsText(destType); break;
  }
  if (!ok) return kBad;
  // In check mode v is 0 and never stored; the answer depends on the types only.
  if (check) return 0;
  switch (destType) {
    case fftByte: Put<Byte>(dest, Byte(v)); return 0;
    case fftInt8: Put<int8_t>(dest, int8_t(v)); return 0;
    case fftWord16: Put<Word>(dest, Word(v)); return 0;
    case fftInt16: Put<int16_t>(dest, int16_t(v)); return 0;
    case fftWord32:
    case fftAutoInc:
      // Because any integer source reaches these types, the value itself is checked here:
      // negatives and values above 0xFFFFFFFF are refused.
      if (v < 0 || v > Int64(0xFFFFFFFF)) return kBad;
      Put<DWORD>(dest, DWORD(v));
      return 0;
    case fftInt32: Put<Integer>(dest, Integer(v)); return 0;
    case fftComp: Put<Int64>(dest, v); return 0;
    case fftCurrency: return PutCurrency(dest, (long double)v) ? 0 : kBad;
    case fftSingle: case fftDouble: case fftExtended:
      return PutFloat(dest, destType, (long double)v) ? 0 : kBad;
    default:
      // The decimal text must pass WriteNumberText's length cap, so -2147483648 (11 characters)
      // fits and nothing longer does.
      return WriteNumberText(dest, destType, destLength, IntToStr(v)) ? 0 : kBad;
  }
}

// Widens each integer type to Int64 with its sign kept; fftInt32 and any other type are read as a
// 32-bit Integer.
Int64 ReadInteger(const void* src, TffFieldType t) {
  switch (t) {
    case fftByte: return Get<Byte>(src);
    case fftWord16: return Get<Word>(src);
    case fftWord32: case fftAutoInc: return Get<DWORD>(src);
    case fftInt8: return Get<int8_t>(src);
    case fftInt16: return Get<int16_t>(src);
    default: return Get<Integer>(src);
  }
}

// A text source (already read) into `dest`.
Integer FromText(const std::string& s, void* dest, TffFieldType destType, Integer destLength, Integer srcLength,
                 bool check) {
  // This switch only decides whether the destination can take text. BLOB destinations return 0
  // with nothing written, even outside check mode.
  switch (destType) {
    case fftChar: case fftWideChar: case fftByte: case fftWord16: case fftWord32: case fftAutoInc:
    case fftInt16: case fftInt32: case fftSingle: case fftDouble: case fftExtended: case fftComp:
    case fftCurrency: case fftShortString: case fftShortAnsiStr: case fftNullString:
    case fftNullAnsiStr: case fftWideString:
      break;
    default:
      if (ffIsBLOBType(destType)) return 0;
      return kBad;
  }
  if (check) return 0;
  const Integer L = std::min(destLength, srcLength);
  // Parses after stripping separators and fails on text that is not a whole number or lies outside
  // [lo, hi]: "1,000" parses as 1000 and is refused for fftByte.
  auto whole = [&](Int64 lo, Int64 hi, Int64& v) {
    return TryStrToInt64(ffStripThousandSeparators(s), v) && v >= lo && v <= hi;
  };
  Int64 v = 0;
  switch (destType) {
    case fftChar: Put<char>(dest, s.empty() ? '\0' : s[0]); return 0;
    case fftWideChar: Put<char16_t>(dest, s.empty() ? u'\0' : AnsiCharToWide(s[0])); return 0;
    case fftByte:
      if (!whole(0, 255, v)) return kBad;
      Put<Byte>(dest, Byte(v));
      return 0;
    case fftWord16:
      if (!whole(0, 65535, v)) return kBad;
      Put<Word>(dest, Word(v));
      return 0;
    case fftWord32: case fftAutoInc:
      if (!whole(0, 0xFFFFFFFFLL, v)) return kBad;
      Put<DWORD>(dest, DWORD(v));
      return 0;
    case fftInt16:
      if (!whole(-32768, 32767, v)) return kBad;
      Put<int16_t>(dest, int16_t(v));
      return 0;
    case fftInt32:
      if (!whole(INT32_MIN, INT32_MAX, v)) return kBad;
      Put<Integer>(dest, Integer(v));
      return 0;
    case fftSingle: case fftDouble: case fftExtended: case fftComp: case fftCurrency: {
      const long double f = StrToFloat(ffStripThousandSeparators(s));
      if (destType == fftCurrency) return PutCurrency(dest, f) ? 0 : kBad;
      // Comp rounds the parsed value to a whole number through RoundToInt64, so "12.5" is stored
      // as 12.
      if (destType == fftComp) {
        Int64 c;
        if (!RoundToInt64(f, c)) return kBad;
        Put<Int64>(dest, c);
        return 0;
      }
      return PutFloat(dest, destType, f) ? 0 : kBad;
    }
    case fftWideString: {
      // Wide destinations cut the text to the characters the field holds instead of refusing it.
      const size_t n = std::min<size_t>(s.size(), size_t(std::max(destLength / 2 - 1, 0)));
      return WriteText(dest, destType, destLength, s.substr(0, n)) ? 0 : kBad;
    }
    // With a 6-byte source and a 10-byte destination, L is 6 and at most 5 characters are written.
    default: {
      // Short and zero-terminated strings: the first L - 1 characters.
      const size_t n = std::min<size_t>(s.size(), size_t(std::max(L - 1, 0)));
      return WriteText(dest, destType, destLength, s.substr(0, n)) ? 0 : kBad;
    }
  }
}

}  // namespace

Integer ConvertFieldValue(const void* source, void* dest, TffFieldType srcType, TffFieldType destType,
                          Integer destLength, Integer srcLength) {
  // Type values above fftWideString have no conversions, which relies on the enum's order.
  if (srcType > fftWideString || destType > fftWideString) return kBad;
  // A null source or dest puts every path in check mode: only the type pair is tested, and nothing
  // is read or written.
  const bool check = source == nullptr || dest == nullptr;
  const Integer L = std::min(destLength, srcLength);

  switch (srcType) {
    case fftBoolean: {
      // In check mode the source is not read and b stays false.
      const bool b = !check && Get<Byte>(source) != 0;
      switch (destType) {
        case fftBoolean: case fftByte: case fftInt8:
          if (!check) Put<Byte>(dest, b ? 1 : 0);
          return 0;
        case fftChar:
          if (!check) Put<char>(dest, b ? 'Y' : 'N');
          return 0;
        case fftWideChar:
          if (!check) Put<char16_t>(dest, b ? u'Y' : u'N');
          return 0;
        // Int16 is written through a Word; 1 and 0 have the same bytes either way.
        case fftWord16: case fftInt16:
          if (!check) Put<Word>(dest, b ? 1 : 0);
          return 0;
        case fftWord32: case fftInt32:
          if (!check) Put<DWORD>(dest, b ? 1 : 0);
          return 0;
        default:
          if (!IsText(destType)) return kBad;
          if (check) return 0;
          return WriteText(dest, destType, destLength, b ? "Y" : "N") ? 0 : kBad;
      }
    }
    case fftChar:
    case fftWideChar: {
      const bool wide = srcType == fftWideChar;
      // BLOB destinations return 0 with nothing written.
      if (ffIsBLOBType(destType)) return 0;
      if (destType != fftChar && destType != fftWideChar && !IsText(destType)) return kBad;
      if (check) return 0;
      // Both forms are computed, the narrow character widened or the wide one narrowed, so either
      // destination width gets its matching form.
      const char16_t w = wide ? Get<char16_t>(source) : AnsiCharToWide(Get<char>(source));
      const char c = wide ? WideCharToAnsi(w) : Get<char>(source);
      switch (destType) {
        case fftChar: Put<char>(dest, c); return 0;
        case fftWideChar: Put<char16_t>(dest, w); return 0;
        case fftWideString: {
          // A wide string destination needs 4 bytes: the character and a zero terminator.
          if (destLength < 4) return kBad;
          auto* b = static_cast<Byte*>(dest);
          std::memset(b, 0, size_t(destLength));
          b[0] = Byte(w);
          b[1] = Byte(w >> 8);
          return 0;
        }
        default: return WriteText(dest, destType, destLength, std::string(1, c)) ? 0 : kBad;
      }
    }
    case fftByte: case fftWord16: case fftWord32: case fftAutoInc: case fftInt8: case fftInt16:
    case fftInt32:
      return FromInteger(check ? 0 : ReadInteger(source, srcType), dest, srcType, destType, destLength, check);
    case fftSingle: case fftDouble: case fftExtended: {
      // Floats go to Currency or to a float at least as wide: Single to Single, Double or
      // Extended; Double to Double or Extended; Extended to Extended only.
      const bool ok = destType == fftCurrency || destType == fftExtended ||
                      (destType == fftDouble && srcType != fftExtended) ||
                      (destType == fftSingle && srcType == fftSingle);
      if (!ok) return kBad;
      if (check) return 0;
      long double v = srcType == fftSingle   ? (long double)Get<float>(source)
                      : srcType == fftDouble ? (long double)Get<double>(source)
                                             : ffReadExtended(source);
      if (destType == fftCurrency) return PutCurrency(dest, v) ? 0 : kBad;
      return PutFloat(dest, destType, v) ? 0 : kBad;
    }
    // Comp converts only to Comp, copied as 8 bytes.
    case fftComp:
      if (destType != fftComp) return kBad;
      if (!check) Put<Int64>(dest, Get<Int64>(source));
      return 0;
    case fftCurrency: {
      if (destType != fftCurrency && !IsFloatDest(destType)) return kBad;
      if (check) return 0;
      const Int64 c = Get<Int64>(source);
      if (destType == fftCurrency) {
        Put<Int64>(dest, c);
        return 0;
      }
      // The stored ten-thousandths are divided back: 123457 becomes 12.3457.
      return PutFloat(dest, destType, (long double)c / 10000.0L) ? 0 : kBad;
    }
    case fftStDate:
      if (destType != fftStDate && destType != fftDateTime) return kBad;
      if (check) return 0;
      if (destType == fftStDate) {
        Put<Integer>(dest, Get<Integer>(source));
      } else {
        // The offset added here is subtracted again on the DateTime to StDate path below.
        Put<double>(dest, ffStDateToDateTime(Get<Integer>(source)) + 693594.0);
      }
      return 0;
    case fftStTime:
      if (destType != fftStTime && destType != fftDateTime) return kBad;
      if (check) return 0;
      if (destType == fftStTime) {
        Put<Integer>(dest, Get<Integer>(source));
      } else {
        Put<double>(dest, ffStTimeToDateTime(Get<Integer>(source)));
      }
      return 0;
    case fftDateTime: {
      if (destType != fftStDate && destType != fftStTime && destType != fftDateTime) return kBad;
      if (check) return 0;
      const double v = Get<double>(source);
      if (destType == fftDateTime) Put<double>(dest, v);
      else if (destType == fftStDate) Put<Integer>(dest, ffDateTimeToStDate(v - 693594.0));
      else Put<Integer>(dest, ffDateTimeToStTime(v - 693594.0));
      return 0;
    }
    // Copies min(destLength, srcLength) bytes with memmove, so overlapping buffers are allowed and
    // the rest of a longer destination is left unchanged.
    case fftByteArray:
      if (ffIsBLOBType(destType)) return 0;
      if (destType != fftByteArray) return kBad;
      if (check) return 0;
      if (L > 0) std::memmove(dest, source, size_t(L));
      return 0;
    case fftShortString: case fftShortAnsiStr: case fftNullString: case fftNullAnsiStr:
      // In check mode an empty string is passed and the source is not read.
      return FromText(check ? std::string() : ReadNarrowText(source, srcType, srcLength), dest, destType,
                      destLength, srcLength, check);
    case fftWideString: {
      if (ffIsBLOBType(destType)) return 0;
      if (destType != fftChar && destType != fftWideChar && !IsText(destType)) return kBad;
      if (check) return 0;
      const std::u16string w = ReadWideText(source, srcLength);
      switch (destType) {
        case fftChar: Put<char>(dest, w.empty() ? '\0' : WideCharToAnsi(w[0])); return 0;
        case fftWideChar: Put<char16_t>(dest, w.empty() ? u'\0' : w[0]); return 0;
        case fftWideString: {
          // L - 2 bytes of the source, then a zero wide character.
          if (L < 2) return kBad;
          auto* b = static_cast<Byte*>(dest);
          std::memset(b, 0, size_t(destLength));
          // The copy length is rounded down to an even count: L 9 gives 7, then 6 bytes, 3
          // characters; the zeroed field supplies the terminator.
          std::memcpy(b, source, size_t((L - 2) & ~1));
          return 0;
        }
        default: {
          // Narrow destinations take at most destLength - 1 wide characters, converted by
          // WideToAnsi before WriteText checks the fit.
          const size_t n = std::min<size_t>(w.size(), size_t(std::max(destLength - 1, 0)));
          return WriteText(dest, destType, destLength, WideToAnsi(w.substr(0, n))) ? 0 : kBad;
        }
      }
    }
    default:
      // A BLOB source converts only to a BLOB destination, with nothing copied.
      if (ffIsBLOBType(srcType)) return ffIsBLOBType(destType) ? 0 : kBad;
      return kBad;
  }
}
