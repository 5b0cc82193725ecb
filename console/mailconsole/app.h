// mailconsole's start-up and main window, callable from main() and from tests.
#pragma once

#include <string>

#include "console/pages/account_kind.h"
#include "console/pages/startup.h"

namespace console {

struct ConsoleOptions {
  std::string argument;       // the optional "\\host\share\folder"
  std::string hivePath;       // "" = the default hive
  std::string programFolder;  // "" = the console's own folder
  std::string runFolder;      // the service manager's records ("" = default)
  pages::Launcher launcher = pages::LaunchDetached;
  pages::AccountSystem* accounts = nullptr;  // nullptr = the system's groups
  int stopWaitMs = 30000;
  int startCheckMs = 750;
};

// Runs the console to its end; the exit code (0 also when another instance runs).
// A QApplication must exist.
int RunConsole(const ConsoleOptions& options);

}  // namespace console
