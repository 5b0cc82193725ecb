// Fuzz target: any bytes as a RAR archive for UNRAR_Start.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/fs.h"
#include "plugins/common/plugin.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("AVCORE_EXTRACT_LIMIT", "4000000", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    char tmpl[] = "/tmp/xrar-fuzz-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  const std::string input = root + "/input.rar";
  const std::string out = root + "/out";
  {
    std::ofstream f(input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::string prog = root + "/avscan.exe";
  char* argv[] = {prog.data(), const_cast<char*>(input.c_str()), const_cast<char*>(out.c_str()),
                  nullptr};
  UNRAR_Start(3, argv);
  platform::DeleteTreeRetry(out, 1, 0);
  return 0;
}
