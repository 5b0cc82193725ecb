// Stamp files (".html") as the reload check reads them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/database.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  avcore::StampRecord r = avcore::ParseStamp(std::string_view(reinterpret_cast<const char*>(data), size));
  int64_t ms = 0;
  avcore::StampTime(r, ms);
  return 0;
}
