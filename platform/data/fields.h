// Field definitions and field objects of a data set.
//
// A TFieldDef describes a column as the data set reports it (name, type,
// size, required, number from 1). A TField reads and writes one column of the
// data set's current record through the data set's GetFieldData and
// SetFieldData, in the field-buffer form of its type:
//
//   string            Size characters and a zero byte (Size + 1 bytes)
//   smallint, word    i16, u16
//   integer, autoinc  i32
//   boolean           i16, -1 = true, 0 = false
//   float, currency   64-bit float
//   date              i32 day count, 693594 = 30 December 1899, 1 = 1 January 1
//   time              i32 milliseconds of the day
//   datetime          64-bit float milliseconds on the date's day count
//   bytes             Size bytes
//   BLOB kinds        i32 BLOB number; the contents go through the data set's
//                     CreateBlobStream
//
// The As* accessors convert between types. A value that has no exact
// counterpart in the target (AsInteger of "abc", 70000 into a smallint, 1.5
// into an integer field, a text longer than a string field) raises
// EConvertError and changes nothing: a value is never cut to fit.
// Accessing a field as a type it has no conversion for raises EDatabaseError
// "Cannot access field '%s' as type %s".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data/dberrors.h"
#include "platform/data/dbvariant.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/dateutils.h"
#include "platform/rtl/streams.h"

class TDataSet;
class TField;

enum TFieldType {
  ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency, ftBCD, ftDate, ftTime,
  ftDateTime, ftBytes, ftVarBytes, ftAutoInc, ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle,
  ftTypedBinary
};

enum TFieldKind { fkData, fkCalculated, fkLookup, fkInternalCalc };

enum TBlobStreamMode { bmRead, bmWrite, bmReadWrite };

// "String", "Integer", ... for messages.
const char* FieldTypeName(TFieldType type);
bool IsBlobType(TFieldType type);

// Day count of 30 December 1899 in the date buffer form.
inline constexpr Integer kDateDelta = 693594;

// Conversions between TDateTime and the buffer forms. The To* functions raise
// EConvertError for a date before 1 January 1 or past 31 December 9999.
Integer DateTimeToDayCount(TDateTime value);
Integer DateTimeToMSecsOfDay(TDateTime value);
double DateTimeToMSecs(TDateTime value);
TDateTime DayCountToDateTime(Integer days);
TDateTime MSecsToDateTime(double msecs);

// The locale-free texts a date or time field and a filter both take:
// "yyyy-mm-dd", "yyyy-mm-dd hh:nn[:ss]" and "hh:nn[:ss]"; false for any other.
bool TryIsoDateTime(std::string_view s, TDateTime& out);

class TFieldDefs;

class TFieldDef {
 public:
  TFieldDef(TFieldDefs* owner, std::string name, TFieldType type, Integer size, bool required, Integer fieldNo)
      : owner_(owner), name_(std::move(name)), dataType_(type), size_(size), required_(required), fieldNo_(fieldNo) {}

  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return dataType_; }
  Integer Size() const { return size_; }
  bool Required() const { return required_; }
  Integer FieldNo() const { return fieldNo_; }

  // Makes a field object of the class for this type, named for the column,
  // owned by `owner` and attached to the definitions' data set.
  TField* CreateField(TComponent* owner) const;

 private:
  TFieldDefs* owner_;
  std::string name_;
  TFieldType dataType_;
  Integer size_;
  bool required_;
  Integer fieldNo_;  // position from 1
};

class TFieldDefs {
 public:
  explicit TFieldDefs(TDataSet* dataSet) : dataSet_(dataSet) {}
  TFieldDefs(const TFieldDefs&) = delete;
  TFieldDefs& operator=(const TFieldDefs&) = delete;

