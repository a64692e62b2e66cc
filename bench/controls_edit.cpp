// The entry field and the clock on the headless backend: a keystroke into a
// full 255-character field (command translation, edit, caret placement and
// the repaint it causes), and one repaint of the analog clock for a tick.
#include <benchmark/benchmark.h>

#include <string>

#include "controls/ovcclock.h"
#include "controls/ovcsf.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"

namespace {

struct TScene {
  TScene() {
    InstallHeadlessBackend();
    InitApplication();
    form = new TForm(Application);
    form->SetBounds(0, 0, 600, 300);
    form->Show();
    Pump();
  }
  ~TScene() {
    DoneApplication();
    FreeDefaultController();
    UninstallDisplayBackend();
  }
  static void Pump() { Application->ProcessMessages(); }
  TForm* form = nullptr;
};

// Counts its paints, so the figure is known to include them.
class TCountingField : public TOvcSimpleField {
 public:
  using TOvcSimpleField::TOvcSimpleField;
  Int64 paints = 0;

 protected:
  void Paint() override {
    ++paints;
    TOvcSimpleField::Paint();
  }
};

void BM_KeystrokeInFull255Field(benchmark::State& state) {
  TScene scene;
  auto* field = new TCountingField(scene.form);
  field->SetParent(scene.form);
  field->SetBounds(10, 10, 300, 25);
  field->SetMaxLength(255);
  field->SetValueString(std::string(255, 'm'));
  field->SetFocus();
  TScene::Pump();
  HeadlessKeyPress(VK_END);
  TScene::Pump();
  for (int i = 0; i < 8; ++i) HeadlessKeyPress(VK_LEFT);
  TScene::Pump();
  // Full, with the caret inside: each character pushes the last one out, so
  // the text stays 255 long. Each round is two keystrokes, the character
  // and a Left that takes the caret back, so the caret stays inside.
  field->paints = 0;
  for (auto _ : state) {
    HeadlessKeyPress('W', 'w');
    TScene::Pump();
    HeadlessKeyPress(VK_LEFT);
    TScene::Pump();
  }
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["paints_per_round"] =
      benchmark::Counter(static_cast<double>(field->paints), benchmark::Counter::kAvgIterations);
  if (field->EditText().size() != 255 || field->EditText().find('w') == std::string::npos)
    state.SkipWithError("the keys did not reach the field");
}
BENCHMARK(BM_KeystrokeInFull255Field);

void BM_ClockTickRepaint(benchmark::State& state) {
  TScene scene;
  auto* clock = new TOvcClock(scene.form);
  clock->SetParent(scene.form);
  clock->SetBounds(320, 10, 136, 136);
  TScene::Pump();
  Integer second = 0;
  for (auto _ : state) {
    second = (second + 1) % 86400;
    clock->ShowTime(ClockElapsedTime(static_cast<Int64>(second) * 1000));
    clock->Update();
  }
}
BENCHMARK(BM_ClockTickRepaint);

}  // namespace
