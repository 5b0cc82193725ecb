// Fuzz target: the whole plug-in entry on an arbitrary archive, extracting into a
// temporary folder that is emptied after each run.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/bytes.h"
#include "plugins/common/crc.h"
#include "plugins/common/plugin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& root = []() -> const std::string& {
    setenv("AVCORE_EXTRACT_LIMIT", "16777216", 1);
    std::freopen("/dev/null", "w", stdout);
    return scratch::ProgramFolder("x7z-fuzz-").path();
  }();
  std::string archive = root + "/in.7z", out = root + "/out";
  // Random bytes rarely carry matching CRCs; fixing them lets the header reader be
  // explored beyond its first checks.
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 32 && std::memcmp(data, "7z\xBC\xAF\x27\x1C", 6) == 0) {
    uint64_t offset = plugin::Load64le(&bytes[12]), length = plugin::Load64le(&bytes[20]);
    if (offset <= size - 32 && length <= size - 32 - offset)
      plugin::Store32le(&bytes[28], plugin::Crc32(0, &bytes[32 + offset], size_t(length)));
    plugin::Store32le(&bytes[8], plugin::Crc32(0, &bytes[12], 20));
  }
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::string prog = "avscan.exe", cmd = "e";
  char* argv[] = {prog.data(), cmd.data(), archive.data(), out.data(), nullptr};
  UN7z_Start(4, argv);
  platform::DeleteTreeRetry(out, 1, 0);
  return 0;
}
