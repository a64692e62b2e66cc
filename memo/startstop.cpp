// The start/stop-key pass: text between a start key and its stop key (or
// the paragraph's end) gets the key's attributes, as runs written into the
// paragraphs. Regions nest; the state in force at a paragraph's end carries
// into the next paragraph, so a pass over a few paragraphs may leave work for
// the formatter further on.
#include <algorithm>

#include "memo/rtmemo.h"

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
    if (r == 0) return WithoutEndMark(l.Par(q).Attributes());
    if (q == 0) return TRtAttributes{};
    const TParagraph& prev = l.Par(q - 1);
    return WithoutEndMark(prev.RunCount() > 0 ? prev.Run(prev.RunCount() - 1).Attrs : prev.Attributes());
  };
  Integer dq = first, dr = -1;  // earliest state seen inside the region
  for (Integer q = first - 1; q >= 0; --q) {
    const TParagraph& par = l.Par(q);
    for (Integer r = par.RunCount() - 1; r >= -1; --r) {
      const TRtAttributes& a = r >= 0 ? par.Run(r).Attrs : par.Attributes();
      if (r >= 0 && !KeyPassRun(a)) continue;
      if (!inSpan(a)) return before(dq, dr);
      dq = q;
      dr = r;
    }
  }
  return before(dq, dr);
}

// One pass over paragraphs first..last.
class StartStopPass {
 public:
  StartStopPass(TRtMemoModel& memo, Integer first)
      : memo_(memo),
        keys_(memo.StartStopKeys),
        l_(memo.Paragraphs),
        seps_(memo.Separators),
        keyCount_(keys_.Count()),
        hook_(memo.Highlighter()),
        first_(first),
        hs_(&memo),
        he_(&memo),
        carriedAtFirst_(l_.Par(first).Attributes()) {}

  // Answers whether anything changed.
  bool Run(Integer last);

 private:
  // The state of the scan inside one paragraph.
  struct Scan {
    TParagraph& par;
    Integer len;
    const char* text;
    std::string upper;  // the comparison form of the text
  };

  TRtAttributes KeyAttrs(Integer k, const TRtAttributes& outer) const;
  // What the text returns to when a region closes.
  void ResolveBase();
  TRtAttributes PeekOuter();
  TRtAttributes PopOuter();

  void TakeInForce(TParagraph& par, Integer p, const TRtAttributes& carried);
  TRtAttributes ScanParagraph(Integer p, TRtAttributes inForce);
  bool CloseRegion(Scan& s, Integer p, Integer k, Integer& pos, TRtAttributes& inForce);
  bool OpenRegion(Scan& s, Integer& pos, TRtAttributes& inForce);
  void CarryIntoNext(Integer last, const TRtAttributes& carried);

  static void AddRun(TParagraph& par, const TRtRun& run);
  static TRtAttributes EffectiveAt(const TParagraph& par, Integer at);
  static bool IsProtected(const TParagraph& par, Integer at);
  bool Bounded(const Scan& s, Integer at, Integer n, bool before, bool after) const;
  static bool Matches(const Scan& s, const std::string& cmp, bool sensitive, Integer at);
  bool AskHook(const Scan& s, bool start, Integer at, Integer minAdvance, Integer& next);

  TRtMemoModel& memo_;
  TStartStopKeyList& keys_;
  TParagraphsList& l_;
  const TCharSet& seps_;
  const Integer keyCount_;
  TRtHighlighter* const hook_;
  const Integer first_;
  TRtNavigator hs_, he_;  // what the hooks get
  bool changed_ = false;

  // Regions opened in this pass stack up in `outer_`, each with what was in
  // force before it; those already open where the pass starts are looked up
  // (into `base_`) only when one of them closes.
  std::vector<TRtAttributes> outer_, base_;
  bool baseKnown_ = false;
  const TRtAttributes carriedAtFirst_;
};

TRtAttributes StartStopPass::KeyAttrs(Integer k, const TRtAttributes& outer) const {
  const TStartStopKey& key = keys_.Key(k);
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
}

void StartStopPass::ResolveBase() {
  if (baseKnown_) return;
  baseKnown_ = true;
  if (!carriedAtFirst_.Carries() || carriedAtFirst_.Level < 0) return;
  for (Integer lvl = 0; lvl <= std::min<Integer>(carriedAtFirst_.Level, 14); ++lvl) {
    const Integer entry = carriedAtFirst_.Keys[lvl];
    if (entry < 0 && entry + 32768 < keyCount_) base_.push_back(BeforeOpenRegion(l_, first_, carriedAtFirst_, lvl));
  }
}

