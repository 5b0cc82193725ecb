// Decoders of the LHA and LArc compression methods, from packed bits to a sink.
#pragma once

#include <cstdint>
#include <string_view>

#include "plugins/common/lzhuff.h"
#include "plugins/common/output.h"

namespace xlha {

enum class Method {
  kLh0, kLh1, kLh2, kLh3, kLh4, kLh5, kLh6, kLh7, kLzs, kLz5, kLz4, kLhd,
  kUnknown,
};

// The method named by the five characters of a header ("-lh5-").
Method MethodFromName(std::string_view name);
// -lh2- and -lh3- were trial methods of LHA 2.x; no published description of their
// codes exists to decode them from.
inline bool HasDecoder(Method m) {
  return m != Method::kLh2 && m != Method::kLh3 && m != Method::kUnknown;
}
// True for the methods whose data are stored as they are.
inline bool IsStored(Method m) { return m == Method::kLh0 || m == Method::kLz4; }

enum class DecodeStatus {
  kDone,
  kBadTable,     // inconsistent Huffman code lengths; the rest of the entry is lost
  kStopped,      // the sink refused more output
  kUnsupported,  // a method without a decoder here
};

// Decodes `size` bytes of a compressed method (not the stored ones).
DecodeStatus Decode(Method method, plugin::PackedBits& in, uint64_t size, plugin::ByteSink& out);

}  // namespace xlha
