// libFuzzer target: UNARJ_Start on an arbitrary archive, as the engine calls it.
#include <string>

#include "plugins/common/plugin.h"
#include "plugins/common/tests/fuzz_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_entry::Call(data, size, "in.arj", [](const std::string& input, const std::string& output) {
    std::string prog = "/nonexistent/avscan.exe", command = "e", archive = input, folder = output;
    char* argv[] = {prog.data(), command.data(), archive.data(), folder.data(), nullptr};
    UNARJ_Start(4, argv);
  });
  return 0;
}
