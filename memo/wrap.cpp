// Breaking a paragraph into display lines.
//
// The wrapper walks the paragraph once from the first line it recomputes. A
// word is measured only as far as the line has room for it, so a word longer
// than a line (a pasted encoded block, a long address list) costs time in
// proportion to its length, not to its length times its line count: the
// measure that finds the overflow is the cut.
#include <algorithm>
#include <array>
#include <cassert>
#include <climits>

#include "memo/rtmemo.h"

Integer WrapWidth(TRtMemoModel& memo, Integer clientWidth) {
  Int64 w;
  if (!memo.WordWrap && memo.Alignment == taLeftJustify)
    w = static_cast<Int64>(INT32_MAX) - memo.RightMargin;
  else if (memo.ColumnWrap > 0)
    w = static_cast<Int64>(memo.ColumnWrap) * memo.MemoSpaceWidth();
  else if (memo.ColumnWrap < 0)
    w = -static_cast<Int64>(memo.ColumnWrap);
  else
    w = static_cast<Int64>(clientWidth) - memo.LeftMargin - memo.RightMargin;
  return static_cast<Integer>(std::clamp<Int64>(w, 1, INT32_MAX));
}

namespace {

// What a character is to the word scanner.
enum : Byte { kWordChar = 0, kWordEnd = 1, kStyleCode = 2 };

constexpr std::array<Byte, 256> CharKinds(bool staticFormat) {
  std::array<Byte, 256> k{};
  k[0] = kWordEnd;
  k[' '] = kWordEnd;
  k['\t'] = kWordEnd;
  if (staticFormat)
    for (char c : {scItalic, scBold, scHighlight, scAltFont, scUnderline}) k[static_cast<Byte>(c)] = kStyleCode;
  return k;
}
constexpr std::array<Byte, 256> kPlainKinds = CharKinds(false);
constexpr std::array<Byte, 256> kStaticKinds = CharKinds(true);

Integer ClampWidth(Int64 v) { return static_cast<Integer>(std::clamp<Int64>(v, INT32_MIN, INT32_MAX)); }

// The font in force: style byte, attribute run and the advance table they
// select.
struct FontState {
  Byte Style = 0;
  Integer RunNext = 0;  // first run not yet applied
  TRtAttributes Attrs;
};

// One wrap pass over one paragraph. Lines before the first recomputed one
// are kept; the pass ends at the paragraph's end or, without the full
// switch, where a new break falls on an old one.
class ParagraphWrapper {
 public:
  ParagraphWrapper(TRtMemoModel& memo, Integer index, Integer clientWidth, bool full, Integer firstLine);
  // Runs the pass and stores the lines; answers the first line recomputed
  // and the last line changed.
  void Run(Integer& firstLine, Integer& lastChanged);
  Integer OldCount() const { return static_cast<Integer>(old_.size()); }
  Integer NewCount() const { return static_cast<Integer>(lines_.size()); }

 private:
  // Font and runs.
  void SwitchFont();
  void ApplyRunsAt(Integer at);
  void Toggle(char code) {
    font_.Style = static_cast<Byte>(font_.Style ^ StyleCodeBit(code));
    SwitchFont();
  }
  Integer NextRunStart() const {
    return font_.RunNext < runCount_ ? std::min(par_.Run(font_.RunNext).Start, len_) : len_;
  }

  // Steps of the pass.
  void StartLine(Integer at);
  void SkipBlanks();
  void HangBlanksOnPreviousLine(Int64 blanksX);
  bool MeasureWord(Integer wordStart);
  bool BreakBeforeWord(Integer wordStart, const FontState& atWord);
  bool CutWord();
  void FinishLastLine();
  bool Emit(const TLineRecord& line);
  bool OldLinesFitFrom(const TLineRecord& line);
  void NoteWidth(const TLineRecord& line);
  void WriteBack();

  TRtMemoModel& memo_;
  TParagraph& par_;
  const char* text_;
  const Integer len_;
  const Int64 W_;
  const bool full_;
  const bool staticFormat_;
  const std::array<Byte, 256>& kinds_;
  const Integer runCount_;
  const Int64 tabUnit_;

  std::vector<TLineRecord> old_;  // the lines before the pass
  Integer lastEmptyOld_ = -1;     // the last old line without characters
  Integer requested_ = 0;         // first line the caller asked for
  Integer from_ = 0;              // first line recomputed (one earlier: pull-up)
  std::vector<TLineRecord> lines_;
  size_t oldK_ = 0;  // old line compared with the newest line
  bool stopped_ = false;

