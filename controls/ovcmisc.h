// Small routines the controls share: modifier flags, the century, bitmaps
// linked into the program, unique component names, the normalising of real
// numbers typed by the user, and the text offset of single-line controls.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/gui/graphics.h"
#include "platform/rtl/classes.h"
#include "platform/rtl/types.h"

// The resource type the controls' bitmaps are linked under.
inline constexpr const char* RT_OVCBITMAP = "BITMAP";

// 2 when Shift is down, plus 4 for Ctrl, plus 8 for Alt (as of the last
// input message).
Byte GetShiftFlags();

// (current year div 100) * 100.
Integer CurrentCentury();

// The bitmap linked into the program under `name` (type RT_OVCBITMAP); an
// empty bitmap when there is none.
std::unique_ptr<TBitmap> LoadControlBitmap(std::string_view name);

// base + "1", base + "2", ...: the first name no component owned by `form`
// has (case ignored). Raises EComponentError "'<base>' is not a valid
// component name" when `base` is not an identifier.
std::string UniqueComponentName(TComponent* form, const std::string& base);

// A real number as the user typed it, made readable for the number
// converter: blanks trimmed, "0" for nothing, the decimal character turned
// into ".", a leading or trailing point given a "0", and an exponent given a
// point and padding.
std::string FixRealText(std::string_view text, char decimalChar);

// The vertical offset of the text inside a single-line control `height`
// pixels high drawn in `font`; negative when the font is taller than the
// control allows.
Integer TopMarginForFont(TFont* font, Integer height, bool bordered);

inline Integer MinI(Integer a, Integer b) noexcept { return a < b ? a : b; }
inline Integer MaxI(Integer a, Integer b) noexcept { return a > b ? a : b; }

// The virtual key of the primary mouse button (the right one when the user
// swapped them).
Word PrimaryMouseButton();
