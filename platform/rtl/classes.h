// The class library's non-visual core: the object root with its class name,
// the pointer list, string lists, and the persistent and component bases with
// ownership, names and free notification.
//
// None of these classes is thread-safe; each object is used by one thread at
// a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

class TStream;
class TFiler;
class TReader;
class TWriter;

// Root of the class hierarchy. ClassName() is the C++ class name of the
// object's dynamic type (for example "TStringList"); classes may override it.
class TObject {
 public:
  virtual ~TObject() = default;
  virtual std::string ClassName() const;
};

// An event handler: the Sender is the object that fires it.
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A list index or capacity out of range: "List index out of bounds (%d)".
class EListError : public Exception {
 public:
  using Exception::Exception;
};
// String list errors: index, duplicates, sorted-list misuse.
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};
// Component names and ownership.
class EComponentError : public Exception {
 public:
  using Exception::Exception;
};

// ---------------------------------------------------------------------------
// TList: an ordered list of untyped pointers. It owns nothing it points to.

// Negative when Item1 sorts before Item2, 0 when equal, positive after.
using TListSortCompare = Integer (*)(void* Item1, void* Item2);

class TList : public TObject {
 public:
  TList() = default;
  ~TList() override = default;
  TList(const TList&) = delete;
  TList& operator=(const TList&) = delete;

  // Appends; returns the new item's index.
  Integer Add(void* item);
  // Inserts before `index` (0..Count); raises EListError otherwise.
  void Insert(Integer index, void* item);
  // Removes the item at `index`; raises EListError when out of range.
  void Delete(Integer index);
  // Removes the first occurrence of `item`; returns its former index or -1.
  Integer Remove(void* item);
  // Index of the first occurrence of `item`, or -1.
  Integer IndexOf(void* item) const;
  void Exchange(Integer index1, Integer index2);
  // Takes the item at curIndex out and inserts it at newIndex.
  void Move(Integer curIndex, Integer newIndex);
  // Sorts with `compare`; the order of equal items is not defined.
  void Sort(TListSortCompare compare);
  // Removes every nullptr item.
  void Pack();
  void Clear();
  // The first / last item; EListError on an empty list.
  void* First() const;
  void* Last() const;

  Integer Count() const { return static_cast<Integer>(items_.size()); }
  // Grows with nullptr items or cuts the list.
  void SetCount(Integer count);
  Integer Capacity() const { return capacity_; }
  // Raises EListError "List capacity out of bounds (%d)" below Count.
  void SetCapacity(Integer capacity);
  void* Items(Integer index) const;
  void SetItems(Integer index, void* item);
  void* operator[](Integer index) const { return Items(index); }

 private:
  void Grow();
  std::vector<void*> items_;
  Integer capacity_ = 0;
};

// ---------------------------------------------------------------------------
// TPersistent: objects that can copy their state from one another.

class TPersistent : public TObject {
 public:
  // Copies `source` into this object. The base asks `source` to AssignTo this
  // object; when neither side knows the other, raises EConvertError
  // "Cannot assign a %s to a %s" (source class name or "nil", this class).
  virtual void Assign(TPersistent* source);

  // Names the properties a form file carries for this object (filer.h).
  // The base has none.
  virtual void DefineProperties(TFiler& filer);

 protected:
  // Copies this object into `dest`; the base raises the assign error.
  virtual void AssignTo(TPersistent* dest);
  [[noreturn]] void AssignError(TPersistent* source);
};

// ---------------------------------------------------------------------------
// TStrings / TStringList

enum TDuplicates { dupIgnore, dupAccept, dupError };

