/*
 * Converts numbers and strings to and from text and builds TFormatSettings from a locale. Float
 * output first turns a double into a DecimalDigits value with ToDigits, rounds it with
 * RoundSignificant or RoundDecimals, and then renders it through FixedText, ScientificText or
 * GeneralText. Format reads each %-specifier, checks the type of the matching TVarRec and pads the
 * result to the width. FormatFloat splits a picture into up to three sections, and each is handled
 * by Analyse, then RenderNumber, then ApplySection. The overloads without a settings argument read
 * the shared FormatSettings object.
 */
#include "platform/rtl/sysutils.h"

#include <iconv.h>
#include <langinfo.h>
#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/rtl/codepage.h"

void Abort() { throw EAbort("Operation aborted"); }

// The message puts the code and the strerror text on separate lines, and the thrown EOSError also
// carries `err` itself; the function never returns.
void RaiseLastOSError(int err) {
  std::string text = "System Error.  Code: " + std::to_string(err) + ".\n" + std::strerror(err);
  throw EOSError(text, err);
}

namespace {

// ---------------------------------------------------------------------------
// Decimal digits of a double, rounded the way the formatting routines need.
// ---------------------------------------------------------------------------

// value = 0.d1 d2 d3 ... x 10^exp; `digits` has no leading or trailing
// zeros and is empty for zero.
struct DecimalDigits {
  // Taken from signbit, so -0.0 counts as negative; callers print a '-' only when digits is
  // non-empty, which keeps "-0" out of every output.
  bool negative = false;
  // Example: 123.45 is digits "12345" with exp 3, and 0.05 is digits "5" with exp -1.
  std::string digits;
  int exp = 0;
};

// Resetting exp when no digits remain gives zero a single form (empty digits, exp 0), which the
// callers test with digits.empty().
void StripTrailingZeros(DecimalDigits& d) {
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  if (d.digits.empty()) d.exp = 0;
}

// 17 significant digits identify a double exactly, so rounding this text
// half away from zero rounds the value the way a reader of the number
// expects (0.125 -> 0.13) without inventing digits beyond the double's.
DecimalDigits ToDigits(double v) {
  DecimalDigits d;
  d.negative = std::signbit(v);
  if (v == 0) return d;
  char buf[64];
  // Precision 16 in scientific form gives 17 significant digits: 0.125 becomes
  // "1.2500000000000000e-01", which yields digits "125" and exp 0 after the trailing zeros are
  // stripped.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific, 16);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i)
    if (text[i] >= '0' && text[i] <= '9') d.digits.push_back(text[i]);
  int exponent = 0;
  // The '+' of a positive exponent is skipped because from_chars for integers accepts no leading
  // '+'; a '-' is kept and parsed.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // Scientific text has one digit before the point (d.ddd x 10^e), while DecimalDigits counts from
  // 0.ddd, so the exponent shifts by one.
  d.exp = exponent + 1;
  size_t lead = d.digits.find_first_not_of('0');
  d.digits.erase(0, lead == std::string::npos ? d.digits.size() : lead);
  StripTrailingZeros(d);
  return d;
}

// Keeps `keep` significant digits, rounding half away from zero.
void RoundSignificant(DecimalDigits& d, int keep) {
  // keep < 0 means the first digit lies below the rounding place, so the value rounds to zero.
  // Example: 0.001 (exp -2) at 1 decimal gives keep -1, which clears it.
  if (static_cast<int>(d.digits.size()) <= keep) return;
  if (keep < 0) {
    d.digits.clear();
    d.exp = 0;
    return;
  }
  // keep 0 is valid. For 0.5 at 0 decimals the '5' rounds up, digits become empty, and the carry
  // below inserts "1" with exp 1, giving 1.
  bool up = d.digits[static_cast<size_t>(keep)] >= '5';
  d.digits.resize(static_cast<size_t>(keep));
  if (up) {
    int i = keep - 1;
    // Example: "1995" kept to 3 digits becomes "200". With "999" kept to 2, every digit turns to
    // '0', a '1' is prepended and exp grows by one, so 99.9 becomes 100.
    while (i >= 0 && d.digits[static_cast<size_t>(i)] == '9') {
      d.digits[static_cast<size_t>(i)] = '0';
      --i;
    }
    if (i < 0) {
      d.digits.insert(d.digits.begin(), '1');
      ++d.exp;
    } else {
      ++d.digits[static_cast<size_t>(i)];
    }
  }
  // A carry leaves trailing zeros ("200"), and these must go to keep the no-trailing-zero rule.
  StripTrailingZeros(d);
}

void RoundDecimals(DecimalDigits& d, int decimals) {
  if (d.digits.empty()) return;
  // The number of significant digits to keep is the count of integer digits plus `decimals`.
  // Example: 123.456 (exp 3) at 2 decimals keeps 5 digits, giving "12346", i.e. 123.46.
  RoundSignificant(d, d.exp + decimals);
}

char DigitAt(const DecimalDigits& d, int pos) {
  // Positions before the first digit or past the last read as '0'. This supplies leading fraction
  // zeros, for example positions -1 and 0 of 0.05 give "05", and it also supplies trailing
  // padding.
  if (pos < 0 || pos >= static_cast<int>(d.digits.size())) return '0';
  return d.digits[static_cast<size_t>(pos)];
}

std::string GroupThousands(const std::string& intDigits, char sep) {
  // A '\0' separator turns grouping off. Otherwise a separator follows every digit whose remaining
  // count to the right is a positive multiple of 3, so "1234567" becomes "1,234,567".
  if (sep == '\0' || intDigits.size() <= 3) return intDigits;
  std::string out;
  size_t n = intDigits.size();
  for (size_t i = 0; i < n; ++i) {
    out.push_back(intDigits[i]);
    size_t left = n - 1 - i;
    if (left > 0 && left % 3 == 0) out.push_back(sep);
  }
  return out;
}

std::string IntegerDigits(const DecimalDigits& d) {
  // Values below 1, and zero, give "0". A larger exp than there are digits pads with zeros, so
  // "12" with exp 4 gives "1200".
  if (d.digits.empty() || d.exp <= 0) return "0";
  std::string s;
  for (int i = 0; i < d.exp; ++i) s.push_back(DigitAt(d, i));
  return s;
}

// Fixed notation without sign; `d` must already be rounded.
std::string FixedText(const DecimalDigits& d, int decimals, bool thousands, const TFormatSettings& fs) {
  std::string out = IntegerDigits(d);
  if (thousands) out = GroupThousands(out, fs.ThousandSeparator);
  if (decimals > 0) {
    out.push_back(fs.DecimalSeparator);
    // Fraction digits start at index exp. For 0.05 with 2 decimals these are positions -1 and 0,
    // giving "0.05".
    for (int k = 0; k < decimals; ++k) out.push_back(DigitAt(d, d.exp + k));
  }
  return out;
}

// Format's 'e' passes 3 digits with a '+', so 1.5e5 ends in "E+005". GeneralText passes 0 digits
// and no '+', giving "E5" or "E-5".
std::string ExponentDigits(int exponent, int minDigits, bool plus) {
  std::string s;
  if (exponent < 0) s.push_back('-');
  else if (plus) s.push_back('+');
  std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
  if (static_cast<int>(digits.size()) < minDigits) digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), '0');
  return s + digits;
}

