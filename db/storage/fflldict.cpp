/*
 * Holds a table's data dictionary: its files, its fields packed into a fixed-length record, and
 * its indexes, starting with index 0 for sequential access. Definitions enter through AddFile,
 * AddField, AddIndex and AddUserIndex, which check and normalise each entry, or through
 * ReadFromStream, which checks every value it reads from a stream. WriteToStream writes the same
 * tagged format back after CheckValid passes. Record and key helpers read and set field values and
 * null bits in caller buffers using the stored offsets and lengths. The helpers_ vector runs
 * parallel to indexes_ and stays empty until BindIndexHelpers fills it.
 */
#include "db/storage/fflldict.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "db/storage/ffsrbase.h"
#include "db/storage/fftbindx.h"
#include "platform/rtl/codepage.h"

namespace {

// Longest field, index or table name kept in a table file; longer names are cut or refused.
constexpr size_t kMaxNameLen = 31;
// Names are read from a stream whole up to this, so that a name too long
// for a table file is refused by CheckNameLengths rather than cut.
constexpr size_t kMaxSentNameLen = 255;
// Descriptions are cut to this many characters wherever they are stored.
constexpr size_t kMaxDescLen = 63;
// File extensions are cut to this length before they are checked.
constexpr size_t kMaxExtLen = 3;
// Validity picture strings read from a stream are cut to this length.
constexpr size_t kMaxPictureLen = 175;

// Keeps at most the first n characters; a shorter string comes back whole.
std::string Cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// Only these five powers of two, from 4 KB to 64 KB, are accepted as block sizes for any file.
bool ValidBlockSize(Integer size) {
  return size == 4096 || size == 8192 || size == 16384 || size == 32768 || size == 65536;
}

// Bytes a field of `type` takes with `units`; 0 when no field can be made of
// them (a reserved type, no room, a short string past 255 characters, a size
// past any record). Computed wide so that no units value can overflow it.
Integer FieldLengthOf(TffFieldType type, Integer units) {
  // Only the variable-size types use n; fixed-size types return their byte count at once. For
  // example, fftShortString with 20 units gives 21, because of the length byte; fftWideString with
  // 10 units gives 22; fftShortString with 256 units gives 0.
  Int64 n = 0;
  switch (type) {
    case fftBoolean: case fftChar: case fftByte: case fftInt8: return 1;
    case fftWideChar: case fftWord16: case fftInt16: return 2;
    case fftWord32: case fftInt32: case fftAutoInc: case fftSingle: case fftStDate: case fftStTime: return 4;
    case fftDouble: case fftComp: case fftCurrency: case fftDateTime: return 8;
    case fftExtended: return 10;
    case fftByteArray: n = units; break;
    case fftShortString: case fftShortAnsiStr:
      if (units > 255) return 0;
      n = Int64(units) + 1;
      break;
    case fftNullString: case fftNullAnsiStr: n = Int64(units) + 1; break;
    case fftWideString: n = 2 * Int64(units) + 2; break;
    // BLOB fields hold an 8-byte reference in the record; any other type not listed here gets 0,
    // so callers refuse it.
    default: return ffIsBLOBType(type) ? 8 : 0;
  }
  // Zero or negative units, for example a byte array of 0, and sizes beyond the Integer range both
  // end up as 0.
  return (n > 0 && n <= 0x7FFFFFFF) ? Integer(n) : 0;
}

// Names compare with a-z folded to upper case, as the dictionary's lookups do.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII a-z are folded; other bytes, including accented characters, must match exactly.
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? char(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// ---- The class library's binary value format (tag byte + little-endian data) ----

enum : Byte {
  // Tag values written before each value; the reader accepts these tags and no others.
  vaInt8 = 2, vaInt16 = 3, vaInt32 = 4, vaString = 6, vaFalse = 8, vaTrue = 9, vaLString = 12,
  vaWString = 18, vaUTF8String = 20
};

// Collects output in a memory buffer and writes it to the stream in chunks of about 4 KB. The
// destructor does not flush, so the caller must call Flush after the last value or the tail is
// lost.
class TValueWriter {
 public:
  explicit TValueWriter(TStream& s) : s_(s) {}
  ~TValueWriter() = default;
  void WriteBoolean(bool b) { Byte(b ? vaTrue : vaFalse); }
  void WriteInteger(Integer v) {
    // Picks the smallest encoding that holds the value: 100 is written as vaInt8 then 0x64, 200 as
    // vaInt16 then 0xC8 0x00, and 70000 as vaInt32 with four little-endian bytes.
    if (v >= -128 && v <= 127) {
      Byte(vaInt8);
      Byte(uint8_t(int8_t(v)));
    } else if (v >= -32768 && v <= 32767) {
      Byte(vaInt16);
      const uint16_t u = uint16_t(int16_t(v));
      Byte(uint8_t(u));
      Byte(uint8_t(u >> 8));
    } else {
      Byte(vaInt32);
      const uint32_t u = uint32_t(v);
      for (int i = 0; i < 4; ++i) Byte(uint8_t(u >> (8 * i)));
    }
  }
  void WriteString(std::string_view s) {
    // The short string form has a one-byte length, so anything past 255 bytes is dropped here.
    const size_t n = std::min<size_t>(s.size(), 255);
    Byte(vaString);
    Byte(uint8_t(n));
    Raw(s.data(), n);
  }
  void Raw(const void* p, size_t n) {
    buf_.append(static_cast<const char*>(p), n);
    // Bytes are appended first and flushed only once the buffer reaches 4096, so one flush may
    // write more than 4096 bytes.
    if (buf_.size() >= 4096) Flush();
  }
  void Flush() {
    if (!buf_.empty()) s_.WriteBuffer(buf_.data(), Integer(buf_.size()));
    buf_.clear();
  }

 private:
  void Byte(uint8_t b) { Raw(&b, 1); }
  TStream& s_;
  std::string buf_;
};

// Reads tagged values with no buffering. Any short read throws EReadError, so each caller either
// gets the whole value or an exception.
class TValueReader {
 public:
  explicit TValueReader(TStream& s) : s_(s) {}
  void Raw(void* p, size_t n) {
    if (n == 0) return;
    // A short read means the stream ended or failed in the middle of a value.
    if (s_.Read(p, Integer(n)) != Integer(n)) throw EReadError("Stream read error");
  }
  uint8_t Next() {
    uint8_t b;
    Raw(&b, 1);
    return b;
  }
  // The next tag without taking it.
  uint8_t PeekTag() {
    // Reads one byte and seeks back, so the stream must support seeking relative to the current
    // position.
    const uint8_t b = Next();
    s_.Seek(-1, soCurrent);
    return b;
  }
  // Any tag other than vaTrue reads as false, including tags that are not booleans.
  bool ReadBoolean() { return Next() == vaTrue; }
  Integer ReadInteger() {
    switch (Next()) {
      // The cast through int8_t restores the sign: byte 0xFF reads back as -1.
      case vaInt8: return int8_t(Next());
      case vaInt16: {
        uint8_t b[2];
        Raw(b, 2);
        // The low byte comes first, matching WriteInteger.
        return int16_t(uint16_t(b[0] | (b[1] << 8)));
      }
      case vaInt32: {
        uint8_t b[4];
        Raw(b, 4);
        return Integer(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
      }
      default: throw EReadError("Invalid property value");
    }
  }
  std::string ReadString(size_t maxLen) {
    const uint8_t tag = Next();
    uint32_t n = 0;
    // vaString has a one-byte length; the long, wide and UTF-8 forms have a four-byte
    // little-endian length.
    if (tag == vaString) {
      n = Next();
    } else if (tag == vaLString || tag == vaWString || tag == vaUTF8String) {
      uint8_t b[4];
      Raw(b, 4);
      n = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    } else {
      throw EReadError("Invalid property value");
    }
    // No dictionary string is long; a huge length is a corrupt stream.
    if (n > 0x10000) throw EReadError("Stream read error");
    std::string s;
    if (tag == vaWString) {
      // A wide string's length counts 16-bit characters, so twice as many bytes are read, and each
      // character is then converted to one ANSI character.
      std::string bytes(size_t(n) * 2, '\0');
      Raw(bytes.data(), bytes.size());
      for (uint32_t i = 0; i < n; ++i) {
        const char16_t c = char16_t(uint8_t(bytes[2 * i]) | (uint8_t(bytes[2 * i + 1]) << 8));
        s.push_back(WideCharToAnsi(c));
      }
    } else {
      s.resize(n);
      Raw(s.data(), n);
      if (tag == vaUTF8String) s = Utf8ToAnsi(s);
    }
    // Cutting comes last, after any conversion, so maxLen counts characters of the ANSI result.
    return Cut(s, maxLen);
  }

 private:
  TStream& s_;
};

}  // namespace

// ---------------------------------------------------------------------------

TffDataDictionary::TffDataDictionary(DWORD blockSize) {
  // Rejected before anything is built, so no dictionary exists with an invalid base block size.
  if (!ValidBlockSize(Integer(blockSize))) {
    ffRaiseException(ffStrResGeneral(), ffe_BadBlockSize, {blockSize});
  }
  files_.reserve(2);
  fields_.reserve(10);
  indexes_.reserve(5);
  // File 0 is always the base data file, which the constructor creates with the fixed extension
  // FF2.
  auto f = std::make_unique<TffFileDescriptor>();
  f->fdNumber = 0;
  f->fdDesc = ffStrResGeneral().GetString(ffe_DataFileName);
  f->fdExtension = "FF2";
  f->fdBlockSize = Integer(blockSize);
  f->fdType = ftBaseFile;
  files_.push_back(std::move(f));
  MakeIndexZero(Integer(blockSize));
}

// Descriptors are held by unique_ptr, so the default destructor frees them all.
TffDataDictionary::~TffDataDictionary() = default;

// The argument is ignored. Index 0 gets key length 8 and idCount -1, so the code treats it as a
// user-defined key with no fields. Any existing indexes are dropped, and helpers_ is reset to keep
// one empty row per index.
void TffDataDictionary::MakeIndexZero(Integer) {
  auto d = std::make_unique<TffIndexDescriptor>();
  d->idNumber = 0;
  d->idName = Cut(ffStrResGeneral().GetString(ffe_SeqAccessIndexName), kMaxNameLen);
  d->idFile = 0;
  d->idKeyLen = 8;
  d->idCount = -1;
  d->idDups = false;
  d->idAscend = true;
  d->idNoCase = true;
  indexes_.clear();
  helpers_.clear();
  indexes_.push_back(std::move(d));
  helpers_.push_back({});
}

void TffDataDictionary::Raise(Integer code, const TffArgs& args) const {
  // Only this code is looked up in the server's string resources; every other code uses the
  // general ones.
  if (code == ffe_MaxIndexesReached) ffRaiseException(ffStrResServer(), code, args);
  ffRaiseException(ffStrResGeneral(), code, args);
}

void TffDataDictionary::CheckWritable() const {
  if (readOnly_) Raise(ffe_DictReadOnly, {tableName_});
}
void TffDataDictionary::CheckField(Integer field) const {
  if (field < 0 || field >= FieldCount()) Raise(ffe_OutOfBounds, {tableName_, field});
}
void TffDataDictionary::CheckFile(Integer file) const {
  if (file < 0 || file >= FileCount()) Raise(ffe_OutOfBounds, {tableName_, file});
}
void TffDataDictionary::CheckIndex(Integer index) const {
  if (index < 0 || index >= IndexCount()) Raise(ffe_OutOfBounds, {tableName_, index});
}

// Returns the new file's number. A BLOB file number of 0 means none is set, which works because
// file 0 is always the base file.
Integer TffDataDictionary::AddFile(std::string_view desc, std::string_view ext, Integer blockSize, Byte fileType) {
  CheckWritable();
  const std::string e = Cut(ext, kMaxExtLen);
  // An extension that is empty after cutting, or that holds any listed path or wildcard character,
  // is refused. For example, "a.b" and "*" both fail.
  bool badExt = e.empty();
  for (char c : e) {
    if (std::strchr("\"*./:<>?\\|", c) != nullptr || c == '\0') badExt = true;
  }
  if (badExt) Raise(ffe_BadExtension, {tableName_, e});
  if (!ValidBlockSize(blockSize)) Raise(ffe_BadBlockSize, {blockSize});
  // A base file may only be the first file added, which is the case after ClearPrim(true).
  if (fileType == ftBaseFile && !files_.empty()) Raise(ffe_BaseFileDefined, {tableName_});
  for (const auto& f : files_) {
    // Compared case-sensitively, unlike field and index names.
    if (f->fdExtension == e) Raise(ffe_DuplicateExtension, {tableName_, e});
  }
  if (fileType == ftBLOBFile && blobFileNumber_ != 0) Raise(ffe_BLOBFileDefined, {tableName_});
  // The 4 in the arguments identifies which parameter was bad.
  if (fileType > ftBLOBFile) Raise(ffe_InvalidParameter, {tableName_, 4});
  auto f = std::make_unique<TffFileDescriptor>();
  f->fdNumber = FileCount();
  f->fdDesc = Cut(desc, kMaxDescLen);
  f->fdExtension = e;
  f->fdBlockSize = blockSize;
  f->fdType = fileType;
  if (fileType == ftBLOBFile) blobFileNumber_ = f->fdNumber;
  files_.push_back(std::move(f));
  return FileCount() - 1;
}

void TffDataDictionary::AddField(std::string_view name, std::string_view desc, TffFieldType type, Integer units,
                                 Integer decPl, bool required, const TffVCheckDescriptor* validity) {
  CheckWritable();
  // A duplicate name is caught case-insensitively, so "ID" and "id" clash.
  const std::string n(name);
  if (GetFieldFromName(n) >= 0) Raise(ffe_DuplicateFieldName, {tableName_, n});
  // Negative or oversized units become the cap. For example, fftInt16 with units 7 or -1 becomes
  // 5, while units 3 stays 3.
  auto clip = [](Integer u, Integer cap) { return (u < 0 || u > cap) ? cap : u; };
  auto d = std::make_unique<TffFieldDescriptor>();
  bool keepValidity = true;
  switch (type) {
    case fftBoolean: units = 0; decPl = 0; break;
    case fftChar: case fftWideChar: units = 1; decPl = 0; break;
    case fftByte: case fftInt8: units = clip(units, 3); decPl = 0; break;
    case fftWord16: case fftInt16: units = clip(units, 5); decPl = 0; break;
    case fftWord32: case fftInt32: units = clip(units, 10); decPl = 0; break;
    // Auto-increment fields are never required and never keep a default value.
    case fftAutoInc: units = 10; decPl = 0; required = false; keepValidity = false; break;
    case fftSingle: case fftDouble: case fftComp: case fftCurrency: case fftExtended: break;
    case fftStDate: case fftStTime: case fftDateTime: units = 0; decPl = 0; break;
    case fftByteArray: decPl = 0; keepValidity = false; break;
    case fftShortString: case fftShortAnsiStr: case fftNullString: case fftNullAnsiStr: case fftWideString:
      decPl = 0;
      break;
    default:
      if (ffIsBLOBType(type)) {
        units = 0; decPl = 0; keepValidity = false;
        break;
      }
      // A type not named above, and not a BLOB type, raises here.
      Raise(ffe_UnknownFieldType, {Integer(type)});
  }
  // A field must take room, and strings are at most 255 characters long.
  const Integer length = FieldLengthOf(type, units);
  if (length == 0) Raise(ffe_InvalidParameter, {tableName_, 4});
  // Only the default value is copied here, not the picture or the min and max values; Assign
  // copies those separately.
  if (keepValidity && validity != nullptr && validity->vdHasDefVal) {
    if (length > ffcMaxValidityBytes) Raise(ffe_InvalidParameter, {tableName_, 7});
    auto v = std::make_unique<TffVCheckDescriptor>();
    v->vdHasDefVal = true;
    v->vdDefVal = validity->vdDefVal;
    d->fdVCheck = std::move(v);
  }
  d->fdNumber = FieldCount();
  d->fdName = n;
  d->fdDesc = Cut(desc, kMaxDescLen);
  d->fdUnits = units;
  d->fdDecPl = decPl;
  // Fields are packed end to end in the order they are added. For example, an Int32 then a
  // ShortString of 20 lie at offsets 0 and 4, and the data length becomes 25.
  d->fdOffset = fields_.empty() ? 0 : fields_.back()->fdOffset + fields_.back()->fdLength;
  d->fdLength = length;
  d->fdType = type;
  d->fdRequired = required;
  fieldDataLength_ = d->fdOffset + d->fdLength;
  // Capacity grows in steps of 20 fields.
  if (fields_.size() == fields_.capacity()) fields_.reserve(fields_.size() + 20);
  fields_.push_back(std::move(d));
}

// Appends an index with the next number and adds a matching empty helper row, so indexes_ and
// helpers_ always have the same size.
void TffDataDictionary::AddIndexPrim(std::unique_ptr<TffIndexDescriptor> d) {
  if (indexes_.size() == indexes_.capacity()) {
    indexes_.reserve(indexes_.size() + 10);
    // Reserved together so both vectors grow in step.
    helpers_.reserve(indexes_.size() + 10);
  }
  d->idNumber = IndexCount();
  indexes_.push_back(std::move(d));
  helpers_.push_back({});
}

void TffDataDictionary::AddIndex(std::string_view name, std::string_view desc, Integer fileNumber,
                                 Integer fieldCount, const TffFieldList& fields, const TffFieldIHList& helpers,
                                 bool allowDups, bool ascend, bool caseInsens) {
  const std::string n(name);
  // Duplicate index names are compared case-insensitively.
  if (GetIndexFromName(n) >= 0) Raise(ffe_DuplicateIndexName, {tableName_, n});
  if (fileNumber < 0 || fileNumber >= FileCount()) Raise(ffe_BadFileNumber, {tableName_, fileNumber});
  // A descriptor holds 16 key fields; more would overrun it.
  if (fieldCount < 0 || fieldCount > ffcMaxIndexFlds) Raise(ffe_InvalidParameter, {tableName_, 4});
  Integer keyLen = 0;
  for (Integer i = 0; i < fieldCount; ++i) {
    // Every field number is checked before its length is used; fields and helpers must each hold
    // fieldCount entries.
    if (fields[i] < 0 || fields[i] >= FieldCount()) Raise(ffe_BadFieldRef, {tableName_, fields[i]});
    keyLen += fields_[fields[i]]->fdLength;
  }
  // One null bit per key field, rounded up to whole bytes. For example, fields of length 4 and 21
  // give 25 + 1 = 26.
  keyLen += (fieldCount + 7) / 8;
  auto d = std::make_unique<TffIndexDescriptor>();
  d->idName = n;
  d->idDesc = Cut(desc, kMaxDescLen);
  d->idFile = fileNumber;
  d->idKeyLen = keyLen;
  d->idCount = fieldCount;
  for (Integer i = 0; i < fieldCount; ++i) {
    d->idFields[i] = fields[i];
    d->idFieldIHList[i] = Cut(helpers[i], kMaxNameLen);
  }
  d->idDups = allowDups;
  d->idAscend = ascend;
  d->idNoCase = caseInsens;
  AddIndexPrim(std::move(d));
}

// Returns 0 when every field and index name fits kMaxNameLen. Otherwise it returns one nonzero
// code for the first long field name, or another for the first long index name, checking fields
// first.
Integer TffDataDictionary::CheckNameLengths() const {
  for (const auto& f : fields_)
    if (f->fdName.size() > kMaxNameLen) return 10038;
  for (const auto& x : indexes_)
    if (x->idName.size() > kMaxNameLen) return 10023;
  return 0;
}

void TffDataDictionary::AddUserIndex(std::string_view name, std::string_view desc, Integer fileNumber,
                                     Integer keyLength, bool allowDups, bool ascend, bool caseInsens) {
  CheckWritable();
  if (fileNumber < 0 || fileNumber >= FileCount()) Raise(ffe_BadFileNumber, {tableName_, fileNumber});
  // A user-defined index has no key fields, so its key length is given directly and must be in
  // range.
  if (keyLength < 1 || keyLength > ffcMaxKeyLength) Raise(ffe_BadKeyLength, {keyLength});
  auto d = std::make_unique<TffIndexDescriptor>();
  d->idName = std::string(name);
  d->idDesc = Cut(desc, kMaxDescLen);
  d->idFile = fileNumber;
  d->idKeyLen = keyLength;
  // -1 marks the key as user-defined; other code tests for this value.
  d->idCount = -1;
  d->idDups = allowDups;
  d->idAscend = ascend;
  d->idNoCase = caseInsens;
  AddIndexPrim(std::move(d));
}

void TffDataDictionary::RemoveIndex(Integer index) {
  // An out-of-range number is ignored without raising.
  if (index < 0 || index >= IndexCount()) return;
  indexes_.erase(indexes_.begin() + index);
  helpers_.erase(helpers_.begin() + index);
  // Later indexes move down, so every idNumber is reset to match its new position.
  for (Integer i = 0; i < IndexCount(); ++i) indexes_[i]->idNumber = i;
}

void TffDataDictionary::ClearPrim(bool allFiles) {
  // With allFiles false, the base file stays if there is one; with allFiles true, every file is
  // dropped.
  const size_t keepFiles = allFiles ? 0 : std::min<size_t>(files_.size(), 1);
  files_.resize(keepFiles);
  // After ClearPrim(true), keepFiles is 0, so this always resets the BLOB file number.
  if (blobFileNumber_ >= Integer(keepFiles)) blobFileNumber_ = 0;
  fields_.clear();
  fieldDataLength_ = 0;
  // Index 0 is kept whenever there was one, and helpers_ is resized to match it.
  indexes_.resize(std::min<size_t>(indexes_.size(), 1));
  helpers_.resize(indexes_.size());
  defaultFields_.clear();
}

// Rebuilds this dictionary from the source through the same Add calls, so every copied entry
// passes the usual checks. Names and numbers in the source keep their order.
void TffDataDictionary::Assign(TPersistent* source) {
  CheckWritable();
  const auto* src = dynamic_cast<const TffDataDictionary*>(source);
  if (src == nullptr) Raise(ffe_NotADictionary, {tableName_});
  if (src == this) return;
  // Clearing every file lets the source's base file be added first without tripping the base-file
  // check.
  ClearPrim(true);
  try {
    encrypted_ = src->encrypted_;
    for (const auto& f : src->files_) AddFile(f->fdDesc, f->fdExtension, f->fdBlockSize, f->fdType);
    for (const auto& f : src->fields_) {
      AddField(f->fdName, f->fdDesc, f->fdType, f->fdUnits, f->fdDecPl, f->fdRequired, f->fdVCheck.get());
      if (f->fdVCheck) {
        auto& mine = fields_.back();
        const bool anyValue = f->fdVCheck->vdHasMinVal || f->fdVCheck->vdHasMaxVal || f->fdVCheck->vdHasDefVal;
        // Min and max values are checked here because AddField only looked at the default value.
        if (anyValue && mine->fdLength > ffcMaxValidityBytes) Raise(ffe_InvalidParameter, {tableName_, 7});
        mine->fdVCheck = std::make_unique<TffVCheckDescriptor>(*f->fdVCheck);
      }
    }
    defaultFields_ = src->defaultFields_;
    // Starts at 1 because ClearPrim kept this dictionary's own index 0.
    for (size_t i = 1; i < src->indexes_.size(); ++i) {
      const auto& x = *src->indexes_[i];
      if (x.idCount == -1) {
        AddUserIndex(x.idName, x.idDesc, x.idFile, x.idKeyLen, x.idDups, x.idAscend, x.idNoCase);
      } else {
        AddIndex(x.idName, x.idDesc, x.idFile, x.idCount, x.idFields, x.idFieldIHList, x.idDups, x.idAscend,
                 x.idNoCase);
      }
    }
  } catch (...) {
    ClearPrim(true);
    throw;
  }
}

void TffDataDictionary::CheckValid() const {
  if (fields_.empty()) Raise(ffe_NoFieldsDefined, {tableName_});
  // A dictionary with no files also fails here, because there is no block to hold the record.
  if (files_.empty() || GetRecordLength() > files_[0]->fdBlockSize - ffcDataBlockOverhead) {
    Raise(ffe_RecordTooLong, {tableName_});
  }
  if (IndexCount() > ffcMaxIndexes) Raise(ffe_MaxIndexesReached, {tableName_});
  for (Integer i = 1; i < IndexCount(); ++i) {
    const auto& d = *indexes_[i];
    // User-defined keys have no fields to check.
    if (d.idCount == -1) continue;
    if (d.idCount == 0) Raise(ffe_NoFieldsInIndex, {tableName_});
    Integer keyLen = 0;
    for (Integer j = 0; j < d.idCount; ++j) {
      if (d.idFields[j] < 0 || d.idFields[j] >= FieldCount()) Raise(ffe_BadFieldRef, {tableName_, d.idFields[j]});
      keyLen += fields_[d.idFields[j]]->fdLength;
    }
    // Checked only in debug builds: the stored key length must equal the field lengths plus the
    // null bytes, as AddIndex computes it.
    assert(d.idKeyLen == keyLen + (d.idCount + 7) / 8);
    (void)keyLen;
  }
  // Pairwise comparison, case-insensitive, so the cost grows with the square of the field count.
  for (Integer i = 0; i < FieldCount(); ++i) {
    for (Integer j = 0; j < i; ++j) {
      if (SameName(fields_[i]->fdName, fields_[j]->fdName)) Raise(ffe_DuplicateFieldName, {tableName_, fields_[i]->fdName});
    }
  }
  // Index 0 is left out of the name comparison.
  for (Integer i = 1; i < IndexCount(); ++i) {
    for (Integer j = 1; j < i; ++j) {
      if (SameName(indexes_[i]->idName, indexes_[j]->idName)) Raise(ffe_DuplicateIndexName, {tableName_, indexes_[i]->idName});
    }
  }
}

// Fills each index's helper row by looking up each key field's helper name together with the
// field's type. The row is cleared first, so indexes with a user-defined key end with all null
// entries.
void TffDataDictionary::BindIndexHelpers() {
  for (Integer i = 0; i < IndexCount(); ++i) {
    const auto& d = *indexes_[i];
    helpers_[i].fill(nullptr);
    if (d.idCount < 0) continue;
    for (Integer j = 0; j < d.idCount && j < ffcMaxIndexFlds; ++j) {
      if (d.idFields[j] < 0 || d.idFields[j] >= FieldCount()) Raise(ffe_BadFieldRef, {tableName_, d.idFields[j]});
      helpers_[i][j] = ffFindIndexHelper(d.idFieldIHList[j], fields_[d.idFields[j]]->fdType);
    }
  }
}

// Returns nullptr for a key field number out of range, and for every entry until BindIndexHelpers
// has run.
TffSrIndexHelper* TffDataDictionary::IndexHelper(Integer index, Integer keyField) const {
  CheckIndex(index);
  if (keyField < 0 || keyField >= ffcMaxIndexFlds) return nullptr;
  return helpers_[index][keyField];
}

void TffDataDictionary::WriteToStream(TStream& stream) const {
  // Nothing is written unless the whole dictionary passes CheckValid.
  CheckValid();
  TValueWriter w(stream);
  // Write order is encrypted flag, files, fields, data length, then indexes. ReadFromStream reads
  // them back in exactly this order.
  w.WriteBoolean(encrypted_);
  w.WriteInteger(FileCount());
  for (const auto& f : files_) {
    w.WriteString(f->fdDesc);
    w.WriteString(f->fdExtension);
    w.WriteInteger(f->fdBlockSize);
    w.WriteInteger(f->fdType);
  }
  w.WriteInteger(FieldCount());
  for (const auto& f : fields_) {
    w.WriteString(f->fdName);
    w.WriteString(f->fdDesc);
    w.WriteInteger(f->fdUnits);
    w.WriteInteger(f->fdDecPl);
    w.WriteInteger(f->fdOffset);
    w.WriteInteger(f->fdLength);
    w.WriteInteger(f->fdType);
    w.WriteBoolean(f->fdRequired);
    w.WriteBoolean(f->fdVCheck != nullptr);
    if (f->fdVCheck) {
      const auto& v = *f->fdVCheck;
      // Validity values are written at the field's length, capped at ffcMaxValidityBytes, with no
      // tag in front.
      const size_t n = size_t(std::min(f->fdLength, ffcMaxValidityBytes));
      w.WriteString(v.vdPicture);
      w.WriteBoolean(v.vdHasMinVal);
      w.WriteBoolean(v.vdHasMaxVal);
      w.WriteBoolean(v.vdHasDefVal);
      if (v.vdHasMinVal) w.Raw(v.vdFirstVal.data(), n);
      if (v.vdHasMaxVal) w.Raw(v.vdSecondVal.data(), n);
      if (v.vdHasDefVal) w.Raw(v.vdDefVal.data(), n);
    }
  }
  w.WriteInteger(fieldDataLength_);
  // The count includes index 0, but only indexes from 1 on are written.
  w.WriteInteger(IndexCount());
  for (Integer i = 1; i < IndexCount(); ++i) {
    const auto& d = *indexes_[i];
    w.WriteString(d.idName);
    w.WriteString(d.idDesc);
    w.WriteInteger(d.idFile);
    w.WriteInteger(d.idKeyLen);
    w.WriteInteger(d.idCount);
    for (Integer j = 0; j < d.idCount; ++j) {
      w.WriteInteger(d.idFields[j]);
      // A helper name is written only when it is set. The reader peeks for a string tag to tell
      // whether one follows, since the next value is otherwise an integer or a boolean.
      if (!d.idFieldIHList[j].empty()) w.WriteString(d.idFieldIHList[j]);
    }
    w.WriteBoolean(d.idDups);
    w.WriteBoolean(d.idAscend);
    w.WriteBoolean(d.idNoCase);
  }
  // Sends the bytes still held in the writer's buffer.
  w.Flush();
}

void TffDataDictionary::ReadFromStream(TStream& stream) {
  // Starts from an empty dictionary that keeps only index 0.
  ClearPrim(true);
  blobFileNumber_ = 0;
  TValueReader r(stream);
  // Counts, offsets, lengths and types come from a file or a client: each is
  // checked before it sizes or places anything.
  auto bad = []() { throw EReadError("Invalid property value"); };
  try {
    encrypted_ = r.ReadBoolean();
    const Integer fileCount = r.ReadInteger();
    // At least the base file must be present; more than 256 files is taken as a corrupt stream.
    if (fileCount < 1 || fileCount > 256) bad();
    for (Integer i = 0; i < fileCount; ++i) {
      auto f = std::make_unique<TffFileDescriptor>();
      f->fdNumber = i;
      f->fdDesc = r.ReadString(kMaxDescLen);
      f->fdExtension = r.ReadString(kMaxExtLen);
      f->fdBlockSize = r.ReadInteger();
      const Integer type = r.ReadInteger();
      if (!ValidBlockSize(f->fdBlockSize) || type < ftBaseFile || type > ftBLOBFile) bad();
      // The base file must be file 0, and no other file may be a base file.
      if ((type == ftBaseFile) != (i == 0)) bad();
      f->fdType = Byte(type);
      if (type == ftBLOBFile) {
        // A second BLOB file is refused. File 0 cannot be the BLOB file, so 0 still means none.
        if (blobFileNumber_ != 0) bad();
        blobFileNumber_ = i;
      }
      files_.push_back(std::move(f));
    }
    const Integer fieldCount = r.ReadInteger();
    if (fieldCount < 0 || fieldCount > 65535) bad();
    // The reserve is bounded by the 65535 check above, so a corrupt count cannot request a huge
    // allocation.
    fields_.reserve(size_t(fieldCount) + 1);
    // The record (fields, then a null bit per field) must fit a block of the
    // data file, as it must when the stream is written.
    const Int64 maxRecord = Int64(files_[0]->fdBlockSize) - ffcDataBlockOverhead;
    // One null bit per field, rounded up. The check below places these bytes after the last field,
    // or at ffcMinNullFlagsOffset if that is later.
    const Int64 nullBytes = (Int64(fieldCount) + 7) / 8;
    Integer offset = 0;
    for (Integer i = 0; i < fieldCount; ++i) {
      auto f = std::make_unique<TffFieldDescriptor>();
      f->fdNumber = i;
      // Read at up to 255 characters so that CheckNameLengths can refuse a long name instead of it
      // being cut here.
      f->fdName = r.ReadString(kMaxSentNameLen);
      f->fdDesc = r.ReadString(kMaxDescLen);
      f->fdUnits = r.ReadInteger();
      f->fdDecPl = r.ReadInteger();
      f->fdOffset = r.ReadInteger();
      f->fdLength = r.ReadInteger();
      const Integer type = r.ReadInteger();
      // Only types in the known range are accepted, and the reserved types are excluded.
      if (type < 0 || type > fftWideString || (type >= fftReserved2 && type <= fftReserved20)) bad();
      // Fields lie one after the other; anything else would place values
      // outside the record. Values are read and compared at their type's
      // size, so a length that is not the type's would take bytes beyond the
      // field.
      if (f->fdOffset != offset) bad();
      const Integer want = FieldLengthOf(TffFieldType(type), f->fdUnits);
      if (want == 0 || f->fdLength != want) bad();
      // Checked field by field as offset grows, so the first field that pushes the record past the
      // block fails.
      if (std::max<Int64>(Int64(offset) + f->fdLength, ffcMinNullFlagsOffset) + nullBytes > maxRecord) bad();
      offset += f->fdLength;
      f->fdType = TffFieldType(type);
      f->fdRequired = r.ReadBoolean();
      if (r.ReadBoolean()) {
        auto v = std::make_unique<TffVCheckDescriptor>();
        v->vdPicture = r.ReadString(kMaxPictureLen);
        v->vdHasMinVal = r.ReadBoolean();
        v->vdHasMaxVal = r.ReadBoolean();
        v->vdHasDefVal = r.ReadBoolean();
        const bool anyValue = v->vdHasMinVal || v->vdHasMaxVal || v->vdHasDefVal;
        // The value buffers hold at most ffcMaxValidityBytes, so a longer field with any value
        // present is refused before reading.
        if (anyValue && f->fdLength > ffcMaxValidityBytes) bad();
        const size_t n = size_t(f->fdLength);
        if (v->vdHasMinVal) r.Raw(v->vdFirstVal.data(), n);
        if (v->vdHasMaxVal) r.Raw(v->vdSecondVal.data(), n);
        if (v->vdHasDefVal) {
          r.Raw(v->vdDefVal.data(), n);
          // Fields with a default are listed so SetDefaultFieldValues can visit only those.
          defaultFields_.push_back(i);
        }
        f->fdVCheck = std::move(v);
      }
      fields_.push_back(std::move(f));
    }
    fieldDataLength_ = r.ReadInteger();
    // The stored data length must equal the sum of the field lengths that were read.
    if (fieldDataLength_ != offset) bad();
    const Integer indexCount = r.ReadInteger();
    // Counts the index 0 already kept by ClearPrim, so the loop below reads indexCount - 1
    // descriptors.
    if (indexCount < 1 || indexCount > ffcMaxIndexes) bad();
    indexes_.reserve(size_t(indexCount) + 1);
    for (Integer i = 1; i < indexCount; ++i) {
      auto d = std::make_unique<TffIndexDescriptor>();
      d->idName = r.ReadString(kMaxSentNameLen);
      d->idDesc = r.ReadString(kMaxDescLen);
      d->idFile = r.ReadInteger();
      d->idKeyLen = r.ReadInteger();
      d->idCount = r.ReadInteger();
      if (d->idFile < 0 || d->idFile >= FileCount()) bad();
      if (d->idCount < -1 || d->idCount > ffcMaxIndexFlds) bad();
      if (d->idKeyLen < 1 || d->idKeyLen > ffcMaxKeyLength) bad();
      Integer keyLen = 0;
      for (Integer j = 0; j < d->idCount; ++j) {
        d->idFields[j] = r.ReadInteger();
        // Checked against the fields just read, before the field's length is used.
        if (d->idFields[j] < 0 || d->idFields[j] >= fieldCount) bad();
        keyLen += fields_[d->idFields[j]]->fdLength;
        // The helper name is optional; see WriteToStream.
        if (r.PeekTag() == vaString) d->idFieldIHList[j] = r.ReadString(kMaxNameLen);
      }
      // For field-based keys, the key length must match the fields plus one null bit per field.
      // For example, two fields of 4 and 21 bytes need 26.
      if (d->idCount >= 0 && d->idKeyLen != keyLen + (d->idCount + 7) / 8) bad();
      d->idDups = r.ReadBoolean();
      d->idAscend = r.ReadBoolean();
      d->idNoCase = r.ReadBoolean();
      AddIndexPrim(std::move(d));
    }
  } catch (...) {
    ClearPrim(true);
    blobFileNumber_ = 0;
    throw;
  }
}

// ---- Queries ----------------------------------------------------------------

Integer TffDataDictionary::GetFieldFromName(std::string_view name) const {
  // Case-insensitive search; the result is the first match, or -1 when there is none.
  for (Integer i = 0; i < FieldCount(); ++i) {
    if (SameName(fields_[i]->fdName, name)) return i;
  }
  return -1;
}
// Raises for an out-of-range number, so each GetField accessor below raises too.
const TffFieldDescriptor& TffDataDictionary::FieldDescriptor(Integer field) const {
  CheckField(field);
  return *fields_[field];
}
Integer TffDataDictionary::GetFieldLength(Integer field) const { return FieldDescriptor(field).fdLength; }
Integer TffDataDictionary::GetFieldOffset(Integer field) const { return FieldDescriptor(field).fdOffset; }
TffFieldType TffDataDictionary::GetFieldType(Integer field) const { return FieldDescriptor(field).fdType; }
Integer TffDataDictionary::GetFieldUnits(Integer field) const { return FieldDescriptor(field).fdUnits; }
Integer TffDataDictionary::GetFieldDecimals(Integer field) const { return FieldDescriptor(field).fdDecPl; }
bool TffDataDictionary::GetFieldRequired(Integer field) const { return FieldDescriptor(field).fdRequired; }
std::string TffDataDictionary::GetFieldName(Integer field) const { return FieldDescriptor(field).fdName; }
const TffVCheckDescriptor* TffDataDictionary::GetFieldValidity(Integer field) const {
  return FieldDescriptor(field).fdVCheck.get();
}

// Reports only the first auto-increment field, through field; field is left unchanged when there
// is none.
bool TffDataDictionary::HasAutoIncField(Integer& field) const {
  for (Integer i = 0; i < FieldCount(); ++i) {
    if (fields_[i]->fdType == fftAutoInc) {
      field = i;
      return true;
    }
  }
  return false;
}

bool TffDataDictionary::HasBLOBFields() const {
  for (const auto& f : fields_) {
    if (ffIsBLOBType(f->fdType)) return true;
  }
  return false;
}

Integer TffDataDictionary::GetFileBlockSize(Integer file) const {
  CheckFile(file);
  return files_[file]->fdBlockSize;
}
std::string TffDataDictionary::GetFileExtension(Integer file) const {
  CheckFile(file);
  return files_[file]->fdExtension;
}
Byte TffDataDictionary::GetFileType(Integer file) const {
  CheckFile(file);
  return files_[file]->fdType;
}
std::string TffDataDictionary::GetFileDesc(Integer file) const {
  CheckFile(file);
  return files_[file]->fdDesc;
}
// Falls back to 4096 when there is no base file.
Integer TffDataDictionary::GetBlockSize() const { return files_.empty() ? 4096 : files_[0]->fdBlockSize; }

void TffDataDictionary::SetBlockSize(Integer size) {
  CheckWritable();
  // Invalid sizes and a dictionary with no files are ignored without raising.
  if (files_.empty() || !ValidBlockSize(size)) return;
  const Integer cur = files_[0]->fdBlockSize;
  if (size == cur) return;
  // Growing is always allowed; shrinking only if the record still fits. For example, going from
  // 8192 to 4096 needs a record length of at most 4096 minus ffcDataBlockOverhead.
  if (size > cur || size - ffcDataBlockOverhead >= GetRecordLength()) files_[0]->fdBlockSize = size;
}

// Index 0 is searched too, so its name cannot be reused.
Integer TffDataDictionary::GetIndexFromName(std::string_view name) const {
  for (Integer i = 0; i < IndexCount(); ++i) {
    if (SameName(indexes_[i]->idName, name)) return i;
  }
  return -1;
}
const TffIndexDescriptor& TffDataDictionary::IndexDescriptor(Integer index) const {
  CheckIndex(index);
  return *indexes_[index];
}
std::string TffDataDictionary::GetIndexName(Integer index) const { return IndexDescriptor(index).idName; }
std::string TffDataDictionary::GetIndexDesc(Integer index) const { return IndexDescriptor(index).idDesc; }
Integer TffDataDictionary::GetIndexFileNumber(Integer index) const { return IndexDescriptor(index).idFile; }
Integer TffDataDictionary::GetIndexKeyLength(Integer index) const { return IndexDescriptor(index).idKeyLen; }
bool TffDataDictionary::GetIndexAllowDups(Integer index) const { return IndexDescriptor(index).idDups; }
bool TffDataDictionary::GetIndexAscend(Integer index) const { return IndexDescriptor(index).idAscend; }
bool TffDataDictionary::GetIndexNoCase(Integer index) const { return IndexDescriptor(index).idNoCase; }
// True for index 0, as well as for indexes made by AddUserIndex or read with a count of -1.
bool TffDataDictionary::IsIndexKeyUserDefined(Integer index) const { return IndexDescriptor(index).idCount == -1; }

// ---- Record buffers ---------------------------------------------------------

void TffDataDictionary::InitRecord(Byte* record) const {
  // Clears the record, then sets every byte from the null flags to the end to 0xFF, so every field
  // starts out null.
  if (record == nullptr) return;
  const Integer len = GetRecordLength();
  std::memset(record, 0, size_t(len));
  const Integer nulls = GetNullFlagsOffset();
  std::memset(record + nulls, 0xFF, size_t(len - nulls));
}

bool TffDataDictionary::IsRecordFieldNull(Integer field, const Byte* record) const {
  // A null record reads as all fields null.
  if (record == nullptr) return true;
  CheckField(field);
  return ffIsBitSet(record + GetNullFlagsOffset(), DWORD(field));
}

bool TffDataDictionary::GetRecordField(Integer field, const Byte* record, void* dest) const {
  // Returns true when the field is null; dest is filled only when the field is not null and dest
  // is given.
  const bool isNull = IsRecordFieldNull(field, record);
  if (!isNull && dest != nullptr) {
    const auto& f = *fields_[field];
    std::memcpy(dest, record + f.fdOffset, size_t(f.fdLength));
  }
  return isNull;
}

void TffDataDictionary::SetRecordField(Integer field, Byte* record, const void* value) const {
  CheckField(field);
  const auto& f = *fields_[field];
  Byte* nulls = record + GetNullFlagsOffset();
  if (value != nullptr) {
    ffClearBit(nulls, DWORD(field));
    // memmove allows the value to overlap the record. Exactly fdLength bytes are taken from value.
    std::memmove(record + f.fdOffset, value, size_t(f.fdLength));
  } else {
    ffSetBit(nulls, DWORD(field));
    // A null value sets the field's null bit and zeroes its bytes.
    std::memset(record + f.fdOffset, 0, size_t(f.fdLength));
  }
}

void TffDataDictionary::SetRecordFieldNull(Integer field, Byte* record, bool isNull) const {
  CheckField(field);
  const auto& f = *fields_[field];
  Byte* nulls = record + GetNullFlagsOffset();
  if (isNull) ffSetBit(nulls, DWORD(field));
  else ffClearBit(nulls, DWORD(field));
  // The field's bytes are zeroed whether it is set null or not null.
  std::memset(record + f.fdOffset, 0, size_t(f.fdLength));
}

bool TffDataDictionary::HasRequiredFields(const Byte* record) const {
  // A null record never satisfies the required fields.
  if (record == nullptr) return false;
  for (Integer i = 0; i < FieldCount(); ++i) {
    if (fields_[i]->fdRequired && IsRecordFieldNull(i, record)) return false;
  }
  return true;
}

void TffDataDictionary::SetDefaultFieldValues(Byte* record) const {
  if (record == nullptr) return;
  for (Integer i : defaultFields_) {
    if (i < 0 || i >= FieldCount()) continue;
    const auto& f = *fields_[i];
    // A default is applied only to a field that is still null, so values already set are kept.
    if (!f.fdVCheck || !f.fdVCheck->vdHasDefVal || !IsRecordFieldNull(i, record)) continue;
    // Copies the field's length, capped at the size of the stored default value.
    const size_t n = size_t(std::min(f.fdLength, ffcMaxValidityBytes));
    std::memcpy(record + f.fdOffset, f.fdVCheck->vdDefVal.data(), n);
    ffClearBit(record + GetNullFlagsOffset(), DWORD(i));
  }
}

// Compares type, length, units and decimals position by position; names and required flags are not
// compared. Two empty dictionaries never count as equal. BLOB field numbers are collected only
// while the layouts match.
bool TffDataDictionary::IsFieldLayoutEqual(const TffDataDictionary& other, std::vector<Integer>& blobFields) const {
  blobFields.clear();
  if (FieldCount() == 0 || FieldCount() != other.FieldCount()) return false;
  for (Integer i = 0; i < FieldCount(); ++i) {
    const auto& a = *fields_[i];
    const auto& b = *other.fields_[i];
    if (a.fdLength != b.fdLength || a.fdType != b.fdType || a.fdDecPl != b.fdDecPl || a.fdUnits != b.fdUnits) {
      return false;
    }
    if (ffIsBLOBType(a.fdType)) blobFields.push_back(i);
  }
  return true;
}

bool TffDataDictionary::IsFieldLayoutEqualMapped(const TffDataDictionary& other, const std::vector<Integer>& fieldMap,
                                                 Integer mapCount, std::vector<Integer>& blobFields) const {
  blobFields.clear();
  // fieldMap[i] names the other dictionary's field that matches this dictionary's field i, so the
  // map must cover every field here.
  if (FieldCount() == 0 || mapCount != FieldCount() || Integer(fieldMap.size()) < mapCount) return false;
  for (Integer i = 0; i < FieldCount(); ++i) {
    const Integer j = fieldMap[i];
    if (j < 0 || j >= other.FieldCount()) return false;
    const auto& a = *fields_[i];
    const auto& b = *other.fields_[j];
    if (a.fdLength != b.fdLength || a.fdType != b.fdType || a.fdDecPl != b.fdDecPl || a.fdUnits != b.fdUnits) {
      return false;
    }
    if (ffIsBLOBType(a.fdType)) blobFields.push_back(i);
  }
  return true;
}

// The table name is cut to kMaxNameLen and is used in the arguments of every error this dictionary
// raises.
void TffDataDictionary::SetTableName(std::string_view name) { tableName_ = Cut(name, kMaxNameLen); }

void TffDataDictionary::SetIsEncrypted(bool flag) {
  CheckWritable();
  encrypted_ = flag;
}

// Checks a descriptor against dict without raising or changing anything; duplicate names are not
// checked.
bool TffDataDictionary::IsIndexDescValid(const TffDataDictionary& dict, const TffIndexDescriptor& desc) {
  if (desc.idName.empty() || desc.idFile < 0 || desc.idFile >= dict.FileCount()) return false;
  if (desc.idCount == -1) return desc.idKeyLen > 0 && desc.idKeyLen <= ffcMaxKeyLength;
  if (desc.idCount <= 0 || desc.idCount > ffcMaxIndexFlds) return false;
  Integer keyLen = 0;
  for (Integer i = 0; i < desc.idCount; ++i) {
    if (desc.idFields[i] < 0 || desc.idFields[i] >= dict.FieldCount()) return false;
    keyLen += dict.fields_[desc.idFields[i]]->fdLength;
  }
  // For example, fields of 4 and 21 bytes need a key length of 26, which must not exceed
  // ffcMaxKeyLength.
  return keyLen + (desc.idCount + 7) / 8 <= ffcMaxKeyLength;
}

// ---- Key buffers --------------------------------------------------------------

namespace {
// Null bits sit at the end of a key, one per field. For example, a 26-byte key with 2 fields has
// its null byte at 25.
Integer NullBytesStart(Integer keyLength, Integer fieldCount) { return keyLength - (fieldCount + 7) / 8; }
}  // namespace

void ffInitKey(Byte* key, Integer keyLength, Integer fieldCount) {
  if (key == nullptr || keyLength <= 0) return;
  // Zeroes the key, then marks every key field null.
  std::memset(key, 0, size_t(keyLength));
  const Integer start = NullBytesStart(keyLength, fieldCount);
  // A key shorter than its own null bytes is left all zero.
  if (start < 0) return;
  for (Integer j = 0; j < fieldCount; ++j) ffSetBit(key + start, DWORD(j));
}

bool ffIsKeyFieldNull(const Byte* key, Integer keyLength, Integer fieldCount, Integer keyField) {
  if (key == nullptr) return true;
  const Integer start = NullBytesStart(keyLength, fieldCount);
  // Unknown layouts and out-of-range key fields read as null.
  if (start < 0 || keyField < 0 || keyField >= fieldCount) return true;
  return ffIsBitSet(key + start, DWORD(keyField));
}

void ffSetKeyFieldNotNull(Byte* key, Integer keyLength, Integer fieldCount, Integer keyField) {
  const Integer start = NullBytesStart(keyLength, fieldCount);
  if (key == nullptr || start < 0 || keyField < 0 || keyField >= fieldCount) return;
  ffClearBit(key + start, DWORD(keyField));
}

std::string ffFieldTypeName(TffFieldType type) {
  // Entries follow the type values in order, so the first 26 values index this table directly.
  static const char* const kNames[] = {
      "fftBoolean", "fftChar", "fftWideChar", "fftByte", "fftWord16", "fftWord32", "fftInt8", "fftInt16",
      "fftInt32", "fftAutoInc", "fftSingle", "fftDouble", "fftExtended", "fftComp", "fftCurrency",
      "fftStDate", "fftStTime", "fftDateTime", "fftBLOB", "fftBLOBMemo", "fftBLOBFmtMemo", "fftBLOBOLEObj",
      "fftBLOBGraphic", "fftBLOBDBSOLEObj", "fftBLOBTypedBin", "fftBLOBFile"};
  const Integer t = Integer(type);
  if (t < 26) return kNames[t];
  // Reserved types are named by their place in the reserved range, starting at 2.
  if (t >= fftReserved2 && t <= fftReserved20) return "fftReserved" + std::to_string(t - fftReserved2 + 2);
  static const char* const kTail[] = {"fftByteArray", "fftShortString", "fftShortAnsiStr", "fftNullString",
                                      "fftNullAnsiStr", "fftWideString"};
  if (t >= fftByteArray && t <= fftWideString) return kTail[t - fftByteArray];
  // Unknown values come back as their number.
  return std::to_string(t);
}
