// gzip plug-in: a small gzip command-line tool turned into an entry, decoding with
// zlib's gzip file reader. Only decompression is built in: the engine never asks for
// compression, and the tool's standard input and output modes would have a plug-in read
// the engine's input or bypass the extraction budget.
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"

namespace {

// Small pieces: a read that meets corrupt data returns nothing of its piece, so what was
// decoded before the damage is written piece by piece.
constexpr unsigned kPiece = 16384;

void Report(const char* prog, const char* text) { std::fprintf(stderr, "%s: %s\n", prog, text); }

bool IsOption(const char* a) {
  if (!std::strcmp(a, "-d") || !std::strcmp(a, "-f") || !std::strcmp(a, "-h") || !std::strcmp(a, "-r"))
    return true;
  return a[0] == '-' && a[1] >= '1' && a[1] <= '9' && a[2] == '\0';
}

void Decode(const char* prog, const char* input, const char* output) {
  gzFile in = gzopen(input, "rb");
  if (!in) {
    std::fprintf(stderr, "%s: can't gzopen %s\n", prog, input);
    return;
  }
  plugin::OutFile out;
  if (!out.Create(output)) {
    std::perror(input);
    gzclose(in);
    return;
  }
  std::vector<uint8_t> buf(kPiece);
  for (;;) {
    int n = gzread(in, buf.data(), kPiece);
    if (n < 0) {
      int err = 0;
      Report(prog, gzerror(in, &err));
      break;
    }
    if (n == 0) break;
    if (!out.Put(buf.data(), size_t(n))) {
      // Past the extraction budget, or after a failed write, the rest is not decoded.
      if (!out.limited()) Report(prog, "failed fwrite");
      break;
    }
  }
  if (!out.Close()) Report(prog, "failed fclose");
  if (gzclose(in) != Z_OK) Report(prog, "failed gzclose");
}

}  // namespace

PLUGIN_ENTRY int32_t GZIP_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  const char* prog = argc > 0 && argv[0] ? argv[0] : "gzip";
  bool decompress = false;
  int i = 1;
  for (; i < argc && argv[i] && IsOption(argv[i]); ++i)
    if (!std::strcmp(argv[i], "-d")) decompress = true;
  if (i >= argc || !argv[i]) return 0;
  if (!decompress) {
    Report(prog, "compression is not supported");
    return 0;
  }
  // Each file argument is an input and the argument after it its output; the last one
  // is paired with the terminating null entry and does nothing.
  for (; i < argc && argv[i]; ++i)
    if (argv[i + 1]) Decode(prog, argv[i], argv[i + 1]);
  std::fflush(stderr);
  return 0;
}