// Scientific notation without sign: `precision` significant digits.
std::string ScientificText(DecimalDigits d, int precision, int expDigits, const TFormatSettings& fs) {
  // `d` is a copy here, so this rounding does not reach the caller; Format's 'e' branch therefore
  // rounds its own value again. Zero prints as "0" followed by zero digits and "E+000".
  RoundSignificant(d, precision);
  std::string out(1, DigitAt(d, 0));
  if (precision > 1) {
    out.push_back(fs.DecimalSeparator);
    for (int k = 1; k < precision; ++k) out.push_back(DigitAt(d, k));
  }
  int exponent = d.digits.empty() ? 0 : d.exp - 1;
  return out + "E" + ExponentDigits(exponent, expDigits, true);
}

// General notation without sign; `d` must already be rounded to precision.
std::string GeneralText(const DecimalDigits& d, int precision, int expDigits, const TFormatSettings& fs) {
  if (d.digits.empty()) return "0";
  int n = static_cast<int>(d.digits.size());
  std::string out;
  // Scientific form is chosen when the integer part has more digits than `precision`, or when the
  // value is below 0.0001. So 1e15 at precision 15 (exp 16) gives "1E15", 0.0001 (exp -3) gives
  // "0.0001", and 0.00001 (exp -4) gives "1E-5".
  if (d.exp > precision || d.exp < -3) {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back(fs.DecimalSeparator);
      out.append(d.digits, 1, std::string::npos);
    }
    return out + "E" + ExponentDigits(d.exp - 1, expDigits, false);
  }
  if (d.exp <= 0) {
    out = "0";
    out.push_back(fs.DecimalSeparator);
    // -exp zeros come right after the point, so 0.05 (exp -1) becomes "0.05".
    out.append(static_cast<size_t>(-d.exp), '0');
    return out + d.digits;
  }
  for (int i = 0; i < d.exp; ++i) out.push_back(DigitAt(d, i));
  if (n > d.exp) {
    out.push_back(fs.DecimalSeparator);
    out.append(d.digits, static_cast<size_t>(d.exp), std::string::npos);
  }
  return out;
}

// Text for NaN and infinities, or empty for finite values.
std::string SpecialText(double v) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  return {};
}

std::string SignedGeneral(double v, int precision, const TFormatSettings& fs) {
  std::string special = SpecialText(v);
  if (!special.empty()) return special;
  DecimalDigits d = ToDigits(v);
  RoundSignificant(d, precision);
  std::string body = GeneralText(d, precision, 0, fs);
  // Rounding to 15 significant digits never empties a non-zero value, so only a zero here drops
  // the sign; -0.0 prints as "0".
  return (d.negative && !d.digits.empty()) ? "-" + body : body;
}

