// Program entry: the display, the application object, and the main window
// over the journal's tables; the message loop runs until the window closes.
#include <cstdio>
#include <string>

#include "app/jrcause.h"
#include "app/jrmain.h"
#include "app/jrstartrefusal.h"
#include "app/jrtable.h"
#include "platform/gui/dialogs.h"
#include "platform/sysevents/systemevents.h"
#include "platform/x11/x11backend.h"

int main() {
  if (!InstallDisplayBackendFromEnvironment()) {
    std::fputs("Quorvel: no display could be opened\n", stderr);
    return 1;
  }
  InitApplication();
  Application->Initialize();
  Application->SetTitle("Quorvel");
  TfmMain::DefaultDataFactory() = [](const std::string& folder, const std::string& pageKey) {
    return OpenTableJournal(folder, pageKey);
  };
  // A fault told in the journal's words: the engine's own, which name its
  // codes, go to the program's log for whoever looks further.
  Application->OnException = [](TObject*, Exception& e) {
    std::string details;
    Exception shown(jr::LastHandlerWords(e, details), e.HelpContext());
    if (!details.empty()) std::fprintf(stderr, "Quorvel: %s\n", details.c_str());
    Application->ShowException(shown);
  };
  int rc = 0;
  // The session's end, power, memory and media notices reach the windows
  // while the program runs.
  std::unique_ptr<TSystemEvents> systemEvents = StartSystemEvents();
  try {
    TfmMain* fmMain = nullptr;
    Application->CreateForm(fmMain);
    Application->Run();
  } catch (const jr::EStartRefused& e) {
    // The person reads the journal's words; the engine's, which name its
    // codes, go to the program's log for whoever looks further.
    if (!e.Details().empty()) std::fprintf(stderr, "Quorvel: %s\n", e.Details().c_str());
    ShowMessage(e.Message());
    rc = 1;
  } catch (const Exception& e) {
    // Without its tables the window cannot work: say why and end.
    std::string details;
    const std::string words = jr::LastHandlerWords(e, details);
    if (!details.empty()) std::fprintf(stderr, "Quorvel: %s\n", details.c_str());
    ShowMessage(words);
    rc = 1;
  }
  systemEvents.reset();
  DoneApplication();
  return rc;
}
