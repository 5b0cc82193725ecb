// Feeds arbitrary bytes to the zip tool as an archive file, extracting into a scratch
// folder that is emptied after every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/output.h"
#include "plugins/xzip/unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const scratch::TempFolder& root = scratch::ProgramFolder("xzip-fuzz-");
  std::string archive = root / "in.zip", out = root / "out";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  setenv("AVCORE_EXTRACT_LIMIT", "4194304", 1);
  plugin::BeginCall();
  std::string prog = "fuzz", q = "-qq", d = "-d";
  char* argv[] = {prog.data(), archive.data(), d.data(), out.data(), q.data(), nullptr};
  xzip::UnzipMain(5, argv);
  platform::DeleteTreeRetry(out, 3, 0);
  return 0;
}
