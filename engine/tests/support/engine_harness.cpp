#include "engine/tests/support/engine_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/pipe.h"
#include "platform/tests/temp_folder.h"

extern char** environ;

namespace testing_support {
namespace {

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> MergedEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) replaced = true;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

void CopyTree(const std::string& from, const std::string& to) {
  platform::MakeFolderTree(to);
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(from, entries);
  for (const auto& e : entries) {
    if (e.isFolder)
      CopyTree(from + "/" + e.name, to + "/" + e.name);
    else
      WriteFile(to + "/" + e.name, ReadFile(from + "/" + e.name));
  }
}

}  // namespace

std::string BinDir() {
  const char* v = std::getenv("AVCORE_BIN_DIR");
  return v && *v ? v : AVCORE_BIN_DIR;
}

std::string SourceDir() {
  const char* v = std::getenv("AVCORE_SOURCE_DIR");
  return v && *v ? v : "";
}

std::string MakeTempFolder(const std::string& tag) { return scratch::NewTempFolder(tag + "-"); }

void RemoveTree(const std::string& path) {
  if (!path.empty()) platform::DeleteTreeRetry(path, 3, 10);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), std::streamsize(content.size()));
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

CommandResult RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input) {
  CommandResult result;
  int outPipe[2], errPipe[2], inPipe[2];
  if (pipe(outPipe) || pipe(errPipe) || pipe(inPipe)) return result;
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnvironment(env);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) close(fd);
    auto a = CStrings(args);
    auto e = CStrings(envs);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!input.empty()) (void)!write(inPipe[1], input.data(), input.size());
  close(inPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof(buf));
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? result.out : result.err).append(buf, size_t(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

EngineHarness::EngineHarness() {
  root_ = MakeTempFolder("avcore-test");
  data_ = root_ + "/data";
  profile_ = root_ + "/profile";
  pipeDir_ = root_ + "/run";
  platform::MakeFolderTree(data_);
  platform::MakeFolderTree(profile_);
  // Links to the engine, its tools and every plug-in; the rest of the folder is the test's.
  std::vector<platform::FolderEntry> entries;
  platform::ListFolder(BinDir(), entries);
  for (const auto& e : entries) {
    bool isPlugin = e.name.size() > 3 && e.name.substr(e.name.size() - 3) == ".so";
    if (isPlugin || e.name == "avcore" || e.name == "avscan" || e.name == "avdb")
      symlink((BinDir() + "/" + e.name).c_str(), (data_ + "/" + e.name).c_str());
  }
}

EngineHarness::~EngineHarness() {
  if (pid_ > 0) Stop(SIGKILL);
  RemoveTree(root_);
}

void EngineHarness::SetSettings(const std::string& ini) { WriteFile(data_ + "/fastscan.ini", ini); }

void EngineHarness::UseSampleDatabase() { CopyTree(BinDir() + "/database", data_ + "/database"); }

std::vector<std::string> EngineHarness::Environment() const {
  return {"ALLUSERSPROFILE=" + profile_, "AVCORE_PIPE_DIR=" + pipeDir_};
}

bool EngineHarness::Start(const std::vector<std::string>& options) {
  std::vector<std::string> args = {data_ + "/avcore"};
  args.insert(args.end(), options.begin(), options.end());
  std::vector<std::string> envs = MergedEnvironment(Environment());
  pid_ = fork();
  if (pid_ == 0) {
    int out = open((root_ + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open((root_ + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    auto a = CStrings(args);
    auto e = CStrings(envs);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  // Ready once the socket accepts a connection.
  std::string socket = pipeDir_ + "/daviduv";
  for (int i = 0; i < 3000; ++i) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (platform::Exists(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int EngineHarness::Stop(int signal) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void EngineHarness::SettleWorkRoot() const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::vector<platform::FolderEntry> entries;
    platform::ListFolder(workRoot(), entries);
    bool spare = false;
    for (const platform::FolderEntry& e : entries) spare = spare || e.name.rfind(".spare", 0) == 0;
    if (!spare || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string EngineHarness::Request(const std::string& message, bool* ok) {
  if (ok) *ok = false;
  std::string old = platform::GetEnv("AVCORE_PIPE_DIR");
  setenv("AVCORE_PIPE_DIR", pipeDir_.c_str(), 1);
  int fd = -1;
  std::string error;
  platform::ConnectResult r = platform::ConnectPipe("daviduv", 5000, &fd, &error);
  if (old.empty()) unsetenv("AVCORE_PIPE_DIR"); else setenv("AVCORE_PIPE_DIR", old.c_str(), 1);
  if (r != platform::ConnectResult::kOk) return {};
  platform::WriteMessage(fd, message.data(), message.size());
  char buf[1024];
  ssize_t n = platform::ReadReply(fd, buf, sizeof(buf), 120000);
  platform::CloseConnection(fd);
  if (n < 0) return {};
  if (ok) *ok = true;
  return std::string(buf, size_t(n));
}

CommandResult EngineHarness::Avscan(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinDir() + "/avscan"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, Environment());
}

std::string EngineHarness::Stdout() const { return ReadFile(root_ + "/stdout.txt"); }
std::string EngineHarness::Stderr() const { return ReadFile(root_ + "/stderr.txt"); }

}  // namespace testing_support
