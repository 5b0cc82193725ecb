#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/database.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/workfolder.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/paths.h"

namespace avcore {

EngineState g;
StampRecord g_stamps[4];

std::string StampPath(int index) {
  static const char* const kStampFiles[4] = {"database/nam/nam.html", "database/wte/wte.html",
                                             "database/index.html", "database/diff/diff.html"};
  return platform::JoinPath(g.dataFolder, kStampFiles[index]);
}

namespace {

void ApplyOptions(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strlen(arg) < 2) continue;
    switch (arg[1]) {
      case 'w':
      case 'W':
        g.verbose = true;
        break;
      case 's':
      case 'S': {
        // "-s" + one separator + the number; atoi semantics on what follows.
        unsigned long long n = std::strlen(arg) > 3 ? std::strtoull(arg + 3, nullptr, 10) : 0;
        g.settings.size = n > kMaxScanSize ? kMaxScanSize : uint32_t(n);
        break;
      }
      default:
        break;
    }
  }
}

void LoadDatabases() {
  Log("Initalize Name Database....\n", 0);
  Log("Load name database start.\n", 0);
  StampCheck(StampPath(kStampNames), g_stamps[kStampNames]);
  LoadNameDatabase();
  Log("Load name database complete.\n", 0);

  Log("Initalize White Database....\n", 0);
  Log("Load white database start.\n", 0);
  StampCheck(StampPath(kStampWhite), g_stamps[kStampWhite]);
  LoadWhiteDatabase();
  Log("Load white database complete.\n", 0);

  Log("Initalize Database....\n", 0);
  StampCheck(StampPath(kStampSignatures), g_stamps[kStampSignatures]);
  StampCheck(StampPath(kStampDiff), g_stamps[kStampDiff]);
  LoadSignatureDatabase();
  Log("Load database complete.\n", 0);
}

}  // namespace

int EngineMain(int argc, char** argv) {
  g.workCounter = 0;
  g.verbose = false;
  g.settings.archivescan = 0;
  g.singleResult = true;

  platform::NamedMutex mutex;
  switch (mutex.Create(platform::PipeDirectory(), kMutexName)) {
    case platform::NamedMutex::Result::kOwned:
      break;
    case platform::NamedMutex::Result::kAlreadyExists:
      std::fputs("Duplication can't start. \n", stderr);
      return 0;
    case platform::NamedMutex::Result::kFailed:
      return 0;
  }

  // Freed memory stays with the heap until the request loop gives it back (before a
  // request, when enough is free). Left to itself the allocator would return and fault in
  // the same pages again for every table it builds and every buffer a scan takes.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // One heap for every thread: the database loaders' second thread allocates little, and
  // a heap of its own would keep its freed memory resident for good (the trim above
  // never shrinks the top of a thread's heap).
  mallopt(M_ARENA_MAX, 1);

  // Termination requests are taken by the request loop (signalfd), so a scan in
  // progress always finishes and the shutdown below always runs.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Progress lines are read by people and by supervisors through pipes. They are
  // buffered and go out before each answer, and during a long request whenever the
  // scanner prints after a quarter of a second or more (a write for every line cost more
  // than the scan of a small mail).
  setvbuf(stdout, nullptr, _IOFBF, size_t(1) << 16);

  std::fprintf(stderr, "%s %s %s\n%s\n", kShortName, kTitle, kVersion, kBannerLine2);

  const char* program = argc > 0 ? argv[0] : "";
  g.dataFolder = platform::HasSeparator(program) ? platform::AbsolutePath(platform::FolderOf(program))
                                                 : platform::CurrentDirectory();
  g.profileFolder = platform::AllUsersProfile();
  g.workRoot = platform::JoinPath(g.profileFolder, "wct");

  ReadSettings();
  EmptyFolder(g.workRoot);
  g.logFolder = platform::JoinPath(g.dataFolder, "avslog");
  ApplyOptions(argc, argv);
  if (g.verbose) platform::MakeFolder(g.logFolder);

  LogF(0, "%s %s %s\n%s\n", kShortName, kTitle, kVersion, kBannerLine2);
  LogF(0, "Data path = [%s]\n", g.dataFolder.c_str());
  LogF(0, "Log level = %d / path = [%s]\n", g.settings.log, g.logFolder.c_str());
  LogF(0, "ScanMaxSize = [0x%x] byte.\n", g.settings.size);
  LogF(0, "Ondemand Scan level = [%s]\n", g.settings.archivescan ? "Single view" : "Multi view");
  LogF(0, "Duda Level = [0x%x].\n", unsigned(g.settings.huristiclevel));
  LogF(0, "Duda Range(1) = [0x%x] byte.\n", g.settings.huristicrange1);
  LogF(0, "Duda Range(2) = [0x%x] byte.\n", g.settings.huristicrange2);

  RegisterFolderWhite(g.workRoot + "/");
  LoadDatabases();
  std::fflush(stdout);

  RunPipeServer();

  UnloadPlugins();
  ReleaseNameDatabase();
  ReleaseWhiteDatabase();
  ReleaseSignatureDatabase();
  EmptyFolder(g.workRoot);
  return 0;
}

}  // namespace avcore
