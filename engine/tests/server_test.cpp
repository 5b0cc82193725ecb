// The engine as a process: start-up, the request loop over its socket, shutdown.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "engine/tests/support/engine_harness.h"
#include "platform/clock.h"
#include "platform/fs.h"

namespace {

using testing_support::CommandResult;
using testing_support::EngineHarness;
using testing_support::ReadFile;
using testing_support::WriteFile;

std::string LogFile(const EngineHarness& e) {
  platform::LocalTime t = platform::NowLocal();
  char name[32];
  std::snprintf(name, sizeof(name), "/avslog/%04d%02d%02d.log", t.year, t.month, t.day);
  return e.dataFolder() + name;
}

// Log lines without their time stamps.
std::string LogText(const EngineHarness& e) {
  return std::regex_replace(ReadFile(LogFile(e)), std::regex(R"(\[\d\d:\d\d:\d\d:\d\d\d\] )"), "");
}

TEST(Server, StartUpReportAndCleanReplies) {
  EngineHarness e;
  e.SetSettings("[log]\r\n1\r\n");
  ASSERT_TRUE(e.Start({"-w", "-s:1000"}));
  std::string sample = e.root() + "/clean.txt";
  WriteFile(sample, "hello\n");

  CommandResult r = e.Avscan({sample});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, sample + ": OK\n");
  EXPECT_EQ(e.Stop(), 0);

  EXPECT_EQ(e.Stderr().substr(0, e.Stderr().find('\n') + 1),
            "daviduv VELDA Virus Scanner Engine Service 0.519\n");
  std::string log = LogText(e);
  std::string report =
      "Data path = [" + e.dataFolder() + "]\nLog level = 1 / path = [" + e.dataFolder() +
      "/avslog]\nScanMaxSize = [0x3e8] byte.\nOndemand Scan level = [Multi view]\n"
      "Duda Level = [0x0].\nDuda Range(1) = [0x200] byte.\nDuda Range(2) = [0x200] byte.\n"
      "Initalize Name Database....\nLoad name database start.\n";
  EXPECT_NE(log.find(report), std::string::npos) << log;
  EXPECT_NE(log.find("[" + sample + "] MARTENAV: Clean\n"), std::string::npos) << log;
  EXPECT_NE(e.Stdout().find(e.workRoot() + "/\n"), std::string::npos);
  EXPECT_NE(e.Stdout().find("[" + sample + "] start MARTENAV ScanFile()\n"), std::string::npos);
}

TEST(Server, SecondInstanceEndsAtOnce) {
  EngineHarness e;
  ASSERT_TRUE(e.Start());
  CommandResult second = testing_support::RunCommand({e.dataFolder() + "/avcore", "-w"}, e.Environment());
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_EQ(second.err, "Duplication can't start. \n");
  bool ok = false;
  e.Request("/nonexistent", &ok);
  EXPECT_TRUE(ok) << "the first engine still serves";
}