// Places the currency text and the sign of an amount.
std::string FormatCurrencyText(const std::string& amount, bool negative, const TFormatSettings& fs) {
  // CurrencyFormat picks one of 4 positive layouts and NegCurrFormat one of 16 negative ones. Any
  // value outside these ranges falls to the default layout: "$1.50" for positive amounts and
  // "($1.50)" for negative ones, with c = "$".
  const std::string& c = fs.CurrencyString;
  if (!negative) {
    switch (fs.CurrencyFormat) {
      case 1: return amount + c;
      case 2: return c + " " + amount;
      case 3: return amount + " " + c;
      default: return c + amount;
    }
  }
  const std::string& a = amount;
  switch (fs.NegCurrFormat) {
    case 1: return "-" + c + a;
    case 2: return c + "-" + a;
    case 3: return c + a + "-";
    case 4: return "(" + a + c + ")";
    case 5: return "-" + a + c;
    case 6: return a + "-" + c;
    case 7: return a + c + "-";
    case 8: return "-" + a + " " + c;
    case 9: return "-" + c + " " + a;
    case 10: return a + " " + c + "-";
    case 11: return c + " " + a + "-";
    case 12: return c + " -" + a;
    case 13: return a + "- " + c;
    case 14: return "(" + c + " " + a + ")";
    case 15: return "(" + a + " " + c + ")";
    default: return "(" + c + a + ")";
  }
}

std::string HexDigits(UInt64 v, int minDigits) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s;
  // The do-while makes 0 give "0". minDigits only adds leading zeros and never cuts digits, so 255
  // with 4 digits gives "00FF".
  do {
    s.insert(s.begin(), kHex[v & 15]);
    v >>= 4;
  } while (v != 0);
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, static_cast<size_t>(minDigits) - s.size(), '0');
  return s;
}

std::string UnsignedDigits(UInt64 v, int minDigits) {
  std::string s = std::to_string(v);
  // Format passes prec as minDigits; -1 (no precision) adds no zeros.
  if (static_cast<int>(s.size()) < minDigits) s.insert(0, static_cast<size_t>(minDigits) - s.size(), '0');
  return s;
}

[[noreturn]] void InvalidFormat(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

[[noreturn]] void ArgumentMissing(std::string_view fmt) {
  throw EConvertError("No argument for format '" + std::string(fmt) + "'");
}

bool IsIntegerArg(const TVarRec& a) { return a.VType() == TVarRec::vtInteger || a.VType() == TVarRec::vtInt64; }

// The cap Format puts on float precision and decimals, and on the integer digits that 'f' prints
// in fixed form.
constexpr int kMaxFloatDigits = 18;

}  // namespace

// ---------------------------------------------------------------------------
// Format
// ---------------------------------------------------------------------------

std::string Format(std::string_view fmt, const std::vector<TVarRec>& args) {
  return Format(fmt, args, FormatSettings);
}

