/*
 * Runs the built mcsvc program as a child process and checks its exit code and printed text. Each
 * test has its own temporary folder for the registry, the runtime directory and a link to a stub
 * service, so services created by one test are not seen by the next. Within a test, one run hands
 * its state to the next only through what lies outside the process, which makes the order of the
 * runs matter.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "console/store/tests/test_support.h"
#include "platform/service/process.h"

namespace {

using store::testing::ReadAll;
using store::testing::TempFolder;
using store::testing::WriteAll;

class McsvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in the test's own environment, before any Run, for the child to inherit.
    setenv("MAILCONSOLE_REGISTRY", (tmp_ / "registry.db").c_str(), 1);
    setenv("MAILCONSOLE_RUNTIME_DIR", (tmp_ / "run").c_str(), 1);
    stub_ = tmp_ / "svc";
    // A link in the temporary folder gives each test its own service path, so a ".mode" file
    // beside it affects that test alone.
    ASSERT_EQ(symlink(AVCORE_TEST_DIR "/stub_service", stub_.c_str()), 0);
  }
  void TearDown() override {
    std::ifstream in(tmp_ / "run/services/SVC.pid");
    pid_t pid = 0;
    // The negative pid signals the whole process group. The check for above zero matters, since
    // kill with 0 would hit the test's own group.
    if (in >> pid && pid > 0) kill(-pid, SIGKILL);
  }
  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), AVCORE_BIN_DIR "/mcsvc");
    std::string why;
    // Cleared so that expectations see the latest run only.
    out_.clear();
    return platform::RunAndWait(args, 30000, &out_, &why);
  }
  TempFolder tmp_;
  std::string stub_, out_;
};

TEST_F(McsvcTest, CreateQueryStartStopDelete) {
  ASSERT_EQ(Run({"create", "svc", "binPath=", stub_, "start=", "demand", "DisplayName=", "A B"}), 0) << out_;
  EXPECT_NE(out_.find("[SC] CreateService SUCCESS"), std::string::npos);
  ASSERT_EQ(Run({"query", "svc"}), 0);
  EXPECT_NE(out_.find("STATE              : 1  STOPPED"), std::string::npos) << out_;
  ASSERT_EQ(Run({"start", "svc"}), 0) << out_;
  EXPECT_NE(out_.find("STATE              : 4  RUNNING"), std::string::npos) << out_;
  ASSERT_EQ(Run({"query", "SVC"}), 0);
  EXPECT_NE(out_.find("STATE              : 4  RUNNING"), std::string::npos) << out_;
  EXPECT_EQ(Run({"start", "svc"}), 1);
  EXPECT_NE(out_.find("already running"), std::string::npos) << out_;
  // A running service refuses deletion, hence the stop before the second try.
  EXPECT_EQ(Run({"delete", "svc"}), 1);
  ASSERT_EQ(Run({"stop", "svc"}), 0) << out_;
  EXPECT_NE(out_.find("1  STOPPED"), std::string::npos) << out_;
  ASSERT_EQ(Run({"delete", "svc"}), 0) << out_;
  EXPECT_EQ(Run({"query", "svc"}), 1);
}

TEST_F(McsvcTest, UnknownServicesAndBadOptionsFailClearly) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"query", "nosuch"}, "does not exist"},
      {{"start", "nosuch"}, "does not exist"},
      {{"stop", "nosuch"}, "does not exist"},
      {{"delete", "nosuch"}, "does not exist"},
      {{"create", "svc", "start=", "auto"}, "binPath="},
      {{"create", "svc", "binPath=", "/bin/true", "start=", "boot"}, "auto or demand"},
      {{"create", "svc", "binPath="}, "name= value"},
      {{"frobnicate", "svc"}, "unknown command"},
      {{"stop", "svc", "wait=", "x"}, "wait="},
  };
  // No row manages to create "svc", so rows do not affect one another.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.args), 1) << c.args[0];
    EXPECT_NE(out_.find(c.says), std::string::npos) << c.args[0] << ": " << out_;
  }
}

TEST_F(McsvcTest, AServiceThatEndsAtOnceIsAFailedStart) {
  // Must be in place before the start below.
  WriteAll(stub_ + ".mode", "exit");
  ASSERT_EQ(Run({"create", "svc", "binPath=", stub_}), 0);
  EXPECT_EQ(Run({"start", "svc"}), 1);
  EXPECT_NE(out_.find("ended at once"), std::string::npos) << out_;
}

}  // namespace
