// Support types of the memo's text engine: the blocked record array, attribute
// runs, in-band style codes, column arithmetic and the character-width cache
// through which every piece of text is measured.
//
// Nothing here knows about windows; the memo control and the printer supply a
// TRtTextMetrics that measures with their fonts.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/classes.h"
#include "platform/rtl/sysutils.h"
#include "platform/rtl/types.h"

// ---------------------------------------------------------------------------
// Blocked array of records.

[[noreturn]] void RaiseListIndex();

// Records live in blocks of RecordsPerBlock() records each, so a huge array
// never needs one large allocation and records never move when the array
// grows; only inserting and deleting move records, by move assignment.
// Record i lives in block i / RecordsPerBlock() at slot i % RecordsPerBlock().
// Invariants: Capacity() == BlockCount() * RecordsPerBlock() >= Count() and
// BlockCount() >= 1 once a capacity was set; every slot from Count() on holds
// a default record (a record leaving the array is reset, so what it owned is
// freed then, not when its block goes). Not copyable.
template <class T>
class TDynArray2 : public TPersistent {
 public:
  static constexpr Integer kBlockSize = 32768;
  static constexpr Word kDefaultPerBlock =
      static_cast<Word>(sizeof(T) >= static_cast<size_t>(kBlockSize) ? 1 : kBlockSize / sizeof(T));

  explicit TDynArray2(Word perBlock = kDefaultPerBlock) : perBlock_(perBlock < 1 ? Word{1} : perBlock) {}
  TDynArray2(const TDynArray2&) = delete;
  TDynArray2& operator=(const TDynArray2&) = delete;

  Integer Count() const noexcept { return count_; }
  Integer Capacity() const noexcept { return capacity_; }
  Integer BlockCount() const noexcept { return static_cast<Integer>(blocks_.size()); }
  Word RecordsPerBlock() const noexcept { return perBlock_; }

  // Record `index`; ERangeError "List index out of bounds" unless
  // 0 <= index < Count().
  T& Item(Integer index) {
    if (index < 0 || index >= count_) RaiseListIndex();
    return Slot(index);
  }
  const T& Item(Integer index) const {
    if (index < 0 || index >= count_) RaiseListIndex();
    return Slot(index);
  }

  // Exactly ((n - 1) div RecordsPerBlock()) + 1 blocks afterwards (so at
  // least one); records in blocks given back are destroyed.
  void SetCapacity(Integer n) {
    // Truncating division, so n = 0 keeps one block.
    const Integer blocks = (n - 1) / perBlock_ + 1;
    const size_t want = static_cast<size_t>(blocks < 1 ? 1 : blocks);
    if (count_ > static_cast<Integer>(want) * perBlock_) SetCount(static_cast<Integer>(want) * perBlock_);
    while (blocks_.size() > want) blocks_.pop_back();
    while (blocks_.size() < want) blocks_.push_back(std::make_unique<T[]>(perBlock_));
    capacity_ = static_cast<Integer>(blocks_.size()) * perBlock_;
  }
  // n < 0 is taken as 0; grows the capacity when needed. Records past the
  // new count are reset; records that come into the count are default ones.
  void SetCount(Integer n) {
    if (n < 0) n = 0;
    if (n > capacity_) SetCapacity(n);
    for (Integer i = n; i < count_; ++i) Slot(i) = T{};
    count_ = n;
  }
  // Appends `record`; returns its index.
  Integer Add(T record) {
    SetCount(count_ + 1);
    Slot(count_ - 1) = std::move(record);
    return count_ - 1;
  }
  void Put(Integer index, T record) { Item(index) = std::move(record); }

  // Opens `n` default records at `index` (moving the later ones up) or
  // closes `n` records at `index` (moving the later ones down).
  void InsertRecords(Integer index, Integer n) {
    if (n <= 0) return;
    if (index < 0 || index > count_) RaiseListIndex();
    const Integer old = count_;
    SetCount(count_ + n);
    for (Integer i = old - 1; i >= index; --i) Slot(i + n) = std::move(Slot(i));
    for (Integer i = index; i < index + n && i < old; ++i) Slot(i) = T{};
  }
  void DeleteRecords(Integer index, Integer n) {
    if (n <= 0) return;
    if (index < 0 || index + n > count_) RaiseListIndex();
    for (Integer i = index + n; i < count_; ++i) Slot(i - n) = std::move(Slot(i));
    SetCount(count_ - n);
  }

