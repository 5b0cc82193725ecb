#include "platform/service/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform {

namespace {

struct Report {
  char tag;  // 'P' pid of the program, 'E' errno of a failed step
  int step;  // which step failed
  int value;
};

enum Step { kFork = 1, kSession, kFolder, kUser, kExec };

const char* StepName(int step) {
  switch (step) {
    case kFork: return "fork";
    case kSession: return "new session";
    case kFolder: return "change to the working folder";
    case kUser: return "switch user";
    default: return "execute";
  }
}

void WriteReport(int fd, char tag, int step, int value) {
  Report r{tag, step, value};
  ssize_t n;
  do n = write(fd, &r, sizeof r);
  while (n < 0 && errno == EINTR);
}

std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Only async-signal-safe calls from here on: the console runs Qt's threads.
[[noreturn]] void ExecChild(const SpawnOptions& o, char* const* argv, int report, bool quiet) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) signal(s, SIG_DFL);
  }
  if (o.newSession && setsid() < 0) {
    WriteReport(report, 'E', kSession, errno);
    _exit(127);
  }
  if (!o.folder.empty() && chdir(o.folder.c_str()) != 0) {
    WriteReport(report, 'E', kFolder, errno);
    _exit(127);
  }
  if (o.asUser) {
    if (setgroups(o.groups.size(), o.groups.data()) != 0 || setgid(o.gid) != 0 ||
        setuid(o.uid) != 0) {
      WriteReport(report, 'E', kUser, errno);
      _exit(127);
    }
  }
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    if (quiet) {
      dup2(null, 1);
      dup2(null, 2);
    }
    if (null > 2) close(null);
  }
  // Descriptors the console holds (the hive, the lock file, Qt's) stay behind.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  execv(argv[0], argv);
  WriteReport(report, 'E', kExec, errno);
  _exit(127);
}

bool ReadFull(int fd, Report& r) {
  size_t got = 0;
  char* p = reinterpret_cast<char*>(&r);
  while (got < sizeof r) {
    ssize_t n = read(fd, p + got, sizeof r - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

pid_t SpawnDetached(const SpawnOptions& options, std::string* error) {
  if (options.argv.empty() || options.argv[0].empty()) {
    if (error) *error = "no program given";
    return -1;
  }
  std::vector<char*> argv = ArgvPointers(options.argv);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t middle = fork();
  if (middle < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    if (error) *error = std::string("fork: ") + strerror(e);
    return -1;
  }
  if (middle == 0) {
    close(fds[0]);
    pid_t child = fork();
    if (child < 0) {
      WriteReport(fds[1], 'E', kFork, errno);
      _exit(127);
    }
    if (child > 0) {
      WriteReport(fds[1], 'P', 0, child);
      _exit(0);
    }
    ExecChild(options, argv.data(), fds[1], options.quiet);
  }
  close(fds[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes when the program has been executed (close-on-exec) or has failed.
  pid_t pid = -1;
  Report r;
  std::string why = "the program could not be started";
  while (ReadFull(fds[0], r)) {
    if (r.tag == 'P') {
      pid = r.value;
    } else {
      why = std::string(StepName(r.step)) + " '" + options.argv[0] + "': " + strerror(r.value);
      pid = -1;
      break;
    }
  }
  close(fds[0]);
  if (pid < 0 && error) *error = why;
  return pid;
}

int RunAndWait(const std::vector<std::string>& argv, int timeoutMs, std::string* output,
               std::string* error) {
  if (argv.empty()) {
    if (error) *error = "no program given";
    return -1;
  }
  std::vector<char*> args = ArgvPointers(argv);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    if (error) *error = std::string("fork: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    execvp(args[0], args.data());
    dprintf(2, "%s: %s\n", args[0], strerror(errno));
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string text;
  int status = 0;
  bool done = false;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) {
      if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    }
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      done = true;
      while ((n = read(out[0], buf, sizeof buf)) > 0) {
        if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
      }
      break;
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (elapsed >= timeoutMs) break;
    usleep(10000);
  }
  close(out[0]);
  if (output) *output = text;
  if (!done) {
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (error) *error = argv[0] + " did not finish within " + std::to_string(timeoutMs) + " ms";
    return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (error) *error = argv[0] + " was ended by signal " + std::to_string(WTERMSIG(status));
  return -1;
}

std::string FindProgram(const std::string& name) {
  if (name.empty()) return "";
  if (HasSeparator(name)) return access(name.c_str(), X_OK) == 0 ? name : "";
  std::string path = GetEnv("PATH");
  if (path.empty()) path = "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = JoinPath(dir, name);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "";
}

std::string ProgramFolder() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  return FolderOf(std::string_view(buf, static_cast<size_t>(n)));
}

std::string ConsoleRuntimeDirectory() {
  std::string dir = GetEnv("MAILCONSOLE_RUNTIME_DIR");
  if (!dir.empty()) return dir;
  if (geteuid() == 0) return "/run/mailconsole";
  std::string base = GetEnv("XDG_RUNTIME_DIR");
  if (base.empty()) base = "/tmp";
  return JoinPath(base, "mailconsole-" + std::to_string(geteuid()));
}

std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

std::vector<std::string> SplitCommandLine(const std::string& command) {
  std::vector<std::string> out;
  std::string cur;
  bool inQuote = false, have = false;
  for (char c : command) {
    if (c == '"') {
      inQuote = !inQuote;
      have = true;
    } else if ((c == ' ' || c == '\t') && !inQuote) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

bool ProcessStartTime(pid_t pid, unsigned long long& startTime) {
  if (pid <= 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The command name may hold blanks and parentheses: fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  if (state == "Z" || state == "X" || state == "x") return false;
  std::string skip;
  for (int i = 0; i < 18; ++i) fields >> skip;  // fields 4..21
  unsigned long long t = 0;
  if (!(fields >> t)) return false;
  startTime = t;
  return true;
}

bool ProcessAlive(const ProcessId& id) {
  unsigned long long t;
  return ProcessStartTime(id.pid, t) && t == id.startTime;
}

}  // namespace platform
