#include "console/services/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "console/resources/resources.h"
#include "console/store/layout.h"
#include "console/store/settings_store.h"
#include "console/store/tests/test_support.h"

namespace {

namespace svc = platform::service;
using store::testing::TempFolder;
using store::testing::WriteAll;

struct RecordingUi : services::ServiceUi {
  void Message(const std::string& text) override { messages.push_back(text); }
  bool AskAccount(services::ServiceAccount& account) override {
    ++accountAsked;
    if (!accountAnswer) return false;
    account = *accountAnswer;
    return true;
  }
  bool AskMessageId(uint32_t& id) override {
    ++messageIdAsked;
    if (!messageId) return false;
    id = *messageId;
    return true;
  }
  std::vector<std::string> Take() { return std::exchange(messages, {}); }
  std::vector<std::string> messages;
  std::optional<services::ServiceAccount> accountAnswer = services::ServiceAccount{};
  std::optional<uint32_t> messageId;
  int accountAsked = 0, messageIdAsked = 0;
};

std::vector<std::string> Msgs(std::initializer_list<int> ids, const std::string& arg = "") {
  std::vector<std::string> out;
  for (int id : ids) out.push_back(res::FormatMessage(id, arg, res::kEnglish));
  return out;
}

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    res::SetLanguage(res::kEnglish);
    ASSERT_TRUE(settings_.Open(tmp_ / "registry.db"));
    platform::MakeFolder(tmp_ / "bin");
    for (const store::MailService& s : store::kMailServices) Program(s.executable, "run");
    control_.SetStopWaitMs(3000);
    ASSERT_TRUE(settings_.CreateKey(store::kOrnelRoz));
  }
  void TearDown() override {
    std::vector<platform::FolderEntry> entries;
    platform::ListFolder(manager_.RunFolder(), entries);
    for (auto& e : entries) {
      std::ifstream in(manager_.RunFolder() + "/" + e.name);
      pid_t pid = 0;
      if (in >> pid && pid > 0) kill(-pid, SIGKILL);
    }
  }
  std::string Program(const std::string& name, const std::string& mode) {
    std::string path = tmp_ / ("bin/" + name);
    symlink(AVCORE_TEST_DIR "/stub_service", path.c_str());
    WriteAll(path + ".mode", mode);
    return path;
  }
  services::RowView Row(int index) {
    services::RowView view;
    control_.Refresh(index, &view);
    return view;
  }
  TempFolder tmp_;
  store::SettingsStore settings_;
  svc::Manager manager_{settings_.hive(), tmp_ / "run"};
  RecordingUi ui_;
  services::ServiceControl control_{&manager_, settings_, ui_, tmp_ / "bin"};
};

TEST_F(ServiceControlTest, AddStartStopRemoveARow) {
  const int pop3 = store::kPop3Server;
  std::string path = tmp_ / "bin/krvapop3s";
  services::RowView absent = Row(pop3);
  EXPECT_FALSE(absent.installed);
  EXPECT_TRUE(absent.startEnabled);
  EXPECT_FALSE(absent.stopEnabled || absent.removeEnabled);
  EXPECT_EQ(absent.startCaption, 27);

  control_.StartButton(pop3);  // "Add"
  EXPECT_EQ(ui_.Take(), Msgs({39}, path));
  services::RowView stopped = Row(pop3);
  EXPECT_TRUE(stopped.installed && stopped.startEnabled && stopped.removeEnabled);
  EXPECT_FALSE(stopped.stopEnabled);
  EXPECT_EQ(stopped.startCaption, 28);
  svc::Config config;
  ASSERT_EQ(manager_.ReadConfig("KRVAPOP3S", config), svc::Status::kOk);
  EXPECT_EQ(config.imagePath, path);
  EXPECT_EQ(config.displayName, "KORVA POP3 Server");
  EXPECT_EQ(config.start, svc::kAutoStart);

  control_.StartButton(pop3);
  EXPECT_EQ(ui_.Take(), Msgs({29}));
  services::RowView running = Row(pop3);
  EXPECT_TRUE(running.stopEnabled);
  EXPECT_FALSE(running.startEnabled || running.removeEnabled);
  control_.StartButton(pop3);  // already running: only a refresh
  EXPECT_TRUE(ui_.Take().empty());

  control_.Stop(pop3);
  EXPECT_EQ(ui_.Take(), Msgs({32}));
  ASSERT_TRUE(settings_.CreateKey(store::EventlogKey("KRVAPOP3S")));
  control_.Remove(pop3);
  EXPECT_EQ(ui_.Take(), Msgs({35}));
  EXPECT_FALSE(manager_.Installed("KRVAPOP3S"));
  EXPECT_EQ(settings_.hive().KeyExists(store::EventlogKey("KRVAPOP3S")),
            platform::registry::Status::kNotFound);

  // And the messages for a service that is not there.
  control_.Start(pop3);
  control_.Stop(pop3);
  control_.Remove(pop3);
  EXPECT_EQ(ui_.Take(), Msgs({31, 34, 38}));
}

