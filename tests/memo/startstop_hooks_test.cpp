// The start/stop-key pass with a highlighter's hooks, and regions that are
// already open where a pass starts.
#include <gtest/gtest.h>

#include <string>

#include "memo_fixture.h"

namespace {

// The attributes in force at the navigator, runs starting there included.
TRtAttributes AttrsAt(TRtNavigator& nav) {
  const TParagraph& p = nav.Paragraph();
  TRtAttributes a = p.Attributes();
  for (Integer i = 0; i < p.RunCount() && p.Run(i).Start <= nav.Offset(); ++i) a = p.Run(i).Attrs;
  return a;
}

// "[" opens a region of value 50 that "]" closes.
class BracketHighlighter : public TRtHighlighter {
 public:
  using TRtHighlighter::TRtHighlighter;
  bool StartHook(TRtNavigator& s, TRtNavigator&, Integer) override {
    if (s.Char() != '[') return false;
    TRtAttributes a;
    a.Flags = rafCarries | rafPassMade;
    a.Value = 50;
    a.Level = 0;
    a.Keys[0] = -1;  // no key of the memo's list
    s.InsertRun(a);
    Note("open", s);
    s.SetPosition(s.Position() + 1);
    return true;
  }
  bool StopHook(TRtNavigator& s, TRtNavigator& e, Integer) override {
    if (AttrsAt(s).Value != 50) return false;
    const std::string_view text = s.Paragraph().View();
    for (Integer i = s.Offset(); i < e.Position() - s.Paragraph().Start; ++i)
      if (text[static_cast<size_t>(i)] == ']') {
        s.SetPosition(s.Paragraph().Start + i + 1);
        TRtAttributes end;
        end.Flags = rafPassMade | rafRegionEnd;
        s.InsertRun(end);
        Note("close", s);
        return true;
      }
    return false;
  }
  std::string log;

 private:
  void Note(const char* what, TRtNavigator& s) {
    if (!log.empty()) log += ' ';
    log += std::string(what) + "@" + std::to_string(s.ParagraphIndex()) + ":" + std::to_string(s.Offset());
  }
};

std::string Value(const TRtAttributes& a) { return a.Carries() ? std::to_string(a.Value) : "."; }

// "[paragraph attributes] @start=value ..." per paragraph, joined by " | ".
std::string Dump(const TParagraphsList& l) {
  std::string out;
  for (Integer p = 0; p < l.Count(); ++p) {
    const TParagraph& par = l.Par(p);
    if (p > 0) out += " | ";
    out += "[" + Value(par.Attributes()) + "]";
    for (Integer r = 0; r < par.RunCount(); ++r)
      out += " @" + std::to_string(par.Run(r).Start) + "=" + Value(par.Run(r).Attrs);
  }
  return out;
}

TEST(StartStopHooks, RegionsFromKeysAndHooks) {
  struct Case {
    const char* name;
    std::string text;
    bool userColour;  // value 3 over the whole text, set before any pass
    std::string runs;
    std::string hooks;
  };
  const Case cases[] = {
      {"hook region", "a [b] c", false, "[.] @2=50 @5=.", "open@0:2 close@0:5"},
      {"no hook inside a key region; hook region runs on", "(* [ *) x [y\r\nz] w", false,
       "[.] @0=7 @7=. @10=50 | [50] @2=.", "open@0:10 close@1:2"},
      {"key region inside a hook region closes back to it", "[ (* a\r\nb *) c ]", false,
       "[.] @0=50 @2=7 | [7] @4=50 @8=.", "open@0:0 close@1:8"},
      {"region over a coloured text closes back to the colour", "u (* a\r\nb *) c", true,
       "[.] @0=3 @2=7 | [7] @4=3", ""},
      {"key region that ends with its paragraph", "x REM y\r\nz (* w *)", false, "[.] @2=8 | [.] @2=7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TRtMemoModel memo;
    memo.ApplyStartStopKeys = true;
    memo.StartStopKeys.Add("(*", "*)", false, 0, 0, 7, 0, clNoColor, clNoColor);
    memo.StartStopKeys.Add("rem", "", true, koWholeWords, 0, 8, 0, clNoColor, clNoColor);
    BracketHighlighter hook(nullptr);
    memo.SetHighlighter(&hook);
    memo.SetText(c.text);
    if (c.userColour) {
      TRtNavigator s(&memo), e(&memo);
      e.SetPosition(memo.Paragraphs.TotalLength);
      TRtAttributes colour;
      colour.Value = 3;
      SetRangeAttributes(memo, s, e, colour, false, true);
    }
    const Integer last = memo.Paragraphs.Count() - 1;
    ApplyStartStopPass(memo, 0, last);
    EXPECT_EQ(Dump(memo.Paragraphs), c.runs);
    EXPECT_EQ(hook.log, c.hooks);
    // A pass that starts in any later paragraph, inside a region or not,
    // leaves the same runs, and nothing piles up.
    for (Integer k = last; k >= 0; --k) {
      ApplyStartStopPass(memo, k, last);
      EXPECT_EQ(Dump(memo.Paragraphs), c.runs) << "pass from paragraph " << k;
    }
    memo.SetHighlighter(nullptr);
  }
}

}  // namespace