  // Appends a definition numbered Count() + 1. A duplicate name (case
  // ignored) raises EDatabaseError "Duplicate field name '%s'"; a string or
  // bytes type with a size below 1 raises "Invalid field size".
  void Add(const std::string& name, TFieldType type, Integer size = 0, bool required = false);
  void Clear() { items_.clear(); }
  Integer Count() const { return Integer(items_.size()); }
  // REQUIRES: 0 <= index < Count().
  const TFieldDef& Items(Integer index) const { return *items_[size_t(index)]; }
  Integer IndexOf(std::string_view name) const;
  // EDatabaseError "Field '%s' not found" when missing.
  const TFieldDef& Find(std::string_view name) const;
  TDataSet* DataSet() const { return dataSet_; }

  // False once the data set's structure may have changed; Update() asks the
  // data set to describe its columns again.
  bool Updated() const { return updated_; }
  void SetUpdated(bool value) { updated_ = value; }
  void Update();

 private:
  TDataSet* dataSet_;
  // Invariant: items_[i]->FieldNo() == i + 1.
  std::vector<std::unique_ptr<TFieldDef>> items_;
  bool updated_ = false;
};

using TFieldNotifyEvent = std::function<void(TField* sender)>;

class TField : public TComponent {
 public:
  explicit TField(TComponent* owner);
  ~TField() override;

  TDataSet* DataSet() const { return dataSet_; }
  // Attaches the field to a data set's field list (detaching it from the
  // previous one). The data set must be closed: EDatabaseError otherwise.
  void SetDataSet(TDataSet* dataSet);

  const std::string& FieldName() const { return fieldName_; }
  void SetFieldName(const std::string& name);
  TFieldType DataType() const { return dataType_; }
  Integer Size() const { return size_; }
  void SetSize(Integer size);
  // Field number from 1 for a bound data field; 0 for calculated fields.
  Integer FieldNo() const { return fieldNo_; }
  TFieldKind FieldKind() const { return fieldKind_; }
  void SetFieldKind(TFieldKind kind);
  bool Calculated() const { return fieldKind_ == fkCalculated || fieldKind_ == fkLookup; }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool value) { readOnly_ = value; }
  bool Required() const { return required_; }
  void SetRequired(bool value) { required_ = value; }
  // Offset of the field's null byte in the calculated-field area (its value
  // follows); meaningful for calculated fields of an open data set.
  Integer Offset() const { return offset_; }

  // Bytes of the field-buffer form.
  virtual Integer DataSize() const;

  // Reads the value in buffer form into `buffer` (DataSize() bytes); false
  // when the field is null or there is no current record.
  bool GetData(void* buffer) const;
  // Writes the value (nullptr = null) through the data set, which checks its
  // state and calls Validate first.
  void SetData(const void* buffer);
  // Runs OnValidate, which may raise to refuse the value. `buffer` holds the
  // new value in buffer form (nullptr = null).
  virtual void Validate(const void* buffer);

  bool IsNull() const;
  void Clear() { SetData(nullptr); }

  virtual std::string AsString() const;
  virtual void SetAsString(const std::string& value);
  virtual Integer AsInteger() const;
  virtual void SetAsInteger(Integer value);
  virtual double AsFloat() const;
  virtual void SetAsFloat(double value);
  virtual bool AsBoolean() const;
  virtual void SetAsBoolean(bool value);
  virtual TDateTime AsDateTime() const;
  virtual void SetAsDateTime(TDateTime value);
  double AsCurrency() const { return AsFloat(); }
  void SetAsCurrency(double value) { SetAsFloat(value); }
  // Null for a null field, else the value in the field's natural kind.
  virtual TVariant AsVariant() const;
  // The value before the current edit began / as edited (see
  // TDataSet::GetStateFieldValue).
  TVariant OldValue() const;
  TVariant NewValue() const;
  void SetNewValue(const TVariant& value);
  // Null clears the field; any other kind goes through the matching setter.
  virtual void SetAsVariant(const TVariant& value);

  TFieldNotifyEvent OnValidate;
  TFieldNotifyEvent OnChange;

  // For the data set: binding to a column and to the calculated area.
  void Bind(Integer fieldNo, Integer offset) {
    fieldNo_ = fieldNo;
    offset_ = offset;
  }
  // Called by the data set after the field's value changed.
  virtual void Change();

 protected:
  TField(TComponent* owner, TFieldType type, Integer size);
  [[noreturn]] void AccessError(const char* typeName) const;
  [[noreturn]] void RangeError(double value, double min, double max) const;
  [[noreturn]] void ConvertError(const std::string& value, const char* what) const;
  // The owning data set's name, for messages.
  std::string DisplayName() const { return fieldName_.empty() ? Name() : fieldName_; }

  TFieldType dataType_;
  Integer size_;

 private:
  TDataSet* dataSet_ = nullptr;
  std::string fieldName_;
  Integer fieldNo_ = 0;
  TFieldKind fieldKind_ = fkData;
  bool readOnly_ = false;
  bool required_ = false;
  Integer offset_ = 0;
  bool validating_ = false;

  friend class TDataSet;
};

