#include "platform/service/service_manager.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/service/process.h"

namespace platform::service {

namespace reg = platform::registry;

struct ProcessRecord {
  ProcessId id;
  bool pending = false;
};

namespace {

constexpr int kPollMs = 20;

std::string ReadText(reg::Hive& hive, const std::string& key, const char* name) {
  reg::Value v;
  if (hive.GetValue(key, name, v) != reg::Status::kOk || v.type == reg::kRegDword) return "";
  std::string text = v.data;
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

bool ReadDword(reg::Hive& hive, const std::string& key, const char* name, uint32_t& out) {
  reg::Value v;
  return hive.GetValue(key, name, v) == reg::Status::kOk && reg::DwordFromBytes(v.data, out);
}

// The user a service account names: the part after the last backslash.
std::string AccountUser(const std::string& account) {
  size_t slash = account.rfind('\\');
  return slash == std::string::npos ? account : account.substr(slash + 1);
}

}  // namespace

const char* StateName(State state) {
  switch (state) {
    case State::kStopped: return "STOPPED";
    case State::kStartPending: return "START_PENDING";
    case State::kRunning: return "RUNNING";
  }
  return "UNKNOWN";
}

Manager::Manager(reg::Hive& hive, std::string runFolder)
    : hive_(hive), runFolder_(runFolder.empty() ? JoinPath(ConsoleRuntimeDirectory(), "services")
                                                : std::move(runFolder)) {}

std::string Manager::KeyOf(std::string_view name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + std::string(name);
}

Status Manager::Fail(Status status, std::string why) {
  error_ = std::move(why);
  return status;
}

std::string Manager::PidFile(std::string_view name) const {
  return JoinPath(runFolder_, reg::FoldName(name) + ".pid");
}

bool Manager::Installed(std::string_view name) {
  if (!hive_.IsOpen() || name.empty() || name.find('\\') != std::string_view::npos) return false;
  reg::Value v;
  return hive_.GetValue(KeyOf(name), "ImagePath", v) == reg::Status::kOk;
}

bool Manager::Recorded(std::string_view name, ProcessRecord& record) {
  std::ifstream in(PidFile(name));
  std::string mark;
  if (!(in >> record.id.pid >> record.id.startTime >> mark)) return false;
  record.pending = mark == "pending";
  if (ProcessAlive(record.id)) return true;
  DeleteFileOnce(PidFile(name));
  return false;
}

Status Manager::Query(std::string_view name, State& state) {
  error_.clear();
  if (!hive_.IsOpen()) return Fail(Status::kNoManager, "the registry hive is not open");
  if (!Installed(name)) return Fail(Status::kNotInstalled, "no service named " + std::string(name));
  ProcessRecord record;
  if (!Recorded(name, record)) state = State::kStopped;
  else state = record.pending ? State::kStartPending : State::kRunning;
  return Status::kOk;
}

Status Manager::ReadConfig(std::string_view name, Config& config) {
  error_.clear();
  if (!hive_.IsOpen()) return Fail(Status::kNoManager, "the registry hive is not open");
  if (!Installed(name)) return Fail(Status::kNotInstalled, "no service named " + std::string(name));
  std::string key = KeyOf(name);
  config.imagePath = ReadText(hive_, key, "ImagePath");
  config.displayName = ReadText(hive_, key, "DisplayName");
  config.account = ReadText(hive_, key, "ObjectName");
  if (config.account.empty()) config.account = kLocalSystem;
  if (!ReadDword(hive_, key, "Start", config.start)) config.start = kDemandStart;
  if (!ReadDword(hive_, key, "Type", config.type)) config.type = kOwnProcess;
  return Status::kOk;
}

Status Manager::Create(std::string_view name, const Config& config) {
  error_.clear();
  if (!hive_.IsOpen()) return Fail(Status::kNoManager, "the registry hive is not open");
  if (name.empty() || name.find('\\') != std::string_view::npos || name.find('/') != std::string_view::npos)
    return Fail(Status::kFailed, "invalid service name '" + std::string(name) + "'");
  if (config.imagePath.empty()) return Fail(Status::kFailed, "no program path given");
  if (Installed(name)) return Fail(Status::kExists, "the service " + std::string(name) + " already exists");
  std::string key = KeyOf(name);
  reg::Hive::Transaction tx(hive_);
  bool ok = tx.status() == reg::Status::kOk && hive_.CreateKey(key) == reg::Status::kOk &&
            hive_.SetValue(key, "Type", reg::kRegDword, reg::DwordBytes(config.type)) == reg::Status::kOk &&
            hive_.SetValue(key, "Start", reg::kRegDword, reg::DwordBytes(config.start)) == reg::Status::kOk &&
            hive_.SetValue(key, "ErrorControl", reg::kRegDword, reg::DwordBytes(kErrorNormal)) == reg::Status::kOk &&
            hive_.SetValue(key, "DisplayName", reg::kRegSz, config.displayName.empty() ? std::string(name) : config.displayName) == reg::Status::kOk &&
            hive_.SetValue(key, "ObjectName", reg::kRegSz, config.account.empty() ? std::string(kLocalSystem) : config.account) == reg::Status::kOk &&
            hive_.SetValue(key, "ImagePath", reg::kRegExpandSz, config.imagePath) == reg::Status::kOk &&
            tx.Commit() == reg::Status::kOk;
  if (!ok) return Fail(Status::kFailed, "cannot register the service: " + hive_.LastError());
  return Status::kOk;
}

Status Manager::Start(std::string_view name) {
  State state;
  Status s = Query(name, state);
  if (s != Status::kOk) return s;
  if (state != State::kStopped) return Fail(Status::kAlreadyRunning, std::string(name) + " is already running");
  Config config;
  ReadConfig(name, config);
  SpawnOptions options;
  options.argv = SplitCommandLine(config.imagePath);
  // An unquoted path with blanks that names a file is one program, as the service
  // control manager reads it.
  if (IsFile(config.imagePath)) options.argv = {config.imagePath};
  if (options.argv.empty()) return Fail(Status::kFailed, "the service has no program");
  if (options.argv[0].empty() || options.argv[0][0] != '/')
    return Fail(Status::kFailed, "the program path '" + options.argv[0] + "' is not absolute");
  options.folder = "/";
  options.quiet = true;
  if (config.account != kLocalSystem && !config.account.empty()) {
    std::string user = AccountUser(config.account);
    struct passwd pw, *found = nullptr;
    char buf[4096];
    if (getpwnam_r(user.c_str(), &pw, buf, sizeof buf, &found) != 0 || !found)
      return Fail(Status::kFailed, "the account '" + config.account + "' is not a user of this system");
    if (found->pw_uid != geteuid()) {
      if (geteuid() != 0)
        return Fail(Status::kFailed, "only root can start a service as '" + config.account + "'");
      options.asUser = true;
      options.uid = found->pw_uid;
      options.gid = found->pw_gid;
      int count = 64;
      options.groups.resize(count);
      if (getgrouplist(found->pw_name, found->pw_gid, options.groups.data(), &count) < 0) {
        options.groups.resize(count);
        getgrouplist(found->pw_name, found->pw_gid, options.groups.data(), &count);
      }
      options.groups.resize(count);
    }
  }
  if (!MakeFolderTree(runFolder_, 0700))
    return Fail(Status::kFailed, "cannot create the run folder " + runFolder_);
  std::string why;
  pid_t pid = SpawnDetached(options, &why);
  if (pid < 0) return Fail(Status::kFailed, why);
  ProcessId id{pid, 0};
  if (!ProcessStartTime(pid, id.startTime)) {
    return Fail(Status::kFailed, options.argv[0] + " ended at once");
  }
  auto record = [&](const char* mark) {
    std::ostringstream text;
    text << id.pid << ' ' << id.startTime << ' ' << mark << '\n';
    return ReplaceFile(PidFile(name), text.str(), 0600);
  };
  if (!record("pending")) {
    kill(-pid, SIGTERM);
    return Fail(Status::kFailed, "cannot record the process in " + PidFile(name));
  }
  // A program that ends at once (bad settings, missing library) did not start.
  for (int waited = 0; waited < startCheckMs_; waited += kPollMs) {
    if (!ProcessAlive(id)) {
      DeleteFileOnce(PidFile(name));
      return Fail(Status::kFailed, options.argv[0] + " ended at once");
    }
    SleepMs(kPollMs);
  }
  if (!ProcessAlive(id)) {
    DeleteFileOnce(PidFile(name));
    return Fail(Status::kFailed, options.argv[0] + " ended at once");
  }
  record("running");
  return Status::kOk;
}

Status Manager::Stop(std::string_view name, int waitMs) {
  error_.clear();
  if (!hive_.IsOpen()) return Fail(Status::kNoManager, "the registry hive is not open");
  if (!Installed(name)) return Fail(Status::kNotInstalled, "no service named " + std::string(name));
  ProcessRecord record;
  if (!Recorded(name, record)) return Fail(Status::kNotRunning, std::string(name) + " is not running");
  // The service leads its own process group: its helpers end with it.
  if (kill(-record.id.pid, SIGTERM) != 0 && kill(record.id.pid, SIGTERM) != 0)
    return Fail(Status::kFailed, "cannot signal " + std::string(name) + ": " + strerror(errno));
  for (int waited = 0; waited < waitMs; waited += kPollMs) {
    if (!ProcessAlive(record.id)) break;
    SleepMs(kPollMs);
  }
  if (ProcessAlive(record.id))
    return Fail(Status::kFailed, std::string(name) + " did not stop within " + std::to_string(waitMs) + " ms");
  DeleteFileOnce(PidFile(name));
  return Status::kOk;
}

Status Manager::Delete(std::string_view name) {
  State state;
  Status s = Query(name, state);
  if (s != Status::kOk) return s;
  if (state != State::kStopped) return Fail(Status::kRunning, std::string(name) + " is still running");
  if (hive_.DeleteKey(KeyOf(name)) != reg::Status::kOk)
    return Fail(Status::kFailed, "cannot remove the service: " + hive_.LastError());
  return Status::kOk;
}

Status Manager::ChangeStartType(std::string_view name, uint32_t start, uint32_t type) {
  error_.clear();
  if (!hive_.IsOpen()) return Fail(Status::kNoManager, "the registry hive is not open");
  if (!Installed(name)) return Fail(Status::kNotInstalled, "no service named " + std::string(name));
  std::string key = KeyOf(name);
  reg::Hive::Transaction tx(hive_);
  bool ok = tx.status() == reg::Status::kOk &&
            hive_.SetValue(key, "Start", reg::kRegDword, reg::DwordBytes(start)) == reg::Status::kOk &&
            (type == 0 || hive_.SetValue(key, "Type", reg::kRegDword, reg::DwordBytes(type)) == reg::Status::kOk) &&
            tx.Commit() == reg::Status::kOk;
  if (!ok) return Fail(Status::kFailed, "cannot change the service: " + hive_.LastError());
  return Status::kOk;
}

}  // namespace platform::service
