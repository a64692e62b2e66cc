// The rich-text memo's document model: plain-text load and save, range
// replacement, the text navigator, line wrapping and the keyword passes, over
// the paragraph store of paragraphs.h.
//
// Where it lives: the store in paragraphs.cpp, range replacement in
// replace.cpp, wrapping in wrap.cpp, the start/stop-key pass in
// startstop.cpp, everything else in rtmemo.cpp.
//
// Positions are signed 32-bit character offsets into the whole text in which
// every paragraph break counts 2 characters, whatever break was read.
// Paragraph i starts at S(i); S(0) = 0 and S(i+1) = S(i) + length(i) + 2.
//
// The model knows no window: it measures through TRtTextMetrics (pmsupport.h).
// Everything here runs on the GUI thread only.
#pragma once

#include <functional>
#include <variant>
#include <string>
#include <string_view>
#include <vector>

#include "memo/paragraphs.h"
#include "memo/pmsupport.h"
#include "platform/rtl/classes.h"
#include "platform/ws/wintypes.h"
#include "platform/rtl/streams.h"

class TRtMemoModel;
class TRtNavigator;

std::string_view LineBreakString(TRtLineBreak kind);

// Fills an emptied list from `stream` (its position to its end). A 0 byte is
// replaced by `nullReplacement`, or by a space when that is #0. Raises
// Exception "Text too long" for a stream too large to hold.
void ReadParagraphs(TParagraphsList& list, TStream& stream, char nullReplacement,
                    Integer progressInterval, const TRtProgressEvent& progress,
                    TRtLineBreak& detected, bool discardTrailing);
void WriteParagraphs(TParagraphsList& list, TStream& stream, bool cleanCodes,
                     Integer progressInterval, const TRtProgressEvent& progress,
                     TRtLineBreak kind, bool discardTrailing);

// ---------------------------------------------------------------------------
// Memo settings and state that the model needs.

class TRtHighlighter;

class TRtMemoModel {
 public:
  TRtMemoModel();
  virtual ~TRtMemoModel();
  TRtMemoModel(const TRtMemoModel&) = delete;
  TRtMemoModel& operator=(const TRtMemoModel&) = delete;

  TParagraphsList Paragraphs;
  TRtCharWidths Widths;

  bool WordWrap = true;
  TAlignment Alignment = taLeftJustify;
  bool Justified = false;
  Integer ColumnWrap = 0;
  Integer LeftMargin = 0;
  Integer RightMargin = 0;
  Integer TabStops = 8;
  Integer ClientWidth = 0;
  Integer LineHeight = 1;
  Integer BaselineOffset = 0;
  Integer VScrollOffset = 0;
  Integer HScrollOffset = 0;
  TCharSet Separators = DefaultSeparators();
  bool ApplyKeyWords = false;
  bool ApplyStartStopKeys = false;
  TpmUpperCase UpperCaseType = pmuAnsi;
  TKeywordList Keywords;
  TStartStopKeyList StartStopKeys;

  TRtHighlighter* Highlighter() const { return highlighter_; }
  // Attaches (or with nullptr detaches) a highlighter; it detaches itself
  // from every memo when destroyed.
  void SetHighlighter(TRtHighlighter* h);

  // Widest line so far and the first display line of its paragraph.
  Integer WidestLine = 0;
  Integer WidestLineFirst = 0;

  // Space width and overhang of the font last switched to, and the measuring
  // piece length (16384 div the widest character).
  Integer SpaceWidth = 1;
  Integer Overhang = 0;
  Integer PieceLength = 4096;
  // Space width of the memo's plain font, for tab stops.
  Integer MemoSpaceWidth();

  // Plain-text load and save settings.
  TRtLineBreak LineBreak = pbCRLF;
  bool AutoLineBreak = false;      // take the break kind from what is loaded
  bool DiscardTrailing = false;    // drop trailing blanks on load, save and edit
  bool CodeCleaning = true;
  char NullReplacement = 0;
  Integer ProgressInterval = 500;
  TRtProgressEvent OnProgress;

  // Replaces the text from the stream's position to its end.
  void LoadFromStream(TStream& stream);
  void SaveToStream(TStream& stream);

