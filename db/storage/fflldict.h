// A table's data dictionary: its files, the fields of its records (type,
// size, offset, required flag, default value), its indexes and their keys,
// and its stream form, the byte stream stored in the table file as the
// "DICT" stream and handed to clients.
//
// Record layout: fields one after the other in number order, then one null
// bit per field at max(field data length, 8) (a deleted slot reuses the
// first 8 bytes as a link). Composite keys: the key fields' values in index
// order, then one null bit per key field at the end of the key.
//
// A dictionary has no lock of its own: the engine reads it under the table's
// portal and changes an open table's dictionary only while it holds the
// table exclusively. Its const members only read, so the cursors of an
// open table, each on its own thread, may check it, copy it out and stream
// it at once.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "db/base/ffllbase.h"
#include "db/base/ffllexcp.h"
#include "platform/rtl/streams.h"

class TffSrIndexHelper;

inline constexpr Integer ffcMaxKeyLength = 1024;
inline constexpr Integer ffcMaxIndexFlds = 16;
inline constexpr Integer ffcMaxIndexes = 256;
inline constexpr Integer ffcMaxValidityBytes = 256;
// Bytes a record needs before its null flags (a deleted slot's link).
inline constexpr Integer ffcMinNullFlagsOffset = 8;
// Space of a data block that is not record slots, as the record-length check
// counts it.
inline constexpr Integer ffcDataBlockOverhead = 36;

// File types of a dictionary's files.
inline constexpr Byte ftBaseFile = 0, ftIndexFile = 1, ftBLOBFile = 2;

// Codes of the general table raised here (and 82 of the server table).
inline constexpr Integer ffe_MaxIndexesReached = 82;
inline constexpr Integer ffe_OutOfBounds = 320;
inline constexpr Integer ffe_NotADictionary = 322;
inline constexpr Integer ffe_NoFieldsDefined = 323;
inline constexpr Integer ffe_BadFieldRef = 324;
inline constexpr Integer ffe_UnknownFieldType = 325;
inline constexpr Integer ffe_RecordTooLong = 326;
inline constexpr Integer ffe_BaseFileDefined = 336;
inline constexpr Integer ffe_DictReadOnly = 328;
inline constexpr Integer ffe_DictMissing = 329;
inline constexpr Integer ffe_BLOBFileDefined = 330;
inline constexpr Integer ffe_BadFileNumber = 332;
inline constexpr Integer ffe_DuplicateExtension = 335;
inline constexpr Integer ffe_NoFieldsInIndex = 337;
inline constexpr Integer ffe_InvalidParameter = 338;
inline constexpr Integer ffe_DuplicateFieldName = 341;
inline constexpr Integer ffe_DuplicateIndexName = 342;

struct TffFileDescriptor {
  Integer fdNumber = 0;
  std::string fdDesc;   // up to 63 characters
  std::string fdExtension;  // up to 3 characters
  Integer fdBlockSize = 0;
  Byte fdType = ftBaseFile;
};

// Per-field check values and default. Only the first field-length bytes of
// each value mean anything; the engine applies only the default.
struct TffVCheckDescriptor {
  bool vdHasMinVal = false;
  bool vdHasMaxVal = false;
  bool vdHasDefVal = false;
  std::array<Byte, ffcMaxValidityBytes> vdFirstVal{};
  std::array<Byte, ffcMaxValidityBytes> vdSecondVal{};
  std::array<Byte, ffcMaxValidityBytes> vdDefVal{};
  std::string vdPicture;  // up to 175 characters
};

struct TffFieldDescriptor {
  Integer fdNumber = 0;
  std::string fdName;  // up to 31 characters
  std::string fdDesc;  // up to 63 characters
  Integer fdUnits = 0;
  Integer fdDecPl = 0;
  Integer fdOffset = 0;
  Integer fdLength = 0;
  std::unique_ptr<TffVCheckDescriptor> fdVCheck;
  TffFieldType fdType = fftBoolean;
  bool fdRequired = false;
};

using TffFieldList = std::array<Integer, ffcMaxIndexFlds>;
using TffFieldIHList = std::array<std::string, ffcMaxIndexFlds>;

