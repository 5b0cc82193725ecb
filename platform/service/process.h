// Starting outside programs without a shell: the mail services, the backup tool, the
// Account Manager, the browser and the group tools. Every argument is passed as it is,
// so no text a user typed can change what runs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string folder;             // working folder ("" keeps the caller's)
  bool newSession = true;         // own session and process group (a service)
  bool asUser = false;            // switch to uid/gid/groups first (needs root)
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool quiet = false;             // standard output and error to /dev/null as well
};

// Starts the program detached: it is not our child, so nothing waits for it and it
// outlives us. Returns its pid, or -1 with the reason in `error` when it could not be
// started (the program missing or not executable, the folder missing, the user switch
// refused): the start is confirmed only once the program has replaced the helper.
pid_t SpawnDetached(const SpawnOptions& options, std::string* error);

// Runs a program and waits at most timeoutMs for it (then kills it). Returns its exit
// code, or -1 with `error` when it could not run, was killed or took too long. Its
// standard output and error are kept in `output` (at most 64 KiB).
int RunAndWait(const std::vector<std::string>& argv, int timeoutMs, std::string* output,
               std::string* error);

// The program's path: a name without a separator is looked up in $PATH; "" when no
// executable file is found.
std::string FindProgram(const std::string& name);
// Folder of the running program ("" when it cannot be found).
std::string ProgramFolder();
// The console's runtime folder: $MAILCONSOLE_RUNTIME_DIR, else /run/mailconsole for
// root, else ${XDG_RUNTIME_DIR:-/tmp}/mailconsole-<uid>.
std::string ConsoleRuntimeDirectory();
// This machine's name.
std::string HostName();
// The program as named in a command line: a quoted first token or the text up to the
// first blank, then blank-separated arguments (quotes group). No shell is involved.
std::vector<std::string> SplitCommandLine(const std::string& command);

// A process identity that survives pid reuse: the pid and its start time in clock ticks.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long startTime = 0;
};
// The start time of a live process; false when it is gone or a zombie.
bool ProcessStartTime(pid_t pid, unsigned long long& startTime);
bool ProcessAlive(const ProcessId& id);

}  // namespace platform
