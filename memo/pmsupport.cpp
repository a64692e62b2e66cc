/*
 * Shared helpers of the memo: style-code toggling and cleanup, mapping between text offsets and
 * columns with tabs, the default separator set, upper-casing in three modes, a per-style cache of
 * character width tables, and the keyword and start/stop-key lists. Both lists keep precomputed
 * comparison strings that Refresh or Compare rebuild when the words, options or upper-case mode
 * change. Both also write and read their entries as text lines of the form word=numbers, where
 * missing numbers default to 0 or clNoColor.
 */
#include "memo/pmsupport.h"

#include "platform/rtl/codepage.h"

#include <algorithm>
#include <cstring>

void RaiseListIndex() { throw ERangeError("List index out of bounds"); }

const TRtAttributes& DefaultAttributes() {
  // One static instance, so references to the default stay valid for the program's life.
  static const TRtAttributes def{};
  return def;
}

// ---------------------------------------------------------------------------
// Style codes

Byte ApplyStyleCodes(Byte style, const char* s, Integer n) {
  // Codes toggle: each character's bit is XORed in, so a code that appears twice leaves the style
  // as it was.
  for (Integer i = 0; i < n; ++i) style = static_cast<Byte>(style ^ StyleCodeBit(s[i]));
  return style;
}

std::string RestoringStyleCodes(Byte toggled) {
  // One code per set bit, in a fixed order; applying the result XORs every bit of toggled back
  // out.
  std::string out;
  if (toggled & fsUnderlineBit) out += scUnderline;
  if (toggled & fsItalicBit) out += scItalic;
  if (toggled & fsBoldBit) out += scBold;
  if (toggled & fsHighlightBit) out += scHighlight;
  if (toggled & fsAltFontBit) out += scAltFont;
  return out;
}

std::string StripStyleCodes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!IsStyleCode(c)) out += c;
  return out;
}

std::string CleanStyleCodes(std::string_view s) {
  std::string t(s);
  size_t i = 0;
  // Removes pairs of the same code that are separated only by other codes, since their toggles
  // cancel: code X, code Y, code X leaves only code Y. Any text between the two stops the search,
  // so X, a, X is kept.
  while (i < t.size()) {
    if (IsStyleCode(t[i])) {
      size_t j = i + 1;
      while (j < t.size() && IsStyleCode(t[j]) && t[j] != t[i]) ++j;
      if (j < t.size() && t[j] == t[i]) {
        // The later code is erased first so that index i still names the earlier one; the loop
        // then looks at position i again without advancing.
        t.erase(j, 1);
        t.erase(i, 1);
        continue;
      }
    }
    ++i;
  }
  return t;
}

// ---------------------------------------------------------------------------
// Columns

Integer ColumnOfOffset(const char* text, Integer length, Integer offset, Integer tabSize,
                       bool staticFormat) {
  // A tab size below 1 is taken as 1, which makes a tab one column wide.
  if (tabSize < 1) tabSize = 1;
  Integer col = 0;
  // An offset past the text stops at its end.
  const Integer end = offset < length ? offset : length;
  for (Integer i = 0; i < end; ++i) {
    const char c = text[i];
    // A tab jumps to the next multiple of tabSize: with size 4, columns 4 and 5 both go to 8. In
    // static format, style codes take no column.
    if (c == '\t')
      col = (col / tabSize + 1) * tabSize;
    else if (!(staticFormat && IsStyleCode(c)))
      ++col;
  }
  return col;
}

Integer OffsetOfColumn(const char* text, Integer length, Integer column, Integer tabSize,
                       bool staticFormat, Integer& reached) {
  if (tabSize < 1) tabSize = 1;
  Integer col = 0;
  Integer i = 0;
  // Stops at the first character that reaches the column; a tab may overshoot, which reached
  // reports: a tab then x, with column 2 and size 4, returns 1 with reached 4. A column past the
  // text returns length, with reached short of it.
  while (i < length && col < column) {
    const char c = text[i];
    if (c == '\t')
      col = (col / tabSize + 1) * tabSize;
    else if (!(staticFormat && IsStyleCode(c)))
      ++col;
    ++i;
  }
  reached = col;
  return i;
}

// ---------------------------------------------------------------------------
// Characters

TCharSet DefaultSeparators() {
  TCharSet set;
  // Every control character and the space are separators, plus the punctuation below.
  for (int c = 0; c <= 32; ++c) set.set(static_cast<size_t>(c));
  for (char c : std::string_view(".,;:!?'\"()[]{}<>/\\|+-*=&%$#@^~`"))
    set.set(static_cast<Byte>(c));
  return set;
}

