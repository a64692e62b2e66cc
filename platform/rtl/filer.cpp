/*
 * Writes a component tree to a byte stream and reads it back. TWriter puts out a signature, then
 * for each component its class name, its name and its properties, each property being a name
 * followed by a value that starts with a TValueType byte, ending every list with vaNull. Both
 * filers go through the same DefineProperties calls, using prefix_ to qualify the names of nested
 * objects. TReader matches each name it reads against those definitions through propName_ and
 * found_. ReadRootComponent sets the loading states, reads the tree and then calls Loaded on every
 * component it read.
 */
#include "platform/rtl/filer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>

#include "platform/rtl/codepage.h"
#include "platform/rtl/sysutils.h"

namespace {

// Written first by WriteRootComponent and checked first by ReadSignature.
constexpr char kSignature[4] = {'T', 'P', 'F', '0'};
// Deeper nesting than any form has; it keeps a crafted stream of list
// openers from exhausting the stack.
constexpr Integer kMaxDepth = 200;

// Every reading failure in this file leaves through this function as an EReadError.
[[noreturn]] void ReadError(const std::string& message) { throw EReadError(message); }

// Restores the filer's property path when a sub-object's definitions end,
// also when they end by an exception.
class TPrefixScope {
 public:
  // Saves the path before appending "name.", so nested scopes build paths such as "Font.Style."
  // and each destructor takes back exactly one level.
  TPrefixScope(std::string& prefix, std::string_view name) : prefix_(prefix), saved_(prefix) {
    prefix_ += name;
    prefix_ += '.';
  }
  ~TPrefixScope() { prefix_ = saved_; }
  TPrefixScope(const TPrefixScope&) = delete;
  TPrefixScope& operator=(const TPrefixScope&) = delete;

