// Test-only cabinet writer: stored, MSZIP (zlib) and LZX (uncompressed LZX blocks)
// folders, single cabinets and sets whose folder crosses cabinet boundaries. A folder
// marked Quantum holds the plain bytes, which no Quantum decoder accepts (there is no
// Quantum encoder to make a real one).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cabtest {

enum Method : uint16_t { kStored = 0, kMszip = 1, kQuantum = 2, kLzx = 3 };

struct Member {
  std::string name;  // stored as given (backslashes and all)
  std::string data;
};

struct Options {
  Method method = kStored;
  // Uncompressed bytes per data block (at most 32768; LZX and Quantum need 32768).
  uint32_t blockSize = 32768;
  // For a set: data blocks per cabinet (0 = everything in one cabinet).
  uint32_t blocksPerCabinet = 0;
  // Names of the cabinets of a set, as each header names its neighbours.
  std::vector<std::string> names;
  uint16_t setId = 0x1234;
};

// One cabinet, or the cabinets of a set, with every member in one folder.
std::vector<std::string> MakeCabinets(const std::vector<Member>& members, const Options& options);
inline std::string MakeCabinet(const std::vector<Member>& members, Method method = kStored) {
  Options o;
  o.method = method;
  return MakeCabinets(members, o).front();
}

// The data-block checksum of the cabinet format.
uint32_t CabChecksum(const uint8_t* data, size_t size, uint32_t seed);

}  // namespace cabtest
