/*
 * Converts field values between the engine's physical record layout and the client's logical one,
 * and builds the matching field descriptors. ffMapFieldType gives each engine field type its
 * logical type, subtype, length and client field type. ffBuildFieldDescs uses that mapping to lay
 * the logical fields end to end, while the physical descriptors keep the dictionary's offsets.
 * ffEngineToClient and ffClientToEngine convert one field in each direction, returning false when
 * the client buffer is too small, the type is unknown or the value cannot be held on the other
 * side. Texts pass through OEM conversion unless the two switches say they are ANSI already.
 */
#include "db/client/ffclconv.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "db/base/ffllexcp.h"
#include "db/client/ffdbbase.h"
#include "db/storage/ffconvff.h"
#include "db/storage/ffstdate.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/unaligned.h"

// These switches are read on every text conversion: true keeps texts as they are, false converts
// between OEM and ANSI in that direction.
bool ffStringsAreAnsiRead = true;
bool ffStringsAreAnsiWrite = true;

TffFieldTypeMapping ffMapFieldType(TffFieldType type, Integer length) {
  // The lambda fills, in order, the logical type, subtype, logical length, client field type and a
  // fifth value. That value is the character or byte count for text and byte fields, 1 for single
  // characters, and zero otherwise.
  auto m = [](Word lt, Word st, Integer len, TFieldType ft, Integer def) {
    return TffFieldTypeMapping{lt, st, static_cast<Word>(len), ft, def};
  };
  switch (type) {
    case fftBoolean: return m(fldBOOL, 0, 2, ftBoolean, 0);
    case fftChar:
    case fftWideChar: return m(fldZSTRING, 0, 1, ftString, 1);
    case fftShortString:
    // Short strings drop their length byte, so a 21-byte field maps to a 20-character
    // zero-terminated string.
    case fftShortAnsiStr: return m(fldZSTRING, 0, length - 1, ftString, length - 1);
    case fftByte:
    case fftWord16: return m(fldUINT16, 0, 2, ftWord, 0);
    case fftWord32:
    case fftInt32: return m(fldINT32, 0, 4, ftInteger, 0);
    case fftInt8:
    case fftInt16: return m(fldINT16, 0, 2, ftSmallint, 0);
    case fftAutoInc: return m(fldINT32, fldstAUTOINC, 4, ftAutoInc, 0);
    case fftSingle:
    case fftDouble:
    case fftExtended:
    case fftComp: return m(fldFLOAT, 0, 8, ftFloat, 0);
    case fftCurrency: return m(fldFLOAT, fldstMONEY, 8, ftCurrency, 0);
    case fftStDate: return m(fldDATE, 0, 4, ftDate, 0);
    case fftStTime: return m(fldTIME, 0, 4, ftTime, 0);
    case fftDateTime: return m(fldTIMESTAMP, 0, 8, ftDateTime, 0);
    case fftBLOB:
    case fftBLOBFile: return m(fldBLOB, fldstBINARY, 4, ftBlob, 0);
    case fftBLOBMemo: return m(fldBLOB, fldstMEMO, 4, ftMemo, 0);
    case fftBLOBFmtMemo: return m(fldBLOB, fldstFMTMEMO, 4, ftFmtMemo, 0);
    case fftBLOBOLEObj: return m(fldBLOB, fldstOLEOBJ, 4, ftParadoxOle, 0);
    case fftBLOBGraphic: return m(fldBLOB, fldstGRAPHIC, 4, ftGraphic, 0);
    case fftBLOBDBSOLEObj: return m(fldBLOB, fldstDBSOLEOBJ, 4, ftDBaseOle, 0);
    case fftBLOBTypedBin: return m(fldBLOB, fldstTYPEDBINARY, 4, ftTypedBinary, 0);
    case fftByteArray: return m(fldBYTES, 0, length, ftBytes, length);
    case fftNullString:
    case fftNullAnsiStr:
      // Null-terminated strings longer than ffcMaxStringFieldLen become memos; shorter ones leave
      // the terminator byte out of the count.
      if (length > ffcMaxStringFieldLen) return m(fldBLOB, fldstMEMO, 4, ftMemo, 0);
      return m(fldZSTRING, 0, length - 1, ftString, length - 1);
    case fftWideString:
      if (length > ffcMaxStringFieldLen) return m(fldBLOB, fldstMEMO, 4, ftMemo, 0);
      // Wide strings take two bytes per character, so a 40-byte field gives a 20-character string.
      return m(fldZSTRING, 0, length / 2, ftString, length / 2);
    default: break;
  }
  // Any type not listed raises client error 1008.
  ffRaiseException<EffClientException>(ffStrResClient(), 1008, {});
}

