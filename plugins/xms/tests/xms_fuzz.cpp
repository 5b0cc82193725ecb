// Fuzz target: any bytes as an SZDD file for XMS_Start.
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
    char tmpl[] = "/tmp/xms-fuzz-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    platform::MakeFolder(dir + "/out");
    return dir;
  }();
  const std::string input = root + "/input.ex_";
  const std::string out = root + "/out";
  {
    std::ofstream f(input, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::string prog = root + "/avscan.exe";
  char* argv[] = {prog.data(), const_cast<char*>(input.c_str()), const_cast<char*>(out.c_str()),
                  nullptr};
  XMS_Start(3, argv);
  platform::DeleteFileOnce(out + "/input.ex");
  return 0;
}
