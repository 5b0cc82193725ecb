// xcab against cabextract on the same cabinet: each extracts it into a fresh folder, the
// same number of times; prints a markdown table.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/run_program.h"
#include "platform/dynlib.h"
#include "platform/fs.h"

namespace {

using bench::Clock;
using bench::Seconds;

bool RunCabextract(const std::string& cab, const std::string& out) {
  return bench::RunProgram({"/usr/bin/cabextract", "-q", "-d", out, cab});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_cabrar DATA_FOLDER CABINET RUNS\n");
    return 2;
  }
  std::string bin = argv[1], cab = argv[2];
  int runs = std::atoi(argv[3]);
  uint64_t size = 0;
  platform::FileSize(cab, size);
  platform::Library lib;
  if (!lib.Load(bin, "xcab.dll")) return 1;
  using Entry = int32_t (*)(int32_t, char**);
  auto start = reinterpret_cast<Entry>(lib.Symbol("CAB_Start"));
  if (!start) return 1;
  std::string out = cab + ".out";
  std::string prog = bin + "/avscan.exe";

  // xcab prints one line per member; keep it off the table.
  std::fflush(stdout);
  int saved = dup(1);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    std::vector<char*> args = {prog.data(), cab.data(), out.data(), nullptr};
    start(3, args.data());
    platform::DeleteTreeRetry(out, 3, 10);
  }
  double ours = Seconds(t0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);

  bool peerOk = true;
  t0 = Clock::now();
  for (int i = 0; i < runs && peerOk; ++i) {
    peerOk = RunCabextract(cab, out);
    platform::DeleteTreeRetry(out, 3, 10);
  }
  double peer = Seconds(t0);

  double mb = double(size) * runs / 1e6;
  std::printf("| cabinet (MSZIP, %.1f MB, %d runs) | MB/s |\n|---|---|\n", double(size) / 1e6, runs);
  std::printf("| xcab (CAB_Start) | %.1f |\n", mb / ours);
  if (peerOk)
    std::printf("| cabextract | %.1f |\n| ratio xcab / cabextract | %.2f |\n", mb / peer, peer / ours);
  else
    std::printf("| cabextract | failed |\n");
  return 0;
}
