// The header and section table reader of the scanner, over any bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (avcore::SetScanOutput(nullptr), true);
  (void)quiet;
  // An exact-size copy, so that any read past the end is caught.
  std::vector<uint8_t> copy(data, data + size);
  avcore::ExecSections sec;
  avcore::ReadExecSections(copy.data(), uint32_t(size), sec);
  if (sec.count > avcore::kMaxSections) __builtin_trap();
  for (const avcore::SectionEntry& e : sec.entries)
    if (e.size < 0 || uint32_t(e.size) > size) __builtin_trap();
  avcore::FileDigests d;
  avcore::PrepareDigests(copy.data(), uint32_t(size), &sec.whole, 0, d);
  return 0;
}