TEST_F(ServiceControlTest, RemovingARunningServiceStopsItFirst) {
  control_.StartButton(store::kImap4Server);
  control_.Start(store::kImap4Server);
  ui_.Take();
  control_.Remove(store::kImap4Server);
  EXPECT_EQ(ui_.Take(), Msgs({35}));
  EXPECT_FALSE(manager_.Installed("KRVAIMAP4S"));
}

TEST_F(ServiceControlTest, AServiceThatWillNotStopOrStartIsReported) {
  Program("krvads", "ignoreterm");
  control_.SetStopWaitMs(200);
  control_.StartButton(store::kDeliveryAgent);
  control_.StartButton(store::kDeliveryAgent);
  EXPECT_EQ(ui_.Take(), (std::vector<std::string>{Msgs({39}, tmp_ / "bin/krvads")[0], Msgs({29})[0]}));
  control_.Stop(store::kDeliveryAgent);
  control_.Remove(store::kDeliveryAgent);
  EXPECT_EQ(ui_.Take(), Msgs({33, 36}));
  EXPECT_TRUE(manager_.Installed("KRVADS"));
  EXPECT_EQ(control_.Refresh(store::kDeliveryAgent), services::kRunning);

  Program("sigfetch", "exit");
  control_.StartButton(store::kSigupdClient);
  control_.StartButton(store::kSigupdClient);
  EXPECT_EQ(ui_.Take(), (std::vector<std::string>{Msgs({39}, tmp_ / "bin/sigfetch")[0], Msgs({30})[0]}));
  EXPECT_EQ(control_.Refresh(store::kSigupdClient), services::kStopped);
}

TEST_F(ServiceControlTest, TheReceiverAsksForTheMessageIdOnce) {
  control_.StartButton(store::kReceiver);
  ui_.Take();
  control_.StartButton(store::kReceiver);  // Cancel: nothing written, nothing started
  EXPECT_EQ(ui_.messageIdAsked, 1);
  EXPECT_TRUE(ui_.Take().empty());
  platform::registry::Value v;
  EXPECT_EQ(settings_.hive().GetValue(store::kOrnelRoz, "LastMsgId", v), platform::registry::Status::kNotFound);
  EXPECT_EQ(control_.Refresh(store::kReceiver), services::kStopped);

  ui_.messageId = 5000;
  control_.StartButton(store::kReceiver);
  EXPECT_EQ(ui_.Take(), Msgs({29}));
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "LastMsgId", 0), 5000u);
  control_.Stop(store::kReceiver);
  control_.StartButton(store::kReceiver);  // a number is stored: no question
  EXPECT_EQ(ui_.messageIdAsked, 2);
  EXPECT_EQ(ui_.Take(), Msgs({32, 29}));
}