  FontState font_;
  const std::array<Integer, 256>* table_ = nullptr;  // never null once measuring
  Byte tableStyle_ = 0xFF;

  // Scan position and the line being built. Invariant: lineStart_ <= i_.
  Integer i_ = 0;
  Integer lineStart_ = 0, lineRun_ = 0, lastTab_ = -1, spaces_ = 0, trailing_ = 0;
  Byte lineStyle_ = 0;
  Int64 x_ = 0, narrow_ = 0;
  Int64 w_ = 0;  // width of the word (or of its part) last measured
  bool hasText_ = false;
};

ParagraphWrapper::ParagraphWrapper(TRtMemoModel& memo, Integer index, Integer clientWidth, bool full,
                                   Integer firstLine)
    : memo_(memo),
      par_(memo.Paragraphs.Par(index)),
      text_(par_.View().data()),
      len_(par_.Length()),
      W_(WrapWidth(memo, clientWidth)),
      full_(full),
      staticFormat_(memo.Paragraphs.StaticFormat),
      kinds_(staticFormat_ ? kStaticKinds : kPlainKinds),
      runCount_(par_.RunCount()),
      tabUnit_(memo.TabStops > 0 ? static_cast<Int64>(memo.TabStops) * memo.MemoSpaceWidth()
                                 : -static_cast<Int64>(memo.TabStops)) {
  const Integer oldCount = par_.LineCount();
  old_.reserve(static_cast<size_t>(oldCount));
  old_.push_back(par_.GetFirstLine());
  if (const ParExtraInfo* extra = par_.Extra()) old_.insert(old_.end(), extra->Lines.begin(), extra->Lines.end());
  for (Integer k = 0; k < oldCount; ++k)
    if (old_[static_cast<size_t>(k)].End <= old_[static_cast<size_t>(k)].Start) lastEmptyOld_ = k;
  // Start one line early, so that the first word of the changed line can
  // move back up when the edit made room for it.
  requested_ = std::clamp(firstLine, 0, oldCount - 1);
  from_ = requested_ > 0 ? requested_ - 1 : 0;
  lines_.reserve(old_.size() + 1);
  lines_.assign(old_.begin(), old_.begin() + from_);
  oldK_ = static_cast<size_t>(from_);

  const TLineRecord& resume = old_[static_cast<size_t>(from_)];
  i_ = from_ == 0 ? 0 : resume.Start;
  font_.Style = from_ == 0 ? par_.StartStyle() : resume.Style;
  font_.Attrs = par_.Attributes();
  while (font_.RunNext < runCount_ && par_.Run(font_.RunNext).Start <= i_)
    font_.Attrs = par_.Run(font_.RunNext++).Attrs;
  SwitchFont();
}

void ParagraphWrapper::SwitchFont() {
  const Byte fs = FontStyleOf(font_.Style, font_.Attrs);
  if (fs == tableStyle_ && table_ != nullptr) return;
  tableStyle_ = fs;
  table_ = memo_.Widths.Table(fs);
  // The plain font measured before the pass began, so this never fails.
  if (table_ == nullptr) table_ = memo_.Widths.Table(0);
  memo_.SpaceWidth = (*table_)[' '];
  memo_.Overhang = 0;
}

void ParagraphWrapper::ApplyRunsAt(Integer at) {
  bool changed = false;
  while (font_.RunNext < runCount_ && par_.Run(font_.RunNext).Start <= at) {
    font_.Attrs = par_.Run(font_.RunNext++).Attrs;
    changed = true;
  }
  if (changed) SwitchFont();
}

void ParagraphWrapper::StartLine(Integer at) {
  lineStart_ = at;
  lineStyle_ = font_.Style;
  // The run in force at the start, stepped back over runs that start there.
  Integer r = font_.RunNext;
  while (r > 0 && par_.Run(r - 1).Start >= at) --r;
  lineRun_ = r;
  x_ = 0;
  narrow_ = 0;
  spaces_ = 0;
  trailing_ = 0;
  lastTab_ = -1;
  hasText_ = false;
}

// Blanks, tabs and style codes up to the next word.
void ParagraphWrapper::SkipBlanks() {
  for (; i_ < len_; ++i_) {
    ApplyRunsAt(i_);
    const char c = text_[i_];
    if (c == ' ') {
      x_ += memo_.SpaceWidth;
      ++spaces_;
      ++trailing_;
    } else if (c == '\t') {
      x_ = tabUnit_ > 0 ? (x_ / tabUnit_ + 1) * tabUnit_ : x_;
      spaces_ = 0;
      trailing_ = 0;
      lastTab_ = i_;
    } else if (kinds_[static_cast<Byte>(c)] == kStyleCode) {
      Toggle(c);
    } else if (c != 0) {
      return;
    }
  }
}

// Blanks that open a wrapped line end the line before instead.
void ParagraphWrapper::HangBlanksOnPreviousLine(Int64 blanksX) {
  TLineRecord& prev = lines_.back();
  prev.End = i_;
  prev.WideWidth = ClampWidth(prev.WideWidth + (x_ - blanksX));
  StartLine(i_);
}

// Measures the word at i_ against the room left on the line. Answers true
// when it fits: i_ stands at its end and w_ is its width. Otherwise i_ stands
// before the character that overflowed and w_ is the width before it. The
// first character of a word that opens a line is always taken, so that a
// character wider than the line still makes progress; a word that only fits
// that way does not fit.
bool ParagraphWrapper::MeasureWord(Integer wordStart) {
  const Int64 room = W_ - x_;
  bool refuse = lineStart_ < wordStart;  // something before the word: overflow may break here
  bool forced = false;
  // Locals, not members, in the loop: the compiler must assume that a store
  // through the text could change a member, and would reload them each time.
  Integer i = i_;
  Int64 w = 0;
  const char* const text = text_;
  const std::array<Byte, 256>& kinds = kinds_;
  const auto done = [&](bool fits) {
    i_ = i;
    w_ = w;
    return fits;
  };
  while (i < len_) {
    ApplyRunsAt(i);
    // Nothing but style codes changes the font before the next run start.
    const Integer stop = NextRunStart();
    const std::array<Integer, 256>& table = *table_;
    for (; i < stop; ++i) {
      const char c = text[i];
      const Byte kind = kinds[static_cast<Byte>(c)];
      if (kind == kWordEnd) return done(!forced);
      if (kind == kStyleCode) {
        Toggle(c);
        ++i;
        break;  // the font may have changed
      }
      const Int64 cw = table[static_cast<Byte>(c)];
      if (w + cw > room) {
        if (refuse) return done(false);
        forced = true;
      }
      w += cw;
      refuse = true;
    }
  }
  return done(!forced);
}

// The line ends before the word; the word is scanned again as the first of
// the next line. Answers whether the pass may stop.
bool ParagraphWrapper::BreakBeforeWord(Integer wordStart, const FontState& atWord) {
  font_ = atWord;
  SwitchFont();
  i_ = wordStart;
  if (Emit(TLineRecord{lineStart_, wordStart, ClampWidth(narrow_), ClampWidth(x_),
                       std::max(spaces_ - trailing_, 0), lastTab_ >= 0 ? lastTab_ : lineStart_, lineStyle_,
                       lineRun_}))
    return true;
  StartLine(wordStart);
  return false;
}

// The word alone is wider than the line: the line ends where the measure
// stopped. Answers whether the pass may stop.
bool ParagraphWrapper::CutWord() {
  const Integer cw = ClampWidth(x_ + w_);
  if (Emit(TLineRecord{lineStart_, i_, cw, cw, 0, i_, lineStyle_, lineRun_})) return true;
  StartLine(i_);
  return false;
}

void ParagraphWrapper::FinishLastLine() {
  if (stopped_) return;
  if (i_ > lineStart_ || lines_.empty() || lineStart_ < len_)
    lines_.push_back(TLineRecord{lineStart_, len_, ClampWidth(x_), ClampWidth(x_), 0, len_, lineStyle_, lineRun_});
  if (!lines_.empty()) NoteWidth(lines_.back());
}

void ParagraphWrapper::NoteWidth(const TLineRecord& line) {
  if (line.NarrowWidth > memo_.WidestLine) {
    memo_.WidestLine = line.NarrowWidth;
    if (!memo_.WordWrap || memo_.ColumnWrap > 0) memo_.WidestLineFirst = par_.FirstLine;
  }
}

// Appends a finished line; answers whether the old lines from here on can
// stay, which ends the pass.
bool ParagraphWrapper::Emit(const TLineRecord& line) {
  lines_.push_back(line);
  NoteWidth(line);
  // Lines before the edit prove nothing: only a line from the edit on that
  // ends on an old break lets the rest stay.
  if (full_ || NewCount() - 1 < requested_) return false;
  if (!OldLinesFitFrom(line)) return false;
  lines_.insert(lines_.end(), old_.begin() + static_cast<std::ptrdiff_t>(oldK_) + 1, old_.end());
  stopped_ = true;
  return true;
}

bool ParagraphWrapper::OldLinesFitFrom(const TLineRecord& line) {
  // Lines collapsed by a deletion (empty ones) are passed over as well.
  while (oldK_ < old_.size() &&
         (old_[oldK_].End < line.End || (oldK_ + 1 < old_.size() && old_[oldK_ + 1].End == line.End)))
    ++oldK_;
  return oldK_ + 1 < old_.size() && old_[oldK_].End == line.End && old_[oldK_ + 1].Start == line.End &&
         lastEmptyOld_ <= static_cast<Integer>(oldK_);
}

void ParagraphWrapper::WriteBack() { par_.SetLines(lines_); }

void ParagraphWrapper::Run(Integer& firstLine, Integer& lastChanged) {
  StartLine(i_);
  while (!stopped_) {
    assert(lineStart_ <= i_ && i_ <= len_);
    const Integer blanksFrom = i_;
    const Int64 blanksX = x_;
    SkipBlanks();
    if (!hasText_ && !lines_.empty() && i_ > blanksFrom && lineStart_ == blanksFrom && i_ < len_)
      HangBlanksOnPreviousLine(blanksX);
    if (i_ >= len_) break;

    const Integer wordStart = i_;
    const FontState atWord = font_;
    if (MeasureWord(wordStart)) {
      x_ += w_;
      narrow_ = x_;
      hasText_ = true;
      trailing_ = 0;
      continue;
    }
    if (hasText_ ? BreakBeforeWord(wordStart, atWord) : CutWord()) break;
  }
  FinishLastLine();
#ifndef NDEBUG
  // The lines tile the paragraph.
  assert(!lines_.empty() && lines_.front().Start == 0 && lines_.back().End == len_);
  for (size_t k = 1; k < lines_.size(); ++k) assert(lines_[k - 1].End == lines_[k].Start);
#endif
  WriteBack();
  firstLine = from_;
  lastChanged = stopped_ ? static_cast<Integer>(oldK_) + NewCount() - OldCount() : NewCount() - 1;
}

// Without measuring the paragraph is one line.
TFormatResult LayOutAsOneLine(TParagraph& par) {
  const Integer oldCount = par.LineCount();
  if (par.HasExtra()) {
    par.SetLineCount(1);
    TLineRecord f = par.GetFirstLine();
    f.End = par.Length();
    f.NarrowWidth = f.WideWidth = f.JustSpaces = f.JustStart = 0;
    par.SetFirstLine(f);
  }
  TFormatResult out;
  out.LineCount = 1;
  out.LineDelta = 1 - oldCount;
  return out;
}

}  // namespace