  // Replaces [from, to) by `text` (CR LF breaks paragraphs); answers the
  // position after the new text. Every navigator of the memo is re-resolved.
  Integer ReplaceText(Integer from, Integer to, std::string_view text, bool preserveStyle = false);

  void BeginUpdate() { ++updateCount_; }
  void EndUpdate() {
    if (updateCount_ > 0) --updateCount_;
  }
  bool Updating() const { return updateCount_ > 0; }

  // Replaces the whole text.
  void SetText(std::string_view text);
  std::string GetText() const { return Paragraphs.Text(); }
  // Empties the memo: one empty paragraph.
  void Clear();

  const std::vector<TRtNavigator*>& Navigators() const { return navigators_; }

  // Called after ReplaceText, SetText, Clear and LoadFromStream, so that a
  // view on the model (the memo control) follows changes made through the
  // model, as the string views make them; `whole`: the text was replaced
  // as a whole.
  std::function<void(bool whole)> OnTextChanged;

  // Background formatting, paced by the caller from a window timer or the
  // application's idle hook rather than by a thread of its own.
  //
  // What is left is the layout window, Paragraphs.FirstToScan ..
  // Paragraphs.LastToScan; edits, loads and Paragraphs.InvalidateLayout()
  // widen it, and the start/stop-key pass extends it when a region runs on.
  struct TFormatStepResult {
    Integer LaidOut = 0;    // paragraphs laid out in this step
    Integer LineDelta = 0;  // change of the total line count
    bool Done = false;      // the window is exhausted: stop pacing
  };
  // True while the layout window holds paragraphs.
  bool FormatPending() const;
  // Lays out paragraphs in text order from the first of the layout window,
  // at ClientWidth, until the window is exhausted or the budget is spent:
  // `maxMs` milliseconds of MonotonicMs() since the step began or
  // `maxParagraphs` laid out (0: no limit), checked before each paragraph, so
  // every step makes progress. Up-to-date paragraphs only count their lines;
  // a paragraph without its start/stop-key mark is scanned first. Nothing
  // happens while updating. OnProgress is called when more than
  // ProgressInterval ms passed since its last call, and once more when the
  // window is exhausted; the window is then marked empty and Done is set.
  TFormatStepResult FormatStep(Integer maxMs = 25, Integer maxParagraphs = 0);

 private:
  friend class TRtNavigator;
  std::vector<TRtNavigator*> navigators_;
  TRtHighlighter* highlighter_ = nullptr;
  Integer updateCount_ = 0;
  Int64 lastProgressMs_ = -1;
};

// A component that hooks into the memo's keyword and start/stop-key scanning.
class TRtHighlighter : public TComponent {
 public:
  explicit TRtHighlighter(TComponent* owner) : TComponent(owner) {}
  ~TRtHighlighter() override;

  // Called first by every keyword pass with the range it scans.
  virtual void Scan(TRtNavigator& start, TRtNavigator& end, Integer keywordCount);
  // The start/stop-key pass asks at each position of a paragraph where no
  // start key matched (`start` stands there, `end` at the paragraph's end).
  // Answers whether it opened a region there; it then has written the
  // region's run itself and moves `start` behind its opening text (the scan
  // goes on at least one character further).
  virtual bool StartHook(TRtNavigator& start, TRtNavigator& end, Integer keyCount);
  // Asked instead of a key's stop search while no key region is in force,
  // from `start` to the paragraph's `end`. Answers whether it closed a
  // region; it then has written the run that ends it and moves `start` behind
  // the closing text. The scan continues with the attributes in force there.
  // Runs a hook writes should carry rafPassMade and, for a region, a negative
  // key entry beyond the key list (or rafRegionEnd for its end), so that the
  // next pass takes them away as it does its own.
  virtual bool StopHook(TRtNavigator& start, TRtNavigator& end, Integer keyCount);
  virtual void Reserved();

 private:
  friend class TRtMemoModel;
  std::vector<TRtMemoModel*> memos_;
};

// Gives the range between two navigators the attributes `attrs` (set) or
// returns it to the attributes in force before it (not set), keeping the
// text after the range as it was.
void SetRangeAttributes(TRtMemoModel& memo, TRtNavigator& start, TRtNavigator& end,
                        const TRtAttributes& attrs, bool noteEdit, bool set);
