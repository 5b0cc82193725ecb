// Entry of the gzip and compress plug-in: decodes the input into one file in the work
// folder named after the input without its last extension.
#include <cstdio>
#include <cstring>
#include <string>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/safepath.h"
#include "plugins/xunz/unz.h"

PLUGIN_ENTRY int32_t UNZ_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  unz::Decoder decoder;
  int ret = decoder.Init();
  if (ret != Z_OK) return ret;
  if (argc < 2 || !argv[1]) return 0;
  const char* input = argv[1];
  const char* dot = std::strrchr(input, '.');
  if (!dot) return 0;
  // The name is what lies between the last separator before the dot and the dot, even
  // when the dot belongs to a folder name.
  const char* start = dot;
  while (start > input && start[-1] != '/') --start;
  const std::string name(start, dot);
  const bool haveFolder = argc >= 3 && argv[2];
  const std::string shown = haveFolder ? std::string(argv[2]) + "/" + name : name;
  const std::string path = haveFolder ? plugin::SafeMemberPath(argv[2], name, false)
                                      : plugin::SafeRelativeName(name, false);

  unz::FileSource source;
  if (!source.Open(input)) {
    std::fprintf(stderr, "gun cannot open %s\n", input);
    return 0;
  }
  plugin::OutFile out;
  if (path.empty() || !out.Create(path)) {
    std::fprintf(stderr, "gun cannot create %s\n", shown.c_str());
    return 0;
  }
  // Decoding errors are not reported: what was decoded stays and is scanned.
  decoder.Decode(source, out);
  out.Close();
  return 0;
}