class TStringField : public TField {
 public:
  explicit TStringField(TComponent* owner, Integer size = 20) : TField(owner, ftString, size) {}
  Integer DataSize() const override { return size_ + 1; }
  std::string AsString() const override;
  // EConvertError when the text is longer than Size().
  void SetAsString(const std::string& value) override;
  Integer AsInteger() const override;
  void SetAsInteger(Integer value) override { SetAsString(IntToStr(value)); }
  double AsFloat() const override;
  void SetAsFloat(double value) override { SetAsString(FloatToStr(value)); }
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override { SetAsString(value ? "True" : "False"); }
  TDateTime AsDateTime() const override;
  void SetAsDateTime(TDateTime value) override { SetAsString(DateTimeToStr(value)); }
  TVariant AsVariant() const override;
};

// Whole-number fields: smallint (i16), word (u16), integer and autoinc (i32).
class TIntegerField : public TField {
 public:
  explicit TIntegerField(TComponent* owner) : TIntegerField(owner, ftInteger) {}
  Integer DataSize() const override;
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  Integer AsInteger() const override;
  void SetAsInteger(Integer value) override { SetValue(value); }
  double AsFloat() const override { return AsInteger(); }
  // EConvertError for a fraction or a value outside the type's range.
  void SetAsFloat(double value) override;
  TVariant AsVariant() const override;
  Int64 MinValue() const;
  Int64 MaxValue() const;

 protected:
  TIntegerField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
  void SetValue(Int64 value);
};

class TSmallintField : public TIntegerField {
 public:
  explicit TSmallintField(TComponent* owner) : TIntegerField(owner, ftSmallint) {}
};
class TWordField : public TIntegerField {
 public:
  explicit TWordField(TComponent* owner) : TIntegerField(owner, ftWord) {}
};
class TAutoIncField : public TIntegerField {
 public:
  explicit TAutoIncField(TComponent* owner) : TIntegerField(owner, ftAutoInc) {}
};

class TBooleanField : public TField {
 public:
  explicit TBooleanField(TComponent* owner) : TField(owner, ftBoolean, 0) {}
  Integer DataSize() const override { return 2; }
  std::string AsString() const override;
  // Accepts "True"/"False", "T"/"F", "Yes"/"No", "Y"/"N" (case ignored) and
  // "" for null.
  void SetAsString(const std::string& value) override;
  bool AsBoolean() const override;
  void SetAsBoolean(bool value) override;
  TVariant AsVariant() const override;
};

class TFloatField : public TField {
 public:
  explicit TFloatField(TComponent* owner) : TFloatField(owner, ftFloat) {}
  Integer DataSize() const override { return 8; }
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  // EConvertError for a fraction or a value outside 32 bits.
  Integer AsInteger() const override;
  void SetAsInteger(Integer value) override { SetAsFloat(value); }
  double AsFloat() const override;
  // EConvertError for infinities and NaN.
  void SetAsFloat(double value) override;
  TVariant AsVariant() const override;