// Marks the memo's keywords between two navigators with attribute runs.
void ApplyKeywordPass(TRtMemoModel& memo, TRtNavigator& start, TRtNavigator& end);
// Marks the regions between start and stop keys in paragraphs first..last.
// A region that closes returns to what was in force before it opened, also
// when it was opened before `first`. When the state at the end differs from
// what the next paragraph had, that paragraph takes the new state, loses its
// layout and scan marks and joins the layout window, so that the formatter
// continues there. Answers whether anything changed.
bool ApplyStartStopPass(TRtMemoModel& memo, Integer first, Integer last);

// ---------------------------------------------------------------------------
// Navigator

// A position in a memo's text that derives paragraph, offset, run and line on
// demand. A navigator made for a memo is listed by it while it lives; one
// made without a memo works on the list given to SetList.
class TRtNavigator {
 public:
  explicit TRtNavigator(TRtMemoModel* memo, TParagraphsList* list = nullptr);
  ~TRtNavigator();
  TRtNavigator(const TRtNavigator&) = delete;
  TRtNavigator& operator=(const TRtNavigator&) = delete;

  std::function<void(TRtNavigator&)> OnDestroy;

  TRtMemoModel* Memo() const { return memo_; }
  TParagraphsList& List() const { return *list_; }
  void SetList(TParagraphsList* list) {
    list_ = list;
    Invalidate();
  }

  void Invalidate();
  void Assign(const TRtNavigator& other);

  Integer Position() const { return pos_; }
  void SetPosition(Integer p);
  Integer ParagraphIndex();
  TParagraph& Paragraph();
  // Offset within the paragraph; length + 1 between the two characters of a break.
  Integer Offset();
  void SetOffset(Integer n);
  void GoToParagraph(Integer i);
  // Runs that start before the offset.
  Integer RunIndex();
  // Line within the paragraph.
  Integer LineIndex();
  Integer GlobalLine();
  Integer Column();
  void SetColumn(Integer c);
  void GoToDisplayLine(Integer n);

  // The character at the position: 13 at a paragraph's end, 10 after it.
  char Char();
  Byte Style();
  TRtAttributes CurrentAttributes();
  void SkipRunsHere();
  bool PrevRunStart(Integer limit);
  bool NextRunStart(Integer limit);
  void InsertRun(const TRtAttributes& attrs);
  void DeleteRun();
  // n characters from the position with CR LF for each break.
  std::string CopyText(Integer n);

  // Pixel queries on the memo's canvas (needs a memo). x is in client
  // coordinates; the horizontal scroll offset is taken into account.
  Integer ColumnToX();
  void XToColumn(Integer x);
  void PointToPosition(Integer x, Integer y);
  POINT PositionToPoint();
  // Width of the character at the position in the font in force; 0 at the
  // end of a paragraph.
  Integer CharWidth();

  void WordLeft(const TCharSet& seps);
  void WordRight(const TCharSet& seps);
  void WordEnd(const TCharSet& seps);
  void WordStart(const TCharSet& seps);

 private:
  friend class TRtMemoModel;
  void Resolve();
  void Unlist();

  TRtMemoModel* memo_;
  TParagraphsList* list_;
  Integer pos_ = 0;
  TParagraph* par_ = nullptr;
  Integer parIndex_ = -1;
  Integer offset_ = -1;
  Integer runIndex_ = -1;
  Integer lineIndex_ = -1;
};


// Walks one display line of a paragraph, giving the x of every character
// boundary (before the horizontal scroll) with alignment, justification,
// tabs and style codes applied. Caret placement, hit testing and painting
// all walk lines with it, so they never disagree.
class TRtLineWalker {
 public:
  // REQUIRES: `par` and `line` outlive the walker.
  TRtLineWalker(TRtMemoModel& memo, const TParagraph& par, const TLineRecord& line);
  Integer Pos() const { return i_; }
  Integer X() const { return x_; }
  bool AtEnd() const { return i_ >= line_.End; }
  // Width of the character at the position (0 for a style code, the gap to
  // the next stop for a tab); call once per character, before Step.
  Integer Width();
  void Step(Integer w);
  // Style bits and run attributes in force at the position (after Width).
  Byte Style() const { return style_; }
  const TRtAttributes& Attributes() const { return attrs_; }