 protected:
  // Unchecked; REQUIRES: 0 <= index < Capacity().
  T& Slot(Integer index) noexcept {
    return blocks_[static_cast<size_t>(index / perBlock_)][static_cast<size_t>(index % perBlock_)];
  }
  const T& Slot(Integer index) const noexcept {
    return blocks_[static_cast<size_t>(index / perBlock_)][static_cast<size_t>(index % perBlock_)];
  }

 private:
  Word perBlock_;
  std::vector<std::unique_ptr<T[]>> blocks_;
  Integer count_ = 0;
  Integer capacity_ = 0;
};

// ---------------------------------------------------------------------------
// Attributes of a text run.

inline constexpr Integer clNoColor = 536870911;
// A colour field that has no colour of its own.
inline bool IsNoColor(Integer c) { return c == -1 || c == clNoColor; }

// Flag bits of TRtAttributes::Flags.
inline constexpr Byte rafCarries = 0x80;    // the record carries attributes
inline constexpr Byte rafPassMade = 0x40;   // written by a keyword or key pass
inline constexpr Byte rafProtected = 0x20;  // no keyword or key matches inside
inline constexpr Byte rafRegionEnd = 0x10;  // a key pass ended a region here

// The attributes of a run or of a paragraph. Trivially copyable.
struct TRtAttributes {
  Byte Flags = 0;
  Byte Style = 0;  // font style bits: 0 bold, 1 italic, 2 underline, 3 strike-out
  SmallInt Cursor = 0;
  Integer Color = clNoColor;
  Integer BackColor = clNoColor;
  Integer Value = 0;       // reported as the context number
  ShortInt Level = -1;     // nesting level of the passes; -1: no pass made it
  Byte Reserved = 0;
  SmallInt Keys[15] = {};  // keyword index, or start/stop key index - 32768
  Byte Spare[2] = {};

  bool Carries() const { return (Flags & rafCarries) != 0; }
  friend bool operator==(const TRtAttributes&, const TRtAttributes&) = default;
};

// A run: attributes from `Start` (offset within the paragraph) up to the next
// run's start.
struct TRtRun {
  Integer Start = 0;
  TRtAttributes Attrs;
};

// A paragraph's attribute record, shared by the paragraphs that one edit or
// one range change gave the same attributes; the use count is the number of
// paragraphs holding it. A null reference stands for the plain default.
using TRtAttrRef = std::shared_ptr<const TRtAttributes>;
// The plain default attributes (nothing carried).
const TRtAttributes& DefaultAttributes();

// ---------------------------------------------------------------------------
// In-band style codes.

inline constexpr char scBold = 2;
inline constexpr char scItalic = 1;
inline constexpr char scUnderline = 21;
inline constexpr char scHighlight = 3;
inline constexpr char scAltFont = 4;

// Style bits toggled by the codes.
inline constexpr Byte fsBoldBit = 0x01;
inline constexpr Byte fsItalicBit = 0x02;
inline constexpr Byte fsUnderlineBit = 0x04;
inline constexpr Byte fsStrikeBit = 0x08;
inline constexpr Byte fsHighlightBit = 0x10;
inline constexpr Byte fsAltFontBit = 0x20;

// The bit a style code toggles, 0 for any other character.
inline Byte StyleCodeBit(char c) {
  switch (c) {
    case 2: return fsBoldBit;
    case 1: return fsItalicBit;
    case 21: return fsUnderlineBit;
    case 3: return fsHighlightBit;
    case 4: return fsAltFontBit;
    default: return 0;
  }
}
inline bool IsStyleCode(char c) { return StyleCodeBit(c) != 0; }
// Applies every style code of s[0..n) to `style`.
Byte ApplyStyleCodes(Byte style, const char* s, Integer n);
// The codes that toggle the bits of `toggled` back, in the order underline,
// italic, bold, highlight, alternate font.
std::string RestoringStyleCodes(Byte toggled);
// A copy of `s` without the codes 1, 2, 3, 4 and 21.
std::string StripStyleCodes(std::string_view s);
// Drops redundant code pairs: a code followed, through codes only, by the same
// code is removed together with that second occurrence.
std::string CleanStyleCodes(std::string_view s);

