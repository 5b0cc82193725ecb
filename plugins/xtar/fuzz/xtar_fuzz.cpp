// Feeds arbitrary bytes to the tar reader as an archive file and extracts it into a
// scratch folder, which is emptied after every input.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"
#include "platform/tests/temp_folder.h"
#include "plugins/common/output.h"
#include "plugins/xtar/arcx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const scratch::TempFolder& root = scratch::ProgramFolder("xtar-fuzz-");
  const std::string archive = root / "in.tar", out = root / "out";
  FILE* f = std::fopen(archive.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  platform::MakeFolder(out);
  setenv("AVCORE_EXTRACT_LIMIT", "1048576", 1);
  plugin::BeginCall();
  std::string report;
  try {
    arcx::Command cmd = arcx::ParseCommand(arcx::SplitCommandLine("-x \"" + archive + "\" \"" + out + "\\\""));
    arcx::RunCommand(cmd, report, 1000);
    cmd.command = 'l';
    arcx::RunCommand(cmd, report, 1000);
  } catch (const arcx::CArcxException&) {
  }
  platform::DeleteTreeRetry(out, 3, 0);
  return 0;
}
