// How X key events become the window system's key numbers and characters.
// Pure functions over keysyms, keycodes and text, so they test without a
// server.
#pragma once

#include <string_view>

#include "platform/rtl/types.h"

// The virtual-key number of a keysym; 0 when it has none (letters of other
// alphabets, dead keys, most symbols).
Word VkFromKeysym(unsigned long keysym);

// The virtual-key number of the key at a position of the main block, as a US
// keyboard labels it (server keycodes of the usual Linux keyboard driver); 0
// elsewhere. Keys whose layout gives them a letter with no number of its own
// (ü, ß, ф) keep a number this way, so shortcuts and key handlers still see
// them.
Word VkFromKeycode(unsigned int keycode);

// Whether the keysym is the level-three shift (AltGr) or the mode switch.
bool IsAltGrKeysym(unsigned long keysym);

// What the text an input method made for a key types.
struct TTypedChar {
  enum TKind : Byte { kNone, kChar, kRefused } kind = kNone;
  Byte ch = 0;  // Windows-1252, for kChar
};
// Control characters type nothing (the key's number says what it does); a
// character Windows-1252 cannot hold is refused; of several characters the
// first counts.
TTypedChar TypedCharFromUtf8(std::string_view utf8);
// The same for a keysym when no input method is open.
TTypedChar TypedCharFromKeysym(unsigned long keysym);