// Horizontal text alignment; text controls and the memo share it.
enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TStrings : public TPersistent {
 public:
  ~TStrings() override = default;

  // --- the storage a descendant provides
  virtual Integer Count() const = 0;
  virtual std::string Strings(Integer index) const = 0;
  virtual void SetStrings(Integer index, const std::string& s);
  virtual TObject* Objects(Integer index) const;
  virtual void SetObjects(Integer index, TObject* object);
  virtual void Insert(Integer index, const std::string& s) = 0;
  virtual void Delete(Integer index) = 0;
  virtual void Clear() = 0;
  virtual Integer Capacity() const { return Count(); }
  virtual void SetCapacity(Integer) {}

  std::string operator[](Integer index) const { return Strings(index); }

  // Adds at the end (a sorted list inserts in order); returns the index.
  virtual Integer Add(const std::string& s);
  virtual Integer AddObject(const std::string& s, TObject* object);
  void Append(const std::string& s) { Add(s); }
  void AddStrings(const TStrings& strings);
  void InsertObject(Integer index, const std::string& s, TObject* object);
  virtual void Exchange(Integer index1, Integer index2);
  virtual void Move(Integer curIndex, Integer newIndex);

  // Index of the first string equal to `s` under this list's comparison, or -1.
  virtual Integer IndexOf(const std::string& s) const;
  Integer IndexOfObject(const TObject* object) const;
  // Index of the first "name=value" line whose name matches, or -1.
  Integer IndexOfName(const std::string& name) const;

  // The part of line `index` before its first '=' ("" when it has none).
  std::string Names(Integer index) const;
  // The part after the '=' of the first line named `name` ("" when none).
  std::string Values(const std::string& name) const;
  // Sets the value of `name`, adding a line when there is none; an empty
  // value deletes the line.
  void SetValues(const std::string& name, const std::string& value);
  // The part of line `index` after its first '=' ("" when it has none).
  std::string ValueFromIndex(Integer index) const;

  // Every line followed by CR LF. SetText splits at CR LF, CR or LF; a final
  // line break does not add an empty line.
  std::string Text() const;
  void SetText(std::string_view text);
  // The lines separated by Delimiter; a line holding a control character,
  // a space, QuoteChar or Delimiter is quoted with QuoteChar (quotes inside
  // doubled). A list of one empty line gives two quote characters.
  // SetDelimitedText splits at Delimiter and at runs of spaces and control
  // characters outside quotes.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  // DelimitedText with ',' and '"'.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }

  // The Text as bytes, without conversion.
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  void LoadFromFile(std::string_view fileName);
  void SaveToFile(std::string_view fileName) const;

  // Nested; OnChanging fires at the outermost BeginUpdate, OnChange at the
  // outermost EndUpdate, and none in between.
  void BeginUpdate();
  void EndUpdate();
  bool Updating() const { return updateCount_ > 0; }

  // Copies the lines and objects of another TStrings.
  void Assign(TPersistent* source) override;
  bool Equals(const TStrings& other) const;

  // "Strings": the lines as a list of strings, written when there are any.
  void DefineProperties(TFiler& filer) override;

 protected:
  // Called when the outermost update begins (true) and ends (false).
  virtual void SetUpdateState(bool /*updating*/) {}
  // Compares two strings the way IndexOf matches them; the base ignores case.
  virtual Integer CompareStrings(const std::string& a, const std::string& b) const;
  Integer UpdateCount() const { return updateCount_; }
  // Raises EStringListError "List index out of bounds (%d)".
  [[noreturn]] static void IndexError(Integer index);

 private:
  Integer updateCount_ = 0;
  char delimiter_ = ',';
  char quoteChar_ = '"';
};

class TStringList;
// Compares the lines at Index1 and Index2 of `list`.
using TStringListSortCompare = Integer (*)(TStringList* list, Integer index1, Integer index2);

// A string list held in memory. Duplicates applies only while Sorted.
// Comparison ignores case unless CaseSensitive is set, and follows the fixed
// Windows-1252 collation either way.
class TStringList : public TStrings {
 public:
  TStringList() = default;
  ~TStringList() override;

  Integer Count() const override { return static_cast<Integer>(items_.size()); }
  std::string Strings(Integer index) const override;
  // Raises EStringListError "Operation not allowed on sorted list" when Sorted.
  void SetStrings(Integer index, const std::string& s) override;
  TObject* Objects(Integer index) const override;
  void SetObjects(Integer index, TObject* object) override;
  // Raises EStringListError "Operation not allowed on sorted list" when Sorted.
  void Insert(Integer index, const std::string& s) override;
  void Delete(Integer index) override;
  void Clear() override;
  Integer Capacity() const override { return capacity_; }
  void SetCapacity(Integer capacity) override;

  // Sorted: inserts in order; with dupIgnore an equal string is not added
  // (its index is returned), with dupError raises EStringListError
  // "String list does not allow duplicates".
  Integer Add(const std::string& s) override;
  Integer AddObject(const std::string& s, TObject* object) override;
  void Exchange(Integer index1, Integer index2) override;
  // On a sorted list binary search, else a scan.
  Integer IndexOf(const std::string& s) const override;
  // Binary search of a sorted list: true when found; `index` receives the
  // position of the match (the first one unless dupAccept) or where `s`
  // would be inserted.
  bool Find(const std::string& s, Integer& index) const;

  void Sort();
  // Sorts with `compare`; clears nothing else. Works on unsorted lists.
  void CustomSort(TStringListSortCompare compare);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates d) { duplicates_ = d; }
  bool CaseSensitive() const { return caseSensitive_; }
  // Re-sorts a sorted list under the new rule.
  void SetCaseSensitive(bool caseSensitive);
  // When set, the list deletes its objects when their lines are deleted,
  // cleared or replaced by SetObjects, and when the list is destroyed.
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool owns) { ownsObjects_ = owns; }

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

 protected:
  void SetUpdateState(bool updating) override;
  Integer CompareStrings(const std::string& a, const std::string& b) const override;
  virtual void Changed();
  virtual void Changing();

 private:
  struct TItem {
    std::string s;
    TObject* object = nullptr;
  };
  void InsertItem(Integer index, const std::string& s, TObject* object);
  void QuickSort(Integer l, Integer r, TStringListSortCompare compare);
  void ExchangeItems(Integer index1, Integer index2);
  void CheckIndex(Integer index) const;

  std::vector<TItem> items_;
  Integer capacity_ = 0;
  bool sorted_ = false;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

