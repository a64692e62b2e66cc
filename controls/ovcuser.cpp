/*
 * Stores the settings for the picture characters '1'..'8' in three arrays indexed by the character
 * less '1', and hands out references so callers edit them in place.
 */
#include "controls/ovcuser.h"

#include "platform/rtl/sysutils.h"

TOvcUserData::TOvcUserData() {
  for (size_t i = 0; i < 8; ++i) {
    charSets_[i].set();
    charSets_[i].reset(0);  // codes 1..255
    cases_[i] = mcNoChange;
    // The substitutes start as codes 241..248, one per slot.
    subst_[i] = static_cast<char>(241 + i);
  }
}

size_t TOvcUserData::Index(char pictureChar) {
  if (pictureChar < '1' || pictureChar > '8') throw ERangeError("Range check error");
  return static_cast<size_t>(pictureChar - '1');
}

std::bitset<256>& TOvcUserData::UserCharSet(char pictureChar) { return charSets_[Index(pictureChar)]; }
TCaseChange& TOvcUserData::ForceCase(char pictureChar) { return cases_[Index(pictureChar)]; }
char& TOvcUserData::SubstChar(char pictureChar) { return subst_[Index(pictureChar)]; }

TOvcUserData& OvcUserData() {
  static TOvcUserData data;
  return data;
}
