// xms: expands one file in the Microsoft compress format (SZDD) into the work folder,
// named as the input without its last character (SETUP.EX_ becomes SETUP.EX). A file
// that is not compressed is copied, as the LZ expansion interface does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/lzexpand.h"
#include "platform/paths.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"

namespace {

// The whole input, or false when it cannot be opened as a regular file.
bool LzOpenInput(const char* path, std::vector<uint8_t>& data) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  data.resize(size_t(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  data.resize(got);
  close(fd);
  return true;
}

// Expands or copies the input into the output, within the extraction budget.
int32_t LzCopy(const std::vector<uint8_t>& in, plugin::OutFile& out) {
  if (platform::ReadSzddHeader(in.data(), in.size()).valid)
    return platform::SzddExpand(in.data(), in.size(),
                                [&](const uint8_t* p, size_t n) { return out.Put(p, n); });
  return out.Put(in.data(), in.size()) ? platform::kLzOk : platform::kLzWrite;
}

}  // namespace

PLUGIN_ENTRY int32_t XMS_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  if (argc < 3 || !argv[1] || !argv[2]) return 0;

  std::string output = platform::JoinPath(argv[2], platform::BaseName(argv[1]));
  output.pop_back();

  std::vector<uint8_t> input;
  if (!LzOpenInput(argv[1], input)) return 0;
  plugin::OutFile out;
  if (out.Create(output)) {
    LzCopy(input, out);
    out.Close();
  }
  return 0;
}
