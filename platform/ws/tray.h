// The desktop's tray (its notification area): a small icon standing for the
// program, with a tip, that the user clicks to call the program back.
//
// A top-level window owns the icon (at most one each); the display posts the
// icon's clicks to it as the owner's callback message with the kind of click
// in the last parameter: WM_LBUTTONUP, WM_LBUTTONDBLCLK (the second press of
// a double click, followed by its own WM_LBUTTONUP) and WM_RBUTTONUP. The
// display keeps the icon while the owner lives and brings it back when
// another tray takes over the desktop's.
#pragma once

#include <string>

#include "platform/ws/window.h"

// The longest tip a tray shows; longer ones are cut.
constexpr size_t kTrayTipMax = 63;

struct TTrayIcon {
  UINT callback = 0;        // the message the owner's clicks come as
  TWindowIconImage image;   // empty: the tray shows a blank place
  std::string tip;          // Windows-1252; empty: no tip
};

// Whether the desktop has a tray now.
bool ShellTrayAvailable();
// Puts the owner's icon in the tray; false without a tray, for a child or
// refused owner, for an image whose pixel count does not match its size, or
// when the owner already has one.
bool ShellTrayAdd(HWND owner, const TTrayIcon& icon);
// Changes the owner's icon, tip or callback; false when it has none.
bool ShellTrayModify(HWND owner, const TTrayIcon& icon);
// Takes the owner's icon out of the tray; false when it had none.
bool ShellTrayDelete(HWND owner);