 private:
  std::string& prefix_;
  std::string saved_;
};

// Little-endian, low byte first; a negative value goes through uint64_t as two's complement, so -2
// with size 2 gives FE FF.
template <class T>
void PutLE(Byte* out, T value, size_t size) {
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<Byte>(static_cast<uint64_t>(value) >> (8 * i));
}

// Gives the bytes unsigned; callers sign-extend by casting the result to int8_t, int16_t or
// int32_t.
uint64_t GetLE(const Byte* in, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v |= static_cast<uint64_t>(in[i]) << (8 * i);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// 80-bit extended

void ExtendedToBytes(long double value, Byte out[10]) {
  // Packs the 80-bit extended layout: a 64-bit mantissa with an explicit integer bit, a 15-bit
  // exponent biased by 16383, and the sign in the top bit of byte 9. NaN gets the mantissa
  // C000000000000000 and infinity 8000000000000000.
  uint64_t mantissa = 0;
  unsigned exponent = 0;
  const bool negative = std::signbit(value);
  const long double a = std::fabs(value);
  if (std::isnan(value)) {
    exponent = 0x7FFF;
    mantissa = 0xC000000000000000ULL;
  } else if (std::isinf(value)) {
    exponent = 0x7FFF;
    mantissa = 0x8000000000000000ULL;
  } else if (a != 0) {
    int e = 0;
    const long double m = std::frexp(a, &e);  // a = m * 2^e, 0.5 <= m < 1
    // frexp gives a = (2m) * 2^(e-1) with 1 <= 2m < 2. Example: 1.0 gives m 0.5 and e 1, so the
    // biased exponent is 16383 and the mantissa ldexp(0.5, 64) = 2^63, only the integer bit.
    int biased = e - 1 + 16383;
    if (biased >= 0x7FFF) {
      exponent = 0x7FFF;
      mantissa = 0x8000000000000000ULL;
    } else if (biased <= 0) {
      // Below the normal range: the mantissa is shifted right, exponent 0.
      mantissa = static_cast<uint64_t>(std::ldexp(a, 16382 + 63));
      exponent = 0;
    } else {
      mantissa = static_cast<uint64_t>(std::ldexp(m, 64));
      exponent = static_cast<unsigned>(biased);
    }
  }
  PutLE(out, mantissa, 8);
  out[8] = static_cast<Byte>(exponent & 0xFF);
  out[9] = static_cast<Byte>(((exponent >> 8) & 0x7F) | (negative ? 0x80 : 0));
}

long double ExtendedFromBytes(const Byte in[10]) {
  const uint64_t mantissa = GetLE(in, 8);
  const unsigned exponent = in[8] | ((in[9] & 0x7Fu) << 8);
  const bool negative = (in[9] & 0x80) != 0;
  long double v;
  if (exponent == 0x7FFF) {
    // The shift drops the integer bit: a zero fraction is infinity and any other fraction is NaN.
    v = (mantissa << 1) == 0 ? HUGE_VALL : std::nanl("");
  } else {
    // value = mantissa * 2^(exponent - 16383 - 63); example: mantissa 2^63 with exponent 3FFF
    // gives 1.0.
    const int e = exponent == 0 ? 1 - 16383 - 63 : static_cast<int>(exponent) - 16383 - 63;
    v = std::ldexp(static_cast<long double>(mantissa), e);
  }
  return negative ? -v : v;
}

// ---------------------------------------------------------------------------
// The class library's streaming parts

void TPersistent::DefineProperties(TFiler& /*filer*/) {}

// The "Strings" property is written only when the list has items. Reading clears the list and then
// adds each string up to vaNull. EndUpdate runs once on either path, and it runs before
// ReadListEnd consumes the terminator.
void TStrings::DefineProperties(TFiler& filer) {
  filer.DefineProperty(
      "Strings",
      [this](TReader& reader) {
        reader.ReadListBegin();
        BeginUpdate();
        try {
          Clear();
          while (!reader.EndOfList()) Add(reader.ReadString());
        } catch (...) {
          EndUpdate();
          throw;
        }
        EndUpdate();
        reader.ReadListEnd();
      },
      [this](TWriter& writer) {
        writer.WriteListBegin();
        for (Integer i = 0; i < Count(); ++i) writer.WriteString(Strings(i));
        writer.WriteListEnd();
      },
      Count() > 0);
}

// A component's state is its property list, read up to its vaNull.
void TComponent::ReadState(TReader& reader) { reader.ReadPropertiesOf(*this); }

// Lists children only when asked with itself as the root, and skips components without a name, so
// they are never streamed.
void TComponent::GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root) {
  if (root != this) return;
  for (TComponent* c : components_)
    if (!c->Name().empty()) proc(c);
}

// ---------------------------------------------------------------------------
// TFiler

void TFiler::DefineObjectProperties(std::string_view name, TPersistent& object) {
  // While the object defines its properties, their names carry "name." in front; on the reading
  // side they are matched against those full names.
  TPrefixScope scope(prefix_, name);
  object.DefineProperties(*this);
}

// ---------------------------------------------------------------------------
// TWriter

void TWriter::WriteBytes(const void* data, size_t size) {
  // A size of 0 writes nothing.
  if (size > 0) stream_.WriteBuffer(data, static_cast<Integer>(size));
}

void TWriter::WriteValue(TValueType type) {
  const Byte b = type;
  WriteBytes(&b, 1);
}

void TWriter::WriteStr(std::string_view s) {
  // The length goes in one byte, hence the limit of 255; the message quotes at most the first 64
  // characters.
  if (s.size() > 255) throw EWriteError(Format("Name too long: %s", {std::string(s.substr(0, 64))}));
  const Byte len = static_cast<Byte>(s.size());
  WriteBytes(&len, 1);
  WriteBytes(s.data(), s.size());
}

void TWriter::DefineProperty(std::string_view name, const TReaderProc& /*readData*/,
                             const TWriterProc& writeData, bool hasData) {
  // A property without data or without a writer is left out entirely, name included, so reading
  // keeps whatever value the object already holds.
  if (!hasData || !writeData) return;
  WriteStr(prefix_ + std::string(name));
  writeData(*this);
}

void TWriter::DefineBinaryProperty(std::string_view name, const TStreamProc& /*readData*/,
                                   const TStreamProc& writeData, bool hasData) {
  if (!hasData || !writeData) return;
  WriteStr(prefix_ + std::string(name));
  // The data goes to a memory stream first, so its size is known when the vaBinary header is
  // written.
  TMemoryStream data;
  writeData(data);
  WriteBinary(data.Memory(), static_cast<Integer>(data.Size()));
}

void TWriter::WriteSignature() { WriteBytes(kSignature, sizeof kSignature); }

void TWriter::WriteRootComponent(TComponent& root) {
  WriteSignature();
  WriteComponent(root, root);
}

void TWriter::WriteComponent(TComponent& component, TComponent& root) {
  // csWriting lasts for this record; Done clears it on exit, also when writing throws.
  component.IncludeState(csWriting);
  struct Done {
    TComponent& c;
    ~Done() { c.ExcludeState(csWriting); }
  } done{component};
  // Record layout: class name, name, properties up to a vaNull, each child as a full record, then
  // a closing vaNull.
  WriteStr(component.ClassName());
  WriteStr(component.Name());
  WriteProperties(component);
  WriteListEnd();
  // With TComponent::GetChildren as above, only the root lists its children, because each child is
  // then asked with the root and returns nothing.
  component.GetChildren([this, &root](TComponent* child) { WriteComponent(*child, root); }, &root);
  WriteListEnd();
}

void TWriter::WriteProperties(TPersistent& instance) { instance.DefineProperties(*this); }

void TWriter::WriteListBegin() { WriteValue(vaList); }
void TWriter::WriteListEnd() { WriteValue(vaNull); }

// The smallest of three sizes is chosen: 100 gives vaInt8 64, 200 gives vaInt16 C8 00, and 40000
// needs vaInt32.
void TWriter::WriteInteger(Integer value) {
  Byte b[4];
  if (value >= -128 && value <= 127) {
    WriteValue(vaInt8);
    PutLE(b, value, 1);
    WriteBytes(b, 1);
  } else if (value >= -32768 && value <= 32767) {
    WriteValue(vaInt16);
    PutLE(b, value, 2);
    WriteBytes(b, 2);
  } else {
    WriteValue(vaInt32);
    PutLE(b, value, 4);
    WriteBytes(b, 4);
  }
}

void TWriter::WriteInt64(Int64 value) {
  // A value that fits 32 bits goes out as a plain integer, so ReadInteger can read it back as
  // well.
  if (value >= INT32_MIN && value <= INT32_MAX) return WriteInteger(static_cast<Integer>(value));
  Byte b[8];
  WriteValue(vaInt64);
  PutLE(b, value, 8);
  WriteBytes(b, 8);
}

void TWriter::WriteBoolean(bool value) { WriteValue(value ? vaTrue : vaFalse); }

void TWriter::WriteString(std::string_view value) {
  // Up to 255 bytes: vaString with a one-byte length. Longer texts: vaLString with a four-byte
  // length.
  if (value.size() <= 255) {
    WriteValue(vaString);
    WriteStr(value);
    return;
  }
  if (value.size() > static_cast<size_t>(INT32_MAX)) throw EWriteError("Stream write error");
  Byte b[4];
  WriteValue(vaLString);
  PutLE(b, value.size(), 4);
  WriteBytes(b, 4);
  WriteBytes(value.data(), value.size());
}

void TWriter::WriteWideString(std::u16string_view value) {
  // The length counts UTF-16 units and each unit takes two bytes, so INT32_MAX / 2 keeps the byte
  // count within 32 bits.
  if (value.size() > static_cast<size_t>(INT32_MAX / 2)) throw EWriteError("Stream write error");
  Byte b[4];
  WriteValue(vaWString);
  PutLE(b, value.size(), 4);
  WriteBytes(b, 4);
  for (char16_t c : value) {
    PutLE(b, c, 2);
    WriteBytes(b, 2);
  }
}

void TWriter::WriteIdent(std::string_view ident) {
  // These four words, in any case, are stored as single value bytes; ReadIdent gives them back in
  // a fixed spelling, so "true" returns as "True".
  if (SameText(ident, "False")) return WriteValue(vaFalse);
  if (SameText(ident, "True")) return WriteValue(vaTrue);
  if (SameText(ident, "Null")) return WriteValue(vaNull);
  if (SameText(ident, "nil")) return WriteValue(vaNil);
  WriteValue(vaIdent);
  WriteStr(ident);
}

void TWriter::WriteFloat(long double value) {
  Byte b[10];
  ExtendedToBytes(value, b);
  WriteValue(vaExtended);
  WriteBytes(b, 10);
}

// The raw IEEE 754 bits, written low byte first.
void TWriter::WriteDouble(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, 8);
  Byte b[8];
  PutLE(b, bits, 8);
  WriteValue(vaDouble);
  WriteBytes(b, 8);
}

