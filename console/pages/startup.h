// What the console does between its start and its window: the command-line argument,
// the title, the keys the services expect, the system password, the Account Manager,
// the About page's outside programs. Plain C++ over the settings store.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "console/store/settings_store.h"
#include "platform/service/process.h"

namespace pages {

// Process-wide state set at start-up.
struct ConsoleState {
  std::string machine;        // "\\host" while another machine is administered
  std::string remoteFolder;   // the argument plus a separator ("" locally)
  bool connected = false;     // a remote registry connection exists
  std::string spoolFolder;
  uint32_t ldap = 0;          // LDAP available
  uint32_t clustering = 0;
  std::string reservedPrefix = "@";
  std::string helpFile;
  std::string programFolder;  // where the services' programs and the console are
};

// The command-line argument "\\host\share\folder": the machine part and the remote
// folder. Connecting to another machine's registry and service manager is not
// available, so `connected` stays false and the console works locally.
void TakeArgument(const std::string& argument, ConsoleState& state);

// Start-up step 3: MailSpoolDir, LDAP, Clustering, SOFTWARE\ORNEL\ROZ, ReservedWords.
void ReadStartupSettings(store::SettingsStore& settings, ConsoleState& state);

// "KORVA mailconsole (Soft Account) (Local)" and its other forms.
std::string MainTitle(store::KeyStore& settings, const ConsoleState& state);

// The help file: the program's path with its last three characters replaced by "chm".
std::string HelpFileOf(const std::string& programPath);

// The receiver folder: ImagePath of KRVARS up to and including its last separator.
std::string ReceiverFolder(store::KeyStore& settings);
// Where the console opens receiver files and starts the backup tool.
std::string WorkFolder(store::KeyStore& settings, const ConsoleState& state);

// The decoded system password ("" when none is set).
std::string StoredSystemPassword(store::KeyStore& settings);

// Main-window steps 3 and 4: the keys the services expect, AutoCreateInboxDir = 1.
void PrepareStore(store::SettingsStore& settings, ConsoleState& state);

// The receiver's SMTPAUTHMode without CRAM-MD5, for LDAP accounts.
std::string WithoutCramMd5(const std::string& mode);
// Rewrites SMTPAUTHMode when LDAP accounts are in use; true when it changed.
bool RewriteCramMd5ForLdap(store::KeyStore& settings, const ConsoleState& state);

// The Account Manager: whether it runs, and whether before the window (domains exist).
enum class AccountManagerTime { kNever, kBeforeWindow, kAfterWindow };
AccountManagerTime WhenAccountManagerRuns(store::KeyStore& settings);
platform::SpawnOptions AccountManagerCommand(store::KeyStore& settings, const ConsoleState& state);

// Starts an outside program; replaced by tests to watch what runs.
using Launcher = std::function<bool(const platform::SpawnOptions&)>;
bool LaunchDetached(const platform::SpawnOptions& options);

// About page: the backup tool ("-o -d -v=3" to export, "-i -v=3" to import) in the
// receiver folder, and the web button's browser command.
platform::SpawnOptions BackupCommand(store::KeyStore& settings, const ConsoleState& state, bool exporting);
platform::SpawnOptions WebCommand(store::SettingsStore& settings);

}  // namespace pages
