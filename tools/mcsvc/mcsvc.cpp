// mcsvc: the mail services from the command line, in sc.exe's forms.
//
//   mcsvc create NAME binPath= PATH [start= auto|demand] [obj= ACCOUNT] [DisplayName= TEXT]
//   mcsvc start NAME
//   mcsvc stop NAME [wait= SECONDS]
//   mcsvc delete NAME
//   mcsvc query NAME
//
// The hive is $MAILCONSOLE_REGISTRY or its default. Exit code 0 on success, 1 with a
// message on standard error otherwise.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/service/service_manager.h"

namespace {

namespace svc = platform::service;

// Returns the failing exit code itself, so a caller can write return Usage() and end main with
// both the text and a 1.
int Usage() {
  std::fprintf(stderr,
               "usage: mcsvc create NAME binPath= PATH [start= auto|demand] [obj= ACCOUNT] "
               "[DisplayName= TEXT]\n"
               "       mcsvc start|delete|query NAME\n"
               "       mcsvc stop NAME [wait= SECONDS]\n");
  return 1;
}

// Folds both sides with the registry's own FoldName, so commands and option keys match by the same
// rule as registry names, and the literals passed in need not be folded beforehand.
bool SameText(const std::string& a, const char* b) {
  std::string fa = platform::registry::FoldName(a), fb = platform::registry::FoldName(b);
  return fa == fb;
}

// Turns a status into sc.exe's wording and returns 1 for main to pass on. The last branch takes
// its text from the manager, so call this straight after the call that failed. The tests search
// for parts of these messages.
int Failed(const char* call, const std::string& name, svc::Manager& manager, svc::Status status) {
  if (status == svc::Status::kNotInstalled) {
    std::fprintf(stderr, "[SC] %s FAILED 1060:\n\nThe specified service does not exist as an "
                 "installed service.\n(%s)\n", call, name.c_str());
  } else if (status == svc::Status::kExists) {
    std::fprintf(stderr, "[SC] %s FAILED 1073:\n\nThe specified service already exists.\n", call);
  } else if (status == svc::Status::kAlreadyRunning) {
    std::fprintf(stderr, "[SC] %s FAILED 1056:\n\nAn instance of the service is already running.\n", call);
  } else if (status == svc::Status::kNotRunning) {
    std::fprintf(stderr, "[SC] %s FAILED 1062:\n\nThe service has not been started.\n", call);
  } else {
    std::fprintf(stderr, "[SC] %s FAILED:\n\n%s\n", call, manager.LastError().c_str());
  }
  return 1;
}

// Reads state and configuration afresh instead of taking them from the caller, so after a start or
// stop it shows what the manager reports now. Nothing is printed unless both reads succeed.
void PrintState(const std::string& name, svc::Manager& manager) {
  svc::State state;
  svc::Config config;
  if (manager.Query(name, state) != svc::Status::kOk || manager.ReadConfig(name, config) != svc::Status::kOk)
    return;
  std::printf("\nSERVICE_NAME: %s\n", name.c_str());
  std::printf("        TYPE               : %x  %s\n", config.type,
              config.type == svc::kShareProcess ? "WIN32_SHARE_PROCESS" : "WIN32_OWN_PROCESS");
  // The number is the enum's own value, as in "1  STOPPED" or "4  RUNNING"; the tests match this
  // line down to its spacing.
  std::printf("        STATE              : %u  %s\n", static_cast<unsigned>(state), svc::StateName(state));
  // Fixed text: no exit code is read from the service.
  std::printf("        WIN32_EXIT_CODE    : 0  (0x0)\n");
}

}  // namespace

