// The first-bytes recognition and the mail-message test over any content.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "engine/dispatch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> header(avcore::kHeaderSize, 0);
  std::memcpy(header.data(), data, size < avcore::kHeaderSize - 1 ? size : avcore::kHeaderSize - 1);
  bool binary = std::memchr(data, 0, size) != nullptr;
  avcore::HasMediaMark(header.data());
  avcore::MagicType(header.data(), binary);
  avcore::IsMailMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
