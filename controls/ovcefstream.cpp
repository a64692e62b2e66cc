// The entry field's range limits in form files.
#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "controls/ovcef.h"
#include "platform/rtl/filer.h"

namespace {

bool HasRange(Byte dataType) { return dataType != dtString && dataType != dtBoolean && dataType != dtYesNo; }

void PutInt32(std::array<Byte, 10>& b, Integer v) {
  for (size_t i = 0; i < 4; ++i) b[i] = static_cast<Byte>(static_cast<uint32_t>(v) >> (8 * i));
}

Integer GetInt32(const std::array<Byte, 10>& b) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[i]) << (8 * i);
  return static_cast<Integer>(v);
}

// The 10-byte value area of a limit: a character, a 32-bit integer (the
// integer types, day numbers, times), a double (real) or an 80-bit extended
// (the other floating types); the unused bytes are zero.
std::array<Byte, 10> LimitBytes(Byte dataType, long double value) {
  std::array<Byte, 10> b{};
  switch (dataType) {
    case dtChar:
      b[0] = static_cast<Byte>(value);
      break;
    case dtLongInt: case dtWord: case dtSmallInt: case dtByte: case dtShortInt: case dtDate: case dtTime:
      PutInt32(b, static_cast<Integer>(value));
      break;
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
  if (!std::isfinite(value)) return false;
  TOvcRangeValue lo, hi;
  DefaultRange(dataType, lo, hi);
  return value >= lo.Value && value <= hi.Value;
}

}  // namespace

void TOvcBaseEntryField::DefineProperties(TFiler& filer) {
  TOvcCustomControlEx::DefineProperties(filer);
  const bool ranged = HasRange(dataType_);
  auto text = [this](const TOvcRangeValue& limit) {
    return [this, &limit](TWriter& writer) { writer.WriteString(RangeValueToText(limit)); };
  };
  auto bytes = [this](const TOvcRangeValue& limit) {
    return [this, &limit](TStream& stream) {
      const std::array<Byte, 10> b = LimitBytes(dataType_, limit.Value);
      stream.WriteBuffer(b.data(), static_cast<Integer>(b.size()));
    };
  };
  auto readBytes = [](TPendingLimit& pending) {
    return [&pending](TStream& stream) {
      if (stream.Size() != 10) throw EReadError("Invalid property value");
      std::array<Byte, 10> b{};
      stream.ReadBuffer(b.data(), 10);
      pending.Bytes = b;
    };
  };
  filer.DefineProperty("RangeHi", [this](TReader& reader) { SetRangeHi(reader.ReadString()); },
                       text(rangeHi_), ranged);
  filer.DefineProperty("RangeLo", [this](TReader& reader) { SetRangeLo(reader.ReadString()); },
                       text(rangeLo_), ranged);
  filer.DefineBinaryProperty("RangeHigh", readBytes(pendingHi_), bytes(rangeHi_), ranged);
  filer.DefineBinaryProperty("RangeLow", readBytes(pendingLo_), bytes(rangeLo_), ranged);
}

void TOvcBaseEntryField::ReadState(TReader& reader) {
  pendingLo_ = {};
  pendingHi_ = {};
  TOvcCustomControlEx::ReadState(reader);
}

void TOvcBaseEntryField::ApplyPendingLimit(TPendingLimit& pending, TOvcRangeValue& limit) {
  const TPendingLimit taken = std::move(pending);
  pending = {};
  if (!HasRange(dataType_)) return;
  TOvcRangeValue v;
  if (taken.Bytes) {
    // The raw bytes are exact; the text beside them was written with the
    // writing session's pictures.
    if (!LimitFromBytes(dataType_, *taken.Bytes, v.Value)) throw EInvalidRangeValue(dataType_);
  } else if (taken.Text) {
    if (!TextToRangeValue(*taken.Text, v)) throw EInvalidRangeValue(dataType_);
  } else {
    return;
  }
  limit = v;
}

void TOvcBaseEntryField::Loaded() {
  TOvcCustomControlEx::Loaded();
  // Both limits are applied (or dropped) before a bad one is reported.
  std::exception_ptr failure;
  for (auto [pending, limit] : {std::pair{&pendingLo_, &rangeLo_}, std::pair{&pendingHi_, &rangeHi_}}) {
    try {
      ApplyPendingLimit(*pending, *limit);
    } catch (const EInvalidRangeValue&) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}
