/*
 * Stores each paragraph's text, lines and attributes, and keeps the paragraph list's bookkeeping.
 * A paragraph's text either points into a chunk the list owns or is a heap string of its own;
 * ReplaceChars turns shared text into own text, sized by the growth rule of ParBufferSize. A
 * record stays compact until something needs more than a 16-bit length and one line width;
 * Extended then builds a ParExtraInfo from the compact fields, and every later accessor reads that
 * instead. The list keeps Start and FirstLine as running sums, shifted block by block after edits,
 * and tracks the reformat and rescan windows.
 */
#include "memo/paragraphs.h"

#include <algorithm>
#include <cassert>
#include <climits>

namespace {

[[noreturn]] void RaiseTooLong() { throw Exception("Text too long"); }

// A string holding `text` with room for a sixty-fourth more before it grows.
std::string WithRoom(std::string_view text) {
  // An empty text gets no reservation; otherwise the capacity is ParBufferSize less the
  // terminator, so 640 characters reserve 650.
  std::string s;
  if (!text.empty()) {
    s.reserve(static_cast<size_t>(ParBufferSize(static_cast<Integer>(text.size()))) - 1);
    s.assign(text);
  }
  return s;
}

}  // namespace

Integer ParBufferSize(Integer length) {
  // Computed in 64 bits so the check can see overflow: 128 gives 131, while a length near
  // INT32_MAX goes past the limit and throws.
  const Int64 size = static_cast<Int64>(length) + length / 64 + 1;
  if (size > INT32_MAX) RaiseTooLong();
  return static_cast<Integer>(size);
}

// ---------------------------------------------------------------------------
// TParagraph: text

Integer TParagraph::TextCapacity() const noexcept {
  const auto* own = std::get_if<OwnText>(&text_);
  // Shared text reports 0, since its chunk cannot grow.
  return own != nullptr ? static_cast<Integer>((*own)->capacity()) : 0;
}

void TParagraph::SetSharedText(const char* chars, Integer length) {
  text_ = chars;
  StoreLength(length);
}

void TParagraph::RebaseSharedText(const char* oldBase, const char* newBase) noexcept {
  // The offset from the old chunk start is carried over to the new one; own text and a null
  // pointer are left as they are.
  if (auto* chars = std::get_if<const char*>(&text_); chars != nullptr && *chars != nullptr)
    *chars = newBase + (*chars - oldBase);
}

void TParagraph::SetOwnText(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) RaiseTooLong();
  text_ = std::make_unique<std::string>(WithRoom(text));
  StoreLength(static_cast<Integer>(text.size()));
}

void TParagraph::MakeOwned() {
  if (OwnsText()) return;
  // The stored length stays as it is, since the text is the same.
  text_ = std::make_unique<std::string>(View());
}

void TParagraph::ReplaceChars(Integer from, Integer to, std::string_view with) {
  assert(0 <= from && from <= to && to <= Length());
  const Int64 newLen64 = static_cast<Int64>(Length()) - (to - from) + static_cast<Int64>(with.size());
  if (newLen64 > INT32_MAX) RaiseTooLong();
  const Integer newLen = static_cast<Integer>(newLen64);
  // Buffer sizes count the terminator, as the growth rule states them; a
  // shared text counts as if it had just been copied to a buffer of its own.
  std::string* own = OwnsText() ? std::get<OwnText>(text_).get() : nullptr;
  // Example: own capacity 99 gives size 100. New length 95: 95 < 100 < 95 + 11, so the text is
  // edited in place. New length 80: 100 is not below 80 + 10, so a fresh buffer reserving 81
  // replaces it. A shared 20-character text (size 21) with an equal-length replace is copied, then
  // edited.
  const Int64 size = own != nullptr ? static_cast<Int64>(own->capacity()) + 1 : static_cast<Int64>(Length()) + 1;
  if (newLen < size && size < newLen + newLen / 8) {
    if (own == nullptr) own = text_.emplace<OwnText>(std::make_unique<std::string>(View())).get();
    // newLen is below size, so the string already has room and replace need not reallocate.
    own->replace(static_cast<size_t>(from), static_cast<size_t>(to - from), with);
  } else {
    // The pieces are copied out of old before *own is overwritten, because old may view that same
    // buffer.
    const std::string_view old = View();
    std::string fresh;
    fresh.reserve(static_cast<size_t>(ParBufferSize(newLen)) - 1);
    fresh.append(old.substr(0, static_cast<size_t>(from))).append(with).append(old.substr(static_cast<size_t>(to)));
    if (own != nullptr)
      *own = std::move(fresh);
    else
      text_ = std::make_unique<std::string>(std::move(fresh));
  }
  // Stored last: View() of shared text reads Length(), so the length must not change before the
  // text has been copied.
  StoreLength(newLen);
  assert(Length() == static_cast<Integer>(View().size()));
}

