// The engine's database loaders and single-file scanner, timed in-process.
//
//   db_bench load DATA_FOLDER             load names, white and signatures as avcore does
//   db_bench lookup DATA_FOLDER ROUNDS FILE...   then scan the files ROUNDS times
//
// Prints "key=value" figures on standard output; the loaders' own progress output is
// dropped. Work folders go to a temporary folder of its own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "engine/database.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/scanner.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/tests/temp_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusKb(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t n = std::strlen(key);
  while (std::fgets(line, sizeof(line), f))
    if (std::strncmp(line, key, n) == 0) kb = std::atol(line + n);
  std::fclose(f);
  return kb;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "load") != 0 && (std::strcmp(argv[1], "lookup") != 0 || argc < 5))) {
    std::fputs("usage: db_bench load DATA_FOLDER | db_bench lookup DATA_FOLDER ROUNDS FILE...\n", stderr);
    return 2;
  }
  // Figures go to the real standard output; the engine's progress lines go nowhere.
  int report = dup(1);
  FILE* out = fdopen(report, "w");
  if (!std::freopen("/dev/null", "w", stdout)) return 2;

  const scratch::TempFolder temp("db_bench.");
  avcore::g.dataFolder = platform::AbsolutePath(argv[2]);
  avcore::g.profileFolder = temp.path();
  avcore::g.workRoot = temp / "wct";

  Clock::time_point start = Clock::now();
  avcore::LoadNameDatabase();
  avcore::LoadWhiteDatabase();
  avcore::LoadSignatureDatabase();
  double loadMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::fprintf(out, "load_ms=%.1f records=%zu hwm_kb=%ld\n", loadMs, avcore::g_signatures.RecordCount(),
               StatusKb("VmHWM:"));

  if (std::strcmp(argv[1], "lookup") == 0) {
    int rounds = std::atoi(argv[3]);
    std::vector<std::string> files(argv + 4, argv + argc);
    avcore::SetScanOutput(nullptr);
    char verdict[avcore::kVerdictSize];
    size_t found = 0;
    auto cpuNow = [] {
      timespec t;
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
      return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
    };
    double cpuStart = cpuNow();
    start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      for (const std::string& f : files) {
        avcore::Scanner(avcore::g_signatures, avcore::g_white, f, 0, verdict);
        found += verdict[0] != '\0';
      }
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    double cpuUs = cpuNow() - cpuStart;
    double scans = double(rounds) * double(files.size());
    // CPU time is what the lookups cost; wall time also holds the waits for a busy CPU.
    std::fprintf(out, "per_file_us=%.2f per_file_cpu_us=%.2f found=%zu scans=%zu\n", us / scans, cpuUs / scans,
                 found, size_t(scans));
  }
  std::fclose(out);
  return 0;
}