TEST_F(ServiceControlTest, StartingTheReceiverStopsItsLegacyServicesSilently) {
  svc::Config legacy;
  legacy.imagePath = Program("smtprs", "run");
  ASSERT_EQ(manager_.Create("SMTPRS", legacy), svc::Status::kOk);
  ASSERT_EQ(manager_.Start("SMTPRS"), svc::Status::kOk);
  control_.StartButton(store::kReceiver);
  EXPECT_EQ(ui_.Take(), Msgs({39}, tmp_ / "bin/krvars"));
  svc::State state;
  ASSERT_EQ(manager_.Query("SMTPRS", state), svc::Status::kOk);
  EXPECT_EQ(state, svc::State::kStopped);
}

TEST_F(ServiceControlTest, InstallingAnExistingServiceOrCancellingTheAccount) {
  svc::Config other;
  other.imagePath = "/opt/elsewhere/krvars";
  ASSERT_EQ(manager_.Create("KRVARS", other), svc::Status::kOk);
  EXPECT_TRUE(control_.Install(store::kReceiver));
  EXPECT_EQ(ui_.Take(), Msgs({41}, tmp_ / "bin/krvars"));
  ui_.accountAnswer.reset();
  EXPECT_FALSE(control_.Install(store::kImap4Server));
  EXPECT_TRUE(ui_.Take().empty());
  EXPECT_FALSE(manager_.Installed("KRVAIMAP4S"));
}

TEST_F(ServiceControlTest, FirstStartInstallsAllFiveAndDemotesTheLegacyServices) {
  svc::Config shared;
  shared.imagePath = "/usr/sbin/inetinfo";
  shared.type = svc::kShareProcess;
  ASSERT_EQ(manager_.Create("SMTPSVC", shared), svc::Status::kOk);
  ASSERT_EQ(manager_.Create("SMTPDS", shared), svc::Status::kOk);
  ui_.accountAnswer = services::ServiceAccount{false, "HOST\\mailer", "secret"};
  control_.FirstStartInstall();
  EXPECT_EQ(ui_.accountAsked, 1);
  std::vector<std::string> expected;
  for (const store::MailService& s : store::kMailServices)
    expected.push_back(res::FormatMessage(50, tmp_ / ("bin/" + std::string(s.executable)), res::kEnglish));
  EXPECT_EQ(ui_.Take(), expected);
  svc::Config config;
  ASSERT_EQ(manager_.ReadConfig("SMTPSVC", config), svc::Status::kOk);
  EXPECT_EQ(config.start, svc::kDemandStart);
  EXPECT_EQ(config.type, svc::kShareProcess);
  ASSERT_EQ(manager_.ReadConfig("SMTPDS", config), svc::Status::kOk);
  EXPECT_EQ(config.start, svc::kDemandStart);
  EXPECT_EQ(config.type, svc::kOwnProcess);
  ASSERT_EQ(manager_.ReadConfig("KRVARS", config), svc::Status::kOk);
  EXPECT_EQ(config.account, "HOST\\mailer");
  ASSERT_EQ(manager_.ReadConfig("SIGUPD", config), svc::Status::kOk);
  EXPECT_EQ(config.account, "LocalSystem");
  // The password is not kept anywhere in the hive.
  std::string hive = store::testing::ReadAll(tmp_ / "registry.db");
  EXPECT_EQ(hive.find("secret"), std::string::npos);

  control_.FirstStartInstall();
  EXPECT_EQ(ui_.Take().size(), 5u);
}

TEST_F(ServiceControlTest, WithoutAServiceManagerEveryRowIsAbsentAndQuiet) {
  services::ServiceControl none(nullptr, settings_, ui_, tmp_ / "bin");
  services::RowView view;
  EXPECT_EQ(none.Refresh(store::kReceiver, &view), services::kAbsent);
  EXPECT_EQ(view.startCaption, 27);
  none.Start(store::kReceiver);
  none.Stop(store::kReceiver);
  none.Remove(store::kReceiver);
  EXPECT_TRUE(ui_.Take().empty());
}

}  // namespace