std::string Format(std::string_view fmt, const std::vector<TVarRec>& args, const TFormatSettings& fs) {
  std::string out;
  size_t argIndex = 0;
  size_t i = 0;
  const size_t n = fmt.size();

  auto nextArg = [&]() -> const TVarRec& {
    // Throws when the specifiers need more arguments than were given; '*' widths count as
    // arguments too.
    if (argIndex >= args.size()) ArgumentMissing(fmt);
    return args[argIndex++];
  };
  // Reads a decimal number or "*"; false when neither is there.
  auto readNumber = [&](Int64& value) -> bool {
    // '*' takes the value from the next argument, which must be an integer. That value may be
    // negative, while written numbers are limited to 1000000.
    if (i < n && fmt[i] == '*') {
      ++i;
      const TVarRec& a = nextArg();
      if (!IsIntegerArg(a)) InvalidFormat(fmt);
      value = a.AsInt64();
      return true;
    }
    if (i >= n || fmt[i] < '0' || fmt[i] > '9') return false;
    value = 0;
    while (i < n && fmt[i] >= '0' && fmt[i] <= '9') {
      value = value * 10 + (fmt[i] - '0');
      if (value > 1000000) InvalidFormat(fmt);
      ++i;
    }
    return true;
  };

  while (i < n) {
    char c = fmt[i];
    if (c != '%') {
      out.push_back(c);
      ++i;
      continue;
    }
    ++i;
    // A '%' at the very end of fmt is an error, and "%%" gives a literal percent sign.
    if (i >= n) InvalidFormat(fmt);
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    bool left = false;
    Int64 width = -1;
    Int64 prec = -1;
    Int64 number = 0;
    // A specifier has the form %[index:][-][width][.prec]type. A number followed by ':' sets
    // argIndex, and later specifiers continue from it. Example: "%1:s %0:s %s" with args "a","b"
    // gives "b a b".
    bool haveNumber = readNumber(number);
    if (haveNumber && i < n && fmt[i] == ':') {
      if (number < 0) InvalidFormat(fmt);
      argIndex = static_cast<size_t>(number);
      ++i;
      haveNumber = false;
    }
    if (!haveNumber) {
      if (i < n && fmt[i] == '-') {
        left = true;
        ++i;
      }
      if (readNumber(number)) width = number;
    } else {
      // A number read first and not followed by ':' is the width. A '-' after an index still makes
      // the field left-aligned.
      width = number;
    }
    if (i < n && fmt[i] == '.') {
      ++i;
      // A '.' with no digits after it means precision 0.
      if (!readNumber(prec)) prec = 0;
    }
    if (i >= n) InvalidFormat(fmt);
    char type = fmt[i];
    if (type >= 'A' && type <= 'Z') type = static_cast<char>(type - 'A' + 'a');
    ++i;

    // The argument is fetched after any '*' arguments for width and precision, so those come first
    // in args.
    const TVarRec& arg = nextArg();
    std::string text;
    switch (type) {
      case 'd': {
        if (!IsIntegerArg(arg)) InvalidFormat(fmt);
        Int64 v = arg.AsInt64();
        // The magnitude is taken in unsigned arithmetic so that the smallest Int64 negates without
        // overflow. The sign goes on after zero padding, so "%.3d" of -5 gives "-005".
        UInt64 mag = v < 0 ? UInt64{0} - static_cast<UInt64>(v) : static_cast<UInt64>(v);
        text = UnsignedDigits(mag, static_cast<int>(prec));
        if (v < 0) text.insert(text.begin(), '-');
        break;
      }
      case 'u': {
        if (!IsIntegerArg(arg)) InvalidFormat(fmt);
        // A 32-bit argument is reinterpreted as Cardinal, so an Integer -1 prints as 4294967295.
        // An Int64 uses all 64 bits.
        UInt64 v = arg.VType() == TVarRec::vtInteger ? static_cast<UInt64>(static_cast<Cardinal>(arg.AsInt64()))
                                                     : static_cast<UInt64>(arg.AsInt64());
        text = UnsignedDigits(v, static_cast<int>(prec));
        break;
      }
      case 'x': {
        if (!IsIntegerArg(arg)) InvalidFormat(fmt);
        // The 32-bit/64-bit rule matches 'u': an Integer -1 gives "FFFFFFFF", and an Int64 -1
        // gives 16 F's.
        UInt64 v = arg.VType() == TVarRec::vtInteger ? static_cast<UInt64>(static_cast<Cardinal>(arg.AsInt64()))
                                                     : static_cast<UInt64>(arg.AsInt64());
        text = HexDigits(v, static_cast<int>(prec));
        break;
      }
      case 'e':
      case 'f':
      case 'g':
      case 'n':
      case 'm': {
        if (arg.VType() != TVarRec::vtExtended) InvalidFormat(fmt);
        double v = arg.AsExtended();
        std::string special = SpecialText(v);
        if (!special.empty()) {
          text = special;
          break;
        }
        DecimalDigits d = ToDigits(v);
        std::string body;
        if (type == 'e' || type == 'g') {
          // If the precision is missing or above 18, 15 digits are used; a precision of 0 means 1
          // digit.
          int p = (prec < 0 || prec > kMaxFloatDigits) ? 15 : static_cast<int>(prec == 0 ? 1 : prec);
          if (type == 'e') {
            body = ScientificText(d, p, 3, fs);
            // Rounds `d` itself, because ScientificText rounded only its copy; the sign test below
            // then works on the printed digits.
            RoundSignificant(d, p);
          } else {
            RoundSignificant(d, p);
            body = GeneralText(d, p, 0, fs);
          }
        } else {
          // 'f' and 'n' default to 2 decimals and 'm' to CurrencyDecimals; 'n' and 'm' group
          // thousands, and 'f' does not.
          int defaultDecimals = type == 'm' ? fs.CurrencyDecimals : 2;
          int decimals = prec < 0 ? defaultDecimals : static_cast<int>(prec > kMaxFloatDigits ? kMaxFloatDigits : prec);
          RoundDecimals(d, decimals);
          // Fixed 'f' output with more than 18 integer digits switches to general form: 1e20 (exp
          // 21) prints as "1E20".
          if (type == 'f' && d.exp > kMaxFloatDigits) {
            body = GeneralText(d, kMaxFloatDigits, 0, fs);
          } else {
            body = FixedText(d, decimals, type != 'f', fs);
          }
        }
        // A negative value that rounds to zero loses its sign. Example: -0.001 with "%.2f" leaves
        // no digits and prints "0.00".
        bool negative = d.negative && !d.digits.empty();
        if (type == 'm') {
          text = FormatCurrencyText(body, negative, fs);
        } else {
          text = negative ? "-" + body : body;
        }
        break;
      }
      case 'p': {
        if (arg.VType() != TVarRec::vtPointer) InvalidFormat(fmt);
        // Pointers always print as 16 uppercase hex digits with no prefix.
        text = HexDigits(reinterpret_cast<uintptr_t>(arg.AsPointer()), 16);
        break;
      }
      case 's': {
        if (arg.VType() == TVarRec::vtString || arg.VType() == TVarRec::vtChar) {
          text = arg.AsString();
        } else if (arg.VType() == TVarRec::vtWideString) {
          text = WideToAnsi(arg.AsWideString());
        } else {
          InvalidFormat(fmt);
        }
        // For strings, the precision is the most bytes kept.
        if (prec >= 0 && static_cast<size_t>(prec) < text.size()) text.resize(static_cast<size_t>(prec));
        break;
      }
      default:
        InvalidFormat(fmt);
    }
    // Width pads with spaces on the left, or on the right after '-', and it never shortens the
    // text.
    if (width > 0 && static_cast<size_t>(width) > text.size()) {
      size_t pad = static_cast<size_t>(width) - text.size();
      if (left) text.append(pad, ' ');
      else text.insert(0, pad, ' ');
    }
    out += text;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Integer conversions
// ---------------------------------------------------------------------------

std::string IntToStr(Int64 value) { return std::to_string(value); }

// Negative values appear as 64-bit two's complement, so -1 with 4 digits gives 16 F's.
std::string IntToHex(Int64 value, Integer digits) { return HexDigits(static_cast<UInt64>(value), digits); }

namespace {

// Parses an integer text; hex texts may use all `bits` bits (they wrap into
// the negative range), decimal texts must fit the signed range.
bool ParseInteger(std::string_view text, int bits, Int64& result) {
  // Only leading spaces are skipped; a trailing space is not a digit, so it makes the text
  // invalid.
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  bool hex = false;
  if (i < text.size() && text[i] == '$') {
    hex = true;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= text.size()) return false;
  // Example limits for 32 bits: hex up to FFFFFFFF, decimal up to 2147483647, and for a '-' sign
  // down to 2147483648, so "-2147483648" parses and "2147483648" fails.
  UInt64 limit = hex ? (bits == 64 ? ~UInt64{0} : (UInt64{1} << bits) - 1)
                     : (negative ? (UInt64{1} << (bits - 1)) : (UInt64{1} << (bits - 1)) - 1);
  UInt64 value = 0;
  unsigned base = hex ? 16 : 10;
  for (; i < text.size(); ++i) {
    char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (hex && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (hex && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    // This is the test value*base+digit <= limit rearranged so it cannot overflow; it fails as
    // soon as one more digit would pass the limit.
    if (value > (limit - digit) / base) return false;
    value = value * base + digit;
  }
  // A 32-bit hex value is reinterpreted as signed before the sign applies: "$FFFFFFFF" gives -1,
  // and "-$FFFFFFFF" gives 1.
  if (hex && bits == 32) value = static_cast<UInt64>(static_cast<Int64>(static_cast<Integer>(static_cast<Cardinal>(value))));
  Int64 signedValue = static_cast<Int64>(value);
  // Negating in unsigned arithmetic lets a negative 64-bit magnitude of 2^63 become the smallest
  // Int64.
  result = negative ? static_cast<Int64>(UInt64{0} - static_cast<UInt64>(signedValue)) : signedValue;
  return true;
}

[[noreturn]] void NotAnInteger(std::string_view text) {
  throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

}  // namespace

bool TryStrToInt(std::string_view text, Integer& value) {
  Int64 v;
  if (!ParseInteger(text, 32, v)) return false;
  value = static_cast<Integer>(v);
  return true;
}

bool TryStrToInt64(std::string_view text, Int64& value) { return ParseInteger(text, 64, value); }

Integer StrToInt(std::string_view text) {
  Integer v;
  if (!TryStrToInt(text, v)) NotAnInteger(text);
  return v;
}

Int64 StrToInt64(std::string_view text) {
  Int64 v;
  if (!TryStrToInt64(text, v)) NotAnInteger(text);
  return v;
}

// Empty text, stray characters and out-of-range values all yield defaultValue.
Integer StrToIntDef(std::string_view text, Integer defaultValue) {
  Integer v;
  return TryStrToInt(text, v) ? v : defaultValue;
}

Int64 StrToInt64Def(std::string_view text, Int64 defaultValue) {
  Int64 v;
  return TryStrToInt64(text, v) ? v : defaultValue;
}

// ---------------------------------------------------------------------------
// Float conversions
// ---------------------------------------------------------------------------

std::string FloatToStr(double value) { return FloatToStr(value, FormatSettings); }

std::string FloatToStr(double value, const TFormatSettings& settings) {
  return SignedGeneral(value, 15, settings);
}

bool TryStrToFloat(std::string_view text, double& value) { return TryStrToFloat(text, value, FormatSettings); }

bool TryStrToFloat(std::string_view text, double& value, const TFormatSettings& fs) {
  size_t b = 0;
  // Spaces are trimmed at both ends here, while ParseInteger trims only leading ones.
  size_t e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  // Rewritten in the form from_chars reads, which never depends on the locale.
  std::string ascii;
  size_t i = b;
  // A leading '+' is dropped because from_chars accepts none. The exponent's sign is copied as is,
  // since from_chars reads a sign there.
  if (i < e && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') ascii.push_back('-');
    ++i;
  }
  size_t digits = 0;
  while (i < e && text[i] >= '0' && text[i] <= '9') {
    ascii.push_back(text[i++]);
    ++digits;
  }
  // Only the settings' DecimalSeparator is accepted as the point, and it is written as '.'.
  // Thousands separators, "inf" and "nan" are all rejected.
  if (i < e && text[i] == fs.DecimalSeparator) {
    ascii.push_back('.');
    ++i;
    while (i < e && text[i] >= '0' && text[i] <= '9') {
      ascii.push_back(text[i++]);
      ++digits;
    }
  }
  // At least one digit must appear on either side of the point, so ".5" and "5." parse but "."
  // does not.
  if (digits == 0) return false;
  if (i < e && (text[i] == 'e' || text[i] == 'E')) {
    ascii.push_back('e');
    ++i;
    if (i < e && (text[i] == '+' || text[i] == '-')) ascii.push_back(text[i++]);
    size_t expDigits = 0;
    while (i < e && text[i] >= '0' && text[i] <= '9') {
      ascii.push_back(text[i++]);
      ++expDigits;
    }
    if (expDigits == 0) return false;
  }
  if (i != e) return false;
  double v = 0;
  auto res = std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
  // Values out of range for a double, such as 1e400, make from_chars report an error, and the text
  // is rejected.
  if (res.ec != std::errc() || res.ptr != ascii.data() + ascii.size()) return false;
  value = v;
  return true;
}

double StrToFloat(std::string_view text) { return StrToFloat(text, FormatSettings); }

double StrToFloat(std::string_view text, const TFormatSettings& settings) {
  double v;
  if (!TryStrToFloat(text, v, settings))
    throw EConvertError("'" + std::string(text) + "' is not a valid floating point value");
  return v;
}

double StrToFloatDef(std::string_view text, double defaultValue) {
  double v;
  // Uses the shared FormatSettings to read the decimal separator.
  return TryStrToFloat(text, v) ? v : defaultValue;
}

// ---------------------------------------------------------------------------
// FormatFloat
// ---------------------------------------------------------------------------

namespace {

std::vector<std::string_view> SplitSections(std::string_view picture) {
  std::vector<std::string_view> sections;
  size_t start = 0;
  char quote = 0;
  // Quoted ';' does not split sections. At most three sections result, and the third keeps
  // everything after the second split, later ';' included.
  for (size_t i = 0; i < picture.size(); ++i) {
    char c = picture[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';' && sections.size() < 2) {
      sections.push_back(picture.substr(start, i - start));
      start = i + 1;
    }
  }
  sections.push_back(picture.substr(start));
  return sections;
}

// What a section asks for.
struct PictureInfo {
  int intPlaceholders = 0;  // digit placeholders before the decimal point
  int intMinDigits = 0;     // placeholders from the first "0" to the point
  int decPlaceholders = 0;  // digit placeholders after the point
  int decMinDigits = 0;     // ... up to and including the last "0"
  bool thousands = false;
  bool scientific = false;
  bool expPlus = false;
  int expDigits = 0;
};

bool IsExponentAt(std::string_view s, size_t i) {
  return (s[i] == 'E' || s[i] == 'e') && i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-');
}

// Example: "#,##0.0#" gives 4 integer placeholders, intMinDigits 1, 2 decimal placeholders,
// decMinDigits 1 and grouping on.
PictureInfo Analyse(std::string_view s) {
  PictureInfo info;
  bool afterPoint = false;
  bool seenZero = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '0' || c == '#') {
      if (afterPoint) {
        ++info.decPlaceholders;
        if (c == '0') info.decMinDigits = info.decPlaceholders;
      } else {
        ++info.intPlaceholders;
        if (c == '0') seenZero = true;
        if (seenZero) ++info.intMinDigits;
      }
    } else if (c == '.') {
      afterPoint = true;
    } else if (c == ',') {
      info.thousands = true;
    } else if (IsExponentAt(s, i) && !info.scientific) {
      info.scientific = true;
      info.expPlus = s[i + 1] == '+';
      i += 2;
      while (i < s.size() && s[i] == '0') {
        ++info.expDigits;
        ++i;
      }
      --i;
      // Placeholders after the exponent belong to it, not to the number.
      afterPoint = true;
    }
  }
  return info;
}

struct Rendered {
  std::string intDigits;   // without grouping
  std::string fracDigits;  // already trimmed
  std::string exponent;    // "E+05" etc., or empty
  bool zero = true;
};

Rendered RenderNumber(double absValue, const PictureInfo& info) {
  Rendered r;
  DecimalDigits d = ToDigits(absValue);
  d.negative = false;
  if (info.scientific) {
    // Scientific form keeps intDigits + decPlaceholders significant digits and shifts the exponent
    // so that intDigits digits precede the point. Example: "0.00E+00" with 1234.5 keeps "123" with
    // exponent 3, giving "1.23E+03".
    int intDigits = info.intMinDigits > 0 ? info.intMinDigits : 1;
    RoundSignificant(d, intDigits + info.decPlaceholders);
    int exponent = d.digits.empty() ? 0 : d.exp - intDigits;
    for (int k = 0; k < intDigits; ++k) r.intDigits.push_back(DigitAt(d, k));
    for (int k = 0; k < info.decPlaceholders; ++k) r.fracDigits.push_back(DigitAt(d, intDigits + k));
    r.exponent = "E" + ExponentDigits(exponent, info.expDigits, info.expPlus);
  } else {
    // Fixed form rounds at decPlaceholders. Values below 1 get no integer digits unless
    // intMinDigits asks for zeros, so "#.##" with 0.5 prints ".5".
    RoundDecimals(d, info.decPlaceholders);
    if (!d.digits.empty() && d.exp > 0) {
      for (int k = 0; k < d.exp; ++k) r.intDigits.push_back(DigitAt(d, k));
    }
    for (int k = 0; k < info.decPlaceholders; ++k) r.fracDigits.push_back(DigitAt(d, d.exp + k));
    if (static_cast<int>(r.intDigits.size()) < info.intMinDigits)
      r.intDigits.insert(0, static_cast<size_t>(info.intMinDigits) - r.intDigits.size(), '0');
  }
  // Trailing zeros are trimmed only past decMinDigits, so "0.0#" keeps at least one fraction
  // digit.
  while (static_cast<int>(r.fracDigits.size()) > info.decMinDigits && !r.fracDigits.empty() &&
         r.fracDigits.back() == '0')
    r.fracDigits.pop_back();
  // Recorded after rounding, so 0.001 under "0.00" counts as zero; FormatFloat uses this to switch
  // to the zero section.
  r.zero = d.digits.empty();
  return r;
}

std::string ApplySection(std::string_view s, const PictureInfo& info, const Rendered& r,
                         const TFormatSettings& fs) {
  std::string out;
  const std::string& digits = r.intDigits;
  const int len = static_cast<int>(digits.size());
  const int k = info.intPlaceholders;
  char sep = info.thousands ? fs.ThousandSeparator : '\0';
  // The grouping position is counted from the right of the full digit string, so a separator lands
  // correctly whichever placeholder emits the digit.
  auto emitInt = [&](int pos) {
    out.push_back(digits[static_cast<size_t>(pos)]);
    int left = len - 1 - pos;
    if (sep != '\0' && left > 0 && left % 3 == 0) out.push_back(sep);
  };
  int intSeen = 0;
  int fracSeen = 0;
  bool afterPoint = false;
  bool intDone = false;
  auto flushAllInt = [&]() {  // digits left when the picture has no place for them
    // With no integer placeholders at all, the integer digits are still written, just before the
    // point or the exponent: ".00" with 12.5 gives "12.50".
    if (!intDone && k == 0) {
      for (int p = 0; p < len; ++p) emitInt(p);
    }
    intDone = true;
  };
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
      else out.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if ((c == '0' || c == '#') && !afterPoint) {
      int j = intSeen++;
      if (j == 0) {
        // The first integer placeholder writes every digit that the placeholders cannot hold; each
        // later one writes its right-aligned digit, or nothing when the number is shorter.
        // Example: "#,##0" with 1234567 gives "1,234,567".
        for (int p = 0; p < len - (k - 1); ++p) emitInt(p);
      } else {
        int p = len - (k - j);
        if (p >= 0) emitInt(p);
      }
      if (intSeen == k) intDone = true;
    } else if ((c == '0' || c == '#') && afterPoint) {
      if (fracSeen < static_cast<int>(r.fracDigits.size())) out.push_back(r.fracDigits[static_cast<size_t>(fracSeen)]);
      ++fracSeen;
    } else if (c == '.' && !afterPoint) {
      flushAllInt();
      afterPoint = true;
      // The decimal separator is written only when fraction digits survive trimming, so "0.##"
      // with 3 prints "3".
      if (!r.fracDigits.empty()) out.push_back(fs.DecimalSeparator);
    } else if (c == ',') {
      // grouping is decided for the whole section
    } else if (IsExponentAt(s, i) && info.scientific && !r.exponent.empty()) {
      flushAllInt();
      out += r.exponent;
      i += 2;
      while (i < s.size() && s[i] == '0') ++i;
      --i;
      afterPoint = true;
    } else {
      // Any other character is copied, and quoted text is copied without its quotes; ',' prints
      // nothing by itself.
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(std::string_view picture, double value) { return FormatFloat(picture, value, FormatSettings); }

std::string FormatFloat(std::string_view picture, double value, const TFormatSettings& fs) {
  // An empty picture, NaN or an infinity falls back to FloatToStr.
  if (picture.empty() || std::isnan(value) || std::isinf(value)) return FloatToStr(value, fs);
  std::vector<std::string_view> sections = SplitSections(picture);
  auto usable = [&](size_t idx) { return idx < sections.size() && !sections[idx].empty(); };
  size_t section = 0;
  // Negative values use the second section and zero uses the third, but only when that section is
  // present and non-empty.
  if (value < 0 && usable(1)) section = 1;
  else if (value == 0 && usable(2)) section = 2;
  PictureInfo info = Analyse(sections[section]);
  Rendered r = RenderNumber(std::fabs(value), info);
  // A value that rounds to zero under its section is redrawn with the zero section when one
  // exists.
  if (r.zero && section != 2 && usable(2)) {
    section = 2;
    info = Analyse(sections[section]);
    r = RenderNumber(0.0, info);
  }
  std::string out = ApplySection(sections[section], info, r, fs);
  // A '-' is added only in the first section, so a negative section must show any sign itself:
  // "0.00;(0.00)" with -1.5 gives "(1.50)".
  if (value < 0 && section == 0 && !r.zero) out.insert(out.begin(), '-');
  return out;
}

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

std::string TrimLeft(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  return std::string(s.substr(b));
}

std::string TrimRight(std::string_view s) {
  size_t e = s.size();
  while (e > 0 && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return std::string(s.substr(0, e));
}

std::string Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

std::string UpperCase(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change; every other byte is left as it is.
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {
template <typename Fold>
Integer CompareBytes(std::string_view a, std::string_view b, Fold fold) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int ca = fold(static_cast<unsigned char>(a[i]));
    int cb = fold(static_cast<unsigned char>(b[i]));
    // The result is the difference of the first differing bytes, compared as unsigned after
    // folding; otherwise it is the length difference, so a prefix sorts first.
    if (ca != cb) return ca - cb;
  }
  return static_cast<Integer>(a.size()) - static_cast<Integer>(b.size());
}
int AsciiUpper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }
}  // namespace

Integer CompareStr(std::string_view a, std::string_view b) {
  return CompareBytes(a, b, [](int c) { return c; });
}

// Case is folded for ASCII letters only.
Integer CompareText(std::string_view a, std::string_view b) { return CompareBytes(a, b, AsciiUpper); }

bool SameText(std::string_view a, std::string_view b) { return a.size() == b.size() && CompareText(a, b) == 0; }

std::string QuotedStr(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Embedded quotes are doubled, so it's becomes 'it''s'.
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out.push_back('\'');
  return out;
}

std::string StringReplace(std::string_view s, std::string_view oldPattern, std::string_view newPattern,
                          unsigned flags) {
  // An empty pattern would match everywhere, so the text comes back unchanged.
  if (oldPattern.empty()) return std::string(s);
  std::string hay;
  std::string needle;
  // With rfIgnoreCase, matches are searched in upper-cased copies, but the output copies text from
  // the original `s`.
  if (flags & rfIgnoreCase) {
    hay = AnsiUpperCase(s);
    needle = AnsiUpperCase(oldPattern);
  } else {
    hay = std::string(s);
    needle = std::string(oldPattern);
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = hay.find(needle, pos);
    if (hit == std::string::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(newPattern);
    // The search resumes after each match, so matches never overlap: replacing "aa" with "b" in
    // "aaa" gives "ba".
    pos = hit + needle.size();
    if (!(flags & rfReplaceAll)) break;
  }
  out.append(s.substr(pos));
  return out;
}

// ---------------------------------------------------------------------------
// Locale names
// ---------------------------------------------------------------------------

namespace {

// The locale object's own name for LC_TIME, "C" when it has none.
bool IsPlainLocale(locale_t loc) {
  const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
  const std::string_view n = name ? name : "C";
  // For these neutral locales the default names in TFormatSettings stay in place.
  return n.empty() || n == "C" || n == "POSIX" || n.starts_with("C.");
}

// Replaces the names only when every one of the set converts exactly, so a
// locale never yields a mix of its own and the US names.
// `text` in the character set `codeset` as UTF-8; empty when it does not
// convert.
std::optional<std::string> CodesetToUtf8(const char* text, const std::string& codeset) {
  if (codeset.empty() || codeset == "UTF-8") return std::string(text);
  iconv_t cd = iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // The output buffer allows 4 bytes per input byte plus 4. All input must convert (left == 0), or
  // there is no result.
  std::string in(text), out(in.size() * 4 + 4, '\0');
  char* src = in.data();
  char* dst = out.data();
  size_t left = in.size(), room = out.size();
  const bool ok = iconv(cd, &src, &left, &dst, &room) != static_cast<size_t>(-1) && left == 0;
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - room);
  return out;
}

// The character set the names of `loc` are written in (ISO-8859-1 for a
// Latin-1 locale): that of the locale its LC_TIME part comes from, which
// the environment's LC_CTYPE need not be.
std::string TimeCodeset(locale_t loc) {
  const char* name = nl_langinfo_l(_NL_LOCALE_NAME(LC_TIME), loc);
  // A temporary LC_CTYPE locale made from the LC_TIME name gives that part's CODESET, and it is
  // freed again. On failure the result is empty, which makes CodesetToUtf8 pass the text through.
  locale_t ctype = newlocale(LC_CTYPE_MASK, name ? name : "C", static_cast<locale_t>(nullptr));
  if (!ctype) return {};
  const char* set = nl_langinfo_l(CODESET, ctype);
  std::string codeset = set ? set : "";
  freelocale(ctype);
  return codeset;
}

template <size_t N>
void TakeNames(std::array<std::string, N>& names, locale_t loc, nl_item first) {
  const std::string codeset = TimeCodeset(loc);
  std::array<std::string, N> taken;
  for (size_t k = 0; k < N; ++k) {
    // Reads N consecutive items starting at `first`. Each is converted from the locale's codeset
    // to UTF-8 and then exactly to ANSI. One failure or empty name returns early and leaves
    // `names` as it was.
    const char* name = nl_langinfo_l(static_cast<nl_item>(first + static_cast<nl_item>(k)), loc);
    std::optional<std::string> utf8 = CodesetToUtf8(name ? name : "", codeset);
    if (!utf8) return;
    std::optional<std::string> ansi = Utf8ToAnsiExact(*utf8);
    if (!ansi || ansi->empty()) return;
    taken[k] = std::move(*ansi);
  }
  names = std::move(taken);
}

}  // namespace

TFormatSettings LocaleFormatSettings(const std::string& localeName) {
  TFormatSettings fs;
  // Only the LC_TIME part is loaded. An unknown locale name returns the default settings, and
  // fields other than the day and month names always stay at their defaults.
  locale_t loc = newlocale(LC_TIME_MASK, localeName.c_str(), static_cast<locale_t>(nullptr));
  if (!loc) return fs;
  if (!IsPlainLocale(loc)) {
    // MON_1.., ABMON_1.., DAY_1.. and ABDAY_1.. are consecutive items, the
    // days starting on Sunday as the settings do.
    TakeNames(fs.LongMonthNames, loc, MON_1);
    TakeNames(fs.ShortMonthNames, loc, ABMON_1);
    TakeNames(fs.LongDayNames, loc, DAY_1);
    TakeNames(fs.ShortDayNames, loc, ABDAY_1);
  }
  freelocale(loc);
  return fs;
}
