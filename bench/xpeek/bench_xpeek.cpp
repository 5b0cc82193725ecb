// xpeek against objdump -d on the same PE executable: each writes its listing of the code
// into a file, the same number of times; prints a markdown table.
#include <sys/resource.h>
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

// User and system time used so far by this process, or by its finished children.
double CpuSeconds(int who) {
  rusage u;
  getrusage(who, &u);
  // Whole seconds and microseconds are summed apart: 1 s 700000 us of user time and 0 s 600000 us
  // of system time give 1 + 1.3 = 2.3.
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool RunObjdump(const std::string& exe, const std::string& listing) {
  // Without the raw instruction bytes the peer's listing holds only addresses and text, which is
  // what its size in the table counts.
  return bench::RunProgram({"/usr/bin/objdump", "-d", "-M", "intel", "--no-show-raw-insn", exe}, listing);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_xpeek DATA_FOLDER EXECUTABLE RUNS\n");
    return 2;
  }
  std::string bin = argv[1], exe = argv[2];
  int runs = std::atoi(argv[3]);
  uint64_t size = 0;
  platform::FileSize(exe, size);
  platform::Library lib;
  // The library runs inside this process, so its CPU time is read with RUSAGE_SELF, while
  // objdump's is read with RUSAGE_CHILDREN.
  if (!lib.Load(bin, "xpeek.dll")) return 1;
  using Entry = int32_t (*)(int32_t, char**);
  auto start = reinterpret_cast<Entry>(lib.Symbol("XPEEK_Start"));
  if (!start) return 1;
  std::string out = exe + ".out";
  std::string prog = bin + "/avscan.exe", s = "-s", o = "-o" + out;

  uint64_t listed = 0;
  double cpu0 = CpuSeconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  for (int i = 0; i < runs; ++i) {
    platform::MakeFolder(out);
    // The vector holds pointers into strings that must outlive the call; the count of 4 leaves out
    // the closing nullptr.
    std::vector<char*> args = {prog.data(), s.data(), o.data(), exe.data(), nullptr};
    start(4, args.data());
    // The listing may be several files, so their sizes are summed, and in the first run only.
    if (i == 0) {
      std::vector<platform::FolderEntry> entries;
      platform::ListFolder(out, entries);
      for (const platform::FolderEntry& e : entries) {
        uint64_t n = 0;
        platform::FileSize(out + "/" + e.name, n);
        listed += n;
      }
    }
    // Deleting the folder gives the next run an empty one.
    platform::DeleteTreeRetry(out, 3, 10);
  }
  double ours = Seconds(t0), oursCpu = CpuSeconds(RUSAGE_SELF) - cpu0;

  bool peerOk = true;
  std::string listing = exe + ".objdump";
  // Child usage is cumulative, so the peer needs a new starting value.
  cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  t0 = Clock::now();
  for (int i = 0; i < runs && peerOk; ++i) peerOk = RunObjdump(exe, listing);
  double peer = Seconds(t0), peerCpu = CpuSeconds(RUSAGE_CHILDREN) - cpu0;
  uint64_t peerListed = 0;
  platform::FileSize(listing, peerListed);
  std::remove(listing.c_str());

  // 2 MB over 10 runs is 20 MB of work; done in 4 s, that prints as 5.0 MB/s.
  double mb = double(size) * runs / 1e6;
  std::printf("| PE32+ executable (%.1f MB, %d runs) | MB/s (wall) | MB/s (CPU) | listing |\n"
              "|---|---|---|---|\n", double(size) / 1e6, runs);
  std::printf("| xpeek (XPEEK_Start) | %.1f | %.1f | %.1f MB |\n", mb / ours, mb / oursCpu, double(listed) / 1e6);
  // The ratios divide the peer's time by xpeek's: 6 s against 3 s prints 2.00, so above 1 means
  // xpeek was faster.
  if (peerOk)
    std::printf("| objdump -d | %.1f | %.1f | %.1f MB |\n| ratio xpeek / objdump | %.2f | %.2f | |\n",
                mb / peer, mb / peerCpu, double(peerListed) / 1e6, peer / ours, peerCpu / oursCpu);
  else
    std::printf("| objdump -d | failed | | |\n");
  return 0;
}