// ---------------------------------------------------------------------------
// Columns of tab-expanded text (tab size >= 1). With `staticFormat` the style
// codes take no column.

Integer ColumnOfOffset(const char* text, Integer length, Integer offset, Integer tabSize,
                       bool staticFormat);
// Walks until `column` is reached or the text ends. Returns the offset and
// stores the column reached in `reached`.
Integer OffsetOfColumn(const char* text, Integer length, Integer column, Integer tabSize,
                       bool staticFormat, Integer& reached);

// ---------------------------------------------------------------------------
// Characters.

using TCharSet = std::bitset<256>;
inline bool InSet(const TCharSet& set, char c) { return set.test(static_cast<Byte>(c)); }
// The memo's default word separators: controls, blanks and punctuation.
TCharSet DefaultSeparators();

enum TpmUpperCase { pmuAscii, pmuAnsi, pmuUserDefined };
using TpmUpperCaseFunc = char (*)(char);
// Routine for pmuUserDefined; the ASCII form is used while none is set.
extern TpmUpperCaseFunc pmUserUpperCase;
char pmUpperChar(char c, TpmUpperCase mode);
std::string pmUpperCase(std::string_view s, TpmUpperCase mode);

// ---------------------------------------------------------------------------
// Measuring.

// What the text engine asks of a font: the advance of each character. The
// memo fills it from its canvas font, tests from a fixed-width fake.
class TRtTextMetrics {
 public:
  virtual ~TRtTextMetrics() = default;
  // Stores the advance in pixels of each of the 256 characters of the memo
  // font drawn with `fontStyle` (bits 0..3 as the platform's font styles,
  // fsAltFontBit for the alternate font). Returns false when the font cannot
  // be measured.
  virtual bool MeasureFont(Byte fontStyle, std::array<Integer, 256>& advances) = 0;
};

// A 256-entry advance table per font style, filled on first use. Wrapping and
// drawing both measure through it, so caret and glyphs never disagree.
class TRtCharWidths {
 public:
  explicit TRtCharWidths(TRtTextMetrics* metrics = nullptr) : metrics_(metrics) {}
  // Sets the source (nullptr: nothing can be measured) and drops the cache.
  void SetMetrics(TRtTextMetrics* metrics);
  TRtTextMetrics* Metrics() const { return metrics_; }
  // Drops every cached table (call after a font change).
  void Invalidate();
  // The table for `fontStyle`, or nullptr when measuring fails.
  const std::array<Integer, 256>* Table(Byte fontStyle);
  // Width of s[0..n) in `fontStyle`; 0 when measuring fails. The caller
  // treats style codes by itself.
  Int64 Extent(Byte fontStyle, const char* s, Integer n);

 private:
  TRtTextMetrics* metrics_;
  std::array<std::unique_ptr<std::array<Integer, 256>>, 64> tables_{};
  std::array<Byte, 64> failed_{};
};

// The font style a style byte and the attributes in force select.
inline Byte FontStyleOf(Byte style, const TRtAttributes& attrs) {
  Byte fs = static_cast<Byte>(style & (0x0F | fsAltFontBit));
  if (attrs.Carries()) fs = static_cast<Byte>(fs | (attrs.Style & 0x0F));
  return fs;
}

// ---------------------------------------------------------------------------
// Keywords and start/stop keys.

// Options bits of a keyword or key.
inline constexpr Byte koCaseSensitive = 0x01;
inline constexpr Byte koWholeWords = 0x02;

struct TKeyword {
  Byte Options = 0;
  Byte Style = 0;
  Integer Value = 0;  // 0: the keyword is not applied
  SmallInt Cursor = 0;
  Integer Color1 = clNoColor;
  Integer Color2 = clNoColor;
  std::string Text;
  std::string Compare;  // upper-cased unless case-sensitive
  Integer Length = 0;
  Integer Extra1 = 0, Extra2 = 0, Extra3 = 0;
};

