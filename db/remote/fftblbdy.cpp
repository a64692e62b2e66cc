#include "db/remote/fftblbdy.h"

namespace {

enum : uint8_t { vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaFalse = 8, vaTrue = 9 };

constexpr size_t kNameField = 32;
constexpr size_t kDescField = 64;

}  // namespace

void ffWriteIndexDescriptor(TffBody& body, const TffIndexDescriptor& index) {
  body.U32(uint32_t(index.idNumber)).Short(index.idName, kNameField, ffrcIndexNameTooLong);
  // A description names nothing: longer text is cut, not refused.
  body.Short(index.idDesc, kDescField, 0);
  body.U32(uint32_t(index.idFile)).U32(uint32_t(index.idKeyLen)).U32(uint32_t(index.idCount));
  for (Integer f : index.idFields) body.U32(uint32_t(f));
  for (const std::string& h : index.idFieldIHList) body.Short(h, kNameField, ffrcIndexNameTooLong);
  body.U8(index.idDups).U8(index.idAscend).U8(index.idNoCase);
}

bool ffReadIndexDescriptor(TffReplyReader& in, TffIndexDescriptor& index) {
  if (in.Left() < ffcIndexDescWireSize) {
    in.Bytes(nullptr, ffcIndexDescWireSize);  // marks the reader failed
    return false;
  }
  index.idNumber = Integer(in.U32());
  index.idName = in.Name(kNameField, ffrcIndexNameTooLong);
  index.idDesc = in.Short(kDescField);
  index.idFile = Integer(in.U32());
  index.idKeyLen = Integer(in.U32());
  index.idCount = Integer(in.U32());
  for (Integer& f : index.idFields) f = Integer(in.U32());
  for (std::string& h : index.idFieldIHList) h = in.Name(kNameField, ffrcIndexNameTooLong);
  index.idDups = in.U8() != 0;
  index.idAscend = in.U8() != 0;
  index.idNoCase = in.U8() != 0;
  return in.Ok();
}

bool ffWriteFieldMap(TffBody& body, const TStrings* map) {
  if (map) {
    for (Integer i = 0; i < map->Count(); ++i) {
      const std::string line = map->Strings(i);
      if (line.empty() || line.size() > 255) return false;
    }
    for (Integer i = 0; i < map->Count(); ++i) {
      const std::string line = map->Strings(i);
      body.U8(uint8_t(line.size())).Bytes(line.data(), line.size());
    }
  }
  body.U8(0);
  return true;
}

bool ffReadFieldMap(TffReplyReader& in, std::vector<std::string>& lines) {
  lines.clear();
  for (;;) {
    const uint8_t n = in.U8();
    if (!in.Ok()) return false;
    if (n == 0) return true;
    std::string line(n, '\0');
    if (!in.Bytes(line.data(), n)) return false;
    lines.push_back(std::move(line));
  }
}

void ffWriteTaggedInteger(TffBody& body, int32_t value) {
  if (value >= -128 && value <= 127) {
    body.U8(vaInt8).U8(uint8_t(int8_t(value)));
  } else if (value >= -32768 && value <= 32767) {
    body.U8(vaInt16).U16(uint16_t(int16_t(value)));
  } else {
    body.U8(vaInt32).U32(uint32_t(value));
  }
}

void ffWriteTaggedBoolean(TffBody& body, bool value) { body.U8(value ? vaTrue : vaFalse); }

bool ffReadTaggedInteger(TffReplyReader& in, int32_t& value) {
  value = 0;
  switch (in.U8()) {
    case vaInt8:
      value = int8_t(in.U8());
      break;
    case vaInt16: {
      const uint16_t lo = in.U8();
      value = int16_t(uint16_t(lo | in.U8() << 8));
      break;
    }
    case vaInt32:
      value = int32_t(in.U32());
      break;
    default:
      return false;
  }
  return in.Ok();
}

bool ffReadTaggedBoolean(TffReplyReader& in, bool& value) {
  const uint8_t tag = in.U8();
  value = tag == vaTrue;
  return in.Ok() && (tag == vaTrue || tag == vaFalse);
}