struct TffIndexDescriptor {
  Integer idNumber = 0;
  std::string idName;  // up to 31 characters
  std::string idDesc;  // up to 63 characters
  Integer idFile = 0;
  Integer idKeyLen = 0;
  Integer idCount = 0;  // key fields; -1 for a user-defined key
  TffFieldList idFields{};
  TffFieldIHList idFieldIHList{};
  bool idDups = false;
  bool idAscend = true;
  bool idNoCase = false;
};

class TffDataDictionary : public TffPersistent {
 public:
  // Block sizes 4096, 8192, 16384, 32768 or 65536 (else code 339). Makes
  // file 0 and index 0, the sequential access index.
  explicit TffDataDictionary(DWORD blockSize);
  ~TffDataDictionary() override;
  TffDataDictionary(const TffDataDictionary&) = delete;
  TffDataDictionary& operator=(const TffDataDictionary&) = delete;

  Integer AddFile(std::string_view desc, std::string_view ext, Integer blockSize, Byte fileType);
  // Validity may be null. A default on a field longer than 256 bytes is
  // refused (code 338): the stored values hold at most 256 bytes.
  void AddField(std::string_view name, std::string_view desc, TffFieldType type, Integer units,
                Integer decPl, bool required, const TffVCheckDescriptor* validity);
  void AddIndex(std::string_view name, std::string_view desc, Integer fileNumber, Integer fieldCount,
                const TffFieldList& fields, const TffFieldIHList& helpers, bool allowDups, bool ascend,
                bool caseInsens);
  void AddUserIndex(std::string_view name, std::string_view desc, Integer fileNumber, Integer keyLength,
                    bool allowDups, bool ascend, bool caseInsens);
  void RemoveIndex(Integer index);
  // Field and index names are kept as given, never cut: a cut name could
  // be another's. A table file holds names of at most 31 characters, so a
  // build or restructure asks first: 0 when every name fits, else 10038
  // (a field's name is too long) or 10023 (an index's).
  Integer CheckNameLengths() const;

  void Assign(TPersistent* source) override;
  void Clear() { ClearPrim(false); }
  void ClearPrim(bool allFiles);
  // Raises the code of the first fault (323, 326, 82, 337, 324, 341, 342).
  void CheckValid() const;
  void BindIndexHelpers();
  void ReadFromStream(TStream& stream);
  // Checks the dictionary first (CheckValid).
  void WriteToStream(TStream& stream) const;

  // Fields.
  Integer GetFieldFromName(std::string_view name) const;
  Integer GetFieldLength(Integer field) const;
  Integer GetFieldOffset(Integer field) const;
  TffFieldType GetFieldType(Integer field) const;
  Integer GetFieldUnits(Integer field) const;
  Integer GetFieldDecimals(Integer field) const;
  bool GetFieldRequired(Integer field) const;
  std::string GetFieldName(Integer field) const;
  // Null when the field has none.
  const TffVCheckDescriptor* GetFieldValidity(Integer field) const;
  bool HasAutoIncField(Integer& field) const;
  bool HasBLOBFields() const;
  Integer GetDefaultFieldCount() const { return Integer(defaultFields_.size()); }
  Integer FieldCount() const { return Integer(fields_.size()); }
  const TffFieldDescriptor& FieldDescriptor(Integer field) const;

  // Files.
  Integer FileCount() const { return Integer(files_.size()); }
  Integer GetFileBlockSize(Integer file) const;
  std::string GetFileExtension(Integer file) const;
  Byte GetFileType(Integer file) const;
  std::string GetFileDesc(Integer file) const;
  Integer BLOBFileNumber() const { return blobFileNumber_; }
  // Block size of file 0 (4096 without files).
  Integer GetBlockSize() const;
  void SetBlockSize(Integer size);