void ffBuildFieldDescs(const TffDataDictionary& dict, std::vector<TffFLDDesc>& physical,
                       std::vector<TffFLDDesc>& logical) {
  physical.clear();
  logical.clear();
  Word logicalOffset = 0;
  for (Integer i = 0; i < dict.FieldCount(); ++i) {
    const TffFieldDescriptor& fd = dict.FieldDescriptor(i);
    TffFLDDesc p;
    p.iFldNum = static_cast<Word>(i + 1);
    // Names are cut to 31 characters.
    p.szName = fd.fdName.substr(0, 31);
    p.iFldType = fd.fdType;
    p.iUnits1 = static_cast<Word>(fd.fdUnits);
    p.iUnits2 = static_cast<Word>(fd.fdDecPl);
    p.iOffset = static_cast<Word>(fd.fdOffset);
    p.iLen = static_cast<Word>(fd.fdLength);
    // A field with either a validity check or a required flag gets 1.
    p.efldvVchk = (fd.fdVCheck || fd.fdRequired) ? 1 : 0;
    TffFieldTypeMapping map = ffMapFieldType(fd.fdType, fd.fdLength);
    TffFLDDesc l;
    l.iFldNum = p.iFldNum;
    l.szName = p.szName;
    l.iFldType = map.logicalType;
    l.iSubType = map.subType;
    l.iLen = map.logicalLength;
    // Only text and byte fields carry their length in iUnits1.
    if (map.logicalType == fldZSTRING || map.logicalType == fldBYTES) l.iUnits1 = map.logicalLength;
    l.iOffset = logicalOffset;
    // Logical offsets accumulate the lengths, so fields of 2, 20 and 8 bytes sit at 0, 2 and 22.
    logicalOffset = static_cast<Word>(logicalOffset + l.iLen);
    physical.push_back(std::move(p));
    logical.push_back(std::move(l));
  }
}

namespace {

// Length of a zero-terminated text, never looking past `size` bytes.
size_t BoundedLength(const void* text, size_t size) {
  // memchr looks no further than size, so an unterminated buffer counts as full length.
  const void* zero = std::memchr(text, 0, size);
  return zero ? static_cast<size_t>(static_cast<const char*>(zero) - static_cast<const char*>(text)) : size;
}

// Copies at most `max` characters of `text` into `client` (`clientSize`
// bytes) and terminates it.
bool PutClientText(const char* text, size_t len, size_t max, void* client, size_t clientSize) {
  if (clientSize == 0) return false;
  // The copy is capped by the text, the field's limit and the room left for the terminator: a
  // 10-character text with max 20 and a 6-byte buffer copies 5.
  len = std::min({len, max, clientSize - 1});
  std::memcpy(client, text, len);
  static_cast<char*>(client)[len] = 0;
  return true;
}

// A text read from the engine / going to it, in the character set the
// switches ask for.
std::string FromEngineText(std::string text) { return ffStringsAreAnsiRead ? text : OemToAnsi(text); }
std::string ToEngineText(const void* client, size_t len) {
  std::string_view text(static_cast<const char*>(client), len);
  return ffStringsAreAnsiWrite ? std::string(text) : AnsiToOem(text);
}

// The bound stays below the largest int64, about 9.22e18, so the cast that follows cannot
// overflow.
bool RoundsToInt64(double v) { return std::isfinite(v) && std::fabs(v) < 9.2e18; }

}  // namespace

