// Fuzz support for plug-in entries: the input becomes a file, the entry extracts it into a
// scratch folder that is emptied after every run. What the plug-in prints is dropped
// (sanitizer reports still reach the real standard error).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzz_entry {

struct Scratch {
  std::string root, input, output;
  Scratch() {
    char name[] = "/tmp/fuzz-entry-XXXXXX";
    root = mkdtemp(name);
    output = root + "/out";
    // A small extraction budget keeps each run short.
    setenv("AVCORE_EXTRACT_LIMIT", "65536", 1);
  }
};

// Writes the input under `inputName`, calls `run` with the paths, empties the folder.
template <class Run>
void Call(const uint8_t* data, size_t size, const char* inputName, Run run) {
  static Scratch scratch;
  std::string input = scratch.root + "/" + inputName;
  if (FILE* f = std::fopen(input.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::filesystem::create_directory(scratch.output);
  static FILE* sink = std::fopen("/dev/null", "w");
  FILE* out = stdout;
  FILE* err = stderr;
  stdout = stderr = sink;
  run(input, scratch.output);
  std::fflush(sink);
  stdout = out;
  stderr = err;
  std::error_code ec;
  std::filesystem::remove_all(scratch.output, ec);
  std::filesystem::remove(input, ec);
}

}  // namespace fuzz_entry
