// x7z_bench lzma RAW PROPS SIZE   decodes a raw LZMA1 stream (PROPS: its 5 property bytes
//                                  as a file) to memory, as `xz --format=raw -d` does
// x7z_bench plugin DATADIR ARCHIVE OUT
//                                  runs the x7z plug-in ("e") as the engine does
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "plugins/common/plugin.h"
#include "plugins/x7z/lzma.h"

namespace {

std::vector<uint8_t> Read(const char* path) {
  std::vector<uint8_t> data;
  if (FILE* f = std::fopen(path, "rb")) {
    uint8_t buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    std::fclose(f);
  }
  return data;
}

// Counts and touches the output as a writer would, without a file system in the way.
class CountingSink : public plugin::ByteSink {
 public:
  bool Put(const uint8_t* data, size_t size) override {
    total += size;
    if (size) last ^= data[size - 1];
    return true;
  }
  uint64_t total = 0;
  uint8_t last = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "lzma") == 0) {
    std::vector<uint8_t> packed = Read(argv[2]), props = Read(argv[3]);
    uint64_t size = std::strtoull(argv[4], nullptr, 10);
    x7z::LzmaProps p;
    if (!x7z::ParseLzmaProps(props.data(), props.size(), p)) return 2;
    CountingSink sink;
    if (x7z::LzmaDecode(p, packed.data(), packed.size(), size, sink) != x7z::LzmaStatus::kOk) return 1;
    std::fprintf(stderr, "%llu %u\n", (unsigned long long)sink.total, sink.last);
    return sink.total == size ? 0 : 1;
  }
  if (argc == 5 && std::strcmp(argv[1], "plugin") == 0) {
    platform::Library lib;
    if (!lib.Load(argv[2], "x7z.dll")) return 2;
    auto entry = reinterpret_cast<PluginArgvEntry>(lib.Symbol("UN7z_Start"));
    if (!entry) return 2;
    std::string prog = std::string(argv[2]) + "/avscan.exe", cmd = "e";
    char* args[] = {prog.data(), cmd.data(), argv[3], argv[4], nullptr};
    if (!std::freopen("/dev/null", "w", stdout)) return 2;
    return entry(4, args);
  }
  std::fprintf(stderr, "usage: x7z_bench lzma RAW PROPS SIZE | plugin DATADIR ARCHIVE OUT\n");
  return 2;
}
