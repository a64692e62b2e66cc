// A click in an edit holding a long text, scrolled to its end: finding the
// character under the mouse.
#include <benchmark/benchmark.h>

#include <string>

#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"
#include "platform/headless/headless.h"

namespace {

// Builds a 420 by 100 form with a 400 by 24 edit holding state.range(0) characters (1,000 to
// 1,000,000), puts the caret at the text's end, then times one click at a fixed point per
// iteration.
void BM_EditClickInLongText(benchmark::State& state) {
  InstallHeadlessBackend();
  InitApplication();
  auto* form = new TForm(Application);
  form->SetBounds(0, 0, 420, 100);
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  edit->SetBounds(10, 10, 400, 24);
  std::string text;
  // Repeats the five characters of "iWm x", so 1,000 characters are 200 copies of that pattern.
  for (Integer i = 0; i < state.range(0); ++i) text.push_back("iWm x"[i % 5]);
  edit->SetText(text);
  form->Show();
  edit->SetFocus();
  Application->ProcessMessages();
  HeadlessKeyPress(VK_END);
  Application->ProcessMessages();
  // The point (200, 10) inside the edit, turned into the form's client coordinates, because the
  // click goes to the form's handle.
  POINT at = form->ScreenToClient(edit->ClientToScreen(POINT{200, 10}));
  for (auto _ : state) {
    HeadlessClick(form->Handle(), at);
    Application->ProcessMessages();
    // Reading SelStart keeps the caret position the click set from being optimized away.
    benchmark::DoNotOptimize(edit->SelStart());
  }
  DoneApplication();
  UninstallDisplayBackend();
}
BENCHMARK(BM_EditClickInLongText)->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace
