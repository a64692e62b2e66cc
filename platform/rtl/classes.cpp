/*
 * Provides the runtime's container and component classes. TList is a pointer list that keeps its
 * own capacity count on top of std::vector. TStrings builds name=value access, line text,
 * delimited text and stream I/O out of virtual primitives that TStringList overrides. TStringList
 * adds optional sorting, a duplicate policy, object ownership and change events. TComponent forms
 * an ownership tree with names that are unique within an owner, plus two-way free-notification
 * links. BeginUpdate and EndUpdate bracket batch edits so that change events fire only at the
 * outermost level, and errors are thrown as exceptions with formatted messages.
 */
#include "platform/rtl/classes.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "platform/rtl/codepage.h"
#include "platform/rtl/streams.h"

namespace {

// String lists order by the fixed Windows-1252 collation, never the locale.
Integer CompareTextFixed(std::string_view a, std::string_view b) { return AnsiCompareText(a, b); }
Integer CompareStrFixed(std::string_view a, std::string_view b) { return AnsiCompareStr(a, b); }

// Component names are identifiers: ASCII letters only, so an ASCII fold.
bool SameIdent(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char ca = a[i], cb = b[i];
    // Only a-z is folded, by subtracting 32, so "btn1" equals "BTN1" while bytes outside ASCII
    // letters must match exactly.
    if (ca >= 'a' && ca <= 'z') ca = static_cast<char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<char>(cb - 32);
    if (ca != cb) return false;
  }
  return true;
}

std::string FormatInt(const char* pattern, Integer value) { return Format(pattern, {value}); }
std::string FormatStr(const char* pattern, std::string_view value) { return Format(pattern, {value}); }

[[noreturn]] void ListIndexError(Integer index) {
  throw EListError(FormatInt("List index out of bounds (%d)", index));
}

// The unsigned cast keeps bytes of 128 and above from counting as control characters, which they
// would as negative signed chars.
bool IsCtlOrSpace(char c) { return static_cast<unsigned char>(c) <= ' '; }

}  // namespace

// ---------------------------------------------------------------------------

std::string TObject::ClassName() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer, which std::free releases; when status is nonzero or
  // the buffer is null, the mangled name is returned instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

bool IsValidIdent(std::string_view ident) {
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // An empty string is invalid; the first character must be an ASCII letter or underscore, and
  // later ones may also be digits.
  if (ident.empty() || !alpha(ident[0])) return false;
  for (char c : ident.substr(1))
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TList

void TList::Grow() {
  // Capacity grows 0→4, 8→12, 12→28 and 100→125: small lists step by 4, mid-size lists by 16, and
  // lists above 64 by a quarter.
  Integer delta;
  if (capacity_ > 64)
    delta = capacity_ / 4;
  else if (capacity_ > 8)
    delta = 16;
  else
    delta = 4;
  SetCapacity(capacity_ + delta);
}

Integer TList::Add(void* item) {
  const Integer index = Count();
  // capacity_ is tracked apart from the vector, so growth happens only when Count reaches it, and
  // SetCapacity then reserves the new size.
  if (index == capacity_) Grow();
  items_.push_back(item);
  return index;
}

void TList::Insert(Integer index, void* item) {
  // Index Count is allowed here, which appends, while Delete and Items reject it.
  if (index < 0 || index > Count()) ListIndexError(index);
  if (Count() == capacity_) Grow();
  items_.insert(items_.begin() + index, item);
}

void TList::Delete(Integer index) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  items_.erase(items_.begin() + index);
}

Integer TList::Remove(void* item) {
  const Integer index = IndexOf(item);
  // Only the first match is removed; the result is its former index, or -1 when the item is
  // absent.
  if (index >= 0) Delete(index);
  return index;
}

Integer TList::IndexOf(void* item) const {
  auto it = std::find(items_.begin(), items_.end(), item);
  return it == items_.end() ? -1 : static_cast<Integer>(it - items_.begin());
}

void TList::Exchange(Integer index1, Integer index2) {
  if (index1 < 0 || index1 >= Count()) ListIndexError(index1);
  if (index2 < 0 || index2 >= Count()) ListIndexError(index2);
  std::swap(items_[index1], items_[index2]);
}

