// Transitions on the headless backend at 1280 x 800: one alpha-blend frame,
// and the journal's whole 3000 ms blend between two forms of a container on
// the real clock (frames drawn and dropped, CPU time, and whether a key typed
// in the middle of it reaches the new form).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/ws/input.h"
#include "transitions/formcont.h"
#include "transitions/teblend.h"

namespace {

constexpr Integer kW = 1280, kH = 800;

// The process's user and system CPU time are added together. Seconds and microseconds are
// converted to milliseconds separately.
double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void BM_BlendFrame1280x800(benchmark::State& state) {
  // At 4 bytes per pixel this is 1280 × 800 × 4 = 4,096,000 bytes per frame.
  const size_t bytes = static_cast<size_t>(kW) * kH * 4;
  std::vector<Byte> a(bytes), b(bytes), out(bytes);
  for (size_t i = 0; i < bytes; ++i) {
    // The casts wrap each value modulo 256, giving two different byte patterns.
    a[i] = static_cast<Byte>(i * 7);
    b[i] = static_cast<Byte>(255 - i * 3);
  }
  Integer level = 1;
  for (auto _ : state) {
    TEBlendBytes(out.data(), a.data(), b.data(), bytes, level);
    // level runs 1, 2, …, 254 and then returns to 1, so it never reaches 0 or 255.
    level = level % 254 + 1;
    benchmark::DoNotOptimize(out.data());
  }
  // Each iteration counts as one full frame of bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BlendFrame1280x800)->Unit(benchmark::kMillisecond);

class TPage : public TForm {
 public:
  TPage(TComponent* owner, TColor colour) : TForm(owner) {
    SetBorderStyle(bsNone);
    SetColor(colour);
  }
};

class TEditPage : public TPage {
 public:
  explicit TEditPage(TComponent* owner) : TPage(owner, clBlue) {
    edit = new TEditBox(this);
    edit->SetParent(this);
    edit->SetBounds(10, 10, 200, 24);
    SetActiveControl(nullptr);
  }
  // Collects the characters typed into it.
  class TEditBox : public TCustomControl {
   public:
    explicit TEditBox(TComponent* o) : TCustomControl(o) { SetTabStop(true); }
    std::string typed;

   protected:
    // Each key character delivered to the box is appended, so typed shows exactly what arrived.
    void KeyPress(char& key) override { typed += key; }
  };
  TEditBox* edit;
};

class TCountingBlend : public TBlendTransition {
 public:
  using TBlendTransition::TBlendTransition;
  // This is incremented once per Step call, which is one per frame drawn.
  Integer frames = 0;

 protected:
  void Step(TTETransitionData& d, Integer p, Integer q, Integer s, Integer delta) override {
    TBlendTransition::Step(d, p, q, s, delta);
    // On the 100th step only, a press and release of 'J' carrying 'j' is injected in the middle of
    // the blend.
    if (++frames == 100) {
      InputKey('J', true, 'j');
      InputKey('J', false);
    }
  }
};

void BM_BlendTransition3000ms(benchmark::State& state) {
  // The headless backend must be installed before InitApplication.
  InstallHeadlessBackend();
  InitApplication();
  {
    TForm* host = new TForm(Application);
    host->SetBorderStyle(bsNone);
    host->SetBounds(0, 0, kW, kH);
    host->Show();
    auto* fc = new TFormContainer(host);
    fc->SetParent(host);
    fc->SetAlign(alClient);
    // This lets the host show and lay out before anything is timed.
    Application->ProcessMessages();
    for (auto _ : state) {
      TForm* old = fc->CreateForm([](TComponent* o) -> TForm* { return new TPage(o, clRed); });
      fc->ShowForm(old);
      auto* next = fc->CreateForm<TEditPage>();
      Application->ProcessMessages();
      TCountingBlend blend(nullptr);
      blend.SetMilliseconds(3000);
      double cpu0 = CpuMs();
      double t0 = TENowMs();
      // run_ms and cpu_ms are both measured around this one call, which runs the blend to the new
      // form.
      fc->ShowForm(next, true, 0, nullptr, &blend);
      double took = TENowMs() - t0;
      double cpu = CpuMs() - cpu0;
      Application->ProcessMessages();
      state.counters["frames_drawn"] = blend.frames;
      // 254 is taken as the full count. For example, 230 steps drawn reports 24 dropped.
      state.counters["frames_dropped"] = 254 - blend.frames;
      state.counters["run_ms"] = took;
      state.counters["cpu_ms"] = cpu;
      // This is 1 only if the new form's box received exactly "j".
      state.counters["key_kept"] = next->edit->typed == "j" ? 1 : 0;
      // The forms are destroyed so that the next iteration creates fresh ones.
      fc->DestroyAllForms();
      Application->ProcessMessages();
    }
  }
  DoneApplication();
  // Any windows still listed under 0 are destroyed before the backend is uninstalled.
  for (HWND h : GetChildWindows(0)) DestroyWindow(h);
  UninstallDisplayBackend();
}
BENCHMARK(BM_BlendTransition3000ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
