// The zip extraction tool behind xzip: a command line (archive, "-d folder", options)
// in, files, progress lines and an exit code out.
#pragma once

#include <cstdint>
#include <string>

namespace xzip {

// Exit codes: the highest problem met.
enum Result : int {
  kOk = 0,
  kWarning = 1,
  kError = 2,
  kBadZip = 3,
  kMemory = 4,
  kDecoderMemory = 6,
  kNoZip = 9,
  kParam = 10,
  kFind = 11,
  kDisk = 50,
  kEof = 51,
  kIsFolder = 76,
  kUnsupported = 81,
};

// Runs the tool; argv[0] is the program name.
int UnzipMain(int argc, char** argv);

// A member name as the output folder can hold it, relative to that folder: separators
// made "/", absolute and ".." parts dropped, characters no file name may have replaced.
// Sets the flags for the warnings the change calls for. Exposed for tests.
struct MappedName {
  std::string path;  // "" when nothing is left
  bool folder = false;
  bool strippedAbsolute = false;
  bool skippedDotDot = false;
  bool backslashes = false;
};
MappedName MapName(const std::string& stored, unsigned hostMade);

}  // namespace xzip
