/*
 * Implements the typed fields of a data set and the helpers they share. A field holds no value
 * itself: getters read its slot of the current record through TDataSet::GetFieldData into a local
 * buffer and decode it, and false from GetFieldData means null. Scalar setters encode into a
 * buffer for TDataSet::SetFieldData. TField's As and SetAs methods raise, and each subclass
 * overrides the ones its type supports. TFieldDefs holds column descriptions that CreateField
 * turns into fields.
 */
#include "platform/data/fields.h"

#include <cmath>
#include <cstring>

#include "platform/data/dataset.h"
#include "platform/rtl/codepage.h"
#include "platform/rtl/unaligned.h"

namespace {

constexpr double kMSecsPerDay = 86400000.0;
// Day counts of 1 January 1 and 31 December 9999.
constexpr Integer kMinDayCount = 1;
constexpr Integer kMaxDayCount = 3652059;

}  // namespace

// The table is indexed by the enum's value, so the names must stay in TFieldType order; the
// unsigned cast sends any value outside the table to "Unknown".
const char* FieldTypeName(TFieldType type) {
  static const char* const names[] = {"Unknown", "String", "SmallInt", "Integer", "Word", "Boolean", "Float",
                                      "Currency", "BCD", "Date", "Time", "DateTime", "Bytes", "VarBytes",
                                      "AutoInc", "Blob", "Memo", "Graphic", "FmtMemo", "ParadoxOle",
                                      "DBaseOle", "TypedBinary"};
  return unsigned(type) < sizeof names / sizeof names[0] ? names[type] : "Unknown";
}

bool IsBlobType(TFieldType type) { return type >= ftBlob && type <= ftTypedBinary; }