// Members are short strings ended by an empty one, so an empty member is dropped; written, it
// would end the set early.
void TWriter::WriteSet(const std::vector<std::string>& members) {
  WriteValue(vaSet);
  for (const std::string& m : members)
    if (!m.empty()) WriteStr(m);
  WriteStr("");
}

// A four-byte size, then the bytes themselves.
void TWriter::WriteBinary(const void* data, Integer size) {
  Byte b[4];
  WriteValue(vaBinary);
  PutLE(b, size, 4);
  WriteBytes(b, 4);
  WriteBytes(data, static_cast<size_t>(size));
}

void TWriter::WriteCollectionBegin() { WriteValue(vaCollection); }

// ---------------------------------------------------------------------------
// TReader

void TReader::CheckAvailable(Int64 count) {
  // The count must fit in the bytes that remain; a negative count, as a signed length field can
  // give, fails too. ReadBlock checks this before it allocates, so a huge length never reaches the
  // allocation.
  if (count < 0 || count > stream_.Size() - stream_.Position()) ReadError("Stream read error");
}

void TReader::ReadBytes(void* data, size_t size) {
  if (size > 0) stream_.ReadBuffer(data, static_cast<Integer>(size));
}

std::string TReader::ReadBlock(Int64 count) {
  CheckAvailable(count);
  std::string s(static_cast<size_t>(count), '\0');
  ReadBytes(s.data(), s.size());
  return s;
}

