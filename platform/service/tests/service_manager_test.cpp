#include "platform/service/service_manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "console/store/tests/test_support.h"
#include "platform/service/groups.h"
#include "platform/service/process.h"

namespace {

namespace svc = platform::service;
using store::testing::ReadAll;
using store::testing::TempFolder;
using store::testing::WriteAll;

// A stand-in service program in the test's folder, doing what `mode` says.
std::string StubProgram(const TempFolder& tmp, const std::string& name, const std::string& mode) {
  std::string path = tmp / name;
  EXPECT_EQ(symlink(AVCORE_TEST_DIR "/stub_service", path.c_str()), 0);
  WriteAll(path + ".mode", mode);
  return path;
}

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hive_.Open(tmp_ / "registry.db"), platform::registry::Status::kOk);
  }
  void TearDown() override {
    // Nothing a test started may outlive it.
    for (const char* name : {"svc", "other"}) {
      std::ifstream in(manager_.RunFolder() + "/" + platform::registry::FoldName(name) + ".pid");
      pid_t pid = 0;
      if (in >> pid && pid > 0) kill(-pid, SIGKILL);
    }
  }
  svc::Status Install(const std::string& mode, const std::string& name = "svc") {
    svc::Config config;
    config.imagePath = StubProgram(tmp_, name, mode);
    config.displayName = "Stand-in";
    return manager_.Create(name, config);
  }
  svc::State StateOf(const std::string& name = "svc") {
    svc::State state{};
    EXPECT_EQ(manager_.Query(name, state), svc::Status::kOk) << manager_.LastError();
    return state;
  }
  TempFolder tmp_;
  platform::registry::Hive hive_;
  svc::Manager manager_{hive_, tmp_ / "run"};
};

TEST_F(ServiceManagerTest, CreateStartStopDelete) {
  ASSERT_EQ(Install("run"), svc::Status::kOk) << manager_.LastError();
  EXPECT_EQ(manager_.Create("svc", {tmp_ / "svc", "", "LocalSystem"}), svc::Status::kExists);
  svc::Config config;
  ASSERT_EQ(manager_.ReadConfig("SVC", config), svc::Status::kOk);
  EXPECT_EQ(config.account, "LocalSystem");
  EXPECT_EQ(config.start, svc::kAutoStart);
  EXPECT_EQ(config.type, svc::kOwnProcess);
  EXPECT_EQ(StateOf(), svc::State::kStopped);

  ASSERT_EQ(manager_.Start("svc"), svc::Status::kOk) << manager_.LastError();
  EXPECT_EQ(StateOf(), svc::State::kRunning);
  EXPECT_EQ(manager_.Start("svc"), svc::Status::kAlreadyRunning);
  EXPECT_EQ(manager_.Delete("svc"), svc::Status::kRunning);
  EXPECT_NE(ReadAll(tmp_ / "svc.log").find("cwd=/"), std::string::npos);

  ASSERT_EQ(manager_.Stop("svc", 5000), svc::Status::kOk) << manager_.LastError();
  EXPECT_EQ(StateOf(), svc::State::kStopped);
  EXPECT_EQ(manager_.Stop("svc", 5000), svc::Status::kNotRunning);
  ASSERT_EQ(manager_.Delete("svc"), svc::Status::kOk);
  EXPECT_FALSE(manager_.Installed("svc"));
  EXPECT_EQ(hive_.KeyExists("SYSTEM\\CurrentControlSet\\Services\\svc"),
            platform::registry::Status::kNotFound);
}

TEST_F(ServiceManagerTest, AKeyWithoutImagePathIsNoService) {
  ASSERT_EQ(hive_.CreateKey("SYSTEM\\CurrentControlSet\\Services\\svc\\Parameters"),
            platform::registry::Status::kOk);
  svc::State state;
  EXPECT_EQ(manager_.Query("svc", state), svc::Status::kNotInstalled);
  for (svc::Status s : {manager_.Start("svc"), manager_.Stop("svc", 10), manager_.Delete("svc"),
                        manager_.ChangeStartType("svc", svc::kDemandStart)})
    EXPECT_EQ(s, svc::Status::kNotInstalled);
  // Creating it keeps the settings made in advance.
  ASSERT_EQ(Install("run"), svc::Status::kOk);
  EXPECT_EQ(hive_.KeyExists("SYSTEM\\CurrentControlSet\\Services\\svc\\Parameters"),
            platform::registry::Status::kOk);
}

TEST_F(ServiceManagerTest, AProgramThatEndsAtOnceOrIsMissingFailsToStart) {
  ASSERT_EQ(Install("exit"), svc::Status::kOk);
  EXPECT_EQ(manager_.Start("svc"), svc::Status::kFailed);
  EXPECT_NE(manager_.LastError().find("ended at once"), std::string::npos) << manager_.LastError();
  EXPECT_EQ(StateOf(), svc::State::kStopped);

  svc::Config config;
  config.imagePath = tmp_ / "missing-program";
  ASSERT_EQ(manager_.Create("other", config), svc::Status::kOk);
  EXPECT_EQ(manager_.Start("other"), svc::Status::kFailed);
  EXPECT_NE(manager_.LastError().find("missing-program"), std::string::npos) << manager_.LastError();
  EXPECT_EQ(StateOf("other"), svc::State::kStopped);
}