 protected:
  TFloatField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};

class TCurrencyField : public TFloatField {
 public:
  explicit TCurrencyField(TComponent* owner) : TFloatField(owner, ftCurrency) {}
};

// Date, time and datetime fields.
class TDateTimeField : public TField {
 public:
  explicit TDateTimeField(TComponent* owner) : TDateTimeField(owner, ftDateTime) {}
  Integer DataSize() const override;
  std::string AsString() const override;
  // Accepts the settings' date and/or time forms, and ISO "yyyy-mm-dd
  // [hh:nn[:ss]]".
  void SetAsString(const std::string& value) override;
  double AsFloat() const override { return AsDateTime(); }
  void SetAsFloat(double value) override { SetAsDateTime(value); }
  TDateTime AsDateTime() const override;
  // A date field keeps the day, a time field the time of day.
  void SetAsDateTime(TDateTime value) override;
  TVariant AsVariant() const override;

 protected:
  TDateTimeField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
};

class TDateField : public TDateTimeField {
 public:
  explicit TDateField(TComponent* owner) : TDateTimeField(owner, ftDate) {}
};
class TTimeField : public TDateTimeField {
 public:
  explicit TTimeField(TComponent* owner) : TDateTimeField(owner, ftTime) {}
};

class TBytesField : public TField {
 public:
  explicit TBytesField(TComponent* owner, Integer size = 16) : TField(owner, ftBytes, size) {}
  Integer DataSize() const override { return size_; }
  // The raw bytes.
  std::string AsString() const override;
  // Shorter values are padded with zero bytes; longer ones raise EConvertError.
  void SetAsString(const std::string& value) override;
  TVariant AsVariant() const override { return IsNull() ? TVariant() : TVariant(AsString()); }
};

// BLOB fields (blob, memo, formatted memo, graphic, typed binary, the two OLE
// kinds): the buffer holds the BLOB number; contents move through
// TDataSet::CreateBlobStream.
class TBlobField : public TField {
 public:
  explicit TBlobField(TComponent* owner) : TBlobField(owner, ftBlob) {}
  TBlobField(TComponent* owner, TFieldType type) : TField(owner, type, 0) {}
  Integer DataSize() const override { return 4; }

  // The whole contents / replaces the whole contents.
  std::string AsString() const override;
  void SetAsString(const std::string& value) override;
  TVariant AsVariant() const override { return IsNull() ? TVariant() : TVariant(AsString()); }

  // Replace the contents with all of `stream` from its position / the file.
  void LoadFromStream(TStream& stream);
  void LoadFromFile(const std::string& fileName);
  // Write the contents to `stream` at its position / to a new file.
  void SaveToStream(TStream& stream) const;
  void SaveToFile(const std::string& fileName) const;

  // Set by the data set's BLOB stream when it wrote the contents.
  bool Modified() const { return modified_; }
  void SetModified(bool value) { modified_ = value; }

 private:
  bool modified_ = false;
};

class TMemoField : public TBlobField {
 public:
  explicit TMemoField(TComponent* owner) : TBlobField(owner, ftMemo) {}
};
class TGraphicField : public TBlobField {
 public:
  explicit TGraphicField(TComponent* owner) : TBlobField(owner, ftGraphic) {}
};

// Bytes of the field-buffer form of a column of `type` and `size`.
Integer FieldDataSize(TFieldType type, Integer size);

// A field object of the class for `type` (a BLOB kind other than memo and
// graphic is a TBlobField of that type). ftBCD, ftVarBytes and ftUnknown
// raise EDatabaseError "Field type %s is not supported".
TField* CreateFieldOfType(TFieldType type, Integer size, TComponent* owner);
