#include "console/services/service_control.h"

#include "console/resources/resources.h"
#include "console/store/layout.h"
#include "platform/paths.h"
#include "platform/service/process.h"

namespace services {

namespace svc = platform::service;

namespace {

// The older service each new one replaces, set to demand start once it is installed.
constexpr const char* kDemotedLegacy[5] = {"SMTPRS", "SMTPDS", "POP3S", nullptr, nullptr};

std::string ShortPathForm(const std::string& path) { return path; }

}  // namespace

ServiceAccount DefaultServiceAccount() {
  ServiceAccount account;
  account.name = platform::HostName() + "\\Administrator";
  return account;
}

ServiceControl::ServiceControl(svc::Manager* manager, store::KeyStore& settings, ServiceUi& ui,
                               std::string programFolder)
    : manager_(manager), settings_(settings), ui_(ui),
      programFolder_(programFolder.empty() ? platform::ProgramFolder() : std::move(programFolder)) {}

std::string ServiceControl::ProgramPath(int index) const {
  return platform::JoinPath(programFolder_, store::kMailServices[index].executable);
}

int ServiceControl::Refresh(int index, RowView* view) {
  int status = kAbsent;
  svc::State state;
  if (Usable() && manager_->Query(store::kMailServices[index].keyName, state) == svc::Status::kOk) {
    status = state == svc::State::kStopped ? kStopped : kRunning;
  }
  if (view) {
    view->installed = status != kAbsent;
    view->startEnabled = status != kRunning;
    view->stopEnabled = status == kRunning;
    view->removeEnabled = status == kStopped;
    view->startCaption = status == kAbsent ? 27 : 28;
  }
  return status;
}

void ServiceControl::StopQuietly(const char* name) {
  if (!name || !Usable()) return;
  svc::State state;
  if (manager_->Query(name, state) == svc::Status::kOk && state == svc::State::kRunning)
    manager_->Stop(name, stopWaitMs_);
}

void ServiceControl::StartButton(int index) {
  for (const char* legacy : store::kMailServices[index].legacy) StopQuietly(legacy);
  if (Refresh(index) == kAbsent) {
    if (Install(index)) FixImagePath(index);
    return;
  }
  if (index == store::kReceiver) {
    uint32_t id = settings_.ReadDword(store::kOrnelRoz, "LastMsgId", 0);
    if (id == 0) {
      if (!ui_.AskMessageId(id)) return;
      settings_.WriteDword(store::kOrnelRoz, "LastMsgId", id);
    }
  }
  Start(index);
}

void ServiceControl::Start(int index) {
  const char* name = store::kMailServices[index].keyName;
  svc::State state;
  svc::Status s = Usable() ? manager_->Query(name, state) : svc::Status::kNoManager;
  if (s == svc::Status::kNotInstalled) {
    ui_.Message(res::Message(31));
  } else if (s == svc::Status::kOk && state == svc::State::kStopped) {
    ui_.Message(res::Message(manager_->Start(name) == svc::Status::kOk ? 29 : 30));
  }
  Refresh(index);
}

void ServiceControl::Stop(int index) {
  const char* name = store::kMailServices[index].keyName;
  svc::State state;
  svc::Status s = Usable() ? manager_->Query(name, state) : svc::Status::kNoManager;
  if (s == svc::Status::kNotInstalled) {
    ui_.Message(res::Message(34));
  } else if (s == svc::Status::kOk && state == svc::State::kRunning) {
    ui_.Message(res::Message(manager_->Stop(name, stopWaitMs_) == svc::Status::kOk ? 32 : 33));
  }
  Refresh(index);
}

void ServiceControl::Remove(int index) {
  const char* name = store::kMailServices[index].keyName;
  svc::State state;
  svc::Status s = Usable() ? manager_->Query(name, state) : svc::Status::kNoManager;
  if (s == svc::Status::kNoManager) {
    Refresh(index);
    return;
  }
  if (s == svc::Status::kNotInstalled) {
    ui_.Message(res::Message(38));
    Refresh(index);
    return;
  }
  bool stopped = false, deleted = false;
  if (state == svc::State::kStopped) {
    deleted = manager_->Delete(name) == svc::Status::kOk;
  } else if (state == svc::State::kRunning) {
    stopped = manager_->Stop(name, stopWaitMs_) == svc::Status::kOk;
    if (stopped) deleted = manager_->Delete(name) == svc::Status::kOk;
  }
  if (deleted) {
    settings_.DeleteKey(store::EventlogKey(name));
    ui_.Message(res::Message(35));
  } else {
    ui_.Message(res::Message(stopped ? 37 : 36));
  }
  Refresh(index);
}

bool ServiceControl::Install(int index) {
  ServiceAccount account = DefaultServiceAccount();
  if (!ui_.AskAccount(account)) return false;
  InstallAs(index, account, false);
  Refresh(index);
  return true;
}

void ServiceControl::InstallAs(int index, const ServiceAccount& account, bool firstStart) {
  const store::MailService& service = store::kMailServices[index];
  std::string path = ProgramPath(index);
  if (!Usable()) return;
  if (manager_->Installed(service.keyName)) {
    ui_.Message(res::FormatMessage(firstStart ? 52 : 41, path));
    return;
  }
  svc::Config config;
  config.imagePath = path;
  config.displayName = service.displayName;
  config.start = svc::kAutoStart;
  config.type = svc::kOwnProcess;
  // The update client always runs as LocalSystem.
  bool local = account.localSystem || index == store::kSigupdClient;
  config.account = local ? svc::kLocalSystem : account.name;
  bool ok = manager_->Create(service.keyName, config) == svc::Status::kOk;
  ui_.Message(res::FormatMessage(firstStart ? (ok ? 50 : 51) : (ok ? 39 : 40), path));
  if (ok && firstStart && kDemotedLegacy[index])
    manager_->ChangeStartType(kDemotedLegacy[index], svc::kDemandStart, svc::kOwnProcess);
}

void ServiceControl::FirstStartInstall() {
  ServiceAccount account = DefaultServiceAccount();
  if (!ui_.AskAccount(account)) return;
  if (Usable() && manager_->Installed("SMTPSVC")) manager_->ChangeStartType("SMTPSVC", svc::kDemandStart);
  for (int index = 0; index < 5; ++index) InstallAs(index, account, true);
}

void ServiceControl::FixImagePath(int index) {
  std::string key = store::ServiceKey(store::kMailServices[index].keyName);
  std::string stored = settings_.ReadString(key, "ImagePath", "", 4096);
  if (stored.empty()) return;
  std::string shortForm = ShortPathForm(stored);
  if (shortForm != stored) settings_.WriteString(key, "ImagePath", shortForm);
}

void ServiceControl::FixImagePaths() {
  for (int index = 0; index < 5; ++index) FixImagePath(index);
}

}  // namespace services
