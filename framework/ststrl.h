// Routines on strings of any length.
#pragma once

#include <string_view>

#include "platform/rtl/types.h"

// True and the 1-based position of the first `c` in `s`; false and 0 when
// absent.
bool CharPosL(std::string_view s, char c, Cardinal& pos);
