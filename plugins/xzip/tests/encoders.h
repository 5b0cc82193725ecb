// Test-only encoders for the zip methods no tool at hand writes: shrink, implode and
// Deflate64. Written from the format descriptions; they favour plainness over ratio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testenc {

using Bytes = std::vector<uint8_t>;

// LZW with partial clearing. The table is cleared when it is full and, when
// `clearEvery` is nonzero, after every `clearEvery` codes as well.
Bytes Shrink(const Bytes& data, unsigned clearEvery = 0);

// Implode with the dictionary and tree count that general-purpose flags 2 and 4 select.
Bytes Implode(const Bytes& data, uint16_t flags);

enum class BlockKind { kStored, kFixed, kDynamic };
// Deflate64 (or, with deflate64 false, plain deflate with the same matcher) in blocks
// of the given kind; `blockSize` input bytes per block.
Bytes Deflate(const Bytes& data, BlockKind kind, bool deflate64, size_t blockSize = 1 << 20);

// Test data: text-like runs with repeats near and far, reproducible from the seed.
Bytes SampleData(size_t size, uint32_t seed);

}  // namespace testenc
