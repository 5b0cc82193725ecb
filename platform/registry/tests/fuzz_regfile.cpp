// Fuzzes the reader of registry text files (mcreg import) on arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<platform::registry::RegFileEntry> entries;
  std::string error;
  if (!platform::registry::ParseRegFile(text, entries, error)) return 0;
  // Whatever it accepts names keys the hive can hold.
  for (const platform::registry::RegFileEntry& e : entries) {
    std::string normal;
    if (!platform::registry::NormalizeKeyPath(e.key, normal) || normal != e.key) abort();
  }
  return 0;
}
