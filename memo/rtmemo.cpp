#include "memo/rtmemo.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/rtl/clock.h"
#include "platform/rtl/codepage.h"

namespace {

[[noreturn]] void RaiseIndex() { throw ERangeError("List index out of bounds"); }
[[noreturn]] void RaiseTooLong() { throw Exception("Text too long"); }

// Own paragraph buffers carry their size in a 4-byte header in front of the
// text, so that the grow and shrink rules can see it.
char* AllocText(Integer size) {
  auto* raw = static_cast<char*>(std::malloc(static_cast<size_t>(size) + sizeof(Integer)));
  if (raw == nullptr) throw EOutOfMemory("Out of memory");
  std::memcpy(raw, &size, sizeof(Integer));
  return raw + sizeof(Integer);
}
Integer TextSize(const char* text) {
  Integer size;
  std::memcpy(&size, text - sizeof(Integer), sizeof(Integer));
  return size;
}
void FreeText(char* text) {
  if (text != nullptr) std::free(text - sizeof(Integer));
}

// A buffer of its own holding `s`, sized by the growth rule; nil when empty.
char* OwnedCopy(std::string_view s) {
  if (s.empty()) return nullptr;
  const Integer size = ParBufferSize(static_cast<Integer>(s.size()));
  char* buf = AllocText(size);
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = 0;
  return buf;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

Integer ParBufferSize(Integer length) {
  const Int64 size = static_cast<Int64>(length) + length / 64 + 1;
  if (size > INT32_MAX) RaiseTooLong();
  return static_cast<Integer>(size);
}

// ---------------------------------------------------------------------------
// TParagraph

void TParagraph::SetLength(Integer n) {
  if (!HasExtra() && n < 65535) {
    Compact.Length = static_cast<Word>(n);
    return;
  }
  MakeExtended();
  Extra->Length = n;
}

void TParagraph::MakeOwned() {
  if (Flags & pfOwnedText) return;
  const Integer len = Length();
  char* buf = nullptr;
  if (len > 0) {
    if (static_cast<Int64>(len) + 1 > INT32_MAX) RaiseTooLong();
    buf = AllocText(len + 1);
    std::memcpy(buf, Text, static_cast<size_t>(len));
    buf[len] = 0;
  }
  Text = buf;
  Flags |= pfOwnedText;
}

void TParagraph::MakeExtended() {
  if (HasExtra()) return;
  const Integer len = Compact.Length;
  const Integer width = Compact.Width;
  auto* extra = new ParExtraInfo;
  extra->Length = len;
  extra->FirstLine = TLineRecord{0, len, width, width, 0, len, 0, 0};
  Extra = extra;
  Flags |= pfExtra;
}

Integer TParagraph::LineCount() const {
  return HasExtra() ? static_cast<Integer>(Extra->Lines.size()) + 1 : 1;
}

void TParagraph::SetLineCount(Integer n) {
  if (n <= 1 && !HasExtra()) return;
  MakeExtended();
  Extra->Lines.resize(static_cast<size_t>(std::max(n - 1, 0)));
}

Integer TParagraph::RunCount() const {
  return HasExtra() ? static_cast<Integer>(Extra->Runs.size()) : 0;
}

void TParagraph::SetRunCount(Integer n) {
  if (n <= 0 && !HasExtra()) return;
  MakeExtended();
  Extra->Runs.resize(static_cast<size_t>(std::max(n, 0)));
}

TRtAttrRecord* TParagraph::Attributes() const {
  return HasExtra() ? Extra->Attributes : DefaultAttrRecord();
}

void TParagraph::SetAttributes(TRtAttrRecord* rec, bool copy) {
  if (HasExtra()) {
    ReleaseAttrRecord(Extra->Attributes);
    Extra->Attributes = DefaultAttrRecord();
  }
  if (rec == nullptr || !rec->Attrs.Carries()) return;
  MakeExtended();
  if (copy) {
    Extra->Attributes = new TRtAttrRecord{1, rec->Attrs};
  } else {
    if (rec != DefaultAttrRecord()) ++rec->RefCount;
    Extra->Attributes = rec;
  }
}

Byte TParagraph::StartStyle() const { return HasExtra() ? Extra->FirstLine.Style : 0; }

void TParagraph::SetStartStyle(Byte style) {
  if (!HasExtra() && style == 0) return;
  MakeExtended();
  Extra->FirstLine.Style = style;
}

TLineRecord TParagraph::GetFirstLine() const {
  if (HasExtra()) return Extra->FirstLine;
  const Integer len = Compact.Length;
  const Integer w = Compact.Width;
  return TLineRecord{0, len, w, w, 0, len, 0, 0};
}

void TParagraph::SetFirstLine(const TLineRecord& line) {
  if (!HasExtra() && Compact.Length == line.End && line.NarrowWidth >= 0 &&
      line.NarrowWidth <= 65535 && line.JustStart >= Compact.Length && line.Style == 0) {
    Compact.Width = static_cast<Word>(line.NarrowWidth);
    return;
  }
  MakeExtended();
  Extra->FirstLine = line;
}

TLineRecord TParagraph::GetLine(Integer i) const {
  if (i < 0 || i >= LineCount()) RaiseIndex();
  return i == 0 ? GetFirstLine() : Extra->Lines[static_cast<size_t>(i - 1)];
}

void TParagraph::PutLine(Integer i, const TLineRecord& line) {
  if (i < 0 || i >= LineCount()) RaiseIndex();
  if (i == 0)
    SetFirstLine(line);
  else
    Extra->Lines[static_cast<size_t>(i - 1)] = line;
}

void TParagraph::Release() {
  if (Flags & pfOwnedText) FreeText(Text);
  Text = nullptr;
  if (HasExtra()) {
    ReleaseAttrRecord(Extra->Attributes);
    delete Extra;
  }
  Extra = nullptr;
  Flags = 0;
}

// ---------------------------------------------------------------------------
// TLinesList

const TLineRecord& TLinesList::Line(Integer index) {
  if (index < 0 || index >= par_->LineCount()) RaiseIndex();
  if (index > 0) return par_->Extra->Lines[static_cast<size_t>(index - 1)];
  if (par_->HasExtra()) return par_->Extra->FirstLine;
  scratch_ = par_->GetFirstLine();
  return scratch_;
}

// ---------------------------------------------------------------------------
// TParagraphsList

namespace {
constexpr Word kParSize = sizeof(TParagraph);
constexpr Word kParPerBlock = TDynArray2::kBlockSize / kParSize;
}  // namespace

TParagraphsList::TParagraphsList() : TDynArray2(kParSize, kParSize, kParPerBlock) {}

TParagraphsList::~TParagraphsList() {
  for (Integer i = 0; i < Count(); ++i) Par(i).Release();
}

void TParagraphsList::Clear() {
  for (Integer i = 0; i < Count(); ++i) Par(i).Release();
  TotalLength = 0;
  TotalLines = 0;
  SetCount(0);
  SetCapacity(1);
  chunks_.clear();
  LastToScan = -1;
}

void TParagraphsList::InvalidateLayout() {
  for (Integer i = 0; i < Count(); ++i) Par(i).Flags &= static_cast<Byte>(~pfLayoutOk);
  FirstToScan = 0;
  LastToScan = Count() - 1;
}

void TParagraphsList::NoteEdit(Integer a, Integer b, Integer c) {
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
  if (LastKnownFormatted >= a) LastKnownFormatted = a - 1;
  InPlacePatch = 0;
}

void TParagraphsList::ShiftBoth(Integer from, Integer startDelta, Integer lineDelta) {
  if (from < 0) from = 0;
  if ((startDelta == 0 && lineDelta == 0) || from >= Count()) return;
  // Walk block by block: one address per block, then by stride.
  Integer i = from;
  while (i < Count()) {
    Byte* p = Address(i);
    const Integer inBlock = RecordsPerBlock() - i % RecordsPerBlock();
    const Integer n = std::min(inBlock, Count() - i);
    for (Integer k = 0; k < n; ++k, p += Stride()) {
      auto* par = reinterpret_cast<TParagraph*>(p);
      par->Start += startDelta;
      par->FirstLine += lineDelta;
    }
    i += n;
  }
}

void TParagraphsList::ShrinkCapacity() {
  const Integer n = Count();
  if (n + n / 16 + 8 < Capacity()) SetCapacity(n + n / 32 + 4);
}

char* TParagraphsList::AddChunk(Integer size) {
  chunks_.push_back(std::make_unique<char[]>(static_cast<size_t>(size)));
  return chunks_.back().get();
}

std::string TParagraphsList::Text() const {
  std::string out;
  out.reserve(static_cast<size_t>(std::max(TotalLength, 0)));
  for (Integer i = 0; i < Count(); ++i) {
    if (i > 0) out += "\r\n";
    out += Par(i).View();
  }
  return out;
}

// ---------------------------------------------------------------------------
// Reader and writer

std::string_view LineBreakString(TRtLineBreak kind) {
  switch (kind) {
    case pbCRLF: return "\r\n";
    case pbLFCR: return "\n\r";
    case pbCR: return "\r";
    case pbLF: return "\n";
  }
  return "\r\n";
}

namespace {

constexpr Integer kChunkText = 65500;
constexpr Integer kCompactBelow = 57313;

// Reads exactly n bytes (a stream that ends early is a read error) and keeps
// NUL out of the text: the page must never end at a stray NUL.
void ReadBlock(TStream& stream, char* dest, Integer n, char nullReplacement) {
  Integer done = 0;
  while (done < n) {
    const Integer got = stream.Read(dest + done, n - done);
    if (got <= 0) throw EReadError("Stream read error");
    done += got;
  }
  const char repl = nullReplacement != 0 ? nullReplacement : ' ';
  for (Integer i = 0; i < n; ++i)
    if (dest[i] == 0) dest[i] = repl;
}

Integer TrimmedLength(const char* s, Integer len, bool discard) {
  if (discard)
    while (len > 0 && IsBlank(s[len - 1])) --len;
  return len;
}

}  // namespace

void ReadParagraphs(TParagraphsList& list, TStream& stream, char nullReplacement,
                    Integer progressInterval, const TRtProgressEvent& progress,
                    TRtLineBreak& detected, bool discardTrailing) {
  struct Bookkeeping {
    TParagraphsList& l;
    ~Bookkeeping() {
      l.Changed = 0;
      l.FirstLineAffected = 0;
      l.FirstToReformat = 0;
      l.LastFormatted = l.Count() - 1;
      l.LastTouched = 0;
      l.LastKnownFormatted = -1;
      l.FirstToScan = 0;
      l.LastToScan = l.Count();
      l.TotalLines = l.Count();
    }
  } bookkeeping{list};

  const Int64 pos0 = stream.Seek(0, soCurrent);
  const Int64 available64 = stream.Seek(0, soEnd) - pos0;
  stream.Seek(pos0, soBeginning);
  // A text of 2 GB or more cannot be addressed by a memo position.
  if (available64 > INT32_MAX) RaiseTooLong();
  Integer remaining = static_cast<Integer>(std::max<Int64>(available64, 0));

  char* chunk = list.AddChunk(kChunkText + 1);
  Integer filled = std::min(kChunkText, remaining);
  ReadBlock(stream, chunk, filled, nullReplacement);
  remaining -= filled;

  Integer parStart = 0;
  Integer cur = 0;
  char lastBreak = 0;
  Byte style = 0;
  Integer firstParInChunk = list.Count();
  Int64 deadline = MonotonicMs() + progressInterval;

  TParagraph rec;
  rec.Start = list.TotalLength;
  rec.FirstLine = list.Count();

  auto finishParagraph = [&](Integer breakAt, bool isLast) {
    const Integer len = TrimmedLength(chunk + parStart, breakAt - parStart, discardTrailing);
    chunk[parStart + len] = 0;
    rec.Text = chunk + parStart;
    rec.SetLength(len);
    const Byte startStyle = rec.StartStyle();
    TLineRecord line{0, len, 0, 0, 0, len, startStyle, 0};
    rec.SetFirstLine(line);
    list.TotalLength += len + (isLast ? 0 : 2);
    list.Add(&rec);
    rec = TParagraph();
    rec.Start = list.TotalLength;
    rec.FirstLine = list.Count();
    rec.SetStartStyle(style);
  };

  try {
    for (;;) {
      if (cur == filled) {
        if (remaining == 0) break;
        // Chunk change: carry the unfinished paragraph into a new chunk.
        const Integer u = cur - parStart;
        const Integer newCapacity = u + kChunkText;
        auto fresh = std::make_unique<char[]>(static_cast<size_t>(newCapacity) + 1);
        std::memcpy(fresh.get(), chunk + parStart, static_cast<size_t>(u));
        const Integer m = std::min(newCapacity - u, remaining);
        ReadBlock(stream, fresh.get() + u, m, nullReplacement);
        remaining -= m;
        const Integer oldIndex = list.ChunkCount() - 1;
        if (parStart > 0) {
          if (parStart < kCompactBelow) {
            // Give back the unused tail of a chunk that is mostly empty.
            auto copy = std::make_unique<char[]>(static_cast<size_t>(parStart) + 1);
            std::memcpy(copy.get(), chunk, static_cast<size_t>(parStart));
            copy[static_cast<size_t>(parStart)] = 0;
            const std::ptrdiff_t delta = copy.get() - chunk;
            for (Integer i = firstParInChunk; i < list.Count(); ++i) {
              TParagraph& p = list.Par(i);
              p.Text = p.Text + delta;
            }
            list.chunks_[static_cast<size_t>(oldIndex)] = std::move(copy);
          }
          list.chunks_.push_back(std::move(fresh));
        } else {
          list.chunks_[static_cast<size_t>(oldIndex)] = std::move(fresh);
        }
        chunk = list.chunks_.back().get();
        filled = u + m;
        cur = u;
        parStart = 0;
        firstParInChunk = list.Count();
        continue;
      }
      const char c = chunk[cur];
      if (c == 13 || c == 10) {
        const char other = c == 13 ? 10 : 13;
        if (cur == parStart && lastBreak == other) {
          chunk[cur] = 0;
          ++parStart;
          lastBreak = 0;
          detected = c == 10 ? pbCRLF : pbLFCR;
        } else {
          detected = c == 10 ? pbLF : pbCR;
          lastBreak = c;
          finishParagraph(cur, false);
          parStart = cur + 1;
          const Integer index = list.Count() - 1;
          if (progress && (index + 1) % 16 == 0) {
            const Int64 now = MonotonicMs();
            if (now > deadline) {
              deadline = now + progressInterval;
              progress(list);
            }
          }
        }
      } else {
        if (list.StaticFormat && IsStyleCode(c)) {
          style = static_cast<Byte>(style ^ StyleCodeBit(c));
        } else {
          lastBreak = 0;
        }
      }
      ++cur;
    }
    finishParagraph(filled, true);
  } catch (...) {
    rec.Release();
    throw;
  }
}

void WriteParagraphs(TParagraphsList& list, TStream& stream, bool cleanCodes,
                     Integer progressInterval, const TRtProgressEvent& progress,
                     TRtLineBreak kind, bool discardTrailing) {
  const std::string_view brk = LineBreakString(kind);
  Int64 last = MonotonicMs();
  auto write = [&](const char* p, size_t n) {
    size_t done = 0;
    while (done < n) {
      const Integer chunk = static_cast<Integer>(std::min<size_t>(n - done, 1u << 30));
      const Integer put = stream.Write(p + done, chunk);
      if (put <= 0) throw EWriteError("Stream write error");
      done += static_cast<size_t>(put);
    }
  };
  for (Integer i = 0; i < list.Count(); ++i) {
    std::string_view text = list.Par(i).View();
    std::string cleaned;
    if (cleanCodes && list.StaticFormat) {
      cleaned = CleanStyleCodes(text);
      text = cleaned;
    }
    size_t n = text.size();
    if (discardTrailing)
      while (n > 0 && IsBlank(text[n - 1])) --n;
    write(text.data(), n);
    if (i + 1 < list.Count()) write(brk.data(), brk.size());
    if (progress) {
      const Int64 now = MonotonicMs();
      if (now - last > progressInterval) {
        last = now;
        progress(list);
      }
    }
  }
  if (progress) progress(list);
}

// ---------------------------------------------------------------------------
// TRtMemoModel

TRtMemoModel::TRtMemoModel() { Clear(); }

TRtMemoModel::~TRtMemoModel() {
  SetHighlighter(nullptr);
  // Navigators outlive nothing of ours; detach the ones still listed.
  for (TRtNavigator* nav : navigators_) {
    nav->memo_ = nullptr;
    nav->list_ = nullptr;
    nav->Invalidate();
  }
}

void TRtMemoModel::SetHighlighter(TRtHighlighter* h) {
  if (h == highlighter_) return;
  if (highlighter_ != nullptr) {
    auto& v = highlighter_->memos_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
  }
  highlighter_ = h;
  if (h != nullptr) h->memos_.push_back(this);
  Paragraphs.InvalidateLayout();
  for (Integer i = 0; i < Paragraphs.Count(); ++i) Paragraphs.Par(i).Flags &= static_cast<Byte>(~pfKeywords);
}

TRtHighlighter::~TRtHighlighter() {
  const auto memos = memos_;
  for (TRtMemoModel* m : memos) m->SetHighlighter(nullptr);
}

void TRtHighlighter::Scan(TRtNavigator&, TRtNavigator&, Integer) {}
bool TRtHighlighter::StartHook(TRtNavigator&, TRtNavigator&, Integer) { return false; }
bool TRtHighlighter::StopHook(TRtNavigator&, TRtNavigator&, Integer) { return false; }
void TRtHighlighter::Reserved() {}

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

void TRtMemoModel::Clear() {
  Paragraphs.Clear();
  TParagraph empty;
  Paragraphs.Add(&empty);
  Paragraphs.TotalLines = 1;
  Paragraphs.FirstToReformat = 0;
  Paragraphs.FirstLineAffected = 0;
  Paragraphs.LastFormatted = 0;
  Paragraphs.LastTouched = -1;
  Paragraphs.LastKnownFormatted = -1;
  Paragraphs.FirstToScan = 0;
  Paragraphs.LastToScan = 0;
  Rewind(*this);
}

void TRtMemoModel::LoadFromStream(TStream& stream) {
  Paragraphs.Clear();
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
}

void TRtMemoModel::SaveToStream(TStream& stream) {
  WriteParagraphs(Paragraphs, stream, CodeCleaning, ProgressInterval, OnProgress, LineBreak, DiscardTrailing);
}

Integer TRtMemoModel::ReplaceText(Integer from, Integer to, std::string_view text, bool preserveStyle) {
  if (to < from) std::swap(from, to);
  from = std::clamp(from, 0, Paragraphs.TotalLength);
  to = std::clamp(to, 0, Paragraphs.TotalLength);
  const std::string copy(text);
  TRtNavigator a(nullptr, &Paragraphs), b(nullptr, &Paragraphs);
  a.SetPosition(from);
  b.SetPosition(to);
  InsertTextIntoParagraphs(Paragraphs, copy.c_str(), a, b, preserveStyle, DiscardTrailing);
  for (TRtNavigator* nav : navigators_) {
    const Integer pos = std::min(nav->Position(), Paragraphs.TotalLength);
    nav->Invalidate();
    nav->SetPosition(pos);
  }
  return b.Position();
}

void TRtMemoModel::SetText(std::string_view text) {
  Clear();
  if (text.empty()) return;
  const std::string copy(text);
  TRtNavigator a(nullptr, &Paragraphs);
  TRtNavigator b(nullptr, &Paragraphs);
  InsertTextIntoParagraphs(Paragraphs, copy.c_str(), a, b, false, false);
  for (TRtNavigator* nav : navigators_) nav->Invalidate();
}

// ---------------------------------------------------------------------------
// TRtNavigator

TRtNavigator::TRtNavigator(TRtMemoModel* memo, TParagraphsList* list)
    : memo_(memo), list_(list != nullptr ? list : (memo != nullptr ? &memo->Paragraphs : nullptr)) {
  if (memo_ != nullptr) memo_->navigators_.push_back(this);
}

TRtNavigator::~TRtNavigator() {
  Unlist();
  if (OnDestroy) OnDestroy(*this);
}

void TRtNavigator::Unlist() {
  if (memo_ == nullptr) return;
  auto& v = memo_->navigators_;
  v.erase(std::remove(v.begin(), v.end(), this), v.end());
  memo_ = nullptr;
}

void TRtNavigator::Invalidate() {
  par_ = nullptr;
  parIndex_ = -1;
  offset_ = -1;
  runIndex_ = -1;
  lineIndex_ = -1;
}

void TRtNavigator::Assign(const TRtNavigator& other) {
  pos_ = other.pos_;
  par_ = other.par_;
  parIndex_ = other.parIndex_;
  lineIndex_ = other.lineIndex_;
  offset_ = other.offset_;
  runIndex_ = other.runIndex_;
}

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
  offset_ = std::clamp(pos_ - par_->Start, 0, par_->Length() + 1);
  runIndex_ = -1;
  lineIndex_ = -1;
}

void TRtNavigator::SetPosition(Integer p) {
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

void TRtNavigator::GoToParagraph(Integer i) {
  par_ = &list_->Par(i);
  parIndex_ = i;
  pos_ = par_->Start;
  offset_ = 0;
  runIndex_ = 0;
  lineIndex_ = 0;
}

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

Integer TRtNavigator::RunIndex() {
  Resolve();
  if (runIndex_ < 0) {
    runIndex_ = 0;
    while (runIndex_ < par_->RunCount() && par_->Run(runIndex_).Start < offset_) ++runIndex_;
  }
  return runIndex_;
}

Integer TRtNavigator::LineIndex() {
  Resolve();
  if (lineIndex_ < 0) {
    const Integer n = par_->LineCount();
    lineIndex_ = n - 1;
    for (Integer i = 0; i < n; ++i)
      if (par_->GetLine(i).End > offset_) {
        lineIndex_ = i;
        break;
      }
  }
  return lineIndex_;
}

Integer TRtNavigator::GlobalLine() { return Paragraph().FirstLine + LineIndex(); }

Integer TRtNavigator::Column() { return Offset() - par_->GetLine(LineIndex()).Start; }

void TRtNavigator::SetColumn(Integer c) {
  const TLineRecord line = Paragraph().GetLine(LineIndex());
  offset_ = line.Start + std::min(std::max(c, 0), line.End - line.Start);
  pos_ = par_->Start + offset_;
  runIndex_ = -1;
}

void TRtNavigator::GoToDisplayLine(Integer n) {
  TParagraphsList& l = *list_;
  const Integer count = l.Count();
  if (memo_ != nullptr && !memo_->WordWrap) {
    GoToParagraph(std::clamp(n, 0, count - 1));
    return;
  }
  n = std::clamp(n, 0, std::max(l.TotalLines - 1, 0));
  Integer idx = 0;
  if (l.TotalLines > 0) idx = static_cast<Integer>(static_cast<Int64>(n) * (count - 2) / l.TotalLines);
  idx = std::clamp(idx, 0, count - 1);
  while (idx > 0 && l.Par(idx).FirstLine > n) --idx;
  while (idx < count - 1 && l.Par(idx + 1).FirstLine <= n) ++idx;
  par_ = &l.Par(idx);
  parIndex_ = idx;
  lineIndex_ = std::clamp(n - par_->FirstLine, 0, par_->LineCount() - 1);
  const TLineRecord line = par_->GetLine(lineIndex_);
  offset_ = line.Start;
  runIndex_ = line.Run;
  pos_ = par_->Start + offset_;
}

char TRtNavigator::Char() {
  Resolve();
  const Integer len = par_->Length();
  if (offset_ < len) return par_->Text[offset_];
  return offset_ == len ? 13 : 10;
}

Byte TRtNavigator::Style() {
  Resolve();
  if (!list_->StaticFormat) return 0;
  const TLineRecord line = par_->GetLine(LineIndex());
  const Integer upto = std::min(offset_, par_->Length());
  return ApplyStyleCodes(line.Style, par_->Text + line.Start, std::max(upto - line.Start, 0));
}

TRtAttributes TRtNavigator::CurrentAttributes() {
  const Integer ri = RunIndex();
  return ri > 0 ? par_->Run(ri - 1).Attrs : par_->Attributes()->Attrs;
}

void TRtNavigator::SkipRunsHere() {
  Integer ri = RunIndex();
  while (ri < par_->RunCount() && par_->Run(ri).Start == offset_) ++ri;
  runIndex_ = ri;
}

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

void TRtNavigator::InsertRun(const TRtAttributes& attrs) {
  const Integer ri = RunIndex();
  par_->MakeExtended();
  auto& runs = par_->Extra->Runs;
  runs.insert(runs.begin() + ri, TRtRun{std::min(offset_, par_->Length()), attrs});
  runIndex_ = ri + 1;
}

void TRtNavigator::DeleteRun() {
  const Integer ri = RunIndex();
  if (ri >= par_->RunCount() || par_->Run(ri).Start != offset_)
    throw Exception("Internal RtMemo error");
  auto& runs = par_->Extra->Runs;
  runs.erase(runs.begin() + ri);
  lineIndex_ = -1;
}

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
      out.append(q.Text + o, static_cast<size_t>(k));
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
    if (InSet(seps, l.Par(p).Text[o - 1]))
      --o;
    else
      break;
  }
  const char* t = l.Par(p).Text;
  while (o > 0 && !InSet(seps, t[o - 1])) --o;
  GoToParagraph(p);
  SetOffset(o);
}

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
  while (o < len && !InSet(seps, l.Par(p).Text[o])) ++o;
  if (o == from && o == len && p < l.Count() - 1) {
    ++p;
    o = 0;
    len = l.Par(p).Length();
  }
  while (o < len && InSet(seps, l.Par(p).Text[o])) ++o;
  GoToParagraph(p);
  SetOffset(o);
}

