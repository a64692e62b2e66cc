// The memo control on the headless display: a keystroke in a 1 MB document
// until its line is painted, paging down through 10 MB, and loading 10 MB
// up to the first screen painted.
#include <benchmark/benchmark.h>

#include <string>

#include "memo/rtmemoctl.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/streams.h"
#include "platform/ws/input.h"

namespace {

// Lines of prose about 60 characters long, `bytes` in all.
std::string Document(size_t bytes) {
  static const char* const kWords[] = {"memo", "the", "journal", "page", "written", "quickly", "and", "kept"};
  std::string s;
  s.reserve(bytes + 64);
  size_t w = 0, line = 0;
  while (s.size() < bytes) {
    s += kWords[w++ % 8];
    line += 6;
    if (line > 60) {
      s += "\r\n";
      line = 0;
    } else {
      s += ' ';
    }
  }
  return s;
}

struct Fixture {
  TForm* form;
  TRtMemo* memo;
  explicit Fixture(TpmUpdateMode mode) {
    InstallHeadlessBackend();
    InitApplication();
    form = new TForm(Application);
    form->SetBounds(0, 0, 640, 480);
    memo = new TRtMemo(form);
    memo->SetParent(form);
    memo->SetBounds(0, 0, 620, 460);
    memo->SetUpdateMode(mode);
    memo->SetScrollTime(0);
    form->Show();
    memo->SetFocus();
    Application->ProcessMessages();
  }
  ~Fixture() {
    DoneApplication();
    UninstallDisplayBackend();
  }
  void Load(const std::string& text) {
    TStringStream s(text);
    memo->LoadFromStream(s);
    memo->Update();
    Application->ProcessMessages();
  }
};

void BM_MemoKeystrokeToPaintedLine(benchmark::State& state) {
  Fixture f(umImmediate);
  f.Load(Document(1 << 20));
  f.memo->SetSelStart(f.memo->TextLength() / 2);
  Application->ProcessMessages();
  // Each round types a character and takes it back with Backspace, so the
  // line stays the same length however many rounds the library chooses; the
  // counter gives the time of one keystroke.
  for (auto _ : state) {
    InputKeyChar('X', true, 'x');
    InputKeyChar('X', false, 0);
    Application->ProcessMessages();
    HeadlessKeyPress(VK_BACK);
    Application->ProcessMessages();
  }
  state.counters["per_keystroke"] = benchmark::Counter(
      2.0 * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(f.memo->TextLength());
}
BENCHMARK(BM_MemoKeystrokeToPaintedLine)->Unit(benchmark::kMicrosecond);

void BM_MemoPageDownThrough10MB(benchmark::State& state) {
  Fixture f(umOnNeed);
  f.Load(Document(10 << 20));
  for (auto _ : state) {
    HeadlessKeyPress(VK_NEXT);
    Application->ProcessMessages();
    if (f.memo->CurrentLine() >= f.memo->LineCount() - 1) {
      state.PauseTiming();
      f.memo->SetSelStart(0);
      f.memo->ScrollTo(0, 0, 0);
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MemoPageDownThrough10MB)->Unit(benchmark::kMicrosecond);

void BM_MemoLoad10MBToFirstScreen(benchmark::State& state) {
  Fixture f(umBackground);
  const std::string text = Document(10 << 20);
  for (auto _ : state) f.Load(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemoLoad10MBToFirstScreen)->Unit(benchmark::kMillisecond);

}  // namespace
