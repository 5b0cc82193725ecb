// Inflate over arbitrary input; the first byte's low bit selects Deflate64.
#include <cstdint>

#include "plugins/xzip/decoders.h"

namespace {
// Counts output and refuses more than a few MiB, as the extraction budget would.
class Bounded : public plugin::ByteSink {
 public:
  bool Put(const uint8_t*, size_t size) override { return (n_ += size) < (8u << 20); }

 private:
  size_t n_ = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Bounded sink;
  xzip::Inflate(data + 1, size - 1, sink, data[0] & 1);
  return 0;
}
