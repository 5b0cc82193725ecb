#include "plugins/common/crc.h"

#include <array>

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

}  // namespace

uint32_t Crc32(uint32_t crc, const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  uint32_t c = ~crc;
  while (size >= 8) {
    uint32_t a = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = kCrc32.t[7][a & 0xFF] ^ kCrc32.t[6][(a >> 8) & 0xFF] ^ kCrc32.t[5][(a >> 16) & 0xFF] ^
        kCrc32.t[4][a >> 24] ^ kCrc32.t[3][p[4]] ^ kCrc32.t[2][p[5]] ^ kCrc32.t[1][p[6]] ^
        kCrc32.t[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ kCrc32.t[0][(c ^ *p++) & 0xFF];
  return ~c;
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