TpmUpperCaseFunc pmUserUpperCase = nullptr;

char pmUpperChar(char c, TpmUpperCase mode) {
  const Byte b = static_cast<Byte>(c);
  switch (mode) {
    case pmuUserDefined:
      // User-defined mode without a function falls back to the ASCII rule below.
      if (pmUserUpperCase != nullptr) return pmUserUpperCase(c);
      break;
    case pmuAnsi:
      return AnsiUpCaseChar(c);
    case pmuAscii:
      break;
  }
  // ASCII rule: only a to z change, by 32; every other byte comes back as it was.
  if (b >= 'a' && b <= 'z') return static_cast<char>(b - 32);
  return c;
}

std::string pmUpperCase(std::string_view s, TpmUpperCase mode) {
  std::string out(s);
  for (char& c : out) c = pmUpperChar(c, mode);
  return out;
}

// ---------------------------------------------------------------------------
// TRtCharWidths

void TRtCharWidths::SetMetrics(TRtTextMetrics* metrics) {
  metrics_ = metrics;
  // New metrics make every cached table and every recorded failure stale.
  Invalidate();
}

void TRtCharWidths::Invalidate() {
  for (auto& t : tables_) t.reset();
  failed_.fill(0);
}

const std::array<Integer, 256>* TRtCharWidths::Table(Byte fontStyle) {
  // Only the low 6 style bits pick a table, so styles that differ only above bit 5 share one of 64
  // entries.
  const size_t key = fontStyle & 0x3F;
  if (tables_[key]) return tables_[key].get();
  // A failed measurement is remembered and not retried until Invalidate; with no metrics nothing
  // is cached.
  if (failed_[key] || metrics_ == nullptr) return nullptr;
  auto table = std::make_unique<std::array<Integer, 256>>();
  if (!metrics_->MeasureFont(static_cast<Byte>(key), *table)) {
    failed_[key] = 1;
    return nullptr;
  }
  tables_[key] = std::move(table);
  return tables_[key].get();
}

Int64 TRtCharWidths::Extent(Byte fontStyle, const char* s, Integer n) {
  const auto* t = Table(fontStyle);
  // No table gives a width of 0 rather than an error.
  if (t == nullptr) return 0;
  Int64 w = 0;
  for (Integer i = 0; i < n; ++i) w += (*t)[static_cast<Byte>(s[i])];
  return w;
}

// ---------------------------------------------------------------------------
// TKeywordList

namespace {

// Decimal integers separated by ','; missing ones read as 0.
std::vector<Integer> ParseIntegers(std::string_view s) {
  std::vector<Integer> out;
  size_t i = 0;
  // Looping while i <= size means an empty string yields one 0, and a trailing comma yields a
  // final 0: "3, -7,x," gives 3, -7, 0, 0.
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string_view::npos) j = s.size();
    std::string_view item = s.substr(i, j - i);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    Int64 v = 0;
    bool neg = false;
    size_t k = 0;
    if (k < item.size() && (item[k] == '-' || item[k] == '+')) neg = item[k++] == '-';
    // Digits stop at the first non-digit, and the value saturates at INT32_MAX, so any longer
    // number reads as that.
    for (; k < item.size() && item[k] >= '0' && item[k] <= '9'; ++k) v = std::min<Int64>(v * 10 + (item[k] - '0'), INT32_MAX);
    out.push_back(static_cast<Integer>(neg ? -v : v));
    i = j + 1;
  }
  return out;
}

Integer At(const std::vector<Integer>& v, size_t i) { return i < v.size() ? v[i] : 0; }

}  // namespace

const TKeyword& TKeywordList::Keyword(Integer index) const {
  if (index < 0 || index >= Count()) IndexError(index);
  return *items_[static_cast<size_t>(index)];
}

TKeyword& TKeywordList::Keyword(Integer index) {
  if (index < 0 || index >= Count()) IndexError(index);
  return *items_[static_cast<size_t>(index)];
}

void TKeywordList::Insert(Integer index, const std::string& word) {
  if (index < 0 || index > Count()) IndexError(index);
  auto k = std::make_unique<TKeyword>();
  k->Text = word;
  items_.insert(items_.begin() + index, std::move(k));
  Changed();
}

