// avscan: asks the running engine to scan files.
//
//   avscan [--timeout MS] [--ondemand] FILE...
//
// One request per file. Prints "FILE: OK" or "FILE: NAME FOUND" (one line per finding
// of a result list). Exit code 0 when everything is clean, 1 when something was found,
// 2 on an error (engine not running, busy past the timeout, a file that cannot be
// named in a request).
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/pipe.h"

namespace {

constexpr size_t kMaxRequestPath = 260;

void Usage() {
  std::fputs(
      "usage: avscan [--timeout MS] [--reply-timeout MS] [--ondemand] FILE...\n"
      "  --timeout MS        how long to wait for a busy engine (default 1000)\n"
      "  --reply-timeout MS  how long to wait for a verdict (default 600000; 0: no limit)\n"
      "  --ondemand          on-demand request: with [archivescan] 0 every finding is listed\n",
      stderr);
}

bool ParseMs(const char* text, int& out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!text[0] || *end || v < 0 || v > 86400000) return false;
  out = int(v);
  return true;
}

// True while the engine process behind the connection is alive. An empty reply is a
// clean verdict only if the engine did not die while scanning.
bool PeerAlive(int fd) {
  struct ucred cred;
  socklen_t len = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return true;
  return kill(cred.pid, 0) == 0 || errno == EPERM;
}

// 0 clean, 1 found, 2 error.
int ScanOne(const std::string& file, bool ondemand, int timeoutMs, int replyTimeoutMs) {
  std::string path = platform::AbsolutePath(file);
  if (!platform::Exists(path)) {
    std::fprintf(stderr, "avscan: %s: no such file\n", file.c_str());
    return 2;
  }
  std::string request = path;
  if (ondemand) request += "\t1";
  if (path.size() > kMaxRequestPath || request.find('\n') != std::string::npos) {
    std::fprintf(stderr, "avscan: %s: path longer than the engine accepts (%zu bytes)\n",
                 file.c_str(), kMaxRequestPath);
    return 2;
  }
  int fd = -1;
  std::string error;
  switch (platform::ConnectPipe("daviduv", timeoutMs, &fd, &error)) {
    case platform::ConnectResult::kOk:
      break;
    default:
      std::fprintf(stderr, "avscan: %s\n", error.c_str());
      return 2;
  }
  if (!platform::WriteMessage(fd, request.data(), request.size())) {
    std::fprintf(stderr, "avscan: %s: the engine closed the connection\n", file.c_str());
    platform::CloseConnection(fd);
    return 2;
  }
  char reply[1024];
  ssize_t n = platform::ReadReply(fd, reply, sizeof(reply), replyTimeoutMs == 0 ? -1 : replyTimeoutMs);
  bool alive = n != 0 || PeerAlive(fd);
  platform::CloseConnection(fd);
  if (n < 0) {
    std::fprintf(stderr, "avscan: %s: no verdict within %d ms\n", file.c_str(), replyTimeoutMs);
    return 2;
  }
  if (!alive) {
    std::fprintf(stderr, "avscan: %s: the engine ended during the scan\n", file.c_str());
    return 2;
  }
  std::string verdict(reply, size_t(n));
  if (verdict.empty()) {
    std::printf("%s: OK\n", file.c_str());
    return 0;
  }
  if (verdict[0] != '?') {
    std::printf("%s: %s FOUND\n", file.c_str(), verdict.c_str());
    return 1;
  }
  // A result list: one finding per line, "NAME\tPATH".
  std::string listPath = verdict.substr(1);
  FILE* list = std::fopen(listPath.c_str(), "r");
  if (!list) {
    std::fprintf(stderr, "avscan: %s: cannot read the result list %s\n", file.c_str(), listPath.c_str());
    return 2;
  }
  char line[1024];
  bool any = false;
  while (std::fgets(line, sizeof(line), list)) {
    line[std::strcspn(line, "\r\n")] = '\0';
    if (!line[0]) continue;
    char* tab = std::strchr(line, '\t');
    if (tab) *tab = '\0';
    std::printf("%s: %s FOUND\n", file.c_str(), line);
    any = true;
  }
  std::fclose(list);
  if (!any) std::printf("%s: OK\n", file.c_str());
  return any ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int timeoutMs = 1000;
  int replyTimeoutMs = 600000;
  bool ondemand = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--timeout" || a == "--reply-timeout") && i + 1 < argc) {
      if (!ParseMs(argv[++i], a == "--timeout" ? timeoutMs : replyTimeoutMs)) {
        std::fprintf(stderr, "avscan: %s needs a number of milliseconds\n", a.c_str());
        return 2;
      }
    } else if (a == "--ondemand") {
      ondemand = true;
    } else if (a == "--help" || a == "-h") {
      Usage();
      return 0;
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      std::fprintf(stderr, "avscan: unknown option %s\n", a.c_str());
      Usage();
      return 2;
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    Usage();
    return 2;
  }
  int worst = 0;
  for (const std::string& f : files) {
    int r = ScanOne(f, ondemand, timeoutMs, replyTimeoutMs);
    if (r == 2 || (r == 1 && worst == 0)) worst = r;
  }
  return worst;
}