void TRtNavigator::WordEnd(const TCharSet& seps) {
  Resolve();
  Integer o = std::min(offset_, par_->Length());
  while (o < par_->Length() && !InSet(seps, par_->Text[o])) ++o;
  SetOffset(o);
}

void TRtNavigator::WordStart(const TCharSet& seps) {
  Resolve();
  Integer o = std::min(offset_, par_->Length());
  while (o > 0 && !InSet(seps, par_->Text[o - 1])) --o;
  SetOffset(o);
}

// ---------------------------------------------------------------------------
// Range replacement

std::string NormalizeLineBreaks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

namespace {

Integer CountRunsBefore(const TParagraph& p, Integer offset) {
  Integer n = 0;
  while (n < p.RunCount() && p.Run(n).Start < offset) ++n;
  return n;
}

}  // namespace

TReplaceResult InsertTextIntoParagraphs(TParagraphsList& list, const char* text,
                                        TRtNavigator& start, TRtNavigator& end,
                                        bool preserveStyle, bool discardTrailing) {
  TReplaceResult result;
  list.Changed = 1;
  const Integer sp = start.ParagraphIndex();
  const Integer ep = end.ParagraphIndex();
  list.NoteEdit(sp, start.LineIndex(), ep);

  // Cut the new text at CR (CR LF is one break); a lone LF stays a character.
  const std::string_view nt = text != nullptr ? std::string_view(text) : std::string_view();
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < nt.size(); ++i) {
    const char c = nt[i];
    if (c == '\r') {
      if (i + 1 < nt.size() && nt[i + 1] == '\n') ++i;
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  const bool hasBreak = pieces.size() > 1;
  Byte toggle = 0;
  if (list.StaticFormat)
    for (const auto& piece : pieces)
      toggle = ApplyStyleCodes(toggle, piece.data(), static_cast<Integer>(piece.size()));

  if (discardTrailing && hasBreak) {
    const auto blank = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return IsBlank(c); });
    };
    if (blank(pieces.front())) {
      const TParagraph& s = start.Paragraph();
      Integer o = std::min(start.Offset(), s.Length());
      while (o > 0 && IsBlank(s.Text[o - 1])) --o;
      start.SetOffset(o);
    }
    const auto trim = [](std::string& s) {
      while (!s.empty() && IsBlank(s.back())) s.pop_back();
    };
    for (size_t k = 0; k + 1 < pieces.size(); ++k) trim(pieces[k]);
    if (end.Offset() >= end.Paragraph().Length()) trim(pieces.back());
  }

  TParagraph& S = list.Par(sp);
  TParagraph& E = list.Par(ep);
  const Integer lenS = S.Length();
  const Integer lenE = E.Length();
  const Integer so = std::min(start.Offset(), lenS);
  const Integer eo = std::min(end.Offset(), lenE);
  const Integer startLine = start.LineIndex();
  const Integer endLine = sp == ep ? end.LineIndex() : 0;
  const Integer startPos = S.Start + so;

  // What the removed range toggles and whether runs start inside it.
  for (Integer p = sp; p <= ep; ++p) {
    const TParagraph& q = list.Par(p);
    const Integer a = p == sp ? so : 0;
    const Integer b = p == ep ? eo : q.Length();
    if (list.StaticFormat && b > a) toggle = ApplyStyleCodes(toggle, q.Text + a, b - a);
    for (Integer r = 0; r < q.RunCount(); ++r) {
      const Integer rs = q.Run(r).Start;
      if ((p != sp || rs >= so) && (p != ep || rs < eo) && (sp != ep || so < eo))
        result.RunsTouched = true;
    }
  }
  if (preserveStyle && toggle != 0) pieces.back() += RestoringStyleCodes(toggle);

  const Integer oldLength = E.Start + lenE - S.Start;
  Int64 newLength64 = 0;
  for (const auto& piece : pieces) newLength64 += static_cast<Int64>(piece.size()) + 2;
  newLength64 += so + (lenE - eo) - 2;
  if (static_cast<Int64>(list.TotalLength) + newLength64 - oldLength > INT32_MAX) RaiseTooLong();
  const Integer lengthDelta = static_cast<Integer>(newLength64 - oldLength);

  Integer endPos;
  const Integer k = static_cast<Integer>(pieces.size());
  Integer resultCount = 1;
  if (sp != ep || hasBreak) {
    const Integer nOld = ep - sp + 1;
    resultCount = k;
    std::vector<std::string> res(static_cast<size_t>(k));
    const std::string tail(E.Text ? E.Text + eo : "", static_cast<size_t>(lenE - eo));
    res[0] = std::string(S.Text ? S.Text : "", static_cast<size_t>(so)) + pieces[0];
    for (Integer i = 1; i < k; ++i) res[static_cast<size_t>(i)] = pieces[static_cast<size_t>(i)];
    res.back() += tail;
    const Integer tailAt = static_cast<Integer>(res.back().size() - tail.size());

    // Runs: the first keeps those before the start, the last takes those
    // from the end on.
    std::vector<TRtRun> firstRuns;
    const Integer startRuns = CountRunsBefore(S, so);
    for (Integer r = 0; r < startRuns; ++r) firstRuns.push_back(S.Run(r));
    std::vector<TRtRun> lastRuns;
    for (Integer r = CountRunsBefore(E, eo); r < E.RunCount(); ++r) {
      TRtRun run = E.Run(r);
      run.Start += tailAt - eo;
      lastRuns.push_back(run);
    }
    TRtAttrRecord* follow = S.Attributes();
    bool ownFollow = false;
    if (startRuns > 0) {
      follow = new TRtAttrRecord{0, S.Run(startRuns - 1).Attrs};
      ownFollow = true;
    }

    Integer oldLines = 0;
    for (Integer p = sp; p <= ep; ++p) oldLines += list.Par(p).LineCount();

    std::vector<TParagraph> made(static_cast<size_t>(k));
    Integer at = S.Start;
    Integer line = S.FirstLine;
    Byte style = S.StartStyle();
    for (Integer i = 0; i < k; ++i) {
      TParagraph& r = made[static_cast<size_t>(i)];
      const std::string& t = res[static_cast<size_t>(i)];
      const Integer len = static_cast<Integer>(t.size());
      r.Text = OwnedCopy(t);
      r.Flags = pfOwnedText;
      r.Start = at;
      r.FirstLine = line;
      r.SetLength(len);
      if (i == 0) {
        r.Flags |= static_cast<Byte>(S.Flags & (pfKeysMarked | pfKeywords));
        r.SetStartStyle(style);
        r.SetAttributes(S.Attributes(), false);
        if (S.HasExtra() && (!IsNoColor(S.TextColor()) || !IsNoColor(S.BackColor()))) {
          r.MakeExtended();
          r.Extra->TextColor = S.TextColor();
          r.Extra->BackColor = S.BackColor();
        }
      } else {
        r.SetStartStyle(style);
        r.SetAttributes(follow, false);
      }
      std::vector<TRtRun> runs;
      if (i == 0) runs = firstRuns;
      if (i == k - 1) runs.insert(runs.end(), lastRuns.begin(), lastRuns.end());
      if (!runs.empty()) {
        r.MakeExtended();
        r.Extra->Runs = std::move(runs);
      }
      if (r.HasExtra()) {
        TLineRecord& fl = r.Extra->FirstLine;
        fl = TLineRecord{0, len, 0, 0, 0, len, fl.Style, 0};
      } else {
        r.Compact.Width = 0;
      }
      if (list.StaticFormat) style = ApplyStyleCodes(style, t.data(), len);
      at += len + 2;
      line += 1;
    }
    if (ownFollow && follow->RefCount == 0) delete follow;

    for (Integer p = sp; p <= ep; ++p) list.Par(p).Release();
    if (k > nOld)
      list.InsertRecords(sp + nOld, k - nOld);
    else
      list.DeleteRecords(sp + k, nOld - k);
    for (Integer i = 0; i < k; ++i) list.Put(sp + i, &made[static_cast<size_t>(i)]);

    result.LineDelta = k - oldLines;
    list.ShiftBoth(sp + k, lengthDelta, result.LineDelta);
    if (k != nOld) list.ShrinkCapacity();
    endPos = list.Par(sp + k - 1).Start + tailAt;
    if (list.LastToScan > ep) list.LastToScan += k - nOld;
  } else {
    // Inside one paragraph: edit in place.
    const std::string& piece = pieces[0];
    const Integer pieceLen = static_cast<Integer>(piece.size());
    const Integer delta = pieceLen - (eo - so);
    const Integer newLen = lenS + delta;
    S.MakeOwned();
    const Integer size = S.Text != nullptr ? TextSize(S.Text) : 0;
    if (newLen < size && size < newLen + newLen / 8) {
      std::memmove(S.Text + so + pieceLen, S.Text + eo, static_cast<size_t>(lenS - eo));
      std::memcpy(S.Text + so, piece.data(), piece.size());
      S.Text[newLen] = 0;
    } else {
      char* buf = AllocText(ParBufferSize(newLen));
      if (so > 0) std::memcpy(buf, S.Text, static_cast<size_t>(so));
      std::memcpy(buf + so, piece.data(), piece.size());
      if (lenS > eo) std::memcpy(buf + so + pieceLen, S.Text + eo, static_cast<size_t>(lenS - eo));
      buf[newLen] = 0;
      FreeText(S.Text);
      S.Text = buf;
    }
    S.SetLength(newLen);
    S.Flags &= static_cast<Byte>(~pfLayoutOk);
    if (S.HasExtra()) {
      auto& runs = S.Extra->Runs;
      std::vector<TRtRun> kept;
      kept.reserve(runs.size());
      for (TRtRun run : runs) {
        if (so < eo && run.Start >= so && run.Start < eo) continue;
        if (run.Start >= eo) run.Start += delta;
        kept.push_back(run);
      }
      runs = std::move(kept);
      const auto move = [&](Integer x) { return x < so ? x : (x >= eo ? x + delta : so + pieceLen); };
      // A deletion over several lines leaves one line holding the edit.
      if (endLine > startLine) {
        TLineRecord ln = S.GetLine(startLine);
        ln.End = S.GetLine(endLine).End;
        auto& further = S.Extra->Lines;
        further.erase(further.begin() + startLine, further.begin() + endLine);
        S.PutLine(startLine, ln);
        result.LineDelta = startLine - endLine;
      }
      const Integer n = S.LineCount();
      for (Integer i = startLine; i < n; ++i) {
        TLineRecord ln = S.GetLine(i);
        if (i > startLine) ln.Start = move(ln.Start);
        ln.End = move(ln.End);
        ln.JustStart = move(ln.JustStart);
        if (i == n - 1) ln.End = newLen;
        S.PutLine(i, ln);
      }
      if (n > 1) list.InPlacePatch = 1;
      if (result.RunsTouched && n > startLine + 1) {
        TLineRecord ln = S.GetLine(startLine);
        ln.End = newLen;
        S.SetLineCount(startLine + 1);
        S.PutLine(startLine, ln);
        result.LineDelta += (startLine + 1) - n;
        list.InPlacePatch = 0;
      }
    }
    list.ShiftBoth(sp + 1, lengthDelta, result.LineDelta);
    endPos = startPos + pieceLen;
  }

  result.LengthDelta = lengthDelta;
  list.TotalLength += lengthDelta;
  list.TotalLines += result.LineDelta;
  if (list.LastToScan < 0) {
    list.FirstToScan = sp;
    list.LastToScan = sp + resultCount - 1;
  } else {
    list.FirstToScan = std::min(list.FirstToScan, sp);
    list.LastToScan = std::max(list.LastToScan, sp + resultCount - 1);
  }

  const Integer keep = start.Position();
  start.Invalidate();
  start.SetPosition(keep);
  end.Invalidate();
  end.SetPosition(endPos);
  return result;
}