void TReader::PropertyValueError() { ReadError("Invalid property value"); }

TValueType TReader::ReadValue() {
  Byte b = 0;
  ReadBytes(&b, 1);
  return static_cast<TValueType>(b);
}

// Peeks: reads the type byte, then seeks back one, so the next read sees it again.
TValueType TReader::NextValue() {
  const TValueType t = ReadValue();
  stream_.Seek(-1, soCurrent);
  return t;
}

// On a mismatch the stream is moved back, so it stands on the wrong byte when the error is raised.
void TReader::CheckValue(TValueType type) {
  if (ReadValue() != type) {
    stream_.Seek(-1, soCurrent);
    PropertyValueError();
  }
}

// Only peeks; the caller consumes the vaNull itself with ReadListEnd or ReadValue.
bool TReader::EndOfList() { return NextValue() == vaNull; }

bool TReader::NextIsInteger() {
  const TValueType t = NextValue();
  return t == vaInt8 || t == vaInt16 || t == vaInt32;
}

bool TReader::NextIsString() {
  const TValueType t = NextValue();
  return t == vaString || t == vaLString || t == vaWString || t == vaUTF8String;
}

// A short string without a type byte in front, as names and set members are stored.
std::string TReader::ReadStr() {
  Byte len = 0;
  ReadBytes(&len, 1);
  return ReadBlock(len);
}