// Words that the keyword pass marks with attributes. Every change ends with
// a refresh of the comparison forms unless the list is updating.
class TKeywordList : public TStrings {
 public:
  TKeywordList() = default;
  ~TKeywordList() override = default;

  Integer Count() const override { return static_cast<Integer>(items_.size()); }
  std::string Strings(Integer index) const override { return Keyword(index).Text; }
  // A keyword with options, style, value and cursor 0 and no colours.
  void Insert(Integer index, const std::string& word) override;
  void Delete(Integer index) override;
  void Clear() override;
  void Assign(TPersistent* source) override;

  Integer AddKeyword(const std::string& word, Byte options, Byte style, Integer value, SmallInt cursor,
                     Integer color1, Integer color2);
  const TKeyword& Keyword(Integer index) const;
  TKeyword& Keyword(Integer index);

  TpmUpperCase UpperCaseMode() const { return upper_; }
  void SetUpperCaseMode(TpmUpperCase mode);
  void Refresh();
  Integer LongestLength() const { return longest_; }
  bool AnyCaseInsensitive() const { return anyInsensitive_; }

  // Text form: word=options,style,value,cursor,colour1,colour2[,extra1,extra2].
  virtual std::string KeywordToText(Integer index) const;
  virtual void AddKeywordText(const std::string& line);

  // "Strings" in form files: per keyword its text, then the options with
  // bit 7 set, style, value, cursor, both colours and the three extras. An
  // options value without bit 7 is the older layout: two extras follow only
  // when integers do.
  void DefineProperties(TFiler& filer) override;

 protected:
  void SetUpdateState(bool updating) override;

 private:
  void Changed();
  std::vector<std::unique_ptr<TKeyword>> items_;
  TpmUpperCase upper_ = pmuAnsi;
  bool anyInsensitive_ = false;
  Integer longest_ = 0;
};

struct TStartStopKey {
  Byte Options = 0;
  Byte Style = 0;
  Integer Value = 0;
  SmallInt Cursor = 0;
  Integer Color1 = clNoColor;
  Integer Color2 = clNoColor;
  std::string StartCompare, StopCompare;  // comparison forms
  SmallInt StartLength = 0, StopLength = 0;
  std::string Start, Stop;  // as given
  Integer Extra1 = 0, Extra2 = 0, Extra3 = 0;
  SmallInt Chain = -1;      // first earlier key with the same options and start
  bool EndsAtParagraph = false;
  bool AfterStart = false, BeforeStart = false, AfterStop = false, BeforeStop = false;
};

// Delimiter pairs whose enclosed text gets attributes.
class TStartStopKeyList : public TPersistent {
 public:
  Integer Count() const { return static_cast<Integer>(keys_.size()); }
  const TStartStopKey& Key(Integer index) const;
  Integer Add(const std::string& start, const std::string& stop, bool endsAtParagraph, Byte options,
              Byte style, Integer value, SmallInt cursor, Integer color1, Integer color2);
  void Clear();
  TpmUpperCase UpperCaseMode() const { return upper_; }
  void SetUpperCaseMode(TpmUpperCase mode);
  Integer LongestStart() const { return longestStart_; }
  Integer LongestStop() const { return longestStop_; }
  // Sets the four boundary flags of every key once after a change.
  void UpdateBoundaries(const TCharSet& separators);
  bool BoundariesValid() const { return boundariesValid_; }

  // Text form: start|stop=options,style,value,cursor,colour1,colour2,0|1,extra1,extra2.
  ~TStartStopKeyList() override = default;
  virtual std::string KeyToText(Integer index) const;
  virtual void AddKeyText(const std::string& line);

  // "Keys" in form files: per key the start and stop texts, then the
  // options with bit 7 set, style, value, cursor, both colours, the
  // paragraph-end flag and the three extras. Without bit 7 (the older
  // layout) two extras may stand before the flag.
  void DefineProperties(TFiler& filer) override;

 private:
  void Compare(TStartStopKey& key) const;
  std::vector<TStartStopKey> keys_;
  TpmUpperCase upper_ = pmuAnsi;
  Integer longestStart_ = 0;
  Integer longestStop_ = 0;
  bool boundariesValid_ = false;
};