// ---------------------------------------------------------------------------
// Background formatting

bool TRtMemoModel::FormatPending() const {
  const TParagraphsList& l = Paragraphs;
  return l.LastToScan >= 0 && l.FirstToScan < l.Count() && l.FirstToScan <= l.LastToScan;
}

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
    if (!(par.Flags & pfLayoutOk) && !budgetLeft()) break;
    par.FirstLine = running;
    if (!(par.Flags & pfLayoutOk)) {
      if (!(par.Flags & pfKeysMarked)) ApplyStartStopPass(*this, i, i);
      Integer first = 0, last = 0;
      out.LineDelta += FormatParagraphLines(*this, true, i, ClientWidth, true, first, last, false).LineDelta;
      ++out.LaidOut;
    }
    running += par.LineCount();
  }
  if (i < l.Count()) {
    const Integer shift = running - l.Par(i).FirstLine;
    l.ShiftFirstLines(i, shift);
  }
  if (out.LaidOut > 0)
    for (TRtNavigator* nav : navigators_) nav->lineIndex_ = -1;
  l.FirstToScan = i;
  const Int64 now = MonotonicMs();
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

namespace {

// Walks one display line, giving the x of every character boundary.
class LineWalker {
 public:
  LineWalker(TRtMemoModel& memo, const TParagraph& par, const TLineRecord& line)
      : memo_(memo), par_(par), line_(line), style_(line.Style) {
    const Integer slack = memo.ClientWidth - memo.RightMargin - line.NarrowWidth - memo.LeftMargin;
    justify_ = memo.Justified && line.JustSpaces > 0;
    if (justify_ || memo.Alignment == taLeftJustify || slack <= 0)
      x_ = memo.LeftMargin;
    else if (memo.Alignment == taRightJustify)
      x_ = memo.LeftMargin + slack;
    else
      x_ = memo.LeftMargin + slack / 2;
    if (justify_) {
      per_ = std::max(slack, 0) / line.JustSpaces;
      rem_ = std::max(slack, 0) % line.JustSpaces;
      acc_ = rem_ / 2;
      lastWordEnd_ = line.End;
      while (lastWordEnd_ > line.Start && IsBlank(par.Text[lastWordEnd_ - 1])) --lastWordEnd_;
    }
    runNext_ = 0;
    attrs_ = par.Attributes()->Attrs;
    while (runNext_ < par.RunCount() && par.Run(runNext_).Start <= line.Start)
      attrs_ = par.Run(runNext_++).Attrs;
    i_ = line.Start;
    tabUnit_ = memo.TabStops > 0 ? memo.TabStops * memo.MemoSpaceWidth() : -memo.TabStops;
  }

