// The entry field's published properties and range limits in form files.
#include <cmath>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>
#include <vector>

#include "controls/ovcef.h"
#include "controls/ovcsf.h"
#include "platform/rtl/filer.h"

namespace {

// Every malformed property value ends here, so a reader sees one error type whichever property
// failed.
[[noreturn]] void BadValue() { throw EReadError("Invalid property value"); }

// An enumeration's value by its name in `names`.
template <class E, size_t N>
E ReadEnum(TReader& reader, const char* const (&names)[N]) {
  // The value is the name's index, so each name array must list its names in the enumeration's
  // order; an unknown identifier throws.
  const std::string ident = reader.ReadIdent();
  for (size_t i = 0; i < N; ++i)
    if (ident == names[i]) return static_cast<E>(i);
  BadValue();
}

// Position i is bit i of the options word, so reordering these names would change the meaning of
// stored option sets.
const char* const kOptionNames[] = {
    "efoArrowIncDec", "efoCaretToEnd", "efoForceInsert", "efoForceOvertype",
    "efoInputRequired", "efoPasswordMode", "efoReadOnly", "efoRightAlign",
    "efoRightJustify", "efoSoftValidation", "efoStripLiterals", "efoTrimBlanks"};
const char* const kZeroDisplayNames[] = {"zdShow", "zdHide", "zdHideUntilModified"};
const char* const kDataTypeNames[] = {
    "sftString", "sftChar", "sftBoolean", "sftYesNo", "sftLongInt", "sftWord", "sftInteger",
    "sftByte", "sftShortInt", "sftReal", "sftExtended", "sftDouble", "sftSingle", "sftComp"};
const char* const kBorderStyleNames[] = {"bpsSolid", "bpsDash", "bpsDot", "bpsDashDot",
                                         "bpsDashDotDot"};
const char* const kPenStyleNames[] = {"psSolid", "psDash", "psDot", "psDashDot", "psDashDotDot",
                                      "psClear", "psInsideFrame"};
const char* const kCaretShapeNames[] = {"csBlock", "csHalfBlock", "csVertLine", "csHorzLine",
                                        "csCustom", "csBitmap"};
const char* const kCaretAlignNames[] = {"caLeft", "caTop", "caRight", "caBottom", "caCenter"};

// A character property: a one-byte string.
char ReadChar(TReader& reader) {
  // Empty or longer strings are rejected, since the property holds one character.
  const std::string s = reader.ReadString();
  if (s.size() != 1) BadValue();
  return s[0];
}

// String, boolean and yes/no fields have no limits; every other type, char included, has them.
bool HasRange(Byte dataType) { return dataType != dtString && dataType != dtBoolean && dataType != dtYesNo; }

// Low byte first: 0x01020304 is stored as 04 03 02 01, and bytes 4 to 9 are left as they are.
void PutInt32(std::array<Byte, 10>& b, Integer v) {
  for (size_t i = 0; i < 4; ++i) b[i] = static_cast<Byte>(static_cast<uint32_t>(v) >> (8 * i));
}

Integer GetInt32(const std::array<Byte, 10>& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  // The 32 bits are reinterpreted as signed, so FF FF FF FF reads as -1.
  return static_cast<Integer>(v);
}

// The 10-byte value area of a limit: a character, a 32-bit integer (the
// integer types, day numbers, times), a double (real) or an 80-bit extended
// (the other floating types); the unused bytes are zero.
std::array<Byte, 10> LimitBytes(Byte dataType, long double value) {
  // Zero-filled first, so the bytes a type leaves unused stay zero.
  std::array<Byte, 10> b{};
  switch (dataType) {
    case dtChar:
      // A char limit keeps only its low byte.
      b[0] = static_cast<Byte>(value);
      break;
    case dtLongInt: case dtWord: case dtSmallInt: case dtByte: case dtShortInt: case dtDate: case dtTime:
      PutInt32(b, static_cast<Integer>(value));
      break;
    // Real is stored as an 8-byte double, low byte first, leaving bytes 8 and 9 zero.
    case dtReal: {
      const double d = static_cast<double>(value);
      uint64_t bits = 0;
      std::memcpy(&bits, &d, 8);
      for (size_t i = 0; i < 8; ++i) b[i] = static_cast<Byte>(bits >> (8 * i));
      break;
    }
    default:
      ExtendedToBytes(value, b.data());
      break;
  }
  return b;
}

// The limit the bytes hold for the data type; false when the type cannot
// take it (out of the type's range, not a number).
bool LimitFromBytes(Byte dataType, const std::array<Byte, 10>& b, long double& value) {
  switch (dataType) {
    case dtChar:
      // Char returns here, before the range test, so any byte is taken.
      value = b[0];
      return true;
    case dtLongInt: case dtWord: case dtSmallInt: case dtByte: case dtShortInt: case dtDate: case dtTime:
      value = GetInt32(b);
      break;
    case dtReal: {
      uint64_t bits = 0;
      for (size_t i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(b[i]) << (8 * i);
      double d;
      std::memcpy(&d, &bits, 8);
      value = d;
      break;
    }
    default:
      value = ExtendedFromBytes(b.data());
      break;
  }
  // Infinities and NaNs are rejected before the range test. E.g. a byte limit reading 300, or a
  // word limit reading -1 from FF FF FF FF, fails against the type's default range.
  if (!std::isfinite(value)) return false;
  TOvcRangeValue lo, hi;
  DefaultRange(dataType, lo, hi);
  return value >= lo.Value && value <= hi.Value;
}

}  // namespace

// ---- the sub-objects the field publishes ----

void TOvcColors::DefineProperties(TFiler& filer) {
  // Each color is written only when it differs from the default held beside it.
  filer.DefineProperty(
      "BackColor", [this](TReader& r) { SetBackColor(static_cast<TColor>(r.ReadInteger())); },
      [this](TWriter& w) { w.WriteInteger(static_cast<Integer>(back_)); }, back_ != defaultBack_);
  filer.DefineProperty(
      "TextColor", [this](TReader& r) { SetTextColor(static_cast<TColor>(r.ReadInteger())); },
      [this](TWriter& w) { w.WriteInteger(static_cast<Integer>(text_)); }, text_ != defaultText_);
}

void TOvcBorder::DefineProperties(TFiler& filer) {
  // A default-constructed border supplies the comparison values, so only changed properties are
  // written.
  const TOvcBorder fresh;
  filer.DefineProperty(
      "Enabled", [this](TReader& r) { SetEnabled(r.ReadBoolean()); },
      [this](TWriter& w) { w.WriteBoolean(enabled_); }, enabled_ != fresh.enabled_);
  filer.DefineProperty(
      "BorderStyle", [this](TReader& r) { SetBorderStyle(ReadEnum<TOvcBorderStyle>(r, kBorderStyleNames)); },
      [this](TWriter& w) { w.WriteIdent(kBorderStyleNames[borderStyle_]); }, borderStyle_ != fresh.borderStyle_);
  filer.DefineProperty(
      "PenColor", [this](TReader& r) { SetPenColor(static_cast<TColor>(r.ReadInteger())); },
      [this](TWriter& w) { w.WriteInteger(static_cast<Integer>(penColor_)); }, penColor_ != fresh.penColor_);
  filer.DefineProperty(
      "PenStyle", [this](TReader& r) { SetPenStyle(ReadEnum<TPenStyle>(r, kPenStyleNames)); },
      [this](TWriter& w) { w.WriteIdent(kPenStyleNames[penStyle_]); }, penStyle_ != fresh.penStyle_);
  filer.DefineProperty(
      "PenWidth", [this](TReader& r) { SetPenWidth(r.ReadIntegerIn(1, 0x7FFFFFFF)); },
      [this](TWriter& w) { w.WriteInteger(penWidth_); }, penWidth_ != fresh.penWidth_);
}

void TOvcBorders::DefineProperties(TFiler& filer) {
  // Each side is written as a nested object, so all four border pointers must be set.
  filer.DefineObjectProperties("LeftBorder", *left_);
  filer.DefineObjectProperties("RightBorder", *right_);
  filer.DefineObjectProperties("TopBorder", *top_);
  filer.DefineObjectProperties("BottomBorder", *bottom_);
}

void TOvcCaret::DefineProperties(TFiler& filer) {
  // The comparison caret is first set to storedShape_, so whatever SetShape sets for that shape is
  // not written for this caret.
  TOvcCaret fresh;
  fresh.SetShape(storedShape_);
  filer.DefineProperty(
      "Shape", [this](TReader& r) { SetShape(ReadEnum<TOvcCaretShape>(r, kCaretShapeNames)); },
      [this](TWriter& w) { w.WriteIdent(kCaretShapeNames[shape_]); }, shape_ != fresh.shape_);
  filer.DefineProperty(
      "Align", [this](TReader& r) { SetAlign(ReadEnum<TOvcCaretAlign>(r, kCaretAlignNames)); },
      [this](TWriter& w) { w.WriteIdent(kCaretAlignNames[align_]); }, align_ != fresh.align_);
  filer.DefineProperty(
      "BlinkTime", [this](TReader& r) { SetBlinkTime(static_cast<Word>(r.ReadIntegerIn(0, 65535))); },
      [this](TWriter& w) { w.WriteInteger(blinkTime_); }, blinkTime_ != fresh.blinkTime_);
  filer.DefineProperty(
      "CaretHeight", [this](TReader& r) { SetCaretHeight(r.ReadIntegerIn(1, 0x7FFFFFFF)); },
      [this](TWriter& w) { w.WriteInteger(height_); }, height_ != fresh.height_);
  filer.DefineProperty(
      "CaretWidth", [this](TReader& r) { SetCaretWidth(r.ReadIntegerIn(1, 0x7FFFFFFF)); },
      [this](TWriter& w) { w.WriteInteger(width_); }, width_ != fresh.width_);
  filer.DefineProperty(
      "IsGray", [this](TReader& r) { SetIsGray(r.ReadBoolean()); },
      [this](TWriter& w) { w.WriteBoolean(isGray_); }, isGray_ != fresh.isGray_);
}

// ---- the field ----

void TOvcCustomSimpleField::DefineTypeProperties(TFiler& filer) {
  filer.DefineProperty(
      "DataType", [this](TReader& r) { SetDataType(ReadEnum<TSimpleDataType>(r, kDataTypeNames)); },
      [this](TWriter& w) { w.WriteIdent(kDataTypeNames[dataType2_]); }, dataType2_ != sftString);
  filer.DefineProperty(
      "PictureMask",
      [this](TReader& r) {
        // An invalid mask is reported as the same read error as any other bad value.
        try {
          SetPictureMask(ReadChar(r));
        } catch (const EInvalidPictureMask&) {
          BadValue();
        }
      },
      [this](TWriter& w) { w.WriteString(std::string(1, PictureMask())); },
      dataType2_ != sftString || PictureMask() != 'X');
}

void TOvcBaseEntryField::DefineProperties(TFiler& filer) {
  TOvcCustomControlEx::DefineProperties(filer);
  // The data type goes first: setting it resets the length, the picture,
  // the decimals and the options, so a field of another type than a new
  // field's writes those whatever their values.
  DefineTypeProperties(filer);
  // For typed fields, length, decimals and options are written whatever their values; string
  // fields write them only when they differ from 15, 0 and the default options.
  const bool typed = dataType_ != dtString;
  filer.DefineProperty(
      "MaxLength", [this](TReader& r) { SetMaxLength(r.ReadIntegerIn(1, 255)); },
      [this](TWriter& w) { w.WriteInteger(maxLength_); }, typed || maxLength_ != 15);
  filer.DefineProperty(
      "DecimalPlaces", [this](TReader& r) { SetDecimalPlaces(static_cast<Byte>(r.ReadIntegerIn(0, 255))); },
      [this](TWriter& w) { w.WriteInteger(decimalPlaces_); }, typed || decimalPlaces_ != 0);
  filer.DefineProperty(
      "Options",
      [this](TReader& r) {
        // Each name read sets its bit; one unknown name fails the whole set, and an empty set
        // gives no options.
        Word bits = 0;
        for (const std::string& name : r.ReadSet()) {
          size_t i = 0;
          while (i < std::size(kOptionNames) && name != kOptionNames[i]) ++i;
          if (i == std::size(kOptionNames)) BadValue();
          bits = static_cast<Word>(bits | (1u << i));
        }
        SetOptions(bits);
      },
      [this](TWriter& w) {
        std::vector<std::string> names;
        for (size_t i = 0; i < std::size(kOptionNames); ++i)
          if (options_ & (1u << i)) names.emplace_back(kOptionNames[i]);
        w.WriteSet(names);
      },
      typed || options_ != (EfOpt(efoCaretToEnd) | EfOpt(efoTrimBlanks)));
  filer.DefineProperty(
      "PadChar", [this](TReader& r) { SetPadChar(ReadChar(r)); },
      [this](TWriter& w) { w.WriteString(std::string(1, padChar_)); }, padChar_ != ' ');
  filer.DefineProperty(
      "PasswordChar", [this](TReader& r) { SetPasswordChar(ReadChar(r)); },
      [this](TWriter& w) { w.WriteString(std::string(1, passwordChar_)); }, passwordChar_ != '*');
  filer.DefineProperty(
      "TextMargin", [this](TReader& r) { SetTextMargin(r.ReadIntegerIn(2, 0x7FFFFFFF)); },
      [this](TWriter& w) { w.WriteInteger(textMargin_); }, textMargin_ != 2);
  filer.DefineProperty(
      "ControlCharColor", [this](TReader& r) { SetControlCharColor(static_cast<TColor>(r.ReadInteger())); },
      [this](TWriter& w) { w.WriteInteger(static_cast<Integer>(controlCharColor_)); },
      controlCharColor_ != clRed);
  filer.DefineProperty(
      "Uninitialized", [this](TReader& r) { SetUninitialized(r.ReadBoolean()); },
      [this](TWriter& w) { w.WriteBoolean(uninitialized_); }, uninitialized_);
  filer.DefineProperty(
      "ZeroDisplay", [this](TReader& r) { SetZeroDisplay(ReadEnum<TZeroDisplay>(r, kZeroDisplayNames)); },
      [this](TWriter& w) { w.WriteIdent(kZeroDisplayNames[zeroDisplay_]); }, zeroDisplay_ != zdShow);
  filer.DefineProperty(
      "ZeroDisplayValue",
      [this](TReader& r) {
        const long double v = r.ReadFloat();
        // NaN, infinity and magnitudes beyond 1.7e308 are refused before narrowing to double.
        if (!std::isfinite(v) || std::fabs(v) > 1.7e308L) BadValue();
        SetZeroDisplayValue(static_cast<double>(v));
      },
      [this](TWriter& w) { w.WriteDouble(zeroDisplayValue_); }, zeroDisplayValue_ != 0);
  filer.DefineProperty(
      "AutoSize", [this](TReader& r) { SetAutoSize(r.ReadBoolean()); },
      [this](TWriter& w) { w.WriteBoolean(autoSize_); }, !autoSize_);
  filer.DefineProperty(
      "BorderStyle",
      [this](TReader& r) {
        const std::string ident = r.ReadIdent();
        // Only the two border style names are accepted; any other identifier is a read error.
        if (ident != "bsNone" && ident != "bsSingle") BadValue();
        SetBorderStyle(ident == "bsNone" ? bsNone : bsSingle);
      },
      [this](TWriter& w) { w.WriteIdent(borderStyle_ == bsNone ? "bsNone" : "bsSingle"); },
      borderStyle_ != bsSingle);
  filer.DefineProperty(
      "Epoch", [this](TReader& r) { SetEpoch(r.ReadInteger()); },
      [this](TWriter& w) { w.WriteInteger(epoch_); }, epoch_ != 0);
  filer.DefineObjectProperties("EFColors.Disabled", disabledColors_);
  filer.DefineObjectProperties("EFColors.Error", errorColors_);
  filer.DefineObjectProperties("EFColors.Highlight", highlightColors_);
  filer.DefineObjectProperties("Borders", *borders_);
  filer.DefineObjectProperties("CaretIns", *carets_->InsCaret());
  filer.DefineObjectProperties("CaretOvr", *carets_->OvrCaret());

  const bool ranged = HasRange(dataType_);
  // The writer holds the limit member by reference, so the value at writing time is used,
  // formatted by RangeValueToText.
  auto text = [this](const TOvcRangeValue& limit) {
    return [this, &limit](TWriter& writer) { writer.WriteString(RangeValueToText(limit)); };
  };
  auto bytes = [this](const TOvcRangeValue& limit) {
    return [this, &limit](TStream& stream) {
      const std::array<Byte, 10> b = LimitBytes(dataType_, limit.Value);
      stream.WriteBuffer(b.data(), static_cast<Integer>(b.size()));
    };
  };
  // Reading only stores the bytes in the pending slot; they are applied in Loaded, once the data
  // type is known. A stream of any size but 10 is rejected.
  auto readBytes = [](TPendingLimit& pending) {
    return [&pending](TStream& stream) {
      if (stream.Size() != 10) throw EReadError("Invalid property value");
      std::array<Byte, 10> b{};
      stream.ReadBuffer(b.data(), 10);
      pending.Bytes = b;
    };
  };
  // Each limit is written twice, as text and as raw bytes, and only for types that have a range.
  filer.DefineProperty("RangeHi", [this](TReader& reader) { SetRangeHi(reader.ReadString()); },
                       text(rangeHi_), ranged);
  filer.DefineProperty("RangeLo", [this](TReader& reader) { SetRangeLo(reader.ReadString()); },
                       text(rangeLo_), ranged);
  filer.DefineBinaryProperty("RangeHigh", readBytes(pendingHi_), bytes(rangeHi_), ranged);
  filer.DefineBinaryProperty("RangeLow", readBytes(pendingLo_), bytes(rangeLo_), ranged);
}

void TOvcBaseEntryField::ReadState(TReader& reader) {
  // Clearing the pending limits keeps values from an earlier read from being applied to this one.
  pendingLo_ = {};
  pendingHi_ = {};
  TOvcCustomControlEx::ReadState(reader);
}

void TOvcBaseEntryField::ApplyPendingLimit(TPendingLimit& pending, TOvcRangeValue& limit) {
  // The slot is taken and reset first, so it is empty even when this throws.
  const TPendingLimit taken = std::move(pending);
  pending = {};
  // Types without a range drop whatever was read.
  if (!HasRange(dataType_)) return;
  TOvcRangeValue v;
  if (taken.Bytes) {
    // The raw bytes are exact; the text beside them was written with the
    // writing session's pictures.
    if (!LimitFromBytes(dataType_, *taken.Bytes, v.Value)) throw EInvalidRangeValue(dataType_);
  } else if (taken.Text) {
    // The text is used only when no bytes were read for the limit.
    if (!TextToRangeValue(*taken.Text, v)) throw EInvalidRangeValue(dataType_);
  } else {
    // Neither form was read, so the limit keeps its value.
    return;
  }
  // The limit changes only after the value has passed, so a failed read leaves the old limit.
  limit = v;
}

void TOvcBaseEntryField::Loaded() {
  TOvcCustomControlEx::Loaded();
  // Both limits are applied (or dropped) before a bad one is reported.
  std::exception_ptr failure;
  // The low limit is applied before the high one; if both fail, only the first error is kept.
  for (auto [pending, limit] : {std::pair{&pendingLo_, &rangeLo_}, std::pair{&pendingHi_, &rangeHi_}}) {
    try {
      ApplyPendingLimit(*pending, *limit);
    } catch (const EInvalidRangeValue&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}
