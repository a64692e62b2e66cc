// Block scrambling of scrambled tables: every block but the header block is
// XORed with one of two 4096-byte pads built in memory from sixteen generator
// constants. This hides text from a casual look at the file; it is not
// encryption, and the constants are settings of the engine, not secrets.
#pragma once

#include <cstdint>

#include "db/base/ffllbase.h"

// One linear congruential generator x <- (Multiplier * x + Increment) mod
// Modulus. All four values are positive and below 2^20, with
// Multiplier * (Modulus - 1) + Increment below 2^31.
struct TffPadGenerator {
  Integer Seed;
  Integer Multiplier;
  Integer Increment;
  Integer Modulus;
};

struct TffBlockPadSettings {
  TffPadGenerator G[4];
};

// The engine's default constants. Files are readable only with the same ones.
const TffBlockPadSettings& ffDefaultBlockPadSettings();

inline constexpr Integer ffcPadSize = 4096;

// Builds both pads from `settings` (replacing pads built before); done with
// the defaults on first use. Constants outside the bounds above raise
// Exception and leave the pads as they were.
void ffInitBlockPads(const TffBlockPadSettings& settings = ffDefaultBlockPadSettings());
// Clears the pads with zero bytes and frees them.
void ffDoneBlockPads();
// Byte i of pad 1 or 2 (tests).
Byte ffBlockPadByte(Integer pad, Integer i);

// XOR `len` bytes (rounded down to a multiple of 16) of `block` with the pad,
// starting at the pad offset given by bits 12 to 19 of `position` (the low
// 32 bits of the block's file position). Coding twice restores the block.
void ffEncodeBlock1(void* block, DWORD len, DWORD position);
void ffEncodeBlock2(void* block, DWORD len, DWORD position);
void ffDecodeBlock1(void* block, DWORD len, DWORD position);
void ffDecodeBlock2(void* block, DWORD len, DWORD position);
