/*
 * Turns the command-line argument and the stored settings into the ConsoleState the window works
 * from, and builds argument lists for outside programs without running them. TakeArgument and
 * ReadStartupSettings fill the state; the title, folder and command builders read it afterwards,
 * so they give their full answers once both have run. The Account Manager's folder comes from the
 * ImagePath of KRVARS, and so does the backup tool's while no remote connection exists.
 * LaunchDetached is the one step that starts a process.
 */
#include "console/pages/startup.h"

#include "console/store/layout.h"
#include "platform/paths.h"

namespace pages {

namespace {

constexpr size_t kTextCapacity = 1024;

// Outside programs named "x.exe" run as "x" from the folder they live in.
platform::SpawnOptions Program(const std::string& folder, const char* name) {
  platform::SpawnOptions options;
  options.argv.push_back(platform::JoinPath(folder, name));
  options.folder = folder;
  options.newSession = true;
  return options;
}

}  // namespace

// An empty argument leaves the state untouched. For "\\mailhost\share\krva" the search from index
// 2 stops at index 10, so the machine is "\\mailhost" and the remote folder
// "\\mailhost\share\krva\". Without a further backslash the whole argument is the host.
void TakeArgument(const std::string& argument, ConsoleState& state) {
  if (argument.empty()) return;
  // "\\host\share\folder": the host part ends at the first backslash after the first two
  // characters.
  size_t cut = argument.size() > 2 ? argument.find('\\', 2) : std::string::npos;
  std::string host = argument.substr(0, cut);
  state.remoteFolder = argument + "\\";
  // No remote registry exists on this system: the connection fails, the console stays
  // local, and only the Account Manager carries the remote folder.
  state.machine = host.size() > 2 ? host : "";
  state.connected = false;
}

void ReadStartupSettings(store::SettingsStore& settings, ConsoleState& state) {
  store::StoreStartup start = store::StartStore(settings);
  state.spoolFolder = start.spoolFolder;
  state.ldap = start.ldap;
  state.clustering = start.clustering;
  state.reservedPrefix = start.reservedPrefix;
}

std::string MainTitle(store::KeyStore& settings, const ConsoleState& state) {
  // The default differs from 0, so a kind that was never stored is titled as a Windows or LDAP
  // account, not as a soft one.
  uint32_t kind = settings.ReadDword(store::kOrnelRoz, "UserManager", 0xFFFFFFFFu);
  uint32_t ldap = settings.ReadDword(store::kOrnelRoz, "LDAP", 0);
  std::string title = "KORVA mailconsole";
  // Kind 0 wins over LDAP. The LDAP form needs both the available flag in the state and the stored
  // value; either one alone gives the Windows form.
  if (kind == 0) title += " (Soft Account)";
  else if (state.ldap && ldap) title += "(LDAP Account)";
  else title += " (Windows Account)";
  title += " (";
  // TakeArgument can set a machine while clearing `connected`, and the title then still says
  // "Local".
  title += state.connected && !state.machine.empty() ? state.machine : "Local";
  title += ")";
  return title;
}

// The dot is kept from the input, not added, so the path is expected to end in a three-letter
// extension. Paths under three characters come back unchanged.
std::string HelpFileOf(const std::string& programPath) {
  if (programPath.size() < 3) return programPath;
  return programPath.substr(0, programPath.size() - 3) + "chm";
}

// Both separator kinds count: "/opt/korva/krvars" gives "/opt/korva/". A missing ImagePath, or one
// without a separator, gives "".
std::string ReceiverFolder(store::KeyStore& settings) {
  std::string image = settings.ReadString(store::ServiceKey("KRVARS"), "ImagePath", "", 4096);
  size_t slash = image.find_last_of("/\\");
  return slash == std::string::npos ? "" : image.substr(0, slash + 1);
}

// Looks at `connected`, not at whether a remote folder is set, so an argument alone doesn't move
// the work away from the receiver folder.
std::string WorkFolder(store::KeyStore& settings, const ConsoleState& state) {
  if (state.connected) return state.remoteFolder;
  return ReceiverFolder(settings);
}

std::string StoredSystemPassword(store::KeyStore& settings) {
  return store::ReadPassword(settings, store::kOrnelRozSecur, "SysPassword");
}

// Expects ReadStartupSettings to have run: an empty spool folder then means none was found. The
// default goes into the state only and isn't written back here.
void PrepareStore(store::SettingsStore& settings, ConsoleState& state) {
  for (const char* key : store::kKeysCreatedAtStart) {
    // The Kaspersky key always lives in the registry; the store routes the others.
    settings.CreateKey(key);
  }
  if (state.spoolFolder.empty()) state.spoolFolder = store::kDefaultSpoolFolder;
  settings.WriteDword(store::kOrnelRoz, "AutoCreateInboxDir", 1);
}

// Compares the whole string, so a mode in another word order or spacing is returned as it came.
// The caller relies on that to see that nothing changed.
std::string WithoutCramMd5(const std::string& mode) {
  if (mode == "CRAM-MD5") return "NO";
  if (mode == "PLAIN CRAM-MD5") return "PLAIN";
  if (mode == "LOGIN CRAM-MD5") return "LOGIN";
  if (mode == "PLAIN LOGIN CRAM-MD5") return "PLAIN LOGIN";
  return mode;
}

// False means LDAP isn't in use, there was nothing to remove, or the write failed; the caller
// can't tell these apart.
bool RewriteCramMd5ForLdap(store::KeyStore& settings, const ConsoleState& state) {
  if (!state.ldap || settings.ReadDword(store::kOrnelRoz, "LDAP", 0) == 0) return false;
  std::string key = store::ServiceKey("KRVARS");
  std::string mode = settings.ReadString(key, "SMTPAUTHMode", "NO", 64);
  std::string rewritten = WithoutCramMd5(mode);
  if (rewritten == mode) return false;
  return settings.WriteString(key, "SMTPAUTHMode", rewritten);
}

// A missing AccountManager value counts as 1, so only a stored 0 turns the manager off.
AccountManagerTime WhenAccountManagerRuns(store::KeyStore& settings) {
  if (!settings.ReadDword(store::kOrnelRoz, "AccountManager", 1)) return AccountManagerTime::kNever;
  std::vector<std::string> domains =
      store::ReadBinaryList(settings, store::kOrnelRoz, "DomainNamesAreLocal", 16384);
  return domains.empty() ? AccountManagerTime::kAfterWindow : AccountManagerTime::kBeforeWindow;
}

// The program comes from the local receiver folder even when the remote folder is passed along as
// its argument.
platform::SpawnOptions AccountManagerCommand(store::KeyStore& settings, const ConsoleState& state) {
  std::string folder = ReceiverFolder(settings);
  platform::SpawnOptions options = Program(folder, "manager");
  if (!state.remoteFolder.empty()) options.argv.push_back(state.remoteFolder);
  return options;
}

bool LaunchDetached(const platform::SpawnOptions& options) {
  std::string why;
  return platform::SpawnDetached(options, &why) > 0;
}

platform::SpawnOptions BackupCommand(store::KeyStore& settings, const ConsoleState& state, bool exporting) {
  platform::SpawnOptions options = Program(WorkFolder(settings, state), "krvabackup");
  if (exporting) {
    options.argv.insert(options.argv.end(), {"-o", "-d", "-v=3"});
  } else {
    options.argv.insert(options.argv.end(), {"-i", "-v=3"});
    options.quiet = true;  // no console window
  }
  return options;
}

platform::SpawnOptions WebCommand(store::SettingsStore& settings) {
  std::string server = settings.ReadString(store::kKorvaRozVirus, "server", store::kUpdateHost, 256);
  std::string command = settings.Registry().ReadString(store::kHtmlfileOpenCommand, "", "", kTextCapacity);
  platform::SpawnOptions options;
  // The stored command is split before the address is added, so a quoted path with spaces stays
  // one element and the server text ends up inside a single argument, whatever characters it
  // holds.
  options.argv = platform::SplitCommandLine(command);
  // No browser command stored: the desktop's default browser.
  if (options.argv.empty()) options.argv.push_back("xdg-open");
  std::string program = platform::FindProgram(options.argv[0]);
  if (!program.empty()) options.argv[0] = program;
  options.argv.push_back("http://" + server + "/");
  options.quiet = true;
  return options;
}

}  // namespace pages
