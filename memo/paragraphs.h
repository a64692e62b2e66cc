// The memo's paragraph store: the whole text as one record per paragraph in
// a blocked array, each record with its text, its wrapped-line layout and
// its attribute runs.
//
// Text read from a stream stays in a few large chunks that the list owns; a
// paragraph's record then only views its piece of a chunk. A paragraph that
// is edited gets a string of its own. A record is compact (16-bit length and
// single-line width inline) while its text is short, it has one line, no
// colours, runs or attributes; otherwise it owns a ParExtraInfo. Which form
// and which kind of text a record holds is told by its members' types, not
// by flags: a record frees what it owns when it is reset or destroyed, and
// moves (never copies) when the array inserts or deletes.
//
// Everything here runs on the GUI thread only.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "memo/pmsupport.h"
#include "platform/rtl/streams.h"

// One display line of a paragraph.
struct TLineRecord {
  Integer Start = 0;        // offset of the line's first character
  Integer End = 0;          // offset after its last character (the next start)
  Integer NarrowWidth = 0;  // pixels up to the end of the last word
  Integer WideWidth = 0;    // pixels including the blanks that end the line
  Integer JustSpaces = 0;   // spaces that justified text stretches
  Integer JustStart = 0;    // offset from which spaces are stretched
  Byte Style = 0;           // style bits in force at the line start
  Integer Run = 0;          // attribute run in force at the line start
  friend bool operator==(const TLineRecord&, const TLineRecord&) = default;
};

// Extra information of a paragraph that is long, wrapped, coloured or has runs.
struct ParExtraInfo {
  Integer TextColor = -1;  // -1 or clNoColor: the memo's font colour
  Integer BackColor = -1;  // -1 or clNoColor: none
  Integer Length = 0;
  TLineRecord FirstLine;
  TRtAttrRef Attributes;           // null: the plain default
  std::vector<TLineRecord> Lines;  // lines 2..n
  std::vector<TRtRun> Runs;        // ascending starts
};

// Paragraph flag bits.
inline constexpr Byte pfLayoutOk = 0x04;    // line layout is up to date
inline constexpr Byte pfKeysMarked = 0x08;  // start/stop-key pass has run
inline constexpr Byte pfKeywords = 0x10;    // keyword pass has run

// A chunk of text read from a stream, shared by the paragraphs that view
// it. Its bytes never move while it lives; the reader fills them, so they
// start uninitialised.
struct TTextChunk {
  std::unique_ptr<char[]> Data;
  Integer Size = 0;

  TTextChunk() = default;
  explicit TTextChunk(Integer size)
      : Data(std::make_unique_for_overwrite<char[]>(static_cast<size_t>(std::max(size, 0)))), Size(std::max(size, 0)) {}
};

// Compact records hold lengths below this; longer texts need a ParExtraInfo.
inline constexpr Integer kCompactLengthLimit = 65535;

// Size of a buffer for a text of `length` characters, with room to grow and
// the terminator; raises Exception "Text too long" beyond the signed 32-bit
// range.
Integer ParBufferSize(Integer length);

// One paragraph. Movable, not copyable.
// Invariant: Length() == View().size().
class TParagraph {
 public:
  TParagraph() = default;
  TParagraph(TParagraph&&) noexcept = default;
  TParagraph& operator=(TParagraph&&) noexcept = default;
  TParagraph(const TParagraph&) = delete;
  TParagraph& operator=(const TParagraph&) = delete;

  Integer Start = 0;      // S(i)
  Integer FirstLine = 0;  // display lines of all earlier paragraphs