// Fixed-size client values need 2 bytes for booleans and small integers, 4 for 32-bit values,
// dates and times, and 8 for floating values and date-times.
bool ffEngineToClient(TffFieldType type, Integer length, const void* engine, void* client, size_t clientSize) {
  auto fits = [&](size_t n) { return clientSize >= n; };
  switch (type) {
    case fftBoolean:
      if (!fits(2)) return false;
      // The client boolean is 16-bit, -1 for true and 0 for false.
      StoreAs<int16_t>(client, LoadAs<Byte>(engine) ? -1 : 0);
      return true;
    case fftChar: {
      char c = LoadAs<char>(engine);
      return PutClientText(&c, 1, 1, client, clientSize);
    }
    case fftWideChar: {
      char16_t w = LoadAs<char16_t>(engine);
      // A zero character gives an empty text, and a character above 255 becomes '?'.
      std::string c = FromEngineText(std::string(w == 0 ? 0 : 1, w < 256 ? static_cast<char>(w) : '?'));
      return PutClientText(c.data(), c.size(), 1, client, clientSize);
    }
    case fftByte:
      if (!fits(2)) return false;
      StoreAs<uint16_t>(client, LoadAs<Byte>(engine));
      return true;
    case fftInt8:
      if (!fits(2)) return false;
      StoreAs<int16_t>(client, LoadAs<int8_t>(engine));
      return true;
    case fftWord16:
    case fftInt16:
      if (!fits(2)) return false;
      std::memcpy(client, engine, 2);
      return true;
    case fftWord32:
    case fftInt32:
    case fftAutoInc:
    case fftBLOB: case fftBLOBMemo: case fftBLOBFmtMemo: case fftBLOBOLEObj: case fftBLOBGraphic:
    case fftBLOBDBSOLEObj: case fftBLOBTypedBin: case fftBLOBFile:
      if (!fits(4)) return false;
      std::memcpy(client, engine, 4);
      return true;
    case fftSingle:
      if (!fits(8)) return false;
      // Every floating engine type widens to the client's 8-byte double.
      StoreAs<double>(client, LoadAs<float>(engine));
      return true;
    case fftDouble:
      if (!fits(8)) return false;
      std::memcpy(client, engine, 8);
      return true;
    case fftExtended:
      if (!fits(8)) return false;
      StoreAs<double>(client, static_cast<double>(ffReadExtended(engine)));
      return true;
    case fftComp:
      if (!fits(8)) return false;
      StoreAs<double>(client, static_cast<double>(LoadAs<int64_t>(engine)));
      return true;
    case fftCurrency:
      if (!fits(8)) return false;
      // Currency is a 64-bit integer scaled by 10000, so 123456 reads as 12.3456.
      StoreAs<double>(client, static_cast<double>(LoadAs<int64_t>(engine)) / 10000.0);
      return true;
    case fftStDate: {
      TStDate d = LoadAs<int32_t>(engine);
      if (!fits(4) || d < ffcMinDate || d > ffcMaxDate) return false;
      // Dates outside the engine's range are refused; others become whole days shifted by
      // ffcClientDateDelta.
      StoreAs<int32_t>(client, static_cast<int32_t>(std::lround(ffStDateToDateTime(d))) + ffcClientDateDelta);
      return true;
    }
    case fftStTime: {
      TStTime t = LoadAs<int32_t>(engine);
      if (!fits(4) || t < 0 || t >= ffcSecondsInDay) return false;
      // Engine time is seconds since midnight and client time is milliseconds, so 3600 becomes
      // 3600000.
      StoreAs<int32_t>(client, t * 1000);
      return true;
    }
    case fftDateTime:
      if (!fits(8)) return false;
      // Fractional days become milliseconds, so 1.5 days is 129600000.
      StoreAs<double>(client, LoadAs<double>(engine) * 86400000.0);
      return true;
    case fftByteArray:
      if (!fits(static_cast<size_t>(length))) return false;
      std::memcpy(client, engine, static_cast<size_t>(length));
      return true;
    case fftShortString:
    case fftShortAnsiStr: {
      const Byte* s = static_cast<const Byte*>(engine);
      // The length byte is believed only up to length - 1 characters.
      std::string text = FromEngineText(
          std::string(reinterpret_cast<const char*>(s + 1), std::min<size_t>(s[0], static_cast<size_t>(length - 1))));
      return PutClientText(text.data(), text.size(), static_cast<size_t>(length - 1), client, clientSize);
    }
    case fftNullString:
    case fftNullAnsiStr: {
      size_t max = static_cast<size_t>(length - 1);
      // The text ends at its terminator or after length - 1 bytes, whichever comes first.
      std::string text = FromEngineText(std::string(static_cast<const char*>(engine), BoundedLength(engine, max)));
      return PutClientText(text.data(), text.size(), max, client, clientSize);
    }
    case fftWideString: {
      size_t chars = static_cast<size_t>(length / 2);
      std::string text;
      // Units under 256 keep their low byte, others become '?', and a zero unit ends the text.
      for (size_t i = 0; i < chars; ++i) {
        char16_t w = LoadAs<char16_t>(static_cast<const Byte*>(engine) + 2 * i);
        if (w == 0) break;
        text.push_back(w < 256 ? static_cast<char>(w) : '?');
      }
      text = FromEngineText(std::move(text));
      // At most chars - 1 characters reach the client, and a field of fewer than two bytes gives
      // an empty text.
      return PutClientText(text.data(), text.size(), chars == 0 ? 0 : chars - 1, client, clientSize);
    }
    default: return false;
  }
}