// Accepts "YYYY-MM-DD", that date followed by one space and a time, or a time alone, where a time
// is "HH:MM" or "HH:MM:SS". Any other character, extra text or invalid part returns false and
// leaves out unchanged.
bool TryIsoDateTime(std::string_view s, TDateTime& out) {
  // Reads exactly `digits` decimal digits from position i, advancing i past them, and fails on a
  // short text or a non-digit.
  auto num = [&](size_t& i, size_t digits, Integer& v) {
    v = 0;
    for (size_t k = 0; k < digits; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  size_t i = 0;
  TDateTime date = 0, time = 0;
  Integer y, m, d;
  // A date is assumed only when both dashes sit where a four-digit year puts them, so "12:30" is
  // read as a time alone.
  const bool hasDate = s.size() >= 10 && s[4] == '-' && s[7] == '-';
  if (hasDate) {
    if (!num(i, 4, y) || s[i++] != '-' || !num(i, 2, m) || s[i++] != '-' || !num(i, 2, d)) return false;
    if (!TryEncodeDate(Word(y), Word(m), Word(d), date)) return false;
    if (i == s.size()) {
      out = date;
      return true;
    }
    if (s[i++] != ' ') return false;
  }
  Integer h, n, sec = 0;
  if (!num(i, 2, h) || i >= s.size() || s[i++] != ':' || !num(i, 2, n)) return false;
  // Seconds are optional: after "HH:MM" the text must either end or go on with a colon and two
  // digits, so "HH:MM:S" fails.
  if (i < s.size() && (s[i++] != ':' || !num(i, 2, sec))) return false;
  if (i != s.size() || !TryEncodeTime(Word(h), Word(n), Word(sec), 0, time)) return false;
  // A negative date carries its time as a fraction further from zero, so a time of 0.25 on day -1
  // gives -1.25.
  out = date < 0 ? date - time : date + time;
  return true;
}

// trunc drops the time toward zero, so -1.25 and -1.0 give the same day; adding kDateDelta moves
// the result onto the counting used by kMinDayCount and kMaxDayCount.
Integer DateTimeToDayCount(TDateTime value) {
  if (!std::isfinite(value)) throw EConvertError("Invalid date");
  const double days = std::trunc(value) + kDateDelta;
  if (days < kMinDayCount || days > kMaxDayCount) throw EConvertError(Format("Invalid date %g", {value}));
  return Integer(days);
}

// The result is the time of day in milliseconds: 0.5 gives 43200000, and -1.25 gives 21600000
// because only the distance from the whole day counts.
Integer DateTimeToMSecsOfDay(TDateTime value) {
  if (!std::isfinite(value)) throw EConvertError("Invalid time");
  // The fraction counts forward from midnight on both sides of day 0.
  const double ms = std::round(std::fabs(value - std::trunc(value)) * kMSecsPerDay);
  // Rounding can reach a whole day, as for a time 0.4 ms before midnight, and that result is held
  // at 86399999 so it stays below one day.
  return ms >= kMSecsPerDay ? Integer(kMSecsPerDay) - 1 : Integer(ms);
}

// Both parts are non-negative counts, and both helpers raise for a value outside their range.
double DateTimeToMSecs(TDateTime value) {
  return double(DateTimeToDayCount(value)) * kMSecsPerDay + DateTimeToMSecsOfDay(value);
}

TDateTime DayCountToDateTime(Integer days) { return double(days) - kDateDelta; }

// Reverses DateTimeToMSecs: floor gives the whole days, the remainder over one day gives the time
// fraction, and the sign rule of TryIsoDateTime reattaches the time.
TDateTime MSecsToDateTime(double msecs) {
  const double days = std::floor(msecs / kMSecsPerDay);
  const double time = (msecs - days * kMSecsPerDay) / kMSecsPerDay;
  const double date = days - kDateDelta;
  return date < 0 ? date - time : date + time;
}

// --- TFieldDefs --------------------------------------------------------------

TField* TFieldDef::CreateField(TComponent* owner) const {
  TField* field = CreateFieldOfType(dataType_, size_, owner);
  // If setting up the field throws, it is deleted and the exception rethrown, so a half-built
  // field is never returned.
  try {
    field->SetFieldName(name_);
    field->SetRequired(required_);
    if (owner_ != nullptr && owner_->DataSet() != nullptr) field->SetDataSet(owner_->DataSet());
  } catch (...) {
    delete field;
    throw;
  }
  return field;
}

void TFieldDefs::Add(const std::string& name, TFieldType type, Integer size, bool required) {
  // IndexOf compares names case-insensitively, so "ID" and "id" count as duplicates; an empty name
  // gets the same message.
  if (name.empty() || IndexOf(name) >= 0) DatabaseError(Format("Duplicate field name '%s'", {name}));
  // Only string and byte columns need a size of at least 1; other types are not checked here.
  if ((type == ftString || type == ftBytes) && size < 1) {
    DatabaseError(Format("Invalid field size for field '%s'", {name}));
  }
  // Count() is read before the push, so the first definition gets 1 and each later one its 1-based
  // position.
  items_.push_back(std::make_unique<TFieldDef>(this, name, type, size, required, Count() + 1));
}

Integer TFieldDefs::IndexOf(std::string_view name) const {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (AnsiCompareText(items_[i]->Name(), name) == 0) return Integer(i);
  }
  return -1;
}

const TFieldDef& TFieldDefs::Find(std::string_view name) const {
  const Integer i = IndexOf(name);
  // The error carries the data set's name, and the returned reference points to a heap-held
  // definition that later Add calls do not move.
  if (i < 0) DatabaseError(Format("Field '%s' not found", {std::string(name)}), dataSet_);
  return *items_[size_t(i)];
}

void TFieldDefs::Update() {
  if (updated_ || dataSet_ == nullptr) return;
  // Clearing first lets InternalInitFieldDefs add every column again without tripping the
  // duplicate-name check in Add.
  Clear();
  // The data set describes its columns; a closed one may open its source
  // briefly to do so.
  dataSet_->InternalInitFieldDefs();
  // Set only after success, so a data set that throws while describing itself is asked again on
  // the next call.
  updated_ = true;
}

// --- TField ------------------------------------------------------------------

Integer FieldDataSize(TFieldType type, Integer size) {
  // Bytes the type occupies in a record buffer: a string of size 20 takes 21, the extra byte for
  // its terminating zero, a BLOB type takes 4, and types without a case, such as ftBCD, take 0.
  switch (type) {
    case ftString: return size + 1;
    case ftSmallint: case ftWord: case ftBoolean: return 2;
    case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
    case ftFloat: case ftCurrency: case ftDateTime: return 8;
    case ftBytes: return size;
    default: return IsBlobType(type) ? 4 : 0;
  }
}

// ftString and ftBytes pass their size on, the BLOB family shares TBlobField, which keeps the
// exact type, and ftUnknown, ftBCD and ftVarBytes raise.
TField* CreateFieldOfType(TFieldType type, Integer size, TComponent* owner) {
  switch (type) {
    case ftString: return new TStringField(owner, size);
    case ftSmallint: return new TSmallintField(owner);
    case ftInteger: return new TIntegerField(owner);
    case ftWord: return new TWordField(owner);
    case ftAutoInc: return new TAutoIncField(owner);
    case ftBoolean: return new TBooleanField(owner);
    case ftFloat: return new TFloatField(owner);
    case ftCurrency: return new TCurrencyField(owner);
    case ftDate: return new TDateField(owner);
    case ftTime: return new TTimeField(owner);
    case ftDateTime: return new TDateTimeField(owner);
    case ftBytes: return new TBytesField(owner, size);
    case ftMemo: return new TMemoField(owner);
    case ftGraphic: return new TGraphicField(owner);
    case ftBlob: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle: case ftTypedBinary:
      return new TBlobField(owner, type);
    default: DatabaseError(Format("Field type %s is not supported", {FieldTypeName(type)}));
  }
}

TField::TField(TComponent* owner) : TField(owner, ftUnknown, 0) {}

TField::TField(TComponent* owner, TFieldType type, Integer size) : TComponent(owner), dataType_(type), size_(size) {}

TField::~TField() {
  if (dataSet_ != nullptr) dataSet_->RemoveField(this);
}

void TField::SetDataSet(TDataSet* dataSet) {
  if (dataSet == dataSet_) return;
  // Both the old and the new data set must be inactive, and the checks run before anything is
  // removed, so a refused move leaves the field where it was.
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  if (dataSet != nullptr) dataSet->CheckInactive();
  if (dataSet_ != nullptr) dataSet_->RemoveField(this);
  if (dataSet != nullptr) dataSet->AddField(this);
}

void TField::SetFieldName(const std::string& name) {
  // The name, size and kind may change only while the data set is closed.
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  fieldName_ = name;
}

void TField::SetSize(Integer size) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  size_ = size;
}