// Sign-extends each size: vaInt16 with bytes 38 FF gives -200.
Integer TReader::ReadInteger() {
  Byte b[4];
  switch (ReadValue()) {
    case vaInt8:
      ReadBytes(b, 1);
      return static_cast<int8_t>(b[0]);
    case vaInt16:
      ReadBytes(b, 2);
      return static_cast<int16_t>(GetLE(b, 2));
    case vaInt32:
      ReadBytes(b, 4);
      return static_cast<int32_t>(GetLE(b, 4));
    default:
      stream_.Seek(-1, soCurrent);
      PropertyValueError();
  }
}

Int64 TReader::ReadInt64() {
  // Accepts vaInt64 and also the three smaller integer kinds.
  if (NextValue() != vaInt64) return ReadInteger();
  ReadValue();
  Byte b[8];
  ReadBytes(b, 8);
  return static_cast<Int64>(GetLE(b, 8));
}

Integer TReader::ReadIntegerIn(Integer min, Integer max) {
  const Integer v = ReadInteger();
  if (v < min || v > max) PropertyValueError();
  return v;
}

bool TReader::ReadBoolean() {
  const TValueType t = ReadValue();
  if (t == vaTrue) return true;
  if (t == vaFalse) return false;
  stream_.Seek(-1, soCurrent);
  PropertyValueError();
}

std::u16string TReader::ReadWideString() {
  const TValueType t = NextValue();
  // A string that is not wide is read as an ANSI string and converted.
  if (t != vaWString && t != vaUTF8String) return AnsiToWide(ReadString());
  ReadValue();
  Byte b[4];
  ReadBytes(b, 4);
  const Int64 count = static_cast<int32_t>(GetLE(b, 4));
  // For vaUTF8String the count is a byte count; for vaWString it counts two-byte units.
  if (t == vaUTF8String) return Utf8ToWide(ReadBlock(count));
  // The count is a sign-extended 32-bit value, so doubling it in 64 bits cannot overflow; a
  // negative count becomes -1 and fails.
  CheckAvailable(count < 0 ? -1 : count * 2);
  const std::string bytes = ReadBlock(count * 2);
  std::u16string s(static_cast<size_t>(count), u'\0');
  for (size_t i = 0; i < s.size(); ++i)
    s[i] = static_cast<char16_t>(static_cast<Byte>(bytes[2 * i]) | (static_cast<Byte>(bytes[2 * i + 1]) << 8));
  return s;
}

std::string TReader::ReadString() {
  Byte b[4];
  // Peeks, so the value-type byte is still unread when an error is raised for an unsupported kind.
  switch (NextValue()) {
    case vaString:
      ReadValue();
      return ReadStr();
    case vaLString:
      ReadValue();
      ReadBytes(b, 4);
      return ReadBlock(static_cast<int32_t>(GetLE(b, 4)));
    case vaWString:
    case vaUTF8String:
      return WideToAnsi(ReadWideString());
    default:
      PropertyValueError();
  }
}

std::string TReader::ReadIdent() {
  switch (ReadValue()) {
    case vaIdent:
      return ReadStr();
    case vaFalse:
      return "False";
    case vaTrue:
      return "True";
    case vaNil:
      return "nil";
    case vaNull:
      return "Null";
    default:
      stream_.Seek(-1, soCurrent);
      PropertyValueError();
  }
}

long double TReader::ReadFloat() {
  Byte b[10];
  // Accepts every float kind and reads vaDate as the bits of a double; currency is a 64-bit
  // integer in ten-thousandths, so 12345 gives 1.2345. Any other kind goes through ReadInt64,
  // which raises unless it is an integer.
  switch (NextValue()) {
    case vaExtended:
      ReadValue();
      ReadBytes(b, 10);
      return ExtendedFromBytes(b);
    case vaDouble:
    case vaDate: {
      ReadValue();
      ReadBytes(b, 8);
      const uint64_t bits = GetLE(b, 8);
      double d;
      std::memcpy(&d, &bits, 8);
      return d;
    }
    case vaSingle: {
      ReadValue();
      ReadBytes(b, 4);
      const auto bits = static_cast<uint32_t>(GetLE(b, 4));
      float f;
      std::memcpy(&f, &bits, 4);
      return f;
    }
    case vaCurrency:
      ReadValue();
      ReadBytes(b, 8);
      return static_cast<long double>(static_cast<int64_t>(GetLE(b, 8))) / 10000;
    default:
      return static_cast<long double>(ReadInt64());
  }
}

