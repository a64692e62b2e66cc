/*
 * Implements a text memo: reading a stream into paragraphs, writing them back, and the model,
 * navigators, layout steps, pixel queries, attribute runs and string views built on those
 * paragraphs. ParagraphReader cuts the stream into paragraphs that view text chunks held by the
 * TParagraphsList. Every position is a global offset in which each paragraph break counts as two
 * positions. TRtNavigator turns a position into a paragraph, offset, run index and line index,
 * caching each and resolving lazily. After each text or run change the model re-seeks every
 * navigator it lists. FormatStep lays out the window of paragraphs between FirstToScan and
 * LastToScan a slice at a time, keeping each paragraph's FirstLine in step.
 */
#include "memo/rtmemo.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"

namespace {

// Raised by Resolve when the list has no paragraph to map a position to.
[[noreturn]] void RaiseIndex() { throw ERangeError("List index out of bounds"); }
// Raised by FirstChunk when the stream holds more bytes than an Integer position can reach.
[[noreturn]] void RaiseTooLong() { throw Exception("Text too long"); }

// Only space and tab count as blanks, both for trimming line ends and for the spaces a justified
// line may stretch.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// ---------------------------------------------------------------------------
// Reader and writer

std::string_view LineBreakString(TRtLineBreak kind) {
  // Unlisted enum values fall through to CR LF below.
  switch (kind) {
    case pbCRLF: return "\r\n";
    case pbLFCR: return "\n\r";
    case pbCR: return "\r";
    case pbLF: return "\n";
  }
  return "\r\n";
}

namespace {

// Bytes read into each chunk; a chunk that also carries an unfinished paragraph is that much
// larger.
constexpr Integer kChunkText = 65500;
// GiveBackTail compacts only when finished paragraphs fill fewer bytes than this. With parStart_
// 40000 the 40000 bytes are copied to a chunk of their own; with 60000 the chunk is kept.
constexpr Integer kCompactBelow = 57313;

// Reads exactly n bytes (a stream that ends early is a read error) and keeps
// NUL out of the text: the page must never end at a stray NUL.
void ReadBlock(TStream& stream, char* dest, Integer n, char nullReplacement) {
  // Read may return fewer bytes than asked, so it loops until n bytes have arrived.
  Integer done = 0;
  while (done < n) {
    const Integer got = stream.Read(dest + done, n - done);
    if (got <= 0) throw EReadError("Stream read error");
    done += got;
  }
  // A NUL replacement that is itself NUL falls back to a space, so no NUL can remain.
  const char repl = nullReplacement != 0 ? nullReplacement : ' ';
  for (Integer i = 0; i < n; ++i)
    if (dest[i] == 0) dest[i] = repl;
}

// Trims trailing blanks only when discard is set. For example "a b \t" has length 5 and comes back
// as 3.
Integer TrimmedLength(const char* s, Integer len, bool discard) {
  if (discard)
    while (len > 0 && IsBlank(s[len - 1])) --len;
  return len;
}

// Cuts the stream into paragraphs. The text is read into chunks of about
// 64 KB that the list keeps; each paragraph views its piece of a chunk. A
// paragraph that runs over a chunk's end is carried, with the rest of the
// stream, into the next chunk.
class ParagraphReader {
 public:
  // The progress event is held by reference, so it must outlive Run.
  ParagraphReader(TParagraphsList& list, TStream& stream, char nullReplacement, Integer progressInterval,
                  const TRtProgressEvent& progress, bool discardTrailing)
      : list_(list),
        stream_(stream),
        nullReplacement_(nullReplacement),
        progressInterval_(progressInterval),
        progress_(progress),
        discardTrailing_(discardTrailing) {}

  void Run(TRtLineBreak& detected);

 private:
  void FirstChunk();
  bool NextChunk();
  void GiveBackTail(TTextChunk& chunk);
  void Break(char c, TRtLineBreak& detected);
  void FinishParagraph(Integer breakAt, bool isLast);
  void Progress();

  TParagraphsList& list_;
  TStream& stream_;
  const char nullReplacement_;
  const Integer progressInterval_;
  const TRtProgressEvent& progress_;
  const bool discardTrailing_;

