// lhaarj_driver DATA_FOLDER LIBRARY ENTRY ARG...: loads LIBRARY ("xlha.dll") from the data
// folder, calls ENTRY with argv = {DATA_FOLDER/avscan.exe, ARG..., null} once, and prints
// the seconds the call took on standard error.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: lhaarj_driver DATA_FOLDER LIBRARY ENTRY ARG...\n");
    return 2;
  }
  platform::Library lib;
  if (!lib.Load(argv[1], argv[2])) {
    std::fprintf(stderr, "lhaarj_driver: %s\n", lib.error().c_str());
    return 1;
  }
  auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol(argv[3]));
  if (!entry) {
    std::fprintf(stderr, "lhaarj_driver: no entry %s\n", argv[3]);
    return 1;
  }
  std::vector<std::string> args{std::string(argv[1]) + "/avscan.exe"};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  std::vector<char*> av;
  for (auto& a : args) av.push_back(a.data());
  av.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  entry(int32_t(args.size()), av.data());
  auto t1 = std::chrono::steady_clock::now();
  std::fprintf(stderr, "%.6f\n", std::chrono::duration<double>(t1 - t0).count());
  return 0;
}
