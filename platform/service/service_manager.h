// The service manager: the mail services as the registry describes them and as processes.
//
// A service is the key SYSTEM\CurrentControlSet\Services\<name> of the hive with the
// values ImagePath, DisplayName, Start, Type, ErrorControl and ObjectName; it is
// installed when its key holds an ImagePath. Starting runs ImagePath (no shell) as a
// detached process in a session of its own and records the process in
// <run folder>/<NAME>.pid; the service's state comes from that record. Stopping sends
// SIGTERM to the service's process group and waits a bounded time for it to end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace platform::service {

// States as the service control manager numbers them.
enum class State : uint32_t { kStopped = 1, kStartPending = 2, kRunning = 4 };
const char* StateName(State state);  // "STOPPED", "START_PENDING", "RUNNING"

inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kShareProcess = 0x20;
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kErrorNormal = 1;
inline constexpr char kLocalSystem[] = "LocalSystem";

enum class Status {
  kOk,
  kNoManager,       // the hive cannot be used
  kNotInstalled,    // no such service
  kExists,          // create: the service is already installed
  kAlreadyRunning,  // start: it runs or is starting
  kNotRunning,      // stop: it is not running
  kRunning,         // delete: it still runs
  kFailed,          // anything else; see LastError()
};

struct Config {
  std::string imagePath;
  std::string displayName;
  std::string account = kLocalSystem;  // ObjectName
  uint32_t start = kAutoStart;
  uint32_t type = kOwnProcess;
};

class Manager {
 public:
  // `runFolder` "" = <ConsoleRuntimeDirectory()>/services.
  explicit Manager(registry::Hive& hive, std::string runFolder = "");

  // False when the hive is not open: the manager cannot be used at all.
  bool Usable() const { return hive_.IsOpen(); }

  bool Installed(std::string_view name);
  Status Query(std::string_view name, State& state);
  Status ReadConfig(std::string_view name, Config& config);
  // Creates the service (an existing key without ImagePath, such as a Parameters key
  // made in advance, is completed). The password of an account is not kept: root starts
  // the service as the account without one.
  Status Create(std::string_view name, const Config& config);
  // Runs ImagePath. A program that cannot be run, or that ends within the start check
  // (startCheckMs), is a failed start.
  Status Start(std::string_view name);
  // SIGTERM, then waits at most waitMs; a service still running afterwards is a failure
  // and keeps running.
  Status Stop(std::string_view name, int waitMs);
  // Removes the key of a stopped service with everything below it.
  Status Delete(std::string_view name);
  // Start type, and the service type unless `type` is 0.
  Status ChangeStartType(std::string_view name, uint32_t start, uint32_t type = 0);

  void SetStartCheckMs(int ms) { startCheckMs_ = ms; }
  const std::string& LastError() const { return error_; }
  const std::string& RunFolder() const { return runFolder_; }

  static std::string KeyOf(std::string_view name);

 private:
  Status Fail(Status status, std::string why);
  std::string PidFile(std::string_view name) const;
  // The recorded process; false when none is recorded or it has ended (the stale
  // record is then removed).
  bool Recorded(std::string_view name, struct ProcessRecord& record);

  registry::Hive& hive_;
  std::string runFolder_;
  std::string error_;
  int startCheckMs_ = 750;
};

}  // namespace platform::service