  // The chunk being cut; its data never moves while the list holds it.
  char* chunk_ = nullptr;
  Integer filled_ = 0;     // bytes of the chunk read so far
  Integer remaining_ = 0;  // bytes of the stream not read yet
  Integer cur_ = 0;        // next byte to look at
  Integer parStart_ = 0;   // start of the unfinished paragraph in the chunk
  // Index of the first paragraph cut from the current chunk; GiveBackTail re-points that paragraph
  // and every later one.
  Integer firstParInChunk_ = 0;
  char lastBreak_ = 0;     // CR or LF that ended the last paragraph, while a pair may follow
  Byte style_ = 0;           // style codes toggled so far
  Byte paragraphStyle_ = 0;  // style in force at the unfinished paragraph's start
  // MonotonicMs time after which Progress fires again.
  Int64 deadline_ = 0;
};

void ParagraphReader::FirstChunk() {
  // The stream's remaining size is measured by seeking to its end and back to where it was.
  const Int64 pos0 = stream_.Seek(0, soCurrent);
  const Int64 available64 = stream_.Seek(0, soEnd) - pos0;
  stream_.Seek(pos0, soBeginning);
  // A text of 2 GB or more cannot be addressed by a memo position.
  if (available64 > INT32_MAX) RaiseTooLong();
  // A negative difference is read as an empty stream.
  remaining_ = static_cast<Integer>(std::max<Int64>(available64, 0));
  // Paragraphs will point into this buffer, which the list now owns.
  chunk_ = list_.AddChunk(TTextChunk(kChunkText)).Data.get();
  filled_ = std::min(kChunkText, remaining_);
  ReadBlock(stream_, chunk_, filled_, nullReplacement_);
  remaining_ -= filled_;
  // Paragraphs added from here on view this chunk.
  firstParInChunk_ = list_.Count();
}

// Carries the unfinished paragraph into a new chunk and reads on; false at
// the stream's end.
bool ParagraphReader::NextChunk() {
  if (remaining_ == 0) return false;
  // u is the unfinished paragraph's length. With parStart_ 65000 and cur_ 65500, u is 500: the new
  // chunk has 66000 bytes, 500 of them copied and up to 65500 read after them.
  const Integer u = cur_ - parStart_;
  TTextChunk fresh(u + kChunkText);
  std::copy(chunk_ + parStart_, chunk_ + cur_, fresh.Data.get());
  const Integer m = std::min(kChunkText, remaining_);
  ReadBlock(stream_, fresh.Data.get() + u, m, nullReplacement_);
  remaining_ -= m;
  TTextChunk& old = list_.LastChunk();
  // Finished paragraphs still view the old chunk, so it is kept, possibly compacted, and the new
  // one is appended. Otherwise the old one is replaced in place.
  if (parStart_ > 0) {
    GiveBackTail(old);
    chunk_ = list_.AddChunk(std::move(fresh)).Data.get();
  } else {
    // No paragraph ended in the old chunk: nothing views it.
    old = std::move(fresh);
    chunk_ = old.Data.get();
  }
  // The scan resumes right after the carried bytes, which now start the chunk.
  filled_ = u + m;
  cur_ = u;
  parStart_ = 0;
  firstParInChunk_ = list_.Count();
  return true;
}

// A chunk that is mostly unused after its last paragraph is copied to one of
// the size it needs.
void ParagraphReader::GiveBackTail(TTextChunk& chunk) {
  // Bytes before parStart_ are the finished paragraphs' text; the tail beyond it already lives in
  // the fresh chunk.
  if (parStart_ >= kCompactBelow) return;
  TTextChunk copy(parStart_);
  std::copy(chunk.Data.get(), chunk.Data.get() + parStart_, copy.Data.get());
  // Each paragraph cut from this chunk is re-pointed to the copy before the move below releases
  // the old buffer.
  for (Integer i = firstParInChunk_; i < list_.Count(); ++i)
    list_.Par(i).RebaseSharedText(chunk.Data.get(), copy.Data.get());
  chunk = std::move(copy);
}

void ParagraphReader::Break(char c, TRtLineBreak& detected) {
  // The partner character that, right after a break, makes a CR LF or LF CR pair.
  const char other = c == 13 ? 10 : 13;
  // For "a\r\nb": CR at 1 ends "a" and sets parStart_ 2. LF at 2 is then the pair's second half
  // and only moves parStart_ on. In "a\r\rb" the second CR is no partner, so it ends an empty
  // paragraph.
  if (cur_ == parStart_ && lastBreak_ == other) {
    // The second character of a CR LF or LF CR pair.
    ++parStart_;
    lastBreak_ = 0;
    detected = c == 10 ? pbCRLF : pbLFCR;
    return;
  }
  // Each break overwrites detected, so the kind of the last break in the text wins.
  detected = c == 10 ? pbLF : pbCR;
  lastBreak_ = c;
  FinishParagraph(cur_, false);
  parStart_ = cur_ + 1;
  // Time is read only every 16th paragraph; Progress then throttles further by the interval.
  if (progress_ && list_.Count() % 16 == 0) Progress();
}

void ParagraphReader::FinishParagraph(Integer breakAt, bool isLast) {
  const Integer len = TrimmedLength(chunk_ + parStart_, breakAt - parStart_, discardTrailing_);
  TParagraph rec;
  // Start is the global position. Every paragraph but the last adds 2 for its break, whether the
  // break was one byte or two. For "ab\ncd", "ab" starts at 0, "cd" at 4, and the total is 6.
  rec.Start = list_.TotalLength;
  // Until layout each paragraph is one line, so its first line equals its index.
  rec.FirstLine = list_.Count();
  rec.SetStartStyle(paragraphStyle_);
  rec.SetSharedText(chunk_ + parStart_, len);
  // The paragraph starts as a single unwrapped line over its whole text, carrying the style in
  // force at its start.
  rec.SetFirstLine(TLineRecord{0, len, 0, 0, 0, len, rec.StartStyle(), 0});
  list_.TotalLength += len + (isLast ? 0 : 2);
  list_.Add(std::move(rec));
  // style_ has already taken in the codes inside this paragraph, so the next paragraph starts with
  // them.
  paragraphStyle_ = style_;
}

void ParagraphReader::Progress() {
  const Int64 now = MonotonicMs();
  // Fires at most once per progressInterval milliseconds.
  if (now > deadline_) {
    deadline_ = now + progressInterval_;
    progress_(list_);
  }
}

void ParagraphReader::Run(TRtLineBreak& detected) {
  // Bytes the scan stops at: breaks, and style codes when they count.
  std::array<bool, 256> stops{};
  // Breaks always stop the scan.
  stops[13] = stops[10] = true;
  // Style codes stop the scan only in static format; otherwise they are ordinary text.
  if (list_.StaticFormat)
    for (char c : {scItalic, scBold, scHighlight, scAltFont, scUnderline}) stops[static_cast<Byte>(c)] = true;

  deadline_ = MonotonicMs() + progressInterval_;
  FirstChunk();
  for (;;) {
    // At the chunk's end, carry the open paragraph into a new chunk, or stop when the stream is
    // done.
    if (cur_ == filled_ && !NextChunk()) break;
    // Ordinary text up to the next stop, in locals so that it stays in
    // registers.
    const char* const chunk = chunk_;
    const Integer from = cur_;
    Integer i = from;
    while (i < filled_ && !stops[static_cast<Byte>(chunk[i])]) ++i;
    if (i > from) {
      // Ordinary text clears lastBreak_, so a later partner character is not taken as a pair's
      // second half.
      lastBreak_ = 0;
      cur_ = i;
      continue;
    }
    const char c = chunk[cur_];
    if (c == 13 || c == 10)
      Break(c, detected);
    else
      style_ = static_cast<Byte>(style_ ^ StyleCodeBit(c));
    ++cur_;
  }
  // The rest becomes the last paragraph with no break added. A text ending in a break thus gets an
  // empty last paragraph, and an empty stream gives one empty paragraph.
  FinishParagraph(filled_, true);
}

}  // namespace

void ReadParagraphs(TParagraphsList& list, TStream& stream, char nullReplacement,
                    Integer progressInterval, const TRtProgressEvent& progress,
                    TRtLineBreak& detected, bool discardTrailing) {
  // Whatever was read, also when reading failed, is laid out and scanned
  // from the start.
  struct Bookkeeping {
    TParagraphsList& l;
    ~Bookkeeping() {
      l.Changed = 0;
      l.FirstLineAffected = 0;
      l.FirstToReformat = 0;
      // Every paragraph lies in the scan window, so FirstToScan 0 through LastToScan Count lets
      // FormatStep lay them all out. TotalLines equals Count since each is one line so far.
      l.LastFormatted = l.Count() - 1;
      l.LastTouched = 0;
      l.LastKnownFormatted = -1;
      l.FirstToScan = 0;
      l.LastToScan = l.Count();
      l.TotalLines = l.Count();
    }
  };
  {
    Bookkeeping bookkeeping{list};
    ParagraphReader(list, stream, nullReplacement, progressInterval, progress, discardTrailing).Run(detected);
  }
  // Not reached when reading threw; the exception leaves first.
  list.CheckInvariants();
}

void WriteParagraphs(TParagraphsList& list, TStream& stream, bool cleanCodes,
                     Integer progressInterval, const TRtProgressEvent& progress,
                     TRtLineBreak kind, bool discardTrailing) {
  const std::string_view brk = LineBreakString(kind);
  Int64 last = MonotonicMs();
  auto write = [&](const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      // Each Write call takes at most 1 GB, so the size fits an Integer.
      const Integer chunk = static_cast<Integer>(std::min<size_t>(n - done, 1u << 30));
      const Integer put = stream.Write(p + done, chunk);
      // A write that accepts nothing is treated as failure rather than retried.
      if (put <= 0) throw EWriteError("Stream write error");
      done += static_cast<size_t>(put);
    }
  };
  for (Integer i = 0; i < list.Count(); ++i) {
    std::string_view text = list.Par(i).View();
    std::string cleaned;
    // Style codes are stripped only when asked and only in static format, where they are markup
    // rather than text.
    if (cleanCodes && list.StaticFormat) {
      cleaned = CleanStyleCodes(text);
      text = cleaned;
    }
    size_t n = text.size();
    if (discardTrailing)
      while (n > 0 && IsBlank(text[n - 1])) --n;
    write(text.data(), n);
    // The break goes only between paragraphs. A text whose last paragraph is empty therefore ends
    // in a break, which the reader turns back into that empty paragraph.
    if (i + 1 < list.Count()) write(brk.data(), brk.size());
    if (progress) {
      const Int64 now = MonotonicMs();
      if (now - last > progressInterval) {
        last = now;
        progress(list);
      }
    }
  }
  // One final call after the last paragraph, whatever the interval.
  if (progress) progress(list);
}

// ---------------------------------------------------------------------------
// TRtMemoModel

TRtMemoModel::TRtMemoModel() { Clear(); }

TRtMemoModel::~TRtMemoModel() {
  // Also removes this memo from the highlighter's list, so the highlighter's destructor never
  // reaches a deleted memo.
  SetHighlighter(nullptr);
  // Navigators outlive nothing of ours; detach the ones still listed.
  for (TRtNavigator* nav : navigators_) {
    // Clearing memo_ makes the navigator's own Unlist a no-op later, so it never touches this memo
    // after it is gone.
    nav->memo_ = nullptr;
    nav->list_ = nullptr;
    nav->Invalidate();
  }
}

