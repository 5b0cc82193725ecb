#include "plugins/common/crc.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define PLUGIN_CRC_FOLD 1
#endif

namespace plugin {
namespace {

// Slicing-by-8 tables for CRC-32: eight bytes per step keep the checksum far below
// the cost of the decoders that feed it.
struct Crc32Tables {
  uint32_t t[8][256];
  constexpr Crc32Tables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  }
};
constexpr Crc32Tables kCrc32{};

// The same slicing for CRC-16: the 16-bit register only reaches into the first two bytes
// of each eight.
struct Crc16Tables {
  uint16_t t[8][256];
  constexpr Crc16Tables() : t{} {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001u : c >> 1;
      t[0][i] = uint16_t(c);
    }
    for (uint32_t i = 0; i < 256; ++i)
      for (int s = 1; s < 8; ++s) t[s][i] = uint16_t((t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF]);
  }
};
constexpr Crc16Tables kCrc16{};

// Eight bytes a step through the tables, on the register as it stands (no pre- or
// post-inversion).
uint32_t Crc32Tables8(uint32_t c, const uint8_t* p, size_t size) {
  while (size >= 8) {
    uint32_t a = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = kCrc32.t[7][a & 0xFF] ^ kCrc32.t[6][(a >> 8) & 0xFF] ^ kCrc32.t[5][(a >> 16) & 0xFF] ^
        kCrc32.t[4][a >> 24] ^ kCrc32.t[3][p[4]] ^ kCrc32.t[2][p[5]] ^ kCrc32.t[1][p[6]] ^
        kCrc32.t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ kCrc32.t[0][(c ^ *p++) & 0xFF];
  return c;
}

#ifdef PLUGIN_CRC_FOLD
// Long runs are folded with carry-less multiplication. A 16-byte block loaded little-end
// first holds the message bits highest power first: bit b stands for x^(127-b). Moving a
// block d bits further on multiplies it by x^d; modulo the polynomial that is the product
// of its two halves with x^(d+63) and x^(d-1) (the multiply itself adds one power), and
// the products fit in the 128 bits of the block d bits on, which they are added to. At
// the end one block is left; its CRC, carried on over the bytes after it, is the CRC of
// the whole run.
constexpr uint64_t kCrc32Poly = 0x104C11DB7ull;

// x^n modulo the polynomial, as the multiplier of one half: bit c stands for x^(63-c).
constexpr uint64_t FoldConstant(unsigned n) {
  uint64_t r = 1;
  for (unsigned i = 0; i < n; ++i) {
    r <<= 1;
    if (r >> 32) r ^= kCrc32Poly;
  }
  uint64_t k = 0;
  for (unsigned b = 0; b < 32; ++b)
    if ((r >> b) & 1) k |= uint64_t(1) << (63 - b);
  return k;
}

constexpr uint64_t kFold512Low = FoldConstant(512 + 63), kFold512High = FoldConstant(512 - 1);
constexpr uint64_t kFold128Low = FoldConstant(128 + 63), kFold128High = FoldConstant(128 - 1);

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next) {
  __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
  __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i Load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The register for at least 64 bytes; consumes a multiple of 16 bytes.
__attribute__((target("pclmul,sse2"))) uint32_t Crc32Fold(uint32_t c, const uint8_t*& p, size_t& size) {
  const __m128i k512 = _mm_set_epi64x(int64_t(kFold512High), int64_t(kFold512Low));
  const __m128i k128 = _mm_set_epi64x(int64_t(kFold128High), int64_t(kFold128Low));
  __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(int(c)));
  __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
  p += 64;
  size -= 64;
  while (size >= 64) {
    x0 = Fold(x0, k512, Load(p));
    x1 = Fold(x1, k512, Load(p + 16));
    x2 = Fold(x2, k512, Load(p + 32));
    x3 = Fold(x3, k512, Load(p + 48));
    p += 64;
    size -= 64;
  }
  x1 = Fold(x0, k128, x1);
  x2 = Fold(x1, k128, x2);
  x3 = Fold(x2, k128, x3);
  while (size >= 16) {
    x3 = Fold(x3, k128, Load(p));
    p += 16;
    size -= 16;
  }
  uint8_t last[16];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last), x3);
  return Crc32Tables8(0, last, 16);
}

bool HasClmul() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
  }();
  return has;
}
#endif

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
#ifdef PLUGIN_CRC_FOLD
  if (size >= 256 && HasClmul()) c = Crc32Fold(c, p, size);
#endif
  return ~Crc32Tables8(c, p, size);
}

uint16_t Crc16(uint16_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = crc;
  while (size >= 8) {
    c = kCrc16.t[7][(c ^ p[0]) & 0xFF] ^ kCrc16.t[6][(c >> 8) ^ p[1]] ^ kCrc16.t[5][p[2]] ^ kCrc16.t[4][p[3]] ^
        kCrc16.t[3][p[4]] ^ kCrc16.t[2][p[5]] ^ kCrc16.t[1][p[6]] ^ kCrc16.t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ kCrc16.t[0][(c ^ *p++) & 0xFF];
  return uint16_t(c);
}

}  // namespace plugin
