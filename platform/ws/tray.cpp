/*
 * Checks each tray request and passes it to the display backend. Add and modify first reject an
 * image with a negative side, or with a pixel count other than width times height. All three calls
 * then go through only for a known top-level owner, and only when called on the display's thread.
 * The tip is cut to kTrayTipMax bytes before the backend sees it.
 */
#include "platform/ws/tray.h"

#include <thread>

#include "platform/ws/backend.h"
#include "platform/ws/wsinternal.h"

using namespace ws;

namespace {

// The display for a tray call on a top-level window, or nullptr. Only the
// display's own thread talks to it.
TDisplayBackend* TrayBackend(HWND owner) {
  Guard g(S().lock);
  TWnd* w = W(owner);
  if (!w || w->IsChild()) return nullptr;
  if (std::this_thread::get_id() != S().backendThread) return nullptr;
  return BackendIfAny();
}

bool Valid(const TTrayIcon& icon) {
  return icon.image.width >= 0 && icon.image.height >= 0 &&
         icon.image.argb.size() ==
             static_cast<size_t>(icon.image.width) * static_cast<size_t>(icon.image.height);
}

TTrayIcon Cut(const TTrayIcon& icon) {
  TTrayIcon cut = icon;
  // A 70-byte tip reaches the backend as its first 63 bytes.
  if (cut.tip.size() > kTrayTipMax) cut.tip.resize(kTrayTipMax);
  return cut;
}

}  // namespace

bool ShellTrayAvailable() { return DisplayBackend().TrayAvailable(); }

bool ShellTrayAdd(HWND owner, const TTrayIcon& icon) {
  if (!Valid(icon)) return false;
  TDisplayBackend* backend = TrayBackend(owner);
  return backend && backend->TrayAdd(owner, Cut(icon));
}

bool ShellTrayModify(HWND owner, const TTrayIcon& icon) {
  if (!Valid(icon)) return false;
  TDisplayBackend* backend = TrayBackend(owner);
  return backend && backend->TrayModify(owner, Cut(icon));
}

bool ShellTrayDelete(HWND owner) {
  TDisplayBackend* backend = TrayBackend(owner);
  return backend && backend->TrayDelete(owner);
}
