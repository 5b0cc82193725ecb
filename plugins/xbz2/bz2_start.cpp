// bzip2 plug-in: a small bzip2 command-line tool turned into an entry, decoding with
// libbzip2's file reader. Only decompression between two named files is built in: the
// engine never asks for compression, and standard input or output would have a plug-in
// read the engine's input or bypass the extraction budget.
#include <bzlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"

namespace {

constexpr int kPiece = 1 << 18;

}  // namespace

PLUGIN_ENTRY int32_t BZ2_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  bool decompress = false;
  int i = 1;
  // Options start with "-" only: "/" starts an absolute path here.
  for (; i < argc && argv[i] && argv[i][0] == '-'; ++i) {
    for (const char* p = argv[i] + 1; *p; ++p) {
      if (*p == 'd') decompress = true;
      else if (*p < '1' || *p > '9') return 1;
    }
  }
  const char* input = i < argc ? argv[i] : nullptr;
  const char* output = input && i + 1 < argc ? argv[i + 1] : nullptr;
  if (!decompress || !input || !output) return 1;

  plugin::OutFile out;
  if (!out.Create(output)) {
    int err = errno;
    std::printf("can't open [%s]\n", output);
    std::printf("reason:%s\n", std::strerror(err));
    std::fflush(stdout);
    return 1;
  }
  BZFILE* in = BZ2_bzopen(input, "rb");
  if (!in) {
    std::printf("can't bz2openstream\n");
    std::fflush(stdout);
    return 1;
  }
  // Only the first stream is decoded; a data error simply ends the copy.
  std::vector<char> buf(kPiece);
  int n;
  while ((n = BZ2_bzread(in, buf.data(), kPiece)) > 0)
    if (!out.Put(reinterpret_cast<const uint8_t*>(buf.data()), size_t(n))) break;
  BZ2_bzclose(in);
  out.Close();
  return 0;
}
