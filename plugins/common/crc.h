// CRC-32 (IEEE 802.3, as zip, gzip, 7z, ARJ and RAR use it) and CRC-16/ARC (LHA).
#pragma once

#include <cstddef>
#include <cstdint>

namespace plugin {

// Running CRC-32: start with 0, feed the result back in; the value is the final CRC.
uint32_t Crc32(uint32_t crc, const void* data, size_t size);

// Running CRC-16 with polynomial 0xA001 (reflected 0x8005), initial value 0, no final xor.
uint16_t Crc16(uint16_t crc, const void* data, size_t size);

}  // namespace plugin