// Text is read only up to its first zero or clientSize bytes, and each text field is zero-filled
// before the text is written.
bool ffClientToEngine(TffFieldType type, Integer length, const void* client, size_t clientSize, void* engine) {
  auto fits = [&](size_t n) { return clientSize >= n; };
  switch (type) {
    case fftBoolean:
      if (clientSize < 2) return false;
      // Any non-zero 16-bit value is true and is stored as 1.
      StoreAs<Byte>(engine, LoadAs<int16_t>(client) != 0 ? 1 : 0);
      return true;
    case fftChar:
      if (clientSize < 1) return false;
      StoreAs<char>(engine, LoadAs<char>(client));
      return true;
    case fftWideChar: {
      // At most one client byte is read, stopping at a zero.
      std::string text = ToEngineText(client, std::min<size_t>(BoundedLength(client, clientSize), 1));
      StoreAs<char16_t>(engine, text.empty() ? u'\0' : static_cast<char16_t>(static_cast<Byte>(text[0])));
      return true;
    }
    case fftByte:
    case fftInt8:
      if (clientSize < 2) return false;
      // Only the low byte is kept, so 0x1234 stores 0x34.
      StoreAs<Byte>(engine, static_cast<Byte>(LoadAs<uint16_t>(client) & 0xFF));
      return true;
    case fftWord16:
    case fftInt16:
      if (!fits(2)) return false;
      std::memcpy(engine, client, 2);
      return true;
    case fftWord32:
    case fftInt32:
    case fftAutoInc:
    case fftBLOB: case fftBLOBMemo: case fftBLOBFmtMemo: case fftBLOBOLEObj: case fftBLOBGraphic:
    case fftBLOBDBSOLEObj: case fftBLOBTypedBin: case fftBLOBFile:
      if (!fits(4)) return false;
      std::memcpy(engine, client, 4);
      return true;
    case fftSingle:
      if (clientSize < 8) return false;
      StoreAs<float>(engine, static_cast<float>(LoadAs<double>(client)));
      return true;
    case fftDouble:
      if (!fits(8)) return false;
      std::memcpy(engine, client, 8);
      return true;
    case fftExtended:
      if (clientSize < 8) return false;
      ffWriteExtended(engine, LoadAs<double>(client));
      return true;
    case fftComp: {
      if (clientSize < 8) return false;
      // Rounding comes before the range check; infinities, NaN and values too large for 64 bits
      // are refused.
      double v = std::round(LoadAs<double>(client));
      if (!RoundsToInt64(v)) return false;
      StoreAs<int64_t>(engine, static_cast<int64_t>(v));
      return true;
    }
    case fftCurrency: {
      if (clientSize < 8) return false;
      // For example, 12.34567 scales to 123456.7 and is stored as 123457.
      double v = std::round(LoadAs<double>(client) * 10000.0);
      if (!RoundsToInt64(v)) return false;
      StoreAs<int64_t>(engine, static_cast<int64_t>(v));
      return true;
    }
    case fftStDate: {
      if (clientSize < 4) return false;
      // Converted into a temporary: a date the engine cannot hold leaves the
      // stored day alone instead of putting 1 January 1600 in its place.
      TStDate d = ffDateTimeToStDate(static_cast<TDateTime>(LoadAs<int32_t>(client) - ffcClientDateDelta));
      if (d < ffcMinDate || d > ffcMaxDate) return false;
      StoreAs<int32_t>(engine, d);
      return true;
    }
    case fftStTime: {
      if (clientSize < 4) return false;
      Integer ms = LoadAs<int32_t>(client);
      // Milliseconds are truncated to whole seconds, so 3599999 stores 3599; a day or more is
      // refused.
      if (ms < 0 || ms / 1000 >= ffcSecondsInDay) return false;
      StoreAs<int32_t>(engine, ms / 1000);
      return true;
    }
    case fftDateTime: {
      if (clientSize < 8) return false;
      // Milliseconds go back to fractional days.
      StoreAs<double>(engine, LoadAs<double>(client) / 86400000.0);
      return true;
    }
    case fftByteArray:
      if (clientSize < static_cast<size_t>(length)) return false;
      std::memcpy(engine, client, static_cast<size_t>(length));
      return true;
    case fftShortString:
    case fftShortAnsiStr: {
      // The length byte counts the text, so it may never claim more than
      // the field holds after it.
      size_t n = std::min({BoundedLength(client, clientSize), size_t{255}, static_cast<size_t>(length - 1)});
      std::string text = ToEngineText(client, n);
      Byte* s = static_cast<Byte*>(engine);
      // Zero-filling first leaves every byte after the text zero.
      std::memset(s, 0, static_cast<size_t>(length));
      s[0] = static_cast<Byte>(n);
      std::memcpy(s + 1, text.data(), n);
      return true;
    }
    case fftNullString:
    case fftNullAnsiStr: {
      size_t n = std::min(BoundedLength(client, clientSize), static_cast<size_t>(length - 1));
      std::string text = ToEngineText(client, n);
      std::memset(engine, 0, static_cast<size_t>(length));
      std::memcpy(engine, text.data(), n);
      return true;
    }
    case fftWideString: {
      // One 16-bit character per client character and a terminator, all
      // inside the field's bytes.
      size_t chars = static_cast<size_t>(length / 2);
      // A 40-byte field takes at most 19 characters, leaving one zero unit at the end.
      size_t n = std::min(BoundedLength(client, clientSize), chars == 0 ? 0 : chars - 1);
      std::string text = ToEngineText(client, n);
      Byte* out = static_cast<Byte*>(engine);
      std::memset(out, 0, static_cast<size_t>(length));
      // Each byte becomes one 16-bit unit whose high byte is zero.
      for (size_t i = 0; i < n; ++i) StoreAs<char16_t>(out + 2 * i, static_cast<char16_t>(static_cast<Byte>(text[i])));
      return true;
    }
    default: return false;
  }
}