TEST(Server, HostileRequestsGetAnEmptyReplyAndServingGoesOn) {
  EngineHarness e;
  e.SetSettings("\x01garbage\xff\n[size\n[log]\nx\n");
  ASSERT_TRUE(e.Start({"-w"}));
  const std::string requests[] = {
      std::string(),                      // empty message
      std::string(5000, 'A'),             // over-long, no NUL
      std::string("/no/such/file\0junk", 18),
      "/no/such/file\t1",                 // on-demand mode
      std::string(1, '\0'),
  };
  for (const std::string& req : requests) {
    bool ok = false;
    EXPECT_EQ(e.Request(req, &ok), "");
    EXPECT_TRUE(ok);
  }
  // A client that connects and leaves without writing.
  {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = e.pipeDir() + "/daviduv";
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
  }
  bool ok = false;
  e.Request("/still/serving", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(e.Stop(), 0);
  std::string log = LogText(e);
  EXPECT_NE(log.find("[] MARTENAV: Clean\n"), std::string::npos);
  EXPECT_NE(log.find("[/no/such/file] MARTENAV: Clean\n"), std::string::npos);
  EXPECT_NE(log.find("[" + std::string(260, 'A') + "] MARTENAV: Clean\n"), std::string::npos);
}

TEST(Server, WindowsPrefixesAreTranslated) {
  EngineHarness e;
  ASSERT_TRUE(e.Start());
  std::string file = e.root() + "/f.txt";
  WriteFile(file, "x");
  bool ok;
  e.Request("\\??\\" + file, &ok);
  e.Request("\\\?\?/" + file.substr(0), &ok);  // only the first three characters are compared
  setenv("systemroot", e.root().c_str(), 1);
  e.Stop();

  // systemroot comes from the engine's environment.
  EngineHarness e2;
  std::vector<std::string> env = e2.Environment();
  env.push_back("systemroot=" + e2.root());
  WriteFile(e2.root() + "/f.txt", "x");
  pid_t pid = fork();
  if (pid == 0) {
    for (auto& kv : env) putenv(kv.data());
    int out = open((e2.root() + "/out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    execl((e2.dataFolder() + "/avcore").c_str(), "avcore", (char*)nullptr);
    _exit(127);
  }
  // avcore was started by bare name: its data folder is the current directory.
  for (int i = 0; i < 500 && !platform::Exists(e2.pipeDir() + "/daviduv"); ++i) platform::SleepMs(10);
  e2.Request("\\SYSTEMROOT/f.txt\t0", &ok);
  EXPECT_TRUE(ok);
  kill(pid, SIGTERM);
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::string out = e.Stdout();
  EXPECT_NE(out.find("[" + file + "] start MARTENAV ScanFile()\n"), std::string::npos) << out;
  std::string out2 = ReadFile(e2.root() + "/out.txt");
  EXPECT_NE(out2.find("[" + e2.root() + "/f.txt] start MARTENAV ScanFile()\n"), std::string::npos) << out2;
}

TEST(Server, WithoutVerboseNothingIsLogged) {
  EngineHarness e;
  ASSERT_TRUE(e.Start());
  bool ok;
  e.Request("/x", &ok);
  e.Stop();
  EXPECT_FALSE(platform::Exists(e.dataFolder() + "/avslog"));
  EXPECT_EQ(e.Stderr().find("MARTENAV"), std::string::npos);
}

TEST(Server, ShutdownEmptiesTheWorkRootAndEndsWithZero) {
  EngineHarness e;
  platform::MakeFolderTree(e.workRoot() + "/old/sub");
  WriteFile(e.workRoot() + "/old/sub/left.bin", "x");
  ASSERT_TRUE(e.Start());
  EXPECT_FALSE(platform::Exists(e.workRoot() + "/old")) << "emptied at start";
  platform::MakeFolderTree(e.workRoot() + "/new");
  WriteFile(e.workRoot() + "/new/f", "x");
  EXPECT_EQ(e.Stop(SIGINT), 0);
  std::vector<platform::FolderEntry> left;
  EXPECT_TRUE(platform::ListFolder(e.workRoot(), left));
  EXPECT_TRUE(left.empty());
}

TEST(Server, PeersOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  EngineHarness e;
  ASSERT_TRUE(e.Start({"-w"}));
  chmod(e.root().c_str(), 0755);
  chmod(e.pipeDir().c_str(), 0755);
  chmod((e.pipeDir() + "/daviduv").c_str(), 0666);  // let the stranger reach the socket
  pid_t pid = fork();
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = e.pipeDir() + "/daviduv";
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) _exit(4);
    (void)!send(fd, "/etc/passwd", 11, 0);
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    _exit(n <= 0 ? 0 : 5);  // closed without a reply
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  bool ok;
  e.Request("/x", &ok);
  EXPECT_TRUE(ok);
  e.Stop();
  std::string log = LogText(e);
  EXPECT_NE(log.find("Refused a client"), std::string::npos);
  EXPECT_EQ(log.find("[/etc/passwd]"), std::string::npos);
}

TEST(Avscan, ReportsAnEngineThatIsNotRunning) {
  EngineHarness e;
  std::string file = e.root() + "/f";
  WriteFile(file, "x");
  CommandResult r = e.Avscan({file});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("not running"), std::string::npos) << r.err;
  r = e.Avscan({"--timeout", "abc", file});
  EXPECT_EQ(r.exitCode, 2);
  r = e.Avscan({e.root() + "/missing"});
  EXPECT_EQ(r.exitCode, 2);
}

}  // namespace