  // Text.
  std::string_view View() const noexcept {
    if (const auto* own = std::get_if<OwnText>(&text_)) return **own;
    return {std::get<const char*>(text_), static_cast<size_t>(Length())};
  }
  const char* Chars() const noexcept { return View().data(); }
  Integer Length() const noexcept { return extra_ ? extra_->Length : compactLength_; }
  bool OwnsText() const noexcept { return std::holds_alternative<OwnText>(text_); }
  // Room of the own text before it must grow (the terminator not counted);
  // 0 for shared text.
  Integer TextCapacity() const noexcept;
  // Views `length` characters of a chunk that the paragraph list owns.
  void SetSharedText(const char* chars, Integer length);
  // Moves a shared view along after its chunk was copied from `oldBase` to
  // `newBase`. Own text is left alone.
  void RebaseSharedText(const char* oldBase, const char* newBase) noexcept;
  // Gives the paragraph a copy of `text` as its own, with room to grow.
  void SetOwnText(std::string_view text);
  // Gives a shared text a buffer of its own holding exactly the text.
  void MakeOwned();
  // Replaces [from, to) of the text by `with`, making the text its own first.
  // The buffer is kept while it is larger than the new text by less than an
  // eighth; otherwise a new one with room to grow replaces it. Raises
  // Exception "Text too long" beyond the signed 32-bit range.
  // REQUIRES: 0 <= from <= to <= Length().
  void ReplaceChars(Integer from, Integer to, std::string_view with);

  // Forms.
  bool HasExtra() const noexcept { return extra_ != nullptr; }
  // The extra information, nullptr for a compact record.
  const ParExtraInfo* Extra() const noexcept { return extra_.get(); }
  // The extra information, made from the compact form when there was none.
  ParExtraInfo& Extended();
  void MakeExtended() { Extended(); }

  // Lines.
  Integer LineCount() const noexcept { return extra_ ? static_cast<Integer>(extra_->Lines.size()) + 1 : 1; }
  // n <= 1 on a compact record does nothing.
  void SetLineCount(Integer n);
  TLineRecord GetFirstLine() const noexcept;
  // A compact record keeps only the width when the line is its unwrapped
  // single line of a width that fits 16 bits and no start style.
  void SetFirstLine(const TLineRecord& line);
  // Line i (0 = first); ERangeError "List index out of bounds" unless
  // 0 <= i < LineCount().
  TLineRecord GetLine(Integer i) const;
  void PutLine(Integer i, const TLineRecord& line);
  // Replaces every line; REQUIRES: lines is not empty.
  void SetLines(const std::vector<TLineRecord>& lines);

  // Runs.
  Integer RunCount() const noexcept { return extra_ ? static_cast<Integer>(extra_->Runs.size()) : 0; }
  // n > 0 on a compact record makes it extended first.
  void SetRunCount(Integer n);
  // REQUIRES: 0 <= i < RunCount().
  TRtRun& Run(Integer i) { return extra_->Runs[static_cast<size_t>(i)]; }
  const TRtRun& Run(Integer i) const { return extra_->Runs[static_cast<size_t>(i)]; }
  // The runs, the record made extended first.
  std::vector<TRtRun>& Runs() { return Extended().Runs; }

  // Attributes.
  const TRtAttributes& Attributes() const noexcept {
    return extra_ && extra_->Attributes ? *extra_->Attributes : DefaultAttributes();
  }
  // The shared record, null for the default.
  const TRtAttrRef& AttributesRecord() const noexcept;
  // A record of its own holding a copy of `attrs` (count 1); attributes that
  // carry nothing mean the default.
  void SetAttributes(const TRtAttributes& attrs);
  // Shares `rec` (count + 1); null or a record that carries nothing means the
  // default.
  void ShareAttributes(const TRtAttrRef& rec);

  Byte StartStyle() const noexcept { return extra_ ? extra_->FirstLine.Style : 0; }
  // Setting 0 on a compact record does nothing.
  void SetStartStyle(Byte style);
  Integer TextColor() const noexcept { return extra_ ? extra_->TextColor : -1; }
  Integer BackColor() const noexcept { return extra_ ? extra_->BackColor : -1; }

 private:
  void StoreLength(Integer n);

  // Text of its own lives behind a pointer, so that the record stays small:
  // every edit shifts the positions of all later records.
  using OwnText = std::unique_ptr<std::string>;
  // The start of the text in a chunk of the list (its length is Length()),
  // or text of its own, never null.
  std::variant<const char*, OwnText> text_;
  // Non-null: the extended form, and the compact fields below are unused.
  std::unique_ptr<ParExtraInfo> extra_;
  Word compactLength_ = 0;
  Word compactWidth_ = 0;  // width of the single line