void TParagraph::StoreLength(Integer n) {
  // A compact record takes lengths up to 65534; 65535 or more forces the extended form, which then
  // stays.
  if (!extra_ && n < kCompactLengthLimit) {
    compactLength_ = static_cast<Word>(n);
    return;
  }
  Extended().Length = n;
}

// ---------------------------------------------------------------------------
// TParagraph: forms and lines

ParExtraInfo& TParagraph::Extended() {
  if (!extra_) {
    auto extra = std::make_unique<ParExtraInfo>();
    const Integer len = compactLength_;
    const Integer width = compactWidth_;
    extra->Length = len;
    // The compact form's single line covers the whole text, with equal narrow and wide widths, no
    // justified spaces, JustStart at the end, and style and run 0.
    extra->FirstLine = TLineRecord{0, len, width, width, 0, len, 0, 0};
    extra_ = std::move(extra);
  }
  return *extra_;
}

void TParagraph::SetLineCount(Integer n) {
  // Lines holds the lines after the first, so n lines need n - 1 entries; a compact record already
  // has its one line.
  if (n <= 1 && !extra_) return;
  Extended().Lines.resize(static_cast<size_t>(std::max(n - 1, 0)));
}

TLineRecord TParagraph::GetFirstLine() const noexcept {
  if (extra_) return extra_->FirstLine;
  const Integer len = compactLength_;
  const Integer w = compactWidth_;
  return TLineRecord{0, len, w, w, 0, len, 0, 0};
}

void TParagraph::SetFirstLine(const TLineRecord& line) {
  // A compact record stores only the width when the line ends at the text's end, the width fits 16
  // bits, stretching starts no earlier than the end and the style is 0; GetFirstLine rebuilds the
  // rest. Anything else extends the record.
  if (!extra_ && compactLength_ == line.End && line.NarrowWidth >= 0 && line.NarrowWidth <= 65535 &&
      line.JustStart >= compactLength_ && line.Style == 0) {
    compactWidth_ = static_cast<Word>(line.NarrowWidth);
    return;
  }
  Extended().FirstLine = line;
}

TLineRecord TParagraph::GetLine(Integer i) const {
  if (i < 0 || i >= LineCount()) RaiseListIndex();
  // An index above 0 passes the check only when LineCount() > 1, which needs extra_, so extra_ is
  // non-null here.
  return i == 0 ? GetFirstLine() : extra_->Lines[static_cast<size_t>(i - 1)];
}

void TParagraph::PutLine(Integer i, const TLineRecord& line) {
  if (i < 0 || i >= LineCount()) RaiseListIndex();
  if (i == 0)
    SetFirstLine(line);
  else
    extra_->Lines[static_cast<size_t>(i - 1)] = line;
}

void TParagraph::SetLines(const std::vector<TLineRecord>& lines) {
  assert(!lines.empty());
  if (!extra_ && lines.size() == 1) {
    SetFirstLine(lines[0]);
    return;
  }
  // The first line goes to FirstLine, so Lines ends with lines.size() - 1 entries.
  ParExtraInfo& extra = Extended();
  extra.FirstLine = lines[0];
  extra.Lines.assign(lines.begin() + 1, lines.end());
}

// ---------------------------------------------------------------------------
// TParagraph: runs and attributes

void TParagraph::SetRunCount(Integer n) {
  if (n <= 0 && !extra_) return;
  // A negative count clears the runs of an extended record.
  Extended().Runs.resize(static_cast<size_t>(std::max(n, 0)));
}

const TRtAttrRef& TParagraph::AttributesRecord() const noexcept {
  static const TRtAttrRef none;
  // Compact records share one static null reference, so the returned reference stays valid.
  return extra_ ? extra_->Attributes : none;
}

void TParagraph::SetAttributes(const TRtAttributes& attrs) {
  if (!attrs.Carries()) {
    // Attributes that carry nothing only drop the record; the paragraph stays extended.
    if (extra_) extra_->Attributes.reset();
    return;
  }
  // A fresh copy, shared with no other paragraph.
  Extended().Attributes = std::make_shared<const TRtAttributes>(attrs);
}

void TParagraph::ShareAttributes(const TRtAttrRef& rec) {
  if (!rec || !rec->Carries()) {
    if (extra_) extra_->Attributes.reset();
    return;
  }
  Extended().Attributes = rec;
}

void TParagraph::SetStartStyle(Byte style) {
  if (!extra_ && style == 0) return;
  // The style lives in FirstLine, so a nonzero start style extends the record.
  Extended().FirstLine.Style = style;
}

// ---------------------------------------------------------------------------
// TLinesList