std::vector<std::string> TReader::ReadSet() {
  // A set reads back as its member names in stream order, ended by an empty name.
  CheckValue(vaSet);
  std::vector<std::string> members;
  for (;;) {
    std::string m = ReadStr();
    if (m.empty()) return members;
    members.push_back(std::move(m));
  }
}

void TReader::SkipValue() { SkipValueAt(0); }

// Name and value pairs up to an empty name; the nesting depth counts on with each value.
void TReader::SkipProperties(Integer depth) {
  for (;;) {
    if (ReadStr().empty()) return;
    SkipValueAt(depth + 1);
  }
}

void TReader::SkipValueAt(Integer depth) {
  // Values nest through lists and collections; each level adds one to depth, so deep nesting ends
  // in an error before it can exhaust the stack.
  if (depth > kMaxDepth) ReadError("Invalid stream format");
  Byte b[4];
  // Checks that the bytes are there before seeking, so a length running past the end raises
  // instead of moving beyond the data.
  auto skip = [this](Int64 n) {
    CheckAvailable(n);
    stream_.Seek(n, soCurrent);
  };
  switch (ReadValue()) {
    case vaNull: case vaFalse: case vaTrue: case vaNil:
      return;
    case vaList:
      while (!EndOfList()) SkipValueAt(depth + 1);
      // Consumes the vaNull that ended the list.
      ReadValue();
      return;
    case vaInt8: return skip(1);
    case vaInt16: return skip(2);
    case vaInt32: case vaSingle: return skip(4);
    case vaInt64: case vaDouble: case vaDate: case vaCurrency: return skip(8);
    case vaExtended: return skip(10);
    case vaString: case vaIdent:
      ReadStr();
      return;
    case vaLString: case vaBinary: case vaUTF8String:
      ReadBytes(b, 4);
      // The length is read as a signed 32-bit number, so a length with its high bit set is
      // negative and CheckAvailable rejects it.
      return skip(static_cast<int32_t>(GetLE(b, 4)));
    case vaWString: {
      ReadBytes(b, 4);
      const Int64 n = static_cast<int32_t>(GetLE(b, 4));
      return skip(n < 0 ? -1 : 2 * n);
    }
    case vaSet:
      while (!ReadStr().empty()) {
      }
      return;
    case vaCollection:
      // Items: an optional order value, then a list of properties.
      while (!EndOfList()) {
        // The optional order value of a collection item, skipped as an ordinary integer.
        if (NextIsInteger()) SkipValueAt(depth + 1);
        CheckValue(vaList);
        SkipProperties(depth);
      }
      ReadValue();
      return;
    default:
      stream_.Seek(-1, soCurrent);
      PropertyValueError();
  }
}

void TReader::DefineProperty(std::string_view name, const TReaderProc& readData,
                             const TWriterProc& /*writeData*/, bool /*hasData*/) {
  // Only the first definition whose full name matches the name read, in any case, reads the value;
  // found_ tells ReadPropertiesOf that the name was known.
  if (found_ || !readData || !SameText(prefix_ + std::string(name), propName_)) return;
  found_ = true;
  readData(*this);
}

void TReader::DefineBinaryProperty(std::string_view name, const TStreamProc& readData,
                                   const TStreamProc& /*writeData*/, bool /*hasData*/) {
  if (found_ || !readData || !SameText(prefix_ + std::string(name), propName_)) return;
  found_ = true;
  // The payload is copied to a memory stream positioned at 0, so readData sees only the payload,
  // from its start.
  CheckValue(vaBinary);
  Byte b[4];
  ReadBytes(b, 4);
  const std::string bytes = ReadBlock(static_cast<int32_t>(GetLE(b, 4)));
  TMemoryStream data;
  data.WriteBuffer(bytes.data(), static_cast<Integer>(bytes.size()));
  data.SetPosition(0);
  readData(data);
}