  // Indexes.
  Integer IndexCount() const { return Integer(indexes_.size()); }
  Integer GetIndexFromName(std::string_view name) const;
  std::string GetIndexName(Integer index) const;
  std::string GetIndexDesc(Integer index) const;
  Integer GetIndexFileNumber(Integer index) const;
  Integer GetIndexKeyLength(Integer index) const;
  bool GetIndexAllowDups(Integer index) const;
  bool GetIndexAscend(Integer index) const;
  bool GetIndexNoCase(Integer index) const;
  bool IsIndexKeyUserDefined(Integer index) const;
  Integer GetIndexKeyBufferLength(Integer index) const { return GetIndexKeyLength(index) + 24; }
  const TffIndexDescriptor& IndexDescriptor(Integer index) const;
  // The helper bound to key field `keyField` of `index` (BindIndexHelpers).
  TffSrIndexHelper* IndexHelper(Integer index, Integer keyField) const;

  // Layout.
  Integer FieldDataLength() const { return fieldDataLength_; }
  Integer GetNullFlagsOffset() const { return std::max(fieldDataLength_, ffcMinNullFlagsOffset); }
  Integer GetRecordLength() const { return GetNullFlagsOffset() + (FieldCount() + 7) / 8; }

  // Record buffers (record-length bytes). An absent record counts as all null.
  void InitRecord(Byte* record) const;
  bool IsRecordFieldNull(Integer field, const Byte* record) const;
  // Copies the field into `dest` (when given) unless it is null; returns the
  // null flag.
  bool GetRecordField(Integer field, const Byte* record, void* dest) const;
  void SetRecordField(Integer field, Byte* record, const void* value) const;
  void SetRecordFieldNull(Integer field, Byte* record, bool isNull) const;
  bool HasRequiredFields(const Byte* record) const;
  void SetDefaultFieldValues(Byte* record) const;

  // The BLOB field list receives the numbers of the BLOB fields.
  bool IsFieldLayoutEqual(const TffDataDictionary& other, std::vector<Integer>& blobFields) const;
  bool IsFieldLayoutEqualMapped(const TffDataDictionary& other, const std::vector<Integer>& fieldMap,
                                Integer mapCount, std::vector<Integer>& blobFields) const;

  void SetTableName(std::string_view name);
  const std::string& TableName() const { return tableName_; }
  void SetIsEncrypted(bool flag);
  bool IsEncrypted() const { return encrypted_; }
  bool IsReadOnly() const { return readOnly_; }

  // For an index descriptor that comes from outside.
  static bool IsIndexDescValid(const TffDataDictionary& dict, const TffIndexDescriptor& desc);

 protected:
  bool readOnly_ = false;

 private:
  void CheckWritable() const;
  void CheckField(Integer field) const;
  void CheckFile(Integer file) const;
  void CheckIndex(Integer index) const;
  [[noreturn]] void Raise(Integer code, const TffArgs& args) const;
  void AddIndexPrim(std::unique_ptr<TffIndexDescriptor> d);
  void MakeIndexZero(Integer blockSize);

  Integer blobFileNumber_ = 0;
  std::string tableName_;
  Integer fieldDataLength_ = 0;
  bool encrypted_ = false;
  std::vector<std::unique_ptr<TffFileDescriptor>> files_;
  std::vector<Integer> defaultFields_;
  std::vector<std::unique_ptr<TffFieldDescriptor>> fields_;
  // Index 0 first. An index of key fields has the key length its fields
  // give (their lengths, then a null bit per field), set when it is added:
  // fields never change size once added.
  std::vector<std::unique_ptr<TffIndexDescriptor>> indexes_;
  std::vector<std::array<TffSrIndexHelper*, ffcMaxIndexFlds>> helpers_;
};

// The enumeration name of a field type ("fftInt32").
std::string ffFieldTypeName(TffFieldType type);

// Key buffers: the null bits of a key with `fieldCount` key fields lie in its
// last (fieldCount + 7) div 8 bytes. An absent key counts as all null.
void ffInitKey(Byte* key, Integer keyLength, Integer fieldCount);
bool ffIsKeyFieldNull(const Byte* key, Integer keyLength, Integer fieldCount, Integer keyField);
void ffSetKeyFieldNotNull(Byte* key, Integer keyLength, Integer fieldCount, Integer keyField);