 private:
  TRtMemoModel& memo_;
  const TParagraph& par_;
  const TLineRecord& line_;
  Byte style_;
  TRtAttributes attrs_;
  Integer runNext_ = 0;
  Integer i_ = 0;
  Integer x_ = 0;
  bool justify_ = false;
  Integer per_ = 0, rem_ = 0, acc_ = 0, lastWordEnd_ = 0, tabUnit_ = 0;
};

// ---------------------------------------------------------------------------
// Range replacement

struct TReplaceResult {
  bool RunsTouched = false;
  Integer LineDelta = 0;
  Integer LengthDelta = 0;
};

// Replaces the text between `start` and `end` (start <= end) by `text`
// (CR, or CR LF, breaks paragraphs; a lone LF stays a character; a NUL byte
// is left out and the text after it kept). On return
// `end` stands after the new text; `start` is unchanged unless the discard
// switch moved it back over blanks.
TReplaceResult InsertTextIntoParagraphs(TParagraphsList& list, std::string_view text,
                                        TRtNavigator& start, TRtNavigator& end,
                                        bool preserveStyle, bool discardTrailing);

// Text entering from outside: a lone LF becomes CR LF, so that what is saved
// loads back the same.
std::string NormalizeLineBreaks(std::string_view s);

// ---------------------------------------------------------------------------
// Wrapping

struct TFormatResult {
  Integer LineDelta = 0;
  Integer LineCount = 1;
};

// Breaks paragraph `index` into display lines. Without measuring (no metrics)
// the paragraph becomes one line. `firstLine` (in-out) is the first line to
// recompute; `lastChanged` (in-out) the last line changed.
// `shiftLater` off leaves the first display lines of the later paragraphs for
// the caller to move (one shift after laying out many paragraphs).
TFormatResult FormatParagraphLines(TRtMemoModel& memo, bool canMeasure, Integer index,
                                   Integer clientWidth, bool full, Integer& firstLine,
                                   Integer& lastChanged, bool shiftLater = true);
// The wrap width for the memo's settings.
Integer WrapWidth(TRtMemoModel& memo, Integer clientWidth);

// ---------------------------------------------------------------------------
// String views

// The memo's text through the TStrings interface; every change goes through
// the memo's replace operation.
class TRtMemoStrings : public TStrings {
 public:
  explicit TRtMemoStrings(TRtMemoModel* memo) : memo_(memo) {}
  TRtMemoModel* Memo() const { return memo_; }

  void Assign(TPersistent* source) override;
  void SetTextStr(std::string_view s);
  // The whole text with CR LF between paragraphs.
  std::string GetTextStr() const;
  void Clear() override;
  void LoadFromStream(TStream& stream) override;
  // Always CR LF, no trailing-blank removal, no code cleaning.
  void SaveToStream(TStream& stream) const override;

  // The form-file property "Strings": one item per paragraph as stored.
  std::vector<std::string> StringsProperty() const;
  // Reads the property's items: a wide item is converted; an 8-bit item
  // ending with character 5 continues in the next one.
  using TStringsItem = std::variant<std::string, std::u16string>;
  void LoadStringsProperty(const std::vector<TStringsItem>& items);
  // "Strings" in form files: StringsProperty written, LoadStringsProperty read.
  void DefineProperties(TFiler& filer) override;

 protected:
  void SetUpdateState(bool updating) override;
  TRtMemoModel* memo_;
};

// One item per paragraph (an empty last paragraph is not an item).
class TRtParaStrings : public TRtMemoStrings {
 public:
  using TRtMemoStrings::TRtMemoStrings;
  Integer Count() const override;
  std::string Strings(Integer index) const override;
  void SetStrings(Integer index, const std::string& s) override;
  Integer Add(const std::string& s) override;
  void Insert(Integer index, const std::string& s) override;
  void Delete(Integer index) override;
};

// One item per display line (an empty last line is not an item).
class TRtLinesStrings : public TRtMemoStrings {
 public:
  using TRtMemoStrings::TRtMemoStrings;
  Integer Count() const override;
  std::string Strings(Integer index) const override;
  void SetStrings(Integer index, const std::string& s) override;
  Integer Add(const std::string& s) override;
  void Insert(Integer index, const std::string& s) override;
  void Delete(Integer index) override;

 private:
  // Start and end positions of display line i.
  std::pair<Integer, Integer> LineRange(Integer i) const;
};