void TField::SetFieldKind(TFieldKind kind) {
  if (dataSet_ != nullptr) dataSet_->CheckInactive();
  fieldKind_ = kind;
}

Integer TField::DataSize() const { return 0; }

bool TField::GetData(void* buffer) const {
  if (dataSet_ == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  return dataSet_->GetFieldData(this, buffer);
}

void TField::SetData(const void* buffer) {
  if (dataSet_ == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  dataSet_->SetFieldData(this, buffer);
}

void TField::Validate(const void* /*buffer*/) {
  if (!OnValidate || validating_) return;
  // A handler that assigns to its own field must not recurse.
  validating_ = true;
  try {
    OnValidate(this);
  } catch (...) {
    // The flag is cleared on the error path too; otherwise this field would skip validation for
    // good after one failing handler.
    validating_ = false;
    throw;
  }
  validating_ = false;
}

void TField::Change() {
  if (OnChange) OnChange(this);
}

bool TField::IsNull() const {
  // The scratch buffer has at least one byte because the base DataSize is 0, and only GetData's
  // result is used.
  std::vector<Byte> tmp(size_t(std::max(DataSize(), 1)));
  return !GetData(tmp.data());
}

void TField::AccessError(const char* typeName) const {
  DatabaseError(Format("Cannot access field '%s' as type %s", {DisplayName(), typeName}));
}

void TField::RangeError(double value, double min, double max) const {
  throw EConvertError(Format("%g is not a valid value for field '%s'. The allowed range is %g to %g",
                             {value, DisplayName(), min, max}));
}

void TField::ConvertError(const std::string& value, const char* what) const {
  throw EConvertError(Format("'%s' is not a valid %s value for field '%s'", {value, what, DisplayName()}));
}

// Each subclass overrides only the conversions its type supports, so an unsupported one ends here
// with an access error.
std::string TField::AsString() const { AccessError("String"); }
void TField::SetAsString(const std::string&) { AccessError("String"); }
Integer TField::AsInteger() const { AccessError("Integer"); }
void TField::SetAsInteger(Integer) { AccessError("Integer"); }
double TField::AsFloat() const { AccessError("Float"); }
void TField::SetAsFloat(double) { AccessError("Float"); }
bool TField::AsBoolean() const { AccessError("Boolean"); }
void TField::SetAsBoolean(bool) { AccessError("Boolean"); }
TDateTime TField::AsDateTime() const { AccessError("DateTime"); }
void TField::SetAsDateTime(TDateTime) { AccessError("DateTime"); }
TVariant TField::AsVariant() const { AccessError("Variant"); }

TVariant TField::OldValue() const {
  if (dataSet_ == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  return dataSet_->GetStateFieldValue(dsOldValue, this);
}

TVariant TField::NewValue() const {
  if (dataSet_ == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  return dataSet_->GetStateFieldValue(dsNewValue, this);
}

void TField::SetNewValue(const TVariant& value) {
  if (dataSet_ == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  dataSet_->SetStateFieldValue(dsNewValue, this, value);
}

void TField::SetAsVariant(const TVariant& value) {
  switch (value.Type()) {
    case TVarType::Null: Clear(); break;
    case TVarType::Integer: {
      // Whole numbers past 32 bits go through SetAsFloat: 3000000000 on an Integer field reaches
      // TIntegerField::SetAsFloat and raises a range error, while a float field stores it.
      const Int64 v = value.AsInt64();
      if (v < INT32_MIN || v > INT32_MAX) SetAsFloat(double(v));
      else SetAsInteger(Integer(v));
      break;
    }
    case TVarType::Float: SetAsFloat(value.AsFloat()); break;
    case TVarType::Boolean: SetAsBoolean(value.AsBoolean()); break;
    case TVarType::String: SetAsString(value.AsString()); break;
    case TVarType::DateTime: SetAsDateTime(value.AsDateTime()); break;
    case TVarType::Array: AccessError("Array");
  }
}

// --- strings -----------------------------------------------------------------

std::string TStringField::AsString() const {
  // One byte beyond DataSize keeps the buffer terminated, and strnlen stops at the first zero or
  // after size_ characters.
  std::vector<char> buf(size_t(DataSize()) + 1, '\0');
  if (!GetData(buf.data())) return {};
  return std::string(buf.data(), strnlen(buf.data(), size_t(size_)));
}

void TStringField::SetAsString(const std::string& value) {
  // The length is counted in bytes, and a value that is too long raises rather than being cut.
  if (Integer(value.size()) > size_) {
    throw EConvertError(Format("Value of %d characters is too long for field '%s' (at most %d)",
                               {Integer(value.size()), DisplayName(), size_}));
  }
  // The zero-filled buffer pads the rest of the slot, which ends the text for AsString.
  std::vector<char> buf(size_t(DataSize()), '\0');
  std::memcpy(buf.data(), value.data(), value.size());
  SetData(buf.data());
}

Integer TStringField::AsInteger() const {
  const std::string s = Trim(AsString());
  Integer v;
  if (!TryStrToInt(s, v)) ConvertError(s, "integer");
  return v;
}

double TStringField::AsFloat() const {
  const std::string s = Trim(AsString());
  double v;
  if (!TryStrToFloat(s, v)) ConvertError(s, "floating point");
  return v;
}

bool TStringField::AsBoolean() const {
  const std::string s = Trim(AsString());
  if (s.empty()) return false;
  // Only the first letter decides: "Yes" and "true" give true, "No" gives false, and a blank value
  // reads as false.
  const char c = char(AnsiUpperCase(s.substr(0, 1))[0]);
  if (c == 'T' || c == 'Y') return true;
  if (c == 'F' || c == 'N') return false;
  ConvertError(s, "boolean");
}

TDateTime TStringField::AsDateTime() const {
  const std::string s = Trim(AsString());
  TDateTime v;
  if (TryIsoDateTime(s, v) || TryStrToDate(s, v, FormatSettings)) return v;
  ConvertError(s, "date");
}

TVariant TStringField::AsVariant() const { return IsNull() ? TVariant() : TVariant(AsString()); }

// --- whole numbers -------------------------------------------------------------

Integer TIntegerField::DataSize() const { return dataType_ == ftSmallint || dataType_ == ftWord ? 2 : 4; }

// One class serves SmallInt, Word and Integer, and each limit and the slot size follow dataType_:
// SmallInt and Word take 2 bytes, every other type 4.
Int64 TIntegerField::MinValue() const {
  switch (dataType_) {
    case ftSmallint: return INT16_MIN;
    case ftWord: return 0;
    default: return INT32_MIN;
  }
}

Int64 TIntegerField::MaxValue() const {
  switch (dataType_) {
    case ftSmallint: return INT16_MAX;
    case ftWord: return UINT16_MAX;
    default: return INT32_MAX;
  }
}

Integer TIntegerField::AsInteger() const {
  Byte buf[4] = {};
  if (!GetData(buf)) return 0;
  switch (dataType_) {
    case ftSmallint: return LoadAs<int16_t>(buf);
    // Word is read unsigned, so 65535 stays 65535; a null field reads as 0.
    case ftWord: return LoadAs<uint16_t>(buf);
    default: return LoadAs<Integer>(buf);
  }
}

void TIntegerField::SetValue(Int64 value) {
  if (value < MinValue() || value > MaxValue()) RangeError(double(value), double(MinValue()), double(MaxValue()));
  Byte buf[4] = {};
  // Both 2-byte types are stored as uint16_t: SmallInt -1 becomes 0xFFFF, and LoadAs<int16_t>
  // reads it back as -1.
  if (DataSize() == 2) StoreAs(buf, uint16_t(value));
  else StoreAs(buf, Integer(value));
  SetData(buf);
}

void TIntegerField::SetAsFloat(double value) {
  // A fraction or NaN is refused, and the range is checked before the cast to Int64 so a huge
  // float cannot overflow it; 70000.0 on a Word field raises with range 0 to 65535.
  if (!std::isfinite(value) || value != std::trunc(value)) {
    throw EConvertError(Format("%g is not a whole number for field '%s'", {value, DisplayName()}));
  }
  if (value < double(MinValue()) || value > double(MaxValue())) RangeError(value, double(MinValue()), double(MaxValue()));
  SetValue(Int64(value));
}

std::string TIntegerField::AsString() const { return IsNull() ? std::string() : IntToStr(AsInteger()); }

void TIntegerField::SetAsString(const std::string& value) {
  const std::string s = Trim(value);
  // A blank string clears the field, as in the other numeric, boolean and date setters.
  if (s.empty()) {
    Clear();
    return;
  }
  Int64 v;
  // Parsing into 64 bits lets SetValue reject "70000" on a SmallInt field as out of range instead
  // of wrapping it.
  if (!TryStrToInt64(s, v)) ConvertError(s, "integer");
  SetValue(v);
}

TVariant TIntegerField::AsVariant() const { return IsNull() ? TVariant() : TVariant(AsInteger()); }

// --- boolean -------------------------------------------------------------------

bool TBooleanField::AsBoolean() const {
  Byte buf[2] = {};
  return GetData(buf) && LoadAs<int16_t>(buf) != 0;
}

void TBooleanField::SetAsBoolean(bool value) {
  Byte buf[2];
  StoreAs(buf, int16_t(value ? -1 : 0));
  SetData(buf);
}

std::string TBooleanField::AsString() const {
  if (IsNull()) return {};
  return AsBoolean() ? "True" : "False";
}

void TBooleanField::SetAsString(const std::string& value) {
  const std::string s = AnsiUpperCase(Trim(value));
  // TRUE, T, YES, Y and their false counterparts are accepted in any letter case; the error quotes
  // the value as given, untrimmed.
  if (s.empty()) Clear();
  else if (s == "TRUE" || s == "T" || s == "YES" || s == "Y") SetAsBoolean(true);
  else if (s == "FALSE" || s == "F" || s == "NO" || s == "N") SetAsBoolean(false);
  else ConvertError(value, "boolean");
}

TVariant TBooleanField::AsVariant() const { return IsNull() ? TVariant() : TVariant(AsBoolean()); }

// --- float ---------------------------------------------------------------------

double TFloatField::AsFloat() const {
  Byte buf[8] = {};
  return GetData(buf) ? LoadAs<double>(buf) : 0.0;
}

void TFloatField::SetAsFloat(double value) {
  if (!std::isfinite(value)) throw EConvertError(Format("Invalid floating point value for field '%s'", {DisplayName()}));
  Byte buf[8];
  StoreAs(buf, value);
  SetData(buf);
}

Integer TFloatField::AsInteger() const {
  const double v = AsFloat();
  // Only whole values inside the 32-bit range convert; a null field reads as 0.0 and so converts
  // to 0.
  if (v != std::trunc(v)) throw EConvertError(Format("%g is not a whole number", {v}));
  if (v < INT32_MIN || v > INT32_MAX) RangeError(v, INT32_MIN, INT32_MAX);
  return Integer(v);
}

std::string TFloatField::AsString() const { return IsNull() ? std::string() : FloatToStr(AsFloat()); }

void TFloatField::SetAsString(const std::string& value) {
  const std::string s = Trim(value);
  if (s.empty()) {
    Clear();
    return;
  }
  double v;
  if (!TryStrToFloat(s, v)) ConvertError(s, "floating point");
  SetAsFloat(v);
}

TVariant TFloatField::AsVariant() const { return IsNull() ? TVariant() : TVariant(AsFloat()); }

// --- date and time -------------------------------------------------------------

Integer TDateTimeField::DataSize() const { return dataType_ == ftDateTime ? 8 : 4; }

// Date holds a 4-byte day count, Time 4-byte milliseconds since midnight, DateTime an 8-byte
// double of milliseconds; a stored Time of 43200000 reads as 0.5, and null reads as 0.
TDateTime TDateTimeField::AsDateTime() const {
  Byte buf[8] = {};
  if (!GetData(buf)) return 0;
  switch (dataType_) {
    case ftDate: return DayCountToDateTime(LoadAs<Integer>(buf));
    case ftTime: return LoadAs<Integer>(buf) / kMSecsPerDay;
    default: return MSecsToDateTime(LoadAs<double>(buf));
  }
}

void TDateTimeField::SetAsDateTime(TDateTime value) {
  Byte buf[8] = {};
  switch (dataType_) {
    // A Date field drops the time and a Time field the date; a value outside years 1 to 9999
    // raises before anything is stored.
    case ftDate: StoreAs(buf, DateTimeToDayCount(value)); break;
    case ftTime: StoreAs(buf, DateTimeToMSecsOfDay(value)); break;
    default: StoreAs(buf, DateTimeToMSecs(value)); break;
  }
  SetData(buf);
}

std::string TDateTimeField::AsString() const {
  if (IsNull()) return {};
  const TDateTime v = AsDateTime();
  switch (dataType_) {
    case ftDate: return DateToStr(v);
    case ftTime: return TimeToStr(v);
    default: return DateTimeToStr(v);
  }
}

void TDateTimeField::SetAsString(const std::string& value) {
  const std::string s = Trim(value);
  if (s.empty()) {
    Clear();
    return;
  }
  TDateTime v;
  // The ISO form comes first, then the locale date format unless this is a Time field, then the
  // locale time format unless it is a Date field.
  if (TryIsoDateTime(s, v) || (dataType_ != ftTime && TryStrToDate(s, v, FormatSettings)) ||
      (dataType_ != ftDate && TryStrToTime(s, v, FormatSettings))) {
    SetAsDateTime(v);
    return;
  }
  ConvertError(s, dataType_ == ftTime ? "time" : "date");
}

TVariant TDateTimeField::AsVariant() const { return IsNull() ? TVariant() : TVariant::FromDateTime(AsDateTime()); }

// --- bytes ---------------------------------------------------------------------

std::string TBytesField::AsString() const {
  // All size_ bytes come back, zero padding included, since byte data has no terminator.
  std::string buf(size_t(size_), '\0');
  if (!GetData(buf.data())) return {};
  return buf;
}

void TBytesField::SetAsString(const std::string& value) {
  if (Integer(value.size()) > size_) {
    throw EConvertError(Format("Value of %d bytes is too long for field '%s' (at most %d)",
                               {Integer(value.size()), DisplayName(), size_}));
  }
  std::string buf(size_t(size_), '\0');
  std::memcpy(buf.data(), value.data(), value.size());
  SetData(buf.data());
}

// --- BLOBs ---------------------------------------------------------------------

std::string TBlobField::AsString() const {
  if (DataSet() == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  // CreateBlobStream takes a non-const field, hence the cast; the whole BLOB is read into one
  // string sized from the stream.
  auto stream = DataSet()->CreateBlobStream(const_cast<TBlobField*>(this), bmRead);
  std::string out(size_t(stream->Size()), '\0');
  if (!out.empty()) stream->ReadBuffer(out.data(), Integer(out.size()));
  return out;
}

void TBlobField::SetAsString(const std::string& value) {
  // Text goes through a string stream so that strings and files share LoadFromStream.
  TStringStream source(value);
  LoadFromStream(source);
}

void TBlobField::LoadFromStream(TStream& stream) {
  if (DataSet() == nullptr) DatabaseError(Format("Field '%s' has no dataset", {DisplayName()}));
  auto blob = DataSet()->CreateBlobStream(this, bmWrite);
  // Copies in 64 KiB chunks until Read returns 0 or less, so the source is read to its end.
  std::vector<Byte> chunk(65536);
  for (;;) {
    const Integer n = stream.Read(chunk.data(), Integer(chunk.size()));
    if (n <= 0) break;
    blob->WriteBuffer(chunk.data(), n);
  }
}

void TBlobField::LoadFromFile(const std::string& fileName) {
  // Other processes may read the file but not write to it while it loads.
  TFileStream file(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(file);
}

void TBlobField::SaveToStream(TStream& stream) const {
  const std::string data = AsString();
  // An empty BLOB writes nothing to the stream.
  if (!data.empty()) stream.WriteBuffer(data.data(), Integer(data.size()));
}

void TBlobField::SaveToFile(const std::string& fileName) const {
  TFileStream file(fileName, fmCreate);
  SaveToStream(file);
}
