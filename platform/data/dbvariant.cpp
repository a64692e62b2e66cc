/*
 * Builds variants that hold a date-time or an array, and converts a variant to each plain type.
 * Every conversion switches on Type(), which is the index of the held alternative, and reads it
 * with std::get. A type with no rule raises EConvertError through CannotConvert, so null and
 * arrays convert to nothing. Element lets callers read a single value and an array alike.
 */
#include "platform/data/dbvariant.h"

#include <cmath>

#include "platform/rtl/sysutils.h"

// Wrapping the number in DateTime selects the DateTime alternative; a bare double would make a
// Float variant.
TVariant TVariant::FromDateTime(TDateTime value) {
  TVariant v;
  v.v_ = DateTime{value};
  return v;
}

TVariant TVariant::Array(std::vector<TVariant> elements) {
  TVariant v;
  v.v_ = std::move(elements);
  return v;
}

// CannotConvert puts these names, such as "Double" and "Date", into its messages, so they differ
// from the enum names.
const char* VarTypeName(TVarType type) {
  switch (type) {
    case TVarType::Null: return "Null";
    case TVarType::Integer: return "Integer";
    case TVarType::Float: return "Double";
    case TVarType::Boolean: return "Boolean";
    case TVarType::String: return "String";
    case TVarType::DateTime: return "Date";
    case TVarType::Array: return "Array";
  }
  return "Unknown";
}

// A single value answers index 0 with itself, so a one-field key and an array key can both be read
// element by element; for an array of 2, index 2 raises.
const TVariant& TVariant::Element(size_t index) const {
  if (IsArray()) {
    if (index < Elements().size()) return Elements()[index];
  } else if (index == 0) {
    return *this;
  }
  throw EConvertError(Format("Variant array index %d out of bounds", {Integer(index)}));
}

void TVariant::CannotConvert(const char* to) const {
  throw EConvertError(Format("Could not convert variant of type (%s) into type (%s)", {VarTypeName(Type()), to}));
}

Int64 TVariant::AsInt64() const {
  switch (Type()) {
    case TVarType::Integer: return std::get<Int64>(v_);
    // True maps to -1, the same value AsFloat gives.
    case TVarType::Boolean: return std::get<bool>(v_) ? -1 : 0;
    case TVarType::Float:
    case TVarType::DateTime: {
      const double d = Type() == TVarType::Float ? std::get<double>(v_) : std::get<DateTime>(v_).value;
      // A fraction or a value past 64 bits would be lost: refuse it.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) CannotConvert("Integer");
      // The bounds stay inside the Int64 limits of about 9.22e18, so this cast is defined.
      return Int64(d);
    }
    case TVarType::String: {
      Int64 v;
      if (!TryStrToInt64(std::get<std::string>(v_), v)) {
        throw EConvertError(Format("'%s' is not a valid integer value", {std::get<std::string>(v_)}));
      }
      return v;
    }
    default: CannotConvert("Integer");
  }
}

double TVariant::AsFloat() const {
  switch (Type()) {
    case TVarType::Integer: return double(std::get<Int64>(v_));
    case TVarType::Float: return std::get<double>(v_);
    case TVarType::DateTime: return std::get<DateTime>(v_).value;
    case TVarType::Boolean: return std::get<bool>(v_) ? -1.0 : 0.0;
    case TVarType::String: return StrToFloat(std::get<std::string>(v_));
    default: CannotConvert("Double");
  }
}

bool TVariant::AsBoolean() const {
  switch (Type()) {
    case TVarType::Boolean: return std::get<bool>(v_);
    case TVarType::Integer: return std::get<Int64>(v_) != 0;
    case TVarType::Float: return std::get<double>(v_) != 0;
    case TVarType::String: {
      const std::string& s = std::get<std::string>(v_);
      // Only the words True and False convert, in any letter case; "1" or "yes" raise.
      if (SameText(s, "True")) return true;
      if (SameText(s, "False")) return false;
      throw EConvertError(Format("'%s' is not a valid boolean value", {s}));
    }
    default: CannotConvert("Boolean");
  }
}

std::string TVariant::AsString() const {
  switch (Type()) {
    case TVarType::String: return std::get<std::string>(v_);
    case TVarType::Integer: return IntToStr(std::get<Int64>(v_));
    case TVarType::Float: return FloatToStr(std::get<double>(v_));
    case TVarType::Boolean: return std::get<bool>(v_) ? "True" : "False";
    case TVarType::DateTime: return DateTimeToStr(std::get<DateTime>(v_).value);
    default: CannotConvert("String");
  }
}

TDateTime TVariant::AsDateTime() const {
  switch (Type()) {
    case TVarType::DateTime: return std::get<DateTime>(v_).value;
    // Numbers pass through unchanged as date-time values; a Boolean has no date rule and raises.
    case TVarType::Integer: return double(std::get<Int64>(v_));
    case TVarType::Float: return std::get<double>(v_);
    case TVarType::String: return StrToDate(std::get<std::string>(v_));
    default: CannotConvert("Date");
  }
}
