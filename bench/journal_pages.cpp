// A page switch on a ten-year journal (3,650 stored pages): saving the page
// shown and finding the next date's page, the data side of Next and Prior
// (the blend that shows the editor is left out; the options may shorten it).
// Also one save alone, one page found and opened alone, and the password
// check that opens the journal's key (its key derivation at the program's
// own limits); the first paint of the main window is measured by the
// end-to-end run.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/jrpasswordcheck.h"
#include "app/jrsettings.h"
#include "app/jrtable.h"
#include "controls/ovcbase.h"
#include "platform/gui/forms.h"
#include "platform/headless/headless.h"
#include "platform/rtl/files.h"

namespace {

constexpr int kPages = 3650;
constexpr int kFirstDay = 150000;

struct TJournal {
  TJournal() {
    char pattern[] = "/tmp/quorvel-bench-XXXXXX";
    root = mkdtemp(pattern);
    ::setenv("QUORVEL_HOME", root.c_str(), 1);
    InstallHeadlessBackend();
    InitApplication();
    jr::PrepareProgramFolder(root);
    data = OpenTableJournal(root, "TIMBU");
    jr::TJournalPassword(data->Passwords(), "KESTRO").Set("bench password");
    std::string text;
    while (text.size() < 1500) text += "A day of the journal with a few lines of text. ";
    for (int i = 0; i < kPages; ++i) {
      jr::TPageRecord p = jr::DefaultPage(kFirstDay + i);
      data->SavePage(p, text);
    }
  }
  ~TJournal() {
    data.reset();
    DoneApplication();
    FreeDefaultController();
    UninstallDisplayBackend();
    std::system(("rm -rf '" + root + "'").c_str());
  }
  std::string root;
  std::unique_ptr<jr::TJournalData> data;
};

TJournal& Journal() {
  static TJournal j;
  return j;
}

void BM_PageSwitch(benchmark::State& state) {
  jr::TJournalData& d = *Journal().data;
  jr::TPageRecord page;
  std::string text;
  d.FindPageByDate(kFirstDay, page, text);
  int step = 1;
  for (auto _ : state) {
    d.SavePage(page, text);
    const int32_t next = page.DayNumber + step;
    if (next <= kFirstDay || next >= kFirstDay + kPages - 1) step = -step;
    if (!d.FindPageByDate(next, page, text)) state.SkipWithError("page missing");
  }
}
BENCHMARK(BM_PageSwitch)->Unit(benchmark::kMillisecond);

void BM_PageSave(benchmark::State& state) {
  jr::TJournalData& d = *Journal().data;
  jr::TPageRecord page;
  std::string text;
  d.FindPageByDate(kFirstDay + 100, page, text);
  for (auto _ : state) d.SavePage(page, text);
}
BENCHMARK(BM_PageSave)->Unit(benchmark::kMillisecond);

void BM_PageOpen(benchmark::State& state) {
  jr::TJournalData& d = *Journal().data;
  jr::TPageRecord page;
  std::string text;
  int i = 0;
  for (auto _ : state) {
    if (!d.FindPageByDate(kFirstDay + 100 + i, page, text)) state.SkipWithError("page missing");
    i = (i + 1) % 100;
  }
}
BENCHMARK(BM_PageOpen)->Unit(benchmark::kMillisecond);

void BM_PasswordOpensKey(benchmark::State& state) {
  jr::TJournalPassword password(Journal().data->Passwords(), "KESTRO");
  for (auto _ : state)
    if (!password.Check("bench password")) state.SkipWithError("password refused");
}
BENCHMARK(BM_PasswordOpensKey)->Unit(benchmark::kMillisecond);

}  // namespace
