// Decoders of the ARJ compression methods, from packed bits to a sink.
#pragma once

#include <cstdint>

#include "plugins/common/lzhuff.h"
#include "plugins/common/output.h"

namespace xarj {

enum class DecodeStatus {
  kDone,
  kBadTable,  // inconsistent Huffman code lengths; the rest of the entry is lost
  kStopped,   // the sink refused more output
};

// Methods 1 to 3 (LZSS with static Huffman codes) and 4 (the fast method).
DecodeStatus Decode(int method, plugin::PackedBits& in, uint64_t size, plugin::ByteSink& out);

}  // namespace xarj