int main(int argc, char** argv) {
  // Each command needs a name, so three arguments is the minimum that makes argv[1] and argv[2]
  // usable.
  if (argc < 3) return Usage();
  std::string command = argv[1], name = argv[2];
  // sc.exe's options: "key=" and the value as the next argument.
  std::vector<std::pair<std::string, std::string>> options;
  for (int i = 3; i < argc; ++i) {
    std::string key = argv[i];
    // The empty test must come first, because back() on an empty string is undefined. The last
    // test catches a key without a value: in "create svc binPath=" argc is 4 and i is 3, so there
    // is no argv[4] to take.
    if (key.empty() || key.back() != '=' || i + 1 >= argc) {
      std::fprintf(stderr, "mcsvc: option '%s' needs the form \"name= value\"\n", key.c_str());
      return Usage();
    }
    options.emplace_back(key, argv[++i]);
  }

  // Declared before the manager that is built on it, so it is destroyed after it.
  platform::registry::Hive hive;
  std::string hivePath = platform::registry::DefaultHivePath();
  if (hive.Open(hivePath) != platform::registry::Status::kOk) {
    std::fprintf(stderr, "[SC] OpenSCManager FAILED: %s\n", hive.LastError().c_str());
    return 1;
  }
  svc::Manager manager(hive);

  if (SameText(command, "create")) {
    svc::Config config;
    // Options are applied in order, so a repeated key keeps its last value, and a key not given
    // leaves the Config default.
    for (auto& [key, value] : options) {
      if (SameText(key, "binPath=")) {
        config.imagePath = value;
      } else if (SameText(key, "start=")) {
        if (SameText(value, "auto")) config.start = svc::kAutoStart;
        else if (SameText(value, "demand")) config.start = svc::kDemandStart;
        else {
          std::fprintf(stderr, "mcsvc: start= takes auto or demand, not '%s'\n", value.c_str());
          return 1;
        }
      } else if (SameText(key, "obj=")) {
        config.account = value;
      } else if (SameText(key, "DisplayName=")) {
        config.displayName = value;
      } else {
        std::fprintf(stderr, "mcsvc: unknown option '%s'\n", key.c_str());
        return Usage();
      }
    }
    // Catches an absent binPath= as well as one given with an empty value.
    if (config.imagePath.empty()) {
      std::fprintf(stderr, "mcsvc: create needs binPath= PATH\n");
      return Usage();
    }
    svc::Status s = manager.Create(name, config);
    if (s != svc::Status::kOk) return Failed("CreateService", name, manager, s);
    std::printf("[SC] CreateService SUCCESS\n");
    return 0;
  }
  // Rejects options before the manager is asked to do anything; an unknown command passes through
  // to the message at the end.
  if (SameText(command, "start") || SameText(command, "delete") || SameText(command, "query")) {
    if (!options.empty()) return Usage();
  }
  if (SameText(command, "start")) {
    svc::Status s = manager.Start(name);
    if (s != svc::Status::kOk) return Failed("StartService", name, manager, s);
    PrintState(name, manager);
    return 0;
  }
  if (SameText(command, "stop")) {
    int waitMs = 20000;
    for (auto& [key, value] : options) {
      char* end = nullptr;
      long seconds = std::strtol(value.c_str(), &end, 10);
      // The value must be a whole number: "5s" leaves end on the "s" and is refused. An empty
      // value needs its own test, since strtol gives 0 for it with *end already zero. The upper
      // limit keeps the product below at 3,600,000 at most, which fits an int.
      if (!SameText(key, "wait=") || value.empty() || *end || seconds < 0 || seconds > 3600) {
        std::fprintf(stderr, "mcsvc: stop takes only wait= SECONDS (0 to 3600)\n");
        return 1;
      }
      waitMs = static_cast<int>(seconds * 1000);
    }
    svc::Status s = manager.Stop(name, waitMs);
    if (s != svc::Status::kOk) return Failed("ControlService", name, manager, s);
    PrintState(name, manager);
    return 0;
  }
  if (SameText(command, "delete")) {
    svc::Status s = manager.Delete(name);
    if (s != svc::Status::kOk) return Failed("DeleteService", name, manager, s);
    std::printf("[SC] DeleteService SUCCESS\n");
    return 0;
  }
  if (SameText(command, "query")) {
    // Only the status matters here; PrintState does its own query.
    svc::State state;
    svc::Status s = manager.Query(name, state);
    if (s != svc::Status::kOk) return Failed("EnumQueryServicesStatus:OpenService", name, manager, s);
    PrintState(name, manager);
    return 0;
  }
  // Reached after the options have parsed and the hive has opened, so a malformed option or a hive
  // that fails to open is reported before an unknown command.
  std::fprintf(stderr, "mcsvc: unknown command '%s'\n", command.c_str());
  return Usage();
}
