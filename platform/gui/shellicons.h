// The icon the desktop shows for a file: its MIME type from the shared MIME
// database's glob lists, then that type's icon, or the generic icon of its
// kind, from the user's icon theme (and the themes it inherits, hicolor
// last) or the pixmaps folder. A theme's PNG of the size asked for comes
// first, then its scalable (SVG) icon drawn at that size, then its PNG
// nearest in size, scaled; the pixmaps folder is searched for PNGs.
//
// The database and themes are looked up in $XDG_DATA_HOME (~/.local/share)
// and $XDG_DATA_DIRS (/usr/local/share:/usr/share); the theme's name in
// $XDG_CONFIG_HOME/gtk-3.0/settings.ini (gtk-icon-theme-name), else Adwaita.
// Lookups are kept for the life of the process; GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gui/graphics.h"

// An icon scaled to Size x Size pixels.
// Invariant: Pixels.size() == Size * Size.
struct TShellIcon {
  Integer Size = 0;
  std::vector<uint32_t> Pixels;  // 0xAARRGGBB, straight alpha, top row first
};

// The MIME type of a file by its name; "application/octet-stream" when no
// glob of the database matches.
std::string ShellMimeType(const std::string& fileName);

// The icon for a file of that name at `size` pixels, or null when the
// desktop has none (the caller then draws its own).
const TShellIcon* ShellFileIcon(const std::string& fileName, Integer size);

// Draws `icon` with its top left at (x, y), blended over the canvas.
void DrawShellIcon(TCanvas& canvas, Integer x, Integer y, const TShellIcon& icon);

// Forgets the database, the theme and every icon looked up (after the
// desktop's settings or the data folders changed).
void ShellIconsReset();