const TLineRecord& TLinesList::Line(Integer index) {
  if (index < 0 || index >= par_->LineCount()) RaiseListIndex();
  if (const ParExtraInfo* extra = par_->Extra())
    return index == 0 ? extra->FirstLine : extra->Lines[static_cast<size_t>(index - 1)];
  // A compact record's line is built into scratch_, so the returned reference holds only until the
  // next Line call on this list.
  scratch_ = par_->GetFirstLine();
  return scratch_;
}

// ---------------------------------------------------------------------------
// TParagraphsList

TParagraphsList::TParagraphsList() : TDynArray2<TParagraph>(kParagraphsPerBlock) {}

void TParagraphsList::Clear() {
  TotalLength = 0;
  TotalLines = 0;
  // The paragraphs are destroyed before the chunks their text may point into.
  SetCount(0);
  SetCapacity(1);
  // The views into the chunks went with the paragraphs.
  chunks_.clear();
  LastToScan = -1;
}

void TParagraphsList::InvalidateLayout() {
  // Only pfLayoutOk is cleared; pfKeysMarked and pfKeywords keep their state.
  for (Integer i = 0; i < Count(); ++i) Par(i).Flags &= static_cast<Byte>(~pfLayoutOk);
  FirstToScan = 0;
  // On an empty list the rescan window becomes 0 to -1.
  LastToScan = Count() - 1;
}

void TParagraphsList::NoteEdit(Integer a, Integer b, Integer c) {
  // LastTouched of -1 means no edit is pending: the window starts at the end of the text, past the
  // last paragraph and its lines, so the first edit lowers it.
  if (LastTouched == -1) {
    FirstToReformat = Count();
    FirstLineAffected = TotalLines;
    if (Count() > 0) {
      const TParagraph& last = Par(Count() - 1);
      FirstLineAffected = last.FirstLine + last.LineCount();
    }
  }
  if (a <= FirstToReformat) {
    FirstToReformat = a;
    if (a >= 0 && a < Count()) FirstLineAffected = std::min(FirstLineAffected, b + Par(a).FirstLine);
  }
  LastTouched = std::max(LastTouched, c);
  // Paragraphs from a onward are no longer counted as formatted.
  if (LastKnownFormatted >= a) LastKnownFormatted = a - 1;
  InPlacePatch = 0;
}

void TParagraphsList::ShiftBoth(Integer from, Integer startDelta, Integer lineDelta) {
  if (from < 0) from = 0;
  if ((startDelta == 0 && lineDelta == 0) || from >= Count()) return;
  // Walk block by block: one block lookup per block, then along the block.
  Integer i = from;
  while (i < Count()) {
    TParagraph* p = &Slot(i);
    // Records of one block are contiguous, so one Slot lookup per block suffices: with 1820 per
    // block, starting at 1819 walks 1 record, then whole blocks.
    const Integer inBlock = RecordsPerBlock() - i % RecordsPerBlock();
    const Integer n = std::min(inBlock, Count() - i);
    for (Integer k = 0; k < n; ++k, ++p) {
      p->Start += startDelta;
      p->FirstLine += lineDelta;
    }
    i += n;
  }
}

void TParagraphsList::ShrinkCapacity() {
  const Integer n = Count();
  // Shrinks only when the slack exceeds a sixteenth plus 8, and leaves a thirty-second plus 4:
  // 1600 paragraphs in room for 3640 shrink to 1654.
  if (n + n / 16 + 8 < Capacity()) SetCapacity(n + n / 32 + 4);
}

TTextChunk& TParagraphsList::AddChunk(TTextChunk chunk) {
  chunks_.push_back(std::move(chunk));
  // The returned reference lasts only until a later AddChunk moves the vector; the chunk's bytes,
  // held by pointer, stay where they are.
  return chunks_.back();
}

std::string TParagraphsList::Text() const {
  std::string out;
  // TotalLength already counts the CR LF pairs, so the result does not need to regrow.
  out.reserve(static_cast<size_t>(std::max(TotalLength, 0)));
  for (Integer i = 0; i < Count(); ++i) {
    if (i > 0) out += "\r\n";
    out += Par(i).View();
  }
  return out;
}

void TParagraphsList::CheckInvariants() const {
#ifndef NDEBUG
  Integer start = 0;
  Integer line = 0;
  for (Integer i = 0; i < Count(); ++i) {
    const TParagraph& p = Par(i);
    assert(p.Start == start);
    assert(p.FirstLine == line);
    assert(p.Length() == static_cast<Integer>(p.View().size()));
    // Each paragraph is followed by CR LF, so the next start is 2 past its end; the last paragraph
    // has none, hence start - 2.
    start += p.Length() + 2;
    line += p.LineCount();
  }
  assert(Count() == 0 || TotalLength == start - 2);
  assert(Count() == 0 || TotalLines == line);
#endif
}
