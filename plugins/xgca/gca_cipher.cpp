#include "plugins/xgca/gca_cipher.h"

namespace gca {
namespace {

constexpr int kN = GcaCipher::kStateWords;
constexpr int kM = 397;
constexpr uint32_t kMatrixA = 0x9908B0DFu;
constexpr uint32_t kUpper = 0x80000000u;
constexpr uint32_t kLower = 0x7FFFFFFFu;

inline uint32_t Mix(uint32_t upper, uint32_t lower, uint32_t far) {
  uint32_t y = (upper & kUpper) | (lower & kLower);
  return far ^ (y >> 1) ^ ((y & 1u) ? kMatrixA : 0u);
}

// Linear congruential fill of the 1998 generator: each word takes the high halves of two
// successive LCG values.
void FillFromSeed(uint32_t* mt, uint32_t s) {
  for (int i = 0; i < kN; ++i) {
    uint32_t next = s * 69069u + 1u;
    mt[i] = (s & 0xFFFF0000u) | (next >> 16);
    s = next * 69069u + 1u;
  }
}

inline uint32_t RotateLeft(uint32_t v, uint32_t r) { return r ? (v << r) | (v >> (32 - r)) : v; }

inline uint32_t Rotation(uint32_t x) {
  uint32_t y = x ^ (x >> 16);
  return ((y >> 8) ^ y) & 31u;
}

}  // namespace

GcaCipher::GcaCipher() { SeedDefault(); }

void GcaCipher::Twist() {
  int k = 0;
  for (; k < kN - kM; ++k) mt_[k] = Mix(mt_[k], mt_[k + 1], mt_[k + kM]);
  for (; k < kN - 1; ++k) mt_[k] = Mix(mt_[k], mt_[k + 1], mt_[k + kM - kN]);
  mt_[kN - 1] = Mix(mt_[kN - 1], mt_[0], mt_[kM - 1]);
  position_ = 0;
}

uint32_t GcaCipher::NextOutput() {
  if (position_ >= kN) Twist();
  uint32_t y = mt_[position_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

void GcaCipher::Seed(uint32_t seed) {
  FillFromSeed(mt_, seed);
  position_ = kN;
  counter_ = 0;
}

void GcaCipher::SetState(const uint32_t* words, size_t count) {
  for (int i = 0; i < kN; ++i) mt_[i] = count ? words[size_t(i) % count] : 0;
  position_ = kN;
  counter_ = 0;
}

void GcaCipher::SetKey(std::string_view key) {
  uint32_t k[kN] = {};
  for (size_t i = 0; i < key.size(); ++i) {
    // Key bytes are sign-extended, so 0xE9 contributes 0xFFFFFFE9.
    uint32_t c = uint32_t(int32_t(int8_t(key[i])));
    uint32_t v = c | (c << 8);
    v |= v << 16;
    size_t j = (i + 1) % kN;
    k[j] = (k[j] << 8) ^ v;
  }
  size_t used = key.size() + 1 < size_t(kN) ? key.size() + 1 : size_t(kN);
  FillFromSeed(mt_, kBuiltInSeed);
  for (int i = 0; i < kN; ++i) mt_[i] ^= k[size_t(i) % used];
  Twist();
  counter_ = 0;
}

uint32_t GcaCipher::NextWord() {
  uint32_t g[8];
  for (uint32_t& x : g) x = NextOutput();
  return RotateLeft(g[2] ^ g[0], Rotation(g[1] ^ g[3])) ^
         RotateLeft(g[6] ^ g[4], Rotation(g[5] ^ g[7]));
}

void GcaCipher::Apply(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint32_t t = counter_++;
    if ((t & 3u) == 0) word_ = NextWord();
    data[i] ^= uint8_t(word_ >> (8 * (t & 3u)));
  }
}

}  // namespace gca
