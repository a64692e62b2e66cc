// The X11 display backend: one X window per top-level window, showing its
// backing image (the whole window rectangle, menu strip included).
// Keys go through an input method, so every layout, dead key and compose
// sequence types its characters; AltGr is Ctrl+Alt to the windows. Drop-downs
// and tips are unmanaged windows, and a window holding the mouse holds the
// keyboard too; dialogs carry transient, type, border and modal hints.
// Text goes through the CLIPBOARD and PRIMARY selections; tray icons go to
// the desktop's system tray (x11tray.h).
//
// Xlib is used from the thread that installs the backend only; Wake is the
// one call other threads make (a byte on a pipe).
#pragma once

#include <memory>
#include <string>

#include "platform/ws/backend.h"

// Connects to `displayName` (empty: $DISPLAY); nullptr when that fails.
std::unique_ptr<TDisplayBackend> CreateX11Backend(const std::string& displayName = "");

// The backend the environment asks for: QUORVEL_BACKEND=headless or =x11;
// otherwise X11 when a display can be opened, else headless.
std::unique_ptr<TDisplayBackend> CreateDisplayBackendFromEnvironment();
// Installs that backend; false when windows already exist.
bool InstallDisplayBackendFromEnvironment();

// For tests of the X11 backend (nullptr/0/false when `backend` is not one).
// The X window of a top-level window.
unsigned long X11WindowId(TDisplayBackend* backend, HWND hwnd);
// Whether the server shows the window (mapped and viewable).
bool X11IsViewable(TDisplayBackend* backend, HWND hwnd);
// The window of the owner's tray icon while a tray holds it, else 0.
unsigned long X11TrayIconWindow(TDisplayBackend* backend, HWND owner);
// The tray icons' tip window while it shows, else 0.
unsigned long X11TrayTipWindow(TDisplayBackend* backend);
// A pixel of the window as the server has it, as COLORREF; 0xFFFFFFFF when
// it cannot be read.
COLORREF X11ReadPixel(TDisplayBackend* backend, HWND hwnd, POINT clientPt);
