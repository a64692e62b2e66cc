/*
 * Turns X key data into the window system's key numbers and Windows-1252 characters. VkFromKeysym
 * maps contiguous keysym ranges by offset and everything else by a table, while VkFromKeycode
 * falls back to the key's position and reuses VkFromKeysym for punctuation. The two TypedChar
 * functions reduce input-method text or a bare keysym to one code point, and both pass it through
 * FromCodePoint, which drops control characters and refuses what the code page lacks.
 */
#include "platform/x11/x11keys.h"

#include <X11/keysym.h>

#include <string>

#include "platform/rtl/codepage.h"
#include "platform/ws/winmsg.h"

// Both cases of a letter give the capital's number, so XK_b gives 'B'. XK_KP_3 gives VK_NUMPAD0 +
// 3. A punctuation keysym and its shifted partner share one VK_OEM number because a US keyboard
// puts both on one key.
Word VkFromKeysym(unsigned long ks) {
  if (ks >= XK_a && ks <= XK_z) return static_cast<Word>('A' + (ks - XK_a));
  if (ks >= XK_A && ks <= XK_Z) return static_cast<Word>('A' + (ks - XK_A));
  if (ks >= XK_0 && ks <= XK_9) return static_cast<Word>('0' + (ks - XK_0));
  if (ks >= XK_F1 && ks <= XK_F24) return static_cast<Word>(VK_F1 + (ks - XK_F1));
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<Word>(VK_NUMPAD0 + (ks - XK_KP_0));
  switch (ks) {
    case XK_BackSpace: return VK_BACK;
    case XK_Tab: case XK_ISO_Left_Tab: return VK_TAB;
    case XK_Return: case XK_KP_Enter: return VK_RETURN;
    case XK_Escape: return VK_ESCAPE;
    case XK_space: return VK_SPACE;
    case XK_Shift_L: return VK_LSHIFT;
    case XK_Shift_R: return VK_RSHIFT;
    case XK_Control_L: return VK_LCONTROL;
    case XK_Control_R: return VK_RCONTROL;
    case XK_Alt_L: case XK_Meta_L: return VK_LMENU;
    case XK_Alt_R: case XK_Meta_R: return VK_RMENU;
    case XK_Caps_Lock: return VK_CAPITAL;
    case XK_Num_Lock: return VK_NUMLOCK;
    case XK_Scroll_Lock: return VK_SCROLL;
    case XK_Pause: return VK_PAUSE;
    case XK_Print: return VK_SNAPSHOT;
    case XK_Prior: case XK_KP_Prior: return VK_PRIOR;
    case XK_Next: case XK_KP_Next: return VK_NEXT;
    case XK_End: case XK_KP_End: return VK_END;
    case XK_Home: case XK_KP_Home: return VK_HOME;
    case XK_Left: case XK_KP_Left: return VK_LEFT;
    case XK_Up: case XK_KP_Up: return VK_UP;
    case XK_Right: case XK_KP_Right: return VK_RIGHT;
    case XK_Down: case XK_KP_Down: return VK_DOWN;
    case XK_Insert: case XK_KP_Insert: return VK_INSERT;
    case XK_Delete: case XK_KP_Delete: return VK_DELETE;
    case XK_Menu: return VK_APPS;
    case XK_Super_L: return VK_LWIN;
    case XK_Super_R: return VK_RWIN;
    case XK_KP_Multiply: return VK_MULTIPLY;
    case XK_KP_Add: return VK_ADD;
    case XK_KP_Subtract: return VK_SUBTRACT;
    case XK_KP_Decimal: return VK_DECIMAL;
    case XK_KP_Divide: return VK_DIVIDE;
    case XK_semicolon: case XK_colon: return VK_OEM_1;
    case XK_equal: case XK_plus: return VK_OEM_PLUS;
    case XK_comma: case XK_less: return VK_OEM_COMMA;
    case XK_minus: case XK_underscore: return VK_OEM_MINUS;
    case XK_period: case XK_greater: return VK_OEM_PERIOD;
    case XK_slash: case XK_question: return VK_OEM_2;
    case XK_grave: case XK_asciitilde: return VK_OEM_3;
    case XK_bracketleft: case XK_braceleft: return VK_OEM_4;
    case XK_backslash: case XK_bar: return VK_OEM_5;
    case XK_bracketright: case XK_braceright: return VK_OEM_6;
    case XK_apostrophe: case XK_quotedbl: return VK_OEM_7;
    default: return 0;
  }
}