void TList::Move(Integer curIndex, Integer newIndex) {
  if (curIndex == newIndex) return;
  if (newIndex < 0 || newIndex >= Count()) ListIndexError(newIndex);
  // Items checks curIndex before anything is erased, so a bad index throws with the list
  // unchanged.
  void* item = Items(curIndex);
  items_.erase(items_.begin() + curIndex);
  items_.insert(items_.begin() + newIndex, item);
}

void TList::Sort(TListSortCompare compare) {
  // A stable merge never reads outside the list, even with a compare
  // function that is not a consistent order.
  std::stable_sort(items_.begin(), items_.end(), [compare](void* a, void* b) { return compare(a, b) < 0; });
}

// Removes every null entry while keeping the others in order; capacity_ is left as it was.
void TList::Pack() { items_.erase(std::remove(items_.begin(), items_.end(), nullptr), items_.end()); }

void TList::Clear() {
  items_.clear();
  // Storage is released and capacity_ reset, so the next Add grows to 4 again.
  items_.shrink_to_fit();
  capacity_ = 0;
}

void* TList::First() const { return Items(0); }

// On an empty list this reads index -1 and throws a list index error, as First does.
void* TList::Last() const { return Items(Count() - 1); }

void TList::SetCount(Integer count) {
  if (count < 0) throw EListError(FormatInt("List count out of bounds (%d)", count));
  // Capacity rises to exactly count when needed; new slots are null, and shrinking drops the tail
  // without lowering capacity_.
  if (count > capacity_) SetCapacity(count);
  items_.resize(static_cast<size_t>(count), nullptr);
}

void TList::SetCapacity(Integer capacity) {
  // The capacity may not drop below Count; a lower value still updates capacity_, but reserve
  // never shrinks the buffer.
  if (capacity < Count()) throw EListError(FormatInt("List capacity out of bounds (%d)", capacity));
  capacity_ = capacity;
  items_.reserve(static_cast<size_t>(capacity));
}

void* TList::Items(Integer index) const {
  if (index < 0 || index >= Count()) ListIndexError(index);
  return items_[index];
}

void TList::SetItems(Integer index, void* item) {
  if (index < 0 || index >= Count()) ListIndexError(index);
  items_[index] = item;
}

// ---------------------------------------------------------------------------
// TPersistent

void TPersistent::Assign(TPersistent* source) {
  // Double dispatch: the source decides through AssignTo whether it can copy into this; a null
  // source reports "nil".
  if (source != nullptr)
    source->AssignTo(this);
  else
    AssignError(nullptr);
}

// The base AssignTo knows no target, so unless a subclass overrides Assign or AssignTo, assigning
// throws EConvertError naming both classes.
void TPersistent::AssignTo(TPersistent* dest) { dest->AssignError(this); }

void TPersistent::AssignError(TPersistent* source) {
  const std::string sourceName = source != nullptr ? source->ClassName() : "nil";
  throw EConvertError(Format("Cannot assign a %s to a %s", {sourceName, ClassName()}));
}

// ---------------------------------------------------------------------------
// TStrings

void TStrings::IndexError(Integer index) {
  throw EStringListError(FormatInt("List index out of bounds (%d)", index));
}

void TStrings::SetStrings(Integer index, const std::string& s) {
  // The generic replacement deletes the entry and inserts the new string at the same index,
  // carrying over the attached object.
  TObject* object = Objects(index);
  Delete(index);
  InsertObject(index, s, object);
}

// The base class stores no objects: reads give nullptr and writes are ignored.
TObject* TStrings::Objects(Integer) const { return nullptr; }

void TStrings::SetObjects(Integer, TObject*) {}

Integer TStrings::Add(const std::string& s) {
  const Integer index = Count();
  Insert(index, s);
  return index;
}

Integer TStrings::AddObject(const std::string& s, TObject* object) {
  const Integer index = Add(s);
  SetObjects(index, object);
  return index;
}

