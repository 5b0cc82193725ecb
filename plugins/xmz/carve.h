// Cuts a byte image into pieces at every "MZ" after its first two bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace xmz {

// Start offsets of the pieces: 0 and every "MZ" found from offset 2 on. Empty when no
// "MZ" splits the image (then nothing is written).
std::vector<size_t> PieceStarts(const uint8_t* data, size_t size);

}  // namespace xmz
