// Fuzz target: the BCJ2 and BCJ filters; the input is split into the four streams.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "plugins/x7z/bcj.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // Three bytes give the sizes of the first three streams, as fractions of the rest.
  const uint8_t* p = data + 3;
  size_t n = size - 3;
  size_t a = n * data[0] / 255, b = (n - a) * data[1] / 255, c = (n - a - b) * data[2] / 255;
  x7z::Span main{p, a}, call{p + a, b}, jump{p + a + b, c}, rc{p + a + b + c, n - a - b - c};
  x7z::Buffer out;
  x7z::Bcj2Decode(main, call, jump, rc, n * 2, out);
  std::vector<uint8_t> copy(data, data + size);
  x7z::X86Decode(copy.data(), copy.size());
  return 0;
}
