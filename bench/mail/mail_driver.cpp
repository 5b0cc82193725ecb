// Calls an argument-vector extraction entry on every file of a list, as the engine does:
// a fresh work folder, load the module, call the entry once, unload, empty the folder.
//   mail_driver MODULE ENTRY LIST ROUNDS
// Prints "<wall seconds> <processor seconds> <input bytes> <peak resident KB>".
#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/temp_folder.h"

typedef int32_t (*Entry)(int32_t, char**);

static double ProcessorSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, 6, "VmHWM:") == 0) return std::stol(line.substr(6));
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mail_driver MODULE ENTRY LIST ROUNDS\n");
    return 2;
  }
  std::vector<std::string> files;
  std::ifstream list(argv[3]);
  for (std::string line; std::getline(list, line);)
    if (!line.empty()) files.push_back(line);
  const int rounds = std::atoi(argv[4]);
  const scratch::TempFolder tmp("mailbench-");
  const std::string work = tmp / "work";
  std::string prog = tmp / "avscan.exe";
  uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  const double cpuStart = ProcessorSeconds();
  for (int r = 0; r < rounds; ++r) {
    for (std::string& file : files) {
      std::filesystem::create_directory(work);
      void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
      if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
      }
      auto entry = reinterpret_cast<Entry>(dlsym(module, argv[2]));
      if (!entry) return 1;
      std::string folder = work;
      char* args[] = {prog.data(), file.data(), folder.data(), nullptr};
      entry(3, args);
      dlclose(module);
      std::filesystem::remove_all(work);
      bytes += std::filesystem::file_size(file);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double cpu = ProcessorSeconds() - cpuStart;
  std::printf("%.6f %.6f %llu %ld\n", seconds, cpu, static_cast<unsigned long long>(bytes), PeakRssKb());
  return 0;
}