TEST_F(ServiceManagerTest, AStopThatNeverCompletesFailsAfterTheWait) {
  ASSERT_EQ(Install("ignoreterm"), svc::Status::kOk);
  ASSERT_EQ(manager_.Start("svc"), svc::Status::kOk) << manager_.LastError();
  EXPECT_EQ(manager_.Stop("svc", 200), svc::Status::kFailed);
  EXPECT_NE(manager_.LastError().find("did not stop"), std::string::npos);
  EXPECT_EQ(StateOf(), svc::State::kRunning);
}

TEST_F(ServiceManagerTest, AnEndedProcessOrAReusedPidReadsAsStopped) {
  ASSERT_EQ(Install("run"), svc::Status::kOk);
  ASSERT_EQ(manager_.Start("svc"), svc::Status::kOk);
  std::string record = ReadAll(manager_.RunFolder() + "/SVC.pid");
  pid_t pid = std::stoi(record);
  kill(-pid, SIGKILL);
  for (int i = 0; i < 200 && StateOf() != svc::State::kStopped; ++i) usleep(10000);
  EXPECT_EQ(StateOf(), svc::State::kStopped);
  // A record naming a live process with another start time is stale too.
  WriteAll(manager_.RunFolder() + "/SVC.pid", std::to_string(getpid()) + " 1 running\n");
  EXPECT_EQ(StateOf(), svc::State::kStopped);
  WriteAll(manager_.RunFolder() + "/SVC.pid", std::to_string(getpid()) + " 1 pending\n");
  unsigned long long start;
  ASSERT_TRUE(platform::ProcessStartTime(getpid(), start));
  WriteAll(manager_.RunFolder() + "/SVC.pid",
           std::to_string(getpid()) + " " + std::to_string(start) + " pending\n");
  EXPECT_EQ(StateOf(), svc::State::kStartPending);
  WriteAll(manager_.RunFolder() + "/SVC.pid", "");
}

TEST_F(ServiceManagerTest, DemotingKeepsOrSetsTheType) {
  svc::Config config;
  config.imagePath = "/bin/true";
  config.type = svc::kShareProcess;
  ASSERT_EQ(manager_.Create("svc", config), svc::Status::kOk);
  ASSERT_EQ(manager_.ChangeStartType("svc", svc::kDemandStart), svc::Status::kOk);
  ASSERT_EQ(manager_.ReadConfig("svc", config), svc::Status::kOk);
  EXPECT_EQ(config.start, svc::kDemandStart);
  EXPECT_EQ(config.type, svc::kShareProcess);
  ASSERT_EQ(manager_.ChangeStartType("svc", svc::kDemandStart, svc::kOwnProcess), svc::Status::kOk);
  ASSERT_EQ(manager_.ReadConfig("svc", config), svc::Status::kOk);
  EXPECT_EQ(config.type, svc::kOwnProcess);
}

TEST_F(ServiceManagerTest, AnUnknownAccountDoesNotStart) {
  svc::Config config;
  config.imagePath = StubProgram(tmp_, "svc", "run");
  config.account = "HOST\\no-such-user-here";
  ASSERT_EQ(manager_.Create("svc", config), svc::Status::kOk);
  EXPECT_EQ(manager_.Start("svc"), svc::Status::kFailed);
  EXPECT_NE(manager_.LastError().find("no-such-user-here"), std::string::npos);
}

TEST_F(ServiceManagerTest, AClosedHiveIsNoManager) {
  hive_.Close();
  svc::State state;
  EXPECT_EQ(manager_.Query("svc", state), svc::Status::kNoManager);
  EXPECT_EQ(manager_.Create("svc", {}), svc::Status::kNoManager);
}

TEST(Process, CommandLinesSplitWithoutAShell) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::SplitCommandLine("\"/opt/my browser/run\" -new \"%1\""),
            (V{"/opt/my browser/run", "-new", "%1"}));
  EXPECT_EQ(platform::SplitCommandLine("  firefox  ; rm -rf /"), (V{"firefox", ";", "rm", "-rf", "/"}));
  EXPECT_EQ(platform::SplitCommandLine(""), V{});
}

TEST(Process, RunAndWaitIsBounded) {
  std::string out, why;
  EXPECT_EQ(platform::RunAndWait({"sh", "-c", "echo hi; exit 4"}, 5000, &out, &why), 4);
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(platform::RunAndWait({"sleep", "10"}, 100, &out, &why), -1);
  EXPECT_NE(why.find("did not finish"), std::string::npos);
}

TEST(Groups, NamesWithShellCharactersAreRefusedBeforeAnythingRuns) {
  for (const char* bad : {"a;b", "$(id)", "-r", "a b", "grp`x`", ""}) {
    std::string why;
    EXPECT_EQ(platform::CreateLocalGroup(bad, &why), platform::GroupResult::kFailed) << bad;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(platform::IsPlainGroupName("DODUriro"));
  std::vector<std::string> groups = platform::LocalGroups();
  EXPECT_NE(std::find(groups.begin(), groups.end(), "root"), groups.end());
  EXPECT_EQ(platform::CreateLocalGroup("root", nullptr), platform::GroupResult::kExists);
}

}  // namespace