 public:
  // Last, where it fills the record's padding: the store shifts Start and
  // FirstLine of every later record on each edit, so records stay small.
  Byte Flags = 0;  // pfLayoutOk, pfKeysMarked, pfKeywords
};

// The line records of one paragraph as a list; the compact form is shown as
// a full record.
class TLinesList {
 public:
  explicit TLinesList(TParagraph* par = nullptr) : par_(par) {}
  void SetParagraph(TParagraph* par) { par_ = par; }
  TParagraph* Paragraph() const { return par_; }
  // ERangeError "List index out of bounds" unless 0 <= index < Count().
  const TLineRecord& Line(Integer index);
  Integer Count() const { return par_->LineCount(); }
  TLineRecord GetLine(Integer index) { return Line(index); }
  void PutLine(Integer index, const TLineRecord& line) { par_->PutLine(index, line); }
  // n <= 0 is taken as 1.
  void SetCount(Integer n) { par_->SetLineCount(n < 1 ? 1 : n); }

 private:
  TParagraph* par_;
  TLineRecord scratch_;
};

// Line-break kinds.
enum TRtLineBreak { pbCRLF, pbLFCR, pbCR, pbLF };

class TParagraphsList;
using TRtProgressEvent = std::function<void(TParagraphsList& sender)>;

// The whole text as paragraphs in a blocked array of 1820 records a block.
// Invariants between operations: Par(0).Start == 0, Par(i + 1).Start ==
// Par(i).Start + Par(i).Length() + 2 and TotalLength is the last paragraph's
// end; Par(i + 1).FirstLine == Par(i).FirstLine + Par(i).LineCount() and
// TotalLines counts every line (CheckInvariants asserts these); a shared
// text lies inside one of the list's chunks, which live until Clear.
class TParagraphsList : public TDynArray2<TParagraph> {
 public:
  static constexpr Word kParagraphsPerBlock = 1820;

  TParagraphsList();

  TParagraph& Par(Integer i) { return Item(i); }
  const TParagraph& Par(Integer i) const { return Item(i); }

  // Frees everything; leaves no paragraph, one block and no chunk.
  void Clear();
  // Every paragraph needs wrapping and scanning again.
  void InvalidateLayout();
  // Records an edit from paragraph a (line b within it) to paragraph c for the
  // formatter.
  void NoteEdit(Integer a, Integer b, Integer c);

  void ShiftStarts(Integer from, Integer delta) { ShiftBoth(from, delta, 0); }
  void ShiftFirstLines(Integer from, Integer delta) { ShiftBoth(from, 0, delta); }
  void ShiftBoth(Integer from, Integer startDelta, Integer lineDelta);
  // After the count changed: gives back blocks when far too many are held.
  void ShrinkCapacity();

  // Keeps `chunk` for shared text until Clear.
  TTextChunk& AddChunk(TTextChunk chunk);
  // REQUIRES: ChunkCount() > 0. A paragraph viewing the chunk must be
  // rebased before the chunk is replaced.
  TTextChunk& LastChunk() { return chunks_.back(); }
  Integer ChunkCount() const { return static_cast<Integer>(chunks_.size()); }

  // The whole text with CR LF between paragraphs.
  std::string Text() const;

  // Debug builds: asserts the invariants above (linear in the text's size).
  void CheckInvariants() const;

  bool StaticFormat = false;
  Byte Changed = 0;
  Integer TotalLength = 0;
  Integer TotalLines = 0;
  // Reformat window.
  Integer FirstLineAffected = 0;
  Integer FirstToReformat = 0;
  Integer LastFormatted = 0;
  Integer LastTouched = -1;
  Integer LastKnownFormatted = -1;
  // Rescan window.
  Integer FirstToScan = 0;
  Integer LastToScan = -1;
  Byte InPlacePatch = 0;

 private:
  std::vector<TTextChunk> chunks_;
};
