// The user-defined picture characters "1" to "8" of the entry fields: for
// each, the characters it accepts, a case rule and the character that
// stands for it in the field's stored form. One instance for the program.
#pragma once

#include <array>
#include <bitset>

#include "platform/rtl/types.h"

enum TCaseChange { mcNoChange, mcUpperCase, mcLowerCase, mcMixedCase };

class TOvcUserData {
 public:
  TOvcUserData();
  // `pictureChar` '1'..'8'; anything else raises ERangeError.
  std::bitset<256>& UserCharSet(char pictureChar);
  TCaseChange& ForceCase(char pictureChar);
  char& SubstChar(char pictureChar);

 private:
  static size_t Index(char pictureChar);
  std::array<std::bitset<256>, 8> charSets_;
  std::array<TCaseChange, 8> cases_;
  std::array<char, 8> subst_;
};

// The program's instance, made on first use.
TOvcUserData& OvcUserData();
