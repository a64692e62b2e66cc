// Replacing a range of the memo's text. Every edit, typing included, comes
// through here: the paragraphs of the range are rebuilt, or, inside one
// paragraph, edited in place with its runs and wrapped lines moved along so
// that the formatter only recomputes the lines around the edit.
#include <algorithm>
#include <climits>

#include "memo/rtmemo.h"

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

[[noreturn]] void RaiseTooLong() { throw Exception("Text too long"); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Integer CountRunsBefore(const TParagraph& p, Integer offset) {
  Integer n = 0;
  while (n < p.RunCount() && p.Run(n).Start < offset) ++n;
  return n;
}

// The new text cut at CR (CR LF is one break); a lone LF stays a character.
// A NUL byte is left out: a paragraph's text never holds one (the reader
// replaces them too), and what follows it is kept.
std::vector<std::string> SplitAtBreaks(std::string_view text) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      pieces.emplace_back();
    } else if (c != '\0') {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Blanks before a break go; a break typed after blanks takes them away too.
// The last piece keeps its blanks while text of the paragraph follows it.
void DiscardTrailingBlanks(std::vector<std::string>& pieces, TRtNavigator& start, TRtNavigator& end) {
  if (std::all_of(pieces.front().begin(), pieces.front().end(), IsBlank)) {
    const TParagraph& s = start.Paragraph();
    Integer o = std::min(start.Offset(), s.Length());
    while (o > 0 && IsBlank(s.Chars()[o - 1])) --o;
    start.SetOffset(o);
  }
  const auto trim = [](std::string& s) {
    while (!s.empty() && IsBlank(s.back())) s.pop_back();
  };
  for (size_t k = 0; k + 1 < pieces.size(); ++k) trim(pieces[k]);
  if (end.Offset() >= end.Paragraph().Length()) trim(pieces.back());
}

// The range being replaced: paragraphs sp..ep, from offset so in the first
// to offset eo in the last (both cut to the paragraph's length).
struct EditRange {
  Integer sp, ep, so, eo;
  Integer startLine, endLine;  // lines of the two ends (endLine 0 across paragraphs)
};

// Style codes toggled by the removed text, and whether a run starts in it.
struct RemovedText {
  Byte toggle = 0;
  bool runsTouched = false;
};

RemovedText ScanRemovedText(const TParagraphsList& list, const EditRange& r) {
  RemovedText out;
  for (Integer p = r.sp; p <= r.ep; ++p) {
    const TParagraph& q = list.Par(p);
    const Integer a = p == r.sp ? r.so : 0;
    const Integer b = p == r.ep ? r.eo : q.Length();
    if (list.StaticFormat && b > a) out.toggle = ApplyStyleCodes(out.toggle, q.Chars() + a, b - a);
    for (Integer k = 0; k < q.RunCount(); ++k) {
      const Integer rs = q.Run(k).Start;
      if ((p != r.sp || rs >= r.so) && (p != r.ep || rs < r.eo) && (r.sp != r.ep || r.so < r.eo))
        out.runsTouched = true;
    }
  }
  return out;
}

// The change of the total length; raises "Text too long" when the text
// would no longer be addressable.
Integer LengthDelta(const TParagraphsList& list, const EditRange& r, const std::vector<std::string>& pieces) {
  const TParagraph& S = list.Par(r.sp);
  const TParagraph& E = list.Par(r.ep);
  const Int64 oldLength = static_cast<Int64>(E.Start) + E.Length() - S.Start;
  Int64 newLength = 0;
  for (const auto& piece : pieces) newLength += static_cast<Int64>(piece.size()) + 2;
  newLength += r.so + (E.Length() - r.eo) - 2;
  if (static_cast<Int64>(list.TotalLength) + newLength - oldLength > INT32_MAX) RaiseTooLong();
  return static_cast<Integer>(newLength - oldLength);
}

// The new paragraphs of a replace that breaks or joins paragraphs: the first
// keeps what came before the range with its attributes, colours, runs and
// scan marks; the last takes what followed the range with its runs; those
// between follow the attributes in force at the range's start.
std::vector<TParagraph> BuildParagraphs(const TParagraphsList& list, const EditRange& r,
                                        const std::vector<std::string>& pieces, Integer& tailAt) {
  const TParagraph& S = list.Par(r.sp);
  const TParagraph& E = list.Par(r.ep);
  const size_t k = pieces.size();
  std::vector<std::string> texts(pieces);
  const std::string_view tail = E.View().substr(static_cast<size_t>(r.eo));
  texts.front().insert(0, S.View().substr(0, static_cast<size_t>(r.so)));
  tailAt = static_cast<Integer>(texts.back().size());
  texts.back() += tail;

  std::vector<TRtRun> firstRuns;
  const Integer startRuns = CountRunsBefore(S, r.so);
  for (Integer i = 0; i < startRuns; ++i) firstRuns.push_back(S.Run(i));
  std::vector<TRtRun> lastRuns;
  for (Integer i = CountRunsBefore(E, r.eo); i < E.RunCount(); ++i) {
    TRtRun run = E.Run(i);
    run.Start += tailAt - r.eo;
    lastRuns.push_back(run);
  }
  const TRtAttrRef follow =
      startRuns > 0 ? std::make_shared<const TRtAttributes>(S.Run(startRuns - 1).Attrs) : S.AttributesRecord();

  std::vector<TParagraph> made(k);
  Integer at = S.Start;
  Integer line = S.FirstLine;
  Byte style = S.StartStyle();
  for (size_t i = 0; i < k; ++i) {
    TParagraph& p = made[i];
    const std::string& t = texts[i];
    const Integer len = static_cast<Integer>(t.size());
    p.Start = at;
    p.FirstLine = line;
    p.SetOwnText(t);
    p.SetStartStyle(style);
    if (i == 0) {
      p.Flags = static_cast<Byte>(S.Flags & (pfKeysMarked | pfKeywords));
      p.ShareAttributes(S.AttributesRecord());
      if (!IsNoColor(S.TextColor()) || !IsNoColor(S.BackColor())) {
        p.Extended().TextColor = S.TextColor();
        p.Extended().BackColor = S.BackColor();
      }
    } else {
      p.ShareAttributes(follow);
    }
    std::vector<TRtRun> runs;
    if (i == 0) runs = firstRuns;
    if (i == k - 1) runs.insert(runs.end(), lastRuns.begin(), lastRuns.end());
    if (!runs.empty()) p.Runs() = std::move(runs);
    p.SetFirstLine(TLineRecord{0, len, 0, 0, 0, len, p.StartStyle(), 0});
    if (list.StaticFormat) style = ApplyStyleCodes(style, t.data(), len);
    at += len + 2;
    line += 1;
  }
  return made;
}

// Replaces paragraphs sp..ep by the new ones; answers the position after the
// new text.
Integer ReplaceParagraphs(TParagraphsList& list, const EditRange& r, const std::vector<std::string>& pieces,
                          Integer lengthDelta, TReplaceResult& result) {
  Integer tailAt = 0;
  std::vector<TParagraph> made = BuildParagraphs(list, r, pieces, tailAt);
  const Integer k = static_cast<Integer>(made.size());
  const Integer nOld = r.ep - r.sp + 1;
  Integer oldLines = 0;
  for (Integer p = r.sp; p <= r.ep; ++p) oldLines += list.Par(p).LineCount();

  if (k > nOld)
    list.InsertRecords(r.sp + nOld, k - nOld);
  else
    list.DeleteRecords(r.sp + k, nOld - k);
  for (Integer i = 0; i < k; ++i) list.Put(r.sp + i, std::move(made[static_cast<size_t>(i)]));

  result.LineDelta = k - oldLines;
  list.ShiftBoth(r.sp + k, lengthDelta, result.LineDelta);
  if (k != nOld) list.ShrinkCapacity();
  if (list.LastToScan > r.ep) list.LastToScan += k - nOld;
  return list.Par(r.sp + k - 1).Start + tailAt;
}

// Runs inside the removed text go; runs after it move with the text.
void MoveRuns(TParagraph& par, Integer so, Integer eo, Integer delta) {
  std::vector<TRtRun>& runs = par.Runs();
  std::vector<TRtRun> kept;
  kept.reserve(runs.size());
  for (TRtRun run : runs) {
    if (so < eo && run.Start >= so && run.Start < eo) continue;
    if (run.Start >= eo) run.Start += delta;
    kept.push_back(run);
  }
  runs = std::move(kept);
}

// Moves the wrapped lines of a paragraph edited in place along with the
// text, so that the formatter can stop at the first unchanged break. Answers
// the change in the paragraph's line count.
Integer MoveLines(TParagraphsList& list, TParagraph& par, const EditRange& r, Integer pieceLen,
                  bool runsTouched) {
  const Integer delta = pieceLen - (r.eo - r.so);
  const Integer newLen = par.Length();
  const auto move = [&](Integer x) { return x < r.so ? x : (x >= r.eo ? x + delta : r.so + pieceLen); };
  Integer lineDelta = 0;
  // A deletion over several lines leaves one line holding the edit.
  if (r.endLine > r.startLine) {
    TLineRecord ln = par.GetLine(r.startLine);
    ln.End = par.GetLine(r.endLine).End;
    auto& further = par.Extended().Lines;
    further.erase(further.begin() + r.startLine, further.begin() + r.endLine);
    par.PutLine(r.startLine, ln);
    lineDelta = r.startLine - r.endLine;
  }
  const Integer n = par.LineCount();
  TLineRecord first = par.GetLine(r.startLine);
  first.End = r.startLine == n - 1 ? newLen : move(first.End);
  first.JustStart = move(first.JustStart);
  par.PutLine(r.startLine, first);
  if (n > r.startLine + 1) {
    std::vector<TLineRecord>& further = par.Extended().Lines;  // lines 1..n-1
    for (size_t i = static_cast<size_t>(r.startLine); i < further.size(); ++i) {
      TLineRecord& ln = further[i];
      ln.Start = move(ln.Start);
      ln.End = move(ln.End);
      ln.JustStart = move(ln.JustStart);
    }
    further.back().End = newLen;
  }
  if (n > 1) list.InPlacePatch = 1;
  // Runs changed under the lines: they are all recomputed from the edit on.
  if (runsTouched && n > r.startLine + 1) {
    TLineRecord ln = par.GetLine(r.startLine);
    ln.End = newLen;
    par.SetLineCount(r.startLine + 1);
    par.PutLine(r.startLine, ln);
    lineDelta += (r.startLine + 1) - n;
    list.InPlacePatch = 0;
  }
  return lineDelta;
}

// Edits one paragraph in place; answers the position after the new text.
Integer ReplaceInsideParagraph(TParagraphsList& list, const EditRange& r, const std::string& piece,
                               Integer lengthDelta, TReplaceResult& result) {
  TParagraph& S = list.Par(r.sp);
  const Integer startPos = S.Start + r.so;
  const Integer pieceLen = static_cast<Integer>(piece.size());
  S.ReplaceChars(r.so, r.eo, piece);
  S.Flags &= static_cast<Byte>(~pfLayoutOk);
  if (S.HasExtra()) {
    MoveRuns(S, r.so, r.eo, pieceLen - (r.eo - r.so));
    result.LineDelta = MoveLines(list, S, r, pieceLen, result.RunsTouched);
  }
  list.ShiftBoth(r.sp + 1, lengthDelta, result.LineDelta);
  return startPos + pieceLen;
}

// The paragraphs sp..sp + count - 1 need scanning again.
void WidenRescanWindow(TParagraphsList& list, Integer sp, Integer count) {
  if (list.LastToScan < 0) {
    list.FirstToScan = sp;
    list.LastToScan = sp + count - 1;
  } else {
    list.FirstToScan = std::min(list.FirstToScan, sp);
    list.LastToScan = std::max(list.LastToScan, sp + count - 1);
  }
}

}  // namespace