Integer TKeywordList::AddKeyword(const std::string& word, Byte options, Byte style, Integer value,
                                 SmallInt cursor, Integer color1, Integer color2) {
  auto k = std::make_unique<TKeyword>();
  k->Text = word;
  // The top bit of options is cleared, as it is in TStartStopKeyList::Add.
  k->Options = static_cast<Byte>(options & 0x7F);
  k->Style = style;
  k->Value = value;
  k->Cursor = cursor;
  k->Color1 = color1;
  k->Color2 = color2;
  items_.push_back(std::move(k));
  Changed();
  return Count() - 1;
}

void TKeywordList::Delete(Integer index) {
  if (index < 0 || index >= Count()) IndexError(index);
  items_.erase(items_.begin() + index);
  Changed();
}

void TKeywordList::Clear() {
  items_.clear();
  Changed();
}

void TKeywordList::Assign(TPersistent* source) {
  if (auto* other = dynamic_cast<TKeywordList*>(source)) {
    if (other == this) return;
    items_.clear();
    // Deep copy: each keyword is copied into a new object that this list owns.
    for (const auto& k : other->items_) items_.push_back(std::make_unique<TKeyword>(*k));
    Changed();
    return;
  }
  // Any other kind of source goes through the generic TStrings copy.
  TStrings::Assign(source);
}

void TKeywordList::SetUpperCaseMode(TpmUpperCase mode) {
  if (mode == upper_) return;
  upper_ = mode;
  Refresh();
}

void TKeywordList::Changed() {
  // During an update nothing is rebuilt; SetUpdateState(false) refreshes once at the end.
  if (!Updating()) Refresh();
}

void TKeywordList::SetUpdateState(bool updating) {
  if (!updating) Refresh();
}

void TKeywordList::Refresh() {
  longest_ = 0;
  anyInsensitive_ = false;
  for (auto& k : items_) {
    const bool sensitive = (k->Options & koCaseSensitive) != 0;
    // Case-insensitive words are compared by their upper-cased form in the current mode;
    // case-sensitive ones by the text as it is.
    k->Compare = sensitive ? k->Text : pmUpperCase(k->Text, upper_);
    k->Length = static_cast<Integer>(k->Text.size());
    longest_ = std::max(longest_, k->Length);
    if (!sensitive) anyInsensitive_ = true;
  }
}

std::string TKeywordList::KeywordToText(Integer index) const {
  const TKeyword& k = Keyword(index);
  std::string s = k.Text + "=";
  for (Integer v : {Integer{k.Options}, Integer{k.Style}, k.Value, Integer{k.Cursor}, k.Color1, k.Color2,
                    k.Extra1, k.Extra2}) {
    // A comma goes before every number except the first, which follows the '=':
    // word=options,style,value,cursor,color1,color2,extra1,extra2, the layout AddKeywordText
    // reads.
    if (s.back() != '=') s += ',';
    s += std::to_string(v);
  }
  return s;
}

void TKeywordList::AddKeywordText(const std::string& line) {
  // Splits at the first '='; a line without one is a bare word with every number defaulted.
  const size_t eq = line.find('=');
  const std::string word = line.substr(0, eq);
  const auto v = eq == std::string::npos ? std::vector<Integer>{} : ParseIntegers(std::string_view(line).substr(eq + 1));
  // Fields 4 and 5 default to clNoColor rather than 0 when absent; Extra1 and Extra2 are set
  // afterwards because AddKeyword takes no arguments for them.
  const Integer i = AddKeyword(word, static_cast<Byte>(At(v, 0)), static_cast<Byte>(At(v, 1)), At(v, 2),
                               static_cast<SmallInt>(At(v, 3)), v.size() > 4 ? v[4] : clNoColor,
                               v.size() > 5 ? v[5] : clNoColor);
  Keyword(i).Extra1 = At(v, 6);
  Keyword(i).Extra2 = At(v, 7);
}

// ---------------------------------------------------------------------------
// TStartStopKeyList

const TStartStopKey& TStartStopKeyList::Key(Integer index) const {
  if (index < 0 || index >= Count()) throw ERangeError("List index out of bounds");
  return keys_[static_cast<size_t>(index)];
}

void TStartStopKeyList::Compare(TStartStopKey& key) const {
  const bool sensitive = (key.Options & koCaseSensitive) != 0;
  key.StartCompare = sensitive ? key.Start : pmUpperCase(key.Start, upper_);
  key.StopCompare = sensitive ? key.Stop : pmUpperCase(key.Stop, upper_);
}

