// Component streaming: the writer and reader of the binary form-file format.
//
// A form file starts with the signature "TPF0" and holds one component:
// its class name and name as short strings, its properties as (name, value)
// pairs up to an empty name, then its children the same way up to a zero
// byte. A value is one type byte (TValueType) and its data, little-endian.
//
// Properties are whatever a persistent object declares in DefineProperties:
// the filer asks the object, the object names each property with the
// routines that read and write its value. A writer writes the properties
// whose hasData is true; a reader calls the reading routine of the property
// it meets. A sub-object's properties are named "Object.Property"
// (DefineObjectProperties).
//
// Reading fills existing components: the root given to ReadRootComponent
// and, for each child in the stream, the component of that name the root
// owns. Everything read comes from outside: every length is checked against
// what the stream still holds, nesting is bounded, and every fault raises
// EReadError with the component and property it concerns.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/classes.h"
#include "platform/rtl/streams.h"
#include "platform/rtl/types.h"

enum TValueType : Byte {
  vaNull = 0,
  vaList = 1,
  vaInt8 = 2,
  vaInt16 = 3,
  vaInt32 = 4,
  vaExtended = 5,
  vaString = 6,
  vaIdent = 7,
  vaFalse = 8,
  vaTrue = 9,
  vaBinary = 10,
  vaSet = 11,
  vaLString = 12,
  vaNil = 13,
  vaCollection = 14,
  vaSingle = 15,
  vaCurrency = 16,
  vaDate = 17,
  vaWString = 18,
  vaInt64 = 19,
  vaUTF8String = 20,
  vaDouble = 21,
};

// Flags of a component's prefix byte (0xF0 | flags).
inline constexpr Byte ffInherited = 0x01;
inline constexpr Byte ffChildPos = 0x02;
inline constexpr Byte ffInline = 0x04;

class TReader;
class TWriter;

using TReaderProc = std::function<void(TReader& reader)>;
using TWriterProc = std::function<void(TWriter& writer)>;
// A binary property's routines get a stream positioned at the data's start.
using TStreamProc = std::function<void(TStream& stream)>;

class TFiler {
 public:
  explicit TFiler(TStream& stream) : stream_(stream) {}
  virtual ~TFiler() = default;
  TFiler(const TFiler&) = delete;
  TFiler& operator=(const TFiler&) = delete;

  TStream& Stream() { return stream_; }

  // A property whose value is one streamed value (a list counts as one).
  virtual void DefineProperty(std::string_view name, const TReaderProc& readData,
                              const TWriterProc& writeData, bool hasData) = 0;
  // A property whose value is a block of bytes.
  virtual void DefineBinaryProperty(std::string_view name, const TStreamProc& readData,
                                    const TStreamProc& writeData, bool hasData) = 0;
  // The properties of `object` under "name.".
  void DefineObjectProperties(std::string_view name, TPersistent& object);

 protected:
  TStream& stream_;
  std::string prefix_;  // "" or the path of the sub-object being defined, ending with '.'
};

class TWriter : public TFiler {
 public:
  using TFiler::TFiler;

  void DefineProperty(std::string_view name, const TReaderProc& readData,
                      const TWriterProc& writeData, bool hasData) override;
  void DefineBinaryProperty(std::string_view name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  // The signature, then `root` with its properties and children.
  void WriteRootComponent(TComponent& root);
  void WriteSignature();
  void WriteComponent(TComponent& component, TComponent& root);
  // Every property `instance` declares (no end marker).
  void WriteProperties(TPersistent& instance);

  void WriteListBegin();
  void WriteListEnd();
  // The smallest of vaInt8, vaInt16, vaInt32 that holds the value.
  void WriteInteger(Integer value);
  // vaInt64 only when the value needs it.
  void WriteInt64(Int64 value);
  void WriteBoolean(bool value);
  // vaString up to 255 bytes, vaLString beyond.
  void WriteString(std::string_view value);
  void WriteWideString(std::u16string_view value);
  void WriteIdent(std::string_view ident);
  // 80-bit extended.
  void WriteFloat(long double value);
  void WriteDouble(double value);
  // The names of the set's members.
  void WriteSet(const std::vector<std::string>& members);
  void WriteBinary(const void* data, Integer size);
  // vaCollection; each item is WriteListBegin, properties, WriteListEnd;
  // the collection ends with WriteListEnd.
  void WriteCollectionBegin();

  void WriteValue(TValueType type);
  // A short string: a length byte and at most 255 bytes.
  void WriteStr(std::string_view s);

 private:
  void WriteBytes(const void* data, size_t size);
};

class TReader : public TFiler {
 public:
  using TFiler::TFiler;

  void DefineProperty(std::string_view name, const TReaderProc& readData,
                      const TWriterProc& writeData, bool hasData) override;
  void DefineBinaryProperty(std::string_view name, const TStreamProc& readData,
                            const TStreamProc& writeData, bool hasData) override;

  // Reads a form file into `root` and the components it owns, then calls
  // Loaded on each of them (every one, even after one fails; the first
  // failure is raised afterwards). While reading they are csLoading and
  // csReading; a failed read clears both and calls no Loaded.
  void ReadRootComponent(TComponent& root);
  // Raises EReadError "Invalid stream format" unless the signature follows.
  void ReadSignature();
  // The properties up to the end marker, each through `instance`'s
  // DefineProperties; an unknown one raises "Property %s does not exist".
  void ReadPropertiesOf(TComponent& instance);

  // The type of the next value without reading it.
  TValueType NextValue();
  TValueType ReadValue();
  // Raises "Invalid property value" unless the next value is `type`.
  void CheckValue(TValueType type);
  // True (without reading it) when the next value is the end of a list.
  bool EndOfList();
  void ReadListBegin() { CheckValue(vaList); }
  void ReadListEnd() { CheckValue(vaNull); }
  bool NextIsInteger();
  bool NextIsString();

  // vaInt8, vaInt16, vaInt32.
  Integer ReadInteger();
  // Any integer value.
  Int64 ReadInt64();
  // ReadInteger, raising "Invalid property value" outside min..max.
  Integer ReadIntegerIn(Integer min, Integer max);
  bool ReadBoolean();
  // 8-bit strings as they are; wide and UTF-8 strings converted to 8-bit.
  std::string ReadString();
  // Wide strings as they are; 8-bit ones converted.
  std::u16string ReadWideString();
  // vaIdent, and the names of vaFalse, vaTrue, vaNil and vaNull.
  std::string ReadIdent();
  // Any floating or integer value.
  long double ReadFloat();
  std::vector<std::string> ReadSet();
  // Skips one value of any type, lists and collections included.
  void SkipValue();
  // A short string: a length byte and its bytes.
  std::string ReadStr();

  // The bytes a length read from the stream may still claim; raises
  // "Stream read error" when fewer are left.
  void CheckAvailable(Int64 count);

 private:
  void ReadBytes(void* data, size_t size);
  std::string ReadBlock(Int64 count);
  void SkipValueAt(Integer depth);
  void SkipProperties(Integer depth);
  void ReadComponentInto(TComponent& root, std::vector<TComponent*>& loaded, Integer depth);
  [[noreturn]] void PropertyValueError();

  std::string propName_;  // the property being read
  bool found_ = false;    // DefineProperties met propName_
};

// The whole stream of a root component, and reading one into it.
std::string WriteComponentToString(TComponent& root);
void ReadComponentFromString(TComponent& root, std::string_view data);

// 80-bit extended values, as stored in streams and form files.
void ExtendedToBytes(long double value, Byte out[10]);
long double ExtendedFromBytes(const Byte in[10]);