// For example, keycode 26 falls in the row starting at 24 at index 2, giving 'E'. Keycode 34 gives
// '[' and then VK_OEM_4. Keycodes below 10 give 0, as do the gaps between rows (22, 23, 36, 37,
// 50) and anything above 61.
Word VkFromKeycode(unsigned int keycode) {
  // Rows of the main block, left to right, from the first keycode of each.
  struct TRow {
    unsigned int first;
    const char* keys;  // US labels; see kOem for the punctuation marks
  };
  static const TRow kRows[] = {
      {10, "1234567890-="}, {24, "QWERTYUIOP[]"}, {38, "ASDFGHJKL;'`"}, {51, "\\ZXCVBNM,./"}};
  for (const TRow& row : kRows) {
    std::string_view keys(row.keys);
    if (keycode < row.first || keycode >= row.first + keys.size()) continue;
    char c = keys[keycode - row.first];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<Word>(c);
    // The cast keeps the byte non-negative so it can be used as a keysym, since ASCII punctuation
    // keysyms equal the character's value.
    return VkFromKeysym(static_cast<unsigned char>(c));
  }
  return 0;
}

bool IsAltGrKeysym(unsigned long ks) {
  return ks == XK_ISO_Level3_Shift || ks == XK_Mode_switch;
}

namespace {

// C0 controls, DEL and C1 controls give kNone. Code points above 0xFFFF cannot pass as a char16_t
// and are treated as '?'. A '?' coming back for any other code point is taken to mean Windows-1252
// has no byte for it, while a typed '?' itself stays kChar.
TTypedChar FromCodePoint(uint32_t cp) {
  TTypedChar t;
  if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) return t;
  char c = cp > 0xFFFF ? '?' : WideCharToAnsi(static_cast<char16_t>(cp));
  if (c == '?' && cp != '?') {
    t.kind = TTypedChar::kRefused;
    return t;
  }
  t.kind = TTypedChar::kChar;
  t.ch = static_cast<Byte>(c);
  return t;
}

}  // namespace

TTypedChar TypedCharFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return TTypedChar{};
  std::u16string wide = Utf8ToWide(utf8);
  if (wide.empty()) return TTypedChar{};
  // A high surrogate followed by another unit is combined into one code point: D83D DE00 gives
  // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is then refused. Only the first character of
  // longer text counts.
  uint32_t cp = wide[0];
  if (cp >= 0xD800 && cp < 0xDC00 && wide.size() > 1)
    cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[1] - 0xDC00);
  return FromCodePoint(cp);
}

// Keysyms 0x20-0xFF equal their Latin-1 code points, and keysyms with top byte 0x01 carry a code
// point in their low 24 bits (0x01000444 gives 0x444). Four Windows-1252 characters whose keysyms
// are in older sets are mapped one by one.
TTypedChar TypedCharFromKeysym(unsigned long ks) {
  uint32_t cp = 0;
  if (ks >= 0x20 && ks <= 0xFF)
    cp = static_cast<uint32_t>(ks);
  else if ((ks & 0xFF000000u) == 0x01000000u)
    cp = static_cast<uint32_t>(ks & 0x00FFFFFFu);
  else if (ks == XK_EuroSign)
    cp = 0x20AC;
  else if (ks == XK_OE)
    cp = 0x152;
  else if (ks == XK_oe)
    cp = 0x153;
  else if (ks == XK_Ydiaeresis)
    cp = 0x178;
  else if (ks < 0xFE00)
    return TTypedChar{TTypedChar::kRefused, 0};  // a letter of another alphabet
  else
    return TTypedChar{};  // function, modifier and dead keys
  return FromCodePoint(cp);
}
