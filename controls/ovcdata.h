// Characters that entry-field pictures accept as letters.
#pragma once

#include <bitset>

// The blank, ",", "-", ".", A-Z, a-z and every Windows-1252 letter of
// 128..255. Indexed by the character's byte value.
extern const std::bitset<256> AlphaCharSet;
