// Fuzz target: the LZMA decoder over arbitrary properties and data.
#include <cstddef>
#include <cstdint>

#include "plugins/common/output.h"
#include "plugins/x7z/lzma.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  x7z::LzmaProps props;
  if (!x7z::ParseLzmaProps(data, 5, props)) return 0;
  // The next two bytes choose the output size, so both short and long outputs are tried.
  size_t outSize = (size_t(data[5]) << 8 | data[6]) * 16;
  x7z::Buffer out;
  x7z::LzmaDecodeToBuffer(props, data + 7, size - 7, outSize, out);
  plugin::VectorSink sink;
  x7z::LzmaDecode(props, data + 7, size - 7, outSize, sink);
  return 0;
}
