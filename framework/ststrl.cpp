/*
 * Finds a character's 1-based position in a string of any length.
 */
#include "framework/ststrl.h"

bool CharPosL(std::string_view s, char c, Cardinal& pos) {
  const size_t at = s.find(c);
  if (at == std::string_view::npos) {
    pos = 0;
    return false;
  }
  pos = static_cast<Cardinal>(at + 1);
  return true;
}
