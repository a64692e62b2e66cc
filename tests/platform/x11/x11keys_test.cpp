/*
 * Checks the X11 key translation. Text from the input method, or a keysym, becomes one
 * Windows-1252 byte; characters that code page lacks are refused, and controls or empty text give
 * nothing. When longer text arrives, only its first character counts. Virtual-key numbers come
 * from the keysym first, and otherwise from the key's physical keycode.
 */
#include "platform/x11/x11keys.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include "platform/ws/winmsg.h"

namespace {

TEST(X11Keys, TextFromTheInputMethodBecomesOneWindows1252Character) {
  struct {
    const char* utf8;
    TTypedChar::TKind kind;
    Byte ch;
  } cases[] = {
      {"a", TTypedChar::kChar, 'a'},
      {"\xC3\xBC", TTypedChar::kChar, 0xFC},              // u with diaeresis
      {"\xC3\x9F", TTypedChar::kChar, 0xDF},              // sharp s
      {"\xE2\x82\xAC", TTypedChar::kChar, 0x80},          // euro sign
      {"\xC5\x93", TTypedChar::kChar, 0x9C},              // oe ligature
      {"?", TTypedChar::kChar, '?'},
      {"\xD1\x84", TTypedChar::kRefused, 0},              // Cyrillic ef
      {"\xC5\x82", TTypedChar::kRefused, 0},              // l with stroke
      {"\xF0\x9F\x98\x80", TTypedChar::kRefused, 0},      // outside the BMP
      {"\xC2\x80", TTypedChar::kNone, 0},                 // C1 control
      {"\t", TTypedChar::kNone, 0},
      {"\x7F", TTypedChar::kNone, 0},
      {"", TTypedChar::kNone, 0},
      {"\xC3\xA9x", TTypedChar::kChar, 0xE9},             // the first of several
  };
  for (const auto& c : cases) {
    TTypedChar t = TypedCharFromUtf8(c.utf8);
    // Streaming the input onto each expectation shows which table entry failed, since the loop
    // alone would not.
    EXPECT_EQ(t.kind, c.kind) << c.utf8;
    EXPECT_EQ(t.ch, c.ch) << c.utf8;
  }
  // Keysyms go through the same byte mapping as text, and non-character keys such as arrows give
  // kNone.
  EXPECT_EQ(TypedCharFromKeysym(XK_EuroSign).ch, 0x80);
  EXPECT_EQ(TypedCharFromKeysym(XK_udiaeresis).ch, 0xFC);
  EXPECT_EQ(TypedCharFromKeysym(XK_Cyrillic_ef).kind, TTypedChar::kRefused);
  EXPECT_EQ(TypedCharFromKeysym(XK_Left).kind, TTypedChar::kNone);
}

TEST(X11Keys, KeysWithoutANumberOfTheirOwnKeepTheirPlacesNumber) {
  // Keysyms first; letters of a layout with no number of their own fall
  // back to where the key sits.
  EXPECT_EQ(VkFromKeysym(XK_q), 'Q');
  EXPECT_EQ(VkFromKeysym(XK_Z), 'Z');
  EXPECT_EQ(VkFromKeysym(XK_ISO_Left_Tab), VK_TAB);
  // A non-ASCII letter or a dead key gets 0 here, which is the case the keycode fallback below
  // covers.
  EXPECT_EQ(VkFromKeysym(XK_udiaeresis), 0);
  EXPECT_EQ(VkFromKeysym(XK_dead_acute), 0);
  // Keycodes 9, 62 and 200 lie outside the mapped range, so each of them must give 0.
  struct {
    unsigned int keycode;
    Word vk;
  } places[] = {{10, '1'}, {19, '0'}, {20, VK_OEM_MINUS}, {21, VK_OEM_PLUS}, {24, 'Q'},
                {34, VK_OEM_4}, {38, 'A'}, {47, VK_OEM_1}, {48, VK_OEM_7}, {49, VK_OEM_3},
                {51, VK_OEM_5}, {52, 'Z'}, {61, VK_OEM_2}, {9, 0}, {62, 0}, {200, 0}};
  for (const auto& p : places) EXPECT_EQ(VkFromKeycode(p.keycode), p.vk) << p.keycode;
  EXPECT_TRUE(IsAltGrKeysym(XK_ISO_Level3_Shift));
  EXPECT_FALSE(IsAltGrKeysym(XK_Alt_R));
}

}  // namespace
