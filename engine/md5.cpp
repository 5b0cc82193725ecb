#include "engine/md5.h"

#include <algorithm>
#include <cstring>

namespace avcore {
namespace {

constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

inline uint32_t Rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

}  // namespace

bool Digest::operator==(const Digest& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }

Md5::Md5() : state_{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476} {}

// The four rounds written out step by step: the compiler keeps every message word and
// constant in registers, half as fast again as a looped form.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);           \
  a = Rotl(a, s) + b;
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((z) & (x)) | (~(z) & (y)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void Md5::Block(const uint8_t* p) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
           uint32_t(p[4 * i + 3]) << 24;
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  MD5_STEP(MD5_F, a, b, c, d, m[0], kT[0], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[1], kT[1], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[2], kT[2], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[3], kT[3], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[4], kT[4], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[5], kT[5], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[6], kT[6], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[7], kT[7], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[8], kT[8], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[9], kT[9], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[10], kT[10], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[11], kT[11], 22)
  MD5_STEP(MD5_F, a, b, c, d, m[12], kT[12], 7)
  MD5_STEP(MD5_F, d, a, b, c, m[13], kT[13], 12)
  MD5_STEP(MD5_F, c, d, a, b, m[14], kT[14], 17)
  MD5_STEP(MD5_F, b, c, d, a, m[15], kT[15], 22)
  MD5_STEP(MD5_G, a, b, c, d, m[1], kT[16], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[6], kT[17], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[11], kT[18], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[0], kT[19], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[5], kT[20], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[10], kT[21], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[15], kT[22], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[4], kT[23], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[9], kT[24], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[14], kT[25], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[3], kT[26], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[8], kT[27], 20)
  MD5_STEP(MD5_G, a, b, c, d, m[13], kT[28], 5)
  MD5_STEP(MD5_G, d, a, b, c, m[2], kT[29], 9)
  MD5_STEP(MD5_G, c, d, a, b, m[7], kT[30], 14)
  MD5_STEP(MD5_G, b, c, d, a, m[12], kT[31], 20)
  MD5_STEP(MD5_H, a, b, c, d, m[5], kT[32], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[8], kT[33], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[11], kT[34], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[14], kT[35], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[1], kT[36], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[4], kT[37], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[7], kT[38], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[10], kT[39], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[13], kT[40], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[0], kT[41], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[3], kT[42], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[6], kT[43], 23)
  MD5_STEP(MD5_H, a, b, c, d, m[9], kT[44], 4)
  MD5_STEP(MD5_H, d, a, b, c, m[12], kT[45], 11)
  MD5_STEP(MD5_H, c, d, a, b, m[15], kT[46], 16)
  MD5_STEP(MD5_H, b, c, d, a, m[2], kT[47], 23)
  MD5_STEP(MD5_I, a, b, c, d, m[0], kT[48], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[7], kT[49], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[14], kT[50], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[5], kT[51], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[12], kT[52], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[3], kT[53], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[10], kT[54], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[1], kT[55], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[8], kT[56], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[15], kT[57], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[6], kT[58], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[13], kT[59], 21)
  MD5_STEP(MD5_I, a, b, c, d, m[4], kT[60], 6)
  MD5_STEP(MD5_I, d, a, b, c, m[11], kT[61], 10)
  MD5_STEP(MD5_I, c, d, a, b, m[2], kT[62], 15)
  MD5_STEP(MD5_I, b, c, d, a, m[9], kT[63], 21)
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

#undef MD5_STEP
#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

void Md5::Update(const void* data, size_t size) {
  if (size == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (fill_ > 0) {
    size_t take = std::min(size, 64 - fill_);
    std::memcpy(buffer_ + fill_, p, take);
    fill_ += take;
    p += take;
    size -= take;
    if (fill_ < 64) return;
    Block(buffer_);
    fill_ = 0;
  }
  for (; size >= 64; p += 64, size -= 64) Block(p);
  std::memcpy(buffer_, p, size);
  fill_ = size;
}

Digest Md5::Final() {
  uint64_t bits = length_ * 8;
  uint8_t pad[72] = {0x80};
  size_t padLen = (fill_ < 56 ? 56 : 120) - fill_;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = uint8_t(bits >> (8 * i));
  Update(pad, padLen + 8);
  Digest d;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) d.bytes[4 * i + k] = uint8_t(state_[i] >> (8 * k));
  return d;
}

Digest Md5Of(const void* data, size_t size) {
  Md5 m;
  m.Update(data, size);
  return m.Final();
}

std::string DigestHex(const uint8_t bytes[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (int i = 0; i < 16; ++i) {
    s[2 * i] = kHex[bytes[i] >> 4];
    s[2 * i + 1] = kHex[bytes[i] & 15];
  }
  return s;
}

}  // namespace avcore
