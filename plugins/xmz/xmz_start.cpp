// Entry of the embedded-executable carver: every piece of the input that starts at an
// "MZ" becomes a file of its own, so that hidden executables are scanned by themselves.
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xmz/carve.h"

PLUGIN_ENTRY int32_t XMZ_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  const char* input = argv[1];
  const char* folder = input ? argv[2] : nullptr;
  if (!input) return 0;
  FILE* f = std::fopen(input, "rb");
  if (!f) return 0;
  long length = std::fseek(f, 0, SEEK_END) == 0 ? std::ftell(f) : -1;
  std::rewind(f);
  // The whole file in one block, with zero bytes after it.
  std::unique_ptr<uint8_t[]> image(length >= 0 ? new (std::nothrow) uint8_t[size_t(length) + 256]() : nullptr);
  if (!image) {
    std::fclose(f);
    return -1;
  }
  size_t size = std::fread(image.get(), 1, size_t(length), f);
  std::fclose(f);

  std::vector<size_t> starts = xmz::PieceStarts(image.get(), size);
  for (size_t i = 0; i < starts.size(); ++i) {
    // Once the extraction budget is spent, further pieces would only be empty files.
    if (plugin::OutputLimitReached()) break;
    char name[32];
    std::snprintf(name, sizeof name, "mz%03zu.bin", i);
    std::string path = folder ? std::string(folder) + "/" + name : name;
    size_t end = i + 1 < starts.size() ? starts[i + 1] : size;
    plugin::OutFile out;
    // A piece whose file cannot be created is dropped; the numbering goes on.
    if (!out.Create(path)) continue;
    out.Put(image.get() + starts[i], end - starts[i]);
    out.Close();
  }
  return 0;
}
