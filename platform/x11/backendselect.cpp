/*
 * Chooses the display backend from the environment: headless when the backend variable says so;
 * otherwise X11 when it says x11 or DISPLAY is non-empty, with headless as the fallback when X11
 * cannot be made.
 */
#include <cstdlib>
#include <cstring>

#include "platform/headless/headless.h"
#include "platform/x11/x11backend.h"

std::unique_ptr<TDisplayBackend> CreateDisplayBackendFromEnvironment() {
  const char* wanted = std::getenv("QUORVEL_BACKEND");
  if (wanted && std::strcmp(wanted, "headless") == 0) return std::make_unique<THeadlessBackend>();
  const char* display = std::getenv("DISPLAY");
  bool askX11 = wanted && std::strcmp(wanted, "x11") == 0;
  if (askX11 || (display && *display)) {
    if (auto x = CreateX11Backend()) return x;
  }
  return std::make_unique<THeadlessBackend>();
}

bool InstallDisplayBackendFromEnvironment() {
  return InstallDisplayBackend(CreateDisplayBackendFromEnvironment());
}