Integer TStartStopKeyList::Add(const std::string& start, const std::string& stop, bool endsAtParagraph,
                               Byte options, Byte style, Integer value, SmallInt cursor, Integer color1,
                               Integer color2) {
  TStartStopKey key;
  key.Options = static_cast<Byte>(options & 0x7F);
  key.Style = style;
  key.Value = value;
  key.Cursor = cursor;
  key.Color1 = color1;
  key.Color2 = color2;
  key.Start = start;
  key.Stop = stop;
  // Lengths are clamped to 32767 so that they fit a SmallInt.
  key.StartLength = static_cast<SmallInt>(std::min<size_t>(start.size(), 32767));
  key.StopLength = static_cast<SmallInt>(std::min<size_t>(stop.size(), 32767));
  key.EndsAtParagraph = endsAtParagraph;
  Compare(key);
  // Chain is set to the first earlier key with the same options and start text; a key with no such
  // match keeps its default Chain.
  for (Integer i = 0; i < Count(); ++i) {
    const TStartStopKey& k = keys_[static_cast<size_t>(i)];
    if (k.Options == key.Options && k.Start == key.Start) {
      key.Chain = static_cast<SmallInt>(i);
      break;
    }
  }
  longestStart_ = std::max<Integer>(longestStart_, key.StartLength);
  longestStop_ = std::max<Integer>(longestStop_, key.StopLength);
  // A key that ends at the paragraph makes longestStop_ at least 2.
  if (endsAtParagraph) longestStop_ = std::max<Integer>(longestStop_, 2);
  keys_.push_back(std::move(key));
  // The boundary flags must be computed again by UpdateBoundaries after any addition.
  boundariesValid_ = false;
  return Count() - 1;
}

void TStartStopKeyList::Clear() {
  keys_.clear();
  // shrink_to_fit also releases the vector's memory.
  keys_.shrink_to_fit();
  longestStart_ = 0;
  longestStop_ = 0;
  boundariesValid_ = false;
}

void TStartStopKeyList::SetUpperCaseMode(TpmUpperCase mode) {
  if (mode == upper_) return;
  upper_ = mode;
  // A mode change rebuilds every key's comparison strings.
  for (auto& k : keys_) Compare(k);
}

void TStartStopKeyList::UpdateBoundaries(const TCharSet& separators) {
  for (auto& k : keys_) {
    const bool whole = (k.Options & koWholeWords) != 0;
    const auto flag = [&](const std::string& s, bool first) {
      // Only whole-word keys get flags: an end whose character is not a separator gets true, while
      // separator ends and empty strings get false.
      if (!whole || s.empty()) return false;
      return !InSet(separators, first ? s.front() : s.back());
    };
    k.BeforeStart = flag(k.Start, true);
    k.AfterStart = flag(k.Start, false);
    k.BeforeStop = flag(k.Stop, true);
    k.AfterStop = flag(k.Stop, false);
  }
  boundariesValid_ = true;
}

std::string TStartStopKeyList::KeyToText(Integer index) const {
  const TStartStopKey& k = Key(index);
  std::string s = k.Start + "|" + k.Stop + "=";
  for (Integer v : {Integer{k.Options}, Integer{k.Style}, k.Value, Integer{k.Cursor}, k.Color1, k.Color2})
    s += std::to_string(v) + ",";
  s += k.EndsAtParagraph ? "1," : "0,";
  s += std::to_string(k.Extra1) + "," + std::to_string(k.Extra2);
  return s;
}

void TStartStopKeyList::AddKeyText(const std::string& line) {
  const size_t eq = line.find('=');
  const std::string keys = line.substr(0, eq);
  const size_t bar = keys.find('|');
  const std::string start = keys.substr(0, bar);
  // Without a '|' the whole key text is the start and the stop is empty.
  const std::string stop = bar == std::string::npos ? std::string() : keys.substr(bar + 1);
  const auto v = eq == std::string::npos ? std::vector<Integer>{} : ParseIntegers(std::string_view(line).substr(eq + 1));
  const Integer i = Add(start, stop, At(v, 6) != 0, static_cast<Byte>(At(v, 0)), static_cast<Byte>(At(v, 1)),
                        At(v, 2), static_cast<SmallInt>(At(v, 3)), v.size() > 4 ? v[4] : clNoColor,
                        v.size() > 5 ? v[5] : clNoColor);
  keys_[static_cast<size_t>(i)].Extra1 = At(v, 7);
  keys_[static_cast<size_t>(i)].Extra2 = At(v, 8);
}
