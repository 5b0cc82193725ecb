// tarzip_extract tar|zip ARCHIVE FOLDER: one plug-in call, with the arguments the
// engine builds, so the benchmark measures what a scan request costs.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tarzip_extract tar|zip ARCHIVE FOLDER\n");
    return 2;
  }
  bool tar = std::strcmp(argv[1], "tar") == 0;
  platform::Library lib;
  if (!lib.Load(AVCORE_BIN_DIR, tar ? "xtar.dll" : "xzip.dll")) {
    std::fprintf(stderr, "%s\n", lib.error().c_str());
    return 2;
  }
  int result;
  if (tar) {
    auto entry = reinterpret_cast<PluginCommandLineEntry>(lib.Symbol("UNTAR_Start"));
    std::string line = std::string("-x \"") + argv[2] + "\" \"" + argv[3] + "\\\"";
    char report[1000];
    uint32_t reserved = 0;
    result = entry(line.c_str(), report, sizeof report, &reserved);
  } else {
    auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol("UNZIP_Start"));
    std::string prog = std::string(AVCORE_BIN_DIR) + "/avscan.exe", d = "-d";
    char* args[] = {prog.data(), argv[2], d.data(), argv[3], nullptr};
    result = entry(4, args);
  }
  return result;
}