// The memo is listed in the highlighter's memos_ so either side can detach from the other.
void TRtMemoModel::SetHighlighter(TRtHighlighter* h) {
  if (h == highlighter_) return;
  if (highlighter_ != nullptr) {
    auto& v = highlighter_->memos_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  highlighter_ = h;
  if (h != nullptr) h->memos_.push_back(this);
  // Layout is invalidated and the pfKeywords flag cleared on every paragraph, since the
  // highlighter decides them.
  Paragraphs.InvalidateLayout();
  for (Integer i = 0; i < Paragraphs.Count(); ++i) Paragraphs.Par(i).Flags &= static_cast<Byte>(~pfKeywords);
}

TRtHighlighter::~TRtHighlighter() {
  // Iterates a copy, since each SetHighlighter call erases its memo from memos_.
  const auto memos = memos_;
  for (TRtMemoModel* m : memos) m->SetHighlighter(nullptr);
}

// The base highlighter scans nothing, and its hooks report false.
void TRtHighlighter::Scan(TRtNavigator&, TRtNavigator&, Integer) {}
bool TRtHighlighter::StartHook(TRtNavigator&, TRtNavigator&, Integer) { return false; }
bool TRtHighlighter::StopHook(TRtNavigator&, TRtNavigator&, Integer) { return false; }
void TRtHighlighter::Reserved() {}

// Width of a space in width table 0, at least 1. TRtLineWalker multiplies it by TabStops to get
// the tab unit.
Integer TRtMemoModel::MemoSpaceWidth() {
  const auto* t = Widths.Table(0);
  return t != nullptr && (*t)[' '] > 0 ? (*t)[' '] : 1;
}

namespace {

// After the whole text was replaced: no widest line known yet, and every
// navigator back at the start.
void Rewind(TRtMemoModel& memo) {
  memo.WidestLine = 0;
  memo.WidestLineFirst = 0;
  for (TRtNavigator* nav : memo.Navigators()) {
    nav->Invalidate();
    nav->SetPosition(0);
  }
}

}  // namespace

// A memo always holds at least one paragraph. Clear leaves one empty paragraph, one line, and a
// scan window of just paragraph 0.
void TRtMemoModel::Clear() {
  Paragraphs.Clear();
  Paragraphs.Add(TParagraph{});
  Paragraphs.TotalLines = 1;
  Paragraphs.FirstToReformat = 0;
  Paragraphs.FirstLineAffected = 0;
  Paragraphs.LastFormatted = 0;
  Paragraphs.LastTouched = -1;
  Paragraphs.LastKnownFormatted = -1;
  Paragraphs.FirstToScan = 0;
  Paragraphs.LastToScan = 0;
  Rewind(*this);
  // True marks a change of the whole text; ReplaceText passes false.
  if (OnTextChanged) OnTextChanged(true);
}

void TRtMemoModel::LoadFromStream(TStream& stream) {
  Paragraphs.Clear();
  // Starts from the current setting, so a text with no break at all leaves LineBreak as it was.
  TRtLineBreak detected = LineBreak;
  try {
    ReadParagraphs(Paragraphs, stream, NullReplacement, ProgressInterval, OnProgress, detected, DiscardTrailing);
  } catch (...) {
    // Never leave a memo without a paragraph.
    if (Paragraphs.Count() == 0) Clear();
    throw;
  }
  if (AutoLineBreak) LineBreak = detected;
  Rewind(*this);
  if (OnTextChanged) OnTextChanged(true);
}

void TRtMemoModel::SaveToStream(TStream& stream) {
  WriteParagraphs(Paragraphs, stream, CodeCleaning, ProgressInterval, OnProgress, LineBreak, DiscardTrailing);
}

// Ends are swapped into order and clamped to [0, TotalLength]. Returns where b stands after the
// insertion.
Integer TRtMemoModel::ReplaceText(Integer from, Integer to, std::string_view text, bool preserveStyle) {
  if (to < from) std::swap(from, to);
  from = std::clamp(from, 0, Paragraphs.TotalLength);
  to = std::clamp(to, 0, Paragraphs.TotalLength);
  // The text may view the memo's own paragraphs; take a copy first.
  const std::string copy(text);
  TRtNavigator a(nullptr, &Paragraphs), b(nullptr, &Paragraphs);
  a.SetPosition(from);
  b.SetPosition(to);
  InsertTextIntoParagraphs(Paragraphs, copy, a, b, preserveStyle, DiscardTrailing);
  // Listed navigators keep their numeric positions, clamped to the new length, and are not shifted
  // by the edit. A navigator at 50 stays at 50 after positions 0 to 10 are deleted.
  for (TRtNavigator* nav : navigators_) {
    const Integer pos = std::min(nav->Position(), Paragraphs.TotalLength);
    nav->Invalidate();
    nav->SetPosition(pos);
  }
  if (OnTextChanged) OnTextChanged(false);
  return b.Position();
}

void TRtMemoModel::SetText(std::string_view text) {
  // One notice for the whole change, after it.
  auto notice = std::move(OnTextChanged);
  OnTextChanged = nullptr;
  const std::string copy(text);
  // Clear runs while OnTextChanged is detached, so it sends no notice of its own.
  Clear();
  OnTextChanged = std::move(notice);
  if (!copy.empty()) {
    TRtNavigator a(nullptr, &Paragraphs);
    TRtNavigator b(nullptr, &Paragraphs);
    // Both ends sit at position 0 of the cleared memo, so the text is inserted there.
    InsertTextIntoParagraphs(Paragraphs, copy, a, b, false, false);
    // Rewind inside Clear already put every navigator at 0; invalidating them again drops caches
    // into the paragraphs the insertion replaced.
    for (TRtNavigator* nav : navigators_) nav->Invalidate();
  }
  if (OnTextChanged) OnTextChanged(true);
}

// ---------------------------------------------------------------------------
// TRtNavigator

TRtNavigator::TRtNavigator(TRtMemoModel* memo, TParagraphsList* list)
    : memo_(memo), list_(list != nullptr ? list : (memo != nullptr ? &memo->Paragraphs : nullptr)) {
  // Only navigators given a memo are listed. Only listed ones are re-seeked after edits and
  // detached when the memo dies.
  if (memo_ != nullptr) memo_->navigators_.push_back(this);
}

TRtNavigator::~TRtNavigator() {
  // Unlisted before OnDestroy runs, so the handler never sees this navigator in the memo's list.
  Unlist();
  if (OnDestroy) OnDestroy(*this);
}

void TRtNavigator::Unlist() {
  if (memo_ == nullptr) return;
  auto& v = memo_->navigators_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  memo_ = nullptr;
}

// Keeps only pos_; the next query resolves the paragraph again.
void TRtNavigator::Invalidate() {
  par_ = nullptr;
  parIndex_ = -1;
  offset_ = -1;
  runIndex_ = -1;
  lineIndex_ = -1;
}

// Copies position and cache only; the other navigator's memo listing and OnDestroy are not taken.
void TRtNavigator::Assign(const TRtNavigator& other) {
  pos_ = other.pos_;
  par_ = other.par_;
  parIndex_ = other.parIndex_;
  lineIndex_ = other.lineIndex_;
  offset_ = other.offset_;
  runIndex_ = other.runIndex_;
}

// Guesses the paragraph from the position's share of the text, then walks. With pos 500, 102
// paragraphs and a length of 1000, the guess is 500*100/1000 = 50. Int64 keeps the product from
// overflowing.
void TRtNavigator::Resolve() {
  if (par_ != nullptr) return;
  TParagraphsList& l = *list_;
  const Integer count = l.Count();
  if (count == 0) RaiseIndex();
  Integer idx = 0;
  if (l.TotalLength > 0)
    idx = static_cast<Integer>(static_cast<Int64>(pos_) * (count - 2) / l.TotalLength);
  idx = std::clamp(idx, 0, count - 1);
  while (idx > 0 && pos_ < l.Par(idx).Start) --idx;
  while (idx < count - 1 && l.Par(idx).Start + l.Par(idx).Length() + 1 < pos_) ++idx;
  par_ = &l.Par(idx);
  parIndex_ = idx;
  // Offset Length is the CR position and Length+1 the LF position, as Char shows.
  offset_ = std::clamp(pos_ - par_->Start, 0, par_->Length() + 1);
  runIndex_ = -1;
  lineIndex_ = -1;
}

void TRtNavigator::SetPosition(Integer p) {
  // A forward move within the same paragraph and its break keeps the cache and advances the run
  // and line indexes rather than recomputing them.
  if (par_ != nullptr && p >= pos_ && p <= par_->Start + par_->Length() + 1) {
    offset_ += p - pos_;
    pos_ = p;
    if (runIndex_ >= 0)
      while (runIndex_ < par_->RunCount() && par_->Run(runIndex_).Start < offset_) ++runIndex_;
    if (lineIndex_ >= 0)
      while (lineIndex_ < par_->LineCount() - 1 && par_->GetLine(lineIndex_).End <= offset_)
        ++lineIndex_;
    return;
  }
  runIndex_ = -1;
  lineIndex_ = -1;
  pos_ = p;
  // Any other move keeps the paragraph only if the position is still inside it; otherwise
  // everything is resolved again on the next query.
  if (par_ != nullptr && p >= par_->Start && p <= par_->Start + par_->Length() + 1) {
    offset_ = p - par_->Start;
  } else {
    par_ = nullptr;
    parIndex_ = -1;
    offset_ = -1;
  }
}

Integer TRtNavigator::ParagraphIndex() {
  Resolve();
  return parIndex_;
}

TParagraph& TRtNavigator::Paragraph() {
  Resolve();
  return *par_;
}

Integer TRtNavigator::Offset() {
  Resolve();
  return offset_;
}

// The run and line indexes are 0 because the paragraph's start is the first line's start.
void TRtNavigator::GoToParagraph(Integer i) {
  par_ = &list_->Par(i);
  parIndex_ = i;
  pos_ = par_->Start;
  offset_ = 0;
  runIndex_ = 0;
  lineIndex_ = 0;
}

// Clamps to [0, Length], so a break position is never produced. Only indexes that were already
// cached are recomputed.
void TRtNavigator::SetOffset(Integer n) {
  Resolve();
  n = std::clamp(n, 0, par_->Length());
  offset_ = n;
  pos_ = par_->Start + n;
  if (runIndex_ >= 0) {
    runIndex_ = 0;
    while (runIndex_ < par_->RunCount() && par_->Run(runIndex_).Start < n) ++runIndex_;
  }
  if (lineIndex_ >= 0) {
    lineIndex_ = 0;
    while (lineIndex_ + 1 < par_->LineCount() && par_->GetLine(lineIndex_ + 1).Start < n)
      ++lineIndex_;
  }
}

// The index of the first run starting at or after the offset; runs before it are already in force.
Integer TRtNavigator::RunIndex() {
  Resolve();
  if (runIndex_ < 0) {
    runIndex_ = 0;
    while (runIndex_ < par_->RunCount() && par_->Run(runIndex_).Start < offset_) ++runIndex_;
  }
  return runIndex_;
}

// With line ends 10, 20, 25 and offset 20, the search settles on index 2, the first end past 20.
// Unlike SetOffset, a line's start offset falls on that line.
Integer TRtNavigator::LineIndex() {
  Resolve();
  if (lineIndex_ < 0) {
    // The first line ending after the offset, else the last; line ends never
    // decrease, so a long paragraph is searched by halves.
    Integer lo = 0, hi = par_->LineCount() - 1;
    while (lo < hi) {
      const Integer mid = lo + (hi - lo) / 2;
      if (par_->GetLine(mid).End > offset_)
        hi = mid;
      else
        lo = mid + 1;
    }
    lineIndex_ = lo;
  }
  return lineIndex_;
}

Integer TRtNavigator::GlobalLine() { return Paragraph().FirstLine + LineIndex(); }

Integer TRtNavigator::Column() { return Offset() - par_->GetLine(LineIndex()).Start; }

// Clamps the column to the line's length; lineIndex_ stays valid, while the run index is dropped.
void TRtNavigator::SetColumn(Integer c) {
  const TLineRecord line = Paragraph().GetLine(LineIndex());
  offset_ = line.Start + std::min(std::max(c, 0), line.End - line.Start);
  pos_ = par_->Start + offset_;
  runIndex_ = -1;
}

void TRtNavigator::GoToDisplayLine(Integer n) {
  TParagraphsList& l = *list_;
  const Integer count = l.Count();
  // Without word wrap each paragraph is one display line, so n is simply a paragraph index.
  if (memo_ != nullptr && !memo_->WordWrap) {
    GoToParagraph(std::clamp(n, 0, count - 1));
    return;
  }
  n = std::clamp(n, 0, std::max(l.TotalLines - 1, 0));
  Integer idx = 0;
  // Same proportional guess as Resolve, over lines instead of positions, then a walk on FirstLine.
  if (l.TotalLines > 0) idx = static_cast<Integer>(static_cast<Int64>(n) * (count - 2) / l.TotalLines);
  idx = std::clamp(idx, 0, count - 1);
  while (idx > 0 && l.Par(idx).FirstLine > n) --idx;
  while (idx < count - 1 && l.Par(idx + 1).FirstLine <= n) ++idx;
  par_ = &l.Par(idx);
  parIndex_ = idx;
  lineIndex_ = std::clamp(n - par_->FirstLine, 0, par_->LineCount() - 1);
  const TLineRecord line = par_->GetLine(lineIndex_);
  offset_ = line.Start;
  // The line record holds the run in force at its start, so the run index needs no search.
  runIndex_ = line.Run;
  pos_ = par_->Start + offset_;
}

char TRtNavigator::Char() {
  Resolve();
  const Integer len = par_->Length();
  if (offset_ < len) return par_->Chars()[offset_];
  // Beyond the text the navigator stands on the break: CR at offset Length, LF at Length+1.
  return offset_ == len ? 13 : 10;
}

// Style is zero unless static format is on. Otherwise it is the line's start style with the codes
// between the line start and the offset applied.
Byte TRtNavigator::Style() {
  Resolve();
  if (!list_->StaticFormat) return 0;
  const TLineRecord line = par_->GetLine(LineIndex());
  const Integer upto = std::min(offset_, par_->Length());
  return ApplyStyleCodes(line.Style, par_->Chars() + line.Start, std::max(upto - line.Start, 0));
}

TRtAttributes TRtNavigator::CurrentAttributes() {
  const Integer ri = RunIndex();
  // The last run before the offset decides; with none, the paragraph's own attributes apply.
  return ri > 0 ? par_->Run(ri - 1).Attrs : par_->Attributes();
}

// Moves the run index past runs that start exactly at the offset, so a run inserted next follows
// them.
void TRtNavigator::SkipRunsHere() {
  Integer ri = RunIndex();
  while (ri < par_->RunCount() && par_->Run(ri).Start == offset_) ++ri;
  runIndex_ = ri;
}

// Finds the last run start before the offset, in this paragraph or the nearest earlier one with
// runs. Returns false, without moving, if none exists or it lies before limit.
bool TRtNavigator::PrevRunStart(Integer limit) {
  Resolve();
  TParagraphsList& l = *list_;
  Integer p = parIndex_;
  Integer target = -1;
  for (Integer i = par_->RunCount() - 1; i >= 0; --i)
    if (par_->Run(i).Start < offset_) {
      target = par_->Start + par_->Run(i).Start;
      break;
    }
  while (target < 0 && p > 0) {
    --p;
    const TParagraph& q = l.Par(p);
    if (q.RunCount() > 0) target = q.Start + q.Run(q.RunCount() - 1).Start;
  }
  if (target < 0 || target < limit) return false;
  SetPosition(target);
  lineIndex_ = -1;
  return true;
}

// Mirror of PrevRunStart: the first run start after the offset, searched forward, refused beyond
// limit.
bool TRtNavigator::NextRunStart(Integer limit) {
  Resolve();
  TParagraphsList& l = *list_;
  Integer p = parIndex_;
  Integer target = -1;
  for (Integer i = 0; i < par_->RunCount(); ++i)
    if (par_->Run(i).Start > offset_) {
      target = par_->Start + par_->Run(i).Start;
      break;
    }
  while (target < 0 && p < l.Count() - 1) {
    ++p;
    const TParagraph& q = l.Par(p);
    if (q.RunCount() > 0) target = q.Start + q.Run(0).Start;
  }
  if (target < 0 || target > limit) return false;
  Invalidate();
  SetPosition(target);
  return true;
}

// The new run's start is clamped to the text length, so a navigator on a break adds the run at the
// paragraph's end. The index then moves past it.
void TRtNavigator::InsertRun(const TRtAttributes& attrs) {
  const Integer ri = RunIndex();
  auto& runs = par_->Runs();
  runs.insert(runs.begin() + ri, TRtRun{std::min(offset_, par_->Length()), attrs});
  runIndex_ = ri + 1;
}

// Requires a run starting exactly at the offset; RunIndex finds the first run at or after it.
void TRtNavigator::DeleteRun() {
  const Integer ri = RunIndex();
  if (ri >= par_->RunCount() || par_->Run(ri).Start != offset_)
    throw Exception("Internal RtMemo error");
  auto& runs = par_->Runs();
  runs.erase(runs.begin() + ri);
  lineIndex_ = -1;
}

// Breaks come out as CR LF and count as two of n. From offset 1 of "ab","cd" with n 4 the result
// is "b\r\nc". A navigator between CR and LF yields only the LF. Copying stops at the last
// paragraph's end.
std::string TRtNavigator::CopyText(Integer n) {
  Resolve();
  std::string out;
  TParagraphsList& l = *list_;
  Integer p = parIndex_;
  Integer o = offset_;
  while (n > 0 && p < l.Count()) {
    const TParagraph& q = l.Par(p);
    const Integer len = q.Length();
    if (o < len) {
      const Integer k = std::min(n, len - o);
      out.append(q.Chars() + o, static_cast<size_t>(k));
      n -= k;
      o += k;
      continue;
    }
    if (p == l.Count() - 1) break;
    if (o == len) {
      out += '\r';
      --n;
      if (n == 0) break;
    }
    out += '\n';
    --n;
    ++p;
    o = 0;
  }
  return out;
}

// First skips separators backwards, crossing paragraph starts, then skips word characters back to
// the word's start.
void TRtNavigator::WordLeft(const TCharSet& seps) {
  Resolve();
  TParagraphsList& l = *list_;
  Integer p = parIndex_;
  Integer o = std::min(offset_, par_->Length());
  for (;;) {
    if (o == 0) {
      if (p == 0) break;
      --p;
      o = l.Par(p).Length();
      continue;
    }
    if (InSet(seps, l.Par(p).Chars()[o - 1]))
      --o;
    else
      break;
  }
  const char* t = l.Par(p).Chars();
  while (o > 0 && !InSet(seps, t[o - 1])) --o;
  GoToParagraph(p);
  SetOffset(o);
}

// At a paragraph's end the move only goes to the next paragraph's start. Otherwise it skips the
// rest of the word, then the separators after it, within the paragraph.
void TRtNavigator::WordRight(const TCharSet& seps) {
  Resolve();
  TParagraphsList& l = *list_;
  Integer p = parIndex_;
  Integer o = std::min(offset_, par_->Length());
  Integer len = par_->Length();
  if (o == len) {
    if (p < l.Count() - 1) {
      GoToParagraph(p + 1);
    }
    return;
  }
  const Integer from = o;
  while (o < len && !InSet(seps, l.Par(p).Chars()[o])) ++o;
  if (o == from && o == len && p < l.Count() - 1) {
    ++p;
    o = 0;
    len = l.Par(p).Length();
  }
  while (o < len && InSet(seps, l.Par(p).Chars()[o])) ++o;
  GoToParagraph(p);
  SetOffset(o);
}

// WordEnd and WordStart stay inside the current paragraph.
void TRtNavigator::WordEnd(const TCharSet& seps) {
  Resolve();
  Integer o = std::min(offset_, par_->Length());
  while (o < par_->Length() && !InSet(seps, par_->Chars()[o])) ++o;
  SetOffset(o);
}

void TRtNavigator::WordStart(const TCharSet& seps) {
  Resolve();
  Integer o = std::min(offset_, par_->Length());
  while (o > 0 && !InSet(seps, par_->Chars()[o - 1])) --o;
  SetOffset(o);
}

// ---------------------------------------------------------------------------
// Background formatting

bool TRtMemoModel::FormatPending() const {
  const TParagraphsList& l = Paragraphs;
  return l.LastToScan >= 0 && l.FirstToScan < l.Count() && l.FirstToScan <= l.LastToScan;
}

// Lays out paragraphs lacking pfLayoutOk from FirstToScan on, while renumbering FirstLine as a
// running sum of line counts. At least one paragraph is laid out per call. maxMs or maxParagraphs
// of zero or less lift that limit. During an update it returns an empty result.
TRtMemoModel::TFormatStepResult TRtMemoModel::FormatStep(Integer maxMs, Integer maxParagraphs) {
  TFormatStepResult out;
  if (Updating()) return out;
  TParagraphsList& l = Paragraphs;
  const auto markEmpty = [&] {
    l.FirstToScan = l.Count();
    l.LastToScan = -1;
  };
  if (!FormatPending()) {
    markEmpty();
    out.Done = true;
    return out;
  }
  const Int64 began = MonotonicMs();
  if (lastProgressMs_ < 0) lastProgressMs_ = began;
  Integer i = std::max(l.FirstToScan, 0);
  Integer running = l.Par(i).FirstLine;
  // Later first lines move once at the end, not after every paragraph.
  const auto budgetLeft = [&] {
    if (out.LaidOut == 0) return true;
    if (maxParagraphs > 0 && out.LaidOut >= maxParagraphs) return false;
    return maxMs <= 0 || MonotonicMs() - began < maxMs;
  };
  // The key pass may push the window's end on while we go.
  for (; i < l.Count() && i <= l.LastToScan; ++i) {
    TParagraph& par = l.Par(i);
    // The budget is checked only before a paragraph that needs layout; ones already laid out just
    // get their FirstLine.
    if (!(par.Flags & pfLayoutOk) && !budgetLeft()) break;
    par.FirstLine = running;
    if (!(par.Flags & pfLayoutOk)) {
      // The keyword start and stop pass runs first when the paragraph has not had it.
      if (!(par.Flags & pfKeysMarked)) ApplyStartStopPass(*this, i, i);
      Integer first = 0, last = 0;
      out.LineDelta += FormatParagraphLines(*this, true, i, ClientWidth, true, first, last, false).LineDelta;
      ++out.LaidOut;
    }
    running += par.LineCount();
  }
  // Paragraphs past the stop move by one shift. If paragraph i still says 40 while the running
  // count is 43, all of them move by 3.
  if (i < l.Count()) {
    const Integer shift = running - l.Par(i).FirstLine;
    l.ShiftFirstLines(i, shift);
  }
  l.CheckInvariants();
  if (out.LaidOut > 0)
    for (TRtNavigator* nav : navigators_) nav->lineIndex_ = -1;
  l.FirstToScan = i;
  const Int64 now = MonotonicMs();
  // A finished window is emptied and always reported; otherwise progress is reported at most once
  // per ProgressInterval.
  if (i >= l.Count() || i > l.LastToScan) {
    markEmpty();
    out.Done = true;
    lastProgressMs_ = now;
    if (OnProgress) OnProgress(l);
  } else if (now - lastProgressMs_ > ProgressInterval) {
    lastProgressMs_ = now;
    if (OnProgress) OnProgress(l);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Navigator pixel queries


TRtLineWalker::TRtLineWalker(TRtMemoModel& memo, const TParagraph& par, const TLineRecord& line)
    : memo_(memo), par_(par), line_(line), style_(line.Style) {
  // Slack is the pixel room left on the line; alignment puts the line at the left margin, after
  // all the slack, or after half of it.
  const Integer slack = memo.ClientWidth - memo.RightMargin - line.NarrowWidth - memo.LeftMargin;
  justify_ = memo.Justified && line.JustSpaces > 0;
  if (justify_ || memo.Alignment == taLeftJustify || slack <= 0)
    x_ = memo.LeftMargin;
  else if (memo.Alignment == taRightJustify)
    x_ = memo.LeftMargin + slack;
  else
    x_ = memo.LeftMargin + slack / 2;
  if (justify_) {
    // Slack 10 over 4 spaces gives per_ 2, rem_ 2 and acc_ 1. The spaces then get 2, 3, 2, 3
    // pixels, 10 in all.
    per_ = std::max(slack, 0) / line.JustSpaces;
    rem_ = std::max(slack, 0) % line.JustSpaces;
    acc_ = rem_ / 2;
    // Blanks at the line's end are not stretched.
    lastWordEnd_ = line.End;
    while (lastWordEnd_ > line.Start && IsBlank(par.Chars()[lastWordEnd_ - 1])) --lastWordEnd_;
  }
  runNext_ = 0;
  attrs_ = par.Attributes();
  while (runNext_ < par.RunCount() && par.Run(runNext_).Start <= line.Start) attrs_ = par.Run(runNext_++).Attrs;
  i_ = line.Start;
  // Positive TabStops counts spaces; negative gives pixels directly. TabStops 4 with a 6-pixel
  // space makes 24.
  tabUnit_ = memo.TabStops > 0 ? memo.TabStops * memo.MemoSpaceWidth() : -memo.TabStops;
}

// Width also moves acc_ on for a stretched space, so it must be called once per character, each
// time followed by Step.
Integer TRtLineWalker::Width() {
  while (runNext_ < par_.RunCount() && par_.Run(runNext_).Start <= i_) attrs_ = par_.Run(runNext_++).Attrs;
  if (i_ >= par_.Length()) return 0;
  const char c = par_.Chars()[i_];
  if (memo_.Paragraphs.StaticFormat && IsStyleCode(c)) return 0;
  if (c == '\t') {
    if (tabUnit_ <= 0) return 0;
    const Integer rel = x_ - memo_.LeftMargin;
    // A tab reaches the next multiple of the unit from the left margin: at 30 with unit 24, it is
    // 48-30 = 18 wide.
    return (rel / tabUnit_ + 1) * tabUnit_ - rel;
  }
  const auto* t = memo_.Widths.Table(FontStyleOf(style_, attrs_));
  Integer w = t != nullptr ? (*t)[static_cast<Byte>(c)] : 0;
  // Each stretched space gets the even share; the remainder goes one pixel
  // at a time as the accumulator (started at half of it) reaches the count,
  // so the line ends exactly at the right edge.
  if (justify_ && c == ' ' && i_ >= line_.JustStart && i_ < lastWordEnd_) {
    w += per_;
    acc_ += rem_;
    if (acc_ >= line_.JustSpaces) {
      ++w;
      acc_ -= line_.JustSpaces;
    }
  }
  return w;
}

void TRtLineWalker::Step(Integer w) {
  const char c = par_.Chars()[i_];
  if (memo_.Paragraphs.StaticFormat && IsStyleCode(c)) style_ = static_cast<Byte>(style_ ^ StyleCodeBit(c));
  x_ += w;
  ++i_;
}

// Sums the widths from the line start up to the offset, then subtracts the horizontal scroll.
Integer TRtNavigator::ColumnToX() {
  Resolve();
  TRtMemoModel& memo = *memo_;
  const TLineRecord line = par_->GetLine(LineIndex());
  TRtLineWalker walk(memo, *par_, line);
  const Integer upto = std::min(offset_, line.End);
  while (walk.Pos() < upto) walk.Step(walk.Width());
  return walk.X() - memo.HScrollOffset;
}

void TRtNavigator::XToColumn(Integer x) {
  Resolve();
  TRtMemoModel& memo = *memo_;
  const TLineRecord line = par_->GetLine(LineIndex());
  TRtLineWalker walk(memo, *par_, line);
  x += memo.HScrollOffset;
  // Past the text of a wrapped line the caret stays on that line, before the
  // blank that broke it (as End puts it): the line's end offset is already
  // the next line's start, which would skip a line going down and stick
  // there going up.
  Integer column = line.End - line.Start;
  if (LineIndex() < par_->LineCount() - 1 && column > 0) --column;
  while (!walk.AtEnd()) {
    const Integer w = walk.Width();
    // A point before a character's middle lands before it. For a character at 100 that is 10 wide,
    // x 104 gives its column and x 106 the next.
    if (walk.X() + w / 2 > x) {
      column = walk.Pos() - line.Start;
      break;
    }
    walk.Step(w);
  }
  SetColumn(column);
}

void TRtNavigator::PointToPosition(Integer x, Integer y) {
  TRtMemoModel& memo = *memo_;
  const Integer lh = std::max(memo.LineHeight, 1);
  // The display line comes from y and the vertical scroll; below the last line the navigator goes
  // to the text's end.
  const Integer line = (y + memo.VScrollOffset) / lh;
  if (line >= list_->TotalLines) {
    Invalidate();
    SetPosition(list_->TotalLength);
    return;
  }
  GoToDisplayLine(line);
  XToColumn(x);
}

POINT TRtNavigator::PositionToPoint() {
  TRtMemoModel& memo = *memo_;
  POINT pt;
  pt.x = ColumnToX();
  // Baseline of the navigator's display line in client coordinates.
  pt.y = GlobalLine() * memo.LineHeight + memo.BaselineOffset - memo.VScrollOffset;
  return pt;
}

Integer TRtNavigator::CharWidth() {
  Resolve();
  // No width on or past the paragraph's break.
  if (offset_ >= par_->Length()) return 0;
  const TLineRecord line = par_->GetLine(LineIndex());
  TRtLineWalker walk(*memo_, *par_, line);
  while (walk.Pos() < offset_) walk.Step(walk.Width());
  return walk.Width();
}

// ---------------------------------------------------------------------------
// Attribute ranges and the keyword pass

namespace {

// The ends of a range in text order: their paragraphs and their offsets
// there, cut to the paragraph's length.
struct TParRange {
  TRtNavigator* a;
  TRtNavigator* b;
  Integer sp, ep, so, eo;
};

// Orders the two navigators by position. Offsets are cut to the text, so an end on a break counts
// as the paragraph's end.
TParRange OrderedRange(TParagraphsList& l, TRtNavigator& start, TRtNavigator& end) {
  TParRange r;
  r.a = &start;
  r.b = &end;
  if (r.b->Position() < r.a->Position()) std::swap(r.a, r.b);
  r.sp = r.a->ParagraphIndex();
  r.ep = r.b->ParagraphIndex();
  r.so = std::min(r.a->Offset(), l.Par(r.sp).Length());
  r.eo = std::min(r.b->Offset(), l.Par(r.ep).Length());
  return r;
}

}  // namespace

// Removes the runs inside the range and puts a run with the new attributes at its start. A run at
// its end restores the attributes that were in force there. Paragraphs after the first take the
// new attributes as their base.
void SetRangeAttributes(TRtMemoModel& memo, TRtNavigator& start, TRtNavigator& end,
                        const TRtAttributes& attrs, bool noteEdit, bool set) {
  TParagraphsList& l = memo.Paragraphs;
  const auto [a, b, sp, ep, so, eo] = OrderedRange(l, start, end);
  const Integer endPos = l.Par(ep).Start + eo;
  if (noteEdit) l.NoteEdit(sp, a->LineIndex(), ep);

  TRtAttributes remembered = a->CurrentAttributes();
  TRtAttributes given = attrs;
  // Setting marks the start run as carrying. Clearing drops all flags, and the start run is then
  // added only if Carries() still holds for them.
  if (set)
    given.Flags |= rafCarries;
  else
    given.Flags = 0;

  const TRtAttrRef shared = std::make_shared<const TRtAttributes>(given);
  for (Integer p = sp; p <= ep; ++p) {
    TParagraph& par = l.Par(p);
    par.Flags &= static_cast<Byte>(~pfLayoutOk);
    if (par.HasExtra()) {
      std::vector<TRtRun> kept;
      for (const TRtRun& run : par.Runs()) {
        // In the first paragraph only runs at or after so are inside; in the last only those
        // before eo; in between all of them.
        const bool inside = (p != sp || run.Start >= so) && (p != ep || run.Start < eo);
        if (inside)
          remembered = run.Attrs;
        else
          kept.push_back(run);
      }
      par.Runs() = std::move(kept);
    }
    // Paragraphs after the first share one attributes object as their base.
    if (p > sp) par.ShareAttributes(shared);
  }

  // Keeps runs sorted by start; with unlessRunHere nothing is added where a run already starts.
  const auto insertRun = [&](Integer p, Integer offset, const TRtAttributes& at, bool unlessRunHere) {
    auto& runs = l.Par(p).Runs();
    auto it = runs.begin();
    while (it != runs.end() && it->Start < offset) ++it;
    if (unlessRunHere && it != runs.end() && it->Start == offset) return;
    runs.insert(it, TRtRun{offset, at});
  };
  if (set || given.Carries()) insertRun(sp, so, given, false);
  // A run already starting at the end decides what follows; one put before it
  // would be dead and would pile up with every pass.
  if (endPos < l.TotalLength && (set || remembered.Carries())) insertRun(ep, eo, remembered, true);

  // Run lists changed, so every listed navigator re-resolves at its same position.
  for (TRtNavigator* nav : memo.Navigators()) {
    const Integer pos = nav->Position();
    nav->Invalidate();
    nav->SetPosition(pos);
  }
  a->Invalidate();
  a->SetPosition(l.Par(sp).Start + so);
  b->Invalidate();
  b->SetPosition(endPos);
}

void ApplyKeywordPass(TRtMemoModel& memo, TRtNavigator& start, TRtNavigator& end) {
  TKeywordList& kw = memo.Keywords;
  // The highlighter scans first, whether or not keyword matching follows.
  if (memo.Highlighter() != nullptr) memo.Highlighter()->Scan(start, end, kw.Count());
  if (!memo.ApplyKeyWords || kw.Count() == 0) return;
  TParagraphsList& l = memo.Paragraphs;
  const auto [a, b, sp, ep, so, eo] = OrderedRange(l, start, end);
  const Integer longest = kw.LongestLength();
  // Matched and protected bytes are overwritten with this marker so no later keyword can match
  // there. Keywords earlier in the list therefore win overlaps.
  constexpr char kTaken = 5;

  struct Match {
    Integer keyword, pos, length;
  };
  std::vector<Match> matches;
  for (Integer p = sp; p <= ep; ++p) {
    const TParagraph& par = l.Par(p);
    const Integer len = par.Length();
    // The window widens by the longest keyword so matches crossing the range's ends are found.
    // With so 20 and longest 6 it starts at 13.
    const Integer from = p == sp ? std::max(0, so - longest - 1) : 0;
    const Integer to = p == ep ? std::min(len, eo + longest) : len;
    if (to <= from) continue;
    std::string copy(par.Chars() + from, static_cast<size_t>(to - from));
    // Nothing matches inside protected runs.
    TRtAttributes inForce = par.Attributes();
    Integer ri = 0;
    for (Integer i = from; i < to; ++i) {
      while (ri < par.RunCount() && par.Run(ri).Start <= i) inForce = par.Run(ri++).Attrs;
      if (inForce.Flags & rafProtected) copy[static_cast<size_t>(i - from)] = kTaken;
    }
    // Built only when some keyword ignores case; such keywords are searched in this uppercased
    // copy.
    std::string upper = kw.AnyCaseInsensitive() ? pmUpperCase(copy, memo.UpperCaseType) : std::string();
    for (Integer k = 0; k < kw.Count(); ++k) {
      const TKeyword& key = kw.Keyword(k);
      if (key.Value == 0 || key.Compare.empty()) continue;
      const bool sensitive = (key.Options & koCaseSensitive) != 0;
      const std::string& hay = sensitive ? copy : upper;
      size_t at = 0;
      while ((at = hay.find(key.Compare, at)) != std::string::npos) {
        const Integer pos = from + static_cast<Integer>(at);
        const Integer n = static_cast<Integer>(key.Compare.size());
        bool ok = true;
        if (key.Options & koWholeWords) {
          // Bounded by separators of the text itself, or by the paragraph's edges.
          ok = (pos == 0 || InSet(memo.Separators, par.Chars()[pos - 1])) &&
               (pos + n == len || InSet(memo.Separators, par.Chars()[pos + n]));
        }
        if (!ok) {
          // A failed whole-word test retries one byte further on.
          ++at;
          continue;
        }
        matches.push_back(Match{k, par.Start + pos, n});
        for (Integer i = 0; i < n; ++i) {
          copy[at + static_cast<size_t>(i)] = kTaken;
          if (!upper.empty()) upper[at + static_cast<size_t>(i)] = kTaken;
        }
        at += static_cast<size_t>(n);
      }
    }
  }
  // Matches are applied in text order.
  std::sort(matches.begin(), matches.end(), [](const Match& x, const Match& y) { return x.pos < y.pos; });
  TRtNavigator s(nullptr, &l), e(nullptr, &l);
  for (const Match& m : matches) {
    const TKeyword& key = kw.Keyword(m.keyword);
    TRtAttributes at;
    at.Flags = rafCarries | rafPassMade;
    at.Style = key.Style;
    at.Color = key.Color1;
    at.BackColor = key.Color2;
    at.Cursor = key.Cursor;
    at.Value = key.Value;
    at.Level = 0;
    at.Keys[0] = static_cast<SmallInt>(m.keyword);
    s.Invalidate();
    s.SetPosition(m.pos);
    e.Invalidate();
    e.SetPosition(m.pos + m.length);
    // Each match is set as its own range, noting the edit for layout.
    SetRangeAttributes(memo, s, e, at, true, true);
  }
}

// ---------------------------------------------------------------------------
// String views

void TRtMemoStrings::Assign(TPersistent* source) {
  // From another memo the text moves through a memory stream. Any TStrings is saved to a stream
  // and loaded the same way. Anything else goes to the base Assign.
  if (auto* other = dynamic_cast<TRtMemoStrings*>(source)) {
    TMemoryStream m;
    other->memo_->SaveToStream(m);
    m.SetPosition(0);
    memo_->LoadFromStream(m);
    return;
  }
  if (auto* strings = dynamic_cast<TStrings*>(source)) {
    TMemoryStream m;
    strings->SaveToStream(m);
    m.SetPosition(0);
    memo_->LoadFromStream(m);
    return;
  }
  TStrings::Assign(source);
}

// Goes through ReplaceText, so navigators keep their positions, unlike SetText, which rewinds
// them.
void TRtMemoStrings::SetTextStr(std::string_view s) { memo_->ReplaceText(0, memo_->Paragraphs.TotalLength, s); }

std::string TRtMemoStrings::GetTextStr() const { return memo_->Paragraphs.Text(); }

void TRtMemoStrings::Clear() { memo_->Clear(); }

void TRtMemoStrings::LoadFromStream(TStream& stream) { memo_->LoadFromStream(stream); }

// Writes the text as it is, in pieces of at most 1 GB, stopping with an error when a write accepts
// nothing.
void TRtMemoStrings::SaveToStream(TStream& stream) const {
  const std::string text = GetTextStr();
  size_t done = 0;
  while (done < text.size()) {
    const Integer n = static_cast<Integer>(std::min<size_t>(text.size() - done, 1u << 30));
    const Integer put = stream.Write(text.data() + done, n);
    if (put <= 0) throw EWriteError("Stream write error");
    done += static_cast<size_t>(put);
  }
}

void TRtMemoStrings::SetUpdateState(bool updating) {
  if (updating)
    memo_->BeginUpdate();
  else
    memo_->EndUpdate();
}

// An empty text gives no items at all rather than one empty string.
std::vector<std::string> TRtMemoStrings::StringsProperty() const {
  std::vector<std::string> items;
  const TParagraphsList& l = memo_->Paragraphs;
  if (l.TotalLength == 0) return items;
  for (Integer i = 0; i < l.Count(); ++i) items.emplace_back(l.Par(i).View());
  return items;
}

// Items are joined with CR LF. A narrow item ending in byte 5 continues into the next item with no
// break, so "ab" then "cd" becomes "abcd".
void TRtMemoStrings::LoadStringsProperty(const std::vector<TStringsItem>& items) {
  BeginUpdate();
  try {
    memo_->Clear();
    bool first = true;
    std::string pending;
    bool continuing = false;
    for (const TStringsItem& item : items) {
      std::string text;
      if (const auto* wide = std::get_if<std::u16string>(&item)) {
        text = WideToAnsi(*wide);
      } else {
        text = std::get<std::string>(item);
        if (!text.empty() && text.back() == 5) {
          text.pop_back();
          pending += text;
          continuing = true;
          continue;
        }
      }
      text = pending + text;
      pending.clear();
      continuing = false;
      const Integer end = memo_->Paragraphs.TotalLength;
      memo_->ReplaceText(end, end, first ? text : "\r\n" + text);
      first = false;
    }
    // A continuation still open after the last item is appended on its own.
    if (continuing) {
      const Integer end = memo_->Paragraphs.TotalLength;
      memo_->ReplaceText(end, end, first ? pending : "\r\n" + pending);
    }
  } catch (...) {
    // EndUpdate runs on failure too, before the exception goes on.
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// TRtParaStrings

Integer TRtParaStrings::Count() const {
  const TParagraphsList& l = memo_->Paragraphs;
  // A trailing empty paragraph is not an item: "a\r\n" has two paragraphs but one item, and an
  // empty memo has none.
  return l.Count() - (l.Par(l.Count() - 1).Length() == 0 ? 1 : 0);
}

std::string TRtParaStrings::Strings(Integer index) const {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index >= l.Count()) IndexError(index);
  return std::string(l.Par(index).View());
}

// Replaces the paragraph's text only; its break stays.
void TRtParaStrings::SetStrings(Integer index, const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index >= l.Count()) IndexError(index);
  const TParagraph& p = l.Par(index);
  memo_->ReplaceText(p.Start, p.Start + p.Length(), s);
}

Integer TRtParaStrings::Add(const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  const Integer end = l.TotalLength;
  // Text ending in a non-empty paragraph gets a break and then s; text ending in an empty one gets
  // s and then a break. "a" becomes "a\r\nx", and "a\r\n" becomes "a\r\nx\r\n".
  if (l.Par(l.Count() - 1).Length() > 0)
    memo_->ReplaceText(end, end, "\r\n" + s);
  else
    memo_->ReplaceText(end, end, s + "\r\n");
  // The index of the new item (the text may end with a break that is no item).
  return Count() - 1;
}

void TRtParaStrings::Insert(Integer index, const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0) IndexError(index);
  // Inserts s and a break at the paragraph's start; past the end it is appended after a break.
  if (index < l.Count()) {
    const Integer at = l.Par(index).Start;
    memo_->ReplaceText(at, at, s + "\r\n");
  } else {
    const Integer end = l.TotalLength;
    memo_->ReplaceText(end, end, "\r\n" + s);
  }
}

void TRtParaStrings::Delete(Integer index) {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index >= l.Count()) IndexError(index);
  const TParagraph& p = l.Par(index);
  const Integer from = p.Start;
  // Removes the paragraph along with the break after it; the last paragraph loses only its text.
  const Integer to = index + 1 < l.Count() ? l.Par(index + 1).Start : p.Start + p.Length();
  memo_->ReplaceText(from, to, "");
}

// TRtLinesStrings

std::pair<Integer, Integer> TRtLinesStrings::LineRange(Integer i) const {
  TRtNavigator nav(nullptr, &memo_->Paragraphs);
  nav.GoToDisplayLine(i);
  const TParagraph& p = nav.Paragraph();
  const TLineRecord line = p.GetLine(nav.LineIndex());
  return {p.Start + line.Start, p.Start + line.End};
}

Integer TRtLinesStrings::Count() const {
  const TParagraphsList& l = memo_->Paragraphs;
  const TParagraph& last = l.Par(l.Count() - 1);
  const TLineRecord line = last.GetLine(last.LineCount() - 1);
  // An empty last display line is not an item.
  return l.TotalLines - (line.End == line.Start ? 1 : 0);
}

std::string TRtLinesStrings::Strings(Integer index) const {
  if (index < 0 || index >= memo_->Paragraphs.TotalLines) IndexError(index);
  const auto [from, to] = LineRange(index);
  TRtNavigator nav(nullptr, &memo_->Paragraphs);
  nav.SetPosition(from);
  return nav.CopyText(to - from);
}

void TRtLinesStrings::SetStrings(Integer index, const std::string& s) {
  // Out-of-range indexes are ignored here, while Strings raises for them.
  if (index < 0 || index >= memo_->Paragraphs.TotalLines) return;
  const auto [from, to] = LineRange(index);
  memo_->ReplaceText(from, to, s);
}

Integer TRtLinesStrings::Add(const std::string& s) {
  TRtParaStrings para(memo_);
  para.Add(s);
  // The index of the new item, as TStrings callers expect.
  return Count() - 1;
}

void TRtLinesStrings::Insert(Integer index, const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index > l.TotalLines) return;
  if (index < l.TotalLines) {
    const Integer at = LineRange(index).first;
    memo_->ReplaceText(at, at, s + "\r\n");
  } else {
    const Integer end = l.TotalLength;
    memo_->ReplaceText(end, end, "\r\n" + s);
  }
}

void TRtLinesStrings::Delete(Integer index) {
  if (index < 0 || index >= Count()) return;
  auto [from, to] = LineRange(index);
  TRtNavigator nav(nullptr, &memo_->Paragraphs);
  nav.SetPosition(to);
  const TParagraph& p = nav.Paragraph();
  // A line that ends its paragraph, when more text follows, also takes the two positions of its
  // break.
  if (nav.Offset() == p.Length() && to < memo_->Paragraphs.TotalLength) to += 2;
  memo_->ReplaceText(from, to, "");
}
