// Requests per second and latency of clean-file requests to a running avcore, from a
// raw socket client and from avscan.
//
//   bench_requests BIN_DIR [RAW_REQUESTS] [AVSCAN_REQUESTS]
//
// Starts its own engine in a temporary folder (its own ALLUSERSPROFILE and socket
// folder), so it never disturbs an engine that is already serving.
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/tests/temp_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double perSecond, medianMs, p99Ms;
};

Figures Summarize(std::vector<double>& ms, double totalSeconds) {
  std::sort(ms.begin(), ms.end());
  return {double(ms.size()) / totalSeconds, ms[ms.size() / 2], ms[size_t(double(ms.size()) * 0.99)]};
}

pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_requests BIN_DIR [RAW_REQUESTS] [AVSCAN_REQUESTS]\n");
    return 2;
  }
  std::string bin = platform::AbsolutePath(argv[1]);
  int rawCount = argc > 2 ? std::atoi(argv[2]) : 5000;
  int avscanCount = argc > 3 ? std::atoi(argv[3]) : 500;

  const scratch::TempFolder folder("bench-requests-");
  const std::string& root = folder.path();
  std::string data = root + "/data";
  platform::MakeFolderTree(data);
  platform::MakeFolderTree(root + "/profile");
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(bin, entries);
  for (const auto& e : entries)
    if (e.name == "avcore" || e.name == "avscan" || e.name.find(".so") != std::string::npos)
      (void)!symlink((bin + "/" + e.name).c_str(), (data + "/" + e.name).c_str());
  if (platform::IsFolder(bin + "/database"))
    (void)!symlink((bin + "/database").c_str(), (data + "/database").c_str());
  setenv("ALLUSERSPROFILE", (root + "/profile").c_str(), 1);
  setenv("AVCORE_PIPE_DIR", (root + "/run").c_str(), 1);

  std::string sample = root + "/clean.txt";
  std::ofstream(sample) << "A short, clean mail body.\r\nRegards\r\n";

  pid_t engine = Spawn({data + "/avcore"}, true);
  for (int i = 0; i < 1000 && !platform::Exists(root + "/run/daviduv"); ++i) platform::SleepMs(10);

  std::vector<double> ms;
  auto start = Clock::now();
  for (int i = 0; i < rawCount; ++i) {
    auto t0 = Clock::now();
    int fd = -1;
    std::string error;
    if (platform::ConnectPipe("daviduv", 5000, &fd, &error) != platform::ConnectResult::kOk) {
      std::fprintf(stderr, "connect failed: %s\n", error.c_str());
      kill(engine, SIGTERM);
      return 1;
    }
    platform::WriteMessage(fd, sample.data(), sample.size());
    char reply[256];
    platform::ReadReply(fd, reply, sizeof(reply), 60000);
    platform::CloseConnection(fd);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Figures raw = Summarize(ms, std::chrono::duration<double>(Clock::now() - start).count());

  ms.clear();
  start = Clock::now();
  for (int i = 0; i < avscanCount; ++i) {
    auto t0 = Clock::now();
    pid_t p = Spawn({bin + "/avscan", sample}, true);
    int status;
    waitpid(p, &status, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  Figures viaAvscan = Summarize(ms, std::chrono::duration<double>(Clock::now() - start).count());

  kill(engine, SIGTERM);
  int status;
  waitpid(engine, &status, 0);

  std::printf("| Client | Requests | Requests/s | Median ms | 99th percentile ms |\n");
  std::printf("|---|---|---|---|---|\n");
  std::printf("| raw socket | %d | %.0f | %.3f | %.3f |\n", rawCount, raw.perSecond, raw.medianMs, raw.p99Ms);
  std::printf("| avscan (one process per file) | %d | %.0f | %.3f | %.3f |\n", avscanCount,
              viaAvscan.perSecond, viaAvscan.medianMs, viaAvscan.p99Ms);
  return 0;
}
