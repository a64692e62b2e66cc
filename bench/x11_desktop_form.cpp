// The window the X11 desktop benchmark measures (bench/x11_desktop.cpp
// starts it): a form with a text field at the top left, on the display
// given as the only argument. Runs until it is ended.
#include <string>

#include "platform/gui/forms.h"
#include "platform/gui/stdctrls.h"
#include "platform/ws/caret.h"
#include "platform/x11/x11backend.h"

int main(int argc, char** argv) {
  auto backend = CreateX11Backend(argc > 1 ? argv[1] : "");
  if (!backend || !InstallDisplayBackend(std::move(backend))) return 1;
  InitApplication();
  // A steady caret, as the GTK window is told to have: a blink would read
  // as a repaint.
  SetCaretBlinkTime(1000000);
  TForm* form = nullptr;
  Application->CreateForm(form);
  form->SetCaption("ProbeQuorvel");
  form->SetBounds(10, 40, 360, 200);
  auto* edit = new TEdit(form);
  edit->SetParent(form);
  edit->SetBounds(10, 10, 300, 24);
  form->Show();
  Application->Run();
  return 0;
}