TRtAttributes StartStopPass::PeekOuter() {
  if (!outer_.empty()) return outer_.back();
  ResolveBase();
  return base_.empty() ? TRtAttributes{} : base_.back();
}

TRtAttributes StartStopPass::PopOuter() {
  const TRtAttributes a = PeekOuter();
  if (!outer_.empty())
    outer_.pop_back();
  else if (!base_.empty())
    base_.pop_back();
  return a;
}

void StartStopPass::AddRun(TParagraph& par, const TRtRun& run) {
  auto& runs = par.Runs();
  auto it = std::upper_bound(runs.begin(), runs.end(), run.Start, [](Integer s, const TRtRun& r) { return s < r.Start; });
  runs.insert(it, run);
}

// The attributes of the text at `at`, whoever wrote them.
TRtAttributes StartStopPass::EffectiveAt(const TParagraph& par, Integer at) {
  TRtAttributes a = par.Attributes();
  for (Integer i = 0; i < par.RunCount() && par.Run(i).Start <= at; ++i) a = par.Run(i).Attrs;
  return WithoutEndMark(a);
}

bool StartStopPass::IsProtected(const TParagraph& par, Integer at) {
  bool prot = false;
  for (Integer i = 0; i < par.RunCount() && par.Run(i).Start <= at; ++i)
    prot = (par.Run(i).Attrs.Flags & rafProtected) != 0;
  return prot;
}

bool StartStopPass::Bounded(const Scan& s, Integer at, Integer n, bool before, bool after) const {
  if (before && at > 0 && !InSet(seps_, s.text[at - 1])) return false;
  if (after && at + n < s.len && !InSet(seps_, s.text[at + n])) return false;
  return true;
}

bool StartStopPass::Matches(const Scan& s, const std::string& cmp, bool sensitive, Integer at) {
  const Integer n = static_cast<Integer>(cmp.size());
  if (n == 0 || at + n > s.len) return false;
  return std::string_view(sensitive ? s.text + at : s.upper.data() + at, static_cast<size_t>(n)) == cmp;
}

// Asks a highlighter hook at `at`; on a yes the scan goes on behind what it
// took (at least `minAdvance` further) with what it left in force.
bool StartStopPass::AskHook(const Scan& s, bool start, Integer at, Integer minAdvance, Integer& next) {
  hs_.Invalidate();
  hs_.SetPosition(s.par.Start + at);
  he_.Invalidate();
  he_.SetPosition(s.par.Start + s.len);
  const bool yes = start ? hook_->StartHook(hs_, he_, keyCount_) : hook_->StopHook(hs_, he_, keyCount_);
  if (!yes) return false;
  next = std::clamp(hs_.Position() - s.par.Start, at + minAdvance, s.len);
  return true;
}

// A paragraph after the first starts in the state the one before ended with.
void StartStopPass::TakeInForce(TParagraph& par, Integer p, const TRtAttributes& carried) {
  if (p > first_ && !SameRegionState(par.Attributes(), carried)) {
    par.SetAttributes(carried);
    par.Flags &= static_cast<Byte>(~(pfLayoutOk | pfKeysMarked | pfKeywords));
    changed_ = true;
  }
}

// Inside key region k: looks for its stop key from `pos`. Answers whether the
// scan goes on in this paragraph.
bool StartStopPass::CloseRegion(Scan& s, Integer p, Integer k, Integer& pos, TRtAttributes& inForce) {
  const TStartStopKey& key = keys_.Key(k);
  const bool sensitive = (key.Options & koCaseSensitive) != 0;
  Integer found = -1;
  for (Integer i = pos; i < s.len && found < 0; ++i)
    if (Matches(s, key.StopCompare, sensitive, i) && Bounded(s, i, key.StopLength, key.BeforeStop, key.AfterStop))
      found = i;
  if (found < 0) {
    if (key.EndsAtParagraph) inForce = PopOuter();
    return false;
  }
  pos = found + key.StopLength;
  Integer chained = -1;
  for (Integer j = k + 1; j < keyCount_ && chained < 0; ++j)
    if (keys_.Key(j).Chain == k) chained = j;
  inForce = chained >= 0 ? KeyAttrs(chained, PeekOuter()) : PopOuter();
  if (pos < s.len || p + 1 < l_.Count()) {
    // Marked as this pass's own, so that the next pass takes it away again.
    TRtRun back{pos, inForce};
    back.Attrs.Flags |= rafPassMade | rafRegionEnd;
    AddRun(s.par, back);
  }
  return true;
}

