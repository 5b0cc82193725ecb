// Carves every file named in a list (one path per line) ROUNDS times and prints
// "<wall s> <cpu s> <bytes> <objects> <peak KiB>" for the fastest round.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <iostream>
#include <string>
#include <vector>

#include "engine/unscript.h"

namespace {

class CountingSink : public avcore::ScriptObjectSink {
 public:
  void Object(const std::string&, std::string_view bytes) override {
    ++objects;
    bytes_ += bytes.size();
  }
  size_t objects = 0;
  size_t bytes_ = 0;
};

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: unscript_driver LIST [ROUNDS]\n");
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> paths;
  std::ifstream list(argv[1]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) paths.push_back(line);
  double bestWall = 1e9, bestCpu = 1e9;
  size_t bytes = 0, objects = 0;
  for (int r = 0; r < rounds; ++r) {
    bytes = objects = 0;
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    for (const std::string& path : paths) {
      // Read per file, as the engine does for each request.
      std::unique_ptr<char[]> buffer;
      size_t size = 0;
      if (FILE* f = std::fopen(path.c_str(), "rb")) {
        std::fseek(f, 0, SEEK_END);
        buffer.reset(new char[size_t(std::ftell(f)) + 1]);
        size = size_t(std::ftell(f));
        std::fseek(f, 0, SEEK_SET);
        size = std::fread(buffer.get(), 1, size, f);
        std::fclose(f);
      }
      const std::string_view content(buffer.get(), size);
      CountingSink sink;
      avcore::UnpackScriptText(content, sink, 3u << 20);
      bytes += content.size();
      objects += sink.objects;
    }
    bestCpu = std::min(bestCpu, CpuSeconds() - cpu);
    bestWall = std::min(bestWall, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%.4f %.4f %zu %zu %ld\n", bestWall, bestCpu, bytes, objects, u.ru_maxrss);
  return 0;
}