TFormatResult FormatParagraphLines(TRtMemoModel& memo, bool canMeasure, Integer index,
                                   Integer clientWidth, bool full, Integer& firstLine,
                                   Integer& lastChanged, bool shiftLater) {
  TParagraphsList& l = memo.Paragraphs;
  TParagraph& par = l.Par(index);
  if (!(par.Flags & pfKeywords) && (memo.ApplyKeyWords || memo.Highlighter() != nullptr)) {
    TRtNavigator a(nullptr, &l), b(nullptr, &l);
    a.GoToParagraph(index);
    b.GoToParagraph(index);
    b.SetOffset(par.Length());
    ApplyKeywordPass(memo, a, b);
  }
  par.Flags |= pfLayoutOk | pfKeywords;

  TFormatResult out;
  if (!canMeasure || memo.Widths.Table(0) == nullptr) {
    out = LayOutAsOneLine(par);
    firstLine = 0;
    lastChanged = 0;
  } else {
    ParagraphWrapper wrapper(memo, index, clientWidth, full, firstLine);
    wrapper.Run(firstLine, lastChanged);
    out.LineCount = wrapper.NewCount();
    out.LineDelta = wrapper.NewCount() - wrapper.OldCount();
  }
  l.TotalLines += out.LineDelta;
  if (shiftLater) l.ShiftFirstLines(index + 1, out.LineDelta);
  return out;
}
