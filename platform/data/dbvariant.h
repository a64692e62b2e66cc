// The value type of Locate, Lookup, key values and TField::AsVariant: null,
// a whole number, a float, a boolean, a text, a date-time, or an array of
// these (one element per field of a multi-field search).
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "platform/rtl/dateutils.h"
#include "platform/rtl/types.h"

enum class TVarType { Null, Integer, Float, Boolean, String, DateTime, Array };

class TVariant {
 public:
  TVariant() = default;  // null
  TVariant(Integer v) : v_(Int64(v)) {}
  TVariant(Int64 v) : v_(v) {}
  TVariant(double v) : v_(v) {}
  TVariant(bool v) : v_(v) {}
  TVariant(std::string v) : v_(std::move(v)) {}
  TVariant(const char* v) : v_(std::string(v)) {}
  static TVariant FromDateTime(TDateTime value);
  static TVariant Array(std::vector<TVariant> elements);

  TVarType Type() const { return TVarType(v_.index()); }
  bool IsNull() const { return Type() == TVarType::Null; }
  bool IsArray() const { return Type() == TVarType::Array; }
  // The elements of an array. REQUIRES: IsArray().
  const std::vector<TVariant>& Elements() const { return std::get<std::vector<TVariant>>(v_); }
  // Element i of an array, or the value itself for index 0 of a single value.
  // EConvertError for any other index.
  const TVariant& Element(size_t index) const;
  size_t ElementCount() const { return IsArray() ? Elements().size() : 1; }

  // Conversions. Each raises EConvertError when the value has no exact
  // counterpart: null, a text that is not a number, a float that is not
  // whole (AsInt64), an array.
  Int64 AsInt64() const;
  double AsFloat() const;
  bool AsBoolean() const;
  std::string AsString() const;
  TDateTime AsDateTime() const;

  bool operator==(const TVariant& other) const { return v_ == other.v_; }

 private:
  struct DateTime {
    double value;
    bool operator==(const DateTime&) const = default;
  };
  [[noreturn]] void CannotConvert(const char* to) const;

  // Alternative order matches TVarType.
  std::variant<std::monostate, Int64, double, bool, std::string, DateTime, std::vector<TVariant>> v_;
};

// Names of the type for messages: "Null", "Integer", ...
const char* VarTypeName(TVarType type);