// The try/catch keeps the update count balanced when an add throws, so change events are not muted
// afterwards; the same bracket recurs below.
void TStrings::AddStrings(const TStrings& strings) {
  BeginUpdate();
  try {
    // n is read once, so adding a list to itself appends each entry once instead of looping
    // forever.
    const Integer n = strings.Count();
    for (Integer i = 0; i < n; ++i) AddObject(strings.Strings(i), strings.Objects(i));
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::InsertObject(Integer index, const std::string& s, TObject* object) {
  Insert(index, s);
  SetObjects(index, object);
}

void TStrings::Exchange(Integer index1, Integer index2) {
  BeginUpdate();
  try {
    // The first string and object are copied before index1 is overwritten.
    std::string s = Strings(index1);
    TObject* o = Objects(index1);
    SetStrings(index1, Strings(index2));
    SetObjects(index1, Objects(index2));
    SetStrings(index2, s);
    SetObjects(index2, o);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::Move(Integer curIndex, Integer newIndex) {
  if (curIndex == newIndex) return;
  BeginUpdate();
  try {
    std::string s = Strings(curIndex);
    TObject* o = Objects(curIndex);
    Delete(curIndex);
    // newIndex counts positions after the removal.
    InsertObject(newIndex, s, o);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

Integer TStrings::CompareStrings(const std::string& a, const std::string& b) const {
  return CompareTextFixed(a, b);
}

Integer TStrings::IndexOf(const std::string& s) const {
  const Integer n = Count();
  for (Integer i = 0; i < n; ++i)
    if (CompareStrings(Strings(i), s) == 0) return i;
  return -1;
}

Integer TStrings::IndexOfObject(const TObject* object) const {
  const Integer n = Count();
  for (Integer i = 0; i < n; ++i)
    if (Objects(i) == object) return i;
  return -1;
}

Integer TStrings::IndexOfName(const std::string& name) const {
  const Integer n = Count();
  for (Integer i = 0; i < n; ++i) {
    const std::string s = Strings(i);
    const size_t eq = s.find('=');
    // The name is the text before the first '='; entries without '=' never match, and case follows
    // CompareStrings.
    if (eq != std::string::npos && CompareStrings(s.substr(0, eq), name) == 0) return i;
  }
  return -1;
}

std::string TStrings::Names(Integer index) const {
  const std::string s = Strings(index);
  const size_t eq = s.find('=');
  return eq == std::string::npos ? std::string() : s.substr(0, eq);
}

std::string TStrings::ValueFromIndex(Integer index) const {
  const std::string s = Strings(index);
  const size_t eq = s.find('=');
  // Only the first '=' splits, so "a=b=c" has the value "b=c".
  return eq == std::string::npos ? std::string() : s.substr(eq + 1);
}

std::string TStrings::Values(const std::string& name) const {
  const Integer i = IndexOfName(name);
  return i < 0 ? std::string() : ValueFromIndex(i);
}

void TStrings::SetValues(const std::string& name, const std::string& value) {
  Integer i = IndexOfName(name);
  // An empty value deletes the entry; a new key is first added empty and then filled, so
  // SetValues("k","1") on a missing key appends "k=1".
  if (!value.empty()) {
    if (i < 0) i = Add(std::string());
    SetStrings(i, name + "=" + value);
  } else if (i >= 0) {
    Delete(i);
  }
}

std::string TStrings::Text() const {
  std::string text;
  const Integer n = Count();
  for (Integer i = 0; i < n; ++i) {
    text += Strings(i);
    // Every line, the last included, ends with CRLF: ["a","b"] gives "a\r\nb\r\n", and an empty
    // list gives "".
    text += "\r\n";
  }
  return text;
}

void TStrings::SetText(std::string_view text) {
  BeginUpdate();
  try {
    Clear();
    size_t p = 0;
    while (p < text.size()) {
      const size_t start = p;
      while (p < text.size() && text[p] != '\r' && text[p] != '\n') ++p;
      Add(std::string(text.substr(start, p - start)));
      // CR, LF or CRLF each end one line, so "a\r\nb" gives two lines, "a\n\nb" gives three with
      // an empty middle, and a final terminator adds no empty line.
      if (p < text.size() && text[p] == '\r') ++p;
      if (p < text.size() && text[p] == '\n') ++p;
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::DelimitedText() const {
  const Integer n = Count();
  // A lone empty string becomes two quote characters, so it reads back as one empty entry rather
  // than none.
  if (n == 1 && Strings(0).empty()) return std::string(2, quoteChar_);
  std::string result;
  for (Integer i = 0; i < n; ++i) {
    const std::string s = Strings(i);
    // Quoting is needed for any byte at or below space, the quote character or the delimiter;
    // inside quotes the quote character is doubled, so x"y becomes "x""y".
    const bool quote = std::any_of(s.begin(), s.end(), [this](char c) {
      return c == '\0' || IsCtlOrSpace(c) || c == quoteChar_ || c == delimiter_;
    });
    if (i > 0) result += delimiter_;
    if (quote) {
      result += quoteChar_;
      for (char c : s) {
        result += c;
        if (c == quoteChar_) result += c;
      }
      result += quoteChar_;
    } else {
      result += s;
    }
  }
  return result;
}

void TStrings::SetDelimitedText(std::string_view text) {
  // Spaces and control characters separate entries like the delimiter does,
  // except inside quotes; a quote inside quotes is written twice.
  auto blank = [](char c) { return c != '\0' && IsCtlOrSpace(c); };
  BeginUpdate();
  try {
    Clear();
    size_t p = 0;
    const size_t n = text.size();
    while (p < n && blank(text[p])) ++p;
    while (p < n) {
      std::string s;
      if (text[p] == quoteChar_) {
        ++p;
        while (p < n) {
          if (text[p] == quoteChar_) {
            if (p + 1 < n && text[p + 1] == quoteChar_) {
              s += quoteChar_;
              p += 2;
              continue;
            }
            ++p;
            break;
          }
          s += text[p++];
        }
      } else {
        const size_t start = p;
        while (p < n && !IsCtlOrSpace(text[p]) && text[p] != delimiter_) ++p;
        // An unquoted entry ends at the first blank or delimiter.
        s.assign(text.substr(start, p - start));
      }
      Add(s);
      while (p < n && blank(text[p])) ++p;
      if (p < n && text[p] == delimiter_) {
        // A delimiter as the last character adds a trailing empty entry, so "a," gives "a" and "",
        // and "a,,b" gives "a", "" and "b".
        if (p + 1 == n) Add(std::string());
        do {
          ++p;
        } while (p < n && blank(text[p]));
      }
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

std::string TStrings::CommaText() const {
  // With other settings the entries are copied into a fresh TStringList and its delimited form is
  // returned, which leaves this list's settings alone.
  if (delimiter_ == ',' && quoteChar_ == '"') return DelimitedText();
  TStringList copy;
  copy.AddStrings(*this);
  return copy.DelimitedText();
}

void TStrings::SetCommaText(std::string_view text) {
  const char d = delimiter_;
  const char q = quoteChar_;
  delimiter_ = ',';
  quoteChar_ = '"';
  try {
    // The delimiter and quote are restored on both the normal and the throwing path.
    SetDelimitedText(text);
  } catch (...) {
    delimiter_ = d;
    quoteChar_ = q;
    throw;
  }
  delimiter_ = d;
  quoteChar_ = q;
}

void TStrings::LoadFromStream(TStream& stream) {
  BeginUpdate();
  try {
    // Reads from the current position to the end; Read may return fewer bytes, and the text is cut
    // to what actually arrived.
    const Int64 size = stream.Size() - stream.Position();
    std::string text;
    if (size > 0) {
      text.resize(static_cast<size_t>(size));
      text.resize(static_cast<size_t>(stream.Read(text.data(), static_cast<Integer>(size))));
    }
    SetText(text);
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

void TStrings::SaveToStream(TStream& stream) const {
  const std::string text = Text();
  // The text is written as Text builds it, so every line ends with CRLF.
  stream.WriteBuffer(text.data(), static_cast<Integer>(text.size()));
}

void TStrings::LoadFromFile(std::string_view fileName) {
  TFileStream stream(fileName, fmOpenRead | fmShareDenyWrite);
  LoadFromStream(stream);
}

void TStrings::SaveToFile(std::string_view fileName) const {
  TFileStream stream(fileName, fmCreate);
  SaveToStream(stream);
}

void TStrings::BeginUpdate() {
  // Only the 0→1 and 1→0 transitions call SetUpdateState; an EndUpdate at count 0 is ignored, so
  // the count never goes negative.
  if (updateCount_ == 0) SetUpdateState(true);
  ++updateCount_;
}

void TStrings::EndUpdate() {
  if (updateCount_ <= 0) return;
  --updateCount_;
  if (updateCount_ == 0) SetUpdateState(false);
}

void TStrings::Assign(TPersistent* source) {
  if (auto* strings = dynamic_cast<TStrings*>(source)) {
    // Assigning to itself returns early, because Clear would otherwise empty the source first;
    // object pointers are passed on, not copied.
    if (strings == this) return;
    BeginUpdate();
    try {
      Clear();
      AddStrings(*strings);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
    return;
  }
  TPersistent::Assign(source);
}

bool TStrings::Equals(const TStrings& other) const {
  const Integer n = Count();
  // Strings are compared exactly, byte for byte, ignoring objects and the case setting.
  if (n != other.Count()) return false;
  for (Integer i = 0; i < n; ++i)
    if (Strings(i) != other.Strings(i)) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TStringList

TStringList::~TStringList() {
  // The handlers are dropped first, so no change event reaches them while the list is being torn
  // down.
  OnChange = nullptr;
  OnChanging = nullptr;
  if (ownsObjects_)
    for (TItem& item : items_) delete item.object;
}

void TStringList::CheckIndex(Integer index) const {
  if (index < 0 || index >= Count()) IndexError(index);
}

void TStringList::Changed() {
  // Events fire only when no update is open; SetUpdateState runs at count 0, so a bracket yields
  // one Changing at its start and one Changed at its end.
  if (UpdateCount() == 0 && OnChange) OnChange(this);
}

void TStringList::Changing() {
  if (UpdateCount() == 0 && OnChanging) OnChanging(this);
}

void TStringList::SetUpdateState(bool updating) {
  // Called while the update count is 0 (before it rises / after it falls).
  if (updating)
    Changing();
  else
    Changed();
}

Integer TStringList::CompareStrings(const std::string& a, const std::string& b) const {
  return caseSensitive_ ? CompareStrFixed(a, b) : CompareTextFixed(a, b);
}

std::string TStringList::Strings(Integer index) const {
  CheckIndex(index);
  return items_[index].s;
}

void TStringList::SetStrings(Integer index, const std::string& s) {
  // A sorted list refuses direct replacement or insertion, which could break its order; strings
  // must go through Add.
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  CheckIndex(index);
  Changing();
  items_[index].s = s;
  Changed();
}

TObject* TStringList::Objects(Integer index) const {
  CheckIndex(index);
  return items_[index].object;
}

void TStringList::SetObjects(Integer index, TObject* object) {
  CheckIndex(index);
  Changing();
  TObject* old = items_[index].object;
  items_[index].object = object;
  // When the list owns its objects, the replaced object is deleted, unless the same pointer is
  // being stored again.
  if (ownsObjects_ && old != object) delete old;
  Changed();
}

void TStringList::SetCapacity(Integer capacity) {
  if (capacity < Count()) throw EStringListError(FormatInt("List capacity out of bounds (%d)", capacity));
  capacity_ = capacity;
  items_.reserve(static_cast<size_t>(capacity));
}

void TStringList::InsertItem(Integer index, const std::string& s, TObject* object) {
  Changing();
  if (Count() == capacity_) {
    // Uses the same growth steps as TList::Grow.
    const Integer delta = capacity_ > 64 ? capacity_ / 4 : (capacity_ > 8 ? 16 : 4);
    SetCapacity(capacity_ + delta);
  }
  items_.insert(items_.begin() + index, TItem{s, object});
  Changed();
}

void TStringList::Insert(Integer index, const std::string& s) {
  if (sorted_) throw EStringListError("Operation not allowed on sorted list");
  if (index < 0 || index > Count()) IndexError(index);
  InsertItem(index, s, nullptr);
}

Integer TStringList::Add(const std::string& s) { return AddObject(s, nullptr); }

Integer TStringList::AddObject(const std::string& s, TObject* object) {
  Integer index;
  if (!sorted_) {
    index = Count();
  } else if (Find(s, index)) {
    switch (duplicates_) {
      case dupIgnore:
        return index;
      case dupError:
        throw EStringListError("String list does not allow duplicates");
      case dupAccept:
        break;
    }
  }
  InsertItem(index, s, object);
  return index;
}

void TStringList::Delete(Integer index) {
  CheckIndex(index);
  Changing();
  TObject* object = items_[index].object;
  items_.erase(items_.begin() + index);
  // The entry is erased before its owned object is deleted.
  if (ownsObjects_) delete object;
  Changed();
}

void TStringList::Clear() {
  if (items_.empty()) return;
  Changing();
  // Swapping empties the list before any owned object is deleted, and Clear on an empty list fires
  // no events.
  std::vector<TItem> old;
  old.swap(items_);
  capacity_ = 0;
  if (ownsObjects_)
    for (TItem& item : old) delete item.object;
  Changed();
}

// Does no bounds check; QuickSort passes only in-range indices.
void TStringList::ExchangeItems(Integer index1, Integer index2) { std::swap(items_[index1], items_[index2]); }

void TStringList::Exchange(Integer index1, Integer index2) {
  CheckIndex(index1);
  CheckIndex(index2);
  Changing();
  ExchangeItems(index1, index2);
  Changed();
}

bool TStringList::Find(const std::string& s, Integer& index) const {
  bool found = false;
  Integer l = 0;
  Integer h = Count() - 1;
  while (l <= h) {
    const Integer i = l + (h - l) / 2;
    // Binary search over a sorted list: "c" in ["a","b","d"] returns false with index 2. On a
    // match, dupAccept keeps searching left for the first equal entry, so "b" in ["b","b","b"]
    // gives 0, while the other policies stop at the probe and give 1.
    const Integer c = CompareStrings(items_[i].s, s);
    if (c < 0) {
      l = i + 1;
    } else {
      h = i - 1;
      if (c == 0) {
        found = true;
        if (duplicates_ != dupAccept) l = i;
      }
    }
  }
  index = l;
  return found;
}

Integer TStringList::IndexOf(const std::string& s) const {
  if (!sorted_) return TStrings::IndexOf(s);
  Integer index;
  return Find(s, index) ? index : -1;
}

void TStringList::QuickSort(Integer l, Integer r, TStringListSortCompare compare) {
  // In-place quicksort over indices, so that `compare` sees the list as it
  // is being sorted. The bounds checks keep an inconsistent compare function
  // from running off the list.
  Integer i, j;
  do {
    i = l;
    j = r;
    // p is tracked as an index and redirected whenever the pivot item itself is swapped, so each
    // pass keeps comparing against the same item.
    Integer p = l + (r - l) / 2;
    do {
      while (i < r && compare(this, i, p) < 0) ++i;
      while (j > l && compare(this, j, p) > 0) --j;
      if (i <= j) {
        if (i != j) ExchangeItems(i, j);
        if (p == i)
          p = j;
        else if (p == j)
          p = i;
        ++i;
        --j;
      }
    } while (i <= j);
    // Recurses only on the left part and loops on the right part.
    if (l < j) QuickSort(l, j, compare);
    l = i;
  } while (i < r);
}

void TStringList::CustomSort(TStringListSortCompare compare) {
  // Does nothing on a sorted list, whose order CompareStrings owns, or on a list of at most one
  // item.
  if (sorted_ || Count() <= 1) return;
  Changing();
  QuickSort(0, Count() - 1, compare);
  Changed();
}

void TStringList::Sort() {
  if (Count() <= 1) return;
  Changing();
  QuickSort(0, Count() - 1, [](TStringList* list, Integer a, Integer b) {
    return list->CompareStrings(list->items_[a].s, list->items_[b].s);
  });
  Changed();
}

void TStringList::SetSorted(bool sorted) {
  if (sorted_ == sorted) return;
  // The list is sorted before the flag is set; switching sorting off keeps the current order.
  if (sorted) Sort();
  sorted_ = sorted;
}

void TStringList::SetCaseSensitive(bool caseSensitive) {
  if (caseSensitive_ == caseSensitive) return;
  caseSensitive_ = caseSensitive;
  // Re-sorts under the new comparison, because Find relies on the order matching CompareStrings.
  if (sorted_) Sort();
}

// ---------------------------------------------------------------------------
// TComponent

TComponent::TComponent(TComponent* owner) {
  // The owner records this component and later deletes it in DestroyComponents.
  if (owner != nullptr) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Marks this component and all its descendants as destroying before anyone is notified.
  Destroying();
  // Tell every component linked for free notification, last first; each
  // one's Notification may unlink others.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    other->RemoveNotification(this);
    other->Notification(this, opRemove);
  }
  DestroyComponents();
  // Unlinking from the owner last keeps the owner's DestroyComponents from deleting this component
  // a second time.
  if (owner_ != nullptr) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(Integer index) const {
  if (index < 0 || index >= ComponentCount()) ListIndexError(index);
  return components_[index];
}

Integer TComponent::ComponentIndex() const {
  if (owner_ == nullptr) return -1;
  auto& list = owner_->components_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<Integer>(it - list.begin());
}

TComponent* TComponent::FindComponent(std::string_view name) const {
  // An empty name never matches, so unnamed components cannot be found.
  if (name.empty()) return nullptr;
  for (TComponent* c : components_)
    if (SameIdent(c->name_, name)) return c;
  return nullptr;
}

void TComponent::ValidateRename(TComponent* component, const std::string& curName, const std::string& newName) {
  // A rename that changes only letter case skips the lookup, so "btn" may become "BTN".
  if (component != nullptr && !SameIdent(curName, newName) && component->owner_ == this &&
      FindComponent(newName) != nullptr)
    throw EComponentError(FormatStr("A component named %s already exists", newName));
}

void TComponent::SetName(const std::string& newName) {
  if (name_ == newName) return;
  // An empty name is allowed; any other name must be an identifier.
  if (!newName.empty() && !IsValidIdent(newName))
    throw EComponentError(FormatStr("'%s' is not a valid component name", newName));
  if (owner_ != nullptr)
    owner_->ValidateRename(this, name_, newName);
  else
    ValidateRename(nullptr, name_, newName);
  name_ = newName;
}

void TComponent::InsertComponent(TComponent* component) {
  if (component == nullptr || component->owner_ == this) return;
  // Names are unique within an owner, or FindComponent could not tell them
  // apart.
  if (!component->name_.empty() && FindComponent(component->name_) != nullptr)
    throw EComponentError(FormatStr("A component named %s already exists", component->name_));
  // A component has one owner: take it from the previous one first, so that
  // it is never freed twice.
  if (component->owner_ != nullptr) component->owner_->RemoveComponent(component);
  components_.push_back(component);
  component->owner_ = this;
  // A new child inherits design state, and opInsert reaches this component and, through
  // Notification, all of its children.
  if (state_.Contains(csDesigning)) component->SetDesigning(true);
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  if (component == nullptr || component->owner_ != this) return;
  // Notifying before the erase lets handlers still see the component as owned.
  Notification(component, opRemove);
  auto it = std::find(components_.begin(), components_.end(), component);
  if (it != components_.end()) components_.erase(it);
  component->owner_ = nullptr;
}

void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* instance = components_.back();
    // Children are deleted last first; those with free-notification links go through
    // RemoveComponent so that notifications fire, and the others are unlinked silently.
    if (instance->state_.Contains(csFreeNotification)) {
      RemoveComponent(instance);
    } else {
      components_.pop_back();
      // Clearing owner_ before the delete stops the child's destructor from calling
      // RemoveComponent on this.
      instance->owner_ = nullptr;
    }
    instance->Destroying();
    delete instance;
  }
}

void TComponent::Destroying() {
  // The guard stops a second pass, since both the destructor and DestroyComponents call this.
  if (state_.Contains(csDestroying)) return;
  state_.Include(csDestroying);
  for (TComponent* c : components_) c->Destroying();
}

void TComponent::FreeNotification(TComponent* component) {
  if (component == nullptr || component == this) return;
  // Links are recorded only across owners; siblings learn of each other's removal through the
  // owner's opRemove forwarding. The reverse call finds this already listed and stops, so the link
  // is made both ways exactly once.
  if (owner_ == nullptr || component->owner_ != owner_) {
    if (std::find(freeNotifies_.begin(), freeNotifies_.end(), component) == freeNotifies_.end()) {
      freeNotifies_.push_back(component);
      component->FreeNotification(this);
    }
  }
  state_.Include(csFreeNotification);
}

void TComponent::RemoveNotification(TComponent* component) {
  auto it = std::find(freeNotifies_.begin(), freeNotifies_.end(), component);
  if (it != freeNotifies_.end()) freeNotifies_.erase(it);
}

void TComponent::RemoveFreeNotification(TComponent* component) {
  if (component == nullptr) return;
  RemoveNotification(component);
  // Unlinks both directions.
  component->RemoveNotification(this);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component != nullptr) RemoveFreeNotification(component);
  Integer i = ComponentCount() - 1;
  while (i >= 0) {
    components_[i]->Notification(component, operation);
    --i;
    // A child's handler may remove siblings, so i is clamped to the new count: with 3 children, if
    // the handler at index 2 removes two of them, i goes to 0.
    if (i >= ComponentCount()) i = ComponentCount() - 1;
  }
}

void TComponent::Loaded() { state_.Exclude(csLoading); }

void TComponent::SetDesigning(bool designing) {
  if (designing)
    state_.Include(csDesigning);
  else
    state_.Exclude(csDesigning);
  for (TComponent* c : components_) c->SetDesigning(designing);
}