TReplaceResult InsertTextIntoParagraphs(TParagraphsList& list, std::string_view text,
                                        TRtNavigator& start, TRtNavigator& end,
                                        bool preserveStyle, bool discardTrailing) {
  TReplaceResult result;
  list.Changed = 1;
  EditRange r{};
  r.sp = start.ParagraphIndex();
  r.ep = end.ParagraphIndex();
  list.NoteEdit(r.sp, start.LineIndex(), r.ep);

  std::vector<std::string> pieces = SplitAtBreaks(text);
  const bool hasBreak = pieces.size() > 1;
  Byte toggle = 0;
  if (list.StaticFormat)
    for (const auto& piece : pieces) toggle = ApplyStyleCodes(toggle, piece.data(), static_cast<Integer>(piece.size()));
  if (discardTrailing && hasBreak) DiscardTrailingBlanks(pieces, start, end);

  r.so = std::min(start.Offset(), list.Par(r.sp).Length());
  r.eo = std::min(end.Offset(), list.Par(r.ep).Length());
  r.startLine = start.LineIndex();
  r.endLine = r.sp == r.ep ? end.LineIndex() : 0;

  const RemovedText removed = ScanRemovedText(list, r);
  result.RunsTouched = removed.runsTouched;
  toggle = static_cast<Byte>(toggle ^ removed.toggle);
  if (preserveStyle && toggle != 0) pieces.back() += RestoringStyleCodes(toggle);
  const Integer lengthDelta = LengthDelta(list, r, pieces);

  const Integer resultCount = r.sp != r.ep || hasBreak ? static_cast<Integer>(pieces.size()) : 1;
  const Integer endPos = r.sp != r.ep || hasBreak ? ReplaceParagraphs(list, r, pieces, lengthDelta, result)
                                                  : ReplaceInsideParagraph(list, r, pieces[0], lengthDelta, result);
  result.LengthDelta = lengthDelta;
  list.TotalLength += lengthDelta;
  list.TotalLines += result.LineDelta;
  WidenRescanWindow(list, r.sp, resultCount);
  list.CheckInvariants();

  const Integer keep = start.Position();
  start.Invalidate();
  start.SetPosition(keep);
  end.Invalidate();
  end.SetPosition(endPos);
  return result;
}
