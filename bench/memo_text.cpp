// The memo's text engine: loading a large page, typing into a long text and
// wrapping from scratch, with a fixed-width font.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "memo/rtmemo.h"
#include "platform/rtl/streams.h"

namespace {

class FixedMetrics : public TRtTextMetrics {
 public:
  bool MeasureFont(Byte, std::array<Integer, 256>& advances) override {
    advances.fill(8);
    return true;
  }
};

// Paragraphs of words, about `size` bytes, CR LF breaks. Paragraphs hold
// between `minWords` and `maxWords` words.
std::string Prose(size_t size, int minWords = 5, int maxWords = 120) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> wordLen(1, 10), words(minWords, maxWords), letter('a', 'z');
  std::string s;
  s.reserve(size + 1024);
  while (s.size() < size) {
    const int n = words(rng);
    for (int w = 0; w < n; ++w) {
      if (w) s += ' ';
      const int len = wordLen(rng);
      for (int i = 0; i < len; ++i) s += static_cast<char>(letter(rng));
    }
    s += "\r\n";
  }
  return s;
}

// One paragraph of `size` letters and digits without a blank, as a pasted
// encoded block looks.
std::string Unbroken(size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(5);
  std::string s(size, 'A');
  for (char& c : s) c = kAlphabet[rng() % 64];
  return s;
}

// Lays out the whole text the way the memo does after a load: in steps, the
// later paragraphs' first lines moved once per step.
void WrapAll(TRtMemoModel& memo, Integer width) {
  memo.ClientWidth = width;
  while (!memo.FormatStep(0, 0).Done) {
  }
}

void BM_Load10MB(benchmark::State& state) {
  const std::string text = Prose(10u << 20);
  for (auto _ : state) {
    TStringStream in(text);
    TRtMemoModel memo;
    memo.LoadFromStream(in);
    benchmark::DoNotOptimize(memo.Paragraphs.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Load10MB)->Unit(benchmark::kMillisecond);

void BM_LoadAndWrap10MB(benchmark::State& state) {
  FixedMetrics metrics;
  const std::string text = Prose(10u << 20);
  for (auto _ : state) {
    TStringStream in(text);
    TRtMemoModel memo;
    memo.Widths.SetMetrics(&metrics);
    memo.LoadFromStream(in);
    WrapAll(memo, 600);
    benchmark::DoNotOptimize(memo.Paragraphs.TotalLines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LoadAndWrap10MB)->Unit(benchmark::kMillisecond);

// Types one character in the middle of the text and relays its paragraph
// out, then takes it out again so that every iteration sees the same text:
// two keystrokes per iteration.
void TypeInTheMiddle(benchmark::State& state, const std::string& text) {
  FixedMetrics metrics;
  TRtMemoModel memo;
  memo.Widths.SetMetrics(&metrics);
  TStringStream in(text);
  memo.LoadFromStream(in);
  WrapAll(memo, 600);
  const Integer middle = memo.Paragraphs.TotalLength / 2;
  TRtNavigator a(&memo), b(&memo);
  for (auto _ : state) {
    a.Invalidate();
    a.SetPosition(middle);
    b.Invalidate();
    b.SetPosition(middle);
    InsertTextIntoParagraphs(memo.Paragraphs, "x", a, b, false, false);
    const Integer par = a.ParagraphIndex();
    Integer first = a.LineIndex(), last = 0;
    FormatParagraphLines(memo, true, par, 600, false, first, last);
    InsertTextIntoParagraphs(memo.Paragraphs, "", a, b, false, false);
    first = a.LineIndex();
    FormatParagraphLines(memo, true, par, 600, false, first, last);
    memo.Paragraphs.LastTouched = -1;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

void BM_InsertCharInMiddleOf1MBAndRelayout(benchmark::State& state) { TypeInTheMiddle(state, Prose(1u << 20)); }
BENCHMARK(BM_InsertCharInMiddleOf1MBAndRelayout)->Unit(benchmark::kMicrosecond);

// A document of ordinary lines: one to twelve words a paragraph.
void BM_KeystrokeIn1MBOfLines(benchmark::State& state) { TypeInTheMiddle(state, Prose(1u << 20, 1, 12)); }
BENCHMARK(BM_KeystrokeIn1MBOfLines)->Unit(benchmark::kMicrosecond);

void BM_KeystrokeInUnbrokenParagraph(benchmark::State& state) {
  TypeInTheMiddle(state, Unbroken(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_KeystrokeInUnbrokenParagraph)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

// Pasting a document of ordinary lines: every paragraph gets a text of its
// own.
void BM_Paste1MBOfLines(benchmark::State& state) {
  const std::string text = Prose(1u << 20, 1, 12);
  for (auto _ : state) {
    TRtMemoModel memo;
    memo.SetText(text);
    benchmark::DoNotOptimize(memo.Paragraphs.Count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Paste1MBOfLines)->Unit(benchmark::kMillisecond);

void BM_Wrap1MBFromScratch(benchmark::State& state) {
  FixedMetrics metrics;
  TRtMemoModel memo;
  memo.Widths.SetMetrics(&metrics);
  const std::string text = Prose(1u << 20);
  TStringStream in(text);
  memo.LoadFromStream(in);
  for (auto _ : state) {
    memo.Paragraphs.InvalidateLayout();
    WrapAll(memo, 600);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Wrap1MBFromScratch)->Unit(benchmark::kMillisecond);

}  // namespace
