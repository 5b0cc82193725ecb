// UNZIP_Start: the zip plug-in's entry, in the argument-vector form.
#include <cstdio>
#include <new>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xzip/unzip.h"

// Passes a checked argument vector to UnzipMain and returns its exit code. Running out of memory
// becomes kMemory instead of an exception, and both streams are flushed before returning.
PLUGIN_DECLARE_ARGV_ENTRY(UNZIP_Start) {
  plugin::BeginCall();
  if (argc < 1 || !argv) return xzip::kParam;
  int result;
  try {
    result = xzip::UnzipMain(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "error:  not enough memory for the working buffers\n");
    result = xzip::kMemory;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return result;
}
