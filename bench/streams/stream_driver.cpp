// stream_driver DATA_FOLDER LIBRARY ENTRY [ARGUMENT...]
// Loads LIBRARY ("xgzip.dll") from DATA_FOLDER and calls ENTRY once with argv[0] set to
// "<DATA_FOLDER>/avscan.exe" and the arguments after it, as the engine does.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER LIBRARY ENTRY [ARGUMENT...]\n", argv[0]);
    return 2;
  }
  platform::Library lib;
  if (!lib.Load(argv[1], argv[2])) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[2], lib.error().c_str());
    return 2;
  }
  auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol(argv[3]));
  if (!entry) {
    std::fprintf(stderr, "%s has no entry %s\n", argv[2], argv[3]);
    return 2;
  }
  std::string prog = std::string(argv[1]) + "/avscan.exe";
  std::vector<char*> args{prog.data()};
  for (int i = 4; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int result = entry(int(args.size() - 1), args.data());
  std::printf("%d\n", result);
  return 0;
}
