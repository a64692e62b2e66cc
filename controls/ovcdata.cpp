/*
 * Builds the letter set once, at start-up: the blank and three punctuation marks, the ASCII
 * letters, and each byte from 128 up that IsCharAlpha accepts.
 */
#include "controls/ovcdata.h"

#include "platform/rtl/codepage.h"

namespace {

std::bitset<256> MakeAlphaCharSet() {
  std::bitset<256> set;
  for (unsigned char c : {' ', ',', '-', '.'}) set.set(c);
  for (int c = 'A'; c <= 'Z'; ++c) set.set(static_cast<size_t>(c));
  for (int c = 'a'; c <= 'z'; ++c) set.set(static_cast<size_t>(c));
  for (int c = 128; c < 256; ++c)
    if (IsCharAlpha(static_cast<char>(c))) set.set(static_cast<size_t>(c));
  return set;
}

}  // namespace

const std::bitset<256> AlphaCharSet = MakeAlphaCharSet();