// ---------------------------------------------------------------------------
// TComponent

enum TOperation { opInsert, opRemove };

enum TComponentStateItem {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};

// A set of TComponentStateItem.
class TComponentState {
 public:
  bool Contains(TComponentStateItem item) const { return (bits_ & Bit(item)) != 0; }
  void Include(TComponentStateItem item) { bits_ |= Bit(item); }
  void Exclude(TComponentStateItem item) { bits_ &= ~Bit(item); }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const TComponentState&) const = default;

 private:
  static uint32_t Bit(TComponentStateItem item) { return uint32_t{1} << static_cast<unsigned>(item); }
  uint32_t bits_ = 0;
};

// A component belongs to its Owner, which deletes it in its own destructor
// (owned components go last-created first). Components are created with
// `new T(owner)`; one without an owner is held by a std::unique_ptr,
// preferably with TComponentDeleter so that it and its owned components are
// marked csDestroying before any destructor runs.
//
// Free notification: A->FreeNotification(B) asks that B->Notification(A,
// opRemove) be called when A is destroyed (the link is kept both ways, so
// whichever goes first tells the other). Components of the same owner need
// no link: removing a component from its owner tells the owner and, through
// TComponent::Notification, every component the owner owns.
//
// In C++ a destructor cannot call back into an already destroyed derived
// part: notifications sent to a component while it is being destroyed reach
// TComponent::Notification only.
class TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* owner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }

  const std::string& Name() const { return name_; }
  // An empty name or an identifier (a letter or '_', then letters, digits,
  // '_'); otherwise EComponentError "'%s' is not a valid component name".
  // A name another component of the same owner has (case ignored) raises
  // EComponentError "A component named %s already exists".
  virtual void SetName(const std::string& newName);

  Integer ComponentCount() const { return static_cast<Integer>(components_.size()); }
  // EListError when out of range.
  TComponent* Components(Integer index) const;
  // This component's index in its owner's list, or -1.
  Integer ComponentIndex() const;
  // The owned component with that name (case ignored), or nullptr; an empty
  // name finds nothing.
  TComponent* FindComponent(std::string_view name) const;

  // Makes this component the owner of `component` (taking it from its
  // previous owner first) and calls Notification(component, opInsert).
  void InsertComponent(TComponent* component);
  // Calls Notification(component, opRemove) and gives up ownership; the
  // caller is then responsible for `component`.
  void RemoveComponent(TComponent* component);
  // Deletes every owned component, last first.
  void DestroyComponents();
  // Marks this component and everything it owns csDestroying.
  void Destroying();

  void FreeNotification(TComponent* component);
  void RemoveFreeNotification(TComponent* component);

  // Sent to this component when `component` is inserted in or removed from
  // its owner, or, for free-notification links, destroyed. The base drops a
  // free-notification link to a removed component and passes the call on to
  // every owned component, last first.
  virtual void Notification(TComponent* component, TOperation operation);
  // Called when loading has finished; the base clears csLoading.
  virtual void Loaded();
  // Reads this component's properties from a form file (filer.h).
  virtual void ReadState(TReader& reader);
  // The components a form file holds under this one when `root` is
  // written: for the root itself the named components it owns, else none.
  virtual void GetChildren(const std::function<void(TComponent*)>& proc, TComponent* root);

  TComponentState ComponentState() const { return state_; }
  // For the streaming system and the designer: csLoading, csDesigning, ...
  void IncludeState(TComponentStateItem item) { state_.Include(item); }
  void ExcludeState(TComponentStateItem item) { state_.Exclude(item); }
  // Sets or clears csDesigning here and in every owned component.
  void SetDesigning(bool designing);

  Integer Tag() const { return tag_; }
  void SetTag(Integer tag) { tag_ = tag; }

 protected:
  // Raises EComponentError when `component` (owned by this one) may not be
  // renamed from curName to newName because the name is taken.
  virtual void ValidateRename(TComponent* component, const std::string& curName,
                              const std::string& newName);

 private:
  void RemoveNotification(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> freeNotifies_;
  TComponentState state_;
  Integer tag_ = 0;
};

// Deleter for components held without an owner: marks the tree csDestroying
// first, as freeing a component does.
struct TComponentDeleter {
  void operator()(TComponent* component) const {
    if (component != nullptr) {
      component->Destroying();
      delete component;
    }
  }
};

// True for an identifier: a letter or '_', then letters, digits or '_'.
bool IsValidIdent(std::string_view ident);