// Outside any key region: asks the hook whether a region of its own closes
// here, then looks for the next start key or hook region. Answers whether the
// scan goes on in this paragraph.
bool StartStopPass::OpenRegion(Scan& s, Integer& pos, TRtAttributes& inForce) {
  if (hook_ != nullptr) {
    Integer next = pos;
    if (AskHook(s, false, pos, 0, next)) {
      // The start search follows at once: a hook that opens again where it
      // closed must still be taken at least one character further.
      pos = next;
      inForce = EffectiveAt(s.par, pos);
      if (pos >= s.len) return false;
    }
  }
  Integer opened = -1, at = -1;
  bool byHook = false;
  Integer hookNext = 0;
  for (Integer i = pos; i < s.len && opened < 0 && !byHook; ++i) {
    if (IsProtected(s.par, i)) continue;
    for (Integer j = 0; j < keyCount_; ++j) {
      const TStartStopKey& key = keys_.Key(j);
      if (Matches(s, key.StartCompare, (key.Options & koCaseSensitive) != 0, i) &&
          Bounded(s, i, key.StartLength, key.BeforeStart, key.AfterStart)) {
        opened = j;
        at = i;
        break;
      }
    }
    if (opened < 0 && hook_ != nullptr && AskHook(s, true, i, 1, hookNext)) byHook = true;
  }
  if (byHook) {
    pos = hookNext;
    inForce = EffectiveAt(s.par, pos);
    return pos < s.len;
  }
  if (opened < 0) return false;
  const TRtAttributes before = EffectiveAt(s.par, at);
  outer_.push_back(before);
  inForce = KeyAttrs(opened, before);
  AddRun(s.par, TRtRun{at, inForce});
  pos = at + keys_.Key(opened).StartLength;
  return true;
}

// Rewrites the key runs of paragraph p; answers the state at its end.
TRtAttributes StartStopPass::ScanParagraph(Integer p, TRtAttributes inForce) {
  TParagraph& par = l_.Par(p);
  Scan s{par, par.Length(), par.Chars(), pmUpperCase(par.View(), keys_.UpperCaseMode())};
  std::vector<TRtRun> oldRuns;
  if (par.HasExtra()) {
    oldRuns = par.Runs();
    // Runs of earlier passes of this kind go; other runs stay.
    auto& runs = par.Runs();
    runs.erase(std::remove_if(runs.begin(), runs.end(), [](const TRtRun& r) { return KeyPassRun(r.Attrs); }),
               runs.end());
  }
  Integer pos = 0;
  while (pos <= s.len) {
    const Integer k = RegionKey(inForce, keyCount_);
    if (!(k >= 0 ? CloseRegion(s, p, k, pos, inForce) : OpenRegion(s, pos, inForce))) break;
  }
  if (!SameRuns(oldRuns, par)) {
    changed_ = true;
    par.Flags &= static_cast<Byte>(~pfLayoutOk);
  }
  if (par.HasExtra() && par.Runs().empty()) par.Runs().shrink_to_fit();
  par.Flags |= pfKeysMarked;
  return inForce;
}

// The next paragraph continues in the state this range ended with; when that
// differs from what it had, it is rescanned by the formatter later.
void StartStopPass::CarryIntoNext(Integer last, const TRtAttributes& carried) {
  if (last + 1 >= l_.Count()) return;
  TParagraph& next = l_.Par(last + 1);
  if (SameRegionState(next.Attributes(), carried)) return;
  next.SetAttributes(carried);
  next.Flags &= static_cast<Byte>(~(pfLayoutOk | pfKeysMarked | pfKeywords));
  if (l_.LastToScan < 0) l_.FirstToScan = last + 1;
  l_.FirstToScan = std::min(l_.FirstToScan, last + 1);
  l_.LastToScan = std::max(l_.LastToScan, last + 1);
  changed_ = true;
}

bool StartStopPass::Run(Integer last) {
  TRtAttributes carried = carriedAtFirst_;
  for (Integer p = first_; p <= last; ++p) {
    TakeInForce(l_.Par(p), p, carried);
    carried = ScanParagraph(p, carried);
  }
  CarryIntoNext(last, carried);
  if (changed_)
    for (TRtNavigator* nav : memo_.Navigators()) {
      const Integer pos = nav->Position();
      nav->Invalidate();
      nav->SetPosition(pos);
    }
  return changed_;
}

}  // namespace

bool ApplyStartStopPass(TRtMemoModel& memo, Integer first, Integer last) {
  TStartStopKeyList& keys = memo.StartStopKeys;
  TParagraphsList& l = memo.Paragraphs;
  if (!memo.ApplyStartStopKeys || keys.Count() == 0 || l.Count() == 0) return false;
  if (!keys.BoundariesValid()) keys.UpdateBoundaries(memo.Separators);
  first = std::clamp(first, 0, l.Count() - 1);
  last = std::clamp(last, first, l.Count() - 1);
  return StartStopPass(memo, first).Run(last);
}