void TReader::ReadSignature() {
  char sig[4] = {};
  // Read rather than ReadBuffer, so a stream shorter than four bytes is reported as a format error
  // as well.
  if (stream_.Read(sig, 4) != 4 || std::memcmp(sig, kSignature, 4) != 0)
    ReadError("Invalid stream format");
}

// For each name read, found_ is reset and the component's DefineProperties picks the definition
// that matches. An Exception raised meanwhile is raised again as EReadError with the component and
// property named. A name that nothing matched raises as well, since its value has not been read.
void TReader::ReadPropertiesOf(TComponent& instance) {
  while (!EndOfList()) {
    propName_ = ReadStr();
    found_ = false;
    try {
      instance.DefineProperties(*this);
    } catch (const Exception& e) {
      throw EReadError(Format("Error reading %s.%s: %s", {instance.Name(), propName_, std::string(e.what())}));
    }
    if (!found_)
      ReadError(Format("Error reading %s.%s: Property %s does not exist",
                       {instance.Name(), propName_, propName_}));
  }
  ReadListEnd();
}

void TReader::ReadComponentInto(TComponent& root, std::vector<TComponent*>& loaded, Integer depth) {
  if (depth > kMaxDepth) ReadError("Invalid stream format");
  // A first byte with F in its high four bits is a flag byte, not a length; with ffChildPos an
  // integer follows, which is read and dropped.
  const Byte prefix = static_cast<Byte>(NextValue());
  if ((prefix & 0xF0) == 0xF0) {
    ReadValue();
    if ((prefix & ffChildPos) != 0) ReadInteger();
  }
  const std::string className = ReadStr();
  const std::string name = ReadStr();
  TComponent* target = &root;
  // The top record fills root itself; every deeper record is looked up by name among root's
  // components and may be read only once.
  if (depth > 0) {
    target = root.FindComponent(name);
    if (target == nullptr) ReadError(Format("Component %s not found", {name}));
    if (std::find(loaded.begin(), loaded.end(), target) != loaded.end())
      ReadError(Format("Component %s is read twice", {name}));
  }
  if (className != target->ClassName())
    ReadError(Format("Error reading %s: the stream holds a %s, not a %s",
                     {name, className, target->ClassName()}));
  // Both states are set, and the component is recorded in loaded, before ReadState runs, so the
  // cleanup in ReadRootComponent covers it when reading throws.
  target->IncludeState(csLoading);
  target->IncludeState(csReading);
  loaded.push_back(target);
  target->ReadState(*this);
  while (!EndOfList()) ReadComponentInto(root, loaded, depth + 1);
  ReadListEnd();
}

// On a reading failure every component touched loses both states. On success csReading is cleared
// for all of them, and then Loaded runs for each in the order read, the root first.
void TReader::ReadRootComponent(TComponent& root) {
  std::vector<TComponent*> loaded;
  try {
    ReadSignature();
    ReadComponentInto(root, loaded, 0);
  } catch (...) {
    for (TComponent* c : loaded) {
      c->ExcludeState(csReading);
      c->ExcludeState(csLoading);
    }
    throw;
  }
  for (TComponent* c : loaded) c->ExcludeState(csReading);
  // Keeps only the first exception from Loaded, so every component still gets its own Loaded call.
  std::exception_ptr first;
  for (TComponent* c : loaded) {
    try {
      c->Loaded();
    } catch (...) {
      // Every component still leaves the loading state; the first
      // failure reaches the caller below.
      c->ExcludeState(csLoading);
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The tree written to a string, signature included.
std::string WriteComponentToString(TComponent& root) {
  TStringStream out;
  TWriter writer(out);
  writer.WriteRootComponent(root);
  return out.DataString();
}

void ReadComponentFromString(TComponent& root, std::string_view data) {
  // The stream reads from its own copy of the text.
  TStringStream in{std::string(data)};
  TReader reader(in);
  reader.ReadRootComponent(root);
}
