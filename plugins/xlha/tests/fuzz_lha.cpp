// libFuzzer target: LHA_Start on an arbitrary archive, as the engine calls it.
#include <string>

#include "plugins/common/plugin.h"
#include "plugins/common/tests/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs that start "MZ" exercise the self-extracting search under an .exe name.
  const char* name = size >= 2 && data[0] == 'M' && data[1] == 'Z' ? "in.exe" : "in.lzh";
  fuzz_entry::Call(data, size, name, [](const std::string& input, const std::string& output) {
    std::string prog = "/nonexistent/avscan.exe", command = "-xq2w=" + output, archive = input;
    char* argv[] = {prog.data(), command.data(), archive.data(), nullptr};
    LHA_Start(3, argv);
  });
  return 0;
}
