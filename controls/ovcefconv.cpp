// Picture characters, integer texts and default ranges of the entry fields.
#include <cmath>
#include <limits>

#include "controls/ovcdata.h"
#include "controls/ovcef.h"
#include "controls/ovcintl.h"
#include "controls/ovcstr.h"
#include "controls/ovcuser.h"

namespace {

// The last argument is the highest digit allowed, so '7' admits octal digits and '1' binary ones;
// a blank passes for every base.
bool IsBlankOrDigit(char c, char last) { return c == ' ' || (c >= '0' && c <= last); }

// A previous character of zero means there is none, at the start of the field.
bool PrevStartsWord(char previous) { return previous == ' ' || previous == '-' || previous == 0; }

}  // namespace

// Picture characters in the upper-case list return c upper-cased and 'L'/'l' return it
// lower-cased. 'x' capitalizes only after a blank or hyphen; at the field start (previous 0) c is
// kept as typed. Pictures '1' to '8' take their case from the user data, with mixed case following
// the 'x' rule; any other picture leaves c unchanged.
char ForceCase(char pictureChar, char c, char previous) {
  switch (pictureChar) {
    case '!': case 'A': case 'B': case 'E': case 'K': case 'N': case 'Y':
      return UpperChar(c);
    case 'L': case 'l':
      return LowerChar(c);
    case 'x':
      return PrevStartsWord(previous) && previous != 0 ? UpperChar(c) : c;
    default:
      break;
  }
  if (pictureChar >= '1' && pictureChar <= '8') {
    switch (OvcUserData().ForceCase(pictureChar)) {
      case mcUpperCase: return UpperChar(c);
      case mcLowerCase: return LowerChar(c);
      case mcMixedCase: return PrevStartsWord(previous) && previous != 0 ? UpperChar(c) : c;
      default: return c;
    }
  }
  return c;
}

// c is in and out: with forceCase it is replaced by its cased form before the test, so the caller
// sees the converted character even when it is rejected. A zero character is rejected, and a
// picture character not listed here accepts anything.
bool CharIsValid(char pictureChar, char& c, bool forceCase, char previous) {
  if (c == 0) return false;
  if (forceCase) c = ForceCase(pictureChar, c, previous);
  switch (pictureChar) {
    case '#':
      return IsBlankOrDigit(c, '9') || c == '-' || c == '.';
    case '9': case 'D': case 'H': case 'M': case 'S': case 'd': case 'h': case 'm': case 's':
    case 'y':
      return IsBlankOrDigit(c, '9');
    case 'i':
      return IsBlankOrDigit(c, '9') || c == '-';
    case 'K':
      // Only upper-case A to F pass. Lower-case hex letters are accepted only when forceCase has
      // first upper-cased them, since 'K' is in ForceCase's upper-case list.
      return IsBlankOrDigit(c, '9') || (c >= 'A' && c <= 'F');
    case 'O':
      return IsBlankOrDigit(c, '7');
    case 'b':
      return IsBlankOrDigit(c, '1');
    case 'E':
      return IsBlankOrDigit(c, '9') || c == '+' || c == 'E' || c == '-' || c == '.';
    case 'A': case 'N': case 'a': case 'l': case 'n':
      return AlphaCharSet.test(static_cast<unsigned char>(c));
    case 'B':
      // Compared with the locale's true and false characters after any case forcing, so the case
      // of the typed character matters when forceCase is off.
      return c == IntlSup().TrueChar || c == IntlSup().FalseChar;
    case 'Y':
      return c == IntlSup().YesChar || c == IntlSup().NoChar;
    default:
      break;
  }
  // User pictures '1' to '8' test c against the character set stored for that picture character.
  if (pictureChar >= '1' && pictureChar <= '8')
    return OvcUserData().UserCharSet(pictureChar).test(static_cast<unsigned char>(c));
  return true;
}

// The first match wins in the order hex, octal, binary, so a picture holding both 'K' and 'b' is
// read as hex.
TIntBase IntBaseOfPicture(std::string_view picture) {
  if (picture.find('K') != std::string_view::npos) return TIntBase::Hex;
  if (picture.find('O') != std::string_view::npos) return TIntBase::Octal;
  if (picture.find('b') != std::string_view::npos) return TIntBase::Binary;
  return TIntBase::Decimal;
}

