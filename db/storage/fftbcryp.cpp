/*
 * Scrambles and unscrambles blocks by XOR with one of two 4096-byte pads, built once and shared by
 * all callers under a mutex. Pads() builds the pads with the default constants the first time any
 * coding function asks for them. ffInitBlockPads can rebuild them with other constants.
 * ffDoneBlockPads, also run at program exit, wipes and frees them. Four linear congruential
 * generators seed a 55-word table, and a lagged additive generator over that table draws the pad
 * bytes.
 */
#include "db/storage/fftbcryp.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace {

struct TffPads {
  Byte pad1[ffcPadSize];
  Byte pad2[ffcPadSize];
  DWORD table[55];
};

std::mutex padMutex;
TffPads* pads = nullptr;

// Releases the pads at exit, cleared first.
struct TffPadsCleaner {
  ~TffPadsCleaner() { ffDoneBlockPads(); }
} padsCleaner;

bool ValidGenerator(const TffPadGenerator& g) {
  const Int64 lim = Int64(1) << 20;
  auto ok = [&](Integer v) { return v > 0 && v < lim; };
  if (!ok(g.Seed) || !ok(g.Multiplier) || !ok(g.Increment) || !ok(g.Modulus)) return false;
  // Every state stays below Modulus, so this bound keeps Multiplier * state + Increment below 2^31
  // at every step.
  return Int64(g.Multiplier) * (g.Modulus - 1) + g.Increment < (Int64(1) << 31);
}

TffPads* Pads() {
  {
    std::lock_guard<std::mutex> g(padMutex);
    // Fast path under the lock; building happens outside it, because ffInitBlockPads takes the
    // same mutex.
    if (pads != nullptr) return pads;
  }
  ffInitBlockPads();
  std::lock_guard<std::mutex> g(padMutex);
  return pads;
}

void XorBlock(const Byte* pad, void* block, DWORD len, DWORD position) {
  const DWORD k = (position >> 12) & 0xFF;
  // The pad start moves back by 16 bytes per step of k. Example: position 0x3000 gives k = 3 and
  // off = 4096 - 48 = 4048; after three 16-byte chunks it wraps to 0.
  DWORD off = k == 0 ? 0 : ffcPadSize - 16 * k;
  Byte* b = static_cast<Byte*>(block);
  // A tail shorter than 16 bytes is left as it is.
  const DWORD n = len & ~DWORD(15);
  for (DWORD i = 0; i < n; i += 16) {
    // XOR of bytes equals XOR of the little-endian words they form.
    for (DWORD j = 0; j < 16; ++j) b[i + j] ^= pad[off + j];
    off += 16;
    if (off >= DWORD(ffcPadSize)) off = 0;
  }
}

}  // namespace

const TffBlockPadSettings& ffDefaultBlockPadSettings() {
  static const TffBlockPadSettings s{{
      {12345, 1597, 51749, 244944},
      {54321, 1861, 49297, 233280},
      {777, 1291, 4621, 21870},
      {98765, 421, 54773, 259200},
  }};
  return s;
}

void ffInitBlockPads(const TffBlockPadSettings& settings) {
  for (const auto& g : settings.G) {
    if (!ValidGenerator(g)) throw Exception("Invalid block pad generator constants");
  }
  auto p = std::make_unique<TffPads>();
  Integer state[4];
  for (int n = 0; n < 4; ++n) state[n] = settings.G[n].Seed;
  for (auto& word : p->table) {
    DWORD w = 0;
    for (int n = 0; n < 4; ++n) {
      const auto& g = settings.G[n];
      state[n] = Integer((Int64(g.Multiplier) * state[n] + g.Increment) % g.Modulus);
      // Scales the state into 0..255, because state < Modulus. Example: state 500 with Modulus
      // 1000 gives 128000 / 1000 = 128.
      const DWORD byte = DWORD((Int64(state[n]) * 256) / g.Modulus);
      w |= (byte & 0xFF) << (8 * n);
    }
    word = w;
  }
  int i = 0, j = 31;
  auto draw = [&]() -> Byte {
    if (++i == 55) i = 0;
    if (++j == 55) j = 0;
    p->table[i] += p->table[j];
    // Each draw adds the word 31 places behind (mod 55) and yields bits 16..23 of the sum.
    return Byte(p->table[i] >> 16);
  };
  // Discards the first 55 outputs before any pad byte is taken.
  for (int n = 0; n < 55; ++n) draw();
  for (auto& b : p->pad1) b = draw();
  for (auto& b : p->pad2) b = draw();
  std::lock_guard<std::mutex> g(padMutex);
  if (pads != nullptr) {
    // The old pads are zeroed before they are freed, so their bytes do not linger in freed memory.
    std::memset(static_cast<void*>(pads), 0, sizeof(TffPads));
    delete pads;
  }
  pads = p.release();
}

void ffDoneBlockPads() {
  std::lock_guard<std::mutex> g(padMutex);
  if (pads != nullptr) {
    // Volatile writes keep the clearing from being dropped as a store to memory about to be freed.
    volatile Byte* v = reinterpret_cast<volatile Byte*>(pads);
    for (size_t n = 0; n < sizeof(TffPads); ++n) v[n] = 0;
    delete pads;
    pads = nullptr;
  }
}

Byte ffBlockPadByte(Integer pad, Integer i) {
  TffPads* p = Pads();
  // Any pad number other than 2 selects pad 1; i must lie in 0..4095.
  return pad == 2 ? p->pad2[i] : p->pad1[i];
}

void ffEncodeBlock1(void* block, DWORD len, DWORD position) { XorBlock(Pads()->pad1, block, len, position); }
void ffEncodeBlock2(void* block, DWORD len, DWORD position) { XorBlock(Pads()->pad2, block, len, position); }
// XOR is its own inverse, so decoding is the same operation as encoding.
void ffDecodeBlock1(void* block, DWORD len, DWORD position) { XorBlock(Pads()->pad1, block, len, position); }
void ffDecodeBlock2(void* block, DWORD len, DWORD position) { XorBlock(Pads()->pad2, block, len, position); }