  Integer Pos() const { return i_; }
  Integer X() const { return x_; }
  bool AtEnd() const { return i_ >= line_.End; }
  // Width of the character at the position.
  Integer Width() {
    while (runNext_ < par_.RunCount() && par_.Run(runNext_).Start <= i_) attrs_ = par_.Run(runNext_++).Attrs;
    if (par_.Text == nullptr) return 0;
    const char c = par_.Text[i_];
    if (memo_.Paragraphs.StaticFormat && IsStyleCode(c)) return 0;
    if (c == '\t') {
      if (tabUnit_ <= 0) return 0;
      const Integer rel = x_ - memo_.LeftMargin;
      return (rel / tabUnit_ + 1) * tabUnit_ - rel;
    }
    const auto* t = memo_.Widths.Table(FontStyleOf(style_, attrs_));
    Integer w = t != nullptr ? (*t)[static_cast<Byte>(c)] : 0;
    if (justify_ && c == ' ' && i_ >= line_.JustStart && i_ < lastWordEnd_) {
      w += per_;
      acc_ += rem_;
      if (acc_ > line_.JustSpaces) {
        ++w;
        acc_ -= line_.JustSpaces;
      }
    }
    return w;
  }
  void Step(Integer w) {
    const char c = par_.Text[i_];
    if (memo_.Paragraphs.StaticFormat && IsStyleCode(c)) style_ = static_cast<Byte>(style_ ^ StyleCodeBit(c));
    x_ += w;
    ++i_;
  }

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

}  // namespace

Integer TRtNavigator::ColumnToX() {
  Resolve();
  TRtMemoModel& memo = *memo_;
  const TLineRecord line = par_->GetLine(LineIndex());
  LineWalker walk(memo, *par_, line);
  const Integer upto = std::min(offset_, line.End);
  while (walk.Pos() < upto) walk.Step(walk.Width());
  return walk.X() - memo.HScrollOffset;
}

void TRtNavigator::XToColumn(Integer x) {
  Resolve();
  TRtMemoModel& memo = *memo_;
  const TLineRecord line = par_->GetLine(LineIndex());
  LineWalker walk(memo, *par_, line);
  x += memo.HScrollOffset;
  Integer column = line.End - line.Start;
  while (!walk.AtEnd()) {
    const Integer w = walk.Width();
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
  pt.y = GlobalLine() * memo.LineHeight + memo.BaselineOffset - memo.VScrollOffset;
  return pt;
}

Integer TRtNavigator::CharWidth() {
  Resolve();
  if (offset_ >= par_->Length()) return 0;
  const TLineRecord line = par_->GetLine(LineIndex());
  LineWalker walk(*memo_, *par_, line);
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

void SetRangeAttributes(TRtMemoModel& memo, TRtNavigator& start, TRtNavigator& end,
                        const TRtAttributes& attrs, bool noteEdit, bool set) {
  TParagraphsList& l = memo.Paragraphs;
  const auto [a, b, sp, ep, so, eo] = OrderedRange(l, start, end);
  const Integer endPos = l.Par(ep).Start + eo;
  if (noteEdit) l.NoteEdit(sp, a->LineIndex(), ep);

  TRtAttributes remembered = a->CurrentAttributes();
  TRtAttributes given = attrs;
  if (set)
    given.Flags |= rafCarries;
  else
    given.Flags = 0;

  auto* shared = new TRtAttrRecord{0, given};
  for (Integer p = sp; p <= ep; ++p) {
    TParagraph& par = l.Par(p);
    par.Flags &= static_cast<Byte>(~pfLayoutOk);
    if (par.HasExtra()) {
      std::vector<TRtRun> kept;
      for (const TRtRun& run : par.Extra->Runs) {
        const bool inside = (p != sp || run.Start >= so) && (p != ep || run.Start < eo);
        if (inside)
          remembered = run.Attrs;
        else
          kept.push_back(run);
      }
      par.Extra->Runs = std::move(kept);
    }
    if (p > sp) par.SetAttributes(shared, false);
  }
  if (shared->RefCount == 0) delete shared;

  const auto insertRun = [&](Integer p, Integer offset, const TRtAttributes& at, bool unlessRunHere) {
    TParagraph& par = l.Par(p);
    par.MakeExtended();
    auto& runs = par.Extra->Runs;
    auto it = runs.begin();
    while (it != runs.end() && it->Start < offset) ++it;
    if (unlessRunHere && it != runs.end() && it->Start == offset) return;
    runs.insert(it, TRtRun{offset, at});
  };
  if (set || given.Carries()) insertRun(sp, so, given, false);
  // A run already starting at the end decides what follows; one put before it
  // would be dead and would pile up with every pass.
  if (endPos < l.TotalLength && (set || remembered.Carries())) insertRun(ep, eo, remembered, true);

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
  if (memo.Highlighter() != nullptr) memo.Highlighter()->Scan(start, end, kw.Count());
  if (!memo.ApplyKeyWords || kw.Count() == 0) return;
  TParagraphsList& l = memo.Paragraphs;
  const auto [a, b, sp, ep, so, eo] = OrderedRange(l, start, end);
  const Integer longest = kw.LongestLength();
  constexpr char kTaken = 5;

  struct Match {
    Integer keyword, pos, length;
  };
  std::vector<Match> matches;
  for (Integer p = sp; p <= ep; ++p) {
    const TParagraph& par = l.Par(p);
    const Integer len = par.Length();
    const Integer from = p == sp ? std::max(0, so - longest - 1) : 0;
    const Integer to = p == ep ? std::min(len, eo + longest) : len;
    if (to <= from) continue;
    std::string copy(par.Text + from, static_cast<size_t>(to - from));
    // Nothing matches inside protected runs.
    TRtAttributes inForce = par.Attributes()->Attrs;
    Integer ri = 0;
    for (Integer i = from; i < to; ++i) {
      while (ri < par.RunCount() && par.Run(ri).Start <= i) inForce = par.Run(ri++).Attrs;
      if (inForce.Flags & rafProtected) copy[static_cast<size_t>(i - from)] = kTaken;
    }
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
          ok = (pos == 0 || InSet(memo.Separators, par.Text[pos - 1])) &&
               (pos + n == len || InSet(memo.Separators, par.Text[pos + n]));
        }
        if (!ok) {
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
    SetRangeAttributes(memo, s, e, at, true, true);
  }
}

// ---------------------------------------------------------------------------
// String views

void TRtMemoStrings::Assign(TPersistent* source) {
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

void TRtMemoStrings::SetTextStr(std::string_view s) { memo_->ReplaceText(0, memo_->Paragraphs.TotalLength, s); }

std::string TRtMemoStrings::GetTextStr() const { return memo_->Paragraphs.Text(); }

void TRtMemoStrings::Clear() { memo_->Clear(); }

void TRtMemoStrings::LoadFromStream(TStream& stream) { memo_->LoadFromStream(stream); }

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

std::vector<std::string> TRtMemoStrings::StringsProperty() const {
  std::vector<std::string> items;
  const TParagraphsList& l = memo_->Paragraphs;
  if (l.TotalLength == 0) return items;
  for (Integer i = 0; i < l.Count(); ++i) items.emplace_back(l.Par(i).View());
  return items;
}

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
    if (continuing) {
      const Integer end = memo_->Paragraphs.TotalLength;
      memo_->ReplaceText(end, end, first ? pending : "\r\n" + pending);
    }
  } catch (...) {
    EndUpdate();
    throw;
  }
  EndUpdate();
}

// TRtParaStrings

Integer TRtParaStrings::Count() const {
  const TParagraphsList& l = memo_->Paragraphs;
  return l.Count() - (l.Par(l.Count() - 1).Length() == 0 ? 1 : 0);
}

std::string TRtParaStrings::Strings(Integer index) const {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index >= l.Count()) IndexError(index);
  return std::string(l.Par(index).View());
}

void TRtParaStrings::SetStrings(Integer index, const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  if (index < 0 || index >= l.Count()) IndexError(index);
  const TParagraph& p = l.Par(index);
  memo_->ReplaceText(p.Start, p.Start + p.Length(), s);
}

Integer TRtParaStrings::Add(const std::string& s) {
  const TParagraphsList& l = memo_->Paragraphs;
  const Integer end = l.TotalLength;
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
  if (nav.Offset() == p.Length() && to < memo_->Paragraphs.TotalLength) to += 2;
  memo_->ReplaceText(from, to, "");
}

// ---------------------------------------------------------------------------
// Start/stop-key pass

namespace {

// The start/stop key whose region the attributes stand for, or -1. A
// negative entry beyond the key list belongs to a highlighter's region.
Integer RegionKey(const TRtAttributes& a, Integer keyCount) {
  if (!a.Carries() || a.Level < 0 || a.Level >= 15) return -1;
  const Integer entry = a.Keys[a.Level];
  if (entry >= 0) return -1;
  const Integer k = entry + 32768;
  return k < keyCount ? k : -1;
}

// Runs that an earlier key pass (or a highlighter hook) wrote: region starts,
// whose key entry is negative, and region ends.
bool KeyPassRun(const TRtAttributes& a) {
  if (!(a.Flags & rafPassMade)) return false;
  if (a.Flags & rafRegionEnd) return true;
  return a.Carries() && a.Level >= 0 && a.Level < 15 && a.Keys[a.Level] < 0;
}

bool SameRegionState(const TRtAttributes& x, const TRtAttributes& y) {
  if ((x.Flags & (rafCarries | rafPassMade)) != (y.Flags & (rafCarries | rafPassMade))) return false;
  if (!x.Carries()) return true;
  if (x.Level != y.Level || x.Value != y.Value) return false;
  for (Integer i = 0; i <= x.Level && i < 15; ++i)
    if (x.Keys[i] != y.Keys[i]) return false;
  return true;
}

TRtAttributes WithoutEndMark(TRtAttributes a) {
  a.Flags &= static_cast<Byte>(~rafRegionEnd);
  return a;
}

bool SameRuns(const std::vector<TRtRun>& x, const TParagraph& par) {
  if (static_cast<Integer>(x.size()) != par.RunCount()) return false;
  for (Integer i = 0; i < par.RunCount(); ++i)
    if (x[static_cast<size_t>(i)].Start != par.Run(i).Start || !(x[static_cast<size_t>(i)].Attrs == par.Run(i).Attrs))
      return false;
  return true;
}

// What was in force just before the region at `level` that is still open at
// the start of paragraph `first`: the text is walked back over the states the
// key passes left (their runs and the paragraph attributes; other runs do not
// decide) to the region's opening, and the attributes just before it count.
TRtAttributes BeforeOpenRegion(const TParagraphsList& l, Integer first, const TRtAttributes& open, Integer level) {
  const auto inSpan = [&](const TRtAttributes& a) {
    if (!a.Carries() || !(a.Flags & rafPassMade) || a.Level < level || a.Level >= 15) return false;
    for (Integer i = 0; i < level; ++i)
      if (a.Keys[i] != open.Keys[i]) return false;
    return true;
  };
  // The entry just before (q, r) in text order; r = -1 is q's paragraph attributes.
  const auto before = [&](Integer q, Integer r) {
    if (r > 0) return WithoutEndMark(l.Par(q).Run(r - 1).Attrs);
    if (r == 0) return WithoutEndMark(l.Par(q).Attributes()->Attrs);
    if (q == 0) return TRtAttributes{};
    const TParagraph& prev = l.Par(q - 1);
    return WithoutEndMark(prev.RunCount() > 0 ? prev.Run(prev.RunCount() - 1).Attrs : prev.Attributes()->Attrs);
  };
  Integer dq = first, dr = -1;  // earliest state seen inside the region
  for (Integer q = first - 1; q >= 0; --q) {
    const TParagraph& par = l.Par(q);
    for (Integer r = par.RunCount() - 1; r >= -1; --r) {
      const TRtAttributes& a = r >= 0 ? par.Run(r).Attrs : par.Attributes()->Attrs;
      if (r >= 0 && !KeyPassRun(a)) continue;
      if (!inSpan(a)) return before(dq, dr);
      dq = q;
      dr = r;
    }
  }
  return before(dq, dr);
}

}  // namespace

bool ApplyStartStopPass(TRtMemoModel& memo, Integer first, Integer last) {
  TStartStopKeyList& keys = memo.StartStopKeys;
  TParagraphsList& l = memo.Paragraphs;
  if (!memo.ApplyStartStopKeys || keys.Count() == 0 || l.Count() == 0) return false;
  if (!keys.BoundariesValid()) keys.UpdateBoundaries(memo.Separators);
  first = std::clamp(first, 0, l.Count() - 1);
  last = std::clamp(last, first, l.Count() - 1);
  const TCharSet& seps = memo.Separators;
  const Integer keyCount = keys.Count();
  TRtHighlighter* const hook = memo.Highlighter();
  bool changed = false;
  TRtNavigator hs(&memo), he(&memo);  // what the hooks get

  const auto keyAttrs = [&](Integer k, const TRtAttributes& outer) {
    const TStartStopKey& key = keys.Key(k);
    TRtAttributes a;
    a.Flags = rafCarries | rafPassMade;
    a.Style = key.Style;
    a.Color = key.Color1;
    a.BackColor = key.Color2;
    a.Cursor = key.Cursor;
    a.Value = key.Value;
    a.Level = outer.Carries() && outer.Level >= 0 ? static_cast<ShortInt>(std::min<Integer>(outer.Level + 1, 14)) : 0;
    for (Integer i = 0; i < a.Level; ++i) a.Keys[i] = outer.Keys[i];
    a.Keys[a.Level] = static_cast<SmallInt>(k - 32768);
    return a;
  };

  TRtAttributes carried = l.Par(first).Attributes()->Attrs;
  // What the text returns to when a region closes: the attributes before it.
  // Regions opened in this pass stack up in `outer`; those already open where
  // the pass starts are looked up only when one of them closes.
  std::vector<TRtAttributes> outer, base;
  bool baseKnown = false;
  const TRtAttributes carriedAtFirst = carried;
  const auto resolveBase = [&] {
    if (baseKnown) return;
    baseKnown = true;
    if (!carriedAtFirst.Carries() || carriedAtFirst.Level < 0) return;
    for (Integer lvl = 0; lvl <= std::min<Integer>(carriedAtFirst.Level, 14); ++lvl) {
      const Integer entry = carriedAtFirst.Keys[lvl];
      if (entry < 0 && entry + 32768 < keyCount) base.push_back(BeforeOpenRegion(l, first, carriedAtFirst, lvl));
    }
  };
  const auto peekOuter = [&]() -> TRtAttributes {
    if (!outer.empty()) return outer.back();
    resolveBase();
    return base.empty() ? TRtAttributes{} : base.back();
  };
  const auto popOuter = [&]() -> TRtAttributes {
    const TRtAttributes a = peekOuter();
    if (!outer.empty())
      outer.pop_back();
    else if (!base.empty())
      base.pop_back();
    return a;
  };

  for (Integer p = first; p <= last; ++p) {
    TParagraph& par = l.Par(p);
    if (p > first && !SameRegionState(par.Attributes()->Attrs, carried)) {
      TRtAttrRecord rec{1, carried};
      par.SetAttributes(&rec, true);
      par.Flags &= static_cast<Byte>(~(pfLayoutOk | pfKeysMarked | pfKeywords));
      changed = true;
    }
    const Integer len = par.Length();
    const char* text = par.Text;
    const std::string upper = pmUpperCase(par.View(), keys.UpperCaseMode());
    std::vector<TRtRun> oldRuns;
    if (par.HasExtra()) {
      oldRuns = par.Extra->Runs;
      // Runs of earlier passes of this kind go; other runs stay.
      auto& runs = par.Extra->Runs;
      runs.erase(std::remove_if(runs.begin(), runs.end(), [](const TRtRun& r) { return KeyPassRun(r.Attrs); }),
                 runs.end());
    }
    const auto addRun = [&](const TRtRun& run) {
      par.MakeExtended();
      auto& runs = par.Extra->Runs;
      auto it = std::upper_bound(runs.begin(), runs.end(), run.Start,
                                 [](Integer s, const TRtRun& r) { return s < r.Start; });
      runs.insert(it, run);
    };
    // The attributes of the text at `at`, whoever wrote them.
    const auto effectiveAt = [&](Integer at) {
      TRtAttributes a = par.Attributes()->Attrs;
      for (Integer i = 0; i < par.RunCount() && par.Run(i).Start <= at; ++i) a = par.Run(i).Attrs;
      return WithoutEndMark(a);
    };
    const auto isProtected = [&](Integer at) {
      bool prot = false;
      for (Integer i = 0; i < par.RunCount() && par.Run(i).Start <= at; ++i)
        prot = (par.Run(i).Attrs.Flags & rafProtected) != 0;
      return prot;
    };
    const auto bounded = [&](Integer at, Integer n, bool before, bool after) {
      if (before && at > 0 && !InSet(seps, text[at - 1])) return false;
      if (after && at + n < len && !InSet(seps, text[at + n])) return false;
      return true;
    };
    const auto matches = [&](const std::string& cmp, bool sensitive, Integer at) {
      const Integer n = static_cast<Integer>(cmp.size());
      if (n == 0 || at + n > len) return false;
      return std::string_view(sensitive ? text + at : upper.data() + at, static_cast<size_t>(n)) == cmp;
    };
    // Asks a highlighter hook at `at`; on a yes the scan goes on behind what
    // it took (at least `minAdvance` further) with what it left in force.
    const auto askHook = [&](bool start, Integer at, Integer minAdvance, Integer& next) {
      hs.Invalidate();
      hs.SetPosition(par.Start + at);
      he.Invalidate();
      he.SetPosition(par.Start + len);
      const bool yes = start ? hook->StartHook(hs, he, keyCount) : hook->StopHook(hs, he, keyCount);
      if (!yes) return false;
      next = std::clamp(hs.Position() - par.Start, at + minAdvance, len);
      return true;
    };

    TRtAttributes inForce = carried;
    Integer pos = 0;
    while (pos <= len) {
      const Integer k = RegionKey(inForce, keyCount);
      if (k >= 0) {
        const TStartStopKey& key = keys.Key(k);
        const bool sensitive = (key.Options & koCaseSensitive) != 0;
        Integer found = -1;
        for (Integer i = pos; i < len && found < 0; ++i)
          if (matches(key.StopCompare, sensitive, i) && bounded(i, key.StopLength, key.BeforeStop, key.AfterStop))
            found = i;
        if (found < 0) {
          if (key.EndsAtParagraph) inForce = popOuter();
          break;
        }
        pos = found + key.StopLength;
        Integer chained = -1;
        for (Integer j = k + 1; j < keyCount && chained < 0; ++j)
          if (keys.Key(j).Chain == k) chained = j;
        inForce = chained >= 0 ? keyAttrs(chained, peekOuter()) : popOuter();
        if (pos < len || p + 1 < l.Count()) {
          // Marked as this pass's own, so that the next pass takes it away again.
          TRtRun back{pos, inForce};
          back.Attrs.Flags |= rafPassMade | rafRegionEnd;
          addRun(back);
        }
        continue;
      }
      if (hook != nullptr) {
        Integer next = pos;
        if (askHook(false, pos, 0, next)) {
          // The start search follows at once: a hook that opens again where
          // it closed must still be taken at least one character further.
          pos = next;
          inForce = effectiveAt(pos);
          if (pos >= len) break;
        }
      }
      // Start search.
      Integer opened = -1, at = -1;
      bool byHook = false;
      Integer hookNext = 0;
      for (Integer i = pos; i < len && opened < 0 && !byHook; ++i) {
        if (isProtected(i)) continue;
        for (Integer j = 0; j < keyCount; ++j) {
          const TStartStopKey& key = keys.Key(j);
          if (matches(key.StartCompare, (key.Options & koCaseSensitive) != 0, i) &&
              bounded(i, key.StartLength, key.BeforeStart, key.AfterStart)) {
            opened = j;
            at = i;
            break;
          }
        }
        if (opened < 0 && hook != nullptr && askHook(true, i, 1, hookNext)) byHook = true;
      }
      if (byHook) {
        pos = hookNext;
        inForce = effectiveAt(pos);
        if (pos >= len) break;
        continue;
      }
      if (opened < 0) break;
      const TRtAttributes before = effectiveAt(at);
      outer.push_back(before);
      inForce = keyAttrs(opened, before);
      addRun(TRtRun{at, inForce});
      pos = at + keys.Key(opened).StartLength;
    }
    if (!SameRuns(oldRuns, par)) {
      changed = true;
      par.Flags &= static_cast<Byte>(~pfLayoutOk);
    }
    if (par.HasExtra() && par.Extra->Runs.empty()) par.Extra->Runs.shrink_to_fit();
    par.Flags |= pfKeysMarked;
    carried = inForce;
  }
  // The next paragraph continues in the state this range ended with; when
  // that differs from what it had, it is rescanned by the formatter later.
  if (last + 1 < l.Count()) {
    TParagraph& next = l.Par(last + 1);
    if (!SameRegionState(next.Attributes()->Attrs, carried)) {
      TRtAttrRecord rec{1, carried};
      next.SetAttributes(&rec, true);
      next.Flags &= static_cast<Byte>(~(pfLayoutOk | pfKeysMarked | pfKeywords));
      if (l.LastToScan < 0) l.FirstToScan = last + 1;
      l.FirstToScan = std::min(l.FirstToScan, last + 1);
      l.LastToScan = std::max(l.LastToScan, last + 1);
      changed = true;
    }
  }
  if (changed)
    for (TRtNavigator* nav : memo.Navigators()) {
      const Integer pos = nav->Position();
      nav->Invalidate();
      nav->SetPosition(pos);
    }
  return changed;
}
