// The clipboard of the window system. Text (CF_TEXT, Windows-1252) goes
// through the display's clipboard so that other programs see it; formats
// registered by name (a column-block marker, a picture format) are kept in
// the process beside it. Setting text clears the other formats, as one copy
// replaces what was there.
#pragma once

#include <string>
#include <vector>

#include "platform/ws/wintypes.h"

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;

// The same name (case-insensitive) gives the same number, shared with the
// registered message numbers; 0 for an empty name.
UINT RegisterClipboardFormat(const std::string& name);
// Empties every format.
bool EmptyClipboard();
// CF_TEXT data is the text's bytes. Answers false for format 0.
bool SetClipboardData(UINT format, const std::string& data);
// False when the format holds nothing.
bool GetClipboardData(UINT format, std::string* data);
bool IsClipboardFormatAvailable(UINT format);