// Non-decimal bases format the value's bit pattern as unsigned, then drop leading digits to suit
// the data size. With dataSize 2, 4 hex, 4 octal or 16 binary digits are dropped; with dataSize 4
// the drop is zero or negative and nothing is cut. Decimal text keeps the sign.
std::string LongIntToText(Integer value, TIntBase base, Integer dataSize) {
  const Cardinal u = static_cast<Cardinal>(value);
  auto cut = [](std::string s, Integer drop) {
    // A drop of zero or less, or one not shorter than the text, leaves the text whole.
    if (drop > 0 && static_cast<size_t>(drop) < s.size()) s.erase(0, static_cast<size_t>(drop));
    return s;
  };
  switch (base) {
    case TIntBase::Hex: return cut(HexLongText(u), 8 - 2 * dataSize);
    case TIntBase::Octal: return cut(OctalText(u), 12 - 4 * dataSize);
    case TIntBase::Binary: return cut(BinaryText(u), 32 - 8 * dataSize);
    case TIntBase::Decimal: break;
  }
  return std::to_string(value);
}

// Blanks are trimmed first, and empty text gives 0 and success. Binary accepts up to 32 digits and
// reinterprets the bits as signed, so a 1 followed by 31 zeros gives the most negative value.
bool TextToLongInt(std::string_view input, TIntBase base, Integer& value) {
  std::string text = TrimBlanks(input);
  value = 0;
  if (text.empty()) return true;
  switch (base) {
    case TIntBase::Binary: {
      if (text.size() > 32) return false;
      Cardinal v = 0;
      for (char c : text) {
        if (c != '0' && c != '1') return false;
        v = (v << 1) | static_cast<Cardinal>(c - '0');
      }
      value = static_cast<Integer>(v);
      return true;
    }
    case TIntBase::Octal: {
      Cardinal v = 0;
      for (char c : text) {
        if (c < '0' || c > '7') return false;
        // E.g. "37777777777" (11 digits) fits, but "40000000000" fails here before its last digit.
        if ((v & 0xE0000000u) != 0) return false;  // the next shift would overflow
        v = (v << 3) | static_cast<Cardinal>(c - '0');
      }
      value = static_cast<Integer>(v);
      return true;
    }
    case TIntBase::Hex:
      // Hex text goes on to TextToLong with a leading '$', added unless the user typed one.
      if (text[0] != '$') text.insert(text.begin(), '$');
      break;
    case TIntBase::Decimal:
      // The most negative 32-bit value is matched as exact text and stored directly; all other
      // decimal text goes to TextToLong.
      if (text == "-2147483648") {
        value = std::numeric_limits<Integer>::min();
        return true;
      }
      break;
  }
  Integer errorPos = 0;
  // The error position is discarded; only the success flag reaches the caller.
  return TextToLong(text, value, errorPos);
}

// Each numeric type gets its full span as a long double. Dates run from day 0 to 876581, and times
// from 0 to 86399 (24 × 3600 − 1 seconds). Char sets both limits to a blank, and every other type,
// strings and booleans included, gets 0 to 0.
void DefaultRange(Byte dataType, TOvcRangeValue& lo, TOvcRangeValue& hi) {
  auto set = [&](long double l, long double h) {
    lo.Value = l;
    hi.Value = h;
  };
  switch (dataType) {
    case dtLongInt: set(-2147483648.0L, 2147483647.0L); break;
    case dtWord: set(0, 65535); break;
    case dtSmallInt: set(-32768, 32767); break;
    case dtByte: set(0, 255); break;
    case dtShortInt: set(-128, 127); break;
    case dtReal: set(-1.7e38L, 1.7e38L); break;
    case dtExtended: set(-std::numeric_limits<long double>::max(), std::numeric_limits<long double>::max()); break;
    case dtDouble: set(-1.7e308L, 1.7e308L); break;
    case dtSingle: set(-3.4e38L, 3.4e38L); break;
    case dtComp: set(-9.2e18L, 9.2e18L); break;
    case dtDate: set(0, 876581); break;
    case dtTime: set(0, 86399); break;
    case dtChar: set(' ', ' '); break;
    default: set(0, 0); break;
  }
}
