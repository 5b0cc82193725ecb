// The request loop: one client at a time, one request and one reply per connection.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "engine/database.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/folderscan.h"
#include "engine/heldfile.h"
#include "engine/workfolder.h"
#include "platform/paths.h"
#include "platform/pipe.h"

namespace avcore {
namespace {

constexpr size_t kRequestRead = 261;  // bytes read from one request message
constexpr size_t kPathMax = 260;      // bytes of it taken as the path
// A client that connects and sends nothing would hold the single-threaded server; it
// is dropped after this long (mail services write their request at once).
constexpr int kRequestTimeoutMs = 10000;

void ReloadDatabasesIfStale() {
  for (int i = 0; i < 4; ++i) {
    if (!StampCheck(StampPath(i), g_stamps[i])) continue;
    Log("Reload database start.\n", 0);
    ReleaseNameDatabase();
    LoadNameDatabase();
    ReleaseSignatureDatabase();
    LoadSignatureDatabase();
    ReleaseWhiteDatabase();
    LoadWhiteDatabase();
    Log("Reload database complete.\n", 0);
    return;  // later stamps are looked at with the next request
  }
}

// Applies the "\\??\\" and "\\SystemRoot" prefixes of Windows-style request paths.
std::string TranslatePath(const char* request) {
  if (strncasecmp(request, "\\??\\", 3) == 0) return std::strlen(request) >= 4 ? request + 4 : "";
  if (strncasecmp(request, "\\SystemRoot", 11) == 0) {
    std::string root = platform::GetEnv("systemroot");
    if (root.empty()) root = platform::GetEnv("SystemRoot");
    if (root.empty()) root = platform::GetEnv("SYSTEMROOT");
    return root + (request + 11);
  }
  return request;
}

void UpperCase(char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = char(*text - 'a' + 'A');
}

// First finding of a result list: its first line up to the TAB.
std::string FirstFinding(const char* listPath) {
  std::string first;
  if (FILE* f = std::fopen(listPath, "r")) {
    char line[1024];
    if (std::fgets(line, sizeof(line), f)) {
      line[std::strcspn(line, "\t\r\n")] = '\0';
      first = line;
    }
    std::fclose(f);
  }
  return first;
}

// The process's resident memory in bytes; 0 when it cannot be read.
size_t ResidentBytes() {
  static int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (statm < 0) return 0;
  char text[128];
  ssize_t n = pread(statm, text, sizeof(text) - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  unsigned long long total = 0, resident = 0;
  if (std::sscanf(text, "%llu %llu", &total, &resident) != 2) return 0;
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Gives free heap memory back to the system when there is enough of it to matter. A trim
// walks the whole heap and hands back every free page, those it handed back before too,
// and the next request faults in again what it needs: so it runs only once the server
// is idle, only when the process has grown by 2 MiB or more since the last trim, and
// then only with 2 MiB or more free.
void ReturnFreeHeap() {
  constexpr size_t kWorthReturning = size_t(2) << 20;
  static size_t baseline = 0;  // resident bytes after the last trim (or the last look)
  size_t resident = ResidentBytes();
  if (resident != 0 && resident < baseline + kWorthReturning) {
    baseline = std::min(baseline, resident);
    return;
  }
  struct mallinfo2 heap = mallinfo2();
  if (heap.fordblks >= kWorthReturning) {
    malloc_trim(0);
    resident = ResidentBytes();
  }
  baseline = resident;
}

// How long the server waits without a request before it tidies up after the last ones.
constexpr int kIdleMs = 20;

void ServeOne(int client) {
  char reply[kVerdictSize] = {};
  char request[kRequestRead + 1] = {};
  g.workCounter = 0;

  ssize_t n = platform::ReadMessage(client, request, kRequestRead, kRequestTimeoutMs);
  if (n < 0) std::memset(request, 0, sizeof(request));
  request[kPathMax] = '\0';
  ReadSettings();
  ReloadDatabasesIfStale();
  BeginScanRequest();

  std::string path;
  std::string replyText;
  bool listReply = false;
  std::string firstFinding;
  if (request[0] != '\0') {
    path = TranslatePath(request);
    size_t tab = path.rfind('\t');
    if (tab != std::string::npos) {
      path.resize(tab);
      g.singleResult = g.settings.archivescan != 0;
    } else {
      g.singleResult = true;
    }
    std::printf("[%s] start MARTENAV ScanFile()\n", path.c_str());
    {
      HeldFileScope held(path);
      if (!IsWhiteListed(path)) GetCommpressType(path, 0, 0, reply);
    }
    reply[kVerdictSize - 1] = '\0';

    if (g.singleResult || reply[0] != '?') {
      UpperCase(reply);
      const char* text = reply;
      if (!g.settings.virlongname) {
        const char* dot = std::strchr(reply, '.');
        if (dot) text = dot + 1;
      }
      replyText = text;
    } else {
      IgnoreResult(reply);
      firstFinding = FirstFinding(reply + 1);
      replyText = reply;
      listReply = true;
    }
  }

  // The request's progress lines are out before its answer.
  std::fflush(stdout);
  platform::WriteMessage(client, replyText.data(), replyText.size());
  platform::CloseConnection(client);

  if (replyText.empty())
    LogF(0, "[%s] MARTENAV: Clean\n", path.c_str());
  else if (listReply)
    LogF(0, "[%s] MARTENAV-infected: %s etc...\n", path.c_str(), firstFinding.c_str());
  else
    LogF(0, "[%s] MARTENAV-infected: %s\n", path.c_str(), replyText.c_str());
}

}  // namespace

void RunPipeServer() {
  // What loading left over goes back before the first request can come.
  RemoveSpareFolders();
  ReturnFreeHeap();
  platform::PipeServer server;
  std::string error;
  if (!server.Create(kPipeName, &error)) {
    std::fprintf(stderr, "Cannot serve requests: %s\n", error.c_str());
    return;
  }

  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  int signals = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  bool tidy = true;

  for (;;) {
    pollfd fds[2] = {{server.listenFd(), POLLIN, 0}, {signals, POLLIN, 0}};
    // Spare work folders and free heap memory go once no request has come for a moment.
    int r = poll(fds, signals >= 0 ? 2 : 1, tidy ? kIdleMs : -1);
    if (r == 0) {
      RemoveSpareFolders();
      ReturnFreeHeap();
      tidy = false;
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signals >= 0 && (fds[1].revents & POLLIN)) break;
    if (!(fds[0].revents & POLLIN)) continue;

    platform::PeerIdentity peer;
    int client = server.Accept(&peer);
    if (client < 0) continue;
    if (!server.PeerAllowed(peer)) {
      platform::CloseConnection(client);
      LogF(0, "Refused a client (pid %d, uid %u): not the engine's user, root or its group.\n",
           int(peer.pid), unsigned(peer.uid));
      continue;
    }
    ServeOne(client);
    tidy = true;
  }
  if (signals >= 0) close(signals);
}

}  // namespace avcore
